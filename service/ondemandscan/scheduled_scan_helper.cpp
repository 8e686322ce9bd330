/*
 * Creates the on-demand scan server object over COM, sets the security of the proxy to it and then
 * makes the request; the first step that fails is logged with its HRESULT and ends the attempt
 * with false.
 */
#include "service/ondemandscan/scheduled_scan_helper.h"

#include "host/com/com.h"
#include "platform/core/trusted_com.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ods_com/ods_interfaces.h"

namespace halvo {

bool ScheduledScanHelper::StartScheduledScan() {
    host::com::ComPtr<IQvObODS3> server;
    HRESULT hr = Kapicore::CreateInstance2(CLSID_CoQvObODS, nullptr, CLSCTX_ALL, IQvObODS3::iid,
                                           reinterpret_cast<void**>(server.put()), true);
    if (FAILED(hr)) {
        KOL_LOG(4, u"Failed to create orq ods interface, hr=0x%lx", static_cast<DWORD>(hr));
        return false;
    }
    // The blanket applies to calls made through this proxy afterwards, so it must come before the
    // request. The impersonate level lets the server act as the caller while it handles the call.
    hr = CoSetProxyBlanket(server.get(), RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) {
        KOL_LOG(4, u"Failed to set proxy blanket, hr=0x%lx", static_cast<DWORD>(hr));
        return false;
    }
    hr = server->StartScheduleScan();
    if (FAILED(hr)) {
        KOL_LOG(4, u"Failed to start scheduled scan, hr=0x%lx", static_cast<DWORD>(hr));
        return false;
    }
    return true;
}

}  // namespace halvo
