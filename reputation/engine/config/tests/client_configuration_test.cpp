/*
 * Feeds settings bags to the cloud, enterprise, story-graph and route readers and checks the
 * records they leave. The fixture's records last for a whole test, so a second read starts from
 * what the first one left, and several cases depend on that. Return value and record are checked
 * separately, because a failed read can still leave fallback values behind. The last test runs the
 * whole sequence on a store instead and looks only at the trace.
 */
#include "reputation/engine/config/client_configuration.h"

#include "platform/core/registry_key.h"
#include "reputation/engine/config/configuration_store.h"
#include "reputation/engine/config/engine_configuration.h"
#include "reputation/engine/config/json_readers.h"
#include "reputation/engine/config/tests/config_test_support.h"
#include "reputation/provider/base/globals.h"
#include "platform/core/client_scrambling.h"

namespace client_configuration_test {

using config_test::make_block;
using config_test::Settings;
using Rvn::kCloudBackEnd;
using Rvn::kEnterpriseBackEnd;
using Rvn::kStoryGraphBackEnd;
using Routes = std::vector<std::int32_t>;

// As the host scrambles settings 2, 3, 80 and 81.
std::u16string scramble(const std::u16string& plain) {
    namespace k = halvo::client_setting_scrambling;
    // The text must not be empty, since unit 0 is read and written without a check.
    std::u16string s = plain;
    // The later units are masked with the low 16 bits of one step computed from the plain first
    // unit. The first unit has a fixed key of its own, so a reader can recover it first and then
    // compute the same step.
    const std::uint32_t step = static_cast<std::uint32_t>(plain[0]) * k::kMaskMultiplier + k::kMaskIncrement;
    s[0] = static_cast<char16_t>(plain[0] ^ k::kFirstUnitKey);
    for (std::size_t i = 1; i < s.size(); ++i) s[i] = static_cast<char16_t>(plain[i] ^ static_cast<std::uint16_t>(step));
    return s;
}

// The ids a cloud record is expected to hold when its JSON gives no usable list.
const std::vector<std::uint32_t>& builtin() { return Rvn::telemetry_attribute_defaults().first; }

struct ClientConfiguration : ::testing::Test {
    halvo::testing::PrivateRoot root;
    Rvn::ConfigurationRecords records;
    const char16_t* version = u"2.1.4.1590";

    bool cloud(Settings& s) { return Rvn::read_comms_settings(records, make_block(s.bag()), version); }
    bool enterprise(Settings& s) { return Rvn::read_qrx_settings(records, make_block(s.bag()), version); }
    bool story(Settings& s) { return Rvn::read_story_graph_settings(records, make_block(s.bag()), version); }
    // Null settings stand for a host that passes no bag at all.
    bool routes(Settings* s) {
        return Rvn::build_provider_table(records, make_block(s ? s->bag() : nullptr));
    }
};

// A fragment without outer braces, so that a test can append further members. The values 5 to 12
// follow the order of the rates array, so a swapped slot shows up.
const char* kRates = R"("known_trusted": {"prevalent": 5, "rare": 6}, "assumed_trusted": {"prevalent": 7, "rare": 8},
                        "unknown": {"prevalent": 9, "rare": 10}, "untrusted": {"prevalent": 11, "rare": 12})";

