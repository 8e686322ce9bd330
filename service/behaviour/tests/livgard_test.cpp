// The behaviour scanner against the real engine library (libKstScanner.so) staged in a
// private engine content folder, under a private root.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/Utils/file_md5.h"
#include "service/Utils/orq_config.h"
#include "service/Utils/settings_crypto.h"
#include "service/behaviour/livgard_engine.h"
#include "service/behaviour/tests/reused_pid.h"
#include "service/onaccess/behaviour_static_scanner.h"
#include "service/suite_com/repair.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::u16string sys(const fs::path& p) { return *host::trust::system_path_from_linux(p); }
std::string md5_of(const fs::path& p) { return halvo::md5::vector_to_hex_string(halvo::md5::calculate_md5(sys(p)).value); }

constexpr const char* kSecret = "s3cr3t-7f3a";

struct Engine : ::testing::Test {
    halvo::testing::PrivateRoot root;
    kol_test_support::RegistrationsScope registrations;
    halvo::testing::TempDir content{"kst-content"};
    fs::path library;
    std::atomic<int> cloud_lookups{0};

    void SetUp() override {
        const std::u16string install = sys(halvo::testing::staging_install_dir());
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, halvo::kOrbeltInstallSettingsKey, 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(k, u"Install Dir", 0, REG_SZ, reinterpret_cast<const BYTE*>(install.c_str()),
                       static_cast<DWORD>((install.size() + 1) * 2));
        RegCloseKey(k);
        ASSERT_TRUE(halvo::get_settings_manager());
        set_cloud_config(std::string("{\"Config\": {\"ProductId\": 7, \"ProxyAuthorization\": \"user:") + kSecret + "\"}}");
        set(u"livgard_timeout_ms", halvo::setting_value::of_long(60000));
        library = stage(KST_SCANNER);
    }
    void set(const char16_t* name, const halvo::setting_value& v) {
        ASSERT_TRUE(halvo::get_settings_manager()->SetValue(name, v));
    }
    // As content delivery stores it: enciphered, hexadecimal.
    void set_cloud_config(const std::string& document) {
        halvo::SymCryptoHelper cipher;
        std::u16string hex;
        ASSERT_TRUE(cipher.Initialize());
        ASSERT_TRUE(cipher.EncryptToHex(host::text::to_utf16(document), hex));
        set(u"KestrinCloudConfig", halvo::setting_value::of_text(hex));
    }
    // A signed library in the content folder: the file and its signature.
    fs::path stage(const fs::path& built) {
        const fs::path to = content / "libKstScanner.so";
        fs::copy_file(built, to, fs::copy_options::overwrite_existing);
        fs::copy_file(built.string() + ".sig", to.string() + ".sig", fs::copy_options::overwrite_existing);
        return to;
    }
    void plant_rules(const std::string& text) { halvo::testing::write_file(content / "kestrin_rules.txt", text); }
    // An image of its own: a copy of sleep with a tail that changes its digest.
    fs::path planted_image(const std::string& tag) {
        const fs::path image = content / ("planted-" + tag);
        halvo::testing::write_file(image, halvo::testing::read_file("/bin/sleep") + tag);
        fs::permissions(image, fs::perms::owner_all);
        return image;
    }
    // The service's answers: files and processes of unknown reputation (50) that the
    // signature engine cannot repair; the cloud look-up is counted.
    halvo::livgard_repair_deps deps() {
        halvo::livgard_repair_deps d;
        d.file_reputation = [](const char16_t*, std::uint64_t& flags, std::uint32_t& rep) {
            flags = 0;
            rep = 50;
            return true;
        };
        d.process_reputation = [](std::uint32_t, std::uint64_t& flags, std::uint32_t& rep) {
            flags = 0;
            rep = 50;
            return true;
        };
        d.remediate_pid = [](std::uint32_t) { return false; };
        d.remediate_path = [](const char16_t*) { return false; };
        d.cloud_lookup = [this](const char16_t*, std::uint32_t& value) {
            ++cloud_lookups;
            value = 0;
            return true;
        };
        return d;
    }
};

TEST_F(Engine, AWatchedChildRunningAPlantedImageIsDetectedAndRemovedThroughTheEngine) {
    const fs::path image = planted_image("bad");
    const fs::path dropped = content / "dropped.txt";
    halvo::testing::write_file(dropped, "payload");
    plant_rules("detect\t" + md5_of(image) + "\tBehaviour.Test.Dropper\tfile:" + host::text::to_utf8(sys(dropped)) +
                "\n");

    halvo::livgard_engine engine(deps());
    std::mutex m;
    std::condition_variable cv;
    std::vector<halvo::livgard_detection> detections;
    std::vector<std::pair<std::uint32_t, std::int32_t>> ended;
    engine.set_detection_handler([&](halvo::livgard_detection& d) {
        std::lock_guard lock(m);
        detections.push_back(d);
        cv.notify_all();
    });
    engine.set_tracing_complete_handler([&](const std::u16string&, std::uint32_t pid, std::int32_t result) {
        std::lock_guard lock(m);
        ended.emplace_back(pid, result);
        cv.notify_all();
    });
    std::vector<std::u16string> quarantined;
    std::atomic<bool> ended_quarantine{false};
    halvo::livgard_quarantine_ops ops;
    ops.start = [](std::uint32_t* id, void*) {
        *id = 77;
        return true;
    };
    ops.add_file = [&](std::uint32_t id, const char16_t* p) {
        if (id == 77) quarantined.emplace_back(p);
        return id == 77;
    };
    ops.end = [&](std::uint32_t id, void*) {
        ended_quarantine = id == 77;
        return true;
    };
    engine.set_quarantine_ops(ops);
    ASSERT_FALSE(engine.configure_livgard(sys(library), halvo::read_livgard_settings()));
    EXPECT_FALSE(engine.is_loaded());  // loaded again on demand
    EXPECT_TRUE(halvo::read_livgard_settings().setup_called);

    // The service watches a shell; the shell starts the planted image as its child.
    halvo::testing::ChildProcess parent({"/bin/sh", "-c", "\"$0\" 30; exit 3", image.string()});
    halvo::livgard_process p;
    p.process_id = static_cast<std::uint32_t>(parent.pid());
    p.image_path = sys("/bin/sh");
    ASSERT_FALSE(engine.request_process_monitoring(p));
    EXPECT_EQ(engine.state(), halvo::livgard_scanner_module::started);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !detections.empty(); }));
    }
    const halvo::livgard_detection d = detections.front();
    EXPECT_NE(d.process_id, static_cast<std::uint32_t>(parent.pid()));
    EXPECT_EQ(d.detection_name, u"Behaviour.Test.Dropper");
    EXPECT_EQ(d.object_name, sys(image));
    EXPECT_EQ(d.engine_major, 1);

    halvo::livgard_detection_item item;
    item.value1 = d.handle;
    item.item_number = 1;
    ASSERT_FALSE(engine.get_detection_item(item));
    EXPECT_EQ(item.object, sys(dropped));
    EXPECT_EQ(item.process_id, d.process_id);
    EXPECT_EQ(item.text, u"Behaviour.Test.Dropper");

    // Neither file nor the process has a reputation or a signature-engine repair here:
    // the files go to the quarantine, and the engine kills the child and deletes both.
    kol_test_support::LogCapture log;
    ASSERT_FALSE(engine.perform_remediation_by_handle(d.handle, nullptr, nullptr));
    EXPECT_EQ(log.count(3, u"QuarantineComplete detected, repair complete."), 1);  // the engine's end message
    EXPECT_TRUE(ended_quarantine);
    EXPECT_EQ(quarantined, (std::vector<std::u16string>{sys(image), sys(dropped)}));
    EXPECT_FALSE(fs::exists(image));
    EXPECT_FALSE(fs::exists(dropped));
    // The child was killed, so the shell went on to its own exit.
    EXPECT_EQ(parent.wait(std::chrono::seconds(10)).exit_code, 3);
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] {
        int n = 0;
        for (auto& [pid, r] : ended) n += r == 8 && (pid == d.process_id || pid == p.process_id);
        return n == 2;
    }));
}

