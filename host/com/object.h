// A COM object written by hand: IUnknown for the interfaces it derives from. The count
// starts at 0 (hand the object out through QueryInterface, or hold it in a ComPtr first)
// and the object deletes itself at the last Release.
#pragma once

#include "host/com/unknown.h"

namespace host::com {

template <typename First, typename... More>
class Object : public First, public More... {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == First::iid) {
            *ppv = static_cast<First*>(this);
        } else if (!((riid == More::iid ? (*ppv = static_cast<More*>(this), true) : false) || ...) &&
                   !also(riid, ppv)) {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = refs_.release();
        if (n == 0) delete this;
        return n;
    }

protected:
    virtual ~Object() = default;
    // Further interface ids answered (the base of a derived interface): set *ppv, answer true.
    virtual bool also(REFIID, void**) { return false; }

private:
    RefCount refs_{0};
};

// A new object of type Made handed out as the interface `riid`.
template <typename Made, typename... Args>
HRESULT make_object(REFIID riid, void** out, Args&&... args) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ComPtr<Made> made(new Made(std::forward<Args>(args)...));
    return made->QueryInterface(riid, out);
}

}  // namespace host::com
