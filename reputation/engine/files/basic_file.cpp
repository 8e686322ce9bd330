/*
 * Reads one file through two separable parts: a substrate that holds the open handle and a block
 * adaptor that keeps bytes already read. Calls that touch this state take the lock and then lean
 * on size() and open(), which expect it held. open() builds a substrate and attaches its file to
 * the adaptor; Close() detaches it but leaves the adaptor in place. Once the size is known, Read()
 * tries the adaptor first and opens the file for what is lacking. A failed open is remembered in
 * openAttempted_ and not repeated until Close() clears it.
 */
#include "reputation/engine/files/basic_file.h"

#include <optional>

#include "host/fs/fileio.h"
#include "host/process/token.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "reputation/runtime/rvn_rts.h"

namespace Rvn {
namespace {

constexpr ACCESS_MASK kReadAccess = FILE_GENERIC_READ;  // 0x120089
// Full sharing lets other processes go on writing, renaming or deleting the file while it is held
// open here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kOpenFlags = 0x160;
constexpr std::uint32_t kStealthOpenDisposition = 1;
constexpr DWORD kTokenAccess = TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE;

// Acts as the process for the lifetime of the scope; nothing without both.
class ActAs {
  public:
    ActAs(std::uint32_t pid, HANDLE token) {
        if (pid && token) scope_.emplace(pid, token, false);
    }

  private:
    std::optional<ImpersonateProcess> scope_;
};

}  // namespace

StdSubstrate::StdSubstrate(const std::u16string& path, std::uint32_t pid, HANDLE token) {
    {
        // The block ends the impersonation straight after the open, so the file object below is no
        // longer made as the process.
        ActAs as(pid, token);
        handle_ =
            CreateFileW(path.c_str(), kReadAccess, kShareAll, nullptr, OPEN_EXISTING, kOpenFlags, nullptr);
        // The error is read before the scope unwinds, because ending the impersonation may change
        // the thread's last error.
        if (handle_ == INVALID_HANDLE_VALUE) throw static_cast<std::uint32_t>(GetLastError());
    }
    file_ = std::make_unique<CDiskFile>(handle_);
}

StdSubstrate::~StdSubstrate() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    file_.reset();
}

StealthSubstrate::StealthSubstrate(const std::u16string& path, IRvnStealth* stealth, std::uint32_t pid,
                                   HANDLE token)
    : stealth_(stealth) {
    {
        ActAs as(pid, token);
        const std::uint32_t status = stealth_->Open(path.c_str(), kReadAccess, kShareAll,
                                                    kStealthOpenDisposition, kOpenFlags, &handle_);
        if (status != 0) {
            handle_ = -1;
            throw status;
        }
    }
    file_ = std::make_unique<CStealthFile>(stealth_, handle_, path.c_str());
}

StealthSubstrate::~StealthSubstrate() {
    if (handle_ != -1) stealth_->Close(handle_);
    file_.reset();
}

CBasicFile::CBasicFile(const char16_t* path, IRvnStealth* stealth, std::uint32_t pid,
                       std::shared_ptr<std::recursive_mutex> ownerLock)
    : path_(path ? path : u""),
      stealth_(stealth),
      pid_(pid),
      lock_(ownerLock ? std::move(ownerLock) : std::make_shared<std::recursive_mutex>()) {
    if (pid_ == 0) return;
    // Kept by the host while the process's credentials stay the same: every file object
    // of one access is made for the same process.
    if (!host::process::open_process_token(static_cast<pid_t>(pid_), &token_)) token_ = nullptr;
}

// The copy gets a lock of its own, not the owner's, and takes over a known size, so it can find
// the end without opening. The substrate is not copied: the open flags keep their defaults and the
// copy starts closed.
CBasicFile::CBasicFile(const CBasicFile& other)
    : IRvnFileStreamEx(),
      sizeCache_(other.sizeCache_),
      path_(other.path_),
      stealth_(other.stealth_),
      pid_(other.pid_),
      lock_(std::make_shared<std::recursive_mutex>()) {
    // The copy reads for the same process as its source, so it carries the token along.
    if (other.token_ &&
        !DuplicateTokenEx(other.token_, kTokenAccess, nullptr, SecurityImpersonation, TokenPrimary, &token_))
        token_ = nullptr;
    if (other.state_) {
        state_ = std::make_unique<BasicFileOpenState>();
        if (other.state_->adaptor)
            state_->adaptor.reset(static_cast<CFileMultiBlockAdaptorRo*>(other.state_->adaptor->Clone()));
    }
}

CBasicFile::~CBasicFile() {
    Close();
    if (token_) CloseHandle(token_);
}

