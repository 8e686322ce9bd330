// The trust probe's interface: stub, proxy and method table.
// Compiled here once, for every program that uses them (see host/com/README.md).
#include "host/com/com.h"

#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 1
#include "platform/core/tests/helper/trusted_com_probe.h"
#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 0
