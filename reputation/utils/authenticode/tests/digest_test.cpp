// Digests by algorithm number, the hash bank, and the file views they read through.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/crypto/legacy_digest.h"
#include "reputation/utils/authenticode/digest.h"
#include "reputation/utils/authenticode/file_view.h"
#include "reputation/utils/authenticode/tests/test_support.h"

namespace {

using namespace Tarvex::LibTrust;
using authenticode_test::Bytes;
using authenticode_test::hex;

// Copies the text into a file view of its own, without a terminating zero, so view_of("xbcx") is
// exactly four bytes long.
std::shared_ptr<IFile> view_of(const std::string& text) {
    return std::make_shared<VectorFile>(Bytes(text.begin(), text.end()));
}

// Each algorithm must digest "abc", put together from two sources: the prefix gives "a" and the
// range 1 to 3 of "xbcx" gives "bc". The end of a range is exclusive, and a bound that is off by
// one would pull in an "x" or drop a letter and so change the digest.
TEST(AuthenticodeDigest, EveryIdDigestsPrefixThenRange) {
    struct Case {
        std::uint32_t id;
        const char* abc;
    } const cases[] = {
        {DigestMD2, "da853b0d3f88d99b30283a69e6ded6bb"},
        {DigestMD4, "a448017aaf21d8525fc10ae87aa6729d"},
        {DigestMD5, "900150983cd24fb0d6963f7d28e17f72"},
        {DigestSHA0, "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
        {DigestSHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {DigestSHA224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {DigestSHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {DigestSHA384, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {DigestSHA512, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    const auto view = view_of("xbcx");
    const std::uint8_t prefix[] = {'a'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Bytes digest;
        ASSERT_TRUE(HashRange(c.id, view, 1, 3, digest, prefix, sizeof prefix));
        EXPECT_EQ(hex(digest), c.abc);
        EXPECT_EQ(digest.size(), DigestLength(c.id));
        ASSERT_EQ(MakeHashAlg(c.id)->GetAlgorithmId(), c.id);
    }
    Bytes digest;
    // Ids just outside the numbering fail even on a valid range: 0, and 10, which is one above the
    // 9 that the bank test below accepts.
    for (std::uint32_t id : {0u, 10u}) EXPECT_FALSE(HashRange(id, view, 0, 1, digest, nullptr, 0));
    // A start after the end is an error, not an empty range; equal bounds, as in the 0 to 0 call
    // below, are valid and give the digest of no bytes.
    EXPECT_FALSE(HashRange(DigestSHA1, view, 3, 2, digest, nullptr, 0));
    EXPECT_FALSE(HashRange(DigestSHA1, view, 0, 5, digest, nullptr, 0));  // past the end
    ASSERT_TRUE(HashRange(DigestMD5, view, 0, 0, digest, nullptr, 0));
    EXPECT_EQ(hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(AuthenticodeDigest, BankDigestsAllSelectedInOnePassInIdOrder) {
    Bytes data(0x30001);  // three 128 KiB reads, the last of one byte
    // The i * 7 term alone repeats every 256 bytes, so chunks hashed twice or out of order could
    // go unnoticed. Adding i >> 11 changes the pattern every 2048 bytes: byte 0 is 0, while byte
    // 2048 is 1.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
    const auto view = std::make_shared<VectorFile>(data);

    // The ids come unsorted and include 42 and 0, which name no algorithm. Those two are dropped
    // without an error, which leaves five results in ascending order.
    HashBank bank({9, 4, 7, 5, 42, 0, 2});
    Hasher hasher(bank.Selected());
    std::vector<HashResult> results;
    // The order matters: InitAll prepares the digests, HashFile feeds all of them from the view,
    // and FinalizeAll writes one result per algorithm.
    ASSERT_TRUE(hasher.InitAll());
    ASSERT_TRUE(HashFile(*view, hasher));
    ASSERT_TRUE(hasher.FinalizeAll(results));
    ASSERT_EQ(results.size(), 5u);
    const std::uint32_t ids[] = {2, 4, 5, 7, 9};
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].id, ids[i]);
        Bytes single;
        // The reference digest comes from a separate run for one algorithm, so state shared by
        // mistake between the bank's digests would show up as a difference.
        ASSERT_TRUE(HashRange(ids[i], view, 0, data.size(), single, nullptr, 0));
        EXPECT_EQ(results[i].digest, single) << ids[i];
    }
    // The loop above compares this library only with itself. Calling the host functions directly
    // also ties the ids to algorithms: results[0] has id 2 and must be MD4, results[1] has id 4
    // and must be SHA-0.
    const auto md4 = host::crypto::md4(data);
    const auto sha0 = host::crypto::sha0(data);
    EXPECT_EQ(results[0].digest, Bytes(md4.begin(), md4.end()));
    EXPECT_EQ(results[1].digest, Bytes(sha0.begin(), sha0.end()));

    // Init restarts a digest; an empty hasher succeeds.
    ASSERT_TRUE(hasher.InitAll());
    // No Update comes between InitAll and FinalizeAll here, so anything left over from the file
    // would make empty[0], the MD4 entry, differ from the digest of an empty range.
    std::vector<HashResult> empty;
    ASSERT_TRUE(hasher.FinalizeAll(empty));
    Bytes md4Empty;
    ASSERT_TRUE(HashRange(DigestMD4, view, 0, 0, md4Empty, nullptr, 0));
    EXPECT_EQ(empty[0].digest, md4Empty);
    Hasher none({});
    // Only the return values count here; the vector still carries the results of the earlier call.
    EXPECT_TRUE(none.InitAll() && none.Update("x", 1) && none.FinalizeAll(empty));
}

TEST(AuthenticodeDigest, FileRangeBelowStartFailsWithoutReading) {
    // Replaces hashing with a counter. The base gets no algorithms, and because Update is virtual,
    // HashFileRange reaches this override through the Hasher interface.
    struct Counting : Hasher {
        Counting() : Hasher({}) {}
        bool Update(const void*, std::uint64_t) override { return ++updates, true; }
        int updates = 0;
    } hasher;
    const auto view = view_of("0123456789");
    // Bounds 5 and 4 fail while 4 and 4 succeed as an empty range, and neither may call Update.
    // The range to 11 in a 10-byte file comes after the counter check, so the test does not say
    // whether data is delivered before that failure.
    EXPECT_FALSE(HashFileRange(view, 5, 4, hasher));
    EXPECT_TRUE(HashFileRange(view, 4, 4, hasher));
    EXPECT_EQ(hasher.updates, 0);
    EXPECT_FALSE(HashFileRange(view, 4, 11, hasher));
}

// An inner view that counts its reads and can fail its size.
class CountingFile : public IFile {
public:
    // Members are initialized in declaration order, so size_ must stay declared before data_: it
    // takes the length before the vector is moved from. Swapped, it would read the size of a
    // moved-from vector.
    explicit CountingFile(Bytes data) : size_(data.size()), data_(std::move(data)) {}
    bool GetSize(std::uint64_t& size) override {
        // Leaves the caller's size untouched on failure, so a caller has to look at the return
        // value.
        if (failSize) return false;
        size = size_;
        return true;
    }
    bool ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        // Counts before forwarding, so a read that the inner view refuses is still counted.
        ++reads;
        lastOffset = offset;
        lastLength = length;
        return data_.ReadBytes(offset, buffer, length);
    }
    int reads = 0;
    std::uint64_t lastOffset = 0, lastLength = 0;
    bool failSize = false;

private:
    std::uint64_t size_;
    VectorFile data_;
};

TEST(AuthenticodeFileView, RangeRefusesWrappingOffsets) {
    auto inner = std::make_shared<CountingFile>(Bytes(64, 1));
    std::uint8_t buffer[8];
    // offset + start wraps to a small number, inside the inner file.
    RangeFile high(inner, UINT64_MAX - 3, UINT64_MAX);
    // UINT64_MAX - 3 plus 8 wraps to 4, an offset that exists in the 64-byte inner file, so an
    // unchecked sum would return the wrong bytes and report success.
    EXPECT_FALSE(high.ReadBytes(8, buffer, 1));
    // offset + start + length wraps.
    RangeFile all(inner, 4, UINT64_MAX);
    // Here the start does not wrap, since 4 + (UINT64_MAX - 6) is UINT64_MAX - 2, but adding the
    // length 8 wraps the end to 5. Both sums need their own check.
    EXPECT_FALSE(all.ReadBytes(UINT64_MAX - 6, buffer, 8));
    // The refusals must come from RangeFile itself; no read may have reached the inner view.
    EXPECT_EQ(inner->reads, 0);
    EXPECT_TRUE(all.ReadBytes(0, buffer, 8));
    EXPECT_EQ(inner->lastOffset, 4u);
}

TEST(AuthenticodeFileView, CachingServesBlocksAndZeroesPastTheEnd) {
    constexpr std::uint64_t kBlock = CachingFile::kBlockSize;
    Bytes data(kBlock + 10);
    // Setting the top bit keeps every file byte nonzero, so the zeros expected past the end cannot
    // be mistaken for file data.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x80 | i);
    auto inner = std::make_shared<CountingFile>(data);
    CachingFile cache(inner);
    std::uint8_t buffer[16];

    ASSERT_TRUE(cache.ReadBytes(0, buffer, 8));
    ASSERT_TRUE(cache.ReadBytes(kBlock - 16, buffer, 16));
    EXPECT_EQ(inner->reads, 1);  // one block read serves both
    EXPECT_EQ(inner->lastLength, kBlock);
    EXPECT_EQ(0, std::memcmp(buffer, data.data() + kBlock - 16, 16));

    // Spanning two blocks, or a whole block long: straight to the inner view.
    ASSERT_TRUE(cache.ReadBytes(kBlock - 4, buffer, 8));
    // The caller's offset arrives unchanged, not rounded down to the start of a block.
    EXPECT_EQ(inner->lastOffset, kBlock - 4);
    EXPECT_EQ(0, std::memcmp(buffer, data.data() + kBlock - 4, 8));
    Bytes whole(kBlock);
    ASSERT_TRUE(cache.ReadBytes(1, whole.data(), kBlock));
    EXPECT_EQ(inner->lastLength, kBlock);
    EXPECT_EQ(inner->reads, 3);

    // The last, partial block: 10 bytes of the file, then zeros, not the first block's bytes.
    ASSERT_TRUE(cache.ReadBytes(kBlock, buffer, 16));
    // The inner read is cut to the 10 bytes that exist, although the caller asked for 16 and a
    // full block is longer still.
    EXPECT_EQ(inner->lastLength, 10u);
    EXPECT_EQ(0, std::memcmp(buffer, data.data() + kBlock, 10));
    for (int i = 10; i < 16; ++i) EXPECT_EQ(buffer[i], 0) << i;
    // Zero filling needs at least one byte of the file to start from: at offset size a read of one
    // byte fails, while a read of length zero succeeds.
    EXPECT_FALSE(cache.ReadBytes(kBlock + 10, buffer, 1));  // starts at the end
    EXPECT_TRUE(cache.ReadBytes(kBlock + 10, buffer, 0));

    std::uint64_t size = 0;
    ASSERT_TRUE(cache.GetSize(size));
    EXPECT_EQ(size, data.size());
}

// A file smaller than a block, and the short last block read before a whole one: the
// block holds only the file's bytes, and what lies past the end still reads as zero.
TEST(AuthenticodeFileView, CachingHoldsOnlyTheFilesBytes) {
    constexpr std::uint64_t kBlock = CachingFile::kBlockSize;
    Bytes small(100);
    for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<std::uint8_t>(0x80 | i);
    CachingFile cache_small(std::make_shared<CountingFile>(small));
    std::uint8_t buffer[512];
    // The 0xAA fill shows that the read itself writes the tail: 100 file bytes, then 412 zeros.
    std::memset(buffer, 0xAA, sizeof buffer);
    ASSERT_TRUE(cache_small.ReadBytes(0, buffer, sizeof buffer));  // a header read past a short file
    EXPECT_EQ(0, std::memcmp(buffer, small.data(), small.size()));
    for (std::size_t i = small.size(); i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0) << i;

    Bytes data(kBlock + 10);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    auto inner = std::make_shared<CountingFile>(data);
    CachingFile cache(inner);
    // Starts 2 bytes into the 10-byte last block, so 8 file bytes and 8 zeros come back.
    ASSERT_TRUE(cache.ReadBytes(kBlock + 2, buffer, 16));
    EXPECT_EQ(0, std::memcmp(buffer, data.data() + kBlock + 2, 8));
    for (int i = 8; i < 16; ++i) EXPECT_EQ(buffer[i], 0) << i;
    ASSERT_TRUE(cache.ReadBytes(kBlock - 300, buffer, 256));
    EXPECT_EQ(0, std::memcmp(buffer, data.data() + kBlock - 300, 256));
    // The cache holds one block at a time, so coming back costs a third inner read. Bytes 10 and
    // 11 of the first block are 70 and 77, so leftovers from it would not pass as zeros.
    ASSERT_TRUE(cache.ReadBytes(kBlock, buffer, 12));  // the short block again, after the whole one
    EXPECT_EQ(0, std::memcmp(buffer, data.data() + kBlock, 10));
    EXPECT_EQ(buffer[10], 0);
    EXPECT_EQ(buffer[11], 0);
    EXPECT_EQ(inner->reads, 3);
}

TEST(AuthenticodeFileView, CachingFailsWhenTheInnerSizeFails) {
    auto inner = std::make_shared<CountingFile>(Bytes(100, 7));
    inner->failSize = true;
    CachingFile cache(inner);
    std::uint8_t buffer[4];
    // Without a size the cache cannot tell where the file ends, so it fails before it reads
    // anything.
    EXPECT_FALSE(cache.ReadBytes(0, buffer, 4));
    EXPECT_EQ(inner->reads, 0);
    inner->failSize = false;  // asked again, since it never answered
    EXPECT_TRUE(cache.ReadBytes(96, buffer, 4));
    EXPECT_EQ(buffer[3], 7);
}

}  // namespace
