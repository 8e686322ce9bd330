#pragma once

#include "host/com/tests/peer/test_interfaces.h"
#include "host/com/typelib.h"

namespace com_test {

inline constexpr GUID LIBID_ComTest = host::win::make_guid("5A0C1E2B-8F3D-4A51-9C6E-0B7D2E4F6B00");

// The library ITestCallback is imported from (held in no file unless a test makes one).
inline constexpr GUID LIBID_ComTestImported = host::win::make_guid("5A0C1E2B-8F3D-4A51-9C6E-0B7D2E4F6B01");

// Every kind of record: interfaces with help strings, a class with an imported interface,
// and an enum.
inline host::com::TypeLibDescription test_typelib() {
    return {LIBID_ComTest,
            "ComTestLib",
            1,
            2,
            {ITestDual::iid, ITestServer::iid},
            {{CLSID_TestServer, "TestServer", {ITestServer::iid, ITestCallback::iid}}},
            {{"TestColour", {{"Red", 0}, {"Green", 1}, {"Blue", 4}, {"Minus", -7}}}},
            {{ITestCallback::iid, "ITestCallback", LIBID_ComTestImported, 1, 0, "ComTestImported.tlb"}},
            {{ITestDual::iid, "ITestDual Interface", {{"Greet", "method Greet"}}, true}}};
}

}  // namespace com_test
