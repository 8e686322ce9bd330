// The interfaces of the suite's status server that cross processes, described once
// (host/com/idl.h): the real-time scan state object, the administration object and the
// engine-service reference counter. Slot order and DISPIDs are the wire and the type
// library, so never reorder them.
#pragma once

#include "host/com/com.h"
#include "host/com/typelib.h"
#include "host/qvgensettings/suite_api.h"
#include "service/ods_com/ods_interfaces.h"  // the maker's API library, which holds IQvObOASAlert

// A client activates the state object by this id, and obannlib_description() below names its
// coclass with the same constant, so the id in the type library can't drift from the one clients
// use. The constants are inline constexpr, so every program that includes the header shares one
// definition.
inline constexpr CLSID CLSID_VyrObAnnState = host::win::make_guid("DC7EF8E1-824F-4110-AB43-1604DA9B4F40");
inline constexpr CLSID CLSID_VyrObAnnAdmin = host::win::make_guid("395633B1-EED9-4DFC-B67F-9788B51C9F06");
inline constexpr CLSID CLSID_CoRoZidiziRefCounter = host::win::make_guid("55581CED-BB93-4A74-9620-A47C1DB83A8A");

// ---- the state object ----

#define HALVO_IQvObAnn_METHODS(M)                                                                      \
    M(GetState, (out, ULONG, pdwState)(out, LONG, plResult), 1)                                        \
    M(GetExtendedState, (out, ULONG, pdwExtendedState)(out, LONG, plResult), 2)                        \
    M(RegisterClient, (in, ULONG, dwProcessID)(out, ULONG, pdwClientID)(out, ULONGLONG, phShutdown)    \
                          (out, ULONGLONG, phStateChange)(out, LONG, plResult), 3)                     \
    M(UnregisterClient, (in, ULONG, dwClientID)(out, LONG, plResult), 4)
// Each row gives a method, its (direction, type, name) parameters and its DISPID, and the order of
// the rows gives the slots. After the seven methods of IUnknown and IDispatch, GetState takes slot
// 7 and UnregisterClient slot 10, counting from 0. IVyrObAnnState derives from this interface, so
// a method added here would push its two methods to other slots. plResult is a result beside the
// HRESULT, and a caller has to look at both.
HALVO_COM_INTERFACE(IQvObAnn, IDispatch, "1363FF65-F4D7-4A35-8DFD-BA9AFAAE6855", HALVO_IQvObAnn_METHODS)

#define HALVO_IVyrObAnnState_METHODS(M)                                                                     \
    M(GetExtendedState2, (in, ULONG, featureId)(out, ULONG, pExtendedState)(out, LONG, plResult), 100)      \
    M(is_email_scan_enabled, (out, VARIANT_BOOL, enabled)(out, LONG, plResult), 101)
HALVO_COM_INTERFACE(IVyrObAnnState, IQvObAnn, "33264B15-ECBD-4191-87A7-6B6422CB3A54", HALVO_IVyrObAnnState_METHODS)

// ---- the administration object ----

#define HALVO_IQvObAnnAdmin_METHODS(M)                          \
    M(Suspend, (in, LONG, bSuspend)(out, LONG, plResult), 1)    \
    M(Shutdown, (out, LONG, plResult), 2)
HALVO_COM_INTERFACE(IQvObAnnAdmin, IDispatch, "DEC2F66D-C505-40D2-B574-AA04FB57F312", HALVO_IQvObAnnAdmin_METHODS)

#define HALVO_IQvObAnnAdmin2_METHODS(M) \
    M(Suspend2, (in, LONG, bSuspend)(in, ULONG, dwSuspendLength)(out, LONG, plResult), 100)
HALVO_COM_INTERFACE(IQvObAnnAdmin2, IQvObAnnAdmin, "40798FC8-AA81-469C-810C-504C7ADBDD41",
                    HALVO_IQvObAnnAdmin2_METHODS)

// BlockList and TrustList are properties (get and put share a DISPID).
#define HALVO_IVyrObAnnAdmin_METHODS(M)                                                                       \
    M(Suspend3, (in, ULONG, featureId)(in, VARIANT_BOOL, Suspend)(in, ULONG, suspendLength)(retval, LONG, pResult), \
      200)                                                                                                    \
    M(get_BlockList, (in, ULONG, featureId)(retval, BSTR, pBlockList), 201)                                  \
    M(put_BlockList, (in, ULONG, featureId)(in, BSTR, list), 201)                                            \
    M(get_TrustList, (in, ULONG, featureId)(retval, BSTR, pTrustList), 202)                                  \
    M(put_TrustList, (in, ULONG, featureId)(in, BSTR, list), 202)                                            \
    M(email_scan_enable, (in, VARIANT_BOOL, enable)(retval, LONG, pResult), 203)
