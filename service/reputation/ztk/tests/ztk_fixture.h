// The scanner component's tests: a "Settings Manager Component" over a map and a
// "Message Bus Subscriber Component" that keeps its handlers, registered for one test;
// an install folder as the service's, with the signed provider, its scanner library,
// the profiler and the content.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/reputation/tests/fakes.h"
#include "testing/testing.h"

namespace ztk_test {

namespace fs = std::filesystem;
using halvo::setting_value;

inline std::u16string windows_path(const fs::path& p) { return host::trust::system_path_from_linux(p).value_or(u""); }

using rvn_test::SettingsComponent;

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

// Registers the two components (the subscriber only when asked) for the test's life.
class Components : public ::testing::Test {
protected:
    void register_components(bool with_subscriber) {
        registrations_.emplace();
        SettingsComponent::target = &settings;
        SubscriberComponent::handlers = &handlers;
        auto& f = halvo::ComponentFactory::Instance();
        f.Register(halvo::kSettingsManagerComponent, [](halvo::ManagerRef) {
            return halvo::ComponentResult{{}, std::make_unique<SettingsComponent>()};
        });
        if (with_subscriber)
            f.Register(halvo::kSubscriberComponent, [](halvo::ManagerRef) {
                return halvo::ComponentResult{{}, std::make_unique<SubscriberComponent>()};
            });
    }
    void TearDown() override {
        halvo::ComponentManager::Instance()->Shutdown();
        registrations_.reset();
    }

    rvn_test::MapSettings settings;
    std::map<std::u16string, halvo::IMessageBusSubscriber::Callback> handlers;

private:
    std::optional<kol_test_support::RegistrationsScope> registrations_;
};

// The install folder: the provider and its runtime, the rules content under the name the
// provider loads (RvnCoreRules.dll) and as "RvnContent.dat", the communicator's double,
// the scanner library and the profiler. `tamper` names a file whose copy gets one byte
// changed (its signature then fails). `provider_content` replaces the provider's rules.
inline void make_install_folder(const fs::path& dir, const std::string& tamper = {},
                                const fs::path& provider_content = {}) {
    const fs::path stage = halvo::testing::staging_install_dir();
    const fs::path rules = provider_content.empty() ? stage / "libRvnContent.so" : provider_content;
    const std::pair<fs::path, std::string> files[] = {{stage / "libRvnProvider.so", "libRvnProvider.so"},
                                                      {stage / "libRvnRts.so", "libRvnRts.so"},
                                                      {rules, "libRvnCoreRules.so"},
                                                      {stage / "RvnContent.dat", "RvnContent.dat"},
                                                      {RVN_COMMUNICATOR_DOUBLE, "libRvnCommunicator.so"},
                                                      {stage / "libZtkScanner.so", "libZtkScanner.so"},
                                                      {stage / "libRvnProfiler.so", "libRvnProfiler.so"}};
    for (const auto& [from, to] : files) {
        fs::copy_file(from, dir / to, fs::copy_options::overwrite_existing);
        fs::copy_file(from.string() + ".sig", dir / (to + ".sig"), fs::copy_options::overwrite_existing);
        if (to == tamper) halvo::testing::tamper_file(dir / to);
    }
    ASSERT_TRUE(rvn_test::set_install_dirs(dir, stage));
}

}  // namespace ztk_test
