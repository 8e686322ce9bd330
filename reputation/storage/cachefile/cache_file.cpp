/*
 * Saves and loads a cache file made of a tag, a change time, a counted list of entries and a
 * closing HMAC-SHA-256 seal. Writer and reader turn values into little-endian bytes, which pass
 * through CacheFileStream and a keyed disk-file layer to the file. The stream has to be opened
 * with ensure_open before use and ended with close, which is where a save is flushed, sealed and
 * moved into place. A load checks the seal over the stored bytes before it decodes anything.
 * Failures travel as exceptions up to save_cache_file and load_cache_file, which turn them into a
 * text and a Win32 code.
 */
#include "reputation/storage/cachefile/cache_file.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "host/fs/dir.h"
#include "host/fs/fileio.h"
#include "host/fs/open.h"
#include "host/fs/stat.h"
#include "host/registry/registry.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "platform/core/registry_key.h"

namespace {

// Has no terminating zero, so sizeof gives exactly the four bytes that a save writes and a load
// compares.
constexpr char kTag[4] = {'6', '0', 'P', 'R'};

// The texts of the stream's std::system_error codes, as the module has always printed them.
class StreamCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "generic"; }
    std::string message(int value) const override {
        if (value == static_cast<int>(std::errc::io_error)) return "io error";
        if (value == static_cast<int>(std::errc::invalid_seek)) return "invalid seek";
        return std::generic_category().message(value);
    }
};

// An error_code keeps only a pointer to its category and compares categories by address, so there
// must be one instance that outlives the errors.
const std::error_category& stream_category() {
    static const StreamCategory category;
    return category;
}

[[noreturn]] void throw_stream(std::errc code, const char* what) {
    throw std::system_error(static_cast<int>(code), stream_category(), what);
}

// Reports use of the stream before ensure_open has succeeded or after close.
[[noreturn]] void throw_missing() { throw std::runtime_error("IFile missing"); }

// A step can fail with ec still clear. ERROR_GEN_FAILURE then stands in, so that a failure is not
// recorded as code 0.
std::uint32_t code_of(const std::error_code& ec) {
    return ec ? static_cast<std::uint32_t>(ec.value()) : static_cast<std::uint32_t>(ERROR_GEN_FAILURE);
}

// The error text's two halves, built as each step fails.
struct Failure {
    std::string kinds;
    std::string message;
    bool failed = false;

    // Joins several failures into one text. A load with a wrong seal fails in ensure_open, and
    // close then finds nothing open, which gives: std::out_of_range & unknown exception: 'Bad seal
    // & IFile missing'. An empty message adds its kind but no separator to the message half.
    void add(const char* kind, const std::string& what) {
        if (!kinds.empty()) kinds += " & ";
        kinds += kind;
        if (!what.empty()) {
            if (!message.empty()) message += " & ";
            message += what;
        }
        failed = true;
    }
    // The kind of a caught exception.
    void add_current() {
        // Rethrows the exception being handled, so this may be called only from inside a catch
        // block; elsewhere the bare throw would end the program. The std::exception handler must
        // stay below the specific ones, or it would catch them first. Other types, such as
        // std::runtime_error or std::bad_alloc, are reported as "unknown exception" with their own
        // message.
        try {
            throw;
        } catch (const std::invalid_argument& e) {
            add("std::invalid_argument", e.what());
        } catch (const std::out_of_range& e) {
            add("std::out_of_range", e.what());
        } catch (const std::range_error& e) {
            add("std::range_error", e.what());
        } catch (const std::system_error& e) {
            add("std::system_error", e.what());
        } catch (const std::exception& e) {
            add("unknown exception", e.what());
        } catch (...) {
            add("unknown exception", "");
        }
    }
    void text(std::string* out) const {
        if (out) *out = kinds + ": '" + message + "'";
    }
};

}  // namespace

// ---- Settings -----------------------------------------------------------------------

CacheFileScrambleKey builtin_scramble_key() { return CacheFileScrambleKey{0x65, 0x3B, 0xA7}; }

