// The library as the provider's engine host meets it: loaded through the verified load,
// bound by name, configured with the engine's five records, against HTTPS servers on
// 127.0.0.1:443 in a network namespace of the test's own (with a dummy link, so the
// machine counts as online) that check every request's signature.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "communicator/tests/library_fixtures.h"
#include "reputation/interfaces/attribute_provider.h"
#include "reputation/interfaces/communicator_interface.h"
#include "reputation/interfaces/neighbours.h"
#include "reputation/storage/hashpaths/reputation_map.h"
#include "reputation/storage/hashpaths/tests/null_reputation_map.h"
#include "reputation/storage/front/tests/null_front.h"
#include "testing/https/cloud.h"
#include "testing/https/https.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace halvo::testing::https;

// Drives the built library through its public interface and checks both what goes out on the wire
// and what comes back. The fixture first enters a network namespace, then loads the library from
// kStage; a test starts CloudService, calls Init with its records and only then looks up files or
// sends reports. The server verifies signatures on its side, and the tests read its counters and
// recorded requests afterwards. Without the namespace the tests are skipped.
const fs::path kStage = HALVO_COMMUNICATOR_STAGE;
using communicator_tests::FileItem;
using communicator_tests::kKey;
using communicator_tests::Records;
constexpr char kSha256Path[] = "/reputation/file-sha256/v1.0";

// The cloud service: checks the signature of every request and answers a SHA-256 file
// lookup with "rep" 64 and a regional prevalence.
class CloudService : public halvo::testing::https::CloudService {
public:
    // The client id and key must equal those that communicator_tests::Records configures;
    // otherwise the server would compute another signature and refuse the requests.
    CloudService()
        : halvo::testing::https::CloudService(
              {communicator_tests::CloudLeaf(HALVO_CLOUD_LEAF_PEM, HALVO_CLOUD_LEAF_KEY), "client-7", kKey},
              [](const Request& r) {
                  Response out;
                  if (r.path == kSha256Path) {
                      out.headers = {{"rid", r.header("rid")}};
                      // The prevalence counts are hexadecimal, with mixed case in names and
                      // digits: "1a" is 26 and "FF" is 255, the numbers the lookup test expects
                      // back.
                      out.body = R"([{"rep":64,"prev":{"gprev":"EEU:1a;oth:FF","lprev":3}}])";
                  } else {
                      out.body = "[]";
                  }
                  return out;
              }) {}
};

// The provider's cache front, whose reputation map knows every hash.
class KnownHashes final : public Rvn::testing::NullReputationMap {
public:
    bool HasHashReputation(std::span<const std::uint8_t>) override {
        ++asked;
        return true;
    }
    std::atomic<int> asked{0};
};

class CacheFront final : public Rvn::testing::NullCacheFront {
public:
    Rvn::IRvnReputationMap* reputation_map() override { return &map; }
    KnownHashes map;
};

class RootCommunicatorLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the library is loaded and the server started, because a network namespace
        // belongs to a thread and is inherited by the threads it starts later.
        net = communicator_tests::OnlineNamespace();
        if (!net) GTEST_SKIP() << "needs root for a network namespace with a link of its own";
        communicator = communicator_tests::MakeCommunicator(kStage);
        ASSERT_NE(communicator, nullptr);
    }
    void TearDown() override {
        // Runs after a skipped or failed SetUp too, when communicator is still null. The client
        // goes first, then the server, and last the namespace the server listens in.
        if (communicator) communicator->Release();
        cloud.reset();
        net.reset();
    }
    std::uint32_t Lookup(FileItem& item) {
        std::uint32_t status = 0;
        // The third argument is 8 for a request that lists its attributes in items; the telemetry
        // test passes 4 with an attribute provider instead. The status is dropped, so tests judge
        // by the return value.
        return communicator->Lookup(1, &item.request, 8, &status);
    }

    halvo::testing::PrivateRoot root;
    // Declared after root, so it is built once root exists and is gone before root is destroyed.
    halvo::testing::https::InstalledCloudAnchor anchor{halvo::testing::read_file(HALVO_CLOUD_CA_PEM)};
    std::unique_ptr<PrivateNetwork> net;
    std::unique_ptr<CloudService> cloud;
    Rvn::IZtkServerCommunication* communicator = nullptr;
};

