// Doubles for the on-demand engine's tests: an in-process bus that records what is
// published and delivers requests, a scan queue that answers from the file's content,
// and fixed language texts.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/path/drives.h"
#include "host/process/impersonation.h"
#include "host/sync/sync.h"
#include "host/trust/system_path.h"
#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "platform/messaging/json_parser.h"
#include "service/Utils/orq_config.h"
#include "service/ondemandscan/ods_engine.h"
#include "service/onaccess/sensor_bridge_descriptor.h"
#include "service/ondemandscan/ods_progress.h"
#include "testing/testing.h"

namespace ods_test_support {

// The standard antivirus test text, joined at run time from two literals, neither of which holds
// it whole. FakeQueue convicts a file that contains it at any position.
inline std::string eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

inline std::u16string win(const std::filesystem::path& p) {
    std::error_code ec;
    return host::path::to_windows(host::LinuxPath(p), ec).str();
}

// One published message. Its payload is the whole JSON envelope, so the envelope's own "payload"
// member takes a second parse: for {"msg_type":"scan_progress","payload":{"progress":1}}, type()
// gives scan_progress, field(u"payload") gives the inner object as text, and
// payload_int(u"progress") parses that text and gives 1.
struct Message {
    std::u16string topic, payload;
    std::u16string field(const char16_t* name) const {
        Orvik::JSONParser p;
        std::u16string out;
        if (p.parse(payload)) p.getValueAsString(name, out);
        return out;
    }
    std::u16string type() const { return field(u"msg_type"); }
    std::int64_t payload_int(const char16_t* name) const {
        Orvik::JSONParser p;
        // Stays -1 when the inner payload does not parse, so a missing message body does not pass
        // for a count of 0.
        std::int64_t v = -1;
        if (p.parse(field(u"payload"))) p.getInt64(name, v);
        return v;
    }
    std::u16string payload_text(const char16_t* name) const {
        Orvik::JSONParser p;
        std::u16string v;
        if (p.parse(field(u"payload"))) p.readString(name, v);
        return v;
    }
};

// The two directions are separate: Publish only records, and handlers run only when a test calls
// deliver. A test therefore plays the other side of the bus itself. One mutex guards the recorded
// messages and both handler tables.
class FakeBus final : public halvo::IMessageBusPublisher, public halvo::IMessageBusSubscriber {
public:
    std::u16string GetName() const override { return u"fake bus"; }
    void Shutdown() override {}
    bool Publish(const std::u16string& type, const std::u16string& payload) override {
        std::lock_guard lock(m_);
        sent_.push_back({type, payload});
        // Wakes wait_for_broadcast, which looks through the recorded messages again.
        cv_.notify_all();
        return true;
    }
    bool Subscribe(const std::u16string& type, Callback callback) override {
        std::lock_guard lock(m_);
        // There is one handler for each topic: subscribing again replaces the earlier one.
        plain_[type] = std::move(callback);
        return true;
    }
    bool SubscribeVerified(const std::u16string& type, VerifiedCallback callback) override {
        std::lock_guard lock(m_);
        verified_[type] = std::move(callback);
        return true;
    }
    bool SubscribeAll(CallbackAll) override { return false; }
    // Drops both kinds of handler, and also answers true for a topic that had none.
    bool Unsubscribe(const std::u16string& type) override {
        std::lock_guard lock(m_);
        plain_.erase(type);
        verified_.erase(type);
        return true;
    }
    // Delivers a request as the broker would, from root unless told otherwise.
    void deliver(const std::u16string& topic, const std::u16string& payload,
                 std::optional<host::bus::SenderIdentity> sender = root()) {
        Callback plain;
        VerifiedCallback verified;
        {
            // The handlers are copied under the lock and called after it is released. The mutex is
            // not recursive, so a handler that publishes or subscribes on this bus would otherwise
            // deadlock.
            std::lock_guard lock(m_);
            if (auto it = plain_.find(topic); it != plain_.end()) plain = it->second;
            if (auto it = verified_.find(topic); it != verified_.end()) verified = it->second;
        }
        // A verified handler wins over a plain one for the same topic, and only it sees the
        // sender. A topic without handlers is ignored.
        if (verified) verified(sender, payload);
        else if (plain) plain(payload);
    }
    // Tests that speak as the service take this identity and replace the pid with their own
    // process's.
    static host::bus::SenderIdentity root() {
        host::bus::SenderIdentity s;
        s.flags = host::bus::kSenderRoot;
        s.pid = 1;
        return s;
    }
    bool subscribed(const std::u16string& topic) {
        std::lock_guard lock(m_);
        return plain_.count(topic) || verified_.count(topic);
    }
    // Returns a copy, so callers can parse and filter the messages without holding the lock.
    std::vector<Message> sent() {
        std::lock_guard lock(m_);
        return sent_;
    }
    // An empty type selects every broadcast.
    std::vector<Message> broadcasts(const std::u16string& type = {}) {
        std::vector<Message> out;
        for (auto& m : sent())
            if (m.topic == u"core_broadcast" && (type.empty() || m.type() == type)) out.push_back(m);
        return out;
    }
    std::vector<Message> responses() {
        std::vector<Message> out;
        for (auto& m : sent())
            if (m.topic == u"core_response") out.push_back(m);
        return out;
    }
    // Messages recorded before the call count too, so call clear() first to wait for a new one.
    // The predicate runs with m_ held and so walks sent_ directly; broadcasts() would lock m_ a
    // second time.
    bool wait_for_broadcast(const std::u16string& type, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] {
            for (auto& m : sent_)
                if (m.topic == u"core_broadcast" && m.type() == type) return true;
            return false;
        });
    }
    // Forgets the messages but keeps the subscriptions.
    void clear() {
        std::lock_guard lock(m_);
        sent_.clear();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Message> sent_;
    std::map<std::u16string, Callback> plain_;
    std::map<std::u16string, VerifiedCallback> verified_;
};

