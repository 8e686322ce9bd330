// The bounded comparison without case and the breadth-first file enumeration.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "host/text/utf.h"
#include "service/engine/service_helpers.h"
#include "testing/testing.h"

namespace engine_helpers_tests {

namespace fs = std::filesystem;
namespace kd = experimental::Keelbase::detail;

// The bound counts code units, but a terminator ends the comparison first: "ab" and "AB" with a
// bound of 10 are equal, while "abc" and "ab" differ at the third unit. A bound of 0 makes any
// pair in the table equal, and the accented row needs case folding beyond ASCII.
TEST(EngineHelpers, EqualIgnoreCaseN) {
    struct Case {
        const char16_t *a, *b;
        std::size_t n;
        bool equal;
    };
    const Case cases[] = {
        {u"abc", u"ABC", 3, true},  {u"abc", u"ab", 3, false}, {u"abc", u"xyz", 0, true},
        {u"abc", u"abd", 2, true},  {u"abc", u"abd", 3, false}, {u"ab", u"AB", 10, true},
        {u"\u00e9t\u00e9", u"\u00c9T\u00c9", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(host::text::to_utf8(c.a) + " / " + host::text::to_utf8(c.b));
        EXPECT_EQ(halvo::shared::equal_ignore_case_n(c.a, c.b, c.n), c.equal);
    }
    const char16_t* same = u"x";
    EXPECT_TRUE(halvo::shared::equal_ignore_case_n(same, same, 5));
}

class EngineEnumerate : public ::testing::Test {
protected:
    // root/{a.txt,b.txt,c.txt, sub/{d.txt, deeper/e.txt}}, other/f.txt
    void SetUp() override {
        for (auto rel : {"root/a.txt", "root/b.txt", "root/c.txt", "root/sub/d.txt", "root/sub/deeper/e.txt",
                         "other/f.txt"})
            halvo::testing::write_file(dir_.path() / rel, "x");
    }
    // Turns a path under the temporary directory into the Windows form the engine takes:
    // "/tmp/x/root" becomes "C:\tmp\x\root".
    std::u16string win(const std::string& rel) const {
        std::u16string out = u"C:";
        for (char16_t c : host::text::to_utf16((dir_.path() / rel).string())) out += c == u'/' ? u'\\' : c;
        return out;
    }
    // Context handed to both callbacks. Results are appended, so each run needs a fresh one; a
    // negative stop_after never stops.
    struct Seen {
        std::vector<std::string> files;
        std::vector<DWORD> errors;
        bool go_on_after_error = true;
        int stop_after = -1;
    };
    // Returning false stops the enumeration. With stop_after 2 the first file gives 1 < 2 and goes
    // on, the second gives 2 < 2 and stops.
    static bool on_file(void* ctx, const char16_t* prefix, std::size_t length, const char16_t* name) {
        auto* s = static_cast<Seen*>(ctx);
        EXPECT_EQ(std::char_traits<char16_t>::length(prefix), length);
        s->files.push_back(host::text::to_utf8(name));
        return s->stop_after < 0 || static_cast<int>(s->files.size()) < s->stop_after;
    }
    static bool on_error(void* ctx, const char16_t*, std::size_t, const char16_t*, DWORD error) {
        auto* s = static_cast<Seen*>(ctx);
        s->errors.push_back(error);
        return s->go_on_after_error;
    }
    std::uint8_t run(const std::vector<std::u16string>& roots, kd::enumerate_limits limits, Seen& seen) {
        auto outcome = kd::enumerate_files(roots, limits, &on_file, &seen, &on_error, &seen);
        // Directory order is not fixed, so the names are sorted before a test compares them.
        std::sort(seen.files.begin(), seen.files.end());
        return outcome;
    }
    halvo::testing::TempDir dir_{"halvo-enum"};
};

// The first limit counts files per folder, the second is the depth and the third the total of
// files.
TEST_F(EngineEnumerate, DepthAndTotalLimits) {
    Seen all;
    EXPECT_EQ(run({win("root")}, {100, 5, 1000, 0, 0}, all), kd::kEnumerateDone);
    EXPECT_EQ(all.files, (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}));

    // Depth 0 still lists the root's own files; the folder found below it is what turns the
    // outcome into the depth limit.
    Seen top;
    EXPECT_EQ(run({win("root")}, {100, 0, 1000, 0, 0}, top), kd::kEnumerateDepthLimit);
    EXPECT_EQ(top.files, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));

    // This folder has no subfolder, so the same depth of 0 ends as done.
    Seen flat;
    EXPECT_EQ(run({win("root/sub/deeper")}, {100, 0, 1000, 0, 0}, flat), kd::kEnumerateDone);

    Seen two_roots;  // the second root is depth 1
    EXPECT_EQ(run({win("other"), win("root")}, {100, 0, 1000, 0, 0}, two_roots), kd::kEnumerateDepthLimit);
    EXPECT_EQ(two_roots.files, std::vector<std::string>{"f.txt"});

    // Only the count is checked, as which three files come first depends on the directory order.
    Seen total;
    EXPECT_EQ(run({win("root")}, {100, 5, 3, 0, 0}, total), kd::kEnumerateFileLimit);
    EXPECT_EQ(total.files.size(), 3u);
}

TEST_F(EngineEnumerate, PerFolderLimitStopsThatFoldersListing) {
    Seen seen;
    EXPECT_EQ(run({win("root")}, {1, 5, 1000, 0, 0}, seen), kd::kEnumerateDone);
    // One file of root; what root listed after it (sub too, perhaps) is not looked at.
    const auto from_root = std::count_if(seen.files.begin(), seen.files.end(),
                                         [](const std::string& f) { return f == "a.txt" || f == "b.txt" || f == "c.txt"; });
    EXPECT_EQ(from_root, 1);
    // At most one file from root, then d.txt and e.txt if sub was listed before the limit was
    // reached.
    EXPECT_LE(seen.files.size(), 3u);
}

TEST_F(EngineEnumerate, CallbacksStopOrGoOn) {
    Seen stopped;
    stopped.stop_after = 2;
    EXPECT_EQ(run({win("root")}, {100, 5, 1000, 0, 0}, stopped), kd::kEnumerateStopped);
    EXPECT_EQ(stopped.files.size(), 2u);

    Seen goes_on;
    // The missing root costs one error and the next root is still enumerated, because on_error
    // returned true.
    EXPECT_EQ(run({win("missing"), win("other")}, {100, 5, 1000, 0, 0}, goes_on), kd::kEnumerateDone);
    ASSERT_EQ(goes_on.errors.size(), 1u);
    EXPECT_NE(goes_on.errors[0], 0u);
    EXPECT_EQ(goes_on.files, std::vector<std::string>{"f.txt"});

    Seen halted;
    halted.go_on_after_error = false;
    // Here on_error returns false, so "other" is never reached.
    EXPECT_EQ(run({win("missing"), win("other")}, {100, 5, 1000, 0, 0}, halted), kd::kEnumerateStopped);
    EXPECT_TRUE(halted.files.empty());
}

}  // namespace engine_helpers_tests
