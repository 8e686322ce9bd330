/*
 * Checks the update state, the update manager helper, the protection status notice, the security
 * centre's folder lookup and the registry text reader. Tests write registry values, call the code,
 * then compare both the result and the logged lines, so message texts are part of what is checked.
 * A running update is imitated by holding a named event, and the update agent and notice library
 * come from the staging install folder. Registry values persist from step to step within a test,
 * and the fixture deletes its trees afterwards.
 */
#include "service/Utils/update_manager.h"

#include <gtest/gtest.h>

#include "host/com/com.h"
#include "host/loader/loader.h"
#include "host/lwapi/lwapi.h"
#include "host/paths/shell.h"
#include "host/registry/registry.h"
#include "host/updmgr/update_agent.h"
#include "host/updmgr/update_event.h"
#include "testing/testing.h"
#include "utils_test_support.h"

namespace update_manager_test {

using utils_test_support::LogCapture;

// A failed ASSERT here returns from this helper only; the calling test records the failure and
// carries on.
void set_dword(const char16_t* key, const char16_t* name, DWORD v) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &v, sizeof v), 0);
}
// The copy guarantees a terminating zero, which a string_view does not promise. The size is in
// bytes and includes the terminator: "1" is stored as (1 + 1) * 2 = 4 bytes.
void set_text(const char16_t* key, const char16_t* name, std::u16string_view v, DWORD type = REG_SZ) {
    std::u16string s(v);
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, type, s.c_str(),
                              static_cast<DWORD>((s.size() + 1) * 2)),
              0);
}

// The phase is read only for the package whose name ends this key, here "default", the same name
// that hold_update puts in its event.
constexpr const char16_t* kPhaseKey = u"SOFTWARE\\Tarvex\\UPDMGR\\Update\\pkg_default";
// A helper built without a package name reads its pending flag here, while a named package such as
// pkgx has a key of its own beside it.
constexpr const char16_t* kPendingKey = u"SOFTWARE\\Tarvex\\Volatile\\Qsc";
constexpr const char16_t* kProductKey = u"Software\\Tarvex\\VyrAV";

// Deletes whole trees after each test, so values from one test do not reach the next. Results are
// ignored because many tests never create all of these keys. Keys under HKEY_CLASSES_ROOT are not
// covered; a test that writes there must remove them.
struct UpdateManager : ::testing::Test {
    void TearDown() override {
        for (auto* k : {u"SOFTWARE\\Tarvex\\UPDMGR", u"SOFTWARE\\Tarvex\\Volatile", u"Software\\Tarvex\\VyrAV",
                        u"SOFTWARE\\Tarvex\\Qsc"})
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, k);
    }
    // Creates the event that marks an update of the default package as running. The update counts
    // as running while the returned object lives, so the caller must keep it. EXPECT is used
    // because a fatal assertion cannot appear in a function that returns a value.
    std::unique_ptr<host::updmgr::HeldEvent> hold_update() {
        DWORD error = 0;
        auto e = host::updmgr::HeldEvent::create(host::updmgr::update_running_event_name(u"default"), error);
        EXPECT_TRUE(e) << error;
        return e;
    }
};

TEST_F(UpdateManager, NothingRecordedGivesTheEmptyState) {
    LogCapture log;
    auto info = halvo::get_update_info();
    EXPECT_FALSE(info.restart_pending_for_upgrade);
    EXPECT_FALSE(info.reboot_for_repair);
    EXPECT_FALSE(info.repair_running);
    EXPECT_EQ(info.update_phase, 0u);
    EXPECT_EQ(log.count(u"An update is NOT running."), 1);
    EXPECT_EQ(log.count(u"when reading"), 0) << "missing repair values are no error";
}

