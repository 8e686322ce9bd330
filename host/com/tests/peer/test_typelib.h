#pragma once

#include "host/com/tests/peer/test_interfaces.h"
#include "host/com/typelib.h"

namespace com_test {

inline constexpr GUID LIBID_ComTest = host::win::make_guid("5A0C1E2B-8F3D-4A51-9C6E-0B7D2E4F6B00");

inline host::com::TypeLibDescription test_typelib() {
    return {LIBID_ComTest, "ComTestLib", 1, 2, {ITestDual::iid, ITestServer::iid},
            {{CLSID_TestServer, "TestServer", {ITestServer::iid}}}};
}

}  // namespace com_test
