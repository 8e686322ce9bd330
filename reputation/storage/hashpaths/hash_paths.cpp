/*
 * Keeps cached reputations in one hash map whose keys are a two-letter kind ("FR", "CR", "SH" and
 * so on) followed by a hex digest, an address or a UTF-8 path. A public call builds the key, takes
 * the recursive cache lock and works through Ops, which keeps the map and the recently-used lists
 * in step: an entry is unlinked before it is erased, and a full list pushes its oldest entry out.
 * Some removals ask a background thread to prune the hash sets. Loading fills only the map, so
 * rebuild_lists has to follow it.
 */
#include "reputation/storage/hashpaths/hash_paths.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include "host/text/hex.h"
#include "host/text/utf.h"
#include "reputation/storage/cachefile/cache_file.h"

namespace {

// Callers of list_count pass these numbers. The order differs from CacheSettings::Capacity, which
// is why the constructor assigns the capacities one by one.
enum ListIndex { kFileList, kAttributeList, kParentList, kCertList, kAddressList, kSetList, kListCount };

// In a certificate's attributes, ids from the first to the last of this range, both included, each
// carry the SHA-1 of a file. SetCertReputation turns them into file names instead of storing them.
constexpr std::uint32_t kFileHashFirst = 0x20B098;
constexpr std::uint32_t kFileHashLast = 0x20B998;
// Once a certificate lists this many files, a further one just sets the files-full attribute.
constexpr std::size_t kMaxCertFiles = 255;
// Key of the single entry that owns the list of download records; the "UR" entries hold positions
// in that list.
const std::string kDownloadListKey = "UMThereCanBeOnlyOne";

std::string hex(const std::uint8_t* bytes, std::size_t n) { return host::text::hex(bytes, n); }

std::string address_identifier(const std::u16string& address) {
    std::string out;
    out.reserve(address.size());
    for (char16_t c : address) out.push_back(static_cast<char>(c & 0xFF));
    return out;
}

// Wall time stamps entries, since those stamps are compared again after a restart. Steady time
// measures the first prune delay, which a change of the wall clock must not shorten or stretch.
class SystemClock final : public HashPaths::Clock {
public:
    std::uint64_t now_seconds() override { return static_cast<std::uint64_t>(std::time(nullptr)); }
    std::int64_t steady_ms() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

// Does not own the cache; the destructor withdraws the pointer when it still names the dying
// object.
std::atomic<HashPaths*> g_published{nullptr};

// A template because the callers' maps are of another type than the entry's own. The target is
// emptied first, so nothing the caller had in it survives.
template <class Map>
void copy_attributes_out(const HashPaths::AttributeMap& from, Map& to) {
    to.clear();
    for (const auto& [id, value] : from) to.emplace(id, value);
}

// Only the first 8 bytes of the block go into the attribute.
Rvn::RvnComplexItem scan_history_value(const HashPaths::ScanHistoryBlock& block) {
    Rvn::RvnComplexItem value;
    value.set_payload(&block, 8, Rvn::ATTR_TYPE_BUFFER);
    return value;
}

}  // namespace

// Two locks are in play. The cache's mutex_ covers the lists, the times and the download pointer;
// m covers the prune fields below it. Where both are needed mutex_ is taken first, as
// request_prune does, and the prune thread lets go of m before it prunes. Taking them the other
// way round could deadlock.
struct HashPaths::State {
    Options options;
    std::shared_ptr<Clock> clock;
    CacheSettingsStore* settings = nullptr;
    RecentList lists[kListCount];
    std::uint64_t last_change = 0;
    std::uint64_t next_prune_time = 0;
    // Borrowed: the map entry owns the object, so this must become null whenever that entry goes.
    MruDownloadReputations* downloads = nullptr;  // the "UM" entry of the map

    // Prune thread.
    std::mutex m;
    std::condition_variable wake;
    std::condition_variable idle;
    bool enabled = false;
    // Stays set while pruning is disabled or the first delay still runs, so an early request is
    // served later. Several requests merge into one run.
    bool requested = false;
    bool stop = false;
    // Raised by each change the thread has to look at. The thread copies it to seen before it
    // sleeps, so equal values mean that it has caught up.
    std::uint64_t generation = 0;
    std::uint64_t seen = 0;
    std::uint64_t runs = 0;
    std::thread thread;
};

// ---- recently-used lists

HashPaths::ListLink* HashPaths::RecentList::touch(ListLink& link) {
    if (link.linked()) {
        move_to_front(link);
        return nullptr;
    }
    ListLink* victim = nullptr;
    // The second test keeps the sentinel itself from being taken as the victim when the list is
    // empty.
    if (count_ >= capacity_ && sentinel_.next != &sentinel_) {
        victim = sentinel_.next;
        unlink(*victim);
    }
    link.prev = sentinel_.prev;
    link.next = &sentinel_;
    sentinel_.prev->next = &link;
    sentinel_.prev = &link;
    ++count_;
    return victim;
}

// A link that points to itself is in no list. Restoring that state makes a second unlink do
// nothing, so the count is lowered once per link.
void HashPaths::RecentList::unlink(ListLink& link) {
    if (!link.linked()) return;
    link.prev->next = link.next;
    link.next->prev = link.prev;
    link.next = link.prev = &link;
    --count_;
}

// An unlinked link is left alone rather than added, because adding could need an eviction, which
// only touch handles.
void HashPaths::RecentList::move_to_front(ListLink& link) {
    if (!link.linked()) return;
    link.prev->next = link.next;
    link.next->prev = link.prev;
    link.prev = sentinel_.prev;
    link.next = &sentinel_;
    sentinel_.prev->next = &link;
    sentinel_.prev = &link;
}

// Entries are just unlinked and stay in the map; a caller that wants them gone must clear that as
// well.
void HashPaths::RecentList::reset(std::uint64_t capacity) {
    while (sentinel_.next != &sentinel_) unlink(*sentinel_.next);
    capacity_ = capacity;
}

// ---- download list

void HashPaths::MruDownloadReputations::touch(HashEntry& entry) {
    records.splice(records.begin(), records, entry.position);
}

// The position stored here is the entry's only way to its record, so record and entry have to be
// dropped together, as trim does.
void HashPaths::MruDownloadReputations::push_front(HashEntry& entry, const DownloadRecord& record) {
    records.push_front(record);
    entry.position = records.begin();
}

// The back is the record unused for longest. Its map key is rebuilt from the SHA-1 in the record,
// so the erase must come before pop_back. "UR" entries are in no recently-used list, hence the
// direct erase.
void HashPaths::MruDownloadReputations::trim(HashPaths& cache) {
    while (records.size() > capacity) {
        cache.map_.erase("UR" + hex(records.back().sha1, 20));
        records.pop_back();
    }
}

// ---- making and the process-wide instance

HashPaths::HashPaths() : HashPaths(Options{}) {}

// The thread is started last because it uses the clock, the options and the lists set up above it.
HashPaths::HashPaths(Options options) : state_(std::make_unique<State>()) {
    map_.max_load_factor(1.0f);
    map_.rehash(8);
    State& s = *state_;
    s.options = std::move(options);
    s.clock = s.options.clock ? s.options.clock : std::make_shared<SystemClock>();
    s.settings = s.options.settings ? s.options.settings : &cache_settings();
    // Must stay in scope while c is read, as c refers into this record. Capacities are taken once,
    // here; a record published later changes the lives, which expiry_context reads afresh, but not
    // the list sizes.
    const std::shared_ptr<const CacheSettings> settings =
        s.options.settings_source ? s.options.settings_source() : s.settings->snapshot();
    const auto& c = (settings ? *settings : CacheSettings::initial()).capacities;
    s.lists[kFileList].reset(c[CacheSettings::kFile]);
    s.lists[kAttributeList].reset(c[CacheSettings::kAttribute]);
    s.lists[kParentList].reset(c[CacheSettings::kParent]);
    s.lists[kCertList].reset(c[CacheSettings::kCertificate]);
    s.lists[kAddressList].reset(c[CacheSettings::kAddress]);
    s.lists[kSetList].reset(c[CacheSettings::kSet]);
    s.thread = std::thread([this] {
        State& st = *state_;
        const std::int64_t started = st.clock->steady_ms();
        const std::int64_t first = st.options.first_prune_delay.count();
        std::unique_lock<std::mutex> hold(st.m);
        for (;;) {
            if (st.stop) return;
            // Measured from the start of the thread, so the delay is one fixed span and not
            // restarted by each wake-up.
            const std::int64_t waited = st.clock->steady_ms() - started;
            const bool first_over = waited >= first;
            if (first_over && st.enabled && st.requested) {
                st.requested = false;
                // prune_sets takes the cache lock and may call request_prune, which locks m.
                // Keeping m here would block this thread on itself.
                hold.unlock();
                prune_sets();
                hold.lock();
                ++st.runs;
                // Start over instead of sleeping: a stop or a new request may have come in while m
                // was released.
                continue;
            }
            // From here the thread has acted on everything up to this generation, which is what
            // wait_prune_idle waits for.
            st.seen = st.generation;
            st.idle.notify_all();
            // The copy lets the wait tell a real change from a spurious wake-up.
            const std::uint64_t generation = st.generation;
            auto changed = [&] { return st.stop || st.generation != generation; };
            // Before the delay is over the sleep is bounded by what remains: a delay of 60000 ms
            // with 15000 ms waited sleeps at most 45000 ms. Afterwards only a change of state can
            // give the thread work.
            if (first_over)
                st.wake.wait(hold, changed);
            else
                st.wake.wait_for(hold, std::chrono::milliseconds(first - waited), changed);
        }
    });
}

// The order matters. The cache is withdrawn from publication first, then the thread is joined,
// since it calls prune_sets on this object. The lists are emptied before the map because their
// links live inside the entries.
HashPaths::~HashPaths() {
    if (published() == this) publish(nullptr);
    stop_prune_thread();
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    for (auto& list : state_->lists) list.reset(0);
    map_.clear();
}

HashPaths* HashPaths::published() { return g_published.load(); }
void HashPaths::publish(HashPaths* cache) { g_published.store(cache); }

// ---- prune thread

void HashPaths::enable_pruning() {
    std::lock_guard<std::mutex> hold(state_->m);
    state_->enabled = true;
    ++state_->generation;
    state_->wake.notify_all();
}

// Prevents further runs but does not wait for one in progress, and a pending request is kept.
void HashPaths::disable_pruning() {
    std::lock_guard<std::mutex> hold(state_->m);
    state_->enabled = false;
    ++state_->generation;
    state_->wake.notify_all();
}

// Final, as stop is never cleared again; a second call finds nothing to join. The caller must not
// hold the cache lock: a prune in progress may be waiting for it and the join would not return.
void HashPaths::stop_prune_thread() {
    {
        // Held only in this block, since the thread needs m to notice the stop before it can be
        // joined.
        std::lock_guard<std::mutex> hold(state_->m);
        state_->enabled = false;
        state_->stop = true;
        ++state_->generation;
        state_->wake.notify_all();
        state_->idle.notify_all();
    }
    // A thread cannot join itself, hence the test of the ids.
    if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id()) state_->thread.join();
}

