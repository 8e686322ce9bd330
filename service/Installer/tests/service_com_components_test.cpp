#include <gtest/gtest.h>

#include <algorithm>

#include "service/Installer/install_manager.h"
#include "service/Installer/service_com_components.h"
#include "host/amsi/tests/provider/test_provider.h"
#include "host/loader/loader.h"
#include "host/obmap/obmap.h"
#include "service/ComponentManager/com_utils.h"
#include "host/com/com.h"
#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "host/win/guid.h"
#include "testing/testing.h"

namespace service_com_components_test {

using journal = std::vector<std::string>;

// A server that writes what happens to it into the journal.
class ServerDouble final : public halvo::yss_com_component {
public:
    ServerDouble(std::string name, journal& j, int start_error, int register_error, bool throws)
        : name_(std::move(name)), j_(j), start_error_(start_error), register_error_(register_error), throws_(throws) {}
    ~ServerDouble() override { j_.push_back("delete " + name_); }
    void start(std::error_code& error) override {
        j_.push_back("start " + name_);
        if (throws_) throw std::runtime_error("boom");
        error = start_error_ ? std::error_code(start_error_, std::system_category()) : std::error_code();
    }
    std::error_code register_server() override {
        j_.push_back("register " + name_);
        return register_error_ ? std::error_code(register_error_, std::system_category()) : std::error_code();
    }
    std::error_code unregister_server() override {
        j_.push_back("unregister " + name_);
        return {};
    }

private:
    std::string name_;
    journal& j_;
    int start_error_, register_error_;
    bool throws_;
};

struct Behaviour {
    bool built = true;
    int start_error = 0;
    int register_error = 0;
    bool throws = false;
};

// The three servers' factories replaced by doubles for one test, restored afterwards, on
// a private root (registration also writes the provider's class key there).
struct Servers {
    halvo::testing::PrivateRoot root;
    // No provider library unless a test puts one there: the staged AmsiLink needs a
    // program that exports its host calls.
    halvo::testing::TempDir install{"halvo-com-install"};
    journal j;
    std::vector<std::pair<std::u16string, halvo::yss_com_factory>> saved;
    Servers(Behaviour ods, Behaviour announcer, Behaviour repair) {
        halvo::testing::set_env("HALVO_INSTALL", install.path().c_str());  // the private root puts it back
        for (auto [name, short_name, b] : {std::tuple{halvo::kOdsComServer, "ods", ods},
                                           std::tuple{halvo::kAnnouncerComServer, "announcer", announcer},
                                           std::tuple{halvo::kRepairComServer, "repair", repair}}) {
            halvo::yss_com_factory f;
            if (b.built)
                f = [this, n = std::string(short_name), b = b] {
                    return halvo::make_success_result<std::unique_ptr<halvo::yss_com_component>>(
                        std::make_unique<ServerDouble>(n, j, b.start_error, b.register_error, b.throws));
                };
            saved.emplace_back(name, halvo::set_yss_com_factory(name, std::move(f)));
        }
    }
    ~Servers() {
        for (auto& [name, f] : saved) halvo::set_yss_com_factory(name, std::move(f));
    }
};

}  // namespace service_com_components_test

using namespace service_com_components_test;

TEST(ServiceComComponents, StartInOrderAndGoInReverse) {
    Servers s({}, {}, {});
    {
        auto made = halvo::make_service_com_components();
        ASSERT_FALSE(made.code) << made.code.message();
        EXPECT_EQ(s.j, (journal{"start ods", "start announcer", "start repair"}));
    }
    EXPECT_EQ(s.j, (journal{"start ods", "start announcer", "start repair", "delete repair", "delete announcer",
                            "delete ods"}));
}

