/*
 * Checks the message bus end to end: a broker process in a private root, clients over the loaded
 * module in this process, and the command-line tool or raw sockets as the other parties. A typical
 * test starts the broker, subscribes, waits until the subscription is in force, publishes or
 * requests, then waits on an Inbox or Answers that the module's callbacks fill. Absence can't be
 * waited for, so those checks first send a marker through sync() or wait for a broker log line,
 * and only then count what came. Inboxes and answers are declared ahead of the clients whose
 * callbacks write to them, because locals are destroyed in reverse order and the clients must go
 * first.
 */
#include <cstring>
#include <fstream>
#include <future>

#include "host/bus/identity.h"
#include "host/bus/tests/bus_fixture.h"

namespace bus_test {

using namespace bus_fixture;
namespace abi = host::bus::abi;  // not the C++ runtime's ::abi
namespace wire = host::bus::wire;

class BusIntegration : public BusFixture {};

// This process's login session as the broker reports it.
std::uint32_t own_session() {
    // A missing or unreadable file leaves v at 0, which is also the answer for no session.
    std::ifstream in("/proc/self/sessionid");
    unsigned long long v = 0;
    in >> v;
    // The kernel reports 4294967295 (0xFFFFFFFF) for a process outside any login session, while
    // the bus uses 0 for that, so 4294967295 becomes 0 and a session such as 7 stays 7.
    return v >= 0xFFFFFFFFull ? 0 : static_cast<std::uint32_t>(v);
}

// Returns the value of " key=value" in a line the tool printed, or an empty string when the key is
// absent. The leading space keeps "pid" from matching the end of a longer key, but also means that
// a key at the very start of the line isn't found. A value holding spaces is cut at the first one.
std::string field(const std::string& line, const std::string& key) {
    auto p = line.find(" " + key + "=");
    if (p == std::string::npos) return {};
    // Skips the space, the key and the equals sign. In "x pid=42 uid=0" the match is at 1, so p
    // becomes 1 + 3 + 2 = 6 and the next space at 8 gives the two characters "42".
    p += key.size() + 2;
    // When no space follows, the huge count from npos is clamped by substr to the end of the line.
    return line.substr(p, line.find(' ', p) - p);
}

// Sends one message in each direction between this process and the tool, and checks matching,
// content, the stamped identity and the delivered header.
TEST_F(BusIntegration, PublishReachesNameAndPatternSubscribersOfAnotherProcess) {
    start_broker();
    Inbox by_name, anchored, searched, other;
    auto c = open();
    ASSERT_NE(c->subscribe(u"Scan.Done", by_name.handler()), 0u);
    ASSERT_NE(c->subscribe_pattern(u"^Scan\\.", anchored.handler()), 0u);
    ASSERT_NE(c->subscribe_pattern(u"an\\.Do", searched.handler()), 0u);  // found inside the name
    ASSERT_NE(c->subscribe(u"Scan.Done.Not", other.handler()), 0u);

    // The tool takes its arguments as UTF-8; the two bytes at the end are one é, which must come
    // out as a single UTF-16 unit below.
    auto pub = tool({"publish", "Scan.Done", "payload \xc3\xa9", "--sender", "tester"});
    auto res = pub->wait(20s);
    ASSERT_EQ(res.exit_code, 0) << res.err;
    ASSERT_TRUE(by_name.wait_for(1));
    ASSERT_TRUE(anchored.wait_for(1));
    ASSERT_TRUE(searched.wait_for(1));
    // Three arrivals don't prove that a fourth isn't on its way. The marker travels behind
    // everything already sent to this client, so after it a wrong match for the longer name would
    // be in the inbox.
    sync(*c);
    EXPECT_EQ(other.size(), 0u);
    Message m = by_name.all()[0];
    EXPECT_EQ(m.name, u"Scan.Done");
    EXPECT_EQ(m.sender, u"tester");
    EXPECT_EQ(m.data, u"payload \u00e9");
    auto id = m.identity();
    ASSERT_TRUE(id);
    // The publisher has exited by now, but its ChildProcess still knows the pid that the broker
    // must have stamped.
    EXPECT_EQ(id->pid, static_cast<std::uint32_t>(pub->pid()));
    EXPECT_EQ(id->uid, getuid());
    EXPECT_FALSE(m.is_request());
    // The delivered header is a complete version 2 header.
    EXPECT_EQ(wire::get_u16(m.header.data() + abi::kOffVersion), 2);
    EXPECT_EQ(wire::get_u16(m.header.data() + abi::kOffExtCode), 11);
    // The name, sender and data have 9, 6 and 9 UTF-16 units of two bytes each, so the expected
    // total is 114 + 48 = 162 bytes.
    EXPECT_EQ(wire::get_u32(m.header.data() + abi::kOffTotalLength), 114u + 2 * (9 + 6 + 9));

    // And the other way round.
    auto sub = tool({"subscribe", "Scan.Done", "--count", "1"});
    // Without this wait the publish below could reach the broker before the tool's subscription,
    // and the tool would wait for a message that had already gone by.
    ASSERT_TRUE(sub->wait_for_output("ready", 20s)) << sub->stderr_so_far();
    Message out = Message::make(u"Scan.Done", u"from the test");
    ASSERT_EQ(c->publish(out), 0u);
    auto got = sub->wait(20s);
    ASSERT_EQ(got.exit_code, 0) << got.err;
    EXPECT_NE(got.out.find("data=\"from the test\""), std::string::npos) << got.out;
    EXPECT_EQ(field(got.out, "pid"), std::to_string(getpid())) << got.out;
}

// Covers a request served by another process, one served by this process, and one with two servers
// competing to answer.
TEST_F(BusIntegration, RequestsAreAnsweredOnceAcrossProcesses) {
    start_broker();
    Answers answers;
    auto c = open();
    auto server = tool({"serve", "Svc.Echo", "pong", "--count", "1"});
    ASSERT_TRUE(server->wait_for_output("ready", 20s)) << server->stderr_so_far();
    Message req = Message::make(u"Svc.Echo", u"ping");
    // The request's own time-out of 5000 ms is shorter than the 20 s local wait, so an unanswered
    // request comes back with its status rather than outlasting the wait.
    auto [st, reply] = c->request_wait(req, 5000, 20s);
    ASSERT_EQ(st, 0u) << abi::status_name(st);
    EXPECT_EQ(reply.data, u"pong");
    EXPECT_EQ(reply.name, u"Svc.Echo.Reply");
    auto id = reply.identity();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->pid, static_cast<std::uint32_t>(server->pid()));
    EXPECT_TRUE(id->flags & host::bus::kMessageReply);
    EXPECT_EQ(server->wait(20s).exit_code, 0);

