/*
 * Turns calls on the client into calls on a MessageBusShim and routes what comes back to callbacks
 * and reply objects. A request stores a promise under a fresh index in pending_; replyCallback
 * later takes that entry out, settles the promise and runs its continuation, while a ReplyImpl
 * waits on the shared future and turns the outcome into a status. Subscriptions sit in a table by
 * alias, which directDispatch also searches. The two tables have a mutex each, and handlers,
 * continuations and shim unsubscribe calls run with neither held, because they may lead back into
 * the client.
 */
#include "platform/messaging/message_bus_client.h"

#include <filesystem>
#include <new>
#include <system_error>

#include "host/process/identity.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "platform/messaging/delivery_scope.h"
#include "platform/messaging/messaging_log.h"

namespace Orvik {
namespace {

constexpr const char16_t* kLog = u"MessageBusClient";
constexpr const char16_t* kReplyLog = u"message\\ReplyImpl";

}  // namespace

// ---- ProcessAPI ------------------------------------------------------------------

DWORD ProcessAPI::GetCurrentProcessId() { return ::GetCurrentProcessId(); }
DWORD ProcessAPI::GetProcessId(HANDLE process) { return ::GetProcessId(process); }

// Existence is judged by a /proc entry for the id, so the session lookup is reached only for a
// process that was there a moment before. On failure the last error is set and *session_id stays
// as it was.
BOOL ProcessAPI::ProcessIdToSessionId(DWORD process_id, DWORD* session_id) {
    // Passing an error code selects the overload of exists() that reports a file system error by
    // returning false instead of throwing, so such an error ends as FALSE too.
    std::error_code ec;
    if (!session_id || process_id == 0 ||
        !std::filesystem::exists("/proc/" + std::to_string(process_id), ec)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *session_id = host::process::session_id(static_cast<pid_t>(process_id));
    return TRUE;
}

HANDLE ProcessAPI::GetCurrentProcess() { return ::GetCurrentProcess(); }
BOOL ProcessAPI::GetExitCodeProcess(HANDLE process, DWORD* exit_code) { return ::GetExitCodeProcess(process, exit_code); }
BOOL ProcessAPI::CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }
DWORD ProcessAPI::GetLastError() { return ::GetLastError(); }
DWORD ProcessAPI::WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return ::WaitForSingleObject(handle, milliseconds);
}
HANDLE ProcessAPI::OpenProcess(ACCESS_MASK access, BOOL inherit, DWORD process_id) {
    return ::OpenProcess(access, inherit, process_id);
}

// ---- ReplyImpl -------------------------------------------------------------------

ReplyImpl::ReplyImpl(std::shared_future<Message::Ptr_t> future, std::chrono::milliseconds timeout)
    : future_(std::move(future)),
      deadline_(std::chrono::steady_clock::now() + timeout + std::chrono::milliseconds(1000)) {}

// A reply that has arrived is still not visible here until getStatus or waitFor has evaluated it,
// since those are what fill message_ and status_.
Message::Ptr_t ReplyImpl::getMessage() { return status_ == READY ? message_ : nullptr; }

// Evaluates at most once: any outcome other than PENDING is final for this method, so a stored
// TIMED_OUT is returned again even if the reply has come in since. status_ and message_ have no
// lock, so threads sharing one reply object must take turns.
Reply::Status ReplyImpl::getStatus() {
    if (status_ == PENDING) status_ = getReplyMessage();
    return status_;
}

// A wait that runs out leaves PENDING in place, so the caller can poll with short waits and still
// call getStatus later. The request's own deadline does not limit this wait.
Reply::Status ReplyImpl::waitFor(const std::chrono::milliseconds& timeout) {
    if (!future_.valid()) {
        ORVIK_LOG(detail::kLogError, kReplyLog, u"Reply future is in an invalid state. Returning.");
        status_ = DATA_ERROR;
        return status_;
    }
    if (future_.wait_for(timeout) != std::future_status::ready) {
        ORVIK_LOG(detail::kLogWarning, kReplyLog, u"Reply waitFor timed out. Returning.");
        return status_;
    }
    // The future is ready here, so getReplyMessage skips its waiting loop and takes the result
    // even when the deadline has passed.
    status_ = getReplyMessage();
    return status_;
}

