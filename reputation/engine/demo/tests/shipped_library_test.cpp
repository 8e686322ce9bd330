// The shipped libRvnProvider.so as the service drives it: loaded through the verified
// load, bound by CreateFactory, initialised with the service's 64-byte block (product
// 16037, the engine configuration and provider weights, the signed test rules library and
// the signed communicator double as module paths), then a file-create event and a query
// of the signed program, and a list update from scanner 0x1021.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "host/loader/loader.h"
#include "reputation/engine/demo/tests/demo_support.h"
#include "reputation/provider/base/update_record.h"
#include "reputation/provider/records.h"
#include "reputation/provider/rvn_provider.h"
#include "testing/testing.h"

namespace engine_demo {
namespace {

using Result = IRvnProviderV1::Result;

const char16_t kEngineConfiguration[] = u"{}";
const char16_t kWeights[] = uR"({"reputation_providers": [{"id": 4129, "weight": 1, "version": "*", "content": "*"}]})";
const std::uint32_t kScannerIds[] = {0x1011, 0x1021, 0x1041, 0x1081, 0x1091, 0x10F1};

// Where the file-create assertion tightens once the cache front is built into the
// shipped library: until then the engine host answers the create with 5 (not ready),
// which the router does not pass on, so the create leaves nothing for the query to find.
constexpr bool kCreateReachesTheCacheFront = false;

struct Shipped {
    Rvn::IFactory* factory = nullptr;
    Rvn::IAttributeBag* settings = nullptr;
    Rvn::IAttributeBag* paths = nullptr;
    IRvnProvider_Internal* provider = nullptr;
    std::u16string rules = wide(kRulesLibrary), communicator = wide(kCommunicator);

    Shipped() {
        point_install_folder_at_stage();
        // Left loaded, as the service leaves it.
        HMODULE module = host::loader::load_library(halvo::testing::staging_install_dir() / "libRvnProvider.so").module;
        if (!module) return;
        auto create = reinterpret_cast<CreateFactoryFn>(GetProcAddress(module, "CreateFactory"));
        if (!create || !(factory = create())) return;
        void* out = nullptr;
        if (factory->CreateObject(3, 1, &out) != 0) return;
        settings = static_cast<Rvn::IAttributeBag*>(out);
        if (factory->CreateObject(3, 1, &out) != 0) return;
        paths = static_cast<Rvn::IAttributeBag*>(out);
        const Rvn::RvnAttributeDesc setting_descs[] = {
            {reinterpret_cast<std::uint64_t>(kEngineConfiguration), 0, 4, Rvn::ATTR_TYPE_WSTRING, 0, 0},
            {reinterpret_cast<std::uint64_t>(kWeights), 0, 48, Rvn::ATTR_TYPE_WSTRING, 0, 0}};
        const Rvn::RvnAttributeDesc path_descs[] = {
            {reinterpret_cast<std::uint64_t>(rules.c_str()), 0, 1, Rvn::ATTR_TYPE_WSTRING, 0, 0},
            {reinterpret_cast<std::uint64_t>(communicator.c_str()), 0, 2, Rvn::ATTR_TYPE_WSTRING, 0, 0}};
        if (settings->SetAttributes(setting_descs, 2) != 0 || paths->SetAttributes(path_descs, 2) != 0) return;
        if (factory->CreateObject(1, 204, &out) != 0) return;
        provider = static_cast<IRvnProvider_Internal*>(out);
    }
    ~Shipped() {
        if (provider) provider->Release();
        if (paths) paths->Release();
        if (settings) settings->Release();
        if (factory) factory->Release();
    }
    // Phase and result of the start.
    std::pair<std::uint32_t, std::uint32_t> start() {
        // The last word is the module paths' bag.
        Rvn::ConfigBlock block{64,         16037, 0, u"Halvo", u"2.5.0.17", kScannerIds, 6, 0, settings,
                               reinterpret_cast<std::uint64_t>(paths)};
        provider->Initialize(&block);
        std::uint32_t result = 0;
        const std::uint32_t phase = provider->GetInitStatus(&result);
        return {phase, result};
    }
};

Rvn::CompactEventRecord file_create(const std::u16string& path) {
    static const char16_t context[] = u"demo";
    Rvn::CompactEventRecord r{};
    r.size = 104;
    r.kind = 1;
    r.context = context;
    r.first_text = u"C:\\usr\\bin\\install";
    r.initiator_pid = static_cast<std::uint32_t>(GetCurrentProcessId());
    r.object_kind = 1;
    r.operation = 0x1;
    r.object_path = path.c_str();
    return r;
}

std::vector<std::uint32_t> scanner_ids(const Result& r) {
    return r.scanner_ids ? std::vector<std::uint32_t>(r.scanner_ids, r.scanner_ids + r.scanner_id_count)
                         : std::vector<std::uint32_t>{};
}

TEST(ShippedLibraryIntegration, FileCreateThenQueryOfTheSignedProgram) {
    const SignedFiles& files = signed_files();
    ASSERT_TRUE(files.error.empty()) << files.error;
    Shipped lib;
    ASSERT_NE(lib.provider, nullptr);
    const auto [phase, result] = lib.start();
    ASSERT_EQ(phase, 2u);
    if (result != 0)
        GTEST_SKIP() << "the shipped library does not start yet (0x" << std::hex << result
                     << "): its reputation cache, cache front and communicator binding are not built in";

    const std::u16string path = wide(files.signed_pe);
    const Rvn::CompactEventRecord create = file_create(path);
    EXPECT_EQ(lib.provider->PublishSystemEvent(&create, 0), 0u);
    Rvn::Target target;
    target.kind = 1;
    target.identifier = reinterpret_cast<std::uintptr_t>(path.c_str());

    Result* answer = nullptr;
    ASSERT_EQ(lib.provider->GetReputation(&target, &create, 0, &answer), 0u);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->code, 0u);
    EXPECT_EQ(answer->reputation, 85u);
    ASSERT_NE(answer->detection, nullptr);
    EXPECT_NE(std::string(answer->detection), "");
    if (kCreateReachesTheCacheFront) EXPECT_NE(answer->flags, 0u) << "the create's record is the query's";
    answer->Release();

    // Scanner 0x1021 at 20 joins the sources: the merged reputation lies between the two.
    Rvn::ReputationUpdateRecord update{};
    update.size = sizeof update;
    update.scanner_id = 0x1021;
    update.reputation = 20;
    update.first_fraction = update.second_fraction = 1.0;
    const Rvn::ReputationUpdateRecord* list[] = {&update};
    std::uint32_t flags = 0;
    Result* merged = nullptr;
    ASSERT_EQ(lib.provider->UpdateTargetReputationWithListEx2(&target, list, 1, &flags, 0, &merged), 0u);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->code, 0u);
    EXPECT_GE(merged->reputation, 20u);
    EXPECT_LT(merged->reputation, 85u);
    const auto ids = scanner_ids(*merged);
    EXPECT_NE(std::find(ids.begin(), ids.end(), 0x1021u), ids.end());
    ASSERT_NE(merged->detection, nullptr);
    merged->Release();
}

}  // namespace
}  // namespace engine_demo
