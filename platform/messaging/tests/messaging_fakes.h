// Shared by the messaging tests: a watcher of the framework's log lines, a bus module
// shim that records calls and delivers on demand, and process queries with fixed answers.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "host/bus/identity.h"
#include "host/text/utf.h"
#include "platform/messaging/message_bus_client.h"
#include "platform/messaging/messaging_log.h"

namespace messaging_fakes {

using namespace std::chrono_literals;

inline std::string utf8(std::u16string_view s) { return host::text::to_utf8(s); }

// The framework's log lines while it lives.
class LogWatch {
public:
    // The observer captures this object, which therefore has to stay in place until the destructor
    // removes the observer. Use one watch at a time: the destructor sets null and does not restore
    // an earlier observer.
    LogWatch() {
        Orvik::detail::setLogObserver([this](const Orvik::detail::LogLine& l) {
            std::lock_guard lock(mu_);
            lines_.push_back(l);
        });
    }
    ~LogWatch() { Orvik::detail::setLogObserver(nullptr); }
    std::vector<Orvik::detail::LogLine> lines() {
        // Returns a copy made under the lock, so the searches below can walk it while other
        // threads go on logging.
        std::lock_guard lock(mu_);
        return lines_;
    }
    // Lines whose text contains `part`.
    std::vector<Orvik::detail::LogLine> with(std::u16string_view part) {
        std::vector<Orvik::detail::LogLine> out;
        for (auto& l : lines())
            if (l.text.find(part) != std::u16string::npos) out.push_back(l);
        return out;
    }
    // Compares the whole text, so a line that merely contains it does not count; use with() for
    // that.
    bool has(std::u16string_view exact) {
        for (auto& l : lines())
            if (l.text == exact) return true;
        return false;
    }
    std::string dump() {
        std::string out;
        for (auto& l : lines()) out += std::to_string(l.level) + " " + utf8(l.function) + ": " + utf8(l.text) + "\n";
        return out;
    }
    // Lets a test check only the lines logged from here on.
    void clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }

private:
    std::mutex mu_;
    std::vector<Orvik::detail::LogLine> lines_;
};

// A shim that records what the client asks of the module.
class FakeShim : public Orvik::MessageBusShim {
public:
    struct Published {
        Orvik::Message::Ptr_t message;
        // Flags and route are copied at the time of the call, because the message is shared and
        // its header may change afterwards.
        std::uint32_t flags = 0;
        std::uint64_t route = 0;
        bool second_form = false;
    };
    struct Requested {
        Orvik::Message::Ptr_t message;
        std::uint64_t index = 0;
        // answer() casts this to a ReplyCallbackObject, so it must point to one that is still
        // alive when the answer is given.
        void* context = nullptr;
        std::chrono::milliseconds timeout{0};
        bool second_form = false;
    };
    struct Subscribed {
        std::uint32_t id;
        std::u16string text;
        // deliver() casts this to a DeliveryCallback, which must outlive the subscription.
        void* context;
        bool pattern;
    };

    std::mutex mu;
    std::vector<Published> published;
    std::vector<Requested> requested;
    std::vector<Subscribed> subscribed;
    std::vector<std::uint32_t> unsubscribed;
    int unregistered = 0;
    // Each publish takes one status from the front, even when its message is null. With one
    // failure queued, the first publish fails and the second succeeds.
    std::deque<Orvik::MODULE_STATUS> publish_results;  // then success
    Orvik::MODULE_STATUS request_result = Orvik::MODULE_STATUS_SUCCESS;
    bool refuse_subscriptions = false;
    // Starts at 1 because add() returns 0 for a refused subscription.
    std::uint32_t next_id = 1;

    Orvik::MODULE_STATUS publish(Orvik::Message::Ptr_t m, bool second) override {
        std::lock_guard lock(mu);
        // Recorded before the result is chosen, so a publish that is told to fail still appears in
        // the list.
        if (m) published.push_back({m, m->getHeader()->flags, m->getHeader()->reply_route, second});
        if (publish_results.empty()) return Orvik::MODULE_STATUS_SUCCESS;
        auto s = publish_results.front();
        publish_results.pop_front();
        return s;
    }
    Orvik::MODULE_STATUS request(Orvik::Message::Ptr_t m, std::uint64_t index, void* ctx,
                                 std::chrono::milliseconds timeout, bool second) override {
        std::lock_guard lock(mu);
        // Kept whatever request_result says, so a failing request can be inspected too.
        requested.push_back({m, index, ctx, timeout, second});
        return request_result;
    }
    Orvik::MODULE_STATUS unregisterReplyCallback() override {
        std::lock_guard lock(mu);
        ++unregistered;
        return Orvik::MODULE_STATUS_SUCCESS;
    }
    std::uint32_t subscribe(const std::u16string& name, void* ctx) override { return add(name, ctx, false); }
    std::uint32_t subscribeFilter(const std::u16string& pattern, void* ctx) override { return add(pattern, ctx, true); }
    Orvik::MODULE_STATUS unsubscribe(std::uint32_t id) override {
        std::lock_guard lock(mu);
        unsubscribed.push_back(id);
        // Removes the live entry, while the list of unsubscribed ids keeps growing. An unknown id
        // is noted and still reported as a success.
        std::erase_if(subscribed, [&](const Subscribed& s) { return s.id == id; });
        return Orvik::MODULE_STATUS_SUCCESS;
    }

