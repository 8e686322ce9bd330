// The test interfaces' stubs, proxies and method tables.
// Compiled here once, for every program that uses them (see host/com/README.md).
#include "host/com/com.h"

#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 1
#include "host/com/tests/peer/test_interfaces.h"
#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 0
