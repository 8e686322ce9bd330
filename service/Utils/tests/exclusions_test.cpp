/*
 * Checks three layers: the filters that compare a target path with a pattern, the exclusion sets
 * built from stored entries, and the editing of the stored lists. An exclusion test fills a
 * section of a SettingsScope, then builds a set or edits the list through the root number that
 * belongs to that section. It judges the outcome by match results, by the section's contents and
 * by the lines a LogCapture holds. Stored entries read as type|flags|path, and what a test stores
 * has to be in place before the set is made. is_excluded and the set's filter() give opposite
 * answers for the same path, since the filter passes what is not excluded.
 */
#include <gtest/gtest.h>

#include <thread>

#include "service/Utils/exclusions.h"
#include "service/Utils/scan_filters.h"
#include "service/Utils/tests/utils_test_support.h"

namespace exclusions_test {

using utils_test_support::LogCapture;
using utils_test_support::SettingsScope;
using List = std::vector<std::u16string>;

// Must name the section that exclusion_root_on_access reads and writes. The tests fill sections by
// name but call the code by root number, so a mismatch would leave the sets empty.
constexpr std::u16string_view kOas = u"Orq\\OAS";
constexpr std::u16string_view kFull = u"Orq\\ODS\\FULLSCAN";

// The set built from these stored entries in the on-access section.
std::unique_ptr<halvo::scan_exclusions> set_of(SettingsScope& s, List entries,
                                               halvo::scan_filter_list extra = {}) {
    // Stored first, because the set made on the next line takes its entries from the settings. The
    // assignment replaces an earlier list in the section instead of adding to it.
    s.section(kOas).lists[u"Exclusion_file"] = std::move(entries);
    return halvo::make_scan_exclusions(halvo::exclusion_root_on_access, std::move(extra));
}

}  // namespace exclusions_test

// A directory pattern is compared as a prefix that ends in a backslash. "D:\Data" becomes
// "D:\Data\", which begins "d:\data\x.doc" when case is ignored, but not "D:\Database\x", where a
// "b" stands in the backslash's place.
TEST(ScanFilters, KindsMatchAsWindowsComparesPaths) {
    struct Case {
        const char* kind;
        std::u16string pattern;
        const char16_t* target;
        bool match;
    } cases[] = {
        {"dir", u"D:\\Data", u"d:\\data\\x.doc", true},
        {"dir", u"D:\\Data", u"D:\\Database\\x", false},
        {"dir", u"D:\\Data", u"D:\\Data", false},  // the folder itself is not under itself
        {"dir", u"D:\\Data\\", u"D:\\DATA\\sub\\y", true},
        {"dir", u"C:\\Ä", u"c:\\ä\\f", true},       // simple upper-case mapping beyond ASCII
        {"dir", u"C:\\ß", u"C:\\SS\\f", false},     // no full case folding
        {"file", u"C:\\a\\b.exe", u"c:\\A\\B.EXE", true},
        {"file", u"C:\\a\\b.exe", u"C:\\a\\b.exe.bak", false},
        {"file", u"C:\\a\\b.exe", u"C:\\a\\b.ex", false},
        {"ext", u"exe", u"D:\\a\\B.EXE", true},
        {"ext", u".exe", u"D:\\a\\B.EXE", true},
        {"ext", u"exe", u"D:\\a\\Bexe", false},
        {"ext", u".exe", u"exe", false},  // shorter than the pattern
        {"ext", u".exe", u".exe", true},
    };
    // Taken by reference because the trace works out the case number from the address of c. A copy
    // would not lie inside the array, and the subtraction would mean nothing.
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " case " << (&c - cases));
        // Copied into a std::string so that the == tests below compare text and not pointers. A
        // kind that is neither "dir" nor "file" falls through to the extension filter.
        std::string kind = c.kind;
        halvo::scan_filter f = kind == "dir"    ? halvo::make_directory_filter(c.pattern)
                               : kind == "file" ? halvo::make_file_filter(c.pattern)
                                                : halvo::make_extension_filter(c.pattern);
        EXPECT_EQ(f(c.target), c.match);
        // A null target has to be answered with false for each kind of filter, not read.
        EXPECT_FALSE(f(nullptr));
    }
}

