/*
 * Tests the settings client without a broker or a service. A fake bus records the topic and body
 * of each request, asks a script set by the test for an answer and wraps it in a reply; the test
 * then compares the client's result and its log lines. Subscriptions are kept in a list, and
 * notices pushed in by hand go straight to the matching callbacks on the test's own thread.
 * Replies and notices both carry a stamped sender, because the client checks who sent them before
 * it uses the body.
 */
#include <future>
#include <limits>

#include "host/text/regex.h"
#include "platform/messaging/json_formatter.h"
#include "platform/messaging/settings_manager.h"
#include "platform/messaging/tests/messaging_fakes.h"

namespace settings_manager_client_test {

using namespace messaging_fakes;
using Orvik::Message;
using Orvik::MODULE_STATUS;
using Orvik::Reply;
using Orvik::SettingsManagerClient;

// What the fake settings manager answers to one request.
struct Answer {
    // The tables below fill this struct by position, so the order of the members must stay as it
    // is.
    std::u16string body;
    Reply::Status outcome = Reply::READY;         // READY, TIMED_OUT or DATA_ERROR
    // When this is not success, request() returns it and makes no reply, so the body and the
    // outcome go unused.
    MODULE_STATUS refused = Orvik::MODULE_STATUS_SUCCESS;  // the request itself refused
    // The defaults for service and uid describe a sender the client accepts; a test changes one of
    // them to get a refusal.
    std::string service = "settings manager";     // who the bus says answered
    std::uint32_t uid = 0;
};

// A bus on which requests are answered by a script and notices delivered by hand.
class FakeBus : public Orvik::MessageBus {
public:
    std::vector<std::pair<std::u16string, std::u16string>> sent;  // topic, body
    // May be left empty: request() then answers with a default Answer, whose body is empty.
    std::function<Answer(const std::u16string& topic, const std::u16string& body)> script;
    struct Sub {
        std::u16string alias, text;
        // Tells how to read text: as a regular expression when true, as the exact topic when
        // false.
        bool pattern;
        Callback callback;
    };
    std::vector<Sub> subs;
    std::vector<std::u16string> unsubscribed;

    MODULE_STATUS publish(Message::Ptr_t) override { return 0; }
    MODULE_STATUS publishEx(Message::Ptr_t) override { return 0; }
    // The callback forms of a request are refused, so a client that began to use them would fail
    // these tests at once.
    MODULE_STATUS request(Message::Ptr_t, ReplyHandler, const std::chrono::milliseconds&) override {
        return Orvik::MODULE_STATUS_NOT_SUPPORTED;
    }
    MODULE_STATUS requestEx(Message::Ptr_t, ReplyHandler, const std::chrono::milliseconds&) override {
        return Orvik::MODULE_STATUS_NOT_SUPPORTED;
    }
    MODULE_STATUS requestEx(Message::Ptr_t m, std::shared_ptr<Reply>& r, const std::chrono::milliseconds& t) override {
        return request(m, r, t);
    }
    MODULE_STATUS request(Message::Ptr_t m, std::shared_ptr<Reply>& reply,
                          const std::chrono::milliseconds& timeout) override {
        // Recorded before the script runs, so a request that is then refused can still be
        // inspected.
        sent.emplace_back(m->getName(), m->getUserData());
        EXPECT_EQ(m->getSender(), Orvik::currentModuleFileName());
        const Answer a = script ? script(m->getName(), m->getUserData()) : Answer{};
        if (a.refused != Orvik::MODULE_STATUS_SUCCESS) return a.refused;
        // The promise is settled before the reply is built, so a timeout can be played out without
        // waiting for it.
        std::promise<Message::Ptr_t> p;
        // A ready answer becomes a stamped message on the request's topic plus ".Reply". The other
        // outcomes are stored as exceptions: operation_canceled for a timeout and
        // no_message_available for a data error, which the client has to report differently.
        if (a.outcome == Reply::READY)
            p.set_value(stamped(m->getName() + u".Reply", a.body, a.service, a.uid));
        else
            p.set_exception(std::make_exception_ptr(std::system_error(std::make_error_code(
                a.outcome == Reply::TIMED_OUT ? std::errc::operation_canceled : std::errc::no_message_available))));
        // The shared future keeps the settled state alive after the local promise is destroyed on
        // return.
        reply = std::make_shared<Orvik::ReplyImpl>(p.get_future().share(), timeout);
        return Orvik::MODULE_STATUS_SUCCESS;
    }
    MODULE_STATUS subscribe(const std::u16string& name, const std::u16string& alias, Callback cb) override {
        // Duplicates are kept: two subscriptions under one alias give two entries, and both get
        // the notice.
        subs.push_back({alias, name, false, std::move(cb)});
        return 0;
    }
    MODULE_STATUS subscribeInSession(const std::u16string& n, const std::u16string& a, Callback cb) override {
        return subscribe(n, a, std::move(cb));
    }
    MODULE_STATUS subscribeFilter(const std::u16string& pattern, const std::u16string& alias, Callback cb) override {
        // A pattern that does not compile is turned away here, which is why notify() can use the
        // result of compiling it again without a test.
        if (!host::text::Regex::compile(std::u16string_view(pattern))) return Orvik::MODULE_STATUS_INVALID_PARAMETER;
        subs.push_back({alias, pattern, true, std::move(cb)});
        return 0;
    }
    MODULE_STATUS subscribeFilterInSession(const std::u16string& p, const std::u16string& a, Callback cb) override {
        return subscribeFilter(p, a, std::move(cb));
    }
    MODULE_STATUS unsubscribe(const std::u16string& alias) override {
        unsubscribed.push_back(alias);
        // Removes each entry with this alias, not just the first, and answers success even when
        // there was none.
        std::erase_if(subs, [&](const Sub& s) { return s.alias == alias; });
        return 0;
    }

