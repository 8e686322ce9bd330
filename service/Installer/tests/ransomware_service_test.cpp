// The ransomware guard end to end through the running service: the staging service with
// on-access on (the access sensor on a tmpfs of the test's own, sensor_namespace.h), the
// guard turned on by the platform's product-definition manager ("hexward" "1", partial
// least squares), its alert shown by the platform's alert manager and answered as a
// person answers it (the bus tool), or left to time out. An unsigned program, run as the
// documents' user, encrypts the watched Documents in place. The program's start is judged
// online (a cloud stand-in in a network namespace of the test's own answers "unknown"),
// so the service hands it to the guard and to the behaviour engine the engine content
// ships.
#include <grp.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <sstream>

#include "host/engine/backup.h"
#include "host/qoblog/qoblog.h"
#include "host/win/guid.h"
#include "hexward/tests/corpus.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Installer/tests/cloud_reply.h"
#include "service/Installer/tests/sensor_namespace.h"
#include "service/Installer/tests/service_env.h"
#include "testing/https/cloud.h"

namespace ransomware_service_test {

using namespace std::chrono_literals;
using namespace sensor_namespace;
namespace fs = std::filesystem;

std::string windows(const fs::path& p) { return host::text::to_utf8(*host::trust::system_path_from_linux(p)); }

std::string sha256(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return out;
}

// Text in a file written as UTF-8 or UTF-16LE.
bool file_holds(const fs::path& file, const std::string& text) {
    const std::string bytes = read_all(file);
    const std::u16string wide = host::text::to_utf16(text);
    const std::string as_utf16(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    return bytes.find(text) != std::string::npos || bytes.find(as_utf16) != std::string::npos;
}

// The user the documents belong to and the program runs as.
constexpr uid_t kUser = 65534;

// The program that encrypts, started in the namespace as the documents' user; it waits on
// its standard input once done. Killed and reaped at the end, whatever happened.
class Encryptor {
  public:
    Encryptor(const fs::path& image, const std::vector<fs::path>& files) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            join_namespace();
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
                ::setresuid(kUser, kUser, kUser) != 0)
                ::_exit(126);
            ::dup2(in[0], 0);
            std::vector<std::string> args{image.string()};
            for (const auto& f : files) args.push_back(f.string());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execve(image.c_str(), argv.data(), environ);
            ::_exit(127);
        }
        ::close(in[0]);
        input_ = in[1];
    }
    ~Encryptor() {
        finish();
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            halvo::testing::wait_child(pid_, 10s);
        }
    }
    Encryptor(const Encryptor&) = delete;
    Encryptor& operator=(const Encryptor&) = delete;

    pid_t pid() const { return pid_; }
    // Lets it end (its input ends).
    void finish() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    // Its end, once it ended (reaped here).
    std::optional<int> ended() {
        if (!status_ && pid_ > 0) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> status_;
};

class RootRansomwareGuardService : public ::testing::Test {
  protected:
    static constexpr char kClientId[] = "ransom-road-client";
    static constexpr char kClientKey[] = "ransom-road-key-7Z";
    std::unique_ptr<halvo::testing::https::PrivateNetwork> net;
    std::unique_ptr<halvo::testing::https::CloudService> cloud;
    std::optional<service_env::Installed> env;
    std::optional<halvo::testing::https::InstalledCloudAnchor> anchor;  // goes before the root
    std::unique_ptr<halvo::testing::ChildProcess> platform;
    std::optional<NamespaceHolder> holder;
    pid_t service = -1;
    fs::path watched, documents, image;
    std::map<fs::path, std::string> originals;  // each document as it was first written