TEST_F(RootCommunicatorLibrary, FileLookupBySha256ReachesTheVerifyingServer) {
    cloud = std::make_unique<CloudService>();
    const Records records(true, false, u"127.0.0.1");
    // The provider hands its cache front; the client asks the reputation map behind it.
    CacheFront front;
    ASSERT_EQ(communicator->Init(records.pointers().data(), static_cast<rvn_provider::ICacheControl*>(&front)), 0u);
    EXPECT_EQ(communicator->GetStatus(), 1u);

    FileItem item(0x10);
    ASSERT_EQ(Lookup(item), 0u);
    // An ASSERT, because the lines below index requests()[0].
    ASSERT_EQ(cloud->server().request_count(), 1u);
    EXPECT_EQ(cloud->server().requests()[0].path, kSha256Path);
    EXPECT_EQ(cloud->server().requests()[0].method, "POST");
    // One question, although the item carries three hashes.
    EXPECT_EQ(front.map.asked, 1);
    EXPECT_NE(cloud->server().requests()[0].body.find(R"("1":"0")"), std::string::npos) << "a known hash";
    EXPECT_EQ(cloud->verified(), 1);
    EXPECT_EQ(cloud->refused(), 0);
    const Rvn::RvnComplexItem* reputation = item.Answer(0x200C94);
    const Rvn::RvnComplexItem* regions = item.Answer(0x408298);
    ASSERT_TRUE(reputation && regions);
    // The server's "rep" of 64 reaches the caller as 85, so this pins the client's conversion as
    // well as the delivery.
    EXPECT_EQ(reputation->get_uint32(), 85u);
    // 88 bytes are 22 counts of 32 bits. A region is found by its position, not by name.
    ASSERT_EQ(regions->length, 88u);
    const auto* counts = static_cast<const std::uint32_t*>(regions->payload);
    EXPECT_EQ(counts[0], 26u);   // EEU
    EXPECT_EQ(counts[1], 255u);  // OTH
    EXPECT_EQ(communicator->GetStatus(), 1u);
}

TEST_F(RootCommunicatorLibrary, StoryReportReachesTheBehaviourServer) {
    cloud = std::make_unique<CloudService>();
    // With the cloud service off, the one request counted below can only be the report.
    const Records records(false, true, u"127.0.0.1");
    ASSERT_EQ(communicator->Init(records.pointers().data(), nullptr), 0u);
    const std::string report = R"({"entity":{"name":"a.exe","pid":42}})";
    EXPECT_EQ(communicator->SendReport(report.c_str()), 0u);
    ASSERT_EQ(cloud->server().request_count(), 1u);
    const Request sent = cloud->server().requests()[0];
    EXPECT_EQ(sent.path, "/1");
    EXPECT_NE(sent.body.find(R"("rvn":{"entity":{"name":"a.exe","pid":42}})"), std::string::npos) << sent.body;
    EXPECT_EQ(cloud->verified(), 1);
    FileItem item(0x20);
    EXPECT_EQ(Lookup(item), 14u) << "the behaviour back-end answers no lookups";
}

TEST_F(RootCommunicatorLibrary, NoHostConfiguredMakesNoConnection) {
    cloud = std::make_unique<CloudService>();
    const Records records(true, false, u"");
    EXPECT_EQ(communicator->Init(records.pointers().data(), nullptr), 0u);
    EXPECT_EQ(communicator->GetStatus(), 0u);
    FileItem item(0x30);
    EXPECT_NE(Lookup(item), 0u);
    EXPECT_EQ(item.request.answer_count, 0u);
    // Counts handshakes rather than requests, so a TLS connection opened without sending anything
    // would show as well.
    EXPECT_EQ(cloud->server().handshakes(), 0u);
}

// The attributes of one file as the provider's telemetry source hands them.
class FileAttributes final : public Rvn::IRvnAttributeProvider {
public:
    std::map<std::uint32_t, Rvn::RvnComplexItem> values;
    Rvn::RvnComplexItem GetAttribute(std::uint32_t id) override {
        auto it = values.find(id);
        return it == values.end() ? Rvn::RvnComplexItem() : it->second;
    }
    std::uint64_t GetAttributeCount() override { return values.size(); }
    void Clear() override {}
    // Reports success with an empty list, so the library can reach the values only by asking
    // GetAttribute for an id.
    std::uint32_t GetAttributes(std::uint64_t& count, Rvn::RvnItem*& array) override {
        count = 0;
        array = nullptr;
        return 0;
    }
};

// The text of member `name` of the report's JSON body, base64-decoded.
std::string ReportMember(const std::string& body, const std::string& name) {
    // Matches compact JSON, with no space after the colon, and string values only. Base64 contains
    // no quote, so the next one ends the value.
    const std::string key = "\"" + name + "\":\"";
    const auto at = body.find(key);
    if (at == std::string::npos) return {};
    const auto begin = at + key.size(), end = body.find('"', begin);
    const std::string b64 = body.substr(begin, end - begin);
    std::string out(b64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    // The block decoder counts the padding as zero bytes.
    const std::size_t padding = b64.size() - std::min(b64.size(), b64.find_last_not_of('=') + 1);
    // "QQ==" decodes to 3 bytes; taking off 2 for the padding leaves the single byte "A". A
    // negative count means malformed input and gives an empty string.
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - padding);
    return out;
}