    // Delivers a notice as the broker routes it (patterns searched); the statuses.
    std::vector<MODULE_STATUS> notify(const std::u16string& topic, const std::u16string& body,
                                      const std::string& service = "settings manager") {
        // One status for each callback that ran, in the order of subscription. An empty result
        // therefore means that no subscription matched, which differs from a callback that ran and
        // ignored the notice.
        std::vector<MODULE_STATUS> out;
        // Works on a copy, so a callback that subscribes or unsubscribes cannot invalidate the
        // loop.
        auto subs_now = subs;
        for (auto& s : subs_now) {
            // A pattern is searched for anywhere in the topic, so an exact match depends on the
            // anchors in the pattern itself: a bare Foo would also hit a topic ending in FooBar.
            const bool hit = s.pattern ? host::text::Regex::compile(std::u16string_view(s.text))->search(topic) ==
                                             host::text::RegexStatus::matched
                                       : s.text == topic;
            if (hit) out.push_back(s.callback(stamped(topic, body, service)));
        }
        return out;
    }
};

struct Fixture {
    // Must stay above the client: members are built in the order of declaration, and the client is
    // built from this pointer.
    std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
    SettingsManagerClient client{bus};
    LogWatch log;
    // Answers every request with this body.
    void answer(std::u16string body) {
        // The body is captured by value, because the script runs long after this function's
        // parameter is gone.
        bus->script = [body](const std::u16string&, const std::u16string&) { return Answer{body}; };
    }
    // Needs at least one request to have been made, since back() on an empty vector is undefined.
    // The same holds for last_topic().
    std::u16string last_body() { return bus->sent.back().second; }
    std::u16string last_topic() { return bus->sent.back().first; }
};

TEST(SettingsManagerClient, RequestsCarryTheirTopicsAndBodiesInMemberOrder) {
    Fixture f;
    // The name and the true status are what let the set and remove calls below return true.
    f.answer(uR"({"name":"Key","status":true})");
    std::u16string v;
    // The result is not checked: the answer has no value, and only the request matters here.
    f.client.getProperty(u"Key", v, 50ms);
    EXPECT_EQ(f.last_topic(), u"SETTINGS_MANAGER_GET_PROPERTY");
    EXPECT_EQ(f.last_body(), uR"({"name":"Key"})");
    EXPECT_TRUE(f.client.setProperty(u"Key", std::u16string(u"a\"b"), 50ms));
    EXPECT_EQ(f.last_topic(), u"SETTINGS_MANAGER_SET_PROPERTY");
    // The text a"b has three characters; the quote gains a backslash only in the JSON form.
    EXPECT_EQ(f.last_body(), uR"({"name":"Key","value":"a\"b","volatile":false})");
    EXPECT_TRUE(f.client.setVolatileProperty(u"Key", u"x", 50ms));
    EXPECT_EQ(f.last_body(), uR"({"name":"Key","value":"x","volatile":true})");
    EXPECT_TRUE(f.client.removeProperty(u"Key", 50ms));
    EXPECT_EQ(f.last_topic(), u"SETTINGS_MANAGER_REMOVE_PROPERTY");
    EXPECT_EQ(f.last_body(), uR"({"name":"Key"})");

