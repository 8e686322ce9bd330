// The client as the back-ends use it: configuration, readiness and back-off, the five
// lookups, reports and file telemetry, against a connection double.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "communicator/rest/lookups.h"
#include "communicator/rest/rest_communicator.h"
#include "communicator/rest/tests/rest_doubles.h"
#include "reputation/engine/item_ids.h"
#include "testing/testing.h"

namespace halvo::rest {
namespace {

using testing::Answer;
using testing::ConnectionDouble;
using testing::Exchange;

// Drives a RestCommunicator over a connection double that records the exchanges and gives scripted
// answers, so that paths, bodies, result codes and reported states can be compared. The client
// reads its time from this variable; tests move it forward to pass a back-off or a statistics
// period, and it is not set back between tests, so they work from its current value. The fixture
// leaves the client unconfigured, and a test must configure it before anything is sent. The
// reputation scales and the recursive shared lock are tested on their own, without the fixture.
std::atomic<std::int64_t> g_seconds{1700000000};
std::int64_t fake_seconds() { return g_seconds.load(); }

class RestClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the client is made, because a new client starts its statistics period at
        // the current time.
        RestCommunicator::SetClockForTesting(fake_seconds);
        RestCommunicator::SetReportIntervalForTesting(1200);
        auto double_connection = std::make_unique<ConnectionDouble>();
        // Taken before ownership moves into the API object; the pointer is good only as long as
        // the client lives.
        connection = double_connection.get();
        client = std::make_unique<RestCommunicator>(
            composer, std::make_unique<CKtnRestAPI>(std::move(double_connection)));
        watch();
    }
    void TearDown() override {
        // The client goes first, while the fake clock is still in place and `states` still exists.
        // Left to the member destructors, `states` would be destroyed before the client whose
        // callback writes to it.
        client.reset();
        RestCommunicator::SetClockForTesting(nullptr);
        RestCommunicator::SetReportIntervalForTesting(1200);
    }

    // The back-end's connection callback: every state the client reports.
    void watch() {
        // The lambda captures nothing; the fixture reaches it through the context argument.
        client->SetConnectionCallback(
            [](void* context, std::int32_t state) { static_cast<RestClientTest*>(context)->states.push_back(state); },
            this);
    }

    void configure() { ASSERT_TRUE(client->Initialize(records.data(), nullptr, 0)); }

    // The answer stays in force for the exchanges that follow, until another Respond replaces it.
    void answer(const char* objects, std::uint64_t flags = 0) {
        connection->Respond(testing::answer_with(testing::objects_of(objects), flags));
    }

    // A file with both hashes and a size.
    testing::Attributes file() {
        testing::Attributes a;
        // One repeated byte per hash keeps the expected hex easy to tell apart: 32 times '1', 40
        // times '2', 64 times '3'.
        a.bytes(RVN_ITEM_ID_FILE_MD5, std::vector<std::uint8_t>(16, 0x11));
        a.bytes(RVN_ITEM_ID_FILE_SHA1, std::vector<std::uint8_t>(20, 0x22));
        a.bytes(RVN_ITEM_ID_FILE_SHA256, std::vector<std::uint8_t>(32, 0x33));
        a.u64(RVN_ITEM_ID_FILE_SIZE_BYTES, 4096);
        return a;
    }

    halvo::testing::PrivateRoot root;
    testing::ComposerDouble composer;
    testing::Records records;
    ConnectionDouble* connection = nullptr;
    std::unique_ptr<RestCommunicator> client;
    std::vector<std::int32_t> states;
};

TEST_F(RestClientTest, NothingGoesOutUntilConfiguredAndStateIsZeroTillThen) {
    testing::Attributes a = file();
    AttributeMap map = a.map();
    std::uint16_t reputation = 0;
    EXPECT_EQ(client->GetConnectionState(), 0);
    EXPECT_EQ(client->LookupFile(map, &reputation, nullptr, nullptr), 10u);
    // Readiness is checked before the arguments: the null URL here and the null source below still
    // give 10, while a configured client answers 2 to a null source.
    EXPECT_EQ(client->LookupUrl(nullptr, &reputation, nullptr, nullptr, nullptr), 10u);
    EXPECT_EQ(client->SendReport("{}"), 10u);
    EXPECT_EQ(client->SendFileTelemetry(nullptr), 10u);

    records.cloud.client_key = Rvn::ScrambledText();  // an empty key is no configuration
    EXPECT_FALSE(client->Initialize(records.data(), nullptr, 0));
    EXPECT_EQ(client->GetConnectionState(), 0);

    records = testing::Records();
    configure();
    EXPECT_EQ(client->GetConnectionState(), 1);
    // Exactly one entry: the refused Initialize reported no state.
    EXPECT_EQ(states, std::vector<std::int32_t>{1});
    // Invalid records later leave the configuration in force.
    records.engine.client_version.clear();
    EXPECT_EQ(client->Configure(records.data(), 0), 11u);
    EXPECT_TRUE(client->IsConfigured());
    EXPECT_EQ(connection->count(), 0u);

    client->Shutdown();
    EXPECT_EQ(client->LookupFile(map, &reputation, nullptr, nullptr), 10u);
    // Shutdown is final: records that would otherwise be accepted are refused with 11, and lookups
    // go back to 10.
    EXPECT_EQ(client->Configure(testing::Records().data(), 0), 11u);
    EXPECT_EQ(client->GetConnectionState(), 0);
}

