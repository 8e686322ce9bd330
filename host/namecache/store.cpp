// The name cache's LMDB store.
#include "host/namecache/store.h"

#include <errno.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/fs/flush_pacer.h"
#include "host/fs/open.h"
#include "host/log/log.h"
#include "host/paths/paths.h"
#include "host/win/errors.h"

namespace host::namecache {

namespace {

// Every process maps the same size, so no one ever has to adopt another's; a full map
// empties the cache (it is only a cache) and the write runs again.
constexpr std::size_t kMapSize = std::size_t{256} << 20;
// Keeps the count within the two bytes the entry header gives it. write refuses to store more and
// decode refuses to read more, so the largest entry is 32 + 1024 * 24 = 24608 bytes.
constexpr std::size_t kMaxValuesPerFile = 1024;
// The first byte of each stored entry. decode turns away any other number, so a change to the
// layout needs a new one here; older entries then read as absent.
constexpr std::uint8_t kEntryVersion = 1;
// Version 1 byte, zero 1, count 2, key 4, generation 4, zero 4, ctime 8, size 8. The four zero
// bytes put the 64-bit fields at offsets 16 and 24.
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kValueSize = 24;

// Lowest byte first whatever the machine, so 0x01020304 is stored as 04 03 02 01; get32 must undo
// exactly this.
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string& s, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
// Reads byte by byte from the highest down, so p needs no alignment. The bytes must be unsigned,
// or one of 0x80 and above would spread its sign over the upper bits.
std::uint32_t get32(const unsigned char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
std::uint64_t get64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// One attribute's value with the stamps that live() checks: its attribute's generation when
// written, and the boot epoch it is tied to, 0 meaning it outlasts a restart.
struct Value {
    std::uint32_t id = 0, gen = 0, epoch = 0;
    std::uint64_t value = 0;
};

// The decoded form of a "files" record. A key of 0 means no cache key has been given out yet, and
// next_key never returns 0.
struct Entry {
    std::uint32_t key = 0;
    std::uint32_t gen = 0;  // whole-cache generation when stamped
    std::int64_t ctime_ns = 0;
    std::uint64_t size = 0;
    std::vector<Value> values;
};

// The field order must match the offsets in decode. Three values give 32 + 3 * 24 = 104 bytes. The
// count is cut to 16 bits here, so the caller must have held it to kMaxValuesPerFile first.
std::string encode(const Entry& e) {
    std::string s;
    s.reserve(kHeaderSize + e.values.size() * kValueSize);
    s.push_back(static_cast<char>(kEntryVersion));
    s.push_back(0);
    s.push_back(static_cast<char>(e.values.size() & 0xFF));
    s.push_back(static_cast<char>(e.values.size() >> 8));
    put32(s, e.key);
    put32(s, e.gen);
    put32(s, 0);
    put64(s, static_cast<std::uint64_t>(e.ctime_ns));
    put64(s, e.size);
    for (const Value& v : e.values) {
        put32(s, v.id);
        put32(s, v.gen);
        put32(s, v.epoch);
        put32(s, 0);
        put64(s, v.value);
    }
    return s;
}

// False for anything that is not an entry this code wrote.
bool decode(const MDB_val& val, Entry& e) {
    const auto* p = static_cast<const unsigned char*>(val.mv_data);
    // The size test comes first so that the fixed header offsets below are within the record
    // before any is read.
    if (val.mv_size < kHeaderSize || p[0] != kEntryVersion) return false;
    // Low byte first: bytes 2C 01 give 0x2C + 0x01 * 256 = 300.
    std::size_t count = p[2] | (std::size_t{p[3]} << 8);
    // The length must match the count exactly, which keeps the loop below inside the record. The
    // count is checked before e is touched.
    if (count > kMaxValuesPerFile || val.mv_size != kHeaderSize + count * kValueSize) return false;
    e.key = get32(p + 4);
    e.gen = get32(p + 8);
    e.ctime_ns = static_cast<std::int64_t>(get64(p + 16));
    e.size = get64(p + 24);
    e.values.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* q = p + kHeaderSize + i * kValueSize;
        e.values[i] = Value{get32(q), get32(q + 4), get32(q + 8), get64(q + 16)};
    }
    return true;
}

// Device then inode, each lowest byte first. The same 16 bytes serve as the key in "files" and as
// the value in "keys", where resolve reads them back with get64.
std::array<char, 16> file_key(std::uint64_t dev, std::uint64_t ino) {
    std::array<char, 16> k{};
    for (int i = 0; i < 8; ++i) {
        k[i] = static_cast<char>(dev >> (8 * i));
        k[8 + i] = static_cast<char>(ino >> (8 * i));
    }
    return k;
}

// LMDB's own codes are negative and system errors are positive errno values, which is why the
// default case splits on the sign.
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

// The kernel gives a UUID that changes with each boot. Dropping the dashes leaves 32 hex digits,
// read two at a time, so "a3" becomes 163. Any other digit count leaves the id zeroed.
std::array<std::uint8_t, 16> current_boot_id() {
    std::array<std::uint8_t, 16> id{};
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string text;
    std::getline(in, text);
    std::string hex;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
    if (hex.size() == 32)
        for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return id;
}

}  // namespace

struct Store::Impl {
    // Null until an open succeeds, and null again after a failed one, so the destructor closes
    // nothing twice.
    MDB_env* env = nullptr;
    // Table handles, opened once in the constructor's transaction and usable by later transactions
    // because that one commits.
    MDB_dbi files = 0, keys = 0, attrs = 0, meta = 0;
    std::uint32_t epoch = 0;  // this boot's epoch, fixed at open
    std::shared_mutex map_mutex;
    // Commits do not flush by themselves, as the environment is opened with MDB_NOSYNC. run asks
    // this after a successful write commit whether to force a sync; writes since the last flush
    // may be lost if the system crashes.
    host::fs::FlushPacer flushes;

