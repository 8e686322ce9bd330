/*
 * Turns a volume and inode number back into an open file by way of a small LMDB database of last
 * known paths. Writers go through remember_stat_path, which builds the key from the mount table
 * and stores only a path that differs from the one kept; OpenFileById builds the same key from the
 * hint handle's volume, then proves the path it finds before opening it. Index::open hands out one
 * shared environment per data folder and process, and Index::run wraps each lookup or store in its
 * own transaction. Errors travel as Win32 codes inside std::error_code, so they can be passed
 * straight to SetLastError.
 */
#include "host/fs/fileid.h"

#include <fcntl.h>
#include <lmdb.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "host/fs/file_object.h"
#include "host/fs/flush_pacer.h"
#include "host/fs/ioctl.h"
#include "host/fs/mounts.h"
#include "host/fs/open.h"
#include "host/log/log.h"
#include "host/paths/paths.h"
#include "host/win/errors.h"

namespace {

namespace hf = host::fs;
using hf::detail::FileObject;

// The map size is LMDB's ceiling for the database, 256 << 20 = 268435456 bytes; a write that needs
// more gets MDB_MAP_FULL, which run() handles.
constexpr std::size_t kMapSize = std::size_t{256} << 20;
std::atomic<std::uint64_t> g_writes{0};

// LMDB's own codes are negative and system errors are positive errno values, hence the sign test
// in the default case. Index::find depends on MDB_NOTFOUND becoming ERROR_FILE_NOT_FOUND to tell a
// missing entry from a failure.
DWORD status_from_lmdb(int rc) {
    switch (rc) {
        case 0: return ERROR_SUCCESS;
        case MDB_NOTFOUND: return ERROR_FILE_NOT_FOUND;
        case MDB_MAP_FULL: return ERROR_DISK_FULL;
        case MDB_READERS_FULL: return ERROR_BUSY;
        case MDB_CORRUPTED:
        case MDB_INVALID:
        case MDB_PAGE_NOTFOUND:
        case MDB_VERSION_MISMATCH: return ERROR_INVALID_DATA;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        default: return rc > 0 ? host::win::win32_from_errno(rc) : ERROR_GEN_FAILURE;
    }
}

using IndexKey = std::array<unsigned char, 24>;

// Bytes 0 to 15 are the GUID as it lies in memory, bytes 16 to 23 the inode with its lowest byte
// first: inode 0x0102 gives k[16] = 0x02 and k[17] = 0x01. Changing this layout makes entries
// already on disk unreachable.
IndexKey index_key(const GUID& volume, std::uint64_t ino) {
    IndexKey k{};
    std::memcpy(k.data(), &volume, sizeof volume);
    for (int i = 0; i < 8; ++i) k[16 + i] = static_cast<unsigned char>(ino >> (8 * i));
    return k;
}

// One environment per data folder per process (a forked child opens its own).
class Index {
public:
    ~Index() {
        // An LMDB environment must not be used across fork, so a child that drops the inherited
        // object leaves the environment alone.
        if (env_ && pid_ == ::getpid()) mdb_env_close(env_);
    }

    static std::shared_ptr<Index> open(std::error_code& ec);

    // The path kept for a key; false with ec clear when there is none.
    bool find(const IndexKey& key, std::string& path, std::error_code& ec) {
        // The value LMDB returns points into the map and is valid only while the transaction
        // lives, so the path is copied inside the body. ec is never cleared here; the caller has
        // to pass it in clear.
        DWORD s = run(false, [&](MDB_txn* t) -> int {
            MDB_val k{key.size(), const_cast<unsigned char*>(key.data())}, v{};
            int rc = mdb_get(t, dbi_, &k, &v);
            if (rc == 0) path.assign(static_cast<const char*>(v.mv_data), v.mv_size);
            return rc;
        });
        if (s == ERROR_FILE_NOT_FOUND) return false;
        if (s) ec = host::win::make_win32_error(s);
        return s == ERROR_SUCCESS;
    }

