// The provider over the doubles with their engine host and caches wrapped by a recorder
// of the update, dump and statistics operations (what they saw, what they answer).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "reputation/interfaces/targets.h"
#include "reputation/provider/base/update_record.h"
#include "reputation/provider/factory.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/scanner.h"
#include "reputation/provider/tests/doubles.h"
#include "reputation/storage/front/tests/null_front.h"

namespace rvn_provider::recorded {

using Rvn::ReputationUpdateRecord;
using Rvn::Target;

// What the recorder saw and what it answers.
struct World {
    std::uint32_t status = 0;        // of clear, finalise, apply, take_attributes
    // Makes the operations that call maybe_throw fail with an exception. throw_bad_alloc merely
    // picks the type and does nothing while this is false.
    bool throws = false;
    bool throw_bad_alloc = false;
    bool changed = false;
    std::uint32_t file_type = 0;     // 0: the engine cannot tell
    // When false, the store is still recorded in calls, but the entry is not kept and the caller
    // is told so.
    bool store_ok = true;
    bool flush_ok = true;
    bool limits_ok = true;
    // Before and after an applied list.
    std::uint32_t before_rep = 0, after_rep = 0;
    bool before_final = false, after_final = false;
    // Written and read by Front, emptied by Cache::clear_entries, so both wrappers work on the
    // same set of entries.
    std::map<std::u16string, FileRepEntry> entries;  // by key text
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, std::uint64_t>> statistics;
    // Submissions: markers by path (cache) and by {path, second generation} (programs).
    std::map<std::u16string, CacheAttribute> cache_markers;
    // Each generation of a program has its own slot with room for one marker. A new marker
    // replaces the old one even if its id differs.
    std::map<std::pair<std::u16string, bool>, CacheAttribute> program_markers;
    std::vector<Rvn::RvnAttributeItem> bag_items;
    bool communicator = true;
    std::uint32_t backend_answer = 0;
    int backend_calls = 0;
    // Called after the call is counted and before backend_answer is read, so it can still change
    // the answer or act while the provider is waiting.
    std::function<void()> in_backend;  // runs inside the back-end call
    // Change reports: what the engine object adapts to.
    std::int32_t adapted_kind = -1;  // -1: no target
    // Reports: the file objects alive, what the last one held, what the host answers.
    int file_objects = 0;
    // Kept here and not in the file object, so that it can be inspected after the object is
    // destroyed. The next file object clears it.
    std::map<std::uint32_t, CacheAttribute> reported;
    bool has_data_source = true;
    bool preset_type_mask = false;
    std::uint32_t hash_status = 0;
    std::uint32_t report_status = 0;
    int reports = 0;
    // The sample-request callback start-up gave the engine host.
    SampleCallback sample = nullptr;
    void* sample_context = nullptr;
    std::uint32_t adapted_reputation = 0;
    std::vector<CacheEntryView> cache;  // what the cache walk hands out
    // Noted at the start of each cache walk: true if the cache was locked at that moment.
    bool walked_under_lock = false;
    int cache_holds = 0;
    // Starts at 0xFFFF and keeps that value until apply_list stores the flags it was given.
    std::uint32_t applied_flags = 0xFFFF;
    std::uint64_t applied_count = 0;
    // Locks taken and not yet given back. While it is nonzero, finalise and attribute calls are
    // recorded with "held", which shows whether the provider had the lock.
    int shared_holds = 0;

