/*
 * Pins down the constant tables and the start-up registrations that other code relies on:
 * extension lists, the lowest engine version, setting defaults, sensor ids and the environment
 * snapshot. Most tests call a lookup and compare it with fixed values. The sensor ids are instead
 * searched for in the policy file named at build time, and the registrations run in a child
 * process that reports through its exit code.
 */
#include "service/ComponentManager/constant_tables.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "host/text/utf.h"
#include "service/Utils/error_categories.h"

#include "platform/core/logging.h"
#include "service/Utils/utils_log.h"

namespace constant_tables_test {

// Only the text after the last dot counts: x.tar.7Z is judged by 7Z, and a.exe. has nothing after
// its dot, so neither list takes it. The lists are independent: exe is in both, pdf only in the
// first and msi only in the second.
TEST(ConstantTables, ExtensionLookups) {
    struct Case {
        std::u16string_view name;
        bool scannable, prescan;
    };
    const Case cases[] = {
        {u"REPORT.PDF", true, false}, {u"archive.tar", false, false}, {u"noext", false, false},
        {u"setup.msi", false, true},  {u"setup.msm", false, false},   {u"x.tar.7Z", true, false},
        {u"SETUP.EXE", true, true},   {u"a.exe.", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(halvo::shared::has_scannable_extension(c.name), c.scannable) << std::string(c.name.begin(), c.name.end());
        EXPECT_EQ(halvo::has_prescan_extension(c.name), c.prescan) << std::string(c.name.begin(), c.name.end());
    }
}

TEST(ConstantTables, EngineVersionAndDefaults) {
    EXPECT_FALSE(halvo::livgard_engine_version_accepted({1, 1, 0, 3526}));
    EXPECT_TRUE(halvo::livgard_engine_version_accepted({1, 1, 0, 3527}));
    EXPECT_TRUE(halvo::livgard_engine_version_accepted({1, 2, 0, 0}));
    const auto& d = halvo::ztk_setting_defaults();
    EXPECT_EQ(d.size(), 8u);
    EXPECT_EQ(d.at(u"ZtkKtnEnabled").number, 1u);
    EXPECT_EQ(d.at(u"KtnErrorLogEnabled").number, 0u);
    EXPECT_EQ(d.at(u"ZtkKtnEnabled").type, 4u);
    EXPECT_TRUE(halvo::exclusion_file_setting.read_from(nullptr).empty());
}

TEST(ConstantTables, SensorIdsAreThoseOfTheInstalledPolicy) {
    std::ifstream in(HALVO_SENSOR_POLICY);
    ASSERT_TRUE(in) << HALVO_SENSOR_POLICY;
    std::stringstream text;
    text << in.rdbuf();
    const std::string policy = text.str();
    const std::pair<const char*, GUID> ids[] = {
        {"PolicyGuid", halvo::kol_sensor_policy_id},       {"RuleGuid", halvo::email_download_rule_id},
        {"RuleGuid", halvo::email_client_start_rule_id},   {"RuleGuid", halvo::trusted_installer_rule_id},
        {"RuleGuid", halvo::doppelganger_rule_id},
    };
    for (const auto& [attribute, id] : ids) {
        // This is a plain text search, so the attribute name, the quotes and the letter case of
        // format_guid must match the file exactly. An id changed on one side only makes the test
        // fail.
        const std::string wanted = std::string(attribute) + "=\"" + host::text::to_utf8(halvo::format_guid(id)) + "\"";
        EXPECT_NE(policy.find(wanted), std::string::npos) << wanted;
    }
}

std::u16string fake_lookup(const char16_t* name, bool& found) {
    // ProgramData is reported as not found yet still gets text back, so fill must heed the flag
    // and not the returned string.
    found = std::u16string_view(name) != u"ProgramData";
    if (std::u16string_view(name) == u"SystemRoot") return std::u16string(255, u'w');
    if (std::u16string_view(name) == u"windir") return std::u16string(300, u'w');
    return u"C:\\x";
}

// The value of 255 units is kept whole. The one of 300 units is dropped, not cut short, since a
// shortened path would name another folder.
TEST(ConstantTables, EnvironmentSnapshotKeepsOnlyWhatFits) {
    halvo::environment_snapshot_t s;
    s.fill(&fake_lookup);
    EXPECT_EQ(s.get(0).size(), 255u);
    EXPECT_TRUE(s.get(1).empty());
    EXPECT_EQ(s.get(3), u"C:\\x");
    EXPECT_TRUE(s.get(4).empty());
    EXPECT_EQ(s.system_root_folders()[2], std::u16string(255, u'w') + u"\\SysWOW64");
    s.values[0].fill(0);  // no SystemRoot: no system folders either
    EXPECT_EQ(s.system_root_folders(), (std::array<std::u16string, 3>{}));
    std::u16string root = u"C:\\Windows";
    // The copy writes no terminator; the zeros left by the fill above end the string.
    std::copy(root.begin(), root.end(), s.values[0].begin());
    EXPECT_EQ(s.system_root_folders(),
              (std::array<std::u16string, 3>{u"C:\\Windows", u"C:\\Windows\\System32", u"C:\\Windows\\SysWOW64"}));
}

// In a child: the registrations twice, then whether they ran once and started the log.
[[noreturn]] void run_registrations_and_exit() {
    int starts = 0;
    int other_lines = 0;
    halvo::utils_log::set_sink([&](int level, std::u16string_view text) {
        ++(level == 3 && text == u"Log Start" ? starts : other_lines);
    });
    // Another name is put in first, so finding Orbelt afterwards shows that the registrations set
    // it.
    ETWLogging::set_logger_identity(nullptr, u"Other", nullptr, nullptr, 0);
    const bool first = halvo::run_start_up_registrations();
    // The second call must also report success, but without a second Log Start line, hence starts
    // == 1 below.
    const bool second = halvo::run_start_up_registrations();
    const auto id = ETWLogging::logger_identity();
    const bool orbelt = id.group_name && *id.group_name == u"Orbelt";
    // The sink refers to local counters, so it is taken out before they are judged. The _exit that
    // follows skips the static destructors and exit handlers in the child.
    halvo::utils_log::set_sink({});
    ::_exit(first && second && orbelt && starts == 1 && other_lines == 0 ? 0 : 1);
}

// The registrations change process-wide state (search path, logger identity), so they
// run in a child of their own.
TEST(ConstantTablesDeathTest, StartUpRegistrationsRunOnceAndStartTheLog) {
    EXPECT_EXIT(run_registrations_and_exit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace constant_tables_test
