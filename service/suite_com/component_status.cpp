/*
 * Keeps the latest status reported for each component name and turns error reports into telemetry
 * and a bus notice. Reports enter through notify_status, which filters them and passes the
 * accepted ones to the table's set. From there an error goes through the shared throttle to
 * notify_sustainability, which builds the JSON payload and publishes it. The status map and the
 * throttle state have separate mutexes, and both are free again before a notice is sent.
 */
#include "service/suite_com/component_status.h"

#include <time.h>

#include <cstdio>

#include "host/text/utf.h"
#include "platform/core/registry_key.h"
#include "platform/messaging/json_formatter.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/telemetry_helper.h"

namespace halvo {
namespace component_status_cpp {

// CLOCK_MONOTONIC is not moved by changes to the wall clock, so the throttle interval cannot
// shrink or stretch when the date is set. Seconds are widened before the multiplication: 5 s and
// 20 ns give 5000000020.
std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The setting is in milliseconds and is widened before scaling, because the default alone, 120000
// ms, becomes 120000000000 ns and would overflow 32 bits.
std::int64_t read_throttle_ns() {
    return static_cast<std::int64_t>(get_setting_value(int_setting{u"repair_throttle_timeout_ms", 120000})) * 1000000;
}

std::u16string product_build() {
    Keelbase::CRegKey key;
    std::u16string build;
    // When the key cannot be opened the build stays empty, and the payload then starts its error
    // code with "[] ".
    if (key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings\\Substitute", KEY_QUERY_VALUE) ==
        ERROR_SUCCESS)
        key.QueryStringValue(u"build", build);
    return build;
}

}  // namespace component_status_cpp

using namespace component_status_cpp;

const char16_t* component_status_name(std::int32_t status) {
    switch (status) {
        case kComponentRunning: return u"RUNNING";
        case kComponentErrorOccurred: return u"ERROR_OCCURRED";
        case kComponentStopped: return u"STOPPED";
    }
    KOL_LOG(4, u"Unknown status type.");
    return u"{unknown}";
}

// ---- the table ----

ComponentStatusTable& ComponentStatusTable::instance() {
    // The static's initialization runs once even when several threads report first at the same
    // time.
    static auto* table = new ComponentStatusTable;  // reports may come from exit handlers
    return *table;
}

// The setting is read when the table is first used and then kept; a later change of the setting
// has no effect on a running process.
ComponentStatusTable::ComponentStatusTable() : throttle_ns_(read_throttle_ns()) {}

void ComponentStatusTable::reset_for_tests(clock_fn clock, notice_fn notice) {
    {
        // The two mutexes are taken one after the other and not nested, here and in set(), so
        // there is no lock order between them to keep.
        std::lock_guard lock(mutex_);
        statuses_.clear();
    }
    std::lock_guard lock(notice_mutex_);
    clock_ = std::move(clock);
    notice_ = std::move(notice);
    last_notice_ns_.reset();
    throttle_ns_ = read_throttle_ns();
}

// Overwrites whatever was stored, an earlier error included; the rule that protects an error lives
// in notify_status, so a direct call here is the way to clear one.
void ComponentStatusTable::set(const std::u16string& name, std::int32_t status, std::error_code error) {
    {
        std::lock_guard lock(mutex_);
        statuses_[name] = status;
    }
    if (status != kComponentErrorOccurred) return;
    notice_fn notice;
    {
        // The throttle check and taking the time are one step; the notice goes outside.
        std::lock_guard lock(notice_mutex_);
        const std::int64_t now = clock_ ? clock_() : monotonic_ns();
        // One interval covers all names. With 120 s and a notice at second 0, another component
        // failing at second 50 is stored but sends nothing, while a failure at exactly second 120
        // is sent.
        if (last_notice_ns_ && now - *last_notice_ns_ < throttle_ns_) {
            KOL_LOG(3, u"Not sending repair notification for '%s' -- last message was sent too recently.", name);
            return;
        }
        // Taken before the sending, so a notice that later fails to publish still uses up the
        // interval.
        last_notice_ns_ = now;
        // Copied under the lock because reset_for_tests may replace it, then called outside so
        // that a slow sender does not hold up other reporting threads.
        notice = notice_;
    }
    if (notice)
        notice(name, error);
    else
        notify_sustainability(name, error);
}

bool ComponentStatusTable::get(const std::u16string& name, std::int32_t& status) {
    std::lock_guard lock(mutex_);
    auto it = statuses_.find(name);
    // `status` is left untouched for an unknown name; GetStatus of the repair server relies on
    // this to keep its preset value.
    if (it == statuses_.end()) return false;
    status = it->second;
    return true;
}

void YssKolRepairHelpers::notify_status(const std::u16string& name, std::int32_t status, const std::error_code* error) {
    KOL_LOG(1, u"Notifying YssKolRepair about component '%s' set to '%s'", name, component_status_name(status));
    auto& table = ComponentStatusTable::instance();
    if (status == kComponentRunning || status == kComponentStopped) {
        std::int32_t current = 0;
        // The new status is dropped, not queued: after ERROR_OCCURRED a component's own RUNNING
        // report changes nothing in the table.
        if (table.get(name, current) && current == kComponentErrorOccurred) return;
        table.set(name, status, {});
        return;
    }
    if (status != kComponentErrorOccurred) {
        KOL_LOG(4, u"Unknown status type.");
        return;
    }
    // Returns before both the telemetry and the table, so a suppressed error also leaves the
    // previous status readable.
    if (get_setting_value(bool_setting{u"av_engine_require_dat_update", false})) {
        KOL_LOG(3, u"av_engine_require_dat_update is set -- suppressing repair for '%s'", name);
        return;
    }
    const std::error_code e = error ? *error : std::error_code();
    TelemetryHelper::send_kol_state_error_named(name.c_str(), telemetry_reason::rts_repair,
                                                static_cast<std::uint32_t>(e.value()));
    if (auto* telemetry = TelemetryHelper::get_telemetry()) telemetry->flush_cache();
    // The telemetry above went out for this report regardless; the throttle inside set() limits
    // the notice only.
    table.set(name, kComponentErrorOccurred, e);
}

std::u16string sustainability_payload(const std::u16string& name, std::error_code error) {
    char hex[16];
    // Eight digits are forced, so error 5 gives "[0x00000005] ", 13 characters and the terminator,
    // which fits the 16 bytes.
    std::snprintf(hex, sizeof hex, "[0x%.08x] ", static_cast<unsigned>(error.value()));
    Orvik::JSONFormatter inner;
    inner.setString(u"error_code", u"[" + product_build() + u"] " + name);
    inner.setString(u"sub_error_code", host::text::to_utf16(std::string(hex) + error.message()));
    Orvik::JSONFormatter outer;
    outer.setString(u"Problem", u"kol_rts_bad_status");
    // The inner object is stored as a string, not as a nested object, so a reader has to parse
    // "MetafileParams" a second time.
    outer.setString(u"MetafileParams", inner.toString());
    return outer.toString();
}

void notify_sustainability(const std::u16string& name, std::error_code error) {
    KOL_LOG(3, u"Engine '%s' is failing with error 0x%x: %hs. Notifying sustainability", name,
            static_cast<unsigned>(error.value()), error.message());
    auto publisher = get_typed_component<IMessageBusPublisher>(kPublisherComponent);
    // Without a publisher the notice is logged and lost; nothing retries it, and the next one has
    // to wait for the throttle.
    if (!publisher) {
        KOL_LOG(4, u"Can't init message bus publisher. Is the component running in vyravsvc?");
        return;
    }
    if (!publisher->Publish(u"Sustainability", sustainability_payload(name, error)))
        KOL_LOG(4, u"Couldn't publish sustainability message");
}

}  // namespace halvo
