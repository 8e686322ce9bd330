// The platform's COM surrogate host, served by halvo-platformd (root) to the product's
// administrators only: a process of an administrator that is not root reaches, through
// it, objects made inside platformd: the suite's configuration store (the setting manager
// over host/suitecfg) and the update manager's agent.
//
// Activation: the class {20966775-...} as a local server (class object: IQvClassFactory
// and IClassFactory) gives the helper; the helper's CreateObject(pid) hands out a class
// factory only when pid is the caller's own; that factory makes the surrogate, whose
// CreateObject(class, interface) makes the setting manager or the update agent and
// refuses every other class (E_ACCESSDENIED).
#pragma once

#include "host/com/com.h"

inline constexpr CLSID CLSID_QvSurrogateHost = host::win::make_guid("20966775-18A4-4299-B8E3-772C336B52A7");
inline constexpr CLSID CLSID_QvOrqCfgSettingManager = host::win::make_guid("D1646887-73BC-429E-A2D3-2299B684F91F");

#define HALVO_IQvSurrogateHelper_METHODS(M) M(CreateObject, (in, DWORD, process_id)(out, IQvClassFactory*, factory))
HALVO_COM_INTERFACE(IQvSurrogateHelper, IUnknown, "8652BE3F-EB78-463B-8E28-2D2BD58A74F2",
                    HALVO_IQvSurrogateHelper_METHODS)
inline constexpr IID IID_IQvSurrogateHelper = IQvSurrogateHelper::iid;

#define HALVO_IQvSurrogate_METHODS(M) \
    M(CreateObject, (in, REFCLSID, clsid)(in, REFIID, riid)(out_iid, riid, object))
HALVO_COM_INTERFACE(IQvSurrogate, IUnknown, "55A5222C-119C-4C11-A0FC-197985395FCA", HALVO_IQvSurrogate_METHODS)

// A section of the configuration store as the setting manager hands it out: read, write
// (staged) and apply (stored at once), as host/suitecfg's sections do.
#define HALVO_IQvSettingSection_METHODS(M)                \
    M(GetValue, (in, BSTR, name)(out, VARIANT, value))    \
    M(SetValue, (in, BSTR, name)(in, VARIANT, value))     \
    M(Apply, )
HALVO_COM_INTERFACE(IQvSettingSection, IUnknown, "335E9060-932B-46F9-9B68-FD3165E167CF",
                    HALVO_IQvSettingSection_METHODS)

// The configuration store's setting manager: OpenSection(section key, user SID text or
// null, flags, out section).
#define HALVO_IQvSettingManager_METHODS(M) \
    M(OpenSection, (in, BSTR, section)(in, BSTR, user)(in, LONG, flags)(out, IQvSettingSection*, out_section))
HALVO_COM_INTERFACE(IQvSettingManager, IUnknown, "A4A2F34F-7CB4-4361-94CD-897714852535",
                    HALVO_IQvSettingManager_METHODS)

namespace host::platform {

class SurrogateServer {
public:
    SurrogateServer();
    ~SurrogateServer();  // stops
    SurrogateServer(const SurrogateServer&) = delete;
    SurrogateServer& operator=(const SurrogateServer&) = delete;

    // Registers the class (administrators only); the configuration library is loaded from
    // the install folder at the first setting manager made.
    HRESULT start();
    void stop();

private:
    DWORD cookie_ = 0;
};

}  // namespace host::platform
