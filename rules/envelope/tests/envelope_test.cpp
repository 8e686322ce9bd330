// The process-envelope rules in the content library as the reputation module runs them:
// the real rules host (ExecuteRules, dry runs, verdict order), the real data provider host
// and real process objects, each creation published with its command line on the new
// process's object; categories from the content's process classification.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/path/drives.h"
#include "reputation/engine/providers/host/data_provider_host.h"
#include "reputation/engine/rules/rules_host.h"
#include "reputation/engine/rules/tests/rules_test_support.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "rules/framework/context.h"
#include "testing/testing.h"

namespace {

using namespace Rvn;
using rules_test::wide;
using rvn_content::EnvelopeContextRow;

const std::filesystem::path kProbe = ENVELOPE_PROBE;
const FivePartVersion kVersion{{2, 1, 4, 1590, 1}};  // feature bits 0x7F

struct Launch {
    const char16_t* image;         // under D:
    const char16_t* command_line;  // null: none published
};

class Envelope : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(load(214, kVersion), 0u); }

    std::uint32_t load(std::uint32_t number, const FivePartVersion& version) {
        manager_ = std::make_unique<RvnEventManager>();
        return manager_->Initialize(wide(kProbe), 1, number, version, FivePartVersion{}, source_);
    }

    RvnProcessObject& process(const std::u16string& image, RvnProcessObject* parent) {
        const QPID own{next_pid_++, 0, 1};
        const QPID actor = parent ? parent->qpid() : QPID{4, 0, 1};
        auto file = std::make_unique<RvnFileObject>(image.c_str(), nullptr, 0, actor);
        objects_.push_back(std::make_unique<RvnProcessObject>(own, actor, std::move(file), nullptr, nullptr, 0));
        return *objects_.back();
    }

    // The creation as the process subsystem publishes it: the new process's object with
    // its command line (and the network status the host supplies), then the event's rules.
    RvnProcessObject& launch(RvnProcessObject* parent, const Launch& l, std::int32_t status = 1) {
        RvnProcessObject& child = process(std::u16string(u"D:\\APPS\\") + l.image, parent);
        if (l.command_line) set_text(child, RVN_ITEM_ID_PROCESS_COMMAND_LINE, l.command_line);
        if (status) {
            RvnItem s;
            s.id = RVN_ITEM_ID_ZTK_NETWORK_STATUS;
            s.value.set_int32(status);
            child.SetAttribute(s);
        }
        run(parent, child);
        return child;
    }

    void run(RvnProcessObject* parent, RvnProcessObject& child) {
        RuleRunRecord record{};
        record.event_id = RVN_EVENT_CREATE_PROCESS_POST;
        records_.clear();
        mark_ = rules_test::TraceLines::size();
        manager_->ExecuteRules(record, RVN_EVENT_CREATE_PROCESS_POST, parent, &child, {}, {}, {}, records_);
    }

    // A chain from a process of no category: each launch started by the one before.
    std::vector<RvnProcessObject*> chain(const std::vector<Launch>& launches, std::int32_t status = 1) {
        std::vector<RvnProcessObject*> out{&process(u"D:\\APPS\\LAUNCHER.EXE", nullptr)};
        for (const Launch& l : launches) out.push_back(&launch(out.back(), l, status));
        return out;
    }

    // A running process as the process subsystem publishes it: its image through the drive
    // map, its command line as it runs.
    RvnProcessObject& published(pid_t pid, RvnProcessObject* parent) {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe");
        const host::WinPath image = host::path::to_windows(host::LinuxPath(exe.string()), ec);
        EXPECT_FALSE(ec) << exe;
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        std::string line(std::istreambuf_iterator<char>(in), {});
        while (!line.empty() && line.back() == '\0') line.pop_back();
        std::replace(line.begin(), line.end(), '\0', ' ');
        RvnProcessObject& p = process(image.str(), parent);
        set_text(p, RVN_ITEM_ID_PROCESS_COMMAND_LINE, std::u16string(line.begin(), line.end()).c_str());
        RvnItem s;
        s.id = RVN_ITEM_ID_ZTK_NETWORK_STATUS;
        s.value.set_int32(1);
        p.SetAttribute(s);
        return p;
    }

    static void set_text(RvnProcessObject& p, std::uint32_t id, const char16_t* text) {
        RvnItem item;
        item.id = id;
        item.value.set_wstring(text);
        p.SetAttribute(item);
    }

    static std::vector<EnvelopeContextRow> stored(RvnProcessObject& p, bool* has_value = nullptr) {
        RvnItem item;
        item.id = rvn_content::RVN_ITEM_ID_ENVELOPE_CONTEXT_VECTOR;
        std::vector<EnvelopeContextRow> rows;
        if (p.GetAttribute(item) != 0) return rows;
        if (has_value) *has_value = item.value.has_value;
        const void* bytes = item.value.payload_bytes();
        for (std::size_t i = 0; bytes && i < item.value.length / sizeof(EnvelopeContextRow); ++i) {
            EnvelopeContextRow row;
            std::memcpy(&row, static_cast<const char*>(bytes) + i * sizeof row, sizeof row);
            rows.push_back(row);
        }
        return rows;
    }

    // Lines of the last event holding the text.
    int last(const std::string& text) const {
        const auto lines = rules_test::TraceLines::all();
        int n = 0;
        for (std::size_t i = mark_; i < lines.size(); ++i)
            if (lines[i].second.find(text) != std::string::npos) ++n;
        return n;
    }
    std::string dump() const {
        std::string s;
        const auto lines = rules_test::TraceLines::all();
        for (std::size_t i = mark_; i < lines.size(); ++i) s += lines[i].second + "\n";
        return s;
    }

    halvo::testing::PrivateRoot root_;
    rules_test::TraceLines lines_;
    std::shared_ptr<CRvnDataProviderHost> source_ = std::make_shared<CRvnDataProviderHost>();
    std::unique_ptr<RvnEventManager> manager_;
    std::vector<std::unique_ptr<RvnProcessObject>> objects_;
    std::vector<BetaRuleRecord> records_;
    std::size_t mark_ = 0;
    std::uint32_t next_pid_ = 100;
};

