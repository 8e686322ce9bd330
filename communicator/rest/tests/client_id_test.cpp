// The machine's client id.
#include <gtest/gtest.h>

#include "communicator/rest/rest_api.h"
#include "host/registry/registry.h"
#include "host/registry/store.h"
#include "testing/testing.h"

namespace halvo::rest {
namespace {

// Checks where the machine's client id comes from: the digest of the MachineGuid value in braces,
// or, where that value does not count, an id that is generated once and kept in the registry. Each
// PrivateRoot plays a separate machine, so a second root must give a second id. This helper writes
// the GUID, and with `terminated` false its byte count leaves out the closing null.
void set_machine_guid(const std::u16string& value, DWORD type = REG_SZ, bool terminated = true) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Cryptography", 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD bytes = static_cast<DWORD>((value.size() + (terminated ? 1 : 0)) * sizeof(char16_t));
    ASSERT_EQ(RegSetValueExW(key, u"MachineGuid", 0, type, reinterpret_cast<const BYTE*>(value.c_str()), bytes),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(RestClientId, MachineGuidGivesTheDigestOfItsBracedText) {
    halvo::testing::PrivateRoot root;
    set_machine_guid(u"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    EXPECT_EQ(CKtnRestAPI::MachineClientId(), CKtnRestAPI::ClientIdOfText("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"));
    // A value that is present but empty still counts: the digest is then taken over the bare
    // braces.
    set_machine_guid(u"");
    EXPECT_EQ(CKtnRestAPI::MachineClientId(), CKtnRestAPI::ClientIdOfText("{}"));
    // Pins the digest to a literal; the comparisons above use ClientIdOfText on both sides and
    // would hold for any digest.
    EXPECT_EQ(CKtnRestAPI::ClientIdOfText("{}"), "99914b932bd37a50b983c5e7c90ae93b");
}

TEST(RestClientId, MachinesWithoutAGuidDoNotShareOne) {
    // The digest of one fixed GUID, which neither machine may end up with.
    const std::string shared = CKtnRestAPI::ClientIdOfText("{A136A499-D95B-2842-6F59-423F3B57BF62}");
    std::string first, again, second, unterminated;
    {
        halvo::testing::PrivateRoot root;
        first = CKtnRestAPI::MachineClientId();
        again = CKtnRestAPI::MachineClientId();  // kept: the same machine keeps its id
        // Kept where only root and the product's administrators read it.
        HKEY key = nullptr;
        // MachineClientId has created this key by now, so opening it must succeed.
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Ztk\\Client", 0, KEY_QUERY_VALUE, &key),
                  ERROR_SUCCESS);
        host::registry::KeyAttributes attributes;
        ASSERT_EQ(host::registry::get_key_attributes(key, &attributes), ERROR_SUCCESS);
        EXPECT_EQ(attributes.rules.read, host::registry::Access::OwnerAndAdmins);
        EXPECT_EQ(attributes.rules.owner, 0u);
        RegCloseKey(key);
    }
    {
        halvo::testing::PrivateRoot root;
        second = CKtnRestAPI::MachineClientId();
        set_machine_guid(u"0f1e2d3c", REG_SZ, false);  // not terminated: does not count
        unterminated = CKtnRestAPI::MachineClientId();
    }
    EXPECT_EQ(first, again);
    EXPECT_NE(first, second);
    EXPECT_NE(first, shared);
    EXPECT_NE(second, shared);
    // The rejected GUID falls back to the id kept by the call before it, not to a newly generated
    // one.
    EXPECT_EQ(unterminated, second);
    EXPECT_EQ(first.size(), 32u);
}

}  // namespace
}  // namespace halvo::rest