// At most one request per interval gets through: accepted at 1000 with an interval of 600, the
// next is taken from 1600 on. Requests in between are dropped, not postponed.
void HashPaths::request_prune() {
    std::lock_guard<std::recursive_mutex> cache(mutex_);
    State& s = *state_;
    const std::uint64_t now = s.clock->now_seconds();
    if (now < s.next_prune_time) return;
    s.next_prune_time = now + s.options.prune_interval_s;
    std::lock_guard<std::mutex> hold(s.m);
    s.requested = true;
    ++s.generation;
    s.wake.notify_all();
}

// For a clock given in the options: the thread sleeps in real time, so it has to be woken to read
// a clock that was moved.
void HashPaths::clock_changed() {
    std::lock_guard<std::mutex> hold(state_->m);
    ++state_->generation;
    state_->wake.notify_all();
}

// True once the thread has looked at the latest change or was stopped, false on timeout. A request
// that waits for enabling or for the first delay also counts as idle.
bool HashPaths::wait_prune_idle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(state_->m);
    return state_->idle.wait_for(hold, timeout, [&] { return state_->stop || state_->seen == state_->generation; });
}

std::uint64_t HashPaths::prune_runs() const {
    std::lock_guard<std::mutex> hold(state_->m);
    return state_->runs;
}

std::uint64_t HashPaths::list_count(int list) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // An index outside the lists gives 0.
    return list >= 0 && list < kListCount ? state_->lists[list].count() : 0;
}

// ---- keys, expiry, entry removal

bool HashPaths::path_identifier(const std::u16string& path, std::string& out) {
    std::string utf8 = host::text::to_utf8(path);
    // The lossless form maps distinct texts apart except where it could not tell a lone
    // surrogate from raw bytes: such a path would share another's key.
    if (host::text::to_utf16(utf8) != path) return false;
    out = std::move(utf8);
    return true;
}

// The context carries a bare pointer to the settings, so hold must outlive its use. Callbacks that
// are not set mean class 0 and no enterprise server.
ExpiryContext HashPaths::expiry_context(std::shared_ptr<const CacheSettings>& hold) const {
    const State& s = *state_;
    hold = s.options.settings_source ? s.options.settings_source() : s.settings->snapshot();
    ExpiryContext c;
    c.now = s.clock->now_seconds();
    c.current_class = s.options.current_class ? s.options.current_class() : 0;
    c.enterprise_server = s.options.enterprise_server ? s.options.enterprise_server() : false;
    c.settings = hold.get();
    return c;
}

namespace {

// Unlinks an entry from every list it is in.
void unlink_entry(HashPathsEntries::QrxHashEntry& entry, HashPaths::RecentList* lists) {
    if (auto* f = dynamic_cast<HashPathsEntries::FileRepEntry*>(&entry)) {
        lists[kFileList].unlink(f->file_link);
        lists[kAttributeList].unlink(f->attribute_link);
    } else if (auto* p = dynamic_cast<HashPathsEntries::FileParentRepEntry*>(&entry)) {
        lists[kParentList].unlink(p->link);
    } else if (auto* c = dynamic_cast<HashPathsEntries::CertRepEntry*>(&entry)) {
        lists[kCertList].unlink(c->link);
    } else if (auto* i = dynamic_cast<HashPathsEntries::IPRepEntry*>(&entry)) {
        lists[kAddressList].unlink(i->link);
    } else if (auto* set = dynamic_cast<HashPathsEntries::SetOfFileSaver*>(&entry)) {
        lists[kSetList].unlink(set->link);
    }
}

}  // namespace

namespace hash_paths_detail {

// The map operations the public ones share; all run under the cache lock.
struct Ops {
    HashPaths& cache;
    HashPaths::EntryMap& map;
    HashPaths::RecentList* lists;

    // Unlinking comes first: erasing may destroy the entry, and its neighbours in the list would
    // then point into freed memory.
    void erase(HashPaths::EntryMap::iterator it) {
        unlink_entry(*it->second, lists);
        map.erase(it);
    }
    void erase_key(const std::string& key) {
        auto it = map.find(key);
        if (it != map.end()) erase(it);
    }
    // Erases every entry the predicate picks; how many.
    template <class Pick>
    std::size_t erase_if(Pick pick) {
        // The predicate may change the entry it is given, as prune_sets does, but it must not add
        // or erase map entries.
        std::size_t erased = 0;
        for (auto it = map.begin(); it != map.end();) {
            if (pick(it->first, *it->second)) {
                // Taken before the erase, which invalidates it but leaves the other iterators of
                // the hash map valid.
                auto next = std::next(it);
                erase(it);
                it = next;
                ++erased;
            } else {
                ++it;
            }
        }
        return erased;
    }
    // The remove step: unlink, erase, ask for a prune.
    void remove(const std::string& key) {
        // A key that is not there asks for no prune.
        auto it = map.find(key);
        if (it == map.end()) return;
        erase(it);
        cache.request_prune();
    }