constexpr const char16_t* kTempScript = u"POWERSHELL.EXE -File D:\\USERS\\A\\APPDATA\\LOCAL\\Temp\\X\\A.PS1";
constexpr const char16_t* kPlainScript = u"POWERSHELL.EXE -File D:\\SCRIPTS\\A.PS1";
constexpr const char16_t* kRunHtml =
    u"RUNDLL32.EXE javascript:\"\\..\\mshtml,RunHTMLApplication \";document.write()";

// A content loaded once per process keeps its feature bits: this host is the first.
class EnvelopeOldHost : public Envelope {
protected:
    void SetUp() override { ASSERT_EQ(load(213, FivePartVersion{}), 0u); }
};

// Without feature 0x08 (a host too old for it) the members return at once: no item read,
// no line, no vector stored.
TEST_F(EnvelopeOldHost, WithoutTheEnvelopeFeatureNothingRuns) {
    auto procs = chain({{u"CHROME.EXE", nullptr}, {u"CMD.EXE", u"CMD.EXE"}});
    EXPECT_EQ(last("cmdline:"), 0) << dump();
    EXPECT_EQ(last("Context Vector"), 0);
    EXPECT_GE(last("(131375) : entering"), 1);
    EXPECT_TRUE(stored(*procs.back()).empty());
}