TEST(ServiceComComponents, AFailingServerStopsTheSequenceAndTakesTheOthersDown) {
    Servers s({}, {.start_error = 5}, {});
    auto made = halvo::make_service_com_components();
    EXPECT_EQ(made.code.value(), 5);
    EXPECT_EQ(made.value, nullptr);
    // The repair server was made but never started; all three are gone.
    EXPECT_EQ(s.j, (journal{"start ods", "start announcer", "delete repair", "delete announcer", "delete ods"}));

    Servers t({.throws = true}, {}, {});
    auto thrown = halvo::make_service_com_components();
    EXPECT_EQ(thrown.code, std::error_code(105, std::generic_category()));
}

// Every server is needed: a program lacking any of the three starts none of them, and its
// registration and unregistration stop at the missing one with 1627.
TEST(ServiceComComponents, AMissingServerFailsStartAndRegistration) {
    const struct {
        Behaviour ods, announcer, repair;
        journal registered;
    } cases[] = {
        {{.built = false}, {}, {}, {}},
        {{}, {.built = false}, {}, {"ods"}},
        {{}, {}, {.built = false}, {"ods", "announcer"}},
    };
    for (const auto& c : cases) {
        Servers s(c.ods, c.announcer, c.repair);
        SCOPED_TRACE(c.registered.size());
        auto made = halvo::make_service_com_components();
        EXPECT_EQ(made.code, halvo::yss_com_missing());
        EXPECT_EQ(made.value, nullptr);
        // Nothing was started; the servers made before the missing one are deleted again.
        EXPECT_TRUE(std::none_of(s.j.begin(), s.j.end(), [](const std::string& e) { return e.rfind("start ", 0) == 0; }))
            << ::testing::PrintToString(s.j);
        s.j.clear();
        EXPECT_EQ(halvo::InstallManager().RegisterAllComServers(), 1627u);
        EXPECT_EQ(halvo::InstallManager().UnregisterAllComServers(), 1627u);
        journal expected;
        for (const char* step : {"register ", "unregister "})
            for (const auto& name : c.registered) {
                expected.push_back(step + name);
                expected.push_back("delete " + name);
            }
        EXPECT_EQ(s.j, expected);
    }
}

TEST(ServiceComComponents, RegistrationNeedsEveryServerInOrder) {
    {
        Servers s({}, {}, {});
        EXPECT_EQ(halvo::InstallManager().RegisterAllComServers(), 0u);
        EXPECT_EQ(s.j, (journal{"register ods", "delete ods", "register announcer", "delete announcer",
                                "register repair", "delete repair"}));
    }
    {
        Servers s({}, {.register_error = 5}, {});
        EXPECT_EQ(halvo::InstallManager().RegisterAllComServers(), 1627u);
        EXPECT_EQ(s.j, (journal{"register ods", "delete ods", "register announcer", "delete announcer"}));
    }
}

namespace service_com_components_test {

// The provider's class key, or its value; nullopt when absent.
std::optional<std::u16string> class_value(const CLSID& clsid, const char16_t* name) {
    const std::u16string key = u"CLSID\\" + host::win::format_guid(clsid) + u"\\InprocServer32";
    WCHAR data[1024];
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::u16string(data);
}
std::optional<std::u16string> amsi_class_value(const char16_t* name) { return class_value(halvo::kAmsiLinkClsid, name); }

// The install folder with the test provider library as libAmsiLink.so, held loaded by the
// test so that its counters outlive each registration call.
struct InstalledProvider {
    halvo::testing::TempDir dir{"halvo-amsi-install"};
    std::u16string path;
    HMODULE module = nullptr;
    amsi_test::LastScan* calls = nullptr;
    amsi_test::SetUnregisterResultFn set_unregister_result = nullptr;
    InstalledProvider() {
        const auto lib = dir / "libAmsiLink.so";
        std::filesystem::copy_file(HALVO_AMSI_TEST_PROVIDER, lib);
        std::filesystem::copy_file(std::string(HALVO_AMSI_TEST_PROVIDER) + ".sig", std::filesystem::path(lib) += ".sig");
        halvo::testing::set_env("HALVO_INSTALL", dir.path().c_str());  // the private root puts it back
        path = host::trust::system_path_from_linux(lib).value();
        module = LoadLibraryExW(path.c_str(), nullptr, 0);
        if (!module) return;
        calls = reinterpret_cast<amsi_test::LastScanFn>(GetProcAddress(module, "AmsiTestLastScan"))();
        set_unregister_result = reinterpret_cast<amsi_test::SetUnregisterResultFn>(
            GetProcAddress(module, "AmsiTestSetUnregisterResult"));
        *calls = amsi_test::LastScan{};
        set_unregister_result(S_OK);
    }
    ~InstalledProvider() {
        if (module) FreeLibrary(module);
    }
};

}  // namespace service_com_components_test

