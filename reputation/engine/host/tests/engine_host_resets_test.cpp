// The engine host's resets through the cache front: a file by its name-cache view, the
// fan-out from a hash or certificate to the files linked to it, IP and process resets,
// the live processes of a reset image, and a file's attributes handed to the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "host/process/ntprocess.h"
#include "host/trust/system_path.h"
#include "host/win/time.h"
#include "reputation/engine/config/configuration_store.h"
#include "reputation/engine/host/engine_host.h"
#include "reputation/engine/host/engine_host_seam.h"
#include "reputation/engine/host/tests/front_double.h"
#include "reputation/engine/host/tests/quiet_cache.h"
#include "reputation/engine/host/tests/test_rules_configuration.h"
#include "reputation/engine/providers/host/component_registry.h"
#include "reputation/engine/providers/host/name_cache.h"
#include "reputation/interfaces/records.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/story/tests/memory_graph.h"
#include "reputation/provider/scanner.h"
#include "reputation/storage/hashpaths/hash_paths.h"
#include "testing/testing.h"

namespace engine_host_resets_test {

using engine_host_tests::FrontDouble;
using Rvn::RvnEngineHost;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}


// The attribute store of the module's reputation cache: the path and item count of each.
class CacheDouble final : public engine_host_tests::QuietCache {
public:
    void store_file_reputation(const std::u16string& path, const Rvn::RvnItem*, std::uint32_t count) override {
        stored[path] = count;
    }

    std::map<std::u16string, std::uint32_t> stored;
};