    // An empty list is enough from here on, as the bodies sent are under test and not the results.
    f.answer(uR"({"responses":[]})");
    Orvik::SettingsManager::ValueMap values;
    f.client.getProperties({u"a", u"b"}, values, 50ms);
    EXPECT_EQ(f.last_topic(), u"SettingsManager.GetProperties.Request");
    EXPECT_EQ(f.last_body(), uR"({"properties":[{"name":"a"},{"name":"b"}]})");
    f.client.getPropertiesByPrefix(u"p.", values, 50ms);
    // A prefix travels as a normal entry with isPrefix added; plain names leave that member out.
    EXPECT_EQ(f.last_body(), uR"({"properties":[{"name":"p.","isPrefix":true}]})");
    f.client.removeProperties({u"a"}, 50ms);
    EXPECT_EQ(f.last_topic(), u"SettingsManager.RemoveProperties.Request");
    EXPECT_EQ(f.last_body(), uR"({"properties":[{"name":"a"}]})");
    // The vector is spelled out to choose the list overload, since a bare string would choose the
    // one-prefix form.
    f.client.removePropertiesByPrefix(std::vector<std::u16string>{u"p."}, 50ms);
    EXPECT_EQ(f.last_body(), uR"({"properties":[{"name":"p.","isPrefix":true}]})");
    f.client.setVolatileProperties({{u"k", u"v"}}, 50ms);
    EXPECT_EQ(f.last_topic(), u"SettingsManager.SetProperties.Request");
    EXPECT_EQ(f.last_body(), uR"({"properties":[{"name":"k","value":"v","volatile":true}]})");
    // An empty list still asks, with an empty object.
    EXPECT_TRUE(f.client.getProperties({}, values, 50ms).empty());
    EXPECT_EQ(f.last_body(), u"{}");
}

TEST(SettingsManagerClient, TypedSetsWriteTheirText) {
    Fixture f;
    f.answer(uR"({"name":"K","status":true})");
    struct Case {
        // A function for each row, so that every row picks its overload by the type of the value
        // it passes. The two ways of writing a double differ: setProperty gives 0.1 and the
        // volatile form gives 0.100000. The 64-bit limits would show a detour through double,
        // which cannot hold 18446744073709551615 exactly. The raw text row guards against a
        // literal being taken as a bool, since a pointer converts to bool more readily than to a
        // string class.
        std::function<bool()> set;
        std::u16string text;
    } cases[] = {
        {[&] { return f.client.setProperty(u"K", 0.1, 50ms); }, u"0.1"},
        {[&] { return f.client.setVolatileProperty(u"K", 0.1, 50ms); }, u"0.100000"},
        {[&] { return f.client.setProperty(u"K", 1e20, 50ms); }, u"1e+20"},
        {[&] { return f.client.setProperty(u"K", 4294967295u, 50ms); }, u"4294967295"},
        {[&] { return f.client.setProperty(u"K", std::numeric_limits<std::uint64_t>::max(), 50ms); },
         u"18446744073709551615"},
        {[&] { return f.client.setProperty(u"K", std::numeric_limits<std::int64_t>::min(), 50ms); },
         u"-9223372036854775808"},
        {[&] { return f.client.setVolatileProperty(u"K", std::int32_t{-5}, 50ms); }, u"-5"},
        {[&] { return f.client.setProperty(u"K", true, 50ms); }, u"1"},
        {[&] { return f.client.setVolatileProperty(u"K", false, 50ms); }, u"0"},
        {[&] { return f.client.setProperty(u"K", u"raw text", 50ms); }, u"raw text"},
    };
    for (auto& c : cases) {
        EXPECT_TRUE(c.set());
        // The body is parsed and only its value compared, because the volatile member differs
        // between the rows.
        Orvik::JSONFormatter body;
        ASSERT_TRUE(body.parse(f.last_body()));
        std::u16string value;
        body.getString(u"value", value);
        EXPECT_EQ(value, c.text);
    }
}

