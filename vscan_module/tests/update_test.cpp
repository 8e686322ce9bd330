// The update manager's settings as the module reads and writes them through the update
// agent, who counts as an administrator, and the definition (DAT) state records.
#include "host/com/com.h"
#include "host/com/interfaces.h"
#include "host/crypto/scrambler.h"
#include "host/trust/system_path.h"
#include "host/updmgr/update_agent.h"
#include "host/updmgr/update_settings.h"
#include "host/xml/xml.h"
#include "service/Installer/tests/service_env.h"
#include "vscan_module/protection_provider.h"
#include "vscan_module/tests/orqmod_fixture.h"
#include "vscan_module/update_helper.h"

namespace orqmod_update_test {

using namespace orqmod_fixture;

constexpr HRESULT kInsufficientBuffer = static_cast<HRESULT>(0x8007007A);
constexpr const char16_t* kSubstitute = u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings\\Substitute";

BOOL full_admin(BOOL* protected_admin) {
    *protected_admin = FALSE;
    return TRUE;
}
BOOL protected_admin_only(BOOL* protected_admin) {
    *protected_admin = TRUE;
    return FALSE;
}

// The utility library's answer; one without the export tells nothing, so no administrator.
TEST(OrqModUsers, AdministratorsAreWhoTheUtilityLibrarySays) {
    EXPECT_EQ(halvo::detail::is_admin_answer(nullptr), 0);
    EXPECT_EQ(halvo::detail::is_admin_answer(&full_admin), 1);
    EXPECT_EQ(halvo::detail::is_admin_answer(&protected_admin_only), 0);
    if (::geteuid() == 0) {
        const auto type = halvo::get_user_type();
        ASSERT_TRUE(type.ok()) << type.code.message();
        EXPECT_EQ(type.value, halvo::user_type::administrator);
    }
}

// A private root where the agent class is the signed library of the install tree and the
// suite's utility library is found there too.
class RootOrqModUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        HALVO_REQUIRE_ROOT();
        register_agent(stage("libQvUpdAgent.so"));
        const std::u16string folder = windows_path(halvo::testing::staging_install_dir());
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Platform", u"qvutil64_install_dir", REG_SZ,
                                  folder.c_str(), static_cast<DWORD>((folder.size() + 1) * 2)),
                  ERROR_SUCCESS);
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    }
    void TearDown() override { CoUninitialize(); }

    static void register_agent(const fs::path& library) {
        auto sys = host::trust::system_path_from_linux(library);
        ASSERT_TRUE(sys);
        ASSERT_EQ(host::updmgr::register_update_agent(*sys), S_OK);
    }
    // The stored text at a path of the whole settings document ("" when there is none).
    static std::string stored(std::string_view path) {
        std::u16string xml;
        EXPECT_EQ(host::updmgr::read_update_settings(u"", xml), S_OK);
        host::xml::Document doc;
        EXPECT_TRUE(doc.load(xml)) << host::text::to_utf8(xml);
        auto node = doc.select(path);
        return node ? node.text() : std::string();
    }
    static void store_autochk(std::u16string_view value) {
        ASSERT_EQ(host::updmgr::write_update_settings(
                      u"default", u"<update-setting><package class=\"default\"><autochk>" + std::u16string(value) +
                                      u"</autochk></package></update-setting>"),
                  S_OK);
    }

    halvo::testing::PrivateRoot root_;
};

TEST_F(RootOrqModUpdate, AutomaticCheckingIsWhatTheAgentHolds) {
    SquidraUpdate_Helper helper;
    DWORD type = 0;
    // Nothing written yet: on.
    EXPECT_EQ(helper.GetAutoUpdateType(&type), S_OK);
    EXPECT_EQ(type, 3u);
    EXPECT_TRUE(halvo::is_auto_check_update_on());
    struct Case {
        const char16_t* text;
        DWORD type;
        bool on;
    } cases[] = {{u"2", 2, false}, {u"3abc", 3, true}, {u"x", 0, false}, {u"3", 3, true}};
    for (const auto& c : cases) {
        store_autochk(c.text);
        EXPECT_EQ(helper.GetAutoUpdateType(&type), S_OK);
        EXPECT_EQ(type, c.type) << host::text::to_utf8(c.text);
        EXPECT_EQ(halvo::is_auto_check_update_on(), c.on) << host::text::to_utf8(c.text);
    }
    // No agent: the type stays 3, so checking counts as on.
    ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT,
                             (u"CLSID\\" + host::win::format_guid(host::updmgr::CLSID_QvUpdateAgent)).c_str()),
              ERROR_SUCCESS);
    store_autochk(u"2");
    EXPECT_EQ(SquidraUpdate_Helper().GetAutoUpdateType(&type), E_FAIL);
    EXPECT_EQ(type, 3u);
    EXPECT_TRUE(halvo::is_auto_check_update_on());
}