    // Aborts on scope exit unless committed, which covers early returns and exceptions thrown from
    // a body.
    struct Txn {
        MDB_txn* t = nullptr;
        ~Txn() {
            if (t) mdb_txn_abort(t);
        }
        int commit() {
            int rc = mdb_txn_commit(t);
            // LMDB frees the transaction even when the commit fails, so the handle is cleared in
            // both cases to keep the destructor from aborting it again.
            t = nullptr;
            return rc;
        }
    };

    // Runs `body` in one transaction, committed when it answers 0 (and `write`). A full
    // map empties the files and runs the body once more.
    DWORD run(bool write, const std::function<DWORD(MDB_txn*)>& body) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Two kinds of result are kept apart: rc is LMDB's and decides on a retry, while
            // status is the body's own answer and goes back to the caller as it is.
            int rc = 0;
            DWORD status = 0;
            {
                std::shared_lock<std::shared_mutex> lock(map_mutex);
                Txn txn;
                rc = mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &txn.t);
                if (rc == 0) {
                    try {
                        // The body can run twice, so it must set its results afresh each time and
                        // not build on what a first, aborted run left behind.
                        status = body(txn.t);
                    } catch (const LmdbFailure& f) {
                        rc = f.rc;
                    }
                    // A nonzero status skips the commit, so whatever the body had already written
                    // is rolled back when txn goes out of scope.
                    if (rc == 0 && status == 0 && write) {
                        rc = txn.commit();
                        // Marks are written on the access path: not flushed one by one.
                        if (rc == 0 && flushes.due()) mdb_env_sync(env, 1);
                    }
                    if (rc == 0) return status;
                }
            }
            // A second full map is reported as ERROR_DISK_FULL; other LMDB failures are reported
            // at once.
            if (rc != MDB_MAP_FULL || attempt == 1) return status_from_lmdb(rc);
            // The inner block has ended by now, so the failed transaction is gone. LMDB admits one
            // writer at a time, and emptying from inside that block would wait on itself.
            empty_files();
        }
        return ERROR_DISK_FULL;
    }

    // Both tables go in one transaction, so no cache key is left pointing at a dropped entry.
    // "attrs" and "meta" stay: descriptors and generations survive, and the key counter runs on
    // instead of handing out recent keys again.
    void empty_files() {
        std::shared_lock<std::shared_mutex> lock(map_mutex);
        Txn txn;
        if (mdb_txn_begin(env, nullptr, 0, &txn.t)) return;
        // The last argument 0 empties the table but keeps its handle valid; 1 would delete the
        // table.
        mdb_drop(txn.t, files, 0);
        mdb_drop(txn.t, keys, 0);
        if (txn.commit() == 0) host::log::warning("namecache", "the name cache was full and has been emptied");
    }

    // Carries an LMDB code out of a body to run, which is where it is caught. The helpers that
    // throw it therefore belong inside a body given to run.
    struct LmdbFailure {
        int rc;
    };
    static void check(int rc) {
        if (rc) throw LmdbFailure{rc};
    }

    // A missing record is an ordinary false; other errors throw. On success, out points into
    // LMDB's map and holds until the next write in the transaction or its end, so callers decode
    // or copy before then.
    static bool get(MDB_txn* t, MDB_dbi dbi, const void* key, std::size_t size, MDB_val& out) {
        MDB_val k{size, const_cast<void*>(key)};
        int rc = mdb_get(t, dbi, &k, &out);
        if (rc == MDB_NOTFOUND) return false;
        check(rc);
        return true;
    }
    static void put(MDB_txn* t, MDB_dbi dbi, const void* key, std::size_t size, std::string_view value) {
        MDB_val k{size, const_cast<void*>(key)}, v{value.size(), const_cast<char*>(value.data())};
        // With no flags, an existing record under the key is replaced.
        check(mdb_put(t, dbi, &k, &v, 0));
    }
    static void del(MDB_txn* t, MDB_dbi dbi, const void* key, std::size_t size) {
        MDB_val k{size, const_cast<void*>(key)};
        int rc = mdb_del(t, dbi, &k, nullptr);
        // A record that is already absent counts as deleted.
        if (rc != MDB_NOTFOUND) check(rc);
    }

    // A missing or wrongly sized record reads as 0, so a generation that was never reset needs no
    // record: values stamped 0 match it.
    std::uint32_t meta32(MDB_txn* t, std::string_view name) {
        MDB_val v{};
        if (!get(t, meta, name.data(), name.size(), v) || v.mv_size != 4) return 0;
        return get32(static_cast<const unsigned char*>(v.mv_data));
    }
    void set_meta32(MDB_txn* t, std::string_view name, std::uint32_t value) {
        std::string s;
        put32(s, value);
        put(t, meta, name.data(), name.size(), s);
    }
    // Id 0 gives "gen:0", the whole cache's generation, which is why write and define refuse 0 as
    // an attribute id.
    static std::string gen_name(DWORD id) { return "gen:" + std::to_string(id); }
    std::uint32_t generation(MDB_txn* t, DWORD id) { return meta32(t, gen_name(id)); }
    // The generations read in one transaction: a few ids per file, so a short list.
    using Generations = std::vector<std::pair<DWORD, std::uint32_t>>;
    // The generation of `id`, read once per transaction into `gens`.
    std::uint32_t generation(MDB_txn* t, DWORD id, Generations& gens) {
        // The list must not outlive its transaction, or a reset made by another process would go
        // unseen.
        for (const auto& [known, gen] : gens)
            if (known == id) return gen;
        gens.emplace_back(id, generation(t, id));
        return gens.back().second;
    }

    // The attribute's descriptor, when declared.
    bool descriptor(MDB_txn* t, DWORD id, NameCacheAttributeDescriptor& d) {
        MDB_val v{};
        // A descriptor of another size is treated as undeclared. The bytes are copied out because
        // data in the map need not be aligned for the struct.
        if (!get(t, attrs, &id, sizeof id, v) || v.mv_size != sizeof d) return false;
        std::memcpy(&d, v.mv_data, sizeof d);
        return true;
    }

    // The (device, inode) a target names, from the key table for keys.
    bool resolve(MDB_txn* t, const Target& target, std::uint64_t& dev, std::uint64_t& ino) {
        // A target by path already carries its identity, so only keys need a lookup and only they
        // can fail here.
        if (!target.by_key) {
            dev = target.file.dev;
            ino = target.file.ino;
            return true;
        }
        MDB_val v{};
        if (!get(t, keys, &target.key, sizeof target.key, v) || v.mv_size != 16) return false;
        const auto* p = static_cast<const unsigned char*>(v.mv_data);
        dev = get64(p);
        ino = get64(p + 8);
        return true;
    }

    // False covers both a missing record and one decode rejects, so write treats an unreadable
    // entry as new and overwrites it.
    bool entry(MDB_txn* t, std::uint64_t dev, std::uint64_t ino, Entry& e) {
        auto k = file_key(dev, ino);
        MDB_val v{};
        return get(t, files, k.data(), k.size(), v) && decode(v, e);
    }

    // Whether a value still counts (its entry being current).
    bool live(MDB_txn* t, const Value& v, Generations& gens) {
        // With epoch 8 current, a value stamped 0 or 8 passes and one stamped 7, from an earlier
        // boot, does not.
        return v.gen == generation(t, v.id, gens) && (v.epoch == 0 || v.epoch == epoch);
    }

    // "next_key" holds the last key given out, and the search starts just after it. Keys still in
    // use are skipped, for at most 64 tries.
    std::uint32_t next_key(MDB_txn* t) {
        std::uint32_t k = meta32(t, "next_key");
        MDB_val v{};
        for (int i = 0; i < 64; ++i) {
            ++k;
            // Wraps past 0, which means no key, and 0xFFFFFFFF: after 0xFFFFFFFE the next
            // candidate is 1.
            if (k == 0 || k == 0xFFFFFFFF) k = 1;
            if (!get(t, keys, &k, sizeof k, v)) {
                set_meta32(t, "next_key", k);
                return k;
            }
        }
        throw LmdbFailure{MDB_MAP_FULL};  // keys wrapped round a full table: start again
    }
};

