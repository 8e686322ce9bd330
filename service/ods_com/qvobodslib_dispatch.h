// Late binding of the server's objects through QVOBODSLib: one description per interface,
// loaded from the registered library when the first object needs it (or, while the
// library is not registered yet, by the next object), shared and counted; the last user
// releases it. Objects answer IDispatch only while they hold a description.
#pragma once

#include <mutex>

#include "host/com/com.h"
#include "host/com/typelib.h"
#include "service/ods_com/ods_interfaces.h"

namespace halvo::ods {

class shared_type_info {
public:
    explicit shared_type_info(const IID& iid) : iid_(iid) {}
    ITypeInfo* acquire() {
        std::lock_guard lock(mutex_);
        ++users_;
        if (!info_) {
            ITypeLib* lib = nullptr;
            if (SUCCEEDED(LoadRegTypeLib(LIBID_QVOBODSLib, 1, 0, 0, &lib))) {
                lib->GetTypeInfoOfGuid(iid_, &info_);
                lib->Release();
            }
        }
        if (info_) info_->AddRef();
        return info_;
    }
    void release(ITypeInfo* held) {
        std::lock_guard lock(mutex_);
        if (held) held->Release();
        if (--users_ == 0 && info_) {
            info_->Release();
            info_ = nullptr;
        }
    }

private:
    const IID iid_;
    std::mutex mutex_;
    int users_ = 0;
    ITypeInfo* info_ = nullptr;
};

// IDispatch through a held description (none: the library is not registered).
inline HRESULT type_info_count(UINT* count) {
    if (!count) return E_INVALIDARG;
    *count = 1;
    return S_OK;
}
inline HRESULT get_type_info(ITypeInfo* held, ITypeInfo** info) {
    if (!info) return E_INVALIDARG;
    *info = held;
    if (!held) return TYPE_E_LIBNOTREGISTERED;
    held->AddRef();
    return S_OK;
}
// One name at a time.
inline HRESULT get_ids_of_names(ITypeInfo* held, const LPCOLESTR* names, UINT count, DISPID* ids) {
    if (count != 1) return E_INVALIDARG;
    if (!held) return TYPE_E_LIBNOTREGISTERED;
    return DispGetIDsOfNames(held, names, count, ids);
}
inline HRESULT invoke(void* object, ITypeInfo* held, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* excep, UINT* arg_error) {
    if (!held) return TYPE_E_LIBNOTREGISTERED;
    return DispInvoke(object, held, id, flags, params, result, excep, arg_error);
}

}  // namespace halvo::ods
