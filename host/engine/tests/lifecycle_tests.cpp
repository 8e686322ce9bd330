// The engine service's life seen through the client: crash and recovery, content
// updates under load, stopping, and what runs unprivileged.
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "host/com/interfaces.h"
#include "host/engine/tests/engine_fixture.h"
#include "host/services/services.h"
#include "host/services/stand_in.h"

namespace lifecycle_tests {

using namespace engine_fixture;
using halvo::testing::eventually;
using halvo::testing::write_file;

struct Counts {
    std::atomic<int> ok{0}, failed{0}, wrong{0};
};

// Threads that scan one file again and again until told to stop.
class ScanLoad {
public:
    ScanLoad(std::u16string path, std::uint32_t expected, int threads) : path_(std::move(path)) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this, expected] {
                while (!stop_) {
                    auto o = scan_file(path_);
                    if (o.error) ++counts.failed;
                    else if (o.final_result == expected) ++counts.ok;
                    else ++counts.wrong;
                }
            });
    }
    ~ScanLoad() { stop(); }
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    Counts counts;

private:
    std::u16string path_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

class EngineLifecycleIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env_.ready());
        eicar_ = win_path(dir_.path() / "eicar.com");
        write_file(dir_.path() / "eicar.com", kEicar);
        ASSERT_EQ(AVInitialize(&context_, 0x10000), 0u);
        ASSERT_EQ(AVSetStateChangeCallback(context_, &StateLog::callback, &states_), 0u);
    }
    void TearDown() override {
        if (context_) AVUnInitialize(context_);
    }
    EngineEnv env_;
    halvo::testing::TempDir dir_{"halvo-engine"};
    std::u16string eicar_;
    AV_HCONTEXT context_ = nullptr;
    StateLog states_;
};

// Whatever else ends the engine this process started (a crash, a kill, a stop signal from
// another process), it is a crash here and the library starts it again; scans meanwhile
// wait for the new engine, and none ends unjudged or clean.
TEST_F(EngineLifecycleIntegration, AnEndedEngineIsStartedAgainAndScansWaitForIt) {
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig);
        states_.clear();
        const pid_t pid = env_.daemon_pid();
        ASSERT_GT(pid, 0);
        {
            ScanLoad load(eicar_, AVF_RESULT_INFECTED, 4);
            ASSERT_TRUE(eventually([&] { return load.counts.ok.load() >= 8; }, 20s));
            // From another process, as a service manager's stop or an administrator sends it.
            ASSERT_EQ(halvo::testing::run({"/bin/kill", "-" + std::to_string(sig), std::to_string(pid)}).exit_code, 0);
            EXPECT_TRUE(eventually([&] { return states_.seen(AVS_CRASH); }, 10s)) << "the loss reaches the callback";
            EXPECT_TRUE(eventually([&] { return states_.seen(AVS_RESTARTED); }, 20s));
            const int before = load.counts.ok.load();
            EXPECT_TRUE(eventually([&] { return load.counts.ok.load() > before + 8; }, 20s));
            load.stop();
            EXPECT_EQ(load.counts.wrong.load(), 0);
            EXPECT_EQ(load.counts.failed.load(), 0) << "a scan during the restart waits for the new engine";
        }
        EXPECT_NE(env_.daemon_pid(), pid);
        EXPECT_EQ(scan_file(eicar_).final_result, AVF_RESULT_INFECTED);
    }
}

