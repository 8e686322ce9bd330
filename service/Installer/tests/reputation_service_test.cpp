// The reputation road in the running service: the staging service with on-access on (the
// access sensor on a tmpfs of the test's own, sensor_namespace.h), the real signed
// reputation provider and signature engine, under a private root. What the service does
// is read from its text log. The provider's notifications, which nothing of the running
// provider makes on request, are driven through the service's observer in process: a
// scan request through the real scan queue, a content-signature reputation to the
// engine's bad-signature record.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>

#include "platform/core/client_scrambling.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Installer/tests/sensor_namespace.h"
#include "service/Installer/tests/service_env.h"
#include "service/Utils/event_dispatcher.h"
#include "service/Utils/orq_config_object.h"
#include "service/engine/av_scanner.h"
#include "service/onaccess/tests/scan_queue_doubles.h"
#include "service/reputation/reputation_observer.h"
#include "service/reputation/ztk_settings.h"
#include "service/Installer/tests/cloud_reply.h"
#include "testing/https/cloud.h"

namespace reputation_service_test {

using namespace std::chrono_literals;
using namespace sensor_namespace;
namespace fs = std::filesystem;
using cloud_reply::protocol1_reply;

using service_env::kEicar;
// The engine's scanner id in the update records the scan queue sends the provider.
constexpr char kEngineRecord[] = "scannerID=4129";

std::string windows(const fs::path& p) {
    return host::text::to_utf8(*host::trust::system_path_from_linux(p));
}

// The MD5 of `bytes` as lower-case hex, as the cloud requests carry it.
std::string md5_of(const std::string& bytes) {
    halvo::testing::TempDir dir{"halvo-md5"};
    halvo::testing::write_file(dir.path() / "f", bytes);
    return halvo::testing::run({"md5sum", (dir.path() / "f").string()}).out.substr(0, 32);
}

// An install folder of its own: the staging tree's files hard-linked (copied where a link
// cannot be made; the loader refuses a symbolic link), its folders linked. The service
// runs from its install folder.
void copy_install_folder(const fs::path& to) {
    for (const auto& e : fs::directory_iterator(halvo::testing::staging_install_dir())) {
        const fs::path name = e.path().filename();
        std::error_code ec;
        if (e.is_directory())
            fs::create_directory_symlink(e.path(), to / name);
        else if (fs::create_hard_link(e.path(), to / name, ec); ec)
            fs::copy_file(e.path(), to / name);
    }
}

class RootReputationService : public ::testing::Test {
  protected:
    std::optional<service_env::Installed> env;
    fs::path watched;
    std::optional<NamespaceHolder> holder;
    pid_t service = -1;
    fs::path eicar, program;

    // A private root whose service loads from `install`, with the watched files planted.
    void prepare(const fs::path& install, std::vector<NamespaceHolder::File> more = {}) {
        HALVO_REQUIRE_ROOT();
        env.emplace(install);
        watched = env->root.root() / "watched";
        eicar = watched / "eicar.com";
        program = watched / "program";
        const std::string image = read_all("/bin/true");
        ASSERT_FALSE(image.empty());
        more.push_back({"eicar.com", kEicar, 0644});
        more.push_back({"program", image, 0755});
        holder.emplace(watched, more);
        ASSERT_EQ(holder->error, "");
        g_namespace = holder->ns();
        halvo::testing::set_env("HALVO_SENSOR_ROOTS", watched.c_str());  // the private root puts it back
        service_env::enable_text_log(env->root, 1);
        env->start_bus();
    }

    // "-i", then the service in the namespace until on-access has started.
    void start_service() {
        const std::string exe = (env->folder / "VyrAVSvc").string();
        auto installed = halvo::testing::run({exe, "-i", exe}, {}, 120s);
        ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err << log();
        service = start_in_namespace(exe, env->root.logs() / "service.out");
        ASSERT_TRUE(service_env::wait_running()) << output();
        ASSERT_TRUE(halvo::testing::eventually([&] { return logged("Service started"); }, 120s, 50ms))
            << log() << output();
        ASSERT_TRUE(logged("Started OAS component")) << log();
    }

