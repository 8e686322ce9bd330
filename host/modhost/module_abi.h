// The binary interface between the module host (halvo-modhost) and a platform module
// library ("OrqMod.dll" is libOrqMod.so): the library's exports and the eight-entry table
// its CreateObject hands out. Everything here crosses a library boundary: slot order and
// argument lists are fixed. Strings are NUL-terminated UTF-16; statuses are the bus's
// module status numbers (host/bus/bus_abi.h).
#pragma once

#include <cstdint>

#include "host/bus/bus_abi.h"

namespace host::modhost::abi {

using Status = host::bus::abi::Status;
using ModuleHandle = void*;

// The module manager's one operation, as the host hands it over: the module calls it with
// the host's context first; the host logs the call and answers success.
using ManagerCallback = Status (*)(void* context, const void* argument, std::uint32_t reserved, const void* data);

using NewModuleFn = Status (*)(ModuleHandle* handle_out, const char16_t* module_name);
using HandleFn = Status (*)(ModuleHandle handle);
using InitializeModuleFn = Status (*)(ModuleHandle handle, const char16_t* module_name, const char16_t* module_text,
                                      std::uint32_t count, const char16_t* const* names,
                                      const char16_t* const* values, void* manager_context,
                                      ManagerCallback manager_callback);
using DirectMessageFn = Status (*)(ModuleHandle handle, const void* header, const char16_t* topic,
                                   const char16_t* sender, const char16_t* payload);
using InitializeModuleV2Fn = Status (*)(ModuleHandle handle, const char16_t* module_name,
                                        const char16_t* module_text, std::uint32_t count,
                                        const char16_t* const* names, const char16_t* const* values,
                                        void* manager_context, ManagerCallback manager_callback,
                                        host::bus::abi::Handle bus_handle,
                                        const host::bus::abi::MessageBusFunctions* bus_functions);

struct ModuleFunctions {
    NewModuleFn new_module;                      // 0
    HandleFn destroy_module;                     // 1
    InitializeModuleFn initialize_module;        // 2
    HandleFn start_module;                       // 3
    HandleFn stop_module;                        // 4
    HandleFn uninitialize_module;                // 5
    DirectMessageFn direct_message;              // 6
    InitializeModuleV2Fn initialize_module_v2;   // 7
};
static_assert(sizeof(ModuleFunctions) == 8 * sizeof(void*));

// The library's exports (C linkage): CreateObject() → its ModuleFunctions, valid while it is
// loaded; GetVersionNum, GetVersionStr (narrow text); ReleaseObject does nothing; an optional
// DllMain is called by the loader.
using CreateObjectFn = const ModuleFunctions* (*)();
using GetVersionNumFn = std::uint32_t (*)();
using GetVersionStrFn = const char* (*)();

}  // namespace host::modhost::abi
