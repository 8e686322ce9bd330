// What lies between the platform's module host and the module object: the table of
// eight entry points CreateObject hands out, the handle the host owns, the module base
// that keeps what the host hands over (name, properties, module manager, bus), the
// object container and the module-manager shim.
//
// The host calls, in order: NewModule, InitializeModule(V2), StartModule, DirectMessage as
// messages arrive, StopModule, UninitializeModule, DestroyModule. Every entry checks its
// handle (MODULE_STATUS_INVALID_PARAMETER) and turns an exception into
// MODULE_STATUS_UNKNOWN_EXCEPTION.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "host/bus/bus_abi.h"
#include "platform/messaging/message_bus.h"
#include "platform/messaging/module_status.h"

namespace Keelbase {

// Erases the type of a registered object so that one map can hold them all. The pointers come back
// as void, and only a caller that knows the registered type may cast them.
class IOCFactoryInterface {
public:
    virtual ~IOCFactoryInterface() = default;
    virtual std::type_index type() const = 0;
    virtual const std::u16string& name() const = 0;
    virtual std::shared_ptr<void> create() = 0;
    virtual std::shared_ptr<void> instance() = 0;
};

// Despite the word factory it makes nothing: create() and instance() both hand out the one object
// given at construction, shared with the container.
template <class T>
class IOCInstanceReturningFactory : public IOCFactoryInterface {
public:
    IOCInstanceReturningFactory(std::u16string name, std::shared_ptr<T> instance)
        : name_(std::move(name)), instance_(std::move(instance)) {}
    std::type_index type() const override { return typeid(T); }
    const std::u16string& name() const override { return name_; }
    std::shared_ptr<void> create() override { return instance(); }
    // The conversion to a void pointer keeps the shared ownership, so the object is still
    // destroyed as a T.
    std::shared_ptr<void> instance() override { return instance_; }

private:
    std::u16string name_;
    std::shared_ptr<T> instance_;
};

// Type and registration name to one shared instance.
class IOCContainer {
public:
    // Used where no name is given; an entry registered under another name is not found by a lookup
    // without one.
    static constexpr const char16_t* kUnnamed = u"Unnamed registration";

    template <class T>
    void registerInstance(const std::u16string& name, std::shared_ptr<T> instance) {
        std::lock_guard lock(mutex_);
        // Registering the same type and name again replaces the entry, while holders of the old
        // instance keep it alive. T is the pointer's static type, not the type of the object
        // behind it.
        entries_[typeid(T)][name] = std::make_shared<IOCInstanceReturningFactory<T>>(name, std::move(instance));
    }
    template <class T>
    void unregisterInstance(const std::u16string& name) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(typeid(T));
        // If the container held the last reference, the instance is destroyed here with the mutex
        // locked, so its destructor must not call back into the container.
        if (it != entries_.end()) it->second.erase(name);
    }
    template <class T>
    std::shared_ptr<T> resolve(const std::u16string& name = kUnnamed) {
        std::lock_guard lock(mutex_);
        // Uses find instead of operator[] so that a failed lookup adds no empty entry; an unknown
        // type or name gives a null pointer.
        auto it = entries_.find(typeid(T));
        if (it == entries_.end()) return {};
        auto entry = it->second.find(name);
        if (entry == it->second.end()) return {};
        // The cast is valid because the outer key is typeid(T), so whatever is stored under it was
        // registered as a shared_ptr<T>.
        return std::static_pointer_cast<T>(entry->second->instance());
    }
    template <class T>
    bool isRegistered(const std::u16string& name = kUnnamed) {
        // Takes no lock itself, because resolve locks the same non-recursive mutex. An entry
        // registered with a null instance counts as not registered.
        return resolve<T>(name) != nullptr;
    }

private:
    // Guards the map only; the instances handed out have to look after their own thread safety.
    std::mutex mutex_;
    // The outer key is the exact type and the inner one the registration name, so one name can
    // serve several types.
    std::unordered_map<std::type_index, std::map<std::u16string, std::shared_ptr<IOCFactoryInterface>>> entries_;
};

}  // namespace Keelbase

