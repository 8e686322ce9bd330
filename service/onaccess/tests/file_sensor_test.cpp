/*
 * Drives the on-access file sensor through start, stop, group switching, policy installation and
 * mark clearing against in-memory doubles. Seams swaps the process-wide factories for ones that
 * write into a single ControlLog, and SensorRig adds a sensor whose reporter runs over a fake
 * queue. A test sets result codes or flags in the log, calls the sensor, then reads back what the
 * control was asked to do as plain strings. The log lives outside the controls because a control
 * may already be destroyed when the test looks at what it did.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <fstream>
#include <sstream>

#include "host/sensor/policy.h"
#include "host/text/utf.h"
#include "service/Utils/event_dispatcher.h"
#include "service/Utils/guard.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/telemetry_helper.h"
#include "service/Utils/tests/telemetry_test_support.h"
#include "service/onaccess/file_sensor.h"
#include "testing/testing.h"
#include "service/onaccess/name_cache.h"
#include "service/onaccess/sensor_bridge.h"
#include "service/onaccess/tests/onaccess_test_support.h"
#include "service/onaccess/tests/sensor_bridge_doubles.h"

namespace file_sensor_test {

using namespace std::chrono_literals;
using sensor_bridge_doubles::FakeEvent;
using sensor_bridge_doubles::FakeQueue;

// What every control made by the double did, across controls.
struct ControlLog {
    // The doubles take this lock when they write calls, made and states. The result codes, the
    // policy text and the reporter are used without it, so a test sets them before the call that
    // reads them.
    std::mutex m;
    // Entries keep call order, for example "threads 8 4" followed by "match 8", so a test can
    // compare the whole vector when the order matters.
    std::vector<std::string> calls;
    // Stays unchanged while missing is set, because the maker returns before it gets to the
    // increment.
    int made = 0;
    bool missing = false;  // the library is not there
    // Zero is success; anything else is returned unchanged by the matching method of the double.
    // policy_result serves both adding and deleting a policy.
    DWORD enable_result = 0, builder_result = 0, match_result = 0, start_result = 0, policy_result = 0;
    DWORD exempt_result = 0;
    std::map<std::uint32_t, std::uint64_t> states;
    // A second owner besides the sensor, taken in start_reporting and given up in stop_reporting.
    std::shared_ptr<halvo::PyxEventReporter> reporter;
    HANDLE shutdown = nullptr;  // checked when reporting stops
    std::string policy;

    // Must not be called with m held, since the mutex is not recursive; the two process state
    // methods lock m themselves and therefore add no entry.
    void add(std::string c) {
        std::lock_guard l(m);
        calls.push_back(std::move(c));
    }
    bool has(const std::string& c) {
        std::lock_guard l(m);
        return std::find(calls.begin(), calls.end(), c) != calls.end();
    }
    int count(const std::string& c) {
        std::lock_guard l(m);
        return static_cast<int>(std::count(calls.begin(), calls.end(), c));
    }
};

// Holds the log by reference, so the log must outlive the builder. The same goes for FakeControl,
// whose destructor still writes to it.
struct FakeBuilder : halvo::pyx_report_builder {
    ControlLog& log;
    explicit FakeBuilder(ControlLog& l) : log(l) {}
    void prepare() override { log.add("prepare"); }
    DWORD set_reporter_threads(std::uint32_t count, std::uint32_t second) override {
        log.add("threads " + std::to_string(count) + " " + std::to_string(second));
        return 0;
    }
    // The entry is written before the result is returned, so a refused type shows in the log as
    // well.
    DWORD add_match_type(std::uint32_t type) override {
        log.add("match " + std::to_string(type));
        return log.match_result;
    }
};

struct FakeControl : halvo::pyx_control {
    ControlLog& log;
    explicit FakeControl(ControlLog& l) : log(l) {}
    // Leaves an entry so that a test can check what happened before and after the control was let
    // go.
    ~FakeControl() override { log.add("release"); }
    DWORD exempt_process(std::uint32_t pid, bool exempt) override {
        log.add((exempt ? "exempt " : "unexempt ") + std::to_string(pid));
        return log.exempt_result;
    }
    // Another policy id gets its own entry, so a test looking for "delete policy" fails if the
    // wrong policy was named.
    DWORD delete_policy(const GUID& policy) override {
        log.add(policy == halvo::kPyxPolicyId ? "delete policy" : "delete other");
        return log.policy_result;
    }
    DWORD enable_group(const GUID&, const std::u16string& group, bool enable) override {
        log.add((enable ? "enable " : "disable ") + host::text::to_utf8(group));
        return log.enable_result;
    }
    DWORD add_policy(const std::string& xml) override {
        log.policy = xml;
        log.add("add policy");
        return log.policy_result;
    }
    // Waiting with a time-out of zero only probes the event. The entry therefore records whether
    // the sensor had already signalled its shutdown at the moment it asked for reporting to stop;
    // without an event to check it is plain "stop".
    DWORD stop_reporting() override {
        const bool released = log.shutdown && WaitForSingleObject(log.shutdown, 0) == WAIT_OBJECT_0;
        log.add(released ? "stop (waiters released)" : "stop");
        log.reporter.reset();
        return 0;
    }
    // On failure out is left untouched and nothing is logged.
    DWORD get_report_builder(std::unique_ptr<halvo::pyx_report_builder>& out) override {
        if (log.builder_result) return log.builder_result;
        out = std::make_unique<FakeBuilder>(log);
        return 0;
    }
    // A refused start is logged too, but the reporter is kept only on success, so a failed start
    // leaves no extra owner behind.
    DWORD start_reporting(std::shared_ptr<halvo::PyxEventReporter> r, halvo::pyx_report_builder&) override {
        log.add("start");
        if (log.start_result) return log.start_result;
        log.reporter = std::move(r);
        return 0;
    }
    DWORD set_process_state(std::uint32_t pid, const std::string& name, std::uint64_t value) override {
        EXPECT_EQ(name, "TRUSTED_INSTALLER_PROCESS");
        std::lock_guard l(log.m);
        log.states[pid] = value;
        return 0;
    }
    // An unknown process reads as value 0 with a success code. Telling that apart from a real
    // state is left to the sensor.
    DWORD get_process_state(std::uint32_t pid, const std::string&, std::uint64_t& value) override {
        std::lock_guard l(log.m);
        auto it = log.states.find(pid);
        value = it == log.states.end() ? 0 : it->second;
        return 0;
    }
    DWORD clear_ignore_marks() override {
        log.add("clear marks");
        return 0;
    }
    DWORD set_answer_timeout(std::uint32_t ms) override {
        log.add("answer timeout " + std::to_string(ms));
        return 0;
    }
};

// Installs the control double, a name cache that is not there, and a process list.
struct Seams {
    ControlLog log;
    std::vector<std::pair<std::uint32_t, std::u16string>> processes;
    // Counts calls to the process lister, which lets a test prove that no listing took place.
    int listed = 0;
    halvo::pyx_control_maker old_maker;
    halvo::name_cache_loader old_loader;
    halvo::PyxFileSensor::process_lister old_lister;

    // The maker and the lister capture this, so the object has to stay where it is and outlive
    // every use of the hooks.
    Seams() {
        old_maker = halvo::set_pyx_control_maker([this](const GUID& product, DWORD& error) {
            EXPECT_EQ(product, halvo::kPyxProductId);
            std::unique_ptr<halvo::pyx_control> c;
            // Read on each call rather than once, so a test can make the library disappear halfway
            // through.
            if (log.missing) {
                error = ERROR_MOD_NOT_FOUND;
                return c;
            }
            {
                std::lock_guard l(log.m);
                ++log.made;
            }
            c = std::make_unique<FakeControl>(log);
            return c;
        });
        // Fails without writing to the out pointer.
        old_loader = halvo::set_name_cache_loader([](INameCacheApi**) -> DWORD { return ERROR_MOD_NOT_FOUND; });
        old_lister = halvo::PyxFileSensor::set_process_lister([this] {
            ++listed;
            return processes;
        });
    }
    // The hooks are process-wide; without this a later test would call into a destroyed object.
    ~Seams() {
        halvo::set_pyx_control_maker(std::move(old_maker));
        halvo::set_name_cache_loader(std::move(old_loader));
        halvo::PyxFileSensor::set_process_lister(std::move(old_lister));
    }
};

// A sensor whose bridge runs over doubles; raised requests are kept, never answered.
struct SensorRig {
    // Member order matters here. Destruction runs in reverse, so the sensor goes before the queue
    // its reporter points to, and the hooks and the log go last, when no control is left to write
    // to them.
    Seams seams;
    FakeQueue queue;
    std::mutex m;
    std::vector<std::shared_ptr<halvo::PyxFileSensorEvent>> raised;
    std::unique_ptr<halvo::PyxFileSensor> sensor;

    explicit SensorRig(std::uint32_t timeout_ms = 60000) {
        sensor = std::make_unique<halvo::PyxFileSensor>(
            [this](std::shared_ptr<halvo::PyxFileSensorEvent> e, bool) {
                // Several threads can raise requests at the same time, as the three askers in the
                // stop test do. Keeping the event without giving a verdict leaves the asker
                // waiting until the time-out or a Stop.
                std::lock_guard l(m);
                raised.push_back(std::move(e));
            },
            [](const halvo::PyxFileSensorEvent&) {});
        // Replaces the sensor's own way of building its reporter, which is how the fake queue and
        // the chosen time-out get in. The reporter receives raw pointers to the sensor and the
        // queue.
        sensor->set_reporter_maker([this, timeout_ms](halvo::PyxFileSensor* s) {
            halvo::sensor_bridge_settings settings;
            settings.scan_timeout_ms = timeout_ms;
            halvo::sensor_bridge_parts p;
            // With null exclusions, no watch on the settings and the same class for every path,
            // the bridge gets the same input whatever file a test names.
            p.make_exclusions = [] { return std::shared_ptr<halvo::scan_exclusions>(); };
            p.watch_settings = false;
            p.classify = [](const char16_t*) { return 1; };
            return std::make_shared<halvo::PyxEventReporter>(halvo::kPyxPolicyId, s, &queue, settings, std::move(p));
        });
    }
    // A test may already have stopped or destroyed the sensor, hence both checks; a Stop without a
    // session would just return an error.
    ~SensorRig() {
        if (sensor && sensor->reporting()) sensor->Stop();
    }
    std::size_t raised_count() {
        std::lock_guard l(m);
        return raised.size();
    }
};

TEST(FileSensorLifecycle, StartReportsAndEnablesTheSensorGroup) {
    SensorRig rig;
    ASSERT_EQ(rig.sensor->Start(true), 0u);
    EXPECT_TRUE(rig.sensor->reporting());
    auto& log = rig.seams.log;
    EXPECT_TRUE(log.has("prepare"));
    // hardware_concurrency may return 0 when the count is unknown, and small machines report fewer
    // than four, so both end up at 4. With 16 hardware threads the expected entry is "threads 16
    // 4".
    const std::uint32_t n = std::max(4u, std::thread::hardware_concurrency());
    EXPECT_TRUE(log.has("threads " + std::to_string(n) + " 4"));
    EXPECT_TRUE(log.has("match 8"));
    EXPECT_TRUE(log.has("start"));
    EXPECT_TRUE(log.has("enable CONSUMER_KOL_SENSOR"));
    // The library's watchdog waits longer than the bridge's longest (driver) wait.
    EXPECT_TRUE(log.has("answer timeout " + std::to_string(60000 + 2000)));
    // The control must have been handed the very reporter the sensor exposes, not another
    // instance.
    EXPECT_EQ(log.reporter, rig.sensor->reporter());
}

// A refused second start must not replace the reporter, because the control is still delivering to
// the first one.
TEST(FileSensorLifecycle, SecondStartIsRefusedAndKeepsTheFirstReporter) {
    SensorRig rig;
    ASSERT_EQ(rig.sensor->Start(true), 0u);
    auto first = rig.sensor->reporter();
    EXPECT_EQ(rig.sensor->Start(true), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(rig.sensor->reporter(), first);
}

// Each case breaks a different step of Start. A missing library comes back as
// ERROR_FUNCTION_FAILED, while a code from the builder, the match type or the start call reaches
// the caller unchanged, such as 1314.
TEST(FileSensorLifecycle, FailuresLeaveOnAccessOff) {
    struct Case {
        const char* name;
        std::function<void(ControlLog&)> fail;
        DWORD expected;
    };
    const Case cases[] = {
        {"library missing", [](ControlLog& l) { l.missing = true; }, ERROR_FUNCTION_FAILED},
        {"no builder", [](ControlLog& l) { l.builder_result = 5; }, 5},
        {"match type refused", [](ControlLog& l) { l.match_result = 87; }, 87},
        {"no privilege to mark", [](ControlLog& l) { l.start_result = 1314; }, 1314},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onaccess_test_support::LogCapture lines;
        SensorRig rig;
        c.fail(rig.seams.log);
        EXPECT_EQ(rig.sensor->Start(true), c.expected);
        EXPECT_FALSE(rig.sensor->reporting());
        // A failed Start leaves no session, so Stop answers as it does for a sensor that is not
        // running.
        EXPECT_EQ(rig.sensor->Stop(), static_cast<DWORD>(ERROR_FUNCTION_FAILED));
    }
}

// If reporting stopped first, threads still waiting for a verdict could hold it up for the whole
// 60 seconds. The event therefore has to be signalled before stop_reporting is entered, which the
// double checks.
TEST(FileSensorLifecycle, StopReleasesWaitingDecisionsBeforeReportingStops) {
    SensorRig rig(60000);
    ASSERT_EQ(rig.sensor->Start(true), 0u);
    auto reporter = rig.sensor->reporter();
    ASSERT_TRUE(reporter);
    // Hands the event to the double, which probes it in stop_reporting. Without this the entry
    // would be plain "stop" whatever the order was.
    rig.seams.log.shutdown = rig.sensor->shutdown_event();

    std::vector<std::future<std::uint32_t>> answers;
    // Three threads block in ask_point_product because their requests are kept unanswered. The
    // answer starts at 99 so that one left unwritten is noticed.
    for (int i = 0; i < 3; ++i)
        answers.push_back(std::async(std::launch::async, [&] {
            FakeEvent e;
            std::uint32_t a = 99;
            std::uint8_t out = 0;
            reporter->ask_point_product(e, a, out);
            return a;
        }));
    // Stop has to come after all three requests were raised; otherwise a thread might not be
    // waiting yet and its release would go untested.
    ASSERT_TRUE(halvo::testing::eventually([&] { return rig.raised_count() == 3; }, 10s));
    EXPECT_EQ(rig.sensor->Stop(), 0u);
    for (auto& a : answers) {
        // The 10 seconds are well under the 60 second time-out, so an answer in that time comes
        // from Stop and not from an expired wait. Checking first also keeps get from blocking.
        ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(a.get(), static_cast<std::uint32_t>(PYX_REACTION_ALLOW));
    }
    auto& log = rig.seams.log;
    EXPECT_TRUE(log.has("stop (waiters released)"));
    EXPECT_TRUE(log.has("disable CONSUMER_KOL_SENSOR"));
    EXPECT_FALSE(rig.sensor->reporting());
    EXPECT_EQ(rig.sensor->Stop(), static_cast<DWORD>(ERROR_FUNCTION_FAILED));
}

// The 50 ms time-out keeps the real wait at the end of the test short.
TEST(FileSensorLifecycle, RestartWaitsAgainAndTheExitHandlerHoldsTheNewSession) {
    SensorRig rig(50);
    // One object for the whole process: its sensor pointer is set by Start and cleared by Stop, so
    // it must follow the sensor through a restart.
    auto& state = halvo::pyx_sensor_state::instance();
    ASSERT_EQ(rig.sensor->Start(true), 0u);
    EXPECT_EQ(state.sensor, rig.sensor.get());
    EXPECT_TRUE(state.registered);
    ASSERT_EQ(rig.sensor->Stop(), 0u);
    EXPECT_EQ(state.sensor, nullptr);
    ASSERT_EQ(rig.sensor->Start(true), 0u);
    EXPECT_EQ(state.sensor, rig.sensor.get());
    // The restarted session waits for its verdicts again (time-out counted), not released
    // at once by the previous Stop.
    auto reporter = rig.sensor->reporter();
    FakeEvent e;
    std::uint32_t a = 99;
    std::uint8_t out = 0;
    reporter->ask_point_product(e, a, out);
    EXPECT_EQ(reporter->timeout_count(), 1);
    rig.sensor->Stop();
    rig.sensor.reset();
    // After the sensor is destroyed the shared state must not hold a pointer to it.
    EXPECT_EQ(state.sensor, nullptr);
}

TEST(FileSensorTrustedInstaller, StateRoundTripAndUnmarkedProcess) {
    SensorRig rig;
    std::uint64_t depth = 0;
    // Without a control nothing can be asked.
    EXPECT_TRUE(rig.sensor->get_trusted_installer_process_state(7, u"C:\\a.exe", depth));
    ASSERT_EQ(rig.sensor->Start(true), 0u);
    // The control reports value 0 for process 7 and success; the sensor turns that into error 127,
    // so an unmarked process cannot be mistaken for one with a depth.
    const std::error_code unmarked = rig.sensor->get_trusted_installer_process_state(7, u"C:\\a.exe", depth);
    EXPECT_EQ(unmarked, std::error_code(127, std::generic_category()));
    // An error_code converts to true when it holds an error, so EXPECT_FALSE here means the call
    // succeeded.
    EXPECT_FALSE(rig.sensor->set_trusted_installer_process_state(7, u"C:\\a.exe", 3));
    EXPECT_FALSE(rig.sensor->get_trusted_installer_process_state(7, u"C:\\a.exe", depth));
    EXPECT_EQ(depth, 3u);
}

// The name must match as a whole: thunderbird turns the group on, thunderbird-helper does not.
TEST(FileSensorEmail, RunningClientTurnsTheGroupOnAtEnable) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::u16string>> processes;
        bool enabled;
    };
    const Case cases[] = {
        {"no client", {{1, u"init"}, {2, u"bash"}}, false},
        {"linux client name", {{1, u"init"}, {9, u"thunderbird"}}, true},
        {"windows client name", {{9, u"OUTLOOK.EXE"}}, true},
        {"look-alike", {{9, u"thunderbird-helper"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SensorRig rig;
        // Has to be set before Start, since that is when the running processes are looked at.
        rig.seams.processes = c.processes;
        ASSERT_EQ(rig.sensor->Start(true), 0u);
        EXPECT_EQ(rig.seams.log.has("enable CONSUMER_KOL_EMAILSCAN"), c.enabled);
        EXPECT_EQ(rig.sensor->email_monitoring(), c.enabled);
    }
}

// Once a client has been seen, monitoring is remembered even while the groups are off, so
// switching the sensor back on restores the email group without searching for a client again.
TEST(FileSensorEmail, ClientStartEnablesOnceAndTheFlagOutlivesDisable) {
    SensorRig rig;
    ASSERT_EQ(rig.sensor->Start(true), 0u);
    auto& log = rig.seams.log;
    FakeEvent start;
    start.type = 4;
    start.access = 0x800;  // not a creation
    EXPECT_FALSE(rig.sensor->on_email_client_start(start));
    EXPECT_EQ(log.count("enable CONSUMER_KOL_EMAILSCAN"), 0);
    start.access = 0x1;
    EXPECT_TRUE(rig.sensor->on_email_client_start(start));
    // A repeated client start still returns true, but the group is not switched a second time, so
    // the count below stays at 1.
    EXPECT_TRUE(rig.sensor->on_email_client_start(start));
    EXPECT_EQ(log.count("enable CONSUMER_KOL_EMAILSCAN"), 1);

    const int listed = rig.seams.listed;
    EXPECT_EQ(rig.sensor->EnableDisableSensor(false), 0u);
    EXPECT_TRUE(log.has("disable CONSUMER_KOL_EMAILSCAN"));
    EXPECT_EQ(rig.sensor->EnableDisableSensor(true), 0u);
    // One entry comes from the client start and one from switching the sensor on again.
    EXPECT_EQ(log.count("enable CONSUMER_KOL_EMAILSCAN"), 2);
    EXPECT_EQ(rig.seams.listed, listed);  // no process listing once monitoring started
}

// Unlike a refused builder or start, a refused group switch does not pass on its own code: 1168
// becomes ERROR_FUNCTION_FAILED, the same answer as for a missing library.
TEST(FileSensorSwitch, GroupSwitchFailureIsReported) {
    SensorRig rig;
    rig.seams.log.enable_result = 1168;
    EXPECT_EQ(rig.sensor->EnableDisableSensor(true), static_cast<DWORD>(ERROR_FUNCTION_FAILED));
    rig.seams.log.missing = true;
    EXPECT_EQ(rig.sensor->EnableDisableSensor(true), static_cast<DWORD>(ERROR_FUNCTION_FAILED));
}

// The access-protection client reaches the sensor once the service installs its control:
// exceptions for this thread exempt the process until the last client goes, and a sensor
// that refuses the exemption makes the exception fail.
TEST(FileSensorAccessProtection, ExceptionsExemptThisProcessUntilTheLastClientGoes) {
    // Seams is not used here because its maker expects the sensor's own product id, while each
    // client brings another.
    ControlLog log;
    std::vector<GUID> products;
    auto old_maker = halvo::set_pyx_control_maker([&](const GUID& product, DWORD&) {
        products.push_back(product);
        return std::unique_ptr<halvo::pyx_control>(std::make_unique<FakeControl>(log));
    });
    auto old_opener = halvo::set_guard_device_opener([](const WCHAR*, ACCESS_MASK) { return INVALID_HANDLE_VALUE; });
    // The destructor also runs when an ASSERT leaves the test early. Being declared after log and
    // products, it removes the hooks that refer to them before they are destroyed.
    struct Restore {
        halvo::pyx_control_maker maker;
        halvo::guard_device_opener opener;
        ~Restore() {
            halvo::set_access_control_loader({});
            halvo::set_pyx_control_maker(std::move(maker));
            halvo::set_guard_device_opener(std::move(opener));
        }
    } restore{std::move(old_maker), std::move(old_opener)};
    halvo::install_sensor_access_control();

    const std::string pid = std::to_string(::getpid());
    halvo::access_protection_client* first = halvo::create_access_protection_client();
    halvo::access_protection_client* second = halvo::create_access_protection_client();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(products.size(), 2u);
    EXPECT_NE(products[0], products[1]);  // each client's own id
    EXPECT_TRUE(halvo::add_access_exception(first, 1, u"C:\\ProgramData\\Tarvex\\**"));
    EXPECT_TRUE(halvo::add_access_exception(first, 2, u"HKLMS\\Tarvex\\**"));
    EXPECT_TRUE(halvo::add_access_exception(second, 4, u"C:\\x.exe"));
    // Three exceptions over two clients lead to a single exemption of the process.
    EXPECT_EQ(log.calls, std::vector<std::string>{"exempt " + pid});
    halvo::access_protection_client_release(first);
    EXPECT_EQ(log.count("unexempt " + pid), 0);  // the second client still holds it
    halvo::access_protection_client_release(second);
    // The first release lets go of its control alone. The second takes the exemption back while
    // its control is still alive and then drops it, which is why "unexempt" stands before the last
    // "release".
    EXPECT_EQ(log.calls, (std::vector<std::string>{"exempt " + pid, "release", "unexempt " + pid, "release"}));

    // Cleared so that the count at the end covers the refused client alone.
    log.calls.clear();
    log.exempt_result = ERROR_ACCESS_DENIED;
    halvo::access_protection_client* refused = halvo::create_access_protection_client();
    ASSERT_NE(refused, nullptr);
    EXPECT_FALSE(halvo::add_access_exception(refused, 1, u"C:\\a\\**"));
    halvo::access_protection_client_release(refused);
    // An exemption that was not granted must not be taken back either.
    EXPECT_EQ(log.count("unexempt " + pid), 0);
}

// Needs no reporter, so a plain sensor over Seams is enough. The codes from adding and deleting a
// policy pass through unchanged, as 13 does below.
TEST(FileSensorPolicy, InstallAndUninstall) {
    Seams seams;
    halvo::PyxFileSensor sensor;
    EXPECT_EQ(sensor.Install(u""), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(seams.log.made, 0);  // the library is not even loaded
    EXPECT_EQ(sensor.Install(u"<PointProductList>é</PointProductList>"), 0u);
    // The text arrives as UTF-16 and reaches the control as UTF-8, so the single character é
    // becomes the two bytes C3 A9.
    EXPECT_EQ(seams.log.policy, "<PointProductList>\xC3\xA9</PointProductList>");
    EXPECT_EQ(sensor.Uninstall(), 0u);
    EXPECT_TRUE(seams.log.has("delete policy"));

    seams.log.policy_result = 13;
    EXPECT_EQ(sensor.Install(u"<x/>"), 13u);
    EXPECT_EQ(sensor.Uninstall(), 13u);
    seams.log.missing = true;
    EXPECT_EQ(halvo::install_sensor_policy(u"<x/>"), static_cast<DWORD>(ERROR_FUNCTION_FAILED));
    EXPECT_EQ(halvo::uninstall_sensor_policy(), static_cast<DWORD>(ERROR_FUNCTION_FAILED));
}

// The policy the service installs is one the sensor accepts, with every rule of the
// service and every rule off until its group is switched on.
TEST(FileSensorPolicy, TheServicePolicyParses) {
    // Reads the policy file named at build time, in binary mode so that the parser sees its bytes
    // unchanged.
    std::ifstream in(HALVO_SENSOR_POLICY, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = host::sensor::parse_policy(text.str(), nullptr);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    const auto& policy = parsed.policy;
    EXPECT_EQ(policy.product, halvo::kPyxProductId);
    EXPECT_EQ(policy.id, halvo::kPyxPolicyId);
    EXPECT_TRUE(policy.sticky);
    EXPECT_EQ(policy.aggregates.size(), 2u);
    // The order counts: ids are compared with the parsed rules index by index, so a rule moved in
    // the policy has to move here too, along with the index checks in the loop.
    const GUID expected[] = {halvo::pyx_rules::section_execute,   halvo::pyx_rules::trusted_installer_start,
                             halvo::pyx_rules::email_client_start, halvo::pyx_rules::email_file_written,
                             halvo::pyx_rules::process_terminate,  halvo::pyx_rules::doppelganger_start,
                             halvo::pyx_rules::file_written};
    // Must stop the test on a mismatch, because the loop runs over the parsed rules and would read
    // past the end of expected.
    ASSERT_EQ(policy.rules.size(), std::size(expected));
    for (std::size_t i = 0; i < policy.rules.size(); ++i) {
        const auto& rule = policy.rules[i];
        EXPECT_EQ(rule.id, expected[i]) << i;
        EXPECT_FALSE(rule.enabled) << i;
        // Index 3 is email_file_written, the one rule in the email group; the others follow the
        // sensor group.
        EXPECT_EQ(rule.group, i == 3 ? u"CONSUMER_KOL_EMAILSCAN" : u"CONSUMER_KOL_SENSOR") << i;
        // The reporting rules are 3, 5 and 6: email_file_written, doppelganger_start and
        // file_written.
        EXPECT_EQ(rule.report, i == 3 || i == 5 || i == 6) << i;
    }
}

TEST(FileSensorMarks, ClearingGoesToTheRunningSensor) {
    SensorRig rig;
    EXPECT_EQ(halvo::clear_sensor_ignore_marks(), 0u);  // nothing runs
    EXPECT_FALSE(rig.seams.log.has("clear marks"));
    ASSERT_EQ(rig.sensor->Start(true), 0u);
    EXPECT_EQ(halvo::clear_sensor_ignore_marks(), 0u);
    EXPECT_EQ(rig.seams.log.count("clear marks"), 1);

    // New engine content or configuration drops them; other engine states do not.
    for (std::uint32_t state : {4u, 2u, 3u, 0u}) halvo::get_event_dispatcher()->raise("test", 2, &state);
    // One direct call plus two of the four raised states make 3. The count is read right after
    // raise, so the test relies on the handlers having run by the time it returns.
    EXPECT_EQ(rig.seams.log.count("clear marks"), 3);
    rig.sensor->Stop();
    std::uint32_t updated = 3;
    // The same event after Stop must leave the count at 3, since no sensor is running to clear
    // anything.
    halvo::get_event_dispatcher()->raise("test", 2, &updated);
    EXPECT_EQ(rig.seams.log.count("clear marks"), 3);
}

// A reset of the cached verdicts drops the marks of files judged clean under them, even
// when the name cache itself cannot be reached.
TEST(FileSensorMarks, VerdictCacheResetsDropThem) {
    SensorRig rig;
    halvo::KernixNameCacheApi api;
    EXPECT_NE(api.reset_kol_attribute(), 0u);  // no name cache here
    EXPECT_FALSE(rig.seams.log.has("clear marks"));
    ASSERT_EQ(rig.sensor->Start(true), 0u);
    // The result is ignored because the loader still fails; what counts is that each reset clears
    // the marks once all the same.
    api.reset_kol_attribute();
    EXPECT_EQ(rig.seams.log.count("clear marks"), 1);
    api.reset_name_cache();
    EXPECT_EQ(rig.seams.log.count("clear marks"), 2);
    rig.sensor->Stop();
    api.reset_name_cache();
    EXPECT_EQ(rig.seams.log.count("clear marks"), 2);
}

TEST(FileSensorHexward, ModelNotAvailableUntilItIsBuilt) {
    Seams seams;
    halvo::PyxFileSensor sensor;
    halvo::hexward_binding binding;
    EXPECT_EQ(binding.initialize({}), std::error_code(ERROR_NOT_SUPPORTED, std::system_category()));
    EXPECT_FALSE(binding.initialized());
    // There is nothing to assert; the call just has to return although initialize failed.
    binding.monitor_process(1, u"C:\\a.exe", -1, -1);  // nothing to hand it to
}

// A guard detection's details go out silent unless the change was convicted and has a
// backup to restore: only then does the user hear of it.
TEST(FileSensorHexward, DetectionDetailsAreSilentUnlessConvictedWithABackup) {
    Seams seams;
    halvo::PyxFileSensor sensor;
    telemetry_test_support::TransportScope transport;
    telemetry_test_support::SettingsScope telemetry_settings;
    // The cast gives access to live_cache and flush_cache on the concrete class.
    auto* telemetry = dynamic_cast<halvo::Telemetry*>(halvo::TelemetryHelper::get_telemetry());
    ASSERT_NE(telemetry, nullptr);
    const struct {
        std::uint32_t detection;
        const char16_t* backup;
        const char16_t* audible;
    } cases[] = {
        {1, u"C:\\ProgramData\\backup\\{1}", u"Loud"},
        {1, u"", u"Silent"},
        {0, u"C:\\ProgramData\\backup\\{2}", u"Silent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(host::text::to_utf8(c.audible) + " " + std::to_string(c.detection));
        // Both the cache and the transport are emptied so that exactly one event per case can be
        // expected below.
        telemetry->live_cache().clear();
        transport.transport->clear();
        halvo::hexward_detection_info info;
        info.detection = c.detection;
        info.backup_path = c.backup;
        info.sha256 = std::u16string(64, u'a');
        info.process_image_path = u"C:\\tools\\writer.exe";
        info.target_path = u"C:\\Users\\u\\letter.txt";
        sensor.on_hexward_detection(info);
        // Pushes the cached event out to the transport, where the test can read it.
        telemetry->flush_cache();
        const auto sent = telemetry_test_support::of_kind(transport.transport->events(), u"kol_xrg_detection_details");
        ASSERT_EQ(sent.size(), 1u);
        // Counts the two words over all fields of the event: one field must carry the expected
        // word and none the other. Conviction 1 with an empty backup path gives silent 1 and loud
        // 0.
        int loud = 0, silent = 0;
        for (const auto& [name, value] : sent[0]) {
            loud += value == u"Loud";
            silent += value == u"Silent";
        }
        EXPECT_EQ(loud, std::u16string(c.audible) == u"Loud" ? 1 : 0);
        EXPECT_EQ(silent, std::u16string(c.audible) == u"Silent" ? 1 : 0);
    }
}

// A start handed to a sensor without a model reads no setting: nothing would be handed on.
TEST(FileSensorHexward, WithoutAModelAStartReadsNoSetting) {
    Seams seams;
    halvo::PyxFileSensor sensor;
    onaccess_test_support::LogCapture log;
    sensor.monitor_process(77, u"C:\\data\\a.exe", -1, -1);
    // The check works through the log: it relies on a read of the setting leaving a line with its
    // name.
    EXPECT_EQ(log.count_containing(u"hexward_enabled"), 0);
}

}  // namespace file_sensor_test
