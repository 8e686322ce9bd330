/*
 * Checks the path routines, the folder walk built on them and the enumeration that runs a walk for
 * a scan request. The walk is pulled: create gives an iterator or null, and next hands out one
 * path at a time until it returns null. The enumeration pushes instead: it calls back for each
 * file and signals an event at the end. The tests work on real temporary folders, some of them
 * changed while a walk is under way.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/fs/fd.h"
#include "host/win/errors.h"
#include "service/ondemandscan/dir_iterator.h"
#include "service/ondemandscan/enumeration.h"
#include "service/ondemandscan/tests/ods_test_support.h"
#include "testing/testing.h"

namespace dir_iterator_test {
using namespace ods_test_support;
namespace fs = std::filesystem;

// Collects a whole walk. A start that create refuses gives an empty list too, so a caller that
// must tell the two apart has to call create itself.
std::vector<std::u16string> walk(const std::u16string& start) {
    std::vector<std::u16string> out;
    auto it = halvo::file_iterator::create(start);
    if (!it) return out;
    while (const char16_t* p = it->next()) out.emplace_back(p);
    return out;
}
}  // namespace dir_iterator_test

TEST(OdsPathRoutines, RootsCanonicalFormsAndWildcards) {
    using namespace halvo::rawfileiterate;
    // The root length counts the characters before the separator that follows the root: 2 for
    // "C:", and 11 for "\\srv\share" (2 + 3 + 1 + 5). A drive alone does not make a path absolute:
    // "C:a" has a root of 2 but is relative, while "\a" is absolute with a root of 0.
    struct RootCase {
        const char16_t* path;
        bool ok;
        std::size_t root;
        bool absolute;
    } roots[] = {
        {u"C:\\a\\b", true, 2, true},  {u"C:a", true, 2, false},        {u"\\a", true, 0, true},
        {u"\\\\srv\\share\\x", true, 11, true}, {u"\\\\srv", false, 0, false}, {u"a\\b", true, 0, false},
        {u"C::", false, 0, false},     {u":a", false, 0, false},
    };
    for (const auto& c : roots) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)).size());
        auto r = parse_path_root(c.path);
        EXPECT_EQ(r.ok, c.ok);
        // For a refused path the other fields are not checked.
        if (!c.ok) continue;
        EXPECT_EQ(r.root_length, c.root);
        EXPECT_EQ(r.absolute, c.absolute);
    }
    // Three dots climb two levels, so "C:\a\b\c\...\d" loses "c" and "b" and becomes "C:\a\d".
    // Climbing past the root stays at the root, as "C:\..\..\x" shows. Slashes become backslashes,
    // doubled ones collapse and a closing one is dropped.
    struct CanonCase {
        const char16_t* in;
        const char16_t* out;
    } canon[] = {
        {u"C:\\a\\.\\b\\", u"C:\\a\\b"},       {u"C:/a//b", u"C:\\a\\b"},
        {u"C:\\a\\b\\c\\...\\d", u"C:\\a\\d"}, {u"C:\\..\\..\\x", u"C:\\x"},
        {u"\\\\srv\\share\\a\\..\\b", u"\\\\srv\\share\\b"},
    };
    for (const auto& c : canon) {
        std::u16string out;
        ASSERT_TRUE(canonicalize_path(c.in, out));
        EXPECT_EQ(out, c.out);
    }
    // One star stays within a folder, while two cross folders and may also stand for none, so
    // "**\*.log" finds a file directly in "C:\d". A question mark takes exactly one character, and
    // that may be a backslash. Case is ignored.
    struct MatchCase {
        const char16_t* a;
        const char16_t* b;
        bool match;
    } matches[] = {
        {u"C:\\d\\*.log", u"C:\\d\\x.LOG", true},      {u"C:\\d\\*.log", u"C:\\d\\s\\x.log", false},
        {u"C:\\d\\**", u"C:\\d\\s\\t\\x.log", true},   {u"C:\\d\\**\\*.log", u"C:\\d\\x.log", true},
        {u"C:\\d\\?.txt", u"C:\\d\\ab.txt", false},    {u"C:\\d\\a?c", u"C:\\d\\a\\c", true},
        {u"C:\\D\\X", u"c:\\d\\x", true},              {u"C:\\d\\*", u"C:\\e\\x", false},
    };
    for (const auto& c : matches) EXPECT_EQ(wildcard_match(c.a, c.b), c.match);
}

TEST(OdsDirectoryIterator, DepthFirstOrderSingleFilesAndPatterns) {
    using namespace dir_iterator_test;
    halvo::testing::TempDir dir;
    const fs::path root = dir.path() / "tree";
    fs::create_directories(root / "sub");
    // The files are not created in name order, so the order expected below has to come from the
    // walk.
    halvo::testing::write_file(root / "b.txt", "b");
    halvo::testing::write_file(root / "A.txt", "a");
    halvo::testing::write_file(root / "sub" / "x", "x");
    halvo::testing::write_file(root / "c.log", "c");
    halvo::testing::write_file(root / "sub" / "d.log", "d");
    fs::create_symlink(root, root / "sub" / "loop");           // never followed
    fs::create_symlink(root / "A.txt", root / "link-to-a");    // never handed on

    const std::u16string w = win(root);
    // A folder's files come before its subfolders, and a subfolder is handed out before what it
    // holds. Neither link appears.
    EXPECT_EQ(walk(w), (std::vector<std::u16string>{w + u"\\A.txt", w + u"\\b.txt", w + u"\\c.log", w + u"\\sub",
                                                     w + u"\\sub\\d.log", w + u"\\sub\\x"}));
    EXPECT_EQ(walk(w + u"\\b.txt"), std::vector<std::u16string>{w + u"\\b.txt"});
    // The pattern applies to the start folder only: "sub\d.log" is not found and "sub" is not
    // handed out.
    EXPECT_EQ(walk(w + u"\\*.log"), std::vector<std::u16string>{w + u"\\c.log"});
    // Folders that may hold matches are returned too (the enumeration skips folders).
    EXPECT_EQ(walk(w + u"\\**\\*.log"),
              (std::vector<std::u16string>{w + u"\\c.log", w + u"\\sub", w + u"\\sub\\d.log"}));
    EXPECT_EQ(walk(w + u"\\missing").size(), 0u);
    // A relative start is refused by create itself, with null instead of an empty walk.
    EXPECT_EQ(halvo::file_iterator::create(u"relative\\nowhere"), nullptr);
}

// Below its start the walk opens each folder and file in the folder descriptor that
// listed it: a folder or file swapped for a link after the listing leads nowhere, and a
// file is the one listed even when its folder's path names another folder by then.
TEST(OdsDirectoryIterator, WhatTheWalkListedIsOpenedWhereItWasListed) {
    using namespace dir_iterator_test;
    halvo::testing::TempDir dir;
    const fs::path root = dir.path() / "tree";
    fs::create_directories(root / "sub");
    fs::create_directories(root / "kept");
    fs::create_directories(dir.path() / "elsewhere");
    halvo::testing::write_file(root / "a", "a");
    halvo::testing::write_file(root / "kept" / "k", "listed");
    halvo::testing::write_file(root / "sub" / "s", "s");
    halvo::testing::write_file(dir.path() / "elsewhere" / "secret", "secret");
    // Gives the text of the file the iterator stands on, or the error number as text, so that one
    // comparison shows which file was reached or why none was.
    auto content = [](const halvo::file_iterator& it) {
        std::error_code ec;
        host::fs::UniqueFd fd = it.open_current(O_RDONLY, ec);
        if (!fd) return "error " + std::to_string(ec.value());
        char buffer[64];
        const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, 0);
        return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    };

    const std::u16string w = win(root);
    auto it = halvo::file_iterator::create(w);
    ASSERT_TRUE(it);
    ASSERT_EQ(std::u16string(it->next()), w + u"\\a");
    // "sub" is listed: now it becomes a link to a folder outside the walk, "a" a link to a
    // file there.
    fs::rename(root / "sub", dir.path() / "sub.moved");
    fs::create_symlink(dir.path() / "elsewhere", root / "sub");
    fs::rename(root / "a", dir.path() / "a.moved");
    fs::create_symlink(dir.path() / "elsewhere" / "secret", root / "a");
    // The path now leads to "secret", but the open must fail on the link instead of returning that
    // text.
    EXPECT_EQ(content(*it), "error " + std::to_string(ERROR_CANT_RESOLVE_FILENAME));

    std::vector<std::u16string> rest;
    while (const char16_t* p = it->next()) {
        rest.emplace_back(p);
        // The second swap has to happen while the iterator stands on "kept\k", because
        // open_current opens the file handed out last.
        if (rest.back() != w + u"\\kept\\k") continue;
        // Its folder moves away and another takes its path: the file listed is opened.
        fs::rename(root / "kept", dir.path() / "kept.moved");
        fs::create_directories(root / "kept");
        halvo::testing::write_file(root / "kept" / "k", "planted");
        // By path the file would now read "planted"; "listed" proves that the open did not go
        // through the path again.
        EXPECT_EQ(content(*it), "listed");
        std::error_code ec;
        EXPECT_TRUE(halvo::file_iterator::open_handed_out(rest.back(), O_RDONLY, ec)) << "the walk of this thread";
        EXPECT_FALSE(halvo::file_iterator::open_handed_out(w + u"\\a", O_RDONLY, ec)) << "not the file handed out last";
    }
    // "sub" is still handed out because it was listed before the swap, but neither its old file
    // "s" nor "secret" follows it.
    EXPECT_EQ(rest, (std::vector<std::u16string>{w + u"\\kept", w + u"\\kept\\k", w + u"\\sub"}))
        << "nothing below the link";
}

TEST(OdsEnumeration, FilterJoinsExtensionsAndExclusions) {
    halvo::SCAN_INPUT in;
    in.kind = halvo::kol_custom_scan;
    // With neither extensions nor an exclusion test the result is an empty function, so it must be
    // tested before it is called.
    EXPECT_FALSE(halvo::CEnumerationManager::BuildODSFilter(in)) << "no rules: every file passes";
    // The empty entry between the commas must not let other files through: "b.txt" is still
    // refused. Extensions match whatever their case.
    in.extension = u"exe,,dll";
    auto only_ext = halvo::CEnumerationManager::BuildODSFilter(in);
    EXPECT_TRUE(only_ext(u"C:\\a\\b.EXE"));
    EXPECT_FALSE(only_ext(u"C:\\a\\b.txt"));
    // The test returns true for a path to keep, here one without a "\skip\" folder. Once both
    // rules are set, a file has to pass both.
    in.exclusion_test = [](const char16_t* p) { return std::u16string_view(p).find(u"\\skip\\") == std::u16string_view::npos; };
    auto both = halvo::CEnumerationManager::BuildODSFilter(in);
    EXPECT_TRUE(both(u"C:\\a\\b.exe"));
    EXPECT_FALSE(both(u"C:\\a\\b.txt")) << "not in the extension list";
    EXPECT_FALSE(both(u"C:\\skip\\b.exe")) << "excluded, though in the extension list";
    in.extension.clear();
    auto only_exclusions = halvo::CEnumerationManager::BuildODSFilter(in);
    EXPECT_TRUE(only_exclusions(u"C:\\a\\b.txt"));
    EXPECT_FALSE(only_exclusions(u"C:\\skip\\b.txt"));

    halvo::CEnumerationManager manager;
    in.kind = halvo::kol_quick_scan;
    // The request now has the quick scan kind, and start must turn it down.
    EXPECT_FALSE(manager.start(in, {}, nullptr));
}

TEST(OdsEnumeration, PauseHoldsTheWalkAndStopEndsIt) {
    using namespace dir_iterator_test;
    halvo::testing::TempDir dir;
    // Fifty files leave plenty after the tenth, so a walk that ignored the pause would run well
    // past the limit of 11.
    for (int i = 0; i < 50; ++i) halvo::testing::write_file(dir.path() / ("f" + std::to_string(i)), "x");
    halvo::CEnumerationManager manager;
    halvo::SCAN_INPUT in;
    in.kind = halvo::kol_custom_scan;
    in.location = win(dir.path());
    std::atomic<int> seen{0};
    // A manual-reset event that starts unsignalled; the manager sets it when the walk is over.
    HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> paused_once{false};
    // The pause comes from inside the callback, at the tenth file. The counters are atomic because
    // the test polls while the walk runs.
    ASSERT_TRUE(manager.start(in, [&](const std::u16string&) {
        if (++seen == 10 && !paused_once.exchange(true)) manager.pause();
    }, done));
    ASSERT_TRUE(halvo::testing::eventually([&] { return seen.load() >= 10; }));
    // Gives a walk that did not pause the time to show it. The limit of 11 allows for one file
    // already on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(seen.load(), 11) << "a paused walk hands on no more files";
    manager.stop();
    // The stop has to wake the paused walk. The wait also keeps the counters that the callback
    // refers to alive until the walk has ended, and makes the count below final.
    EXPECT_EQ(::WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
    EXPECT_LE(seen.load(), 11) << "a stop during a pause ends the walk without another file";
    ::CloseHandle(done);
}
