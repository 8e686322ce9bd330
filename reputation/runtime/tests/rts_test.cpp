// RvnRts as the reputation libraries use it: loaded once through the loader as the
// dependency of two libraries, which share its allocator and its scope stacks.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "host/loader/loader.h"
#include "host/process/impersonation.h"
#include "host/process/token.h"
#include "host/sync/sync.h"
#include "host/trace/ring.h"
#include "host/trace/session.h"
#include "testing/testing.h"

// A refused allocation on demand: RvnAlloc's standard array allocation comes from here.
constexpr std::size_t kRefusedSize = 0x5EEDF00D;
void* operator new[](std::size_t size) {
    if (size == kRefusedSize) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using halvo::testing::ChildProcess;
using halvo::testing::PrivateRoot;
using halvo::testing::TempDir;

const fs::path kFixtures = HALVO_RTS_FIXTURES;

struct ScopeReport {
    bool impersonating_at_start;
    bool impersonating_after_inner;
    std::uint64_t takes;
    std::uint64_t drops;
};
enum ScopeKind : int { kNone = 0, kProcess = 1, kToken = 2, kProcessWithToken = 3 };
using Inner = void (*)(void*);
using Counts = std::pair<std::uint64_t, std::uint64_t>;
Counts counts(const ScopeReport& r) { return {r.takes, r.drops}; }

// One of the two libraries linked to RvnRts.
struct User {
    explicit User(const char* name) {
        auto r = host::loader::load_library(kFixtures / name);
        module = r.module;
        if (!module) return;
        alloc = reinterpret_cast<void* (*)(std::uint64_t)>(GetProcAddress(module, "user_alloc"));
        free = reinterpret_cast<void (*)(void*)>(GetProcAddress(module, "user_free"));
        count = reinterpret_cast<std::uint64_t (*)()>(GetProcAddress(module, "user_count"));
        stacks = reinterpret_cast<std::uint64_t (*)()>(GetProcAddress(module, "user_stacks"));
        scope_fn = reinterpret_cast<decltype(scope_fn)>(GetProcAddress(module, "user_scope"));
    }

    // A guard of `kind` in this library with `inner` run inside it.
    template <class F>
    ScopeReport scope(int kind, std::uint32_t pid, HANDLE token, bool owns, F&& inner) const {
        ScopeReport r{};
        scope_fn(kind, pid, token, owns, [](void* f) { (*static_cast<F*>(f))(); }, &inner, &r);
        return r;
    }
    ScopeReport scope(int kind, std::uint32_t pid = 0, HANDLE token = nullptr, bool owns = false) const {
        return scope(kind, pid, token, owns, [] {});
    }

    HMODULE module = nullptr;
    void* (*alloc)(std::uint64_t) = nullptr;
    void (*free)(void*) = nullptr;
    std::uint64_t (*count)() = nullptr;
    std::uint64_t (*stacks)() = nullptr;
    void (*scope_fn)(int, std::uint32_t, HANDLE, bool, Inner, void*, ScopeReport*) = nullptr;
};

// A trace folder of this test's own: under a private root, and for a user other than
// root (whose folder is not under the root) a private run-time folder.
struct TraceFolder {
    TraceFolder() {
        if (::geteuid() == 0) return;
        ::chmod(runtime.path().c_str(), 0700);
        if (const char* v = std::getenv("XDG_RUNTIME_DIR")) old = v;
        halvo::testing::set_env("XDG_RUNTIME_DIR", runtime.path().c_str());
    }
    ~TraceFolder() {
        if (::geteuid() == 0) return;
        if (old) halvo::testing::set_env("XDG_RUNTIME_DIR", old->c_str());
        else halvo::testing::set_env("XDG_RUNTIME_DIR", std::nullopt);
    }
    PrivateRoot root;
    TempDir runtime{"halvo-xdg"};
    std::optional<std::string> old;
};

// Loaded once for the whole binary, as a program loads the reputation libraries.
struct Users {
    Users() : a("libRvnRtsUserA.so"), b("libRvnRtsUserB.so") {}
    TraceFolder folder;
    User a, b;
};
const Users& users() {
    static Users u;
    return u;
}

class RvnRts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(users().a.module && users().a.scope_fn) << "cannot load libRvnRtsUserA.so";
        ASSERT_TRUE(users().b.module && users().b.scope_fn) << "cannot load libRvnRtsUserB.so";
    }
    const User& a = users().a;
    const User& b = users().b;
};

