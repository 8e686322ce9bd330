/*
 * Checks the two-way translation between Linux and Windows names and paths, and the drive map that
 * whole paths go through. A byte that Windows forbids in a name, or that is not valid UTF-8,
 * becomes the character U+F000 plus the byte, and the way back accepts an escape only where the
 * forward direction would have made it. For whole paths the map gives the longest matching root
 * its drive letter, and the return trip puts that root back. Failures are reported in an
 * error_code holding a Win32 error number, together with an empty path.
 */
#include <random>

#include "host/path/drives.h"
#include "host/path/names.h"
#include "host/win/errors.h"

namespace names_drives_test {
using host::LinuxPath;
using host::WinPath;

// Takes ints so that values above 0x7F, which may not fit a signed char, can be listed without
// narrowing errors.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

// No unit of a translated name may be one Windows forbids in names.
bool windows_clean(std::u16string_view w) {
    // Covers control characters and the nine forbidden marks; a trailing dot or space is judged
    // separately below, because those are forbidden only at the end of a name.
    for (char16_t c : w)
        if (c < 0x20 || std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos) return false;
    return w.empty() || (w.back() != u'.' && w.back() != u' ') || w == u"." || w == u"..";
}

// E's root lies inside D's, so both match a path such as /mnt/win/sub/y. The roots are given with
// trailing and doubled slashes and one letter in lower case, which set has to tidy. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
host::path::DriveMap test_map() {
    host::path::DriveMap m = host::path::DriveMap::defaults();
    EXPECT_TRUE(m.set(u'D', "/mnt/win/"));
    EXPECT_TRUE(m.set(u'e', "//mnt//win/sub"));
    return m;
}
}  // namespace names_drives_test

TEST(PathNames, TableRoundTrips) {
    using namespace names_drives_test;
    struct Case {
        std::string linux_name;
        std::u16string_view windows;  // empty: only the round trip is checked
    };
    // An escape is U+F000 plus the byte: ':' is 0x3A, so it becomes U+F03A. Dots and spaces are
    // escaped only in the run at the end of a name, so "a.b" and " lead" stay as they are. A name
    // that already holds a character from U+F000 to U+F0FF has that character's UTF-8 bytes
    // escaped one by one, which keeps it apart from a real escape: EF 80 AA becomes F0EF F080
    // F0AA, while a plain '*' becomes F02A.
    const Case cases[] = {
        {"plain.txt", u"plain.txt"},
        {"a:b", u"a\uF03Ab"},
        {"q?*<>|\"", u"q\uF03F\uF02A\uF03C\uF03E\uF07C\uF022"},
        {"back\\slash", u"back\uF05Cslash"},
        {bytes({'x', 1, 0x1F, 'y'}), u"x\uF001\uF01Fy"},
        {"trail.", u"trail\uF02E"},
        {"trail. ", u"trail\uF02E\uF020"},
        {"...", u"\uF02E\uF02E\uF02E"},
        {" ", u"\uF020"},
        {" lead", u" lead"},
        {"a.b", u"a.b"},
        {bytes({0xFF, 0xFE}), u"\uF0FF\uF0FE"},
        {bytes({'a', 0xC3, 0x28}), u"a\uF0C3("},                   // bad continuation
        {bytes({0xED, 0xA0, 0x80}), u"\uF0ED\uF0A0\uF080"},         // encoded surrogate
        {bytes({0xC0, 0xAF}), u"\uF0C0\uF0AF"},                     // overlong '/'
        {bytes({0xEF, 0x80, 0xAA}), u"\uF0EF\uF080\uF0AA"},         // already holds U+F02A
        {bytes({0xEF, 0x83, 0xBF, ':'}), u"\uF0EF\uF083\uF0BF\uF03A"},  // U+F0FF then ':'
        {bytes({0xEF, 0x84, 0x80}), u"\uF100"},                     // just past the block
        {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linux_name);
        std::u16string w = host::path::name_to_windows(c.linux_name);
        if (!c.windows.empty()) {
            EXPECT_EQ(w, c.windows);
        }
        EXPECT_TRUE(windows_clean(w));
        std::string back;
        // name_to_linux appends to its output, so back has to start empty for each case.
        ASSERT_TRUE(host::path::name_to_linux(w, back));
        EXPECT_EQ(back, c.linux_name);
    }
}

