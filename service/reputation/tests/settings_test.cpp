// The reputation client's settings: the configuration block and its settings bag, the
// cache configuration, the cloud credentials (stored enciphered, handed over scrambled,
// never logged) and the names its log lines print.
#include <gtest/gtest.h>

#include <limits>

#include "host/text/utf.h"
#include "platform/core/client_scrambling.h"
#include "service/onaccess/name_cache_client_settings.h"
#include "service/reputation/rvn_api.h"
#include "service/reputation/tests/fakes.h"
#include "service/reputation/ztk_settings.h"

namespace {

using halvo::setting_value;
using rvn_test::BagFactory;
using rvn_test::LogLines;
using rvn_test::MapSettings;

std::u16string unscrambled(std::u16string text) {
    halvo::unscramble_client_text(text);
    return text;
}

// Ciphertext is expected as upper-case hex in whole groups of 32 digits, 16 bytes each. Empty text
// fails, so a value stored as nothing cannot pass for an enciphered one.
bool is_upper_hex(const std::u16string& s) {
    if (s.empty() || s.size() % 32) return false;
    for (char16_t c : s)
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
    return true;
}

TEST(RvnNames, EmptyFlagSetsNameNothingAndOthersJoin) {
    struct Case {
        std::uint32_t query;
        const char16_t* query_text;
        std::uint64_t reputation;
        const char16_t* reputation_text;
    };
    // The two functions treat a bit without a name differently: query 8 gives an empty text,
    // reputation 0x20 gives "unknown". The query names do not follow bit order: 5 is 1 and 4, and
    // 7 adds bit 2, whose name comes last. The separators differ too, " |" against ", ".
    const Case cases[] = {
        {0, u"", 0, u""},
        {1, u"CacheOnly", 0x1, u"AllowRepair"},
        {5, u"CacheOnly |SuppressCloud", 0x1000001, u"AllowRepair, FromCache"},
        {7, u"CacheOnly |SuppressCloud |AllowBackgroundScan", 0x20, u"unknown"},
        {8, u"", 0x8000000000000008ull, u"RepIsSilent, unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(halvo::query_flag_names(c.query), c.query_text) << c.query;
        EXPECT_EQ(halvo::reputation_flag_names(c.reputation), c.reputation_text) << c.reputation;
    }
}

TEST(RvnCacheConfiguration, LimitsScaleAndStayWithin32Bits) {
    struct Case {
        std::int32_t stored;
        const char* limits;  // cert, file, parent, ip, hash, file attributes
    };
    // Negative stored values shrink the limits: 100 gives a file limit of 100000 and -200 gives
    // half of it. The largest value stops at the signed 32-bit ceiling instead of wrapping, and a
    // huge negative one comes down to 0. The last case stays one above the minimum, whose
    // magnitude has no signed 32-bit form.
    const Case cases[] = {
        {100, "1024 100000 5000 4096 100000 500"},
        {-200, "512 50000 2500 2048 50000 250"},
        {std::numeric_limits<std::int32_t>::max(), "2147483647 2147483647 2147483647 2147483647 2147483647 2147483647"},
        {std::numeric_limits<std::int32_t>::min() + 1, "0 0 0 0 0 0"},
    };
    for (const Case& c : cases) {
        const double m = halvo::cache_size_multiplier_transform(c.stored);
        const std::string json = host::text::to_utf8(halvo::cache_configuration_json(m));
        // The first five limits are adjacent and in a fixed order, so one format reads them, and
        // sscanf must fill all five before they are used. The sixth is looked up by its name.
        unsigned long long v[6];
        ASSERT_EQ(std::sscanf(json.c_str(),
                              "{\"cache\":{\"certRepLimit\": %llu,\"fileRepLimit\": %llu,\"parentRepLimit\": %llu,"
                              "\"ipRepLimit\": %llu,\"hashRepLimit\": %llu,",
                              &v[0], &v[1], &v[2], &v[3], &v[4]),
                  5)
            << json;
        ASSERT_NE(json.find("\"fileAttributeLimit\": "), std::string::npos) << json;
        // 22 is the length of the quoted name with its colon and space, so the parse starts right
        // at the number and ends at the first character that is not a digit.
        v[5] = std::stoull(json.substr(json.find("\"fileAttributeLimit\": ") + 22));
        const std::string got = std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]) + " " +
                                std::to_string(v[3]) + " " + std::to_string(v[4]) + " " + std::to_string(v[5]);
        EXPECT_EQ(got, c.limits) << c.stored;
    }
}

