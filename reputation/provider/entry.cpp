// The library's exports: CreateFactory here; NewFileVersionInfo comes with the reputation
// utilities and is kept exported by the link.
#include "reputation/provider/factory.h"

extern "C" __attribute__((visibility("default"))) Rvn::IFactory* CreateFactory() {
    return rvn_provider::create_factory();
}
