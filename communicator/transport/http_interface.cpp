/*
 * Passes the transport's network calls straight on to WinHTTP, plus one key import to CryptoAPI,
 * and adds a check of the server's certificate and a table of error names. The forwarding methods
 * keep no state and report failure just as the API does: callers read GetLastError afterwards, so
 * nothing that could change it belongs after the API call. The certificate check fetches its input
 * through the virtual QueryOption, so an implementation that overrides it also decides which
 * certificate is examined.
 */
#include "communicator/transport/http_interface.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "communicator/transport/trace_points.h"
#include "host/crypto/cert.h"
#include "host/win/errors.h"

using transport_trace::Point;

// Answers false whenever the certificate cannot be fetched or either certificate cannot be parsed,
// so a doubt counts as a refusal. It needs a request that has been sent, because the server's
// certificate is known only after the handshake.
bool IHTTP::VerifyServerCertificate(HINTERNET request, const std::string& issuer_pem) {
    Point(transport_trace::kVerifyEnter, Trace::kEntry);
    // An implementation that switches the check off gets true for every request, and no result is
    // traced.
    if (!CertificateCheckEnabled()) return true;
    PCCERT_CONTEXT server = nullptr;
    // The option yields a pointer to a certificate context, so the length is that of the pointer
    // and not of the certificate. The context then belongs to this method and has to be freed
    // here.
    DWORD length = sizeof(server);
    if (!QueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &length) || !server) {
        Point(transport_trace::kVerifyResult, Trace::kEntry, 0u);
        return false;
    }
    bool ok = false;
    // The server's own certificate must be signed directly by the issuer's key.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(issuer_pem.data(), static_cast<int>(issuer_pem.size())), BIO_free);
    // Only the first certificate in the PEM text is read. Text without a readable one leaves the
    // issuer null, and the answer stays false.
    std::unique_ptr<X509, decltype(&X509_free)> issuer(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    X509* ca = issuer.get();
    if (ca && server->pbCertEncoded && server->cbCertEncoded > 0) {
        // d2i_X509 moves the pointer it is given past the bytes it read, so it works on a copy and
        // the context's own pointer stays as it was.
        const unsigned char* q = server->pbCertEncoded;
        std::unique_ptr<X509, decltype(&X509_free)> leaf(d2i_X509(nullptr, &q, server->cbCertEncoded), X509_free);
        // The key is borrowed from the issuer: it must not be freed here and is valid only as long
        // as `issuer` lives.
        EVP_PKEY* key = X509_get0_pubkey(ca);
        // X509_verify gives 1 for a good signature, 0 for a bad one and a negative number for an
        // error, so a plain truth test would accept errors. It looks at the signature alone; a
        // server certificate issued through an intermediate CA is therefore refused, even if its
        // chain ends at this issuer.
        ok = leaf && key && X509_verify(leaf.get(), key) == 1;
    }
    // The method's later exit is the only one that holds a context, so a new return added above
    // this line would have to free it too.
    CertFreeCertificateContext(server);
    Point(transport_trace::kVerifyResult, Trace::kEntry, static_cast<std::uint32_t>(ok));
    return ok;
}

BOOL HttpImplementation::CloseHandle(HINTERNET handle) { return WinHttpCloseHandle(handle); }

BOOL HttpImplementation::QueryOption(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD length) {
    return WinHttpQueryOption(handle, option, buffer, length);
}

HINTERNET HttpImplementation::Open(LPCWSTR agent, DWORD access_type, LPCWSTR proxy, LPCWSTR bypass, DWORD flags) {
    // The trace comes before the call, so it cannot disturb the error a caller reads after a
    // failed open. The proxy and bypass strings are traced through Length, not as text.
    Point(transport_trace::kOpen, Trace::kEntry, access_type, transport_trace::Length(proxy),
          transport_trace::Length(bypass));
    return WinHttpOpen(agent, access_type, proxy, bypass, flags);
}

BOOL HttpImplementation::SetTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive) {
    Point(transport_trace::kSetTimeouts, Trace::kEntry, resolve, connect, send, receive);
    return WinHttpSetTimeouts(handle, resolve, connect, send, receive);
}

