// Scanner, cache and result-queue doubles that drive the scan queue in tests and
// benchmarks: answers fast, slow, never, silently, with an error or an exception.
#pragma once

#include <algorithm>
#include <atomic>
#include <optional>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include <filesystem>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "host/fs/dir.h"
#include "host/path/drives.h"
#include "host/fs/fd.h"
#include "host/process/impersonation.h"
#include "service/onaccess/scan_queue.h"
#include "service/onaccess/sensor_bridge_descriptor.h"
#include "service/onaccess/tests/onaccess_test_support.h"

namespace scan_queue_doubles {

enum class Mode { Fast, Slow, Never, Silent, Error, Throw };

struct Answer {
    Mode mode = Mode::Fast;
    std::uint32_t reputation = 0;
    bool final = false;
    std::chrono::milliseconds delay{0};  // Slow: answer after this long
    const char16_t* name = nullptr;       // the detection name, if any
    // An engine answer with this final status (the engine's record merged as the
    // engine scanner merges it); 0: a plain answer with the reputation above.
    std::uint32_t engine_status = 0;
    bool unjudged = false;  // the scanner could not judge the object (its answer says so)
};

// Polls (bounded, 10 s) until the predicate holds.
template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A releasable gate for scanners that never return.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock l(m);
        cv.wait(l, [&] { return open; });
    }
    void release() {
        std::lock_guard l(m);
        open = true;
        cv.notify_all();
    }
};

template <class Base>
class ScannerDouble : public Base {
public:
    ScannerDouble(halvo::scanner_type kind, std::uint32_t scanner_kind) : kind_(kind), scanner_kind_(scanner_kind) {}

    // The answer for events whose path contains `key` (empty: every event).
    void answer(Answer a, std::u16string key = u"") {
        std::lock_guard l(m_);
        answers_[key] = a;
    }
    // The answer for events whose file holds `marker`, read as the engine reads it: the
    // descriptor the scan judges, else the path. Looked at before the path answers.
    void answer_content(std::string marker, Answer a) {
        std::lock_guard l(m_);
        content_answers_[std::move(marker)] = a;
    }
    void set_timeout(std::int64_t ms) { timeout_ = ms; }
    Gate& gate() { return gate_; }
    int calls() const { return calls_.load(); }
    // The user the last scan ran as: -1 when it ran as the service itself.
    long last_user() const { return last_user_.load(); }
    // The requesting process the last scanned event names.
    std::uint32_t last_initiator() const { return last_initiator_.load(); }
    int max_in_flight() const { return max_in_flight_.load(); }
    int in_flight() const { return in_flight_.load(); }

    void Start(halvo::IFileScanner::StatusCallback cb) override { cb(start_status); }
    void SetResultCallback(halvo::IFileScanner::ResultCallback cb) override { callback_ = std::move(cb); }
    std::uint32_t GetScannerKind() override { return scanner_kind_; }
    bool should_scan(const std::shared_ptr<halvo::IFileSensorEvent>&) override { return true; }
    std::int64_t GetTimeout() override { return timeout_; }
    std::u16string GetName() const override { return u"double"; }
    void Shutdown() override { gate_.release(); }

    // Runs at the start of each scan, before the answer is picked (set before the queue starts).
    std::function<void()> on_scan;

    void ScanFile(std::shared_ptr<halvo::IFileSensorEvent> event) override { scan(event)(event); }

    // Scans ahead as the engine scanner does: the answer (and its count) waits for its
    // taking, and goes to the event that took it.
    bool ahead = false;
    bool scans_ahead() const override { return ahead; }
    halvo::IFileScanner::ahead_delivery ScanAhead(const std::shared_ptr<halvo::IFileSensorEvent>& event) override {
        ++ahead_calls;
        return scan(event);
    }
    std::atomic<int> ahead_calls{0};
    std::atomic<int> delivered{0};  // answers handed to the queue

