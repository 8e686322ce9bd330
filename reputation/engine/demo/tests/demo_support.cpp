/*
 * Prepares what the engine tests run on: a family of executable files derived from one fixture,
 * reference digests, and a running engine host. signed_files builds the files on first use and
 * every later call shares them. StartedHost redirects process-wide settings (registry,
 * environment, configuration store) before it makes the host, and its destructor puts the
 * configuration back. Because those settings are shared, two StartedHost objects alive at once
 * would overwrite each other's.
 */
#include "reputation/engine/demo/tests/demo_support.h"

#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "host/loader/loader.h"
#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "reputation/engine/config/configuration_store.h"
#include "reputation/engine/item_ids.h"
#include "testing/code_signing.h"
#include "testing/testing.h"

namespace engine_demo {

std::u16string wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

// Computed with OpenSSL straight from the file's bytes, so tests can compare the engine's digest
// with one the engine had no part in.
std::vector<std::uint8_t> sha1_of(const fs::path& p) {
    const std::string bytes = halvo::testing::read_file(p);
    std::vector<std::uint8_t> out(SHA_DIGEST_LENGTH);
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

std::vector<std::uint8_t> sha256_of(const fs::path& p) {
    const std::string bytes = halvo::testing::read_file(p);
    std::vector<std::uint8_t> out(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

namespace {

struct Maker {
    // Lives as long as the static Maker, so the paths in files stay usable for later tests.
    halvo::testing::TempDir temp{"halvo-engine-demo"};
    SignedFiles files;

    Maker() {
        const fs::path d = temp.path();
        files.dir = d;
        // A root made for this run, and a code-signing leaf it issues.
        halvo::testing::CodeSigner signer;
        // A failure is kept as text in files.error and ends the setup early, leaving the later
        // paths empty; tests check error before using them.
        files.error = halvo::testing::make_issued_signer(
            OPENSSL, d, "leaf", "/O=Halvo Demo Root Authority/CN=Halvo Demo Root",
            "/O=Halvo Demo Works/CN=" + files.signer_subject, signer);
        if (!files.error.empty()) return;
        files.unsigned_pe = d / "unsigned.exe";
        files.signed_pe = d / "signed.exe";
        fs::copy_file(kPeFixture, files.unsigned_pe);
        files.error = halvo::testing::sign_pe(OSSLSIGNCODE, signer, files.unsigned_pe, files.signed_pe);
        if (!files.error.empty()) return;
        // The first code byte changed: the signature no longer holds.
        std::string bytes = halvo::testing::read_file(files.signed_pe);
        std::uint32_t lfanew = 0, code = 0;
        std::uint16_t optional = 0;
        // Walks the PE headers: 0x3C holds the PE header's offset, +20 the optional header's size,
        // and the section table starts at +24 plus that size. With lfanew 128 and optional 240,
        // the first section's raw data offset is read at 128 + 24 + 240 + 20 = 412.
        std::memcpy(&lfanew, &bytes[0x3C], 4);
        std::memcpy(&optional, &bytes[lfanew + 20], 2);
        std::memcpy(&code, &bytes[lfanew + 24 + optional + 20], 4);  // the first section's raw data
        // XOR with a nonzero value changes the byte whatever it was, and the file keeps its
        // length.
        bytes[code] = static_cast<char>(bytes[code] ^ 0x5A);
        files.flipped_pe = d / "flipped.exe";
        halvo::testing::write_file(files.flipped_pe, bytes);
        files.elf = d / "elf";
        fs::copy_file("/bin/true", files.elf);
    }
};

}  // namespace

const SignedFiles& signed_files() {
    // Constructed once, at the first call, even if threads call together.
    static Maker maker;
    return maker.files;
}

void point_install_folder_at_stage() {
    const std::u16string folder = wide(halvo::testing::staging_install_dir());
    HKEY key = nullptr;
    // On failure ASSERT_EQ leaves only this function; the StartedHost constructor that called it
    // carries on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\Kernix", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    // The size is in bytes and includes the terminating null: 10 characters make 22 bytes.
    EXPECT_EQ(RegSetValueExW(key, u"szInstallDir64", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                             static_cast<DWORD>((folder.size() + 1) * sizeof(char16_t))),
              0);
    RegCloseKey(key);
}

StartedHost::StartedHost(const fs::path& rules, const std::u16string& client_version)
    : saved(Rvn::configuration_store().copy_current()) {
    point_install_folder_at_stage();
    auto next = Rvn::configuration_store().copy_current();
    next->engine.rules_content_path = wide(rules);
    next->engine.communicator_path = wide(kCommunicator);
    const fs::path fixture = lookups.path() / "lookups.json";
    // The JSON below spells the id as a literal, so this stops the build if the constant changes.
    static_assert(RVN_ITEM_ID_KTN_FILE_REPUTATION == 2099860);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // variable names it.
    std::ofstream(fixture) << R"({"1": {"items": [{"id": 2099860, "u32": )" << kCloudReputation << "}]}}";
    halvo::testing::set_env("COMMUNICATOR_DOUBLE_FIXTURE", fixture.c_str());
    next->engine.client_version = client_version;
    next->engine.product_id = 16037;
    // Published before the host exists, so the host cannot start on the earlier configuration.
    Rvn::configuration_store().publish(std::move(next));
    host = std::make_unique<Rvn::RvnEngineHost>(nullptr, nullptr, nullptr, pool);
    started = host->start(nullptr, nullptr);
}

StartedHost::~StartedHost() {
    // The host was given the pool, so it goes first; the environment and configuration change back
    // only once both are done.
    host.reset();
    pool->Stop(true);
    halvo::testing::set_env("COMMUNICATOR_DOUBLE_FIXTURE", std::nullopt);
    Rvn::configuration_store().publish(std::move(saved));
}

// Asks the loaded rules library through its exported counter. 0 also means no event manager,
// module or export, so tests compare readings from before and after a run.
std::uint32_t StartedHost::runs(std::uint32_t rule) const {
    HMODULE module = host->event_manager() ? host->event_manager()->content_module() : nullptr;
    auto fn = module ? reinterpret_cast<std::uint32_t (*)(std::uint32_t)>(GetProcAddress(module, "TestRulesRuns"))
                     : nullptr;
    return fn ? fn(rule) : 0;
}

}  // namespace engine_demo
