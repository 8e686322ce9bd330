// A scripted transport for the unit tests: records every call, answers sends, statuses,
// bodies and proxy offers as a test sets them. One thread drives it unless a test locks.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "communicator/transport/http_interface.h"
#include "host/crypto/cert.h"
#include "host/win/errors.h"

// A PEM certificate file's first certificate as DER; empty when it cannot be read.
inline std::vector<std::uint8_t> LoadCertificateDer(const std::string& path) {
    std::vector<std::uint8_t> der;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return der;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert) return der;
    // A null pointer makes i2d_X509 allocate the buffer itself, which is why it goes back through
    // OPENSSL_free. On an encoding error n is not positive and der stays empty.
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert, &out);
    if (n > 0) der.assign(out, out + n);
    OPENSSL_free(out);
    X509_free(cert);
    return der;
}

// Tests set the public fields to script the answers and read the public lists to see what was
// called. Handles are plain counter values; those of requests also key requests_, which keeps the
// headers, the status and the read position between calls. The methods that record calls or keep
// request state hold m_ while they do so; a test that touches the public members directly does
// not.
class FakeHttp : public IHTTP {
public:
    // By default the server shows the build's cloud leaf, issued by the compiled-in CA.
    FakeHttp() : server_certificate(LoadCertificateDer(HALVO_CLOUD_LEAF_PEM)) {}

    struct Send {
        std::vector<std::uint8_t> body;
        bool null_body;
        std::uint32_t length, total;
        std::vector<std::u16string> headers;  // of the request at that time
    };
    struct Credentials {
        std::uint32_t target, scheme;
        // A null user asks for the thread's own identity; the user and password strings alone
        // would show it as empty.
        bool null_user;
        std::u16string user, password;
    };
    struct OpenCall {
        std::uint32_t access;
        std::u16string proxy;
    };

    // What the next sends answer: 0 success, else the error (the last entry repeats).
    std::deque<std::uint32_t> send_results{0};
    // The status each send's response reads (the last entry repeats).
    std::deque<std::uint32_t> statuses{200};
    // Scheme bits the proxy claims to support; 0 makes QueryAuthSchemes fail, so that a 407 adds
    // nothing to try.
    std::uint32_t offered_schemes = 0;
    std::string response_body = "{}";
    // The most QueryDataAvailable reports at once. With 4 and a 10-byte body, a reader that takes
    // what is reported sees 4, 4, 2 and then 0.
    std::size_t chunk = 1 << 20;
    std::u16string raw_headers = u"HTTP/1.1 200 OK\r\n\r\n";
    bool certificate_check = true;
    // The server certificate a request shows after a send that was not answered 407
    // (DER; empty: none to read).
    std::vector<std::uint8_t> server_certificate;
    std::uint32_t open_request_error = 0;
    std::uint32_t fail_option = 0;      // SetOption of this option fails (12009)
    std::uint32_t fail_open = 0;        // Open fails with this error
    std::uint32_t fail_connect = 0;
    std::string refuse_header;          // AddRequestHeaders refuses a line starting so
    bool proxy_for_url_ok = true;
    std::u16string proxy_for_url = u"127.0.0.1:3128";
    std::function<void()> on_send;      // called inside each send

    std::vector<Send> sends;
    std::vector<Credentials> credentials;
    std::vector<OpenCall> opens;
    std::vector<std::pair<std::uint32_t, std::string>> options;  // option, value bytes
    std::vector<int> connect_timeouts;
    std::vector<std::pair<std::u16string, std::uint16_t>> connects;
    std::vector<WINHTTP_AUTOPROXY_OPTIONS> discoveries;
    int closed = 0;

