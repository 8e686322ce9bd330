// The console scanner as people run it: the program vyrODS on a private root with the
// real bus broker. A peer of this test plays the service's part on the bus: it takes
// "kol.start_scan" and answers under the request's own sender id, with the service's name
// (same topics, same fields).
#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "console/cmd_processor.h"
#include "console/tests/terminal.h"
#include "host/bus/tests/bus_fixture.h"
#include "host/path/drives.h"
#include "host/registry/endpoint.h"
#include "host/registry/registry.h"
#include "host/sync/sync.h"
#include "host/trust/system_path.h"

namespace {

using namespace bus_fixture;

// Used as a foreign sender id: a "busy" answer under it must not be taken for the answer to the
// console's own request.
constexpr char16_t kModuleStartId[] = u"2E449734-1481-487E-9744-A51FE2184E0F";
// The progress bridge's id for an administrator's session (the module on COM, as installed):
// the kind's id, then "/" and the bridge's own.
constexpr char16_t kBridgeStartId[] = u"f6ab5acc-99da-4623-f8fd-7c8cbcfece52/4242.1";

// Creates or opens the key under HKEY_LOCAL_MACHINE and stores one text value. The fixture uses it
// to point the product's install-folder values at the staged build.
void set_string(const char16_t* key, const char16_t* name, const std::u16string& value) {
    HKEY k = nullptr;
    // A failed ASSERT in a void helper leaves only this helper. The caller goes on with the
    // failure recorded, so k is never used while null.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    // The size is in bytes and counts the terminating null: a value of 6 characters gives (6 + 1)
    // * 2 = 14.
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
    RegCloseKey(k);
}

// The payload goes in as raw JSON, so the caller must pass a complete object with its quotes and
// backslashes already escaped. Nothing is escaped here.
std::u16string broadcast(const std::u16string& type, const std::u16string& payload) {
    return u"{\"msg_type\":\"" + type + u"\",\"payload\":" + payload + u"}";
}
// Builds an answer addressed by sender id. For a start request the tests use result 0 for "taken"
// and 1 for "another scan is running"; for a state query, 2 says that a scan runs.
std::u16string response(const std::u16string& sender_id, int result) {
    return u"{\"sender_id\":\"" + sender_id + u"\",\"payload\":{\"result\":" + host::text::to_utf16(std::to_string(result)) +
           u"}}";
}
// The "sender_id" of a request.
std::u16string sender_in(const std::u16string& request) {
    // A plain text search, not a JSON parse: it relies on the request having no space between the
    // key, the colon and the value.
    const std::u16string key = u"\"sender_id\":\"";
    const auto at = request.find(key);
    // A request without the key yields an empty id, and an answer built from it then carries an
    // empty "sender_id".
    if (at == std::u16string::npos) return {};
    const auto from = at + key.size();
    // The count is the distance to the closing quote. With from = 14 and the quote at 20, six
    // characters are taken. Without a closing quote the count becomes huge and substr stops at the
    // end of the text.
    return request.substr(from, request.find(u'"', from) - from);
}
// Differs from response() in the payload's key, "scanfile_result". In the cases below verdict 0
// leads to exit code 0, verdicts 2 and 3 to 8, and verdict 4 to 1.
std::u16string scan_file_verdict(const std::u16string& sender_id, int verdict) {
    return u"{\"sender_id\":\"" + sender_id + u"\",\"payload\":{\"scanfile_result\":" +
           host::text::to_utf16(std::to_string(verdict)) + u"}}";
}
// The end of a completed scan. Its counts are what the tests look for in the final line: 100%
// done, scanned 3, found 1, resolved 1.
const std::u16string kFinished = broadcast(
    u"scan_finished", u"{\"state\":0,\"progress\":100,\"scanned\":3,\"found\":1,\"resolved\":1,\"scan_messages_sent\":4}");

// What the console asked, in order; and the answers the test scripts for each request.
class Peer {
public:
    using Script = std::function<void(Peer&, const std::string& topic, const std::u16string& data)>;

    // `as_service`: the connection claims the service's name (root only), as the service's does.
    explicit Peer(bool as_service = true) {
        // The variable is set just around the opening of the connection and cleared right after,
        // so neither a later Peer nor a console started by this process picks up the service's
        // name from the environment.
        if (as_service) halvo::testing::set_env("HALVO_BUS_SERVICE", "VyrAVSvc");
        bus_fixture::abi::Status st = 0;
        client_ = Client::open(module(), st);
        halvo::testing::set_env("HALVO_BUS_SERVICE", std::nullopt);
        EXPECT_TRUE(client_);
        // One handler per topic feeds the same list, so seen_ holds the requests of all these
        // topics in the order in which they were handled.
        for (const char16_t* t : {u"Core.Antivirus.RunScan", u"Core.Antivirus.DismissScan", u"kol.modify_scan_exclusions",
                                  u"kol.stop_scan", u"kol.ods_state", u"kol.scan_file", u"kol.start_rootkit_scan",
                                  u"kol.start_scan"}) {
            // A copy made per turn of the loop and captured by value, because the handler runs
            // long after the loop variable is gone.
            std::string topic = host::text::to_utf8(t);
            client_->subscribe(t, [this, topic](const Message& m) {
                // The script is copied under the lock and called after its release. A script may
                // therefore publish, or call seen() or index_of(), which take the same
                // non-recursive mutex; calling it with the lock held would deadlock there.
                Script script;
                {
                    std::lock_guard lock(mu_);
                    // The request is recorded before the script answers it, so a console that ends
                    // because of the answer has its request in the list already.
                    seen_.emplace_back(topic, m.data);
                    // Appended under the same lock as seen_, which keeps both lists equally long:
                    // entry i of times_ is the arrival of entry i of seen_.
                    times_.push_back(std::chrono::steady_clock::now());
                    script = script_;
                }
                cv_.notify_all();
                // An empty script, as set by on(nullptr) or when none was set, means that the
                // request is recorded and left unanswered.
                if (script) script(*this, topic, m.data);
                return bus_fixture::abi::MODULE_STATUS_SUCCESS;
            });
        }
    }
    // Replaces the script for requests handled from now on; a handler that has already taken its
    // copy finishes with the old one. Tests set it before they start the console so that no
    // request goes unanswered by accident.
    void on(Script s) {
        std::lock_guard lock(mu_);
        script_ = std::move(s);
    }
    // Takes no lock, so it can be called from a script as well as from the test's own thread.
    void send(const std::u16string& topic, const std::u16string& body) {
        Message m = Message::make(topic, body);
        client_->publish(m);
    }
    // Returns a copy, so a test can walk the list without the lock while further requests arrive.
    std::vector<std::pair<std::string, std::u16string>> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    // Index of the first request of a topic, -1 when none came.
    int index_of(const std::string& topic) {
        // Searches a snapshot. The index stays valid afterwards because seen_ only grows at its
        // end.
        auto s = seen();
        for (std::size_t i = 0; i < s.size(); ++i)
            if (s[i].first == topic) return static_cast<int>(i);
        return -1;
    }
    // The index must come from index_of and be 0 or more: -1 becomes a huge size_t and at() throws
    // std::out_of_range.
    std::chrono::steady_clock::time_point time_of(int index) {
        std::lock_guard lock(mu_);
        return times_.at(static_cast<std::size_t>(index));
    }
    // Returns true at once when the request is already in the list, else sleeps until one arrives
    // or the time runs out. Tests need it after the console has exited too, because the exit does
    // not prove that the last message has been delivered here.
    bool wait_for(const std::string& topic, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mu_);
        // The condition is checked before the first sleep and again after each wake-up, so a
        // request that came before the call is not missed and a spurious wake-up does no harm.
        return cv_.wait_for(lock, timeout, [&] {
            for (auto& [t, d] : seen_)
                if (t == topic) return true;
            return false;
        });
    }

private:
    std::unique_ptr<Client> client_;
    // Guards seen_, times_ and script_, which the subscription handlers and the test's thread both
    // use.
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, std::u16string>> seen_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    Script script_;
};

