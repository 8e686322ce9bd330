/*
 * Drives MessageBusClient against a fake bus shim that records what the client subscribes,
 * publishes and requests, and that can deliver messages, answer requests or refuse calls. The
 * tests follow subscriptions from alias to delivery, replies from request index to Reply status,
 * and messages dispatched directly without the bus. Log lines are checked as part of the
 * behaviour, so a changed wording fails here. Several tests destroy the client while the shim or a
 * Reply is still held, to check what happens to pending work and remaining subscriptions.
 */
#include <future>

#include "platform/messaging/tests/messaging_fakes.h"

namespace message_bus_client_test {

using namespace messaging_fakes;
using Orvik::Message;
using Orvik::MessageHeader;
using Orvik::Reply;

// Makes a callback that adds one to n per delivery and reports success. It keeps a reference, so n
// must stay alive as long as messages can be delivered.
Orvik::MessageBus::Callback counting(std::atomic<int>& n) {
    return [&n](Message::Ptr_t) {
        ++n;
        return Orvik::MODULE_STATUS_SUCCESS;
    };
}

TEST(MessageBusClient, SessionIdIsReadOnceAndLogged) {
    // Created before the client, because the session line is logged while the client is
    // constructed.
    LogWatch log;
    FakeBusClient ok(3);
    EXPECT_EQ(ok.client->sessionId(), 3u);
    EXPECT_TRUE(log.has(u"Found session id 3 for process 4242"));
    // nullopt makes the session lookup fail. The client still works, with session 0, which also
    // switches session filtering off.
    FakeBusClient failed(std::nullopt);
    EXPECT_EQ(failed.client->sessionId(), 0u);
    auto lines = log.with(u"Failed to get the session id");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, u"Failed to get the session id for process 4242 - defaulting to 0");
    EXPECT_EQ(lines[0].level, 4u);
    EXPECT_EQ(lines[0].file, u"MessageBusClient");
    EXPECT_EQ(lines[0].function, u"Orvik::MessageBusClient::MessageBusClient");
}

