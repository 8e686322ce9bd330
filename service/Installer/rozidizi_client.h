// The engine calls of the signature engine client library ("RoZidiziClient.dll",
// libRoZidiziClient.so), bound through the service program's delay-load hooks
// (delay_load.h): the library is loaded, verified, from the folder the hooks choose on
// the first use of the table; a call whose function does not resolve (the library is
// missing or untrusted) returns 0xA7F40231 instead. This is the process's one binding of
// the library: the engine client subsystem (service/engine/rozidizi_binding.h) takes its
// calls from here. Once bound, the library translates the system's paths with the
// process's drive map.
#pragma once

#include "host/engine/rozidizi.h"

namespace halvo {

#define HALVO_ROZIDIZI_CALLS(X)                                                                                     \
    X(AVRoZidiziStartService) X(AVRoZidiziStopService) X(AVInitialize) X(AVUnInitialize) X(AVGetSystemState)        \
    X(AVSetStateChangeCallback) X(AVPolicyBeginUpdate) X(AVPolicyEndUpdate) X(AVPolicySetAttribute)                \
    X(AVPolicyGetAttribute) X(AVPolicyFreePolicyAttribute) X(AVScannerGetInterface) X(AVScannerRelease)            \
    X(AVScannerSetCallbacks) X(AVScannerSetCallbackEx) X(AVScannerScan) X(AVScannerTerminateScan)                  \
    X(AVScannerDeleteFile) X(AVScannerDisableSignatures) X(AVGetTrustInfo) X(AVFreeTrustInfo) X(AVGetVersionInfo)  \
    X(AVFreeVersionInfo) X(AVGetPointProductData) X(AVBackupStart) X(AVBackupNotifyEx) X(AVBackupEnd)              \
    X(AVBackupInitialize) X(AVBackupSetCustomStream) X(AVBackupRelease) X(AVUpdate) X(AVSetPathTranslator)

// One pointer per engine call, never null: the library's function or the substitute.
struct rozidizi_client_calls {
#define HALVO_ROZIDIZI_SLOT(name) decltype(&::name) name = nullptr;
    HALVO_ROZIDIZI_CALLS(HALVO_ROZIDIZI_SLOT)
#undef HALVO_ROZIDIZI_SLOT
    // False when the library could not be bound (every call is a substitute).
    bool bound = false;
};

// Gives every null entry the substitute (0xA7F40231); set entries stay.
void fill_unbound(rozidizi_client_calls& calls);

// The process's table, bound on first use.
const rozidizi_client_calls& rozidizi_client();
// A new binding (tests: after delay_load::forget()).
rozidizi_client_calls bind_rozidizi_client();

}  // namespace halvo
