#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/mount.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "host/fs/pending_moves.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "installer/component.h"
#include "installer/service_install.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Installer/tests/service_env.h"
#include "installer/tests/log_lines.h"
#include "testing/testing.h"

namespace service_install_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvo::testing::read_file;
using halvo::testing::write_file;

using installer_tests::LogLines;

std::u16string win(const fs::path& p) { return *host::trust::system_path_from_linux(p); }

// An install folder of the test's own on a private root.
struct Folder {
    halvo::testing::TempDir dir;
    service_env::Installed env{dir.path()};
    fs::path install() const { return dir.path(); }
    fs::path core() const { return dir.path() / "tmpCoreFiles"; }
};

std::vector<std::string> set_aside(const Folder& f) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(f.install() / "tmp_delete", ec)) names.push_back(e.path().filename().string());
    return names;
}

TEST(ServiceInstallFiles, NoCoreFilesFolderFailsTheCopy) {
    Folder f;
    LogLines log;
    halvo::installer::ServiceInstall component;
    EXPECT_FALSE(component.CopyUpdatedServiceFiles());
    EXPECT_TRUE(log.has("4 No files exist in the temporary location."));
}

TEST(ServiceInstallFiles, NewFilesReplaceTheInstalledOnesAndTheFolderGoes) {
    Folder f;
    fs::create_directories(f.core());
    write_file(f.install() / "VyrAVSvc", "old program");
    write_file(f.install() / "liborqres.so", "old texts");
    write_file(f.core() / "VyrAVSvc", "new program");
    write_file(f.core() / "liborqres.so", "new texts");
    write_file(f.core() / "libNew.so", "a new library");
    fs::create_directories(f.core() / "sub");  // folders are passed over
    LogLines log;
    halvo::installer::ServiceInstall component;
    ASSERT_TRUE(component.CopyUpdatedServiceFiles());
    EXPECT_EQ(read_file(f.install() / "VyrAVSvc"), "new program");
    EXPECT_EQ(read_file(f.install() / "liborqres.so"), "new texts");
    EXPECT_EQ(read_file(f.install() / "libNew.so"), "a new library");
    // The language library's copy in use goes to its ".temp" name; the program's original
    // is set aside for the service to remove at its start.
    EXPECT_EQ(read_file(f.install() / "liborqres.so.temp"), "old texts");
    auto aside = set_aside(f);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].starts_with("VyrAVSvc_") && aside[0].ends_with("_deleteme")) << aside[0];
    EXPECT_EQ(aside[0].size(), std::string("VyrAVSvc__deleteme").size() + 36);
    EXPECT_TRUE(log.has("libNew.so' does not exist"));
    EXPECT_TRUE(log.has("3 Core files have been updated successfully. Deleting empty directory..."));
    EXPECT_FALSE(fs::exists(f.core()));

    // An empty folder: nothing moved, the folder removed.
    fs::create_directories(f.core());
    EXPECT_TRUE(component.CopyUpdatedServiceFiles());
    EXPECT_FALSE(fs::exists(f.core()));
}

// A core file that cannot be moved in (here: a mount on the new file, which Linux will not
// rename, as Windows will not replace a file in use) is scheduled for the next boot; until
// then the installed file stays in place.
TEST(RootServiceInstallFiles, AMovePutOffToTheRestartKeepsTheOriginalInPlace) {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    Folder f;
    fs::create_directories(f.core());
    write_file(f.install() / "VyrAVSvc", "old program");
    write_file(f.core() / "VyrAVSvc", "new program");
    ASSERT_EQ(::mount((f.core() / "VyrAVSvc").c_str(), (f.core() / "VyrAVSvc").c_str(), nullptr, MS_BIND, nullptr), 0);
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{f.core() / "VyrAVSvc"};
    auto old = halvo::shared::set_move_attempts({3, 1});
    LogLines log;
    halvo::installer::ServiceInstall component;
    EXPECT_TRUE(component.CopyUpdatedServiceFiles());
    halvo::shared::set_move_attempts(old);
    EXPECT_EQ(read_file(f.install() / "VyrAVSvc"), "old program");
    EXPECT_TRUE(set_aside(f).empty());
    EXPECT_TRUE(fs::exists(f.core() / "VyrAVSvc"));  // the folder stays with the scheduled source
    EXPECT_TRUE(log.has("4 Reboot is required to copy some of the files."));
    EXPECT_TRUE(log.has("PROCESS NAME:  "));
    // The move waits in root's list for the next boot.
    const std::string list = read_file(f.env.root.data() / "pending-moves");
    EXPECT_NE(list.find("tmpCoreFiles"), std::string::npos) << list;
}

