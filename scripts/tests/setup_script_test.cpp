// scripts/setup on a private root: the maker's setup and vyrKolInstaller install, upgrade
// and remove the service from this build's staging tree (started again through zhsinfo).
#include <functional>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "host/bus/socket.h"
#include "host/services/services.h"
#include "service/Installer/tests/service_env.h"
#include "service/results/security_history.h"
#include "testing/testing.h"

namespace setup_script_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path stage() { return fs::path(HALVO_BUILD_DIR) / "stage/opt/halvo"; }

int setup(std::vector<std::string> args) {
    std::vector<std::string> argv{"/bin/bash", HALVO_SOURCE_DIR "/scripts/setup"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = halvo::testing::run(argv, {.env = {{"BUILD_DIR", HALVO_BUILD_DIR}}}, 300s);
    EXPECT_FALSE(r.timed_out);
    if (r.exit_code != 0) ADD_FAILURE() << "setup " << (args.size() > 1 ? args[0] : "") << ": " << r.out << r.err;
    return r.exit_code;
}

SERVICE_STATUS_PROCESS status() {
    SERVICE_STATUS_PROCESS sp{};
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = scm ? OpenServiceW(scm, u"vyrAVSvc", SERVICE_QUERY_STATUS) : nullptr;
    DWORD needed = 0;
    if (s) QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp, &needed);
    if (s) CloseServiceHandle(s);
    if (scm) CloseServiceHandle(scm);
    return sp;  // dwCurrentState 0: not installed
}

std::string reg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{(stage() / "halvo-reg").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return halvo::testing::run(argv).out;
}

// The registry's keys (from an export) with their value names.
std::set<std::string> registry(const halvo::testing::PrivateRoot& root, const char* name) {
    const fs::path file = root.root() / name;
    halvo::testing::run({(stage() / "halvo-reg").string(), "export", "HKLM", file.string(), "/y"});
    std::string json = halvo::testing::read_file(file);
    fs::remove(file);
    std::set<std::string> out;
    std::regex item("\"(path|name)\" : \"([^\"]*)\"");
    std::string key;
    for (std::sregex_iterator i(json.begin(), json.end(), item), end; i != end; ++i) {
        const std::string text = std::regex_replace((*i)[2].str(), std::regex(R"(\\\\)"), "\\");  // JSON's "\\"
        if ((*i)[1] == "path") out.insert(key = text);
        else out.insert(key + " = " + text);
    }
    return out;
}

std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(folder)) out.insert(fs::relative(e.path(), folder).string());
    return out;
}

// Whatever the test started is stopped when it ends: the service, the engine it started,
// the files it put in the staging tree.
struct Cleanup {
    const halvo::testing::PrivateRoot& root;
    ~Cleanup() {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE s = scm ? OpenServiceW(scm, u"vyrAVSvc", SERVICE_STOP | SERVICE_QUERY_STATUS) : nullptr;
        SERVICE_STATUS st{};
        if (s && ControlService(s, SERVICE_CONTROL_STOP, &st))
            halvo::testing::eventually([] { return status().dwCurrentState != SERVICE_RUNNING; }, 60s);
        if (s) CloseServiceHandle(s);
        if (scm) CloseServiceHandle(scm);
        if (pid_t engine = service_env::engine_pid(root); engine > 0) halvo::testing::end_process(engine);
        std::error_code ec;
        fs::remove(stage() / "halvo-setup-test-file", ec);
        fs::remove_all(stage() / "tmpCoreFiles", ec);
    }
};