// The writers' texts go into the XML escaped; what would not fit their fixed buffers is
// refused whole, never cut. Read back through the readers.
TEST_F(RootOrqModUpdate, WritersEscapeTheirTextsAndRefuseWhatDoesNotFit) {
    ASSERT_EQ(IsAdmin(), 1);
    SquidraUpdate_Helper helper;
    const std::u16string plugin = u"C:\\Program Files\\R&D <x>\\\"plug'in\".dll";
    EXPECT_EQ(helper.SetPersonalizationPlugin(plugin.c_str()), S_OK);
    EXPECT_EQ(stored("update-setting/package[@class=\"default\"]/personalization_plugin"), host::text::to_utf8(plugin));

    // The longest path that fits, then one more character.
    const std::u16string document_without_path =
        u"<?xml version=\"1.0\"?><update-setting><package class=\"default\"><personalization_plugin>"
        u"</personalization_plugin></package></update-setting>";
    const std::size_t longest = 519 - document_without_path.size();
    const std::u16string fits(longest, u'a');
    EXPECT_EQ(helper.SetPersonalizationPlugin(fits.c_str()), S_OK);
    EXPECT_EQ(stored("update-setting/package[@class=\"default\"]/personalization_plugin"), host::text::to_utf8(fits));
    for (const std::u16string& too_long : {fits + u"a", std::u16string(longest - 4, u'a') + u"&"}) {
        EXPECT_EQ(helper.SetPersonalizationPlugin(too_long.c_str()), kInsufficientBuffer);
        EXPECT_EQ(stored("update-setting/package[@class=\"default\"]/personalization_plugin"),
                  host::text::to_utf8(fits));
    }
    EXPECT_EQ(helper.SetPersonalizationPlugin(u""), S_OK);

    // Proxy texts have no limit; a missing one is written empty.
    const std::u16string servers = u"http=a&b:80;https=<c>:443";
    const std::u16string bypass(2000, u'<');
    EXPECT_EQ(helper.SetProxyInfo(servers.c_str(), nullptr, bypass.c_str()), S_OK);
    char16_t read_servers[64], read_config[64], read_bypass[2100];
    EXPECT_EQ(helper.GetProxyInfo(read_servers, sizeof read_servers, read_config, sizeof read_config, read_bypass,
                                  sizeof read_bypass),
              S_OK);
    EXPECT_EQ(std::u16string(read_servers), servers);
    EXPECT_EQ(std::u16string(read_config), u"");
    EXPECT_EQ(std::u16string(read_bypass), bypass);
    // A buffer of 10 bytes for 7 characters is refused; the node tells the size needed.
    EXPECT_EQ(helper.SetProxyInfo(u"proxy:1", u"", u""), S_OK);
    char16_t tiny[5];
    EXPECT_EQ(helper.GetProxyInfo(tiny, sizeof tiny, read_config, sizeof read_config, read_bypass, sizeof read_bypass),
              kInsufficientBuffer);
    CQvXMLutl* xml = nullptr;
    ASSERT_EQ(CQvXMLutl::Create(&xml), S_OK);
    ASSERT_EQ(xml->Load(u"<update-setting><proxyserverlist>proxy:1</proxyserverlist></update-setting>", false), S_OK);
    CQvXMLNode* root = nullptr;
    ASSERT_EQ(xml->SelectNode(u"update-setting", &root), S_OK);
    DWORD size = sizeof tiny;
    EXPECT_EQ(root->GetChildText(u"proxyserverlist", tiny, &size), kInsufficientBuffer);
    EXPECT_EQ(size, 16u);
    root->Release();
    xml->Release();

    EXPECT_EQ(helper.SetAutoUpdateType(2), S_OK);
    EXPECT_EQ(stored("update-setting/package[@class=\"default\"]/autochk"), "2");
}

// A class object of this process posing as the agent: its code lies in the unsigned test
// program. It counts what it is asked to make and makes nothing.
class PosingAgentFactory final : public IClassFactory, public IQvClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IClassFactory::iid) *ppv = static_cast<IClassFactory*>(this);
        else if (riid == IQvClassFactory::iid) *ppv = static_cast<IQvClassFactory*>(this);
        else return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void**) override {
        ++created;
        return E_UNEXPECTED;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID, void**) override {
        ++created;
        return E_UNEXPECTED;
    }
    std::atomic<ULONG> refs{1};
    std::atomic<int> created{0};
};

