/*
 * Tests the cloud and behaviour back-ends against a scripted REST client. Each back-end is built
 * with a maker that returns a FakeClient and leaves the test a raw pointer to it; the test scripts
 * results and readiness there, calls the back-end, then compares return codes, answer attributes
 * and the recorded client calls. Init has to succeed before that pointer is used, since it is null
 * until the maker has run. One test puts the cloud back-end behind a real facade to check which
 * identity a look-up runs under, and the last one reads refusals back from a trace session.
 */
#include "communicator/facade/backends.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "communicator/facade/facade_trace.h"
#include "communicator/records/tests/map_provider.h"
#include "communicator/trace/tests/trace_messages.h"
#include "host/process/impersonation.h"
#include "host/process/token.h"
#include "reputation/runtime/rvn_rts.h"
#include "testing/testing.h"

namespace Rvn {
namespace {

// A REST client answering from fields the test sets.
struct FakeClient : IRestClientPort {
    bool ready = true;
    bool ready_once_asked = false;  // becomes ready right after the next readiness check
    std::vector<bool> impersonating;  // per file look-up: did the thread impersonate
    std::int32_t state = 1;
    std::vector<std::uint32_t> results;  // per call, in order; then 0
    std::vector<std::string> calls;
    halvo::rest::FilePrevalence prevalence;
    std::uint64_t file_count = 0;
    // The provider the last telemetry call was given; compared by address and not owned.
    IRvnAttributeProvider* reported = nullptr;
    halvo::rest::RestCommunicator::ConnectionCallback callback = nullptr;
    void* context = nullptr;