    std::uint32_t start_status = 0;

private:
    halvo::IFileScanner::ahead_delivery scan(const std::shared_ptr<halvo::IFileSensorEvent>& event) {
        ++calls_;
        if (on_scan) on_scan();
        auto as = host::process::thread_impersonation();
        last_user_ = as ? static_cast<long>(as->uid) : -1;
        last_initiator_ = event->GetInitiatorProcessId();
        const int now = ++in_flight_;
        int seen = max_in_flight_.load();
        while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
        }
        struct leave {
            std::atomic<int>& n;
            ~leave() { --n; }
        } guard{in_flight_};
        Answer a = pick(*event);
        halvo::ScanResult r;
        if (a.engine_status) {
            halvo::engine_scan_record record;
            record.info[7] = a.reputation;
            record.info[8] = a.engine_status;
            r.merge_engine_detection(record);
        }
        r.set(kind_);
        r.reputation = a.reputation;
        r.final = a.final;
        if (a.unjudged) r.not_judged = true;
        if (a.name) r.detection_name = a.name;
        const auto nothing = [](const std::shared_ptr<halvo::IFileSensorEvent>&) {};
        switch (a.mode) {
            case Mode::Never: gate_.wait(); return nothing;
            case Mode::Silent: return nothing;
            case Mode::Throw: throw std::runtime_error("scanner double failed");
            case Mode::Error:
                // The engine scanner merges the record of a failed call as it stands: no
                // scan ran, so it judged nothing.
                if (kind_ == halvo::scanner_type::RiRiduda) r.merge_engine_detection(halvo::engine_scan_record{});
                r.detection_name = u"scan error 5";
                break;
            case Mode::Slow: std::this_thread::sleep_for(a.delay); break;
            case Mode::Fast: break;
        }
        return [this, r](const std::shared_ptr<halvo::IFileSensorEvent>& to) {
            ++delivered;
            callback_(to, r);
        };
    }

    Answer pick(halvo::IFileSensorEvent& event) {
        const std::u16string path = event.GetObjectPath();
        std::lock_guard l(m_);
        if (!content_answers_.empty()) {
            const std::string content = read(event);
            for (auto& [marker, a] : content_answers_)
                if (content.find(marker) != std::string::npos) return a;
        }
        for (auto& [key, a] : answers_)
            if (!key.empty() && path.find(key) != std::u16string::npos) return a;
        auto it = answers_.find(u"");
        return it == answers_.end() ? Answer{} : it->second;
    }

    static std::string read(halvo::IFileSensorEvent& event) {
        host::fs::UniqueFd opened;
        int fd = halvo::scanned_descriptor(event);
        if (fd < 0) {
            std::error_code ec;
            const auto file = host::fs::to_linux(host::WinPath(event.GetObjectPath()), ec);
            if (!ec) opened = host::fs::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            fd = opened.get();
        }
        std::string content;
        char buffer[4096];
        for (ssize_t n; fd >= 0 && (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(content.size()))) > 0;)
            content.append(buffer, static_cast<std::size_t>(n));
        return content;
    }

    halvo::scanner_type kind_;
    std::uint32_t scanner_kind_;
    std::mutex m_;
    std::map<std::string, Answer> content_answers_;
    std::map<std::u16string, Answer> answers_;
    std::int64_t timeout_ = 10000;
    halvo::IFileScanner::ResultCallback callback_;
    Gate gate_;
    std::atomic<int> calls_{0};
    std::atomic<long> last_user_{-1};
    std::atomic<std::uint32_t> last_initiator_{0};
    std::atomic<int> in_flight_{0};
    std::atomic<int> max_in_flight_{0};
};

class EngineDouble : public ScannerDouble<halvo::RIRidudaScanner> {
public:
    // Scans ahead as the engine scanner does.
    EngineDouble() : ScannerDouble(halvo::scanner_type::RiRiduda, halvo::IFileScanner::kSignatureEngine) {
        ahead = true;
    }
    std::error_code ScanRootkit(halvo::ScanResult& result, bool) override {
        ++rootkit_scans;
        auto who = host::process::thread_impersonation();
        rootkit_user = who ? static_cast<long>(who->uid) : -1;
        result.reputation = rootkit_reputation;
        return {};
    }
    void CancelRootKit() override { ++rootkit_cancels; }
    halvo::trust_answer ScanFileTrust(const std::u16string& path, std::uint32_t, bool, int fd) override {
        ++trust_calls;
        trust_fd = fd;
        if (on_trust) on_trust();
        return path.find(u"trusted") != std::u16string::npos ? halvo::trust_answer{.judged = true, .trusted = true} : trust;
    }
    void set_msft_predicate(MsftPredicate predicate) override { msft = std::move(predicate); }
    MsftPredicate msft;
    std::function<void()> on_trust;  // runs in each trust scan (set before the queue starts)
    halvo::trust_answer trust{.judged = true};  // {} : the trust scan fails
    std::atomic<int> trust_calls{0};
    std::atomic<int> trust_fd{-1};
    std::atomic<int> rootkit_scans{0};
    std::atomic<int> rootkit_cancels{0};
    std::atomic<long> rootkit_user{-2};  // the uid the last rootkit scan ran as, -1 the service's
    std::uint32_t rootkit_reputation = 0;
};