HANDLE own_token() { return host::process::make_token(host::process::thread_credentials()); }

bool impersonating() { return host::process::thread_is_impersonating(); }

TEST_F(RvnRts, TheRuntimeIsMappedOnceForBothLibraries) {
    int copies = 0;
    for (const auto& m : host::loader::loaded_modules())
        if (m.path.filename() == "libRvnRts.so") {
            ++copies;
            EXPECT_TRUE(m.verified) << m.path;
        }
    EXPECT_EQ(copies, 1);
}

TEST_F(RvnRts, BlocksCrossLibrariesAndTheCountAgrees) {
    const std::uint64_t before = a.count();
    void* block = a.alloc(100);
    ASSERT_NE(block, nullptr);
    static_cast<char*>(block)[99] = 'x';
    EXPECT_EQ(a.count(), before + 1);
    EXPECT_EQ(b.count(), before + 1);
    b.free(block);
    EXPECT_EQ(a.count(), before);

    // Size 0 is the marker 1, not counted; 0 and 1 are not freed.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.alloc(0)), 1u);
    EXPECT_EQ(b.count(), before);
    b.free(nullptr);
    b.free(reinterpret_cast<void*>(1));
    EXPECT_EQ(a.count(), before);
}

TEST_F(RvnRts, AFailedAllocationLeavesNoCount) {
    const std::uint64_t before = a.count();
    EXPECT_THROW(a.alloc(kRefusedSize), std::bad_alloc);
    EXPECT_EQ(b.count(), before);
}

TEST_F(RvnRts, ScopesOfOneTargetNestAcrossLibrariesWithOneImpersonation) {
    HANDLE token = own_token();
    ASSERT_NE(token, nullptr);
    ScopeReport inner{};
    bool inside_inner = false;
    ScopeReport outer = a.scope(kToken, 0, token, false, [&] {
        inner = b.scope(kToken, 0, token, false, [&] { inside_inner = impersonating(); });
        EXPECT_TRUE(impersonating()) << "the inner end must not drop the outer impersonation";
    });
    EXPECT_TRUE(outer.impersonating_at_start);
    EXPECT_TRUE(inside_inner);
    EXPECT_FALSE(inner.impersonating_at_start) << "a shared scope has no impersonation of its own";
    EXPECT_EQ(counts(inner), Counts(0, 0));
    EXPECT_EQ(counts(outer), Counts(1, 1));
    EXPECT_FALSE(impersonating());
    // Not owned: still open.
    EXPECT_TRUE(host::process::token_credentials(token).has_value());
    CloseHandle(token);
}

TEST_F(RvnRts, AnInnerScopeOfAnotherTargetSuspendsTheOuterOne) {
    HANDLE first = own_token(), second = own_token();
    ScopeReport inner{}, none{};
    bool in_none = true;
    ScopeReport outer = a.scope(kToken, 0, first, true, [&] {
        inner = b.scope(kToken, 0, second, true);
        EXPECT_TRUE(impersonating());
        none = b.scope(kNone, 0, nullptr, false, [&] { in_none = impersonating(); });
        EXPECT_TRUE(impersonating()) << "the outer scope is taken again after ImpersonateNone";
    });
    EXPECT_EQ(counts(inner), Counts(1, 1));
    EXPECT_FALSE(in_none);
    EXPECT_EQ(counts(none), Counts(0, 0));
    EXPECT_TRUE(outer.impersonating_after_inner);
    EXPECT_EQ(counts(outer), Counts(3, 3));
    EXPECT_FALSE(impersonating());
    // Owned tokens are closed with their guards.
    EXPECT_FALSE(host::process::token_credentials(first).has_value());
    EXPECT_FALSE(host::process::token_credentials(second).has_value());
}

