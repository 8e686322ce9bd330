// Inside the registry store: records, the LMDB environment and transactions.
// Private to host/registry (LMDB stays out of the public headers).
#pragma once

#include <lmdb.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "host/registry/store.h"

namespace host::registry {

namespace detail {

// The two roots every store has; ids are never reused.
inline constexpr std::uint64_t kMachineId = 1;  // HKEY_LOCAL_MACHINE
inline constexpr std::uint64_t kUsersId = 2;    // HKEY_USERS
inline constexpr std::uint64_t kFirstFreeId = 3;

// Change kinds, one counter each (the REG_NOTIFY_CHANGE_* bit numbers).
enum ChangeKind : int { kChangeName = 0, kChangeAttributes = 1, kChangeLastSet = 2, kChangeSecurity = 3 };

using BootId = std::array<std::uint8_t, 16>;

struct KeyRecord {
    bool is_volatile = false;
    Access read = Access::Everyone;
    Access write = Access::OwnerAndAdmins;
    std::uint32_t owner = 0;
    std::uint64_t parent = 0;
    std::uint64_t last_write = 0;  // FILETIME
    BootId boot{};                 // the boot a volatile key belongs to
    // Sequence numbers of the last change of each kind: to the key itself, and to the
    // key or anything under it.
    std::array<std::uint64_t, 4> direct{};
    std::array<std::uint64_t, 4> subtree{};
    std::u16string name;  // as created, case kept
    std::u16string klass;
};

struct ValueRecord {
    DWORD type = REG_NONE;
    std::u16string name;  // as set, case kept
    std::string data;
};

std::string encode(const KeyRecord& r);
bool decode(std::string_view bytes, KeyRecord& r);
std::string encode(const ValueRecord& r);
bool decode(std::string_view bytes, ValueRecord& r);

// Database keys: ids big-endian (so a key's children and values sort together), names
// folded with host::text::to_upper and written unit by unit in UTF-8 form; a name too
// long for an LMDB key keeps its first part and ends in 0xFF and a 64-bit hash.
std::string id_key(std::uint64_t id);
std::uint64_t id_from(std::string_view bytes);  // 0 when not 8 bytes
std::string name_key(std::uint64_t owner_id, std::u16string_view folded);
std::u16string fold(std::u16string_view name);

class Txn;
// Whether a key named `name` under `parent` is one only root may change (a listed key of
// HKEY_LOCAL_MACHINE, or root's own key under HKEY_USERS); keys under it take its rules.
bool root_only_key(Txn& t, std::uint64_t parent, std::u16string_view name);
// Gives the listed keys that exist, and everything under them, the rule (a store written
// before the rule existed, or by a member while it did not).
void keep_root_only_keys(Txn& t);

BootId parse_boot_id(std::string_view text);
BootId current_boot_id();

// An LMDB failure other than "not found", carried to the store's retry loop.
struct LmdbError {
    int rc;
};

// For the life of a write: a calling thread in the idle I/O class (a process or thread in
// background mode) does its I/O in the best effort class, at its lowest level, then goes
// back. The write holds the store's writer lock, which every process of the store waits
// for, until its commit's sync ends, and the idle class's sync waits behind all other I/O:
// tens of seconds on a busy disk.
class WriterIoClass {
public:
    WriterIoClass();
    ~WriterIoClass();
    WriterIoClass(const WriterIoClass&) = delete;
    WriterIoClass& operator=(const WriterIoClass&) = delete;

private:
    long saved_ = -1;  // the class to put back; -1: unchanged
};

class Txn;

}  // namespace detail

class Watcher;

class Store {
public:
    Store(std::filesystem::path dir, const StoreOptions& options);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Runs f(Txn&) -> LSTATUS in a read-only transaction.
    template <typename F>
    LSTATUS read(F&& f);
    // Runs f(Txn&) -> LSTATUS in a write transaction for `who`, committed only when f
    // succeeds and what it adds stays within the store's limits for `who`; the
    // transaction runs again after the map has grown.
    template <typename F>
    LSTATUS write(const Caller& who, F&& f);