    // This process serves, the tool asks.
    Client* cp = c.get();
    ASSERT_NE(c->subscribe(u"Svc.Local",
                           [cp](const Message& m) {
                               // The handler replies from within the callback, so the module must
                               // allow calls on the same client while it is delivering.
                               EXPECT_TRUE(m.is_request());
                               return cp->reply(m, u"Svc.Local.Reply", u"local pong");
                           }),
              0u);
    auto asked = run_tool({"request", "Svc.Local", "ping", "--timeout-ms", "5000"});
    ASSERT_EQ(asked.exit_code, 0) << asked.out << asked.err;
    EXPECT_NE(asked.out.find("data=\"local pong\""), std::string::npos) << asked.out;
    EXPECT_EQ(field(asked.out, "pid"), std::to_string(getpid()));

    // Two servers answer one request: the requester hears exactly one of them.
    auto s1 = tool({"serve", "Svc.Twice", "one", "--count", "1"});
    auto s2 = tool({"serve", "Svc.Twice", "two", "--count", "1"});
    ASSERT_TRUE(s1->wait_for_output("ready", 20s));
    ASSERT_TRUE(s2->wait_for_output("ready", 20s));
    Message twice = Message::make(u"Svc.Twice", u"?");
    ASSERT_EQ(c->request(twice, 5000, answers.handler()), 0u);
    ASSERT_TRUE(answers.wait_for(1));
    // With --count 1 each server exits after its one request. Waiting for both shows that both
    // handled it, so the requester had two answers to choose from, not just one.
    EXPECT_EQ(s1->wait(20s).exit_code, 0);
    EXPECT_EQ(s2->wait(20s).exit_code, 0);
    Message again = Message::make(u"Svc.Local", u"after");
    EXPECT_EQ(c->request_wait(again, 5000, 20s).first, 0u);  // the second answer would have come by now
    sync(*c);
    ASSERT_EQ(answers.all().size(), 1u);
    EXPECT_EQ(answers.all()[0].first, 0u);
}

