// What the service does with a change the ransomware model convicted and backed up: every
// running process of the changing program (the hand-over and every process that inherited
// its watch, each by its pidfd) is suspended, the user is asked (quarantine, trust, or the
// default when the alert times out; an answer is kept a second per image hash and for the
// program as long as the binding runs, and detections of one hash or one program wait for
// one alert), then the program's processes are stopped or resumed, the encrypted file
// quarantined and its earlier content restored.
//
// A backup is the only copy of the user's file: it is deleted only once the restore is
// in place, on "trust" (the change is the user's), when it is empty (nothing to give
// back), or once a failed restore left it in the quarantine under the file's path. A restore goes to a temporary beside the file, is checked for size and renamed
// over the file, so a failed one leaves the file as the process left it; the file comes
// back with its owner, group and permission bits, which its backup keeps.
//
// The program's image is quarantined as the process runs it: opened while the guard holds
// the process, kept from that descriptor and deleted only while its path names it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "hexward/hexward_abi.h"
#include "service/Utils/result.h"
#include "service/behaviour/hexward_binding.h"

namespace RIRidudaScan {
class RIRidudaScanInterface;
}

namespace halvo {
class scan_logger;
class yss_security_history_logger;
}  // namespace halvo

namespace halvo::xrg_remediation {

enum action : std::int32_t { default_action = 0, quarantine = 1, trust = 2 };

// What a detection's handling does to its files (the argument of quarantine_detection;
// the program's processes are stopped once for all of its detections).
inline constexpr std::uint32_t kQuarantineImage = 0x02;
inline constexpr std::uint32_t kQuarantineFile = 0x04;
inline constexpr std::uint32_t kRestore = 0x08;
inline constexpr std::uint32_t kHistory = 0x10;

// A backup of no bytes: nothing to restore (ERROR_BAD_LENGTH).
inline constexpr std::uint32_t kEmptyBackup = 24;

// Copies `backup` (read through `io`) over `target`: into a temporary made in the target's
// folder, which is held (opened as host::fs::open_user_parent opens it: no link on the
// way while acting as root), checked for the backup's size, given the backup's owner,
// group and permission bits (never set-id bits), then renamed over the target's name in
// that folder. 0; kEmptyBackup for an empty backup; else the failing step's Win32 code (a
// read that gives no bytes before the end: ERROR_HANDLE_EOF; a link on the way:
// ERROR_CANT_RESOLVE_FILENAME), and the target is as it was.
std::uint32_t restore_file(hexward::stealth_io_t& io, const std::u16string& backup, const std::u16string& target);

// Deletes the file if it exists: plainly, then through `io`, else at the next start.
std::error_code delete_file_if_exists(const std::u16string& path, hexward::stealth_io_t& io);

// Where remediation reaches outside the binding; empty members take the service's own.
struct dependencies {
    std::function<result<std::int32_t>(std::u16string_view program, std::u16string_view file)> alert;
    RIRidudaScan::RIRidudaScanInterface* engine = nullptr;
    std::function<void(std::uint32_t pid)> suspend, resume, terminate;
    // Trusts an image by its digest, for the guard.
    std::function<std::error_code(std::u16string_view sha256)> add_trust;
    std::function<std::shared_ptr<yss_security_history_logger>()> history;
    std::function<std::shared_ptr<scan_logger>(std::uint32_t kind)> scan_log;
};

// The remediation the binding runs on the model's callback thread.
void handle_detection(hexward_binding_details& binding, const hexward_detection_info& info,
                      const dependencies& deps = {});

// Forgets every kept answer (tests).
void clear_action_cache();

}  // namespace halvo::xrg_remediation
