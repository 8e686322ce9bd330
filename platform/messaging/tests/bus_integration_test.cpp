/*
 * Runs the message bus end to end, with a client in this process, a broker process and child
 * processes that publish, subscribe, serve or ask. Messages travel both ways through the broker,
 * and the tests check delivery, replies, time-outs, the identity stamped on a message, and what
 * happens when the broker or a peer goes away. Children that subscribe print a ready line, which
 * the tests await before sending, as an earlier message would find no subscriber. Callbacks run
 * beside the test's own thread, so results come back through inboxes, atomics and promises.
 */
#include <future>

#include "platform/messaging/settings_manager.h"
#include "platform/messaging/settings_manager_impl.h"
#include "platform/messaging/tests/messaging_fixture.h"

namespace bus_integration_test {

using namespace messaging_fixture;
using messaging_fakes::LogWatch;
using Orvik::Reply;

class MessagingIntegration : public MessagingFixture {};

// Reads one value from a line the child printed. In "got name=T pid=42 uid=0" the key pid is found
// at the space before it; skipping its three letters plus the space and the equals sign lands on
// 42, which ends at the next space. The leading space keeps the key from matching the tail of a
// longer word. A missing key gives an empty string, and a value at the very end of the text is
// taken whole.
std::string field(const std::string& text, const std::string& key) {
    auto p = text.find(" " + key + "=");
    if (p == std::string::npos) return {};
    p += key.size() + 2;
    return text.substr(p, text.find_first_of(" \n", p) - p);
}

// A reply to a delivered request, as a server sends it.
Orvik::MODULE_STATUS answer(Orvik::MessageBus& bus, const Message::Ptr_t& request, const std::u16string& data) {
    auto reply = Message::create(request->getName() + u".Reply", u"", data);
    // The route copied from the request ties this answer to the requester that waits for it; the
    // flag on the next line marks the message as a reply.
    reply->getHeader()->reply_route = request->getHeader()->reply_route;
    Orvik::MessageHeader::setFlag(reply->getHeader(), Orvik::MessageHeader::kReplyBit);
    return bus.publish(reply);
}

TEST_F(MessagingIntegration, PublishAndSubscribeByTopicAndPatternAcrossProcesses) {
    auto bus = client();
    ASSERT_TRUE(bus);
    Inbox by_name, by_pattern, other;
    ASSERT_EQ(bus->subscribe(u"Scan.Done", by_name.callback()), Orvik::MODULE_STATUS_SUCCESS);
    // This topic begins with the published one, so its inbox staying empty shows that a name
    // subscription matches whole names and not beginnings.
    ASSERT_EQ(bus->subscribe(u"Scan.Done.Not", other.callback()), Orvik::MODULE_STATUS_SUCCESS);
    // Pattern subscriptions need an administrator (no user reads all traffic).
    const bool admin = geteuid() == 0;
    // The test holds for both kinds of user: without root the refusal is the expected result, and
    // the later pattern steps are left out.
    EXPECT_EQ(bus->subscribeFilter(u"^Scan\\.D", by_pattern.callback()),
              admin ? Orvik::MODULE_STATUS_SUCCESS : Orvik::MODULE_STATUS_UNSUCCESSFUL);

    // The bytes C3 A9 are UTF-8 for é, so the comparison of the data below also checks the
    // conversion to UTF-16.
    auto pub = child({"publish", "Scan.Done", "payload \xc3\xa9"});
    auto res = pub->wait(30s);
    ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
    ASSERT_TRUE(by_name.wait_for(1));
    if (admin) {
        ASSERT_TRUE(by_pattern.wait_for(1));
    }
    sync(*bus);
    EXPECT_EQ(other.size(), 0u);
    auto m = by_name.all()[0];
    EXPECT_EQ(m->getName(), u"Scan.Done");
    EXPECT_EQ(m->getUserData(), u"payload \u00e9");
    EXPECT_EQ(m->getSender(), u"messaging_test_child");  // the publisher's program
    auto who = host::bus::sender_of(m->getHeader());
    ASSERT_TRUE(who);
    // The process id must be that of the child, which shows that the identity names the real
    // publisher.
    EXPECT_EQ(who->pid, static_cast<std::uint32_t>(pub->pid()));
    EXPECT_EQ(who->uid, geteuid());
    // The plus sign promotes the field to int, so a failure prints a number even if the field is a
    // single byte.
    EXPECT_EQ(+m->getHeader()->version, 2);

    // And the other way round, by name and by pattern.
    auto sub = child({"subscribe", "Back.Topic", "1"});
    ASSERT_TRUE(sub->wait_for_output("ready", 30s)) << sub->stderr_so_far();
    // Stays null without root, which is what the last check of this test looks at.
    std::unique_ptr<ChildProcess> psub;
    if (admin) {
        psub = child({"subscribe-pattern", "^Back\\.", "1"});
        ASSERT_TRUE(psub->wait_for_output("ready", 30s)) << psub->stderr_so_far();
    }
    ASSERT_EQ(bus->publish(Message::create(u"Back.Topic", u"", u"from the test")), Orvik::MODULE_STATUS_SUCCESS);
    auto got = sub->wait(30s);
    ASSERT_EQ(got.exit_code, 0) << got.out << got.err;
    EXPECT_NE(got.out.find("data=from the test"), std::string::npos) << got.out;
    // The other direction: here the child reports the identity it saw, which must be this process.
    EXPECT_EQ(field(got.out, "pid"), std::to_string(getpid()));
    if (psub) {
        EXPECT_EQ(psub->wait(30s).exit_code, 0);
    }
}

TEST_F(MessagingIntegration, RequestsAndRepliesAcrossProcesses) {
    auto bus = client();
    ASSERT_TRUE(bus);
    auto server = child({"serve", "Svc.Echo", "pong"});
    ASSERT_TRUE(server->wait_for_output("ready", 30s)) << server->stderr_so_far();

    std::shared_ptr<Reply> reply;
    // SUCCESS says that the request went out, not that it was answered; the outcome comes from
    // getStatus. The request to Nobody.Listens below shows the difference, with SUCCESS from one
    // and DATA_ERROR from the other.
    ASSERT_EQ(bus->request(Message::create(u"Svc.Echo", u"", u"ping"), reply, 5000ms), Orvik::MODULE_STATUS_SUCCESS);
    ASSERT_EQ(reply->getStatus(), Reply::READY);
    EXPECT_EQ(reply->getMessage()->getUserData(), u"pong");
    EXPECT_EQ(reply->getMessage()->getName(), u"Svc.Echo.Reply");
    auto who = host::bus::sender_of(reply->getMessage()->getHeader());
    ASSERT_TRUE(who);
    EXPECT_EQ(who->pid, static_cast<std::uint32_t>(server->pid()));

    // The callback form, on the second request entry.
    std::promise<std::u16string> answered;
    ASSERT_EQ(bus->requestEx(
                  Message::create(u"Svc.Echo", u"", u"ping"),
                  [&](std::shared_ptr<Reply> r) {
                      // A promise takes a single value, so a callback that ran twice would throw
                      // here instead of passing unnoticed.
                      answered.set_value(r->currentStatus() == Reply::READY ? r->getMessage()->getUserData()
                                                                             : u"failed");
                  },
                  5000ms),
              Orvik::MODULE_STATUS_SUCCESS);
    auto f = answered.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), u"pong");

    // This process serves, the other asks.
    Orvik::MessageBus* b = bus.get();
    ASSERT_EQ(bus->subscribe(u"Svc.Local", [b](Message::Ptr_t m) { return answer(*b, m, u"local pong"); }),
              Orvik::MODULE_STATUS_SUCCESS);
    auto asked = run_child({"request", "Svc.Local", "ping", "5000"});
    ASSERT_EQ(asked.exit_code, 0) << asked.out << asked.err;
    EXPECT_NE(asked.out.find("data=local pong"), std::string::npos) << asked.out;

    // Nobody subscribed: the module fails the reply at once.
    std::shared_ptr<Reply> none;
    EXPECT_EQ(bus->request(Message::create(u"Nobody.Listens", u"", u""), none, 5000ms), Orvik::MODULE_STATUS_SUCCESS);
    EXPECT_EQ(none->getStatus(), Reply::DATA_ERROR);
}