    std::string log() const { return service_env::all_logs(env->root.logs() / "Tarvex"); }
    std::string output() const { return read_all(env->root.logs() / "service.out"); }
    bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }
    bool eventually_logged(const std::string& line, std::chrono::milliseconds timeout = 30s) const {
        return halvo::testing::eventually([&] { return logged(line); }, timeout, 50ms);
    }

    // The provider's answer for `p` (not the query's own line, "Getting Rvn reputation for").
    std::string answered(const fs::path& p) const { return "$  Rvn reputation for '" + windows(p) + "' "; }
    // The scan request the sensor made for `p`: its "[0x...]" id, empty before it.
    std::string request_of(const fs::path& p) const {
        const std::string text = log();
        constexpr std::string_view kAsk = "(AskPP) [tid:";
        for (std::size_t line = text.find(kAsk); line != std::string::npos;
             line = text.find(kAsk, line + 1)) {
            const std::size_t end = text.find('\n', line);
            if (text.substr(line, end - line).find(":'" + windows(p) + "'") == std::string::npos) continue;
            const std::size_t open = text.rfind('[', line - 2);
            return text.substr(open, line - 1 - open);
        }
        return {};
    }

    std::optional<int> stop_service() { return stop_started(service); }

    void TearDown() override {
        stop_service();
        if (env)
            if (const pid_t engine = engine_pid(env->root)) ::kill(engine, SIGTERM);
        g_namespace = -1;
        holder.reset();
    }
};

TEST_F(RootReputationService, TheSignedProviderAnswersRefreshesAndKeepsItsCache) {
    ASSERT_NO_FATAL_FAILURE(prepare(halvo::testing::staging_install_dir()));
    ASSERT_NO_FATAL_FAILURE(start_service());
    EXPECT_TRUE(logged("Finished initializing Rvn: 0x0")) << log();

    // A clean program: the provider's reputation, the engine's record with the file's MD5,
    // and the request's online state.
    ASSERT_EQ(open_elsewhere(program), 0);
    EXPECT_TRUE(eventually_logged(answered(program))) << log();
    // Its bytes are /bin/true's (the file itself lives in the namespace only).
    const std::string md5 = halvo::testing::run({"md5sum", "/bin/true"}).out.substr(0, 32);
    std::string upper;
    for (char c : md5) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(eventually_logged("by path '" + windows(program) + "', rep=50, " + kEngineRecord +
                                  ", malwarename='', md5hash='" + upper + "'"))
        << log();
    const std::string request = request_of(program);
    ASSERT_FALSE(request.empty()) << log();
    EXPECT_TRUE(eventually_logged(request + " allowed, network status: ")) << log();

    // EICAR: refused, and the engine's verdict reaches the provider.
    EXPECT_EQ(open_elsewhere(eicar), kFailed + EPERM);
    EXPECT_TRUE(eventually_logged("by path '" + windows(eicar) + "', rep=1, " + kEngineRecord +
                                  ", malwarename='Halvo.Test.EICAR'"))
        << log();

    // "ContentUpdatedMessage" re-applies the configuration when root sends it; anyone may
    // publish on the bus, and another user's message changes nothing.
    const std::string bus = (halvo::testing::staging_install_dir() / "halvo-bus").string();
    if (fs::exists("/usr/bin/setpriv")) {
        for (const fs::path& p : {env->root.root(), env->root.run().parent_path(), env->root.run()})
            fs::permissions(p, fs::perms(0755));
        auto other =
            halvo::testing::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", bus,
                                 "publish", "ContentUpdatedMessage", "content 6"});
        ASSERT_EQ(other.exit_code, 0) << other.out << other.err;
        EXPECT_TRUE(eventually_logged(
            "Refused 'ContentUpdatedMessage' from a sender that is not allowed (uid 65534)"))
            << log();
    }
    auto sent = halvo::testing::run({bus, "publish", "ContentUpdatedMessage", "content 7"});
    ASSERT_EQ(sent.exit_code, 0) << sent.out << sent.err;
    EXPECT_TRUE(eventually_logged("Updating Rvn configuration due to: 'content update, msg: 'content 7''"))
        << log();
    EXPECT_FALSE(logged("Error updating Rvn configuration"));
    EXPECT_FALSE(logged("content update, msg: 'content 6'"));

    // The service leaves through its quick exit, whose handler saves the provider's cache.
    ASSERT_EQ(stop_service(), std::optional<int>(0));
    EXPECT_TRUE(logged("Cleaning up Rvn...")) << log();
    EXPECT_TRUE(fs::exists(env->root.data() / "Tarvex/Rvn/RvnVePaths.tmp"));
}