namespace {

// The process's mapped memory: a thread that ended but was never joined keeps its stack.
std::uint64_t mapped_bytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

void send_line(const fs::path& fifo) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
}

}  // namespace

// Remediation threads that ended are joined as new ones start: a service that remediates
// again and again does not keep a thread (and its stack) per remediation.
TEST_F(Engine, EndedRemediationsKeepNoThreads) {
    const fs::path image = planted_image("again");
    plant_rules("detect\t" + md5_of(image) + "\tBehaviour.Test.Again\n");
    halvo::livgard_engine engine(deps());
    std::mutex m;
    std::condition_variable cv;
    std::vector<halvo::livgard_detection> detections;
    engine.set_detection_handler([&](halvo::livgard_detection& d) {
        std::lock_guard lock(m);
        detections.push_back(d);
        cv.notify_all();
    });
    halvo::livgard_quarantine_ops ops;
    ops.start = [](std::uint32_t* id, void*) {
        *id = 9;
        return true;
    };
    ops.add_file = [](std::uint32_t, const char16_t*) { return true; };
    ops.end = [](std::uint32_t, void*) { return true; };
    engine.set_quarantine_ops(ops);
    ASSERT_FALSE(engine.configure_livgard(sys(library), halvo::read_livgard_settings()));
    halvo::testing::ChildProcess convicted({image.string(), "30"});
    halvo::livgard_process p;
    p.process_id = static_cast<std::uint32_t>(convicted.pid());
    p.image_path = sys(image);
    ASSERT_FALSE(engine.request_process_monitoring(p));
    std::uint32_t handle = 0;
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !detections.empty(); }));
        handle = detections.front().handle;
    }
    ASSERT_FALSE(engine.perform_remediation_by_handle(handle, nullptr, nullptr));
    // A thread that finds every malloc arena busy (a loaded machine) maps a new one of
    // 64 MiB, which would count here as kept stacks: threads share the arenas there are
    // while this test measures, and the allocator's own limit (8 per core) is back after.
    struct ArenaLimit {
        ArenaLimit() { ::mallopt(M_ARENA_MAX, 1); }
        ~ArenaLimit() { ::mallopt(M_ARENA_MAX, 8 * std::max(1, ::get_nprocs())); }
    } one_arena;
    const std::uint64_t before = mapped_bytes();
    constexpr int kRemediations = 32;
    for (int i = 0; i < kRemediations; ++i) ASSERT_FALSE(engine.perform_remediation_by_handle(handle, nullptr, nullptr));
    // Unjoined, each ended thread keeps its stack; joined ones give theirs back for the next
    // thread to use, or to the C library's cache of stacks (40 MiB), so a loaded machine
    // where several run at once maps a few at most.
    std::size_t stack = 0;
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_getattr_default_np(&attr), 0);
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
    ASSERT_GE(stack, std::size_t{4} << 20) << "stacks too small to tell kept threads apart";
    EXPECT_LT(mapped_bytes() - before, std::uint64_t{kRemediations} * stack / 2)
        << "ended remediation threads are kept";
}

// A fork of a watched process read after the child ended, was reaped and its number
// taken by an unrelated process: the unrelated process is not watched, and a remediation
// of that number never reaches it.
using RootEngine = Engine;