// Separates the two ways to get no answer: a subscriber that stays silent ends in a time-out,
// while a name with no subscriber is reported as such. The fixture keeps the module's own backstop
// at 60 s so that the status seen here is the broker's.
TEST_F(BusIntegration, UnansweredRequestsFailWithTheirStatus) {
    start_broker();
    auto c = open();
    auto silent = tool({"serve", "Svc.Silent", "--silent"});
    ASSERT_TRUE(silent->wait_for_output("ready", 20s));
    Message req = Message::make(u"Svc.Silent", u"hello?");
    auto start = std::chrono::steady_clock::now();
    auto [st, reply] = c->request_wait(req, 200, 30s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(st, abi::MODULE_STATUS_TIMEOUT) << abi::status_name(st);
    // Guards against a time-out status that is handed out early, for example by a unit mix-up; 200
    // is in milliseconds.
    EXPECT_GE(took, 200ms);  // not before its time-out
    EXPECT_TRUE(reply.name.empty());

    Message nobody = Message::make(u"Nobody.Listens", u"");
    EXPECT_EQ(c->request_wait(nobody, 5000, 20s).first, abi::MODULE_STATUS_NO_SUBSCRIBERS);
    auto asked = run_tool({"request", "Nobody.Listens", "--timeout-ms", "100"});
    EXPECT_EQ(asked.exit_code, 1);
    EXPECT_NE(asked.out.find("MODULE_STATUS_NO_SUBSCRIBERS"), std::string::npos) << asked.out;
    // Nobody serving may mean the tool looks at another root's bus; a time-out does not.
    EXPECT_NE(asked.err.find("halvo-bus: looked in the root"), std::string::npos) << asked.err;
    auto timed_out = run_tool({"request", "Svc.Silent", "--timeout-ms", "100"});
    EXPECT_EQ(timed_out.exit_code, 1);
    EXPECT_NE(timed_out.out.find("MODULE_STATUS_TIMEOUT"), std::string::npos) << timed_out.out;
    // The hint about the root belongs only to the no-subscriber case; here a server was found, so
    // the hint would mislead.
    EXPECT_EQ(timed_out.err.find("looked in the root"), std::string::npos) << timed_out.err;
}

// The right to answer belongs to the connection that was handed the request, not to whoever can
// name its route, and it is used up by the first accepted answer.
TEST_F(BusIntegration, OnlyAClientThatReceivedTheRequestMayAnswerIt) {
    start_broker();
    Inbox requests;
    Answers answers;
    auto server = open(), intruder = open(), requester = open();
    ASSERT_NE(server->subscribe(u"Svc.Guarded", requests.handler()), 0u);
    Message req = Message::make(u"Svc.Guarded", u"question");
    ASSERT_EQ(requester->request(req, 10000, answers.handler()), 0u);
    ASSERT_TRUE(requests.wait_for(1));
    // A copy of the delivered message carries everything a reply needs, including the route, so
    // the intruder can be given exactly what the server has.
    Message delivered = requests.all()[0];
    ASSERT_TRUE(delivered.is_request());

    // The intruder knows the route (routes are not secrets) but never received the request.
    EXPECT_EQ(intruder->reply(delivered, u"Svc.Guarded.Reply", u"forged"), 0u);
    // The intruder's call returned 0 because the reply was sent; the refusal happens later in the
    // broker and shows only in its log. Waiting for that line also proves the forged reply has
    // been handled before the requester is checked.
    EXPECT_TRUE(broker_logged("refusing a reply from client"));
    sync(*requester);
    EXPECT_TRUE(answers.all().empty());

    EXPECT_EQ(server->reply(delivered, u"Svc.Guarded.Reply", u"genuine"), 0u);
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_EQ(answers.all()[0].first, 0u);
    EXPECT_EQ(answers.all()[0].second.data, u"genuine");
    // A late second answer from the right client is dropped too.
    EXPECT_EQ(server->reply(delivered, u"Svc.Guarded.Reply", u"late"), 0u);
    sync(*requester);
    EXPECT_EQ(answers.all().size(), 1u);
}

// Tries to forge the sender three ways: from the tool, through a Message with an altered header,
// and through the module's raw entry with a version 1 header. In each case the receiver must see
// the values of the connected process.
TEST_F(BusIntegration, TheSenderIdentityIsStampedAndCannotBeForged) {
    start_broker();
    Inbox box;
    auto c = open();
    ASSERT_NE(c->subscribe(u"Id.Test", box.handler()), 0u);

    auto liar = tool({"publish", "Id.Test", "lie", "--fake-identity"});
    ASSERT_EQ(liar->wait(20s).exit_code, 0);
    ASSERT_TRUE(box.wait_for(1));
    Message m = box.all()[0];
    auto id = m.identity();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->pid, static_cast<std::uint32_t>(liar->pid()));
    EXPECT_EQ(id->uid, getuid());
    EXPECT_EQ(id->gid, getgid());
    EXPECT_NE(id->start_time, 0u);
    // SetUp clears HALVO_BUS_SERVICE and the tool was started without --service, so neither a
    // service name nor the service flag may appear.
    EXPECT_EQ(id->service(), "");
    EXPECT_FALSE(id->flags & host::bus::kSenderService);
    EXPECT_EQ(id->is_root(), getuid() == 0);
    EXPECT_EQ(id->session_id, own_session());
    EXPECT_EQ(m.session_id(), own_session());  // offset 104 as well
    EXPECT_EQ(m.reply_route(), 0u);

    // Forged from inside this process, through the module.
    Message forged = Message::make(u"Id.Test", u"lie again");
    // Fills the whole bus-owned area with a pattern, so any byte the broker fails to overwrite is
    // visible to the receiver. The session id lies outside that area and is forged separately.
    std::memset(forged.header.data() + abi::kOffBusData, 0xAB, abi::kBusDataSize);
    wire::put_u32(forged.header.data() + abi::kOffSessionId, 0xDEAD);
    ASSERT_EQ(c->publish(forged), 0u);
    ASSERT_TRUE(box.wait_for(2));
    m = box.all()[1];
    ASSERT_TRUE(m.identity());
    EXPECT_EQ(m.identity()->pid, static_cast<std::uint32_t>(getpid()));
    // The reserved field has no meaning to check, but a leftover 0xAB pattern here would show that
    // only the named fields had been replaced.
    EXPECT_EQ(m.identity()->reserved, 0u);
    EXPECT_EQ(m.session_id(), own_session());

    // A version 1 header is 100 bytes long; the module reads no further (the sanitizer
    // would see an overrun of this exact-size buffer).
    auto v1 = std::make_unique<unsigned char[]>(abi::kHeaderV1Size);
    // Copies just the first 100 bytes, then marks them as version 1. The session id sits at offset
    // 104, past the end of that buffer, so it can't come from the sender.
    std::memcpy(v1.get(), forged.header.data(), abi::kHeaderV1Size);
    wire::put_u16(v1.get() + abi::kOffVersion, 1);
    // Goes through the function table because a Message holds a full-size header, which would hide
    // an overrun.
    ASSERT_EQ(c->fn().publish(c->handle(), v1.get(), u"Id.Test", u"", u"v1"), 0u);
    ASSERT_TRUE(box.wait_for(3));
    m = box.all()[2];
    // Even for a version 1 sender the receiver gets a version 2 header with the session filled in.
    EXPECT_EQ(wire::get_u16(m.header.data() + abi::kOffVersion), 2);
    EXPECT_EQ(m.session_id(), own_session());

    // Publishing under a service name is exercised only when the tests run as root; otherwise the
    // test ends with three messages.
    if (getuid() == 0) {
        auto svc = tool({"--service", "alert manager", "publish", "Id.Test", "svc"});
        ASSERT_EQ(svc->wait(20s).exit_code, 0);
        ASSERT_TRUE(box.wait_for(4));
        auto sid = box.all()[3].identity();
        ASSERT_TRUE(sid);
        EXPECT_EQ(sid->service(), "alert manager");
        EXPECT_TRUE(sid->flags & host::bus::kSenderService);
        EXPECT_EQ(sid->session_id, 0u);  // services are outside any login session
    }
}