class ZtkDouble : public ScannerDouble<halvo::ZtkScanner> {
public:
    ZtkDouble() : ScannerDouble(halvo::scanner_type::Ztk, halvo::IFileScanner::kZtkScanner) {}
};

class StaticDouble : public ScannerDouble<halvo::KestrinScan> {
public:
    StaticDouble() : ScannerDouble(halvo::scanner_type::KestrinStatic, halvo::IFileScanner::kBehaviourStatic) {}
    void MonitorProcess(std::uint32_t, const std::u16string&, const std::list<std::u16string>&,
                        std::uint32_t) override {
        monitored_on = std::this_thread::get_id();
        if (on_monitor) on_monitor();
        ++monitored;
    }
    std::function<void()> on_monitor;  // runs in each watch asked, before it counts
    bool able_to_scan() override { return true; }
    std::atomic<int> monitored{0};
    std::atomic<std::thread::id> monitored_on{};  // the thread of the last watch asked
};

class RvnDouble : public halvo::RvnInterface {
public:
    std::u16string GetName() const override { return u"RvnComponent"; }
    void Shutdown() override {}
    bool Initialize() override { return true; }
    bool InitRvn() override {
        ++inits;
        return init_answer;
    }
    void ScanFileCacheOnly(const std::shared_ptr<halvo::IFileSensorEvent>& event, halvo::ScanResult& result) override {
        ScanFile(event, result, 1);
    }
    void ScanFileNoCloud(const std::shared_ptr<halvo::IFileSensorEvent>& event, halvo::ScanResult& result) override {
        ScanFile(event, result, 4);
    }
    bool SetReputationInRvnCache(const std::shared_ptr<halvo::IFileSensorEvent>&, const std::uint32_t*) override {
        return true;
    }
    halvo::RvnApi* get_rvn_api() override { return nullptr; }
    void load_rvn_settings() override {}
    void ScanFile(const std::shared_ptr<halvo::IFileSensorEvent>& event, halvo::ScanResult& result,
                  std::uint32_t mode) override {
        ++queries;
        if (on_query) on_query(event->GetObjectPath());
        if (mode == kModeQuery && answer_final) {
            result.set(halvo::scanner_type::Rvn);
            result.reputation = answer_reputation;
            result.final = true;
        }
    }
    bool scan_cache_for_ktn_rep(const std::shared_ptr<halvo::IFileSensorEvent>& event, std::uint32_t& rep) override {
        if (std::u16string(event->GetObjectPath()).find(u"known") == std::u16string::npos) return false;
        rep = 85;
        return true;
    }
    // As the component does: the module's answer merged into the result. Without one set,
    // the module concludes what the scanner said.
    bool UpdateReputationWithList(const std::shared_ptr<halvo::IFileSensorEvent>&, halvo::ScanResult& result) override {
        ++updates;
        if (result.has(halvo::scanner_type::RiRiduda)) ++engine_updates;
        if (result.has(halvo::scanner_type::EngrixTrustDat)) ++trust_updates;
        if (module_answer) result.UpdateScanInfoUsingRvn(&*module_answer, false);
        return true;
    }
    std::optional<halvo::rvn_module_result> module_answer;
    void LaunchL2BLScan(std::uint32_t pid, std::uint64_t) override {
        ++launches;
        launched_for = pid;
        auto who = host::process::thread_impersonation();
        launched_as = who ? static_cast<long>(who->uid) : -1;
    }
    void CancelL2BLScan(std::uint64_t) override { ++cancels; }
    bool PauseL2BLScan(bool) override { return true; }
    bool ResumeL2BLScan(bool) override { return false; }
    void ClearReputation(const std::shared_ptr<halvo::IFileSensorEvent>&) override {}
    bool InitializeZtkScanner(const std::shared_ptr<halvo::ZtkScanner>&) override { return ztk_answer; }
    bool ztk_answer = true;
    void finalize_reputation(const std::shared_ptr<halvo::IFileSensorEvent>& event) override {
        ++finalized;
        if (event->WaitForScanResult(nullptr, 0)) ++finalized_answered;
    }
    std::atomic<int> finalized{0};
    std::atomic<int> finalized_answered{0};  // finishes that came after the event's answer
    void* provider_handle() override { return nullptr; }
    bool update_online_status() override { return true; }
    bool forward_system_event(const halvo::PyxFileSensorEvent&) override {
        ++forwarded;
        return forward_answer;
    }
    bool forward_answer = true;
    bool init_answer = true;
    std::atomic<int> inits{0};
    std::atomic<int> forwarded{0};

