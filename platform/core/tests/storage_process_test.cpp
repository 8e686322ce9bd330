// Scrambled registry values and protected ini entries cross process boundaries: what
// one process writes, another reads.
#include <gtest/gtest.h>

#include "host/text/utf.h"
#include "platform/core/ini_reader.h"
#include "platform/core/registry_key.h"
#include "testing/testing.h"

namespace storage_process_test {

// The path of the helper program that plays the second process, looked up next to this test
// binary.
std::string child() { return (halvo::testing::test_binary_dir() / "core_test_child").string(); }

class CoreStorageIntegration : public ::testing::Test {
protected:
    // Has to stay declared before ini_, whose initializer calls root_.root(); members are
    // initialized in declaration order.
    halvo::testing::PrivateRoot root_;
    std::filesystem::path ini_ = root_.root() / "log.ini";
};

}  // namespace storage_process_test

using storage_process_test::CoreStorageIntegration;

TEST_F(CoreStorageIntegration, ChildWritesParentReads) {
    auto r = halvo::testing::run({storage_process_test::child(), "write", ini_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // The child has exited by now, so both values come from storage and not from memory the
    // processes share.
    Keelbase::CObfuscatedRegKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Logging", KEY_READ), ERROR_SUCCESS);
    DWORD mechanism = 0;
    ASSERT_EQ(key.QueryDWORDValue(u"Logging Mechanism", mechanism), ERROR_SUCCESS);
    EXPECT_EQ(mechanism, 1u);
    std::u16string text;
    ASSERT_EQ(key.QueryStringValue(u"Child Text", text), ERROR_SUCCESS);
    EXPECT_EQ(text, u"Grüße ✓");
    // Read plainly, the value is a block, not the number.
    Keelbase::CRegKey plain;
    ASSERT_EQ(plain.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Logging", KEY_READ), ERROR_SUCCESS);
    // ERROR_MORE_DATA means the stored data is larger than the four bytes a DWORD offers.
    EXPECT_EQ(plain.QueryDWORDValue(u"Logging Mechanism", mechanism), ERROR_MORE_DATA);

    Keelbase::CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(host::text::to_utf16(ini_.string())));
    std::int32_t idx = 0;
    ASSERT_TRUE(reader.GetInt(u"Config", u"LastLogIdx", idx));
    EXPECT_EQ(idx, 7);
    ASSERT_TRUE(reader.GetString(u"Config", u"Name", text));
    EXPECT_EQ(text, u"Grüße ✓");
}

TEST_F(CoreStorageIntegration, ParentWritesChildReads) {
    {
        // The block closes key and reader before the child starts, so nothing is still held open
        // when it reads.
        Keelbase::CObfuscatedRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Logging"), ERROR_SUCCESS);
        ASSERT_EQ(key.SetDWORDValue(u"Parent Number", 42), ERROR_SUCCESS);
        ASSERT_EQ(key.SetStringValue(u"Parent Text", u"日本"), ERROR_SUCCESS);
        Keelbase::CObfuscatedIniReader reader;
        // Nothing in this test has written the ini yet, so the result is not asserted; the call
        // still matters, because it alone gives the reader its path.
        reader.Load(host::text::to_utf16(ini_.string()));
        ASSERT_TRUE(reader.SetInt(u"Parent", u"Idx", -3));
        ASSERT_TRUE(reader.SetString(u"Parent", u"Name", u"Köln"));
    }
    auto r = halvo::testing::run({storage_process_test::child(), "read", ini_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The expected text puts 0 before the registry values and 1 before the ini values, in line
    // with ERROR_SUCCESS and true.
    EXPECT_EQ(r.out, "number=0:42 text=0:日本 ini=1 idx=1:-3 name=1:Köln\n");
}