TEST_F(ClientConfiguration, TelemetryRatesAndTheirFallbacks) {
    Settings full;
    // This outer "prevalent" is the threshold, unlike the members of the same name inside the four
    // groups.
    full.i32(1, 1).json(std::string(R"({"telemetry": {)") + kRates + R"(, "prevalent": 3}})");
    ASSERT_TRUE(cloud(full));
    EXPECT_EQ(records.cloud.telemetry.rates, (std::array<std::int32_t, 8>{5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(records.cloud.telemetry.prevalence_threshold, 3);
    EXPECT_EQ(records.cloud.telemetry.attribute_ids, builtin());
    EXPECT_EQ(records.cloud.telemetry.id_count, 68u);
    // The raw pointer must point into this record's own vector, not into that of a record it was
    // copied from.
    EXPECT_EQ(records.cloud.telemetry.ids, records.cloud.telemetry.attribute_ids.data());

    // All eight rates but no threshold: the whole record falls back.
    Settings partial;
    partial.i32(1, 1).json(std::string(R"({"telemetry": {)") + kRates + R"(}})");
    ASSERT_TRUE(cloud(partial));
    // None of the values 5 to 12 may survive: a table counts as a whole or not at all.
    EXPECT_EQ(records.cloud.telemetry.rates, (std::array<std::int32_t, 8>{10000, 10000, 1000, 1000, 100, 100, 1, 1}));
    EXPECT_EQ(records.cloud.telemetry.prevalence_threshold, 1000);

    Settings qrx;
    // The enterprise reader takes its table from the "qrx" section. One rate out of eight is not
    // enough, so the 4 is dropped, and this fallback comes without ids where the cloud record gets
    // the built-in list.
    qrx.i32(12, 1).json(R"({"qrx": {"telemetry": {"unknown": {"rare": 4}}}})");
    ASSERT_TRUE(enterprise(qrx));
    EXPECT_EQ(records.enterprise.telemetry.rates, (std::array<std::int32_t, 8>{1000, 1000, 1, 1, 1, 1, 1, 1}));
    EXPECT_TRUE(records.enterprise.telemetry.attribute_ids.empty());
    EXPECT_EQ(records.enterprise.telemetry.ids, nullptr);
}

TEST_F(ClientConfiguration, AttributeListsFilteredByTheLibraryVersion) {
    auto ids_for = [&](const std::string& list, const char16_t* own) {
        Settings s;
        s.i32(1, 1).json(std::string(R"({"telemetry": {)") + kRates + R"(, "prevalent": 3, "rvn_attributes_v2": )" +
                         list + "}}");
        // This changes the fixture's version, which stays in force after the call; the enterprise
        // reads below therefore set their own.
        version = own;
        EXPECT_TRUE(cloud(s));
        return records.cloud.telemetry.attribute_ids;
    };
    // Both bounds are inclusive and may have fewer parts than the version. For 2.1.4.1590, id 1
    // passes on an equal minimum, id 2 fails because its maximum ends in 1589, and id 3 passes
    // with minimum 2 and an equal maximum.
    EXPECT_EQ(ids_for(R"([{"id": 1, "rvn_version_min": "2.1.4.1590"}, {"id": 2, "rvn_version_max": "2.1.4.1589"},
                          {"id": 3, "rvn_version_min": "2", "rvn_version_max": "2.1.4.1590"}])",
                      u"2.1.4.1590"),
              (std::vector<std::uint32_t>{1, 3}));
    // A list filtered down to nothing gives the built-in ids, not an empty list.
    EXPECT_EQ(ids_for(R"([{"id": 1, "rvn_version_min": "3"}])", u"2.1.4.1590"), builtin());
    // An unknown own version makes any list unreadable: the record falls back.
    EXPECT_EQ(ids_for(R"([{"id": 1}])", u"<error>"), builtin());
    // The ids alone would not prove the fallback, since a list filtered to nothing gives the same
    // ones. The threshold of 1000 instead of the 3 in the text does.
    EXPECT_EQ(records.cloud.telemetry.prevalence_threshold, 1000);

    Settings qrx;
    qrx.i32(12, 1).json(std::string(R"({"qrx": {"telemetry": {)") + kRates +
                        R"(, "prevalent": 3, "rvn_attributes_v2": [{"id": 1}]}}})");
    version = u"<error>";
    // The same unreadable list that the cloud reader accepts with a fallback makes the enterprise
    // reader return false, although its record falls back as well.
    EXPECT_FALSE(enterprise(qrx));
    EXPECT_EQ(records.enterprise.telemetry.prevalence_threshold, 1000);
    version = u"2.1.4.1590";
    EXPECT_TRUE(enterprise(qrx));
    EXPECT_EQ(records.enterprise.telemetry.attribute_ids, (std::vector<std::uint32_t>{1}));
}

TEST_F(ClientConfiguration, EnterpriseSettingsAndTheirInterval) {
    Settings s;
    s.i32(12, 1).text(38, u"qrx.example").i32(39, 0x12345).i32(40, 80).i32(10, 3).i32(69, 0).i32(41, 41).i32(44, 44);
    s.i32(16, 16).i32(45, 45).i32(54, 5000).i32(56, 7);
    ASSERT_TRUE(enterprise(s));
    const Rvn::EnterpriseSettings& q = records.enterprise;
    EXPECT_EQ(q.server, u"qrx.example");
    // Only the low 16 bits are kept: 0x12345 becomes 0x2345.
    EXPECT_EQ(q.value39, 0x2345);
    EXPECT_EQ(q.value40, 80);
    EXPECT_EQ(q.switch69, 0);
    // Settings 41 to 44 fill the slots by number, so the unset 42 and 43 leave zeros in the
    // middle.
    EXPECT_EQ(q.values41_44, (std::array<std::int32_t, 4>{41, 0, 0, 44}));
    EXPECT_EQ(q.interval, 5000);
    EXPECT_EQ(q.value55, 0);
    EXPECT_EQ(q.value56, 7);
    Settings zero;
    // An interval of zero fails the read, yet the telemetry fallback must be in place afterwards.
    zero.i32(54, 0);
    EXPECT_FALSE(enterprise(zero));
    EXPECT_EQ(records.enterprise.telemetry.prevalence_threshold, 1000);
}

TEST_F(ClientConfiguration, CredentialsComeInPairsAndLoseTheirPrefix) {
    Settings one;
    // An id without a key fails the read; the missing half is not filled in from the deployment's
    // defaults.
    one.i32(1, 1).text(2, scramble(u"someone"));
    EXPECT_FALSE(cloud(one));

    Settings both;
    // The prefix is "KTN" with its blank, and only the id carries it here. "KTNclient" below has
    // no blank and so stays whole.
    both.i32(1, 1).text(2, scramble(u"KTN client-7")).text(3, scramble(u"secret")).text(7, u"ktn.example");
    ASSERT_TRUE(cloud(both));
    EXPECT_EQ(records.cloud.client_id.text(), u"client-7");
    EXPECT_EQ(records.cloud.client_key.text(), u"secret");
    EXPECT_EQ(records.cloud.server, u"ktn.example");

    Settings no_blank;
    no_blank.i32(1, 1).text(2, scramble(u"KTNclient")).text(3, scramble(u"k"));
    ASSERT_TRUE(cloud(no_blank));
    EXPECT_EQ(records.cloud.client_id.text(), u"KTNclient");
}

TEST_F(ClientConfiguration, TheCloudServiceDefaultsAreScrambledRegistrySettings) {
    // Without settings and registry values: the deployment's defaults.
    Settings none;
    none.i32(1, 1);
    ASSERT_TRUE(cloud(none));
    EXPECT_EQ(records.cloud.server, u"ktn.halvo.invalid");
    EXPECT_EQ(records.cloud.client_id.text(), u"halvo-linux-client");
    EXPECT_EQ(records.cloud.client_key.text(), u"halvo-linux-default");

    Keelbase::CObfuscatedRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Ztk"), 0);
    ASSERT_EQ(key.SetStringValue(u"KtnServer", u"ktn.deployment.example"), 0);
    ASSERT_EQ(key.SetStringValue(u"KtnClientId", u"KTN deployed-id"), 0);
    ASSERT_EQ(key.SetStringValue(u"KtnClientKey", u"deployed-key"), 0);
    key.Close();
    // The same settings now give other values, so the registry is consulted on each read and the
    // defaults stored by the first read do not stick. The id loses its prefix on this path too.
    ASSERT_TRUE(cloud(none));
    EXPECT_EQ(records.cloud.server, u"ktn.deployment.example");
    EXPECT_EQ(records.cloud.client_id.text(), u"deployed-id");
    EXPECT_EQ(records.cloud.client_key.text(), u"deployed-key");
}

TEST_F(ClientConfiguration, TimeoutsAndBackoff) {
    Settings s;
    s.i32(1, 1).json(R"({"ktn": {"initial_backoff_ms": 1500, "connect_timeout_ms": 10, "max_size": 9,
                                 "use_gzip": true}})").i32(66, 1).i32(61, 20);
    ASSERT_TRUE(cloud(s));
    // Back-off is given in milliseconds and kept in whole seconds, with a started second counted
    // in full: 1500 becomes 2.
    EXPECT_EQ(records.cloud.initial_backoff, 2);
    EXPECT_EQ(records.cloud.max_backoff, 1);
    // The time-outs are merged one by one: 20 comes from setting 61, 10 from the JSON, and the
    // other two keep their default.
    EXPECT_EQ(records.cloud.timeouts, (std::array<std::int32_t, 4>{20, 10, 2000, 2000}));
    EXPECT_EQ(records.cloud.size_limit, 9);
    EXPECT_EQ(records.cloud.compression, 1);

    struct Case {
        const char* json;
        std::uint32_t setting;
        std::int32_t value;
    };
    // Zero back-offs, a zero in setting 64 and members of the wrong JSON type must fail the read
    // instead of falling back to a default. Setting 0 marks a case that needs JSON only.
    for (const Case& c : {Case{R"({"ktn": {"initial_backoff_ms": 0}})", 0, 0}, Case{"{}", 64, 0},
                          Case{"{}", 65, 0}, Case{R"({"ktn": {"send_timeout_ms": "soon"}})", 0, 0},
                          Case{R"({"ktn": {"max_size": [1]}})", 0, 0}}) {
        Settings bad;
        bad.i32(1, 1).json(c.json);
        if (c.setting) bad.i32(c.setting, c.value);
        EXPECT_FALSE(cloud(bad)) << c.json << " " << c.setting;
    }
}