HALVO_COM_INTERFACE(IVyrObAnnAdmin, IQvObAnnAdmin2, "7F7B30C4-CD93-4EEB-9706-39CA461C9C06",
                    HALVO_IVyrObAnnAdmin_METHODS)

// ---- the engine-service reference counter ----

enum tagROZIDIZI_OPERATION : LONG {
    // The numbers travel as LONG in increment_for and are published by obannlib_description(), so
    // a value keeps its meaning once given. A new operation needs a fresh number, 8 being the
    // next, and its own entry in the description, which lists the constants by hand.
    av_init = 0,
    av_scan = 1,
    av_policy_change = 2,
    update = 3,
    trust_scan = 4,
    repair = 5,
    view_quarantine = 6,
    delete_quarantine = 7,
};

// The empty middle argument is an empty parameter list: both methods take nothing and answer with
// the HRESULT alone.
#define HALVO_IRoZidiziRefCounter_METHODS(M) M(Increment, , 201) M(Decrement, , 202)
// IRoZidiziRefCounterOp adds increment_for to this interface but no decrement that takes an
// operation, so an increment can name its operation while a decrement goes through the plain
// Decrement.
HALVO_COM_INTERFACE(IRoZidiziRefCounter, IDispatch, "810C0050-802E-4824-BAEC-EB7AD89E32C2",
                    HALVO_IRoZidiziRefCounter_METHODS)

#define HALVO_IRoZidiziRefCounterOp_METHODS(M) M(increment_for, (in, tagROZIDIZI_OPERATION, operation), 301)
HALVO_COM_INTERFACE(IRoZidiziRefCounterOp, IRoZidiziRefCounter, "0F3F2AA2-EBCF-4C1F-8810-DF7FF6AB5B2A",
                    HALVO_IRoZidiziRefCounterOp_METHODS)

// ---- declared in the status server's type library only (no class object is served) ----

inline constexpr CLSID CLSID_VyrObAnnSrv = host::win::make_guid("A737699F-3765-4B1D-ADAF-77424E23A9FA");
// The one interface of this class, IQvObOASAlert, isn't described in this header: it comes from
// the API library, and obannlib_description() refers to it there.
inline constexpr CLSID CLSID_VyrObAnnAlert = host::win::make_guid("782C48A5-DD18-43E5-B32E-88E66CBB85D0");
inline constexpr CLSID CLSID_VyrObAnnServiceConfig = host::win::make_guid("C90134D2-4AE9-407A-919A-4A2EF09C6C51");

// The row has no DISPID because the interface derives from IUnknown, not IDispatch, and so isn't
// called through Invoke.
#define HALVO_IQvSvcSubsystem_METHODS(M) \
    M(QvServiceMain, (in, ULONG, dwArgc)(in, LPWSTR*, lpszArgv)(out, ULONG, pdwRetVal))
// IVyrObAnnSrv below derives from this interface with an empty method list. It has its own IID but
// the same slots, so QvServiceMain is the one method of either beyond IUnknown.
HALVO_COM_INTERFACE(IQvSvcSubsystem, IUnknown, "98C36371-A729-44C7-A177-F8D76CE567C7", HALVO_IQvSvcSubsystem_METHODS)

#define HALVO_IVyrObAnnSrv_METHODS(M)
HALVO_COM_INTERFACE(IVyrObAnnSrv, IQvSvcSubsystem, "A9D89C7C-2357-4BE9-9549-50459D9AAA6F", HALVO_IVyrObAnnSrv_METHODS)

enum tagROZIDIZI_STATUS : LONG { UNKNOWNSTART = 0, AUTOSTART = 1, BOOTDAT = 2, DELAYSTART = 4 };

// bDelayStart is a BOOL, 32 bits wide with 1 for true, while the administration interfaces above
// use VARIANT_BOOL, which is 16 bits wide with -1 for true. The service name goes in as a pointer
// to a BSTR, and the answer is a tagROZIDIZI_STATUS, whose values skip 3.
#define HALVO_IVyrObAnnServiceConfig_METHODS(M)                                               \
    M(SetRoZidiziSvcToDelayStart, (in, BOOL, bDelayStart), 1)                                 \
    M(GetSvcStartUpType, (in, BSTR*, strSvcName)(retval, tagROZIDIZI_STATUS, StartType), 2)
HALVO_COM_INTERFACE(IVyrObAnnServiceConfig, IDispatch, "07E74C75-C94A-4BD7-A2BE-157DD6AA31E5",
                    HALVO_IVyrObAnnServiceConfig_METHODS)

// ---- the status server's type library (ObAnnLib, type library resource 2 of the service) ----

inline constexpr GUID LIBID_ObAnnLib = host::win::make_guid("D9639369-4237-479A-A767-9C762DD4A156");

