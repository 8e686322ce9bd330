/*
 * Sends and receives text messages over a process-wide bus client, through publisher and
 * subscriber components that hold it weakly. GlobalConsumerMessageBus owns the current bus, and
 * the component factory hands its bridge to each new component, which locks it when it publishes
 * or subscribes and fails once it is gone. Incoming messages pass a shared gate, which charges the
 * sender's uid against a budget, before a callback runs. ForceShutdown drops the bus and
 * ForceInitialize builds a new one, but existing components stay tied to the old bridge and have
 * to be made again.
 */
#include "service/ComponentManager/consumer_bus.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "host/text/case.h"
#include "host/win/errors.h"
#include "platform/messaging/message.h"
#include "platform/messaging/message_bus_client.h"

namespace halvo {

namespace {

using Bridge = Orvik::MessageBus;
constexpr Orvik::MODULE_STATUS kOk = Orvik::MODULE_STATUS_SUCCESS;

// The client's constructor throws when the bus module cannot be found or bound; the bus
// then stays without a bridge.
std::shared_ptr<Bridge> create_bridge() {
    try {
        return std::make_shared<Orvik::MessageBusClient>();
    } catch (const std::exception& e) {
        KOL_LOG(5, u"Failed to create an instance of the MessageBusClient: '%hs'", e.what());
    } catch (...) {
        KOL_LOG(5, u"Failed to create an instance of the MessageBusClient: unexpected exception");
    }
    return nullptr;
}

// A payload as a log line shows it: its start and its length.
std::u16string excerpt(const std::u16string& payload) {
    // A payload of 300 characters is logged as its first 256 followed by "... (300 characters)";
    // one of 256 or fewer is logged whole.
    constexpr std::size_t kShown = 256;
    if (payload.size() <= kShown) return payload;
    return payload.substr(0, kShown) + host::text::format(u"... (%zu characters)", payload.size());
}

class MessageBusPublisher final : public IMessageBusPublisher {
public:
    MessageBusPublisher(std::weak_ptr<Bridge> bridge, std::u16string name)
        : bridge_(std::move(bridge)), name_(name.empty() ? kPublisherComponent : std::move(name)) {
        KOL_LOG(1, u"Created MessageBusPublisher [%p]", static_cast<const void*>(this));
    }
    ~MessageBusPublisher() override { KOL_LOG(1, u"Destroyed MessageBusPublisher [%p]", static_cast<const void*>(this)); }
    std::u16string GetName() const override { return name_; }
    // Changes no state: the publisher can still send afterwards for as long as the bridge lives.
    void Shutdown() override { KOL_LOG(1, u"Shutdown MessageBusPublisher [%p]", static_cast<const void*>(this)); }
    bool Publish(const std::u16string& type, const std::u16string& payload) override {
        // Locking makes this call a temporary owner, so a shutdown on another thread can't destroy
        // the client in the middle of publish.
        auto bridge = bridge_.lock();
        if (!bridge) {
            KOL_LOG(4, u"No bridge available [%p].", static_cast<const void*>(this));
            return false;
        }
        KOL_LOG(1, u"MESSAGE_BUS SND: FROM: '%s'[%p] TYPE: '%s' PAYLOAD: '%s'.", name_.c_str(),
                static_cast<const void*>(this), type.c_str(), excerpt(payload).c_str());
        auto st = bridge->publish(Orvik::Message::create(type, name_, payload));
        if (st != kOk) {
            KOL_LOG(4, u"Publish of message '%s' failed (%lu).", type.c_str(), st);
            return false;
        }
        return true;
    }

private:
    std::weak_ptr<Bridge> bridge_;
    std::u16string name_;
};

std::atomic<std::uintptr_t> g_alias_counter{0};

// Every subscription of the process answers to one budget per sender: anyone may
// publish to any name, and a flood is parsed (and logged) by whoever listens.
class SenderGate {
public:
    bool admit(const Orvik::Message& m) {
        auto id = host::bus::sender_of(m.getHeader());
        // Returns before the limits are looked at, so neither the payload size nor the rate
        // applies to such a sender.
        if (id && (id->flags & host::bus::kSenderService)) return true;         // a root service
        // Senders without a stamp share the single budget kept under -1.
        const std::int64_t uid = id ? static_cast<std::int64_t>(id->uid) : -1;  // -1: not stamped
        const std::size_t units = m.getUserData().size();
        std::lock_guard lock(mu_);
        // The clock is called with mu_ held, so a replacement clock must not call
        // set_sender_limits or admit, which lock the same mutex.
        const auto now = limits_.clock ? limits_.clock() : std::chrono::steady_clock::now();
        if (senders_.size() > 4096) senders_.clear();  // the oldest spent nothing that matters now
        // A uid seen for the first time starts with a full burst and with last set to now, so the
        // refill below adds nothing to it. For a known uid try_emplace leaves the entry as it was.
        Sender& s = senders_.try_emplace(uid, Sender{limits_.burst, now}).first->second;
        // The division drops the remainder: 1,023 characters cost 1, 1,024 cost 2, and 65,536, the
        // default maximum, cost 65.
        const double cost = 1.0 + static_cast<double>(units / 1024);
        // The time since the sender's last message is paid in before the charge, up to burst. With
        // the defaults, a sender at 0 tokens has 128 again after half a second and the full 1,024
        // after four seconds.
        s.tokens = std::min(limits_.burst, s.tokens + std::chrono::duration<double>(now - s.last).count() *
                                                          limits_.per_second);
        // Moves forward for refused messages too, because their elapsed time has already been paid
        // in above; otherwise the next message would be credited for it twice.
        s.last = now;
        const char16_t* why = nullptr;
        if (units > limits_.max_payload)
            why = u"a payload over the size allowed";
        else if (s.tokens < cost)
            why = u"more than the rate allowed";
        if (why) {
            // The first refusal in a row is logged and the rest are counted, so a flood of
            // messages doesn't become a flood of log lines. The count is reported when a message
            // is next accepted. A refusal takes no tokens.
            if (s.ignored++ == 0)
                KOL_LOG(4, u"Ignoring messages from uid %lld: %s ('%s', %zu characters)",
                        static_cast<long long>(uid), why, m.getName().c_str(), units);
            return false;
        }
        s.tokens -= cost;
        if (s.ignored) {
            KOL_LOG(3, u"Taking messages from uid %lld again; %zu were ignored", static_cast<long long>(uid),
                    s.ignored);
            s.ignored = 0;
        }
        return true;
    }
    SenderLimits replace(SenderLimits limits) {
        std::lock_guard lock(mu_);
        // Without this, token counts earned under the old burst would carry over. Each sender now
        // starts again with the new one.
        senders_.clear();
        std::swap(limits_, limits);
        return limits;
    }

private:
    struct Sender {
        double tokens;
        std::chrono::steady_clock::time_point last;
        std::size_t ignored = 0;
    };
    std::mutex mu_;
    SenderLimits limits_;
    std::unordered_map<std::int64_t, Sender> senders_;
};

SenderGate& sender_gate() {
    static SenderGate gate;
    return gate;
}

// subs_ records what the bus holds for this object: an entry is added after the bus has accepted
// its alias, and Unsubscribe and Shutdown take the alias from there. The list has no lock, so
// calls on one subscriber must not overlap.
class MessageBusSubscriber final : public IMessageBusSubscriber {
public:
    MessageBusSubscriber(std::weak_ptr<Bridge> bridge, std::u16string name)
        : bridge_(std::move(bridge)), name_(name.empty() ? kSubscriberComponent : std::move(name)) {
        KOL_LOG(1, u"Created MessageBusSubscriber [%p]", static_cast<const void*>(this));
    }
    ~MessageBusSubscriber() override {
        // Must run while subs_ still exists, since the aliases in it are the means of removing the
        // handlers. Without it the bus would keep calling back for an object that is gone.
        Shutdown();
        KOL_LOG(1, u"Destroyed MessageBusSubscriber [%p]", static_cast<const void*>(this));
    }
    std::u16string GetName() const override { return name_; }

