// Doubles of what the attribute providers meet: a data provider host that keeps the
// registrations and collects as the engine's host does, an in-memory reputation cache, a
// communicator answering lookups from a JSON fixture, telemetry and statistics that
// record, and a stream over bytes.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "reputation/engine/item_ids.h"
#include "reputation/engine/providers/attributes/services.h"
#include "reputation/engine/providers/attributes/trust_providers.h"
#include "reputation/engine/providers/host/data_provider.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/programs/engine_records.h"

namespace providers_test {

using namespace Rvn;

// The low four bits of an id are the type of its value, so the item gets its type from there:
// 0x2021A8 gives 8 and 0x2028A5 gives 5. No payload is put in; the callers set one, or have
// GetAttribute fill the item.
inline RvnItem typed(std::uint32_t id) {
    RvnItem item;
    item.id = id;
    item.value.set_type(static_cast<std::uint8_t>(id & 0xF));
    return item;
}

// The attributes a certificate object holds once the signature provider built it.
inline void describe_certificate(IRvnBaseObject& certificate) {
    // One byte of 9 and nineteen zeros, stored under both buffer ids below, so certificates
    // described here do not differ in these attributes.
    const std::uint8_t key[20] = {9};
    for (std::uint32_t id : {0x2021A8u, 0x2024A8u}) {
        RvnItem item = typed(id);
        item.value.set_payload(key, sizeof key, ATTR_TYPE_BUFFER);
        certificate.SetAttribute(item);
    }
    for (std::uint32_t id : {0x201EA6u, 0x2022A6u}) {
        RvnItem item = typed(id);
        item.value.set_wstring(u"Example Signer");
        certificate.SetAttribute(item);
    }
    for (std::uint32_t id : {0x2028A5u, 0x2029A5u}) {
        RvnItem item = typed(id);
        item.value.set_uint64(1700000000);
        certificate.SetAttribute(item);
    }
}

// The payload bytes as a vector that outlives the item; a value without a payload gives an empty
// one.
inline std::vector<std::uint8_t> bytes_of(const RvnItem& item) {
    const auto* p = static_cast<const std::uint8_t*>(item.value.payload_bytes());
    return p ? std::vector<std::uint8_t>(p, p + item.value.length) : std::vector<std::uint8_t>{};
}

// Registrations by id (the first keeps it) and the collection of missing attributes
// through them; a process object's request for another kind goes to its image file.
class TestHost final : public IRvnDataProviderHost {
public:
    // Works through the required items in order and stops at the first that cannot be had, so
    // items before it may already be filled. A null object gives 1, an id nobody registered or an
    // object of the wrong kind gives 2, and a provider's own failure code is passed on. The
    // optional items and the last argument are ignored.
    std::uint32_t Collect(RuleRunRecord* run, IRvnBaseObject* object, RvnItem* required, std::uint32_t n,
                          RvnItem*, std::uint32_t, std::uint64_t) override {
        if (!object) return 1;
        for (std::uint32_t i = 0; i < n; ++i) {
            // GetAttribute fills the caller's item when the object holds the attribute, so such an
            // id costs no provider call and does not count in `calls`.
            if (object->GetAttribute(required[i]) == 0) continue;
            // The host answers this id itself with a fixed version, so no provider has to be
            // registered for it. The value is stored on the object first and then read back, which
            // fills the caller's item.
            if (required[i].id == RVN_ITEM_ID_VERSION_CONTENT) {
                RvnItem version;
                version.id = RVN_ITEM_ID_VERSION_CONTENT;
                version.value.set_uint64(0x0002000100040000);
                if (object->SetAttribute(version) || object->GetAttribute(required[i])) return 2;
                continue;
            }
            RvnDataProviderRegistrationType reg;
            {
                // The registration is copied out and the lock dropped before the callback runs. A
                // provider may collect through this host again, and a second lock of this mutex by
                // the same thread would deadlock.
                std::lock_guard guard(lock_);
                auto it = registrations_.find(required[i].id);
                if (it == registrations_.end()) return 2;
                reg = it->second;
            }
            // Kinds are compared with the registration. A process is swapped for its image object,
            // so the provider works on the image and the required item is filled from there. Hash
            // and file objects pass even when the registered kind differs; other mismatches answer
            // 2.
            if (object->GetObjectType() != reg.object_kind && object->GetObjectType() == kObjectProcess) {
                auto* process = dynamic_cast<IRvnProcessObject*>(object);
                object = process ? process->GetImageObject() : nullptr;
                if (!object) return 2;
            } else if (object->GetObjectType() != reg.object_kind && object->GetObjectType() != kObjectHash &&
                       object->GetObjectType() != kObjectFile) {
                return 2;
            }
            // The key carries the registered key id and the type from its low four bits. Its value
            // is filled in for the name key alone, so a provider registered under another key id
            // gets that key without a value and has to read it from the object.
            RvnItem key;
            key.id = reg.key_id;
            if (reg.key_id) key.value.set_type(static_cast<std::uint8_t>(reg.key_id & 0xF));
            if (reg.key_id == RVN_ITEM_ID_NAME) key.value.set_wstring(object->GetName());
            std::uint32_t count = 0;
            RvnItem* items = nullptr;
            RvnProviderDetails details;
            {
                // Counted before the call, so a provider that fails is counted too.
                std::lock_guard guard(lock_);
                ++calls[reg.provider_number];
            }
            // The callback gets the object's actual kind, not the registered one, so a provider
            // can tell a hash object from a file.
            std::uint32_t r = reg.callback(reg.user_data, run, key, object->GetObjectType(), object,
                                           object->GetFileStream(), &details, &count, &items);
            // On success the item block belongs to this host and is released even when storing one
            // of its items fails. Items without a value are not stored, so they cannot pass for
            // delivered attributes.
            if (r == 0) {
                for (std::uint32_t k = 0; k < count && r == 0; ++k)
                    if (items[k].value.has_value) r = object->SetAttribute(items[k]);
                ComplexItemArray::release(items);
            }
            if (r) return r;
            // A provider may succeed without delivering the id that was asked for; the failed read
            // then becomes the result, and success means that the item is filled.
            if (const std::uint32_t g = object->GetAttribute(required[i])) return g;
        }
        return 0;
    }
    std::uint32_t CollectRequired(RuleRunRecord* run, IRvnBaseObject* object, RvnItem* items,
                                  std::uint32_t n) override {
        return object ? Collect(run, object, items, n, nullptr, 0, 0) : 1;
    }
    std::uint32_t GetHostInfo(RuleRunRecord*, RvnItem*, std::uint32_t) override { return 1; }
    // The optional items are handed on, but Collect does not look at them, so the required ones
    // alone decide the result.
    std::uint32_t CollectWithOptional(RuleRunRecord* run, IRvnBaseObject* object, RvnItem* items, std::uint32_t n,
                                      RvnItem* optional, std::uint32_t m) override {
        return object ? Collect(run, object, items, n, optional, m, 0) : 1;
    }
    // Files one copy of the record under each attribute id. A null record or one without
    // attributes is refused with 1 and does not count towards `refuse_after`.
    std::uint32_t RegisterProvider(const RvnDataProviderRegistrationType* record) override {
        if (!record || !record->count) return 1;
        std::lock_guard guard(lock_);
        for (std::uint32_t i = 0; i < record->count; ++i) {
            RvnDataProviderRegistrationType copy = *record;
            // The attribute array belongs to the caller and may be gone by the time the copy is
            // used, so the copy does not point at it.
            copy.attributes = nullptr;
            // emplace leaves an existing entry alone: when two providers name the same id, the one
            // registered first goes on serving it.
            registrations_.emplace(record->attributes[i].id, copy);
        }
        // With 1, the first call returns 0 and leaves 0, and the second returns 9. The default of
        // -1 moves away from 0, so nothing is refused. The ids of a refused call are already filed
        // at this point.
        return refuse_after-- == 0 ? 9 : 0;
    }
    // Reports success but leaves the registrations in place; ClearRegistrations is what empties
    // the map.
    std::uint32_t UnregisterProvider(const RvnDataProviderRegistrationType*) override { return 0; }
    std::uint64_t GetContentVersion() override { return 0; }
    void SetContentVersion(std::uint64_t) override {}
    std::uint32_t ClearRegistrations() override {
        std::lock_guard guard(lock_);
        registrations_.clear();
        return 0;
    }
    // The provider number that serves an id (0: none).
    std::uint32_t served_by(std::uint32_t id) {
        std::lock_guard guard(lock_);
        auto it = registrations_.find(id);
        return it == registrations_.end() ? 0 : it->second.provider_number;
    }

