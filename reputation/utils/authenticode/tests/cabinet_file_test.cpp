#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "reputation/utils/authenticode/signed_file.h"
#include "reputation/utils/authenticode/tests/test_support.h"

namespace Tarvex::LibTrust {
namespace cabinet_test {
namespace {

using authenticode_test::Bytes;
using authenticode_test::get32;
using authenticode_test::hex;
using authenticode_test::put32;

Bytes read_cabinet(const std::string& name) {
    return authenticode_test::read_fixture_at(std::string(CABINET_FIXTURES) + "/" + name);
}
std::map<std::string, std::string> cabinet_digests(const std::string& name) {
    return authenticode_test::read_fields_at(std::string(CABINET_FIXTURES) + "/" + name);
}

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

bool opens(const Bytes& cabinet) {
    CABFile file(std::make_shared<VectorFile>(cabinet));
    return file.Open();
}
std::vector<std::string> digests(const Bytes& cabinet, const std::set<std::uint32_t>& ids) {
    CABFile file(std::make_shared<VectorFile>(cabinet));
    if (!file.Open()) return {};
    return authenticode_test::container_digests(file, ids);
}
// SHA-256 of the concatenated bytes, as the expected digest of a cabinet built by hand.
std::string sha256_of(const Bytes& bytes) {
    std::vector<std::uint8_t> digest;
    EXPECT_TRUE(HashRange(DigestSHA256, std::make_shared<VectorFile>(bytes), 0, bytes.size(), digest, nullptr, 0));
    return hex(digest, true);
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// The unsigned cabinet (no reserve, one folder at 36) with `inserted` placed after the
// fixed header and the flags, cabinet size and data offsets moved to match.
Bytes plain_with(const Bytes& inserted, std::uint16_t addFlags) {
    Bytes b = read_cabinet("plain.cab");
    b.insert(b.begin() + 36, inserted.begin(), inserted.end());
    const auto shift = static_cast<std::uint32_t>(inserted.size());
    put32(b, 8, get32(b, 8) + shift);     // cabinet size
    put32(b, 16, get32(b, 16) + shift);   // first file entry
    const std::size_t folder = 36 + inserted.size();
    put32(b, folder, get32(b, folder) + shift);  // the folder's data
    put16(b, 30, static_cast<std::uint16_t>(b[30] | b[31] << 8 | addFlags));
    return b;
}

TEST(Cabinet, DigestsMatchWhatTheSigningToolComputes) {
    struct Case {
        const char* cabinet;
        const char* digests;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"plain.cab", "plain.digests", {"SHA1_calculated", "SHA256_calculated"}},
        {"signed.cab", "signed.digests", {"SHA256_calculated"}},
        {"nested.cab", "nested.digests", {"SHA1_calculated", "SHA256_calculated"}},
        {"flipped.cab", "flipped.digests", {"SHA256_calculated"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cabinet);
        const auto fields = cabinet_digests(c.digests);
        const std::set<std::uint32_t> ids =
            c.keys.size() == 2 ? std::set<std::uint32_t>{DigestSHA1, DigestSHA256} : std::set<std::uint32_t>{DigestSHA256};
        EXPECT_EQ(digests(read_cabinet(c.cabinet), ids), authenticode_test::pick_fields(fields, c.keys));
    }
    // The signature carries the digest of the signed cabinet; the flipped byte moves away from it.
    EXPECT_EQ(cabinet_digests("signed.digests").at("SHA256_current"),
              cabinet_digests("signed.digests").at("SHA256_calculated"));
    const auto flipped = cabinet_digests("flipped.digests");
    EXPECT_NE(flipped.at("SHA256_calculated"), flipped.at("SHA256_current"));
}

TEST(Cabinet, OpenSignedGivesTheSignatureBytes) {
    const auto container = OpenSigned(std::make_shared<VectorFile>(read_cabinet("signed.cab")));
    ASSERT_TRUE(container);
    EXPECT_NE(dynamic_cast<CABFile*>(container.get()), nullptr);
    EXPECT_TRUE(container->CheckSignatureSize(1));
    const auto signature = container->GetSignature();
    ASSERT_TRUE(signature);
    std::uint64_t size = 0;
    ASSERT_TRUE(signature->GetSize(size));
    Bytes bytes(size);
    ASSERT_TRUE(signature->ReadBytes(0, bytes.data(), size));
    // The whole reserved range: the signing tool's signature, zero-padded to a multiple of 8.
    const Bytes der = read_cabinet("signed.der");
    ASSERT_EQ(size, (der.size() + 7) / 8 * 8);
    EXPECT_EQ(slice(bytes, 0, der.size()), der);
    EXPECT_EQ(slice(bytes, der.size(), bytes.size()), Bytes(bytes.size() - der.size(), 0));

    const auto unsigned_cabinet = OpenSigned(std::make_shared<VectorFile>(read_cabinet("plain.cab")));
    ASSERT_TRUE(unsigned_cabinet);
    EXPECT_NE(dynamic_cast<CABFile*>(unsigned_cabinet.get()), nullptr);
    EXPECT_EQ(unsigned_cabinet->GetSignature(), nullptr);

    // A container that did not open digests and hands out nothing.
    CABFile text(std::make_shared<VectorFile>(Bytes(1024, 'x')));
    EXPECT_FALSE(text.Open());
    EXPECT_EQ(text.GetSignature(), nullptr);
    EXPECT_TRUE(authenticode_test::container_digests(text, {DigestSHA256}).empty());
}

// The signed cabinet: a 20-byte header reserve at 40 (L1 0, L2 16, then the signature
// offset at 44 and size at 48), one folder entry at 60.
TEST(Cabinet, RefusesBadHeaders) {
    const Bytes good = read_cabinet("signed.cab");
    ASSERT_TRUE(opens(good));
    const auto size = static_cast<std::uint32_t>(good.size());
    const std::uint32_t signatureOffset = get32(good, 44), signatureSize = get32(good, 48);
    const std::uint32_t cabinetSize = get32(good, 8);
    ASSERT_EQ(cabinetSize, size - signatureSize);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
    };
    const Case cases[] = {
        {"not MSCF", [](Bytes& b) { b[3] = 'G'; }},
        {"header reserve of 2 bytes", [](Bytes& b) { put16(b, 36, 2); }},
        {"data reserve", [](Bytes& b) { b[39] = 1; }},
        {"reserve lengths past the reserve", [](Bytes& b) { put16(b, 40, 1); }},
        {"signature at the end of the file", [&](Bytes& b) { put32(b, 44, size); }},
        {"signature past the end of the file", [&](Bytes& b) { put32(b, 48, size - signatureOffset + 1); }},
        // The cabinet still ends where the signature's size says, but the range runs past the file.
        {"signature moved past its place", [&](Bytes& b) { put32(b, 44, signatureOffset + 1); }},
        {"signature size wraps", [&](Bytes& b) { put32(b, 48, 0xFFFFFFFFu); }},
        {"negative cabinet size", [](Bytes& b) { put32(b, 8, 0x80000000u); }},
        {"cabinet size short of the signature", [&](Bytes& b) { put32(b, 8, cabinetSize - 1); }},
        {"cabinet size past the signature", [&](Bytes& b) { put32(b, 8, cabinetSize + 1); }},
        {"folder data at the cabinet size", [&](Bytes& b) { put32(b, 60, cabinetSize); }},
        {"header reserve past the cabinet size", [&](Bytes& b) { put16(b, 36, 0xFFFF); }},
        {"folder table past the file", [](Bytes& b) { put16(b, 26, 0xFFFF); }},
        {"trailing byte", [](Bytes& b) { b.push_back(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bad = good;
        c.change(bad);
        EXPECT_FALSE(opens(bad));
        EXPECT_EQ(OpenSigned(std::make_shared<VectorFile>(bad)), nullptr);
    }
    Bytes appended = read_cabinet("plain.cab");
    appended.push_back(0);
    EXPECT_FALSE(opens(appended));  // an unsigned cabinet must end the file
}

TEST(Cabinet, DigestLeavesOutWhatSigningChanges) {
    const Bytes good = read_cabinet("signed.cab");
    const auto original = digests(good, {DigestSHA256});
    ASSERT_EQ(original.size(), 1u);
    const std::function<void(Bytes&)> changes[] = {
        [](Bytes& b) { put32(b, 4, 0xA5A5A5A5u); },         // bytes 4 to 7
        [](Bytes& b) { put32(b, 44, get32(b, 44) - 1); },   // signature location
        [](Bytes& b) { b[52] ^= 0xFF; },                    // rest of the signature location
        [](Bytes& b) { b.back() ^= 0xFF; },                 // the appended signature
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        Bytes changed = good;
        changes[i](changed);
        EXPECT_EQ(digests(changed, {DigestSHA256}), original);
    }
    Bytes header = good;
    header[12] ^= 1;  // covered header bytes
    const auto moved = digests(header, {DigestSHA256});
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_NE(moved, original);
}

TEST(Cabinet, EmptyReserveAndChainingNames) {
    // The reserve bit with a 0-byte header reserve opens and digests no reserve bytes.
    const Bytes empty = plain_with(Bytes(4, 0), 0x0004);
    EXPECT_EQ(digests(empty, {DigestSHA256}),
              std::vector<std::string>{sha256_of(cat({slice(empty, 0, 4), slice(empty, 8, 36),
                                                      slice(empty, 40, empty.size())}))});

    // A first reserve area is digested with its length, not the second length.
    Bytes reserve = {8, 0, 0, 0, 2, 0, 2, 0, 'a', 'b', 'c', 'd'};  // 8-byte reserve: L1 2, L2 2
    Bytes reserved = plain_with(reserve, 0x0004);
    EXPECT_EQ(digests(reserved, {DigestSHA256}),
              std::vector<std::string>{sha256_of(cat({slice(reserved, 0, 4), slice(reserved, 8, 36),
                                                      slice(reserved, 40, 42), slice(reserved, 44, 46),
                                                      slice(reserved, 48, reserved.size())}))});

    // Previous and next cabinet names are digested as they stand.
    const std::string names("prev.cab\0disk 0\0next.cab\0disk 2\0", 32);
    const Bytes chained = plain_with(Bytes(names.begin(), names.end()), 0x0003);
    EXPECT_EQ(digests(chained, {DigestSHA256}),
              std::vector<std::string>{sha256_of(cat({slice(chained, 0, 4), slice(chained, 8, chained.size())}))});
    // Only the previous cabinet's names: the folder table is read where the next name would be.
    const Bytes previousOnly = plain_with(Bytes(names.begin(), names.end()), 0x0001);
    EXPECT_FALSE(opens(previousOnly));
    // A name that runs to the end of the file.
    Bytes unterminated = chained;
    unterminated.resize(36 + names.size() - 1);
    EXPECT_FALSE(opens(unterminated));
}

// Every prefix of a signed cabinet, of one with a reserve and of one with chaining names
// is refused without reading past its end.
TEST(Cabinet, EveryTruncationIsRefused) {
    const std::string names("prev.cab\0disk 0\0", 16);
    const Bytes cabinets[] = {read_cabinet("signed.cab"), read_cabinet("nested.cab"), read_cabinet("plain.cab"),
                              plain_with(Bytes(names.begin(), names.end()), 0x0001),
                              plain_with(Bytes(4, 0), 0x0004)};
    for (const auto& cabinet : cabinets) {
        ASSERT_TRUE(opens(cabinet));
        for (std::size_t n = 0; n < cabinet.size(); ++n) {
            const Bytes prefix(cabinet.begin(), cabinet.begin() + static_cast<std::ptrdiff_t>(n));
            ASSERT_FALSE(opens(prefix)) << n;
        }
    }
}

}  // namespace
}  // namespace cabinet_test
}  // namespace Tarvex::LibTrust