TEST(RvnCredentialScrambling, TheProvidersReaderGetsThePlainTextBack) {
    // A first unit whose step fits 16 bits makes one unit the reader takes for the step.
    char16_t collision_first = 0;
    // Looks for the smallest such unit and leaves 0 when the constants allow none, in which case
    // the collision text is left out.
    for (std::uint32_t u = 1; u <= 0xFFFF && !collision_first; ++u) {
        using namespace halvo::client_setting_scrambling;
        if (u * kMaskMultiplier + kMaskIncrement <= 0xFFFF) collision_first = static_cast<char16_t>(u);
    }
    std::vector<std::u16string> texts = {u"h", u"halvo-linux-client", u"p\u00e4ss \U0001F511 w\u00f6rd"};
    if (collision_first) {
        using namespace halvo::client_setting_scrambling;
        // XOR undoes itself, so this second unit combined with the collision byte gives the step
        // again. The narrowing loses nothing because the step was chosen to fit 16 bits.
        const std::uint32_t step = collision_first * kMaskMultiplier + kMaskIncrement;
        texts.push_back(std::u16string{collision_first, static_cast<char16_t>(step ^ kMaskCollisionByte), u'x'});
    }
    for (const auto& plain : texts) {
        for (std::uint32_t item : {2u, 3u}) {
            std::u16string text = plain;
            halvo::obfuscate_client_credential(item, text);
            // Without this check, a function that changed nothing could pass the round trip below.
            EXPECT_NE(text, plain);
            EXPECT_EQ(unscrambled(text), plain) << item;
        }
        std::u16string other = plain;
        // Item 7, the server, is handed over in clear, so the function must leave its text alone.
        halvo::obfuscate_client_credential(7, other);
        EXPECT_EQ(other, plain);
    }
    std::u16string empty;
    halvo::obfuscate_client_credential(2, empty);
    EXPECT_TRUE(empty.empty());
}

class RvnCredentials : public ::testing::Test {
protected:
    Rvn::ConfigBlock block{};
    std::vector<Rvn::RvnAttributeDesc> items;
    MapSettings settings;

    // Copies the texts out of the item list. An item's value is read as the address of a
    // null-terminated UTF-16 text, so this must run while those texts are still alive, and the
    // list must hold text items only. If a key occurred twice, the later item would win.
    std::map<std::uint32_t, std::u16string> item_texts() const {
        std::map<std::uint32_t, std::u16string> m;
        for (const auto& d : items) m[d.key] = reinterpret_cast<const char16_t*>(d.value);
        return m;
    }
    // The outer object holds the inner one as a string, so the inner quotes are escaped: "id":"a"
    // becomes {"ktn":"{\"id\":\"a\"}"}. Backslashes are not escaped, so the members must not
    // contain any. The extra text follows the string and brings its own leading comma.
    static std::string json(const std::string& ktn_members, const std::string& extra = "") {
        std::string inner = "{" + ktn_members + "}";
        std::string escaped;
        for (char c : inner) {
            if (c == '"') escaped += '\\';
            escaped += c;
        }
        return "{\"ktn\":\"" + escaped + "\"" + extra + "}";
    }
};

TEST_F(RvnCredentials, NoStoredValuesGiveNoneUntilTheInstallWritesTheDefaults) {
    halvo::KtnClientSettings credentials;
    EXPECT_FALSE(credentials.GetKtnClientSettings(&settings, block, items));
    EXPECT_TRUE(items.empty());
    // The client's name and version are handed over all the same: never a null text.
    ASSERT_NE(block.client_settings, nullptr);
    EXPECT_EQ(std::u16string(block.client_settings), u"Yss-Kol");

    ASSERT_TRUE(halvo::KtnClientSettings::WriteDefaultCredentials(&settings));
    for (const char16_t* name : {u"RvnID", u"RvnPW"}) {
        ASSERT_EQ(settings.values.at(name).type, setting_value::text);
        EXPECT_TRUE(is_upper_hex(settings.values.at(name).string)) << host::text::to_utf8(name);
    }
    // A value already stored is kept.
    const std::u16string id_hex = settings.values.at(u"RvnID").string;
    // Two digits are too short to pass is_upper_hex, so their survival shows that the stored value
    // was not rewritten. Once the password is erased, the next call must leave the id as it was.
    settings.values.at(u"RvnPW").string = u"00";
    ASSERT_TRUE(halvo::KtnClientSettings::WriteDefaultCredentials(&settings));
    EXPECT_EQ(settings.values.at(u"RvnPW").string, u"00");
    settings.values.erase(u"RvnPW");
    ASSERT_TRUE(halvo::KtnClientSettings::WriteDefaultCredentials(&settings));
    EXPECT_EQ(settings.values.at(u"RvnID").string, id_hex);

    ASSERT_TRUE(credentials.GetKtnClientSettings(&settings, block, items));
    const auto texts = item_texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(unscrambled(texts.at(2)), u"halvo-linux-client");
    EXPECT_EQ(unscrambled(texts.at(3)), u"halvo-linux-default");
}