// Failures are left in status_ instead of thrown, so callers must check status() before using the
// store. The pid is kept to recognise a copy inherited through fork().
Store::Store(std::filesystem::path dir) : dir_(std::move(dir)), pid_(getpid()), impl_(std::make_unique<Impl>()) {
    auto open = [&]() -> int {
        int rc = mdb_env_create(&impl_->env);
        if (rc) return rc;
        // The table limit and map size have to be set before mdb_env_open; the four are the tables
        // opened below.
        mdb_env_set_maxdbs(impl_->env, 4);
        mdb_env_set_mapsize(impl_->env, kMapSize);
        // MDB_NOTLS ties reader slots to transactions instead of threads. MDB_NOSYNC leaves
        // flushing to run.
        rc = mdb_env_open(impl_->env, dir_.c_str(), MDB_NOTLS | MDB_NOSYNC, 0600);
        if (rc) {
            // LMDB requires the handle to be closed even when opening failed, and the second
            // attempt creates a new one.
            mdb_env_close(impl_->env);
            impl_->env = nullptr;
        }
        return rc;
    };
    int rc = open();
    if (rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED) {
        // Only a cache: a store that cannot be read is started again.
        host::log::warning("namecache", "the name cache in " + dir_.string() + " cannot be read; starting a new one");
        // Removal errors are ignored; if the old files still stand in the way, the second open
        // reports it.
        std::error_code ec;
        std::filesystem::remove(dir_ / "data.mdb", ec);
        std::filesystem::remove(dir_ / "lock.mdb", ec);
        rc = open();
    }
    if (rc) {
        status_ = status_from_lmdb(rc);
        return;
    }
    int dead = 0;
    // Frees reader slots left by processes that died. A stale reader would keep LMDB from reusing
    // old pages, and the map would fill early.
    mdb_reader_check(impl_->env, &dead);
    auto boot = current_boot_id();
    status_ = impl_->run(true, [&](MDB_txn* t) -> DWORD {
        Impl::check(mdb_dbi_open(t, "files", MDB_CREATE, &impl_->files));
        Impl::check(mdb_dbi_open(t, "keys", MDB_CREATE, &impl_->keys));
        Impl::check(mdb_dbi_open(t, "attrs", MDB_CREATE, &impl_->attrs));
        Impl::check(mdb_dbi_open(t, "meta", MDB_CREATE, &impl_->meta));
        MDB_val v{};
        // The first process to open the store after a boot finds another id and moves the epoch
        // on, say from 7 to 8. Later ones find their own id and keep 8.
        bool same_boot = Impl::get(t, impl_->meta, "boot", 4, v) && v.mv_size == 16 &&
                         std::memcmp(v.mv_data, boot.data(), 16) == 0;
        impl_->epoch = impl_->meta32(t, "epoch");
        if (!same_boot || impl_->epoch == 0) {
            // Skips 0 on wrapping, since an epoch of 0 marks values that outlast a restart and
            // also reads as a missing record.
            impl_->epoch = impl_->epoch + 1 == 0 ? 1 : impl_->epoch + 1;
            impl_->set_meta32(t, "epoch", impl_->epoch);
            Impl::put(t, impl_->meta, "boot", 4, std::string_view(reinterpret_cast<const char*>(boot.data()), 16));
        }
        return 0;
    });
}

