/*
 * Checks the reported Windows version, the system's variables, the computer name, the WOW64 answer
 * and version resources, mostly through the Win32 calls a program would use. The helpers in
 * os_test wrap the call sequences that repeat, such as asking for a size and then filling a
 * buffer. The version source, the environment and the drive map belong to the whole process, so
 * tests that change them set them back or reset them at the end. Tests that need folders or
 * registry keys create a PrivateRoot before they ask for any path.
 */
#include <cstdlib>
#include <cstring>

#include "host/os/system.h"
#include "host/os/version.h"
#include "host/path/drives.h"
#include "host/paths/paths.h"
#include "host/paths/shell.h"
#include "host/registry/registry.h"
#include "host/registry/store.h"
#include "host/resources/resources.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace os_test {
namespace fs = std::filesystem;

// The Windows form of a Linux path, for comparison with expanded text. A failed mapping fails the
// test and names the path, but the test runs on.
std::u16string win_of(const fs::path& p) {
    std::error_code ec;
    host::WinPath w = host::path::to_windows(host::LinuxPath(p), ec);
    EXPECT_FALSE(ec) << p;
    return w.str();
}

// Answers the default version (no registry) while it lives.
struct DefaultVersion {
    DefaultVersion() {
        // A source that returns nullopt stands for a machine without a version setting, so the
        // built-in default is used whatever the registry holds.
        host::os::set_windows_version_source([] { return std::optional<host::os::WindowsVersion>(); });
    }
    // An empty function drops the source; the next query loads the version afresh.
    ~DefaultVersion() { host::os::set_windows_version_source({}); }
};

// Sets a variable for one scope, or unsets it when `v` is null. The destructor restores the
// earlier state, including that of a variable that did not exist.
struct Env {
    std::string name;
    std::optional<std::string> old;
    Env(const char* n, const char* v) : name(n) {
        // Copied into a string, because the pointer from getenv may not survive the change that
        // follows.
        if (const char* o = std::getenv(n)) old = o;
        if (v)
            halvo::testing::set_env(n, v);
        else
            halvo::testing::set_env(n, std::nullopt);
    }
    ~Env() {
        if (old)
            halvo::testing::set_env(name.c_str(), old->c_str());
        else
            halvo::testing::set_env(name.c_str(), std::nullopt);
    }
};

// A zeroed extended record with its size filled in. The size must be set before any call, as it
// tells the short record from the extended one.
OSVERSIONINFOEXW probe_info() {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    return info;
}

// Calls twice, first for the size and then for the text, and expects the same count both times.
// "%OS%" needs 11 characters with the NUL, so the result is cut to the 10 of "Windows_NT". A size
// of 0 gives an empty string.
std::u16string expand(std::u16string_view s) {
    std::u16string src(s);
    DWORD need = ExpandEnvironmentStringsW(src.c_str(), nullptr, 0);
    std::u16string out(need, u'\0');
    EXPECT_EQ(ExpandEnvironmentStringsW(src.c_str(), out.data(), need), need);
    out.resize(need ? need - 1 : 0);
    return out;
}

// Each step that can fail returns its own marker, so a failed comparison shows how far the lookup
// came: no version data, data that could not be read, or no such string.
std::u16string version_string(const std::u16string& file, const char16_t* name) {
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
    if (size == 0) return u"<none>";
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return u"<unreadable>";
    LPVOID p = nullptr;
    UINT len = 0;
    std::u16string sub = std::u16string(u"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(block.data(), sub.c_str(), &p, &len)) return u"<missing>";
    // The pointer leads into `block`, so the text is copied out before the block is freed.
    return std::u16string(static_cast<const char16_t*>(p));
}
}  // namespace os_test

