// Shared by the alert tests: a message bus that answers requests through a script and
// delivers on demand, messages stamped as the broker would, fixed texts, a settings store
// in memory and a sink for the service's log lines.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "host/bus/identity.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "platform/messaging/analytics_transport.h"
#include "platform/messaging/message_bus.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/results/alert_kinds.h"
#include "testing/testing.h"

namespace alert_fakes {

using namespace std::chrono_literals;
using Orvik::Message;
using Orvik::MODULE_STATUS;
using Orvik::MODULE_STATUS_SUCCESS;

// A message as the broker delivers it, from root's service `service` (empty: a plain user).
inline Message::Ptr_t stamped(const std::u16string& name, const std::u16string& data, const std::u16string& sender,
                              std::string service = "alert manager", std::uint32_t uid = 0) {
    // An empty sender becomes "x", so a stamped message goes out with one either way; for a user's
    // answer the tests pass the alert's instance id here.
    auto m = Message::create(name, sender.empty() ? u"x" : sender, data);
    host::bus::SenderIdentity id;
    id.layout = host::bus::kIdentityLayout;
    id.uid = uid;
    id.pid = 1;
    // The flags follow the uid alone: a caller with another uid gets neither root nor admin, even
    // when it passes a service name.
    if (uid == 0) id.flags |= host::bus::kSenderRoot | host::bus::kSenderAdmin;
    if (!service.empty()) {
        // The copy stops at kServiceNameMax bytes and takes no terminator, so a longer name
        // arrives cut.
        std::memcpy(id.service_name, service.data(), std::min(service.size(), host::bus::kServiceNameMax));
        // Without uid 0 the name is filled in but the service flag stays off. That makes a message
        // which merely claims to be the alert manager, for tests that expect it to be ignored.
        if (uid == 0) id.flags |= host::bus::kSenderService;
    }
    host::bus::stamp_identity(m->getHeader(), id);
    return m;
}
// Relies on the defaults of stamped(): service "alert manager" and uid 0, hence the root, admin
// and service flags together. Changing those defaults changes the sender of every scripted manager
// reply.
inline Message::Ptr_t from_manager(const std::u16string& name, const std::u16string& data = u"",
                                   const std::u16string& sender = u"x") {
    return stamped(name, data, sender);
}

// A reply whose outcome is settled when it is built. waitFor ignores its duration and returns at
// once, so a scripted time-out costs a test no real time. The message is handed out only in the
// READY state.
class FixedReply : public Orvik::Reply {
public:
    FixedReply(Status s, Message::Ptr_t m) : status_(s), message_(std::move(m)) {}
    Status currentStatus() override { return status_; }
    Message::Ptr_t getMessage() override { return status_ == READY ? message_ : nullptr; }
    Status getStatus() override { return status_; }
    Status waitFor(const std::chrono::milliseconds&) override { return status_; }

private:
    Status status_;
    Message::Ptr_t message_;
};

// Requests are answered at once by `answer` (no message: no reply, as after a time-out).
class FakeBus : public Orvik::MessageBus {
public:
    // Runs on the requesting thread with mu_ released, so it may call the bus again. Left empty,
    // it makes each accepted request time out.
    std::function<Message::Ptr_t(const Message::Ptr_t&)> answer;
    // Any other value is returned by request() before `answer` runs, and the caller's reply
    // pointer stays untouched: the message could not be sent, as opposed to sent and not answered.
    MODULE_STATUS request_status = MODULE_STATUS_SUCCESS;
    // Any other value makes subscribe() fail without storing the callback, so a later deliver()
    // does not reach it.
    MODULE_STATUS subscribe_status = MODULE_STATUS_SUCCESS;

    // Gives a copy made under the lock, so a test can walk it while other threads go on
    // publishing.
    std::vector<Message::Ptr_t> published() {
        std::lock_guard lock(mu_);
        return published_;
    }
    std::vector<std::u16string> requested() {
        std::lock_guard lock(mu_);
        return requested_;
    }
    std::size_t subscriptions() {
        std::lock_guard lock(mu_);
        return subs_.size();
    }
    // Calls every subscription of exactly this name.
    void deliver(const std::u16string& name, const Message::Ptr_t& m) {
        // The callbacks are copied under the lock and called after it is released, because mu_ is
        // not recursive and a callback that subscribes or unsubscribes would otherwise deadlock.
        // In return, a callback may still run shortly after another thread has removed its alias.
        std::vector<Callback> targets;
        {
            std::lock_guard lock(mu_);
            for (auto& [alias, sub] : subs_)
                if (sub.first == name) targets.push_back(sub.second);
        }
        for (auto& cb : targets) cb(m);
    }
    // Names subscribed to, in no order.
    std::vector<std::u16string> subscribed_names() {
        std::lock_guard lock(mu_);
        std::vector<std::u16string> out;
        for (auto& [alias, sub] : subs_) out.push_back(sub.first);
        return out;
    }

