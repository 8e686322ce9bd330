/*
 * Loads the bus module with dlopen, checks its exports and drives its function table through the
 * handle that each client owns. Subscriptions and requests give the module a raw context pointer
 * and a static callback; the callback builds a Message from the raw strings and runs the stored
 * handler. Holders, reply handlers and the request index are shared by callers and the module's
 * threads under one mutex. The client's share of the module keeps the library mapped until the
 * handle is released.
 */
#include "host/bus/client.h"

#include <dlfcn.h>

#include <condition_variable>
#include <cstring>
#include <vector>

#include "host/bus/wire.h"
#include "host/paths/paths.h"

namespace host::bus {

// A failed readlink or a missing file beside the program both lead to the install folder; that
// last path is returned without checking that it exists.
std::filesystem::path Module::default_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto beside = exe.parent_path() / abi::kModuleFileName;
        if (std::filesystem::exists(beside, ec)) return beside;
    }
    return host::paths::install_dir() / abi::kModuleFileName;
}

std::shared_ptr<Module> Module::load(const std::filesystem::path& file, std::string& error) {
    // Owned from the start, so the failure returns below unload whatever dlopen mapped.
    std::shared_ptr<Module> m(new Module);
    m->dl_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m->dl_) {
        const char* e = dlerror();
        error = e ? e : "dlopen failed";
        return nullptr;
    }
    auto create = reinterpret_cast<abi::CreateObjectFn>(dlsym(m->dl_, "CreateObject"));
    m->version_str = reinterpret_cast<abi::GetVersionStrFn>(dlsym(m->dl_, "GetVersionStr"));
    m->version_num = reinterpret_cast<abi::GetVersionNumFn>(dlsym(m->dl_, "GetVersionNum"));
    // ReleaseObject is only checked for presence; it is not kept or called.
    if (!create || !m->version_str || !m->version_num || !dlsym(m->dl_, "ReleaseObject")) {
        error = file.native() + " lacks the bus module's exports";
        return nullptr;
    }
    m->fn_ = static_cast<const abi::MessageBusFunctions*>(create(abi::kInterfaceVersion));
    if (!m->fn_) {
        error = file.native() + " does not offer interface version " + std::to_string(abi::kInterfaceVersion);
        return nullptr;
    }
    return m;
}

// The table and the version functions point into the library, so nothing may use them after this.
Module::~Module() {
    if (dl_) dlclose(dl_);
}

Message Message::make(std::u16string name, std::u16string data, std::u16string sender) {
    Message m;
    m.header = wire::header_template();
    m.name = std::move(name);
    m.sender = std::move(sender);
    m.data = std::move(data);
    // Lengths are in UTF-16 units of 2 bytes: a 5-unit name, no sender and 10 units of data give
    // the base plus 30.
    wire::put_u32(m.header.data() + abi::kOffTotalLength,
                  static_cast<std::uint32_t>(abi::kTotalLengthBase +
                                             2 * (m.name.size() + m.sender.size() + m.data.size())));
    return m;
}

// The header must be null or hold the full header size; null leaves it zeroed. Each string is
// copied up to its first NUL, and a null one becomes empty.
Message Message::from(const void* header, const char16_t* name, const char16_t* sender, const char16_t* data) {
    Message m;
    if (header) std::memcpy(m.header.data(), header, m.header.size());
    if (name) m.name = name;
    if (sender) m.sender = sender;
    if (data) m.data = data;
    return m;
}

std::uint64_t Message::reply_route() const { return wire::get_u64(header.data() + abi::kOffReplyRoute); }
std::uint32_t Message::flags() const { return wire::get_u32(header.data() + abi::kOffFlags); }
std::uint32_t Message::session_id() const { return wire::get_u32(header.data() + abi::kOffSessionId); }
bool Message::is_request() const {
    auto id = identity();
    return id && (id->flags & kMessageRequest) && reply_route() != 0;
}

std::unique_ptr<Client> Client::open(std::shared_ptr<Module> module, abi::Status& status) {
    std::unique_ptr<Client> c(new Client);
    c->module_ = std::move(module);
    status = c->fn().get_handle(&c->handle_);
    if (status != abi::MODULE_STATUS_SUCCESS) {
        // Cleared so that the destructor returns early and does not release a handle that was not
        // obtained.
        c->handle_ = nullptr;
        return nullptr;
    }
    return c;
}

Client::~Client() {
    if (!handle_) return;
    // Unsubscribing waits for running callbacks, and those may need mu_, so the map is emptied
    // first and the calls go out unlocked. The holders live until this function returns, after the
    // handle is gone, because the module has their addresses as contexts.
    std::map<std::uint32_t, std::unique_ptr<Holder>> subs;
    {
        std::lock_guard lock(mu_);
        subs.swap(subs_);
    }
    for (auto& [id, h] : subs) fn().unsubscribe(handle_, id);
    fn().unregister_reply_entry(handle_, &Client::on_reply);
    fn().release_handle(handle_);
}

