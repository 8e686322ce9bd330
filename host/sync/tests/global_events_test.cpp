// "Global\" events and mutexes seen from other processes: the test binary runs its disabled peer test
// again as a second process, told what to do through the environment.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "host/sync/shared_event.h"
#include "host/sync/sync.h"
#include "testing/testing.h"

namespace global_events_test {

namespace fs = std::filesystem;
using halvo::testing::ChildProcess;
using host::sync::UniqueHandle;

constexpr const char16_t* kName = u"Global\\HalvoTestEvent";

std::string self_exe() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A peer process doing `action` (see DISABLED_GlobalEventPeer.Run).
std::unique_ptr<ChildProcess> peer(const std::string& action) {
    ChildProcess::Options o;
    o.env["HALVO_EVENT_PEER"] = action;
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{self_exe(), "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_GlobalEventPeer.Run"},
        o);
}

// The same as user 65534, who owns nothing of the private root.
std::unique_ptr<ChildProcess> peer_as_user(const std::string& action, const halvo::testing::PrivateRoot& root) {
    for (fs::path d = host::sync::shared_event_file(kName)->parent_path().parent_path(); d != root.root().parent_path();
         d = d.parent_path())
        ::chmod(d.c_str(), 0755);
    ChildProcess::Options o;
    o.env["HALVO_EVENT_PEER"] = action;
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", self_exe(),
                                 "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_GlobalEventPeer.Run"},
        o);
}

// What the peer answered: 0 when its action held.
int result_of(ChildProcess& p) {
    auto r = p.wait(std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.exit_code;
}

constexpr const char16_t* kMutex = u"Global\\HalvoTestMutex";

// Prints a line the test waits for.
void say(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

// The peer's side of the mutex tests.
void mutex_peer(const std::string& a) {
    if (a == "mutex-exists") {
        UniqueHandle h(CreateMutexW(nullptr, FALSE, kMutex));
        ASSERT_TRUE(h) << GetLastError();
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        return;
    }
    if (a == "mutex-make" || a == "mutex-refused") {
        // A user makes one where nobody has; another's own is not open to it.
        UniqueHandle h(CreateMutexW(nullptr, FALSE, kMutex));
        if (a == "mutex-refused") {
            EXPECT_FALSE(h);
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            return;
        }
        ASSERT_TRUE(h) << GetLastError();
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        say("made");
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return;
    }
    if (a == "mutex-not-an-event") {
        EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, kMutex), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        return;
    }
    UniqueHandle h(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kMutex));
    ASSERT_TRUE(h) << GetLastError();
    if (a == "mutex-busy") {
        EXPECT_EQ(WaitForSingleObject(h.get(), 0), WAIT_TIMEOUT);
    } else if (a == "mutex-wait") {
        say("waiting");
        EXPECT_EQ(WaitForSingleObject(h.get(), 30000), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(h.get()));
    } else if (a == "mutex-hold") {
        // Owns it until killed.
        ASSERT_EQ(WaitForSingleObject(h.get(), 30000), WAIT_OBJECT_0);
        say("owned");
        std::this_thread::sleep_for(std::chrono::seconds(60));
    } else if (a == "mutex-thread-ends") {
        // A thread that ends owning it; the process lives on until told.
        std::thread([&] { ASSERT_EQ(WaitForSingleObject(h.get(), 30000), WAIT_OBJECT_0); }).join();
        say("ended");
        std::getchar();
    } else {
        FAIL() << a;
    }
}

