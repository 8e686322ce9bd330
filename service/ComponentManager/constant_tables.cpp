/*
 * Looks up file name extensions in fixed tables, holds default settings and a minimum engine
 * version, and captures five environment variables once for the process. The name checks cut the
 * text from the last dot and compare it without case. run_start_up_registrations takes the
 * environment snapshot first, then restricts library loading, then starts logging; later readers
 * get that same snapshot by reference.
 */
#include "service/ComponentManager/constant_tables.h"

#include <mutex>

#include "host/os/system.h"
#include "host/text/case.h"
#include "platform/core/library_wrappers.h"
#include "service/Utils/orq_config.h"

namespace halvo {

namespace shared {
// Entries carry their leading dot because extension_of keeps it; one without a dot would match no
// file name. The size is repeated in the header, so both change with the list.
const std::array<std::u16string_view, 33> scannable_extensions{
    u".exe", u".dll", u".sys", u".ocx", u".efi", u".drv", u".cpl", u".fon", u".scr", u".bin", u".cmd",
    u".com", u".jar", u".reg", u".ole", u".doc", u".docx", u".xls", u".xlsx", u".xps", u".pdf", u".ppt",
    u".pptx", u".js", u".ps1", u".vbs", u".vbe", u".wsf", u".wsh", u".rtf", u".pps", u".docm", u".xlsm"};
const std::array<std::u16string_view, 12> archive_extensions{u".zip", u".rar", u".cab", u".iso", u".7z", u".bzip2",
                                                             u".lzip", u".ace", u".alz", u".apk", u".arc", u".bin"};
}  // namespace shared

const std::array<std::u16string_view, 4> prescan_extensions{u".exe", u".dll", u".msi", u".cab"};

namespace {
// The result views the caller's text and keeps the dot: "a.tar.GZ" gives ".GZ", "README" gives an
// empty view, and "name." gives ".", which no table holds.
std::u16string_view extension_of(std::u16string_view name) {
    auto dot = name.rfind(u'.');
    return dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot);
}
template <std::size_t N>
bool in(const std::array<std::u16string_view, N>& table, std::u16string_view ext) {
    for (auto e : table)
        if (e.size() == ext.size() && host::text::equals_nocase(e, ext)) return true;
    return false;
}
}  // namespace

bool shared::has_scannable_extension(std::u16string_view file_name) {
    auto ext = extension_of(file_name);
    return !ext.empty() && (in(scannable_extensions, ext) || in(archive_extensions, ext));
}

bool has_prescan_extension(std::u16string_view file_name) {
    auto ext = extension_of(file_name);
    return !ext.empty() && in(prescan_extensions, ext);
}

const std::map<std::u16string, setting_value>& ztk_setting_defaults() {
    static const std::map<std::u16string, setting_value> m{
        {u"ZtkKtnEnabled", setting_value::of_bool(true)},
        {u"RvnScanEnabled", setting_value::of_bool(true)},
        {u"ZtkScanEnabled", setting_value::of_bool(true)},
        {u"ZtkEnableTelemetry", setting_value::of_bool(true)},
        {u"ZtkEnableSelfProtection", setting_value::of_bool(false)},
        {u"ZtkEnablePyxListener", setting_value::of_bool(false)},
        {u"PerformZtkPreinstallScan", setting_value::of_bool(false)},
        {u"KtnErrorLogEnabled", setting_value::of_bool(false)},
    };
    return m;
}

bool livgard_engine_version_accepted(const std::array<std::uint16_t, 4>& version) {
    return version >= minimum_livgard_engine_version;
}

void environment_snapshot_t::fill(std::u16string (*lookup)(const char16_t* name, bool& found)) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        values[i].fill(0);
        bool found = false;
        std::u16string v = lookup(names[i], found);
        // At most 255 of the 256 units are written, so a zero from the fill above ends the text,
        // which get() relies on. A longer value stays empty, since a cut path would name another
        // folder.
        if (found && v.size() <= 255) std::copy(v.begin(), v.end(), values[i].begin());
    }
}

std::u16string_view environment_snapshot_t::get(std::size_t i) const {
    return i < values.size() ? std::u16string_view(values[i].data()) : std::u16string_view();
}

std::array<std::u16string, 3> environment_snapshot_t::system_root_folders() const {
    // Index 0 is SystemRoot because of the order in names; reordering that array would change
    // these folders.
    std::u16string root(get(0));
    if (root.empty()) return {};
    return {root, root + u"\\System32", root + u"\\SysWOW64"};
}

namespace {
std::u16string from_system_environment(const char16_t* name, bool& found) {
    auto v = host::os::environment_variable(name);
    found = v.has_value();
    return v.value_or(std::u16string());
}
}  // namespace

const environment_snapshot_t& environment_snapshot() {
    static const environment_snapshot_t snapshot = [] {
        environment_snapshot_t s;
        s.fill(&from_system_environment);
        return s;
    }();
    return snapshot;
}

const text_list_setting exclusion_file_setting{u"Exclusion_file", {}};

bool run_start_up_registrations() {
    static std::once_flag once;
    static bool restricted = false;
    // If a step throws, the flag stays unset and the next call runs the steps again from the
    // first. After a success, callers just read the stored result.
    std::call_once(once, [] {
        environment_snapshot();
        // Before anything loads a library by name, so no later load searches the
        // program's folder first.
        restricted = Keelbase::set_default_dll_directories();
        QVL::QvLogInitSingleton();
    });
    return restricted;
}

}  // namespace halvo