TEST_F(UpdateManager, PhasesAndFlagsOfARunningUpdate) {
    // Held until the test ends, since the phases below belong to a running update.
    auto held = hold_update();
    // Phases 1 and 3 pass through unchanged. 0 and 7 are not known phases and come back as 4, with
    // one log line each.
    struct Case {
        DWORD phase;
        std::uint32_t expected;
    } cases[] = {{1, 1}, {3, 3}, {0, 4}, {7, 4}};
    for (const auto& c : cases) {
        LogCapture log;
        set_dword(kPhaseKey, u"phase", c.phase);
        auto info = halvo::get_update_info();
        EXPECT_EQ(info.update_phase, c.expected) << c.phase;
        EXPECT_EQ(log.count(u"Setting phase to unknown."), c.expected == 4 ? 1 : 0);
    }
    // The phase value missing: phase 0 read, which is no known phase.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPhaseKey);
    EXPECT_EQ(halvo::get_update_info().update_phase, 4u);

    set_dword(kPendingKey, u"IsRestartPending", 1);
    // The value 5 shows that the reboot flag does not insist on 1, unlike IsRestartPending, where
    // 2 reads as not pending further down.
    set_dword(kProductKey, u"RepairNeedReboot", 5);
    LogCapture log;
    auto info = halvo::get_update_info();
    EXPECT_TRUE(info.restart_pending_for_upgrade);
    EXPECT_TRUE(info.reboot_for_repair);
    EXPECT_FALSE(info.repair_running);
    EXPECT_EQ(log.count(u"RepairNeedReboot registry value is 5"), 1);
    EXPECT_EQ(log.count(u"Error"), 0);

    // The text "1" with its terminator takes 4 bytes, the size of a DWORD, so only the value's
    // type tells them apart. The mismatch is logged as error 13 and the flag stays false.
    set_text(kProductKey, u"RepairRunning", u"1");
    set_dword(kPendingKey, u"IsRestartPending", 2);
    // A fresh capture, so that the count below covers this call alone.
    LogCapture log2;
    info = halvo::get_update_info();
    EXPECT_FALSE(info.repair_running);
    EXPECT_FALSE(info.restart_pending_for_upgrade) << "only 1 means pending";
    EXPECT_EQ(log2.count(u"Error 13 when reading RepairRunning registry value"), 1);
}

TEST_F(UpdateManager, RestartPendingOfAnotherPackageHasItsOwnKey) {
    set_dword(u"SOFTWARE\\Tarvex\\Volatile\\pkgx", u"IsRestartPending", 1);
    BOOL pending = FALSE;
    EXPECT_EQ(CQvUpdateMgr_Helper(u"pkgx").IsRestartPending(&pending), S_OK);
    EXPECT_TRUE(pending);
    // The variable still holds TRUE from the call before, so FALSE proves that the method writes
    // its answer. A missing value is a plain "not pending" with S_OK.
    EXPECT_EQ(CQvUpdateMgr_Helper(u"default").IsRestartPending(&pending), S_OK);
    EXPECT_FALSE(pending);
    // A value of the wrong type is also answered with S_OK and "not pending"; only the log line
    // shows the difference.
    set_text(kPendingKey, u"IsRestartPending", u"1");
    LogCapture log;
    EXPECT_EQ(CQvUpdateMgr_Helper().IsRestartPending(&pending), S_OK);
    EXPECT_FALSE(pending);
    EXPECT_EQ(log.count(u"Invalid value type"), 1);
}

TEST_F(UpdateManager, NullArgumentsAreRefused) {
    LogCapture log;
    CQvUpdateMgr_Helper h;
    BOOL b = FALSE;
    DWORD d = 0;
    EXPECT_EQ(h.CancelUpdate2(nullptr), E_POINTER);
    EXPECT_EQ(h.IsUpdateRunning(nullptr), E_POINTER);
    // Either pointer being null is enough for a refusal, even when the other one is good.
    EXPECT_EQ(h.IsUpdateRunning2(&b, nullptr), E_POINTER);
    EXPECT_EQ(h.IsUpdateRunning2(nullptr, &d), E_POINTER);
    EXPECT_EQ(h.IsRestartPending(nullptr), E_POINTER);
    // The counts add up to 2 + 2 + 1 = 5, matching the five refused calls.
    EXPECT_EQ(log.count(u"Invalid parameter!"), 2);
    EXPECT_EQ(log.count(u"The pbRunning or pbRemindPending or pdwPhase is invalid!"), 2);
    EXPECT_EQ(log.count(u"The pbPending parameter is invalid!"), 1);
}