    void SetUp() override {
        HALVO_REQUIRE_ROOT();
        using namespace halvo::testing::https;
        net = std::make_unique<PrivateNetwork>(PrivateNetwork::Options{true});
        if (!net->ok()) GTEST_SKIP() << "no network namespace with a link of its own: " << net->error();
        cloud = std::make_unique<CloudService>(
            CloudService::Options{{halvo::testing::read_file(HALVO_CLOUD_LEAF_PEM),
                                   halvo::testing::read_file(HALVO_CLOUD_LEAF_KEY)},
                                  kClientId,
                                  kClientKey},
            [](const Request& r) {
                Response out;
                out.body = cloud_reply::protocol1_reply(r.body, [](std::string_view) { return 0; });
                return out;
            });
        env.emplace(halvo::testing::staging_install_dir());
        anchor.emplace(halvo::testing::read_file(HALVO_CLOUD_CA_PEM));
        // The documents' user reaches the watched folder under the private root.
        fs::permissions(env->root.root(), fs::perms::others_exec, fs::perm_options::add);
        watched = env->root.root() / "watched";
        documents = watched / "Documents";
        image = watched / "bin" / "encryptor";
        const std::string program = read_all(halvo::testing::test_binary_dir() / "halvo-test-encryptor");
        ASSERT_FALSE(program.empty());
        std::vector<NamespaceHolder::File> files{{"bin/encryptor", program, 0755}};
        for (int i = 0; i < 4; ++i) {
            const std::string name = "letter-" + std::to_string(i) + ".txt";
            const std::string content = hexward_test::prose(40 + i, (48 + 16 * i) * 1024);
            originals[documents / name] = content;
            files.push_back({"Documents/" + name, content, 0644, kUser, kUser});
        }
        holder.emplace(watched, files, "64m");
        ASSERT_EQ(holder->error, "");
        g_namespace = holder->ns();
        halvo::testing::set_env("HALVO_SENSOR_ROOTS", watched.c_str());  // the private root puts it back

        // The cloud's address and credentials, as the engine content's cloud client record.
        halvo::testing::write_file(env->root.data() / "engine/content/pp-14202.dat",
                                   std::string(R"({"ktn":"{\"id\":\")") + kClientId + R"(\",\"pw\":\")" +
                                       kClientKey + R"(\",\"ad\":\"127.0.0.1\"}"})");
        // The guard: on by the product definition, watching the Documents folder.
        service_env::set_string(u"SOFTWARE\\Halvo\\Platform\\ProductDefinitions", u"hexward", u"1");
        // The suite's install record the security history library is loaded from.
        service_env::set_string(u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir 64",
                                *host::trust::system_path_from_linux(halvo::testing::staging_install_dir()));
        set_text(u"hexward_folders", host::text::to_utf16(windows(documents)) + u"\\**");
        service_env::enable_text_log(env->root, 1);
        env->start_bus();
        platform = std::make_unique<halvo::testing::ChildProcess>(
            std::vector<std::string>{(halvo::testing::staging_install_dir() / "halvo-platformd").string()});
        ASSERT_TRUE(halvo::testing::eventually([&] { return fs::exists(env->root.run() / "halvo-platformd.lock"); },
                                               20s))
            << platform->stderr_so_far();
    }

    void TearDown() override {
        stop_service();
        platform.reset();
        if (env)
            if (const pid_t engine = engine_pid(env->root)) ::kill(engine, SIGTERM);
        g_namespace = -1;
        holder.reset();
        cloud.reset();
        net.reset();
    }

    static void set_text(const char16_t* name, const std::u16string& value) {
        ASSERT_TRUE(halvo::yss_kol_settings_persistence().SetValue(name, halvo::setting_value::of_text(value)));
    }
    static void set_long(const char16_t* name, std::int32_t value) {
        ASSERT_TRUE(halvo::yss_kol_settings_persistence().SetValue(name, halvo::setting_value::of_long(value)));
    }

    // "-i", then the service in the namespace until the guard is on.
    void start_service() {
        const std::string exe = service_env::program();
        auto installed = halvo::testing::run({exe, "-i", exe}, {}, 120s);
        ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err << log();
        service = start_in_namespace(exe, env->root.logs() / "service.out");
        ASSERT_TRUE(service_env::wait_running()) << output();
        ASSERT_TRUE(eventually_logged("Service started", 120s)) << log() << output();
        ASSERT_TRUE(logged("Started OAS component")) << log();
        ASSERT_TRUE(eventually_logged("[XRG] hexward is now enabled")) << log();
    }

