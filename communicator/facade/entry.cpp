// The library's exports: a new facade with one reference for the caller, and the entry
// point that registers the trace controls while the library is attached.
#include "communicator/enterprise/qrx_communicator.h"
#include "communicator/facade/facade.h"
#include "communicator/trace/trace.h"

extern "C" __attribute__((visibility("default"))) Rvn::IZtkServerCommunication* GetIZtkServerCommunication() {
    try {
        Rvn::RegisterQrxCommunicator();  // the enterprise server back-end, 0x201
        return new Rvn::CommunicatorFacade(Rvn::DefaultBackendFactories());
    } catch (...) {
        return nullptr;
    }
}


extern "C" __attribute__((visibility("default"))) int DllMain(void*, unsigned reason, void*) {
    constexpr unsigned kProcessDetach = 0, kProcessAttach = 1;
    if (reason == kProcessAttach) Trace::Attach();
    else if (reason == kProcessDetach) Trace::Detach();
    return 1;
}
