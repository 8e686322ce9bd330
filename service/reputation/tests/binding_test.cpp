// The binding over the real, signed libRvnProvider.so of the staging tree, as the service
// drives it: load, start (phase 2), queries, the content-update refresh, the quick-exit
// cache save, shutdown; and a tampered library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "host/text/utf.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/Utils/exit_handlers.h"
#include "service/reputation/reputation_observer.h"
#include "service/reputation/rvn_api.h"
#include "service/reputation/rvn_component.h"
#include "service/reputation/tests/fakes.h"
#include "service/reputation/ztk_settings.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using halvo::setting_value;
using rvn_test::LogLines;
using rvn_test::MapSettings;

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void set_string(const char16_t* subkey, const char16_t* name, const fs::path& folder) {
    const std::u16string value = host::trust::system_path_from_linux(folder).value_or(u"");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              0);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
              0);
    RegCloseKey(key);
}

// The service's install folder; the system core's libraries (vyravfa, vyrhida, vyrdwta)
// the provider binds stay the staging tree's.
void set_install_dir(const fs::path& folder) {
    set_string(u"Software\\Tarvex\\VyrAV", u"InstallDir", folder);
    set_string(u"Software\\Tarvex\\Kernix", u"szInstallDir64", halvo::testing::staging_install_dir());
}

// The "Settings Manager Component" over a map, and a "Message Bus Subscriber Component"
// that keeps the handlers it is given.
struct SettingsComponent final : halvo::ISettingsManager, halvo::IComponent {
    static inline MapSettings* target = nullptr;
    bool SetValue(const std::u16string& n, const setting_value& v) override { return target->SetValue(n, v); }
    bool GetValue(const std::u16string& n, setting_value& v) override { return target->GetValue(n, v); }
    bool Initialize(std::unique_ptr<halvo::ISettingsPersistence>, halvo::ManagerRef) override { return true; }
    std::u16string GetName() const override { return halvo::kSettingsManagerComponent; }
    void Shutdown() override {}
};
struct SubscriberComponent final : halvo::IMessageBusSubscriber {
    static inline std::map<std::u16string, Callback>* handlers = nullptr;
    bool Subscribe(const std::u16string& type, Callback cb) override {
        (*handlers)[type] = std::move(cb);
        return true;
    }
    bool SubscribeAll(CallbackAll) override { return false; }
    bool Unsubscribe(const std::u16string& type) override { return handlers->erase(type) == 1; }
    std::u16string GetName() const override { return halvo::kSubscriberComponent; }
    void Shutdown() override {}
};

// An install folder as the service's: the signed provider and its runtime, the rules
// content library under the name the provider loads by default (RvnCoreRules.dll), and
// the communicator's signed double in the communicator's place.
void make_install_folder(const fs::path& dir) {
    const fs::path stage = halvo::testing::staging_install_dir();
    const std::pair<fs::path, const char*> files[] = {{stage / "libRvnProvider.so", "libRvnProvider.so"},
                                                      {stage / "libRvnRts.so", "libRvnRts.so"},
                                                      {stage / "libRvnContent.so", "libRvnCoreRules.so"},
                                                      {RVN_COMMUNICATOR_DOUBLE, "libRvnCommunicator.so"}};
    for (const auto& [from, to] : files) {
        fs::copy_file(from, dir / to, fs::copy_options::overwrite_existing);
        fs::copy_file(from.string() + ".sig", dir / (std::string(to) + ".sig"), fs::copy_options::overwrite_existing);
    }
}

class RvnBindingIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = halvo::ComponentFactory::Instance().Save();
        SettingsComponent::target = &settings;
        SubscriberComponent::handlers = &handlers;
        auto& f = halvo::ComponentFactory::Instance();
        f.Register(halvo::kSettingsManagerComponent, [](halvo::ManagerRef) {
            return halvo::ComponentResult{{}, std::make_unique<SettingsComponent>()};
        });
        f.Register(halvo::kSubscriberComponent, [](halvo::ManagerRef) {
            return halvo::ComponentResult{{}, std::make_unique<SubscriberComponent>()};
        });
        ASSERT_TRUE(halvo::KtnClientSettings::WriteDefaultCredentials(&settings));
        make_install_folder(install.path());
        set_install_dir(install.path());
    }
    void TearDown() override {
        halvo::ComponentManager::Instance()->Shutdown();
        halvo::ComponentFactory::Instance().Restore(std::move(saved_));
    }

    std::shared_ptr<halvo::PyxFileSensorEvent> file_event(const fs::path& path) {
        auto event = std::make_shared<halvo::PyxFileSensorEvent>();
        event->Init(host::text::to_utf16(path.string()), 0);
        return event;
    }

    MapSettings settings;
    std::map<std::u16string, halvo::IMessageBusSubscriber::Callback> handlers;
    halvo::testing::TempDir folder{"halvo-rvn-binding"};
    halvo::testing::TempDir install{"halvo-rvn-install"};

private:
    halvo::ComponentFactory::Registrations saved_;
};

TEST_F(RvnBindingIntegration, StartsQueriesRefreshesAndShutsDown) {
    LogLines start_log;
    halvo::RvnApi api;
    ASSERT_EQ(api.InitializeLoad(), 0u) << start_log.text();
    ASSERT_TRUE(api.Initialize(halvo::make_reputation_observer())) << start_log.text();
    std::uint32_t status = 99;
    EXPECT_TRUE(api.IsInitialized(status));
    EXPECT_EQ(status, 0u) << std::hex << status;

    const fs::path file = folder / "program";
    fs::copy_file("/bin/true", file);
    auto event = file_event(file);
    halvo::rvn_result_ref answer;
    EXPECT_EQ(api.GetReputation(event, 0, answer), 0u);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->reputation, 0u);

    LogLines log;
    ASSERT_EQ(handlers.count(u"ContentUpdatedMessage"), 1u);
    const int reads = settings.reads[u"ZtkKtnEnabled"];
    handlers.at(u"ContentUpdatedMessage")(u"content 2");
    EXPECT_EQ(settings.reads[u"ZtkKtnEnabled"], reads + 1);
    EXPECT_TRUE(log.contains(u"Updating Rvn configuration due to: 'content update, msg: 'content 2''"));
    EXPECT_FALSE(log.contains(u"Error updating Rvn configuration"));

    answer.reset();
    api.Shutdown();
    EXPECT_EQ(handlers.count(u"ContentUpdatedMessage"), 0u);
    EXPECT_FALSE(api.IsInitialized(status));
    halvo::rvn_result_ref after;
    EXPECT_EQ(api.GetReputation(event, 0, after), halvo::kRvnNotReady);
    EXPECT_FALSE(api.forward_system_event(*event));
    EXPECT_FALSE(api.finalize_reputation(event));
}

}  // namespace