TEST_F(RootEngine, AReusedNumberOfAWatchedChildIsNeverWatchedNorKilled) {
    HALVO_REQUIRE_ROOT();
    const fs::path image = planted_image("first");
    plant_rules("detect\t" + md5_of(image) + "\tBehaviour.Test.First\n");
    const fs::path go = content / "go", again = content / "again", child_pid = content / "child";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(again.c_str(), 0600), 0);
    halvo::livgard_engine engine(deps());
    std::mutex m;
    std::condition_variable cv;
    std::vector<halvo::livgard_detection> detections;
    bool released = false;
    // The first detection holds the engine's watcher, so that the forks that follow are
    // read only once the test lets it go.
    engine.set_detection_handler([&](halvo::livgard_detection& d) {
        std::unique_lock lock(m);
        detections.push_back(d);
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    });
    struct release_at_end {
        std::mutex& m;
        std::condition_variable& cv;
        bool& released;
        void operator()() {
            {
                std::lock_guard lock(m);
                released = true;
            }
            cv.notify_all();
        }
        ~release_at_end() { (*this)(); }
    } release{m, cv, released};
    halvo::livgard_quarantine_ops ops;
    ops.start = [](std::uint32_t* id, void*) {
        *id = 3;
        return true;
    };
    ops.add_file = [](std::uint32_t, const char16_t*) { return true; };
    ops.end = [](std::uint32_t, void*) { return true; };
    engine.set_quarantine_ops(ops);
    ASSERT_FALSE(engine.configure_livgard(sys(library), halvo::read_livgard_settings()));
    // The watched shell runs the planted image, then (told) a short child it reaps at
    // once, then (told again) the planted image once more. Its waits fork nothing.
    halvo::testing::ChildProcess parent(
        {"/bin/sh", "-c",
         "\"$0\" 30 & read x < \"$1\"; /bin/true & echo $! > \"$3\"; wait $!; read x < \"$2\"; \"$0\" 30 & wait",
         image.string(), go.string(), again.string(), child_pid.string()});
    halvo::livgard_process p;
    p.process_id = static_cast<std::uint32_t>(parent.pid());
    p.image_path = sys("/bin/sh");
    ASSERT_FALSE(engine.request_process_monitoring(p));
    const auto kill_detected = [&] {
        std::lock_guard lock(m);
        for (const auto& d : detections)
            if (d.process_id != p.process_id) {
                const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(d.process_id), 0));
                if (fd >= 0) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
                if (fd >= 0) ::close(fd);
            }
    };
    struct kill_at_end {
        std::function<void()> f;
        ~kill_at_end() { f(); }
    } planted_children{kill_detected};
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !detections.empty(); }));
    }
    send_line(go);
    pid_t reused = 0;
    ASSERT_TRUE(halvo::testing::eventually([&] {
        std::error_code ec;
        if (!fs::exists(child_pid, ec)) return false;
        const std::string text = halvo::testing::read_file(child_pid);
        if (text.empty() || text.back() != '\n') return false;
        reused = std::stoi(text);
        return reused > 0;
    })) << "the shell names its short child";
    ASSERT_TRUE(halvo::testing::eventually([&] { return ::kill(reused, 0) != 0 && errno == ESRCH; }))
        << "the short child ended and was reaped";
    behaviour_test::process_at replacement(reused);
    ASSERT_EQ(replacement.pid, reused) << "the number is taken again (errno " << errno << ")";
    release();
    send_line(again);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return detections.size() >= 2; }))
            << "the second planted child, forked after the short one, was judged";
    }
    EXPECT_TRUE(engine.perform_remediation_by_pid(static_cast<std::uint32_t>(reused), nullptr, nullptr))
        << "the number is not a watched process";
    EXPECT_TRUE(replacement.running()) << "the process that took the number was killed";
}

// A watched program's grandchild whose parent ended at once (a double fork) is watched
// too: the engine follows forks as the kernel tells them.
TEST_F(Engine, ADoubleForkedGrandchildOfAWatchedProcessIsWatched) {
    const fs::path image = planted_image("orphan");
    plant_rules("detect\t" + md5_of(image) + "\tBehaviour.Test.Orphan\n");
    halvo::livgard_engine engine(deps());
    std::mutex m;
    std::condition_variable cv;
    std::vector<halvo::livgard_detection> detections;
    engine.set_detection_handler([&](halvo::livgard_detection& d) {
        std::lock_guard lock(m);
        detections.push_back(d);
        cv.notify_all();
    });
    ASSERT_FALSE(engine.configure_livgard(sys(library), halvo::read_livgard_settings()));
    const fs::path go = content / "go";
    // The orphan ends by itself should the engine miss it.
    halvo::testing::ChildProcess parent(
        {"/bin/sh", "-c", "while [ ! -e \"$1\" ]; do sleep 0.01; done; ( \"$0\" 10 & ); sleep 30", image.string(),
         go.string()});
    halvo::livgard_process p;
    p.process_id = static_cast<std::uint32_t>(parent.pid());
    p.image_path = sys("/bin/sh");
    ASSERT_FALSE(engine.request_process_monitoring(p));
    halvo::testing::write_file(go, "");
    std::unique_lock lock(m);
    const bool seen = cv.wait_for(lock, std::chrono::seconds(10), [&] { return !detections.empty(); });
    if (seen) ::kill(static_cast<pid_t>(detections.front().process_id), SIGKILL);
    ASSERT_TRUE(seen) << "the double-forked grandchild was judged";
    EXPECT_EQ(detections.front().object_name, sys(image));
    EXPECT_NE(detections.front().process_id, p.process_id);
}

// A watched program's child that ended and is never reaped (its parent does not wait) is
// reported ended once, not again at every look at the parent's children.
// A short program ends before the watch its start's answer asked for begins: the engine
// answers that the process is not present, which is no error (nothing is left to watch).
TEST_F(Engine, AProgramThatEndedBeforeItsWatchIsNoError) {
    halvo::livgard_engine engine(deps());
    ASSERT_FALSE(engine.configure_livgard(sys(library), halvo::read_livgard_settings()));
    pid_t gone = 0;
    {
        halvo::testing::ChildProcess quick({"/bin/true"});
        gone = quick.pid();
        EXPECT_EQ(quick.wait().exit_code, 0);
    }
    kol_test_support::LogCapture log;
    halvo::livgard_process p;
    p.process_id = static_cast<std::uint32_t>(gone);
    p.image_path = sys("/bin/true");
    EXPECT_EQ(engine.request_process_monitoring(p), std::errc::no_such_process);
    EXPECT_EQ(log.count_level(4), 0);
    EXPECT_EQ(log.count_level(5), 0);
}

