/*
 * Runs the back-end with the real client library against an HTTPS server inside the test process.
 * Server answers by path from scripted replies and keeps each request body, while Sink records
 * what the callbacks deliver. In the fixture, Make creates the back-end with its callbacks, Init
 * starts the session and Drop releases it. Events arrive on other threads, so tests wait on the
 * Sink or the Server before they compare. Two tests go beyond the back-end: one drives the
 * library's control object directly, the other puts the facade in front.
 */
#include "communicator/enterprise/qrx_communicator.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "communicator/facade/facade.h"
#include "host/loader/loader.h"
#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "reputation/engine/config/records.h"
#include "reputation/interfaces/attribute_provider.h"
#include "reputation/runtime/rvn_rts.h"
#include "testing/https/https.h"
#include "testing/testing.h"

namespace Rvn {
namespace {

namespace https = halvo::testing::https;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // an event that does not come within this is a failure

std::u16string Wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

std::string Hex(const std::string& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    // Read as unsigned, since a negative char would index before the table. Byte 0x11 gives "11".
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// Twenty bytes, the length the back-end demands of a hash before it passes a change on.
std::string Hash(char fill) { return std::string(20, fill); }

// Our protocol's server for the tests: answers scripted per path, every body kept.
class Server {
public:
    // The handler uses the other members from server threads, so all of them must exist before
    // https_ starts; its place at the end sees to that too.
    Server() : https_([this](const https::Request& r) { return Handle(r); }) {}

    std::uint16_t port() const { return https_.port(); }

    // Leaving out the fault also clears one set earlier.
    void SetLookupAnswer(std::string a, https::Response::Fault fault = https::Response::Fault::none) {
        std::lock_guard l(m_);
        lookup_answer_ = std::move(a);
        lookup_fault_ = fault;
    }
    // Answers polls until one comes that has seen `seq`.
    void QueuePoll(std::uint64_t seq, std::string a) {
        // Entries must be queued with rising seq, as only the front is compared.
        std::lock_guard l(m_);
        polls_.emplace_back(seq, std::move(a));
    }
    void SetPages(std::function<std::string(int)> pages) {
        std::lock_guard l(m_);
        pages_ = std::move(pages);
    }
    void HoldPolls(bool hold) {
        {
            // The lock is dropped before the notify, so a woken poll doesn't run straight into it.
            std::lock_guard l(m_);
            hold_polls_ = hold;
        }
        cv_.notify_all();
    }
    std::vector<std::string> Bodies(const std::string& path) {
        std::lock_guard l(m_);
        // Returned as a copy, because requests may still be arriving. A path not asked for yet
        // gives an empty list.
        return bodies_[path];
    }
    bool WaitFor(const std::string& path, std::size_t n) {
        std::unique_lock l(m_);
        // n counts all requests to the path since the server started, not those after this call.
        return cv_.wait_for(l, kWait, [&] { return bodies_[path].size() >= n; });
    }

private:
    https::Response Handle(const https::Request& r) {
        // A unique_lock, because a held poll waits on the condition variable and must let go of
        // the mutex for other requests to be answered.
        std::unique_lock l(m_);
        // Recorded before any waiting, so WaitFor can see a poll that is still being held.
        bodies_[r.path].push_back(r.body);
        cv_.notify_all();
        https::Response out;
        if (r.path == "/qrc/v1/lookup") {
            out.body = lookup_answer_;
            out.fault = lookup_fault_;
        } else if (r.path == "/qrc/v1/poll") {
            // Even a held poll is answered after kWait, so a forgotten release can't block the
            // server for good.
            cv_.wait_for(l, kWait, [&] { return !hold_polls_; });
            // The search text is 8 characters long, hence at + 8; stoull then reads digits up to
            // the next other character.
            const std::size_t at = r.body.find("\"after\":");
            const std::uint64_t after = at == std::string::npos ? 0 : std::stoull(r.body.substr(at + 8));
            while (!polls_.empty() && polls_.front().first <= after) polls_.pop_front();
            // An entry is repeated until a poll proves it was seen. With one entry of seq 1, a
            // poll after 0 gets it, and a poll after 1 drops it and gets an empty answer with seq
            // 1.
            out.body = polls_.empty() ? R"({"code":0,"seq":)" + std::to_string(after) + "}" : polls_.front().second;
        } else if (r.path == "/qrc/v1/changes") {
            // The body was stored above, so the first request passes 1. The function runs under
            // the lock and must not call back into this server.
            out.body = pages_ ? pages_(static_cast<int>(bodies_[r.path].size())) : R"({"code":3})";
        } else {
            out.body = R"({"code":0})";
        }
        return out;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, std::vector<std::string>> bodies_;
    // By default the server has nothing for a lookup, which the back-end returns as 13.
    std::string lookup_answer_ = R"({"code":3})";
    https::Response::Fault lookup_fault_ = https::Response::Fault::none;
    std::deque<std::pair<std::uint64_t, std::string>> polls_;
    std::function<std::string(int)> pages_;
    bool hold_polls_ = false;
    https::HttpsServer https_;  // last: stopped first
};

// What the back-end hands the provider.
struct Sink {
    // Holds copies, because the record and its lists are gone once the callback returns.
    struct Change {
        std::uint64_t kind, update_time;
        std::string hash;
        std::vector<std::uint32_t> second_ids;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::uint32_t> states;
    std::vector<Change> changes;
    std::vector<std::u16string> submissions;
    std::u16string path_to_set;  // given back with each file or certificate change

    template <class Pred>
    bool Wait(Pred pred) {
        // The predicate runs with m held, so it reads the vectors directly and must not lock
        // again.
        std::unique_lock l(m);
        return cv.wait_for(l, kWait, [&] { return pred(); });
    }
    static void OnState(void* c, std::uint32_t state) {
        auto* s = static_cast<Sink*>(c);
        std::lock_guard l(s->m);
        s->states.push_back(state);
        s->cv.notify_all();
    }
    static void OnChange(void* c, const void* notice) {
        auto* s = static_cast<Sink*>(c);
        // The record arrives as const, but its path is a field for the receiver to fill in.
        auto* r = static_cast<ZtkReputationChange*>(const_cast<void*>(notice));
        std::lock_guard l(s->m);
        // A time-only record from a lookup has no hash, so null becomes an empty string.
        Change change{r->kind, r->update_time, r->hash ? std::string(reinterpret_cast<const char*>(r->hash), 20) : "", {}};
        for (std::uint64_t i = 0; i < r->second.count; ++i) change.second_ids.push_back(r->second.items[i].id);
        s->changes.push_back(change);
        // Kind 0 announces only a time, so no path is given back for it.
        if (r->kind != 0 && !s->path_to_set.empty()) {
            const std::size_t bytes = (s->path_to_set.size() + 1) * 2;
            // Must come from RvnAlloc, since the back-end frees it with RvnFree. The size covers
            // the closing zero.
            r->path = static_cast<char16_t*>(RvnAlloc(bytes));
            std::memcpy(r->path, s->path_to_set.c_str(), bytes);
        }
        s->cv.notify_all();
    }
    static void OnSubmission(void* c, const char16_t* path) {
        auto* s = static_cast<Sink*>(c);
        std::lock_guard l(s->m);
        // Stored as a string of its own, because the back-end frees a pushed change's path
        // afterwards.
        s->submissions.emplace_back(path);
        s->cv.notify_all();
    }
};

// The library, loaded once with the tests' CA and kept for the process: its copy of
// host/http keeps a process-wide handle table that an unload would leave behind.
HMODULE LoadWithAnchor(const char* path) {
    HMODULE h = LoadLibraryExW(Wide(path).c_str(), nullptr, 0);
    if (!h) return h;
    auto set = reinterpret_cast<QrcSetTrustAnchorFn>(GetProcAddress(h, "QrcSetTrustAnchor"));
    const std::string& ca = https::Pki::get().ca.cert;
    // Set right after the load, before any control object exists, so that the library's
    // connections accept the test server's certificate.
    if (set) set(ca.data(), static_cast<std::uint32_t>(ca.size()));
    // A library without the export counts as not loaded, since no exchange with the test server
    // could succeed.
    return set ? h : nullptr;
}
HMODULE Library() {
    // A function-local static runs the load once, even with several callers, and keeps the handle
    // for the later tests.
    static HMODULE library = LoadWithAnchor(QRC_LIBRARY);
    return library;
}
// The copy beside the test program, where the back-end looks when no path is set.
HMODULE LibraryBeside() {
    static HMODULE library = LoadWithAnchor(QRC_BESIDE);
    return library;
}

// Holds the one reference to the back-end under test. TearDown drops it while the server and the
// sink still exist, because the library's thread uses both until the session has stopped.
class QrxTest : public ::testing::Test {
protected:
    void SetUp() override {
        library_ = Library();
        // A fatal failure in SetUp keeps the test body from running.
        ASSERT_NE(library_, nullptr);
        records_.engine.enterprise_library_path = Wide(QRC_LIBRARY);
        records_.enterprise.server = u"127.0.0.1";
        records_.enterprise.value39 = server_.port();
        records_.enterprise.interval = 600000;  // no poll but the first, unless a test asks
    }
    void TearDown() override {
        Drop();
    }

    // Both callbacks are set before Init, so the first state can't be missed. An earlier back-end
    // is not released here, so a test that makes a second one calls Drop first.
    QrxCommunicator& Make(QrxCommunicator::Clock clock = {}) {
        backend_ = new QrxCommunicator(std::move(clock));
        const ZtkCallbackRecord state{reinterpret_cast<void*>(&Sink::OnState), &sink_};
        const ZtkCallbackRecord change{reinterpret_cast<void*>(&Sink::OnChange), &sink_};
        backend_->SetConnectivityCallback(&state);
        backend_->SetChangeCallback(&change);
        return *backend_;
    }
    std::uint32_t Init() {
        const auto p = records_.communicator_pointers();
        const std::uint32_t r = backend_->Init(p.data(), nullptr);
        // Only after Init, because SetPathCallback is refused while there is no control. The
        // result of Init is returned even so.
        const ZtkCallbackRecord submission{reinterpret_cast<void*>(&Sink::OnSubmission), &sink_};
        backend_->SetPathCallback(&submission);
        return r;
    }
    void Drop() {
        // The pointer is cleared first, so TearDown after an explicit Drop does nothing.
        if (backend_) std::exchange(backend_, nullptr)->Release();
    }

    halvo::testing::PrivateRoot root_;
    Server server_;
    Sink sink_;
    ConfigurationRecords records_;
    QrxCommunicator* backend_ = nullptr;
    HMODULE library_ = nullptr;
};

// A lookup item holding its attributes.
struct Item {
    // The request points into this vector, so it must not grow after the constructor, and an Item
    // must not be copied.
    std::vector<RvnItem> attributes;
    ZtkLookupRequest request;
    explicit Item(std::uint32_t kind, const std::u16string& name = u"") {
        RvnItem sha1;
        sha1.id = RVN_ITEM_ID_FILE_SHA1;
        const std::string h = Hash('\x11');
        sha1.value.set_payload(h.data(), h.size(), ATTR_TYPE_BUFFER);
        attributes.push_back(sha1);
        if (!name.empty()) {
            RvnItem n;
            n.id = RVN_ITEM_ID_NAME;
            n.value.set_wstring(name.c_str());
            attributes.push_back(n);
        }
        // Taken after the last push_back, which could have moved the entries.
        request.count = attributes.size();
        request.items = attributes.data();
        request.kind = kind;
    }
    // The answer array is filled in by the lookup and belongs to the item from then on.
    ~Item() { ComplexItemArray::release(request.answer); }
};

TEST_F(QrxTest, LookupAnswersWithServerTimeAndAsksForSubmission) {
    // In hex the ids are 0x200C94, the server time 0x205195, and the flag and text that together
    // ask for submission, 0x401192 and 0x401397.
    server_.SetLookupAnswer(
        R"({"code":0,"attributes":[{"id":2100372,"type":4,"value":85},{"id":2118037,"type":5,"value":1700000123},)"
        R"({"id":4198802,"type":2,"value":1},{"id":4199319,"type":7,"value":"send it"}]})");
    Make();
    ASSERT_EQ(Init(), 0u);
    Item item(1, u"C:\\data\\a.exe");
    std::uint32_t status = 0;
    ASSERT_EQ(backend_->Lookup(1, &item.request, 8, &status), 0u);
    EXPECT_EQ(status & 2, 2u);
    // All attributes of the answer are copied to the item, including those the back-end uses
    // itself.
    ASSERT_EQ(item.request.answer_count, 4u);
    EXPECT_EQ(item.request.answer[0].id, 0x200C94u);
    EXPECT_EQ(item.request.answer[0].value.get_uint32(), 85u);
    // The item's hash went out; the server time moved the known time and was announced.
    ASSERT_EQ(server_.Bodies("/qrc/v1/lookup").size(), 1u);
    EXPECT_NE(server_.Bodies("/qrc/v1/lookup")[0].find(Hex(Hash('\x11'))), std::string::npos);
    // Served from memory: the lookup stored the time before it returned.
    EXPECT_EQ(backend_->GetLastReputationChangeTime(), 1700000123u);
    {
        std::lock_guard l(sink_.m);
        ASSERT_FALSE(sink_.changes.empty());
        // Kind 0 is the time-only record. The callback runs inside Lookup, so no waiting is needed
        // here.
        EXPECT_EQ(sink_.changes.back().kind, 0u);
        EXPECT_EQ(sink_.changes.back().update_time, 1700000123u);
        EXPECT_EQ(sink_.submissions, std::vector<std::u16string>{u"C:\\data\\a.exe"});
    }

    // The server has nothing: its code, mapped, and no answer bit.
    server_.SetLookupAnswer(R"({"code":3})");
    Item other(1);
    status = 0;
    // Code 3 becomes 13. The status was reset before, so a bit set by the first lookup can't hide
    // a wrong one here.
    EXPECT_EQ(backend_->Lookup(1, &other.request, 8, &status), 13u);
    EXPECT_EQ(status, 0u);
    // Without bit 4 or 8 the call is refused before it reaches the server.
    EXPECT_EQ(backend_->Lookup(1, &other.request, 0, &status), kQrxFlagsUnknown);

    // A server time of the wrong type is the type-check error, with nothing left held.
    server_.SetLookupAnswer(R"({"code":0,"attributes":[{"id":2118037,"type":4,"value":1}]})");
    EXPECT_THROW(backend_->Lookup(1, &other.request, 8, &status), std::runtime_error);
}

class TelemetryDouble final : public IRvnAttributeProvider {
public:
    RvnComplexItem GetAttribute(std::uint32_t) override { return {}; }
    std::uint64_t GetAttributeCount() override { return 1; }
    void Clear() override {}
    std::uint32_t GetAttributes(std::uint64_t& count, RvnItem*& array) override {
        // Allocated this way because Report puts the array into a ComplexItemArray that owns it.
        array = ComplexItemArray::allocate(1);
        // 0x200368 is the 2098024 looked for in the report's body.
        array[0].id = 0x200368;
        array[0].value.set_uint32(77);
        count = 1;
        return 0;
    }
};

TEST_F(QrxTest, ReportsAndAttributeListsReachTheServer) {
    Make();
    ASSERT_EQ(Init(), 0u);
    TelemetryDouble telemetry;
    Item item(1);
    // Cast to the interface first, so the number holds the interface's address and not just the
    // object's.
    item.request.reserved = reinterpret_cast<std::uintptr_t>(static_cast<IRvnAttributeProvider*>(&telemetry));
    std::uint32_t status = 0;
    ASSERT_EQ(backend_->Lookup(1, &item.request, 4, &status), 0u);
    ASSERT_EQ(server_.Bodies("/qrc/v1/report").size(), 1u);
    EXPECT_NE(server_.Bodies("/qrc/v1/report")[0].find(R"("id":2098024,"type":4,"value":77)"), std::string::npos);

    Item bare(1);  // no telemetry provider
    // No provider gives code 1 inside Report, which is mapped to kQrxFailed.
    EXPECT_EQ(backend_->Lookup(1, &bare.request, 4, &status), kQrxFailed);

    RvnItem entry;
    entry.id = 0x300001;
    entry.value.set_string("policy");
    // Only lent for the call, so the entry can live on the stack.
    const ZtkItemArray list{1, &entry};
    ASSERT_EQ(backend_->CallBackend(kEnterpriseBackEnd, &list), 0u);
    ASSERT_EQ(server_.Bodies("/qrc/v1/send").size(), 1u);
    EXPECT_NE(server_.Bodies("/qrc/v1/send")[0].find(R"("value":"policy")"), std::string::npos);
}

std::string Object(const std::string& hash_hex, std::uint32_t hash_id, const std::string& extra = "",
                   const std::string& fields = "") {
    // extra follows the hash attribute directly, so it must start with its own comma; fields is a
    // bare list of name and value pairs.
    return R"({"fields":{)" + fields + R"(},"attributes":[{"id":)" + std::to_string(hash_id) +
           R"(,"type":8,"value":")" + hash_hex + "\"}" + extra + "]}";
}

TEST_F(QrxTest, PushedChangesReachTheCallbackAndHostileOnesDoNot) {
    // Asks for submission: the flag is 1 and the text is there. It starts with a comma because it
    // is put behind another attribute.
    const std::string wanted = R"(,{"id":4198802,"type":2,"value":1},{"id":4199319,"type":7,"value":"x"})";
    const std::string file = R"({"kind":1,"object":)" + Object(Hex(Hash('\x01')), 0x200168, "", R"("updateTime":"1700000000")") +
                             R"(,"first":{},"second":{"attributes":[{"id":2100372,"type":4,"value":1})" + wanted + "]}}";
    // A hash of 2 bytes: the provider reads 20 behind the pointer, so it is never handed on.
    const std::string short_hash = R"({"kind":1,"object":)" + Object("0102", 0x200168) + R"(,"first":{},"second":{}})";
    // A submission flag of the wrong type in a companion: the type error stays in the back-end.
    const std::string bad_flag = R"({"kind":8,"object":)" + Object(Hex(Hash('\x02')), 0x2020A8) +
                                 R"(,"first":{},"second":{"attributes":[{"id":4198802,"type":7,"value":"1"}]}})";
    // The plain certificate stands last in the poll. Once it has arrived, the changes before it
    // have been dealt with.
    const std::string certificate = R"({"kind":8,"object":)" + Object(Hex(Hash('\x03')), 0x2020A8) +
                                    R"(,"first":{},"second":{}})";
    // All four changes travel in one poll, so a bad one would also stop its successors if its
    // error got out of the reporter.
    server_.QueuePoll(1, R"({"code":0,"seq":1,"changes":[)" + file + "," + short_hash + "," + bad_flag + "," +
                      certificate + "]}");
    // Without a path from the callback the submission flags would not be looked at, and the bad
    // one would go untested.
    sink_.path_to_set = u"C:\\data\\changed.exe";
    Make();
    ASSERT_EQ(Init(), 0u);
    // Three of four: the change with the short hash ends before the callback.
    ASSERT_TRUE(sink_.Wait([&] { return sink_.changes.size() >= 3; }));
    {
        std::lock_guard l(sink_.m);
        ASSERT_EQ(sink_.changes.size(), 3u);
        EXPECT_EQ(sink_.changes[0].kind, 1u);
        EXPECT_EQ(sink_.changes[0].hash, Hash('\x01'));
        EXPECT_EQ(sink_.changes[0].update_time, 1700000000u);
        // The companion's attributes keep the order they were sent in.
        EXPECT_EQ(sink_.changes[0].second_ids, (std::vector<std::uint32_t>{0x200C94, 0x401192, 0x401397}));
        // This change is delivered although its flag has the wrong type, since the callback runs
        // before the submission check that throws.
        EXPECT_EQ(sink_.changes[1].hash, Hash('\x02'));
        EXPECT_EQ(sink_.changes[2].hash, Hash('\x03'));
        // No updateTime was sent, which reads as 0 and does not hold the change back.
        EXPECT_EQ(sink_.changes[2].update_time, 0u);
        // Only the file asks for submission: the bad flag throws first, and the certificate's
        // companion has no attributes.
        EXPECT_EQ(sink_.submissions, std::vector<std::u16string>{u"C:\\data\\changed.exe"});
        EXPECT_EQ(sink_.states, std::vector<std::uint32_t>{2});
    }
    EXPECT_EQ(backend_->GetStatus(), 2u);
}

TEST_F(QrxTest, ConnectionStateFollowsTheServer) {
    // Polls follow each other quickly here, so the lost server is noticed without waiting for the
    // fixture's long interval.
    records_.enterprise.interval = 20;
    // A server of its own, so that it can be taken down while the fixture's keeps running.
    auto server = std::make_unique<Server>();
    records_.enterprise.value39 = server->port();
    Make();
    ASSERT_EQ(Init(), 0u);
    ASSERT_TRUE(sink_.Wait([&] { return !sink_.states.empty(); }));
    server.reset();  // refused from now on
    ASSERT_TRUE(sink_.Wait([&] { return sink_.states.size() >= 2; }));
    std::lock_guard l(sink_.m);
    // 2 for connected and 0 for lost, each reported once although polls go on failing.
    EXPECT_EQ(sink_.states, (std::vector<std::uint32_t>{2, 0}));
}

// A port nobody listens on (refused).
std::uint16_t ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // Port 0 in the zeroed address lets the system pick a free one, which getsockname then reads
    // back. Without a listen, connections to it are refused.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

TEST_F(QrxTest, EndpointOptionsReachTheExchanges) {
    // A refused first port falls back to the second; the policy groups go with each poll.
    records_.enterprise.value39 = ClosedPort();
    records_.enterprise.value40 = server_.port();
    records_.enterprise.values41_44 = {1, 2, 3, 4};
    records_.enterprise.value45 = 600000;  // receive time-out, ms
    Make();
    ASSERT_EQ(Init(), 0u);
    ASSERT_TRUE(server_.WaitFor("/qrc/v1/poll", 1));
    // The four values go as one list in the order of the settings.
    EXPECT_NE(server_.Bodies("/qrc/v1/poll")[0].find(R"("groups":[1,2,3,4])"), std::string::npos);
    // Connected first, so the state the stalled lookup changes later is known to have been 2.
    ASSERT_TRUE(sink_.Wait([&] { return !sink_.states.empty(); }));
    // A new receive time-out reaches the running session.
    records_.enterprise.value45 = 500;
    const auto p = records_.communicator_pointers();
    ASSERT_EQ(backend_->Update(p.data()), 0u);

    // A server that stalls after its headers: the exchange failed (2, so the facade goes on
    // to the next back-end), and the server counts as gone.
    server_.SetLookupAnswer(R"({"code":0,"attributes":[]})", https::Response::Fault::stall_after_headers);
    Item item(1);
    std::uint32_t status = 0;
    // A failed exchange is told apart from a server that has nothing, which would give 13.
    EXPECT_EQ(backend_->Lookup(1, &item.request, 8, &status), 2u);
    EXPECT_EQ(status, 0u);
    ASSERT_TRUE(sink_.Wait([&] { return sink_.states.size() >= 2; }));
    std::lock_guard l(sink_.m);
    EXPECT_EQ(sink_.states, (std::vector<std::uint32_t>{2, 0}));
}

TEST_F(QrxTest, PagedChangesStopAtTheBudget) {
    records_.enterprise.value55 = 100;
    records_.enterprise.value56 = 250;
    server_.SetPages([](int n) {
        std::string files;
        // The loop index fills the hash, so the entries of a page differ from each other.
        for (int i = 0; i < 100; ++i)
            files += std::string(i ? "," : "") + R"({"id":2097512,"type":8,"value":")" + Hex(Hash(char(i))) + "\"}";
        // Each page announces another, so only the budget can end the loop. The time is 500 plus
        // the page number.
        return R"({"code":0,"time":)" + std::to_string(500 + n) + R"(,"more":true,"cursor":"c)" + std::to_string(n) +
               R"(","files":[)" + files + "]}";
    });
    Make();
    ASSERT_EQ(Init(), 0u);
    EXPECT_EQ(backend_->page_size(), 100u);
    EXPECT_EQ(backend_->change_budget(), 250u);
    ComplexItemArray files, certificates;
    std::uint64_t new_time = 0;
    std::uint8_t truncated = 0;
    ASSERT_EQ(backend_->GetReputationChanges(7, &files, &certificates, &new_time, &truncated), 0u);
    // More than the budget of 250, because the third page is taken whole.
    EXPECT_EQ(files.count, 300u);
    EXPECT_EQ(certificates.count, 0u);
    // The last page still announced more, so the caller learns that the list is incomplete.
    EXPECT_EQ(truncated, 1u);
    // 500 + 3: the time comes from the last page read.
    EXPECT_EQ(new_time, 503u);
    const auto bodies = server_.Bodies("/qrc/v1/changes");
    ASSERT_EQ(bodies.size(), 3u);
    // The first request has an empty cursor; the second must carry the one the first page gave.
    EXPECT_NE(bodies[0].find(R"("since":7,"pageSize":100,"cursor":"")"), std::string::npos) << bodies[0];
    EXPECT_NE(bodies[1].find(R"("cursor":"c1")"), std::string::npos) << bodies[1];