// The content's credential text, whose "ktn" is a string, is the configuration text the
// service hands over: the clients run on their settings and defaults.
TEST_F(ClientConfiguration, AKtnMemberThatIsNoSectionIsNotRead) {
    Settings s;
    // The string tries the cloud reader and the number 7 the story-graph reader; neither may fail.
    s.i32(1, 1).json(R"({"ktn": "{\"id\":\"client\",\"pw\":\"secret\"}",
                         "story_graph": {"ktn": 7}})");
    ASSERT_TRUE(cloud(s));
    EXPECT_EQ(records.cloud.timeouts, (std::array<std::int32_t, 4>{2000, 2000, 2000, 2000}));
    EXPECT_EQ(records.cloud.initial_backoff, 2);
    EXPECT_TRUE(story(s));
}

TEST_F(ClientConfiguration, KeptBackoffValuesAreNotDividedAgain) {
    Settings none;
    none.i32(1, 1);
    ASSERT_TRUE(cloud(none));
    EXPECT_EQ(records.cloud.initial_backoff, 2);
    EXPECT_EQ(records.cloud.max_backoff, 40);

    Settings once;
    once.i32(1, 1).i32(65, 5000).json(R"({"ktn": {"max_backoff_ms": 30000}})");
    ASSERT_TRUE(cloud(once));
    // The second read names no back-off, so it keeps the 5 and 30 seconds of the first. Converting
    // them again would shrink both to a second or less, which is why BackoffRead notes what a run
    // really read.
    ASSERT_TRUE(cloud(none));
    EXPECT_EQ(records.cloud.initial_backoff, 5);
    EXPECT_EQ(records.cloud.max_backoff, 30);
}

