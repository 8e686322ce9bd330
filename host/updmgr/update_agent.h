// The update manager's agent class (in-process, libQvUpdAgent.so), declared by hand on
// both sides of the library boundary: only the table layout is shared. The service calls
// the eighth operation (slot 7): cancel a package's update; the suite's update helpers the
// settings reader and writer right after it. The first four belong to the update
// manager's own programs and answer E_NOTIMPL here.
#pragma once

#include <string>

#include "host/com/unknown.h"

namespace host::updmgr {

inline constexpr CLSID CLSID_QvUpdateAgent = host::win::make_guid("DA32C9C5-1147-402A-A127-E0E169E9E9B4");

struct IQvUpdateAgent : IUnknown {
    static constexpr IID iid = host::win::make_guid("3BFC1A9F-B39C-4B72-A121-42B0AE000374");
    virtual HRESULT STDMETHODCALLTYPE StartUpdate(BSTR package) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUpdatePhase(BSTR package, LONG* phase) = 0;
    virtual HRESULT STDMETHODCALLTYPE PauseUpdate(BSTR package) = 0;
    virtual HRESULT STDMETHODCALLTYPE ResumeUpdate(BSTR package) = 0;
    // Asks the running update of the package to stop: S_OK when one runs and was asked,
    // S_FALSE when none runs, else the failure as an HRESULT.
    virtual HRESULT STDMETHODCALLTYPE CancelUpdate(BSTR package) = 0;
    // The settings document (host/updmgr/update_settings.h): the whole of it for a null or
    // empty class, else only the package of that class; the caller frees the text.
    virtual HRESULT STDMETHODCALLTYPE GetSettings(BSTR package_class, BSTR* xml) = 0;
    // Merges a settings document into the store (the package of that class only, when one
    // is named).
    virtual HRESULT STDMETHODCALLTYPE SetSettings(BSTR package_class, BSTR xml) = 0;

protected:
    ~IQvUpdateAgent() = default;
};

// Writes the class's registration (HKCR\CLSID\{...}\InprocServer32 = the library, a
// system path) as the update manager's installer would. The library's own
// DllRegisterServer cannot: it has no registry of its own.
HRESULT register_update_agent(const std::u16string& library_path);

}  // namespace host::updmgr
