/*
 * Checks the helpers that load libraries under Windows-style names, using real shared libraries
 * from the staging tree and the test fixtures. Loading goes by full path, by bare name from the
 * install folder, or through a wrapper object that ties the library to its own lifetime. The path
 * and name rules behind this are tested on strings alone. The exit list runs in a child process,
 * since its effect shows when a process ends.
 */
#include "platform/core/library_wrappers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "host/win/errors.h"
#include "platform/core/tests/loading_test_support.h"

namespace library_wrappers_test {

namespace fs = std::filesystem;
using namespace loading_test_support;

TEST(LibraryWrappers, FullFilePathsNeedRootNameFileNameAndExtension) {
    // A drive or server share is required, but not a folder: "C:file.dll" passes, while
    // "\dir\file.dll" has no drive and fails. In ".dll" the dot starts the name, so it has no
    // extension.
    struct {
        const char16_t* path;
        bool full;
    } cases[] = {
        {u"C:\\dir\\file.dll", true},     {u"C:file.dll", true},
        {u"\\\\server\\share\\x.dll", true}, {u"C:/dir/file.dll", true},
        {u"file.dll", false},             {u"C:\\dir\\file", false},
        {u"C:\\dir\\", false},            {u"\\dir\\file.dll", false},
        {u"C:", false},                   {u"C:\\", false},
        {u"C:\\dir\\.dll", false},        {u"C:\\dir\\..", false},
        {u"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Keelbase::is_full_file_path(c.path), c.full) << narrow(c.path);
    EXPECT_FALSE(Keelbase::is_full_file_path(nullptr));
}

TEST(LibraryWrappers, OnlyFullPathsAreLoadedAndTheLastErrorIsLeftAlone) {
    // A marker value, so that a change of the last error by any of the three refused calls would
    // show.
    SetLastError(1234);
    EXPECT_EQ(Keelbase::load_library_by_path(u"libvyrdwta.so"), nullptr);
    EXPECT_EQ(Keelbase::load_library_full_path(u"vyrdwta", nullptr, 0), nullptr);
    EXPECT_EQ(Keelbase::load_library_full_path(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), 1234u);
    HMODULE h = Keelbase::load_library_by_path(wide(staging() / "vyrdwta.dll").c_str());
    ASSERT_NE(h, nullptr);
    FreeLibrary(h);
}

TEST(LibraryWrappers, SystemFolderLoadsComeFromTheInstallFolder) {
    halvo::testing::PrivateRoot root;  // HALVO_INSTALL is the staging tree
    HMODULE h = Keelbase::load_library_by_name(u"vyrhida.dll");
    ASSERT_NE(h, nullptr);
    char16_t buf[4096];
    DWORD n = GetModuleFileNameW(h, buf, 4096);
    // The module reports the file really loaded, libvyrhida.so for vyrhida.dll. The expected path
    // is made canonical so that links in the staging path do not spoil the comparison.
    EXPECT_EQ(std::u16string(buf, n), wide(fs::canonical(staging() / "libvyrhida.so")));
    FreeLibrary(h);
    EXPECT_EQ(Keelbase::load_library_by_name(nullptr), nullptr);
    EXPECT_EQ(Keelbase::load_library_by_name(u"nosuchlibrary.dll"), nullptr);
    EXPECT_TRUE(Keelbase::set_default_dll_directories());
}

TEST(LibraryWrappers, ModuleFilePathsFollowTheLoadersNames) {
    // A .dll ending in either case becomes .so with "lib" put in front of the name. Names with
    // another ending come back unchanged.
    EXPECT_EQ(Keelbase::module_file_path(u"C:\\opt\\halvo\\vyrdwta.dll"), u"C:\\opt\\halvo\\libvyrdwta.so");
    EXPECT_EQ(Keelbase::module_file_path(u"C:\\opt\\halvo\\MessageBus.DLL"), u"C:\\opt\\halvo\\libMessageBus.so");
    EXPECT_EQ(Keelbase::module_file_path(u"C:\\opt\\halvo\\libx.so"), u"C:\\opt\\halvo\\libx.so");
    EXPECT_EQ(Keelbase::module_file_path(u"trusted.js"), u"trusted.js");
}

TEST(LibraryWrappers, WrapperCallsAddRefOnLoadAndReleaseBeforeFreeing) {
    halvo::testing::TempDir dir;
    // The copy sits in this test's own folder, so the counters read below belong to it alone.
    copy_library(kFixtures / "libCoreTestMui.so", dir / "libmui.so");
    std::u16string path = wide(dir / "mui.dll");
    // A second load of our own keeps the library's counters alive past the wrapper.
    HMODULE keep = LoadLibraryExW(path.c_str(), nullptr, 0);
    ASSERT_NE(keep, nullptr);
    using Count = std::uint32_t (*)();
    auto add_refs = reinterpret_cast<Count>(GetProcAddress(keep, "CoreTestMuiAddRefs"));
    auto releases = reinterpret_cast<Count>(GetProcAddress(keep, "CoreTestMuiReleases"));
    {
        Keelbase::CDllWrapperBase w;
        SetLastError(77);
        EXPECT_EQ(w.LoadDll(path.c_str()), 0u);
        EXPECT_EQ(GetLastError(), 77u);
        EXPECT_EQ(w.module(), keep);
        // No other.dll exists in the folder, so success here means that no second load was tried.
        EXPECT_EQ(w.LoadDll(wide(dir / "other.dll").c_str()), 0u);  // the held library stays
        EXPECT_EQ(add_refs(), 1u);
        EXPECT_EQ(releases(), 0u);
    }
    // The wrapper's destructor has called Release once. The function pointer is still valid
    // because keep holds the library, so FreeLibrary has to come after this check.
    EXPECT_EQ(releases(), 1u);
    FreeLibrary(keep);

    struct Refusing : Keelbase::CDllWrapperBase {
        DWORD PreLoadCheck() override { return ERROR_ACCESS_DENIED; }
    } refusing;
    // The path is one that loads, so only the check can have stopped it, and its error code is
    // passed on unchanged.
    EXPECT_EQ(refusing.LoadDll(path.c_str()), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(refusing.module(), nullptr);
    Keelbase::CDllWrapperBase missing;
    EXPECT_EQ(missing.LoadDll(wide(dir / "missing.dll").c_str()), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(LibraryWrappersIntegration, ExitListRunsNewestFirstAtExit) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The list runs when the process exits, so a child does the exiting and sends what happens
    // through the pipe.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        for (char c : {'1', '2', '3'})
            Keelbase::singleton_exit_list::push([fd = fds[1], c] { (void)!write(fd, &c, 1); });
        // std::exit runs the exit handlers; _exit would skip them and leave the pipe empty.
        std::exit(0);
    }
    // The parent must close its own writing end, or read would never see the end of the data and
    // the loop would hang.
    close(fds[1]);
    std::string got;
    char buf[8];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(got, "321");
}

TEST(LibraryWrappers, TickCountIsMillisecondsSinceTheUnixEpoch) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    auto t = static_cast<long long>(Keelbase::tick_count_ms());
    // The two clocks are read one after the other, so up to a second of difference is allowed.
    EXPECT_LT(std::llabs(t - now), 1000);
}

}  // namespace library_wrappers_test