    // Logs the call, then takes the next scripted result off the front. With results {9, 0} the
    // first call returns 9, the second 0, and later ones 0 because the list is empty.
    std::uint32_t Next(const std::string& call) {
        calls.push_back(call);
        if (results.empty()) return 0;
        const std::uint32_t r = results.front();
        results.erase(results.begin());
        return r;
    }
    // Kept so that a test can play the client's part and report a connection state itself.
    void SetConnectionCallback(halvo::rest::RestCommunicator::ConnectionCallback c, void* x) override {
        callback = c;
        context = x;
    }
    bool Initialize(const void* const*, void*, std::uint32_t selector) override {
        // Logged without Next, so starting up does not use up a scripted result. The selector in
        // the text tells the back-ends apart: the cloud one passes 0, the behaviour one 1.
        calls.push_back("init " + std::to_string(selector));
        return true;
    }
    std::uint32_t Configure(const void* const*, std::uint32_t selector) override {
        return Next("configure " + std::to_string(selector));
    }
    void Shutdown() override {}
    bool IsReady() override {
        // The old value is returned and the flag flips afterwards: starting from false, the first
        // check says not ready and the second ready. A back-end that checked twice within one
        // look-up would therefore go on to send, and the recorded calls would show it.
        const bool r = ready;
        if (ready_once_asked) ready = true;
        return r;
    }
    std::int32_t GetConnectionState() override { return state; }
    std::uint32_t LookupFile(const halvo::rest::AttributeMap& m, std::uint16_t* reputation,
                             halvo::rest::FilePrevalence* p, std::int32_t* raw) override {
        // Taken on the calling thread at the moment a real client would send, which is when the
        // identity matters.
        impersonating.push_back(host::process::thread_is_impersonating());
        *reputation = 85;
        *raw = -110;
        *p = prevalence;
        // The entry carries the size of the attribute map, so a file looked up without attributes
        // is logged as "file 0".
        return Next("file " + std::to_string(m.Size()));
    }
    std::uint32_t LookupCertificate(const halvo::rest::AttributeMap&, std::uint16_t* reputation, std::uint8_t* cleared,
                                    bool* revoked, std::uint64_t* count, std::uint64_t* first_seen,
                                    std::uint32_t* flags) override {
        *reputation = 15;
        *cleared = 1;
        *revoked = true;
        *count = file_count;
        *first_seen = 77;
        *flags = 2;
        return Next("certificate");
    }
    // Like the other look-ups here, it fills its outputs even when the scripted result is a
    // failure, so a back-end that built an answer from a failed call would be noticed.
    std::uint32_t LookupUrl(const char* url, std::uint16_t* reputation, std::int32_t* ttl) override {
        *reputation = 70;
        // The caller may pass no ttl. The reputation pointer has no such check and must be valid.
        if (ttl) *ttl = 60;
        return Next(std::string("url ") + url);
    }
    std::uint32_t LookupIp(const char* address, std::uint16_t* reputation, std::string* text) override {
        *reputation = 30;
        *text = "geo";
        return Next(std::string("ip ") + address);
    }
    std::uint32_t LookupContentSignature(const char*, const halvo::rest::AttributeMap&, std::uint16_t* reputation,
                                         std::int32_t* flags, std::int32_t* ttl, std::string* geography) override {
        *reputation = 1;
        *flags = 4;
        *ttl = 300;
        *geography = "EEU";
        return Next("signature");
    }
    std::uint32_t SendReport(const char* report) override { return Next(std::string("report ") + report); }
    std::uint32_t SendFileTelemetry(IRvnAttributeProvider* provider) override {
        reported = provider;
        return Next("telemetry");
    }
};

using communicator_tests::MapProvider;

RvnComplexItem Text(const char16_t* t) {
    RvnComplexItem v;
    v.set_wstring(t);
    return v;
}
// Makes a value of n bytes. The tests that use it depend on the length and on the value being
// present, not on the content.
RvnComplexItem Bytes(std::size_t n) {
    RvnComplexItem v;
    std::vector<std::uint8_t> b(n, 0xAB);
    v.set_payload(b.data(), n, ATTR_TYPE_BUFFER);
    return v;
}

// A looked-up item with its attributes; releases the answer.
struct Item {
    std::vector<RvnItem> attributes;
    ZtkLookupRequest request;
    explicit Item(std::uint32_t kind) { request.kind = kind; }
    // Also runs for refused items, whose answer is still null. An answer written to a copy of the
    // request is not seen here and must be released by the test.
    ~Item() { ComplexItemArray::release(request.answer); }
    Item& With(std::uint32_t id, RvnComplexItem v) {
        attributes.push_back({});
        attributes.back().id = id;
        attributes.back().value = std::move(v);
        // Adding an attribute can move the vector's storage, so the pointer and the count are set
        // again after each addition. Changing the vector without going through With would leave
        // the request pointing at old memory.
        request.items = attributes.data();
        request.count = attributes.size();
        return *this;
    }
    const RvnItem& Answer(std::uint32_t i) const { return request.answer[i]; }
};

class CloudBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The back-end owns the client through the unique_ptr; the fixture keeps a raw pointer
        // that is valid only as long as the back-end holds that client. Each run of the maker
        // points it at the newest one.
        backend = new KtnCommunicator([this] {
            auto c = std::make_unique<FakeClient>();
            client = c.get();
            return c;
        });
    }
    // Drops the reference the back-end was created with. A test that shares the back-end has to
    // add its own reference first.
    void TearDown() override { backend->Release(); }
    // Starts the back-end with the cloud service on or off. A failed ASSERT in here leaves only
    // this helper, and the test body carries on.
    void Start(bool cloud = true) {
        records.engine.cloud = cloud;
        const auto p = records.communicator_pointers();
        ASSERT_EQ(backend->Init(p.data(), nullptr), 0u);
        ASSERT_NE(client, nullptr);
    }

    ConfigurationRecords records;
    KtnCommunicator* backend = nullptr;
    FakeClient* client = nullptr;
    std::uint32_t status = 0;
};