// A store stays open for the life of the process (see open_store); a forked child leaves
// its parent's environment alone.
Store::~Store() {
    if (impl_ && impl_->env && pid_ == getpid()) mdb_env_close(impl_->env);
}

DWORD Store::query(const Target& target, NameCacheFileRef* ref, std::span<NameCacheAttribute> attributes) {
    // Read-only, so a stale entry is reported but left in place.
    return impl_->run(false, [&](MDB_txn* t) -> DWORD {
        std::uint64_t dev = 0, ino = 0;
        if (!impl_->resolve(t, target, dev, ino)) return ERROR_FILE_NOT_FOUND;
        Entry e;
        bool found = impl_->entry(t, dev, ino, e);
        // By key there is no present file state to compare with, so the entry is judged by its
        // generation alone; the stamp returned in ref lets the caller compare.
        bool current = found;
        if (found && !target.by_key)
            current = e.ctime_ns == target.file.ctime_ns && e.size == target.file.size;
        if (found && e.gen != impl_->generation(t, 0)) current = false;
        Impl::Generations gens;
        for (NameCacheAttribute& a : attributes) {
            // An attribute without a live value comes back as 0 and the call still succeeds, so 0
            // alone does not tell a stored zero from none.
            a.value = 0;
            a.ttl_minutes = kNameCacheTtlUnlimited;
            if (!current) continue;
            for (const Value& v : e.values)
                if (v.id == a.id && impl_->live(t, v, gens)) a.value = v.value;
        }
        if (ref) {
            ref->status = !found ? kNameCacheNoEntry : current ? kNameCacheCurrent : kNameCacheStale;
            ref->cache_key = found ? e.key : 0;
            ref->device = dev;
            ref->inode = ino;
            // By path this is the file's state now, even when the entry is stale. Handing the ref
            // back to write lets it notice a change made in between.
            ref->ctime_ns = target.by_key ? e.ctime_ns : target.file.ctime_ns;
            ref->size = target.by_key ? e.size : target.file.size;
        }
        return 0;
    });
}

