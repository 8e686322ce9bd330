/*
 * Checks the building blocks of the alerts first (placeholder replacement, quoting, the count of
 * script detections) and then whole alerts over a fake bus. There the code under test sends its
 * requests to FakeBus, ScriptedManager answers them, and a hook keeps the context of the last
 * alert shown for the checks. An alert that waits for the user blocks its caller, so a second
 * thread has to deliver the choice. Texts come out as "T" and their id, which lets the checks name
 * the exact text expected in each field.
 */
#include "service/results/alert_kinds.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/messaging/json_formatter.h"
#include "service/ComponentManager/errors.h"
#include "service/results/tests/alert_fakes.h"

namespace alert_kinds_test {

using namespace alert_fakes;
namespace d = halvo::detail;

std::string utf8(std::u16string_view s) { return host::text::to_utf8(s); }

TEST(AlertTexts, PlaceholdersIgnoreCaseAndInsertedValuesAreNotReplacedAgain) {
    struct Case {
        std::u16string text, placeholder, value, expected;
    };
    // In the second row the value contains the placeholder itself. Two matches of two copies each
    // give four, which holds only if the search goes on behind the inserted text; a search from
    // the start again would never end.
    for (const Case& c : std::vector<Case>{
             {u"run {PROGRAM} now", u"{program}", u"a.exe", u"run a.exe now"},
             {u"{x}{X}", u"{x}", u"{x}{x}", u"{x}{x}{x}{x}"},
             {u"none", u"{x}", u"v", u"none"},
             {u"{x}", u"{x}", u"", u""},
         }) {
        std::u16string t = c.text;
        d::replace_all(t, c.placeholder, c.value, true);
        EXPECT_EQ(t, c.expected) << utf8(c.text);
    }
    EXPECT_EQ(d::html_quote(u"a&b<c>\"d'e"), u"a&amp;b&lt;c&gt;&quot;d&#39;e");
}

TEST(AlertTexts, TheRansomGuardBodyQuotesThePathsAndLinksTheArticle) {
    KolLines log;
    FixedTexts texts;
    // The upper-case placeholder must be found too. The template has no quotes around {xrg_link},
    // yet the body below has them, so they come with the inserted link.
    texts.texts[2102] = u"<p>{PROGRAM} changed {file}. <a href={xrg_link}>?</a></p>";
    // The program's path contains "{file}" on purpose: filling in {program} and then searching the
    // whole text for {file} would put the document's path inside the program's.
    const std::u16string body = d::load_xrg_content(texts, u"C:\\R&D\\{file}'.exe", u"C:\\a<b>.doc");
    const std::string b = utf8(body);
    // The program path's "{file}" stays as written; & ' < > cannot add markup.
    EXPECT_EQ(b.find("<p>C:\\R&amp;D\\{file}&#39;.exe changed C:\\a&lt;b&gt;.doc. <a href=\"https://"), 0u) << b;
    EXPECT_NE(b.find("\">?</a></p>"), std::string::npos) << b;
    EXPECT_TRUE(log.has(u"[XRG] Alert Content: '"));
}

TEST(AlertThrottle, TwoAlertsPerPeriodThenNoneUntilTheIntervalPassesSinceTheLatestDetection) {
    KolLines log;
    MemorySettings settings;
    const std::uint64_t t0 = 4'000'000'000;  // beyond 2038: seconds stored as unsigned 32-bit
    struct Step {
        std::uint64_t now;
        std::optional<std::int32_t> shown_before;
        std::int64_t count_after;
    };
    // The steps share one settings store and build on each other. The interval is 2880 minutes,
    // 172800 s, and runs from the latest detection, skipped ones included. The fourth step comes
    // exactly 172800 s after the third and is still skipped; the fifth comes 172860 s after the
    // fourth and starts a new period with count 1.
    const std::vector<Step> steps = {
        {t0, 0, 1},                              // first ever: the period counts as expired
        {t0 + 60, 1, 2},                         // a minute later: the repeat texts
        {t0 + 120, std::nullopt, 3},             // skipped
        {t0 + 120 + 2880 * 60, std::nullopt, 4}, // exactly the interval: not more than it
        {t0 + 120 + 2880 * 60 + 2881 * 60, 0, 1}, // more than two days after the latest one
    };
    for (const auto& s : steps) {
        // The result is the number of alerts already shown in the period, which picks the texts,
        // or nullopt when no alert may be shown.
        EXPECT_EQ(d::count_script_detection(settings, s.now), s.shown_before) << s.now - t0;
        EXPECT_EQ(settings.values[u"amsi_memory_scan_detections_in_period"], s.count_after) << s.now - t0;
        // The time is stored for skipped detections as well, so a script that keeps being detected
        // keeps the alert silent.
        EXPECT_EQ(settings.values[u"amsi_memory_scan_last_detection_epoch"], static_cast<std::int64_t>(s.now));
    }
    // The logged number is the count before the current detection is added: the third step logs 2
    // and stores 3.
    EXPECT_TRUE(log.has(u"Number of detections in this period: 2. Skipping alert."));
    EXPECT_TRUE(log.has(u"Last detection period expired. Resetting # of detections in period to 1"));
}

// `bus` is declared before `client`, which is built from it. `analytics` is not read by these
// tests; it is there to keep their events in memory.
class XrgAlert : public ::testing::Test {
protected:
    std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
    ScriptedManager manager;
    AnalyticsCapture analytics;
    KolLines log;
    FixedTexts texts;
    MemorySettings settings;
    Hkp::AlertManagerClient client{bus};
    std::u16string content;  // the shown alert's context