// Every file under `folder` that holds `text`, as UTF-8 or as UTF-16.
std::vector<fs::path> files_holding(const fs::path& folder, const std::string& text) {
    const std::u16string wide = host::text::to_utf16(text);
    const std::string utf16(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t));
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string bytes = read_all(it->path());
        if (bytes.find(text) != std::string::npos || bytes.find(utf16) != std::string::npos)
            found.push_back(it->path());
    }
    return found;
}

// The engine content's point-product item 14202 carries the cloud client's credentials.
// Applied by the content update of "-i", they are kept only as ciphertext: no registry
// value, log or trace of the root holds them in clear. The provider's block gets them as
// its items 2 and 3.
TEST_F(RootReputationService, ContentCredentialsAreKeptOnlyEnciphered) {
    ASSERT_NO_FATAL_FAILURE(prepare(halvo::testing::staging_install_dir()));
    const std::string id = "reproad-client-5521", password = "reproad-pw-8ZQ4";
    halvo::testing::write_file(env->root.data() / "engine/content/pp-14202.dat",
                               R"({"ktn":"{\"id\":\")" + id + R"(\",\"pw\":\")" + password + R"(\"}"})");
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_EQ(open_elsewhere(program), 0);
    EXPECT_TRUE(eventually_logged(answered(program))) << log();
    ASSERT_EQ(stop_service(), std::optional<int>(0));

    ASSERT_EQ(halvo::load_orq_config_object(), S_OK);
    halvo::SettingsManager settings;
    ASSERT_TRUE(settings.Initialize(std::make_unique<halvo::yss_kol_settings_persistence>(), {}));
    for (const char16_t* name : {u"RvnID", u"RvnPW"}) {
        halvo::setting_value stored;
        ASSERT_TRUE(settings.GetValue(name, stored));
        EXPECT_FALSE(stored.string.empty());
        EXPECT_TRUE(std::all_of(stored.string.begin(), stored.string.end(), [](char16_t c) {
            return c < 128 && std::isxdigit(c) && !std::islower(c);
        })) << host::text::to_utf8(stored.string);
    }
    halvo::KtnClientSettings client;
    Rvn::ConfigBlock block{};
    std::vector<Rvn::RvnAttributeDesc> items;
    ASSERT_TRUE(client.GetKtnClientSettings(&settings, block, items));
    std::map<std::uint32_t, std::u16string> texts;
    for (const auto& item : items) texts[item.key] = reinterpret_cast<const char16_t*>(item.value);
    ASSERT_EQ(texts.count(2), 1u);
    ASSERT_EQ(texts.count(3), 1u);
    halvo::unscramble_client_text(texts[2]);
    halvo::unscramble_client_text(texts[3]);
    EXPECT_EQ(host::text::to_utf8(texts[2]), id);
    EXPECT_EQ(host::text::to_utf8(texts[3]), password);

    // The root's registry store, text logs, traces and the service's output.
    const fs::path content = env->root.data() / "engine/content";
    for (const std::string& secret : {id, password})
        for (const fs::path& p : files_holding(env->root.root(), secret))
            EXPECT_EQ(p.parent_path(), content) << p << " holds a credential in clear";
}

