// The settings and event broker interfaces: stubs, proxies and method tables.
// Compiled here once, for every program that uses them (see host/com/README.md).
#include "host/com/com.h"
#include "host/qvgensettings/suite_records.h"

#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 1
#include "host/qvgensettings/suite_api.h"
#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 0
