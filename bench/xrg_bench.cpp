// First write of a watched process: a process carrying the ransomware guard's state opens
// an existing file for writing and writes one byte; its open waits until the model backed
// the file up. The real sensor (vyrpyxa), the guard's sensor rules, the binding and the
// staged libhexward.so, over a tmpfs of a private mount namespace. Anchors, in the same
// run: `cp` of the file to the same tmpfs, the copy alone (as cp makes it, without its
// start), and the same first write by a process without the state. The writers are children forked before anything starts (the sensor never
// judges its own process); they die with this process. Needs root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "hexward/tests/corpus.h"
#include "host/path/drives.h"
#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Utils/orq_config.h"
#include "service/behaviour/hexward_binding.h"
#include "service/behaviour/xrg_pyx_sensor.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;

std::u16string win(const fs::path& p) {
    std::error_code ec;
    return host::path::to_windows(host::LinuxPath(p), ec).str();
}

std::int64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A forked writer: given a path, it opens the file for writing, writes one byte and
// answers the nanoseconds from the open to the write's return (-1 on failure); then closes.
struct Writer {
    pid_t pid = -1;
    int to = -1, from = -1;

    bool start() {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0) return false;
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(0);
            ::close(down[1]);
            ::close(up[0]);
            char path[4096];
            while (true) {
                std::uint32_t n = 0;
                if (::read(down[0], &n, sizeof n) != sizeof n || n == 0 || n >= sizeof path) ::_exit(0);
                if (::read(down[0], path, n) != static_cast<ssize_t>(n)) ::_exit(0);
                path[n] = 0;
                const std::int64_t t0 = now_ns();
                const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
                std::int64_t took = -1;
                if (fd >= 0 && ::write(fd, "#", 1) == 1) took = now_ns() - t0;
                if (fd >= 0) ::close(fd);
                if (::write(up[1], &took, sizeof took) != sizeof took) ::_exit(0);
            }
        }
        ::close(down[0]);
        ::close(up[1]);
        to = down[1];
        from = up[0];
        return true;
    }
    // The first write's time in ns, or -1.
    std::int64_t write_first(const fs::path& file) {
        const std::string p = file.string();
        const auto n = static_cast<std::uint32_t>(p.size());
        std::int64_t took = -1;
        if (::write(to, &n, sizeof n) != sizeof n || ::write(to, p.data(), n) != static_cast<ssize_t>(n) ||
            ::read(from, &took, sizeof took) != sizeof took)
            return -1;
        return took;
    }
    void stop() {
        if (to >= 0) ::close(to);
        if (from >= 0) ::close(from);
        to = from = -1;
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

void set_install_folder(const char16_t* key, const char16_t* value) {
    const std::u16string dir = *host::trust::system_path_from_linux(halvo::testing::staging_install_dir());
    HKEY k = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != 0) return;
    RegSetValueExW(k, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                   static_cast<DWORD>((dir.size() + 1) * 2));
    RegCloseKey(k);
}

struct Rig {
    std::string error;
    Writer watched, plain;
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir{"xrg-bench"};
    fs::path work = dir / "work";
    bool mounted = false;
    std::mutex m;
    std::condition_variable cv;
    std::map<std::u16string, int> scored;  // changes the model scored, by file
    std::unique_ptr<halvo::hexward_binding_details> model;
    std::map<std::size_t, std::string> contents;

