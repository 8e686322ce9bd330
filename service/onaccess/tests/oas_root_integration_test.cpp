// The file sensor component and the bridge over the real control library, on a tmpfs of
// their own in a private mount namespace (in a forked child, so a hung sensor can only
// ever stall that child). The scan queue is a small judge that convicts the EICAR test
// file; the full service (queue, engine) is exercised by the service's own tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "host/path/drives.h"
#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "service/onaccess/file_sensor.h"
#include "service/onaccess/name_cache.h"
#include "service/onaccess/sensor_bridge.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/onaccess/on_access_scanner.h"
#include "service/onaccess/tests/scan_queue_doubles.h"
#include "service/onaccess/tests/sensor_bridge_doubles.h"
#include "testing/testing.h"

namespace oas_root_integration_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The doubled backslash is one character in the file, so the content is 68 bytes. The judge looks
// only for the readable middle part, not for the whole string.
constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// A policy file that cannot be opened gives an empty string here, not an error. Binary mode leaves
// the bytes as they are until start() converts them to UTF-16.
std::string read_policy() {
    std::ifstream in(HALVO_SENSOR_POLICY, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// open() in a grandchild (the sensor answers its own process at once): 0 or errno; -1
// when it did not return in time.
int open_elsewhere(const fs::path& p, std::chrono::milliseconds timeout = 20s) {
    // The fork copies a process in which the sensor runs its threads, so the new process makes
    // only plain system calls and leaves through _exit. That also skips the destructors and exit
    // handlers it inherited.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    // A hang and a death by signal both become -1, which equals neither 0 nor EPERM, so a test
    // that expects either answer fails on it.
    auto status = halvo::testing::wait_child(pid, timeout);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

// One byte rewritten in place by a grandchild (the size stays): 0 or errno.
int rewrite_elsewhere(const fs::path& p, off_t at) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // There is no O_TRUNC: apart from the one byte the file keeps its content and its length,
        // which is the change the chain test needs.
        const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) ::_exit(errno);
        const char one = 1;
        // The result is kept until the close, which runs even when the write failed; a failure of
        // either one is reported as EIO.
        const bool ok = ::pwrite(fd, &one, 1, at) == 1;
        ::_exit(::close(fd) == 0 && ok ? 0 : EIO);
    }
    auto status = halvo::testing::wait_child(pid, 20s);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

// The tests create files by Linux path, while events, exclusions and cache keys carry the Windows
// form. The conversion error is dropped, so pass only paths that have a Windows form.
std::u16string windows_of(const fs::path& p) {
    std::error_code ec;
    return host::path::to_windows(host::LinuxPath(p), ec).str();
}

// The child's side: a sensor component over the staged library, watching `mount`.
struct SensorChild {
    // Must be set before start(), which mounts the tmpfs on this folder; run_in_child does so.
    fs::path mount;
    // A gtest failure recorded in the forked child would never reach the parent's result, so
    // failed checks are gathered here as text and sent back through the pipe.
    std::string failures;
    // Declared before the sensor, so it is destroyed after it: the reporter that the sensor makes
    // holds a pointer to this queue.
    sensor_bridge_doubles::FakeQueue queue;
    std::atomic<int> judged{0};
    std::unique_ptr<halvo::PyxFileSensor> sensor;

    void check(bool ok, int line, const std::string& what) {
        if (!ok) failures += "line " + std::to_string(line) + ": " + what + "\n";
    }

    // The judge: EICAR convicts, "slow" and "hang" files are never answered, all else is clean.
    void judge(const std::shared_ptr<halvo::PyxFileSensorEvent>& request) {
        // Counted before anything can return, so requests that are never answered count too.
        // StopReleasesWaitingOpens relies on this to learn that its open is waiting.
        ++judged;
        std::error_code ec;
        // A path that cannot be converted back is left unanswered, just like a "slow" file, and
        // its open then depends on the reporter's time-out.
        const host::LinuxPath p = host::path::to_linux(host::WinPath(request->GetObjectPath()), ec);
        if (ec) return;
        const std::string name = fs::path(p.str()).filename().string();
        // rfind with position 0 is a test for a prefix: "slow.com" matches, "myslow.com" does not.
        if (name.rfind("slow", 0) == 0 || name.rfind("hang", 0) == 0) return;
        // This open is made by the sensor's own process, which is answered at once, so judging a
        // file does not raise another request for it.
        std::ifstream in(p.str(), std::ios::binary);
        // The buffer starts as zeros, so a short read does no harm: the 68-byte test file and the
        // 71-byte ELF image both fit, with zeros behind them.
        std::string head(256, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        halvo::ScanResult r;
        r.set(halvo::scanner_type::RiRiduda);
        // 1 makes the open fail with EPERM and 99 lets it through, as the tests below expect.
        r.reputation = head.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE") != std::string::npos ? 1 : 99;
        request->AddScanResult(r);
        request->OnFinalScanResult(r);
    }

    bool start(std::uint32_t timeout_ms) {
        // The order matters. The process first gets its own mount namespace, then every mount in
        // it is made private, and only then is the tmpfs mounted; on a shared tree the new mount
        // would also appear outside. The tmpfs goes away with the namespace, so nothing unmounts
        // it.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) {
            // The chain stops at its first failing call, so errno still belongs to that call.
            failures += std::string("cannot mount a private tmpfs: ") + std::strerror(errno) + "\n";
            return false;
        }
        // Set before the sensor is installed and started, and only in the forked child, so the
        // parent's environment and the other tests stay as they were.
        halvo::testing::set_env("HALVO_SENSOR_ROOTS", mount.c_str());
        // The loader reports a missing module, so these tests run without a name cache.
        halvo::set_name_cache_loader([](INameCacheApi**) -> DWORD { return ERROR_MOD_NOT_FOUND; });
        sensor = std::make_unique<halvo::PyxFileSensor>(
            [this](std::shared_ptr<halvo::PyxFileSensorEvent> e, bool) { judge(e); },
            [](const halvo::PyxFileSensorEvent&) {});
        // The closing backslash ends the prefix at the folder itself, so a sibling such as
        // "excluded2" would not begin with it.
        const std::u16string excluded = windows_of(mount / "excluded") + u"\\";
        // The sensor keeps this callable after start() has returned, so the time-out and the
        // prefix are captured by value. Only `this` has to outlive it.
        sensor->set_reporter_maker([this, timeout_ms, excluded](halvo::PyxFileSensor* s) {
            halvo::sensor_bridge_settings settings;
            settings.scan_timeout_ms = timeout_ms;
            halvo::sensor_bridge_parts p;
            p.make_exclusions = [excluded] { return std::make_shared<sensor_bridge_doubles::PrefixExclusions>(excluded); };
            p.watch_settings = false;
            return std::make_shared<halvo::PyxEventReporter>(halvo::kPyxPolicyId, s, &queue, settings, std::move(p));
        });
        const std::string policy = read_policy();
        const DWORD installed = sensor->Install(host::text::to_utf16(policy));
        check(installed == 0, __LINE__, "policy installed: " + std::to_string(installed));
        // Tried even when the installation failed, so that both codes reach the report; start()
        // then returns false because of the earlier failure.
        const DWORD started = sensor->Start(true);
        check(started == 0, __LINE__, "sensor started: " + std::to_string(started));
        return failures.empty();
    }

    // The sensor's own process does the writing, so creating a file neither waits for a verdict
    // nor adds to `judged`.
    fs::path file(const std::string& name, const std::string& content) {
        fs::path p = mount / name;
        std::error_code ec;
        fs::create_directories(p.parent_path(), ec);
        halvo::testing::write_file(p, content);
        return p;
    }
};

// Runs `body` in a forked child; its failures come back (empty: success).
std::string run_in_child(const fs::path& mount, std::uint32_t timeout_ms,
                         const std::function<void(SensorChild&)>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        // Lives outside the block so that the text survives the SensorChild. The report is written
        // only after the sensor is destroyed, so a hang in its teardown shows up as a time-out.
        std::string failures;
        {
            SensorChild child;
            child.mount = mount;
            // The body is skipped when the start failed, but a sensor that exists is stopped
            // either way. After a body that stopped it itself, this is a second Stop().
            if (child.start(timeout_ms)) body(child);
            if (child.sensor) child.sensor->Stop();
            failures = child.failures;
        }
        // Success needs a text of its own, since the parent takes an empty pipe for a crash or a
        // hang.
        if (failures.empty()) failures = "ok";
        (void)!::write(fds[1], failures.data(), failures.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    // One deadline covers the whole loop: each poll gets only what is left. After a signal at 30
    // s, the next poll waits at most 60 s more.
    const auto end = std::chrono::steady_clock::now() + 90s;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buf[4096];
        const ssize_t got = ::read(fds[0], buf, sizeof buf);
        // End of file comes once every copy of the write end is closed, including those inherited
        // by grandchildren that are still blocked in an open.
        if (got <= 0) break;
        text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    auto status = halvo::testing::wait_child(pid, 10s);
    // With no text, an exit status means that the child ended before it could report, and no
    // status means that it was still running.
    if (text.empty()) return status ? "child crashed" : "child timed out";
    return text == "ok" ? std::string() : text;
}

// A private root whose system core folder is the staging tree, so the verified loader
// finds the control library there.
struct Root {
    halvo::testing::PrivateRoot root;
    fs::path mount;
    Root() {
        const std::u16string dir = windows_of(halvo::testing::staging_install_dir());
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\Kernix", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &k, nullptr),
                  0);
        // The size is in bytes and includes the terminating null: a path of 10 UTF-16 units is
        // stored as 22 bytes.
        EXPECT_EQ(RegSetValueExW(k, u"szInstallDir64", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                                 static_cast<DWORD>((dir.size() + 1) * 2)),
                  0);
        RegCloseKey(k);
        // The folder is made by the parent, but the child mounts over it in its own namespace, so
        // the parent never sees the files of a test.
        mount = root.root() / "watched";
        fs::create_directories(mount);
    }
};

// A macro, so that __LINE__ and the condition's text are those of the call. A failed check does
// not leave the body; the later ones still run.
#define CHILD_CHECK(child, cond) (child).check((cond), __LINE__, #cond)

TEST(RootOasSensorIntegration, EicarIsRefusedCleanAndExcludedFilesOpen) {
    HALVO_REQUIRE_ROOT();
    Root root;
    const std::string failures = run_in_child(root.mount, 5000, [](SensorChild& c) {
        const fs::path eicar = c.file("eicar.com", kEicar);
        // The literal is split because a hex escape takes every hex digit that follows, and the E
        // of "ELF" is one. The length of 7 is given explicitly, and 64 zeros bring the image to 71
        // bytes.
        const fs::path elf = c.file("tool", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(64, '\0'));
        const fs::path text = c.file("notes.txt", "just text");
        const fs::path excluded = c.file("excluded/eicar.com", kEicar);

        CHILD_CHECK(c, open_elsewhere(eicar) == EPERM);
        CHILD_CHECK(c, open_elsewhere(elf) == 0);
        // Compared with a stored count instead of a fixed number, so the test does not depend on
        // how many requests the first two opens raised.
        const int judged = c.judged.load();
        CHILD_CHECK(c, open_elsewhere(text) == 0);      // not an executable image: never scanned
        CHILD_CHECK(c, open_elsewhere(excluded) == 0);  // excluded: never scanned
        CHILD_CHECK(c, c.judged.load() == judged);
        // The clean image got an ignore mark: its next open never reaches the service.
        CHILD_CHECK(c, open_elsewhere(elf) == 0);
        CHILD_CHECK(c, c.judged.load() == judged);
        // A convicted file is refused every time.
        CHILD_CHECK(c, open_elsewhere(eicar) == EPERM);
    });
    EXPECT_EQ(failures, "");
}

TEST(RootOasSensorIntegration, AMarkedFileIsJudgedAgainOnceWrittenOrWhenVerdictsAreReset) {
    HALVO_REQUIRE_ROOT();
    Root root;
    const std::string failures = run_in_child(root.mount, 5000, [](SensorChild& c) {
        const std::string image = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(64, '\0');
        const fs::path tool = c.file("tool", image);
        // Never rewritten, so when the verdicts are reset only the reset can explain a new request
        // for it.
        const fs::path other = c.file("other", image);
        for (const fs::path& p : {tool, other}) {
            CHILD_CHECK(c, open_elsewhere(p) == 0);
            const int judged = c.judged.load();
            CHILD_CHECK(c, open_elsewhere(p) == 0);  // marked: the service is not asked
            CHILD_CHECK(c, c.judged.load() == judged);
        }
        // The test file written into the judged one: its next open is judged, and refused.
        halvo::testing::write_file(tool, kEicar);
        CHILD_CHECK(c, open_elsewhere(tool) == EPERM);
        // Verdicts reset (new content, the verdict cache emptied): asked again.
        const int judged = c.judged.load();
        CHILD_CHECK(c, halvo::clear_sensor_ignore_marks() == 0);
        CHILD_CHECK(c, open_elsewhere(other) == 0);
        CHILD_CHECK(c, c.judged.load() == judged + 1);
    });
    EXPECT_EQ(failures, "");
}

TEST(RootOasSensorIntegration, UndecidedOpenFailsOpenAndIsCounted) {
    HALVO_REQUIRE_ROOT();
    Root root;
    // The content would convict, so an open that succeeds here was let through by the 200 ms
    // time-out and not by a verdict.
    const std::string failures = run_in_child(root.mount, 200, [](SensorChild& c) {
        const fs::path slow = c.file("slow.com", kEicar);  // never judged
        CHILD_CHECK(c, open_elsewhere(slow) == 0);
        auto reporter = c.sensor->reporter();
        CHILD_CHECK(c, reporter && reporter->timeout_count() == 1);
    });
    EXPECT_EQ(failures, "");
}

TEST(RootOasSensorIntegration, StopReleasesWaitingOpens) {
    HALVO_REQUIRE_ROOT();
    Root root;
    // The time-out of 60 s is far above the 10 s limits below, so an open released within them was
    // released by Stop().
    const std::string failures = run_in_child(root.mount, 60000, [](SensorChild& c) {
        const fs::path hang = c.file("hang.com", kEicar);  // never judged, long time-out
        // Forked by hand because open_elsewhere would wait for the open, and this body has to go
        // on and call Stop() meanwhile.
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(hang.c_str(), O_RDONLY | O_CLOEXEC);
            ::_exit(fd >= 0 ? 0 : errno);
        }
        // Stop() must not run before the open is really pending, or the test would pass without
        // any waiting open to release.
        CHILD_CHECK(c, halvo::testing::eventually([&] { return c.judged.load() == 1; }, 10s));
        const auto start = std::chrono::steady_clock::now();
        CHILD_CHECK(c, c.sensor->Stop() == 0);
        auto status = halvo::testing::wait_child(pid, 10s);
        CHILD_CHECK(c, status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        CHILD_CHECK(c, std::chrono::steady_clock::now() - start < 10s);
    });
    EXPECT_EQ(failures, "");
}

// The on-access scanner component over the real sensor and a real scan queue whose
// scanners are doubles (the engine double convicts files named "eicar...").
class NoSettings : public halvo::ISettingsManager {
public:
    // Reads find no value and writes are refused, so no stored setting can influence the
    // component.
    bool SetValue(const std::u16string&, const halvo::setting_value&) override { return false; }
    bool GetValue(const std::u16string&, halvo::setting_value&) override { return false; }
    bool Initialize(std::unique_ptr<halvo::ISettingsPersistence>, halvo::ManagerRef) override { return true; }
};

TEST(RootOasChainIntegration, TheComponentJoinsTheSensorToTheScanQueue) {
    HALVO_REQUIRE_ROOT();
    Root root;
    const fs::path mount = root.mount;
    // The time-out passed here has no effect on the checks: that sensor is stopped before any file
    // is opened, and the new one sets its own 10000 ms.
    const std::string failures = run_in_child(mount, 0, [&](SensorChild& c) {
        // The sensor of the child's start is not the one under test: only its policy stays.
        c.sensor->Stop();
        // Declared before the scanner component, so it is destroyed after it: the component and
        // its reporter both point at this rig's queue.
        scan_queue_doubles::Rig rig;
        // Only the engine convicts. The 99 from ztk applies to the test file as well, so its
        // refusal below shows that one conviction outweighs a clean answer.
        rig.engine->answer({scan_queue_doubles::Mode::Fast, 1}, u"eicar");
        rig.ztk->answer({scan_queue_doubles::Mode::Fast, 99});
        rig.kestrin->answer({scan_queue_doubles::Mode::Fast, 50});
        halvo::scan_queue_parts qp;
        qp.engine = rig.engine;
        qp.rvn = rig.rvn;
        qp.ztk = rig.ztk;
        qp.kestrin = rig.kestrin;
        qp.result_queue = rig.results;
        qp.subscriber = rig.subscriber;
        qp.cache = std::make_unique<scan_queue_doubles::CacheDouble>(rig.cache);
        CHILD_CHECK(c, rig.queue.initialize_impl(std::move(qp), rig.switches, rig.settings));

        halvo::OnAccessScanner oas;
        halvo::on_access_scanner_parts parts;
        // The component supplies the two handlers, so events from the real sensor run through the
        // component into the rig's queue, not to the judge used by the other tests.
        parts.make_sensor = [&](halvo::IFileSensor::EventHandler on_event, halvo::IFileSensor::RvnHandler on_rvn) {
            auto sensor = std::make_unique<halvo::PyxFileSensor>(std::move(on_event), std::move(on_rvn));
            sensor->set_reporter_maker([&rig](halvo::PyxFileSensor* s) {
                halvo::sensor_bridge_settings settings;
                settings.scan_timeout_ms = 10000;
                halvo::sensor_bridge_parts p;
                p.make_exclusions = [] { return std::shared_ptr<halvo::scan_exclusions>(); };
                p.watch_settings = false;
                return std::make_shared<halvo::PyxEventReporter>(halvo::kPyxPolicyId, s, &rig.queue, settings,
                                                                 std::move(p));
            });
            return std::unique_ptr<halvo::IFileSensor>(std::move(sensor));
        };
        parts.subscriber = std::make_shared<scan_queue_doubles::SubscriberDouble>();
        parts.settings = std::make_shared<NoSettings>();
        parts.queue = &rig.queue;
        CHILD_CHECK(c, oas.initialize_impl(std::move(parts)));
        // Starts at a value that differs from the expected 3, so a callback that was not made
        // before Start() returned is noticed.
        std::int32_t told = -1;
        CHILD_CHECK(c, oas.Start([&](std::int32_t state, std::uint32_t) { told = state; }) == 0);
        CHILD_CHECK(c, told == 3);

        const fs::path eicar = c.file("eicar.com", kEicar);
        const fs::path elf = c.file("tool", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(64, '\0'));
        CHILD_CHECK(c, open_elsewhere(eicar) == EPERM);
        CHILD_CHECK(c, open_elsewhere(elf) == 0);
        // An open can return before its result is delivered. Waiting for both results keeps a late
        // engine call from the first scans out of the count taken next.
        CHILD_CHECK(c, rig.results->wait_for(2));
        const int engine_calls = rig.engine->calls();
        CHILD_CHECK(c, open_elsewhere(elf) == 0);  // marked clean: not scanned again
        CHILD_CHECK(c, rig.engine->calls() == engine_calls);
        // Rewritten in place, same size: closing it forgets the verdict.
        const std::u16string key = windows_of(elf);
        CHILD_CHECK(c, rig.cached_kind(key) == halvo::verdict_kind::clean);
        // Offset 8 lies behind the 7 identification bytes and well inside the 71-byte image, so
        // the file still begins as an ELF image.
        CHILD_CHECK(c, rewrite_elsewhere(elf, 8) == 0);
        // Polled, because the verdict may be dropped only after the writing process has exited.
        CHILD_CHECK(c, halvo::testing::eventually([&] { return rig.cached_kind(key) == 99u; }, 10s));
        // The component goes first, since its sensor feeds the queue that is shut down after it.
        oas.Shutdown();
        rig.queue.Shutdown();
    });
    EXPECT_EQ(failures, "");
}

}  // namespace oas_root_integration_test