// The agent is only ever made through the verified creation, also for a full
// administrator: code that is not the maker's, serving the agent's class, is never asked.
TEST_F(RootOrqModUpdate, TheAgentIsMadeOnlyByTrustedCode) {
    ASSERT_EQ(IsAdmin(), 1);
    PosingAgentFactory posing;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(host::updmgr::CLSID_QvUpdateAgent, static_cast<IClassFactory*>(&posing),
                                    CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    SquidraUpdate_Helper helper;
    EXPECT_EQ(helper.SetAutoUpdateType(2), S_OK);  // no agent reached: nothing done
    DWORD type = 0;
    EXPECT_EQ(helper.GetAutoUpdateType(&type), E_FAIL);
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(posing.created.load(), 0);
    CoRevokeClassObject(cookie);
    EXPECT_EQ(stored("update-setting/package[@class=\"default\"]/autochk"), "3");
}

// The module's definition records over a broker, from the content facts of the registry.
class RootOrqModDat : public OrqModBusFixture {
protected:
    void SetUp() override {
        OrqModBusFixture::SetUp();
        auto sys = host::trust::system_path_from_linux(stage("libQvUpdAgent.so"));
        ASSERT_TRUE(sys);
        ASSERT_EQ(host::updmgr::register_update_agent(*sys), S_OK);
        dat_watcher_ = client();
        ASSERT_TRUE(dat_watcher_);
        ASSERT_EQ(dat_watcher_->subscribeFilter(u"^Core\\.Antivirus\\.DATState$", dat_.callback()),
                  Orvik::MODULE_STATUS_SUCCESS);
    }
    void TearDown() override {
        dat_watcher_.reset();
        OrqModBusFixture::TearDown();
    }
    // The DAT records so far, once there are n.
    std::vector<std::u16string> dat_records(std::size_t n) {
        std::vector<std::u16string> out;
        EXPECT_TRUE(halvo::testing::eventually(
            [&] {
                out.clear();
                for (auto& m : dat_.all()) out.push_back(m->getUserData());
                return out.size() >= n;
            },
            20s))
            << out.size() << " of " << n;
        return out;
    }
    static std::u16string record(const std::string& version, bool out_of_date, std::int64_t seconds,
                                 std::int64_t next = 0) {
        std::string r = "{\"version\":\"" + version + "\",\"dat_out_of_date\":" + (out_of_date ? "true" : "false") +
                        ",\"timestamp\":" + std::to_string(seconds * 1000);
        if (next) r += ",\"next_scheduled_update\":" + std::to_string(next * 1000);
        return host::text::to_utf16(r + "}");
    }
    static void set_dword(const char16_t* name, DWORD value) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSubstitute, name, REG_DWORD, &value, sizeof value),
                  ERROR_SUCCESS);
    }
    static void set_date(double date) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSubstitute, u"ContentInstallDate", REG_BINARY, &date,
                                  sizeof date),
                  ERROR_SUCCESS);
    }
    static void update_task_next_run(DWORD next_run) {
        const std::u16string key = u"SOFTWARE\\Tarvex\\Platform\\Scheduler\\qvupdtsk";
        auto put = [&](const char16_t* name, DWORD type, const std::string& payload) {
            std::string block;
            ASSERT_EQ(host::crypto::encode_protected_value(host::crypto::platform_value_key(), type, payload, block), 0);
            ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_BINARY, block.data(),
                                      static_cast<DWORD>(block.size())),
                      ERROR_SUCCESS);
        };
        auto number = [](DWORD v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };
        put(u"TaskType", REG_DWORD, number(3));
        put(u"TaskTrigger", REG_SZ, "daily");
        put(u"NextRun", REG_DWORD, number(next_run));
        put(u"DefaultFreq", REG_DWORD, number(1440));
    }
    static void store_autochk(std::u16string_view value) {
        ASSERT_EQ(host::updmgr::write_update_settings(
                      u"default", u"<update-setting><package class=\"default\"><autochk>" + std::u16string(value) +
                                      u"</autochk></package></update-setting>"),
                  S_OK);
    }

    Inbox dat_;
    std::unique_ptr<Orvik::MessageBus> dat_watcher_;
};

