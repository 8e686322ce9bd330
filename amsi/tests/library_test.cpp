// The library's exports and the provider object, without a service to ask.
#include <gtest/gtest.h>

#include <fstream>

#include "amsi/tests/amsi_link_library.h"
#include "amsi/tests/test_stream.h"
#include "host/com/com.h"
#include "host/com/registration.h"
#include "host/registry/registry.h"
#include "host/resources/resources.h"
#include "service/Installer/tests/service_env.h"

namespace amsi_test {
namespace {

constexpr const char16_t* kProviderKey =
    u"SOFTWARE\\Microsoft\\AMSI\\Providers\\{E6CF50BC-485D-41DE-A703-14D3E95C0146}";
constexpr const char16_t* kSettingsKey = u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\Kol";

bool key_exists(HKEY root, const char16_t* path) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

TEST(AmsiLinkLibrary, ExportsAndTheUnregistrationGuard) {
    halvo::testing::PrivateRoot root;
    AmsiLinkLibrary lib;
    ASSERT_TRUE(lib.loaded()) << GetLastError();
    EXPECT_EQ(lib.export_of<HRESULT()>("DllCanUnloadNow")(), S_OK);

    // The guard: a Win32 failure comes back as an HRESULT failure, and nothing goes.
    struct Case {
        const char* what;
        std::function<void()> prepare;
        HRESULT expected;
        bool kept;
    } cases[] = {
        {"no settings key", [] {}, static_cast<HRESULT>(0x80070002), true},
        {"protection as a number", [] { service_env::set_dword(kSettingsKey, u"amsi_dll_protection", 0); },
         static_cast<HRESULT>(0x80070005), true},
        {"protection as text does not count",
         [] { service_env::set_string(kSettingsKey, u"amsi_dll_protection", u"1"); }, S_OK, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(lib.register_server(), S_OK);
        ASSERT_TRUE(key_exists(HKEY_LOCAL_MACHINE, kProviderKey));
        ASSERT_TRUE(key_exists(HKEY_CLASSES_ROOT, u"TypeLib\\{4F272548-6F6E-4EDE-8B0C-C0EAE413D191}"));
        c.prepare();
        EXPECT_EQ(lib.unregister_server(), c.expected);
        EXPECT_EQ(key_exists(HKEY_LOCAL_MACHINE, kProviderKey), c.kept);
        EXPECT_EQ(key_exists(HKEY_CLASSES_ROOT, u"TypeLib\\{4F272548-6F6E-4EDE-8B0C-C0EAE413D191}"), c.kept);
        // The providers key itself stays.
        EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\AMSI\\Providers"));
    }
    auto install = lib.export_of<HRESULT(BOOL, LPCWSTR)>("DllInstall");
    EXPECT_EQ(install(TRUE, u"USER"), S_OK);
    EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, kProviderKey));
    EXPECT_EQ(install(FALSE, nullptr), S_OK);
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, kProviderKey));

    char16_t name[32] = {};
    EXPECT_EQ(LoadStringW(lib.module(), halvo::amsi::IDS_PROJNAME, name, 32), 8);
    EXPECT_EQ(std::u16string(name), u"AmsiLink");

    void* unknown = nullptr;
    auto get = lib.export_of<HRESULT(REFCLSID, REFIID, void**)>("DllGetClassObject");
    EXPECT_EQ(get(IAMScannerAPI::iid, IID_IClassFactory, &unknown), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(get(CLSID_AMScannerAPI, IID_IClassFactory, nullptr), E_POINTER);
}

