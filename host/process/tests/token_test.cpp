#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "host/process/identity.h"
#include "host/process/impersonation.h"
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

// Runs `body` in a child whose /etc/group names "halvo-admin" (gid 4711), in a private
// mount namespace, so the machine's groups stay untouched. The child's exit status is the
// number of failed checks.
template <class Body>
void with_admin_group(Body body) {
    HALVO_REQUIRE_ROOT();
    EXPECT_EQ(halvo::testing::run_with_admin_group(body), 0);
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

namespace process_token_test {
namespace {

using host::process::Credentials;
using host::sync::UniqueHandle;

// A child of the test (root, as the test) that waits for each word of the test, then runs
// the next step and answers whether it succeeded. Killed and reaped when the object ends.
class SteppedChild {
public:
    explicit SteppedChild(std::vector<std::function<bool()>> steps) {
        int go[2] = {-1, -1}, done[2] = {-1, -1};
        if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            for (auto& step : steps) {
                char c = 0;
                if (::read(go[0], &c, 1) != 1) ::_exit(1);
                const char result = step() ? '1' : '0';
                if (::write(done[1], &result, 1) != 1) ::_exit(1);
            }
            ::pause();
            ::_exit(0);
        }
        ::close(go[0]);
        ::close(done[1]);
        go_ = go[1];
        done_ = done[0];
    }
    ~SteppedChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            halvo::testing::wait_child(pid_, std::chrono::seconds(10));
        }
        if (go_ >= 0) ::close(go_);
        if (done_ >= 0) ::close(done_);
    }
    SteppedChild(const SteppedChild&) = delete;
    SteppedChild& operator=(const SteppedChild&) = delete;

    pid_t pid() const { return pid_; }
    bool step() {
        char c = 0;
        return pid_ > 0 && ::write(go_, "x", 1) == 1 && ::read(done_, &c, 1) == 1 && c == '1';
    }

private:
    pid_t pid_ = -1;
    int go_ = -1, done_ = -1;
};

// A new login session for the calling process, as a login program's child gets one.
bool new_login_session(const char* login_uid) {
    const int fd = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::write(fd, login_uid, std::strlen(login_uid)) > 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

bool drop_effective_capability(int cap) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[cap / 32].effective &= ~(1u << (cap % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// The two ways to a process's token: OpenProcess and OpenProcessToken, which build it at
// every call, and open_process_token, which keeps it for the process.
enum class Way { Built, Kept };

// The credentials the token of `pid`'s process carries now; none when it cannot be had.
std::optional<Credentials> token_of(pid_t pid, Way way = Way::Built) {
    HANDLE token = nullptr;
    if (way == Way::Kept) {
        if (!host::process::open_process_token(pid, &token)) return std::nullopt;
    } else {
        UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid)));
        if (!process || !OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return std::nullopt;
    }
    UniqueHandle owned(token);
    return host::process::token_credentials(token);
}

// A process that logs in anew and then changes its credentials (as a login's child does
// before it runs the user's shell) has a token with its new ids and its new session, though
// its token was asked for before.
TEST(RootProcessToken, ACredentialChangeAfterATokenGivesTheNewIdsAndSession) {
    HALVO_REQUIRE_ROOT();
    const struct {
        const char* change;
        std::function<bool()> apply;
        uid_t uid;
        std::vector<gid_t> groups;
    } cases[] = {
        {"user", [] { return ::setresuid(40005, 40006, 40005) == 0; }, 40006, {}},
        {"groups", [] { const gid_t g[] = {40001, 40002}; return ::setgroups(2, g) == 0; }, 0, {40001, 40002}},
        {"capabilities", [] { return drop_effective_capability(CAP_SYS_BOOT); }, 0, {}},
    };
    for (const Way way : {Way::Built, Way::Kept})
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        SCOPED_TRACE(way == Way::Kept ? "kept" : "built");
        SteppedChild child({[] { return ::setgroups(0, nullptr) == 0; },
                            [&c] { return new_login_session("40006") && c.apply(); }});
        ASSERT_TRUE(child.step());
        const auto before = token_of(child.pid(), way);
        ASSERT_TRUE(before);
        if (way == Way::Kept) ASSERT_TRUE(token_of(child.pid(), way));  // handed out again
        ASSERT_TRUE(child.step());
        const auto after = token_of(child.pid(), way);
        ASSERT_TRUE(after);
        const std::uint32_t session = host::process::session_id(child.pid());
        ASSERT_NE(session, before->session) << "the child did not log in anew";
        EXPECT_EQ(after->session, session);
        EXPECT_EQ(after->uid, c.uid);
        EXPECT_EQ(after->groups, c.groups);
    }
}

