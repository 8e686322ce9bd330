// The engine content preparation against the shipped engine (libRoZidiziClient.so and
// vyrcore) and the shipped updater library, on a private root.
#include <gtest/gtest.h>

#include <optional>

#include "host/engine/rozidizi.h"
#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "installer/content_prep.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Installer/rozidizi_client.h"
#include "service/Installer/tests/service_env.h"
#include "testing/testing.h"

namespace content_prep_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvo::testing::TempDir;

std::u16string win(const fs::path& p) { return *host::trust::system_path_from_linux(p); }

// A private root whose recorded install folder is a folder of the test's own, holding
// the engine client library (the installer binds it from there).
struct Prep {
    halvo::testing::PrivateRoot root;
    TempDir install{"halvo-inst-folder"};
    std::vector<std::u16string> lines;

    Prep() {
        const fs::path stage = halvo::testing::staging_install_dir();
        service_env::set_string(u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir", win(stage));
        service_env::set_string(u"Software\\Tarvex\\VyrAV", u"InstallDir", win(install.path()));
        for (const char* f : {"libRoZidiziClient.so", "libRoZidiziClient.so.sig"})
            fs::copy_file(stage / f, install.path() / f);
        halvo::kol_log::set_sink([this](DWORD, std::u16string_view text) { lines.emplace_back(text); });
    }
    ~Prep() {
        halvo::kol_log::set_sink({});
        halvo::rozidizi_client().AVRoZidiziStopService();  // also when a test failed before its end
    }
    bool logged(std::u16string_view text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::u16string::npos) return true;
        return false;
    }
    static std::optional<bool> setting(const char16_t* name) {
        auto r = halvo::make_kol_settings_fetcher()->get_bool(name);
        if (r.status < 0) return std::nullopt;
        return r.value;
    }
    static bool engine_answers() {
        std::uint32_t config = 0, state = 0;
        return halvo::rozidizi_client().AVGetSystemState(&config, &state) == AVE_SUCCESS;
    }
    // The engine started and past its first load.
    static bool start_engine() {
        const auto& engine = halvo::rozidizi_client();
        if (engine.AVRoZidiziStartService(1) != AVE_SUCCESS) return false;
        return halvo::testing::eventually(
            [&] {
                std::uint32_t config = 0, state = 0;
                return engine.AVGetSystemState(&config, &state) == AVE_SUCCESS && state != AVS_INITIALIZING;
            },
            30s, 20ms);
    }
    // The GLOBAL scan mode the engine keeps, when it kept one.
    std::optional<std::uint32_t> kept_scan_mode() const {
        std::ifstream in(root.data() / "engine/policy");
        std::string name;
        unsigned id = 0, value = 0;
        std::optional<std::uint32_t> mode;
        while (in >> name >> id >> value)
            if (name == "GLOBAL" && id == AV_POLICY_SCAN_MODE) mode = value;
        return mode;
    }
};

}  // namespace content_prep_test

using namespace content_prep_test;