    bool store(const IndexKey& key, const std::string& path, std::error_code& ec) {
        DWORD s = run(true, [&](MDB_txn* t) -> int {
            MDB_val k{key.size(), const_cast<unsigned char*>(key.data())},
                v{path.size(), const_cast<char*>(path.data())};
            // With flags 0 an existing value under the key is overwritten, which is how a renamed
            // file gets its new path.
            return mdb_put(t, dbi_, &k, &v, 0);
        });
        if (s) ec = host::win::make_win32_error(s);
        if (s) return false;
        // Counted after the commit has succeeded, so failed attempts do not show.
        g_writes.fetch_add(1, std::memory_order_relaxed);
        sync_now_and_then();
        return true;
    }

private:
    // Commits are not flushed one by one (a scan stores thousands of verdicts).
    void sync_now_and_then() {
        // The second argument forces the flush; without it mdb_env_sync would do nothing in an
        // environment opened with MDB_NOSYNC.
        if (flushes_.due()) mdb_env_sync(env_, 1);
    }

    // Runs body in one transaction and commits only a write whose body returned 0; reads and
    // failures end in an abort. After MDB_MAP_FULL the database is emptied and body runs a second
    // time, so a body must be repeatable. A second MDB_MAP_FULL is returned as ERROR_DISK_FULL.
    template <typename Body>
    DWORD run(bool write, const Body& body) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            MDB_txn* t = nullptr;
            int rc = mdb_txn_begin(env_, nullptr, write ? 0 : MDB_RDONLY, &t);
            if (rc == 0) {
                rc = body(t);
                if (rc == 0 && write) {
                    rc = mdb_txn_commit(t);
                } else {
                    mdb_txn_abort(t);
                }
            }
            if (rc != MDB_MAP_FULL || attempt == 1) return status_from_lmdb(rc);
            // Only an index: a full one starts again.
            if (mdb_txn_begin(env_, nullptr, 0, &t) == 0) {
                // The last argument 0 empties the database but keeps its handle, so dbi_ stays
                // usable for the retry.
                mdb_drop(t, dbi_, 0);
                if (mdb_txn_commit(t) == 0) host::log::warning("fs", "the file id index was full and has been emptied");
            }
        }
        return ERROR_DISK_FULL;
    }

    MDB_env* env_ = nullptr;
    MDB_dbi dbi_ = 0;
    // The process that opened the environment; both open() and the destructor compare it to notice
    // a fork.
    pid_t pid_ = ::getpid();
    hf::FlushPacer flushes_;
};

struct Indexes {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Index>> by_dir;
};
Indexes& indexes() {
    static auto* i = new Indexes();  // used until the process ends
    return *i;
}