TEST(ScanFilters, MatchesAreLoggedWithKindAndPattern) {
    using namespace exclusions_test;
    LogCapture log;
    // Given without a final backslash on purpose: the logged rule shows the pattern with the one
    // that the filter added.
    auto f = halvo::make_directory_filter(u"D:\\Data");
    EXPECT_TRUE(f(u"D:\\Data\\x"));
    EXPECT_FALSE(f(u"E:\\y"));
    auto lines = log.lines();
    // One hit and one miss leave one line, so a miss logs nothing. This has to be an ASSERT, since
    // lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].text, u"Matched rule 'dir:D:\\Data\\' on target 'D:\\Data\\x'");
}

TEST(ScanFilters, CombinatorsAndSplitting) {
    int asked = 0;
    auto counting = [&](bool answer) {
        // The comma operator counts the call and then gives the answer. The counter is captured by
        // reference so that the filters share it; answer is copied because it is a parameter that
        // ends when counting returns.
        return halvo::scan_filter([&asked, answer](const char16_t*) { return ++asked, answer; });
    };
    // With no members the result is an empty function, not one that answers false, so a caller has
    // to test it before calling it.
    EXPECT_FALSE(halvo::any_of_filters({}));
    EXPECT_FALSE(halvo::none_of_filters({}));
    auto any = halvo::any_of_filters({counting(false), counting(true), counting(true)});
    EXPECT_TRUE(any(u"x"));
    EXPECT_EQ(asked, 2);  // stops at the first match
    asked = 0;
    auto none = halvo::none_of_filters({counting(false), counting(true), counting(false)});
    EXPECT_FALSE(none(u"x"));
    // The second member matches, which already settles the answer as false, so the third is not
    // asked.
    EXPECT_EQ(asked, 2);
    auto copy = none;  // copies share the member list
    EXPECT_FALSE(copy(u"x"));

    // An empty side is left out and the other decides. With both sides empty the result can still
    // be called and answers false, unlike any_of_filters with an empty list.
    EXPECT_TRUE(halvo::either_of_filters({}, counting(true))(u"x"));
    EXPECT_TRUE(halvo::either_of_filters(counting(true), {})(u"x"));
    EXPECT_FALSE(halvo::either_of_filters({}, {})(u"x"));

    halvo::scan_filter_list list;
    // The text splits into "", "exe", "", "dll" and "". The empty items are dropped, so two
    // filters are added and 2 is returned.
    EXPECT_EQ(halvo::split_delimited_to_filters(u",exe,,dll,", list, halvo::make_extension_filter), 2u);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0](u"a.EXE"));
    EXPECT_TRUE(list[1](u"b.dll"));
    // The return value counts what this call added, not the list's length: the list still holds
    // two filters here, which makes the " txt" filter list[2].
    EXPECT_EQ(halvo::split_delimited_to_filters(u"", list, halvo::make_extension_filter), 0u);
    // Items are not trimmed, and a maker that gives no filter adds nothing.
    EXPECT_EQ(halvo::split_delimited_to_filters(u" txt", list, halvo::make_extension_filter), 1u);
    EXPECT_FALSE(list[2](u"a.txt"));
    EXPECT_EQ(halvo::split_delimited_to_filters(u"a,b", list, [](std::u16string) { return halvo::scan_filter(); }), 0u);
}

// An entry without a bar is a path with type 3 and flags 3, and one with two bars is read field by
// field. One or three bars give type 1, flags 0 and no path. A bad field is replaced alone:
// "9|3|x" gets type 1 but keeps flags 3 and its path.
TEST(Exclusions, EntriesParseAndMakeTheirFilters) {
    using halvo::detail::parse_exclusion;
    struct Case {
        const char16_t* entry;
        int type;
        unsigned flags;
        const char16_t* path;  // null: none
    } cases[] = {
        {u"C:\\bare\\file.exe", 3, 3, u"C:\\bare\\file.exe"},
        {u"3|7|D:\\Data", 3, 7, u"D:\\Data"},
        {u"4|3|exe", 4, 3, u"exe"},
        {u"3|3|", 3, 3, u""},
        {u"9|3|x", 1, 3, u"x"},       // type out of range: 1
        {u"x|3|x", 1, 3, u"x"},       // not a number: 1
        {u" 4|3|x", 4, 3, u"x"},      // leading blanks are read over
        {u"3|70000|x", 3, 0, u"x"},   // flags out of range: 0
        {u"3|-1|x", 3, 0, u"x"},
        {u"3|x", 1, 0, nullptr},      // one "|"
        {u"3|3|a|b", 1, 0, nullptr},  // three
    };
    for (auto c : cases) {
        SCOPED_TRACE(std::string(c.entry, c.entry + std::char_traits<char16_t>::length(c.entry)));
        auto e = parse_exclusion(c.entry);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.flags, c.flags);
        // A missing path and an empty one differ: "3|3|" yields an empty path, "3|x" yields none.
        // The ASSERT also guards the dereference below.
        ASSERT_EQ(e.path.has_value(), c.path != nullptr);
        if (c.path) {
            EXPECT_EQ(*e.path, c.path);
        }
    }
}

