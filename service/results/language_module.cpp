/*
 * Loads the language resource library from the install folder and reads single strings out of it.
 * load must succeed before string can return a text; the module handle belongs to the object and
 * is freed on replacement or destruction.
 */
#include "service/results/language_module.h"

#include "host/loader/loader.h"
#include "host/win/errors.h"
#include "platform/core/mui_loader.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/service_folders.h"

namespace halvo {

language_module::~language_module() {
    if (module_) FreeLibrary(module_);
}

bool language_module::load() {
    std::u16string folder;
    if (!shared::GetInstallDirectory(folder)) {
        KOL_LOG(4, u"Unable to get the install directory, so we can not get the path to the resource DLL.");
        return false;
    }
    if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
    const std::u16string path = folder + u"orqres.dll";
    // The flags map the library for its resources only, so none of its code runs.
    HMODULE module =
        Keelbase::mui_load_library_ex(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!module) {
        KOL_LOG(4, u"Unable to load the Resource DLL: '%s', error: '%lu'.", path, GetLastError());
        return false;
    }
    // The old library is released only after the new one has loaded, so a failed reload leaves the
    // earlier texts readable.
    if (module_) FreeLibrary(module_);
    module_ = module;
    return true;
}

std::optional<std::u16string> language_module::string(UINT id) const {
    // The extra unit leaves room for the terminating null.
    std::u16string buffer(65536, u'\0');  // a string table entry holds at most 65535 units
    const INT n = module_ ? Keelbase::mui_load_string(module_, id, buffer.data(), static_cast<INT>(buffer.size()), 0) : 0;
    // No loaded library, a failed read and an empty text all end here and give no string.
    if (n <= 0) {
        KOL_LOG(4, u"Couldn't load resource string id=%u", id);
        return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

}  // namespace halvo