// Global because the wait hook is a plain function pointer, so the lambda passed to it cannot
// capture.
std::vector<std::uint32_t> g_resend_waits;

// The configured resend count is clamped, and every resend waits, longer each time.
TEST_F(RestClientTest, ResendsAreBoundedAndSpacedOut) {
    CKtnRestRequest::SetResendWaitForTesting([](std::uint32_t ms) { g_resend_waits.push_back(ms); });
    // `sends` is the first attempt plus max_retries held between 0 and kMaxResends: 2 gives 3
    // sends, 1000 gives 6, and the negative values give 1.
    struct Case {
        std::int32_t max_retries;
        std::size_t sends;
    } cases[] = {{-1, 1}, {0, 1}, {2, 3}, {1000, 1 + kMaxResends}, {INT32_MIN, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_retries);
        records.cloud.max_retries = c.max_retries;
        ASSERT_EQ(client->Configure(records.data(), 0), 0u);
        const std::size_t before = connection->count();
        g_resend_waits.clear();
        connection->Respond([](const Exchange&) { return Answer{12029, false, {}, {}}; });
        // The number makes each body different, so that no case is held back as a repeat of the
        // one before.
        EXPECT_EQ(client->SendReport(("{\"n\":" + std::to_string(c.max_retries) + "}").c_str()), 11u);
        EXPECT_EQ(connection->count() - before, c.sends);
        std::vector<std::uint32_t> expected;
        // The pause doubles from 500 ms: six sends wait 500, 1000, 2000, 4000 and 8000 ms between
        // them.
        for (std::size_t i = 1; i < c.sends; ++i) expected.push_back(kResendPauseMs << (i - 1));
        EXPECT_EQ(g_resend_waits, expected);
        g_seconds += 100000;  // past the back-off the failure started
    }
    // The hook is static and would otherwise stay in place for the tests that run afterwards.
    CKtnRestRequest::SetResendWaitForTesting(nullptr);
}

TEST_F(RestClientTest, Sha256FileLookupIsProtocolThreeAndReadsReputationAndPrevalence) {
    configure();
    // "gprev" pairs region names with hexadecimal numbers, in either letter case: 1a is read as 26
    // and FF as 255.
    answer(R"([{"rep":64,"prev":{"lseen":1700,"gprev":"EEU:1a;oth:FF"}}])");
    testing::Attributes a = file();
    AttributeMap map = a.map();
    std::uint16_t reputation = 0;
    std::int32_t raw = 0;
    FilePrevalence prevalence;
    ASSERT_EQ(client->LookupFile(map, &reputation, &prevalence, &raw), 0u);
    EXPECT_EQ(reputation, 85);
    EXPECT_EQ(raw, 64);
    EXPECT_EQ(prevalence.regions[0], 26u);   // EEU
    EXPECT_EQ(prevalence.regions[1], 255u);  // OTH
    EXPECT_TRUE(prevalence.regions_present);
    // All three flags are set although the reply holds only "lseen"; the missing "fseen" reads as
    // 0.
    EXPECT_TRUE(prevalence.lseen_present && prevalence.fseen_present && prevalence.aprev_present);
    EXPECT_EQ(prevalence.lseen, 1700u);
    EXPECT_EQ(prevalence.fseen, 0u);

    const Exchange e = connection->exchanges().at(0);
    EXPECT_EQ(e.path, u"/reputation/file-sha256/v1.0");
    EXPECT_TRUE(testing::signature_verifies(e, "ZCS", "client-id", "client-key"));
    const Json::Value q = e.json()["q"][0];
    // The hash being asked about goes in "val" and the other two in "qmd", which is why "qmd" must
    // not repeat the SHA-256.
    EXPECT_EQ(q["val"].asString(), std::string(64, '3'));
    EXPECT_EQ(q["qmd"]["md5"].asString(), std::string(32, '1'));
    EXPECT_EQ(q["qmd"]["sha1"].asString(), std::string(40, '2'));
    EXPECT_FALSE(q["qmd"].isMember("sha256"));
    EXPECT_EQ(q["qmd"]["fsize"].asString(), "4096");
    EXPECT_EQ(q["qmd"]["1"].asString(), "0");  // no reputation map: not new
    EXPECT_TRUE(q["qmd"].isMember("7"));
    EXPECT_EQ(states.back(), 1);
}

