// Class registration in the registry (HKCR\CLSID, HKCR\AppID), the registrar scripts of
// self-registering libraries, and registering a server library the way regsvr32 does.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/com/unknown.h"

namespace host::com {

struct ClassRegistration {
    CLSID clsid{};
    std::u16string name;             // default value of HKCR\CLSID\{clsid}
    std::u16string inproc_server;    // InprocServer32 (a system path); empty: none
    std::u16string threading_model = u"Both";
    std::u16string local_server;     // LocalServer32; empty: none
    std::optional<GUID> appid;       // the "AppID" value
};
HRESULT register_class(const ClassRegistration& c);
// Removes HKCR\CLSID\{clsid} with everything under it; a missing key is no error.
HRESULT unregister_class(REFCLSID clsid);
// HKCR\AppID\{appid}: the name and, when given, "RunAs" ("NT Authority\System" for root).
HRESULT register_appid(const GUID& appid, std::u16string_view name, std::u16string_view run_as);
HRESULT unregister_appid(const GUID& appid);

// Runs a registrar script (the registry script syntax of self-registering libraries):
//
//     HKLM { NoRemove Software { ForceRemove 'Key %NAME%' = s 'default'
//         { val Number = d '5'  val Text = s 'it''s' } } }
//
// Roots HKCR, HKCU, HKLM, HKU (and their long names); per key the modifiers NoRemove
// (kept on unregistering), ForceRemove (deleted with its subtree before it is written,
// and on unregistering) and Delete (deleted when registering); values of types s
// (string), e (expandable string), d (number), b (hex bytes), m (multi-string, \0-joined).
// "%NAME%" is replaced from `replacements` ("%%" is "%"). Registering writes; when
// registering fails, what was written is removed again. Unregistering removes each
// key it names that has nothing left, and ForceRemove keys with their subtree.
// E_INVALIDARG for a script that does not parse (nothing is written).
HRESULT run_registrar_script(std::u16string_view script, const std::map<std::u16string, std::u16string>& replacements,
                             bool do_register);
// The same for resource `id` of type "REGISTRY" of a module (text in UTF-8, or UTF-16
// with its byte-order mark); "MODULE" is replaced by the module's path unless given.
HRESULT update_registry_from_resource(HMODULE module, UINT id, bool do_register,
                                      std::map<std::u16string, std::u16string> replacements = {});

// Loads a server library through host/loader and calls its DllRegisterServer (or
// DllUnregisterServer). Its own failure, or CO_E_DLLNOTFOUND / CO_E_ERRORINDLL.
HRESULT register_server_library(std::u16string_view path, bool do_register);

}  // namespace host::com
