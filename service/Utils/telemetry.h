// The telemetry component ("KOL Telemetry Component", a singleton): the service's one
// collector of usage and health telemetry. Reports are small codes and texts; each is
// turned into fixed English names and counted in the live cache, and the sender thread
// later sends the counters as analytics events. Only the other-vendor report is sent at
// once, on the caller's thread.
#pragma once

#include <cstdint>
#include <string>

#include "service/ComponentManager/component.h"
#include "service/Utils/service_folders.h"
#include "service/Utils/telemetry_cache.h"
#include "service/Utils/telemetry_names.h"
#include "service/Utils/telemetry_thread.h"

namespace halvo {

inline constexpr const char16_t* kTelemetryComponentName = u"KOL Telemetry Component";

// Every report returns true when its counter was recorded, false when the cache was
// full or the product's telemetry consent is not given (then nothing is counted). Texts may be null only where said; a null text elsewhere is taken as empty.
class ITelemetry {
  public:
    virtual ~ITelemetry() = default;
    // The number of cached entries when the flush was asked; waits for the send pass.
    virtual std::uint64_t flush_cache() = 0;
    virtual bool set_kol_cache_size(std::uint64_t limit) = 0;
    virtual bool set_xrg_cache_size(std::uint64_t limit) = 0;
    virtual bool send_kol_state(telemetry_component component, telemetry_reason reason) = 0;
    // A null component text is recorded as "unspecified".
    virtual bool send_kol_state_error(const char16_t* component, telemetry_reason reason,
                                      std::uint32_t error_code, telemetry_updating updating,
                                      telemetry_repairing repairing,
                                      telemetry_pending_reboot pending_reboot) = 0;
    virtual bool send_kol_state_error(telemetry_component component, telemetry_reason reason,
                                      std::uint32_t error_code, telemetry_updating updating,
                                      telemetry_repairing repairing,
                                      telemetry_pending_reboot pending_reboot) = 0;
    virtual bool send_kol_scan(telemetry_component component, telemetry_reason reason) = 0;
    virtual bool send_kol_scan_error(telemetry_component component, telemetry_reason reason,
                                     std::uint32_t error_code, telemetry_updating updating,
                                     telemetry_repairing repairing,
                                     telemetry_pending_reboot pending_reboot) = 0;
    // A null malware name is recorded as "unknown malware name".
    virtual bool send_kol_detection(telemetry_component component, telemetry_item_type item_type,
                                    std::int32_t reputation, const char16_t* malware_name) = 0;
    virtual bool send_kol_user_scan(telemetry_scan_type scan_type,
                                    telemetry_user_scan_operation operation) = 0;
    virtual bool send_kol_scanned_items(telemetry_scan_type scan_type, std::uint32_t scanned,
                                        std::uint32_t detected, std::uint32_t resolved,
                                        std::uint32_t duration_seconds) = 0;
    virtual bool send_kol_diagnostic(const char16_t* issue_id, telemetry_component component,
                                     telemetry_reason reason, const char16_t* data1, const char16_t* data2,
                                     std::uint32_t error_code) = 0;
    virtual bool send_kol_xrg_user_event(xrg_user_event user_event, const char16_t* sha256) = 0;
    virtual bool send_kol_xrg_event_error(xrg_error_category category, xrg_error_operation operation,
                                          std::uint32_t error_code) = 0;
    virtual bool send_kol_xrg_disk_space(xrg_disk_space_state state, std::uint32_t capacity_kb,
                                         std::uint32_t used_kb, std::uint32_t file_count) = 0;
    virtual bool send_kol_xrg_detection_details(xrg_math_model model, xrg_audible audible,
                                                const char16_t* sha256, const char16_t* process_info,
                                                const char16_t* target_extension) = 0;
    virtual bool send_kol_amsi_memory_detection_details(const char16_t* calling_application,
                                                        const char16_t* calling_process,
                                                        const char16_t* parent_process,
                                                        const char16_t* malware_name,
                                                        std::uint64_t buffer_size, std::uint64_t hash) = 0;
    // Sent at once when consent is given, not cached; always true.
    virtual bool send_kol_av_vendor(const char16_t* vendor_name, const char16_t* vendor_url,
                                    const char16_t* sha256, av_vendor_operation operation) = 0;
};

class Telemetry final : public ITelemetry, public IComponent {
  public:
    // Builds the live cache, reads the send interval, starts the sender over the cache
    // and applies the two cache-size settings.
    Telemetry() : Telemetry(telemetry_timing{}) {}
    explicit Telemetry(const telemetry_timing& timing);
    ~Telemetry() override;