// Answers a start request as the service does, then reports the scan; exclusions are acknowledged.
void scan_with_infection(Peer& p, const std::string& topic, const std::u16string& data) {
    // Acknowledged here and then left by the next line; without this answer the console would sit
    // out its wait for the exclusion.
    if (topic == "kol.modify_scan_exclusions") p.send(u"kol.exclusions_modified", u"{\"success\":true}");
    if (topic != "kol.start_scan") return;
    // The answer goes out before the broadcasts: it tells the console that the scan is its own,
    // and broadcasts of a scan it did not start are not shown.
    p.send(u"core_response", response(sender_in(data), 0));
    p.send(u"core_broadcast", broadcast(u"scan_started", u"{\"result\":0}"));
    p.send(u"core_broadcast", broadcast(u"scan_progress", u"{\"state\":1,\"progress\":40,\"scanned\":1,\"found\":0,"
                                                          u"\"resolved\":0}"));
    // Two layers of escaping: the four backslashes in the source are two in the JSON text and one
    // after parsing, giving C:\tmp\Eicar.com. The console prints it as /tmp/Eicar.com, and status
    // 0 as "quarantined".
    p.send(u"core_broadcast", broadcast(u"scan_infected", u"{\"item_name\":\"C:\\\\tmp\\\\Eicar.com\",\"malware_name\":"
                                                          u"\"EICAR-Test-File\",\"malware_type\":\"Virus\","
                                                          u"\"malware_sub_type\":\"\",\"status\":0}"));
    p.send(u"core_broadcast", broadcast(u"scan_progress", u"{\"state\":1,\"progress\":70,\"scanned\":2,\"found\":1,"
                                                          u"\"resolved\":1}"));
    p.send(u"core_broadcast", kFinished);
}

// Gives each test a private root whose registry names the staged build as the installed product,
// with a running broker. Tests create their own Peer afterwards, then start the console as a child
// process.
class RootConsoleIntegration : public BusFixture {
protected:
    void SetUp() override {
        BusFixture::SetUp();
        // Without root nothing is staged and no broker runs. Each test body therefore begins with
        // HALVO_REQUIRE_ROOT, before it touches either.
        if (!halvo::testing::is_root()) return;
        // Registry values hold the system's Windows form of a path, so the Linux path of the
        // staged folder is converted first.
        auto stage_dir = *host::trust::system_path_from_linux(halvo::testing::staging_install_dir());
        set_string(u"Software\\Tarvex\\VyrAV", u"InstallDir", stage_dir);
        set_string(u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir", stage_dir);
        set_string(u"Software\\Tarvex\\Kernix", u"szInstallDir64", stage_dir);
        set_string(u"SOFTWARE\\Tarvex\\Nodvex", u"Install Dir", stage_dir);
        start_broker();
    }
    // Common settings for a console run: 3 seconds for the first wait and 20 for the stall check,
    // in place of the defaults of 10 and 300 seconds, so a console that hears nothing ends within
    // a test's time limit.
    static halvo::testing::ChildProcess::Options options(std::string stdin_data = {}) {
        halvo::testing::ChildProcess::Options o;
        o.env = {{"HALVO_ODS_START_WAIT_MS", "3000"}, {"HALVO_ODS_STALL_MS", "20000"}};
        o.stdin_data = std::move(stdin_data);
        return o;
    }
    // Puts the staged program in front as argv[0]. The list is taken by value, so the caller's
    // arguments stay unchanged.
    static std::vector<std::string> command(std::vector<std::string> args) {
        args.insert(args.begin(), stage("vyrODS").string());
        return args;
    }
};

}  // namespace