TEST_F(ClientConfiguration, RoutesFromFlagsAndSettings) {
    Settings flags;
    flags.i32(12, 1).i32(72, 1);
    // This has to run before the routes are built, because they follow the flags it leaves in the
    // engine record. That is also why the call without settings further down still routes to the
    // enterprise server.
    ASSERT_TRUE(Rvn::apply_host_settings(records, make_block(flags.bag()), version));
    ASSERT_TRUE(routes(&flags));
    for (int c : {0, 1, 3, 4, 5, 9}) EXPECT_EQ(records.routes[c], (Routes{kEnterpriseBackEnd})) << c;
    EXPECT_EQ(records.routes[2], Routes{});
    EXPECT_EQ(records.routes[6], (Routes{kEnterpriseBackEnd, kStoryGraphBackEnd}));
    // count is needed here, since operator[] would insert the missing capability.
    EXPECT_FALSE(records.routes.count(7) || records.routes.count(8));
    ASSERT_TRUE(routes(nullptr));
    EXPECT_EQ(records.routes[7], Routes{kEnterpriseBackEnd});  // only a run without settings sets 7 and 8

    Settings lists;
    // A list overrides the flags: the enterprise server appears although setting 12 is not set.
    // Setting 21 gives capability 2 its ordered pair and setting 19 serves 0 and 9, while
    // capability 1 has no list here and follows the cloud flag.
    lists.i32(1, 1).list(21, {kCloudBackEnd, kEnterpriseBackEnd}).list(19, {kEnterpriseBackEnd});
    ASSERT_TRUE(Rvn::apply_host_settings(records, make_block(lists.bag()), version));
    ASSERT_TRUE(routes(&lists));
    EXPECT_EQ(records.routes[2], (Routes{kCloudBackEnd, kEnterpriseBackEnd}));
    EXPECT_EQ(records.routes[0], Routes{kEnterpriseBackEnd});
    EXPECT_EQ(records.routes[9], Routes{kEnterpriseBackEnd});
    EXPECT_EQ(records.routes[1], Routes{kCloudBackEnd});

    Settings three;
    // Three entries are refused where the pair above was accepted.
    three.list(18, {kCloudBackEnd, kCloudBackEnd, kCloudBackEnd});
    EXPECT_FALSE(routes(&three));
    Settings foreign;
    // The story graph is no permitted back-end for the list in setting 20.
    foreign.list(20, {kStoryGraphBackEnd});
    EXPECT_FALSE(routes(&foreign));
    Settings wrong_type;
    wrong_type.i32(22, kCloudBackEnd);
    // A number where a list is expected throws out of the builder instead of returning false; in a
    // real run, run_step catches it and counts a failed step.
    EXPECT_THROW(routes(&wrong_type), std::runtime_error);
}

