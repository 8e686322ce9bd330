#include "host/text/utf.h"
#include "reputation/engine/providers/attributes/trust_providers.h"
#include "reputation/interfaces/module_trace.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/fs/dir.h"
#include "host/fs/lent.h"
#include "host/fs/open.h"
#include "host/fs/stat.h"
#include "host/win/errors.h"

#include "reputation/engine/config/module_loading.h"
#include "reputation/engine/item_ids.h"
#include "reputation/engine/providers/attributes/items.h"
#include "reputation/engine/providers/host/registrations.h"
#include "reputation/provider/base/file_type.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/programs/engine_records.h"
#include "reputation/runtime/rvn_rts.h"

namespace Rvn {
namespace {

constexpr std::uint32_t kUnbound = 5;
constexpr std::uint32_t kDigestFailed = 6;
constexpr std::uint32_t kDetectionCommitPre = 0x9100;

// Bound during the provider's start-up, before any collection; the lock only keeps tests
// that reset it honest.
std::mutex g_control_lock;
IDwtValidationControl* g_control = nullptr;
bool g_refused = false;
std::atomic<std::uint64_t> g_trust_binds{0};

// Leading decimal digits of a part; a part without them reads 0.
std::uint64_t part_value(const std::u16string& part) {
    std::uint64_t v = 0;
    for (char16_t c : part) {
        if (c < u'0' || c > u'9') break;
        v = v > 0xFFFFFFFFull ? v : v * 10 + (c - u'0');
    }
    return v;
}

bool bind_control(const TrustInterfaceBinder& bind, IDwtValidationControl*& out) {
    void* p = nullptr;
    if (bind("DwtValidationControl2", &p) != 0 || !p) {
        p = nullptr;
        if (const std::uint32_t r = bind("DwtValidationControl", &p); r != 0 || !p) {
            rvn_provider::trace_category(kProviderTrace, 2, "trust validation not bound (0x%x)", r);
            return false;
        }
    }
    out = static_cast<IDwtValidationControl*>(p);
    return true;
}

}  // namespace

TrustInterfaceBinder trust_library_binder() {
    return [](const char* name, void** out) {
        g_trust_binds.fetch_add(1, std::memory_order_relaxed);
        return GetNotComInterface(u"vyrdwta.dll", name, out);
    };
}

std::uint64_t trust_library_binds() { return g_trust_binds.load(std::memory_order_relaxed); }

bool validation_version_accepted(const char16_t* version) {
    std::vector<std::uint64_t> parts;
    std::u16string current;
    for (const char16_t* c = version ? version : u""; ; ++c) {
        if (*c == u'.' || *c == 0) {
            if (!current.empty()) parts.push_back(part_value(current));
            current.clear();
            if (*c == 0) break;
        } else {
            current.push_back(*c);
        }
    }
    if (parts.size() < 3) return false;
    const std::uint64_t fifth = parts.size() > 4 ? parts[4] : 0;
    if (parts[1] != 15) return parts[1] > 15;
    if (parts[2] != 3) return parts[2] > 3;
    return fifth > 436;
}

IDwtValidationControl* acquire_validation_control(const TrustInterfaceBinder& bind) {
    std::lock_guard guard(g_control_lock);
    if (g_refused) return nullptr;
    if (g_control) return g_control;
    IDwtValidationControl* control = nullptr;
    if (!bind_control(bind, control)) return nullptr;
    if (!validation_version_accepted(control->GetVersion())) {
        const char16_t* version = control->GetVersion();
        rvn_provider::trace_category(kProviderTrace, 2, "trust validation %s too old",
                                     version ? host::text::to_utf8(version).c_str() : "(no version)");
        control->Release();
        g_refused = true;
        return nullptr;
    }
    g_control = control;
    return g_control;
}

void release_validation_control() {
    std::lock_guard guard(g_control_lock);
    if (g_control) g_control->Release();
    g_control = nullptr;
}

void reset_validation_control() {
    std::lock_guard guard(g_control_lock);
    if (g_control) g_control->Release();
    g_control = nullptr;
    g_refused = false;
}

QPID run_actor(const RuleRunRecord* run) { return run ? run->actor : QPID{}; }
std::uint32_t run_event(const RuleRunRecord* run) { return run ? run->event_id : 0; }

namespace {
::QPID rts_key(const QPID& q) {
    ::QPID out{};
    std::memcpy(&out, &q, sizeof out);
    return out;
}
}  // namespace

// --- hash calculator

DwtHashCalculator::DwtHashCalculator(const TrustInterfaceBinder& bind, Reader reader) : reader_(std::move(reader)) {
    if (!reader_)
        reader_ = [](int fd, void* buffer, std::size_t size, off_t offset) { return ::pread(fd, buffer, size, offset); };
    void* p = nullptr;
    if (bind("DwtUtils", &p) == 0 && p) utils_ = static_cast<IDwtUtils*>(p);
}

DwtHashCalculator::~DwtHashCalculator() {
    if (utils_) utils_->Release();
}

std::uint32_t DwtHashCalculator::digest(const char16_t* path, DWORD algorithm, DWORD size, std::uint8_t* out,
                                        DWORD flags) {
    if (!utils_) return kUnbound;
    return utils_->GetFileImageHash(reinterpret_cast<LPCWSTR>(path), algorithm, size, out, flags);
}

std::uint32_t DwtHashCalculator::ComputeMD5(const char16_t* path, std::uint8_t* out, bool option) {
    return digest(path, kDwtHashMd5, 16, out, option ? 0x200 : 0);
}
std::uint32_t DwtHashCalculator::ComputeSHA1(const char16_t* path, std::uint8_t* out, bool option) {
    return digest(path, kDwtHashSha1, 20, out, option ? 0x10200 : 0x10000);
}
std::uint32_t DwtHashCalculator::ComputeSHA256(const char16_t* path, std::uint8_t* out, bool option) {
    return digest(path, kDwtHashSha256, 32, out, option ? 0x20200 : 0x20000);
}

namespace {
// Digests by identity, the oldest dropped first; an identity that changed never matches.
// One for the process: the rules, the signature checks and the engine host each hold a
// calculator of their own, and a file's digests read by one serve the others.
class DigestMemo {
public:
    bool find(FileDigests& out) {
        std::lock_guard guard(lock_);
        auto it = index_.find(out.identity);
        if (it == index_.end()) return false;
        out = *it->second;
        out.bytes_read = 0;
        memo_.splice(memo_.begin(), memo_, it->second);
        return true;
    }
    void keep(const FileDigests& digests) {
        std::lock_guard guard(lock_);
        if (auto it = index_.find(digests.identity); it != index_.end()) {
            memo_.erase(it->second);
            index_.erase(it);
        }
        memo_.push_front(digests);
        index_[digests.identity] = memo_.begin();
        while (memo_.size() > DwtHashCalculator::kMemoEntries) {
            index_.erase(memo_.back().identity);
            memo_.pop_back();
        }
    }

private:
    std::mutex lock_;
    std::list<FileDigests> memo_;
    std::unordered_map<host::fs::FileIdentity, std::list<FileDigests>::iterator, host::fs::FileIdentityHash> index_;
};

DigestMemo& digest_memo() {
    static auto* memo = new DigestMemo;  // never destroyed: scans may still run at exit
    return *memo;
}
}  // namespace

bool DwtHashCalculator::remembered(FileDigests& out) { return digest_memo().find(out); }

void DwtHashCalculator::remember(const FileDigests& digests) { digest_memo().keep(digests); }

std::uint32_t DwtHashCalculator::ComputeDigests(const char16_t* path, FileDigests& out) {
    out = FileDigests{};
    if (!path || !*path) return ERROR_INVALID_PARAMETER;
    // The trust library's path forms: "\??\x" is the NT form of "\\?\x".
    std::u16string win(path);
    if (win.rfind(u"\\??\\", 0) == 0) win[1] = u'\\';
    std::error_code ec;
    const host::LinuxPath file = host::fs::to_linux(host::WinPath(win), ec);
    if (ec) return static_cast<std::uint32_t>(ec.value());
    // The name is resolved under the rules for users' paths (no link in any folder while
    // the thread acts as root, never a /proc magic link): another file's digest must not
    // stand for this one's.
    // A file hashed lately is known by its identity, taken through an O_PATH look, which
    // is no access for the on-access sensor to answer (an open for reading would be). A
    // look needs no right to read the file, so the caller's right (the thread's file ids:
    // an impersonated user) is checked first: digests are never answered to a user who
    // may not read the file.
    host::fs::UniqueFd fd;
    if (host::fs::UniqueFd look = host::fs::open_user_path(file, O_PATH, 0, ec)) {
        if (host::fs::Stat st; host::fs::stat_fd(look.get(), st, ec) && st.is_regular() &&
                               ::faccessat(look.get(), "", R_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) {
            out.identity = st.identity();
            if (remembered(out)) return 0;
            // The file of an access the service judges now is open already: read through
            // that descriptor (the bytes judged), not a new open its own sensor would answer.
            fd = host::fs::lent_reader(out.identity);
        }
    }
    if (!fd) {
        fd = host::fs::open_user_regular(file, O_RDONLY | O_NOATIME, ec);
        if (ec) fd = host::fs::open_user_regular(file, O_RDONLY, ec);  // O_NOATIME needs the owner
        if (ec) return static_cast<std::uint32_t>(ec.value());
    }
    if (!host::fs::identity_of(fd.get(), out.identity, ec)) return static_cast<std::uint32_t>(ec.value());
    if (remembered(out)) return 0;

    using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    Context md5(EVP_MD_CTX_new(), EVP_MD_CTX_free), sha1(EVP_MD_CTX_new(), EVP_MD_CTX_free),
        sha256(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md5 || !sha1 || !sha256 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestInit_ex(sha256.get(), EVP_sha256(), nullptr) != 1)
        return ERROR_NOT_ENOUGH_MEMORY;
    // Not zeroed: every byte hashed is read into it first. As large as the file (and the
    // end-of-file read) up to a chunk: a small program's digests take no megabyte block,
    // which an allocator may map and unmap again at every first open.
    const std::size_t chunk = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(out.identity.size + 1, std::uint64_t{4096}, kDigestChunk));
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(chunk);
    for (;;) {
        // From the start, by position: a lent descriptor's offset is its owner's.
        const ssize_t n = reader_(fd.get(), buffer.get(), chunk, static_cast<off_t>(out.bytes_read));
        if (n < 0) {
            if (errno == EINTR) continue;
            return host::win::win32_from_errno(errno);
        }
        if (n == 0) break;
        out.bytes_read += static_cast<std::uint64_t>(n);
        for (EVP_MD_CTX* c : {md5.get(), sha1.get(), sha256.get()})
            EVP_DigestUpdate(c, buffer.get(), static_cast<std::size_t>(n));
    }
    unsigned length = 0;
    if (EVP_DigestFinal_ex(md5.get(), out.md5, &length) != 1 || EVP_DigestFinal_ex(sha1.get(), out.sha1, &length) != 1 ||
        EVP_DigestFinal_ex(sha256.get(), out.sha256, &length) != 1)
        return ERROR_INVALID_DATA;
    // Remembered only when nothing changed the file while it was read, and a later change
    // must show in its identity.
    host::fs::FileIdentity after;
    if (host::fs::identity_of(fd.get(), after, ec) && after == out.identity && out.bytes_read == out.identity.size &&
        after.settled())
        remember(out);
    return 0;
}

std::u16string normalise_digest_path(const std::u16string& path) {
    if (path.rfind(u"\\\\?\\UNC\\", 0) == 0) return u"\\??\\UNC\\" + path.substr(8);
    if (path.rfind(u"\\\\?\\", 0) == 0) return path.substr(4);
    if (path.rfind(u"\\\\", 0) == 0) return u"\\??\\UNC\\" + path.substr(2);
    return path;
}

// --- trust validation

CDwtDataProvider::CDwtDataProvider(std::shared_ptr<IRvnDataProviderHost> host, const TrustInterfaceBinder& bind)
    : RvnDataProviderBase(std::move(host)) {
    bind_control(bind, control_);
}

CDwtDataProvider::~CDwtDataProvider() {
    if (control_) control_->Release();
}

bool CDwtDataProvider::Register() {
    using namespace registrations;
    const auto record = registration(kDwtProvider, RVN_ITEM_ID_NAME, kObjectFile, kDwtAttributes,
                                     count_of(kDwtAttributes));
    return host().RegisterProvider(&record) == 0;
}

std::uint32_t CDwtDataProvider::Provide(RuleRunRecord* run, RvnItem, std::uint64_t kind, IRvnBaseObject*,
                                        IRvnFileStream* stream, RvnProviderDetails*, std::uint32_t* count,
                                        RvnItem** items) {
    if (count) *count = 0;
    if (kind != kObjectFile || !stream || !count || !items) return kProviderBadArgument;
    if (!control_) return kUnbound;
    ImpersonateProcess as(rts_key(run_actor(run)));
    const DWORD flags = run_event(run) == kDetectionCommitPre ? 0x80 : 0;
    DwtValidationResult result{};
    if (const auto r = control_->ValidateFile(reinterpret_cast<LPCWSTR>(stream->GetPath()), flags, &result); r != 0) {
        rvn_provider::trace_category(kProviderTrace, 4, "trust validation of %s failed (0x%x)",
                                     host::text::to_utf8(stream->GetPath() ? stream->GetPath() : u"").c_str(),
                                     static_cast<unsigned>(r));
        return 0;
    }
    AnswerBlock answer(2);
    if (!answer) return 0;  // no items: the attribute reads as missing
    answer[0].id = 0x205CA4;
    answer[0].value.set_uint32(result.state);
    answer[1].id = 0x205DA4;
    answer[1].value.set_uint32(result.privileges);
    answer.hand_out(count, items);
    return 0;
}

// --- digests and size

CHashDataProvider::CHashDataProvider(std::shared_ptr<IRvnDataProviderHost> host, IProviderStatistics* statistics,
                                     std::unique_ptr<IRvnHashCalculator> calculator)
    : RvnDataProviderBase(std::move(host)), statistics_(statistics), calculator_(std::move(calculator)) {}

bool CHashDataProvider::Register() {
    using namespace registrations;
    const auto record = registration(kHashProvider, RVN_ITEM_ID_NAME, kObjectFile, kHashAttributes,
                                     count_of(kHashAttributes));
    return host().RegisterProvider(&record) == 0;
}

std::uint32_t CHashDataProvider::Provide(RuleRunRecord* run, RvnItem, std::uint64_t kind, IRvnBaseObject*,
                                         IRvnFileStream* stream, RvnProviderDetails* details, std::uint32_t* count,
                                         RvnItem** items) {
    const std::uint64_t start = performance_ticks();
    if (details) details->value = 2;
    if (count) *count = 0;
    std::uint32_t result = kDigestFailed;
    if (kind != kObjectFile || !stream || !count || !items) {
        result = kProviderBadArgument;
    } else {
        FileDigests digests;
        bool ok = false;
        {
            ImpersonateProcess as(rts_key(run_actor(run)));
            Metrics::module_counters().Increment(Metrics::kHashComputations);
            const std::u16string path = normalise_digest_path(stream->GetPath() ? stream->GetPath() : u"");
            const std::uint32_t r = calculator_ ? calculator_->ComputeDigests(path.c_str(), digests) : kUnbound;
            ok = r == 0;
            if (!ok)
                rvn_provider::trace_category(kProviderTrace, 4, "digests of %s failed (0x%x)",
                                             host::text::to_utf8(path).c_str(), r);
        }
        AnswerBlock answer(4);
        if (ok && answer) {
            answer[0].id = RVN_ITEM_ID_FILE_MD5;
            answer[0].value.set_payload(digests.md5, sizeof digests.md5, ATTR_TYPE_BUFFER);
            answer[1].id = RVN_ITEM_ID_FILE_SHA1;
            answer[1].value.set_payload(digests.sha1, sizeof digests.sha1, ATTR_TYPE_BUFFER);
            answer[2].id = RVN_ITEM_ID_FILE_SHA256;
            answer[2].value.set_payload(digests.sha256, sizeof digests.sha256, ATTR_TYPE_BUFFER);
            answer[3].id = RVN_ITEM_ID_FILE_SIZE_BYTES;
            answer[3].value.set_uint64(stream->GetSize());
            answer.hand_out(count, items);
            result = 0;
        }
    }
    if (statistics_) statistics_->add_time("ComputeFileHash", performance_ticks() - start, 1);
    return result;
}

}  // namespace Rvn
