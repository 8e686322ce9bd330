/*
 * Builds the function table the utility library runs on: registry, event and handle calls go
 * straight to the host layer, while standby and the administrator check get small adapters. A
 * standby watch travels as a plain pointer: standby_start gives up ownership of it, and
 * standby_stop must be called once to destroy it.
 */
#include "host/qvutil/services.h"

#include <vector>

#include "host/os/power_source.h"
#include "host/process/token.h"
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

int token_admin_state() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 0;
    host::sync::UniqueHandle owned(token);
    DWORD need = 0;
    // The first call only asks for the size, so its failure is expected and `need` is checked
    // instead.
    GetTokenInformation(token, TokenGroups, nullptr, 0, &need);
    if (need < sizeof(TOKEN_GROUPS)) return 0;
    // Elements of 8 bytes align the pointers inside TOKEN_GROUPS, and the extra one covers the
    // remainder: 20 bytes give 3 elements.
    std::vector<std::uint64_t> buf(need / 8 + 1);
    if (!GetTokenInformation(token, TokenGroups, buf.data(), need, &need)) return 0;
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size)) return 0;
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i)
        if (EqualSid(groups->Groups[i].Sid, admins)) return (groups->Groups[i].Attributes & SE_GROUP_ENABLED) ? 1 : 2;
    return 0;
}

}  // namespace

const Services& program_services() {
    static const Services services{&RegOpenKeyExW, &RegCreateKeyExW, &RegQueryValueExW, &RegSetValueExW,
                                   &RegDeleteTreeW, &RegCloseKey,    &CreateEventW,     &SetEvent,
                                   &ResetEvent,     &CloseHandle,    &standby_start,    &standby_active,
                                   &standby_stop,   &token_admin_state};
    return services;
}

}  // namespace host::qvutil