std::int32_t CBasicFile::open() {
    if (!state_) state_ = std::make_unique<BasicFileOpenState>();
    std::int32_t result = 0;
    try {
        // The substrate is built first: if that throws, the adaptor and its blocks are untouched.
        // On success the adaptor is pointed at the new file before the old substrate is replaced.
        std::unique_ptr<ISubstrate> substrate;
        if (stealth_)
            substrate = std::make_unique<StealthSubstrate>(path_, stealth_, pid_, token_);
        else
            substrate = std::make_unique<StdSubstrate>(path_, pid_, token_);
        if (!state_->adaptor)
            state_->adaptor = std::make_unique<CFileMultiBlockAdaptorRo>(substrate->File());
        else
            state_->adaptor->SetInner(substrate->File());
        state_->substrate = std::move(substrate);
    } catch (std::uint32_t code) {
        result = static_cast<std::int32_t>(code);
    }
    openResult_ = result;
    openAttempted_ = true;
    return result;
}

std::uint64_t CBasicFile::size() {
    // -1 means not asked yet. A known size is kept across Close(), which lets Read() work from
    // cached blocks without an open.
    if (sizeCache_ != -1) return static_cast<std::uint64_t>(sizeCache_);
    if (!openAttempted_) open();
    std::uint64_t value = 0;
    if (state_ && state_->substrate && state_->adaptor) value = state_->adaptor->GetSize();
    sizeCache_ = static_cast<std::int64_t>(value);
    return value;
}

std::uint64_t CBasicFile::GetSize() {
    std::lock_guard lock(*lock_);
    return size();
}

bool CBasicFile::Seek(std::uint64_t position) {
    std::lock_guard lock(*lock_);
    // Set before the checks, so that each early return leaves reads refused until a later Seek
    // succeeds.
    seekFailed_ = true;
    const std::uint64_t total = size();
    // Size 0 has two meanings: an empty file that is open has a substrate and may be positioned at
    // 0, a failed open has none.
    if (total == 0 && (!state_ || !state_->substrate)) return false;
    if (position > total) return false;
    if (!state_ || !state_->adaptor || !state_->adaptor->Seek(position)) return false;
    seekFailed_ = false;
    return true;
}

std::uint64_t CBasicFile::GetPosition() {
    std::lock_guard lock(*lock_);
    return state_ && state_->adaptor ? state_->adaptor->Tell() : 0;
}

bool CBasicFile::Read(void* buffer, std::uint32_t length, std::uint32_t* bytesRead) {
    std::lock_guard lock(*lock_);
    std::uint32_t total = 0;
    if (bytesRead) *bytesRead = 0;
    if (seekFailed_) return false;
    if (length == 0) return true;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::uint64_t end = size();
    // What the cached blocks (or the file still attached) can give.
    if (state_ && state_->adaptor) {
        CFileMultiBlockAdaptorRo& adaptor = *state_->adaptor;
        // At the end a read succeeds with 0 bytes, unless the last open failed.
        if (adaptor.Tell() == end) return !(openAttempted_ && !state_->substrate);
        std::uint64_t got = 0;
        const bool ok = adaptor.Read(out, length, &got);
        if (got == length || adaptor.Tell() >= end) {
            if (bytesRead) *bytesRead = static_cast<std::uint32_t>(got);
            return ok;
        }
        // A short answer before the end is kept and the second read continues behind it: with 384
        // of 20000 bytes delivered, it asks for 19616 at out + 384.
        total = static_cast<std::uint32_t>(got);
        if (bytesRead) *bytesRead = total;
    }
    // The rest from the file, reopened when it was closed.
    if (!openAttempted_) open();
    // When the reopen fails, bytes already delivered from the blocks still count as a successful
    // short read.
    if (!state_ || !state_->substrate || !state_->adaptor) return total > 0;
    std::uint64_t got = 0;
    const bool ok = state_->adaptor->Read(out + total, length - total, &got);
    if (ok) total += static_cast<std::uint32_t>(got);
    if (bytesRead) *bytesRead = total;
    return ok;
}

void CBasicFile::Close() {
    std::lock_guard lock(*lock_);
    if (state_) {
        // The adaptor must let go of the file before the substrate that owns it is destroyed, or
        // it would keep a dangling pointer.
        if (state_->adaptor) {
            state_->adaptor->Seek(0);
            state_->adaptor->SetInner(nullptr);
        }
        state_->substrate.reset();
    }
    openAttempted_ = false;
}

std::int32_t CBasicFile::GetLastOpenError() {
    std::lock_guard lock(*lock_);
    // openResult_ is -1 until the first open, which is reported as no error. Close() leaves it
    // alone, so an error can still be asked for afterwards.
    return openResult_ < 0 ? 0 : openResult_;
}

bool CBasicFile::IsOpenAttempted() {
    std::lock_guard lock(*lock_);
    return openAttempted_;
}

bool CBasicFile::IsOpen() {
    std::lock_guard lock(*lock_);
    return state_ && state_->substrate;
}

IRvnFileStreamEx* CBasicFile::DuplicateEx() {
    std::lock_guard lock(*lock_);
    // The source stays locked while it is copied, so no close or read changes its blocks midway.
    // The caller owns the returned stream.
    return new CBasicFile(*this);
}

}  // namespace Rvn
