/*
 * Checks the two expanders that replace $(name) macros in a text, CommonReplacements and the
 * loader's PathHelpers, and the split of a program path into its parts. Values come from a fake
 * shell, a fake registry, a version proxy and the running program's own path, handed to the
 * expander when it is built. An expansion rewrites the text in place, and CommonReplacements then
 * reports how many macros it found and how many it replaced. A macro without a value stays in the
 * text as it was.
 */
#include <cstdlib>
#include <cstring>

#include "host/loader/loader.h"
#include "host/os/version.h"
#include "host/path/drives.h"
#include "host/paths/paths.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "platform/core/path_macros.h"
#include "platform/core/wrappers.h"
#include "testing/testing.h"

namespace path_macros_test {

// Returns a copy with its own terminating zero, which a string_view need not have; four characters
// take ten bytes. The memory comes from malloc and belongs to whoever receives the pointer.
PWSTR dup(std::u16string_view s) {
    auto* p = static_cast<PWSTR>(std::malloc((s.size() + 1) * sizeof(WCHAR)));
    std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
    p[s.size()] = 0;
    return p;
}

// Known folders by id; any other folder fails. Counts the questions.
struct FakeShell : Keelbase::ShlObjAPI {
    std::vector<std::pair<GUID, std::u16string>> folders;
    int calls = 0;
    HRESULT get_known_folder_path(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path) override {
        ++calls;
        // The expander has to ask with no flags and no user token, which means the default lookup
        // for the current user.
        EXPECT_EQ(flags, 0u);
        EXPECT_EQ(token, nullptr);
        for (auto& [g, p] : folders)
            if (g == id) {
                *path = dup(p);
                return S_OK;
            }
        *path = nullptr;
        // The path is null on failure, so the caller gets nothing to release.
        return E_FAIL;
    }
};

using OSInfo = Keelbase::CommonReplacements::OSInfo;

// A proxy whose detection fails, and one that sees Windows 10.
struct KernelFails : OSInfo::_Impl {
    bool read_kernel_version(Keelbase::kernel_version_numbers&) override { return false; }
};
struct KernelTen : OSInfo::_Impl {
    bool read_kernel_version(Keelbase::kernel_version_numbers& out) override {
        out = {10, 0, 19045, 0};
        return true;
    }
};
// The failing kernel read is enough to leave the proxy undetected, whatever the version probes
// answer.
std::shared_ptr<OSInfo> undetected_os() { return std::make_shared<OSInfo>(Keelbase::WinOSVersionAPI(), std::make_shared<KernelFails>()); }
// Fixes the kernel numbers alone. The probes still go to host/os and see the version set there, so
// a test that changes that setting has to reset it.
std::shared_ptr<OSInfo> windows10_os() { return std::make_shared<OSInfo>(Keelbase::WinOSVersionAPI(), std::make_shared<KernelTen>()); }

// Answers from a map in which key and name are joined by a bar. The lookup is exact, including
// case, so a test must store the key in the spelling the expander asks for. A missing entry leaves
// out unchanged.
struct FakeRegistry : Orvik::RegistryAPI {
    std::map<std::u16string, std::u16string> values;  // "key|name" → text
    Orvik::MODULE_STATUS getStringValue(const std::u16string& key, const std::u16string& name,
                                        std::u16string& out) override {
        auto it = values.find(key + u"|" + name);
        if (it == values.end()) return Orvik::MODULE_STATUS_UNSUCCESSFUL;
        out = it->second;
        return Orvik::MODULE_STATUS_SUCCESS;
    }
};

// The returned length does not count the terminating zero. A failed call returns 0 and gives an
// empty string, which ProgramPathMacros rules out before it goes on.
std::u16string program_path() {
    WCHAR buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return std::u16string(buf, n);
}

// Gives the Windows form of a Linux path, and fails the calling test if the path has none.
std::u16string win_of(const std::filesystem::path& p) {
    std::error_code ec;
    host::WinPath w = host::path::to_windows(host::LinuxPath(p), ec);
    EXPECT_FALSE(ec) << p;
    return w.str();
}

std::string narrow(std::u16string_view s) { return host::text::to_utf8(s); }

}  // namespace path_macros_test