// Per chain and level: the new process's reputation, the actor's, the deciding line, the
// trial verdicts recorded (reputation, rule id).
TEST_F(Envelope, VerdictsPerChainLevelAndNetworkStatus) {
    struct Case {
        const char* name;
        std::vector<Launch> launches;
        std::uint32_t level;
        std::int32_t status;
        std::uint16_t child, parent;
        std::vector<std::string> lines;
        std::vector<std::pair<std::uint16_t, std::uint32_t>> trials;
    };
    const Case cases[] = {
        {"word starts a script host", {{u"WINWORD.EXE", nullptr}, {u"POWERSHELL.EXE", kPlainScript}}, 2, 1, 1, 0,
         {"Rule SubID that matches is 7", "Envelope RuleID: 300(7) eventId:8225 actorId:1011 actorMask:1 actorRep:50 "
          "targetId:1016 targetMask:2 targetRep:50 flag:0", "setting rep ex"}, {}},
        // 300 needs connectivity 1: offline or undetermined holds it; the trial of 309 records 1.
        {"word, offline", {{u"WINWORD.EXE", nullptr}, {u"POWERSHELL.EXE", kPlainScript}}, 2, 3, 0, 0,
         {"(459052) exiting from connectivityLevel:1 "}, {{1, 131381}}},
        {"word, status undetermined", {{u"WINWORD.EXE", nullptr}, {u"POWERSHELL.EXE", kPlainScript}}, 2, 0, 0, 0,
         {"(459052) exiting from connectivityLevel:1 "}, {{1, 131381}}},
        {"word, cloud only", {{u"WINWORD.EXE", nullptr}, {u"POWERSHELL.EXE", kPlainScript}}, 2, 2, 1, 0,
         {"Envelope RuleID: 300(7)"}, {}},
        // Excel only with a suspicious command line (flag 2, row 12).
        {"excel, script from TEMP", {{u"EXCEL.EXE", nullptr}, {u"POWERSHELL.EXE", kTempScript}}, 2, 1, 1, 0,
         {"Envelope RuleID: 300(12)", "flag:2"}, {}},
        {"excel, plain script", {{u"EXCEL.EXE", nullptr}, {u"POWERSHELL.EXE", kPlainScript}}, 2, 1, 0, 0,
         {}, {{1, 131381}}},
        // Office, office, browser: the anchor is the first office program, d = 2, no allow.
        {"word, excel, browser", {{u"WINWORD.EXE", nullptr}, {u"EXCEL.EXE", nullptr}, {u"CHROME.EXE", nullptr}}, 2, 1,
         0, 0, {"Context Vector: \n Event { id=8225 actor=1000 rep=50 target=1011 rep=50 flg=0 }\n Event { id=8225 "
                "actor=1011 rep=50 target=1012 rep=50 flg=0 }\n Event { id=8225 actor=1012 rep=50 target=1022 rep=50 "
                "flg=0 }"}, {}},
        {"word starts a browser: allowed", {{u"WINWORD.EXE", nullptr}, {u"CHROME.EXE", nullptr}}, 2, 1, 0, 0,
         {"Envelope RuleID: 300(2) Exceptional Allow", "Envelope RuleID: 309(2) Exceptional Allow"}, {}},
        // PDF reader, shell, rundll32 running HTML script: 316 row 10, the shell convicted too.
        {"pdf reader grandchild rundll32", {{u"ACRORD32.EXE", nullptr}, {u"CMD.EXE", u"CMD.EXE /C X"},
                                            {u"RUNDLL32.EXE", kRunHtml}}, 2, 1, 1, 1,
         {"Envelope RuleID: 316(10) eventId:8225 actorId:1006 actorMask:256 actorRep:50 targetId:1005 "
          "targetMask:256 targetRep:50 "}, {}},
        // Browser starting a native-messaging host under CMD.EXE: allowed (row 9).
        {"browser native messaging", {{u"CHROME.EXE", nullptr},
                                      {u"CMD.EXE", u"CMD.EXE /C chrome-extension://abc/ nativeMessaging"}}, 2, 1, 0, 0,
         {"Envelope RuleID: 303(9) Exceptional Allow", "flag:4"}, {}},
        {"remote service, benign script", {{u"PSEXESVC.EXE", nullptr},
                                           {u"POWERSHELL.EXE", u"POWERSHELL.EXE D:\\WINDOWS\\CCM\\A.PS1"}}, 2, 1, 0, 0,
         {"Envelope RuleID: 306(1) Exceptional Allow"}, {}},
        {"remote service, plain script", {{u"PSEXESVC.EXE", nullptr}, {u"POWERSHELL.EXE", kPlainScript}}, 2, 1, 0, 0,
         {}, {{30, 262451}}},
        {"mshta starts powershell", {{u"MSHTA.EXE", nullptr}, {u"POWERSHELL.EXE", kPlainScript}}, 2, 1, 0, 0,
         {"Envelope RuleID: 324(1)"}, {{15, 65860}}},
        // The editor members: trials below HIGH, a real verdict at HIGH convicting the editor.
        {"notepad starts cmd, default", {{u"NOTEPAD.EXE", nullptr}, {u"CMD.EXE", u"CMD.EXE"}}, 2, 1, 0, 0,
         {"Envelope RuleID: 314(1)"}, {{30, 131386}}},
        {"notepad starts cmd, high", {{u"NOTEPAD.EXE", nullptr}, {u"CMD.EXE", u"CMD.EXE"}}, 3, 1, 30, 30,
         {"Envelope RuleID: 314(1)"}, {}},
        {"e-mail client starts javaw from TEMP", {{u"OUTLOOK.EXE", nullptr},
                                                 {u"JAVAW.EXE", u"JAVAW.EXE -jar D:\\TEMP\\X\\A.JAR"}}, 2, 1, 0, 0,
         {"Envelope RuleID: 302(9)"}, {{1, 196910}}},
        {"javaw starts a script host", {{u"JAVAW.EXE", nullptr}, {u"WSCRIPT.EXE", u"WSCRIPT.EXE A.JS"}}, 2, 1, 0, 0,
         {"Envelope RuleID: 328(2)"}, {{30, 131400}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager_->SetSecurityLevel(c.level);
        auto procs = chain(c.launches, c.status);
        EXPECT_EQ(procs.back()->own_reputation(), c.child) << dump();
        EXPECT_EQ(procs[procs.size() - 2]->own_reputation(), c.parent);
        for (const std::string& line : c.lines) EXPECT_GE(last(line), 1) << line << "\n" << dump();
        std::vector<std::pair<std::uint16_t, std::uint32_t>> trials;
        for (const BetaRuleRecord& r : records_) trials.emplace_back(r.reputation, r.rule_id);
        EXPECT_EQ(trials, c.trials);
        // Every creation stores its ancestry: one row per generation, this one last.
        const auto rows = stored(*procs.back());
        ASSERT_EQ(rows.size(), c.launches.size());
        EXPECT_EQ(rows.back().eventId, RVN_EVENT_CREATE_PROCESS_POST);
        EXPECT_EQ(rows.front().actorCategoryId, 1000u);
    }
}

// Real processes: copies of a small program under the folder the drive map shows as D:,
// named as office program and script host, the first starting the second with a script
// from a TEMP folder; each creation published with the running process's command line.
TEST_F(Envelope, RealProcessChainUnderDriveD) {
    namespace fs = std::filesystem;
    const fs::path d = root_.root() / "d";
    fs::create_directories(d / "APPS");
    host::path::DriveMap map = host::path::DriveMap::defaults();
    ASSERT_TRUE(map.set(u'D', d.string()));
    host::path::set_drive_map(map);
    struct Restore {
        ~Restore() { host::path::set_drive_map_source({}); }
    } restore;
    for (const char* name : {"EXCEL.EXE", "POWERSHELL.EXE"}) fs::copy_file("/bin/sh", d / "APPS" / name);

    // The script host reports its pid and waits on the input it shares with its parent.
    halvo::testing::ChildProcess::Options options;
    options.keep_stdin_open = true;
    halvo::testing::ChildProcess excel(
        {(d / "APPS/EXCEL.EXE").string(), "-c", "\"$0\" -c 'echo child $$; read x' -File 'D:\\TEMP\\X\\A.PS1'; read y",
         (d / "APPS/POWERSHELL.EXE").string()},
        options);
    ASSERT_TRUE(excel.wait_for_output("child ", std::chrono::seconds(20)));
    const std::string out = excel.stdout_so_far();
    const pid_t child_pid = std::stoi(out.substr(out.find("child ") + 6));
    struct Stop {
        pid_t pid;
        ~Stop() { kill(pid, SIGKILL); }
    } stop{child_pid};

    RvnProcessObject& launcher = process(u"D:\\APPS\\LAUNCHER.EXE", nullptr);
    RvnProcessObject& parent = published(excel.pid(), &launcher);
    run(&launcher, parent);
    RvnProcessObject& child = published(child_pid, &parent);
    run(&parent, child);
    EXPECT_EQ(child.own_reputation(), 1) << dump();
    EXPECT_GE(last("Envelope RuleID: 300(12) eventId:8225 actorId:1012 actorMask:1 actorRep:50 targetId:1016 "
                   "targetMask:2 targetRep:50 flag:2"), 1);
    // The command line and the path are logged by length and digest, never in clear.
    EXPECT_GE(last("targetprocessName: length 22 digest "), 1) << dump();
    EXPECT_GE(last("cmdline: length "), 1);
    EXPECT_EQ(last("targetprocessName: D:"), 0);
    EXPECT_EQ(last("A.PS1"), 0);
    const auto rows = stored(child);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].actorCategoryId, 1012u);
    EXPECT_EQ(rows[1].targetCategoryId, 1016u);
    EXPECT_EQ(rows[1].commandLineFlags, 2u);
}

