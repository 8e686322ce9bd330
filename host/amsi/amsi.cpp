/*
 * Runs buffers and strings past the antimalware providers listed in the registry and reports the
 * highest result. AmsiInitialize creates the providers through COM and files them in a global map,
 * with the context's own address as the handle. Later calls look the handle up under g_mu and then
 * work on a shared reference without the lock, so a context can be uninitialised while a scan
 * still uses it. Both scan exports end in scan_buffer, which lends the caller's memory to the
 * providers through a Stream and closes it when they have finished.
 */
#include "host/amsi/amsi.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/com/com.h"
#include "host/com/object.h"
#include "host/log/log.h"
#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "host/win/guid.h"

namespace {

using host::com::ComPtr;

constexpr HRESULT kInsufficientBuffer = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

struct Context {
    std::u16string app_name;
    // Filled before the context enters g_contexts and not changed afterwards, so scans walk it
    // without a lock.
    std::vector<ComPtr<IAntimalwareProvider>> providers;
    // Starts at 1 because a session of 0 reads as null, which AmsiCloseSession ignores. It is
    // atomic because sessions are opened without holding g_mu.
    std::atomic<std::uintptr_t> next_session{1};
};

// Guards the map only, not the contexts in it, and is not held while providers are created, called
// or released.
std::mutex g_mu;
std::map<HAMSICONTEXT, std::shared_ptr<Context>> g_contexts;

// The handle is only compared with the map's keys, not dereferenced, so an unknown one gives null.
// The returned reference keeps the context alive after the lock is gone.
std::shared_ptr<Context> find_context(HAMSICONTEXT h) {
    if (!h) return nullptr;
    std::lock_guard lk(g_mu);
    auto it = g_contexts.find(h);
    return it == g_contexts.end() ? nullptr : it->second;
}

std::string hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

// Enters the apartment for the calls of one request and leaves it if it entered.
struct ComScope {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ~ComScope() {
        // S_FALSE, meaning the thread had already entered, is a success too and needs its own
        // CoUninitialize. A failed entry must not be balanced.
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

std::vector<std::u16string> provider_names() {
    std::vector<std::u16string> names;
    HKEY key = nullptr;
    // A key that can't be opened gives an empty list, and AmsiInitialize then still succeeds with
    // no providers.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, host::amsi::kProvidersKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[MAX_REG_KEY_NAME + 1];
        // Goes in as the capacity with the terminator and comes back as the length without it, so
        // it must be reset for each entry.
        DWORD n = MAX_REG_KEY_NAME + 1;
        LSTATUS rc = RegEnumKeyExW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        // Other errors end the reading too, but the names collected so far are kept.
        if (rc != ERROR_SUCCESS) {
            host::log::warning("amsi", "reading the providers stopped at entry " + std::to_string(i) + ": error " +
                                           std::to_string(rc));
            break;
        }
        names.emplace_back(name, n);
    }
    RegCloseKey(key);
    return names;
}

// True when every page of [p, p + n) is mapped: a length that lies about its buffer is
// refused before any provider reads past the mapping. (A mapped page without read access
// is not seen here.)
bool mapped(const void* p, std::size_t n) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    // Zero is tested first because n - 1 would wrap. The second test refuses a range whose last
    // byte would lie past the top of the address space.
    if (n == 0 || start > UINTPTR_MAX - (n - 1)) return false;
    // Both ends are rounded down to their page. With 4096-byte pages, 0x20 bytes at 0x1FF0 end at
    // 0x200F, so first is 0x1000, last is 0x2000 and two pages are checked.
    const std::uintptr_t first = start & ~(page - 1);
    const std::uintptr_t last = (start + (n - 1)) & ~(page - 1);
    constexpr std::size_t kChunk = 1024;  // pages per mincore call
    unsigned char vec[kChunk];
    for (std::uintptr_t at = first;;) {
        const std::size_t pages = std::min<std::uintptr_t>(kChunk, (last - at) / page + 1);
        // mincore fails if the range holds an unmapped page; only that failure matters here. It
        // writes one byte per page to vec, which is why the range goes in chunks.
        if (mincore(reinterpret_cast<void*>(at), pages * page, vec) != 0) return false;
        // Tested before `at` moves on, so the address can't wrap when the last page is at the top
        // of the address space.
        if (last - at < pages * page) return true;
        at += pages * page;
    }
}

// One scan request's stream. The buffer belongs to the caller and is valid only while
// the scan runs: a provider that keeps the stream finds it closed afterwards.
class Stream final : public host::com::Object<IAmsiStream> {
public:
    Stream(const Context& c, const void* buffer, ULONG length, LPCWSTR content_name, HAMSISESSION session,
           std::optional<ULONGLONG> target_info)
        : app_name_(c.app_name),
          buffer_(static_cast<const unsigned char*>(buffer)),
          length_(length),
          session_(session),
          target_info_(target_info) {
        // Names are copied, while the buffer is only borrowed. A null name stays absent and
        // GetAttribute answers E_NOTIMPL for it; an empty name counts as present.
        if (content_name) content_name_ = std::u16string(content_name);
    }
    void close() { open_.store(false); }

