/*
 * Checks that bytes become two hex digits each, whether returned as a string, appended or written
 * into a buffer.
 */
#include "host/text/hex.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace hex_test {

using host::text::HexCase;

TEST(Hex, TwoDigitsAByteHighNibbleFirst) {
    // 0x00 and 0x0F show that leading zeros are kept.
    const std::uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF, 0x5c};
    EXPECT_EQ(host::text::hex(bytes, sizeof bytes), "000fa0ff5c");
    EXPECT_EQ(host::text::hex(bytes, sizeof bytes, HexCase::upper), "000FA0FF5C");
    EXPECT_EQ(host::text::hex16(bytes, sizeof bytes), u"000fa0ff5c");
    EXPECT_EQ(host::text::hex16(bytes, 0), u"");
}

TEST(Hex, AppendsAndWritesInPlaceWithoutTerminator) {
    const std::uint8_t bytes[] = {0xDE, 0xAD};
    std::u16string text = u"0x";
    host::text::append_hex(text, bytes, sizeof bytes, HexCase::upper);
    EXPECT_EQ(text, u"0xDEAD");
    // The dots reveal any write past the four digits, a terminating zero included.
    char out[6] = {'.', '.', '.', '.', '.', '.'};
    host::text::write_hex(bytes, sizeof bytes, out);
    EXPECT_EQ(std::string(out, 6), "dead..");
}

}  // namespace hex_test