TEST(RootInstallerSetup, InstallsRunsUpgradesAndRemovesTheService) {
    HALVO_REQUIRE_ROOT();
    halvo::testing::PrivateRoot root;
    Cleanup cleanup{root};
    halvo::testing::ChildProcess broker({(stage() / "halvo-busd").string()});
    ASSERT_TRUE(halvo::testing::eventually([] { return fs::exists(host::bus::socket_path()); }, 10s));
    const auto registry_before = registry(root, "before.json");
    const auto root_before = listing(root.root());
    const auto stage_before = listing(stage());

    // A fresh install registers the service, its classes and type libraries; it is not started.
    ASSERT_EQ(setup({root.root().string()}), 0);
    EXPECT_EQ(status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    const std::string classes = reg({"query", "HKCR\\CLSID"}) + reg({"query", "HKCR\\TypeLib"});
    for (const char* id : {"{C98F04D7-CD30-4bb0-B7D7-8DD7448520F2}", "{03BDCE3B-3732-4D81-9F35-13B96DB6BB88}"})
        EXPECT_NE(classes.find(id), std::string::npos) << id << "\n" << classes;
    EXPECT_FALSE(fs::exists(stage() / "tmpCoreFiles"));  // empty: removed
    // The ransomware guard is on: the product's definition "hexward" is "1".
    const std::string definitions = "HKLM\\SOFTWARE\\Halvo\\Platform\\ProductDefinitions";
    EXPECT_TRUE(std::regex_search(reg({"query", definitions, "/v", "hexward"}), std::regex(R"(hexward\s+REG_SZ\s+1\s*$)")))
        << reg({"query", definitions});
    // The behaviour engine the service loads has its rule file beside it, and stands nowhere
    // else in the staging tree.
    const std::string engine = reg({"query", "HKLM\\SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL", "/v", "kestrin_scanner_path"});
    std::smatch path;
    ASSERT_TRUE(std::regex_search(engine, path, std::regex(R"(REG_SZ\s+C:(\S+))"))) << engine;
    const fs::path library = std::regex_replace(path[1].str(), std::regex(R"(\\)"), "/");
    EXPECT_EQ(library, stage() / "engine/content/libKstScanner.so");
    EXPECT_TRUE(fs::is_regular_file(library.parent_path() / "kestrin_rules.txt"));
    for (const auto& p : listing(stage()))
        if (fs::path(p).filename() == "libKstScanner.so") EXPECT_EQ(p, "engine/content/libKstScanner.so");
    // The security history finds its library where the setup says the family is.
    std::shared_ptr<halvo::yss_security_history_logger> history;
    EXPECT_FALSE(halvo::detail::make_security_history_logger(history));
    EXPECT_TRUE(history);
    history.reset();

    // Upgrading the legacy product family: the installer starts the service through the
    // service manager's tool, and only then removes the legacy settings.
    service_env::set_dword(u"Software\\Tarvex\\Orbelt\\Settings\\Orq\\Old", u"Kept", 1);
    ASSERT_EQ(setup({root.root().string()}), 0);
    ASSERT_TRUE(service_env::wait_running());
    EXPECT_EQ(reg({"query", "HKLM\\Software\\Tarvex\\Orbelt\\Settings\\Orq"}), "");
    const DWORD first = status().dwProcessId;

    // "-i" again: a new core file replaces its original; the running service is stopped,
    // registered again and restarted.
    halvo::testing::write_file(stage() / "halvo-setup-test-file", "old");
    fs::create_directories(stage() / "tmpCoreFiles");
    halvo::testing::write_file(stage() / "tmpCoreFiles/halvo-setup-test-file", "new");
    ASSERT_EQ(setup({root.root().string()}), 0);
    ASSERT_TRUE(service_env::wait_running());
    EXPECT_NE(status().dwProcessId, first);
    EXPECT_EQ(halvo::testing::read_file(stage() / "halvo-setup-test-file"), "new");
    EXPECT_FALSE(fs::exists(stage() / "tmpCoreFiles"));
    // The set-aside original goes with "tmp_delete" when the service starts.
    EXPECT_TRUE(halvo::testing::eventually([] { return !fs::exists(stage() / "tmp_delete"); }, 30s));
    fs::remove(stage() / "halvo-setup-test-file");

    // Uninstall, twice: the second finds nothing to remove.
    EXPECT_EQ(setup({"uninstall", root.root().string()}), 0);
    EXPECT_EQ(status().dwCurrentState, 0u);
    EXPECT_EQ(setup({"uninstall", root.root().string()}), 0);

    // What stays is what the service keeps: its settings, data and logs, the engine
    // service's record and the product's definitions (the platform's); no service, class,
    // type library or setup value.
    for (const auto& entry : registry(root, "after.json")) {
        if (registry_before.count(entry)) continue;
        static const std::regex kept(
            R"(HKEY_LOCAL_MACHINE(\\Software(\\Classes(\\(AppID|CLSID|Interface|TypeLib))?)?|\\Software\\Microsoft.*|)"
            R"(\\Software\\Tarvex(\\Corvexa(\\DEDIDAZIRERURU(\\GLOBAL.*)?)?|\\Kernix|\\Nodvex|\\Qsc|\\Orbelt|\\Orbelt\\InstallSettings|\\Orbelt\\Settings.*|\\Volatile.*|)"
            R"(\\VyrAV|\\VyrAV = (Install Date|Local Install Date)|\\Ztk.*)?|\\SYSTEM(\\CurrentControlSet(\\Services)?)?|)"
            R"(\\SYSTEM\\CurrentControlSet\\Services\\vyrcore.*|\\SYSTEM\\Halvo.*|)"
            R"(\\Software\\Halvo(\\Platform(\\ProductDefinitions.*)?)?)?)");
        EXPECT_TRUE(std::regex_match(entry, kept)) << entry;
    }
    for (const auto& path : listing(root.root())) {
        if (root_before.count(path)) continue;
        static const std::regex kept(R"((var|run)(/.*)?|etc|etc/systemd|etc/systemd/system|etc/systemd/system/halvo-vyrcore\.service)");
        EXPECT_TRUE(std::regex_match(path, kept)) << path;
    }
    // The behaviour scanner's folder is its own: its set-up makes it when the service runs,
    // and the uninstall asks it to remove it.
    auto without_scanner = [](std::set<std::string> paths) {
        std::erase_if(paths, [](const std::string& p) { return p.rfind("common/Tarvex/KstScanner", 0) == 0; });
        return paths;
    };
    EXPECT_EQ(without_scanner(listing(stage())), without_scanner(stage_before));
    EXPECT_FALSE(fs::exists(stage() / "common/Tarvex/KstScanner"));
}

// A private root someone else prepared: a link among the folders the scripts make and
// open up, or a folder of another user on the way. Both scripts refuse it before acting in
// it: the folder the link leads to keeps its mode and gets nothing. They run a build of
// stand-ins that do nothing, so a script that went on would end at once.
TEST(RootPrivateRootScripts, RefuseALinkOrAnotherUsersFolderInTheRoot) {
    HALVO_REQUIRE_ROOT();
    halvo::testing::TempDir dir{"halvo-private-root"};
    const fs::path build = dir / "build", victim = dir / "victim";
    for (const char* p : {"vyrKolInstaller", "VyrAVSvc", "halvo-reg", "common/Tarvex/Kernix/zhsinfo"}) {
        halvo::testing::write_file(build / "stage/opt/halvo" / p, "#!/bin/sh\nexit 0\n");
        fs::permissions(build / "stage/opt/halvo" / p, fs::perms::owner_all);
    }
    const struct {
        const char* name;
        const char* link;   // relative to the root: a link to the victim there
        const char* users;  // relative to the temporary folder: a folder of user 65534
        const char* root;   // relative to the temporary folder
    } cases[] = {
        {"its run-time folder a link", "run", nullptr, "linked-run"},
        {"its data folder's parent a link", "var/lib", nullptr, "linked-lib"},
        {"the root another user's", nullptr, "theirs", "theirs"},
        {"the root inside another user's folder", nullptr, "holder", "holder/root"},
    };
    for (const char* script : {"setup", "run"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(script) + ": " + c.name);
            fs::remove_all(victim);
            fs::create_directories(victim);
            fs::permissions(victim, fs::perms::owner_all);
            const fs::path root = dir / c.root;
            fs::remove_all(dir / fs::path(c.root).begin()->string());
            if (c.users) {
                fs::create_directories(dir / c.users);
                ASSERT_EQ(::chown((dir / c.users).c_str(), 65534, 65534), 0);
            }
            if (c.link) {
                fs::create_directories((root / c.link).parent_path());
                fs::create_symlink(victim, root / c.link);
            }
            auto r = halvo::testing::run({"/bin/bash", std::string(HALVO_SOURCE_DIR "/scripts/") + script, root.string()},
                                         {.env = {{"BUILD_DIR", build.string()}}}, 60s);
            EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
            EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
            EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, fs::perms::owner_all);
            EXPECT_TRUE(fs::is_empty(victim));
            EXPECT_FALSE(fs::exists(root / "var/lib/halvo")) << "made in a folder that is not root's";
        }
    }
}

