// The telemetry component: names of its codes, reports going through the cache and the
// sender thread to the analytics transport, its settings and the sender's life.
#include <gtest/gtest.h>

#include <thread>

#include "platform/core/registry_key.h"
#include "service/Utils/service_folders.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/telemetry_helper.h"
#include "service/Utils/tests/telemetry_test_support.h"
#include "service/Utils/tests/utils_test_support.h"
#include "testing/testing.h"

namespace telemetry_test {

using namespace std::chrono_literals;
using telemetry_test_support::dim;
using telemetry_test_support::flush_only_timing;
using telemetry_test_support::of_kind;
using telemetry_test_support::SettingsScope;
using telemetry_test_support::TransportScope;
using C = halvo::telemetry_component;
using R = halvo::telemetry_reason;

// Drives the telemetry component against an in-memory settings source and a transport that records
// events. Most tests follow one path: install the settings and the transport, build a Telemetry,
// report, call flush_cache so that the sender thread runs a pass, then read the recorded events.
// Settings source, transports and the consent value are shared by the whole process, so each scope
// puts back or removes what it set. The sender tests also use telemetry_thread directly with their
// own cache. The helper here casts a raw number to an enum, which lets tests pass codes that have
// no enumerator.
template <class E>
E code(std::uint32_t v) {
    return static_cast<E>(v);
}

TEST(TelemetryNames, CodesAndDerivedTexts) {
    struct Case {
        std::u16string got, want;
    };
    // Texts are compared exactly, spelling and case included. The bucket cases sit on both sides
    // of a limit: 15 still gives 16-bytes while 16 already gives 64-bytes, so a size equal to a
    // limit belongs to the next bucket. Codes without an enumerator give an empty text rather than
    // a failure.
    const Case cases[] = {
        {halvo::telemetry_name(C::livgard), u"Livgard"},
        {halvo::telemetry_name(C::qv_orq_cfg), u"QvOrqCfg"},
        {halvo::telemetry_name(code<C>(14)), u""},
        {halvo::telemetry_name(R::get_reputation), u"GetReputaion"},
        {halvo::telemetry_name(R::notification_event), u"Notifcation Event"},
        {halvo::telemetry_name(code<R>(17)), u""},
        {halvo::telemetry_name(halvo::telemetry_item_type::trv3_notification), u"TRv3 Notification"},
        {halvo::telemetry_name(halvo::telemetry_scan_type::plugin), u"Plugin Scan"},
        {halvo::telemetry_name(code<halvo::telemetry_updating>(2)), u""},
        {halvo::telemetry_name(halvo::telemetry_pending_reboot::upgrade_and_repair), u"Upgrade and Repair"},
        {halvo::telemetry_name(halvo::xrg_disk_space_state::percentage_exceeded), u"Percentage Exceeded"},
        {halvo::telemetry_name(code<halvo::xrg_audible>(0xFFFFFFFF)), u""},
        {halvo::format_error_code(5), u"0x00000005"},
        {halvo::format_error_code(0x80070002), u"0x80070002"},
        {halvo::format_reputation(99), u"99 - Known Trusted"},
        {halvo::format_reputation(42), u"42 - Unexpected Reputation"},
        {halvo::format_reputation(-1), u"-1 - Unexpected Reputation"},
        {halvo::format_reputation(100), u"100 - Known Trusted Updater"},
        {halvo::amsi_size_bucket(0), u"16-bytes"},
        {halvo::amsi_size_bucket(15), u"16-bytes"},
        {halvo::amsi_size_bucket(16), u"64-bytes"},
        {halvo::amsi_size_bucket(1048575), u"1-megabyte"},
        {halvo::amsi_size_bucket(1048576), u"greater-than-1-megabyte"},
        {halvo::amsi_size_bucket(~0ull), u"greater-than-1-megabyte"},
        {halvo::format_hash(~0ull), u"18446744073709551615"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run lists every wrong text by its index.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

// Seven reports make six cache entries, because the two identical Livgard reports share one. The
// pass counts six entries but only five events arrive, as the diagnostic entry leaves none.
TEST(Telemetry, ReportsReachTheTransportThroughAFlush) {
    SettingsScope settings;
    TransportScope scope;
    utils_test_support::LogCapture log;
    halvo::Telemetry t(flush_only_timing());
    EXPECT_TRUE(t.send_kol_state(C::livgard, R::startup));
    EXPECT_TRUE(t.send_kol_state(C::livgard, R::startup));
    // Neither number has a name, so both texts are empty. That is still a key of its own and takes
    // a separate entry.
    EXPECT_TRUE(t.send_kol_state(code<C>(14), code<R>(17)));
    // The null component text must be replaced, not dropped: the event carries "unspecified" as
    // its label.
    EXPECT_TRUE(t.send_kol_state_error(nullptr, R::shutdown, 0x80070002, halvo::telemetry_updating::updating,
                                       halvo::telemetry_repairing::not_repairing,
                                       halvo::telemetry_pending_reboot::upgrade_and_repair));
    EXPECT_TRUE(t.send_kol_detection(C::riri_duda, halvo::telemetry_item_type::oas_item, 99, nullptr));
    EXPECT_TRUE(t.send_kol_amsi_memory_detection_details(u"app", u"proc", u"parent", u"mal", 16, 7));
    EXPECT_TRUE(t.send_kol_diagnostic(u"X1", C::vyr_av_svc, R::startup, u"a", u"b", 1));
    // The caching line is logged for each accepted report, also for one that only raises the count
    // of an existing entry, hence 2 here.
    EXPECT_EQ(
        log.count(
            u"Telemetry caching - unique_id : 'kol_state', component : 'Livgard', operation : 'Startup'"),
        2);
    // The diagnostic's own code becomes part of its unique id, so X1 is logged as
    // kol_diagnostic_X1.
    EXPECT_EQ(log.count(u"unique_id : 'kol_diagnostic_X1'"), 1);
    EXPECT_EQ(scope.transport->events().size(), 0u);  // nothing leaves before the pass

    EXPECT_EQ(t.flush_cache(), 6u);
    EXPECT_EQ(t.live_cache().count(), 0u);
    const auto events = scope.transport->events();
    // This must stop the test on failure, since later lines index into the events.
    ASSERT_EQ(events.size(), 5u);

    const auto states = of_kind(events, u"kol_state");
    ASSERT_EQ(states.size(), 2u);
    // The unknown codes were reported after Livgard but are expected first, so events do not leave
    // in the order of the reports. Look events up by kind rather than by reporting position.
    EXPECT_EQ(dim(states[0], u"Event.Label"), u"");  // the unknown codes, recorded as empty texts
    EXPECT_EQ(dim(states[1], u"Event.Label"), u"Livgard");
    // Two equal reports leave as one event whose value is the number of times it was counted.
    EXPECT_EQ(dim(states[1], u"Event.Value"), u"2");
    EXPECT_EQ(dim(states[1], u"Tracker.Type"), u"event");

    // With at(0) a missing event throws and fails the test instead of reading past the end of the
    // vector.
    const auto error = of_kind(events, u"kol_state_error").at(0);
    EXPECT_EQ(dim(error, u"Event.Label"), u"unspecified");
    EXPECT_EQ(dim(error, u"Hit.Label.2"), u"0x80070002");
    EXPECT_EQ(dim(error, u"Hit.Label.3"), u"Updating");
    EXPECT_EQ(dim(error, u"Hit.Label.4"), u"Not Repairing");
    EXPECT_EQ(dim(error, u"Hit.Label.5"), u"Upgrade and Repair");

    const auto detection = of_kind(events, u"kol_detection").at(0);
    EXPECT_EQ(dim(detection, u"Hit.Label.2"), u"99 - Known Trusted");
    EXPECT_EQ(dim(detection, u"Hit.Label.3"), u"unknown malware name");
    EXPECT_EQ(dim(of_kind(events, u"kol_amsi_memory_detection_details").at(0), u"Hit.Label.4"), u"64-bytes");
}

// Four threads make 200 rounds of four reports, 3200 in all, against 100 kol places and 15 xrg
// places. The two bounds are separate: filling one takes no place from the other.
TEST(Telemetry, AStormOfDistinctReportsLeavesAsABoundedBatch) {
    SettingsScope settings;  // kol bound 100, xrg bound 15
    TransportScope scope;
    halvo::Telemetry t(flush_only_timing());
    std::atomic<int> counted{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < 4; ++th) {
        threads.emplace_back([&, th] {
            for (std::uint32_t i = 0; i < 200; ++i) {
                // The leading letter keeps the threads' keys apart: for i = 5 the first thread
                // reports a5 and the second b5.
                const std::u16string sha =
                    std::u16string(1, static_cast<char16_t>(u'a' + th)) + halvo::format_hash(i);
                // Each call returns whether the report was counted, so adding the results gives
                // the number of accepted reports. The counter is atomic because all four threads
                // add to it.
                counted += t.send_kol_diagnostic(sha.c_str(), C::livgard, R::startup, nullptr, nullptr, i);
                // The error codes of the threads lie in separate ranges, 0 to 199, 1000 to 1199
                // and so on, so no two threads share a scan error.
                counted += t.send_kol_scan_error(C::livgard, R::file_scan, th * 1000 + i, {}, {}, {});
                counted += t.send_kol_xrg_user_event(halvo::xrg_user_event::user_quarantined, sha.c_str());
                counted += t.send_kol_xrg_disk_space(halvo::xrg_disk_space_state::silent_backup, i, i, i);
            }
        });
    }
    // All reporters must have ended before the total is read and the cache is flushed, or late
    // reports would change both numbers.
    for (auto& th : threads) th.join();
    EXPECT_EQ(counted.load(), 115);
    EXPECT_EQ(t.flush_cache(), 115u);
    // Every report was of a new key, so exactly the bounds were counted. Diagnostics took
    // kol places but leave no event; every other counted report does.
    const auto events = scope.transport->events();
    // How the 100 kol places split between diagnostics and scan errors depends on thread
    // scheduling, so it is derived from the result. With 40 scan errors there were 60 diagnostics,
    // and 115 - 60 = 55 events must arrive: 40 scan errors and 15 xrg events.
    std::size_t diagnostics_counted = 100 - of_kind(events, u"kol_scan_error").size();
    EXPECT_EQ(of_kind(events, u"kol_xrg_user_event").size() + of_kind(events, u"kol_xrg_disk_space").size(),
              15u);
    EXPECT_EQ(events.size(), 115u - diagnostics_counted);
    EXPECT_EQ(t.live_cache().count(), 0u);
}

TEST(Telemetry, AvVendorIsSentAtOnceAndNotCached) {
    SettingsScope settings;
    TransportScope scope;
    halvo::Telemetry t(flush_only_timing());
    EXPECT_TRUE(t.send_kol_av_vendor(u"Other AV", u"https://example.invalid", u"ab12",
                                     halvo::av_vendor_operation::execute));
    // No flush was asked and the interval is hours away, so the event can only have come from the
    // call itself.
    ASSERT_EQ(scope.transport->events().size(), 1u);
    const auto e = scope.transport->events()[0];
    EXPECT_EQ(dim(e, u"UniqueIdentifier"), u"kol_av_vendor");
    EXPECT_EQ(dim(e, u"Event.Action"), u"AV Vendor Detected");
    EXPECT_EQ(dim(e, u"Event.Label"), u"Other AV");
    EXPECT_EQ(dim(e, u"Hit.Label.3"), u"Execute");
    EXPECT_EQ(dim(e, u"Event.Value"), u"1");
    EXPECT_EQ(t.live_cache().count(), 0u);
}

// The product's "Telemetry" value while it lives; the value is removed again after.
class ConsentScope {
  public:
    explicit ConsentScope(DWORD value) {
        // The key may not exist yet on the test machine, so it is created before the value is
        // written.
        EXPECT_EQ(key_.Create(HKEY_LOCAL_MACHINE, halvo::shared::shared_constants()->product_key), ERROR_SUCCESS);
        set(value);
    }
    // Later tests rely on this removal: a missing value allows telemetry, while a leftover 0 would
    // make their reports be refused.
    ~ConsentScope() { key_.DeleteValue(u"Telemetry"); }
    // Returns as soon as the value is stored, without waiting for a component to notice. Use
    // set_seen where the next step depends on the new state.
    void set(DWORD value) { EXPECT_EQ(key_.SetDWORDValue(u"Telemetry", value), ERROR_SUCCESS); }
    // Sets the value and waits until the component has seen it (it learns of changes from
    // the store's notification, on another thread).
    void set_seen(halvo::Telemetry& t, DWORD value) {
        set(value);
        // Only 1 counts as consent when a value is present; 0 and 2 are both used here as
        // refusals.
        wait_seen(t, value == 1);
    }
    void clear_seen(halvo::Telemetry& t) {
        EXPECT_EQ(key_.DeleteValue(u"Telemetry"), ERROR_SUCCESS);
        // Without the value the component allows telemetry, so the state to wait for is consent
        // given.
        wait_seen(t, true);
    }

  private:
    static void wait_seen(halvo::Telemetry& t, bool given) {
        // Polls at most 2500 times with 2 ms sleeps, so at least five seconds pass before it gives
        // up. The check after the loop then reports a state that never came.
        for (int i = 0; i < 2500 && t.consented() != given; ++i) std::this_thread::sleep_for(2ms);
        EXPECT_EQ(t.consented(), given);
    }

    Keelbase::CRegKey key_;
};

TEST(Telemetry, WithoutConsentNothingIsCountedLoggedOrSent) {
    SettingsScope settings;
    TransportScope scope;
    utils_test_support::LogCapture log;
    halvo::Telemetry t(flush_only_timing());
    ConsentScope consent(0);
    EXPECT_FALSE(t.send_kol_state(C::livgard, R::startup));
    EXPECT_FALSE(t.send_kol_detection(C::riri_duda, halvo::telemetry_item_type::oas_item, 99, u"mal"));
    EXPECT_FALSE(t.send_kol_xrg_user_event(halvo::xrg_user_event::user_quarantined, u"ab12"));
    // This call answers true even though nothing is sent without consent, unlike the cached
    // reports above, which answer false. Its result is therefore no proof of sending; the empty
    // event list below is the real check.
    EXPECT_TRUE(t.send_kol_av_vendor(u"Other AV", u"u", u"ab12", halvo::av_vendor_operation::execute));
    EXPECT_EQ(t.live_cache().count(), 0u);
    EXPECT_EQ(log.count(u"Telemetry caching"), 0);
    EXPECT_EQ(log.count(u"Telemetry sent without caching"), 0);
    EXPECT_EQ(t.flush_cache(), 0u);
    EXPECT_TRUE(scope.transport->events().empty());

    // Counted while allowed, then withdrawn before the pass: it does not leave.
    consent.set_seen(t, 1);
    EXPECT_TRUE(t.send_kol_state(C::livgard, R::startup));
    consent.set(2);
    // The pass still takes the entry out and counts it, but drops it instead of sending. The entry
    // is lost, not held back: after consent returns, the next flush again counts one entry and a
    // single event arrives.
    EXPECT_EQ(t.flush_cache(), 1u);
    EXPECT_TRUE(scope.transport->events().empty());
    consent.set_seen(t, 1);
    EXPECT_TRUE(t.send_kol_state(C::livgard, R::startup));
    EXPECT_EQ(t.flush_cache(), 1u);
    EXPECT_EQ(of_kind(scope.transport->events(), u"kol_state").size(), 1u);
}

// Reports come per scan: the consent is read once and again only after the product key
// changes, here or in another process.
TEST(Telemetry, ConsentIsReadAgainOnlyAfterTheProductKeyChanges) {
    SettingsScope settings;
    TransportScope scope;
    ConsentScope consent(1);
    halvo::Telemetry t(flush_only_timing());
    EXPECT_TRUE(t.send_kol_scan(C::ztk_scanner, R::file_scan));
    consent.set_seen(t, 0);
    // The refusal does not touch the entry cached before it. No pass runs in between, so that
    // first report is still there to be sent at the end.
    EXPECT_FALSE(t.send_kol_scan(C::ztk_scanner, R::file_scan));
    // A missing value allows; its failed read is logged once, not once per report.
    utils_test_support::LogCapture log;
    consent.clear_seen(t);
    // Twenty reports in a row make a repeated read visible: reading per report would log the
    // failed query twenty times instead of once.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(t.send_kol_scan(C::ztk_scanner, R::file_scan));
    EXPECT_EQ(log.count(u"Unable to query for 'Telemetry'"), 1);
    consent.set_seen(t, 1);
    EXPECT_EQ(t.flush_cache(), 1u);
    // 21 is the first report plus the twenty made while the value was missing. The refused one in
    // between adds nothing.
    EXPECT_EQ(dim(of_kind(scope.transport->events(), u"kol_scan").at(0), u"Event.Value"), u"21");
}

TEST(Telemetry, SettingsChooseTheBoundsAndTheInterval) {
    struct Case {
        std::int32_t kol, xrg, interval;
        std::uint64_t want_kol, want_xrg;
        std::uint32_t want_interval;
    };
    // The allowed ranges include their ends: 10 to 1000 for kol, 5 to 500 for xrg, 5 to 1440 for
    // the interval. A value outside is replaced by the fallback, not clamped: 1001 gives 100, not
    // 1000. For xrg, an out-of-range value gives 50, whereas an absent setting gives 15.
    const Case cases[] = {
        {9, 4, 4, 100, 50, 240},    {1001, 501, 1441, 100, 50, 240},
        {10, 5, 5, 10, 5, 5},       {1000, 500, 1440, 1000, 500, 1440},
        {-1, -1, -1, 100, 50, 240},
    };
    for (const Case& c : cases) {
        // Each round installs its settings before building the objects, so the new Telemetry and
        // thread see this case's values.
        SettingsScope settings({{u"telemetry_cache_size_limit", c.kol},
                                {u"telemetry_hexward_cache_size_limit", c.xrg},
                                {u"telemetry_send_interval_minutes", c.interval}});
        halvo::Telemetry t(flush_only_timing());
        EXPECT_EQ(t.live_cache().kol_limit(), c.want_kol) << c.kol;
        EXPECT_EQ(t.live_cache().xrg_limit(), c.want_xrg) << c.xrg;
        halvo::telemetry_thread thread(flush_only_timing());
        EXPECT_EQ(thread.send_interval_minutes(), c.want_interval) << c.interval;
    }
    // Absent settings: the xrg setting's default 15 applies, the kol one's 100.
    SettingsScope none;
    halvo::Telemetry t(flush_only_timing());
    EXPECT_EQ(t.live_cache().kol_limit(), 100u);
    EXPECT_EQ(t.live_cache().xrg_limit(), 15u);
}

TEST(TelemetrySender, TheIntervalSendsWithoutAFlush) {
    SettingsScope settings({{u"telemetry_send_interval_minutes", 5}});
    TransportScope scope;
    // The first timing value is the length of one setting minute, here 1 ms, so the setting 5
    // means 5 ms. The second is the longest a flush waits.
    halvo::Telemetry t(halvo::telemetry_timing{1ms, 10s});  // a pass every 5 ms
    t.send_kol_scan(C::ztk_scanner, R::file_scan);
    ASSERT_TRUE(scope.transport->wait_for(1));
    EXPECT_EQ(dim(scope.transport->events()[0], u"Event.Action"), u"Scan");
    // This can be checked right after the event arrives because a pass takes the entries out of
    // the live cache before it sends them.
    EXPECT_EQ(t.live_cache().count(), 0u);
}

TEST(TelemetrySender, FlushOnAnEmptyCacheStillRunsAPass) {
    SettingsScope settings;
    TransportScope scope;
    utils_test_support::LogCapture log;
    halvo::telemetry_cache live;
    halvo::telemetry_thread sender(flush_only_timing());
    // A null cache is refused and must leave the sender startable, as the next line shows.
    EXPECT_FALSE(sender.start(nullptr));
    ASSERT_TRUE(sender.start(&live));
    EXPECT_FALSE(sender.start(&live));
    EXPECT_EQ(log.count(u"Telemetry worker thread already running."), 1);
    // The result 0 cannot show that a pass ran, so the log lines below prove it.
    EXPECT_EQ(sender.flush_cache(), 0u);
    EXPECT_EQ(log.count(u"Telemetry cache is being flushed"), 1);
    EXPECT_EQ(log.count(u"Telemetry send worker thread woke up"), 1);
    EXPECT_EQ(log.count(u"Finished sending telemetry from cache"), 1);
    EXPECT_EQ(scope.transport->events().size(), 0u);
}

TEST(TelemetrySender, StopSendsNothingAndALaterFlushWaitsItsTimeOut) {
    SettingsScope settings;
    TransportScope scope;
    utils_test_support::LogCapture log;
    halvo::telemetry_cache live;
    halvo::telemetry_thread sender(flush_only_timing(150ms));
    ASSERT_TRUE(sender.start(&live));
    live.cache_kol_state(u"Livgard", u"Startup");
    sender.stop();
    // Stopping must not trigger a last pass: the cached entry stays where it is.
    EXPECT_EQ(log.count(u"Telemetry send worker thread woke up"), 0);

    // Reports still count, up to the bounds, but nobody sends them.
    EXPECT_TRUE(live.cache_kol_state(u"Livgard", u"Startup"));
    const auto before = std::chrono::steady_clock::now();
    // With no thread to answer, the flush waits its full 150 ms and then returns the entries in
    // the cache. A non-zero result thus does not mean that anything was sent.
    EXPECT_EQ(sender.flush_cache(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);
    EXPECT_EQ(scope.transport->events().size(), 0u);
    EXPECT_EQ(live.count(), 1u);

    // The thread can be started again; the flush left pending then runs a pass at once,
    // so the count this flush answers may be taken before or after it.
    // This flush waits only 150 ms, which a loaded machine may take: the pass is awaited.
    ASSERT_TRUE(sender.start(&live));
    sender.flush_cache();
    ASSERT_TRUE(scope.transport->wait_for(1));
    // Both earlier reports share one entry, so one event is expected whichever pass sends it.
    EXPECT_EQ(scope.transport->events().size(), 1u);
}

// A transport that blocks until released.
struct BlockingTransport : telemetry_test_support::RecordingTransport {
    std::mutex m;
    std::condition_variable cv;
    bool released = false, entered = false;
    // Holds the sending pass inside Send until release is called, which lets a test act in the
    // middle of a pass. The event is recorded only afterwards. Both flags stay set, so later sends
    // go straight through, and the 10 s limit keeps a failed test from hanging.
    bool Send(const telemetry_test_support::Event& d) override {
        {
            std::unique_lock lock(m);
            entered = true;
            cv.notify_all();
            cv.wait_for(lock, 10s, [&] { return released; });
        }
        return RecordingTransport::Send(d);
    }
    bool wait_entered() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return entered; });
    }
    void release() {
        {
            std::lock_guard lock(m);
            released = true;
        }
        cv.notify_all();
    }
};

TEST(TelemetrySender, ReportersAreNotHeldUpWhileAPassSends) {
    // Reports made while a pass sends are counted at once and wait for the next pass.
    SettingsScope settings;
    auto blocking = std::make_shared<BlockingTransport>();
    // The scope class installs its own recording transport, so the blocking one is installed and
    // later put back by hand.
    auto previous = Orvik::Analytics::setDefaultTransports({blocking});
    {
        halvo::Telemetry t(flush_only_timing());
        t.send_kol_state(C::livgard, R::startup);
        std::thread flusher([&] { t.flush_cache(); });
        EXPECT_TRUE(blocking->wait_entered());
        EXPECT_TRUE(t.send_kol_state(C::livgard, R::shutdown));
        // The running pass has already taken the startup report, so the live cache holds just the
        // shutdown one.
        EXPECT_EQ(t.live_cache().count(), 1u);
        blocking->release();
        flusher.join();
        EXPECT_EQ(blocking->events().size(), 1u);
        EXPECT_EQ(t.flush_cache(), 1u);
        EXPECT_EQ(blocking->events().size(), 2u);
    }
    // Restored after the inner block, once the Telemetry using the blocking transport is gone.
    Orvik::Analytics::setDefaultTransports(previous);
}

TEST(TelemetrySender, AFlushAskedWhileAPassSendsWaitsForTheNextPass) {
    SettingsScope settings;
    utils_test_support::LogCapture log;
    auto blocking = std::make_shared<BlockingTransport>();
    auto previous = Orvik::Analytics::setDefaultTransports({blocking});
    {
        halvo::Telemetry t(flush_only_timing());
        t.send_kol_state(C::livgard, R::startup);
        std::thread first([&] { t.flush_cache(); });
        EXPECT_TRUE(blocking->wait_entered());
        // The running pass took the cache before this report: only a later pass sends it.
        t.send_kol_state(C::livgard, R::shutdown);
        std::atomic<bool> second_done{false};
        std::thread second([&] {
            t.flush_cache();
            second_done = true;
        });
        // The second flush has been asked (it logs just before) when the first pass ends.
        EXPECT_TRUE(halvo::testing::eventually([&] { return log.count(u"Telemetry cache is being flushed") == 2; }));
        std::this_thread::sleep_for(1ms);
        blocking->release();
        first.join();
        second.join();
        EXPECT_TRUE(second_done);
        // Two events show that the end of the first pass did not satisfy the second flush: it
        // returned only after a pass that sent the shutdown report.
        EXPECT_EQ(blocking->events().size(), 2u);
    }
    Orvik::Analytics::setDefaultTransports(previous);
}

TEST(Telemetry, RegisteredAsASingletonComponent) {
    SettingsScope settings;
    TransportScope scope;
    halvo::ITelemetry* first = halvo::TelemetryHelper::get_telemetry();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(halvo::TelemetryHelper::get_telemetry(), first);
    auto* component = dynamic_cast<halvo::IComponent*>(first);
    ASSERT_NE(component, nullptr);
    EXPECT_EQ(component->GetName(), u"KOL Telemetry Component");
    auto* telemetry = dynamic_cast<halvo::Telemetry*>(first);
    ASSERT_NE(telemetry, nullptr);
    // The singleton outlives single tests, so entries left by an earlier one would spoil the count
    // of 1 below.
    telemetry->live_cache().clear();
    EXPECT_TRUE(first->send_kol_user_scan(halvo::telemetry_scan_type::quick,
                                          halvo::telemetry_user_scan_operation::finish));
    EXPECT_EQ(first->flush_cache(), 1u);
    ASSERT_EQ(scope.transport->events().size(), 1u);
    EXPECT_EQ(dim(scope.transport->events()[0], u"Hit.Label.1"), u"Finish");
}

}  // namespace telemetry_test
