// The local server of the checked-creation tests.
//
//   trusted_com_peer [--as <uid>] server     registers CLSID_LocalProbe, prints "READY",
//                                            serves until SIGTERM
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/com/runtime.h"
#include "platform/core/tests/helper/trusted_com_probe.h"

using namespace trusted_com_probe;

namespace {

// One interface besides IUnknown; deleted with its last reference.
template <class Itf>
class Object : public Itf {
  public:
    // Virtual because Release deletes through this base class, and the derived object must be
    // destroyed whole.
    virtual ~Object() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != Itf::iid) return E_NOINTERFACE;
        *ppv = static_cast<Itf*>(this);
        // This reference belongs to the caller, who has to release it.
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because refs_ no longer exists after the delete.
        ULONG n = refs_.release();
        if (n == 0) delete this;
        return n;
    }

  private:
    // A new object starts with no owner; the first AddRef brings the count to 1.
    host::com::RefCount refs_{0};
};

class Probe final : public Object<ICoreTrustProbe> {
  public:
    HRESULT STDMETHODCALLTYPE Value(LONG* value) override {
        if (!value) return E_POINTER;
        *value = 7;
        return S_OK;
    }
};

class Factory final : public Object<IQvClassFactory> {
  public:
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // Each call makes a new Probe. The caller's reference comes from QueryInterface, while p
        // gives up its own on return.
        host::com::ComPtr<Probe> p(new Probe());
        return p->QueryInterface(riid, ppv);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--as") {
        auto uid = static_cast<uid_t>(std::stoul(args[1]));
        // The order matters: once setuid has dropped root, the process may no longer change its
        // groups. The uid serves as the group id too.
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
            std::perror("drop");
            return 90;
        }
        // Drops the option and its value so that the mode is args[0] either way.
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty() || args[0] != "server") return 2;

    // While blocked, SIGTERM stays pending for sigwait instead of ending the process, and threads
    // started later inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Set before the class is registered, so the rule is in place when the first caller can
    // arrive.
    host::com::set_class_caller_rule(CLSID_LocalProbe, host::com::CallerRule::any_user());
    host::com::ComPtr<Factory> factory(new Factory());
    DWORD cookie = 0;
    HRESULT hr = CoRegisterClassObject(CLSID_LocalProbe, static_cast<IQvClassFactory*>(factory.get()),
                                       CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    if (FAILED(hr)) {
        std::printf("HR=0x%08X\n", static_cast<unsigned>(hr));
        return 3;
    }
    std::printf("READY\n");
    // Output to a pipe is buffered, so without the flush a waiting parent would not see READY.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&signals, &sig);
    // The class is revoked before the factory reference and the COM runtime go.
    CoRevokeClassObject(cookie);
    factory.reset();
    CoUninitialize();
    return 0;
}