// Answers each file on a thread of its own: the EICAR text convicts, anything else is
// clean. A gate can hold answers back.
// One DWORD value of the service's "KOL" settings, read through the settings library of
// the staging install folder, for the life of the object.
struct KolSetting {
    const std::u16string name;
    const std::u16string folder = *host::trust::system_path_from_linux(halvo::testing::staging_install_dir());
    static constexpr const char16_t* kKol = u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL";
    KolSetting(std::u16string setting, DWORD value) : name(std::move(setting)) {
        // The size is in bytes and includes the terminating null: a folder of 10 characters gives
        // (10 + 1) * 2 = 22. EXPECT is used because gtest's ASSERT macros return from the
        // function, which a constructor does not allow.
        EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, halvo::kOrbeltInstallSettingsKey, u"Install Dir", REG_SZ,
                                  folder.c_str(), static_cast<DWORD>((folder.size() + 1) * 2)),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKol, name.c_str(), REG_DWORD, &value, 4), ERROR_SUCCESS);
    }
    // Deletes both values instead of restoring earlier ones. Keep one such object alive at a time,
    // since the first to go takes the install folder entry from the others.
    ~KolSetting() {
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kKol, name.c_str());
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, halvo::kOrbeltInstallSettingsKey, u"Install Dir");
    }
};

