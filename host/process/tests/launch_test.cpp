/*
 * Starts real programs through the Windows process calls and judges them mostly by exit code:
 * small shell commands test their own folder, environment or ids and exit with a number the test
 * expects. The helper run() folds launch failures into the same return value, so one comparison
 * covers both outcomes. Around that, the tests cover splitting command lines, mapping Windows
 * program names to files, listing processes and modules, and keeping the registry's profile list
 * in step with the users.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "host/process/launch.h"
#include "host/process/profile_list.h"
#include "host/process/psapi.h"
#include "host/process/token.h"
#include "host/registry/registry.h"
#include "host/sync/sync.h"
#include "testing/testing.h"

namespace launch_test {

TEST(CommandLine, SplitsAsWindowsDoes) {
    struct Case {
        std::u16string line;
        std::vector<std::u16string> words;
    };
    // The first word follows a rule of its own. In the third case the space ends the program name
    // although a quote came before it; the rest, y" z, then opens a quote after y that runs to the
    // end, which gives "y z". An empty line still yields one empty word.
    const Case cases[] = {
        {u"prog a b", {u"prog", u"a", u"b"}},
        {u"\"C:\\Program Files\\x.exe\" \"a b\" c", {u"C:\\Program Files\\x.exe", u"a b", u"c"}},
        {u"C:\\dir\\\"x y\" z", {u"C:\\dir\\\"x", u"y z"}},  // the program name takes no escapes
        {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},                       // 3 backslashes, quote: one backslash and a quote
        {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},                     // 2 backslashes, quote: one backslash, quote opens
        {u"p a\\b", {u"p", u"a\\b"}},                               // backslashes without a quote stay
        {u"p \"a\"\"b\"", {u"p", u"a\"b"}},                         // "" inside quotes is a quote
        {u"p \"\"", {u"p", u""}},
        {u"", {u""}},
    };
    for (auto& c : cases) EXPECT_EQ(host::process::split_command_line(c.line), c.words) << std::string(c.line.begin(), c.line.end());
}

// Returns the child's exit code, or 0xFFFF0000 combined with the last error if nothing was
// started: a missing file (error 2) gives 0xFFFF0002. Exit codes of Linux programs stay within 0
// to 255, so the two cannot be confused. The line is taken by value because the call wants a
// writable buffer.
DWORD run(HANDLE token, const char16_t* app, std::u16string line, void* env = nullptr, const char16_t* cwd = nullptr,
          DWORD flags = 0) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessAsUserW(token, app, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS | flags, env, cwd,
                              &si, &pi))
        return 0xFFFF0000u | GetLastError();
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

TEST(LaunchAsUser, RunsWithEnvironmentFolderAndArguments) {
    auto me = host::process::user_credentials(::geteuid());
    ASSERT_TRUE(me);
    host::sync::UniqueHandle token(host::process::make_token(*me));
    // Each entry ends with a zero and the block with one more; the literal's own terminator
    // supplies that last one.
    const char16_t env[] = u"FOO=5\0OTHER=x\0";
    // The application name picks the program, so the line's first word is only what the shell sees
    // as its name. Exit code 9 marks a wrong folder; otherwise the code is FOO's value, 5, which
    // proves the block arrived.
    EXPECT_EQ(run(token.get(), u"C:\\usr\\bin\\bash", u"sh -c \"[ \\\"$PWD\\\" = /tmp ] || exit 9; exit $FOO\"", (void*)env,
                  u"C:\\tmp", CREATE_UNICODE_ENVIRONMENT),
              5u);
    // Without an application name the command line's first word is the program.
    EXPECT_EQ(run(token.get(), nullptr, u"C:\\usr\\bin\\bash -c \"exit 3\""), 3u);
    // The inherited environment, without the parent's claim on a bus name.
    halvo::testing::set_env("HALVO_LAUNCH_TEST", "6");
    halvo::testing::set_env("HALVO_BUS_SERVICE", "VyrAVSvc");
    // ${NAME+x} expands to x if the variable is set at all, even to nothing, so code 9 means the
    // name was passed on. Code 6 shows that the rest of the parent's environment was.
    EXPECT_EQ(run(token.get(), nullptr, u"C:\\usr\\bin\\bash -c \"[ -z \\\"${HALVO_BUS_SERVICE+x}\\\" ] || exit 9; exit $HALVO_LAUNCH_TEST\""),
              6u);
    halvo::testing::set_env("HALVO_BUS_SERVICE", std::nullopt);
    halvo::testing::set_env("HALVO_LAUNCH_TEST", std::nullopt);
    EXPECT_EQ(run(token.get(), u"C:\\no\\such\\program", u"x"), 0xFFFF0000u | ERROR_FILE_NOT_FOUND);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The handle is a live one but of the wrong kind, so the refusal comes from its type.
    EXPECT_EQ(run(event, u"C:\\usr\\bin\\bash", u"sh"), 0xFFFF0000u | ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

TEST(LaunchAsCaller, WindowsProgramNamesAreTheirFiles) {
    struct Case {
        std::u16string windows, file;
    };
    // An .exe ending is dropped and a .dll ending becomes lib...so, in either case of letters. A
    // name that is nothing but the ending stays, as does one where .exe is not at the end.
    const Case cases[] = {{u"VyrAVSvc.exe", u"VyrAVSvc"}, {u"zhsinfo.EXE", u"zhsinfo"}, {u"orqres.dll", u"liborqres.so"},
                          {u"orqres.DLL", u"liborqres.so"}, {u"sh", u"sh"}, {u".exe", u".exe"}, {u"a.exe.txt", u"a.exe.txt"}};
    for (auto& c : cases) EXPECT_EQ(host::process::image_file_name(c.windows), c.file);

    // "X.exe" in another case than the file's, hidden and detached as the installer starts it.
    halvo::testing::TempDir dir;
    // The file is "Runme" and the command asks for "RUNME.exe", so the launch works only if the
    // ending is dropped and the case ignored as well.
    std::filesystem::copy_file("/bin/sh", dir.path() / "Runme");
    std::u16string folder = u"C:" + dir.path().u16string();
    std::replace(folder.begin(), folder.end(), u'/', u'\\');
    std::u16string line = u"\"" + folder + u"\\RUNME.exe\" -c \"exit 7\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // Without this flag the wShowWindow value below would not count.
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS | DETACHED_PROCESS,
                               nullptr, nullptr, &si, &pi))
        << GetLastError();
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // The folder exists and only the file is absent, so the error has to come from the search for
    // the program.
    std::u16string missing = u"\"" + folder + u"\\absent.exe\"";
    EXPECT_FALSE(CreateProcessW(nullptr, missing.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(RootLaunchAsUser, ChildTakesTheTokensUser) {
    HALVO_REQUIRE_ROOT();
    auto nobody = host::process::user_credentials(65534);
    if (!nobody) GTEST_SKIP() << "no user 65534";
    host::sync::UniqueHandle token(host::process::make_token(*nobody));
    // The group is looked up by the shell because its number for this user differs between
    // systems. Code 4 needs both ids to match; any mismatch ends in 1.
    EXPECT_EQ(run(token.get(), u"C:\\usr\\bin\\bash", u"sh -c \"[ $(id -u) = 65534 ] && [ $(id -g) = " +
                                                   std::u16string(u"$(id -g nobody)") + u" ] && exit 4; exit 1\""),
              4u);
}

TEST(ProcessList, ListsThisProcessAndItsModules) {
    std::vector<DWORD> ids(4096);
    DWORD bytes = 0;
    ASSERT_TRUE(K32EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes));
    // The call reports bytes, not entries: 300 processes come back as 1200 bytes, and dividing by
    // the entry size of 4 gives the count.
    ids.resize(bytes / sizeof(DWORD));
    EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<DWORD>(::getpid())), ids.end());
    // A buffer of one entry is filled: the caller must ask again.
    DWORD one = 0;
    ASSERT_TRUE(K32EnumProcesses(&one, sizeof one, &bytes));
    EXPECT_EQ(bytes, sizeof one);

    DWORD needed = 0;
    // The first call has no buffer and only asks for the size; the second passes that size in and
    // gets it back through the same variable.
    ASSERT_TRUE(K32EnumProcessModulesEx(GetCurrentProcess(), nullptr, 0, &needed, LIST_MODULES_ALL));
    ASSERT_GE(needed, 2 * sizeof(HMODULE));  // the program and at least the C library
    std::vector<HMODULE> mods(needed / sizeof(HMODULE));
    ASSERT_TRUE(K32EnumProcessModulesEx(GetCurrentProcess(), mods.data(), needed, &needed, LIST_MODULES_ALL));
    EXPECT_NE(mods[0], nullptr);
}

TEST(ProfileList, WrittenFromUsersAndStaleOnesRemoved) {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir homes;
    std::filesystem::create_directories(homes / "ann");
    // Three users are written first so that the second call, which names only 1000, has entries
    // for 0 and 1001 to remove.
    ASSERT_EQ(host::process::write_profile_list({{0, "/root"}, {1000, (homes / "ann").string()}, {1001, "/x"}}), 0u);
    // Someone else's subkey stays; ours follow the users.
    HKEY list = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, host::process::kProfileListKey, 0, KEY_ALL_ACCESS, &list), 0);
    HKEY other = nullptr;
    ASSERT_EQ(RegCreateKeyExW(list, u"S-1-5-21-1-2-3-500", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &other, nullptr), 0);
    RegCloseKey(other);
    ASSERT_EQ(host::process::write_profile_list({{1000, (homes / "ann").string()}}), 0u);
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // The size goes in as the buffer's capacity and comes out as the name's length without the
        // terminator, so it has to be set again for every key.
        DWORD size = 256;
        if (RegEnumKeyExW(list, i, name, &size, nullptr, nullptr, nullptr, nullptr) != 0) break;
        names.emplace_back(name, size);
    }
    // Enumeration order is not part of the check. Sorted as text, S-1-22 comes before S-1-5
    // because '2' is less than '5'.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"S-1-22-1-1000", u"S-1-5-21-1-2-3-500"}));
    WCHAR path[512];
    // This size is in bytes, 1024 here, whereas the key enumeration above counts characters.
    DWORD size = sizeof path;
    ASSERT_EQ(RegGetValueW(list, u"S-1-22-1-1000", u"ProfileImagePath", RRF_RT_REG_SZ, nullptr, path, &size), 0);
    // The stored path is in Windows form: /tmp/h/ann is expected as C:\tmp\h\ann.
    std::string want = "C:" + (homes / "ann").string();
    std::replace(want.begin(), want.end(), '/', '\\');
    EXPECT_EQ(std::u16string(path), std::u16string(want.begin(), want.end()));
    RegCloseKey(list);
}

}  // namespace launch_test