// The provider's class comes first: written with the install folder's library and
// registered by it, also when a failing server fails the rest.
TEST(ServiceComComponents, TheAmsiProviderIsRegisteredFirst) {
    Servers s({}, {}, {.register_error = 5});
    InstalledProvider provider;
    ASSERT_NE(provider.module, nullptr);
    EXPECT_EQ(halvo::InstallManager().RegisterAllComServers(), 1627u);
    EXPECT_EQ(amsi_class_value(nullptr), provider.path);
    EXPECT_EQ(amsi_class_value(u"ThreadingModel"), u"Both");
    EXPECT_EQ(provider.calls->registered, 1);

    // Unregistration: a library that refuses keeps its class; one that agrees loses it.
    provider.set_unregister_result(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(halvo::InstallManager().UnregisterAllComServers(), 1627u);
    EXPECT_EQ(provider.calls->unregistered, 1);
    EXPECT_EQ(amsi_class_value(nullptr), provider.path);
    provider.set_unregister_result(S_OK);
    EXPECT_EQ(halvo::InstallManager().UnregisterAllComServers(), 0u);
    EXPECT_EQ(provider.calls->unregistered, 2);
    EXPECT_EQ(amsi_class_value(nullptr), std::nullopt);
}

// Without the library (not built yet) the step writes nothing and fails nothing.
TEST(ServiceComComponents, NoAmsiProviderLibraryIsNoFailure) {
    Servers s({}, {}, {});
    halvo::testing::TempDir empty("halvo-amsi-install");
    halvo::testing::set_env("HALVO_INSTALL", empty.path().c_str());  // the private root puts it back
    EXPECT_EQ(halvo::InstallManager().RegisterAllComServers(), 0u);
    EXPECT_EQ(amsi_class_value(nullptr), std::nullopt);
    EXPECT_EQ(halvo::InstallManager().UnregisterAllComServers(), 0u);
}

// The infection report's map server is registered with the install folder's library, so
// that the security history creates it for a detection's report (through the verified
// factory, as the service does); uninstall removes the class.
TEST(ServiceComComponents, TheInfectionMapIsRegisteredWithTheInstalledLibrary) {
    Servers s({}, {}, {});
    const auto lib = s.install / "libobmap.so";
    const auto staged = halvo::testing::PrivateRoot::install() / "libobmap.so";
    std::filesystem::copy_file(staged, lib);
    std::filesystem::copy_file(std::filesystem::path(staged) += ".sig", std::filesystem::path(lib) += ".sig");
    const auto path = host::trust::system_path_from_linux(lib);
    ASSERT_TRUE(path);
    EXPECT_EQ(halvo::InstallManager().RegisterAllComServers(), 0u);
    EXPECT_EQ(class_value(host::obmap::CLSID_QvObMap, nullptr), *path);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        auto made = halvo::com_utils::make_co_instance<host::obmap::IQvObMapReport>(host::obmap::CLSID_QvObMap,
                                                                                   CLSCTX_ALL, true);
        EXPECT_FALSE(made.error.value()) << made.error.message();
        EXPECT_TRUE(made.object);
    }
    CoUninitialize();
    EXPECT_EQ(halvo::InstallManager().UnregisterAllComServers(), 0u);
    EXPECT_EQ(class_value(host::obmap::CLSID_QvObMap, nullptr), std::nullopt);
}
