#include "host/paths/known_folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/paths/paths.h"

namespace host::paths {
namespace {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v && v[0] == '/') return stdfs::path(v);
    return std::nullopt;
}

// A small regular file, read without following a final link or waiting on a FIFO.
std::string read_small(const stdfs::path& p, std::size_t cap = 64 * 1024) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {};
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        out.resize(cap);
        std::size_t have = 0;
        while (have < cap) {
            ssize_t n = ::read(fd, out.data() + have, cap - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        out.resize(have);
    }
    ::close(fd);
    return out;
}

}  // namespace

bool is_per_user(KnownFolder f) {
    switch (f) {
        case KnownFolder::Profile:
        case KnownFolder::Desktop:
        case KnownFolder::Documents:
        case KnownFolder::RoamingAppData:
        case KnownFolder::LocalAppData:
        case KnownFolder::LocalAppDataLow:
        case KnownFolder::Startup: return true;
        default: return false;
    }
}

uid_t current_user() {
    // setfsuid with an invalid id changes nothing and answers the current one; the raw
    // call, since the thread's own value is what per-thread impersonation sets.
    long r = ::syscall(SYS_setfsuid, static_cast<uid_t>(-1));
    return r >= 0 ? static_cast<uid_t>(r) : ::geteuid();
}

std::optional<stdfs::path> home_dir(uid_t uid) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    while (true) {
        struct passwd pw {};
        struct passwd* res = nullptr;
        int r = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
        if (r == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (r != 0 || !res || !pw.pw_dir || pw.pw_dir[0] != '/') return std::nullopt;
        return stdfs::path(pw.pw_dir);
    }
}

stdfs::path default_user_profile() { return *known_folder(KnownFolder::UserProfiles, 0) / "Default"; }

std::optional<stdfs::path> parse_user_dir(std::string_view text, std::string_view name, const stdfs::path& home) {
    std::string key = "XDG_" + std::string(name) + "_DIR";
    std::optional<stdfs::path> found;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.substr(0, key.size()) != key || line.size() <= key.size() || line[key.size()] != '=') continue;
        std::string_view v = line.substr(key.size() + 1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
        if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
        v = v.substr(1, v.size() - 2);
        if (v == "$HOME" || v == "$HOME/") {
            found = home;
        } else if (v.substr(0, 6) == "$HOME/") {
            found = home / std::string(v.substr(6));
        } else if (!v.empty() && v.front() == '/') {
            found = stdfs::path(std::string(v));
        }
        // The last assignment wins, as when the file is sourced.
    }
    return found;
}

std::optional<stdfs::path> known_folder(KnownFolder f, uid_t uid) {
    switch (f) {
        case KnownFolder::ProgramData: return data_dir();
        case KnownFolder::ProgramFiles:
        case KnownFolder::System:
        case KnownFolder::Windows: return install_dir();
        case KnownFolder::ProgramFilesCommon: return install_dir() / "common";
        case KnownFolder::CommonStartup: return stdfs::path("/etc/xdg/autostart");
        case KnownFolder::UserProfiles: return stdfs::path("/home");
        case KnownFolder::Public:
        case KnownFolder::PublicDesktop:
        case KnownFolder::PublicDocuments: return std::nullopt;
        default: break;
    }
    auto home = home_dir(uid);
    if (!home) return std::nullopt;
    const bool own = uid == ::geteuid();
    auto env = [&](const char* name) { return own ? absolute_env(name) : std::nullopt; };
    stdfs::path config = env("XDG_CONFIG_HOME").value_or(*home / ".config");
    switch (f) {
        case KnownFolder::Profile: return *home;
        case KnownFolder::RoamingAppData: return config;
        case KnownFolder::LocalAppData: return env("XDG_DATA_HOME").value_or(*home / ".local/share");
        case KnownFolder::LocalAppDataLow: return env("XDG_STATE_HOME").value_or(*home / ".local/state");
        case KnownFolder::Startup: return config / "autostart";
        case KnownFolder::Desktop:
        case KnownFolder::Documents: {
            bool desktop = f == KnownFolder::Desktop;
            std::string dirs = read_small(config / "user-dirs.dirs");
            auto p = parse_user_dir(dirs, desktop ? "DESKTOP" : "DOCUMENTS", *home);
            return p ? *p : *home / (desktop ? "Desktop" : "Documents");
        }
        default: return std::nullopt;
    }
}

}  // namespace host::paths