// The service runs from an install folder whose copy of `library` fails its signature
// check; scanning goes on without it: EICAR is refused, a clean program opens.
class RootTamperedReputationLibrary : public RootReputationService {
  protected:
    halvo::testing::TempDir copy{"halvo-rvn-install"};

    void start_with_tampered(const char* library) {
        copy_install_folder(copy.path());
        halvo::testing::tamper_file(copy.path() / library);
        ASSERT_NO_FATAL_FAILURE(prepare(copy.path()));
        ASSERT_NO_FATAL_FAILURE(start_service());
        EXPECT_EQ(open_elsewhere(eicar), kFailed + EPERM);
        EXPECT_EQ(open_elsewhere(program), 0);
    }
    std::string refused(const char* dll) const {
        return "[KOL][error_code: 0x8] '" + windows(copy.path()) + "\\\\" + dll +
               "' failed with reason: operation was rejected due to security reasons";
    }
};

TEST_F(RootTamperedReputationLibrary, WithoutTheProviderQueriesAreNotReady) {
    ASSERT_NO_FATAL_FAILURE(start_with_tampered("libRvnProvider.so"));
    EXPECT_TRUE(logged(refused("RvnProvider.dll"))) << log();
    EXPECT_TRUE(logged("Finished initializing Rvn: 0x65b")) << log();
    // The readiness gate answers 21 at once.
    EXPECT_TRUE(eventually_logged("Could not get reputation for file '" + windows(eicar) + "'")) << log();
    EXPECT_TRUE(logged("Unable to get initialized state, Ztk interface not ready")) << log();
    EXPECT_FALSE(logged(answered(eicar)));
    EXPECT_EQ(stop_service(), std::optional<int>(0));
}

TEST_F(RootTamperedReputationLibrary, WithoutTheScannerLibraryTheProviderStillAnswers) {
    ASSERT_NO_FATAL_FAILURE(start_with_tampered("libZtkScanner.so"));
    EXPECT_TRUE(logged(refused("ZtkScanner.dll"))) << log();
    EXPECT_TRUE(logged("Ztk is not active and not present as a scanner")) << log();
    EXPECT_TRUE(logged("Finished initializing Rvn: 0x0")) << log();
    EXPECT_TRUE(eventually_logged(answered(eicar))) << log();
    EXPECT_FALSE(logged("Ztk scanning '"));
    EXPECT_EQ(stop_service(), std::optional<int>(0));
}

// The cloud road through the running service: the real communicator library reaches a
// cloud stand-in on 127.0.0.1:443 of a network namespace of the test's own (with a link
// that counts as online). The stand-in presents the build's 127.0.0.1 leaf, issued directly
// under the build's cloud CA, which the root's setting names as the library's anchor, and
// refuses any request not signed with the client's key. The service, the engine and the bus run in that namespace; the cloud's
// address and credentials reach the service only as the engine content's cloud client
// record, which the content update of "-i" stores.
class RootCloudReputationService : public RootReputationService {
  protected:
    static constexpr char kClientId[] = "cloud-road-client";
    static constexpr char kClientKey[] = "cloud-road-key-5Q";
    std::unique_ptr<halvo::testing::https::PrivateNetwork> net;
    std::unique_ptr<halvo::testing::https::CloudService> cloud;
    std::optional<halvo::testing::https::InstalledCloudAnchor> anchor;  // goes before the root

    void SetUp() override {
        HALVO_REQUIRE_ROOT();
        using namespace halvo::testing::https;
        net = std::make_unique<PrivateNetwork>(PrivateNetwork::Options{true});
        if (!net->ok()) GTEST_SKIP() << "no network namespace with a link of its own: " << net->error();
        // The cloud knows one file as malicious (raw reputation 8); it answers every other
        // lookup "unknown" (0).
        convicted_bytes = read_all("/bin/true") + "\nknown to the cloud\n";
        convicted_md5 = md5_of(convicted_bytes);
        cloud = std::make_unique<CloudService>(
            CloudService::Options{{halvo::testing::read_file(HALVO_CLOUD_LEAF_PEM),
                                   halvo::testing::read_file(HALVO_CLOUD_LEAF_KEY)},
                                  kClientId,
                                  kClientKey},
            [known = "\"md5\":\"" + convicted_md5 + "\""](const Request& r) {
                Response out;
                out.body = protocol1_reply(r.body, [&](std::string_view query) {
                    return query.find(known) != std::string_view::npos ? 8 : 0;
                });
                return out;
            });
    }
    // The service and the engine first: they live in the namespace and use the server.
    void TearDown() override {
        RootReputationService::TearDown();
        cloud.reset();
        net.reset();
    }