namespace halvo::suite {
// ObAnnLib: the served classes and their interfaces, and the classes it only declares.
inline host::com::TypeLibDescription obannlib_description() {
    // The braces hold, in order, the library id, name and version 1.0, the interfaces, the
    // classes, the enums, the interface taken from another library, and the help strings. In a
    // class the first interface is the default one, so VyrObAnnAdmin defaults to IQvObAnnAdmin.
    // IQvObOASAlert is a reference into version 1.0 of LIBID_qvobps, so a reader follows it only
    // where that library can be found. For IVyrObAnnServiceConfig, nullptr means no help text of
    // its own, and the last true goes with the nonextensible flag that obannlib_test expects on
    // it.
    return {LIBID_ObAnnLib,
            "ObAnnLib",
            1,
            0,
            {IQvSvcSubsystem::iid, IVyrObAnnSrv::iid, IQvObAnn::iid, IVyrObAnnState::iid, IQvObAnnAdmin::iid,
             IQvObAnnAdmin2::iid, IVyrObAnnAdmin::iid, IVyrObAnnServiceConfig::iid, IRoZidiziRefCounter::iid,
             IRoZidiziRefCounterOp::iid},
            {{CLSID_VyrObAnnSrv, "VyrObAnnSrv", {IQvSvcSubsystem::iid, IVyrObAnnSrv::iid}},
             {CLSID_VyrObAnnAdmin, "VyrObAnnAdmin", {IQvObAnnAdmin::iid, IQvObAnnAdmin2::iid, IVyrObAnnAdmin::iid}},
             {CLSID_VyrObAnnAlert, "VyrObAnnAlert", {qvsuite::IQvObOASAlert::iid}},
             {CLSID_VyrObAnnState, "VyrObAnnState", {IQvObAnn::iid, IVyrObAnnState::iid}},
             {CLSID_VyrObAnnServiceConfig, "VyrObAnnServiceConfig", {IVyrObAnnServiceConfig::iid}},
             {CLSID_CoRoZidiziRefCounter, "CoRoZidiziRefCounter",
              {IRoZidiziRefCounter::iid, IRoZidiziRefCounterOp::iid}}},
            {{"tagROZIDIZI_STATUS", {{"UNKNOWNSTART", UNKNOWNSTART}, {"AUTOSTART", AUTOSTART}, {"BOOTDAT", BOOTDAT},
                                     {"DELAYSTART", DELAYSTART}}},
             {"tagROZIDIZI_OPERATION",
              {{"av_init", av_init}, {"av_scan", av_scan}, {"av_policy_change", av_policy_change}, {"update", update},
               {"trust_scan", trust_scan}, {"repair", repair}, {"view_quarantine", view_quarantine},
               {"delete_quarantine", delete_quarantine}}}},
            {{qvsuite::IQvObOASAlert::iid, "IQvObOASAlert", LIBID_qvobps, 1, 0, "QvObApi.tlb"}},
            {{IQvSvcSubsystem::iid, "IQvSvcSubsystem Interface", {{"QvServiceMain", "method QvServiceMain"}}},
             {IVyrObAnnServiceConfig::iid,
              nullptr,
              {{"SetRoZidiziSvcToDelayStart", "method SetRoZidiziSvcToDelayStart"},
               {"GetSvcStartUpType", "method GetSvcStartUpType"}},
              true}}};
}
}  // namespace halvo::suite

// ---- the repair server ----

inline constexpr CLSID CLSID_CoQvKolRepair = host::win::make_guid("405DDD4A-082D-4C5C-9C64-34E073489CDD");
inline constexpr GUID LIBID_QvKolRepairLib = host::win::make_guid("03BDCE3B-3732-4D81-9F35-13B96DB6BB88");

// The component name is a zero-terminated string, not a BSTR; STOPPED (-1) travels as
// 0xFFFFFFFF.
#define HALVO_IQvKolRepair_METHODS(M)                                                   \
    M(GetStatus, (in, LPCOLESTR, componentName)(out, ULONG, pdwState), 200)             \
    M(SetStatus, (in, LPCOLESTR, componentName)(in, ULONG, state), 201)
// A name that no component has reported still gives S_OK, with the state 0xFFFFFFFF, so a caller
// can't tell an unknown name from a stopped component by the HRESULT. SetStatus takes the state as
// a ULONG too: 4294967295 is stored as -1.
HALVO_COM_INTERFACE(IQvKolRepair, IDispatch, "EE1887BD-1426-48A4-B429-B732F3008982", HALVO_IQvKolRepair_METHODS)

namespace halvo::suite {
// QvKolRepairLib, type library resource 3 of the service.
inline host::com::TypeLibDescription qvkolrepairlib_description() {
    // This library has no enums, references or help strings, so the trailing lists that
    // obannlib_description() fills are left out here.
    return {LIBID_QvKolRepairLib,
            "QvKolRepairLib",
            1,
            0,
            {IQvKolRepair::iid},
            {{CLSID_CoQvKolRepair, "CoQvKolRepair", {IQvKolRepair::iid}}}};
}
}  // namespace halvo::suite