TEST(SettingsManagerClient, TypedGetsConvertTextOrLeaveTheVariable) {
    Fixture f;
    std::u16string stored;
    // The script holds a reference to stored, so each row only has to assign its text before it
    // calls the client.
    f.bus->script = [&](const std::u16string&, const std::u16string&) {
        Orvik::JSONFormatter a;
        a.setString(u"name", u"K");
        // A matching name and a true status keep the earlier checks quiet, so a failure can only
        // come from converting the value.
        a.setBool(u"status", true);
        a.setString(u"value", stored);
        return Answer{a.toString()};
    };
    auto get_bool = [&](bool& v) { return f.client.getProperty(u"K", v, 50ms); };
    struct Case {
        std::u16string text;
        std::function<bool()> get;
        bool ok;
        // Looked up only when ok is false.
        std::u16string warning;
    };
    bool b = false;
    // The numbers start at 7, a value that no row converts to, so a write made by a failed read
    // would show.
    std::int32_t i32 = 7;
    std::uint32_t u32 = 7;
    std::int64_t i64 = 7;
    std::uint64_t u64 = 7;
    double d = 7;
    // Two kinds of failure: text that does not begin with a number, and a number the type cannot
    // hold.
    const std::u16string invalid = u"Conversion failed due to invalid arguments.";
    const std::u16string range = u"Conversion failed, out of range for destination type.";
    // Conversion skips leading blanks, reads the number and ignores what follows, so 12abc gives
    // 12. A bool is read as a number too: 2 is true, while the word true is invalid. For the
    // unsigned types -1 is out of range and does not wrap to the largest value. A lone minus sign
    // has no digits and is invalid, and 1e400 is beyond the largest double.
    Case cases[] = {
        {u"true", [&] { return get_bool(b); }, false, invalid},
        {u"2", [&] { return get_bool(b) && b; }, true, {}},
        {u" 1", [&] { return get_bool(b) && b; }, true, {}},
        {u"0", [&] { return get_bool(b) && !b; }, true, {}},
        {u"99999999999", [&] { return f.client.getProperty(u"K", i32, 50ms); }, false, range},
        {u"12abc", [&] { return f.client.getProperty(u"K", i32, 50ms) && i32 == 12; }, true, {}},
        {u"-2147483648", [&] { return f.client.getProperty(u"K", i32, 50ms) && i32 == INT32_MIN; }, true, {}},
        {u"-1", [&] { return f.client.getProperty(u"K", u32, 50ms); }, false, range},
        {u"4294967296", [&] { return f.client.getProperty(u"K", u32, 50ms); }, false, range},
        {u"+4294967295", [&] { return f.client.getProperty(u"K", u32, 50ms) && u32 == 4294967295u; }, true, {}},
        {u"-1", [&] { return f.client.getProperty(u"K", u64, 50ms); }, false, range},
        {u"18446744073709551616", [&] { return f.client.getProperty(u"K", u64, 50ms); }, false, range},
        {u"-9223372036854775808", [&] { return f.client.getProperty(u"K", i64, 50ms) && i64 == INT64_MIN; }, true, {}},
        {u"x", [&] { return f.client.getProperty(u"K", i64, 50ms); }, false, invalid},
        {u"-", [&] { return f.client.getProperty(u"K", i64, 50ms); }, false, invalid},
        {u"1e400", [&] { return f.client.getProperty(u"K", d, 50ms); }, false, range},
        {u" 2.5x", [&] { return f.client.getProperty(u"K", d, 50ms) && d == 2.5; }, true, {}},
    };
    for (auto& c : cases) {
        stored = c.text;
        // Undoes what the last row wrote; without it the 12 from 12abc would fail the check for
        // unchanged variables in a later row.
        i32 = 7, u32 = 7, i64 = 7, u64 = 7, d = 7;
        // Cleared for each row, or a warning left by an earlier one could satisfy this one.
        f.log.clear();
        // In the rows that succeed, get() also compares the converted value, so true means both
        // converted and correct.
        EXPECT_EQ(c.get(), c.ok) << utf8(c.text);
        if (!c.ok) {
            EXPECT_TRUE(f.log.has(c.warning)) << utf8(c.text) << "\n" << f.log.dump();
            EXPECT_TRUE(i32 == 7 && u32 == 7 && i64 == 7 && u64 == 7 && d == 7) << utf8(c.text);
        }
    }
}

