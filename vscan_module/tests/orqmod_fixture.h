// Shared by the module's tests: the library loaded as the module host loads it (with the
// host's own bus connection), a module running over a broker, messages as the broker
// stamps them, and senders that are other processes (as root, as the service, as a user).
#pragma once

#include <sys/stat.h>

#include "host/bus/identity.h"
#include "host/loader/loader.h"
#include "platform/messaging/tests/messaging_fixture.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Installer/tests/service_env.h"
#include "vscan_module/module_host.h"
#include "vscan_module/orqmod.h"

namespace orqmod_fixture {

using namespace messaging_fixture;
namespace abi = host::bus::abi;

template <class F>
F symbol(HMODULE module, const char* name) {
    return reinterpret_cast<F>(::GetProcAddress(module, name));
}

inline Orvik::MODULE_STATUS manager_callback(void*, const char16_t*, std::uintptr_t, const char16_t*) { return 0; }

// The library and the host's bus module, loaded as the module host loads them.
struct LoadedModule {
    HMODULE orqmod = nullptr;
    HMODULE bus = nullptr;
    const Orvik::ModuleFunctions* table = nullptr;
    const abi::MessageBusFunctions* bus_table = nullptr;
    abi::Handle bus_handle = nullptr;
    Orvik::ModuleHandle* handle = nullptr;