    std::optional<int> stop_service() { return stop_started(service); }

    std::string log() const { return service_env::all_logs(env->root.logs() / "Tarvex"); }
    std::string output() const { return read_all(env->root.logs() / "service.out"); }
    bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }
    bool eventually_logged(const std::string& line, std::chrono::milliseconds timeout = 60s) const {
        return halvo::testing::eventually([&] { return logged(line); }, timeout, 50ms);
    }
    int count(const std::string& line) const {
        const std::string text = log();
        int n = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

    // The model convicted the change to `path` (its score line).
    bool convicted(const fs::path& path) const {
        std::istringstream lines(log());
        for (std::string line; std::getline(lines, line);)
            if (line.find("(detection:yes)") != std::string::npos &&
                line.find("which last modified " + windows(path) + ",") != std::string::npos)
                return true;
        return false;
    }

    std::vector<fs::path> document_paths() const {
        std::vector<fs::path> out;
        for (const auto& [path, content] : originals) out.push_back(path);
        return out;
    }
    // The backups left in a backup folder (named by a braced GUID; the folder's own marker
    // is none).
    static std::vector<fs::path> files_in(const fs::path& folder) {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.is_regular_file() && e.path().filename().string().starts_with("{")) out.push_back(e.path());
        return out;
    }
    fs::path backup_folder() const { return env->root.data() / "Tarvex" / "Hexward"; }

    // The original paths the quarantine holds.
    static std::vector<std::string> quarantined() {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(host::engine::backup::root(), ec)) {
            const auto id = host::win::parse_guid(e.path().filename().string());
            const auto info = id ? host::engine::backup::read_info(*id) : std::nullopt;
            if (info)
                for (const auto& entry : info->entries) out.push_back(entry.first);
        }
        return out;
    }

    // The instance ids of the alerts the alert manager holds, asked with the bus tool.
    std::vector<std::string> alerts() const {
        auto listed = halvo::testing::run(
            {(halvo::testing::staging_install_dir() / "halvo-bus").string(), "request", "AlertManager.Alert.List", ""}, {},
            30s);
        std::vector<std::string> ids;
        static const std::regex id(R"(instanceId\\*"\s*:\s*\\*"([0-9A-Fa-f-]{36}))");
        for (std::sregex_iterator m(listed.out.begin(), listed.out.end(), id), end; m != end; ++m)
            ids.push_back((*m)[1]);
        return ids;
    }
    // The person's answer to the guard's alert: "1" quarantine, "2" trust.
    void answer(const std::string& action) {
        std::vector<std::string> shown;
        ASSERT_TRUE(halvo::testing::eventually([&] { return !(shown = alerts()).empty(); }, 120s, 200ms)) << log();
        auto tool = halvo::testing::run({(halvo::testing::staging_install_dir() / "halvo-bus").string(), "request",
                                         "AlertManager.Alert.Answer",
                                         R"({"instanceId":")" + shown[0] + R"(","action":")" + action + R"("})"},
                                        {}, 30s);
        ASSERT_EQ(tool.exit_code, 0) << tool.out << tool.err;
    }

    // Each document's SHA-256 as the namespace sees it now (read once nothing watches).
    std::map<fs::path, std::string> digests() const {
        std::map<fs::path, std::string> out;
        for (const auto& [path, content] : originals) out[path] = sha256(read_all(holder->inside(path)));
        return out;
    }
    // Each document's owner, group and permission bits ("uid:gid:mode").
    std::map<fs::path, std::string> owners() const {
        std::map<fs::path, std::string> out;
        for (const auto& [path, content] : originals) {
            struct stat st {};
            if (::stat(holder->inside(path).c_str(), &st) == 0)
                out[path] = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + ":" +
                            std::to_string(st.st_mode & 07777);
        }
        return out;
    }
};

// How the alert ends: answered with an action, or left to its time-out (the default
// action, which quarantines as "quarantine" does).
struct Answer {
    const char* name;
    const char* action;  // nullptr: the alert times out
};

class RootRansomwareQuarantine : public RootRansomwareGuardService,
                                 public ::testing::WithParamInterface<Answer> {};

