// vyrcore: the signature engine service. It scans with libclamav the descriptors its
// clients send and opens no file to scan by name. Started as root it binds its socket,
// prepares its folders and then runs as an unprivileged user (the user "vyrcore", else
// nobody) with no_new_privs. Content is (re)loaded into a new engine which replaces the
// serving one only once it is compiled; scans hold the engine they started with.
#include <clamav.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/console/usage.h"
#include "host/engine/content.h"
#include "host/engine/rozidizi.h"
#include "host/engine/wire.h"
#include "host/paths/paths.h"
#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace {

namespace wire = host::engine::wire;
namespace content = host::engine::content;
using namespace std::chrono_literals;

constexpr std::uint32_t kEngineMajor = 1, kEngineMinor = 0;
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kMaxContentFile = 512u << 20;
constexpr std::u16string_view kSettingsKey = u"SOFTWARE\\Tarvex\\Corvexa\\DEDIDAZIRERURU\\GLOBAL";

constexpr char kUsage[] =
    "usage: vyrcore\n"
    "  the signature engine service, in the foreground: it serves scans on the socket of the\n"
    "  run-time folder, one engine per run-time folder; started as root it then runs as the\n"
    "  user \"vyrcore\" (else nobody). The protection service starts and stops it (halvo-sc\n"
    "  start|stop vyrcore); SIGTERM or Ctrl-C stops it.\n";

void log(const char* level, const std::string& text) { std::fprintf(stderr, "vyrcore: %s: %s\n", level, text.c_str()); }

// ---- Folders ------------------------------------------------------------------------------

struct Folders {
    int install_content = -1;  // shipped content (read only)
    int state = -1;            // <data>/engine: policy, disabled signatures
    int state_content = -1;    // <data>/engine/content: content brought by updates
    int update = -1;           // <data>/engine/update: content waiting for AVUpdate
    std::string temp;          // private temp folder (ours alone)
    std::string clamav_db;     // an extra ClamAV database folder (full set only), or empty
    bool clamav_db_default = false;  // the machine's folder, taken because none was set
};
Folders g_folders;

// Scan limits. An object past one is answered "not scanned", never "clean".
struct Limits {
    long long file_size = 100ll << 20;
    long long scan_size = 400ll << 20;
    long long recursion = 16;
    long long files = 10000;
    long long time_ms = 120000;
};
Limits g_limits;

// libclamav names an object it stopped at a limit this way (with the limit appended).
constexpr std::string_view kLimitsExceeded = "Heuristics.Limits.Exceeded";

std::optional<std::string> read_at(int dirfd, const std::string& name, std::size_t max = kMaxContentFile) {
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max) break;
    }
    ::close(fd);
    return out;
}

bool write_at(int dirfd, const std::string& name, std::string_view data) {
    std::string tmp = "." + name + ".tmp";
    int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return false;
    }
    return true;
}

std::vector<std::string> list_dir(int dirfd) {
    std::vector<std::string> names;
    if (dirfd < 0) return names;
    int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return names;
    DIR* d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        return names;
    }
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && content::is_content_file(n)) names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// ---- Engines ------------------------------------------------------------------------------

struct Engine {
    cl_engine* cl = nullptr;
    bool light = false;
    unsigned signatures = 0;
    std::uint32_t content_major = 0, content_minor = 0;
    std::map<std::string, content::Trv3Entry> trv3;
    std::map<std::string, std::uint32_t> trust;
    std::map<std::uint32_t, std::string> point_product;
    ~Engine() {
        if (cl) cl_engine_free(cl);
    }
};

// One source of content: a folder and the files to take from it. Later sources replace
// files of the same name from earlier ones.
struct Source {
    int dirfd;
    std::vector<std::string> names;
};

std::atomic<unsigned> g_load_counter{0};

// Scan cancellation: the pre-scan callback asks whether its scan was terminated.
struct ScanContext {
    std::atomic<bool> cancelled{false};
};
// A cancelled scan ends as a detection, which the scan's caller discards: CL_BREAK would
// end it as "clean", and libclamav keeps clean answers in its cache, so every later scan
// of the same content on this engine would answer "clean" without looking.
cl_error_t pre_scan(int, const char*, void* context) {
    auto* c = static_cast<ScanContext*>(context);
    return c && c->cancelled.load() ? CL_VIRUS : CL_CLEAN;
}

