/*
 * Checks the file layers and the small helpers against in-memory files, a scripted stealth
 * interface and real files in a temporary folder. The fakes record what reaches them, so a test
 * can tell a cached answer from a forwarded one. Content comes from one generator, and one helper
 * seeks, reads and cuts the result to what arrived. Adaptors only borrow the file below them, so
 * each test declares that file first.
 */
#include <fcntl.h>

#include <cstring>
#include <numeric>

#include "host/fs/fileio.h"
#include "host/sync/sync.h"
#include "host/trust/system_path.h"
#include "reputation/provider/base/file_type.h"
#include "reputation/storage/files/file_layers.h"
#include "reputation/storage/files/rvn_util.h"
#include "testing/testing.h"

namespace {

using halvo::testing::TempDir;

// 7 * 16384 is a multiple of 256, so i * 7 alone would make all cache blocks alike; i / 16384 adds
// the block number. Offset 0 holds 0 and offset 16384 holds 1, so a block served from the wrong
// offset shows.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 16384) & 0xFF);
    return s;
}

// An in-memory file that counts the reads reaching it.
class MemoryFile final : public IFile {
  public:
    explicit MemoryFile(std::string bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t GetSize() override { return bytes_.size(); }
    bool Seek(std::uint64_t p) override {
        if (p > bytes_.size()) return false;
        position_ = p;
        return true;
    }
    std::uint64_t Tell() override { return position_; }
    bool Read(void* buffer, std::uint64_t length, std::uint64_t* got) override {
        ++reads;
        // Seek and Read keep position_ at or below the size, so this subtraction cannot wrap.
        const std::uint64_t k = std::min<std::uint64_t>(length, bytes_.size() - position_);
        std::memcpy(buffer, bytes_.data() + position_, k);
        position_ += k;
        *got = k;
        return true;
    }
    bool Write(const void*, std::uint64_t) override { return false; }
    bool Flush() override { return true; }
    IFile* Clone() override { return nullptr; }
    void SetInner(IFile*) override {}

    // Counts calls, not bytes; a block served from a cache leaves it unchanged.
    int reads = 0;

  private:
    std::string bytes_;
    std::uint64_t position_ = 0;
};

// A failed read and a read at the end of the data both give an empty string, so a caller that
// cares passes ok to tell them apart. The seek is itself expected to succeed, so `at` must not
// exceed the size.
std::string read_at(IFile& f, std::uint64_t at, std::uint64_t n, bool* ok = nullptr) {
    std::string out(n, '\0');
    std::uint64_t got = 99;
    EXPECT_TRUE(f.Seek(at));
    const bool r = f.Read(out.data(), n, &got);
    if (ok) *ok = r;
    out.resize(r ? got : 0);
    return out;
}

TEST(MultiBlockAdaptor, ReadsAcrossBlocksAndReportsTheEndOfData) {
    const std::string data = pattern(3 * 16384 + 100);
    MemoryFile file(data);
    CFileMultiBlockAdaptorRo a(&file);
    EXPECT_EQ(a.GetSize(), data.size());
    // Offset 16000 leaves 384 bytes in block 0; the other 616 come from block 1.
    EXPECT_EQ(read_at(a, 16000, 1000), data.substr(16000, 1000));
    // Past the end: true with what there was; at the exact end: true with nothing.
    EXPECT_EQ(read_at(a, data.size() - 10, 50), data.substr(data.size() - 10));
    bool ok = false;
    EXPECT_EQ(read_at(a, data.size(), 5, &ok), "");
    EXPECT_TRUE(ok);
    // The size itself is a valid position, one past it is not.
    EXPECT_FALSE(a.Seek(data.size() + 1));
    EXPECT_FALSE(a.Write("x", 1));
}

TEST(MultiBlockAdaptor, KeepsSixtyFourBlocksAndEvictsTheLeastRecentlyRead) {
    const std::string data = pattern(70 * 16384);
    MemoryFile file(data);
    CFileMultiBlockAdaptorRo a(&file);
    // Fills the cache to kMaxBlocks; a one-byte read is enough to pull in a whole block.
    for (std::uint64_t b = 0; b < 64; ++b) read_at(a, b * 16384, 1);
    read_at(a, 0, 1);  // block 0 is now the most recent, block 1 the oldest
    EXPECT_EQ(a.CachedBlocks(), 64u);
    // Taken after the warm-up, so the difference counts only what block 64 costs: one read of the
    // file.
    const int reads = file.reads;
    EXPECT_EQ(read_at(a, 64 * 16384 + 3, 4), data.substr(64 * 16384 + 3, 4));
    EXPECT_EQ(file.reads, reads + 1);
    EXPECT_EQ(a.CachedBlocks(), 64u);
    EXPECT_TRUE(a.HasBlock(0));
    // HasBlock takes a byte offset, so 16384 names block 1.
    EXPECT_FALSE(a.HasBlock(16384));
}

TEST(MultiBlockAdaptor, DetachedAndClonedServeOnlyCachedBlocks) {
    const std::string data = pattern(2 * 16384 + 10);
    MemoryFile file(data);
    CFileMultiBlockAdaptorRo a(&file);
    EXPECT_EQ(read_at(a, 16384 + 5, 10), data.substr(16384 + 5, 10));
    // Clone hands over ownership, hence the unique_ptr. It is taken while `a` stands at 16399,
    // which shows that the position is not carried over.
    std::unique_ptr<IFile> clone(a.Clone());
    EXPECT_EQ(clone->Tell(), 0u);
    a.SetInner(nullptr);
    // Both keep the full size of 32778, so seeking to 0 still works; it is the read of block 0,
    // which was not cached, that fails.
    for (IFile* f : {static_cast<IFile*>(&a), clone.get()}) {
        EXPECT_EQ(f->GetSize(), data.size());
        EXPECT_EQ(read_at(*f, 16384, 100), data.substr(16384, 100));
        bool ok = true;
        EXPECT_EQ(read_at(*f, 0, 1, &ok), "");
        EXPECT_FALSE(ok) << "an uncached block without a file";
    }
    // Attached again, the rest comes from the file.
    clone->SetInner(&file);
    // Block 0 failed a moment ago and is served now, so a failed load must not leave an entry
    // behind.
    EXPECT_EQ(read_at(*clone, 0, 20), data.substr(0, 20));
}

TEST(MultiBlockAdaptor, APositionBeyondAShortCachedBlockFails) {
    // The block was cached while the file was shorter than the adaptor's size.
    std::string data = pattern(100);
    MemoryFile shorter(data);
    MemoryFile longer(pattern(200));
    // The constructor takes the size, 200, from the longer file; SetInner only swaps the pointer
    // and leaves that size alone.
    CFileMultiBlockAdaptorRo a(&longer);
    a.SetInner(&shorter);
    read_at(a, 0, 1);
    a.SetInner(nullptr);
    bool ok = true;
    // 150 is within the size of 200, so the seek passes, but the cached block ends at 100. This
    // has to be a failure and not a short read, because the data is not really at its end.
    EXPECT_EQ(read_at(a, 150, 10, &ok), "");
    EXPECT_FALSE(ok);
}

TEST(DiskFile, ReadsSeeksAndWritesARealFileWithoutClosingIt) {
    TempDir dir;
    const std::string data = pattern(5000);
    halvo::testing::write_file(dir / "f", data);
    const std::u16string path = host::trust::system_path_from_linux(dir / "f").value();
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    {
        CDiskFile f(h);
        EXPECT_EQ(f.GetSize(), 5000u);
        EXPECT_TRUE(f.Seek(5000));
        EXPECT_FALSE(f.Seek(5001));
        EXPECT_EQ(read_at(f, 4990, 100), data.substr(4990));
        EXPECT_EQ(f.Tell(), 5000u);
        // The read above left the position at 5000, so this appends and the size becomes 5003.
        EXPECT_TRUE(f.Write("abc", 3));
        EXPECT_EQ(f.GetSize(), 5003u);
        EXPECT_EQ(f.Clone(), nullptr);
        // Over the block cache, as the engine reads scanned files.
        CFileMultiBlockAdaptorRo a(&f);
        // The adaptor is built after the write because it takes the size once. Ten bytes asked at
        // 4999 give the last old byte and the three new ones.
        EXPECT_EQ(read_at(a, 4999, 10), data.substr(4999) + "abc");
    }
    // The handle is still the opener's.
    EXPECT_TRUE(CloseHandle(h));
}

// A stealth interface whose reads answer what the test says.
class ScriptedStealth final : public Rvn::IRvnStealth {
  public:
    // Not reached by these tests, which hand CStealthFile a ready handle.
    std::uint32_t Open(const char16_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                       std::int64_t*) override {
        return 1;
    }
    // Fills in 1000 even when size_status reports a failure, so a caller that ignored the status
    // would be caught.
    std::uint32_t GetSize(std::int64_t, std::uint64_t* size) override {
        ++sizes;
        *size = 1000;
        return size_status;
    }
    // A fixed answer, so a Tell of 7 must have come from here and not from a position the file
    // tracks itself.
    std::uint32_t GetPosition(std::int64_t, std::uint64_t* p) override {
        *p = 7;
        return 0;
    }
    std::uint32_t SetPosition(std::int64_t, std::uint64_t p) override {
        position = p;
        return 0;
    }
    // Delivers bytes whatever the status is, since the cases need data together with an error
    // code.
    std::uint32_t Read(std::int64_t, void* buffer, std::uint32_t length, std::uint32_t* got) override {
        *got = std::min(length, give);
        std::memset(buffer, 'x', *got);
        return status;
    }
    std::uint32_t Write(std::int64_t, const void*, std::uint32_t length, std::uint32_t* put) override {
        *put = length;
        return 0;
    }
    std::uint32_t Close(std::int64_t) override { return 0; }
    void Destroy() override {}

