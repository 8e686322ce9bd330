/*
 * Turns settings-change messages from the bus into callbacks that get a property name, or a name
 * and its value. The subscribe methods hand lambdas to the bus client; an arriving message goes
 * through one of the static handlers, which check the sender and parse the JSON payload before
 * calling back. Two kinds of topic are in use: a fixed one shared by all properties, filtered by
 * name on this side, and one per property, picked out by a pattern. That pattern is also the
 * subscription id, so unsubscribing needs just the name.
 */
#include "platform/messaging/json_formatter.h"
#include "platform/messaging/messaging_log.h"
#include "platform/messaging/settings_manager.h"
#include "platform/messaging/settings_manager_impl.h"

namespace Orvik {
namespace {

constexpr const char16_t* kLog = u"SettingsManagerClient";
constexpr const char16_t* kPropertySet = u"SETTINGS_MANAGER_PROPERTY_SET";
constexpr const char16_t* kPropertyRemoved = u"SETTINGS_MANAGER_PROPERTY_REMOVED";
// The property name follows these prefixes directly: Key is announced under
// SettingsManager.Notify.Set.Key.
constexpr const char16_t* kNotifySet = u"SettingsManager.Notify.Set.";
constexpr const char16_t* kNotifyDelete = u"SettingsManager.Notify.Delete.";

bool is_success(MODULE_STATUS s) { return s == MODULE_STATUS_SUCCESS; }

// Steps 1 to 3 of every handler: the sender, the payload, its name. A status to answer
// with when the notice cannot be read.
std::optional<MODULE_STATUS> read_notice(const Message::Ptr_t& message, JSONFormatter& payload, std::u16string& name) {
    // The sender is checked before the payload is parsed, so text from another process reaches
    // neither the parser nor a callback.
    if (!detail::fromSettingsManager(message)) {
        ORVIK_LOG(detail::kLogWarning, kLog, u"Ignoring a settings notice from an unexpected sender (%ls).",
                  detail::describeSender(message).c_str());
        return MODULE_STATUS_APP_SERVICE_UNAUTHORIZED;
    }
    if (!payload.parse(message->getUserData())) {
        ORVIK_LOG(detail::kLogWarning, kLog, u"Failed to parse setting property data.");
        return MODULE_STATUS_DATA_ERROR;
    }
    if (!payload.getString(u"name", name)) {
        ORVIK_LOG(detail::kLogWarning, kLog, u"Failed to read setting property name.");
        return MODULE_STATUS_DATA_ERROR;
    }
    // No status means that payload and name are both filled in and the handler may go on.
    return std::nullopt;
}

}  // namespace

// Builds a regular expression for exactly one topic. A backslash goes before each character with a
// special meaning, so the name a.b ends the pattern as a\.b$ and its dot matches nothing but a
// dot. Without the closing $ a subscription for Key would also get the notices of Key2.
std::u16string SettingsManagerClient::notifyPattern(const std::u16string& prefix, const std::u16string& name) {
    std::u16string pattern = u"^";
    for (char16_t c : prefix + name) {
        if (std::u16string_view(u"\\^$.*+?()[]{}|/").find(c) != std::u16string_view::npos) pattern += u'\\';
        pattern += c;
    }
    pattern += u'$';
    return pattern;
}

MODULE_STATUS SettingsManagerClient::onPropertyNotify(const Message::Ptr_t& message, NameCallback callback,
                                                      PropertyFilter filter) {
    // With no callback there is nobody to tell, so the message counts as handled without being
    // checked.
    if (!callback) return MODULE_STATUS_SUCCESS;
    JSONFormatter payload;
    std::u16string name;
    if (auto failed = read_notice(message, payload, name)) return *failed;
    // An empty filter lets all names pass. A name the filter turns down is still a success, not an
    // error to report to the bus.
    if (!filter || filter(name)) callback(name);
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS SettingsManagerClient::onPropertyNotifySet(const Message::Ptr_t& message, NameValueCallback callback) {
    if (!callback) return MODULE_STATUS_SUCCESS;
    JSONFormatter payload;
    std::u16string name;
    if (auto failed = read_notice(message, payload, name)) return *failed;
    std::u16string value;
    // The value is read before the callback runs, so a notice without one ends in DATA_ERROR and
    // the callback never sees half a change.
    if (!payload.getString(u"value", value)) {
        ORVIK_LOG(detail::kLogWarning, kLog, u"Failed to read setting value.");
        return MODULE_STATUS_DATA_ERROR;
    }
    callback(name, value);
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS SettingsManagerClient::onPropertyNotifyDelete(const Message::Ptr_t& message, NameCallback callback) {
    if (!callback) return MODULE_STATUS_SUCCESS;
    JSONFormatter payload;
    std::u16string name;
    if (auto failed = read_notice(message, payload, name)) return *failed;
    callback(name);
    return MODULE_STATUS_SUCCESS;
}

namespace {

// A name-filtered subscription to one of the single-property notices.
bool subscribe_filtered(MessageBus& bus, const std::u16string& topic, SettingsManager::NameCallback callback,
                        std::optional<std::u16string> name) {
    // The topic is passed a second time as the subscription id. Callback and name are held by
    // value, because the lambda outlives this call.
    return is_success(bus.subscribe(topic, topic, [callback = std::move(callback), name](Message::Ptr_t m) {
        // No name means all properties; otherwise the comparison is exact, including upper and
        // lower case.
        SettingsManagerClient::PropertyFilter filter = [name](const std::u16string& n) { return !name || n == *name; };
        return SettingsManagerClient::onPropertyNotify(m, callback, filter);
    }));
}

}  // namespace

bool SettingsManagerClient::subscribePropertySet(NameCallback callback, const std::u16string& name) {
    return subscribe_filtered(impl_->bus(), kPropertySet, std::move(callback), name);
}

bool SettingsManagerClient::subscribePropertySet(NameCallback callback) {
    return subscribe_filtered(impl_->bus(), kPropertySet, std::move(callback), std::nullopt);
}

bool SettingsManagerClient::subscribePropertyRemoved(NameCallback callback, const std::u16string& name) {
    return subscribe_filtered(impl_->bus(), kPropertyRemoved, std::move(callback), name);
}

bool SettingsManagerClient::subscribePropertyRemoved(NameCallback callback) {
    return subscribe_filtered(impl_->bus(), kPropertyRemoved, std::move(callback), std::nullopt);
}

bool SettingsManagerClient::subscribeNotifySet(NameValueCallback callback, const std::u16string& name) {
    // An empty name succeeds without subscribing, and unsubscribeNotifySet treats it the same way,
    // so callers can pair the two calls without a special case.
    if (name.empty()) return true;
    const std::u16string pattern = notifyPattern(kNotifySet, name);
    return is_success(impl_->bus().subscribeFilter(pattern, pattern, [callback = std::move(callback)](Message::Ptr_t m) {
        return onPropertyNotifySet(m, callback);
    }));
}

bool SettingsManagerClient::unsubscribeNotifySet(const std::u16string& name) {
    if (name.empty()) return true;
    // Must build the same text as subscribeNotifySet did, since that text is the id under which
    // the bus client knows the subscription.
    return is_success(impl_->bus().unsubscribe(notifyPattern(kNotifySet, name)));
}

bool SettingsManagerClient::subscribeNotifyDelete(NameCallback callback, const std::u16string& name) {
    if (name.empty()) return true;
    const std::u16string pattern = notifyPattern(kNotifyDelete, name);
    return is_success(impl_->bus().subscribeFilter(pattern, pattern, [callback = std::move(callback)](Message::Ptr_t m) {
        return onPropertyNotifyDelete(m, callback);
    }));
}

bool SettingsManagerClient::unsubscribeNotifyDelete(const std::u16string& name) {
    if (name.empty()) return true;
    return is_success(impl_->bus().unsubscribe(notifyPattern(kNotifyDelete, name)));
}

}  // namespace Orvik