// Builds an engine from the given sources. Nothing changes when it fails; `failed` then
// says why: no signature file of the set (AVS_MISSING_CONTENT), a signature file that
// cannot be read or does not load (AVS_CORRUPT_CONTENT), anything else
// (AVS_INITIALIZE_FAILED).
std::shared_ptr<Engine> build_engine(const std::vector<Source>& sources, bool light,
                                     const std::set<std::string>& disabled, const std::string& clamav_db,
                                     std::string& error, AV_State& failed) {
    failed = AVS_INITIALIZE_FAILED;
    std::map<std::string, int> files;  // name -> folder
    for (const auto& s : sources)
        for (const auto& n : s.names) files[n] = s.dirfd;

    auto engine = std::make_shared<Engine>();
    engine->light = light;
    engine->cl = cl_engine_new();
    if (!engine->cl) {
        error = "cannot create an engine";
        return nullptr;
    }
    cl_engine_set_num(engine->cl, CL_ENGINE_MAX_FILESIZE, g_limits.file_size);
    cl_engine_set_num(engine->cl, CL_ENGINE_MAX_SCANSIZE, g_limits.scan_size);
    cl_engine_set_num(engine->cl, CL_ENGINE_MAX_RECURSION, g_limits.recursion);
    cl_engine_set_num(engine->cl, CL_ENGINE_MAX_FILES, g_limits.files);
    cl_engine_set_num(engine->cl, CL_ENGINE_MAX_SCANTIME, g_limits.time_ms);
    cl_engine_set_str(engine->cl, CL_ENGINE_TMPDIR, g_folders.temp.c_str());
    cl_engine_set_clcb_pre_scan(engine->cl, pre_scan);

    // The signature files are gathered in a folder of the private temp folder, because
    // the engine loads by name and our own folders may sit below folders we cannot pass.
    std::string load_dir = g_folders.temp + "/load-" + std::to_string(++g_load_counter);
    if (::mkdir(load_dir.c_str(), 0700) != 0) {
        error = "cannot make a load folder: " + std::string(std::strerror(errno));
        return nullptr;
    }
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{load_dir};
    int load_fd = ::open(load_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (load_fd < 0) {
        error = "cannot open the load folder";
        return nullptr;
    }
    bool copied = true;
    unsigned signature_files = 0;
    for (const auto& [name, dirfd] : files) {
        if (auto id = content::point_product_id(name)) {
            if (auto data = read_at(dirfd, name)) engine->point_product[*id] = *data;
            continue;
        }
        if (name == "halvo.trv3") {
            if (auto data = read_at(dirfd, name)) engine->trv3 = content::parse_trv3(*data);
            continue;
        }
        if (name == "halvo.trust") {
            if (auto data = read_at(dirfd, name)) engine->trust = content::parse_trust(*data);
            continue;
        }
        if (name == "halvo.version") {
            if (auto data = read_at(dirfd, name))
                if (auto v = content::parse_version(*data)) std::tie(engine->content_major, engine->content_minor) = *v;
            continue;
        }
        if (!content::is_signature_file(name) || (light && !content::is_light_signature_file(name))) continue;
        ++signature_files;
        auto data = read_at(dirfd, name);
        if (!data) {
            copied = false;
            failed = AVS_CORRUPT_CONTENT;
            error = "cannot read content file " + name;
            break;
        }
        if (!write_at(load_fd, name, *data)) {
            copied = false;
            error = "cannot copy content file " + name;
            break;
        }
    }
    if (copied && signature_files == 0) {
        ::close(load_fd);
        failed = AVS_MISSING_CONTENT;
        error = std::string("no signature files of the ") + (light ? "light" : "full") + " set";
        return nullptr;
    }
    if (copied && !disabled.empty()) {
        std::string ign;
        for (const auto& n : disabled) ign += n + "\n";
        copied = write_at(load_fd, "halvo-disabled.ign2", ign);
        if (!copied) error = "cannot write the disabled signatures";
    }
    ::close(load_fd);
    if (!copied) return nullptr;

    unsigned sigs = 0;
    cl_error_t rc = cl_load(load_dir.c_str(), engine->cl, &sigs, CL_DB_STDOPT);
    if (rc != CL_SUCCESS) {
        failed = AVS_CORRUPT_CONTENT;
        error = std::string("cannot load signatures: ") + cl_strerror(rc);
        return nullptr;
    }
    if (!light && !clamav_db.empty()) {
        struct stat st{};
        if (::stat(clamav_db.c_str(), &st) != 0) {
            error = "cannot load signatures: " + std::string(std::strerror(errno));
            return nullptr;
        }
        rc = cl_load(clamav_db.c_str(), engine->cl, &sigs, CL_DB_STDOPT);
    }
    if (rc != CL_SUCCESS) {
        error = std::string("cannot load signatures: ") + cl_strerror(rc);
        return nullptr;
    }
    if ((rc = cl_engine_compile(engine->cl)) != CL_SUCCESS) {
        if (light || clamav_db.empty()) failed = AVS_CORRUPT_CONTENT;  // else the retry without the database says
        error = std::string("cannot compile the engine: ") + cl_strerror(rc);
        return nullptr;
    }
    engine->signatures = sigs;
    return engine;
}

// ---- Status ------------------------------------------------------------------------------------

// The lock file holds the engine's pid and the exit codes the service manager shows for it
// ("exit <win32> <service code>"): while the engine serves without a database it was told
// to load, and after a start that failed (the service manager then shows them with the
// stopped engine, as for any service that ended with an error).
int g_lock_fd = -1;
std::mutex g_status_m;

void write_exit_codes(AV_Error code) {
    std::lock_guard lock(g_status_m);
    std::string text = std::to_string(::getpid()) + "\n";
    if (code != AVE_SUCCESS)
        text += "exit " + std::to_string(ERROR_SERVICE_SPECIFIC_ERROR) + " " + std::to_string(code) + "\n";
    if (g_lock_fd < 0 || ::ftruncate(g_lock_fd, 0) != 0 ||
        ::pwrite(g_lock_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        log("warning", "cannot note the engine's status");
}

void write_status(bool database_failed) { write_exit_codes(database_failed ? AVE_DATABASE_NOT_LOADED : AVE_SUCCESS); }

// A start that fails once this engine holds the lock leaves its exit codes behind: the
// service manager shows why the engine is not running, not only its log.
int start_failed(const std::string& why) {
    log("error", why);
    write_exit_codes(AVE_START_FAILED);
    return 1;
}

// ---- Service state ----------------------------------------------------------------------------

bool has_signature_files(const std::string& dir);

class Service {
public:
    // The serving engine, waiting for the first load up to `wait`.
    std::shared_ptr<const Engine> engine(std::chrono::milliseconds wait) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, wait, [&] { return engine_ || state_ != AVS_INITIALIZING || stopping_; });
        return engine_;
    }
    std::uint32_t state() {
        std::lock_guard lock(m_);
        return stopping_ ? static_cast<std::uint32_t>(AVS_SHUTDOWN) : static_cast<std::uint32_t>(state_);
    }
    std::uint32_t config_generation() {
        std::lock_guard lock(m_);
        return generation_;
    }

    void load_policies() {
        std::lock_guard lock(m_);
        policy_["GLOBAL"][AV_POLICY_SCAN_MODE] = 0;
        policy_["GLOBAL"][AV_POLICY_TARGET_MEMORY] = 300;
        policy_["GLOBAL"][AV_POLICY_TRV3] = 1;
        for (const char* p : {"KOLDATREPAIROAS", "KOLDATREPAIRODS"}) policy_[p][AV_POLICY_ACTION] = 1;
        for (const char* p : {"KOLPATHREPAIROAS", "KOLPATHREPAIRODS"}) policy_[p][AV_POLICY_ACTION] = 2;
        if (auto text = read_at(g_folders.state, "policy", 1 << 20)) {
            std::string_view rest(*text);
            while (!rest.empty()) {
                auto nl = rest.find('\n');
                std::string line(rest.substr(0, nl));
                rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
                char name[128];
                unsigned id = 0, value = 0;
                if (std::sscanf(line.c_str(), "%127s %u %u", name, &id, &value) == 3) policy_[name][id] = value;
            }
        }
        if (auto text = read_at(g_folders.state, "disabled", 1 << 20)) {
            std::string_view rest(*text);
            while (!rest.empty()) {
                auto nl = rest.find('\n');
                std::string line(rest.substr(0, nl));
                rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
                if (!line.empty()) disabled_.insert(line);
            }
        }
    }

    // The mode written into the registry before the service started wins over the kept one.
    void set_start_mode(std::uint32_t mode) {
        std::lock_guard lock(m_);
        policy_["GLOBAL"][AV_POLICY_SCAN_MODE] = mode;
        save_policies_locked();
    }

    // Loads the content in the current mode; with `update`, the waiting update files too,
    // which become part of the kept content only when the new engine serves.
    std::uint32_t reload(bool update, std::uint32_t cleanup_level, std::int32_t event) {
        std::lock_guard reload_lock(reload_m_);
        bool light;
        std::set<std::string> disabled;
        {
            std::lock_guard lock(m_);
            light = policy_["GLOBAL"][AV_POLICY_SCAN_MODE] != 0;
            if (update && cleanup_level >= 1) disabled_.clear();
            disabled = disabled_;
        }
        std::vector<Source> sources{{g_folders.install_content, list_dir(g_folders.install_content)},
                                    {g_folders.state_content, list_dir(g_folders.state_content)}};
        std::vector<std::string> incoming;
        if (update) {
            incoming = list_dir(g_folders.update);
            sources.push_back({g_folders.update, incoming});
        }
        std::string error;
        AV_State failed = AVS_INITIALIZE_FAILED;
        const bool with_db = !light && !g_folders.clamav_db.empty();
        auto fresh = build_engine(sources, light, disabled, g_folders.clamav_db, error, failed);
        bool db_failed = false;
        if (!fresh && with_db) {
            // Our own content serves without the extra database, never nothing at all. The
            // machine's database is a bonus; one the settings name is an error to report.
            std::string db_error = error;
            fresh = build_engine(sources, light, disabled, "", error, failed);
            db_failed = fresh != nullptr;
            if (db_failed && g_folders.clamav_db_default)
                log("warning", db_error + " (in " + g_folders.clamav_db + "); loading without it");
            else if (db_failed)
                log("error", "cannot load the signature database " + g_folders.clamav_db + ": " + db_error +
                                 "; serving without it");
        }
        if (fresh && !light) write_status(db_failed && !g_folders.clamav_db_default);
        // The low-memory set leaves the named database out, but one that could not load
        // when needed is told now, not at the first switch to the full set.
        if (fresh && light && !g_folders.clamav_db.empty() && !g_folders.clamav_db_default &&
            !has_signature_files(g_folders.clamav_db)) {
            log("error", "the signature database " + g_folders.clamav_db + " holds no signature file it can read");
            write_status(true);
        }
        if (!fresh) {
            log("error", error);
            std::lock_guard lock(m_);
            if (!engine_) {
                state_ = failed;
                cv_.notify_all();
            }
            return update ? AVE_UPDATE_FAILED : AVE_NOT_READY;
        }
        if (update) {
            bool versioned = false;
            for (const auto& n : incoming) {
                if (n == "halvo.version") versioned = true;
                if (::renameat(g_folders.update, n.c_str(), g_folders.state_content, n.c_str()) != 0)
                    log("warning", "cannot keep content file " + n + ": " + std::strerror(errno));
            }
            if (!versioned) {
                fresh->content_minor += 1;
                write_at(g_folders.state_content, "halvo.version",
                         std::to_string(fresh->content_major) + "." + std::to_string(fresh->content_minor) + "\n");
            }
            std::lock_guard lock(m_);
            save_disabled_locked();
        }
        {
            std::lock_guard lock(m_);
            engine_ = std::move(fresh);  // scans in flight keep the engine they hold
            state_ = AVS_INITIALIZED;
            ++generation_;
            cv_.notify_all();
        }
        log("info", std::string("content loaded (") + (light ? "light" : "full") + " set)");
        if (event >= 0) broadcast(event);
        return AVE_SUCCESS;
    }

    std::uint32_t update_policies(const std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>>& items) {
        bool mode_changed = false;
        {
            std::lock_guard lock(m_);
            for (const auto& [p, id, v] : items)
                if (p == "GLOBAL" && id == AV_POLICY_SCAN_MODE && v != 0 && v != 2) return AVE_INVALID_ARG;
            auto old_mode = policy_["GLOBAL"][AV_POLICY_SCAN_MODE];
            for (const auto& [p, id, v] : items) policy_[p][id] = v;
            mode_changed = (old_mode != 0) != (policy_["GLOBAL"][AV_POLICY_SCAN_MODE] != 0);
            save_policies_locked();
            ++generation_;
        }
        if (mode_changed) return reload(false, 0, AVS_CONFIGCHANGED);
        broadcast(AVS_CONFIGCHANGED);
        return AVE_SUCCESS;
    }

    std::optional<std::uint32_t> policy(const std::string& name, std::uint32_t id) {
        std::lock_guard lock(m_);
        auto p = policy_.find(name);
        if (p != policy_.end()) {
            auto v = p->second.find(id);
            if (v != p->second.end()) return v->second;
        }
        if (id == AV_POLICY_KTN_LOOKUP_LEVEL || id == AV_POLICY_ACTION) return 0u;
        return std::nullopt;
    }

    std::uint32_t disable(const std::vector<std::string>& names) {
        {
            std::lock_guard lock(m_);
            for (const auto& n : names) {
                // A TRV3 content id names the signature that carries it.
                std::string sig = n;
                if (engine_)
                    for (const auto& [s, e] : engine_->trv3)
                        if (e.content_id == n) sig = s;
                disabled_.insert(sig);
            }
            save_disabled_locked();
        }
        return reload(false, 0, AVS_ENGDATUPDATE);
    }

    // ---- scans in flight, for termination
    std::shared_ptr<ScanContext> begin_scan(std::uint64_t id) {
        auto c = std::make_shared<ScanContext>();
        std::lock_guard lock(m_);
        scans_[id] = c;
        return c;
    }
    void end_scan(std::uint64_t id) {
        std::lock_guard lock(m_);
        scans_.erase(id);
    }
    void terminate(std::uint64_t id) {
        std::lock_guard lock(m_);
        auto it = scans_.find(id);
        if (it != scans_.end()) it->second->cancelled = true;
    }

    // ---- state events
    void broadcast(std::int32_t state) {
        std::lock_guard lock(m_);
        events_.push_back({++event_seq_, state});
        while (events_.size() > 64) events_.pop_front();
        cv_.notify_all();
    }
    // Waits for events after `seq`; empty when nothing came within the wait.
    std::vector<std::pair<std::uint64_t, std::int32_t>> events_after(std::uint64_t seq, std::chrono::milliseconds wait) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, wait, [&] { return event_seq_ > seq || stopping_; });
        std::vector<std::pair<std::uint64_t, std::int32_t>> out;
        for (const auto& e : events_)
            if (e.first > seq) out.push_back(e);
        return out;
    }
    std::uint64_t event_seq() {
        std::lock_guard lock(m_);
        return event_seq_;
    }

    void stop() {
        broadcast(AVS_SHUTDOWN);
        std::lock_guard lock(m_);
        stopping_ = true;
        for (auto& [id, c] : scans_) c->cancelled = true;
        cv_.notify_all();
    }
    bool stopping() {
        std::lock_guard lock(m_);
        return stopping_;
    }
    void release_engine() {
        std::lock_guard lock(m_);
        engine_.reset();
    }