TEST(SettingsManagerClient, AnswersAreCheckedBeforeTheyAreBelieved) {
    Fixture f;
    // Has to survive each failed read below, including those whose answer offers the value x.
    std::u16string v = u"keep";
    struct Case {
        // Names must match in case as well: key is refused for Key. A false status on a get is an
        // ordinary answer and logs nothing, but a status that is not a bool is a warning. A
        // refused request is logged with the status name and its decimal number, so 0x8000000E
        // appears as 2147483662. The last two rows have a perfect body, so only the sender check
        // can reject them.
        Answer answer;
        std::u16string warning;  // empty: none expected
    } cases[] = {
        {{uR"({"name":"Other","status":true,"value":"x"})"},
         u"Response property name (Other) does not match expected property name (Key)."},
        {{uR"({"name":"key","status":true,"value":"x"})"},
         u"Response property name (key) does not match expected property name (Key)."},
        {{uR"({"status":true,"value":"x"})"}, u"Failed to read settings manager response property name."},
        {{uR"({"name":"Key","status":false,"value":"x"})"}, u""},
        {{uR"({"name":"Key","status":"yes","value":"x"})"}, u"Failed to read settings manager response status."},
        {{uR"({"name":"Key","status":true,"value":5})"}, u"Failed to read settings manager response value."},
        {{uR"(["Key"])"}, u"Failed to parse settings manager response message. Returning."},
        {{u"{", Reply::READY}, u"Failed to parse settings manager response message. Returning."},
        {{u"", Reply::TIMED_OUT}, u"Property request timed out. Returning."},
        {{u"", Reply::DATA_ERROR}, u"Property request failed with DATA_ERROR. Returning."},
        {{u"", Reply::READY, Orvik::MODULE_STATUS_NO_SUBSCRIBERS},
         u"Failed to make get property request. Error code: MODULE_STATUS_NO_SUBSCRIBERS(2147483662)"},
        // The right shape from the wrong sender: a root process without the service name,
        // and a user who claimed the name (the bus never flags that as the service).
        {{uR"({"name":"Key","status":true,"value":"x"})", Reply::READY, 0, ""},
         u"Ignoring a settings manager answer from an unexpected sender (uid=0 pid=1 service=\"\")."},
        {{uR"({"name":"Key","status":true,"value":"x"})", Reply::READY, 0, "settings manager", 1000},
         u"Ignoring a settings manager answer from an unexpected sender (uid=1000 pid=1 service=\"settings manager\")."},
    };
    for (auto& c : cases) {
        // Refers to the current row, so it must not be called after the loop; a new script is set
        // before the next request.
        f.bus->script = [&](const std::u16string&, const std::u16string&) { return c.answer; };
        f.log.clear();
        EXPECT_FALSE(f.client.getProperty(u"Key", v, 50ms)) << utf8(c.answer.body);
        EXPECT_EQ(v, u"keep");
        if (c.warning.empty())
            EXPECT_TRUE(f.log.lines().empty()) << f.log.dump();
        else
            EXPECT_TRUE(f.log.has(c.warning)) << utf8(c.warning) << "\n" << f.log.dump();
    }
    // The lines name the step that wrote them.
    f.bus->script = [](const std::u16string&, const std::u16string&) { return Answer{u"", Reply::TIMED_OUT}; };
    f.log.clear();
    f.client.getProperty(u"Key", v, 50ms);
    // One line and no more: the step that waits for the reply reports the timeout, and getProperty
    // does not report it again.
    ASSERT_EQ(f.log.lines().size(), 1u);
    EXPECT_EQ(f.log.lines()[0].function, u"Orvik::SettingsManagerClient::Impl::getSettingPropertyResponse");

    // A member the client does not know is ignored, so an answer with more in it is still
    // accepted.
    f.answer(uR"({"name":"Key","status":true,"value":"v","extra":[1]})");
    EXPECT_TRUE(f.client.getProperty(u"Key", v, 50ms));
    EXPECT_EQ(v, u"v");

    // Sets and removes read the status; a false one is a warning.
    f.answer(uR"({"name":"Key","status":false})");
    // The same answer serves the set and the remove, as neither needs a value in it. Unlike a get,
    // both log a false status.
    EXPECT_FALSE(f.client.setProperty(u"Key", u"x", 50ms));
    EXPECT_TRUE(f.log.has(u"Settings Manager failed to set property value."));
    EXPECT_FALSE(f.client.removeProperty(u"Key", 50ms));
    EXPECT_TRUE(f.log.has(u"Settings Manager failed to remove property."));
}

TEST(SettingsManagerClient, ListAnswers) {
    Fixture f;
    // Filled beforehand to show that a get adds to the caller's map and does not clear it.
    Orvik::SettingsManager::ValueMap values{{u"kept", u"old"}};
    f.answer(uR"({"responses":[{"name":"a","status":true,"value":"1"},{"name":"b","status":false},
                 {"name":"z","status":true,"value":"9"},{"status":true},{"name":"c","status":true}]})");
    // The name a is asked for twice but has one entry in the result. The answer says true for c
    // yet gives no value, so c counts as failed; z was not asked for and is left out of both maps.
    auto status = f.client.getProperties({u"a", u"b", u"c", u"a"}, values, 50ms);
    EXPECT_EQ(status, (Orvik::SettingsManager::StatusMap{{u"a", true}, {u"b", false}, {u"c", false}}));
    EXPECT_EQ(values, (Orvik::SettingsManager::ValueMap{{u"kept", u"old"}, {u"a", u"1"}}));
    EXPECT_TRUE(f.log.has(u"Received an unexpected setting property. Name: z."));
    EXPECT_TRUE(f.log.has(u"Failed to read settings property response name."));
    EXPECT_TRUE(f.log.has(u"Failed to read settings manager response value."));

    // No "responses": an empty list.
    f.answer(u"{}");
    // Emptied so that the check below speaks only of the next two calls.
    values.clear();
    // A name the answer does not mention is reported as false instead of being left out.
    EXPECT_EQ(f.client.getProperties({u"a"}, values, 50ms), (Orvik::SettingsManager::StatusMap{{u"a", false}}));
    // With no names to report on, the prefix form returns true when the answer could be read, even
    // if it found nothing.
    EXPECT_TRUE(f.client.getPropertiesByPrefix(u"p", values, 50ms));
    EXPECT_TRUE(values.empty());
    // Not an array: nothing read.
    f.answer(uR"({"responses":{"name":"a"}})");
    EXPECT_FALSE(f.client.getPropertiesByPrefix(u"p", values, 50ms));

    // Prefix gets take only names under a prefix asked for (the service compares names
    // without regard to case).
    f.log.clear();
    // SCAN.b fits the prefix Scan. when case is ignored and keeps the spelling of the answer as
    // its key. Sca is shorter than the prefix and is refused, as is Other.C.
    f.answer(uR"({"responses":[{"name":"Scan.A","status":true,"value":"1"},{"name":"SCAN.b","status":true,"value":"2"},
                 {"name":"Other.C","status":true,"value":"3"},{"name":"Sca","status":true,"value":"4"}]})");
    EXPECT_TRUE(f.client.getPropertiesByPrefix(u"Scan.", values, 50ms));
    EXPECT_EQ(values, (Orvik::SettingsManager::ValueMap{{u"Scan.A", u"1"}, {u"SCAN.b", u"2"}}));
    EXPECT_TRUE(f.log.has(u"Received an unexpected setting property. Name: Other.C."));
    EXPECT_TRUE(f.log.has(u"Received an unexpected setting property. Name: Sca."));

    // A list request that times out: every name false and the list warning.
    f.bus->script = [](const std::u16string&, const std::u16string&) { return Answer{u"", Reply::TIMED_OUT}; };
    // The values map is not looked at here: on a timeout the statuses alone tell the caller that
    // nothing was read.
    EXPECT_EQ(f.client.getProperties({u"a"}, values, 50ms), (Orvik::SettingsManager::StatusMap{{u"a", false}}));
    EXPECT_TRUE(f.log.has(u"Property list request timed out. Returning."));
    EXPECT_EQ(f.client.removeProperties({u"a"}, 50ms), (Orvik::SettingsManager::StatusMap{{u"a", false}}));
    // The get names the timeout in words, while the remove logs the status it stands for:
    // 2147483661 is 0x8000000D.
    EXPECT_TRUE(f.log.has(u"Failed to parse remove properties response. Error code: MODULE_STATUS_TIMEOUT(2147483661)"));
}

