// The five exports of a self-registering COM library.
#include <atomic>
#include <map>
#include <string>
#include <memory>
#include <mutex>

#include "amsi/provider.h"
#include "host/com/registration.h"
#include "host/loader/loader.h"
#include "host/registry/registry.h"
#include "host/text/case.h"
#include "platform/core/logging.h"

// C linkage keeps the exported names unmangled, so a caller can look them up by name, and default
// visibility puts them in the library's export table.
#define AMSI_EXPORT extern "C" __attribute__((visibility("default")))

namespace halvo::amsi {
namespace {

// The single factory has no count of its own: AddRef and Release move the module lock count, so a
// client that still holds a factory pointer makes DllCanUnloadNow answer S_FALSE.
class ClassFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The factory lives as long as the library; references to it count as locks.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++module_lock_count()); }
    // Reaching zero deletes nothing here, because the object belongs to the `factory` pointer
    // below.
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--module_lock_count()); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        return create_scanner_api(outer, riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock)
            ++module_lock_count();
        else
            --module_lock_count();
        return S_OK;
    }
};

std::mutex factory_lock;
std::unique_ptr<ClassFactory> factory;

// The function's own address identifies the module that contains it, so resources and path come
// from this library and not from the host executable. The unchanged-refcount flag means the handle
// needs no FreeLibrary.
HMODULE own_module() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&own_module), &self);
    return self;
}

std::u16string own_file(HMODULE self) {
    std::u16string path(4096, u'\0');
    const DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    // A truncated name makes the call return the full buffer size, so 4096 is treated like the
    // failure value 0 and gives an empty path instead of a cut one.
    path.resize(n < path.size() ? n : 0);
    return path;
}

// The text must stay equal to APPID_AmsiLink in amsi_link.h, since the registry scripts receive
// this copy.
const std::map<std::u16string, std::u16string> kReplacements{{u"APPID", u"{4D48D690-256D-4138-AEF9-D5DA565A2081}"}};

HRESULT register_type_library(const std::u16string& path) {
    ITypeLib* lib = nullptr;
    // REGKIND_NONE only loads the library; registering it is the separate call below, whose result
    // is returned.
    HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib);
    if (FAILED(hr) || !lib) return FAILED(hr) ? hr : TYPE_E_CANTLOADLIBRARY;
    hr = RegisterTypeLib(lib, path.c_str(), nullptr);
    lib->Release();
    return hr;
}

}  // namespace
}  // namespace halvo::amsi

using namespace halvo::amsi;

AMSI_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (clsid != CLSID_AMScannerAPI) return CLASS_E_CLASSNOTAVAILABLE;
    ClassFactory* made;
    {
        std::lock_guard lock(factory_lock);
        // The lock lets concurrent first callers share one factory. The nothrow form turns a lack
        // of memory into E_OUTOFMEMORY instead of an exception leaving a C export.
        if (!factory) factory.reset(new (std::nothrow) ClassFactory());
        made = factory.get();
    }
    if (!made) return E_OUTOFMEMORY;
    // QueryInterface takes the reference that the caller must later release.
    return made->QueryInterface(riid, ppv);
}

AMSI_EXPORT HRESULT DllCanUnloadNow() { return module_lock_count().load() == 0 ? S_OK : S_FALSE; }

// Stops at the first failing step and leaves the earlier ones in place; DllInstall is the caller
// here that then attempts an undo.
AMSI_EXPORT HRESULT DllRegisterServer() {
    HMODULE self = own_module();
    HRESULT hr = host::com::update_registry_from_resource(self, IDR_AMSILINK_APPID, true, kReplacements);
    if (FAILED(hr)) return hr;
    hr = host::com::update_registry_from_resource(self, IDR_AMSCANNERAPI, true, kReplacements);
    if (FAILED(hr)) return hr;
    return register_type_library(own_file(self));
}

AMSI_EXPORT HRESULT DllUnregisterServer() {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\Kol\\", 0, KEY_QUERY_VALUE, &key);
    if (rc != ERROR_SUCCESS) {
        HALVO_LOG(4, u"Failed to open registry, result: %ld", static_cast<LONG>(rc));
        // An HRESULT failure: the Win32 number alone would read as success to callers.
        return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
    }
    DWORD value = 0;
    DWORD size = sizeof(value);
    rc = RegGetValueW(key, nullptr, u"amsi_dll_protection", RRF_RT_REG_DWORD, nullptr, &value, &size);
    RegCloseKey(key);
    // The value's presence alone refuses the removal: a stored 0 blocks it just as 1 does. This
    // comes before the first removal step, so a refusal leaves the registration untouched.
    if (rc == ERROR_SUCCESS) {
        HALVO_LOG(4, u"amsi_dll_protection is present, preventing dll unregistration");
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    HALVO_LOG(3, u"Unregistering AmsiLink.dll, %ld", static_cast<LONG>(rc));
    HMODULE self = own_module();
    HRESULT first = host::com::update_registry_from_resource(self, IDR_AMSCANNERAPI, false, kReplacements);
    const HRESULT tlb = UnRegisterTypeLib(LIBID_AmsiLinkLib, 1, 0, 0, SYS_WIN64);
    // All three removals run even when one fails, and the first failure becomes the answer.
    // TYPE_E_REGISTRYACCESS from the type library step does not count as one.
    if (SUCCEEDED(first) && FAILED(tlb) && tlb != TYPE_E_REGISTRYACCESS) first = tlb;
    const HRESULT appid = host::com::update_registry_from_resource(self, IDR_AMSILINK_APPID, false, kReplacements);
    if (SUCCEEDED(first) && FAILED(appid)) first = appid;
    return SUCCEEDED(first) ? S_OK : first;
}

// "user" (any case, the whole text) asks for the current user's classes: our scripts
// write no class key, so both forms register the same keys.
AMSI_EXPORT HRESULT DllInstall(BOOL install, LPCWSTR command_line) {
    if (command_line && host::text::equals_nocase(command_line, u"user"))
        HALVO_LOG(3, u"DllInstall(..) for the current user");
    if (!install) return DllUnregisterServer();
    const HRESULT hr = DllRegisterServer();
    // The undo's result is dropped so that the caller sees why the registration failed.
    if (FAILED(hr)) DllUnregisterServer();
    return hr;
}