private:
    void save_policies_locked() {
        std::string text;
        for (const auto& [p, values] : policy_)
            for (const auto& [id, v] : values) text += p + " " + std::to_string(id) + " " + std::to_string(v) + "\n";
        if (!write_at(g_folders.state, "policy", text)) log("warning", "cannot keep the policies");
    }
    void save_disabled_locked() {
        std::string text;
        for (const auto& n : disabled_) text += n + "\n";
        if (!write_at(g_folders.state, "disabled", text)) log("warning", "cannot keep the disabled signatures");
    }

    std::mutex m_, reload_m_;
    std::condition_variable cv_;
    std::shared_ptr<const Engine> engine_;
    AV_State state_ = AVS_INITIALIZING;
    std::uint32_t generation_ = 0;
    bool stopping_ = false;
    std::map<std::string, std::map<std::uint32_t, std::uint32_t>> policy_;
    std::set<std::string> disabled_;
    std::map<std::uint64_t, std::shared_ptr<ScanContext>> scans_;
    std::deque<std::pair<std::uint64_t, std::int32_t>> events_;
    std::uint64_t event_seq_ = 0;
};

Service g_service;
int g_wake_fd[2] = {-1, -1};  // a Stop request wakes the main loop

// ---- Requests ------------------------------------------------------------------------------------

