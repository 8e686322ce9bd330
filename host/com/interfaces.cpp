// The standard interfaces' stubs, proxies and method tables.
// Compiled here once, for every program that uses them (see host/com/README.md).
#include "host/com/idl.h"
#include "host/com/oleauto.h"
#include "host/com/connection_point.h"

#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 1
#include "host/com/interfaces.h"
#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 0