// The attributes come in a fixed order and keep their places when the reply lacks a value:
// first-seen is still at index 5, with its type but no value. Callers can therefore rely on
// positions.
TEST_F(CloudBackendTest, FileAnswerCarriesReputationAndPrevalence) {
    Start();
    client->prevalence.lprev_present = true;
    client->prevalence.lprev = 3;
    client->prevalence.regions_present = true;
    client->prevalence.regions[0] = 26;
    client->prevalence.regions[1] = 255;
    Item item(1);
    item.With(0x205925, RvnComplexItem());
    ASSERT_EQ(backend->Lookup(1, &item.request, 8, &status), 0u);
    EXPECT_EQ(status, kAnsweredByServer);
    ASSERT_EQ(item.request.answer_count, 11u);
    const std::uint32_t ids[] = {0x200C94, 0x200A94, 0x201294, 0x2010A2, 0x205A94, 0x407D95,
                                 0x407F94, 0x408094, 0x408194, 0x408298, 0x407E95};
    for (std::uint32_t i = 0; i < 11; ++i) EXPECT_EQ(item.Answer(i).id, ids[i]) << i;
    EXPECT_EQ(item.Answer(0).value.get_uint32(), 85u);
    EXPECT_EQ(item.Answer(2).value.get_uint32(), 1u);
    EXPECT_EQ(item.Answer(3).value.get_int32(), 2);
    // The negative raw value travels as unsigned 32 bits: 4294967296 - 110 = 4294967186.
    EXPECT_EQ(item.Answer(4).value.get_uint32(), static_cast<std::uint32_t>(-110));
    EXPECT_FALSE(item.Answer(5).value.has_value) << "no first-seen in the reply";
    EXPECT_EQ(item.Answer(5).value.type, ATTR_TYPE_UINT64);
    EXPECT_EQ(item.Answer(6).value.get_uint32(), 3u);
    // 88 bytes are 22 region values of 4 bytes each.
    ASSERT_EQ(item.Answer(9).value.length, 88u);
    const auto* regions = static_cast<const std::uint32_t*>(item.Answer(9).value.payload);
    EXPECT_EQ(regions[0], 26u);
    EXPECT_EQ(regions[1], 255u);
}

// A failed item does not stop the rest. The first URL gets 9 and no answer, the second gets 0 and
// three attributes, and Lookup returns the 0 of the last item.
TEST_F(CloudBackendTest, EachItemIsLookedUpAndTheLastResultCounts) {
    Start();
    client->results = {9, 0};
    Item first(2), second(2);
    first.With(RVN_ITEM_ID_NAME, Text(u"http://a/"));
    second.With(RVN_ITEM_ID_NAME, Text(u"http://b/"));
    // These are copies, so the answers land here and not in the two Items; that is why the test
    // releases the second one by hand. The attribute pointers still lead into first and second,
    // which must outlive the call.
    ZtkLookupRequest both[2] = {first.request, second.request};
    EXPECT_EQ(backend->Lookup(2, both, 8, &status), 0u);
    EXPECT_EQ(both[0].answer_count, 0u);
    ASSERT_EQ(both[1].answer_count, 3u);
    EXPECT_EQ(both[1].answer[0].value.get_uint32(), 70u);
    ComplexItemArray::release(both[1].answer);
    EXPECT_EQ(client->calls, (std::vector<std::string>{"init 0", "url http://a/", "url http://b/"}));
}