TEST_F(MessagingIntegration, TimedOutRequestsEndAtTheBrokersTimeOutOrTheDeadline) {
    auto bus = client();
    ASSERT_TRUE(bus);
    auto silent = child({"serve", "Svc.Silent", "-", "--silent"});
    ASSERT_TRUE(silent->wait_for_output("ready", 30s)) << silent->stderr_so_far();

    // The broker times the request out: TIMED_OUT at its time-out, not at the deadline.
    std::shared_ptr<Reply> reply;
    // The clock starts before the request is sent, so sending counts towards the measured time.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(bus->request(Message::create(u"Svc.Silent", u"", u"?"), reply, 300ms), Orvik::MODULE_STATUS_SUCCESS);
    EXPECT_EQ(reply->getStatus(), Reply::TIMED_OUT);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    // 300 ms plus the reply's extra second makes 1300 ms. Ending sooner shows that the broker's
    // time-out ended the wait and not the reply's own deadline.
    EXPECT_LT(took, 1300ms);

    // A broker that stays silent: the reply gives up at the time-out plus one second.
    LogWatch log;
    // SIGSTOP freezes the broker but leaves its connections open, so the client meets silence and
    // not a lost connection, which would end the request in another way.
    broker_->signal(SIGSTOP);
    std::shared_ptr<Reply> hung;
    start = std::chrono::steady_clock::now();
    const auto status = bus->request(Message::create(u"Svc.Silent", u"", u"?"), hung, 300ms);
    ASSERT_EQ(status, Orvik::MODULE_STATUS_SUCCESS);
    EXPECT_EQ(hung->getStatus(), Reply::TIMED_OUT);
    took = std::chrono::steady_clock::now() - start;
    // The broker runs again before the time checks, so a failing one does not leave it frozen.
    broker_->signal(SIGCONT);
    // Now the full 300 + 1000 ms must pass. The upper bound is wide to allow for a slow machine,
    // and the log line confirms which of the two deadlines was met.
    EXPECT_GE(took, 1300ms);
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(log.has(u"Reply future did not get fulfilled on time. Returning.")) << log.dump();
}

