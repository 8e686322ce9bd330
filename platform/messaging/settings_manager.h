// The client of the platform's settings manager, a service reached only over the bus.
// Typed get, set and remove calls become one bus request each, with a JSON body, and
// block until the answer is in or the time-out plus one second has passed; change
// notices of the service reach the caller's callbacks.
//
//     auto settings = Orvik::SettingsManagerClient::getInstance();
//     std::uint32_t v = 0;
//     if (settings && settings->getProperty(u"ScanLimit", v, 5000ms)) use(v);
//
// Answers and notices count only when the bus vouches that they come from the settings
// manager itself (the service name "settings manager", which only root may claim).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/messaging/message_bus.h"

namespace Orvik {

class JSONFormatter;

class SettingsManager {
public:
    using Timeout = std::chrono::milliseconds;
    using StatusMap = std::unordered_map<std::u16string, bool>;
    using ValueMap = std::unordered_map<std::u16string, std::u16string>;
    using NameCallback = std::function<void(const std::u16string& name)>;
    using NameValueCallback = std::function<void(const std::u16string& name, const std::u16string& value)>;

    virtual ~SettingsManager() = default;

    // Persistent sets. Numbers travel as text: a double with 16 significant digits.
    virtual bool setProperty(const std::u16string& name, double value, const Timeout& timeout) = 0;
    virtual bool setProperty(const std::u16string& name, std::uint32_t value, const Timeout& timeout) = 0;
    virtual bool setProperty(const std::u16string& name, std::uint64_t value, const Timeout& timeout) = 0;
    virtual bool setProperty(const std::u16string& name, std::int64_t value, const Timeout& timeout) = 0;
    virtual bool setProperty(const std::u16string& name, std::int32_t value, const Timeout& timeout) = 0;
    virtual bool setProperty(const std::u16string& name, bool value, const Timeout& timeout) = 0;
    virtual bool setProperty(const std::u16string& name, const char16_t* value, const Timeout& timeout) = 0;
    virtual bool setProperty(const std::u16string& name, const std::u16string& value, const Timeout& timeout) = 0;
    virtual StatusMap setProperties(const ValueMap& values, const Timeout& timeout) = 0;
    // Volatile sets. A double travels with six decimals ("%f").
    virtual bool setVolatileProperty(const std::u16string& name, double value, const Timeout& timeout) = 0;
    virtual bool setVolatileProperty(const std::u16string& name, std::uint32_t value, const Timeout& timeout) = 0;
    virtual bool setVolatileProperty(const std::u16string& name, std::uint64_t value, const Timeout& timeout) = 0;
    virtual bool setVolatileProperty(const std::u16string& name, std::int64_t value, const Timeout& timeout) = 0;
    virtual bool setVolatileProperty(const std::u16string& name, std::int32_t value, const Timeout& timeout) = 0;
    virtual bool setVolatileProperty(const std::u16string& name, bool value, const Timeout& timeout) = 0;
    virtual bool setVolatileProperty(const std::u16string& name, const char16_t* value, const Timeout& timeout) = 0;
    virtual bool setVolatileProperty(const std::u16string& name, const std::u16string& value,
                                     const Timeout& timeout) = 0;
    virtual StatusMap setVolatileProperties(const ValueMap& values, const Timeout& timeout) = 0;
    // Gets. The out variable is written only on success; a text that does not convert
    // to the type (a sign on an unsigned value, a number out of range) fails.
    virtual bool getProperty(const std::u16string& name, double& value, const Timeout& timeout) = 0;
    virtual bool getProperty(const std::u16string& name, std::uint32_t& value, const Timeout& timeout) = 0;
    virtual bool getProperty(const std::u16string& name, std::uint64_t& value, const Timeout& timeout) = 0;
    virtual bool getProperty(const std::u16string& name, std::int64_t& value, const Timeout& timeout) = 0;
    virtual bool getProperty(const std::u16string& name, std::int32_t& value, const Timeout& timeout) = 0;
    virtual bool getProperty(const std::u16string& name, bool& value, const Timeout& timeout) = 0;
    virtual bool getProperty(const std::u16string& name, std::u16string& value, const Timeout& timeout) = 0;
    virtual StatusMap getProperties(const std::vector<std::u16string>& names, ValueMap& values,
                                    const Timeout& timeout) = 0;
    // Every property under the prefixes; names outside them are not taken.
    virtual bool getPropertiesByPrefix(const std::vector<std::u16string>& prefixes, ValueMap& values,
                                       const Timeout& timeout) = 0;
    virtual bool getPropertiesByPrefix(const std::u16string& prefix, ValueMap& values, const Timeout& timeout) = 0;
    virtual bool removeProperty(const std::u16string& name, const Timeout& timeout) = 0;
    virtual StatusMap removeProperties(const std::vector<std::u16string>& names, const Timeout& timeout) = 0;
    virtual StatusMap removePropertiesByPrefix(const std::vector<std::u16string>& prefixes,
                                               const Timeout& timeout) = 0;
    // The status the service gave the prefix itself.
    virtual bool removePropertiesByPrefix(const std::u16string& prefix, const Timeout& timeout) = 0;