TEST_F(RestClientTest, NewHashFlagAsksTheCacheFrontOnlyOfRealHashes) {
    testing::CacheFrontDouble front;
    front.known.insert(std::vector<std::uint8_t>(32, 0x33));  // the SHA-256 of file()
    // As the communicator's Init receives it: the cache front's own pointer.
    void* as_handed = static_cast<rvn_provider::ICacheControl*>(&front);
    ASSERT_TRUE(client->Initialize(records.data(), as_handed, 0));
    answer(R"([{"rep":64}])");
    // The flag is "1" only for a hash the front does not know: 0x33 is known, 0x44 is not. The
    // all-zero hash is unknown too, yet gives "0", since it is not taken for a real hash.
    struct Case {
        std::uint8_t sha256_byte;
        const char* flag;
    } cases[] = {{0x33, "0"}, {0x44, "1"}, {0x00, "0"}};
    for (const Case& c : cases) {
        testing::Attributes a = file();
        a.bytes(RVN_ITEM_ID_FILE_SHA256, std::vector<std::uint8_t>(32, c.sha256_byte));
        AttributeMap map = a.map();
        std::uint16_t reputation = 0;
        ASSERT_EQ(client->LookupFile(map, &reputation, nullptr, nullptr), 0u);
        EXPECT_EQ(connection->exchanges().back().json()["q"][0]["qmd"]["1"].asString(), c.flag) << int(c.sha256_byte);
    }
}

TEST_F(RestClientTest, AnErrorLogIsMadeForAFolderAndKeptWithoutOne) {
    records.engine.setting51 = u"C:\\var\\log\\halvo";
    configure();
    const auto first = connection->log;
    EXPECT_NE(first, nullptr);
    records.engine.setting51.clear();
    ASSERT_EQ(client->Configure(records.data(), 0), 0u);
    // The same pointer, so configuring without a folder neither drops the log nor makes a new one.
    EXPECT_EQ(connection->log, first);
}

TEST_F(RestClientTest, HashChoice) {
    // The preference for SHA-256 falls back to MD5 when there is no SHA-256, but the reverse does
    // not hold: without the preference, a file that has only a SHA-256 is refused. A refusal is 16
    // and sends nothing. With both hashes and no preference, MD5 is asked over "/1" and the
    // SHA-256 goes along in "qmd".
    struct Case {
        bool prefer_sha256, md5, sha256;
        std::uint32_t result;
        const char16_t* path;
    } cases[] = {
        {true, true, false, 0, u"/1"},
        {true, false, false, 16, nullptr},
        {false, false, true, 16, nullptr},
        {false, true, true, 0, u"/1"},
    };
    answer(R"([{"rep":8}])");
    for (const Case& c : cases) {
        records.cloud.query_by_sha256 = c.prefer_sha256;
        ASSERT_EQ(client->Configure(records.data(), 0), 0u);
        testing::Attributes a;
        if (c.md5) a.bytes(RVN_ITEM_ID_FILE_MD5, std::vector<std::uint8_t>(16, 1));
        if (c.sha256) a.bytes(RVN_ITEM_ID_FILE_SHA256, std::vector<std::uint8_t>(32, 2));
        AttributeMap map = a.map();
        const std::size_t before = connection->count();
        std::uint16_t reputation = 0;
        EXPECT_EQ(client->LookupFile(map, &reputation, nullptr, nullptr), c.result);
        if (c.path) {
            ASSERT_EQ(connection->count(), before + 1);
            EXPECT_EQ(connection->exchanges().back().path, c.path);
            EXPECT_EQ(reputation, 1);
            // Stays empty when the case has no SHA-256. JsonCpp reads a missing member as empty
            // text, so the one comparison covers both kinds of case.
            std::string sha256_hex;
            for (int i = 0; i < 32 && c.sha256; ++i) sha256_hex += "02";
            EXPECT_EQ(connection->exchanges().back().json()["q"][0]["qmd"]["sha256"].asString(), sha256_hex);
        } else {
            EXPECT_EQ(connection->count(), before);
        }
    }
}