    std::map<std::uint32_t, int> calls;  // by provider number, under the lock
    int refuse_after = -1;  // the nth RegisterProvider (from 0) answers 9

private:
    std::mutex lock_;
    std::map<std::uint32_t, RvnDataProviderRegistrationType> registrations_;
};

// What the file, certificate, address and path maps keep for a key. Hash and pair reputations are
// bare 16-bit values in maps of their own.
struct CacheEntry {
    std::uint16_t reputation = 0;
    std::uint32_t connectivity = 0;
    AttributeMap map;
};

// One lock guards all the maps, and the methods take it themselves. The maps are public so that
// tests can prepare and inspect them; a test that does so directly should wait until its threads
// have joined.
class MemoryCache final : public IReputationCache {
public:
    bool lookup_file(const std::vector<std::uint8_t>& key, std::uint16_t& r, std::uint32_t& c,
                     AttributeMap& m) override {
        return find(files, key, r, c, m);
    }
    // Replaces the whole entry, attributes included, unlike store_file_reputation, which merges
    // item by item.
    void store_file(const std::vector<std::uint8_t>& key, std::uint16_t r, std::uint32_t c,
                    const AttributeMap& m) override {
        std::lock_guard g(lock);
        files[key] = {r, c, m};
    }
    bool lookup_certificate(const std::vector<std::uint8_t>& key, std::uint16_t& r, std::uint32_t& c,
                            AttributeMap& m) override {
        return find(certificates, key, r, c, m);
    }
    void store_certificate(const std::vector<std::uint8_t>& key, std::uint16_t r, std::uint32_t c,
                           const AttributeMap& m) override {
        std::lock_guard g(lock);
        certificates[key] = {r, c, m};
    }
    bool lookup_ip(const std::u16string& key, std::uint16_t& r, std::uint32_t& c, AttributeMap& m) override {
        return find(ips, key, r, c, m);
    }
    void store_ip(const std::u16string& key, std::uint16_t r, std::uint32_t c, const AttributeMap& m) override {
        std::lock_guard g(lock);
        ips[key] = {r, c, m};
    }
    // No method of this class writes `hashes`, so a test puts the entries in itself, keyed by the
    // 20 raw bytes.
    bool GetHashReputation(const std::uint8_t sha1[20], std::uint16_t& value) override {
        std::lock_guard g(lock);
        auto it = hashes.find(std::vector<std::uint8_t>(sha1, sha1 + 20));
        if (it == hashes.end()) return false;
        value = it->second;
        return true;
    }
    // `m` may be null when the caller wants the numbers alone. On a miss no output is touched.
    bool GetFileReputation(const std::u16string& path, std::uint16_t& r, std::uint32_t& c,
                           AttributeMap* m) override {
        std::lock_guard g(lock);
        auto it = paths.find(path);
        if (it == paths.end()) return false;
        r = it->second.reputation;
        c = it->second.connectivity;
        if (m) *m = it->second.map;
        return true;
    }
    // Merges by item id: a later item with the same id replaces the earlier one and the others
    // stay. Reputation and connectivity of the entry are not changed, so they are 0 for a path
    // first seen here. A call with no items creates no entry but still counts in `path_stores`.
    void store_file_reputation(const std::u16string& path, const RvnItem* items, std::uint32_t count) override {
        std::lock_guard g(lock);
        ++path_stores;
        for (std::uint32_t i = 0; i < count; ++i) paths[path].map[items[i].id] = items[i];
    }
    // Appends without looking for duplicates, so a repeated report shows up as a second element.
    void AddCertificateFile(const std::uint8_t cert[20], const std::u16string& path) override {
        std::lock_guard g(lock);
        certificate_files.emplace_back(std::vector<std::uint8_t>(cert, cert + 20), path);
    }
    bool GetCertFileReputation(const std::uint8_t cert[20], const std::uint8_t file[20],
                               std::uint16_t& v) override {
        std::lock_guard g(lock);
        auto it = pairs.find(pair_key(cert, file));
        if (it == pairs.end()) return false;
        v = it->second;
        return true;
    }
    void SetCertFileReputation(const std::uint8_t cert[20], const std::uint8_t file[20], std::uint16_t v) override {
        std::lock_guard g(lock);
        pairs[pair_key(cert, file)] = v;
    }
    // Forty bytes, certificate first. Reading and writing must both build the key here, since the
    // two hashes in the other order make a different key.
    static std::vector<std::uint8_t> pair_key(const std::uint8_t* a, const std::uint8_t* b) {
        std::vector<std::uint8_t> k(a, a + 20);
        k.insert(k.end(), b, b + 20);
        return k;
    }

