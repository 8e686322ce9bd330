// The quick scan end to end: the staging service with the real engine and the bus broker
// on a private root, a quick scan asked for with halvo-bus. After its rootkit scan the
// service runs the background scan of the places users' programs start from; the test
// plants one file for each kind of place and reads what the scan did from the service's
// log and its broadcasts. Desktops and start-up folders are those of logged-on users: the
// test logs root on (a process with a kernel login session, named by a utmp record that
// only the service's mount namespace sees) and gives the service XDG folders of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "host/engine/backup.h"
#include "host/win/guid.h"
#include "reputation/utils/tests/lnk_builder.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Installer/tests/ods_bus_listen.h"
#include "service/Installer/tests/service_env.h"

namespace quick_scan_service_test {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ods_bus_listen::Broadcast;
using ods_bus_listen::scan_broadcasts;

// A user known only to the registry (a Windows account of a mounted disk, say): the
// profile list keeps it, since no passwd entry stands for it.
const std::u16string kUser = u"S-1-5-21-7001-7002-7003-1001";
const std::u16string kVersion = u"Software\\Microsoft\\Windows\\CurrentVersion";
const std::u16string kRun = kVersion + u"\\Run";
const std::u16string kExplorer = kUser + u"\\" + kVersion + u"\\Explorer";

std::u16string win(const fs::path& p) { return *host::trust::system_path_from_linux(p); }
std::string narrow(const fs::path& p) { return host::text::to_utf8(win(p)); }

void set_value(HKEY root, const std::u16string& key, const char16_t* name, DWORD type, const void* data,
               std::size_t size) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)),
              ERROR_SUCCESS);
    RegCloseKey(k);
}
void set_text(HKEY root, const std::u16string& key, const char16_t* name, const std::u16string& text) {
    set_value(root, key, name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(char16_t));
}

std::u16string rot13(std::u16string s) {
    for (auto& c : s) {
        if (c >= u'a' && c <= u'z') c = u'a' + (c - u'a' + 13) % 26;
        else if (c >= u'A' && c <= u'Z') c = u'A' + (c - u'A' + 13) % 26;
    }
    return s;
}

void copy_program(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
}

std::string bus_tool() { return (halvo::testing::staging_install_dir() / "halvo-bus").string(); }

// The original paths of the quarantine's entries that hold the test file's bytes.
std::vector<std::string> quarantined_eicar() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(host::engine::backup::root(), ec)) {
        const auto id = host::win::parse_guid(e.path().filename().string());
        const auto info = id ? host::engine::backup::read_info(*id) : std::nullopt;
        if (!info) continue;
        for (std::size_t i = 0; i < info->entries.size(); ++i) {
            const auto bytes = host::engine::backup::read_file(*id, i);
            if (bytes && bytes->starts_with(service_env::kEicar)) out.push_back(info->entries[i].first);
        }
    }
    return out;
}

const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// Nice value and I/O priority class of one thread.
struct ThreadPriority {
    pid_t tid;
    int nice;
    long io_class;
};

std::vector<ThreadPriority> thread_priorities(pid_t pid) {
    std::vector<ThreadPriority> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;  // the thread ended meanwhile
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        // Field 19 (nice); the fields after the name begin at field 3.
        for (int i = 3; i <= 19 && fields >> field; ++i) {
        }
        const pid_t tid = std::stoi(e.path().filename().string());
        const long io = ::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, tid);
        if (io < 0 || field.empty()) continue;
        out.push_back({tid, std::stoi(field), io >> 13});
    }
    return out;
}

std::vector<ThreadPriority> background_threads(pid_t pid) {
    std::vector<ThreadPriority> out;
    for (const auto& t : thread_priorities(pid))
        if (t.nice == 19) out.push_back(t);
    return out;
}

