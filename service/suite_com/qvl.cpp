/*
 * Gives the suite's COM servers their shared plumbing: the caller check, type library loading and
 * registration, and the class object. The type library functions first build the program's
 * resource path and then load the library from it without registering it.
 */
#include "service/suite_com/qvl.h"

#include "host/loader/loader.h"
#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"

namespace halvo::suite {
namespace {

// "<program>\<number>", or empty when the program's path cannot be had.
std::u16string program_resource_path(int number) {
    std::u16string path(65535, u'\0');
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A result equal to the buffer size means the path was cut off, so it counts as a failure too.
    if (n == 0 || n >= path.size()) {
        KOL_LOG(4, u"QvGetModuleFileNameW failed: %lu", GetLastError());
        return {};
    }
    path.resize(n);
    // LoadTypeLibEx reads a trailing "\3" as resource 3 of that file.
    return path + u"\\" + host::text::to_utf16(std::to_string(number));
}

}  // namespace

bool caller_is_admin() {
    auto caller = host::com::current_caller();
    // The null test has to come first, since there is no caller object to ask for a call made
    // outside COM.
    return !caller || caller->is_admin();
}

ITypeInfo* load_program_type_info(int number, const IID& iid) {
    const auto path = program_resource_path(number);
    if (path.empty()) return nullptr;
    ITypeLib* lib = nullptr;
    if (HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib); FAILED(hr) || !lib) {
        KOL_LOG(4, u"::LoadTypeLibEx(maybe_path->c_str(), REGKIND_NONE, ppTypeLib) failed: 0x%08lx",
                static_cast<DWORD>(hr));
        return nullptr;
    }
    ITypeInfo* info = nullptr;
    lib->GetTypeInfoOfGuid(iid, &info);
    lib->Release();
    // The caller owns this reference; it is null when the library does not describe `iid`.
    return info;
}

LSTATUS set_authentication_level(const char16_t* app_key) {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, app_key, 0, KEY_WRITE, &key);
    if (rc != ERROR_SUCCESS) return rc;
    const DWORD level = 1;
    rc = RegSetValueExW(key, u"AuthenticationLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level);
    RegCloseKey(key);
    return rc;
}

HRESULT register_program_type_library(int number, bool do_register) {
    const auto path = program_resource_path(number);
    if (path.empty()) return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_FILE_NOT_FOUND);
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib);
    if (FAILED(hr)) return hr;
    if (do_register) {
        hr = RegisterTypeLib(lib, path.c_str(), nullptr);
    } else {
        TLIBATTR* attr = nullptr;
        hr = lib->GetLibAttr(&attr);
        if (SUCCEEDED(hr)) {
            // The library's own attributes name what to remove, so the program file must still be
            // loadable when unregistering.
            hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
            lib->ReleaseTLibAttr(attr);
        }
    }
    lib->Release();
    return hr;
}

shared_object_factory::shared_object_factory(IUnknown* object, const char16_t* name) : object_(object), name_(name) {
    // Keeps the object alive for as long as the class object exists, whatever its creator
    // releases.
    if (object_) object_->AddRef();
}

shared_object_factory::~shared_object_factory() {
    if (object_) object_->Release();
}

HRESULT shared_object_factory::CreateInstance(REFIID riid, void** ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (!object_) return E_OUTOFMEMORY;
    // Creates nothing: each client gets another reference to the one shared object.
    HRESULT hr = object_->QueryInterface(riid, ppv);
    if (FAILED(hr) && name_)
        KOL_REPORT(make_windows_error_code(static_cast<DWORD>(hr)), *name_ ? name_ : u"m_pCachedObject->QueryInterface(riid, ppv)");
    return hr;
}

}  // namespace halvo::suite
