// The process-trust library loaded as its callers load it, for the tests of it here and
// of its embedded-signature road (reputation/utils/authenticode).
#pragma once

#include <filesystem>
#include <string>

#include "host/dwta/dwta.h"
#include "host/loader/loader.h"
#include "host/trust/system_path.h"
#include "testing/testing.h"

namespace dwta_fixture {

namespace fs = std::filesystem;

inline std::u16string wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }
inline fs::path library() { return halvo::testing::staging_install_dir() / "libvyrdwta.so"; }

// The library loaded through the loader, and its export.
struct Dwta {
    HMODULE module = nullptr;
    NotComDllGetInterfaceFn get = nullptr;
    Dwta() {
        module = host::loader::load_library(library()).module;
        if (module) get = reinterpret_cast<NotComDllGetInterfaceFn>(GetProcAddress(module, "NotComDllGetInterface"));
    }
    ~Dwta() {
        if (module) FreeLibrary(module);
    }
    template <class T>
    T* ask(const char* name) {
        void* p = nullptr;
        return get && get(name, &p) == 0 ? static_cast<T*>(p) : nullptr;
    }
};

// The library with its detached signature, one byte changed under it.
inline void copy_changed_library(const fs::path& to) {
    fs::copy_file(library(), to);
    fs::copy_file(fs::path(library()) += ".sig", fs::path(to) += ".sig");
    std::string bytes = halvo::testing::read_file(to);
    bytes[bytes.size() / 2] ^= 1;
    halvo::testing::write_file(to, bytes);
}

}  // namespace dwta_fixture
