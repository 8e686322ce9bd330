// A script-scanning provider for the tests: an in-process server with two classes,
// built and signed as any library of the build. It uses no host library, as a
// provider from elsewhere would not.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/amsi/tests/provider/test_provider.h"
#include "host/com/tests/inproc/inproc_interface.h"

// C linkage keeps the names unmangled, so GetProcAddress finds them as written; default visibility
// exports them even when the build hides symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

// The provider interfaces in the platform's slot order and layout. Not in an anonymous
// namespace: the compiler would take this file's classes for the only implementations
// and bind the stream's calls to the pure declarations.
namespace amsi_test::abi {
using AMSI_RESULT = int;
using AMSI_ATTRIBUTE = int;
constexpr AMSI_RESULT AMSI_RESULT_NOT_DETECTED = 1;
constexpr AMSI_ATTRIBUTE AMSI_ATTRIBUTE_APP_NAME = 0, AMSI_ATTRIBUTE_CONTENT_NAME = 1, AMSI_ATTRIBUTE_CONTENT_SIZE = 2,
                         AMSI_ATTRIBUTE_CONTENT_ADDRESS = 3, AMSI_ATTRIBUTE_SESSION = 4;

// Calls go through the vtable of an object the host built: after the three IUnknown slots come
// GetAttribute and then Read, and swapping them here would call the wrong function.
struct IAmsiStream : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetAttribute(AMSI_ATTRIBUTE attribute, ULONG dataSize, unsigned char* data,
                                                   ULONG* retData) = 0;
    virtual HRESULT STDMETHODCALLTYPE Read(ULONGLONG position, ULONG size, unsigned char* buffer, ULONG* readSize) = 0;

protected:
    // Not virtual, as a virtual destructor would add vtable slots; protected, so nobody can delete
    // through the interface instead of calling Release.
    ~IAmsiStream() = default;
};

struct IAntimalwareProvider : IUnknown {
    static constexpr IID iid = host::win::make_guid("B2CABFE3-FE04-42B1-A5DF-08D483D4D125");
    virtual HRESULT STDMETHODCALLTYPE Scan(IAmsiStream* stream, AMSI_RESULT* result) = 0;
    virtual void STDMETHODCALLTYPE CloseSession(ULONGLONG session) = 0;
    virtual HRESULT STDMETHODCALLTYPE DisplayName(LPWSTR* displayName) = 0;

protected:
    ~IAntimalwareProvider() = default;
};

#pragma pack(push, 8)
// On x64 the four bits share the ULONG at offset 4 and the pointers follow at 8, 16, 24 and 32, 40
// bytes in all. pwzFullPath takes the place of the host's union and is a path only when fPath is
// set.
struct MSOAVINFO {
    int cbsize;
    ULONG fPath : 1;
    ULONG fReadOnlyRequest : 1;
    ULONG fInstalled : 1;
    ULONG fHttpDownload : 1;
    void* hwnd;
    WCHAR* pwzFullPath;
    WCHAR* pwzHostName;
    WCHAR* pwzOrigURL;
};
#pragma pack(pop)

struct IOfficeAntiVirus : IUnknown {
    static constexpr IID iid = host::win::make_guid("56FFCC30-D398-11D0-B2AE-00A0C908FA49");
    virtual HRESULT STDMETHODCALLTYPE Scan(MSOAVINFO* pmsoavinfo) = 0;

protected:
    ~IOfficeAntiVirus() = default;
};

}  // namespace amsi_test::abi

