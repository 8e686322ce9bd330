// The service's binding of the ransomware model library (hexward.dll): the verified load
// and its five entry points, the configuration the model starts with, the lent stealth
// I/O, the sensor rules that feed the model, and the model's callback, which names each
// scored file change and hands it to the detection handler and to remediation.
//
// One binding is the model object of the on-access seam (service/onaccess/hexward.h);
// install_ransomware_guard() puts its factory and the state object's into the seams.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "hexward/hexward_abi.h"
#include "host/fs/fd.h"
#include "host/win/types.h"
#include "service/behaviour/xrg_stealth_io.h"
#include "service/onaccess/hexward.h"

namespace halvo {

// ---- the sensor rules that feed the model ---------------------------------------------------

struct xrg_sensor_rules_config {
    hexward_on_file_event_fn on_file_event = nullptr;
    hexward_on_process_event_fn on_process_event = nullptr;
    std::u16string extensions;
    std::u16string folders;
};

// The sensor's rules for the model: they report watched processes' file writes, closes
// and process ends to the model's entry points.
class xrg_sensor_rules {
  public:
    virtual ~xrg_sensor_rules() = default;
    // `image_fd`: the image the process executes (lent for the call), or -1: its
    // /proc/<pid>/exe then. `pidfd`: the process as first seen (lent), or -1: one opened now.
    virtual void monitor_process(std::uint32_t process_id, const std::u16string& image_path, int image_fd,
                                 int pidfd) = 0;
    // A hand-over to come (hexward_model::expect_process): the process's writes are asked
    // about from now on and wait for monitor_process, a bounded time.
    virtual void expect_process(std::uint32_t process_id, int pidfd) = 0;
    // Deletes the rules: once it returns, no event reaches the model.
    virtual void disable_monitoring() = 0;
    virtual void disable_monitoring(std::uint32_t process_id) = 0;
    // The process's image hash as 64 hexadecimal digits; empty when it is not known.
    virtual std::u16string get_process_hash(std::uint32_t process_id, const std::u16string& image_path) = 0;
    // Whether the id still names the watched process first seen under it (its image may
    // have been renamed or deleted since).
    virtual bool is_pid_still_valid(std::uint32_t process_id) = 0;
    // A pidfd of the watched process taken when it was first seen (the caller's to close);
    // -1 when the id names no watched process. Acting through it never reaches a process
    // that took the id later.
    virtual int process_descriptor(std::uint32_t process_id) = 0;
    // The program a watched process belongs to: the hand-over that started its watch,
    // which its children inherit; 0 when not known. Never reused while the rules live.
    virtual std::uint64_t program_of(std::uint32_t process_id) = 0;
    // The running processes of the program `process_id` belongs to, each by a pidfd (the
    // caller's): the ones seen writing and every other one that inherited the watch. Only
    // the process itself when its program is not known; empty when it is not watched.
    virtual std::vector<std::pair<std::uint32_t, host::fs::UniqueFd>> program_processes(
        std::uint32_t process_id) = 0;
    // Whether a process of the program that the guard saw still runs.
    virtual bool is_program_running(std::uint64_t program) = 0;
};

using xrg_sensor_rules_factory = std::function<std::pair<std::error_code, std::unique_ptr<xrg_sensor_rules>>(
    const xrg_sensor_rules_config&)>;

// Replaces the rules' factory (empty: none, and the binding fails with ERROR_NOT_SUPPORTED);
// returns the previous one.
xrg_sensor_rules_factory set_xrg_sensor_rules_factory(xrg_sensor_rules_factory factory);

// ---- the loaded library ---------------------------------------------------------------------

// The library and its five entry points. Destroying it shuts the model down, then frees
// the library.
struct xrg_library {
    HMODULE module = nullptr;
    hexward_initialize_fn initialize = nullptr;
    hexward_shut_down_fn shut_down = nullptr;
    hexward_on_file_event_fn on_file_event = nullptr;
    hexward_on_process_event_fn on_process_event = nullptr;
    hexward_notify_event_fn notify_event = nullptr;