TEST_F(MessagingIntegration, SendersCannotForgeTheirIdentity) {
    auto bus = client();
    ASSERT_TRUE(bus);
    Inbox inbox;
    ASSERT_EQ(bus->subscribe(u"Forged.Topic", inbox.callback()), Orvik::MODULE_STATUS_SUCCESS);
    // With --forge the child writes the settings manager's identity into the header before
    // publishing. The broker must replace it, so the checks below expect the child's real process
    // id, no service name and no service flag.
    auto pub = child({"publish", "Forged.Topic", "trust me", "--forge"});
    ASSERT_EQ(pub->wait(30s).exit_code, 0);
    ASSERT_TRUE(inbox.wait_for(1));
    auto m = inbox.all()[0];
    auto who = host::bus::sender_of(m->getHeader());
    ASSERT_TRUE(who);
    EXPECT_EQ(who->pid, static_cast<std::uint32_t>(pub->pid()));
    EXPECT_EQ(who->service(), "");
    EXPECT_FALSE(who->flags & host::bus::kSenderService);
    EXPECT_FALSE(Orvik::detail::fromSettingsManager(m));

    // A process that answers settings requests without being the settings manager is not
    // believed, whatever it writes into its header.
    auto impostor = child({"serve", "SETTINGS_MANAGER_GET_PROPERTY", R"({"name":"Key","status":true,"value":"evil"})",
                           "--forge"});
    ASSERT_TRUE(impostor->wait_for_output("ready", 30s)) << impostor->stderr_so_far();
    LogWatch log;
    // The client moves into the settings client here, so bus is empty from this line on.
    Orvik::SettingsManagerClient settings(std::shared_ptr<Orvik::MessageBus>(std::move(bus)));
    // Starts with a known text, to show that a failed read leaves the caller's variable alone.
    std::u16string value = u"unchanged";
    EXPECT_FALSE(settings.getProperty(u"Key", value, 5000ms));
    EXPECT_EQ(value, u"unchanged");
    // One such line proves that the forged answer arrived and was turned down; a mere time-out
    // would also have made getProperty return false.
    EXPECT_EQ(log.with(u"Ignoring a settings manager answer from an unexpected sender").size(), 1u) << log.dump();
}