    // Callers record their call first, so an operation that throws is still found in calls.
    void maybe_throw() {
        if (!throws) return;
        if (throw_bad_alloc) throw std::bad_alloc();
        throw std::runtime_error("recorder throws");
    }
};
// One object shared by every double in this header. It outlives the tests, so the fixture assigns
// a fresh World before each one.
inline World world;

// Stands in for the server connection. It is a static object, so Release lowers the count without
// deleting anything, and balanced use brings the count back to 1.
class Communicator final : public IServerCommunication {
public:
    std::uint32_t AddRef() override { return ++refs; }
    std::uint32_t Release() override { return --refs; }
    std::uint32_t Reconfigure(const void*) override { return 0; }
    std::uint32_t LookupUrl(const char16_t*, std::uint32_t*, std::uint32_t*) override { return 1; }
    // Records the back-end number and the item count, so three items for back end 2 read "backend
    // 2 3". The items themselves are not looked at.
    std::uint32_t CallBackend(std::uint32_t backend, const Rvn::RvnAttributeItem*, std::uint64_t count) override {
        world.calls.push_back("backend " + std::to_string(backend) + " " + std::to_string(count));
        ++world.backend_calls;
        // Calling an empty std::function would throw std::bad_function_call.
        if (world.in_backend) world.in_backend();
        return world.backend_answer;
    }
    void SendReport(const std::string&) override {}
    std::atomic<std::uint32_t> refs{1};
};
// The count is not part of world and SetUp does not reset it, so a reference left over by one test
// carries into the next.
inline Communicator communicator;

// A file object whose attributes live in world.reported. The map is shared, so creating a second
// object discards what the first had set.
class FileObject final : public IFileObject {
public:
    FileObject() {
        ++world.file_objects;
        // Clearing comes before the preset, which would otherwise be lost. The preset lets a test
        // begin with a type mask already in place.
        world.reported.clear();
        if (world.preset_type_mask) set_attribute(CacheAttribute{0x200465, 5, true, 0x10});
    }
    // Balances the constructor, so file_objects returns to 0 once the provider has let go of every
    // file object.
    ~FileObject() override { --world.file_objects; }
    void set_attribute(const CacheAttribute& a) override { world.reported[a.id] = a; }
    bool get_attribute(std::uint32_t id, CacheAttribute& out) override {
        auto it = world.reported.find(id);
        if (it == world.reported.end()) return false;
        out = it->second;
        return true;
    }
    // The size is written either way; the return value alone says whether there is a data source.
    bool data_source_size(std::uint64_t& size) override {
        size = 4096;
        return world.has_data_source;
    }
    bool content_type_mask(std::uint64_t& mask) override {
        mask = 0x2000000;
        return true;
    }
    // The reference is to a member and is valid no longer than this file object.
    Rvn::IRvnBaseObject& engine_object() override { return object; }
    Rvn::RvnFileObject object{u"C:\\download.exe", nullptr, 0, Rvn::QPID{}};
};

// Counts object reports and checks their arguments on the spot.
class ServerClient final : public IServerClientSeam {
public:
    void* create_scanner() override { return nullptr; }
    std::uint32_t report_object(IFileObject&, const ReportContext& context, bool a, bool b) override {
        // A mismatch is noted as a test failure without ending the call, so the report is still
        // counted and world.report_status is returned.
        EXPECT_EQ(context.event, 0x2090u);
        EXPECT_TRUE(a && b);
        ++world.reports;
        return world.report_status;
    }
    // Only downloads are reported here.
    std::uint32_t report_process(Rvn::IRvnBaseObject&, const ReportContext&) override { return 10; }
    bool select_by_reputation(const NSystemGraph::TelemetryRecord&, double&) override { return false; }
};

// Wraps the doubles' engine host: the operations overridden here are recorded and answered from
// world, the others are left to ForwardingHost.
class Engine final : public testing::ForwardingHost {
public:
    using ForwardingHost::ForwardingHost;
    IServerCommunication* server_communication() override {
        if (!world.communicator) return nullptr;
        // The caller receives a reference of its own and has to release it.
        communicator.AddRef();
        return &communicator;
    }

