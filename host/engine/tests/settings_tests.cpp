// What vyrcore reads from the registry when it starts: the scan mode that the engine
// client component writes before it starts the engine, an extra ClamAV database (the
// machine's own by default) and the scan limits.
#include "host/engine/tests/engine_fixture.h"
#include "host/registry/registry.h"
#include "host/services/services.h"
#include "host/services/stand_in.h"

namespace settings_tests {

using namespace engine_fixture;
using halvo::testing::write_file;

// The tests and helpers here write under this HKEY_LOCAL_MACHINE key after a PrivateRoot exists
// and before AVRoZidiziStartService, because the engine takes these values when it starts.
constexpr const char16_t* kKey = u"SOFTWARE\\Tarvex\\Corvexa\\DEDIDAZIRERURU\\GLOBAL";

// Asks the running engine for its mode instead of reading the registry back. A failed query gives
// 99, which cannot pass for the 2 that the test expects.
std::uint32_t scan_mode() {
    AV_PolicyValue v{};
    AV_PolicyAttribute a{AV_POLICY_ATTRIBUTE_KIND, AV_POLICY_SCAN_MODE, &v};
    return AVPolicyGetAttribute(u"GLOBAL", &a) == 0 ? v.m_Integer : 99;
}

// One engine run is checked twice with the same files: first in the mode taken from the registry,
// then after a policy update without a restart. The results for full.bin and extra.bin must turn
// from clean to infected.
TEST(EngineSettingsIntegration, StartsInTheRegistrysModeAndLoadsTheNamedDatabaseWithTheFullSet) {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir("halvo-engine");
    // A database folder the engine's unprivileged user can read.
    auto db = dir.path() / "clamav";
    fs::create_directories(db);
    // Target 0 and offset * let the signature match in a file of any type and at any position, so
    // the plain text in extra.bin is enough to trigger it.
    write_file(db / "extra.ndb", "Halvo.Test.Extra-1:0:*:48414c564f2d5550444154452d544553542d5349474e4154555245\n");
    // Group and others get execute without read on the outer folder. That is enough to pass
    // through to the database folder by name, but not to list what lies beside it.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(db, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
    // The permissions are replaced, not added to, so the file becomes read-only for its owner too
    // and must be written before this line.
    fs::permissions(db / "extra.ndb", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    write_file(dir.path() / "extra.bin", "HALVO-UPDATE-TEST-SIGNATURE");
    write_file(dir.path() / "full.bin", "HALVO-FULL-SET-TEST-SIGNATURE");
    write_file(dir.path() / "eicar.com", kEicar);

    DWORD graphene = 2;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, u"scanmode", REG_DWORD, &graphene, sizeof graphene), 0);
    std::u16string folder = host::text::to_utf16(db.string());
    // The registry counts bytes, not characters: two for each UTF-16 unit, with the terminator
    // included. A folder of 10 characters is stored as 22 bytes.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, u"ClamAVDatabase", REG_SZ, folder.c_str(),
                              static_cast<DWORD>((folder.size() + 1) * 2)),
              0);

    ASSERT_EQ(AVRoZidiziStartService(1), 0u);
    // The start call returning 0 does not show that the engine is ready, so the scans wait for
    // AVS_INITIALIZED.
    ASSERT_TRUE(EngineEnv::wait_state(AVS_INITIALIZED, 30s));
    EXPECT_EQ(scan_mode(), 2u);
    // In mode 2 just the EICAR file is found. The named database is left out as well as the
    // engine's own full set, so extra.bin is clean here although its database is readable.
    EXPECT_EQ(scan_file(win_path(dir.path() / "eicar.com")).final_result, AVF_RESULT_INFECTED);
    EXPECT_EQ(scan_file(win_path(dir.path() / "full.bin")).final_result, AVF_RESULT_CLEAN);
    EXPECT_EQ(scan_file(win_path(dir.path() / "extra.bin")).final_result, AVF_RESULT_CLEAN);

    AV_HPOLICY h = nullptr;
    ASSERT_EQ(AVPolicyBeginUpdate(&h), 0u);
    // Mode 0 is the full set. The value and the attribute that points to it must stay alive until
    // AVPolicySetAttribute has been called.
    AV_PolicyValue normal{0, {}};
    AV_PolicyAttribute a{AV_POLICY_ATTRIBUTE_KIND, AV_POLICY_SCAN_MODE, &normal};
    ASSERT_EQ(AVPolicySetAttribute(h, u"GLOBAL", &a), 0u);
    ASSERT_EQ(AVPolicyEndUpdate(h), 0u);
    // There is no wait after AVPolicyEndUpdate, so the very next scan must already see the full
    // set.
    EXPECT_EQ(scan_file(win_path(dir.path() / "full.bin")).final_result, AVF_RESULT_INFECTED);
    auto extra = scan_file(win_path(dir.path() / "extra.bin"));
    EXPECT_EQ(extra.final_result, AVF_RESULT_INFECTED);
    // The name is expected as the database spells it, without the .UNOFFICIAL suffix that ClamAV
    // adds to names from unsigned databases.
    EXPECT_EQ(extra.virus_name, u"Halvo.Test.Extra-1");
    EXPECT_EQ(AVRoZidiziStopService(), 0u);
}