TEST(PathNames, RefusesWhatNoLinuxNameMapsTo) {
    // Accepting any of these would give two Windows names to one Linux name, or a Linux name that
    // cannot exist. For example U+F041 would decode to "A", which already has the Windows name
    // "A", and U+F02F would put a '/' inside a name.
    const std::u16string_view bad[] = {
        u"a:b", u"a\\b", u"a/b", u"q?", u".", u"..", u"x.", u"x ", u"\uF000", u"a\uF02Fb",
        u"\xD800", u"x\xDC80",
        u"\uF041",        // 'A' needs no escape
        u"\uF0C3\uF0A9",  // well-formed "é" is never escaped
        u"\uF02A",        // '*' escaped as a whole name is fine…
    };
    for (auto w : bad) {
        // The starting text shows both halves of the contract: success appends to it, failure
        // leaves it alone.
        std::string out = "keep";
        bool ok = host::path::name_to_linux(w, out);
        if (w == u"\uF02A") {  // …and is the image of "*"
            EXPECT_TRUE(ok);
            EXPECT_EQ(out, "keep*");
            continue;
        }
        EXPECT_FALSE(ok) << std::string(w.begin(), w.end());
        EXPECT_EQ(out, "keep");
    }
}

TEST(PathNames, RandomByteNamesRoundTrip) {
    using namespace names_drives_test;
    // The fixed seed makes each run draw the same names, so the index i printed on failure is
    // enough to find the case again.
    std::mt19937 rng(20240611);
    // Bytes drawn mostly from the awkward ones: escapes, dots, spaces, UTF-8 lead and
    // continuation bytes, the block's own encoding.
    const std::string pool = bytes({1, 0x1F, '\\', ':', '*', '?', '"', '<', '>', '|', '.', ' ', 'a', 'Z', 0x7F, 0x80,
                                    0x83, 0xA9, 0xBF, 0xC0, 0xC3, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF});
    // Both ends of a distribution are included, hence size minus one for pick; any starts at 1
    // because a Linux name cannot hold a NUL byte.
    std::uniform_int_distribution<int> len(1, 24), pick(0, static_cast<int>(pool.size()) - 1), any(1, 255);
    host::path::DriveMap map = host::path::DriveMap::defaults();
    for (int i = 0; i < 20000; ++i) {
        std::string name;
        int n = len(rng);
        for (int k = 0; k < n; ++k) {
            int b = (rng() % 4 == 0) ? any(rng) : static_cast<unsigned char>(pool[pick(rng)]);
            // A slash separates names, so it cannot be part of one.
            if (b == '/') b = 'x';
            name += static_cast<char>(b);
        }
        // These two are path steps rather than names, and name_to_linux refuses them.
        if (name == "." || name == "..") continue;
        std::u16string w = host::path::name_to_windows(name);
        ASSERT_TRUE(windows_clean(w)) << i;
        std::string back;
        ASSERT_TRUE(host::path::name_to_linux(w, back)) << i;
        ASSERT_EQ(back, name) << i;
        // And as part of a whole path.
        LinuxPath lp("/dir/" + name + "/x");
        std::error_code ec;
        // The name sits in the middle of the path, where to_linux would strip a plain trailing dot
        // or space, so the trip works only if those were escaped.
        WinPath wp = host::path::to_windows(lp, map, ec);
        ASSERT_FALSE(ec) << i;
        LinuxPath again = host::path::to_linux(wp, map, std::nullopt, ec);
        ASSERT_FALSE(ec) << i << " " << ec.message();
        ASSERT_EQ(again, lp) << i;
    }
}