// The library's own copy of the privacy filters knows the profiles root: a home reads
// C:\home\<user> here and must leave scrubbed, as a file name and as a filtered attribute.
TEST_F(RootCommunicatorLibrary, FileTelemetryLeavesWithoutTheHomeFolderName) {
    cloud = std::make_unique<CloudService>();
    Records records(true, false, u"127.0.0.1");
    records.r.engine.telemetry = 1;
    // The same two ids receive the home paths below.
    records.r.cloud.telemetry.set_ids({0x2005A6, 0x2063A6});
    ASSERT_EQ(communicator->Init(records.pointers().data(), nullptr), 0u);

    FileAttributes file;
    for (auto [id, size] : {std::pair{0x200268u, 16}, {0x200168u, 20}, {0x200368u, 32}}) {
        std::vector<std::uint8_t> hash(size, 0x5A);
        file.values[id].set_payload(hash.data(), hash.size(), Rvn::ATTR_TYPE_BUFFER);
    }
    file.values[0x205925].set_uint64(4096);
    file.values[0x2005A6].set_wstring(u"C:\\home\\alice\\Documents\\tax-2025.pdf");
    // Here the path stands in the middle of the text, so a filter that looks only at the start of
    // a value would miss it.
    file.values[0x2063A6].set_wstring(u"viewer C:\\home\\alice\\Documents\\tax-2025.pdf");
    Rvn::ZtkLookupRequest item;
    item.kind = 1;
    // The pointer travels as an integer, so it is first cast to the interface the library will
    // read it as.
    item.reserved = reinterpret_cast<std::uintptr_t>(static_cast<Rvn::IRvnAttributeProvider*>(&file));
    std::uint32_t status = 0;
    ASSERT_EQ(communicator->Lookup(1, &item, 4, &status), 0u);
    ASSERT_EQ(cloud->server().request_count(), 1u);
    const std::string body = cloud->server().requests()[0].body;
    const std::string fname = ReportMember(body, "fname"), attributes = ReportMember(body, "8");
    EXPECT_EQ(fname, "C:\\home\\obfuscated\\Documents\\tax-2025.pdf");
    // Must hold before the odd-offset view below, where size() - 1 would wrap around on an empty
    // record.
    ASSERT_FALSE(attributes.empty()) << body;
    const std::u16string wide(reinterpret_cast<const char16_t*>(attributes.data()), attributes.size() / 2);
    // Reads the same bytes shifted by one, as a wide text may start at an odd offset. A 7-byte
    // record gives 3 characters from byte 0 and 3 from byte 1.
    const std::u16string odd(reinterpret_cast<const char16_t*>(attributes.data() + 1), (attributes.size() - 1) / 2);
    for (const std::string& sent : {body, fname, attributes}) EXPECT_EQ(sent.find("alice"), std::string::npos);
    // Wide texts sit at either alignment in the record.
    const std::u16string both = wide + u"|" + odd;
    // The byte search above cannot find UTF-16 text, hence this second one. Absence alone would
    // also hold if nothing had been sent, so the next two checks look for the scrubbed path and
    // the command.
    EXPECT_EQ(both.find(u"alice"), std::u16string::npos);
    EXPECT_NE(both.find(u"C:\\home\\obfuscated\\Documents"), std::u16string::npos) << "the name went out, scrubbed";
    EXPECT_NE(both.find(u"viewer"), std::u16string::npos) << "the command line went out";
}

// Slow: the test server takes 32 connections a few at a time.
using RootCommunicatorLibrarySlow = RootCommunicatorLibrary;

TEST_F(RootCommunicatorLibrarySlow, LookupsGoOnWhileTheLibraryIsReconfigured) {
    cloud = std::make_unique<CloudService>();
    // 32 connections at once queue at the test server: time-outs that leave it the time.
    Records records(true, true, u"127.0.0.1");
    // Differs in having no behaviour service, so the updates keep removing and restoring it while
    // the cloud service stays configured for the lookups.
    Records other(true, false, u"127.0.0.1");
    for (Records* r : {&records, &other}) r->r.cloud.timeouts = {30000, 30000, 30000, 30000};
    ASSERT_EQ(communicator->Init(records.pointers().data(), nullptr), 0u);
    std::atomic<int> answered{0}, failed{0};
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    for (int t = 0; t < 32; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                // A new item for each lookup, since the request holds the answer and the
                // destructor releases it. The seed gives each thread hashes of its own.
                FileItem item(static_cast<std::uint8_t>(t));
                const std::uint32_t r = Lookup(item);
                // A zero result is not enough: a lookup that came back without the reputation, or
                // with another value, counts as failed.
                if (r == 0 && item.Answer(0x200C94) && item.Answer(0x200C94)->get_uint32() == 85) ++answered;
                else ++failed;
            }
        });
    for (int round = 0; round < 20; ++round) {
        const Records& next = round % 2 ? records : other;
        // EXPECT rather than ASSERT: returning from the test here would destroy threads that are
        // not yet joined, and that ends the process.
        EXPECT_EQ(communicator->Update(next.pointers().data()), 0u);
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(answered.load(), 32 * 6);
    EXPECT_EQ(cloud->refused(), 0);
}

}  // namespace
