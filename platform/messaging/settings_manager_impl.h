// The settings-manager client's inner steps, shared by its request and notice halves.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/messaging/json_formatter.h"
#include "platform/messaging/settings_manager.h"

namespace Orvik {

namespace detail {
// The service name the bus stamps on the settings manager's messages (root only).
inline constexpr std::string_view kSettingsManagerService = "settings manager";
// Whether the bus vouches that the message comes from the settings manager.
bool fromSettingsManager(const Message::Ptr_t& message);
// Who sent a message, for log lines.
std::u16string describeSender(const Message::Ptr_t& message);
}  // namespace detail

class SettingsManagerClient::Impl {
public:
    explicit Impl(std::shared_ptr<MessageBus> bus);

    MessageBus& bus() { return *bus_; }

    // Sends one request with the body's text; the bus client's status.
    MODULE_STATUS send(const std::u16string& topic, JSONFormatter& body, const Timeout& timeout,
                       std::shared_ptr<Reply>& reply);
    // Waits for the reply and parses its payload into `out`; on failure the reply's state
    // goes to `failure` (TIMED_OUT or DATA_ERROR).
    bool getSettingPropertyResponse(const std::shared_ptr<Reply>& reply, JSONFormatter& out,
                                    Reply::Status* failure = nullptr);
    bool getSettingPropertyResponseList(const std::shared_ptr<Reply>& reply, JSONFormatter& out,
                                        Reply::Status* failure = nullptr);
    bool verifyPropertyName(const std::u16string& expected, JSONFormatter& response);
    bool getPropertyValue(JSONFormatter& response, std::u16string& value);
    bool getResponses(JSONFormatter& response, std::vector<JSONFormatter>& out);
    bool tryConvert(const std::function<void()>& conversion);
    bool setProperty(const std::u16string& name, const std::u16string& value, bool is_volatile,
                     const Timeout& timeout);
    StatusMap setProperties(const ValueMap& values, bool is_volatile, const Timeout& timeout);
    bool sendSetPropertiesRequest(JSONFormatter& body, const Timeout& timeout, JSONFormatter& response);
    // A get of names or of prefixes: the request and the answer's entries.
    bool getList(JSONFormatter& body, const Timeout& timeout, std::vector<JSONFormatter>& responses,
                 const char16_t* function);
    // A removal of names or of prefixes; its lines carry the name of the operation.
    StatusMap removeList(JSONFormatter& body, const std::vector<std::u16string>& names, bool by_prefix,
                         const char16_t* refused, const Timeout& timeout, const char16_t* function);

private:
    struct FailureTexts {
        const char16_t* timed_out;
        const char16_t* data_error;
        const char16_t* other;
    };
    bool awaitAnswer(const std::shared_ptr<Reply>& reply, JSONFormatter& out, Reply::Status* failure,
                     const FailureTexts& texts, const char16_t* function);
    bool takeAnswer(const std::shared_ptr<Reply>& reply, JSONFormatter& out, Reply::Status* failure,
                    const char16_t* function);

    const std::shared_ptr<MessageBus> bus_;
};

}  // namespace Orvik
