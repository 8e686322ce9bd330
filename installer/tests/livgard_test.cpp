// The behaviour scanner's preparation against the shipped engine updater library
// (libegxupdate.so) and the behaviour scanner's content packages, on a private root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "host/engine/egxupdate.h"
#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "installer/livgard.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Installer/tests/service_env.h"
#include "service/behaviour/livgard_engine.h"
#include "service/onaccess/livgard.h"
#include "testing/testing.h"

namespace livgard_test {

namespace fs = std::filesystem;
using halvo::testing::TempDir;

// The settings and the functions under test hold Windows paths, so expected values pass through
// here. The path must have a Windows form, since the result is dereferenced directly.
std::u16string win_form(const fs::path& p) { return *host::trust::system_path_from_linux(p); }

// The signed updater library of the build, copied with its signature (or with one byte of
// it changed).
void copy_updater(const fs::path& to, bool tampered = false) {
    const fs::path staged = halvo::testing::staging_install_dir() / "update/libegxupdate.so";
    // A fatal assertion in a helper ends the helper alone: the calling test goes on and fails
    // later for want of the library.
    ASSERT_TRUE(fs::exists(staged)) << "build the target egxupdate";
    std::string bytes = halvo::testing::read_file(staged);
    // Flipping the lowest bit of the middle byte keeps the length, and the signature is still
    // copied as it was, so the two no longer match.
    if (tampered) bytes[bytes.size() / 2] ^= 1;
    fs::create_directories(to);
    halvo::testing::write_file(to / "libegxupdate.so", bytes);
    // The += works on a temporary copy and adds no separator, giving "libegxupdate.so.sig" and
    // leaving the staged path unchanged.
    fs::copy_file(fs::path(staged) += ".sig", to / "libegxupdate.so.sig", fs::copy_options::overwrite_existing);
}

// A private root whose install tree holds the behaviour scanner's packages the case asks
// for, and whose suite platform folder holds the updater library.
struct Install {
    // Declared first, so it is in place before the constructor writes settings and is destroyed
    // last, after the two folders and the log lines.
    halvo::testing::PrivateRoot root;
    TempDir install{"halvo-inst-tree"}, platform{"halvo-inst-qsc"};
    std::vector<std::u16string> lines;

