// Trace sessions and the enable state of providers, kept in files of the trace folder
// of one user. Every process reads only its own effective user's folder, so a user can
// trace their own programs and never the service's (root's folder is root's alone),
// and no process writes into a file another user can write.
//
// Layout of the trace folder:
//   .lock                    held (flock) while a session is started or stopped
//   sessions/<name>.session  a running session: its logger id, capacity and providers
//   sessions/<name>.htr      its ring file (ring.h); kept after the session stops
//   providers/{GUID}         one line per session that enables the provider
// Files are replaced whole (written aside, then renamed), so readers never see half a
// file; providers learn of changes through inotify on providers/ (and a periodic look).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/win/guid.h"
#include "host/win/types.h"

namespace host::trace {

// The effective user's trace folder:
//  - root: <HALVO_ROOT>/run/halvo/trace;
//  - others: $XDG_RUNTIME_DIR/halvo/trace when XDG_RUNTIME_DIR is an absolute folder
//    owned by the user that nobody else may write, else <home>/.cache/halvo/trace
//    ($HOME, else the passwd entry).
std::filesystem::path trace_dir();

// Creates the trace folder (and sessions/, providers/) when missing, mode 0700 (missing
// parents 0755), and checks that each is a real folder owned by the effective user that
// nobody else may write. Returns a Win32 code; ERROR_ACCESS_DENIED for a folder that
// fails the check.
DWORD prepare_trace_dir(const std::filesystem::path& dir);
// The same check on a folder that is there, making nothing: ERROR_PATH_NOT_FOUND while
// the trace folder (or one of its two) is missing. A provider registering only looks:
// a process that nobody traces writes nothing under its user's home.
DWORD check_trace_dir(const std::filesystem::path& dir);

struct ProviderEnable {
    GUID provider{};
    std::uint8_t level = 0;        // 0: every level
    std::uint64_t any = 0;         // match-any keywords (classic providers: the enable flags)
    std::uint64_t all = 0;         // match-all keywords
};

struct SessionInfo {
    std::string name;
    std::uint16_t id = 0;  // logger id, 1..65535, unique among running sessions
    std::uint64_t capacity = 0;
    std::vector<ProviderEnable> providers;
    std::filesystem::path ring;
};

// Names are 1 to 63 characters of A-Z a-z 0-9 . _ - and do not start with a dot.
bool valid_session_name(std::string_view name);
std::filesystem::path ring_path(const std::filesystem::path& dir, std::string_view name);

// Starts a session (a new ring of `capacity` bytes, 0 for the default) or, for a
// running one, enables one more provider or changes the level and keywords of one it
// enables. Win32 code: ERROR_INVALID_NAME for a bad name, ERROR_INVALID_PARAMETER for a
// bad capacity, ERROR_NO_MORE_ITEMS when 65535 sessions run.
DWORD start_session(const std::filesystem::path& dir, std::string_view name, const ProviderEnable& p,
                    std::uint64_t capacity = 0, SessionInfo* out = nullptr);
// Disables one provider of a running session (the session keeps running).
DWORD disable_provider(const std::filesystem::path& dir, std::string_view name, const GUID& provider);
// Stops a session: its providers are disabled and its session file goes; the ring file
// stays for reading. ERROR_NOT_FOUND for a session that does not run.
DWORD stop_session(const std::filesystem::path& dir, std::string_view name);
std::vector<SessionInfo> list_sessions(const std::filesystem::path& dir);
std::optional<SessionInfo> find_session(const std::filesystem::path& dir, std::string_view name);

// What providers read: the sessions enabling one provider (bad lines are skipped).
struct SessionEnable {
    std::uint16_t id = 0;
    std::string session;
    std::uint8_t level = 0;
    std::uint64_t any = 0, all = 0;
    friend bool operator==(const SessionEnable&, const SessionEnable&) = default;
};
std::vector<SessionEnable> read_provider_state(const std::filesystem::path& dir, const GUID& provider);

}  // namespace host::trace
