/*
 * Applies settings blocks to a set of configuration records and checks what ends up in the engine
 * record: flags, texts, paths, scanner ids, cache lifetimes and limits, and provider weights. A
 * test fills a Settings bag, wraps it in a block and passes it to apply_host_settings, which
 * answers true or false, or throws when a setting has the wrong type. The records belong to the
 * fixture and survive from one apply to the next within a test. Several tests rely on this to show
 * which values return to their defaults and which stay.
 */
#include "reputation/engine/config/engine_configuration.h"

#include "host/registry/registry.h"
#include "reputation/engine/config/json_readers.h"
#include "reputation/engine/config/tests/config_test_support.h"
#include "reputation/utils/module_paths.h"

namespace engine_configuration_test {

using config_test::make_block;
using config_test::Settings;
using Rvn::CacheLimits;

struct EngineConfiguration : ::testing::Test {
    halvo::testing::PrivateRoot root;
    Rvn::ConfigurationRecords records;

    bool apply(Rvn::IAttributeBag* bag) {
        const Rvn::SettingsBlock block = make_block(bag);
        return Rvn::apply_host_settings(records, block, u"2.1.4.1590");
    }
    // The limits are returned by value, so they stay usable after the bag is gone and after a
    // later apply. The records are not reset between calls, so the second call in a test starts
    // from what the first one left.
    CacheLimits cache_of(const std::string& json) {
        Settings s;
        s.json(json);
        EXPECT_TRUE(apply(s.bag())) << json;
        return records.engine.cache;
    }
};

TEST_F(EngineConfiguration, BlockChecksRefuseAndStoreNothing) {
    struct Case {
        std::uint32_t product;
        const char16_t* name;
        const char16_t* version;
    };
    // One field is wrong in each case: product id zero, an empty name, a null name, an empty
    // version part, and six version parts where five are the most.
    for (const Case& c : {Case{0, u"Halvo", u"1.2.3.4"}, Case{16037, u"", u"1.2.3.4"}, Case{16037, nullptr, u"1.2"},
                          Case{16037, u"Halvo", u"1..2"}, Case{16037, u"Halvo", u"1.2.3.4.5.6"}}) {
        Rvn::SettingsBlock block = make_block(nullptr);
        block.product_id = c.product;
        block.client_name = c.name;
        block.client_version = c.version;
        EXPECT_FALSE(Rvn::apply_host_settings(records, block, u"2.1.4.1590"));
        // All the cases share the same records, so these two checks also show that no earlier
        // refused block left anything behind.
        EXPECT_EQ(records.engine.configured, 0u);
        EXPECT_TRUE(records.engine.client_name.empty());
    }
}

TEST_F(EngineConfiguration, WithoutSettingsBagEverythingHasItsDefault) {
    ASSERT_TRUE(apply(nullptr));
    const Rvn::EngineConfiguration& e = records.engine;
    EXPECT_EQ(e.configured, 1u);
    EXPECT_EQ(e.product_id, 16037u);
    EXPECT_EQ(e.client_name, u"Halvo");
    EXPECT_EQ(e.client_key_name, u"RVN Client");
    EXPECT_EQ(e.client_level_text, "0");
    EXPECT_EQ(e.client_switch, 1);
    // Adding the eight fields checks them all at once; the next test switches on the same eight
    // and expects 8.
    EXPECT_EQ(e.cloud + e.enterprise_server + e.story_graph + e.telemetry + e.content_signature + e.join_workers +
                  e.new_process_path + e.setting47,
              0);
    EXPECT_EQ(e.conditional_reports, 1);
    EXPECT_EQ(e.setting70, "0");
    EXPECT_EQ(e.setting79, "");
    EXPECT_EQ(e.setting106, "0");
    EXPECT_EQ(e.communicator_numbers, (std::array<std::uint32_t, 4>{0, 1440, 600, 120}));
    EXPECT_EQ(e.checkpoint_interval, 3600);
    EXPECT_EQ(records.checkpoint_age_limit, 1209600);
    EXPECT_EQ(e.telemetry_history_lifetime, 86400);
    EXPECT_EQ(e.telemetry_history_capacity, 1000);
    EXPECT_TRUE(e.provider_weights.empty());
    const std::u16string folder = Rvn::GetModuleFolder();
    EXPECT_EQ(e.rules_content_path, folder + u"RvnCoreRules.dll");
    EXPECT_EQ(e.communicator_path, folder + u"RvnCommunicator.dll");
    EXPECT_EQ(e.enterprise_library_path, folder + u"Qrc.dll");
    // Opening a key does not create it, so this succeeds only if the key exists once the settings
    // have been applied.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Ztk", 0, KEY_READ, &key), 0);
    RegCloseKey(key);
}

TEST_F(EngineConfiguration, SettingsFillFlagsTextsAndPaths) {
    Settings s;
    // Setting 12 is given 5, yet the sum below must be 8. Any nonzero value therefore has to be
    // stored as 1, or the sum would come to 12.
    s.i32(1, 1).i32(12, 5).i32(72, 1).i32(6, 1).i32(57, 1).i32(68, 1).i32(107, 1).i32(47, 1);
    s.narrow(70, "seventy").narrow(79, "x").text(51, u"fifty-one").i32(58, 60).i32(59, 120).i32(60, 1);
    Settings paths;
    // No path is given for the communicator, so that one must still fall back to the module folder
    // while the other two are replaced.
    paths.text(1, u"C:\\rules\\content.dll").text(3, u"D:\\qrc.dll");
    const Rvn::SettingsBlock block = make_block(s.bag(), paths.bag());
    ASSERT_TRUE(Rvn::apply_host_settings(records, block, u"2.1.4.1590"));
    const Rvn::EngineConfiguration& e = records.engine;
    EXPECT_EQ(e.cloud + e.enterprise_server + e.story_graph + e.telemetry + e.content_signature + e.join_workers +
                  e.new_process_path + e.setting47,
              8);
    EXPECT_EQ(e.setting70, "seventy");
    EXPECT_EQ(e.setting106, "0");
    EXPECT_EQ(e.setting51, u"fifty-one");
    EXPECT_EQ(e.checkpoint_interval, 60);
    EXPECT_EQ(records.checkpoint_age_limit, 120);
    EXPECT_EQ(e.rules_content_path, u"C:\\rules\\content.dll");
    EXPECT_EQ(e.communicator_path, Rvn::GetModuleFolder() + u"RvnCommunicator.dll");
    EXPECT_EQ(e.enterprise_library_path, u"D:\\qrc.dll");

    // The checkpoint flag of setting 60 stays set once set.
    Settings off;
    off.i32(60, 0);
    ASSERT_TRUE(apply(off.bag()));
    EXPECT_TRUE(records.checkpoint_judges_unnumbered);

    // Text under a number's key is raised as an exception and not reported as false, so callers of
    // apply_host_settings have to be ready for both.
    Settings wrong_type;
    wrong_type.narrow(1, "1");
    EXPECT_THROW(apply(wrong_type.bag()), std::runtime_error);
}

TEST_F(EngineConfiguration, ScannerListAlwaysHoldsTheLocalScannerOnce) {
    const std::uint32_t two[] = {0x1021, 0x1041};
    Rvn::SettingsBlock block = make_block(nullptr);
    block.scanner_ids = two;
    block.scanner_id_count = 2;
    ASSERT_TRUE(Rvn::apply_host_settings(records, block, u"1"));
    // The given order is kept and the absent 0x1011 is added at the end, which raises the required
    // count from two to three.
    EXPECT_EQ(records.engine.scanner_ids, (std::vector<std::uint32_t>{0x1021, 0x1041, 0x1011}));
    EXPECT_EQ(records.engine.required_scanner_count, 3u);

    // Here 0x1011 is already in the list, so nothing is added. The required count can be smaller
    // than the list: these three ids give 2.
    const std::uint32_t first[] = {0x1011, 0x1030, 0x1081};
    block.scanner_ids = first;
    block.scanner_id_count = 3;
    ASSERT_TRUE(Rvn::apply_host_settings(records, block, u"1"));
    EXPECT_EQ(records.engine.scanner_ids, (std::vector<std::uint32_t>{0x1011, 0x1030, 0x1081}));
    EXPECT_EQ(records.engine.required_scanner_count, 2u);
}

TEST_F(EngineConfiguration, CacheLifetimesByKeyClassAndSet) {
    using Row = std::array<std::int32_t, 3>;
    // certTTL fills the first two columns and certCleanTTL the third, in all three sets.
    CacheLimits c = cache_of(R"({"cache": {"certTTL": 100, "certCleanTTL": 200}})");
    for (int set = 0; set < 3; ++set) EXPECT_EQ(c.sets[set][CacheLimits::kCertificateRow], (Row{100, 100, 200}));
    // The "qrx" object overrides set 2 only. Its certNormalTTL of 50 replaces the first two
    // columns there, while the third keeps the 200 from the general section.
    c = cache_of(R"({"cache": {"certTTL": 100, "certCleanTTL": 200, "qrx": {"certNormalTTL": 50}}})");
    EXPECT_EQ(c.sets[1][CacheLimits::kCertificateRow], (Row{100, 100, 200}));
    EXPECT_EQ(c.sets[2][CacheLimits::kCertificateRow], (Row{50, 50, 200}));

    // Minutes override seconds, for the three default rows only.
    c = cache_of(R"({"cache": {"defaultCacheEventTTL": 10, "defaultCacheEventCleanTTLMinutes": 2,
                               "certCleanTTLMinutes": 7, "hashSuspectTTL": 5}})");
    // Two minutes become 120 seconds in the third column; the first two come from the plain key.
    EXPECT_EQ(c.sets[0][CacheLimits::kCacheEventRow], (Row{10, 10, 120}));
    // certCleanTTLMinutes is not honoured, so the row stays at 86400 and does not become 420.
    EXPECT_EQ(c.sets[0][CacheLimits::kCertificateRow], (Row{86400, 86400, 86400}));
    // A suspect lifetime changes the first column alone, unlike certTTL, which sets two.
    EXPECT_EQ(c.sets[0][CacheLimits::kHashRow], (Row{5, 86400, 86400}));

    // Once a configuration was read, set 2 starts from set 0.
    c = cache_of("{}");
    EXPECT_EQ(c.sets[2], c.sets[0]);
}