    // Just counts. The wrapped host's lock is not taken, so nothing blocks here.
    void lock_shared() override { ++world.shared_holds; }
    void unlock_shared() override { --world.shared_holds; }
    std::uint32_t clear_target(const TargetEx& t) override {
        world.calls.push_back("clear " + std::to_string(t.kind));
        world.maybe_throw();
        return world.status;
    }
    std::uint32_t finalize_target(const TargetEx&, std::uint32_t sw, IRvnProviderV1::Result* r, bool& changed) override {
        // The suffix tells whether the shared lock was held, for example "finalise 1 held" against
        // "finalise 1".
        world.calls.push_back("finalise " + std::to_string(sw) + (world.shared_holds ? " held" : ""));
        world.maybe_throw();
        changed = world.changed;
        // Filled in even when world.status is a failure, so a test can see what the provider makes
        // of a result that comes with an error.
        r->reputation = world.after_rep;
        return world.status;
    }
    std::uint32_t apply_list(const TargetEx&, const ReputationUpdateRecord* const*, std::uint64_t count,
                             std::uint32_t* flags, std::uint32_t, IRvnProviderV1::Result* r,
                             IRvnProviderV1::Result* before) override {
        world.calls.push_back("apply");
        world.maybe_throw();
        world.applied_count = count;
        // Has to be read before the word is overwritten below.
        world.applied_flags = *flags;
        *flags = 0xDEAD;  // the provider's copy, never the caller's word
        // The two results stand for the state before and after the list, so a test can set them
        // apart and look at how the provider treats the difference.
        before->reputation = world.before_rep;
        before->final_mark = world.before_final;
        r->reputation = world.after_rep;
        r->final_mark = world.after_final;
        return world.status;
    }
    std::uint32_t take_attributes(const TargetEx&) override {
        world.calls.push_back(world.shared_holds ? "attributes held" : "attributes");
        return world.status;
    }
    // A type of 0 is reported as not recognised, through the return value.
    bool file_type(const char16_t*, const void*, std::uint64_t& type) override {
        type = world.file_type;
        return world.file_type != 0;
    }
    void import_entry(const TargetEx&, const FileRepEntry& e) override {
        // The whole byte is recorded, top bit included: an entry holding 0x80 | 20 reads "import
        // 148".
        world.calls.push_back("import " + std::to_string(e.block.reputation));
    }
    void clear_scan_programs() override { world.calls.push_back("clear programs"); }
    void clear_processes() override { world.calls.push_back("clear processes"); }
    bool program_attribute(const std::u16string& path, bool second, std::uint32_t id, CacheAttribute& out) override {
        auto it = world.program_markers.find({path, second});
        // A marker with another id counts as missing, and out stays untouched.
        if (it == world.program_markers.end() || it->second.id != id) return false;
        out = it->second;
        return true;
    }
    void set_program_attribute(const std::u16string& path, bool second, const CacheAttribute& a) override {
        world.calls.push_back(std::string("program marker") + (second ? " second" : " first"));
        world.program_markers[{path, second}] = a;
    }
    std::unique_ptr<IFileObject> make_file_object(const char16_t*, const void*) override {
        return std::make_unique<FileObject>();
    }
    std::uint32_t hash_file(const char16_t*, std::vector<std::uint8_t>& sha1, std::vector<std::uint8_t>& sha256) override {
        // Fixed digests of 20 and 32 bytes, filled in even when hash_status reports a failure.
        sha1.assign(20, 1);
        sha256.assign(32, 2);
        return world.hash_status;
    }
    std::shared_ptr<TargetEx> adapt_object(void*, std::uint32_t& reputation) override {
        if (world.adapted_kind < 0) return nullptr;
        reputation = world.adapted_reputation;
        Rvn::Target t;
        t.kind = world.adapted_kind;
        // For a process the identifier is the number itself; for the other kinds it is the address
        // of a literal, which stays valid for the whole run.
        t.identifier = world.adapted_kind == Rvn::kTargetPid ? 4242 : reinterpret_cast<std::uintptr_t>(u"C:\\changed.exe");
        // t is a local, so the caller is given a copy made by the provider's own function.
        return make_notify_target(t);
    }

};

// Puts the recording Engine around the host that start-up creates, and answers bag and statistics
// requests from world, whatever bag is passed.
class EngineSeam final : public testing::ForwardingSeam {
public:
    std::vector<Rvn::RvnAttributeItem> bag_items(Rvn::IAttributeBag*) override { return world.bag_items; }
    std::vector<std::pair<std::string, std::uint64_t>> statistics() override {
        if (world.throws) {
            if (world.throw_bad_alloc) throw std::bad_alloc();
            throw std::runtime_error("recorder throws");
        }
        return world.statistics;
    }

protected:
    std::unique_ptr<IEngineHost> wrap(std::unique_ptr<IEngineHost> made, SampleCallback cb, void* ctx,
                                      std::shared_ptr<Rvn::IThreadPool>) override {
        // Kept so that a test can invoke the callback with its context, as an engine host would.
        world.sample = cb;
        world.sample_context = ctx;
        // A host that could not be made stays null, so the failure still reaches the provider.
        return made ? std::make_unique<Engine>(std::move(made)) : nullptr;
    }
};

// Owns the real cache and forwards its locking, timing and file operations. Walks, limits, markers
// and clearing are answered from world and do not reach it.
class Cache final : public IHashPaths {
public:
    explicit Cache(std::unique_ptr<IHashPaths> inner) : inner_(std::move(inner)) {}
    std::uint64_t entry_count() override { return inner_->entry_count(); }
    void pause() override { inner_->pause(); }
    void resume() override { inner_->resume(); }
    void stop() override { inner_->stop(); }
    std::uint64_t last_change_time() override { return inner_->last_change_time(); }
    void lock() override {
        // The count changes only while the inner lock is held: raised after locking and lowered
        // before unlocking.
        inner_->lock();
        ++world.cache_holds;
    }
    void unlock() override {
        --world.cache_holds;
        inner_->unlock();
    }
    void for_each_entry(const std::function<void(const CacheEntryView&)>& visit) override {
        // Noted before the possible exception, so the lock state is known even for a walk that
        // fails.
        world.walked_under_lock = world.cache_holds > 0;
        world.maybe_throw();
        for (const CacheEntryView& e : world.cache) visit(e);
    }
    std::int32_t save_file(const std::u16string& p, std::uint64_t t) override { return inner_->save_file(p, t); }
    bool set_limits(std::uint32_t low, std::uint32_t high, std::uint32_t extra) override {
        world.calls.push_back("limits " + std::to_string(low) + " " + std::to_string(high) + " " + std::to_string(extra));
        return world.limits_ok;
    }
    bool store_file_items(const std::u16string& path, const std::vector<CacheAttribute>& items) override {
        world.calls.push_back("cache marker " + std::to_string(items.size()));
        // The last item alone is kept under the path, while the recorded count tells how many were
        // passed. The list must not be empty.
        world.cache_markers[path] = items.back();
        return true;
    }
    void clear_entries() override {
        world.calls.push_back("clear entries");
        world.entries.clear();
    }
    std::int32_t load_file(const std::u16string& path, std::uint64_t& last_change, std::uint32_t options) override {
        return inner_->load_file(path, last_change, options);
    }
    void rebuild_lists() override { inner_->rebuild_lists(); }
    void prune_sets() override { inner_->prune_sets(); }

private:
    std::unique_ptr<IHashPaths> inner_;
};

// Starts and resets the real front, but keeps file entries and markers in world, where a test can
// plant or read them.
class Front final : public Rvn::testing::NullCacheFront {
public:
    explicit Front(std::unique_ptr<ICacheControl> inner) : inner_(std::move(inner)) {}
    bool start() override { return inner_->start(); }
    void reset() override { inner_->reset(); }
    // An entry's name: "key <value>" by the sensor's file key, else the path.
    static std::u16string entry_name(const FileCacheKey& key) {
        // Form 1 is named by its text. For other forms a file key of 42 gives "key 42"; the
        // characters are plain ASCII, so widening them one by one is enough.
        if (key.form == 1) return key.text;
        const std::string name = "key " + std::to_string(key.file_key);
        return std::u16string(name.begin(), name.end());
    }
    bool read_file_entry(const FileCacheKey& key, const std::u16string&, FileRepEntry& out) override {
        // The separate path argument is ignored: an entry stored under a file key is not found by
        // its path, nor the other way round.
        auto it = world.entries.find(entry_name(key));
        if (it == world.entries.end()) return false;
        out = it->second;
        return true;
    }
    bool store_file_entry(const FileCacheKey& key, const std::u16string&, const FileRepEntry& e) override {
        // Recorded before store_ok is looked at, so refused stores show up too, along with the
        // form of the key that was used.
        world.calls.push_back("store form " + std::to_string(key.form));
        if (!world.store_ok) return false;
        world.entries[entry_name(key)] = e;
        return true;
    }
    bool read_file_attribute(const FileCacheKey& key, const std::u16string&, std::uint32_t id,
                             CacheAttribute& out) override {
        // Cache::store_file_items files the markers under the plain path, so a lookup with a key
        // of form 1 and the same text finds them.
        auto it = world.cache_markers.find(entry_name(key));
        if (it == world.cache_markers.end() || it->second.id != id) return false;
        out = it->second;
        return true;
    }
    bool flush() override {
        world.calls.push_back("flush");
        return world.flush_ok;
    }

private:
    std::unique_ptr<ICacheControl> inner_;
};

// Wraps the cache and its front as they are created and forwards everything else. inner is not
// owned and must be set before the first call.
class StorageSeam final : public IStorageSeam {
public:
    IStorageSeam* inner = nullptr;
    std::unique_ptr<IHashPaths> create_hash_paths(CloudLookup l, void* p) override {
        auto c = inner->create_hash_paths(l, p);
        return c ? std::make_unique<Cache>(std::move(c)) : nullptr;
    }
    bool cache_file_path(std::u16string& out) override { return inner->cache_file_path(out); }
    std::unique_ptr<ICacheControl> create_cache_front() override {
        auto f = inner->create_cache_front();
        return f ? std::make_unique<Front>(std::move(f)) : nullptr;
    }
    void prepare_checkpoint_values() override { inner->prepare_checkpoint_values(); }
    void run_checkpoint(int index) override { inner->run_checkpoint(index); }
    std::shared_ptr<void> create_story_graph(const StoryGraphSettings& s) override { return inner->create_story_graph(s); }
};

// A version-3 observer that keeps what reaches it (on pool threads).
class Observer final : public IReputationObserverV3 {
public:
    Observer() { version = 3; }
    void AddRef() override {}
    void Release() override {}
    bool Notify(const Rvn::Target* target, NotifyReason reason) override {
        // Notifications arrive on pool threads, so seen is changed under the mutex that wait_for
        // also takes.
        std::lock_guard lock(mutex);
        seen.push_back({target->kind, reason, 0, 0});
        changed.notify_all();
        return true;
    }
    // Accepted but not kept, so it does not count towards the number wait_for expects.
    bool NotifyContentSigRep(const Rvn::Target*, Rvn::ReputationValue) override { return true; }
    bool NotifyReputationChange(const Rvn::Target* target, const Rvn::ReputationChangeRecord* record) override {
        std::lock_guard lock(mutex);
        // The id is kept when exactly one scanner is named. With none or several it is 0, so such
        // a record can still be compared as a whole.
        std::uint32_t scanner = record->scanners.count == 1 ? record->scanners.items[0].scanner_id : 0;
        seen.push_back({target->kind, record->reason, scanner, record->reputation});
        changed.notify_all();
        return true;
    }
    struct Seen {
        std::int32_t kind, reason;
        std::uint32_t scanner, reputation;
        // Provides both the order that wait_for sorts by and the equality tests need, comparing
        // the fields as declared.
        auto operator<=>(const Seen&) const = default;
    };
    // In order of kind, reason, ...: pool threads deliver in any order.
    std::vector<Seen> wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        // The outcome of the wait is ignored: after ten seconds the caller gets what has arrived,
        // and a missing notification shows as a shorter list. There may also be more than n.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
        // A copy is sorted, so seen itself keeps the order of arrival.
        std::vector<Seen> sorted = seen;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Seen> seen;
};

// Builds a provider over the recorders but leaves it unstarted, so that a test can adjust world or
// block before it calls start().
class RecordedProvider : public ::testing::Test {
protected:
    void SetUp() override {
        world = World{};
        rvn_provider::testing::controls().reset();
        rvn_provider::testing::install_doubles(&platform);
        // The doubles' seams are remembered before ours replace them. In the opposite order each
        // seam would forward to itself.
        engine_seam.inner = neighbours().engine;
        storage_seam.inner = neighbours().storage;
        neighbours().engine = &engine_seam;
        neighbours().storage = &storage_seam;
        factory = create_factory();
        ASSERT_NE(factory, nullptr);
        ASSERT_EQ(factory->CreateObject(3, 1, reinterpret_cast<void**>(&bag)), 0u);
        // The module state is shared between tests, so an earlier start must not make this
        // provider look initialised.
        module_state().initialised = false;
        // Filled after the bag exists, because the block carries its pointer.
        block = {64, 16037, 0, rvn_provider::testing::kSettings, u"2.5.0.17", rvn_provider::testing::kEventIds,
                 6, 0, bag, 0};
        void* out = nullptr;
        ASSERT_EQ(factory->CreateObject(1, 204, &out), 0u);
        provider = static_cast<IRvnProvider_Internal*>(out);
    }
    // A failed assertion leaves this helper but not the test that called it.
    void start() { ASSERT_EQ(provider->Initialize(&block), 0u); }
    void TearDown() override {
        // Released first, while the seams and the platform are still in place. The pointer is null
        // if SetUp stopped early.
        if (provider) provider->Release();
        bag->Release();
        factory->Release();
        // The doubles' own seams again: ours go with the fixture.
        neighbours().engine = engine_seam.inner;
        neighbours().storage = storage_seam.inner;
        // platform is a member too, so the shared pointer must not outlast the fixture.
        neighbours().platform = nullptr;
    }

    testing::AcceptingPlatform platform;
    EngineSeam engine_seam;
    StorageSeam storage_seam;
    Rvn::IFactory* factory = nullptr;
    Rvn::IAttributeBag* bag = nullptr;
    Rvn::ConfigBlock block{};
    IRvnProvider_Internal* provider = nullptr;
};

}  // namespace rvn_provider::recorded
