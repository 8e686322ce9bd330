// The repair server "YSS KOL Repair": the service's components report their status into
// one process-wide table (running, error occurred, stopped); the suite reads and sets it
// through CoQvKolRepair (IQvKolRepair, type library QvKolRepairLib, resource 3 of the
// service program). A component entering the error state sends a telemetry state error
// and, at most once per throttle interval for all components together, a "Sustainability"
// notice on the bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "service/ComponentManager/reg_table_api.h"
#include "service/suite_com/qvl.h"
#include "service/suite_com/suite_interfaces.h"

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
    std::int64_t last_notice_ns_ = 0;
    std::int64_t throttle_ns_;
    clock_fn clock_;
    notice_fn notice_;
};

// The status rules of the service's own reports: RUNNING and STOPPED leave an error in
// place; ERROR_OCCURRED (unless "av_engine_require_dat_update" is set) sends a telemetry
// state error and stores the error. `error` is read only for ERROR_OCCURRED.
void notify_component_status(const std::u16string& name, std::int32_t status, const std::error_code* error);

// Publishes the "Sustainability" notice for a failing component.
void notify_sustainability(const std::u16string& name, std::error_code error);
// The notice's payload (UTF-16 JSON).
std::u16string sustainability_payload(const std::u16string& name, std::error_code error);

class CQvKolRepair final : public suite::dual_object<IQvKolRepair, 3> {
public:
    HRESULT STDMETHODCALLTYPE GetStatus(LPCOLESTR componentName, ULONG* pdwState) override;
    // Administrators only (E_ACCESSDENIED otherwise): a state set by anyone else could
    // hide a failing component from the suite.
    HRESULT STDMETHODCALLTYPE SetStatus(LPCOLESTR componentName, ULONG state) override;
};

class YssKolRepair {
public:
    YssKolRepair();
    ~YssKolRepair();
    YssKolRepair(const YssKolRepair&) = delete;
    YssKolRepair& operator=(const YssKolRepair&) = delete;

    std::error_code start();
    std::error_code register_server();
    std::error_code unregister_server();
    void Shutdown();

private:
    shared::RegTableAPI reg_table_;
    CQvKolRepair* object_ = nullptr;
    IUnknown* factory_ = nullptr;
    DWORD cookie_ = 0;
    bool registered_ = false;
};

const shared::registry_table_row* repair_registry_table();

}  // namespace halvo
