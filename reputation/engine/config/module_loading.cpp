/*
 * Wraps the platform loader's path lookup, trust query and interface request in Rvn functions that
 * keep no state between calls.
 */
#include "reputation/engine/config/module_loading.h"

#include "platform/core/verified_loader.h"

namespace Rvn {

bool get_install_path(const char16_t* library, std::u16string& path) {
    char16_t buffer[262] = {};
    // A null name or a failed lookup leaves the caller's path untouched.
    if (!library || !halvo::kernix_install_path(false, library, buffer, 262)) return false;
    path = buffer;
    return true;
}

LONG verify_signature(const std::u16string& path) { return halvo::file_trust_query(path).result(); }

DWORD GetNotComInterface(const char16_t* library, const char* interface_name, void** out) {
    // No fallback module: the folder of the host program.
    return ::NotComDllGetInterface(library, interface_name, out, nullptr);
}

}  // namespace Rvn