    std::mutex lock;
    std::map<std::vector<std::uint8_t>, CacheEntry> files, certificates;
    std::map<std::u16string, CacheEntry> ips, paths;
    std::map<std::vector<std::uint8_t>, std::uint16_t> hashes, pairs;
    std::vector<std::pair<std::vector<std::uint8_t>, std::u16string>> certificate_files;
    int path_stores = 0;

private:
    // Shared by the byte-keyed and string-keyed maps. It takes the lock itself, so a caller must
    // not hold it. A miss leaves the outputs as they were.
    template <class Map, class Key>
    bool find(Map& map, const Key& key, std::uint16_t& r, std::uint32_t& c, AttributeMap& m) {
        std::lock_guard g(lock);
        auto it = map.find(key);
        if (it == map.end()) return false;
        r = it->second.reputation;
        c = it->second.connectivity;
        m = it->second.map;
        return true;
    }
};

// Answers Lookup from a JSON fixture: {"<kind>": {"result": n, "server": bool,
// "items": [{"id": n, "u32": n} | {"id": n, "u64": n} | {"id": n, "i32": n}]}}. Counts
// calls; `gate`, when set, holds every call until opened.
class FixtureCommunicator final : public IServerLookup {
public:
    explicit FixtureCommunicator(const std::string& json) {
        Json::CharReaderBuilder b;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(b.newCharReader());
        reader->parse(json.data(), json.data() + json.size(), &fixture_, &errors);
    }
    // Records the request, waits at the gate, then builds the answer. A kind that the fixture does
    // not name reads as result 0 with no items, answered by the server; a failure has to be
    // spelled out.
    std::uint32_t Lookup(std::uint32_t, ZtkLookupRequest* request, std::uint32_t flags,
                         std::uint32_t* status) override {
        // Counted before the gate, so a test can see that a lookup has begun while it is still
        // held.
        ++calls;
        {
            std::unique_lock g(lock_);
            kinds.push_back(request->kind);
            first_items.push_back(request->count ? request->items[0].id : 0);
            request_counts.push_back(request->count);
            last_flags = flags;
            // The wait gives up the lock while it sleeps, so further calls can record themselves
            // and open_gate can get in.
            opened_.wait(g, [&] { return open_; });
        }
        const Json::Value& answer = fixture_[std::to_string(request->kind)];
        const std::uint32_t result = answer.get("result", 0).asUInt();
        // A failure returns before the answer and the status are written, so the caller finds both
        // as it left them.
        if (result) return result;
        const Json::Value& items = answer["items"];
        RvnItem* block = ComplexItemArray::allocate(items.size());
        for (Json::ArrayIndex i = 0; i < items.size(); ++i) {
            block[i].id = items[i]["id"].asUInt();
            // The member's name picks the setter; the low bits of the id are not consulted. An
            // entry with none of the three is delivered with its id but no value.
            if (items[i].isMember("u32")) block[i].value.set_uint32(items[i]["u32"].asUInt());
            if (items[i].isMember("u64")) block[i].value.set_uint64(items[i]["u64"].asUInt64());
            if (items[i].isMember("i32")) block[i].value.set_int32(items[i]["i32"].asInt());
        }
        // The block is handed over with the request and not released here. The status written next
        // does not depend on the items: with "server" false they are delivered under status 0.
        request->answer = block;
        request->answer_count = items.size();
        *status = answer.get("server", true).asBool() ? kAnsweredByServer : 0;
        return 0;
    }
    // Has to come before the lookups it should hold; a call already past the wait is not stopped.
    void close_gate() {
        std::lock_guard g(lock_);
        open_ = false;
    }
    // The flag changes under the lock, so a waiter cannot miss it between its check and its sleep.
    // Waking comes after the unlock, and goes to all waiters because several calls may be held.
    void open_gate() {
        {
            std::lock_guard g(lock_);
            open_ = true;
        }
        opened_.notify_all();
    }

