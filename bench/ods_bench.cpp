// An on-demand custom scan of /usr/lib over the bus on the running service (the staging
// VyrAVSvc with the real engine, on a private root): files/s and MB/s from the request
// to its end message; and clamscan -r with the same signature files on the same tree in
// the same run. With the verdict cache: a tree scanned three times (first, again, and again
// after a service restart, which loads the verdicts from the store file), giving the
// warm/first time ratios and the cache's hits and the files scanned again, counted from the
// service's log. Two trees: generated images the engine's trust list trusts (stored clean:
// a warm scan must take at most 1/20 of the first), and /usr/lib (images the signature
// engine alone judges are stored as unknown and scanned again: the ratio is reported).
//
// Long: each scan walks the whole tree (tens of thousands of files). Run by hand, e.g.
//   build/bench/ods_bench --benchmark_filter=Ods
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "service/Installer/tests/ods_bus_listen.h"
#include "service/Installer/tests/service_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// HALVO_ODS_BENCH_TREE names another tree (a quick check of the benchmark itself).
const fs::path kTree = [] {
    const char* other = std::getenv("HALVO_ODS_BENCH_TREE");
    return fs::path(other && *other ? other : "/usr/lib");
}();

// What the enumeration hands on: regular files, links not followed.
struct TreeSize {
    std::uint64_t files = 0, bytes = 0;
};
TreeSize tree_size(const fs::path& tree) {
    TreeSize t;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        ++t.files;
        t.bytes += it->file_size(ec);
    }
    return t;
}

// The "scanned" count of the first end message after `from` in the listener's output;
// -1 while there is none.
std::int64_t scanned_at_end(const std::string& output, std::size_t from) {
    for (const auto& b : ods_bus_listen::scan_broadcasts(output.substr(from)))
        if (b.ends_scan()) return b.numbers.count(u"scanned") ? b.numbers.at(u"scanned") : 0;
    return -1;
}

std::string bus_tool() { return (halvo::testing::staging_install_dir() / "halvo-bus").string(); }

