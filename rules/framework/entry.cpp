// The library's two exports: GetInterface, which hands out the registry, and the entry
// the loader calls after loading and before unloading, which registers the content's
// trace control.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "host/loader/loader.h"
#include "host/trace/control.h"
#include "host/trace/trace.h"
#include "host/win/guid.h"
#include "rules/framework/registry.h"

namespace {

constexpr GUID kControlGuid = {0xE7F42C74, 0xD05C, 0x4594, {0x97, 0x96, 0x86, 0xC0, 0x21, 0x46, 0x58, 0x00}};
constexpr unsigned kProcessDetach = 0;
constexpr unsigned kProcessAttach = 1;

host::trace::ControlState g_control;

}  // namespace

extern "C" __attribute__((visibility("default"))) std::uint32_t GetInterface(void** out, const char* name) {
    if (!out || !name) return 87;
    if (::strcasecmp(name, Rvn::kRulesInterface2) == 0 || ::strcasecmp(name, Rvn::kRulesInterface) == 0) {
        // One object serves both interfaces; IRvnRules2 begins with IRvnRules.
        *out = static_cast<Rvn::IRvnRules2*>(&rvn_content::Rules());
        return 0;
    }
    *out = nullptr;
    return 127;
}

extern "C" __attribute__((visibility("default"))) int DllMain(void*, unsigned reason, void*) {
    char16_t path[MAX_PATH];
    if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) {
        std::printf("Cannot get module name (%d)\n", static_cast<int>(GetLastError()));
        return 0;
    }
    if (reason == kProcessAttach) {
        TRACE_GUID_REGISTRATION reg{&kControlGuid, nullptr};
        TRACEHANDLE handle = 0;
        if (RegisterTraceGuidsW(host::trace::control_state_callback, &g_control, &kControlGuid, 1, &reg, nullptr,
                                nullptr, &handle) == ERROR_SUCCESS)
            g_control.registration = handle;
    } else if (reason == kProcessDetach && g_control.registration) {
        UnregisterTraceGuids(g_control.registration);
        g_control.registration = 0;
    }
    return 1;
}