TEST(Exclusions, BadEntriesAreLoggedAndSkipped) {
    using namespace exclusions_test;
    struct Case {
        const char16_t* entry;
        std::vector<const char16_t*> messages;
    } cases[] = {
        {u"3|4|D:\\x", {u"Unsupported exclusion flag. Cannot create filter for '3|4|D:\\x'"}},
        {u"5|3|D:\\x", {}},  // type 5 is out of range and reads as 1
        {u"2|3|D:\\x", {u"Exclusion type (2) not supported. Ignoring exclusion '2|3|D:\\x'"}},
        {u"3|x",
         {u"Invalid exclusion, expected: 2 parts, actual: 1, description: '3|x'",
          u"Exclusion pattern is null. Cannot create filter for '1|0|null'"}},
        {u"3|3|a|b", {u"Invalid exclusion, expected: 2 parts, actual: 3, description: '3|3|a|b'"}},
        // An empty path would match every rooted path ("\") or every dotted name (".").
        {u"3|7|", {u"Exclusion pattern is empty. Cannot create filter for '3|7|'"}},
        {u"4|3|", {u"Exclusion pattern is empty. Cannot create filter for '4|3|'"}},
        {u"", {u"Exclusion pattern is empty. Cannot create filter for '3|3|'"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.entry, c.entry + std::char_traits<char16_t>::length(c.entry)));
        SettingsScope settings;
        LogCapture log;
        auto set = set_of(settings, {c.entry});
        EXPECT_FALSE(set->has_exclusions());
        // When no entry yields a filter, filter() itself is empty and must be tested before use,
        // while is_excluded can still be called and answers false.
        EXPECT_FALSE(set->filter());
        for (const char16_t* path : {u"D:\\x", u"\\\\server\\share\\f", u"\\\\?\\C:\\f", u"C:\\a.txt", u"."})
            EXPECT_FALSE(set->is_excluded(path));
        // The label takes the first 20 characters, so a message added to the table must be at
        // least that long.
        for (auto* m : c.messages) EXPECT_EQ(log.count(m), 1) << std::string(m, m + 20);
        // The message shows the entry as parsed, not as stored: type 5 was already replaced by 1.
        if (std::u16string_view(c.entry) == u"5|3|D:\\x") {
            EXPECT_EQ(log.count(u"Exclusion type (1) not supported. Ignoring exclusion '1|3|D:\\x'"), 1);
        }
        EXPECT_EQ(log.count(u"No ODS / OAS exclusion set, or disabled"), 1);
    }
}

TEST(Exclusions, StoredSetExcludesWhatItsEntriesName) {
    using namespace exclusions_test;
    SettingsScope settings;
    LogCapture log;
    // Four entries make filters, with "exe" and ".dll" showing that the dot is optional.
    // "bad|entry" has a single bar and is dropped without harming the others.
    auto set = set_of(settings, {u"3|7|D:\\Data", u"4|3|exe", u"4|3|.dll", u"C:\\one\\file.txt", u"bad|entry"});
    ASSERT_TRUE(set->has_exclusions());
    struct Case {
        const char16_t* path;
        bool excluded;
    } cases[] = {
        {u"d:\\data\\x.doc", true}, {u"D:\\Database\\x", false}, {u"D:\\a\\B.EXE", true},
        {u"E:\\lib.DLL", true},     {u"C:\\one\\FILE.TXT", true}, {u"C:\\one\\file.txt2", false},
        {u"C:\\other.txt", false},
    };
    for (auto c : cases) {
        EXPECT_EQ(set->is_excluded(c.path), c.excluded) << std::string(c.path, c.path + 5);
        EXPECT_EQ(set->filter()(c.path), !c.excluded);  // the pass filter
    }
    EXPECT_EQ(log.count(u"Added filter '3|7|D:\\Data'"), 1);
    EXPECT_EQ(log.count(u"No prefix found. Prepending '3|3' to 'C:\\one\\file.txt'"), 1);
}