    template <class T>
    T* find(const std::string& key) {
        // Neither tests expiry nor counts as a use. An entry of another kind under the key gives
        // null.
        auto it = map.find(key);
        if (it == map.end()) return nullptr;
        return dynamic_cast<T*>(it->second.get());
    }

    // Link with eviction: a victim leaves the map at once (no prune request).
    void link_with_eviction(HashPaths::RecentList& list, HashPaths::ListLink& link, HashPaths::QrxHashEntry& entry,
                            const std::string& key) {
        // The link points to the map's own key string, not to a copy, so callers must pass the key
        // returned by the map. Map nodes stay in place when the table grows, so the pointer holds
        // until the entry is erased.
        link.owner = &entry;
        link.key = &key;
        // touch picks its victim before it adds the new link, so the entry just linked cannot be
        // the one erased.
        if (HashPaths::ListLink* victim = list.touch(link)) erase_key(*victim->key);
    }

    // True when the new entry itself was pushed out again.
    bool link_file_list(HashPaths::FileRepEntry& entry, const std::string& key) {
        auto& files = lists[kFileList];
        entry.file_link.owner = &entry;
        entry.file_link.key = &key;
        HashPaths::ListLink* victim = files.touch(entry.file_link);
        // Pinned entries are put back as the newest and the next oldest is tried, at most for half
        // of the list: 10 linked files allow 5 tries. After that a pinned entry is evicted too, so
        // the list keeps to its capacity and the loop ends.
        std::uint64_t tries = std::max<std::uint64_t>(1, files.count() / 2);
        while (victim && static_cast<HashPaths::FileRepEntry*>(victim->owner)->pinned() && tries-- > 0)
            victim = files.touch(*victim);
        if (!victim) return false;
        // Putting pinned entries back can push out the new one: with capacity 1 and a pinned file
        // linked, that file returns and the new one is the victim. This must be worked out before
        // the erase, which may destroy the entry.
        const bool self = victim == &entry.file_link;
        erase_key(*victim->key);
        return self;
    }

    void touch_attribute_list(HashPaths::FileRepEntry& entry, const std::string& key) {
        // This list limits how many files keep attributes. Its victim loses the attributes only;
        // the entry and its reputation stay in the map and in the file list.
        entry.attribute_link.owner = &entry;
        entry.attribute_link.key = &key;
        if (HashPaths::ListLink* victim = lists[kAttributeList].touch(entry.attribute_link))
            static_cast<HashPaths::FileRepEntry*>(victim->owner)->drop_attributes();
    }

    void link_file_entry(HashPaths::FileRepEntry& entry, const std::string& key) {
        // True means the entry has already left the map, so it must not be linked into the second
        // list.
        if (link_file_list(entry, key)) return;
        if (!entry.attributes.empty()) touch_attribute_list(entry, key);
    }

    void touch_file_entry(HashPaths::FileRepEntry& entry, const std::string& key) {
        lists[kFileList].move_to_front(entry.file_link);
        if (entry.attributes.empty()) return;
        // An entry may have attributes without being linked here, for instance when they were
        // added after it was first stored.
        if (!entry.attribute_link.linked())
            touch_attribute_list(entry, key);
        else
            lists[kAttributeList].move_to_front(entry.attribute_link);
    }

    // The lookup step of the expiring kinds: an expired entry is removed ("HR": erased).
    template <class T>
    T* lookup(const std::string& key, bool erase_only = false) {
        auto it = map.find(key);
        if (it == map.end()) return nullptr;
        // An entry of another kind under this key is reported as not found and left in place.
        T* entry = dynamic_cast<T*>(it->second.get());
        if (!entry) return nullptr;
        // Keeps the settings record alive while IsExpired reads it through the context.
        std::shared_ptr<const CacheSettings> hold;
        const ExpiryContext context = cache.expiry_context(hold);
        if (entry->IsExpired(context)) {
            if (erase_only)
                erase(it);
            else
                remove(key);
            return nullptr;
        }
        // A hit counts as a use and makes the entry the newest of its list. Hash entries are in no
        // list, so they match no branch. The map's own key is passed on because a link may keep a
        // pointer to it.
        if constexpr (std::is_same_v<T, HashPaths::FileRepEntry>)
            touch_file_entry(*entry, it->first);
        else if constexpr (std::is_same_v<T, HashPaths::CertRepEntry>)
            lists[kCertList].move_to_front(entry->link);
        else if constexpr (std::is_same_v<T, HashPaths::IPRepEntry>)
            lists[kAddressList].move_to_front(entry->link);
        return entry;
    }

    // Puts a new entry in place of the key's entry and returns the map's key.
    const std::string& replace(const std::string& key, HashPaths::EntryPtr entry) {
        erase_key(key);
        return map.emplace(key, std::move(entry)).first->first;
    }
};

}  // namespace hash_paths_detail

using hash_paths_detail::Ops;

// Ops does no locking of its own: use this only after mutex_ has been taken.
#define HASH_PATHS_OPS Ops ops{*this, map_, state_->lists}

// ---- certificates

namespace {

// The limit is tested before the insert, so with 255 names held a 256th is not stored and the
// attribute set to 1 tells that the list is incomplete.
void add_cert_file(HashPaths::CertRepEntry& entry, const std::string& file, std::uint16_t value) {
    if (entry.files.size() >= kMaxCertFiles) {
        Rvn::RvnComplexItem full;
        full.set_uint32(1);
        entry.attributes.set(HashPaths::kFilesFullAttribute, full);
        return;
    }
    entry.files[file] = value;
}

}  // namespace

bool HashPaths::GetCertReputation(const std::uint8_t* sha1, std::uint16_t& reputation, std::int32_t& cls,
                                  Rvn::ReputationAttributeMap& map) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    auto* entry = ops.lookup<CertRepEntry>("CR" + hex(sha1, 20));
    if (!entry) return false;
    reputation = entry->reputation_value();
    cls = entry->connectivity_class();
    copy_attributes_out(entry->attributes, map);
    // Worked out on each read from the file list and put over whatever the copied attributes hold
    // under this id.
    Rvn::RvnComplexItem has_files;
    has_files.set_uint64(entry->files.empty() ? 0 : 1);
    map[kHasFilesAttribute] = has_files;
    return true;
}

// Replaces the certificate's entry as a whole, including the files it listed. The entry is built
// before the lock is taken, so other users wait only for the insertion.
void HashPaths::SetCertReputation(const std::uint8_t* sha1, std::uint16_t reputation, std::int32_t cls,
                                  const Rvn::ReputationAttributeMap& map) {
    auto entry = std::make_shared<CertRepEntry>();
    // The mask keeps the 7-bit reputation, so bit 7, the final mark, is not taken from the caller.
    entry->block.reputation = static_cast<std::uint8_t>(reputation & kReputationBits);
    entry->block.state = static_cast<std::uint8_t>(cls & kStateClass);
    entry->block.created = state_->clock->now_seconds();
    for (const auto& [id, value] : map) {
        if (id < kFileHashFirst || id > kFileHashLast) {
            entry->attributes.set(id, value);
            continue;
        }
        if (!value.has_value) continue;
        value.check_type(Rvn::ATTR_TYPE_BUFFER);
        // A buffer too short to hold a SHA-1 names no file.
        if (value.length < 20 || !value.payload_bytes()) continue;
        // The file is listed with value 0; SetCertFileReputation can give it another one later.
        add_cert_file(*entry, hex(static_cast<const std::uint8_t*>(value.payload_bytes()), 20), 0);
    }
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    // Taken before the pointer is moved into the map; the object stays the same, so the reference
    // remains good for linking.
    CertRepEntry& e = *entry;
    const std::string& key = ops.replace("CR" + hex(sha1, 20), std::move(entry));
    ops.link_with_eviction(state_->lists[kCertList], e.link, e, key);
}

