/*
 * Keeps one process-wide table of event handlers and serves it through COM: sessions add and
 * withdraw handlers on one interface, and a privileged caller looks them up on the other. Broker
 * objects hold nothing but a reference count, so a handler registered through one object is found
 * through another. Any local user may reach the class, so each method checks the caller itself.
 * The table is touched only under its lock, while querying a found handler and releasing a removed
 * one happen outside it.
 */
#include "host/qvgensettings/broker.h"

#include <mutex>
#include <string>
#include <vector>

#include "host/process/identity.h"

namespace host::qvgensettings {

namespace {

using qvsuite::IQvEventBroker;
using qvsuite::IQvEventBrokerRegistration;

struct registration {
    DWORD cookie = 0;
    std::u16string product, feature;
    DWORD session = 0;
    uid_t uid = 0;
    host::com::ComPtr<IUnknown> handler;
};

// Entries stay in order of registration, newest last, which FindHandler relies on. Cookies start
// at 1, leaving 0 to mean that nothing was registered.
struct table {
    std::mutex lock;
    std::vector<registration> entries;
    DWORD next_cookie = 1;
};
// Never destroyed: calls may still be served while the process ends.
table& handlers() {
    static table* t = new table;
    return *t;
}

// Outside a call (this process's own use) everything is allowed.
bool caller_is_admin() {
    // Wider than the checks in RegisterHandler and UnregisterHandler: a caller with this process's
    // own user id also passes, even when it is not an administrator.
    auto caller = host::com::current_caller();
    return !caller || caller->is_admin() || caller->uid == ::geteuid();
}

std::u16string text(const OLECHAR* p) { return p ? std::u16string(p) : std::u16string(); }

class Broker final : public IQvEventBroker, public IQvEventBrokerRegistration {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // Broker inherits IUnknown twice, so a direct cast to it would be ambiguous. COM also
        // expects the same IUnknown pointer on every query, hence the fixed route through
        // IQvEventBroker.
        if (riid == IID_IUnknown || riid == IQvEventBroker::iid)
            *ppv = static_cast<IQvEventBroker*>(this);
        else if (riid == IQvEventBrokerRegistration::iid)
            *ppv = static_cast<IQvEventBrokerRegistration*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = refs_.release();
        if (n == 0) delete this;
        return n;
    }

    // Handing out a session's handler is for administrators (the protection service).
    HRESULT STDMETHODCALLTYPE FindHandler(const OLECHAR* product, const OLECHAR* feature, DWORD, DWORD session_id,
                                          REFIID riid, void** handler, DWORD* result) override {
        if (!handler) return E_POINTER;
        *handler = nullptr;
        if (result) *result = 0;
        if (!caller_is_admin()) return E_ACCESSDENIED;
        if (!product || !feature) return E_INVALIDARG;
        host::com::ComPtr<IUnknown> found;
        {
            auto& t = handlers();
            std::lock_guard guard(t.lock);
            // Searched from the newest entry back. If a user and then root register the same
            // product, feature and session, both entries stay, as the user ids differ, and root's
            // is found; once root withdraws, the user's is found again.
            for (auto it = t.entries.rbegin(); it != t.entries.rend(); ++it) {
                if (it->session == session_id && it->product == product && it->feature == feature) {
                    found = it->handler;
                    break;
                }
            }
        }
        // S_FALSE counts as success for SUCCEEDED, so callers must look at result or the handler
        // pointer to tell a miss from a hit.
        if (!found) return S_FALSE;
        // The reference in found keeps the handler alive even if another thread unregisters it now
        // that the lock is free.
        const HRESULT hr = found->QueryInterface(riid, handler);
        if (SUCCEEDED(hr) && result) *result = 1;
        return hr;
    }

