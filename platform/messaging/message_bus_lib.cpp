/*
 * Opens a bus handle in the loaded module and carries messages both ways across its entry table.
 * Outgoing calls pass from MessageBusLib to its inner shim, which unpacks a message into a header
 * pointer and raw strings for a table entry. Deliveries and replies come back through two static
 * entries, which rebuild a message and call the callback object whose address is the context. The
 * default shim uses the handle and table that MessageBusLib obtained, so teardown runs in the
 * order shim, handle, module.
 */
#include <cstdlib>

#include "host/paths/shell.h"
#include "platform/core/wrappers.h"
#include "platform/messaging/bus_module_loader.h"
#include "platform/messaging/delivery_scope.h"
#include "platform/messaging/message_bus_shim.h"
#include "platform/messaging/messaging_log.h"

namespace Orvik {
namespace {

namespace abi = host::bus::abi;
constexpr const char16_t* kLib = u"MessageBusLib";
constexpr const char16_t* kImpl = u"MessageBusShimImpl";

// Where the bus module is looked for, in this order: the running program's folder, then
// the module core's install folder.
const std::u16string kModuleFileName = u"MessageBus.dll";
const std::vector<std::u16string> kSearchFolders = {u"$(App.Folder)", u"$(Nodvex.InstallDir)"};

// Building a std::u16string from a null pointer is undefined, so a null string from the module
// becomes an empty one.
std::u16string safe(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

// Rebuilds a delivered message: the strings, then the header copied from the module's.
Message::Ptr_t rebuild(const void* header, const char16_t* name, const char16_t* sender, const char16_t* data) {
    Message::Ptr_t m = Message::create(safe(name), safe(sender), safe(data));
    // If create gave no message, the header copy is skipped and the empty pointer is returned; the
    // entries below pass it on to the callback.
    if (m) MessageHeader::copyFrom(m->getHeader(), static_cast<const MessageHeader*>(header));
    return m;
}

}  // namespace

// ---- MessageBusLib ---------------------------------------------------------------

MessageBusLib::MessageBusLib(std::shared_ptr<MessageBusModule> library, std::shared_ptr<MessageBusShim> inner)
    : library_(std::move(library)), inner_(std::move(inner)) {
    internal::PerfTimer timer(u"MessageBusLib::MessageBusLib");
    if (!library_) {
        library_ = kSearchFolders.empty() ? detail::loadBusModule(loadFromRegistry())
                                          : detail::loadBusModule({kModuleFileName, kSearchFolders});
    }
    // A null CreateObject and a null table end in the same exception, so the code after this check
    // can use functions_ without testing it.
    auto create = library_->createObject();
    functions_ = create ? static_cast<const MessageBusFunctions*>(create(kMessageBusInterfaceVersion)) : nullptr;
    if (!functions_) {
        ORVIK_LOG(detail::kLogError, kLib, u"Failed to get message bus functions object. Throwing ModuleException.");
        throw ModuleException("Failed to get message bus functions object");
    }
    // A table whose get_handle slot is null counts as MODULE_STATUS_NOT_SUPPORTED and takes the
    // same throwing path as a failed call.
    const MODULE_STATUS status = functions_->get_handle ? functions_->get_handle(&handle_) : MODULE_STATUS_NOT_SUPPORTED;
    if (status != MODULE_STATUS_SUCCESS) {
        ORVIK_LOG(detail::kLogError, kLib,
                  u"Failed to get message bus handle. Error code: %ls(%lu). Throwing ModuleException.",
                  moduleStatusName(status), status);
        handle_ = nullptr;
        throw ModuleException("Failed to get message bus handle");
    }
    if (!inner_) {
        try {
            inner_ = std::make_shared<MessageBusShimImpl>(handle_, functions_);
        } catch (...) {
            // A constructor that throws gets no destructor call, so the handle just opened is
            // given back here before the exception travels on.
            functions_->release_handle(handle_);
            throw;
        }
    }
}

MessageBusLib::~MessageBusLib() {
    // The shim goes first because MessageBusShimImpl's destructor still calls the module with this
    // handle.
    inner_.reset();
    // An exception leaving a destructor would end the process, so the release runs guarded and a
    // failed status is only logged.
    callNoThrow([this] {
        const MODULE_STATUS status = functions_->release_handle(handle_);
        if (status != MODULE_STATUS_SUCCESS)
            ORVIK_LOG(detail::kLogWarning, kLib, u"Failed to release message bus. Error code %ls(%lu).",
                      moduleStatusName(status), status);
        return status;
    });
    // Dropped last: functions_ came from this library's CreateObject and was still needed for the
    // release above.
    library_.reset();
}

LibraryDescription MessageBusLib::loadFromRegistry() {
    // A 64-bit process never runs under WOW64: "Install Dir", not "Install Dir32".
    std::u16string path;
    if (RegistryAPI().getStringValue(u"SOFTWARE\\TARVEX\\NODVEX", u"Install Dir", path) != MODULE_STATUS_SUCCESS) {
        ORVIK_LOG(detail::kLogError, kLib, u"Failed to retrieve Nodvex path from registry");
        path.clear();
    }
    // Reached both when the registry read failed and when it succeeded with an empty value. If the
    // known folder lookup fails too, path stays empty and the description holds one empty folder.
    if (path.empty()) {
        PWSTR common = nullptr;
        if (SHGetKnownFolderPath(FOLDERID_ProgramFilesCommon, 0, nullptr, &common) >= 0 && common)
            path = std::u16string(common) + u"\\Tarvex\\Nodvex";
        std::free(common);
    }
    ORVIK_LOG(detail::kLogInformation, kLib, u"Loading MesageBusLib by force from path: %s", path.c_str());
    return {kModuleFileName, {path}};
}

MODULE_STATUS MessageBusLib::publish(Message::Ptr_t message, bool second_form) {
    return inner_->publish(std::move(message), second_form);
}

MODULE_STATUS MessageBusLib::request(Message::Ptr_t message, std::uint64_t reply_index, void* reply_context,
                                     std::chrono::milliseconds timeout, bool second_form) {
    return inner_->request(std::move(message), reply_index, reply_context, timeout, second_form);
}

MODULE_STATUS MessageBusLib::unregisterReplyCallback() { return inner_->unregisterReplyCallback(); }

std::uint32_t MessageBusLib::subscribe(const std::u16string& name, void* context) {
    return inner_->subscribe(name, context);
}

std::uint32_t MessageBusLib::subscribeFilter(const std::u16string& pattern, void* context) {
    return inner_->subscribeFilter(pattern, context);
}

MODULE_STATUS MessageBusLib::unsubscribe(std::uint32_t id) { return inner_->unsubscribe(id); }

// ---- MessageBusShimImpl ----------------------------------------------------------

MessageBusShimImpl::MessageBusShimImpl(abi::Handle handle, const MessageBusFunctions* functions)
    : handle_(handle), functions_(functions) {
    // Both members are const and checked here once, which is why the methods below use them
    // without testing.
    if (!handle_) {
        ORVIK_LOG(detail::kLogError, kImpl, u"Invalid message bus handle. Throwing ModuleException.");
        throw ModuleException("Invalid message bus handle");
    }
    if (!functions_) {
        ORVIK_LOG(detail::kLogError, kImpl, u"Invalid message bus functions object. Throwing ModuleException.");
        throw ModuleException("Invalid message bus functions object");
    }
}

// Withdraws the reply entry through the handle, so the shim must be destroyed while that handle is
// still open.
MessageBusShimImpl::~MessageBusShimImpl() { functions_->unregister_reply_entry(handle_, &replyEntry); }

MODULE_STATUS MessageBusShimImpl::publish(Message::Ptr_t message, bool second_form) {
    if (!message) return MODULE_STATUS_INVALID_PARAMETER;
    auto entry = second_form ? functions_->publish2 : functions_->publish;
    // The by-value message keeps the header and strings alive until the entry returns; nothing
    // here keeps them longer.
    return entry(handle_, message->getHeader(), message->getName().c_str(), message->getSender().c_str(),
                 message->getUserData().c_str());
}

MODULE_STATUS MessageBusShimImpl::request(Message::Ptr_t message, std::uint64_t reply_index, void* reply_context,
                                          std::chrono::milliseconds timeout, bool second_form) {
    if (!message) return MODULE_STATUS_INVALID_PARAMETER;
    auto entry = second_form ? functions_->request2 : functions_->request;
    // The module gets replyEntry's address along with the context and index, and replyEntry passes
    // that index to the callback. The timeout crosses as a plain millisecond count: 5 seconds
    // becomes 5000.
    return entry(handle_, reply_index, reply_context, &replyEntry, message->getHeader(), message->getName().c_str(),
                 message->getSender().c_str(), message->getUserData().c_str(), timeout.count());
}

MODULE_STATUS MessageBusShimImpl::unregisterReplyCallback() {
    // Names the same function address that request passed, without an index, so no single request
    // is singled out.
    return functions_->unregister_reply_entry(handle_, &replyEntry);
}

std::uint32_t MessageBusShimImpl::subscribe(const std::u16string& name, void* context) {
    // Exact and pattern subscriptions share deliveryEntry; the context alone decides which
    // callback runs.
    return functions_->subscribe(handle_, context, &deliveryEntry, name.c_str());
}

std::uint32_t MessageBusShimImpl::subscribeFilter(const std::u16string& pattern, void* context) {
    return functions_->subscribe_pattern(handle_, context, &deliveryEntry, pattern.c_str());
}

MODULE_STATUS MessageBusShimImpl::unsubscribe(std::uint32_t id) { return functions_->unsubscribe(handle_, id); }

abi::Status MessageBusShimImpl::deliveryEntry(void* context, const void* header, const char16_t* name,
                                              const char16_t* sender, const char16_t* user_data) {
    // Anything thrown while rebuilding or in the callback becomes a status here instead of
    // unwinding into the module.
    return callNoThrow([&]() -> MODULE_STATUS {
        Message::Ptr_t message = rebuild(header, name, sender, user_data);
        auto* callback = static_cast<DeliveryCallback*>(context);
        // Covers both a null context and a std::function with no target, which would throw if
        // called.
        if (!callback || !*callback) return MODULE_STATUS_INVALID_PARAMETER;
        // Lives until the callback has returned, so the scope spans the whole call for this
        // context.
        detail::DeliveryScope scope(context);
        return (*callback)(message);
    });
}

abi::Status MessageBusShimImpl::replyEntry(void* context, std::uint64_t reply_index, const void* header,
                                           const char16_t* name, const char16_t* sender, const char16_t* user_data,
                                           abi::Status status) {
    return callNoThrow([&]() -> MODULE_STATUS {
        Message::Ptr_t message;
        // A failed request still reaches the callback, with an empty message and the failure
        // status. For example, status 0x8000000D skips the rebuild and arrives as
        // MODULE_STATUS_TIMEOUT, so callbacks must check before using the message.
        if (status == MODULE_STATUS_SUCCESS) message = rebuild(header, name, sender, user_data);
        auto* callback = static_cast<ReplyCallbackObject*>(context);
        if (!callback || !*callback) return MODULE_STATUS_INVALID_PARAMETER;
        return (*callback)(reply_index, message, status);
    });
}

}  // namespace Orvik