TEST(SettingsManagerClient, RemovesAndSetsByList) {
    Fixture f;
    // This one answer serves three calls, which judge it differently: by the names asked for, by a
    // list of prefixes, and by a single prefix.
    f.answer(uR"({"responses":[{"name":"p.a","status":true},{"name":"p.b","status":false},{"name":"q","status":true}]})");
    auto removed = f.client.removeProperties({u"p.a", u"p.b"}, 50ms);
    EXPECT_EQ(removed, (Orvik::SettingsManager::StatusMap{{u"p.a", true}, {u"p.b", false}}));
    auto failed = f.log.with(u"Settings Manager failed to remove property. Property Name: p.b");
    // Must stop the test when the count is wrong, since the lines below read the first element.
    ASSERT_EQ(failed.size(), 1u);
    // The warning is logged under the public method, unlike the timeout of a single get, which is
    // logged under Impl.
    EXPECT_EQ(failed[0].function, u"Orvik::SettingsManagerClient::removeProperties");
    EXPECT_EQ(failed[0].file, u"SettingsManagerClient");
    EXPECT_TRUE(f.log.has(u"Received unexpected setting property. Name: q."));
    // By prefix: the answer's own names count; the one-prefix form wants the prefix itself.
    auto by_prefix = f.client.removePropertiesByPrefix(std::vector<std::u16string>{u"p."}, 50ms);
    // The prefix asked for has an entry of its own, false here because no answer bears that name.
    // The failed p.b gets no entry at all, so a caller cannot learn of that failure from the map.
    EXPECT_EQ(by_prefix, (Orvik::SettingsManager::StatusMap{{u"p.", false}, {u"p.a", true}, {u"q", true}}));
    // False although p.a was removed: this form returns the entry for the prefix itself, and the
    // answer has none until the next script supplies it.
    EXPECT_FALSE(f.client.removePropertiesByPrefix(u"p.", 50ms));
    f.answer(uR"({"responses":[{"name":"p.","status":true}]})");
    EXPECT_TRUE(f.client.removePropertiesByPrefix(u"p.", 50ms));

    f.answer(uR"({"responses":[{"name":"a","status":true},{"name":"b","status":false},{"name":"x","status":true},
                 {"name":"c"}]})");
    // Traced by name: a succeeds, b is refused with a warning, x was not asked for and is dropped,
    // and c has no status, which counts as false.
    auto set = f.client.setProperties({{u"a", u"1"}, {u"b", u"2"}, {u"c", u"3"}}, 50ms);
    EXPECT_EQ(set, (Orvik::SettingsManager::StatusMap{{u"a", true}, {u"b", false}, {u"c", false}}));
    EXPECT_TRUE(f.log.has(u"Settings Manager failed to set property value. Property Name: b"));
    EXPECT_TRUE(f.log.has(u"Received unexpected setting property response. Name: x."));
    EXPECT_TRUE(f.log.has(u"Failed to read settings manager response status. Property Name: c"));
    f.bus->script = [](const std::u16string&, const std::u16string&) {
        return Answer{u"", Reply::READY, Orvik::MODULE_STATUS_APP_SERVICE_UNAVAILABLE};
    };
    f.log.clear();
    // When the request itself is refused, each name still gets a false entry, so the map has the
    // same keys as after an answer.
    EXPECT_EQ(f.client.setProperties({{u"a", u"1"}}, 50ms), (Orvik::SettingsManager::StatusMap{{u"a", false}}));
    EXPECT_TRUE(f.log.has(u"Failed to make set properties request. Error code: MODULE_STATUS_APP_SERVICE_UNAVAILABLE("
                          u"2147483667)"));
    // The refusal is logged twice: first with its code by the step that made the request, then in
    // general terms for the whole call.
    EXPECT_TRUE(f.log.has(u"Failed to set properties. Unable to make request."));
}

