// Program-wide constant tables of the service, built before its entry runs.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "host/win/guid.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_manager.h"

namespace halvo {

// Consumer-bus message types the service core answers.
inline constexpr std::array<const char16_t*, 2> message_manager_topics{u"kol.scan_file", u"Settings Manager Update"};

namespace shared {
extern const std::array<std::u16string_view, 33> scannable_extensions;
extern const std::array<std::u16string_view, 12> archive_extensions;
// The extension from the last "." is in either table (without case).
bool has_scannable_extension(std::u16string_view file_name);
}  // namespace shared

extern const std::array<std::u16string_view, 4> prescan_extensions;
bool has_prescan_extension(std::u16string_view file_name);

// Reputation-client setting defaults (booleans).
const std::map<std::u16string, setting_value>& ztk_setting_defaults();

// Access-control sensor policy and rule ids.
inline constexpr GUID kol_sensor_policy_id = host::win::make_guid("478174C4-37EA-4BC8-A415-87B157DCC4CC");
inline constexpr GUID email_download_rule_id = host::win::make_guid("3DEEE814-A581-4BCD-94F3-6F04763F8548");
inline constexpr GUID email_client_start_rule_id = host::win::make_guid("E30127C7-5EF2-466D-91E7-381F4181F846");
inline constexpr GUID trusted_installer_rule_id = host::win::make_guid("2765FD78-CC51-4C08-BDD0-BF0776A4C7A1");
inline constexpr GUID doppelganger_rule_id = host::win::make_guid("4E877A57-0A78-4C79-8DC2-22AA80C6F037");

// Oldest accepted behaviour-engine version, most significant part first.
inline constexpr std::array<std::uint16_t, 4> minimum_livgard_engine_version{1, 1, 0, 3527};
bool livgard_engine_version_accepted(const std::array<std::uint16_t, 4>& version);

// Values of "SystemRoot", "windir", "ProgramFiles(x86)", "ProgramFiles" and
// "ProgramData" (the system's variables, host/os), taken on first use; empty when
// missing or longer than 255 characters.
struct environment_snapshot_t {
    std::array<std::array<char16_t, 256>, 5> values{};
    static constexpr std::array<const char16_t*, 5> names{u"SystemRoot", u"windir", u"ProgramFiles(x86)",
                                                          u"ProgramFiles", u"ProgramData"};
    // Fills from a lookup .
    void fill(std::u16string (*lookup)(const char16_t* name, bool& found));
    std::u16string_view get(std::size_t i) const;
    // The system folders the background scan resolves from "SystemRoot": SystemRoot,
    // SystemRoot "\System32" and SystemRoot "\SysWOW64"; all empty without SystemRoot.
    std::array<std::u16string, 3> system_root_folders() const;
};
const environment_snapshot_t& environment_snapshot();

// The list setting "Exclusion_file": empty by default, no transform.
extern const text_list_setting exclusion_file_setting;

// What the service program registers at start beside the tables, before any component
// starts: the environment snapshot taken, the library search path restricted to the
// system folder, then the class library's logging started (group "Orbelt", "Log Start"
// at level 3). Once per process; false when the search path could not be restricted.
bool run_start_up_registrations();

}  // namespace halvo
