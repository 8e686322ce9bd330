/*
 * Turns the host's plain function calls into calls on a module object, and gives that object its
 * bus, manager and settings. NewModule builds the module with a container and wraps it in a
 * handle; the later entries check that handle and run their work inside callNoThrow, so that
 * exceptions do not cross into the host. Both initialize entries share initialize_with and differ
 * only in the bus they make. baseInitialize has to succeed before the module's own initialize
 * runs, because it stores the bus to which BaseModule forwards its messaging calls. Direct
 * messages go past that forwarding, straight to the bus client.
 */
#include "vscan_module/module_host.h"

#include <typeinfo>

#include "vscan_module/log_levels.h"
#include "platform/messaging/message_bus_client.h"
#include "platform/messaging/module_exception.h"
#include "platform/messaging/settings_manager.h"
#include "vscan_module/orqmod.h"

namespace Orvik {

namespace {


// The bus client's own dispatch of a message the host delivered.
template <class Client>
MODULE_STATUS dispatch_direct(Client& client, const Message::Ptr_t& message) {
    // Decided at compile time: if the client type has no directDispatch, the call is not compiled
    // at all and the other branch reports MODULE_STATUS_NOT_IMPLEMENTED.
    if constexpr (requires { client.directDispatch(message); }) {
        return client.directDispatch(message);
    } else {
        HALVO_LOG(kError, u"Failed to process direct message. The bus client has no direct dispatch.");
        return MODULE_STATUS_NOT_IMPLEMENTED;
    }
}

// DestroyModule does not use this test, since a handle without a module still has to be freed.
bool usable(const ModuleHandle* handle) { return handle && handle->module; }

MODULE_STATUS invalid_handle() {
    HALVO_LOG(kError, u"Invalid handle.");
    return MODULE_STATUS_INVALID_PARAMETER;
}

// Catches its own exceptions in order to log the cause, so a throwing constructor reaches the host
// as MODULE_STATUS_UNSUCCESSFUL. out is set only on success.
MODULE_STATUS create_module(std::unique_ptr<Module>& out) {
    try {
        auto container = std::make_shared<Keelbase::IOCContainer>();
        std::shared_ptr<SettingsManager> settings(SettingsManagerClient::getInstance());
        if (settings) {
            // Registered under both types because the container looks up the exact type only:
            // resolving SettingsManagerClient would not find an entry made for SettingsManager.
            // Without a settings manager the module is still created, and both lookups give null.
            container->registerInstance<SettingsManager>(Keelbase::IOCContainer::kUnnamed, settings);
            container->registerInstance<SettingsManagerClient>(
                Keelbase::IOCContainer::kUnnamed, std::dynamic_pointer_cast<SettingsManagerClient>(settings));
        }
        out = std::make_unique<OrqModImpl>(std::move(container));
        return MODULE_STATUS_SUCCESS;
    } catch (const std::exception& e) {
        HALVO_LOG(ETWLogging::LevelCritical, u"Failed to create module: %hs", e.what());
    } catch (...) {
        HALVO_LOG(ETWLogging::LevelCritical, u"Failed to create module");
    }
    return MODULE_STATUS_UNSUCCESSFUL;
}

MODULE_STATUS NewModule(ModuleHandle** handle_out, const char16_t*) {
    if (!handle_out) {
        HALVO_LOG(kError, u"Invalid handle address.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return callNoThrow([&] {
        std::unique_ptr<Module> module;
        if (MODULE_STATUS status = create_module(module); status != MODULE_STATUS_SUCCESS) return status;
        // The handle is allocated while the unique_ptr still owns the module, so a failed
        // allocation frees the module. Ownership passes by release() only after that, and
        // *handle_out is written only on success.
        auto handle = std::make_unique<ModuleHandle>();
        // The deletion is compiled into this library, next to the allocation, so the host never
        // has to delete the module itself.
        handle->deleter = [](Module* m) { delete m; };
        handle->module = module.release();
        *handle_out = handle.release();
        return MODULE_STATUS_SUCCESS;
    });
}

MODULE_STATUS DestroyModule(ModuleHandle* handle) {
    if (!handle) return invalid_handle();
    return callNoThrow([&] {
        // The module goes before the handle, because the deleter is stored in the handle. The
        // handle must not be used again after this call.
        if (handle->module) handle->deleter(handle->module);
        delete handle;
        return MODULE_STATUS_SUCCESS;
    });
}

// make_bus is a callable rather than a finished bus so that the bus is built inside callNoThrow
// and only for a usable handle.
MODULE_STATUS initialize_with(ModuleHandle* handle, const char16_t* name, const char16_t* text, std::uint32_t count,
                              const char16_t* const* names, const char16_t* const* values, void* manager_context,
                              ModuleManagerCallback manager_callback,
                              const std::function<std::shared_ptr<MessageBus>()>& make_bus) {
    if (!usable(handle)) return invalid_handle();
    return callNoThrow([&] {
        if (auto* base = dynamic_cast<BaseModule*>(handle->module)) {
            ModuleProperties properties;
            // names and values must each hold count non-null texts. emplace keeps the first entry,
            // so with "a"=1 followed by "a"=2 the property stays 1.
            for (std::uint32_t i = 0; i < count; ++i) properties.emplace(names[i], values[i]);
            auto manager = std::make_shared<internal::ModuleManagerShim>(manager_context, manager_callback);
            auto bus = make_bus();
            // A null name or text becomes an empty one here, since a string cannot be built from a
            // null pointer.
            MODULE_STATUS status = base->baseInitialize(name ? name : u"", text ? text : u"", properties, manager, bus);
            if (status != MODULE_STATUS_SUCCESS) {
                HALVO_LOG(kError, u"Failed to initialize base module. Error code %lu.", status);
                return status;
            }
        }
        // Reached only when the base has its manager and bus, so the module's own initialize can
        // already use the bus.
        return handle->module->initialize();
    });
}

MODULE_STATUS InitializeModule(ModuleHandle* handle, const char16_t* name, const char16_t* text, std::uint32_t count,
                               const char16_t* const* names, const char16_t* const* values, void* manager_context,
                               ModuleManagerCallback manager_callback) {
    // Without a bus handle from the host, the client is built by its default constructor.
    return initialize_with(handle, name, text, count, names, values, manager_context, manager_callback,
                           [] { return std::make_shared<MessageBusClient>(); });
}

MODULE_STATUS InitializeModuleV2(ModuleHandle* handle, const char16_t* name, const char16_t* text,
                                 std::uint32_t count, const char16_t* const* names, const char16_t* const* values,
                                 void* manager_context, ModuleManagerCallback manager_callback,
                                 host::bus::abi::Handle bus_handle,
                                 const host::bus::abi::MessageBusFunctions* bus_functions) {
    // Capturing by reference is enough, because initialize_with calls the lambda before it
    // returns.
    return initialize_with(handle, name, text, count, names, values, manager_context, manager_callback, [&] {
        auto shim = std::make_shared<MessageBusShimImpl>(bus_handle, bus_functions);
        return std::make_shared<MessageBusClient>(shim, nullptr);
    });
}

MODULE_STATUS StartModule(ModuleHandle* handle) {
    if (!usable(handle)) return invalid_handle();
    return callNoThrow([&] { return handle->module->start(); });
}

MODULE_STATUS StopModule(ModuleHandle* handle) {
    if (!usable(handle)) return invalid_handle();
    return callNoThrow([&] { return handle->module->stop(); });
}

MODULE_STATUS UninitializeModule(ModuleHandle* handle) {
    if (!usable(handle)) return invalid_handle();
    return callNoThrow([&] { return handle->module->uninitialize(); });
}

// Null topic, sender or payload are taken as empty texts. The status is that of the dispatch, or
// success if the module is not a BaseModule.
MODULE_STATUS DirectMessage(ModuleHandle* handle, const void* header, const char16_t* topic, const char16_t* sender,
                            const char16_t* payload) {
    if (!usable(handle)) return invalid_handle();
    return callNoThrow([&] {
        auto message = Message::create(topic ? topic : u"", sender ? sender : u"", payload ? payload : u"");
        if (!message) return MODULE_STATUS_NO_MEMORY;
        // The host's header replaces the one the new message was created with; a null header
        // leaves that one in place.
        if (header)
            MessageHeader::copyFrom(message->getHeader(), static_cast<const MessageHeader*>(header));
        auto* base = dynamic_cast<BaseModule*>(handle->module);
        return base ? base->directMessage(message) : MODULE_STATUS_SUCCESS;
    });
}

// Filled by position, so the order must match the fields of ModuleFunctions. Entries with the same
// signature, such as StartModule and StopModule, could be swapped without a compile error.
const ModuleFunctions kFunctions = {NewModule,  DestroyModule,      InitializeModule, StartModule,
                                    StopModule, UninitializeModule, DirectMessage,    InitializeModuleV2};

}  // namespace

const ModuleFunctions* module_functions() { return &kFunctions; }

// The test is evaluated before the move, so container_ is not null after construction and needs no
// check in later use.
BaseModule::BaseModule(std::shared_ptr<Keelbase::IOCContainer> container)
    : container_(container ? std::move(container) : std::make_shared<Keelbase::IOCContainer>()) {}

BaseModule::~BaseModule() = default;

MODULE_STATUS BaseModule::baseInitialize(const std::u16string& name, const std::u16string& text,
                                         const ModuleProperties& properties, std::shared_ptr<ModuleManager> manager,
                                         std::shared_ptr<MessageBus> bus) {
    // The address checks skip the copy when a caller passes the module's own fields back in.
    if (&name != &name_) name_ = name;
    if (&text != &text_) text_ = text;
    if (&properties != &properties_) properties_ = properties;
    if (!manager) {
        HALVO_LOG(kError, u"Invalid module manager object passed to base initialize.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // Stored before the bus is checked: after a failure for a null bus, the name, text, properties
    // and manager are already the new ones, while bus_ is unchanged.
    manager_ = std::move(manager);
    if (!bus) {
        HALVO_LOG(kError, u"Invalid message bus object passed to base initialize.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    bus_ = std::move(bus);
    // Lets code that holds only the container resolve the bus. A repeated call replaces the
    // earlier registration.
    container_->registerInstance<MessageBus>(Keelbase::IOCContainer::kUnnamed, bus_);
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS BaseModule::directMessage(Message::Ptr_t message) {
    // Needs the concrete client, as dispatch is not reached through the MessageBus interface.
    // Before baseInitialize bus_ is null, the cast gives null too, and the call ends with
    // MODULE_STATUS_INVALID_STATE.
    auto* client = dynamic_cast<MessageBusClient*>(bus_.get());
    if (!client) {
        HALVO_LOG(kError, u"Failed to process direct message. Invalid message bus client.");
        return MODULE_STATUS_INVALID_STATE;
    }
    MODULE_STATUS status = dispatch_direct(*client, message);
    if (status != MODULE_STATUS_SUCCESS)
        HALVO_LOG(kError, u"Failed to process direct message. Module: %ls. Module Status: %ls(%lu)", name_,
                  moduleStatusName(status), status);
    return status;
}

// Contains the return statements, so it must be the last thing in a method. Before a bus is stored
// each forwarded call gives MODULE_STATUS_INVALID_STATE; afterwards the bus's own status is passed
// back unchanged.
#define HALVO_FORWARD(call)                            \
    do {                                               \
        if (!bus_) return MODULE_STATUS_INVALID_STATE; \
        return bus_->call;                             \
    } while (0)

MODULE_STATUS BaseModule::publish(Message::Ptr_t m) { HALVO_FORWARD(publish(std::move(m))); }
MODULE_STATUS BaseModule::publishEx(Message::Ptr_t m) { HALVO_FORWARD(publishEx(std::move(m))); }
MODULE_STATUS BaseModule::request(Message::Ptr_t m, ReplyHandler h, const std::chrono::milliseconds& t) {
    HALVO_FORWARD(request(std::move(m), std::move(h), t));
}
// reply is passed by reference, so the bus fills the caller's pointer directly; it stays untouched
// if there is no bus.
MODULE_STATUS BaseModule::request(Message::Ptr_t m, std::shared_ptr<Reply>& r, const std::chrono::milliseconds& t) {
    HALVO_FORWARD(request(std::move(m), r, t));
}
MODULE_STATUS BaseModule::requestEx(Message::Ptr_t m, ReplyHandler h, const std::chrono::milliseconds& t) {
    HALVO_FORWARD(requestEx(std::move(m), std::move(h), t));
}
MODULE_STATUS BaseModule::requestEx(Message::Ptr_t m, std::shared_ptr<Reply>& r, const std::chrono::milliseconds& t) {
    HALVO_FORWARD(requestEx(std::move(m), r, t));
}
MODULE_STATUS BaseModule::subscribe(const std::u16string& n, const std::u16string& a, Callback c) {
    HALVO_FORWARD(subscribe(n, a, std::move(c)));
}
MODULE_STATUS BaseModule::subscribeInSession(const std::u16string& n, const std::u16string& a, Callback c) {
    HALVO_FORWARD(subscribeInSession(n, a, std::move(c)));
}
MODULE_STATUS BaseModule::subscribeFilter(const std::u16string& p, const std::u16string& a, Callback c) {
    HALVO_FORWARD(subscribeFilter(p, a, std::move(c)));
}
MODULE_STATUS BaseModule::subscribeFilterInSession(const std::u16string& p, const std::u16string& a, Callback c) {
    HALVO_FORWARD(subscribeFilterInSession(p, a, std::move(c)));
}
MODULE_STATUS BaseModule::unsubscribe(const std::u16string& a) { HALVO_FORWARD(unsubscribe(a)); }

#undef HALVO_FORWARD

}  // namespace Orvik