TEST_F(RootOrqModDat, TheRecordFollowsTheContentFactsAndTheUpdateSetting) {
    HALVO_REQUIRE_ROOT();
    const double installed = Orvik::ProtectionProvider::now() - 10;
    const std::int64_t seconds = Orvik::ProtectionProvider::toUnixSeconds(installed);
    set_dword(u"ContentMajorVersion", 7);
    set_dword(u"ContentMinorVersion", 4321);
    set_date(installed);
    update_task_next_run(4000000000u);
    LoadedModule m;
    ASSERT_TRUE(m.run());

    // Automatic checking on: ten days old is not out of date, and the next update is told.
    send({"Core.Antivirus.RefreshDATState", "{}"});
    EXPECT_EQ(dat_records(1).back(), record("7.4321", false, seconds, 4000000000));

    // Off: out of date, no next update; the updater's notice publishes the change once.
    store_autochk(u"2");
    send({"Core.Update.State", "{}"});
    EXPECT_EQ(dat_records(2).back(), record("7.4321", true, seconds));
    send({"Core.Update.State", "{}", "Core.Antivirus.RefreshDATState", "{}"});
    auto got = dat_records(3);
    ASSERT_EQ(got.size(), 3u);  // the notice without a change published nothing before it
    EXPECT_EQ(got[2], record("7.4321", true, seconds));

    // A week old but checking on: not out of date; no content facts at all: epoch.
    store_autochk(u"3");
    const double week_ago = Orvik::ProtectionProvider::now() - 8;
    set_date(week_ago);
    ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kSubstitute, u"ContentMajorVersion"), ERROR_SUCCESS);
    send({"Core.Update.State", "{}"});
    got = dat_records(4);
    EXPECT_EQ(got[3], record("0.4321", false, Orvik::ProtectionProvider::toUnixSeconds(week_ago), 4000000000));
}

// A process that is no full administrator (here: its utility library cannot be found, so
// nobody says it is) writes through the platform's surrogate host, which makes the agent
// inside halvo-platformd; without the platform nothing is written and the writer still
// answers S_OK.
TEST_F(RootOrqModDat, WithoutFullAdministratorRightsTheWriterGoesThroughTheSurrogate) {
    HALVO_REQUIRE_ROOT();
    const fs::path writer = halvo::testing::test_binary_dir() / "orqmod-writer" / "orqmod_update_writer";
    auto written = [] {
        std::u16string xml;
        EXPECT_EQ(host::updmgr::read_update_settings(u"default", xml), S_OK);
        host::xml::Document doc;
        EXPECT_TRUE(doc.load(xml));
        return doc.select("update-setting/package[@class=\"default\"]/autochk").text();
    };
    auto r = halvo::testing::run({writer.string(), "2"}, {}, 30s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "admin 0 hr 0x00000000\n") << r.err;
    EXPECT_EQ(written(), "2");

    platform_.reset();
    r = halvo::testing::run({writer.string(), "1"}, {}, 30s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "admin 0 hr 0x00000000\n") << r.err;
    EXPECT_EQ(written(), "2");
}

// A content update of the service's installation leaves the facts, and the module shows them.
TEST_F(RootOrqModDat, AfterAContentUpdateTheRecordShowsItsFacts) {
    HALVO_REQUIRE_ROOT();
    const std::u16string folder = windows_path(halvo::testing::staging_install_dir());
    service_env::set_string(u"Software\\Tarvex\\VyrAV", u"InstallDir", folder);
    service_env::set_string(u"Software\\Tarvex\\Kernix", u"szInstallDir64", folder);
    const double before = Orvik::ProtectionProvider::now();
    const std::string program = service_env::program();
    auto r = halvo::testing::run({program, "-i", program}, {}, 120s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    DWORD major = 0, minor = 0, type = 0, size = sizeof major;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kSubstitute, u"ContentMajorVersion", RRF_RT_ANY, &type, &major, &size),
              ERROR_SUCCESS);
    size = sizeof minor;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kSubstitute, u"ContentMinorVersion", RRF_RT_ANY, &type, &minor, &size),
              ERROR_SUCCESS);
    double date = 0;
    size = sizeof date;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kSubstitute, u"ContentInstallDate", RRF_RT_ANY, &type, &date, &size),
              ERROR_SUCCESS);
    EXPECT_GE(date, before - 1.0 / 1440);
    LoadedModule m;
    ASSERT_TRUE(m.run());
    send({"Core.Antivirus.RefreshDATState", "{}"});
    EXPECT_EQ(dat_records(1).back(), record(std::to_string(major) + "." + std::to_string(minor), false,
                                            Orvik::ProtectionProvider::toUnixSeconds(date)));
}

}  // namespace orqmod_update_test
