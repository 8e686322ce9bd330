// A small C++ client over the bus module's entry table, for the bus's own tool, tests
// and benchmarks. It loads libMessageBus.so with plain dlopen and calls the table just
// as the messaging framework does; the system's programs use the framework, which
// loads the module through the verified loader.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/bus/bus_abi.h"
#include "host/bus/identity.h"

namespace host::bus {

class Module {
public:
    // The module beside the running program, else in the install folder.
    static std::filesystem::path default_path();
    static std::shared_ptr<Module> load(const std::filesystem::path& file, std::string& error);
    ~Module();
    const abi::MessageBusFunctions& fn() const { return *fn_; }
    abi::GetVersionStrFn version_str = nullptr;
    abi::GetVersionNumFn version_num = nullptr;

private:
    Module() = default;
    void* dl_ = nullptr;
    const abi::MessageBusFunctions* fn_ = nullptr;
};

struct Message {
    std::array<unsigned char, abi::kHeaderSize> header{};
    std::u16string name, sender, data;

    // A new message with the header template, as the framework makes one.
    static Message make(std::u16string name, std::u16string data, std::u16string sender = u"");
    static Message from(const void* header, const char16_t* name, const char16_t* sender, const char16_t* data);
    std::optional<SenderIdentity> identity() const { return sender_of(header.data()); }
    std::uint64_t reply_route() const;
    std::uint32_t flags() const;
    std::uint32_t session_id() const;
    bool is_request() const;
};

class Client {
public:
    using Handler = std::function<abi::Status(const Message&)>;
    using ReplyHandler = std::function<void(abi::Status, const Message&)>;

    // Opens a handle (entry 0); null with the module's status on failure.
    static std::unique_ptr<Client> open(std::shared_ptr<Module> module, abi::Status& status);
    // Unsubscribes everything, forgets the reply entry and releases the handle.
    ~Client();

    abi::Status publish(Message& m);
    // Subscription id, 0 when refused. The handler runs on the module's threads.
    std::uint32_t subscribe(std::u16string_view name, Handler h);
    std::uint32_t subscribe_pattern(std::u16string_view pattern, Handler h);
    abi::Status unsubscribe(std::uint32_t id);

    // Sends a request; the handler runs once with the reply or the failure status.
    abi::Status request(Message& m, std::int64_t timeout_ms, ReplyHandler h);
    // Sends a request and waits up to `wait` for its answer.
    std::pair<abi::Status, Message> request_wait(Message& m, std::int64_t timeout_ms,
                                                 std::chrono::milliseconds wait);
    // Answers a delivered request: a reply carrying the request's route, published once.
    abi::Status reply(const Message& request, std::u16string name, std::u16string data);

    abi::Handle handle() const { return handle_; }
    const abi::MessageBusFunctions& fn() const { return module_->fn(); }

private:
    struct Holder {
        std::shared_ptr<Handler> fn;
    };
    Client() = default;
    std::uint32_t add(bool pattern, std::u16string_view text, Handler h);
    static abi::Status on_delivery(void* ctx, const void* header, const char16_t* name, const char16_t* sender,
                                   const char16_t* data);
    static abi::Status on_reply(void* ctx, std::uint64_t index, const void* header, const char16_t* name,
                                const char16_t* sender, const char16_t* data, abi::Status status);

    std::shared_ptr<Module> module_;
    abi::Handle handle_ = nullptr;
    std::mutex mu_;
    std::map<std::uint32_t, std::unique_ptr<Holder>> subs_;
    std::map<std::uint64_t, ReplyHandler> replies_;
    std::uint64_t next_index_ = 0;
};

}  // namespace host::bus