TEST(OsVersion, DefaultIsWindows10Build19045) {
    os_test::DefaultVersion dv;
    OSVERSIONINFOEXW ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    // Junk the call has to clear: without a service pack the text must come back empty, not
    // untouched.
    ex.szCSDVersion[0] = u'x';
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
    EXPECT_EQ(ex.dwMajorVersion, 10u);
    EXPECT_EQ(ex.dwMinorVersion, 0u);
    EXPECT_EQ(ex.dwBuildNumber, 19045u);
    EXPECT_EQ(ex.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(ex.szCSDVersion[0], 0);
    EXPECT_EQ(ex.wServicePackMajor, 0);
    EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
    EXPECT_EQ(ex.wSuiteMask, VER_SUITE_SINGLEUSERTS);

    // The short record is filled without touching what lies behind it.
    struct {
        OSVERSIONINFOW info;
        BYTE guard[8];
    } shortrec;
    // The guard is as long as the part OSVERSIONINFOEXW adds (284 bytes against 276). A call that
    // took this record for the extended one would overwrite the 0xAB bytes.
    std::memset(&shortrec, 0xAB, sizeof shortrec);
    shortrec.info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    ASSERT_EQ(RtlGetVersion(&shortrec.info), STATUS_SUCCESS);
    EXPECT_EQ(shortrec.info.dwBuildNumber, 19045u);
    for (BYTE b : shortrec.guard) EXPECT_EQ(b, 0xAB);

    OSVERSIONINFOW bad{};
    // Four bytes too few for even the short record. GetVersionExW reports this through the last
    // error, RtlGetVersion through its status.
    bad.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW) - 4;
    EXPECT_FALSE(GetVersionExW(&bad));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(RtlGetVersion(&bad), STATUS_INVALID_PARAMETER);
}

TEST(OsVersion, SettingValues) {
    using host::os::VersionValues;
    struct Case {
        // nullopt stands for a value that is not set.
        std::optional<std::u16string> version;
        std::optional<DWORD> sp, type;
        DWORD major, minor, build;
        WORD spmajor;
        BYTE product;
        const char16_t* csd;
    };
    // A version needs two or three numbers: "10.0" is complete and gives build 0, while "10" is
    // malformed and keeps 19045. One bad part rejects the whole text, so "6.x.1" does not give
    // major 6. 4294967296 is one more than a DWORD holds. In the last row 70000 does not fit the
    // service pack's WORD and 4 is no product type, so both fall back.
    const Case cases[] = {
        {u"6.1.7601", 1, 3, 6, 1, 7601, 1, VER_NT_SERVER, u"Service Pack 1"},
        {u"10.0", {}, {}, 10, 0, 0, 0, VER_NT_WORKSTATION, u""},
        {u"10.0.22631", {}, 2, 10, 0, 22631, 0, VER_NT_DOMAIN_CONTROLLER, u""},
        // Malformed values keep the default of that value.
        {u"10", {}, {}, 10, 0, 19045, 0, VER_NT_WORKSTATION, u""},
        {u"10.0.1.2", {}, {}, 10, 0, 19045, 0, VER_NT_WORKSTATION, u""},
        {u"6.x.1", {}, {}, 10, 0, 19045, 0, VER_NT_WORKSTATION, u""},
        {u"4294967296.0", {}, {}, 10, 0, 19045, 0, VER_NT_WORKSTATION, u""},
        {u" 6.1", {}, {}, 10, 0, 19045, 0, VER_NT_WORKSTATION, u""},
        {u"", 70000, 4, 10, 0, 19045, 0, VER_NT_WORKSTATION, u""},
    };
    for (const Case& c : cases) {
        VersionValues v{c.version, c.sp, c.type};
        auto w = host::os::windows_version_from_values(v);
        SCOPED_TRACE(host::text::to_utf8(c.version.value_or(u"-")));
        EXPECT_EQ(w.major, c.major);
        EXPECT_EQ(w.minor, c.minor);
        EXPECT_EQ(w.build, c.build);
        EXPECT_EQ(w.service_pack_major, c.spmajor);
        EXPECT_EQ(w.product_type, c.product);
        EXPECT_EQ(w.csd_version, c.csd);
    }
}