    // A provider can ask with size 0 to learn the size it needs from retData, then ask again with
    // a large enough buffer. Other early failures leave retData at 0.
    HRESULT STDMETHODCALLTYPE GetAttribute(AMSI_ATTRIBUTE attribute, ULONG dataSize, unsigned char* data,
                                           ULONG* retData) override {
        if (!retData) return E_INVALIDARG;
        *retData = 0;
        if (!open_.load()) return E_UNEXPECTED;
        switch (attribute) {
            case AMSI_ATTRIBUTE_APP_NAME: return text(app_name_, dataSize, data, retData);
            case AMSI_ATTRIBUTE_CONTENT_NAME:
                if (!content_name_) return E_NOTIMPL;
                return text(*content_name_, dataSize, data, retData);
            case AMSI_ATTRIBUTE_CONTENT_SIZE: return number(length_, dataSize, data, retData);
            case AMSI_ATTRIBUTE_CONTENT_ADDRESS:
                return number(reinterpret_cast<std::uintptr_t>(buffer_), dataSize, data, retData);
            case AMSI_ATTRIBUTE_SESSION:
                return number(reinterpret_cast<std::uintptr_t>(session_), dataSize, data, retData);
            case host::amsi::kTargetInfoAttribute:
                // The exported scan functions pass no target info, so this attribute exists only
                // for callers of scan_buffer that supply it.
                if (!target_info_) return E_NOTIMPL;
                return number(*target_info_, dataSize, data, retData);
            default: return E_NOTIMPL;
        }
    }

    HRESULT STDMETHODCALLTYPE Read(ULONGLONG position, ULONG size, unsigned char* buffer, ULONG* readSize) override {
        if (!readSize) return E_INVALIDARG;
        *readSize = 0;
        if (!open_.load()) return E_UNEXPECTED;
        // A position equal to the length is allowed and reads 0 bytes with S_OK, which marks the
        // end. Refusing larger ones keeps the unsigned subtraction below from wrapping.
        if (!buffer || position > length_) return E_INVALIDARG;
        // For a length of 10, position 8 and size 4, this gives 2 bytes.
        const ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(size, length_ - position));
        std::memcpy(buffer, buffer_ + position, n);
        *readSize = n;
        return S_OK;
    }

private:
    static HRESULT copy(const void* from, ULONG need, ULONG size, unsigned char* data, ULONG* ret) {
        *ret = need;
        // The needed size is already stored and the size is tested before the pointer, so a null
        // buffer of size 0 gets the size and not E_INVALIDARG.
        if (size < need) return kInsufficientBuffer;
        if (!data) return E_INVALIDARG;
        std::memcpy(data, from, need);
        return S_OK;
    }
    // With its terminator.
    static HRESULT text(const std::u16string& s, ULONG size, unsigned char* data, ULONG* ret) {
        // Keeps the byte count within a ULONG. The count includes the terminator: a four-unit name
        // needs (4 + 1) * 2 = 10 bytes.
        if (s.size() >= 0x7FFFFFFF / 2) return E_INVALIDARG;
        return copy(s.c_str(), static_cast<ULONG>((s.size() + 1) * 2), size, data, ret);
    }
    // Numbers are widened to 64 bits, so even the 32-bit length needs an 8-byte buffer.
    static HRESULT number(ULONGLONG v, ULONG size, unsigned char* data, ULONG* ret) {
        return copy(&v, sizeof v, size, data, ret);
    }

    std::atomic<bool> open_{true};
    std::u16string app_name_;
    std::optional<std::u16string> content_name_;
    const unsigned char* buffer_;
    ULONG length_;
    HAMSISESSION session_;
    std::optional<ULONGLONG> target_info_;
};

}  // namespace

HRESULT AmsiInitialize(LPCWSTR appName, HAMSICONTEXT* amsiContext) {
    if (!amsiContext) return E_INVALIDARG;
    *amsiContext = nullptr;
    if (!appName || !*appName) return E_INVALIDARG;
    auto c = std::make_shared<Context>();
    c->app_name = appName;
    {
        ComScope com;
        // RPC_E_CHANGED_MODE means that the thread is already in another kind of apartment, so COM
        // is usable and the work goes on.
        if (FAILED(com.hr) && com.hr != RPC_E_CHANGED_MODE) return com.hr;
        for (const auto& name : provider_names()) {
            auto clsid = host::win::parse_guid(name);
            if (!clsid) {
                host::log::warning("amsi", "provider entry '" + host::text::to_utf8(name) +
                                               "' is not a class id; skipped");
                continue;
            }
            ComPtr<IAntimalwareProvider> p;
            HRESULT hr = CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IAntimalwareProvider::iid,
                                          p.put_void());
            // A bad provider is logged and skipped, so it doesn't keep the others from loading. A
            // success without an object is logged as E_NOINTERFACE.
            if (FAILED(hr) || !p) {
                host::log::warning("amsi", "provider " + host::win::format_guid_narrow(*clsid) + " skipped: " +
                                               hex(FAILED(hr) ? hr : E_NOINTERFACE));
                continue;
            }
            c->providers.push_back(std::move(p));
        }
    }
    // Taken before the move below empties c. The map keeps the object alive, so no two entries can
    // share an address.
    auto h = reinterpret_cast<HAMSICONTEXT>(c.get());
    std::lock_guard lk(g_mu);
    g_contexts[h] = std::move(c);
    *amsiContext = h;
    return S_OK;
}

