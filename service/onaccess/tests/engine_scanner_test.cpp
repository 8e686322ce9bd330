/*
 * Runs the engine scanner component against hand-written doubles and checks what it scans,
 * reports, logs and counts. The Scanner fixture hands the component a factory for an engine
 * double, a monitor double and callbacks for telemetry, service start and answers, then starts it.
 * A test sets values on the doubles, calls the component, and reads back the vectors and counters
 * that the callbacks filled. The engine and monitor doubles are reached by pointer, so a value
 * changed between two calls is seen by the next one. Two tests also use a bare component that was
 * given neither monitor nor engine.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "service/onaccess/engine_scanner.h"
#include "service/onaccess/tests/onaccess_test_support.h"

namespace engine_scanner_test {

using namespace halvo::engine_telemetry;

// The component owns this double, so what it records goes through pointers into the fixture and
// doesn't depend on the double's lifetime. The plain fields are inputs that a test sets before it
// calls the component.
struct ApiDouble : halvo::RIRidudaApi {
    std::vector<std::u16string>* scanned;
    std::uint32_t detection_reputation = 0;
    std::error_code trust_error;
    std::uint64_t trust = 0;
    int* resets;
    ApiDouble(std::vector<std::u16string>* s, int* r) : scanned(s), resets(r) {}
    std::error_code Initialize(MicrosoftPredicate) override { return {}; }
    void Uninitialize() override {}
    std::error_code CancelScanning() override { return {}; }
    std::error_code ScanFile(const std::shared_ptr<halvo::IFileSensorEvent>& e, halvo::engine_scan_record& r) override {
        scanned->push_back(e->GetObjectPath());
        // Tests that set this to 1 expect an infected answer carrying the name below.
        r.info[7] = detection_reputation;
        r.lead[1] = 77;
        r.name = u"Eicar-Test";
        return {};
    }
    std::error_code ScanRootkit(halvo::engine_scan_record&, bool) override { return {}; }
    std::error_code ScanFileTrust(const std::u16string&, std::uint32_t, int, std::uint64_t& t) override {
        // Written even when an error is returned too, so a test can show that the error outweighs
        // the value.
        t = trust;
        return trust_error;
    }
    std::error_code Reset() override {
        ++*resets;
        return {};
    }
    bool InitRepairEngine(void*, void*) override { return true; }
};

struct MonitorDouble : halvo::RoZidiziMonitor {
    std::uint32_t mode = kScanModeNormal;
    // Keyed by component name: adding the same name again replaces the callback, and an empty map
    // shows that the component took its own away.
    std::map<std::u16string, std::function<std::error_code()>> teardown;
    // Goes up on begin and down on end, so zero after a scan means that the two calls balance.
    int operations = 0;
    std::u16string GetName() const override { return u"RoZidiziMonitorComponent"; }
    void Shutdown() override {}
    bool add_teardown_callback(const std::u16string& n, std::function<std::error_code()> cb) override {
        teardown[n] = std::move(cb);
        return true;
    }
    void remove_teardown_callback(const std::u16string& n) override { teardown.erase(n); }
    std::uint32_t scan_mode() override { return mode; }
    void begin_operation(halvo::rozidizi_operation, const std::u16string&) override { ++operations; }
    void end_operation(halvo::rozidizi_operation, const std::u16string&) override { --operations; }
};

// Changes only the object type. The path given to Init stays, which lets a test see that the log
// shows "<memory>" in its place.
struct StreamEvent : halvo::PyxFileSensorEvent {
    halvo::scan_object_type GetObjectType() const override { return halvo::scan_object_type::istream; }
};

struct Telemetry {
    std::vector<std::uint32_t> scans, errors, items;
    // The hooks are given by position: scan, error, detection item. They capture this, so the
    // object must outlive the component that holds them and must not move.
    halvo::engine_scanner_telemetry hooks() {
        return {[this](std::uint32_t r) { scans.push_back(r); },
                [this](std::uint32_t r, std::uint32_t) { errors.push_back(r); },
                [this](std::uint32_t item, std::uint32_t, const std::u16string&) { items.push_back(item); }};
    }
};

// Callbacks in the component capture this, so a fixture can't be copied or moved once built.
// Members are destroyed in reverse order: the component is declared last and goes first, while the
// monitor, the telemetry and the vectors it points into still exist.
struct Scanner {
    std::vector<std::u16string> scanned;
    int resets = 0;
    int starts = 0;
    std::error_code start_error;
    // Borrowed from the component, and null until the factory runs. Tests write through it right
    // after construction, so the factory has to run before the constructor ends.
    ApiDouble* api = nullptr;
    MonitorDouble monitor;
    Telemetry telemetry;
    std::vector<halvo::ScanResult> answers;
    halvo::RIRidudaScannerComponent c{[this] {
        auto a = std::make_unique<ApiDouble>(&scanned, &resets);
        api = a.get();
        return a;
    }};
    Scanner() {
        c.initialize_with(&monitor, 10000, 20000);
        c.set_telemetry(telemetry.hooks());
        // Each call counts as one start attempt and returns start_error as it is at that moment,
        // so a test can make later starts fail after a good first one.
        c.set_service_starter([this] {
            ++starts;
            return start_error;
        });
        c.SetResultCallback([this](const std::shared_ptr<halvo::IFileSensorEvent>&, const halvo::ScanResult& r) {
            answers.push_back(r);
        });
        // A value other than 0, so the check below also fails if Start returns without having
        // called back.
        std::uint32_t status = 99;
        c.Start([&](std::uint32_t s) { status = s; });
        EXPECT_EQ(status, 0u);
    }
};

TEST(EngineScanner, TimeOutFollowsTheEngineScanMode) {
    Scanner s;
    EXPECT_EQ(s.c.GetTimeout(), 10000);
    // No second initialize_with is needed: the mode is asked for on each call, so the same
    // component moves from 10000 to 20000.
    s.monitor.mode = halvo::RoZidiziMonitor::kScanModeGraphene;
    EXPECT_EQ(s.c.GetTimeout(), 20000);
    // Without a monitor there is no mode to ask for, and the time-out is the default of 10000.
    halvo::RIRidudaScannerComponent alone;
    EXPECT_EQ(alone.GetTimeout(), 10000);
}

TEST(EngineScanner, ScanReasonsAndDetectionItems) {
    // The reason and the item are separate values: the memory stream changes the reason but keeps
    // the item of a plain file, while the e-mail flag changes both.
    struct Case {
        const char* name;
        bool stream;
        std::uint64_t flags;
        std::uint32_t reason, item;
        const char16_t* scanned_as;
    };
    const Case cases[] = {
        {"file", false, 0, kFileScan, kOasItem, u"C:\\x\\a.exe"},
        {"e-mail attachment on access", false, halvo::request_bits::email_attachment, kEmailScan, kOasEmail,
         u"C:\\x\\a.exe"},
        {"memory stream", true, 0, kMemoryScan, kOasItem, u"<memory>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scanner s;
        // Both branches must yield one type; the stream pointer converts to the base pointer, and
        // the override still decides the object type.
        std::shared_ptr<halvo::PyxFileSensorEvent> e =
            c.stream ? std::make_shared<StreamEvent>() : std::make_shared<halvo::PyxFileSensorEvent>();
        ASSERT_TRUE(e->Init(u"C:\\x\\a.exe", 1));
        e->SetRequestFlags(c.flags);
        s.api->detection_reputation = 1;
        onaccess_test_support::LogCapture logs;
        s.c.ScanFile(e);
        EXPECT_EQ(logs.count(std::u16string(u"Scanning file '") + c.scanned_as + u"' with RIRidudaScan"), 1);
        // The braces make a vector with one element of that value, so the comparison checks the
        // count and the content together.
        EXPECT_EQ(s.telemetry.scans, std::vector<std::uint32_t>{c.reason});
        EXPECT_EQ(s.telemetry.items, std::vector<std::uint32_t>{c.item});
        ASSERT_EQ(s.answers.size(), 1u);
        EXPECT_TRUE(s.answers[0].is_infected());
        EXPECT_EQ(s.answers[0].detection_name, u"Eicar-Test");
        EXPECT_EQ(s.answers[0].timing_step, 4u);
        EXPECT_EQ(s.monitor.operations, 0);  // every operation closed
    }
}

// A scan ahead of its turn scans at once; its answer and what it counts (scan, detection)
// wait for the delivery, and a delivery never run leaves nothing counted.
TEST(EngineScanner, AScanAheadCountsOnlyWhenDelivered) {
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "taken" : "dropped");
        Scanner s;
        ASSERT_TRUE(s.c.scans_ahead());
        auto e = std::make_shared<halvo::PyxFileSensorEvent>();
        ASSERT_TRUE(e->Init(u"C:\\x\\a.exe", 1));
        s.api->detection_reputation = 1;
        // The engine is called here and the operation is already closed on return; only the
        // reporting is left in the returned callable.
        halvo::IFileScanner::ahead_delivery deliver = s.c.ScanAhead(e);
        EXPECT_EQ(s.scanned.size(), 1u);
        EXPECT_EQ(s.monitor.operations, 0);
        EXPECT_TRUE(s.telemetry.scans.empty());
        EXPECT_TRUE(s.telemetry.items.empty());
        EXPECT_TRUE(s.answers.empty());
        ASSERT_TRUE(deliver);
        if (taken) deliver(e);
        // Destroys the callable with all it holds before the counts are read, so the dropped case
        // also covers anything reported on destruction.
        deliver = nullptr;
        EXPECT_EQ(s.telemetry.scans.size(), taken ? 1u : 0u);
        EXPECT_EQ(s.telemetry.items.size(), taken ? 1u : 0u);
        ASSERT_EQ(s.answers.size(), taken ? 1u : 0u);
        if (taken) EXPECT_TRUE(s.answers[0].is_infected());
        EXPECT_EQ(s.scanned.size(), 1u);  // the delivery scans nothing again
    }
}

TEST(EngineScanner, StoppedEngineServiceIsStartedAgain) {
    Scanner s;
    auto e = std::make_shared<halvo::PyxFileSensorEvent>();
    ASSERT_TRUE(e->Init(u"C:\\x\\a.exe", 1));
    s.c.ScanFile(e);
    // The second scan finds the engine service marked as started, so the count stays at 1.
    s.c.ScanFile(e);
    EXPECT_EQ(s.starts, 1);
    // Checked first because operator[] would insert an empty function for a missing name, and
    // calling that throws.
    ASSERT_TRUE(s.monitor.teardown.count(u"RIRidudaScannerComponent"));
    // The callback returns an error code, which converts to false when there is no error. It
    // resets the engine and clears the started mark, so the next scan starts the service again.
    EXPECT_FALSE(s.monitor.teardown[u"RIRidudaScannerComponent"]());
    EXPECT_EQ(s.resets, 1);
    EXPECT_FALSE(s.c.engine_service_started());
    s.c.ScanFile(e);
    EXPECT_EQ(s.starts, 2);
    s.c.Shutdown();
    EXPECT_TRUE(s.monitor.teardown.empty());
}

TEST(EngineScanner, TrustScanAnswersAndItsTelemetry) {
    // The value doesn't fit a positive int and turns negative in the cast. It is still non-zero,
    // which is what makes the error code count as an error.
    const std::error_code refused(static_cast<int>(0xa7f40209u), std::generic_category());
    struct Case {
        const char* name;
        std::error_code error;
        std::uint32_t source;
        bool unsupported;
        std::size_t scans, errors;
    };
    // The same refusal is counted as an error or passed over in silence depending on the source: 0
    // leaves both counts at 0, 1 adds one error. Neither counts as a scan.
    const Case cases[] = {
        {"trusted", {}, 0, false, 1, 0},
        {"refused unsupported on access: silent", refused, 0, true, 0, 0},
        {"refused on demand: an error", refused, 1, true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scanner s;
        s.api->trust_error = c.error;
        // Set in the refused cases too, where all three answers must still be false. The 64-bit
        // ones are needed because shifting a plain int by 32 or 40 is undefined.
        s.api->trust = std::uint64_t{1} << 32 | std::uint64_t{1} << 40;
        const halvo::trust_answer t = s.c.ScanFileTrust(u"C:\\x\\setup.exe", c.source, c.unsupported, -1);
        EXPECT_EQ(t.judged, !c.error);
        EXPECT_EQ(t.trusted, !c.error);
        EXPECT_EQ(t.trusted_installer, !c.error);
        EXPECT_EQ(s.telemetry.scans.size(), c.scans);
        EXPECT_EQ(s.telemetry.errors.size(), c.errors);
    }
}

TEST(EngineScanner, WithoutEngineApi) {
    halvo::RIRidudaScannerComponent c;
    int answers = 0;
    c.SetResultCallback([&](const std::shared_ptr<halvo::IFileSensorEvent>&, const halvo::ScanResult&) { ++answers; });
    auto e = std::make_shared<halvo::PyxFileSensorEvent>();
    ASSERT_TRUE(e->Init(u"C:\\x\\a.exe", 1));
    c.ScanFile(e);
    EXPECT_EQ(answers, 0);  // the queue's time-out or its silent-scanner rule ends the wait
    halvo::ScanResult r;
    EXPECT_EQ(c.ScanRootkit(r, false), std::error_code(11, std::generic_category()));
    EXPECT_EQ(c.NotifyRoZidiziStopped(), std::error_code(11, std::generic_category()));
    EXPECT_FALSE(c.InitRepairEngine(nullptr, nullptr));
    const halvo::trust_answer t = c.ScanFileTrust(u"C:\\x", 0, false, -1);
    // Tells "no judgement was made" apart from "judged and not trusted"; trusted is false in both.
    EXPECT_FALSE(t.judged);
    EXPECT_FALSE(t.trusted);
}

TEST(EngineScanner, AStartThatRanOutOfTimeIsNotRepeatedForEveryScanButAFailedOneIs) {
    auto e = std::make_shared<halvo::PyxFileSensorEvent>();
    ASSERT_TRUE(e->Init(u"C:\\x\\a.exe", 1));
    struct Case {
        const char* name;
        DWORD error;
        // With ERROR_TIMEOUT the first scan makes the one attempt and the service then counts as
        // started, so the second makes none. With ERROR_SERVICE_DISABLED the mark stays off and
        // both scans try, giving 2.
        int starts;  // over two scans after the engine service stopped
        bool started;
    };
    const Case cases[] = {{"still loading", ERROR_TIMEOUT, 1, true}, {"failed", ERROR_SERVICE_DISABLED, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scanner s;
        s.c.ScanFile(e);
        ASSERT_TRUE(s.monitor.teardown.count(u"RIRidudaScannerComponent"));
        s.monitor.teardown[u"RIRidudaScannerComponent"]();
        ASSERT_FALSE(s.c.engine_service_started());
        // Set only now, so that the first scan above starts the service without error and the
        // teardown has something to stop.
        s.start_error = halvo::make_windows_error_code(c.error);
        // That first scan has already been counted, so only the difference belongs to the two
        // scans below.
        const int before = s.starts;
        s.c.ScanFile(e);
        s.c.ScanFile(e);
        EXPECT_EQ(s.starts - before, c.starts);
        EXPECT_EQ(s.c.engine_service_started(), c.started);
        s.c.Shutdown();
    }
}

}  // namespace engine_scanner_test
