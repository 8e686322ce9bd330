// The bus as the service meets it in a test: a broker of its own, the install folder and
// the bus module's folder in the registry, and the consumer bus up; all down again when
// it goes. Call start() from SetUp (it asserts).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "host/bus/socket.h"
#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/Utils/orq_config.h"
#include "testing/testing.h"

namespace kol_test_support {

struct BusBroker {
    std::unique_ptr<halvo::testing::ChildProcess> broker;
    void start() {
        halvo::testing::set_env("HALVO_BUS_RECONNECT_MS", "50");
        broker = std::make_unique<halvo::testing::ChildProcess>(
            std::vector<std::string>{(halvo::testing::staging_install_dir() / "halvo-busd").string()});
        ASSERT_TRUE(halvo::testing::eventually([] { return std::filesystem::exists(host::bus::socket_path()); },
                                               std::chrono::seconds(10)))
            << broker->stderr_so_far();
        auto folder = *host::trust::system_path_from_linux(halvo::testing::staging_install_dir());
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, halvo::kOrbeltInstallSettingsKey, 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(k, u"Install Dir", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                       static_cast<DWORD>((folder.size() + 1) * 2));
        RegCloseKey(k);
        ASSERT_TRUE(set_bus_module_folder(halvo::testing::staging_install_dir()));
        halvo::IMessageBus::ForceInitialize();
    }
    ~BusBroker() {
        if (!broker) return;
        halvo::IMessageBus::ForceShutdown();
        halvo::testing::set_env("HALVO_BUS_RECONNECT_MS", std::nullopt);
    }
};

}  // namespace kol_test_support