    bool Subscribe(const std::u16string& type, Callback callback) override {
        // Read before the lambda below moves the callback out. The name belongs to the type
        // information, which lives as long as the program, so the handler can keep the bare
        // pointer.
        const char* target = callback ? callback.target_type().name() : typeid(void).name();
        return subscribe(type, target, [cb = std::move(callback)](const Orvik::Message& m) {
            if (cb) cb(m.getUserData());
        });
    }

    bool SubscribeVerified(const std::u16string& type, VerifiedCallback callback) override {
        const char* target = callback ? callback.target_type().name() : typeid(void).name();
        return subscribe(type, target, [cb = std::move(callback)](const Orvik::Message& m) {
            // The identity comes from the message header, not from getSender(), which is a name
            // the publisher chooses for itself.
            if (cb) cb(host::bus::sender_of(m.getHeader()), m.getUserData());
        });
    }

    bool SubscribeAll(CallbackAll callback) override {
        KOL_LOG(1, u"MESSAGE_BUS SUB ALL [%p] CALLBACK: '%hs'", static_cast<const void*>(this),
                callback ? callback.target_type().name() : typeid(void).name());
        auto bridge = bridge_.lock();
        if (!bridge) {
            KOL_LOG(4, u"No bridge available [%p].", static_cast<const void*>(this));
            return false;
        }
        auto alias = make_alias(u"MessageBusSubscriber::SubscribeAll");
        auto st = bridge->subscribeFilter(u".*", alias, [cb = std::move(callback)](Orvik::Message::Ptr_t m) {
            if (m && cb && sender_gate().admit(*m)) cb(m->getSender(), m->getName(), m->getUserData());
            return kOk;
        });
        if (st != kOk) {
            KOL_LOG(4, u"Subscription to all failed.");
            return false;
        }
        // The fixed text takes the place of a type, so
        // Unsubscribe(u"MessageBusSubscriber::SubscribeAll") finds this entry. No duplicate check
        // is made here: a second SubscribeAll adds a second handler, and each Unsubscribe then
        // removes the oldest one left.
        subs_.push_back({std::move(alias), u"MessageBusSubscriber::SubscribeAll"});
        return true;
    }