// Content the engine reports missing or corrupt keeps the content update flag and moves
// the engine to its light mode; otherwise the flag is set only while the check runs. The
// engine service is stopped in every case.
TEST(EngineContentPreparationIntegration, TheFlagStaysOnlyForMissingOrCorruptContent) {
    enum class Engine { healthy, corrupt, missing, not_running };
    struct Case {
        const char* what;
        Engine engine;
        bool flag_after;
        std::optional<std::uint32_t> mode_after;  // the kept GLOBAL scan mode
    } cases[] = {
        {"healthy content", Engine::healthy, false, std::nullopt},
        {"corrupt content (7)", Engine::corrupt, true, 2},
        {"missing content (6)", Engine::missing, true, std::nullopt},
        {"no engine: AVInitialize and AVGetSystemState fail", Engine::not_running, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Prep prep;
        TempDir empty_install{"halvo-inst-empty"};
        const fs::path kept = prep.root.data() / "engine/content";
        if (c.engine == Engine::corrupt) halvo::testing::write_file(kept / "damaged.ndb", "not a signature line\n");
        if (c.engine == Engine::missing) {
            for (const auto& e : fs::directory_iterator(kept)) fs::remove_all(e.path());
            fs::create_directories(empty_install.path() / "engine/content");
            // A copy: root starts no program reached through a link.
            fs::copy_file(halvo::testing::staging_install_dir() / "vyrcore", empty_install.path() / "vyrcore");
            halvo::testing::set_env("HALVO_INSTALL", empty_install.path().c_str());  // the root restores it
        }
        if (c.engine != Engine::not_running) ASSERT_TRUE(Prep::start_engine());

        halvo::detail::ensure_compatible_content();

        EXPECT_EQ(Prep::setting(u"av_engine_require_dat_update"), std::optional(c.flag_after));
        EXPECT_TRUE(prep.logged(u"Set av_engine_require_dat_update to 'true'"));
        EXPECT_EQ(prep.logged(u"Set av_engine_require_dat_update to 'false'"), !c.flag_after);
        EXPECT_EQ(prep.logged(u"switching to graphene mode"), c.flag_after);
        EXPECT_EQ(prep.logged(u"switching to normal scan mode"), c.engine != Engine::not_running);
        EXPECT_EQ(prep.logged(u"Failed AVGetSystemState"), c.engine == Engine::not_running);
        if (c.mode_after) EXPECT_EQ(prep.kept_scan_mode(), c.mode_after);
        if (c.engine == Engine::healthy) EXPECT_NE(prep.kept_scan_mode(), std::optional<std::uint32_t>(2));
        EXPECT_TRUE(halvo::testing::eventually([] { return !Prep::engine_answers(); }, 10s)) << "the engine still runs";
    }
}

// Files of earlier versions go; one that cannot go now is listed for the next boot; a
// missing one says nothing. They go also when the engine cannot be reached.
TEST(EngineContentPreparation, ObsoleteFilesAreRemovedOrPutOffToTheNextBoot) {
    Prep prep;
    const fs::path folder = prep.install.path();
    halvo::testing::write_file(folder / "libRvnBO.so", "old");
    halvo::testing::write_file(folder / "rc.dat", "old");
    halvo::testing::write_file(folder / "libsm.so/busy", "a folder: it cannot be deleted as a file");
    halvo::testing::write_file(folder / "libkept.so", "not on the list");

    halvo::detail::ensure_compatible_content();

    EXPECT_FALSE(fs::exists(folder / "libRvnBO.so"));
    EXPECT_FALSE(fs::exists(folder / "rc.dat"));
    EXPECT_TRUE(fs::exists(folder / "libkept.so"));
    EXPECT_TRUE(fs::exists(folder / "libsm.so"));
    const std::u16string sm = win(folder) + u"\\sm.dll";
    EXPECT_TRUE(prep.logged(u"Cannot delete '" + sm + u"', error code 5"));
    if (halvo::testing::is_root()) {
        EXPECT_TRUE(prep.logged(u"'" + sm + u"' has been marked deleted after reboot"));
        EXPECT_NE(halvo::testing::read_file(prep.root.data() / "pending-moves").find("libsm.so"), std::string::npos);
    }
    EXPECT_FALSE(prep.logged(u"\\tavmesh.dll")) << "a missing file gives no line";
}

// A web install with full content whose static behaviour content cannot be found asks
// for a content update after the upgrade; nothing else does.
TEST(EngineContentPreparation, MissingStaticContentOnAWebInstallAsksForAnUpdate) {
    enum class Key { none, web, cd };
    struct Case {
        const char* what;
        Key key;
        DWORD major, minor;
        bool updater;  // the suite platform folder holds the shipped updater
        std::optional<bool> flag;
    } cases[] = {
        {"web install, static content missing", Key::web, 1, 1, false, true},
        {"web install, static content there", Key::web, 1, 1, true, std::nullopt},
        {"CD install", Key::cd, 1, 1, false, std::nullopt},
        {"unknown install kind", Key::none, 1, 1, false, std::nullopt},
        {"OEM content", Key::web, 0, 5, false, std::nullopt},
    };
    const fs::path stage = halvo::testing::staging_install_dir();
    ASSERT_TRUE(fs::exists(stage / "engine/packages/000D801F/sm.dat")) << "build the target kestrin_static_package";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        halvo::testing::PrivateRoot root;
        service_env::set_string(u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir", win(stage));
        service_env::set_dword(u"SOFTWARE\\Tarvex\\Corvexa\\DS\\DS", u"dwContentMajorVersion", c.major);
        service_env::set_dword(u"SOFTWARE\\Tarvex\\Corvexa\\DS\\DS", u"dwContentMinorVersion", c.minor);
        if (c.key != Key::none) service_env::set_dword(u"Software\\Tarvex\\VyrAV", u"IsCDInstall", c.key == Key::cd);
        if (c.updater) service_env::set_string(u"SOFTWARE\\Tarvex\\Qsc", u"Install Dir", win(stage));

        halvo::detail::enable_vq_static_dat_content();

        EXPECT_EQ(Prep::setting(u"product_upgrade_require_dat_update"), c.flag);
    }
}

TEST(EngineContentPreparation, TheStaticPolicyCheckReadsAtMostFiftyCharacters) {
    const char16_t* key = u"SOFTWARE\\Tarvex\\Corvexa\\DEDIDAZIRERURU\\GLOBAL";
    struct Case {
        const char* what;
        std::optional<std::u16string> value;  // REG_MULTI_SZ, the final terminator added
        const char16_t* line;
    } cases[] = {
        {"no key", std::nullopt, u"Failed to open: 'SOFTWARE\\Tarvex\\Corvexa\\DEDIDAZIRERURU\\GLOBAL' due to error: '2'."},
        {"the entry among others", std::u16string(u"1|false\0" u"88476|true\0", 19), u"Found Vq Static policy value: '88476|true'."},
        {"without the entry", std::u16string(u"88476|false\0", 12), u"Expected Vq Static policy value not found in the registry."},
        {"longer than 50 characters", std::u16string(44, u'x') + std::u16string(u"\0" u"88476|true\0", 12),
         u"Failed to open: 'enabledscanneroverride' due to error: '234'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Prep prep;
        if (c.value) {
            const std::u16string data = *c.value + u'\0';
            HKEY k = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
            RegSetValueExW(k, u"enabledscanneroverride", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size() * 2));
            RegCloseKey(k);
        }
        halvo::detail::verify_static_policy_enabled();
        EXPECT_TRUE(prep.logged(c.line));
    }
}