    std::uint64_t flush_cache() override;
    bool set_kol_cache_size(std::uint64_t limit) override;
    bool set_xrg_cache_size(std::uint64_t limit) override;
    bool send_kol_state(telemetry_component component, telemetry_reason reason) override;
    bool send_kol_state_error(const char16_t* component, telemetry_reason reason, std::uint32_t error_code,
                              telemetry_updating updating, telemetry_repairing repairing,
                              telemetry_pending_reboot pending_reboot) override;
    bool send_kol_state_error(telemetry_component component, telemetry_reason reason,
                              std::uint32_t error_code, telemetry_updating updating,
                              telemetry_repairing repairing,
                              telemetry_pending_reboot pending_reboot) override;
    bool send_kol_scan(telemetry_component component, telemetry_reason reason) override;
    bool send_kol_scan_error(telemetry_component component, telemetry_reason reason, std::uint32_t error_code,
                             telemetry_updating updating, telemetry_repairing repairing,
                             telemetry_pending_reboot pending_reboot) override;
    bool send_kol_detection(telemetry_component component, telemetry_item_type item_type,
                            std::int32_t reputation, const char16_t* malware_name) override;
    bool send_kol_user_scan(telemetry_scan_type scan_type, telemetry_user_scan_operation operation) override;
    bool send_kol_scanned_items(telemetry_scan_type scan_type, std::uint32_t scanned, std::uint32_t detected,
                                std::uint32_t resolved, std::uint32_t duration_seconds) override;
    bool send_kol_diagnostic(const char16_t* issue_id, telemetry_component component, telemetry_reason reason,
                             const char16_t* data1, const char16_t* data2, std::uint32_t error_code) override;
    bool send_kol_xrg_user_event(xrg_user_event user_event, const char16_t* sha256) override;
    bool send_kol_xrg_event_error(xrg_error_category category, xrg_error_operation operation,
                                  std::uint32_t error_code) override;
    bool send_kol_xrg_disk_space(xrg_disk_space_state state, std::uint32_t capacity_kb, std::uint32_t used_kb,
                                 std::uint32_t file_count) override;
    bool send_kol_xrg_detection_details(xrg_math_model model, xrg_audible audible, const char16_t* sha256,
                                        const char16_t* process_info,
                                        const char16_t* target_extension) override;
    bool send_kol_amsi_memory_detection_details(const char16_t* calling_application,
                                                const char16_t* calling_process,
                                                const char16_t* parent_process, const char16_t* malware_name,
                                                std::uint64_t buffer_size, std::uint64_t hash) override;
    bool send_kol_av_vendor(const char16_t* vendor_name, const char16_t* vendor_url, const char16_t* sha256,
                            av_vendor_operation operation) override;

    bool Initialize(ManagerRef manager);

    std::u16string GetName() const override { return kTelemetryComponentName; }
    // Stops the sender; counters still cached are not sent.
    void Shutdown() override;

    // For tests: the live cache the reports go into.
    telemetry_cache& live_cache() { return cache_; }
    // Whether the user allows telemetry, as this component last saw the setting: without
    // consent a report is neither counted nor logged.
    bool consented() { return consent_.given(); }

  private:
    shared::TelemetryConsent consent_;
    telemetry_cache cache_;
    telemetry_thread sender_;
};

}  // namespace halvo
