// The status table of the service's components (running, error occurred, stopped), one
// per process: the components report into it through YssKolRepairHelpers::notify_status
// on their own threads, and the repair server "YSS KOL Repair" (kol_repair.h) reads and
// sets it for the suite. A component entering the error state sends a telemetry state
// error and, at most once per throttle interval for all components together, a
// "Sustainability" notice on the bus.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

namespace halvo {

inline constexpr std::int32_t kComponentRunning = 1;
inline constexpr std::int32_t kComponentErrorOccurred = 2;
inline constexpr std::int32_t kComponentStopped = -1;
// "RUNNING", "ERROR_OCCURRED", "STOPPED"; anything else "{unknown}" (and an Error line).
const char16_t* component_status_name(std::int32_t status);

class ComponentStatusTable {
public:
    static ComponentStatusTable& instance();
    // Stores the status; for ERROR_OCCURRED also sends the notice when the throttle allows.
    void set(const std::u16string& name, std::int32_t status, std::error_code error);
    // The status; false when the name was never reported.
    bool get(const std::u16string& name, std::int32_t& status);

    // Tests: the clock (nanoseconds) and the sender of notices; empty restores the real
    // ones. The throttle is read again.
    using clock_fn = std::function<std::int64_t()>;
    using notice_fn = std::function<void(const std::u16string& name, std::error_code error)>;
    void reset_for_tests(clock_fn clock = {}, notice_fn notice = {});

private:
    ComponentStatusTable();
    std::mutex mutex_;
    std::unordered_map<std::u16string, std::int32_t> statuses_;
    std::mutex notice_mutex_;
    std::optional<std::int64_t> last_notice_ns_;  // none yet: the first is never held back
    std::int64_t throttle_ns_;
    clock_fn clock_;
    notice_fn notice_;
};

class YssKolRepairHelpers {
public:
    static constexpr std::int32_t kRunning = kComponentRunning;
    static constexpr std::int32_t kErrorOccurred = kComponentErrorOccurred;
    static constexpr std::int32_t kStopped = kComponentStopped;
    // The status rules of the service's own reports: RUNNING and STOPPED leave an error in
    // place; ERROR_OCCURRED (unless "av_engine_require_dat_update" is set) sends a
    // telemetry state error and stores the error; anything else is logged and dropped.
    // `error` is read only for ERROR_OCCURRED (null: no error).
    static void notify_status(const std::u16string& name, std::int32_t status, const std::error_code* error);
    static const char16_t* to_string(std::int32_t status) { return component_status_name(status); }
};

// Publishes the "Sustainability" notice for a failing component.
void notify_sustainability(const std::u16string& name, std::error_code error);
// The notice's payload (UTF-16 JSON).
std::u16string sustainability_payload(const std::u16string& name, std::error_code error);

}  // namespace halvo
