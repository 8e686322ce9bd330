// An on-demand custom scan of /usr/lib over the bus on the running service (the staging
// VyrAVSvc with the real engine, on a private root): files/s and MB/s from the request
// to its end message; and clamscan -r with the same signature files on the same tree in
// the same run. The run with the verdict cache warm needs the verdict cache, which is not
// built yet: it reports itself skipped.
//
// Long: each scan walks the whole tree (tens of thousands of files). Run by hand, e.g.
//   build/bench/ods_bench --benchmark_filter=Ods
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdlib>
#include <string>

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

struct Env {
    service_env::Installed installed{halvo::testing::staging_install_dir()};
    std::unique_ptr<halvo::testing::ChildProcess> service, listener;
    TreeSize tree = tree_size(kTree);
    std::string error;

    Env() {
        installed.start_bus();
        service_env::enable_text_log(installed.root);
        const std::string program = service_env::program();
        if (halvo::testing::run({program, "-i", program}).exit_code != 0) {
            error = "VyrAVSvc -i failed";
            return;
        }
        service = std::make_unique<halvo::testing::ChildProcess>(std::vector<std::string>{program});
        const bool ods = halvo::testing::eventually(
            [&] {
                return service_env::all_logs(installed.root.logs()).find("Started ODS component") != std::string::npos;
            },
            180s, 100ms);
        if (!ods) {
            error = "the service's on-demand scan did not start";
            return;
        }
        listener = std::make_unique<halvo::testing::ChildProcess>(
            std::vector<std::string>{bus_tool(), "subscribe", "--pattern", "^core_broadcast$"});
        if (!listener->wait_for_output("ready", 20s)) error = "halvo-bus did not subscribe";
    }
    ~Env() {
        if (service) {
            service->signal(SIGTERM);
            service->wait(60s);
        }
    }

    // One scan of the tree; its "scanned" count, or -1 when it did not end in time.
    std::int64_t scan() {
        const std::size_t from = listener->stdout_so_far().size();
        std::string location = "C:";
        for (char c : kTree.string()) location += c == '/' ? std::string("\\\\") : std::string(1, c);
        const std::string request = "{\"sender_id\":\"ods-bench\",\"payload\":{\"type\":3,\"location\":\"" + location + "\"}}";
        if (halvo::testing::run({bus_tool(), "publish", "kol.start_scan", request}).exit_code != 0) return -1;
        std::int64_t scanned = -1;
        halvo::testing::eventually(
            [&] { return (scanned = scanned_at_end(listener->stdout_so_far(), from)) >= 0; }, 3600s, 100ms);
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

void BM_OdsCustomScanVerdictCacheWarm(benchmark::State& state) {
    for (auto _ : state) {
        state.SkipWithError("skipped: the verdict cache subsystem is not built yet");
        break;
    }
}
BENCHMARK(BM_OdsCustomScanVerdictCacheWarm)->Iterations(1);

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