TEST_F(UpdateManager, RemindAndCancelReachTheUpdateManager) {
    // COM has to be initialised on this thread before CancelUpdate2 can create the agent object.
    // CoUninitialize at the end balances it.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CQvUpdateMgr_Helper h;
    {
        LogCapture log;
        // No update holds the event yet, so opening it fails with error 2, file not found, and the
        // method turns that into E_FAIL.
        EXPECT_EQ(h.RemindRestart(), E_FAIL);
        EXPECT_EQ(log.count(u"Failed to open remind restart event - error 2"), 1);
    }
    {
        // No agent class registered.
        LogCapture log;
        // Starts as TRUE so that FALSE afterwards shows the flag is cleared on failure too.
        BOOL sent = TRUE;
        EXPECT_EQ(h.CancelUpdate2(&sent), REGDB_E_CLASSNOTREG);
        EXPECT_FALSE(sent);
        EXPECT_EQ(log.count(u"Failed to create update agent object. hr = 0x80040154"), 1);
    }
    auto lib = utils_test_support::win_of(halvo::testing::staging_install_dir() / "libQvUpdAgent.so");
    // Must come after the block above, which needs the agent class to be unregistered.
    ASSERT_EQ(host::updmgr::register_update_agent(lib), S_OK);
    auto held = hold_update();
    EXPECT_EQ(h.RemindRestart(), S_OK);
    // The signal arrives on the event held here, which shows that RemindRestart opens the same
    // name that hold_update created.
    EXPECT_TRUE(held->take_signal());
    BOOL sent = FALSE;
    EXPECT_EQ(h.CancelUpdate2(&sent), S_OK);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(held->cancel_requested());
    // Ends the imitated update. The flag is still TRUE from the successful send, so the next call
    // has to overwrite it.
    held.reset();
    // Nothing runs any more: the agent answers S_FALSE, which is no success of the send.
    EXPECT_EQ(h.CancelUpdate2(&sent), S_FALSE);
    EXPECT_FALSE(sent);
    CoUninitialize();
}

TEST_F(UpdateManager, ProtectionStatusNoticeReachesTheStatusCentre) {
    {
        // No status centre folder with the library in it.
        set_text(u"SOFTWARE\\Tarvex\\Qsc", u"Install Dir", u"C:\\nonexistent\\Qsc");
        LogCapture log;
        auto r = halvo::notify_protection_status_change();
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(log.count(u"LoadLibrary:QvLWAPI.DLL failed"), 1);
        EXPECT_EQ(log.with(u"NotifyProtectionStatusChange failed with reason 0x80004005").at(0).level, 3);
    }
    auto dir = halvo::testing::staging_install_dir();
    // Replaces the folder that does not exist with the one holding the library, so the same call
    // now succeeds.
    set_text(u"SOFTWARE\\Tarvex\\Qsc", u"Install Dir", utils_test_support::win_of(dir));
    ASSERT_TRUE(halvo::notify_protection_status_change().ok());
    ASSERT_TRUE(halvo::notify_protection_status_change().ok());

    // The same library, already loaded, tells what it was told.
    HMODULE m = LoadLibraryW((utils_test_support::win_of(dir) + u"\\QvLWAPI.DLL").c_str());
    ASSERT_TRUE(m);
    auto get = reinterpret_cast<GetStatisticDataFn>(GetProcAddress(m, "GetStatisticData"));
    ASSERT_TRUE(get);
    DWORD count = 0;
    EXPECT_EQ(get(u"Orq", u"ProtectionStatusChanges", &count), S_OK);
    // Only the two successful notices count; the earlier failed one never reached the library.
    EXPECT_EQ(count, 2u);
    FreeLibrary(m);
}

