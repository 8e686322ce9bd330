/*
 * Tests the trace tool both as the installed program and through its functions in this process.
 * The fixture points the environment at private folders before each test, and the children started
 * later inherit it, so the tool, the logging child and the test see the same sessions. The round
 * trip depends on order: a session must exist before the child logs, and it is stopped before its
 * events are dumped. The format tests need no session; they build events by hand and look for the
 * text these must give.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "host/trace/session.h"
#include "platform/core/etw_event.h"
#include "testing/testing.h"
#include "tools/halvo-trace/trace_tool.h"

namespace trace_tool_test {

using host::trace::Event;
using host::trace::RecordKind;
namespace fs = std::filesystem;

// In braces and upper case because the test also searches the output of list for exactly this
// text.
const std::string kLogProvider = "{E16CA450-55CC-11E0-B8AF-0800200C9A66}";

// A private trace folder and logging data folder for the test and its children.
struct TraceTool : ::testing::Test {
    // Exactly one of these two is filled by SetUp: root when the tests run as the root user,
    // user_dirs for anyone else. They are optional so that the choice can wait until then.
    std::optional<halvo::testing::PrivateRoot> root;
    std::optional<halvo::testing::TempDir> user_dirs;
    // The values from before the test. An empty optional means the variable was not set, so
    // TearDown removes it instead of leaving it set to an empty string.
    std::map<std::string, std::optional<std::string>> saved;

    void SetUp() override {
        if (::geteuid() == 0) {
            root.emplace();
            return;
        }
        user_dirs.emplace("halvo-user");
        // The runtime folder then gets mode 0700, which the XDG base directory specification asks
        // for; creating it alone would leave the mode to the umask.
        for (const char* sub : {"run", "state"}) fs::create_directory(user_dirs->path() / sub);
        ::chmod((user_dirs->path() / "run").c_str(), 0700);
        set("XDG_RUNTIME_DIR", user_dirs->path() / "run");
        set("XDG_STATE_HOME", user_dirs->path() / "state");
    }
    void TearDown() override {
        // Runs before the fixture's members are destroyed, so the environment no longer names
        // user_dirs when that goes. After a run as root, saved is empty and nothing happens.
        for (auto& [k, v] : saved) v ? halvo::testing::set_env(k.c_str(), v->c_str()) : halvo::testing::set_env(k.c_str(), std::nullopt);
    }
    void set(const char* name, const fs::path& value) {
        const char* old = std::getenv(name);
        // Copies the text, since the pointer from getenv may not survive the change below. Call
        // set once per name: a second call would save the test's own value as the old one.
        saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        halvo::testing::set_env(name, value.c_str());
    }
    static halvo::testing::ProcessResult tool(std::vector<std::string> args) {
        // The program's full path goes in front, so callers pass just the command and its options.
        args.insert(args.begin(), (halvo::testing::staging_install_dir() / "halvo-trace").string());
        return halvo::testing::run(args);
    }
};

// Starts the tool and a logging child.
struct TraceToolIntegration : TraceTool {};

// Logs the scenario's lines through the process logger of a fresh process (no registry
// key: the ETW object).
int log_in_child() {
    auto prog = (halvo::testing::test_binary_dir() / "logging_test_child").string();
    return halvo::testing::run({prog, "tool-lines"}).exit_code;
}

TEST_F(TraceToolIntegration, ASessionStartedByTheToolRecordsTheLogAndDumpDecodesIt) {
    auto started = tool({"start", "svc", "-p", kLogProvider, "-l", "1"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    auto listed = tool({"list"});
    EXPECT_NE(listed.out.find("svc logger 1"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(kLogProvider + " level 1"), std::string::npos) << listed.out;

    ASSERT_EQ(log_in_child(), 0);
    // Stopping before the dump means no event can be added between the two dumps compared below,
    // and shows that the recording can still be read after its session ends.
    ASSERT_EQ(tool({"stop", "svc"}).exit_code, 0);
    auto dumped = tool({"dump", "svc"});
    ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
    const std::string& out = dumped.out;
    EXPECT_NE(out.find("# session svc logger 1"), std::string::npos) << out;
    // Three events, one for each text looked for below: Log Start, detail 7 of seven, and the one
    // with a line break.
    EXPECT_NE(out.find("events 3 skipped-bytes 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Information"), std::string::npos) << out;
    EXPECT_NE(out.find(" logging_test_child Orbelt logging_test_child.cpp("), std::string::npos) << out;
    EXPECT_NE(out.find("logging_test_child::scenario_tool_lines: Log Start\n"), std::string::npos) << out;
    EXPECT_NE(out.find("] Normal "), std::string::npos) << out;
    EXPECT_NE(out.find(": detail 7 of seven\n"), std::string::npos) << out;
    EXPECT_NE(out.find("] Error "), std::string::npos) << out;
    // The doubled backslash stands for the two visible characters \n: a line break inside a
    // message is escaped, and only the last \n here is a real line end.
    EXPECT_NE(out.find(": two\\nlines\n"), std::string::npos) << out;
    // The same by file name.
    fs::path ring = host::trace::ring_path(host::trace::trace_dir(), "svc");
    auto by_file = tool({"dump", ring.string()});
    EXPECT_EQ(by_file.out, out);
}

TEST_F(TraceTool, BadCommandsAndFilesAreRefusedWithAReason) {
    // In the rows below, code 2 goes with a command line that cannot be understood and code 1 with
    // a well-formed command that cannot be carried out. says is a piece of the expected error
    // text. A bare session name is looked up in the trace folder, so the root may be to blame; a
    // path or a bad option has nothing to do with it.
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
        bool root_likely;
    };
    halvo::testing::TempDir tmp;
    // This file exists and can be opened, so dump has to refuse it for its content, unlike the
    // missing one.
    halvo::testing::write_file(tmp / "junk", std::string(5000, 'j'));
    // Whether the root may be the cause: a session of its trace folder, not a bad argument.
    const Case cases[] = {
        {{}, 2, "usage", false},
        {{"start", "s"}, 2, "needs -p", false},
        {{"start", "s", "-p", "not-a-guid"}, 2, "bad value for -p", false},
        {{"start", "s", "-p", kLogProvider, "-l", "300"}, 2, "bad value for -l", false},
        {{"start", "s", "-p", kLogProvider, "-l"}, 2, "needs a value", false},
        {{"start", "../s", "-p", kLogProvider}, 1, "cannot start", false},
        {{"start", "s", "-p", kLogProvider, "-s", "1000"}, 1, "cannot start", false},
        {{"stop", "nothing"}, 1, "cannot stop", true},
        {{"dump", (tmp / "junk").string()}, 1, "not a trace ring file", false},
        {{"dump", (tmp / "missing").string()}, 1, "cannot open", false},
        {{"dump", "no-such-session"}, 1, "cannot open", true},
        {{"frobnicate"}, 2, "usage", false},
    };
    for (const Case& c : cases) {
        std::string out, err;
        // Starts as the opposite of what is expected, so run must set it in each case; leaving it
        // alone fails the test.
        bool root_likely = !c.root_likely;
        EXPECT_EQ(halvo::trace_tool::run(c.args, out, err, &root_likely), c.code)
            << (c.args.empty() ? "" : c.args[0]);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(root_likely, c.root_likely) << err;
    }
}

// The program names the root it looked in only where the root may be the cause.
TEST_F(TraceToolIntegration, TheRootIsNamedOnlyForTheRootsSessions) {
    halvo::testing::TempDir tmp;
    halvo::testing::write_file(tmp / "junk", std::string(5000, 'j'));
    auto session = tool({"dump", "no-such-session"});
    EXPECT_EQ(session.exit_code, 1);
    EXPECT_NE(session.err.find("halvo-trace: looked in the root"), std::string::npos) << session.err;
    // Only the first element names its type; the compiler takes the type of the whole list from
    // it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"dump", (tmp / "junk").string()}, {"start", "s"}, {"frobnicate"}}) {
        auto r = tool(args);
        EXPECT_NE(r.exit_code, 0) << args[0];
        EXPECT_EQ(r.err.find("looked in the root"), std::string::npos) << r.err;
    }
}

// The fixed ids give the [10:11] looked for below. Each test fills in the parts that belong to its
// kind.
Event event(RecordKind kind) {
    Event e;
    e.kind = kind;
    e.pid = 10;
    e.tid = 11;
    e.provider = host::win::make_guid("81142A23-5C95-473A-B1E3-F6425FCB6023");
    return e;
}

TEST(TraceToolFormat, EventsOfEveryKindFitOneLine) {
    Event m = event(RecordKind::Manifest);
    // By position: id 2, version 0, channel 0, level 4, opcode 1, task 7, keyword 0x10. The first
    // field prints as 0102 and the empty one as a dash, so it still holds its place.
    m.descriptor = {2, 0, 0, 4, 1, 7, 0x10};
    m.fields = {{0x01, 0x02}, {}};
    std::string s = halvo::trace_tool::format_event(m);
    EXPECT_NE(s.find("[10:11] event provider {81142A23-5C95-473A-B1E3-F6425FCB6023} id 2 version 0 channel 0 "
                     "level 4 opcode 1 task 7 keyword 0x10 0102 -"),
              std::string::npos)
        << s;

    Event msg = event(RecordKind::Message);
    msg.event = host::win::make_guid("11111111-2222-3333-4444-555555555555");
    msg.message_number = 12;
    msg.message_flags = 43;
    // 300 bytes with 44 reported as left over: the first 256 are printed and the rest is only
    // counted.
    msg.fields = {std::vector<std::uint8_t>(300, 0xAB)};
    s = halvo::trace_tool::format_event(msg);
    EXPECT_NE(s.find("message {11111111-2222-3333-4444-555555555555} number 12 flags 43 abab"), std::string::npos);
    EXPECT_NE(s.find("...(+44 bytes)"), std::string::npos);

    // A log event whose context block does not decode is shown as a plain classic event.
    Event bad = event(RecordKind::Classic);
    // The class says log event, but three bytes are no context block. Both fields then appear as
    // hex, with the letters h and i as 6869.
    bad.event = ETWLogging::kLogEventClassGuid;
    bad.fields = {{1, 2, 3}, {'h', 'i'}};
    s = halvo::trace_tool::format_event(bad);
    EXPECT_NE(s.find("classic provider"), std::string::npos) << s;
    EXPECT_NE(s.find(" 010203 6869"), std::string::npos) << s;
    for (const Event& e : {m, msg, bad}) EXPECT_EQ(halvo::trace_tool::format_event(e).find('\n'), std::string::npos);
}

TEST(TraceToolFormat, LogEventsShowTheirTextWithoutTheCutMarkAndWithEscapes) {
    ETWLogging::LogRecord r;
    r.process_name = u"VyrAVSvc";
    r.file = u"C:\\src\\svc\\main.cpp";
    r.function = u"halvo::ZhsService::Run";
    r.line = 88;
    r.group_name = u"Orbelt";
    // Ten bytes: nine of text, among them a control character and a tab, and a closing zero that
    // is added by hand because the literal's own is not copied.
    std::string text = std::string("cut\x01\ttext") + '\0';
    r.text_length = text.size();
    Event e = event(RecordKind::Classic);
    e.event = ETWLogging::kLogEventClassGuid;
    e.level = 4;
    // The order is fixed: the context block first, then the text.
    e.fields.resize(2);
    ETWLogging::append_log_context(e.fields[0], r);
    e.fields[1].assign(text.begin(), text.end());
    std::string s = halvo::trace_tool::format_event(e);
    EXPECT_NE(s.find("] Error VyrAVSvc Orbelt main.cpp(88) halvo::ZhsService::Run: cut\\x01\\ttext"),
              std::string::npos)
        << s;
    // The search above would also match with something after the text; this makes sure the line
    // ends with it, with no trace of the closing zero.
    EXPECT_EQ(s.back(), 't');
}

}  // namespace trace_tool_test