    std::uint32_t status = 0, size_status = 0, give = 0;
    std::uint64_t position = 0;
    int sizes = 0;
};

// Status 38 with 4 of 10 bytes passes as the end of the data, but the same status with all 10
// bytes is a failure. Status 5 fails even though the read came short. A failed read reports 0
// bytes although the interface delivered some.
TEST(StealthFile, EndOfFileCountsOnlyWhenTheReadCameShort) {
    struct Case {
        std::uint32_t status, give;
        bool ok;
        std::uint64_t got;
    } cases[] = {
        {0, 10, true, 10}, {0, 4, true, 4}, {38, 4, true, 4}, {38, 10, false, 0}, {5, 4, false, 0},
    };
    ScriptedStealth stealth;
    CStealthFile f(&stealth, 42, u"C:\\f");
    for (const Case& c : cases) {
        stealth.status = c.status;
        stealth.give = c.give;
        char buffer[10];
        std::uint64_t got = 99;
        // The counter is shared, so only its change is compared; failed reads count too.
        const std::uint64_t before = Metrics::module_counters().Get(Metrics::kStealthReads);
        EXPECT_EQ(f.Read(buffer, 10, &got), c.ok) << c.status << "/" << c.give;
        EXPECT_EQ(got, c.got);
        EXPECT_EQ(Metrics::module_counters().Get(Metrics::kStealthReads), before + 1);
    }
}

TEST(StealthFile, SizeIsCachedUntilAWriteAndBoundsTheSeek) {
    ScriptedStealth stealth;
    CStealthFile f(&stealth, 42, nullptr);
    stealth.size_status = 6;
    EXPECT_EQ(f.GetSize(), 0u);  // a failure caches nothing
    stealth.size_status = 0;
    EXPECT_EQ(f.GetSize(), 1000u);
    EXPECT_EQ(f.GetSize(), 1000u);
    // One failed query and one good one; the second successful GetSize was answered from the
    // cache.
    EXPECT_EQ(stealth.sizes, 2);
    EXPECT_TRUE(f.Seek(1000));
    EXPECT_EQ(stealth.position, 1000u);
    EXPECT_FALSE(f.Seek(1001));
    EXPECT_EQ(f.Tell(), 7u);
    EXPECT_TRUE(f.Write("ab", 2));
    f.GetSize();
    // The third query is the one after the write. The two seeks were checked against the cached
    // size, or the count would be higher.
    EXPECT_EQ(stealth.sizes, 3);
}

// A growable in-memory file that records the writes reaching it.
class GrowingFile final : public IFile {
  public:
    std::uint64_t GetSize() override { return bytes.size(); }
    bool Seek(std::uint64_t p) override {
        if (p > bytes.size()) return false;
        position_ = p;
        return true;
    }
    std::uint64_t Tell() override { return position_; }
    bool Read(void* buffer, std::uint64_t length, std::uint64_t* got) override {
        const std::uint64_t k = std::min<std::uint64_t>(length, bytes.size() - position_);
        std::memcpy(buffer, bytes.data() + position_, k);
        position_ += k;
        *got = k;
        return true;
    }
    bool Write(const void* buffer, std::uint64_t length) override {
        // Noted before the position moves, so each entry is the offset where a write starts.
        writes.push_back(position_);
        // Grows only when the write passes the end, so rewriting an earlier block keeps the
        // length.
        if (bytes.size() < position_ + length) bytes.resize(position_ + length);
        std::memcpy(bytes.data() + position_, buffer, length);
        position_ += length;
        return true;
    }
    bool Flush() override { return true; }
    IFile* Clone() override { return nullptr; }
    void SetInner(IFile*) override {}