    bool answer_final = false;
    std::uint32_t answer_reputation = 0;
    // Runs in every query with the object's path (set before the queue starts): a file
    // changing during its scan.
    std::function<void(const std::u16string&)> on_query;
    std::atomic<int> queries{0}, updates{0}, launches{0}, cancels{0};
    std::atomic<int> engine_updates{0};  // updates that carried an engine answer
    std::atomic<int> trust_updates{0};   // updates that carried a trust scan's answer
    std::atomic<std::uint32_t> launched_for{0};
    std::atomic<long> launched_as{-2};  // the uid the last launch ran as, -1 the service's
};

// A repair road whose every repair ends with the given reaction and repair status.
class RemediatorDouble : public halvo::Remediator {
public:
    std::u16string GetName() const override { return u"RemediatorComponent"; }
    void Shutdown() override {}
    bool initialize_scanners(const std::shared_ptr<halvo::RIRidudaScanner>&, void*) override { return true; }
    bool check_remediator() override { return true; }
    std::error_code RemediateFile(const std::shared_ptr<halvo::IFileSensorEvent>&, halvo::ScanResult& r) override {
        ++repairs;
        r.reaction = reaction;
        r.repair_status = repair_status;
        return {};
    }
    halvo::scan_reaction reaction = halvo::scan_reaction::COMPLETE_REPAIR;
    std::int32_t repair_status = 0;
    std::atomic<int> repairs{0};
};