// Kills first the server and then the requester in the middle of a request, and checks after each
// that the remaining side gets a defined result and the broker still works.
TEST_F(BusIntegration, AClientThatDiesMidRequestHarmsNoOne) {
    start_broker();
    Answers answers;
    Inbox asked;
    auto c = open();
    // The one who should answer dies: the request ends at its time-out.
    auto doomed = tool({"serve", "Svc.Dies", "never", "--delay-ms", "60000"});
    ASSERT_TRUE(doomed->wait_for_output("ready", 20s));
    Message req = Message::make(u"Svc.Dies", u"");
    ASSERT_EQ(c->request(req, 300, answers.handler()), 0u);
    // The server prints this line once it has the request, and its 60 s delay keeps it from
    // answering. Killing it earlier would test a missing subscriber instead.
    ASSERT_TRUE(doomed->wait_for_output("request name=", 20s));
    doomed->signal(SIGKILL);
    ASSERT_TRUE(answers.wait_for(1, 20s));
    EXPECT_EQ(answers.all()[0].first, abi::MODULE_STATUS_TIMEOUT);

    // The one who asked dies: its answer has nowhere to go, and everything goes on.
    ASSERT_NE(c->subscribe(u"Svc.Slow", asked.handler()), 0u);
    auto requester = tool({"request", "Svc.Slow", "--timeout-ms", "20000"});
    ASSERT_TRUE(asked.wait_for(1, 20s));
    requester->signal(SIGKILL);
    // Once the process has exited the kernel has closed its socket, so the reply below is sent for
    // a requester that is really gone.
    requester->wait(20s);
    // The replying side isn't told: its call succeeds although nobody is left to receive the
    // answer.
    EXPECT_EQ(c->reply(asked.all()[0], u"Svc.Slow.Reply", u"too late"), 0u);
    Client* cp = c.get();
    ASSERT_NE(c->subscribe(u"Svc.Alive", [cp](const Message& m) { return cp->reply(m, u"r", u"yes"); }), 0u);
    auto check = run_tool({"request", "Svc.Alive", "--timeout-ms", "5000"});
    EXPECT_EQ(check.exit_code, 0) << check.out;
    EXPECT_TRUE(broker_->running());
}

// Follows three clients through a clean stop and a new start of the broker: one with a pending
// request and a subscription, one that holds the request unanswered, and one that publishes.
TEST_F(BusIntegration, ABrokerRestartFailsPendingRequestsOnceAndSubscriptionsComeBack) {
    start_broker();
    Inbox box, requests;
    Answers answers;
    auto c = open(), silent = open(), publisher = open();
    ASSERT_NE(c->subscribe(u"After.Restart", box.handler()), 0u);
    ASSERT_NE(silent->subscribe(u"Svc.Pending", requests.handler()), 0u);
    Message req = Message::make(u"Svc.Pending", u"");
    ASSERT_EQ(c->request(req, 30000, answers.handler()), 0u);
    // Makes sure the request has been delivered and is pending when the broker stops. Its 30 s
    // time-out is longer than the wait for the failure, so the status can't come from the clock.
    ASSERT_TRUE(requests.wait_for(1));

    auto stopped = stop_broker();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_FALSE(fs::exists(host::bus::socket_path()));
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_EQ(answers.all()[0].first, abi::MODULE_STATUS_APP_SERVICE_UNAVAILABLE);
    Message lost = Message::make(u"After.Restart", u"lost");
    EXPECT_EQ(publisher->publish(lost), abi::MODULE_STATUS_APP_SERVICE_UNAVAILABLE);
    Message req2 = Message::make(u"Svc.Pending", u"");
    // A request refused at the call reports through the return value alone. Were the handler
    // called as well, the final count of one answer would fail.
    EXPECT_EQ(c->request(req2, 1000, answers.handler()), abi::MODULE_STATUS_APP_SERVICE_UNAVAILABLE);

    start_broker();
    // Both clients come back by themselves; the old subscription works again.
    bool delivered = halvo::testing::eventually(
        [&] {
            // Each round sends a new message, because the publisher may reconnect before the
            // subscriber does; such a publish succeeds but reaches nobody. The 200 ms wait then
            // fails and the next round tries again.
            Message m = Message::make(u"After.Restart", u"again");
            return publisher->publish(m) == 0 && box.wait_for(1, 200ms);
        },
        20s);
    ASSERT_TRUE(delivered);
    // The first message in the inbox is "again", so the one refused during the outage was not kept
    // and sent later.
    EXPECT_EQ(box.all()[0].data, u"again");
    sync(*c);
    EXPECT_EQ(answers.all().size(), 1u);  // one failure, never a second answer
}