    std::string bytes;
    std::vector<std::uint64_t> writes;

  private:
    std::uint64_t position_ = 0;
};

TEST(BlockAdaptor, WritesBackWholeBlocksAndReadsToTheEnd) {
    GrowingFile disk;
    const std::string data = pattern(2 * 4096 + 50);
    {
        CFileBlockAdaptor a(&disk);
        ASSERT_TRUE(a.Write(data.data(), 4096));
        EXPECT_EQ(disk.bytes.size(), 0u);  // still in the buffer
        EXPECT_EQ(a.GetSize(), 4096u);     // but counted
        EXPECT_TRUE(a.Seek(4096));
        EXPECT_FALSE(a.Seek(4097));
        ASSERT_TRUE(a.Write(data.data() + 4096, 1));  // the 4097th byte moves the first block out
        EXPECT_EQ(disk.bytes, data.substr(0, 4096));
        // These are 8242 - 4097 = 4145 bytes. They cross offset 8192, so the second block goes out
        // and 50 bytes stay buffered in the third.
        ASSERT_TRUE(a.Write(data.data() + 4097, data.size() - 4097));
        // Back into a written block and out again, as a back-patched count does.
        ASSERT_TRUE(a.Seek(10));
        // Block 0 is needed again: the partial third block must be written out and block 0 read
        // back, or the 4091 bytes around the patch would be lost.
        ASSERT_TRUE(a.Write("PATCH", 5));
        ASSERT_TRUE(a.Seek(data.size()));
        // The position is now at the end, away from the patched block, so the patch lands
        // correctly only if write-back goes by the block's offset. Without this call it would be
        // lost, as the destructor drops the buffer.
        ASSERT_TRUE(a.Flush());
    }
    std::string expected = data;
    expected.replace(10, 5, "PATCH");
    EXPECT_EQ(disk.bytes, expected);
    // Offset 10 must not appear here, because the patch goes out as part of its whole block.
    for (std::uint64_t at : disk.writes) EXPECT_EQ(at % 4096, 0u);

    CFileBlockAdaptor r(&disk);
    // Takes 96 bytes from block 0 and 104 from block 1, through a fresh adaptor that has only the
    // disk to go by.
    EXPECT_EQ(read_at(r, 4000, 200), expected.substr(4000, 200));
    EXPECT_EQ(read_at(r, expected.size() - 20, 100), expected.substr(expected.size() - 20));
    bool ok = false;
    EXPECT_EQ(read_at(r, expected.size(), 5, &ok), "");
    EXPECT_TRUE(ok);
}

TEST(ObfuscatedDiskFile, EveryBlockIsMaskedAlikeAndOnlyItsKeyReadsIt) {
    TempDir dir;
    halvo::testing::write_file(dir / "f", "");
    const std::u16string path = host::trust::system_path_from_linux(dir / "f").value();
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const CacheFileScrambleKey key{0x65, 0x3B, 0xA7}, other{0x05, 0x11, 0x3C};
    const std::string block = pattern(4096);
    // Two equal blocks and a partial third, so that equal masks show up as equal bytes on disk.
    const std::string plain = block + block + block.substr(0, 100);
    {
        CObfuscatedDiskFile f(h, key);
        std::string copy = plain;
        ASSERT_TRUE(f.Write(copy.data(), copy.size()));
        EXPECT_EQ(copy, plain);  // the caller's bytes stay plain
        ASSERT_TRUE(f.Flush());
    }
    const std::string disk = halvo::testing::read_file(dir / "f");
    ASSERT_EQ(disk.size(), plain.size());
    EXPECT_NE(disk.substr(0, 4096), block);
    // The keystream starts from the low byte of the file position. That byte is 0 at 0, 4096 and
    // 8192, so equal plain blocks come out equal.
    EXPECT_EQ(disk.substr(0, 4096), disk.substr(4096, 4096));
    EXPECT_EQ(disk.substr(8192), disk.substr(0, 100));
    // The keystream never masks with 0 (that would leave the byte plain).
    std::string zeros(4096, '\0');
    // With zeros as input, a mask of 0 would show as a remaining zero. 4096 bytes run well past
    // the 256 states a one-byte keystream can have.
    CFileObfAdaptor::Apply(key, 0, reinterpret_cast<std::uint8_t*>(zeros.data()), zeros.size());
    EXPECT_EQ(zeros.find('\0'), std::string::npos);

    // Each key gets a new stack over the same handle, which works because the stack leaves the
    // handle open. The range from 4000 to 4300 crosses a block border.
    for (const auto& [k, same] : {std::pair{key, true}, std::pair{other, false}}) {
        CObfuscatedDiskFile f(h, k);
        ASSERT_TRUE(f.Seek(0));
        EXPECT_EQ(read_at(f, 4000, 300) == plain.substr(4000, 300), same);
    }
    EXPECT_TRUE(CloseHandle(h));
}

}  // namespace