TEST_F(RestClientTest, BackingOffAnswersTwoUnsentUntilTheRetryTimeThenASuccessIsReady) {
    configure();
    testing::Attributes a = file();
    AttributeMap map = a.map();
    std::uint16_t reputation = 0;
    connection->Respond([](const Exchange&) { return Answer{12029, false, {}, {}}; });
    // Without a resend: the count of 1 further down is this lookup's only attempt.
    EXPECT_EQ(client->LookupFile(map, &reputation, nullptr, nullptr), 11u);
    EXPECT_EQ(client->GetConnectionState(), 0);
    EXPECT_EQ(states.back(), 0);
    EXPECT_EQ(client->GetStatistics()->request_failures.load(), 1);

    // The first delay lies within 20 % of 60 s.
    g_seconds += 47;
    // 2 means held back by the client, as opposed to 11 for a request that was tried and failed.
    EXPECT_EQ(client->LookupFile(map, &reputation, nullptr, nullptr), 2u);
    EXPECT_EQ(client->SendReport("{}"), 2u);
    EXPECT_EQ(connection->count(), 1u);
    g_seconds += 73 - 47;
    answer(R"([{"rep":128}])");
    EXPECT_EQ(client->LookupFile(map, &reputation, nullptr, nullptr), 0u);
    EXPECT_EQ(reputation, 99);
    EXPECT_EQ(client->GetConnectionState(), 1);
    EXPECT_EQ(states.back(), 1);
    // The retry was timed in the second block.
    EXPECT_EQ(client->GetStatistics()->secure_times.Count(), 1u);
    EXPECT_EQ(client->GetStatistics()->request_times.Count(), 0u);
}

TEST_F(RestClientTest, OfflineSendsNothingAndFailuresThenLeaveNoBackoff) {
    configure();
    // True takes the network away: the state drops to 0 and lookups answer 2, as they do during a
    // back-off.
    composer.monitor.Change(true);
    EXPECT_EQ(client->GetConnectionState(), 0);
    std::uint16_t reputation = 0;
    EXPECT_EQ(client->LookupIp("10.0.0.1", &reputation, nullptr), 2u);
    EXPECT_EQ(connection->count(), 0u);
    client->ReportConnectionResult(0);  // a failure while offline is not held against the server
    composer.monitor.Change(false);
    // Ready again at once although the clock has not moved; a back-off started by the reported
    // failure would still be running.
    EXPECT_EQ(client->GetConnectionState(), 1);
    EXPECT_EQ(client->CheckReady(), 0u);
}