// The peer's side. Exit status 0 when what it was told to expect held.
TEST(DISABLED_GlobalEventPeer, Run) {
    const char* action = std::getenv("HALVO_EVENT_PEER");
    ASSERT_TRUE(action);
    const std::string a = action;
    if (a == "gone") {
        EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, kName), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        return;
    }
    if (a.starts_with("mutex-")) {
        mutex_peer(a);
        return;
    }
    if (a == "hold-locks") {
        // Every lock a user who may only read can take: the folder's, and a read lock on
        // the record of an event open to everyone.
        const auto file = *host::sync::shared_event_file(kName);
        const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dir, 0);
        ASSERT_EQ(::flock(dir, LOCK_EX), 0);
        const int fd = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        struct flock l {};
        l.l_type = F_RDLCK;
        l.l_whence = SEEK_SET;
        l.l_len = 0;
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &l), 0);
        say("held");
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return;
    }
    if (a == "watch") {
        // A user who may only wait on an auto-reset event open to everyone.
        EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kName), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        UniqueHandle h(OpenEventW(SYNCHRONIZE, FALSE, kName));
        ASSERT_TRUE(h) << GetLastError();
        for (auto change : {&SetEvent, &ResetEvent, &PulseEvent}) {
            EXPECT_FALSE(change(h.get()));
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        }
        DWORD error = 0;
        auto file = host::sync::SharedEventFile::open(kName, false, error);
        ASSERT_TRUE(file) << error;
        EXPECT_FALSE(file->set());
        EXPECT_FALSE(file->reset());
        say("waiting");
        EXPECT_EQ(WaitForSingleObject(h.get(), 30000), WAIT_OBJECT_0);  // a pulse
        say("again");
        EXPECT_EQ(WaitForSingleObject(h.get(), 30000), WAIT_OBJECT_0);  // a set, left for the maker
        return;
    }
    if (a == "create-existing") {
        UniqueHandle h(CreateEventW(nullptr, FALSE, FALSE, kName));  // auto asked; the maker's kind holds
        ASSERT_TRUE(h);
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        EXPECT_EQ(WaitForSingleObject(h.get(), 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(h.get(), 0), WAIT_OBJECT_0);  // manual: stays set
        EXPECT_TRUE(ResetEvent(h.get()));
        return;
    }
    UniqueHandle h(OpenEventW(a == "set" ? EVENT_MODIFY_STATE | SYNCHRONIZE : SYNCHRONIZE, FALSE, kName));
    ASSERT_TRUE(h) << GetLastError();
    if (a == "set") {
        EXPECT_TRUE(SetEvent(h.get()));
    } else if (a == "take") {
        EXPECT_EQ(WaitForSingleObject(h.get(), 0), WAIT_OBJECT_0);
    } else if (a == "wait") {
        std::puts("waiting");
        std::fflush(stdout);
        EXPECT_EQ(WaitForSingleObject(h.get(), 30000), WAIT_OBJECT_0);
    } else {
        FAIL() << a;
    }
}

struct IntegrationGlobalEvent : ::testing::Test {
    halvo::testing::PrivateRoot root;
};
struct RootGlobalEvent : IntegrationGlobalEvent {
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "takes another user's part: needs root";
    }
};

TEST_F(IntegrationGlobalEvent, AnotherProcessSeesTheStateAndSetsIt) {
    UniqueHandle manual(CreateEventW(nullptr, TRUE, FALSE, kName));
    ASSERT_TRUE(manual) << GetLastError();
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

    // A waiter elsewhere wakes when we set it; it stays set for us (manual reset).
    auto waiter = peer("wait");
    ASSERT_TRUE(waiter->wait_for_output("waiting", std::chrono::seconds(30)));
    ASSERT_TRUE(SetEvent(manual.get()));
    EXPECT_EQ(result_of(*waiter), 0);
    EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);

    // Another process creating the name gets ours, manual, and resets it.
    auto creator = peer("create-existing");
    EXPECT_EQ(result_of(*creator), 0);
    EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_TIMEOUT);

    // And a setter there wakes a wait here.
    auto setter = peer("set");
    EXPECT_EQ(WaitForSingleObject(manual.get(), 30000), WAIT_OBJECT_0);
    EXPECT_EQ(result_of(*setter), 0);
}

TEST_F(IntegrationGlobalEvent, AutoResetSignalGoesToOneProcess) {
    UniqueHandle automatic(CreateEventW(nullptr, FALSE, TRUE, kName));
    ASSERT_TRUE(automatic);
    auto taker = peer("take");
    EXPECT_EQ(result_of(*taker), 0);
    EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_TIMEOUT);  // taken there

    auto setter = peer("set");
    EXPECT_EQ(result_of(*setter), 0);
    EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_TIMEOUT);
}

TEST_F(IntegrationGlobalEvent, PulseWakesAWaiterInAnotherProcessAndLeavesItReset) {
    for (BOOL manual : {TRUE, FALSE}) {
        UniqueHandle e(CreateEventW(nullptr, manual, FALSE, kName));
        ASSERT_TRUE(e);
        auto waiter = peer("wait");
        ASSERT_TRUE(waiter->wait_for_output("waiting", std::chrono::seconds(30)));
        // A pulse reaches only a waiter already asleep: pulse until it has woken.
        bool woke = false;
        for (int i = 0; i < 400 && !woke; ++i) {
            ASSERT_TRUE(PulseEvent(e.get()));
            woke = !waiter->running() || halvo::testing::eventually([&] { return !waiter->running(); },
                                                                     std::chrono::milliseconds(25));
        }
        EXPECT_TRUE(woke) << manual;
        EXPECT_EQ(result_of(*waiter), 0) << manual;
        EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_TIMEOUT) << manual;
    }
}