    Rig() {
        if (!halvo::testing::is_root()) {
            error = "needs root";
            return;
        }
        fs::create_directories(work);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", work.c_str(), "tmpfs", 0, "size=512m") != 0) {
            error = "cannot mount a private tmpfs";
            return;
        }
        mounted = true;
        // In the namespace, before any thread starts: the writers are plain copies of this process.
        if (!watched.start() || !plain.start()) {
            error = "cannot start the writers";
            return;
        }
        ::setenv("HALVO_SENSOR_ROOTS", work.c_str(), 1);
        set_install_folder(halvo::kOrbeltInstallSettingsKey, u"Install Dir");
        set_install_folder(u"Software\\Tarvex\\Kernix", u"szInstallDir64");
        if (!halvo::get_settings_manager()) {
            error = "no settings manager";
            return;
        }
        halvo::set_xrg_sensor_rules_factory(&halvo::xrg_pyx_sensor::make);
        halvo::hexward_settings s;
        s.library_path = win(halvo::testing::staging_install_dir() / "hexward.dll");
        s.backup_folder = win(work / "backups");
        s.extensions = u"**";
        s.folders = win(work) + u"\\**";
        s.disk_limit_kb = 1u << 20;
        s.disk_percentage = 50;
        s.model = halvo::model_type::partial_least_squares;
        s.on_detection = [this](const halvo::hexward_detection_info& d) {
            {
                std::lock_guard l(m);
                ++scored[d.target_path];
            }
            cv.notify_all();
        };
        model = std::make_unique<halvo::hexward_binding_details>();
        if (model->initialize(s)) {
            error = "the model did not start";
            model.reset();
            return;
        }
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        model->monitor_process(static_cast<std::uint32_t>(watched.pid), win(self), -1, -1);
    }
    ~Rig() {
        watched.stop();
        plain.stop();
        if (model) model->shut_down();
        model.reset();
        if (mounted) ::umount2(work.c_str(), MNT_DETACH);
    }

    const std::string& content(std::size_t size) {
        auto& c = contents[size];
        if (c.empty()) c = hexward_test::prose(7, size);
        return c;
    }
    // The anchors' source file, of `size` bytes.
    fs::path original(std::size_t size) {
        const fs::path from = work / "original.txt";
        halvo::testing::write_file(from, content(size));
        return from;
    }
    // Waits until the model scored `file`'s change (the close of a watched writer).
    bool wait_scored(const fs::path& file) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return scored[win(file)] > 0; });
    }
};

// The rig, or null once the benchmark was skipped for what the rig lacks.
Rig* rig_or_skip(benchmark::State& state) {
    static Rig r;
    if (r.error.empty()) return &r;
    state.SkipWithError(r.error.c_str());
    return nullptr;
}

// Arguments: file size; 1 for the watched writer, 0 for one without the state.
void BM_FirstWrite(benchmark::State& state) {
    Rig* rig = rig_or_skip(state);
    if (!rig) return;
    Rig& r = *rig;
    const auto size = static_cast<std::size_t>(state.range(0));
    const bool watched = state.range(1) != 0;
    const fs::path file = r.work / (watched ? "watched.txt" : "plain.txt");
    for (auto _ : state) {
        halvo::testing::write_file(file, r.content(size));
        const std::int64_t took = (watched ? r.watched : r.plain).write_first(file);
        if (took < 0) {
            state.SkipWithError("the writer failed");
            break;
        }
        state.SetIterationTime(static_cast<double>(took) / 1e9);
        if (watched && !r.wait_scored(file)) {
            state.SkipWithError("the model scored no change");
            break;
        }
        std::lock_guard l(r.m);
        r.scored.erase(win(file));
    }
    state.SetLabel(watched ? "watched writer" : "writer without the state");
}
// A fixed count: the untimed part (writing the file, waiting for its score) is most of an
// iteration, which would make the manual-time minimum cost minutes.
BENCHMARK(BM_FirstWrite)->ArgNames({"size", "watched"})->ArgsProduct({{4 << 10, 1 << 20, 64 << 20}, {1, 0}})
    ->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

// `cp` of the file as a user runs it (a process of its own); false when it failed.
bool run_cp(const fs::path& from, const fs::path& to) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/cp", "cp", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The copy alone, as cp makes it (copy_file_range into a new file), without cp's start.
bool copy_alone(const fs::path& from, const fs::path& to, std::size_t size) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    std::size_t left = size;
    while (in >= 0 && out >= 0 && left > 0) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, left, 0);
        if (n <= 0) break;
        left -= static_cast<std::size_t>(n);
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return left == 0;
}

// The anchors: the same file copied on the same tmpfs. Arguments: file size; 1 for `cp`,
// 0 for the copy alone.
void BM_CopyAnchor(benchmark::State& state) {
    Rig* rig = rig_or_skip(state);
    if (!rig) return;
    const auto size = static_cast<std::size_t>(state.range(0));
    const bool cp = state.range(1) != 0;
    const fs::path from = rig->original(size), to = rig->work / "copy.txt";
    for (auto _ : state) {
        const std::int64_t t0 = now_ns();
        const bool ok = cp ? run_cp(from, to) : copy_alone(from, to, size);
        state.SetIterationTime(static_cast<double>(now_ns() - t0) / 1e9);
        std::error_code ec;
        fs::remove(to, ec);
        if (!ok) {
            state.SkipWithError("the copy failed");
            break;
        }
    }
    state.SetLabel(cp ? "cp" : "the copy alone");
}
BENCHMARK(BM_CopyAnchor)->ArgNames({"size", "cp"})->ArgsProduct({{4 << 10, 1 << 20, 64 << 20}, {1, 0}})
    ->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
