/*
 * Tests the store file format and the promises a load and a save make about files on disk. Helper
 * functions build the expected bytes independently of the library: a 16-byte header, one block per
 * volume and a 32-byte HMAC trailer. Tests then compare them with what cache_store_io writes, or
 * feed it altered files and check the error code, the log lines and the files left behind. Failing
 * or interrupted saves are staged by swapping single functions in store_file_ops. The last tests
 * cover the store folder's permissions and the key setting.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "host/path/drives.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "platform/core/registry_key.h"
#include "testing/testing.h"
#include "vazavozer/base/error.h"
#include "vazavozer/base/tests/log_capture.h"
#include "vazavozer/crypto/crypto.h"
#include "vazavozer/store/store_file.h"
#include "vazavozer/store/store_key.h"

// Requests far beyond any store file are refused here without being made, so a parser that
// sizes a buffer from a length it read shows up as a refused request, not as gigabytes.
namespace {
// Size of the latest refused request. A test sets it to 0 before a load and expects 0 after it.
std::atomic<std::size_t> g_refused_request{0};
// 1 GiB; a request of exactly this size still goes through.
constexpr std::size_t kRefuseAbove = std::size_t(1) << 30;
}  // namespace
// Replaces the global operator for the whole test program. The standard array form calls this one
// by default, so buffers made with new[] are covered too.
void* operator new(std::size_t n) {
    if (n > kRefuseAbove) {
        g_refused_request = n;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhausted memory here, so a request for
    // zero bytes asks for one.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
namespace kb = keelbase::v1;
using namespace nqa::caching;

using bytes = std::string;

// The store takes Windows paths while the tests handle files by their Linux paths; this converts
// one to the other.
std::u16string win_of(const fs::path& p) {
    std::error_code ec;
    host::WinPath w = host::path::to_windows(host::LinuxPath(p), ec);
    EXPECT_FALSE(ec) << p;
    return w.str();
}

bytes read_all(const fs::path& p) { return halvo::testing::read_file(p); }

// The trailer, computed apart from the library.
bytes seal(const bytes& body, const store_key_bytes& key = default_store_key()) {
    // SHA-256 gives 32 bytes, so a sealed file is its body plus 32 bytes. The default argument is
    // the built-in key; a test can pass another.
    unsigned char mac[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
         body.size(), mac, &n);
    return body + bytes(reinterpret_cast<const char*>(mac), n);
}

// The argument's type decides how many bytes go into the file, in the machine's own byte order.
// Callers must pass the exact fixed-width type, as a plain int would shift every later field.
template <class T>
void put(bytes& b, T v) {
    b.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Always 16 bytes: 4 for the version, 4 for the volume count, 8 for the total of entries. The
// values need not match what follows, which lets a test write a false total.
bytes header(std::uint32_t version, std::uint32_t volumes, std::uint64_t total) {
    bytes b;
    put(b, version);
    put(b, volumes);
    put(b, total);
    return b;
}

// The count and the name length are given apart from the real entries and name, so a block can
// claim more than it holds. UINT32_MAX means "take the length from the name" and so can't be
// written as a false length; the tests use 0xFFFFFFFE instead.
bytes block(std::u16string_view name, std::uint64_t journal, std::uint64_t count,
            const std::vector<store_entry>& entries, std::uint32_t name_bytes = UINT32_MAX) {
    bytes b;
    put(b, name_bytes == UINT32_MAX ? static_cast<std::uint32_t>(name.size() * 2) : name_bytes);
    for (char16_t c : name) put(b, static_cast<std::uint16_t>(c));
    put(b, journal);
    put(b, count);
    for (const auto& e : entries) b.append(reinterpret_cast<const char*>(&e), sizeof e);
    return b;
}

// Entries made here differ just in id, kind and usn; the other fields are fixed, so whole entries
// can be compared byte for byte.
store_entry entry(std::uint64_t id, std::uint16_t kind, std::uint64_t usn = 7) {
    return store_entry{id, usn, 1'900'000'000'000, 1'700'000'000'000, kind, 1, 0};
}

store_volume_table table(std::initializer_list<std::pair<std::u16string, std::vector<store_entry>>> vols) {
    store_volume_table t;
    // Journal ids run from 100 in list order, so the first volume has 100 and the second 101.
    // Tests that spell out expected bytes rely on this.
    std::uint64_t journal = 100;
    for (const auto& [name, entries] : vols) {
        auto v = std::make_unique<store_volume>();
        v->journal_id = journal++;
        // A repeated id in the list overwrites the earlier entry, so a table can't hold
        // duplicates; tests that need them build the bytes with block.
        for (const auto& e : entries) v->entries[e.file_id] = e;
        t.emplace(name, std::move(v));
    }
    return t;
}

class StoreFile : public ::testing::Test {
protected:
    halvo::testing::PrivateRoot root_;
    halvo::testing::TempDir dir_{"vz-store"};

    fs::path file() const { return dir_ / "cache_low"; }
    // The name a save writes to before its rename. Tests plant files and links here, so it must
    // stay equal to the name the library derives from the store path.
    fs::path tmp() const { return dir_ / "cache_low.tmp"; }
    // Makes a new object on each call, so what a read returns comes from the disk and not from an
    // earlier write's memory. The ops passed in must outlive the call.
    cache_store_io io(const store_file_ops* ops = &default_store_file_ops()) const {
        return cache_store_io(win_of(file()), u"cold_cache", ops);
    }
    // A load that must fail: its code and the lines it logged.
    std::error_code load_error(std::vector<vz_test::captured_line>* lines = nullptr) {
        vz_test::log_capture cap;
        auto r = io().read();
        EXPECT_FALSE(r);
        if (lines) *lines = cap.take();
        return r.error();
    }
};

// Text and level must match in the same line. Level 4 is what the tests expect for failures, 6 for
// ordinary progress lines.
bool logged(const std::vector<vz_test::captured_line>& lines, std::u16string_view text, std::uint32_t level = 4) {
    for (const auto& l : lines)
        if (l.level == level && l.text.find(text) != std::u16string::npos) return true;
    return false;
}

TEST_F(StoreFile, EmptyStoreIsFortyEightBytes) {
    ASSERT_FALSE(io().write({}));
    // 16 bytes of header and 32 of trailer make the 48 in the test's name.
    EXPECT_EQ(read_all(file()), seal(header(1, 0, 0)));
    EXPECT_FALSE(fs::exists(tmp()));
    auto r = io().read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->distinct_entries, 0u);
    EXPECT_TRUE(r->volumes.empty());
}

TEST_F(StoreFile, BytesOfOneVolumeAndRoundTrip) {
    const std::u16string vol = u"\\\\?\\Volume{0a}\\";
    // Id 9 is given before id 3 on purpose: the expected bytes below have 3 first, so the order in
    // the file doesn't follow the order of insertion.
    auto t = table({{vol, {entry(9, 512), entry(3, 1)}}});
    ASSERT_FALSE(io().write(t));
    // Entries in ascending file id; the name UTF-16LE without a NUL.
    EXPECT_EQ(read_all(file()), seal(header(1, 1, 2) + block(vol, 100, 2, {entry(3, 1), entry(9, 512)})));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto two = table({{vol, {entry(1, 2), entry(2, 16)}}, {u"\\\\?\\Volume{0b}\\", {entry(1, 2048)}}});
    ASSERT_FALSE(io().write(two));
    auto r = io().read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->distinct_entries, 3u);
    ASSERT_EQ(r->volumes.size(), 2u);
    for (const auto& [name, v] : two) {
        ASSERT_TRUE(r->volumes.count(name));
        EXPECT_EQ(r->volumes[name]->journal_id, v->journal_id);
        EXPECT_EQ(r->volumes[name]->entries, v->entries);
        // A volume block holds the name, journal id, count and entries, with no place for this
        // flag, so it is false after a load.
        EXPECT_FALSE(r->volumes[name]->system_volume);
    }
}

TEST_F(StoreFile, WriteCountsVerdictKinds) {
    vz_test::log_capture cap;
    ASSERT_FALSE(io().write(table({{u"V", {entry(1, 1), entry(2, 1024), entry(3, 2048), entry(4, 256),
                                           entry(5, 512), entry(6, 3)}}})));
    // Six entries go in but the three counts add up to 5: one of the kinds used here belongs to
    // none of the groups.
    EXPECT_TRUE(logged(cap.take(), u"entries (trusted: 3, unknown: 1, dirty: 1)", 6));
}

// Every byte is proved before anything is read: one flipped byte anywhere, trailer included,
// fails the keyed hash, and the file stays as it was.
TEST_F(StoreFile, FlippedByteAnywhereIsDiscarded) {
    ASSERT_FALSE(io().write(table({{u"\\\\?\\Volume{0a}\\", {entry(1, 1), entry(2, 512)}}})));
    const bytes good = read_all(file());
    for (std::size_t i = 0; i < good.size(); ++i) {
        bytes bad = good;
        bad[i] ^= 0x01;
        halvo::testing::write_file(file(), bad);
        ::chmod(file().c_str(), 0600);
        std::vector<vz_test::captured_line> lines;
        // 42 is the code for a hash mismatch; the log line below shows the same number in hex as
        // 0x2a.
        EXPECT_EQ(load_error(&lines), std::error_code(42, std::generic_category())) << i;
        EXPECT_TRUE(logged(lines, u"[cold_cache] [generic:0x2a] read hash is different with calculated hash")) << i;
        EXPECT_EQ(read_all(file()), bad) << i;
    }
}

TEST_F(StoreFile, TruncatedFiles) {
    ASSERT_FALSE(io().write(table({{u"V", {entry(1, 1)}}})));
    const bytes good = read_all(file());
    // The limit lies between 32 and 33 bytes. Up to 32 there is nothing besides a trailer, which
    // gives 134; from 33 on there is a body to hash and the mismatch gives 42. A length of 48
    // equals an empty store's, but the last 32 bytes are not the hash of the first 16.
    const std::pair<std::size_t, int> table[] = {{0, 134}, {1, 134}, {32, 134}, {33, 42}, {48, 42},
                                                 {good.size() - 1, 42}};
    for (auto [len, code] : table) {
        halvo::testing::write_file(file(), good.substr(0, len));
        ::chmod(file().c_str(), 0600);
        std::vector<vz_test::captured_line> lines;
        EXPECT_EQ(load_error(&lines), std::error_code(code, std::generic_category())) << len;
        if (code == 134) {
            EXPECT_TRUE(logged(lines, u"is too small: ", 6)) << len;
        }
    }
}

TEST_F(StoreFile, AnotherKeyIsDiscarded) {
    store_key_bytes other = default_store_key();
    other[0] ^= 0xFF;
    store_file_ops ops = default_store_file_ops();
    // The key is captured by value, so the function keeps its own copy for as long as ops exists.
    ops.make_keyed_hash = [other] { return nqa::make_crypto()->make_hmac_sha2(other.data(), other.size()); };
    ASSERT_FALSE(io(&ops).write(table({{u"V", {entry(1, 1)}}})));
    EXPECT_EQ(load_error(), std::error_code(42, std::generic_category()));
    // The same file loads under the key it was written with, which shows that the failure above
    // came from the key and not from damage.
    EXPECT_TRUE(io(&ops).read());
}

// Files under the right key whose contents a writer of this library never makes.
TEST_F(StoreFile, ParsedContentUnderTheRightKey) {
    const std::u16string v = u"V";
    struct Case {
        const char* what;
        bytes body;
        std::error_code code;  // 0: loads
        std::u16string line;
    };
    // A length or count that runs past the data is reported as end of file, whichever field it was
    // in; a wrong version and a wrong total have codes of their own.
    const auto eof = kb::make_win32_error(ERROR_HANDLE_EOF);
    const Case cases[] = {
        {"version 2", header(2, 0, 0), std::error_code(135, std::generic_category()),
         u"has invalid version in header: 2"},
        {"5 entries, header says 6", header(1, 1, 6) + block(v, 1, 5, {entry(1, 1), entry(2, 1), entry(3, 1),
                                                                          entry(4, 1), entry(5, 1)}),
         std::error_code(115, std::generic_category()), u"entries read (5) doesn't match entries from header (6)"},
        {"short block", header(1, 1, 2) + block(v, 1, 2, {entry(1, 1)}), eof, u"failed to read"},
        {"header cut after the volume count", header(1, 0, 0).substr(0, 8), eof, u"failed to read"},
        {"more volumes than bytes", header(1, 0xFFFFFFFF, 0) + block(v, 1, 0, {}), eof, u"failed to read"},
        {"huge name length", header(1, 1, 0) + block(v, 1, 0, {}, 0xFFFFFFFE), eof, u"failed to read"},
        {"name length past the end by one", header(1, 1, 0) + block(v, 1, 0, {}, 2 + 16 + 1), eof,
         u"failed to read"},
        {"huge entry count", header(1, 1, 0) + block(v, 1, 1ull << 60, {entry(1, 1)}), eof, u"failed to read"},
        {"entry count whose size wraps", header(1, 1, 0) + block(v, 1, (1ull << 62) + 1, {entry(1, 1)}), eof,
         u"failed to read"},
    };
    // Each body is sealed with the right key, so it passes the hash check and reaches the parser.
    // The header cut to 8 bytes, for instance, makes a 40-byte file, above the 32-byte minimum. In
    // the name length case 2 + 8 + 8 = 18 bytes follow the length field, and it claims 19. In the
    // wrapping case, (2^62 + 1) times an entry size divisible by 4 comes out in 64 bits as the
    // size of one entry, which the file does hold, so a check on the product alone would pass.
    for (const auto& c : cases) {
        halvo::testing::write_file(file(), seal(c.body));
        ::chmod(file().c_str(), 0600);
        g_refused_request = 0;
        std::vector<vz_test::captured_line> lines;
        EXPECT_EQ(load_error(&lines), c.code) << c.what;
        EXPECT_TRUE(logged(lines, c.line)) << c.what;
        EXPECT_TRUE(logged(lines, u"error when reading '")) << c.what;
        // Still 0 means the parser compared the length with the bytes left before asking for
        // memory.
        EXPECT_EQ(g_refused_request.load(), 0u) << c.what;
    }
}

TEST_F(StoreFile, DuplicatesInAFile) {
    // The later entry of an id wins and both count in the totals; the first block of a name wins.
    bytes body = header(1, 2, 3) + block(u"A", 5, 2, {entry(1, 1, 10), entry(1, 512, 11)}) +
                 block(u"A", 6, 1, {entry(2, 256)});
    halvo::testing::write_file(file(), seal(body));
    ::chmod(file().c_str(), 0600);
    auto r = io().read();
    ASSERT_TRUE(r);
    // The header's total of 3 covers both blocks, 2 + 1. The result is 2 although a single entry
    // stays in the loaded table, so this number is not the size of the map.
    EXPECT_EQ(r->distinct_entries, 2u);
    ASSERT_EQ(r->volumes.size(), 1u);
    const auto& a = *r->volumes[u"A"];
    EXPECT_EQ(a.journal_id, 5u);
    ASSERT_EQ(a.entries.size(), 1u);
    EXPECT_EQ(a.entries.at(1).kind, 512);
    EXPECT_EQ(a.entries.at(1).usn, 11u);
}

TEST_F(StoreFile, MissingFiles) {
    std::vector<vz_test::captured_line> lines;
    EXPECT_EQ(load_error(&lines), kb::make_win32_error(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(lines.size(), 4u);  // a start line and "doesn't exist" for each of the two files
    EXPECT_TRUE(logged(lines, u"doesn't exist", 6));
    // A store that doesn't exist yet is normal on a first start, so nothing may be logged above
    // the progress level.
    for (const auto& l : lines) EXPECT_EQ(l.level, 6u) << std::string(l.text.begin(), l.text.end());

    // With the folder itself missing, the error is "path not found" instead of "file not found".
    cache_store_io gone(win_of(dir_ / "no" / "cache_low"), u"cold_cache", &default_store_file_ops());
    auto r = gone.read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kb::make_win32_error(ERROR_PATH_NOT_FOUND));
}

TEST_F(StoreFile, TemporaryFileFirst) {
    // A save stopped before its rename: the complete temporary file is the newer copy.
    ASSERT_FALSE(io().write(table({{u"V", {entry(1, 512), entry(2, 1)}}})));
    // The first save is moved aside because the second one uses the temporary name itself and
    // would replace it. Putting it back afterwards gives two complete, correctly sealed files with
    // different contents.
    fs::rename(file(), dir_ / "newer");
    ASSERT_FALSE(io().write(table({{u"V", {entry(1, 1)}}})));
    fs::rename(dir_ / "newer", tmp());
    auto r = io().read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->distinct_entries, 2u);  // the temporary file's content
    // A load leaves both files in place and does not finish the interrupted rename.
    EXPECT_TRUE(fs::exists(tmp()));
    EXPECT_TRUE(fs::exists(file()));
}

TEST_F(StoreFile, BadTemporaryFileBesideAGoodFile) {
    ASSERT_FALSE(io().write(table({{u"V", {entry(1, 1)}}})));
    // 40 bytes of a valid 48-byte file plus 7 of garbage make 47: long enough to pass the size
    // check, so it is the hash that fails.
    const bytes bad = seal(header(1, 0, 0)).substr(0, 40) + "garbage";
    halvo::testing::write_file(tmp(), bad);
    ::chmod(tmp().c_str(), 0600);
    vz_test::log_capture cap;
    auto r = io().read();
    ASSERT_TRUE(r);
    // One entry means that the load went on to the store file after rejecting the temporary one.
    EXPECT_EQ(r->distinct_entries, 1u);
    auto lines = cap.take();
    EXPECT_TRUE(logged(lines, u"read hash is different with calculated hash"));
    EXPECT_TRUE(logged(lines, u"error when reading '" + win_of(tmp()) + u"'"));
    EXPECT_EQ(read_all(tmp()), bad);  // never deleted by a load
    // A leftover temporary file must not block the next save, which replaces it and renames its
    // own into place.
    ASSERT_FALSE(io().write(table({{u"V", {entry(1, 1), entry(2, 1)}}})));
    EXPECT_FALSE(fs::exists(tmp()));
    EXPECT_EQ(io().read()->distinct_entries, 2u);
}

TEST_F(StoreFile, LinkAtThePathIsNotFollowed) {
    halvo::testing::TempDir elsewhere("vz-store-target");
    ASSERT_FALSE(io().write(table({{u"V", {entry(1, 1)}}})));
    fs::rename(file(), elsewhere / "target");
    fs::create_symlink(elsewhere / "target", file());
    // The target is a valid store file under the right key, so the load below can fail only
    // because of the link.
    const bytes target = read_all(elsewhere / "target");
    std::vector<vz_test::captured_line> lines;
    EXPECT_TRUE(load_error(&lines));
    EXPECT_TRUE(logged(lines, u"failed to open '" + win_of(file()) + u"'"));
    EXPECT_TRUE(fs::is_symlink(file()));
    // The next flush puts a file of its own in the link's place; the target stays as it was.
    ASSERT_FALSE(io().write(table({{u"V", {entry(1, 512), entry(2, 1)}}})));
    EXPECT_FALSE(fs::is_symlink(file()));
    EXPECT_EQ(read_all(elsewhere / "target"), target);
    EXPECT_EQ(io().read()->distinct_entries, 2u);
}

TEST_F(StoreFile, LinkAtTheTemporaryPathIsNotWrittenThrough) {
    halvo::testing::TempDir elsewhere("vz-store-target");
    halvo::testing::write_file(elsewhere / "victim", "keep");
    fs::create_symlink(elsewhere / "victim", tmp());
    ASSERT_FALSE(io().write(table({{u"V", {entry(1, 1)}}})));
    // The save succeeds and yet the link's target keeps its text, so the link was replaced and not
    // opened for writing.
    EXPECT_EQ(read_all(elsewhere / "victim"), "keep");
    EXPECT_EQ(io().read()->distinct_entries, 1u);
}

TEST_F(StoreFile, RootForeignOwnersFileIsRefused) {
    HALVO_REQUIRE_ROOT();
    ASSERT_FALSE(io().write(table({{u"V", {entry(1, 1)}}})));
    // Content and hash stay valid; the owner is all that changes, and it alone must make the load
    // fail.
    ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
    std::vector<vz_test::captured_line> lines;
    EXPECT_EQ(load_error(&lines), kb::make_win32_error(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(logged(lines, u"failed to open '"));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);  // not deleted, not changed
    ASSERT_FALSE(io().write(table({{u"V", {entry(1, 1), entry(2, 2)}}})));
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The save puts a new file in place of the foreign one, so the owner is now the user running
    // the test.
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(io().read()->distinct_entries, 2u);
}

// ---- failures of a save ----------------------------------------------------------------

std::atomic<std::size_t> g_write_budget{0};
// Stands in for WriteFile on a disk with g_write_budget bytes left. A piece that doesn't fit is
// refused whole, with nothing written and the last error set as WriteFile would set it.
BOOL write_until_full(HANDLE h, LPCVOID b, DWORD n, LPDWORD written, LPOVERLAPPED o) {
    if (n > g_write_budget) {
        SetLastError(ERROR_DISK_FULL);
        if (written) *written = 0;
        return FALSE;
    }
    g_write_budget -= n;
    return WriteFile(h, b, n, written, o);
}

TEST_F(StoreFile, FullDiskKeepsTheOldFile) {
    ASSERT_FALSE(io().write(table({{u"V", {entry(1, 1)}}})));
    const bytes old = read_all(file());
    store_file_ops ops = default_store_file_ops();
    ops.write_file = &write_until_full;
    // With 0 the first piece already fails; with 100 a piece fits if it is small enough, but 5000
    // entries can't.
    for (std::size_t budget : {std::size_t(0), std::size_t(100)}) {
        g_write_budget = budget;
        vz_test::log_capture cap;
        std::vector<store_entry> many;
        for (std::uint64_t i = 0; i < 5000; ++i) many.push_back(entry(i, 1));
        // The save must return the error of the failed write, not one left by the closing and
        // deleting that follow it.
        EXPECT_EQ(io(&ops).write(table({{u"V", many}})), kb::make_win32_error(ERROR_DISK_FULL)) << budget;
        auto lines = cap.take();
        EXPECT_TRUE(logged(lines, u"failed to write '" + win_of(tmp()) + u"'")) << budget;
        EXPECT_TRUE(logged(lines, u"error when writing '")) << budget;
        EXPECT_EQ(read_all(file()), old) << budget;
        // The partial temporary file has to go, since a load tries that name first.
        EXPECT_FALSE(fs::exists(tmp())) << budget;
    }
}

// INVALID_HANDLE_VALUE, not null, is how CreateFile reports failure, and the reason is read from
// the last error.
HANDLE refuse_create(LPCWSTR, ACCESS_MASK, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
}

TEST_F(StoreFile, FailedCreateLeavesTheOldFile) {
    ASSERT_FALSE(io().write(table({{u"V", {entry(1, 1)}}})));
    const bytes old = read_all(file());
    store_file_ops ops = default_store_file_ops();
    ops.create_file = &refuse_create;
    vz_test::log_capture cap;
    EXPECT_EQ(io(&ops).write({}), kb::make_win32_error(ERROR_ACCESS_DENIED));
    auto lines = cap.take();
    EXPECT_TRUE(logged(lines, u"failed to create '" + win_of(tmp()) + u"'"));
    EXPECT_TRUE(logged(lines, u"error when writing '"));
    EXPECT_EQ(read_all(file()), old);

    // A save into a missing folder fails; creating the folder is the job of make_store_folder.
    cache_store_io gone(win_of(dir_ / "no" / "cache_low"), u"cold_cache", &default_store_file_ops());
    EXPECT_TRUE(gone.write({}));
}

// A writer killed at any step leaves the old file or the new one, never a mix and never none.
std::atomic<int> g_steps_left{-1};
// Set only while a test records the order of calls. Steps without a name are recorded as empty
// strings.
std::vector<std::string>* g_calls = nullptr;
void step(const char* what = "") {
    if (g_calls) g_calls->push_back(what);
    // A count of 2 lets two steps pass and ends the process at the third; -1 never ends it. _exit
    // runs no destructors, so no cleanup code can tidy up, much as with a real kill.
    if (g_steps_left >= 0 && g_steps_left-- == 0) ::_exit(0);
}
HANDLE step_create(LPCWSTR n, ACCESS_MASK a, DWORD s, SECURITY_ATTRIBUTES* sa, DWORD d, DWORD f, HANDLE t) {
    step();
    HANDLE h = default_store_file_ops().create_file(n, a, s, sa, d, f, t);
    // A stop here leaves a temporary file that exists but has no content yet.
    step();
    return h;
}
BOOL step_write(HANDLE h, LPCVOID b, DWORD n, LPDWORD w, LPOVERLAPPED o) {
    step();
    // Half of each piece first, so a kill can also fall inside one.
    DWORD half = n / 2, w1 = 0, w2 = 0;
    if (!WriteFile(h, b, half, &w1, o)) return FALSE;
    step();
    // n - half also covers odd sizes: 5 bytes are written as 2 and then 3.
    BOOL ok = WriteFile(h, static_cast<const char*>(b) + half, n - half, &w2, o);
    *w = w1 + w2;
    return ok;
}
BOOL step_flush(HANDLE h) {
    step("flush");
    return FlushFileBuffers(h);
}
BOOL step_delete(LPCWSTR n) {
    step();
    return DeleteFileW(n);
}
BOOL step_move(LPCWSTR a, LPCWSTR b) {
    step("move");
    BOOL ok = default_store_file_ops().move_file(a, b);
    // A stop here finds the new file already under its final name while the writer hasn't
    // returned.
    step();
    return ok;
}
BOOL step_close(HANDLE h) {
    step("close");
    return CloseHandle(h);
}

// Every file operation goes through step this way, while the keyed hash stays the default, so the
// files load normally.
store_file_ops stepping_ops() {
    store_file_ops ops = default_store_file_ops();
    ops.create_file = &step_create;
    ops.write_file = &step_write;
    ops.flush_file = &step_flush;
    ops.delete_file = &step_delete;
    ops.move_file = &step_move;
    ops.close_handle = &step_close;
    return ops;
}

TEST_F(StoreFile, SavedBytesAreDurableBeforeTheRename) {
    std::vector<std::string> calls;
    g_calls = &calls;
    const store_file_ops ops = stepping_ops();
    EXPECT_FALSE(io(&ops).write(table({{u"V", {entry(1, 1)}}})));
    // calls is a local variable, so the global pointer must be cleared before the test ends.
    g_calls = nullptr;
    std::erase(calls, "");
    // Renaming before the flush could, after a power cut, leave the final name on a file whose
    // bytes never reached the disk. A killed process doesn't show this, because the system keeps
    // its written data, so the order is checked here.
    EXPECT_EQ(calls, (std::vector<std::string>{"flush", "close", "move"}));
}

TEST_F(StoreFile, KilledWriterLeavesOldOrNew) {
    std::vector<store_entry> big;
    for (std::uint64_t i = 0; i < 3000; ++i) big.push_back(entry(i, 512));  // more than one piece
    const auto old_table = table({{u"V", {entry(1, 1)}}});
    const auto new_table = table({{u"V", big}});
    const store_file_ops ops = stepping_ops();
    bool completed = false;
    // Each round stops the writer one step later, until a round gets through the whole save. The
    // limit of 100 just keeps the loop finite; the check after it fails if the limit was reached
    // first.
    for (int kill_at = 0; !completed && kill_at < 100; ++kill_at) {
        // A leftover from the previous round must not be mistaken for this round's result.
        fs::remove(tmp());
        ASSERT_FALSE(io().write(old_table));
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Set in the child after the fork, so the parent's own saves and loads are not
            // counted.
            g_steps_left = kill_at;
            io(&ops).write(new_table);
            ::_exit(42);
        }
        auto status = halvo::testing::wait_child(pid, std::chrono::seconds(60));
        ASSERT_TRUE(status && WIFEXITED(*status)) << kill_at;
        // Exit code 0 comes from step, meaning that the writer was stopped; 42 means that the save
        // returned.
        completed = WEXITSTATUS(*status) == 42;
        // After a stop the load may find a partial temporary file and fall back to the old store,
        // or a complete one and take the new. So 1 and 3000 entries are both right, but nothing
        // between them.
        auto r = io().read();
        ASSERT_TRUE(r) << kill_at;
        const auto got = r->distinct_entries;
        EXPECT_TRUE(got == 1 || got == big.size()) << kill_at << ": " << got;
        if (completed) {
            EXPECT_EQ(got, big.size());
        }
    }
    EXPECT_TRUE(completed);
}

// ---- the folder and the key ----------------------------------------------------------------

TEST_F(StoreFile, StoreFolder) {
    const fs::path made = dir_ / "nqa";
    EXPECT_FALSE(make_store_folder(win_of(made)));
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ::chmod(made.c_str(), 0755);
    // The folder now exists with mode 0755: the call must accept it and also bring it back to
    // 0700.
    EXPECT_FALSE(make_store_folder(win_of(made)));
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    halvo::testing::TempDir elsewhere("vz-store-target");
    ::chmod(elsewhere.path().c_str(), 0755);
    fs::create_symlink(elsewhere.path(), dir_ / "link");
    // A link is refused even though it leads to a real folder; otherwise the mode change would hit
    // the target.
    EXPECT_EQ(make_store_folder(win_of(dir_ / "link")), kb::make_win32_error(ERROR_ACCESS_DENIED));
    ASSERT_EQ(::stat(elsewhere.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // the link's target untouched
    halvo::testing::write_file(dir_ / "plain", "x");
    EXPECT_TRUE(make_store_folder(win_of(dir_ / "plain")));
}

TEST_F(StoreFile, StoreKeySetting) {
    EXPECT_EQ(read_store_key(), default_store_key());
    // Writes the value in the scrambled form that read_store_key decodes, so setting and reading
    // are tested as a pair.
    Keelbase::CObfuscatedRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, store_key_registry_key), ERROR_SUCCESS);
    const store_key_bytes mine = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(key.SetBinaryValue(store_key_value_name, mine.data(), mine.size()), ERROR_SUCCESS);
    EXPECT_EQ(read_store_key(), mine);
    // A value of another length is no key: the built-in one serves, and the bytes are not logged.
    ASSERT_EQ(key.SetBinaryValue(store_key_value_name, "\x41\x42\x43", 3), ERROR_SUCCESS);
    vz_test::log_capture cap;
    EXPECT_EQ(read_store_key(), default_store_key());
    auto lines = cap.take();
    // The 3-byte payload fails the check for 16 bytes and gives one report. Its bytes are the
    // letters ABC, so they would be easy to spot if they were logged as text.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.find(u"ABC"), std::u16string::npos);
    EXPECT_NE(lines[0].text.find(u"store_key"), std::u16string::npos);
}

}  // namespace