TEST_F(RvnRts, GuardsWithNothingToDoOrNoWayToImpersonate) {
    HANDLE token = own_token();
    struct Case {
        const char* name;
        int kind;
        std::uint32_t pid;
        HANDLE token;
        std::uint64_t takes;
    } cases[] = {
        {"pid 0", kProcess, 0, nullptr, 0},
        {"pid 0 with a token", kProcessWithToken, 0, token, 0},
        {"a pid with a null token", kProcessWithToken, 4242, nullptr, 0},
        {"null token", kToken, 0, nullptr, 0},
        {"own pid: as ImpersonateNone", kProcess, GetCurrentProcessId(), nullptr, 0},
        {"ImpersonateNone at top level", kNone, 0, nullptr, 0},
        // Above any pid_max: the process cannot be opened, one failed take, no revert.
        {"a process that cannot be opened", kProcess, 0x7FFFFFF0u, nullptr, 1},
    };
    for (const auto& c : cases) {
        ScopeReport r = a.scope(c.kind, c.pid, c.token, true);
        EXPECT_FALSE(r.impersonating_at_start) << c.name;
        EXPECT_EQ(counts(r), Counts(c.takes, 0)) << c.name;
        EXPECT_FALSE(impersonating()) << c.name;
    }
    // Guards that did nothing took no ownership of the handle.
    EXPECT_TRUE(host::process::token_credentials(token).has_value());
    CloseHandle(token);
}

TEST_F(RvnRts, AGuardForPidZeroMakesNoStackAndAThreadsStackGoesWithIt) {
    const std::uint64_t before = a.stacks();
    std::uint64_t with_pid0 = 0, with_scope = 0;
    std::thread([&] {
        a.scope(kProcess, 0);
        with_pid0 = b.stacks();
        a.scope(kNone);
        with_scope = b.stacks();
    }).join();
    EXPECT_EQ(with_pid0, before);
    EXPECT_EQ(with_scope, before + 1);
    EXPECT_EQ(a.stacks(), before) << "the thread's stack is erased when it ends";
}

// A scope opened while the thread ends, by a thread-local destroyed after the runtime let
// go of the thread's stack, finds a live stack and leaves none behind.
TEST_F(RvnRts, AScopeOpenedWhileTheThreadEndsFindsALiveStack) {
    struct Late {
        const User* user = nullptr;
        ~Late() {
            if (user) user->scope(kNone);
        }
    };
    const std::uint64_t before = a.stacks();
    std::thread([&] {
        // Made before the runtime's own thread entry, so destroyed after it.
        thread_local Late late;
        late.user = &a;
        a.scope(kNone);
    }).join();
    EXPECT_EQ(a.stacks(), before);
}

TEST_F(RvnRts, StepsAreTracedThroughTheFirstProviderWhenItsRuntimeFlagIsOn) {
    const GUID provider{0xF538416A, 0x8CCC, 0x45BB, {0x94, 0x61, 0x85, 0xFC, 0x08, 0x11, 0xD7, 0x05}};
    const fs::path dir = host::trace::trace_dir();
    ASSERT_EQ(host::trace::start_session(dir, "rts", {provider, 6, 0x20, 0}), 0u);
    HANDLE token = own_token();
    auto traced = [&] {
        auto ring = host::trace::read_ring(host::trace::ring_path(dir, "rts"), nullptr);
        if (!ring) return false;
        for (const auto& e : ring->events)
            for (const auto& f : e.fields)
                if (e.event == provider && std::string(f.begin(), f.end()).find("taken: YES") != std::string::npos)
                    return true;
        return false;
    };
    // Messages carry the provider as their message GUID. The enable reaches the library on
    // the tracing thread: scopes until one is traced.
    EXPECT_TRUE(halvo::testing::eventually([&] {
        a.scope(kToken, 0, token, false);
        return traced();
    }));
    host::trace::stop_session(dir, "rts");
    CloseHandle(token);
}

// ---- as root: other users' processes ----