namespace Orvik {

// The host's module-manager callback: (context, event, 0, data).
using ModuleManagerCallback = MODULE_STATUS (*)(void* context, const char16_t* event, std::uintptr_t reserved,
                                                const char16_t* data);

class ModuleManager {
public:
    virtual ~ModuleManager() = default;
    virtual MODULE_STATUS notify(const char16_t* event, std::uintptr_t reserved, const char16_t* data) = 0;
};

namespace internal {
// Wraps the host's C callback and its context in the ModuleManager interface, so that a module
// deals with an object and not with raw pointers.
class ModuleManagerShim : public ModuleManager {
public:
    ModuleManagerShim(void* context, ModuleManagerCallback callback) : context_(context), callback_(callback) {}
    // The second argument is not passed on: the host's third is always 0.
    MODULE_STATUS notify(const char16_t* event, std::uintptr_t, const char16_t* data) override {
        // A host that gave no callback is accepted at initialization; it shows only here, as
        // MODULE_STATUS_INVALID_STATE.
        return callback_ ? callback_(context_, event, 0, data) : MODULE_STATUS_INVALID_STATE;
    }

private:
    // Belongs to the host and is never freed here, so it must stay valid as long as notify may be
    // called.
    void* context_;
    ModuleManagerCallback callback_;
};
}  // namespace internal

using ModuleProperties = std::unordered_map<std::u16string, std::u16string>;

// The interface through which the entry points drive a module without knowing its concrete class.
class Module {
public:
    // Has to be virtual, because the handle's deleter destroys the module through a Module
    // pointer.
    virtual ~Module() = default;
    virtual MODULE_STATUS initialize() = 0;
    virtual MODULE_STATUS start() = 0;
    virtual MODULE_STATUS stop() = 0;
    virtual MODULE_STATUS uninitialize() = 0;
    // Has to come before initialize(): it supplies the bus and manager, and initialize_with stops
    // if it fails.
    virtual MODULE_STATUS baseInitialize(const std::u16string& name, const std::u16string& text,
                                         const ModuleProperties& properties, std::shared_ptr<ModuleManager> manager,
                                         std::shared_ptr<MessageBus> bus) = 0;
};

// Keeps what the host hands over and forwards every bus operation to the host's bus.
class BaseModule : public Module, public MessageBus {
public:
    // No container: a new empty one.
    explicit BaseModule(std::shared_ptr<Keelbase::IOCContainer> container);
    ~BaseModule() override;

    // The four lifecycle steps succeed without doing anything, so a derived module overrides only
    // those it needs.
    MODULE_STATUS initialize() override { return MODULE_STATUS_SUCCESS; }
    MODULE_STATUS start() override { return MODULE_STATUS_SUCCESS; }
    MODULE_STATUS stop() override { return MODULE_STATUS_SUCCESS; }
    MODULE_STATUS uninitialize() override { return MODULE_STATUS_SUCCESS; }
    MODULE_STATUS baseInitialize(const std::u16string& name, const std::u16string& text,
                                 const ModuleProperties& properties, std::shared_ptr<ModuleManager> manager,
                                 std::shared_ptr<MessageBus> bus) override;

    // Hands a message the host delivered to the bus client's own subscriptions.
    MODULE_STATUS directMessage(Message::Ptr_t message);

    // Empty until baseInitialize has run, as are the text and the properties. The reference stays
    // valid as long as the module, but a further baseInitialize changes what it shows.
    const std::u16string& getName() const { return name_; }
    const std::u16string& getText() const { return text_; }
    const ModuleProperties& getProperties() const { return properties_; }
    // Not null even before baseInitialize, but the bus is registered in it only during that call.
    const std::shared_ptr<Keelbase::IOCContainer>& container() const { return container_; }

