// The test provider library's classes and the record of what it was handed, shared by
// the library and the tests that load it (the record is read through its export). The
// library declares the provider interfaces by hand, as a provider from elsewhere would:
// only their table layout is shared with host/amsi/interfaces.h.
#pragma once

#include "host/com/unknown.h"

namespace amsi_test {

// Answers the number after "result:" at the start of the content, else NOT_DETECTED;
// also a download checker (IOfficeAntiVirus): E_FAIL when the original URL holds "bad",
// E_INVALIDARG for a path that is not in Windows form ("X:\..."), else S_OK.
inline constexpr CLSID CLSID_Echo = host::win::make_guid("2F1B7C3A-6D4E-4A8B-9C0D-1E2F3A4B5C01");
// Answers what AmsiTestSetFixed set (NOT_DETECTED and S_OK at first).
inline constexpr CLSID CLSID_Fixed = host::win::make_guid("2F1B7C3A-6D4E-4A8B-9C0D-1E2F3A4B5C02");

struct LastScan {
    int scans = 0;
    char16_t app_name[64] = {};
    char16_t content_name[320] = {};
    HRESULT content_name_hr = 0;   // of the full-size request
    HRESULT first_ask_hr = 0;      // of the first, 2-byte request for the content name
    ULONG first_ask_size = 0;      // the size it reported
    ULONGLONG size = 0, address = 0, session = 0, target_info = 0;
    HRESULT target_info_hr = 0;
    unsigned char head[64] = {};
    ULONG head_len = 0;
    ULONGLONG closed_session = 0;
    int office_scans = 0;
    char16_t office_path[320] = {}, office_host[64] = {}, office_url[320] = {};
    int registered = 0, unregistered = 0;
};

using LastScanFn = LastScan* (*)();
using SetFixedFn = void (*)(int result, HRESULT);
using SetUnregisterResultFn = void (*)(HRESULT);

}  // namespace amsi_test
