// The COM plumbing of the on-demand scan server's small objects: one interface pointer
// for the listed IIDs (and IUnknown), IMarshal through an aggregated free-threaded
// marshaler, an atomic count (the last Release deletes the object); and, for the scan
// API's objects, IDispatch through the type information of qvobps, loaded once per
// interface while objects of it exist. Also the server family's result codes.
#pragma once

#include <cstdint>
#include <mutex>

#include "host/com/com.h"
#include "host/com/typelib.h"
#include "service/ods_com/ftm_object.h"
#include "service/ods_com/platform_clients.h"

namespace halvo {

// ((tag & 0xFF) | 0x200) << 17 | (code & 0x1FFFF); 0 for code 0.
constexpr LONG make_result_code(std::uint32_t tag, std::uint32_t code) {
    return code == 0 ? 0 : static_cast<LONG>((((tag & 0xFFu) | 0x200u) << 17) | (code & 0x1FFFFu));
}
// A Win32 code in the family's form; a code above 0x1FFFF (an HRESULT) unchanged.
constexpr LONG make_win32_result_code(std::uint32_t code) {
    return code > 0x1FFFF ? static_cast<LONG>(code) : make_result_code(2, code);
}
static_assert(make_win32_result_code(259) == 0x04040103);

namespace ods {

// qvobps's description of one interface.
inline ITypeInfo* qvobps_interface_info(const IID& iid) {
    ITypeInfo* info = nullptr;
    ITypeLib* lib = nullptr;
    if (SUCCEEDED(ObUSB_LoadTypeLibrary(&lib)) && lib) {
        lib->GetTypeInfoOfGuid(iid, &info);
        lib->Release();
    }
    return info;
}
template <typename Itf>
using qvobps_type_info = lazy_type_info<Itf, &qvobps_interface_info>;

// A scan API object: IDispatch (names one at a time) while qvobps's description of Itf is
// loaded. No server-process references: the server lives as long as the service, and
// host/com suspends every class object when that count falls to zero.
template <typename Itf, typename... Also>
using qvobps_object = dispatch_object<Itf, qvobps_type_info<Itf>, Also...>;

}  // namespace ods
}  // namespace halvo