namespace {

using namespace amsi_test;
using namespace amsi_test::abi;

// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), written out: 0x7A is 122.
constexpr HRESULT kInsufficient = static_cast<HRESULT>(0x8007007A);

// Counts live providers, references to the factories and server locks together; the library may be
// unloaded only at zero.
std::atomic<long> g_objects{0};
// Plain fields without a lock, so scans through Echo have to run one at a time and be read after
// they return.
LastScan g_last;
std::atomic<AMSI_RESULT> g_fixed_result{AMSI_RESULT_NOT_DETECTED};
std::atomic<HRESULT> g_fixed_hr{S_OK};
std::atomic<HRESULT> g_unregister_hr{S_OK};

// Cuts the text to N - 1 characters and always terminates it: with N = 4, "abcdef" becomes "abc".
// A null source gives an empty string.
template <std::size_t N>
void put(char16_t (&to)[N], const char16_t* from) {
    std::size_t i = 0;
    for (; from && from[i] && i + 1 < N; ++i) to[i] = from[i];
    to[i] = 0;
}

std::u16string read_text(IAmsiStream* s, AMSI_ATTRIBUTE a, HRESULT* hr_out) {
    ULONG need = 0;
    unsigned char small[2];
    // Two bytes hold no more than a terminator, so any real text makes the stream answer with the
    // size it needs.
    HRESULT hr = s->GetAttribute(a, sizeof small, small, &need);
    if (a == AMSI_ATTRIBUTE_CONTENT_NAME) {
        g_last.first_ask_hr = hr;
        g_last.first_ask_size = need;
    }
    std::u16string text;
    if (hr == kInsufficient) {
        std::string bytes(need, '\0');
        hr = s->GetAttribute(a, need, reinterpret_cast<unsigned char*>(bytes.data()), &need);
        // need counts bytes including the terminator: for "abc" it is 8, and 8 / 2 - 1 = 3
        // characters. The check for 2 keeps the subtraction from wrapping below zero.
        if (hr >= 0 && need >= 2) text.assign(reinterpret_cast<const char16_t*>(bytes.data()), need / 2 - 1);
    }
    if (hr_out) *hr_out = hr;
    return text;
}

// A failed read gives 0, the same as a true 0, so callers that must tell them apart pass hr_out.
ULONGLONG read_number(IAmsiStream* s, AMSI_ATTRIBUTE a, HRESULT* hr_out = nullptr) {
    ULONGLONG v = 0;
    ULONG got = 0;
    HRESULT hr = s->GetAttribute(a, sizeof v, reinterpret_cast<unsigned char*>(&v), &got);
    if (hr_out) *hr_out = hr;
    return hr >= 0 ? v : 0;
}

// One class plays both roles. With echo set it records each scan and answers what the content asks
// for; without it, it answers the globals set by AmsiTestSetFixed and does not offer
// IOfficeAntiVirus.
class Provider final : public IAntimalwareProvider, public IOfficeAntiVirus {
public:
    explicit Provider(bool echo) : echo_(echo) { ++g_objects; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // Both bases derive from IUnknown, so a direct cast would be ambiguous. Answering IUnknown
        // through the same base every time also keeps the object's COM identity stable.
        if (riid == IID_IUnknown || riid == IAntimalwareProvider::iid) {
            *ppv = static_cast<IAntimalwareProvider*>(this);
        } else if (echo_ && riid == IOfficeAntiVirus::iid) {
            *ppv = static_cast<IOfficeAntiVirus*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because refs_ is gone after the delete. g_objects falls
        // only once the destructor has run.
        ULONG n = --refs_;
        if (n == 0) {
            delete this;
            --g_objects;
        }
        return n;
    }

    HRESULT STDMETHODCALLTYPE Scan(IAmsiStream* stream, AMSI_RESULT* result) override {
        if (!stream || !result) return E_INVALIDARG;
        // The result is written even when the HRESULT is a failure, which lets a test see whether
        // the client ignores it.
        if (!echo_) {
            *result = g_fixed_result.load();
            return g_fixed_hr.load();
        }
        ++g_last.scans;
        put(g_last.app_name, read_text(stream, AMSI_ATTRIBUTE_APP_NAME, nullptr).c_str());
        put(g_last.content_name, read_text(stream, AMSI_ATTRIBUTE_CONTENT_NAME, &g_last.content_name_hr).c_str());
        g_last.size = read_number(stream, AMSI_ATTRIBUTE_CONTENT_SIZE);
        g_last.address = read_number(stream, AMSI_ATTRIBUTE_CONTENT_ADDRESS);
        g_last.session = read_number(stream, AMSI_ATTRIBUTE_SESSION);
        // 256 is the client's kTargetInfoAttribute. The HRESULT is recorded because most scans
        // carry no such attribute.
        g_last.target_info = read_number(stream, 256, &g_last.target_info_hr);
        // Reset first, so that a Read that fails without setting the size does not leave the
        // previous scan's length.
        g_last.head_len = 0;
        stream->Read(0, sizeof g_last.head, g_last.head, &g_last.head_len);
        *result = AMSI_RESULT_NOT_DETECTED;
        constexpr char kPrefix[] = "result:";
        // sizeof counts the terminator, so the prefix is 7 bytes, and at least one more byte must
        // follow it.
        if (g_last.head_len > sizeof kPrefix - 1 && std::memcmp(g_last.head, kPrefix, sizeof kPrefix - 1) == 0) {
            // The head has no terminator of its own, so the copy gives strtol a place to stop.
            // "result:32768" gives 32768, and text without digits after the prefix gives 0.
            std::string digits(reinterpret_cast<const char*>(g_last.head) + sizeof kPrefix - 1,
                               g_last.head_len - (sizeof kPrefix - 1));
            *result = static_cast<AMSI_RESULT>(std::strtol(digits.c_str(), nullptr, 10));
        }
        return S_OK;
    }
    void STDMETHODCALLTYPE CloseSession(ULONGLONG session) override {
        if (echo_) g_last.closed_session = session;
    }
    HRESULT STDMETHODCALLTYPE DisplayName(LPWSTR* name) override {
        if (name) *name = nullptr;
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE Scan(MSOAVINFO* info) override {
        // Storage requests are refused before anything is counted or recorded.
        if (!info || !info->fPath) return E_INVALIDARG;
        // Recorded before the path is checked, so a test can also see a path that is then refused.
        ++g_last.office_scans;
        put(g_last.office_path, info->pwzFullPath);
        put(g_last.office_host, info->pwzHostName);
        put(g_last.office_url, info->pwzOrigURL);
        const std::u16string path = info->pwzFullPath ? info->pwzFullPath : u"";
        // The length test comes first, as it keeps the two index reads in range. "C:\x" passes;
        // "/tmp/x" does not.
        if (path.size() < 3 || path[1] != u':' || path[2] != u'\\') return E_INVALIDARG;
        const std::u16string url = info->pwzOrigURL ? info->pwzOrigURL : u"";
        // The URL alone decides the verdict: one containing "bad" fails, and a missing one passes.
        return url.find(u"bad") != std::u16string::npos ? E_FAIL : S_OK;
    }

private:
    bool echo_;
    // Starts at zero, so whoever creates the object must take a reference before using it.
    std::atomic<ULONG> refs_{0};
};

using com_inproc::IFactory;

// Exists only as the two static objects below and is never deleted. Its references go straight
// into g_objects, so a held factory keeps the library loaded, and the counts it returns are those
// of the whole library.
class Factory final : public IFactory {
public:
    explicit Factory(bool echo) : echo_(echo) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IFactory::iid) {
            *ppv = static_cast<IFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++g_objects; }
    ULONG STDMETHODCALLTYPE Release() override { return --g_objects; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* p = new Provider(echo_);
        // A reference held across QueryInterface: on success the count goes 1, 2, 1 and the caller
        // owns the last one; on failure Release brings it to 0 and deletes the object.
        p->AddRef();
        HRESULT hr = p->QueryInterface(riid, ppv);
        p->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock)
            ++g_objects;
        else
            --g_objects;
        return S_OK;
    }

private:
    bool echo_;
};

Factory g_echo_factory(true);
Factory g_fixed_factory(false);

}  // namespace

EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // A successful QueryInterface has already counted the caller's reference, so none is added
    // here.
    if (clsid == CLSID_Echo) return g_echo_factory.QueryInterface(riid, ppv);
    if (clsid == CLSID_Fixed) return g_fixed_factory.QueryInterface(riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
}

EXPORT HRESULT DllCanUnloadNow() { return g_objects.load() == 0 ? S_OK : S_FALSE; }

// Only counted: the tests see that the registration step called them.
EXPORT HRESULT DllRegisterServer() {
    ++g_last.registered;
    return S_OK;
}
EXPORT HRESULT DllUnregisterServer() {
    ++g_last.unregistered;
    return g_unregister_hr.load();
}

// Points into the library's data, so it is valid only while the library stays loaded.
EXPORT LastScan* AmsiTestLastScan() { return &g_last; }
// Takes effect at the next scan, for existing Fixed objects too.
EXPORT void AmsiTestSetFixed(AMSI_RESULT result, HRESULT hr) {
    g_fixed_result = result;
    g_fixed_hr = hr;
}
// Lets a test make the unregistration step fail; the call is counted either way.
EXPORT void AmsiTestSetUnregisterResult(HRESULT hr) { g_unregister_hr = hr; }
