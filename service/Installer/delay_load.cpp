#include "service/Installer/delay_load.h"

#include <map>
#include <mutex>
#include <string>

#include "host/paths/paths.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "platform/core/fs_utils.h"
#include "platform/core/library_wrappers.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/service_folders.h"

namespace halvo::delay_load {
namespace delay_load_cpp {

HMODULE own_module() { return GetModuleHandleW(nullptr); }

// The library from the folder when its file is there and verifies; else the program's
// own module (the library then counts as loaded and none of its functions resolve).
HMODULE load_from(const std::u16string& folder, const std::u16string& name) {
    const std::u16string path = folder + u"\\" + name;
    HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    return m ? m : own_module();
}

std::uint32_t return_false() { return 0; }
std::uint32_t return_engine_unavailable() { return kEngineUnavailable; }

struct bound {
    std::mutex mutex;
    std::map<std::string, HMODULE> modules;  // by the name as asked, in any case
};
bound& libraries() {
    static bound* b = new bound;  // bound libraries stay for the process
    return *b;
}

}  // namespace delay_load_cpp

using namespace delay_load_cpp;

HMODULE NotifyHook(notification what, const char* library) {
    if (what != notification::pre_load_library || !library) return nullptr;
    const std::u16string name = host::text::to_utf16(library);
    if (is_install_folder_library(name)) {
        std::u16string folder;
        if (!shared::GetInstallDirectory(folder)) {
            KOL_LOG(3, u"Failed to get the Halvo install directory.");
            return own_module();
        }
        while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
        return load_from(folder, name);
    }
    if (is_engine_folder_library(name)) {
        std::u16string folder = shared::GetEngrixInstallationFolder();
        // The engine ships beside the programs here: the install folder when the engine
        // folder does not hold the library; where no install folder is recorded (a
        // process of the install tree that was not installed: tools, tests), the one this
        // process runs from.
        if (folder.empty() || !Keelbase::file_exists(Keelbase::module_file_path(folder + u"\\" + name).c_str())) {
            std::u16string install;
            if (shared::GetInstallDirectory(install))
                folder = install;
            else if (auto own = host::trust::system_path_from_linux(host::paths::install_dir()))
                folder = *own;
        }
        while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
        if (folder.empty()) {
            KOL_LOG(3, u"Failed to get the Engrix install directory.");
            return own_module();
        }
        return load_from(folder, name);
    }
    HMODULE m = LoadLibraryW(name.c_str());
    if (!m) {
        KOL_LOG(3, u"LoadLibrary failed to load the dll '%s' due to error: '%lu'.", name.c_str(), GetLastError());
        return own_module();
    }
    return m;
}

std::uint32_t substitute_result(std::string_view library) {
    return is_install_folder_library(host::text::to_utf16(library)) ? 0 : kEngineUnavailable;
}

FARPROC FailureHook(notification what, const char* library, const char* function) {
    (void)function;
    if (what != notification::fail_get_proc || !library) return nullptr;
    return substitute_result(library) == 0 ? reinterpret_cast<FARPROC>(&return_false)
                                           : reinterpret_cast<FARPROC>(&return_engine_unavailable);
}

FARPROC bind(const char* library, const char* function) {
    if (!library || !function) return nullptr;
    HMODULE module = nullptr;
    {
        bound& b = libraries();
        std::lock_guard lock(b.mutex);
        auto key = host::text::to_utf8(host::text::to_upper(host::text::to_utf16(library)));
        auto it = b.modules.find(key);
        if (it == b.modules.end()) it = b.modules.emplace(key, NotifyHook(notification::pre_load_library, library)).first;
        module = it->second;
    }
    // The program's own module stands for a library that could not be loaded: none of
    // its functions resolve, whatever the program itself exports.
    if (!module || module == own_module()) return nullptr;
    return GetProcAddress(module, function);
}

void forget() {
    bound& b = libraries();
    std::lock_guard lock(b.mutex);
    for (auto& [name, module] : b.modules)
        if (module && module != own_module()) FreeLibrary(module);
    b.modules.clear();
}

}  // namespace halvo::delay_load