    void SetUp() override {
        // Overwrites `content` at each Show, so after a loop it holds the last alert's context. A
        // failed ASSERT leaves only this lambda, and `content` then still holds the alert before.
        manager.on_show = [this](const Message::Ptr_t& m) {
            Orvik::JSONFormatter info, ctx;
            ASSERT_TRUE(info.parse(m->getUserData()));
            ASSERT_TRUE(info.getObject(u"context", ctx));
            content = ctx.toString();
        };
        bus->answer = manager.script();
    }
    // Answers the alert once it is shown, as the manager would after the user chose.
    std::thread answer_later(std::u16string payload) {
        return std::thread([this, payload] {
            std::u16string topic;
            halvo::testing::eventually([&] {
                for (auto& n : bus->subscribed_names())
                    if (n.starts_with(u"kol.alert.xrg.")) topic = n;
                return !topic.empty();
            }, 10s);
            const std::u16string shown = u"AlertManager.Alert." + std::u16string(d::kAlertTypeId) + u".Shown." + manager.instance;
            bus->deliver(shown, from_manager(shown));
            // The payload is the user's choice, and the sender field carries the instance id that
            // says which alert it belongs to.
            bus->deliver(topic, from_manager(topic, payload, manager.instance));
        });
    }
};

TEST_F(XrgAlert, TheUsersChoiceIsReturnedAndLoggedByName) {
    struct Case {
        std::u16string answer;
        std::int32_t action;
        std::u16string name;
    };
    // "dismissal" is no option id; it counts as an answer all the same, giving action 0 and no
    // error.
    for (const Case& c : {Case{u"2", 2, u"trust"}, Case{u"1", 1, u"quarantine"}, Case{u"dismissal", 0, u"default_action"}}) {
        // Has to start before the call below, which blocks this thread until the answer arrives.
        std::thread t = answer_later(c.answer);
        auto r = d::show_xrg_alert_impl(texts, client, *bus, u"C:\\p.exe", u"C:\\f.doc", &settings);
        t.join();
        EXPECT_FALSE(r.code) << utf8(c.answer);
        EXPECT_EQ(r.value, c.action);
        EXPECT_TRUE(log.has(u"[XRG] returning action '" + c.name + u"' for C:\\p.exe (C:\\f.doc)")) << log.dump();
    }
    const std::string ctx = utf8(content);
    EXPECT_NE(ctx.find(R"("title":"T2101")"), std::string::npos) << ctx;
    EXPECT_NE(ctx.find(R"("timeout":900000)"), std::string::npos) << ctx;  // the setting's default
    // Option 1, quarantine, has text 2105 and option 2, trust, has 2104: the ids run in opposite
    // directions, and these two checks catch a swap.
    EXPECT_NE(ctx.find(R"({"id":"1","text":"T2105")"), std::string::npos) << ctx;
    EXPECT_NE(ctx.find(R"({"id":"2","text":"T2104")"), std::string::npos) << ctx;
    EXPECT_TRUE(log.has(u"Showing XRG alert for 'C:\\p.exe' took "));
}

TEST_F(XrgAlert, SuppressedFailedOrMissingAlertsGiveTheirErrorsAndTheDefaultAction) {
    struct Case {
        std::u16string reply;
        bool refuse_requests;
        std::error_code expected;
    };
    // Three ways to get no answer: the manager suppresses the alert, it replies with a state that
    // is not known, or the request cannot be sent. In the last case the "Queued" reply is never
    // reached.
    for (const Case& c : {Case{u"Suppressed", false, halvo::make_kol_error_code(halvo::kol_errc::feature_disabled)},
                          Case{u"Bogus", false, std::make_error_code(std::errc::interrupted)},
                          Case{u"Queued", true, std::make_error_code(std::errc::not_connected)}}) {
        manager.show_reply = c.reply;
        bus->request_status = c.refuse_requests ? Orvik::MODULE_STATUS_NO_SUBSCRIBERS : MODULE_STATUS_SUCCESS;
        // No thread answers here, so a call that wrongly waited for the user would overrun the 5 s
        // bound.
        const auto t0 = std::chrono::steady_clock::now();
        auto r = d::show_xrg_alert_impl(texts, client, *bus, u"C:\\p.exe", u"C:\\f.doc", &settings);
        EXPECT_EQ(r.code, c.expected) << utf8(c.reply);
        EXPECT_EQ(r.value, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // no waiting for an answer
    }
    EXPECT_EQ(halvo::make_kol_error_code(halvo::kol_errc::feature_disabled).message(),
              "feature has been intentionally disabled in this configuration");
    EXPECT_TRUE(log.has(u"[XRG] returning action 'default_action'"));
}

TEST_F(XrgAlert, TheScriptBlockedAlertShowsWithoutWaitingAndPicksItsTexts) {
    // 0 and 1 are the two results of count_script_detection that allow an alert: the first of a
    // period and its repeat, each with its own title and body.
    for (std::int32_t times : {0, 1}) {
        EXPECT_FALSE(d::show_script_blocked_alert_impl(texts, client, *bus, u"C:\\s.ps1", times, &settings));
        const std::string ctx = utf8(content);
        EXPECT_NE(ctx.find(times ? R"("title":"T2107")" : R"("title":"T2106")"), std::string::npos) << ctx;
        EXPECT_NE(ctx.find(times ? R"("defaultcontent":"T2109")" : R"("defaultcontent":"T2108")"), std::string::npos) << ctx;
        EXPECT_NE(ctx.find(R"("typedescription":"T2112")"), std::string::npos) << ctx;
        EXPECT_NE(ctx.find(R"("timeout":15000)"), std::string::npos) << ctx;
        // The brackets are part of the match, so the alert must have exactly this one button.
        EXPECT_NE(ctx.find(R"("options":[{"id":"0","text":"T2111","selected":false}])"), std::string::npos) << ctx;
    }
    EXPECT_EQ(bus->subscriptions(), 0u);  // nothing listens after the call
    // Although the alert does not wait for the user, a request that cannot be sent must still come
    // back as an error.
    bus->request_status = Orvik::MODULE_STATUS_NO_SUBSCRIBERS;
    EXPECT_EQ(d::show_script_blocked_alert_impl(texts, client, *bus, u"C:\\s.ps1", 0, &settings),
              std::make_error_code(std::errc::not_connected));
}

}  // namespace alert_kinds_test
