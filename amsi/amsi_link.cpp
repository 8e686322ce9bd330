// The AMSI scanner interface: stub, proxy and method table.
// Compiled here once, for every program that uses them (see host/com/README.md).
#include "host/com/com.h"
#include "host/com/typelib.h"

#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 1
#include "amsi/amsi_link.h"
#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 0
