// A stand-in for the protection service's status server (VyrObAnnState, VyrObAnnAdmin)
// until it is built: the same class ids, interfaces and result words, state in memory.
// Every call is printed, one line each, so tests can see what the module asked.
//
//   orqmod_status_peer [--off] [--email-off] [--extended <n>] [--fail-suspend]
//   prints "READY", serves until SIGTERM
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "host/com/runtime.h"
#include "service/ods_com/qvl_object.h"
#include "service/suite_com/suite_interfaces.h"

namespace {

// Calls arrive on the threads of a multithreaded apartment, so two of them may want to print at
// the same moment.
std::mutex g_out;
// The lock covers print and flush together, so each call's line leaves whole. The flush matters
// because stdout to a pipe is block-buffered: a reader waiting for "READY" would otherwise see
// nothing.
void say(const std::string& line) {
    std::lock_guard lock(g_out);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Both classes work on these globals, so what a caller sets through Admin shows up in every State
// object, whichever activation made it. They are atomic because the calls may run on different
// threads.
std::atomic<bool> g_enabled{true}, g_email{true}, g_fail_suspend{false};
// Only --extended sets this word; Suspend leaves it alone, so it can read 0x40 while GetState
// already answers 0.
std::atomic<ULONG> g_extended{0x40};
// A status object's failure word: ((0x200 + component) << 17) | Win32 error.
constexpr LONG kAccessDenied = static_cast<LONG>((0x200u + 1) << 17 | 5u);

// IDispatch without type information: callers use the interface itself.
template <class Itf, class... Also>
class Object : public halvo::ods::ftm_object<Itf, Also...> {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, const LPCOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

protected:
    bool answers_dispatch() const override { return true; }
};

class State final : public Object<IVyrObAnnState, IQvObAnn> {
public:
    HRESULT STDMETHODCALLTYPE GetState(ULONG* state, LONG* result) override {
        say("GetState");
        *state = g_enabled ? 1u : 0u;
        *result = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetExtendedState(ULONG* state, LONG* result) override {
        say("GetExtendedState");
        *state = g_extended;
        *result = 0;
        return S_OK;
    }
    // The E_NOTIMPL methods print no line and leave their out parameters untouched.
    HRESULT STDMETHODCALLTYPE RegisterClient(ULONG, ULONG*, ULONGLONG*, ULONGLONG*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterClient(ULONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetExtendedState2(ULONG, ULONG*, LONG*) override { return E_NOTIMPL; }
    // VARIANT_TRUE is -1, not 1, hence the explicit choice instead of assigning the flag.
    HRESULT STDMETHODCALLTYPE is_email_scan_enabled(VARIANT_BOOL* enabled, LONG* result) override {
        say("is_email_scan_enabled");
        *enabled = g_email ? VARIANT_TRUE : VARIANT_FALSE;
        *result = 0;
        return S_OK;
    }
};

class Admin final : public Object<IVyrObAnnAdmin, IQvObAnnAdmin, IQvObAnnAdmin2> {
public:
    // The argument is the inverse of the state: Suspend(1), or any other non-zero value, makes
    // GetState answer 0, and Suspend(0) makes it answer 1.
    HRESULT STDMETHODCALLTYPE Suspend(LONG suspend, LONG* result) override {
        say("Suspend " + std::to_string(suspend));
        // A refusal travels in the result word, here 0x04020005 (0x201 << 17 | 5), while the
        // HRESULT stays S_OK, so a caller has to look at both. g_enabled keeps its value, and the
        // line is already printed.
        if (g_fail_suspend) {
            *result = kAccessDenied;
            return S_OK;
        }
        g_enabled = suspend == 0;
        *result = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Shutdown(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Suspend2(LONG, ULONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Suspend3(ULONG, VARIANT_BOOL, ULONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_BlockList(ULONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_BlockList(ULONG, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_TrustList(ULONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_TrustList(ULONG, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE email_scan_enable(VARIANT_BOOL enable, LONG* result) override {
        say(std::string("email_scan_enable ") + (enable ? "1" : "0"));
        g_email = enable != VARIANT_FALSE;
        *result = 0;
        return S_OK;
    }
};

// Makes a new object for each call; that costs no state, since the objects hold none of their own.
template <class Made>
class Factory final : public halvo::ods::ftm_object<IQvClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // The caller owns only the reference that QueryInterface adds. The local pointer gives up
        // its own on return.
        host::com::ComPtr<Made> object(new Made());
        return object->QueryInterface(riid, ppv);
    }
};

template <class Made>
bool serve(const CLSID& clsid, DWORD& cookie) {
    // The caller rule is set before the class is registered, so no activation can come in ahead of
    // it.
    host::com::set_class_caller_rule(clsid, host::com::CallerRule::admins());
    host::com::ComPtr<Factory<Made>> factory(new Factory<Made>());
    return SUCCEEDED(CoRegisterClassObject(clsid, static_cast<IQvClassFactory*>(factory.get()), CLSCTX_LOCAL_SERVER,
                                           REGCLS_MULTIPLEUSE, &cookie));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An unknown option, or --extended as the last word without its number, ends with 2. Base
        // 0 lets the number be written as 0x40 or 64.
        if (args[i] == "--off") g_enabled = false;
        else if (args[i] == "--email-off") g_email = false;
        else if (args[i] == "--fail-suspend") g_fail_suspend = true;
        else if (args[i] == "--extended" && i + 1 < args.size()) g_extended = std::stoul(args[++i], nullptr, 0);
        else return 2;
    }
    // Threads inherit the mask of the thread that starts them. With SIGTERM blocked in all of them
    // it stays pending for sigwait below, instead of ending the process before the classes are
    // revoked.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD state = 0, admin = 0;
    if (!serve<State>(CLSID_VyrObAnnState, state) || !serve<Admin>(CLSID_VyrObAnnAdmin, admin)) {
        say("FAILED");
        return 3;
    }
    // Printed only after both registrations succeeded, so a test may activate either class as soon
    // as it reads this.
    say("READY");
    int sig = 0;
    sigwait(&signals, &sig);
    CoRevokeClassObject(state);
    CoRevokeClassObject(admin);
    CoUninitialize();
    return 0;
}
