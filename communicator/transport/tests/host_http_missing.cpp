// Until host/http's library is in this tree: its calls fail, so the unit tests (which
// drive the transport through a scripted IHTTP) link. Removed once host_http exists.
#include "host/http/windns.h"
#include "host/http/winhttp.h"
#include "host/win/errors.h"

namespace {
// Sets the error before handing back FALSE, because WinHTTP callers read GetLastError after a
// failed call. Returning the BOOL lets each BOOL stub be one return statement.
BOOL Fail() {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
}  // namespace

// Null is the success value of GlobalFree, so a clean-up path sees no error here, although nothing
// is released.
HGLOBAL GlobalFree(HGLOBAL) { return nullptr; }
// The comma operator runs Fail() for its error code and drops its FALSE, so a stub that returns a
// handle yields null, WinHTTP's failure value for handles.
HINTERNET WinHttpOpen(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD) { return Fail(), nullptr; }
BOOL WinHttpCloseHandle(HINTERNET) { return Fail(); }
BOOL WinHttpSetTimeouts(HINTERNET, int, int, int, int) { return Fail(); }
HINTERNET WinHttpConnect(HINTERNET, LPCWSTR, INTERNET_PORT, DWORD) { return Fail(), nullptr; }
HINTERNET WinHttpOpenRequest(HINTERNET, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR*, DWORD) { return Fail(), nullptr; }
BOOL WinHttpAddRequestHeaders(HINTERNET, LPCWSTR, DWORD, DWORD) { return Fail(); }
BOOL WinHttpSendRequest(HINTERNET, LPCWSTR, DWORD, LPVOID, DWORD, DWORD, DWORD_PTR) { return Fail(); }
BOOL WinHttpWriteData(HINTERNET, LPCVOID, DWORD, LPDWORD) { return Fail(); }
BOOL WinHttpReceiveResponse(HINTERNET, LPVOID) { return Fail(); }
BOOL WinHttpQueryDataAvailable(HINTERNET, LPDWORD) { return Fail(); }
BOOL WinHttpReadData(HINTERNET, LPVOID, DWORD, LPDWORD) { return Fail(); }
BOOL WinHttpQueryHeaders(HINTERNET, DWORD, LPCWSTR, LPVOID, LPDWORD, LPDWORD) { return Fail(); }
BOOL WinHttpQueryOption(HINTERNET, DWORD, LPVOID, LPDWORD) { return Fail(); }
BOOL WinHttpSetOption(HINTERNET, DWORD, LPVOID, DWORD) { return Fail(); }
// Leaves the last error untouched. Null also means "no earlier callback" in WinHTTP, whose failure
// value is WINHTTP_INVALID_STATUS_CALLBACK.
WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET, WINHTTP_STATUS_CALLBACK, DWORD, DWORD_PTR) {
    return nullptr;
}
BOOL WinHttpQueryAuthSchemes(HINTERNET, LPDWORD, LPDWORD, LPDWORD) { return Fail(); }
BOOL WinHttpSetCredentials(HINTERNET, DWORD, DWORD, LPCWSTR, LPCWSTR, LPVOID) { return Fail(); }
BOOL WinHttpGetProxyForUrl(HINTERNET, LPCWSTR, WINHTTP_AUTOPROXY_OPTIONS*, WINHTTP_PROXY_INFO*) { return Fail(); }
// DNS calls give their status as the return value, not through the last error, so Fail() is not
// used.
DNS_STATUS DnsQuery_W(PCWSTR, WORD, DWORD, PVOID, PDNS_RECORD*, PVOID*) { return DNS_ERROR_RCODE_SERVER_FAILURE; }
// Nothing to release: the DnsQuery_W stub never writes its record pointer.
void DnsFree(PVOID, DNS_FREE_TYPE) {}
PCWSTR InetNtopW(INT, const void*, PWSTR, std::size_t) { return Fail(), nullptr; }
