// Requests as the server receives them (envelope, headers, signature) and replies as the
// client reads them.
#include <gtest/gtest.h>

#include "communicator/rest/rest_api.h"
#include "communicator/rest/tests/rest_doubles.h"
#include "testing/testing.h"

namespace halvo::rest {
namespace {

using testing::Answer;
using testing::ConnectionDouble;
using testing::Exchange;

RestConfiguration configuration(bool read_only = false) {
    RestConfiguration c;
    // Named variables rather than literals, because assign_and_wipe needs strings it can modify.
    std::u16string host = u"cloud.example.test", id = u"client-id", key = u"client-key";
    c.host.assign_and_wipe(host);
    c.authorization_id.assign_and_wipe(id);
    c.signing_key.assign_and_wipe(key);
    c.product_name = u"Halvo";
    c.product_version = u"1.2.3.4";
    c.user_agent = u"RVN Client";
    // Decides whether the envelope carries "ro": the member is absent when this is false.
    c.read_only = read_only;
    c.affiliate_id = "17";
    c.cid = "c-9";
    c.management_server_id = "m-3";
    return c;
}

class RestRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto double_connection = std::make_unique<ConnectionDouble>();
        // The raw pointer is taken before ownership moves into the api. It is good for as long as
        // the api lives, and the tests use it to script answers and read what was posted.
        connection = double_connection.get();
        api = std::make_unique<CKtnRestAPI>(std::move(double_connection));
        ASSERT_TRUE(api->Configure(configuration()));
        // Resends normally wait in between; a wait that does nothing keeps the tests fast. It is a
        // static setting, so TearDown clears it lest it reach other tests.
        CKtnRestRequest::SetResendWaitForTesting([](std::uint32_t) {});
    }
    void TearDown() override { CKtnRestRequest::SetResendWaitForTesting(nullptr); }

    // One query of a kind in a request of the protocol, sent.
    IKtnRestResponse* send(IKtnRestRequest& request, std::uint32_t kind = 1, const char* value = "ab12") {
        // The query is needed only until it has been added and sent, and goes when this function
        // returns. The response is not the caller's to delete: the tests own just the request and
        // keep it alive while they read the response.
        std::unique_ptr<IKtnQueryObject> query(request.CreateQueryObject(LookupQuery{kind, value, 1}));
        // EXPECT and not ASSERT, since an ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(request.AddQuery(query.get()));
        return request.Send();
    }

    halvo::testing::PrivateRoot root;
    ConnectionDouble* connection = nullptr;
    std::unique_ptr<CKtnRestAPI> api;
};

TEST_F(RestRequestTest, ProtocolThreePostsToItsPathWithTheEnvelopeInSignedHeaders) {
    // The answer is set before sending, because Send() posts and reads the reply in one call.
    connection->Respond(testing::answer_with(testing::objects_of(R"([{"rep":64}])")));
    std::unique_ptr<IKtnRestRequest> request(api->CreateRequest(1, u"/reputation/file-sha256/v1.0"));
    IKtnRestResponse* response = send(*request);
    ASSERT_EQ(response->GetStatus(), 0);
    EXPECT_EQ(response->GetCount(), 1u);

    const Exchange e = connection->exchanges().at(0);
    EXPECT_EQ(e.path, u"/reputation/file-sha256/v1.0");
    EXPECT_EQ(e.body, R"({"q":[{"prev":1,"val":"ab12"}]})" "\n");
    // The newline that ends the body is counted: 31 characters of JSON and the newline make 32.
    EXPECT_EQ(e.header("Content-Length"), std::to_string(e.body.size()));
    // No client identity is configured here, so the header must carry the one the api holds
    // itself.
    EXPECT_EQ(e.header("cliid"), api->client_id());
    EXPECT_EQ(e.header("affid"), "17");
    EXPECT_EQ(e.header("cid"), "c-9");
    EXPECT_EQ(e.header("uloid"), "m-3");
    EXPECT_EQ(e.header("prn"), "Halvo");
    EXPECT_EQ(e.header("pv"), "1.2.3.4");
    EXPECT_EQ(e.header("Host"), "cloud.example.test");
    EXPECT_EQ(e.header("User-Agent"), "RVN Client");
    // Left out altogether rather than sent empty: "ro" because the configuration is not read-only,
    // and "sdkv" because only the other protocol's envelope has it.
    EXPECT_EQ(e.headers.count("ro"), 0u);
    EXPECT_EQ(e.headers.count("sdkv"), 0u);
    EXPECT_NE(e.header("date").find(" GMT"), std::string::npos);
    EXPECT_TRUE(testing::signature_verifies(e, "ZCS", "client-id", "client-key"));
    // The counter-check: the same request must not verify under another key, which shows that the
    // helper really depends on the key.
    EXPECT_FALSE(testing::signature_verifies(e, "ZCS", "client-id", "other-key"));
}