// The service program in `folder` as a script.
void program(const fs::path& folder, const std::string& body) {
    write_file(folder / "VyrAVSvc", "#!/bin/sh\n" + body + "\n");
    fs::permissions(folder / "VyrAVSvc", fs::perms::owner_all);
}

// A folder only root may change (the build's test folder; /tmp is everyone's).
// True when root alone may change `dir` and every folder above it (no link on the way).
bool only_root_may_change(const fs::path& dir) {
    for (fs::path p = dir;; p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022)) return false;
        if (p == p.parent_path()) return true;
    }
}

// A folder where root alone may change every folder above: the build tree's, unless the
// tree lies in a folder others may write (a clone under /tmp), then one of the machine's.
fs::path kept_parent() {
    for (const fs::path& p : {halvo::testing::test_binary_dir(), fs::path("/var/lib"), fs::path("/opt"), fs::path("/root")})
        if (only_root_may_change(p)) return p;
    ADD_FAILURE() << "no folder that only root may change to hold the former product";
    return halvo::testing::test_binary_dir();
}

std::unique_ptr<halvo::testing::TempDir> kept_dir() {
    const char* was = std::getenv("TMPDIR");
    const std::string old = was ? was : "";
    halvo::testing::set_env("TMPDIR", kept_parent().c_str());
    auto dir = std::make_unique<halvo::testing::TempDir>("former");
    if (was) halvo::testing::set_env("TMPDIR", old.c_str());
    else halvo::testing::set_env("TMPDIR", std::nullopt);
    fs::permissions(dir->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    return dir;
}

// The signed test program as the former product's service program: it writes the
// arguments after the first into the file the first names (here "-u", in the current folder).
void signed_program(const fs::path& folder) {
    const auto prog = halvo::testing::test_binary_dir() / "sched_test_prog";
    fs::copy_file(prog, folder / "VyrAVSvc");
    fs::copy_file(prog.string() + ".sig", folder / "VyrAVSvc.sig");
}

TEST(IntegrationServiceInstall, UninstallRunsTheProgramOfTheFormerProductWhenThatKeyExists) {
    Folder f;
    program(f.install(), "echo \"$@\" > \"$(dirname \"$0\")/args\"; exit 0");
    halvo::installer::ServiceInstall component;
    EXPECT_EQ(component.Uninstall(), 0);
    EXPECT_NE(read_file(f.install() / "args").find("-u "), std::string::npos);

    // The former product's signed program in a folder only root may change runs as root.
    auto former = kept_dir();
    signed_program(former->path());
    service_env::set_string(u"Software\\TarvexFreeAV", u"InstallDir", win(former->path()));
    halvo::testing::TempDir cwd;
    const fs::path here = fs::current_path();
    fs::current_path(cwd.path());
    const int rc = component.Uninstall();
    fs::current_path(here);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(cwd.path() / "-u"), host::text::to_utf8(win(former->path() / "VyrAVSvc")) + "\n");
}

