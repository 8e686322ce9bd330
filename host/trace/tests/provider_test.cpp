/*
 * Exercises the tracing calls end to end: sessions are started and stopped in a trace folder,
 * providers register against it, and the events they write are read back from the session's ring
 * file. Two control paths are covered, classic providers logging into ControlLog and manifest
 * providers logging into EnableLog. Callbacks can arrive on a tracing thread, so both logs carry a
 * mutex and tests poll with eventually before judging a later change. A provider registered after
 * its session started is called inside the registration, and those tests check at once. Tests
 * based on TraceFixture get a folder of their own; the last test builds one for root and one for
 * an unprivileged child.
 */
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/trace/ring.h"
#include "host/trace/session.h"
#include "host/trace/trace.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace provider_test {

using namespace host::trace;
namespace fs = std::filesystem;
using std::chrono::seconds;

// Sessions enable kControl or kManifest as the provider; kClass is the event GUID that goes into a
// single event's header or message, so a read-back event carries both a provider and an event
// GUID.
constexpr GUID kControl = host::win::make_guid("E16CA450-55CC-11E0-B8AF-0800200C9A66");
constexpr GUID kClass = host::win::make_guid("CD1DAAD0-54CC-11E0-B8AF-0800200C9A66");
constexpr GUID kManifest = host::win::make_guid("81142A23-5C95-473A-B1E3-F6425FCB6023");

// Gives each test its own trace folder: a private HALVO_ROOT for root, a private
// XDG_RUNTIME_DIR for anyone else.
struct TraceFixture : ::testing::Test {
    // SetUp fills just one of root and runtime, and TearDown looks at runtime to tell which branch
    // ran.
    std::optional<halvo::testing::PrivateRoot> root;
    std::optional<halvo::testing::TempDir> runtime;
    // Stays empty when the variable was not set, so TearDown removes it again instead of leaving
    // an empty value behind.
    std::optional<std::string> old_xdg;
    fs::path dir;

    void SetUp() override {
        if (::geteuid() == 0) {
            root.emplace();
        } else {
            runtime.emplace("halvo-xdg");
            ::chmod(runtime->path().c_str(), 0700);
            // The value is copied into a string before set_env, because the pointer from getenv
            // need not survive a change to the environment.
            if (const char* v = std::getenv("XDG_RUNTIME_DIR")) old_xdg = v;
            halvo::testing::set_env("XDG_RUNTIME_DIR", runtime->path().c_str());
        }
        // Must come after the environment is switched, since the folder depends on it; asked
        // earlier, dir would name the folder of the person running the tests.
        dir = trace_dir();
    }
    void TearDown() override {
        if (runtime) {
            if (old_xdg)
                halvo::testing::set_env("XDG_RUNTIME_DIR", old_xdg->c_str());
            else
                halvo::testing::set_env("XDG_RUNTIME_DIR", std::nullopt);
        }
    }
    // An unreadable ring gives an empty vector, the same as a ring without events, so callers
    // assert the size before they index.
    std::vector<Event> events(const std::string& session) {
        auto rc = read_ring(ring_path(dir, session), nullptr);
        return rc ? rc->events : std::vector<Event>{};
    }
};

// The context passed to control. It must outlive the registration, because the callback writes
// through a plain pointer to it.
struct ControlLog {
    std::mutex mu;
    std::vector<std::pair<ULONG, TRACEHANDLE>> calls;
    // The handle of the current enable, or 0 while disabled. It is atomic so that tests can poll
    // it without taking mu.
    std::atomic<TRACEHANDLE> logger{0};
    std::size_t count() {
        std::lock_guard l(mu);
        return calls.size();
    }
};

// Appends the call before it sets logger, both under mu, so a test that sees a nonzero logger and
// then calls count() finds that call already counted.
ULONG control(WMIDPREQUESTCODE code, PVOID ctx, ULONG*, PVOID buffer) {
    auto* log = static_cast<ControlLog*>(ctx);
    TRACEHANDLE h = GetTraceLoggerHandle(buffer);
    std::lock_guard l(log->mu);
    log->calls.emplace_back(code, h);
    // A disable clears logger, but the handle it came with stays in calls, where a test can
    // compare it with the one from the enable.
    log->logger = code == WMI_ENABLE_EVENTS ? h : 0;
    return 0;
}

