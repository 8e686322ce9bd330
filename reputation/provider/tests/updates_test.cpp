// Forced reputations, clears, finalisation, update lists and cache control, over the
// doubles with their engine host and caches wrapped by a recorder of these operations.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "reputation/provider/base/update_record.h"
#include "reputation/provider/factory.h"
#include "reputation/provider/results.h"
#include "reputation/provider/scanner.h"
#include "reputation/provider/targets.h"
#include "reputation/provider/tests/doubles.h"

namespace {

using namespace rvn_provider;
using Rvn::ReputationUpdateRecord;
using Rvn::Target;

class Platform final : public IPlatformLibraries {
public:
    std::uint32_t bind_filter(void** out) override {
        *out = this;
        return 0;
    }
    void release_filter(void*) override {}
    bool load_mapped_file_library() override { return true; }
    void unload_mapped_file_library() override {}
    void* bind_trust_library() override { return this; }
    void release_trust_library() override {}
};

// What the recorder saw and what it answers.
struct World {
    std::uint32_t status = 0;        // of clear, finalise, apply, take_attributes
    bool throws = false;
    bool throw_bad_alloc = false;
    bool changed = false;
    std::uint32_t file_type = 0;     // 0: the engine cannot tell
    bool store_ok = true;
    bool flush_ok = true;
    bool limits_ok = true;
    // Before and after an applied list.
    std::uint32_t before_rep = 0, after_rep = 0;
    bool before_final = false, after_final = false;
    std::map<std::u16string, FileRepEntry> entries;  // by key text
    std::vector<std::string> calls;
    std::uint32_t applied_flags = 0xFFFF;
    std::uint64_t applied_count = 0;
    int shared_holds = 0;

    void maybe_throw() {
        if (!throws) return;
        if (throw_bad_alloc) throw std::bad_alloc();
        throw std::runtime_error("recorder throws");
    }
};
World world;

class Engine final : public IEngineHost {
public:
    explicit Engine(std::unique_ptr<IEngineHost> inner) : inner_(std::move(inner)) {}
    bool start(void* f, void* c) override { return inner_->start(f, c); }
    bool is_ready() override { return inner_->is_ready(); }
    void lock_exclusive() override { inner_->lock_exclusive(); }
    void unlock_exclusive() override { inner_->unlock_exclusive(); }
    void signal_stop() override { inner_->signal_stop(); }
    std::uint64_t last_change_time() override { return inner_->last_change_time(); }
    IServerCommunication* server_communication() override { return inner_->server_communication(); }
    void set_change_sink(Rvn::IReputationChangeEvent* s) override { inner_->set_change_sink(s); }
    void set_story_graph(std::shared_ptr<void> g) override { inner_->set_story_graph(std::move(g)); }
    void data_provider_host(void* out) override { inner_->data_provider_host(out); }

