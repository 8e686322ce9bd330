// The library's export: a new facade with one reference for the caller.
#include "communicator/enterprise/qrx_communicator.h"
#include "communicator/facade/facade.h"

extern "C" __attribute__((visibility("default"))) Rvn::IZtkServerCommunication* GetIZtkServerCommunication() {
    try {
        Rvn::RegisterQrxCommunicator();  // the enterprise server back-end, 0x201
        return new Rvn::CommunicatorFacade(Rvn::DefaultBackendFactories());
    } catch (...) {
        return nullptr;
    }
}

