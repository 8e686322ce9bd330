/*
 * Checks the folder lookups at two levels: the Linux paths that the host::paths functions give,
 * and the Windows paths, result codes and item lists that the shell calls make of them. The tests
 * steer the lookups through environment variables, which Env sets and puts back at the end of a
 * scope. Expected Windows paths mostly come from win_of, so they follow the drive map in use. The
 * environment and the token resolver belong to the whole process, so a test has to undo what it
 * sets or the next one sees it.
 */
#include <cstdlib>

#include "host/path/drives.h"
#include "host/paths/known_folders.h"
#include "host/paths/paths.h"
#include "host/paths/shell.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace known_folders_test {
namespace fs = std::filesystem;

std::u16string win_of(const fs::path& p) {
    std::error_code ec;
    // A failed mapping is recorded by the EXPECT below but does not stop the test; the caller then
    // compares with whatever text came back.
    host::WinPath w = host::path::to_windows(host::LinuxPath(p), ec);
    EXPECT_FALSE(ec) << p;
    return w.str();
}

// Sets an environment variable for the scope.
struct Env {
    std::string name;
    // Empty when the variable was not set before, which differs from set to an empty text: the
    // destructor unsets it in the first case and writes the old value back in the second.
    std::optional<std::string> old;
    Env(const char* n, const std::string& v) : name(n) {
        // The old value is copied before set_env runs, since the pointer from getenv may not
        // outlive a change of the environment.
        if (const char* o = std::getenv(n)) old = o;
        halvo::testing::set_env(n, v.c_str());
    }
    ~Env() {
        if (old)
            halvo::testing::set_env(name.c_str(), old->c_str());
        else
            halvo::testing::set_env(name.c_str(), std::nullopt);
    }
};

// Gives the path as a string, or an empty one when the call leaves the pointer null, so one
// comparison covers success and failure. The pointer starts as null and the memory goes back
// through std::free, which matches the C allocator and accepts null.
std::u16string known(const KNOWNFOLDERID& id, DWORD flags, HRESULT* hr_out = nullptr, HANDLE token = nullptr) {
    PWSTR p = nullptr;
    HRESULT hr = SHGetKnownFolderPath(id, flags, token, &p);
    if (hr_out) *hr_out = hr;
    std::u16string s = p ? std::u16string(p) : std::u16string();
    std::free(p);
    return s;
}
}  // namespace known_folders_test

TEST(KnownFolders, UserDirsFile) {
    // Each line tries one rule of the parser: a path below $HOME, an absolute path, a relative
    // one, $HOME alone, a longer key that begins like a wanted one, and a value without its
    // closing quote.
    const char* text =
        "# written by xdg-user-dirs-update\n"
        "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
        "XDG_DOCUMENTS_DIR=\"/data/docs\"\n"
        "XDG_MUSIC_DIR=\"relative/not/allowed\"\n"
        "XDG_DOWNLOAD_DIR=\"$HOME\"\n"
        "XDG_DOCUMENTS_DIR_EXTRA=\"/x\"\n"
        "XDG_TEMPLATES_DIR=\"$HOME/T\n";
    std::filesystem::path home = "/home/u";
    using host::paths::parse_user_dir;
    EXPECT_EQ(parse_user_dir(text, "DESKTOP", home), std::filesystem::path("/home/u/Schreibtisch"));
    // The key has to match in full: XDG_DOCUMENTS_DIR_EXTRA further down would give /x if a common
    // beginning were enough.
    EXPECT_EQ(parse_user_dir(text, "DOCUMENTS", home), std::filesystem::path("/data/docs"));
    EXPECT_EQ(parse_user_dir(text, "DOWNLOAD", home), home);
    EXPECT_EQ(parse_user_dir(text, "MUSIC", home), std::nullopt);
    // The value lacks its closing quote, so the line counts as if it were not there.
    EXPECT_EQ(parse_user_dir(text, "TEMPLATES", home), std::nullopt);
    EXPECT_EQ(parse_user_dir("", "DESKTOP", home), std::nullopt);
}

