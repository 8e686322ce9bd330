/*
 * Serves a chain of COM objects through which an administrator's process gets objects made inside
 * this one. ClassObject makes a Helper, which checks the caller's process id and gives out a
 * SurrogateFactory; that makes a Surrogate, which creates either the setting manager or the update
 * agent. The setting manager opens sections of the configuration library, which is loaded on first
 * use and shared from then on. SurrogateServer registers the class object and revokes it again.
 */
#include "host/platform/surrogate.h"

#include <mutex>

#include "host/com/object.h"
#include "host/loader/loader.h"
#include "host/log/log.h"
#include "host/paths/paths.h"
#include "host/suitecfg/suitecfg.h"
#include "host/text/utf.h"
#include "host/updmgr/update_agent.h"

namespace host::platform {

namespace {

constexpr std::string_view kLog = "surrogate";

using host::com::make_object;
using host::com::Object;

// The configuration library, loaded once for the life of the process with this program's
// registry attached.
IQvOrqCfg* configuration() {
    // The static's initializer runs once, even when several threads arrive together. A failure is
    // kept as well: after a null result, later calls return null without trying to load the
    // library again.
    static IQvOrqCfg* cfg = [] () -> IQvOrqCfg* {
        auto lib = host::loader::load_library(host::paths::install_dir() / "libQvOrqCfg.so");
        if (!lib.module) {
            host::log::error(kLog, "cannot load the configuration library: error " + std::to_string(lib.error));
            return nullptr;
        }
        auto attach = reinterpret_cast<QvOrqCfgAttachFn>(GetProcAddress(lib.module, "QvOrqCfgAttach"));
        auto get = reinterpret_cast<QvOrqCfgGetObjectFn>(GetProcAddress(lib.module, "QvOrqCfgGetObject"));
        const QvOrqCfgRegistryApi api = host::suitecfg::program_registry_api();
        // The registry functions are attached before the configuration object is asked for; if
        // either export is missing or attaching fails, the object is never requested.
        if (!attach || !get || FAILED(attach(&api))) {
            host::log::error(kLog, "the configuration library cannot be attached");
            return nullptr;
        }
        return get();
    }();
    return cfg;
}

// Wraps one section of the library and takes over the reference that OpenSection obtained, giving
// it back in the destructor. The pointer must not be null, which SettingManager checks beforehand.
class Section final : public Object<IQvSettingSection> {
public:
    explicit Section(IQvOrqCfgSection* section) : section_(section) {}
    ~Section() override { section_->Release(); }
    HRESULT STDMETHODCALLTYPE GetValue(BSTR name, VARIANT* value) override {
        if (!name || !value) return E_INVALIDARG;
        return section_->GetValue(name, value);
    }
    HRESULT STDMETHODCALLTYPE SetValue(BSTR name, VARIANT value) override {
        if (!name) return E_INVALIDARG;
        // The library takes a pointer, so it gets the address of this call's own copy of the
        // value.
        return section_->SetValue(name, &value);
    }
    HRESULT STDMETHODCALLTYPE Apply() override { return section_->Apply(); }

private:
    IQvOrqCfgSection* section_;
};

class SettingManager final : public Object<IQvSettingManager> {
public:
    HRESULT STDMETHODCALLTYPE OpenSection(BSTR section, BSTR user, LONG flags, IQvSettingSection** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!section || !*section) return E_INVALIDARG;
        IQvOrqCfg* cfg = configuration();
        if (!cfg) return CO_E_NOTINITIALIZED;
        IQvOrqCfgSection* opened = nullptr;
        // An empty user string is passed on as null, the same as no user given.
        HRESULT hr = cfg->OpenSection(section, user && *user ? user : nullptr, flags, &opened);
        // Success without a section is turned into E_FAIL, so that a Section is never built around
        // a null pointer.
        if (FAILED(hr) || !opened) return FAILED(hr) ? hr : E_FAIL;
        return make_object<Section>(IQvSettingSection::iid, reinterpret_cast<void**>(out), opened);
    }
};

class Surrogate final : public Object<IQvSurrogate> {
public:
    HRESULT STDMETHODCALLTYPE CreateObject(REFCLSID clsid, REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // The identity is looked up for the log lines only; which object is made depends on the
        // class id alone.
        const auto caller = host::com::current_caller();
        const std::string who = caller ? "uid " + std::to_string(caller->uid) + " pid " + std::to_string(caller->pid)
                                       : std::string("?");
        if (clsid == CLSID_QvOrqCfgSettingManager) {
            host::log::info(kLog, "setting manager for " + who);
            return make_object<SettingManager>(riid, object);
        }
        if (clsid == host::updmgr::CLSID_QvUpdateAgent) {
            host::log::info(kLog, "update agent for " + who);
            // The in-process context creates the agent inside this process, which is the purpose
            // of the surrogate.
            return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, riid, object);
        }
        host::log::warning(kLog, "refused class " + host::text::to_utf8(host::win::format_guid(clsid)) + " for " + who);
        return E_ACCESSDENIED;
    }
};

// The class factory the helper hands out: it makes surrogates.
class SurrogateFactory final : public Object<IQvClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** out) override {
        return make_object<Surrogate>(riid, out);
    }
};

class Helper final : public Object<IQvSurrogateHelper> {
public:
    HRESULT STDMETHODCALLTYPE CreateObject(DWORD process_id, IQvClassFactory** factory) override {
        if (!factory) return E_POINTER;
        *factory = nullptr;
        // Only for the calling process itself: a pid names a process, the connection proves it.
        const auto caller = host::com::current_caller();
        // With no known caller the request is refused too. A caller with pid 4120 that passes 4120
        // gets a factory; if it passes 4121 it gets E_ACCESSDENIED.
        if (!caller || static_cast<DWORD>(caller->pid) != process_id) {
            host::log::warning(kLog, "refused: pid " + std::to_string(process_id) + " is not the caller's (" +
                                         (caller ? std::to_string(caller->pid) : std::string("?")) + ")");
            return E_ACCESSDENIED;
        }
        return make_object<SurrogateFactory>(IQvClassFactory::iid, reinterpret_cast<void**>(factory));
    }
};

// The class object: the plain interface and the maker's own.
class ClassObject final : public Object<IClassFactory, IQvClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        // Aggregation is not supported; otherwise both overloads end in the same place and make a
        // Helper.
        if (outer) return CLASS_E_NOAGGREGATION;
        return CreateInstance(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** ppv) override { return make_object<Helper>(riid, ppv); }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

}  // namespace

SurrogateServer::SurrogateServer() = default;
SurrogateServer::~SurrogateServer() { stop(); }

HRESULT SurrogateServer::start() {
    // Revokes an earlier registration first, since overwriting its cookie would leave no way to
    // revoke it.
    stop();
    // The caller rule is set before the class is registered, so the class is not reachable for a
    // moment without it.
    host::com::set_class_caller_rule(CLSID_QvSurrogateHost, host::com::CallerRule::admins());
    host::com::ComPtr<ClassObject> object(new ClassObject());
    // ClassObject inherits IUnknown through two interfaces, so the cast has to name one of them.
    HRESULT hr = CoRegisterClassObject(CLSID_QvSurrogateHost, static_cast<IClassFactory*>(object.get()),
                                       CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie_);
    if (FAILED(hr)) cookie_ = 0;
    return hr;
}

// A cookie of 0 means "not registered", which makes repeated calls harmless and lets the
// destructor and start call this at any time.
void SurrogateServer::stop() {
    if (cookie_) CoRevokeClassObject(cookie_);
    cookie_ = 0;
}

}  // namespace host::platform
