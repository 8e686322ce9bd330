// What vyrcore reads from the registry when it starts: the scan mode that the engine
// client component writes before it starts the engine, and an extra ClamAV database.
#include "host/engine/tests/engine_fixture.h"
#include "host/registry/registry.h"

namespace settings_tests {

using namespace engine_fixture;
using halvo::testing::write_file;

constexpr const char16_t* kKey = u"SOFTWARE\\Tarvex\\Corvexa\\DEDIDAZIRERURU\\GLOBAL";

std::uint32_t scan_mode() {
    AV_PolicyValue v{};
    AV_PolicyAttribute a{AV_POLICY_ATTRIBUTE_KIND, AV_POLICY_SCAN_MODE, &v};
    return AVPolicyGetAttribute(u"GLOBAL", &a) == 0 ? v.m_Integer : 99;
}

TEST(EngineSettingsIntegration, StartsInTheRegistrysModeAndLoadsTheNamedDatabaseWithTheFullSet) {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir("halvo-engine");
    // A database folder the engine's unprivileged user can read.
    auto db = dir.path() / "clamav";
    fs::create_directories(db);
    write_file(db / "extra.ndb", "Halvo.Test.Extra-1:0:*:48414c564f2d5550444154452d544553542d5349474e4154555245\n");
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(db, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(db / "extra.ndb", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    write_file(dir.path() / "extra.bin", "HALVO-UPDATE-TEST-SIGNATURE");
    write_file(dir.path() / "full.bin", "HALVO-FULL-SET-TEST-SIGNATURE");
    write_file(dir.path() / "eicar.com", kEicar);

    DWORD graphene = 2;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, u"scanmode", REG_DWORD, &graphene, sizeof graphene), 0);
    std::u16string folder = host::text::to_utf16(db.string());
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, u"ClamAVDatabase", REG_SZ, folder.c_str(),
                              static_cast<DWORD>((folder.size() + 1) * 2)),
              0);

    ASSERT_EQ(AVRoZidiziStartService(1), 0u);
    ASSERT_TRUE(EngineEnv::wait_state(AVS_INITIALIZED, 30s));
    EXPECT_EQ(scan_mode(), 2u);
    EXPECT_EQ(scan_file(win_path(dir.path() / "eicar.com")).final_result, AVF_RESULT_INFECTED);
    EXPECT_EQ(scan_file(win_path(dir.path() / "full.bin")).final_result, AVF_RESULT_CLEAN);
    EXPECT_EQ(scan_file(win_path(dir.path() / "extra.bin")).final_result, AVF_RESULT_CLEAN);

    AV_HPOLICY h = nullptr;
    ASSERT_EQ(AVPolicyBeginUpdate(&h), 0u);
    AV_PolicyValue normal{0, {}};
    AV_PolicyAttribute a{AV_POLICY_ATTRIBUTE_KIND, AV_POLICY_SCAN_MODE, &normal};
    ASSERT_EQ(AVPolicySetAttribute(h, u"GLOBAL", &a), 0u);
    ASSERT_EQ(AVPolicyEndUpdate(h), 0u);
    EXPECT_EQ(scan_file(win_path(dir.path() / "full.bin")).final_result, AVF_RESULT_INFECTED);
    auto extra = scan_file(win_path(dir.path() / "extra.bin"));
    EXPECT_EQ(extra.final_result, AVF_RESULT_INFECTED);
    EXPECT_EQ(extra.virus_name, u"Halvo.Test.Extra-1");
    EXPECT_EQ(AVRoZidiziStopService(), 0u);
}

}  // namespace settings_tests
