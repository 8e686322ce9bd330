// The settings manager: named properties with text values, asked for over the bus.
//
// Requests (bus requests, answered with a reply) and their JSON bodies:
//   "SETTINGS_MANAGER_GET_PROPERTY"     {"name"}                    → {"name", "status", "value"}
//   "SETTINGS_MANAGER_SET_PROPERTY"     {"name", "value", "volatile"} → {"name", "status"}
//   "SETTINGS_MANAGER_REMOVE_PROPERTY"  {"name"}                    → {"name", "status"}
//   "SettingsManager.GetProperties.Request"     {"properties": [{"name", "isPrefix"}...]}
//   "SettingsManager.SetProperties.Request"     {"properties": [{"name", "value", "volatile"}...]}
//   "SettingsManager.RemoveProperties.Request"  {"properties": [{"name", "isPrefix"}...]}
//       → {"responses": [{"name", "status", "value"}...]}
// Anyone may read; setting and removing need an administrator (root or halvo-admin, as
// the broker stamps the sender). Every change is announced on
// "SETTINGS_MANAGER_PROPERTY_SET" {"name"} and "SettingsManager.Notify.Set.<name>"
// {"name", "value"}, or "SETTINGS_MANAGER_PROPERTY_REMOVED" {"name"} and
// "SettingsManager.Notify.Delete.<name>" {"name"}.
//
// State: one REG_SZ value per property under HKLM\SOFTWARE\Halvo\Platform\Settings, or,
// for a property set as volatile, under the volatile key ...\VolatileSettings (gone at
// the next boot). A property lives in one of the two: the last set decides. Names follow
// the registry's rule, so they are compared without regard to case.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/bus/identity.h"

namespace host::platform {

inline constexpr const char16_t* kSettingsKey = u"SOFTWARE\\Halvo\\Platform\\Settings";
inline constexpr const char16_t* kVolatileSettingsKey = u"SOFTWARE\\Halvo\\Platform\\VolatileSettings";

class SettingsManager {
public:
    // A notice to publish: topic and JSON body.
    using Publish = std::function<void(const std::u16string& topic, const std::u16string& body)>;
    struct Answer {
        std::u16string name;  // the reply's message name
        std::u16string body;  // JSON
    };

    // The request topics served.
    static const std::vector<std::u16string>& topics();

    // Answers one request. `sender` is the identity the broker stamped (none: not
    // verified, so no rights to change anything). Notices go to `publish` while the
    // change is held, so they leave in the order of the changes.
    Answer handle(std::u16string_view topic, std::u16string_view body,
                  const std::optional<host::bus::SenderIdentity>& sender, const Publish& publish);

    // The store itself.
    std::optional<std::u16string> get(std::u16string_view name);
    // Name and value of every property whose name starts with `prefix` (any case).
    std::vector<std::pair<std::u16string, std::u16string>> list(std::u16string_view prefix);
    bool set(std::u16string_view name, std::u16string_view value, bool is_volatile);
    // True when the property was there and is gone.
    bool remove(std::u16string_view name);

private:
    std::mutex mutex_;  // one change (and its notices) at a time
};

}  // namespace host::platform
