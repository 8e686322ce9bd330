// Small COM objects of the service's servers: one interface pointer for the listed IIDs
// (and IUnknown), IMarshal through an aggregated free-threaded marshaler, an atomic count
// (the last Release deletes the object); and dual objects whose IDispatch goes through
// a shared type information (Info::acquire/release, such as lazy_type_info), answered
// only while it is loaded.
#pragma once

#include <mutex>

#include "host/com/com.h"
#include "host/com/typelib.h"

namespace halvo::ods {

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

// The description of Itf that Load gives, shared by the objects that serve it: loaded by
// the first, released by the last.
template <typename Itf, ITypeInfo* (*Load)(const IID&)>
class lazy_type_info {
public:
    static ITypeInfo* acquire() {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (s.users++ == 0) s.info = Load(Itf::iid);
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

// IDispatch (names one at a time) while Info's description of Itf is loaded.
template <typename Itf, typename Info, typename... Also>
class dispatch_object : public ftm_object<Itf, Also...> {
public:
    dispatch_object() : info_(Info::acquire()) {}
    ~dispatch_object() override { Info::release(info_); }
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

}  // namespace halvo::ods