TEST(OsVersion, SettingInTheRegistryOverridesTheDefault) {
    {
        halvo::testing::PrivateRoot root;
        // Drops a version that an earlier test may have loaded, so that the next query looks under
        // this root.
        host::os::set_windows_version_source({});
        EXPECT_EQ(host::os::windows_version(), host::os::WindowsVersion{});
        EXPECT_FALSE(std::filesystem::exists(root.data() / "registry"));  // not made just to be read

        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Halvo\\OSVersion", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        // REG_SZ data is stored with its NUL and measured in bytes: 8 characters and the NUL make
        // 18.
        std::string bytes = host::registry::utf16_bytes(std::u16string(u"6.1.7601") + u'\0');
        ASSERT_EQ(RegSetValueExW(k, u"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
        DWORD sp = 1;
        ASSERT_EQ(RegSetValueExW(k, u"ServicePack", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&sp), sizeof sp),
                  ERROR_SUCCESS);
        RegCloseKey(k);

        // Read once per process: the setting shows when the version is loaded again.
        EXPECT_EQ(host::os::windows_version().major, 10u);
        host::os::set_windows_version_source({});
        OSVERSIONINFOEXW ex = os_test::probe_info();
        ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
        EXPECT_EQ(ex.dwMajorVersion, 6u);
        EXPECT_EQ(ex.dwMinorVersion, 1u);
        EXPECT_EQ(ex.dwBuildNumber, 7601u);
        EXPECT_EQ(ex.wServicePackMajor, 1);
        EXPECT_EQ(std::u16string(ex.szCSDVersion), u"Service Pack 1");

        // VerifyVersionInfoW must see the same loaded setting; against the default, with service
        // pack 0, this comparison would fail.
        OSVERSIONINFOEXW want = os_test::probe_info();
        want.wServicePackMajor = 1;
        EXPECT_TRUE(VerifyVersionInfoW(&want, VER_SERVICEPACKMAJOR,
                                       VerSetConditionMask(0, VER_SERVICEPACKMAJOR, VER_EQUAL)));
    }
    // Outside the block, when the private root is gone, so that later tests do not inherit version
    // 6.1.
    host::os::set_windows_version_source({});
}

// Each type bit owns three bits of the mask, at three times its bit position. VER_MAJORVERSION is
// bit 1, so its condition sits at bit 3; VER_PRODUCT_TYPE is bit 7, so its condition sits at bit
// 21.
TEST(OsVersion, ConditionMask) {
    EXPECT_EQ(VerSetConditionMask(0, VER_MINORVERSION, VER_EQUAL), 1u);
    EXPECT_EQ(VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL), 3u << 3);
    EXPECT_EQ(VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL), 1ull << 21);
    // One type bit per call: the highest counts.
    EXPECT_EQ(VerSetConditionMask(0, VER_MAJORVERSION | VER_MINORVERSION, VER_LESS), 4u << 3);
    // Nothing to record.
    EXPECT_EQ(VerSetConditionMask(5, 0, VER_EQUAL), 5u);
    EXPECT_EQ(VerSetConditionMask(5, VER_BUILDNUMBER, 0), 5u);
    // A second call for the same bit replaces its condition.
    ULONGLONG m = VerSetConditionMask(0, VER_BUILDNUMBER, VER_LESS_EQUAL);
    // VER_LESS_EQUAL is 5 and VER_EQUAL is 1. Merely OR-ing the second in would leave 5, so the
    // old condition has to be cleared first.
    EXPECT_EQ(VerSetConditionMask(m, VER_BUILDNUMBER, VER_EQUAL), 1u << 6);
}