    // A failing server: its code, mapped, and nothing handed out.
    server_.SetPages([](int) { return std::string(R"({"code":5})"); });
    ComplexItemArray none;
    // Code 5 is mapped to 2, and the arrays are not touched because the loop is left before
    // anything is handed over.
    EXPECT_EQ(backend_->GetReputationChanges(7, &none, &certificates, &new_time, &truncated), 2u);
    EXPECT_EQ(none.count, 0u);
}

TEST_F(QrxTest, PageSizeOutsideItsRangeAsksForDefaultPages) {
    Make();
    ASSERT_EQ(Init(), 0u);
    // One value below 100 and one above 5000; both are replaced by 0 and not moved to the nearest
    // limit.
    for (std::int32_t size : {50, 6000}) {
        records_.enterprise.value55 = size;
        records_.enterprise.value56 = 120;
        const auto p = records_.communicator_pointers();
        ASSERT_EQ(backend_->Update(p.data()), 0u);
        EXPECT_EQ(backend_->page_size(), 0u) << size;
        // The larger of 120 and the replaced size 0, so the refused 6000 does not lift the budget
        // either.
        EXPECT_EQ(backend_->change_budget(), 120u) << size;
    }
}

// Reads the value past the back-end, so a test can tell what is stored from what is only held in
// memory. The two markers are not digits and can't be taken for a time.
std::u16string RegistryText() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Ztk", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return u"<no key>";
    // Zeroed, so the text ends even if the stored value has no closing zero.
    char16_t text[255] = {};
    DWORD type = 0, size = sizeof text;
    const LSTATUS r =
        RegQueryValueExW(key, u"Last Reputation Change Time", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS ? std::u16string(text) : u"<none>";
}