TEST_F(RestClientTest, CertificateUrlIpAndContentSignatureLookups) {
    configure();
    testing::Attributes cert;
    cert.bytes(0x2021A8, {0xab, 0xcd});
    AttributeMap cert_map = cert.map();
    answer(R"([{"rep":377,"fseen":11,"revoked":true,"fcount":5}])");
    std::uint16_t reputation = 0;
    // Starts at 9 so that the 0 expected below is known to have been written by the lookup.
    std::uint8_t cleared = 9;
    bool revoked = false;
    std::uint64_t count = 0, first = 0;
    std::uint32_t flags = 0;
    ASSERT_EQ(client->LookupCertificate(cert_map, &reputation, &cleared, &revoked, &count, &first, &flags), 0u);
    EXPECT_EQ(reputation, 15);
    EXPECT_EQ(flags, 0x2u);
    EXPECT_TRUE(revoked);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(first, 11u);
    EXPECT_EQ(cleared, 0);
    Json::Value q = connection->exchanges().back().json()["q"][0];
    EXPECT_EQ(q["op"].asString(), "cert");
    // The attribute's bytes go out as lower-case hex: ab cd becomes "abcd".
    EXPECT_EQ(q["sha1"].asString(), "abcd");

    // Twelve categories against an array of ten: the first ten are delivered in order, and 11 and
    // 12 have no place in it.
    answer(R"([{"rep":-125,"geo":"DE","cat":[1,2,3,4,5,6,7,8,9,10,11,12]}])");
    std::int32_t status = 0;
    std::string geography;
    std::int32_t categories[10] = {};
    ASSERT_EQ(client->LookupUrl("http://example.test/", &reputation, &status, &geography, categories), 0u);
    EXPECT_EQ(reputation, 85);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(geography, "DE");
    EXPECT_EQ(categories[9], 10);
    q = connection->exchanges().back().json()["q"][0];
    EXPECT_EQ(q["url"].asString(), "http://example.test/");
    EXPECT_FALSE(q.isMember("ip"));
    EXPECT_EQ(connection->exchanges().back().path, u"/1");

    answer(R"([{"rep":127,"geo":"FR"}])");
    ASSERT_EQ(client->LookupIp("10.1.2.3", &reputation, &geography), 0u);
    EXPECT_EQ(reputation, 1);
    EXPECT_EQ(geography, "FR");

    testing::Attributes sig;
    // This attribute travels as "repver" and the number in the next one as "repid"; the
    // signature's own name, given as the first argument, becomes "conid".
    sig.text(0x40E2A7, "2.1");
    sig.u32(0x40E1A4, 42);
    AttributeMap sig_map = sig.map();
    answer(R"([{"rep":50,"repflag":3,"ttl":3600,"geo":"US"}])");
    std::int32_t repflag = 0, ttl = 0;
    ASSERT_EQ(client->LookupContentSignature("sig-1", sig_map, &reputation, &repflag, &ttl, &geography), 0u);
    EXPECT_EQ(reputation, 85);
    EXPECT_EQ(repflag, 3);
    EXPECT_EQ(ttl, 3600);
    EXPECT_EQ(geography, "US");
    const Exchange e = connection->exchanges().back();
    EXPECT_EQ(e.path, u"/trelvane/csig/v3.0");
    q = e.json()["q"][0];
    EXPECT_EQ(q["conid"].asString(), "sig-1");
    // The test passes neither the product id nor the version to the lookup; the client adds both
    // to the query itself.
    EXPECT_EQ(q["prodid"].asInt(), 0x4d2);
    EXPECT_EQ(q["prodver"].asString(), "1.2.3.4");
    EXPECT_EQ(q["repver"].asString(), "2.1");
    EXPECT_EQ(q["repid"].asInt(), 42);
    EXPECT_FALSE(q.isMember("conver"));

    // Without "rep" the lookup fails, but what the reply holds is read.
    answer(R"([{"ttl":60}])");
    ASSERT_EQ(client->LookupContentSignature("sig-2", sig_map, &reputation, &repflag, &ttl, &geography), 11u);
    // Callers must go by the result code, because unlike a failed file lookup this one has already
    // written some of its outputs.
    EXPECT_EQ(ttl, 60);
}

TEST_F(RestClientTest, ReplyReadingEdges) {
    configure();
    testing::Attributes a = file();
    AttributeMap map = a.map();
    // The bounds of "rep" are traced by value: 4294967360 is 0x100000040, whose low byte would
    // read as 64, and -2147483649 is one below the smallest 32-bit integer. Of the two "aflag"
    // values, 0x20000000 fails the lookup and 0x10000000 does not. 264 is 0x108, so its low byte 8
    // gives 1. A reply with "prev" but no "rep" succeeds and leaves the reputation alone.
    struct Case {
        const char* objects;
        std::uint64_t response_flags;
        std::uint32_t result;
        std::uint16_t reputation;  // 77: untouched
    } cases[] = {
        // No answer object: a failure, not a success that writes nothing.
        {"[]", 0, 11, 77},
        {"[null]", 0, 11, 77},
        {R"(["x"])", 0, 11, 77},
        {R"({"rep":64})", 0, 11, 77},
        // "rep" beyond 32 bits is refused, not read by its low bits.
        {R"([{"rep":4294967360}])", 0, 11, 77},
        {R"([{"rep":-2147483649}])", 0, 11, 77},
        {R"([{"rep":4294967104}])", 0, 0, 85},  // 0xFFFFFF40: low byte 64
        {R"([{"rep":64,"aflag":536870912}])", 0, 11, 77},
        {R"([{"rep":64,"aflag":268435456}])", 0, 0, 85},
        {R"([{"rep":64}])", 1, 11, 77},
        {R"([{"rep":264}])", 0, 0, 1},
        {R"([{"rep":0}])", 0, 0, 50},
        {R"([{"prev":{"lprev":3}}])", 0, 0, 77},
        // Members of another type: a failure, nothing written, no exception.
        {R"([{"rep":"64"}])", 0, 11, 77},
        {R"([{"rep":64,"prev":[1]}])", 0, 11, 77},
        {R"([{"rep":64,"aflag":"x"}])", 0, 11, 77},
        {R"([{"rep":1e30}])", 0, 11, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.objects);
        answer(c.objects, c.response_flags);
        // 77 and -7 are values no case produces, so finding them afterwards proves that the lookup
        // wrote nothing there.
        std::uint16_t reputation = 77;
        std::int32_t raw = -7;
        EXPECT_EQ(client->LookupFile(map, &reputation, nullptr, &raw), c.result);
        EXPECT_EQ(reputation, c.reputation);
        if (c.reputation == 77) EXPECT_EQ(raw, -7);
    }
    answer(R"([{"rep":"bad"}])");
    std::uint16_t reputation = 77;
    std::string geography = "kept";
    EXPECT_EQ(client->LookupUrl("http://x/", &reputation, nullptr, &geography, nullptr), 11u);
    EXPECT_EQ(client->LookupIp("1.1.1.1", &reputation, &geography), 11u);
    // Neither failed lookup clears the caller's text.
    EXPECT_EQ(geography, "kept");
    testing::Attributes wrong;
    wrong.u32(0x40E2A7, 5);  // a number where a text belongs
    AttributeMap wrong_map = wrong.map();
    answer(R"([{"rep":50}])");
    EXPECT_EQ(client->LookupContentSignature("s", wrong_map, &reputation, nullptr, nullptr, nullptr), 11u);
}