TEST_F(IntegrationGlobalEvent, LivesWhileAHolderLivesAndAStaleFileIsNone) {
    auto file = host::sync::shared_event_file(kName);
    ASSERT_TRUE(file);
    {
        UniqueHandle e(CreateEventW(nullptr, TRUE, FALSE, kName));
        ASSERT_TRUE(e);
        EXPECT_TRUE(fs::exists(*file));
    }
    EXPECT_FALSE(fs::exists(*file));
    auto gone = peer("gone");
    EXPECT_EQ(result_of(*gone), 0);

    // A crashed holder's file, locked by nobody.
    halvo::testing::write_file(*file, std::string("HEV1\1\1\0\0", 8) + std::string(16, '\0'));
    ::chmod(file->c_str(), 0600);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, kName), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    UniqueHandle fresh(CreateEventW(nullptr, FALSE, FALSE, kName));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(fresh.get(), 0), WAIT_TIMEOUT);  // started over
}

// Holders that end without closing leave their files; objects named after a process id
// would pile up run after run. The folder's owner takes away every file nobody holds when
// it first makes an object there, and nothing else.
TEST_F(IntegrationGlobalEvent, MakingAnObjectTakesAwayFilesNobodyHolds) {
    const fs::path folder = host::sync::shared_event_file(kName)->parent_path();
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 01777);
    const std::string record = std::string("HEV1\1\1\0\0", 8) + std::string(16, '\0');
    auto place = [&](const char* name) {
        halvo::testing::write_file(folder / name, record);
        ::chmod((folder / name).c_str(), 0600);
    };
    place("QvODSOn-1234");  // an ended holder's
    place("held");
    const int holder = ::open((folder / "held").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_SH), 0);
    place(".new.1.1");  // a maker's, not yet named
    const fs::path elsewhere = root.root() / "elsewhere";
    halvo::testing::write_file(elsewhere, "x");
    ::chmod(elsewhere.c_str(), 0600);
    fs::create_symlink(elsewhere, folder / "linked");
    std::vector<std::string> kept{"held", ".new.1.1", "linked"};
    if (::geteuid() == 0) {
        place("users");
        ASSERT_EQ(::chown((folder / "users").c_str(), 65534, 65534), 0);
        kept.push_back("users");
    }

    UniqueHandle e(CreateEventW(nullptr, TRUE, FALSE, kName));
    ASSERT_TRUE(e) << GetLastError();
    EXPECT_FALSE(fs::exists(folder / "QvODSOn-1234"));
    for (const auto& name : kept) EXPECT_TRUE(fs::symlink_status(folder / name).type() != fs::file_type::not_found) << name;
    EXPECT_EQ(halvo::testing::read_file(elsewhere), "x");
    // The held object is still one.
    UniqueHandle held(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\held"));
    EXPECT_TRUE(held) << GetLastError();
    ::close(holder);
}

TEST_F(IntegrationGlobalEvent, TheModeStandsForTheDaclAndOthersCannotPoseAsTheMaker) {
    host::sync::ModeSecurityDescriptor everyone_waits{};
    everyone_waits.mode = 0644;
    SECURITY_ATTRIBUTES with{sizeof(SECURITY_ATTRIBUTES), &everyone_waits, FALSE};
    struct Case {
        SECURITY_ATTRIBUTES* sa;
        mode_t mode;
    } cases[] = {{nullptr, 0600}, {&with, 0644}};
    auto file = host::sync::shared_event_file(kName);
    for (auto& c : cases) {
        UniqueHandle e(CreateEventW(c.sa, TRUE, FALSE, kName));
        ASSERT_TRUE(e);
        struct stat st {};
        ASSERT_EQ(::stat(file->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
    }
    // A file others may write, a link or a second name of a file is nobody's event: opening
    // it is refused, and the folder's owner makes the event afresh in its place.
    const fs::path elsewhere = root.root() / "elsewhere";
    halvo::testing::write_file(elsewhere, "x");
    ::chmod(elsewhere.c_str(), 0600);
    enum Kind { symlink, hard_link, writable };
    for (Kind k : {symlink, hard_link, writable}) {
        SCOPED_TRACE(k);
        if (k == symlink) fs::create_symlink(elsewhere, *file);
        if (k == hard_link) fs::create_hard_link(elsewhere, *file);
        if (k == writable) {
            halvo::testing::write_file(*file, "HEV1\1\1" + std::string(22, '\0'));
            ::chmod(file->c_str(), 0666);
        }
        EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, kName), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        UniqueHandle e(CreateEventW(nullptr, TRUE, FALSE, kName));
        ASSERT_TRUE(e) << GetLastError();
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_TIMEOUT);
        EXPECT_EQ(halvo::testing::read_file(elsewhere), "x");
    }
}