// Each bad record gets a connection of its own and must cost only that connection; the broker and
// its other clients stay up. A well-formed message that is merely too big is treated more mildly
// and costs only the message.
TEST_F(BusIntegration, MalformedFramesEndTheirConnectionAndTheBrokerCarriesOn) {
    start_broker({"--max-message", "4096"});
    Inbox box;
    auto c = open();

    wire::Frame publish;
    publish.type = wire::Type::Publish;
    publish.message.header = wire::header_template();
    publish.message.name = u"Bad.Frames";
    // Builds one record by hand: magic in bytes 0 to 3, protocol in 4 and 5, kind in 6, and the
    // announced frame length in 8 to 11. The length is a parameter of its own so that it can
    // disagree with the payload. In the cases below kind 0 carries a whole frame and kind 1 begins
    // a longer one.
    auto rec = [](std::uint8_t kind, std::uint32_t length, const std::string& payload) {
        std::string r(12, '\0');
        auto* p = reinterpret_cast<unsigned char*>(r.data());
        wire::put_u32(p, wire::kMagic);
        wire::put_u16(p + 4, wire::kProtocol);
        p[6] = kind;
        wire::put_u32(p + 8, length);
        return r + payload;
    };
    std::string bad_lengths = wire::encode(publish);
    // Replaces a string length at offset 4 + 108 = 112 with 77, though the only text in the frame
    // is a name of 10 units. The record's own length stays correct, so the error lies inside the
    // frame.
    wire::put_u32(reinterpret_cast<unsigned char*>(&bad_lengths[4 + 108]), 77);
    // With hello_first the connection is already welcomed, so the hang-up is due to the record and
    // not to a missing greeting. The last case passes its length of 12 because a string made from
    // the bare literal would stop at the first zero byte.
    struct Case {
        const char* what;
        bool hello_first;
        std::string record;
    } cases[] = {
        {"garbage", false, "not a record at all"},
        {"a frame before hello", false, rec(0, static_cast<std::uint32_t>(wire::encode(publish).size()), wire::encode(publish))},
        {"a record larger than the protocol allows", true, rec(1, 1u << 20, std::string(40000, 'x'))},
        {"a frame over the size limit", true, rec(1, 64u << 20, std::string(wire::kRecordPayloadMax, 'x'))},
        {"string lengths that do not fit", true, rec(0, static_cast<std::uint32_t>(bad_lengths.size()), bad_lengths)},
        {"a frame only the broker sends", true, rec(0, 12, std::string("\x04\0\0\0\1\0\0\0\0\0\0\0", 12))},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        Raw raw;
        if (k.hello_first) raw.hello();
        raw.send_record(k.record);
        EXPECT_TRUE(raw.closed_by_broker());
    }
    EXPECT_TRUE(broker_logged("dropping client"));

    // A message over the limit: the module refuses it; a raw one is dropped, not its sender.
    Message big = Message::make(u"Bad.Frames", std::u16string(3000, u'x'));
    EXPECT_EQ(c->publish(big), abi::MODULE_STATUS_INVALID_BUFFER_SIZE);
    ASSERT_NE(c->subscribe(u"Bad.Frames", box.handler()), 0u);
    Raw raw;
    raw.hello();
    publish.message.data = std::u16string(3000, u'x');
    raw.send_frame(publish);
    EXPECT_TRUE(broker_logged("dropping a message of"));
    publish.message.data = u"small";
    // Uses the same raw connection again: the small message can arrive only if the oversized one
    // did not end the connection.
    raw.send_frame(publish);
    ASSERT_TRUE(box.wait_for(1));
    EXPECT_EQ(box.all().size(), 1u);
    EXPECT_EQ(box.all()[0].data, u"small");
    EXPECT_TRUE(broker_->running());
}

// A subscriber that stops reading must not hold up the publisher; the broker drops from the front
// of its queue, so the reader ends up with a gap but still gets the latest message.
TEST_F(BusIntegration, AClientThatDoesNotReadLosesItsOldestMessages) {
    start_broker({"--queue-limit", "65536"});
    Raw sleeper;
    sleeper.hello();
    wire::Frame sub;
    sub.type = wire::Type::Subscribe;
    sub.subscription = 1;
    sub.text = u"Flood";
    sleeper.send_frame(sub);
    auto ack = sleeper.read_frame();
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->status, 0u);

    auto c = open();
    const int n = 2000;
    // Runs from 0 to 2000 inclusive, so the last number equals n and can end the read loop. At 500
    // filler units each message is over 1000 bytes, about 2 MB in all against a queue of 65536
    // bytes.
    for (int i = 0; i <= n; ++i) {
        Message m = Message::make(u"Flood", host::text::to_utf16(std::to_string(i)) + std::u16string(500, u'.'));
        ASSERT_EQ(c->publish(m), 0u);
    }
    EXPECT_TRUE(broker_logged("is not reading; dropping its oldest messages"));
    // What arrives is in order, misses a stretch, and ends with the newest.
    std::vector<int> seen;
    // The count of surviving messages depends on buffer sizes, so the loop reads until the newest
    // number appears instead of expecting a fixed count.
    while (seen.empty() || seen.back() != n) {
        auto f = sleeper.read_frame();
        ASSERT_TRUE(f) << "after " << seen.size() << " messages";
        ASSERT_EQ(f->type, wire::Type::Deliver);
        // The number ends at the first dot: "1234...." gives 1234.
        seen.push_back(std::stoi(utf8(f->message.data.substr(0, f->message.data.find(u'.')))));
    }
    EXPECT_LT(seen.size(), static_cast<std::size_t>(n));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // The first messages had already left the queue for the socket's kernel buffer when the
    // dropping began, so the gap is in the middle and 0 still arrives.
    EXPECT_EQ(seen.front(), 0);
    EXPECT_TRUE(broker_logged("messages while not reading"));
}

// A publish frame of a message with `units` characters of data.
std::string publish_frame(const std::u16string& name, std::size_t units) {
    wire::Frame f;
    f.type = wire::Type::Publish;
    f.message.header = wire::header_template();
    f.message.name = name;
    // Two bytes per unit: 131000 units are 262000 bytes, just within the 262144 that the tests
    // below allow for a message.
    f.message.data = std::u16string(units, u'q');
    return wire::encode(f);
}