    // With updater_in_platform false, neither the library nor the "Install Dir" setting of the
    // platform folder is written, which leaves a case free to name the folder in its own way.
    explicit Install(bool dynamic = true, bool static_content = true, bool updater_in_platform = true) {
        const auto stage = win_form(halvo::testing::staging_install_dir());
        service_env::set_string(u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir", stage);  // settings store
        // From here on the packages are looked up in this object's tree, which is why package()
        // builds its paths under the same folder.
        halvo::testing::set_env("HALVO_INSTALL", install.path().c_str());  // the root restores it
        // Plain text is enough for the cases that check paths. The uninstall cases, which load the
        // scanner, name the staged "rc.dat" instead.
        if (dynamic) halvo::testing::write_file(package(kEgxBehaviourDynamicContent) / "rc.dat", "library");
        if (static_content) halvo::testing::write_file(package(kEgxBehaviourStaticContent) / "sm.dat", "model");
        if (updater_in_platform) {
            copy_updater(platform.path() / "update");
            service_env::set_string(u"SOFTWARE\\Tarvex\\Qsc", u"Install Dir", win_form(platform.path()));
        }
        // The sink holds this object's address, so an Install must stay where it was built.
        halvo::kol_log::set_sink([this](DWORD, std::u16string_view text) { lines.emplace_back(text); });
    }
    // A destructor's body runs before the members are destroyed, so the sink is gone before the
    // vector it appends to.
    ~Install() { halvo::kol_log::set_sink({}); }

    // A package folder is named by its id in eight upper-case hex digits, padded with zeros:
    // 0xD001A becomes "000D001A". Eight digits and the terminator fit the buffer.
    fs::path package(std::uint32_t id) const {
        char name[16];
        std::snprintf(name, sizeof name, "%08X", id);
        return install.path() / "engine/packages" / name;
    }
    bool logged(std::u16string_view text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::u16string::npos) return true;
        return false;
    }
    // An unset setting comes back as nullopt, so a case can tell "not written" from "written
    // empty".
    static std::optional<std::u16string> text_setting(const char16_t* name) {
        halvo::setting_value v;
        if (!halvo::yss_kol_settings_persistence().GetValue(name, v)) return std::nullopt;
        return v.string;
    }
    // Read through the fetcher, where a negative status means no value. The result has three
    // states: unset, false and true.
    static std::optional<bool> bool_setting(const char16_t* name) {
        auto r = halvo::make_kol_settings_fetcher()->get_bool(name);
        if (r.status < 0) return std::nullopt;
        return r.value;
    }
    static void content_version(DWORD major, DWORD minor) {
        service_env::set_dword(u"SOFTWARE\\Tarvex\\Corvexa\\DS\\DS", u"dwContentMajorVersion", major);
        service_env::set_dword(u"SOFTWARE\\Tarvex\\Corvexa\\DS\\DS", u"dwContentMinorVersion", minor);
    }
};

// Sets a file's last write time to a FILETIME value (100 ns since 1601).
void set_filetime(const fs::path& p, std::uint64_t filetime) {
    // The value must not lie before 1970, as the unsigned subtraction would wrap. For
    // 0x01DA000000000000 the difference is 16974402960850944: 1697440296 whole seconds and 850944
    // units of 100 ns, which make 85094400 ns.
    const std::uint64_t since_1970 = filetime - 116444736000000000ull;
    timespec times[2] = {{static_cast<time_t>(since_1970 / 10000000), static_cast<long>(since_1970 % 10000000) * 100},
                         {static_cast<time_t>(since_1970 / 10000000), static_cast<long>(since_1970 % 10000000) * 100}};
    // The first entry is the access time and the second the write time. Both get the same value.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

}  // namespace livgard_test

using namespace livgard_test;

// Each case sets the product key and the content version, runs the step on a fresh root and reads
// the settings back. The step returns 0 even where it writes no path, so the settings alone show
// what it decided.
TEST(LivgardScannerInstall, WritesTheContentPathsOnlyForCdInstallsWithFullContent) {
    enum class Key { none, no_value, web, cd };
    struct Case {
        const char* what;
        // "none" leaves the product key out altogether, while "no_value" makes the key without
        // "IsCDInstall". The two lead to opposite results.
        Key key;
        DWORD major, minor;  // the content version; 0.5 is OEM content
        bool static_content;
        // "paths" expects the dynamic content's path; "static_path" expects the static one and the
        // upgrade flag cleared.
        bool paths, static_path;
    } cases[] = {
        {"web install", Key::web, 1, 1, true, false, false},
        {"no IsCDInstall value: a web install", Key::no_value, 1, 1, true, false, false},
        {"unreadable product key: a CD install", Key::none, 1, 1, true, true, true},
        {"CD install with OEM content", Key::cd, 0, 5, true, false, false},
        {"CD install", Key::cd, 1, 1, true, true, true},
        {"CD install, static content missing", Key::cd, 1, 1, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Install install(true, c.static_content);
        Install::content_version(c.major, c.minor);
        // Writing some other value creates the key, so what is missing is the value and not the
        // key.
        if (c.key == Key::no_value) service_env::set_string(u"Software\\Tarvex\\VyrAV", u"InstallDir", u"C:\\opt");
        if (c.key == Key::web || c.key == Key::cd)
            service_env::set_dword(u"Software\\Tarvex\\VyrAV", u"IsCDInstall", c.key == Key::cd ? 1 : 0);
        // The flag starts as true, so a false afterwards can come from the step alone.
        ASSERT_GE(halvo::make_kol_settings_fetcher()->set_bool(u"product_upgrade_require_dat_update", true), 0);

        EXPECT_EQ(halvo::installer::initialize_livgard_scanner().Install(), 0);

        const std::u16string folder = win_form(install.install.path() / "engine/packages");
        // Comparing with nullopt demands that the setting does not exist; an empty text would
        // fail.
        EXPECT_EQ(Install::text_setting(u"kestrin_scanner_path"),
                  c.paths ? std::optional(folder + u"\\000D001A\\rc.dat") : std::nullopt);
        EXPECT_EQ(Install::text_setting(u"livgard_static_scanner_path"),
                  c.static_path ? std::optional(folder + u"\\000D801F\\sm.dat") : std::nullopt);
        // Cleared only with the static content's path.
        EXPECT_EQ(Install::bool_setting(u"product_upgrade_require_dat_update"), std::optional(!c.static_path));
    }
}

// Each of the two steps works in one direction and answers -11 for the other.
TEST(LivgardScannerInstall, StepNumbersAndTheUnsupportedDirections) {
    EXPECT_EQ(halvo::installer::initialize_livgard_scanner().step(), 17);
    EXPECT_EQ(halvo::installer::initialize_livgard_scanner().Uninstall(), -11);
    // Made before the uninstall step is asked to install, so that its sink catches the message
    // checked below.
    Install install;
    EXPECT_EQ(halvo::installer::livgard_uninstall().step(), 16);
    EXPECT_EQ(halvo::installer::livgard_uninstall().Install(), -11);
    EXPECT_TRUE(install.logged(u"Livgard Install is not currently supported."));
}

TEST(LivgardContentPath, TheShippedUpdaterAnswersThePackagesOfThisInstall) {
    // The static package is left out, so one known id has a folder and the other has none.
    Install install(true, false);
    auto dynamic = halvo::detail::get_content_path_for_id(halvo::detail::kLivgardDynamicContent);
    ASSERT_TRUE(dynamic) << dynamic.code.message();
    // The answer is the package's folder, without the name of the file in it.
    EXPECT_EQ(dynamic.value, win_form(install.package(kEgxBehaviourDynamicContent)));
    auto missing = halvo::detail::get_content_path_for_id(halvo::detail::kLivgardStaticContent);
    EXPECT_FALSE(missing);
    auto unknown = halvo::detail::get_content_path_for_id(0x1234);
    EXPECT_FALSE(unknown);
}

// The platform folder comes from the machine's settings only: a user's own classes could
// otherwise name a folder whose library the installer, as root, would run.
TEST(LivgardContentPath, ThePlatformFolderComesFromTheMachineNotFromAUsersClasses) {
    const std::u16string clsid = u"Software\\Classes\\CLSID\\{7323885B-407F-4839-9695-96F545FF6286}\\InprocServer32";
    struct Case {
        const char* what;
        HKEY root;
        bool used;
    } cases[] = {
        {"a user's class registration", HKEY_CURRENT_USER, false},
        {"the machine's class registration", HKEY_LOCAL_MACHINE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No platform folder is set here, so the class registration below is the one thing that
        // names the folder with the updater.
        Install install(true, true, false);
        TempDir named{"halvo-inst-named"};
        // The library is intact and signed in both cases. A refusal therefore comes from where the
        // folder was named, not from the file.
        copy_updater(named.path() / "update");
        // The value is a quoted path to a server file that is not created: the expected result is
        // its folder, with a trailing backslash.
        const std::u16string server = u"\"" + win_form(named.path()) + u"\\QscServer.dll\"";
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(c.root, clsid.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
        // A null name sets the key's default value. The size is in bytes and counts the
        // terminator, hence one more character, times two.
        ASSERT_EQ(RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                                 static_cast<DWORD>((server.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(k);

        auto folder = halvo::get_wisq_path();
        // A folder comes back in the user's case too; it is just not the one the user's class
        // names.
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder.value == win_form(named.path()) + u"\\", c.used) << host::text::to_utf8(folder.value);
        EXPECT_EQ(static_cast<bool>(halvo::detail::get_egxupdate_module()), c.used);
    }
}

// Whichever folder names it, the updater runs only when its signature holds.
TEST(LivgardContentPath, AnUpdaterWhoseSignatureFailsIsNotLoaded) {
    // The constructor would place an intact updater, so the changed copy and its setting are put
    // in by hand.
    Install install(true, true, false);
    copy_updater(install.platform.path() / "update", true);
    service_env::set_string(u"SOFTWARE\\Tarvex\\Qsc", u"Install Dir", win_form(install.platform.path()));
    auto module = halvo::detail::get_egxupdate_module();
    EXPECT_FALSE(module);
    // The code is E_FAIL, cast to int because the error value is signed. The signature error
    // itself appears in the log.
    EXPECT_EQ(module.code.value(), static_cast<int>(0x80004005));
    EXPECT_TRUE(install.logged(u"error: '577'")) << "refused as untrusted (ERROR_INVALID_IMAGE_HASH)";
    // Both content packages are present, so the missing updater alone makes this fail, and no path
    // is left in the settings.
    EXPECT_FALSE(halvo::detail::update_kestrin_path_settings());
    EXPECT_EQ(Install::text_setting(u"kestrin_scanner_path"), std::nullopt);
}

// The engine content's version folders: the updater written last wins, whatever the
// folders are called and in whichever order they are listed.
TEST(LivgardContentPath, TheNewestVersionFolderOfTheEngineContentWins) {
    // Taking 5 away gives 0x01D9FFFFFFFFFFFB, which is older but has a far larger low half. Code
    // that compared the low halves alone would choose the wrong folder.
    constexpr std::uint64_t kZeroLowHalf = 0x01DA000000000000ull;  // a real time whose low half is 0
    struct Case {
        const char* what;
        // Last write times of the folders' libraries in the order the folder lists them;
        // 0: the folder holds no library.
        std::vector<std::uint64_t> times;
        int winner;  // index in listing order; -1: none
    } cases[] = {
        {"the newest, listed first, has a zero low half", {kZeroLowHalf, kZeroLowHalf - 0x100000000ull, kZeroLowHalf - 5}, 0},
        {"the newest listed last", {kZeroLowHalf - 7, kZeroLowHalf - 5, kZeroLowHalf + 9}, 2},
        {"equal times keep the first", {kZeroLowHalf + 3, kZeroLowHalf + 3}, 0},
        {"a folder without the library is passed over", {0, kZeroLowHalf}, 1},
        {"no folder with the library", {0, 0}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Install install(true, true, false);
        const fs::path updater = install.platform.path() / "content/engrix/updater";
        // All folders are made before the listing is read. Files are later added inside them, not
        // beside them, so that the code under test should meet the same order.
        for (std::size_t i = 0; i < c.times.size(); ++i) fs::create_directories(updater / ("v" + std::to_string(i)));
        std::vector<fs::path> listed;  // the order the folder is read in
        // The order of a directory listing is unspecified, so times are given by position in the
        // listing and not by folder name.
        for (const auto& e : fs::directory_iterator(updater)) listed.push_back(e.path());
        ASSERT_EQ(listed.size(), c.times.size());
        for (std::size_t i = 0; i < listed.size(); ++i) {
            if (!c.times[i]) continue;
            copy_updater(listed[i] / "x86_64");
            // Set after the copy, because writing the file would renew its time.
            set_filetime(listed[i] / "x86_64/libegxupdate.so", c.times[i]);
        }
        service_env::set_string(u"SOFTWARE\\Tarvex\\Corvexa\\DS\\DS", u"szContentPath",
                                win_form(install.platform.path() / "content"));

        auto path = halvo::detail::get_egxupdate_path();
        // A path is returned even when no folder holds the library; loading it is what fails.
        ASSERT_TRUE(path);
        const std::u16string base = win_form(updater) + u"\\";
        const std::u16string expected =
            base + (c.winner < 0 ? u"" : win_form(listed[c.winner]).substr(base.size())) + u"\\x86_64\\egxupdate.dll";
        EXPECT_EQ(path.value, expected) << host::text::to_utf8(path.value);
        // Found there, the updater answers the packages; with none, nothing loads.
        auto module = halvo::detail::get_egxupdate_module();
        EXPECT_EQ(static_cast<bool>(module), c.winner >= 0);
        if (c.winner < 0) EXPECT_EQ(module.code.value(), static_cast<int>(0x80004005));
        if (c.winner >= 0) EXPECT_TRUE(halvo::detail::get_content_path_for_id(halvo::detail::kLivgardStaticContent));
    }
}

// The content path names a folder that does not exist, and the search's log line must be absent,
// which shows that the search was not even begun.
TEST(LivgardContentPath, TheUpdaterOfThePlatformFolderIsTakenWithoutSearchingTheEngineContent) {
    Install install;
    service_env::set_string(u"SOFTWARE\\Tarvex\\Corvexa\\DS\\DS", u"szContentPath", u"C:\\does\\not\\exist");
    EXPECT_TRUE(halvo::detail::get_egxupdate_module());
    EXPECT_FALSE(install.logged(u"Find the egxupdater.dll..."));
}

// The behaviour scanner uninstalls itself from its install folder, through the library
// the settings name (the content package's signed "rc.dat"): only a folder its set-up
// made is removed.
TEST(LivgardScannerUninstall, TheScannerRemovesItsFolderOrTheUninstallFails) {
    const fs::path rc = halvo::testing::staging_install_dir() / "engine/packages/000D001A/rc.dat";
    ASSERT_TRUE(fs::exists(rc)) << "build the target kestrin_dynamic_package";
    enum class recorded { nothing, a_folder_of_someone, the_setups_folder };
    struct Case {
        const char* what;
        recorded install_folder;  // what "KestrinInstall" names
        std::int32_t result;
    } cases[] = {
        {"no install folder recorded", recorded::nothing, -18},
        {"a folder the set-up did not make", recorded::a_folder_of_someone, -18},
        {"installed", recorded::the_setups_folder, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Install install;
        TempDir parent{"halvo-inst-kestrin"};
        fs::path folder = parent.path();
        if (c.install_folder == recorded::the_setups_folder) {
            folder /= "KstScanner";
            halvo::livgard_scanner_module setup;
            // These calls return an error code, so false means success.
            ASSERT_FALSE(setup.load_scanner(win_form(rc)));
            ASSERT_FALSE(setup.livgard_setup(win_form(folder)));
        }
        // A marker: whether it is still there afterwards shows if the folder was removed.
        halvo::testing::write_file(folder / "state", "the engine's own");
        if (c.install_folder != recorded::nothing)
            service_env::set_string(u"Software\\Tarvex\\VyrAV", u"KestrinInstall", win_form(folder));
        // Set in all three cases, so the failures come from the recorded folder and not from a
        // missing library.
        ASSERT_TRUE(halvo::yss_kol_settings_persistence().SetValue(u"kestrin_scanner_path",
                                                                   halvo::setting_value::of_text(win_form(rc))));

        EXPECT_EQ(halvo::installer::livgard_uninstall().Uninstall(), c.result);
        EXPECT_EQ(fs::exists(folder / "state"), c.result != 0);
        // Both failures return -18; this message tells the missing record from the refused folder.
        EXPECT_EQ(install.logged(u"Failed to read the Livgard Settings"), c.install_folder == recorded::nothing);
    }
    halvo::set_livgard(nullptr);  // the engine object the uninstall made goes with the test
}