TEST_F(RestRequestTest, ProtocolOnePostsToItsOwnPathWithTheEnvelopeInTheSignedBody) {
    RestConfiguration c = configuration(true);
    c.client_identity = "configured-id";
    // Configures the api a second time, replacing what SetUp gave it; requests created from here
    // on use the new values.
    ASSERT_TRUE(api->Configure(c));
    connection->Respond(testing::answer_with(testing::objects_of(R"([{"rep":8}])")));
    // Protocol 0 has a fixed path of its own, so the path passed here has no effect and the post
    // goes to "/1".
    std::unique_ptr<IKtnRestRequest> request(api->CreateRequest(0, u"/ignored"));
    ASSERT_EQ(send(*request)->GetStatus(), 0);

    const Exchange e = connection->exchanges().at(0);
    // The envelope travels as "ci" inside the body, and since the body is what gets signed, it is
    // covered by the signature too.
    EXPECT_EQ(e.path, u"/1");
    const Json::Value ci = e.json()["ci"];
    EXPECT_EQ(ci["cliid"].asString(), "configured-id");
    EXPECT_EQ(ci["sdkv"].asString(), "1.0");
    EXPECT_EQ(ci["pev"].asInt(), 1);
    EXPECT_TRUE(ci["ro"].asBool());
    EXPECT_EQ(e.json()["q"][0]["op"].asString(), "file");
    EXPECT_EQ(e.json()["q"][0]["md5"].asString(), "ab12");
    EXPECT_EQ(e.body.back(), '\n');
    EXPECT_TRUE(testing::signature_verifies(e, "KTN", "client-id", "client-key"));
}

TEST_F(RestRequestTest, AFailedSignatureIsNotSent) {
    // A good answer is ready, so the failure can only come from the signing and not from the
    // reply.
    connection->Respond(testing::answer_with(testing::objects_of(R"([{"rep":64}])")));
    connection->fail_signing = true;
    std::unique_ptr<IKtnRestRequest> request(api->CreateRequest(1, u"/p"));
    EXPECT_EQ(send(*request)->GetStatus(), 11);
    // The connection double saw no post at all: signing comes before sending, and its failure ends
    // the request.
    EXPECT_EQ(connection->count(), 0u);

    // An empty signing key signs nothing either.
    connection->fail_signing = false;
    RestConfiguration c = configuration();
    std::u16string empty;
    c.signing_key.assign_and_wipe(empty);
    // Only the key differs from the working configuration. Configure still accepts it, and the
    // failure comes when the request is sent.
    ASSERT_TRUE(api->Configure(c));
    std::unique_ptr<IKtnRestRequest> second(api->CreateRequest(0, u""));
    EXPECT_EQ(send(*second)->GetStatus(), 11);
    EXPECT_EQ(connection->count(), 0u);
}

TEST_F(RestRequestTest, AReplyToAnotherRequestGivesNoObjects) {
    for (std::uint8_t protocol3 : {0, 1}) {
        SCOPED_TRACE(protocol3);
        // Wraps the normal answer: it is given a copy of the request whose number is one higher,
        // so a request numbered 5 gets a well-formed reply to number 6.
        connection->Respond([inner = testing::answer_with(testing::objects_of(R"([{"rep":64}])"))](const Exchange& e) {
            Exchange other = e;
            // The number the server echoes is another request's.
            if (other.headers.count("rid")) {
                // The double keeps a header as its full line, name included, so the replacement
                // has to repeat "rid: ".
                other.headers["rid"] = u"rid: " + host::text::to_utf16(std::to_string(testing::request_number(e) + 1));
            } else {
                Json::Value body = e.json();
                body["ci"]["rid"] = static_cast<Json::Int64>(testing::request_number(e) + 1);
                other.body = testing::compact(body);
            }
            return inner(other);
        });
        std::unique_ptr<IKtnRestRequest> request(api->CreateRequest(protocol3, u"/p"));
        IKtnRestResponse* response = send(*request);
        // The transport succeeded and the body held an object, yet the wrong number turns the
        // whole reply into a failure. With no objects, index 0 is out of range and gives null.
        EXPECT_EQ(response->GetStatus(), 11);
        EXPECT_EQ(response->GetCount(), 0u);
        EXPECT_EQ(response->GetObject(0), nullptr);
    }
}