// Returns nothing because the ASSERT macros need a void function. It creates the key, which the
// back-end only opens, so tests that expect a write call this first. The size is in bytes: u"500"
// with its zero is 8.
void WriteRegistry(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Ztk", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"Last Reputation Change Time", 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST_F(QrxTest, RegistryWritesAreThrottledUnlessForced) {
    // A back-end that never learnt a time leaves the stored one alone.
    WriteRegistry(REG_SZ, u"500", 8);
    Make();
    Drop();
    EXPECT_EQ(RegistryText(), u"500");

    WriteRegistry(REG_SZ, u"", 2);
    // Starts away from 0, because 0 as the time of the last write means that there was none.
    std::atomic<std::int64_t> now{1'000'000};
    QrxCommunicator& b = Make([&] { return now.load(); });
    EXPECT_EQ(b.GetLastReputationChangeTime(), 0u);  // an empty text reads as 0

    EXPECT_EQ(b.SetLastChangeTime(100, false), 0u);
    EXPECT_EQ(RegistryText(), u"100");
    // One second short of the 900, so the next time stays in memory.
    now += 899;
    EXPECT_EQ(b.SetLastChangeTime(200, false), 0u);
    EXPECT_EQ(b.GetLastReputationChangeTime(), 200u);  // known at once
    EXPECT_EQ(RegistryText(), u"100");                 // written later
    // Now 900 seconds after the write of 100. The unwritten 200 did not restart the interval.
    now += 1;
    EXPECT_EQ(b.SetLastChangeTime(300, false), 0u);
    EXPECT_EQ(RegistryText(), u"300");
    EXPECT_EQ(b.SetLastChangeTime(50, false), 0u);  // older: nothing
    EXPECT_EQ(b.GetLastReputationChangeTime(), 300u);
    // Force passes both tests, the one for a newer time and the one for the interval, and its
    // write starts a new interval.
    EXPECT_EQ(b.SetLastChangeTime(50, true), 0u);  // forced: at once
    EXPECT_EQ(RegistryText(), u"50");
    // Newer than 50, so it is kept in memory, but no time has passed since the forced write.
    EXPECT_EQ(b.SetLastChangeTime(60, false), 0u);
    EXPECT_EQ(RegistryText(), u"50");
    Drop();  // the last known time is written on the way out
    EXPECT_EQ(RegistryText(), u"60");

    // A new back-end knows no time, so this one has to come from the registry.
    Make();
    EXPECT_EQ(backend_->GetLastReputationChangeTime(), 60u);
    Drop();
    // Not all digits, too large for 64 bits, and readable digits under a type that is not plain
    // text.
    const struct {
        DWORD type;
        std::u16string text;
    } unreadable[] = {{REG_SZ, u"12x"}, {REG_SZ, u"99999999999999999999999"}, {REG_MULTI_SZ, u"5"}};
    for (const auto& c : unreadable) {
        WriteRegistry(c.type, c.text.c_str(), static_cast<DWORD>((c.text.size() + 1) * 2));
        Make();
        EXPECT_EQ(backend_->GetLastReputationChangeTime(), 0u);
        // The time was read as 0, so the release writes nothing over the value.
        Drop();
    }
    // Four bytes of a number must not be taken for two characters.
    const DWORD number = 5;
    WriteRegistry(REG_DWORD, &number, sizeof number);
    Make();
    EXPECT_EQ(backend_->GetLastReputationChangeTime(), 0u);
}