    void lock_shared() override { ++world.shared_holds; }
    void unlock_shared() override { --world.shared_holds; }
    std::uint32_t clear_target(const TargetEx& t) override {
        world.calls.push_back("clear " + std::to_string(t.kind));
        world.maybe_throw();
        return world.status;
    }
    std::uint32_t finalize_target(const TargetEx&, std::uint32_t sw, IRvnProviderV1::Result* r, bool& changed) override {
        world.calls.push_back("finalise " + std::to_string(sw) + (world.shared_holds ? " held" : ""));
        world.maybe_throw();
        changed = world.changed;
        r->reputation = world.after_rep;
        return world.status;
    }
    std::uint32_t apply_list(const TargetEx&, const ReputationUpdateRecord* const*, std::uint64_t count,
                             std::uint32_t* flags, std::uint32_t, IRvnProviderV1::Result* r,
                             IRvnProviderV1::Result* before) override {
        world.calls.push_back("apply");
        world.maybe_throw();
        world.applied_count = count;
        world.applied_flags = *flags;
        *flags = 0xDEAD;  // the provider's copy, never the caller's word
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
    bool file_type(const char16_t*, const void*, std::uint32_t& type) override {
        type = world.file_type;
        return world.file_type != 0;
    }
    void import_entry(const TargetEx&, const FileRepEntry& e) override {
        world.calls.push_back("import " + std::to_string(e.reputation));
    }
    void clear_scan_programs() override { world.calls.push_back("clear programs"); }
    void clear_processes() override { world.calls.push_back("clear processes"); }

private:
    std::unique_ptr<IEngineHost> inner_;
};

class EngineSeam final : public IEngineHostSeam {
public:
    IEngineHostSeam* inner = nullptr;
    bool read_main_configuration(const Rvn::ConfigBlock& b, const char16_t* v, ConfigurationReading& o) override {
        return inner->read_main_configuration(b, v, o);
    }
    bool read_optional(int i, const Rvn::ConfigBlock& b, const char16_t* v) override { return inner->read_optional(i, b, v); }
    bool apply_host_settings(const Rvn::ConfigBlock& b, const char16_t* v) override { return inner->apply_host_settings(b, v); }
    bool check_configuration(const Rvn::ConfigBlock& b, const char16_t* v) override { return inner->check_configuration(b, v); }
    const void* host_settings() override { return inner->host_settings(); }
    std::unique_ptr<IEngineHost> create_engine_host(SampleCallback cb, void* ctx, std::shared_ptr<Rvn::IObserverManager> o,
                                                    std::shared_ptr<Rvn::IThreadPool> p) override {
        auto host = inner->create_engine_host(cb, ctx, std::move(o), std::move(p));
        return host ? std::make_unique<Engine>(std::move(host)) : nullptr;
    }
    Rvn::IAttributeBag* create_attribute_bag() override { return inner->create_attribute_bag(); }
    Rvn::IAttributeBag* copy_attribute_bag(Rvn::IAttributeBag* b) override { return inner->copy_attribute_bag(b); }
    void trace_statistics() override { inner->trace_statistics(); }
};

class Cache final : public IHashPaths {
public:
    explicit Cache(std::unique_ptr<IHashPaths> inner) : inner_(std::move(inner)) {}
    std::uint64_t entry_count() override { return inner_->entry_count(); }
    void pause() override { inner_->pause(); }
    void resume() override { inner_->resume(); }
    void stop() override { inner_->stop(); }
    std::uint64_t last_change_time() override { return inner_->last_change_time(); }
    void lock() override { inner_->lock(); }
    void unlock() override { inner_->unlock(); }
    std::int32_t save_file(const std::u16string& p, std::uint64_t t) override { return inner_->save_file(p, t); }
    bool set_limits(std::uint32_t low, std::uint32_t high, std::uint32_t extra) override {
        world.calls.push_back("limits " + std::to_string(low) + " " + std::to_string(high) + " " + std::to_string(extra));
        return world.limits_ok;
    }
    void clear_entries() override {
        world.calls.push_back("clear entries");
        world.entries.clear();
    }

private:
    std::unique_ptr<IHashPaths> inner_;
};

class Front final : public ICacheControl {
public:
    explicit Front(std::unique_ptr<ICacheControl> inner) : inner_(std::move(inner)) {}
    bool start() override { return inner_->start(); }
    void reset() override { inner_->reset(); }
    bool read_file_entry(const FileCacheKey& key, const std::u16string&, FileRepEntry& out) override {
        auto it = world.entries.find(key.text);
        if (it == world.entries.end()) return false;
        out = it->second;
        return true;
    }
    bool store_file_entry(const FileCacheKey& key, const std::u16string&, const FileRepEntry& e) override {
        world.calls.push_back("store form " + std::to_string(key.form));
        if (!world.store_ok) return false;
        world.entries[key.text] = e;
        return true;
    }
    bool flush() override {
        world.calls.push_back("flush");
        return world.flush_ok;
    }

private:
    std::unique_ptr<ICacheControl> inner_;
};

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
    std::shared_ptr<void> create_story_graph(const StoryGraphSettings& s) override { return inner->create_story_graph(s); }
};

constexpr char16_t kPath[] = u"C:\\work\\tool.exe";

const Rvn::UrlIdentifier kUrl{u"https://example.invalid/"};

Target path_target(const char16_t* path = kPath, std::int32_t kind = Rvn::kTargetPath) {
    Target t;
    t.kind = kind;
    t.identifier = reinterpret_cast<std::uintptr_t>(path);
    return t;
}

std::unique_ptr<ReputationUpdateRecord> update_record(std::uint32_t reputation, const char* content_id = nullptr) {
    auto r = std::make_unique<ReputationUpdateRecord>();
    std::memset(r.get(), 0, sizeof(*r));
    r->size = sizeof(ReputationUpdateRecord);
    r->scanner_id = 0x1011;
    r->reputation = reputation;
    r->content_id = content_id;
    return r;
}

class Updates : public ::testing::Test {
protected:
    void SetUp() override {
        world = World{};
        rvn_provider::testing::controls().reset();
        rvn_provider::testing::install_doubles(&platform);
        engine_seam.inner = neighbours().engine;
        storage_seam.inner = neighbours().storage;
        neighbours().engine = &engine_seam;
        neighbours().storage = &storage_seam;
        factory = create_factory();
        ASSERT_NE(factory, nullptr);
        ASSERT_EQ(factory->CreateObject(3, 1, reinterpret_cast<void**>(&bag)), 0u);
        module_state().initialised = false;
        block = {64, 16037, 0, rvn_provider::testing::kSettings, u"2.5.0.17", rvn_provider::testing::kEventIds,
                 6, 0, bag, 0};
        void* out = nullptr;
        ASSERT_EQ(factory->CreateObject(1, 204, &out), 0u);
        provider = static_cast<IRvnProvider_Internal*>(out);
    }
    void start() { ASSERT_EQ(provider->Initialize(&block), 0u); }
    void TearDown() override {
        if (provider) provider->Release();
        bag->Release();
        factory->Release();
        neighbours().platform = nullptr;
    }

