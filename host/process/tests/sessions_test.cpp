/*
 * Checks that sessions are listed, compared and watched correctly, and that the WTS and token
 * calls report what the installed session source holds. The logind and utmp tests build a source
 * over files in a temporary directory and question it directly. The tests of the WTS calls install
 * a hand-driven source in its place, because those calls take no source argument and go through
 * the process-wide one. That shared source must be put back when a test ends, or later tests would
 * see its sessions. A watch reports changes made after it was opened, so each test opens it before
 * the change it expects.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <fstream>

#include "host/process/sessions.h"
#include "host/process/token.h"
#include "host/sync/sync.h"
#include "testing/testing.h"

namespace sessions_test {

using host::process::ManualSessionSource;
using host::process::SessionChange;
using host::process::SessionInfo;

// Installs a source for one test.
struct SourceScope {
    // set_session_source hands back the source it replaces, so installing the new one and saving
    // the old one is a single step.
    explicit SourceScope(std::shared_ptr<host::process::SessionSource> s)
        : previous(host::process::set_session_source(std::move(s))) {}
    // Restoring in the destructor also covers a failed ASSERT, which returns from the test early.
    ~SourceScope() { host::process::set_session_source(previous); }
    std::shared_ptr<host::process::SessionSource> previous;
};

// True when the descriptor has an event within `ms` milliseconds. A timeout (0) and a poll error
// (-1) both give false, and an `ms` of 0 asks without waiting.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

TEST(SessionDiff, ChangesAreOrderedAndCoded) {
    std::vector<SessionInfo> before = {{0, std::nullopt, "Services", WTSDisconnected, false},
                                       {3, 1000u, "tty1", WTSActive, false},
                                       {5, 1001u, "pts/0", WTSActive, true},
                                       {7, 1002u, "tty2", WTSDisconnected, false}};
    // Against `before`, 3 is gone (logoff), 4 is new (logon), 5 is remote and went from active to
    // disconnected, and 7 is local and went the other way. Session 0 is unchanged and must give
    // nothing.
    std::vector<SessionInfo> after = {{0, std::nullopt, "Services", WTSDisconnected, false},
                                      {4, 1003u, "tty3", WTSActive, false},
                                      {5, 1001u, "pts/0", WTSDisconnected, true},
                                      {7, 1002u, "tty2", WTSActive, false}};
    // The remote flag picks between the REMOTE and CONSOLE codes, and the changes come out by
    // ascending id, with logoffs and logons mixed.
    std::vector<SessionChange> want = {{3, WTS_SESSION_LOGOFF},
                                       {4, WTS_SESSION_LOGON},
                                       {5, WTS_REMOTE_DISCONNECT},
                                       {7, WTS_CONSOLE_CONNECT}};
    EXPECT_EQ(host::process::diff_sessions(before, after), want);
    EXPECT_TRUE(host::process::diff_sessions(after, after).empty());
}

TEST(LogindSessions, StateFilesGiveUserSessions) {
    halvo::testing::TempDir dir;
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the lambda returns.
    auto write = [&](const char* name, const char* text) { std::ofstream(dir / name) << text; };
    write("3", "UID=1000\nUSER=ann\nACTIVE=1\nSTATE=active\nREMOTE=0\nTTY=tty1\nCLASS=user\n");
    write("c2", "UID=1001\nACTIVE=0\nSTATE=online\nREMOTE=1\nCLASS=user\n");
    write("9", "UID=0\nCLASS=greeter\nACTIVE=1\n");       // not a user's session
    write("10", "UID=1002\nSTATE=closing\nCLASS=user\n");  // logging off
    write("11", "ACTIVE=1\n");                             // no user: damaged
    write("junk", "UID=5\n");                              // not a logind id
    auto src = host::process::make_logind_session_source(dir.path());
    auto list = src->sessions();
    // Of the six files only "3" and "c2" pass; the third entry is session 0, which has no file.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, 0u);
    EXPECT_EQ(list[1], (SessionInfo{3, 1000u, "tty1", WTSActive, false}));
    // The "c" of "c2" becomes the bit 0x40000000 added to the number 2, which keeps it apart from
    // a session named plain "2".
    EXPECT_EQ(list[2].id, 0x40000002u);
    EXPECT_EQ(list[2].state, WTSActive);  // a remote session counts as connected
    EXPECT_TRUE(list[2].remote);

    // Opened while 3 and c2 are already present, so neither is reported as a logon below.
    auto watch = src->watch();
    ASSERT_TRUE(watch);
    write("12", "UID=1003\nACTIVE=1\nCLASS=user\nTTY=tty3\n");
    std::filesystem::remove(dir / "3");
    ASSERT_TRUE(readable(watch->fd(), 5000));
    std::vector<SessionChange> got;
    // The two file changes may arrive in separate reads, so reads are gathered until both are in.
    // Fifty rounds of at most 100 ms bound the wait to about five seconds.
    for (int i = 0; i < 50 && got.size() < 2; ++i) {
        auto more = watch->read();
        got.insert(got.end(), more.begin(), more.end());
        if (got.size() < 2) readable(watch->fd(), 100);
    }
    // The logoff of 3 is expected first although 12 was written before 3 was removed.
    EXPECT_EQ(got, (std::vector<SessionChange>{{3, WTS_SESSION_LOGOFF}, {12, WTS_SESSION_LOGON}}));
}

TEST(UtmpSessions, MissingOrDamagedFileListsOnlyServices) {
    halvo::testing::TempDir dir;
    // Five bytes are less than one utmp record, so there is no entry to read.
    std::ofstream(dir / "utmp") << "short";
    for (auto p : {dir / "utmp", dir / "absent"}) {
        auto list = host::process::make_utmp_session_source(p)->sessions();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].station, "Services");
    }
}

TEST(ManualSessions, WatchesSeeChangesInOrderAndWtsApiFollows) {
    auto src = std::make_shared<ManualSessionSource>();
    SourceScope scope(src);
    auto w1 = src->watch();
    src->logon(2, 1000, "Console");
    src->notify(2, WTS_SESSION_LOCK);
    auto w2 = src->watch();  // sees only what comes after it
    // Session 2 was logged on without the remote flag, so its disconnect is reported as a console
    // one.
    src->set_state(2, WTSDisconnected);
    src->logon(4, 1001, "pts/1", true);
    EXPECT_EQ(w1->read(), (std::vector<SessionChange>{{2, WTS_SESSION_LOGON},
                                                      {2, WTS_SESSION_LOCK},
                                                      {2, WTS_CONSOLE_DISCONNECT},
                                                      {4, WTS_SESSION_LOGON}}));
    EXPECT_EQ(w2->read(), (std::vector<SessionChange>{{2, WTS_CONSOLE_DISCONNECT}, {4, WTS_SESSION_LOGON}}));
    // Reading took every queued change, so the descriptor must no longer be ready.
    EXPECT_FALSE(readable(w1->fd(), 0));

    PWTS_SESSION_INFOW info = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(info[0].SessionId, 0u);
    EXPECT_EQ(std::u16string(info[0].pWinStationName), u"Services");
    EXPECT_EQ(info[1].SessionId, 2u);
    EXPECT_EQ(info[1].State, WTSDisconnected);
    EXPECT_EQ(std::u16string(info[2].pWinStationName), u"pts/1");
    WTSFreeMemory(info);
    // The fourth argument is the structure version, and only 1 is accepted.
    EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 2, &info, &count));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A session manager that does not answer fails the listing alone, with its error.
    src->fail_listing(RPC_S_SERVER_UNAVAILABLE);
    // Cleared because it still holds the freed address, which would defeat the null check below.
    info = nullptr;
    EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
    EXPECT_EQ(info, nullptr);
    // Looking up one session still works while the listing fails.
    EXPECT_TRUE(host::process::listed_session(4));
    src->fail_listing(0);
    ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
    EXPECT_EQ(count, 3u);
    WTSFreeMemory(info);

    // The remote session is active but not the console.
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), host::process::kNoSession);
    src->set_state(2, WTSActive);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 2u);
}

TEST(UserTokens, SessionTokenNamesItsUserAndDuplicates) {
    auto src = std::make_shared<ManualSessionSource>();
    SourceScope scope(src);
    uid_t me = ::geteuid();
    src->logon(6, me);
    host::sync::UniqueHandle token;
    ASSERT_TRUE(WTSQueryUserToken(6, token.put()));
    auto who = host::process::token_credentials(token.get());
    ASSERT_TRUE(who);
    EXPECT_EQ(who->uid, me);
    EXPECT_EQ(who->session, 6u);

    struct Case {
        ULONG session;
        DWORD error;
    };
    // Session 0 exists but has no user, while 99 is not listed at all, and the two must give
    // different errors.
    for (Case c : {Case{0, ERROR_NO_TOKEN}, Case{99, ERROR_FILE_NOT_FOUND}}) {
        // Starts as a non-null value so that the check below proves the failed call cleared it.
        HANDLE h = reinterpret_cast<HANDLE>(1);
        EXPECT_FALSE(WTSQueryUserToken(c.session, &h)) << c.session;
        EXPECT_EQ(GetLastError(), c.error) << c.session;
        EXPECT_EQ(h, nullptr);
    }

    host::sync::UniqueHandle dup;
    // The copy asks for an impersonation token, and the type read back below must be that one.
    ASSERT_TRUE(DuplicateTokenEx(token.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenImpersonation, dup.put()));
    std::int32_t type = 0, elevation = 0;
    DWORD len = 0;
    ASSERT_TRUE(GetTokenInformation(dup.get(), TokenType, &type, sizeof type, &len));
    EXPECT_EQ(type, TokenImpersonation);
    ASSERT_TRUE(GetTokenInformation(dup.get(), TokenElevationType, &elevation, sizeof elevation, &len));
    EXPECT_EQ(elevation, TokenElevationTypeDefault);
    TOKEN_LINKED_TOKEN linked{};
    // A token of the default elevation type has no other half to link to.
    EXPECT_FALSE(GetTokenInformation(dup.get(), TokenLinkedToken, &linked, sizeof linked, &len));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
    std::uint16_t small = 0;
    // Two bytes cannot hold the four-byte session id; the call fails but still reports the needed
    // size in `len`.
    EXPECT_FALSE(GetTokenInformation(dup.get(), TokenSessionId, &small, sizeof small, &len));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(len, 4u);
    // A handle of another kind is not a token.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(GetTokenInformation(event, TokenType, &type, sizeof type, &len));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
}

TEST(UserTokens, SplitTokenHandsOutItsLinkedHalf) {
    auto me = host::process::user_credentials(::geteuid());
    ASSERT_TRUE(me);
    host::sync::UniqueHandle full(host::process::make_token(*me, TokenElevationTypeFull));
    // The full token must exist first, since the limited one is made with its handle as the linked
    // half.
    host::sync::UniqueHandle limited(host::process::make_token(*me, TokenElevationTypeLimited, full.get()));
    std::int32_t elevation = 0;
    DWORD len = 0;
    ASSERT_TRUE(GetTokenInformation(limited.get(), TokenElevationType, &elevation, sizeof elevation, &len));
    EXPECT_EQ(elevation, TokenElevationTypeLimited);
    TOKEN_LINKED_TOKEN linked{};
    ASSERT_TRUE(GetTokenInformation(limited.get(), TokenLinkedToken, &linked, sizeof linked, &len));
    // The linked handle belongs to the caller, so it is wrapped at once to be closed on every way
    // out.
    host::sync::UniqueHandle owned(linked.LinkedToken);
    ASSERT_TRUE(GetTokenInformation(owned.get(), TokenElevationType, &elevation, sizeof elevation, &len));
    EXPECT_EQ(elevation, TokenElevationTypeFull);
}

}  // namespace sessions_test
