/*
 * Drives the scan-file and settings-broadcast message handlers, and the manager that owns them,
 * over an in-memory bus. A test delivers JSON with a sender identity; the handler checks it and
 * hands an event to a scan queue, either the double below or a rig's real one, and publishes a
 * result that answers() reads back. What the scan does is set through the double's callback before
 * the request is delivered. The handler answers before the delivery returns, so a test can collect
 * the answer at once. Tests take a handler's topic off the bus before that handler goes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "host/process/identity.h"
#include "host/process/impersonation.h"
#include "host/text/utf.h"
#include "host/registry/registry.h"
#include "platform/messaging/json_parser.h"
#include "service/ComponentManager/answer_sender.h"
#include "service/onaccess/message_manager.h"
#include "service/onaccess/scan_queue.h"
#include "service/onaccess/sensor_bridge_descriptor.h"
#include "service/onaccess/tests/onaccess_test_support.h"
#include "service/onaccess/tests/scan_queue_doubles.h"
#include "testing/testing.h"

namespace message_handlers_test {

using namespace std::chrono_literals;
using halvo::scan_reaction;

// The consumer bus, both faces: subscriptions by topic, and what was published.
class Bus final : public halvo::IMessageBusSubscriber, public halvo::IMessageBusPublisher {
public:
    std::u16string GetName() const override { return u"bus double"; }
    void Shutdown() override {}
    // One callback is kept for each topic: a second subscription replaces the first without a
    // word. The topic named in `refuse` is turned down, which lets a test play a subscription that
    // fails.
    bool Subscribe(const std::u16string& type, Callback cb) override {
        std::lock_guard l(m);
        if (type == refuse) return false;
        plain[type] = std::move(cb);
        return true;
    }
    bool SubscribeVerified(const std::u16string& type, VerifiedCallback cb) override {
        std::lock_guard l(m);
        if (type == refuse) return false;
        verified[type] = std::move(cb);
        return true;
    }
    bool SubscribeAll(CallbackAll) override { return false; }
    // A topic may sit in either map or in both, so both are erased. The result is true when at
    // least one entry went: 0 + 1 for a topic with only a verified handler.
    bool Unsubscribe(const std::u16string& type) override {
        std::lock_guard l(m);
        return plain.erase(type) + verified.erase(type) > 0;
    }
    bool Publish(const std::u16string& type, const std::u16string& payload) override {
        std::lock_guard l(m);
        published.emplace_back(type, payload);
        return true;
    }
    // Delivers as the broker would: verified handlers get the sender.
    void deliver(const std::u16string& type, const std::u16string& payload,
                 const std::optional<host::bus::SenderIdentity>& sender) {
        // The callbacks are copied out under the lock and called after it is released. A handler
        // publishes its answer on this same bus from inside the callback, and Publish takes the
        // same non-recursive mutex, so a call under the lock would deadlock.
        Callback p;
        VerifiedCallback v;
        {
            std::lock_guard l(m);
            if (auto it = plain.find(type); it != plain.end()) p = it->second;
            if (auto it = verified.find(type); it != verified.end()) v = it->second;
        }
        // A topic with both kinds of handler reaches both, the verified one first. The plain one
        // never learns who sent the message.
        if (v) v(sender, payload);
        if (p) p(payload);
    }
    // Empties the list as it reads it, so each call returns only what was published since the one
    // before.
    std::vector<std::pair<std::u16string, std::u16string>> take() {
        std::lock_guard l(m);
        return std::exchange(published, {});
    }
    bool subscribed(const std::u16string& type) {
        std::lock_guard l(m);
        return plain.count(type) + verified.count(type) > 0;
    }

    // Guards the two maps and the published list.
    std::mutex m;
    std::map<std::u16string, Callback> plain;
    std::map<std::u16string, VerifiedCallback> verified;
    std::vector<std::pair<std::u16string, std::u16string>> published;
    std::u16string refuse;
};

// A scan queue whose file scan does what the test says. As the real queue, it scans a
// handed event later on a thread of its own, with the rights of the thread that handed it
// in, and completes an event it refuses or whose scan throws without a verdict.
class Queue final : public halvo::IScanQueue {
public:
    // A std::thread destroyed while still joinable ends the program, so each scan is waited for
    // here. A test that holds a scan back must let it go before the fixture is destroyed, or this
    // join never returns.
    ~Queue() override {
        for (auto& t : threads) t.join();
    }
    std::u16string GetName() const override { return u"Scan Queue Component"; }
    void Shutdown() override {}
    std::uint32_t Start() override { return 0; }
    bool HandleFileEvent(std::shared_ptr<halvo::IFileSensorEvent> event, bool) override {
        // The refused event is completed with an empty result before the return, so nobody who
        // waits on it is left waiting.
        if (refuse) {
            event->OnFinalScanResult(halvo::ScanResult{});
            return false;
        }
        // The caller's impersonation is read in the capture list, which runs on the calling
        // thread; read inside the body it would be the new thread's.
        threads.emplace_back([this, event, who = host::process::thread_impersonation()] {
            // A Linux thread starts with the credentials of the thread that made it. They are put
            // back to the process's own first, and the user's are then taken on purpose for the
            // length of the scan.
            host::process::act_as_process();
            std::optional<host::process::ImpersonationScope> as_user;
            if (who) as_user.emplace(*who);
            // An exception that left the thread's function would end the whole test program. It
            // becomes an empty result instead, so the waiting handler still gets its completion.
            // This covers std::exception and what derives from it, so a test's scan should throw
            // nothing else.
            try {
                ScanFile(event);
            } catch (const std::exception&) {
                event->OnFinalScanResult(halvo::ScanResult{});
            }
        });
        return true;
    }
    void ScanFile(std::shared_ptr<halvo::IFileSensorEvent> event) override {
        ++scans;
        {
            std::lock_guard l(m);
            // setfsuid returns the previous id whether or not it changes anything, and -1 is no
            // valid id, so the call works as a read. The id belongs to the thread, which is why it
            // is taken here and not in the test's body.
            fs_uid = static_cast<int>(::syscall(SYS_setfsuid, -1));  // the thread's fs uid, unchanged
            path = event->GetObjectPath();
            initiator = event->GetInitiatorProcessId();
        }
        // Called without the lock, so a test's scan may block for long or lock `m` itself. With no
        // callback set the event is never completed, and the asker waits out its full time.
        if (scan) scan(*event);
    }
    void SetCompletionCallback(std::function<void(std::shared_ptr<halvo::IFileSensorEvent>)>) override {}
    bool Initialize(halvo::ManagerRef) override { return true; }
    bool IsStarted() override { return true; }

    std::function<void(halvo::IFileSensorEvent&)> scan;
    bool refuse = false;
    std::atomic<int> scans{0};
    std::mutex m;
    int fs_uid = -1;
    std::u16string path;
    std::uint32_t initiator = 0;
    std::vector<std::thread> threads;  // handed in on the test's thread only
};

// Names one scanner in the result, which sets it apart from the empty ScanResult{} that the tests
// expect to be answered with 4 (not scanned).
halvo::ScanResult verdict(scan_reaction reaction, std::uint32_t reputation) {
    halvo::ScanResult r;
    r.set(halvo::scanner_type::RiRiduda);
    r.reaction = reaction;
    r.reputation = reputation;
    return r;
}

// The queue's final handling, as far as the answer reads it.
void finish(halvo::IFileSensorEvent& e, const halvo::ScanResult& r) {
    // The reputation goes in first: a handler woken by the final result reads it straight away and
    // must not find the old value.
    e.SetFinalReputationValue(r.reputation);
    e.OnFinalScanResult(r);
}

// The system's form of a Linux path (drive C: is "/").
std::u16string windows_path(const std::filesystem::path& p) {
    // Expects an absolute path: "/tmp/a.exe" becomes "C:\tmp\a.exe". Each byte becomes one UTF-16
    // unit, which is right for ASCII names only. The cast through unsigned char keeps a byte such
    // as 0xC3 at 0x00C3 where a signed char would widen to 0xFFC3.
    std::u16string out = u"C:";
    for (char c : p.string()) out += c == '/' ? u'\\' : static_cast<char16_t>(static_cast<unsigned char>(c));
    return out;
}

// This process as the broker would stamp it.
host::bus::SenderIdentity self_identity() {
    host::bus::SenderIdentity id;
    id.layout = host::bus::kIdentityLayout;
    id.uid = ::getuid();
    id.gid = ::getgid();
    id.pid = static_cast<std::uint32_t>(::getpid());
    // The pid and the start time together name one process. Tests add 1 to the start time to stand
    // for a sender that has ended and whose pid may belong to another process by now.
    id.start_time = host::process::start_time(::getpid()).value_or(0);
    // These flags depend on who runs the tests, so an expectation built on this identity has to
    // hold both for root and for an ordinary user.
    if (id.uid == 0) id.flags |= host::bus::kSenderRoot | host::bus::kSenderAdmin;
    return id;
}

// The service is known by the flag and the name together. One test below drops the flag and
// another changes the name, and neither sender then passes for the service.
host::bus::SenderIdentity service_identity() {
    host::bus::SenderIdentity id = self_identity();
    id.flags |= host::bus::kSenderService;
    std::strcpy(id.service_name, "VyrAVSvc");
    return id;
}

// Leaving out `pid` leaves "callingpid" out of the payload, which is not the same as sending 0:
// without the key the sender's own pid is used, while 0 from the service names no process.
std::u16string request(const std::u16string& path, std::optional<std::int32_t> pid, const char16_t* sender = u"s-1") {
    Orvik::JSONParser payload;
    payload.setString(u"filepath", path);
    if (pid) payload.setInt(u"callingpid", *pid);
    Orvik::JSONParser m;
    m.setString(u"sender_id", sender);
    m.setJson(u"payload", payload.toString().c_str());
    return m.toString();
}

// The results used here are 0 clean, 1 completely repaired, 2 partly repaired or restricted, 3
// blocked or bad, and 4 not scanned. The default of -1 is none of them, so an answer that could
// not be read never passes for a clean one.
struct Answer {
    std::u16string sender;
    std::int32_t result = -1;
};

// Takes everything off the bus, so a second call returns only newer answers. The payload is read
// as text and then parsed as JSON of its own. The chain stops at the first step that fails, and
// the answer is still added, with whatever was read up to then.
std::vector<Answer> answers(Bus& bus) {
    std::vector<Answer> out;
    for (auto& [topic, text] : bus.take()) {
        EXPECT_EQ(topic, u"core_response");
        Orvik::JSONParser m, p;
        std::u16string payload;
        Answer a;
        EXPECT_TRUE(m.parse(text) && m.readString(u"sender_id", a.sender) && m.getValueAsString(u"payload", payload) &&
                    p.parse(payload) && p.getInt(u"scanfile_result", a.result))
            << host::text::to_utf8(text);
        out.push_back(a);
    }
    return out;
}

// Sets up one handler for kol.scan_file over the bus and queue doubles. A test changes the queue's
// callback, `oas` or `queue_present`, then sends a request through ask().
struct ScanFileRequest : ::testing::Test {
    void SetUp() override {
        file = windows_path(dir / "sample.exe");
        std::ofstream(dir / "sample.exe") << "MZ sample";
        halvo::scan_file_deps d;
        // This and the setting below are read through the fixture each time the handler asks, so a
        // test can change them between requests without making a new handler.
        d.scan_queue = [this] { return queue_present ? &queue : nullptr; };
        d.oas_enabled = [this] { return oas; };
        d.wait_ms = 2000;
        handler = std::make_unique<halvo::ScanFileHandler>(u"kol.scan_file", bus, bus, std::move(d));
        ASSERT_TRUE(handler->Initialise());
    }
    void TearDown() override {
        // The bus holds a callback that leads into the handler, so the topic is taken off before
        // the handler is destroyed.
        bus->Unsubscribe(u"kol.scan_file");
        handler.reset();
    }
    // One request from `sender`; its single answer.
    Answer ask(const std::u16string& text, const std::optional<host::bus::SenderIdentity>& sender) {
        bus->deliver(u"kol.scan_file", text, sender);
        auto got = answers(*bus);
        // A missing answer and a doubled one both fail here. On a missing one the default Answer
        // is returned, so the caller's own check fails too and nothing is indexed out of range.
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? Answer{} : got[0];
    }

    // Members are destroyed in reverse order, so the queue joins its scan threads while the bus,
    // the sample's folder and the private root still exist.
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir;
    std::u16string file;
    std::shared_ptr<Bus> bus = std::make_shared<Bus>();
    Queue queue;
    bool queue_present = true;
    // Three states: on, off, and empty for a setting that could not be read.
    std::optional<bool> oas = true;
    std::unique_ptr<halvo::ScanFileHandler> handler;
};

// The reaction is weighed before the reputation. RESTRICT with reputation 5 gives 2, although a
// reputation of 12 with no reaction is already bad enough for 3; a reputation of 99 with no
// reaction gives 0.
TEST_F(ScanFileRequest, TheVerdictIsAnsweredToTheRequestsSender) {
    struct Case {
        const char* name;
        scan_reaction reaction;
        std::uint32_t reputation;
        std::int32_t expected;
    } cases[] = {
        {"clean", scan_reaction::NONE, 99, 0},
        {"completely repaired", scan_reaction::COMPLETE_REPAIR, 1, 1},
        {"partly repaired", scan_reaction::PARTIAL_REPAIR, 1, 2},
        {"restricted", scan_reaction::RESTRICT, 5, 2},
        {"blocked only", scan_reaction::BLOCK, 1, 3},
        {"bad reputation, no reaction", scan_reaction::NONE, 12, 3},
    };
    for (const Case& c : cases) {
        queue.scan = [&](halvo::IFileSensorEvent& e) { finish(e, verdict(c.reaction, c.reputation)); };
        const Answer a = ask(request(file, std::nullopt, u"abc-1"), self_identity());
        EXPECT_EQ(a.result, c.expected) << c.name;
        EXPECT_EQ(a.sender, u"abc-1") << c.name;
    }
    // The queue keeps the values of its latest scan only, so these checks speak for the last case
    // in the table.
    std::lock_guard l(queue.m);
    EXPECT_EQ(queue.path, file);
    EXPECT_EQ(queue.initiator, static_cast<std::uint32_t>(::getpid()));  // no "callingpid": the sender's
}

// Each case completes its event, so the answer comes from what the event holds and not from the
// wait running out.
TEST_F(ScanFileRequest, AnythingShortOfAFinishedScanIsNotScannedNeverClean) {
    struct Case {
        const char* name;
        std::function<void(halvo::IFileSensorEvent&)> scan;
    } cases[] = {
        {"no scanner answered", [](halvo::IFileSensorEvent& e) { e.OnFinalScanResult(halvo::ScanResult{}); }},
        {"a scanner gave up, nothing found",
         [](halvo::IFileSensorEvent& e) {
             {
                 std::lock_guard l(e.RunState().mutex);
                 // The verdict that follows is the same one that is answered with 0 in the test
                 // above. This flag alone turns it into 4: a clean result counts only when every
                 // scanner finished.
                 e.RunState().incomplete = true;
             }
             finish(e, verdict(scan_reaction::NONE, 99));
         }},
        {"the queue threw", [](halvo::IFileSensorEvent&) { throw std::runtime_error("queue failed"); }},
        {"released early without a verdict", [](halvo::IFileSensorEvent& e) { e.SignalCompletion(); }},
    };
    for (const Case& c : cases) {
        queue.scan = c.scan;
        EXPECT_EQ(ask(request(file, std::nullopt), self_identity()).result, 4) << c.name;
    }
}

TEST_F(ScanFileRequest, AScanPastTheWaitIsNotScannedAndGoesOn) {
    std::mutex gate;
    // Locked before the request goes out, so the scan thread stops at the gate and the handler's
    // wait of 2000 ms runs out.
    gate.lock();
    std::atomic<bool> finished{false};
    queue.scan = [&](halvo::IFileSensorEvent& e) {
        std::lock_guard l(gate);
        finish(e, verdict(scan_reaction::NONE, 99));
        finished = true;
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(request(file, std::nullopt), self_identity()).result, 4);
    // The bound lies 100 ms under the configured wait, which leaves room for timer rounding yet
    // still fails if the handler gives up at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
    gate.unlock();
    // Shows that the scan went on after its answer. It also keeps `gate` and `finished` in scope
    // until the callback, which holds references to them, has used them.
    EXPECT_TRUE(halvo::testing::eventually([&] { return finished.load(); }, 10s, 5ms));
}

// Scans past their answer count until the queue completes them; beyond the bound a
// request is refused without scanning.
TEST_F(ScanFileRequest, ScansPastTheirAnswerAreBoundedUntilCompleted) {
    // The fixture's handler leaves the topic first, since the bus keeps one callback for each
    // topic and the new handler is to be the one that answers.
    bus->Unsubscribe(u"kol.scan_file");
    halvo::scan_file_deps d;
    d.scan_queue = [this] { return &queue; };
    d.oas_enabled = [] { return std::optional<bool>(true); };
    d.wait_ms = 300;
    // With a single place, one scan held at the gate is enough to have the next request refused.
    d.max_scans = 1;
    handler = std::make_unique<halvo::ScanFileHandler>(u"kol.scan_file", bus, bus, std::move(d));
    ASSERT_TRUE(handler->Initialise());
    std::mutex gate;
    gate.lock();
    std::atomic<int> finished{0};
    queue.scan = [&](halvo::IFileSensorEvent& e) {
        std::lock_guard l(gate);
        finish(e, verdict(scan_reaction::NONE, 99));
        ++finished;
    };
    EXPECT_EQ(ask(request(file, std::nullopt), self_identity()).result, 4);  // past its wait
    // Both requests are answered with 4, so the result cannot tell a timeout from a refusal. The
    // count of scans can: it stays at 1 because the second request never reached the queue.
    EXPECT_EQ(ask(request(file, std::nullopt), self_identity()).result, 4);  // refused
    EXPECT_EQ(queue.scans.load(), 1);
    gate.unlock();
    // `finished` rises only after finish() has completed the event, so by then the held place has
    // been given back and the next request can be scanned.
    ASSERT_TRUE(halvo::testing::eventually([&] { return finished.load() == 1; }, 10s, 5ms));
    EXPECT_EQ(ask(request(file, std::nullopt), self_identity()).result, 0);
    EXPECT_EQ(queue.scans.load(), 2);
}

TEST_F(ScanFileRequest, RefusedRequestsAreAnsweredNotScannedWithoutScanning) {
    const auto self = self_identity();
    struct Case {
        const char* name;
        std::u16string text;
        std::optional<host::bus::SenderIdentity> sender;
        // The last three members have defaults, so a case spells out only what it changes.
        // `oas_read` matters only by being empty or not: empty stands for unreadable settings,
        // otherwise `oas_on` gives the value.
        bool oas_on = true;
        std::optional<bool> oas_read = true;
        bool queue = true;
    } cases[] = {
        {"no filepath", u"{\"sender_id\":\"s-1\",\"payload\":{\"callingpid\":1}}", self},
        {"payload not an object", u"{\"sender_id\":\"s-1\",\"payload\":7}", self},
        {"another process named", request(file, 1), self},
        {"unverified sender", request(file, std::nullopt), std::nullopt},
        {"on-access off", request(file, std::nullopt), self, false},
        {"settings unreadable", request(file, std::nullopt), self, true, std::nullopt},
        {"no scan queue", request(file, std::nullopt), self, true, true, false},
        {"no such file", request(windows_path(dir / "missing.exe"), std::nullopt), self},
        {"a folder", request(windows_path(dir.path()), std::nullopt), self},
    };
    for (const Case& c : cases) {
        oas = c.oas_read ? std::optional<bool>(c.oas_on) : std::nullopt;
        queue_present = c.queue;
        const Answer a = ask(c.text, c.sender);
        EXPECT_EQ(a.result, 4) << c.name;
        // A refusal still carries the request's id, so the asker learns of it instead of waiting
        // for an answer that never comes.
        EXPECT_EQ(a.sender, u"s-1") << c.name;
    }
    EXPECT_EQ(queue.scans.load(), 0);
}

// The sender ids of the service's scan-session bridges and of the virus-scan module are
// theirs: anyone else's request under one is answered all the same, under no id, so the
// answer reaches no bridge and not the module.
TEST_F(ScanFileRequest, ABridgesOrTheModulesIdIsAnsweredOnlyToItsOwner) {
    // An ordinary user with no flags set, so it can pass neither for root nor for the service.
    host::bus::SenderIdentity user;
    user.layout = host::bus::kIdentityLayout;
    user.uid = user.gid = 65534;
    user.pid = 1234;
    // Both owners run as root.
    host::bus::SenderIdentity service = service_identity();
    // Root is set on both owners, so being root cannot be what tells them apart; only the service
    // name does.
    service.flags |= host::bus::kSenderRoot;
    host::bus::SenderIdentity module = service;
    std::strcpy(module.service_name, "OrqMod");
    const std::u16string bridge_file = halvo::kol_sender_ids::kBridgeScanFile;
    // A bridge's own id is the shared one with a suffix, and the suffixed form has to be protected
    // as well as the bare one.
    const std::u16string bridge_own = bridge_file + u"/77.1";
    const std::u16string module_results = halvo::kol_sender_ids::kModuleScanResults;
    struct Case {
        const char* name;
        std::u16string id;
        host::bus::SenderIdentity sender;
        std::u16string answered_under;
    } cases[] = {
        {"a bridge's id from a user", bridge_file, user, u""},
        {"a bridge's own id from a user", bridge_own, user, u""},
        {"the module's id from a user", module_results, user, u""},
        {"the module's id from the service", module_results, service, u""},
        {"a bridge's id from the service", bridge_own, service, bridge_own},
        {"the module's id from the module", module_results, module, module_results},
    };
    for (const Case& c : cases) {
        // The empty payload makes the result 4 for everyone, owners included. Only the id the
        // answer goes out under differs from case to case.
        const Answer a = ask(u"{\"sender_id\":\"" + c.id + u"\",\"payload\":{}}", c.sender);
        EXPECT_EQ(a.result, 4) << c.name;
        EXPECT_EQ(a.sender, c.answered_under) << c.name;
    }
}

// Without a readable sender id the answer cannot name its asker, but it still goes out.
TEST_F(ScanFileRequest, RequestsThatCannotBeAddressedAreAnsweredNotScanned) {
    // In turn: text that does not parse, an object without an id whose payload is otherwise
    // usable, and an id that is a number and not a string. Even the second is not scanned, since
    // nobody could be told its verdict.
    for (const char16_t* text : {u"not json", u"{\"payload\":{\"filepath\":\"C:\\\\a\"}}", u"{\"sender_id\":5}"}) {
        const Answer a = ask(text, self_identity());
        EXPECT_EQ(a.result, 4) << host::text::to_utf8(text);
        EXPECT_EQ(a.sender, u"") << host::text::to_utf8(text);
    }
    EXPECT_EQ(queue.scans.load(), 0);
}

// A published request whose process has ended before the service read it is scanned all
// the same, with the user the broker saw, and names no process: its pid may be another's.
TEST_F(ScanFileRequest, ARequestWhoseProcessHasEndedIsScannedAsItsUser) {
    host::bus::SenderIdentity ended = self_identity();
    ended.start_time += 1;  // the sending process is gone (its pid reused)
    queue.scan = [&](halvo::IFileSensorEvent& e) { finish(e, verdict(scan_reaction::NONE, 99)); };
    {
        std::lock_guard l(queue.m);
        // A value no scan here would leave, so the 0 checked at the end must have been written by
        // a scan.
        queue.initiator = 12345;
    }
    EXPECT_EQ(ask(request(file, std::nullopt), ended).result, 0);
    // The sender may still name its own pid although that process is gone. The pid is accepted but
    // not passed on, so the event's initiator is 0 here too.
    EXPECT_EQ(ask(request(file, static_cast<std::int32_t>(ended.pid)), ended).result, 0);
    EXPECT_EQ(ask(request(file, 1), ended).result, 4) << "another process named";
    EXPECT_EQ(queue.scans.load(), 2);
    std::lock_guard l(queue.m);
    EXPECT_EQ(queue.initiator, 0u);
}

TEST_F(ScanFileRequest, TheServiceMayNameAnotherProcessOrItself) {
    queue.scan = [&](halvo::IFileSensorEvent& e) { finish(e, verdict(scan_reaction::NONE, 99)); };
    // An explicit 0 from the service is kept as 0 and not replaced with the sender's pid.
    EXPECT_EQ(ask(request(file, 0), service_identity()).result, 0);
    {
        std::lock_guard l(queue.m);
        EXPECT_EQ(queue.initiator, 0u);
    }
    EXPECT_EQ(ask(request(file, static_cast<std::int32_t>(::getpid())), service_identity()).result, 0);
    // The name alone, without the broker's service flag, is not the service.
    host::bus::SenderIdentity pretender = service_identity();
    // Without the flag the sender is held to the rule for everyone else, who may name only their
    // own process, so pid 1 is refused.
    pretender.flags &= ~host::bus::kSenderService;
    EXPECT_EQ(ask(request(file, 1), pretender).result, 4);
}

// As root: the scan runs with the rights of the asking user, who cannot have a file
// scanned that they cannot read.
struct RootScanFileRequest : ScanFileRequest {
    void SetUp() override {
        HALVO_REQUIRE_ROOT();
        ScanFileRequest::SetUp();
        ASSERT_TRUE(halvo::testing::eventually(
            [&] {
                auto st = host::process::start_time(child.pid());
                auto exe = host::process::executable(child.pid());
                // The child is setpriv first and becomes sleep only after it has dropped its
                // rights. Waiting for that name means the process already runs as the other user
                // when its identity is recorded.
                if (!st || !exe || exe->filename() != "sleep") return false;
                user.layout = host::bus::kIdentityLayout;
                user.uid = user.gid = 65534;
                user.pid = static_cast<std::uint32_t>(child.pid());
                user.start_time = *st;
                return true;
            },
            10s, 10ms));
    }
    // A process of another user stands in for the sender.
    halvo::testing::ChildProcess child{
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "30"}};
    // Filled in by SetUp from the running child; its uid and gid of 65534 match the ones given to
    // setpriv.
    host::bus::SenderIdentity user;
};

TEST_F(RootScanFileRequest, TheScanRunsWithTheSendersRights) {
    ::chmod(dir.path().c_str(), 0755);
    // Readable by everyone, while sample.exe is left to root alone. The folder is opened to 0755
    // too, since without search permission on it the user could not reach either file.
    std::ofstream(dir / "public.exe") << "MZ";
    ::chmod((dir / "public.exe").c_str(), 0644);
    ::chmod((dir / "sample.exe").c_str(), 0600);

    queue.scan = [&](halvo::IFileSensorEvent& e) { finish(e, verdict(scan_reaction::NONE, 99)); };
    EXPECT_EQ(ask(request(windows_path(dir / "public.exe"), std::nullopt), user).result, 0);
    {
        std::lock_guard l(queue.m);
        EXPECT_EQ(queue.fs_uid, 65534);
    }
    EXPECT_EQ(ask(request(file, std::nullopt), user).result, 4);  // root's own file
    // The count stays at 1: the refusal comes when the file is opened as the user, before anything
    // is handed to the queue.
    EXPECT_EQ(queue.scans.load(), 1);

    // Its process gone, the request is scanned as the user the broker saw, no more.
    host::bus::SenderIdentity ended = user;
    ended.start_time += 1;
    {
        std::lock_guard l(queue.m);
        // Cleared so that the check after the next request cannot pass on the id left by the first
        // scan.
        queue.fs_uid = -1;
    }
    EXPECT_EQ(ask(request(windows_path(dir / "public.exe"), std::nullopt), ended).result, 0);
    {
        std::lock_guard l(queue.m);
        EXPECT_EQ(queue.fs_uid, 65534);
    }
    EXPECT_EQ(ask(request(file, std::nullopt), ended).result, 4);  // root's own file
    EXPECT_EQ(queue.scans.load(), 2);
}

// The file a user asks about is opened once, as that user, and that descriptor is what the
// queue scans. Root's closed folder holds a file of the same name: neither a root
// process's /proc link, nor the user's folder already a link to root's, nor one swapped
// for it (by the user) once the request opened the file brings root's file to a scanner.
TEST_F(RootScanFileRequest, OnlyTheFileTheUserOpenedIsScanned) {
    namespace fs = std::filesystem;
    // Joined from two pieces at run time, so this source does not itself contain the whole
    // standard test string that virus scanners detect.
    const std::string eicar = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path vault = dir / "vault";
    // The vault's mode of 0700 is the only barrier: the work folder and its file inside are
    // readable by all. A way in that skips the vault, such as a process's cwd link, would
    // therefore reach a readable file.
    ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
    std::ofstream(vault / "eicar.com") << eicar;
    ASSERT_EQ(::mkdir((vault / "work").c_str(), 0755), 0);
    std::ofstream(vault / "work" / "eicar.com") << eicar;
    ASSERT_EQ(::chmod((vault / "work" / "eicar.com").c_str(), 0644), 0);
    halvo::testing::ChildProcess worker({"/bin/sleep", "30"}, {.cwd = vault / "work"});
    const fs::path cwd = "/proc/" + std::to_string(worker.pid()) + "/cwd";
    // The child changes folder some time after it is started, so the link is polled until it
    // points into the vault.
    ASSERT_TRUE(halvo::testing::eventually([&] {
        std::error_code ec;
        return fs::read_symlink(cwd, ec) == vault / "work";
    }));
    const fs::path home = dir / "home";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    auto user_folder = [&](const std::string& name) {
        const fs::path folder = home / name;
        EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0);
        std::ofstream(folder / "eicar.com") << "the user's own";
        EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        EXPECT_EQ(::chown((folder / "eicar.com").c_str(), 65534, 65534), 0);
        return folder;
    };
    // Moves the user's folder aside and puts a link to the vault in its place. The same path then
    // leads to root's eicar.com, while a descriptor opened earlier still refers to the user's
    // file.
    auto swap = [&](const fs::path& folder) {
        EXPECT_EQ(::rename(folder.c_str(), (folder.string() + ".old").c_str()), 0);
        EXPECT_EQ(::symlink(vault.c_str(), folder.c_str()), 0);
    };

    enum class Swap { none, before, after_open };
    struct Case {
        const char* name;
        fs::path folder;
        Swap when;
        std::int32_t result;
    } cases[] = {
        {"a root process's folder through /proc", cwd, Swap::none, 4},
        {"a folder that is a link to root's", user_folder("linked"), Swap::before, 4},
        {"a folder swapped for that link after the open", user_folder("swapped"), Swap::after_open, 0},
    };
    for (const Case& c : cases) {
        std::string judged;
        queue.scan = [&](halvo::IFileSensorEvent& e) {
            // The callback runs once the handler has opened the file, so this swap falls exactly
            // between the open and the read.
            if (c.when == Swap::after_open) swap(c.folder);
            const auto* held = dynamic_cast<const halvo::IObjectDescriptor*>(&e);
            if (!held || held->GetObjectDescriptor() < 0) {
                judged = "no descriptor";
            } else {
                char buf[256];
                // Reads through the event's descriptor and never through the path, as a scanner
                // should. pread leaves the descriptor's file position where it was.
                const ssize_t n = ::pread(held->GetObjectDescriptor(), buf, sizeof buf, 0);
                judged.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
            }
            finish(e, verdict(scan_reaction::NONE, 99));
        };
        if (c.when == Swap::before) swap(c.folder);
        const int scans = queue.scans.load();
        EXPECT_EQ(ask(request(windows_path(c.folder / "eicar.com"), std::nullopt), user).result, c.result) << c.name;
        // The count is compared with the one before the request, since the queue is shared by all
        // cases: a refused request adds 0 and a scanned one adds 1.
        EXPECT_EQ(queue.scans.load() - scans, c.result == 4 ? 0 : 1) << c.name;
        if (c.result != 4) EXPECT_EQ(judged, "the user's own") << c.name;
    }
    // Neither of root's files was changed or removed by any of the requests.
    for (const fs::path& p : {vault / "eicar.com", vault / "work" / "eicar.com"}) {
        std::ifstream in(p);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), eicar) << p;
    }
}

// The real scan queue hands the scanner calls to threads of its own: they run with the
// sender's rights too.
struct FsuidEngine : scan_queue_doubles::EngineDouble {
    // The engine can be entered here or through ScanAhead, so both record the thread's id and the
    // test need not know which one the queue picks.
    void ScanFile(std::shared_ptr<halvo::IFileSensorEvent> event) override {
        fs_uid = static_cast<int>(::syscall(SYS_setfsuid, -1));
        EngineDouble::ScanFile(std::move(event));
    }
    // The scan that starts beside the prescan.
    ahead_delivery ScanAhead(const std::shared_ptr<halvo::IFileSensorEvent>& event) override {
        fs_uid = static_cast<int>(::syscall(SYS_setfsuid, -1));
        return EngineDouble::ScanAhead(event);
    }
    // Atomic because the queue's threads write it and the test's thread reads it.
    std::atomic<int> fs_uid{-1};
};

TEST_F(RootScanFileRequest, TheQueuesScannersRunWithTheSendersRights) {
    scan_queue_doubles::Rig rig;
    auto engine = std::make_shared<FsuidEngine>();
    rig.engine = engine;
    rig.ztk->answer({scan_queue_doubles::Mode::Fast, 99});
    rig.kestrin->answer({scan_queue_doubles::Mode::Fast, 50});
    ASSERT_TRUE(rig.start());
    halvo::scan_file_deps d;
    d.scan_queue = [&] { return &rig.queue; };
    d.oas_enabled = [] { return std::optional<bool>(true); };
    // A bus of its own: the fixture's bus already has a handler on this topic, and that one would
    // scan through the queue double.
    auto real = std::make_shared<Bus>();
    halvo::ScanFileHandler h(u"kol.scan_file", real, real, std::move(d));
    ASSERT_TRUE(h.Initialise());

    ::chmod(dir.path().c_str(), 0755);
    std::ofstream(dir / "public.exe") << "MZ";
    ::chmod((dir / "public.exe").c_str(), 0644);
    real->deliver(u"kol.scan_file", request(windows_path(dir / "public.exe"), std::nullopt), user);
    auto got = answers(*real);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, 0);
    EXPECT_EQ(engine->fs_uid.load(), 65534);
    real->Unsubscribe(u"kol.scan_file");
}

// A scanner call that hangs and ignores its scanner's stop.
struct HungEngine : scan_queue_doubles::EngineDouble {
    void ScanFile(std::shared_ptr<halvo::IFileSensorEvent>) override {
        // Set before the wait, so a test can tell that the call is really stuck and not merely
        // about to start.
        entered = true;
        hung.wait();
    }
    ahead_delivery ScanAhead(const std::shared_ptr<halvo::IFileSensorEvent>&) override {
        entered = true;
        hung.wait();
        // The delivery does nothing, so a call that is let go late brings no verdict to its event.
        return [](const std::shared_ptr<halvo::IFileSensorEvent>&) {};
    }
    scan_queue_doubles::Gate hung;
    std::atomic<bool> entered{false};
};

// A scan the asker stopped waiting for is the scan queue's own work: the service's stop,
// which shuts the queue down and destroys it before the handlers go, ends it with the
// queue, and nothing of it runs in the queue after that.
TEST(ScanFileStop, AScanPastItsAnswerEndsWithTheQueuesStop) {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir;
    std::ofstream(dir / "stuck.exe") << "MZ stuck";
    auto rig = std::make_unique<scan_queue_doubles::Rig>();
    auto engine = std::make_shared<HungEngine>();
    // Longer than the scanner runner's wait at its stop, so a scan outside the queue's own
    // work would still be hanging when the queue's stop returns.
    engine->set_timeout(8000);
    rig->engine = engine;
    rig->ztk->answer({scan_queue_doubles::Mode::Fast, 50});
    rig->kestrin->answer({scan_queue_doubles::Mode::Fast, 50});
    ASSERT_TRUE(rig->start());
    halvo::scan_file_deps d;
    d.scan_queue = [q = &rig->queue] { return q; };
    d.oas_enabled = [] { return std::optional<bool>(true); };
    // Far shorter than the engine's 8000 ms, so the asker is answered while the engine call still
    // hangs.
    d.wait_ms = 100;
    auto bus = std::make_shared<Bus>();
    auto handler = std::make_unique<halvo::ScanFileHandler>(u"kol.scan_file", bus, bus, std::move(d));
    ASSERT_TRUE(handler->Initialise());

    // The event is made here and handed to the handler directly, not through the bus, so that the
    // test keeps hold of it and can watch it after its answer has gone out.
    auto event = std::make_shared<halvo::ScanFileEvent>();
    ASSERT_TRUE(event->Init(windows_path(dir / "stuck.exe"), 0));
    halvo::MessageWrapper request;
    ASSERT_TRUE(request.Initialize(u"{\"sender_id\":\"svc-1\"}", service_identity()));
    handler->ScanFile(event, {}, request);
    auto got = answers(*bus);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, 4);
    // The stop must meet a call that is already hanging. Without this wait the queue could shut
    // down before the engine was entered, and the test would pass without trying anything.
    ASSERT_TRUE(halvo::testing::eventually([&] { return engine->entered.load(); }, 10s, 5ms));

    // The service's order: the queue stops and goes, then the handlers.
    rig->queue.Shutdown();
    // A wait of 0 ms only looks: the event must already be complete when Shutdown returns,
    // although the engine call is still stuck.
    EXPECT_TRUE(event->WaitForScanResult(nullptr, 0)) << "the scan outlived the queue's stop";
    rig.reset();
    bus->Unsubscribe(u"kol.scan_file");
    handler.reset();
    // The hung call returns only now; a scan still running would go on in the freed queue.
    engine->hung.release();
    EXPECT_TRUE(event->WaitForScanResult(nullptr, 10000));
}

// ----------------------------------------------------------------------------------------

struct BootDelay final : halvo::shared::QvBootDelaySvcHelperWrapper {
    explicit BootDelay(std::atomic<int>& n) : calls(n) {}
    void CreateZeroBootVolatileKey() override { ++calls; }
    // A reference to the test's counter, since a new helper is made on request and a count kept
    // inside it would go with it.
    std::atomic<int>& calls;
};

TEST(SettingsBroadcast, EveryUpdateBroadcastsTheStateAndOnlyOASEnabledTheDeviceStatus) {
    auto bus = std::make_shared<Bus>();
    std::optional<bool> oas = true;
    std::atomic<int> boot_delays{0};
    halvo::settings_broadcast_deps d;
    d.oas_enabled = [&] { return oas; };
    d.make_boot_delay_helper = [&] { return std::make_unique<BootDelay>(boot_delays); };
    halvo::SettingsBroadcastHandler h(u"Settings Manager Update", bus, bus, std::move(d));
    ASSERT_TRUE(h.Initialise());

    using Published = std::vector<std::pair<std::u16string, std::u16string>>;
    // Some other setting changed: one broadcast with the current state and no device status. These
    // messages are delivered without a sender and are handled all the same.
    bus->deliver(u"Settings Manager Update", u"pool_size", std::nullopt);
    EXPECT_EQ(bus->take(), (Published{{u"core_broadcast",
                                       u"{\"msg_type\":\"settings_update\",\"payload\":{\"rts\":1,\"alerts\":1}}"}}));
    oas = false;
    bus->deliver(u"Settings Manager Update", u"OASEnabled", std::nullopt);
    // The whole list is compared, so the order counts too: the settings update goes out before the
    // device status.
    EXPECT_EQ(bus->take(),
              (Published{{u"core_broadcast", u"{\"msg_type\":\"settings_update\",\"payload\":{\"rts\":0,\"alerts\":1}}"},
                         {u"core_broadcast", u"{\"msg_type\":\"device_status_update\",\"payload\":{\"rts\":0}}"}}));
    // Two updates so far and two calls in total. The unreadable setting below must leave this
    // number as it is.
    EXPECT_EQ(boot_delays.load(), 2);

    oas.reset();  // unreadable: nothing sent, the key left alone
    bus->deliver(u"Settings Manager Update", u"OASEnabled", std::nullopt);
    EXPECT_TRUE(bus->take().empty());
    EXPECT_EQ(boot_delays.load(), 2);
    bus->Unsubscribe(u"Settings Manager Update");
}

TEST(SettingsBroadcast, TheZeroBootKeyIsMadeAgainAsAVolatileKey) {
    halvo::testing::PrivateRoot root;
    const char16_t* key = u"SOFTWARE\\Tarvex\\Volatile\\ZeroBoot";
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    // The stale value is the marker. Creating a key that exists merely opens it with its values
    // kept, so the value is gone afterwards only if the old key was deleted first.
    ASSERT_EQ(RegSetValueExW(h, u"stale", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
    RegCloseKey(h);

    halvo::shared::QvBootDelaySvcHelperWrapper().CreateZeroBootVolatileKey();
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h), ERROR_SUCCESS);
    // Starts at a number that is not expected, so a query that wrote nothing cannot pass for an
    // empty key.
    DWORD values = 99;
    EXPECT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, 0u);  // made anew
    RegCloseKey(h);
}

TEST(MessageManager, ServesItsTopicsAndUnsubscribesThemAtStop) {
    auto bus = std::make_shared<Bus>();
    {
        halvo::MessageManager manager(bus, bus);
        ASSERT_TRUE(manager.Initialise());
        EXPECT_TRUE(bus->subscribed(u"kol.scan_file"));
        EXPECT_EQ(manager.handlers().front()->topic(), u"kol.scan_file");
        // Checked while the manager still exists, so it is Shutdown that takes the topics off and
        // not the destructor.
        manager.Shutdown();
        EXPECT_FALSE(bus->subscribed(u"kol.scan_file"));
        EXPECT_FALSE(bus->subscribed(u"Settings Manager Update"));
    }
    // A topic that cannot be subscribed is skipped; the manager still starts.
    bus->refuse = u"kol.scan_file";
    halvo::MessageManager manager(bus, bus);
    ASSERT_TRUE(manager.Initialise());
    // Only the refused topic is missing from the list; the refusal does not make Initialise fail.
    for (auto& h : manager.handlers()) EXPECT_NE(h->topic(), u"kol.scan_file");
    // The factory gives a null pointer for a topic it has no handler for, and also for a known
    // topic when the subscriber bus is missing, so its callers have to check the result.
    EXPECT_EQ(halvo::MessageHandler::GetInstance(u"kol.pause_scan", bus, bus), nullptr);
    EXPECT_EQ(halvo::MessageHandler::GetInstance(u"kol.scan_file", nullptr, bus), nullptr);
}

}  // namespace message_handlers_test