abi::Status Client::publish(Message& m) {
    return fn().publish(handle_, m.header.data(), m.name.c_str(), m.sender.c_str(), m.data.c_str());
}

abi::Status Client::on_delivery(void* ctx, const void* header, const char16_t* name, const char16_t* sender,
                                const char16_t* data) {
    // A share of the handler first: the handler may unsubscribe itself and free its holder.
    std::shared_ptr<Handler> fn = static_cast<Holder*>(ctx)->fn;
    return (*fn)(Message::from(header, name, sender, data));
}

std::uint32_t Client::add(bool pattern, std::u16string_view text, Handler h) {
    auto holder = std::make_unique<Holder>();
    holder->fn = std::make_shared<Handler>(std::move(h));
    std::u16string t(text);
    // Held until the id is recorded, so an unsubscribe from the handler's first delivery cannot
    // look for the holder before it is in the map.
    std::lock_guard lock(mu_);
    auto sub = pattern ? fn().subscribe_pattern : fn().subscribe;
    std::uint32_t id = sub(handle_, holder.get(), &Client::on_delivery, t.c_str());
    if (id) subs_[id] = std::move(holder);
    return id;
}

std::uint32_t Client::subscribe(std::u16string_view name, Handler h) { return add(false, name, std::move(h)); }
std::uint32_t Client::subscribe_pattern(std::u16string_view pattern, Handler h) {
    return add(true, pattern, std::move(h));
}

abi::Status Client::unsubscribe(std::uint32_t id) {
    // The module waits here for other running deliveries, so mu_ is not yet held and the holder is
    // still alive.
    abi::Status st = fn().unsubscribe(handle_, id);
    // Declared before the lock and so destroyed after it: the handler's captures are freed without
    // mu_ held.
    std::unique_ptr<Holder> gone;
    std::lock_guard lock(mu_);
    if (auto it = subs_.find(id); it != subs_.end()) {
        gone = std::move(it->second);
        subs_.erase(it);
    }
    return st;
}

abi::Status Client::on_reply(void* ctx, std::uint64_t index, const void* header, const char16_t* name,
                             const char16_t* sender, const char16_t* data, abi::Status status) {
    auto* self = static_cast<Client*>(ctx);
    ReplyHandler h;
    {
        std::lock_guard lock(self->mu_);
        auto it = self->replies_.find(index);
        if (it == self->replies_.end()) return abi::MODULE_STATUS_NOT_FOUND;
        // Taken out of the map before it is called, so it runs at most once, and called unlocked
        // so that it may send another request.
        h = std::move(it->second);
        self->replies_.erase(it);
    }
    h(status, Message::from(header, name, sender, data));
    return abi::MODULE_STATUS_SUCCESS;
}

abi::Status Client::request(Message& m, std::int64_t timeout_ms, ReplyHandler h) {
    std::uint64_t index;
    {
        std::lock_guard lock(mu_);
        index = next_index_++;
        // Stored before the call, since the reply can arrive on another thread before request
        // returns.
        replies_[index] = std::move(h);
    }
    abi::Status st = fn().request(handle_, index, this, &Client::on_reply, m.header.data(), m.name.c_str(),
                                  m.sender.c_str(), m.data.c_str(), timeout_ms);
    if (st != abi::MODULE_STATUS_SUCCESS) {
        std::lock_guard lock(mu_);
        // The caller learns of the failure from the return value, so the handler is dropped
        // without being called.
        replies_.erase(index);
    }
    return st;
}

std::pair<abi::Status, Message> Client::request_wait(Message& m, std::int64_t timeout_ms,
                                                     std::chrono::milliseconds wait) {
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<std::pair<abi::Status, Message>> result;
    };
    // Shared with the reply handler, which may run after this function has given up waiting; a
    // late answer then lands in a slot nobody reads.
    auto slot = std::make_shared<Slot>();
    abi::Status st = request(m, timeout_ms, [slot](abi::Status s, const Message& r) {
        std::lock_guard lock(slot->mu);
        slot->result.emplace(s, r);
        slot->cv.notify_all();
    });
    if (st != abi::MODULE_STATUS_SUCCESS) return {st, Message{}};
    std::unique_lock lock(slot->mu);
    if (!slot->cv.wait_for(lock, wait, [&] { return slot->result.has_value(); }))
        return {abi::MODULE_STATUS_TIMEOUT, Message{}};
    return *slot->result;
}

abi::Status Client::reply(const Message& request, std::u16string name, std::u16string data) {
    Message r = Message::make(std::move(name), std::move(data));
    // The route ties the answer to its request, and the reply flag makes the module send it as a
    // reply. With a zero route it would go out as an ordinary message.
    std::memcpy(r.header.data() + abi::kOffReplyRoute, request.header.data() + abi::kOffReplyRoute, 8);
    wire::put_u32(r.header.data() + abi::kOffFlags, abi::kFlagReply | abi::kFlagReplyOnce);
    return publish(r);
}

}  // namespace host::bus