std::string status_only(std::uint32_t status) {
    wire::Writer w;
    w.u32(status);
    return w.data();
}

std::optional<std::string> sha256_of(int fd) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return std::nullopt;
    }
    char buf[65536];
    off_t off = 0;
    while (true) {
        ssize_t n = ::pread(fd, buf, sizeof buf, off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            EVP_MD_CTX_free(ctx);
            return std::nullopt;
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(n));
        off += n;
    }
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

off_t read_descriptor(void* handle, void* buf, std::size_t count, off_t offset) {
    while (true) {
        const ssize_t n = ::pread(*static_cast<int*>(handle), buf, count, offset);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Scans the file of `fd` (`st` its stat). Up to kAgedFrom through a map of our own that
// keeps what it read: libclamav's descriptor scan reads each file's pages and ages out old
// ones (unmapping them) under one lock of the whole process, so parallel scans waited on
// each other there. Larger files are aged, as the descriptor scan does, so that a scan's
// memory stays bounded; an empty file takes the descriptor scan's own path.
cl_error_t scan_descriptor(int fd, const struct stat& st, const char** virname, unsigned long* scanned,
                           const cl_engine* cl, cl_scan_options* opts, void* context) {
    constexpr off_t kAgedFrom = 32ll << 20;
    if (st.st_size <= 0) return cl_scandesc_callback(fd, nullptr, virname, scanned, cl, opts, context);
    int handle = fd;
    cl_fmap_t* map = cl_fmap_open_handle(&handle, 0, static_cast<std::size_t>(st.st_size), read_descriptor,
                                         st.st_size > kAgedFrom ? 1 : 0);
    if (!map) return CL_EMEM;
    const cl_error_t rc = cl_scanmap_callback(map, nullptr, virname, scanned, cl, opts, context);
    cl_fmap_close(map);
    return rc;
}

std::string handle_scan(wire::Reader& r, int fd) {
    std::uint64_t scan_id = 0;
    std::string profile;
    std::uint32_t source = 0, object_type = 0, count = 0;
    std::uint8_t want_trv3 = 0;
    wire::ScanAnswer a;
    if (!r.u64(scan_id) || !r.str(profile, 1024) || !r.u32(source) || !r.u32(object_type) || !r.u32(count) ||
        count > 4096) {
        a.status = AVE_PROTOCOL;
    }
    bool trv3_ids = false;
    for (std::uint32_t i = 0; a.status == 0 && i < count; ++i) {
        std::uint32_t id = 0;
        if (!r.u32(id)) a.status = AVE_PROTOCOL;
        if (id == AV_TRV3_CONTEXT_ID_FILE || id == AV_TRV3_CONTEXT_ID_PROCESS) trv3_ids = true;
    }
    if (a.status == 0 && (!r.u8(want_trv3) || !r.done())) a.status = AVE_PROTOCOL;
    struct stat st{};
    if (a.status == 0 && (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) a.status = AVE_INVALID_ARG;
    if (a.status == 0) {
        auto engine = g_service.engine(30s);
        if (!engine) {
            a.status = AVE_NOT_READY;
        } else {
            auto ctx = g_service.begin_scan(scan_id);
            cl_scan_options opts{};
            opts.general = 0;
            opts.parse = ~0u;
            // Without it libclamav answers "clean" for what it stopped reading at a limit.
            opts.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX;
            const char* virname = nullptr;
            unsigned long scanned = 0;
            const cl_error_t rc = scan_descriptor(fd, st, &virname, &scanned, engine->cl, &opts, ctx.get());
            bool cancelled = ctx->cancelled.load();
            g_service.end_scan(scan_id);
            if (cancelled) {
                a.status = g_service.stopping() ? AVE_CONNECTION_LOST : AVE_TERMINATED;
            } else if (rc == CL_VIRUS && virname && std::string_view(virname).starts_with(kLimitsExceeded)) {
                log("info", std::string("object not scanned: past a limit (") + virname + ")");
                a.verdict = wire::Verdict::NotScanned;
            } else if (rc == CL_VIRUS && virname) {
                a.verdict = wire::Verdict::Infected;
                a.virus_name = content::plain_name(virname);
                a.virus_type = content::virus_type_for(a.virus_name);
                auto action = g_service.policy(profile, AV_POLICY_ACTION).value_or(0);
                a.action = action <= 2 ? static_cast<wire::Action>(action) : wire::Action::Report;
                auto t = engine->trv3.find(a.virus_name);
                if (want_trv3 && trv3_ids && t != engine->trv3.end()) {
                    a.trv3_detections.push_back({t->second.content_id, a.virus_name, t->second.attribute});
                    for (const auto& [tid, data] : t->second.telemetry) a.trv3_telemetry.push_back({tid, data});
                }
            } else if (rc == CL_CLEAN) {
                a.verdict = wire::Verdict::Clean;
            } else {
                // Limits (time, size) and unreadable objects: not scanned, said plainly.
                log("info", std::string("object not scanned: ") + cl_strerror(rc));
                a.verdict = wire::Verdict::NotScanned;
            }
        }
    }
    wire::Writer w;
    wire::write_scan_answer(w, a);
    return w.data();
}

std::string handle(std::uint32_t op, wire::Reader& r, int fd) {
    switch (static_cast<wire::Op>(op)) {
        case wire::Op::Hello: {
            wire::Writer w;
            w.u32(0).u32(wire::kProtocolVersion).u32(g_service.state()).u32(static_cast<std::uint32_t>(::getpid()));
            return w.data();
        }
        case wire::Op::GetState: {
            wire::Writer w;
            w.u32(0).u32(g_service.config_generation()).u32(g_service.state());
            return w.data();
        }
        case wire::Op::Scan:
            return handle_scan(r, fd);
        case wire::Op::Terminate: {
            std::uint64_t id = 0;
            if (!r.u64(id) || !r.done()) return status_only(AVE_PROTOCOL);
            g_service.terminate(id);
            return status_only(0);
        }
        case wire::Op::PolicyUpdate: {
            std::uint32_t n = 0;
            if (!r.u32(n) || n > 4096) return status_only(AVE_PROTOCOL);
            std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> items(n);
            for (auto& [p, id, v] : items)
                if (!r.str(p, 260) || !r.u32(id) || !r.u32(v)) return status_only(AVE_PROTOCOL);
            return status_only(g_service.update_policies(items));
        }
        case wire::Op::PolicyGet: {
            std::string p;
            std::uint32_t id = 0;
            if (!r.str(p, 260) || !r.u32(id) || !r.done()) return status_only(AVE_PROTOCOL);
            auto v = g_service.policy(p, id);
            wire::Writer w;
            w.u32(v ? 0 : AVE_NOT_FOUND).u32(v.value_or(0));
            return w.data();
        }
        case wire::Op::DisableSignatures: {
            std::uint32_t n = 0;
            if (!r.u32(n) || n > 4096) return status_only(AVE_PROTOCOL);
            std::vector<std::string> names(n);
            for (auto& s : names) {
                if (!r.str(s, 1024)) return status_only(AVE_PROTOCOL);
                // A name goes into an ignore list line by line: no line breaks.
                if (s.empty() || s.find_first_of("\r\n\t") != std::string::npos) return status_only(AVE_INVALID_ARG);
            }
            return status_only(g_service.disable(names));
        }
        case wire::Op::Update: {
            std::uint32_t major = 0, minor = 0, cleanup = 0, mode = 0;
            if (!r.u32(major) || !r.u32(minor) || !r.u32(cleanup) || !r.u32(mode) || !r.done())
                return status_only(AVE_PROTOCOL);
            log("info", "content update " + std::to_string(major) + "." + std::to_string(minor) + " (cleanup " +
                            std::to_string(cleanup) + ", mode " + std::to_string(mode) + ")");
            return status_only(g_service.reload(true, cleanup, AVS_ENGDATUPDATE));
        }
        case wire::Op::Version: {
            auto e = g_service.engine(30s);
            wire::Writer w;
            w.u32(e ? 0 : AVE_NOT_READY).u32(kEngineMajor).u32(kEngineMinor);
            w.u32(e ? e->content_major : 0).u32(e ? e->content_minor : 0);
            return w.data();
        }
        case wire::Op::Trust: {
            std::uint32_t direct = 0;
            if (!r.u32(direct) || !r.done()) return status_only(AVE_PROTOCOL);
            struct stat st{};
            if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return status_only(AVE_INVALID_ARG);
            auto e = g_service.engine(30s);
            if (!e) return status_only(AVE_NOT_READY);
            if (e->trust.empty()) return status_only(AVE_NO_TRUST);
            auto digest = sha256_of(fd);
            auto it = digest ? e->trust.find(*digest) : e->trust.end();
            if (it == e->trust.end()) return status_only(AVE_NO_TRUST);
            wire::Writer w;
            w.u32(0).u32(AVO_FILE).u32(it->second);
            return w.data();
        }
        case wire::Op::PointProductData: {
            std::uint32_t id = 0;
            if (!r.u32(id) || !r.done()) return status_only(AVE_PROTOCOL);
            auto e = g_service.engine(30s);
            if (!e) return status_only(AVE_NOT_READY);
            auto it = e->point_product.find(id);
            wire::Writer w;
            if (it == e->point_product.end() || it->second.size() > wire::kMaxMessage - 64) {
                w.u32(AVE_NOT_FOUND).str("");
            } else {
                w.u32(0).str(it->second);
            }
            return w.data();
        }
        case wire::Op::Stop: {
            char c = 1;
            [[maybe_unused]] auto n = ::write(g_wake_fd[1], &c, 1);
            return status_only(0);
        }
        default:
            return status_only(AVE_PROTOCOL);
    }
}

// ---- Connections -------------------------------------------------------------------------------

std::mutex g_conn_m;
std::condition_variable g_conn_cv;
std::set<int> g_conns;

// The process that asked this engine to stop (the sender of SIGTERM), 0 when unknown: a
// client that asked itself takes the stop as its own, others as the loss of the engine.
std::atomic<std::uint32_t> g_stopped_by{0};

void write_event(wire::Writer& w, std::int32_t state) {
    w.u32(static_cast<std::uint32_t>(wire::Op::Event)).u32(static_cast<std::uint32_t>(state));
    if (state == AVS_SHUTDOWN) w.u32(g_stopped_by.load());
}

void serve_subscriber(int sock) {
    std::uint64_t seq = g_service.event_seq();
    {
        // The acknowledgement tells the client that every later event reaches it.
        wire::Writer w;
        w.u32(static_cast<std::uint32_t>(wire::Op::Subscribe));
        if (!wire::send_message(sock, w.data())) return;
    }
    while (!g_service.stopping()) {
        for (const auto& [s, state] : g_service.events_after(seq, 200ms)) {
            seq = s;
            wire::Writer w;
            write_event(w, state);
            if (!wire::send_message(sock, w.data())) return;
        }
        pollfd p{sock, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLIN))) {
            char b;
            if (::recv(sock, &b, 1, MSG_DONTWAIT) <= 0) return;
        }
    }
    // Say goodbye, so the client knows this was no crash.
    for (const auto& [s, state] : g_service.events_after(seq, 0ms)) {
        wire::Writer w;
        write_event(w, state);
        wire::send_message(sock, w.data());
    }
}

void serve(int sock) {
    while (true) {
        int fd = -1;
        auto msg = wire::receive_message(sock, std::chrono::milliseconds(-1), &fd);
        if (!msg) break;
        wire::Reader r(*msg);
        std::uint32_t op = 0;
        if (!r.u32(op)) {
            if (fd >= 0) ::close(fd);
            break;
        }
        if (op == static_cast<std::uint32_t>(wire::Op::Subscribe)) {
            if (fd >= 0) ::close(fd);
            serve_subscriber(sock);
            break;
        }
        std::string answer = handle(op, r, fd);
        if (fd >= 0) ::close(fd);
        if (!wire::send_message(sock, answer)) break;
    }
    std::lock_guard lock(g_conn_m);
    g_conns.erase(sock);
    ::close(sock);
    g_conn_cv.notify_all();
}

// ---- Start-up ----------------------------------------------------------------------------------

struct Settings {
    std::optional<std::uint32_t> scan_mode;
    std::optional<std::string> clamav_db;  // unset: the machine's folder where there is one
};

// The folder ClamAV's updater keeps its databases in, under the state root (a private
// root of a test has none).
std::string machine_clamav_database() { return (host::paths::state_root() / "var/lib/clamav").string(); }

Settings read_settings() {
    Settings s;
    const std::u16string key(kSettingsKey);
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"scanmode", RRF_RT_REG_DWORD, nullptr, &value, &size) ==
        ERROR_SUCCESS)
        s.scan_mode = value;
    char16_t buf[4096];
    DWORD bytes = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"ClamAVDatabase", RRF_RT_REG_SZ, nullptr, buf, &bytes) ==
        ERROR_SUCCESS)
        s.clamav_db = host::text::to_utf8(std::u16string_view(buf));
    // Limits (0 or absent keeps the default: a limit is never lifted).
    struct Limit {
        const char16_t* name;
        long long* target;
    };
    for (const Limit& l : {Limit{u"MaxFileSize", &g_limits.file_size}, Limit{u"MaxScanSize", &g_limits.scan_size},
                           Limit{u"MaxRecursion", &g_limits.recursion}, Limit{u"MaxFiles", &g_limits.files},
                           Limit{u"MaxScanTime", &g_limits.time_ms}}) {
        value = 0;
        size = sizeof value;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), l.name, RRF_RT_REG_DWORD, nullptr, &value, &size) ==
                ERROR_SUCCESS &&
            value != 0)
            *l.target = value;
    }
    return s;
}

