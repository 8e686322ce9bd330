// End to end: the shipped libRvnProvider.so loaded and started as the service starts it,
// its factory's type 2 initialised over that provider with the real profiler and the
// scanner's signed test rules, then ScanEx of the installation verification sample from
// several threads, as the service calls it (flags 1, a result list and a profiler result);
// and with the shipped rules content, whose verification rules recognise their samples
// by the real profiler's features.
#include <thread>

#include "reputation/engine/demo/tests/shipped_library.h"
#include "reputation/server/scanner/tests/scanner_support.h"

namespace {

using namespace ztk_test;

TEST(ShippedScanner, ScanExThroughTheShippedFactory) {
    engine_demo::Shipped lib;
    ASSERT_NE(lib.provider, nullptr);
    const auto [phase, result] = lib.start();
    ASSERT_EQ(phase, 2u);
    ASSERT_EQ(result, 0u) << std::hex << result;

    void* object = nullptr;
    ASSERT_EQ(lib.factory->CreateObject(Rvn::TypeId_ReputationScanner, 200, &object), 0u);
    auto* scanner = static_cast<IZtkScanner*>(object);
    Configuration config(real_profiler(), test_content());
    ASSERT_EQ(scanner->Initialize(lib.provider, &config.record), 0u);

    const fs::path sample = kSamples / "HALVOINSTALLTEST.EXE";
    const std::string name = "Ztk/Suspect.28673!" + hex(md5_of(sample)).substr(0, 12);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                Request r(sample);
                ZtkScanOptions o = options(kZtkNoUpdateRecords);
                const std::u16string line = u"HALVOINSTALLTEST.EXE /quiet";
                o.command_line = line.c_str();
                IZtkScanner::ScannerResultList* list = nullptr;
                IZtkScanner::ProfilerResult* profile = nullptr;
                ASSERT_EQ(scanner->ScanEx(&r.record, &o, &list, &profile), 0u);
                ASSERT_GE(list->count, 1u);
                EXPECT_EQ(list->items[0]->reputation, 20);
                const std::u16string got = list->items[0]->malware_name;
                EXPECT_EQ(std::string(got.begin(), got.end()), name);
                ASSERT_NE(profile, nullptr);
                ASSERT_NE(profile->bag, nullptr);
                EXPECT_NE(profile->bag->FindAttribute(RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS >> 8), nullptr);
                list->Release();
                profile->Release();
            }
        });
    for (std::thread& t : threads) t.join();
    // The provider can reach the scanner until it goes.
    EXPECT_EQ(lib.provider->GetRvnBOServices()->FetchPointer(), stored_form(scanner));
    scanner->Release();
    EXPECT_EQ(lib.provider->GetRvnBOServices()->FetchPointer(), nullptr);
}

// The harness sample's fingerprint holds five profile features (sections, imports,
// libraries, static mask, API usage); the TRv3 sample is known by its MD5 and named in
// the scanner's form.
TEST(ShippedScanner, VerificationSamplesThroughTheShippedContent) {
    engine_demo::Shipped lib;
    ASSERT_NE(lib.provider, nullptr);
    ASSERT_EQ(lib.start().second, 0u);
    void* object = nullptr;
    ASSERT_EQ(lib.factory->CreateObject(Rvn::TypeId_ReputationScanner, 200, &object), 0u);
    auto* scanner = static_cast<IZtkScanner*>(object);
    Configuration config(real_profiler(), system_path(kStage / "libRvnContent.so"));
    ASSERT_EQ(scanner->Initialize(lib.provider, &config.record), 0u);

    struct Case {
        const char* file;
        std::uint32_t reputation;
        const char* rule;
        std::string name;
    };
    const Case cases[] = {
        {"HALVOHARNESS1.EXE", 50, "65573", ""},
        {"HALVOTRV3SAMPLE.EXE", 1, "65570", "Ztk/Suspect.65570!ce909874192b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Request r(kSamples / c.file);
        ZtkScanOptions o = options(kZtkNoUpdateRecords);
        IZtkScanner::ScannerResultList* list = nullptr;
        ASSERT_EQ(scanner->ScanEx(&r.record, &o, &list, nullptr), 0u);
        EXPECT_EQ(list->items[0]->reputation, c.reputation);
        EXPECT_STREQ(list->items[0]->content_id, c.rule);
        const std::u16string got = list->items[0]->malware_name;
        EXPECT_EQ(std::string(got.begin(), got.end()), c.name);
        list->Release();
    }
    scanner->Release();
}

}  // namespace
