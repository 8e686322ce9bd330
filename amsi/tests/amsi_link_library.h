// The staged libAmsiLink.so loaded through the program's verified loader, and provider
// objects made by its class factory, as COM makes them in process.
#pragma once

#include <gtest/gtest.h>

#include "amsi/amsi_link.h"
#include "host/amsi/interfaces.h"
#include "host/loader/loader.h"
#include "host/trust/system_path.h"
#include "testing/testing.h"

namespace amsi_test {

inline std::u16string library_path() {
    return *host::trust::system_path_from_linux(halvo::testing::staging_install_dir() / "libAmsiLink.so");
}

// Loaded once and kept for the test program's life, as COM keeps an in-process server
// while its objects or a scanning thread may still use it.
class AmsiLinkLibrary {
public:
    AmsiLinkLibrary() : module_(load()) {}

    bool loaded() const { return module_ != nullptr; }
    HMODULE module() const { return module_; }
    template <class F>
    F* export_of(const char* name) const {
        return reinterpret_cast<F*>(GetProcAddress(module_, name));
    }
    HRESULT register_server() const { return export_of<HRESULT()>("DllRegisterServer")(); }
    HRESULT unregister_server() const { return export_of<HRESULT()>("DllUnregisterServer")(); }

    // A new provider object, asked for `Itf`.
    template <class Itf>
    Itf* create() const {
        IClassFactory* factory = nullptr;
        auto get = export_of<HRESULT(REFCLSID, REFIID, void**)>("DllGetClassObject");
        if (!get || FAILED(get(CLSID_AMScannerAPI, IID_IClassFactory, reinterpret_cast<void**>(&factory))))
            return nullptr;
        Itf* object = nullptr;
        factory->CreateInstance(nullptr, Itf::iid, reinterpret_cast<void**>(&object));
        factory->Release();
        return object;
    }

private:
    static HMODULE load() {
        static const HMODULE module = LoadLibraryExW(library_path().c_str(), nullptr, 0);
        return module;
    }
    HMODULE module_;
};

}  // namespace amsi_test
