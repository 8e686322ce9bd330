/*
 * Connects the file sensor to the scan queue and steers the sensor from settings, bus messages and
 * hexward state. Initialize gathers the components and initialize_impl builds the sensor with
 * callbacks into this object; Start must follow, because OnEvent queues events only once the queue
 * has started. A change of OASEnabled switches the whole sensor, while a hexward change switches
 * only its hexward part. Removable-drive scanning goes round by the bus: a request is published,
 * the verified response comes back to a handler, and that handler publishes a toggle message.
 */
#include "service/onaccess/on_access_scanner.h"

#include "platform/messaging/json_parser.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/ComponentManager/controlled_setting.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/telemetry_helper.h"
#include "service/onaccess/rvn_interface.h"
#include "service/onaccess/scan_queue.h"

namespace halvo {

// Process-wide copy of the OASEnabled setting, true until Start first reads the setting;
// on_settings_update refreshes it afterwards.
std::atomic<bool> oas_enabled{true};

namespace {
std::atomic<rvn_notification_binder> g_rvn_binder{nullptr};
}  // namespace

// Returns the binder that was in place, so a caller can put it back later.
rvn_notification_binder set_rvn_notification_binder(rvn_notification_binder binder) {
    return g_rvn_binder.exchange(binder);
}

// The pointer is loaded once, so the null test and the call use the same binder even if another
// thread exchanges it in between. Without a binder nothing happens.
void bind_rvn_notifications(IScanQueue* queue) {
    if (const rvn_notification_binder bind = g_rvn_binder.load()) bind(queue);
}

namespace {
constexpr const char16_t* kSettingsUpdateTopic = u"Settings Manager Update";
constexpr const char16_t* kRefreshTopic = u"PDMgr.PDString.Refresh";
constexpr const char16_t* kResponseTopic = u"PDMgr.PDSettings.Response";
constexpr const char16_t* kRequestTopic = u"PDMgr.PDSettings.Request";
constexpr const char16_t* kUsbScanning = u"usb_scanning";
constexpr const char16_t* kToggleTopic = u"kol.toggle_removable_drive_scan";

const RegisterComponent<OnAccessScanner> registration{kOasComponent};
}  // namespace

OnAccessScanner::OnAccessScanner() = default;

// The hexward state goes before the sensor because its callback, on_hexward_state, calls into
// sensor_.
OnAccessScanner::~OnAccessScanner() {
    callback_ = nullptr;
    hexward_state_.reset();
    subscriber_.reset();
    settings_.reset();
    publisher_.reset();
    sensor_.reset();
}

// Falls back to the global manager when the reference has expired. With neither, the parts stay
// empty and initialize_impl returns false for want of a subscriber. The hexward state gets a
// subscriber of its own, separate from the one used for this object's three topics.
bool OnAccessScanner::Initialize(ManagerRef manager) {
    on_access_scanner_parts parts;
    auto m = manager.lock();
    if (!m) m = ComponentManager::Instance();
    if (m) {
        parts.subscriber = get_typed_component<IMessageBusSubscriber>(kSubscriberComponent, *m);
        parts.hexward_subscriber = get_typed_component<IMessageBusSubscriber>(kSubscriberComponent, *m);
        parts.settings = get_typed_component<ISettingsManager>(kSettingsManagerComponent, *m);
        parts.publisher = get_typed_component<IMessageBusPublisher>(kPublisherComponent, *m);
        parts.engine_client = m->GetComponent(u"Engrix Client Interface Component");
    }
    parts.queue = get_typed_singleton_component<IScanQueue>(u"Scan Queue Component");
    return initialize_impl(std::move(parts));
}

// Subscriber, settings and queue are required; a missing publisher or hexward state does not make
// this fail. After a failure Start still refuses to run, since it checks each required member
// again.
bool OnAccessScanner::initialize_impl(on_access_scanner_parts parts) {
    state_ = oas_state::not_started;
    sensor_.reset();
    // Both callbacks capture a bare `this`, so the sensor must not outlive this object.
    auto on_event = [this](std::shared_ptr<PyxFileSensorEvent> event, bool high) { OnEvent(std::move(event), high); };
    auto on_rvn = [this](const PyxFileSensorEvent& event) { on_rvn_event(event); };
    sensor_ = parts.make_sensor ? parts.make_sensor(on_event, on_rvn) : std::make_unique<PyxFileSensor>(on_event, on_rvn);
    forward_rvn_ = std::move(parts.forward_rvn);

    if (!create_bus_listener(std::move(parts.subscriber))) return false;
    settings_ = std::move(parts.settings);
    if (!settings_) return false;
    publisher_ = std::move(parts.publisher);
    queue_ = parts.queue;
    if (!queue_) {
        KOL_LOG(4, u"Could not create scan queue");
        return false;
    }

    // The sensor must already exist here: a state reported while the object is being created would
    // otherwise find sensor_ null and switch nothing. publisher_ is copied, not moved, because the
    // product-definition requests below still need it.
    hexward_state_dependencies deps{std::move(parts.hexward_subscriber), publisher_, parts.engine_client};
    auto [error, object] =
        make_hexward_state([this](std::uint32_t xrg, model_type model) { on_hexward_state(xrg, model); }, deps);
    // A failure here is not fatal: xrg_state_ simply keeps its value, where nonzero means
    // disabled. It is copied under the lock so that logging happens outside it.
    if (error || !object) {
        std::uint32_t stored;
        {
            std::lock_guard lock(xrg_mutex_);
            stored = xrg_state_;
        }
        KOL_LOG(4, u"Unable to create the hexward state object. Xrg will remain %s",
                stored != 0 ? u"disabled" : u"enabled");
    } else {
        hexward_state_ = std::move(object);
    }
    // The result is ignored on purpose of control flow: a failed publish is logged, and a later
    // refresh message repeats the request.
    request_removable_drive_definition();
    return true;
}

// The && chain stops at the first subscription that fails. subscriber_ is set only when all three
// succeed, so a non-null subscriber_ means every handler is registered.
bool OnAccessScanner::create_bus_listener(std::shared_ptr<IMessageBusSubscriber> subscriber) {
    if (!subscriber) {
        KOL_LOG(4, u"Could not create message bus listener");
        return false;
    }
    bool ok = subscriber->Subscribe(kSettingsUpdateTopic, [this](const std::u16string& p) { on_settings_update(p); });
    if (!ok) KOL_LOG(4, u"Could not listen for settings manager updates");
    ok = ok && subscriber->Subscribe(kRefreshTopic, [this](const std::u16string& p) { on_product_definition_refresh(p); });
    // Only the product-definition manager answers product definitions: the handler checks
    // the sender the broker stamped.
    ok = ok && subscriber->SubscribeVerified(kResponseTopic,
                                             [this](const std::optional<host::bus::SenderIdentity>& sender,
                                                    const std::u16string& p) {
                                                 on_product_definition_response(sender, p);
                                             });
    if (!ok) return false;
    subscriber_ = std::move(subscriber);
    return true;
}

// Errs towards scanning: without a settings manager, or with a value that is missing or not
// boolean, the answer is true.
bool OnAccessScanner::read_oas_enabled() {
    if (!settings_) {
        KOL_LOG(4, u"Can not get OAS setting, no settings manager, returning default");
        return true;
    }
    setting_value v;
    if (!settings_->GetValue(u"OASEnabled", v) || v.type != setting_value::boolean) {
        KOL_LOG(4, u"Failed to read OAS value, returning default");
        return true;
    }
    return v.number != 0;
}

// The order matters. The binder runs before the queue starts, and the sensor starts last, when
// state_ is already set; an event arriving earlier would be answered by OnEvent without a scan. A
// queue failure is reported through the callback and state_, not through the return value, which
// is nonzero only when initialization is incomplete.
std::uint32_t OnAccessScanner::Start(StateCallback callback) {
    if (!sensor_ || !subscriber_ || !settings_ || !queue_) {
        KOL_LOG(4, u"Can not start OAS, component not initialized");
        return ERROR_NOT_READY;
    }
    callback_ = std::move(callback);
    const bool on = read_oas_enabled();
    bind_rvn_notifications(queue_);
    oas_enabled.exchange(on);
    const std::uint32_t err = queue_->Start();
    if (err != 0) KOL_LOG(4, u"Failed to start the ScanQueue for OAS: %lu", err);
    state_ = err == 0 ? oas_state::started : oas_state::queue_failed;
    if (callback_) callback_(static_cast<std::int32_t>(state_.load()), err);
    KOL_LOG(1, u"ScanQueue started state=%d, err=%ld", static_cast<int>(state_.load()), static_cast<long>(err));
    const DWORD r = sensor_->Start(on);
    // Without the sensor (no control library, or no right to watch the file systems)
    // on-access is off; the service goes on and scans on demand.
    if (r != 0) KOL_LOG(4, u"On-access scanning is off: the access sensor did not start (%lu)", r);
    return 0;
}

// Answers ERROR_NOT_READY before initialization and after Shutdown, when there is no sensor.
std::uint32_t OnAccessScanner::EnableDisable(bool on) {
    if (!sensor_) {
        KOL_LOG(4, u"Can not start OAS, component not initialized");
        return ERROR_NOT_READY;
    }
    return sensor_->EnableDisableSensor(on);
}

void OnAccessScanner::OnEvent(std::shared_ptr<PyxFileSensorEvent> event, bool high_priority) {
    if (!event || !queue_) {
        KOL_LOG(4, u"Can not process NULL event.");
        return;
    }
    // Read once, so the state logged below is the one that decided the branch.
    const oas_state s = state_.load();
    if (s == oas_state::started) {
        queue_->HandleFileEvent(std::move(event), high_priority);
        return;
    }
    // The event is finished here with a default result, because it never reaches the queue that
    // would otherwise complete it.
    event->OnFinalScanResult(ScanResult());
    KOL_LOG(4, u"Can't scan file yet, OAS not started.  state=%d", static_cast<int>(s));
}

// Unlike OnEvent this does not look at state_. A forward_rvn_ given at initialization takes the
// queue's place, yet the queue must still be present.
void OnAccessScanner::on_rvn_event(const PyxFileSensorEvent& event) {
    if (!queue_) {
        KOL_LOG(4, u"Scan queue pointer is null");
        return;
    }
    if (forward_rvn_)
        forward_rvn_(event);
    else
        queue_->handle_rvn_file_event(event);
}

// The payload is only the name of the changed setting, so the value is read again. Other names are
// ignored.
void OnAccessScanner::on_settings_update(const std::u16string& payload) {
    if (payload != u"OASEnabled") return;
    const bool on = read_oas_enabled();
    EnableDisable(on);
    oas_enabled.exchange(on);
}

void OnAccessScanner::on_product_definition_refresh(const std::u16string& payload) {
    KOL_LOG(3, u"Received message '%s', will request product definition for hexward and usb scanning", payload);
    request_removable_drive_definition();
}

bool OnAccessScanner::on_product_definition_response(const std::optional<host::bus::SenderIdentity>& sender,
                                                     const std::u16string& payload) {
    // The sender is checked before the payload is logged or parsed. A message without a sender
    // identity is logged as uid -1.
    if (!is_product_definition_manager(sender)) {
        KOL_LOG(4, u"Ignoring product definition response from uid %ld: not the product definition manager",
                sender ? static_cast<long>(sender->uid) : -1L);
        return false;
    }
    KOL_LOG(3, u"Received product definition response: '%s'", payload);
    Orvik::JSONParser json;
    if (!json.parse(payload)) {
        KOL_LOG(4, u"Failed to parse product definition response");
        return false;
    }
    std::u16string id, value;
    if (!json.readString(u"id", id)) {
        KOL_LOG(4, u"Product definition response doesn't have id field");
        return false;
    }
    if (!json.readString(u"value", value) || value.empty()) {
        KOL_LOG(3, u"product definition value is not set");
        return false;
    }
    // The value is checked before the id, so a response for another definition with the value "7"
    // returns false, while one with "1" returns true and has no effect.
    if (value != u"0" && value != u"1" && value != u"2") {
        KOL_LOG(4, u"product definition value is invalid");
        return false;
    }
    if (id != kUsbScanning) return true;
    // Both "1" and "2" enable scanning; only "0" disables it.
    return publish_removable_drive_toggle(value != u"0");
}

// Success means only that the request was published; the answer arrives later in
// on_product_definition_response.
bool OnAccessScanner::request_removable_drive_definition() {
    if (!publisher_) {
        KOL_LOG(4, u"Failed to get message bus publisher component.");
        return false;
    }
    if (publisher_->Publish(kRequestTopic, kUsbScanning)) {
        KOL_LOG(3, u"Published message '%s' for '%s'", kRequestTopic, kUsbScanning);
        return true;
    }
    KOL_LOG(4, u"Failed to publish message '%s' for '%s'", kRequestTopic, kUsbScanning);
    return false;
}

// The inner object is serialised first and then set as the JSON of the outer object's "payload"
// field.
bool OnAccessScanner::publish_removable_drive_toggle(bool enable) {
    Orvik::JSONParser inner;
    inner.setBool(u"enable", enable);
    Orvik::JSONParser outer;
    const std::u16string inner_text = inner.toString();
    outer.setJson(u"payload", inner_text.c_str());
    const std::u16string payload = outer.toString();
    if (!publisher_) {
        KOL_LOG(4, u"Failed to get message bus publisher component.");
        return false;
    }
    if (publisher_->Publish(kToggleTopic, payload)) {
        KOL_LOG(3, u"Published message '%s' for '%s'.", kToggleTopic, payload);
        return true;
    }
    KOL_LOG(4, u"Failed to publish message '%s' for '%s'.", kToggleTopic, payload);
    return false;
}

// Zero means enabled and anything else disabled, for the telemetry reason as well as for the
// sensor.
void OnAccessScanner::on_hexward_state(std::uint32_t xrg_state, model_type model) {
    {
        std::lock_guard lock(xrg_mutex_);
        // A repeated pair stops here, so telemetry and sensor calls follow real changes only. For
        // example, state 1 after state 0 with the same model passes, while a second 1 returns.
        if (xrg_state == xrg_state_ && model == model_) return;
        if (model == model_type::partial_least_squares || model == model_type::bootstrap_forest) {
            if (ITelemetry* t = TelemetryHelper::get_telemetry())
                t->send_kol_state(model == model_type::partial_least_squares ? telemetry_component::hexsentry
                                                                              : telemetry_component::bootstrap_forest,
                                  xrg_state == 0 ? telemetry_reason::enable : telemetry_reason::disable);
        }
        xrg_state_ = xrg_state;
        model_ = model;
    }
    // Reached after the lock is released, so the sensor is never called with xrg_mutex_ held.
    // Without a sensor the new state is only recorded.
    if (!sensor_) return;
    if (xrg_state == 0)
        sensor_->enable_hexward(model);
    else
        sensor_->disable_hexward();
}

// The hexward state goes first so that its callback does not meet a sensor being torn down. The
// sensor is stopped before the bus topics are dropped. Afterwards Start answers ERROR_NOT_READY
// until the object is initialized again.
void OnAccessScanner::Shutdown() {
    KOL_LOG(1, u"OnAccessScanner shutdown...");
    hexward_state_.reset();
    if (sensor_)
        sensor_->Stop();
    else
        KOL_LOG(4, u"Can not stop OAS, component not initialized");
    // The handlers capture `this`, so each topic is unsubscribed before the subscriber is
    // released.
    if (subscriber_) {
        subscriber_->Unsubscribe(kSettingsUpdateTopic);
        subscriber_->Unsubscribe(kRefreshTopic);
        subscriber_->Unsubscribe(kResponseTopic);
    }
    sensor_.reset();
    subscriber_.reset();
    settings_.reset();
    state_ = oas_state::not_started;
    KOL_LOG(1, u"OnAccessScanner shutdown complete.");
}

}  // namespace halvo