TEST_F(RvnCredentials, JsonIntakeStoresCiphertextAndTheBlockGetsItScrambled) {
    LogLines log;
    // The extra member is no credential; it shows that item 4 carries the whole input and not just
    // the parts picked out of it.
    const std::string text = json(R"("id":"client-7","pw":"s3cret-pw","ad":"ktn.example.invalid")", R"(,"x":1)");
    ASSERT_TRUE(halvo::KtnClientSettings::SetKtnClientSettingsUsingJSON(&settings, text));
    for (const char16_t* name : {u"RvnID", u"RvnPW", u"RvnServer", u"RvnConfigBlob"}) {
        const std::u16string stored = settings.values.at(name).string;
        EXPECT_TRUE(is_upper_hex(stored)) << host::text::to_utf8(name);
        EXPECT_EQ(stored.find(u"s3cret"), std::u16string::npos);
    }
    // One object serves both reads because it remembers the server: the second read finds an empty
    // one stored and still hands over the first.
    halvo::KtnClientSettings credentials;
    ASSERT_TRUE(credentials.GetKtnClientSettings(&settings, block, items));
    const auto texts = item_texts();
    EXPECT_EQ(unscrambled(texts.at(2)), u"client-7");
    EXPECT_EQ(unscrambled(texts.at(3)), u"s3cret-pw");
    // Items 7 and 4 are compared without unscrambling: of the four items checked here, just 2 and
    // 3 arrive scrambled.
    EXPECT_EQ(texts.at(7), u"ktn.example.invalid");
    EXPECT_EQ(texts.at(4), host::text::to_utf16(text));
    // Neither credential reaches a log line, in clear or stored form.
    for (const char16_t* secret : {u"client-7", u"s3cret-pw"}) EXPECT_FALSE(log.contains(secret));
    EXPECT_FALSE(log.contains(settings.values.at(u"RvnPW").string));

    // JSON without "ad" stores an empty server: the server read earlier stays in use.
    ASSERT_TRUE(halvo::KtnClientSettings::SetKtnClientSettingsUsingJSON(&settings, json(R"("id":"c8","pw":"p8")")));
    EXPECT_EQ(settings.values.at(u"RvnServer").string, u"");
    items.clear();
    ASSERT_TRUE(credentials.GetKtnClientSettings(&settings, block, items));
    EXPECT_EQ(item_texts().at(7), u"ktn.example.invalid");
    EXPECT_EQ(unscrambled(item_texts().at(2)), u"c8");
}

TEST_F(RvnCredentials, MalformedJsonStoresNothing) {
    const std::string cases[] = {
        R"({"ktn":{"id":"a","pw":"b"}})",         // not a string
        R"({"ktn":"not json"})",                  // inner text not JSON
        json(R"("pw":"b")"),                      // no id
        json(R"("id":"a")"),                      // no password
        "{\"ktn\":",                              // cut short
        "",
    };
    // The same store serves every case and is checked after each, so a partial write, such as an
    // id without its password, would show.
    for (const auto& text : cases) {
        EXPECT_FALSE(halvo::KtnClientSettings::SetKtnClientSettingsUsingJSON(&settings, text)) << text;
        EXPECT_TRUE(settings.values.empty()) << text;
    }
}

TEST_F(RvnCredentials, ServerOverrideReplacesOnlyAConfiguredServerWithTrelvaneOn) {
    struct Case {
        bool with_server;
        bool trelvane;
        const char16_t* expected;  // null: no item 7
    };
    const Case cases[] = {{true, true, u"override.invalid"}, {true, false, u"ktn.example.invalid"}, {false, true, nullptr}};
    for (const Case& c : cases) {
        // Each case gets its own store and its own credentials object. A shared object would still
        // remember the server of an earlier case, and the case without one could then hand over
        // item 7.
        MapSettings s;
        const std::string members = c.with_server ? R"("id":"a","pw":"b","ad":"ktn.example.invalid")" : R"("id":"a","pw":"b")";
        ASSERT_TRUE(halvo::KtnClientSettings::SetKtnClientSettingsUsingJSON(&s, json(members)));
        // The override is set as plain text, unlike the stored server, which is ciphertext.
        s.values[u"rvn_server_override"] = setting_value::of_text(u"override.invalid");
        s.values[u"enable_trelvane_v3"] = setting_value::of_bool(c.trelvane);
        halvo::KtnClientSettings credentials;
        items.clear();
        ASSERT_TRUE(credentials.GetKtnClientSettings(&s, block, items));
        const auto texts = item_texts();
        if (c.expected)
            EXPECT_EQ(texts.at(7), c.expected);
        else
            EXPECT_EQ(texts.count(7), 0u);
    }
}