TEST_P(RootRansomwareQuarantine, TheProgramIsStoppedItsFilesQuarantinedAndTheOriginalsRestored) {
    const Answer a = GetParam();
    set_long(u"hexward_alert_timeout_seconds", a.action ? 600 : 2);
    ASSERT_NO_FATAL_FAILURE(start_service());
    std::map<fs::path, std::string> before;
    for (const auto& [path, content] : originals) before[path] = sha256(content);

    Encryptor encryptor(image, document_paths());
    ASSERT_GT(encryptor.pid(), 0);
    ASSERT_TRUE(eventually_logged("(detection:yes)", 120s)) << log();
    if (a.action) ASSERT_NO_FATAL_FAILURE(answer(a.action));
    // Stopped by the guard, never let go to its end.
    ASSERT_TRUE(halvo::testing::eventually([&] { return encryptor.ended().has_value(); }, 120s)) << log();
    EXPECT_TRUE(WIFSIGNALED(*encryptor.ended())) << "the program ended on its own: " << *encryptor.ended();
    // Every file it changed is quarantined and restored (those the model passed too), and
    // its backup gone.
    ASSERT_TRUE(halvo::testing::eventually(
        [&] {
            return count("(detection:yes)") > 0 && count("[XRG] quarantine succeeded for") >= count("(detection:yes)") &&
                   files_in(backup_folder()).empty();
        },
        60s))
        << log();
    const std::string image_name = windows(image);
    const std::vector<std::string> held = quarantined();
    int changed = 0;
    for (const auto& [path, content] : originals) {
        if (!convicted(path)) continue;
        ++changed;
        EXPECT_NE(std::find(held.begin(), held.end(), windows(path)), held.end()) << path << " not quarantined";
    }
    EXPECT_GE(changed, 1);
    // The scan logs and the security history name the program and the detection.
    const fs::path logs = env->root.data() / "Tarvex" / "VyrAV" / "Data";
    EXPECT_TRUE(file_holds(logs / "oas_detection.log", image_name + "\t1\t2\tXRG/Suspect.PLS!")) << log();
    const std::string state = a.action ? "4" : "2";
    EXPECT_TRUE(file_holds(logs / "oas.log", image_name + "\t1\t" + state + "\tXRG/Suspect.PLS!")) << log();
    std::vector<host::qoblog::entry> history;
    std::string error;
    ASSERT_TRUE(host::qoblog::read_history(host::qoblog::history_file(env->root.data()), history, error))
        << error << log();
    bool recorded = false;
    for (const auto& e : history)
        recorded = recorded || e.detection_record.file_name == host::text::to_utf16(image_name);
    EXPECT_TRUE(recorded) << "no history record for the program";

    // On "quarantine" the program itself went into quarantine, taken as the process ran it.
    if (a.action) {
        EXPECT_NE(std::find(held.begin(), held.end(), image_name), held.end()) << "the program was not quarantined";
        EXPECT_FALSE(fs::exists(holder->inside(image))) << "the program is still there";
    }

    ASSERT_EQ(stop_service(), std::optional<int>(0));
    EXPECT_EQ(digests(), before) << "every document is as it was before the program ran";
    std::map<fs::path, std::string> owned;
    for (const auto& [path, content] : originals) owned[path] = std::to_string(kUser) + ":" + std::to_string(kUser) + ":420";
    EXPECT_EQ(owners(), owned) << "every document is its user's again, mode 0644 (420)";
}

