// A user's work on a watched tmpfs, timed by phase, on three sides in one run: the
// installed service with on-access on (bench/service_run.h), the peer on-access scanner
// (bench/peer_onaccess.h: clamd and clamonacc with descriptor passing and prevention, on a
// tmpfs of its own, with the signature files the direct scan loads) and the same tmpfs
// unwatched. The corpus is the machine's own: the first 589 shared libraries
// under 4 MiB of /usr/lib/x86_64-linux-gnu and the first 2,000 headers of /usr/include, by
// sorted path (regular files only, no link followed). Phases, each in one process of the
// side's mount namespace, one thread:
//   copy in       every file from the machine's folders (read once beforehand, so cached)
//   first read    open, read to the end and close each file, in sorted order
//   second read   the same again
//   programs      100 new copies of /usr/bin/true, each with its own padding: written,
//                 chmod 755, started (fork, exec, wait)
// Beside them the anchor: one engine of the direct libclamav scan (as vyrcore builds it)
// scanning, on one thread, the files the service hands to its scanners on their first
// read (the executable images: every ELF file of the corpus), plus the unwatched first
// read. The unwatched and the service's sides run while the service runs (it watches only
// its tmpfs, but sees every process start on the machine) and the peer idles; the peer's
// side runs after the service was stopped. HALVO_BENCH_BUSY=1 keeps every core busy from
// the first side to the last (bench_support::Spinners). Measure on an optimised build.
// Needs root.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/service_run.h"

namespace {

constexpr std::size_t kLibraries = 589;
constexpr std::size_t kHeaders = 2000;
constexpr std::uintmax_t kLibraryBytesBelow = 4u << 20;
constexpr int kNewPrograms = 100;
constexpr const char* kLibraryFolder = "/usr/lib/x86_64-linux-gnu";
constexpr const char* kHeaderFolder = "/usr/include";
// Room for the corpus (about 210 MB) and the programs on each side's tmpfs.
constexpr const char* kTmpfsSize = "size=1g";

struct CorpusFile {
    fs::path source;  // on the machine
    fs::path rel;     // below a side's work folder
    std::uintmax_t bytes = 0;
    bool elf = false;
};

struct Corpus {
    std::vector<CorpusFile> files;  // the libraries, then the headers
    std::size_t libraries = 0, headers = 0, elf = 0;
    std::uintmax_t bytes = 0, elf_bytes = 0;
};

bool is_elf(const fs::path& file) {
    char magic[4] = {};
    std::ifstream in(file, std::ios::binary);
    return in.read(magic, 4) && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

// The regular files below `folder` whose name passes `wanted`, by sorted path, without
// following a link (to a file or a folder), at most `limit`.
std::vector<CorpusFile> pick(const fs::path& folder, const std::function<bool(const fs::directory_entry&)>& wanted,
                             std::size_t limit, const fs::path& prefix) {
    std::vector<CorpusFile> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec) || !wanted(*it)) continue;
        out.push_back({it->path(), prefix / it->path().lexically_relative(folder), it->file_size(ec), false});
    }
    std::sort(out.begin(), out.end(), [](const CorpusFile& a, const CorpusFile& b) { return a.source < b.source; });
    if (out.size() > limit) out.resize(limit);
    return out;
}

Corpus make_corpus() {
    Corpus c;
    auto libs = pick(
        kLibraryFolder,
        [](const fs::directory_entry& e) {
            std::error_code ec;
            return e.path().filename().string().find(".so") != std::string::npos && e.file_size(ec) < kLibraryBytesBelow;
        },
        kLibraries, "lib");
    auto headers = pick(
        kHeaderFolder, [](const fs::directory_entry& e) { return e.path().extension() == ".h"; }, kHeaders, "include");
    c.libraries = libs.size();
    c.headers = headers.size();
    c.files = std::move(libs);
    c.files.insert(c.files.end(), headers.begin(), headers.end());
    for (CorpusFile& f : c.files) {
        f.elf = is_elf(f.source);
        c.bytes += f.bytes;
        if (f.elf) {
            ++c.elf;
            c.elf_bytes += f.bytes;
        }
    }
    return c;
}