    xrg_library() = default;
    xrg_library(const xrg_library&) = delete;
    xrg_library& operator=(const xrg_library&) = delete;
    ~xrg_library();
};

struct xrg_load_parameters {
    std::u16string library_path;  // absolute
    std::u16string backup_folder;
    hexward::stealth_io_t* stealth_io = nullptr;
    void* context = nullptr;
    hexward_detection_fn callback = nullptr;
    std::uint32_t max_disk_usage_kb = 0;
    std::uint32_t max_disk_usage_percent = 0;
    hexward_disk_usage_fn on_disk_usage = nullptr;
    hexward_user_event_fn on_user_event = nullptr;
    hexward_error_fn on_error = nullptr;
    std::uint32_t model = 0;
};

// Loads the library verified, binds it and starts the model; a reported error otherwise
// ("load %s" Win32, "get functions from %s" generic 40, "hexward.dll::initialize" Win32).
std::pair<std::error_code, std::unique_ptr<xrg_library>> load_xrg_library(
    const xrg_load_parameters& parameters);

// ---- one enabled binding --------------------------------------------------------------------

class hexward_binding_details;

// What happens to a convicted change that has a backup (the alert, the restore and the
// quarantine). Runs on the model's callback thread.
using hexward_remediation =
    std::function<void(hexward_binding_details& binding, const hexward_detection_info& info)>;
hexward_remediation set_hexward_remediation(hexward_remediation remediation);

class hexward_binding_details final : public hexward_model {
  public:
    hexward_binding_details() = default;
    ~hexward_binding_details() override;
    hexward_binding_details(const hexward_binding_details&) = delete;
    hexward_binding_details& operator=(const hexward_binding_details&) = delete;

    std::error_code initialize(const hexward_settings& settings);
    // Stops the rules, waits until no callback runs (without a time-out: a callback may
    // wait for the user), then unloads the library. Runs once.
    void shut_down() override;
    void monitor_process(std::uint32_t process_id, const std::u16string& path, int image_fd, int pidfd) override;
    void expect_process(std::uint32_t process_id, int pidfd) override;

    // For remediation.
    hexward::stealth_io_t* stealth_io() const { return stealth_io_.get(); }
    std::mutex& alert_queue_mutex() { return alert_mutex_; }
    std::list<hexward_detection_info>& alert_queue() { return alert_queue_; }
    bool is_pid_still_valid(std::uint32_t process_id);
    // The watched process's pidfd (the caller's to close), -1 when there is none.
    int process_descriptor(std::uint32_t process_id);
    // The program's running processes (see xrg_sensor_rules::program_processes).
    std::vector<std::pair<std::uint32_t, host::fs::UniqueFd>> program_processes(std::uint32_t process_id);
    void force_detection(std::uint32_t process_id);
    // Tells the model the process ended (remediation stopped it): what it was writing is
    // judged now.
    void process_ended(std::uint32_t process_id);
    void stop_monitoring(std::uint32_t process_id);
    // The user's answer for the detection's process, kept while the binding runs (the
    // last 64): for its program when that is known (every process of it, also once it
    // ended: the files it changed before are judged when it closes them or ends), else
    // for the process by id and image hash, and then only a trust. Trusting drops the
    // kept backups of what it names.
    void remember_answer(const hexward_detection_info& info, std::int32_t action);
    std::optional<std::int32_t> answer_for(const hexward_detection_info& info);
    bool is_trusted(const hexward_detection_info& info);
    // The passed changes whose backups are kept while their program runs (one of its
    // changes may be convicted later, and then they are restored too), taken out for
    // remediation.
    std::vector<hexward_detection_info> take_kept(const hexward_detection_info& info);

    // The function in the model's configuration: forwards to the binding its context names.
    static void callback(const hexward_callback_info* info);

  private:
    void on_callback(const hexward_callback_info& info);
    // Deletes the kept backups of processes that ended.
    void drop_ended();
    void delete_backup(const std::u16string& path);

    std::unique_ptr<hexward::stealth_io_t> stealth_io_;
    std::unique_ptr<xrg_library> library_;
    std::unique_ptr<xrg_sensor_rules> rules_;
    std::function<void(const hexward_detection_info&)> on_detection_;
    std::mutex alert_mutex_;
    std::list<hexward_detection_info> alert_queue_;
    struct answer {
        hexward_detection_info subject;
        std::int32_t action;
    };
    std::list<answer> answers_;               // under alert_mutex_
    std::list<hexward_detection_info> kept_;  // under alert_mutex_
    std::mutex callback_mutex_;
    std::condition_variable callback_done_;
    std::uint32_t outstanding_ = 0;
    bool shut_down_ = false;
};

// Whether two detections are of one watched process for the user's answer: of one program
// when either's is known, else of one process id with one image hash.
bool same_subject(const hexward_detection_info& a, const hexward_detection_info& b);
// Whether two detections wait for one alert: of one image hash, or of one program.
bool folds_with(const hexward_detection_info& a, const hexward_detection_info& b);

// The model factory of the seam: a new binding, initialised.
std::pair<std::error_code, std::unique_ptr<hexward_model>> make_hexward_model(
    const hexward_settings& settings);

// The model's short name: "PLS", "BSF" or "unknown".
const char16_t* model_short_name(std::uint32_t model);

// Installs the binding's and the state object's factories into the on-access seams.
void install_ransomware_guard();

}  // namespace halvo