// The setting replaces the built-in key only when it is REG_BINARY and exactly three bytes long. A
// missing key, another type or another length falls back silently to the built-in one.
CacheFileScrambleKey read_scramble_key() {
    CacheFileScrambleKey key = builtin_scramble_key();
    HKEY hkey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCacheFileSettingsKey, 0, KEY_READ, &hkey) != ERROR_SUCCESS) return key;
    std::uint8_t bytes[3] = {};
    DWORD type = 0, size = sizeof bytes;
    if (RegQueryValueExW(hkey, kCacheFileScrambleValue, nullptr, &type, bytes, &size) == ERROR_SUCCESS &&
        type == REG_BINARY && size == sizeof bytes)
        key = CacheFileScrambleKey{bytes[0], bytes[1], bytes[2]};
    RegCloseKey(hkey);
    return key;
}

const CacheFileSealKey& builtin_seal_key() {
    // Tells our own saves from damaged or foreign files; it is no secret from anyone who has
    // the library. The setting of the same name replaces it.
    static constexpr CacheFileSealKey key = {0xc4, 0x27, 0x90, 0x5e, 0x1b, 0xd3, 0x68, 0xaf,
                                             0x02, 0x7d, 0xe9, 0x41, 0xb6, 0x35, 0x8c, 0xf0};
    return key;
}

CacheFileSealKey read_seal_key() {
    CacheFileSealKey key = builtin_seal_key();
    Keelbase::CObfuscatedRegKey reg;
    if (reg.Open(HKEY_LOCAL_MACHINE, kCacheFileSettingsKey, KEY_READ) != ERROR_SUCCESS) return key;
    // Read into a separate buffer, so a value that is too short cannot overwrite part of the
    // built-in key. Once the key differs from the one a file was saved with, loading that file
    // fails with "Bad seal".
    CacheFileSealKey set{};
    DWORD size = static_cast<DWORD>(set.size());
    if (reg.QueryBinaryValue(kCacheFileSealValue, set.data(), &size) == ERROR_SUCCESS && size == set.size()) key = set;
    return key;
}

namespace {

// HMAC-SHA-256, fed piece by piece.
class Sealer {
public:
    explicit Sealer(const CacheFileSealKey& key) {
        mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        ctx_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
        char digest[] = "SHA256";
        // The parameter takes a non-const char pointer, hence the local array. A length of 0 makes
        // OpenSSL measure the string itself.
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        // The class reports each OpenSSL failure as std::bad_alloc, which Failure lists as
        // "unknown exception".
        if (!ctx_ || EVP_MAC_init(ctx_, key.data(), key.size(), params) != 1) throw std::bad_alloc();
    }
    ~Sealer() {
        EVP_MAC_CTX_free(ctx_);
        EVP_MAC_free(mac_);
    }
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;

    // Zero bytes are skipped without a call, so a null pointer is fine when n is 0.
    void update(const void* bytes, std::size_t n) {
        if (n && EVP_MAC_update(ctx_, static_cast<const unsigned char*>(bytes), n) != 1) throw std::bad_alloc();
    }
    // Ends the computation, so it is called once, after the last update. A result of any length
    // other than the array's counts as a failure.
    std::array<std::uint8_t, kCacheFileSealSize> finish() {
        std::array<std::uint8_t, kCacheFileSealSize> out{};
        std::size_t n = 0;
        if (EVP_MAC_final(ctx_, out.data(), &n, out.size()) != 1 || n != out.size()) throw std::bad_alloc();
        return out;
    }

private:
    EVP_MAC* mac_ = nullptr;
    EVP_MAC_CTX* ctx_ = nullptr;
};

// The seal of the first `n` bytes of a file; false when they cannot all be read.
bool seal_of_file(int fd, std::uint64_t n, const CacheFileSealKey& key,
                  std::array<std::uint8_t, kCacheFileSealSize>& seal) {
    Sealer sealer(key);
    std::vector<std::uint8_t> buffer(64 * 1024);
    // pread takes its own offset and leaves the descriptor's position alone. That matters because
    // the same open file is later read, or was written, through the file handle. With full reads,
    // 150,000 bytes go through as 65,536, 65,536 and 18,928. When n is 0 the loop is skipped and
    // the result is the seal of empty input.
    for (std::uint64_t at = 0; at < n;) {
        const ssize_t got = ::pread(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), n - at),
                                    static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        // A result of 0 means the file ends before n bytes. The seal would then cover less than
        // was asked for, so this is a failure too.
        if (got <= 0) return false;
        sealer.update(buffer.data(), static_cast<std::size_t>(got));
        at += static_cast<std::uint64_t>(got);
    }
    seal = sealer.finish();
    return true;
}

}  // namespace