// False covers both an unknown or expired certificate and a file it does not list. Even then,
// finding the certificate makes it the newest in its list.
bool HashPaths::GetCertFileReputation(const std::uint8_t* cert_sha1, const std::uint8_t* file_sha1,
                                      std::uint16_t& value) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    auto* entry = ops.lookup<CertRepEntry>("CR" + hex(cert_sha1, 20));
    if (!entry) return false;
    auto it = entry->files.find(hex(file_sha1, 20));
    if (it == entry->files.end()) return false;
    value = it->second;
    return true;
}

// Needs a live certificate entry and creates none. A new file is added with any value, 0 included.
// For a listed file a nonzero value replaces the old one and 0 removes the file, so sending 0
// twice for a new file adds it and then takes it out.
void HashPaths::SetCertFileReputation(const std::uint8_t* cert_sha1, const std::uint8_t* file_sha1,
                                      std::uint16_t value) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    auto* entry = ops.lookup<CertRepEntry>("CR" + hex(cert_sha1, 20));
    if (!entry) return;
    const std::string file = hex(file_sha1, 20);
    auto it = entry->files.find(file);
    if (it == entry->files.end())
        add_cert_file(*entry, file, value);
    else if (value != 0)
        it->second = value;
    else
        entry->files.erase(it);
}

void HashPaths::RemoveCertReputation(const std::uint8_t* sha1) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    // Goes through remove and not erase_key, so a removal also asks for a prune.
    ops.remove("CR" + hex(sha1, 20));
}

// ---- addresses

bool HashPaths::GetIpReputation(const std::u16string& address, std::uint16_t& reputation, std::int32_t& cls,
                                Rvn::ReputationAttributeMap& map) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    // An expired address is removed by this lookup and reported as not found.
    auto* entry = ops.lookup<IPRepEntry>("IP" + address_identifier(address));
    if (!entry) return false;
    reputation = entry->reputation_value();
    cls = entry->connectivity_class();
    copy_attributes_out(entry->attributes, map);
    return true;
}

// Attributes of an earlier entry are not carried over: the address ends up with just the ones in
// map.
void HashPaths::SetIpReputation(const std::u16string& address, std::uint16_t reputation, std::int32_t cls,
                                const Rvn::ReputationAttributeMap& map) {
    auto entry = std::make_shared<IPRepEntry>();
    entry->block.reputation = static_cast<std::uint8_t>(reputation & kReputationBits);
    entry->block.state = static_cast<std::uint8_t>(cls & kStateClass);
    entry->block.created = state_->clock->now_seconds();
    for (const auto& [id, value] : map) entry->attributes.set(id, value);
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    IPRepEntry& e = *entry;
    const std::string& key = ops.replace("IP" + address_identifier(address), std::move(entry));
    ops.link_with_eviction(state_->lists[kAddressList], e.link, e, key);
}

void HashPaths::RemoveIpReputation(const std::u16string& address) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    ops.remove("IP" + address_identifier(address));
}

// ---- hashes

bool HashPaths::HasHashReputation(std::span<const std::uint8_t> hash) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    return ops.find<HashRepEntry>("HR" + hex(hash.data(), hash.size())) != nullptr;
}

bool HashPaths::GetHashReputation(std::span<const std::uint8_t> hash, std::uint16_t& reputation, std::int32_t& cls,
                                  Rvn::ReputationAttributeMap& map) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    // The true makes an expired entry be erased without a prune request; the sets are pruned by
    // file entries, not by hash entries.
    auto* entry = ops.lookup<HashRepEntry>("HR" + hex(hash.data(), hash.size()), true);
    if (!entry) return false;
    reputation = entry->reputation_value();
    cls = entry->connectivity_class();
    copy_attributes_out(entry->attributes, map);
    return true;
}

void HashPaths::SetHashReputation(std::span<const std::uint8_t> hash, std::uint16_t reputation, std::int32_t cls,
                                  const Rvn::ReputationAttributeMap& map) {
    auto entry = std::make_shared<HashRepEntry>();
    entry->block.reputation = static_cast<std::uint8_t>(reputation & kReputationBits);
    entry->block.state = static_cast<std::uint8_t>(cls & kStateClass);
    entry->block.created = state_->clock->now_seconds();
    for (const auto& [id, value] : map) entry->attributes.set(id, value);
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    // No linking follows, so the list capacities do not bound the number of hash entries.
    ops.replace("HR" + hex(hash.data(), hash.size()), std::move(entry));
}

// Merges attributes, with the new value winning: old {1: a, 2: b} and new {2: c} give {1: a, 2:
// c}. Reputation and class come from the call alone. An expired old entry reads as missing and
// adds nothing.
void HashPaths::UpdateHashReputation(std::span<const std::uint8_t> hash, std::uint16_t reputation, std::int32_t cls,
                                     const Rvn::ReputationAttributeMap& map) {
    // Held over the read and the write, so no other thread can change the entry in between. The
    // nested calls lock again, which the recursive mutex allows.
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    std::uint16_t old_reputation = 0;
    std::int32_t old_class = 0;
    Rvn::ReputationAttributeMap merged;
    if (GetHashReputation(hash, old_reputation, old_class, merged)) {
        for (const auto& [id, value] : map) merged[id] = value;
        SetHashReputation(hash, reputation, cls, merged);
    } else {
        SetHashReputation(hash, reputation, cls, map);
    }
}

void HashPaths::RemoveHashReputation(std::span<const std::uint8_t> hash) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    ops.erase_key("HR" + hex(hash.data(), hash.size()));
}

// ---- hash sets

void HashPaths::AddHashPath(const std::uint8_t* hash, std::uint32_t kind, const std::u16string& path) {
    if (kind != 3 && kind != 4) return;
    std::string member;
    if (!path_identifier(path, member)) return;
    const std::string key = (kind == 3 ? "FH" : "CH") + hex(hash, 20);
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    auto it = map_.find(key);
    if (it != map_.end()) {
        // Adding to an existing set does not move it in its list; only collect_by_type counts as a
        // use.
        if (auto* set = dynamic_cast<SetOfFileSaver*>(it->second.get())) set->members.insert(std::move(member));
        return;
    }
    std::shared_ptr<SetOfFileSaver> set;
    if (kind == 3)
        set = std::make_shared<FileHashEntry>();
    else
        set = std::make_shared<CertHashEntry>();
    set->members.insert(std::move(member));
    // Taken while the pointer still owns the set, as it is moved into the map on the next line.
    SetOfFileSaver& s = *set;
    const std::string& stored = map_.emplace(key, std::move(set)).first->first;
    ops.link_with_eviction(state_->lists[kSetList], s.link, s, stored);
}

void HashPaths::collect_by_type(const std::uint8_t* hash, std::size_t length, std::uint32_t kind,
                                std::vector<std::u16string>& out) {
    // Emptied before the checks, so a wrong kind, another length or an unknown hash all give an
    // empty result.
    out.clear();
    if ((kind != 3 && kind != 4) || (length != 16 && length != 20 && length != 32)) return;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto it = map_.find((kind == 3 ? "FH" : "CH") + hex(hash, length));
    if (it == map_.end()) return;
    auto* set = dynamic_cast<SetOfFileSaver*>(it->second.get());
    if (!set) return;
    for (const std::string& m : set->members) out.push_back(host::text::to_utf16(m));
    state_->lists[kSetList].move_to_front(set->link);
}

void HashPaths::remove_hash_set(const std::uint8_t* hash, std::size_t length, std::uint32_t kind) {
    if ((kind != 3 && kind != 4) || (length != 16 && length != 20 && length != 32)) return;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    const std::string key = (kind == 3 ? "FH" : "CH") + hex(hash, length);
    // The typed find makes sure that only a set is removed under this key.
    if (ops.find<SetOfFileSaver>(key)) ops.remove(key);
}

// A member is the identifier of a path and stays as long as "FR" plus that identifier is in the
// map. With members a and b and only "FR" + a cached, b is dropped and the set stays.
void HashPaths::prune_sets() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    // A set emptied here goes; one that was empty before stays.
    const std::size_t emptied = ops.erase_if([&](const std::string& key, QrxHashEntry& entry) {
        // The cheap prefix test spares the other kinds a dynamic cast.
        if (key.compare(0, 2, "FH") != 0 && key.compare(0, 2, "CH") != 0) return false;
        auto* set = dynamic_cast<SetOfFileSaver*>(&entry);
        if (!set || set->members.empty()) return false;
        std::erase_if(set->members, [&](const std::string& member) { return map_.count("FR" + member) == 0; });
        return set->members.empty();
    });
    // Repeats are spaced by the prune interval, so the thread does not spin on its own requests.
    if (emptied) request_prune();
}

