// The background scan's readers: the read-only file stream, the shortcut reader and the
// registry iterators.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "host/path/drives.h"
#include "host/registry/registry.h"
#include "host/win/errors.h"
#include "reputation/utils/read_ahead_file.h"
#include "reputation/utils/lnk_file.h"
#include "reputation/utils/qv_reg_iterators.h"
#include "reputation/utils/qv_registry.h"
#include "reputation/utils/tests/lnk_builder.h"
#include "testing/testing.h"

namespace background_readers_test {

using halvo::testing::PrivateRoot;
using halvo::testing::TempDir;
namespace fs = std::filesystem;

std::u16string win(const fs::path& p) {
    std::error_code ec;
    auto w = host::path::to_windows(host::LinuxPath(p), ec);
    EXPECT_FALSE(ec) << p;
    return w.str();
}

// The multiplied part repeats every 256 bytes, so the shifted index is mixed in: byte 0 is 0 and
// byte 256 is 1. Data that comes from 256 bytes too early or too late therefore does not match.
std::uint8_t pattern(std::uint64_t i) { return static_cast<std::uint8_t>((i * 131) ^ (i >> 8)); }

fs::path patterned_file(const TempDir& dir, const char* name, std::size_t size) {
    std::vector<char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(pattern(i));
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return p;
}

// Demands the full count, so it suits only ranges that lie inside the file. A failed ASSERT leaves
// just this helper, and the calling test goes on.
void expect_pattern_at(Rvn::IRvnFileStream& s, std::uint64_t at, std::uint32_t n) {
    std::vector<std::uint8_t> buf(n);
    std::uint32_t got = 0;
    ASSERT_TRUE(s.Seek(at));
    ASSERT_TRUE(s.Read(buf.data(), n, &got));
    ASSERT_EQ(got, n);
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(buf[i], pattern(at + i)) << "byte " << at + i;
}

TEST(RvnBasicFile, MissingFileFailsOnceAndForAll) {
    TempDir dir;
    halvo::ReadAheadFile f(win(dir / "missing.bin"));
    // This call makes the one open attempt; the size 0 and the error it leaves behind decide every
    // later answer.
    EXPECT_EQ(f.GetSize(), 0u);
    EXPECT_FALSE(f.Seek(0));
    char b[4];
    // Starts at a value other than 0 to show that Read clears the count even when it fails.
    std::uint32_t got = 7;
    EXPECT_FALSE(f.Read(b, 4, &got));
    EXPECT_EQ(got, 0u);
    std::int32_t status = f.open_status();
    EXPECT_GT(status, 0);
    f.Close();
    EXPECT_EQ(f.open_status(), status);  // not tried again
    // Creating the file now must change nothing: size 0 is cached and the positive open status
    // survived Close, so Seek still refuses.
    std::ofstream(dir / "missing.bin") << "now it exists";
    EXPECT_FALSE(f.Seek(0));
}

TEST(RvnBasicFile, SmallFileIsBufferedWholeAndClosed) {
    TempDir dir;
    halvo::ReadAheadFile f(win(patterned_file(dir, "small.bin", 100)));
    // The read ends at byte 30, which asks for an 8 KiB prefix, cut to the file's 100 bytes. The
    // prefix then equals the size, and the stream closes its handle.
    expect_pattern_at(f, 10, 20);
    EXPECT_EQ(f.read_ahead_size(), 100u);
    EXPECT_EQ(f.open_status(), -1);  // closed after the whole file was read
    char b[4];
    std::uint32_t got = 9;
    // Position 100 equals the size and is allowed; the read there succeeds with a count of 0.
    // Position 101 is refused.
    ASSERT_TRUE(f.Seek(100));
    EXPECT_TRUE(f.Read(b, 4, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(f.Seek(101));
    EXPECT_FALSE(f.Read(b, 4, &got));  // until a good Seek
    EXPECT_TRUE(f.Seek(0));
    EXPECT_TRUE(f.Read(b, 4, &got));
}

TEST(RvnBasicFile, TwoSystemReadsServeTheFirstMebibyte) {
    TempDir dir;
    halvo::ReadAheadFile f(win(patterned_file(dir, "big.bin", 2 * 1024 * 1024)));
    // Ends at byte 64, so the small prefix of 8192 bytes is enough: the first system read.
    expect_pattern_at(f, 60, 4);
    EXPECT_EQ(f.read_ahead_size(), 8192u);
    // Ends at byte 9248, past 8192, so the prefix grows to 1 MiB with the second system read.
    expect_pattern_at(f, 9000, 248);
    EXPECT_EQ(f.read_ahead_size(), 1048576u);
    // Lies wholly inside the prefix and costs no system read.
    expect_pattern_at(f, 500000, 64);
    EXPECT_EQ(f.system_reads(), 2u);
    expect_pattern_at(f, 1500000, 300);  // beyond: a direct read
    EXPECT_EQ(f.system_reads(), 3u);
}

// Bytes must come from where they are asked, whatever moved the handle before: a direct
// read far away, a Close that reopens the file, a Clone with its own handle, or a
// read-ahead cut short by a file that shrank.
TEST(RvnBasicFile, ReadAheadGrowthReadsTheRightBytes) {
    TempDir dir;
    // What happens between the first 8 KiB prefix and the later reads; each way must leave the
    // growth starting at byte 8192.
    enum Between { far_read, close, clone, short_read };
    for (Between between : {far_read, close, clone, short_read}) {
        SCOPED_TRACE(between);
        // Written anew in each round, so every case starts from the full 2 MiB.
        fs::path file = patterned_file(dir, "big.bin", 2 * 1024 * 1024);
        halvo::ReadAheadFile f(win(file));
        expect_pattern_at(f, 60, 4);  // 8 KiB read ahead
        std::unique_ptr<Rvn::IRvnFileStream> other;
        Rvn::IRvnFileStream* s = &f;
        if (between == far_read) {
            // The end of this read also lies past 8192, so the prefix grows to 1 MiB first and the
            // 16 bytes then come from a direct read.
            expect_pattern_at(f, 1500000, 16);
        } else if (between == close) {
            // Drops the handle but keeps the size and the 8 KiB prefix. The next read has to
            // reopen the file and go on at byte 8192.
            f.Close();
        } else if (between == short_read) {
            fs::resize_file(file, 600000);  // the size stays cached: the 1 MiB read-ahead comes short
            // Growing asks for 1040384 bytes at offset 8192, but only 591808 are left in the file.
            // The prefix is thrown away and the 248 bytes come from a direct read.
            expect_pattern_at(f, 9000, 248);
            EXPECT_EQ(f.read_ahead_size(), 0u);
            // Ends at 504096, inside the shortened file. The prefix is tried again, comes short
            // again, and the direct read delivers the bytes.
            expect_pattern_at(f, 500000, 4096);
            // The reads after the branches reach past byte 600000 and could not succeed on the
            // shortened file.
            continue;
        } else {
            // The unique_ptr takes over the new stream. It starts with the copied 8 KiB prefix and
            // must fill the rest through a handle of its own.
            other.reset(f.Duplicate());
            s = other.get();
            EXPECT_EQ(s->GetPosition(), 0u);
        }
        expect_pattern_at(*s, 9000, 248);  // grows the read-ahead to 1 MiB
        expect_pattern_at(*s, 1000000, 4096);
    }
}

TEST(RvnBasicFile, SparseFileBeyondFourGibibytesKeepsItsSize) {
    TempDir dir;
    fs::path p = dir / "sparse.bin";
    // More than 32 bits can hold: cut to 32 bits, the tail's offset 5368709116 would become
    // 1073741820, which lies in the hole and reads as zeros.
    const std::uint64_t size = 5ull << 30;
    {
        int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Sets the length without writing data, so the file takes up little space where sparse
        // files are supported.
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            ::close(fd);
            GTEST_SKIP() << "the temp file system holds no sparse 5 GiB file";
        }
        const char tail[] = "TAIL";
        ASSERT_EQ(::pwrite(fd, tail, 4, static_cast<off_t>(size - 4)), 4);
        ::close(fd);
    }
    halvo::ReadAheadFile f(win(p));
    EXPECT_EQ(f.GetSize(), size);
    ASSERT_TRUE(f.Seek(size - 4));
    char b[4] = {};
    std::uint32_t got = 0;
    // The prefix covers just the first MiB, so these four bytes come from a direct read at the
    // high offset.
    ASSERT_TRUE(f.Read(b, 4, &got));
    ASSERT_EQ(got, 4u);
    EXPECT_EQ(std::memcmp(b, "TAIL", 4), 0);
}

// ---- shortcuts

std::u16string write_link(const TempDir& dir, const char* name, const lnk_builder::Link& l) {
    auto bytes = lnk_builder::build(l);
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
    return win(dir / name);
}

TEST(RvnLnkFile, TargetsFromLinkInfoAndRelativePath) {
    TempDir dir;
    std::u16string folder = win(dir.path());
    struct Case {
        const char* what;
        lnk_builder::Link link;
        std::u16string target;  // empty: none
    };
    lnk_builder::Link shell;
    // These ten bytes stand between the header and the link info, so the base path is found only
    // if the reader steps over them.
    shell.id_list = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    shell.base_path = "C:\\opt\\Tool\\tool.exe";
    lnk_builder::Link suffixed = shell;
    // The base path ends in a backslash; the expected target is the two parts joined with nothing
    // added between them.
    suffixed.base_path = "C:\\opt\\";
    suffixed.suffix = "Tool\\tool.exe";
    lnk_builder::Link folder_link = shell;
    // The directory attribute: the same base path must now give no target.
    folder_link.attributes = 0x10;
    lnk_builder::Link up;
    up.has_relative = true;
    // There is no link info here, so the target can come only from the relative path.
    up.relative_path = u"..\\bin\\tool.exe";
    lnk_builder::Link bare = up;
    bare.relative_path = u"tool.exe";
    // The name is written ahead of the relative path, so the reader has to pass one string to
    // reach the next.
    bare.name = u"A tool";
    lnk_builder::Link narrow = bare;
    narrow.unicode = false;
    lnk_builder::Link bad_header = shell;
    // One less than the true 76; the bytes that follow stay where they were.
    bad_header.header_size = 75;
    lnk_builder::Link bad_class = shell;
    bad_class.good_class = false;
    lnk_builder::Link too_long = up;
    too_long.relative_count_override = 4097;
    lnk_builder::Link short_text = up;
    // The path has 15 characters, so a reader that believed the count of 400 would run past the
    // end of the file.
    short_text.relative_count_override = 400;  // more than the file holds
    lnk_builder::Link nothing;
    std::u16string parent = folder.substr(0, folder.rfind(u'\\'));

    const Case cases[] = {
        {"local base path", shell, u"C:\\opt\\Tool\\tool.exe"},
        {"base path and suffix", suffixed, u"C:\\opt\\Tool\\tool.exe"},
        {"folder", folder_link, u""},
        {"relative to the link's folder", up, parent + u"\\bin\\tool.exe"},
        {"bare name", bare, u"tool.exe"},
        {"narrow bare name", narrow, u"tool.exe"},
        {"header size", bad_header, u""},
        {"class id", bad_class, u""},
        {"count 4097", too_long, u""},
        {"count beyond the file", short_text, u""},
        {"no data flags", nothing, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round overwrites the same t.lnk, so the cases run one after another on a single
        // path.
        Rvn::CLnkFile link(write_link(dir, "t.lnk", c.link));
        // A null target becomes a visible word, so both outcomes go through one string comparison.
        std::u16string got = link.Target() ? link.Target() : u"(none)";
        EXPECT_EQ(got, c.target.empty() ? u"(none)" : c.target);
    }
    Rvn::CLnkFile missing(folder + u"\\none.lnk");
    EXPECT_EQ(missing.Target(), nullptr);
}

// ---- registry

const std::u16string kKey = u"SOFTWARE\\Tarvex\\Iterators";

TEST(RvnRegistryIterators, WalkValuesAndSubkeys) {
    PrivateRoot root;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    {
        auto values = Rvn::make_reg_value_iterator(key);
        EXPECT_EQ(values->error, ERROR_NO_MORE_ITEMS);  // no values: the loop never runs
    }
    const DWORD one = 1;
    // Names of unlike length check that a long name comes back whole and a short one carries
    // nothing over from it.
    for (auto name : {u"first", u"a-much-longer-value-name"})
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
    for (auto name : {u"sub1", u"second-subkey"}) {
        HKEY sub = nullptr;
        ASSERT_EQ(RegCreateKeyExW(key, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_SUCCESS);
        RegCloseKey(sub);
    }
    // Sets, because the test does not depend on the order in which the registry lists names.
    std::set<std::u16string> values, keys;
    // The error is tested before each name() call; a new iterator already stands on its first
    // item.
    for (auto it = Rvn::make_reg_value_iterator(key); it->error == 0; it->next()) values.insert(it->name());
    for (auto it = Rvn::make_reg_key_iterator(key); it->error == 0; it->next()) keys.insert(it->name());
    EXPECT_EQ(values, (std::set<std::u16string>{u"first", u"a-much-longer-value-name"}));
    EXPECT_EQ(keys, (std::set<std::u16string>{u"sub1", u"second-subkey"}));
    RegCloseKey(key);

    EXPECT_THROW(Rvn::make_reg_value_iterator(nullptr), Rvn::CQvRegValueIteratorException);
    EXPECT_THROW(Rvn::make_reg_key_iterator(nullptr), Rvn::CQvRegKeyIteratorException);
    try {
        Rvn::make_reg_key_iterator(nullptr);
    } catch (const Rvn::CQvException& e) {
        EXPECT_STREQ(e.category, "RegKeyIterator");
    }
}

TEST(RvnRegistryIterators, QueryOrNullNeverThrows) {
    PrivateRoot root;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // With a terminator these need 128 and 130 bytes. The test expects the first to stay off the
    // heap and the second to go there.
    std::u16string fits(63, u'x'), grows(64, u'y');  // 126 and 128 bytes without the terminator
    RegSetValueExW(key, u"fits", 0, REG_SZ, reinterpret_cast<const BYTE*>(fits.data()), 126);
    RegSetValueExW(key, u"grows", 0, REG_SZ, reinterpret_cast<const BYTE*>(grows.data()), 128);
    // A null name addresses the key's default value; 16 bytes are the seven letters and the
    // terminator.
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(u"default"), 16);
    // One object serves all the queries, so each must replace the result of the one before, also
    // after the heap was used.
    Rvn::CQvRegValue v;
    ASSERT_NE(v.query_or_null(key, u"fits"), nullptr);
    EXPECT_EQ(std::u16string(v.text()), fits);
    EXPECT_FALSE(v.on_heap());
    ASSERT_NE(v.query_or_null(key, u"grows"), nullptr);
    EXPECT_EQ(std::u16string(v.text()), grows);
    EXPECT_TRUE(v.on_heap());
    ASSERT_NE(v.query_or_null(key, nullptr), nullptr);
    EXPECT_EQ(std::u16string(v.text()), u"default");
    EXPECT_EQ(v.query_or_null(key, u"missing"), nullptr);
    EXPECT_EQ(v.status(), std::uint32_t(ERROR_FILE_NOT_FOUND));
    // The same missing value is reported in three ways: a null pointer, false, or an exception
    // when the last argument is true.
    EXPECT_FALSE(v.query(key, u"missing", false));
    EXPECT_THROW(v.query(key, u"missing", true), Rvn::CQvRegValueException);
    RegCloseKey(key);
}

}  // namespace background_readers_test