// Checks the two deadlines of 500 ms, for a connection that never greets and for a frame that
// never ends, and that the bytes reserved for the cut frame are released.
TEST_F(BusIntegration, AHelloOrAFrameLeftHalfSentIsDroppedAtItsDeadlineAndGivesItsBytesBack) {
    start_broker({"--hello-timeout-ms", "500", "--frame-timeout-ms", "500", "--max-message", "262144",
                  "--user-frame-bytes", "400000"});
    auto user = other_user();
    // With this connection open the user never drops to zero connections, so the bytes must be
    // given back by the dropped connection itself rather than by forgetting the user.
    Raw idle = connect_as(user);  // the user stays connected throughout
    idle.hello();
    Inbox box;
    auto c = open();
    ASSERT_NE(c->subscribe(u"Half.Sent", box.handler()), 0u);
    auto records = records_of(publish_frame(u"Half.Sent", 131000));  // two of them are over the share
    ASSERT_GT(records.size(), 2u);
    struct Case {
        const char* what;
        bool greet;
        std::size_t records;
    } cases[] = {
        {"no hello", false, 0},
        {"a frame cut short", true, records.size() - 1},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        Raw raw = connect_as(user);
        if (k.greet) raw.hello();
        for (std::size_t i = 0; i < k.records; ++i) raw.send_record(records[i]);
        // The default wait of 5 s leaves ample room for the 500 ms deadline.
        EXPECT_TRUE(raw.closed_by_broker());
    }
    EXPECT_TRUE(broker_logged("no hello within 500 ms"));
    EXPECT_TRUE(broker_logged("unfinished after 500 ms"));
    // The cut frame's bytes count against its user no more: a whole one passes.
    Raw whole = connect_as(user);
    whole.hello();
    // If the cut frame still counted, this one would bring the user to about 524000 bytes, over
    // the share of 400000, and would be refused.
    for (auto& r : records) whole.send_record(r);
    ASSERT_TRUE(box.wait_for(1));
    EXPECT_EQ(box.all()[0].data.size(), 131000u);
}

// The share is counted per user across connections, from the size a frame announces: two frames of
// about 262000 bytes exceed 400000 although few of their bytes have arrived.
TEST_F(BusIntegration, FramesBeingReceivedHoldNoMoreThanTheirUsersShare) {
    start_broker({"--max-message", "262144", "--user-frame-bytes", "400000"});
    auto user = other_user();
    Inbox box;
    auto c = open();
    ASSERT_NE(c->subscribe(u"Big", box.handler()), 0u);
    auto records = records_of(publish_frame(u"Big", 131000));  // one fits the share, two do not
    // The second connection sends three records and later the rest, so the frame must need more
    // than that to stay unfinished in between.
    ASSERT_GT(records.size(), 4u);
    // Nothing but a hello's few bytes may come before the hello.
    Raw early = connect_as(user);
    early.send_record(records[0]);
    EXPECT_TRUE(early.closed_by_broker());
    // A large frame received whole leaves nothing held behind it...
    Raw first = connect_as(user);
    first.hello();
    for (auto& r : records) first.send_record(r);
    // Delivery shows that the first frame is complete; starting the next one earlier could run
    // into the share by itself.
    ASSERT_TRUE(box.wait_for(1));
    // ...so another may start, but not a third beside it. (The broker has read what the
    // second sent by the time it welcomes the third, which connects after it was sent.)
    Raw second = connect_as(user);
    second.hello();
    for (std::size_t i = 0; i < 3; ++i) second.send_record(records[i]);
    Raw third = connect_as(user);
    third.hello();
    third.send_record(records[0]);
    // Four records have been sent by now, each below the 40000 bytes that the malformed-frame test
    // uses as too large, so under 160000 in all. Only the announced sizes can put the user over
    // the limit.
    EXPECT_TRUE(third.closed_by_broker());
    EXPECT_TRUE(broker_logged("over the limit of 400000"));
    // The frame that was there first keeps its place: only the connection that went over the share
    // is dropped, and the other one can still finish.
    for (std::size_t i = 3; i < records.size(); ++i) second.send_record(records[i]);
    ASSERT_TRUE(box.wait_for(2));
}

// Two silent readers of one user take more queue than allowed, once under the per-user limit and
// once under the limit for the whole broker. Here the readers are disconnected, where the limit on
// a single queue would only drop old messages.
TEST_F(BusIntegration, AReaderPastItsQueueShareIsDroppedWhileThePublisherGoesOn) {
    auto user = other_user();
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"one user's share", {"--user-queue-bytes", "262144"}},
        {"the total", {"--total-queue-bytes", "262144"}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        start_broker(k.args);
        Raw silent1 = connect_as(user), silent2 = connect_as(user);
        for (Raw* r : {&silent1, &silent2}) {
            r->hello();
            r->subscribe(u"Flood");
        }
        auto publisher = open();
        // Each reader alone would queue far more than the share (the kernel holds the
        // first few hundred KiB).
        for (int i = 0; i < 256; ++i) {
            // 256 messages of 4096 units are 2 MiB for each reader, eight times the 262144 byte
            // limit.
            Message m = Message::make(u"Flood", std::u16string(4096, u'f'));
            ASSERT_EQ(publisher->publish(m), 0u) << i;
        }
        EXPECT_TRUE(silent1.closed_by_broker());
        EXPECT_TRUE(silent2.closed_by_broker());
        EXPECT_TRUE(broker_logged("it does not read"));
        // The publisher was neither held up nor dropped: a reader that comes now hears it.
        Inbox box;
        auto reader = open();
        ASSERT_NE(reader->subscribe(u"After.Flood", box.handler()), 0u);
        Message after = Message::make(u"After.Flood", u"still here");
        ASSERT_EQ(publisher->publish(after), 0u);
        ASSERT_TRUE(box.wait_for(1));
        // Needed before the next round: start_broker() launches the new process before it lets go
        // of the old one, and a broker that finds another running exits.
        stop_broker();
    }
}

