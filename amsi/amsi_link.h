// AmsiLink's own COM identities and its type library AmsiLinkLib (resource TYPELIB 1 of
// the library, made at build time from the description below).
#pragma once

#include "host/com/com.h"
#include "host/com/typelib.h"

// The provider's dual interface: nothing of its own beyond IDispatch.
#define HALVO_IAMScannerAPI_METHODS(M)
HALVO_COM_INTERFACE(IAMScannerAPI, IDispatch, "63687DAE-D8A7-4F3B-8712-F2282F0B431D", HALVO_IAMScannerAPI_METHODS)

inline constexpr CLSID CLSID_AMScannerAPI = host::win::make_guid("E6CF50BC-485D-41DE-A703-14D3E95C0146");
inline constexpr GUID LIBID_AmsiLinkLib = host::win::make_guid("4F272548-6F6E-4EDE-8B0C-C0EAE413D191");
inline constexpr GUID APPID_AmsiLink = host::win::make_guid("4D48D690-256D-4138-AEF9-D5DA565A2081");

namespace halvo::amsi {

inline host::com::TypeLibDescription amsilinklib_description() {
    return {LIBID_AmsiLinkLib, "AmsiLinkLib", 1, 0, {IAMScannerAPI::iid},
            {{CLSID_AMScannerAPI, "AMScannerAPI", {IAMScannerAPI::iid}}}};
}

// Resource numbers.
inline constexpr UINT IDS_PROJNAME = 100;
inline constexpr UINT IDR_AMSILINK_APPID = 101;
inline constexpr UINT IDR_AMSCANNERAPI = 106;

}  // namespace halvo::amsi
