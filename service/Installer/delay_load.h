// Libraries the service program binds on first use (delay loading), and the two hooks
// that decide where such a library is loaded from and what an unresolved function of a
// library that could not be loaded returns.
//
// Folders, by the component framework's lists (is_install_folder_library and
// is_engine_folder_library): "orqres.dll", "qvorqcfg.dll" and "VyrAVSvcRes.dll" come from
// the install folder; the engine client ("RoZidiziClient.dll", also under its other name
// "qvduvideclient.dll") from the scan engine's folder, or, where that folder does not
// hold it, from the install folder, where host/engine ships the engine beside the
// programs (the recorded one; where none is recorded, the install tree this process
// runs from). Every load goes through host/loader, so the library's signature is checked;
// a missing or untrusted library counts as loaded, and each of its functions then
// resolves to a substitute: one that returns 0 (false) for an install-folder library,
// 0xA7F40231 for any other (the engine client above all).
#pragma once

#include <cstdint>
#include <string_view>

#include "host/loader/loader.h"
#include "host/win/types.h"

namespace halvo::delay_load {

// What a substitute function of a library that could not be loaded returns.
inline constexpr std::uint32_t kEngineUnavailable = 0xA7F40231;

// The delay-load helper's notifications the hooks act on.
enum class notification : std::uint32_t {
    pre_load_library = 1,   // the library is about to be loaded
    fail_load_library = 3,  // loading it failed
    fail_get_proc = 4,      // a function was not found
};

// The notification hook: for pre_load_library, the module to use (the program's own when
// the library is missing or untrusted); null for anything else (the default behaviour).
HMODULE NotifyHook(notification what, const char* library);
// The failure hook: for fail_get_proc, the substitute function; null for anything else.
FARPROC FailureHook(notification what, const char* library, const char* function);
// What that substitute returns for the library: 0 or kEngineUnavailable.
std::uint32_t substitute_result(std::string_view library);

// The function of a delay-loaded library, the library loaded through NotifyHook on the
// first call for it (once per process); null when it does not resolve, in which case the
// caller uses FailureHook's substitute.
FARPROC bind(const char* library, const char* function);
// Frees the libraries bound so far and forgets them (tests).
void forget();

}  // namespace halvo::delay_load