// Trial rows that also convict the creating process (314 below HIGH, 302's PDF row) leave
// the real parent's reputation exactly as it was; the trial is still recorded.
TEST_F(Envelope, TrialRowsLeaveTheRealParentAlone) {
    struct Case {
        const char16_t* parent;
        std::uint16_t before;
        std::pair<std::uint16_t, std::uint32_t> trial;
    };
    for (const Case& c : {Case{u"D:\\APPS\\NOTEPAD.EXE", 85, {30, 131386}}, Case{u"D:\\APPS\\NOTEPAD.EXE", 0, {30, 131386}},
                          Case{u"D:\\APPS\\ACRORD32.EXE", 70, {30, 131390}}}) {
        RvnProcessObject& parent = process(c.parent, nullptr);
        if (c.before) parent.SetReputation(c.before);
        RvnProcessObject& child = launch(&parent, {u"CMD.EXE", u"CMD.EXE"});
        EXPECT_EQ(parent.own_reputation(), c.before);
        EXPECT_EQ(child.own_reputation(), 0);
        ASSERT_FALSE(records_.empty());
        EXPECT_EQ(records_.front().reputation, c.trial.first);
        EXPECT_EQ(records_.front().rule_id, c.trial.second);
    }
}

// Two envelope rules of one event share the stored vector: one row per creation. The
// vector grows to 199 rows; the 200th creation is used whole but stored without value, so
// its child starts afresh.
TEST_F(Envelope, VectorIsStoredOncePerEventUpTo199Rows) {
    std::vector<RvnProcessObject*> procs{&process(u"D:\\APPS\\LAUNCHER.EXE", nullptr)};
    for (int i = 0; i < 201; ++i) procs.push_back(&launch(procs.back(), {u"CMD.EXE", u"CMD.EXE"}));
    bool has_value = false;
    EXPECT_EQ(stored(*procs[1]).size(), 1u);
    EXPECT_EQ(stored(*procs[199], &has_value).size(), 199u);
    EXPECT_TRUE(has_value);
    EXPECT_TRUE(stored(*procs[200], &has_value).empty());
    EXPECT_FALSE(has_value);
    const auto rows = stored(*procs[201]);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].actorCategoryId, 1006u);
    EXPECT_EQ(rows[0].targetCategoryId, 1006u);
    // Each member of the last event dumped the same one-row vector.
    EXPECT_GE(last("Context Vector: \n Event { id=8225 actor=1006 rep=50 target=1006 rep=50 flg=0 }\n"), 9) << dump();
}