TEST_F(EngineConfiguration, CacheLimitsZeroKeepsAndAWrongKindRestoresEverythingAndFails) {
    // A limit of zero counts as not given, so the default of 1024 stays, while the 7 is taken.
    CacheLimits c = cache_of(R"({"cache": {"certRepLimit": 0, "fileRepLimit": 7}})");
    EXPECT_EQ(c.limits[CacheLimits::kCertificate], 1024);
    EXPECT_EQ(c.limits[CacheLimits::kFile], 7);

    // The first and third texts put a good value before a wrong kind. The second has the right
    // kind but overflows: 40000000 minutes are 2400000000 seconds, above the int32 maximum of
    // 2147483647.
    for (const char* bad : {R"({"cache": {"certTTL": 100, "certRepLimit": "many"}})",
                            R"({"cache": {"defaultCacheEventTTLMinutes": 40000000}})",
                            R"({"cache": {"ipTTL": 1, "ktn": [1]}})"}) {
        Settings s;
        s.json(bad);
        EXPECT_FALSE(apply(s.bag())) << bad;
        // The whole cache is compared, so neither the certTTL of 100 nor the ipTTL of 1 read
        // before the error may survive, nor the file limit of 7 from the first apply.
        EXPECT_EQ(records.engine.cache, CacheLimits::defaults()) << bad;
    }
}