    fs::path sample, convicted;
    std::string convicted_bytes, convicted_md5;

    // Besides the files of every road test, the content's TRv3 verification sample, which
    // a local rule knows by its MD5 alone, and a program only the cloud knows.
    void start() {
        ASSERT_NO_FATAL_FAILURE(
            prepare(halvo::testing::staging_install_dir(),
                    {{"sample.exe", read_all(fs::path(RVN_CONTENT_SAMPLES) / "HALVOTRV3SAMPLE.EXE"), 0644},
                     {"convicted", convicted_bytes, 0755}}));
        sample = watched / "sample.exe";
        convicted = watched / "convicted";
        anchor.emplace(halvo::testing::read_file(HALVO_CLOUD_CA_PEM));
        halvo::testing::write_file(env->root.data() / "engine/content/pp-14202.dat",
                                   std::string(R"({"ktn":"{\"id\":\")") + kClientId + R"(\",\"pw\":\")" +
                                       kClientKey + R"(\",\"ad\":\"127.0.0.1\"}"})");
        ASSERT_NO_FATAL_FAILURE(start_service());
        ASSERT_TRUE(logged("Finished initializing Rvn: 0x0")) << log();
    }
};

// Files the cloud does not know are judged by the local rules: an unknown program is left
// neutral (50) and opens; the sample a rule knows is convicted (1) and its open refused,
// though the signature engine has nothing against it. The provider's change notice for the
// program (its reputation final after the scanners' records) reaches the service's observer.
TEST_F(RootCloudReputationService, TheRulesJudgeWhatTheCloudDoesNotKnow) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(open_elsewhere(program), 0);
    EXPECT_TRUE(eventually_logged(answered(program) + "50 [")) << log();
    EXPECT_TRUE(eventually_logged("Updated Rvn Reputation for '" + windows(program) + "', rep=50")) << log();
    const std::string request = request_of(program);
    ASSERT_FALSE(request.empty()) << log();
    EXPECT_TRUE(eventually_logged(request + " allowed, network status: online")) << log();
    EXPECT_TRUE(eventually_logged("Got Rvn Notification for '" + windows(program) +
                                  "' actor [0] reason 'LocalReputationChange'"))
        << log();

    EXPECT_EQ(open_elsewhere(sample), kFailed + EPERM);
    EXPECT_TRUE(eventually_logged(answered(sample) + "1 [")) << log();
    EXPECT_TRUE(eventually_logged("by path '" + windows(sample) + "', rep=50, " + kEngineRecord)) << log();

    // The provider asked the cloud (about the opening process's image) through the
    // service's communicator: over TLS under the build's cloud CA, signed with the
    // content's credentials.
    EXPECT_TRUE(halvo::testing::eventually([&] { return cloud->verified() > 0; }, 60s)) << log();
    EXPECT_EQ(cloud->refused(), 0);
    ASSERT_EQ(stop_service(), std::optional<int>(0));
}

// A program no local rule knows, which the cloud knows as malicious, is refused at its
// first open: the reputation scanner's rules ask the cloud (the service's own queries
// leave it out) and its file-reputation rule convicts on the answer.
TEST_F(RootCloudReputationService, TheCloudsVerdictDecidesAnOpen) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(open_elsewhere(convicted), kFailed + EPERM);
    EXPECT_TRUE(eventually_logged("Found infected file '" + windows(convicted) +
                                  "', malwarename 'Ztk/Suspect.196612!" + convicted_md5.substr(0, 12) + "'"))
        << log();
    // The same program without the bytes the cloud knows opens.
    EXPECT_EQ(open_elsewhere(program), 0);
    EXPECT_EQ(cloud->refused(), 0);
    ASSERT_EQ(stop_service(), std::optional<int>(0));
}