TEST(KnownFolders, LinuxLocations) {
    using namespace known_folders_test;
    using host::paths::KnownFolder;
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir cfg("halvo-xdg");
    // Only the desktop is named here, so Documents below has to fall back to its default name
    // under the home folder.
    halvo::testing::write_file(cfg / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    Env xdg("XDG_CONFIG_HOME", cfg.path().string());
    // A relative value must be passed over; LocalAppData below is then expected at .local/share
    // under the home folder.
    Env data("XDG_DATA_HOME", "relative-is-ignored");
    uid_t me = ::geteuid();
    auto home = host::paths::home_dir(me);
    // The checks below dereference home, so the test ends here without one.
    ASSERT_TRUE(home);

    EXPECT_EQ(host::paths::known_folder(KnownFolder::ProgramData, me), root.data());
    EXPECT_EQ(host::paths::known_folder(KnownFolder::ProgramFilesCommon, me), root.install() / "common");
    EXPECT_EQ(host::paths::known_folder(KnownFolder::System, me), root.install());
    EXPECT_EQ(host::paths::known_folder(KnownFolder::Profile, me), *home);
    EXPECT_EQ(host::paths::known_folder(KnownFolder::Desktop, me), *home / "Bureau");
    EXPECT_EQ(host::paths::known_folder(KnownFolder::Documents, me), *home / "Documents");
    EXPECT_EQ(host::paths::known_folder(KnownFolder::RoamingAppData, me), cfg.path());
    EXPECT_EQ(host::paths::known_folder(KnownFolder::Startup, me), cfg.path() / "autostart");
    EXPECT_EQ(host::paths::known_folder(KnownFolder::LocalAppData, me), *home / ".local/share");
    EXPECT_EQ(host::paths::known_folder(KnownFolder::PublicDesktop, me), std::nullopt);
    // The test takes it that no account has this uid, which still fits in 32 bits; without a home
    // there is no desktop either.
    EXPECT_EQ(host::paths::home_dir(4000000000u), std::nullopt);
    EXPECT_EQ(host::paths::known_folder(KnownFolder::Desktop, 4000000000u), std::nullopt);
    EXPECT_EQ(host::paths::current_user(), me);
}

TEST(KnownFolders, ShellCallsGiveWindowsPaths) {
    using namespace known_folders_test;
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir home_cfg("halvo-xdg");
    // An absolute path in the temporary directory keeps the real desktop out of the test. The
    // folder is not made yet, so the first lookup below can fail.
    std::string desk = (home_cfg / "Desk").string();
    halvo::testing::write_file(home_cfg / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + desk + "\"\n");
    Env xdg("XDG_CONFIG_HOME", home_cfg.path().string());

    HRESULT hr = 0;
    EXPECT_EQ(known(FOLDERID_ProgramData, 0, &hr), win_of(root.data()));
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(known(FOLDERID_ProgramFilesCommonX86, 0), win_of(root.install() / "common"));
    EXPECT_EQ(known(FOLDERID_System, 0), win_of(root.install()));

    // A user's folder is checked, created on request, or given unchecked.
    EXPECT_EQ(known(FOLDERID_Desktop, 0, &hr), u"");
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(known(FOLDERID_Desktop, KF_FLAG_DONT_VERIFY, &hr), win_of(desk));
    // The order of these calls matters: after the flag has made the folder, the plain lookup that
    // failed above has to succeed.
    EXPECT_EQ(known(FOLDERID_Desktop, KF_FLAG_CREATE, &hr), win_of(desk));
    EXPECT_TRUE(fs::is_directory(desk));
    EXPECT_EQ(known(FOLDERID_Desktop, 0, &hr), win_of(desk));

    known(FOLDERID_PublicDesktop, 0, &hr);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // An id that names no known folder is a bad argument, unlike PublicDesktop just above, which
    // is known but has no place on Linux.
    known(host::win::make_guid("00000000-0000-0000-0000-000000000001"), 0, &hr);
    EXPECT_EQ(hr, E_INVALIDARG);

    // Other tokens go through the resolver.
    HANDLE token = reinterpret_cast<HANDLE>(0x44);
    known(FOLDERID_Profile, 0, &hr, token);
    EXPECT_EQ(hr, E_INVALIDARG);
    // Before this call the token 0x44 was refused; now it stands for the current user, so the same
    // lookup gives that user's home.
    host::paths::set_token_user_resolver([](HANDLE t) -> std::optional<uid_t> {
        return t == reinterpret_cast<HANDLE>(0x44) ? std::optional<uid_t>(::geteuid()) : std::nullopt;
    });
    EXPECT_EQ(known(FOLDERID_Profile, 0, &hr, token), win_of(*host::paths::home_dir(::geteuid())));
    // An empty function takes the resolver out again, so later tests start without one.
    host::paths::set_token_user_resolver({});

    WCHAR path[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(std::u16string(path), win_of(root.data()));
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x77, nullptr, 0, path), E_INVALIDARG);
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_DESKTOPDIRECTORY, nullptr, 0, path), E_FAIL);

    // With no buffer the call gives the size including the NUL; with a buffer of just that size it
    // gives the length without it, hence need - 1.
    UINT need = GetSystemDirectoryW(nullptr, 0);
    std::u16string sys = win_of(root.install());
    EXPECT_EQ(need, sys.size() + 1);
    // The filler would show up in the comparison below if the call did not write the NUL.
    std::u16string buf(need, u'?');
    EXPECT_EQ(GetSystemDirectoryW(buf.data(), need), need - 1);
    EXPECT_EQ(std::u16string(buf.c_str()), sys);
}