    // Only records the message. Nothing published reaches a subscriber; a test has to pass it to
    // deliver() itself.
    MODULE_STATUS publish(Message::Ptr_t m) override {
        std::lock_guard lock(mu_);
        published_.push_back(m);
        return MODULE_STATUS_SUCCESS;
    }
    MODULE_STATUS publishEx(Message::Ptr_t m) override { return publish(m); }
    // The callback form is refused, so code tested on this bus has to use the form that returns a
    // Reply.
    MODULE_STATUS request(Message::Ptr_t, ReplyHandler, const std::chrono::milliseconds&) override {
        return Orvik::MODULE_STATUS_NOT_SUPPORTED;
    }
    MODULE_STATUS request(Message::Ptr_t m, std::shared_ptr<Orvik::Reply>& reply,
                          const std::chrono::milliseconds&) override {
        {
            // The lock covers only the list: `answer` runs below and may call published(),
            // subscribe() or deliver(), which take mu_ again. The name is noted before
            // request_status is looked at, so requested() includes refused requests.
            std::lock_guard lock(mu_);
            requested_.push_back(m->getName());
        }
        if (request_status != MODULE_STATUS_SUCCESS) return request_status;
        Message::Ptr_t r = answer ? answer(m) : nullptr;
        // No answer still means a successful request: the caller gets a reply object in the
        // TIMED_OUT state, not an error code and not a null pointer.
        reply = std::make_shared<FixedReply>(r ? Orvik::Reply::READY : Orvik::Reply::TIMED_OUT, r);
        return MODULE_STATUS_SUCCESS;
    }
    MODULE_STATUS requestEx(Message::Ptr_t m, ReplyHandler h, const std::chrono::milliseconds& t) override {
        return request(m, h, t);
    }
    MODULE_STATUS requestEx(Message::Ptr_t m, std::shared_ptr<Orvik::Reply>& r,
                            const std::chrono::milliseconds& t) override {
        return request(m, r, t);
    }
    MODULE_STATUS subscribe(const std::u16string& name, const std::u16string& alias, Callback cb) override {
        if (subscribe_status != MODULE_STATUS_SUCCESS) return subscribe_status;
        std::lock_guard lock(mu_);
        // The alias is the key. A second subscription under the same alias replaces the first,
        // while one name under two aliases is called twice by deliver().
        subs_[alias] = {name, std::move(cb)};
        return MODULE_STATUS_SUCCESS;
    }
    MODULE_STATUS subscribeInSession(const std::u16string& n, const std::u16string& a, Callback cb) override {
        // The fake knows no sessions, so this is a plain subscription and deliver() finds it by
        // name like the others.
        return subscribe(n, a, std::move(cb));
    }
    MODULE_STATUS subscribeFilter(const std::u16string&, const std::u16string&, Callback) override {
        return Orvik::MODULE_STATUS_NOT_SUPPORTED;
    }
    MODULE_STATUS subscribeFilterInSession(const std::u16string&, const std::u16string&, Callback) override {
        return Orvik::MODULE_STATUS_NOT_SUPPORTED;
    }
    MODULE_STATUS unsubscribe(const std::u16string& alias) override {
        std::lock_guard lock(mu_);
        // An unknown alias also reports success, so removing a subscription twice goes unnoticed.
        subs_.erase(alias);
        return MODULE_STATUS_SUCCESS;
    }

private:
    std::mutex mu_;
    std::vector<Message::Ptr_t> published_;
    std::vector<std::u16string> requested_;
    // From alias to the subscribed name and its callback.
    std::map<std::u16string, std::pair<std::u16string, Callback>> subs_;
};

// A manager's answers for the fake bus: GetId gives `instance`, Show gives `show_reply`
// ("Queued", "Suppressed", ...; empty: no reply) for that instance.
struct ScriptedManager {
    // Every GetId gets this same id, so alerts shown one after another in a test share it.
    std::u16string instance = u"11111111-2222-3333-4444-555555555555";
    std::u16string show_reply = u"Queued";
    // Called before the reply is chosen, so it sees the Show request even when show_reply is empty
    // and the request times out.
    std::function<void(const Message::Ptr_t& show)> on_show;