TEST_F(Engine, AChildLeftUnreapedIsReportedEndedOnce) {
    // Before the engine: its handler may still be told of the processes' ends while the
    // test's own processes are stopped at its end.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::uint32_t, std::int32_t>> ended;
    halvo::livgard_engine engine(deps());
    engine.set_tracing_complete_handler([&](const std::u16string&, std::uint32_t pid, std::int32_t) {
        std::lock_guard lock(m);
        ended.emplace_back(pid, 0);
        cv.notify_all();
    });
    ASSERT_FALSE(engine.configure_livgard(sys(library), halvo::read_livgard_settings()));
    const fs::path go = content / "go", later = content / "later";
    auto watch = [&](halvo::testing::ChildProcess& c) {
        halvo::livgard_process p;
        p.process_id = static_cast<std::uint32_t>(c.pid());
        p.image_path = sys("/bin/sh");
        ASSERT_FALSE(engine.request_process_monitoring(p));
    };
    // The first shell becomes sleep, which never reaps the child that ran before it; the
    // child's pid goes to "child".
    const fs::path child_file = content / "child";
    halvo::testing::ChildProcess parent({"/bin/sh", "-c",
                                         "while [ ! -e \"$0\" ]; do sleep 0.01; done; /bin/true & echo $! > \"$1\"; exec sleep 30",
                                         go.string(), child_file.string()});
    // The second ends when told: its end is told at a later look than the child's.
    halvo::testing::ChildProcess other({"/bin/sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done", later.string()});
    watch(parent);
    watch(other);
    const auto other_pid = static_cast<std::uint32_t>(other.pid());
    auto reports = [&](std::uint32_t pid) {
        return std::count_if(ended.begin(), ended.end(), [&](auto& e) { return e.first == pid; });
    };
    halvo::testing::write_file(go, "");
    std::uint32_t child = 0;
    for (int i = 0; i < 1000 && !child; ++i) {
        std::ifstream in(child_file);
        if (!(in >> child)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(child, 0u);
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return reports(child) > 0; })) << "the child's end was told";
    lock.unlock();
    halvo::testing::write_file(later, "");
    lock.lock();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return reports(other_pid) == 1; }));
    EXPECT_EQ(reports(child), 1);
}

// A remediation holds the engine in use for as long as it runs; a monitoring request and
// a static query that change nothing (the engine runs already) are answered meanwhile.
TEST_F(Engine, RequestsThatChangeNothingAreAnsweredWhileARemediationRuns) {
    const fs::path image = planted_image("slow");
    plant_rules("detect\t" + md5_of(image) + "\tBehaviour.Test.Slow\n");
    std::mutex m;
    std::condition_variable cv;
    bool released = false, remediating = false, remediated = false;
    auto d = deps();
    d.remediate_pid = [&](std::uint32_t) {
        std::unique_lock lock(m);
        remediating = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(15), [&] { return released; });
        remediated = true;
        return false;
    };
    halvo::livgard_engine engine(d);
    std::vector<halvo::livgard_detection> detections;
    engine.set_detection_handler([&](halvo::livgard_detection& found) {
        std::lock_guard lock(m);
        detections.push_back(found);
        cv.notify_all();
    });
    halvo::livgard_quarantine_ops ops;
    ops.start = [](std::uint32_t* id, void*) {
        *id = 5;
        return true;
    };
    ops.add_file = [](std::uint32_t, const char16_t*) { return true; };
    ops.end = [](std::uint32_t, void*) { return true; };
    engine.set_quarantine_ops(ops);
    ASSERT_FALSE(engine.configure_livgard(sys(library), halvo::read_livgard_settings()));
    halvo::testing::ChildProcess convicted({image.string(), "30"});
    halvo::livgard_process p;
    p.process_id = static_cast<std::uint32_t>(convicted.pid());
    p.image_path = sys(image);
    ASSERT_FALSE(engine.request_process_monitoring(p));
    std::uint32_t handle = 0;
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !detections.empty(); }));
        handle = detections.front().handle;
    }
    auto remediation = std::async(std::launch::async, [&] { return engine.perform_remediation_by_handle(handle, nullptr, nullptr); });
    struct release_at_end {
        std::mutex& m;
        std::condition_variable& cv;
        bool& released;
        ~release_at_end() {
            {
                std::lock_guard lock(m);
                released = true;
            }
            cv.notify_all();
        }
    } release{m, cv, released};
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return remediating; }));
    }
    halvo::testing::ChildProcess other({"/bin/sleep", "30"});
    halvo::livgard_process q;
    q.process_id = static_cast<std::uint32_t>(other.pid());
    q.image_path = sys("/bin/sleep");
    EXPECT_FALSE(engine.request_process_monitoring(q));
    halvo::livgard_static_result r;
    EXPECT_FALSE(engine.get_static_file_reputation(sys(image), std::vector<std::uint8_t>(16), 50, 0, r));
    {
        std::lock_guard lock(m);
        EXPECT_FALSE(remediated) << "both were answered while the remediation still ran";
        released = true;
    }
    cv.notify_all();
    remediation.get();
}

// The idle time-out comes while a remediation waits for its repair: the engine stays
// started (its stop would wait for the repair while holding up the monitor, so every
// static query would wait or fail meanwhile), and a query is answered before the repair ends.
TEST_F(Engine, TheIdleTimeOutDuringARemediationHoldsUpNoQuery) {
    set(u"livgard_timeout_ms", halvo::setting_value::of_long(1000));
    const fs::path image = planted_image("idle");
    plant_rules("detect\t" + md5_of(image) + "\tBehaviour.Test.Idle\n");
    std::mutex m;
    std::condition_variable cv;
    bool released = false, remediating = false, remediated = false;
    auto d = deps();
    d.remediate_pid = [&](std::uint32_t) {
        std::unique_lock lock(m);
        remediating = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
        remediated = true;
        return false;
    };
    kol_test_support::LogCapture log;
    halvo::livgard_engine engine(d);
    std::vector<std::uint32_t> handles;
    engine.set_detection_handler([&](halvo::livgard_detection& found) {
        std::lock_guard lock(m);
        handles.push_back(found.handle);
        cv.notify_all();
    });
    halvo::livgard_quarantine_ops ops;
    ops.start = [](std::uint32_t* id, void*) {
        *id = 6;
        return true;
    };
    ops.add_file = [](std::uint32_t, const char16_t*) { return true; };
    ops.end = [](std::uint32_t, void*) { return true; };
    engine.set_quarantine_ops(ops);
    ASSERT_FALSE(engine.configure_livgard(sys(library), halvo::read_livgard_settings()));
    halvo::testing::ChildProcess convicted({image.string(), "30"});
    halvo::livgard_process p;
    p.process_id = static_cast<std::uint32_t>(convicted.pid());
    p.image_path = sys(image);
    ASSERT_FALSE(engine.request_process_monitoring(p));
    std::uint32_t handle = 0;
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !handles.empty(); }));
        handle = handles.front();
    }
    auto remediation = std::async(std::launch::async, [&] { return engine.perform_remediation_by_handle(handle, nullptr, nullptr); });
    struct release_at_end {
        std::mutex& m;
        std::condition_variable& cv;
        bool& released;
        ~release_at_end() {
            {
                std::lock_guard lock(m);
                released = true;
            }
            cv.notify_all();
        }
    } release{m, cv, released};
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return remediating; }));
    }
    ASSERT_TRUE(halvo::testing::eventually([&] { return log.count(1, u"VQ Timeout, stopping livgard...") > 0; }, 20s));
    halvo::livgard_static_result r;
    EXPECT_FALSE(engine.get_static_file_reputation(sys(image), std::vector<std::uint8_t>(16), 50, 0, r));
    {
        std::lock_guard lock(m);
        EXPECT_FALSE(remediated) << "the query was answered while the remediation still ran";
        released = true;
    }
    cv.notify_all();
    EXPECT_FALSE(remediation.get());
    EXPECT_EQ(log.count(1, u"A remediation holds livgard: it stays started until the next time-out."), 1);
}

