/*
 * Checks the list parser and the process cache with no settings, user profiles or images of the
 * machine: folder look-ups and hashing are lambdas with fixed answers. The list cases compare the
 * whole result, order and signs included, so an entry too many fails as surely as a missing one.
 * The cache cases count the hasher's calls to tell a kept hash from one computed on the spot, and
 * call remove() to see what is still answered for a process that has ended.
 */
#include <gtest/gtest.h>

#include "service/behaviour/xrg_lists.h"
#include "service/behaviour/xrg_process_cache.h"

namespace xrg_sensor_test {

using halvo::xrg::list_entry;
using halvo::xrg::list_kind;

// Two users have profiles but just one has documents and a desktop, so the results of the two
// folder tokens cannot be mistaken for each other.
halvo::xrg::list_sources sources() {
    halvo::xrg::list_sources s;
    s.profile_folders = [] { return std::vector<std::u16string>{u"C:\\home\\ann", u"C:\\home\\bob"}; };
    s.documents_and_desktops = [] {
        return std::vector<std::u16string>{u"C:\\home\\ann\\Documents", u"C:\\home\\ann\\Desktop"};
    };
    // Replaces the first $(Data), 7 characters long: $(Data)\in becomes C:\var\data\in. Text
    // without it comes back unchanged.
    s.expand = [](std::u16string_view t) {
        std::u16string out(t);
        if (auto at = out.find(u"$(Data)"); at != std::u16string::npos) out.replace(at, 7, u"C:\\var\\data");
        return out;
    };
    return s;
}

TEST(XrgLists, FoldersAndExtensionsAsTheSettingsWriteThem) {
    struct Case {
        const char* name;
        list_kind kind;
        std::u16string value;
        std::vector<list_entry> want;
    } cases[] = {
        {"an excluded folder and every user's documents and desktop", list_kind::folders,
         u"-C:\\skip|$(FOLDERID_AllUsersDesktopDocuments)",
         {{false, u"C:\\skip"}, {true, u"C:\\home\\ann\\Documents\\**"}, {true, u"C:\\home\\ann\\Desktop\\**"}}},
        {"tokens in any case, signs apply to every folder of a token", list_kind::folders,
         u"-$(folderid_allusersprofilefolders)|+$(Data)\\in",
         {{false, u"C:\\home\\ann\\**"}, {false, u"C:\\home\\bob\\**"}, {true, u"C:\\var\\data\\in"}}},
        {"two bars end the list", list_kind::folders, u"C:\\a||C:\\b", {{true, u"C:\\a"}}},
        {"a leading bar gives nothing", list_kind::folders, u"|C:\\a", {}},
        {"extensions are kept as written, never expanded", list_kind::extensions, u"+*.doc|-*.tmp|$(Data)",
         {{true, u"*.doc"}, {false, u"*.tmp"}, {true, u"$(Data)"}}},
        {"an empty value", list_kind::extensions, u"", {}},
        {"a lone sign is an empty pattern", list_kind::extensions, u"-", {{false, u""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(halvo::xrg::string_to_list(c.value, c.kind, sources()), c.want) << c.name;
}

TEST(XrgLists, AValueBeyondTheBoundsIsCut) {
    std::u16string value;
    // Each token takes 6 characters with its bar, 18000 in all, which is under the bound of 32768
    // characters, so it is the bound of 1024 entries that cuts here.
    for (int i = 0; i < 3000; ++i) value += u"C:\\d" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + u"|";
    auto list = halvo::xrg::string_to_list(value, list_kind::folders, sources());
    EXPECT_EQ(list.size(), halvo::xrg::kMaxListEntries);
    // 32778 characters without a bar are one token. Extensions are not expanded, so the length of
    // the pattern shows where the character bound cut it.
    std::u16string huge(halvo::xrg::kMaxListChars + 10, u'x');
    list = halvo::xrg::string_to_list(huge, list_kind::extensions, sources());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].pattern.size(), halvo::xrg::kMaxListChars);
}

// Images whose hash fails never share a made-up hash, and the failure is not kept.
TEST(XrgProcessCache, AFailedHashIsNeverCachedNorSharedAsZeros) {
    std::map<std::u16string, std::optional<std::u16string>> hashes{
        {u"C:\\bin\\a", std::nullopt}, {u"C:\\bin\\b", std::nullopt}, {u"C:\\bin\\c", std::u16string(64, u'c')}};
    int calls = 0;
    halvo::xrg::process_cache cache([&](const std::u16string& path) {
        ++calls;
        return hashes.at(path);
    });
    EXPECT_TRUE(cache.add(10, u"C:\\bin\\a", 5));
    EXPECT_TRUE(cache.add(11, u"C:\\bin\\b", 6));
    EXPECT_TRUE(cache.add(12, u"C:\\bin\\c", 7));
    EXPECT_FALSE(cache.add(12, u"C:\\bin\\a", 8));  // an entry is kept as it was
    EXPECT_EQ(cache.hash_of(10, u"C:\\bin\\a"), u"");
    EXPECT_EQ(cache.hash_of(11, u"C:\\bin\\b"), u"");
    EXPECT_NE(cache.hash_of(10, u"C:\\bin\\a"), std::u16string(64, u'0'));
    EXPECT_EQ(cache.hash_of(12, u"C:\\bin\\c"), std::u16string(64, u'c'));
    // Readable again later: asked again, not answered from a kept failure.
    hashes[u"C:\\bin\\a"] = std::u16string(64, u'a');
    EXPECT_EQ(cache.hash_of(10, u"C:\\bin\\a"), std::u16string(64, u'a'));
    // The process is still known by id and time.
    EXPECT_TRUE(cache.still_valid(10, 5));
    // This hash came in with add(), so asking for it again must leave the count of calls where it
    // is.
    const int before = calls;
    EXPECT_EQ(cache.hash_of(12, u"C:\\bin\\c"), std::u16string(64, u'c'));
    EXPECT_EQ(calls, before);  // a good hash comes from the cache
}

TEST(XrgProcessCache, AReusedIdIsNotTheCachedProcess) {
    halvo::xrg::process_cache cache([](const std::u16string&) { return std::u16string(64, u'e'); });
    // The time has a bit above the low 32, and the mismatch tried below differs from it by 1, so
    // the full 64-bit value has to take part in the comparison.
    cache.add(7, u"C:\\bin\\tool", 0x100000002ull);
    EXPECT_TRUE(cache.still_valid(7, 0x100000002ull));
    EXPECT_FALSE(cache.still_valid(7, 0x100000003ull));
    EXPECT_FALSE(cache.still_valid(8, 0x100000002ull));
    cache.remove(7);  // a termination removes it, watched or not
    cache.remove(9);
    EXPECT_FALSE(cache.still_valid(7, 0x100000002ull));
}

// An ended process's last closes are judged after its end: they still name its hash and
// program, not a hash of whatever its image's path holds by then (nothing, once the
// image is quarantined).
TEST(XrgProcessCache, AnEndedProcessKeepsItsHashAndProgram) {
    int calls = 0;
    halvo::xrg::process_cache cache([&](const std::u16string&) {
        ++calls;
        return std::optional<std::u16string>();
    });
    // Added complete with its hash. The hasher here fails on each call, so an empty hash or a
    // count above 0 below would mean that the kept one was passed over.
    halvo::xrg::watched_process p;
    p.pid = 7;
    p.image_path = u"C:\\bin\\tool";
    p.creation_time = 3;
    p.hash = std::u16string(64, u'e');
    p.program = 5;
    ASSERT_TRUE(cache.add(std::move(p)));
    cache.remove(7);
    EXPECT_EQ(cache.hash_of(7, u"C:\\bin\\tool"), std::u16string(64, u'e'));
    EXPECT_EQ(cache.program_of(7), 5u);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(cache.still_valid(7, 3)) << "ended: no longer acted on";
    EXPECT_EQ(cache.size(), 0u);
}

}  // namespace xrg_sensor_test