TEST(CorePathMacros, OnePassLeftToRight) {
    using namespace path_macros_test;
    auto shell = std::make_shared<FakeShell>();
    // The shell knows two folders. FOLDERID_Desktop is a name the expander recognises but this
    // shell refuses, which separates found from replaced.
    shell->folders = {{FOLDERID_ProgramData, u"C:\\ProgramData"}, {FOLDERID_Profile, u"C:\\Users\\u"}};
    Keelbase::CommonReplacements r(shell, windows10_os());
    struct Case {
        std::u16string in, out;
        std::uint64_t found, replaced;
    };
    // One expander serves all rows, so the counts must start again with each call. In the nested
    // row the inner macro becomes x64 and leaves $(x64), which looks like a macro but is not
    // scanned again: found stays at 1.
    const Case cases[] = {
        {u"C:\\plain\\path.txt", u"C:\\plain\\path.txt", 0, 0},
        {u"", u"", 0, 0},
        {u"$(FOLDERID_ProgramData)\\Tarvex\\log", u"C:\\ProgramData\\Tarvex\\log", 1, 1},
        {u"$(FOLDERID_ProgramData)$(FOLDERID_Profile)", u"C:\\ProgramDataC:\\Users\\u", 2, 2},
        {u"$(FOLDERID_AllUsersDesktopDocuments)\\x", u"$(FOLDERID_AllUsersDesktopDocuments)\\x", 1, 0},
        // Case matters.
        {u"$(folderid_programdata)", u"$(folderid_programdata)", 1, 0},
        {u"$(os.platform)", u"$(os.platform)", 1, 0},
        // An empty name or one with a parenthesis is no macro; the inner one of a nest is.
        {u"$()", u"$()", 0, 0},
        {u"$(a(b))", u"$(a(b))", 0, 0},
        {u"$($(OS.Platform))", u"$(x64)", 1, 1},
        {u"$(OS.Platform", u"$(OS.Platform", 0, 0},
        // Known, but the shell has no such folder: stays, found not replaced.
        {u"$(FOLDERID_Desktop)", u"$(FOLDERID_Desktop)", 1, 0},
        // Only the module loader's expander knows the bus module's folder.
        {u"$(Nodvex.InstallDir)", u"$(Nodvex.InstallDir)", 1, 0},
        {u"$(OS.Platform)-$(OS.Platform)", u"x64-x64", 2, 2},
    };
    for (const Case& c : cases) {
        std::u16string text = c.in;
        // The result is true even for rows whose macros stay in the text, so it does not tell
        // whether everything was replaced.
        EXPECT_TRUE(r.expand(text));
        EXPECT_EQ(narrow(text), narrow(c.out)) << narrow(c.in);
        EXPECT_EQ(r.last_statistics(), std::make_pair(c.found, c.replaced)) << narrow(c.in);
    }
}