DWORD Store::write(const Target& target, const NameCacheFileRef* queried, std::span<const NameCacheAttribute> attributes) {
    for (const NameCacheAttribute& a : attributes)
        if (a.id == 0) return ERROR_INVALID_PARAMETER;
    return impl_->run(true, [&](MDB_txn* t) -> DWORD {
        std::uint64_t dev = 0, ino = 0;
        if (!impl_->resolve(t, target, dev, ino)) return ERROR_FILE_NOT_FOUND;
        // By path, another file under the name since the caller's query (or the state it
        // judged) is that file having changed; by key, the record names another entry.
        if (queried && (queried->device != dev || queried->inode != ino))
            return target.by_key ? ERROR_INVALID_PARAMETER : ERROR_FILE_INVALID;
        Entry old;
        bool found = impl_->entry(t, dev, ino, old);
        Entry e;
        // A file keeps its cache key even when its values are dropped, so keys callers already
        // hold go on resolving.
        e.key = found ? old.key : 0;
        e.gen = impl_->generation(t, 0);
        if (!target.by_key) {
            if (queried && (queried->ctime_ns != target.file.ctime_ns || queried->size != target.file.size))
                return ERROR_FILE_INVALID;  // the file changed since the query the caller relies on
            e.ctime_ns = target.file.ctime_ns;
            e.size = target.file.size;
        } else if (queried) {
            // By key the caller's record supplies the stamp. If it differs from the stored one,
            // the old values are dropped below.
            e.ctime_ns = queried->ctime_ns;
            e.size = queried->size;
        } else {
            e.ctime_ns = old.ctime_ns;
            e.size = old.size;
        }
        Impl::Generations gens;
        // Old values carry over only if they describe the same state of the file. If the size went
        // from 100 to 120, none are kept; otherwise the live ones are, and dead ones are cleared
        // out here.
        if (found && old.gen == e.gen && old.ctime_ns == e.ctime_ns && old.size == e.size)
            for (const Value& v : old.values)
                if (impl_->live(t, v, gens)) e.values.push_back(v);
        for (const NameCacheAttribute& a : attributes) {
            NameCacheAttributeDescriptor d{};
            bool declared = impl_->descriptor(t, a.id, d);
            // Only an attribute declared non-persistent is tied to this boot; an undeclared one
            // gets epoch 0 and outlasts restarts.
            Value v{a.id, impl_->generation(t, a.id, gens), declared && d.persistent == 0 ? impl_->epoch : 0, a.value};
            // Kind 1 keeps the low byte, so 0x1FF is stored as 0xFF; kind 2 keeps the low 32 bits.
            // Undeclared attributes keep all 64.
            if (declared && d.kind == 1) v.value &= 0xFF;
            if (declared && d.kind == 2) v.value &= 0xFFFFFFFF;
            // Replacing in place keeps one value per id; when the caller lists an id twice, the
            // later one wins.
            bool replaced = false;
            for (Value& old_value : e.values)
                if (old_value.id == v.id) {
                    old_value = v;
                    replaced = true;
                }
            if (!replaced) e.values.push_back(v);
        }
        // Checked after merging, since carried-over values count too, and before encode, which
        // relies on this bound.
        if (e.values.size() > kMaxValuesPerFile) return ERROR_NOT_ENOUGH_QUOTA;
        if (e.key == 0) e.key = impl_->next_key(t);
        auto k = file_key(dev, ino);
        // Both records are written in the same transaction, so a key and its entry appear together
        // or not at all.
        Impl::put(t, impl_->files, k.data(), k.size(), encode(e));
        Impl::put(t, impl_->keys, &e.key, sizeof e.key, std::string_view(k.data(), k.size()));
        return 0;
    });
}