// Reads a file to its end through a buffer of `size`; false when it cannot be opened.
bool read_whole(const fs::path& file, std::vector<char>& buffer) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = 0;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
    }
    ::close(fd);
    return n == 0;
}

bool write_whole(const fs::path& file, const char* data, std::size_t size, mode_t mode) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = true;
    while (ok && size > 0) {
        const ssize_t n = ::write(fd, data, size);
        ok = n > 0;
        if (ok) {
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    return ::close(fd) == 0 && ok;
}

bool copy_in(const Corpus& corpus, const fs::path& work, std::vector<char>& buffer) {
    fs::path made;
    for (const CorpusFile& f : corpus.files) {
        const fs::path to = work / f.rel;
        std::error_code ec;
        if (to.parent_path() != made) {
            fs::create_directories(to.parent_path(), ec);
            if (ec) return false;
            made = to.parent_path();
        }
        const int in = ::open(f.source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return false;
        const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        bool ok = out >= 0;
        ssize_t n = 0;
        while (ok && (n = ::read(in, buffer.data(), buffer.size())) > 0)
            ok = ::write(out, buffer.data(), static_cast<std::size_t>(n)) == n;
        ::close(in);
        if (out >= 0 && ::close(out) != 0) ok = false;
        if (!ok || n < 0) return false;
    }
    return true;
}

bool read_all(const Corpus& corpus, const fs::path& work, std::vector<char>& buffer) {
    for (const CorpusFile& f : corpus.files)
        if (!read_whole(work / f.rel, buffer)) return false;
    return true;
}

// New programs, each new content (its own padding after the image), started once each.
bool new_programs(const std::string& image, const std::string& tag, const fs::path& work) {
    const fs::path folder = work / "programs";
    std::error_code ec;
    fs::create_directories(folder, ec);
    for (int i = 0; !ec && i < kNewPrograms; ++i) {
        const fs::path program = folder / ("p" + std::to_string(i));
        const std::string bytes = image + "workload " + tag + " " + std::to_string(i);
        if (!write_whole(program, bytes.data(), bytes.size(), 0644) || ::chmod(program.c_str(), 0755) != 0) return false;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(program.c_str(), program.c_str(), nullptr);
            ::_exit(127);
        }
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    }
    return !ec;
}

constexpr int kPhases = 4;
const char* const kPhaseNames[kPhases] = {"copy", "first_read", "second_read", "programs"};

// One side's figures: seconds per phase, and per watching process its CPU seconds per phase.
struct SideFigures {
    double seconds[kPhases] = {};
    std::vector<std::array<double, kPhases>> cpu;
    bool ok = false;
};

// In a child that `join`s the side's mount namespace: the phases on `work` (made there).
SideFigures run_side(const std::function<void()>& join, const Corpus& corpus, const fs::path& work,
                     const std::string& tag, const std::vector<pid_t>& watchers) {
    const std::size_t count = kPhases * (1 + watchers.size());
    int result[2];
    if (::pipe2(result, O_CLOEXEC) != 0) return {};
    const std::string image = halvo::testing::read_file("/usr/bin/true");
    const pid_t pid = ::fork();
    if (pid == 0) {
        join();
        std::vector<char> buffer(1 << 20);
        const std::function<bool()> phases[kPhases] = {
            [&] { return copy_in(corpus, work, buffer); },
            [&] { return read_all(corpus, work, buffer); },
            [&] { return read_all(corpus, work, buffer); },
            [&] { return new_programs(image, tag, work); },
        };
        std::vector<double> out;
        std::vector<double> cpu(watchers.size());
        for (int p = 0; p < kPhases; ++p) {
            for (std::size_t w = 0; w < watchers.size(); ++w) cpu[w] = bench_support::process_cpu_ns(watchers[w]);
            const auto start = std::chrono::steady_clock::now();
            timespec from{};
            ::clock_gettime(CLOCK_MONOTONIC, &from);
            if (!phases[p]()) ::_exit(1);
            out.push_back(since(start) / 1e9);
            // For a profile of one phase (perf record -k CLOCK_MONOTONIC, then --time).
            timespec to{};
            ::clock_gettime(CLOCK_MONOTONIC, &to);
            std::fprintf(stderr, "%s %s: %ld.%09ld,%ld.%09ld (CLOCK_MONOTONIC)\n", tag.c_str(), kPhaseNames[p],
                         static_cast<long>(from.tv_sec), from.tv_nsec, static_cast<long>(to.tv_sec), to.tv_nsec);
            for (std::size_t w = 0; w < watchers.size(); ++w)
                out.push_back((bench_support::process_cpu_ns(watchers[w]) - cpu[w]) / 1e9);
        }
        (void)!::write(result[1], out.data(), out.size() * sizeof(double));
        ::_exit(0);
    }
    ::close(result[1]);
    const std::vector<double> got = collect(result[0], pid, count);
    SideFigures f;
    if (got.size() != count) return f;
    f.cpu.resize(watchers.size());
    for (int p = 0; p < kPhases; ++p) {
        const std::size_t at = p * (1 + watchers.size());
        f.seconds[p] = got[at];
        for (std::size_t w = 0; w < watchers.size(); ++w) f.cpu[w][p] = got[at + 1 + w];
    }
    f.ok = true;
    return f;
}

// The direct scan of the corpus's ELF files below `work`, one engine, one thread: seconds,
// 0 when a scan failed or found something.
double direct_scan(const Run& run, const Corpus& corpus, const fs::path& work) {
    return timed(run, [&] {
        halvo::testing::TempDir temp("wlb");
        DirectEngine engine(run.env->root.data(), temp.path());
        if (!engine.ready()) return 0.0;
        double ns = 0;
        for (const CorpusFile& f : corpus.files) {
            if (!f.elf) continue;
            const auto [rc, took] = engine.scan(work / f.rel);
            if (rc != CL_CLEAN) return 0.0;
            ns += took;
        }
        return ns;
    }) / 1e9;
}

// Grows a tmpfs of the namespace `join` enters (its watch marks stay: the same mount).
bool grow(const std::function<void()>& join, const fs::path& point) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        join();
        ::_exit(::mount(nullptr, point.c_str(), nullptr, MS_REMOUNT, kTmpfsSize) == 0 ? 0 : 1);
    }
    return exit_code(pid, 30s) == 0;
}