TEST_F(ClientConfiguration, StoryGraphClientAndStorage) {
    Settings s;
    s.i32(72, 1).i32(71, 1).i32(73, 1000).text(80, scramble(u"graph-id"))
        .json(R"({"story_graph": {"qbt_pruning_threshold": 12, "enable_telemetry": true,
                  "ktn": {"ad": "graph.example", "id": "json-id", "pw": "json-pw", "initial_backoff_ms": 2500},
                  "important_processes": ["a.exe", "b.exe"]}})");
    Rvn::SettingsBlock block = make_block(s.bag());
    ASSERT_TRUE(Rvn::apply_host_settings(records, block, version));
    ASSERT_TRUE(story(s));
    EXPECT_EQ(records.story_graph.server, u"graph.example");
    // Id and key are resolved separately: setting 80 wins over the JSON id, while the key, which
    // has no setting here, comes from the JSON.
    EXPECT_EQ(records.story_graph.client_id.text(), u"graph-id");
    EXPECT_EQ(records.story_graph.client_key.text(), u"json-pw");
    EXPECT_EQ(records.story_graph.initial_backoff, 3);
    // Neither this value nor the size limit is in the JSON; both differ from the zeros a cloud
    // record starts with.
    EXPECT_EQ(records.story_graph.compression, 1);
    EXPECT_EQ(records.story_graph.size_limit, 102400);
    // The client reader sets the pruning threshold, so it is checked before the limits are read.
    EXPECT_EQ(records.storage.pruning_threshold, 12);

    ASSERT_TRUE(Rvn::read_story_graph_limits(records, block));
    EXPECT_EQ(records.storage.enabled, 1);
    // Without marks of their own, the two follow the maximum of 1000 from setting 73 at 50 and 40
    // percent, the same proportions as in the storage defaults.
    EXPECT_EQ(records.storage.high_water, 500);
    EXPECT_EQ(records.storage.low_water, 400);
    EXPECT_EQ(records.engine.story_graph, 1);
    // Applying the same configuration again lists each process once.
    ASSERT_TRUE(Rvn::read_story_graph_limits(records, block));
    EXPECT_EQ(records.storage.important_processes, (std::vector<std::u16string>{u"a.exe", u"b.exe"}));

    Settings no_switch;
    no_switch.i32(71, 1).json(R"({"story_graph": {"max_size": 10}})");
    ASSERT_TRUE(Rvn::read_story_graph_limits(records, make_block(no_switch.bag())));
    // The limits reader itself clears the flag when setting 72 is missing, as nothing else ran in
    // between. The process list of the earlier text must go as well.
    EXPECT_EQ(records.engine.story_graph, 0);
    EXPECT_TRUE(records.storage.important_processes.empty());

    Settings unparsable;
    unparsable.i32(71, 1).json("{");
    EXPECT_FALSE(Rvn::read_story_graph_limits(records, make_block(unparsable.bag())));
    Settings wrong_kind;
    wrong_kind.i32(71, 1).json(R"({"story_graph": {"max_size": "big"}})");
    EXPECT_FALSE(Rvn::read_story_graph_limits(records, make_block(wrong_kind.bag())));
    Settings bad_threshold;
    bad_threshold.json(R"({"story_graph": {"qbt_pruning_threshold": {}}})");
    EXPECT_FALSE(story(bad_threshold));
}

