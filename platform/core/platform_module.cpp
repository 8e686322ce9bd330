/*
 * Finds a platform module on disk, tests its version against the registry block list, loads it and
 * looks up its four exports. Both constructors end in construct, which creates the helpers the
 * caller left empty and then runs loadLibrary and importFunctions in that order, because the
 * exports are looked up through the module_ handle that loading sets. A failure of either step
 * becomes a ModuleException, so construction ends with a loaded module and four filled slots or
 * not at all. The destructor gives the module back through unloadLibrary.
 */
#include "platform/core/platform_module.h"

#include <cwctype>

#include "platform/core/file_version.h"
#include "platform/core/fs_utils.h"
#include "platform/core/library_wrappers.h"
#include "platform/core/logging.h"
#include "platform/core/path_macros.h"
#include "platform/core/registry_key.h"
#include "platform/core/wrappers.h"

namespace Orvik {
namespace {

// Entries must be in lower case: isBlockedLibrary compares them with an already lowered name, so
// "MessageBus.dll" matches u"messagebus.dll".
constexpr const char16_t* kExemptModules[] = {u"systemmonitor.dll", u"settingsmanager.dll", u"modulemanager.dll",
                                              u"messagebus.dll"};
// The position here is the index in functions_ and so the order callers of getFunctions rely on.
// functions_ has four slots; a fifth name needs a larger array.
constexpr const char* kExports[] = {"CreateObject", "ReleaseObject", "GetVersionStr", "GetVersionNum"};

// towlower, character by character (UTF-16 units of the basic plane).
std::u16string lower(const std::u16string& s) {
    std::u16string out(s);
    for (char16_t& c : out) c = static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
    return out;
}

// The search of a module's own loader: a library named "X.dll" is present when the
// file the loader loads for it (libX.so) is.
class LibraryPathAPI final : public PathAPI {
public:
    bool fileExists(const std::u16string& path) override {
        if (PathAPI::fileExists(path)) return true;
        std::u16string file = Keelbase::module_file_path(path);
        // When the mapping leaves the path unchanged, the first test has already answered and the
        // file is not looked up twice.
        return file != path && PathAPI::fileExists(file);
    }
};

template <typename T>
std::shared_ptr<T> take(std::shared_ptr<T>& from) {
    // The caller's pointer is null afterwards, so one helper object cannot be handed to two
    // libraries through the same variable.
    return std::exchange(from, nullptr);
}

}  // namespace

SharedLibrary::SharedLibrary(LibraryDescription description, std::shared_ptr<DllLoader>& loader,
                             std::shared_ptr<PathHelpers>& path_helpers, std::shared_ptr<PathSearch>& path_search,
                             std::shared_ptr<Keelbase::FileVersionInfo>& version_reader,
                             std::shared_ptr<Keelbase::CRegKey>& block_list_key)
    : description_(std::move(description)),
      loader_(take(loader)),
      path_helpers_(take(path_helpers)),
      path_search_(take(path_search)),
      block_list_key_(take(block_list_key)),
      version_reader_(take(version_reader)) {
    construct();
}

SharedLibrary::SharedLibrary(LibraryDescription description) : description_(std::move(description)) { construct(); }

void SharedLibrary::construct() {
    if (!loader_) loader_ = std::make_shared<DllLoader>(std::make_shared<DllAPI>());
    if (!path_helpers_) path_helpers_ = std::make_shared<PathHelpers>();
    if (!path_search_) path_search_ = std::make_shared<PathSearch>(std::make_shared<LibraryPathAPI>());
    const std::u16string& name = description_.file_name;
    if (loadLibrary() != MODULE_STATUS_SUCCESS) {
        HALVO_LOG(ETWLogging::LevelError, u"Failed to load library: %ls. Throwing ModuleException.", name);
        throw ModuleException("Failed to load library");
    }
    if (importFunctions() != MODULE_STATUS_SUCCESS) {
        HALVO_LOG(ETWLogging::LevelError, u"Failed to import functions from library: %ls. Throwing ModuleException.",
                  name);
        // A constructor that throws never reaches the destructor, so the module loaded a moment
        // ago has to be freed here.
        unloadLibrary();
        throw ModuleException("Failed to import functions from library");
    }
}

SharedLibrary::~SharedLibrary() { unloadLibrary(); }

FARPROC* SharedLibrary::getFunctions() { return functions_; }

MODULE_STATUS SharedLibrary::loadLibrary() {
    const std::u16string& name = description_.file_name;
    for (std::u16string& folder : description_.folders) {
        // expand works in place, so the text as configured is kept for the log line. The expanded
        // folders stay in description_, which is what folders() returns after construction.
        std::u16string original = folder;
        if (!path_helpers_->expand(folder)) {
            HALVO_LOG(ETWLogging::LevelError, u"Failed to resolve file path, %ls, for library: %ls.", original, name);
            return MODULE_STATUS_NOT_FOUND;
        }
    }
    path_search_->addSearchPaths(description_.folders);
    std::u16string folder;
    if (!path_search_->findFilePath(name, folder)) {
        HALVO_LOG(ETWLogging::LevelError, u"Failed to find valid path for library: %ls.", name);
        return MODULE_STATUS_NOT_FOUND;
    }
    HALVO_LOG(ETWLogging::LevelNormal, u"Loading %ls from %ls.", name, folder);
    std::u16string full_path = folder + u"\\" + name;
    // The block test reads the version from the file and comes before loadDLL, because loading a
    // library can already run its code.
    if (isBlockedLibrary(folder, name)) {
        HALVO_LOG(ETWLogging::LevelInformation, u"Blocked library: %ls.", full_path);
        return MODULE_STATUS_NOT_SUPPORTED;
    }
    if (!loader_->loadDLL(full_path, &module_)) {
        // A null module_ tells unloadLibrary that there is nothing to free.
        module_ = nullptr;
        HALVO_LOG(ETWLogging::LevelError, u"Failed to load library: %ls.", name);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

bool SharedLibrary::isBlockedLibrary(const std::u16string& folder, const std::u16string& file_name) {
    if (folder.empty() || file_name.empty()) return false;
    std::u16string lower_name = lower(file_name);
    for (const char16_t* exempt : kExemptModules)
        if (lower_name == exempt) return false;
    // The file is read with the case its name has (Linux names are exact); only the
    // list's key is folded.
    return isVersionBlocked(folder, file_name);
}

bool SharedLibrary::isVersionBlocked(const std::u16string& folder, const std::u16string& file_name) {
    auto reader = version_reader_ ? version_reader_ : std::make_shared<Keelbase::FileVersionInfo>();
    // The version of the file the loader will load ("x.dll" is libx.so).
    if (!reader->load(Keelbase::module_file_path(folder + u"\\" + file_name))) return false;
    std::u16string version = reader->query_value(u"FileVersion");
    std::shared_ptr<Keelbase::CRegKey> key =
        block_list_key_ ? block_list_key_ : std::make_shared<Keelbase::CObfuscatedRegKey>();
    std::u16string subkey = u"SOFTWARE\\Tarvex\\Nodvex\\List\\" + lower(file_name);
    // Each module has a key of its own, so a key that cannot be opened means that no version of
    // this module is listed.
    if (key->Open(HKEY_LOCAL_MACHINE, subkey.c_str(), KEY_READ) != 0) return false;
    std::u16string listed;
    if (key->QueryStringValue(version.c_str(), listed) != 0) listed.clear();
    // The key may be the caller's shared object, so it is closed here rather than left open until
    // its last holder drops it.
    key->Close();
    return listed == version;
}

MODULE_STATUS SharedLibrary::importFunctions() {
    for (std::size_t i = 0; i < std::size(kExports); ++i) {
        // Stops at the first missing export, which leaves the slots before it filled; construct
        // then unloads the module and throws, so no caller sees a partly filled table.
        functions_[i] = loader_->getProcAddress(module_, kExports[i]);
        if (!functions_[i]) {
            HALVO_LOG(ETWLogging::LevelError, u"Failed to load %hs function from library: %ls.", kExports[i],
                      description_.file_name);
            return MODULE_STATUS_NOT_FOUND;
        }
    }
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS SharedLibrary::unloadLibrary() {
    return callNoThrow([this] {
        // Makes a second call harmless: module_ is cleared once the library is freed, and kept
        // when freeing fails.
        if (!module_) return MODULE_STATUS_SUCCESS;
        if (loader_->freeLibrary(module_)) {
            module_ = nullptr;
            return MODULE_STATUS_SUCCESS;
        }
        HALVO_LOG(ETWLogging::LevelError, u"Failed to free library: %ls.", description_.file_name);
        return MODULE_STATUS_UNSUCCESSFUL;
    });
}

}  // namespace Orvik
