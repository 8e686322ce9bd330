/*
 * Keeps the on/off state and model choice of the guard and hands each queued snapshot to a
 * consumer. Bus handlers change the fields of a shared core under state_mutex and push a copy onto
 * a queue; one worker thread takes the copies off in order and runs the handler, which writes the
 * settings back and then calls the consumer. initialize_state must run once after construction: it
 * loads the saved values, starts the worker, queues the first snapshot, subscribes and then asks
 * for the product definition. The last function plugs this state object and its companions into
 * the service's factories.
 */
#include "service/behaviour/hexward_state.h"

#include <exception>
#include <stdexcept>

#include "platform/messaging/json_parser.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/ComponentManager/controlled_setting.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Utils/module_helpers.h"
#include "service/behaviour/hexward_binding.h"
#include "service/behaviour/xrg_pyx_sensor.h"
#include "service/behaviour/xrg_remediation.h"
#include "service/onaccess/scan_queue.h"

namespace halvo {

namespace {

constexpr const char16_t* kAnalyticsTopic = u"kol.enable_xrg";
constexpr const char16_t* kSettingsUpdateTopic = u"Settings Manager Update";
constexpr const char16_t* kProductId = u"hexward";

// The master switch, feature switch and model are read at start and written back by
// handle_state_change; OASEnabled is read but not written here.
constexpr const char16_t* kMasterEnabled = u"hexward_master_enabled";
constexpr const char16_t* kEnabled = u"hexward_enabled";
constexpr const char16_t* kOasEnabled = u"OASEnabled";
constexpr const char16_t* kModel = u"hexward_model";

// A null fetcher and a failed read (a negative status) both give the fallback, without a log
// entry.
bool read_bool(settings_fetcher* fetcher, const char16_t* name, bool fallback) {
    if (!fetcher) return fallback;
    auto r = fetcher->get_bool(name);
    return r.status >= 0 ? r.value : fallback;
}

std::uint32_t read_model(settings_fetcher* fetcher) {
    if (!fetcher) return 0;
    auto r = fetcher->get_int(kModel);
    if (r.status >= 0) return static_cast<std::uint32_t>(r.value);
    // 0x80070002 is the HRESULT for "file not found", so an absent value counts as normal and is
    // not reported as an error. The cast is needed because the literal is unsigned while status is
    // signed.
    if (r.status == static_cast<HRESULT>(0x80070002))
        KOL_LOG(1, u"Setting '%s' not in registry - using default", kModel);
    else
        KOL_REPORT(make_windows_error_code(r.status), u"fetcher->get_int(hexward_model)");
    return 0;
}

// A message without an identity is logged as uid 4294967295 and pid 0, so it can't be mistaken for
// one sent by root, whose uid is 0.
void log_refused(const char16_t* topic, const std::optional<host::bus::SenderIdentity>& sender) {
    KOL_LOG(4, u"[XRG] '%s' from an unauthorised sender refused (uid %u, pid %u)", topic,
            sender ? sender->uid : 0xFFFFFFFFu, sender ? sender->pid : 0u);
}

}  // namespace

// Lock order is state_mutex first, then queue_mutex. The worker takes just queue_mutex and lets go
// of it while the handler runs, so a slow handler doesn't hold up the bus handlers.
struct hexward_state_impl::core {
    hexward_state_callback consumer;
    hexward_state_deps deps;

    std::mutex state_mutex;
    bool master_enabled = true, enabled = false, oas_enabled = true;
    std::uint32_t model = 0;

    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<hexward_state_data> queue;
    bool stop = false;

    // Under state_mutex.
    void queue_state() {
        // The initialisers are positional and three of them are bools, so a swapped pair would
        // still compile; keep them in the order of hexward_state_data. Because the caller holds
        // state_mutex, snapshots enter the queue in the order the changes were made.
        hexward_state_data d{oas_enabled, master_enabled, enabled, model};
        {
            std::lock_guard lock(queue_mutex);
            queue.push_back(d);
        }
        queue_cv.notify_all();
    }