    Platform platform;
    EngineSeam engine_seam;
    StorageSeam storage_seam;
    Rvn::IFactory* factory = nullptr;
    Rvn::IAttributeBag* bag = nullptr;
    Rvn::ConfigBlock block{};
    IRvnProvider_Internal* provider = nullptr;
};

// Set, clear and finalise check the target and the provider's state before anything else.
TEST_F(Updates, SetClearFinaliseCheckTargetAndStartUp) {
    Target good = path_target();
    Target shorter = path_target();
    shorter.size = 55;
    struct Case {
        const Target* target;
        std::uint32_t before_start, after_start;
    } cases[] = {{nullptr, 0xC0300021, 0xC0300021}, {&shorter, 0xC0300021, 0xC0300021}, {&good, 0xC030002C, 0}};
    for (bool started : {false, true}) {
        if (started) start();
        for (const Case& k : cases) {
            std::uint32_t want = started ? k.after_start : k.before_start;
            EXPECT_EQ(provider->SetReputation(k.target, 85), want) << started;
            EXPECT_EQ(provider->ClearReputation(k.target), want) << started;
            EXPECT_EQ(provider->FinalizeReputation(k.target), want) << started;
        }
        EXPECT_EQ(provider->UpdateTargetAttributes(&good, 0), started ? 0xC0300021u : 0xC030002Cu);  // no bag
    }
    // Nothing reached the caches or the engine from the refused calls.
    EXPECT_EQ(world.calls, (std::vector<std::string>{"store form 1", "import 213", "clear 1", "finalise 0 held"}));
}

TEST_F(Updates, SetReputationForcesTheCacheEntry) {
    start();
    world.entries[kPath] = {12, 0x07, 0x1, 3};
    world.file_type = 9;
    Target t = path_target();
    EXPECT_EQ(provider->SetReputation(&t, 85), 0u);
    const FileRepEntry& e = world.entries[kPath];
    EXPECT_EQ(e.reputation, 85 | 0x80);
    EXPECT_EQ(e.flag_byte, 0x04);  // connectivity class cleared, other bits kept
    EXPECT_EQ(e.rule_flags, 0x4000001u);
    EXPECT_EQ(e.file_type, 9u);

    // The context text is the key when there is one; a verbatim path is served too.
    const char16_t context[] = u"ctx-1";
    Target with_context = path_target(u"C:\\other.dll", Rvn::kTargetVerbatimPath);
    with_context.context = context;
    EXPECT_EQ(provider->SetReputation(&with_context, 40), 0u);
    ASSERT_TRUE(world.entries.count(context));
    EXPECT_EQ(world.entries[context].file_type, 9u);

    world.calls.clear();
    Target url = path_target(nullptr, Rvn::kTargetUrl);
    url.identifier = reinterpret_cast<std::uintptr_t>(&kUrl);
    EXPECT_EQ(provider->SetReputation(&url, 85), 0xC0300021u);
    world.store_ok = false;
    EXPECT_EQ(provider->SetReputation(&t, 85), 0xC0300020u);
    EXPECT_EQ(world.calls, std::vector<std::string>{"store form 1"});  // not stored: no scan program told
}

TEST_F(Updates, ClearAndFinaliseTurnStatusesIntoCodes) {
    start();
    Target t = path_target();
    struct Case {
        std::uint32_t status, code;
    } cases[] = {{0, 0}, {5, 0xC0300025}, {10, 0xC030002D}, {12, 0xC030002F}, {1, 0xC0300021}};
    for (const Case& k : cases) {
        world.status = k.status;
        EXPECT_EQ(provider->ClearReputation(&t), k.code) << k.status;
        EXPECT_EQ(provider->FinalizeReputation(&t), k.code) << k.status;
    }
    EXPECT_EQ(world.shared_holds, 0);
    // An exception in the engine's clear is status 3; in finalisation it never crosses.
    world.status = 0;
    world.throws = true;
    EXPECT_EQ(provider->ClearReputation(&t), 0xC0300023u);
    EXPECT_EQ(provider->FinalizeReputation(&t), 0xC0300020u);
    world.throw_bad_alloc = true;
    EXPECT_EQ(provider->FinalizeReputation(&t), 0xC0300027u);
    EXPECT_EQ(world.shared_holds, 0);
}

TEST_F(Updates, ListChecksRecordsBeforeAnythingIsApplied) {
    start();
    Target t = path_target();
    auto a = update_record(50), b = update_record(60), c = update_record(70);
    const ReputationUpdateRecord* list[] = {a.get(), b.get(), c.get()};
    IRvnProviderV1::Result* untouched = reinterpret_cast<IRvnProviderV1::Result*>(0x10);
    IRvnProviderV1::Result* out = untouched;
    std::uint32_t flags = 2;

    b->size = 1119;
    EXPECT_EQ(provider->UpdateTargetReputationWithListEx2(&t, list, 3, &flags, 0, &out), 0xC0300021u);
    b->size = sizeof(ReputationUpdateRecord);
    list[1] = nullptr;
    EXPECT_EQ(provider->UpdateTargetReputationWithListEx2(&t, list, 3, &flags, 0, &out), 0xC0300021u);
    list[1] = b.get();
    std::string id(256, 'x');
    b->content_id = id.c_str();
    EXPECT_EQ(provider->UpdateTargetReputationWithListEx2(&t, list, 3, &flags, 0, &out), 0xC0300021u);
    // A name without its terminator within its 520 units is measured no further.
    b->content_id = nullptr;
    std::fill(std::begin(b->malware_name), std::end(b->malware_name), u'n');
    EXPECT_EQ(provider->UpdateTargetReputationWithListEx2(&t, list, 3, &flags, 0, &out), 0xC0300021u);
    EXPECT_EQ(out, untouched);
    EXPECT_TRUE(world.calls.empty());

    b->malware_name[0] = 0;
    id.resize(255);
    b->content_id = id.c_str();
    ASSERT_EQ(provider->UpdateTargetReputationWithListEx2(&t, list, 3, &flags, 0, &out), 0u);
    ASSERT_NE(out, untouched);
    EXPECT_EQ(out->code, 0u);
    out->Release();
    EXPECT_EQ(world.applied_count, 3u);
    EXPECT_EQ(world.applied_flags, 2u);
    EXPECT_EQ(flags, 2u);  // the caller's word is never written

    // A null flags pointer reads as 0; a short target is refused.
    ASSERT_EQ(provider->UpdateTargetReputationWithListEx2(&t, list, 3, nullptr, 0, &out), 0u);
    out->Release();
    EXPECT_EQ(world.applied_flags, 0u);
    Target shorter = path_target();
    shorter.size = 55;
    EXPECT_EQ(provider->UpdateTargetReputationWithListEx2(&shorter, list, 3, &flags, 0, &out), 0xC0300021u);
    EXPECT_EQ(provider->UpdateTargetReputationWithListEx2(nullptr, list, 3, &flags, 0, &out), 0xC0300021u);
}

TEST_F(Updates, SingleUpdateAndFailedListsStillAnswerAResult) {
    start();
    Target t = path_target();
    auto r = update_record(0);
    IRvnProviderV1::Result* out = nullptr;
    ASSERT_EQ(provider->UpdateTargetReputation(&t, r.get(), &out), 0u);
    out->Release();
    EXPECT_EQ(world.applied_count, 0u);  // reputation 0: an empty list refreshes the target
    r->reputation = 85;
    ASSERT_EQ(provider->UpdateTargetReputation(&t, r.get(), &out), 0u);
    out->Release();
    EXPECT_EQ(world.applied_count, 1u);
    r->size = 1119;
    out = nullptr;
    EXPECT_EQ(provider->UpdateTargetReputation(&t, r.get(), &out), 0xC0300021u);
    EXPECT_EQ(provider->UpdateTargetReputation(&t, nullptr, &out), 0xC0300021u);
    EXPECT_EQ(out, nullptr);

    // The engine's status is the result's code; the result is still handed out.
    world.status = 1;
    Target url = path_target(nullptr, Rvn::kTargetUrl);
    url.identifier = reinterpret_cast<std::uintptr_t>(&kUrl);
    ASSERT_EQ(provider->UpdateTargetReputationWithListEx2(&url, nullptr, 0, nullptr, 0, &out), 0xC0300021u);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->code, 0xC0300021u);
    out->Release();

