// What the demonstration's tests share: the PE file signed by a CA made for the run, its
// unsigned, changed and ELF relatives, and the engine host started over the signed test
// rules library with the staged trust library found through the registry.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "reputation/engine/config/configuration_store.h"
#include "reputation/engine/host/engine_host.h"
#include "reputation/provider/base/thread_pool.h"
#include "testing/testing.h"

namespace engine_demo {

namespace fs = std::filesystem;

const fs::path kPeFixture = RVN_ENGINE_DEMO_FIXTURE;
// The signed test rules library of rules/, built with the demonstration's lists.
const fs::path kRulesLibrary = RVN_ENGINE_DEMO_RULES;
const fs::path kCommunicator = fs::path(RVN_ENGINE_COMMUNICATOR_FIXTURES) / "libCommunicatorDouble.so";

// The cloud reputation (0x200A94) the communicator double answers for every file lookup.
constexpr std::uint32_t kCloudReputation = 77;

// Rules of the test rules library's main list (event 0x2000).
constexpr std::uint32_t kMainEvent = 0x2000;
// A list of the reader and the beta rule only.
constexpr std::uint32_t kDryRunEvent = 0x2010;
constexpr std::uint32_t kReaderRule = 0x10001;
constexpr std::uint32_t kBetaRule = 0x10002;
constexpr std::uint32_t kFinalRule = 0x10006;
constexpr std::uint32_t kAfterRule = 0x10007;

// The signed file and its relatives, made once for the test binary (empty `error`: made).
struct SignedFiles {
    fs::path dir;
    fs::path signed_pe, unsigned_pe, flipped_pe, elf;
    std::string signer_subject = "Halvo Demo Signer";
    std::string error;
};
const SignedFiles& signed_files();

std::u16string wide(const fs::path& p);
std::vector<std::uint8_t> sha1_of(const fs::path& p);
std::vector<std::uint8_t> sha256_of(const fs::path& p);

// The staged libraries' folder as the platform's install folder, so the engine binds
// the trust library from there.
void point_install_folder_at_stage();

// The engine host as the provider makes it (with a worker pool, where its scan programs
// run), started over the signed test rules library with the service's product id and
// bound to the signed communicator double (answering file lookups with
// kCloudReputation); the configuration before it is put back at the end, the pool
// stopped after the host.
struct StartedHost {
    StartedHost() : StartedHost(kRulesLibrary) {}
    // Over another signed rules library, as a host of that version.
    explicit StartedHost(const fs::path& rules, const std::u16string& client_version = u"2.5.0.17");
    ~StartedHost();
    StartedHost(const StartedHost&) = delete;
    StartedHost& operator=(const StartedHost&) = delete;
    std::unique_ptr<Rvn::ConfigurationRecords> saved;
    halvo::testing::TempDir lookups{"halvo-engine-demo-lookups"};
    std::shared_ptr<Rvn::IThreadPool> pool = Rvn::make_pool(2);
    std::unique_ptr<Rvn::RvnEngineHost> host;
    bool started = false;
    // The host's data provider host.
    std::shared_ptr<Rvn::IRvnDataProviderHost> data() const {
        std::shared_ptr<Rvn::IRvnDataProviderHost> out;
        host->data_provider_host(&out);
        return out;
    }
    // How often a rule of the loaded rules library ran.
    std::uint32_t runs(std::uint32_t rule) const;
};

}  // namespace engine_demo