TEST(AmsiLinkLibrary, TheObjectAnswersItsInterfaces) {
    halvo::testing::PrivateRoot root;
    AmsiLinkLibrary lib;
    ASSERT_TRUE(lib.loaded()) << GetLastError();
    IAntimalwareProvider* provider = lib.create<IAntimalwareProvider>();
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(lib.export_of<HRESULT()>("DllCanUnloadNow")(), S_FALSE);
    for (const IID& iid : {IID_IUnknown, IID_IDispatch, IAMScannerAPI::iid, IOfficeAntiVirus::iid, IAntimalware::iid}) {
        IUnknown* other = nullptr;
        EXPECT_EQ(provider->QueryInterface(iid, reinterpret_cast<void**>(&other)), S_OK);
        if (other) other->Release();
    }
    LPWSTR name = nullptr;
    ASSERT_EQ(provider->DisplayName(&name), S_OK);
    EXPECT_EQ(std::u16string(name), u"Tarvex Halvo");
    CoTaskMemFree(name);
    EXPECT_EQ(provider->Scan(nullptr, nullptr), E_INVALIDARG);

    IAntimalware* antimalware = nullptr;
    ASSERT_EQ(provider->QueryInterface(IAntimalware::iid, reinterpret_cast<void**>(&antimalware)), S_OK);
    IAntimalwareProvider* handed = nullptr;
    EXPECT_EQ(antimalware->Scan(nullptr, nullptr, &handed), E_INVALIDARG);
    EXPECT_NE(handed, nullptr);
    if (handed) handed->Release();
    antimalware->Release();

    IOfficeAntiVirus* office = nullptr;
    ASSERT_EQ(provider->QueryInterface(IOfficeAntiVirus::iid, reinterpret_cast<void**>(&office)), S_OK);
    EXPECT_EQ(office->Scan(nullptr), static_cast<HRESULT>(0x80070002));
    MSOAVINFO storage{};
    storage.cbsize = sizeof storage;
    EXPECT_EQ(office->Scan(&storage), S_OK);
    office->Release();
    provider->Release();
    EXPECT_EQ(lib.export_of<HRESULT()>("DllCanUnloadNow")(), S_OK);
}

// COM makes the object in process from the class key, through the verified load; a
// copy whose bytes changed after signing is not loaded.
TEST(AmsiLinkLibrary, ComLoadsItFromTheClassKeyAndRefusesATamperedCopy) {
    halvo::testing::PrivateRoot root;
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    const auto tampered = root.root() / "libAmsiLink.so";
    std::filesystem::copy_file(halvo::testing::staging_install_dir() / "libAmsiLink.so", tampered);
    std::filesystem::copy_file(halvo::testing::staging_install_dir() / "libAmsiLink.so.sig",
                               root.root() / "libAmsiLink.so.sig");
    {
        std::fstream f(tampered, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096);
        f.put('\x5a');
    }
    struct Case {
        std::u16string server;
        HRESULT expected;
    } cases[] = {{library_path(), S_OK}, {*host::trust::system_path_from_linux(tampered), CO_E_DLLNOTFOUND}};
    for (const auto& c : cases) {
        ASSERT_EQ(host::com::register_class({CLSID_AMScannerAPI, u"AMScannerAPI", c.server}), S_OK);
        IAntimalwareProvider* provider = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_AMScannerAPI, nullptr, CLSCTX_INPROC_SERVER, IAntimalwareProvider::iid,
                                   reinterpret_cast<void**>(&provider)),
                  c.expected);
        if (provider) provider->Release();
    }
    host::com::unregister_class(CLSID_AMScannerAPI);
    CoUninitialize();
}

// With no service every call lets the content through, with no verdict.
TEST(AmsiLinkLibrary, WithoutTheServiceNothingIsDetected) {
    halvo::testing::PrivateRoot root;
    AmsiLinkLibrary lib;
    ASSERT_TRUE(lib.loaded()) << GetLastError();
    IAntimalwareProvider* provider = lib.create<IAntimalwareProvider>();
    ASSERT_NE(provider, nullptr);
    TestStream stream(service_env::kEicar, sizeof service_env::kEicar - 1);
    AMSI_RESULT result = AMSI_RESULT_DETECTED;
    EXPECT_EQ(provider->Scan(&stream, &result), S_OK);
    EXPECT_EQ(result, AMSI_RESULT_NOT_DETECTED);
    EXPECT_EQ(provider->Scan(&stream, nullptr), S_OK);
    IOfficeAntiVirus* office = nullptr;
    ASSERT_EQ(provider->QueryInterface(IOfficeAntiVirus::iid, reinterpret_cast<void**>(&office)), S_OK);
    MSOAVINFO info{};
    info.cbsize = sizeof info;
    info.fPath = 1;
    char16_t path[] = u"C:\\tmp\\document.docx";
    info.u.pwzFullPath = path;
    EXPECT_EQ(office->Scan(&info), S_OK);
    office->Release();
    provider->Release();
}

}  // namespace
}  // namespace amsi_test