// ---- file entries

HashPaths::FileRepEntry* HashPaths::find_file_entry(const std::string& utf8_path) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    return ops.lookup<FileRepEntry>("FR" + utf8_path);
}

namespace {

// The history lives in its own "SH" entry and is added to copies when they are read. Without such
// an entry any copy of the attribute that came along is removed, so the answer cannot show an
// outdated history.
void add_scan_history_attribute(HashPaths::EntryMap& map, const std::string& id, HashPaths::AttributeMap& attributes) {
    auto it = map.find("SH" + id);
    auto* record = it == map.end() ? nullptr : dynamic_cast<HashPaths::ScanHistoryEntry*>(it->second.get());
    if (record)
        attributes.set(HashPaths::kScanHistoryAttribute, scan_history_value(record->block));
    else
        attributes.erase(HashPaths::kScanHistoryAttribute);
}

}  // namespace

bool HashPaths::GetFileReputation(const std::u16string& path, std::uint16_t& reputation, std::int32_t& cls,
                                  Rvn::ReputationAttributeMap* map) {
    std::string id;
    if (!path_identifier(path, id)) return false;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    FileRepEntry* entry = find_file_entry(id);
    if (!entry) return false;
    reputation = entry->reputation_value();
    cls = entry->connectivity_class();
    if (map) {
        // A copy, because the history is meant for the caller and must not be written into the
        // cached entry. Without a map this work is skipped.
        AttributeMap copy = entry->attributes;
        add_scan_history_attribute(map_, id, copy);
        copy_attributes_out(copy, *map);
    }
    return true;
}

// Hands out a copy that can be changed without the lock; put_file_reputation brings changes back.
bool HashPaths::get_file_entry(const std::u16string& path, FileRepEntry& out) {
    std::string id;
    if (!path_identifier(path, id)) return false;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    FileRepEntry* entry = find_file_entry(id);
    if (!entry) return false;
    out.copy_reputation(*entry, false);
    add_scan_history_attribute(map_, id, out.attributes);
    return true;
}

// The entry is also an output: it can take over a final reputation from the cache, and with
// record_scan it receives the updated scan history. False means that the path has no identifier or
// that the key holds another kind of entry.
bool HashPaths::put_file_reputation(const std::u16string& path, FileRepEntry& entry, bool record_scan) {
    std::string id;
    if (!path_identifier(path, id)) return false;
    const std::string key = "FR" + id;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    std::uint64_t cached_usn = 0;
    auto it = map_.find(key);
    if (it == map_.end()) {
        auto created = std::make_shared<FileRepEntry>();
        // The USN is the one the record brings from its scan's start, never one read now: a
        // file written during its scan must not pass the USN check as the file judged.
        created->copy_reputation(entry, false);
        // Read before linking, because link_file_entry may push the new entry straight out of the
        // map again.
        cached_usn = created->block.usn;
        FileRepEntry& e = *created;
        const std::string& stored = map_.emplace(key, std::move(created)).first->first;
        ops.link_file_entry(e, stored);
    } else {
        auto* cached = dynamic_cast<FileRepEntry*>(it->second.get());
        if (!cached) return false;
        // A final reputation is not replaced by one that is not final. With final 10 cached (byte
        // 138) and 60 arriving, the entry takes 138 and the reason bits of both are joined. The
        // rest of the incoming record is still passed on to the cached one.
        if (cached->is_final() && !entry.is_final()) {
            entry.block.reputation = cached->block.reputation;
            entry.block.reason_bits |= cached->block.reason_bits;
        }
        cached->copy_reputation(entry, true);
        cached_usn = cached->block.usn;
        ops.touch_file_entry(*cached, it->first);
    }
    if (record_scan) {
        const std::uint8_t r = entry.reputation_value();
        const std::string history = "SH" + id;
        // History is kept for reputations 50 to 85 of files off the network. A result of 49 or 86,
        // or a network file, erases the record, so a later count starts anew.
        if (r < 50 || r > 85 || (entry.block.state & kStateNetworkFile)) {
            ops.erase_key(history);
        } else {
            // An existing record keeps the USN it was made with; only a new one takes the USN of
            // the cached entry.
            auto* record = ops.find<ScanHistoryEntry>(history);
            const std::uint64_t now = state_->clock->now_seconds();
            if (record)
                record->record_scan(r, entry.block.scan_flags, now);
            else if (!map_.count(history))
                map_.emplace(history, std::make_shared<ScanHistoryEntry>(r, entry.block.scan_flags, cached_usn, now));
            add_scan_history_attribute(map_, id, entry.attributes);
        }
    }
    return true;
}

// Reads the entry into a copy, adds the items and puts the copy back, all under one hold so that
// no other writer comes between.
void HashPaths::store_file_reputation(const std::u16string& path, std::uint64_t count, const Rvn::RvnItem* items,
                                      bool* found, bool* accepted, bool erase_empty) {
    // Both results are optional and cleared first, so they read false on the early return below.
    if (found) *found = false;
    if (accepted) *accepted = false;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // A file seen for the first time gets an entry of its own: what the providers learnt of
    // it (version strings, an image's digests) is kept for its next start.
    FileRepEntryBuilder copy;
    const bool existed = get_file_entry(path, copy);
    if (!existed) copy.block.created = state_->clock->now_seconds();
    if (found) *found = existed;
    const bool ok = copy.add_attributes(count, items, erase_empty);
    // No entry is made for an unseen file when nothing of the items was kept; accepted then stays
    // false.
    if (!existed && copy.attributes.empty()) return;
    if (accepted) *accepted = ok;
    // Adding attributes is no scan, so the scan history is left as it is.
    put_file_reputation(path, copy, false);
}

// Only the "FR" entry goes; the scan history has its own call, and hash sets lose the path at the
// next prune.
void HashPaths::remove_file_reputation(const std::u16string& path) {
    std::string id;
    if (!path_identifier(path, id)) return;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    if (ops.find<FileRepEntry>("FR" + id)) ops.remove("FR" + id);
}

void HashPaths::remove_all_file_entries() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    // Sets and scan histories stay. A single prune request after the walk stands for all removed
    // entries.
    const std::size_t removed = ops.erase_if([](const std::string&, QrxHashEntry& e) {
        return dynamic_cast<FileRepEntry*>(&e) || dynamic_cast<FileParentRepEntry*>(&e);
    });
    if (removed) request_prune();
}

// Both bounds are included and compared with the 7-bit reputation, so a final entry is judged like
// any other. With low above high nothing matches.
std::size_t HashPaths::remove_file_entries_in(std::uint8_t low, std::uint8_t high) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    const std::size_t removed = ops.erase_if([&](const std::string& key, QrxHashEntry& entry) {
        auto* e = key.compare(0, 2, "FR") == 0 ? dynamic_cast<FileRepEntry*>(&entry) : nullptr;
        return e && e->reputation_value() >= low && e->reputation_value() <= high;
    });
    if (removed) request_prune();
    return removed;
}

// Takes effect once, by removing the file entries whose reputation lies from low to high; the
// limits are not stored. The clamp comes before the cast because 256 would otherwise turn into 0.
bool HashPaths::set_limits(std::uint32_t low, std::uint32_t high, std::uint32_t) {
    remove_file_entries_in(static_cast<std::uint8_t>(std::min<std::uint32_t>(low, 255)),
                           static_cast<std::uint8_t>(std::min<std::uint32_t>(high, 255)));
    return true;
}

// ---- parents

