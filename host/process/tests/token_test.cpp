#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "host/process/sessions.h"
#include "host/process/token.h"
#include "host/sync/sync.h"
#include "testing/testing.h"

namespace token_test {

using host::process::Credentials;
using host::sync::UniqueHandle;

// The attributes of S-1-5-32-544 in the token's groups; none when absent.
std::optional<DWORD> admins_attributes(HANDLE token) {
    DWORD need = 0;
    EXPECT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &need));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<std::uint64_t> buf(need / 8 + 1);
    EXPECT_TRUE(GetTokenInformation(token, TokenGroups, buf.data(), need, &need));
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    EXPECT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
    auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buf.data());
    std::optional<DWORD> found;
    for (DWORD i = 0; i < groups->GroupCount; ++i)
        if (EqualSid(groups->Groups[i].Sid, admins)) found = groups->Groups[i].Attributes;
    return found;
}

// Runs `body` in a child whose /etc/group also names "halvo-admin" (gid 4711), in a
// private mount namespace, so the machine's groups stay untouched. The child's exit
// status is the number of failed checks.
template <class Body>
void with_admin_group(Body body) {
    HALVO_REQUIRE_ROOT();
    halvo::testing::TempDir temp("token-groups");
    const auto dir = temp.path();
    std::ifstream in("/etc/group");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    halvo::testing::write_file(dir / "group", text + "halvo-admin:x:4711:\n");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((dir / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    auto status = halvo::testing::wait_child(pid, std::chrono::seconds(30));
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(RootTokenGroups, AdministratorsEnabledForRootOnlyPresentForAdminMembers) {
    with_admin_group([] {
        struct Case {
            Credentials who;
            std::optional<DWORD> attributes;
        } cases[] = {
            {{0, 0, {0}}, SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED | SE_GROUP_OWNER},
            {{1234, 1234, {4711}}, SE_GROUP_USE_FOR_DENY_ONLY},
            {{1234, 4711, {}}, SE_GROUP_USE_FOR_DENY_ONLY},
            {{1234, 1234, {4242}}, std::nullopt},
        };
        int failed = 0;
        for (auto& c : cases) {
            UniqueHandle token(host::process::make_token(c.who));
            failed += admins_attributes(token.get()) != c.attributes;
        }
        return failed;
    });
}

TEST(TokenUser, NamesTheUsersSid) {
    struct Case {
        uid_t uid;
        std::vector<DWORD> words;  // authority, then sub-authorities
    } cases[] = {{0, {5, 18}}, {1000, {22, 1, 1000}}};
    for (auto& c : cases) {
        UniqueHandle token(host::process::make_token({c.uid, c.uid, {}}));
        std::uint64_t buf[16];
        DWORD len = 0;
        ASSERT_TRUE(GetTokenInformation(token.get(), TokenUser, buf, sizeof buf, &len));
        auto* sid = static_cast<const SID*>(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
        ASSERT_EQ(sid->SubAuthorityCount, c.words.size() - 1);
        EXPECT_EQ(sid->IdentifierAuthority.Value[5], c.words[0]);
        for (std::size_t i = 1; i < c.words.size(); ++i) EXPECT_EQ(sid->SubAuthority[i - 1], c.words[i]);
        EXPECT_EQ(len, 16 + GetLengthSid(const_cast<SID*>(sid)));
    }
}

TEST(ThreadToken, OnlyWhileImpersonatingAndSetThreadTokenSwitches) {
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);

    auto me = host::process::user_credentials(::geteuid(), 7);
    ASSERT_TRUE(me);
    UniqueHandle mine(host::process::make_token(*me));
    ASSERT_TRUE(SetThreadToken(nullptr, mine.get()));
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_IMPERSONATE, TRUE, &token));
    UniqueHandle held(token);
    DWORD session = 0, len = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenSessionId, &session, sizeof session, &len));
    EXPECT_EQ(session, 7u);
    std::int32_t type = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenType, &type, sizeof type, &len));
    EXPECT_EQ(type, TokenImpersonation);
    // Granted only what was asked for.
    TOKEN_PRIVILEGES none{0, {}};
    EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &none, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Stop impersonating for a while, then put the token back.
    ASSERT_TRUE(SetThreadToken(nullptr, nullptr));
    EXPECT_FALSE(host::process::thread_is_impersonating());
    ASSERT_TRUE(SetThreadToken(nullptr, token));
    EXPECT_EQ(host::process::thread_session(), 7u);
    ASSERT_TRUE(SetThreadToken(nullptr, nullptr));

    // The token is the thread's: another thread acting as itself has none.
    ASSERT_TRUE(SetThreadToken(nullptr, token));
    DWORD other = 0;
    std::thread([&] {
        HANDLE t = nullptr;
        other = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &t) ? 1u : GetLastError();
    }).join();
    EXPECT_EQ(other, ERROR_NO_TOKEN);
    ASSERT_TRUE(SetThreadToken(nullptr, nullptr));
}