    // A user offers a handler for its own login session only; administrators for any.
    HRESULT STDMETHODCALLTYPE RegisterHandler(const OLECHAR* product, const OLECHAR* feature, DWORD session_id,
                                              IUnknown* handler, DWORD* cookie) override {
        if (!cookie) return E_POINTER;
        *cookie = 0;
        if (!product || !feature || !handler || !*product || !*feature) return E_INVALIDARG;
        auto caller = host::com::current_caller();
        const uid_t uid = caller ? caller->uid : ::geteuid();
        // A caller from session 3 may register for 3 but not for 4. Session 0 never passes for an
        // ordinary user, not even when session_id is 0 as well.
        if (caller && !caller->is_admin() && (caller->session == 0 || caller->session != session_id))
            return E_ACCESSDENIED;
        // Locals are destroyed in reverse order, so standing above the guard makes this vector
        // outlive it. Releasing a handler can run code outside this file, which must not happen
        // while the table is locked.
        std::vector<host::com::ComPtr<IUnknown>> replaced;  // released after the lock
        auto& t = handlers();
        std::lock_guard guard(t.lock);
        std::size_t mine = 0;
        // Drops the caller's older entry for the same key and counts the caller's remaining ones.
        // Removing first lets a user at the limit register again: with 8 of 8 taken, a replacement
        // leaves 7 and passes. A call refused below has therefore removed nothing.
        for (auto it = t.entries.begin(); it != t.entries.end();) {
            if (it->uid == uid && it->session == session_id && it->product == product && it->feature == feature) {
                replaced.push_back(std::move(it->handler));
                it = t.entries.erase(it);
                continue;
            }
            mine += it->uid == uid;
            ++it;
        }
        if (t.entries.size() >= kMaxRegistrations || mine >= kMaxRegistrationsPerUser)
            return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);
        registration r;
        r.cookie = t.next_cookie++;
        r.product = text(product);
        r.feature = text(feature);
        r.session = session_id;
        r.uid = uid;
        r.handler = host::com::ComPtr<IUnknown>(handler);
        *cookie = r.cookie;
        t.entries.push_back(std::move(r));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE UnregisterHandler(DWORD cookie) override {
        auto caller = host::com::current_caller();
        host::com::ComPtr<IUnknown> dropped;  // released after the lock
        auto& t = handlers();
        std::lock_guard guard(t.lock);
        for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
            if (it->cookie != cookie) continue;
            // Checked only once the cookie matches, so a stranger's cookie gives E_ACCESSDENIED
            // and leaves the entry in place, while an unknown one gives E_INVALIDARG.
            if (caller && !caller->is_admin() && caller->uid != it->uid) return E_ACCESSDENIED;
            dropped = std::move(it->handler);
            t.entries.erase(it);
            return S_OK;
        }
        return E_INVALIDARG;
    }

private:
    host::com::RefCount refs_{0};
};

class ClassObject final : public IQvClassFactory, public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IQvClassFactory::iid)
            *ppv = static_cast<IQvClassFactory*>(this);
        else if (riid == IClassFactory::iid)
            *ppv = static_cast<IClassFactory*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = refs_.release();
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** ppv) override { return make(riid, ppv); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) {
            if (ppv) *ppv = nullptr;
            return CLASS_E_NOAGGREGATION;
        }
        return make(riid, ppv);
    }
    // No lock count is kept, so the call has no influence on how long the server runs.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    static HRESULT make(REFIID riid, void** ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Objects start with a count of 0, and this pointer holds the first reference during the
        // query. On success the caller's reference remains when it goes; for an unsupported
        // interface the count falls back to 0 and the broker is deleted.
        host::com::ComPtr<Broker> broker(new Broker());
        return broker->QueryInterface(riid, ppv);
    }
    host::com::RefCount refs_{0};
};

}  // namespace

// The object is returned with one reference that belongs to the caller.
IUnknown* make_broker_class_object() {
    auto* object = new ClassObject();
    object->AddRef();
    return static_cast<IQvClassFactory*>(object);
}

HRESULT register_broker(DWORD* cookie) {
    // Set before the class is registered, so that no activation can arrive while the rule is still
    // missing.
    host::com::set_class_caller_rule(qvsuite::CLSID_QVGenSettings, host::com::CallerRule::any_user());
    // Adopts the reference already counted instead of adding one. COM keeps its own reference to a
    // registered class object, so this one may go when the function returns.
    auto object = host::com::ComPtr<IUnknown>::adopt(make_broker_class_object());
    return CoRegisterClassObject(qvsuite::CLSID_QVGenSettings, object.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                 cookie);
}

std::size_t registration_count() {
    auto& t = handlers();
    std::lock_guard guard(t.lock);
    return t.entries.size();
}

}  // namespace host::qvgensettings
