// The behaviour scanner's interface and records: one process-wide object that monitors
// processes, answers static reputations of files, reports its detections through handlers
// lent to it and remediates them. The scanner itself comes from the behaviour protection
// subsystem; until that installs its object (set_livgard), the object in place answers
// every operation with ERROR_NOT_SUPPORTED ("not available"; false for the two
// questions), so the behaviour static scanner stays not ready and the scan queue runs
// without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>


namespace halvo {

// The engine's settings record, handed to configure_livgard and
// update_new_livgard_scanner_path.
struct livgard_settings {
    std::uint32_t flags = 0;
    std::u16string cloud_config;             // "KestrinCloudConfig": enciphered, hexadecimal
    std::u16string testing_server_override;  // "livgard_testing_server_override"
    std::int32_t memory_limit = 0;           // "KestrinMemLimit"
    std::int32_t thread_limit = 9;           // "KestrinThreadLimit"
    bool static_enabled = false;             // "livgard_static_enabled"
    bool dump_init_parameters = true;        // "livgard_dump_init_parameters"
    bool setup_called = false;               // "livgard_setup_called"
    std::int32_t lssvm_level = 1;            // "livgard_lssvm_sensitivity_level"; -1: the document's
    livgard_settings() = default;
    livgard_settings(const livgard_settings&) = default;
    livgard_settings& operator=(const livgard_settings&) = default;
    ~livgard_settings();
};

// 0, 1 and 2 stay; any other level is logged and becomes -1.
std::int32_t to_sensitivity_level(std::int32_t level);

// Reads the record from the service's settings.
livgard_settings read_livgard_settings();

// A process handed to the engine for monitoring.
struct livgard_process {
    std::uint32_t process_id = 0;
    std::int32_t ktn_reputation = 0;   // the cloud reputation level
    std::u16string image_path;
    std::string md5_text;              // 32 upper-case hexadecimal digits, or empty
    std::vector<std::uint8_t> md5;     // 16 bytes when known

    // "file path: '%s', ktn rep: %d, pid: %u, hash: '%s'"; the hash from the bytes.
    std::u16string to_string() const;
};

// The quarantine the engine's repairs go into (the repair module's), in its order; each
// answers success. The contexts are the remediation caller's, passed through.
struct livgard_quarantine_ops {
    std::function<bool(std::uint32_t* id, void* start_context)> start;
    std::function<bool(std::uint32_t id, const char16_t* path)> add_file;
    std::function<bool(std::uint32_t id, const char16_t* path)> add_reg_key32;
    std::function<bool(std::uint32_t id, const char16_t* path)> add_reg_key64;
    std::function<bool(std::uint32_t id, const char16_t* path)> add_reg_value32;
    std::function<bool(std::uint32_t id, const char16_t* path)> add_reg_value64;
    std::function<bool(std::uint32_t id, void* end_context)> end;
};

// A detection the engine reports, as the detection handler gets it.
struct livgard_detection {
    std::uint32_t handle = 0;  // the engine's remediation handle
    std::uint32_t process_id = 0;
    bool silent = false;
    std::uint16_t engine_minor = 0;
    std::uint16_t engine_major = 0;
    std::u16string detection_name;
    std::u16string object_name;
};

// The engine's answer to a static reputation query.
struct livgard_static_result {
    std::uint32_t reputation = 50;  // 99 known clean, 1 known dirty, 50 anything else
    std::u16string detection_name;
    std::uint32_t scan_time = 0;
    std::uint16_t engine_major = 0, engine_minor = 0, content_major = 0, content_minor = 0;
};

// A detection item query: value1 and item_number go to the engine, and the whole record
// is overwritten from its answer.
struct livgard_detection_item {
    std::uint32_t value0 = 0, value1 = 0, item_number = 0;
    std::u16string object;
    std::uint32_t value2 = 0, process_id = 0;
    std::u16string text;
};

// The process-wide behaviour scanner. Its users (the behaviour static scanner, the repair
// module, the installer) and its own monitor reach it only through these operations, in
// this order.
class livgard_impl {
public:
    using tracing_complete_handler = std::function<void(const std::u16string& path, std::uint32_t pid, std::int32_t result)>;
    using detection_handler = std::function<void(livgard_detection& detection)>;

    virtual ~livgard_impl() = default;
    virtual std::error_code uninstall(const std::u16string& install_folder) = 0;
    virtual std::error_code configure_livgard(const std::u16string& scanner_path, const livgard_settings& settings) = 0;
    virtual std::error_code set_tracing_complete_handler(tracing_complete_handler handler) = 0;
    virtual std::error_code set_detection_handler(detection_handler handler) = 0;
    // Remediations are refused (1200) until these are set.
    virtual std::error_code set_quarantine_ops(livgard_quarantine_ops ops) = 0;
    virtual std::error_code start() = 0;
    virtual std::error_code stop() = 0;
    // Hands the process to the monitor, which starts the engine on demand;
    // std::errc::no_such_process when the process ended before its watch began (no
    // error: a short program), 1100 when it cannot.
    virtual std::error_code request_process_monitoring(const livgard_process& process) = 0;
    // Whether the repair module knows the reputation of the process's image (2000 if not).
    virtual std::error_code monitor_process(const livgard_process& process) = 0;
    // Releases the engine's record of a process (one whose tracing completed).
    virtual std::error_code stop_monitoring_process_by_id(std::uint32_t pid) = 0;
    // The engine's repair of what it traced, in a quarantine opened with start_context and
    // closed with end_context (the quarantine operations get both back).
    virtual std::error_code perform_remediation_by_handle(std::uint32_t handle, void* start_context,
                                                          void* end_context) = 0;
    virtual std::error_code perform_remediation_by_pid(std::uint32_t pid, void* start_context, void* end_context) = 0;
    virtual std::error_code get_detection_item(livgard_detection_item& item) = 0;
    virtual std::error_code get_static_file_reputation(const std::u16string& path, const std::vector<std::uint8_t>& md5,
                                                       std::uint32_t first_reputation, std::uint32_t second_reputation,
                                                       livgard_static_result& result) = 0;
    virtual std::error_code update_new_livgard_scanner_path(const std::u16string& scanner_path,
                                                            const livgard_settings& settings) = 0;
    virtual bool is_loaded() const = 0;
    virtual std::error_code shutdown_livgard() = 0;
    virtual std::error_code load_scanner(const std::u16string& scanner_path) = 0;
    virtual std::error_code unload() = 0;
    // The monitor's hand-over of a process to the loaded engine.
    virtual std::error_code delegate_monitor_process_by_proc_info(const livgard_process& process) = 0;
    virtual std::error_code reconfig_livgard_scanner() = 0;
    virtual bool ensure_loaded() = 0;
};

// The repair module's quarantine operations, which the behaviour scanner component lends
// the engine. The repair module lies above this library: the behaviour subsystem installs
// them (empty until then). Returns the previous ones.
livgard_quarantine_ops set_repair_quarantine_ops(livgard_quarantine_ops ops);
livgard_quarantine_ops repair_quarantine_ops();

// The process-wide engine object, created on first use; never null.
std::shared_ptr<livgard_impl> get_livgard();
// Installs the engine object (the behaviour subsystem, or a test); null puts the
// "not available" object back. The object must outlive every scanner that uses it.
// Returns the previous one.
std::shared_ptr<livgard_impl> set_livgard(std::shared_ptr<livgard_impl> engine);

}  // namespace halvo
