// The update agent's interface: stub, proxy and method table.
// Compiled here once, for every program that uses them (see host/com/README.md).
#include "host/com/idl.h"

#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 1
#include "host/updmgr/update_agent.h"
#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 0
