/*
 * Loads the bus module and then the requested modules from one folder, and drives each module
 * through the function table its CreateObject export returns. start() opens the bus first, because
 * start_module() passes the bus handle and table on; only modules that got through every step
 * enter modules_. stop() empties that list and then closes the bus, and also cleans up after a
 * start() that fails once the bus module is loaded. Nothing here locks, so callers must keep
 * start() and stop() from overlapping.
 */
#include "host/modhost/modhost.h"

#include <unistd.h>

#include <cstdlib>

#include "host/loader/loader.h"
#include "host/log/log.h"
#include "host/paths/paths.h"
#include "host/text/utf.h"

namespace host::modhost {

namespace {

constexpr std::string_view kLog = "modhost";
namespace busabi = host::bus::abi;

std::string status_text(abi::Status s) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", s);
    return std::string(busabi::status_name(s)) + " (" + hex + ")";
}

std::string load_error(const host::loader::LoadResult& r) {
    std::string out = "error " + std::to_string(r.error);
    // Trust is added only when non-zero: error 5 with trust 0 reads "error 5", with trust 1 "error
    // 5, trust 0x00000001".
    if (r.trust) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(r.trust));
        out += ", trust " + std::string(hex);
    }
    return out;
}

}  // namespace

ModuleHost::~ModuleHost() { stop(); }

bool ModuleHost::start(const Options& options, std::string& error) {
    const std::filesystem::path folder = options.folder.empty() ? host::paths::install_dir() : options.folder;
    auto bus = host::loader::load_library(folder / busabi::kModuleFileName);
    if (!bus.module) {
        error = "cannot load the bus module: " + load_error(bus);
        return false;
    }
    bus_library_ = bus.module;
    auto create = reinterpret_cast<busabi::CreateObjectFn>(GetProcAddress(bus_library_, "CreateObject"));
    bus_ = create ? static_cast<const busabi::MessageBusFunctions*>(create(busabi::kInterfaceVersion)) : nullptr;
    // Checks just the two entries this host calls itself; the same table is later passed to the
    // modules.
    if (!bus_ || !bus_->get_handle || !bus_->release_handle) {
        error = "the bus module offers no entry table";
        stop();
        return false;
    }
    // Only root may claim a reserved name; a host run by an administrator serves unnamed.
    const bool root = ::geteuid() == 0;
    if (!root) host::log::warning(kLog, "not root: on the bus without the name \"" + options.service + "\"");
    // The module takes the name from the environment; threads (the log's) may be reading it.
    host::paths::set_environment("HALVO_BUS_SERVICE", root ? options.service : std::string());
    const abi::Status st = bus_->get_handle(&bus_handle_);
    host::paths::set_environment("HALVO_BUS_SERVICE", std::nullopt);
    if (st != busabi::MODULE_STATUS_SUCCESS || !bus_handle_) {
        error = "cannot open the bus: " + status_text(st);
        // stop() releases any non-null handle, so a value left by a failed get_handle is cleared
        // first.
        bus_handle_ = nullptr;
        stop();
        return false;
    }
    // A single failure does not end the start: with two names and one failure, start() returns
    // true and running() is 1.
    for (const auto& name : options.modules) start_module(folder, name);
    if (modules_.empty()) {
        error = "no module started";
        stop();
        return false;
    }
    return true;
}

bool ModuleHost::start_module(const std::filesystem::path& folder, const std::string& name) {
    auto m = std::make_unique<Loaded>();
    m->name = name;
    m->wide_name = host::text::to_utf16(name);
    const auto file = folder / host::loader::library_file_name(name);
    auto lr = host::loader::load_library(file);
    if (!lr.module) {
        host::log::error(kLog, name + ": cannot load " + file.string() + ": " + load_error(lr));
        return false;
    }
    m->library = lr.module;
    // Must come last on a failure path: the table in m->fn was obtained from this library, so
    // uninitialize_module and destroy_module have to run before it is unloaded.
    auto unload = [&](const std::string& why) {
        host::log::error(kLog, name + ": " + why);
        FreeLibrary(m->library);
        return false;
    };
    auto create = reinterpret_cast<abi::CreateObjectFn>(GetProcAddress(m->library, "CreateObject"));
    m->fn = create ? create() : nullptr;
    if (!m->fn || !m->fn->new_module || !m->fn->destroy_module || !m->fn->initialize_module_v2 ||
        !m->fn->start_module || !m->fn->stop_module || !m->fn->uninitialize_module)
        return unload("no module entry table");
    abi::Status st = m->fn->new_module(&m->handle, m->wide_name.c_str());
    if (st != busabi::MODULE_STATUS_SUCCESS || !m->handle) return unload("NewModule failed: " + status_text(st));
    static const char16_t* const kNone[1] = {u""};
    // The Loaded object is the context that on_manager gets back. Its address stays valid when the
    // unique_ptr moves into modules_; held by value, it would move as the vector grows and leave
    // the module a dangling pointer.
    st = m->fn->initialize_module_v2(m->handle, m->wide_name.c_str(), u"", 0, kNone, kNone, m.get(), &on_manager,
                                     bus_handle_, bus_);
    if (st != busabi::MODULE_STATUS_SUCCESS) {
        m->fn->destroy_module(m->handle);
        return unload("InitializeModuleV2 failed: " + status_text(st));
    }
    st = m->fn->start_module(m->handle);
    if (st != busabi::MODULE_STATUS_SUCCESS) {
        m->fn->uninitialize_module(m->handle);
        m->fn->destroy_module(m->handle);
        return unload("StartModule failed: " + status_text(st));
    }
    host::log::info(kLog, name + ": started");
    modules_.push_back(std::move(m));
    return true;
}

void ModuleHost::stop() {
    while (!modules_.empty()) {
        auto m = std::move(modules_.back());
        modules_.pop_back();
        struct {
            const char* what;
            abi::HandleFn fn;
        } steps[] = {{"StopModule", m->fn->stop_module},
                     {"UninitializeModule", m->fn->uninitialize_module},
                     {"DestroyModule", m->fn->destroy_module}};
        // A step that fails is logged and the next one still runs, so the module is unloaded in
        // any case.
        for (const auto& s : steps)
            if (abi::Status st = s.fn(m->handle); st != busabi::MODULE_STATUS_SUCCESS)
                host::log::warning(kLog, m->name + ": " + s.what + " answered " + status_text(st));
        FreeLibrary(m->library);
        host::log::info(kLog, m->name + ": stopped");
    }
    // Comes after the modules, which were given this handle and table. Nulling the members lets a
    // second stop(), such as the destructor's, find nothing to do.
    if (bus_handle_) bus_->release_handle(bus_handle_);
    bus_handle_ = nullptr;
    bus_ = nullptr;
    if (bus_library_) FreeLibrary(bus_library_);
    bus_library_ = nullptr;
}

abi::Status ModuleHost::on_manager(void* context, const void*, std::uint32_t reserved, const void*) {
    // The context is the pointer start_module() passed in; a call may arrive during
    // initialization, before the module is in modules_.
    const auto* m = static_cast<const Loaded*>(context);
    host::log::info(kLog, (m ? m->name : std::string("?")) + ": module manager called (" + std::to_string(reserved) + ")");
    return busabi::MODULE_STATUS_SUCCESS;
}

}  // namespace host::modhost