void report(benchmark::State& state, const char* side, const SideFigures& f) {
    for (int p = 0; p < kPhases; ++p) state.counters[std::string(side) + "_" + kPhaseNames[p] + "_s"] = f.seconds[p];
}

void BM_Workload(benchmark::State& state) {
    const Corpus corpus = make_corpus();
    if (corpus.libraries == 0 || corpus.headers == 0) {
        state.SkipWithError("no libraries or headers on this machine");
        return;
    }
    std::printf("corpus: %zu libraries, %zu headers, %.1f MB; %zu ELF files, %.1f MB (the direct scan's)\n",
                corpus.libraries, corpus.headers, corpus.bytes / 1e6, corpus.elf, corpus.elf_bytes / 1e6);
    std::fflush(stdout);
    // The sources cached before any side copies them.
    {
        std::vector<char> buffer(1 << 20);
        for (const CorpusFile& f : corpus.files)
            if (!read_whole(f.source, buffer)) {
                state.SkipWithError(("cannot read " + f.source.string()).c_str());
                return;
            }
    }
    SideFigures unwatched, halvo, peer;
    std::vector<double> service_cpu(kPhases), engine_cpu(kPhases);
    double direct = 0;
    int busy_count = 0;
    std::string peer_error;
    const std::string tag = std::to_string(::getpid());
    for (auto _ : state) {
        Run run(false, false, true);
        if (!run.error.empty()) {
            state.SkipWithError(run.error.c_str());
            return;
        }
        const auto join = [&run] { run.join(); };
        if (!grow(join, run.watched) || !grow(join, run.unwatched) || !grow(join, run.peer_folder)) {
            state.SkipWithError("cannot grow the tmpfs mounts");
            return;
        }
        // Started after the set-up, gone before the run's own teardown.
        const std::optional<bench_support::Spinners> busy = bench_support::busy_if_asked();
        busy_count = busy ? busy->count() : 0;
        unwatched = run_side(join, corpus, run.unwatched / "work", tag + "u", {});
        const pid_t engine = service_env::engine_pid(run.env->root);
        halvo = run_side(join, corpus, run.watched / "work", tag + "w", {run.service, engine});
        if (halvo.ok) {
            for (int p = 0; p < kPhases; ++p) {
                service_cpu[p] = halvo.cpu[0][p];
                engine_cpu[p] = engine > 0 ? halvo.cpu[1][p] : 0;
            }
        }
        // A service that ended midway leaves figures of nothing watched.
        if (!run.service_running()) {
            const std::string said = halvo::testing::read_file(run.env->root.logs() / "service.out");
            state.SkipWithError((run.error + " during the run; its output ends: " +
                                 said.substr(said.size() > 2000 ? said.size() - 2000 : 0))
                                    .c_str());
            return;
        }
        direct = direct_scan(run, corpus, run.unwatched / "work");
        // The peer's side alone: the service would see its programs start.
        run.stop_service();
        if (!run.peer->running()) {
            peer_error = "the peer ended before its side ran";
        } else {
            peer = run_side(join, corpus, run.peer_folder / "work", tag + "p",
                            {run.peer->clamd(), run.peer->clamonacc()});
            if (!run.peer->running()) {
                peer.ok = false;
                peer_error = "the peer ended while it was measured";
            }
        }
    }
    if (!unwatched.ok || !halvo.ok) {
        state.SkipWithError("a phase failed or did not end");
        return;
    }
    if (direct == 0) {
        state.SkipWithError("the direct scan failed");
        return;
    }
    state.counters["busy"] = busy_count;
    state.counters["corpus_libraries"] = static_cast<double>(corpus.libraries);
    state.counters["corpus_headers"] = static_cast<double>(corpus.headers);
    state.counters["corpus_mb"] = corpus.bytes / 1e6;
    state.counters["direct_scanned_files"] = static_cast<double>(corpus.elf);
    state.counters["direct_scan_s"] = direct;
    report(state, "unwatched", unwatched);
    report(state, "halvo", halvo);
    for (int p = 0; p < kPhases; ++p) {
        const std::string name = kPhaseNames[p];
        state.counters["halvo_" + name + "_over_unwatched_s"] = halvo.seconds[p] - unwatched.seconds[p];
        state.counters["halvo_service_cpu_" + name + "_s"] = service_cpu[p];
        state.counters["halvo_engine_cpu_" + name + "_s"] = engine_cpu[p];
    }
    // The goal: at most 1.5.
    state.counters["halvo_first_read_per_direct_and_unwatched"] = halvo.seconds[1] / (direct + unwatched.seconds[1]);
    if (peer.ok) {
        report(state, "peer", peer);
        for (int p = 0; p < kPhases; ++p) {
            const std::string name = kPhaseNames[p];
            state.counters["peer_" + name + "_over_unwatched_s"] = peer.seconds[p] - unwatched.seconds[p];
            state.counters["peer_daemon_cpu_" + name + "_s"] = peer.cpu[0][p];
            state.counters["peer_client_cpu_" + name + "_s"] = peer.cpu[1][p];
        }
    } else {
        std::printf("the peer: %s\n", peer_error.empty() ? "a phase failed or did not end" : peer_error.c_str());
    }
}
BENCHMARK(BM_Workload)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
