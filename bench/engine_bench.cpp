// File scans through the engine client library against vyrcore (files/s and MB/s with
// one and four scanning threads), and clamscan with the same signatures on the same
// corpus in the same run, for comparison. The corpus is generated: files of several
// sizes, a tenth of them carrying a signature, some inside zip archives.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "host/engine/rozidizi.h"
#include "host/text/utf.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string zip_of(const std::string& name, const std::string& data) {
    std::string out, central;
    auto u16 = [](std::string& s, unsigned v) { s += char(v & 0xFF); s += char((v >> 8) & 0xFF); };
    auto u32 = [&](std::string& s, unsigned long v) { u16(s, v & 0xFFFF); u16(s, (v >> 16) & 0xFFFF); };
    unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    u32(out, 0x04034b50); u16(out, 10); u16(out, 0); u16(out, 0); u16(out, 0); u16(out, 0);
    u32(out, crc); u32(out, data.size()); u32(out, data.size()); u16(out, name.size()); u16(out, 0);
    out += name + data;
    u32(central, 0x02014b50); u16(central, 20); u16(central, 10);
    for (int i = 0; i < 4; ++i) u16(central, 0);
    u32(central, crc); u32(central, data.size()); u32(central, data.size()); u16(central, name.size());
    for (int i = 0; i < 4; ++i) u16(central, 0);
    u32(central, 0); u32(central, 0);
    central += name;
    unsigned long at = out.size();
    out += central;
    u32(out, 0x06054b50); u16(out, 0); u16(out, 0); u16(out, 1); u16(out, 1);
    u32(out, central.size()); u32(out, at); u16(out, 0);
    return out;
}

struct Env {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir corpus{"halvo-engine-bench"};
    std::vector<std::u16string> files;
    std::vector<std::uint64_t> sizes;
    std::uint64_t total_bytes = 0;
    std::string error;

    Env() {
        std::mt19937 rng(42);
        const std::size_t kSizes[] = {512, 4096, 65536, 1 << 20};
        for (int i = 0; i < 400; ++i) {
            std::string data(kSizes[i % 4], '\0');
            for (auto& c : data) c = static_cast<char>(rng());
            if (i % 10 == 0) data.replace(0, kEicar.size(), kEicar);
            if (i % 25 == 1) data = zip_of("inner.bin", data + "HALVO-FULL-SET-TEST-SIGNATURE");
            auto p = corpus / ("f" + std::to_string(i) + ".bin");
            halvo::testing::write_file(p, data);
            total_bytes += data.size();
            sizes.push_back(data.size());
            std::u16string w = u"C:";
            for (char16_t c : host::text::to_utf16(p.string())) w += c == u'/' ? u'\\' : c;
            files.push_back(w);
        }
        if (AVRoZidiziStartService(1) != 0) {
            error = "vyrcore did not start";
            return;
        }
        bool ready = halvo::testing::eventually(
            [] {
                std::uint32_t c = 0, s = 0;
                return AVGetSystemState(&c, &s) == 0 && s == AVS_INITIALIZED;
            },
            60s, 20ms);
        if (!ready) error = "vyrcore did not load its content";
    }
    ~Env() { AVRoZidiziStopService(); }
};

Env& env() {
    static Env e;
    return e;
}

void BM_ScanThroughClient(benchmark::State& state) {
    auto& e = env();
    if (!e.error.empty()) {
        state.SkipWithError(e.error.c_str());
        return;
    }
    AV_HSCANNER h = nullptr;
    AVScannerGetInterface(&h, u"KOLODSSCAN");
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
    std::uint64_t bytes = 0, files = 0, errors = 0;
    for (auto _ : state) {
        std::size_t k = i++ % e.files.size();
        const auto& path = e.files[k];
        AV_FileDescriptor fd{sizeof(AV_FileDescriptor), 0, path.c_str(), -1, {}};
        AV_ScanObject obj{sizeof(AV_ScanObject), {2, 2, 1}, &fd, nullptr, 0};
        std::uint32_t result = 0;
        if (AVScannerScan(h, &obj, &result, AVE_ODS, 0) != 0) ++errors;
        ++files;
        bytes += e.sizes[k];
    }
    AVScannerRelease(h);
    state.SetItemsProcessed(static_cast<std::int64_t>(files));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["errors"] = static_cast<double>(errors);
}
BENCHMARK(BM_ScanThroughClient)->Threads(1)->Threads(4)->UseRealTime();

// clamscan loads the same signature files and scans the whole corpus once per iteration.
void BM_ClamscanSameSignatures(benchmark::State& state) {
    auto& e = env();
    if (!e.error.empty()) {
        state.SkipWithError(e.error.c_str());
        return;
    }
    if (!fs::exists("/usr/bin/clamscan")) {
        state.SkipWithError("clamscan is not installed");
        return;
    }
    auto content = halvo::testing::staging_install_dir() / "engine" / "content";
    for (auto _ : state) {
        auto r = halvo::testing::run({"/usr/bin/clamscan", "--no-summary", "--infected", "-d",
                                      (content / "halvo-light.ndb").string(), "-d",
                                      (content / "halvo-full.ndb").string(), e.corpus.path().string()},
                                     {}, 600s);
        if (r.exit_code != 0 && r.exit_code != 1) state.SkipWithError(("clamscan failed: " + r.err).c_str());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * e.files.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e.total_bytes));
}
BENCHMARK(BM_ClamscanSameSignatures)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