TEST_F(EngineConfiguration, TelemetryHistoryAndProcessTelemetry) {
    Settings s;
    // A capacity of zero keeps the default of 1000. The last member is stored inverted: 1 for
    // unconditional sending turns conditional_reports to 0.
    s.json(R"({"telemetry_history": {"history_lifetime": 5, "history_capacity": 0},
               "process_telemetry": {"send_event_repchanges_unconditionally": 1}})");
    ASSERT_TRUE(apply(s.bag()));
    EXPECT_EQ(records.engine.telemetry_history_lifetime, 5);
    EXPECT_EQ(records.engine.telemetry_history_capacity, 1000);
    EXPECT_EQ(records.engine.conditional_reports, 0);

    // A later configuration without the section leaves reporting as it was.
    Settings later;
    later.json(R"({"telemetry_history": {"history_capacity": "ten"}})");
    EXPECT_FALSE(apply(later.bag()));
    // The lifetime of 5 from the first apply is gone although this run failed: the history values
    // go back to their defaults before the section is read.
    EXPECT_EQ(records.engine.telemetry_history_lifetime, 86400);
    EXPECT_EQ(records.engine.conditional_reports, 0);

    // A configuration that does not parse is no failure: every reader keeps its default.
    Settings broken;
    broken.json("{\"cache\": ");
    EXPECT_TRUE(apply(broken.bag()));
    EXPECT_EQ(records.engine.cache.limits, CacheLimits::defaults().limits);
}

