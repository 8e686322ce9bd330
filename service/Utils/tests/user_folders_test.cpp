/*
 * Checks how the folders, tokens and processes of logged-on users are found, along with the
 * profile list and module listing. The fixture installs a session source driven by hand and points
 * XDG at a temporary folder; tests then log sessions on and off, and the code goes from session to
 * token to folders or a launched process. The session source, environment variable, token
 * duplicator and profile refresh hook are shared by the whole process, so tests put them back when
 * done.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "host/paths/shell.h"
#include "host/process/profile_list.h"
#include "host/process/sessions.h"
#include "host/process/token.h"
#include "host/registry/registry.h"
#include "host/win/errors.h"
#include "service/Utils/error_categories.h"
#include "service/Utils/process_helpers.h"
#include "service/Utils/profile_folders.h"
#include "service/Utils/shell_folders.h"
#include "service/Utils/special_folders_monitor.h"
#include "service/Utils/user_token.h"
#include "testing/testing.h"
#include "utils_test_support.h"

namespace user_folders_test {

namespace fs = std::filesystem;
using utils_test_support::win_of;

// Folder lists and the cache setting identify a folder kind by its GUID as text, so the expected
// values need the same form.
const std::u16string kDesktop = halvo::format_guid(FOLDERID_Desktop);
const std::u16string kDocuments = halvo::format_guid(FOLDERID_Documents);
const std::u16string kStartup = halvo::format_guid(FOLDERID_Startup);

// This user's desktop, documents and start-up folders in a temporary folder (XDG), and a
// session source driven by hand.
class UserFolders : public ::testing::Test {
protected:
    void SetUp() override {
        // The call hands back the source that was in place, which TearDown needs to restore it.
        previous_source_ = host::process::set_session_source(sessions);
        // The text is copied because a pointer from getenv may stop being valid once the variable
        // is changed. An empty optional records that the variable was not set at all.
        if (const char* v = std::getenv("XDG_CONFIG_HOME")) old_config_ = v;
        fs::create_directories(dir / "config/autostart");
        fs::create_directories(dir / "Desk");
        fs::create_directories(dir / "Docs");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // XDG_CONFIG_HOME leads anyone to it.
        std::ofstream(dir / "config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"" << (dir / "Desk").string() << "\"\n"
                                                     << "XDG_DOCUMENTS_DIR=\"" << (dir / "Docs").string() << "\"\n";
        halvo::testing::set_env("XDG_CONFIG_HOME", (dir / "config").c_str());
    }
    void TearDown() override {
        host::process::set_session_source(previous_source_);
        // An unset variable is removed again and not set to an empty text, as the two are
        // different states.
        if (old_config_)
            halvo::testing::set_env("XDG_CONFIG_HOME", old_config_->c_str());
        else
            halvo::testing::set_env("XDG_CONFIG_HOME", std::nullopt);
    }
    std::u16string desk() { return win_of(dir / "Desk"); }
    std::u16string docs() { return win_of(dir / "Docs"); }
    std::u16string startup() { return win_of(dir / "config/autostart"); }
    // The order matters: answers and the stored setting list the folders in the order asked for.
    const std::vector<GUID> kinds = {FOLDERID_Desktop, FOLDERID_Documents, FOLDERID_Startup};

    halvo::testing::TempDir dir;
    // Shared ownership, as the process-wide setting holds the source as well as the fixture.
    std::shared_ptr<host::process::ManualSessionSource> sessions = std::make_shared<host::process::ManualSessionSource>();
    utils_test_support::MemorySettings settings;
    // The user running the test, who has a passwd entry, so a token can be made for the sessions
    // logged on with it.
    uid_t me = ::geteuid();

private:
    std::shared_ptr<host::process::SessionSource> previous_source_;
    std::optional<std::string> old_config_;
};

TEST_F(UserFolders, LoggedOnUsersFoldersSkipInactiveAndTokenlessSessions) {
    utils_test_support::LogCapture log;
    sessions->logon(2, me);
    sessions->logon(3, me);
    sessions->set_state(3, WTSDisconnected);
    sessions->logon(4, 4000000000u);  // a user passwd does not know: no token
    // Three kinds are asked for and three are found for session 2, but the public desktop is left
    // out of the answer, which holds only the user's own two folders.
    auto got = halvo::get_logged_on_users_special_folders({FOLDERID_Desktop, FOLDERID_PublicDesktop, FOLDERID_Startup});
    EXPECT_EQ(got, (halvo::folder_list{{kDesktop, desk()}, {kStartup, startup()}}));
    // The count covers one session more than the three logged on above.
    EXPECT_EQ(log.count(u"enumerated 4 sessions"), 1);
    EXPECT_EQ(log.count(u"ignore session 3 because it is not active"), 1);
    EXPECT_EQ(log.count(u"found 3 folders from session 2"), 1);
    EXPECT_EQ(log.count(u"\t folder[C4AA340D-F20F-4863-AFEF-F87EF2E6BA25]: <"), 1);
}

TEST_F(UserFolders, CacheKeepsFoldersOfUsersWhoLeftWhileTheyExist) {
    utils_test_support::LogCapture log;
    sessions->logon(2, me);
    // Empty setting, one user: the answer and the setting hold the three folders.
    auto first = halvo::get_users_special_folders_impl(kinds, &settings);
    halvo::folder_list mine = {{kDesktop, desk()}, {kDocuments, docs()}, {kStartup, startup()}};
    EXPECT_EQ(first, mine);
    // The setting's form is GUID=path followed by a bar for each entry, the last one included.
    std::u16string stored = kDesktop + u"=" + desk() + u"|" + kDocuments + u"=" + docs() + u"|" + kStartup + u"=" + startup() + u"|";
    EXPECT_EQ(settings.strings[halvo::kUsersSpecialFoldersCache], stored);

    // Another user's folder, remembered from earlier, plus damaged pieces.
    fs::create_directories(dir / "other");
    std::u16string other = kDocuments + u"=" + win_of(dir / "other") + u"|";
    // "broken" has no equals sign, "=a=b" has one too many and "=x" lacks the folder kind. These
    // three are dropped, and the rewritten setting holds just the well-formed entries.
    settings.strings[halvo::kUsersSpecialFoldersCache] = other + u"broken|" + kDesktop + u"=a=b|=x|" + stored;
    auto second = halvo::get_users_special_folders_impl(kinds, &settings);
    halvo::folder_list with_other = {{kDocuments, win_of(dir / "other")}};
    // Cached folders come first and in their old order; the current user's folders are already
    // among them and are not added twice.
    with_other.insert(with_other.end(), mine.begin(), mine.end());
    EXPECT_EQ(second, with_other);
    EXPECT_EQ(settings.strings[halvo::kUsersSpecialFoldersCache], other + stored);
    // Pieces are counted before the damaged ones are dropped: 1 for the other user, 3 damaged and
    // 3 stored make 7.
    EXPECT_EQ(log.count(u"7 folders read from cache"), 1);

    // A second session of a user with the same folders adds nothing.
    sessions->logon(5, me);
    EXPECT_EQ(halvo::get_users_special_folders_impl(kinds, &settings), with_other);

    // The other folder goes: it leaves the answer and the setting.
    fs::remove(dir / "other");
    EXPECT_EQ(halvo::get_users_special_folders_impl(kinds, &settings), mine);
    EXPECT_EQ(settings.strings[halvo::kUsersSpecialFoldersCache], stored);
    EXPECT_GE(log.count(u"doesn't exist, it will be removed from folders cache"), 1);

    // Nobody logged on: an empty answer, the setting still rewritten.
    sessions->logoff(2);
    sessions->logoff(5);
    // Earlier calls have written already, so the count is compared with its value just before this
    // call.
    int writes = settings.writes;
    EXPECT_TRUE(halvo::get_users_special_folders_impl(kinds, &settings).empty());
    EXPECT_EQ(settings.writes, writes + 1);
    // The folders stay in the setting although the answer was empty, so they are remembered until
    // the next logon.
    EXPECT_EQ(settings.strings[halvo::kUsersSpecialFoldersCache], stored);
}

TEST_F(UserFolders, WithoutSettingsTheWriteIsReportedAndTheAnswerStands) {
    utils_test_support::LogCapture log;
    sessions->logon(2, me);
    // Null settings offer no cache, so the answer comes from the live session alone and the failed
    // write costs one log line.
    EXPECT_EQ(halvo::get_users_special_folders_impl({FOLDERID_Desktop}, nullptr), (halvo::folder_list{{kDesktop, desk()}}));
    EXPECT_EQ(log.count(u"failed with reason"), 1);
}

TEST_F(UserFolders, MonitorRefreshesAtCreationAndAtEveryLogon) {
    utils_test_support::SettingsScope scope;
    // Taken by reference, so the counter read later is the one that the monitor's refreshes raise.
    auto& kol = scope.section(u"KOL");
    sessions->logon(2, me);
    // The first refresh is finished before create returns, since the write is checked at once
    // without waiting.
    auto monitor = halvo::user_folders_monitor::create();
    EXPECT_EQ(kol.writes, 1);
    sessions->notify(2, WTS_SESSION_LOCK);  // ignored
    sessions->logon(3, me);
    // The refresh after a logon may finish later than the notification, so this polls for up to
    // 500 * 10 ms = 5 seconds and stops as soon as the second write is seen.
    for (int i = 0; i < 500 && kol.writes < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Two writes, one from creation and one from the logon; the session lock caused none.
    EXPECT_EQ(kol.writes, 2);
    monitor.reset();
    sessions->logon(4, me);
    // Gives a late refresh time to show itself. The count must stay at 2 because the monitor is
    // gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(kol.writes, 2);
}

// ---- tokens and launching -------------------------------------------------------------

TEST_F(UserFolders, ConsoleTokenNeedsExactlyOneActiveUser) {
    utils_test_support::LogCapture log;
    // With nobody logged on the lookup fails with code 14 in its own category; with several active
    // sessions and no usable console user it gives 15.
    auto none = halvo::detail::get_current_session_user_token();
    EXPECT_EQ(none.code.value(), 14);
    EXPECT_STREQ(none.code.category().name(), "kol_error");

    // The console's user has no token; two sessions are active.
    sessions->logon(2, 4000000000u);
    sessions->logon(4, me, "pts/0", true);
    auto two = halvo::detail::get_current_session_user_token();
    EXPECT_EQ(two.code.value(), 15);
    EXPECT_EQ(log.count(u"Multiple active user sessions detected."), 1);

    sessions->logoff(2);
    // Session 6 joins before session 4 leaves, after which it is the only active one, so the token
    // must belong to it.
    sessions->logon(6, me);
    sessions->logoff(4);
    auto one = halvo::detail::get_current_session_user_token();
    ASSERT_TRUE(one.ok());
    // The result carries a bare handle that the caller owns. Wrapping it at once closes it even if
    // a later assertion leaves the test.
    halvo::owned_handle token(one.value);
    EXPECT_EQ(host::process::token_credentials(token.get())->session, 6u);

    auto session_token = halvo::detail::get_session_user_token(6);
    ASSERT_TRUE(session_token.ok());
    halvo::owned_handle impersonation(session_token.value);
    std::int32_t type = 0;
    DWORD len = 0;
    // A token asked for by session number is an impersonation token, the kind a thread can use to
    // act as that user.
    ASSERT_TRUE(GetTokenInformation(impersonation.get(), TokenType, &type, sizeof type, &len));
    EXPECT_EQ(type, TokenImpersonation);
    EXPECT_FALSE(halvo::detail::get_session_user_token(99).ok());
    EXPECT_EQ(log.count(u"query user token for session 99"), 1);

    auto ids = halvo::get_active_session_ids();
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(ids.value, (std::vector<std::uint32_t>{6}));
}

// A duplication that fails as an exhausted handle table would, keeping the token it got.
HANDLE g_offered_token = nullptr;
// The output handle is left unwritten. The last error is set before returning FALSE because the
// caller builds its result code from it.
BOOL failing_duplicate(HANDLE existing, DWORD, LPSECURITY_ATTRIBUTES, SECURITY_IMPERSONATION_LEVEL, TOKEN_TYPE,
                       PHANDLE) {
    g_offered_token = existing;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
}

TEST_F(UserFolders, AFailedDuplicationIsAFailureAndItsSessionIsSkipped) {
    // Puts the normal duplicator back when the test ends, also when a fatal assertion leaves
    // early. Passing null selects the normal one.
    struct Restore {
        ~Restore() { halvo::detail::set_token_duplicator(nullptr); }
    } restore;
    halvo::detail::set_token_duplicator(failing_duplicate);
    utils_test_support::LogCapture log;
    sessions->logon(6, me);

    // Cleared first, so a non-null value afterwards proves that this call reached the duplicator.
    g_offered_token = nullptr;
    auto token = halvo::detail::get_session_user_token(6);
    EXPECT_FALSE(token.ok());
    EXPECT_EQ(token.code, host::win::make_win32_error(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(log.count(u"duplicate user token for session 6"), 1);
    // The session's primary token was closed, not handed out.
    ASSERT_NE(g_offered_token, nullptr);
    DWORD len = 0;
    std::int32_t type = 0;
    // Asking for the token's type serves as a probe: it fails because the remembered handle no
    // longer refers to an open token.
    EXPECT_FALSE(GetTokenInformation(g_offered_token, TokenType, &type, sizeof type, &len));

    // The folder lookup skips the session rather than ask with the primary token.
    EXPECT_TRUE(halvo::get_logged_on_users_special_folders({FOLDERID_Desktop}).empty());
    EXPECT_EQ(log.count(u"found 1 folders from session 6"), 0);
    // Two lines in all, one from the direct call and one from the folder lookup, which takes the
    // same path to its token.
    EXPECT_EQ(log.count(u"duplicate user token for session 6"), 2);

    // The same session yields a token again once the normal duplicator is back, so the failures
    // above came from the replacement alone.
    halvo::detail::set_token_duplicator(nullptr);
    auto restored = halvo::detail::get_session_user_token(6);
    ASSERT_TRUE(restored.ok());
    halvo::owned_handle owned(restored.value);
}

TEST_F(UserFolders, LinkedTokenOnlyForFilteredTokens) {
    auto who = host::process::user_credentials(me);
    ASSERT_TRUE(who);
    // This token is made without an elevation type or a partner. Having no linked token is a
    // success with a null handle, not an error.
    halvo::owned_handle plain(host::process::make_token(*who));
    auto none = halvo::detail::get_linked_token(plain.get());
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value, nullptr);
    halvo::owned_handle full(host::process::make_token(*who, TokenElevationTypeFull));
    // The limited token is given the full one as its partner, which is the pair that the lookup
    // has to follow.
    halvo::owned_handle limited(host::process::make_token(*who, TokenElevationTypeLimited, full.get()));
    auto linked = halvo::detail::get_linked_token(limited.get());
    ASSERT_TRUE(linked.ok());
    halvo::owned_handle owned(linked.value);
    std::int32_t elevation = 0;
    DWORD len = 0;
    ASSERT_TRUE(GetTokenInformation(owned.get(), TokenElevationType, &elevation, sizeof elevation, &len));
    // The elevation type tells which token of the pair came back: full, not the limited one passed
    // in.
    EXPECT_EQ(elevation, TokenElevationTypeFull);
}

TEST_F(UserFolders, LaunchInTheActiveSession) {
    utils_test_support::LogCapture log;
    // With no session there is no token to launch with, so the error is the same 14 that the token
    // lookup gives.
    EXPECT_EQ(halvo::launch_elevated_process_in_active_session(u"C:\\usr\\bin\\bash", u"sh -c \"exit 6\"").code.value(), 14);
    sessions->logon(2, me);
    auto r = halvo::launch_elevated_process_in_active_session(u"C:\\usr\\bin\\bash", u"sh -c \"exit 6\"");
    ASSERT_TRUE(r.ok()) << r.code.message();
    // The exit code is final only once the process has ended, so the wait comes first. It is
    // limited to 10 seconds so that a hung child fails the test.
    ASSERT_EQ(WaitForSingleObject(r.value.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(r.value.get(), &code));
    EXPECT_EQ(code, 6u);
    auto missing = halvo::launch_elevated_process_in_active_session(u"C:\\no\\such", u"x");
    // The system's own error number comes through. Only this call logs a failed launch, as the one
    // without a session stopped before trying.
    EXPECT_EQ(missing.code.value(), static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(log.count(u"'CreateProcessAsUserW' failed"), 1);
}

// ---- profiles and processes -----------------------------------------------------------

TEST(ProfileFolders, ReadFromTheProfileListSkippingEntriesWithoutAPath) {
    utils_test_support::LogCapture log;
    // An empty refresh keeps real accounts out of the list, so it holds only what this test
    // writes.
    auto previous = halvo::detail::set_profile_list_refresh([] {});
    // No key at all: a failure, logged.
    auto missing = halvo::get_all_users_profile_folders();
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(log.count(u"Failed to open '"), 1);

    HKEY list = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, host::process::kProfileListKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &list, nullptr), 0);
    HKEY k = nullptr;
    // A profile entry without a ProfileImagePath. It is skipped, and a list with no usable entry
    // is still a success, though an empty one that gets logged.
    ASSERT_EQ(RegCreateKeyExW(list, u"S-1-22-1-7", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    RegCloseKey(k);
    auto empty = halvo::get_all_users_profile_folders();
    EXPECT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value.empty());
    EXPECT_EQ(log.count(u"Failed to enumerate any user folders"), 1);

    const std::u16string home = u"C:\\home\\ann";
    // Writing the value creates the entry's key as well. The size is in bytes with the terminator:
    // 11 characters give (11 + 1) * 2 = 24. The entry without a path is still there and must not
    // appear in the answer.
    ASSERT_EQ(RegSetKeyValueW(list, u"S-1-22-1-1000", u"ProfileImagePath", REG_SZ, home.c_str(),
                              static_cast<DWORD>((home.size() + 1) * 2)),
              0);
    auto one = halvo::get_all_users_profile_folders();
    EXPECT_EQ(one.value, (halvo::profile_map{{u"S-1-22-1-1000", home}}));
    // With a null subkey this removes what lies below the key, while the key itself stays.
    RegDeleteTreeW(list, nullptr);
    RegCloseKey(list);
    halvo::detail::set_profile_list_refresh(previous);
}

TEST(ProcessHelpers, PidBufferGrowsAndTheVisitorCanStop) {
    halvo::detail::module_information info;
    info.m_pids.resize(1);  // too small: it doubles until the answer fits
    ASSERT_TRUE(info.get_running_pids().ok());
    // This process is running, so its own id must be in a complete list, which a buffer of one
    // entry could not have held.
    EXPECT_NE(std::find(info.m_pids.begin(), info.m_pids.end(), static_cast<DWORD>(::getpid())), info.m_pids.end());

    int calls = 0;
    // The visitor returns false on its first call, since 1 < 1 does not hold, and is not called
    // again. Stopping early still counts as success.
    ASSERT_TRUE(halvo::get_module_file_names([&](const std::u16string&) { return ++calls < 1; }).ok());
    EXPECT_EQ(calls, 1);

    auto own = info.get_module_list(static_cast<DWORD>(::getpid()));
    ASSERT_TRUE(own.ok());
    // At least the program itself and one shared library are loaded.
    EXPECT_GE(info.m_modules.size(), 2u);
    EXPECT_FALSE(info.get_module_list(0x7FFFFFF0u).ok());
    // A failed lookup empties the list, so modules of the process asked about before are not
    // mistaken for those of this one.
    EXPECT_TRUE(info.m_modules.empty());

    auto folder = halvo::get_module_folder();
    // The check for an empty text must be fatal, because back() on an empty string is undefined.
    // The closing backslash lets callers append a file name directly.
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), u'\\');
    // Variables in one declaration are initialised from left to right, so the first text is the
    // earlier reading. Equal values are allowed, as the clock may not have advanced between the
    // two.
    auto a = halvo::steady_clock_text(), b = halvo::steady_clock_text();
    EXPECT_LE(std::stoull(std::string(a.begin(), a.end())), std::stoull(std::string(b.begin(), b.end())));
}

}  // namespace user_folders_test