Reply::Status ReplyImpl::getReplyMessage() {
    if (!future_.valid()) {
        ORVIK_LOG(detail::kLogError, kReplyLog, u"Reply future is in an invalid state. Returning.");
        return DATA_ERROR;
    }
    // Readiness is tested before the deadline, so a reply that is already there wins over an
    // expired deadline. For a request time-out of 5000 ms the deadline is 6000 ms after
    // construction; a call made 2000 ms in waits up to 4000 ms, then the loop tests both
    // conditions again.
    while (future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        const auto left = deadline_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            ORVIK_LOG(detail::kLogError, kReplyLog, u"Reply future did not get fulfilled on time. Returning.");
            return TIMED_OUT;
        }
        future_.wait_for(left);
    }
    try {
        // get() on a shared future returns the stored message or rethrows the exception that
        // replyCallback stored. It can be repeated, so a second evaluation through waitFor gives
        // the same result.
        message_ = future_.get();
        // A successful reply that carries no message counts as DATA_ERROR, so READY guarantees
        // that getMessage returns a message.
        return message_ ? READY : DATA_ERROR;
    } catch (const std::future_error& e) {
        // A promise destroyed unfulfilled, as when the client goes away, arrives as a future_error
        // with the code broken_promise. That is not operation_canceled, so it gives DATA_ERROR.
        // future_error does not derive from system_error, hence the separate handlers.
        return e.code() == std::errc::operation_canceled ? TIMED_OUT : DATA_ERROR;
    } catch (const std::system_error& e) {
        return e.code() == std::errc::operation_canceled ? TIMED_OUT : DATA_ERROR;
    } catch (...) {
        return DATA_ERROR;
    }
}

// ---- MessageBusClient ------------------------------------------------------------

MessageBusClient::MessageBusClient() : MessageBusClient(nullptr, nullptr) {}

MessageBusClient::MessageBusClient(std::shared_ptr<MessageBusShim> shim, std::shared_ptr<ProcessAPI> process)
    : shim_(std::move(shim)), process_(std::move(process)) {
    if (!shim_) shim_ = std::make_shared<MessageBusLib>(nullptr, nullptr);
    if (!process_) process_ = std::make_shared<ProcessAPI>();
    // The shim is given the address of this member with each request, and the lambda captures the
    // client itself. Both must therefore stay in place for as long as replies can arrive; the
    // client is not copyable, and the destructor unregisters the callback.
    reply_callback_ = [this](std::uint64_t index, const Message::Ptr_t& reply, MODULE_STATUS status) {
        return replyCallback(index, reply, status);
    };
    const DWORD pid = process_->GetCurrentProcessId();
    DWORD session = 0;
    if (process_->ProcessIdToSessionId(pid, &session)) {
        ORVIK_LOG(detail::kLogNormal, kLog, u"Found session id %ld for process %ld", session, pid);
        session_id_ = session;
    } else {
        ORVIK_LOG(detail::kLogError, kLog, u"Failed to get the session id for process %ld - defaulting to %ld", pid,
                  DWORD{0});
        // Session 0 also switches off session filtering: subscribeInSession and
        // subscribeFilterInSession then register the callback unwrapped, and messages of other
        // sessions reach it.
        session_id_ = 0;
    }
}

MessageBusClient::~MessageBusClient() {
    callNoThrow([this] {
        std::unordered_map<std::u16string, AliasEntry> all;
        {
            std::lock_guard lock(subscription_mutex_);
            // The table is emptied under the lock but the module is told after it, for the same
            // reason as in unsubscribe: a running callback may be waiting for this mutex.
            all.swap(subscriptions_);
        }
        for (auto& [alias, entry] : all) forget(entry);
        all.clear();
        // Comes before pending_ is cleared, because the registered callback looks its entries up
        // in that table through this client.
        shim_->unregisterReplyCallback();
        return MODULE_STATUS_SUCCESS;
    });
    // Requests still pending lose their promises: their reply objects see DATA_ERROR and
    // their callbacks never run.
    std::lock_guard lock(reply_mutex_);
    pending_.clear();
}

