#include "service/Utils/orq_config.h"

#include "host/loader/loader.h"
#include "host/registry/registry.h"
#include "host/win/errors.h"

namespace QVL {

CDllLibrary::~CDllLibrary() { reset(); }

HRESULT CDllLibrary::OnLoad(HMODULE) { return S_OK; }

HRESULT CDllLibrary::LoadFromFolder(const WCHAR* folder) {
    if (!folder) return E_INVALIDARG;
    std::u16string path(folder);
    if (path.empty() || (path.back() != u'\\' && path.back() != u'/')) path += u'\\';
    path += u"QvOrqCfg.dll";
    return Load(path.c_str());
}

HRESULT CDllLibrary::Load(const WCHAR* path) {
    HMODULE m = LoadLibraryW(path);
    if (!m) return halvo::hresult_from_last_error();
    HRESULT hr = OnLoad(m);
    if (hr < 0) {
        FreeLibrary(m);
        return hr;
    }
    reset();
    module_ = m;
    return S_OK;
}

HMODULE CDllLibrary::detach() {
    HMODULE m = module_;
    module_ = nullptr;
    return m;
}

void CDllLibrary::reset() {
    if (module_) FreeLibrary(module_);
    module_ = nullptr;
}

}  // namespace QVL

namespace halvo {

HRESULT hresult_from_last_error() {
    DWORD e = GetLastError();
    if (e == 0) return E_UNEXPECTED;
    return static_cast<HRESULT>(0x80070000u | (e & 0xFFFFu));
}

HRESULT read_orbelt_install_folder(std::u16string& folder) {
    HKEY k = nullptr;
    LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kOrbeltInstallSettingsKey, 0, KEY_QUERY_VALUE, &k);
    if (st) return HRESULT_FROM_WIN32(st);
    DWORD type = 0, size = 0;
    st = RegQueryValueExW(k, u"Install Dir", nullptr, &type, nullptr, &size);
    std::u16string text;
    if (!st && type != REG_SZ && type != REG_EXPAND_SZ) st = ERROR_INVALID_DATA;
    if (!st) {
        text.resize(size / 2 + 1);
        size = static_cast<DWORD>(text.size() * 2);
        st = RegQueryValueExW(k, u"Install Dir", nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
    }
    RegCloseKey(k);
    if (st) return HRESULT_FROM_WIN32(st);
    text.resize(size / 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    folder = std::move(text);
    return S_OK;
}

}  // namespace halvo
