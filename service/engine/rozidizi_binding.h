// The service's binding of the signature engine's client library (RoZidiziClient.dll,
// the file libRoZidiziClient.so of the install folder), bound on first use through the
// loader, which checks the library's signature. Every engine call of the service goes
// through this one table, so the way the library is bound can change in one place.
//
// When the library cannot be bound, every entry answers kRoZidiziNotBound, the code a
// delay-loaded call gives when its library is missing.
#pragma once

#include <cstdint>

#include "host/engine/rozidizi.h"

namespace halvo::engine {

inline constexpr AV_Error kRoZidiziNotBound = 0xA7F40231;

struct rozidizi_functions {
    decltype(&::AVRoZidiziStartService) AVRoZidiziStartService = nullptr;
    decltype(&::AVRoZidiziStopService) AVRoZidiziStopService = nullptr;
    decltype(&::AVInitialize) AVInitialize = nullptr;
    decltype(&::AVUnInitialize) AVUnInitialize = nullptr;
    decltype(&::AVGetSystemState) AVGetSystemState = nullptr;
    decltype(&::AVSetStateChangeCallback) AVSetStateChangeCallback = nullptr;
    decltype(&::AVPolicyBeginUpdate) AVPolicyBeginUpdate = nullptr;
    decltype(&::AVPolicyEndUpdate) AVPolicyEndUpdate = nullptr;
    decltype(&::AVPolicySetAttribute) AVPolicySetAttribute = nullptr;
    decltype(&::AVPolicyGetAttribute) AVPolicyGetAttribute = nullptr;
    decltype(&::AVPolicyFreePolicyAttribute) AVPolicyFreePolicyAttribute = nullptr;
    decltype(&::AVScannerGetInterface) AVScannerGetInterface = nullptr;
    decltype(&::AVScannerRelease) AVScannerRelease = nullptr;
    decltype(&::AVScannerSetCallbacks) AVScannerSetCallbacks = nullptr;
    decltype(&::AVScannerSetCallbackEx) AVScannerSetCallbackEx = nullptr;
    decltype(&::AVScannerScan) AVScannerScan = nullptr;
    decltype(&::AVScannerTerminateScan) AVScannerTerminateScan = nullptr;
    decltype(&::AVScannerDeleteFile) AVScannerDeleteFile = nullptr;
    decltype(&::AVScannerDisableSignatures) AVScannerDisableSignatures = nullptr;
    decltype(&::AVGetTrustInfo) AVGetTrustInfo = nullptr;
    decltype(&::AVFreeTrustInfo) AVFreeTrustInfo = nullptr;
    decltype(&::AVGetVersionInfo) AVGetVersionInfo = nullptr;
    decltype(&::AVFreeVersionInfo) AVFreeVersionInfo = nullptr;
    decltype(&::AVGetPointProductData) AVGetPointProductData = nullptr;
    decltype(&::AVBackupStart) AVBackupStart = nullptr;
    decltype(&::AVBackupNotifyEx) AVBackupNotifyEx = nullptr;
    decltype(&::AVBackupEnd) AVBackupEnd = nullptr;
    decltype(&::AVBackupInitialize) AVBackupInitialize = nullptr;
    decltype(&::AVBackupSetCustomStream) AVBackupSetCustomStream = nullptr;
    decltype(&::AVBackupRelease) AVBackupRelease = nullptr;
    decltype(&::AVUpdate) AVUpdate = nullptr;
    decltype(&::AVSetPathTranslator) AVSetPathTranslator = nullptr;
};

// The process's table: the library's calls once bound (the first call binds it), else
// entries answering kRoZidiziNotBound. Every entry is set. A replacement table (tests)
// wins while it is installed.
const rozidizi_functions& rozidizi();

// True once the library is bound (binds it when not tried yet).
bool rozidizi_bound();

// Installs a copy of a table in place of the library's (null restores the library's).
// Entries left null answer kRoZidiziNotBound. Copies stay valid for the process.
void set_rozidizi_functions(const rozidizi_functions* table);

}  // namespace halvo::engine