// The lock is held during the whole opening, because LMDB forbids opening the same environment
// twice in one process. After a fork the inherited entry fails the pid test and is replaced by a
// new one at the end.
std::shared_ptr<Index> Index::open(std::error_code& ec) {
    const std::filesystem::path data = host::paths::data_dir();
    Indexes& all = indexes();
    std::lock_guard lock(all.mu);
    auto it = all.by_dir.find(data.string());
    if (it != all.by_dir.end() && it->second->pid_ == ::getpid()) return it->second;

    if (!hf::create_directories(host::LinuxPath(data.string()), 0755, ec)) return nullptr;
    // Links above the data folder are the administrator's (a /var elsewhere); from there on
    // nothing is followed.
    char resolved[PATH_MAX];
    if (!::realpath(data.c_str(), resolved)) {
        ec = hf::errno_error(errno);
        return nullptr;
    }
    hf::UniqueFd parent = hf::open_no_links(host::LinuxPath(resolved), O_RDONLY | O_DIRECTORY, 0, ec);
    if (!parent) return nullptr;
    // An existing entry is accepted here because the openat and fstat that follow check what it
    // really is.
    if (::mkdirat(parent.get(), "fileid", 0700) != 0 && errno != EEXIST) {
        ec = hf::errno_error(errno);
        return nullptr;
    }
    hf::UniqueFd dir(::openat(parent.get(), "fileid", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        ec = hf::errno_error(errno);
        return nullptr;
    }
    struct stat st {};
    // The folder must belong to the effective user and give group and others nothing: 0700 & 077
    // is 0, while 0750 & 077 is 050 and is refused.
    if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ec = host::win::make_win32_error(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Through the descriptor of the folder just checked, so no link swapped in since counts.
    const std::string at = "/proc/self/fd/" + std::to_string(dir.get());
    auto index = std::make_shared<Index>();
    // A lambda because it may run twice. LMDB requires mdb_env_close even after a failed open;
    // clearing env_ then keeps the destructor from closing it again.
    auto open_env = [&]() -> int {
        int rc = mdb_env_create(&index->env_);
        if (rc) return rc;
        mdb_env_set_maxdbs(index->env_, 1);
        mdb_env_set_mapsize(index->env_, kMapSize);
        // MDB_NOTLS ties reader slots to transactions instead of threads. MDB_NOSYNC leaves
        // flushing to sync_now_and_then.
        rc = mdb_env_open(index->env_, at.c_str(), MDB_NOTLS | MDB_NOSYNC, 0600);
        if (rc) {
            mdb_env_close(index->env_);
            index->env_ = nullptr;
        }
        return rc;
    };
    int rc = open_env();
    // Only errors that mean unusable content lead to deletion; others, such as a denied access,
    // leave the files in place and fail.
    if (rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED) {
        host::log::warning("fs", "the file id index in " + data.string() + " cannot be read; starting a new one");
        ::unlinkat(dir.get(), "data.mdb", 0);
        ::unlinkat(dir.get(), "lock.mdb", 0);
        rc = open_env();
    }
    if (rc == 0) {
        int dead = 0;
        // Frees reader slots left by processes that died; a stale reader would keep old pages from
        // being reused and let the map fill up.
        mdb_reader_check(index->env_, &dead);
        MDB_txn* t = nullptr;
        rc = mdb_txn_begin(index->env_, nullptr, 0, &t);
        if (rc == 0) {
            // A null name selects the environment's main database. The handle outlives this
            // transaction only if it commits; on an error the comma expression aborts and keeps
            // the first code.
            rc = mdb_dbi_open(t, nullptr, 0, &index->dbi_);
            rc = rc ? (mdb_txn_abort(t), rc) : mdb_txn_commit(t);
        }
    }
    if (rc) {
        ec = host::win::make_win32_error(status_from_lmdb(rc));
        return nullptr;
    }
    // Registered only once fully set up, so a failed opening is tried afresh by the next call.
    all.by_dir[data.string()] = index;
    return index;
}

HANDLE fail_handle(DWORD code) {
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

HANDLE OpenFileById(HANDLE volume_hint, LPFILE_ID_DESCRIPTOR id, ACCESS_MASK access, DWORD, SECURITY_ATTRIBUTES*,
                    DWORD flags_and_attributes) {
    auto hint = hf::detail::file_of(volume_hint);
    if (!hint) return INVALID_HANDLE_VALUE;
    if (!id || id->dwSize < sizeof(FILE_ID_DESCRIPTOR)) return fail_handle(ERROR_INVALID_PARAMETER);
    std::uint64_t ino = 0;
    if (id->Type == FileIdType) {
        ino = static_cast<std::uint64_t>(id->FileId.QuadPart);
    } else if (id->Type == ExtendedFileIdType) {
        std::uint64_t high = 0;
        std::memcpy(&ino, id->ExtendedFileId.Identifier, 8);
        std::memcpy(&high, id->ExtendedFileId.Identifier + 8, 8);
        // Inodes have 64 bits. This is the layout GetFileInformationByHandleEx writes for
        // FileIdInfo, inode first and zeros after, so such an id can be passed back here.
        if (high != 0) return fail_handle(ERROR_INVALID_PARAMETER);
    } else {
        return fail_handle(ERROR_INVALID_PARAMETER);
    }
    hf::Stat st;
    std::error_code ec;
    if (!hf::stat_fd(hint->fd(), st, ec)) return fail_handle(static_cast<DWORD>(ec.value()));
    // The same mount table serves the hint and the file found, so both are judged by one view of
    // the mounts.
    auto table = hf::MountTable::current();
    const hf::Volume* volume = hf::volume_of_fd(*table, st);
    if (!volume) return fail_handle(ERROR_INVALID_PARAMETER);
    const GUID guid = volume->guid;

    auto index = Index::open(ec);
    if (!index) return fail_handle(static_cast<DWORD>(ec.value()));
    std::string path;
    // A clear ec means the id was never remembered; a set one means the index itself failed.
    if (!index->find(index_key(guid, ino), path, ec)) return fail_handle(ec ? static_cast<DWORD>(ec.value()) : ERROR_INVALID_PARAMETER);

    // The path as it was: no link anywhere in it, and still that inode on that volume.
    hf::UniqueFd fd = hf::open_no_links(host::LinuxPath(path), O_PATH, 0, ec);
    if (!fd) return fail_handle(ERROR_INVALID_PARAMETER);
    hf::Stat now;
    if (!hf::stat_fd(fd.get(), now, ec) || now.ino != ino || (!now.is_regular() && !now.is_directory()))
        return fail_handle(ERROR_INVALID_PARAMETER);
    // Inode numbers are unique only within one file system, so an equal number elsewhere must not
    // pass.
    const hf::Volume* now_volume = hf::volume_of_fd(*table, now);
    if (!now_volume || now_volume->guid != guid) return fail_handle(ERROR_INVALID_PARAMETER);

    // A temporary object around the O_PATH descriptor, so that reopen can apply the requested
    // rights to the very file just checked rather than to its name.
    FileObject found(std::move(fd), true);
    found.is_dir = now.is_directory();
    found.path = host::LinuxPath(path);
    found.identity = now.identity();
    return hf::detail::reopen(found, access, flags_and_attributes);
}

namespace host::fs {

namespace {

// Stores `path` (absolute, links resolved) as where the file `st` describes is now.
bool remember_stat_path(const Stat& st, const std::string& path, std::error_code& ec) {
    if (!st.is_regular() && !st.is_directory()) {
        ec = host::win::make_win32_error(ERROR_NOT_SUPPORTED);
        return false;
    }
    auto table = MountTable::current();
    const Volume* volume = volume_of_fd(*table, st);
    if (!volume) {
        ec = host::win::make_win32_error(ERROR_NOT_SUPPORTED);
        return false;
    }
    // A file with no links left has no name worth keeping, and a name that is not absolute could
    // not be opened later.
    if (st.nlink == 0 || path.empty() || path[0] != '/') {
        ec = host::win::make_win32_error(ERROR_FILE_NOT_FOUND);
        return false;
    }
    auto index = Index::open(ec);
    if (!index) return false;
    const IndexKey key = index_key(volume->guid, st.ino);
    std::string kept;
    // The common case of an unchanged path ends here without a write transaction.
    if (index->find(key, kept, ec) && kept == path) return true;
    if (ec) return false;
    return index->store(key, path, ec);
}

}  // namespace

bool remember_file_id_path(HANDLE file, std::error_code& ec) {
    ec.clear();
    auto f = detail::file_of(file);
    if (!f) {
        ec = host::win::make_win32_error(ERROR_INVALID_HANDLE);
        return false;
    }
    Stat st;
    if (!stat_fd(f->fd(), st, ec)) return false;
    std::string path(PATH_MAX, '\0');
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(f->fd())).c_str(), path.data(), path.size());
    // readlink cuts silently, so a result that fills the buffer counts as too long.
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) {
        ec = errno_error(n < 0 ? errno : ENAMETOOLONG);
        return false;
    }
    path.resize(static_cast<std::size_t>(n));
    return remember_stat_path(st, path, ec);
}

bool remember_file_id_path_of(const LinuxPath& path, std::uint64_t inode, std::error_code& ec) {
    ec.clear();
    // The name a descriptor of the file would have: every link resolved, nothing opened.
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) {
        ec = errno_error(errno);
        return false;
    }
    Stat st;
    if (!stat_path(LinuxPath(std::string(resolved)), false, st, ec)) return false;
    // The name may have passed to another file since the caller learned the inode; nothing is
    // recorded for the newcomer.
    if (st.ino != inode) {
        ec = host::win::make_win32_error(ERROR_FILE_NOT_FOUND);
        return false;
    }
    return remember_stat_path(st, resolved, ec);
}

std::uint64_t file_id_index_writes() { return g_writes.load(std::memory_order_relaxed); }

}  // namespace host::fs