TEST_F(QrxTest, ChangeTimesFromManyThreadsKeepTheLatest) {
    WriteRegistry(REG_SZ, u"", 2);
    // The clock stands still, so after the first write no further one is due.
    QrxCommunicator& b = Make([] { return std::int64_t{1'000'000}; });
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 8; ++t)
        threads.emplace_back([&b, t] {
            for (std::uint64_t i = 1; i <= 200; ++i) {
                // With 8 threads, i * 8 + t is different for each call, so the highest value is
                // unique.
                b.SetLastChangeTime(i * 8 + t, false);
                // Another thread may already have stored a later time, but the known time must not
                // fall back below our own.
                EXPECT_GE(b.GetLastReputationChangeTime(), i * 8 + t);
            }
        });
    for (std::thread& t : threads) t.join();
    // 1607, the last value of thread 7, whichever thread finishes last.
    EXPECT_EQ(b.GetLastReputationChangeTime(), 200u * 8 + 7);
    // One write within the throttle's 900 s: the first time that came, one of 8 to 15.
    const std::u16string written = RegistryText();
    // Each thread starts with i = 1, so whichever gets the lock first writes 8 + t.
    const std::uint64_t first = std::stoull(std::string(written.begin(), written.end()));
    EXPECT_GE(first, 8u);
    EXPECT_LE(first, 15u);
}

