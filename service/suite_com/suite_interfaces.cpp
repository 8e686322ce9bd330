// The status and repair servers' interfaces: stubs, proxies and method tables.
// Compiled here once, for every program that uses them (see host/com/README.md).
#include "host/com/com.h"
#include "host/com/typelib.h"
#include "host/qvgensettings/suite_api.h"
#include "service/ods_com/ods_interfaces.h"

#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 1
#include "service/suite_com/suite_interfaces.h"
#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 0
