/*
 * Exercises the MUI loader wrapper against fixture libraries copied into a temporary folder, then
 * against the library the install ships. A complete loader library has its functions called; one
 * that lacks an entry, or cannot be found, leaves a status code and sends calls to the Win32
 * functions instead. Tests of the default location redirect HALVO_INSTALL before they construct
 * the wrapper, because the path comes from that variable. The fixtures return a distinct number
 * for each entry point, which shows which function a call really reached.
 */
#include "platform/core/mui_loader.h"

#include <cstdlib>

#include "host/win/errors.h"
#include "platform/core/tests/loading_test_support.h"

namespace mui_loader_test {

namespace fs = std::filesystem;
using namespace loading_test_support;
using halvo::testing::TempDir;

using Count = std::uint32_t (*)();

// The module with string 7 and the loaders, in a folder of their own.
struct Folder {
    // Declared before module and so destroyed after the destructor body: the library is released
    // before its folder is removed.
    TempDir dir{"halvo-mui"};
    HMODULE module = nullptr;
    Folder() {
        copy_library(kFixtures / "libCoreTestModule.so", dir / "libstrings.so");
        copy_library(kFixtures / "libCoreTestMui.so", dir / "libQvRtMui.so");
        copy_library(kFixtures / "libCoreTestMuiNoIconEx.so", dir / "libNoIconEx.so");
        // The file on disk is libstrings.so, but it is loaded under its Windows name, strings.dll.
        // The result is not checked here, so tests that use module assert it themselves where a
        // null would mislead.
        module = LoadLibraryExW(wide(dir / "strings.dll").c_str(), nullptr, 0);
    }
    ~Folder() {
        if (module) FreeLibrary(module);
    }
    std::u16string path(const char* name) const { return wide(dir / name); }
};

TEST(MuiLoader, CompleteLoaderServesEveryCallLanguageChoosesTheExForm) {
    Folder f;
    RtMuiImpl mui(f.path("QvRtMui.dll").c_str());
    ASSERT_EQ(mui.status(), 0u);
    HMODULE m = mui.module();
    // The fixture exports what it was last passed, so the test can see arguments that the return
    // value does not show.
    auto last_reserved = reinterpret_cast<Count>(GetProcAddress(m, "CoreTestMuiLastReserved"));
    auto last_language = reinterpret_cast<Count>(GetProcAddress(m, "CoreTestMuiLastLanguage"));
    EXPECT_EQ(mui.get_mapped_locale(), 1031u);
    char16_t buf[16];
    // Results are cast to uintptr_t so that lengths, handles and pointers fit one table. Rows come
    // in pairs: language 0 must reach the plain entry, and a nonzero language the Ex entry, whose
    // number is one higher, such as 0x3000 and 0x3001. The two library rows differ by method, not
    // by language.
    struct {
        const char* what;
        std::function<std::uintptr_t()> call;
        std::uintptr_t expected;
        std::uint32_t language;
    } cases[] = {
        {"string", [&] { return static_cast<std::uintptr_t>(mui.load_string(m, 7, buf, 16, 0)); }, 101, 0},
        {"string ex", [&] { return static_cast<std::uintptr_t>(mui.load_string(m, 7, buf, 16, 1031)); }, 102, 1031},
        {"resource", [&] { return reinterpret_cast<std::uintptr_t>(mui.find_resource(m, u"A", RT_RCDATA, 0)); }, 0x3000, 0},
        {"resource ex", [&] { return reinterpret_cast<std::uintptr_t>(mui.find_resource(m, u"A", RT_RCDATA, 1036)); }, 0x3001, 1036},
        {"image", [&] { return reinterpret_cast<std::uintptr_t>(mui.load_image(m, u"A", 0, 1, 1, 0, 0)); }, 0x4000, 0},
        {"image ex", [&] { return reinterpret_cast<std::uintptr_t>(mui.load_image(m, u"A", 0, 1, 1, 0, 1040)); }, 0x4001, 1040},
        {"bitmap", [&] { return reinterpret_cast<std::uintptr_t>(mui.load_bitmap(m, u"A", 0)); }, 0x5000, 0},
        {"bitmap ex", [&] { return reinterpret_cast<std::uintptr_t>(mui.load_bitmap(m, u"A", 1041)); }, 0x5001, 1041},
        {"icon", [&] { return reinterpret_cast<std::uintptr_t>(mui.load_icon(m, u"A", 0)); }, 0x6000, 0},
        {"icon ex", [&] { return reinterpret_cast<std::uintptr_t>(mui.load_icon(m, u"A", 1042)); }, 0x6001, 1042},
        {"library", [&] { return reinterpret_cast<std::uintptr_t>(mui.load_library(u"x.dll")); }, 0x1000, 0},
        {"library ex", [&] { return reinterpret_cast<std::uintptr_t>(mui.load_library_ex(u"x.dll", nullptr, 8)); }, 0x2000, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
        EXPECT_EQ(last_reserved(), 0u) << c.what;  // the trailing argument
        // Rows with language 0 skip this check, since they do not test a language being passed on.
        if (c.language) {
            EXPECT_EQ(last_language(), c.language) << c.what;
        }
    }
}

TEST(MuiLoader, LoaderLackingAnEntryLeavesEveryCallOnTheWin32Path) {
    Folder f;
    ASSERT_NE(f.module, nullptr);
    // This fixture lacks just the icon Ex entry, yet the string and resource calls below must also
    // take the Win32 path: a partly bound loader is not used for the entries it does have.
    RtMuiImpl mui(f.path("NoIconEx.dll").c_str());
    EXPECT_TRUE(mui.unavailable());
    EXPECT_EQ(mui.status(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_NE(mui.RtMUILoadIcon, nullptr);  // what was bound stays bound
    EXPECT_EQ(mui.RtMUILoadIconEx, nullptr);
    EXPECT_EQ(mui.get_mapped_locale(), 1033u);
    char16_t buf[64];
    int n = mui.load_string(f.module, 7, buf, 64, 1031);
    // A count that is not positive becomes an empty string; a negative one would convert to a huge
    // length.
    EXPECT_EQ(std::u16string(buf, n > 0 ? n : 0), u"plain string of the module");
    EXPECT_NE(mui.find_resource(f.module, MAKEINTRESOURCEW(1), RT_VERSION, 5), nullptr);

    RtMuiImpl missing(f.path("missing.dll").c_str());
    // An absent library and a library without the needed entry are told apart by status.
    EXPECT_EQ(missing.status(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

// Points HALVO_INSTALL (whose "common" folder is the common program files folder) at a
// folder of the test's while it lives.
struct InstallRoot {
    // Stays empty when the variable was unset, so the destructor can unset it again rather than
    // leave it set to an empty value.
    std::optional<std::string> old;
    explicit InstallRoot(const fs::path& dir) {
        // The value is copied before set_env runs, because the pointer from getenv may not survive
        // a change to the environment.
        if (const char* v = std::getenv("HALVO_INSTALL")) old = v;
        halvo::testing::set_env("HALVO_INSTALL", dir.c_str());
    }
    ~InstallRoot() {
        if (old)
            halvo::testing::set_env("HALVO_INSTALL", old->c_str());
        else
            halvo::testing::set_env("HALVO_INSTALL", std::nullopt);
    }
};

TEST(MuiLoader, DefaultLoaderComesFromTheCommonProgramFilesFolder) {
    Folder f;
    fs::path platform = f.dir / "common" / "Tarvex" / "Platform";
    fs::create_directories(platform);
    copy_library(kFixtures / "libCoreTestMui.so", platform / "libQvRtMui.so");
    {
        // Must be in place before mui is constructed, as the default constructor takes its path
        // from the install folder.
        InstallRoot install(f.dir.path());
        RtMuiImpl mui;
        EXPECT_EQ(mui.status(), 0u);
        EXPECT_EQ(mui.get_mapped_locale(), 1031u);
    }
    // A folder whose loader path no longer fits the loader's path buffer.
    fs::path deep = f.dir.path();
    // Three names of 90 characters, each with a separator, add 273 characters, more than a
    // 260-character buffer holds, while each name stays within the usual 255-byte limit for one
    // file name. The library really is copied there, so the failure comes from the length and not
    // from a missing file.
    for (int i = 0; i < 3; ++i) deep /= std::string(90, static_cast<char>('a' + i));
    fs::create_directories(deep / "common" / "Tarvex" / "Platform");
    copy_library(kFixtures / "libCoreTestMui.so", deep / "common" / "Tarvex" / "Platform" / "libQvRtMui.so");
    {
        InstallRoot install(deep);
        RtMuiImpl mui;
        EXPECT_EQ(mui.status(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    }
}

TEST(MuiLoader, WithoutALoaderTheProcessUsesWin32Functions) {
    Folder f;
    halvo::testing::PrivateRoot root;
    InstallRoot install(f.dir.path());  // an install without the loader
    ASSERT_TRUE(Keelbase::rt_mui_unavailable());
    EXPECT_EQ(Keelbase::mui_get_mapped_locale(), 1033u);
    char16_t a[64], b[64];
    int n = Keelbase::mui_load_string(f.module, 7, a, 64, 0);
    // The fallback must give the same count as a direct LoadStringW call, not just similar text.
    EXPECT_EQ(n, LoadStringW(f.module, 7, b, 64));
    EXPECT_EQ(std::u16string(a, n > 0 ? n : 0), u"plain string of the module");
    // Two calls return the same address: the process shares one loader object.
    EXPECT_EQ(&Keelbase::rt_mui_instance(), &Keelbase::rt_mui_instance());
}

TEST(MuiLoader, LibraryPathMustFitItsBuffer) {
    // The buffer holds 260 characters including the terminator, so 259 is the longest path
    // accepted.
    EXPECT_FALSE(Keelbase::mui_set_library_path(std::u16string(260, u'x').c_str()));
    EXPECT_TRUE(Keelbase::mui_set_library_path(std::u16string(259, u'x').c_str()));
    EXPECT_TRUE(Keelbase::mui_set_library_path(u""));
}


// The loader the install ships: the program's own loader and resources behind every call.
TEST(MuiLoader, ShippedLoaderServesTheProgramsModules) {
    Folder f;
    ASSERT_NE(f.module, nullptr);
    fs::path shipped = staging() / "common" / "Tarvex" / "Platform" / "libQvRtMui.so";
    ASSERT_TRUE(fs::exists(shipped)) << shipped;
    RtMuiImpl mui(wide(shipped.parent_path() / "QvRtMui.dll").c_str());
    ASSERT_EQ(mui.status(), 0u);

    // A module it loads is one of the program's: the program's calls accept and free it.
    HMODULE m = mui.load_library(f.path("strings.dll").c_str());
    ASSERT_NE(m, nullptr);
    // Loading a library that is already loaded returns the same handle and adds a reference. The
    // FreeLibrary below gives back this one, and Folder's destructor releases its own.
    EXPECT_EQ(m, f.module);
    char16_t plain[64];
    int n = LoadStringW(m, 7, plain, 64);
    ASSERT_GT(n, 0);
    // Without a buffer the loader answers the length; a missing string is -1.
    EXPECT_EQ(mui.RtMUILoadString(m, 7, nullptr, 0, 0), n);
    EXPECT_EQ(mui.RtMUILoadString(m, 9999, nullptr, 0, 0), -1);
    char16_t buf[64];
    for (DWORD language : {0u, 1031u}) {  // no German block: the default one
        int got = mui.load_string(m, 7, buf, 64, language);
        EXPECT_EQ(std::u16string(buf, got > 0 ? got : 0), std::u16string(plain, n)) << language;
    }
    // Room for four characters and the terminator, so the text is cut to "plai" and the call
    // returns 4, not the full length.
    char16_t small[5];
    EXPECT_EQ(mui.load_string(m, 7, small, 5, 0), 4);  // cut and terminated
    EXPECT_EQ(small[4], 0);
    EXPECT_NE(mui.find_resource(m, MAKEINTRESOURCEW(1), RT_VERSION, 0), nullptr);
    EXPECT_NE(mui.find_resource(m, MAKEINTRESOURCEW(1), RT_VERSION, 1031), nullptr);
    EXPECT_TRUE(FreeLibrary(m));

    // The encoding after the dot and the modifier after @ do not affect the result. C, POSIX and
    // an unknown locale fall back to 1033, US English.
    struct {
        const char* lang;
        DWORD lcid;
    } locales[] = {{"de_DE.UTF-8", 1031}, {"fr_FR@euro", 1036}, {"C.UTF-8", 1033}, {"POSIX", 1033}, {"xx_YY", 1033}};
    std::optional<std::string> old_lang, old_all;
    if (const char* v = std::getenv("LANG")) old_lang = v;
    if (const char* v = std::getenv("LC_ALL")) old_all = v;
    // LC_ALL and LC_MESSAGES take precedence over LANG, so both are cleared to let LANG decide in
    // the loop.
    halvo::testing::set_env("LC_ALL", std::nullopt);
    halvo::testing::set_env("LC_MESSAGES", std::nullopt);
    for (const auto& l : locales) {
        halvo::testing::set_env("LANG", l.lang);
        EXPECT_EQ(mui.get_mapped_locale(), l.lcid) << l.lang;
    }
    old_lang ? halvo::testing::set_env("LANG", old_lang->c_str()) : halvo::testing::set_env("LANG", std::nullopt);
    // LC_ALL is already unset at this point, so it needs restoring only if it had a value before.
    if (old_all) halvo::testing::set_env("LC_ALL", old_all->c_str());
}

}  // namespace mui_loader_test
