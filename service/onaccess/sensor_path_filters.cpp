/*
 * Decides which accesses can pass without a scan, from known folders, registry values and the kind
 * of process, and classifies executable images. A lookup that fails yields an empty string, which
 * its users treat as no path at all: the native assembly filter then matches nothing and the
 * initiator list leaves the entry out. Both filters settle their state in the constructor and only
 * read it afterwards. The image tests pass straight on to the shared classification code.
 */
#include "service/onaccess/sensor_path_filters.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "host/fs/dir.h"
#include "host/fs/open.h"
#include "host/paths/shell.h"
#include "host/registry/registry.h"
#include "host/text/case.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/Utils/file_classification.h"
#include "service/Utils/service_folders.h"

namespace halvo {

namespace {

// Empty on failure. The buffer is released on either outcome, since free accepts null.
std::u16string known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::u16string out;
    if (SHGetKnownFolderPath(id, 0, nullptr, &path) >= 0 && path) out = path;
    std::free(path);  // the C allocator's memory
    return out;
}

// Joins the folder stored in the value and the program's name with a backslash. `view` is or-ed
// into the access rights: KEY_WOW64_32KEY selects the 32-bit registry view, 0 the default one.
std::u16string read_reg_string(const char16_t* key, const char16_t* value, const char16_t* program, REGSAM view) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | view, &k) != ERROR_SUCCESS) {
        KOL_LOG(3, u"Failed to get install path key '%s'", key);
        return {};
    }
    char16_t buffer[1024] = {};
    // The size is in bytes: 2046 of the buffer's 2048 are offered, so its last character stays
    // zero. A longer value makes the query fail, which gives an empty string instead of a cut-off
    // path.
    DWORD size = sizeof buffer - sizeof(char16_t);
    DWORD type = 0;
    const LSTATUS r = RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(k);
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        KOL_LOG(3, u"Failed to get install path value '%s'", value);
        return {};
    }
    // The returned size may include the stored terminator: "C:\a" with it is 10 bytes, so 5
    // characters, trimmed here to 4. A zero left in would end up in front of the backslash and
    // spoil every comparison.
    std::u16string text(buffer, size / sizeof(char16_t));
    while (!text.empty() && text.back() == 0) text.pop_back();
    return text + u"\\" + program;
}

}  // namespace

std::u16string get_native_assembly_dir() {
    const std::u16string windows = known_folder(FOLDERID_Windows);
    if (windows.empty()) {
        KOL_LOG(4, u"Failed to get the windows native assemblies directory");
        return {};
    }
    return windows + u"\\assembly\\NativeImages";
}

filter_native_assemblies::filter_native_assemblies()
    : filter_native_assemblies(read_service_bool_setting({u"skip_native_assembly_scan_enabled", true})) {}

filter_native_assemblies::filter_native_assemblies(bool enabled)
    : filter_native_assemblies(enabled, enabled ? get_native_assembly_dir() : std::u16string()) {}

// A disabled filter keeps an empty folder, and it is the empty folder that makes filter() answer
// false; enabled_ is not looked at there.
filter_native_assemblies::filter_native_assemblies(bool enabled, std::u16string folder)
    : enabled_(enabled), folder_(enabled ? std::move(folder) : std::u16string()) {}

bool filter_native_assemblies::filter(const std::u16string& path) const {
    if (folder_.empty()) {
        KOL_LOG(2, u"Native assembly directory not set.");
        return false;
    }
    // The search for a backslash starts right behind the prefix, so "NativeImages_v4\a.dll" under
    // the assembly folder passes and is logged as "a.dll", while a file "NativeImages.txt" beside
    // it has no later backslash and is scanned.
    if (path.size() > folder_.size() &&
        host::text::equals_nocase(std::u16string_view(path).substr(0, folder_.size()), folder_)) {
        const auto slash = path.find(u'\\', folder_.size());
        if (slash != std::u16string::npos) {
            KOL_LOG(3, u"Skipping scan of native assembly '%s'", path.substr(slash + 1));
            return true;
        }
    }
    KOL_LOG(1, u"Not a native assembly '%s'", path);
    return false;
}

std::vector<std::u16string> filter_tarvex_initiators() {
    std::vector<std::u16string> list;
    auto add = [&](std::u16string s) {
        if (!s.empty()) list.push_back(std::move(s));
    };
    std::u16string install;
    if (shared::GetInstallDirectory(install)) add(install);  // the product's install folder itself
    add(read_reg_string(u"software\\tarvex\\corvexa\\install_reference", u"szinstallpath", u"RoZidizi.exe", 0));
    add(read_reg_string(u"software\\tarvex\\kernix", u"szinstalldir32", u"vyrzhs.exe", KEY_WOW64_32KEY));
    add(read_reg_string(u"software\\tarvex\\kernix", u"szinstalldir64", u"vyrzhs.exe", KEY_WOW64_32KEY));
    const std::u16string system = known_folder(FOLDERID_System);
    if (system.empty())
        KOL_LOG(4, u"Failed to get the windows system32 directory");
    else
        add(system + u"\\vyrdwts.exe");
    return list;
}

namespace detail {

// Store applications are app-container processes; Linux has none, so the scanner needs
// nothing loaded and answers "not a store application" for every process: nothing failed.
class windows_store_app_scanner final : public windows_store_app_scanner_if {
public:
    bool initialize() override {
        KOL_LOG(3, u"No app containers on this platform; store applications are scanned like any other program");
        return true;
    }
    bool is_store_app(std::uint32_t) override { return false; }
};

}  // namespace detail

filter_store_apps::filter_store_apps(bool enabled) {
    if (!enabled) return;
    auto scanner = std::make_unique<detail::windows_store_app_scanner>();
    if (!scanner->initialize()) {
        KOL_LOG(4, u"Failed to initialize -- disabling");
        return;
    }
    scanner_ = std::move(scanner);
}

// The object kind picks the process asked about: the object process for 4, the initiator for 6.
// Other kinds, and a filter without a scanner, answer false.
bool filter_store_apps::is_store_app(const pyx_sensor_event& event) const {
    if (!scanner_) return false;
    switch (event.object_type()) {
        case 4: return scanner_->is_store_app(static_cast<std::uint32_t>(event.object_process_value()));
        case 6: return scanner_->is_store_app(event.initiator_process_id());
    }
    return false;
}

int classify_executable_image(const char16_t* path) { return shared::IsPEOrEicarFile(path, true); }

int classify_executable_descriptor(int fd) { return shared::IsPEOrEicarDescriptor(fd, true); }

}  // namespace halvo
