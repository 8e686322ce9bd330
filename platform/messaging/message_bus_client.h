// The program's client of the platform message bus: the one implementation of
// Orvik::MessageBus. Every caller makes its own (getInstance); a client keeps its
// subscriptions by alias and its pending requests, and removes everything it registered
// at the bus module before it goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "host/text/regex.h"
#include "host/win/types.h"
#include "platform/messaging/message_bus.h"
#include "platform/messaging/message_bus_shim.h"

namespace Orvik {

// The process queries the client makes, replaceable in tests. Each forwards to the
// Windows function of its name.
class ProcessAPI {
public:
    virtual ~ProcessAPI() = default;
    virtual DWORD GetCurrentProcessId();
    virtual DWORD GetProcessId(HANDLE process);
    virtual BOOL ProcessIdToSessionId(DWORD process_id, DWORD* session_id);
    virtual HANDLE GetCurrentProcess();
    virtual BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code);
    virtual BOOL CloseHandle(HANDLE handle);
    virtual DWORD GetLastError();
    virtual DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
    virtual HANDLE OpenProcess(ACCESS_MASK access, BOOL inherit, DWORD process_id);
};

class ReplyImpl : public Reply {
public:
    // Deadline: now + time-out + one second.
    ReplyImpl(std::shared_future<Message::Ptr_t> future, std::chrono::milliseconds timeout);

    Status currentStatus() override { return status_; }
    Message::Ptr_t getMessage() override;
    Status getStatus() override;
    Status waitFor(const std::chrono::milliseconds& timeout) override;

    // Waits for the reply up to the deadline and takes it.
    Status getReplyMessage();

private:
    Status status_ = PENDING;
    Message::Ptr_t message_;
    std::shared_future<Message::Ptr_t> future_;
    std::chrono::steady_clock::time_point deadline_;
};

class MessageBusClient : public MessageBus {
public:
    // Loads the bus module (may throw ModuleException).
    MessageBusClient();
    // Either may be empty: no shim means a new MessageBusLib, no process API the default.
    MessageBusClient(std::shared_ptr<MessageBusShim> shim, std::shared_ptr<ProcessAPI> process);
    ~MessageBusClient() override;
    MessageBusClient(const MessageBusClient&) = delete;
    MessageBusClient& operator=(const MessageBusClient&) = delete;

    // A new client, or empty (and a log line) when the bus module cannot be bound.
    static std::unique_ptr<MessageBus> getInstance();

    using MessageBus::request;
    using MessageBus::requestEx;
    using MessageBus::subscribe;
    using MessageBus::subscribeFilter;
    using MessageBus::subscribeFilterInSession;
    using MessageBus::subscribeInSession;

    MODULE_STATUS publish(Message::Ptr_t message) override;
    MODULE_STATUS publishEx(Message::Ptr_t message) override;
    MODULE_STATUS request(Message::Ptr_t message, ReplyHandler handler,
                          const std::chrono::milliseconds& timeout) override;
    MODULE_STATUS request(Message::Ptr_t message, std::shared_ptr<Reply>& reply,
                          const std::chrono::milliseconds& timeout) override;
    MODULE_STATUS requestEx(Message::Ptr_t message, ReplyHandler handler,
                            const std::chrono::milliseconds& timeout) override;
    MODULE_STATUS requestEx(Message::Ptr_t message, std::shared_ptr<Reply>& reply,
                            const std::chrono::milliseconds& timeout) override;
    MODULE_STATUS subscribe(const std::u16string& name, const std::u16string& alias, Callback callback) override;
    MODULE_STATUS subscribeInSession(const std::u16string& name, const std::u16string& alias,
                                     Callback callback) override;
    MODULE_STATUS subscribeFilter(const std::u16string& pattern, const std::u16string& alias,
                                  Callback callback) override;
    MODULE_STATUS subscribeFilterInSession(const std::u16string& pattern, const std::u16string& alias,
                                           Callback callback) override;
    MODULE_STATUS unsubscribe(const std::u16string& alias) override;

    // Direct dispatch of a message the host hands over without the bus: every handler of a
    // name subscription equal to its topic (case-sensitive) and of a pattern subscription
    // matching the whole topic, each with the same message. The handlers are taken under the
    // subscription lock and called after it, so that they may subscribe and unsubscribe; one
    // that throws does not keep the others from running. The first failing status, else
    // success.
    MODULE_STATUS directDispatch(const Message::Ptr_t& message);

    MODULE_STATUS internalPublish(Message::Ptr_t message, bool second_form);
    MODULE_STATUS internalRequest(Message::Ptr_t message, std::shared_ptr<Reply>* reply, ReplyHandler handler,
                                  const std::chrono::milliseconds& timeout, bool second_form);
    // The reply of the request with this index, or its failure (from the bus module).
    MODULE_STATUS replyCallback(std::uint64_t reply_index, const Message::Ptr_t& reply, MODULE_STATUS status);
    // The session-limited form of a callback.
    Callback sessionFilter(Callback callback);

    std::uint32_t sessionId() const { return session_id_; }

private:
    struct NameSubscription {
        std::uint32_t id = 0;
        std::u16string name;
        std::shared_ptr<DeliveryCallback> holder;
    };
    struct PatternSubscription {
        std::uint32_t id = 0;
        std::u16string pattern;
        std::optional<host::text::Regex> compiled;
        std::shared_ptr<DeliveryCallback> holder;
    };
    struct AliasEntry {
        std::list<NameSubscription> names;
        std::list<PatternSubscription> patterns;
    };
    struct PendingReply {
        std::promise<Message::Ptr_t> promise;
        std::function<void()> continuation;
    };

    void forget(AliasEntry& entry);

    std::shared_ptr<MessageBusShim> shim_;
    std::shared_ptr<ProcessAPI> process_;
    std::mutex subscription_mutex_;
    std::unordered_map<std::u16string, AliasEntry> subscriptions_;
    std::uint64_t reply_index_ = 0;
    ReplyCallbackObject reply_callback_;
    std::mutex reply_mutex_;
    std::unordered_map<std::uint64_t, PendingReply> pending_;
    std::uint32_t session_id_ = 0;
};

}  // namespace Orvik