namespace {

TEST(RvnUtil, Base64HexAndTheSystemVersion) {
    // Input lengths 0 to 6 cover each remainder by 3 at least twice, and so each padding: none,
    // two signs or one.
    const struct {
        const char* in;
        const char* out;
    } vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                   {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        const auto n = static_cast<std::uint32_t>(std::strlen(v.in));
        const std::uint32_t need = (n + 2) / 3 * 4 + 1;
        std::string buffer(need, '#');
        EXPECT_EQ(RvnUtil::base64_encode(reinterpret_cast<const std::uint8_t*>(v.in), n, buffer.data(), need), need);
        EXPECT_STREQ(buffer.c_str(), v.out);
        // One byte less still has room for the characters but not for the zero after them, and
        // must be refused.
        std::string small(need - 1, '#');
        EXPECT_EQ(RvnUtil::base64_encode(reinterpret_cast<const std::uint8_t*>(v.in), n, small.data(), need - 1),
                  0xFFFFFFFFu);
        EXPECT_EQ(small, std::string(need - 1, '#'));  // untouched
    }
    // 0x00 and 0x0F show that a leading zero digit is kept.
    EXPECT_EQ(RvnUtil::bytes_to_hex_string({0x00, 0x0F, 0xA0, 0xFF}), "000fa0ff");

    // Must exist before the two lookups below, since both ask for the system folder.
    halvo::testing::PrivateRoot root;  // its System folder holds the stand-in kernel32.dll
    std::u16string path;
    ASSERT_TRUE(RvnUtil::kernel32_path(path));
    EXPECT_EQ(path.substr(path.size() - 13), u"\\kernel32.dll");
    // "10.0.19045.0": major, minor, build, revision from the low word up.
    EXPECT_EQ(get_own_file_version(), 10ull | 0ull << 16 | 19045ull << 32 | 0ull << 48);
}

}  // namespace
