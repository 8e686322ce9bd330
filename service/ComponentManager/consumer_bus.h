// The consumer bus's two component faces: publish a message type with a text payload;
// subscribe to one type or to all, unsubscribe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/bus/identity.h"

#include "service/ComponentManager/component.h"

namespace halvo {

class IMessageBusPublisher : public IComponent {
public:
    virtual bool Publish(const std::u16string& type, const std::u16string& payload) = 0;
};

class IMessageBusSubscriber : public IComponent {
public:
    using Callback = std::function<void(const std::u16string& payload)>;
    using CallbackAll =
        std::function<void(const std::u16string& sender, const std::u16string& type, const std::u16string& payload)>;
    virtual bool Subscribe(const std::u16string& type, Callback callback) = 0;
    virtual bool SubscribeAll(CallbackAll callback) = 0;
    virtual bool Unsubscribe(const std::u16string& type) = 0;
    // As Subscribe, with the sender's identity as the bus broker verified it (none for a
    // message that no broker stamped), for handlers of commands that check their sender.
    using VerifiedCallback = std::function<void(const std::optional<host::bus::SenderIdentity>& sender,
                                                const std::u16string& payload)>;
    virtual bool SubscribeVerified(const std::u16string& type, VerifiedCallback callback) {
        (void)type;
        (void)callback;
        return false;
    }
};

// What a sender other than a root service may hand this process's subscriptions: a
// message with a payload over max_payload characters is ignored, and so is one past its
// sender's (its uid's) rate. A message costs 1, plus 1 per full 1,024 characters of
// payload; a sender may spend `burst` at once and `per_second` after that.
struct SenderLimits {
    std::size_t max_payload = 64 * 1024;
    double per_second = 256;
    double burst = 1024;
    std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock
};
// Replaces this process's limits, forgetting what senders have spent; returns the old ones.
SenderLimits set_sender_limits(SenderLimits limits);

// A consumer bus instance: one bus client (the bridge) shared by the components made
// while it is up. ForceInitialize brings it up (again after ForceShutdown); components
// made while it is down keep no bridge and refuse every call.
class IMessageBus {
public:
    virtual ~IMessageBus() = default;
    virtual std::unique_ptr<IMessageBusPublisher> CreatePublisher(const std::u16string& name) = 0;
    virtual std::unique_ptr<IMessageBusSubscriber> CreateSubscriber(const std::u16string& name) = 0;
    virtual void ReleaseBridge() = 0;

    static void ForceInitialize();
    static void ForceShutdown();
};

inline constexpr const char16_t* kPublisherComponent = u"Message Bus Publisher Component";
inline constexpr const char16_t* kSubscriberComponent = u"Message Bus Subscriber Component";

}  // namespace halvo