    // Exceptions from the engine never cross the interface.
    world.status = 0;
    world.throws = true;
    out = nullptr;
    EXPECT_EQ(provider->UpdateTargetReputationWithListEx2(&t, nullptr, 0, nullptr, 0, &out), 0xC0300020u);
    world.throw_bad_alloc = true;
    EXPECT_EQ(provider->UpdateTargetReputationWithListEx2(&t, nullptr, 0, nullptr, 0, &out), 0xC0300027u);
    EXPECT_EQ(out, nullptr);
}

TEST_F(Updates, AttributesTakeTheirChecksInOrder) {
    Target t = path_target();
    t.bag = bag;
    EXPECT_EQ(provider->UpdateTargetAttributes(&t, 0), 0xC030002Cu);
    start();
    Target shorter = t;
    shorter.size = 55;
    Target url = path_target(nullptr, Rvn::kTargetUrl);
    url.identifier = reinterpret_cast<std::uintptr_t>(&kUrl);
    url.bag = bag;
    Target no_path = t;
    no_path.identifier = 0;
    EXPECT_EQ(provider->UpdateTargetAttributes(nullptr, 0), 0xC0300021u);
    EXPECT_EQ(provider->UpdateTargetAttributes(&shorter, 0), 0xC0300021u);
    EXPECT_EQ(provider->UpdateTargetAttributes(&t, 1), 0xC0300021u);
    EXPECT_EQ(provider->UpdateTargetAttributes(&url, 0), 0xC030002Du);
    EXPECT_EQ(provider->UpdateTargetAttributes(&no_path, 0), 0xC0300021u);
    world.status = 11;
    EXPECT_EQ(provider->UpdateTargetAttributes(&t, 0), 0x40300001u);
    EXPECT_EQ(world.calls, std::vector<std::string>{"attributes held"});
}