// A restart that fails is tried again, waiting longer each time up to the longest wait,
// and each failure is logged; a scan waits through them.
TEST_F(EngineLifecycleIntegration, FailedRestartsAreRetriedAndLogged) {
    ASSERT_EQ(AVSetRestartBackoff(800, 1600), 0u);
    struct Restore {
        ~Restore() { AVSetRestartBackoff(500, 30000); }
    } restore;
    const pid_t pid = env_.daemon_pid();
    ASSERT_GT(pid, 0);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
    halvo::testing::FdCapture err;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    pollfd p{pidfd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ::close(pidfd);
    // Another holder of the engine's lock: every engine started meanwhile ends at once.
    const int lock = ::open((env_.root().run() / "vyrcore.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "an engine came back before the lock was taken";
    ScanOutcome during;
    std::thread scan([&] { during = scan_file(eicar_); });
    // Each engine started meanwhile says so in its log and ends.
    const auto refused = [&] {
        const std::string log = halvo::testing::read_file(env_.root().logs() / "vyrcore.log");
        int n = 0;
        for (auto at = log.find("another engine service runs here"); at != std::string::npos;
             at = log.find("another engine service runs here", at + 1))
            ++n;
        return n;
    };
    const bool retried = eventually([&] { return refused() >= 3; }, 20s);
    ::close(lock);
    scan.join();
    const std::string text = err.finish();
    EXPECT_TRUE(retried) << text;
    EXPECT_NE(text.find("next attempt in 1600 ms"), std::string::npos) << text;
    EXPECT_EQ(text.find("next attempt in 3200 ms"), std::string::npos) << text;
    EXPECT_EQ(during.error, 0u);
    EXPECT_EQ(during.final_result, AVF_RESULT_INFECTED);
}

TEST_F(EngineLifecycleIntegration, StoppedEngineFailsScansAtOnceAndReconnectsAfterAStart) {
    ASSERT_EQ(AVRoZidiziStopService(), 0u);
    EXPECT_TRUE(eventually([&] { return states_.seen(AVS_SHUTDOWN); }, 5s));
    auto start = std::chrono::steady_clock::now();
    auto o = scan_file(eicar_);
    EXPECT_EQ(o.error, AVE_NOT_CONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    std::uint32_t config = 0, server = 0;
    EXPECT_EQ(AVGetSystemState(&config, &server), AVE_NOT_CONNECTED);
    EXPECT_FALSE(states_.seen(AVS_CRASH)) << "a stop is no crash";

    ASSERT_EQ(AVRoZidiziStartService(1), 0u);
    ASSERT_TRUE(EngineEnv::wait_state(AVS_INITIALIZED, 30s));
    EXPECT_EQ(scan_file(eicar_).final_result, AVF_RESULT_INFECTED);
}

// A stop is done once the engine has ended, not once its socket stops taking connections:
// the stopping engine holds its lock until its connections are gone (here another
// client's idle one, which it waits for), and a start right after the stop serves.
TEST_F(EngineLifecycleIntegration, AStopEndsTheEngineSoAStartRightAfterItServes) {
    const pid_t old = env_.daemon_pid();
    ASSERT_GT(old, 0);
    const int old_fd = static_cast<int>(::syscall(SYS_pidfd_open, old, 0));
    ASSERT_GE(old_fd, 0);
    const int idle = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(idle, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = (env_.root().run() / "vyrcore.sock").string();
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    ASSERT_EQ(AVRoZidiziStopService(), 0u);
    pollfd ended{old_fd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 0), 1) << "the stop returned while the engine still ran";
    ::close(old_fd);
    const AV_Error started = AVRoZidiziStartService(1);
    ::close(idle);
    ASSERT_EQ(started, 0u);
    ASSERT_TRUE(EngineEnv::wait_state(AVS_INITIALIZED, 30s));
    EXPECT_EQ(scan_file(eicar_).final_result, AVF_RESULT_INFECTED);
}

// SIGTERM stops the engine cleanly. Sent by this process itself (its service manager's
// stop control runs here), it is this process's own stop: no crash, no restart.
TEST_F(EngineLifecycleIntegration, SigtermStopsTheEngineCleanly) {
    pid_t pid = env_.daemon_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 || !fs::exists("/proc/" + std::to_string(pid) + "/exe"); },
                           10s));
    // Subscribers hear the goodbye before the connection ends.
    EXPECT_TRUE(eventually([&] { return states_.seen(AVS_SHUTDOWN); }, 5s));
    // Nothing waits for a restart: a scan fails at once.
    EXPECT_EQ(scan_file(eicar_).error, AVE_NOT_CONNECTED);
    EXPECT_FALSE(states_.seen(AVS_CRASH));
}

TEST_F(EngineLifecycleIntegration, ContentUpdateWhileScansRunFailsNoScanAndServesTheNewContent) {
    write_file(dir_.path() / "new.bin", "... HALVO-UPDATE-TEST-SIGNATURE ...");
    auto fresh = win_path(dir_.path() / "new.bin");
    EXPECT_EQ(scan_file(fresh).final_result, AVF_RESULT_CLEAN);
    {
        ScanLoad load(eicar_, AVF_RESULT_INFECTED, 4);
        ASSERT_TRUE(eventually([&] { return load.counts.ok.load() >= 4; }, 20s));
        env_.stage_update("halvo-update.ndb",
                          "Halvo.Test.Update-1:0:*:48414c564f2d5550444154452d544553542d5349474e4154555245\n");
        ASSERT_EQ(AVUpdate(1, 0, 0, 0), 0u);
        // AVUpdate returned: the new content serves every later scan.
        EXPECT_EQ(scan_file(fresh).final_result, AVF_RESULT_INFECTED);
        int before = load.counts.ok.load();
        ASSERT_TRUE(eventually([&] { return load.counts.ok.load() >= before + 4; }, 20s));
        load.stop();
        EXPECT_EQ(load.counts.failed.load(), 0);
        EXPECT_EQ(load.counts.wrong.load(), 0);
    }
    EXPECT_TRUE(states_.seen(AVS_ENGDATUPDATE));
    EXPECT_FALSE(fs::exists(env_.update_dir() / "halvo-update.ndb")) << "taken into the kept content";

    // Content that does not load leaves the serving content alone.
    env_.stage_update("broken.ndb", "this is not a signature\n");
    EXPECT_EQ(AVUpdate(1, 0, 0, 0), AVE_UPDATE_FAILED);
    EXPECT_EQ(scan_file(fresh).final_result, AVF_RESULT_INFECTED);
    EXPECT_EQ(scan_file(eicar_).final_result, AVF_RESULT_INFECTED);
}

TEST_F(EngineLifecycleIntegration, TerminateEndsTheRunningScan) {
    // An archive of many members keeps the engine busy long enough to be stopped.
    std::vector<std::pair<std::string, std::string>> members;
    std::string text(2048, 'x');
    for (int i = 0; i < 4000; ++i) {
        text[i % text.size()] = static_cast<char>('a' + i % 26);
        members.emplace_back("m" + std::to_string(i) + ".txt", text);
    }
    members.emplace_back("eicar.com", kEicar);
    write_file(dir_.path() / "big.zip", make_zip(members));
    auto path = win_path(dir_.path() / "big.zip");
    AV_HSCANNER h = nullptr;
    ASSERT_EQ(AVScannerGetInterface(&h, u"KOLODSSCAN"), 0u);
    AV_FileDescriptor fd{sizeof(AV_FileDescriptor), 0, path.c_str(), -1, {}};
    AV_ScanObject obj{sizeof(AV_ScanObject), {2, 2, 1}, &fd, nullptr, 0};
    std::atomic<bool> done{false};
    AV_Error error = 0;
    std::uint32_t result = 0;
    std::thread scan([&] {
        error = AVScannerScan(h, &obj, &result, AVE_ODS, 0);
        done = true;
    });
    while (!done) {
        EXPECT_EQ(AVScannerTerminateScan(h), 0u);
        std::this_thread::sleep_for(2ms);
    }
    scan.join();
    EXPECT_EQ(error, AVE_TERMINATED);
    EXPECT_EQ(result, AVF_RESULT_NOTSCANNED);
    EXPECT_EQ(AVScannerTerminateScan(h), 0u) << "nothing runs: nothing to do";
    AVScannerRelease(h);
    // What a terminated scan did not judge is judged in full by the next scan, never taken
    // for clean (the engine keeps no verdict of it).
    auto again = scan_file(path);
    EXPECT_EQ(again.error, 0u);
    EXPECT_EQ(again.final_result, AVF_RESULT_INFECTED);
}

TEST_F(EngineLifecycleIntegration, MemoryStreamAndProcessObjects) {
    std::string payload = "script text " + std::string("HALVO-FULL-SET-TEST-SIGNATURE");
    IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(payload.data()), static_cast<UINT>(payload.size()));
    ASSERT_NE(stream, nullptr);
    AV_StreamDescriptor inner{sizeof(AV_StreamDescriptor), 0, stream, nullptr};
    AV_StreamObject outer{sizeof(AV_StreamObject), 0, nullptr, &inner};
    AV_ScanObject obj{sizeof(AV_ScanObject), {2, 1, 0}, &outer, nullptr, 0};
    AV_HSCANNER h = nullptr;
    ASSERT_EQ(AVScannerGetInterface(&h, u"KOLEVENTSCAN"), 0u);
    ScanOutcome o;
    AVScannerSetCallbacks(h, on_scan_event, nullptr, nullptr, &o);
    std::uint32_t result = 0;
    EXPECT_EQ(AVScannerScan(h, &obj, &result, AVE_SCRIPTSCANNER, 0), 0u);
    EXPECT_EQ(result, AVF_RESULT_INFECTED);
    EXPECT_EQ(o.display_name, u"<memory-scan>");
    stream->Release();

    // A stream past the 64 MiB cap is not scanned, whatever its start holds: it is never
    // cut to its start and then called clean.
    for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(extra);
        std::string big = kEicar + std::string((64u << 20) - kEicar.size() + extra, ' ');
        IStream* large = SHCreateMemStream(reinterpret_cast<const BYTE*>(big.data()), static_cast<UINT>(big.size()));
        ASSERT_NE(large, nullptr);
        inner.stream = large;
        ScanOutcome lo;
        AVScannerSetCallbacks(h, on_scan_event, nullptr, nullptr, &lo);
        EXPECT_EQ(AVScannerScan(h, &obj, &result, AVE_SCRIPTSCANNER, 0), 0u);
        EXPECT_EQ(result, extra ? AVF_RESULT_NOTSCANNED : AVF_RESULT_INFECTED);
        large->Release();
    }

    // A process is scanned through its image: a copy of a program with a signature at its end.
    auto image = dir_.path() / "marked-sleep";
    fs::copy_file("/bin/sleep", image);
    {
        std::ofstream out(image, std::ios::app | std::ios::binary);
        out << "HALVO-FULL-SET-TEST-SIGNATURE";
    }
    fs::permissions(image, fs::perms::owner_all);
    halvo::testing::ChildProcess child({image.string(), "30"});
    AV_ProcessDescriptor proc{static_cast<std::uint32_t>(child.pid()), {}};
    AV_ScanObject pobj{sizeof(AV_ScanObject), {7, 0, 0}, &proc, nullptr, 0};
    ASSERT_TRUE(eventually([&] { return fs::exists("/proc/" + std::to_string(child.pid()) + "/exe") &&
                                        fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe") == image; },
                           5s));
    ScanOutcome po;
    AVScannerSetCallbacks(h, on_scan_event, nullptr, nullptr, &po);
    EXPECT_EQ(AVScannerScan(h, &pobj, &result, AVE_ODS, 0), 0u);
    EXPECT_EQ(result, AVF_RESULT_INFECTED);
    EXPECT_EQ(po.object_type, AVO_PROCESS);
    EXPECT_EQ(po.display_name, host::text::to_utf16(std::to_string(child.pid())));

    // The rootkit scan walks the images of the running processes: the marked one is found
    // (other tests may plant their own at the same time, so only this one is looked for).
    struct Found {
        std::vector<std::u16string> names;
    } found;
    auto collect = [](const AV_ScanEvent* ev, void* cookie, std::uint32_t kind) -> std::uint32_t {
        if (kind == 0 && ev->object && ev->object->display_name)
            static_cast<Found*>(cookie)->names.emplace_back(ev->object->display_name);
        return 1;
    };
    AVScannerSetCallbacks(h, collect, nullptr, nullptr, &found);
    AV_ScanObject rootkit{sizeof(AV_ScanObject), {6, 0, 0}, nullptr, nullptr, 0};
    EXPECT_EQ(AVScannerScan(h, &rootkit, &result, AVE_ODS, 0), 0u);
    EXPECT_EQ(result, AVF_RESULT_INFECTED);
    EXPECT_NE(std::find(found.names.begin(), found.names.end(), win_path(image)), found.names.end());
    child.signal(SIGKILL);
    child.wait(5s);
    AVScannerRelease(h);
}

