// Shared by the telemetry tests: a transport that records every analytics event, and
// integer settings kept in memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/messaging/analytics_transport.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Utils/telemetry_thread.h"

namespace telemetry_test_support {

using Event = Orvik::Analytics::Dimensions;

// Gives the telemetry tests both ends of the component: integer settings going in and analytics
// events coming out. A test holds a SettingsScope and a TransportScope, each of which swaps a
// process-wide default and restores the former one when destroyed. Events are recorded here under
// a mutex, since they arrive from the sender thread while the test thread reads them. The free
// functions then pick events by unique id and read single dimensions.
class RecordingTransport : public Orvik::Analytics::internal::CBaseTransport {
  public:
    RecordingTransport() : CBaseTransport(u"recording", 1) {}
    bool Connect() override { return true; }
    bool Send(const Event& dimensions) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(dimensions);
        }
        arrived_.notify_all();
        return true;
    }
    void Disconnect() override {}

    // Returns a copy, so a test can walk the events while the sender thread goes on adding more.
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Waits (bounded) until at least n events arrived.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before waiting, so events that arrived earlier count too. The
        // result is false if the limit passes first.
        return arrived_.wait_for(lock, limit, [&] { return events_.size() >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Event> events_;
};

// Installs a recording transport as the only one while it lives.
class TransportScope {
  public:
    TransportScope() : transport(std::make_shared<RecordingTransport>()) {
        // The call hands back the list it replaces, which the destructor reinstalls. Nested scopes
        // must therefore end in reverse order.
        previous_ = Orvik::Analytics::setDefaultTransports({transport});
    }
    ~TransportScope() { Orvik::Analytics::setDefaultTransports(previous_); }
    std::shared_ptr<RecordingTransport> transport;

  private:
    std::vector<std::shared_ptr<Orvik::Analytics::internal::ITransport>> previous_;
};

// Integer settings in memory; a missing one reads 0x80070002.
class MemoryFetcher final : public halvo::settings_fetcher {
  public:
    explicit MemoryFetcher(std::map<std::u16string, std::int32_t> ints) : ints_(std::move(ints)) {}
    bool is_ready() const override { return true; }
    std::error_code status() const override { return {}; }
    halvo::fetch_result<std::u16string> get_string(const std::u16string&) const override { return {}; }
    // Only this getter looks at the stored values. The error code travels beside the value, so a
    // missing setting is distinct from one stored as 0.
    halvo::fetch_result<std::int32_t> get_int(const std::u16string& name) const override {
        auto it = ints_.find(name);
        if (it == ints_.end()) return {static_cast<HRESULT>(0x80070002), 0};
        return {0, it->second};
    }
    halvo::fetch_result<std::uint32_t> get_ulong(const std::u16string&) const override { return {}; }
    halvo::fetch_result<bool> get_bool(const std::u16string&) const override { return {}; }
    HRESULT for_each_string(const std::u16string&,
                            const std::function<void(const std::u16string&)>&) const override {
        return static_cast<HRESULT>(0x80004005);
    }
    halvo::fetch_result<std::vector<std::u16string>> get_string_list(const std::u16string&) const override {
        return {};
    }
    // Every setter refuses, so the settings stay as they were given at construction.
    HRESULT set_string(const std::u16string&, const std::u16string&) override { return fail(); }
    HRESULT set_int(const std::u16string&, std::int32_t) override { return fail(); }
    HRESULT set_ulong(const std::u16string&, std::uint32_t) override { return fail(); }
    HRESULT set_bool(const std::u16string&, bool) override { return fail(); }
    HRESULT set_string_list(const std::u16string&, const std::vector<std::u16string>&) override {
        return fail();
    }

  private:
    static HRESULT fail() { return static_cast<HRESULT>(0x80004005); }
    std::map<std::u16string, std::int32_t> ints_;
};

// Answers the telemetry's settings from memory while it lives.
class SettingsScope {
  public:
    explicit SettingsScope(std::map<std::u16string, std::int32_t> ints = {}) {
        auto fetcher = std::make_shared<MemoryFetcher>(std::move(ints));
        // The source captures the shared pointer, which keeps the fetcher alive for as long as the
        // source is installed.
        previous_ = halvo::set_telemetry_settings_source([fetcher] { return fetcher; });
    }
    ~SettingsScope() { halvo::set_telemetry_settings_source(previous_); }

  private:
    halvo::telemetry_settings_source previous_;
};

// Only a flush sends: the interval is hours away.
inline halvo::telemetry_timing flush_only_timing(
    std::chrono::milliseconds flush_timeout = std::chrono::seconds(10)) {
    // The first value is the length of one setting minute. Even the smallest accepted interval, 5,
    // then means five hours, and the fallback 240 means 240 hours.
    return {std::chrono::hours(1), flush_timeout};
}

inline std::u16string dim(const Event& e, const std::u16string& name) {
    auto it = e.find(name);
    return it == e.end() ? u"<none>" : it->second;
}

// The events of one unique id, in arrival order.
inline std::vector<Event> of_kind(const std::vector<Event>& events, const std::u16string& unique_id) {
    // Empty when nothing matches, so callers check the size or use at() before reading an element.
    std::vector<Event> out;
    for (const auto& e : events)
        if (dim(e, u"UniqueIdentifier") == unique_id) out.push_back(e);
    return out;
}

}  // namespace telemetry_test_support