TEST_F(RestRequestTest, ProtocolThreeReadsReplyHeadersByTheirNames) {
    std::unique_ptr<IKtnRestRequest> probe(api->CreateRequest(1, u"/p"));
    struct Case {
        const char* name;
        std::u16string headers;  // {rid} stands for the request's number
        std::int32_t status;
        bool flagged;
    } cases[] = {
        {"other names holding the words", u"X-Grid: 5\r\nX-aflag-note: 1\r\nrid: {rid}\r\naflag: 0\r\n", 0, false},
        {"name case ignored", u"RID: {rid}\r\nAFlag: 1\r\n", 0, true},
        {"only a longer name carries the number", u"x-rid: {rid}\r\n", 11, false},
        {"blanks before the colon and the value", u"rid : \t{rid}\r\n", 0, false},
    };
    // Names must match as a whole but without regard to case: "X-Grid" and "x-rid" both end in
    // "rid" and neither counts. In the first case "X-aflag-note: 1" must not raise the flag that
    // "aflag: 0" leaves down.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connection->Respond([&](const Exchange& e) {
            std::u16string headers = c.headers;
            const std::u16string rid = host::text::to_utf16(std::to_string(testing::request_number(e)));
            // 5 is the length of "{rid}". Every case has to contain it, because replace throws
            // when find comes back with no position.
            headers.replace(headers.find(u"{rid}"), 5, rid);
            return Answer{0, true, R"([{"rep":64}])", headers};
        });
        std::unique_ptr<IKtnRestRequest> request(api->CreateRequest(1, u"/p"));
        IKtnRestResponse* response = send(*request);
        EXPECT_EQ(response->GetStatus(), c.status);
        EXPECT_EQ(response->IsFlagged(), c.flagged);
    }
}

TEST_F(RestRequestTest, RepliesThatDoNotReadAreFailuresNotExceptions) {
    struct Case {
        std::uint8_t protocol3;
        const char* body;
        std::int32_t status;
        std::uint32_t objects;
    } cases[] = {
        {0, R"([{"ci":{"rid":"text","rflag":0},"a":[{}]}])", 11, 0},
        {0, R"([{"ci":{"rid":1,"rflag":-1},"a":[{}]}])", 11, 0},
        {0, R"([{"ci":[1,2],"a":[{}]}])", 11, 0},
        {0, R"([{"ci":{"rid":)", 11, 0},
        {0, R"({"ci":{}})", 0, 0},  // a single object: read, nothing in it
        {1, R"({"rep":1})", 0, 0},
        {1, "[" "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", 11, 0},
    };
    // A wrong type, a negative rflag, a "ci" that is an array, cut-off text and unclosed nesting
    // all end as status 11. A single object where an array is expected is no failure: it reads as
    // status 0 with no objects.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        connection->Respond([&](const Exchange& e) {
            const std::u16string rid = host::text::to_utf16(std::to_string(testing::request_number(e)));
            // The header carries the right number, so the protocol 3 cases get past the number
            // check and their result depends on the body. The other protocol looks for its number
            // in the body instead.
            return Answer{0, true, c.body, u"rid: " + rid + u"\r\n"};
        });
        std::unique_ptr<IKtnRestRequest> request(api->CreateRequest(c.protocol3, u"/p"));
        // Declared outside because the macro below runs its statement in a block of its own.
        IKtnRestResponse* response = nullptr;
        EXPECT_NO_THROW(response = send(*request));
        EXPECT_EQ(response->GetStatus(), c.status);
        EXPECT_EQ(response->GetCount(), c.objects);
    }
}