    // Change notices ("SETTINGS_MANAGER_PROPERTY_SET"), for one name or for all.
    virtual bool subscribePropertySet(NameCallback callback, const std::u16string& name) = 0;
    virtual bool subscribePropertySet(NameCallback callback) = 0;
    // "SettingsManager.Notify.Set.<name>" with the new value; an empty name subscribes nothing.
    virtual bool subscribeNotifySet(NameValueCallback callback, const std::u16string& name) = 0;
    virtual bool unsubscribeNotifySet(const std::u16string& name) = 0;
    // "SettingsManager.Notify.Delete.<name>".
    virtual bool subscribeNotifyDelete(NameCallback callback, const std::u16string& name) = 0;
    virtual bool unsubscribeNotifyDelete(const std::u16string& name) = 0;
    // Removal notices ("SETTINGS_MANAGER_PROPERTY_REMOVED").
    virtual bool subscribePropertyRemoved(NameCallback callback, const std::u16string& name) = 0;
    virtual bool subscribePropertyRemoved(NameCallback callback) = 0;
};

class SettingsManagerClient : public SettingsManager {
public:
    // An empty bus makes a bus client of its own (which may throw ModuleException).
    explicit SettingsManagerClient(std::shared_ptr<MessageBus> bus);
    ~SettingsManagerClient() override;
    SettingsManagerClient(const SettingsManagerClient&) = delete;
    SettingsManagerClient& operator=(const SettingsManagerClient&) = delete;

    // A new client with a bus client of its own; empty (and a log line) when it cannot be made.
    static std::unique_ptr<SettingsManager> getInstance();

    bool setProperty(const std::u16string& name, double value, const Timeout& timeout) override;
    bool setProperty(const std::u16string& name, std::uint32_t value, const Timeout& timeout) override;
    bool setProperty(const std::u16string& name, std::uint64_t value, const Timeout& timeout) override;
    bool setProperty(const std::u16string& name, std::int64_t value, const Timeout& timeout) override;
    bool setProperty(const std::u16string& name, std::int32_t value, const Timeout& timeout) override;
    bool setProperty(const std::u16string& name, bool value, const Timeout& timeout) override;
    bool setProperty(const std::u16string& name, const char16_t* value, const Timeout& timeout) override;
    bool setProperty(const std::u16string& name, const std::u16string& value, const Timeout& timeout) override;
    StatusMap setProperties(const ValueMap& values, const Timeout& timeout) override;
    bool setVolatileProperty(const std::u16string& name, double value, const Timeout& timeout) override;
    bool setVolatileProperty(const std::u16string& name, std::uint32_t value, const Timeout& timeout) override;
    bool setVolatileProperty(const std::u16string& name, std::uint64_t value, const Timeout& timeout) override;
    bool setVolatileProperty(const std::u16string& name, std::int64_t value, const Timeout& timeout) override;
    bool setVolatileProperty(const std::u16string& name, std::int32_t value, const Timeout& timeout) override;
    bool setVolatileProperty(const std::u16string& name, bool value, const Timeout& timeout) override;
    bool setVolatileProperty(const std::u16string& name, const char16_t* value, const Timeout& timeout) override;
    bool setVolatileProperty(const std::u16string& name, const std::u16string& value, const Timeout& timeout) override;
    StatusMap setVolatileProperties(const ValueMap& values, const Timeout& timeout) override;
    bool getProperty(const std::u16string& name, double& value, const Timeout& timeout) override;
    bool getProperty(const std::u16string& name, std::uint32_t& value, const Timeout& timeout) override;
    bool getProperty(const std::u16string& name, std::uint64_t& value, const Timeout& timeout) override;
    bool getProperty(const std::u16string& name, std::int64_t& value, const Timeout& timeout) override;
    bool getProperty(const std::u16string& name, std::int32_t& value, const Timeout& timeout) override;
    bool getProperty(const std::u16string& name, bool& value, const Timeout& timeout) override;
    bool getProperty(const std::u16string& name, std::u16string& value, const Timeout& timeout) override;
    StatusMap getProperties(const std::vector<std::u16string>& names, ValueMap& values,
                            const Timeout& timeout) override;
    bool getPropertiesByPrefix(const std::vector<std::u16string>& prefixes, ValueMap& values,
                               const Timeout& timeout) override;
    bool getPropertiesByPrefix(const std::u16string& prefix, ValueMap& values, const Timeout& timeout) override;
    bool removeProperty(const std::u16string& name, const Timeout& timeout) override;
    StatusMap removeProperties(const std::vector<std::u16string>& names, const Timeout& timeout) override;
    StatusMap removePropertiesByPrefix(const std::vector<std::u16string>& prefixes, const Timeout& timeout) override;
    bool removePropertiesByPrefix(const std::u16string& prefix, const Timeout& timeout) override;

    bool subscribePropertySet(NameCallback callback, const std::u16string& name) override;
    bool subscribePropertySet(NameCallback callback) override;
    bool subscribeNotifySet(NameValueCallback callback, const std::u16string& name) override;
    bool unsubscribeNotifySet(const std::u16string& name) override;
    bool subscribeNotifyDelete(NameCallback callback, const std::u16string& name) override;
    bool unsubscribeNotifyDelete(const std::u16string& name) override;
    bool subscribePropertyRemoved(NameCallback callback, const std::u16string& name) override;
    bool subscribePropertyRemoved(NameCallback callback) override;

    // The handlers of delivered notices; each answers the bus client a status.
    using PropertyFilter = std::function<bool(const std::u16string& name)>;
    static MODULE_STATUS onPropertyNotify(const Message::Ptr_t& message, NameCallback callback, PropertyFilter filter);
    static MODULE_STATUS onPropertyNotifySet(const Message::Ptr_t& message, NameValueCallback callback);
    static MODULE_STATUS onPropertyNotifyDelete(const Message::Ptr_t& message, NameCallback callback);

    // The pattern (and alias) of a Notify subscription: the topic prefix and the name,
    // escaped and anchored at both ends, so that it selects exactly that name's notices.
    static std::u16string notifyPattern(const std::u16string& prefix, const std::u16string& name);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace Orvik