    // The function keeps a pointer to this object, which must stay in place as long as the bus may
    // use it. The fields are read at each request, so a test can change show_reply between two
    // alerts.
    std::function<Message::Ptr_t(const Message::Ptr_t&)> script() {
        return [this](const Message::Ptr_t& m) -> Message::Ptr_t {
            const std::u16string& n = m->getName();
            if (n == u"AlertManager.Alert.GetId") return from_manager(n, instance);
            const std::u16string show = u"AlertManager.Alert.Show.";
            if (n.starts_with(show)) {
                if (on_show) on_show(m);
                if (show_reply.empty()) return nullptr;
                const std::u16string rest = n.substr(show.size());
                // Only the part after the last dot is dropped, since the alert type may contain
                // dots itself. "AlertManager.Alert.Show.a.b.7" leaves the rest "a.b.7" and the
                // type "a.b", and is answered with "AlertManager.Alert.a.b.Queued." and the
                // instance.
                const std::u16string id = rest.substr(0, rest.rfind(u'.'));
                return from_manager(u"AlertManager.Alert." + id + u"." + show_reply + u"." + instance);
            }
            return nullptr;
        };
    }
};

// The texts "T<id>", and the ransom-guard body with all three placeholders.
class FixedTexts : public halvo::detail::alert_texts {
public:
    // An id that is not in the map reads as "T" and its number, so a test can tell from the shown
    // alert which text id went into which field.
    std::map<UINT, std::u16string> texts{{2102, u"<p>{program} changed {file}. <a href={xrg_link}>?</a></p>"}};
    std::u16string LoadStringW(UINT id) override {
        auto it = texts.find(id);
        return it != texts.end() ? it->second : u"T" + host::text::to_utf16(std::to_string(id));
    }
};

// The service's log lines while it lives.
class KolLines {
public:
    // The sink holds a pointer to this object and may be called from several threads, hence the
    // lock around the lines.
    KolLines() {
        halvo::kol_log::set_sink([this](DWORD level, std::u16string_view text) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(level, std::u16string(text));
        });
    }
    // Clears the sink and does not put back an earlier one: after an inner KolLines ends, an outer
    // one gets no further lines.
    ~KolLines() { halvo::kol_log::set_sink(nullptr); }
    bool has(std::u16string_view part) {
        std::lock_guard lock(mu_);
        for (auto& [level, text] : lines_)
            if (text.find(part) != std::u16string::npos) return true;
        return false;
    }
    std::string dump() {
        std::lock_guard lock(mu_);
        std::string out;
        for (auto& [level, text] : lines_) out += std::to_string(level) + " " + host::text::to_utf8(text) + "\n";
        return out;
    }

private:
    std::mutex mu_;
    std::vector<std::pair<DWORD, std::u16string>> lines_;
};

// Analytics events kept in memory instead of going to the telemetry server, while it lives.
class AnalyticsCapture {
public:
    struct Transport : Orvik::Analytics::internal::CBaseTransport {
        Transport() : CBaseTransport(u"capture", 1) {}
        bool Connect() override { return true; }
        bool Send(const Orvik::Analytics::Dimensions& d) override {
            std::lock_guard lock(mu);
            events.push_back(d);
            return true;
        }
        void Disconnect() override {}
        std::mutex mu;
        std::vector<Orvik::Analytics::Dimensions> events;
    };
    // Keeps the transports it replaces so that the destructor can put them back. Nested captures
    // must therefore end in the reverse order of their creation.
    AnalyticsCapture() : transport_(std::make_shared<Transport>()) {
        old_ = Orvik::Analytics::setDefaultTransports({transport_});
    }
    ~AnalyticsCapture() { Orvik::Analytics::setDefaultTransports(old_); }
    std::vector<Orvik::Analytics::Dimensions> events() {
        std::lock_guard lock(transport_->mu);
        return transport_->events;
    }

private:
    std::shared_ptr<Transport> transport_;
    std::vector<std::shared_ptr<Orvik::Analytics::internal::ITransport>> old_;
};

// Integer settings in memory; absent names read as missing.
class MemorySettings final : public halvo::settings_fetcher {
public:
    // 64 bits wide so that signed and unsigned 32-bit values both fit unchanged. 4000000000
    // written by set_ulong stays positive here and in get_ulong, while get_int would read it as
    // -294967296.
    std::map<std::u16string, std::int64_t> values;

    bool is_ready() const override { return true; }
    std::error_code status() const override { return {}; }
    // Strings, booleans and lists read as an absent integer does, whatever the name, and writing
    // them fails with E_FAIL. Code that stores such a setting cannot be tested with this class.
    halvo::fetch_result<std::u16string> get_string(const std::u16string&) const override { return {}; }
    halvo::fetch_result<std::int32_t> get_int(const std::u16string& n) const override {
        auto it = values.find(n);
        if (it == values.end()) return {};
        return {0, static_cast<std::int32_t>(it->second)};
    }
    halvo::fetch_result<std::uint32_t> get_ulong(const std::u16string& n) const override {
        auto it = values.find(n);
        if (it == values.end()) return {};
        return {0, static_cast<std::uint32_t>(it->second)};
    }
    halvo::fetch_result<bool> get_bool(const std::u16string&) const override { return {}; }
    HRESULT for_each_string(const std::u16string&, const std::function<void(const std::u16string&)>&) const override {
        return E_FAIL;
    }
    halvo::fetch_result<std::vector<std::u16string>> get_string_list(const std::u16string&) const override { return {}; }
    HRESULT set_string(const std::u16string&, const std::u16string&) override { return E_FAIL; }
    // Writes go to the map the tests read, so a test can check what the code stored as well as
    // prepare what it will find.
    HRESULT set_int(const std::u16string& n, std::int32_t v) override {
        values[n] = v;
        return S_OK;
    }
    HRESULT set_ulong(const std::u16string& n, std::uint32_t v) override {
        values[n] = v;
        return S_OK;
    }
    HRESULT set_bool(const std::u16string&, bool) override { return E_FAIL; }
    HRESULT set_string_list(const std::u16string&, const std::vector<std::u16string>&) override { return E_FAIL; }
};

}  // namespace alert_fakes