TEST(SettingsNotifications, NotifyPatternsSelectExactlyTheirName) {
    // The dots of the topic prefix are escaped as well as the name, and the anchors close off both
    // ends.
    EXPECT_EQ(SettingsManagerClient::notifyPattern(u"SettingsManager.Notify.Set.", u"Foo"),
              u"^SettingsManager\\.Notify\\.Set\\.Foo$");
    struct Case {
        // Each miss depends on one part of the pattern: FooBar on the closing anchor,
        // XSettingsManager on the opening one, and a_b on the escaped dot, which would otherwise
        // match an underscore. The row of punctuation must match itself literally. The accented
        // row shows that letter case counts outside ASCII too.
        std::u16string name, topic;
        bool hit;
    } cases[] = {
        {u"Foo", u"SettingsManager.Notify.Set.Foo", true},
        {u"Foo", u"SettingsManager.Notify.Set.FooBar", false},
        {u"Foo", u"XSettingsManager.Notify.Set.Foo", false},
        {u"a.b", u"SettingsManager.Notify.Set.a_b", false},
        {u"a.b", u"SettingsManager.Notify.Set.a.b", true},
        {u"x(y)*[z]{1}|^$\\/+?", u"SettingsManager.Notify.Set.x(y)*[z]{1}|^$\\/+?", true},
        {u"caf\u00e9", u"SettingsManager.Notify.Set.CAF\u00c9", false},
    };
    for (auto& c : cases) {
        const auto pattern = SettingsManagerClient::notifyPattern(u"SettingsManager.Notify.Set.", c.name);
        auto re = host::text::Regex::compile(std::u16string_view(pattern));
        // A name that broke the pattern would fail here, before the result is used.
        ASSERT_TRUE(re) << utf8(pattern);
        EXPECT_EQ(re->search(c.topic) == host::text::RegexStatus::matched, c.hit) << utf8(c.name) << " " << utf8(c.topic);
    }
}

