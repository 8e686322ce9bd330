// A behaviour scanner double for the scanner's users: every operation answers
// ERROR_NOT_SUPPORTED, as the service's object does before the scanner is installed; a
// test overrides the operations it watches.
#pragma once

#include "host/win/errors.h"
#include "service/onaccess/livgard.h"

namespace livgard_doubles {

// Each operation that returns an error code goes through no(), and the two load checks return
// false, so a caller sees one consistent state: no scanner loaded. Callbacks and settings passed
// in are dropped, so no detection or completion ever comes back through this base.
class NotSupported : public halvo::livgard_impl {
public:
    using livgard_process = halvo::livgard_process;
    using livgard_settings = halvo::livgard_settings;

    std::error_code uninstall(const std::u16string&) override { return no(); }
    std::error_code configure_livgard(const std::u16string&, const livgard_settings&) override { return no(); }
    std::error_code set_tracing_complete_handler(tracing_complete_handler) override { return no(); }
    std::error_code set_detection_handler(detection_handler) override { return no(); }
    std::error_code set_quarantine_ops(halvo::livgard_quarantine_ops) override { return no(); }
    std::error_code start() override { return no(); }
    std::error_code stop() override { return no(); }
    std::error_code request_process_monitoring(const livgard_process&) override { return no(); }
    std::error_code monitor_process(const livgard_process&) override { return no(); }
    std::error_code stop_monitoring_process_by_id(std::uint32_t) override { return no(); }
    std::error_code perform_remediation_by_handle(std::uint32_t, void*, void*) override { return no(); }
    std::error_code perform_remediation_by_pid(std::uint32_t, void*, void*) override { return no(); }
    // The item is left as the caller passed it. A caller must look at the error code before it
    // reads the item, and the same holds for the result of get_static_file_reputation.
    std::error_code get_detection_item(halvo::livgard_detection_item&) override { return no(); }
    std::error_code get_static_file_reputation(const std::u16string&, const std::vector<std::uint8_t>&, std::uint32_t,
                                               std::uint32_t, halvo::livgard_static_result&) override {
        return no();
    }
    std::error_code update_new_livgard_scanner_path(const std::u16string&, const livgard_settings&) override {
        return no();
    }
    bool is_loaded() const override { return false; }
    std::error_code shutdown_livgard() override { return no(); }
    std::error_code load_scanner(const std::u16string&) override { return no(); }
    std::error_code unload() override { return no(); }
    std::error_code delegate_monitor_process_by_proc_info(const livgard_process&) override { return no(); }
    std::error_code reconfig_livgard_scanner() override { return no(); }
    // Makes no attempt to load and agrees with is_loaded(). A double that overrides one of the two
    // should override the other as well, or its users see a scanner that is both loaded and
    // absent.
    bool ensure_loaded() override { return false; }

protected:
    // Protected, so that a derived double can give the same error from its own overrides.
    static std::error_code no() { return host::win::make_win32_error(ERROR_NOT_SUPPORTED); }
};

}  // namespace livgard_doubles