// Gives the same seal for bytes in memory as seal_of_file gives for a file holding those bytes.
std::array<std::uint8_t, kCacheFileSealSize> cache_file_seal(const CacheFileSealKey& key, const void* bytes,
                                                             std::size_t n) {
    Sealer sealer(key);
    sealer.update(bytes, n);
    return sealer.finish();
}

// Accepts exactly two characters. The checks run left to right and stop at the first zero, so
// nothing behind the terminator of a shorter string is read. "AB" gives 0x4241, which write_u16
// stores low byte first, so the file shows the letters in order.
std::uint16_t cache_kind_tag(const char* identification) {
    if (!identification || !identification[0] || !identification[1] || identification[2])
        throw std::invalid_argument("Invalid identification string");
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(identification[0]) |
                                      static_cast<std::uint8_t>(identification[1]) << 8);
}

// ---- CacheFileStream ------------------------------------------------------------------

CacheFileStream::CacheFileStream(std::u16string path, Mode mode)
    : CacheFileStream(std::move(path), mode, read_scramble_key(), read_seal_key()) {}

// Reads no settings: the scramble key comes from the caller and the seal key is the built-in one.
// The constructor without keys reads both settings. None of them opens the file.
CacheFileStream::CacheFileStream(std::u16string path, Mode mode, CacheFileScrambleKey key)
    : CacheFileStream(std::move(path), mode, key, builtin_seal_key()) {}

CacheFileStream::CacheFileStream(std::u16string path, Mode mode, CacheFileScrambleKey key,
                                 const CacheFileSealKey& seal)
    : path_(std::move(path)), mode_(mode), key_(key), seal_key_(seal) {}

CacheFileStream::~CacheFileStream() {
    // top_ was built on handle_, so it has to go before the handle is closed.
    top_.reset();
    if (handle_) CloseHandle(handle_);
    replacement_.reset();  // an unfinished write leaves the old file
}

// Keeps the first Win32 code and leaves it alone on later failures, because result_of returns it
// as the cause. Failures thrown without this function leave io_error_ at 0 unless close sets it,
// and so count as bad data.
void CacheFileStream::fail_io(const char* what, int errc_value, std::uint32_t win32) {
    if (!io_error_) io_error_ = win32;
    throw_stream(static_cast<std::errc>(errc_value), what);
}

// The file's folder, opened without following a link anywhere. Another user who owns it
// or may write it could put any file there: neither a load nor a save goes through it.
int CacheFileStream::open_folder(std::error_code& ec) {
    const host::LinuxPath target = host::fs::to_linux(host::WinPath(path_), ec);
    if (ec) return -1;
    host::fs::UniqueFd folder = host::fs::open_no_links(target.parent(), O_RDONLY | O_DIRECTORY, 0, ec);
    if (!folder) return -1;
    if (!host::fs::owned_privately(folder.get())) {
        ec = host::fs::win32_error(ERROR_ACCESS_DENIED);
        return -1;
    }
    // The caller now owns the descriptor and has to close it; -1 with ec describes the failure.
    return folder.release();
}

