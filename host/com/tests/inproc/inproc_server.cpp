// A self-registering in-process server for the tests: the four exports of such a
// library and one class. It uses no host library, as an outside library would not.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "host/com/tests/inproc/inproc_interface.h"

// C linkage keeps each name unmangled and default visibility keeps it exported, so a loader can
// look the entry points up by their plain names.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace com_inproc;

std::atomic<long> g_objects{0};
// Factory references and LockServer locks share this count, so a held class object keeps the
// library loaded just as a lock does.
std::atomic<long> g_locks{0};

class Test final : public IInprocTest {
public:
    Test() { ++g_objects; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IInprocTest::iid) {
            *ppv = static_cast<IInprocTest*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because the object may be gone by the return; g_objects
        // drops after the destructor has run.
        ULONG n = --refs_;
        if (n == 0) {
            delete this;
            --g_objects;
        }
        return n;
    }
    HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) override {
        if (!sum) return E_POINTER;
        *sum = a + b;
        return S_OK;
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
    // The factory is a static object that is never deleted, so its references are counted in
    // g_locks alone.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++g_locks; }
    ULONG STDMETHODCALLTYPE Release() override { return --g_locks; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        Test* t = new Test();
        // This reference guards the object during the query: on success the count goes 1, 2, 1 and
        // the caller owns the last one; for an unknown interface it goes 1, 0 and Release deletes
        // the object.
        t->AddRef();
        HRESULT hr = t->QueryInterface(riid, ppv);
        t->Release();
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

}  // namespace

EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (clsid != CLSID_InprocTest) return CLASS_E_CLASSNOTAVAILABLE;
    // A test holds the call here: "<entered fd>:<release fd>" (a byte out, then one in).
    if (const char* gate = std::getenv("HALVO_COM_TEST_INPROC_GATE")) {
        int entered = -1, release = -1;
        char byte = 0;
        // While the read blocks, no reference has been handed out yet, so DllCanUnloadNow can
        // still answer S_OK; the host must know by itself that a call is inside.
        if (std::sscanf(gate, "%d:%d", &entered, &release) == 2 && ::write(entered, &byte, 1) == 1)
            (void)!::read(release, &byte, 1);
    }
    return g_factory.QueryInterface(riid, ppv);
}

EXPORT HRESULT DllCanUnloadNow() { return g_objects.load() == 0 && g_locks.load() == 0 ? S_OK : S_FALSE; }

// Registration is the installer's business here; these only answer.
EXPORT HRESULT DllRegisterServer() { return S_OK; }
// S_FALSE differs from the S_OK of DllRegisterServer, so a caller can tell which of the two
// exports answered.
EXPORT HRESULT DllUnregisterServer() { return S_FALSE; }
