#include "vscan_module/orqmod.h"

#include "host/bus/identity.h"
#include "host/registry/registry.h"
#include "platform/core/logging.h"
#include "platform/messaging/settings_manager.h"

namespace Orvik {

namespace {

constexpr ETWLogging::LogLevel kNormal = ETWLogging::LevelNormal;
constexpr ETWLogging::LogLevel kError = ETWLogging::LevelError;

bool use_bus_from_registry() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, value = 0, size = sizeof value;
    const LSTATUS rc =
        RegQueryValueExW(key, u"useKolMessagingAPI", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value != 0;
}

std::shared_ptr<SettingsManager> settings_manager(Keelbase::IOCContainer& container) {
    try {
        return container.resolve<SettingsManager>();
    } catch (...) {
        return {};
    }
}

}  // namespace

OrqModImpl::OrqModImpl(std::shared_ptr<Keelbase::IOCContainer> container) : BaseModule(std::move(container)) {
    use_bus_ = use_bus_from_registry();
    if (use_bus_) cached_responses_ = std::make_shared<CoreCachedResponseHandler>(this);
}

OrqModImpl::~OrqModImpl() {
    response_handlers_.clear();
    broadcast_handlers_.clear();
    cached_responses_.reset();
    scan_activity_.reset();
}

bool OrqModImpl::fromService(const Message::Ptr_t& message) {
    auto who = message ? host::bus::sender_of(message->getHeader()) : std::nullopt;
    return who && who->service() == kServiceName;
}

bool OrqModImpl::fromAdministrator(const Message::Ptr_t& message, MODULE_STATUS refusal) {
    if (!message) return false;
    auto who = host::bus::sender_of(message->getHeader());
    if (who && (who->is_admin() || host::bus::is_reserved_service_name(who->service()))) return true;
    const long long uid = who ? static_cast<long long>(who->uid) : -1;
    HALVO_LOG(kError, u"Refused request from a sender that is not an administrator. uid: %lld, request: '%s', status: 0x%.8lX",
              uid, message->getName(), refusal);
    return false;
}

MODULE_STATUS OrqModImpl::subscribeTopic(const char16_t* topic, Handler handler) {
    return subscribe(topic, [this, handler](Message::Ptr_t message) { return (this->*handler)(std::move(message)); });
}

MODULE_STATUS OrqModImpl::initialize() {
    HALVO_LOG(kNormal, u"Initializing Orq module");
    static constexpr struct {
        const char16_t* topic;
        Handler handler;
    } kTopics[] = {
        {u"core_broadcast", &OrqModImpl::notifyKolCoreBroadcast},
        {u"core_response", &OrqModImpl::notifyKolCoreResponse},
    };
    for (const auto& t : kTopics) {
        if (MODULE_STATUS status = subscribeTopic(t.topic, t.handler); status != MODULE_STATUS_SUCCESS) {
            HALVO_LOG(kError, u"BaseModule::subscribe failed. Error: 0x%.8lX", status);
            return status;
        }
    }
    HALVO_LOG(kNormal, u"Orq module initialized successfully");
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS OrqModImpl::start() {
    auto settings = settings_manager(*container());
    if (!settings) {
        HALVO_LOG(kError, u"Error getting the settings Mgr");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    if (scan_activity_) scan_activity_->start();
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS OrqModImpl::stop() {
    if (scan_activity_) scan_activity_->stop();
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS OrqModImpl::notifyKolCoreBroadcast(Message::Ptr_t message) {
    if (!message || message->getUserData().empty()) {
        HALVO_LOG(kError, u"Ignore invalid Kol core broadcast");
        return MODULE_STATUS_DATA_ERROR;
    }
    // Anyone may publish on the topic; only the service's broadcasts count.
    if (!fromService(message)) return MODULE_STATUS_SUCCESS;
    CoreBroadcast broadcast(message->getUserData());
    auto it = broadcast_handlers_.find(broadcast.messageType());
    return it == broadcast_handlers_.end() ? MODULE_STATUS_SUCCESS : it->second->handleBroadcast(broadcast);
}

MODULE_STATUS OrqModImpl::notifyKolCoreResponse(Message::Ptr_t message) {
    if (!message || message->getUserData().empty()) {
        HALVO_LOG(kError, u"Ignore invalid Kol core response");
        return MODULE_STATUS_DATA_ERROR;
    }
    if (!fromService(message)) return MODULE_STATUS_SUCCESS;
    CoreResponse response(message->getUserData());
    auto it = response_handlers_.find(response.senderId());
    return it == response_handlers_.end() ? MODULE_STATUS_SUCCESS : it->second->handleResponse(response);
}

void OrqModImpl::postMessage(MessageParser& record) {
    const std::u16string topic = record.getTopic();
    const std::u16string data = record.toString();
    auto message = Message::create(topic, getName(), data);
    const MODULE_STATUS status = message ? publish(message) : MODULE_STATUS_NO_MEMORY;
    if (status != MODULE_STATUS_SUCCESS)
        HALVO_LOG(kError, u"Failed to publish message. Name: \"'%s'\", data: \"'%s'\"", topic, data);
    else
        HALVO_LOG(kNormal, u"Message published. Name: \"'%s'\", data: \"'%s'\"", topic, data);
}

void OrqModImpl::saveMessage(MessageParser& record, bool is_volatile) {
    auto settings = settings_manager(*container());
    if (!settings) {
        HALVO_LOG(kError, u"Failed to retrieve SettingsManager interface");
        return;
    }
    using namespace std::chrono_literals;
    const std::u16string name = record.getTopic();
    const std::u16string value = record.toString();
    const bool ok = is_volatile ? settings->setVolatileProperty(name, value, 5000ms)
                                : settings->setProperty(name, value, 5000ms);
    if (ok)
        HALVO_LOG(kNormal, u"Successfully saved to SettingsManager. Property: \"'%s'\", value: \"'%s'\", volatile: %d",
                  name, value, is_volatile ? 1 : 0);
    else
        HALVO_LOG(kError, u"Failed to save to SettingsManager. Property: \"'%s'\", value: \"'%s'\", volatile: %d", name,
                  value, is_volatile ? 1 : 0);
}

}  // namespace Orvik