class CacheDouble : public halvo::kol_cache {
public:
    struct Shared {
        std::mutex m;
        std::map<std::u16string, std::uint32_t> kinds;  // stored kinds by path
        std::vector<std::pair<std::u16string, std::uint32_t>> sets;
        int gets = 0;
        std::chrono::milliseconds set_delay{0};  // a slow store
        std::thread::id set_on;                   // the thread of the last store
    };
    explicit CacheDouble(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    // Every path has an identity here (a zero record): the real library's is tested with it.
    std::optional<halvo::kol_file_identity> identify(const std::u16string&, int) override {
        return halvo::kol_file_identity{};
    }
    std::error_code set(const std::u16string& path, std::uint32_t rep, const halvo::kol_file_identity&) override {
        std::this_thread::sleep_for(s_->set_delay);
        std::lock_guard l(s_->m);
        s_->set_on = std::this_thread::get_id();
        s_->sets.emplace_back(path, rep);
        s_->kinds[path] = halvo::verdict_kind_of_reputation(rep);
        return {};
    }
    std::pair<std::error_code, std::uint32_t> get(const std::u16string& path) override {
        std::lock_guard l(s_->m);
        ++s_->gets;
        auto it = s_->kinds.find(path);
        if (it == s_->kinds.end()) return {std::error_code(40, std::generic_category()), 0};
        return {{}, it->second};
    }
    std::pair<std::error_code, std::uint32_t> get_identified(const std::u16string& path,
                                                             const halvo::kol_file_identity&) override {
        return get(path);
    }
    void erase(const std::u16string& path) override {
        std::lock_guard l(s_->m);
        s_->kinds.erase(path);
    }

private:
    std::shared_ptr<Shared> s_;
};

class ResultQueueDouble : public halvo::IScanResultQueue {
public:
    std::u16string GetName() const override { return u"ScanResultQueueComponent"; }
    void Shutdown() override {}
    void HandleScanResult(const std::shared_ptr<halvo::IFileSensorEvent>& event) override {
        std::lock_guard l(m);
        delivered.push_back({event.get(), event->GetFinalResult().reputation, event->IsInfected()});
        cv.notify_all();
    }
    struct Delivery {
        const void* event;
        std::uint32_t reputation;
        bool infected;
    };
    // Waits (bounded) until `n` deliveries were made.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock l(m);
        return cv.wait_for(l, limit, [&] { return delivered.size() >= n; });
    }
    std::vector<Delivery> snapshot() {
        std::lock_guard l(m);
        return delivered;
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<Delivery> delivered;
};

class SubscriberDouble : public halvo::IMessageBusSubscriber {
public:
    std::u16string GetName() const override { return u"Message Bus Subscriber Component"; }
    void Shutdown() override {}
    bool Subscribe(const std::u16string& type, Callback cb) override {
        std::lock_guard l(m);
        if (refuse == type) return false;
        topics[type] = std::move(cb);
        return true;
    }
    bool SubscribeVerified(const std::u16string& type, VerifiedCallback cb) override {
        std::lock_guard l(m);
        if (refuse == type) return false;
        verified[type] = std::move(cb);
        return true;
    }
    // Delivers a message as the broker would, with the given sender.
    bool deliver(const std::u16string& type, const std::optional<host::bus::SenderIdentity>& sender) {
        VerifiedCallback cb;
        {
            std::lock_guard l(m);
            auto it = verified.find(type);
            if (it == verified.end()) return false;
            cb = it->second;
        }
        cb(sender, u"{}");
        return true;
    }
    bool SubscribeAll(CallbackAll) override { return true; }
    bool Unsubscribe(const std::u16string& type) override {
        std::lock_guard l(m);
        return topics.erase(type) + verified.erase(type) > 0;
    }
    std::mutex m;
    std::map<std::u16string, Callback> topics;
    std::map<std::u16string, VerifiedCallback> verified;
    std::u16string refuse;
};

// What the queue reported to telemetry and analytics, as text rows.
struct Reports {
    std::mutex m;
    std::vector<std::u16string> rows;
    void add(std::u16string row) {
        std::lock_guard l(m);
        rows.push_back(std::move(row));
    }
    int count(const std::u16string& row) {
        std::lock_guard l(m);
        return static_cast<int>(std::count(rows.begin(), rows.end(), row));
    }
};

inline std::u16string number(std::uint64_t v) {
    std::u16string s;
    do {
        s.insert(s.begin(), static_cast<char16_t>(u'0' + v % 10));
        v /= 10;
    } while (v);
    return s;
}

// Hooks that record instead of reaching the telemetry component, the process and the
// settings manager.
inline halvo::scan_queue_hooks recording_hooks(const std::shared_ptr<Reports>& r) {
    using halvo::telemetry_name;
    halvo::scan_queue_hooks h;
    h.telemetry_scan_error = [r](halvo::telemetry_component c, halvo::telemetry_reason why, std::uint32_t code) {
        r->add(u"scan error " + std::u16string(telemetry_name(c)) + u" " + telemetry_name(why) + u" " + number(code));
    };
    h.telemetry_state_error = [r](halvo::telemetry_component c, halvo::telemetry_reason why, std::uint32_t code) {
        r->add(u"state error " + std::u16string(telemetry_name(c)) + u" " + telemetry_name(why) + u" " + number(code));
    };
    h.telemetry_state = [r](halvo::telemetry_component c, halvo::telemetry_reason why) {
        r->add(u"state " + std::u16string(telemetry_name(c)) + u" " + telemetry_name(why));
    };
    h.telemetry_detection = [r](halvo::telemetry_component c, halvo::telemetry_item_type item, std::int32_t rep,
                                const std::u16string& name) {
        r->add(u"detection " + std::u16string(telemetry_name(c)) + u" " + telemetry_name(item) + u" " +
               number(static_cast<std::uint32_t>(rep)) + u" " + name);
    };
    h.suspend_process = [r](std::uint32_t pid, int pidfd) {
        r->add(u"suspend " + number(pid) + (pidfd >= 0 ? u" by pidfd" : u""));
        return true;
    };
    h.publish = [r](const std::u16string& topic, const std::u16string&) {
        r->add(u"publish " + topic);
        return true;
    };
    h.publish_reboot = [r] {
        r->add(u"reboot required");
        return true;
    };
    h.detection_analytics = [r](const std::u16string& name, const std::u16string& source,
                                const std::u16string& reaction, const std::u16string& extension) {
        r->add(u"analytics " + name + u" " + source + u" " + reaction + u" " + extension);
    };
    h.withdraw_pending_behaviour = [r](const std::u16string& path, std::uint32_t pid) {
        r->add(u"withdraw watch " + number(pid) + u" " + path);
    };
    h.load_validation_control = [](IDwtValidationControl** out) {
        *out = nullptr;
        return std::uint32_t{2};
    };
    return h;
}

// A queue with the three scanner doubles and a cache double.
struct Rig {
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
    std::shared_ptr<EngineDouble> engine = std::make_shared<EngineDouble>();
    std::shared_ptr<ZtkDouble> ztk = std::make_shared<ZtkDouble>();
    std::shared_ptr<StaticDouble> kestrin = std::make_shared<StaticDouble>();
    std::shared_ptr<ResultQueueDouble> results = std::make_shared<ResultQueueDouble>();
    std::shared_ptr<SubscriberDouble> subscriber = std::make_shared<SubscriberDouble>();
    std::shared_ptr<CacheDouble::Shared> cache = std::make_shared<CacheDouble::Shared>();
    halvo::scan_switches switches;
    halvo::scan_queue_settings settings;
    std::shared_ptr<RvnDouble> rvn = std::make_shared<RvnDouble>();
    std::shared_ptr<RemediatorDouble> remediator;  // none unless a test makes one
    std::shared_ptr<halvo::InfectedPEFilter> filter;  // none unless a test makes one
    halvo::ScanQueue queue;
    bool with_static = true;
    bool hooks_set = false;  // a test gave the queue hooks of its own
    std::unique_ptr<halvo::kol_cache> library_cache;  // the real cache instead of the double

private:
    std::filesystem::path files_;

public:

    Rig() { settings.livgard_static_enabled = true; }
    // A file of this name (in a folder of the rig's) as a Windows path: the scan of a
    // request without a descriptor opens the file its path names, and only a file it could
    // open gets an identity, and with it a stored verdict.
    std::u16string file(const std::string& name, const std::string& content = "x") {
        if (files_.empty()) {
            char folder[] = "/tmp/halvo-rig-XXXXXX";
            if (::mkdtemp(folder)) files_ = folder;
        }
        const std::filesystem::path p = files_ / name;
        FILE* f = std::fopen(p.c_str(), "wb");
        if (f) {
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
        std::error_code ec;
        return host::path::to_windows(host::LinuxPath(p), ec).str();
    }
    ~Rig() {
        engine->gate().release();
        ztk->gate().release();
        kestrin->gate().release();
        queue.Shutdown();
        std::error_code ec;
        if (!files_.empty()) std::filesystem::remove_all(files_, ec);
    }
    bool start() {
        halvo::scan_queue_parts parts;
        parts.engine = engine;
        parts.ztk = ztk;
        parts.rvn = rvn;
        parts.remediator = remediator;
        parts.infected_pe_filter = filter;
        if (with_static) parts.kestrin = kestrin;
        parts.result_queue = results;
        parts.subscriber = subscriber;
        parts.cache = library_cache ? std::move(library_cache) : std::make_unique<CacheDouble>(cache);
        if (!hooks_set) queue.set_hooks(recording_hooks(reports));
        if (!queue.initialize_impl(std::move(parts), switches, settings)) return false;
        return queue.Start() == 0;
    }
    std::uint32_t cached_kind(const std::u16string& path) {
        std::lock_guard l(cache->m);
        auto it = cache->kinds.find(path);
        return it == cache->kinds.end() ? 99 : it->second;
    }
};

// An event as the bridge hands it over: it holds the accessed file's descriptor.
class HeldEvent final : public halvo::PyxFileSensorEvent, public halvo::IObjectDescriptor {
public:
    explicit HeldEvent(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
    int GetObjectDescriptor() const override { return fd_.get(); }

private:
    host::fs::UniqueFd fd_;
};

inline std::shared_ptr<halvo::PyxFileSensorEvent> make_event(const std::u16string& path, bool blocking,
                                                              std::uint32_t object_type = 1) {
    onaccess_test_support::FakeSensorEvent sensor;
    sensor.object = path;
    sensor.type = object_type;
    sensor.initiator = 7;
    sensor.object_value = 77;
    auto e = std::make_shared<halvo::PyxFileSensorEvent>();
    if (!e->Init(&sensor, nullptr, blocking)) return nullptr;
    return e;
}

}  // namespace scan_queue_doubles