// The security centre's folder: its "Install Dir", else the folder of its COM server (in-
// process first, quotes removed), else Program Files' "Tarvex\Qsc".
TEST_F(UpdateManager, TheSecurityCentresFolderFallsBackToItsComServer) {
    // The class key under which the lookup finds the COM server's path.
    constexpr const char16_t* kClass = u"CLSID\\{7323885B-407F-4839-9695-96F545FF6286}";
    // Writes the default value, the one with a null name, of the server subkey, which is where COM
    // keeps the path of the server's file.
    auto server = [&](const char16_t* kind, std::u16string_view path) {
        std::u16string s(path), key = std::u16string(kClass) + u"\\" + kind;
        ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, s.c_str(),
                                  static_cast<DWORD>((s.size() + 1) * 2)),
                  0);
    };
    // The last resort depends on the system's Program Files folder, so the expected text is built
    // from it and not spelled out.
    WCHAR program_files[MAX_PATH + 1] = {};
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, 0, program_files), S_OK);
    const std::u16string fallback = std::u16string(program_files) + u"\\Tarvex\\Qsc\\";
    // A null field leaves its registry value absent, while an empty install dir is present but
    // still passed over. A server path loses its quotes and everything after its last backslash:
    // "C:\Local Centre\qsc.exe" gives C:\Local Centre\. "\qsc.dll" has nothing before its
    // backslash, so the fallback is used. The folder ends in a backslash in each case, even when
    // the install dir was stored without one.
    struct Case {
        const char* name;
        const char16_t* install_dir;  // null: none
        const char16_t* inproc;       // null: no key
        const char16_t* local;
        std::u16string folder;
    } cases[] = {
        {"install dir", u"D:\\Qsc", u"C:\\Other\\qsc.dll", nullptr, u"D:\\Qsc\\"},
        {"empty install dir", u"", u"C:\\Centre\\bin\\qsc.dll", nullptr, u"C:\\Centre\\bin\\"},
        {"quoted in-process server", nullptr, u"\"C:\\Program Files\\Centre\\qsc.dll\"", u"C:\\L\\q.exe",
         u"C:\\Program Files\\Centre\\"},
        {"local server", nullptr, nullptr, u"\"C:\\Local Centre\\qsc.exe\"", u"C:\\Local Centre\\"},
        {"backslash first only", nullptr, u"\\qsc.dll", nullptr, fallback},
        {"no backslash", nullptr, u"qsc.dll", nullptr, fallback},
        {"nothing", nullptr, nullptr, nullptr, fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sources are cleared before each case. Otherwise D:\Qsc from the first case would
        // win in the later ones that set no install dir.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Qsc");
        RegDeleteTreeW(HKEY_CLASSES_ROOT, kClass);
        if (c.install_dir) set_text(u"SOFTWARE\\Tarvex\\Qsc", u"Install Dir", c.install_dir);
        if (c.inproc) server(u"InprocServer32", c.inproc);
        if (c.local) server(u"LocalServer32", c.local);
        // Starts with a letter so that an untouched buffer cannot match an expected folder.
        WCHAR folder[MAX_PATH] = {u'x'};
        // Zero is the Win32 success code, and falling back to Program Files counts as success as
        // well.
        EXPECT_EQ(halvo::detail::get_qsc_folder(folder), 0u);
        EXPECT_EQ(std::u16string(folder), c.folder);
    }
    // The fixture's TearDown does not reach this class key, so it is removed here.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kClass);
    EXPECT_EQ(halvo::detail::get_qsc_folder(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(UpdateManager, RegistryTextReads) {
    constexpr const char16_t* key = u"Software\\Tarvex\\VyrAV";
    set_text(key, u"text", u"C:\\Program Files\\Tarvex");
    // Variables in an expandable value are handed back as stored; the reader does not replace
    // %ProgramData%.
    set_text(key, u"expand", u"%ProgramData%\\x", REG_EXPAND_SZ);
    set_text(key, u"empty", u"");
    set_dword(key, u"number", 7);
    // A value stored without its terminating zero, of odd length.
    const char odd[] = {'a', 0, 'b', 0, 'c'};
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, u"odd", REG_SZ, odd, sizeof odd), 0);
    // A value of zero bytes, in contrast to "empty" above, whose terminator takes 2 bytes. The
    // first reads as a failure, the second as an empty text.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, u"zero", REG_SZ, nullptr, 0), 0);

    std::u16string out = u"before";
    EXPECT_TRUE(halvo::read_hklm_text(key, u"text", out));
    EXPECT_EQ(out, u"C:\\Program Files\\Tarvex");
    EXPECT_TRUE(halvo::read_hklm_text(key, u"expand", out));
    EXPECT_EQ(out, u"%ProgramData%\\x");
    EXPECT_TRUE(halvo::read_hklm_text(key, u"empty", out)) << "a lone terminator has a size";
    EXPECT_EQ(out, u"");
    EXPECT_TRUE(halvo::read_hklm_text(key, u"odd", out));
    // The five bytes hold two whole characters and half of a third, so only the first two are
    // compared.
    EXPECT_EQ(out.substr(0, 2), u"ab");
    // A failed read must leave the caller's text alone: after four different failures it is still
    // "kept".
    out = u"kept";
    EXPECT_FALSE(halvo::read_hklm_text(key, u"zero", out));
    EXPECT_FALSE(halvo::read_hklm_text(key, u"number", out));
    EXPECT_FALSE(halvo::read_hklm_text(key, u"missing", out));
    EXPECT_FALSE(halvo::read_hklm_text(u"Software\\Tarvex\\Nothing", u"text", out));
    EXPECT_EQ(out, u"kept");
}

TEST(UpdateManagerFiles, FileExistsThroughTheSystemsPaths) {
    halvo::testing::TempDir dir("halvo-utils-exists");
    halvo::testing::write_file(dir / "a.txt", "x");
    EXPECT_TRUE(halvo::file_exists(utils_test_support::win_of(dir / "a.txt").c_str()));
    // A folder counts as existing too, not only a regular file.
    EXPECT_TRUE(halvo::file_exists(utils_test_support::win_of(dir.path()).c_str()));
    EXPECT_FALSE(halvo::file_exists(utils_test_support::win_of(dir / "b.txt").c_str()));
    EXPECT_FALSE(halvo::file_exists(nullptr));
}

}  // namespace update_manager_test