    // Atomic because it is raised outside the lock and polled by tests while lookups run. The
    // records below are written under the lock but read without it, so read them once the calls
    // are done.
    std::atomic<int> calls{0};
    std::vector<std::uint64_t> kinds;
    std::vector<std::uint32_t> first_items;
    std::vector<std::uint64_t> request_counts;
    std::uint32_t last_flags = 0;

private:
    Json::Value fixture_;
    std::mutex lock_;
    std::condition_variable opened_;
    bool open_ = true;
};

// It has no lock, unlike the cache and the statistics, so it must be used from one thread at a
// time.
class RecordingTelemetry final : public ITelemetrySelection {
public:
    struct Report {
        std::u16string name;
        std::uint16_t reputation;
    };
    // Takes the name and reputation as they are at the call; later changes to the object do not
    // show in the record.
    void Report(RuleRunRecord*, IRvnBaseObject& object) override {
        reports.push_back({object.GetName(), object.GetReputation()});
    }
    // The method of the same name hides the struct inside this class, so the type has to be named
    // with `struct`.
    std::vector<struct Report> reports;
};

// Sums per name, under a lock. The durations passed to add_time are dropped, since they differ
// from run to run; the call counts are kept.
class RecordingStatistics final : public IProviderStatistics {
public:
    void add_time(const char* name, std::uint64_t, std::uint64_t calls) override {
        std::lock_guard g(lock);
        timed[name] += calls;
    }
    // Numerators and denominators are summed apart, not divided: nine hits of {1, 1} and one miss
    // of {0, 1} add up to {9, 10}.
    void add_ratio(const char* name, std::uint64_t n, std::uint64_t d) override {
        std::lock_guard g(lock);
        ratios[name].first += n;
        ratios[name].second += d;
    }
    std::mutex lock;
    std::map<std::string, std::uint64_t> timed;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> ratios;
};

// A stream over bytes in memory with a path.
class BytesStream final : public IRvnFileStream {
public:
    BytesStream(std::u16string path, std::vector<std::uint8_t> bytes) : path_(std::move(path)), bytes_(std::move(bytes)) {}
    // The copy has its own bytes, starts at position 0 with fresh counters, and belongs to the
    // caller.
    IRvnFileStream* Duplicate() override { return new BytesStream(path_, bytes_); }
    const char16_t* GetPath() override { return path_.c_str(); }
    std::uint64_t GetSize() override { return bytes_.size(); }
    // The end itself is a valid position. Going past it fails, keeps the old position and makes
    // Read fail until a later Seek succeeds.
    bool Seek(std::uint64_t p) override {
        failed_ = p > bytes_.size();
        if (!failed_) at_ = p;
        return !failed_;
    }
    std::uint64_t GetPosition() override { return at_; }
    // Reading at the end succeeds with 0 bytes, and a read across it is cut short: 4 bytes asked
    // at position 8 of 10 give 2. The subtraction cannot wrap, because the position never passes
    // the size.
    bool Read(void* buffer, std::uint32_t length, std::uint32_t* got) override {
        *got = 0;
        if (failed_) return false;
        const std::uint64_t n = std::min<std::uint64_t>(length, bytes_.size() - at_);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n) std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        // Tracks the bytes delivered by one call, not the length asked for.
        largest_read = std::max<std::uint64_t>(largest_read, n);
        *got = static_cast<std::uint32_t>(n);
        return true;
    }
    // Counts and nothing more; the stream can still be read afterwards.
    void Close() override { ++closes; }
    int closes = 0;
    std::uint64_t largest_read = 0;

private:
    std::u16string path_;
    std::vector<std::uint8_t> bytes_;
    std::uint64_t at_ = 0;
    bool failed_ = false;
};

}  // namespace providers_test