    void work() {
        std::unique_lock lock(queue_mutex);
        // stop is tested before each item, so a shutdown takes effect even while snapshots are
        // still waiting.
        while (!stop) {
            if (!queue.empty()) {
                hexward_state_data item = queue.front();
                queue.pop_front();
                lock.unlock();
                // An exception that left the thread function would end the whole process, so a
                // failing item is logged and the worker goes on to the next.
                try {
                    deps.handler(item, consumer, deps.fetcher.get());
                } catch (const std::exception& e) {
                    KOL_LOG(4, u"Caught std::exception during XRG state work queue item: %hs",
                            std::string(e.what()));
                } catch (...) {
                    KOL_LOG(4, u"Caught unknown exception during XRG state work queue item");
                }
                // The loop condition and the queue test both read data guarded by this mutex, so
                // it must be held again before the next round.
                lock.lock();
                continue;
            }
            // The predicate is checked before sleeping, so a push or stop that came while the
            // handler ran isn't missed, and a spurious wakeup just sleeps again.
            queue_cv.wait(lock, [this] { return stop || !queue.empty(); });
        }
    }

    bool request_product_definition() {
        // A missing publisher counts as a failed request. The answer, if there is one, comes later
        // through on_product_definition.
        const bool ok = deps.publisher && deps.publisher->Publish(kPdRequest, kProductId);
        if (ok)
            KOL_LOG(3, u"[XRG] published message '%s' for '%s'", kPdRequest, kProductId);
        else
            KOL_LOG(4, u"[XRG] failed to publish message '%s' for '%s'", kPdRequest, kProductId);
        return ok;
    }

    void on_refresh(const std::u16string&) {
        KOL_LOG(3, u"Received message '%s', will request product definition for hexward", kPdRefresh);
        if (!request_product_definition())
            KOL_LOG(4, u"Failed to request product definition for XRG. XRG's state may be wrong.");
    }

    void on_product_definition(const std::optional<host::bus::SenderIdentity>& sender,
                               const std::u16string& text) {
        if (!is_product_definition_manager(sender)) return log_refused(kPdResponse, sender);
        KOL_LOG(3, u"Received product definition response: '%s'", text);
        auto parser = make_json_parser();
        if (!parser || !parser->parse(text)) {
            KOL_LOG(4, u"Failed to parse product definition response");
            return;
        }
        std::u16string id, value;
        if (!parser->readString(u"id", id)) {
            KOL_LOG(4, u"Product definition response doesn't have the field: '%s'.", u"id");
            return;
        }
        // Definitions for other products arrive on the same topic and are passed over without
        // touching the state.
        if (id != kProductId) {
            KOL_LOG(1, u"PDMgr message is not for XRG: '%s'.", id);
            return;
        }
        if (!parser->readString(u"value", value) || value.empty()) {
            KOL_LOG(3, u"Product definition response doesn't have the field: '%s' or is empty.", u"value");
            return;
        }
        std::lock_guard lock(state_mutex);
        // Work starts from copies of the current values, so a branch that sets one of them leaves
        // the other as it was. For example, enabled with model 1 and value "0" becomes disabled,
        // still with model 1.
        bool new_enabled = enabled;
        std::uint32_t new_model = model;
        if (value == u"0") {
            new_enabled = false;
            KOL_LOG(6, u"Disabling hexward");
        } else if (value == u"1") {
            new_enabled = true, new_model = 0;
            KOL_LOG(3, u"Enabling hexward with model partial_least_squares");
        } else if (value == u"2") {
            // The value is one higher than the model it selects: "1" gives model 0 and "2" gives
            // model 1.
            new_enabled = true, new_model = 1;
            KOL_LOG(3, u"Enabling hexward with model bootstrap forest");
        } else {
            {
                KOL_LOG(4, u"Product definition value: '%s' is invalid.", value);
                return;
            }
        }
        // A repeated definition queues nothing: with the guard enabled on model 1, another "2"
        // stops here, while "1" moves to model 0 and is queued.
        if (new_enabled == enabled && new_model == model) return;
        enabled = new_enabled, model = new_model;
        queue_state();
    }