TEST(Exclusions, DisabledMissingOrUnreadableSettings) {
    using namespace exclusions_test;
    // Builds a new list for each call, so that no block depends on what an earlier set did with
    // its filters.
    auto extra = [] { return halvo::scan_filter_list{halvo::make_extension_filter(u"tmp")}; };
    {
        SettingsScope settings;
        // The switch turns off the stored entries only: "4|3|exe" is in the list, yet a.exe is not
        // excluded, even in the set that has extra filters.
        settings.section(kOas).bools[u"Exclusion_enabled"] = false;
        auto set = set_of(settings, {u"4|3|exe"});
        EXPECT_FALSE(set->has_exclusions());
        EXPECT_FALSE(set->is_excluded(u"a.exe"));
        // Extra filters still count.
        auto with_extra = halvo::make_scan_exclusions(halvo::exclusion_root_on_access, extra());
        EXPECT_TRUE(with_extra->has_exclusions());
        EXPECT_TRUE(with_extra->is_excluded(u"a.TMP"));
        EXPECT_FALSE(with_extra->is_excluded(u"a.exe"));
    }
    {
        // Neither value stored: enabled by default, an empty list, one line each.
        SettingsScope settings;
        LogCapture log;
        auto set = halvo::make_oas_scan_exclusions();
        EXPECT_FALSE(set->has_exclusions());
        EXPECT_EQ(log.count(u"Setting 'Exclusion_enabled' not in registry - using default"), 1);
        EXPECT_EQ(log.count(u"Setting 'Exclusion_file' not in registry - using default"), 1);
    }
    {
        // Reads that fail otherwise are reported; defaults apply.
        SettingsScope settings;
        // Makes reads of this section fail with an error other than "not stored", which is logged
        // with its code (0x80070005 is E_ACCESSDENIED).
        settings.section(kOas).read_error = E_ACCESSDENIED;
        LogCapture log;
        auto set = halvo::make_oas_scan_exclusions();
        EXPECT_FALSE(set->has_exclusions());
        EXPECT_EQ(log.count(u"[KOL][error_code: 0x80070005] 'Exclusion_enabled' failed with reason: "), 1);
    }
    {
        SettingsScope settings;
        settings.set_missing(true);
        LogCapture log;
        auto set = halvo::make_scan_exclusions(halvo::exclusion_root_full_scan, extra());
        EXPECT_TRUE(set->is_excluded(u"x.tmp"));
        EXPECT_EQ(log.count(u"Failed to get settings_fetcher for root 'Orq\\ODS\\FULLSCAN'"), 1);
    }
    {
        // The full-scan root reads its own section.
        SettingsScope settings;
        settings.section(kFull).lists[u"Exclusion_file"] = {u"4|3|iso"};
        EXPECT_TRUE(halvo::make_scan_exclusions(halvo::exclusion_root_full_scan, {})->is_excluded(u"a.iso"));
        // 7 stands for neither root used here. The call still returns a usable set, and the
        // full-scan list does not leak into it.
        EXPECT_FALSE(halvo::make_scan_exclusions(7, {})->is_excluded(u"a.iso"));
    }
}