// Runs a table of command lines, each against a fresh Peer, and compares exit code, printed text
// and the request that reached the service. A row with an empty request also proves that the
// console refused before it asked the service for anything.
TEST_F(RootConsoleIntegration, CommandLinesAndExitCodes) {
    HALVO_REQUIRE_ROOT();
    using Script = Peer::Script;
    // Needed by each script whose command line adds an exclusion, since the console waits for this
    // acknowledgement.
    auto ack_exclusions = [](Peer& p, const std::string& topic, const std::u16string&) {
        if (topic == "kol.modify_scan_exclusions") p.send(u"kol.exclusions_modified", u"{\"success\":true}");
    };
    // The service takes the request (answered under its own id) and the scan ends.
    auto started_then = [ack_exclusions](std::u16string end) {
        // Both values are captured by copy, because the returned script outlives this call and
        // runs later from the peer's handler.
        return [ack_exclusions, end](Peer& p, const std::string& topic, const std::u16string& data) {
            ack_exclusions(p, topic, data);
            if (topic != "kol.start_scan") return;
            // The id is taken from the request itself, as the console makes its own and accepts
            // the answer under that id alone.
            p.send(u"core_response", response(sender_in(data), 0));
            p.send(u"core_broadcast", broadcast(u"scan_started", u"{\"result\":0}"));
            p.send(u"core_broadcast", end);
        };
    };
    // The usual good scan: taken, started, finished. Followed to its end it gives exit code 4;
    // with /HIDE the console leaves at the answer with 2.
    const Script finish = started_then(kFinished);
    // Makes a script that answers kol.scan_file with the given verdict and stays silent on other
    // requests.
    auto scan_file_answer = [](int verdict) {
        return [verdict](Peer& p, const std::string& topic, const std::u16string& data) {
            if (topic == "kol.scan_file") p.send(u"core_response", scan_file_verdict(sender_in(data), verdict));
        };
    };
    // Another scan runs: its broadcasts flow, nothing answers this request, and the
    // service's state says a scan runs.
    const Script other_scan_runs = [](Peer& p, const std::string& topic, const std::u16string& data) {
        // The broadcasts come without an answer to the start, so the console must neither show
        // them nor take the "scan_finished" for its own end.
        if (topic == "kol.start_scan") {
            p.send(u"core_broadcast", broadcast(u"scan_progress", u"{\"state\":1,\"progress\":40,\"scanned\":1600,"
                                                                  u"\"found\":0,\"resolved\":0}"));
            p.send(u"core_broadcast", broadcast(u"scan_finished", u"{\"state\":3,\"progress\":100,\"scanned\":4000,"
                                                                  u"\"found\":0,\"resolved\":0}"));
        }
        // The state query is what settles the case: after the first wait the console asks, learns
        // from 2 that a scan runs, and exits with 3.
        if (topic == "kol.ods_state") p.send(u"core_response", response(sender_in(data), 2));
    };
    // One row: the command line, the service's behaviour and what must come of it. The last three
    // members have defaults, so a row names them just where it needs other waits or a forbidden
    // text.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Script script;
        int code;
        std::string output;           // a line the console printed
        std::string request;          // a request the peer received ("" none expected)
        // Compared with the first request of that topic. An empty text matches whatever the
        // request holds, so such a row checks merely that it arrived.
        std::u16string request_part;  // ... holding this text
        // Milliseconds as text, since both waits reach the console through its environment.
        const char* stall = "20000";
        const char* first_wait = "5000";  // short only where the first wait must pass in silence
        std::string absent = "";          // what the console must not print
    } cases[] = {
        {"no argument", {}, nullptr, 1, "The command line was not understood.", "", u""},
        {"help", {"/?"}, nullptr, 0, "Usage: vyrODS", "", u""},
        {"help, lower case, then an unknown option", {"/help", "/NOPE"}, nullptr, 0, "Usage: vyrODS", "", u""},
        {"an unknown option is no path", {"/BOGUS"}, nullptr, 1, "The command line was not understood.", "", u""},
        {"nor is a dashed one", {"--nope"}, nullptr, 1, "The command line was not understood.", "", u""},
        {"--help is the usage", {"--help"}, nullptr, 0, "Usage: vyrODS", "", u"", "20000", "5000",
         "The command line was not understood."},
        {"hide alone has no scan", {"/HIDE"}, nullptr, 1, "The command line was not understood.", "", u""},
        {"an extension list alone has no scan", {"/EXT", ".exe"}, nullptr, 1, "The command line was not understood.",
         "", u""},
        {"the quick scan takes no extension list", {"/QUICK", "/EXT", ".exe"}, nullptr, 1,
         "The command line was not understood.", "", u""},
        {"nor does one file", {"/SCANFILE", "/tmp/x", "/EXT", ".exe"}, nullptr, 1,
         "The command line was not understood.", "", u""},
        {"one file takes no exclusion", {"/SCANFILE", "/tmp/x", "/EXCLUDEPATH", "/tmp"}, nullptr, 1,
         "The command line was not understood.", "", u""},
        {"full takes no path", {"/FULL", "/tmp"}, nullptr, 1, "The command line was not understood.", "", u""},
        {"custom without a path", {"/CUSTOM"}, nullptr, 1, "A folder or file must follow the option.", "", u""},
        {"exclude path without one", {"/EXCLUDEPATH", "/FULL"}, nullptr, 1, "Invalid input for exclude path!!!", "",
         u""},
        {"hide: the service took the scan, which is not followed", {"/HIDE", "/FULL"}, finish, 2, "Scan started.",
         "kol.start_scan", u"\"type\":0,\"location\":\"\"", "20000", "5000", "Scan finished"},
        {"hide: the service runs another scan",
         {"/HIDE", "/QUICK"},
         [](Peer& p, const std::string& topic, const std::u16string& data) {
             // Result 1 under the console's own id is the service's refusal. With /HIDE this
             // answer alone decides the exit code, here 3.
             if (topic == "kol.start_scan") p.send(u"core_response", response(sender_in(data), 1));
         },
         3, "A scan is already running.", "kol.start_scan", u"\"type\":1", "20000", "5000", "Scan started."},
        {"hide: nothing answers", {"/HIDE", "/FULL"}, nullptr, 1, "The scan could not be started.", "kol.start_scan",
         u"\"type\":0", "20000", "500"},
        {"hide with an exclusion is refused", {"/HIDE", "/FULL", "/EXCLUDEPATH", "/tmp"}, ack_exclusions, 1,
         "The command line was not understood.", "", u""},
        {"quick takes a path and leaves it", {"/quick", "/tmp"}, finish, 4, "Scan finished", "kol.start_scan",
         u"\"type\":1,\"location\":\"\""},
        {"two bare paths", {"/tmp", "/var"}, nullptr, 1, "The command line was not understood.", "", u""},
        {"two scan kinds", {"/FULL", "/QUICK"}, nullptr, 1, "The command line was not understood.", "", u""},
        {"both exclusions: the folder is sent, the extension is not",
         {"/FULL", "/EXCLUDEEXT", ".dll", "/EXCLUDEPATH", "/tmp"}, finish, 4, "Scan finished",
         "kol.modify_scan_exclusions", u"{\"add\":true,\"exclusion_type\":\"folder\",\"exclusion\":\"C:\\\\tmp\"}"},
        {"an extension exclusion is not a path", {"/FULL", "/EXCLUDEEXT", ".dll"}, finish, 4, "Scan finished",
         "kol.modify_scan_exclusions", u"{\"add\":true,\"exclusion_type\":\"extension\",\"exclusion\":\".dll\"}"},
        {"an extension list reaches the service with the scan, under the console's id",
         {"/CUSTOM", "/tmp", "/EXT", ".txt,.com"}, finish, 4, "Scan finished", "kol.start_scan",
         u"\"type\":3,\"location\":\"C:\\\\tmp\",\"extension\":\".txt,.com\""},
        {"rootkit", {"/ROOTKIT"}, nullptr, 4, "Rootkit scan requested.", "kol.start_rootkit_scan", u""},
        {"rootkit with hide", {"/rootkit", "/HIDE"}, nullptr, 1, "The command line was not understood.", "", u""},
        {"scan file: a Linux path, case kept, and the service's verdict", {"/SCANFILE", "/tmp/Some File"},
         scan_file_answer(0), 0, "No threat was found in the file.", "kol.scan_file",
         u"\"filepath\":\"C:\\\\tmp\\\\Some File\""},
        {"scan file the service did not scan", {"/SCANFILE", "/tmp/x"}, scan_file_answer(4), 1,
         "The file was not scanned", "kol.scan_file", u""},
        {"scan file without an answer", {"/SCANFILE", "/tmp/x"}, nullptr, 1, "The scan could not be started.",
         "kol.scan_file", u""},
        {"already running: the service's answer to the module's start id",
         {"/QUICK"},
         [](Peer& p, const std::string& topic, const std::u16string& data) {
             // The same refusal without /HIDE: the console ends with 3 at the answer instead of
             // following a scan.
             if (topic == "kol.start_scan") p.send(u"core_response", response(sender_in(data), 1));
         },
         3, "A scan is already running.", "kol.start_scan", u"\"type\":1"},
        {"only the answer to the console's own id is its start: another client's comes first",
         {"/QUICK"},
         [](Peer& p, const std::string& topic, const std::u16string& data) {
             if (topic != "kol.start_scan") return;
             // Three refusals under ids other than the console's. Taking any of them as its own
             // would end the run with code 3 and print the text that this row forbids.
             p.send(u"core_response", response(kModuleStartId, 1));
             p.send(u"core_response", response(kBridgeStartId, 1));
             p.send(u"core_response", response(u"someone-else", 1));
             // The one answer that counts: result 0 under the request's own id. The scan then runs
             // to kFinished and exit code 4.
             p.send(u"core_response", response(sender_in(data), 0));
             p.send(u"core_broadcast", broadcast(u"scan_started", u"{\"result\":0}"));
             p.send(u"core_broadcast", kFinished);
         },
         4, "Scan finished", "kol.start_scan", u"\"type\":1", "20000", "5000", "A scan is already running."},
        {"already running: the module is silent, the service busy; the other scan is not shown",
         {"/CUSTOM", "/tmp"}, other_scan_runs, 3, "A scan is already running.", "kol.ods_state", u"", "20000", "1000",
         "Scan finished"},
        {"an end broadcast after the start answer ends the scan", {"/FULL"}, finish, 4,
         "Scan finished: 100% done, scanned: 3, found: 1, resolved: 1", "kol.start_scan", u"\"type\":0"},
        {"a scan the service could not walk ends with its reason, as a failure",
         {"/CUSTOM", "/tmp/gone"},
         started_then(
                      broadcast(u"scan_stopped", u"{\"state\":5,\"progress\":1,\"scanned\":0,\"found\":0,"
                                                 u"\"resolved\":0,\"current_item\":\"The scan could not be "
                                                 u"started: The system cannot find the path specified.\"}")),
         1, "Scan stopped: The scan could not be started: The system cannot find the path specified.",
         "kol.start_scan", u"\"type\":3,\"location\":\"C:\\\\tmp\\\\gone\""},
        {"the start answer arms the state query: a silent scan is then given up as stalled",
         {"/FULL"},
         [](Peer& p, const std::string& topic, const std::u16string& data) {
             // After the start nothing more is sent and kol.ods_state stays unanswered. With a
             // stall time of 1000 ms the console asks for the state after about a second of
             // silence, gets no reply and gives up with 1.
             if (topic != "kol.start_scan") return;
             p.send(u"core_response", response(sender_in(data), 0));
             // An empty payload is enough here: the start is reported without a "result" field.
             p.send(u"core_broadcast", broadcast(u"scan_started", u"{}"));
         },
         1, "The scan stopped answering and was given up.", "kol.ods_state", u"", "1000", "2000"},
        {"service stopped: nothing answers the first wait", {"/FULL"}, nullptr, 1,
         "The protection service may not be running.", "kol.start_scan", u"", "20000", "500"},
        {"custom scan of a bare Linux path",
         {"/tmp/Scan Me"},
         scan_with_infection,
         4,
         "Item: /tmp/Eicar.com",
         "kol.start_scan",
         u"\"type\":3,\"location\":\"C:\\\\tmp\\\\Scan Me\""},
        {"a path in the system's own form is taken as it stands", {"/CUSTOM", "C:\\tmp\\Win Dir"}, finish, 4,
         "Scan finished", "kol.start_scan", u"\"type\":3,\"location\":\"C:\\\\tmp\\\\Win Dir\""},
        {"so is a bare one", {"C:\\tmp\\Win Dir"}, finish, 4, "Scan finished", "kol.start_scan",
         u"\"location\":\"C:\\\\tmp\\\\Win Dir\""},
        {"scan file: a threat found has its own exit code", {"/SCANFILE", "/tmp/x"}, scan_file_answer(3), 8,
         "A threat was found in the file.", "kol.scan_file", u""},
        {"scan file: found and blocked", {"/SCANFILE", "C:\\tmp\\x"}, scan_file_answer(2), 8,
         "A threat was found in the file and blocked.", "kol.scan_file", u"\"filepath\":\"C:\\\\tmp\\\\x\""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so its list starts empty and an index of -1 means that this
        // very run sent no such request.
        Peer peer;
        peer.on(c.script);
        auto o = options();
        o.env["HALVO_ODS_START_WAIT_MS"] = c.first_wait;
        o.env["HALVO_ODS_STALL_MS"] = c.stall;
        // Shorter than the default of 30000 ms, so the row in which nobody answers kol.scan_file
        // ends after about two seconds.
        o.env["HALVO_ODS_SCANFILE_WAIT_MS"] = "2000";
        // Sixty seconds cap the whole run, well above the waits set here, so a hanging console
        // fails its row instead of blocking the suite.
        auto r = halvo::testing::run(command(c.args), o, 60s);
        EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
        if (!c.output.empty()) EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
        // The guard is needed: searching for an empty text succeeds at position 0, so a row
        // without a forbidden text would otherwise fail.
        if (!c.absent.empty()) EXPECT_EQ(r.out.find(c.absent), std::string::npos) << r.out;
        // Diagnostics go to the log, not to the user's terminal.
        EXPECT_EQ(r.err.find("[INFO]"), std::string::npos) << r.err;
        // The console has exited by now. Scans, exclusions and single-file requests are each
        // checked, since a refused command line must not leave even an exclusion behind.
        if (c.request.empty()) {
            EXPECT_EQ(peer.index_of("kol.start_scan"), -1);
            EXPECT_EQ(peer.index_of("kol.modify_scan_exclusions"), -1);
            EXPECT_EQ(peer.index_of("kol.scan_file"), -1);
            continue;
        }
        // Delivery to the peer may lag behind the console's exit, hence the wait. A missing
        // request is recorded with ADD_FAILURE and the loop continues, so one bad row does not
        // hide the results of the rest.
        if (!peer.wait_for(c.request, 10s)) {
            ADD_FAILURE() << "no " << c.request;
            continue;
        }
        auto seen = peer.seen();
        // The index cannot be -1 here because the wait above succeeded. For exclusions the first
        // request is the one that adds, so that is the text compared, not the later removal.
        EXPECT_NE(seen[static_cast<std::size_t>(peer.index_of(c.request))].second.find(c.request_part),
                  std::u16string::npos)
            << utf8(seen[static_cast<std::size_t>(peer.index_of(c.request))].second);
    }
}