    void on_analytics(const std::optional<host::bus::SenderIdentity>& sender, const std::u16string& text) {
        if (!is_allowed_command_sender(sender)) return log_refused(kAnalyticsTopic, sender);
        KOL_LOG(3, u"Received analytics XRG message: '%s'", text);
        auto parser = make_json_parser();
        if (!parser || !parser->parse(text)) {
            KOL_LOG(4, u"Failed to parse analytics message");
            return;
        }
        bool enable = false;
        if (!parser->getBool(u"enable", enable)) {
            KOL_LOG(4, u"Unable to find the value: '%s' in the message.", u"enable");
            return;
        }
        std::lock_guard lock(state_mutex);
        // Repeating the current switch position causes no settings write and no consumer call.
        if (enable == master_enabled) return;
        master_enabled = enable;
        queue_state();
    }

    void on_settings_update(const std::u16string& name) {
        // The payload is the name of the changed setting. Letting through just OASEnabled also
        // means that an update naming one of the three settings written by handle_state_change
        // can't queue another round.
        if (name != kOasEnabled) return;
        std::lock_guard lock(state_mutex);
        // The new value isn't in the message, so it is read again, with true if that fails. A
        // snapshot is queued even when the value is the same as before.
        oas_enabled = read_bool(deps.fetcher.get(), kOasEnabled, true);
        queue_state();
    }
};

void handle_state_change(const hexward_state_data& data, const hexward_state_callback& consumer,
                         settings_fetcher*) {
    // Through the settings component, which stores each value with its type: the typed
    // reads (the file sensor's "hexward_enabled", which lets it hand processes to the
    // guard) find nothing else.
    const auto settings = get_settings_manager();
    // A failed write is logged and the rest carries on, so the consumer still learns the state
    // when settings can't be stored.
    auto write = [&](const char16_t* name, const setting_value& value) {
        if (!settings || !settings->SetValue(name, value))
            KOL_LOG(4, u"Failed to write: '%s' to settings due to error: '0x%lX'.", name, 0x80004005u);
    };
    write(kMasterEnabled, setting_value::of_bool(data.master_enabled));
    write(kEnabled, setting_value::of_bool(data.enabled));
    write(kModel, setting_value::of_long(static_cast<std::int32_t>(data.model)));
    // All three switches must be set. With scanning and master true but enabled false, the
    // consumer gets kXrgStateOff, which is 1, along with the model.
    const bool on = data.oas_enabled && data.master_enabled && data.enabled;
    consumer(on ? kXrgStateOn : kXrgStateOff, static_cast<model_type>(data.model));
}

hexward_state_impl::hexward_state_impl(hexward_state_callback consumer, hexward_state_deps deps)
    : core_(std::make_shared<core>()) {
    core_->consumer = std::move(consumer);
    core_->deps = std::move(deps);
}

hexward_state_impl::~hexward_state_impl() {
    if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id())
        std::terminate();  // the worker cannot wait for itself
    {
        std::lock_guard lock(core_->queue_mutex);
        // Set under the mutex so that the worker can't test its predicate, miss the change and
        // then sleep through the notification. The join is conditional because the worker doesn't
        // exist until initialize_state has run.
        core_->stop = true;
    }
    core_->queue_cv.notify_all();
    if (worker_.joinable()) worker_.join();
}

