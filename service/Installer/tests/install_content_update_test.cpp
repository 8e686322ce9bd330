#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <mutex>

#include "service/ComponentManager/component.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Installer/install_manager.h"
#include "service/Installer/service_components.h"
#include "service/Installer/tests/service_env.h"

namespace install_content_update_test {

using namespace std::chrono_literals;

// The engine content updater as the engine client subsystem registers it: records each
// update and answers with the scripted error.
struct Script {
    std::mutex m;
    std::vector<std::array<std::uint32_t, 4>> updates;
    std::error_code answer;
};
Script& script() {
    static Script s;
    return s;
}

class UpdaterDouble final : public halvo::IComponent, public halvo::IServiceContentUpdater {
public:
    std::u16string GetName() const override { return halvo::kEngineContentUpdaterComponent; }
    void Shutdown() override {}
    std::error_code update(std::uint32_t major, std::uint32_t minor, std::uint32_t cleanup, std::uint32_t mode) override {
        std::lock_guard lock(script().m);
        script().updates.push_back({major, minor, cleanup, mode});
        return script().answer;
    }
};

struct Install {
    halvo::testing::PrivateRoot root;
    std::vector<std::u16string> lines;
    Install() {
        static const halvo::RegisterComponent<UpdaterDouble> registered(halvo::kEngineContentUpdaterComponent);
        std::lock_guard lock(script().m);
        script().updates.clear();
        script().answer = {};
        halvo::kol_log::set_sink([this](DWORD, std::u16string_view text) { lines.emplace_back(text); });
    }
    ~Install() { halvo::kol_log::set_sink({}); }
    bool logged(std::u16string_view text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::u16string::npos) return true;
        return false;
    }
    std::vector<std::array<std::uint32_t, 4>> updates() {
        std::lock_guard lock(script().m);
        return script().updates;
    }
};

}  // namespace install_content_update_test

using namespace install_content_update_test;

TEST(InstallContentUpdate, AsksForTheUpdateTheInstalledContentNeeds) {
    struct Case {
        const char* what;
        std::optional<DWORD> using_full_content;
        std::array<std::uint32_t, 4> update;  // major, minor, cleanup level, mode
    } cases[] = {
        {"no record", std::nullopt, {0, 5, 0, 0}},
        {"not the full content", 0, {0, 5, 0, 0}},
        {"the full content", 1, {0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        Install install;
        if (c.using_full_content) service_env::set_dword(u"Software\\Tarvex\\VyrAV", u"UsingFullContent", *c.using_full_content);
        halvo::InstallManager manager;
        EXPECT_TRUE(manager.UpdateContentDuringInstall()) << c.what;
        auto updates = install.updates();
        ASSERT_EQ(updates.size(), 1u) << c.what;
        EXPECT_EQ(updates[0], c.update) << c.what;
    }
}

TEST(InstallContentUpdate, AFailedUpdateIsLoggedAndTheInstallGoesOn) {
    Install install;
    script().answer = std::error_code(1115, std::system_category());
    halvo::InstallManager manager;
    EXPECT_FALSE(manager.update_rediredaz(0, 5, 0));
    EXPECT_TRUE(install.logged(u"Content update failed!"));
    // This test program carries no sensor policy: the installation stops at that step...
    EXPECT_EQ(manager.InstallComponents(), 1814u);
    EXPECT_TRUE(install.logged(u"Could not load xml.  err=1814"));
    EXPECT_TRUE(install.logged(u"Error installing Pyx file sensor err=1814"));
    EXPECT_EQ(install.updates().size(), 1u);
    // ...and goes on after it when the step succeeds.
    struct AfterTheSensor final : halvo::InstallManager {
        DWORD InstallFileSensor() override { return 0; }
    } installer;
    EXPECT_EQ(installer.InstallComponents(), 0u);
    EXPECT_TRUE(install.logged(u"Failed to update REDiredaz, continuing with missing content"));
    EXPECT_EQ(install.updates().size(), 2u);
}

// The service program's "-i" runs the engine's content update: the engine service starts
// and is asked for the update, then the post-update tasks run (their name-cache reset
// finds no sensor under a private root; the installation goes on all the same). The
// reputation module's install step runs before it.
TEST(InstallContentUpdateIntegration, InstallRunsTheEngineContentUpdate) {
    service_env::Installed env(halvo::testing::staging_install_dir());
    service_env::set_dword(u"Software\\Tarvex\\VyrAV", u"UsingFullContent", 1);
    service_env::enable_text_log(env.root);
    // The reputation module's path caches go with the installation.
    const std::filesystem::path caches[] = {env.root.data() / "Tarvex/Rvn/RvnVePaths.tmp",
                                            env.root.data() / "Tarvex/Qrxm/RvnVePaths.tmp"};
    for (const auto& cache : caches) {
        std::filesystem::create_directories(cache.parent_path());
        halvo::testing::write_file(cache, "paths");
    }
    auto r = halvo::testing::run({service_env::program(), "-i", service_env::program()}, {}, 120s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const auto& cache : caches) EXPECT_FALSE(std::filesystem::exists(cache)) << cache;
    std::string engine_log = halvo::testing::read_file(env.root.logs() / "vyrcore.log");
    EXPECT_NE(engine_log.find("content update 0.0 (cleanup 0, mode 1)"), std::string::npos) << engine_log;
    std::string log = service_env::all_logs(env.root.logs());
    EXPECT_NE(log.find("Attempting post content update tasks..."), std::string::npos);
    EXPECT_EQ(log.find("'engine content updater' is not linked"), std::string::npos);
}