TEST(MessageBusClient, AliasesHoldEverySubscriptionMadeUnderThem) {
    FakeBusClient bus;
    LogWatch log;
    std::atomic<int> n{0};
    ASSERT_EQ(bus.client->subscribe(u"Topic", u"alias", counting(n)), Orvik::MODULE_STATUS_SUCCESS);
    ASSERT_EQ(bus.client->subscribe(u"Topic", u"alias", counting(n)), Orvik::MODULE_STATUS_SUCCESS);
    ASSERT_EQ(bus.client->subscribeFilter(u"^To", u"alias", counting(n)), Orvik::MODULE_STATUS_SUCCESS);
    ASSERT_EQ(bus.client->subscribe(u"Other", counting(n)), Orvik::MODULE_STATUS_SUCCESS);  // alias = name
    // Two of the three subscriptions under the alias were made for this name and count here; the
    // pattern ^To adds nothing to this delivery.
    bus.shim->deliver(u"Topic", Message::create(u"Topic", u"s", u""));
    EXPECT_EQ(n, 2);
    EXPECT_EQ(bus.client->unsubscribe(u"alias"), Orvik::MODULE_STATUS_SUCCESS);
    EXPECT_EQ(bus.shim->unsubscribed, (std::vector<std::uint32_t>{1, 2, 3}));  // names, then patterns
    // The one left is Other, whose alias is its own name.
    EXPECT_EQ(bus.shim->live_subscriptions(), 1u);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    // An unknown alias: a warning and success.
    EXPECT_EQ(bus.client->unsubscribe(u"nobody"), Orvik::MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(log.has(u"Subscription not found. Alias: nobody."));
    // The client's end removes what is left.
    bus.client.reset();
    // The fake shim outlives the client, so the clean-up done by the client's destructor can be
    // read from it.
    EXPECT_EQ(bus.shim->live_subscriptions(), 0u);
    EXPECT_EQ(bus.shim->unregistered, 1);
}

TEST(MessageBusClient, RefusedSubscriptionsLeaveAnEmptyAlias) {
    LogWatch log;
    FakeBusClient bus;
    std::atomic<int> n{0};
    // The client asks the module and is turned down. It reports failure, but the alias entry it
    // made for the attempt remains.
    bus.shim->refuse_subscriptions = true;
    EXPECT_EQ(bus.client->subscribe(u"Name", u"Alias", counting(n)), Orvik::MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(log.has(u"Failed to subscribe. Alias: Alias Message name: Name")) << log.dump();
    EXPECT_EQ(bus.client->subscribeFilter(u"P.*", u"Alias", counting(n)), Orvik::MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(log.has(u"Failed to subscribeFilter. Alias: Alias Message nameRegex: P.*"));
    log.clear();
    EXPECT_EQ(bus.client->unsubscribe(u"Alias"), Orvik::MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(bus.shim->unsubscribed.empty());
    EXPECT_TRUE(log.lines().empty()) << log.dump();  // the entry was there, empty

    // A pattern that is no regular expression never reaches the module nor the table.
    bus.shim->refuse_subscriptions = false;
    // The group in a(b is not closed. The expression is checked before the module is called, so
    // the status is a bad parameter and not the general failure seen above.
    EXPECT_EQ(bus.client->subscribeFilter(u"a(b", u"bad", counting(n)), Orvik::MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(bus.shim->subscribed.empty());
    auto lines = log.with(u"subscribeFilter failed. Regex error with regex \"a(b\" [caught: ");
    EXPECT_EQ(lines.size(), 1u) << log.dump();
    log.clear();
    bus.client->unsubscribe(u"bad");
    // The warning proves that no alias entry was made, in contrast to a subscription refused by
    // the module, whose unsubscribe is silent.
    EXPECT_TRUE(log.has(u"Subscription not found. Alias: bad."));
}

TEST(MessageBusClient, SessionFilterDropsOtherSessions) {
    std::atomic<int> n{0};
    FakeBusClient three(3);
    // This client is in session 3. A message from session 5 is dropped, while one from session 3
    // and one from session 0 pass, so the count reaches 2.
    ASSERT_EQ(three.client->subscribeInSession(u"T", counting(n)), Orvik::MODULE_STATUS_SUCCESS);
    three.shim->deliver(u"T", stamped(u"T", u"", "", 1000, 5));
    EXPECT_EQ(n, 0);
    three.shim->deliver(u"T", stamped(u"T", u"", "", 1000, 3));
    three.shim->deliver(u"T", stamped(u"T", u"", "", 1000, 0));
    EXPECT_EQ(n, 2);
    // A header the module handed over as version 1 is rebuilt as version 2, session 0.
    MessageHeader v1 = *stamped(u"T", u"", "", 1000, 5)->getHeader();
    v1.version = 1;
    v1.total_length = 200;
    EXPECT_EQ(Orvik::MessageBusShimImpl::deliveryEntry(three.shim->subscribed[0].context, &v1, u"T", u"s", u""),
              Orvik::MODULE_STATUS_SUCCESS);
    EXPECT_EQ(n, 3);

    // Session 0: no filter at all, every session passes.
    FakeBusClient zero(0);
    std::atomic<int> z{0};
    // Uses the pattern form to show that it treats session 0 the same way: the message from
    // session 5 arrives.
    ASSERT_EQ(zero.client->subscribeFilterInSession(u"T", counting(z)), Orvik::MODULE_STATUS_SUCCESS);
    zero.shim->deliver(u"T", stamped(u"T", u"", "", 1000, 5));
    EXPECT_EQ(z, 1);
}

TEST(MessageBusClient, RepliesArePublishedWithANonReplyCopy) {
    FakeBusClient bus;
    LogWatch log;
    // A null message is refused with a status alone; nothing is logged.
    EXPECT_EQ(bus.client->publish(nullptr), Orvik::MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(log.lines().empty());

    auto reply = Message::create(u"R", u"s", u"");
    // Bit 0 marks the message as a reply. That makes the client publish twice: first the reply
    // with its route, then a copy that ordinary subscribers can receive.
    MessageHeader::setFlag(reply->getHeader(), 0);
    reply->getHeader()->reply_route = 77;
    ASSERT_EQ(bus.client->publishEx(reply), Orvik::MODULE_STATUS_SUCCESS);
    ASSERT_EQ(bus.shim->published.size(), 2u);
    // 0x11 is bit 0 (reply) plus bit 4 (already copied). The copy has 0x10: bit 0 is cleared and
    // the route is reset to 0, while bit 4 stays so that the copy is not copied again.
    EXPECT_EQ(bus.shim->published[0].flags, 0x11u);
    EXPECT_EQ(bus.shim->published[0].route, 77u);
    EXPECT_EQ(bus.shim->published[1].flags, 0x10u);
    EXPECT_EQ(bus.shim->published[1].route, 0u);
    EXPECT_TRUE(bus.shim->published[1].second_form);
    // Already copied (bit 4), or published once (bit 3): one publish.
    for (unsigned extra : {3u, 4u}) {
        bus.shim->published.clear();
        auto once = Message::create(u"R", u"s", u"");
        MessageHeader::setFlag(once->getHeader(), 0);
        MessageHeader::setFlag(once->getHeader(), extra);
        ASSERT_EQ(bus.client->publish(once), Orvik::MODULE_STATUS_SUCCESS);
        EXPECT_EQ(bus.shim->published.size(), 1u) << extra;
    }
    // A failed copy only warns, with its own status.
    bus.shim->published.clear();
    // Results are used in order: the reply itself succeeds and its copy times out. The caller gets
    // the first result, so the copy's failure is visible in the log alone.
    bus.shim->publish_results = {Orvik::MODULE_STATUS_SUCCESS, Orvik::MODULE_STATUS_TIMEOUT};
    auto again = Message::create(u"R", u"s", u"");
    MessageHeader::setFlag(again->getHeader(), 0);
    EXPECT_EQ(bus.client->publish(again), Orvik::MODULE_STATUS_SUCCESS);
    auto warn = log.with(u"non-reply copy");
    ASSERT_EQ(warn.size(), 1u);
    // The log prints statuses in decimal; 2147483661 is 0x8000000D, the timeout status queued for
    // the copy.
    EXPECT_EQ(warn[0].text, u"Failed to publish non-reply copy of the message. Error code 2147483661.");
    EXPECT_EQ(warn[0].level, 2u);
    // A failed first publish: its status, no copy, bit 4 stays.
    bus.shim->published.clear();
    bus.shim->publish_results = {Orvik::MODULE_STATUS_INVALID_BUFFER_SIZE};
    auto big = Message::create(u"R", u"s", u"");
    MessageHeader::setFlag(big->getHeader(), 0);
    EXPECT_EQ(bus.client->publish(big), Orvik::MODULE_STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(bus.shim->published.size(), 1u);
    // Bit 4 is set before the first publish and not taken back on failure. Publishing the same
    // message object again would therefore send no non-reply copy.
    EXPECT_TRUE(MessageHeader::isFlagSet(big->getHeader(), 4));
    EXPECT_TRUE(log.has(u"Failed to publish message. Error code 2147483653."));
}

TEST(MessageBusClient, RepliesMatchTheirRequestsByIndex) {
    FakeBusClient bus;
    std::shared_ptr<Reply> first, second;
    // Requests are numbered from 0 in the order they are made, and the module hands that index
    // back with its answer.
    ASSERT_EQ(bus.client->request(Message::create(u"Q", u"", u"1"), first, 5000ms), Orvik::MODULE_STATUS_SUCCESS);
    ASSERT_EQ(bus.client->requestEx(Message::create(u"Q", u"", u"2"), second, 5000ms), Orvik::MODULE_STATUS_SUCCESS);
    ASSERT_EQ(bus.shim->requested.size(), 2u);
    EXPECT_EQ(bus.shim->requested[0].index, 0u);
    EXPECT_EQ(bus.shim->requested[1].index, 1u);
    EXPECT_FALSE(bus.shim->requested[0].second_form);
    EXPECT_TRUE(bus.shim->requested[1].second_form);
    EXPECT_EQ(bus.shim->requested[1].timeout, 5000ms);

    auto answer = Message::create(u"A", u"", u"two");
    // The second request is answered first, so matching by arrival order would complete the wrong
    // Reply.
    EXPECT_EQ(bus.shim->answer(1, answer, Orvik::MODULE_STATUS_SUCCESS), Orvik::MODULE_STATUS_SUCCESS);
    EXPECT_EQ(second->getStatus(), Reply::READY);
    EXPECT_EQ(second->getMessage()->getUserData(), u"two");
    // A wait of zero just looks at the state, so the test does not block on the unanswered
    // request.
    EXPECT_EQ(first->waitFor(0ms), Reply::PENDING);
    // A second answer for the same index: not found.
    LogWatch log;
    // The first answer removed index 1 from the pending table, so the same index cannot complete a
    // Reply twice.
    EXPECT_EQ(bus.shim->answer(1, answer, Orvik::MODULE_STATUS_SUCCESS), Orvik::MODULE_STATUS_NOT_FOUND);
    EXPECT_TRUE(log.has(u"Reply index not found. Returning"));
}

TEST(MessageBusClient, FailedRepliesAndRefusedRequests) {
    LogWatch log;
    FakeBusClient bus;
    std::shared_ptr<Reply> timed, failed, empty;
    // The long time-outs make an accidental wait obvious: if an answer did not complete its Reply,
    // getStatus would block far beyond the 10 seconds allowed below.
    bus.client->request(Message::create(u"Q", u"", u""), timed, 60000ms);
    bus.client->request(Message::create(u"Q", u"", u""), failed, 60000ms);
    bus.client->request(Message::create(u"Q", u"", u""), empty, 60000ms);
    auto start = std::chrono::steady_clock::now();
    // A timeout status gives TIMED_OUT and another failure gives DATA_ERROR. Success without a
    // message is also DATA_ERROR, since there is nothing to hand to the caller.
    bus.shim->answer(0, nullptr, Orvik::MODULE_STATUS_TIMEOUT);
    bus.shim->answer(1, nullptr, Orvik::MODULE_STATUS_APP_SERVICE_UNAVAILABLE);
    bus.shim->answer(2, nullptr, Orvik::MODULE_STATUS_SUCCESS);
    EXPECT_EQ(timed->getStatus(), Reply::TIMED_OUT);
    EXPECT_EQ(failed->getStatus(), Reply::DATA_ERROR);
    EXPECT_EQ(empty->getStatus(), Reply::DATA_ERROR);
    EXPECT_EQ(empty->getMessage(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // none waited for its deadline

    // Refused by the module: its status, the out parameter untouched, the index used up.
    bus.shim->request_result = Orvik::MODULE_STATUS_NO_SUBSCRIBERS;
    // Starts out pointing at another Reply, so that both an overwrite and a reset to null would be
    // noticed.
    std::shared_ptr<Reply> untouched = timed;
    EXPECT_EQ(bus.client->request(Message::create(u"Q", u"", u""), untouched, 100ms),
              Orvik::MODULE_STATUS_NO_SUBSCRIBERS);
    EXPECT_EQ(untouched, timed);
    EXPECT_TRUE(log.has(u"Failed to make request. Error code 2147483662."));
    bus.shim->request_result = Orvik::MODULE_STATUS_SUCCESS;
    std::shared_ptr<Reply> next;
    bus.client->request(Message::create(u"Q", u"", u""), next, 100ms);
    // Indexes 0 to 2 were answered and 3 went to the refused request, so the next one is 4.
    // Numbers are not given out again after a refusal.
    EXPECT_EQ(bus.shim->requested.back().index, 4u);
    // An empty message is refused by the module's shim as a bad parameter.
}

TEST(MessageBusClient, ReplyObjectStates) {
    LogWatch log;
    FakeBusClient bus;
    std::shared_ptr<Reply> r;
    // With a time-out of 0 ms the deadline is just the extra second, which keeps the test short.
    bus.client->request(Message::create(u"Q", u"", u""), r, 0ms);
    // Nothing answered: PENDING without waiting, TIMED_OUT at the time-out plus a second.
    EXPECT_EQ(r->waitFor(0ms), Reply::PENDING);
    // A waitFor that runs out logs a line but does not settle the state; the Reply can still
    // become ready later.
    EXPECT_TRUE(log.has(u"Reply waitFor timed out. Returning."));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r->getStatus(), Reply::TIMED_OUT);
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound is below one second to leave room for time already spent since the request
    // and for timer precision. The upper bound is generous for slow machines.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(log.has(u"Reply future did not get fulfilled on time. Returning."));
    // A late answer: getStatus keeps TIMED_OUT, waitFor takes it.
    EXPECT_EQ(r->getMessage(), nullptr);
    bus.shim->answer(0, Message::create(u"A", u"", u"late"), Orvik::MODULE_STATUS_SUCCESS);
    // Once getStatus has settled on TIMED_OUT it keeps that result. waitFor looks at the answer
    // again and turns the state to READY, after which the message can be read.
    EXPECT_EQ(r->getStatus(), Reply::TIMED_OUT);
    EXPECT_EQ(r->waitFor(0ms), Reply::READY);
    EXPECT_EQ(r->getMessage()->getUserData(), u"late");

    // getMessage before any evaluation is empty even when the reply is in.
    std::shared_ptr<Reply> early;
    bus.client->request(Message::create(u"Q", u"", u""), early, 5000ms);
    bus.shim->answer(1, Message::create(u"A", u"", u""), Orvik::MODULE_STATUS_SUCCESS);
    // currentStatus reports the last evaluated state without looking at the answer. Call getStatus
    // or waitFor before getMessage, or an answer that is already in stays unseen.
    EXPECT_EQ(early->currentStatus(), Reply::PENDING);
    EXPECT_EQ(early->getMessage(), nullptr);

    // A reply object outlives its client; an abandoned request reads DATA_ERROR.
    std::shared_ptr<Reply> orphan;
    bus.client->request(Message::create(u"Q", u"", u""), orphan, 60000ms);
    bus.client.reset();
    // Destroying the client gives up its pending requests, so getStatus returns at once and does
    // not wait out the 60 seconds.
    EXPECT_EQ(orphan->getStatus(), Reply::DATA_ERROR);
}

TEST(MessageBusClient, ReplyCallbacksRunOnceAndMayThrow) {
    FakeBusClient bus;
    std::atomic<int> calls{0};
    Reply::Status seen = Reply::PENDING;
    // This form takes a callback in place of the out parameter. The callback receives a Reply that
    // has already been evaluated, so currentStatus can be used in it directly.
    ASSERT_EQ(bus.client->request(
                  Message::create(u"Q", u"", u""),
                  [&](std::shared_ptr<Reply> r) {
                      ++calls;
                      seen = r->currentStatus();
                  },
                  5000ms),
              Orvik::MODULE_STATUS_SUCCESS);
    // Throws an int, which a handler for std::exception alone would not catch. The declared return
    // type makes this lambda return int, while the one above returns nothing; both are accepted.
    ASSERT_EQ(bus.client->requestEx(
                  Message::create(u"Q", u"", u""), [&](std::shared_ptr<Reply>) -> int { throw 5; }, 5000ms),
              Orvik::MODULE_STATUS_SUCCESS);
    // The status returned here tells the module that the answer was taken in. It is success even
    // though the reply timed out, and also when the callback throws.
    EXPECT_EQ(bus.shim->answer(0, nullptr, Orvik::MODULE_STATUS_TIMEOUT), Orvik::MODULE_STATUS_SUCCESS);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, Reply::TIMED_OUT);
    EXPECT_EQ(bus.shim->answer(1, Message::create(u"A", u"", u""), Orvik::MODULE_STATUS_SUCCESS),
              Orvik::MODULE_STATUS_SUCCESS);
    // A callback whose request is still pending when the client goes is never called.
    ASSERT_EQ(bus.client->request(Message::create(u"Q", u"", u""), [&](std::shared_ptr<Reply>) { ++calls; }, 5000ms),
              Orvik::MODULE_STATUS_SUCCESS);
    bus.client.reset();
    // Still 1: the third request was pending when the client was destroyed, and its callback was
    // dropped.
    EXPECT_EQ(calls, 1);
}

// "Self": a callback that drops its own subscription and subscribes to something else.
template <typename Counter>
Orvik::MODULE_STATUS subscribe_self_dropping(Orvik::MessageBusClient* client, std::shared_ptr<std::string> state,
                                             Counter& n) {
    // The order matters: the callback removes its own subscription first and reads the captured
    // state afterwards. If unsubscribe destroyed the running callback, that read would touch freed
    // memory. The client is held as a plain pointer and n by reference, so both must outlive the
    // delivery.
    return client->subscribe(u"Self", u"self", [client, state, &n](Message::Ptr_t) {
        client->unsubscribe(u"self");
        client->subscribe(u"Later", [](Message::Ptr_t) { return 0u; });
        // Adds 1 if the captured string is still intact, otherwise 0.
        n += *state == "alive";
        return Orvik::MODULE_STATUS_SUCCESS;
    });
}

TEST(MessageBusClient, CallbacksMayUseTheClientAndDropTheirOwnSubscription) {
    FakeBusClient bus;
    auto* client = bus.client.get();
    std::atomic<int> n{0};
    // The callback's captures must outlive its own unsubscribe.
    auto state = std::make_shared<std::string>("alive");
    ASSERT_EQ(subscribe_self_dropping(client, state, n), Orvik::MODULE_STATUS_SUCCESS);
    // The weak pointer watches without owning. After state.reset() the callback's capture is the
    // remaining owner, so expiry shows exactly when the callback is destroyed.
    std::weak_ptr<std::string> watch = state;
    state.reset();
    // Delivered through the module's entry, as the real module calls it.
    void* ctx = bus.shim->subscribed[0].context;
    // Kept in a variable because the header pointer passed below belongs to this message and must
    // stay valid during the call.
    auto header = Message::create(u"Self", u"", u"");
    EXPECT_EQ(Orvik::MessageBusShimImpl::deliveryEntry(ctx, header->getHeader(), u"Self", u"s", u""),
              Orvik::MODULE_STATUS_SUCCESS);
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(watch.expired());  // gone once the delivery returned
    // Self is gone and Later, subscribed from inside the callback, is the one that remains.
    EXPECT_EQ(bus.shim->live_subscriptions(), 1u);
}

}  // namespace message_bus_client_test

namespace message_bus_client_test {

TEST(MessageBusClient, DirectDispatchReachesEqualNamesAndWholePatternMatches) {
    FakeBusClient bus;
    auto* client = bus.client.get();
    std::map<std::string, int> calls;
    std::mutex mu;
    // Builds a handler that counts under its own label and returns a chosen status. The label and
    // status are copied because the handler runs after this lambda has returned; the map and the
    // mutex are shared by reference.
    auto count = [&](std::string who, Orvik::MODULE_STATUS answer = Orvik::MODULE_STATUS_SUCCESS) {
        return [&, who, answer](Message::Ptr_t m) {
            std::lock_guard lock(mu);
            ++calls[who];
            EXPECT_EQ(m->getUserData(), u"payload");
            return answer;
        };
    };
    // Names must be equal, including letter case. Patterns must match the whole name: Antivirus
    // occurs inside Core.Antivirus.RunScan and ^Core fits its start, but neither covers all of it,
    // so both stay at 0.
    struct Case {
        const char* who;
        bool pattern;
        const char16_t* text;
        bool reached;
    } cases[] = {
        {"exact", false, u"Core.Antivirus.RunScan", true},
        {"other case", false, u"core.antivirus.runscan", false},
        {"prefix name", false, u"Core.Antivirus", false},
        {"whole pattern", true, u"Core\\.Antivirus\\..*", true},
        {"alternatives", true, u"Core\\.Antivirus\\.(StopScan|RunScan)", true},
        {"part only", true, u"Antivirus", false},
        {"anchored part", true, u"^Core", false},
    };
    // The label serves as alias and as counter key, so the subscriptions stay separate and a
    // failure names the case.
    for (const auto& c : cases)
        ASSERT_EQ(c.pattern ? client->subscribeFilter(c.text, host::text::to_utf16(c.who), count(c.who))
                            : client->subscribe(c.text, host::text::to_utf16(c.who), count(c.who)),
                  Orvik::MODULE_STATUS_SUCCESS)
            << c.who;
    auto message = Message::create(u"Core.Antivirus.RunScan", u"s", u"payload");
    EXPECT_EQ(client->directDispatch(message), Orvik::MODULE_STATUS_SUCCESS);
    // Reading a label that was not counted creates it with 0, which is the value expected for the
    // unreached cases.
    for (const auto& c : cases) EXPECT_EQ(calls[c.who], c.reached ? 1 : 0) << c.who;
    EXPECT_TRUE(bus.shim->published.empty());  // nothing went to the bus
    EXPECT_EQ(client->directDispatch(nullptr), Orvik::MODULE_STATUS_INVALID_PARAMETER);

    // A failing and a throwing handler: every other handler still runs; the first failure
    // is the answer.
    calls.clear();
    // Returns a failure status, while the next handler throws; an exception is turned into
    // MODULE_STATUS_UNKNOWN_EXCEPTION and does not leave directDispatch.
    ASSERT_EQ(client->subscribe(u"Fails", u"f1", count("f1", 0x80000002u)), Orvik::MODULE_STATUS_SUCCESS);
    ASSERT_EQ(client->subscribe(u"Fails", u"f2", [](Message::Ptr_t) -> Orvik::MODULE_STATUS {
                  throw std::runtime_error("boom");
              }),
              Orvik::MODULE_STATUS_SUCCESS);
    ASSERT_EQ(client->subscribe(u"Fails", u"f3", count("f3")), Orvik::MODULE_STATUS_SUCCESS);
    const auto status = client->directDispatch(Message::create(u"Fails", u"s", u"payload"));
    // The test does not rely on the order in which handlers run, so either of the two failures may
    // come first and be the answer.
    EXPECT_TRUE(status == 0x80000002u || status == Orvik::MODULE_STATUS_UNKNOWN_EXCEPTION) << status;
    EXPECT_EQ(calls["f1"], 1);
    EXPECT_EQ(calls["f3"], 1);
}

// The same self-removing callback as above, this time run by the client itself. Dispatch has to
// cope with the subscription tables changing while it is calling handlers.
TEST(MessageBusClient, DirectlyDispatchedHandlersMayChangeSubscriptions) {
    FakeBusClient bus;
    auto* client = bus.client.get();
    auto state = std::make_shared<std::string>("alive");
    int n = 0;
    ASSERT_EQ(subscribe_self_dropping(client, state, n), Orvik::MODULE_STATUS_SUCCESS);
    std::weak_ptr<std::string> watch = state;
    state.reset();
    EXPECT_EQ(client->directDispatch(Message::create(u"Self", u"s", u"")), Orvik::MODULE_STATUS_SUCCESS);
    // Read straight after the call: the handler has finished by the time directDispatch returns.
    EXPECT_EQ(n, 1);
    // Dispatch has also let go of the callback by then; a reference kept any longer would hold the
    // captured string alive.
    EXPECT_TRUE(watch.expired());
    // No handler is left for this name, and that still counts as success.
    EXPECT_EQ(client->directDispatch(Message::create(u"Self", u"s", u"")), Orvik::MODULE_STATUS_SUCCESS);
    EXPECT_EQ(n, 1);  // unsubscribed
}

}  // namespace message_bus_client_test
