// Binding the bus module ("MessageBus.dll", the file libMessageBus.so) and the shim over
// its entry table.
//
// MessageBusLib loads the module through the platform module loader, asks CreateObject
// for the table of interface version 2001000, opens a bus handle and wraps both in a
// MessageBusShimImpl, to which it forwards every operation. The shim turns the
// framework's operations into entry calls and what the module calls back (deliveries,
// replies) into messages for the bus client's callback objects.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/bus/bus_abi.h"
#include "platform/messaging/message.h"
#include "platform/core/platform_module.h"
#include "platform/messaging/module_status.h"

namespace Orvik {

// The module's entry table (host/bus/bus_abi.h fixes its slots and argument lists).
using MessageBusFunctions = host::bus::abi::MessageBusFunctions;
inline constexpr std::uint32_t kMessageBusInterfaceVersion = host::bus::abi::kInterfaceVersion;

// The callback objects the contexts given to the module point at.
using DeliveryCallback = std::function<MODULE_STATUS(Message::Ptr_t)>;
using ReplyCallbackObject = std::function<MODULE_STATUS(std::uint64_t, const Message::Ptr_t&, MODULE_STATUS)>;

class MessageBusShim {
public:
    virtual ~MessageBusShim() = default;
    // The second form uses the module's second publish entry (8), the first entry 2.
    virtual MODULE_STATUS publish(Message::Ptr_t message, bool second_form) = 0;
    // `reply_context` is the address of the client's ReplyCallbackObject.
    virtual MODULE_STATUS request(Message::Ptr_t message, std::uint64_t reply_index, void* reply_context,
                                  std::chrono::milliseconds timeout, bool second_form) = 0;
    virtual MODULE_STATUS unregisterReplyCallback() = 0;
    // `context` is the address of a DeliveryCallback. Subscription id, 0 = failure.
    virtual std::uint32_t subscribe(const std::u16string& name, void* context) = 0;
    virtual std::uint32_t subscribeFilter(const std::u16string& pattern, void* context) = 0;
    virtual MODULE_STATUS unsubscribe(std::uint32_t id) = 0;
};

// The bus module as the platform module loader (SharedLibrary) binds it: its CreateObject
// export. A seam, so that tests can hand in a module of their own.
class MessageBusModule {
public:
    virtual ~MessageBusModule() = default;
    using CreateObjectFn = host::bus::abi::CreateObjectFn;
    virtual CreateObjectFn createObject() = 0;
};

class MessageBusLib : public MessageBusShim {
public:
    // Binds the module; throws ModuleException when it cannot. With no library, loads
    // "MessageBus.dll" from the program's folder or the module core's install folder; with
    // no inner shim, makes a MessageBusShimImpl over the handle and table.
    MessageBusLib(std::shared_ptr<MessageBusModule> library, std::shared_ptr<MessageBusShim> inner);
    ~MessageBusLib() override;
    MessageBusLib(const MessageBusLib&) = delete;
    MessageBusLib& operator=(const MessageBusLib&) = delete;

    // Where the module is looked for when no search folders are configured: the module
    // core's install folder ("Install Dir" of HKLM "SOFTWARE\TARVEX\NODVEX").
    static LibraryDescription loadFromRegistry();

    MODULE_STATUS publish(Message::Ptr_t message, bool second_form) override;
    MODULE_STATUS request(Message::Ptr_t message, std::uint64_t reply_index, void* reply_context,
                          std::chrono::milliseconds timeout, bool second_form) override;
    MODULE_STATUS unregisterReplyCallback() override;
    std::uint32_t subscribe(const std::u16string& name, void* context) override;
    std::uint32_t subscribeFilter(const std::u16string& pattern, void* context) override;
    MODULE_STATUS unsubscribe(std::uint32_t id) override;

private:
    std::shared_ptr<MessageBusModule> library_;
    std::shared_ptr<MessageBusShim> inner_;
    host::bus::abi::Handle handle_ = nullptr;
    const MessageBusFunctions* functions_ = nullptr;
};

class MessageBusShimImpl : public MessageBusShim {
public:
    // Throws ModuleException for a null handle or table.
    MessageBusShimImpl(host::bus::abi::Handle handle, const MessageBusFunctions* functions);
    ~MessageBusShimImpl() override;  // entry 7 with the reply entry
    MessageBusShimImpl(const MessageBusShimImpl&) = delete;
    MessageBusShimImpl& operator=(const MessageBusShimImpl&) = delete;

    MODULE_STATUS publish(Message::Ptr_t message, bool second_form) override;
    MODULE_STATUS request(Message::Ptr_t message, std::uint64_t reply_index, void* reply_context,
                          std::chrono::milliseconds timeout, bool second_form) override;
    MODULE_STATUS unregisterReplyCallback() override;
    std::uint32_t subscribe(const std::u16string& name, void* context) override;
    std::uint32_t subscribeFilter(const std::u16string& pattern, void* context) override;
    MODULE_STATUS unsubscribe(std::uint32_t id) override;

    // The entries handed to the module, with exactly the module's function types.
    static host::bus::abi::Status deliveryEntry(void* context, const void* header, const char16_t* name,
                                                const char16_t* sender, const char16_t* user_data);
    static host::bus::abi::Status replyEntry(void* context, std::uint64_t reply_index, const void* header,
                                             const char16_t* name, const char16_t* sender,
                                             const char16_t* user_data, host::bus::abi::Status status);

private:
    const host::bus::abi::Handle handle_;
    const MessageBusFunctions* const functions_;
};

}  // namespace Orvik
