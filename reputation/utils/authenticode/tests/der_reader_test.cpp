/*
 * Checks the DER reader, and the file views beneath it, on short byte strings written out in the
 * tests. Each input is wrapped in a reader that moves forward as it is read; entering an element
 * gives a child reader limited to that element's content. The tables pair accepted encodings with
 * near misses, so they also record where the reader is more lenient than DER and where it is
 * stricter. A read reports failure through its return value, and the output is compared only after
 * success.
 */
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "reputation/utils/authenticode/der_reader.h"
#include "reputation/utils/authenticode/digest.h"
#include "reputation/utils/authenticode/file_view.h"
#include "reputation/utils/authenticode/tests/test_support.h"

namespace Tarvex::LibTrust {
namespace {

using authenticode_test::Bytes;
using authenticode_test::reader_over;

TEST(FileViews, OffsetsAndLengthsNeverWrap) {
    // The range runs from inner offset 10 up to, but not including, 20, so it has 10 bytes: offset
    // 9 is the last that can be read, although the inner file goes on to 32.
    auto inner = std::make_shared<VectorFile>(Bytes(32, 0xAB));
    std::uint8_t byte = 0;
    RangeFile range(inner, 10, 20);
    // offset + start wraps to 4, which lies inside the range's inner bytes.
    EXPECT_FALSE(range.ReadBytes(UINT64_MAX - 5, &byte, 1));
    EXPECT_TRUE(range.ReadBytes(9, &byte, 1));
    EXPECT_FALSE(range.ReadBytes(10, &byte, 1));
    // The end lies before the start, and subtracting them would wrap to a huge size. Such a range
    // has no size and refuses even a read of no bytes.
    RangeFile backwards(inner, 10, 5);
    std::uint64_t size = 0;
    EXPECT_FALSE(backwards.GetSize(size));
    EXPECT_FALSE(backwards.ReadBytes(0, &byte, 0));

    std::uint8_t data[4] = {1, 2, 3, 4};
    ArrayFile array(data, sizeof data);
    // A read of no bytes exactly at the end is allowed; one byte from there is not.
    EXPECT_TRUE(array.ReadBytes(4, &byte, 0));
    EXPECT_FALSE(array.ReadBytes(4, &byte, 1));
    // offset + length wraps to 1.
    EXPECT_FALSE(array.ReadBytes(2, &byte, UINT64_MAX));
}

TEST(DerReader, Lengths) {
    struct Case {
        Bytes bytes;
        bool allowIndefinite;
        bool ok;
        std::uint64_t length;
        bool indefinite;
    };
    // Below 0x80 the byte is the length itself; above it, the low bits count the length bytes that
    // follow, so 82 01 00 is 1 * 256 + 0. At most four are taken: 85 is refused even though its
    // value is just 5. 0x80 alone means an indefinite length.
    const Case cases[] = {
        {{0x05}, false, true, 5, false},
        {{0x81, 0x05}, false, true, 5, false},  // long form need not be minimal
        {{0x82, 0x01, 0x00}, false, true, 256, false},
        {{0x84, 0xFF, 0xFF, 0xFF, 0xFF}, false, true, 0xFFFFFFFFu, false},
        {{0x85, 0, 0, 0, 0, 5}, false, false, 0, false},
        {{0xFF}, false, false, 0, false},
        {{0x82, 0x01}, false, false, 0, false},  // cut short
        {{0x80}, false, false, 0, false},
        {{0x80}, true, true, 0, true},
        {{}, false, false, 0, false},
    };
    for (const auto& c : cases) {
        auto reader = reader_over(c.bytes);
        std::uint64_t length = 99;
        bool indefinite = false;
        // A null second argument is how a caller says that it does not accept an indefinite
        // length. The starting value 99 is no expected result, so a length left unwritten would be
        // noticed.
        const bool ok = reader.ReadLength(length, c.allowIndefinite ? &indefinite : nullptr);
        EXPECT_EQ(ok, c.ok) << authenticode_test::hex(c.bytes);
        if (ok && c.ok) {
            EXPECT_EQ(length, c.length) << authenticode_test::hex(c.bytes);
            EXPECT_EQ(indefinite, c.indefinite);
        }
    }
}

TEST(DerReader, ElementsMustLieInsideTheirParent) {
    struct Case {
        Bytes bytes;
        bool ok;
    };
    const Case cases[] = {
        {{0x30, 0x03, 0x02, 0x01, 0x07}, true},
        {{0x30, 0x05, 0x02, 0x01, 0x07}, false},                    // past the end
        {{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x07}, false},  // huge
        {{0x31, 0x03, 0x02, 0x01, 0x07}, false},                    // another tag
        {{0x30}, false},
    };
    for (const auto& c : cases) {
        auto reader = reader_over(c.bytes);
        DERReader child;
        std::vector<std::uint8_t> value;
        // Both readers have to be at their end: the child shows that the integer fills the
        // sequence, the parent that nothing follows it.
        const bool ok = reader.EnterElement(0x30, child) && child.ReadInteger(value) &&
                        child.AtEnd() && reader.AtEnd();
        EXPECT_EQ(ok, c.ok) << authenticode_test::hex(c.bytes);
    }
    // A child cannot read past its element into the parent's next bytes.
    auto reader = reader_over({0x30, 0x01, 0x02, 0x02, 0x01, 0x07});
    DERReader child;
    std::vector<std::uint8_t> value;
    ASSERT_TRUE(reader.EnterElement(0x30, child));
    // The child holds the single byte 02. Without its limit it would take the next 02 as a length
    // and return 01 07, which belong to the parent.
    EXPECT_FALSE(child.ReadInteger(value));
}

TEST(DerReader, IndefiniteLengthEndsAtEndOfContents) {
    auto reader =
        reader_over({0x30, 0x80, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x00, 0x00, 0x05, 0x00});
    DERReader child;
    std::vector<std::uint8_t> a, b;
    ASSERT_TRUE(reader.EnterElement(0x30, child));
    ASSERT_TRUE(child.ReadInteger(a));
    EXPECT_FALSE(child.AtEnd());
    ASSERT_TRUE(child.ReadInteger(b));
    // The child finds its end by meeting the two zero octets, since no length tells it. That also
    // settles where the parent continues: 2 header bytes, 6 of content and 2 of end mark give
    // position 10, with 05 00 still unread.
    ASSERT_TRUE(child.AtEnd());
    EXPECT_EQ(reader.Position(), 10u);
    EXPECT_EQ(a, Bytes{1});
    EXPECT_EQ(b, Bytes{2});
    // The definite-length form is refused where a parser asks for it.
    auto strict = reader_over({0x30, 0x80, 0x00, 0x00});
    // The last argument demands a definite length, so the 0x80 form fails here although the same
    // call without it succeeds above.
    EXPECT_FALSE(strict.EnterElement(0x30, child, nullptr, true));

    // Without end-of-contents octets there is no end; a loop stops as failed.
    auto cut = reader_over({0x30, 0x80, 0x02, 0x01, 0x01});
    ASSERT_TRUE(cut.EnterElement(0x30, child));
    ASSERT_TRUE(child.ReadInteger(a));
    EXPECT_FALSE(child.AtEnd());
    bool ok = true;
    // Called with a flag, AtEnd returns true on broken input so that a loop over the elements
    // stops. The caller must then look at the flag, because true alone does not mean that the
    // element was complete.
    EXPECT_TRUE(child.AtEnd(&ok));
    EXPECT_FALSE(ok);
    // A digest of an indefinite element would take in bytes after it: refused.
    auto again = reader_over({0x30, 0x80, 0x00, 0x00});
    ASSERT_TRUE(again.EnterElement(0x30, child));
    EXPECT_FALSE(child.DigestWhole(DigestSHA256, a));
}

TEST(DerReader, OptionalTags) {
    auto reader = reader_over({0x02, 0x01, 0x05});
    bool absent = false;
    // With a place to report absence, a different tag is no failure and nothing is consumed, so
    // the caller can try the next optional field at the same position.
    ASSERT_TRUE(reader.ExpectTag(0x30, &absent));
    EXPECT_TRUE(absent);
    EXPECT_EQ(reader.Position(), 0u);
    ASSERT_TRUE(reader.ExpectTag(0x02, &absent));
    EXPECT_FALSE(absent);
    EXPECT_FALSE(reader.ExpectTag(0x05));  // mandatory and different

    auto empty = reader_over({});
    ASSERT_TRUE(empty.ExpectTag(0x01, &absent));
    EXPECT_TRUE(absent);
    EXPECT_FALSE(empty.ExpectTag(0x01));
    bool value = true;
    // At the end of the data a boolean counts as left out and reads as false. The variable starts
    // as true to show that it is really written.
    EXPECT_TRUE(empty.ReadBoolean(value));
    EXPECT_FALSE(value);

    // Only FF stands for true and 00 for false; other values are refused, as is a boolean longer
    // than one byte.
    for (const auto& [bytes, ok, expected] : std::vector<std::tuple<Bytes, bool, bool>>{
             {{0x01, 0x01, 0xFF}, true, true},
             {{0x01, 0x01, 0x00}, true, false},
             {{0x01, 0x01, 0x01}, false, false},
             {{0x01, 0x02, 0xFF, 0xFF}, false, false}}) {
        auto r = reader_over(bytes);
        bool v = false;
        EXPECT_EQ(r.ReadBoolean(v), ok) << authenticode_test::hex(bytes);
        if (ok) {
            EXPECT_EQ(v, expected);
        }
    }
}

TEST(DerReader, Integers) {
    struct Case {
        Bytes bytes;
        bool ok;
        Bytes magnitude;
        bool negative;
        std::string serial;
    };
    // Negative values come back as magnitude and sign, at the width of the encoding: FF 7F is
    // -129, and 0x10000 - 0xFF7F = 0x0081 keeps its leading zero byte. In 00 80 the zero only
    // keeps the number positive and is dropped, while in 00 7F it is not needed and the encoding
    // is refused.
    const Case cases[] = {
        {{0x02, 0x02, 0x00, 0x7F}, false, {}, false, ""},  // not minimal
        {{0x02, 0x02, 0x00, 0x80}, true, {0x80}, false, "80"},
        {{0x02, 0x01, 0x00}, true, {0x00}, false, "00"},
        {{0x02, 0x02, 0x01, 0x2A}, true, {0x01, 0x2A}, false, "012a"},
        {{0x02, 0x02, 0xFF, 0x7F}, true, {0x00, 0x81}, true, "-0081"},
        {{0x02, 0x01, 0x80}, true, {0x80}, true, "-80"},
        {{0x02, 0x00}, false, {}, false, ""},
        {{0x02, 0x05, 0x01}, false, {}, false, ""},
        {{0x03, 0x01, 0x01}, false, {}, false, ""},
    };
    for (const auto& c : cases) {
        Bytes magnitude;
        bool negative = false;
        auto reader = reader_over(c.bytes);
        EXPECT_EQ(reader.ReadInteger(magnitude, &negative), c.ok) << authenticode_test::hex(c.bytes);
        if (!c.ok) continue;
        EXPECT_EQ(magnitude, c.magnitude);
        EXPECT_EQ(negative, c.negative);
        std::string serial;
        // Reading uses up the element, so each way of reading it starts with a new reader over the
        // same bytes.
        auto again = reader_over(c.bytes);
        ASSERT_TRUE(again.ReadSerialHex(serial));
        EXPECT_EQ(serial, c.serial);
        // Without a place for the sign, negatives are refused.
        auto unsigned_reader = reader_over(c.bytes);
        EXPECT_EQ(unsigned_reader.ReadInteger(magnitude), !c.negative);
    }
    Bytes zero;
    auto absent = reader_over({0x05, 0x00});
    // Another tag where the integer would be means that it was left out, and the result is one
    // zero byte, the same form an encoded 0 gives.
    ASSERT_TRUE(absent.ReadIntegerOrZero(zero));
    EXPECT_EQ(zero, Bytes{0});
    auto one = reader_over({0x02, 0x01, 0x01});
    EXPECT_TRUE(one.ReadVersionOne());
    auto three = reader_over({0x02, 0x01, 0x03});
    EXPECT_FALSE(three.ReadVersionOne());
}

TEST(DerReader, ObjectIdentifiers) {
    struct Case {
        Bytes content;
        const char* text;  // null: refused
    };
    // The first byte holds two arcs: 2A is 42 = 1 * 40 + 2, and 55 is 85 = 2 * 40 + 5. Later arcs
    // take seven bits from each byte, so 86 48 is 6 * 128 + 72 = 840. An arc may not exceed 32
    // bits. 78 would be 2.40 and is refused as well.
    const Case cases[] = {
        {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}, "1.2.840.113549.1.7.2"},
        {{0x55, 0x04, 0x03}, "2.5.4.3"},
        {{0x2A, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, "1.2.4294967295"},
        {{0x2A, 0x90, 0x80, 0x80, 0x80, 0x00}, nullptr},  // 2^32 would wrap to 0
        {{0x2A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, nullptr},
        {{0x2A, 0x80, 0x01}, nullptr},  // 0x80 pads the arc
        {{0x2A, 0x80, 0x80, 0x01}, nullptr},
        {{0x78}, nullptr},
        {{0x2A, 0x86}, nullptr},  // ends inside an arc
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        // One length byte is enough while the content stays below 128 bytes; a longer case would
        // need the long form.
        Bytes bytes{0x06, static_cast<std::uint8_t>(c.content.size())};
        bytes.insert(bytes.end(), c.content.begin(), c.content.end());
        auto reader = reader_over(bytes);
        OidText oid;
        const bool ok = reader.ReadOid(oid);
        EXPECT_EQ(ok, c.text != nullptr) << authenticode_test::hex(bytes);
        if (ok && c.text) {
            EXPECT_EQ(oid.view(), c.text);
        }
    }
}

TEST(DerReader, Times) {
    struct Case {
        std::uint8_t tag;
        std::string text;
        bool ok;
        std::int64_t seconds;
    };
    // Tag 17 has two-digit years: 49 is 2049 and 50 is 1950, and the seconds may be left out. Tag
    // 18 has four-digit years, taken here from 1900 to 2899. The last second of 1969 gives -1, so
    // a negative result is a real time and only the return value tells of failure.
    const Case cases[] = {
        {0x17, "491231235959Z", true, 2524607999},
        {0x17, "500101000000Z", true, -631152000},
        {0x17, "700101000000Z", true, 0},
        {0x17, "7001010000Z", true, 0},
        {0x18, "19691231235959Z", true, -1},
        {0x18, "19000101000000Z", true, -2208988800},
        {0x18, "20000229120000Z", true, 951825600},
        {0x18, "28991231235959Z", true, 29348006399},
        {0x18, "20230229000000Z", false, 0},  // no such day
        {0x18, "20230431000000Z", false, 0},
        {0x18, "18991231235959Z", false, 0},
        {0x18, "20230101000000.5Z", false, 0},
        {0x18, "20230101000000+0100", false, 0},
        {0x17, "230101246000Z", false, 0},
        {0x04, "700101000000Z", false, 0},
    };
    for (const auto& c : cases) {
        Bytes bytes{c.tag, static_cast<std::uint8_t>(c.text.size())};
        bytes.insert(bytes.end(), c.text.begin(), c.text.end());
        auto reader = reader_over(bytes);
        std::int64_t seconds = 12345;
        EXPECT_EQ(reader.ReadTime(seconds), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

TEST(DerReader, DirectoryStrings) {
    struct Case {
        Bytes bytes;
        const char* text;
    };
    // Tag 1E holds big-endian 16-bit units and is converted to UTF-8: D83D DE00 is a surrogate
    // pair for U+1F600, and an odd byte count is refused. A bit string becomes text of 0 and 1: 04
    // 50 leaves out the low four bits of 01010000 and gives 0101.
    const Case cases[] = {
        {{0x13, 0x03, 'a', 'b', 'c'}, "abc"},
        {{0x0C, 0x03, 'a', 'b', 'c'}, "abc"},
        {{0x16, 0x01, 'x'}, "x"},
        {{0x1E, 0x04, 0x00, 0xE9, 0xD8, 0x3D}, "\xC3\xA9\xED\xA0\xBD"},  // lone surrogate kept
        {{0x1E, 0x04, 0xD8, 0x3D, 0xDE, 0x00}, "\xF0\x9F\x98\x80"},
        {{0x1E, 0x03, 0x00, 0x41, 0x00}, nullptr},
        {{0x03, 0x02, 0x04, 0x50}, "0101"},
        {{0x03, 0x01, 0x00}, ""},
        {{0x03, 0x02, 0x08, 0x00}, nullptr},
        {{0x04, 0x01, 'a'}, nullptr},
    };
    for (const auto& c : cases) {
        auto reader = reader_over(c.bytes);
        std::string text;
        const bool ok = reader.ReadDirectoryString(text);
        EXPECT_EQ(ok, c.text != nullptr) << authenticode_test::hex(c.bytes);
        if (ok && c.text) {
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST(DerReader, BitStrings) {
    std::vector<bool> bits;
    // The first content byte counts the unused low bits of the last byte. A0 is 10100000, and
    // without its low five bits 101 is left. A8 sets one of those five, so it is refused below.
    auto reader = reader_over({0x03, 0x02, 0x05, 0xA0});
    ASSERT_TRUE(reader.ReadBits(bits));
    EXPECT_EQ(bits, (std::vector<bool>{true, false, true}));
    auto dirty = reader_over({0x03, 0x02, 0x05, 0xA8});  // an unused bit set
    EXPECT_FALSE(dirty.ReadBits(bits));
    auto no_bytes = reader_over({0x03, 0x01, 0x03});
    EXPECT_FALSE(no_bytes.ReadBits(bits));
    DERReader child;
    auto unused = reader_over({0x03, 0x02, 0x01, 0xA0});
    EXPECT_FALSE(unused.ReadBitString(child));  // a whole-byte string wanted
}

TEST(DerReader, DigestsOfAnElement) {
    const Bytes element{0xA0, 0x03, 0x02, 0x01, 0x07};
    auto reader = reader_over(Bytes{0x30, 0x05, 0xA0, 0x03, 0x02, 0x01, 0x07});
    DERReader outer, child;
    ASSERT_TRUE(reader.EnterElement(0x30, outer));
    ASSERT_TRUE(outer.EnterElement(0xA0, child));
    // Computed with OpenSSL directly, so the expected values do not depend on the code under test.
    auto sha256 = [](const Bytes& b) {
        Bytes out(32);
        SHA256(b.data(), b.size(), out.data());
        return out;
    };
    Bytes whole, content, as_set;
    ASSERT_TRUE(child.DigestWhole(DigestSHA256, whole));
    ASSERT_TRUE(child.DigestContent(DigestSHA256, content));
    // Digests the element as if its tag were 31, a SET, in place of A0; length and content stay
    // the same. PKCS #7 needs this for signed attributes, which are stored under a context tag but
    // signed as a SET.
    ASSERT_TRUE(child.DigestAsSet(DigestSHA256, as_set));
    EXPECT_EQ(whole, sha256(element));
    EXPECT_EQ(content, sha256({0x02, 0x01, 0x07}));
    EXPECT_EQ(as_set, sha256({0x31, 0x03, 0x02, 0x01, 0x07}));
    EXPECT_FALSE(child.DigestWhole(0, whole));
    EXPECT_FALSE(child.DigestWhole(10, whole));
}

}  // namespace
}  // namespace Tarvex::LibTrust
