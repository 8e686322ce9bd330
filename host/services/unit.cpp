// Unit files for systemd, so that a machine that runs it starts, stops and restarts the
// service itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "host/log/log.h"
#include "host/path/drives.h"
#include "host/paths/paths.h"
#include "host/services/internal.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace host::services {

// Keeps a systemd unit file in step with a service record. unit_dir picks the directory, and when
// it finds none write_unit and remove_unit do nothing. write_unit renders the record with
// unit_text, moves the file into place, then has systemd reload and enable or disable the unit;
// remove_unit disables, deletes and reloads. systemctl runs only when real_systemd holds, so a
// directory set through HALVO_SYSTEMD_UNIT_DIR gets files and nothing else.
std::optional<std::filesystem::path> unit_dir() {
    if (const char* d = ::getenv("HALVO_SYSTEMD_UNIT_DIR"); d && *d) return std::filesystem::path(d);
    if (::access("/run/systemd/system", F_OK) == 0) return std::filesystem::path("/etc/systemd/system");
    return std::nullopt;
}

std::filesystem::path unit_file(const std::filesystem::path& dir, std::u16string_view name) {
    return dir / ("halvo-" + detail::file_base(name) + ".service");
}

namespace unit_cpp {

// One word of a command line as systemd reads it: quoted, with its specifiers and
// variables taken literally.
std::string quote(std::string_view s) {
    std::string q = "\"";
    for (char c : s) {
        // The word a"b%c$d comes out as "a\"b%%c$$d"; a single % or $ would start a specifier or a
        // variable.
        if (c == '\\' || c == '"') q.push_back('\\');
        if (c == '%') q.push_back('%');
        if (c == '$') q.push_back('$');
        q.push_back(c);
    }
    q.push_back('"');
    return q;
}

// Runs systemctl (full path, no shell) and waits at most ten seconds.
void systemctl(std::vector<std::string> args) {
    const char* prog = ::access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
    args.insert(args.begin(), prog);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, prog, nullptr, nullptr, argv.data(), environ) != 0) return;
    // A pidfd turns readable when the process exits, which gives the wait a time limit. On timeout
    // the child is killed; it has not been reaped yet, so its pid cannot belong to another
    // process.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) ::kill(pid, SIGKILL);
        ::close(pidfd);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
}

bool real_systemd() { return !::getenv("HALVO_SYSTEMD_UNIT_DIR") && ::access("/run/systemd/system", F_OK) == 0; }

}  // namespace unit_cpp

namespace detail {

std::string unit_text(const Record& r) {
    using unit_cpp::quote;
    // A line break in a name would end the comment or the Description line and let the rest be
    // read as a directive.
    auto one_line = [](std::u16string_view s) {
        std::string u = host::text::to_utf8(s);
        for (char& c : u)
            if (c == '\n' || c == '\r') c = ' ';
        return u;
    };
    std::string t = "# Written by the Halvo service manager for the service \"" + one_line(r.name) + "\".\n";
    t += "[Unit]\nDescription=" + one_line(r.display_name.empty() ? r.name : r.display_name) + "\n";
    // Up before user sessions, down after them (so /run/nologin tells us of a shutdown).
    t += "Before=systemd-user-sessions.service\n";
    // Wants pulls the other service in without making this one fail with it; After adds the order,
    // which Wants alone does not give.
    for (const auto& d : r.depends) {
        std::string u = unit_file("", d).string();
        t += "Wants=" + u + "\nAfter=" + u + "\n";
    }
    // Only restart actions count: their number becomes the burst limit, and the first one's delay
    // serves for all restarts.
    std::size_t restarts = 0;
    DWORD first_delay = 0;
    for (const SC_ACTION& a : r.actions)
        if (a.Type == SC_ACTION_RESTART) {
            if (restarts++ == 0) first_delay = a.Delay;
        }
    if (restarts) {
        t += "StartLimitIntervalSec=" + std::to_string(r.reset_period ? r.reset_period : 86400) + "\n";
        t += "StartLimitBurst=" + std::to_string(restarts) + "\n";
    }
    t += "\n[Service]\nType=simple\nExecStart=";
    std::vector<std::string> argv;
    auto args = split_command_line(r.image_path);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string a = host::text::to_utf8(args[i]);
        // Only the program word is mapped to a Linux path; if that fails, or it is already
        // absolute, it stays as given.
        if (i == 0 && !a.starts_with('/')) {
            std::error_code ec;
            auto lp = host::path::to_linux(host::WinPath(args[0]), ec);
            if (!ec) a = lp.str();
        }
        t += (i ? " " : "") + quote(a);
    }
    t += "\nEnvironment=" + quote("HALVO_ROOT=" + host::paths::state_root().string()) + " " +
         quote("HALVO_INSTALL=" + host::paths::install_dir().string()) + "\n";
    t += "KillSignal=SIGTERM\nTimeoutStopSec=30\n";
    // Milliseconds round up to whole seconds: 1500 gives 2499 / 1000 = 2, and 0 stays 0.
    if (restarts) t += "Restart=on-failure\nRestartSec=" + std::to_string((first_delay + 999) / 1000) + "\n";
    t += "\n[Install]\nWantedBy=multi-user.target\n";
    return t;
}

void write_unit(const Record& r) {
    auto dir = unit_dir();
    if (!dir) return;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    auto path = unit_file(*dir, r.name);
    // The temporary file sits in the same directory, so the rename replaces the old unit in one
    // step instead of rewriting it in place.
    auto tmp = path;
    tmp += ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << unit_text(r);
        if (!f) {
            host::log::error("services", "cannot write " + tmp.string());
            return;
        }
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        host::log::error("services", "cannot write " + path.string() + ": " + ec.message());
        return;
    }
    if (unit_cpp::real_systemd()) {
        unit_cpp::systemctl({"daemon-reload"});
        std::string unit = path.filename().string();
        if (r.start == SERVICE_AUTO_START) unit_cpp::systemctl({"enable", unit});
        else unit_cpp::systemctl({"disable", unit});
    }
}

void remove_unit(std::u16string_view name) {
    auto dir = unit_dir();
    if (!dir) return;
    auto path = unit_file(*dir, name);
    // Disabling comes before the delete, while systemctl can still find the unit file.
    if (unit_cpp::real_systemd()) unit_cpp::systemctl({"disable", path.filename().string()});
    std::error_code ec;
    if (std::filesystem::remove(path, ec) && unit_cpp::real_systemd()) unit_cpp::systemctl({"daemon-reload"});
}

}  // namespace detail
}  // namespace host::services