DWORD Store::erase(const Target& target) {
    return impl_->run(true, [&](MDB_txn* t) -> DWORD {
        std::uint64_t dev = 0, ino = 0;
        if (!impl_->resolve(t, target, dev, ino)) return ERROR_FILE_NOT_FOUND;
        auto k = file_key(dev, ino);
        MDB_val v{};
        // Uses the raw record instead of entry(), so one that cannot be decoded can still be
        // erased.
        if (!Impl::get(t, impl_->files, k.data(), k.size(), v)) return ERROR_FILE_NOT_FOUND;
        Entry e;
        // Decoding has to come before either delete: v points into the map, and a write may
        // invalidate it.
        if (decode(v, e)) Impl::del(t, impl_->keys, &e.key, sizeof e.key);
        Impl::del(t, impl_->files, k.data(), k.size());
        return 0;
    });
}

// Raising attribute 5 from generation 2 to 3 makes its values stamped 2 fail live() at once; they
// take up space until their file is next written. Id 0 makes every entry stale instead.
DWORD Store::reset(DWORD attribute_id) {
    return impl_->run(true, [&](MDB_txn* t) -> DWORD {
        std::string name = Impl::gen_name(attribute_id);
        impl_->set_meta32(t, name, impl_->meta32(t, name) + 1);
        return 0;
    });
}