// A user cannot hold up root's objects: with the folder and a record locked by them,
// making, opening, setting and letting go of events all go on.
TEST_F(RootGlobalEvent, LocksAUserTakesHoldNobodyUp) {
    host::sync::ModeSecurityDescriptor everyone_waits{};
    everyone_waits.mode = 0644;
    SECURITY_ATTRIBUTES with{sizeof(SECURITY_ATTRIBUTES), &everyone_waits, FALSE};
    UniqueHandle shared(CreateEventW(&with, TRUE, FALSE, kName));
    ASSERT_TRUE(shared) << GetLastError();
    auto user = peer_as_user("hold-locks", root);
    ASSERT_TRUE(user->wait_for_output("held", std::chrono::seconds(30))) << user->wait().err;
    auto work = std::async(std::launch::async, [&] {
        EXPECT_TRUE(SetEvent(shared.get()));
        EXPECT_EQ(WaitForSingleObject(shared.get(), 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ResetEvent(shared.get()));
        UniqueHandle again(OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kName));
        EXPECT_TRUE(again) << GetLastError();
        {
            UniqueHandle other(CreateEventW(nullptr, FALSE, FALSE, u"Global\\HalvoTestOther"));
            EXPECT_TRUE(other) << GetLastError();
            EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
            EXPECT_TRUE(SetEvent(other.get()));
            EXPECT_EQ(WaitForSingleObject(other.get(), 0), WAIT_OBJECT_0);
        }
        EXPECT_FALSE(fs::exists(*host::sync::shared_event_file(u"Global\\HalvoTestOther")));
    });
    // Held up, the work would wait for the user's locks: ending the user lets it finish.
    const bool finished = work.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    user.reset();
    work.get();
    EXPECT_TRUE(finished) << "held up by a user's locks";
}

TEST_F(RootGlobalEvent, AUserWaitsOnAnAutoResetEventOpenToEveryoneAndCannotChangeIt) {
    HALVO_REQUIRE_ROOT();
    host::sync::ModeSecurityDescriptor everyone_waits{};
    everyone_waits.mode = 0644;
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), &everyone_waits, FALSE};
    UniqueHandle e(CreateEventW(&sa, FALSE, FALSE, kName));
    ASSERT_TRUE(e) << GetLastError();
    auto user = peer_as_user("watch", root);
    ASSERT_TRUE(user->wait_for_output("waiting", std::chrono::seconds(30))) << user->wait().err;
    // A pulse reaches only a waiter already asleep: pulse until it has woken.
    bool woke = false;
    for (int i = 0; i < 400 && !woke; ++i) {
        ASSERT_TRUE(PulseEvent(e.get()));
        woke = user->wait_for_output("again", std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(woke);
    ASSERT_TRUE(SetEvent(e.get()));
    EXPECT_EQ(result_of(*user), 0);
    // The user saw the set and left it for a waiter that may reset the event.
    EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_TIMEOUT);
}

// Whether a thread of this process sleeps in ppoll (the waits' system call) now.
bool in_poll(DWORD tid) {
    if (tid == 0) return false;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_ppoll;
}

struct IntegrationGlobalMutex : ::testing::Test {
    halvo::testing::PrivateRoot root;
};

TEST_F(IntegrationGlobalMutex, ANameIsOneMutexForEveryProcess) {
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, kMutex), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    {
        UniqueHandle m(CreateMutexW(nullptr, FALSE, kMutex));
        ASSERT_TRUE(m) << GetLastError();
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        // Elsewhere the name exists, and is a mutex.
        EXPECT_EQ(result_of(*peer("mutex-exists")), 0);
        EXPECT_EQ(result_of(*peer("mutex-not-an-event")), 0);
        EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, kMutex), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // Gone with its last holder.
    UniqueHandle again(CreateMutexW(nullptr, FALSE, kMutex));
    ASSERT_TRUE(again);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