// A state change waits for a long use (a remediation) without holding up short calls;
// only then does it hold new calls back. The idle stop does not wait for a long use at all.
TEST(LivgardUseCount, AStateChangeWaitsForALongUseWithoutHoldingUpShortCalls) {
    halvo::livgard_use_count count;
    ASSERT_TRUE(count.enter_long(0ms));
    EXPECT_FALSE(count.enter_exclusive_unless_long());
    EXPECT_FALSE(count.exclusive_wanted());
    auto change = std::async(std::launch::async, [&] {
        count.enter_exclusive();
        count.leave_exclusive();
    });
    ASSERT_TRUE(halvo::testing::eventually([&] { return count.exclusive_wanted(); }, 10s));
    EXPECT_TRUE(count.enter(0ms)) << "a short call enters while the change waits for the long use";
    count.leave();
    EXPECT_FALSE(count.enter_long(0ms)) << "a new long use waits for the change";
    EXPECT_EQ(change.wait_for(0ms), std::future_status::timeout);
    count.leave_long();
    ASSERT_EQ(change.wait_for(10s), std::future_status::ready);
    change.get();
    EXPECT_FALSE(count.exclusive_wanted());
    EXPECT_TRUE(count.enter_exclusive_unless_long());
    EXPECT_FALSE(count.enter(0ms)) << "held back while the change holds the count";
    count.leave_exclusive();
}

TEST_F(Engine, ARemediationWithoutQuarantineOrWithAFailedEndIsRefused) {
    halvo::livgard_engine engine(deps());
    ASSERT_FALSE(engine.configure_livgard(sys(library), halvo::read_livgard_settings()));
    EXPECT_EQ(engine.perform_remediation_by_handle(1, nullptr, nullptr).value(), 1200);
    // Nothing loaded: the engine's error stands over the end's.
    int ends = 0;
    halvo::livgard_quarantine_ops ops;
    ops.start = [](std::uint32_t* id, void*) { return *id = 1, true; };
    ops.end = [&](std::uint32_t, void*) { return ++ends, false; };
    engine.set_quarantine_ops(ops);
    EXPECT_EQ(engine.perform_remediation_by_handle(1, nullptr, nullptr).value(), 1003);

    // A watched process the engine remediates: the quarantine that cannot start stops it
    // before the engine acts; a remediation done whose quarantine fails to end is refused.
    const fs::path image = planted_image("end");
    halvo::testing::ChildProcess watched({image.string(), "30"});
    halvo::livgard_process p;
    p.process_id = static_cast<std::uint32_t>(watched.pid());
    p.image_path = sys(image);
    ASSERT_FALSE(engine.request_process_monitoring(p));
    ops.start = [](std::uint32_t*, void*) { return false; };
    engine.set_quarantine_ops(ops);
    EXPECT_EQ(engine.perform_remediation_by_pid(p.process_id, nullptr, nullptr).value(), 1201);
    EXPECT_TRUE(watched.running());
    ops.start = [](std::uint32_t* id, void*) { return *id = 1, true; };
    engine.set_quarantine_ops(ops);
    ends = 0;
    EXPECT_EQ(engine.perform_remediation_by_pid(p.process_id, nullptr, nullptr).value(), 1202);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(watched.wait(std::chrono::seconds(10)).signal, SIGKILL) << "the engine remediated the process";
}