    bool Unsubscribe(const std::u16string& type) override {
        KOL_LOG(1, u"MESSAGE_BUS UNSUB: [%p] TYPE: '%s'.", static_cast<const void*>(this), type.c_str());
        auto bridge = bridge_.lock();
        if (!bridge) {
            KOL_LOG(4, u"No bridge available [%p].", static_cast<const void*>(this));
            return false;
        }
        auto it = find(type);
        if (it == subs_.end()) {
            KOL_LOG(2, u"No such subscription [%p]: '%s'.", static_cast<const void*>(this), type.c_str());
            return false;
        }
        // Copied because erase destroys the entry. The entry goes before the bus is asked, so
        // after a failed unsubscribe a second attempt ends at "No such subscription".
        auto alias = it->alias;
        subs_.erase(it);
        auto st = bridge->unsubscribe(alias);
        if (st != kOk) {
            KOL_LOG(4, u"Unsubscribe from '%s' failed (%lu).", type.c_str(), st);
            return false;
        }
        return true;
    }

    // A second call finds the list empty and asks nothing of the bus. The bridge reference is
    // kept, so Subscribe works again afterwards while the bridge lives.
    void Shutdown() override {
        KOL_LOG(1, u"Shutdown MessageBusSubscriber [%p]", static_cast<const void*>(this));
        if (auto bridge = bridge_.lock()) {
            for (auto& s : subs_) bridge->unsubscribe(s.alias);
        } else if (!subs_.empty()) {
            KOL_LOG(4, u"No bridge available [%p].", static_cast<const void*>(this));
        }
        subs_.clear();
    }

private:
    struct Sub {
        std::u16string alias, type;
    };
    bool subscribe(const std::u16string& type, const char* target, std::function<void(const Orvik::Message&)> deliver) {
        KOL_LOG(1, u"MESSAGE_BUS SUB: [%p] TYPE: '%s' CALLBACK: %hs", static_cast<const void*>(this), type.c_str(),
                target);
        auto bridge = bridge_.lock();
        if (!bridge) {
            KOL_LOG(4, u"No bridge available [%p].", static_cast<const void*>(this));
            return false;
        }
        // Types are compared without case, so "KOL.scan_file" is refused while "kol.scan_file" is
        // subscribed. Another subscriber object may still take the same type.
        if (find(type) != subs_.end()) {
            KOL_LOG(4, u"Duplicate subscription type for the same subscriber instance [%p]: '%s'.",
                    static_cast<const void*>(this), type.c_str());
            return false;
        }
        // Captured for its address in the log line; the handler reads nothing else of the
        // subscriber, as all it needs is in the capture.
        const void* self = this;
        auto alias = make_alias(type);
        auto st = bridge->subscribe(
            type, alias, [self, target, deliver = std::move(deliver)](Orvik::Message::Ptr_t m) {
                // The gate comes before the log line, so a refused payload isn't logged here, and
                // the bus is still told success. Each handler asks the gate itself: a message that
                // reaches two subscriptions is charged twice.
                if (!m || !sender_gate().admit(*m)) return kOk;
                KOL_LOG(1, u"MESSAGE_BUS RCV [%p]: FROM: '%s' TYPE: '%s' PAYLOAD: '%s' CALLBACK: '%hs'.",
                        self, m->getSender().c_str(), m->getName().c_str(), excerpt(m->getUserData()).c_str(),
                        target);
                deliver(*m);
                return kOk;
            });
        if (st != kOk) {
            KOL_LOG(4, u"Subscription to '%s' failed.", type.c_str());
            return false;
        }
        subs_.push_back({std::move(alias), type});
        return true;
    }
    std::u16string make_alias(const std::u16string& type) const {
        // The counter gives a different alias each time one subscriber takes the same type: for an
        // object at 0x1000, counts 5 and 6 give 0x1005 and 0x1006. The bus can then remove one
        // subscription without touching another.
        auto mixed = reinterpret_cast<std::uintptr_t>(this) ^ g_alias_counter.fetch_add(1);
        return type + host::text::format(u"[%p]", reinterpret_cast<const void*>(mixed));
    }
    std::vector<Sub>::iterator find(const std::u16string& type) {
        for (auto it = subs_.begin(); it != subs_.end(); ++it)
            if (host::text::equals_nocase(it->type, type)) return it;
        return subs_.end();
    }