TEST_F(IntegrationGlobalMutex, AnyoneMakesOneAndRootIsNotBoundByAUsersFile) {
    { UniqueHandle made(CreateMutexW(nullptr, FALSE, kMutex)); }
    struct stat st {};
    ASSERT_EQ(::stat(host::sync::shared_event_file(kMutex)->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);

    auto user = peer_as_user("mutex-make", root);
    ASSERT_TRUE(user->wait_for_output("made", std::chrono::seconds(30))) << user->wait().err;
    UniqueHandle ours(CreateMutexW(nullptr, FALSE, kMutex));
    ASSERT_TRUE(ours) << GetLastError();
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    ASSERT_EQ(::stat(host::sync::shared_event_file(kMutex)->c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(result_of(*peer_as_user("mutex-refused", root)), 0);
}

TEST_F(IntegrationGlobalMutex, OwnershipPassesBetweenProcesses) {
    UniqueHandle m(CreateMutexW(nullptr, TRUE, kMutex));
    ASSERT_TRUE(m);
    EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0);  // recursive here
    EXPECT_EQ(result_of(*peer("mutex-busy")), 0);
    auto waiter = peer("mutex-wait");
    ASSERT_TRUE(waiter->wait_for_output("waiting", std::chrono::seconds(30)));
    ASSERT_TRUE(ReleaseMutex(m.get()));
    EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0);  // still ours: taken twice
    ASSERT_TRUE(ReleaseMutex(m.get()));
    ASSERT_TRUE(ReleaseMutex(m.get()));
    EXPECT_EQ(result_of(*waiter), 0);  // took it and gave it back
    EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m.get()));
    EXPECT_FALSE(ReleaseMutex(m.get()));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST_F(IntegrationGlobalMutex, AnOwnerThatDiesLeavesItAbandonedToTheNextWaiter) {
    UniqueHandle m(CreateMutexW(nullptr, FALSE, kMutex));
    ASSERT_TRUE(m);
    {
        auto holder = peer("mutex-hold");
        ASSERT_TRUE(holder->wait_for_output("owned", std::chrono::seconds(30)));
        EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_TIMEOUT);
        // The waiter sleeps in its wait before the owner dies: the death itself must wake
        // it (else the test gives up on it through the first handle).
        UniqueHandle give_up(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::atomic<DWORD> got{WAIT_FAILED}, tid{0};
        std::thread waiter([&] {
            tid = GetCurrentThreadId();
            const HANDLE handles[] = {give_up.get(), m.get()};
            got = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        });
        EXPECT_TRUE(halvo::testing::eventually([&] { return in_poll(tid); }, std::chrono::seconds(30)));
        holder->signal(SIGKILL);
        holder->wait();
        if (!halvo::testing::eventually([&] { return got != WAIT_FAILED; }, std::chrono::seconds(60)))
            SetEvent(give_up.get());
        waiter.join();
        EXPECT_EQ(got.load(), WAIT_ABANDONED_0 + 1);
    }
    // The waiting thread owned it and ended: abandoned again, here this time.
    EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_ABANDONED_0);
    ASSERT_TRUE(ReleaseMutex(m.get()));
    EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ReleaseMutex(m.get()));

    // A thread of a process that lives on ends owning it.
    ChildProcess::Options o;
    o.env["HALVO_EVENT_PEER"] = "mutex-thread-ends";
    o.keep_stdin_open = true;
    ChildProcess living({self_exe(), "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_GlobalEventPeer.Run"},
                        o);
    ASSERT_TRUE(living.wait_for_output("ended", std::chrono::seconds(30)));
    EXPECT_EQ(WaitForSingleObject(m.get(), 30000), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(m.get()));
}

TEST(GlobalEventFile, PrefixesDropAndOtherCharactersAreEscaped) {
    auto a = host::sync::shared_event_file(u"Global\\{834C}pkg");
    auto b = host::sync::shared_event_file(u"{834C}pkg");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->filename(), "{834C}pkg");
    EXPECT_EQ(host::sync::shared_event_file(u"../x/y")->filename(), "%002E.%002Fx%002Fy");
    EXPECT_EQ(host::sync::shared_event_file(u"a\u00e9")->filename(), "a%00E9");
    EXPECT_FALSE(host::sync::shared_event_file(u"Global\\"));
    EXPECT_FALSE(host::sync::shared_event_file(std::u16string(261, u'x')));
}

}  // namespace global_events_test