class RootRvnRts : public RvnRts {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: impersonating other users";
        RvnRts::SetUp();
    }

    // A process running as `uid`, started and left running until the test ends.
    static std::unique_ptr<ChildProcess> child_of(uid_t uid) {
        std::string id = std::to_string(uid);
        auto c = std::make_unique<ChildProcess>(std::vector<std::string>{
            "setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "sh", "-c", "echo ready; exec sleep 60"});
        EXPECT_TRUE(c->wait_for_output("ready", std::chrono::seconds(10)));
        return c;
    }

    // A 0600 file of `uid` in a folder everyone may pass.
    fs::path file_of(uid_t uid, const char* name) {
        fs::path p = dir_ / name;
        halvo::testing::write_file(p, "secret");
        EXPECT_EQ(::chown(p.c_str(), uid, uid), 0);
        EXPECT_EQ(::chmod(p.c_str(), 0600), 0);
        return p;
    }

    static bool can_open(const fs::path& p) {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }

    TempDir dir_;
};

constexpr uid_t kUserOne = 65534, kUserTwo = 65533;

TEST_F(RootRvnRts, AProcessScopeActsAsThatUserOnItsThreadOnly) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    auto one = child_of(kUserOne), two = child_of(kUserTwo);
    const fs::path one_file = file_of(kUserOne, "one"), two_file = file_of(kUserTwo, "two"),
                   root_file = file_of(0, "root");
    const auto pid_one = static_cast<std::uint32_t>(one->pid()), pid_two = static_cast<std::uint32_t>(two->pid());
    std::uint64_t stacks_before = 0, stacks_with_thread = 0;
    bool other_thread_opens_one = true, other_thread_opens_own = false;
    // Started before the scope: a thread started while its creator impersonates would
    // start as that user.
    std::promise<void> go;
    std::thread other([&, started = go.get_future()]() mutable {
        started.wait();
        b.scope(kProcess, pid_two, nullptr, false, [&] {
            other_thread_opens_one = can_open(one_file);
            other_thread_opens_own = can_open(two_file);
            stacks_with_thread = a.stacks();
        });
    });

    bool one_opens_own = false, one_opens_root = true, none_opens_root = false, after_none_opens_root = true;
    ScopeReport none{}, inner{};
    bool inner_opens_two = false, inner_opens_one = true, outer_again_opens_one = false;
    ScopeReport outer = a.scope(kProcess, pid_one, nullptr, false, [&] {
        one_opens_own = can_open(one_file);
        one_opens_root = can_open(root_file);

        // Another thread, in a scope of the other user, meanwhile.
        stacks_before = a.stacks();
        go.set_value();
        other.join();

        none = b.scope(kNone, 0, nullptr, false, [&] { none_opens_root = can_open(root_file); });
        after_none_opens_root = can_open(root_file);

        inner = b.scope(kProcess, pid_two, nullptr, false, [&] {
            inner_opens_two = can_open(two_file);
            inner_opens_one = can_open(one_file);
        });
        outer_again_opens_one = can_open(one_file);
    });

    EXPECT_TRUE(outer.impersonating_at_start);
    EXPECT_TRUE(one_opens_own);
    EXPECT_FALSE(one_opens_root);
    EXPECT_FALSE(other_thread_opens_one) << "impersonation is the thread's own";
    EXPECT_TRUE(other_thread_opens_own);
    EXPECT_TRUE(none_opens_root) << "ImpersonateNone runs as the process itself";
    EXPECT_FALSE(after_none_opens_root) << "and the outer user is back after it";
    EXPECT_TRUE(inner_opens_two);
    EXPECT_FALSE(inner_opens_one);
    EXPECT_TRUE(outer_again_opens_one);
    EXPECT_EQ(counts(inner), Counts(1, 1));
    EXPECT_EQ(counts(outer), Counts(3, 3));
    EXPECT_EQ(stacks_with_thread, stacks_before + 1);
    EXPECT_EQ(a.stacks(), stacks_before) << "the other thread's stack went when it ended";
    EXPECT_TRUE(can_open(one_file) && can_open(root_file)) << "root again after the scope";
}

TEST_F(RootRvnRts, TheOuterTokenServesAgainAfterItsProcessEnded) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    auto one = child_of(kUserOne), two = child_of(kUserTwo);
    const fs::path one_file = file_of(kUserOne, "one"), root_file = file_of(0, "root");
    bool reopened = false, as_root = true;
    // Killed by a thread that is root: the scopes' thread, as the second user, may not
    // signal the first user's process (the kill failed and the test waited out its sleep).
    std::promise<void> kill;
    std::thread killer([&, now = kill.get_future()]() mutable {
        now.wait();
        one->signal(SIGKILL);
    });
    ScopeReport outer = a.scope(kProcess, static_cast<std::uint32_t>(one->pid()), nullptr, false, [&] {
        b.scope(kProcess, static_cast<std::uint32_t>(two->pid()), nullptr, false, [&] {
            kill.set_value();
            killer.join();
            const auto ended = one->wait(std::chrono::seconds(5));
            EXPECT_FALSE(ended.timed_out);
            EXPECT_EQ(ended.signal, SIGKILL);
        });
        // The process is gone: only the token kept from the start can make this work.
        reopened = can_open(one_file);
        as_root = can_open(root_file);
    });
    EXPECT_TRUE(reopened);
    EXPECT_FALSE(as_root);
    EXPECT_TRUE(outer.impersonating_after_inner);
}

}  // namespace