// The former product's folder comes from a key members of the administrators' group may
// write: a program they could have placed or swapped is never run as root.
TEST(IntegrationServiceInstall, TheFormerProductsProgramRunsOnlyFromFoldersOnlyRootMayChange) {
    Folder f;
    program(f.install(), "exit 0");
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& kept)> place;  // the former folder
        const char* why;
    };
    halvo::testing::TempDir open_to_all;  // under /tmp: everyone may add to it
    const Case cases[] = {
        // A folder of root's in a sticky folder (/tmp) passes: others cannot move it. One
        // of anyone else's there does not.
        {"a member's folder under a sticky everyone's folder",
         [&](const fs::path&) {
             signed_program(open_to_all.path());
             EXPECT_EQ(::chown(open_to_all.path().c_str(), 65534, 65534), 0);
             return open_to_all.path();
         },
         "may be changed by others than root"},
        {"a folder its group may write",
         [](const fs::path& kept) {
             signed_program(kept);
             fs::permissions(kept, fs::perms::group_write, fs::perm_options::add);
             return kept;
         },
         "may be changed by others than root"},
        {"a folder of a member",
         [](const fs::path& kept) {
             signed_program(kept);
             EXPECT_EQ(::chown(kept.c_str(), 65534, 65534), 0);
             return kept;
         },
         "may be changed by others than root"},
        {"a link to a folder",
         [](const fs::path& kept) {
             fs::create_directory(kept / "real");
             signed_program(kept / "real");
             fs::create_directory_symlink(kept / "real", kept / "link");
             return kept / "link";
         },
         "cannot be opened"},
        {"an unsigned program",
         [](const fs::path& kept) {
             program(kept, "exit 0");
             return kept;
         },
         "fails verification"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kept = kept_dir();
        const fs::path former = c.place(kept->path());
        service_env::set_string(u"Software\\TarvexFreeAV", u"InstallDir", win(former));
        halvo::testing::TempDir cwd;
        const fs::path here = fs::current_path();
        fs::current_path(cwd.path());
        LogLines log;
        const int rc = halvo::installer::ServiceInstall().Uninstall();
        fs::current_path(here);
        EXPECT_EQ(rc, -7);
        EXPECT_FALSE(fs::exists(cwd.path() / "-u"));
        EXPECT_TRUE(log.has("4 The former product's program '")) << log.text();
        EXPECT_TRUE(log.has(c.why)) << log.text();
    }
}

// The service step with the service manager's stop (an outside party) counted, not done.
struct CountedStop : halvo::installer::ServiceInstall {
    int stops = 0;
    bool TryShutdownAvSvc() override {
        ++stops;
        return true;
    }
};

