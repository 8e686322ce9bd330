// Authenticode checks of a large signed PE image (an overlay of random bytes) and a large
// installer package (one random stream), both 64 MiB, made at start with osslsigncode and
// msibuild: the reputation core's VerifySignedFile (RSA test CA, as that entry accepts
// RSA only) and host/trust's embedded road (the build's EC signer, as the service checks
// files), each reading the file per iteration, against `osslsigncode verify` on the same
// file; and the SHA-256 digest of the file (the plain stream and the container's) against
// sha256sum. Google Benchmark prints the table; bytes/s is the file size over the time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "host/trust/embedded.h"
#include "host/trust/trust.h"
#include "reputation/utils/authenticode/signature_info.h"
#include "reputation/utils/authenticode/signed_file.h"
#include "reputation/utils/authenticode/trust_reader.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Tarvex::LibTrust;

// 64 << 20 is 67,108,864 bytes, a multiple of 8, so random_bytes fills the whole payload and
// leaves no zero tail.
constexpr std::size_t kPayload = std::size_t{64} << 20;
const fs::path kFixtures = AUTHENTICODE_FIXTURES;
const fs::path kSigning = HALVO_SIGNING;

// The file itself, read with pread on every access (the page cache keeps it warm).
class DescriptorFile : public IFile {
public:
    // A failed open isn't reported here: fd_ stays -1, and then GetSize and any ReadBytes of
    // non-zero length return false.
    explicit DescriptorFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~DescriptorFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    // The destructor closes fd_, so a copy would close the same descriptor twice.
    DescriptorFile(const DescriptorFile&) = delete;
    DescriptorFile& operator=(const DescriptorFile&) = delete;
    bool GetSize(std::uint64_t& size) override {
        // Seeking moves the descriptor's offset, which disturbs no read because ReadBytes passes
        // its own offset to pread.
        off_t end = fd_ < 0 ? -1 : ::lseek(fd_, 0, SEEK_END);
        if (end < 0) return false;
        size = static_cast<std::uint64_t>(end);
        return true;
    }
    // Loops because pread may return fewer bytes than asked. An error or the end of the file
    // before `length` bytes gives false, with the buffer possibly part filled; a zero length
    // succeeds without a read.
    bool ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        auto* out = static_cast<char*>(buffer);
        while (length > 0) {
            ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
            if (n <= 0) return false;
            out += n;
            offset += static_cast<std::uint64_t>(n);
            length -= static_cast<std::uint64_t>(n);
        }
        return true;
    }

private:
    int fd_;
};

std::string random_bytes(std::size_t size) {
    // The fixed seed gives the same bytes on every run, so results stay comparable. Only whole
    // 8-byte words are filled: a size of 20 would get 16 random bytes and 4 zeros.
    std::mt19937_64 rng(7);
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(&out[i], &v, 8);
    }
    return out;
}

struct Files {
    halvo::testing::TempDir dir{"halvo-authenticode-bench"};
    // Empty as long as no step has failed; ready() tests it before a benchmark touches the paths
    // below.
    std::string error;
    // [0] PE image, [1] installer package; RSA-signed by the test CA and EC-signed by the build.
    fs::path rsa[2], build[2];

    bool step(std::vector<std::string> argv) {
        auto r = halvo::testing::run(argv, {}, 300s);
        if (r.exit_code != 0) error = argv[0] + " failed: " + r.err;
        return r.exit_code == 0;
    }
    // Certificate, key and chain are switched together, since the key must match the certificate
    // and the chain must lead on from it.
    bool sign(const fs::path& in, const fs::path& out, bool with_build_key) {
        const fs::path cert = with_build_key ? kSigning / "signer.pem" : kFixtures / "leaf.pem";
        const fs::path key = with_build_key ? kSigning / "signer.key" : kFixtures / "leaf.key";
        const fs::path chain = with_build_key ? kSigning / "chain.pem" : kFixtures / "inter.pem";
        return step({OSSLSIGNCODE, "sign", "-certs", cert, "-key", key, "-ac", chain, "-h", "sha256", "-in", in,
                     "-out", out});
    }

    Files() {
        const std::string payload = random_bytes(kPayload);
        const fs::path image = dir / "large.exe";
        // The payload is appended before signing, so the signature covers it and a verifier has to
        // digest all 64 MiB.
        halvo::testing::write_file(image, halvo::testing::read_file(kFixtures / "image.exe") + payload);
        const fs::path stream = dir / "stream.bin";
        halvo::testing::write_file(stream, payload);
        const fs::path package = dir / "large.msi";
        // The first call creates the package and the second adds the stream to it, so the order
        // matters; || skips the second when the first fails.
        if (!step({MSIBUILD, package, "-s", "Halvo Bench"}) || !step({MSIBUILD, package, "-a", "Large", stream}))
            return;
        fs::remove(stream);
        const fs::path unsigned_files[2] = {image, package};
        const char* names[2] = {"pe", "package"};
        for (int i = 0; i < 2; ++i) {
            const std::string ext = unsigned_files[i].extension();
            // For i = 0 this gives pe_rsa.exe and pe_build.exe, for i = 1 package_rsa.msi and
            // package_build.msi. Both signatures start from the same unsigned file.
            rsa[i] = dir / (std::string(names[i]) + "_rsa" + ext);
            build[i] = dir / (std::string(names[i]) + "_build" + ext);
            if (!sign(unsigned_files[i], rsa[i], false) || !sign(unsigned_files[i], build[i], true)) return;
        }
        // Reached only when all four signed files exist, and ahead of any timed loop, because each
        // benchmark goes through ready() first.
        InstallEmbeddedSignatureReader();
    }
};

