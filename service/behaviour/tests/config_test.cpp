// The cloud configuration reader, the engine's error category and the cloud values' text.
#include <gtest/gtest.h>

#include <cstring>

#include "service/behaviour/livgard_config.h"

namespace halvo {
// Tests three parts that need no running engine: the parser that fills the engine's start
// parameters from a JSON document, the reading of the encrypted cloud setting, and the mapping of
// engine numbers to values and text. The parser is driven by a table in which a document is either
// refused or accepted and then checked field by field. The two functions declared here have to
// match their definitions by hand, since no included declaration is relied on.
std::int32_t to_kestrin_ktn_look_up_value(std::int32_t rep);
std::u16string kestrin_ktn_value_to_string(std::int32_t value);
}

namespace {

TEST(CloudConfiguration, DocumentsAreReadOrRefusedAsTheReaderDecides) {
    // One name on each side of the length limit: 252 characters are accepted, 253 are refused.
    const std::u16string name252(252, u'n'), name253(253, u'n');
    // "Config" objects nested a hundred thousand deep: read without recursion.
    std::u16string nested;
    // The loop opens 100000 objects and the innermost one closes itself, so exactly 100000 closing
    // braces follow.
    for (int i = 0; i < 100000; ++i) nested += u"{\"Config\": ";
    nested += u"{\"ProductId\": 9}" + std::u16string(100000, u'}');
    struct Case {
        std::u16string document;
        bool accepted;
        std::function<bool(const kestrin_abi::init_parameters&)> check;
    } cases[] = {
        {u"{\"Config\": {\"ProductId\": 7}}", true, [](auto& p) { return p.product_id == 7; }},
        {u"{\"ProductId\": 7}", true, [](auto& p) { return p.product_id == 7; }},
        {u"{\"Product\": 5}", true, [](auto& p) { return p.product_id == 5; }},
        {u"{\"ProductId\": 7.0}", false, nullptr},
        {u"{\"lssvmSensitivityLevel\": 3}", false, nullptr},
        {u"{\"lssvmSensitivityLevel\": -2}", true, [](auto& p) { return p.lssvm_level == -2; }},
        {u"{\"IsProductionServer\": 0}", true, [](auto& p) { return p.is_production_cloud == 0; }},
        {u"{\"IsProductionServer\": null}", false, nullptr},
        {u"{\"Unknown\": 1}", false, nullptr},
        {u"{\"ProductIdentifier\": 1}", false, nullptr},
        {u"{\"ServerName\": \"" + name252 + u"\"}", true, [&](auto& p) { return p.server_name == name252; }},
        {u"{\"ServerName\": \"" + name253 + u"\"}", false, nullptr},
        {u"{\"Config\": \"x\"}", false, nullptr},
        {u"{\"LogLevel\": 0}", true, [](auto& p) { return p.log_level == 0 && p.product_id == 1003; }},
        {u"{\"ScanOptions\": 4294967297}", true, [](auto& p) { return p.scan_options == 1; }},
        {u"{\"ProxyServer\": [1]}", false, nullptr},
        {u"{\"ProductId\": 1} x", false, nullptr},
        {u"", false, nullptr},
        // Escapes of UTF-16 halves: a pair is one character; a lone low half is refused.
        {u"{\"ServerName\": \"\\ud83d\\ude00\"}", true, [](auto& p) { return p.server_name[1] == 0xDE00; }},
        {u"{\"ServerName\": \"\\udd07\"}", false, nullptr},
        {nested, true, [](auto& p) { return p.product_id == 9; }},
        {u"{\"ServerName\": \"\\\\udd07\"}", true, [](auto& p) { return p.server_name[1] == u'u'; }},
    };
    // The table also fixes the number rules: 7.0 is refused where 7 is read, and 4294967297, which
    // is 2^32 + 1, arrives as 1 because the low 32 bits are kept.
    for (auto& c : cases) {
        kestrin_abi::init_parameters p{};
        // Defaults set before parsing show what a document leaves alone: the LogLevel case expects
        // 1003 to survive, and IsProductionServer 0 has to replace the 1.
        p.product_id = 1003;
        p.is_production_cloud = 1;
        EXPECT_EQ(halvo::parse_livgard_configuration(c.document.c_str(), p), c.accepted)
            << std::string(c.document.begin(), c.document.end());
        // Refused documents have no check, so nothing is claimed about what a refusal leaves in p.
        if (c.accepted && c.check) EXPECT_TRUE(c.check(p)) << std::string(c.document.begin(), c.document.end());
    }
    kestrin_abi::init_parameters p{};
    EXPECT_FALSE(halvo::parse_livgard_configuration(nullptr, p));
}

TEST(CloudConfiguration, AnEmptyOrUndecryptableSettingIsAnError) {
    halvo::livgard_settings s;
    EXPECT_EQ(halvo::detail::get_livgard_cloud_configuration(s).code, std::errc::invalid_argument);
    // Text that is present but cannot be decrypted gives bad_message, so a caller can tell it from
    // the unset value above, which gives invalid_argument.
    s.cloud_config = u"0F0";
    EXPECT_EQ(halvo::detail::get_livgard_cloud_configuration(s).code, std::errc::bad_message);
}

TEST(EngineResults, NamesAndCloudValues) {
    EXPECT_STREQ(halvo::vq_error_category().name(), "vq_error");
    EXPECT_EQ(halvo::make_vq_error(16).message(), "setup not done");
    EXPECT_EQ(halvo::make_vq_error(41).message(), "process excluded");
    EXPECT_EQ(halvo::make_vq_error(42).message(), "RcStatus value not classified");
    // 3 becomes 0, whereas 128 and -1 come through unchanged.
    EXPECT_EQ(halvo::to_kestrin_ktn_look_up_value(3), 0);
    EXPECT_EQ(halvo::to_kestrin_ktn_look_up_value(128), 128);
    EXPECT_EQ(halvo::to_kestrin_ktn_look_up_value(-1), -1);
    EXPECT_EQ(halvo::kestrin_ktn_value_to_string(-1), u"-1|KST_ART_NOTAVAILABLE");
    EXPECT_EQ(halvo::kestrin_ktn_value_to_string(0), u"0|KST_ART_UNKNOWN");
    // 12 is 8 + 4 and gives two names after the number. -1 has all bits set and still gives a
    // single name, so it is treated as a value of its own and not as flags.
    EXPECT_EQ(halvo::kestrin_ktn_value_to_string(12), u"12|KST_ART_ASSUMED_DIRTY|KST_ART_DIRTY");
}

}  // namespace