TEST(SettingsNotifications, SubscriptionsAndHandlers) {
    Fixture f;
    // Both callbacks add to names, so its size counts set and delete notices together.
    std::vector<std::u16string> names, values;
    auto on_name = [&](const std::u16string& n) { names.push_back(n); };
    auto on_value = [&](const std::u16string& n, const std::u16string& v) {
        names.push_back(n);
        values.push_back(v);
    };
    // Empty names subscribe and send nothing.
    EXPECT_TRUE(f.client.subscribeNotifySet(on_value, u""));
    EXPECT_TRUE(f.client.unsubscribeNotifySet(u""));
    EXPECT_TRUE(f.client.subscribeNotifyDelete(on_name, u""));
    // The calls above returned true, so the bus must be inspected to see that nothing was sent to
    // it.
    EXPECT_TRUE(f.bus->subs.empty());
    EXPECT_TRUE(f.bus->unsubscribed.empty());

    ASSERT_TRUE(f.client.subscribePropertySet(on_name, u"Alpha"));
    // All properties share this topic, so the client itself compares the name in the body. The
    // callback passed to the bus still runs for alpha and answers success; only the user's
    // callback is skipped.
    EXPECT_EQ(f.bus->notify(u"SETTINGS_MANAGER_PROPERTY_SET", uR"({"name":"alpha"})"),
              std::vector<MODULE_STATUS>{0u});
    EXPECT_TRUE(names.empty());
    f.bus->notify(u"SETTINGS_MANAGER_PROPERTY_SET", uR"({"name":"Alpha","other":1})");
    EXPECT_EQ(names, std::vector<std::u16string>{u"Alpha"});
    // This subscription has no name, so it lets any property through, and it stays active for the
    // malformed notices near the end.
    ASSERT_TRUE(f.client.subscribePropertyRemoved(on_name));
    f.bus->notify(u"SETTINGS_MANAGER_PROPERTY_REMOVED", uR"({"name":"any"})");
    EXPECT_EQ(names.back(), u"any");

    names.clear();
    ASSERT_TRUE(f.client.subscribeNotifySet(on_value, u"Foo"));
    // Here the property name is part of the topic, so the pattern on the bus does the choosing:
    // the empty result means that nothing was called.
    EXPECT_TRUE(f.bus->notify(u"SettingsManager.Notify.Set.FooBar", uR"({"name":"FooBar","value":"1"})").empty());
    f.bus->notify(u"SettingsManager.Notify.Set.Foo", uR"({"name":"Foo","value":"2"})");
    EXPECT_EQ(names, std::vector<std::u16string>{u"Foo"});
    EXPECT_EQ(values, std::vector<std::u16string>{u"2"});
    // A Set notice needs a value; a Delete notice only a name.
    EXPECT_EQ(f.bus->notify(u"SettingsManager.Notify.Set.Foo", uR"({"name":"Foo"})"),
              std::vector<MODULE_STATUS>{Orvik::MODULE_STATUS_DATA_ERROR});
    // The name could be read, but the callback is not run with half a notice, which the count of
    // names below confirms.
    EXPECT_TRUE(f.log.has(u"Failed to read setting value."));
    ASSERT_TRUE(f.client.subscribeNotifyDelete(on_name, u"Foo"));
    // Subscribed a second time on purpose: both share one alias, and each must answer the notice.
    ASSERT_TRUE(f.client.subscribeNotifyDelete(on_name, u"Foo"));
    EXPECT_EQ(f.bus->notify(u"SettingsManager.Notify.Delete.Foo", uR"({"name":"Foo"})"),
              (std::vector<MODULE_STATUS>{0u, 0u}));
    // One from the set notice with a value and two from the delete notice.
    EXPECT_EQ(names.size(), 3u);
    // One unsubscribe removes both under the alias.
    EXPECT_TRUE(f.client.unsubscribeNotifyDelete(u"Foo"));
    // The client uses the pattern itself as the alias, so unsubscribing needs only the name, from
    // which the same pattern is built again.
    EXPECT_EQ(f.bus->unsubscribed.back(), u"^SettingsManager\\.Notify\\.Delete\\.Foo$");
    EXPECT_TRUE(f.bus->notify(u"SettingsManager.Notify.Delete.Foo", uR"({"name":"Foo"})").empty());
    EXPECT_TRUE(f.client.unsubscribeNotifySet(u"Foo"));
    // The value 3 reaches nobody, as the set subscription is gone too.
    EXPECT_TRUE(f.bus->notify(u"SettingsManager.Notify.Set.Foo", uR"({"name":"Foo","value":"3"})").empty());

    // Notices that cannot be read, or that come from anyone but the settings manager.
    names.clear();
    // Answered by the unnamed removal subscription made earlier; a body that cannot be parsed is a
    // data error.
    EXPECT_EQ(f.bus->notify(u"SETTINGS_MANAGER_PROPERTY_REMOVED", u"{not json"),
              std::vector<MODULE_STATUS>{Orvik::MODULE_STATUS_DATA_ERROR});
    EXPECT_TRUE(f.log.has(u"Failed to parse setting property data."));
    // Valid JSON this time, but the name is a number. The status is the same and the log line
    // differs.
    EXPECT_EQ(f.bus->notify(u"SETTINGS_MANAGER_PROPERTY_REMOVED", uR"({"name":5})"),
              std::vector<MODULE_STATUS>{Orvik::MODULE_STATUS_DATA_ERROR});
    EXPECT_TRUE(f.log.has(u"Failed to read setting property name."));
    // The body is well formed, so the sender alone causes this refusal, and it has a status of its
    // own.
    EXPECT_EQ(f.bus->notify(u"SETTINGS_MANAGER_PROPERTY_REMOVED", uR"({"name":"x"})", "someone"),
              std::vector<MODULE_STATUS>{Orvik::MODULE_STATUS_APP_SERVICE_UNAUTHORIZED});
    EXPECT_EQ(f.log.with(u"Ignoring a settings notice from an unexpected sender").size(), 1u);
    EXPECT_TRUE(names.empty());

    // An empty callback answers success to everything and reads nothing.
    EXPECT_EQ(SettingsManagerClient::onPropertyNotify(nullptr, nullptr, nullptr), Orvik::MODULE_STATUS_SUCCESS);
    // The open brace and the empty service name would each be refused, so success shows that the
    // callback is tested before the message is looked at. The call above passes a null message for
    // the same reason.
    EXPECT_EQ(SettingsManagerClient::onPropertyNotifySet(stamped(u"t", u"{", ""), nullptr),
              Orvik::MODULE_STATUS_SUCCESS);
}

}  // namespace settings_manager_client_test
