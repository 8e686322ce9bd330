// The scanner behind the provider object: one per calling thread. It hands a file path
// or a copy of a buffer to the service's on-demand scan server (CoQvObODS), waits a
// bounded time and turns the answer into an AMSI result. It never blocks content because
// the service is out of reach.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "host/amsi/interfaces.h"
#include "service/ods_com/ods_interfaces.h"

namespace halvo {

enum class plugin_scan_outcome : std::uint8_t { clean = 0, detected = 1, gone_after_timeout = 2, not_scanned = 4 };

struct plugin_scan_result {
    std::uint32_t result = AMSI_RESULT_NOT_DETECTED;
    plugin_scan_outcome outcome = plugin_scan_outcome::not_scanned;
    // The server's refusal of a file request (it could not open the file for the caller,
    // say): its HRESULT; S_OK when it did not refuse. Not set for trouble reaching it.
    HRESULT refused = S_OK;
};

class plugin_scanner_if {
public:
    virtual bool can_scan() = 0;
    virtual plugin_scan_result scan_file_by_path(const char16_t* path, std::uint64_t target_info,
                                                 const char16_t* host_app, const char16_t* original_url) = 0;
    virtual plugin_scan_result scan_file_from_ole(void* storage) = 0;
    // The content is read through the stream (never past what it holds); the address is
    // only named in the log.
    virtual plugin_scan_result scan_memory(IAmsiStream* content, const void* content_address,
                                           std::uint64_t content_size, std::uint64_t target_info,
                                           std::uint64_t session, const char16_t* app_name) = 0;
    virtual ~plugin_scanner_if() = default;
};

// The calling thread's scanner, made on its first call, destroyed when the thread ends.
plugin_scanner_if& get_thread_scanner();

// Whether real-time scanning is on; true when the state object cannot be asked.
bool is_rts_enabled();

// A reputation the server answered, as the provider answers it: 1 to 15 detected; 0
// (nothing judged, or a request the server skipped) not detected; any other clean.
plugin_scan_result map_reputation(std::uint64_t reputation);
// What the server's failure to queue a file request means: its refusal (the result
// carries it) unless the call never reached it (a dead proxy, an RPC failure or time-out)
// or the server was saturated (E_ACCESSDENIED, its pending limit).
plugin_scan_result file_request_failed(HRESULT hr);
// The Office check's answer: S_OK for a clean file; E_FAIL for a detection or a file that
// vanished while its scan timed out; the refusal's error (never E_FAIL, which reads as a
// detection) for a file the server would not scan; S_OK while the server is out of reach.
HRESULT office_answer(const plugin_scan_result& r);
// The name of a reputation for log lines.
const char* reputation_value_name(std::uint32_t reputation);

// The address with any "user:password@" of its authority dropped, for log lines.
std::u16string url_for_log(const char16_t* url);

// The most bytes of a buffer handed to the server: the server scans only the first part
// of a buffer (1 MiB by default), and one call between processes carries at most 64 MiB.
inline constexpr std::uint64_t kMaxCopiedBytes = 64ull << 20;
// After a failure to reach the server or the state object, how long a thread waits
// before it tries again.
inline constexpr std::chrono::seconds kRetryInterval{3};

struct process_names {
    std::u16string calling;
    std::u16string parent;
};
// The executable names of this process and its parent, found once per process.
const process_names& current_process_names();
// Walks a process snapshot: (pid, parent pid, executable name) until the callback answers
// false. 0 when the walk ended normally, else the Win32 error.
DWORD enumerate_running_processes(const std::function<bool(DWORD, DWORD, const std::u16string&)>& callback);
process_names find_process_names(DWORD pid);

}  // namespace halvo
