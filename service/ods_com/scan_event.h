// Tells the suite's user interface in a login session that an on-demand scan session is
// starting there, through the event broker QVGenSettings, so it can attach to it.
#pragma once

#include "host/com/com.h"

namespace halvo {

struct CQvObODSEvent {
    // The broker is asked as the service (the client's impersonation is put aside for
    // it); the handler then gets the session's IDispatch. S_OK when the handler took it;
    // the broker's answer (S_FALSE: no handler in that session) or the handler's failure.
    static HRESULT OnODSScan(DWORD windows_session_id, IUnknown* session);
};

}  // namespace halvo
