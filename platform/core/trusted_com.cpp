#include "platform/core/trusted_com.h"

#include <unistd.h>

#include <cstring>

#include "host/loader/loader.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "platform/core/module_trust.h"

namespace Keelbase {

DWORD module_path_from_address(const void* address, LPWSTR buffer) {
    if (!address || !buffer) return ERROR_INVALID_PARAMETER;
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (const auto& m : host::loader::loaded_modules()) {
        const auto base = reinterpret_cast<std::uintptr_t>(m.module);
        if (at < base || at - base >= m.size) continue;
        std::error_code ec;
        auto path = host::trust::system_path_from_linux(m.path, ec);
        if (!path || path->size() >= kModulePathChars) return ERROR_ACCESS_DENIED;
        std::memcpy(buffer, path->c_str(), (path->size() + 1) * sizeof(WCHAR));
        return 0;
    }
    return ERROR_ACCESS_DENIED;
}

DWORD verify_class_server_trust(const void* address) {
    WCHAR path[kModulePathChars] = {};
    module_path_from_address(address, path);
    return verify_file_trust(path[0] ? path : nullptr);
}

DWORD verify_proxy_server_trust(IUnknown* proxy) {
    if (!proxy || !host::com::is_proxy(proxy)) return ERROR_INVALID_PARAMETER;
    auto peer = host::com::proxy_peer(proxy);
    if (!peer || peer->exe.empty()) return ERROR_ACCESS_DENIED;
    if (peer->uid != 0 && peer->uid != ::geteuid()) return ERROR_ACCESS_DENIED;
    std::error_code ec;
    auto path = host::trust::system_path_from_linux(peer->exe, ec);
    if (!path) return ERROR_ACCESS_DENIED;
    return verify_file_trust(path->c_str()) == 0 ? 0 : ERROR_ACCESS_DENIED;
}

}  // namespace Keelbase

namespace Kapicore {

namespace {

// The server of a class object: a proxy's process, or the module of its QueryInterface.
DWORD verify_class_object(IUnknown* object) {
    if (host::com::is_proxy(object)) return Keelbase::verify_proxy_server_trust(object);
    void* const* table = *reinterpret_cast<void* const* const*>(object);
    return Keelbase::verify_class_server_trust(table[0]);
}

template <class Factory>
HRESULT create_through(Factory* factory, REFIID iid, void** out) {
    if (verify_class_object(factory) != 0) return E_ACCESSDENIED;
    return factory->CreateInstance(iid, out);
}

}  // namespace

HRESULT CreateInstance2(REFCLSID clsid, IUnknown* outer, DWORD class_context, REFIID iid, void** out,
                        bool use_secure_factory) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!use_secure_factory) return CoCreateInstance(clsid, outer, class_context, iid, out);

    host::com::ComPtr<IQvClassFactory> current;
    HRESULT hr = CoGetClassObject(clsid, class_context, nullptr, IQvClassFactory::iid, current.put_void());
    if (SUCCEEDED(hr) && current) return create_through(current.get(), iid, out);
    current.reset();
    host::com::ComPtr<IQvClassFactory_PreComponentization> older;
    hr = CoGetClassObject(clsid, class_context, nullptr, IQvClassFactory_PreComponentization::iid,
                          older.put_void());
    if (FAILED(hr) || !older) return FAILED(hr) ? hr : E_NOINTERFACE;
    return create_through(older.get(), iid, out);
}

}  // namespace Kapicore