TEST(Exclusions, EditingTheStoredList) {
    using namespace exclusions_test;
    SettingsScope settings;
    auto& oas = settings.section(kOas);
    oas.lists[u"Exclusion_file"] = {u"4|3|zip", u"3|3|C:\\b", u"3|3|C:\\a"};
    const int root = halvo::exclusion_root_on_access;
    // The third argument is 0 to add and 1 to remove. The second picks the stored prefix: 4 gives
    // "4|3|", 7 gives "3|7|", and 1 and 3 both give "3|3|". A false error code means success.
    EXPECT_FALSE(halvo::detail::add_exclusion(root, 4, 0, u"exe"));
    // An edit writes the whole list back sorted by character value, which is why "C:\B" later
    // comes before "C:\a".
    EXPECT_EQ(oas.lists[u"Exclusion_file"], (List{u"3|3|C:\\a", u"3|3|C:\\b", u"4|3|exe", u"4|3|zip"}));
    EXPECT_FALSE(halvo::detail::add_exclusion(root, 4, 0, u"exe"));  // already there: one copy
    EXPECT_FALSE(halvo::detail::add_exclusion(root, 7, 0, u"D:\\Dir"));
    EXPECT_FALSE(halvo::detail::add_exclusion(root, 1, 0, u"C:\\B"));  // case-sensitive: a new entry
    EXPECT_EQ(oas.lists[u"Exclusion_file"],
              (List{u"3|3|C:\\B", u"3|3|C:\\a", u"3|3|C:\\b", u"3|7|D:\\Dir", u"4|3|exe", u"4|3|zip"}));
    // Removal is case-sensitive too: "C:\b" goes and "C:\B" stays. Removing an entry that is not
    // in the list, as on the next line, is no error.
    EXPECT_FALSE(halvo::detail::add_exclusion(root, 3, 1, u"C:\\b"));
    EXPECT_FALSE(halvo::detail::add_exclusion(root, 4, 1, u"not-there"));
    EXPECT_EQ(oas.lists[u"Exclusion_file"], (List{u"3|3|C:\\B", u"3|3|C:\\a", u"3|7|D:\\Dir", u"4|3|exe", u"4|3|zip"}));
    // "Exclusion_enabled" is not consulted when editing.
    oas.bools[u"Exclusion_enabled"] = false;
    EXPECT_FALSE(halvo::detail::add_exclusion(root, 4, 0, u"7z"));
    EXPECT_EQ(halvo::detail::get_file_exclusions(root).entries.front(), u"3|3|C:\\B");

    // Bad input changes nothing.
    const List before = oas.lists[u"Exclusion_file"];
    const int writes = oas.writes;
    EXPECT_EQ(halvo::detail::add_exclusion(root, 7, 0, u""), std::errc::invalid_argument);
    // A bar inside the path would add fields to the stored entry, which would then no longer parse
    // as type, flags and path.
    EXPECT_EQ(halvo::detail::add_exclusion(root, 3, 0, u"C:\\a|7|C:\\"), std::errc::invalid_argument);
    // The write counter shows that no write took place; equal contents alone could also come from
    // writing the same list again.
    EXPECT_EQ(oas.writes, writes);
    EXPECT_EQ(oas.lists[u"Exclusion_file"], before);

    // A failed write is reported and returned; the store keeps what it had.
    LogCapture log;
    // Stays set for the rest of the test, so the second attempt to add "rar" fails as well and
    // reaches the installed reporter.
    oas.write_error = E_ACCESSDENIED;
    auto ec = halvo::detail::add_exclusion(root, 4, 0, u"rar");
    EXPECT_EQ(ec.value(), E_ACCESSDENIED);
    EXPECT_STREQ(ec.category().name(), "win32");
    EXPECT_EQ(log.count(u"'Failed to write exclusions' failed with reason"), 1);
    EXPECT_EQ(oas.lists[u"Exclusion_file"], before);
    // An installed reporter (the component framework's) takes the report instead.
    std::vector<std::pair<int, std::u16string>> reported;
    auto old = halvo::utils::set_error_reporter(
        [&](std::error_code c, std::u16string_view what) { reported.emplace_back(c.value(), what); });
    halvo::detail::add_exclusion(root, 4, 0, u"rar");
    // The old reporter has to go back before the test ends, because the lambda refers to the local
    // vector.
    halvo::utils::set_error_reporter(old);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], std::make_pair(int(E_ACCESSDENIED), std::u16string(u"Failed to write exclusions")));
    // Still 1 after two failures: the second went to the reporter and not to the log.
    EXPECT_EQ(log.count(u"'Failed to write exclusions' failed with reason"), 1);

    settings.set_missing(true);
    EXPECT_EQ(halvo::detail::add_exclusion(root, 4, 0, u"rar"), std::errc::no_link);
    EXPECT_EQ(halvo::detail::get_file_exclusions(root).code, std::errc::no_link);
}

TEST(Exclusions, ConcurrentEditsAreNotLost) {
    using namespace exclusions_test;
    SettingsScope settings;
    // 8 threads with 25 names each make 200 entries. If two edits read the same list and both
    // wrote it back, one entry would vanish and the final size would fall short.
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                // The thread number keeps the names distinct, as in "t3_17". A repeated name would
                // be stored once and look like a lost edit.
                std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
                halvo::detail::add_exclusion(halvo::exclusion_root_full_scan, 4, 0,
                                             std::u16string(name.begin(), name.end()));
            }
        });
    // The joins must come before the list is read, and before the threads and settings are
    // destroyed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(settings.section(kFull).lists[u"Exclusion_file"].size(), std::size_t(kThreads * kEach));
}
