// The update manager's agent class (in-process, libQvUpdAgent.so); its interface is
// described once here, the library taking the declaration only. The service calls
// the eighth operation (slot 7): cancel a package's update; the suite's update helpers the
// settings reader and writer right after it. The first four belong to the update
// manager's own programs and answer E_NOTIMPL here.
#pragma once

#include <string>

#include "host/com/idl.h"

#define HALVO_IQvUpdateAgent_METHODS(M)                                  \
    M(StartUpdate, (in, BSTR, package))                                  \
    M(GetUpdatePhase, (in, BSTR, package)(out, LONG, phase))             \
    M(PauseUpdate, (in, BSTR, package))                                  \
    M(ResumeUpdate, (in, BSTR, package))                                 \
    M(CancelUpdate, (in, BSTR, package))                                 \
    M(GetSettings, (in, BSTR, package_class)(out, BSTR, xml))            \
    M(SetSettings, (in, BSTR, package_class)(in, BSTR, xml))
// CancelUpdate asks the running update of the package to stop: S_OK when one runs and was
// asked, S_FALSE when none runs, else the failure as an HRESULT. GetSettings hands out the
// settings document (host/updmgr/update_settings.h): the whole of it for a null or empty
// class, else only the package of that class. SetSettings merges a settings document into
// the store (the package of that class only, when one is named).
#ifdef HALVO_UPDATE_AGENT_LIBRARY
// The library itself has no COM runtime: it takes the declaration only.
struct IQvUpdateAgent : IUnknown {
    static constexpr IID iid = host::win::make_guid("3BFC1A9F-B39C-4B72-A121-42B0AE000374");
    HALVO_IQvUpdateAgent_METHODS(HALVO_IDL_M_DECL)

protected:
    ~IQvUpdateAgent() = default;
};
#else
// Described, so that an agent made in another process (the platform's surrogate) is
// reached through a proxy.
HALVO_COM_INTERFACE(IQvUpdateAgent, IUnknown, "3BFC1A9F-B39C-4B72-A121-42B0AE000374", HALVO_IQvUpdateAgent_METHODS)
#endif

namespace host::updmgr {

inline constexpr CLSID CLSID_QvUpdateAgent = host::win::make_guid("DA32C9C5-1147-402A-A127-E0E169E9E9B4");
using ::IQvUpdateAgent;

// Writes the class's registration (HKCR\CLSID\{...}\InprocServer32 = the library, a
// system path) as the update manager's installer would. The library's own
// DllRegisterServer cannot: it has no registry of its own.
HRESULT register_update_agent(const std::u16string& library_path);

}  // namespace host::updmgr
