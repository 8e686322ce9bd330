// The platform's module host: loads platform modules (OrqMod) from the install folder
// through the verified loader, hands them a bus handle of its own and runs their life
// cycle (NewModule, InitializeModuleV2, StartModule; StopModule, UninitializeModule,
// DestroyModule, unload).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "host/modhost/module_abi.h"
#include "host/win/types.h"

namespace host::modhost {

class ModuleHost {
public:
    struct Options {
        std::vector<std::string> modules{"OrqMod"};
        std::filesystem::path folder;   // empty: the install folder
        std::string service = "OrqMod"; // the bus name claimed when running as root
    };

    ModuleHost() = default;
    ~ModuleHost();
    ModuleHost(const ModuleHost&) = delete;
    ModuleHost& operator=(const ModuleHost&) = delete;

    // Opens the bus, then loads and starts each module; a module that fails is logged and
    // left out. False (with `error`) when the bus cannot be opened or no module started.
    bool start(const Options& options, std::string& error);
    // Stops and unloads the modules, last started first, then closes the bus.
    void stop();

    std::size_t running() const { return modules_.size(); }

private:
    struct Loaded {
        std::string name;
        std::u16string wide_name;
        HMODULE library = nullptr;
        const abi::ModuleFunctions* fn = nullptr;
        abi::ModuleHandle handle = nullptr;
    };
    bool start_module(const std::filesystem::path& folder, const std::string& name);
    static abi::Status on_manager(void* context, const void* argument, std::uint32_t reserved, const void* data);

    HMODULE bus_library_ = nullptr;
    const host::bus::abi::MessageBusFunctions* bus_ = nullptr;
    host::bus::abi::Handle bus_handle_ = nullptr;
    std::vector<std::unique_ptr<Loaded>> modules_;
};

}  // namespace host::modhost