// The uninstall removes the folder the set-up made, whatever else the registry names: a
// folder the set-up found there, or one reached through a link, stays with its files.
TEST_F(Engine, UninstallRemovesOnlyTheFolderTheSetUpMade) {
    halvo::livgard_scanner_module module;
    ASSERT_FALSE(module.load_scanner(sys(library)));
    const fs::path made = content / "kst", found = content / "found", linked = content / "linked";
    ASSERT_FALSE(module.livgard_setup(sys(made)));
    halvo::testing::write_file(made / "sub" / "state", "the engine's own");
    fs::create_directory_symlink(found, made / "sub" / "elsewhere");
    fs::create_directories(found);
    halvo::testing::write_file(found / "notes.txt", "someone's");
    ASSERT_FALSE(module.livgard_setup(sys(found)));  // there already: not the engine's
    fs::create_directory_symlink(made, linked);
    const struct {
        const char* name;
        fs::path folder;
        bool removed;
    } cases[] = {
        {"through a link to the set-up's folder", linked, false},
        {"a folder the set-up found", found, false},
        {"the set-up's folder", made, true},
        {"a folder no longer there", made, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<bool>(module.livgard_uninstall(sys(c.folder))), !c.removed);
        EXPECT_TRUE(fs::exists(found / "notes.txt"));
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(fs::is_symlink(linked));
}

// The scanner's users hold it only as its interface: each operation through it reaches the
// shipped scanner, in the order of a life from configuration to uninstall. After a
// shutdown, requests fail at once until it is configured again.
TEST_F(Engine, EachOperationThroughTheInterfaceReachesTheScanner) {
    const fs::path file = content / "sample.dll";
    halvo::testing::write_file(file, "static sample");
    plant_rules("static\t" + md5_of(file) + "\t1\tBehaviour.Test.Static\n");
    set(u"kestrin_scanner_path", halvo::setting_value::of_text(sys(library)));
    halvo::livgard_engine engine(deps());
    halvo::livgard_impl& scanner = engine;
    halvo::testing::ChildProcess child({"/bin/sleep", "30"});
    halvo::livgard_process p;
    p.process_id = static_cast<std::uint32_t>(child.pid());
    p.image_path = sys("/bin/sleep");
    const halvo::livgard_settings settings = halvo::read_livgard_settings();
    std::vector<void*> quarantine;  // the contexts the quarantine got back
    int start_context = 0, end_context = 0;
    halvo::livgard_quarantine_ops ops;
    ops.start = [&](std::uint32_t* id, void* c) { return *id = 1, quarantine.push_back(c), true; };
    ops.end = [&](std::uint32_t, void* c) { return quarantine.push_back(c), true; };
    halvo::livgard_static_result r;
    halvo::livgard_detection_item item;
    item.value1 = 4242;  // no detection has this handle
    const auto answered = [](bool yes) { return yes ? std::error_code() : std::make_error_code(std::errc::io_error); };
    const struct {
        const char* operation;
        std::function<std::error_code()> call;
        std::error_code expected;
        bool loaded_after;
    } steps[] = {
        {"load_scanner without a path", [&] { return scanner.load_scanner(u""); }, halvo::make_livgard_error(1001), false},
        {"configure_livgard", [&] { return scanner.configure_livgard(sys(library), settings); }, {}, false},
        {"ensure_loaded", [&] { return answered(scanner.ensure_loaded()); }, {}, true},
        {"start", [&] { return scanner.start(); }, {}, true},
        {"delegate_monitor_process_by_proc_info", [&] { return scanner.delegate_monitor_process_by_proc_info(p); }, {}, true},
        {"stop_monitoring_process_by_id", [&] { return scanner.stop_monitoring_process_by_id(p.process_id); }, {}, true},
        {"stop_monitoring_process_by_id, not monitored",
         [&] { return scanner.stop_monitoring_process_by_id(p.process_id); }, halvo::make_vq_error(26), true},
        {"get_detection_item of no detection", [&] { return scanner.get_detection_item(item); }, halvo::make_vq_error(20), true},
        {"set_quarantine_ops", [&] { return scanner.set_quarantine_ops(ops); }, {}, true},
        // Each remediation reaches its own call of the engine: no such handle, no such process.
        {"perform_remediation_by_handle",
         [&] { return scanner.perform_remediation_by_handle(4242, &start_context, &end_context); },
         halvo::make_vq_error(20), true},
        {"perform_remediation_by_pid",
         [&] { return scanner.perform_remediation_by_pid(p.process_id, &start_context, &end_context); },
         halvo::make_vq_error(26), true},
        {"stop", [&] { return scanner.stop(); }, {}, true},
        {"get_static_file_reputation",
         [&] { return scanner.get_static_file_reputation(sys(file), std::vector<std::uint8_t>(16), 50, 0, r); }, {}, true},
        {"monitor_process", [&] { return scanner.monitor_process(p); }, {}, true},
        {"request_process_monitoring", [&] { return scanner.request_process_monitoring(p); }, {}, true},
        {"unload", [&] { return scanner.unload(); }, {}, false},
        {"reconfig_livgard_scanner", [&] { return scanner.reconfig_livgard_scanner(); }, {}, true},
        {"update_new_livgard_scanner_path without a path",
         [&] { return scanner.update_new_livgard_scanner_path(u"", settings); }, halvo::make_livgard_error(1001), true},
        {"update_new_livgard_scanner_path", [&] { return scanner.update_new_livgard_scanner_path(sys(library), settings); },
         {}, true},
        {"shutdown_livgard", [&] { return scanner.shutdown_livgard(); }, {}, false},
        {"request_process_monitoring after shutdown", [&] { return scanner.request_process_monitoring(p); },
         halvo::make_livgard_error(1100), false},
        {"configure_livgard again", [&] { return scanner.configure_livgard(sys(library), settings); }, {}, false},
        {"request_process_monitoring once configured again", [&] { return scanner.request_process_monitoring(p); }, {},
         true},
        {"uninstall without an install folder", [&] { return scanner.uninstall(u""); },
         std::make_error_code(std::errc::invalid_argument), true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.operation);
        EXPECT_EQ(step.call(), step.expected);
        EXPECT_EQ(scanner.is_loaded(), step.loaded_after);
    }
    EXPECT_EQ(quarantine, (std::vector<void*>{&start_context, &end_context, &start_context, &end_context}));
    EXPECT_EQ(r.reputation, 1u);
    EXPECT_EQ(r.detection_name, u"Behaviour.Test.Static");
}

TEST_F(Engine, TheIdleTimeOutStopsOrUnloadsTheEngine) {
    set(u"livgard_timeout_ms", halvo::setting_value::of_long(100));
    for (bool unload : {false, true}) {
        set(u"livgard_monitor_unload_on_timeout", halvo::setting_value::of_bool(unload));
        halvo::livgard_engine engine(deps());
        ASSERT_FALSE(engine.configure_livgard(sys(library), halvo::read_livgard_settings()));
        halvo::testing::ChildProcess child({"/bin/sleep", "30"});
        halvo::livgard_process p;
        p.process_id = static_cast<std::uint32_t>(child.pid());
        ASSERT_FALSE(engine.request_process_monitoring(p));
        const std::uint16_t idle = unload ? 0 : halvo::livgard_scanner_module::loaded;
        EXPECT_TRUE(halvo::testing::eventually([&] { return engine.state() == idle; })) << unload;
        // The next request loads and starts it again.
        ASSERT_FALSE(engine.request_process_monitoring(p));
    }
}

TEST_F(Engine, OnlyASignedLibraryOfTheSdkVersionOrLaterLoads) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        int code;
    } cases[] = {
        {"signed, 1.1.0.3527", [&] { stage(KST_SCANNER); }, 0},
        {"signed, 1.1.0.3526", [&] { stage(KST_SCANNER_OLD); }, 1008},
        {"tampered", [&] { halvo::testing::tamper_file(stage(KST_SCANNER)); }, 1003},
        {"unsigned", [&] { fs::remove(stage(KST_SCANNER).string() + ".sig"); }, 1003},
    };
    for (auto& c : cases) {
        c.prepare();
        halvo::livgard_engine engine(deps());
        EXPECT_EQ(engine.load_scanner(sys(library)).value(), c.code) << c.name;
        EXPECT_EQ(engine.is_loaded(), c.code == 0) << c.name;
    }
}