// The impostor sends correct messages under the correct id. The sole difference is the name of the
// connection, so a console that checked just the id would end with 3 or 4 instead of 1.
TEST_F(RootConsoleIntegration, OnlyTheServiceSpeaksForTheScan) {
    HALVO_REQUIRE_ROOT();
    // Has no script: it holds the service's name on the bus but answers nothing, so any reaction
    // of the console would come from the impostor.
    Peer service;
    Peer impostor(false);  // root, but not the service's connection
    // Refuses the start and also reports a complete scan, so that both the answer and the
    // broadcasts are tested for being ignored.
    impostor.on([](Peer& p, const std::string& topic, const std::u16string& data) {
        if (topic != "kol.start_scan") return;
        p.send(u"core_response", response(sender_in(data), 1));
        p.send(u"core_broadcast", broadcast(u"scan_started", u"{\"result\":0}"));
        p.send(u"core_broadcast", kFinished);
    });
    auto o = options();
    // This wait has to pass in full silence, so it is kept to one second.
    o.env["HALVO_ODS_START_WAIT_MS"] = "1000";
    auto r = halvo::testing::run(command({"/FULL"}), o, 60s);
    // Code 1 is the result of a start that nobody answered; 3 would mean that the forged answer
    // was believed, 4 the forged end.
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("The scan could not be started."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Scan started."), std::string::npos) << r.out;
}

TEST_F(RootConsoleIntegration, TheSilenceIsCountedFromTheRequest) {
    HALVO_REQUIRE_ROOT();
    Peer peer;
    peer.on([](Peer& p, const std::string& topic, const std::u16string& data) {
        // The start is the one request answered. No broadcast follows and this script sends no
        // reply to kol.ods_state, so the silence begins with the request.
        if (topic == "kol.start_scan") p.send(u"core_response", response(sender_in(data), 0));
        // The state query's answer says the engine is idle (0): the scan counts as stalled.
    });
    auto o = options();
    // The two waits are far apart on purpose: a query sent right after the first wait would come
    // at about 500 ms, one sent after a whole silent period at about 3000 ms.
    o.env["HALVO_ODS_START_WAIT_MS"] = "500";
    o.env["HALVO_ODS_STALL_MS"] = "3000";
    auto r = halvo::testing::run(command({"/FULL"}), o, 60s);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("The scan stopped answering and was given up."), std::string::npos) << r.out;
    // The state query comes after a whole silent period from the request, not right after
    // the first wait.
    const int run_scan = peer.index_of("kol.start_scan");
    const int query = peer.index_of("kol.ods_state");
    // Both indexes are asserted before use, because time_of throws on -1. A query greater than
    // run_scan is also at least 1, which covers the second index.
    ASSERT_GE(run_scan, 0);
    ASSERT_GT(query, run_scan);
    // Both times are taken on arrival at the peer, so 100 ms of slack below the 3000 ms allow for
    // uneven delivery while a query at 500 ms still fails clearly.
    EXPECT_GE(peer.time_of(query) - peer.time_of(run_scan), 2900ms);
}