TEST(RestLookupScales, UrlAndContentSignature) {
    // The pairs sit on both sides of each step of the scale, which runs against the sign: the
    // higher "rep" is, the lower the reputation. 14 still gives 70 and 15 gives 50.
    const std::pair<std::int64_t, std::uint16_t> url[] = {{-127, 100}, {-200, 100}, {-126, 99}, {-125, 85},
                                                          {-21, 85},   {-20, 70},   {14, 70},   {15, 50},
                                                          {29, 50},    {30, 30},    {49, 30},   {50, 15},
                                                          {126, 15},   {127, 1},    {0x100000000 + 127, 1}};
    for (auto [rep, expected] : url) EXPECT_EQ(UrlReputationOf(rep), expected) << rep;
    // Here single values count, not ranges: 50 gives 85, but 51 gives 0, just as 0 does.
    const std::pair<std::int64_t, std::uint16_t> signature[] = {{1, 1}, {50, 85}, {51, 0}, {100, 99}, {0, 0}};
    for (auto [rep, expected] : signature) EXPECT_EQ(ContentSignatureReputationOf(rep), expected) << rep;
    // Only the low byte decides: 264 is 256 + 8 and gives the same 1 as 8. Both 0 and 1 come out
    // as the neutral 50.
    const std::pair<std::int64_t, std::uint16_t> file[] = {{8, 1},   {264, 1},  {2, 15}, {4, 30}, {16, 30},
                                                           {32, 30}, {64, 85},  {128, 99}, {0, 50}, {1, 50}};
    for (auto [rep, expected] : file) EXPECT_EQ(FileReputationOf(rep), expected) << rep;
    // The highest byte comes first: C0 A8 00 01 is 192.168.0.1.
    EXPECT_EQ(FormatDottedIPv4(0xC0A80001), "192.168.0.1");
    EXPECT_EQ(FormatDottedIPv4(0xFFFFFFFF), "255.255.255.255");
}

TEST_F(RestClientTest, ReportsAreSentOnceAndTooLongOnesDropped) {
    // The limit lies between the two lengths used below: 17 bytes pass and the 22 bytes of the
    // third report do not.
    records.behaviour.size_limit = 20;
    ASSERT_TRUE(client->Initialize(records.data(), nullptr, 1));
    answer("[]");
    EXPECT_EQ(client->SendReport(R"({"id":1,"kind":2})"), 0u);  // 17 bytes
    // Only "id" differs from the first report, and that does not make it a new one. Held-back and
    // dropped reports also return 0, so the result does not tell whether anything was sent.
    EXPECT_EQ(client->SendReport(R"({"id":2,"kind":2})"), 0u);  // a repeat: held back
    EXPECT_EQ(client->SendReport(R"({"id":1,"kind":"long"})"), 0u);  // over the limit: dropped
    ASSERT_EQ(connection->count(), 1u);
    EXPECT_EQ(connection->exchanges()[0].json()["rpt"]["rvn"]["kind"].asInt(), 2);

    connection->Respond([](const Exchange&) { return Answer{12002, false, {}, {}}; });
    // New content, so it gets past the repeat filter to the connection, where it fails.
    EXPECT_EQ(client->SendReport(R"({"other":1})"), 11u);
}