// A descriptor of the engine serving the current root, taken from its lock file.
int engine_pidfd(const halvo::testing::PrivateRoot& root) {
    std::ifstream in(root.run() / "vyrcore.lock");
    pid_t pid = 0;
    in >> pid;
    return pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
}

bool ends_within(int pidfd, std::chrono::milliseconds wait) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

// A test's engine never outlives it: it stops when the process named as its owner ends
// (however it ends), and when the private root it serves goes.
TEST(EngineOwnerIntegration, TheEngineEndsWithItsOwnerAndWithItsRoot) {
    {
        halvo::testing::PrivateRoot root;
        halvo::testing::ChildProcess owner({"/bin/sleep", "60"});
        halvo::testing::set_env("HALVO_ENGINE_OWNER_PID", std::to_string(owner.pid()).c_str());  // the root restores it
        ASSERT_EQ(AVRoZidiziStartService(1), 0u);
        const int pidfd = engine_pidfd(root);
        ASSERT_GE(pidfd, 0);
        EXPECT_FALSE(ends_within(pidfd, 0ms));
        owner.signal(SIGKILL);
        owner.wait(5s);
        EXPECT_TRUE(ends_within(pidfd, 10s)) << "the engine outlived its owner";
        ::close(pidfd);
        AVRoZidiziStopService();
    }
    int pidfd = -1;
    {
        halvo::testing::PrivateRoot root;
        ASSERT_EQ(AVRoZidiziStartService(1), 0u);
        pidfd = engine_pidfd(root);
        ASSERT_GE(pidfd, 0);
        EXPECT_FALSE(ends_within(pidfd, 0ms));
    }
    EXPECT_TRUE(ends_within(pidfd, 0ms)) << "the engine outlived its root";
    ::close(pidfd);
    AVRoZidiziStopService();
}