bool HashPaths::get_parent_reputation(const std::u16string& path, FileParentBlock& out) {
    std::string id;
    if (!path_identifier(path, id)) return false;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    // Uses find and not lookup, so parent records are returned without an expiry test; a hit still
    // makes them the newest.
    auto* entry = ops.find<FileParentRepEntry>("PR" + id);
    if (!entry) return false;
    out = entry->block;
    state_->lists[kParentList].move_to_front(entry->link);
    return true;
}

// Only the block is taken from the caller's entry. The stored entry has its own link, which must
// not be overwritten by a copy.
void HashPaths::put_parent_reputation(const std::u16string& path, const FileParentRepEntry& entry) {
    std::string id;
    if (!path_identifier(path, id)) return;
    const std::string key = "PR" + id;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    auto it = map_.find(key);
    if (it != map_.end()) {
        if (auto* cached = dynamic_cast<FileParentRepEntry*>(it->second.get())) {
            cached->block = entry.block;
            state_->lists[kParentList].move_to_front(cached->link);
        }
        return;
    }
    auto created = std::make_shared<FileParentRepEntry>();
    created->block = entry.block;
    FileParentRepEntry& e = *created;
    const std::string& stored = map_.emplace(key, std::move(created)).first->first;
    ops.link_with_eviction(state_->lists[kParentList], e.link, e, stored);
}

// ---- scan history

bool HashPaths::get_scan_history(const std::u16string& path, std::uint64_t& usn, Rvn::RvnItem& item) {
    std::string id;
    if (!path_identifier(path, id)) return false;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    auto it = map_.find("SH" + id);
    if (it == map_.end()) return false;
    auto* record = dynamic_cast<ScanHistoryEntry*>(it->second.get());
    std::uint64_t current = 0;
    const bool read = record && record->block.usn != 0 &&
                      (state_->options.usn_reader ? state_->options.usn_reader(path, current)
                                                  : read_file_usn(path, current));
    if (!read || current != record->block.usn) {
        ops.erase(it);
        return false;
    }
    usn = record->block.usn;
    item.id = kScanHistoryAttribute;
    item.value = scan_history_value(record->block);
    return true;
}

void HashPaths::remove_scan_history(const std::u16string& path) {
    std::string id;
    if (!path_identifier(path, id)) return;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    ops.erase_key("SH" + id);
}

// ---- downloads

bool HashPaths::lookup_download(const std::uint8_t* sha1, DownloadRecord& out) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    State& s = *state_;
    if (!s.downloads) return false;
    auto it = map_.find("UR" + hex(sha1, 20));
    if (it == map_.end()) return false;
    auto* entry = dynamic_cast<MruDownloadReputations::HashEntry*>(it->second.get());
    if (!entry) return false;
    out = *entry->position;
    s.downloads->touch(*entry);
    return true;
}

// Times here are 32-bit seconds. The values 0 and 0xFFFFFFFF are copied as they are, so that the
// later comparison sees the first as past and the second as not yet reached.
void HashPaths::set_expiry(DownloadRecord& record, std::uint32_t ttl) {
    record.ttl = ttl;
    if (ttl == 0 || ttl == 0xFFFFFFFF) {
        record.expires = ttl;
        return;
    }
    // Added in 64 bits and held at the largest value: 1700000000 plus 3600 gives 1700003600, while
    // a sum too large for 32 bits does not wrap into the past.
    const std::uint64_t sum = (state_->clock->now_seconds() & 0xFFFFFFFF) + ttl;
    record.expires = sum > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(sum);
}

void HashPaths::store_download(const std::uint8_t* sha1, const DownloadRecord& record) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    State& s = *state_;
    if (!s.downloads) {
        auto list = std::make_shared<MruDownloadReputations>();
        list->capacity = s.options.download_capacity;
        // Kept before the pointer is moved into the map, which owns the list from the next line
        // on.
        s.downloads = list.get();
        map_[kDownloadListKey] = std::move(list);
    }
    const std::string key = "UR" + hex(sha1, 20);
    auto it = map_.find(key);
    auto* entry = it == map_.end() ? nullptr : dynamic_cast<MruDownloadReputations::HashEntry*>(it->second.get());
    if (entry) {
        // A known record is updated field by field where it stands. Its SHA-1 is not touched,
        // since trim builds the map key from it.
        DownloadRecord& held = *entry->position;
        held.ttl = record.ttl;
        held.expires = record.expires;
        held.lookup_key = record.lookup_key;
        held.reputation = record.reputation;
        s.downloads->touch(*entry);
        return;
    }
    auto created = std::make_shared<MruDownloadReputations::HashEntry>();
    DownloadRecord copy = record;
    // The hash of the call goes into the record whatever the caller's record holds, so that trim
    // finds the right "UR" entry.
    std::memcpy(copy.sha1, sha1, 20);
    s.downloads->push_front(*created, copy);
    map_[key] = std::move(created);
    // Must come after the insert into the map: with capacity 0 the new record itself is trimmed,
    // and its entry has to be there to be erased with it.
    s.downloads->trim(*this);
}

// Answers from the held record while that is fresh, else asks the lookup callback. An unknown hash
// gives false and is not looked up.
bool HashPaths::GetDownloadReputation(const std::uint8_t* sha1, std::uint16_t& reputation) {
    DownloadRecord record;
    if (!lookup_download(sha1, record)) return false;
    const LookupCallback& lookup = state_->options.lookup;
    const std::uint32_t now = static_cast<std::uint32_t>(state_->clock->now_seconds() & 0xFFFFFFFF);
    // Reputation 0 is asked again each time, even before its expiry. Without a callback any held
    // record is the answer, however old.
    if (!lookup || (record.reputation != 0 && record.expires >= now)) {
        reputation = record.reputation;
        return true;
    }
    // The cloud answer may take long: other cache users must not wait for it.
    std::uint16_t fresh = 0;
    std::int32_t ttl = 0;
    // A failed lookup still returns true with the old reputation.
    if (lookup(record.lookup_key, fresh, ttl) != 0) {
        reputation = record.reputation;
        return true;
    }
    record.reputation = fresh;
    // A ttl of -1 means that the answer brought none: the record's former ttl is used again,
    // counted from now.
    set_expiry(record, ttl == -1 ? record.ttl : static_cast<std::uint32_t>(ttl));
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        // Refresh only a record that is still listed: a lookup never adds one.
        if (state_->downloads && map_.count("UR" + hex(sha1, 20))) store_download(sha1, record);
    }
    reputation = fresh;
    return true;
}

// ---- the attribute providers' view

namespace {

// The map key supplies the id, and the id inside the item is not read.
Rvn::ReputationAttributeMap from_items(const Rvn::AttributeMap& map) {
    Rvn::ReputationAttributeMap out;
    for (const auto& [id, item] : map) out.emplace(id, item.value);
    return out;
}

// The id is written twice, as the key and into the item, so that an item taken out of the map
// still knows its attribute.
void to_items(const Rvn::ReputationAttributeMap& map, Rvn::AttributeMap& out) {
    out.clear();
    for (const auto& [id, value] : map) {
        Rvn::RvnItem item;
        item.id = id;
        item.value = value;
        out.emplace(id, std::move(item));
    }
}

}  // namespace

// The key is the file's hash and not its path, so this reads the "HR" entries.
bool HashPaths::lookup_file(const std::vector<std::uint8_t>& key, std::uint16_t& reputation,
                            std::uint32_t& connectivity, Rvn::AttributeMap& map) {
    Rvn::ReputationAttributeMap found;
    std::int32_t cls = 0;
    if (!GetHashReputation(std::span<const std::uint8_t>(key), reputation, cls, found)) return false;
    connectivity = static_cast<std::uint32_t>(cls);
    to_items(found, map);
    return true;
}

void HashPaths::store_file(const std::vector<std::uint8_t>& key, std::uint16_t reputation, std::uint32_t connectivity,
                           const Rvn::AttributeMap& map) {
    SetHashReputation(std::span<const std::uint8_t>(key), reputation, static_cast<std::int32_t>(connectivity),
                      from_items(map));
}

