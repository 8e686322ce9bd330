// What the tests that serve client processes need of their private root.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "host/com/com.h"
#include "host/com/typelib.h"
#include "host/text/utf.h"
#include "testing/testing.h"

namespace ods_test {

// Other users must reach the class sockets and the event files of the private root.
inline void share_run_dir(const halvo::testing::PrivateRoot& root) {
    for (auto p = root.run(); p != root.root().parent_path(); p = p.parent_path()) chmod(p.c_str(), 0755);
    std::filesystem::create_directories(root.run() / "com");
    chmod((root.run() / "com").c_str(), 01777);
}

// QVOBODSLib registered, as "-register" leaves it: the server's objects are dual.
inline HRESULT register_qvobodslib() {
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadTypeLibEx(host::text::to_utf16(HALVO_ODS_TYPELIB).c_str(), REGKIND_REGISTER, &lib);
    if (lib) lib->Release();
    return hr;
}

}  // namespace ods_test
