// Test side: lists a class of the test provider library as a script-scanning provider.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "host/amsi/amsi.h"
#include "host/com/registration.h"
#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "host/win/guid.h"

namespace amsi_test {

inline std::u16string system_path(const std::filesystem::path& p) {
    return host::trust::system_path_from_linux(p).value();
}

// The class, served by the library at `library`, under the providers key.
inline void register_provider(const CLSID& clsid, const std::filesystem::path& library) {
    host::com::ClassRegistration reg;
    reg.clsid = clsid;
    reg.name = u"test provider";
    reg.inproc_server = system_path(library);
    ASSERT_EQ(host::com::register_class(reg), S_OK);
    const std::u16string key = std::u16string(host::amsi::kProvidersKey) + u"\\" + host::win::format_guid(clsid);
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

}  // namespace amsi_test