void pid_used_again(Way way);

// A process that got the pid of an ended one whose token was asked for, with the same ids,
// has a token of its own (its session, not the ended one's).
TEST(RootProcessToken, APidUsedAgainNeverGetsTheEndedProcessSession) {
    HALVO_REQUIRE_ROOT();
    for (const Way way : {Way::Built, Way::Kept}) {
        SCOPED_TRACE(way == Way::Kept ? "kept" : "built");
        pid_used_again(way);
    }
}

// A kept token is never handed out once its process ended.
TEST(RootProcessToken, AKeptTokenDoesNotOutliveItsProcess) {
    HALVO_REQUIRE_ROOT();
    pid_t ended = 0;
    {
        SteppedChild child({[] { return true; }});
        ASSERT_TRUE(child.step());
        ASSERT_TRUE(token_of(child.pid(), Way::Kept));
        ended = child.pid();
    }
    EXPECT_FALSE(token_of(ended, Way::Kept));
}

// While an access of a process is held, its token is checked once: a change of its
// credentials under the hold leaves the token checked at the hold's start, the first
// hand-out after the hold has the change, and a process not held is checked at every
// hand-out. A process that ends under a hold gets no token.
TEST(RootProcessToken, AHoldChecksTheTokenOnceAndNeverOutlivesItsProcess) {
    HALVO_REQUIRE_ROOT();
    const auto steps = [] {
        return std::vector<std::function<bool()>>{[] { return ::setgroups(0, nullptr) == 0; },
                                                  [] { return ::setresuid(40005, 40006, 40005) == 0; }};
    };
    SteppedChild held(steps()), other(steps());
    ASSERT_TRUE(held.step());
    ASSERT_TRUE(other.step());
    ASSERT_TRUE(token_of(held.pid(), Way::Kept));  // kept before the hold
    {
        host::process::TokenHold hold(held.pid());
        for (SteppedChild* child : {&held, &other}) {
            const auto before = token_of(child->pid(), Way::Kept);
            ASSERT_TRUE(before);
            EXPECT_EQ(before->uid, 0u);
            ASSERT_TRUE(child->step());
        }
        const auto held_now = token_of(held.pid(), Way::Kept), other_now = token_of(other.pid(), Way::Kept);
        ASSERT_TRUE(held_now && other_now);
        EXPECT_EQ(held_now->uid, 0u);
        EXPECT_EQ(other_now->uid, 40006u);
    }
    const auto after = token_of(held.pid(), Way::Kept);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->uid, 40006u);

    auto ending = std::make_unique<SteppedChild>(std::vector<std::function<bool()>>{[] { return true; }});
    ASSERT_TRUE(ending->step());
    const pid_t ended = ending->pid();
    host::process::TokenHold hold(ended);
    ASSERT_TRUE(token_of(ended, Way::Kept));
    ending.reset();  // killed and reaped
    EXPECT_FALSE(token_of(ended, Way::Kept));
}

void pid_used_again(Way way) {
    pid_t used = 0;
    std::uint32_t ended_session = 0;
    {
        SteppedChild first({[] { return new_login_session("40007"); }});
        ASSERT_TRUE(first.step());
        const auto token = token_of(first.pid(), way);
        ASSERT_TRUE(token);
        used = first.pid();
        ended_session = token->session;
    }
    // The next process takes the pid when no other took it first (the machine may start
    // others meanwhile): a few tries.
    for (int attempt = 0; attempt < 20; ++attempt) {
        {
            std::ofstream last("/proc/sys/kernel/ns_last_pid");
            last << used - 1;
        }
        SteppedChild second({[] { return new_login_session("40008"); }});
        if (second.pid() != used) continue;
        ASSERT_TRUE(second.step());
        const auto token = token_of(second.pid(), way);
        ASSERT_TRUE(token);
        const std::uint32_t session = host::process::session_id(second.pid());
        ASSERT_NE(session, ended_session);
        EXPECT_EQ(token->session, session);
        return;
    }
    GTEST_SKIP() << "the pid was taken by another process each time";
}

}  // namespace
}  // namespace process_token_test