TEST_F(RestRequestTest, FailedPostsAreResentUpToTheLimitButNeverWithoutAnInterface) {
    RestConfiguration c = configuration();
    // Counts the resends and not the posts: a limit of 2 allows three posts in all.
    c.max_resends = 2;
    ASSERT_TRUE(api->Configure(c));
    connection->Respond([](const Exchange&) { return Answer{12029, false, {}, {}}; });
    std::unique_ptr<IKtnRestRequest> request(api->CreateRequest(1, u"/p"));
    IKtnRestResponse* response = send(*request);
    EXPECT_EQ(response->GetStatus(), 12029);
    EXPECT_EQ(response->GetRetryCount(), 2u);
    ASSERT_EQ(connection->count(), 3u);
    // The same request each time: same date, same signature, same body.
    const auto sent = connection->exchanges();
    // Comparing the first with the last shows that a resend repeats the finished request. If it
    // were built anew, the date, and with it the signature, could change between tries.
    EXPECT_EQ(sent[0].headers, sent[2].headers);
    EXPECT_EQ(sent[0].body, sent[2].body);

    // This code is final: resending is still allowed up to twice, yet the request is posted once.
    connection->Respond([](const Exchange&) { return Answer{12172, false, {}, {}}; });
    std::unique_ptr<IKtnRestRequest> unbound(api->CreateRequest(1, u"/p"));
    EXPECT_EQ(send(*unbound)->GetStatus(), 12172);
    // The double counts over the whole test: three posts from before and one here.
    EXPECT_EQ(connection->count(), 4u);
}

TEST_F(RestRequestTest, ARepeatedReportIsHeldBackButLookupsAlwaysGo) {
    connection->Respond(testing::answer_with(Json::Value(Json::arrayValue)));
    // Each round has a request of its own, so what remembers the first report must live longer
    // than a request.
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<IKtnRestRequest> request(api->CreateRequest(0, u""));
        ASSERT_TRUE(request->AddReportJson("rvn", R"({"id":7,"time":123,"kind":"story"})"));
        IKtnRestResponse* response = request->Send();
        // A held-back report still counts as a success; only IsDuplicate() tells that nothing was
        // posted.
        EXPECT_EQ(response->GetStatus(), 0);
        EXPECT_EQ(response->IsDuplicate(), i == 1);
    }
    EXPECT_EQ(connection->count(), 1u);
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<IKtnRestRequest> request(api->CreateRequest(0, u""));
        send(*request);
    }
    // The one report and two identical lookups: the filter does not look at queries.
    EXPECT_EQ(connection->count(), 3u);
}

TEST_F(RestRequestTest, BodiesAndReportMembers) {
    std::unique_ptr<IKtnRestRequest> request(api->CreateRequest(1, u"/p"));
    std::unique_ptr<IKtnQueryObject> empty(request->CreateQueryObject(LookupQuery{9, "x", 0}));
    // Kind 9 yields a query with no members, and an empty query is not added.
    EXPECT_FALSE(request->AddQuery(empty.get()));
    EXPECT_FALSE(request->AddReportText("a", ""));
    EXPECT_FALSE(request->AddReportJson("b", "{not json"));
    // Sets the query list as a whole from JSON text. The query added afterwards takes its place:
    // the body checked below has the IP query and no "x".
    EXPECT_TRUE(request->SetQueries(R"([{"x":1}])"));
    std::unique_ptr<IKtnQueryObject> query(request->CreateQueryObject(LookupQuery{4, "10.0.0.1", 0}));
    ASSERT_TRUE(request->AddQuery(query.get()));
    ASSERT_TRUE(request->AddReportText("t", "v"));
    connection->Respond(testing::answer_with(Json::Value(Json::arrayValue)));
    request->Send();
    // The refused members "a" and "b" leave nothing behind in "rpt", only "t" is there.
    EXPECT_EQ(connection->exchanges().at(0).body, R"({"q":[{"ip":"10.0.0.1","op":"ip"}],"rpt":{"t":"v"}})" "\n");

    std::unique_ptr<IKtnRestRequest> nothing(api->CreateRequest(1, u"/p"));
    nothing->Send();
    // A request with neither queries nor reports is still posted, and its empty JSON value is
    // written as null with the usual newline.
    EXPECT_EQ(connection->exchanges().at(1).body, "null\n");
}

}  // namespace
}  // namespace halvo::rest