bool HashPaths::lookup_certificate(const std::vector<std::uint8_t>& key, std::uint16_t& reputation,
                                   std::uint32_t& connectivity, Rvn::AttributeMap& map) {
    // GetCertReputation reads 20 bytes from the pointer, so any other size must be turned away
    // first.
    if (key.size() != 20) return false;
    Rvn::ReputationAttributeMap found;
    std::int32_t cls = 0;
    if (!GetCertReputation(key.data(), reputation, cls, found)) return false;
    connectivity = static_cast<std::uint32_t>(cls);
    to_items(found, map);
    return true;
}

void HashPaths::store_certificate(const std::vector<std::uint8_t>& key, std::uint16_t reputation,
                                  std::uint32_t connectivity, const Rvn::AttributeMap& map) {
    // A key of another size is ignored without a report.
    if (key.size() != 20) return;
    SetCertReputation(key.data(), reputation, static_cast<std::int32_t>(connectivity), from_items(map));
}

bool HashPaths::lookup_ip(const std::u16string& address, std::uint16_t& reputation, std::uint32_t& connectivity,
                          Rvn::AttributeMap& map) {
    Rvn::ReputationAttributeMap found;
    std::int32_t cls = 0;
    if (!GetIpReputation(address, reputation, cls, found)) return false;
    connectivity = static_cast<std::uint32_t>(cls);
    to_items(found, map);
    return true;
}

void HashPaths::store_ip(const std::u16string& address, std::uint16_t reputation, std::uint32_t connectivity,
                         const Rvn::AttributeMap& map) {
    SetIpReputation(address, reputation, static_cast<std::int32_t>(connectivity), from_items(map));
}

// Despite sharing its name with the span overload, this one answers from the download records
// ("UR") and may call the lookup callback; it does not read "HR" entries.
bool HashPaths::GetHashReputation(const std::uint8_t sha1[20], std::uint16_t& value) {
    return GetDownloadReputation(sha1, value);
}

bool HashPaths::GetFileReputation(const std::u16string& path, std::uint16_t& reputation, std::uint32_t& connectivity,
                                  Rvn::AttributeMap* map) {
    Rvn::ReputationAttributeMap found;
    std::int32_t cls = 0;
    // Attributes are collected only when the caller gave a map to fill.
    if (!GetFileReputation(path, reputation, cls, map ? &found : nullptr)) return false;
    connectivity = static_cast<std::uint32_t>(cls);
    if (map) to_items(found, *map);
    return true;
}

// Note the swapped order of count and items against the longer overload. The caller learns neither
// whether the file was known nor whether the items were accepted.
void HashPaths::store_file_reputation(const std::u16string& path, const Rvn::RvnItem* items, std::uint32_t count) {
    store_file_reputation(path, count, items, nullptr, nullptr, false);
}

void HashPaths::AddCertificateFile(const std::uint8_t certificate_sha1[20], const std::u16string& path) {
    AddHashPath(certificate_sha1, 4, path);
}

// ---- the provider's view

std::uint64_t HashPaths::entry_count() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // Counts every kind, the entry that owns the download list included.
    return map_.size();
}

std::uint64_t HashPaths::last_change_time() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return state_->last_change;
}

void HashPaths::set_last_change_time(std::uint64_t time) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    state_->last_change = time;
}

// Lists and download pointer are let go before the map, since both refer to memory the entries
// own. Capacities are kept. The rehash reserves buckets so that a following load does not have to
// grow the table step by step.
void HashPaths::clear() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    for (auto& list : state_->lists) list.reset(list.capacity());
    state_->downloads = nullptr;
    map_.clear();
    map_.rehash(65536);
}

void HashPaths::rebuild_lists() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    HASH_PATHS_OPS;
    // Collect first: linking may push entries out of the map.
    std::vector<std::pair<const std::string*, EntryPtr>> order;
    order.reserve(map_.size());
    // The copied pointers keep evicted entries alive during the loop, but the key strings belong
    // to the map and die with their nodes. The order is the map's, not one of age, so when a list
    // overflows it does not tell which entries were used last.
    for (auto& [key, entry] : map_) order.emplace_back(&key, entry);
    for (auto& [key, entry] : order) {
        // Must precede any use of the key. A count of 1 means that only this vector still holds
        // the entry, so its key string is gone.
        if (entry.use_count() == 1) continue;  // pushed out already
        QrxHashEntry* e = entry.get();
        if (auto* f = dynamic_cast<FileRepEntry*>(e)) {
            // Already linked entries are skipped here and below, so a second call changes nothing.
            // Hash and scan history entries need no link.
            if (!f->file_link.linked()) ops.link_file_entry(*f, *key);
        } else if (auto* p = dynamic_cast<FileParentRepEntry*>(e)) {
            if (!p->link.linked()) ops.link_with_eviction(state_->lists[kParentList], p->link, *p, *key);
        } else if (auto* c = dynamic_cast<CertRepEntry*>(e)) {
            if (!c->link.linked()) ops.link_with_eviction(state_->lists[kCertList], c->link, *c, *key);
        } else if (auto* i = dynamic_cast<IPRepEntry*>(e)) {
            if (!i->link.linked()) ops.link_with_eviction(state_->lists[kAddressList], i->link, *i, *key);
        } else if (auto* set = dynamic_cast<SetOfFileSaver*>(e)) {
            if (!set->link.linked()) ops.link_with_eviction(state_->lists[kSetList], set->link, *set, *key);
        }
    }
}

// Called by the file readers for each entry read. False when the entry is null, is not kept by its
// own load test or has a key already present: an entry in the map wins over the loaded one. No
// list is touched here.
bool HashPaths::insert_loaded(std::string key, EntryPtr entry) {
    if (!entry) return false;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // Only keeps the settings record alive for the test on the next line.
    std::shared_ptr<const CacheSettings> settings;
    if (!entry->keep_on_load(expiry_context(settings))) return false;
    return map_.emplace(std::move(key), std::move(entry)).second;
}

rvn_provider::CacheAttribute to_cache_attribute(std::uint32_t id, const Rvn::RvnComplexItem& v) {
    rvn_provider::CacheAttribute a;
    a.id = id;
    a.type = v.type;
    a.has_value = v.has_value != 0;
    // A value that is not set still reports its id and type.
    if (!a.has_value) return a;
    if (v.owns_payload()) {
        const auto* bytes = static_cast<const std::uint8_t*>(v.payload_bytes());
        const std::size_t n = bytes ? v.length : 0;
        if (v.type == Rvn::ATTR_TYPE_WSTRING && bytes) {
            // Counts whole units, so 7 bytes give 3 characters and the odd byte is dropped.
            // Building the string from c_str then cuts it at the first zero unit.
            std::u16string text(n / 2, u'\0');
            std::memcpy(text.data(), bytes, text.size() * 2);
            a.wide = std::u16string(text.c_str());
        } else if (v.type == Rvn::ATTR_TYPE_CSTRING && bytes) {
            // strnlen bounds the search, because the payload need not end in a zero byte.
            a.narrow = std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), n));
        } else if (bytes) {
            a.bytes.assign(bytes, bytes + n);
        }
    } else {
        a.scalar = v.scalar;
    }
    return a;
}

// The reverse of to_cache_attribute. The type is set first, so an attribute without a value, or of
// a type not in the switch, still keeps its type.
Rvn::RvnComplexItem from_cache_attribute(const rvn_provider::CacheAttribute& a) {
    Rvn::RvnComplexItem v;
    v.set_type(a.type);
    if (!a.has_value) return v;
    switch (a.type) {
    case Rvn::ATTR_TYPE_WSTRING: v.set_wstring(a.wide.c_str()); break;
    case Rvn::ATTR_TYPE_CSTRING: v.set_string(a.narrow.c_str()); break;
    case Rvn::ATTR_TYPE_BUFFER: v.set_payload(a.bytes.data(), a.bytes.size(), Rvn::ATTR_TYPE_BUFFER); break;
    case Rvn::ATTR_TYPE_INT32: v.set_int32(static_cast<std::int32_t>(a.scalar)); break;
    case Rvn::ATTR_TYPE_INT64: v.set_int64(static_cast<std::int64_t>(a.scalar)); break;
    case Rvn::ATTR_TYPE_UINT32: v.set_uint32(static_cast<std::uint32_t>(a.scalar)); break;
    case Rvn::ATTR_TYPE_UINT64: v.set_uint64(a.scalar); break;
    default: break;
    }
    return v;
}


