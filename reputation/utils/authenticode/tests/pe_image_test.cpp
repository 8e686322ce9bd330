// The PE image container against images signed by osslsigncode, and its structure checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "reputation/utils/authenticode/signed_file.h"
#include "reputation/utils/authenticode/tests/test_support.h"

namespace {

using namespace Tarvex::LibTrust;
using authenticode_test::Bytes;
using authenticode_test::hex;
using authenticode_test::read_fields;
using authenticode_test::read_fixture;

// Gives the image to the same entry point for every test here; a null result means that the image
// was refused. The view gets its own copy, so later edits to the caller's bytes do not reach an
// image already open.
std::unique_ptr<ISigned> open_image(const Bytes& image) {
    return OpenSigned(std::make_shared<VectorFile>(image));
}

// The digests come back as a list compared by position. The ids are in a std::set and so
// ascending, which is why expected values must name SHA-1 (5) before SHA-256 (7).
std::vector<std::string> image_digests(ISigned& image, const std::set<std::uint32_t>& ids) {
    return authenticode_test::container_digests(image, ids);
}

// Reads a little-endian value without a bounds check. The top byte is widened to unsigned first,
// because shifting a promoted int by 24 could reach its sign bit.
std::uint32_t get32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Overwrites four bytes in place, low half first: 0x12345678 is stored as 78 56 34 12. The vector
// must already be long enough.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v));
    put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
// The DOS header keeps the offset of the PE signature at 0x3C. The offsets added to nt below count
// from there: 4 bytes of signature and 20 of file header put the optional header at nt + 24.
std::size_t nt_of(const Bytes& b) { return get32(b, 0x3C); }
// Finds the certificate table's data directory entry, the fifth, whose first four bytes are a file
// offset and whose next four are a size. The magic 0x20B means PE32+, with directories 112 bytes
// into the optional header: 24 + 112 + 4 * 8 = 168. In PE32 they start at 96, which gives 152.
std::size_t directory_entry(const Bytes& b) {
    const std::size_t nt = nt_of(b);
    return nt + (b[nt + 24] == 0x0B && b[nt + 25] == 0x02 ? 168 : 152);
}

TEST(AuthenticodePEImage, DigestsMatchWhatTheSigningToolComputes) {
    struct Case {
        const char* image;
        const char* digests;  // fixture file and key(s) there
        std::vector<std::string> keys;
    } const cases[] = {
        // Unsigned images digest as the signing tool did before appending the signature:
        // sizes 3801, 3804 and 3865 get zero padding to a multiple of 8.
        {"image.exe", "image_signed.digests", {"SHA256_current"}},
        {"image_odd.exe", "image_odd_signed.digests", {"SHA256_current"}},
        {"image32.exe", "image32_signed.digests", {"SHA256_current"}},
        {"image_signed.exe", "image_signed.digests", {"SHA256_calculated"}},
        {"image32_signed.exe", "image32_signed.digests", {"SHA256_calculated"}},
        {"image_odd_signed.exe", "image_odd_signed.digests", {"SHA256_calculated"}},
        {"image_nested.exe", "image_nested.digests", {"SHA1_calculated", "SHA256_calculated"}},
        {"image32_nested.exe", "image32_nested.digests", {"SHA1_calculated", "SHA256_calculated"}},
        {"image_flipped.exe", "image_flipped.digests", {"SHA256_calculated"}},
        {"image32_flipped.exe", "image32_flipped.digests", {"SHA256_calculated"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        const auto fields = read_fields(c.digests);
        const std::vector<std::string> expected = authenticode_test::pick_fields(fields, c.keys);
        const auto image = open_image(read_fixture(c.image));
        ASSERT_TRUE(image);
        // Two keys stand for SHA-1 and SHA-256 together, as the nested images need; a single key
        // is SHA-256.
        const std::set<std::uint32_t> ids = c.keys.size() == 2 ? std::set<std::uint32_t>{5, 7}
                                                               : std::set<std::uint32_t>{7};
        EXPECT_EQ(image_digests(*image, ids), expected);
    }
    // The flipped byte changes the digest away from the signed one.
    const auto flipped = read_fields("image_flipped.digests");
    // Guards the fixture: if both values were equal, the flipped rows above would prove nothing
    // about a changed byte.
    EXPECT_NE(flipped.at("SHA256_calculated"), flipped.at("SHA256_current"));
}

TEST(AuthenticodePEImage, SignatureLocationAndSize) {
    for (const char* name : {"image.exe", "image32.exe"}) {
        const auto image = open_image(read_fixture(name));
        ASSERT_TRUE(image) << name;
        // An unsigned image opens normally, but it has no signature view and refuses even a size
        // of 0.
        EXPECT_EQ(image->GetSignature(), nullptr);
        EXPECT_FALSE(image->CheckSignatureSize(0));
    }
    const Bytes signedImage = read_fixture("image_signed.exe");
    const Bytes der = read_fixture("authenticode.der");
    const auto image = open_image(signedImage);
    ASSERT_TRUE(image);
    const auto signature = image->GetSignature();
    ASSERT_TRUE(signature);
    std::uint64_t size = 0;
    ASSERT_TRUE(signature->GetSize(size));
    const std::uint64_t table = get32(signedImage, directory_entry(signedImage) + 4);
    // The signature view leaves out the 8-byte header at the front of the table: a 4-byte length,
    // a 2-byte revision and a 2-byte type.
    EXPECT_EQ(size, table - 8);
    Bytes bytes(size);
    ASSERT_TRUE(signature->ReadBytes(0, bytes.data(), size));
    // Padding may follow the DER inside the table, so the view can be longer than the fixture and
    // only its beginning is compared.
    ASSERT_GE(bytes.size(), der.size());
    EXPECT_TRUE(std::equal(der.begin(), der.end(), bytes.begin()));
    // A signature plus the 8-byte header must fill the table, apart from padding to a multiple of
    // 8. A size of table - 16 leaves 8 bytes unaccounted for, more than such padding can be, and
    // one byte above table - 8 no longer fits.
    EXPECT_TRUE(image->CheckSignatureSize(der.size()));
    EXPECT_TRUE(image->CheckSignatureSize(table - 8));
    EXPECT_FALSE(image->CheckSignatureSize(table - 16));
    EXPECT_FALSE(image->CheckSignatureSize(table + 1 - 8));
    // Adding the 8-byte header to this value would wrap to 7, so the check must not trust a plain
    // sum.
    EXPECT_FALSE(image->CheckSignatureSize(UINT64_MAX));

    // The checksum is not covered: changing it keeps the digest.
    Bytes rechecked = signedImage;
    // The checksum lies 64 bytes into the optional header in both PE32 and PE32+, hence 24 + 64 =
    // 88.
    put32(rechecked, nt_of(rechecked) + 88, 0x12345678);
    const auto again = open_image(rechecked);
    ASSERT_TRUE(again);
    EXPECT_EQ(image_digests(*again, {7}), image_digests(*image, {7}));

    // A container that did not open hands out nothing.
    PEFile text(std::make_shared<VectorFile>(Bytes(400, 'x')));
    // PEFile is built directly here because OpenSigned gives no object for a file that does not
    // open. Hashing such a container must fail too, not yield a digest of nothing.
    EXPECT_FALSE(text.Open());
    EXPECT_EQ(text.GetSignature(), nullptr);
    HashBank bank({7});
    std::vector<HashResult> results;
    EXPECT_FALSE(HashContainer(bank, text, results));
}

TEST(AuthenticodePEImage, CertificateTableMustEndTheFileAndBeWellFormed) {
    for (const char* name : {"image_appended.exe", "image32_appended.exe"})
        EXPECT_FALSE(open_image(read_fixture(name))) << name;

    const Bytes signedImage = read_fixture("image_signed.exe");
    const std::size_t entry = directory_entry(signedImage);
    // This is a file offset, not a memory address. The changes below use it for the header in the
    // table: length at +0, revision at +4, type at +6.
    const std::size_t table = get32(signedImage, entry);
    // Each change breaks one field of a signed image that opens as it stands. The value 0xFFFFFFF8
    // in the last two is a multiple of 8, so alignment cannot explain the refusal; added to the
    // other field in 32 bits it would wrap to a small number.
    const std::function<void(Bytes&)> refused[] = {
        [&](Bytes& b) { put16(b, table + 6, 0x0001); },               // not PKCS#7 signed data
        [&](Bytes& b) { put16(b, table + 4, 0x0100); },               // revision
        [&](Bytes& b) { put32(b, table, get32(b, entry + 4) + 1); },  // dwLength beyond the table
        [&](Bytes& b) { put32(b, table, get32(b, entry + 4) - 8); },  // rounds up short of the table
        [&](Bytes& b) { put32(b, entry + 4, get32(b, entry + 4) - 8); },  // table not at the end
        [&](Bytes& b) { put32(b, entry, 0x200); },                    // inside the headers
        [&](Bytes& b) { put32(b, entry, 0xFFFFFFF8); },
        [&](Bytes& b) { put32(b, entry + 4, 0xFFFFFFF8); },
    };
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        // Starts from a fresh copy so that the changes do not add up.
        Bytes b = signedImage;
        refused[i](b);
        EXPECT_FALSE(open_image(b)) << i;
    }

    // A table at an offset that is a multiple of 4 but not of 8 opens; the digest pads the
    // bytes before it with zeros as for an unsigned image of that size (3804 bytes).
    Bytes odd = read_fixture("image_odd.exe");
    ASSERT_EQ(odd.size() % 8, 4u);
    const std::size_t at = odd.size();
    // Adds a 16-byte table: 8 bytes for the header written below and 8 that stay zero. The zeros
    // are no PKCS#7 data, yet the image opens, so opening checks the table's frame and not the
    // signature in it.
    odd.resize(at + 16);
    put32(odd, at, 16);
    put16(odd, at + 4, 0x0200);
    put16(odd, at + 6, 0x0002);
    // The directory entry is rewritten, yet the digest below still equals the one for the image
    // without a table, so neither the entry nor the table is covered by it.
    put32(odd, directory_entry(odd), static_cast<std::uint32_t>(at));
    put32(odd, directory_entry(odd) + 4, 16);
    const auto image = open_image(odd);
    ASSERT_TRUE(image);
    EXPECT_EQ(image_digests(*image, {7}),
              std::vector<std::string>{read_fields("image_odd_signed.digests").at("SHA256_current")});
    // 8 bytes and the 8-byte header fill the 16-byte table exactly.
    EXPECT_TRUE(image->CheckSignatureSize(8));
    put32(odd, directory_entry(odd), static_cast<std::uint32_t>(at + 2));  // not a multiple of 4
    // The size drops by 2 as the offset grows by 2, so the table still ends with the file: 3806 +
    // 14 = 3820.
    put32(odd, directory_entry(odd) + 4, 14);
    EXPECT_FALSE(open_image(odd));
}

TEST(AuthenticodePEImage, HeaderChecks) {
    struct Case {
        const char* what;
        // Edits the image in place, with nt as the offset of the PE signature. From there the
        // section count is at 6, the optional header's size at 20, the linker version at 26 and
        // 27, the file alignment at 60 and SizeOfHeaders at 84.
        std::function<void(Bytes&, std::size_t nt)> change;
        // True in the linker 2.5 row alone, which with the 2.4 row pins the lowest version
        // accepted.
        bool opens;
    } const cases[] = {
        {"linker 2.4", [](Bytes& b, std::size_t nt) { b[nt + 26] = 2, b[nt + 27] = 4; }, false},
        {"linker 2.5", [](Bytes& b, std::size_t nt) { b[nt + 26] = 2, b[nt + 27] = 5; }, true},
        {"magic", [](Bytes& b, std::size_t nt) { put16(b, nt + 24, 0x107); }, false},
        {"MZ", [](Bytes& b, std::size_t) { b[0] = 'X'; }, false},
        {"PE", [](Bytes& b, std::size_t nt) { b[nt + 1] = 'X'; }, false},
        {"e_lfanew small", [](Bytes& b, std::size_t) { put32(b, 0x3C, 0x3F); }, false},
        {"e_lfanew near end", [](Bytes& b, std::size_t) { put32(b, 0x3C, static_cast<std::uint32_t>(b.size() - 264)); }, false},
        {"e_lfanew huge", [](Bytes& b, std::size_t) { put32(b, 0x3C, 0xFFFFFFF0); }, false},
        {"no optional header", [](Bytes& b, std::size_t nt) { put16(b, nt + 20, 0); }, false},
        {"optional header size", [](Bytes& b, std::size_t nt) { put16(b, nt + 20, b[nt + 20] + 4); }, false},
        {"file alignment 3", [](Bytes& b, std::size_t nt) { put32(b, nt + 60, 3); }, false},
        {"file alignment above section", [](Bytes& b, std::size_t nt) { put32(b, nt + 60, 0x2000); }, false},
        {"small unequal alignments", [](Bytes& b, std::size_t nt) { put32(b, nt + 60, 0x100); }, false},
        {"SizeOfHeaders 0", [](Bytes& b, std::size_t nt) { put32(b, nt + 84, 0); }, false},
        {"SizeOfHeaders at the end", [](Bytes& b, std::size_t nt) { put32(b, nt + 84, static_cast<std::uint32_t>(b.size())); }, false},
        {"sections past the end", [](Bytes& b, std::size_t nt) { put16(b, nt + 6, 0xFFFF); }, false},
        {"section past the end", [](Bytes& b, std::size_t nt) {
             // The first section header follows the optional header, whose size is small enough
             // here to read from its low byte. Offset 16 in it is the raw data size; a size equal
             // to the whole file could fit only a section starting at offset 0.
             put32(b, nt + 24 + b[nt + 20] + 16, static_cast<std::uint32_t>(b.size()));
         }, false},
        {"section wraps", [](Bytes& b, std::size_t nt) {
             // Offset 20 is the raw data pointer. Added in 32 bits to a size of 0x100 or more,
             // 0xFFFFFF00 wraps to a small end that would look as if it were inside the file.
             put32(b, nt + 24 + b[nt + 20] + 20, 0xFFFFFF00);
         }, false},
        {"section size wraps with alignment", [](Bytes& b, std::size_t nt) {
             // Rounding 0xFFFFFFFF up to an alignment of, say, 0x200 gives 0 in 32 bits, so with
             // the pointer at 0 the section would seem empty.
             put32(b, nt + 24 + b[nt + 20] + 16, 0xFFFFFFFF);
             put32(b, nt + 24 + b[nt + 20] + 20, 0);
         }, false},
    };
    for (const char* name : {"image.exe", "image32.exe"}) {
        const Bytes original = read_fixture(name);
        // The unchanged image must open first; otherwise the rows that expect a refusal would pass
        // for the wrong reason.
        ASSERT_TRUE(open_image(original)) << name;
        for (const auto& c : cases) {
            Bytes b = original;
            // The offset is taken before the change runs, so the rows that overwrite 0x3C still
            // receive the original one.
            c.change(b, nt_of(b));
            EXPECT_EQ(bool(open_image(b)), c.opens) << name << ": " << c.what;
        }
    }
}

// Tries each length from 0 to one byte short of the whole. Even the longest cut must fail, because
// the certificate table then reaches past the end of the file.
TEST(AuthenticodePEImage, EveryTruncationIsRefusedSafely) {
    for (const char* name : {"image_nested.exe", "image32_signed.exe"}) {
        const Bytes image = read_fixture(name);
        for (std::size_t size = 0; size < image.size(); ++size) {
            // The cut is a vector of exactly that size, so the view reports the shortened length
            // and not that of the full image.
            const Bytes cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(size));
            EXPECT_FALSE(open_image(cut)) << name << " cut to " << size;
        }
    }
}

}  // namespace