// Writes an event with two fields and hands back TraceEvent's result. The fields are passed as
// pointers into a and b, so both must stay alive until the call returns.
ULONG trace_line(TRACEHANDLE logger, std::string_view a, std::string_view b) {
    struct {
        EVENT_TRACE_HEADER h;
        MOF_FIELD f[2];
    } ev{};
    // Size covers the header and both field records, 48 + 2 * 16 = 80 bytes, and not the text they
    // point to.
    ev.h.Size = sizeof ev;
    ev.h.Class.Type = 1;
    ev.h.Class.Level = 3;
    ev.h.Class.Version = 2;
    ev.h.Guid = kClass;
    // WNODE_FLAG_USE_MOF_PTR makes what follows the header count as pointer and length records;
    // without it those 32 bytes would be taken as the event's own data.
    ev.h.Flags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR;
    // The length leaves out a terminating zero, so "hello" is read back as exactly five bytes.
    ev.f[0] = {reinterpret_cast<ULONG64>(a.data()), static_cast<ULONG>(a.size()), 0};
    ev.f[1] = {reinterpret_cast<ULONG64>(b.data()), static_cast<ULONG>(b.size()), 0};
    return TraceEvent(logger, &ev.h);
}

std::string text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

TEST_F(TraceFixture, SessionsAreListedAndStopped) {
    SessionInfo a, b;
    // A capacity of 0 asks for the default, which the check on a.capacity confirms.
    ASSERT_EQ(start_session(dir, "alpha", {kControl, 4, 0x40, 0}, 0, &a), 0u);
    ASSERT_EQ(start_session(dir, "beta", {kControl, 2, 0, 0}, 512 * 1024, &b), 0u);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.capacity, kDefaultCapacity);
    // Enabling one more provider keeps the session's id and ring.
    ASSERT_EQ(start_session(dir, "alpha", {kManifest, 5, 1, 0}), 0u);
    auto list = list_sessions(dir);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "alpha");
    EXPECT_EQ(list[0].id, a.id);
    EXPECT_EQ(list[0].providers.size(), 2u);
    EXPECT_EQ(list[1].capacity, 512u * 1024);

    // Both sessions enable kControl, so its state has one entry for each, with alpha's level and
    // keywords kept apart from beta's.
    auto state = read_provider_state(dir, kControl);
    ASSERT_EQ(state.size(), 2u);
    EXPECT_EQ(state[0], (SessionEnable{a.id, "alpha", 4, 0x40, 0}));

    ASSERT_EQ(stop_session(dir, "alpha"), 0u);
    EXPECT_EQ(stop_session(dir, "alpha"), ERROR_NOT_FOUND);
    // beta still enables kControl, which leaves one entry, while kManifest was enabled by alpha
    // alone and ends up with none.
    EXPECT_EQ(read_provider_state(dir, kControl).size(), 1u);
    EXPECT_TRUE(read_provider_state(dir, kManifest).empty());
    EXPECT_TRUE(fs::exists(ring_path(dir, "alpha")));  // kept for reading
    EXPECT_EQ(list_sessions(dir).size(), 1u);
}

