#include "host/crypto/scrambler.h"

#include <gtest/gtest.h>

#include "host/win/errors.h"

namespace scrambler_test {

using host::crypto::decode_protected_value;
using host::crypto::encode_protected_value;
using host::crypto::platform_value_key;

// Registry types (host/registry has the names).
constexpr DWORD kRegSz = 1, kRegDword = 4;

std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// kRegDword 3 under the platform key, made by a separate implementation of the format.
const std::string kDword3 = from_hex("51565247010000000400000004000000B26FA3A3513E667434A1D2A498E79C0CA853599C");

TEST(ProtectedValue, PlatformKeyBlocksMatchTheFormat) {
    std::string block;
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
    ASSERT_EQ(empty.size(), 32u);
    DWORD type = 0;
    std::string payload = "x";
    EXPECT_EQ(decode_protected_value(platform_value_key(), empty.data(), empty.size(), &type, &payload), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(kRegSz));
    EXPECT_EQ(payload, "");
    for (std::size_t at : {std::size_t(0), std::size_t(8), std::size_t(20), kDword3.size() - 1}) {
        std::string bad = kDword3;
        bad[at] ^= 1;
        EXPECT_EQ(decode_protected_value(platform_value_key(), bad.data(), bad.size(), &type, &payload), ERROR_INVALID_DATA)
            << at;
    }
    EXPECT_EQ(decode_protected_value(platform_value_key(), kDword3.data(), 31, &type, &payload), ERROR_INVALID_DATA);
    EXPECT_EQ(decode_protected_value(platform_value_key(), kDword3.data(), kDword3.size(), &type, nullptr), ERROR_SUCCESS);
}

}  // namespace scrambler_test
