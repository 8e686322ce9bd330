// The on-demand scan server's interfaces: stubs, proxies and method tables.
// Compiled here once, for every program that uses them (see host/com/README.md).
#include "host/com/com.h"
#include "host/com/typelib.h"

#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 1
#include "service/ods_com/ods_interfaces.h"
#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 0