HINTERNET HttpImplementation::Connect(HINTERNET session, LPCWSTR server, INTERNET_PORT port, DWORD reserved) {
    return WinHttpConnect(session, server, port, reserved);
}

BOOL HttpImplementation::SetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
    // Only the option's number is traced and not its buffer, since options can carry values such
    // as a proxy password.
    Point(transport_trace::kSetOption, Trace::kEntry, option);
    return WinHttpSetOption(handle, option, buffer, length);
}

HINTERNET HttpImplementation::OpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR object, LPCWSTR version,
                                          LPCWSTR referrer, LPCWSTR* accept_types, DWORD flags) {
    return WinHttpOpenRequest(connection, verb, object, version, referrer, accept_types, flags);
}

BOOL HttpImplementation::AddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length, DWORD modifiers) {
    return WinHttpAddRequestHeaders(request, headers, length, modifiers);
}

// `body_length` counts the bytes sent with this call and `total_length` the whole body; when the
// total is larger, the rest has to follow through WriteData before the response is received.
BOOL HttpImplementation::SendRequest(HINTERNET request, LPCWSTR headers, DWORD headers_length, LPVOID body,
                                     DWORD body_length, DWORD total_length, DWORD_PTR context) {
    return WinHttpSendRequest(request, headers, headers_length, body, body_length, total_length, context);
}

BOOL HttpImplementation::ReceiveResponse(HINTERNET request, LPVOID reserved) {
    return WinHttpReceiveResponse(request, reserved);
}

BOOL HttpImplementation::QueryDataAvailable(HINTERNET request, LPDWORD available) {
    return WinHttpQueryDataAvailable(request, available);
}

BOOL HttpImplementation::ReadData(HINTERNET request, LPVOID buffer, DWORD to_read, LPDWORD read) {
    return WinHttpReadData(request, buffer, to_read, read);
}

BOOL HttpImplementation::WriteData(HINTERNET request, LPCVOID buffer, DWORD to_write, LPDWORD written) {
    return WinHttpWriteData(request, buffer, to_write, written);
}

// The result is the previous callback, which may be null; failure is reported as
// WINHTTP_INVALID_STATUS_CALLBACK, so null must not be taken for an error.
WINHTTP_STATUS_CALLBACK HttpImplementation::SetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback,
                                                              DWORD flags, DWORD_PTR reserved) {
    return WinHttpSetStatusCallback(handle, callback, flags, reserved);
}

BOOL HttpImplementation::QueryAuthSchemes(HINTERNET request, LPDWORD supported, LPDWORD first, LPDWORD target) {
    return WinHttpQueryAuthSchemes(request, supported, first, target);
}

BOOL HttpImplementation::SetCredentials(HINTERNET request, DWORD target, DWORD scheme, LPCWSTR user,
                                        LPCWSTR password, LPVOID params) {
    return WinHttpSetCredentials(request, target, scheme, user, password, params);
}

// `length` counts bytes, not characters, and is written back, so a caller can ask for the size
// first and then call again with a buffer.
BOOL HttpImplementation::QueryHeaders(HINTERNET request, DWORD info_level, LPCWSTR name, LPVOID buffer,
                                      LPDWORD length, LPDWORD index) {
    return WinHttpQueryHeaders(request, info_level, name, buffer, length, index);
}

BOOL HttpImplementation::ImportKey(HCRYPTPROV provider, const BYTE* blob, DWORD blob_length, HCRYPTKEY public_key,
                                   DWORD flags, HCRYPTKEY* key) {
    return CryptImportKey(provider, blob, blob_length, public_key, flags, key);
}