TEST_F(RestClientTest, FileTelemetryMembersStatisticsAndFailure) {
    const std::int64_t start = g_seconds;
    // A client made now starts its statistics period now.
    client.reset();
    auto double_connection = std::make_unique<ConnectionDouble>();
    connection = double_connection.get();
    client = std::make_unique<RestCommunicator>(composer, std::make_unique<CKtnRestAPI>(std::move(double_connection)));
    watch();
    records.engine.telemetry = 0;  // no file names
    configure();
    answer("[]");
    testing::Attributes a = file();
    // The name is supplied on purpose: "fname" must be missing below because of the telemetry
    // setting, not for want of a name.
    a.values[RVN_ITEM_ID_NAME].set_wstring(u"C:\\secret\\name.exe");
    a.values[RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME].set_wstring(u"Prod");
    AttributeMap map = a.map();
    AttributeSource source(map);

    EXPECT_EQ(client->SendFileTelemetry(nullptr), 2u);
    ASSERT_EQ(client->SendFileTelemetry(&source), 0u);
    Json::Value rpt = connection->exchanges().back().json()["rpt"];
    EXPECT_EQ(rpt["md5"].asString(), std::string(32, '1'));
    EXPECT_EQ(rpt["sha1"].asString(), std::string(40, '2'));
    EXPECT_EQ(rpt["sha256"].asString(), std::string(64, '3'));
    EXPECT_EQ(rpt["1"].asString(), "0");
    EXPECT_EQ(rpt["fsize"].asString(), "4096");
    // Version texts are sent in Base64; this is the "Prod" set above.
    EXPECT_EQ(rpt["pe_prdnm"].asString(), "UHJvZA==");
    EXPECT_TRUE(rpt.isMember("7"));
    EXPECT_FALSE(rpt.isMember("fname"));
    EXPECT_FALSE(rpt.isMember("rstat"));
    EXPECT_FALSE(rpt.isMember("pe_prv"));

    // Each report differs from the ones before (repeats are held back).
    g_seconds = start + 1201;
    // The map already names this id and sees the new value, so it need not be made again.
    a.u64(RVN_ITEM_ID_FILE_SIZE_BYTES, 1);
    ASSERT_EQ(client->SendFileTelemetry(&source), 0u);
    rpt = connection->exchanges().back().json()["rpt"];
    ASSERT_TRUE(rpt.isMember("rstat"));
    EXPECT_EQ(rpt["rstat"]["int"].asUInt(), 1201u);
    EXPECT_EQ(rpt["rstat"]["req"].size(), 7u);
    // Next due 3600 s into the new period.
    g_seconds = start + 1201 + 3600;
    a.u64(RVN_ITEM_ID_FILE_SIZE_BYTES, 2);
    client->SendFileTelemetry(&source);
    EXPECT_FALSE(connection->exchanges().back().json()["rpt"].isMember("rstat"));
    g_seconds += 1;
    a.u64(RVN_ITEM_ID_FILE_SIZE_BYTES, 3);
    client->SendFileTelemetry(&source);
    EXPECT_TRUE(connection->exchanges().back().json()["rpt"].isMember("rstat"));

    // An actor reputation out of its byte leaves that record out, not the rest.
    a.bytes(0x2037A8, std::vector<std::uint8_t>(16, 0x44));
    // 300 does not fit a byte, whose largest value is 255, so member "2" is left out while the
    // report itself is still sent.
    a.u32(0x2036A4, 300);
    a.u64(RVN_ITEM_ID_FILE_SIZE_BYTES, 5);
    map = a.map();  // the source reads the map, which now names the new ids too
    ASSERT_EQ(client->SendFileTelemetry(&source), 0u);
    rpt = connection->exchanges().back().json()["rpt"];
    EXPECT_FALSE(rpt.isMember("2"));
    for (const char* kept : {"7", "fsize", "pe_prdnm"}) EXPECT_TRUE(rpt.isMember(kept)) << kept;

    connection->Respond([](const Exchange&) { return Answer{12030, false, {}, {}}; });
    a.u64(RVN_ITEM_ID_FILE_SIZE_BYTES, 4);
    EXPECT_EQ(client->SendFileTelemetry(&source), 11u);
    EXPECT_EQ(states.back(), 0);
}