// Whether a folder holds any signature file (an empty ClamAV folder is no database).
bool has_signature_files(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool any = false;
    if (DIR* d = ::fdopendir(fd)) {
        while (dirent* e = ::readdir(d))
            if (content::is_signature_file(e->d_name)) any = true;
        ::closedir(d);
    } else {
        ::close(fd);
    }
    return any;
}

int open_dir(const std::filesystem::path& p) {
    return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool make_owned_dir(int parent, const char* name, uid_t uid, gid_t gid) {
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return false;
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchown(fd, uid, gid) == 0 && ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (host::console::help_asked(argc, argv)) return host::console::print_usage(kUsage);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    int sig_fd = ::signalfd(-1, &sigs, SFD_CLOEXEC);
    if (::pipe2(g_wake_fd, O_CLOEXEC) != 0 || sig_fd < 0) return 1;

    // A test run names the process that owns this engine: when that process ends, however
    // it ends, the engine stops with it rather than outlive the test's private root.
    int owner_fd = -1;
    if (const char* owner = std::getenv("HALVO_ENGINE_OWNER_PID")) {
        char* end = nullptr;
        long pid = std::strtol(owner, &end, 10);
        if (end == owner || *end || pid <= 0) {
            log("error", "HALVO_ENGINE_OWNER_PID is not a process id");
            return 1;
        }
        owner_fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (owner_fd < 0) {
            log("error", "the owning process " + std::to_string(pid) + " is gone");
            return 1;
        }
    }

    // An engine the client library started holds its starter through a pidfd it inherits:
    // it ends with that process, and a reused pid never stands for it. Anything else
    // under that name (a leftover variable, not a pidfd) is no starter.
    int starter_fd = -1;
    if (const char* starter = std::getenv("HALVO_ENGINE_STARTER_FD")) {
        char* end = nullptr;
        long fd = std::strtol(starter, &end, 10);
        char link[64] = {};
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        if (end != starter && !*end && fd > 2 && fd < 65536 &&
            ::readlink(proc.c_str(), link, sizeof link - 1) > 0 &&
            (std::strcmp(link, "anon_inode:[pidfd]") == 0 || std::strncmp(link, "pidfd:", 6) == 0)) {
            starter_fd = static_cast<int>(fd);
            ::fcntl(starter_fd, F_SETFD, FD_CLOEXEC);
        } else {
            log("warning", "HALVO_ENGINE_STARTER_FD names no process; the engine keeps running on its own");
        }
        ::unsetenv("HALVO_ENGINE_STARTER_FD");
    }

    const bool root = ::geteuid() == 0;
    const uid_t client_uid = ::getuid();
    std::error_code ec;
    auto run = host::paths::run_dir();
    std::filesystem::create_directories(run, ec);

    // One engine service per run-time folder.
    std::string lock_path = (run / "vyrcore.lock").string();
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        log("error", "another engine service runs here");
        return 3;
    }
    g_lock_fd = lock_fd;
    write_status(false);

    Settings settings = read_settings();

    // The socket is bound before privileges go: it stays root's, mode 0600.
    std::string sock_path = (run / "vyrcore.sock").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sock_path.size() >= sizeof addr.sun_path) {
        return start_failed("socket path too long: " + sock_path);
    }
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ::unlink(sock_path.c_str());
    int listen_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    mode_t old_mask = ::umask(0177);
    int bound = ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old_mask);
    if (listen_fd < 0 || bound != 0 || ::listen(listen_fd, 64) != 0) {
        return start_failed("cannot listen on " + sock_path + ": " + std::strerror(errno));
    }

    // The user the engine runs as.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (root) {
        if (passwd* pw = ::getpwnam("vyrcore")) {
            uid = pw->pw_uid;
            gid = pw->pw_gid;
        } else {
            // Others run as nobody too and may signal this engine: the install makes the
            // user, and the service starts the engine again whatever ends it.
            log("warning", "no user \"vyrcore\"; running as nobody, which other programs share");
            uid = 65534;
            gid = 65534;
        }
    }

    // Folders: the state folder and a private temp folder belong to the engine's user.
    auto data = host::paths::data_dir();
    std::filesystem::create_directories(data, ec);
    int data_fd = open_dir(data);
    if (data_fd < 0 || !make_owned_dir(data_fd, "engine", uid, gid)) {
        return start_failed("cannot prepare the state folder under " + data.string());
    }
    g_folders.state = ::openat(data_fd, "engine", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(data_fd);
    if (g_folders.state < 0 || !make_owned_dir(g_folders.state, "content", uid, gid) ||
        !make_owned_dir(g_folders.state, "update", uid, gid)) {
        return start_failed("cannot prepare the content folders");
    }
    g_folders.state_content = ::openat(g_folders.state, "content", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    g_folders.update = ::openat(g_folders.state, "update", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    g_folders.install_content = open_dir(host::paths::install_dir() / "engine" / "content");
    if (g_folders.install_content < 0) log("warning", "no shipped content under the install folder");
    if (settings.clamav_db) {
        g_folders.clamav_db = *settings.clamav_db;  // empty: none
    } else if (has_signature_files(machine_clamav_database())) {
        g_folders.clamav_db = machine_clamav_database();
        g_folders.clamav_db_default = true;
    }

    const char* tmp_base = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp_base && *tmp_base == '/' ? tmp_base : "/tmp") + "/vyrcore.XXXXXX";
    if (!::mkdtemp(tmpl.data()) || (root && ::chown(tmpl.c_str(), uid, gid) != 0)) {
        return start_failed("cannot make the private temp folder");
    }
    g_folders.temp = tmpl;

    if (root) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            return start_failed("cannot drop privileges");
        }
        if (::setuid(0) == 0) {
            return start_failed("privileges came back after the drop");
        }
    }
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);

    // A temp folder left by an engine that was killed goes now (only one of ours, as ours).
    if (auto previous = read_at(g_folders.state, "tempdir", 4096)) {
        std::string p = previous->substr(0, previous->find('\n'));
        struct stat st{};
        auto slash = p.rfind('/');
        if (p != g_folders.temp && slash != std::string::npos && p.compare(slash, 9, "/vyrcore.") == 0 &&
            ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            std::filesystem::remove_all(p, ec);
    }
    write_at(g_folders.state, "tempdir", g_folders.temp + "\n");

    cl_init(CL_INIT_DEFAULT);
    g_service.load_policies();
    if (settings.scan_mode) g_service.set_start_mode(*settings.scan_mode == 0 ? 0 : 2);
    // The first load runs beside the service, which answers "initialising" meanwhile.
    std::thread([] { g_service.reload(false, 0, AVS_INITIALIZED); }).detach();

    log("info", "serving on " + sock_path);
    while (true) {
        // A negative descriptor is left out by poll.
        pollfd p[5] = {{listen_fd, POLLIN, 0},  {sig_fd, POLLIN, 0},     {g_wake_fd[0], POLLIN, 0},
                       {owner_fd, POLLIN, 0},   {starter_fd, POLLIN, 0}};
        if (::poll(p, 5, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) {
            signalfd_siginfo info{};
            if (::read(sig_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) g_stopped_by = info.ssi_pid;
            break;
        }
        if (p[2].revents) break;
        if (owner_fd >= 0 && p[3].revents) {
            log("info", "the owning process ended");
            break;
        }
        if (starter_fd >= 0 && p[4].revents) {
            log("info", "the process that started the engine ended");
            break;
        }
        if (p[0].revents & POLLIN) {
            int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                (cred.uid != 0 && cred.uid != client_uid)) {
                ::close(c);
                continue;
            }
            std::lock_guard lock(g_conn_m);
            if (g_conns.size() >= kMaxConnections) {
                ::close(c);
                continue;
            }
            g_conns.insert(c);
            std::thread(serve, c).detach();
        }
    }

    log("info", "stopping");
    g_service.stop();
    ::close(listen_fd);
    {
        // Subscribers say goodbye; other connections are shut so their threads return.
        std::unique_lock lock(g_conn_m);
        g_conn_cv.wait_for(lock, 300ms, [] { return g_conns.empty(); });
        for (int c : g_conns) ::shutdown(c, SHUT_RDWR);
        g_conn_cv.wait_for(lock, 5s, [] { return g_conns.empty(); });
    }
    g_service.release_engine();
    std::filesystem::remove_all(g_folders.temp, ec);
    if (::access(sock_path.c_str(), W_OK) == 0) ::unlink(sock_path.c_str());
    // A scan of one large file or a first load may still be running: they are not waited
    // for, and the process ends without running destructors under them.
    std::fflush(stderr);
    ::_exit(0);
}