class EngineHostResets : public ::testing::Test {
protected:
    void SetUp() override {
        engine_host_tests::publish_test_rules_configuration();
        host = std::make_unique<RvnEngineHost>(nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(host->start(nullptr, &front));
        // The reputation cache's links: two files carry every key, one of them twice over.
        host->set_linked_names([this](const std::uint8_t*, std::size_t size, std::uint32_t kind,
                                      std::vector<std::u16string>& out) {
            asked.push_back(std::to_string(kind) + "/" + std::to_string(size));
            out = {u"C:\\b.exe", u"C:\\a.exe", u"C:\\b.exe"};
        });
    }
    void TearDown() override {
        host.reset();
        rvn_provider::module_state().event_model = false;
        rvn_provider::module_state().cache = nullptr;
        Rvn::configuration_store().publish(std::move(saved));
    }
    static std::unique_ptr<TargetEx> target(std::int32_t kind, const void* identifier, const void* context = nullptr) {
        auto t = std::make_unique<TargetEx>();
        t->kind = kind;
        t->identifier = reinterpret_cast<std::uintptr_t>(identifier);
        t->context = context;
        return t;
    }
    // A process of this test's; its live process object is made with the given image.
    struct Process {
        halvo::testing::ChildProcess child{{"/bin/sleep", "60"}};
        Rvn::QPID key{};
    };
    std::unique_ptr<Process> launch(const char16_t* image) {
        auto p = std::make_unique<Process>();
        const auto pid = static_cast<std::uint32_t>(p->child.pid());
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        FILETIME created{}, exited{}, kernel{}, user{};
        EXPECT_TRUE(process && GetProcessTimes(process, &created, &exited, &kernel, &user));
        if (process) CloseHandle(process);
        p->key = {pid, 0, host::win::to_u64(created)};
        EventRecordCopy launched;
        launched.target = {pid, 0, p->key.value};
        launched.object_path = image;
        EXPECT_EQ(host->on_process_launched(launched), 0);
        return p;
    }
    std::vector<std::uint32_t> live_pids() {
        std::vector<std::uint32_t> pids;
        host->live_processes()->collect_process_objects_if([&](std::uint32_t pid, auto&) {
            pids.push_back(pid);
            return false;
        });
        std::sort(pids.begin(), pids.end());
        return pids;
    }

    std::unique_ptr<Rvn::ConfigurationRecords> saved = Rvn::configuration_store().copy_current();
    FrontDouble front;
    std::unique_ptr<RvnEngineHost> host;
    Strings asked;
};

// A file is reset by the sensor's file key when the target has one, else by its path; the
// cache front's refusal is the host's failure.
TEST_F(EngineHostResets, FileResetsByNameCacheView) {
    const void* file_key = reinterpret_cast<const void*>(std::uintptr_t{42});
    EXPECT_EQ(host->clear_target(*target(Rvn::kTargetPath, u"C:\\x.exe")), 0u);
    EXPECT_EQ(host->clear_target(*target(Rvn::kTargetPath, u"C:\\y.exe", file_key)), 0u);
    front.reset_answer = false;
    EXPECT_EQ(host->clear_target(*target(Rvn::kTargetPath, u"C:\\z.exe")), 7u);
    EXPECT_EQ(front.resets, (Strings{"path C:\\x.exe", "key 42", "path C:\\z.exe"}));
    // Kinds without a reset, and records without an identifier.
    EXPECT_EQ(host->clear_target(*target(Rvn::kTargetUrl, u"http://a.test/")), 10u);
    EXPECT_EQ(host->clear_target(*target(Rvn::kTargetCert, nullptr)), 1u);
    EXPECT_EQ(host->clear_target(*target(Rvn::kTargetHash, nullptr)), 1u);
}

// A file's reset, also one a hash reset reaches, forgets the story graph's live entry of
// the file.
TEST_F(EngineHostResets, AFileResetReachesTheStoryGraph) {
    auto graph = std::make_shared<NSystemGraph::InMemorySystemGraph>();
    host->set_story_graph(std::static_pointer_cast<NSystemGraph::CSystemGraph>(graph));
    EXPECT_EQ(host->clear_target(*target(Rvn::kTargetPath, u"C:\\x.exe")), 0u);
    EXPECT_EQ(graph->removed_live(), (std::vector<std::u16string>{u"C:\\x.exe"}));
    const std::uint8_t sha1[20] = {1};
    const Rvn::RvnHashRecord by_sha1{1, sha1};
    EXPECT_EQ(host->clear_target(*target(Rvn::kTargetHash, &by_sha1)), 0u);
    EXPECT_EQ(graph->removed_live(), (std::vector<std::u16string>{u"C:\\x.exe", u"C:\\a.exe", u"C:\\b.exe"}));
    host->set_story_graph(nullptr);
}

// The provider's key of a file target and the host's name one name-cache entry: the
// sensor's key by value (all eight bytes) when the target has one, else the path.
TEST(EngineHostCacheKey, ProviderAndHostNameTheSameEntry) {
    const char16_t* path = u"C:\\same.exe";
    for (const void* context : {static_cast<const void*>(nullptr), reinterpret_cast<const void*>(0x1122334455667788)}) {
        const TargetEx target(path, context);
        const Rvn::NameCacheKey by_host = Rvn::target_cache_key(target);
        const rvn_provider::FileCacheKey provider_key = rvn_provider::file_cache_key(path, context);
        const Rvn::NameCacheKey by_provider = rvn_provider::name_cache_target(provider_key, path);
        ASSERT_EQ(by_host.kind, by_provider.kind);
        EXPECT_EQ(by_host.kind, context ? 0u : 1u);
        if (context)
            EXPECT_EQ(std::memcmp(by_host.file_key, by_provider.file_key, 8), 0);
        else
            EXPECT_EQ(std::u16string(by_host.path), std::u16string(by_provider.path));
    }
}

// A hash or certificate reaches each file that carries it once, in path order; the entry
// itself goes unless the reset keeps it (the enterprise server's changes keep hashes).
TEST_F(EngineHostResets, KeyResetsFanOutToEachFileOnce) {
    const std::uint8_t sha1[20] = {1};
    const std::uint8_t md5[16] = {2};
    const std::uint8_t cert[96] = {3};
    const Rvn::RvnHashRecord by_sha1{1, sha1}, by_md5{0, md5}, unknown_kind{7, sha1};
    struct Case {
        const char* name;
        std::function<std::uint32_t()> reset;
        Strings asked, removed;
    };
    const Case cases[] = {
        {"hash", [&] { return host->clear_target(*target(Rvn::kTargetHash, &by_sha1)); }, {"3/20"}, {"hash 20"}},
        {"md5", [&] { return host->clear_target(*target(Rvn::kTargetHash, &by_md5)); }, {"3/16"}, {"hash 16"}},
        {"kind", [&] { return host->clear_target(*target(Rvn::kTargetHash, &unknown_kind)); }, {}, {}},
        {"certificate", [&] { return host->clear_target(*target(Rvn::kTargetCert, cert)); }, {"4/20"}, {"cert 20"}},
        {"change", [&] { return RvnEngineHost::clear_hash_from_change(sha1, 20) ? 0u : 1u; }, {"3/20"}, {}},
        {"change cert", [&] { return RvnEngineHost::clear_certificate_from_change(sha1, 20) ? 0u : 1u; }, {"4/20"},
         {"cert 20"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asked.clear();
        front.resets.clear();
        front.map.removed.clear();
        EXPECT_EQ(c.reset(), 0u);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(front.resets, c.asked.empty() ? Strings{} : Strings({"path C:\\a.exe", "path C:\\b.exe"}));
        EXPECT_EQ(front.map.removed, c.removed);
    }
}

// The shipped library's host finds the linked files in the module's published reputation
// cache: a hash reset reaches every file the cache links to that hash, and only those.
TEST_F(EngineHostResets, TheShippedHostFansOutOverThePublishedCache) {
    HashPaths cache;
    const std::uint8_t sha1[20] = {9}, other[20] = {8}, cert[96] = {7};
    cache.AddHashPath(sha1, 3, u"C:\\one.exe");
    cache.AddHashPath(sha1, 3, u"C:\\two.dll");
    cache.AddHashPath(other, 3, u"C:\\other.exe");
    cache.AddHashPath(cert, 4, u"C:\\signed.exe");
    HashPaths* before = HashPaths::published();
    HashPaths::publish(&cache);
    struct Unpublish {
        HashPaths* before;
        ~Unpublish() { HashPaths::publish(before); }
    } unpublish{before};

    Rvn::EngineHostSeam seam;
    std::unique_ptr<rvn_provider::IEngineHost> made = seam.create_engine_host(nullptr, nullptr, nullptr, nullptr);
    host.reset();
    auto& shipped = static_cast<RvnEngineHost&>(*made);
    ASSERT_TRUE(shipped.start(nullptr, &front));
    front.resets.clear();
    const Rvn::RvnHashRecord by_sha1{1, sha1};
    EXPECT_EQ(shipped.clear_target(*target(Rvn::kTargetHash, &by_sha1)), 0u);
    EXPECT_EQ(front.resets, (Strings{"path C:\\one.exe", "path C:\\two.dll"}));
    front.resets.clear();
    EXPECT_EQ(shipped.clear_target(*target(Rvn::kTargetCert, cert)), 0u);
    EXPECT_EQ(front.resets, (Strings{"path C:\\signed.exe"}));
}

TEST_F(EngineHostResets, AddressAndProcessResets) {
    std::uint8_t address[20] = {};
    address[16] = 10;
    address[19] = 7;
    EXPECT_EQ(host->clear_target(*target(Rvn::kTargetIP, address)), 0u);
    EXPECT_EQ(front.map.removed, Strings{"ip 10.0.0.7"});

    auto one = launch(u"C:\\one.exe");
    auto two = launch(u"C:\\two.exe");
    const std::uint32_t a = one->key.pid, b = two->key.pid;
    Rvn::QPID other_instance = two->key;
    ++other_instance.value;
    EXPECT_EQ(host->clear_target(*target(Rvn::kTargetQpid, &other_instance)), 0u);
    EXPECT_EQ(live_pids(), sorted({a, b})) << "another instance of the process is not this one";
    EXPECT_EQ(host->clear_target(*target(Rvn::kTargetQpid, &one->key)), 0u);
    EXPECT_EQ(live_pids(), std::vector<std::uint32_t>{b});
}

// A reset file takes the live processes of that image with it, except in event-model mode,
// where the event model owns them.
TEST_F(EngineHostResets, FileResetRemovesTheProcessesOfTheImage) {
    for (bool event_model : {true, false}) {
        SCOPED_TRACE(event_model);
        rvn_provider::module_state().event_model = event_model;
        auto image = launch(u"C:\\img.exe");
        auto other = launch(u"C:\\other.exe");
        const std::uint32_t a = image->key.pid, b = other->key.pid;
        EXPECT_EQ(host->clear_target(*target(Rvn::kTargetPath, u"C:\\img.exe")), 0u);
        EXPECT_EQ(live_pids(), event_model ? sorted({a, b}) : std::vector<std::uint32_t>{b});
        host->clear_processes();
    }
}

// The cache front tells the host's live processes of the reputations it stores, from the
// end of the start until the host goes.
TEST_F(EngineHostResets, TheCacheFrontHearsOfTheHostUntilItGoes) {
    ASSERT_NE(front.listeners, nullptr);
    auto process = launch(u"C:\\app.exe");
    front.listeners->file_reputation_stored(u"C:\\lib.dll", 30);
    EXPECT_EQ(live_pids(), std::vector<std::uint32_t>{process->key.pid});
    host.reset();
    EXPECT_EQ(front.listeners, nullptr);
}

// A path's evaluation is started once and joined after; other kinds have none.
TEST_F(EngineHostResets, FileEvaluationsStartOnceForAPath) {
    const std::u16string self = host::trust::system_path_from_linux(fs::read_symlink("/proc/self/exe")).value();
    auto file = target(Rvn::kTargetPath, self.c_str());
    bool created = false;
    auto [program, code] = host->StartFileEvaluation(*file, created);
    EXPECT_EQ(code, 0u);
    ASSERT_NE(program, nullptr);
    EXPECT_TRUE(created);
    auto [joined, again] = host->StartFileEvaluation(*file, created);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(joined, program);
    EXPECT_FALSE(created);
    EXPECT_EQ(host->StartFileEvaluation(*target(Rvn::kTargetUrl, u"http://a.test/"), created).second, 10u);
    host->drop_scan_program(*file);
    EXPECT_EQ(host->scan_program_table()->find_program(*file), nullptr);
    RvnEngineHost idle(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(idle.StartFileEvaluation(*file, created).second, 5u);
}

// With no scan program running, a file's attributes go to the reputation cache's entry.
TEST_F(EngineHostResets, AttributesGoToTheCacheWithoutARunningProgram) {
    Rvn::RvnItem items[2];
    items[0].id = 0x2048A6;
    items[1].id = 0x2049A6;
    Rvn::AttributeBagComplexWrapper* bag = Rvn::AttributeBagComplexWrapper::create_from_items(items, 2);
    ASSERT_NE(bag, nullptr);
    auto file = target(Rvn::kTargetPath, u"C:\\v.dll");
    file->bag = bag;
    EXPECT_EQ(host->take_attributes(*file), 11u) << "no reputation cache";
    CacheDouble cache;
    rvn_provider::module_state().cache = &cache;
    EXPECT_EQ(host->take_attributes(*file), 0u);
    EXPECT_EQ(cache.stored[u"C:\\v.dll"], 2u);
    file->bag = nullptr;
    EXPECT_EQ(host->take_attributes(*file), 1u);
    EXPECT_EQ(host->take_attributes(*target(Rvn::kTargetUrl, u"http://a.test/")), 1u);
    bag->Release();
}

// The name cache's trust facts come from the component the module's registry makes for
// the host; without a usable one the facts stay missing and the host still starts.
class FactsNameCache final : public Rvn::INameCache {
public:
    std::uint32_t GetAttributes(Rvn::NameCacheKey, std::vector<NameCacheAttribute>& records) override {
        for (auto& r : records) r.value = r.id == 102 || r.id == 110;
        return 0;
    }
    std::uint32_t GetAttributesEx(const Rvn::NameCacheKey&, std::uint32_t, NameCacheAttribute*) override { return 1; }
    std::uint32_t SetAttributes(const Rvn::NameCacheKey&, std::uint32_t, const NameCacheAttribute*) override { return 1; }
    std::uint32_t ConfigureAttribute(std::uint32_t, const NameCacheAttributeDescriptor*,
                                     const std::vector<std::uint32_t>&) override {
        return 1;
    }
    std::uint32_t ResetAttribute(std::uint32_t) override { return 1; }
};

TEST_F(EngineHostResets, TheNameCacheComesFromTheComponentRegistry) {
    const std::u16string self = host::trust::system_path_from_linux(fs::read_symlink("/proc/self/exe")).value();
    auto trust_bits = [&](RvnEngineHost& h) {
        alignas(std::shared_ptr<Rvn::IRvnDataProviderHost>) unsigned char out[16] = {};
        h.data_provider_host(out);
        auto& data = *reinterpret_cast<std::shared_ptr<Rvn::IRvnDataProviderHost>*>(out);
        Rvn::RvnFileObject file(self.c_str(), h.file_access(), 0, Rvn::QPID{});
        Rvn::RuleRunRecord run;
        Rvn::RvnItem item;
        item.id = 0x20CEA4;
        const std::uint32_t r = data->CollectRequired(&run, &file, &item, 1);
        const std::uint32_t mask = r == 0 && item.value.has_value ? item.value.get_uint32() : 0;
        data.~shared_ptr();
        return mask;
    };
    Rvn::ComponentRegistry& registry = Rvn::get_component_registry();
    ASSERT_FALSE(registry.has_entry<Rvn::INameCache>());
    EXPECT_EQ(trust_bits(*host), 0u) << "no name cache registered";
    registry.register_factory<Rvn::INameCache>([] { return std::make_shared<FactsNameCache>(); });
    host.reset();
    host = std::make_unique<RvnEngineHost>(nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(host->start(nullptr, &front));
    EXPECT_EQ(trust_bits(*host), ((1u << 0) | (1u << 8)) << 4);
    // A factory that cannot make one (the filter library gives none).
    registry.register_factory<Rvn::INameCache>([]() -> std::shared_ptr<Rvn::IComponent> {
        throw std::runtime_error("Unable to initialise CNameCache");
    });
    host.reset();
    host = std::make_unique<RvnEngineHost>(nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(host->start(nullptr, &front));
    EXPECT_EQ(trust_bits(*host), 0u);
    registry.register_factory<Rvn::INameCache>({});
}

}  // namespace engine_host_resets_test
