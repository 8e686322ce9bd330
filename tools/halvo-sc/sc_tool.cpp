/*
 * Carries out one service command against the service manager and prints the answer in aligned
 * columns. run checks the arguments before it opens anything, chooses the access rights from the
 * command, then opens the manager and the service in handles that close themselves on every
 * return. The status commands share one SERVICE_STATUS_PROCESS and one printing function, while qc
 * reads the configuration into a buffer of its own. A failed call goes through failed, which
 * prints the Win32 code and hands it back as the result.
 */
#include "tools/halvo-sc/sc_tool.h"

#include <chrono>
#include <cstdio>
#include <ostream>
#include <thread>

#include "host/path/drives.h"
#include "host/services/internal.h"
#include "host/services/services.h"
#include "host/services/stand_in.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace halvo::sc {
namespace sc_tool_cpp {

const char* kUsage =
    "usage: halvo-sc query <service>\n"
    "       halvo-sc qc <service>\n"
    "       halvo-sc start <service>\n"
    "       halvo-sc stop <service>\n";

std::string hex(DWORD v) {
    // The longest result is 0x, eight digits and the closing zero, 11 characters in all. Example:
    // 1062 gives 0x426.
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

const char* type_name(DWORD t) {
    // The interactive flag is a modifier on top of the type, so it is masked out before the
    // comparison: 0x110 is looked up as 0x10 and gives WIN32_OWN_PROCESS.
    switch (t & ~SERVICE_INTERACTIVE_PROCESS) {
        case SERVICE_WIN32_OWN_PROCESS: return "WIN32_OWN_PROCESS";
        case SERVICE_WIN32_SHARE_PROCESS: return "WIN32_SHARE_PROCESS";
        default: return "UNKNOWN";
    }
}

const char* start_name(DWORD s) {
    switch (s) {
        case SERVICE_AUTO_START: return "AUTO_START";
        case SERVICE_DEMAND_START: return "DEMAND_START";
        case SERVICE_DISABLED: return "DISABLED";
        default: return "UNKNOWN";
    }
}

std::string state_text(DWORD s) {
    std::string n = host::services::state_name(s);
    // Cuts the eight characters of the prefix, so SERVICE_RUNNING becomes RUNNING; a name without
    // it passes unchanged.
    if (n.starts_with("SERVICE_")) n = n.substr(8);
    return n;
}

// Each of the three bits yields a word whether set or not, so a mask of 0 reads NOT_STOPPABLE,
// NOT_PAUSABLE, IGNORES_SHUTDOWN.
std::string accepts(DWORD a) {
    std::string t = (a & SERVICE_ACCEPT_STOP) ? "STOPPABLE" : "NOT_STOPPABLE";
    t += (a & SERVICE_ACCEPT_PAUSE_CONTINUE) ? ", PAUSABLE" : ", NOT_PAUSABLE";
    t += (a & SERVICE_ACCEPT_SHUTDOWN) ? ", ACCEPTS_SHUTDOWN" : ", IGNORES_SHUTDOWN";
    return t;
}

// Writes to the normal output, not to the error stream. The full code is returned, but a Linux
// exit status keeps just the low eight bits: 1060 leaves the process as 36.
int failed(std::ostream& out, const char* call, DWORD e) {
    out << "[SC] " << call << " FAILED " << e << ":\n\n" << host::win::win32_message(e) << "\n\n";
    return static_cast<int>(e);
}

void print_status(std::ostream& out, const std::string& name, const SERVICE_STATUS_PROCESS& st) {
    out << "\nSERVICE_NAME: " << name << "\n";
    // std::hex stays in force on the stream until std::dec; without the switch back, the state,
    // the exit codes and the PID below would come out in hexadecimal too.
    out << "        TYPE               : " << std::hex << st.dwServiceType << std::dec << "  "
        << type_name(st.dwServiceType) << "\n";
    out << "        STATE              : " << st.dwCurrentState << "  " << state_text(st.dwCurrentState) << "\n";
    out << "                                (" << accepts(st.dwControlsAccepted) << ")\n";
    out << "        WIN32_EXIT_CODE    : " << st.dwWin32ExitCode << "  (" << hex(st.dwWin32ExitCode) << ")\n";
    out << "        SERVICE_EXIT_CODE  : " << st.dwServiceSpecificExitCode << "  ("
        << hex(st.dwServiceSpecificExitCode) << ")\n";
    out << "        CHECKPOINT         : " << hex(st.dwCheckPoint) << "\n";
    out << "        WAIT_HINT          : " << hex(st.dwWaitHint) << "\n";
    out << "        PID                : " << st.dwProcessId << "\n";
}

// People see Linux paths: the program of a command line is shown through the drive map.
std::string linux_command(const std::u16string& image) {
    auto args = host::services::detail::split_command_line(image);
    std::string text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string a = host::text::to_utf8(args[i]);
        // Only the program, the first argument, is translated. One that begins with a slash is
        // taken as a Linux path already, and one the drive map cannot translate stays as it was.
        if (i == 0 && !a.starts_with('/')) {
            std::error_code ec;
            auto lp = host::path::to_linux(host::WinPath(args[0]), ec);
            if (!ec) a = lp.str();
        }
        // Splitting removed the quotes, so they are put back where an argument has blanks or is
        // empty; otherwise its borders could not be seen in the joined text.
        if (a.find_first_of(" \t") != std::string::npos || a.empty()) a = "\"" + a + "\"";
        text += (i ? " " : "") + a;
    }
    return text;
}

// Owns one service handle and closes it at the end of the scope; null, from a failed open, is
// skipped. Do not copy it: both copies would close the same handle.
struct Handle {
    SC_HANDLE h;
    ~Handle() {
        if (h) CloseServiceHandle(h);
    }
};

}  // namespace sc_tool_cpp

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool* root_likely) {
    // Set first, so that the returns below which do not touch it, usage errors among them, report
    // false.
    if (root_likely) *root_likely = false;
    using namespace sc_tool_cpp;
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
        out << kUsage;
        return 0;
    }
    if (args.size() != 2) {
        err << kUsage;
        return static_cast<int>(ERROR_INVALID_PARAMETER);
    }
    const std::string& cmd = args[0];
    std::u16string name = host::text::to_utf16(args[1]);
    // The rights follow the command. start includes the right to query because it reads the status
    // back after StartServiceW.
    DWORD access = 0;
    if (cmd == "query") access = SERVICE_QUERY_STATUS;
    else if (cmd == "qc") access = SERVICE_QUERY_CONFIG;
    else if (cmd == "start") access = SERVICE_START | SERVICE_QUERY_STATUS;
    else if (cmd == "stop") access = SERVICE_STOP | SERVICE_QUERY_STATUS;
    else {
        err << kUsage;
        return static_cast<int>(ERROR_INVALID_PARAMETER);
    }
    Handle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!scm.h) {
        if (root_likely) *root_likely = true;
        return failed(out, "OpenSCManager", GetLastError());
    }
    // Declared after scm and therefore destroyed before it: the service handle closes first, then
    // the manager's.
    Handle svc{OpenServiceW(scm.h, name.c_str(), access)};
    if (!svc.h) {
        const DWORD e = GetLastError();
        // A service this root does not know: the tool may be looking in the wrong root.
        if (root_likely) *root_likely = e == ERROR_SERVICE_DOES_NOT_EXIST;
        return failed(out, "OpenService", e);
    }

    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    auto query = [&] {
        return QueryServiceStatusEx(svc.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed);
    };
    if (cmd == "query") {
        if (!query()) return failed(out, "QueryServiceStatusEx", GetLastError());
        print_status(out, args[1], st);
        return 0;
    }
    if (cmd == "qc") {
        // This call has no buffer and is there just to learn the size. If it leaves needed at 0,
        // the buffer gets the size of the bare structure and the second call reports the real
        // error.
        QueryServiceConfigW(svc.h, nullptr, 0, &needed);
        std::vector<BYTE> buf(needed ? needed : sizeof(QUERY_SERVICE_CONFIGW));
        // The strings c points to lie in the same buffer as the structure, so buf has to live
        // until the last line is printed.
        auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
        if (!QueryServiceConfigW(svc.h, c, static_cast<DWORD>(buf.size()), &needed))
            return failed(out, "QueryServiceConfig", GetLastError());
        out << "[SC] QueryServiceConfig SUCCESS\n\nSERVICE_NAME: " << args[1] << "\n";
        out << "        TYPE               : " << std::hex << c->dwServiceType << std::dec << "  "
            << type_name(c->dwServiceType) << "\n";
        out << "        START_TYPE         : " << c->dwStartType << "   " << start_name(c->dwStartType) << "\n";
        out << "        ERROR_CONTROL      : " << c->dwErrorControl << "   "
            << (c->dwErrorControl == 0 ? "IGNORE" : "NORMAL") << "\n";
        out << "        BINARY_PATH_NAME   : " << linux_command(c->lpBinaryPathName) << "\n";
        out << "        DISPLAY_NAME       : " << host::text::to_utf8(c->lpDisplayName) << "\n";
        out << "        DEPENDENCIES       : ";
        bool first = true;
        // The list is a run of zero-terminated strings closed by an empty one. For a, zero, b,
        // zero, zero, p steps from a to b and then to the empty string, which ends the loop; a
        // null or empty list prints no name.
        for (const char16_t* p = c->lpDependencies; p && *p; p += host::text::wcslen16(p) + 1) {
            out << (first ? "" : "\n                           : ") << host::text::to_utf8(p);
            first = false;
        }
        out << "\n        SERVICE_START_NAME : " << host::text::to_utf8(c->lpServiceStartName) << "\n";
        return 0;
    }
    if (cmd == "start") {
        if (!StartServiceW(svc.h, 0, nullptr)) {
            // Kept before query() runs, which may change the last error; what is reported is why
            // the start failed.
            const DWORD e = GetLastError();
            // Running already is what the user asked for, not a failure of the command: an
            // engine a service keeps is started again by that service after a stop.
            if (e != ERROR_SERVICE_ALREADY_RUNNING || !query() || st.dwCurrentState != SERVICE_RUNNING)
                return failed(out, "StartService", e);
            host::services::detail::Record r;
            // A record that names a lock file marks a kept service. If the record cannot be read,
            // the remark is left out and the command still succeeds.
            const bool kept = host::services::detail::read_record(name, r) == ERROR_SUCCESS && !r.lock_file.empty();
            out << "[SC] StartService: " << args[1] << " is running already"
                << (kept ? " (started again by the service that keeps it, as VyrAVSvc keeps vyrcore)" : "")
                << "\n";
            print_status(out, args[1], st);
            return 0;
        }
        if (!query()) return failed(out, "QueryServiceStatusEx", GetLastError());
        print_status(out, args[1], st);
        return 0;
    }
    // Only stop can get here, as other words were turned away when the rights were chosen.
    SERVICE_STATUS s{};
    if (!ControlService(svc.h, SERVICE_CONTROL_STOP, &s)) return failed(out, "ControlService", GetLastError());
    // Filled by position, so the order must match the structure. SERVICE_STATUS has no process id
    // or flags; those become 0, and a stop therefore prints PID 0.
    st = {s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode,
          s.dwCheckPoint, s.dwWaitHint, 0, 0};
    print_status(out, args[1], st);
    return 0;
}

}  // namespace halvo::sc