    LoadedModule() {
        auto r = host::loader::load_library(stage("libOrqMod.so"));
        EXPECT_TRUE(r.module) << "error " << r.error << " trust " << std::hex << r.trust;
        orqmod = r.module;
        if (orqmod) table = symbol<const Orvik::ModuleFunctions* (*)()>(orqmod, "CreateObject")();
    }
    bool open_bus() {
        auto r = host::loader::load_library(stage(abi::kModuleFileName));
        bus = r.module;
        if (!bus) return false;
        bus_table = static_cast<const abi::MessageBusFunctions*>(
            symbol<abi::CreateObjectFn>(bus, "CreateObject")(abi::kInterfaceVersion));
        return bus_table && bus_table->get_handle(&bus_handle) == abi::MODULE_STATUS_SUCCESS;
    }
    // NewModule, InitializeModuleV2 and StartModule, as the module host runs them.
    bool run() {
        if (!table || !open_bus()) return false;
        if (table->NewModule(&handle, u"OrqMod") != 0) return false;
        return table->InitializeModuleV2(handle, u"OrqMod", u"", 0, nullptr, nullptr, nullptr, manager_callback,
                                         bus_handle, bus_table) == 0 &&
               table->StartModule(handle) == 0;
    }
    ~LoadedModule() {
        if (handle) {
            EXPECT_EQ(table->StopModule(handle), 0u);
            EXPECT_EQ(table->UninitializeModule(handle), 0u);
            EXPECT_EQ(table->DestroyModule(handle), 0u);
        }
        if (bus_handle) bus_table->release_handle(bus_handle);
        if (bus) ::FreeLibrary(bus);
        if (orqmod) ::FreeLibrary(orqmod);
    }
};

inline fs::path sender_program() { return halvo::testing::test_binary_dir() / "orqmod_test_sender"; }

// A message as the broker delivers it from a sender of this identity.
inline Orvik::Message::Ptr_t stamped(const std::u16string& topic, const std::u16string& payload, bool admin,
                                     std::uint32_t uid = 0, const char* service = "") {
    auto m = Orvik::Message::create(topic, u"tester", payload);
    host::bus::SenderIdentity id;
    id.layout = host::bus::kIdentityLayout;
    id.uid = uid;
    id.flags = static_cast<std::uint16_t>((admin ? host::bus::kSenderAdmin : 0) | (uid == 0 ? host::bus::kSenderRoot : 0));
    std::snprintf(id.service_name, sizeof id.service_name, "%s", service);
    host::bus::stamp_identity(m->getHeader(), id);
    return m;
}

// A broker, the platform service (settings manager) and the module in bus mode.
class OrqModBusFixture : public MessagingFixture {
protected:
    void SetUp() override {
        MessagingFixture::SetUp();
        const DWORD one = 1;
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt", 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"useKolMessagingAPI", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                                 sizeof one),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        // Where the suite's configuration library is found.
        const std::u16string folder = windows_path(halvo::testing::staging_install_dir());
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir",
                                  REG_SZ, folder.c_str(), static_cast<DWORD>((folder.size() + 1) * 2)),
                  ERROR_SUCCESS);
        start_platform();
        watcher_ = client();
        ASSERT_TRUE(watcher_);
        ASSERT_EQ(watcher_->subscribeFilter(u"^(kol\\.|Core\\.Antivirus\\.(ScanProgress|ODSThreat|RTSState|EmailScanState|RTSExclusion|ScheduledState|LastScanTime))", inbox_.callback()),
                  Orvik::MODULE_STATUS_SUCCESS);
    }
    void TearDown() override {
        watcher_.reset();
        MessagingFixture::TearDown();
    }

    // Publishes the pairs in order from one connection of another process.
    void send(std::vector<std::string> pairs, std::map<std::string, std::string> env = {}) {
        pairs.insert(pairs.begin(), sender_program().string());
        ChildProcess::Options o;
        o.env = std::move(env);
        auto r = halvo::testing::run(pairs, o, 30s);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    // The same as a user who is no administrator.
    void send_as_user(std::vector<std::string> pairs) {
        if (!user_folder_) {
            open_root_to_everyone();
            user_folder_.emplace("halvo-orqmod-user");
            ASSERT_EQ(chmod(user_folder_->path().c_str(), 0755), 0);
            for (const fs::path& f : {sender_program(), stage("libMessageBus.so"), stage("libMessageBus.so.sig")})
                fs::copy_file(f, user_folder_->path() / f.filename());
        }
        pairs.insert(pairs.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                     (user_folder_->path() / sender_program().filename()).string()});
        auto r = halvo::testing::run(pairs, {}, 30s);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    // The protection service of the staging tree installed, on-access on as an installed
    // product has it; the caller runs it.
    void install_service() {
        const std::u16string folder = windows_path(halvo::testing::staging_install_dir());
        service_env::set_string(u"Software\\Tarvex\\VyrAV", u"InstallDir", folder);
        service_env::set_string(u"Software\\Tarvex\\Kernix", u"szInstallDir64", folder);
        service_env::enable_text_log(root_, 1);
        ASSERT_TRUE(halvo::yss_kol_settings_persistence().SetValue(u"OASEnabled", halvo::setting_value::of_bool(true)));
        const std::string program = service_env::program();
        ASSERT_EQ(halvo::testing::run({program, "-i", program}).exit_code, 0);
    }
    // halvo-modhost as scripts/run starts it (`prefix` runs it otherwise), once it answers:
    // a RefreshRTSState gets its record.
    std::unique_ptr<ChildProcess> start_modhost(std::vector<std::string> prefix = {}) {
        prefix.push_back(stage("halvo-modhost").string());
        auto host = std::make_unique<ChildProcess>(prefix);
        auto answers = [&] {
            std::size_t n = 0;
            for (auto& m : inbox_.all()) n += m->getName() == u"Core.Antivirus.RTSState";
            return n;
        };
        const std::size_t before = answers();
        const bool up = halvo::testing::eventually(
            [&] {
                send({"Core.Antivirus.RefreshRTSState", "{}"});
                return answers() > before;
            },
            60s, 200ms);
        EXPECT_TRUE(up) << host->stderr_so_far();
        return host;
    }

    // The watched messages up to and including the first of this topic (waits for it).
    std::vector<Orvik::Message::Ptr_t> until(const std::u16string& topic, std::size_t skip = 0) {
        std::vector<Orvik::Message::Ptr_t> out;
        const bool seen = halvo::testing::eventually(
            [&] {
                out.clear();
                std::size_t i = 0;
                for (auto& m : inbox_.all()) {
                    if (i++ < skip) continue;
                    out.push_back(m);
                    if (m->getName() == topic) return true;
                }
                return false;
            },
            20s);
        EXPECT_TRUE(seen) << "no " << host::text::to_utf8(topic);
        return out;
    }
    // The first n watched messages of this topic, leaving out all others (waits for them).
    std::vector<Orvik::Message::Ptr_t> records(const std::u16string& topic, std::size_t n) {
        std::vector<Orvik::Message::Ptr_t> out;
        const bool seen = halvo::testing::eventually(
            [&] {
                out.clear();
                for (auto& m : inbox_.all())
                    if (m->getName() == topic) out.push_back(m);
                return out.size() >= n;
            },
            20s);
        EXPECT_TRUE(seen) << out.size() << " of " << n << " " << host::text::to_utf8(topic);
        return out;
    }
    static std::vector<std::u16string> topics(const std::vector<Orvik::Message::Ptr_t>& messages) {
        std::vector<std::u16string> out;
        for (auto& m : messages) out.push_back(m->getName());
        return out;
    }

    Inbox inbox_;
    std::unique_ptr<Orvik::MessageBus> watcher_;
    std::optional<halvo::testing::TempDir> user_folder_;
};

// The same with the module object itself in this process, its requests handed to it
// directly as the broker would stamp them.
class OrqModObjectFixture : public OrqModBusFixture {
protected:
    void SetUp() override {
        OrqModBusFixture::SetUp();
        module_ = std::make_unique<Orvik::OrqModImpl>(nullptr);
        ASSERT_TRUE(module_->usesBus());
        std::shared_ptr<Orvik::MessageBus> bus(client());
        ASSERT_EQ(module_->baseInitialize(u"OrqMod", u"", {},
                                          std::make_shared<Orvik::internal::ModuleManagerShim>(nullptr, manager_callback),
                                          bus),
                  0u);
    }
    void TearDown() override {
        if (module_) module_->stop();
        module_.reset();
        OrqModBusFixture::TearDown();
    }
    Orvik::Message::Ptr_t admin(const std::u16string& topic, const std::u16string& payload = u"{}") {
        return stamped(topic, payload, true);
    }
    std::size_t count(const std::u16string& topic) {
        std::size_t n = 0;
        for (auto& m : inbox_.all()) n += m->getName() == topic;
        return n;
    }
    std::unique_ptr<Orvik::OrqModImpl> module_;
};

}  // namespace orqmod_fixture