// The provider's scan request ("FileScanRequired", which its notification calls make)
// through the observer the service registers and the real scan queue: the handler
// returns true once the queue has completed the request, and the verdict is delivered.
TEST(ReputationScanRequest, CompletesThroughTheScanQueue) {
    namespace handler = halvo::ZtkNotificationHandler;
    using scan_queue_doubles::Mode;
    scan_queue_doubles::Rig rig;
    rig.engine->answer({Mode::Fast, 1, false, {}, u"Halvo.Test.EICAR"});
    ASSERT_TRUE(rig.start());
    handler::set_scan_queue(&rig.queue);
    handler::set_on_access_state([] { return true; });
    struct Restore {
        ~Restore() {
            handler::set_scan_queue(nullptr);
            handler::set_on_access_state(nullptr);
        }
    } restore;

    auto observer = halvo::make_reputation_observer();
    const char16_t path[] = u"C:\\data\\requested.exe";
    Rvn::Target target;
    target.kind = Rvn::kTargetPath;
    target.identifier = reinterpret_cast<std::uintptr_t>(path);
    EXPECT_TRUE(observer->Notify(&target, IReputationObserverCommon::FileScanRequired));
    EXPECT_EQ(rig.engine->calls(), 1);
    ASSERT_TRUE(rig.results->wait_for(1));
    EXPECT_TRUE(rig.results->snapshot().back().infected);

    // Any other reason is acknowledged and scans nothing.
    EXPECT_TRUE(observer->Notify(&target, IReputationObserverCommon::LocalReputationChange));
    EXPECT_EQ(rig.engine->calls(), 1);
}

// A dirty content-signature reputation from the provider reaches the engine scanner's
// bad-signature handling (dispatcher event 3) as that handler reads its record: the
// signature's name, the scanner id and the engine and content versions it disables.
TEST(ReputationContentSignature, ADirtyReputationReachesTheEnginesBadSignatureRecord) {
    struct Seen {
        std::u16string content_id;
        std::uint32_t scanner_id = 0;
        std::uint16_t engine[2] = {}, content[2] = {};
    };
    std::vector<Seen> seen;
    auto* dispatcher = halvo::get_event_dispatcher();
    const std::uint64_t cookie =
        dispatcher->subscribe("test", 3, "bad signature", [&](void* data, const char*) {
            const auto* e = static_cast<const halvo::bad_signature_event*>(data);
            Seen s{e->content_id, e->scanner_id};
            std::memcpy(s.engine, e->engine_version + 8, 4);
            std::memcpy(s.content, e->content_version + 8, 4);
            seen.push_back(s);
        });
    halvo::content_signature_record record{};
    record.content_id = "Halvo.Test.Disable-1";
    record.scanner_id = 4129;
    record.engine_version = {16, {1, 2, 3, 4}};
    record.content_version = {16, {5, 6, 7, 8}};
    record.content_target = 1;
    Rvn::Target target;
    target.kind = Rvn::kTargetContentSignature;
    target.identifier = reinterpret_cast<std::uintptr_t>(&record);
    auto observer = halvo::make_reputation_observer();
    EXPECT_TRUE(observer->NotifyContentSigRep(&target, 1));
    dispatcher->unsubscribe(3, cookie);

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].content_id, u"Halvo.Test.Disable-1");
    EXPECT_EQ(seen[0].scanner_id, 4129u);
    EXPECT_EQ(seen[0].engine[0], 1);
    EXPECT_EQ(seen[0].engine[1], 2);
    EXPECT_EQ(seen[0].content[0], 5);
    EXPECT_EQ(seen[0].content[1], 6);
}

}  // namespace reputation_service_test
