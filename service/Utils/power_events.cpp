/*
 * Supplies the two power-notification functions by name and translates the system's power codes
 * into suspend and resume events. The module handle is only a token, which the look-up checks
 * before it gives out an address.
 */
#include "service/Utils/power_events.h"

namespace halvo::detail {
namespace {
// Stands for the power-profile library, whose calls host/os makes.
HMODULE power_module() {
    // A static's address is unique, non-null and valid for the whole process, so it can serve as a
    // handle with nothing to free.
    static int tag;
    return reinterpret_cast<HMODULE>(&tag);
}
}  // namespace

result<HMODULE> load_power_dll() { return make_success_result(power_module()); }

void* find_power_function(HMODULE module, std::string_view name) {
    if (module != power_module()) return nullptr;
    if (name == "PowerRegisterSuspendResumeNotification")
        return reinterpret_cast<void*>(&::PowerRegisterSuspendResumeNotification);
    if (name == "PowerUnregisterSuspendResumeNotification")
        return reinterpret_cast<void*>(&::PowerUnregisterSuspendResumeNotification);
    return nullptr;
}

result<power_functions> load_power_functions(HMODULE module) {
    power_functions f;
    f.register_notification = reinterpret_cast<power_register_fn>(find_power_function(module, "PowerRegisterSuspendResumeNotification"));
    f.unregister_notification =
        reinterpret_cast<power_unregister_fn>(find_power_function(module, "PowerUnregisterSuspendResumeNotification"));
    // Both are required, since a registration that could not be undone would outlive its callback.
    if (!f.register_notification || !f.unregister_notification)
        return make_error_result<power_functions>(host::win::make_win32_error(ERROR_PROC_NOT_FOUND));
    return make_success_result(f);
}

ULONG power_notification_routine(PVOID context, ULONG type, PVOID) {
    // The context points at the registration's notify_ member, which must stay in place until the
    // registration is unregistered.
    auto& notify = *static_cast<power_notification*>(context);
    switch (type) {
    case PBT_APMSUSPEND:
        notify(power_event_type::suspend);
        return 0;
    case PBT_APMRESUMESUSPEND:
        notify(power_event_type::resume);
        return 0;
    // Accepted without an event, so a wake that brings both resume codes calls the callback once.
    case PBT_APMRESUMEAUTOMATIC:
        return 0;
    default:
        UTILS_LOG(4, u"Unexpected Power event detected: '%lu'.", type);
        return ERROR_INVALID_PARAMETER;
    }
}

}  // namespace halvo::detail
