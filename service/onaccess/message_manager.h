// The message manager ("Message Manager"): serves the service's own requests on the
// message bus through one handler per topic of its list, made from the handler
// registry. The service makes it among its first steps and stops it near the end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/ComponentManager/component.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/onaccess/message_handlers.h"

namespace halvo {

inline constexpr const char16_t* kMessageManagerComponent = u"Message Manager";

class MessageManager final : public IComponent {
public:
    // The topics served, in order.
    static const std::vector<std::u16string>& topics();

    MessageManager() = default;
    // With given bus components (tests); Initialise then fetches none.
    MessageManager(std::shared_ptr<IMessageBusSubscriber> subscriber, std::shared_ptr<IMessageBusPublisher> publisher);
    ~MessageManager() override;

    std::u16string GetName() const override { return kMessageManagerComponent; }
    // Unsubscribes every topic of the list and releases the handlers.
    void Shutdown() override;

    bool Initialize(ManagerRef manager) { return Initialise(manager); }
    bool Initialise(ManagerRef manager = {});

    const std::vector<std::shared_ptr<MessageHandler>>& handlers() const { return handlers_; }

private:
    std::vector<std::shared_ptr<MessageHandler>> handlers_;
    std::shared_ptr<IMessageBusSubscriber> subscriber_;
    std::shared_ptr<IMessageBusPublisher> publisher_;
    bool given_ = false;
};

}  // namespace halvo
