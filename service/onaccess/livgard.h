// The behaviour engine as the behaviour static scanner drives it: one process-wide
// object that monitors processes, answers static reputations of files and reports its
// detections through a function lent to it. The engine itself comes from the behaviour
// protection subsystem; until that installs its object (set_livgard), the object in
// place answers every request with ERROR_NOT_SUPPORTED ("not available"), so the
// scanner stays not ready and the scan queue runs without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "service/onaccess/scan_result.h"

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

class livgard_impl {
public:
    // Called for each detection report of the engine.
    using report_function = void (*)(const kestrin_detection& detection);
    // Called with the object path, the process id and the engine's result when tracing
    // of a process completes.
    using tracing_complete_function = void (*)(const std::u16string& path, std::uint32_t pid, std::uint32_t result);

    virtual ~livgard_impl() = default;
    virtual void set_report_function(report_function fn) = 0;
    virtual void set_tracing_complete_function(tracing_complete_function fn) = 0;
    // Remediations are refused until these are set.
    virtual void set_quarantine_ops(livgard_quarantine_ops ops) = 0;
    virtual std::error_code configure_livgard(const std::u16string& scanner_path, const livgard_settings& settings) = 0;
    // Starts monitoring a process; 13 or 1100 of the behaviour category on failure.
    virtual std::error_code add_process(const livgard_process& process) = 0;
    // Releases the engine's record of a process (one whose tracing completed).
    virtual std::error_code stop_monitoring_process_by_id(std::uint32_t pid) = 0;
    virtual std::error_code get_static_file_reputation(const std::u16string& path, const std::vector<std::uint8_t>& md5,
                                                       std::uint32_t reputation_hint, std::int32_t cloud_reputation,
                                                       kestrin_static_info& info) = 0;
    virtual std::error_code update_new_livgard_scanner_path(const std::u16string& scanner_path,
                                                            const livgard_settings& settings) = 0;
    virtual void shutdown_livgard() = 0;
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
