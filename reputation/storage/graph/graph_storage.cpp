/*
 * Keeps a graph of entities and events in one LMDB environment with eight named databases, in a
 * store folder built afresh by the constructor. A caller begins a transaction, passes it to the
 * operations and commits it; one dropped without a commit is rolled back. Entity images are stored
 * by id beside a timestamp index, live indexes lead from a process key or path to an entity id,
 * and event lists tie entities to event ids. Prune names the oldest entities and leaves deleting
 * them to the caller. Images come back as views into the map, valid until the transaction writes
 * again or ends.
 */
#include "reputation/storage/graph/graph_storage.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "platform/core/md5.h"
#include "reputation/storage/graph/store_folder.h"

namespace NSystemGraph {

// Writes skip fsync (the store is rebuilt at every start) and pages are written with
// write(2), not through a writable map, so a full disk fails the commit instead of
// raising SIGBUS. Transactions are not tied to threads: a snapshot may be released on any.
constexpr unsigned kOpenFlags = MDB_NOSYNC | MDB_NOTLS;
// Must be at least the number of names below: LMDB refuses to open a named database beyond this
// limit.
constexpr unsigned kMaxDbs = 8;
constexpr mdb_mode_t kFileMode = 0600;

// Sizes returns its figures in this order, so a change here needs the same change in its handle
// list.
const std::array<const char*, 8> GraphStorage::kDatabaseNames = {
    "TelemetrySelectionInfo", "TargetEventIndex", "ActorEventIndex", "LiveFileIndex",
    "LiveProcessIndex",       "EntityTs",         "EntityData",      "EventData"};

namespace {

// A store failure: the text names the call; the code tells a full map from the rest.
class StoreError : public std::runtime_error {
public:
    // The code is kept beside the text so that IsMapFull need not parse a message.
    StoreError(const std::string& text, int code) : std::runtime_error(text), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// rc may be an LMDB code or an errno value, since mdb_strerror words both. The line is passed in
// so the text points at the caller, not at this helper.
[[noreturn]] void fail(int line, const char* call, int rc) {
    throw StoreError("graph_storage.cpp:" + std::to_string(line) + " Error: " + call + " " + LmdbErrorText(rc), rc);
}
// A macro rather than a function, so that __LINE__ is the line of the failed call. The expression
// is evaluated once.
#define GRAPH_CHECK(call_text, expr)                           \
    do {                                                       \
        int rc_ = (expr);                                      \
        if (rc_ != 0) fail(__LINE__, call_text, rc_);          \
    } while (0)

// Little-endian ids, as the flat images hold them.
std::array<std::uint8_t, 8> le(std::uint64_t v) {
    std::array<std::uint8_t, 8> out;
    // Lowest byte first: 0x0102 becomes 02 01 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}
// Reads exactly 8 bytes, so the caller checks the length first.
std::uint64_t from_le(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
// The timestamp index compares raw bytes: big-endian so that older comes first.
std::array<std::uint8_t, 8> be(std::uint64_t v) {
    std::array<std::uint8_t, 8> out;
    // 1 ends in 00 01 and 256 in 01 00, so a byte compare puts 1 first; in little-endian form 256
    // would sort before 1.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (7 - i)));
    return out;
}
std::uint64_t from_be(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Points at the caller's bytes without copying them, so they must outlive the LMDB call. The
// const_cast is there because MDB_val has no const form.
MDB_val val(const void* data, std::size_t size) { return MDB_val{size, const_cast<void*>(data)}; }
template <std::size_t N>
MDB_val val(const std::array<std::uint8_t, N>& a) {
    // A temporary such as val(le(id)) lives until the end of the full expression, so it may be
    // passed straight into a call. An MDB_val kept in a variable needs a named array behind it.
    return val(a.data(), N);
}
Bytes bytes(const MDB_val& v) { return {static_cast<const std::uint8_t*>(v.mv_data), v.mv_size}; }

// Clears the reserved field in the caller's own key, so two keys for one process match whatever
// that field held. This is why the live process methods take the key by non-const reference.
std::array<std::uint8_t, 16> process_key(Rvn::QPID& key) {
    key.reserved = 0;
    std::array<std::uint8_t, 16> out{};
    std::memcpy(out.data(), &key, 16);
    return out;
}

// Hashes the path as UTF-16 little-endian units, so 'A' goes in as 41 00 whatever the host's byte
// order. The 16-byte digest keeps long paths within LMDB's key size limit. Paths that differ in
// case alone get different keys.
std::array<std::uint8_t, 16> file_key(std::u16string_view path) {
    Keelbase::md5_context ctx;
    Keelbase::md5_init(&ctx);
    std::uint8_t unit[2];
    std::string units;
    units.reserve(path.size() * 2);
    for (char16_t c : path) {
        unit[0] = static_cast<std::uint8_t>(c & 0xFF);
        unit[1] = static_cast<std::uint8_t>(c >> 8);
        units.append(reinterpret_cast<const char*>(unit), 2);
    }
    if (!units.empty()) Keelbase::md5_update(&ctx, units.data(), static_cast<std::uint32_t>(units.size()));
    Keelbase::md5_final(&ctx);
    std::array<std::uint8_t, 16> out;
    std::memcpy(out.data(), ctx.digest, 16);
    return out;
}

std::uint64_t image_timestamp(Bytes image, int line) {
    // The timestamp sits in bytes 8 to 15 of an entity image, so a shorter image is refused. This
    // is a plain runtime_error, which IsMapFull answers with false.
    if (image.size() < 16) throw std::runtime_error("graph_storage.cpp:" + std::to_string(line) +
                                                    " Invalid data in GraphStorage::GetTimestamp.");
    return from_le(image.data() + 8);
}

}  // namespace

std::string LmdbErrorText(int code) {
    if (code == 0) return "Successful return: 0";
    return ::mdb_strerror(code);
}

bool GraphStorage::IsMapFull(const std::exception& e) {
    // The cast gives null for exceptions of other types, which therefore count as not full.
    auto* s = dynamic_cast<const StoreError*>(&e);
    return s && s->code() == MDB_MAP_FULL;
}

// ---- AutoTxn ----

AutoTxn::AutoTxn(AutoTxn&& o) noexcept : txn_(o.Release()), flags_(o.flags_) {}
AutoTxn& AutoTxn::operator=(AutoTxn&& o) noexcept {
    // The transaction held so far is aborted before the new one is taken; without this test a
    // self-move would abort its own.
    if (this != &o) {
        Abort();
        flags_ = o.flags_;
        txn_ = o.Release();
    }
    return *this;
}
// Rolls back whatever was not committed, which is what undoes partial writes when an operation
// throws.
AutoTxn::~AutoTxn() { Abort(); }
// Gives up ownership and leaves null, so a later Abort or destructor does nothing.
MDB_txn* AutoTxn::Release() noexcept { return std::exchange(txn_, nullptr); }
void AutoTxn::Abort() noexcept {
    if (MDB_txn* t = Release()) ::mdb_txn_abort(t);
}

// ---- the environment ----

struct GraphStorage::Folder {
    host::fs::UniqueFd store;
};

GraphStorage::GraphStorage(const Options& options) : map_size_(options.map_size) {
    host::fs::UniqueFd data = store_folder::open_data_folder();
    // The old store goes before the new one is made. Without a data folder the constructor goes on
    // only to throw at the store check below.
    if (data) store_folder::delete_store(data.get());
    // Outside the try block, because if this fails there is no environment to close.
    GRAPH_CHECK("mdb_env_create( m_env )", ::mdb_env_create(&env_));
    try {
        // These three limits are set before mdb_env_open; LMDB rejects a change of the database or
        // reader limit once the environment is open.
        GRAPH_CHECK("mdb_env_set_mapsize( m_env, maxSize )", ::mdb_env_set_mapsize(env_, map_size_));
        GRAPH_CHECK("mdb_env_set_maxdbs( m_env, MAXDBS )", ::mdb_env_set_maxdbs(env_, kMaxDbs));
        GRAPH_CHECK("mdb_env_set_maxreaders( m_env, kReaderSlots )", ::mdb_env_set_maxreaders(env_, kReaderSlots));
        folder_ = std::make_unique<Folder>();
        if (data) folder_->store = store_folder::create_store(data.get());
        if (!folder_->store)
            throw std::runtime_error("graph_storage.cpp:" + std::to_string(__LINE__) +
                                     " No path in GraphStorage::GraphStorage()");
        // The files are made here, exclusively and without following a link, so the
        // environment opens exactly these.
        for (const char* name : {"data.mdb", "lock.mdb"}) {
            // O_EXCL makes a file that already exists an error instead of reusing it.
            int fd = ::openat(folder_->store.get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
            if (fd < 0) fail(__LINE__, "openat( store, name, O_CREAT | O_EXCL | O_NOFOLLOW )", errno);
            // The umask can strip bits from the mode given to openat, so the mode is set again on
            // the descriptor. errno is saved next because close may overwrite it.
            bool ok = ::fchmod(fd, kFileMode) == 0;
            int err = errno;
            ::close(fd);
            if (!ok) fail(__LINE__, "fchmod( file, 0600 )", err);
        }
        // The folder is named through its descriptor, so no link is followed to reach it.
        std::string path = "/proc/self/fd/" + std::to_string(folder_->store.get());
        // LMDB takes the path as a directory and opens data.mdb and lock.mdb in it, the two files
        // just made; an empty data file is initialised as a new environment.
        GRAPH_CHECK("mdb_env_open( m_env, dbPath.c_str(), SC_LMDB_OPEN_FLAGS, 0600 )",
                    ::mdb_env_open(env_, path.c_str(), kOpenFlags, kFileMode));
        // One write transaction opens the databases, so they appear together or not at all. The
        // handles become usable by other transactions once it commits.
        AutoTxn txn = BeginTxn(0);
        GRAPH_CHECK("mdb_dbi_open( txn, \"EntityData\", MDB_CREATE, &( m_dbiEntityData ) )",
                    ::mdb_dbi_open(txn.get(), "EntityData", MDB_CREATE, &dbi_entity_data_));
        // MDB_DUPSORT lets several entities share one timestamp, each as its own value under the
        // same key.
        GRAPH_CHECK("mdb_dbi_open( txn, \"EntityTs\", MDB_CREATE | MDB_DUPSORT, &( m_dbiEntityTimestamps ) )",
                    ::mdb_dbi_open(txn.get(), "EntityTs", MDB_CREATE | MDB_DUPSORT, &dbi_entity_ts_));
        GRAPH_CHECK("mdb_dbi_open( txn, \"EventData\", MDB_CREATE, &( m_dbiEventData ) )",
                    ::mdb_dbi_open(txn.get(), "EventData", MDB_CREATE, &dbi_event_data_));
        GRAPH_CHECK("mdb_dbi_open(txn, \"LiveProcessIndex\", MDB_CREATE, &(m_dbiLiveProcessIndex))",
                    ::mdb_dbi_open(txn.get(), "LiveProcessIndex", MDB_CREATE, &dbi_live_process_));
        GRAPH_CHECK("mdb_dbi_open(txn, \"LiveFileIndex\", MDB_CREATE, &(m_dbiLiveFileIndex))",
                    ::mdb_dbi_open(txn.get(), "LiveFileIndex", MDB_CREATE, &dbi_live_file_));
        GRAPH_CHECK("mdb_dbi_open(txn, \"ActorEventIndex\", MDB_CREATE, &(m_dbiActorEventIndex))",
                    ::mdb_dbi_open(txn.get(), "ActorEventIndex", MDB_CREATE, &dbi_actor_events_));
        GRAPH_CHECK("mdb_dbi_open(txn, \"TargetEventIndex\", MDB_CREATE, &(m_dbiTargetEventIndex))",
                    ::mdb_dbi_open(txn.get(), "TargetEventIndex", MDB_CREATE, &dbi_target_events_));
        GRAPH_CHECK("mdb_dbi_open( txn, \"TelemetrySelectionInfo\", MDB_CREATE, &( m_dbiTelemetrySelectionInfo ) )",
                    ::mdb_dbi_open(txn.get(), "TelemetrySelectionInfo", MDB_CREATE, &dbi_telemetry_));
        CommitTxn(txn);
    } catch (...) {
        ::mdb_env_close(std::exchange(env_, nullptr));
        // Unwinding has already aborted the transaction from the try block, so the environment
        // closed with none open. The folder descriptor is released after that.
        folder_.reset();
        if (data) store_folder::delete_store(data.get());
        throw;
    }
}

GraphStorage::~GraphStorage() {
    ::mdb_env_close(std::exchange(env_, nullptr));
    // A newer store (a graph made again while a snapshot kept this one) stays.
    host::fs::UniqueFd data = store_folder::open_data_folder();
    // The held descriptor says which store is this object's own. Transactions must have ended
    // before the destructor runs, as the environment is already closed here.
    if (data && folder_ && store_folder::is_current_store(data.get(), folder_->store.get()))
        store_folder::delete_store(data.get());
    folder_.reset();
}

// Without readOnly this starts a write transaction. LMDB runs one writer at a time, so a second
// waits for the first to end, and a thread that already holds one would wait on itself.
AutoTxn GraphStorage::BeginTxn(std::uint32_t flags) {
    MDB_txn* txn = nullptr;
    GRAPH_CHECK("mdb_txn_begin( m_env, NULL, (flags & AutoTxn::readOnly) ? MDB_RDONLY : 0, txn )",
                ::mdb_txn_begin(env_, nullptr, (flags & AutoTxn::readOnly) ? MDB_RDONLY : 0, &txn));
    return AutoTxn(txn, flags & AutoTxn::readOnly);
}

// The AutoTxn is empty afterwards, on failure too, so it cannot be used or committed again.
void GraphStorage::CommitTxn(AutoTxn& txn) {
    // LMDB frees the transaction whether the commit works or not.
    GRAPH_CHECK("mdb_txn_commit( txn.Release() )", ::mdb_txn_commit(txn.Release()));
}

// ---- building blocks ----

namespace {

// A missing key gives a view with a null pointer, not an error. The view points into the map and
// lasts until the transaction writes again or ends.
Bytes get(MDB_txn* txn, MDB_dbi dbi, MDB_val key, int line) {
    MDB_val data{0, nullptr};
    int rc = ::mdb_get(txn, dbi, &key, &data);
    if (rc == MDB_NOTFOUND) return {};
    if (rc != 0) fail(line, "rc", rc);
    return bytes(data);
}

// A missing record counts as deleted, so repeating a delete is harmless. In the timestamp index,
// data picks the one duplicate to remove; null would remove the key with all its duplicates.
void del(MDB_txn* txn, MDB_dbi dbi, MDB_val key, const MDB_val* data, int line) {
    int rc = ::mdb_del(txn, dbi, &key, const_cast<MDB_val*>(data));
    if (rc != 0 && rc != MDB_NOTFOUND) fail(line, "rc", rc);
}

}  // namespace

std::uint64_t GraphStorage::GetId(unsigned dbi, Bytes key, AutoTxn& txn) {
    Bytes v = get(txn.get(), dbi, val(key.data(), key.size()), __LINE__);
    // 0 stands for "not found", so 0 cannot serve as a real id in the live indexes.
    return v.size() >= 8 ? from_le(v.data()) : 0;
}

// An event list is one record per event: the key is the entity's 8 bytes then a
// big-endian sequence number, so one entity's records lie together in append order and an
// append writes one small record, not the whole list again.
namespace {
using ListKey = std::array<std::uint8_t, 16>;
// Entity 5 with sequence 1 gives 05 and seven zero bytes, then seven zero bytes and 01. The entity
// half only has to group records, so its byte order is free; the sequence half must sort by
// number.
ListKey list_key(std::uint64_t entity, std::uint64_t sequence) {
    ListKey k;
    const auto e = le(entity);
    const auto q = be(sequence);
    std::copy(e.begin(), e.end(), k.begin());
    std::copy(q.begin(), q.end(), k.begin() + 8);
    return k;
}
bool in_list(const MDB_val& key, std::uint64_t entity) {
    const auto e = le(entity);
    return key.mv_size == 16 && std::memcmp(key.mv_data, e.data(), 8) == 0;
}

// A cursor closed on every way out.
struct Cursor {
    // Needed because the helpers throw: a write transaction's cursor has to be closed before that
    // transaction ends.
    MDB_cursor* c = nullptr;
    ~Cursor() {
        if (c) ::mdb_cursor_close(c);
    }
};
}  // namespace

std::vector<std::uint64_t> GraphStorage::ListIds(unsigned dbi, std::uint64_t entity, AutoTxn& txn) {
    Cursor cursor;
    GRAPH_CHECK("mdb_cursor_open( txn, dbi, &cursor )", ::mdb_cursor_open(txn.get(), dbi, &cursor.c));
    std::vector<std::uint64_t> ids;
    const ListKey first = list_key(entity, 0);
    MDB_val k = val(first), d;
    // Seeks the first key at or after sequence 0 and walks forward until another entity's key
    // turns up, so ids come out in append order. Ids of 0 and values that are not 8 bytes long are
    // left out.
    for (int rc = ::mdb_cursor_get(cursor.c, &k, &d, MDB_SET_RANGE); rc == 0 && in_list(k, entity);
         rc = ::mdb_cursor_get(cursor.c, &k, &d, MDB_NEXT))
        if (d.mv_size == 8)
            if (std::uint64_t id = from_le(static_cast<const std::uint8_t*>(d.mv_data))) ids.push_back(id);
    return ids;
}

// Line and call come from the wrapper, so an error names the list being written. With records 0, 1
// and 2 for entity 5, the seek lands past them, the step back finds 2, and 3 is written.
void GraphStorage::AppendId(unsigned dbi, std::uint64_t entity, std::uint64_t event, int line, const char* call,
                            AutoTxn& txn) {
    Cursor cursor;
    GRAPH_CHECK("mdb_cursor_open( txn, dbi, &cursor )", ::mdb_cursor_open(txn.get(), dbi, &cursor.c));
    // The entity's last record: the one before the first key past its list.
    std::uint64_t sequence = 0;
    const ListKey past = list_key(entity, ~std::uint64_t{0});
    MDB_val k = val(past), d;
    int rc = ::mdb_cursor_get(cursor.c, &k, &d, MDB_SET_RANGE);
    // A hit inside the list can only be the highest possible sequence, after which the next number
    // would wrap to 0.
    if (rc == 0 && in_list(k, entity)) fail(line, call, MDB_KEYEXIST);  // the list is full
    // When nothing lies past the list, its last record, if there is one, is the last of the whole
    // database.
    rc = rc == 0 ? ::mdb_cursor_get(cursor.c, &k, &d, MDB_PREV) : ::mdb_cursor_get(cursor.c, &k, &d, MDB_LAST);
    // If the record found belongs to another entity, or the database is empty, the list is new and
    // starts at 0.
    if (rc == 0 && in_list(k, entity)) sequence = from_be(static_cast<const std::uint8_t*>(k.mv_data) + 8) + 1;
    else if (rc != 0 && rc != MDB_NOTFOUND) fail(line, call, rc);
    const ListKey key = list_key(entity, sequence);
    const auto id = le(event);
    MDB_val nk = val(key), nd = val(id);
    // An existing key makes this fail instead of silently replacing an event.
    rc = ::mdb_put(txn.get(), dbi, &nk, &nd, MDB_NOOVERWRITE);
    if (rc != 0) fail(line, call, rc);
}

void GraphStorage::DeleteList(unsigned dbi, std::uint64_t entity, AutoTxn& txn) {
    Cursor cursor;
    GRAPH_CHECK("mdb_cursor_open( txn, dbi, &cursor )", ::mdb_cursor_open(txn.get(), dbi, &cursor.c));
    const ListKey first = list_key(entity, 0);
    for (;;) {
        // Set again each round because LMDB overwrites k with the key it found. Each pass deletes
        // the list's first record, so the same seek finds the next one until none is left.
        MDB_val k = val(first), d;
        const int rc = ::mdb_cursor_get(cursor.c, &k, &d, MDB_SET_RANGE);
        if (rc == MDB_NOTFOUND || (rc == 0 && !in_list(k, entity))) return;
        if (rc != 0) fail(__LINE__, "mdb_cursor_get( cursor, MDB_SET_RANGE )", rc);
        GRAPH_CHECK("mdb_cursor_del( cursor, 0 )", ::mdb_cursor_del(cursor.c, 0));
    }
}

// ---- entities and events ----

void GraphStorage::PutEntity(std::uint64_t id, Bytes image, bool skip_timestamp, AutoTxn& txn) {
    auto key = le(id);
    // DeleteEntity finds the index record through the timestamp in the stored image, so an image
    // written with skip_timestamp must carry the timestamp already indexed.
    if (!skip_timestamp) {
        auto ts = be(image_timestamp(image, __LINE__));
        // Big-endian as well, so entities with equal timestamps sort by id; Prune reads it back
        // with from_be. Writing the same pair twice leaves one record.
        auto dup = be(id);
        MDB_val k = val(ts), d = val(dup);
        GRAPH_CHECK("mdb_put( txn, dbiTimestamps, &keyTimestamp, &key, 0 )",
                    ::mdb_put(txn.get(), dbi_entity_ts_, &k, &d, 0));
    }
    MDB_val k = val(key), d = val(image.data(), image.size());
    GRAPH_CHECK("mdb_put( txn, dbiData, &key, &data, 0 )", ::mdb_put(txn.get(), dbi_entity_data_, &k, &d, 0));
}

Bytes GraphStorage::GetEntity(std::uint64_t id, AutoTxn& txn) {
    return get(txn.get(), dbi_entity_data_, val(le(id)), __LINE__);
}

void GraphStorage::DeleteEntity(std::uint64_t id, AutoTxn& txn) {
    auto key = le(id);
    // Read first, because the image holds the timestamp that leads to the index record. That
    // timestamp is copied out before the deletes, which may invalidate the view.
    Bytes image = get(txn.get(), dbi_entity_data_, val(key), __LINE__);
    if (image.data()) {
        auto ts = be(image_timestamp(image, __LINE__));
        auto dup = be(id);
        MDB_val d = val(dup);
        del(txn.get(), dbi_entity_ts_, val(ts), &d, __LINE__);
        del(txn.get(), dbi_entity_data_, val(key), nullptr, __LINE__);
    }
    // Done even when no image was found. Live index entries and event lists are not touched here,
    // so the caller removes those separately.
    del(txn.get(), dbi_telemetry_, val(key), nullptr, __LINE__);
}

void GraphStorage::PutEvent(std::uint64_t id, Bytes image, AutoTxn& txn) {
    auto key = le(id);
    MDB_val k = val(key), d = val(image.data(), image.size());
    // An event stored under the same id is replaced.
    GRAPH_CHECK("mdb_put( txn, m_dbiEventData, &dbKey, &dbData, 0 )", ::mdb_put(txn.get(), dbi_event_data_, &k, &d, 0));
}

Bytes GraphStorage::GetEvent(std::uint64_t id, AutoTxn& txn) {
    return get(txn.get(), dbi_event_data_, val(le(id)), __LINE__);
}

void GraphStorage::DeleteEvent(std::uint64_t id, AutoTxn& txn) {
    del(txn.get(), dbi_event_data_, val(le(id)), nullptr, __LINE__);
}

// ---- live indexes ----

void GraphStorage::PutLiveProcess(Rvn::QPID& key, std::uint64_t entity, AutoTxn& txn) {
    auto k16 = process_key(key);
    auto v = le(entity);
    MDB_val k = val(k16), d = val(v);
    GRAPH_CHECK("mdb_put( txn, m_dbiLiveProcessIndex, &dbKey, &dbData, 0 )",
                ::mdb_put(txn.get(), dbi_live_process_, &k, &d, 0));
}

// Returns 0 when the process has no live entity.
std::uint64_t GraphStorage::FindLiveProcess(Rvn::QPID& key, AutoTxn& txn) {
    auto k16 = process_key(key);
    return GetId(dbi_live_process_, Bytes(k16), txn);
}

void GraphStorage::DeleteLiveProcess(Rvn::QPID& key, AutoTxn& txn) {
    del(txn.get(), dbi_live_process_, val(process_key(key)), nullptr, __LINE__);
}

void GraphStorage::PutLiveFile(std::u16string_view path, std::uint64_t entity, AutoTxn& txn) {
    auto k16 = file_key(path);
    auto v = le(entity);
    MDB_val k = val(k16), d = val(v);
    // A path leads to one entity at a time: storing it again replaces the earlier id.
    GRAPH_CHECK("mdb_put(txn, m_dbiLiveFileIndex, &dbKey, &dbData, 0)", ::mdb_put(txn.get(), dbi_live_file_, &k, &d, 0));
}

std::uint64_t GraphStorage::FindLiveFile(std::u16string_view path, AutoTxn& txn) {
    auto k16 = file_key(path);
    return GetId(dbi_live_file_, Bytes(k16), txn);
}

void GraphStorage::DeleteLiveFile(std::u16string_view path, AutoTxn& txn) {
    del(txn.get(), dbi_live_file_, val(file_key(path)), nullptr, __LINE__);
}

// ---- event lists ----

void GraphStorage::PutActorEvents(std::uint64_t entity, std::uint64_t event, AutoTxn& txn) {
    AppendId(dbi_actor_events_, entity, event, __LINE__, "mdb_put(txn, m_dbiActorEventIndex, &dbKey, &dbData, 0)", txn);
}
std::vector<std::uint64_t> GraphStorage::GetActorEvents(std::uint64_t entity, AutoTxn& txn) {
    return ListIds(dbi_actor_events_, entity, txn);
}
void GraphStorage::DeleteActorEvents(std::uint64_t entity, AutoTxn& txn) { DeleteList(dbi_actor_events_, entity, txn); }
void GraphStorage::PutTargetEvents(std::uint64_t entity, std::uint64_t event, AutoTxn& txn) {
    AppendId(dbi_target_events_, entity, event, __LINE__, "mdb_put(txn, m_dbiTargetEventIndex, &dbKey, &dbData, 0)",
             txn);
}
std::vector<std::uint64_t> GraphStorage::GetTargetEvents(std::uint64_t entity, AutoTxn& txn) {
    return ListIds(dbi_target_events_, entity, txn);
}
void GraphStorage::DeleteTargetEvents(std::uint64_t entity, AutoTxn& txn) {
    DeleteList(dbi_target_events_, entity, txn);
}

// ---- telemetry selection ----

void GraphStorage::PutTelemetrySelectionInfo(std::uint64_t entity, const TelemetrySelectionInfo& record, AutoTxn& txn) {
    auto key = le(entity);
    MDB_val k = val(key), d = val(record);
    GRAPH_CHECK("mdb_put( txn, m_dbiTelemetrySelectionInfo, &dbKey, &dbData, 0 )",
                ::mdb_put(txn.get(), dbi_telemetry_, &k, &d, 0));
}

TelemetrySelectionInfo GraphStorage::GetTelemetrySelectionInfo(std::uint64_t entity, AutoTxn& txn) {
    TelemetrySelectionInfo out{};
    Bytes v = get(txn.get(), dbi_telemetry_, val(le(entity)), __LINE__);
    // A missing record reads as all zeros, and a shorter one leaves zeros at the end; the smaller
    // size keeps the copy inside both buffers.
    if (!v.empty()) std::memcpy(out.data(), v.data(), std::min(v.size(), out.size()));
    return out;
}

// ---- pruning and sizes ----

std::vector<std::uint64_t> GraphStorage::Prune(AutoTxn& txn) {
    MDB_cursor* cursor = nullptr;
    GRAPH_CHECK("mdb_cursor_open( txn, m_dbiEntityTimestamps, &cursor )",
                ::mdb_cursor_open(txn.get(), dbi_entity_ts_, &cursor));
    std::vector<std::uint64_t> ids;
    MDB_val k, d;
    // A fresh cursor's first MDB_NEXT gives the smallest key, so ids come oldest first, up to
    // kPruneBatch. Nothing is deleted, so a second call before the caller deletes them returns the
    // same ids.
    while (ids.size() < kPruneBatch && ::mdb_cursor_get(cursor, &k, &d, MDB_NEXT) == 0)
        if (d.mv_size == 8) ids.push_back(from_be(static_cast<const std::uint8_t*>(d.mv_data)));
    ::mdb_cursor_close(cursor);
    return ids;
}

std::array<std::uint64_t, 8> GraphStorage::Sizes(AutoTxn& txn) {
    // Same order as kDatabaseNames, so that index i means the same database in both.
    const unsigned dbis[8] = {dbi_telemetry_,    dbi_target_events_, dbi_actor_events_, dbi_live_file_,
                              dbi_live_process_, dbi_entity_ts_,     dbi_entity_data_,  dbi_event_data_};
    std::array<std::uint64_t, 8> out{};
    for (std::size_t i = 0; i < 8; ++i) {
        MDB_stat st;
        GRAPH_CHECK("mdb_stat( txn, dbi, &stat )", ::mdb_stat(txn.get(), dbis[i], &st));
        // With 4096-byte pages, 1 branch, 3 leaf and 2 overflow pages make 6 × 4096 = 24576 bytes.
        out[i] = std::uint64_t(st.ms_psize) * (st.ms_branch_pages + st.ms_leaf_pages + st.ms_overflow_pages);
    }
    return out;
}

// Counts pages in use by the eight databases; LMDB's free pages and its own bookkeeping are not in
// the sum, so the map can be fuller than this says.
std::uint64_t GraphStorage::TotalSize(AutoTxn& txn) {
    std::uint64_t total = 0;
    for (std::uint64_t s : Sizes(txn)) total += s;
    return total;
}

}  // namespace NSystemGraph