// The library loads but its session does not start, which is the state in which the back-end holds
// a library and no control.
TEST_F(QrxTest, WithoutAServerNothingStarts) {
    records_.enterprise.server.clear();
    Make();
    EXPECT_EQ(Init(), kQrxNoControl);  // the library's "not configured"
    EXPECT_EQ(backend_->GetStatus(), 0u);
    const auto p = records_.communicator_pointers();
    // Update has a code of its own for the missing control, unlike the calls below.
    EXPECT_EQ(backend_->Update(p.data()), kQrxReconfigureNoControl);
    Item item(1);
    std::uint32_t status = 0;
    EXPECT_EQ(backend_->Lookup(1, &item.request, 8, &status), kQrxNoControl);
    const ZtkItemArray list{};
    EXPECT_EQ(backend_->CallBackend(kEnterpriseBackEnd, &list), kQrxNoControl);
    ComplexItemArray files, certificates;
    std::uint64_t time = 0;
    std::uint8_t truncated = 0;
    EXPECT_EQ(backend_->GetReputationChanges(0, &files, &certificates, &time, &truncated), kQrxNoControl);
    EXPECT_EQ(backend_->LookupUrl("http://a", nullptr, nullptr), kQrxNoControl);
    EXPECT_EQ(backend_->SendReport("{}"), kQrxNoControl);
    EXPECT_EQ(Init(), kQrxNoControl);  // the library stays loaded: no second load
    // The refused start must not have left a poll running.
    EXPECT_TRUE(server_.Bodies("/qrc/v1/poll").empty());
}