    const std::filesystem::path& dir() const { return dir_; }
    pid_t pid() const { return pid_; }
    std::uint32_t file_owner() const { return file_owner_; }
    const detail::BootId& boot() const { return boot_; }
    const StoreLimits& limits() const { return limits_; }
    // Root and the owner of the files fill the store up to its map; others to the limits.
    bool unlimited(std::uint32_t uid) const { return uid == 0 || uid == file_owner_; }
    LSTATUS flush();
    Watcher& watcher();
    // The watcher when one runs (it lives as long as the store), else null.
    Watcher* existing_watcher();

    MDB_env* env_ = nullptr;
    MDB_dbi meta_ = 0, keys_ = 0, children_ = 0, values_ = 0, usage_ = 0;

private:
    friend class detail::Txn;
    bool begin(bool write, MDB_txn** txn, std::shared_lock<std::shared_mutex>& lock, LSTATUS* status);
    bool grow(std::size_t seen_map_size);
    void adopt_map_size();
    void after_commit(std::uint64_t seq);
    void initialise();
    int initialise_once();

    std::filesystem::path dir_;
    pid_t pid_;
    std::uint32_t file_owner_ = 0;
    detail::BootId boot_{};
    StoreLimits limits_;
    int changed_fd_ = -1;
    std::shared_mutex map_mutex_;  // shared: a transaction is open; exclusive: resizing the map
    std::mutex watcher_mutex_;
    std::unique_ptr<Watcher> watcher_;
};

namespace detail {

LSTATUS status_from_lmdb(int rc);

class Txn {
public:
    Txn(Store& store, MDB_txn* txn, bool write) : store_(store), txn_(txn), write_(write) {}
    ~Txn() {
        if (txn_) mdb_txn_abort(txn_);
    }
    Txn(const Txn&) = delete;
    Txn& operator=(const Txn&) = delete;

    Store& store() { return store_; }
    bool is_write() const { return write_; }

    // Raw access; LMDB failures other than MDB_NOTFOUND throw LmdbError.
    bool get(MDB_dbi dbi, std::string_view key, std::string_view* value);
    void put(MDB_dbi dbi, std::string_view key, std::string_view value);
    bool del(MDB_dbi dbi, std::string_view key);

    // Keys. A volatile key of an earlier boot reads as absent.
    bool key(std::uint64_t id, KeyRecord* out);
    void put_key(std::uint64_t id, const KeyRecord& r);
    // The visible child of `parent` called `name` (any case), 0 when there is none.
    std::uint64_t child(std::uint64_t parent, std::u16string_view name);
    void link_child(std::uint64_t parent, std::u16string_view name, std::uint64_t id);
    void unlink_child(std::uint64_t parent, std::u16string_view name);
    // Calls f(child id) for each child link in order (visible or not); f returns false to stop.
    template <typename F>
    void for_each_child(std::uint64_t parent, F&& f);
    std::uint64_t new_id();

    // Values.
    bool value(std::uint64_t key_id, std::u16string_view name, ValueRecord* out);
    void put_value(std::uint64_t key_id, const ValueRecord& r);
    bool del_value(std::uint64_t key_id, std::u16string_view name);
    // Calls f(std::string_view record bytes) for each value in order; f returns false to stop.
    template <typename F>
    void for_each_value(std::uint64_t key_id, F&& f);

    // Deletes a key's values, subkeys and record (not its link in the parent).
    void delete_subtree(std::uint64_t id);
    // Deletes a key's values and subkeys, keeping the key.
    void clear_key(std::uint64_t id);

    // Records a change of `kind` at key `id` (and in the subtree counters of its
    // ancestors); `touch` also sets the key's last write time.
    void changed(std::uint64_t id, ChangeKind kind, bool touch = true);
    // The change sequence: committed value in a read transaction; in a write
    // transaction, the number this transaction's changes carry.
    std::uint64_t seq();
    bool has_changes() const { return changed_; }

    // Adds what this transaction changed to each owner's usage; with `who`, refuses
    // (ERROR_NOT_ENOUGH_QUOTA) what takes an owner or the store past its limits.
    LSTATUS settle(const Caller* who);
    // Counts every owner's usage again from the records (a store made before counts were kept).
    void count_usage();

    int commit();
    void abort();

    // Calls f(key, value) for each row whose key starts with `prefix`; f returns false to stop.
    // Starts at `from` (a key under the prefix) when one is given.
    template <typename F>
    void scan(MDB_dbi dbi, std::string_view prefix, F&& f, std::string_view from = {});

private:
    struct Delta {
        std::int64_t bytes = 0, keys = 0;
    };
    // A key's record without the check for a past boot (what is stored still counts).
    bool raw_key(std::uint64_t id, KeyRecord* out);
    void charge(std::uint32_t owner, std::int64_t bytes, std::int64_t keys);

