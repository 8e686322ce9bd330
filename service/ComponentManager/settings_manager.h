// The "Settings Manager Component": typed settings in section "KOL" of the suite's
// configuration store, each with a "<name>_type" companion; a write is announced on the
// consumer bus as "Settings Manager Update" with the setting's name.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "service/ComponentManager/component.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/Utils/settings_object.h"

namespace halvo {

inline constexpr const char16_t* kSettingsManagerComponent = u"Settings Manager Component";
inline constexpr const char16_t* kSettingsManagerUpdate = u"Settings Manager Update";

struct setting_value {
    enum : std::uint32_t { none = 0, text = 1, long_ = 2, ulong_ = 3, boolean = 4, text_list = 5 };
    std::uint32_t type = none;
    std::u16string string;
    std::uint32_t number = 0;
    std::vector<std::u16string> list;

    static setting_value of_text(std::u16string s) { return {text, std::move(s), 0, {}}; }
    static setting_value of_long(std::int32_t n) { return {long_, {}, static_cast<std::uint32_t>(n), {}}; }
    static setting_value of_ulong(std::uint32_t n) { return {ulong_, {}, n, {}}; }
    static setting_value of_bool(bool b) { return {boolean, {}, b ? 1u : 0u, {}}; }
    static setting_value of_list(std::vector<std::u16string> l) { return {text_list, {}, 0, std::move(l)}; }
};

class ISettingsPersistence {
public:
    virtual ~ISettingsPersistence() = default;
    virtual bool SetValue(const std::u16string& name, const setting_value& value) = 0;
    virtual bool GetValue(const std::u16string& name, setting_value& value) = 0;
};

class ISettingsManager {
public:
    virtual ~ISettingsManager() = default;
    virtual bool SetValue(const std::u16string& name, const setting_value& value) = 0;
    virtual bool GetValue(const std::u16string& name, setting_value& value) = 0;
    virtual bool Initialize(std::unique_ptr<ISettingsPersistence> persistence, ManagerRef manager) = 0;
};

class yss_kol_settings_persistence final : public ISettingsPersistence {
public:
    bool SetValue(const std::u16string& name, const setting_value& value) override;
    bool GetValue(const std::u16string& name, setting_value& value) override;
    // Made and opened on "KOL" on first use; kept even when opening failed.
    settings_object& get_settings_object();

private:
    std::mutex mutex_;
    std::unique_ptr<settings_object> object_;
};

class SettingsManager final : public ISettingsManager, public IComponent {
public:
    bool SetValue(const std::u16string& name, const setting_value& value) override;
    bool GetValue(const std::u16string& name, setting_value& value) override;
    bool Initialize(std::unique_ptr<ISettingsPersistence> persistence, ManagerRef manager) override;
    bool GetBoolValue(const std::u16string& name, bool& value);

    std::u16string GetName() const override { return kSettingsManagerComponent; }
    void Shutdown() override {}

    static ComponentResult FactFn(ManagerRef manager);

private:
    std::unique_ptr<ISettingsPersistence> persistence_;
    ManagerRef manager_;
    std::shared_ptr<IMessageBusPublisher> publisher_;
};

namespace detail {
// The persistence's write: value, then "<name>_type", then apply.
std::error_code set_setting_value(settings_object& object, const std::u16string& name, const setting_value& value);
}  // namespace detail

std::shared_ptr<SettingsManager> get_settings_manager();

namespace settings {
struct SettingsOverrides {
    // "vq_start" (DWORD 0 or 1) of HKLM "Software\Tarvex\VyrAV".
    static bool GetKestrinStartModeOverride(std::uint32_t& mode);
};
}  // namespace settings

}  // namespace halvo