// A file is recorded on the thread that hands it in and answered on a new one, which waits at the
// gate, reads the content and gives the result to the event. m_ guards the lists and the held
// requests, gate_m_ only the gate, so files can still be handed in while answers are held back.
// Rootkit and background requests are answered by signalling their completion event, at once or
// when a finish call comes.
class FakeQueue final : public halvo::ods_scan_queue {
public:
    ~FakeQueue() override {
        // The gate must open before the joins: a thread still waiting there would never end.
        release();
        // The engine's last reference can go inside one of our own answers: that thread
        // ends on its own (it touches nothing of ours after the answer).
        for (auto& t : threads_) {
            // A thread cannot join itself; std::thread reports that as a deadlock error.
            if (t.get_id() == std::this_thread::get_id())
                t.detach();
            else
                t.join();
        }
    }
    std::uint32_t Start() override { return 0; }
    bool HandleFileEvent(std::shared_ptr<halvo::IFileSensorEvent> event, bool) override {
        // Counted at hand-in, so the total can be complete while the gate still holds every
        // answer.
        ++files;
        const std::u16string path = event->GetObjectPath();
        {
            // The inner scope gives m_ back before on_file runs, so the hook can call paths().
            std::lock_guard lock(m_);
            paths_.push_back(path);
        }
        if (on_file) on_file(path);
        last_initiator = event->GetInitiatorProcessId();
        // The scan queue carries the handing thread's identity to its scanners.
        if (auto who = host::process::thread_impersonation()) {
            // Changed only when the handing thread acts for a user, so last_user keeps the last
            // such uid after files handed in as the service.
            ++files_as_user;
            last_user = who->uid;
        }
        std::lock_guard lock(m_);
        // The thread holds a share of the event, which keeps it alive until it is answered.
        threads_.emplace_back([this, event] {
            {
                std::unique_lock l(gate_m_);
                // The gate's lock is dropped once the thread is through, so released answers run
                // side by side.
                gate_cv_.wait(l, [&] { return open_; });
            }
            // As the engine does: the descriptor a request carries, else the path.
            std::string content;
            // Null when the event does not implement the descriptor interface; that case and a
            // negative descriptor both fall back to the path.
            const auto* held = dynamic_cast<const halvo::IObjectDescriptor*>(event.get());
            if (held && held->GetObjectDescriptor() >= 0) {
                ++files_by_descriptor;
                char buffer[4096];
                // The offset is the amount read so far, and pread leaves the descriptor's own
                // position alone. A 5000-byte file comes as 4096 bytes at 0, then 904 at 4096,
                // then 0 bytes, which ends the loop; an error ends it as well.
                for (ssize_t n; (n = ::pread(held->GetObjectDescriptor(), buffer, sizeof buffer,
                                             static_cast<off_t>(content.size()))) > 0;)
                    content.append(buffer, static_cast<std::size_t>(n));
            } else {
                std::error_code ec;
                auto linux = host::path::to_linux(host::WinPath(event->GetObjectPath()), ec);
                // A file that cannot be opened reads as empty and so gets the same answer as a
                // clean one.
                std::ifstream in(linux.str(), std::ios::binary);
                content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            halvo::ScanResult r;
            if (content.find(eicar()) != std::string::npos) {
                r.reputation = 1;
                r.detection_name = u"EICAR-Test-File";
                r.state = halvo::scan_result_state::DETECTED;
            }
            event->OnFinalScanResult(r);
        });
        return true;
    }
    void set_ods_result_callback(std::function<void(std::shared_ptr<halvo::IFileSensorEvent>)>) override {}
    // The uid the handing thread acts for (the scan queue runs its request as that user),
    // -1 for the service.
    static std::int64_t handing_user() {
        auto who = host::process::thread_impersonation();
        return who ? static_cast<std::int64_t>(who->uid) : -1;
    }
    bool HandleRootkitScanEvent(std::shared_ptr<halvo::RootKitEvent> request) override {
        (request->start ? rootkit_starts : rootkit_cancels)++;
        if (request->start) rootkit_user = handing_user();
        // Only a start is held. A cancel signals its own completion at once and leaves the held
        // start waiting for finish_rootkit.
        if (request->start && hold_rootkit) {
            std::lock_guard lock(m_);
            held_rootkit_ = request;
            return true;
        }
        if (request->completion) ::SetEvent(request->completion);
        return true;
    }
    // With hold_rootkit set, a started rootkit scan runs until this.
    void finish_rootkit() {
        std::lock_guard lock(m_);
        if (held_rootkit_ && held_rootkit_->completion) ::SetEvent(held_rootkit_->completion);
        held_rootkit_.reset();
    }
    std::atomic<bool> hold_rootkit{false};
    bool HandleL2BLScanEvent(std::shared_ptr<halvo::L2BLEvent> action) override {
        // Counted before the refusal check, so refused actions are included.
        ++background_actions;
        // Action 0 is the launch; other actions are never held and report no end.
        if (action->action == 0) launch_user = handing_user();
        if (refuse_background) return false;  // never queued: nothing signals it
        if (action->action == 0 && hold_background) {
            std::lock_guard lock(m_);
            held_launch_ = action;
            return true;
        }
        if (action->action == 0) report_background_finished();
        if (action->completion) ::SetEvent(action->completion);
        return true;
    }
    // With report_background_end set, a launched background scan ends as the service's
    // background scanner ends one: "scan_finished" on the bus before its completion.
    std::atomic<bool> report_background_end{false};
    void report_background_finished() {
        if (!report_background_end) return;
        // Built without a message helper, unlike the progress objects that tests connect to a
        // FakeBus, and begun with no files, so its counts are zero.
        halvo::CODSScanProgress progress;
        progress.BeginScan(u"", 0, u"");
        // The same text FixedTexts returns for id 2001.
        progress.SendScanStatus(static_cast<std::int32_t>(halvo::scan_status_state::finished), u"text 2001");
    }
    std::atomic<bool> refuse_background{false};
    // With hold_background set, a launched background scan runs until this.
    std::atomic<bool> hold_background{false};
    void finish_background() {
        std::lock_guard lock(m_);
        // Keeps the order of the immediate path, the report first and then the completion. With
        // nothing held, the call does nothing.
        if (held_launch_) report_background_finished();
        if (held_launch_ && held_launch_->completion) ::SetEvent(held_launch_->completion);
        held_launch_.reset();
    }
    // Stops only answers that have not yet passed the gate.
    void hold() {
        std::lock_guard l(gate_m_);
        open_ = false;
    }
    // The gate stays open afterwards, so later files are answered without waiting until hold() is
    // called again.
    void release() {
        std::lock_guard l(gate_m_);
        open_ = true;
        gate_cv_.notify_all();
    }
    // Runs for each file on the thread that hands it in (the walk's), before its answer.
    std::function<void(const std::u16string& path)> on_file;
    std::vector<std::u16string> paths() {
        std::lock_guard lock(m_);
        return paths_;
    }
    std::atomic<int> files_by_descriptor{0};
    std::atomic<std::uint32_t> last_initiator{0};
    std::atomic<std::uint32_t> last_user{0};
    std::atomic<int> files_as_user{0};
    std::atomic<std::int64_t> rootkit_user{-2}, launch_user{-2};  // -2: none handed in yet
    std::atomic<int> files{0}, rootkit_starts{0}, rootkit_cancels{0}, background_actions{0};

private:
    std::mutex m_;
    std::vector<std::u16string> paths_;
    // Gains one thread for each file; they are joined only in the destructor.
    std::vector<std::thread> threads_;
    std::shared_ptr<halvo::RootKitEvent> held_rootkit_;
    std::shared_ptr<halvo::L2BLEvent> held_launch_;
    std::mutex gate_m_;
    std::condition_variable gate_cv_;
    bool open_ = true;
};

// Every id yields a predictable text whatever the language argument: 2001 gives "text 2001".
class FixedTexts final : public halvo::shared::KolRuntimeMui {
public:
    FixedTexts() : KolRuntimeMui({}) {}
    std::u16string LoadString(UINT id, DWORD) override { return u"text " + host::text::to_utf16(std::to_string(id)); }
};

}  // namespace ods_test_support