TEST_F(RootConsoleIntegration, ATerminalGetsColoursAndALineRewrittenInPlacePipesPlainLines) {
    HALVO_REQUIRE_ROOT();
    // Held by pointer so that it can be dropped before the second half. Two peers with the
    // service's name and this script would both answer the piped run and double its messages.
    auto peer = std::make_unique<Peer>();
    peer->on(scan_with_infection);
    // run_on_terminal is given no options, so the wait is set in this process's own environment
    // for the child to inherit, and cleared again right after the run.
    halvo::testing::set_env("HALVO_ODS_START_WAIT_MS", "3000");
    auto tty = console_terminal::run_on_terminal(command({"/CUSTOM", "/tmp"}));
    halvo::testing::set_env("HALVO_ODS_START_WAIT_MS", std::nullopt);
    peer.reset();
    EXPECT_EQ(tty.code, 4) << tty.out;
    // The escape sequence is the standard code for bright magenta and must stand directly before
    // the text. Yellow for progress is 93 and green for the end is 92.
    EXPECT_NE(tty.out.find("\x1b[95mScan started."), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("\x1b[93m"), std::string::npos) << "progress in yellow";
    EXPECT_NE(tty.out.find("Item: /tmp/Eicar.com"), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("Status: quarantined"), std::string::npos) << tty.out;
    // The second progress line is written below the infection block, over the line the
    // first one left: the cursor goes back up before it.
    const auto second = tty.out.find("70% done");
    // Must stop the test: with npos as the starting point the rfind below would search the whole
    // output and match any escape sequence in it.
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(tty.out.rfind("\x1b[", second), std::string::npos);
    const auto finished = tty.out.find("\x1b[92mScan finished: 100% done, scanned: 3, found: 1, resolved: 1");
    EXPECT_NE(finished, std::string::npos) << tty.out;
    // The terminal's own colours come back before the program ends.
    EXPECT_NE(tty.out.rfind("\x1b[0m"), std::string::npos);
    // The last reset has to follow the final line. If there were none, rfind would give npos,
    // which is greater than any position, so the check before this one is needed as well.
    EXPECT_GT(tty.out.rfind("\x1b[0m"), finished) << tty.out;

    Peer again;
    again.on(scan_with_infection);
    auto piped = halvo::testing::run(command({"/CUSTOM", "/tmp"}), options(), 60s);
    EXPECT_EQ(piped.exit_code, 4) << piped.out;
    // Through a pipe not a single escape byte may appear: neither colours nor cursor movement.
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
    // One long text instead of several searches: it proves the order of the lines and that nothing
    // stands between them, such as a blank line or a repeated progress line.
    EXPECT_NE(piped.out.find("Scan started.\n40% done, scanned: 1, found: 0, resolved: 0\nItem: /tmp/Eicar.com\n"
                             "Detection: EICAR-Test-File\nMalware type: Virus\nStatus: quarantined\n"
                             "70% done, scanned: 2, found: 1, resolved: 1\n"
                             "Scan finished: 100% done, scanned: 3, found: 1, resolved: 1\n"),
              std::string::npos)
        << piped.out;
}

// The exclusion applies to the whole machine, so a closing console has to take it back. The test
// checks that it is removed exactly once and before the request to stop the scan.
TEST_F(RootConsoleIntegration, ClosingTheConsoleRemovesTheExclusionFirst) {
    HALVO_REQUIRE_ROOT();
    Peer peer;
    peer.on([](Peer& p, const std::string& topic, const std::u16string& data) {
        if (topic == "kol.modify_scan_exclusions") p.send(u"kol.exclusions_modified", u"{\"success\":true}");
        if (topic != "kol.start_scan") return;
        // The scan is started but never ended by this script, so the console is still following it
        // when the signal arrives.
        p.send(u"core_response", response(sender_in(data), 0));
        p.send(u"core_broadcast", broadcast(u"scan_started", u"{\"result\":0}"));
    });
    halvo::testing::ChildProcess console(command({"/FULL", "/EXCLUDEPATH", "/tmp/Keep Out"}), options());
    // Once this line is out the exclusion has been requested and the scan is the console's own, so
    // the signal meets a state in which there is something to undo.
    ASSERT_TRUE(console.wait_for_output("Scan started.", 20s)) << console.stdout_so_far();
    // SIGHUP is what a Linux program receives when its terminal goes away.
    console.signal(SIGHUP);
    auto r = console.wait(20s);
    // The signal ends it, unless its main thread, woken by the close, returned first.
    EXPECT_TRUE(r.signal == SIGHUP || r.exit_code == 4) << r.signal << " " << r.exit_code << r.out;
    // The stop request is expected last, so the list is read after its arrival. The wait also
    // ensures that its index below is not -1.
    ASSERT_TRUE(peer.wait_for("kol.stop_scan", 10s));
    auto seen = peer.seen();
    std::vector<std::u16string> exclusions;
    for (auto& [t, d] : seen)
        if (t == "kol.modify_scan_exclusions") exclusions.push_back(d);
    // One request to add and one to remove. Both the main thread and the control thread may come
    // to the removal, and a third entry would mean that both had sent it.
    ASSERT_EQ(exclusions.size(), 2u);
    EXPECT_EQ(exclusions[0], u"{\"add\":true,\"exclusion_type\":\"folder\",\"exclusion\":\"C:\\\\tmp\\\\Keep Out\"}");
    EXPECT_EQ(exclusions[1], u"{\"add\":false,\"exclusion_type\":\"folder\",\"exclusion\":\"C:\\\\tmp\\\\Keep Out\"}");
    int removal = -1;
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (seen[i].first == "kol.modify_scan_exclusions" && seen[i].second.find(u"false") != std::u16string::npos)
            removal = static_cast<int>(i);
    // Compares positions in the arrival order. The removal was found among the two entries checked
    // above, so its index is a real one.
    EXPECT_LT(removal, peer.index_of("kol.stop_scan"));
}

