// The service's behaviour scanner: the binding of the behaviour engine library from the
// engine content, the monitor that starts the engine on demand and stops it when idle,
// the answers to the engine's repair questions, and the engine's callback. One object per
// process, installed as the service's behaviour scanner (service/onaccess/livgard.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <future>
#include <memory>
#include <mutex>
#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/kestrin/kestrin_abi.h"
#include "host/win/types.h"
#include "service/behaviour/livgard_config.h"
#include "service/onaccess/livgard.h"

namespace halvo {

// The loaded engine library and its twelve exports. No lock of its own: the scanner
// serialises loading and state changes and counts the calls in flight.
class livgard_scanner_module {
public:
    enum state_value : std::uint16_t { unloaded = 0, loaded = 2, set_up = 3, initialized = 4, started = 5 };

    livgard_scanner_module();
    virtual ~livgard_scanner_module();
    // Version check (1007/1008), then the verified load (1003: missing, refused by its
    // signature, or not loadable), then every export (1009).
    virtual std::error_code load_scanner(const std::u16string& path);
    virtual void unload_scanner();
    virtual std::error_code livgard_initialize(const kestrin_abi::init_parameters& parameters);
    virtual std::error_code livgard_uninitialize();
    virtual std::error_code livgard_start();
    virtual std::error_code livgard_stop(std::uint32_t stop_code);
    virtual std::error_code livgard_setup(const std::u16string& install_folder);
    virtual std::error_code livgard_uninstall(const std::u16string& install_folder);
    virtual std::error_code livgard_remove_process_by_pid(std::uint32_t pid);
    virtual std::error_code livgard_remediate_process_by_pid(std::uint32_t pid);
    virtual std::error_code livgard_get_detection_item(kestrin_abi::detection_item& item);
    virtual std::error_code livgard_perform_remediation(std::uint32_t handle);
    virtual std::error_code livgard_get_static_reputation(const std::u16string& path, const std::vector<std::uint8_t>& md5,
                                                          std::uint32_t rvn_rep, std::uint32_t ktn_rep,
                                                          kestrin_abi::static_reputation& out, std::int32_t file_type);
    virtual std::error_code livgard_add_process_by_pid_ex(std::uint32_t pid, const kestrin_abi::process_info& info);
    // Read without the engine's use: a request that would change nothing takes none.
    std::uint16_t state() const { return state_.load(std::memory_order_acquire); }
    livgard_options& options() { return *options_; }

private:
    void clear_exports();

    std::unique_ptr<livgard_options> options_;
    HMODULE module_ = nullptr;
    std::atomic<std::uint16_t> state_{unloaded};
    kestrin_abi::KestrinSetup_fn setup_ = nullptr;
    kestrin_abi::KestrinInitialize_fn initialize_ = nullptr;
    kestrin_abi::KestrinStart_fn start_ = nullptr;
    kestrin_abi::KestrinStop_fn stop_ = nullptr;
    kestrin_abi::KestrinUninitialize_fn uninitialize_ = nullptr;
    kestrin_abi::KestrinUninstall_fn uninstall_ = nullptr;
    kestrin_abi::KestrinRemoveProcessByPID_fn remove_ = nullptr;
    kestrin_abi::KestrinRemediateProcessByPID_fn remediate_pid_ = nullptr;
    kestrin_abi::KestrinGetDetectionItem_fn detection_item_ = nullptr;
    kestrin_abi::KestrinPerformRemediation_fn perform_ = nullptr;
    kestrin_abi::KestrinGetStaticReputation_fn static_rep_ = nullptr;
    kestrin_abi::KestrinAddProcessByPIDEx_fn add_ = nullptr;
};

// What the engine's repair questions ask of the rest of the service (the repair module
// and the reputation module); the defaults are the service's own.
struct livgard_repair_deps {
    // Flags and reputation of a file, or of a process; false when not answered.
    std::function<bool(const char16_t* path, std::uint64_t& flags, std::uint32_t& reputation)> file_reputation;
    std::function<bool(std::uint32_t pid, std::uint64_t& flags, std::uint32_t& reputation)> process_reputation;
    // The signature engine's repair: true when it repaired.
    std::function<bool(std::uint32_t pid)> remediate_pid;
    std::function<bool(const char16_t* path)> remediate_path;
    // The cloud reputation of a file (dispatcher event 7); false when not answered.
    std::function<bool(const char16_t* path, std::uint32_t& value)> cloud_lookup;
};

class livgard_monitor;

// The count of calls in flight into the engine library: loading, unloading and state
// changes wait until none runs and hold new ones back meanwhile. A long use (a remediation
// waits minutes for its repair) is waited for first, while short calls still enter: only
// the short ones left are held back.
class livgard_use_count {
public:
    // False when an exclusive holder stays longer than `limit`.
    bool enter(std::chrono::milliseconds limit) const { return enter(limit, false); }
    void enter() const { enter(std::chrono::milliseconds::max()); }
    // A long use: also waits while an exclusive use waits for the long ones to end.
    bool enter_long(std::chrono::milliseconds limit) const { return enter(limit, true); }
    void leave() const { leave(false); }
    void leave_long() const { leave(true); }
    void enter_exclusive() const;
    // As enter_exclusive, but false at once (nothing taken) while a long use runs.
    bool enter_exclusive_unless_long() const;
    void leave_exclusive() const;
    // Whether an exclusive use waits or holds the count.
    bool exclusive_wanted() const;

private:
    bool enter(std::chrono::milliseconds limit, bool long_use) const;
    void leave(bool long_use) const;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int users_ = 0;
    mutable int long_users_ = 0;
    mutable bool draining_ = false;  // an exclusive use waits for the long uses to end
    mutable bool exclusive_ = false;
};

class livgard_engine final : public livgard_impl {
public:
    explicit livgard_engine(livgard_repair_deps deps = {});
    ~livgard_engine() override;