    Store& store_;
    MDB_txn* txn_;
    bool write_;
    std::map<std::uint32_t, Delta> usage_;  // changes of each owner's usage
    bool changed_ = false;
    std::uint64_t seq_ = 0;
    bool seq_loaded_ = false;
};

template <typename F>
void Txn::scan(MDB_dbi dbi, std::string_view prefix, F&& f, std::string_view from) {
    MDB_cursor* cur = nullptr;
    int rc = mdb_cursor_open(txn_, dbi, &cur);
    if (rc) throw LmdbError{rc};
    struct Closer {
        MDB_cursor* c;
        ~Closer() { mdb_cursor_close(c); }
    } closer{cur};
    std::string_view start = from.empty() ? prefix : from;
    MDB_val k{start.size(), const_cast<char*>(start.data())}, v{};
    rc = mdb_cursor_get(cur, &k, &v, start.empty() ? MDB_FIRST : MDB_SET_RANGE);
    while (rc == 0) {
        std::string_view key(static_cast<const char*>(k.mv_data), k.mv_size);
        if (key.substr(0, prefix.size()) != prefix) return;
        if (!f(key, std::string_view(static_cast<const char*>(v.mv_data), v.mv_size))) return;
        rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
    }
    if (rc != MDB_NOTFOUND) throw LmdbError{rc};
}

template <typename F>
void Txn::for_each_child(std::uint64_t parent, F&& f) {
    scan(store_.children_, id_key(parent), [&](std::string_view, std::string_view v) { return f(id_from(v)); });
}

template <typename F>
void Txn::for_each_value(std::uint64_t key_id, F&& f) {
    scan(store_.values_, id_key(key_id), [&](std::string_view, std::string_view v) { return f(v); });
}

}  // namespace detail

template <typename F>
LSTATUS Store::read(F&& f) {
    for (;;) {
        std::shared_lock<std::shared_mutex> lock(map_mutex_, std::defer_lock);
        MDB_txn* raw = nullptr;
        LSTATUS status = ERROR_SUCCESS;
        if (!begin(false, &raw, lock, &status)) {
            if (status == ERROR_SUCCESS) continue;  // the map was adopted; try again
            return status;
        }
        detail::Txn txn(*this, raw, false);
        try {
            return f(txn);
        } catch (const detail::LmdbError& e) {
            return detail::status_from_lmdb(e.rc);
        } catch (const std::bad_alloc&) {
            return ERROR_OUTOFMEMORY;
        }
    }
}

template <typename F>
LSTATUS Store::write(const Caller& who, F&& f) {
    const detail::WriterIoClass io;
    for (;;) {
        std::shared_lock<std::shared_mutex> lock(map_mutex_, std::defer_lock);
        MDB_txn* raw = nullptr;
        LSTATUS status = ERROR_SUCCESS;
        if (!begin(true, &raw, lock, &status)) {
            if (status == ERROR_SUCCESS) continue;
            return status;
        }
        MDB_envinfo info{};
        mdb_env_info(env_, &info);
        std::uint64_t seq = 0;
        int rc = 0;
        {
            detail::Txn txn(*this, raw, true);
            try {
                status = f(txn);
                if (status == ERROR_SUCCESS) status = txn.settle(&who);
                if (status != ERROR_SUCCESS) return status;  // a failed call changes nothing
                seq = txn.has_changes() ? txn.seq() : 0;
                rc = txn.commit();
            } catch (const detail::LmdbError& e) {
                rc = e.rc;
            } catch (const std::bad_alloc&) {
                return ERROR_OUTOFMEMORY;
            }
        }
        lock.unlock();
        if (rc == MDB_MAP_FULL) {
            if (!grow(info.me_mapsize)) return ERROR_NOT_ENOUGH_QUOTA;
            continue;
        }
        if (rc == MDB_MAP_RESIZED) {
            adopt_map_size();
            continue;
        }
        if (rc) return detail::status_from_lmdb(rc);
        if (seq) after_commit(seq);
        return ERROR_SUCCESS;
    }
}

}  // namespace host::registry