TEST(CorePathMacros, CallerMacros) {
    using namespace path_macros_test;
    auto shell = std::make_shared<FakeShell>();
    Keelbase::CommonReplacements r(shell, windows10_os());
    int calls = 0;
    // The keys are whole macros with the dollar sign and parentheses. A caller's entry wins over a
    // built-in of the same name, so $(OS.Platform) gives "mine" and not x64.
    Keelbase::CommonReplacements::Macros macros = {
        {u"$(log_id)", [&] { return ++calls, std::u16string(u"42"); }},
        {u"$(OS.Platform)", [] { return std::u16string(u"mine"); }},
        {u"$(empty)", [] { return std::u16string(); }},
        // A value holding a macro is inserted as it is.
        {u"$(nested)", [] { return std::u16string(u"$(log_id)"); }},
    };
    std::u16string text = u"ods_performance_$(log_id).tsv";
    r.expand(text, macros);
    EXPECT_EQ(narrow(text), "ods_performance_42.tsv");
    // Four macros are found and three replaced: a producer that returns an empty text counts as
    // having no value, so $(empty) stays. The $(log_id) that $(nested) inserts is left alone, and
    // the one at the end becomes 42.
    text = u"$(OS.Platform)|$(empty)|$(nested)|$(log_id)";
    r.expand(text, macros);
    EXPECT_EQ(narrow(text), "mine|$(empty)|$(log_id)|42");
    EXPECT_EQ(r.last_statistics(), std::make_pair(std::uint64_t{4}, std::uint64_t{3}));
    // One call came from the first text and one from the last macro of the second; the inserted
    // $(log_id) caused none.
    EXPECT_EQ(calls, 2);
    // Producers run only for macros in the text.
    text = u"nothing";
    r.expand(text, macros);
    // No text in this test names a known folder, so the shell was never asked.
    EXPECT_EQ(shell->calls, 0);
    EXPECT_EQ(calls, 2);
}

TEST(CorePathMacros, PlatformFollowsTheDetection) {
    using namespace path_macros_test;
    std::u16string text = u"$(OS.Platform)";
    // An undetected platform still has a text, so the macro is replaced and counted as such
    // instead of staying.
    Keelbase::CommonReplacements failing(nullptr, undetected_os());
    failing.expand(text);
    EXPECT_EQ(narrow(text), "PlatformUnknown");
    EXPECT_EQ(failing.last_statistics(), std::make_pair(std::uint64_t{1}, std::uint64_t{1}));
}

TEST(CorePathMacros, ProgramPathMacros) {
    using namespace path_macros_test;
    std::u16string program = program_path();
    ASSERT_FALSE(program.empty());
    std::size_t slash = program.rfind(u'\\');
    // The folder keeps its closing backslash, which is why $(App.Folder) is followed directly by a
    // file name below.
    std::u16string folder = program.substr(0, slash + 1), file = program.substr(slash + 1);
    Keelbase::CommonReplacements r(std::make_shared<FakeShell>(), windows10_os());
    Orvik::PathHelpers h(nullptr, windows10_os(), std::make_shared<FakeRegistry>());
    // The same expectations run against both expanders, first CommonReplacements and then
    // PathHelpers.
    for (int which = 0; which < 2; ++which) {
        auto expand = [&](std::u16string t) {
            if (which == 0)
                r.expand(t);
            else
                h.expand(t);
            return narrow(t);
        };
        EXPECT_EQ(expand(u"$(App.Folder)vyrcore.dll"), narrow(folder + u"vyrcore.dll"));
        EXPECT_EQ(expand(u"$(App.Path)"), narrow(program));
        EXPECT_EQ(expand(u"$(App.Binary)"), narrow(file));
        // The name ends before the last dot. For a program without an extension rfind returns
        // npos, and substr then takes the whole file name.
        EXPECT_EQ(expand(u"[$(App.Name)]"), narrow(u"[" + file.substr(0, file.rfind(u'.')) + u"]"));
    }
}

TEST(CorePathMacros, KnownFoldersAreTheMappedFolders) {
    using namespace path_macros_test;
    halvo::testing::PrivateRoot root;
    Keelbase::CommonReplacements r(nullptr, windows10_os());
    // The bars are plain text that keeps the three folders apart in the result.
    std::u16string text = u"$(FOLDERID_ProgramData)\\Tarvex|$(FOLDERID_ProgramFiles)|$(FOLDERID_ProgramFilesCommonX86)";
    r.expand(text);
    EXPECT_EQ(narrow(text), narrow(win_of(host::paths::data_dir()) + u"\\Tarvex|" + win_of(host::paths::install_dir()) +
                                   u"|" + win_of(host::paths::install_dir() / "common")));
    EXPECT_EQ(r.last_statistics(), std::make_pair(std::uint64_t{3}, std::uint64_t{3}));
}