TEST(RvnConfigurationBlock, ItemsFollowTheSettingsAndDefaults) {
    MapSettings settings;
    ASSERT_TRUE(halvo::KtnClientSettings::WriteDefaultCredentials(&settings));
    settings.values[u"ZtkKtnEnabled"] = setting_value::of_bool(false);
    settings.values[u"ZtkEnablePyxListener"] = setting_value::of_text(u"1");  // not a bool: the default
    settings.values[u"rvn_cache_size_multiplier"] = setting_value::of_long(100);
    BagFactory factory;
    halvo::ZtkSettings ztk;
    Rvn::ConfigBlock block{};
    block.size = 64;
    // The block points at the bag and the factory keeps the bag, so the factory has to outlive any
    // use of block.settings.
    ztk.GetConfiguration(&settings, block, &factory);

    ASSERT_EQ(factory.bags.size(), 1u);
    const auto& bag = *factory.bags[0];
    EXPECT_EQ(block.settings, &bag);
    EXPECT_EQ(block.product_id, 16037u);
    // Asserted before the ids are compared, because that comparison reads six of them through a
    // bare pointer.
    ASSERT_EQ(block.event_id_count, 6u);
    EXPECT_EQ(std::vector<std::uint32_t>(block.event_ids, block.event_ids + 6),
              (std::vector<std::uint32_t>{4113, 4129, 4161, 4225, 4241, 4337}));
    EXPECT_EQ(std::u16string(block.client_settings), u"Yss-Kol");
    ASSERT_NE(block.host_version, nullptr);
    // The bag's items in order; 51 only when the folder is known (level 1 logging may be on).
    std::vector<std::uint32_t> ids = bag.ids();
    std::erase(ids, 51u);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 6, 52, 57, 46, 2, 3}));
    EXPECT_EQ(bag.find(1)->number, 0);
    EXPECT_EQ(bag.find(6)->number, 1);
    EXPECT_EQ(bag.find(52)->number, 0);
    EXPECT_EQ(bag.find(57)->number, 1);
    EXPECT_NE(bag.find(46)->text.find(u"\"fileRepLimit\": 100000"), std::u16string::npos);

    // Without a settings manager: the table's defaults, no credentials, trelvane on.
    BagFactory bare_factory;
    halvo::ZtkSettings bare;
    Rvn::ConfigBlock bare_block{};
    LogLines log;
    // Without a settings manager the list ends at 57: the cache configuration, item 46, and the
    // credentials, items 2 and 3, are absent.
    bare.GetConfiguration(bare_block, &bare_factory);
    ids = bare_factory.bags[0]->ids();
    std::erase(ids, 51u);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 6, 52, 57}));
    EXPECT_EQ(bare_factory.bags[0]->find(1)->number, 1);
    EXPECT_EQ(log.count(u"Invalid ISettingsManager"), 4u);  // the three items and the error-log switch
    EXPECT_NE(bare_block.client_settings, nullptr);
    EXPECT_NE(bare_block.host_version, nullptr);

    // Trelvane off: no item 57.
    settings.values[u"enable_trelvane_v3"] = setting_value::of_bool(false);
    // This second call on the same factory makes a second bag, hence index 1 below.
    ztk.GetConfiguration(&settings, block, &factory);
    EXPECT_EQ(factory.bags[1]->find(57), nullptr);
}

TEST(RvnConfigurationBlock, DefaultsWrittenToTheStoreAndReadBack) {
    MapSettings settings;
    halvo::ZtkSettings ztk;
    ASSERT_TRUE(ztk.SetDefaultsInDB(&settings));
    EXPECT_EQ(settings.values.size(), 8u);
    EXPECT_EQ(settings.values.at(u"ZtkEnableSelfProtection").type, setting_value::boolean);
    // Reads the default just written and then the changed value, which shows that the answer
    // follows the store and is not kept from the first call.
    EXPECT_FALSE(ztk.ShouldPerformPreinstallScan(&settings));
    settings.values[u"PerformZtkPreinstallScan"] = setting_value::of_bool(true);
    EXPECT_TRUE(ztk.ShouldPerformPreinstallScan(&settings));
    EXPECT_FALSE(halvo::ZtkSettings::GetBoolValueOrDefault(&settings, u"NoSuchSetting"));
    // The values are already stored from the first call, so the return value is what reveals the
    // refused write.
    settings.refuse_writes = true;
    EXPECT_FALSE(ztk.SetDefaultsInDB(&settings));
}

}  // namespace
