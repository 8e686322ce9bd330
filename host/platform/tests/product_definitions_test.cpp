#include "host/platform/product_definitions.h"

#include <gtest/gtest.h>

#include <atomic>

#include "host/registry/store.h"
#include "testing/testing.h"

namespace product_definitions_test {

using host::platform::ProductDefinitions;
using namespace std::chrono_literals;

LSTATUS define(const char16_t* id, DWORD type, const std::string& data) {
    HKEY k = nullptr;
    LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, host::platform::kProductDefinitionsKey, 0, nullptr, 0, KEY_WRITE,
                                 nullptr, &k, nullptr);
    if (st) return st;
    st = RegSetValueExW(k, id, 0, type, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
    RegCloseKey(k);
    return st;
}

std::string sz(std::u16string_view text) {
    std::string b = host::registry::utf16_bytes(text);
    return b.append(2, '\0');
}

TEST(ProductDefinitions, ResponsesCarryTheIdAndItsValueOrAnEmptyOne) {
    halvo::testing::PrivateRoot root;
    ASSERT_EQ(define(u"usb_scanning", REG_SZ, sz(u"2")), ERROR_SUCCESS);
    ASSERT_EQ(define(u"hexward", REG_DWORD, std::string("\x01\0\0\0", 4)), ERROR_SUCCESS);
    ASSERT_EQ(define(u"blob", REG_BINARY, "xy"), ERROR_SUCCESS);
    ProductDefinitions pd;
    EXPECT_EQ(pd.response(u"usb_scanning"), uR"({"id":"usb_scanning","value":"2"})");
    EXPECT_EQ(pd.response(u"hexward"), uR"({"id":"hexward","value":"1"})");
    // Not defined, or not text: the requester hears that there is no value.
    EXPECT_EQ(pd.response(u"third_party_av"), uR"({"id":"third_party_av","value":""})");
    EXPECT_EQ(pd.response(u"blob"), uR"({"id":"blob","value":""})");
    // Ids are exact text: quotes are escaped, not interpreted.
    EXPECT_EQ(pd.response(u"a\"b"), uR"({"id":"a\"b","value":""})");
    // Texts that cannot name a definition get no response at all.
    EXPECT_EQ(pd.response(u""), u"");
    EXPECT_EQ(pd.response(std::u16string(u"a\0b", 3)), u"");
    EXPECT_EQ(pd.response(std::u16string(MAX_REG_VALUE_NAME + 1, u'x')), u"");
}

TEST(ProductDefinitions, ChangesAreReportedUntilStopped) {
    halvo::testing::PrivateRoot root;
    ProductDefinitions pd;
    std::atomic<int> changes{0};
    ASSERT_EQ(pd.watch([&] { ++changes; }), ERROR_SUCCESS);

    ASSERT_EQ(define(u"usb_scanning", REG_SZ, sz(u"1")), ERROR_SUCCESS);
    ASSERT_TRUE(halvo::testing::eventually([&] { return changes >= 1; }, 10s));
    // Watching goes on after a change, and after the whole key was deleted and made again.
    int seen = changes;
    ASSERT_EQ(define(u"usb_scanning", REG_SZ, sz(u"0")), ERROR_SUCCESS);
    ASSERT_TRUE(halvo::testing::eventually([&] { return changes > seen; }, 10s));
    seen = changes;
    ASSERT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, host::platform::kProductDefinitionsKey), ERROR_SUCCESS);
    ASSERT_TRUE(halvo::testing::eventually([&] { return changes > seen; }, 10s));
    seen = changes;
    ASSERT_EQ(define(u"hexward", REG_SZ, sz(u"1")), ERROR_SUCCESS);
    ASSERT_TRUE(halvo::testing::eventually([&] { return changes > seen; }, 10s));

    pd.stop();
    seen = changes;
    ASSERT_EQ(define(u"hexward", REG_SZ, sz(u"0")), ERROR_SUCCESS);
    std::this_thread::sleep_for(300ms);  // the watcher looks at least once a second; a change fires at once
    EXPECT_EQ(changes, seen);
}

}  // namespace product_definitions_test
