/*
 * Saves, loads, damages and interrupts cache files in a private folder, and judges the outcome by
 * result code, error text, disk bytes and reloaded entries. A save turns sample entries into a
 * scrambled, sealed file; a load into a second cache is then compared with the first. To reach the
 * parser with malformed input, plain streams are put together by hand and then scrambled and
 * sealed, because a load checks the seal before it parses. The fixture holds the folder and the
 * path its helpers share, so within a test a step meets the file that the step before it left.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "host/path/drives.h"
#include "host/registry/registry.h"
#include "host/win/errors.h"
#include "platform/core/registry_key.h"
#include "reputation/storage/cachefile/cache_file.h"
#include "reputation/storage/cachefile/tests/test_kinds.h"
#include "testing/testing.h"

namespace {

using namespace cachefile_test;
using halvo::testing::read_file;
using halvo::testing::write_file;

std::u16string win(const std::filesystem::path& p) {
    std::error_code ec;
    std::u16string w = host::path::to_windows(host::LinuxPath(p.string()), ec).str();
    EXPECT_FALSE(ec) << p;
    return w;
}

// The plain stream of a scrambled file: every 4096-byte block restarts the keystream.
std::string unscramble(std::string bytes, CacheFileScrambleKey key = builtin_scramble_key()) {
    // Position 0 is passed for every block, so the byte at 4096 meets the same keystream as the
    // byte at 0. The last block may be short: 10000 bytes are handled as 4096, 4096 and 1808.
    for (std::size_t at = 0; at < bytes.size(); at += 4096)
        CFileObfAdaptor::Apply(key, 0, reinterpret_cast<std::uint8_t*>(bytes.data() + at),
                               std::min<std::size_t>(4096, bytes.size() - at));
    return bytes;
}
// The plain stream of a saved file, without its seal.
std::string unsealed_plain(const std::string& file) {
    // This expectation reports a short file but does not stop the function, so the std::min below
    // keeps the subtraction from wrapping below zero; a file shorter than a seal gives an empty
    // stream.
    EXPECT_GE(file.size(), kCacheFileSealSize);
    return unscramble(file.substr(0, file.size() - std::min(file.size(), kCacheFileSealSize)));
}

// Two digits and a space for each byte, so a failed comparison prints readable text. The loop
// takes unsigned char because a negative char would be widened and print as FFFFFF90 instead of
// 90; the buffer holds three characters and the terminator.
std::string hex(const std::string& bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

// Types 2 to 5 get fixed numbers and ignore `bytes` and `n`; any other type stores the given bytes
// as its payload. The negative and the full-width numbers would show a lost sign or a cut-off
// upper half after a round trip.
Rvn::RvnComplexItem value_of(std::uint8_t type, const void* bytes, std::size_t n) {
    Rvn::RvnComplexItem v;
    switch (type) {
        case 2: v.set_int32(-5); break;
        case 3: v.set_int64(-1234567890123LL); break;
        case 4: v.set_uint32(0xDEADBEEF); break;
        case 5: v.set_uint64(0x0102030405060708ULL); break;
        default: v.set_payload(bytes, n, type);
    }
    return v;
}

// A cache with every kind, attributes of every type the format writes.
Cache sample_cache(int files = 1) {
    // The result holds `files` FR entries and seven others, one for each of the other kinds: 8
    // entries by default, 307 for sample_cache(300).
    Cache c;
    for (int i = 0; i < files; ++i) {
        auto fr = std::make_unique<FileEntry>();
        fr->block.created = 1700000000 + i;
        fr->block.usn = 0x1122334455667788ULL;
        fr->block.reputation = 70 | HashPaths::kFinal;
        fr->block.state = 1;
        fr->block.reason_bits = 0x2000000;
        // The low four bits of an id have to match the type of its value, so 0x200462 carries type
        // 2 and 0x200468 carries type 8.
        fr->attributes.set(0x200462, value_of(2, nullptr, 0));
        fr->attributes.set(0x200463, value_of(3, nullptr, 0));
        fr->attributes.set(0x200464, value_of(4, nullptr, 0));
        fr->attributes.set(0x200465, value_of(5, nullptr, 0));
        // Ten bytes are four UTF-16 units and the terminator, 5 * 2. The narrow text below counts
        // its terminator too, 6 + 1, while the buffer after it is three bytes that start with a
        // zero, to show that a buffer does not end there.
        fr->attributes.set(0x200466, value_of(6, u"wide", 10));
        fr->attributes.set(0x200467, value_of(7, "narrow", 7));
        fr->attributes.set(0x200468, value_of(8, "\x00\x01\x02", 3));
        c.emplace("FRC:\\dir\\file" + std::to_string(i) + ".exe", std::move(fr));
    }
    auto pr = std::make_unique<ParentEntry>();
    pr->block.reputation = 15;
    pr->block.parent_flags = 0x8;
    std::memset(pr->block.parent_sha1, 0xAB, sizeof pr->block.parent_sha1);
    c.emplace("PRC:\\dir\\file0.exe", std::move(pr));
    auto fh = std::make_unique<FileHashEntry>();
    fh->members = {"C:\\a.exe", "C:\\b.exe"};
    c.emplace("FH0123abcd", std::move(fh));
    auto ch = std::make_unique<CertHashEntry>();
    ch->members = {"C:\\signed.exe"};
    c.emplace("CHfeed", std::move(ch));
    auto cr = std::make_unique<CertRepEntry>();
    cr->block.reputation = 99;
    cr->block.created = 42;
    cr->files = {{"00aa", 7}, {"11bb", 8}};
    cr->attributes.set(0x201234, value_of(4, nullptr, 0));
    // The key is the two kind letters and 40 characters, the length of a SHA-1 in hex.
    c.emplace("CR" + std::string(40, 'e'), std::move(cr));
    auto ip = std::make_unique<IPRepEntry>();
    ip->block.reputation = 30;
    c.emplace("IP10.0.0.1", std::move(ip));
    auto hr = std::make_unique<HashRepEntry>();
    hr->attributes.set(0x300005, value_of(5, nullptr, 0));
    c.emplace("HR00ff", std::move(hr));
    auto sh = std::make_unique<ScanHistoryEntry>();
    sh->block.first_day = 19000;
    sh->block.count = 1;
    c.emplace("SHC:\\dir\\file0.exe", std::move(sh));
    return c;
}

// Equal type, presence and length come first, because they decide how the content may be compared:
// scalars by number, payloads by their bytes. A payload of length 0 counts as equal without
// memcmp, which must not be given a null pointer even for no bytes.
bool same_value(const Rvn::RvnComplexItem& a, const Rvn::RvnComplexItem& b) {
    if (a.type != b.type || a.has_value != b.has_value || a.length != b.length) return false;
    if (!a.owns_payload()) return a.scalar == b.scalar;
    return a.length == 0 || std::memcmp(a.payload_bytes(), b.payload_bytes(), a.length) == 0;
}

// With equal sizes and unique ids, finding each id of `a` in `b` is enough: `b` has no room for an
// id that `a` lacks.
bool same_attributes(const HashPaths::AttributeMap& a, const HashPaths::AttributeMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [id, v] : a) {
        const Rvn::RvnComplexItem* w = b.find(id);
        if (!w || !same_value(v, *w)) return false;
    }
    return true;
}

// The members are initialised in the order they are declared, and each is built from the one
// before it: folder, file path, Windows path. Reordering them would read a member that does not
// exist yet.
class CacheFileTest : public ::testing::Test {
protected:
    halvo::testing::PrivateRoot root_;
    std::filesystem::path file_ = root_.root() / "RvnVePaths.tmp";
    std::u16string path_ = win(file_);

    // A failed save is reported here but does not end the calling test; the text returned is then
    // whatever the file held. The saved file stays at `path_`, so a test can load it straight
    // afterwards.
    std::string saved_plain(const Cache& c, std::uint64_t lct = 7) {
        const Outcome o = save(path_, c, lct);
        EXPECT_EQ(o.result, 0) << o.text;
        return unsealed_plain(read_file(file_));
    }
    // Loads the file into a fresh cache.
    Outcome load_into(Cache& c, CacheFileScrambleKey key = builtin_scramble_key()) {
        // The time that the load hands over is dropped; tests that check it call `load`
        // themselves.
        std::uint64_t lct = 0;
        return load(path_, c, lct, key);
    }
    // Saves with the keys of the registry settings.
    int save_with_settings(const Cache& c) {
        // Without key arguments the stream takes both keys from the registry, so whatever a test
        // has set there decides how this file is scrambled and sealed.
        CacheFileStream stream(path_, CacheFileStream::Mode::Write);
        CacheFileWriter writer(stream);
        add_writers(writer);
        return save_cache_file(
            writer, 1, [&](CacheFileWriter& w) { for (const auto& [k, e] : c) w.write_entry(k, *e); }, nullptr);
    }
    // Counts names that contain ".tmp-". The cache file itself ends in ".tmp" without the dash, so
    // it is not counted.
    std::size_t temporaries() {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(root_.root()))
            if (e.path().filename().string().find(".tmp-") != std::string::npos) ++n;
        return n;
    }
};

TEST_F(CacheFileTest, TheScanHistoryExampleIsByteForByte) {
    Cache c;
    auto sh = std::make_unique<ScanHistoryEntry>();
    // In the expected bytes below, 19000 is 0x4A38 and appears as 38 4A, 70 appears as 46 and 136
    // as 88.
    sh->block = ScanHistoryBlock{19000, 0, 3, 70, 2, 0, 136};
    c.emplace("SHD:\\a.exe", std::move(sh));
    // The length is given because the text contains zero bytes, at which a plain C string would
    // end. It adds up as 16 for magic, time and count, 2 + 10 for the key, 2 for the tag and 16
    // for the block: 46.
    const std::string expected(
        "60PR\0\0\0\0\0\0\0\0\x01\0\0\0\x0A\0SHD:\\a.exe"
        "SH\x38\x4A\0\0\x03\x46\x02\0\x88\0\0\0\0\0\0\0",
        46);
    const std::string plain = saved_plain(c, 0);
    EXPECT_EQ(hex(plain), hex(expected));
    // On disk it is scrambled, and it reads back.
    EXPECT_NE(read_file(file_), expected);
    Cache back;
    // The saved time is 0, so the variable starts at another number; otherwise a load that never
    // set it would pass.
    std::uint64_t lct = 99;
    EXPECT_EQ(load(path_, back, lct).result, 0);
    EXPECT_EQ(lct, 0u);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(std::memcmp(&dynamic_cast<ScanHistoryEntry&>(*back.begin()->second).block,
                          &dynamic_cast<ScanHistoryEntry&>(*c.begin()->second).block, sizeof(ScanHistoryBlock)),
              0);

    // An empty cache is the header and a zero count.
    EXPECT_EQ(saved_plain(Cache{}, 5), std::string("60PR\x05\0\0\0\0\0\0\0\0\0\0\0", 16));
    Cache none;
    EXPECT_EQ(load_into(none).result, 0);
    EXPECT_TRUE(none.empty());
}

TEST_F(CacheFileTest, EveryKindRoundTripsAcrossBlocks) {
    // Enough file entries for the stream to span many 4096-byte blocks, so the back-patched
    // count lands in a block that was already written out.
    const Cache c = sample_cache(300);
    // All eight bytes of this time differ, so a swapped or dropped byte cannot go unnoticed when
    // it is read back.
    const Outcome o = save(path_, c, 0x0102030405060708ULL);
    ASSERT_EQ(o.result, 0) << o.text;
    ASSERT_GT(std::filesystem::file_size(file_), 3 * 4096u);
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits besides the permissions, so the check covers all
    // of them and not just the nine permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(temporaries(), 0u);

    Cache back;
    std::uint64_t lct = 0;
    const Outcome l = load(path_, back, lct);
    ASSERT_EQ(l.result, 0) << l.text;
    EXPECT_EQ(lct, 0x0102030405060708ULL);
    ASSERT_EQ(back.size(), c.size());
    for (const auto& [key, e] : c) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(back.count(key));
        const Entry& b = *back.at(key);
        // The class has to be the same, not merely related: a certificate entry is also an
        // IPRepEntry and would pass the casts below if it came back as its base.
        ASSERT_EQ(typeid(b), typeid(*e));
        if (auto* f = dynamic_cast<const FileEntry*>(e.get())) {
            auto& g = dynamic_cast<const FileEntry&>(b);
            EXPECT_EQ(std::memcmp(&f->block, &g.block, sizeof f->block), 0);
            EXPECT_TRUE(same_attributes(f->attributes, g.attributes));
            // The wide text keeps its terminator.
            EXPECT_EQ(std::u16string(g.attributes.find(0x200466)->get_wstring()), u"wide");
        } else if (auto* r = dynamic_cast<const IPRepEntry*>(e.get())) {
            // CertRepEntry objects take this branch as well, since they derive from IPRepEntry.
            // The part they share is compared first and their file list after it.
            auto& s = dynamic_cast<const IPRepEntry&>(b);
            EXPECT_EQ(std::memcmp(&r->block, &s.block, sizeof r->block), 0);
            EXPECT_TRUE(same_attributes(r->attributes, s.attributes));
            if (auto* cr = dynamic_cast<const CertRepEntry*>(r)) EXPECT_EQ(cr->files, dynamic_cast<const CertRepEntry&>(b).files);
        } else if (auto* h = dynamic_cast<const FileHashEntry*>(e.get())) {
            EXPECT_EQ(h->members, dynamic_cast<const FileHashEntry&>(b).members);
        } else if (auto* p = dynamic_cast<const ParentEntry*>(e.get())) {
            EXPECT_EQ(std::memcmp(&p->block, &dynamic_cast<const ParentEntry&>(b).block, sizeof p->block), 0);
        }
    }
}

TEST_F(CacheFileTest, AttributesTheFormatCannotCarryAreLeftOut) {
    // Five attributes go in, and the save has to succeed without those it cannot express rather
    // than fail. Only 0x100004 and 0x100038 are expected back.
    Cache c;
    auto fr = std::make_unique<FileEntry>();
    fr->attributes.set(0x100004, value_of(4, nullptr, 0));  // kept
    Rvn::RvnComplexItem empty;
    // Setting a type alone gives the item no value, so it has a type within 2..8 but nothing to
    // write.
    empty.set_type(4);
    fr->attributes.set(0x100014, empty);                    // holds nothing
    // The id ends in 4 and the value has type 5. Written as it is, the record would make the
    // reader reject the whole file over the type byte.
    fr->attributes.set(0x100024, value_of(5, nullptr, 0));  // a 64-bit value under a 32-bit id
    const std::int32_t list[2] = {1, 2};
    fr->attributes.set(0x100029, value_of(9, list, sizeof list));  // a list: no such record
    fr->attributes.set(0x100038, value_of(8, "", 0));        // a buffer of length 0
    c.emplace("FRC:\\x", std::move(fr));
    Cache back;
    ASSERT_EQ(save(path_, c, 0).result, 0);
    const Outcome l = load_into(back);
    ASSERT_EQ(l.result, 0) << l.text;
    const auto& attributes = dynamic_cast<FileEntry&>(*back.at("FRC:\\x")).attributes;
    EXPECT_EQ(attributes.size(), 2u);
    EXPECT_TRUE(attributes.contains(0x100004));
    // Written with length 0, it comes back holding nothing.
    ASSERT_TRUE(attributes.contains(0x100038));
    EXPECT_FALSE(attributes.find(0x100038)->has_value);
}

// Builds a plain stream by hand.
struct Bytes {
    // The builders append to `s` and return the object, so a stream reads from left to right as
    // one chain. None of them checks anything, which is what allows counts and lengths that
    // contradict the data.
    std::string s;
    Bytes& raw(std::string_view v) {
        s += v;
        return *this;
    }
    // The number's bytes are copied as they lie in memory, which gives the format's little-endian
    // order on a little-endian machine. The two wider ones below work the same way.
    Bytes& u16(std::uint16_t v) { return raw(std::string_view(reinterpret_cast<const char*>(&v), 2)); }
    Bytes& u32(std::uint32_t v) { return raw(std::string_view(reinterpret_cast<const char*>(&v), 4)); }
    Bytes& u64(std::uint64_t v) { return raw(std::string_view(reinterpret_cast<const char*>(&v), 8)); }
    Bytes& str(std::string_view v) { return u16(static_cast<std::uint16_t>(v.size())).raw(v); }
    // Sixteen bytes: the magic, 3 as the last change time, and the entry count, which need not
    // match what follows.
    Bytes& header(std::uint32_t count) { return raw("60PR").u64(3).u32(count); }
    // An FR entry whose one attribute record is {id, id, type, data}.
    Bytes& fr_with(std::uint32_t id, std::uint8_t type, std::string_view data) {
        // The 40 zero bytes fill the entry's fixed block, and the 1 after them is the attribute
        // count. With this key, 2 + 6 + 2 + 40 + 4 + 8 + 1 = 63 bytes come before `data`.
        str("FRC:\\f").raw("FR").raw(std::string(40, '\0')).u32(1).u32(id).u32(id);
        s += static_cast<char>(type);
        return raw(data);
    }
};

TEST_F(CacheFileTest, HostileFilesFailClearlyAndStayOnDisk) {
    const std::string good = saved_plain(sample_cache(2));
    const CacheFileScrambleKey other{0x05, 0x11, 0x3C};
    struct Case {
        const char* name;
        std::string plain;
        const char* message;  // in the error text
        // Used to scramble the file, not to read it. Cases that leave it out get the built-in key,
        // and only the last one names another.
        CacheFileScrambleKey key = builtin_scramble_key();
    };
    // Each text names the check that has to stop the load. Id 0x200464 asks for type 4, so type
    // byte 5 contradicts it, and 0x200460 ends in 0, which is no type at all. The two counts of
    // 0xFFFFFFFF must end at the first missing byte instead of reserving memory.
    const std::vector<Case> cases = {
        {"foreign header", "MZ\x90\x01 not a cache file at all", "Bad header"},
        {"foreign header of four bytes", "PK\3\4", "Bad header"},
        {"count 0xFFFFFFFF", Bytes().header(0xFFFFFFFF).s, "Read: io error"},
        {"list count 0xFFFFFFFF", Bytes().header(1).str("FH00").raw("FH").u32(0xFFFFFFFF).str("x").s, "Read: io error"},
        {"string past the end", Bytes().header(1).u16(0xFFFF).raw("SHD:\\").s, "Read: io error"},
        {"type byte contradicting its id", Bytes().header(1).fr_with(0x200464, 5, std::string(8, '\1')).s,
         "Invalid RvnComplexType"},
        {"type byte out of range", Bytes().header(1).fr_with(0x200464, 1, "").s, "Invalid RvnComplexType"},
        {"id without a type", Bytes().header(1).fr_with(0x200460, 2, "").s, "Invalid static RvnComplexType"},
        {"text without terminator", Bytes().header(1).fr_with(0x200467, 7, Bytes().str("abc").s).s,
         "Invalid RvnComplexItem"},
        {"kind without reader", Bytes().header(1).str("UMThereCanBeOnlyOne").raw("UM").s, "Missing reader functor"},
        {"trailing bytes", good + "junk", "Unread data"},
        {"another scramble setting", good, "Bad header", other},
    };
    // Each stream gets a valid seal, so the load passes that check and fails in the parser. This
    // holds for the other scramble key too: the seal covers the bytes as they are on disk, so only
    // the header shows the wrong key.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written under the key the case names, read with the built-in one.
        const std::string disk = sealed_file(c.plain, c.key);
        write_file(file_, disk);
        SetLastError(ERROR_ACCESS_DENIED);  // a stale code must not become the result
        Cache back;
        const Outcome o = load_into(back);
        // Running out of bytes also counts as invalid data, not as an I/O error: the stream then
        // has no Win32 code behind the failure and `io_error()` is 0.
        EXPECT_EQ(o.result, static_cast<int>(ERROR_INVALID_DATA)) << o.text;
        EXPECT_NE(o.text.find(c.message), std::string::npos) << o.text;
        EXPECT_EQ(read_file(file_), disk);  // never deleted nor changed
    }

    // Cut at every byte: each prefix fails as invalid data and no prefix crashes.
    for (std::size_t n = 0; n < good.size(); ++n) {
        // Each prefix is sealed anew, otherwise the seal check would answer for all of them and
        // the parser would never see the cut. The loop starts with an empty stream and stops one
        // byte short of the complete one, which would load.
        write_file(file_, sealed_file(good.substr(0, n)));
        Cache back;
        const Outcome o = load_into(back);
        ASSERT_EQ(o.result, static_cast<int>(ERROR_INVALID_DATA)) << n << ": " << o.text;
        ASSERT_TRUE(std::filesystem::exists(file_)) << n;
    }
}

TEST_F(CacheFileTest, ResultTellsMissingFileFromIoError) {
    Cache back;
    // A leftover code differing from the expected one shows that the result comes from the failed
    // open and not from the thread's last error.
    SetLastError(ERROR_INVALID_DATA);
    Outcome o = load_into(back);
    EXPECT_EQ(o.result, static_cast<int>(ERROR_FILE_NOT_FOUND)) << o.text;
    EXPECT_NE(o.text.find("Open: io error"), std::string::npos) << o.text;
    // A folder where the file should be is no "file not found", nor bad data.
    std::filesystem::create_directory(file_);
    o = load_into(back);
    EXPECT_NE(o.result, 0);
    EXPECT_NE(o.result, static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_NE(o.result, static_cast<int>(ERROR_INVALID_DATA));
    std::filesystem::remove(file_);
    // A link is never followed.
    const auto real = root_.root() / "real";
    // The link's target is a saved cache, so a refusal can only be due to the link.
    save(win(real), sample_cache(), 1);
    std::filesystem::create_symlink(real, file_);
    o = load_into(back);
    EXPECT_NE(o.result, 0) << o.text;
    EXPECT_TRUE(back.empty());
    // Success reports 0 whatever the thread's last error said.
    std::filesystem::remove(file_);
    saved_plain(sample_cache());
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(load_into(back).result, 0);
}

TEST_F(CacheFileTest, FailedSaveKeepsThePreviousFile) {
    const Cache old = sample_cache();
    ASSERT_EQ(save(path_, old, 1).result, 0);
    const std::string before = read_file(file_);

    Cache bad = sample_cache(3);
    // The key has 70002 bytes, more than the 65535 that a u16 length can state, so the save fails
    // after the new temporary has been opened. The old file must survive and the temporary must be
    // gone.
    bad.emplace("FR" + std::string(70000, 'x'), std::make_unique<FileEntry>());
    Outcome o = save(path_, bad, 2);
    EXPECT_EQ(o.result, static_cast<int>(ERROR_INVALID_DATA));
    EXPECT_NE(o.text.find("std::range_error: 'Object is too large'"), std::string::npos) << o.text;
    EXPECT_EQ(read_file(file_), before);
    EXPECT_EQ(temporaries(), 0u);

    // Writers are looked up by exact class, so deriving from Entry is not enough to be written.
    struct Unregistered : Entry {};
    Cache odd;
    odd.emplace("ZZ", std::make_unique<Unregistered>());
    o = save(path_, odd, 2);
    EXPECT_NE(o.text.find("Missing writer functor"), std::string::npos) << o.text;
    EXPECT_EQ(read_file(file_), before);
}

TEST_F(CacheFileTest, SaveNeverWritesThroughALink) {
    const auto victim = root_.root() / "victim";
    write_file(victim, "someone else's file");
    std::filesystem::create_symlink(victim, file_);
    // The save succeeds because the final rename replaces the name itself, link or not, and never
    // opens what the link points to.
    ASSERT_EQ(save(path_, sample_cache(), 1).result, 0);
    EXPECT_FALSE(std::filesystem::is_symlink(file_));  // the link was replaced
    EXPECT_EQ(read_file(victim), "someone else's file");

    // Nor through a linked folder anywhere in the path.
    std::filesystem::create_directory(root_.root() / "real");
    std::filesystem::create_directory_symlink(root_.root() / "real", root_.root() / "linked");
    const Outcome o = save(win(root_.root() / "linked" / "RvnVePaths.tmp"), sample_cache(), 1);
    EXPECT_NE(o.result, 0);
    EXPECT_NE(o.text.find("Open"), std::string::npos) << o.text;
    // An empty folder shows that not even a temporary was created behind the link.
    EXPECT_TRUE(std::filesystem::is_empty(root_.root() / "real"));
}

TEST_F(CacheFileTest, ScrambleKeyIsASetting) {
    const Cache c = sample_cache();
    // The order is multiplier, increment, replacement, as checked one by one below.
    const std::uint8_t key[3] = {0x05, 0x11, 0x3C};
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kCacheFileSettingsKey, kCacheFileScrambleValue, REG_BINARY, key,
                              sizeof key),
              ERROR_SUCCESS);
    const CacheFileScrambleKey set = read_scramble_key();
    EXPECT_EQ(set.multiplier, 0x05);
    EXPECT_EQ(set.increment, 0x11);
    EXPECT_EQ(set.replacement, 0x3C);
    ASSERT_EQ(save_with_settings(c), 0);  // the setting's key
    Cache back;
    // No seal key is set, so the seal is good under either scramble key, and it is the wrongly
    // unscrambled content that makes this load fail.
    EXPECT_EQ(load_into(back, builtin_scramble_key()).result, static_cast<int>(ERROR_INVALID_DATA));
    back.clear();
    EXPECT_EQ(load_into(back, set).result, 0);
    EXPECT_EQ(back.size(), c.size());
    // A value of another size is no key.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kCacheFileSettingsKey, kCacheFileScrambleValue, REG_BINARY, key, 2),
              ERROR_SUCCESS);
    // Two bytes are not a key, so the built-in one applies again, although the three-byte value
    // had been accepted before.
    EXPECT_EQ(read_scramble_key().multiplier, builtin_scramble_key().multiplier);
}

TEST_F(CacheFileTest, AnyChangedBitBreaksTheSeal) {
    ASSERT_EQ(save(path_, sample_cache(2), 4).result, 0);
    const std::string good = read_file(file_);
    // One bit at every byte, the seal's own bytes included; and the file with its seal cut off.
    std::vector<std::string> damaged;
    for (std::size_t at = 0; at < good.size(); ++at) {
        std::string bad = good;
        // The flipped bit moves on with the position: byte 0 loses or gains bit 0, byte 10 bit 2
        // (0x04), byte 15 bit 7.
        bad[at] = static_cast<char>(bad[at] ^ (1 << (at % 8)));
        damaged.push_back(std::move(bad));
    }
    // Without its seal, the file's last 32 data bytes stand where the seal is expected, and they
    // do not match.
    damaged.push_back(good.substr(0, good.size() - kCacheFileSealSize));
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        write_file(file_, damaged[i]);
        Cache back;
        const Outcome o = load_into(back);
        ASSERT_EQ(o.result, static_cast<int>(ERROR_INVALID_DATA)) << i << ": " << o.text;
        // This message, and not one of the parser's, shows that damaged content is turned away
        // before any of it is parsed.
        ASSERT_NE(o.text.find("Bad seal"), std::string::npos) << i << ": " << o.text;
        ASSERT_TRUE(back.empty()) << i;
        ASSERT_EQ(read_file(file_), damaged[i]) << i;  // left as it was
    }
    // Putting the good bytes back and loading them shows that the damage alone caused the failures
    // above.
    write_file(file_, good);
    Cache back;
    EXPECT_EQ(load_into(back).result, 0);
}

TEST_F(CacheFileTest, SealKeyIsAScrambledSetting) {
    const Cache c = sample_cache(2);
    const CacheFileSealKey mine = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(read_seal_key(), builtin_seal_key());
    // The value is stored scrambled, so it has to be written through this class; a plain registry
    // write of the 16 bytes would not read back as `mine`.
    Keelbase::CObfuscatedRegKey reg;
    ASSERT_EQ(reg.Create(HKEY_LOCAL_MACHINE, kCacheFileSettingsKey), ERROR_SUCCESS);
    ASSERT_EQ(reg.SetBinaryValue(kCacheFileSealValue, mine.data(), 15), ERROR_SUCCESS);
    EXPECT_EQ(read_seal_key(), builtin_seal_key());  // not a key of 16 bytes
    ASSERT_EQ(reg.SetBinaryValue(kCacheFileSealValue, mine.data(), mine.size()), ERROR_SUCCESS);
    EXPECT_EQ(read_seal_key(), mine);
    ASSERT_EQ(save_with_settings(c), 0);  // the settings' keys
    Cache back;
    const Outcome o = load_into(back);  // the built-in seal key
    EXPECT_EQ(o.result, static_cast<int>(ERROR_INVALID_DATA));
    EXPECT_NE(o.text.find("Bad seal"), std::string::npos) << o.text;
    {
        // Opening without keys reads both settings, so this load finds the key that the save used.
        // `back` can be reused because the refused load put nothing into it.
        CacheFileStream stream(path_, CacheFileStream::Mode::Read);
        CacheFileReader reader(stream);
        add_readers(reader, back);
        std::uint64_t lct = 0;
        EXPECT_EQ(load_cache_file(reader, lct, nullptr), 0);
    }
    EXPECT_EQ(back.size(), c.size());
}

TEST_F(CacheFileTest, RefusesWhatAnotherUserOwnsOrMayWrite) {
    // The table gives files and folders to user 1000, and chown to another user needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    const std::filesystem::path folder = root_.root() / "Rvn";
    const std::filesystem::path file = folder / "RvnVePaths.tmp";
    // The two results differ where only the file is at fault: a load must not read it, but a save
    // replaces it by rename and never uses its content. A folder at fault stops both, since others
    // could swap the file inside it.
    struct Case {
        const char* what;
        uid_t folder_uid, file_uid;
        mode_t folder_mode, file_mode;
        bool loads, saves;
    } cases[] = {
        {"ours", 0, 0, 0700, 0600, true, true},
        {"file planted by a user", 0, 1000, 0700, 0600, false, true},
        {"file others may write", 0, 0, 0700, 0666, false, true},
        {"folder made by a user", 1000, 0, 0700, 0600, false, false},
        {"folder its group may write", 0, 0, 0770, 0600, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from a new folder each time, so that the owner and mode set for one case do not
        // make the first save of the next one fail.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        ASSERT_EQ(save(win(file), sample_cache(2), 1).result, 0);
        ASSERT_EQ(::chown(file.c_str(), c.file_uid, 0), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folder_uid, 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        Cache back;
        std::uint64_t lct = 0;
        const Outcome l = load(win(file), back, lct);
        EXPECT_EQ(l.result == 0, c.loads) << l.text;
        if (!c.loads) {
            EXPECT_EQ(l.result, static_cast<int>(ERROR_ACCESS_DENIED)) << l.text;
            EXPECT_TRUE(back.empty());
        }
        // This save meets the file and folder as the case left them, and so tests the replacement
        // of a refused file as well.
        EXPECT_EQ(save(win(file), sample_cache(2), 1).result == 0, c.saves);
    }
}

// A child process saves a large cache over a good file and is stopped in the middle: by
// SIGKILL, or by the file size limit (SIGXFSZ ignored, so the write fails instead).
class CacheFileCrashTest : public CacheFileTest,
                           public ::testing::WithParamInterface<bool> {};

TEST_P(CacheFileCrashTest, InterruptedSaveLeavesTheOldFile) {
    const bool kill = GetParam();
    const Cache old = sample_cache(2);
    ASSERT_EQ(save(path_, old, 11).result, 0);
    const std::string before = read_file(file_);
    // Its 2007 entries are enough to pass the 64 KiB limit and to reach the thousandth entry, so
    // both ways of stopping strike before the save is complete.
    const Cache large = sample_cache(2000);

    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through the pipe, because expectations that fail in it would not reach the
    // parent. It leaves with _exit so that the copied test program runs neither its cleanup nor
    // further tests.
    if (pid == 0) {
        ::close(pipefd[0]);
        if (!kill) {
            ::signal(SIGXFSZ, SIG_IGN);
            // The limit is set after the fork and so binds the child alone; the parent can still
            // write files of any size.
            const rlimit limit{64 * 1024, 64 * 1024};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        CacheFileStream stream(path_, CacheFileStream::Mode::Write);
        CacheFileWriter writer(stream);
        add_writers(writer);
        std::string text;
        const int result = save_cache_file(
            writer, 12,
            [&](CacheFileWriter& w) {
                int n = 0;
                for (const auto& [k, e] : large) {
                    w.write_entry(k, *e);
                    if (kill && ++n == 1000) ::raise(SIGKILL);
                }
            },
            &text);
        const std::string report = std::to_string(result) + " " + text;
        (void)!::write(pipefd[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    const std::optional<int> status = halvo::testing::wait_child(pid, std::chrono::seconds(60));
    std::string report(4096, '\0');
    // The parent has closed its own write end, so this read returns 0 instead of blocking when the
    // killed child wrote nothing. Reading after the wait is fine because a report this short fits
    // into the pipe's buffer.
    const ssize_t got = ::read(pipefd[0], report.data(), report.size());
    ::close(pipefd[0]);
    report.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    ASSERT_TRUE(status.has_value());
    if (kill) {
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    } else {
        ASSERT_TRUE(WIFEXITED(*status));
        // rfind with position 0 looks only at the start, so it finds a result of exactly 0 and not
        // one such as 10. An empty report would pass here, but not the next check.
        EXPECT_NE(report.rfind("0 ", 0), 0u) << report;  // the save failed
        EXPECT_NE(report.find("std::system_error"), std::string::npos) << report;
        // A save that fails in a living process removes its own temporary. After SIGKILL nothing
        // can, so that case is only checked after the load below.
        EXPECT_EQ(temporaries(), 0u);
    }
    EXPECT_EQ(read_file(file_), before);
    Cache back;
    std::uint64_t lct = 0;
    const Outcome l = load(path_, back, lct);
    EXPECT_EQ(l.result, 0) << l.text;
    // The old save stored 11 and the interrupted one 12, so the time tells which of them is on
    // disk.
    EXPECT_EQ(lct, 11u);
    EXPECT_EQ(back.size(), old.size());
    EXPECT_EQ(temporaries(), 0u);  // the load cleared what the killed save left
}

INSTANTIATE_TEST_SUITE_P(KillOrFullDisk, CacheFileCrashTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Sigkill" : "FileSizeLimit"; });

}  // namespace