    // Delivers a message to every live subscription whose text is `text`; the statuses.
    std::vector<Orvik::MODULE_STATUS> deliver(const std::u16string& text, Orvik::Message::Ptr_t m) {
        // Contexts are gathered under the lock and called after it is released: a callback that
        // publishes or subscribes locks the same non-recursive mutex and would otherwise deadlock.
        // Patterns are not evaluated, so a pattern subscription is reached by passing the
        // pattern's own text.
        std::vector<void*> contexts;
        {
            std::lock_guard lock(mu);
            for (auto& s : subscribed)
                if (s.text == text) contexts.push_back(s.context);
        }
        std::vector<Orvik::MODULE_STATUS> out;
        for (void* c : contexts) out.push_back((*static_cast<Orvik::DeliveryCallback*>(c))(m));
        return out;
    }
    // Answers the request with this index as the module would.
    Orvik::MODULE_STATUS answer(std::uint64_t index, Orvik::Message::Ptr_t reply, Orvik::MODULE_STATUS status) {
        void* ctx = nullptr;
        {
            std::lock_guard lock(mu);
            // If several requests share the index, the latest one wins.
            for (auto& r : requested)
                if (r.index == index) ctx = r.context;
            // An index that nobody asked for goes to the newest request's callback, which lets a
            // test send a reply with a wrong index. At least one request with a context must have
            // been made, since the pointer is then dereferenced.
            if (!ctx && !requested.empty()) ctx = requested.back().context;
        }
        return (*static_cast<Orvik::ReplyCallbackObject*>(ctx))(index, reply, status);
    }
    std::size_t live_subscriptions() {
        std::lock_guard lock(mu);
        return subscribed.size();
    }

private:
    std::uint32_t add(const std::u16string& text, void* ctx, bool pattern) {
        std::lock_guard lock(mu);
        if (refuse_subscriptions) return 0;
        subscribed.push_back({next_id, text, ctx, pattern});
        // Returns the id just stored and then advances, so ids run 1, 2, 3; a refusal uses none
        // up.
        return next_id++;
    }
};

class FakeProcess : public Orvik::ProcessAPI {
public:
    explicit FakeProcess(std::optional<DWORD> session) : session_(session) {}
    DWORD GetCurrentProcessId() override { return 4242; }
    BOOL ProcessIdToSessionId(DWORD, DWORD* session) override {
        // Without a session the query fails and leaves the output untouched, which is how a test
        // simulates a failed lookup.
        if (!session_) return FALSE;
        *session = *session_;
        return TRUE;
    }

private:
    std::optional<DWORD> session_;
};

// A client over a fake shim with a fixed session.
struct FakeBusClient {
    // Must stay declared before client: members are initialised in order, and the client's
    // constructor is given this shim. Tests keep using it to inspect calls and deliver messages.
    std::shared_ptr<FakeShim> shim = std::make_shared<FakeShim>();
    std::unique_ptr<Orvik::MessageBusClient> client;
    explicit FakeBusClient(std::optional<DWORD> session = 0)
        : client(std::make_unique<Orvik::MessageBusClient>(shim, std::make_shared<FakeProcess>(session))) {}
};

// A message as the broker would deliver it: stamped with a sender's identity.
inline Orvik::Message::Ptr_t stamped(const std::u16string& name, const std::u16string& data, std::string service,
                                     std::uint32_t uid = 0, std::uint32_t session = 0) {
    auto m = Orvik::Message::create(name, u"sender", data);
    host::bus::SenderIdentity id;
    id.layout = host::bus::kIdentityLayout;
    id.uid = uid;
    id.pid = 1;
    id.session_id = session;
    // Uid 0 is marked as both root and administrator; other users get neither flag.
    if (uid == 0) id.flags |= host::bus::kSenderRoot | host::bus::kSenderAdmin;
    if (!service.empty()) {
        // Longer names are cut to kServiceNameMax bytes, so the copy stays within that limit.
        std::memcpy(id.service_name, service.data(), std::min(service.size(), host::bus::kServiceNameMax));
        // A service name under another uid is still written, but without the service flag, so
        // tests can build a sender that has a name only.
        if (uid == 0) id.flags |= host::bus::kSenderService;
    }
    host::bus::stamp_identity(m->getHeader(), id);
    // The session is kept twice, in the stamped identity and in the header's extension, and both
    // get the same value here.
    m->getHeader()->extension.session_id = session;
    return m;
}

}  // namespace messaging_fakes