INSTANTIATE_TEST_SUITE_P(Answers, RootRansomwareQuarantine,
                         ::testing::Values(Answer{"Quarantine", "1"}, Answer{"TimedOut", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RootRansomwareGuardService, TrustKeepsTheChangedFilesAndTrustsTheImageForTheGuardAlone) {
    set_long(u"hexward_alert_timeout_seconds", 600);
    ASSERT_NO_FATAL_FAILURE(start_service());
    Encryptor encryptor(image, document_paths());
    // The behaviour engine the engine content ships, which "-i" named, watches the program
    // too: loaded through the verified load.
    const std::string engine = windows(halvo::testing::staging_install_dir() / "engine/content/libKstScanner.so");
    halvo::setting_value named;
    ASSERT_TRUE(halvo::yss_kol_settings_persistence().GetValue(u"kestrin_scanner_path", named));
    EXPECT_EQ(host::text::to_utf8(named.string), engine);
    EXPECT_TRUE(eventually_logged("Successfully loaded the scanner: '" + engine + "'")) << log();
    ASSERT_TRUE(eventually_logged("(detection:yes)", 120s)) << log();
    ASSERT_NO_FATAL_FAILURE(answer("2"));
    ASSERT_TRUE(eventually_logged("[XRG] Adding trust for " + windows(image))) << log();
    // Resumed, it goes on to its end.
    encryptor.finish();
    ASSERT_TRUE(halvo::testing::eventually([&] { return encryptor.ended().has_value(); }, 120s)) << log();
    EXPECT_TRUE(WIFEXITED(*encryptor.ended()) && WEXITSTATUS(*encryptor.ended()) == 0) << *encryptor.ended();
    EXPECT_TRUE(halvo::testing::eventually([&] { return files_in(backup_folder()).empty(); }, 120s)) << log();
    EXPECT_TRUE(quarantined().empty());
    halvo::orq_registry_settings_fetcher oas(u"Orq\\OAS", nullptr, false);
    const auto exclusions = oas.get_string_list(u"Exclusion_file");
    const std::u16string entry = u"3|3|" + host::text::to_utf16(windows(image));
    // Trust is the image's digest, for the guard alone: on-access scanning excludes nothing.
    EXPECT_EQ(std::find(exclusions.value.begin(), exclusions.value.end(), entry), exclusions.value.end());
    auto kol = halvo::make_kol_settings_fetcher();
    ASSERT_TRUE(kol);
    const auto trusted = kol->get_string_list(u"xrg_trusted_image_hashes").value;
    EXPECT_EQ(trusted.size(), 1u) << "the program's image digest";

    ASSERT_EQ(stop_service(), std::optional<int>(0));
    for (const auto& [path, digest] : digests())
        EXPECT_NE(digest, sha256(originals[path])) << path << " is as it was: the trusted program's change is kept";
}

// The backup folder on a volume too small for any backup: the guard measures the files
// before they change but cannot restore them, so it acts on nothing (silent mode).
TEST_F(RootRansomwareGuardService, AFullBackupVolumeGivesSilentModeAndDeletesNothing) {
    const fs::path volume = env->root.root() / "backups";
    fs::create_directories(volume);
    const pid_t mounter = ::fork();
    if (mounter == 0) {
        join_namespace();
        ::_exit(::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=16k,mode=0755") == 0 ? 0 : 1);
    }
    ASSERT_EQ(result_of(halvo::testing::wait_child(mounter, 10s)), 0);
    set_text(u"hexward_backup_folder", host::text::to_utf16(windows(volume / "Hexward")));
    ASSERT_NO_FATAL_FAILURE(start_service());
    Encryptor encryptor(image, document_paths());
    ASSERT_TRUE(halvo::testing::eventually([&] { return count("(silent mode)") >= int(originals.size()); }, 120s))
        << log();
    encryptor.finish();
    ASSERT_TRUE(halvo::testing::eventually([&] { return encryptor.ended().has_value(); }, 120s)) << log();
    EXPECT_TRUE(WIFEXITED(*encryptor.ended()) && WEXITSTATUS(*encryptor.ended()) == 0) << *encryptor.ended();
    EXPECT_FALSE(logged("[XRG] trying to suspend process")) << log();
    EXPECT_TRUE(quarantined().empty());
    EXPECT_TRUE(alerts().empty());

    ASSERT_EQ(stop_service(), std::optional<int>(0));
    for (const auto& [path, digest] : digests()) {
        EXPECT_NE(digest, sha256(originals[path])) << path;
        EXPECT_EQ(read_all(holder->inside(path)).size() % 16, 0u) << path << ": the program's whole ciphertext";
    }
}

}  // namespace ransomware_service_test