// Checks that unsubscribe returns only after a running callback has ended. The callback signals
// that it has started, waits until the test is about to unsubscribe, then stays busy a little
// longer and removes another subscription before it finishes. When unsubscribe returns, the
// running count must already be back at zero.
TEST_F(MessagingIntegration, UnsubscribeWaitsForRunningDeliveries) {
    auto bus = client();
    ASSERT_TRUE(bus);
    Orvik::MessageBus* b = bus.get();
    std::atomic<int> running{0}, delivered{0};
    std::atomic<bool> started{false}, unsubscribing{false};
    ASSERT_EQ(bus->subscribe(u"Other.Topic", u"other", [](Message::Ptr_t) { return Orvik::MODULE_STATUS_SUCCESS; }),
              Orvik::MODULE_STATUS_SUCCESS);
    ASSERT_EQ(bus->subscribe(u"Busy.Topic", u"busy",
                             [&, b](Message::Ptr_t) {
                                 ++running;
                                 started = true;
                                 // Still running well after the unsubscribe began.
                                 halvo::testing::eventually([&] { return unsubscribing.load(); }, 20s, 1ms);
                                 // The flag is raised just before the unsubscribe call, so this
                                 // pause gives the other thread time to enter that call while the
                                 // callback is still busy.
                                 std::this_thread::sleep_for(200ms);
                                 // While its own subscription is being removed, the callback
                                 // changes another one through the same client.
                                 b->unsubscribe(u"other");
                                 ++delivered;
                                 --running;
                                 return Orvik::MODULE_STATUS_SUCCESS;
                             }),
              Orvik::MODULE_STATUS_SUCCESS);
    ASSERT_EQ(run_child({"publish", "Busy.Topic", "1"}).exit_code, 0);
    ASSERT_TRUE(halvo::testing::eventually([&] { return started.load(); }, 20s, 1ms));
    unsubscribing = true;
    auto removed = std::async(std::launch::async, [&] { return bus->unsubscribe(u"busy"); });
    // The time limit turns such a block into a failed check.
    ASSERT_EQ(removed.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(removed.get(), Orvik::MODULE_STATUS_SUCCESS);
    // Read with no further waiting: a callback still running at this point would show as 1.
    EXPECT_EQ(running, 0);
    EXPECT_EQ(delivered, 1);
    // A second message after the removal must not raise the count.
    ASSERT_EQ(run_child({"publish", "Busy.Topic", "2"}).exit_code, 0);
    sync(*bus);
    EXPECT_EQ(delivered, 1);
}

TEST_F(MessagingIntegration, BrokerRestartFailsPendingRequestsOnceAndTheRestKeepsWorking) {
    auto bus = client();
    ASSERT_TRUE(bus);
    Inbox inbox;
    ASSERT_EQ(bus->subscribe(u"After.Restart", inbox.callback()), Orvik::MODULE_STATUS_SUCCESS);
    auto silent = child({"serve", "Svc.Silent", "-", "--silent"});
    ASSERT_TRUE(silent->wait_for_output("ready", 30s)) << silent->stderr_so_far();

    std::shared_ptr<Reply> pending;
    // A minute is well beyond the 20 s limits below, so the failure that follows comes from losing
    // the broker and not from a time-out.
    ASSERT_EQ(bus->request(Message::create(u"Svc.Silent", u"", u"?"), pending, 60000ms), Orvik::MODULE_STATUS_SUCCESS);
    std::atomic<int> callbacks{0};
    std::atomic<Reply::Status> seen{Reply::PENDING};
    // The same request in its callback form; the counter is there to catch a second call as well
    // as a missing one.
    ASSERT_EQ(bus->request(
                  Message::create(u"Svc.Silent", u"", u"?"),
                  [&](std::shared_ptr<Reply> r) {
                      seen = r->currentStatus();
                      ++callbacks;
                  },
                  60000ms),
              Orvik::MODULE_STATUS_SUCCESS);
    // Both requests reached the server before the broker goes.
    ASSERT_TRUE(halvo::testing::eventually(
        [&] {
            const std::string out = silent->stdout_so_far();
            // The child prints a got line for each delivery. The first and last positions of the
            // word differ only when it appears at least twice; with one line they are equal, and
            // with none both are npos.
            return out.find("got") != out.rfind("got");
        },
        20s));
    stop_broker();
    auto start = std::chrono::steady_clock::now();
    // The blocked reply must end by itself once the connection is lost, long before its own minute
    // is over.
    EXPECT_EQ(pending->getStatus(), Reply::DATA_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ASSERT_TRUE(halvo::testing::eventually([&] { return callbacks > 0; }, 20s));
    EXPECT_EQ(seen, Reply::DATA_ERROR);

    // While the broker is away, publishing fails with its status and a log line.
    LogWatch log;
    EXPECT_EQ(bus->publish(Message::create(u"Nowhere", u"", u"")), Orvik::MODULE_STATUS_APP_SERVICE_UNAVAILABLE);
    EXPECT_TRUE(log.has(u"Failed to publish message. Error code 2147483667.")) << log.dump();

    start_broker();
    // The module subscribes everything again once it is back.
    const bool back = halvo::testing::eventually(
        [&] {
            // Published again on each try, because a message sent before the subscription is
            // restored is not kept for it. The child's exit status is ignored, as early tries may
            // fail.
            run_child({"publish", "After.Restart", "again"});
            return inbox.size() > 0;
        },
        20s, 100ms);
    EXPECT_TRUE(back);
    sync(*bus);
    // Checked last, after the reconnect and new traffic, so a repeated failure of the old request
    // would show as 2.
    EXPECT_EQ(callbacks, 1);
}

TEST_F(MessagingIntegration, OversizedMessagesAndVanishingRequestersHarmNothing) {
    auto bus = client();
    ASSERT_TRUE(bus);
    LogWatch log;
    // Over the broker's maximum (1 MiB by default).
    const std::u16string big(600 * 1024, u'x');
    EXPECT_EQ(bus->publish(Message::create(u"Too.Big", u"", big)), Orvik::MODULE_STATUS_INVALID_BUFFER_SIZE);
    EXPECT_TRUE(log.has(u"Failed to publish message. Error code 2147483653.")) << log.dump();
    std::shared_ptr<Reply> refused;
    EXPECT_EQ(bus->request(Message::create(u"Too.Big", u"", big), refused, 1000ms),
              Orvik::MODULE_STATUS_INVALID_BUFFER_SIZE);
    // A refused request leaves no reply object, so callers must look at the status before they
    // touch the reply.
    EXPECT_FALSE(refused);

    // A requester that dies while this process works on its request: the late answer
    // goes nowhere and the next requester is served.
    std::atomic<int> served{0};
    std::promise<void> got_request;
    std::shared_future<void> release_answer;
    std::promise<void> release;
    release_answer = release.get_future().share();
    Orvik::MessageBus* b = bus.get();
    ASSERT_EQ(bus->subscribe(u"Svc.Slow",
                             [&, b](Message::Ptr_t m) {
                                 // Only the first request is held back. Later ones skip this
                                 // branch, which also keeps the promise from being set twice.
                                 if (served++ == 0) {
                                     got_request.set_value();
                                     release_answer.wait_for(20s);
                                 }
                                 answer(*b, m, u"late");
                                 // Reports success whatever became of the answer, since the
                                 // requester may be gone by then.
                                 return Orvik::MODULE_STATUS_SUCCESS;
                             }),
              Orvik::MODULE_STATUS_SUCCESS);
    // The long time-out keeps the request open until the child is killed.
    auto doomed = child({"request", "Svc.Slow", "?", "30000"});
    // Waits until the handler holds the request, so the child dies after delivery and not before
    // it.
    ASSERT_EQ(got_request.get_future().wait_for(30s), std::future_status::ready);
    doomed->signal(SIGKILL);
    doomed->wait(10s);
    // Released only after the killed child has been waited for, so the answer really is sent to a
    // requester that no longer exists.
    release.set_value();
    // A fresh request through the same handler shows that the late answer upset neither this
    // client nor the broker.
    auto next = run_child({"request", "Svc.Slow", "?", "5000"});
    EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
    EXPECT_NE(next.out.find("data=late"), std::string::npos);
    EXPECT_TRUE(broker_->running());
    bus.reset();  // its callbacks are over before the state they use goes
}

}  // namespace bus_integration_test
