// The cache state dump, the statistics list, interface versions and the cache file, over
// the recorded doubles.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "reputation/provider/statistics.h"
#include "reputation/provider/tests/recorder.h"
#include "testing/testing.h"

namespace {

using namespace rvn_provider;
using namespace rvn_provider::recorded;
namespace fs = std::filesystem;

// Builds an attribute that counts as set; callers then add bytes or text, or clear has_value
// again, where the case needs it.
CacheAttribute scalar(std::uint32_t id, std::uint8_t type, std::uint64_t value) {
    CacheAttribute a;
    a.id = id;
    a.type = type;
    a.has_value = true;
    a.scalar = value;
    return a;
}

// One entry of each kind the document treats differently.
std::vector<CacheEntryView> sample_cache() {
    CacheEntryView file;
    file.key = u"FRc:\\work\\tool.exe";
    file.object_class = CacheEntryView::Class::file;
    // 85 is 0x55, so the stored byte is 0xD5: the number in the low seven bits with the top bit
    // set.
    file.reputation = 85 | 0x80;
    file.flag_byte = 0x11;
    file.create_epoch = 1700000000;
    // Bit 40 and bit 0 are set, so cutting the value to 32 bits would leave just 1.
    file.file_type = 0x10000000001;
    file.reputation_count = 2;
    file.rule_flags = 0x84000000;
    file.usn = 12345;
    CacheAttribute md5 = scalar(0x200268, 8, 0);
    // The bytes run 0x00, 0x11, 0x22 up to 0xFF, all different, so a lost, swapped or wrongly
    // padded byte can be seen.
    for (int i = 0; i < 16; ++i) md5.bytes.push_back(static_cast<std::uint8_t>(i * 17));
    CacheAttribute big = scalar(0x200368, 8, 0);
    big.bytes.assign(64, 0xAB);
    CacheAttribute url = scalar(0x209EA6, 6, 0);
    // Covers text an encoder can get wrong: letters outside ASCII, a character that takes a
    // surrogate pair in UTF-16, a literal backslash followed by u00e9, which is six plain
    // characters and not an accented letter, and a control character.
    url.wide = u"https://z\u00fcrich.example/\u65e5\u672c\U0001F600 \\u00e9 \u0001";
    CacheAttribute narrow = scalar(0x300001, 7, 0);
    narrow.narrow = "plain";
    CacheAttribute unset = scalar(0x300002, 4, 9);
    // The scalar 9 stays in place, so code that reads it without checking has_value would give
    // itself away.
    unset.has_value = false;
    // The cast makes -5 the 32-bit pattern 0xFFFFFFFB, which widens to 4294967291 in the 64-bit
    // scalar, not to a negative 64-bit number. Others probe the width limits: 1 shifted by 40, all
    // 64 bits set, and 0xFFFFFFFF.
    file.attributes = {scalar(0x80000001, 2, static_cast<std::uint32_t>(-5)), md5, big,
                       scalar(0x205925, 5, 1ull << 40), url, narrow, unset, scalar(0x300003, 3, ~0ull),
                       scalar(0x300004, 4, 0xFFFFFFFF), scalar(0x300005, 0, 0)};
    CacheEntryView ip;
    ip.key = u"IP10.0.0.1";
    ip.object_class = CacheEntryView::Class::other;
    CacheEntryView mismatched;  // a "CR" key whose object is not a certificate entry
    mismatched.key = u"CRmismatch";
    mismatched.object_class = CacheEntryView::Class::file;
    CacheEntryView cert;
    cert.key = u"CR0123abcd";
    cert.object_class = CacheEntryView::Class::cert;
    cert.reputation = 40;
    cert.flag_byte = 0x02;
    cert.create_epoch = 5;
    CacheEntryView hash;
    hash.key = u"HRdeadbeef";
    hash.object_class = CacheEntryView::Class::hash;
    hash.reputation = 0xFF;
    hash.flag_byte = 0x03;
    hash.create_epoch = 6;
    hash.attributes = {scalar(0x300006, 2, 7)};
    return {file, ip, mismatched, cert, hash};
}

std::string read_text(const fs::path& p) {
    // Binary mode keeps the bytes as they are for an exact comparison; a file that cannot be
    // opened reads as empty.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A Linux path as the service names it (drive C: is the root).
std::u16string drive_form(const fs::path& p) {
    std::u16string out = u"C:";
    // /tmp/a becomes C:\tmp\a. Bytes are widened one at a time with no UTF-8 decoding, so this
    // suits ASCII paths.
    for (char ch : p.string()) out += ch == '/' ? u'\\' : static_cast<char16_t>(ch);
    return out;
}

class CacheState : public RecordedProvider {
protected:
    void SetUp() override {
        RecordedProvider::SetUp();
        dir = root.data() / "dumps";
        fs::create_directories(dir);
    }
    // Files the caller names must lie in the service's data folder.
    halvo::testing::PrivateRoot root;
    fs::path dir;
};

TEST_F(CacheState, DumpMatchesTheGoldenDocument) {
    start();
    world.cache = sample_cache();
    fs::path out = dir / "dump.json";
    provider->DumpCacheState(drive_form(out).c_str());
    EXPECT_TRUE(world.walked_under_lock);
    EXPECT_EQ(world.cache_holds, 0);
    EXPECT_EQ(read_text(out), read_text(fs::path(HALVO_PROVIDER_TEST_DATA) / "cache_state.json"));
    // A diagnostic file of the service's: the owner's alone.
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A second dump truncates; an empty or null path writes nothing and never fails.
    world.cache.clear();
    provider->DumpCacheState(drive_form(out).c_str());
    EXPECT_EQ(read_text(out), "{\n   \"cacheList\" : []\n}\n");
    provider->DumpCacheState(u"");
    provider->DumpCacheState(nullptr);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // What the walk throws stays inside, and the cache's mutex is given back.
    for (bool bad_alloc : {false, true}) {
        world.throws = true;
        world.throw_bad_alloc = bad_alloc;
        provider->DumpCacheState(drive_form(dir / "failed.json").c_str());
        EXPECT_EQ(world.cache_holds, 0);
        // No file at all is expected, not an empty or half-written one.
        EXPECT_FALSE(fs::exists(dir / "failed.json"));
    }
}

TEST_F(CacheState, DumpNeverFollowsALinkAtItsPath) {
    start();
    world.cache = sample_cache();
    fs::path victim = dir / "victim";
    std::ofstream(victim) << "keep";
    fs::path link = dir / "dump.json";
    fs::create_symlink(victim, link);
    provider->DumpCacheState(drive_form(link).c_str());
    EXPECT_EQ(read_text(victim), "keep");
    // The link itself must survive too, so a dump that replaced it with a regular file would also
    // fail here.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    // A dangling link is not followed to create its target either.
    fs::path missing = dir / "created-through-link";
    fs::path dangling = dir / "dangling.json";
    fs::create_symlink(missing, dangling);
    provider->DumpCacheState(drive_form(dangling).c_str());
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(CacheState, StatisticsListCopiesNamesAndMarksItsEnd) {
    IRvnProviderV1::RepStatisticList* list = nullptr;
    EXPECT_EQ(provider->GetStatistics(nullptr), 0xC0300020u);
    // An empty list still has (and frees) its array.
    ASSERT_EQ(provider->GetStatistics(&list), 0u);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0u);
    EXPECT_NE(list->entries, nullptr);
    // Zero means this was the last reference, so list dangles until the next call overwrites it.
    EXPECT_EQ(list->Release(), 0u);

    world.statistics = {{"UpTime", 12}, {"InitTime", 3}, {"CacheHitNum", 1ull << 40}};
    ASSERT_EQ(provider->GetStatistics(&list), 0u);
    world.statistics.clear();  // the list owns its names
    ASSERT_EQ(list->count, 3u);
    EXPECT_STREQ(list->entries[0].name, "UpTime");
    EXPECT_EQ(list->entries[2].value, 1ull << 40);
    EXPECT_STREQ(list->entries[2].name, "CacheHitNum");
    EXPECT_EQ(list->AddRef(), 2u);
    EXPECT_EQ(list->Release(), 1u);
    EXPECT_EQ(list->Release(), 0u);

    world.throws = true;
    // A made-up non-null pointer, so the null check below proves that a failing call clears the
    // output.
    list = reinterpret_cast<IRvnProviderV1::RepStatisticList*>(0x10);
    EXPECT_EQ(provider->GetStatistics(&list), 0xC0300020u);
    EXPECT_EQ(list, nullptr);
    // throws is still set; this only picks the exception. Running out of memory has its own code,
    // 0xC0300027, instead of 0xC0300020.
    world.throw_bad_alloc = true;
    EXPECT_EQ(provider->GetStatistics(&list), 0xC0300027u);
}

TEST_F(CacheState, InterfaceVersionsByClass) {
    for (std::uint32_t v : {199u, 205u, 207u}) EXPECT_EQ(provider->GetInterface(v), nullptr) << v;
    EXPECT_EQ(provider->GetInterface(204), provider);
    EXPECT_EQ(provider->Release(), 1u);  // the reference GetInterface added
    // Gives up the last reference before provider is pointed at an object made for version 206,
    // which answers to 207 and not to 204.
    provider->Release();
    void* out = nullptr;
    ASSERT_EQ(factory->CreateObject(1, 206, &out), 0u);
    provider = static_cast<IRvnProvider_Internal*>(out);
    for (std::uint32_t v : {200u, 204u, 208u}) EXPECT_EQ(provider->GetInterface(v), nullptr) << v;
    EXPECT_EQ(provider->GetInterface(207), provider);
    EXPECT_EQ(provider->Release(), 1u);
}

TEST_F(CacheState, LoadWithSwitchOffKeepsLaterSavesFromWriting) {
    start();
    auto& log = rvn_provider::testing::controls();
    log.take_log();
    ASSERT_EQ(provider->SaveCache(nullptr), 0u);
    EXPECT_EQ(log.take_log(), std::vector<std::string>{"cache save"});
    // With 0 as the switch, the load succeeds and turns later saves into successes that write
    // nothing, so the log stays empty.
    ASSERT_EQ(provider->LoadCache(nullptr, 0), 0u);
    ASSERT_EQ(provider->SaveCache(drive_form(dir / "elsewhere.dat").c_str()), 0u);
    EXPECT_EQ(log.take_log(), std::vector<std::string>{});
    log.fail = rvn_provider::testing::Step::CacheLoad;
    EXPECT_EQ(provider->LoadCache(nullptr, 1), 0xC0300020u);
    log.fail = rvn_provider::testing::Step::CacheSave;
    // Getting the failure code shows the save was attempted again: the load with switch 1 brought
    // saving back even though it failed itself.
    EXPECT_EQ(provider->SaveCache(nullptr), 0xC0300020u);
}

TEST_F(CacheState, NamedFilesMustLieInsideTheDataFolder) {
    start();
    auto& log = rvn_provider::testing::controls();
    const std::u16string data = drive_form(root.data());
    std::u16string shouting = data;
    for (char16_t& c : shouting)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    struct Case {
        const char* what;
        std::u16string path;
        fs::path place;  // where a dump would land; empty when nowhere on this machine
        bool inside;
    };
    const Case cases[] = {
        {"inside", data + u"\\dumps\\inside.json", dir / "inside.json", true},
        {"inside, long form", u"\\\\?\\" + data + u"\\dumps\\long.json", dir / "long.json", true},
        {"beside the data folder", drive_form(root.root() / "beside.json"), root.root() / "beside.json", false},
        {"a longer folder name", data + u"x\\near.json", root.data().string() + "x/near.json", false},
        {"the folder itself", data, {}, false},
        {"escape with ..", data + u"\\dumps\\..\\..\\escape.json", root.data().parent_path() / "escape.json", false},
        {"inside through ..", data + u"\\dumps\\..\\dumps\\back.json", dir / "back.json", false},
        {"other case", shouting + u"\\dumps\\case.json", {}, false},
        {"another drive", u"D:\\saved.json", {}, false},
        {"UNC", u"\\\\server\\share\\saved.json", {}, false},
        {"relative", u"dumps\\relative.json", {}, false},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so the count below covers this save alone and not the previous
        // case's load.
        log.take_log();
        EXPECT_EQ(provider->SaveCache(c.path.c_str()), c.inside ? 0u : 0xC0300021u) << c.what;
        EXPECT_EQ(log.take_log().size(), c.inside ? 1u : 0u) << c.what << ": saved";
        // Passes 1 because a load with 0 would stop the saves of the cases that follow.
        EXPECT_EQ(provider->LoadCache(c.path.c_str(), 1), c.inside ? 0u : 0xC0300021u) << c.what;
        provider->DumpCacheState(c.path.c_str());
        // The dump's outcome is judged by whether the file exists; cases without a place rely on
        // the two return codes alone.
        if (!c.place.empty()) EXPECT_EQ(fs::exists(c.place), c.inside) << c.what << ": dumped";
    }
}

}  // namespace
