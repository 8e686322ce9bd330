// The suite's configuration library QvOrqCfg (libQvOrqCfg.so): sections of named VARIANT
// values, kept in the registry. The tables below cross the library boundary, so their
// slot order is fixed: no virtual destructor, no slots added in between.
//
// Store: HKLM "SOFTWARE\Tarvex\Orbelt\Settings\<section>" for the shared sections;
// with a user SID, "HKEY_USERS\<sid>\SOFTWARE\Tarvex\Orbelt\Settings\<section>".
// VT_BSTR is a REG_SZ, VT_I4 a REG_DWORD, VT_I8 a REG_QWORD; the other scalar types are
// REG_BINARY holding the 16-bit type then the value's bytes, so every type reads back as
// it was written; a list of texts (VT_ARRAY | VT_BSTR, one dimension) is REG_BINARY too:
// the type, a 32-bit count, then each text as a 32-bit length in units and its units. Values set are staged in the section object until Apply,
// which stores them all in one registry transaction: a crash leaves all of them or none
// (a value and its companion never part).
//
// The library keeps no registry of its own: the loader hands it the program's registry
// calls through "QvOrqCfgAttach" before the first use (one LMDB environment per process).
#pragma once

#include <cstdint>

#include "host/com/oleauto.h"
#include "host/registry/registry.h"

struct IQvOrqCfgSection {
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    // A missing value: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) and VT_EMPTY.
    virtual HRESULT STDMETHODCALLTYPE GetValue(LPCWSTR name, VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetValue(LPCWSTR name, const VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE Apply() = 0;
};

struct IQvOrqCfg {
    // section: words separated by backslashes; user: a SID text or null; flags: not used.
    virtual HRESULT STDMETHODCALLTYPE OpenSection(LPCWSTR section, LPCWSTR user, LONG flags,
                                                  IQvOrqCfgSection** out) = 0;
};

// The program's registry calls, handed to the library once.
struct QvOrqCfgRegistryApi {
    std::uint32_t size;  // sizeof(QvOrqCfgRegistryApi)
    decltype(&RegCreateKeyExW) create_key;
    decltype(&RegOpenKeyExW) open_key;
    decltype(&RegQueryValueExW) query_value;
    decltype(&RegSetValueExW) set_value;
    decltype(&RegCloseKey) close_key;
    // Lists of texts (VT_ARRAY | VT_BSTR) are made and read with the program's own arrays.
    decltype(&SafeArrayCreateVector) create_vector;
    decltype(&SafeArrayPutElement) put_element;
    decltype(&SafeArrayGetElement) get_element;
    decltype(&SafeArrayGetLBound) get_lbound;
    decltype(&SafeArrayGetUBound) get_ubound;
    decltype(&SafeArrayGetDim) get_dim;
    decltype(&SysFreeString) free_string;
    decltype(&SafeArrayDestroy) destroy_array;
    // Apply stores a section's staged values in one transaction.
    decltype(&RegSetValuesW) set_values;
};

extern "C" {
using QvOrqCfgGetObjectFn = IQvOrqCfg* (*)();
using QvOrqCfgAttachFn = HRESULT (*)(const QvOrqCfgRegistryApi* api);
}

namespace host::suitecfg {
inline constexpr const char16_t* kSettingsKey = u"SOFTWARE\\Tarvex\\Orbelt\\Settings";
// The table of this program's registry calls, for QvOrqCfgAttach.
inline QvOrqCfgRegistryApi program_registry_api() {
    return QvOrqCfgRegistryApi{sizeof(QvOrqCfgRegistryApi), &RegCreateKeyExW, &RegOpenKeyExW, &RegQueryValueExW,
                               &RegSetValueExW, &RegCloseKey, &SafeArrayCreateVector, &SafeArrayPutElement,
                               &SafeArrayGetElement, &SafeArrayGetLBound, &SafeArrayGetUBound, &SafeArrayGetDim,
                               &SysFreeString, &SafeArrayDestroy, &RegSetValuesW};
}
}  // namespace host::suitecfg