TEST(OsVersion, VerifyVersionInfo) {
    // Fixes the system side of each comparison: 10.0, build 19045, no service pack, a workstation
    // with the single-user suite.
    os_test::DefaultVersion dv;
    struct Case {
        const char* what;
        DWORD major, minor, build, platform;
        WORD sp, suite;
        BYTE product;
        // Kept apart from `conditions` so that a row can name a type without a condition, or a
        // condition without its type.
        DWORD type;
        std::vector<std::pair<DWORD, BYTE>> conditions;
        bool result;
        DWORD error;  // when !result
    };
    // A lower field is reached only when those above it are equal: for "at least 10.1" the majors
    // tie, so 0 against 1 decides and fails. VER_AND needs each wanted suite bit, VER_OR just one.
    // A comparison that fails gives ERROR_OLD_WIN_VERSION, while a request that makes no sense
    // gives ERROR_BAD_ARGUMENTS, even where the versions would match.
    const Case cases[] = {
        {"at least 10", 10, 0, 0, 0, 0, 0, 0, VER_MAJORVERSION, {{VER_MAJORVERSION, VER_GREATER_EQUAL}}, true, 0},
        {"newer than 10", 10, 0, 0, 0, 0, 0, 0, VER_MAJORVERSION, {{VER_MAJORVERSION, VER_GREATER}}, false,
         ERROR_OLD_WIN_VERSION},
        // Major decides when it differs: 10.0 is at least 6.3 though 0 < 3.
        {"at least 6.3", 6, 3, 0, 0, 0, 0, 0, VER_MAJORVERSION | VER_MINORVERSION,
         {{VER_MAJORVERSION, VER_GREATER_EQUAL}, {VER_MINORVERSION, VER_GREATER_EQUAL}}, true, 0},
        {"at least 10.1", 10, 1, 0, 0, 0, 0, 0, VER_MAJORVERSION | VER_MINORVERSION,
         {{VER_MAJORVERSION, VER_GREATER_EQUAL}, {VER_MINORVERSION, VER_GREATER_EQUAL}}, false,
         ERROR_OLD_WIN_VERSION},
        {"10.0 with SP 1 or later", 10, 0, 0, 0, 1, 0, 0,
         VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
         {{VER_MAJORVERSION, VER_GREATER_EQUAL}, {VER_MINORVERSION, VER_GREATER_EQUAL},
          {VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL}},
         false, ERROR_OLD_WIN_VERSION},
        {"minor 0 alone", 0, 0, 0, 0, 0, 0, 0, VER_MINORVERSION, {{VER_MINORVERSION, VER_EQUAL}}, true, 0},
        {"build at least 19041", 0, 0, 19041, 0, 0, 0, 0, VER_BUILDNUMBER, {{VER_BUILDNUMBER, VER_GREATER_EQUAL}},
         true, 0},
        {"build below 19045", 0, 0, 19045, 0, 0, 0, 0, VER_BUILDNUMBER, {{VER_BUILDNUMBER, VER_LESS}}, false,
         ERROR_OLD_WIN_VERSION},
        {"NT", 0, 0, 0, VER_PLATFORM_WIN32_NT, 0, 0, 0, VER_PLATFORMID, {{VER_PLATFORMID, VER_EQUAL}}, true, 0},
        {"9x", 0, 0, 0, VER_PLATFORM_WIN32_WINDOWS, 0, 0, 0, VER_PLATFORMID, {{VER_PLATFORMID, VER_EQUAL}}, false,
         ERROR_OLD_WIN_VERSION},
        {"workstation", 0, 0, 0, 0, 0, 0, VER_NT_WORKSTATION, VER_PRODUCT_TYPE, {{VER_PRODUCT_TYPE, VER_EQUAL}},
         true, 0},
        {"server", 0, 0, 0, 0, 0, 0, VER_NT_SERVER, VER_PRODUCT_TYPE, {{VER_PRODUCT_TYPE, VER_EQUAL}}, false,
         ERROR_OLD_WIN_VERSION},
        {"suite and", 0, 0, 0, 0, 0, VER_SUITE_SINGLEUSERTS, 0, VER_SUITENAME, {{VER_SUITENAME, VER_AND}}, true, 0},
        {"suite and, one missing", 0, 0, 0, 0, 0, VER_SUITE_SINGLEUSERTS | VER_SUITE_ENTERPRISE, 0, VER_SUITENAME,
         {{VER_SUITENAME, VER_AND}}, false, ERROR_OLD_WIN_VERSION},
        {"suite or", 0, 0, 0, 0, 0, VER_SUITE_SINGLEUSERTS | VER_SUITE_ENTERPRISE, 0, VER_SUITENAME,
         {{VER_SUITENAME, VER_OR}}, true, 0},
        {"no type bits", 10, 0, 0, 0, 0, 0, 0, 0, {{VER_MAJORVERSION, VER_EQUAL}}, false, ERROR_BAD_ARGUMENTS},
        {"no conditions", 10, 0, 0, 0, 0, 0, 0, VER_MAJORVERSION, {}, false, ERROR_BAD_ARGUMENTS},
        {"a bit without its condition", 10, 0, 0, 0, 0, 0, 0, VER_MAJORVERSION | VER_BUILDNUMBER,
         {{VER_MAJORVERSION, VER_EQUAL}}, false, ERROR_BAD_ARGUMENTS},
        {"AND on a number", 10, 0, 0, 0, 0, 0, 0, VER_MAJORVERSION, {{VER_MAJORVERSION, VER_AND}}, false,
         ERROR_BAD_ARGUMENTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OSVERSIONINFOEXW info = os_test::probe_info();
        info.dwMajorVersion = c.major;
        info.dwMinorVersion = c.minor;
        info.dwBuildNumber = c.build;
        info.dwPlatformId = c.platform;
        info.wServicePackMajor = c.sp;
        info.wSuiteMask = c.suite;
        info.wProductType = c.product;
        ULONGLONG mask = 0;
        for (auto [bit, cond] : c.conditions) mask = VerSetConditionMask(mask, bit, cond);
        // Cleared so that an error left by the row before cannot pass for this one's.
        SetLastError(0);
        EXPECT_EQ(VerifyVersionInfoW(&info, c.type, mask), c.result ? TRUE : FALSE);
        if (!c.result) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

TEST(OsVersion, RealSystemForLogs) {
    // PRETTY_NAME wins over NAME. Single quotes keep a backslash as it is, while double quotes
    // drop the one before a quote or a dollar sign. A value whose quote never closes is passed
    // over, so NAME on the next line is used.
    const struct {
        const char* text;
        std::optional<std::string> name;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"NAME=Alpine\n", "Alpine"},
        {"PRETTY_NAME='Single quoted \\ kept'\n", "Single quoted \\ kept"},
        {"PRETTY_NAME=\"Esc \\\"q\\\" \\$x\"", "Esc \"q\" $x"},
        {"PRETTY_NAME=\"unterminated\nNAME=Fallback\n", "Fallback"},
        {"ID=debian\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(host::os::os_release_pretty_name(c.text), c.name) << c.text;

    auto real = host::os::real_system();
    EXPECT_EQ(real.kernel_name, "Linux");
    EXPECT_FALSE(real.kernel_release.empty());
    EXPECT_NE(host::os::describe_real_system().find(real.kernel_release), std::string::npos);
}

TEST(OsSystem, ExpandsTheSystemsVariables) {
    using os_test::expand;
    using os_test::win_of;
    // Must come before the folders are asked for, since the expected texts are built from them.
    halvo::testing::PrivateRoot root;
    std::u16string install = win_of(host::paths::install_dir());
    EXPECT_EQ(expand(u"%SystemRoot%\\kernel32.dll"), install + u"\\kernel32.dll");
    EXPECT_EQ(expand(u"%WINDIR%"), install);
    EXPECT_EQ(expand(u"%ProgramFiles%|%ProgramFiles(x86)%"), install + u"|" + install);
    EXPECT_EQ(expand(u"%CommonProgramFiles%"), install + u"\\common");
    EXPECT_EQ(expand(u"%ProgramData%\\Tarvex"), win_of(host::paths::data_dir()) + u"\\Tarvex");
    EXPECT_EQ(expand(u"%ALLUSERSPROFILE%"), win_of(host::paths::data_dir()));
    // The first two characters of the install folder's Windows path are its drive, such as "C:".
    EXPECT_EQ(expand(u"%SystemDrive%"), install.substr(0, 2));
    EXPECT_EQ(expand(u"%OS%"), u"Windows_NT");

    {
        // The Linux environment never supplies the system's names (its values are Linux paths).
        os_test::Env tmp("TMPDIR", "/tmp");
        // A value that must not show up: TEMP and TMP both have to give the temporary folder in
        // its Windows form, which TMPDIR pins here.
        os_test::Env temp("TEMP", "/should/not/be/used");
        EXPECT_EQ(expand(u"%TEMP%"), win_of("/tmp"));
        EXPECT_EQ(expand(u"%tmp%"), win_of("/tmp"));
    }
    {
        os_test::Env mine("HALVO_OS_TEST_VAR", "value");
        EXPECT_EQ(expand(u"[%HALVO_OS_TEST_VAR%]"), u"[value]");
        // No variable has exactly this lower-case name, so the search without regard to case has
        // to find it.
        EXPECT_EQ(expand(u"[%halvo_os_test_var%]"), u"[value]");
    }

    // What is not a variable stays as written.
    const std::pair<const char16_t*, const char16_t*> literal[] = {
        {u"", u""},
        {u"100%", u"100%"},
        {u"%%", u"%%"},
        {u"%NO_SUCH_VARIABLE_HERE%", u"%NO_SUCH_VARIABLE_HERE%"},
        // The second '%' of an unknown name may open the next one.
        {u"%NO_SUCH_VARIABLE_HERE%OS%", u"%NO_SUCH_VARIABLE_HEREWindows_NT"},
        {u"%NO_SUCH_VARIABLE_HERE%%OS%", u"%NO_SUCH_VARIABLE_HERE%Windows_NT"},
        {u"a%OS", u"a%OS"},
    };
    // In the row with "%%OS%" the unknown name ends at the second '%'. That one and the third
    // enclose an empty name, so one '%' is kept, and the third then opens "%OS%".
    for (auto [in, out] : literal) EXPECT_EQ(expand(in), out) << host::text::to_utf8(in);

    // A short buffer is left alone; the size needed counts the NUL.
    WCHAR small[4] = {u'x', u'x', u'x', 0};
    DWORD need = ExpandEnvironmentStringsW(u"%OS%", small, 4);
    // "Windows_NT" has 10 characters, and the NUL makes 11; the buffer has room for 4.
    EXPECT_EQ(need, 11u);
    EXPECT_EQ(std::u16string(small), u"xxx");
    EXPECT_EQ(ExpandEnvironmentStringsW(nullptr, small, 4), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(OsSystem, ComputerNameAndWow64) {
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
    // Goes in as the room with the NUL and comes back as the length without it.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(name, &size));
    std::u16string n(name, size);
    // The reported length must agree with where the NUL stands.
    EXPECT_EQ(n.size(), std::u16string(name).size());
    EXPECT_LE(n.size(), MAX_COMPUTERNAME_LENGTH);
    for (char16_t c : n) EXPECT_FALSE(c >= u'a' && c <= u'z');
    EXPECT_EQ(n.find(u'.'), std::u16string::npos);
    EXPECT_EQ(os_test::expand(u"%COMPUTERNAME%"), n);

    DWORD tiny = static_cast<DWORD>(n.size());  // no room for the NUL
    EXPECT_FALSE(GetComputerNameW(name, &tiny));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    // The same variable now holds the room needed, so a caller can allocate that much and call
    // again.
    EXPECT_EQ(tiny, n.size() + 1);

    // Starts as TRUE, so that the FALSE expected below must have been written by the call.
    BOOL wow = TRUE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
    EXPECT_FALSE(wow);
}

TEST(OsSystem, Kernel32StandInCarriesTheVersion) {
    halvo::testing::PrivateRoot root;
    WCHAR sys[MAX_PATH];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    ASSERT_GT(n, 0u);
    // `n` is the length without the NUL, so the file name can be appended directly.
    std::u16string file = std::u16string(sys, n) + u"\\kernel32.dll";
    EXPECT_EQ(os_test::version_string(file, u"ProductVersion"), u"10.0.19045.0");
    EXPECT_EQ(os_test::version_string(file, u"FileVersion"), u"10.0.19045.0");

    // Version resources reach files through the drive map once the translator is in.
    host::os::install_version_path_translator();
    // The map is shared by the whole process. A changed copy is installed as a whole, and the one
    // kept here goes back at the end.
    auto old = host::path::drive_map();
    auto map = old;
    ASSERT_TRUE(map.set(u'K', host::paths::install_dir().native()));
    host::path::set_drive_map(map);
    EXPECT_EQ(os_test::version_string(u"K:\\kernel32.dll", u"ProductVersion"), u"10.0.19045.0");
    EXPECT_EQ(os_test::version_string(u"K:\\no-such-file.dll", u"ProductVersion"), u"<none>");
    // Reached on every path once the new map is in place: the checks in between are EXPECTs, which
    // do not leave the test, and the ASSERT stands before the change.
    host::path::set_drive_map(old);
}