// A small PE image (DOS header, e_lfanew at 60, "PE\0\0") carrying `body`.
std::string pe_image(const std::string& body) {
    std::string image(128, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    image[60] = 64;
    image.replace(64, 4, std::string("PE\0\0", 4));
    return image + body;
}

// HALVO_ODS_BENCH_TRUSTED, HALVO_ODS_BENCH_TRUSTED_KIB: how many trusted images the
// generated tree holds, and their size (programs are that big: their first judgement reads
// them whole, a cached answer only looks at their identity).
int setting(const char* name, int otherwise) {
    const char* n = std::getenv(name);
    return n && std::atoi(n) > 0 ? std::atoi(n) : otherwise;
}
const int kTrustedFiles = setting("HALVO_ODS_BENCH_TRUSTED", 1000);
const int kTrustedKib = setting("HALVO_ODS_BENCH_TRUSTED_KIB", 1024);

// Occurrences of `line` in `text`.
std::int64_t occurrences(const std::string& text, const std::string& line) {
    std::int64_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

struct Env {
    service_env::Installed installed{halvo::testing::staging_install_dir()};
    std::unique_ptr<halvo::testing::ChildProcess> service, listener;
    TreeSize tree = tree_size(kTree);
    fs::path trusted_tree = installed.root.root() / "trusted-tree";
    std::string error;

    Env() {
        installed.start_bus();
        service_env::enable_text_log(installed.root);
        // The lines counted (the cache's answers, level 3) and no chattier ones, in a log
        // large enough for three scans of the tree.
        {
            Keelbase::CObfuscatedIniReader config;
            config.Load(*host::trust::system_path_from_linux(installed.root.logs() / "Tarvex" / "QVLOGS" / "log.ini"));
            if (!config.SetInt(u"Config", u"Severity", 3) || !config.SetInt(u"Config", u"MaxSize", 10485760)) {
                error = "could not configure the service's log";
                return;
            }
        }
        if (!write_trusted_tree()) {
            error = "could not write the trusted tree and its trust list";
            return;
        }
        const std::string program = service_env::program();
        if (halvo::testing::run({program, "-i", program}).exit_code != 0) {
            error = "VyrAVSvc -i failed";
            return;
        }
        start_service();
        if (!error.empty()) return;
        listener = std::make_unique<halvo::testing::ChildProcess>(
            std::vector<std::string>{bus_tool(), "subscribe", "--pattern", "^core_broadcast$"});
        if (!listener->wait_for_output("ready", 20s)) error = "halvo-bus did not subscribe";
    }
    ~Env() {
        stop_service();
        // HALVO_ODS_BENCH_KEEP_LOG: a file that receives the service's log (the root goes).
        if (const char* keep = std::getenv("HALVO_ODS_BENCH_KEEP_LOG"); keep && *keep)
            halvo::testing::write_file(keep, log());
    }

    // Images the engine's trust list (kept content of this root) trusts by their SHA-256.
    bool write_trusted_tree() {
        std::vector<std::string> argv{"sha256sum"};
        for (int i = 0; i < kTrustedFiles; ++i) {
            const fs::path f = trusted_tree / std::to_string(i % 50) / ("tool" + std::to_string(i) + ".exe");
            fs::create_directories(f.parent_path());
            halvo::testing::write_file(f, pe_image("trusted tool " + std::to_string(i) + std::string(std::size_t(kTrustedKib) * 1024, 'x')));
            argv.push_back(f.string());
        }
        auto digests = halvo::testing::run(argv);
        if (digests.exit_code != 0) return false;
        std::string list;
        for (std::size_t at = 0; at + 64 <= digests.out.size();) {
            list += digests.out.substr(at, 64) + "\t40\n";
            const std::size_t end = digests.out.find('\n', at);
            if (end == std::string::npos) break;
            at = end + 1;
        }
        halvo::testing::write_file(installed.root.data() / "engine/content/halvo.trust", list);
        return true;
    }

    std::string log() const { return service_env::all_logs(installed.root.logs()); }

    void start_service() {
        const std::int64_t started = occurrences(log(), "Started ODS component");
        service = std::make_unique<halvo::testing::ChildProcess>(std::vector<std::string>{service_env::program()});
        if (!halvo::testing::eventually([&] { return occurrences(log(), "Started ODS component") > started; }, 180s,
                                        100ms))
            error = "the service's on-demand scan did not start";
    }
    // Stopped in its own time: the verdict cache writes its store file on the way out.
    void stop_service() {
        if (!service) return;
        service->signal(SIGTERM);
        service->wait(60s);
        service.reset();
    }

    // One scan of the tree; its "scanned" count, or -1 when it did not end in time.
    std::int64_t scan(const fs::path& tree = kTree) {
        const std::size_t from = listener->stdout_so_far().size();
        std::string location = "C:";
        for (char c : tree.string()) location += c == '/' ? std::string("\\\\") : std::string(1, c);
        const std::string request = "{\"sender_id\":\"ods-bench\",\"payload\":{\"type\":3,\"location\":\"" + location + "\"}}";
        if (halvo::testing::run({bus_tool(), "publish", "kol.start_scan", request}).exit_code != 0) return -1;
        std::int64_t scanned = -1;
        halvo::testing::eventually(
            [&] { return (scanned = scanned_at_end(listener->stdout_so_far(), from)) >= 0; }, 3600s, 5ms);
        return scanned;
    }
};

Env& env() {
    static Env e;
    return e;
}

void BM_OdsCustomScanOverTheBus(benchmark::State& state) {
    auto& e = env();
    if (!e.error.empty()) {
        state.SkipWithError(e.error.c_str());
        return;
    }
    std::int64_t files = 0;
    for (auto _ : state) {
        const std::int64_t scanned = e.scan();
        if (scanned < 0) {
            state.SkipWithError("the scan did not end");
            return;
        }
        files += scanned;
    }
    state.SetItemsProcessed(files);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e.tree.bytes));
    state.counters["tree_files"] = static_cast<double>(e.tree.files);
}
BENCHMARK(BM_OdsCustomScanOverTheBus)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// First, warm, and warm after a restart: time ratios to the first scan; the verdict cache's
// answers ("... from kol_cache") and the files scanned again in each warm scan.
void BM_OdsCustomScanVerdictCacheWarm(benchmark::State& state) {
    auto& e = env();
    if (!e.error.empty()) {
        state.SkipWithError(e.error.c_str());
        return;
    }
    const fs::path tree = state.range(0) == 0 ? e.trusted_tree : kTree;
    struct Run {
        double seconds = 0;
        std::int64_t scanned = 0, hits = 0;
    };
    auto timed_scan = [&](Run& r) {
        const std::string before = e.log();
        const std::int64_t hits = occurrences(before, " from kol_cache: rep = ");
        const auto start = std::chrono::steady_clock::now();
        r.scanned = e.scan(tree);
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The log is written behind the scan: its lines are in once the count stops moving.
        std::int64_t last = -1, now = 0;
        while ((now = occurrences(e.log(), " from kol_cache: rep = ")) != last) {
            last = now;
            std::this_thread::sleep_for(500ms);
        }
        r.hits = now - hits;
        return r.scanned >= 0;
    };
    Run first, warm, restarted;
    for (auto _ : state) {
        if (!timed_scan(first) || !timed_scan(warm)) {
            state.SkipWithError("the scan did not end");
            return;
        }
        e.stop_service();
        e.start_service();
        if (!e.error.empty() || !timed_scan(restarted)) {
            state.SkipWithError(e.error.empty() ? "the scan did not end" : e.error.c_str());
            return;
        }
    }
    state.counters["files"] = static_cast<double>(first.scanned);
    state.counters["first_s"] = first.seconds;
    state.counters["warm_ratio"] = warm.seconds / first.seconds;
    state.counters["warm_hits"] = static_cast<double>(warm.hits);
    state.counters["warm_rescans"] = static_cast<double>(warm.scanned - warm.hits);
    state.counters["restart_ratio"] = restarted.seconds / first.seconds;
    state.counters["restart_hits"] = static_cast<double>(restarted.hits);
    state.counters["restart_rescans"] = static_cast<double>(restarted.scanned - restarted.hits);
    if (state.range(0) == 0 && (warm.seconds * 20 > first.seconds || restarted.seconds * 20 > first.seconds))
        state.SetLabel("goal missed: a warm scan of trusted files took more than 1/20 of the first");
}
BENCHMARK(BM_OdsCustomScanVerdictCacheWarm)->ArgName("usr_lib")->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_OdsCustomScanVerdictCacheWarm)->ArgName("trusted")->Arg(0)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_ClamscanSameSignaturesSameTree(benchmark::State& state) {
    auto& e = env();
    if (!bench_support::have_clamscan()) {
        state.SkipWithError("clamscan is not installed");
        return;
    }
    for (auto _ : state) {
        auto r = bench_support::clamscan_same_signatures(kTree, true, 3600s);
        if (r.exit_code != 0 && r.exit_code != 1) {
            state.SkipWithError(("clamscan failed: " + r.err.substr(0, 200)).c_str());
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * e.tree.files));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e.tree.bytes));
}
BENCHMARK(BM_ClamscanSameSignaturesSameTree)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