std::error_code hexward_state_impl::initialize_state() {
    core& c = *core_;
    settings_fetcher* fetcher = c.deps.fetcher.get();
    {
        std::lock_guard lock(c.state_mutex);
        c.master_enabled = read_bool(fetcher, kMasterEnabled, true);
        c.enabled = read_bool(fetcher, kEnabled, false);
        c.oas_enabled = read_bool(fetcher, kOasEnabled, true);
        c.model = read_model(fetcher);
    }
    // The plain reference to the core is valid for the thread's whole life because the destructor
    // joins before core_ is released. A second call would assign over a running std::thread, which
    // terminates the process.
    worker_ = std::thread([&c] { c.work(); });
    {
        // Queued before any subscription exists, so the consumer gets the loaded state ahead of
        // changes from the bus.
        std::lock_guard lock(c.state_mutex);
        c.queue_state();
    }
    const std::error_code subscribe_failed(host::win::crt_errno(std::errc::argument_out_of_domain),
                                           std::generic_category());
    auto* subscriber = c.deps.subscriber.get();
    std::weak_ptr<core> weak = core_;
    auto verified = [weak](void (core::*handler)(const std::optional<host::bus::SenderIdentity>&,
                                                 const std::u16string&)) {
        return [weak, handler](const std::optional<host::bus::SenderIdentity>& sender,
                               const std::u16string& payload) {
            // The locked pointer keeps the core alive until the handler returns, even if the owner
            // is destroyed meanwhile.
            if (auto c = weak.lock()) ((*c).*handler)(sender, payload);
        };
    };
    auto plain = [weak](void (core::*handler)(const std::u16string&)) {
        return [weak, handler](const std::u16string& payload) {
            if (auto c = weak.lock()) ((*c).*handler)(payload);
        };
    };
    if (!subscriber || !subscriber->SubscribeVerified(kAnalyticsTopic, verified(&core::on_analytics)))
        return KOL_REPORT(subscribe_failed, u"Could not listen for analytics manager updates");
    if (!subscriber->Subscribe(kPdRefresh, plain(&core::on_refresh)))
        return KOL_REPORT(subscribe_failed, u"Failed to subscribe to the PDMgr settings refresh message");
    if (!subscriber->SubscribeVerified(kPdResponse, verified(&core::on_product_definition)))
        return KOL_REPORT(subscribe_failed, u"Failed to subscribe to the PDMgr settings response message");
    (void)subscriber->Subscribe(kSettingsUpdateTopic, plain(&core::on_settings_update));
    // Asked for after the response subscription is in place, so a quick answer has a listener.
    // Failure is just logged, and the loaded settings stay in force.
    if (!c.request_product_definition())
        KOL_LOG(4, u"Failed to request product definition for XRG. XRG's state may be wrong.");
    return {};
}

std::pair<std::error_code, std::unique_ptr<hexward_state>> make_hexward_state_impl(
    hexward_state_callback consumer, hexward_state_deps deps) {
    auto state = std::make_unique<hexward_state_impl>(std::move(consumer), std::move(deps));
    // On failure the state object is destroyed here, which stops the worker already started. The
    // consumer may have been called with the first snapshot by then.
    if (std::error_code e = state->initialize_state()) return {e, nullptr};
    return {std::error_code(), std::move(state)};
}

void install_ransomware_guard() {
    set_xrg_sensor_rules_factory(&xrg_pyx_sensor::make);
    set_hexward_remediation([](hexward_binding_details& binding, const hexward_detection_info& info) {
        xrg_remediation::handle_detection(binding, info);
    });
    set_hexward_model_factory(&make_hexward_model);
    // The caller supplies the two bus ends; the handler and the settings fetcher are added here,
    // in the member order of hexward_state_deps.
    set_hexward_state_factory([](hexward_state_callback consumer, hexward_state_dependencies deps) {
        return make_hexward_state_impl(
            std::move(consumer), {&handle_state_change, std::move(deps.subscriber), std::move(deps.publisher),
                                  make_kol_settings_fetcher()});
    });
}

}  // namespace halvo