TEST_F(QrxTest, UncheckedLibrariesAreRefused) {
    halvo::testing::TempDir dir;
    // A copy without a signature file beside it.
    const fs::path unsigned_copy = dir / "unsigned" / "libQrc.so";
    const fs::path tampered = dir / "tampered" / "libQrc.so";
    fs::create_directories(unsigned_copy.parent_path());
    fs::create_directories(tampered.parent_path());
    fs::copy_file(QRC_LIBRARY, unsigned_copy);
    fs::copy_file(QRC_LIBRARY, tampered);
    // The tampered copy gets the genuine signature, so only its content can give it away.
    fs::copy_file(std::string(QRC_LIBRARY) + ".sig", tampered.string() + ".sig");
    {
        // Opened for reading and writing, because writing alone would empty the file. A single
        // byte in the middle is replaced.
        std::fstream f(tampered, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(0x200);
        f.put('\x5a');
    }
    for (const fs::path& p : {unsigned_copy, tampered, dir / "missing" / "libQrc.so"}) {
        records_.engine.enterprise_library_path = Wide(p);
        Make();
        EXPECT_EQ(Init(), kQrxNoControl) << p;
        Item item(1);
        std::uint32_t status = 0;
        EXPECT_EQ(backend_->Lookup(1, &item.request, 8, &status), kQrxNoControl);
        EXPECT_EQ(backend_->GetStatus(), 0u);
        Drop();
        // Not merely unused: the refused file must not stay loaded in the process.
        EXPECT_EQ(GetModuleHandleW(Wide(p).c_str()), nullptr) << p;
    }
    EXPECT_TRUE(server_.Bodies("/qrc/v1/lookup").empty());
}

TEST_F(QrxTest, ReleaseFreesOnlyItsOwnLoad) {
    // Another component's load of the library at the back-end's default place: never the
    // back-end's to free, whether it failed to load its own or never tried.
    const HMODULE beside = LibraryBeside();
    ASSERT_NE(beside, nullptr);
    // Nothing is at this path, so Init fails with no library handle stored and the release has
    // nothing to free.
    records_.engine.enterprise_library_path = u"C:\\nowhere\\Qrc.dll";
    Make();
    EXPECT_EQ(Init(), kQrxNoControl);
    Drop();
    // Released without an Init.
    Make();
    Drop();
    EXPECT_EQ(GetModuleHandleW(Wide(QRC_BESIDE).c_str()), beside);

    // No path: the library beside the code; the back-end frees its own load only.
    records_.engine.enterprise_library_path.clear();
    Make();
    ASSERT_EQ(Init(), 0u);
    // Refused before anything is changed; the lookup below shows that the first session still
    // works.
    EXPECT_EQ(Init(), kQrxNoControl);  // already loaded
    Item item(1);
    std::uint32_t status = 0;
    EXPECT_EQ(backend_->Lookup(1, &item.request, 8, &status), 13u);
    EXPECT_EQ(server_.Bodies("/qrc/v1/lookup").size(), 1u);
    Drop();
    // Two loads, one free: the test's own load still holds the library.
    EXPECT_EQ(GetModuleHandleW(Wide(QRC_BESIDE).c_str()), beside);
}

TEST_F(QrxTest, ReleaseWhileAPollWaitsOnTheServer) {
    records_.enterprise.value45 = 600000;  // the poll would wait this long
    // Set before Init, so the very first poll is caught.
    server_.HoldPolls(true);
    Make();
    ASSERT_EQ(Init(), 0u);
    ASSERT_TRUE(server_.WaitFor("/qrc/v1/poll", 1));
    Drop();  // stops and joins the poll thread
    // Lets the waiting handler go, so the server's shutdown need not sit out its time limit.
    server_.HoldPolls(false);
}

// The owner drops its control object from inside the object's own reporter (on the poll
// thread): the poll must not touch the object after that (AddressSanitizer watches).
TEST_F(QrxTest, ControlObjectDroppedFromItsOwnReporter) {
    struct Dropper final : Qrc_Control::Qrx_ReputationChangeReporter {
        Qrc_Control* control = nullptr;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        void OnReputationChange(std::uint32_t, Qrc_Object*, Qrc_Object*, Qrc_Object*) override {
            // Stop is called on the very thread it would otherwise wait for, so it must not wait
            // for itself.
            control->Stop(4);
            // Cleared as it is released: a second report would then call through a null pointer
            // and end the test.
            std::exchange(control, nullptr)->Release();
            // Signalled after the release, so once the test wakes up the control is already gone.
            std::lock_guard l(m);
            done = true;
            cv.notify_all();
        }
    };
    auto get = reinterpret_cast<GetQrc_ControlFn>(GetProcAddress(library_, "GetQrc_Control"));
    ASSERT_NE(get, nullptr);
    Dropper dropper;
    ASSERT_EQ(get(&dropper.control), 0);
    const std::u16string host = u"127.0.0.1";
    const QrcEndpoint endpoint{server_.port(), 0, 1};
    ASSERT_EQ(dropper.control->SetOption(kQrcOptionServer, host.c_str()), 0u);
    ASSERT_EQ(dropper.control->SetOption(kQrcOptionEndpoint, &endpoint), 0u);
    // Two changes in one poll, so there is still one left to deliver when the first report drops
    // the control.
    server_.QueuePoll(1, R"({"code":0,"seq":1,"changes":[{"kind":1,"object":{},"first":{},"second":{}},)"
                         R"({"kind":1,"object":{},"first":{},"second":{}}]})");
    dropper.control->SetReputationChangeReporter(&dropper);
    ASSERT_EQ(dropper.control->Start(3), 0u);
    // The reporter lives on this stack, so the test has to wait until the library has called it.
    std::unique_lock l(dropper.m);
    ASSERT_TRUE(dropper.cv.wait_for(l, kWait, [&] { return dropper.done; }));
}

// A cloud back-end that answers every lookup.
class CloudDouble final : public IZtkServerCommunication {
public:
    std::atomic<int> lookups{0};
    std::uint32_t AddRef() override { return ++refs_; }
    std::uint32_t Release() override {
        const std::uint32_t left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    std::uint32_t Init(const void* const*, void*) override { return 0; }
    std::uint32_t Update(const void* const*) override { return 0; }
    std::uint32_t SetLastChangeTime(std::uint64_t, bool) override { return 14; }
    std::uint32_t Lookup(std::uint32_t, ZtkLookupRequest*, std::uint32_t, std::uint32_t*) override {
        ++lookups;
        return 0;
    }
    std::uint32_t SetConnectivityCallback(const ZtkCallbackRecord*) override { return 0; }
    std::uint32_t SetPathCallback(const ZtkCallbackRecord*) override { return 0; }
    std::uint32_t SendStatistics(const ZtkStatisticEntry*, std::uint64_t) override { return 0; }
    std::uint32_t SetChangeCallback(const ZtkCallbackRecord*) override { return 0; }
    std::uint32_t GetStatus() override { return 1; }

private:
    std::atomic<std::uint32_t> refs_{1};
};

TEST_F(QrxTest, FacadeAsksTheEnterpriseServerBeforeTheCloud) {
    CloudDouble* cloud = nullptr;
    // The enterprise back-end as the library's export registers it.
    RegisterQrxCommunicator();
    // A copy of the registered table, so the cloud double added below does not reach other tests.
    BackendFactories factories = RegisteredBackendFactories();
    ASSERT_EQ(factories.count(kEnterpriseBackEnd), 1u);
    // The pointer is kept for counting only. The facade owns the object, so it must not be used
    // after the facade's release.
    factories[kCloudBackEnd] = [&] { return cloud = new CloudDouble(); };
    auto* facade = new CommunicatorFacade(factories);
    const ZtkCallbackRecord state{reinterpret_cast<void*>(&Sink::OnState), &sink_};
    facade->SetConnectivityCallback(&state);
    records_.engine.enterprise_server = 1;
    records_.engine.cloud = 1;
    const auto p = records_.communicator_pointers();
    ASSERT_EQ(facade->Init(p.data(), nullptr), 0u);
    // The facade may report other states on the way, so the test looks for a 2 anywhere in the
    // list.
    ASSERT_TRUE(sink_.Wait([&] {
        return std::find(sink_.states.begin(), sink_.states.end(), 2u) != sink_.states.end();
    }));
    EXPECT_EQ(facade->GetStatus(), 2u);

    server_.SetLookupAnswer(R"({"code":0,"attributes":[{"id":2100372,"type":4,"value":85}]})");
    Item served(1);
    std::uint32_t status = 0;
    EXPECT_EQ(facade->Lookup(1, &served.request, 8, &status), 0u);
    EXPECT_EQ(served.request.answer_count, 1u);
    // The enterprise answer ends the search, so the cloud is not asked.
    EXPECT_EQ(cloud->lookups.load(), 0);

    server_.SetLookupAnswer(R"({"code":3})");
    Item unknown(1);
    // The enterprise server has nothing, so the facade goes on, and the cloud double's 0 becomes
    // the result.
    EXPECT_EQ(facade->Lookup(1, &unknown.request, 8, &status), 0u);
    EXPECT_EQ(cloud->lookups.load(), 1);
    EXPECT_EQ(server_.Bodies("/qrc/v1/lookup").size(), 2u);
    // Released inside the test, while the sink its callback points to still exists.
    facade->Release();
}

}  // namespace
}  // namespace Rvn