    std::error_code uninstall(const std::u16string& install_folder) override;
    std::error_code configure_livgard(const std::u16string& scanner_path, const livgard_settings& settings) override;
    std::error_code set_tracing_complete_handler(tracing_complete_handler handler) override;
    std::error_code set_detection_handler(detection_handler handler) override;
    std::error_code set_quarantine_ops(livgard_quarantine_ops ops) override;
    std::error_code start() override;
    std::error_code stop() override;
    std::error_code request_process_monitoring(const livgard_process& process) override;
    std::error_code monitor_process(const livgard_process& process) override;
    std::error_code stop_monitoring_process_by_id(std::uint32_t pid) override;
    std::error_code perform_remediation_by_handle(std::uint32_t handle, void* start_context, void* end_context) override;
    std::error_code perform_remediation_by_pid(std::uint32_t pid, void* start_context, void* end_context) override;
    std::error_code get_detection_item(livgard_detection_item& item) override;
    std::error_code get_static_file_reputation(const std::u16string& path, const std::vector<std::uint8_t>& md5,
                                               std::uint32_t first_reputation, std::uint32_t second_reputation,
                                               livgard_static_result& result) override;
    std::error_code update_new_livgard_scanner_path(const std::u16string& scanner_path,
                                                    const livgard_settings& settings) override;
    bool is_loaded() const override;
    std::error_code shutdown_livgard() override;
    std::error_code load_scanner(const std::u16string& scanner_path) override;
    std::error_code unload() override;
    std::error_code delegate_monitor_process_by_proc_info(const livgard_process& process) override;
    std::error_code reconfig_livgard_scanner() override;
    bool ensure_loaded() override;

    // The idle time-out's stop (and unload): none while a remediation holds the engine,
    // which would hold up the monitor, and every query it serves, until the repair ends.
    // False when it was left for the next time-out; `e` gets the stop's error.
    bool stop_when_idle(bool and_unload, std::error_code& e);

    // The monitor's steps of a start.
    std::error_code initialize_livgard();
    std::error_code start_livgard();
    std::uint16_t state() const;

    // The engine's callback (the address placed in the initialisation record).
    static std::uint8_t callback(std::uint16_t message, std::uint64_t parameter, void* data);

private:
    struct remediation_request {
        bool by_pid = false;
        std::uint32_t value = 0;
    };
    std::error_code perform_remediation_impl(remediation_request request, void* start_context, void* end_context);
    std::error_code stop_held();
    std::error_code run_setup_if_required();
    // A binding call counted against unload: null when nothing is loaded.
    class use;
    std::uint8_t on_message(std::uint16_t message, std::uint64_t parameter, void* data);
    bool deny_repair_pid(std::uint32_t pid);
    bool deny_repair_path(std::uint64_t type, const char16_t* name);

    livgard_repair_deps deps_;
    std::mutex config_mutex_;  // configuration, path updates, shutdown
    mutable std::mutex data_mutex_;
    livgard_settings settings_;
    std::u16string scanner_path_;
    // Exclusive for loading, unloading and state changes; shared for every other call.
    livgard_use_count uses_;
    livgard_scanner_module module_;
    std::unique_ptr<livgard_monitor> monitor_;

    std::mutex tracing_mutex_;
    tracing_complete_handler tracing_handler_;
    std::mutex detection_mutex_;
    detection_handler detection_handler_;
    std::mutex quarantine_mutex_;  // held for a whole remediation
    std::mutex quarantine_ops_mutex_;
    livgard_quarantine_ops quarantine_ops_;
    bool quarantine_enabled_ = false;
    std::uint32_t quarantine_id_ = 0;
    // The repair-complete event: set by the engine's end-of-remediation message.
    std::mutex repair_mutex_;
    std::condition_variable repair_cv_;
    bool repair_complete_ = false;
};

// The monitor: pending requests served by one thread that loads, initialises and starts
// the engine on demand and stops (or unloads) it after the idle time-out.
class livgard_monitor {
public:
    // ended: the process ended before its watch began.
    enum vq_state : std::int32_t { failed = 0, initialized = 1, started = 2, monitoring = 3, ended = 4 };

    explicit livgard_monitor(livgard_engine& scanner);
    ~livgard_monitor();
    bool initialize();
    // {} once watched; std::errc::no_such_process for a process that ended before its
    // watch began; livgard error 1100 for any other failure.
    std::error_code monitor_process(const livgard_process& process);
    bool livgard_static_notification();
    bool shutdown();
    bool enabled() const { return timeout_ms_ > 0; }

private:
    struct request {
        livgard_process process;
        std::uint32_t pid = 0;
        std::int64_t requested_ns = 0;
        std::int64_t deadline_ns = 0;
        std::promise<vq_state> answer;
    };
    bool queue(livgard_process process, std::uint32_t pid, std::future<vq_state>& out);
    void run();
    std::int64_t serve();
    void stop_livgard();

    livgard_engine& scanner_;
    std::mutex mutex_;
    std::thread thread_;
    std::condition_variable cv_;
    std::list<request> pending_;
    bool shutdown_ = false;
    std::int64_t timeout_ms_ = 0;
};

// Installs the behaviour scanner as the service's engine object, which the repair module
// asks for its remediations (called once by the service at start).
void install_behaviour_engine();

}  // namespace halvo