Files& files() {
    // Built on the first call and shared by the benchmarks after it, so the slow signing happens
    // once per run. The temporary directory lives until the program exits.
    static Files f;
    return f;
}

// Call it before the timing loop: the first call makes the files, which would otherwise count as
// measured time. On false the state is already marked as skipped and the caller just returns.
bool ready(benchmark::State& state) {
    if (files().error.empty()) return true;
    state.SkipWithError(files().error.c_str());
    return false;
}

void count_bytes(benchmark::State& state, const fs::path& file) {
    // Call it after the loop, when iterations() is final. Five iterations over a file of exactly
    // 64 MiB would count 335,544,320 bytes; the signed files are somewhat larger.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}

// The numbers must match the index order of Files::rsa and Files::build.
const char* kind_name(std::int64_t kind) { return kind == 0 ? "PE image" : "installer package"; }

void BM_VerifySignedFile(benchmark::State& state) {
    if (!ready(state)) return;
    const fs::path& file = files().rsa[state.range(0)];
    for (auto _ : state) {
        // A new view and signature object per iteration, so opening the file is timed too and no
        // result carries over from the previous round.
        auto view = std::make_shared<DescriptorFile>(file);
        EmbeddedSignature signature(0, 1);
        std::uint8_t has_certificates = 0;
        if (!VerifySignedFile(view, signature, has_certificates)) {
            // A refusal can come early, before the file is read through, and its short time would
            // pass for a fast check; the run is therefore dropped.
            state.SkipWithError("VerifySignedFile refused the file");
            return;
        }
    }
    state.SetLabel(kind_name(state.range(0)));
    count_bytes(state, file);
}
BENCHMARK(BM_VerifySignedFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostTrustEmbedded(benchmark::State& state) {
    if (!ready(state)) return;
    const fs::path& file = files().build[state.range(0)];
    for (auto _ : state) {
        host::trust::Verdict v = host::trust::verify_file(file);
        if (!v.trusted()) {
            state.SkipWithError(("host/trust refused the file: " + v.detail).c_str());
            return;
        }
    }
    state.SetLabel(kind_name(state.range(0)));
    count_bytes(state, file);
}
BENCHMARK(BM_HostTrustEmbedded)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same RSA-signed file as VerifySignedFile's, anchored at the test root.
void BM_OsslsigncodeVerify(benchmark::State& state) {
    if (!ready(state)) return;
    const fs::path& file = files().rsa[state.range(0)];
    const std::string root = kFixtures / "root.pem";
    for (auto _ : state) {
        auto r = halvo::testing::run({OSSLSIGNCODE, "verify", "-CAfile", root, "-in", file}, {}, 300s);
        // Both the exit code and the printed text must agree before a round counts as a successful
        // verification.
        if (r.exit_code != 0 || r.out.find("Succeeded") == std::string::npos) {
            state.SkipWithError("osslsigncode refused the file");
            return;
        }
    }
    state.SetLabel(kind_name(state.range(0)));
    count_bytes(state, file);
}
// The work is done in a child process, so wall time is what counts; this process's own CPU time
// would miss it. Process start is part of each of the five rounds.
BENCHMARK(BM_OsslsigncodeVerify)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// SHA-256 of the whole PE file through the core's digest streaming, and of what its
// signature covers.
void BM_Sha256File(benchmark::State& state) {
    if (!ready(state)) return;
    const fs::path& file = files().rsa[0];
    for (auto _ : state) {
        DescriptorFile view(file);
        Hash_SHA256 sha256;
        // The hasher is given a pointer to sha256, which is therefore declared first and destroyed
        // last. The || chain below keeps the order: initialise, feed the file, finalise.
        Hasher hasher({&sha256});
        std::vector<HashResult> results;
        if (!hasher.InitAll() || !HashFile(view, hasher) || !hasher.FinalizeAll(results)) {
            state.SkipWithError("the digest failed");
            return;
        }
    }
    count_bytes(state, file);
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256Container(benchmark::State& state) {
    if (!ready(state)) return;
    const fs::path& file = files().rsa[0];
    for (auto _ : state) {
        // Opening the container is inside the loop, so finding the signed structure is timed along
        // with the digest. A null container is caught before it is dereferenced.
        auto container = OpenSigned(std::make_shared<DescriptorFile>(file));
        HashBank bank({DigestSHA256});
        std::vector<HashResult> results;
        if (!container || !HashContainer(bank, *container, results)) {
            state.SkipWithError("the container digest failed");
            return;
        }
    }
    // Counts the whole file, although an Authenticode digest leaves out parts such as the
    // signature itself, so the rate has the same base as BM_Sha256File's.
    count_bytes(state, file);
}
BENCHMARK(BM_Sha256Container)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
    if (!ready(state)) return;
    // The same file as the two in-process digests above, so the three rates compare directly,
    // except that this one includes starting a process.
    const fs::path& file = files().rsa[0];
    for (auto _ : state) {
        auto r = halvo::testing::run({SHA256SUM, file}, {}, 300s);
        if (r.exit_code != 0) {
            state.SkipWithError("sha256sum failed");
            return;
        }
    }
    count_bytes(state, file);
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
