// Controlled settings: boolean feature switches decided by the product-definition
// manager over the platform bus, remembered in the store as "<name>_enabled" and
// overridden by "<name>_master_enabled". Only answers whose verified sender is the
// product-definition manager's root connection count.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/bus/identity.h"
#include "service/ComponentManager/settings_fetcher.h"

namespace Orvik {
class MessageBus;
}

namespace halvo {

inline constexpr const char16_t* kPdRequest = u"PDMgr.PDSettings.Request";
inline constexpr const char16_t* kPdResponse = u"PDMgr.PDSettings.Response";
inline constexpr const char16_t* kPdRefresh = u"PDMgr.PDString.Refresh";
inline constexpr const char* kProductDefinitionManager = "product definition manager";

class controlled_setting_base {
public:
    virtual bool is_enabled() = 0;
    virtual ~controlled_setting_base() = default;
};

class controlled_setting final : public controlled_setting_base {
public:
    // fetcher: section "KOL" by default. Without a bus (connect false, or no module or
    // broker) the setting answers from the store and its persisted value.
    explicit controlled_setting(std::u16string name, std::shared_ptr<settings_fetcher> fetcher = nullptr,
                                bool connect = true);
    ~controlled_setting() override;
    controlled_setting(const controlled_setting&) = delete;
    controlled_setting& operator=(const controlled_setting&) = delete;

    bool is_enabled() override;
    void request_product_definition();
    // One answer from the bus, with the sender the broker verified (none: a message
    // that did not come through the broker, which is refused).
    void process_product_definition_response(const std::optional<host::bus::SenderIdentity>& sender,
                                             const std::u16string& text);
    bool connected() const { return client_ != nullptr; }

private:
    std::u16string name_;
    std::shared_ptr<settings_fetcher> fetcher_;
    std::atomic<bool> enabled_{false};
    std::unique_ptr<Orvik::MessageBus> client_;
    bool refresh_subscribed_ = false, response_subscribed_ = false;
};

// Whether an identity is the product-definition manager's.
bool is_product_definition_manager(const std::optional<host::bus::SenderIdentity>& sender);

}  // namespace halvo

namespace halvo {

// Calls back with the full message name ("kol.setting_changed.<setting>") of every
// setting-change notice on the bus while the handle lives.
class settings_change_monitor {
public:
    virtual ~settings_change_monitor() = default;
};
std::unique_ptr<settings_change_monitor> make_settings_change_monitor(
    std::function<void(const std::u16string& message_name)> callback);

}  // namespace halvo