TEST_F(Engine, StaticReputationAsksTheServiceForTheHashAndTheCloudValue) {
    const fs::path file = content / "sample.dll";
    halvo::testing::write_file(file, "static sample");
    plant_rules("static\t" + md5_of(file) + "\t1\tBehaviour.Test.Static\n");
    halvo::livgard_engine engine(deps());
    ASSERT_FALSE(engine.configure_livgard(sys(library), halvo::read_livgard_settings()));
    halvo::livgard_static_result r;
    ASSERT_FALSE(engine.get_static_file_reputation(sys(file), std::vector<std::uint8_t>(16), 50, 0, r));
    EXPECT_EQ(r.reputation, 1u);
    EXPECT_EQ(r.detection_name, u"Behaviour.Test.Static");
    EXPECT_EQ(cloud_lookups.load(), 1);
    EXPECT_EQ(engine.state(), halvo::livgard_scanner_module::initialized);
}

TEST_F(Engine, TheCloudConfigurationAndItsProxyPasswordNeverReachTheLog) {
    kol_test_support::LogCapture log;
    halvo::livgard_engine engine(deps());
    ASSERT_FALSE(engine.configure_livgard(sys(library), halvo::read_livgard_settings()));
    halvo::livgard_static_result r;
    EXPECT_FALSE(engine.get_static_file_reputation(sys(library), std::vector<std::uint8_t>(16), 50, 0, r));
    // A document the reader refuses is not logged either.
    set_cloud_config(std::string("{\"ProxyAuthorization\": \"") + kSecret + "\", \"Bad\": 1}");
    halvo::livgard_settings bad = halvo::read_livgard_settings();
    kestrin_abi::init_parameters params{};
    halvo::livgard_options options;
    EXPECT_EQ(options.get_livgard_initialization_parameters(bad, params).value(), 1004);
    bool initialised = false;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find(u"7f3a"), std::u16string::npos) << host::text::to_utf8(line.text);
        initialised |= line.text.find(u"Product ID: '7'") != std::u16string::npos;
    }
    EXPECT_TRUE(initialised);
}

struct EnabledSettings final : halvo::KestrinSettings {
    bool ReadSettings() override { return enabled = true; }
};

struct Subscriber final : halvo::IMessageBusSubscriber {
    std::u16string GetName() const override { return u"Message Bus Subscriber Component"; }
    void Shutdown() override {}
    bool Subscribe(const std::u16string&, Callback) override { return true; }
    bool SubscribeAll(CallbackAll) override { return true; }
    bool Unsubscribe(const std::u16string&) override { return true; }
};

// What the on-access pipeline's behaviour scanner component needs, around the real engine.
halvo::kestrin_scan_deps component_deps(std::shared_ptr<halvo::livgard_engine> engine,
                                        halvo::pending_kestrin_scans& pending, const fs::path& library) {
    halvo::kestrin_scan_deps d;
    d.engine = std::move(engine);
    d.pending = &pending;
    d.make_settings = [] { return std::make_unique<EnabledSettings>(); };
    d.read_text = [library](const char16_t* name) {
        return std::u16string(name) == u"kestrin_scanner_path" ? sys(library) : std::u16string();
    };
    d.read_timeout = [] { return std::int64_t{1000}; };
    d.content_version = [] { return std::u16string(u"1.0"); };
    d.notify_status = [](const char16_t*, std::error_code) {};
    d.subscriber = std::make_shared<Subscriber>();
    return d;
}

// The on-access pipeline's behaviour scanner component drives the real engine: a process it
// hands over is watched, and the engine's detection comes back to it as a scan request.
TEST_F(Engine, TheScannerComponentsMonitoredProcessReachesItsDetectionPath) {
    const fs::path image = planted_image("component");
    plant_rules("detect\t" + md5_of(image) + "\tBehaviour.Test.Component\n");
    auto engine = std::make_shared<halvo::livgard_engine>(deps());
    halvo::pending_kestrin_scans pending{std::chrono::hours(1), [](bool, const std::u16string&) {}};
    std::mutex m;
    std::condition_variable cv;
    std::vector<halvo::kestrin_detection> handed;
    halvo::kestrin_scan_deps d = component_deps(engine, pending, library);
    d.hand_to_queue = [&](std::shared_ptr<halvo::IFileSensorEvent>, const halvo::kestrin_detection& k) {
        std::lock_guard lock(m);
        handed.push_back(k);
        cv.notify_all();
        return true;
    };
    halvo::KestrinScanComponent component(std::move(d));
    ASSERT_TRUE(component.Initialize({}));
    halvo::testing::ChildProcess child({image.string(), "30"});
    ASSERT_TRUE(component.MonitorProcess(static_cast<std::uint32_t>(child.pid()), sys(image)));
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !handed.empty(); }));
    EXPECT_EQ(handed.front().process_id, static_cast<std::uint32_t>(child.pid()));
    EXPECT_EQ(handed.front().name, u"Behaviour.Test.Component");
    EXPECT_EQ(handed.front().object_path, sys(image));
    lock.unlock();
    component.join_content_update();
    engine->shutdown_livgard();
}

