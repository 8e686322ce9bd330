/*
 * Loads a volume table from a file and saves it back, with a keyed hash guarding the bytes. On
 * load, the whole file is read into memory and its trailer checked before a single field is
 * parsed, and the parser sees just the checked body. On save, a writer buffers the fields, hashes
 * what it has written and appends the digest to a temporary file, which is then renamed over the
 * old one. Inner functions throw on failure, and read_file and write_file turn the exceptions into
 * returned errors. File access in both directions goes through a store_file_ops table, so another
 * table can stand in for the host.
 */
#include "vazavozer/store/store_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "vazavozer/base/error.h"
#include "vazavozer/base/stop_watch.h"
#include "vazavozer/crypto/crypto.h"
#include "vazavozer/store/store_key.h"

namespace nqa::caching {

namespace kb = keelbase::v1;

namespace {

constexpr std::uint32_t store_version = 1;
constexpr std::size_t header_size = 16;
// Entries are copied to and from the file as raw memory, so the layout of store_entry is the file
// format: changing its fields or size makes existing files unreadable unless store_version changes
// too.
constexpr std::size_t entry_size = sizeof(store_entry);
constexpr std::size_t trailer_size = 32;
// The read and write piece sizes may differ, because the digest depends on the sequence of bytes
// and not on how it is cut into updates.
constexpr std::size_t hash_piece = 4096;
constexpr std::size_t write_buffer = 64 * 1024;

std::error_code generic(int code) { return std::error_code(code, std::generic_category()); }

// Reports where the failure happens, then throws it for the catch of read_file / write_file.
#define STORE_FAIL(code, level, ...)                                                                   \
    throw std::system_error(::keelbase::v1::report_error(                                              \
        (code), KB_REPORT_CONTEXT(name.c_str(), 0, level), __VA_ARGS__))

// ---- the host's files, with the store's rules -----------------------------------------

HANDLE store_create_file(LPCWSTR path, ACCESS_MASK access, DWORD share, SECURITY_ATTRIBUTES* sa,
                         DWORD disposition, DWORD flags, HANDLE template_file) {
    // With this flag a link at the path is opened as itself instead of its target, and the
    // regular-file check below then refuses it.
    HANDLE h = CreateFileW(path, access, share, sa, disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT,
                           template_file);
    if (h == INVALID_HANDLE_VALUE || !h) return h;
    int fd = host::fs::fd_from_handle(h);
    struct stat st {};
    // The checks use the open descriptor and not the path, so they hold for the very file the
    // caller gets, even if the path is swapped meanwhile.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        CloseHandle(h);
        // Set after CloseHandle, so that closing cannot replace the error the caller reads.
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Only the owner reads or writes a store file; a new one is still empty here.
    if (disposition == CREATE_NEW && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        // errno is translated before CloseHandle, which may change it.
        SetLastError(host::win::win32_from_errno(errno));
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

BOOL store_move_file(LPCWSTR from, LPCWSTR to) {
    // Without MOVEFILE_REPLACE_EXISTING each save after the first would fail, because the store
    // file already exists.
    return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// Closes the handle on every way out of a scope, including the throw in STORE_FAIL. It keeps a
// reference to the table, which must outlive it, and must be given a valid handle, so callers test
// bad_handle first.
class handle_closer {
public:
    handle_closer(const store_file_ops& ops, HANDLE h) : ops_(ops), h_(h) {}
    ~handle_closer() { ops_.close_handle(h_); }
    handle_closer(const handle_closer&) = delete;
    handle_closer& operator=(const handle_closer&) = delete;

private:
    const store_file_ops& ops_;
    HANDLE h_;
};

// CreateFileW reports failure as INVALID_HANDLE_VALUE rather than null, so both are tested.
bool bad_handle(HANDLE h) { return !h || h == INVALID_HANDLE_VALUE; }

// ---- load ------------------------------------------------------------------------------

// The whole file, proved by its keyed hash; the bytes before the trailer come back. Parsing
// works on these bytes only, so nothing read after the proof can differ from what it proved.
std::vector<std::uint8_t> validate_file_hash(HANDLE h, const std::u16string& name, const std::u16string& path,
                                             const store_file_ops& ops) {
    ops.set_file_pointer(h, 0, nullptr, FILE_BEGIN);
    LARGE_INTEGER size{};
    // A failed size query counts as size 0 and ends in the "too small" error below.
    if (!ops.get_file_size(h, &size) || size.QuadPart < 0) size.QuadPart = 0;
    const auto bytes = static_cast<std::uint64_t>(size.QuadPart);
    // At least one body byte must precede the trailer: 32 bytes are refused here, while 33 go on
    // to the hash check.
    if (bytes <= trailer_size) STORE_FAIL(generic(134), 6, u"'%ls' is too small: %llu", path, bytes);
    // Checked before the buffer is allocated, so a load never allocates more than
    // max_store_file_size for the file's content.
    if (bytes > max_store_file_size) STORE_FAIL(generic(27), 4, u"'%ls' is too large: %llu", path, bytes);

    auto hash = ops.make_keyed_hash();
    if (!hash) STORE_FAIL(generic(12), 4, u"hash failed during flush");
    std::vector<std::uint8_t> content(static_cast<std::size_t>(bytes));
    // For a file of 5032 bytes the body is 5000: it is read and hashed as 4096 and then 904 bytes,
    // and the last 32 bytes are read without being hashed.
    const std::size_t body = content.size() - trailer_size;
    std::size_t done = 0;
    // Fills content up to end, however short the single reads are. A successful read of 0 bytes
    // means the file ended before its reported size; it must be an error, or the loop would never
    // finish.
    auto read_into = [&](std::size_t end) {
        while (done < end) {
            DWORD want = static_cast<DWORD>(std::min(hash_piece, end - done));
            DWORD got = 0;
            bool ok = ops.read_file(h, content.data() + done, want, &got, nullptr);
            if (!ok || got == 0)
                STORE_FAIL(kb::make_win32_error(ok ? ERROR_HANDLE_EOF : ops.last_error()), 4, u"error reading '%ls'",
                           path);
            // Keeps done from passing end, and so the buffer, if the operation reports more than
            // was asked.
            got = std::min<DWORD>(got, want);
            done += got;
        }
    };
    // Pieces of the body are hashed as they arrive; a short read is accepted.
    while (done < body) {
        std::size_t from = done;
        read_into(std::min(body, done + hash_piece));
        if (std::error_code e = hash->update(content.data() + from, done - from))
            STORE_FAIL(e, 4, u"hash failed during flush");
    }
    auto digest = hash->finish();
    if (!digest) STORE_FAIL(digest.error(), 4, u"hash failed during flush");
    // Read only after the digest is finished, since the trailer is not part of what it covers.
    read_into(content.size());
    if (std::memcmp(digest->data(), content.data() + body, trailer_size) != 0)
        STORE_FAIL(generic(42), 4, u"read hash is different with calculated hash");
    ops.set_file_pointer(h, 0, nullptr, FILE_BEGIN);
    // Dropping the trailer makes the parser's count of remaining bytes cover the body alone.
    content.resize(body);
    return content;
}

// Reads fields off the proved bytes; running out is a short read.
class body_reader {
public:
    // Keeps references only, so the bytes and both strings must outlive the reader.
    body_reader(const std::vector<std::uint8_t>& bytes, const std::u16string& name, const std::u16string& path)
        : bytes_(bytes), name(name), path_(path) {}

    // Cannot wrap below zero, because take moves pos_ only after need has accepted the length.
    std::uint64_t left() const { return bytes_.size() - pos_; }
    void take(void* out, std::size_t n) {
        need(n);
        std::memcpy(out, bytes_.data() + pos_, n);
        pos_ += n;
    }
    // Copies through memcpy because a field may start at any offset, for instance after a name of
    // odd length. The bytes are taken in host order, which matches the file on a little-endian
    // host.
    template <class T>
    T get() {
        T v;
        take(&v, sizeof v);
        return v;
    }
    // Checks without consuming, so a caller can test a length before allocating for it.
    void need(std::uint64_t n) const {
        if (n > left()) STORE_FAIL(kb::make_win32_error(ERROR_HANDLE_EOF), 4, u"failed to read '%ls'", path_);
    }

private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t pos_ = 0;

public:
    // Spelled without the trailing underscore because STORE_FAIL expands to name.c_str() and must
    // find it under this name.
    const std::u16string& name;

private:
    const std::u16string& path_;
};

// Expects the body that validate_file_hash returned. Any malformed field throws, so a partly
// filled table is never returned.
store_load parse_store(const std::vector<std::uint8_t>& bytes, const std::u16string& name,
                       const std::u16string& path) {
    body_reader in(bytes, name, path);
    const auto version = in.get<std::uint32_t>();
    if (version != store_version)
        STORE_FAIL(generic(135), 4, u"'%ls' has invalid version in header: %u", path, version);
    const auto volume_count = in.get<std::uint32_t>();
    const auto header_total = in.get<std::uint64_t>();
    KB_LOG(6, u"[%ls] '%ls' has version %u, there are %u volume(s) and %llu entries", name, path, version,
           volume_count, header_total);

    store_load out;
    out.volumes.max_load_factor(1.0f);
    out.volumes.rehash(8);
    std::uint64_t total = 0;
    // A volume count larger than the blocks present ends in the reader's short-read error, since
    // each round consumes at least 20 bytes.
    for (std::uint32_t i = 1; volume_count && i <= volume_count; ++i) {
        // Every length and count is bounded by the bytes that are left.
        const auto name_bytes = in.get<std::uint32_t>();
        // Must come before the two allocations below, as the length field alone could ask for
        // almost 4 GiB.
        in.need(name_bytes);
        // An odd length is accepted: 5 bytes give 2 characters, and the fifth byte is consumed but
        // not used.
        std::u16string volume_name(name_bytes / 2, u'\0');
        std::vector<std::uint8_t> raw(name_bytes);
        if (name_bytes) in.take(raw.data(), name_bytes);
        for (std::size_t k = 0; k < volume_name.size(); ++k)
            volume_name[k] = static_cast<char16_t>(raw[2 * k] | (raw[2 * k + 1] << 8));
        const auto journal_id = in.get<std::uint64_t>();
        const auto count = in.get<std::uint64_t>();
        // Dividing avoids overflow: a count of 2^61 times 40 wraps to 0 and would pass a plain
        // check. With 100 bytes left, 100 / 40 is 2, so a count of 3 asks for 101 bytes and fails.
        in.need(count > in.left() / entry_size ? in.left() + 1 : count * entry_size);
        KB_LOG(6, u"[%ls] reading %llu entries for volume %ls (%u of %u)", name, count, volume_name, i,
               volume_count);
        auto volume = std::make_unique<store_volume>();
        volume->journal_id = journal_id;
        for (std::uint64_t k = 0; k < count; ++k) {
            store_entry e;
            in.take(&e, entry_size);
            // The later entry of one id wins; every entry counts in the running total.
            auto [it, inserted] = volume->entries.insert_or_assign(e.file_id, e);
            // Ids 7, 7 and 9 in one block give 2 distinct entries but a total of 3, and it is the
            // 3 that must match the header.
            if (inserted) ++out.distinct_entries;
            ++total;
        }
        // The first block of a name wins.
        out.volumes.try_emplace(std::move(volume_name), std::move(volume));
    }
    if (total != header_total)
        STORE_FAIL(generic(115), 4, u"entries read (%llu) doesn't match entries from header (%llu)", total,
                   header_total);
    return out;
}

// Returns an error when the file cannot be opened but throws for everything later, so it is to be
// called through read_file.
store_load_result read_file_unsafe(const std::u16string& path, const std::u16string& name,
                                   const store_file_ops& ops) {
    util::stop_watch watch(u"", 0);
    KB_LOG(6, u"[%ls] start load from '%ls'", name, path);
    HANDLE h = ops.create_file(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (bad_handle(h)) {
        // Saved at once, before reporting or other calls can change the last error.
        DWORD err = ops.last_error();
        auto code = kb::make_win32_error(err);
        // A missing file is an ordinary case, reported at level 6 instead of 4: read() tries the
        // temporary path first, and a completed save leaves nothing there.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
            return KB_REPORT(code, name.c_str(), 6, u"'%ls' doesn't exist", path);
        return KB_REPORT(code, name.c_str(), 4, u"failed to open '%ls'", path);
    }
    handle_closer closer(ops, h);
    std::vector<std::uint8_t> body = validate_file_hash(h, name, path, ops);
    store_load out = parse_store(body, name, path);
    std::uint32_t header_volumes = 0;
    std::uint64_t header_total = 0;
    // Both offsets are within the body, because parse_store has already read the 16-byte header or
    // thrown. The values serve the log line only.
    std::memcpy(&header_volumes, body.data() + 4, sizeof header_volumes);
    std::memcpy(&header_total, body.data() + 8, sizeof header_total);
    KB_LOG(6, u"[%ls] read %u volume(s) and %llu entries (actual: %llu) from '%ls', time taken: %llums", name,
           header_volumes, header_total, out.distinct_entries, path,
           watch.elapsed_ms());
    return out;
}

store_load_result read_file(const std::u16string& path, const std::u16string& name, const store_file_ops& ops) {
    try {
        return read_file_unsafe(path, name, ops);
    } catch (const std::exception& e) {
        return kb::report_exception(e, KB_REPORT_CONTEXT(name.c_str(), 0, 4),
                                    kb::string_format(u"error when reading '%ls'", path));
    }
}

// ---- save ------------------------------------------------------------------------------

// Collects the file's bytes and writes them in large pieces, each fed to the keyed hash.
class body_writer {
public:
    // The caller keeps ownership of the handle and the hash. There is no flush on destruction, so
    // whoever uses the writer must call flush at the end or lose the buffered tail.
    body_writer(HANDLE h, nqa::hmac_sha2& hash, const store_file_ops& ops, const std::u16string& name,
                const std::u16string& path)
        : name(name), h_(h), hash_(hash), ops_(ops), path_(path) {
        buf_.reserve(write_buffer);
    }
    void put(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        buf_.insert(buf_.end(), b, b + n);
        // The buffer may pass 64 KiB by part of one put, so a field is never split between two
        // writes.
        if (buf_.size() >= write_buffer) flush();
    }
    // Writes as many bytes as T has, so the argument's type fixes the field's width in the file;
    // hence the casts at the calls.
    template <class T>
    void put(const T& v) {
        put(&v, sizeof v);
    }
    void flush() {
        if (buf_.empty()) return;
        DWORD written = 0;
        // A short write counts as failure even when the call itself succeeds. The last error may
        // then be 0, which would read as success, so ERROR_DISK_FULL takes its place.
        if (!ops_.write_file(h_, buf_.data(), static_cast<DWORD>(buf_.size()), &written, nullptr) ||
            written != buf_.size()) {
            DWORD err = ops_.last_error();
            STORE_FAIL(kb::make_win32_error(err ? err : ERROR_DISK_FULL), 4, u"failed to write '%ls'", path_);
        }
        if (hash_ready_)
            if (std::error_code e = hash_.update(buf_.data(), buf_.size())) STORE_FAIL(e, 4, u"hash failed during flush");
        buf_.clear();
    }
    // Must be called before the digest is finished: it pushes the buffered body through the hash,
    // then turns hashing off so that the trailer is written without being hashed.
    void trailer_follows() {
        flush();
        hash_ready_ = false;
    }
    const std::u16string& name;

private:
    HANDLE h_;
    nqa::hmac_sha2& hash_;
    const store_file_ops& ops_;
    const std::u16string& path_;
    std::vector<std::uint8_t> buf_;
    bool hash_ready_ = true;
};

void write_file_unsafe(const store_volume_table& volumes, const std::u16string& path, const std::u16string& name,
                       const store_file_ops& ops) {
    KB_LOG(6, u"[%ls] start flush to '%ls'", name, path);
    util::stop_watch watch(u"", 0);
    // A fresh file: whatever was at the temporary path (a link, another's file) is not reused.
    ops.delete_file(path.c_str());
    // CREATE_NEW fails if something is still at the path, so the result of the deletion above
    // needs no check. It is also the disposition for which store_create_file sets mode 0600.
    HANDLE h = ops.create_file(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (bad_handle(h)) STORE_FAIL(kb::make_win32_error(ops.last_error()), 4, u"failed to create '%ls'", path);
    handle_closer closer(ops, h);
    auto hash = ops.make_keyed_hash();
    if (!hash) STORE_FAIL(generic(12), 4, u"hash failed during flush");
    body_writer out(h, *hash, ops, name, path);

    std::uint64_t total = 0;
    // Summed beforehand because the header comes first and the writer never seeks back to fill it
    // in.
    for (const auto& [vname, volume] : volumes) total += volume->entries.size();
    out.put(store_version);
    out.put(static_cast<std::uint32_t>(volumes.size()));
    out.put(total);
    std::uint64_t trusted = 0, unknown = 0, dirty = 0;
    for (const auto& [vname, volume] : volumes) {
        KB_LOG(6, u"[%ls] writing %zu entries for volume %ls", name, volume->entries.size(), vname);
        // The length is in bytes, not characters: a name of 3 characters is stored as 6.
        out.put(static_cast<std::uint32_t>(vname.size() * 2));
        for (char16_t c : vname) {
            const std::uint8_t le[2] = {static_cast<std::uint8_t>(c & 0xFF), static_cast<std::uint8_t>(c >> 8)};
            out.put(le, 2);
        }
        out.put(volume->journal_id);
        out.put(static_cast<std::uint64_t>(volume->entries.size()));
        for (const auto& [id, e] : volume->entries) {
            out.put(&e, entry_size);
            // These tallies feed the closing log line only; an entry of any other kind is written
            // all the same.
            switch (e.kind) {
                case 1: case 2: case 16: case 1024: case 2048: ++trusted; break;
                case 256: ++unknown; break;
                case 512: ++dirty; break;
                default: break;
            }
        }
    }
    // For an empty table this is where the 16 header bytes first reach the file and the hash.
    out.trailer_follows();
    auto digest = hash->finish();
    if (!digest) STORE_FAIL(digest.error(), 4, u"hash failed during flush");
    out.put(digest->data(), trailer_size);
    out.flush();
    // The operation is optional, and a table that leaves it null skips the step. It has to come
    // before the rename, or a crash could leave the new name on data that never reached the disk.
    if (ops.flush_file && !ops.flush_file(h))
        STORE_FAIL(kb::make_win32_error(ops.last_error()), 4, u"failed to write '%ls'", path);
    KB_LOG(6,
           u"[%ls] wrote %u volume(s) and %llu entries (trusted: %llu, unknown: %llu, dirty: %llu) to '%ls', time "
           u"taken: %llu ms",
           name, static_cast<std::uint32_t>(volumes.size()), total, trusted, unknown, dirty, path,
           watch.elapsed_ms());
}

// On failure the partial file stays for the caller to delete. Its handle is closed by then,
// because unwinding runs handle_closer before the catch body.
std::error_code write_file(const store_volume_table& volumes, const std::u16string& path,
                           const std::u16string& name, const store_file_ops& ops) {
    try {
        write_file_unsafe(volumes, path, name, ops);
        return std::error_code(0, std::system_category());
    } catch (const std::exception& e) {
        return kb::report_exception(e, KB_REPORT_CONTEXT(name.c_str(), 0, 4),
                                    kb::string_format(u"error when writing '%ls'", path));
    }
}

}  // namespace

const store_file_ops& default_store_file_ops() {
    static const store_file_ops ops = [] {
        store_file_ops o{};
        o.create_file = &store_create_file;
        o.get_file_size = &GetFileSizeEx;
        o.close_handle = &CloseHandle;
        o.last_error = &GetLastError;
        o.read_file = &ReadFile;
        o.write_file = &WriteFile;
        o.delete_file = &DeleteFileW;
        o.move_file = &store_move_file;
        o.set_file_pointer = &SetFilePointer;
        // The key is read once, on the first call in the process, and copied into the lambda; a
        // later change of the setting has no effect on this table.
        const store_key_bytes key = read_store_key();
        o.make_keyed_hash = [key] { return nqa::make_crypto()->make_hmac_sha2(key.data(), key.size()); };
        o.flush_file = &FlushFileBuffers;
        return o;
    }();
    return ops;
}

// tmp_path_ is built from path_, not from the moved-from parameter, which relies on path_ being
// declared first in the class. The temporary file is thus a sibling of the store file, "x" and
// "x.tmp". The table is not owned and must outlive the object.
cache_store_io::cache_store_io(std::u16string path, std::u16string store_name, const store_file_ops* ops)
    : path_(std::move(path)), tmp_path_(path_ + u".tmp"), name_(std::move(store_name)), ops_(ops) {}

store_load_result cache_store_io::read() {
    store_load_result tmp = read_file(tmp_path_, name_, *ops_);
    // Any failure of the temporary file, not just its absence, falls through to the store file,
    // and the caller then sees only the second result.
    if (tmp) return tmp;
    return read_file(path_, name_, *ops_);
}

// If the rename fails, the complete temporary file is kept, and the next read() finds it first.
std::error_code cache_store_io::write(const store_volume_table& volumes) {
    std::error_code e = write_file(volumes, tmp_path_, name_, *ops_);
    if (e) {
        ops_->delete_file(tmp_path_.c_str());
        return e;
    }
    // One step from the old file to the new: a crash leaves one or the other, never neither.
    if (!ops_->move_file(tmp_path_.c_str(), path_.c_str()))
        return KB_REPORT(kb::make_win32_error(ops_->last_error()), name_.c_str(), 4,
                         u"failed to rename '%ls' to '%ls'", tmp_path_, path_);
    KB_LOG(6, u"[%ls] renamed tmp file to '%ls'", name_, path_);
    return std::error_code(0, std::system_category());
}

// Creates a single level, so a missing parent is an error. An already existing folder passes the
// same checks as a new one.
std::error_code make_store_folder(const std::u16string& folder) {
    // mkdir never follows a link at its last component; the open below refuses one.
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return kb::last_win32_error();
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. The owner check and the
    // mode change then work on this one open folder rather than looking the path up again.
    HANDLE h = CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (bad_handle(h)) {
        DWORD err = GetLastError();
        // A link that the open refuses is reported with the same code as the other refusals.
        return kb::make_win32_error(err == ERROR_CANT_RESOLVE_FILENAME ? ERROR_ACCESS_DENIED : err);
    }
    int fd = host::fs::fd_from_handle(h);
    struct stat st {};
    // Stays a zero code, meaning success, unless a check below fails. The mask 07777 covers the
    // special bits too, so both 0755 and 01700 are changed to 0700.
    std::error_code result;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        result = kb::make_win32_error(ERROR_ACCESS_DENIED);
    else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        result = kb::make_win32_error(host::win::win32_from_errno(errno));
    CloseHandle(h);
    return result;
}

}  // namespace nqa::caching
