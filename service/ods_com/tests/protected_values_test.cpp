/*
 * Stores encoded and plain registry values, then reads them back through
 * read_protected_registry_value and checks the return code, type, size and data. The bytes that
 * put stores come from block, from encode_platform_value or from a literal, and the reads use the
 * same names under kKey. In the second test the order of steps matters: the same stored bytes are
 * refused before the key setting is written and accepted after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/crypto/scrambler.h"
#include "host/registry/registry.h"
#include "service/ods_com/protected_values.h"
#include "testing/testing.h"

namespace protected_values_test {

using halvo::detail::kProtectedValue;
using halvo::detail::read_protected_registry_value;

const WCHAR* const kKey = u"SOFTWARE\\Tarvex\\Platform\\Scheduler\\Test";

class ProtectedValues : public ::testing::Test {
protected:
    // Stores the bytes as they are, without encoding them, so that a test can also plant malformed
    // data. A failed ASSERT leaves only this helper; the calling test goes on.
    static void put(const WCHAR* name, DWORD type, const std::string& bytes) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, name, type, bytes.data(), static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
    }
    // The type goes into the encoded block and is what the reader reports; the tests store the
    // block itself as REG_BINARY. The check is an EXPECT because ASSERT can't be used in a
    // function that returns a value.
    static std::string block(DWORD type, std::string_view payload,
                             std::string_view key = host::crypto::platform_value_key()) {
        std::string b;
        EXPECT_EQ(host::crypto::encode_protected_value(key, type, payload, b), ERROR_SUCCESS);
        return b;
    }
    halvo::testing::PrivateRoot root_;
};

TEST_F(ProtectedValues, ReadsTextNumbersAndListsAndRefusesBadBlocks) {
    std::string tampered = block(REG_SZ, std::string("hello\0", 6));
    // One flipped bit in an otherwise valid block must be enough for a refusal.
    tampered[0] ^= 1;
    std::string dword(4, '\0');
    dword[0] = 7;
    // The explicit length keeps the final NUL in the payload. These 7 UTF-8 bytes are 6
    // characters, as the accented letter takes two, so the reader reports 6 UTF-16 units, 12
    // bytes.
    put(u"text", REG_BINARY, block(REG_SZ, std::string("h\xc3\xa9llo\0", 7)));
    put(u"empty", REG_BINARY, block(0, ""));
    put(u"number", REG_BINARY, block(REG_DWORD, dword));
    put(u"list", REG_BINARY, block(REG_MULTI_SZ, std::string("a\0bc\0\0", 6)));
    put(u"tampered", REG_BINARY, tampered);
    put(u"short", REG_BINARY, std::string("QVRG", 4));
    put(u"not binary", REG_SZ, std::string("x\0\0\0", 4));
    // Here capacity is the byte count passed in and size the one expected back. On success and on
    // ERROR_MORE_DATA that is the full size of the converted data; on the other errors the type
    // stays 0 and the size keeps the 64 passed in.
    struct Case {
        const WCHAR* name;
        DWORD capacity;
        LSTATUS rc;
        DWORD type, size;
        std::u16string text;  // the data as UTF-16 when it is text
    } cases[] = {
        {u"text", 64, ERROR_SUCCESS, REG_SZ, 12, u"h\u00e9llo"},
        {u"text", 6, ERROR_MORE_DATA, REG_SZ, 12, u""},
        {u"empty", 64, ERROR_SUCCESS, 0, 0, u""},
        {u"number", 2, ERROR_MORE_DATA, REG_DWORD, 4, u""},
        {u"list", 64, ERROR_SUCCESS, REG_MULTI_SZ, 12, std::u16string(u"a\0bc\0\0", 6)},
        {u"tampered", 64, ERROR_INVALID_DATA, 0, 64, u""},
        {u"short", 64, ERROR_INVALID_DATA, 0, 64, u""},
        {u"not binary", 64, ERROR_INVALID_DATA, 0, 64, u""},
        {u"missing", 64, ERROR_FILE_NOT_FOUND, 0, 64, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        WCHAR buffer[32] = {};
        DWORD type = 0, size = c.capacity;
        EXPECT_EQ(read_protected_registry_value(kKey, c.name, &type, buffer, &size, kProtectedValue), c.rc);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size);
        // The length is given explicitly so that the comparison runs past the NULs inside a list.
        if (c.rc == ERROR_SUCCESS && !c.text.empty()) EXPECT_EQ(std::u16string(buffer, c.text.size()), c.text);
    }
    // The plain form of the same reader.
    WCHAR buffer[8] = {};
    DWORD type = 0, size = sizeof buffer;
    // Without kProtectedValue the data is returned as stored, so the REG_SZ value refused in the
    // table above is accepted here.
    EXPECT_EQ(read_protected_registry_value(kKey, u"not binary", &type, buffer, &size, 0), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    // A null type alone is allowed, as the next test's reads show; here the buffer and the size
    // are missing too.
    EXPECT_EQ(read_protected_registry_value(kKey, u"text", nullptr, nullptr, nullptr, kProtectedValue),
              ERROR_INVALID_PARAMETER);
    // No bytes at all, even without an address, is the empty list.
    DWORD need = 0;
    EXPECT_EQ(halvo::detail::multi_ansi_to_utf16(nullptr, 0, nullptr, &need), ERROR_SUCCESS);
    EXPECT_EQ(need, 2u);
}

// Writers and this reader take the key from one setting, by default the platform's key. A
// value under another key is refused, not read as garbage; values stored under the
// platform's key stay readable after the setting changes.
TEST_F(ProtectedValues, TheKeyIsOneSettingForWritersAndReaders) {
    std::string other;
    ASSERT_EQ(host::crypto::encode_platform_value("{another key}", REG_DWORD, std::string(4, '\x06'), other),
              ERROR_SUCCESS);
    put(u"platform", REG_BINARY, block(REG_DWORD, std::string(4, '\x05')));
    put(u"other", REG_BINARY, other);
    auto number = [](const WCHAR* name, DWORD& value) {
        DWORD size = sizeof value;
        // Cleared before each read, so a number left by an earlier call can't satisfy the next
        // check.
        value = 0;
        return read_protected_registry_value(kKey, name, nullptr, &value, &size, kProtectedValue);
    };
    DWORD value = 0;
    EXPECT_EQ(number(u"platform", value), ERROR_SUCCESS);
    EXPECT_EQ(value, 0x05050505u);
    EXPECT_EQ(number(u"other", value), ERROR_INVALID_DATA);

    const std::u16string key = u"{another key}";
    // This is the same text that encoded "other", now in UTF-16. The size includes the NUL: (13 +
    // 1) * 2 = 28 bytes.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL", u"protected_value_key",
                              REG_SZ, key.c_str(), static_cast<DWORD>((key.size() + 1) * 2)),
              ERROR_SUCCESS);
    EXPECT_EQ(number(u"other", value), ERROR_SUCCESS);
    EXPECT_EQ(value, 0x06060606u);
    EXPECT_EQ(number(u"platform", value), ERROR_SUCCESS);
    EXPECT_EQ(value, 0x05050505u);
    // The registry tool writes a task record under the setting's key too.
    auto r = halvo::testing::run({(halvo::testing::staging_install_dir() / "halvo-reg").string(), "add",
                                  "HKLM\\SOFTWARE\\Tarvex\\Platform\\Scheduler\\Test", "/v", "tool", "/t", "REG_DWORD",
                                  "/d", "7", "/scrambled", "/f"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(number(u"tool", value), ERROR_SUCCESS);
    EXPECT_EQ(value, 7u);
}

}  // namespace protected_values_test
