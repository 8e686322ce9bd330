// libQvUpdAgent.so: the update agent class. It acts through the update-running event
// file of the package (host/updmgr/update_event.h), which the update manager watches.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/updmgr/update_agent.h"
#include "host/updmgr/update_event.h"
#include "host/updmgr/update_settings.h"

// C linkage keeps the names unmangled and default visibility keeps them in the dynamic symbol
// table, so a loader can find the entry points by name even when the rest is built hidden.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using host::updmgr::IQvUpdateAgent;

// Agents alive. Their code and vtables sit in this library, so DllCanUnloadNow refuses while this
// is above zero.
std::atomic<long> g_objects{0};
// References to both factories and LockServer locks, counted together: the factories are static
// objects, so no count has to decide when one is deleted.
std::atomic<long> g_locks{0};

// The layout of IClassFactory.
struct IFactory : IUnknown {
    static constexpr IID iid = host::win::make_guid("00000001-0000-0000-C000-000000000046");
    // Slot 3, right after IUnknown's three, with LockServer in slot 4. Callers reach them by
    // position, so the order must stay.
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;

protected:
    // Not virtual, so that it adds no vtable slot, and protected, so that outside code cannot
    // delete through the interface.
    ~IFactory() = default;
};

// The layout of the maker's verified factory (IQvClassFactory), which the suite's checked
// creation asks the class object for before it trusts what it makes.
struct IVerifiedFactory : IUnknown {
    static constexpr IID iid = host::win::make_guid("FD542581-722E-45BE-BED4-62A1BE46AF03");
    // Also slot 3 but without the outer argument, so a pointer to one factory interface cannot
    // stand in for the other.
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** ppv) = 0;

protected:
    ~IVerifiedFactory() = default;
};

// Reads up to the first zero character, not by the stored length, and turns a null BSTR into an
// empty string.
std::u16string text_of(BSTR b) { return b ? std::u16string(b) : std::u16string(); }

// BSTRs in COM's layout (a 32-bit byte count before the text, a terminator after it, the
// block from malloc): the library has no COM runtime of its own, and the caller frees
// them with the program's SysFreeString.
BSTR alloc_bstr(std::u16string_view s) {
    // For "ab" this is 4: the block takes 10 bytes, with the count at offset 0, the text at 4 and
    // the terminator at 8, and the caller gets the address of offset 4.
    const std::uint32_t bytes = static_cast<std::uint32_t>(s.size() * 2);
    auto* block = static_cast<unsigned char*>(std::malloc(4 + bytes + 2));
    if (!block) return nullptr;
    std::memcpy(block, &bytes, 4);
    std::memcpy(block + 4, s.data(), bytes);
    std::memset(block + 4 + bytes, 0, 2);
    return reinterpret_cast<BSTR>(block + 4);
}
// Takes the length from the count before the text, so zero characters inside are kept. Null must
// be ruled out first, because the count is read from 4 bytes before the pointer.
std::u16string_view bstr_view(BSTR b) {
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(b) - 4, 4);
    return std::u16string_view(b, bytes / 2);
}

class Agent final : public IQvUpdateAgent {
public:
    Agent() { ++g_objects; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IQvUpdateAgent::iid) {
            *ppv = static_cast<IQvUpdateAgent*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local, because refs_ no longer exists after the delete.
        ULONG n = --refs_;
        if (n == 0) {
            delete this;
            --g_objects;
        }
        return n;
    }
    // IUnknown takes slots 0 to 2 and these four take 3 to 6; without them CancelUpdate would move
    // out of slot 7.
    HRESULT STDMETHODCALLTYPE StartUpdate(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetUpdatePhase(BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PauseUpdate(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ResumeUpdate(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CancelUpdate(BSTR package) override {
        auto name = text_of(package);
        if (name.empty()) return E_INVALIDARG;
        DWORD error = 0;
        auto event = host::updmgr::OpenedEvent::open(host::updmgr::update_running_event_name(name), error);
        // A missing event is an answer, not a failure: S_FALSE passes a FAILED test, while other
        // errors, such as access denied, come back as failing HRESULTs.
        if (!event) return error == ERROR_FILE_NOT_FOUND ? S_FALSE : HRESULT_FROM_WIN32(error);
        return event->request_cancel() ? S_OK : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE GetSettings(BSTR package_class, BSTR* xml) override {
        if (!xml) return E_POINTER;
        *xml = nullptr;
        std::u16string text;
        // A null or empty class becomes an empty name here, which asks for the whole document. On
        // failure the caller's pointer stays null.
        HRESULT hr = host::updmgr::read_update_settings(text_of(package_class), text);
        if (FAILED(hr)) return hr;
        *xml = alloc_bstr(text);
        return *xml ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE SetSettings(BSTR package_class, BSTR xml) override {
        if (!xml) return E_INVALIDARG;
        return host::updmgr::write_update_settings(text_of(package_class), bstr_view(xml));
    }

private:
    std::atomic<ULONG> refs_{0};
};

class Factory final : public IFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IFactory::iid) {
            *ppv = static_cast<IFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Releasing the last reference deletes nothing; it only lets DllCanUnloadNow agree again. The
    // value returned is the shared total, not this object's own count.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++g_locks; }
    ULONG STDMETHODCALLTYPE Release() override { return --g_locks; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        Agent* a = new Agent();
        // Takes the count from 0 to 1 for the time of the query. A successful QueryInterface makes
        // it 2 and Release leaves the caller's 1; for a refused riid Release drops it to 0 and the
        // agent is deleted.
        a->AddRef();
        HRESULT hr = a->QueryInterface(riid, ppv);
        a->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock)
            ++g_locks;
        else
            --g_locks;
        return S_OK;
    }
};

Factory g_factory;

class VerifiedFactory final : public IVerifiedFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IVerifiedFactory::iid) {
            *ppv = static_cast<IVerifiedFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++g_locks; }
    ULONG STDMETHODCALLTYPE Release() override { return --g_locks; }
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** ppv) override {
        return g_factory.CreateInstance(nullptr, riid, ppv);
    }
};

VerifiedFactory g_verified_factory;

}  // namespace

EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (clsid != host::updmgr::CLSID_QvUpdateAgent) return CLASS_E_CLASSNOTAVAILABLE;
    // The verified factory is reached only by its own iid. IUnknown and IClassFactory go to the
    // plain one, which also answers E_NOINTERFACE for the rest.
    if (riid == IVerifiedFactory::iid) return g_verified_factory.QueryInterface(riid, ppv);
    return g_factory.QueryInterface(riid, ppv);
}

EXPORT HRESULT DllCanUnloadNow() { return g_objects.load() == 0 && g_locks.load() == 0 ? S_OK : S_FALSE; }

// Registration is the installer's business (register_update_agent).
EXPORT HRESULT DllRegisterServer() { return S_OK; }
EXPORT HRESULT DllUnregisterServer() { return S_FALSE; }