// Fixes the order of the checks when several would refuse: not ready (2) comes before disabled
// (3), and disabled before missing input (7). The item without a name stays the same throughout,
// so the changing code shows which check came first.
TEST_F(CloudBackendTest, RefusalsInTheirOrder) {
    Start(false);
    Item no_name(2);
    EXPECT_EQ(backend->Lookup(1, &no_name.request, 8, &status), 3u) << "disabled before the missing input";
    EXPECT_EQ(backend->GetStatus(), 0u);
    client->ready = false;
    EXPECT_EQ(backend->Lookup(1, &no_name.request, 8, &status), 2u) << "not ready before disabled";
    client->ready = true;
    records.engine.cloud = 1;
    const auto p = records.communicator_pointers();
    // The back-end takes the changed cloud setting from a second Init on the same object.
    ASSERT_EQ(backend->Init(p.data(), nullptr), 0u);
    EXPECT_EQ(backend->Lookup(1, &no_name.request, 8, &status), 7u);
    EXPECT_EQ(no_name.request.answer, nullptr);
    Item other(5);
    EXPECT_EQ(backend->Lookup(1, &other.request, 8, &status), 7u);
    EXPECT_EQ(backend->Lookup(1, &other.request, 0, &status), 7u);
    Item certificate(8);
    // One hash alone is refused; CertificateAnswerLeavesZeroCountsUnset passes this one together
    // with 0x2021A8 and succeeds.
    certificate.With(0x2020A8, Bytes(20));
    EXPECT_EQ(backend->Lookup(1, &certificate.request, 8, &status), 7u) << "both certificate hashes are needed";
}

