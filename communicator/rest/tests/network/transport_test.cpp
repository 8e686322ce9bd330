// The client over the real transport and host/http, against an HTTPS server of the tests
// that holds the build's cloud leaf on 127.0.0.1:443 of a private network namespace (root):
// the server checks each request's signature as the service does.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>

#include "communicator/rest/rest_communicator.h"
#include "communicator/rest/tests/rest_doubles.h"
#include "communicator/transport/http_interface.h"
#include "host/path/drives.h"
#include "reputation/engine/item_ids.h"
#include "testing/https/cloud.h"
#include "testing/https/https.h"
#include "testing/testing.h"

namespace halvo::rest {
namespace {

using namespace halvo::testing::https;

// A file that does not open reads as an empty string with no error, so a wrong path shows only
// where the text is used. Binary mode keeps the bytes as they are on disk.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The transport itself, no connectivity monitor (always online).
class TransportComposer final : public RestComposer {
public:
    IHTTP* GetHttp() override { return &http_; }
    RestCommunicator* CreateCommunicator() override { return new RestCommunicator(*this); }
    IConnectivityMonitor* AcquireMonitor() override { return nullptr; }
    void ReleaseMonitor() override {}

private:
    // Owned by value: the pointer GetHttp() gives out is good only while the composer lives, so
    // the test declares the composer before the client and the client goes first.
    HttpImplementation http_;
};

// What the service checks: HMAC-SHA1 under the client's key over what the protocol signs.
bool verifies(const Request& r, const std::string& key) {
    // A request with a rid header is taken as protocol 3, which signs seven headers ahead of the
    // body; without one the body alone is signed, under the other scheme name.
    const bool v3 = !r.header("rid").empty();
    std::string text;
    // The text depends on order and spelling: each header adds its name, a colon, a blank, its
    // value and a newline, so a rid of 5 adds "rid: 5\n". A header added to the signed set must be
    // added here at the same place.
    if (v3)
        for (const char* name : {"affid", "cid", "cliid", "date", "prn", "pv", "rid"})
            text += std::string(name) + ": " + r.header(name) + "\n";
    text += r.body;
    return r.header("Authorization") == testing::authorization_of(v3 ? "ZCS" : "KTN", "client-id", key, text);
}

TEST(RestRootTransport, SignedLookupsAndReportsReachTheServiceAndAreReadBack) {
    // Port 443 and the network namespace need root, so other users get a skip rather than a
    // failure.
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace of its own)";
    halvo::testing::PrivateRoot root;
    halvo::testing::https::InstalledCloudAnchor anchor{read_file(HALVO_CLOUD_DIR "/cloud-ca.pem")};
    PrivateNetwork network;
    ASSERT_TRUE(network.ok()) << network.error();

    // Held both by the server's handler when it records a request and by the test when it reads
    // them. The mutex and the vector are declared before the server, so they outlive the handler
    // that refers to them, also when an ASSERT leaves the test early.
    std::mutex mutex;
    std::vector<Request> seen;
    HttpsServer::Options options;
    options.identity = {read_file(HALVO_CLOUD_DIR "/cloud-leaf.pem"), read_file(HALVO_CLOUD_DIR "/cloud-leaf.key")};
    options.port = 443;
    auto server = std::make_unique<HttpsServer>(
        [&](const Request& r) {
            {
                std::lock_guard guard(mutex);
                // Recorded before the signature check, so a refused request still counts in the
                // total checked below.
                seen.push_back(r);
            }
            Response response;
            if (!verifies(r, "client-key")) {
                response.status = 401;
                return response;
            }
            if (r.path == "/reputation/file-sha256/v1.0") {
                // Protocol 3 matches a reply to its request by the rid header, so the server must
                // echo the number it was sent.
                response.headers = {{"rid", r.header("rid")}, {"aflag", "0"}};
                response.body = R"([{"rep":64,"prev":{"gprev":"EEU:1a;oth:FF"}}])";
            } else {
                // The other protocol carries its number inside the body: it is read from ci.rid
                // and put back at the same place in the reply element, next to the answers in "a".
                Json::Value body = testing::objects_of(r.body);
                Json::Value element;
                element["ci"]["rid"] = body["ci"]["rid"];
                element["a"] = testing::objects_of(R"([{"rep":-125,"geo":"DE"}])");
                response.body = "[" + testing::compact(element) + "]";
            }
            return response;
        },
        options);

    TransportComposer composer;
    auto client = std::make_unique<RestCommunicator>(composer);
    testing::Records records;
    records.cloud.server = u"127.0.0.1";
    records.cloud.timeouts = {5000, 5000, 5000, 5000};
    // The error log in a folder only root may write.
    std::error_code ec;
    // The setting takes a Windows path, so the Linux folder is converted first; ec tells whether
    // that worked.
    records.engine.setting51 = host::path::to_windows(host::LinuxPath(root.logs()), ec).str();
    ASSERT_FALSE(ec);
    ASSERT_TRUE(client->Initialize(records.data(), nullptr, 0));

    testing::Attributes a;
    // The lengths are those of real digests, 16 bytes for MD5 and 32 for SHA-256. With both
    // present the lookup goes to the SHA-256 path, which the first recorded request confirms.
    a.bytes(RVN_ITEM_ID_FILE_MD5, std::vector<std::uint8_t>(16, 1));
    a.bytes(RVN_ITEM_ID_FILE_SHA256, std::vector<std::uint8_t>(32, 2));
    AttributeMap map = a.map();
    std::uint16_t reputation = 0;
    FilePrevalence prevalence;
    std::int32_t raw = 0;
    ASSERT_EQ(client->LookupFile(map, &reputation, &prevalence, &raw), 0u);
    // The server's rep is not handed on as it is: 64 in the reply is read back as 85.
    EXPECT_EQ(reputation, 85);
    // The prevalence text is hexadecimal: "EEU:1a" gives 26 in the first region and "oth:FF" gives
    // 255 in the second.
    EXPECT_EQ(prevalence.regions[0], 26u);
    EXPECT_EQ(prevalence.regions[1], 255u);

    std::string geography;
    // Null stands for the results this caller does not want, here the third and the last.
    ASSERT_EQ(client->LookupUrl("http://example.test/", &reputation, nullptr, &geography, nullptr), 0u);
    EXPECT_EQ(reputation, 85);
    EXPECT_EQ(geography, "DE");
    EXPECT_EQ(client->SendReport(R"({"story":1})"), 0u);
    EXPECT_EQ(client->GetConnectionState(), 1);

    {
        std::lock_guard guard(mutex);
        // Exactly three: one request for each call, with nothing resent and nothing sent besides
        // them.
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].path, "/reputation/file-sha256/v1.0");
        // The URL lookup and the report share one path; only their bodies tell them apart.
        EXPECT_EQ(seen[1].path, "/1");
        EXPECT_EQ(seen[2].path, "/1");
        for (const Request& r : seen) EXPECT_TRUE(verifies(r, "client-key")) << r.path;
    }

    // A service that is gone: the failure goes to the error log, which names no id or key.
    server.reset();
    // Nothing listens on the port any more, so the lookup returns an error code and the connection
    // state, 1 after the report, falls to 0.
    EXPECT_EQ(client->LookupIp("10.0.0.1", &reputation, &geography), 11u);
    EXPECT_EQ(client->GetConnectionState(), 0);
    client.reset();  // the log is drained when it goes
    const std::string log = read_file((root.logs() / "ktn_error.log").string());
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find("client-key"), std::string::npos);
    EXPECT_EQ(log.find("client-id"), std::string::npos);
}

}  // namespace
}  // namespace halvo::rest
