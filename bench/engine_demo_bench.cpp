// The engine's own file work against the usual tools, in one run:
// - a 1 GiB file hashed through the engine's hash calculator (the trust library's digest
//   service, as the hash provider uses it) against sha256sum and md5sum on the same file;
// - each signed fixture collected and judged through the engine host (a new file object,
//   the signed test rules library's main event: digests, signature, certificate subject,
//   company name and cloud reputation read, then the final verdict) against
//   `osslsigncode verify` on the same file (which includes starting the tool).
// Run it under `taskset -c 0,1` for two cores. The engine host runs under a private root
// whose registry names the staged libraries' folder as the platform's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <random>

#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "reputation/engine/config/configuration_store.h"
#include "reputation/engine/host/engine_host.h"
#include "reputation/engine/providers/attributes/trust_providers.h"
#include "reputation/engine/rules/run_record.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kLarge = std::uint64_t{1} << 30;
const fs::path kTrustFixtures = TRUST_FIXTURES;
const fs::path kSigning = HALVO_SIGNING;
const char* const kSigned[] = {"image_build.exe", "image_other.exe", "image_nested.exe", "image32_build.exe",
                               "image_expired.exe"};

std::u16string wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

struct Setup {
    halvo::testing::PrivateRoot root;
    fs::path large, roots;
    std::unique_ptr<Rvn::ConfigurationRecords> saved;
    std::unique_ptr<Rvn::RvnEngineHost> host;
    std::unique_ptr<Rvn::DwtHashCalculator> hasher;
    std::string error;

    Setup() {
        const std::u16string folder = wide(halvo::testing::staging_install_dir());
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\Kernix", 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr);
        RegSetValueExW(key, u"szInstallDir64", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                       static_cast<DWORD>((folder.size() + 1) * sizeof(char16_t)));
        RegCloseKey(key);

        saved = Rvn::configuration_store().copy_current();
        auto next = Rvn::configuration_store().copy_current();
        next->engine.rules_content_path = wide(fs::path(RVN_ENGINE_RULES_FIXTURES) / "libRulesContentFixture.so");
        next->engine.client_version = u"2.5.0.17";
        next->engine.product_id = 16037;
        Rvn::configuration_store().publish(std::move(next));
        host = std::make_unique<Rvn::RvnEngineHost>(nullptr, nullptr, nullptr, nullptr);
        if (!host->start(nullptr, nullptr)) error = "the engine host did not start";
        hasher = std::make_unique<Rvn::DwtHashCalculator>();
        if (!hasher->bound()) error = "the trust library's digests are not bound";

        // The roots osslsigncode checks the fixtures against: the build's and the other one.
        roots = root.root() / "roots.pem";
        halvo::testing::write_file(roots, halvo::testing::read_file(kSigning / "root.pem") +
                                              halvo::testing::read_file(kSigning / "other-root.pem"));

        // 1 GiB of pseudo-random bytes, one 16 MiB block repeated with a counter.
        large = root.root() / "large.bin";
        std::ofstream out(large, std::ios::binary);
        std::string block(std::size_t{16} << 20, '\0');
        std::mt19937_64 rng(11);
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
            const std::uint64_t v = rng();
            std::memcpy(&block[i], &v, 8);
        }
        for (std::uint64_t written = 0, n = 0; written < kLarge; written += block.size(), ++n) {
            std::memcpy(&block[0], &n, sizeof n);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        if (!out) error = "the large file could not be written";
    }
    ~Setup() {
        host.reset();
        Rvn::configuration_store().publish(std::move(saved));
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

bool ready(benchmark::State& state) {
    if (setup().error.empty()) return true;
    state.SkipWithError(setup().error.c_str());
    return false;
}

// 0 SHA-256, 1 MD5, 2 SHA-1, through the engine's hash calculator.
void BM_EngineHash1GiB(benchmark::State& state) {
    if (!ready(state)) return;
    const std::u16string path = wide(setup().large);
    std::uint8_t digest[32];
    const char* names[] = {"SHA-256", "MD5", "SHA-1"};
    for (auto _ : state) {
        std::uint32_t r = state.range(0) == 0   ? setup().hasher->ComputeSHA256(path.c_str(), digest, false)
                          : state.range(0) == 1 ? setup().hasher->ComputeMD5(path.c_str(), digest, false)
                                                : setup().hasher->ComputeSHA1(path.c_str(), digest, false);
        if (r != 0) {
            state.SkipWithError("the digest failed");
            return;
        }
    }
    state.SetLabel(names[state.range(0)]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}
BENCHMARK(BM_EngineHash1GiB)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 0 sha256sum, 1 md5sum.
void BM_Tool1GiB(benchmark::State& state) {
    if (!ready(state)) return;
    const char* tool = state.range(0) == 0 ? SHA256SUM : MD5SUM;
    for (auto _ : state) {
        auto r = halvo::testing::run({tool, setup().large.string()}, {}, 300s);
        if (r.exit_code != 0) {
            state.SkipWithError("the tool failed");
            return;
        }
    }
    state.SetLabel(fs::path(tool).filename().string());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}
BENCHMARK(BM_Tool1GiB)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A new file object per iteration: every provider runs again.
void BM_CollectAndRules(benchmark::State& state) {
    if (!ready(state)) return;
    const fs::path file = kTrustFixtures / kSigned[state.range(0)];
    const std::u16string path = wide(file);
    for (auto _ : state) {
        Rvn::RvnFileObject object(path.c_str(), setup().host->file_access(), 0, Rvn::QPID{});
        Rvn::RuleRunRecord record{};
        record.event_id = 0x2000;
        std::int32_t connectivity = 0;
        if (setup().host->RunRulesForEvent(record, nullptr, object, &connectivity) != 0 ||
            object.GetReputation() != 85) {
            state.SkipWithError("the rule run did not reach its verdict");
            return;
        }
    }
    state.SetLabel(file.filename().string() + ", " + std::to_string(fs::file_size(file)) + " bytes");
}
BENCHMARK(BM_CollectAndRules)->DenseRange(0, std::size(kSigned) - 1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OsslsigncodeVerify(benchmark::State& state) {
    if (!ready(state)) return;
    const fs::path file = kTrustFixtures / kSigned[state.range(0)];
    for (auto _ : state) {
        auto r = halvo::testing::run({OSSLSIGNCODE, "verify", "-CAfile", setup().roots.string(), "-in", file.string()},
                                     {}, 60s);
        benchmark::DoNotOptimize(r.exit_code);
    }
    state.SetLabel(file.filename().string());
}
BENCHMARK(BM_OsslsigncodeVerify)
    ->DenseRange(0, std::size(kSigned) - 1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(30);

}  // namespace
