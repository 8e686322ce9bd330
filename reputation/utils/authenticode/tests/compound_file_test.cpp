/*
 * Checks the compound-file reader on installer packages from the fixture directory and on
 * directories built by hand. The package tests load the bytes, patch header fields, FAT links or
 * directory entries in memory, and compare whether the result opens, its streams, its signature or
 * its digest with what is expected. Streams are looked up by content, because the stored names are
 * encoded. The ordering tests skip parsing and fill the directory of a CFBFileImpl directly.
 * Elsewhere Open has to succeed before the directory behind file.impl is used, so the tests assert
 * it first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "reputation/utils/authenticode/compound_file.h"
#include "reputation/utils/authenticode/signed_file.h"
#include "reputation/utils/authenticode/tests/test_support.h"

namespace Tarvex::LibTrust {
namespace {

using authenticode_test::Bytes;
using authenticode_test::find_bytes;
using authenticode_test::get32;
using authenticode_test::hex;
using authenticode_test::put32;

// A file that cannot be opened gives an empty vector, not an error, so a missing fixture shows up
// as a package that does not open. Binary mode keeps the bytes free of newline translation.
Bytes read_package(const std::string& name) {
    std::ifstream in(std::string(COMPOUND_FIXTURES) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts the reads of each offset, to show what is read again.
class CountingFile : public IFile {
public:
    explicit CountingFile(Bytes bytes) : inner_(std::move(bytes)) {}
    bool GetSize(std::uint64_t& size) override { return inner_.GetSize(size); }
    bool ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        // Recorded before the inner read, so a read that fails is counted too. The key is the
        // offset alone: two reads of different lengths at one offset count as two reads of it.
        reads.insert(offset);
        ++count[offset];
        return inner_.ReadBytes(offset, buffer, length);
    }
    std::set<std::uint64_t> reads;
    std::map<std::uint64_t, int> count;

private:
    VectorFile inner_;
};

bool opens(const Bytes& bytes) {
    CFBFile file(std::make_shared<VectorFile>(bytes));
    return file.Open();
}

// Empty both for a stream of no bytes and for one that cannot be opened, sized or read, so a
// caller cannot tell these apart. Content passed to find_stream should therefore not be empty.
Bytes stream_bytes(CFBFile& file, std::uint32_t index) {
    auto stream = file.OpenStream(index);
    std::uint64_t size = 0;
    if (!stream || !stream->GetSize(size)) return {};
    Bytes bytes(size);
    if (size && !stream->ReadBytes(0, bytes.data(), size)) return {};
    return bytes;
}

// The index of the directory entry whose stream holds exactly `content`.
std::uint32_t find_stream(CFBFile& file, const std::string& content) {
    // Type 2 marks a stream entry; storages (1) and the root (5) are passed over. The first match
    // wins, and UINT32_MAX, which is no valid index, means that nothing matched.
    for (std::uint32_t i = 0; i < file.impl->directory.size(); ++i)
        if (file.impl->directory[i].type == 2 && stream_bytes(file, i) == Bytes(content.begin(), content.end()))
            return i;
    return UINT32_MAX;
}

TEST(CompoundFile, OpensAPackageAndReadsItsStreams) {
    const Bytes package = read_package("small.msi");
    CFBFile file(std::make_shared<VectorFile>(package));
    ASSERT_TRUE(file.Open());
    // The first four bytes of the root's class identifier, read as one number, tell an installer
    // package from other compound files; RefusesBadHeaders tries the values around it.
    EXPECT_EQ(get32(Bytes(file.impl->rootClassId, file.impl->rootClassId + 16), 0), 0xC1084u);
    EXPECT_NE(find_stream(file, "payload bytes\n"), UINT32_MAX);                 // mini sectors
    EXPECT_NE(find_stream(file, std::string(5000, 'R')), UINT32_MAX);            // regular sectors
    std::vector<std::uint32_t> order;
    ASSERT_TRUE(file.impl->OrderEntries(order));
    ASSERT_FALSE(order.empty());
    // The root, entry 0, comes last because a storage is placed after everything it holds.
    EXPECT_EQ(order.back(), 0u);
    // msibuild encodes stream names, so no stream is the signature yet.
    EXPECT_EQ(file.GetSignature(), nullptr);
}

TEST(CompoundFile, GivesTheSignatureStream) {
    Bytes package = read_package("small.msi");
    std::uint32_t index = 0;
    {
        CFBFile file(std::make_shared<VectorFile>(package));
        ASSERT_TRUE(file.Open());
        // The name is encoded at this point, so the stream can be found only by its content. The
        // index then gives the name to look for in the raw bytes.
        index = find_stream(file, "signature bytes\n");
        ASSERT_NE(index, UINT32_MAX);
        // Rename that entry in place: find its name's bytes in the directory.
        const std::u16string& name = file.impl->directory[index].name;
        // The name's UTF-16 units are taken as they lie in memory, which matches the file's
        // little-endian form on a little-endian machine.
        Bytes encoded(reinterpret_cast<const std::uint8_t*>(name.data()),
                      reinterpret_cast<const std::uint8_t*>(name.data()) + 2 * name.size());
        const std::size_t at = find_bytes(package, encoded);
        ASSERT_NE(at, std::string::npos);
        // The name field of a directory entry is 64 bytes. It is cleared first so that nothing of
        // a longer old name is left behind the new one.
        std::memset(package.data() + at, 0, 64);
        // The literal is split because D is a hexadecimal digit: written in one piece, the escape
        // would take it in and give the single character 0x5D.
        const std::u16string wanted = u"\x05" u"DigitalSignature";
        // The new name has 17 units, so 34 bytes are copied. The length field at offset 64 of the
        // entry also counts the terminating zero, which makes it 36.
        std::memcpy(package.data() + at, wanted.data(), 2 * wanted.size());
        package[at + 64] = static_cast<std::uint8_t>(2 * wanted.size() + 2);
        package[at + 65] = 0;
    }
    // A second reader is needed, since the first parsed its directory before the rename.
    CFBFile file(std::make_shared<VectorFile>(package));
    ASSERT_TRUE(file.Open());
    auto signature = file.GetSignature();
    ASSERT_NE(signature, nullptr);
    std::uint64_t size = 0;
    ASSERT_TRUE(signature->GetSize(size));
    Bytes bytes(size);
    ASSERT_TRUE(signature->ReadBytes(0, bytes.data(), size));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "signature bytes\n");
}

// 237 FAT sectors: 109 in the header and 128 in two DIFAT sectors of 127 entries each.
TEST(CompoundFile, OpensAPackageWithTwoDifatSectors) {
    const Bytes package = read_package("large.msi");
    ASSERT_EQ(get32(package, 0x2C), 237u);
    ASSERT_EQ(get32(package, 0x48), 2u);
    CFBFile file(std::make_shared<VectorFile>(package));
    ASSERT_TRUE(file.Open());
    // The stream takes 30020 sectors of 512 bytes, while the 109 FAT sectors listed in the header
    // describe only 109 * 128 = 13952. Its chain can be followed to the end only through FAT
    // sectors that the DIFAT lists.
    const std::uint32_t index = find_stream(file, std::string(15370000, 'L'));
    EXPECT_NE(index, UINT32_MAX);
}

TEST(CompoundFile, RefusesBadHeaders) {
    const Bytes package = read_package("small.msi");
    ASSERT_TRUE(opens(package));
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        bool ok;
    };
    // Sector n starts at (n + 1) * 512, as the header fills the first 512 bytes. The root is the
    // first entry of the first directory sector, and its class identifier lies 80 bytes in: for
    // directory sector 1 that is 1024 + 80 = 1104.
    const std::size_t root_class = (get32(package, 0x30) + 1) * 512 + 80;
    const Case cases[] = {
        {"directory sector count in version 3", 0x28, 1, false},
        {"byte order", 0x1C, 0xFFFFFEFF, false},
        {"mini sector shift", 0x20, 7, false},
        {"mini stream cutoff", 0x38, 8192, false},
        {"DIFAT sectors without need", 0x48, 1, false},
        {"FAT sectors past the file", 0x2C, 100, false},
        {"patch class identifier", root_class, 0xC1086, true},
        {"past the installer classes", root_class, 0xC1087, false},
        {"before the installer classes", root_class, 0xC107F, false},
    };
    for (const auto& c : cases) {
        Bytes bad = package;
        // These two header fields are 16 bits wide. Only the low two bytes of the value are
        // written, so that the field after them keeps its value and the case fails for the reason
        // it names.
        if (c.at == 0x1C || c.at == 0x20)
            bad[c.at] = static_cast<std::uint8_t>(c.value), bad[c.at + 1] = static_cast<std::uint8_t>(c.value >> 8);
        else
            put32(bad, c.at, c.value);
        EXPECT_EQ(opens(bad), c.ok) << c.what;
    }
}

// A directory sector whose FAT entry names itself: refused after one read of it.
TEST(CompoundFile, ADirectoryCycleIsReadOnce) {
    Bytes package = read_package("small.msi");
    const std::uint32_t directory = get32(package, 0x30);
    // The header's list of FAT sectors starts at 0x4C, so this is the first of them. It holds the
    // links of sectors 0 to 127, four bytes each, and the patch below relies on the directory
    // sector being one of those.
    const std::uint32_t fat_sector = get32(package, 0x4C);
    put32(package, (fat_sector + 1) * 512 + 4 * directory, directory);
    auto view = std::make_shared<CountingFile>(package);
    CFBFile::CFBFileImpl impl;
    impl.file = view;  // straight, not through the block cache, to count sector reads
    EXPECT_FALSE(impl.Open());
    // Once for the root class identifier, once for the directory.
    EXPECT_LE(view->count[(std::uint64_t{directory} + 1) * 512], 2);
}

// kFree stands for no link, so a plain stream needs no child and a leaf gets kFree on both sides.
CFBFile::Entry entry(std::u16string name, std::uint8_t type, std::uint32_t left, std::uint32_t right,
                     std::uint32_t child = CFBFile::kFree) {
    CFBFile::Entry e;
    e.name = std::move(name);
    e.type = type;
    e.left = left;
    e.right = right;
    e.child = child;
    return e;
}

TEST(CompoundFile, OrdersEntries) {
    constexpr std::uint32_t none = CFBFile::kFree;
    CFBFile::CFBFileImpl impl;
    // Root's group: "a", "A", "AB" and storage "S" (holding "y", "x"); links form a tree
    // that is not in name order, and "x" links back to "y", which is not followed again.
    impl.directory = {
        entry(u"Root Entry", 5, none, none, 1),
        entry(u"a", 2, 2, 3),
        entry(u"AB", 2, none, none),
        entry(u"S", 1, 4, none, 5),
        entry(u"A", 2, none, none),
        entry(u"y", 2, 6, none),
        entry(u"x", 2, 5, none),
    };
    std::vector<std::uint32_t> order;
    ASSERT_TRUE(impl.OrderEntries(order));
    // By name this is A, AB, x, y, S, a, root. Names compare by code unit, so capitals come before
    // small letters, and S follows its own children. Index order or the order of the links would
    // give another list.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{4, 2, 6, 5, 3, 1, 0}));

    // The directory has entries 0 to 6, so 7 is the smallest index out of range. One bad link
    // fails the whole ordering instead of dropping a branch.
    impl.directory[6].right = 7;  // past the directory
    EXPECT_FALSE(impl.OrderEntries(order));
}

// A left-sibling chain as long as the directory: walked without recursion.
TEST(CompoundFile, OrdersALongSiblingChain) {
    CFBFile::CFBFileImpl impl;
    constexpr std::uint32_t kCount = 200000;
    impl.directory.push_back(entry(u"Root Entry", 5, CFBFile::kFree, CFBFile::kFree, 1));
    // Each entry links to the next as its left sibling and the last one has no link. A walk that
    // called itself for each sibling would need about 200000 nested calls.
    for (std::uint32_t i = 1; i < kCount; ++i)
        impl.directory.push_back(entry(u"s", 2, i + 1 < kCount ? i + 1 : CFBFile::kFree, CFBFile::kFree));
    std::vector<std::uint32_t> order;
    ASSERT_TRUE(impl.OrderEntries(order));
    EXPECT_EQ(order.size(), kCount);
}

// An empty stream has no sectors, so its chain has to start at the end-of-chain mark. Size 0 with
// start sector 0 is refused as early as GetSize, and the digest test below meets the same rule
// through a directory entry.
TEST(CompoundFile, AZeroLengthStreamAtSectorZeroCannotBeRead) {
    CFBFile file(std::make_shared<VectorFile>(read_package("small.msi")));
    ASSERT_TRUE(file.Open());
    CFBStream stream(file.impl, file.impl.get(), 0, 0, false);
    std::uint64_t size = 0;
    EXPECT_FALSE(stream.GetSize(size));
    CFBStream empty(file.impl, file.impl.get(), CFBFile::kEndOfChain, 0, false);
    EXPECT_TRUE(empty.GetSize(size));
}


std::map<std::string, std::string> package_digests(const std::string& name) {
    return authenticode_test::read_fields_at(std::string(COMPOUND_FIXTURES) + "/" + name);
}

std::vector<std::string> digests(ISigned& container, const std::set<std::uint32_t>& ids) {
    return authenticode_test::container_digests(container, ids);
}

std::vector<std::string> digests(const Bytes& package, const std::set<std::uint32_t>& ids) {
    CFBFile file(std::make_shared<VectorFile>(package));
    // The marker string keeps a package that does not open apart from one that opens but whose
    // digest is refused, which gives an empty vector. A case that expects an empty result thus
    // also shows that Open succeeded.
    if (!file.Open()) return {{"does not open"}};
    return digests(file, ids);
}

TEST(CompoundFile, DigestsMatchWhatTheSigningToolComputes) {
    struct Case {
        const char* package;
        const char* digests;  // fixture file and key(s) there
        std::vector<std::string> keys;
    } const cases[] = {
        // The unsigned package digests as the signing tool did before adding its signature.
        {"small.msi", "small_signed.digests", {"SHA256_current"}},
        {"small_signed.msi", "small_signed.digests", {"SHA256_calculated"}},
        {"small_nested.msi", "small_nested.digests", {"SHA1_calculated", "SHA256_calculated"}},
        {"small_flipped.msi", "small_flipped.digests", {"SHA256_calculated"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        const auto fields = package_digests(c.digests);
        const std::vector<std::string> expected = authenticode_test::pick_fields(fields, c.keys);
        const auto container = OpenSigned(std::make_shared<VectorFile>(read_package(c.package)));
        ASSERT_TRUE(container);
        ASSERT_NE(dynamic_cast<CFBFile*>(container.get()), nullptr);
        // The number of keys picks the algorithms: two keys ask for SHA-1 and SHA-256 in one pass
        // over the container, one key for SHA-256 alone.
        EXPECT_EQ(digests(*container, c.keys.size() == 2 ? std::set<std::uint32_t>{DigestSHA1, DigestSHA256}
                                                          : std::set<std::uint32_t>{DigestSHA256}),
                  expected);
        EXPECT_TRUE(container->CheckSignatureSize(0));
    }
    // The flipped stream byte moves the digest away from the signed one.
    const auto flipped = package_digests("small_flipped.digests");
    EXPECT_NE(flipped.at("SHA256_calculated"), flipped.at("SHA256_current"));
}

TEST(CompoundFile, OpenSignedGivesTheSignatureBytes) {
    const auto container = OpenSigned(std::make_shared<VectorFile>(read_package("small_signed.msi")));
    ASSERT_TRUE(container);
    const auto signature = container->GetSignature();
    ASSERT_TRUE(signature);
    std::uint64_t size = 0;
    ASSERT_TRUE(signature->GetSize(size));
    Bytes bytes(size);
    ASSERT_TRUE(signature->ReadBytes(0, bytes.data(), size));
    // The stream holds the signature exactly, with no padding after it, so the sizes must match as
    // well as the bytes.
    EXPECT_EQ(bytes, read_package("small_signed.der"));

    EXPECT_EQ(OpenSigned(std::make_shared<VectorFile>(read_package("small.msi")))->GetSignature(), nullptr);

    // A container that did not open digests and hands out nothing.
    CFBFile text(std::make_shared<VectorFile>(Bytes(1024, 'x')));
    EXPECT_FALSE(text.Open());
    EXPECT_EQ(text.GetSignature(), nullptr);
    EXPECT_TRUE(digests(text, {DigestSHA256}).empty());
}

// Sectors are read through the block cache: opening, digesting and reading the signature
// of an 8 KiB package read the file once.
TEST(CompoundFile, ReadsGoThroughTheBlockCache) {
    // Unlike the directory cycle test, this one goes through CFBFile, which puts the block cache
    // in front of the view.
    auto view = std::make_shared<CountingFile>(read_package("small_signed.msi"));
    CFBFile file(view);
    ASSERT_TRUE(file.Open());
    EXPECT_EQ(digests(file, {DigestSHA256}).size(), 1u);
    EXPECT_NE(file.GetSignature(), nullptr);
    int reads = 0;
    for (const auto& [offset, count] : view->count) reads += count;
    EXPECT_EQ(reads, 1);
}

// The byte offset of a directory entry in the package.
std::size_t entry_offset(const Bytes& package, const CFBFile& file, std::uint32_t index) {
    // The terminating zero is part of the search so that a longer name starting with the same
    // characters does not match. The file must have been opened from these same package bytes, or
    // the offset means nothing.
    const std::u16string& name = file.impl->directory[index].name;
    Bytes encoded(reinterpret_cast<const std::uint8_t*>(name.data()),
                  reinterpret_cast<const std::uint8_t*>(name.data()) + 2 * name.size());
    encoded.resize(encoded.size() + 2);  // the terminating zero
    return find_bytes(package, encoded);
}

TEST(CompoundFile, DigestCoversNamesAndRefusesBadChains) {
    const Bytes package = read_package("small.msi");
    CFBFile file(std::make_shared<VectorFile>(package));
    ASSERT_TRUE(file.Open());
    const std::uint32_t regular = find_stream(file, std::string(5000, 'R'));
    const std::uint32_t mini = find_stream(file, "payload bytes\n");
    ASSERT_NE(regular, UINT32_MAX);
    ASSERT_NE(mini, UINT32_MAX);
    const std::size_t regularAt = entry_offset(package, file, regular);
    const std::size_t miniAt = entry_offset(package, file, mini);
    ASSERT_NE(regularAt, std::string::npos);
    ASSERT_NE(miniAt, std::string::npos);
    const auto original = digests(package, {DigestSHA256});
    ASSERT_EQ(original.size(), 1u);

    const std::size_t signatureAt = entry_offset(package, file, find_stream(file, "signature bytes\n"));
    ASSERT_NE(signatureAt, std::string::npos);
    // Points a directory entry at other data: its start sector is at offset 116 and its size at
    // 120. Nothing else changes, so the package still opens and the fault is met only when the
    // streams are digested.
    auto move = [&](Bytes& b, std::size_t at, std::uint32_t start, std::uint32_t size) {
        put32(b, at + 116, start);
        put32(b, at + 120, size);
    };
    const std::uint32_t miniStart = file.impl->directory[mini].startSector;
    const std::uint32_t regularStart = file.impl->directory[regular].startSector;
    // The sizes 14 and 5000 are those of the streams being shared. They also select the
    // allocation: 14 is below the 4096-byte cutoff and is looked up in mini sectors, 5000 is above
    // it and uses regular ones.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        bool digests;  // true: digests, differently from the original
    } const cases[] = {
        // Renamed to sort before its siblings: the streams are digested in another order.
        {"renamed stream", [&](Bytes& b) { b[regularAt] = 0x01, b[regularAt + 1] = 0; }, true},
        {"zero-length stream at sector 0", [&](Bytes& b) { move(b, miniAt, 0, 0); }, false},
        // Two streams over the same units: each would be digested again.
        {"mini chain shared", [&](Bytes& b) { move(b, signatureAt, miniStart, 14); }, false},
        {"regular chain shared", [&](Bytes& b) { move(b, signatureAt, regularStart, 5000); }, false},
    };
    for (const auto& c : cases) {
        Bytes bad = package;
        c.change(bad);
        const auto got = digests(bad, {DigestSHA256});
        if (c.digests) {
            ASSERT_EQ(got.size(), 1u) << c.what;
            EXPECT_NE(got, original) << c.what;
        } else {
            EXPECT_TRUE(got.empty()) << c.what;
        }
    }
}

}  // namespace
}  // namespace Tarvex::LibTrust