TEST(PathDrives, LongestRootChoosesTheLetter) {
    using namespace names_drives_test;
    auto map = test_map();
    EXPECT_EQ(map.root_of(u'd'), "/mnt/win");
    EXPECT_EQ(map.root_of(u'E'), "/mnt/win/sub");
    // Bit 0 stands for A, so C, D and E are bits 2, 3 and 4.
    EXPECT_EQ(map.mask(), (1u << 2) | (1u << 3) | (1u << 4));
    struct Case {
        const char* linux_path;
        std::u16string_view windows;
    };
    // A root matches only whole components: /mnt/windows is not under /mnt/win and falls to C, and
    // /mnt/win/subway belongs to D, not E. Doubled slashes and "." are dropped before matching,
    // but ".." is carried over unresolved.
    const Case cases[] = {
        {"/", u"C:\\"},
        {"/etc/passwd", u"C:\\etc\\passwd"},
        {"/mnt/win", u"D:\\"},
        {"/mnt/win/x", u"D:\\x"},
        {"/mnt/windows/x", u"C:\\mnt\\windows\\x"},
        {"/mnt/win/sub/y", u"E:\\y"},
        {"/mnt/win/subway", u"D:\\subway"},
        {"//mnt/./win//x/", u"D:\\x"},
        {"/a/../b", u"C:\\a\\..\\b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linux_path);
        std::error_code ec;
        EXPECT_EQ(host::path::to_windows(LinuxPath(c.linux_path), map, ec).str(), c.windows);
        EXPECT_FALSE(ec);
    }
    // A map built without defaults() has no C drive at "/" to catch what other roots miss, so /etc
    // has no letter.
    host::path::DriveMap only_d;
    ASSERT_TRUE(only_d.set(u'D', "/data"));
    std::error_code ec;
    host::path::to_windows(LinuxPath("/etc"), only_d, ec);
    EXPECT_EQ(ec.value(), static_cast<int>(ERROR_PATH_NOT_FOUND));
    host::path::to_windows(LinuxPath("relative"), map, ec);
    EXPECT_EQ(ec.value(), static_cast<int>(ERROR_BAD_PATHNAME));

    host::path::DriveMap m;
    EXPECT_FALSE(m.set(u'1', "/x"));
    EXPECT_FALSE(m.set(u'D', "rel"));
    EXPECT_FALSE(m.set(u'D', "/a/../b"));
    // A refused root leaves the letter unmapped instead of storing part of it.
    EXPECT_FALSE(m.root_of(u'D'));
}

TEST(PathDrives, WindowsToLinux) {
    using namespace names_drives_test;
    auto map = test_map();
    struct Case {
        std::u16string_view windows;
        const char* linux_path;  // nullptr: fails with `error`
        DWORD error;
    };
    const Case cases[] = {
        {u"D:\\x", "/mnt/win/x", 0},
        {u"d:\\x\\", "/mnt/win/x", 0},
        {u"C:\\", "/", 0},
        {u"C:\\a\\..\\b", "/b", 0},
        {u"C:\\a\\b. ", "/a/b", 0},
        {u"C:/a//b", "/a/b", 0},
        {u"C:\\a\uF03Ab", "/a:b", 0},
        {u"\\\\?\\C:\\a\\b", "/a/b", 0},
        {u"\\\\.\\E:\\y", "/mnt/win/sub/y", 0},
        {u"\\\\?\\C:\\a\\..\\b", nullptr, ERROR_INVALID_NAME},
        {u"\\\\?\\C:\\a\\\\b", nullptr, ERROR_INVALID_NAME},
        {u"\\\\?\\C:\\x.", nullptr, ERROR_INVALID_NAME},
        {u"C:\\a:b", nullptr, ERROR_INVALID_NAME},
        {u"C:\\a*", nullptr, ERROR_INVALID_NAME},
        {u"C:\\a\uF02F..\uF02Fetc", nullptr, ERROR_INVALID_NAME},
        {u"Q:\\x", nullptr, ERROR_PATH_NOT_FOUND},
        {u"\\\\server\\share\\x", nullptr, ERROR_BAD_NETPATH},
        {u"\\\\?\\UNC\\server\\share\\x", nullptr, ERROR_BAD_NETPATH},
        {u"\\\\.\\C:", nullptr, ERROR_PATH_NOT_FOUND},
        {u"\\\\.\\pipe\\x", nullptr, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // Narrowing each unit to char garbles non-ASCII text, which is acceptable in a failure
        // label.
        SCOPED_TRACE(std::string(c.windows.begin(), c.windows.end()));
        std::error_code ec;
        LinuxPath lp = host::path::to_linux(WinPath(c.windows), map, std::nullopt, ec);
        if (c.linux_path) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(lp.str(), c.linux_path);
        } else {
            EXPECT_EQ(ec.value(), static_cast<int>(c.error)) << ec.message();
            EXPECT_TRUE(lp.empty());
        }
    }
    std::error_code ec;
    // A relative path needs the current folder: D:\cur and x\y join to D:\cur\x\y, and D's root
    // then replaces the drive.
    EXPECT_EQ(host::path::to_linux(WinPath(u"x\\y"), map, u"D:\\cur", ec).str(), "/mnt/win/cur/x/y");
}

TEST(PathDrives, TooLongFailsCleanly) {
    using namespace names_drives_test;
    auto map = test_map();
    // 4096 bytes and more cannot be a Linux path; the translation refuses rather than cut.
    std::u16string w = u"C:\\";
    // Each pass adds 121 characters, so the Linux path comes to 4,840 bytes although each name in
    // it is only 120 long.
    for (int i = 0; i < 40; ++i) w += std::u16string(120, u'a') + u"\\";
    std::error_code ec;
    EXPECT_TRUE(host::path::to_linux(WinPath(w), map, std::nullopt, ec).empty());
    EXPECT_EQ(ec.value(), static_cast<int>(ERROR_FILENAME_EXCED_RANGE));
    // Three bytes of UTF-8 per character: within Windows' limit, past Linux's.
    std::u16string cjk = u"C:\\" + std::u16string(1500, u'\u4E2D');
    EXPECT_TRUE(host::path::to_linux(WinPath(cjk), map, std::nullopt, ec).empty());
    EXPECT_EQ(ec.value(), static_cast<int>(ERROR_FILENAME_EXCED_RANGE));
}

TEST(PathDrives, MapFromRegistryValuesAndProcessMap) {
    // Only a letter with a colon and an absolute root make a drive, so "bad" and E: are skipped
    // without spooling the other entries, and "c:" replaces the usual root of C.
    auto m = host::path::drive_map_from_values({{u"D:", u"/mnt/d/"}, {u"bad", u"/x"}, {u"E:", u"relative"}, {u"c:", u"/root"}});
    EXPECT_EQ(m.root_of(u'D'), "/mnt/d");
    EXPECT_EQ(m.root_of(u'C'), "/root");
    EXPECT_FALSE(m.root_of(u'E'));

    int loads = 0;
    // The lambda holds a reference to the local loads, so the source has to be replaced before
    // this test returns; the reset below does that.
    host::path::set_drive_map_source([&]() -> std::optional<host::path::DriveMap> {
        ++loads;
        host::path::DriveMap d = host::path::DriveMap::defaults();
        d.set(u'Z', "/srv/z");
        return d;
    });
    EXPECT_EQ(host::path::drive_map().root_of(u'Z'), "/srv/z");
    EXPECT_EQ(host::path::drive_map().root_of(u'Z'), "/srv/z");
    EXPECT_EQ(loads, 1);  // read once
    std::error_code ec;
    EXPECT_EQ(host::path::to_windows(host::LinuxPath("/srv/z/f"), ec).str(), u"Z:\\f");
    // Dropping the source also drops the cached map, so Z disappears at the next call.
    host::path::set_drive_map_source({});
    EXPECT_FALSE(host::path::drive_map().root_of(u'Z'));
    EXPECT_EQ(host::path::drive_map(), host::path::DriveMap::defaults());
}

// A path another mount namespace gives keeps its names (escaped as every name is) under a
// root no translation accepts, whatever the drive map says.
TEST(PathDrives, AnotherNamespacesPathNamesNoFileHere) {
    using namespace names_drives_test;
    auto map = test_map();
    struct Case {
        const char* linux_path;
        std::u16string_view windows;  // empty: refused
    };
    // The second path lies under D's root yet gets no letter, because other_namespace_path takes
    // no drive map. Empty and "." components are dropped, and a relative path is refused.
    const Case cases[] = {
        {"/tmp/x/eicar.com", u"\\\\?\\OtherMountNamespace\\tmp\\x\\eicar.com"},
        {"/mnt/win//a/./b", u"\\\\?\\OtherMountNamespace\\mnt\\win\\a\\b"},
        {"/a:b/c ", u"\\\\?\\OtherMountNamespace\\a\uF03Ab\\c\uF020"},
        {"/", u"\\\\?\\OtherMountNamespace\\"},
        {"relative/x", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linux_path);
        std::error_code ec;
        const WinPath w = host::path::other_namespace_path(c.linux_path, ec);
        if (c.windows.empty()) {
            EXPECT_EQ(ec.value(), static_cast<int>(ERROR_BAD_PATHNAME));
            continue;
        }
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(w.str(), c.windows);
        EXPECT_TRUE(host::path::is_other_namespace_path(w.view()));
        // Nothing reaches a file by it, with any map.
        EXPECT_TRUE(host::path::to_linux(w, map, std::nullopt, ec).empty());
        EXPECT_EQ(ec.value(), static_cast<int>(ERROR_PATH_NOT_FOUND));
        // Giving a current folder does not help either, as the path is already absolute.
        EXPECT_TRUE(host::path::to_linux(w, host::path::DriveMap::defaults(), u"C:\\", ec).empty());
    }
    EXPECT_FALSE(host::path::is_other_namespace_path(u"C:\\OtherMountNamespace\\x"));
    EXPECT_FALSE(host::path::is_other_namespace_path(u"\\\\?\\OtherMountNamespaces\\x"));
    EXPECT_TRUE(host::path::is_other_namespace_path(u"\\\\?\\othermountnamespace\\x"));
}
