// The bus interface components use: publish, request with one reply, subscribe by name
// or by pattern of names under an alias, unsubscribe by alias.
//
//     std::shared_ptr<Orvik::Reply> reply;
//     if (bus->request(message, reply, 5000ms) == Orvik::MODULE_STATUS_SUCCESS &&
//         reply->getStatus() == Orvik::Reply::READY)
//         use(reply->getMessage());
//
// Callbacks run on the bus module's threads with no lock of the client held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/messaging/message.h"
#include "platform/messaging/module_status.h"

namespace Orvik {

// The answer to one request.
class Reply {
public:
    enum Status : std::uint32_t {
        READY = 0,       // a reply message is there
        PENDING = 1,     // not yet evaluated
        TIMED_OUT = 2,   // the deadline passed, or the bus reported MODULE_STATUS_TIMEOUT
        DATA_ERROR = 3,  // the reply failed, was empty, or the reply object is unusable
    };

    virtual ~Reply() = default;
    // The stored status, without waiting.
    virtual Status currentStatus() = 0;
    // The reply message when the stored status is READY; empty otherwise.
    virtual Message::Ptr_t getMessage() = 0;
    // While PENDING: waits for the reply up to the deadline (the request's time-out plus
    // one second) and stores the outcome. Returns the stored status.
    virtual Status getStatus() = 0;
    // Waits at most `timeout`; evaluates when the reply is there (also after a stored
    // TIMED_OUT), else leaves the stored status as it was.
    virtual Status waitFor(const std::chrono::milliseconds& timeout) = 0;
};

class MessageBus {
public:
    using Callback = std::function<MODULE_STATUS(Message::Ptr_t)>;
    // Receives the reply object once the reply is in; its result is ignored.
    using ReplyHandler = std::function<void(std::shared_ptr<Reply>)>;

    virtual ~MessageBus() = default;

    virtual MODULE_STATUS publish(Message::Ptr_t message) = 0;
    virtual MODULE_STATUS publishEx(Message::Ptr_t message) = 0;
    // On success the handler is called once when the reply arrives (never when the
    // client is destroyed first); on failure never.
    virtual MODULE_STATUS request(Message::Ptr_t message, ReplyHandler handler,
                                  const std::chrono::milliseconds& timeout) = 0;
    // On success `reply` holds a new reply object; on failure it is left as it was.
    virtual MODULE_STATUS request(Message::Ptr_t message, std::shared_ptr<Reply>& reply,
                                  const std::chrono::milliseconds& timeout) = 0;
    virtual MODULE_STATUS requestEx(Message::Ptr_t message, ReplyHandler handler,
                                    const std::chrono::milliseconds& timeout) = 0;
    virtual MODULE_STATUS requestEx(Message::Ptr_t message, std::shared_ptr<Reply>& reply,
                                    const std::chrono::milliseconds& timeout) = 0;

    virtual MODULE_STATUS subscribe(const std::u16string& name, const std::u16string& alias, Callback callback) = 0;
    virtual MODULE_STATUS subscribe(const std::u16string& name, Callback callback) {
        return subscribe(name, name, std::move(callback));
    }
    // Drops messages stamped with a session other than 0 and the client's own.
    virtual MODULE_STATUS subscribeInSession(const std::u16string& name, const std::u16string& alias,
                                             Callback callback) = 0;
    virtual MODULE_STATUS subscribeInSession(const std::u16string& name, Callback callback) {
        return subscribeInSession(name, name, std::move(callback));
    }
    // An ECMAScript pattern searched in message names (anchors are the pattern's own).
    virtual MODULE_STATUS subscribeFilter(const std::u16string& pattern, const std::u16string& alias,
                                          Callback callback) = 0;
    virtual MODULE_STATUS subscribeFilter(const std::u16string& pattern, Callback callback) {
        return subscribeFilter(pattern, pattern, std::move(callback));
    }
    virtual MODULE_STATUS subscribeFilterInSession(const std::u16string& pattern, const std::u16string& alias,
                                                   Callback callback) = 0;
    virtual MODULE_STATUS subscribeFilterInSession(const std::u16string& pattern, Callback callback) {
        return subscribeFilterInSession(pattern, pattern, std::move(callback));
    }
    // Removes every subscription of the alias. When it returns, no callback of them is
    // running, except the one that called it.
    virtual MODULE_STATUS unsubscribe(const std::u16string& alias) = 0;
};

}  // namespace Orvik