// Once the engine tells the component that tracing of a watched process completed (it
// ended), the component has the engine release the process: nothing stays monitored.
TEST_F(Engine, TheScannerComponentStopsMonitoringAProcessWhoseTracingCompleted) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::u16string> lines;
    struct sink_scope {
        halvo::kol_log::Sink previous;
        ~sink_scope() { halvo::kol_log::set_sink(std::move(previous)); }
    } sink{halvo::kol_log::set_sink([&](DWORD, std::u16string_view text) {
        std::lock_guard lock(m);
        lines.emplace_back(text);
        cv.notify_all();
    })};
    auto engine = std::make_shared<halvo::livgard_engine>(deps());
    halvo::pending_kestrin_scans pending{std::chrono::hours(1), [](bool, const std::u16string&) {}};
    {
        halvo::KestrinScanComponent component(component_deps(engine, pending, library));
        ASSERT_TRUE(component.Initialize({}));
        halvo::testing::ChildProcess first({"/bin/sleep", "30"}), second({"/bin/sleep", "30"});
        const auto first_pid = static_cast<std::uint32_t>(first.pid());
        ASSERT_TRUE(component.MonitorProcess(first_pid, sys("/bin/sleep")));
        ASSERT_TRUE(component.MonitorProcess(static_cast<std::uint32_t>(second.pid()), sys("/bin/sleep")));
        auto told_end = [&](halvo::testing::ChildProcess& c) {
            const std::u16string tail = u"(pid " + host::text::to_utf16(std::to_string(c.pid())) + u")";
            c.signal(SIGKILL);
            c.wait(std::chrono::seconds(10));
            std::unique_lock lock(m);
            return cv.wait_for(lock, std::chrono::seconds(20), [&] {
                return std::any_of(lines.begin(), lines.end(), [&](const std::u16string& l) {
                    return l.find(u"[KSTM_TRACINGCOMPLETE]") != std::u16string::npos && l.ends_with(tail);
                });
            });
        };
        ASSERT_TRUE(told_end(first));
        // The engine tells ends one after another on one thread: once the second is told,
        // the component's answer to the first has returned.
        ASSERT_TRUE(told_end(second));
        const std::error_code e = engine->stop_monitoring_process_by_id(first_pid);
        EXPECT_EQ(e, halvo::make_vq_error(26)) << "the ended process was still monitored";
        component.join_content_update();
    }
    engine->shutdown_livgard();
}

// The component lends the engine its quarantine operations: those it was given, or the repair
// module's, which the service installs with the engine. A remediation goes through them (and
// is no longer refused as without quarantine).
TEST_F(Engine, TheScannerComponentLendsTheEngineItsQuarantine) {
    struct restore {
        std::shared_ptr<halvo::livgard_impl> engine = halvo::set_livgard(nullptr);
        halvo::livgard_quarantine_ops ops = halvo::repair_quarantine_ops();
        ~restore() {
            halvo::set_livgard(engine);
            halvo::set_repair_quarantine_ops(ops);
        }
    } restored;
    halvo::install_behaviour_engine();
    halvo::set_livgard(nullptr);  // only its quarantine is wanted here

    auto engine = std::make_shared<halvo::livgard_engine>(deps());
    halvo::pending_kestrin_scans pending{std::chrono::hours(1), [](bool, const std::u16string&) {}};
    int context = 0;
    std::vector<void*> started;
    {
        halvo::kestrin_scan_deps d = component_deps(engine, pending, library);
        d.quarantine.start = [&](std::uint32_t*, void* c) { return started.push_back(c), false; };
        halvo::KestrinScanComponent component(std::move(d));
        ASSERT_TRUE(component.Initialize({}));
        EXPECT_EQ(engine->perform_remediation_by_handle(1, &context, nullptr).value(), 1201);
        EXPECT_EQ(started, std::vector<void*>{&context});
    }
    {
        // The repair module has no engine to quarantine with here.
        kol_test_support::LogCapture log;
        halvo::KestrinScanComponent component(component_deps(engine, pending, library));
        ASSERT_TRUE(component.Initialize({}));
        EXPECT_EQ(engine->perform_remediation_by_handle(1, nullptr, nullptr).value(), 1201);
        EXPECT_EQ(log.count(1, u"Quarantine Start..."), 1);
    }
    engine->shutdown_livgard();
}

// A process's image whose reputation the repair module answers may be monitored; one it cannot
// answer is refused with 2000 and the path logged.
TEST_F(Engine, MonitorProcessAsksTheRepairModuleForTheImagesReputation) {
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered);
        std::vector<std::u16string> asked;
        halvo::livgard_repair_deps d = deps();
        d.file_reputation = [&](const char16_t* path, std::uint64_t&, std::uint32_t& rep) {
            asked.emplace_back(path);
            rep = 99;
            return answered;
        };
        halvo::livgard_engine engine(d);
        halvo::livgard_process p;
        p.process_id = 1234;
        p.ktn_reputation = 64;
        p.image_path = u"C:\\tools\\app.exe";
        kol_test_support::LogCapture log;
        const std::error_code e = engine.monitor_process(p);
        EXPECT_EQ(asked, std::vector<std::u16string>{p.image_path});
        EXPECT_EQ(e, answered ? std::error_code() : halvo::make_livgard_error(2000));
        EXPECT_EQ(log.count(4, u"Failed to get the file reputation for: 'C:\\tools\\app.exe'."), answered ? 0 : 1);
    }
}

// Static queries race with unloads and path updates: every call finishes on a library that
// stays mapped until it returns.
TEST_F(Engine, StaticQueriesAgainstUnloadsAndPathUpdates) {
    const fs::path file = content / "sample.txt";
    halvo::testing::write_file(file, "static sample");
    halvo::livgard_engine engine(deps());
    ASSERT_FALSE(engine.configure_livgard(sys(library), halvo::read_livgard_settings()));
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> queries;
    for (int i = 0; i < 16; ++i)
        queries.emplace_back([&] {
            while (!stop) {
                halvo::livgard_static_result r;
                auto e = engine.get_static_file_reputation(sys(file), std::vector<std::uint8_t>(16), 50, 0, r);
                if (!e) ++answered;
                else EXPECT_TRUE(e.value() == 1101 || e.value() == 1003) << e.message();
            }
        });
    const auto settings = halvo::read_livgard_settings();
    for (int round = 0; round < 30; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (round % 2) engine.unload();
        else EXPECT_FALSE(engine.update_new_livgard_scanner_path(sys(library), settings));
    }
    stop = true;
    for (auto& t : queries) t.join();
    EXPECT_GT(answered.load(), 0);
}

}  // namespace