TEST_F(RootConsoleIntegration, ControlCAnsweredYesStopsTheScan) {
    HALVO_REQUIRE_ROOT();
    // "y" stops the scan, "n" lets it go on, and "?" stands for any other input, which the console
    // must reject with a hint instead of treating it as a yes.
    for (const char* answer : {"y\n", "n\n", "?\n"}) {
        SCOPED_TRACE(answer);
        Peer peer;
        peer.on([](Peer& p, const std::string& topic, const std::u16string& data) {
            if (topic == "kol.start_scan") {
                p.send(u"core_response", response(sender_in(data), 0));
                p.send(u"core_broadcast", broadcast(u"scan_started", u"{\"result\":0}"));
            }
            // The service's part of a stop: the console ends because of this broadcast, and prints
            // its 10% in the final line.
            if (topic == "kol.stop_scan")
                p.send(u"core_broadcast", broadcast(u"scan_stopped", u"{\"state\":5,\"progress\":10,\"scanned\":1,"
                                                                     u"\"found\":0,\"resolved\":0}"));
        });
        // The answer is given to the child's input from the start and is read when the prompt
        // comes up.
        auto o = options(answer);
        // Keeps the input from ending after the one answer, so the console cannot take an end of
        // input for a reply.
        o.keep_stdin_open = true;
        halvo::testing::ChildProcess console(command({"/QUICK"}), o);
        // The signal must wait for the start: this test is about a running scan and its prompt.
        ASSERT_TRUE(console.wait_for_output("Scan started.", 20s)) << console.stdout_so_far();
        console.signal(SIGINT);
        ASSERT_TRUE(console.wait_for_output("Stop the scan? (y/n)", 20s));
        if (answer[0] == 'y') {
            auto r = console.wait(20s);
            EXPECT_EQ(r.exit_code, 4) << r.out;
            EXPECT_NE(r.out.find("Scan stopped: 10% done"), std::string::npos) << r.out;
        } else {
            // Checked before the scan is ended below, since the console could otherwise exit
            // before it had printed the hint.
            if (answer[0] == '?') EXPECT_TRUE(console.wait_for_output("Please answer y or n.", 20s));
            // The scan goes on; it ends when the service says so.
            peer.send(u"core_broadcast", kFinished);
            auto r = console.wait(20s);
            EXPECT_EQ(r.exit_code, 4) << r.out;
            // Declining must leave the service untouched: the run ended through kFinished, not
            // through a stop request.
            EXPECT_EQ(peer.index_of("kol.stop_scan"), -1);
        }
    }
}

TEST_F(RootConsoleIntegration, ASecondConsoleExitsWhileTheFirstRuns) {
    HALVO_REQUIRE_ROOT();
    Peer peer;
    peer.on([](Peer& p, const std::string& topic, const std::u16string& data) {
        if (topic != "kol.start_scan") return;
        // The start is answered and no end follows, which keeps the first console running until it
        // is killed.
        p.send(u"core_response", response(sender_in(data), 0));
        p.send(u"core_broadcast", broadcast(u"scan_started", u"{\"result\":0}"));
    });
    {
        // The inner block limits the first console's life, so it is gone before the third one
        // starts.
        halvo::testing::ChildProcess first(command({"/FULL"}), options());
        ASSERT_TRUE(first.wait_for_output("Scan started.", 20s)) << first.stdout_so_far();
        auto second = halvo::testing::run(command({"/QUICK"}), options(), 60s);
        // Code 7 is the guard's refusal. The service's own refusal gives 3, so the two kinds of
        // "busy" can be told apart.
        EXPECT_EQ(second.exit_code, 7) << second.out << second.err;
        EXPECT_NE(second.out.find("Another console scan is running."), std::string::npos) << second.out;
        // Index 0 is the first console's request; the second must stop before it sends anything,
        // which the count of one confirms.
        EXPECT_EQ(peer.index_of("kol.start_scan"), 0);
        EXPECT_EQ(peer.seen().size(), 1u) << "the second console asked for nothing";
        // SIGKILL cannot be handled, so the console has no chance to release its guard itself.
        first.signal(SIGKILL);
        // Waits until the process is really gone; a console started earlier could still meet the
        // guard.
        first.wait(20s);
    }
    // A console that was killed leaves no guard behind.
    auto after = halvo::testing::run(command({"/HIDE", "/QUICK"}), options(), 60s);
    // Code 2 means that the service took the scan and /HIDE returned without following it. A guard
    // left by the killed console would give 7.
    EXPECT_EQ(after.exit_code, 2) << after.out << after.err;
}

TEST_F(RootConsoleIntegration, AScanFileRequestThatCannotBePublishedFails) {
    HALVO_REQUIRE_ROOT();
    // The fixture has already started the broker, so it is taken down here and the console finds
    // no bus to publish on.
    stop_broker();
    auto r = halvo::testing::run(command({"/SCANFILE", "/tmp/x"}), options(), 60s);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
}

