// The suite's light-weight status library QvLWAPI ("QvLWAPI.DLL", libQvLWAPI.so): the
// status centre's entry points that protection providers call. Exports in the order the
// callers bind them. The status centre is outside the system; this stand-in keeps what it
// is told in memory, per process, so that the notices can be read back.
#pragma once

#include "host/win/types.h"

extern "C" {
using RegisterProtectionProviderFn = HRESULT (*)(LPCWSTR provider);
using UnregisterProtectionProviderFn = HRESULT (*)(LPCWSTR provider);
// Counts a notice in the provider's statistic "ProtectionStatusChanges".
using NotifyProtectionStatusChangeFn = HRESULT (*)(LPCWSTR provider);
using ReportStatisticDataFn = HRESULT (*)(LPCWSTR provider, LPCWSTR name, DWORD value);
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for a statistic never reported.
using GetStatisticDataFn = HRESULT (*)(LPCWSTR provider, LPCWSTR name, DWORD* value);
using SetStatisticDataStorageFormatFn = HRESULT (*)(DWORD format);
using GetStatisticDataStorageFormatFn = HRESULT (*)(DWORD* format);
}