    bool CertificateCheckEnabled() override { return certificate_check; }
    BOOL CloseHandle(HINTERNET handle) override {
        std::lock_guard g(m_);
        requests_.erase(handle);
        ++closed;
        return TRUE;
    }
    BOOL QueryOption(HINTERNET request, DWORD option, LPVOID buffer, LPDWORD length) override {
        std::lock_guard g(m_);
        const auto it = requests_.find(request);
        // Status 0 marks a request not yet sent, which has had no handshake and so has no
        // certificate to show.
        if (option != WINHTTP_OPTION_SERVER_CERT_CONTEXT || it == requests_.end() || it->second.status == 0 ||
            it->second.status == 407 || server_certificate.empty() || *length < sizeof(PCCERT_CONTEXT)) {
            return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        }
        // A new context for each query; the caller owns it and has to release it with
        // CertFreeCertificateContext. The buffer receives the pointer, not the structure.
        PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, server_certificate.data(),
                                                              static_cast<DWORD>(server_certificate.size()));
        if (!context) return FALSE;
        std::memcpy(buffer, &context, sizeof(context));
        return TRUE;
    }
    HINTERNET Open(LPCWSTR, DWORD access, LPCWSTR proxy, LPCWSTR, DWORD) override {
        std::lock_guard g(m_);
        // Recorded before the scripted failure, so a test sees failed opens as well; Connect and
        // SetOption do the same.
        opens.push_back({access, proxy ? std::u16string(proxy) : std::u16string()});
        if (fail_open) {
            SetLastError(fail_open);
            return nullptr;
        }
        return Handle();
    }
    BOOL SetTimeouts(HINTERNET, int, int connect, int, int) override {
        std::lock_guard g(m_);
        connect_timeouts.push_back(connect);
        return TRUE;
    }
    HINTERNET Connect(HINTERNET, LPCWSTR server, INTERNET_PORT port, DWORD) override {
        std::lock_guard g(m_);
        connects.emplace_back(server, port);
        if (fail_connect) {
            SetLastError(fail_connect);
            return nullptr;
        }
        return Handle();
    }
    BOOL SetOption(HINTERNET, DWORD option, LPVOID buffer, DWORD length) override {
        std::lock_guard g(m_);
        options.emplace_back(option, std::string(static_cast<const char*>(buffer), length));
        if (option == fail_option) return Fail(ERROR_WINHTTP_INVALID_OPTION);
        return TRUE;
    }
    HINTERNET OpenRequest(HINTERNET, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR*, DWORD) override {
        std::lock_guard g(m_);
        if (open_request_error) {
            SetLastError(open_request_error);
            return nullptr;
        }
        HINTERNET h = Handle();
        requests_[h] = {};
        return h;
    }
    BOOL AddRequestHeaders(HINTERNET request, LPCWSTR line, DWORD, DWORD) override {
        std::lock_guard g(m_);
        const std::u16string text(line);
        // The refused name is widened character by character and compared as a case-sensitive
        // prefix: Content refuses "Content-Length: 12". A refused line is not recorded.
        if (!refuse_header.empty() && text.rfind(std::u16string(refuse_header.begin(), refuse_header.end()), 0) == 0) {
            return Fail(ERROR_WINHTTP_INVALID_HEADER);
        }
        requests_[request].headers.push_back(text);
        return TRUE;
    }
    BOOL SendRequest(HINTERNET request, LPCWSTR, DWORD, LPVOID body, DWORD length, DWORD total, DWORD_PTR) override {
        // Runs before the lock is taken, so the callback may call this object's methods;
        // std::mutex is not recursive, and holding m_ here could deadlock.
        if (on_send) on_send();
        std::lock_guard g(m_);
        Request& r = requests_[request];
        Send s{{}, body == nullptr, length, total, r.headers};
        if (body) s.body.assign(static_cast<const std::uint8_t*>(body), static_cast<const std::uint8_t*>(body) + length);
        sends.push_back(std::move(s));
        // A failing send uses up a status too, so both scripts advance in step. With send_results
        // 12032, 0 and statuses 200, 407, the first send fails and takes the 200, and the resend
        // is answered 407.
        r.status = Next(statuses);
        // A resent request reads its body from the start again.
        r.read_at = 0;
        const std::uint32_t result = Next(send_results);
        return result == 0 ? TRUE : Fail(result);
    }
    BOOL ReceiveResponse(HINTERNET, LPVOID) override { return TRUE; }
    BOOL QueryDataAvailable(HINTERNET request, LPDWORD available) override {
        std::lock_guard g(m_);
        *available = static_cast<DWORD>(std::min(chunk, response_body.size() - requests_[request].read_at));
        return TRUE;
    }
    BOOL ReadData(HINTERNET request, LPVOID buffer, DWORD to_read, LPDWORD read) override {
        std::lock_guard g(m_);
        std::size_t& at = requests_[request].read_at;
        // Gives at most what is left. At the end of the body n is 0 and the call still succeeds,
        // which is how a reader learns to stop.
        const std::size_t n = std::min<std::size_t>(to_read, response_body.size() - at);
        std::memcpy(buffer, response_body.data() + at, n);
        at += n;
        *read = static_cast<DWORD>(n);
        return TRUE;
    }
    BOOL WriteData(HINTERNET, LPCVOID, DWORD, LPDWORD) override { return Fail(ERROR_CALL_NOT_IMPLEMENTED); }
    WINHTTP_STATUS_CALLBACK SetStatusCallback(HINTERNET, WINHTTP_STATUS_CALLBACK, DWORD, DWORD_PTR) override {
        return nullptr;
    }
    // The first scheme reported is the lowest bit offered, found by combining the value with its
    // two's complement: 18, bits 16 and 2, gives 2.
    BOOL QueryAuthSchemes(HINTERNET, LPDWORD supported, LPDWORD first, LPDWORD target) override {
        if (offered_schemes == 0) return Fail(ERROR_NOT_SUPPORTED);
        *supported = offered_schemes;
        *first = offered_schemes & (~offered_schemes + 1);
        *target = WINHTTP_AUTH_TARGET_PROXY;
        return TRUE;
    }
    BOOL SetCredentials(HINTERNET, DWORD target, DWORD scheme, LPCWSTR user, LPCWSTR password, LPVOID) override {
        std::lock_guard g(m_);
        credentials.push_back({target, scheme, user == nullptr, user ? user : u"", password ? password : u""});
        return TRUE;
    }
    BOOL QueryHeaders(HINTERNET request, DWORD level, LPCWSTR, LPVOID buffer, LPDWORD length, LPDWORD) override {
        std::lock_guard g(m_);
        if (level == (WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER)) {
            const std::uint32_t status = requests_[request].status;
            std::memcpy(buffer, &status, sizeof(status));
            return TRUE;
        }
        if (level != WINHTTP_QUERY_RAW_HEADERS_CRLF) return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
        // The size is in bytes and includes the terminator: the default 19 characters need (19 +
        // 1) * 2 = 40, while a successful call reports 38, without it. A first call with a null
        // buffer fails but learns the size; empty raw_headers report 0, so the caller can tell
        // that there are no headers.
        const DWORD need = static_cast<DWORD>((raw_headers.size() + 1) * sizeof(char16_t));
        if (!buffer || *length < need) {
            *length = raw_headers.empty() ? 0 : need;
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(buffer, raw_headers.c_str(), need);
        *length = need - sizeof(char16_t);
        return TRUE;
    }
    BOOL ImportKey(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*) override {
        return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    }
    BOOL GetProxyForUrl(HINTERNET, LPCWSTR, WINHTTP_AUTOPROXY_OPTIONS* options, WINHTTP_PROXY_INFO* info) override {
        std::lock_guard g(m_);
        // The structure is copied, but the script URL in it is only a pointer into the caller's
        // settings, so a test must read it while those still exist.
        discoveries.push_back(*options);
        if (!proxy_for_url_ok) return Fail(ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR);
        info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        info->lpszProxy = nullptr;  // nothing for the session to free
        info->lpszProxyBypass = nullptr;
        return TRUE;
    }

    // Keeps the order of the calls, with repeats and with options whose setting failed.
    std::vector<std::uint32_t> OptionsSet() const {
        std::vector<std::uint32_t> out;
        for (const auto& o : options) out.push_back(o.first);
        return out;
    }

private:
    static BOOL Fail(std::uint32_t error) {
        SetLastError(error);
        return FALSE;
    }
    // The queue must hold at least one entry. The last one stays: 500, 200 gives 500 once and then
    // 200 for every later call.
    static std::uint32_t Next(std::deque<std::uint32_t>& q) {
        const std::uint32_t v = q.front();
        if (q.size() > 1) q.pop_front();
        return v;
    }
    // Incremented before use, so handles start at 0x1001, differ from each other and are not null.
    // Callers hold m_.
    HINTERNET Handle() { return reinterpret_cast<HINTERNET>(++next_handle_); }

    std::mutex m_;
    std::uintptr_t next_handle_ = 0x1000;
    struct Request {
        std::vector<std::u16string> headers;
        std::uint32_t status = 0;
        std::size_t read_at = 0;
    };
    // The header, send and read calls use operator[], which makes a fresh entry for an unknown
    // handle; QueryOption uses find and fails instead.
    std::map<HINTERNET, Request> requests_;
};
