#include "amsi/provider.h"

#include <cstring>
#include <mutex>
#include <new>

#include "amsi/plugin_scanner.h"
#include "amsi/stream_info.h"
#include "host/loader/loader.h"
#include "platform/core/logging.h"

namespace halvo::amsi {

namespace {

// The library's own file as a system path, empty when it cannot be named.
std::u16string own_path() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&own_path), &self))
        return {};
    std::u16string path(4096, u'\0');
    const DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n < path.size() ? n : 0);
    return path;
}

// IAMScannerAPI's description from the library's own type library, loaded on first use.
ITypeInfo* scanner_type_info() {
    static ITypeInfo* info = [] {
        ITypeInfo* found = nullptr;
        ITypeLib* lib = nullptr;
        const std::u16string path = own_path();
        if (!path.empty() && SUCCEEDED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib)) && lib) {
            lib->GetTypeInfoOfGuid(IAMScannerAPI::iid, &found);
            lib->Release();
        }
        return found;  // kept for the library's life
    }();
    return info;
}

class CAMScannerAPI final : public IAMScannerAPI, public IOfficeAntiVirus, public IAntimalwareProvider,
                            public IAntimalware {
public:
    explicit CAMScannerAPI(IUnknown* outer) : outer_(outer ? outer : &inner_) { ++module_lock_count(); }
    virtual ~CAMScannerAPI() { --module_lock_count(); }

    // The object's own IUnknown (the inner one of an aggregate).
    IUnknown* inner() { return &inner_; }

    // IUnknown, delegated to the controlling object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return outer_->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return outer_->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return outer_->Release(); }

    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count) return E_INVALIDARG;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        ITypeInfo* info = scanner_type_info();
        if (!info) return TYPE_E_CANTLOADLIBRARY;
        info->AddRef();
        *out = info;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, const LPCOLESTR* names, UINT count, LCID, DISPID* ids) override {
        ITypeInfo* info = scanner_type_info();
        if (!info) return TYPE_E_CANTLOADLIBRARY;
        return DispGetIDsOfNames(info, names, count, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* excep, UINT* arg_error) override {
        ITypeInfo* info = scanner_type_info();
        if (!info) return TYPE_E_CANTLOADLIBRARY;
        return DispInvoke(static_cast<IAMScannerAPI*>(this), info, id, flags, params, result, excep, arg_error);
    }

    // IAntimalwareProvider
    HRESULT STDMETHODCALLTYPE Scan(IAmsiStream* stream, AMSI_RESULT* result) override {
        HALVO_LOG(1, u"[AMSI Session: 0x%p] Scan(stream:%p, result:%p)", static_cast<const void*>(this),
                  static_cast<const void*>(stream), static_cast<const void*>(result));
        if (!stream) {
            HALVO_LOG(4, u"IAntimalware::Scan(..) : stream input was null");
            return E_INVALIDARG;
        }
        const amsi_stream_info info(stream);
        HALVO_LOG(3,
                  u"[AMSI Session: 0x%p] IAntimalware::Scan(..), app_name:'%s', content_name:'%s', "
                  u"content_size:'%zu', session:%p, content_addr:%p, target_info:0x%zu",
                  static_cast<const void*>(this), info.app_name, info.content_name,
                  static_cast<std::size_t>(info.content_size),
                  reinterpret_cast<const void*>(static_cast<std::uintptr_t>(info.session)), info.content_address,
                  static_cast<std::size_t>(info.target_info));
        const plugin_scan_result r = scan(info);
        if (result) *result = static_cast<AMSI_RESULT>(r.result);
        return S_OK;
    }
    void STDMETHODCALLTYPE CloseSession(ULONGLONG) override {}
    HRESULT STDMETHODCALLTYPE DisplayName(LPWSTR* display_name) override {
        const std::size_t bytes = (std::char_traits<char16_t>::length(kDisplayName) + 1) * sizeof(char16_t);
        auto* text = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (!text) {
            HALVO_LOG(4, u"DisplayName(..) out of memory");
            return static_cast<HRESULT>(0x8007139F);
        }
        std::memcpy(text, kDisplayName, bytes);
        HALVO_LOG(3, u"DisplayName(..) returning '%s'", text);
        if (display_name)
            *display_name = text;
        else
            CoTaskMemFree(text);
        return S_OK;
    }

    // IAntimalware
    HRESULT STDMETHODCALLTYPE Scan(IAmsiStream* stream, AMSI_RESULT* result, IAntimalwareProvider** provider) override {
        HALVO_LOG(1, u"[AMSI Session: 0x%p] Scan(stream:%p, result:%p, provider:%p)", static_cast<const void*>(this),
                  static_cast<const void*>(stream), static_cast<const void*>(result),
                  static_cast<const void*>(provider));
        if (provider) {
            const HRESULT hr = QueryInterface(IAntimalwareProvider::iid, reinterpret_cast<void**>(provider));
            if (FAILED(hr)) HALVO_LOG(4, u"Failed to QueryInterface(IAntimalwareProvider), hr='%lx'", static_cast<DWORD>(hr));
        }
        if (!stream) return E_INVALIDARG;
        return static_cast<IAntimalwareProvider*>(this)->Scan(stream, result);
    }

    // IOfficeAntiVirus
    HRESULT STDMETHODCALLTYPE Scan(MSOAVINFO* info) override {
        if (!info) {
            HALVO_LOG(4, u"IOfficeAntivirus::Scan(..) : oav_info input was null");
            return static_cast<HRESULT>(0x80070002);
        }
        if (!info->fPath) {
            HALVO_LOG(3, u"scan from OLE storage not supported, returning NOT_DETECTED");
            return S_OK;
        }
        const std::u16string url = url_for_log(info->pwzOrigURL);
        HALVO_LOG(3, u"IOfficeAntivirus::Scan is called on '%s', host_name:'%s', original_url:'%s'",
                  info->u.pwzFullPath, info->pwzHostName, url);
        const plugin_scan_result r =
            get_thread_scanner().scan_file_by_path(info->u.pwzFullPath, 16, info->pwzHostName, info->pwzOrigURL);
        HALVO_LOG(3, u"Scan result for '%s'(from '%s'): {%d, %d}", info->u.pwzFullPath, url,
                  static_cast<int>(r.result), static_cast<int>(r.outcome));
        return office_answer(r);
    }

private:
    // A stream with a content name is scanned as that file and, unless the file is
    // detected, as its buffer too: script content under a clean file's name must not
    // pass. Either detection counts; both must be clean for a clean answer.
    static plugin_scan_result scan(const amsi_stream_info& info) {
        plugin_scanner_if& scanner = get_thread_scanner();
        const char16_t* app = info.app_name.c_str();
        if (info.content_name.empty())
            return scanner.scan_memory(info.stream, info.content_address, info.content_size, info.target_info,
                                       info.session, app);
        const plugin_scan_result file =
            scanner.scan_file_by_path(info.content_name.c_str(), info.target_info, app, u"");
        if (file.outcome == plugin_scan_outcome::detected || info.content_size == 0) return file;
        const plugin_scan_result buffer = scanner.scan_memory(info.stream, info.content_address, info.content_size,
                                                              info.target_info, info.session, app);
        if (buffer.outcome == plugin_scan_outcome::detected) return buffer;
        return file.result == AMSI_RESULT_CLEAN ? buffer : file;
    }

    struct Inner final : IUnknown {
        explicit Inner(CAMScannerAPI* owner) : owner(owner) {}
        CAMScannerAPI* self() { return owner; }
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
            if (!ppv) return E_POINTER;
            CAMScannerAPI* s = self();
            if (riid == IID_IUnknown)
                *ppv = static_cast<IUnknown*>(this);
            else if (riid == IID_IDispatch || riid == IAMScannerAPI::iid)
                *ppv = static_cast<IAMScannerAPI*>(s);
            else if (riid == IOfficeAntiVirus::iid)
                *ppv = static_cast<IOfficeAntiVirus*>(s);
            else if (riid == IAntimalwareProvider::iid)
                *ppv = static_cast<IAntimalwareProvider*>(s);
            else if (riid == IAntimalware::iid)
                *ppv = static_cast<IAntimalware*>(s);
            else {
                *ppv = nullptr;
                return E_NOINTERFACE;
            }
            static_cast<IUnknown*>(*ppv)->AddRef();
            return S_OK;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
        ULONG STDMETHODCALLTYPE Release() override {
            const ULONG n = --refs;
            if (n == 0) delete self();
            return n;
        }
        CAMScannerAPI* owner;
        std::atomic<ULONG> refs{0};
    };

    Inner inner_{this};
    IUnknown* outer_;
};

}  // namespace

std::atomic<long>& module_lock_count() {
    static std::atomic<long> count{0};
    return count;
}

HRESULT create_scanner_api(IUnknown* outer, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    auto* object = new (std::nothrow) CAMScannerAPI(outer);
    if (!object) return E_OUTOFMEMORY;
    IUnknown* inner = object->inner();
    inner->AddRef();
    const HRESULT hr = inner->QueryInterface(iid, out);
    inner->Release();
    return hr;
}

}  // namespace halvo::amsi
