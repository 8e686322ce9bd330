// The library's exports: the module host's entry table and version, and the loader's
// entry point, which fixes the library's logging identity before its first line.
#include "platform/core/logging.h"
#include "vscan_module/module_host.h"

#define ORQMOD_EXPORT extern "C" __attribute__((visibility("default")))

ORQMOD_EXPORT const Orvik::ModuleFunctions* CreateObject() { return Orvik::module_functions(); }
ORQMOD_EXPORT std::uint32_t GetVersionNum() { return 2001000; }
ORQMOD_EXPORT const char* GetVersionStr() { return "2.1.0"; }
ORQMOD_EXPORT void ReleaseObject(void*) {}

ORQMOD_EXPORT BOOL DllMain(HMODULE instance, DWORD reason, void*) {
    constexpr DWORD kProcessDetach = 0, kProcessAttach = 1;
    if (reason == kProcessAttach) {
        ETWLogging::set_logger_identity(nullptr, u"OrqMod", instance ? instance : ETWLogging::own_module(), nullptr, 0);
        ETWLogging::get_logger();
        HALVO_LOG(ETWLogging::LevelNormal, u"OrqMod.dll loaded");
    } else if (reason == kProcessDetach) {
        HALVO_LOG(ETWLogging::LevelNormal, u"OrqMod.dll unloaded");
    }
    return TRUE;
}