void AmsiUninitialize(HAMSICONTEXT amsiContext) {
    // Declared outside the locked block so that a last reference is dropped after g_mu is
    // released. A provider that called back into this API while being released would otherwise
    // deadlock.
    std::shared_ptr<Context> c;
    {
        std::lock_guard lk(g_mu);
        auto it = g_contexts.find(amsiContext);
        if (it == g_contexts.end()) return;
        c = std::move(it->second);
        g_contexts.erase(it);
    }
    // The providers go with the last scan that still holds the context.
}

// A session is just the next number of its context, 1 and then 2, and no record of it is kept.
// Providers see it as the session attribute and in CloseSession.
HRESULT AmsiOpenSession(HAMSICONTEXT amsiContext, HAMSISESSION* amsiSession) {
    if (!amsiSession) return E_INVALIDARG;
    *amsiSession = nullptr;
    auto c = find_context(amsiContext);
    if (!c) return E_INVALIDARG;
    *amsiSession = reinterpret_cast<HAMSISESSION>(c->next_session.fetch_add(1));
    return S_OK;
}

void AmsiCloseSession(HAMSICONTEXT amsiContext, HAMSISESSION amsiSession) {
    auto c = find_context(amsiContext);
    if (!c || !amsiSession) return;
    for (const auto& p : c->providers) p->CloseSession(reinterpret_cast<std::uintptr_t>(amsiSession));
}

namespace host::amsi {

HRESULT scan_buffer(HAMSICONTEXT context, const void* buffer, ULONG length, LPCWSTR content_name,
                    HAMSISESSION session, std::optional<ULONGLONG> target_info, AMSI_RESULT* result) {
    // The result is set before the other checks, so each later failure leaves it at
    // AMSI_RESULT_NOT_DETECTED.
    if (!result) return E_INVALIDARG;
    *result = AMSI_RESULT_NOT_DETECTED;
    auto c = find_context(context);
    if (!c || !buffer || length == 0 || !mapped(buffer, length)) return E_INVALIDARG;
    auto* stream = new Stream(*c, buffer, length, content_name, session, target_info);
    // This reference holds the stream through the loop, whatever the providers release. A provider
    // that kept its own reference is left with a closed stream.
    stream->AddRef();
    // Empty until a provider answers. Starting from AMSI_RESULT_NOT_DETECTED (1) would hide a lone
    // answer of AMSI_RESULT_CLEAN (0).
    std::optional<AMSI_RESULT> best;
    for (const auto& p : c->providers) {
        AMSI_RESULT r = AMSI_RESULT_NOT_DETECTED;
        HRESULT hr = p->Scan(stream, &r);
        // A failed provider has no say in the result. If each one fails, the call still returns
        // S_OK with AMSI_RESULT_NOT_DETECTED.
        if (FAILED(hr)) {
            host::log::verbose("amsi", "a provider failed a scan: " + hex(hr));
            continue;
        }
        if (!best || r > *best) best = r;
    }
    stream->close();
    stream->Release();
    *result = best.value_or(AMSI_RESULT_NOT_DETECTED);
    return S_OK;
}

std::size_t provider_count(HAMSICONTEXT context) {
    auto c = find_context(context);
    // An unknown handle gives 0, the same as a context without providers.
    return c ? c->providers.size() : 0;
}

}  // namespace host::amsi

HRESULT AmsiScanBuffer(HAMSICONTEXT amsiContext, PVOID buffer, ULONG length, LPCWSTR contentName,
                       HAMSISESSION amsiSession, AMSI_RESULT* result) {
    return host::amsi::scan_buffer(amsiContext, buffer, length, contentName, amsiSession, std::nullopt, result);
}

HRESULT AmsiScanString(HAMSICONTEXT amsiContext, LPCWSTR string, LPCWSTR contentName, HAMSISESSION amsiSession,
                       AMSI_RESULT* result) {
    if (!string) {
        // scan_buffer is not reached on this path, so the result has to be set here.
        if (result) *result = AMSI_RESULT_NOT_DETECTED;
        return E_INVALIDARG;
    }
    const std::size_t n = std::char_traits<char16_t>::length(string);
    // Keeps n * 2 within a ULONG: the largest n allowed, 2147483647, gives 4294967294 bytes.
    if (n > 0xFFFFFFFFu / 2) {
        if (result) *result = AMSI_RESULT_NOT_DETECTED;
        return E_INVALIDARG;
    }
    // The terminator is not scanned: three units make 6 bytes. An empty string has length 0, which
    // scan_buffer refuses with E_INVALIDARG.
    return host::amsi::scan_buffer(amsiContext, string, static_cast<ULONG>(n * 2), contentName, amsiSession,
                                   std::nullopt, result);
}
