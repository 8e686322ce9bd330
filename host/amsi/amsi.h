// The script-scanning client side: what a script host links to submit content to the
// providers registered on the machine. Windows' signatures and result values; the
// providers are in-process COM servers listed under HKLM kProvidersKey (one subkey per
// class id), loaded through host/com and so through host/loader's verified load.
#pragma once

#include <optional>

#include "host/amsi/interfaces.h"

struct HAMSICONTEXT__;
using HAMSICONTEXT = HAMSICONTEXT__*;
struct HAMSISESSION__;
using HAMSISESSION = HAMSISESSION__*;

// Reads the providers and creates each; one that cannot be created (not registered,
// unsigned, tampered) is skipped with a log line. S_OK also with no provider at all.
// E_INVALIDARG for a null or empty app name or a null context pointer.
HRESULT AmsiInitialize(LPCWSTR appName, HAMSICONTEXT* amsiContext);
// Releases the providers. Scans still running on the context finish first.
void AmsiUninitialize(HAMSICONTEXT amsiContext);
HRESULT AmsiOpenSession(HAMSICONTEXT amsiContext, HAMSISESSION* amsiSession);
// Tells every provider that the session ended.
void AmsiCloseSession(HAMSICONTEXT amsiContext, HAMSISESSION amsiSession);
// Hands every provider a stream over the buffer and answers the highest result
// (AMSI_RESULT_NOT_DETECTED when no provider answered). E_INVALIDARG for an unknown
// context, a null buffer or result, a zero length, or a length that runs past the
// memory mapped at the buffer.
HRESULT AmsiScanBuffer(HAMSICONTEXT amsiContext, PVOID buffer, ULONG length, LPCWSTR contentName,
                       HAMSISESSION amsiSession, AMSI_RESULT* result);
// The string's characters without its terminator, as a buffer.
HRESULT AmsiScanString(HAMSICONTEXT amsiContext, LPCWSTR string, LPCWSTR contentName, HAMSISESSION amsiSession,
                       AMSI_RESULT* result);

namespace host::amsi {

inline constexpr const char16_t* kProvidersKey = u"SOFTWARE\\Microsoft\\AMSI\\Providers";
// The attribute a caller may add to a scan: the target bits the scan server reads.
inline constexpr AMSI_ATTRIBUTE kTargetInfoAttribute = 256;

// AmsiScanBuffer with the target bits (attribute 256) when the caller gives them;
// without them the stream answers E_NOTIMPL for that attribute, as for any it lacks.
HRESULT scan_buffer(HAMSICONTEXT context, const void* buffer, ULONG length, LPCWSTR content_name,
                    HAMSISESSION session, std::optional<ULONGLONG> target_info, AMSI_RESULT* result);

// How many providers a context holds (0 for an unknown context).
std::size_t provider_count(HAMSICONTEXT context);

}  // namespace host::amsi
