// The library's export: a new facade with one reference for the caller.
#include "communicator/facade/facade.h"

extern "C" __attribute__((visibility("default"))) Rvn::IZtkServerCommunication* GetIZtkServerCommunication() {
    try {
        return new Rvn::CommunicatorFacade(Rvn::DefaultBackendFactories());
    } catch (...) {
        return nullptr;
    }
}