TEST(RestSharedLock, ReleasingWithoutAHoldReleasesNothing) {
    RestCommunicator::RecursiveSharedLock lock;
    // `held` makes sure the reader has the lock before the stray unlock, and `done` keeps it held
    // until the writer's attempt has been made.
    std::latch held(1), done(1);
    std::thread reader([&] {
        lock.lock_shared();
        held.count_down();
        done.wait();
        lock.unlock_shared();
    });
    held.wait();
    lock.unlock_shared();  // this thread holds nothing
    // The reader's hold still keeps a writer out.
    EXPECT_FALSE(lock.try_lock());
    done.count_down();
    reader.join();
    // Succeeds only if the reader's single unlock brought the count to exactly zero, so the stray
    // unlock left no trace in it.
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(RestSharedLock, BothKindsAreRecursive) {
    RestCommunicator::RecursiveSharedLock lock;
    lock.lock();
    lock.lock();
    lock.unlock();
    std::atomic<bool> got{false};
    // Another thread has to ask: the lock is recursive, so this thread would be let in anyway. One
    // unlock after two locks must leave it held.
    std::thread other([&] { got = lock.try_lock(); });
    other.join();
    EXPECT_FALSE(got);
    lock.unlock();
    lock.lock_shared();
    lock.lock_shared();
    lock.unlock_shared();
    // The same for the shared side: one of two holds is still open, and that is enough to keep a
    // writer out.
    std::thread writer([&] { got = lock.try_lock(); });
    writer.join();
    EXPECT_FALSE(got);
    lock.unlock_shared();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST_F(RestClientTest, LookupsRunWhileTheClientIsReconfigured) {
    // The fixture's callback appends to a plain vector, which must not be written from many
    // threads at once.
    client->SetConnectionCallback(nullptr, nullptr);
    configure();
    answer(R"([{"rep":64}])");
    testing::Attributes a = file();
    AttributeMap map = a.map();
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i)
        threads.emplace_back([&] {
            while (!stop) {
                std::uint16_t reputation = 0;
                const std::uint32_t rc = client->LookupFile(map, &reputation, nullptr, nullptr);
                // Counted rather than asserted in the threads; a lookup that met a half-applied
                // configuration would show up as an error code or a reputation other than 85.
                if (rc != 0 || reputation != 85) ++failures;
            }
        });
    for (int i = 0; i < 50; ++i) ASSERT_EQ(client->Configure(records.data(), 0), 0u);
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(RestClientTest, ASlowAnswerHoldsNeitherConfigureNorLaterLookups) {
    client->SetConnectionCallback(nullptr, nullptr);
    configure();
    std::promise<void> arrived, release;
    // A shared future can be copied into the answer callback, which a plain future cannot.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    const auto reply = testing::answer_with(testing::objects_of(R"([{"rep":127,"geo":"FR"}])"));
    connection->Respond([&arrived, &first, released, reply](const Exchange& e) {
        // exchange returns true only to the first caller, so just that request blocks and later
        // ones are answered at once.
        if (first.exchange(false)) {
            arrived.set_value();
            released.wait();  // the server holds the first answer
        }
        return reply(e);
    });
    // Starts at 1 so that the 0 expected at the end must come from the lookup.
    std::uint32_t held_result = 1;
    std::thread held([&] {
        std::uint16_t reputation = 0;
        held_result = client->LookupIp("10.0.0.1", &reputation, nullptr);
    });
    // Declared before `finish`, and so destroyed after it. The destructor of a future from
    // std::async waits for its task; if that task were stuck behind the held lookup, the answer
    // would have to be released first.
    std::future<bool> later;
    // The held answer is released and its lookup joined also when an assertion fails.
    struct Finish {
        std::promise<void>& release;
        std::thread& held;
        void operator()() {
            // Makes a second call harmless: the destructor runs after the explicit call, and
            // setting the promise twice would throw.
            if (!held.joinable()) return;
            release.set_value();
            held.join();
        }
        ~Finish() { (*this)(); }
    } finish{release, held};
    // Waits until the first request is inside the connection; otherwise Configure could run before
    // there was anything to hold it up.
    arrived.get_future().wait();
    later = std::async(std::launch::async, [&] {
        std::uint16_t reputation = 0;
        return client->Configure(records.data(), 0) == 0u &&
               client->LookupIp("10.0.0.2", &reputation, nullptr) == 0u && reputation == 1;
    });
    // The time limit turns a deadlock into a failed assertion instead of a test that hangs.
    ASSERT_EQ(later.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(later.get());
    // Joined here so that held_result is written before it is read.
    finish();
    EXPECT_EQ(held_result, 0u);
    EXPECT_EQ(connection->count(), 2u);
}

}  // namespace
}  // namespace halvo::rest
