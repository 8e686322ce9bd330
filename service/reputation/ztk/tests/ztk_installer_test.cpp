// The install step: the two path caches go, the name cache is reset, the pre-install
// scan runs only when the setting asks; no failure reaches the installation.
#include <gtest/gtest.h>

#include "reputation/server/cache_path.h"
#include "service/Utils/service_folders.h"
#include "host/text/utf.h"
#include "service/ComponentManager/constant_tables.h"
#include "service/onaccess/name_cache.h"
#include "service/reputation/rvn_component.h"
#include "service/reputation/ztk/tests/ztk_fixture.h"
#include "service/reputation/ztk/ztk_installer.h"

namespace {

using namespace ztk_test;
using rvn_test::LogLines;

struct NameCache final : halvo::KernixNameCacheApi {
    DWORD answer = 0;
    int resets = 0;
    DWORD reset_kol_attribute() override {
        ++resets;
        return answer;
    }
};

struct PreinstallScan final : halvo::IZtkPreinstallScan {
    static inline std::vector<std::uint32_t>* calls = nullptr;
    static inline bool answer = true;
    bool DoPreinstallScan(std::uint32_t timeout_ms) override {
        calls->push_back(timeout_ms);
        return answer;
    }
};

class ZtkInstall : public Components {
protected:
    void SetUp() override {
        PreinstallScan::calls = &scans;
        previous_ = halvo::set_preinstall_scan_maker([] { return std::make_unique<PreinstallScan>(); });
    }
    void TearDown() override {
        halvo::set_preinstall_scan_maker(std::move(previous_));
        Components::TearDown();
    }
    // Runs Install with a name cache that answers `name_cache`.
    DWORD install(DWORD name_cache = 0) {
        auto cache = std::make_unique<NameCache>();
        cache->answer = name_cache;
        NameCache* seen = cache.get();
        halvo::ZtkInstaller installer(std::move(cache));
        const DWORD r = installer.Install(u"");
        EXPECT_EQ(seen->resets, 1);
        return r;
    }
    std::vector<std::uint32_t> scans;

private:
    halvo::preinstall_scan_maker previous_;
};

// Both cache files are deleted; with none left, each deletion fails with the file-not-
// found error and the step still succeeds. A name-cache failure is logged only.
TEST_F(ZtkInstall, DeletesThePathCaches) {
    register_components(true);
    std::u16string provider_file;
    ASSERT_TRUE(rvn_server::get_cache_file_path(provider_file));
    const auto data = halvo::get_shell_folder(FOLDERID_ProgramData);
    ASSERT_FALSE(data.code);
    const fs::path root = host::trust::linux_path_from_system(data.value).value();
    const fs::path files[] = {root / "Tarvex" / "Qrxm" / "RvnVePaths.tmp", root / "Tarvex" / "Rvn" / "RvnVePaths.tmp"};
    ASSERT_EQ(host::trust::linux_path_from_system(provider_file).value(), files[1]);
    for (const fs::path& f : files) {
        fs::create_directories(f.parent_path());
        halvo::testing::write_file(f, "cache");
    }
    {
        LogLines log;
        EXPECT_EQ(install(13), 0u);
        for (const fs::path& f : files) EXPECT_FALSE(fs::exists(f)) << f;
        EXPECT_EQ(log.count(u"' succeeded"), 2u) << log.text();
        EXPECT_TRUE(log.contains(u"Error resetting namecache, continuing anyways err=13"));
    }
    LogLines log;
    EXPECT_EQ(install(), 0u);
    EXPECT_EQ(log.count(u"' failed: 2"), 2u) << log.text();
    EXPECT_FALSE(log.contains(u"Error resetting namecache"));
}

// The pre-install scan: off by default; on, it runs once without a time limit; a missing
// settings component or a failed scan is logged and ignored.
TEST_F(ZtkInstall, PreinstallScanFollowsTheSetting) {
    struct Case {
        bool settings_component;
        std::optional<bool> setting;
        bool scan_answer;
        std::size_t scans;
        bool error_line;
    };
    const Case cases[] = {
        {true, std::nullopt, true, 0, false}, {true, false, true, 0, false}, {true, true, true, 1, false},
        {true, true, false, 1, true},         {false, true, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.settings_component << " " << c.setting.value_or(false) << " "
                                        << c.scan_answer);
        register_components(false);
        if (!c.settings_component)
            halvo::ComponentFactory::Instance().Register(halvo::kSettingsManagerComponent, [](halvo::ManagerRef) {
                return halvo::ComponentResult{std::make_error_code(std::errc::not_supported), nullptr};
            });
        settings.values.erase(u"PerformZtkPreinstallScan");
        if (c.setting) settings.values[u"PerformZtkPreinstallScan"] = setting_value::of_bool(*c.setting);
        PreinstallScan::answer = c.scan_answer;
        scans.clear();
        LogLines log;
        EXPECT_EQ(install(), 0u);
        EXPECT_EQ(scans.size(), c.scans);
        if (!scans.empty()) {
            EXPECT_EQ(scans[0], 4294967295u);
        }
        EXPECT_EQ(log.contains(u"Error performing preinstall scan, not a fatal error."), c.error_line);
        Components::TearDown();
    }
}

// The install step leaves the reputation client's settings in the store at their
// defaults, so the service reads them instead of failing over to the defaults.
TEST_F(ZtkInstall, WritesTheDefaultSettings) {
    register_components(false);
    settings.values.clear();
    EXPECT_EQ(install(), 0u);
    for (const auto& [name, value] : halvo::ztk_setting_defaults()) {
        SCOPED_TRACE(host::text::to_utf8(name));
        ASSERT_EQ(settings.values.count(name), 1u);
        EXPECT_EQ(settings.values[name].type, halvo::setting_value::boolean);
        if (name != u"ZtkEnableTelemetry") EXPECT_EQ(settings.values[name].number, value.number);
    }
    LogLines log;
    halvo::RvnComponent component;
    component.load_rvn_settings();
    EXPECT_TRUE(log.contains(u"Got 'RvnScanEnabled' setting = 1")) << log.text();
    EXPECT_FALSE(log.contains(u"Couldn't get")) << log.text();
    EXPECT_TRUE(component.scanning_enabled());
}

}  // namespace
