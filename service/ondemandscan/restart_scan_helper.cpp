/*
 * Creates the on-demand scan server object over COM and makes one call on it; a failure of either
 * step is logged with its HRESULT and returned as false.
 */
#include "service/ondemandscan/restart_scan_helper.h"

#include "host/com/com.h"
#include "platform/core/trusted_com.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ods_com/ods_interfaces.h"

namespace halvo {

bool RestartScanHelper::StartRestartScan() {
    host::com::ComPtr<IQvObODS4> server;
    HRESULT hr = Kapicore::CreateInstance2(CLSID_CoQvObODS, nullptr, CLSCTX_ALL, IQvObODS4::iid,
                                           reinterpret_cast<void**>(server.put()), true);
    // The interface pointer is usable only past this check, so the call below must stay after it.
    if (FAILED(hr)) {
        KOL_LOG(4, u"Failed to create orq ods interface, hr=0x%lx", static_cast<DWORD>(hr));
        return false;
    }
    hr = server->StartRestartScan();
    if (FAILED(hr)) {
        KOL_LOG(4, u"Failed to start restart scan, hr=0x%lx", static_cast<DWORD>(hr));
        return false;
    }
    return true;
}

}  // namespace halvo
