/*
 * Keeps the handlers for the served topics alive from Initialise to Shutdown. Initialise takes
 * both bus ends from the component manager, unless the constructor was given them, and asks
 * MessageHandler::GetInstance for a handler per topic. Shutdown unsubscribes before it frees the
 * handlers, because their callbacks point into them; the destructor runs it as well.
 */
#include "service/onaccess/message_manager.h"

#include "service/ComponentManager/kol_log.h"

namespace halvo {

const std::vector<std::u16string>& MessageManager::topics() {
    static const std::vector<std::u16string> list = {kScanFileTopic, u"Settings Manager Update"};
    return list;
}

MessageManager::MessageManager(std::shared_ptr<IMessageBusSubscriber> subscriber,
                               std::shared_ptr<IMessageBusPublisher> publisher)
    : subscriber_(std::move(subscriber)), publisher_(std::move(publisher)), given_(true) {}

MessageManager::~MessageManager() { Shutdown(); }

bool MessageManager::Initialise(ManagerRef manager) {
    if (!given_) {
        std::shared_ptr<IComponentManager> m = manager.lock();
        if (!m) m = ComponentManager::Instance();
        if (!m) {
            KOL_LOG(4, u"Failed to initialise message manager, no component manager");
            return false;
        }
        subscriber_ = get_typed_component<IMessageBusSubscriber>(kSubscriberComponent, *m);
        if (!subscriber_) {
            KOL_LOG(4, u"Failed to initialise message manager, no message bus subscriber component");
            return false;
        }
        publisher_ = get_typed_component<IMessageBusPublisher>(kPublisherComponent, *m);
        if (!publisher_) {
            KOL_LOG(4, u"Failed to initialise message manager, no message bus publisher component");
            return false;
        }
    }
    handlers_.clear();
    handlers_.reserve(2);
    // A topic whose handler cannot be made is skipped and Initialise still succeeds, so handlers()
    // may be shorter than topics().
    for (const auto& topic : topics())
        if (auto h = MessageHandler::GetInstance(topic, subscriber_, publisher_)) handlers_.push_back(std::move(h));
    return true;
}

void MessageManager::Shutdown() {
    // The subscriber is null if Initialise never fetched one; there is nothing to unsubscribe
    // then.
    if (subscriber_)
        for (const auto& topic : topics()) subscriber_->Unsubscribe(topic);
    handlers_.clear();
}

namespace {
const RegisterComponent<MessageManager> kRegisterMessageManager(kMessageManagerComponent);
}  // namespace

}  // namespace halvo