namespace providers_test {

// Digests of fixed bytes (0x5A), counted.
class FixedDigests final : public IRvnHashCalculator {
public:
    std::uint32_t ComputeMD5(const char16_t*, std::uint8_t* out, bool) override { return fill(out, 16); }
    std::uint32_t ComputeSHA1(const char16_t*, std::uint8_t* out, bool) override { return fill(out, 20); }
    std::uint32_t ComputeSHA256(const char16_t*, std::uint8_t* out, bool) override { return fill(out, 32); }
    // Goes through `fill` three times, so one call here adds 3 to `calls`.
    std::uint32_t ComputeDigests(const char16_t*, FileDigests& out) override {
        fill(out.md5, 16);
        fill(out.sha1, 20);
        return fill(out.sha256, 32);
    }
    // The path is never used, so all files get the same digests and therefore share one entry in a
    // cache keyed by hash.
    std::uint32_t fill(std::uint8_t* out, int n) {
        ++calls;
        std::memset(out, 0x5A, n);
        return 0;
    }
    std::atomic<int> calls{0};
};

// Streams over bytes by path (a path without bytes does not open).
class BytesIoManager final : public IRvnIOManager {
public:
    // The caller owns the stream, which holds a copy of the bytes: changing `files` later does not
    // affect streams already open.
    IRvnFileStream* OpenStream(const char16_t* path, std::uint32_t) override {
        auto it = files.find(path);
        return it == files.end() ? nullptr : new BytesStream(path, it->second);
    }
    IRvnFileStream* OpenStreamEx(const char16_t* path, std::uint32_t pid) override { return OpenStream(path, pid); }
    std::map<std::u16string, std::vector<std::uint8_t>> files;
};

// The object shares ownership of the manager. A path missing from `files` still gives an object;
// just opening its stream fails.
inline std::unique_ptr<RvnFileObject> file_object(const std::shared_ptr<BytesIoManager>& io, const char16_t* path) {
    return std::make_unique<RvnFileObject>(path, io, 0, QPID{});
}

}  // namespace providers_test