std::unique_ptr<MessageBus> MessageBusClient::getInstance() {
    try {
        return std::make_unique<MessageBusClient>();
    } catch (const ModuleException& e) {
        ORVIK_LOG(detail::kLogError, kLog, u"Failed to create message bus client. Caught ModuleException - what: %hs.",
                  e.what());
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its handler has to stand before the general
        // one to be reached.
        ORVIK_LOG(detail::kLogError, kLog,
                  u"Failed to create message bus client. Caught bad_alloc - Failed to alllocate resources.");
    } catch (const std::exception& e) {
        ORVIK_LOG(detail::kLogError, kLog, u"Faield to create message bus client. Caught standard exception - what: %hs.",
                  e.what());
    } catch (...) {
        ORVIK_LOG(detail::kLogError, kLog, u"Failed to create message bus client. Caught unexpected exception.");
    }
    return nullptr;
}

MODULE_STATUS MessageBusClient::publish(Message::Ptr_t message) { return internalPublish(std::move(message), false); }
MODULE_STATUS MessageBusClient::publishEx(Message::Ptr_t message) { return internalPublish(std::move(message), true); }

// Sends a reply up to twice: first as a reply, then as an ordinary message with the reply bit and
// route removed. With flags 0x1 the first publish carries 0x11 and the copy 0x10; with flags 0x9
// (reply, once) or 0x10 (not a reply) there is a single publish and the flags stay unchanged.
MODULE_STATUS MessageBusClient::internalPublish(Message::Ptr_t message, bool second_form) {
    if (!message) return MODULE_STATUS_INVALID_PARAMETER;
    MessageHeader* header = message->getHeader();
    bool copy_due = false;
    if (MessageHeader::isFlagSet(header, MessageHeader::kReplyBit) &&
        !MessageHeader::isFlagSet(header, MessageHeader::kReplyOnceBit) &&
        !MessageHeader::isFlagSet(header, MessageHeader::kCopiedBit)) {
        // Set before the first publish so that both sendings carry the mark, and so that
        // publishing the same message object again makes no further copy.
        MessageHeader::setFlag(header, MessageHeader::kCopiedBit);
        copy_due = true;
    }
    const MODULE_STATUS status = shim_->publish(message, second_form);
    if (status != MODULE_STATUS_SUCCESS) {
        ORVIK_LOG(detail::kLogError, kLog, u"Failed to publish message. Error code %lu.", status);
        return status;
    }
    if (copy_due) {
        // This edits the caller's own message, not a duplicate: after a successful publish with a
        // copy, its header no longer says that it is a reply and its route is zero.
        MessageHeader::clearFlag(header, MessageHeader::kReplyBit);
        MessageHeader::clearReplyRoute(header);
        const MODULE_STATUS copy = shim_->publish(message, second_form);
        // The reply itself has gone out by now, so a failed copy is logged and the caller still
        // gets success.
        if (copy != MODULE_STATUS_SUCCESS)
            ORVIK_LOG(detail::kLogWarning, kLog, u"Failed to publish non-reply copy of the message. Error code %lu.",
                      copy);
    }
    return MODULE_STATUS_SUCCESS;
}