// Returns void because ASSERT_EQ can only be used in a void function. A failure ends this helper,
// and the calling test carries on.
void set_dword(const char16_t* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, name, REG_DWORD, &value, sizeof value), 0);
}

// An empty text still writes a value: (0 + 1) * 2 = 2 bytes, the terminator alone. The engine must
// tell that apart from a value that is absent, which means the default database.
void set_text(const char16_t* name, const std::u16string& text) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, name, REG_SZ, text.c_str(),
                              static_cast<DWORD>((text.size() + 1) * 2)),
              0);
}

// Makes a folder and its files readable by the engine's unprivileged user.
void open_to_all(const fs::path& dir) {
    // The folder gets 0755 and its direct entries 0444. The entries lose their execute bit, so
    // this suits flat folders; a subfolder could no longer be entered.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    for (const auto& e : fs::directory_iterator(dir))
        fs::permissions(e.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

// Wraps the content depth times, from the inside out, and gives the innermost member its real
// name. With depth 2 the result is a zip holding level1.zip, which holds eicar.com; depth 0
// returns the content unchanged.
std::string nest_zip(std::string inner, const std::string& name, int depth) {
    for (int i = 0; i < depth; ++i) inner = make_zip({{i == 0 ? name : "level" + std::to_string(i) + ".zip", inner}});
    return inner;
}

// Each limit: an object past it is answered "not scanned" (never "clean", whatever it
// holds), and the same kind of object within the limit is still judged.
TEST(EngineSettingsIntegration, ObjectsPastALimitAreNotScannedNeverClean) {
    std::string many;
    {
        std::vector<std::pair<std::string, std::string>> members;
        for (int i = 0; i < 5000; ++i) members.emplace_back("m" + std::to_string(i) + ".txt", "member " + std::to_string(i));
        // EICAR goes last, behind 5000 small members, so a scan stopped by its time limit has not
        // reached it. A "not scanned" answer then hides a real detection, which is the case that
        // must not come out as clean.
        members.emplace_back("eicar.com", kEicar);
        many = make_zip(members);
    }
    struct Case {
        const char* name;
        const char16_t* limit;
        DWORD value;
        std::string past, within;  // past the limit; within it (none for time: any scan may take 1 ms)
    };
    // Each past object holds EICAR and breaks one limit. For the scan size, the 8192 bytes of
    // pad.txt use up the 4096 before eicar.com, while 1024 leave room. For nesting, 5 archives
    // stand against a limit of 3, and 2 are within it. For the file count, eicar.com is the fifth
    // member where 3 are allowed, and the second in the object that passes.
    const Case cases[] = {
        {"file size", u"MaxFileSize", 4096, kEicar + std::string(8192, ' '), kEicar + std::string(1024, ' ')},
        {"scan size", u"MaxScanSize", 4096,
         make_zip({{"pad.txt", std::string(8192, 'x')}, {"eicar.com", kEicar}}),
         make_zip({{"pad.txt", std::string(1024, 'x')}, {"eicar.com", kEicar}})},
        {"nesting", u"MaxRecursion", 3, nest_zip(kEicar, "eicar.com", 5), nest_zip(kEicar, "eicar.com", 2)},
        {"file count", u"MaxFiles", 3,
         make_zip({{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}, {"d.txt", "d"}, {"eicar.com", kEicar}}),
         make_zip({{"a.txt", "a"}, {"eicar.com", kEicar}})},
        {"time", u"MaxScanTime", 1, many, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Root, folder and engine run are made anew for each case, so the limit must be written
        // between the new root and the start.
        halvo::testing::PrivateRoot root;
        halvo::testing::TempDir dir("halvo-engine");
        write_file(dir.path() / "past.bin", c.past);
        set_dword(c.limit, c.value);
        ASSERT_EQ(AVRoZidiziStartService(1), 0u);
        ASSERT_TRUE(EngineEnv::wait_state(AVS_INITIALIZED, 30s));
        auto past = scan_file(win_path(dir.path() / "past.bin"));
        // Reaching a limit is not a failed scan: the call reports no error, and the result alone
        // says that the object was not judged.
        EXPECT_EQ(past.error, 0u);
        EXPECT_EQ(past.final_result, AVF_RESULT_NOTSCANNED);
        EXPECT_EQ(past.detections, 0);  // a limit is no detection
        if (!c.within.empty()) {
            write_file(dir.path() / "within.bin", c.within);
            auto within = scan_file(win_path(dir.path() / "within.bin"));
            EXPECT_EQ(within.final_result, AVF_RESULT_INFECTED);
            // The name shows that the file was found by its content and not reported for coming
            // near a limit.
            EXPECT_EQ(within.virus_name, u"Halvo.Test.EICAR");
        }
        EXPECT_EQ(AVRoZidiziStopService(), 0u);
    }
}

// The product ships the EICAR signature only; the machine's ClamAV database folder (under
// the state root) is loaded with the full set unless the setting names another or none.
TEST(EngineSettingsIntegration, ShipsEicarOnlyAndLoadsTheMachinesClamAVDatabaseUnlessSetOtherwise) {
    halvo::testing::TempDir dir("halvo-engine");
    write_file(dir.path() / "eicar.com", kEicar);
    write_file(dir.path() / "full.bin", "HALVO-FULL-SET-TEST-SIGNATURE");
    write_file(dir.path() / "machine.bin", "HALVO-UPDATE-TEST-SIGNATURE");
    struct Case {
        const char* name;
        bool set_none;  // "ClamAVDatabase" set to an empty text
        std::uint32_t machine_result;
    };
    // The two cases differ in the registry value alone. The same machine.bin is infected when the
    // value is absent and clean when it is an empty text.
    for (const Case& c : {Case{"default", false, AVF_RESULT_INFECTED}, Case{"set to none", true, AVF_RESULT_CLEAN}}) {
        SCOPED_TRACE(c.name);
        halvo::testing::PrivateRoot root;
        fs::remove_all(root.data() / "engine/content");  // the shipped content alone
        const fs::path machine_db = root.root() / "var/lib/clamav";
        fs::create_directories(machine_db);
        write_file(machine_db / "main.ndb", "Machine.Test-1:0:*:48414c564f2d5550444154452d544553542d5349474e4154555245\n");
        open_to_all(machine_db);
        // Climbs from var/lib through var to the root itself and adds the right to pass through,
        // keeping the other bits. The database folder has its rights from open_to_all already. The
        // loop ends at the root's parent, so machine_db must lie below root.root().
        for (fs::path p = machine_db.parent_path(); p != root.root().parent_path(); p = p.parent_path())
            fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
        if (c.set_none) set_text(u"ClamAVDatabase", u"");
        ASSERT_EQ(AVRoZidiziStartService(1), 0u);
        ASSERT_TRUE(EngineEnv::wait_state(AVS_INITIALIZED, 30s));
        EXPECT_EQ(scan_file(win_path(dir.path() / "eicar.com")).virus_name, u"Halvo.Test.EICAR");
        // No scan mode is set, so the full set is in use, yet full.bin is clean: its signature
        // went with the content folder removed above. EICAR is still found without that folder.
        EXPECT_EQ(scan_file(win_path(dir.path() / "full.bin")).final_result, AVF_RESULT_CLEAN);
        auto machine = scan_file(win_path(dir.path() / "machine.bin"));
        EXPECT_EQ(machine.final_result, c.machine_result);
        // A clean file has no name to compare. For the infected one, the name proves that the
        // signature came from machine_db.
        if (c.machine_result == AVF_RESULT_INFECTED) { EXPECT_EQ(machine.virus_name, u"Machine.Test-1"); }
        EXPECT_EQ(AVRoZidiziStopService(), 0u);
    }
}

// The engine service's status as the service manager shows it (the record the
// platform's install makes).
SERVICE_STATUS engine_service_status() {
    // The zeros matter when the query fails: a state of 0 cannot be read as SERVICE_RUNNING, so
    // the callers' checks fail as well.
    SERVICE_STATUS st{};
    // The record has to exist before OpenServiceW can find vyrcore by name.
    EXPECT_EQ(host::services::ensure_engine_service_record(), 0u);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = scm ? OpenServiceW(scm, u"vyrcore", SERVICE_QUERY_STATUS) : nullptr;
    EXPECT_TRUE(s && QueryServiceStatus(s, &st));
    if (s) CloseServiceHandle(s);
    if (scm) CloseServiceHandle(scm);
    return st;
}

// A named database that does not load never leaves the engine without its own
// signatures, and the engine service says so in its log and its status.
TEST(EngineSettingsIntegration, ANamedDatabaseThatDoesNotLoadIsReportedAndTheOwnSignaturesServe) {
    halvo::testing::TempDir dir("halvo-engine");
    write_file(dir.path() / "eicar.com", kEicar);
    write_file(dir.path() / "full.bin", "HALVO-FULL-SET-TEST-SIGNATURE");
    // The line has none of the colon-separated fields of an .ndb signature, so the folder exists
    // and is readable but its database cannot load.
    write_file(dir.path() / "broken.ndb", "not a signature line\n");
    open_to_all(dir.path());
    struct Case {
        const char* name;
        fs::path folder;
        bool low_memory;  // started in the light set, as the service starts it
        const char* logged;
    };
    const fs::path missing = dir.path() / "no-such-folder";
    // The folder name follows the logged text directly, so one search checks both. In low-memory
    // mode the named database would not be loaded anyway, as the first test shows, but a missing
    // folder must still be reported, with a different message.
    for (const Case& c : {Case{"missing folder", missing, false, "error: cannot load the signature database "},
                          Case{"unloadable folder", dir.path(), false, "error: cannot load the signature database "},
                          Case{"missing folder, low-memory mode", missing, true, "error: the signature database "}}) {
        SCOPED_TRACE(c.name);
        halvo::testing::PrivateRoot root;
        set_text(u"ClamAVDatabase", host::text::to_utf16(c.folder.string()));
        if (c.low_memory) {
            DWORD graphene = 2;
            ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, u"scanmode", REG_DWORD, &graphene, sizeof graphene), 0);
        }
        ASSERT_EQ(AVRoZidiziStartService(1), 0u);
        ASSERT_TRUE(EngineEnv::wait_state(AVS_INITIALIZED, 30s));
        EXPECT_EQ(scan_file(win_path(dir.path() / "eicar.com")).virus_name, u"Halvo.Test.EICAR");
        // The light set does not hold this signature, so clean is right there. In the full set,
        // infected proves that the failed database did not take the engine's own signatures down
        // with it.
        EXPECT_EQ(scan_file(win_path(dir.path() / "full.bin")).final_result,
                  c.low_memory ? AVF_RESULT_CLEAN : AVF_RESULT_INFECTED);
        const SERVICE_STATUS st = engine_service_status();
        EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
        // ERROR_SERVICE_SPECIFIC_ERROR tells the reader of the status to look in
        // dwServiceSpecificExitCode. The service reports it while still running, since the failure
        // does not stop it.
        EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
        EXPECT_EQ(st.dwServiceSpecificExitCode, AVE_DATABASE_NOT_LOADED);
        // The log is read while the engine runs and without a wait, so the message must be written
        // by the time the state is AVS_INITIALIZED.
        const std::string log = halvo::testing::read_file(root.logs() / "vyrcore.log");
        EXPECT_NE(log.find(c.logged + c.folder.string()), std::string::npos) << log;
        EXPECT_EQ(AVRoZidiziStopService(), 0u);
    }
    // A database that loads leaves the status clean.
    halvo::testing::PrivateRoot root;
    // The empty text names no extra database, so there is none to fail and both exit codes must
    // stay 0.
    set_text(u"ClamAVDatabase", u"");
    ASSERT_EQ(AVRoZidiziStartService(1), 0u);
    ASSERT_TRUE(EngineEnv::wait_state(AVS_INITIALIZED, 30s));
    const SERVICE_STATUS st = engine_service_status();
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(st.dwWin32ExitCode, 0u);
    EXPECT_EQ(st.dwServiceSpecificExitCode, 0u);
    EXPECT_EQ(AVRoZidiziStopService(), 0u);
}

}  // namespace settings_tests