TEST(KnownFolders, PathLongerThanMaxPathFailsCleanly) {
    using namespace known_folders_test;
    halvo::testing::TempDir deep("halvo-deep");
    // The two names add 302 characters with their slashes, past MAX_PATH (260), while each name
    // alone stays below the 255 bytes Linux allows.
    std::string root = deep.path().string() + "/" + std::string(200, 'r') + "/" + std::string(100, 's');
    Env r("HALVO_ROOT", root);
    WCHAR path[MAX_PATH];
    // Starts as non-empty text, so the check for 0 below proves that the failing call emptied the
    // buffer.
    path[0] = u'x';
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path),
              HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_EQ(path[0], 0);
    HRESULT hr = 0;
    EXPECT_GT(known(FOLDERID_ProgramData, 0, &hr).size(), static_cast<std::size_t>(MAX_PATH));  // no such limit here
    EXPECT_EQ(hr, S_OK);
}

// The Default User's profile is a name under the users' folder: given without a check
// even though it does not exist, and never made (not even when asked to create).
TEST(KnownFolders, DefaultUserProfileIsNamedNotMade) {
    using namespace known_folders_test;
    const HANDLE default_user = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
    const fs::path profile = fs::path("/home") / "Default";
    // If the folder were already there, the last check, that nothing made it, would prove nothing.
    ASSERT_FALSE(fs::exists(profile)) << "the test needs a machine without " << profile;
    EXPECT_EQ(host::paths::default_user_profile(), profile);
    HRESULT hr = 0;
    EXPECT_EQ(known(FOLDERID_Profile, 0, &hr, default_user), u"C:\\home\\Default");
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(known(FOLDERID_Profile, KF_FLAG_CREATE, &hr, default_user), u"C:\\home\\Default");
    WCHAR path[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROFILE | CSIDL_FLAG_CREATE, default_user, 0, path), S_OK);
    EXPECT_EQ(std::u16string(path), u"C:\\home\\Default");
    EXPECT_FALSE(fs::exists(profile));
    // Other folders have no Default User.
    known(FOLDERID_Desktop, KF_FLAG_DONT_VERIFY, &hr, default_user);
    // The check for existence is switched off in this call, so the error comes from the token and
    // not from a missing folder.
    EXPECT_EQ(hr, E_INVALIDARG);
}

TEST(KnownFolders, FolderLocationItemLists) {
    using namespace known_folders_test;
    halvo::testing::PrivateRoot root;
    const HANDLE default_user = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
    struct Case {
        int csidl;
        HANDLE token;
        HRESULT hr;
        std::u16string path;
    } cases[] = {
        {CSIDL_PROFILE, default_user, S_OK, u"C:\\home\\Default"},
        {CSIDL_COMMON_APPDATA, nullptr, S_OK, win_of(root.data())},
        {CSIDL_COMMON_DESKTOPDIRECTORY, nullptr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u""},
        {0x77, nullptr, E_INVALIDARG, u""},
        {CSIDL_APPDATA, default_user, E_INVALIDARG, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.csidl);
        // Starts as a pointer that is not null, so the failing rows prove that the call itself
        // sets it to null.
        PIDLIST_ABSOLUTE list = reinterpret_cast<PIDLIST_ABSOLUTE>(1);
        EXPECT_EQ(SHGetFolderLocation(nullptr, c.csidl, c.token, 0, &list), c.hr);
        WCHAR path[MAX_PATH];
        path[0] = u'x';
        if (c.hr == S_OK) {
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(SHGetPathFromIDListW(list, path), TRUE);
            EXPECT_EQ(std::u16string(path), c.path);
        } else {
            EXPECT_EQ(list, nullptr);
            // The failing rows also use their null list to check that a null list gives FALSE and
            // an empty text.
            EXPECT_EQ(SHGetPathFromIDListW(list, path), FALSE);
            EXPECT_EQ(path[0], 0);
        }
        // Runs for the failing rows too, so ILFree is called with null as well.
        ILFree(list);
    }
    EXPECT_EQ(SHGetFolderLocation(nullptr, CSIDL_PROFILE, nullptr, 0, nullptr), E_INVALIDARG);
}

// A path longer than MAX_PATH fits an item list but not the caller's buffer.
TEST(KnownFolders, ItemListPathLongerThanMaxPath) {
    using namespace known_folders_test;
    halvo::testing::TempDir deep("halvo-deep");
    std::string root = deep.path().string() + "/" + std::string(200, 'r') + "/" + std::string(100, 's');
    Env r("HALVO_ROOT", root);
    PIDLIST_ABSOLUTE list = nullptr;
    ASSERT_EQ(SHGetFolderLocation(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, &list), S_OK);
    // The extra element past MAX_PATH is a guard: it must still hold its mark after the call,
    // which shows that nothing was written past the size promised.
    WCHAR path[MAX_PATH + 1];
    path[MAX_PATH] = u'!';
    EXPECT_EQ(SHGetPathFromIDListW(list, path), FALSE);
    EXPECT_EQ(path[0], 0);
    EXPECT_EQ(path[MAX_PATH], u'!');
    ILFree(list);
}
