// A double of the status server's real-time scan state object, served by a process of
// its own (the status server is not built yet):
//
//   amsi_state_double <state>    registers VyrObAnnState, prints "READY", answers GetState
//                                with <state> and status 0 (printing "GETSTATE" each
//                                time), serves until SIGTERM
//
// The real object answers 3 while real-time scanning is on and -28 while it is off.
#include <signal.h>

#include <cstdio>
#include <string>

#include "host/com/com.h"
#include "service/suite_com/suite_interfaces.h"

namespace {

// Runs a COM local server whose objects report one fixed number as their state. main parses the
// number, blocks SIGTERM, registers a Factory and waits; a client's CreateInstance then makes a
// State that carries its own copy of the number and returns it from GetState. Both classes take
// their IUnknown part from Object, which counts references and asks the virtual matches which
// interfaces to hand out.
template <class Itf>
class Object : public Itf {
public:
    virtual ~Object() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!matches(riid)) return E_NOINTERFACE;
        *ppv = static_cast<Itf*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because the object, and refs_ with it, may be gone by the
        // return.
        ULONG n = refs_.release();
        if (n == 0) delete this;
        return n;
    }

protected:
    virtual bool matches(REFIID riid) const { return riid == IID_IUnknown || riid == Itf::iid; }

private:
    // Starts at zero, so a new object has no owner until something calls AddRef.
    host::com::RefCount refs_{0};
};

class State final : public Object<IVyrObAnnState> {
public:
    explicit State(ULONG state) : state_(state) {}
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, const LPCOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetState(ULONG* state, LONG* result) override {
        if (!state || !result) return E_POINTER;
        *state = state_;
        *result = 0;
        std::printf("GETSTATE\n");
        std::fflush(stdout);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetExtendedState(ULONG*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterClient(ULONG, ULONG*, ULONGLONG*, ULONGLONG*, LONG*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterClient(ULONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetExtendedState2(ULONG, ULONG*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE is_email_scan_enabled(VARIANT_BOOL*, LONG*) override { return E_NOTIMPL; }

private:
    // QueryInterface returns the same IVyrObAnnState pointer for each id accepted here, so an id
    // may be added only if that interface is one of its bases.
    bool matches(REFIID riid) const override {
        return riid == IID_IUnknown || riid == IID_IDispatch || riid == IQvObAnn::iid || riid == IVyrObAnnState::iid;
    }
    const ULONG state_;
};

class Factory final : public Object<IQvClassFactory> {
public:
    explicit Factory(ULONG state) : state_(state) {}
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        host::com::ComPtr<State> s(new State(state_));
        return s->QueryInterface(riid, ppv);
    }

private:
    const ULONG state_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // Parsed as signed so that negative states work: "-28" wraps to 0xFFFFFFE4 in the unsigned
    // ULONG. Text that is not a number makes stoll throw, which ends the process.
    const auto state = static_cast<ULONG>(std::stoll(argv[1]));
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    // Threads inherit this mask, so SIGTERM stays pending for sigwait below instead of killing the
    // process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    host::com::ComPtr<Factory> factory(new Factory(state));
    DWORD cookie = 0;
    const HRESULT hr = CoRegisterClassObject(CLSID_VyrObAnnState, static_cast<IQvClassFactory*>(factory.get()),
                                             CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    if (FAILED(hr)) {
        std::printf("HR=0x%08X\n", static_cast<unsigned>(hr));
        return 3;
    }
    // Printed only once registration has succeeded, and flushed because stdout to a pipe is
    // buffered: a parent waiting for this line can create the object at once.
    std::printf("READY\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&signals, &sig);
    // Revoked first so that no new client reaches the factory, which must be let go before COM
    // shuts down.
    CoRevokeClassObject(cookie);
    factory.reset();
    CoUninitialize();
    return 0;
}
