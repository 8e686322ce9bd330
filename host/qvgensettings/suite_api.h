// The suite's user-interface API as the protection service meets it, described once for
// every process that serves or calls it (host/com): the session's alert enumerator
// (IQvObOASAlert, served by the service), the session's handler of new alerts
// (IQvObOASEvent, served by the user interface in the session) and the event broker
// QVGenSettings that finds that handler (IQvEventBroker), with the broker's registration
// side (IQvEventBrokerRegistration) through which a session's user interface offers its
// handler. Alert records travel as described structures.
#pragma once

#include "host/com/com.h"
#include "host/qvgensettings/suite_records.h"

namespace qvsuite {

HALVO_COM_STRUCT(OASInfection, (F, type)(WSTR, name)(F, cleanable)(WSTR, hash_list))
HALVO_COM_STRUCT(OASAlertRecord, (F, id)(F, object_type)(WSTR, file_name)(WSTR, process_name)(F, infection_count)
                                     (ARRAY, infections, infection_count)(F, status))

// Next and Get hand out a copy of a record (the caller frees it with free_alert_record or
// host::com::wire::Wire<OASAlertRecord*>::release); Reset answers E_NOTIMPL.
#define HALVO_IQvObOASAlert_METHODS(M)                                                                      \
    M(Next, (in, DWORD, support)(out, LONG, kind)(out, OASAlertRecord*, record)(out, LONG, status))        \
    M(Reset, )                                                                                              \
    M(Get, (in, LONG, id)(in, DWORD, support)(out, LONG, kind)(out, OASAlertRecord*, record)(out, LONG, status)) \
    M(Remove, (in, LONG, id)(out, LONG, status))                                                            \
    M(PerformAction, (in, LONG, id)(in, DWORD, action)(out, LONG, status))
HALVO_COM_INTERFACE(IQvObOASAlert, IUnknown, "F281EC2B-3A72-48C9-B1F0-EDB9F757F066", HALVO_IQvObOASAlert_METHODS)

// Slot 4 (OnAlertChanged) is not called by the service.
#define HALVO_IQvObOASEvent_METHODS(M)                 \
    M(OnNewAlert, (in, IQvObOASAlert*, alerts))       \
    M(OnAlertChanged, (in, IQvObOASAlert*, alerts))   \
    M(GetHandlerProcessId, (out, DWORD, pid))
HALVO_COM_INTERFACE(IQvObOASEvent, IUnknown, "B9932C12-8820-4079-8810-8A3472FD8B77", HALVO_IQvObOASEvent_METHODS)

// The session's handler of on-demand scan sessions: told of a scan session starting in
// its login session (the session's IDispatch), so the user interface can attach to it.
#define HALVO_IQvObODSEvent_METHODS(M) M(OnScanSession, (in, IDispatch*, session))
HALVO_COM_INTERFACE(IQvObODSEvent, IUnknown, "0C146D72-9229-49D8-B2C9-D805EF5C69A9", HALVO_IQvObODSEvent_METHODS)

// The handler of a feature in a session, queried for `riid`; `result` is 1 when a
// handler registered for the session was found, else 0 (and S_FALSE, no handler).
#define HALVO_IQvEventBroker_METHODS(M)                                                                  \
    M(FindHandler, (in, const OLECHAR*, product)(in, const OLECHAR*, feature)(in, DWORD, session_flags) \
                       (in, DWORD, session_id)(in, REFIID, riid)(out_iid, riid, handler)(out, DWORD, result))
HALVO_COM_INTERFACE(IQvEventBroker, IUnknown, "C21A5CD4-8FCB-4A25-A01D-919E2C1EDA1A", HALVO_IQvEventBroker_METHODS)

// A session's user interface offers its handler for a product and feature; the broker
// keeps it until it is withdrawn or its process goes.
#define HALVO_IQvEventBrokerRegistration_METHODS(M)                                                     \
    M(RegisterHandler, (in, const OLECHAR*, product)(in, const OLECHAR*, feature)(in, DWORD, session_id) \
                           (in, IUnknown*, handler)(out, DWORD, cookie))                                 \
    M(UnregisterHandler, (in, DWORD, cookie))
HALVO_COM_INTERFACE(IQvEventBrokerRegistration, IUnknown, "7D0E4C21-5B8A-4F63-9E2D-31A6C84B0F57",
                    HALVO_IQvEventBrokerRegistration_METHODS)

}  // namespace qvsuite
