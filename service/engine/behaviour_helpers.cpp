#include "service/engine/behaviour_helpers.h"

#include "platform/core/verified_loader.h"

namespace halvo {

DWORD load_stealth_io_api(void** out) {
    void* api = nullptr;
    const DWORD status = ::NotComDllGetInterface(u"vyravfa.dll", "StealthIoApi", &api, nullptr);
    if (status == 0 && out) *out = api;
    return status;
}

}  // namespace halvo