// A step that cannot be done takes nothing away; one that fails after the stop puts the
// service back and starts it again, since it ran.
TEST(IntegrationServiceInstall, AFailedInstallLeavesTheRunningServiceInPlace) {
    struct Case {
        const char* name;
        bool core_files, starter;
        const char* program;  // the service program's script after it notes its call
        int result, stops;
        std::string calls;  // the programs' calls, one a line
        const char* new_program = nullptr;  // the core files' service program, after it notes its call
        bool starter_fails_once = false;
    };
    const std::string once_failing = "[ -e \"$(dirname \"$0\")/failed\" ] || { touch \"$(dirname \"$0\")/failed\"; exit 5; }";
    const Case cases[] = {
        {"no new core files", false, true, "exit 0", -7, 0, ""},
        {"no program to start the service", true, false, "exit 0", -7, 0, ""},
        {"registering fails: the service is put back and started", true, true, once_failing.c_str(), -7, 1,
         "-i\n-i\nzhsinfo -start VYRAvSvc\n"},
        {"a new program that fails to register: the former one is put back, registered and started", true, true,
         "exit 0", -7, 1, "new -i\n-i\nzhsinfo -start VYRAvSvc\n", "exit 5"},
        {"a new program that fails to start: the former one is put back, registered and started", true, true,
         "exit 0", -7, 1, "new -i\nzhsinfo -start VYRAvSvc\n-i\nzhsinfo -start VYRAvSvc\n", "exit 0", true},
        {"done", true, true, "exit 0", 0, 1, "-i\nzhsinfo -start VYRAvSvc\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        // The service running: a process of this root named as its program.
        halvo::testing::TempDir elsewhere;
        fs::copy_file("/bin/sleep", elsewhere.path() / "VyrAVSvc");
        halvo::testing::ChildProcess service({(elsewhere.path() / "VyrAVSvc").string(), "60"});
        ASSERT_TRUE(halvo::testing::eventually([] { return halvo::installer::DumpRunningProcess(u"vyrAVSvc.exe") > 0; }, 10s));
        const fs::path calls = f.install() / "calls";
        program(f.install(), "echo \"$1\" >> " + calls.string() + "\n" + c.program);
        // The program that starts the service lies in the shared programs' folder: this
        // case gets a folder of its own.
        halvo::testing::TempDir programs;
        struct Programs {
            std::string was = std::getenv("HALVO_INSTALL") ? std::getenv("HALVO_INSTALL") : "";
            ~Programs() { halvo::testing::set_env("HALVO_INSTALL", was.c_str()); }
        } restore;
        halvo::testing::set_env("HALVO_INSTALL", programs.path().c_str());
        CountedStop component;
        std::u16string tool;
        ASSERT_TRUE(component.GetZhsInfoPath(tool));
        ASSERT_EQ(host::trust::linux_path_from_system(tool)->parent_path(), programs.path() / "common/Tarvex/Kernix");
        const fs::path starter = programs.path() / "common/Tarvex/Kernix/zhsinfo";
        if (c.starter) {
            fs::create_directories(starter.parent_path());
            write_file(starter, "#!/bin/sh\necho zhsinfo \"$@\" >> " + calls.string() + "\n" +
                                    (c.starter_fails_once ? once_failing : std::string()) + "\n");
            fs::permissions(starter, fs::perms::owner_all);
        }
        if (c.core_files) fs::create_directories(f.core());
        if (c.new_program) program(f.core(), "echo \"new $1\" >> " + calls.string() + "\n" + c.new_program);
        const std::string former = read_file(f.install() / "VyrAVSvc");
        LogLines log;
        EXPECT_EQ(component.Install(), c.result);
        EXPECT_EQ(read_file(f.install() / "VyrAVSvc"), former) << "the former program is in place after a failure";
        EXPECT_EQ(component.stops, c.stops);
        EXPECT_EQ(fs::exists(calls) ? read_file(calls) : "", c.calls) << log.text();
    }
}

// A child that never ends is stopped at the wait limit and the step fails (-7).
TEST(IntegrationServiceInstall, AChildThatNeverEndsFailsTheStep) {
    Folder f;
    program(f.install(), "echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 600");
    const DWORD old = halvo::ProcessUtil::set_child_wait_limit(500);
    LogLines log;
    auto done = std::async(std::launch::async, [] { return halvo::installer::ServiceInstall().Uninstall(); });
    const bool ended = done.wait_for(60s) == std::future_status::ready;
    pid_t pid = 0;
    std::ifstream(f.install() / "pid") >> pid;
    if (!ended && pid > 0) ::kill(pid, SIGKILL);  // never leave it behind
    halvo::ProcessUtil::set_child_wait_limit(old);
    ASSERT_TRUE(ended);
    EXPECT_EQ(done.get(), -7);
    EXPECT_TRUE(log.has("4 Wait for process complete failed with error: '258'."));
    ASSERT_GT(pid, 0);
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);  // gone, or a zombie
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

TEST(IntegrationProcessList, NamesMatchWithoutCaseAndWindowsNamesStandForTheirFiles) {
    halvo::testing::TempDir dir;
    fs::copy_file("/bin/sleep", dir.path() / "VyrAvSVC");
    halvo::testing::ChildProcess child({(dir.path() / "VyrAvSVC").string(), "60"});
    // Other services of the machine may run too: the child is among those counted.
    const auto mine = [&](const std::u16string& name) {
        std::vector<halvo::installer::ProcessEntry> found;
        int n = halvo::installer::GetListOfRunningProcesses(name, found);
        EXPECT_EQ(n, static_cast<int>(found.size()));
        for (auto& e : found)
            if (e.pid == static_cast<DWORD>(child.pid())) return e;
        return halvo::installer::ProcessEntry{};
    };
    ASSERT_TRUE(halvo::testing::eventually([&] { return mine(u"vyrAVSvc.exe").pid != 0; }, 10s));
    auto e = mine(u"VYRAVSVC");
    EXPECT_EQ(e.parent_pid, static_cast<DWORD>(::getpid()));
    EXPECT_EQ(e.threads, 1u);
    EXPECT_GE(halvo::installer::DumpRunningProcess(u"vyrAVSvc.exe"), 1);
    // One of another root is not this system's.
    halvo::testing::TempDir other;
    halvo::testing::ChildProcess foreign({(dir.path() / "VyrAvSVC").string(), "60"},
                                         {.env = {{"HALVO_ROOT", other.path().string()}}});
    ASSERT_TRUE(halvo::testing::eventually([&] { return fs::exists("/proc/" + std::to_string(foreign.pid()) + "/exe") &&
                                                        fs::read_symlink("/proc/" + std::to_string(foreign.pid()) + "/exe").filename() == "VyrAvSVC"; }, 10s));
    std::vector<halvo::installer::ProcessEntry> found;
    halvo::installer::GetListOfRunningProcesses(u"vyrAVSvc.exe", found);
    for (auto& f : found) EXPECT_NE(f.pid, static_cast<DWORD>(foreign.pid()));
}

}  // namespace service_install_test
