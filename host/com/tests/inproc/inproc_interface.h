// The in-process test server's interface, declared by hand on both sides of the library
// boundary (as an outside library would): only the table layout is shared.
#pragma once

#include "host/com/unknown.h"

namespace com_inproc {

inline constexpr CLSID CLSID_InprocTest = host::win::make_guid("5A0C1E2B-8F3D-4A51-9C6E-0B7D2E4F6C01");

struct IInprocTest : IUnknown {
    static constexpr IID iid = host::win::make_guid("5A0C1E2B-8F3D-4A51-9C6E-0B7D2E4F6C02");
    virtual HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) = 0;

protected:
    ~IInprocTest() = default;
};

// The layout of IClassFactory.
struct IFactory : IUnknown {
    static constexpr IID iid = host::win::make_guid("00000001-0000-0000-C000-000000000046");
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;

protected:
    ~IFactory() = default;
};

}  // namespace com_inproc