TEST_F(EngineConfiguration, ProviderWeights) {
    Rvn::ProviderWeights w;
    // An empty text is a success without weights, not a parse error.
    ASSERT_TRUE(Rvn::read_reputation_providers(w, std::u16string()));
    EXPECT_TRUE(w.empty());
    ASSERT_TRUE(Rvn::read_reputation_providers(
        w, std::u16string(uR"({"reputation_providers": [
            {"id": 4129, "weight": 0.5, "version": "2.1", "content": "*"},
            {"id": 4129, "weight": 0.25, "version": "*", "content": "*"}]})")));
    // The id 4129 is 0x1021. Version 2.1 fits both entries and yields 0.5, version 3.0 fits only
    // the "*" entry and yields 0.25, and an id without an entry gets the fallback passed as the
    // last argument.
    EXPECT_DOUBLE_EQ(Rvn::find_provider_weight(w, 0x1021, 2, 1, 9, 9, 0.9), 0.5);
    EXPECT_DOUBLE_EQ(Rvn::find_provider_weight(w, 0x1021, 3, 0, 1, 0, 0.9), 0.25);
    EXPECT_DOUBLE_EQ(Rvn::find_provider_weight(w, 0x1041, 2, 1, 0, 0, 0.9), 0.9);

    struct Case {
        const char16_t* member;
        std::size_t kept;  // entries of the good member read before
    };
    const std::u16string good = uR"({"id": 4113, "weight": 1, "version": "1.0", "content": "2.3"})";
    // A bad version, id or weight range ends the reading but keeps the good entry before it. A
    // weight of the wrong JSON kind leaves nothing, hence the 0 in the last case.
    for (const Case& c : {Case{uR"({"id": 4113, "weight": 1, "version": "", "content": "*"})", 1},
                          Case{uR"({"id": 4114, "weight": 1, "version": "*", "content": "*"})", 1},
                          Case{uR"({"id": 4113, "weight": 1.5, "version": "*", "content": "*"})", 1},
                          Case{uR"({"id": 4113, "weight": 1, "version": "1.2.3", "content": "*"})", 1},
                          Case{uR"({"id": 4113, "weight": 1, "version": "1.x", "content": "*"})", 1},
                          Case{uR"({"id": 4113, "weight": "heavy", "version": "*", "content": "*"})", 0}}) {
        const std::u16string text = u"{\"reputation_providers\": [" + good + u", " + c.member + u"]}";
        EXPECT_FALSE(Rvn::read_reputation_providers(w, text)) << std::string(text.begin(), text.end());
        // The same w is used for every case, so a size of 1 also shows that entries of an earlier
        // call are dropped and not added to.
        EXPECT_EQ(w.size(), c.kept);
    }
    // A text cut short is a failure here, whereas a cut-short setting 4 is accepted in the test
    // above.
    EXPECT_FALSE(Rvn::read_reputation_providers(w, std::u16string(u"{\"reputation_providers\": [")));

    Settings s;
    // Setting 48 carries the provider weights, and a refused entry there makes the whole apply
    // fail.
    s.text(48, uR"({"reputation_providers": [{"id": 4114, "weight": 1, "version": "*", "content": "*"}]})");
    EXPECT_FALSE(apply(s.bag()));
}

}  // namespace engine_configuration_test
