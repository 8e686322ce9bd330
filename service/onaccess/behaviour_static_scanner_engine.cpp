// The behaviour engine seam: the process-wide engine object, its settings record, and
// the object that stands in until the behaviour subsystem installs the engine.
#include <algorithm>
#include <mutex>

#include "host/text/format.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/onaccess/behaviour_static_scanner.h"
#include "service/Utils/file_md5.h"

namespace halvo {

namespace {

// Answers every operation "not available".
class livgard_unavailable final : public livgard_impl {
public:
    // Each override below reports the same error and leaves output arguments such as
    // livgard_detection_item and livgard_static_result untouched, so a caller must check the error
    // before reading them.
    std::error_code uninstall(const std::u16string&) override { return unavailable(); }
    std::error_code configure_livgard(const std::u16string&, const livgard_settings&) override { return unavailable(); }
    std::error_code set_tracing_complete_handler(tracing_complete_handler) override { return unavailable(); }
    std::error_code set_detection_handler(detection_handler) override { return unavailable(); }
    std::error_code set_quarantine_ops(livgard_quarantine_ops) override { return unavailable(); }
    std::error_code start() override { return unavailable(); }
    std::error_code stop() override { return unavailable(); }
    std::error_code request_process_monitoring(const livgard_process&) override { return unavailable(); }
    std::error_code monitor_process(const livgard_process&) override { return unavailable(); }
    std::error_code stop_monitoring_process_by_id(std::uint32_t) override { return unavailable(); }
    std::error_code perform_remediation_by_handle(std::uint32_t, void*, void*) override { return unavailable(); }
    std::error_code perform_remediation_by_pid(std::uint32_t, void*, void*) override { return unavailable(); }
    std::error_code get_detection_item(livgard_detection_item&) override { return unavailable(); }
    std::error_code get_static_file_reputation(const std::u16string&, const std::vector<std::uint8_t>&, std::uint32_t,
                                               std::uint32_t, livgard_static_result&) override {
        return unavailable();
    }
    std::error_code update_new_livgard_scanner_path(const std::u16string&, const livgard_settings&) override {
        return unavailable();
    }
    // Together with ensure_loaded, this tells a caller by a plain bool that no engine is present,
    // without needing a failed call first.
    bool is_loaded() const override { return false; }
    std::error_code shutdown_livgard() override { return unavailable(); }
    std::error_code load_scanner(const std::u16string&) override { return unavailable(); }
    std::error_code unload() override { return unavailable(); }
    std::error_code delegate_monitor_process_by_proc_info(const livgard_process&) override { return unavailable(); }
    std::error_code reconfig_livgard_scanner() override { return unavailable(); }
    bool ensure_loaded() override { return false; }

private:
    // One shared error, so a caller sees ERROR_NOT_SUPPORTED whichever operation it tried.
    static std::error_code unavailable() { return host::win::make_win32_error(ERROR_NOT_SUPPORTED); }
};

std::mutex g_engine_lock;
// Call this only with g_engine_lock held, because it returns a bare reference to the shared slot.
// The function-local static is built on first use, so the slot also works during static
// initialisation of other code.
std::shared_ptr<livgard_impl>& engine_slot() {
    static std::shared_ptr<livgard_impl> engine;
    return engine;
}

std::mutex g_quarantine_lock;
livgard_quarantine_ops& quarantine_slot() {
    static livgard_quarantine_ops ops;
    return ops;
}

}  // namespace

// Installs the new operations and returns the previous ones, so a caller can put them back later.
// After the swap, ops holds the old value, which is destroyed by the caller and thus outside the
// lock.
livgard_quarantine_ops set_repair_quarantine_ops(livgard_quarantine_ops ops) {
    std::lock_guard lock(g_quarantine_lock);
    std::swap(quarantine_slot(), ops);
    return ops;
}

// Returns a copy taken under the lock; a later set_repair_quarantine_ops does not change what a
// caller already holds.
livgard_quarantine_ops repair_quarantine_ops() {
    std::lock_guard lock(g_quarantine_lock);
    return quarantine_slot();
}

std::shared_ptr<livgard_impl> get_livgard() {
    std::lock_guard lock(g_engine_lock);
    auto& slot = engine_slot();
    if (!slot) slot = std::make_shared<livgard_unavailable>();
    return slot;
}

std::shared_ptr<livgard_impl> set_livgard(std::shared_ptr<livgard_impl> engine) {
    std::lock_guard lock(g_engine_lock);
    auto previous = std::move(engine_slot());
    engine_slot() = std::move(engine);
    return previous;
}

// Levels 0, 1 and 2 pass unchanged; anything else, for example 3, is logged and becomes -1.
std::int32_t to_sensitivity_level(std::int32_t level) {
    if (level >= 0 && level <= 2) return level;
    KOL_LOG(2, u"Invalid lssvm sensitivity level: '%d'. Using default.", level);
    return -1;
}

livgard_settings read_livgard_settings() {
    livgard_settings s;
    s.static_enabled = get_setting_value(bool_setting{u"livgard_static_enabled", false});
    s.cloud_config = get_setting_value(text_setting{u"KestrinCloudConfig", u""});
    s.memory_limit = get_setting_value(int_setting{u"KestrinMemLimit", 0});
    s.thread_limit = get_setting_value(int_setting{u"KestrinThreadLimit", 9});
    s.dump_init_parameters = get_setting_value(bool_setting{u"livgard_dump_init_parameters", true});
    s.setup_called = get_setting_value(bool_setting{u"livgard_setup_called", false});
    // The fallback of 1 lies inside the accepted range, so -1 results only from a configured value
    // outside 0 to 2.
    s.lssvm_level = to_sensitivity_level(get_setting_value(int_setting{u"livgard_lssvm_sensitivity_level", 1}));
    s.testing_server_override = get_setting_value(text_setting{u"livgard_testing_server_override", u""});
    return s;
}

livgard_settings::~livgard_settings() {
    // The cloud configuration is a secret of the engine's: leave no copy behind.
    std::fill(cloud_config.begin(), cloud_config.end(), u'\0');
    cloud_config.clear();
    cloud_config.shrink_to_fit();
    testing_server_override.clear();
    testing_server_override.shrink_to_fit();
}

std::u16string livgard_process::to_string() const {
    // Only a full 16-byte digest is printed, as 32 hex digits; an unknown or wrongly sized one
    // shows as an empty hash.
    const std::u16string hash = md5.size() == 16 ? md5::to_wide_hex_string(md5) : std::u16string();
    return host::text::format(std::u16string_view(u"file path: '%s', ktn rep: %d, pid: %u, hash: '%s'"), image_path,
                              ktn_reputation, process_id, hash);
}

}  // namespace halvo