// Whether the engine holds a pidfd of `pid` (its fdinfo names the process).
bool engine_holds_pidfd_of(pid_t engine, pid_t pid) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(engine) + "/fdinfo", ec)) {
        std::ifstream in(e.path());
        const std::string info((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (info.find("\nPid:\t" + std::to_string(pid) + "\n") != std::string::npos) return true;
    }
    return false;
}

// Runs `start` in a child process that then waits until `release` runs, and ends; gives
// the engine's pidfd, taken while the starter lives, and the starter's pid.
struct Starter {
    pid_t pid = -1;
    int go[2] = {-1, -1};
    explicit Starter(bool (*start)()) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            const char ok = start() ? 1 : 0;
            [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
            char c;
            n = ::read(go[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        char ok = 0;
        if (::read(ready[0], &ok, 1) != 1 || !ok) pid = -pid;
        ::close(ready[0]);
    }
    void release() {
        if (go[1] >= 0) ::close(go[1]);
        go[1] = -1;
        if (pid != -1) {
            int status = 0;
            ::waitpid(pid < 0 ? -pid : pid, &status, 0);
        }
    }
    ~Starter() { release(); }
};

// An engine the client library starts ends with the process that started it, however
// long that process kept it; the engine the service manager starts stays on its own.
TEST(EngineStarterIntegration, TheLibrarysEngineEndsWithItsStarterTheServiceManagersStays) {
    halvo::testing::PrivateRoot root;
    {
        Starter starter([] { return AVRoZidiziStartService(1) == 0u; });
        ASSERT_GT(starter.pid, 0);
        const int pidfd = engine_pidfd(root);
        ASSERT_GE(pidfd, 0);
        EXPECT_FALSE(ends_within(pidfd, 0ms));
        starter.release();
        EXPECT_TRUE(ends_within(pidfd, 10s)) << "the engine outlived the process that started it";
        ::close(pidfd);
    }
    ASSERT_EQ(host::services::ensure_engine_service_record(), 0u);
    {
        Starter starter([] {
            SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
            SC_HANDLE s = scm ? OpenServiceW(scm, u"vyrcore", SERVICE_ALL_ACCESS) : nullptr;
            const bool ok = s && StartServiceW(s, 0, nullptr);
            if (s) CloseServiceHandle(s);
            if (scm) CloseServiceHandle(scm);
            return ok;
        });
        ASSERT_GT(starter.pid, 0);
        const pid_t starter_pid = starter.pid;
        int pidfd = -1;
        ASSERT_TRUE(eventually([&] { return (pidfd = engine_pidfd(root)) >= 0; }, 15s));
        std::ifstream in(root.run() / "vyrcore.lock");
        pid_t engine = 0;
        in >> engine;
        EXPECT_FALSE(engine_holds_pidfd_of(engine, starter_pid)) << "the service manager's engine is tied to its starter";
        // Serving once it answers (a stop before that would find nothing to stop).
        ASSERT_TRUE(eventually(
            [] {
                std::uint32_t config = 0, server = 0;
                return AVGetSystemState(&config, &server) == 0u;
            },
            15s));
        starter.release();
        EXPECT_FALSE(ends_within(pidfd, 0ms));
        EXPECT_EQ(AVRoZidiziStopService(), 0u);
        EXPECT_TRUE(ends_within(pidfd, 10s));
        ::close(pidfd);
    }
}

// Whether an engine the client library started for this root still runs.
bool library_engine_runs(const halvo::testing::PrivateRoot& root) {
    std::error_code ec;
    const std::string mine = "HALVO_ROOT=" + root.root().string();
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::ifstream in(e.path() / "environ", std::ios::binary);  // a process may be gone
        std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::replace(env.begin(), env.end(), '\0', '\n');
        env.insert(env.begin(), '\n');
        if (env.find("\n" + mine + "\n") != std::string::npos && env.find("\nHALVO_ENGINE_STARTER_FD=") != std::string::npos)
            return true;
    }
    return false;
}

// A start that loses the engine's lock to another start (the service manager's, here) uses
// the engine that won once it answers: that is no error. The winner is kept from answering
// (its socket moved away) until the loser has ended.
TEST(EngineStarterIntegration, AStartThatLosesTheLockToAServingEngineUsesIt) {
    halvo::testing::PrivateRoot root;
    ASSERT_EQ(host::services::ensure_engine_service_record(), 0u);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = scm ? OpenServiceW(scm, u"vyrcore", SERVICE_ALL_ACCESS) : nullptr;
    ASSERT_TRUE(s && StartServiceW(s, 0, nullptr));
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
    int pidfd = -1;
    ASSERT_TRUE(eventually([&] { return (pidfd = engine_pidfd(root)) >= 0; }, 15s));
    const fs::path sock = root.run() / "vyrcore.sock", away = root.run() / "vyrcore.sock.away";
    ASSERT_TRUE(eventually([&] { return fs::exists(sock); }, 15s));
    fs::rename(sock, away);
    const auto refused = [&] {
        std::ifstream in(root.logs() / "vyrcore.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()).find("another engine service runs here") !=
               std::string::npos;
    };
    bool lost = false, moved_back = false;
    std::thread back([&] {
        lost = eventually(refused, 15s) && eventually([&] { return !library_engine_runs(root); }, 15s);
        std::error_code ec;
        fs::rename(away, sock, ec);
        moved_back = !ec;
    });
    halvo::testing::FdCapture err(2);
    const AV_Error started = AVRoZidiziStartService(1);
    back.join();
    const std::string text = err.finish();
    EXPECT_TRUE(lost);
    EXPECT_TRUE(moved_back);
    EXPECT_EQ(started, 0u);
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
    EXPECT_EQ(AVRoZidiziStopService(), 0u);
    EXPECT_TRUE(ends_within(pidfd, 10s));
    ::close(pidfd);
}

// The lock file's second line is what the service manager shows as the engine's exit codes:
// a start that fails once the engine holds the lock leaves its codes there (the engine is
// then stopped, and only its log said why); the next start that serves clears them.
TEST(EngineStartFailureIntegration, AFailedStartLeavesItsExitCodesUntilAStartServes) {
    halvo::testing::PrivateRoot root;
    const fs::path socket = root.run() / "vyrcore.sock";
    const auto lock_text = [&] { return halvo::testing::read_file(root.run() / "vyrcore.lock"); };
    // A folder in the socket's place: the engine takes the lock, then cannot listen.
    fs::create_directories(socket);
    EXPECT_NE(AVRoZidiziStartService(1), 0u);
    const std::string failed = lock_text();
    EXPECT_NE(failed.find("\nexit 1066 " + std::to_string(AVE_START_FAILED) + "\n"), std::string::npos) << failed;

    fs::remove(socket);
    ASSERT_EQ(AVRoZidiziStartService(1), 0u);
    const int pidfd = engine_pidfd(root);
    ASSERT_GE(pidfd, 0);
    EXPECT_EQ(lock_text().find("exit"), std::string::npos) << lock_text();
    EXPECT_EQ(AVRoZidiziStopService(), 0u);
    EXPECT_TRUE(ends_within(pidfd, 10s));
    ::close(pidfd);
}

// Content that cannot serve is told apart: none of the set at all is missing (6), a
// signature file that does not load is corrupt (7).
TEST(EngineContentIntegration, MissingAndCorruptContentHaveTheirOwnStates) {
    struct Case {
        const char* name;
        bool empty_install;            // an install tree whose engine ships no content
        const char* kept_file;         // written into the kept content (after emptying it)
        std::uint32_t state;
    };
    const Case cases[] = {
        {"no content at all", true, nullptr, AVS_MISSING_CONTENT},
        {"a damaged signature file", false, "damaged.ndb", AVS_CORRUPT_CONTENT},
        {"shipped content alone", false, nullptr, AVS_INITIALIZED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        halvo::testing::PrivateRoot root;
        halvo::testing::TempDir install;
        const fs::path kept = root.data() / "engine/content";
        for (const auto& e : fs::directory_iterator(kept)) fs::remove_all(e.path());
        if (c.kept_file) write_file(kept / c.kept_file, "not a signature line\n");
        if (c.empty_install) {
            fs::create_directories(install.path() / "engine/content");
            // A copy: root starts no program reached through a link.
            fs::copy_file(halvo::testing::staging_install_dir() / "vyrcore", install.path() / "vyrcore");
            halvo::testing::set_env("HALVO_INSTALL", install.path().c_str());  // the root restores it
        }
        ASSERT_EQ(AVRoZidiziStartService(1), 0u);
        EXPECT_TRUE(EngineEnv::wait_state(c.state, 30s));
        std::uint32_t config = 0, server = 0;
        EXPECT_EQ(AVGetSystemState(&config, &server), 0u);
        EXPECT_EQ(server, c.state);
        AVRoZidiziStopService();
    }
}

// The engine's program comes from the install folder a setting names: root starts it only
// from where root alone can change it. From a folder of a member's it never starts (the
// caller goes on); from root's it does.
TEST(RootEngineStart, AnEngineProgramInAMembersFolderIsNeverStarted) {
    HALVO_REQUIRE_ROOT();
    for (bool member : {true, false}) {
        SCOPED_TRACE(member ? "a member's install folder" : "root's install folder");
        halvo::testing::PrivateRoot root;
        halvo::testing::TempDir install;
        ASSERT_EQ(::chmod(install.path().c_str(), 0755), 0);
        fs::create_directories(install.path() / "engine/content");
        fs::copy_file(halvo::testing::staging_install_dir() / "vyrcore", install.path() / "vyrcore");
        if (member) ASSERT_EQ(::chown(install.path().c_str(), 65534, 65534), 0);
        halvo::testing::set_env("HALVO_INSTALL", install.path().c_str());  // the root restores it
        if (member) {
            EXPECT_NE(AVRoZidiziStartService(1), 0u);
            EXPECT_LT(engine_pidfd(root), 0);
        } else {
            EXPECT_EQ(AVRoZidiziStartService(1), 0u);
            const int pidfd = engine_pidfd(root);
            EXPECT_GE(pidfd, 0);
            AVRoZidiziStopService();
            if (pidfd >= 0) {
                EXPECT_TRUE(ends_within(pidfd, 10s));
                ::close(pidfd);
            }
        }
    }
}

class RootEngineIntegration : public EngineLifecycleIntegration {};

TEST_F(RootEngineIntegration, RunsUnprivilegedBehindARootOnlySocket) {
    HALVO_REQUIRE_ROOT();
    pid_t pid = env_.daemon_pid();
    ASSERT_GT(pid, 0);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line, uid_line, nnp_line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) uid_line = line;
        if (line.rfind("NoNewPrivs:", 0) == 0) nnp_line = line;
    }
    EXPECT_EQ(uid_line.find(" 0"), std::string::npos) << uid_line;
    EXPECT_EQ(uid_line.find("\t0"), std::string::npos) << uid_line;
    EXPECT_NE(nnp_line.find('1'), std::string::npos) << nnp_line;
    struct stat st{};
    ASSERT_EQ(::stat((env_.root().run() / "vyrcore.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace lifecycle_tests
