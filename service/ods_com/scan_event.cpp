/*
 * Finds, through the event broker, the handler for a login session and passes it the scan
 * session's IDispatch. The lookup runs under the service's own identity, and the call to the
 * handler comes after the client is impersonated again. A single HRESULT carries the answer of
 * whichever step ended the work.
 */
#include "service/ods_com/scan_event.h"

#include "host/qvgensettings/suite_api.h"
#include "service/ComponentManager/com_utils.h"
#include "service/ComponentManager/kol_log.h"

namespace halvo {

HRESULT CQvObODSEvent::OnODSScan(DWORD windows_session_id, IUnknown* session) {
    // The broker and the handler are the suite's: the service asks, not its client.
    CoRevertToSelf();
    host::com::ComPtr<qvsuite::IQvObODSEvent> handler;
    DWORD found = 0;
    HRESULT hr = E_FAIL;
    {
        // The block ends the life of the broker's holder before the client is impersonated again,
        // so its clean-up also runs as the service.
        auto broker =
            com_utils::make_co_instance<qvsuite::IQvEventBroker>(qvsuite::CLSID_QVGenSettings, CLSCTX_ALL, true);
        if (broker.object)
            hr = broker.object->FindHandler(u"Orq", u"13C46020-1000-4ff7-BB23-C502ADB6FEFF", 3, windows_session_id,
                                            qvsuite::IQvObODSEvent::iid, handler.put_void(), &found);
        else
            hr = static_cast<HRESULT>(broker.error.value());
    }
    CoImpersonateClient();
    // The broker answers S_OK with a handler found (result 1), S_FALSE without one.
    host::com::ComPtr<IDispatch> dispatch;
    if (hr == S_OK && handler) {
        // A null session gives E_INVALIDARG only once a handler is found; without one the broker's
        // answer is returned unchanged.
        hr = session ? session->QueryInterface(IID_IDispatch, dispatch.put_void()) : E_INVALIDARG;
        if (SUCCEEDED(hr)) {
            const HRESULT told = handler->OnScanSession(dispatch.get());
            // Success codes of the handler are folded into S_OK, so its S_FALSE cannot be mistaken
            // for the broker's.
            hr = FAILED(told) ? told : S_OK;
        }
    }
    KOL_LOG(2, u"CQvObODSEvent::OnODSScan: hRC=0x%lx; dwWindowsSessionId=%lu; pQvObODSEvent=%p; "
               u"pdispQvObODSSession=%p",
            static_cast<DWORD>(hr), windows_session_id, static_cast<void*>(handler.get()),
            static_cast<void*>(dispatch.get()));
    return hr;
}

}  // namespace halvo