// Two rules that pull against each other: an unsubscribe waits for a running callback, yet one
// made inside that callback must return, or it would wait for itself.
TEST_F(BusIntegration, CallbacksMayUnsubscribeAndUnsubscribeWaitsForRunningOnes) {
    start_broker();
    // What the callbacks use outlives the clients that call them.
    std::atomic<std::uint32_t> self_id{0};
    std::atomic<int> calls{0};
    Inbox inner;
    std::promise<std::uint32_t> inner_id;
    std::promise<void> entered, release;
    auto c = open(), p = open();
    Client* cp = c.get();

    // A callback that unsubscribes itself and subscribes something else.
    std::uint32_t id = c->subscribe(u"Self.Cancel", [&, cp](const Message&) {
        while (self_id == 0) std::this_thread::yield();
        // Only the first call does the work. A second one would set the promise again, which
        // throws; the count is checked at the end.
        if (calls++ == 0) {
            EXPECT_EQ(cp->unsubscribe(self_id), 0u);
            inner_id.set_value(cp->subscribe(u"Inner", inner.handler()));
        }
        return abi::MODULE_STATUS_SUCCESS;
    });
    ASSERT_NE(id, 0u);
    self_id = id;
    // Three messages are sent so that two are still to come when the first callback cancels the
    // subscription; those two must not be delivered.
    for (int i = 0; i < 3; ++i) {
        Message m = Message::make(u"Self.Cancel", u"");
        ASSERT_EQ(p->publish(m), 0u);
    }
    auto f = inner_id.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_NE(f.get(), 0u);
    Message in = Message::make(u"Inner", u"");
    ASSERT_EQ(p->publish(in), 0u);
    ASSERT_TRUE(inner.wait_for(1));
    // The publisher sent "Inner" after the three messages, and the marker comes later still, so a
    // wrongly delivered second call would have been counted by now.
    sync(*c);
    EXPECT_EQ(calls.load(), 1);

    // An unsubscribe from elsewhere waits for the delivery that is running.
    auto release_f = release.get_future().share();
    std::uint32_t slow = c->subscribe(u"Slow.Handler", [&, release_f](const Message&) {
        entered.set_value();
        // Bounded, so that a failed check in the test can't leave the delivery thread blocked for
        // good.
        release_f.wait_for(20s);
        return abi::MODULE_STATUS_SUCCESS;
    });
    ASSERT_NE(slow, 0u);
    Message m = Message::make(u"Slow.Handler", u"");
    ASSERT_EQ(p->publish(m), 0u);
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    // The explicit launch policy matters: a deferred call would not start until get(), and the
    // wait below would not show whether unsubscribe blocks.
    auto done = std::async(std::launch::async, [&] { return c->unsubscribe(slow); });
    // Still waiting after 300 ms, because the callback is held until the promise is set.
    EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.get(), 0u);
}

// Two clients publish at the same time. Their messages may interleave freely, but each one's own
// must arrive in order, and a message of many records must arrive intact and in its place.
TEST_F(BusIntegration, EachSendersOrderHoldsAndLargeMessagesArriveWhole) {
    start_broker();
    Inbox box;
    auto c = open(), p1 = open(), p2 = open();
    ASSERT_NE(c->subscribe(u"Order", box.handler()), 0u);
    const int n = 300;
    std::thread t([&] {
        for (int i = 0; i < n; ++i) {
            Message m = Message::make(u"Order", u"a" + host::text::to_utf16(std::to_string(i)));
            ASSERT_EQ(p1->publish(m), 0u);
        }
    });
    for (int i = 0; i < n; ++i) {
        Message m = Message::make(u"Order", u"b" + host::text::to_utf16(std::to_string(i)));
        ASSERT_EQ(p2->publish(m), 0u);
    }
    t.join();
    std::u16string big(300000, u'\0');
    // A repeating alphabet (0 is A, 25 is Z, 26 is A again) instead of one fill character, so that
    // records joined in the wrong order can be noticed.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char16_t>(u'A' + i % 26);
    Message large = Message::make(u"Order", big);
    ASSERT_EQ(p1->publish(large), 0u);
    // 300 from each publisher and the large one: 601 messages.
    ASSERT_TRUE(box.wait_for(2 * n + 1));
    int next_a = 0, next_b = 0;
    for (auto& m : box.all()) {
        if (m.data.size() == big.size()) {
            EXPECT_EQ(m.data, big);
            EXPECT_EQ(next_a, n);  // after everything p1 sent before it
            continue;
        }
        int v = std::stoi(utf8(m.data.substr(1)));
        // Only the chosen counter advances. For a0, b0, a1 the checks are 0 against next_a, 0
        // against next_b, 1 against next_a, whatever the interleaving.
        EXPECT_EQ(v, m.data[0] == u'a' ? next_a++ : next_b++);
    }
    EXPECT_EQ(next_a, n);
    EXPECT_EQ(next_b, n);
}

// Covers a second broker on the same socket, a socket path that is too long, a clean stop, and a
// start after a broker that was killed.
TEST_F(BusIntegration, TheBrokerRunsOnceAndRemovesItsSocketOnStop) {
    start_broker();
    auto second = halvo::testing::run({stage("halvo-busd").string()}, {}, 20s);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("another broker is running"), std::string::npos) << second.err;
    // The second broker must fail without removing the socket that the first one is still using.
    EXPECT_TRUE(fs::exists(host::bus::socket_path()));
    // A Unix socket address on Linux has 108 bytes for the path, one of them for the closing zero;
    // 120 characters for the name alone are too many.
    auto long_path = halvo::testing::run(
        {stage("halvo-busd").string(), "--socket", (root_.run() / std::string(120, 's')).string()}, {}, 20s);
    EXPECT_EQ(long_path.exit_code, 1);
    EXPECT_NE(long_path.err.find("at most 107 fit"), std::string::npos) << long_path.err;
    auto stopped = stop_broker();
    EXPECT_EQ(stopped.exit_code, 0);
    EXPECT_FALSE(fs::exists(host::bus::socket_path()));
    // A socket left behind by a broker that died does not stop the next one.
    start_broker();
    // SIGKILL can't be handled, so the broker has no chance to remove its socket and the stale
    // file is there for the next start.
    broker_->signal(SIGKILL);
    broker_->wait(10s);
    ASSERT_TRUE(fs::exists(host::bus::socket_path()));
    start_broker();
    EXPECT_TRUE(broker_->running());
}

