/*
 * Checks the block format in which typed values are stored under a key: encoding gives known
 * bytes, decoding gives back type and payload, and altered or short blocks are refused. The first
 * two tests call the encode_protected_value and decode_protected_value pair with the built-in key.
 * The last one goes through the platform functions, where the key is chosen by a setting, and
 * checks which key reads which block.
 */
#include "host/crypto/scrambler.h"

#include <gtest/gtest.h>

#include "host/win/errors.h"

namespace scrambler_test {

using host::crypto::decode_protected_value;
using host::crypto::encode_protected_value;
using host::crypto::platform_value_key;

// Registry types (host/registry has the names).
constexpr DWORD kRegSz = 1, kRegDword = 4;

// The result is a std::string used as a byte buffer, so it may hold zero bytes and its size must
// be used, not a terminator.
std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// kRegDword 3 under the platform key, made by a separate implementation of the format.
const std::string kDword3 = from_hex("51565247010000000400000004000000B26FA3A3513E667434A1D2A498E79C0CA853599C");

TEST(ProtectedValue, PlatformKeyBlocksMatchTheFormat) {
    std::string block;
    // The explicit length 4 is needed, since the literal contains zero bytes and would otherwise
    // end after the first byte.
    ASSERT_EQ(encode_protected_value(platform_value_key(), kRegDword, std::string("\3\0\0\0", 4), block), ERROR_SUCCESS);
    EXPECT_EQ(block, kDword3);
    DWORD type = 0;
    std::string payload;
    ASSERT_EQ(decode_protected_value(platform_value_key(), kDword3.data(), kDword3.size(), &type, &payload),
              ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(kRegDword));
    EXPECT_EQ(payload, std::string("\3\0\0\0", 4));
}

TEST(ProtectedValue, EmptyPayloadAndDamagedBlocks) {
    std::string empty;
    ASSERT_EQ(encode_protected_value(platform_value_key(), kRegSz, "", empty), ERROR_SUCCESS);
    // A block is 32 bytes plus its payload, which fits the 36 bytes of kDword3 with its 4-byte
    // payload.
    ASSERT_EQ(empty.size(), 32u);
    DWORD type = 0;
    // Starts non-empty to show that decoding replaces the old content.
    std::string payload = "x";
    EXPECT_EQ(decode_protected_value(platform_value_key(), empty.data(), empty.size(), &type, &payload), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(kRegSz));
    EXPECT_EQ(payload, "");
    // One flipped bit at the start, at two places further in, or in the last byte is enough to
    // make the block invalid.
    for (std::size_t at : {std::size_t(0), std::size_t(8), std::size_t(20), kDword3.size() - 1}) {
        std::string bad = kDword3;
        bad[at] ^= 1;
        EXPECT_EQ(decode_protected_value(platform_value_key(), bad.data(), bad.size(), &type, &payload), ERROR_INVALID_DATA)
            << at;
    }
    // 31 bytes is one less than the smallest possible block.
    EXPECT_EQ(decode_protected_value(platform_value_key(), kDword3.data(), 31, &type, &payload), ERROR_INVALID_DATA);
    // A caller that wants just the type may pass null for the payload.
    EXPECT_EQ(decode_protected_value(platform_value_key(), kDword3.data(), kDword3.size(), &type, nullptr), ERROR_SUCCESS);
}

// The platform's values under the key its setting chose: blocks of the built-in key keep the
// plain format and read under any key; a block of another key reads only under that key.
TEST(ProtectedValue, PlatformValuesReadOnlyUnderTheirKey) {
    using host::crypto::decode_platform_value;
    using host::crypto::encode_platform_value;
    const std::string other = "{another key}";
    std::string builtin_block, other_block;
    ASSERT_EQ(encode_platform_value(platform_value_key(), kRegDword, std::string("\3\0\0\0", 4), builtin_block),
              ERROR_SUCCESS);
    EXPECT_EQ(builtin_block, kDword3);
    ASSERT_EQ(encode_platform_value(other, kRegDword, std::string("\6\0\0\0", 4), other_block), ERROR_SUCCESS);
    std::string damaged = other_block;
    damaged[5] ^= 1;  // the key's check, which the digest covers
    // value is the first of the four payload bytes, the other three being zero; it is not looked
    // at when rc is an error.
    struct Case {
        const std::string* block;
        std::string key;
        LONG rc;
        char value;
    } cases[] = {
        {&builtin_block, std::string(platform_value_key()), ERROR_SUCCESS, 3},
        {&builtin_block, other, ERROR_SUCCESS, 3},
        {&other_block, other, ERROR_SUCCESS, 6},
        {&other_block, std::string(platform_value_key()), ERROR_INVALID_DATA, 0},
        {&other_block, "{a third key}", ERROR_INVALID_DATA, 0},
        {&damaged, other, ERROR_INVALID_DATA, 0},
    };
    for (const auto& c : cases) {
        // The label is found by comparing addresses, which works because the cases point at the
        // three strings above.
        SCOPED_TRACE(c.key + (c.block == &builtin_block ? " builtin" : c.block == &other_block ? " other" : " damaged"));
        DWORD type = 0;
        std::string payload;
        EXPECT_EQ(decode_platform_value(c.key, c.block->data(), c.block->size(), &type, &payload), c.rc);
        if (c.rc == ERROR_SUCCESS) EXPECT_EQ(payload, std::string(1, c.value) + std::string(3, '\0'));
    }
    // The setting's text names the key; empty means the built-in one.
    EXPECT_EQ(platform_value_key(u""), platform_value_key());
    // The trailing null in the setting's text is not part of the key.
    EXPECT_EQ(platform_value_key(std::u16string(u"k\0", 2)), "k");
}

}  // namespace scrambler_test
