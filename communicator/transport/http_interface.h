// IHTTP: every WinHTTP call of the communicator's transport, one virtual operation each,
// so the transport can be driven by a double in tests. HttpImplementation forwards to
// host/http. Also the error names of the transport's log lines and the server
// certificate check against the cloud's issuing CA.
#pragma once

#include <cstdint>
#include <string>

#include "host/crypto/wincrypt.h"
#include "host/http/winhttp.h"
#include "host/win/types.h"

class IHTTP {
public:
    virtual ~IHTTP() = default;
    virtual bool CertificateCheckEnabled() = 0;
    virtual BOOL CloseHandle(HINTERNET handle) = 0;
    virtual BOOL QueryOption(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD length) = 0;
    virtual HINTERNET Open(LPCWSTR agent, DWORD access_type, LPCWSTR proxy, LPCWSTR bypass, DWORD flags) = 0;
    virtual BOOL SetTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive) = 0;
    virtual HINTERNET Connect(HINTERNET session, LPCWSTR server, INTERNET_PORT port, DWORD reserved) = 0;
    virtual BOOL SetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) = 0;
    virtual HINTERNET OpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR object, LPCWSTR version,
                                  LPCWSTR referrer, LPCWSTR* accept_types, DWORD flags) = 0;
    virtual BOOL AddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length, DWORD modifiers) = 0;
    virtual BOOL SendRequest(HINTERNET request, LPCWSTR headers, DWORD headers_length, LPVOID body,
                             DWORD body_length, DWORD total_length, DWORD_PTR context) = 0;
    virtual BOOL ReceiveResponse(HINTERNET request, LPVOID reserved) = 0;
    virtual BOOL QueryDataAvailable(HINTERNET request, LPDWORD available) = 0;
    virtual BOOL ReadData(HINTERNET request, LPVOID buffer, DWORD to_read, LPDWORD read) = 0;
    virtual BOOL WriteData(HINTERNET request, LPCVOID buffer, DWORD to_write, LPDWORD written) = 0;
    virtual WINHTTP_STATUS_CALLBACK SetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback,
                                                      DWORD flags, DWORD_PTR reserved) = 0;
    virtual BOOL QueryAuthSchemes(HINTERNET request, LPDWORD supported, LPDWORD first, LPDWORD target) = 0;
    virtual BOOL SetCredentials(HINTERNET request, DWORD target, DWORD scheme, LPCWSTR user, LPCWSTR password,
                                LPVOID params) = 0;
    virtual BOOL QueryHeaders(HINTERNET request, DWORD info_level, LPCWSTR name, LPVOID buffer, LPDWORD length,
                              LPDWORD index) = 0;
    virtual BOOL ImportKey(HCRYPTPROV provider, const BYTE* blob, DWORD blob_length, HCRYPTKEY public_key,
                           DWORD flags, HCRYPTKEY* key) = 0;
    // Automatic proxy discovery; here rather than called directly so doubles can answer it.
    virtual BOOL GetProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                                WINHTTP_PROXY_INFO* info);

    // True when the request's server certificate is signed directly by the cloud's issuing
    // CA, `issuer_pem` (the handshake already checked chain, name and dates against it as
    // the session's only trust anchor). Never fails by error code.
    bool VerifyServerCertificate(HINTERNET request, const std::string& issuer_pem);
};

class HttpImplementation final : public IHTTP {
public:
    bool CertificateCheckEnabled() override { return true; }
    BOOL CloseHandle(HINTERNET handle) override;
    BOOL QueryOption(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD length) override;
    HINTERNET Open(LPCWSTR agent, DWORD access_type, LPCWSTR proxy, LPCWSTR bypass, DWORD flags) override;
    BOOL SetTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive) override;
    HINTERNET Connect(HINTERNET session, LPCWSTR server, INTERNET_PORT port, DWORD reserved) override;
    BOOL SetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) override;
    HINTERNET OpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR object, LPCWSTR version, LPCWSTR referrer,
                          LPCWSTR* accept_types, DWORD flags) override;
    BOOL AddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length, DWORD modifiers) override;
    BOOL SendRequest(HINTERNET request, LPCWSTR headers, DWORD headers_length, LPVOID body, DWORD body_length,
                     DWORD total_length, DWORD_PTR context) override;
    BOOL ReceiveResponse(HINTERNET request, LPVOID reserved) override;
    BOOL QueryDataAvailable(HINTERNET request, LPDWORD available) override;
    BOOL ReadData(HINTERNET request, LPVOID buffer, DWORD to_read, LPDWORD read) override;
    BOOL WriteData(HINTERNET request, LPCVOID buffer, DWORD to_write, LPDWORD written) override;
    WINHTTP_STATUS_CALLBACK SetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback, DWORD flags,
                                              DWORD_PTR reserved) override;
    BOOL QueryAuthSchemes(HINTERNET request, LPDWORD supported, LPDWORD first, LPDWORD target) override;
    BOOL SetCredentials(HINTERNET request, DWORD target, DWORD scheme, LPCWSTR user, LPCWSTR password,
                        LPVOID params) override;
    BOOL QueryHeaders(HINTERNET request, DWORD info_level, LPCWSTR name, LPVOID buffer, LPDWORD length,
                      LPDWORD index) override;
    BOOL ImportKey(HCRYPTPROV provider, const BYTE* blob, DWORD blob_length, HCRYPTKEY public_key, DWORD flags,
                   HCRYPTKEY* key) override;
};

// The constant's name of a WinHTTP or Win32 error number, "Unknown error" for others.
const char* WinHttpErrorName(std::uint32_t error);