// A client may be opened and may subscribe before there is a broker: the subscription is kept and
// made later, while a publish or request fails at once and is not kept.
TEST_F(BusIntegration, TheModuleWorksWithoutABrokerAndConnectsWhenOneComes) {
    Inbox box;
    Answers answers;
    auto c = open();  // no broker yet: the handle opens all the same
    ASSERT_TRUE(c);
    ASSERT_NE(c->subscribe(u"Later", box.handler()), 0u);  // made when the broker comes
    Message m = Message::make(u"Later", u"x");
    EXPECT_EQ(c->publish(m), abi::MODULE_STATUS_APP_SERVICE_UNAVAILABLE);
    EXPECT_EQ(c->request(m, 100, answers.handler()), abi::MODULE_STATUS_APP_SERVICE_UNAVAILABLE);
    start_broker();
    // Repeats the publish because the publish can succeed on the new connection before the message
    // is seen in the inbox within 200 ms.
    ASSERT_TRUE(halvo::testing::eventually([&] { return c->publish(m) == 0 && box.wait_for(1, 200ms); }, 20s));
    EXPECT_TRUE(answers.all().empty());
}

// A program that ends with a handle open: the module closes it on the way out, so no
// thread of the bus runs on while the program is torn down, and the exit-time leak
// check passes.
TEST_F(BusIntegration, AProgramThatEndsWithAnOpenHandleLeavesNoBusThreadRunning) {
    start_broker();
    halvo::testing::ChildProcess::Options opts;
    // Turns on the leak check in the child explicitly, so that a leak at exit changes its exit
    // code when it is built with the address sanitizer.
    opts.env["ASAN_OPTIONS"] = "detect_leaks=1";
    const std::string child = (halvo::testing::test_binary_dir() / "bus_exit_child").string();
    auto r = halvo::testing::run({child, stage(abi::kModuleFileName).string()}, opts, 30s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // One thread at exit is the main thread alone; a bus thread still running would make the
    // number larger.
    EXPECT_NE(r.out.find("ready\nthreads at exit: 1\n"), std::string::npos) << r.out << r.err;
    // Released and unloaded: the module leaves nothing behind either.
    auto clean = halvo::testing::run({child, stage(abi::kModuleFileName).string(), "unload"}, opts, 30s);
    EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
    EXPECT_NE(clean.out.find("ready\nthreads at exit: 1\n"), std::string::npos) << clean.out << clean.err;
}

// Calls the module's function table directly to check its handling of bad arguments. There is no
// broker, and a well-formed publish would then fail as unavailable, so the parameter and size
// statuses below show that arguments are checked first.
TEST(BusModule, ExportsAndEntryTable) {
    halvo::testing::PrivateRoot root;  // an empty run-time folder: no broker
    auto m = module();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version_num(), 1000000u);
    EXPECT_EQ(std::u16string(m->version_str()), u"1.0.0");
    const auto& fn = m->fn();
    EXPECT_EQ(fn.get_handle(nullptr), abi::MODULE_STATUS_INVALID_PARAMETER);
    // A valid address that the module never gave out: handles have to be recognised, not just
    // tested for null.
    int bogus = 0;
    EXPECT_EQ(fn.publish(&bogus, nullptr, u"x", u"", u""), abi::MODULE_STATUS_INVALID_HANDLE);
    EXPECT_EQ(fn.unsubscribe(&bogus, 1), abi::MODULE_STATUS_INVALID_HANDLE);
    EXPECT_EQ(fn.release_handle(&bogus), abi::MODULE_STATUS_INVALID_HANDLE);

    abi::Handle h = nullptr;
    ASSERT_EQ(fn.get_handle(&h), 0u);
    auto header = wire::header_template();
    EXPECT_EQ(fn.publish(h, nullptr, u"x", u"", u""), abi::MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(fn.publish(h, header.data(), nullptr, u"", u""), abi::MODULE_STATUS_INVALID_PARAMETER);
    // 600000 units are 1200000 bytes, against a limit of 1048576.
    std::u16string huge(600000, u'x');  // over the 1 MiB limit
    EXPECT_EQ(fn.publish(h, header.data(), u"x", u"", huge.c_str()), abi::MODULE_STATUS_INVALID_BUFFER_SIZE);
    // Subscribe returns an id rather than a status, so a missing callback is reported as id 0.
    EXPECT_EQ(fn.subscribe(h, nullptr, nullptr, u"x"), 0u);
    EXPECT_EQ(fn.subscribe(h, nullptr, [](void*, const void*, const char16_t*, const char16_t*, const char16_t*) {
                  return abi::MODULE_STATUS_SUCCESS;
              }, u""), 0u);  // an empty name selects nothing
    EXPECT_EQ(fn.release_handle(h), 0u);
    // Releasing twice is answered with a status: the old handle is no longer known after the first
    // release.
    EXPECT_EQ(fn.release_handle(h), abi::MODULE_STATUS_INVALID_HANDLE);
}

}  // namespace bus_test