namespace {

// vyrODS as user 65534, a "halvo-admin" member or not: in a child with a private mount
// namespace whose /etc/group names the group (gid 4711), so the machine's groups stay as
// they are. Its output and exit code.
halvo::testing::ProcessResult run_as_user(bool admin_member, std::vector<std::string> argv) {
    halvo::testing::ProcessResult r;
    // Lives until this function returns, which is after the child has been waited for, so the
    // group file exists for as long as it is mounted there.
    halvo::testing::TempDir temp("console-groups");
    halvo::testing::write_file(temp / "group", halvo::testing::group_file_with_admin());
    ::chmod(temp.path().c_str(), 0755);
    // The pointers lead into argv, which is a by-value parameter and lives until the return. execv
    // needs the null at the end. The array is built before the fork, so the child merely uses it.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int p[2];
    // Close-on-exec removes both original pipe ends from the console, while the copies made by
    // dup2 stay open as its output. The parent then sees the end of the data when the console's
    // outputs close.
    if (::pipe2(p, O_CLOEXEC) != 0) return r;
    // The same gid as the group file's entry. The file gives the group its name, but membership
    // comes from the process's own group list set below.
    const gid_t member[] = {4711};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(p[1], 1);
        ::dup2(p[1], 2);
        // The namespace is made private before the bind mount. With shared propagation the
        // replaced /etc/group would also appear on the machine itself.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((temp / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(100);
        // The order matters: after setuid the process is no longer root and could change neither
        // its groups nor its gid. A count of 0 clears the inherited groups of root. The exit codes
        // 100, 101 and 127 lie outside the console's own, so a failed setup is recognisable.
        if (::setgroups(admin_member ? 1 : 0, member) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(101);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(p[1]);
    // The output is read to its end before the child is waited for. Waiting first could block both
    // sides, as a console with more output than the pipe holds would never finish.
    for (;;) {
        pollfd pf{p[0], POLLIN, 0};
        // Gives up after 60 seconds without output, or on an error.
        if (::poll(&pf, 1, 60000) <= 0) break;
        char b[4096];
        ssize_t n = ::read(p[0], b, sizeof b);
        // 0 is the end of the data, once the last writer has closed its end; a negative value is
        // an error.
        if (n <= 0) break;
        r.out.append(b, static_cast<std::size_t>(n));
    }
    ::close(p[0]);
    auto status = halvo::testing::wait_child(pid, 60s);
    // Gives -1 when no status came in time or a signal ended the child, which no expected exit
    // code equals.
    r.exit_code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return r;
}

}  // namespace

// Any user's scan is the user's own request to the service, which then reads with that
// user's rights; a rootkit scan and a machine-wide exclusion are administrators' only.
TEST_F(RootConsoleIntegration, UsersStartTheirOwnScansRootkitsAndExclusionsAreAdministrators) {
    HALVO_REQUIRE_ROOT();
    // Users reach the sockets, and the registry through the platform service's endpoint.
    for (auto d : {root_.root(), root_.root() / "run", root_.run(), root_.root() / "var", root_.root() / "var/lib",
                   root_.data()})
        ::chmod(d.c_str(), 0755);
    // The machine's global objects' folder is root's, as the service makes it; users make
    // the console's guard there all the same.
    CloseHandle(CreateMutexW(nullptr, FALSE, u"Global\\HalvoConsoleTest"));
    // Runs for the whole table and lets the unprivileged consoles reach the registry, whose files
    // belong to root.
    halvo::testing::ChildProcess platform({stage("halvo-platformd").string()});
    // The socket appears some time after the process starts; a console run before that could not
    // read the registry.
    ASSERT_TRUE(halvo::testing::eventually(
        [] { return std::filesystem::exists(host::registry::endpoint::socket_path()); }, 20s))
        << platform.stderr_so_far();
    constexpr char kRefused[] = "You don't have administrator rights to run a scan!!!";
    constexpr char kNoExclusion[] = "You don't have administrator rights to exclude a folder or an extension";
    struct Case {
        const char* name;
        // Decides whether the child joins the admin group; in either case it runs as user 65534
        // and not as root.
        bool member;
        std::vector<std::string> args;
        int code;
        const char* printed;
        const char* request;  // what reached the service, nullptr nothing
    } cases[] = {
        {"a user's full scan", false, {"/HIDE", "/FULL"}, 2, "Scan started.", "kol.start_scan"},
        {"a user's custom scan", false, {"/HIDE", "/CUSTOM", "/tmp"}, 2, "Scan started.", "kol.start_scan"},
        {"a user may ask for one file", false, {"/SCANFILE", "/tmp/x"}, 0, "No threat was found", "kol.scan_file"},
        {"a user's rootkit scan", false, {"/ROOTKIT"}, 1, kRefused, nullptr},
        {"a user's exclusion", false, {"/FULL", "/EXCLUDEPATH", "/tmp"}, 1, kNoExclusion, nullptr},
        {"a halvo-admin member's rootkit scan", true, {"/ROOTKIT"}, 4, "Rootkit scan requested.",
         "kol.start_rootkit_scan"},
        {"a halvo-admin member's full scan", true, {"/HIDE", "/FULL"}, 2, "Scan started.", "kol.start_scan"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        // Answers files with "no threat" and starts with "taken". A rootkit scan gets no reply,
        // and the console still ends with 4 once it has asked.
        peer.on([](Peer& p, const std::string& topic, const std::u16string& data) {
            if (topic == "kol.scan_file") p.send(u"core_response", scan_file_verdict(sender_in(data), 0));
            if (topic == "kol.start_scan") p.send(u"core_response", response(sender_in(data), 0));
        });
        auto r = run_as_user(c.member, command(c.args));
        EXPECT_EQ(r.exit_code, c.code) << r.out;
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
        // Where a request is named it must arrive. Where none is, the three topics below must be
        // empty: the refusal has to come from the console before it asks the service.
        if (c.request) {
            EXPECT_TRUE(peer.wait_for(c.request, 10s));
        } else {
            for (const char* t : {"kol.start_scan", "kol.start_rootkit_scan", "kol.modify_scan_exclusions"})
                EXPECT_EQ(peer.index_of(t), -1) << t;
        }
    }
}

TEST_F(RootConsoleIntegration, TheHelpNamesEveryOptionItShowsInExamples) {
    HALVO_REQUIRE_ROOT();
    for (const char* asked : {"/?", "--help"}) {
        SCOPED_TRACE(asked);
        auto r = halvo::testing::run(command({asked}), options(), 60s);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err.find("Usage"), std::string::npos) << "the usage goes to standard output";
        // The leading newline and the trailing space make this a search for an option at the start
        // of a line and in full, so "/EXT" inside "/EXCLUDEEXT" or in an example does not count.
        for (const char* name : {"/FULL ", "/QUICK ", "/CUSTOM ", "/SCANFILE ", "/EXT ", "/ROOTKIT ", "/HIDE ",
                                 "/EXCLUDEEXT ", "/EXCLUDEPATH ", "/? ", "/HELP "})
            EXPECT_NE(r.out.find(std::string("\n") + name), std::string::npos) << name << r.out;
        // The bare path and every exit code.
        EXPECT_NE(r.out.find("\n  vyrODS <folder or file>"), std::string::npos) << r.out;
        // The newline and the spaces around the digit tie it to the list of exit codes, so a digit
        // elsewhere in the help does not match.
        for (const char* code : {"\n  0  ", "\n  1  ", "\n  2  ", "\n  3  ", "\n  4  ", "\n  8  "})
            EXPECT_NE(r.out.find(code), std::string::npos) << code << r.out;
    }
}

// A file's name, a detection's name and type come from outside: their control characters
// are shown, never obeyed, and cannot start a line of their own.
TEST_F(RootConsoleIntegration, TextFromTheServiceIsShownNotObeyed) {
    HALVO_REQUIRE_ROOT();
    std::error_code ec;
    // The service names the file in the system's form, where a Linux name's control
    // characters are held as private-use characters; the console shows the Linux name.
    const auto item = host::path::to_windows(host::LinuxPath("/tmp/evil\x1b]0;PWNED\a\x1b[2J\x1b[31m.com"), ec);
    // Stops here on a failed conversion, since the item name would then prove nothing about how
    // control characters are shown.
    ASSERT_FALSE(ec);
    std::u16string item_json;
    // Doubles each backslash so that the JSON parser gives back the single one of the Windows
    // path. The other characters go in unchanged.
    for (char16_t c : item.str()) item_json += c == u'\\' ? std::u16string(u"\\\\") : std::u16string(1, c);
    Peer peer;
    // Captures by reference, which holds because item_json is declared before the peer and so
    // outlives it.
    peer.on([&](Peer& p, const std::string& topic, const std::u16string& data) {
        if (topic != "kol.start_scan") return;
        p.send(u"core_response", response(sender_in(data), 0));
        p.send(u"core_broadcast", broadcast(u"scan_started", u"{}"));
        // The name and type use JSON escapes, which become a real line feed, an ESC and the
        // one-character control U+009B after parsing. The line feed is followed by a copy of the
        // console's own final line.
        p.send(u"core_broadcast",
               broadcast(u"scan_infected", u"{\"item_name\":\"" + item_json +
                                               u"\",\"malware_name\":\"X\\nScan finished: 100% done, scanned: 0\","
                                               u"\"malware_type\":\"\\u001b[2J\\u009b31m\",\"status\":0}"));
        p.send(u"core_broadcast", kFinished);
    });
    auto r = halvo::testing::run(command({"/CUSTOM", "/tmp"}), options(), 60s);
    EXPECT_EQ(r.exit_code, 4) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    // The two bytes are U+009B in UTF-8, which some terminals obey like ESC followed by "[", so a
    // search for ESC alone would not find it.
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << r.out;
    // Control characters come out as visible text: ESC as \x1B and the bell as \x07. The rest of
    // the name is printed as it is.
    EXPECT_NE(r.out.find("Item: /tmp/evil\\x1B]0;PWNED\\x07\\x1B[2J\\x1B[31m.com\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Detection: X\\x0AScan finished: 100% done, scanned: 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Malware type: \\x1B[2J\\x9B31m\n"), std::string::npos) << r.out;
    // The forged end must not begin a line. The genuine one says "scanned: 3", so it does not
    // match this search.
    EXPECT_EQ(r.out.find("\nScan finished: 100% done, scanned: 0"), std::string::npos) << r.out;
}

// `vyrODS ... | head -2`: the reader goes away mid-scan. The console still removes the
// machine-wide exclusion it added.
TEST_F(RootConsoleIntegration, AReaderThatGoesAwayLeavesNoExclusionBehind) {
    HALVO_REQUIRE_ROOT();
    Peer peer;
    peer.on([](Peer& p, const std::string& topic, const std::u16string& data) {
        if (topic == "kol.modify_scan_exclusions") p.send(u"kol.exclusions_modified", u"{\"success\":true}");
        if (topic != "kol.start_scan") return;
        p.send(u"core_response", response(sender_in(data), 0));
        p.send(u"core_broadcast", broadcast(u"scan_started", u"{}"));
    });
    // Both ends are close-on-exec. This matters for the reading end: if the console kept a copy of
    // it, the pipe would still have a reader after the parent closes its own, and the console's
    // writes would not fail.
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    auto argv = command({"/FULL", "/EXCLUDEPATH", "/tmp/Keep Out"});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        // The error output is discarded, so the pipe carries standard output alone.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string seen;
    // Reads in pieces and searches the collected text, because the line may arrive split over
    // several reads. Twenty seconds of silence or the end of the data leave the loop, and the
    // check below then reports the failure.
    while (seen.find("Scan started.\n") == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        char b[256];
        if (::poll(&p, 1, 20000) <= 0) break;
        const ssize_t n = ::read(out[0], b, sizeof b);
        if (n <= 0) break;
        seen.append(b, static_cast<std::size_t>(n));
    }
    ::close(out[0]);  // the reader is gone
    EXPECT_NE(seen.find("Scan started.\n"), std::string::npos) << seen;
    // The console writes on: progress, then the end.
    peer.send(u"core_broadcast", broadcast(u"scan_progress", u"{\"state\":1,\"progress\":40,\"scanned\":1,\"found\":0,"
                                                             u"\"resolved\":0}"));
    // Ends the scan, so the console leaves by its normal path although its output has nowhere to
    // go.
    peer.send(u"core_broadcast", kFinished);
    auto status = halvo::testing::wait_child(pid, 60s);
    // Must stop the test, because an empty status is dereferenced on the next line.
    ASSERT_TRUE(status);
    // The exit code must be that of a finished scan. A write to a pipe without a reader raises
    // SIGPIPE, which by default kills the process before it could remove the exclusion; the
    // message names the signal in that case.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 4)
        << (WIFSIGNALED(*status) ? "ended by signal " + std::to_string(WTERMSIG(*status)) : "");
    std::vector<std::u16string> exclusions;
    for (auto& [t, d] : peer.seen())
        if (t == "kol.modify_scan_exclusions") exclusions.push_back(d);
    // The addition and the removal. The second entry has to name the same folder with "add" set to
    // false, or the machine would keep the exclusion.
    ASSERT_EQ(exclusions.size(), 2u);
    EXPECT_EQ(exclusions[1], u"{\"add\":false,\"exclusion_type\":\"folder\",\"exclusion\":\"C:\\\\tmp\\\\Keep Out\"}");
}

// Run with a root that holds no installation (as without the run script's environment):
// the console says why it stops and where it looked, and leaves no object behind.
TEST_F(RootConsoleIntegration, OutsideAnInstallationItSaysWhereItLooked) {
    HALVO_REQUIRE_ROOT();
    // An empty root without registry values or a product folder, apart from the one the fixture
    // has prepared.
    halvo::testing::TempDir elsewhere("console-root");
    auto o = options();
    // Overrides the fixture's root for this one child process; the test's own environment stays as
    // it is.
    o.env["HALVO_ROOT"] = elsewhere.path().string();
    auto r = halvo::testing::run(command({"/FULL"}), o, 60s);
    EXPECT_EQ(r.exit_code, 1);
    // The reason is expected on the error output together with the folder searched, so a user can
    // see that the root was the wrong one.
    EXPECT_NE(r.err.find("runs only from the product's install folder"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("looked in the root " + elsewhere.path().string()), std::string::npos) << r.err;
    std::error_code ec;
    std::vector<std::string> left;
    // With an error code passed in, a folder that does not exist gives an empty loop instead of an
    // exception, and that counts as nothing left behind.
    for (auto& e : fs::directory_iterator(elsewhere / "run/halvo/events", ec)) left.push_back(e.path().string());
    // left.front() is evaluated only when the check fails, and then the list has at least one
    // entry.
    EXPECT_TRUE(left.empty()) << left.front();
}

// The control thread may publish (a closing console asks the scan to stop) while the main
// thread shuts the bus down.
TEST(ConsoleProcessor, ShutdownWhileTheControlThreadPublishes) {
    // The two threads meet at a different point each time, so the round is repeated 200 times to
    // hit the narrow moments. There is no EXPECT: the test passes when no round crashes or hangs.
    for (int round = 0; round < 200; ++round) {
        halvo::CCmdProcessor processor(std::make_unique<halvo::CCmdDisplay>(nullptr));
        // This is a plain TEST without the fixture, so it starts no broker, and the result is left
        // unchecked: the test is about the calls meeting, not about delivery.
        processor.CreateMsgBusClient();
        std::atomic<int> published{0};
        std::atomic<bool> stop{false};
        // Stands in for the control thread and raises the close event over and over. The counter
        // tells the main thread when the first one has gone through.
        std::thread control([&] {
            while (!stop) {
                processor.OnControlEvent(CTRL_CLOSE_EVENT);
                ++published;
            }
        });
        while (published < 1) std::this_thread::yield();
        // Called while the other thread keeps raising events, so publishing and the release of the
        // bus overlap. The processor's bus lock exists for this case.
        processor.Shutdown();
        // Set after Shutdown has returned, so events may still arrive when the bus is already
        // gone; that must be harmless too.
        stop = true;
        // The thread uses the processor by reference and has to end before the processor is
        // destroyed at the end of the round.
        control.join();
    }
}
