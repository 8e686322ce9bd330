#include "host/qvutil/services.h"

#include "host/os/power_source.h"
#include "host/registry/registry.h"
#include "host/sync/sync.h"

namespace host::qvutil {
namespace {

void* standby_start(void (*on_change)(void*, bool), void* context) {
    return host::os::StandbyWatch::start([on_change, context](bool standby) { on_change(context, standby); })
        .release();
}
bool standby_active(void* watch) { return watch && static_cast<host::os::StandbyWatch*>(watch)->active(); }
void standby_stop(void* watch) { delete static_cast<host::os::StandbyWatch*>(watch); }

}  // namespace

const Services& program_services() {
    static const Services services{&RegOpenKeyExW, &RegCreateKeyExW, &RegQueryValueExW, &RegSetValueExW,
                                   &RegDeleteTreeW, &RegCloseKey,    &CreateEventW,     &SetEvent,
                                   &ResetEvent,     &CloseHandle,    &standby_start,    &standby_active,
                                   &standby_stop};
    return services;
}

}  // namespace host::qvutil
