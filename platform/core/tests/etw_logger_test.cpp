/*
 * Checks how the trace logger takes its settings, answers enable and disable requests and records
 * lines, and how a record's context block survives encoding and parsing. The fixture sets up a
 * private root first and then the trace folder, where the session test starts a session, writes
 * lines and reads them back from the ring. Tests that need chosen settings put a FakeRegistry in
 * place with a RegistryScope before they initialize a logger. A logger goes through InitializeEx,
 * Start and Uninitialize in that order; requests can also be handed straight to the control
 * callback.
 */
#include "platform/core/etw_logger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "host/trace/ring.h"
#include "host/trace/session.h"
#include "platform/core/etw_event.h"
#include "platform/core/etw_provider.h"
#include "platform/core/tests/logging_test_support.h"

namespace etw_logger_test {

using ETWLogging::CETWLogging;
using logging_test_support::FakeRegistry;
using logging_test_support::LogRoot;
using logging_test_support::narrow;
using logging_test_support::RegistryScope;
namespace fs = std::filesystem;

// A private trace folder (with LogRoot's private HALVO_ROOT for root; XDG_RUNTIME_DIR
// for anyone else).
struct TraceDir {
    // Filled only when the test does not run as root; the destructor also uses it as the sign that
    // the environment was changed.
    std::optional<halvo::testing::TempDir> runtime;
    // Stays empty when the variable was not set, so the destructor removes it again instead of
    // leaving an empty one.
    std::optional<std::string> old;
    fs::path dir;
    TraceDir() {
        if (::geteuid() != 0) {
            runtime.emplace("halvo-xdg");
            ::chmod(runtime->path().c_str(), 0700);
            // The old value has to be read before the next line replaces it.
            if (const char* v = std::getenv("XDG_RUNTIME_DIR")) old = v;
            halvo::testing::set_env("XDG_RUNTIME_DIR", runtime->path().c_str());
        }
        // Asked last, because for a user other than root the answer must follow the variable set
        // above.
        dir = host::trace::trace_dir();
    }
    // The variable is put back in the body, before the members go and the temporary folder with
    // them.
    ~TraceDir() {
        if (runtime) {
            if (old)
                halvo::testing::set_env("XDG_RUNTIME_DIR", old->c_str());
            else
                halvo::testing::set_env("XDG_RUNTIME_DIR", std::nullopt);
        }
    }
};

struct Decoded {
    host::trace::Event event;
    ETWLogging::LogRecord record;
    std::string text;
};

// Reads the session's ring and keeps the events made of two fields, the context block and the
// text. An unreadable ring gives an empty list, and an event of another shape or with a bad block
// is skipped, so callers must check the number of events before indexing.
std::vector<Decoded> read_events(const fs::path& dir, const std::string& session) {
    std::vector<Decoded> out;
    auto rc = host::trace::read_ring(host::trace::ring_path(dir, session), nullptr);
    if (!rc) return out;
    for (auto& e : rc->events) {
        if (e.fields.size() != 2) continue;
        auto r = ETWLogging::parse_log_context(e.fields[0]);
        if (!r) continue;
        // Built from the whole byte range, so a zero at the end of a cut text stays in the string
        // and can be compared.
        out.push_back({e, *r, std::string(e.fields[1].begin(), e.fields[1].end())});
    }
    return out;
}

// The order of the members matters: the private root must exist before TraceDir asks for the trace
// folder, and it must outlive it.
struct EtwLogger : ::testing::Test {
    LogRoot root;
    TraceDir trace;
};

// A level passes when it is at least the severity, and level 3 passes at every severity tried:
// severity 4 lets 4, 5 and 6 through and also 3. Severities outside 1 to 6 are pulled to the
// nearer end, so 0 becomes 1 and 9 becomes 6.
TEST_F(EtwLogger, SeverityDecidesWhichLevelsPass) {
    CETWLogging l;
    struct Case {
        DWORD severity;
        std::vector<DWORD> passing;
    };
    for (const Case& c : {Case{4, {3, 4, 5, 6}}, Case{6, {3, 6}}, Case{1, {1, 2, 3, 4, 5, 6}}}) {
        l.SetSeverity(c.severity);
        std::vector<DWORD> passing;
        for (DWORD level = 0; level <= 7; ++level)
            if (l.IsEnabled(level)) passing.push_back(level);
        // Whatever the logger answers for level 7 is dropped before comparing, so the check covers
        // levels 0 to 6.
        passing.erase(std::remove(passing.begin(), passing.end(), 7u), passing.end());
        EXPECT_EQ(passing, c.passing) << c.severity;
    }
    l.SetSeverity(0);
    EXPECT_EQ(l.GetSeverity(), 1u);
    l.SetSeverity(9);
    EXPECT_EQ(l.GetSeverity(), 6u);
    EXPECT_EQ(CETWLogging::ToEventLevel(6), 3u);
    EXPECT_EQ(CETWLogging::ToEventLevel(5), 5u);
}

// A null application name falls back to "Yss" with built-in names and GUIDs, whereas a named
// application without a key is refused. An empty group name or an empty fourth argument is an
// error too, though null is accepted for the latter.
TEST_F(EtwLogger, YssWithoutAnApplicationKeyUsesTheDefaults) {
    CETWLogging l;
    ASSERT_EQ(l.InitializeEx(nullptr, u"Orbelt", nullptr, nullptr, nullptr), 0u);
    const auto& p = l.properties();
    EXPECT_EQ(*p.app_name, u"Yss");
    EXPECT_EQ(p.provider_guid, ETWLogging::kLogProviderGuid);
    EXPECT_EQ(p.session_guid, host::win::make_guid("491FB070-54CC-11E0-B8AF-0800200C9A66"));
    EXPECT_EQ(p.session_name, u"Tarvex.{E4367DA7-2B80-47f3-86D2-7626A18FC6F4}");
    EXPECT_EQ(p.owner_mutex_name, u"Global\\Tarvex.{0696D115-BE52-46c3-BFEE-D73A305B6581}");
    EXPECT_EQ(p.provider_key_path, u"SOFTWARE\\Tarvex\\Logging\\Provider");
    EXPECT_EQ(p.log_folder, p.data_folder + u"\\Tarvex\\QVLOGS");
    EXPECT_EQ(p.etl_file, p.data_folder + u"\\Tarvex\\QVLOGS\\ETW\\qvlogs.etl");
    EXPECT_EQ(p.GetAppKeyPath(u"Provider"), u"SOFTWARE\\Tarvex.logging\\Yss\\Provider");
    EXPECT_EQ(l.InitializeEx(nullptr, u"Orbelt", nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);  // loaded

    CETWLogging other;
    EXPECT_EQ(other.InitializeEx(u"Other", u"Orbelt", nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    CETWLogging empty;
    EXPECT_EQ(empty.InitializeEx(nullptr, u"", nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(empty.InitializeEx(nullptr, u"G", nullptr, u"", nullptr), ERROR_INVALID_PARAMETER);
}

// With every value present the application's own GUID, mutex name and log path are used, while the
// ETW folder stays the common one. Taking away a single value, the owner mutex name, makes the
// whole initialization fail instead of mixing in a default.
TEST_F(EtwLogger, AnApplicationKeyNeedsAllItsValues) {
    auto reg = std::make_shared<FakeRegistry>();
    const std::u16string app = u"SOFTWARE\\Tarvex.logging\\App";
    // The stored path is appended to the data folder, so it starts with a backslash and the result
    // is the data folder followed by "\Logs".
    reg->strings[app] = {{u"Log Path", u"\\Logs"}};
    reg->strings[app + u"\\Controller"] = {{u"Controller Path", u"C:\\ctl"}, {u"Owner Mutex Name", u"M"}};
    reg->guids[app + u"\\Session"] = {{u"Session ID Guid", host::win::make_guid("11111111-1111-1111-1111-111111111111")}};
    reg->strings[app + u"\\Session"] = {{u"Session Name", u"S"}};
    reg->guids[app + u"\\Provider"] = {{u"Provider Guid", host::win::make_guid("22222222-2222-2222-2222-222222222222")}};
    {
        RegistryScope scope(reg);
        CETWLogging l;
        ASSERT_EQ(l.InitializeEx(u"App", u"G", nullptr, nullptr, nullptr), 0u);
        const auto& p = l.properties();
        EXPECT_EQ(p.provider_guid, host::win::make_guid("22222222-2222-2222-2222-222222222222"));
        EXPECT_EQ(p.provider_key_path, app + u"\\Provider");
        EXPECT_EQ(p.log_folder, p.data_folder + u"\\Logs");
        EXPECT_EQ(p.etl_folder, p.data_folder + u"\\Tarvex\\QVLOGS\\ETW");
        EXPECT_EQ(p.owner_mutex_name, u"M");
    }
    // The second scope below shares this same registry object, so it sees the key without the
    // value.
    reg->strings[app + u"\\Controller"].erase(u"Owner Mutex Name");
    RegistryScope scope(reg);
    CETWLogging l;
    EXPECT_EQ(l.InitializeEx(u"App", u"G", nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
}

// Each value is looked up on its own, the module's key before the group's and the group's before
// the provider's. Here "Enable" is 1 from the module over the group's 0, and "Severity" is 2 from
// the group over the provider's 5, since the module has none.
TEST_F(EtwLogger, RegistryValuesOfGroupAndModuleOverrideTheProviderKey) {
    auto reg = std::make_shared<FakeRegistry>();
    RegistryScope scope(reg);
    // This first logger only supplies the module's qualified name, which is needed to build the
    // module's key before the logger under test reads it.
    CETWLogging probe;
    ASSERT_EQ(probe.InitializeEx(nullptr, u"Orbelt", ETWLogging::own_module(), nullptr, nullptr), 0u);
    std::u16string qualified;
    probe.GetQualifiedName(qualified);
    const std::u16string provider = u"SOFTWARE\\Tarvex\\Logging\\Provider";
    reg->dwords[provider] = {{u"Severity", 5}};
    reg->dwords[provider + u"\\Orbelt"] = {{u"Enable", 0}, {u"Severity", 2}};
    reg->dwords[provider + u"\\" + qualified] = {{u"Enable", 1}};
    CETWLogging l;
    ASSERT_EQ(l.InitializeEx(nullptr, u"Orbelt", ETWLogging::own_module(), nullptr, nullptr), 0u);
    EXPECT_TRUE(l.GetEnabled());
    EXPECT_EQ(l.GetSeverity(), 2u);
    // Without the module's value the group's "Enable" 0 holds.
    reg->dwords.erase(provider + u"\\" + qualified);
    // Switched on first so that the false seen below must come from the listener.
    l.SetEnabled(true);
    ETWLogging::CETWConfigurationListener listener(l.properties());
    ASSERT_TRUE(listener.Attach(&l));
    EXPECT_FALSE(listener.Attach(&l));
    // The notice asks for enabled with severity 3, but the group's registry values, 0 and 2, win
    // over both.
    listener.OnConfigurationChange(true, 3, 0);
    EXPECT_FALSE(l.GetEnabled());
    EXPECT_EQ(l.GetSeverity(), 2u);
}

TEST_F(EtwLogger, AnEnablingSessionRecordsTheLines) {
    // The session must run before Start, so that registering finds it and the logger is enabled
    // without a further request.
    ASSERT_EQ(host::trace::start_session(trace.dir, "etw", {ETWLogging::kLogProviderGuid, 1, 0, 0}), 0u);
    CETWLogging l;
    ASSERT_EQ(l.InitializeEx(nullptr, u"Orbelt", nullptr, nullptr, nullptr), 0u);
    ASSERT_EQ(l.Start(), 0u);  // registers; the session enables it at once
    EXPECT_TRUE(l.registered());
    EXPECT_NE(l.logger_handle(), 0u);
    EXPECT_EQ(l.GetSeverity(), 1u);  // the session's level
    EXPECT_EQ(l.Start(), 0u);

    std::u16string long_text(3000, u'x');
    auto none = host::text::make_format_args();
    auto one = host::text::make_format_args(long_text);
    EXPECT_EQ(l.WriteV(2, u"C:\\src\\a.cpp", u"ns::f", 17, u"plain %s", one), 0u);
    EXPECT_EQ(l.WriteV(6, u"b.cpp", u"g", 1, u"", none), 0u);
    // A null format is refused and leaves no event, unlike the empty one above; hence three events
    // from four calls.
    EXPECT_EQ(l.WriteV(3, u"b.cpp", u"g", 1, nullptr, none), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(l.Write(u"c.cpp", u"h", 2, 4, u"gr\u00FC\u00DF"), 0u);

    auto ev = read_events(trace.dir, "etw");
    ASSERT_EQ(ev.size(), 3u);
    // A cut text: its first 2,079 characters and a zero, which the length counts.
    EXPECT_EQ(ev[0].text.size(), 2080u);
    // The format's "plain " takes 6 of the 2,079 kept characters, which leaves 2,073 of the 3,000
    // x's.
    EXPECT_EQ(ev[0].text, "plain " + std::string(2073, 'x') + std::string(1, '\0'));
    EXPECT_EQ(ev[0].record.text_length, 2080u);
    EXPECT_EQ(ev[0].event.level, 2);
    EXPECT_EQ(ev[0].event.type, 1);
    EXPECT_EQ(ev[0].event.version, 2);
    EXPECT_EQ(ev[0].event.event, ETWLogging::kLogEventClassGuid);
    EXPECT_EQ(ev[0].event.provider, ETWLogging::kLogProviderGuid);
    EXPECT_EQ(ev[0].record.process_id, static_cast<DWORD>(::getpid()));
    EXPECT_EQ(ev[0].record.thread_id, static_cast<DWORD>(::syscall(SYS_gettid)));
    EXPECT_EQ(ev[0].record.file, u"C:\\src\\a.cpp");
    EXPECT_EQ(ev[0].record.function, u"ns::f");
    EXPECT_EQ(ev[0].record.line, 17);
    EXPECT_EQ(ev[0].record.group_name, u"Orbelt");
    EXPECT_FALSE(ev[0].record.process_name.empty());
    EXPECT_EQ(ev[0].record.module_folder.back(), u'\\');
    // Level 6 is recorded as 3; an empty text has length 0.
    EXPECT_EQ(ev[1].event.level, 3);
    EXPECT_EQ(ev[1].record.text_length, 0u);
    // The text is stored as UTF-8: the two letters outside ASCII take two bytes each.
    EXPECT_EQ(ev[2].text, "gr\xC3\xBC\xC3\x9F");

    ASSERT_EQ(host::trace::stop_session(trace.dir, "etw"), 0u);
    // The disable notice clears the enabled flag and the handle one after the other.
    ASSERT_TRUE(halvo::testing::eventually([&] { return !l.GetEnabled() && l.logger_handle() == 0u; }));
    EXPECT_EQ(l.Uninitialize(), 0u);
    EXPECT_FALSE(l.registered());
}

TEST_F(EtwLogger, ASecondSessionNeitherTakesOverNorKeepsWritingOn) {
    auto reg = std::make_shared<FakeRegistry>();
    RegistryScope scope(reg);
    CETWLogging l;
    ASSERT_EQ(l.InitializeEx(nullptr, u"Orbelt", nullptr, nullptr, nullptr), 0u);
    // Calls the control callback as the tracing system would, with the session handle in the
    // header's HistoricalContext, so no real session or registration is needed.
    auto control = [&](WMIDPREQUESTCODE code, TRACEHANDLE handle) {
        WNODE_HEADER w{};
        w.HistoricalContext = handle;
        return ETWLogging::trace_control_callback(code, &l, nullptr, &w);
    };
    // The low 16 bits number the session and the level sits above them: the first handle is
    // 0x40001, session 1 at level 4, and the second is 0x20002, session 2 at level 2.
    const TRACEHANDLE first = 1 | (4ull << 16), second = 2 | (2ull << 16);
    EXPECT_EQ(control(WMI_ENABLE_EVENTS, first), 0u);
    EXPECT_EQ(l.GetSeverity(), 4u);
    // Accepted without an error, yet handle and severity stay those of the first session.
    EXPECT_EQ(control(WMI_ENABLE_EVENTS, second), 0u);
    EXPECT_EQ(l.logger_handle(), first);
    EXPECT_EQ(l.GetSeverity(), 4u);
    // The second session's disable switches writing off but keeps the first's handle.
    EXPECT_EQ(control(WMI_DISABLE_EVENTS, second), 0u);
    EXPECT_FALSE(l.GetEnabled());
    EXPECT_EQ(l.logger_handle(), first);
    // Unless the registry says "Enable" 1.
    reg->dwords[u"SOFTWARE\\Tarvex\\Logging\\Provider"] = {{u"Enable", 1}};
    EXPECT_EQ(control(WMI_ENABLE_EVENTS, first), 0u);
    EXPECT_EQ(control(WMI_DISABLE_EVENTS, second), 0u);
    EXPECT_TRUE(l.GetEnabled());
    // Only a disable carrying the handle the logger holds makes it let go of that handle.
    EXPECT_EQ(control(WMI_DISABLE_EVENTS, first), 0u);
    EXPECT_EQ(l.logger_handle(), 0u);
    // Bad requests.
    EXPECT_EQ(control(WMI_ENABLE_EVENTS, 0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(control(WMI_REGINFO, first), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ETWLogging::trace_control_callback(WMI_ENABLE_EVENTS, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
}

// Registering again succeeds and keeps the same handle, and unregistering succeeds even when
// nothing is registered. With no session listening the event counts as not enabled, and writing it
// still returns 0.
TEST_F(EtwLogger, RegisteringTheManifestProviderTwiceKeepsOneRegistration) {
    EXPECT_EQ(halvo::etw_unregister_provider(), 0u);
    ASSERT_EQ(halvo::etw_register_provider(), 0u);
    REGHANDLE h = halvo::etw_provider_handle();
    EXPECT_NE(h, 0u);
    EXPECT_EQ(halvo::etw_register_provider(), 0u);
    EXPECT_EQ(halvo::etw_provider_handle(), h);
    EVENT_DESCRIPTOR starting{2, 0, 0, 4, 1, 1, 0};
    EXPECT_FALSE(halvo::etw_event_enabled(starting));
    EXPECT_EQ(halvo::etw_write_event(starting), 0u);
    EXPECT_EQ(halvo::etw_unregister_provider(), 0u);
    EXPECT_EQ(halvo::etw_provider_handle(), 0u);
    EXPECT_EQ(halvo::etw_unregister_provider(), 0u);
}

TEST(EtwEvent, ContextBlocksRoundTripAndBadOnesAreRefused) {
    ETWLogging::LogRecord r;
    r.process_id = 10;
    r.thread_id = 11;
    r.process_name = u"VyrAVSvc";
    r.file = u"a\\b.cpp";
    r.function = u"ns::f";
    r.line = -5;
    r.module_folder = u"C:\\opt\\halvo\\";
    r.module_version = u"1.2.3.4";
    r.group_name = u"Orbelt";
    r.text_length = 77;
    std::vector<std::uint8_t> b;
    ETWLogging::append_log_context(b, r);
    auto back = ETWLogging::parse_log_context(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->function, r.function);
    EXPECT_EQ(back->line, -5);
    EXPECT_EQ(back->text_length, 77u);
    // Every proper prefix of a valid block must be refused, and so must a block with one byte too
    // many: the parser has to end exactly at the last byte.
    for (std::size_t cut = 0; cut < b.size(); ++cut)
        EXPECT_FALSE(ETWLogging::parse_log_context(std::span(b.data(), cut))) << cut;
    b.push_back(0);
    EXPECT_FALSE(ETWLogging::parse_log_context(b));
    // A count larger than what follows.
    std::vector<std::uint8_t> lie = {1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 'a', 0};
    EXPECT_FALSE(ETWLogging::parse_log_context(lie));
}

// A string's count has 16 bits, so at most 65,535 UTF-16 units are kept; a count of 65,536 would
// wrap to 0. A surrogate pair is kept whole or dropped whole: after 65,534 units it would be split
// and goes, after 65,533 it just fits.
TEST(EtwEvent, LongCountedStringsKeepWholeCharactersWithTheirCount) {
    const std::u16string pair = u"\U0001F600";  // a surrogate pair
    struct Case {
        std::u16string in;
        std::u16string kept;
    };
    const std::u16string a65535(65535, u'a');
    const Case cases[] = {
        {a65535, a65535},
        {std::u16string(65536, u'b'), std::u16string(65535, u'b')},   // once written with count 0
        {std::u16string(70000, u'c'), std::u16string(65535, u'c')},
        {std::u16string(65534, u'd') + pair, std::u16string(65534, u'd')},  // pair across the limit
        {std::u16string(65533, u'e') + pair + u"f", std::u16string(65533, u'e') + pair},
    };
    for (const auto& c : cases) {
        ETWLogging::LogRecord r;
        r.file = c.in;
        // The fields behind the long string show that its count matches what was written; a wrong
        // count would shift them.
        r.function = u"after";
        r.text_length = 9;
        std::vector<std::uint8_t> b;
        ETWLogging::append_log_context(b, r);
        auto back = ETWLogging::parse_log_context(b);
        ASSERT_TRUE(back) << c.in.size();
        EXPECT_EQ(back->file, c.kept) << c.in.size();
        EXPECT_EQ(back->function, u"after");
        EXPECT_EQ(back->text_length, 9u);
    }
}

// Fails its first registrations, as a tracing system out of resources would.
class FailingRegistration : public CETWLogging {
public:
    int failures = 2;
    int calls = 0;

protected:
    // Returns the error until the failures are used up, then registers for real; each attempt is
    // counted, failed or not.
    ULONG RegisterTrace(TRACEHANDLE& handle) override {
        ++calls;
        if (failures > 0) {
            --failures;
            return ERROR_OUTOFMEMORY;
        }
        return CETWLogging::RegisterTrace(handle);
    }
};

TEST_F(EtwLogger, AFailedRegistrationIsReportedAndTriedAgain) {
    FailingRegistration l;
    ASSERT_EQ(l.InitializeEx(nullptr, u"Orbelt", nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(l.Start(), static_cast<DWORD>(ERROR_OUTOFMEMORY));
    EXPECT_FALSE(l.registered());
    EXPECT_EQ(l.Start(), static_cast<DWORD>(ERROR_OUTOFMEMORY));  // not success by now
    EXPECT_FALSE(l.registered());
    EXPECT_EQ(l.Start(), 0u);
    EXPECT_TRUE(l.registered());
    EXPECT_EQ(l.Start(), 0u);
    // Two failed attempts and one that worked; the fourth Start finds the logger registered and
    // does not try again.
    EXPECT_EQ(l.calls, 3);
    EXPECT_EQ(l.Uninitialize(), 0u);
    EXPECT_FALSE(l.registered());
}

}  // namespace etw_logger_test