// Replaces an earlier descriptor. Stored values are not revisited: a new kind or persistence
// applies to later writes.
DWORD Store::define(DWORD attribute_id, const NameCacheAttributeDescriptor& descriptor) {
    if (attribute_id == 0 || (descriptor.kind != 1 && descriptor.kind != 2)) return ERROR_INVALID_PARAMETER;
    return impl_->run(true, [&](MDB_txn* t) -> DWORD {
        Impl::put(t, impl_->attrs, &attribute_id, sizeof attribute_id,
                  std::string_view(reinterpret_cast<const char*>(&descriptor), sizeof descriptor));
        return 0;
    });
}

namespace {

// The open store of `dir` for this process; `prepare` runs only before one is opened.
std::shared_ptr<Store> open_store_with(const std::filesystem::path& dir, DWORD& status,
                                       const std::function<DWORD()>& prepare) {
    // Held through prepare and the opening itself, so two threads cannot both open the folder;
    // LMDB forbids opening an environment twice in one process.
    static std::mutex mutex;
    // Never destroyed: stores stay open until the process ends.
    static auto* stores = new std::map<std::filesystem::path, std::shared_ptr<Store>>;
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = (*stores)[dir];
    if (slot && slot->pid() != getpid()) {
        // Inherited across fork(): LMDB environments are not. Keep the parent's object
        // alive and untouched, and open our own.
        new std::shared_ptr<Store>(std::move(slot));
    }
    // A store that failed to open stays in the map but is replaced on the next call, so a passing
    // failure does not last for the whole process.
    if (!slot || slot->status() != 0) {
        if (prepare && (status = prepare()) != 0) return nullptr;
        slot = std::make_shared<Store>(dir);
    }
    status = slot->status();
    return status == 0 ? slot : nullptr;
}

}  // namespace

// Makes no folders: dir must already exist, since LMDB does not create it.
std::shared_ptr<Store> open_store(const std::filesystem::path& dir, DWORD& status) {
    return open_store_with(dir, status, nullptr);
}

// The folders are made when the store is opened, not on every call (calls come on the
// access path).
std::shared_ptr<Store> default_store(DWORD& status) {
    std::filesystem::path data = host::paths::data_dir();
    std::filesystem::path dir = data / "namecache";
    return open_store_with(dir, status, [&]() -> DWORD {
        std::error_code ec;
        if (!host::fs::create_directories(host::LinuxPath(data), 0755, ec)) return static_cast<DWORD>(ec.value());
        // mkdir makes just the last level, so the data folder has to come first. EEXIST is fine,
        // as another process may have made it, and an existing folder keeps its mode.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return host::win::win32_from_errno(errno);
        return 0;
    });
}

}  // namespace host::namecache