// Unlike store_file_reputation, this makes an entry even when the items leave it without
// attributes. The conversion is done before the lock is taken.
bool HashPaths::store_file_items(const std::u16string& path, const std::vector<rvn_provider::CacheAttribute>& items) {
    std::vector<Rvn::RvnItem> converted(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        converted[i].id = items[i].id;
        converted[i].value = from_cache_attribute(items[i]);
    }
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    FileRepEntryBuilder entry;
    // Only a file not cached yet gets the current time as its creation time.
    if (!get_file_entry(path, entry)) entry.block.created = state_->clock->now_seconds();
    entry.add_attributes(converted.size(), converted.data(), false);
    return put_file_reputation(path, entry, false);
}

// The visitor runs under the lock and in the middle of a walk over the map, so it must not add or
// remove entries.
void HashPaths::for_each_entry(const std::function<void(const rvn_provider::CacheEntryView&)>& visit) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    using View = rvn_provider::CacheEntryView;
    for (const auto& [key, entry] : map_) {
        View view;
        view.key = host::text::to_utf16(key);
        // Stays null for kinds that are neither file nor reputation entries; their view has just
        // the key and the class other.
        const AttributeMap* attributes = nullptr;
        if (auto* f = dynamic_cast<const FileRepEntry*>(entry.get())) {
            view.object_class = View::Class::file;
            view.reputation = f->block.reputation;
            view.flag_byte = f->block.state;
            view.create_epoch = f->block.created;
            view.file_type = f->block.file_type_mask;
            view.reputation_count = f->block.source_count;
            view.rule_flags = f->block.reason_bits;
            view.usn = f->block.usn;
            attributes = &f->attributes;
        } else if (auto* r = dynamic_cast<const ReputationEntry*>(entry.get())) {
            // Address entries come out as other, but their block and attributes are filled in all
            // the same.
            view.object_class = dynamic_cast<const CertRepEntry*>(r) ? View::Class::cert
                                : dynamic_cast<const HashRepEntry*>(r) ? View::Class::hash
                                                                        : View::Class::other;
            view.reputation = r->block.reputation;
            view.flag_byte = r->block.state;
            view.create_epoch = r->block.created;
            attributes = &r->attributes;
        }
        if (attributes)
            for (const auto& [id, value] : *attributes) view.attributes.push_back(to_cache_attribute(id, value));
        visit(view);
    }
}

// ---- the cache file (its format is the cache file's own)

namespace {

// Ties each key prefix to the function that writes the entry's body. The order of the writes is
// the file's layout and must match the reads in add_readers. The download kinds "UM" and "UR" have
// no writer.
void add_writers(CacheFileWriter& w) {
    using E = HashPathsEntries;
    auto set = [](CacheFileWriter& w, const E::SetOfFileSaver& e) { w.write_strings(e.members); };
    w.add_kind<E::FileHashEntry>("FH", set);
    w.add_kind<E::CertHashEntry>("CH", set);
    auto reputation = [](CacheFileWriter& w, const E::ReputationEntry& e) {
        w.write_block(e.block);
        w.write_attributes(e.attributes);
    };
    w.add_kind<E::CertRepEntry>("CR", [reputation](CacheFileWriter& w, const E::CertRepEntry& e) {
        reputation(w, e);
        // The file list comes after the shared block and attributes, and the reader takes it up in
        // the same place.
        w.write_string_u16_map(e.files);
    });
    w.add_kind<E::IPRepEntry>("IP", reputation);
    w.add_kind<E::HashRepEntry>("HR", reputation);
    w.add_kind<E::ScanHistoryEntry>("SH", [](CacheFileWriter& w, const E::ScanHistoryEntry& e) { w.write_block(e.block); });
    w.add_kind<E::FileRepEntry>("FR", [](CacheFileWriter& w, const E::FileRepEntry& e) {
        w.write_block(e.block);
        w.write_attributes(e.attributes);
    });
    w.add_kind<E::FileParentRepEntry>("PR",
                                      [](CacheFileWriter& w, const E::FileParentRepEntry& e) { w.write_block(e.block); });
}

template <class Entry, class Body>
CacheFileReader::Body reader_of(HashPaths& cache, Body body) {
    // The cache is held by reference and so must outlive the reader; load_file keeps both within
    // one call.
    return [&cache, body](CacheFileReader& r, std::string key) {
        auto entry = std::make_shared<Entry>();
        // The body is read in full before the insert is tried, because keep_on_load judges the
        // filled entry. A refused entry is simply dropped, with its bytes already consumed and the
        // stream at the next one.
        body(r, *entry);
        cache.insert_loaded(std::move(key), std::move(entry));
    };
}

// Counterpart of add_writers: a field added there has to be read here at the same place, or what
// follows it is misread.
void add_readers(CacheFileReader& r, HashPaths& cache) {
    using E = HashPathsEntries;
    auto set = [](CacheFileReader& r, E::SetOfFileSaver& e) {
        r.read_strings([&](std::string member) { e.members.insert(std::move(member)); });
    };
    r.add_kind("FH", reader_of<E::FileHashEntry>(cache, set));
    r.add_kind("CH", reader_of<E::CertHashEntry>(cache, set));
    auto reputation = [](CacheFileReader& r, E::ReputationEntry& e) {
        r.read_block(e.block);
        r.read_attributes(e.attributes);
    };
    r.add_kind("CR", reader_of<E::CertRepEntry>(cache, [reputation](CacheFileReader& r, E::CertRepEntry& e) {
                   reputation(r, e);
                   // emplace keeps the first value when a file name occurs twice.
                   r.read_string_u16_map([&](std::string file, std::uint16_t v) { e.files.emplace(std::move(file), v); });
               }));
    r.add_kind("IP", reader_of<E::IPRepEntry>(cache, reputation));
    r.add_kind("HR", reader_of<E::HashRepEntry>(cache, reputation));
    r.add_kind("SH", reader_of<E::ScanHistoryEntry>(cache, [](CacheFileReader& r, E::ScanHistoryEntry& e) {
                   r.read_block(e.block);
               }));
    r.add_kind("FR", reader_of<E::FileRepEntry>(cache, [](CacheFileReader& r, E::FileRepEntry& e) {
                   r.read_block(e.block);
                   r.read_attributes(e.attributes);
               }));
    r.add_kind("PR", reader_of<E::FileParentRepEntry>(cache, [](CacheFileReader& r, E::FileParentRepEntry& e) {
                   r.read_block(e.block);
               }));
}

}  // namespace

// A header time of 0 stands for the last change time the cache already knows.
std::int32_t HashPaths::save_file(const std::u16string& path, std::uint64_t header_time) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (header_time == 0) header_time = state_->last_change;
    CacheFileStream stream(path, CacheFileStream::Mode::Write);
    CacheFileWriter writer(stream);
    add_writers(writer);
    std::string text;
    return save_cache_file(
        writer, header_time,
        [&](CacheFileWriter& w) {
            // Each entry decides itself whether it is written, so the file may hold fewer entries
            // than the map.
            for (const auto& [key, entry] : map_)
                if (entry->is_to_be_saved()) w.write_entry(key, *entry);
        },
        &text);
}

// The entries go into the map as they are read and are not taken back here when the result reports
// a failure; the caller can call clear for that. On success rebuild_lists has to follow, as
// nothing is linked yet.
std::int32_t HashPaths::load_file(const std::u16string& path, std::uint64_t& last_change, std::uint32_t) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    CacheFileStream stream(path, CacheFileStream::Mode::Read);
    CacheFileReader reader(stream);
    add_readers(reader, *this);
    std::string text;
    std::uint64_t read_time = state_->last_change;  // kept when the header cannot be read
    const int result = load_cache_file(reader, read_time, &text);
    // Set whatever the result is, so the cache and the caller see the same time even after a
    // failed load.
    state_->last_change = read_time;
    last_change = read_time;
    return result;
}