// The configuration text and the credentials in it or in the settings never reach a trace,
// also when the text does not parse or a step fails.
TEST_F(ClientConfiguration, ConfigurationTextAndCredentialsAreNeverTraced) {
    config_test::TraceLines lines;
    // Three objects are open at the end of the text. The first tail closes them all, the second
    // leaves the outermost open so that parsing fails, and the third parses but puts a string
    // where the cache section wants a number.
    for (const char* tail : {"}}}", "}}", "}},\"cache\": {\"certTTL\": \"x\"}}"}) {
        Settings s;
        s.i32(1, 1).i32(72, 1).i32(71, 1).text(2, scramble(u"SETTINGID")).text(3, scramble(u"SETTINGPW"));
        s.json(std::string(R"({"ktn": {"max_retries": 1}, "story_graph": {"ktn": {"id": "JSONID", "pw": "JSONPW")") +
               tail);
        Rvn::ConfigurationStore store;
        // The result is ignored, because failing runs are part of what is tried.
        Rvn::run_configuration_sequence(store, make_block(s.bag()), version, false);
    }
    const std::string traced = lines.all();
    // With an empty trace the searches below would pass without proving anything.
    EXPECT_FALSE(traced.empty());
    // The last two are pieces of the JSON itself. The closing quote keeps a message that merely
    // mentions story_graph from matching.
    for (const char* secret : {"SETTINGID", "SETTINGPW", "JSONID", "JSONPW", "max_retries", "story_graph\""})
        EXPECT_EQ(traced.find(secret), std::string::npos) << secret << "\n" << traced;
}

}  // namespace client_configuration_test