// Through the facade, as a scanner thread impersonating a file's opener looks a file up:
// the opener's identity is dropped (one more take and drop of its scope) only for a
// look-up that is sent, and a look-up never leaves as the opener.
TEST_F(CloudBackendTest, ThroughTheFacadeOnlyASentLookupRunsAsTheProcess) {
    using Counts = std::pair<std::uint64_t, std::uint64_t>;
    struct Case {
        const char* name;
        bool ready;
        bool ready_once_asked;
        std::uint32_t result;
        // Takes and drops of the opener's scope. The scope's own start is the first take, so {1,
        // 0} means the facade left the identity alone, and {2, 1} means it dropped it once and
        // took it back.
        Counts opener;
        std::vector<std::string> calls;
    } cases[] = {
        {"not ready", false, false, 2, {1, 0}, {}},
        {"ready", true, false, 0, {2, 1}, {"file 0"}},
        // The readiness read once decides: nothing leaves as the opener.
        {"ready while it answers", false, true, 2, {1, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* facade = new CommunicatorFacade(BackendFactories{{kCloudBackEnd, [this] {
                                                                    // The facade will release what its factory returns,
                                                                    // while the fixture still needs its own reference
                                                                    // for TearDown. Without this AddRef the back-end
                                                                    // would be destroyed with the first case's facade.
                                                                    backend->AddRef();
                                                                    return backend;
                                                                }}});
        records.engine.cloud = 1;
        const auto p = records.communicator_pointers();
        ASSERT_EQ(facade->Init(p.data(), nullptr), 0u);
        ASSERT_NE(client, nullptr);
        // Set only after Init, because the client may not exist earlier. Clearing the calls
        // removes the start-up's "init 0", so the expected list holds look-ups alone.
        client->ready = c.ready;
        client->ready_once_asked = c.ready_once_asked;
        client->calls.clear();
        Item file(1);
        Counts opener;
        std::uint32_t result = 0;
        {
            ImpersonateToken scope(host::process::make_token(host::process::thread_credentials()), true);
            ASSERT_TRUE(host::process::thread_is_impersonating());
            result = facade->Lookup(1, &file.request, 8, &status);
            // Read while the scope is still alive, before its end gives up the identity.
            opener = scope.GetTransitionCount();
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(opener, c.opener);
        EXPECT_EQ(client->calls, c.calls);
        // For the cases that send nothing this list is empty and the loop checks nothing; the
        // comparison of calls above covers them.
        for (bool as_opener : client->impersonating) EXPECT_FALSE(as_opener) << "sent as the opener";
        client->impersonating.clear();
        facade->Stop();
        facade->Release();
    }
}

// The fake's file count stays 0, and the attribute at index 4 is expected with its id but no
// value. Those after it do not move up: the first-seen time 77 is at index 5 and the flags value 2
// at index 8.
TEST_F(CloudBackendTest, CertificateAnswerLeavesZeroCountsUnset) {
    Start();
    Item item(8);
    item.With(0x2020A8, Bytes(20)).With(0x2021A8, Bytes(20));
    ASSERT_EQ(backend->Lookup(1, &item.request, 8, &status), 0u);
    ASSERT_EQ(item.request.answer_count, 9u);
    EXPECT_EQ(item.Answer(2).value.get_uint64(), 1u);
    EXPECT_EQ(item.Answer(3).value.get_uint32(), 1u);
    EXPECT_EQ(item.Answer(4).id, 0x205095u);
    EXPECT_FALSE(item.Answer(4).value.has_value);
    EXPECT_EQ(item.Answer(5).value.get_uint64(), 77u);
    EXPECT_EQ(item.Answer(8).value.get_uint32(), 2u);
}

TEST_F(CloudBackendTest, IpAndSignatureAnswersCarryTheirTexts) {
    Start();
    Item ip(3), signature(12);
    ip.With(RVN_ITEM_ID_NAME, Text(u"10.1.2.3"));
    signature.With(RVN_ITEM_ID_NAME, Text(u"sig"));
    ASSERT_EQ(backend->Lookup(1, &ip.request, 8, &status), 0u);
    ASSERT_EQ(ip.request.answer_count, 3u);
    EXPECT_STREQ(ip.Answer(1).value.get_string(), "geo");
    EXPECT_EQ(ip.Answer(1).value.length, 4u) << "with its terminating zero";
    ASSERT_EQ(backend->Lookup(1, &signature.request, 8, &status), 0u);
    ASSERT_EQ(signature.request.answer_count, 5u);
    EXPECT_EQ(signature.Answer(2).value.get_uint32(), 300u);
    EXPECT_STREQ(signature.Answer(3).value.get_string(), "EEU");
}

// Flag 4 asks for a telemetry report, where the other look-ups here pass 8. The provider starts
// without a SHA-256 and the report is refused with 7; once 0x200368 holds 32 bytes, the same
// request is sent.
TEST_F(CloudBackendTest, TelemetryReports) {
    Start();
    MapProvider provider;
    for (std::uint32_t id : {0x200268u, 0x200168u, 0x205925u}) provider.values[id] = Bytes(4);
    Item file(1), certificate(8);
    // The cast to the interface has to come first: TelemetryProviderOf turns the integer straight
    // back into an IRvnAttributeProvider pointer, so the stored address must be that of this base.
    file.request.reserved = reinterpret_cast<std::uintptr_t>(static_cast<IRvnAttributeProvider*>(&provider));
    EXPECT_EQ(backend->Lookup(1, &certificate.request, 4, &status), 0u) << "certificates are not reported";
    EXPECT_EQ(backend->Lookup(1, &file.request, 4, &status), 7u) << "no SHA-256";
    provider.values[0x200368] = Bytes(32);
    EXPECT_EQ(backend->Lookup(1, &file.request, 4, &status), 0u);
    EXPECT_EQ(client->reported, &provider);
    // The client still counts as ready; the connection state alone makes the back-end answer 2.
    client->state = 0;
    EXPECT_EQ(backend->Lookup(1, &file.request, 4, &status), 2u) << "unreachable: nothing sent";
}

struct States {
    std::vector<std::uint32_t> seen;
    // Has to match the connectivity callback's signature exactly. The record stores it as a plain
    // pointer, so the compiler cannot check it.
    static void On(void* c, std::uint32_t s) { static_cast<States*>(c)->seen.push_back(s); }
};

// Registering reports the current state immediately, which is 0 without a client. Starting up adds
// no report, so the second 0 is the one the test sends through the client's callback.
TEST_F(CloudBackendTest, ConnectivityIsReportedAtOnceAndAfterEachRequest) {
    States states;
    const ZtkCallbackRecord record{reinterpret_cast<void*>(&States::On), &states};
    backend->SetConnectivityCallback(&record);
    EXPECT_EQ(states.seen, std::vector<std::uint32_t>{0}) << "no client yet";
    Start();
    EXPECT_EQ(backend->GetStatus(), 1u);
    client->callback(client->context, 0);
    EXPECT_EQ(states.seen, (std::vector<std::uint32_t>{0, 0}));
}

TEST_F(CloudBackendTest, ServesNoChangesAndNoUrlWithoutClient) {
    ComplexItemArray files, certificates;
    // The outputs start out non-zero, so the zeros expected below prove that the refused call
    // really writes them.
    std::uint64_t time = 5;
    std::uint8_t truncated = 1;
    EXPECT_EQ(backend->GetReputationChanges(0, &files, &certificates, &time, &truncated), 14u);
    EXPECT_EQ(time, 0u);
    EXPECT_EQ(truncated, 0u);
    EXPECT_EQ(backend->GetLastReputationChangeTime(), ~std::uint64_t{0});
    // No client yet and a null URL, tried below after Start, give the same answer, 21.
    EXPECT_EQ(backend->LookupUrl("http://a/", nullptr, nullptr), 21u);
    Start();
    EXPECT_EQ(backend->LookupUrl(nullptr, nullptr, nullptr), 21u);
}

// The report sent before Init is refused with 21 and never reaches the client, so it is absent
// from the final list. After Init the client's codes 0 and 11 come back unchanged, and a look-up
// is answered with 14.
TEST(BehaviourBackendTest, SendsReportsOnly) {
    FakeClient* client = nullptr;
    auto* backend = new QBTCommunicator([&] {
        auto c = std::make_unique<FakeClient>();
        client = c.get();
        return c;
    });
    EXPECT_EQ(backend->SendReport("{}"), 21u);
    ConfigurationRecords records;
    const auto p = records.communicator_pointers();
    ASSERT_EQ(backend->Init(p.data(), nullptr), 0u);
    client->results = {0, 11};
    EXPECT_EQ(backend->SendReport("{\"a\":1}"), 0u);
    EXPECT_EQ(backend->SendReport("{}"), 11u);
    ZtkLookupRequest item;
    EXPECT_EQ(backend->Lookup(1, &item, 8, nullptr), 14u);
    EXPECT_EQ(backend->GetStatus(), 0u);
    EXPECT_EQ(client->calls, (std::vector<std::string>{"init 1", "report {\"a\":1}", "report {}"}));
    backend->Release();
}

}  // namespace
}  // namespace Rvn

// The cloud back-end's refusals reach an enabled trace session as error points of its
// unit; the behaviour back-end's report is an entry point that carries only its length.
namespace Rvn {
namespace {

TEST_F(CloudBackendTest, RefusalsAreTracedAsErrors) {
    halvo::testing::PrivateRoot root;
    const auto dir = host::trace::trace_dir();
    const GUID control{0xF538416A, 0x8CCC, 0x45BB, {0x94, 0x61, 0x85, 0xFC, 0x08, 0x11, 0xD7, 0x05}};
    // The session has to be running before Attach, and the messages are read before Detach and the
    // stop.
    ASSERT_EQ(host::trace::start_session(dir, "backends", {control, 2, 0x40, 0}), 0u);  // errors only
    ASSERT_TRUE(Trace::Attach());
    Start();
    client->ready = false;
    Item file(1);
    EXPECT_EQ(backend->Lookup(1, &file.request, 8, &status), 2u);
    EXPECT_EQ(backend->LookupUrl(nullptr, nullptr, nullptr), 21u);
    const auto got = communicator_tests::trace_messages(dir, "backends");
    Trace::Detach();
    host::trace::stop_session(dir, "backends");
    // Exactly two messages, in the order of the refused calls; the successful start-up adds none
    // at this level.
    ASSERT_EQ(got.size(), 2u);
    for (const auto& e : got) EXPECT_EQ(e.event, Trace::MessageGuid(Trace::Unit::CloudBackend));
    EXPECT_EQ(got[0].message_number, facade_trace::kCloudNotReady);
    EXPECT_EQ(got[1].message_number, facade_trace::kCloudNoUrl);
}

}  // namespace
}  // namespace Rvn