// Splits the file into data and seal and sets data_size_, the limit that read and size work with.
// With a 32-byte seal, a file of 1,000 bytes has 968 bytes of data. Unreadable bytes are an I/O
// error with a Win32 code, while a short file or a wrong seal is std::out_of_range and ends as
// ERROR_INVALID_DATA.
void CacheFileStream::check_seal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail_io("Open", static_cast<int>(std::errc::io_error), host::win::win32_from_errno(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::array<std::uint8_t, kCacheFileSealSize> stored{}, computed{};
    if (size < kCacheFileSealSize) throw std::out_of_range("Bad seal");
    // The subtraction is unsigned and would wrap to a huge size without the length check above it.
    data_size_ = size - kCacheFileSealSize;
    if (!seal_of_file(fd, data_size_, seal_key_, computed) ||
        ::pread(fd, stored.data(), stored.size(), static_cast<off_t>(data_size_)) != static_cast<ssize_t>(stored.size()))
        fail_io("Read", static_cast<int>(std::errc::io_error), ERROR_READ_FAULT);
    if (CRYPTO_memcmp(stored.data(), computed.data(), stored.size()) != 0) throw std::out_of_range("Bad seal");
}

// Seals whatever the file holds at this moment and puts the seal at its end. It must run once,
// after the last data has been written: a second call would cover the first seal as data. The
// descriptor needs read access as well as write access.
bool CacheFileStream::write_seal(int fd) {
    struct stat st {};
    std::array<std::uint8_t, kCacheFileSealSize> seal{};
    return ::fstat(fd, &st) == 0 && seal_of_file(fd, static_cast<std::uint64_t>(st.st_size), seal_key_, seal) &&
           ::pwrite(fd, seal.data(), seal.size(), st.st_size) == static_cast<ssize_t>(seal.size());
}

// May be called again: a stream that is already open stays as it is, and one with a handle but no
// top_ only gets its top_ built. If a step throws, anything kept in the members is released by
// close or the destructor.
void CacheFileStream::ensure_open() {
    if (!handle_) {
        std::error_code ec;
        const host::fs::UniqueFd folder(open_folder(ec));
        if (!folder) fail_io("Open", static_cast<int>(std::errc::io_error), code_of(ec));
        const host::LinuxPath target = host::fs::to_linux(host::WinPath(path_), ec);
        const std::string name(target.file_name());
        host::fs::UniqueFd fd;
        ACCESS_MASK access = GENERIC_READ;
        if (mode_ == Mode::Write) {
            replacement_ = host::fs::FileReplacement::begin(target, 0600, ec, true);
            if (!replacement_) fail_io("Open", static_cast<int>(std::errc::io_error), code_of(ec));
            // The handle gets its own copy of the descriptor. close() can then close the handle
            // first and still seal the file through the replacement's descriptor.
            fd.reset(::fcntl(replacement_->fd(), F_DUPFD_CLOEXEC, 0));
            access |= GENERIC_WRITE;
        } else {
            // A save killed before its rename left its temporary; load and save never overlap.
            host::fs::remove_replacement_leftovers(folder.get(), name);
            // Never through a link, never a FIFO or device (the open cannot hang).
            fd = host::fs::open_regular_at(folder.get(), name.c_str(), O_RDONLY, false, ec);
            if (!fd) fail_io("Open", static_cast<int>(std::errc::io_error), code_of(ec));
            if (!host::fs::owned_privately(fd.get()))
                fail_io("Open", static_cast<int>(std::errc::io_error), ERROR_ACCESS_DENIED);
            // Checked on the very descriptor that the handle will read from, so the sealed bytes
            // and the decoded bytes come from one open file even if the name is changed in
            // between.
            check_seal(fd.get());
        }
        // In write mode this catches a failed duplication, with errno still set by fcntl. In read
        // mode fd has already been checked.
        if (!fd) fail_io("Open", static_cast<int>(std::errc::io_error), host::win::win32_from_errno(errno));
        SetLastError(0);
        HANDLE h = host::fs::make_file_handle(std::move(fd), access);
        if (!h || h == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            fail_io("Open", static_cast<int>(std::errc::io_error), e ? e : static_cast<std::uint32_t>(ERROR_GEN_FAILURE));
        }
        // Set only after the handle proved valid, so a non-null handle_ can be used and has to be
        // closed.
        handle_ = h;
    }
    if (!top_) top_ = std::make_unique<CObfuscatedDiskFile>(handle_, key_);
}

// Ends the stream. Pass true for failed when the content is incomplete: a save then drops its
// replacement and the previous file stays. If flush and close succeed in that case, nothing is
// thrown, since the caller already has the error. The order is fixed: flush, release the layer,
// close the handle, seal, commit.
void CacheFileStream::close(bool failed) {
    if (!top_) {
        // Nothing was built: release what the open left behind.
        if (handle_) CloseHandle(std::exchange(handle_, nullptr));
        replacement_.reset();
        throw_missing();
    }
    // The last block reaches the disk only here: a write that fails now is a failed save.
    SetLastError(0);
    const bool flushed = top_->Flush();
    // Taken at once, because the calls below reset the last error. A failed flush therefore takes
    // precedence over a failed close.
    std::uint32_t error = flushed ? 0 : GetLastError();
    top_.reset();
    SetLastError(0);
    // The exchange clears handle_ before anything can throw, so the destructor does not close it a
    // second time.
    const bool closed = CloseHandle(std::exchange(handle_, nullptr)) != FALSE;
    if (!closed && !error) error = GetLastError();
    if (mode_ == Mode::Write) {
        // Moved into a local, so the replacement is released on each way out, including the
        // throws.
        std::unique_ptr<host::fs::FileReplacement> replacement = std::move(replacement_);
        if (failed || !flushed || !closed) {
            replacement.reset();  // the previous file stays
        } else {
            std::error_code ec;
            // Possible only now: before the flush the last block could be missing from the file,
            // and the seal would not match what a load finds.
            if (!write_seal(replacement->fd())) {
                if (!io_error_) io_error_ = ERROR_WRITE_FAULT;
                replacement.reset();
                throw_stream(std::errc::io_error, "Close");
            }
            // Until this succeeds the previous file is still the one under the name.
            if (!replacement->commit(ec)) {
                if (!io_error_) io_error_ = code_of(ec);
                throw_stream(std::errc::io_error, "Close");
            }
        }
    }
    // Reached in read mode too. In write mode the replacement has already been dropped here.
    if (!flushed || !closed) {
        if (!io_error_) io_error_ = error ? error : static_cast<std::uint32_t>(ERROR_GEN_FAILURE);
        throw_stream(std::errc::io_error, "Close");
    }
}

void CacheFileStream::read(void* bytes, std::size_t n) {
    if (!top_) throw_missing();
    // The seal is no data: a read into it is a read past the end.
    if (mode_ == Mode::Read && (top_->Tell() > data_size_ || n > data_size_ - top_->Tell())) {
        // Moves to the end of the data, so load_cache_file finds nothing left and does not add
        // "Unread data" to this error.
        top_->Seek(data_size_);
        throw_stream(std::errc::io_error, "Read");
    }
    std::uint64_t got = 0;
    SetLastError(0);  // the layers below need not set one: never report a stale code
    if (!top_->Read(bytes, n, &got)) {
        const DWORD e = GetLastError();
        fail_io("Read", static_cast<int>(std::errc::io_error), e ? e : static_cast<std::uint32_t>(ERROR_READ_FAULT));
    }
    // The bytes ran out: a cut file, not an I/O error.
    if (got != n) throw_stream(std::errc::io_error, "Read");
}

void CacheFileStream::write(const void* bytes, std::size_t n) {
    if (!top_) throw_missing();
    SetLastError(0);
    if (!top_->Write(bytes, n)) {
        const DWORD e = GetLastError();
        fail_io("Write", static_cast<int>(std::errc::io_error), e ? e : static_cast<std::uint32_t>(ERROR_WRITE_FAULT));
    }
}

// The position is not compared with data_size_ here. After a seek beyond the data it is the next
// read that fails.
void CacheFileStream::seek(std::uint64_t position) {
    if (!top_) throw_missing();
    SetLastError(0);
    if (!top_->Seek(position)) {
        const DWORD e = GetLastError();
        fail_io("Seek", static_cast<int>(std::errc::invalid_seek), e ? e : static_cast<std::uint32_t>(ERROR_SEEK));
    }
}

std::uint64_t CacheFileStream::tell() {
    if (!top_) throw_missing();
    return top_->Tell();
}

// When reading, the seal is left out. When writing, it is not in the file yet, so the layer's size
// is the data size.
std::uint64_t CacheFileStream::size() {
    if (!top_) throw_missing();
    return mode_ == Mode::Read ? data_size_ : top_->GetSize();
}

// ---- CacheFileWriter -------------------------------------------------------------------

namespace {
// Fixes the byte order in the file whatever the machine uses: 0x12345678 is written as 78 56 34
// 12.
template <class T>
void put_le(CacheFileWriter& w, T v) {
    std::uint8_t b[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    w.write_bytes(b, sizeof b);
}
template <class T>
T get_le(CacheFileReader& r) {
    std::uint8_t b[sizeof(T)];
    r.read_bytes(b, sizeof b);
    T v = 0;
    // Starts with the last byte, the highest one. The test comes before the decrement, so the
    // unsigned index handles 0 and then stops without wrapping.
    for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>(v << 8 | b[i]);
    return v;
}
}  // namespace

void CacheFileWriter::write_u16(std::uint16_t v) { put_le(*this, v); }
void CacheFileWriter::write_u32(std::uint32_t v) { put_le(*this, v); }
void CacheFileWriter::write_u64(std::uint64_t v) { put_le(*this, v); }

// The length field has 16 bits: 65,535 bytes fit, while 65,536 throw before anything is written.
// An empty text is just two zero bytes.
void CacheFileWriter::write_string(std::string_view text) {
    if (text.size() > 0xFFFF) throw std::range_error("Object is too large");
    write_u16(static_cast<std::uint16_t>(text.size()));
    if (!text.empty()) write_bytes(text.data(), text.size());
}

// Writes a count of 0 to be filled in later and returns its position for end_list. Each caller
// holds its own position, so lists can be nested.
std::uint64_t CacheFileWriter::begin_list() {
    const std::uint64_t at = stream_.tell();
    write_u32(0);
    return at;
}

void CacheFileWriter::end_list(std::uint64_t placeholder, std::uint32_t count) {
    const std::uint64_t end = stream_.tell();
    stream_.seek(placeholder);
    write_u32(count);
    // Back to the end, or the next write would overwrite the list's first items.
    stream_.seek(end);
}

// Writes a type byte, then 4 or 8 bytes for a number, or a 16-bit length and the bytes for other
// types. A null payload is written as length 0, whatever value.length says. A payload above 65,535
// bytes makes write_string throw.
void CacheFileWriter::write_value(const Rvn::RvnComplexItem& value) {
    if (!value.has_value) throw std::invalid_argument("Invalid RvnComplexItem");
    if (value.type < Rvn::ATTR_TYPE_INT32 || value.type > Rvn::ATTR_TYPE_BUFFER)
        throw std::invalid_argument("Invalid RvnComplexType");
    write_u8(value.type);
    switch (value.type) {
        case Rvn::ATTR_TYPE_INT32:
        case Rvn::ATTR_TYPE_UINT32: write_u32(static_cast<std::uint32_t>(value.scalar)); break;
        case Rvn::ATTR_TYPE_INT64:
        case Rvn::ATTR_TYPE_UINT64: write_u64(value.scalar); break;
        default:
            write_string(std::string_view(static_cast<const char*>(value.payload_bytes()),
                                          value.payload_bytes() ? value.length : 0));
    }
}

void CacheFileWriter::write_attributes(const HashPaths::AttributeMap& attributes) {
    const std::uint64_t at = begin_list();
    std::uint32_t n = 0;
    // The low four bits of an id are its type, so an id ending in hex digit 3 needs a value of
    // type 3. Values that do not fit are skipped without an error, where write_value could have
    // failed the whole save.
    for (const auto& [id, value] : attributes) {
        // A record carries the type of its id: a value of another type would not read back.
        if (!value.has_value || value.type < Rvn::ATTR_TYPE_INT32 || value.type > Rvn::ATTR_TYPE_BUFFER ||
            value.type != (id & 0xF))
            continue;
        write_u32(id);
        // Written twice on purpose: read_attributes takes the first as the map key and the second
        // as the id that decides the type.
        write_u32(id);
        write_value(value);
        ++n;
    }
    // Only n is known to match the records written; the size of the map would also count the
    // skipped ones and put the reader out of step.
    end_list(at, n);
}

// The body receives a bare pointer, so type has to describe what entry really points to. An
// unregistered type throws before a byte is written. Key, tag and body must keep this order, as
// read_entry expects it.
void CacheFileWriter::write_entry_erased(std::string_view key, const std::type_info& type, const void* entry) {
    const auto it = writers_.find(std::type_index(type));
    if (it == writers_.end()) throw std::out_of_range("Missing writer functor");
    write_string(key);
    write_u16(it->second.tag);
    it->second.body(*this, entry);
    // Counted only after the body succeeded. save_cache_file writes the total into the file's
    // entry count.
    ++entries_;
}

// ---- CacheFileReader --------------------------------------------------------------------

std::uint8_t CacheFileReader::read_u8() { return get_le<std::uint8_t>(*this); }
std::uint16_t CacheFileReader::read_u16() { return get_le<std::uint16_t>(*this); }
std::uint32_t CacheFileReader::read_u32() { return get_le<std::uint32_t>(*this); }
std::uint64_t CacheFileReader::read_u64() { return get_le<std::uint64_t>(*this); }

namespace {
// Keeps zero bytes, which buffers and wide strings need; read_string does the cutting for plain
// text.
std::string read_raw(CacheFileReader& r) {
    std::string bytes(r.read_u16(), '\0');
    if (!bytes.empty()) r.read_bytes(bytes.data(), bytes.size());
    return bytes;
}
}  // namespace

std::string CacheFileReader::read_string() {
    std::string text = read_raw(*this);
    // Cuts at the first zero byte: five bytes "ab\0cd" become "ab". All five were read, so the
    // stream is still in step.
    text.resize(std::strlen(text.c_str()));
    return text;
}

// The low four bits of id say which type is needed, and the stored type byte must agree. Numbers
// are read directly; other types go through a length and raw bytes, with terminators checked for
// the two string types.
void CacheFileReader::read_value(std::uint32_t id, Rvn::RvnComplexItem& value) {
    const std::uint8_t type = read_u8();
    if (type < Rvn::ATTR_TYPE_INT32 || type > Rvn::ATTR_TYPE_BUFFER) throw std::invalid_argument("Invalid RvnComplexType");
    const std::uint8_t own = id & 0xF;
    if (id == 0 || own < Rvn::ATTR_TYPE_INT32 || own > Rvn::ATTR_TYPE_INT32_LIST)
        throw std::invalid_argument("Invalid static RvnComplexType");
    // The id decides the type; a type byte that says otherwise means the data that follows
    // is not what the id needs.
    if (type != own) throw std::invalid_argument("Invalid RvnComplexType");
    value.set_type(own);
    switch (own) {
        case Rvn::ATTR_TYPE_INT32: value.set_int32(static_cast<std::int32_t>(read_u32())); return;
        case Rvn::ATTR_TYPE_UINT32: value.set_uint32(read_u32()); return;
        case Rvn::ATTR_TYPE_INT64: value.set_int64(static_cast<std::int64_t>(read_u64())); return;
        case Rvn::ATTR_TYPE_UINT64: value.set_uint64(read_u64()); return;
        default: break;
    }
    std::string bytes = read_raw(*this);
    std::size_t keep = bytes.size();
    if (own == Rvn::ATTR_TYPE_CSTRING && !bytes.empty()) {
        const std::size_t end = bytes.find('\0');
        if (end == std::string::npos) throw std::invalid_argument("Invalid RvnComplexItem");  // no terminator
        // Keeps the terminator and drops what follows: the five bytes "ab\0xy" leave 3.
        keep = end + 1;
    } else if (own == Rvn::ATTR_TYPE_WSTRING && !bytes.empty()) {
        // Steps through whole 16-bit units, so two zero bytes that belong to neighbouring units
        // are no terminator. In 41 00 00 42 00 00 the match is at index 4, not 1, and all 6 bytes
        // are kept. An odd last byte is not looked at.
        std::size_t end = std::string::npos;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            if (bytes[i] == 0 && bytes[i + 1] == 0) {
                end = i;
                break;
            }
        if (end == std::string::npos) throw std::invalid_argument("Invalid RvnComplexItem");
        keep = end + 2;
    }
    // For the two string types only a record of length 0 gets here, since a found terminator makes
    // keep at least 1 or 2.
    if (keep == 0) {
        value.clear();
        return;
    }
    value.set_payload(bytes.data(), keep, own);
}

void CacheFileReader::read_attributes(HashPaths::AttributeMap& attributes) {
    const std::uint32_t count = read_u32();
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t key = read_u32();
        const std::uint32_t id = read_u32();
        Rvn::RvnComplexItem value;
        read_value(id, value);
        // The first record of a key wins. The value of a duplicate has already been read by then,
        // which keeps the stream in step for the next record.
        if (!attributes.contains(key)) attributes.set(key, value);
    }
}

// Each string is passed on as soon as it is read, so those before a failure have already reached
// the caller. A count larger than the data ends in the stream's read error.
void CacheFileReader::read_strings(const std::function<void(std::string)>& add) {
    const std::uint32_t count = read_u32();
    for (std::uint32_t i = 0; i < count; ++i) add(read_string());
}

void CacheFileReader::read_string_u16_map(const std::function<void(std::string, std::uint16_t)>& add) {
    const std::uint32_t count = read_u32();
    for (std::uint32_t i = 0; i < count; ++i) {
        // Read in its own statement because C++ does not fix the order in which arguments are
        // evaluated; with both reads inside the call, the number could be taken from the stream
        // first.
        std::string text = read_string();
        add(std::move(text), read_u16());
    }
}

void CacheFileReader::read_entry() {
    std::string key = read_string();
    const std::uint16_t tag = read_u16();
    const auto it = readers_.find(tag);
    // An entry has no length field, so one with an unknown tag cannot be skipped and the load has
    // to fail.
    if (it == readers_.end()) throw std::out_of_range("Missing reader functor");
    it->second(*this, std::move(key));
}

// ---- Save and load -------------------------------------------------------------------------

namespace {

// A failure is never reported as 0. A missing file and a missing folder both give
// ERROR_FILE_NOT_FOUND, other I/O errors give their own code, and a failure without a code, such
// as a wrong seal or a bad header, gives ERROR_INVALID_DATA.
int result_of(const Failure& failure, const CacheFileStream& stream) {
    if (!failure.failed) return 0;
    const std::uint32_t io = stream.io_error();
    if (io == ERROR_FILE_NOT_FOUND || io == ERROR_PATH_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
    return static_cast<int>(io ? io : static_cast<std::uint32_t>(ERROR_INVALID_DATA));
}

}  // namespace

// Returns 0 or a Win32 code. error_text may be null and is written only on failure.
int save_cache_file(CacheFileWriter& writer, std::uint64_t last_change_time,
                    const std::function<void(CacheFileWriter&)>& write_entries, std::string* error_text) {
    CacheFileStream& stream = writer.stream();
    Failure failure;
    try {
        stream.ensure_open();
        writer.write_bytes(kTag, sizeof kTag);
        writer.write_u64(last_change_time);
        const std::uint64_t at = writer.begin_list();
        write_entries(writer);
        // The entry count becomes known only after write_entries has run, so it is filled in here.
        writer.end_list(at, writer.entries_written());
    } catch (...) {
        failure.add_current();
    }
    try {
        // Runs after a failed write too, so that the file is released and the replacement dropped.
        // An error from here is added to the first one.
        stream.close(failure.failed);
    } catch (...) {
        failure.add_current();
    }
    if (failure.failed) failure.text(error_text);
    return result_of(failure, stream);
}

// Results are handed out while reading: after a failure last_change_time may already be set and
// the entries before the bad one already delivered. A caller that needs all or nothing has to
// discard them.
int load_cache_file(CacheFileReader& reader, std::uint64_t& last_change_time, std::string* error_text) {
    CacheFileStream& stream = reader.stream();
    Failure failure;
    try {
        stream.ensure_open();
        char tag[sizeof kTag];
        reader.read_bytes(tag, sizeof tag);
        if (std::memcmp(tag, kTag, sizeof kTag) != 0) throw std::out_of_range("Bad header");
        last_change_time = reader.read_u64();
        const std::uint32_t count = reader.read_u32();
        for (std::uint32_t i = 0; i < count; ++i) reader.read_entry();
    } catch (...) {
        failure.add_current();
    }
    try {
        // Must be worked out before close, which destroys the layer that tell needs.
        const bool left = stream.is_open() && stream.tell() != stream.size();
        stream.close(failure.failed);
        // Thrown only after the file is closed. It also follows an entry that failed midway, so an
        // unknown tag gives both "Missing reader functor" and "Unread data" when bytes remain.
        if (left) throw std::runtime_error("Unread data");
    } catch (...) {
        failure.add_current();
    }
    if (failure.failed) failure.text(error_text);
    return result_of(failure, stream);
}
