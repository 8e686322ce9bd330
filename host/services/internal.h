// Shared inside host/services: the service record, the control socket's frames, the
// unit file writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/services/services.h"
#include "host/services/stand_in.h"

namespace host::services::detail {

inline constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";

// What a service record holds (the Windows value names in the registry).
struct Record {
    std::u16string name;  // as created
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    DWORD start = SERVICE_DEMAND_START;
    DWORD error_control = SERVICE_ERROR_NORMAL;
    std::u16string image_path;
    std::u16string display_name;
    std::vector<std::u16string> depends;
    std::u16string object_name = u"LocalSystem";
    std::u16string description;
    DWORD reset_period = 0;            // seconds
    std::vector<SC_ACTION> actions;    // failure actions
    std::optional<DWORD> profile;      // the service host's start profile
    std::u16string lock_file;          // held while a program without a control socket runs
    bool delete_pending = false;
};

// As root, carries out the moves held until a reboot (host/fs) before a service starts:
// entries of earlier boots once, those of the running boot wait.
void apply_moves_held_for_reboot();

// Reads the record (ERROR_SERVICE_DOES_NOT_EXIST when absent), writes it whole.
DWORD read_record(std::u16string_view name, Record& out);
DWORD write_record(const Record& r);
DWORD delete_record(std::u16string_view name);

// Control socket frames (SOCK_SEQPACKET, one request and one answer per connection).
inline constexpr std::uint32_t kControlMagic = 0x43565348;  // "HSVC"
inline constexpr std::uint32_t kOpQuery = 1;
inline constexpr std::uint32_t kOpControl = 2;
struct ControlRequest {
    std::uint32_t magic;
    std::uint32_t op;
    std::uint32_t control;
    std::uint32_t reserved;
};
static_assert(sizeof(ControlRequest) == 16);
struct ControlReply {
    std::uint32_t magic;
    std::uint32_t result;  // Win32 code of the request
    SERVICE_STATUS_PROCESS status;
    std::uint32_t reserved;
};
static_assert(sizeof(ControlReply) == 48);

// Asks the running service; ERROR_SERVICE_NOT_ACTIVE when nobody serves the socket.
DWORD call_service(std::u16string_view name, const ControlRequest& req, ControlReply& reply, int timeout_ms);

// The process holding a lock on a record's lock file (0: none, or no lock file); a
// file that is not root's or the caller's own counts as not held.
pid_t lock_holder(const Record& r);
// The exit codes a program holding its lock file notes on the file's second line
// ("exit <win32> <service code>"), for a status that reports an error it runs with; 0 and 0
// when it notes none (or the file cannot be read).
void lock_exit_codes(const Record& r, DWORD& win32, DWORD& specific);

// Writes or removes the unit file when units are written (unit_dir()).
void write_unit(const Record& r);
void remove_unit(std::u16string_view name);
// The unit's text (tests read it through the file).
std::string unit_text(const Record& r);

// The file name (without extension) of a service's socket and unit.
std::string file_base(std::u16string_view name);

// Windows command-line splitting (CommandLineToArgvW's rules).
std::vector<std::u16string> split_command_line(std::u16string_view line);

}  // namespace host::services::detail