TEST(CorePathMacros, LoaderExpanderReadsTheBusModuleFolder) {
    using namespace path_macros_test;
    auto reg = std::make_shared<FakeRegistry>();
    // The test keeps its own pointer to the registry, so it can add and change values after the
    // expander is built.
    Orvik::PathHelpers h(nullptr, windows10_os(), reg);
    std::u16string text = u"$(Nodvex.InstallDir)\\MessageBus.dll";
    h.expand(text);
    EXPECT_EQ(narrow(text), "$(Nodvex.InstallDir)\\MessageBus.dll");  // no value: stays
    reg->values[u"SOFTWARE\\TARVEX\\NODVEX|Install Dir"] = u"C:\\opt\\nodvex";
    // The second value holds another folder, so the check below would notice if the 32-bit name
    // were read.
    reg->values[u"SOFTWARE\\TARVEX\\NODVEX|Install Dir32"] = u"C:\\opt\\nodvex32";
    text = u"$(Nodvex.InstallDir)\\MessageBus.dll";
    h.expand(text);
    EXPECT_EQ(narrow(text), "C:\\opt\\nodvex\\MessageBus.dll");  // not a WOW64 process
    // Read again on every expansion.
    reg->values[u"SOFTWARE\\TARVEX\\NODVEX|Install Dir"] = u"D:\\elsewhere";
    text = u"$(Nodvex.InstallDir)";
    h.expand(text);
    EXPECT_EQ(narrow(text), "D:\\elsewhere");
    // An unknown macro stays and does not stop the expansion of the one after it.
    text = u"$(Unknown.Macro)$(OS.Platform)";
    h.expand(text);
    EXPECT_EQ(narrow(text), "$(Unknown.Macro)x64");
}

TEST(CorePathMacros, SplitsTheProgramPath) {
    using Keelbase::internal::PathParts;
    struct Case {
        std::u16string path;
        bool ok;
        // A null name means that the name is not compared, as in the row with 256 characters.
        const char16_t *drive, *folder, *name, *ext;
    };
    // The extension starts at the last dot of the file name, so the dot in a.b does not count and
    // x.tar.gz gives .gz. A network path has no drive. A name of 256 characters is accepted and
    // one of 257 refused; the last row fails on its folder, 258 characters with both backslashes.
    const Case cases[] = {
        {u"C:\\opt\\halvo\\VyrAVSvc.exe", true, u"C:", u"\\opt\\halvo\\", u"VyrAVSvc", u".exe"},
        {u"C:\\a.b\\noext", true, u"C:", u"\\a.b\\", u"noext", u""},
        {u"\\\\server\\share\\x.tar.gz", true, u"", u"\\\\server\\share\\", u"x.tar", u".gz"},
        {u"C:name.txt", true, u"C:", u"", u"name", u".txt"},
        {u"C:\\" + std::u16string(256, u'n'), true, u"C:", u"\\", nullptr, u""},
        {u"C:\\" + std::u16string(257, u'n'), false, u"", u"", u"", u""},
        {u"C:\\" + std::u16string(256, u'd') + u"\\x", false, u"", u"", u"", u""},
    };
    for (const Case& c : cases) {
        PathParts p;
        // A leftover value shows that the split clears the drive too, when the path has none and
        // when it is refused.
        p.drive = u"stale";
        EXPECT_EQ(Keelbase::internal::split_module_path(c.path, p), c.ok) << path_macros_test::narrow(c.path);
        EXPECT_EQ(p.drive, c.drive);
        EXPECT_EQ(p.folder, c.folder);
        if (c.name) {
            EXPECT_EQ(p.name, c.name);
        }
        EXPECT_EQ(p.extension, c.ext);
    }
}