TEST(TokenPrivileges, HeldOnlyWhereLinuxAllowsAndEnabledOnRequest) {
    LUID shutdown{}, tcb{}, unknown{};
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &shutdown));
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_TCB_NAME, &tcb));
    EXPECT_EQ(shutdown.LowPart, 19u);
    EXPECT_EQ(tcb.LowPart, 7u);
    EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeDebugPrivilege", &unknown));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);

    struct Case {
        uid_t uid;
        DWORD code;
        bool enabled;
    } cases[] = {{0, ERROR_SUCCESS, true}, {1000, ERROR_NOT_ALL_ASSIGNED, false}};
    for (auto& c : cases) {
        UniqueHandle token(host::process::make_token({c.uid, c.uid, {}}));
        for (LUID p : {shutdown, tcb}) {
            TOKEN_PRIVILEGES tp{1, {{p, SE_PRIVILEGE_ENABLED}}};
            ASSERT_TRUE(AdjustTokenPrivileges(token.get(), FALSE, &tp, 0, nullptr, nullptr));
            EXPECT_EQ(GetLastError(), c.code) << c.uid;
            EXPECT_EQ(host::process::token_privilege_enabled(token.get(), p), c.enabled) << c.uid;
        }
        ASSERT_TRUE(AdjustTokenPrivileges(token.get(), TRUE, nullptr, 0, nullptr, nullptr));
        EXPECT_FALSE(host::process::token_privilege_enabled(token.get(), shutdown));
    }

    // The process token's SeShutdownPrivilege follows CAP_SYS_BOOT.
    HANDLE own = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &own));
    UniqueHandle process_token(own);
    TOKEN_PRIVILEGES tp{1, {{shutdown, SE_PRIVILEGE_ENABLED}}};
    ASSERT_TRUE(AdjustTokenPrivileges(own, FALSE, &tp, 0, nullptr, nullptr));
    unsigned long long caps = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("CapEff:", 0) == 0) caps = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(GetLastError(), (caps >> 22) & 1 ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    // Every handle to the process's token shares its state.
    HANDLE again = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &again));
    UniqueHandle second(again);
    EXPECT_EQ(host::process::token_privilege_enabled(again, shutdown), ((caps >> 22) & 1) != 0);
    EXPECT_EQ(host::process::process_privilege_enabled(shutdown), ((caps >> 22) & 1) != 0);
    ASSERT_TRUE(AdjustTokenPrivileges(own, TRUE, nullptr, 0, nullptr, nullptr));
    EXPECT_FALSE(host::process::process_privilege_enabled(shutdown));
}

TEST(SessionChangeSignal, SetsTheEventAtEachChange) {
    auto source = std::make_shared<host::process::ManualSessionSource>();
    auto previous = host::process::set_session_source(source);
    UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    {
        auto signal = host::process::SessionChangeSignal::start(event.get());
        ASSERT_TRUE(signal);
        source->logon(2, 1000);
        EXPECT_EQ(WaitForSingleObject(event.get(), 10000), WAIT_OBJECT_0);
        source->logoff(2);
        EXPECT_EQ(WaitForSingleObject(event.get(), 10000), WAIT_OBJECT_0);
    }
    host::process::set_session_source(previous);
}

TEST(SessionInformation, OneSessionsFieldsAndTheCallersOwn) {
    auto source = std::make_shared<host::process::ManualSessionSource>();
    auto previous = host::process::set_session_source(source);
    source->logon(3, 0, "tty3");
    struct Case {
        DWORD session;
        WTS_INFO_CLASS info;
        std::u16string text;  // for texts
        std::optional<DWORD> number;
    } cases[] = {
        {3, WTSUserName, u"root", std::nullopt},
        {3, WTSWinStationName, u"tty3", std::nullopt},
        {3, WTSSessionId, u"", 3u},
        {3, WTSConnectState, u"", static_cast<DWORD>(WTSActive)},
        {0, WTSUserName, u"", std::nullopt},
    };
    for (auto& c : cases) {
        LPWSTR buf = nullptr;
        DWORD bytes = 0;
        ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, c.session, c.info, &buf, &bytes)) << c.info;
        if (c.number) {
            ASSERT_EQ(bytes, 4u);
            DWORD v = 0;
            std::memcpy(&v, buf, 4);
            EXPECT_EQ(v, *c.number) << c.info;
        } else {
            EXPECT_EQ(std::u16string(buf), c.text) << c.info;
            EXPECT_EQ(bytes, (c.text.size() + 1) * 2);
        }
        WTSFreeMemory(buf);
    }
    // The caller's session: its impersonated user's.
    auto me = host::process::user_credentials(::geteuid(), 3);
    ASSERT_TRUE(me);
    {
        host::process::ImpersonationScope scope(*me);
        LPWSTR buf = nullptr;
        DWORD bytes = 0;
        ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSSessionId, &buf, &bytes));
        EXPECT_EQ(*reinterpret_cast<DWORD*>(buf), 3u);
        WTSFreeMemory(buf);
    }
    LPWSTR buf = nullptr;
    DWORD bytes = 0;
    EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 9, WTSUserName, &buf, &bytes));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 3, static_cast<WTS_INFO_CLASS>(1), &buf, &bytes));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    host::process::set_session_source(previous);
}

}  // namespace token_test

namespace token_test {

TEST(TokenSids, AllocatedSidsMatchTheWellKnownOnes) {
    PSID admins = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                         0, 0, 0, 0, 0, 0, &admins));
    BYTE known[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof known;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, known, &size));
    EXPECT_TRUE(EqualSid(admins, known));
    EXPECT_EQ(GetLengthSid(admins), 16u);
    EXPECT_EQ(FreeSid(admins), nullptr);

    PSID system = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
    size = sizeof known;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, known, &size));
    EXPECT_TRUE(EqualSid(system, known));
    FreeSid(system);
    FreeSid(nullptr);

    PSID none = nullptr;
    for (BYTE count : {0, 9}) {
        EXPECT_FALSE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, count, 1, 2, 3, 4, 5, 6, 7, 8, &none)) << +count;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_FALSE(AllocateAndInitializeSid(nullptr, 1, 1, 0, 0, 0, 0, 0, 0, 0, &none));
    EXPECT_FALSE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 1, 1, 0, 0, 0, 0, 0, 0, 0, nullptr));
    EXPECT_EQ(none, nullptr);
}

}  // namespace token_test
