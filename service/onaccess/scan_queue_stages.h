// What the scan queue's stage files share: small helpers of the flow and the senders the
// queue's registrations set. Not for use outside the scan queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/fs/stat.h"
#include "service/Utils/telemetry.h"
#include "service/onaccess/scan_queue.h"

namespace halvo {

// Per scanner kind: the calls it has on the runner, and how many of those were abandoned
// past their time-out. Shared with the calls, which may end after the queue is gone.
struct ScanQueue::slot_table {
    struct count {
        std::uint32_t in_flight = 0;
        std::uint32_t hung = 0;
    };
    // One call's claim on a slot.
    struct claim {
        bool done = false;       // the call returned and gave its slot back
        bool abandoned = false;  // counted in `hung`
    };
    std::mutex mutex;
    std::condition_variable freed;
    std::map<scanner_type, count> counts;
};

// A scan started ahead of its selection: its answer is held until a file job selects the
// scanner (then it goes in its turn as any answer), and dropped when the job ends without
// it (in turn it would never have run).
struct ScanQueue::held_scan {
    enum class state { running, done, taken, dropped };
    std::mutex mutex;
    state now = state::running;
    IFileScanner::ahead_delivery delivery;    // done: what delivers its answer
    std::shared_ptr<IFileSensorEvent> taker;  // taken: the file job's event
};

struct ScanQueue::scanner_call {
    scanner_type kind{};
    std::int64_t timeout = 0;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<slot_table> slots;
    bool refused = false;
    std::shared_ptr<held_scan> held;  // started ahead of its selection, not yet taken
    std::shared_ptr<slot_table::claim> claim;
    scanner_job_runner::ticket ticket;
};

// A program start's scan of its image, until the image's file job takes it.
struct ScanQueue::held_image {
    host::fs::FileIdentity identity;  // the image as the start found it
    std::chrono::steady_clock::time_point started;
    std::unique_ptr<scanner_call> call;
};

}  // namespace halvo

namespace halvo::scan_queue_stage {

inline bool is_on_demand(const IFileSensorEvent& e) { return e.GetSource() == 1; }

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The answer or give-up of `bits` waits for its turn (with the run state's lock).
bool before_its_turn(const scan_run_state& st, std::uint64_t bits);

std::atomic<reboot_required_sender>& reboot_sender();
std::atomic<detection_analytics_sender>& analytics_sender();

// Telemetry reports, through the hooks when set, else the telemetry component.
void report_scan_error(const scan_queue_hooks& h, telemetry_component c, telemetry_reason r, std::uint32_t code);
void report_state_error(const scan_queue_hooks& h, telemetry_component c, telemetry_reason r, std::uint32_t code);
void report_state(const scan_queue_hooks& h, telemetry_component c, telemetry_reason r);

}  // namespace halvo::scan_queue_stage
