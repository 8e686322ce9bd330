// What the service control manager stand-in adds to the Win32 calls: where its files
// live, and the service host's start profile kept beside the Windows start type.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/services/services.h"

namespace host::services {

// The control socket of a running service: <run-time folder>/services/<name>.sock
// (ASCII letters, digits, '.', '-' and '_' lower-cased; any other name by its hash).
// Empty when the path would not fit a socket address.
std::filesystem::path control_socket_path(std::u16string_view service_name);
// Where unit files go: $HALVO_SYSTEMD_UNIT_DIR when set (written whether or not systemd
// runs, for tests), else /etc/systemd/system when /run/systemd/system exists; none
// otherwise.
std::optional<std::filesystem::path> unit_dir();
// The unit file of a service name.
std::filesystem::path unit_file(const std::filesystem::path& dir, std::u16string_view service_name);

// The platform's engine service "vyrcore" as the platform installs it, unless a record of
// that name exists: the program <install>/vyrcore, which holds <run>/vyrcore.lock while it
// runs, started automatically (start profile 11). A Win32 code.
DWORD ensure_engine_service_record();

// "SERVICE_STOPPED" ... "SERVICE_PAUSED", else "UNKNOWN".
const char* state_name(DWORD state);

// How long StartServiceW waits for the program to serve its control socket (30 s;
// HALVO_SERVICE_START_TIMEOUT_MS changes it).
int start_timeout_ms();
// How long a stop control waits for the service's process to end before it answers
// SERVICE_STOP_PENDING (20 s; HALVO_SERVICE_STOP_TIMEOUT_MS changes it).
int stop_timeout_ms();

}  // namespace host::services

// The service host's start profile (11..14) kept in the record ("ZhsStartupProfile");
// SERVICE_CHANGE_CONFIG or SERVICE_QUERY_CONFIG access as for the Win32 calls; reading a
// record without one gives ERROR_FILE_NOT_FOUND.
extern "C" BOOL HalvoSetServiceStartupProfile(SC_HANDLE service, DWORD profile);
extern "C" BOOL HalvoGetServiceStartupProfile(SC_HANDLE service, DWORD* profile);

// A service whose program does not serve a control socket but holds a lock on a file of
// the run-time folder while it runs (the platform's engine service, vyrcore, holds
// "vyrcore.lock"): kept in the record ("HalvoLockFile", a file name without folders).
// The service runs while some process holds a lock on that file (root's or the caller's
// own file); a stop control is SIGTERM to the holder; StartServiceW returns once the lock
// is held. SERVICE_CHANGE_CONFIG access; an empty name makes it a plain service again.
extern "C" BOOL HalvoSetServiceLockFile(SC_HANDLE service, LPCWSTR file_name);
