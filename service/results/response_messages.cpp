/*
 * Fills in the JSON fields of the two messages and saves the reboot record through a replaceable
 * settings client. The save asks the installed source for a setter, or wraps the settings-manager
 * singleton when none is installed, then passes it the message's name and JSON text. The source is
 * state shared by the whole process, and one mutex guards it.
 */
#include "service/results/response_messages.h"

#include <memory>
#include <mutex>
#include <utility>

#include "host/win/time.h"
#include "platform/messaging/settings_manager.h"
#include "service/ComponentManager/kol_log.h"

namespace Orvik {

namespace {

std::mutex& source_mutex() {
    static std::mutex m;
    return m;
}
settings_client_source& source_slot() {
    static settings_client_source s;
    return s;
}

std::optional<property_setter> default_client() {
    std::shared_ptr<SettingsManager> client = SettingsManagerClient::getInstance();
    if (!client) return std::nullopt;
    // The lambda holds its own shared_ptr, so the client outlives this function for as long as a
    // copy of the setter exists.
    return property_setter([client](const std::u16string& name, const std::u16string& value,
                                    std::chrono::milliseconds timeout) {
        return client->setProperty(name, value, timeout);
    });
}

}  // namespace

settings_client_source set_settings_client_source(settings_client_source source) {
    std::lock_guard lock(source_mutex());
    // A save that has already copied the old source still uses it after the swap.
    return std::exchange(source_slot(), std::move(source));
}

ThreatNotCleanedResponse::ThreatNotCleanedResponse(std::uint32_t id, bool restart,
                                                   const std::vector<std::u16string>& names,
                                                   const std::vector<std::u16string>& locations)
    : Response(u"Core.Antivirus.ThreatNotCleaned") {
    setString(u"scanner", u"ODS");
    setUInt(u"id", id);
    setString(u"type", u"virus");
    setStringArray(u"names", names);
    setStringArray(u"locations", locations);
    setBool(u"restart", restart);
}

RebootRequiredResponse::RebootRequiredResponse() : Response(u"Core.Antivirus.OAS.ThreatNotCleaned.RebootRequired") {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t since_1970 = host::win::to_u64(now) - static_cast<std::uint64_t>(host::win::kFileTimeUnixEpoch);
    // FILETIME counts 100 ns ticks, so 10000 make a millisecond: 25,000,000 ticks past 1970 give
    // 2500.
    setUInt64(u"timestamp", since_1970 / 10000);
}

bool RebootRequiredResponse::SaveToSettingsMgr() {
    settings_client_source source;
    {
        std::lock_guard lock(source_mutex());
        // Copied so that the source call and the wait of up to 5 seconds run without the lock; a
        // source that itself replaces the source would otherwise deadlock.
        source = source_slot();
    }
    const std::optional<property_setter> client = source ? source() : default_client();
    // An optional can hold an empty function, and calling that would throw.
    if (!client || !*client) {
        KOL_LOG(4, u"Failed to get SettingsManagerClient instance");
        return false;
    }
    const std::u16string name = getName();
    const std::u16string value = toString();
    KOL_LOG(3, u"Saving to SettingsManager - property: '%s', value: '%s'", name, value);
    if ((*client)(name, value, std::chrono::milliseconds(5000))) {
        KOL_LOG(3, u"Setting saved successfully");
        return true;
    }
    KOL_LOG(4, u"Failed to save to SettingsManager - property: '%s', value: '%s'", name, value);
    return false;
}

}  // namespace Orvik