// Subscribing again under an alias adds a record and replaces nothing, even for the same name; one
// unsubscribe later removes them together.
MODULE_STATUS MessageBusClient::subscribe(const std::u16string& name, const std::u16string& alias, Callback callback) {
    std::lock_guard lock(subscription_mutex_);
    AliasEntry& entry = subscriptions_[alias];
    auto& record = entry.names.emplace_back();
    record.name = name;
    // The shim receives a raw pointer to this object, so it must outlive the registration. Holding
    // it by shared_ptr keeps its address fixed when the alias entry is moved, and lets
    // directDispatch keep it alive on its own.
    record.holder = std::make_shared<DeliveryCallback>(std::move(callback));
    record.id = shim_->subscribe(name, record.holder.get());
    if (record.id == 0) {
        ORVIK_LOG(detail::kLogError, kLog, u"Failed to subscribe. Alias: %ls Message name: %ls", alias.c_str(),
                  name.c_str());
        // An id of 0 means that the registration failed. The lock has been held since the record
        // was added, so the last element is still that record and earlier ones of the alias are
        // untouched.
        entry.names.pop_back();
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS MessageBusClient::subscribeFilter(const std::u16string& pattern, const std::u16string& alias,
                                                Callback callback) {
    std::string error;
    // Compiling comes first, so a malformed pattern is refused before the table or the module sees
    // it. The compiled form serves directDispatch; the shim is given the pattern text.
    auto compiled = host::text::Regex::compile(std::u16string_view(pattern), host::text::RegexFlags::none, &error);
    if (!compiled) {
        ORVIK_LOG(detail::kLogError, kLog, u"subscribeFilter failed. Regex error with regex \"%ls\" [caught: %hs]",
                  pattern.c_str(), error.c_str());
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(subscription_mutex_);
    AliasEntry& entry = subscriptions_[alias];
    auto& record = entry.patterns.emplace_back();
    record.pattern = pattern;
    record.compiled = std::move(compiled);
    record.holder = std::make_shared<DeliveryCallback>(std::move(callback));
    record.id = shim_->subscribeFilter(pattern, record.holder.get());
    if (record.id == 0) {
        ORVIK_LOG(detail::kLogError, kLog, u"Failed to subscribeFilter. Alias: %ls Message nameRegex: %ls",
                  alias.c_str(), pattern.c_str());
        entry.patterns.pop_back();
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS MessageBusClient::directDispatch(const Message::Ptr_t& message) {
    if (!message) return MODULE_STATUS_INVALID_PARAMETER;
    const std::u16string& topic = message->getName();
    // Shared ownership keeps a handler alive until its turn, even if an earlier handler or another
    // thread removes its alias meanwhile. There is one element per matching subscription, so a
    // topic that fits both a name and a pattern yields two calls. Order between aliases is that of
    // an unordered map and must not be relied on.
    std::vector<std::shared_ptr<DeliveryCallback>> handlers;
    {
        std::lock_guard lock(subscription_mutex_);
        for (const auto& [alias, entry] : subscriptions_) {
            for (const auto& r : entry.names)
                if (r.name == topic) handlers.push_back(r.holder);
            for (const auto& r : entry.patterns)
                if (r.compiled && r.compiled->match(topic) == host::text::RegexStatus::matched)
                    handlers.push_back(r.holder);
        }
    }
    MODULE_STATUS result = MODULE_STATUS_SUCCESS;
    for (const auto& handler : handlers) {
        const MODULE_STATUS status = callNoThrow([&]() -> MODULE_STATUS {
            // An empty callback is reported as a bad parameter instead of being invoked, and the
            // remaining handlers still run.
            if (!*handler) return MODULE_STATUS_INVALID_PARAMETER;
            // Marks the handler as running for the length of the call, so that forget can keep its
            // holder if the handler unsubscribes its own alias.
            detail::DeliveryScope scope(handler.get());
            return (*handler)(message);
        });
        // Keeps the first failure: statuses of success, INVALID_PARAMETER, UNSUCCESSFUL give
        // INVALID_PARAMETER.
        if (result == MODULE_STATUS_SUCCESS) result = status;
    }
    return result;
}

// Wraps the callback in a session test. For a client in session 2, messages stamped 0 or 2 pass
// and one stamped 3 is dropped. A message without a version 2 extension has no stamp to test and
// passes. The wrapper captures the client, so it must not be called after the client is gone.
MessageBus::Callback MessageBusClient::sessionFilter(Callback callback) {
    return [this, callback = std::move(callback)](Message::Ptr_t message) -> MODULE_STATUS {
        const MessageHeaderExtension* ext =
            message ? MessageHeader::getExtension(message->getHeader(), 2) : nullptr;
        if (ext) {
            const std::uint32_t session = ext->session_id;
            // A dropped message returns success, so that the sender of the delivery, or
            // directDispatch, does not take the filtering for a failure.
            if (session != 0 && session != session_id_) return MODULE_STATUS_SUCCESS;
        }
        return callback(std::move(message));
    };
}

MODULE_STATUS MessageBusClient::subscribeInSession(const std::u16string& name, const std::u16string& alias,
                                                   Callback callback) {
    if (session_id_ != 0) callback = sessionFilter(std::move(callback));
    return subscribe(name, alias, std::move(callback));
}

MODULE_STATUS MessageBusClient::subscribeFilterInSession(const std::u16string& pattern, const std::u16string& alias,
                                                         Callback callback) {
    if (session_id_ != 0) callback = sessionFilter(std::move(callback));
    return subscribeFilter(pattern, alias, std::move(callback));
}

// Expects an entry already taken out of the table, and a caller that does not hold
// subscription_mutex_. Unsubscribing goes through the whole entry before a holder is given up,
// since the module has raw pointers to the holders until then. Afterwards the records have ids but
// no holders, so the entry can only be discarded.
void MessageBusClient::forget(AliasEntry& entry) {
    for (auto& r : entry.names) shim_->unsubscribe(r.id);
    for (auto& r : entry.patterns) shim_->unsubscribe(r.id);
    // The module runs none of these callbacks any more, except one that called us: its
    // holder stays until that delivery returns.
    for (auto& r : entry.names) detail::DeliveryScope::keepWhileRunning(std::move(r.holder));
    for (auto& r : entry.patterns) detail::DeliveryScope::keepWhileRunning(std::move(r.holder));
}

MODULE_STATUS MessageBusClient::unsubscribe(const std::u16string& alias) {
    // The entry leaves the table under the lock, but the module is told without it: the
    // module waits for running callbacks of the subscriptions, and one of those may be
    // taking this lock to subscribe or unsubscribe something else.
    AliasEntry entry;
    {
        std::lock_guard lock(subscription_mutex_);
        auto it = subscriptions_.find(alias);
        if (it == subscriptions_.end()) {
            ORVIK_LOG(detail::kLogWarning, kLog, u"Subscription not found. Alias: %ls.", alias.c_str());
            return MODULE_STATUS_SUCCESS;
        }
        // Once the entry is moved out and erased, the alias is free: a subscribe under the same
        // alias during forget starts a new entry that this call does not touch.
        entry = std::move(it->second);
        subscriptions_.erase(it);
    }
    forget(entry);
    return MODULE_STATUS_SUCCESS;
}

// ---- Requests --------------------------------------------------------------------

MODULE_STATUS MessageBusClient::request(Message::Ptr_t message, ReplyHandler handler,
                                        const std::chrono::milliseconds& timeout) {
    // The null reply pointer is what selects the handler path in internalRequest; the overloads
    // taking a reply reference pass its address and no handler.
    return internalRequest(std::move(message), nullptr, std::move(handler), timeout, false);
}

MODULE_STATUS MessageBusClient::request(Message::Ptr_t message, std::shared_ptr<Reply>& reply,
                                        const std::chrono::milliseconds& timeout) {
    return internalRequest(std::move(message), &reply, nullptr, timeout, false);
}

MODULE_STATUS MessageBusClient::requestEx(Message::Ptr_t message, ReplyHandler handler,
                                          const std::chrono::milliseconds& timeout) {
    return internalRequest(std::move(message), nullptr, std::move(handler), timeout, true);
}

MODULE_STATUS MessageBusClient::requestEx(Message::Ptr_t message, std::shared_ptr<Reply>& reply,
                                          const std::chrono::milliseconds& timeout) {
    return internalRequest(std::move(message), &reply, nullptr, timeout, true);
}

// The pending entry must exist before the shim is called, because replyCallback finds its promise
// by index alone. Failure removes the entry again and leaves *reply alone.
MODULE_STATUS MessageBusClient::internalRequest(Message::Ptr_t message, std::shared_ptr<Reply>* reply,
                                                ReplyHandler handler, const std::chrono::milliseconds& timeout,
                                                bool second_form) {
    std::uint64_t index;
    std::shared_future<Message::Ptr_t> future;
    {
        std::lock_guard lock(reply_mutex_);
        index = reply_index_++;
        auto [it, inserted] = pending_.try_emplace(index);
        if (!inserted) {
            ORVIK_LOG(detail::kLogError, kLog, u"Unable to create reply promise. Returning.");
            return MODULE_STATUS_UNSUCCESSFUL;
        }
        // A promise hands out its future once, so it is shared here: the continuation or the reply
        // object needs a copy that stays valid after the entry has left the table.
        future = it->second.promise.get_future().share();
        if (!reply) {
            it->second.continuation = [future, handler = std::move(handler)] {
                // The continuation runs after the promise is settled, so getStatus finds the
                // future ready and the zero time-out costs nothing. The handler thus receives an
                // already evaluated reply, which may be READY, TIMED_OUT or DATA_ERROR.
                auto r = std::make_shared<ReplyImpl>(future, std::chrono::milliseconds(0));
                r->getStatus();
                if (handler) handler(r);
            };
        }
    }
    // Without the lock: the reply may come back on another thread before this returns.
    const MODULE_STATUS status = shim_->request(message, index, &reply_callback_, timeout, second_form);
    if (status != MODULE_STATUS_SUCCESS) {
        std::lock_guard lock(reply_mutex_);
        // Erasing by index does nothing if replyCallback has already taken the entry.
        pending_.erase(index);
        ORVIK_LOG(detail::kLogError, kLog, u"Failed to make request. Error code %lu.", status);
        return status;
    }
    // The deadline starts here, after the shim has accepted the request, not when the caller
    // entered. The reply may already be in; the future then holds it.
    if (reply) *reply = std::make_shared<ReplyImpl>(future, timeout);
    return MODULE_STATUS_SUCCESS;
}

// Taking the entry out under the lock makes each index good for one reply: a second call with it
// finds nothing and returns MODULE_STATUS_NOT_FOUND. The promise and the continuation are then
// handled without the lock, so a handler can make a new request.
MODULE_STATUS MessageBusClient::replyCallback(std::uint64_t reply_index, const Message::Ptr_t& reply,
                                              MODULE_STATUS status) {
    PendingReply entry;
    {
        std::lock_guard lock(reply_mutex_);
        auto it = pending_.find(reply_index);
        if (it == pending_.end()) {
            ORVIK_LOG(detail::kLogWarning, kLog, u"Reply index not found. Returning");
            return MODULE_STATUS_NOT_FOUND;
        }
        entry = std::move(it->second);
        pending_.erase(it);
    }
    if (status == MODULE_STATUS_SUCCESS) {
        entry.promise.set_value(reply);
    } else {
        // These codes are the other half of getReplyMessage: operation_canceled becomes TIMED_OUT
        // there, and no_message_available, used for the other failures, becomes DATA_ERROR.
        const auto code = status == MODULE_STATUS_TIMEOUT ? std::make_error_code(std::errc::operation_canceled)
                                                          : std::make_error_code(std::errc::no_message_available);
        entry.promise.set_exception(std::make_exception_ptr(std::system_error(code)));
    }
    // Must follow the settling of the promise, or the continuation would wait on this very thread
    // for a result that cannot come. The handler's outcome does not change the status returned to
    // the module.
    if (entry.continuation) callNoThrow([&] {
            entry.continuation();
            return MODULE_STATUS_SUCCESS;
        });
    return MODULE_STATUS_SUCCESS;
}

}  // namespace Orvik
