// Creating COM objects only when the code that serves their class is the maker's.
//
// The class object is asked for the maker's verified-factory interface (IQvClassFactory,
// else its older variant). Its server is then checked before it creates anything:
//   - an object of this process by the module that holds its QueryInterface code
//     (module_path_from_address, then Keelbase::verify_file_trust on that file);
//   - a proxy by the process behind it, since a proxy's code lies in this process: its
//     executable must be a trusted module and it must run as root or as this process's
//     own user (no other user can then have changed what it runs).
#pragma once

#include "host/com/com.h"
#include "host/win/types.h"

namespace Kapicore {

// CoCreateInstance, or with use_secure_factory the checked creation above (the outer
// object is not used then): E_POINTER for a null out pointer (otherwise it is cleared
// first), E_ACCESSDENIED when the server is not trusted, else the COM result unchanged.
HRESULT CreateInstance2(REFCLSID clsid, IUnknown* outer, DWORD class_context, REFIID iid, void** out,
                        bool use_secure_factory);

}  // namespace Kapicore

namespace Keelbase {

inline constexpr DWORD kModulePathChars = 260;

// The system path of the module of this process whose image holds `address`, into a
// buffer of kModulePathChars characters: 0; 87 for a null address or buffer; 5 when no
// module holds it or its path does not fit (a path is never cut).
DWORD module_path_from_address(const void* address, LPWSTR buffer);
// 0 when the module holding `address` is trusted; 87 when no module holds it (no path),
// else the verdict of verify_file_trust.
DWORD verify_class_server_trust(const void* address);
// The server process behind a proxy: 0 when its executable is a trusted module and it
// runs as root or as this process's user; 5 otherwise; 87 when `proxy` is not a proxy.
DWORD verify_proxy_server_trust(IUnknown* proxy);

}  // namespace Keelbase