    std::weak_ptr<Bridge> bridge_;
    std::u16string name_;
    std::vector<Sub> subs_;
};

class ConsumerMessageBus final : public IMessageBus {
public:
    ConsumerMessageBus() : bridge_(create_bridge()) {}
    std::unique_ptr<IMessageBusPublisher> CreatePublisher(const std::u16string& name) override {
        return std::make_unique<MessageBusPublisher>(bridge_, name);
    }
    std::unique_ptr<IMessageBusSubscriber> CreateSubscriber(const std::u16string& name) override {
        return std::make_unique<MessageBusSubscriber>(bridge_, name);
    }
    // Drops this bus's ownership; components fail to lock their references once any call in
    // progress has let go of the bridge.
    void ReleaseBridge() override { bridge_.reset(); }
    bool has_bridge() const { return bridge_ != nullptr; }
    std::weak_ptr<Bridge> bridge() const { return bridge_; }

private:
    std::shared_ptr<Bridge> bridge_;
};

std::atomic<bool> g_constructed{false};

class GlobalConsumerMessageBus {
public:
    // Construction already tries to create a client, so the first Initialize usually has nothing
    // left to do.
    GlobalConsumerMessageBus() : current_(std::make_shared<ConsumerMessageBus>()) {
        g_constructed = true;
        KOL_LOG(3, u"GlobalConsumerMessageBus constructed");
    }
    ~GlobalConsumerMessageBus() { KOL_LOG(3, u"GlobalConsumerMessageBus destroyed"); }
    void Initialize() {
        std::lock_guard lock(mutex_);
        // A bus whose client could not be created counts as down, so calling Initialize again is
        // the way to retry.
        if (!current_ || !current_->has_bridge()) {
            KOL_LOG(3, u"GlobalConsumerMessageBus::Initialize ok");
            current_ = std::make_shared<ConsumerMessageBus>();
        } else {
            KOL_LOG(1, u"GlobalConsumerMessageBus::Initialize already initialized");
        }
    }
    void Shutdown() {
        KOL_LOG(3, u"GlobalConsumerMessageBus shutdown");
        // Declared before the lock and so destroyed after it: the bus and its client are torn down
        // with mutex_ already released, and a slow or re-entrant teardown can't block bridge().
        std::shared_ptr<ConsumerMessageBus> gone;
        std::lock_guard lock(mutex_);
        gone.swap(current_);
    }
    std::weak_ptr<Bridge> bridge() {
        std::lock_guard lock(mutex_);
        if (!current_) {
            KOL_LOG(1, u"GlobalConsumerMessageBus no bridge");
            return {};
        }
        return current_->bridge();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<ConsumerMessageBus> current_;
};

GlobalConsumerMessageBus& MessageBusInstance() {
    static GlobalConsumerMessageBus instance;
    KOL_LOG(1, u"Get MessageBusInstance %p", static_cast<const void*>(&instance));
    return instance;
}

template <class T>
ComponentResult make_component(ManagerRef manager) {
    (void)manager.lock();
    // The empty name makes the component take its default one. A missing bridge is not an error
    // here: the component is still made, and its publish and subscribe calls return false.
    auto c = std::make_unique<T>(MessageBusInstance().bridge(), u"");
    return {std::error_code(0, std::system_category()), std::move(c)};
}

// The object declared with this type exists for its constructor, which registers both components
// during static initialisation.
struct RegisterConsumerBus {
    RegisterConsumerBus() {
        ComponentFactory::Instance().Register(kPublisherComponent, &make_component<MessageBusPublisher>);
        ComponentFactory::Instance().Register(kSubscriberComponent, &make_component<MessageBusSubscriber>);
    }
} g_register_consumer_bus;

}  // namespace

SenderLimits set_sender_limits(SenderLimits limits) { return sender_gate().replace(std::move(limits)); }

void IMessageBus::ForceInitialize() {
    KOL_LOG(3, u"Forcing intialization...");
    MessageBusInstance().Initialize();
}

void IMessageBus::ForceShutdown() {
    KOL_LOG(3, u"Forcing shutdown...");
    // Checking the flag first avoids constructing the instance, and with it a bus client, just to
    // shut it down.
    if (g_constructed) MessageBusInstance().Shutdown();
}

// Keeps the registrations of this file in every program that links the framework.
void link_consumer_bus() {}

}  // namespace halvo