// Command lines at the size limit and ones that used to make the matcher give up: no
// rule of the event fails on a limit, and every rule runs to the last.
TEST_F(Envelope, LongAndPathologicalCommandLines) {
    struct Case {
        const char* name;
        const char16_t* image;
        std::u16string line;
    };
    std::u16string words;
    while (words.size() + 20 <= 32766) words += u"JAVASCRIPT:MSHTMLRUN";
    std::u16string spaced = u"/i";
    while (spaced.size() < 32766) spaced += u" ";
    std::u16string folders;
    while (folders.size() + 6 <= 32765) folders += u"\\TEMP ";
    const Case cases[] = {
        {"32,766 units of script words that never finish the pattern", u"RUNDLL32.EXE", words},
        {"32,767 units: too long for a value, read as empty", u"POWERSHELL.EXE", std::u16string(32767, u'A')},
        {"/i and white space to the end", u"MSIEXEC.EXE", spaced},
        {"TEMP folders and a line break", u"WSCRIPT.EXE", folders + u"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char16_t* image = c.image;
        auto procs = chain({{u"WINWORD.EXE", nullptr}, {image, c.line.c_str()}});
        EXPECT_EQ(last("limit exceeded"), 0) << dump();
        EXPECT_GE(last("(459052) : entering"), 1);
    }
}

// Events of several threads at once through the same rule objects: each event's matched
// sub id is its own. (Targets without command-line patterns: no matcher state per thread.)
TEST_F(Envelope, ConcurrentEventsKeepTheirOwnMatch) {
    constexpr int kRounds = 150;
    RvnProcessObject& word = process(u"D:\\APPS\\WINWORD.EXE", nullptr);
    std::vector<RvnProcessObject*> children[2];
    for (int i = 0; i < kRounds; ++i) {
        children[0].push_back(&process(u"D:\\APPS\\CHROME.EXE", &word));
        children[1].push_back(&process(u"D:\\APPS\\OUTLOOK.EXE", &word));
    }
    mark_ = rules_test::TraceLines::size();
    auto worker = [&](int k) {
        for (RvnProcessObject* child : children[k]) {
            RuleRunRecord record{};
            record.event_id = RVN_EVENT_CREATE_PROCESS_POST;
            std::vector<BetaRuleRecord> records;
            manager_->ExecuteRules(record, RVN_EVENT_CREATE_PROCESS_POST, &word, child, {}, {}, {}, records);
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(last("Envelope RuleID: 300(2) Exceptional Allow eventId:8225 actorId:1011 actorMask:1 actorRep:50 "
                   "targetId:1022"),
              kRounds);
    EXPECT_EQ(last("Envelope RuleID: 300(3) Exceptional Allow eventId:8225 actorId:1011 actorMask:1 actorRep:50 "
                   "targetId:1014"),
              kRounds);
}

}  // namespace