// Searches the table from the start and returns a string literal, which the caller must not free.
// For example, 12002 gives ERROR_WINHTTP_TIMEOUT, while 8, a Win32 number outside the table, gives
// "Unknown error"; log lines therefore do well to print the number too.
const char* WinHttpErrorName(std::uint32_t error) {
    struct Entry {
        std::uint32_t number;
        const char* name;
    };
    static constexpr Entry kNames[] = {
        {0, "ERROR_SUCCESS"},
        {12001, "ERROR_WINHTTP_OUT_OF_HANDLES"},
        {12002, "ERROR_WINHTTP_TIMEOUT"},
        {12004, "ERROR_WINHTTP_INTERNAL_ERROR"},
        {12005, "ERROR_WINHTTP_INVALID_URL"},
        {12006, "ERROR_WINHTTP_UNRECOGNIZED_SCHEME"},
        {12007, "ERROR_WINHTTP_NAME_NOT_RESOLVED"},
        {12009, "ERROR_WINHTTP_INVALID_OPTION"},
        {12011, "ERROR_WINHTTP_OPTION_NOT_SETTABLE"},
        {12012, "ERROR_WINHTTP_SHUTDOWN"},
        {12015, "ERROR_WINHTTP_LOGIN_FAILURE"},
        {12017, "ERROR_WINHTTP_OPERATION_CANCELLED"},
        {12018, "ERROR_WINHTTP_INCORRECT_HANDLE_TYPE"},
        {12019, "ERROR_WINHTTP_INCORRECT_HANDLE_STATE"},
        {12029, "ERROR_WINHTTP_CANNOT_CONNECT"},
        {12030, "ERROR_WINHTTP_CONNECTION_ERROR"},
        {12032, "ERROR_WINHTTP_RESEND_REQUEST"},
        {12037, "ERROR_WINHTTP_SECURE_CERT_DATE_INVALID"},
        {12038, "ERROR_WINHTTP_SECURE_CERT_CN_INVALID"},
        {12044, "ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED"},
        {12045, "ERROR_WINHTTP_SECURE_INVALID_CA"},
        {12057, "ERROR_WINHTTP_SECURE_CERT_REV_FAILED"},
        {12100, "ERROR_WINHTTP_CANNOT_CALL_BEFORE_OPEN"},
        {12101, "ERROR_WINHTTP_CANNOT_CALL_BEFORE_SEND"},
        {12102, "ERROR_WINHTTP_CANNOT_CALL_AFTER_SEND"},
        {12103, "ERROR_WINHTTP_CANNOT_CALL_AFTER_OPEN"},
        {12150, "ERROR_WINHTTP_HEADER_NOT_FOUND"},
        {12152, "ERROR_WINHTTP_INVALID_SERVER_RESPONSE"},
        {12153, "ERROR_WINHTTP_INVALID_HEADER"},
        {12154, "ERROR_WINHTTP_INVALID_QUERY_REQUEST"},
        {12155, "ERROR_WINHTTP_HEADER_ALREADY_EXISTS"},
        {12156, "ERROR_WINHTTP_REDIRECT_FAILED"},
        {12157, "ERROR_WINHTTP_SECURE_CHANNEL_ERROR"},
        {12166, "ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT"},
        {12167, "ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT"},
        {12169, "ERROR_WINHTTP_SECURE_INVALID_CERT"},
        {12170, "ERROR_WINHTTP_SECURE_CERT_REVOKED"},
        {12172, "ERROR_WINHTTP_NOT_INITIALIZED"},
        {12175, "ERROR_WINHTTP_SECURE_FAILURE"},
        {12176, "ERROR_WINHTTP_UNHANDLED_SCRIPT_TYPE"},
        {12177, "ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR"},
        {12178, "ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR"},
        {12179, "ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE"},
        {12180, "ERROR_WINHTTP_AUTODETECTION_FAILED"},
        {12181, "ERROR_WINHTTP_HEADER_COUNT_EXCEEDED"},
        {12182, "ERROR_WINHTTP_HEADER_SIZE_OVERFLOW"},
        {12183, "ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW"},
        {12184, "ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW"},
        {12185, "ERROR_WINHTTP_CLIENT_CERT_NO_PRIVATE_KEY"},
        {12186, "ERROR_WINHTTP_CLIENT_CERT_NO_ACCESS_PRIVATE_KEY"},
    };
    // Adding or removing an entry breaks the build until this count is changed with it.
    static_assert(std::size(kNames) == 50);
    for (const Entry& e : kNames) {
        if (e.number == error) return e.name;
    }
    return "Unknown error";
}

// Has a body in the base class, so implementations that do not override it, HttpImplementation
// among them, reach WinHTTP here. On success the caller owns the strings in `info` and frees them
// with GlobalFree.
BOOL IHTTP::GetProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                           WINHTTP_PROXY_INFO* info) {
    return WinHttpGetProxyForUrl(session, url, options, info);
}