// As root the scripts start the build's programs only from where root alone can change
// them, as the system's own launches do: a build in another user's folder, reached through
// a link, or a program others may write is refused before anything runs.
TEST(RootPrivateRootScripts, RunNoProgramOthersCouldHaveChanged) {
    HALVO_REQUIRE_ROOT();
    halvo::testing::TempDir dir{"halvo-kept-build"};
    ::chmod(dir.path().c_str(), 0755);
    const fs::path marker = dir / "ran";
    const struct {
        const char* name;
        std::function<fs::path(const fs::path& build)> spoil;  // the BUILD_DIR given
    } cases[] = {
        {"the build in another user's folder",
         [](const fs::path& b) {
             EXPECT_EQ(::chown(b.parent_path().c_str(), 65534, 65534), 0);
             return b;
         }},
        {"the build reached through a link",
         [](const fs::path& b) {
             fs::create_directory_symlink(b, b.parent_path() / "link");
             return b.parent_path() / "link";
         }},
        {"a program others may write",
         [](const fs::path& b) {
             fs::permissions(b / "stage/opt/halvo/vyrKolInstaller", fs::perms::others_write, fs::perm_options::add);
             return b;
         }},
    };
    for (const char* script : {"setup", "run"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(script) + ": " + c.name);
            halvo::testing::TempDir holder{"halvo-kept-holder"};
            ::chmod(holder.path().c_str(), 0755);
            const fs::path build = holder / "build";
            for (const char* p : {"vyrKolInstaller", "VyrAVSvc", "halvo-reg", "common/Tarvex/Kernix/zhsinfo"}) {
                halvo::testing::write_file(build / "stage/opt/halvo" / p, "#!/bin/sh\necho ran >> '" + marker.string() + "'\n");
                fs::permissions(build / "stage/opt/halvo" / p, fs::perms::owner_all);
            }
            const fs::path given = c.spoil(build);
            auto r = halvo::testing::run({"/bin/bash", std::string(HALVO_SOURCE_DIR "/scripts/") + script,
                                          (dir / "root").string()},
                                         {.env = {{"BUILD_DIR", given.string()}}}, 60s);
            EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
            EXPECT_NE(r.err.find("is not run as root"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(marker));
        }
    }
}

}  // namespace setup_script_test