TEST_F(Updates, CacheLimitsAndFlush) {
    EXPECT_EQ(provider->SetCacheLimits(1, 5, 10, 0), 0xC0300020u);  // no cache front before start-up
    start();
    struct Case {
        std::uint32_t kind, low, high, code;
    } cases[] = {{1, 10, 5, 0xC0300021}, {2, 5, 10, 0xC0300021}, {1, 0, 10, 0xC0300021}, {1, 5, 0, 0xC0300021},
                 {1, 5, 10, 0}, {1, 5, 5, 0}};
    for (const Case& k : cases) EXPECT_EQ(provider->SetCacheLimits(k.kind, k.low, k.high, 7), k.code) << k.kind << k.low << k.high;
    world.limits_ok = false;
    EXPECT_EQ(provider->SetCacheLimits(1, 5, 10, 7), 0xC0300020u);

    world.calls.clear();
    world.entries[kPath] = {};
    EXPECT_EQ(provider->FlushCaches(), 0u);
    EXPECT_TRUE(world.entries.empty());
    EXPECT_EQ(world.calls,
              (std::vector<std::string>{"clear programs", "clear processes", "flush", "clear entries"}));
    world.flush_ok = false;
    EXPECT_EQ(provider->FlushCaches(), 0xC0300020u);
}

}  // namespace
