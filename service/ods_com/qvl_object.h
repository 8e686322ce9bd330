// The COM plumbing of the on-demand scan server's small objects: one interface pointer
// for the listed IIDs (and IUnknown), IMarshal through an aggregated free-threaded
// marshaler, an atomic count (the last Release deletes the object); and, for the scan
// API's objects, IDispatch through the type information of qvobps, loaded once per
// interface while objects of it exist. Also the server family's result codes.
#pragma once

#include <cstdint>
#include <mutex>

#include "host/com/com.h"
#include "host/com/typelib.h"
#include "service/ods_com/platform_clients.h"

namespace halvo {

// ((tag & 0xFF) | 0x200) << 17 | (code & 0x1FFFF); 0 for code 0.
constexpr LONG make_result_code(std::uint32_t tag, std::uint32_t code) {
    return code == 0 ? 0 : static_cast<LONG>((((tag & 0xFFu) | 0x200u) << 17) | (code & 0x1FFFFu));
}
// A Win32 code in the family's form; a code above 0x1FFFF (an HRESULT) unchanged.
constexpr LONG make_win32_result_code(std::uint32_t code) {
    return code > 0x1FFFF ? static_cast<LONG>(code) : make_result_code(2, code);
}
static_assert(make_win32_result_code(259) == 0x04040103);

namespace ods {

template <typename Itf, typename... Also>
class ftm_object : public Itf {
public:
    ftm_object() { CoCreateFreeThreadedMarshaler(this, marshaler_.put()); }
    virtual ~ftm_object() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == Itf::iid || ((riid == Also::iid) || ...) ||
            (riid == IID_IDispatch && answers_dispatch())) {
            *ppv = static_cast<Itf*>(this);
            AddRef();
            return S_OK;
        }
        if (riid == IID_IMarshal && marshaler_) return marshaler_->QueryInterface(riid, ppv);
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = refs_.release();
        if (n == 0) delete this;
        return n;
    }

protected:
    virtual bool answers_dispatch() const { return false; }

private:
    host::com::RefCount refs_{0};
    host::com::ComPtr<IUnknown> marshaler_;
};

// qvobps's description of one interface, shared by the objects that serve it: loaded by
// the first, released by the last.
template <typename Itf>
class qvobps_type_info {
public:
    static ITypeInfo* acquire() {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (s.users++ == 0) {
            ITypeLib* lib = nullptr;
            if (SUCCEEDED(ObUSB_LoadTypeLibrary(&lib)) && lib) {
                lib->GetTypeInfoOfGuid(Itf::iid, &s.info);
                lib->Release();
            }
        }
        if (s.info) s.info->AddRef();
        return s.info;
    }
    static void release(ITypeInfo* held) {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (held) held->Release();
        if (--s.users == 0 && s.info) {
            s.info->Release();
            s.info = nullptr;
        }
    }

private:
    struct shared {
        std::mutex mutex;
        int users = 0;
        ITypeInfo* info = nullptr;
    };
    static shared& state() {
        static shared* s = new shared;
        return *s;
    }
};

// A scan API object: IDispatch (names one at a time) while qvobps's description of Itf is
// loaded. No server-process references: the server lives as long as the service, and
// host/com suspends every class object when that count falls to zero.
template <typename Itf, typename... Also>
class qvobps_object : public ftm_object<Itf, Also...> {
public:
    qvobps_object() : info_(qvobps_type_info<Itf>::acquire()) {}
    ~qvobps_object() override { qvobps_type_info<Itf>::release(info_); }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count) return E_INVALIDARG;
        *count = info_ ? 1 : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (!info) return E_INVALIDARG;
        *info = info_;
        if (!info_) return TYPE_E_LIBNOTREGISTERED;
        info_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, const LPCOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (count != 1) return E_INVALIDARG;
        if (!info_) return TYPE_E_LIBNOTREGISTERED;
        return DispGetIDsOfNames(info_, names, count, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* excep, UINT* arg_error) override {
        if (!info_) return TYPE_E_LIBNOTREGISTERED;
        return DispInvoke(static_cast<Itf*>(this), info_, id, flags, params, result, excep, arg_error);
    }

protected:
    bool answers_dispatch() const override { return info_ != nullptr; }

private:
    ITypeInfo* info_;
};

}  // namespace ods
}  // namespace halvo
