// The ransomware model's own client of the access-control sensor: a point product of
// its own ("XRG") whose policy reports, for processes marked with its process state,
// writes (asked before the first byte), closes after writing in the watched folders and
// extensions, and process ends. It turns them into the model's file and process events,
// keeps the watched processes (xrg_process_cache) and leaves validly signed images
// unwatched.
//
// The policy is built on the first watched process, and again on the next one after a
// session logon (users' folders may have appeared).
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "host/dwta/dwta.h"
#include "host/sensor/pyx_control.h"
#include "service/Utils/window_message_monitor.h"
#include "service/behaviour/hexward_binding.h"
#include "service/behaviour/xrg_lists.h"
#include "service/behaviour/xrg_process_cache.h"
#include "service/onaccess/file_sensor.h"

namespace halvo {
class session_monitor;
}

namespace halvo::xrg_pyx_sensor {

// The point product, its policy and rules.
inline constexpr GUID kProductId = {0x7DAD4382, 0xD000, 0x4DFC, {0x92, 0x39, 0xDE, 0x8D, 0xDD, 0x65, 0x6D, 0x51}};
inline constexpr GUID kPolicyId = {0x3F6A0053, 0x698A, 0x4A03, {0xBE, 0x76, 0x54, 0xED, 0x25, 0xEC, 0x1F, 0xA1}};
inline constexpr GUID kWriteRuleId = {0x60657D98, 0xD791, 0x40D0, {0x9F, 0x9A, 0xF2, 0x42, 0x04, 0xB9, 0x2B, 0x5F}};
inline constexpr GUID kCleanupRuleId = {0x5765C678, 0xFCFA, 0x475B, {0x9F, 0xD8, 0xDA, 0x61, 0xC8, 0x5D, 0x3E, 0x4C}};
inline constexpr GUID kProcessRuleId = {0x4CB105E2, 0xBF4B, 0x4CDD, {0x86, 0x3E, 0xC6, 0x30, 0xED, 0x63, 0xCA, 0xDB}};
inline constexpr char16_t kProcessStateName[] = u"XRG_MONITOR_PROCESS_STATE";
// How long a write of an expected process waits for its hand-over.
inline constexpr std::chrono::milliseconds kHandOverWait{2000};

// Where the object reaches outside: the trust library and the session monitor (tests
// give their own; empty members take the service's).
struct dependencies {
    std::function<std::optional<std::u16string>(const std::u16string& image_path)> image_hash;
    // The image a process executes, judged through its descriptor: `image_path` only
    // locates a detached signature beside it.
    std::function<std::optional<std::u16string>(int image_fd)> image_fd_hash;
    std::function<bool(int image_fd, const std::u16string& image_path)> is_signed;
    xrg::list_sources lists;
    bool watch_sessions = true;
};

class details final : public xrg_sensor_rules {
  public:
    explicit details(dependencies deps = {});
    ~details() override;
    details(const details&) = delete;
    details& operator=(const details&) = delete;

    std::error_code init(const xrg_sensor_rules_config& config);

    void monitor_process(std::uint32_t process_id, const std::u16string& image_path, int image_fd,
                         int pidfd) override;
    // The process carries a program's tag at once, marked as waiting for its hand-over:
    // its writes are asked about and wait (kHandOverWait at most) until monitor() settles
    // the program (watched, or not: then they go on unreported).
    void expect_process(std::uint32_t process_id, int pidfd) override;
    // `image_fd` -1: the process's /proc/<pid>/exe, opened now. `pidfd` -1: one opened now.
    // A process that ended first, or a pidfd of another process, is not watched.
    std::error_code monitor(std::uint32_t process_id, const std::u16string& image_path, int image_fd,
                            int pidfd = -1);
    void disable_monitoring() override;
    void disable_monitoring(std::uint32_t process_id) override;
    std::u16string get_process_hash(std::uint32_t process_id, const std::u16string& image_path) override;
    // The cached process (creation time), whose pidfd taken at first sight still names a
    // running process.
    bool is_pid_still_valid(std::uint32_t process_id) override;
    int process_descriptor(std::uint32_t process_id) override;
    std::uint64_t program_of(std::uint32_t process_id) override;
    // The program's cached processes, then every process whose watch carries the
    // program's tag (a pidfd taken, then the tag read again: a reused id is not taken).
    std::vector<std::pair<std::uint32_t, host::fs::UniqueFd>> program_processes(std::uint32_t process_id) override;
    bool is_program_running(std::uint64_t program) override;

    // The sensor's calls (on its reporter threads).
    void report(IPyxEvent* event);
    void ask(IPyxEvent* event, DWORD* answer);
    // A session change (5: logon).
    void on_session_change(std::uint32_t session_id, std::uint32_t change);

  private:
    struct program {
        std::optional<std::u16string> hash;
        xrg::image_identity image;
    };
    std::error_code create_rules();
    void file_event(IPyxEvent& event);
    // A process seen writing that inherited a program's watch joins the cache (its pidfd,
    // its image's identity; the program's hash when it runs the program's image).
    void adopt(std::uint32_t process_id, const std::u16string& image_path);
    std::optional<std::u16string> hash_image(int image_fd, const std::u16string& image_path);
    // Waits while the process's program waits for its hand-over; whether its events go to
    // the model (false: the hand-over left it unwatched).
    bool await_hand_over(std::uint32_t process_id);
    // Ends a pending hand-over of the program: watched, or not (`dropped`).
    void settle(std::uint64_t tag, bool dropped);
    // The process's watch tag as the sensor holds it now; 0 when none.
    std::uint64_t tag_of(std::uint32_t process_id);

    dependencies deps_;
    std::unique_ptr<pyx_control> control_;
    std::shared_ptr<::PyxEventReporter> reporter_;
    std::unique_ptr<hexward::stealth_io_t> stealth_io_;
    hexward_on_file_event_fn on_file_event_ = nullptr;
    hexward_on_process_event_fn on_process_event_ = nullptr;
    xrg::process_cache cache_;
    std::mutex programs_mutex_;
    std::uint64_t last_program_ = 0;            // under programs_mutex_
    std::map<std::uint64_t, program> programs_;  // by tag, under programs_mutex_
    std::set<std::uint64_t> pending_, dropped_;  // tags, under programs_mutex_
    std::map<std::uint32_t, std::uint64_t> expected_;  // hand-overs to come, under programs_mutex_
    std::condition_variable settled_;
    std::u16string extensions_, folders_;
    std::mutex rules_mutex_;
    bool rules_created_ = false;
    bool logon_seen_ = true;
    std::shared_ptr<session_monitor> sessions_;
    experimental::Keelbase::subscription session_subscription_;
};

// The factory VyrAVSvc installs (set_xrg_sensor_rules_factory).
std::pair<std::error_code, std::unique_ptr<xrg_sensor_rules>> make(const xrg_sensor_rules_config& config);

}  // namespace halvo::xrg_pyx_sensor
