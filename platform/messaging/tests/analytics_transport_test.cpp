/*
 * Tests the analytics client in layers: the JSON text made from a set of dimensions, the event
 * that collects them, and the legacy transport that carries them to the platform's telemetry
 * server. The event tests stay in this process, with a recording transport where sending matters;
 * the integration tests start a broker and a platform program and look at the telemetry file. A
 * common thread is that values stay raw until the formatter writes them, and are escaped there
 * once.
 */
#include "platform/messaging/analytics_transport.h"

#include <gtest/gtest.h>

#include "host/platform/tests/platform_fixture.h"
#include "platform/messaging/messaging_log.h"
#include "platform/messaging/tests/messaging_fakes.h"

namespace analytics_transport_test {

using namespace Orvik::Analytics;
using namespace platform_fixture;

// Fails the test when Format refuses, so the empty set, which Format must refuse, is tried without
// this helper.
std::u16string format(const Dimensions& d) {
    std::u16string out;
    EXPECT_TRUE(CJSONFormatter().Format(d, out));
    return out;
}

using messaging_fakes::LogWatch;

// Remembers what reached the transport.
class Recorder : public internal::CBaseTransport {
public:
    // The name and the number come back in the sent event as the single text "Recorder v3".
    Recorder() : CBaseTransport(u"Recorder", 3) {}
    bool Connect() override { return true; }
    bool Send(const Dimensions& d) override {
        // Keeps just the latest event; a second Send would replace the first.
        sent = d;
        return true;
    }
    void Disconnect() override {}
    Dimensions sent;
};

TEST(AnalyticsJson, EachTextIsEscapedOnceAsAJsonString) {
    struct Case {
        std::u16string value, json;
    } cases[] = {
        {u"plain", u"plain"},
        {u"q\"s/t\t", u"q\\\"s\\/t\\t"},
        {u"D:\\X\\Y", u"D:\\\\X\\\\Y"},  // one backslash becomes two, never four
        {u"\b\f\n\r", u"\\b\\f\\n\\r"},
        {std::u16string(1, u'\0') + u"\x1F\x7F\x9F", u"\\u0000\\u001F\\u007F\\u009F"},
        {u"\u00E9\u00A0~", u"\u00E9\u00A0~"},
        {u"42", u"42"},
        {u"true", u"true"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format({{u"k", c.value}}), u"{\"k\":\"" + c.json + u"\"}");
        EXPECT_EQ(format({{c.value, u"v"}}), u"{\"" + c.json + u"\":\"v\"}");
    }
    // {"a":"b"} is nine characters, so no terminator or line end is counted.
    EXPECT_EQ(format({{u"a", u"b"}}).size(), 9u);
    std::u16string two = format({{u"a", u"1"}, {u"b", u"2"}});
    // Either order passes, because the order of the dimensions is not part of what is tested.
    EXPECT_TRUE(two == u"{\"a\":\"1\",\"b\":\"2\"}" || two == u"{\"b\":\"2\",\"a\":\"1\"}");
    // Starts with text in it, to show that a refused Format also clears its output.
    std::u16string out = u"x";
    EXPECT_FALSE(CJSONFormatter().Format({}, out));
    EXPECT_TRUE(out.empty());
}

TEST(AnalyticsEvent, DimensionsAreAddedAsTheCallerAsksAndPrivateOnesRefused) {
    LogWatch log;
    v2::CEvent e(u"id1");
    // A null name is dropped, but a null value becomes empty text. Two leading underscores mark a
    // private name, so __x and __ are refused while _x is kept. The chain goes on after a refusal.
    e.Add(nullptr, u"v").Add(u"n", nullptr).Add(u"__x", u"y").Add(u"_x", u"z").Add(u"__", u"w");
    e.Set(u"", u"ignored");
    // The largest 32-bit unsigned number shows that the value is not written as a signed one,
    // which would give -1.
    e.SetCategory(u"cat").SetAction(std::u16string(u"act")).SetLabel(u"lab").SetValue(4294967295u);
    EXPECT_EQ(e.dimensions(), (Dimensions{{u"UniqueIdentifier", u"id1"}, {u"n", u""}, {u"_x", u"z"},
                                          {u"Event.Category", u"cat"}, {u"Event.Action", u"act"},
                                          {u"Event.Label", u"lab"}, {u"Event.Value", u"4294967295"}}));
    EXPECT_TRUE(log.has(u"Adding dimension with a [null] name - ignored."));
    EXPECT_TRUE(log.has(u"Illegal request to add private dimension ('__x ='y') - Ignored"));
}

TEST(AnalyticsEvent, SendAddsBookkeepingAndTheCallerPathUnescaped) {
    auto recorder = std::make_shared<Recorder>();
    auto old = setDefaultTransports({recorder});
    v2::CEvent e(u"id2");
    e.Send();
    // The former transports return before the checks, so a failing check cannot leave the recorder
    // in place for later tests.
    setDefaultTransports(old);
    const Dimensions& d = recorder->sent;
    EXPECT_EQ(d.at(u"Tracker.Type"), u"event");
    EXPECT_EQ(d.at(u"__track.api.version"), u"1.2.0");
    EXPECT_EQ(d.at(u"__transport.name"), u"Recorder v3");
    EXPECT_EQ(d.at(u"__record.created").size(), 20u);
    EXPECT_TRUE(d.contains(u"__record.created.seconds"));
    // The path as it is: the JSON text escapes it, once.
    EXPECT_FALSE(d.at(u"__caller.name").empty());
    // Two backslashes in a row would mean that the path was escaped before it reached the
    // formatter.
    EXPECT_EQ(d.at(u"__caller.name").find(u"\\\\"), std::u16string::npos);
}

class AnalyticsIntegration : public PlatformFixture {};

TEST_F(AnalyticsIntegration, AnEventBecomesALineOfTheTelemetryFile) {
    start_broker();
    start_platform();
    LogWatch log;
    CLegacyTransport legacy;
    // The platform registers its telemetry server after its settings answer (the readiness
    // the fixture waits for), so the class may not be there at once.
    EXPECT_TRUE(halvo::testing::eventually([&] { return legacy.Connect(); }, 20s, 20ms)) << log.dump();
    EXPECT_TRUE(legacy.Send({{u"UniqueIdentifier", u"scan\\start\t\"1\""}}));
    // Compares the whole file, so a second line, a missing line end or double escaping would all
    // fail.
    EXPECT_EQ(halvo::testing::read_file(root_.data() / "telemetry/events.jsonl"),
              "{\"UniqueIdentifier\":\"scan\\\\start\\t\\\"1\\\"\"}\n");
}

TEST_F(AnalyticsIntegration, AnUntrustedServerGetsNoEventAndIsNotCreatedUnchecked) {
    start_broker();
    halvo::testing::TempDir copies("halvo-analytics");
    fs::path unsigned_copy = copies.path() / "halvo-platformd";
    fs::copy_file(stage("halvo-platformd"), unsigned_copy);
    fs::permissions(unsigned_copy, fs::perms::owner_all);
    platform_ = std::make_unique<ChildProcess>(std::vector<std::string>{unsigned_copy.string()});
    // Waits for the server's socket, so that the failed Connect below is not simply a program that
    // has yet to start.
    ASSERT_TRUE(halvo::testing::eventually([&] { return fs::exists(host::registry::endpoint::socket_path()); }, 20s,
                                           20ms))
        << platform_->stderr_so_far();
    LogWatch log;
    CLegacyTransport legacy;
    EXPECT_FALSE(legacy.Connect());
    EXPECT_FALSE(legacy.Send({{u"UniqueIdentifier", u"x"}}));
    // The code in the log line pins down why the object was not created, which the false from
    // Connect does not tell.
    EXPECT_TRUE(log.has(u"Failed to create the telemetry object. Error code 80070005."));
    EXPECT_FALSE(fs::exists(root_.data() / "telemetry/events.jsonl"));
}

}  // namespace analytics_transport_test