// One CPU kept busy while the object lives.
class Spinner {
  public:
    Spinner() : thread_([this] {
        while (!stop_) {
        }
    }) {}
    ~Spinner() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class RootQuickScanService : public ::testing::Test {
  protected:
    service_env::Installed env{halvo::testing::staging_install_dir()};
    const fs::path planted = env.root.root() / "planted";
    // What the background scan must find, each its own file, by the place it is named.
    std::map<std::string, fs::path> targets;
    // Root's test files in a folder only root may enter: one named by a user's own Run
    // value through a link the user made to that folder (no scan may report or touch it),
    // one named by the machine's Run key by its own path (root's scan reports it).
    const fs::path root_only = planted / "rootonly" / "evil.exe";
    const fs::path root_secret = planted / "rootonly" / "secret.exe";
    // The set that finds each place.
    const std::map<std::string, std::string> found_by{
        {"running", "RunningProcesses"},        {"desktop", "DesktopFiles"},
        {"shortcut", "InvokedOnStartup"},       {"desktop entry", "InvokedOnStartup"},
        {"run key", "InvokedOnStartup"},        {"eicar", "InvokedOnStartup"},
        {"program folder", "ProgramFiles"},     {"run history", "AppHistoryInStartMenu"},
        {"document history", "DocumentHistory"}};
    std::unique_ptr<halvo::testing::ChildProcess> sleeper, svc, listen;

    void SetUp() override {
        HALVO_REQUIRE_ROOT();
        // Only EICAR convicts. The test signatures of the root match the running test
        // programs (they hold them as text), which the scan of running processes reaches.
        fs::remove(env.root.data() / "engine/content/halvo-test.ndb");
        ASSERT_NO_FATAL_FAILURE(plant());
    }

    void TearDown() override {
        if (svc) {
            svc->signal(SIGTERM);
            EXPECT_EQ(svc->wait(60s).exit_code, 0);
        }
        if (listen) listen->signal(SIGTERM);
        sleeper.reset();
    }

    void plant() {
        const fs::path elf = "/bin/true";
        // A running program, which also holds root's login session.
        targets["running"] = planted / "proc" / "sleeper";
        copy_program("/bin/sleep", targets["running"]);
        sleeper = std::make_unique<halvo::testing::ChildProcess>(std::vector<std::string>{
            "/bin/sh", "-c", "echo 0 > /proc/self/loginuid; exec \"$0\" 600", targets["running"].string()});
        utmp record{};
        record.ut_type = USER_PROCESS;
        record.ut_pid = sleeper->pid();
        std::strncpy(record.ut_line, "qscan", sizeof record.ut_line);
        std::strncpy(record.ut_user, "root", sizeof record.ut_user);
        halvo::testing::write_file(planted / "utmp",
                                   std::string_view(reinterpret_cast<const char*>(&record), sizeof record));

        // Root's desktop and start-up folder (a shortcut, a desktop entry).
        const fs::path config = planted / "config";
        halvo::testing::write_file(config / "user-dirs.dirs",
                                   "XDG_DESKTOP_DIR=\"" + (planted / "desk").string() + "\"\n");
        targets["desktop"] = planted / "desk" / "deskelf";
        copy_program(elf, targets["desktop"]);
        targets["shortcut"] = planted / "lnk_target" / "linked";
        copy_program(elf, targets["shortcut"]);
        lnk_builder::Link link;
        link.base_path = narrow(targets["shortcut"]);
        const auto link_bytes = lnk_builder::build(link);
        halvo::testing::write_file(config / "autostart" / "tool.lnk",
                                   std::string(link_bytes.begin(), link_bytes.end()));
        targets["desktop entry"] = planted / "entry_target" / "launched";
        copy_program(elf, targets["desktop entry"]);
        halvo::testing::write_file(config / "autostart" / "app.desktop",
                                   "[Desktop Entry]\nType=Application\nName=App\nExec=\"" +
                                       targets["desktop entry"].string() + "\" %U\n");

        // The program folders (in place of the default /opt and /usr/local).
        targets["program folder"] = planted / "programs" / "app" / "tool";
        copy_program(elf, targets["program folder"]);
        fs::create_directories(planted / "common");
        set_text(HKEY_LOCAL_MACHINE, kVersion, u"ProgramFilesDir", win(planted / "programs"));
        set_text(HKEY_LOCAL_MACHINE, kVersion, u"CommonFilesDir", win(planted / "common"));

        // The Run key: a program with an argument, EICAR.
        targets["run key"] = planted / "run" / "runner";
        copy_program(elf, targets["run key"]);
        set_text(HKEY_LOCAL_MACHINE, kRun, u"QscanRunner", u"\"" + win(targets["run key"]) + u"\" --at-start");
        targets["eicar"] = planted / "eicar" / "qscan_eicar.exe";
        halvo::testing::write_file(targets["eicar"], service_env::kEicar);
        set_text(HKEY_LOCAL_MACHINE, kRun, u"QscanEicar", win(targets["eicar"]));

        // Nobody's own Run value (its HKCU) names root's file through nobody's link.
        halvo::testing::write_file(root_only, service_env::kEicar);
        halvo::testing::write_file(root_secret, service_env::kEicar);
        set_text(HKEY_LOCAL_MACHINE, kRun, u"QscanSecret", win(root_secret));
        fs::permissions(root_only.parent_path(), fs::perms(0700));
        fs::create_directories(planted / "nobody");
        fs::permissions(planted / "nobody", fs::perms(0777));
        fs::create_directory_symlink(root_only.parent_path(), planted / "nobody" / "link");
        set_text(HKEY_USERS, u"S-1-22-1-65534\\" + kRun, u"NobodyRun",
                 win(planted / "nobody" / "link" / root_only.filename()));

        // A user's run history names a program on the user's desktop.
        const fs::path profile = planted / "profile";
        set_text(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + kUser,
                 u"ProfileImagePath", win(profile));
        targets["run history"] = profile / "Desktop" / "deskprog";
        copy_program(elf, targets["run history"]);
        std::uint8_t run_data[72] = {};
        const std::uint64_t now = (static_cast<std::uint64_t>(::time(nullptr)) + 11644473600ull) * 10000000ull;
        std::memcpy(run_data + 60, &now, 8);
        const std::u16string run_name = rot13(u"%USERPROFILE%\\Desktop\\deskprog");
        set_value(HKEY_USERS, kExplorer + u"\\UserAssist\\{CEBFF5CD-ACE2-4F4F-9178-9926F41749EA}\\Count",
                  run_name.c_str(), REG_BINARY, run_data, sizeof run_data);

        // The user's recent documents: a document type whose program is planted.
        targets["document history"] = planted / "viewer" / "docviewer";
        copy_program(elf, targets["document history"]);
        set_text(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.qscandoc\\shell\\open\\command", nullptr,
                 u"\"" + win(targets["document history"]) + u"\" \"%1\"");
        const std::uint32_t mru[] = {0, 0xFFFFFFFFu};
        set_value(HKEY_USERS, kExplorer + u"\\RecentDocs", u"MRUListEx", REG_BINARY, mru, sizeof mru);
        const std::u16string doc = u"report.qscandoc";
        std::u16string entry = doc + u'\0' + u"tail";
        set_value(HKEY_USERS, kExplorer + u"\\RecentDocs", u"0", REG_BINARY, entry.data(),
                  entry.size() * sizeof(char16_t));
        halvo::testing::write_file(profile / "AppData/Roaming/Microsoft/Windows/Recent" / "report.qscandoc.lnk",
                                   "a shortcut the document list keeps");
    }

    // The service with its most detailed log lines, which the tests read.
    void start() {
        service_env::enable_text_log(env.root, 1);
        service_env::keep_whole_text_log(env.root);
        env.start_bus();
        const std::string program = service_env::program();
        auto installed = halvo::testing::run({program, "-i", program}, {}, 120s);
        ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
        // The service sees the test's utmp at the system's place, and root's XDG folders.
        halvo::testing::ChildProcess::Options options;
        options.env["XDG_CONFIG_HOME"] = (planted / "config").string();
        svc = std::make_unique<halvo::testing::ChildProcess>(
            std::vector<std::string>{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                     "mount -t tmpfs -o size=1m,mode=0755 none /run && cp \"$0\" " _PATH_UTMP
                                     " && exec \"$1\"",
                                     (planted / "utmp").string(), program},
            options);
        ASSERT_TRUE(service_env::wait_running()) << svc->stderr_so_far();
        ASSERT_TRUE(halvo::testing::eventually([&] { return has("Started ODS component"); }, 120s))
            << log() << svc->stderr_so_far();
        listen = std::make_unique<halvo::testing::ChildProcess>(
            std::vector<std::string>{bus_tool(), "subscribe", "--pattern", "^core_(broadcast|response)$"});
        ASSERT_TRUE(listen->wait_for_output("ready", 20s)) << listen->stderr_so_far();
    }

    // The sleeper holds a kernel login session (setting its login uid gave it one).
    bool root_logged_on() const {
        return halvo::testing::eventually([&] {
            std::string session;
            std::ifstream("/proc/" + std::to_string(sleeper->pid()) + "/sessionid") >> session;
            return !session.empty() && session != "0" && session != "4294967295";
        });
    }

    std::string log() const { return service_env::all_logs(env.root.logs()); }
    bool has(const std::string& line) const { return log().find(line) != std::string::npos; }
    int count(const std::string& line) const {
        const std::string text = log();
        int n = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }
    // Waits for one more `line` than `before` counted.
    bool one_more(const std::string& line, int before, std::chrono::milliseconds timeout = 120s) const {
        return halvo::testing::eventually([&] { return count(line) > before; }, timeout, 50ms);
    }
    // How often the background scan's set handed out the file (the install step's own
    // scan logs the same lines: compare counts).
    int handed_out(const fs::path& p, const std::string& set) const {
        return count("Extracted path '" + narrow(p) + "' for set '" + set + "'");
    }

    // The log's lines that hold `text`, for failure messages.
    std::string lines_with(const std::string& text) const {
        std::istringstream lines(log());
        std::string out;
        for (std::string line; std::getline(lines, line);)
            if (line.find(text) != std::string::npos) out += line + "\n";
        return out;
    }

    // Published by halvo-bus run through `as` (nothing: as root).
    void publish(const std::string& topic, const std::string& payload = "", std::vector<std::string> as = {}) {
        const std::string request =
            "{\"sender_id\":\"qscan-it\"" + (payload.empty() ? "" : ",\"payload\":" + payload) + "}";
        as.insert(as.end(), {bus_tool(), "publish", topic, request});
        auto sent = halvo::testing::run(as);
        ASSERT_EQ(sent.exit_code, 0) << sent.out << sent.err;
    }

    // The names of the planted test files the broadcasts since `from` report, in order.
    std::vector<std::string> infected_names(const std::string& heard) const {
        std::vector<std::string> out;
        std::istringstream lines(heard);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("scan_infected") == std::string::npos) continue;
            for (const fs::path& p : {targets.at("eicar"), root_secret, root_only})
                if (line.find(p.filename().string()) != std::string::npos) out.push_back(p.filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::size_t heard_size() const { return listen->stdout_so_far().size(); }
    std::string heard_since(std::size_t from) const { return listen->stdout_so_far().substr(from); }
    // The scan's end broadcasts since `from`, once one came.
    std::vector<Broadcast> wait_for_end(std::size_t from, std::chrono::milliseconds timeout) const {
        auto ends = [&] {
            std::vector<Broadcast> out;
            for (const auto& b : scan_broadcasts(heard_since(from)))
                if (b.ends_scan()) out.push_back(b);
            return out;
        };
        EXPECT_TRUE(halvo::testing::eventually([&] { return !ends().empty(); }, timeout, 50ms))
            << heard_since(from) << log();
        return ends();
    }
};

TEST_F(RootQuickScanService, EachPlantedItemIsScannedOnceAndEicarIsFound) {
    ASSERT_TRUE(root_logged_on()) << "the kernel gave no login session (is audit on?): " << sleeper->stderr_so_far();
    ASSERT_NO_FATAL_FAILURE(start());
    std::map<std::string, int> before;
    ASSERT_EQ(targets.size(), found_by.size());
    for (const auto& [place, p] : targets) before[place] = handed_out(p, found_by.at(place));

    const std::size_t from = heard_size();
    publish("kol.start_scan", "{\"type\":1}");
    auto ends = wait_for_end(from, 600s);
    // The quick scan's own end comes after the background scan's: anything sent after that
    // would show too.
    ASSERT_TRUE(halvo::testing::eventually([&] { return has("QuickScan completed successfully"); }, 60s)) << log();
    const std::string heard = heard_since(from);
    ASSERT_EQ(ends.size(), 1u) << heard;
    EXPECT_EQ(ends[0].type, u"scan_finished") << heard;
    EXPECT_GE(ends[0].numbers[u"scanned"], static_cast<std::int64_t>(targets.size())) << heard;
    // The end carries its status text (the language library has it).
    EXPECT_FALSE(has("String ID maybe invalid")) << log();

    for (const auto& [place, p] : targets)
        EXPECT_EQ(handed_out(p, found_by.at(place)) - before[place], 1)
            << place << ": " << p << "\n" << lines_with(p.filename().string());
    // Root's scan reports the test files it reaches and repairs nothing. Root's own file
    // behind the user's link is not reached: the service follows no link a user may have
    // planted.
    int infected = 0;
    for (const auto& b : scan_broadcasts(heard)) infected += b.type == u"scan_infected";
    EXPECT_EQ(infected, 2) << heard;
    EXPECT_EQ(infected_names(heard), (std::vector<std::string>{"qscan_eicar.exe", "secret.exe"})) << heard;
    for (const fs::path& p : {targets["eicar"], root_secret, root_only})
        EXPECT_TRUE(fs::exists(p)) << p << ": the background scan only reports";
    EXPECT_EQ(quarantined_eicar(), std::vector<std::string>{});
}

// A quick scan nobody asks for runs with nobody's rights in all of it: nobody's Run value
// naming root's file through nobody's link reaches nothing, nor does the machine's naming
// root's file directly, while the test file nobody may read is reported. Nothing is
// repaired.
TEST_F(RootQuickScanService, AUsersQuickScanReachesOnlyWhatTheUserMay) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
    ASSERT_NO_FATAL_FAILURE(start());
    // Nobody reaches the broker's socket and the planted files (all but root's folder).
    for (const fs::path& p : {env.root.root(), env.root.run().parent_path(), env.root.run(), planted})
        fs::permissions(p, fs::perms(0755));

    const std::size_t from = heard_size();
    publish("kol.start_scan", "{\"type\":1}", kAsNobody);
    auto ends = wait_for_end(from, 600s);
    ASSERT_TRUE(halvo::testing::eventually([&] { return has("QuickScan completed successfully"); }, 60s)) << log();
    const std::string heard = heard_since(from);
    ASSERT_EQ(ends.size(), 1u) << heard;
    EXPECT_EQ(ends[0].type, u"scan_finished") << heard;
    EXPECT_EQ(infected_names(heard), std::vector<std::string>{"qscan_eicar.exe"}) << heard;
    for (const fs::path& p : {targets["eicar"], root_secret, root_only})
        EXPECT_TRUE(fs::exists(p)) << p << ": the background scan only reports";
    EXPECT_EQ(quarantined_eicar(), std::vector<std::string>{});
}

// A pause that comes while the rootkit scan runs (the engine is held) is remembered and
// applied when the background scan starts: its producer waits in background mode (nice
// 19, idle I/O class). Resume lets it go on; a second pause holds it; stop ends the scan
// once, cancelled, and background mode ends with the producer.
TEST_F(RootQuickScanService, PauseBeforeTheBackgroundScanIsRememberedThenResumePauseAndStop) {
    ASSERT_NO_FATAL_FAILURE(start());
    const int extracted = count("Extracted path '");
    const std::size_t from = heard_size();
    {
        service_env::FrozenEngine engine(env.root);
        ASSERT_TRUE(engine.frozen());
        publish("kol.start_scan", "{\"type\":1}");
        ASSERT_TRUE(one_more("RootKit Scan Started", 0)) << log();
        publish("kol.pause_scan");
        ASSERT_TRUE(one_more("Remembering paused state. L2BL scanner has not yet started.", 0)) << log();
    }
    ASSERT_TRUE(one_more("Pause message was last received before L2bl scan started. Pausing scan now.", 0)) << log();

    // The producer has started and entered background mode; paused, it took no path.
    std::vector<ThreadPriority> producer;
    ASSERT_TRUE(halvo::testing::eventually([&] { return !(producer = background_threads(svc->pid())).empty(); }, 30s));
    for (const auto& t : producer) EXPECT_EQ(t.io_class, 3) << "thread " << t.tid << " is not in the idle I/O class";
    for (const auto& t : thread_priorities(svc->pid()))
        if (t.tid == svc->pid()) {
            EXPECT_EQ(t.nice, 0) << "background mode is per thread";
        }
    // Paused from its start: at most the path being handed over when the pause came.
    EXPECT_LE(count("Extracted path '") - extracted, 1) << "a remembered pause let paths through";

    const int resumed = count("L2Bl Scan Resumed");
    publish("kol.resume_scan");
    ASSERT_TRUE(one_more("L2Bl Scan Resumed", resumed)) << log();
    ASSERT_TRUE(one_more("Extracted path '", extracted)) << log();
    const int paused = count("L2Bl Scan Paused");
    publish("kol.pause_scan");
    ASSERT_TRUE(one_more("L2Bl Scan Paused", paused)) << log();
    EXPECT_FALSE(background_threads(svc->pid()).empty());

    publish("kol.stop_scan");
    auto ends = wait_for_end(from, 120s);
    ASSERT_TRUE(one_more("QuickScan canceled by user", 0)) << log();
    ASSERT_EQ(ends.size(), 1u) << heard_since(from);
    EXPECT_EQ(ends[0].type, u"scan_cancelled");
    // The producer left background mode; the sets' walks it started have ended.
    EXPECT_TRUE(halvo::testing::eventually([&] { return background_threads(svc->pid()).empty(); }, 30s))
        << background_threads(svc->pid()).size() << " threads still at nice 19";
}

// Above "CpuBusyFactor" the producer backs off instead of taking paths; a stop ends the
// wait.
TEST_F(RootQuickScanService, BacksOffWhileTheMachineIsBusierThanTheBusyFactor) {
    ASSERT_TRUE(halvo::yss_kol_settings_persistence().SetValue(u"CpuBusyFactor", halvo::setting_value::of_long(1)));
    ASSERT_NO_FATAL_FAILURE(start());
    Spinner busy;
    const std::size_t from = heard_size();
    publish("kol.start_scan", "{\"type\":1}");
    ASSERT_TRUE(one_more("value of Cpu busy factor is 1 ", 0)) << log();
    ASSERT_TRUE(one_more("Waiting as a result of busy factor", 0)) << log();
    publish("kol.stop_scan");
    auto ends = wait_for_end(from, 60s);
    ASSERT_EQ(ends.size(), 1u) << heard_since(from);
    EXPECT_EQ(ends[0].type, u"scan_cancelled");
}

// The engine stops answering once the background scan began: a file's scan waits on it.
// A stop of the scan still ends it, and the service still stops in time.
TEST_F(RootQuickScanService, StopReturnsWhileTheQueueIsStalled) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::size_t from = heard_size();
    publish("kol.start_scan", "{\"type\":1}");
    ASSERT_TRUE(one_more("Rootkit scan finished successfully", 0)) << log();
    service_env::FrozenEngine engine(env.root);
    ASSERT_TRUE(engine.frozen());
    // A path handed to the queue: its scan, or the next one's, waits on the engine.
    ASSERT_TRUE(one_more("Received LB2BL scan result for '", 0)) << log();

    const auto stop = std::chrono::steady_clock::now();
    publish("kol.stop_scan");
    auto ends = wait_for_end(from, 60s);
    ASSERT_EQ(ends.size(), 1u) << heard_since(from);
    EXPECT_EQ(ends[0].type, u"scan_cancelled");
    EXPECT_TRUE(one_more("QuickScan canceled by user", 0, 30s)) << log();

    svc->signal(SIGTERM);
    const auto ended = svc->wait(60s);
    svc.reset();
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.exit_code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 60s);
}

}  // namespace quick_scan_service_test