TEST_F(TraceFixture, BadNamesAndSizesAreRefused) {
    // The names cover empty, a leading dot, path separators, a space and, last, 64 digits that are
    // refused for their length alone.
    for (const char* name : {"", ".hidden", "a/b", "../x", "sp ace",
                             "0123456789012345678901234567890123456789012345678901234567890123"})
        EXPECT_EQ(start_session(dir, name, {kControl, 4, 0, 0}), ERROR_INVALID_NAME) << name;
    EXPECT_EQ(start_session(dir, "small", {kControl, 4, 0, 0}, 4096), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(valid_session_name("Halvo.log_1-a"));
}

TEST_F(TraceFixture, ProviderStateFileSurvivesGarbage) {
    // Creates the folder tree first, so that the providers directory exists when the state file is
    // written by hand.
    ASSERT_EQ(prepare_trace_dir(dir), 0u);
    // A line reads id, level, two keyword masks, name. Refused are a line without fields, id 0,
    // level 999 (too big for a UCHAR), a mask that is not hex, a second line for id 5, and a name
    // that would leave the folder. Only "good" remains.
    halvo::testing::write_file(dir / "providers" / host::win::format_guid_narrow(kControl),
                               "garbage\n0 1 0x0 0x0 zero-id\n3 999 0 0 level\n4 5 0xZZ 0 bad\n"
                               "5 4 0x40 0x0 good\n5 4 0x40 0x0 duplicate\n6 1 0 0 ../escape\n");
    auto state = read_provider_state(dir, kControl);
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(state[0], (SessionEnable{5, "good", 4, 0x40, 0}));
}

TEST_F(TraceFixture, AnEnabledClassicProviderHearsAtOnceAndItsEventsReachTheRing) {
    ASSERT_EQ(start_session(dir, "s1", {kControl, 4, 0x40, 0}), 0u);
    ControlLog log;
    // The registration lists the event class, while kControl, passed separately, is the GUID a
    // session enables.
    TRACE_GUID_REGISTRATION reg{&kClass, nullptr};
    TRACEHANDLE handle = 0;
    ASSERT_EQ(RegisterTraceGuidsW(control, &log, &kControl, 1, &reg, nullptr, nullptr, &handle), 0u);
    EXPECT_NE(handle, 0u);
    EXPECT_NE(reg.RegHandle, nullptr);
    // Enabled inside the registration call.
    ASSERT_EQ(log.count(), 1u);
    // Copied because the disable sets log.logger to 0, and the old handle is needed after the
    // stop.
    TRACEHANDLE logger = log.logger;
    EXPECT_EQ(log.calls[0].first, static_cast<ULONG>(WMI_ENABLE_EVENTS));
    // Level and flags are packed in the handle: with session id n it is (0x40 << 32) | (4 << 16) |
    // n.
    EXPECT_EQ(GetTraceEnableLevel(logger), 4);
    EXPECT_EQ(GetTraceEnableFlags(logger), 0x40u);

    EXPECT_EQ(trace_line(logger, "context", "hello"), 0u);
    auto ev = events("s1");
    ASSERT_EQ(ev.size(), 1u);
    // trace_line never names kControl; the provider is found from the logger handle, and only the
    // event GUID comes from the header.
    EXPECT_EQ(ev[0].provider, kControl);
    EXPECT_EQ(ev[0].event, kClass);
    EXPECT_EQ(ev[0].version, 2);
    EXPECT_EQ(ev[0].pid, static_cast<std::uint32_t>(::getpid()));
    ASSERT_EQ(ev[0].fields.size(), 2u);
    EXPECT_EQ(text(ev[0].fields[1]), "hello");

    // Stopping the session disables the provider on the tracing thread.
    ASSERT_EQ(stop_session(dir, "s1"), 0u);
    ASSERT_TRUE(halvo::testing::eventually([&] { return log.count() == 2; }));
    EXPECT_EQ(log.calls[1], std::make_pair(static_cast<ULONG>(WMI_DISABLE_EVENTS), logger));
    // The handle still holds a well-formed id, level and flags, but its session is gone, so the
    // write is refused.
    EXPECT_EQ(trace_line(logger, "c", "after stop"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(UnregisterTraceGuids(handle), 0u);
    // The first call used the handle up, so a repeat reports an error.
    EXPECT_EQ(UnregisterTraceGuids(handle), ERROR_INVALID_PARAMETER);
}

TEST_F(TraceFixture, ARegisteredProviderIsEnabledAndReenabledLater) {
    ControlLog log;
    TRACE_GUID_REGISTRATION reg{&kClass, nullptr};
    TRACEHANDLE handle = 0;
    ASSERT_EQ(RegisterTraceGuidsW(control, &log, &kControl, 1, &reg, nullptr, nullptr, &handle), 0u);
    // No session enables the provider yet, so registering makes no callback.
    EXPECT_EQ(log.count(), 0u);
    ASSERT_EQ(start_session(dir, "late", {kControl, 2, 0, 0}), 0u);
    ASSERT_TRUE(halvo::testing::eventually([&] { return log.logger != 0; }));
    EXPECT_EQ(GetTraceEnableLevel(log.logger), 2);
    // A new level: the old enable is withdrawn and a new one given.
    ASSERT_EQ(start_session(dir, "late", {kControl, 5, 0, 0}), 0u);
    // Waits for three calls (enable, disable, enable) and not for a nonzero logger, which the
    // first enable has already set and which would end the wait too early.
    ASSERT_TRUE(halvo::testing::eventually([&] { return log.count() == 3; }));
    EXPECT_EQ(log.calls[1].first, static_cast<ULONG>(WMI_DISABLE_EVENTS));
    EXPECT_EQ(GetTraceEnableLevel(log.logger), 5);
    EXPECT_EQ(UnregisterTraceGuids(handle), 0u);
    ASSERT_EQ(stop_session(dir, "late"), 0u);
}

// A forked child writes through a descriptor of its own and unregisters without the
// parent's watcher thread.
TEST_F(TraceFixture, AForkedChildKeepsWritingAndUnregisters) {
    // Started before the registration, so the logger handle is set inside the registration call
    // and is there for the child to inherit at the fork.
    ASSERT_EQ(start_session(dir, "fork", {kControl, 4, 0, 0}), 0u);
    ControlLog log;
    TRACE_GUID_REGISTRATION reg{&kClass, nullptr};
    TRACEHANDLE handle = 0;
    ASSERT_EQ(RegisterTraceGuidsW(control, &log, &kControl, 1, &reg, nullptr, nullptr, &handle), 0u);
    ASSERT_NE(log.logger.load(), 0u);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The exit code tells the parent what failed: 1 for the write, 2 for the unregistering,
        // which replaces a 1.
        int code = trace_line(log.logger, "c", "from the child") == 0 ? 0 : 1;
        if (UnregisterTraceGuids(handle) != 0) code = 2;
        ::_exit(code);
    }
    int status = 0;
    // Polling with WNOHANG turns a hung child into a failed test after 30 seconds instead of a
    // test run that never ends.
    ASSERT_TRUE(halvo::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds(30)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Written only after the child has been reaped, which fixes the order in the ring: the child's
    // event first, the parent's second.
    EXPECT_EQ(trace_line(log.logger, "c", "from the parent"), 0u);
    auto ev = events("fork");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].pid, static_cast<std::uint32_t>(pid));
    EXPECT_EQ(text(ev[1].fields[1]), "from the parent");
    // The child gave up only its own copy of the registration, so the parent's handle must still
    // be valid here.
    EXPECT_EQ(UnregisterTraceGuids(handle), 0u);
    ASSERT_EQ(stop_session(dir, "fork"), 0u);
}

// A registration keeps the trace folder in force when it registered (a test's private
// root, say), while another follows the folder in force later.
TEST_F(TraceFixture, EachRegistrationFollowsItsOwnFolder) {
    ControlLog first_log, second_log;
    TRACE_GUID_REGISTRATION r1{&kClass, nullptr}, r2{&kClass, nullptr};
    TRACEHANDLE first = 0, second = 0;
    // Registered while dir is the folder in force; the block below changes that for the second
    // registration only.
    ASSERT_EQ(RegisterTraceGuidsW(control, &first_log, &kControl, 1, &r1, nullptr, nullptr, &first), 0u);
    {
        // Another folder for the second registration.
        std::optional<halvo::testing::PrivateRoot> other_root;
        halvo::testing::TempDir other_runtime("halvo-xdg2");
        ::chmod(other_runtime.path().c_str(), 0700);
        // Without root the fixture has already set this variable, so before holds the fixture's
        // runtime folder and can be put back as it is.
        std::string before = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
        if (::geteuid() == 0)
            other_root.emplace();
        else
            halvo::testing::set_env("XDG_RUNTIME_DIR", other_runtime.path().c_str());
        fs::path other = trace_dir();
        ASSERT_NE(other, dir);
        ASSERT_EQ(RegisterTraceGuidsW(control, &second_log, &kControl, 1, &r2, nullptr, nullptr, &second), 0u);
        ASSERT_EQ(start_session(other, "other", {kControl, 3, 0, 0}), 0u);
        ASSERT_TRUE(halvo::testing::eventually([&] { return second_log.logger != 0; }));
        // Put back before other_runtime is destroyed, so that the variable does not go on naming a
        // folder whose owner is gone.
        if (::geteuid() != 0) halvo::testing::set_env("XDG_RUNTIME_DIR", before.c_str());
        // Unregistered inside the block, while the folder this registration follows still has its
        // owner.
        EXPECT_EQ(UnregisterTraceGuids(second), 0u);
    }
    ASSERT_EQ(start_session(dir, "mine", {kControl, 4, 0, 0}), 0u);
    ASSERT_TRUE(halvo::testing::eventually([&] { return first_log.logger != 0; }));
    EXPECT_EQ(GetTraceEnableLevel(first_log.logger), 4);
    EXPECT_EQ(first_log.count(), 1u);  // never heard of the other folder's session
    EXPECT_EQ(UnregisterTraceGuids(first), 0u);
    ASSERT_EQ(stop_session(dir, "mine"), 0u);
}

TEST(TraceHandles, BadBuffersAndHandles) {
    // Clears the last error so that the first check cannot pass on a value left by earlier code.
    SetLastError(0);
    EXPECT_EQ(GetTraceLoggerHandle(nullptr), INVALID_PROCESSTRACE_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The buffer is not null, but its HistoricalContext is 0, which is no logger handle, so the
    // error differs from the null case.
    WNODE_HEADER w{};
    EXPECT_EQ(GetTraceLoggerHandle(&w), INVALID_PROCESSTRACE_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetTraceEnableLevel(0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EVENT_TRACE_HEADER h{};
    h.Size = sizeof h;
    EXPECT_EQ(TraceEvent(0, &h), ERROR_INVALID_HANDLE);
    // 0x10001 unpacks to logger id 1, level 1 and no flags: well formed, yet unknown here.
    EXPECT_EQ(TraceEvent(0x10001, &h), ERROR_INVALID_HANDLE);  // a session this process never heard of
    // Ten bytes cannot hold the 48-byte header. The handle is as unknown as before but the error
    // changes, so the size is judged before the handle.
    h.Size = 10;
    EXPECT_EQ(TraceEvent(0x10001, &h), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(UnregisterTraceGuids(12345), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(EventUnregister(12345), ERROR_INVALID_HANDLE);
    EVENT_DESCRIPTOR d{};
    EXPECT_EQ(EventWrite(12345, &d, 0, nullptr), ERROR_INVALID_HANDLE);
}

// Context of enable_cb. A tuple holds the enabled code, level, any-keywords and all-keywords, in
// that order.
struct EnableLog {
    std::mutex mu;
    std::vector<std::tuple<ULONG, UCHAR, ULONGLONG, ULONGLONG>> calls;
    std::size_t count() {
        std::lock_guard l(mu);
        return calls.size();
    }
    // Copies the newest call out under the lock. At least one call must have arrived, since back()
    // on an empty vector is undefined.
    std::tuple<ULONG, UCHAR, ULONGLONG, ULONGLONG> last() {
        std::lock_guard l(mu);
        return calls.back();
    }
};

void enable_cb(const GUID*, ULONG is_enabled, UCHAR level, ULONGLONG any, ULONGLONG all, EVENT_FILTER_DESCRIPTOR*,
               PVOID ctx) {
    auto* log = static_cast<EnableLog*>(ctx);
    std::lock_guard l(log->mu);
    log->calls.emplace_back(is_enabled, level, any, all);
}

TEST_F(TraceFixture, ManifestEventsFollowLevelAndKeywords) {
    EnableLog log;
    REGHANDLE reg = 0;
    ASSERT_EQ(EventRegister(&kManifest, enable_cb, &log, &reg), 0u);
    EVENT_DESCRIPTOR d{};
    // With no session, even an event of level 0 without keywords counts as disabled.
    EXPECT_FALSE(EventEnabled(reg, &d));
    ASSERT_EQ(start_session(dir, "m", {kManifest, 3, 0x10, 0}), 0u);
    ASSERT_TRUE(halvo::testing::eventually([&] { return log.count() == 1; }));
    EXPECT_EQ(log.last(), std::make_tuple(EVENT_CONTROL_CODE_ENABLE_PROVIDER, UCHAR{3}, 0x10ull, 0ull));

    struct Case {
        UCHAR level;
        ULONGLONG keyword;
        bool written;
    };
    // Against level 3 and keyword 0x10: the first two pass, as 0x11 needs to share only one bit;
    // level 4 is too high; 0x20 shares no bit; level 0 with keyword 0 gets through both filters.
    const Case cases[] = {{2, 0x10, true}, {3, 0x11, true}, {4, 0x10, false}, {2, 0x20, false}, {0, 0, true}};
    std::uint16_t id = 1;
    for (const Case& c : cases) {
        d = {};
        d.Id = id++;
        d.Level = c.level;
        d.Keyword = c.keyword;
        EXPECT_EQ(EventEnabled(reg, &d), c.written ? TRUE : FALSE) << d.Id;
        std::uint32_t value = d.Id;
        EVENT_DATA_DESCRIPTOR data;
        EventDataDescCreate(&data, &value, sizeof value);
        // A filtered event also gives 0, so only the ring shows which were written: ids 1, 2 and
        // 5.
        EXPECT_EQ(EventWrite(reg, &d, 1, &data), 0u);
    }
    auto ev = events("m");
    std::vector<USHORT> ids;
    for (const auto& e : ev) {
        EXPECT_EQ(e.kind, RecordKind::Manifest);
        EXPECT_EQ(e.provider, kManifest);
        ids.push_back(e.descriptor.Id);
    }
    EXPECT_EQ(ids, (std::vector<USHORT>{1, 2, 5}));

    // A second session: the callback hears the highest level and the union of keywords.
    ASSERT_EQ(start_session(dir, "m2", {kManifest, 5, 0x20, 0}), 0u);
    // Only one more call is expected: unlike the classic provider, this one gets no disable before
    // its new enable. The level is the higher of 3 and 5, and 0x10 | 0x20 makes 0x30.
    ASSERT_TRUE(halvo::testing::eventually([&] { return log.count() == 2; }));
    EXPECT_EQ(log.last(), std::make_tuple(EVENT_CONTROL_CODE_ENABLE_PROVIDER, UCHAR{5}, 0x30ull, 0ull));
    // The callback tells the state it finds, so changes made before it runs come as one:
    // each stop is awaited before the next.
    ASSERT_EQ(stop_session(dir, "m"), 0u);
    ASSERT_TRUE(halvo::testing::eventually([&] { return log.count() == 3; }));
    EXPECT_EQ(log.last(), std::make_tuple(EVENT_CONTROL_CODE_ENABLE_PROVIDER, UCHAR{5}, 0x20ull, 0ull));
    ASSERT_EQ(stop_session(dir, "m2"), 0u);
    ASSERT_TRUE(halvo::testing::eventually([&] { return log.count() == 4; }));
    // The disable comes only when the last session goes; stopping m merely dropped 0x10 from the
    // keywords.
    EXPECT_EQ(std::get<0>(log.last()), EVENT_CONTROL_CODE_DISABLE_PROVIDER);
    EXPECT_EQ(EventUnregister(reg), 0u);
}

TEST_F(TraceFixture, MessagesCarryTheirArguments) {
    ASSERT_EQ(start_session(dir, "msg", {kControl, 5, 0x40, 0}), 0u);
    ControlLog log;
    TRACE_GUID_REGISTRATION reg{&kControl, nullptr};
    TRACEHANDLE handle = 0;
    ASSERT_EQ(RegisterTraceGuidsW(control, &log, &kControl, 1, &reg, nullptr, nullptr, &handle), 0u);
    ASSERT_NE(log.logger.load(), 0u);
    std::uint32_t n = 7;
    const char16_t text[] = u"NULL";
    // Flags 43 are 32 + 8 + 2 + 1: system info, timestamp, GUID and sequence. Each length must be
    // a size_t, as sizeof gives, because variable arguments are not converted to the type the
    // reader expects.
    EXPECT_EQ(TraceMessage(log.logger, 43, &kClass, 12, &n, sizeof n, text, sizeof text, nullptr), 0u);
    auto ev = events("msg");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, RecordKind::Message);
    EXPECT_EQ(ev[0].event, kClass);
    EXPECT_EQ(ev[0].message_number, 12);
    EXPECT_EQ(ev[0].message_flags, 43u);
    ASSERT_EQ(ev[0].fields.size(), 2u);
    // Four characters and the terminator at two bytes each, 10 bytes in all.
    EXPECT_EQ(ev[0].fields[1].size(), sizeof text);
    EXPECT_EQ(UnregisterTraceGuids(handle), 0u);
    ASSERT_EQ(stop_session(dir, "msg"), 0u);
}

TEST_F(TraceFixture, AFolderOthersMayWriteIsRefused) {
    // Must succeed first, so that the folder exists and the later refusal can only come from its
    // mode.
    ASSERT_EQ(prepare_trace_dir(dir), 0u);
    ::chmod((dir / "providers").c_str(), 0777);
    EXPECT_EQ(prepare_trace_dir(dir), ERROR_ACCESS_DENIED);
    EXPECT_EQ(start_session(dir, "x", {kControl, 4, 0, 0}), ERROR_ACCESS_DENIED);
    ::chmod((dir / "providers").c_str(), 0700);
    // The refusal is not remembered: with the mode narrowed again, the existing folder is
    // accepted.
    EXPECT_EQ(prepare_trace_dir(dir), 0u);
}

// A program run by a user traces into the user's own folder and cannot touch root's.
TEST(RootTraceUser, AUserTracesIntoTheirOwnFolder) {
    // Root is needed to give the home folder away and to change the child's user.
    HALVO_REQUIRE_ROOT();
    halvo::testing::PrivateRoot root;
    fs::path root_dir = trace_dir();
    ASSERT_EQ(prepare_trace_dir(root_dir), 0u);
    halvo::testing::TempDir home("halvo-home");
    // The child runs as 65534 and has to create its trace folder under this home.
    ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        // Keeps the number of the first failed step, which becomes the exit code. Test assertions
        // in the child would not reach the parent's results.
        auto check = [&](bool ok, int step) {
            if (!ok && !code) code = step;
        };
        // Groups and group id go first, because after setuid the process no longer has the right
        // to change them.
        check(::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0, 1);
        halvo::testing::set_env("HOME", home.path().c_str());
        halvo::testing::set_env("XDG_RUNTIME_DIR", std::nullopt);
        fs::path mine = trace_dir();
        check(mine == home.path() / ".cache/halvo/trace", 2);
        check(start_session(root_dir, "evil", {kControl, 4, 0, 0}) != 0, 3);
        check(start_session(mine, "own", {kControl, 4, 0, 0}) == 0, 4);
        ControlLog log;
        TRACE_GUID_REGISTRATION reg{&kClass, nullptr};
        TRACEHANDLE handle = 0;
        check(RegisterTraceGuidsW(control, &log, &kControl, 1, &reg, nullptr, nullptr, &handle) == 0, 5);
        check(log.logger != 0 && trace_line(log.logger, "c", "user line") == 0, 6);
        auto rc = read_ring(ring_path(mine, "own"), nullptr);
        check(rc && rc->events.size() == 1, 7);
        struct stat st{};
        // The mask 077 picks out the group and other bits, all of which must be clear.
        check(::stat(mine.c_str(), &st) == 0 && st.st_uid == 65534 && (st.st_mode & 077) == 0, 8);
        UnregisterTraceGuids(handle);
        ::_exit(code);
    }
    int status = 0;
    ASSERT_TRUE(halvo::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds(30)));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step";
    // Looked up by the parent, which is still root: the refused start must not have left a session
    // file either.
    EXPECT_FALSE(fs::exists(root_dir / "sessions" / "evil.session"));
}

}  // namespace provider_test