    using MessageBus::request;
    using MessageBus::requestEx;
    using MessageBus::subscribe;
    using MessageBus::subscribeFilter;
    using MessageBus::subscribeFilterInSession;
    using MessageBus::subscribeInSession;
    // This and the bus methods below only pass their arguments on, and fail with
    // MODULE_STATUS_INVALID_STATE until baseInitialize has stored a bus.
    MODULE_STATUS publish(Message::Ptr_t message) override;
    MODULE_STATUS publishEx(Message::Ptr_t message) override;
    MODULE_STATUS request(Message::Ptr_t message, ReplyHandler handler,
                          const std::chrono::milliseconds& timeout) override;
    MODULE_STATUS request(Message::Ptr_t message, std::shared_ptr<Reply>& reply,
                          const std::chrono::milliseconds& timeout) override;
    MODULE_STATUS requestEx(Message::Ptr_t message, ReplyHandler handler,
                            const std::chrono::milliseconds& timeout) override;
    MODULE_STATUS requestEx(Message::Ptr_t message, std::shared_ptr<Reply>& reply,
                            const std::chrono::milliseconds& timeout) override;
    MODULE_STATUS subscribe(const std::u16string& name, const std::u16string& alias, Callback callback) override;
    MODULE_STATUS subscribeInSession(const std::u16string& name, const std::u16string& alias,
                                     Callback callback) override;
    MODULE_STATUS subscribeFilter(const std::u16string& pattern, const std::u16string& alias,
                                  Callback callback) override;
    MODULE_STATUS subscribeFilterInSession(const std::u16string& pattern, const std::u16string& alias,
                                           Callback callback) override;
    MODULE_STATUS unsubscribe(const std::u16string& alias) override;

private:
    std::u16string name_;
    std::u16string text_;
    ModuleProperties properties_;
    std::shared_ptr<ModuleManager> manager_;
    // Shared with the container, so resolving MessageBus there gives this same object.
    std::shared_ptr<MessageBus> bus_;
    // Members are destroyed in reverse order, so this goes first and drops its reference to the
    // bus before bus_ and manager_ are released.
    std::shared_ptr<Keelbase::IOCContainer> container_;
};

// The host's handle.
struct ModuleHandle {
    // Must be set whenever module is, because DestroyModule calls it without testing it; NewModule
    // sets both.
    std::function<void(Module*)> deleter;
    // Owned by the handle through the deleter. While it is null, the entries other than
    // DestroyModule refuse the handle.
    Module* module = nullptr;
};

// The entry table, in the host's slot order.
struct ModuleFunctions {
    // On success the host receives a handle that it must give back to DestroyModule; on failure
    // *handle_out is left untouched. The module name is not used.
    MODULE_STATUS (*NewModule)(ModuleHandle** handle_out, const char16_t* module_name);
    MODULE_STATUS (*DestroyModule)(ModuleHandle* handle);
    // names and values are parallel arrays of count entries, copied into the module's properties
    // during the call, so the host may free them afterwards.
    MODULE_STATUS (*InitializeModule)(ModuleHandle* handle, const char16_t* module_name, const char16_t* module_text,
                                      std::uint32_t count, const char16_t* const* names,
                                      const char16_t* const* values, void* manager_context,
                                      ModuleManagerCallback manager_callback);
    MODULE_STATUS (*StartModule)(ModuleHandle* handle);
    MODULE_STATUS (*StopModule)(ModuleHandle* handle);
    MODULE_STATUS (*UninitializeModule)(ModuleHandle* handle);
    // header may be null; otherwise it must point to a MessageHeader, since it is cast to one
    // unchecked and copied.
    MODULE_STATUS (*DirectMessage)(ModuleHandle* handle, const void* header, const char16_t* topic,
                                   const char16_t* sender, const char16_t* payload);
    // Does the same as InitializeModule, but connects the module to the bus described by the last
    // two arguments.
    MODULE_STATUS (*InitializeModuleV2)(ModuleHandle* handle, const char16_t* module_name,
                                        const char16_t* module_text, std::uint32_t count,
                                        const char16_t* const* names, const char16_t* const* values,
                                        void* manager_context, ModuleManagerCallback manager_callback,
                                        host::bus::abi::Handle bus_handle,
                                        const host::bus::abi::MessageBusFunctions* bus_functions);
};
// The host finds entries by position, so a slot that is added, or padding between slots, has to
// stop the build. The order is not covered by this check.
static_assert(sizeof(ModuleFunctions) == 8 * sizeof(void*));

// The table, for CreateObject; lives as long as the library.
const ModuleFunctions* module_functions();

}  // namespace Orvik
