/*
 * Keeps session and provider state as small text files under one folder, where changes run under
 * one lock and reads take none. Session files say which providers a session enables; provider
 * files hold the same facts turned round, one line per session, so a provider reads a single file.
 * Starting, disabling and stopping each load the session file, edit it in memory and then bring
 * both sides into step. Readers can go without the lock because a file is swapped in by rename
 * once fully written.
 */
#include "host/trace/session.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>
#include <sstream>

#include "host/paths/paths.h"
#include "host/trace/ring.h"
#include "host/win/errors.h"

namespace host::trace {
namespace {

namespace fs = std::filesystem;
// Checked against the size from fstat before the buffer is allocated, so an oversized file cannot
// force a large allocation.
constexpr std::size_t kMaxStateFile = 256 * 1024;

// Uses lstat, so a symbolic link is judged as a link and refused even when it points to a good
// folder. Mode 0755 passes when require_private is false and fails when it is true; 0775 fails
// either way because the group may write.
bool safe_dir(const fs::path& p, bool require_private) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::geteuid()) return false;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
    if (require_private && (st.st_mode & 077)) return false;
    return true;
}

// A relative or empty HOME is ignored in favour of the passwd entry of the effective user. pw_dir
// points into buf, so it has to be copied into the returned string before buf goes out of scope.
std::string home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
    struct passwd pw{}, *res = nullptr;
    char buf[4096];
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
    return "/";
}

// Walks the path from the root and makes each missing part. For /home/u/.cache/halvo/trace only
// the last part gets leaf_mode; the parents get 0755, both subject to the umask.
DWORD make_tree(const fs::path& dir, mode_t leaf_mode) {
    std::error_code ec;
    fs::path acc;
    for (const auto& part : dir) {
        acc /= part;
        if (acc == acc.root_path()) continue;
        // EEXIST is also reported for a file or a link at that path, so success here does not
        // prove a real folder; prepare_trace_dir checks that afterwards.
        if (::mkdir(acc.c_str(), acc == dir ? leaf_mode : 0755) != 0 && errno != EEXIST)
            return host::win::win32_from_errno(errno);
    }
    return 0;
}

std::optional<std::string> read_state_file(const fs::path& p) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type and owner are
    // then tested with fstat on the descriptor, so the checks apply to the very file that is read.
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        static_cast<std::size_t>(st.st_size) > kMaxStateFile) {
        ::close(fd);
        return std::nullopt;
    }
    std::string s(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < s.size()) {
        ssize_t n = ::read(fd, s.data() + got, s.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The file may have shrunk since fstat, so the string is cut to the bytes that were read.
    s.resize(got);
    return s;
}

// Writes a temporary file beside the target and renames it over the old one. Being in the same
// folder keeps the rename within one filesystem, where it is atomic: a reader gets either the old
// content or the new.
DWORD write_state_file(const fs::path& p, const std::string& content) {
    fs::path tmp = p;
    // The process id keeps processes apart. The suffix also makes the extension something like
    // .tmp123, so list_sessions passes over a leftover. A leftover under the same id is removed
    // first, since O_EXCL would otherwise refuse to create the file.
    tmp += ".tmp" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return host::win::win32_from_errno(errno);
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            DWORD e = host::win::win32_from_errno(errno ? errno : EIO);
            ::close(fd);
            ::unlink(tmp.c_str());
            return e;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), p.c_str()) != 0) {
        DWORD e = host::win::win32_from_errno(errno);
        ::unlink(tmp.c_str());
        return e;
    }
    return 0;
}

// Holds an exclusive flock on .lock for the object's lifetime; callers must test error() before
// going on. Each object opens the file itself, so the lock also excludes other threads of this
// process, and a function holding it must not call another that takes it, or it would wait for
// itself forever. The folder must already exist.
class DirLock {
public:
    explicit DirLock(const fs::path& dir) {
        fd_ = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error_ = host::win::win32_from_errno(errno);
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = host::win::win32_from_errno(errno);
                return;
            }
        }
    }
    ~DirLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    DWORD error() const { return error_; }

private:
    int fd_ = -1;
    DWORD error_ = 0;
};

// Succeeds only when the whole text is a number that fits T: 70000 fails for a 16-bit id and "12x"
// fails on its tail. from_chars does not accept a 0x prefix, so it is removed first for base 16.
template <class T>
bool parse_num(std::string_view s, T& out, int base = 10) {
    if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> w;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        // Trailing blanks leave i at the end of the line with j equal to it, and no empty word may
        // be added, because callers check the exact word count.
        if (j > i) w.push_back(line.substr(i, j - i));
        i = j;
    }
    return w;
}

// Passes on a last line that lacks a newline, while a newline at the very end does not cause an
// extra empty line.
template <class F>
void for_each_line(std::string_view text, F f) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        f(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// A 64-bit value needs at most 16 hex digits, so to_chars cannot run out of room here.
std::string hex(std::uint64_t v) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
    return "0x" + std::string(buf, p);
}

fs::path session_file(const fs::path& dir, std::string_view name) {
    return dir / "sessions" / (std::string(name) + ".session");
}
fs::path provider_file(const fs::path& dir, const GUID& g) { return dir / "providers" / host::win::format_guid_narrow(g); }

// An unreadable id or capacity rejects the whole session, while a malformed provider line is
// dropped alone and unknown keywords are ignored. Since ids start at 1, an id still 0 at the end
// means that the line was missing.
std::optional<SessionInfo> parse_session(const fs::path& dir, std::string_view name, const std::string& text) {
    SessionInfo s;
    s.name = std::string(name);
    s.ring = ring_path(dir, name);
    bool bad = false;
    for_each_line(text, [&](std::string_view line) {
        auto w = split_words(line);
        if (w.empty()) return;
        if (w[0] == "id" && w.size() == 2) {
            bad |= !parse_num(w[1], s.id);
        } else if (w[0] == "capacity" && w.size() == 2) {
            bad |= !parse_num(w[1], s.capacity);
        } else if (w[0] == "provider" && w.size() == 5) {
            ProviderEnable p;
            auto g = host::win::parse_guid(w[1]);
            unsigned level = 0;
            if (g && parse_num(w[2], level) && level <= 255 && parse_num(w[3], p.any, 16) &&
                parse_num(w[4], p.all, 16)) {
                p.provider = *g;
                p.level = static_cast<std::uint8_t>(level);
                s.providers.push_back(p);
            }
        }
    });
    if (bad || s.id == 0) return std::nullopt;
    return s;
}

std::string session_text(const SessionInfo& s) {
    std::string t = "id " + std::to_string(s.id) + "\ncapacity " + std::to_string(s.capacity) + "\n";
    for (const auto& p : s.providers)
        t += "provider " + host::win::format_guid_narrow(p.provider) + " " + std::to_string(p.level) + " " + hex(p.any) +
             " " + hex(p.all) + "\n";
    return t;
}

std::string provider_text(const std::vector<SessionEnable>& v) {
    std::string t;
    for (const auto& e : v)
        t += std::to_string(e.id) + " " + std::to_string(e.level) + " " + hex(e.any) + " " + hex(e.all) + " " +
             e.session + "\n";
    return t;
}

// Having no sessions is stored as having no file, which read_provider_state reads back as an empty
// list. A file that is already gone therefore counts as success.
DWORD store_provider_state(const fs::path& dir, const GUID& g, const std::vector<SessionEnable>& v) {
    if (v.empty()) {
        if (::unlink(provider_file(dir, g).c_str()) != 0 && errno != ENOENT) return host::win::win32_from_errno(errno);
        return 0;
    }
    return write_state_file(provider_file(dir, g), provider_text(v));
}

}  // namespace

fs::path trace_dir() {
    if (::geteuid() == 0) return host::paths::run_dir() / "trace";
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/' && safe_dir(x, false))
        return fs::path(x) / "halvo" / "trace";
    return fs::path(home_dir()) / ".cache" / "halvo" / "trace";
}

// Ownership and permissions are checked only after everything has been made, so folders that
// existed beforehand pass through the same test as new ones.
DWORD prepare_trace_dir(const fs::path& dir) {
    if (DWORD e = make_tree(dir, 0700)) return e;
    for (const char* sub : {"sessions", "providers"})
        if (::mkdir((dir / sub).c_str(), 0700) != 0 && errno != EEXIST) return host::win::win32_from_errno(errno);
    for (const fs::path& p : {dir, dir / "sessions", dir / "providers"})
        if (!safe_dir(p, false)) return ERROR_ACCESS_DENIED;
    return 0;
}

DWORD check_trace_dir(const fs::path& dir) {
    for (const fs::path& p : {dir, dir / "sessions", dir / "providers"}) {
        struct stat st{};
        // Absence is told apart before safe_dir runs, as that would report a missing folder as a
        // plain failure.
        if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : host::win::win32_from_errno(errno);
        if (!safe_dir(p, false)) return ERROR_ACCESS_DENIED;
    }
    return 0;
}

// Names become file names and single words in provider files. Without slashes or a leading dot
// they cannot lead out of the sessions folder, and without blanks they cannot split a line into
// extra words.
bool valid_session_name(std::string_view name) {
    if (name.empty() || name.size() > 63 || name[0] == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

fs::path ring_path(const fs::path& dir, std::string_view name) {
    return dir / "sessions" / (std::string(name) + ".htr");
}

std::optional<SessionInfo> find_session(const fs::path& dir, std::string_view name) {
    if (!valid_session_name(name)) return std::nullopt;
    auto text = read_state_file(session_file(dir, name));
    if (!text) return std::nullopt;
    return parse_session(dir, name, *text);
}

std::vector<SessionInfo> list_sessions(const fs::path& dir) {
    std::vector<SessionInfo> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
        const auto& p = it->path();
        if (p.extension() != ".session") continue;
        // stem removes only the last extension, so a.b.session gives a.b and dots inside names
        // survive.
        std::string name = p.stem().string();
        // A file that vanished since the folder was read, or does not parse, is left out instead
        // of failing the listing.
        if (auto s = find_session(dir, name)) out.push_back(std::move(*s));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

// Each line holds id, level, any, all and session name, such as "1 5 0x10 0x0 demo". When two
// lines carry the same id, the first one wins.
std::vector<SessionEnable> read_provider_state(const fs::path& dir, const GUID& provider) {
    std::vector<SessionEnable> out;
    auto text = read_state_file(provider_file(dir, provider));
    if (!text) return out;
    for_each_line(*text, [&](std::string_view line) {
        auto w = split_words(line);
        if (w.size() != 5) return;
        SessionEnable e;
        unsigned level = 0;
        if (!parse_num(w[0], e.id) || e.id == 0 || !parse_num(w[1], level) || level > 255 ||
            !parse_num(w[2], e.any, 16) || !parse_num(w[3], e.all, 16) || !valid_session_name(w[4]))
            return;
        e.level = static_cast<std::uint8_t>(level);
        e.session = std::string(w[4]);
        if (std::none_of(out.begin(), out.end(), [&](const auto& o) { return o.id == e.id; })) out.push_back(e);
    });
    return out;
}

DWORD start_session(const fs::path& dir, std::string_view name, const ProviderEnable& p, std::uint64_t capacity,
                    SessionInfo* out) {
    if (!valid_session_name(name)) return ERROR_INVALID_NAME;
    if (capacity == 0) capacity = kDefaultCapacity;
    if (capacity < kMinCapacity || capacity > kMaxCapacity) return ERROR_INVALID_PARAMETER;
    // Rounds up to the 8-byte alignment of records: 262145 becomes 262152. The upper limit is
    // itself a multiple of 8, so rounding cannot pass it.
    capacity = (capacity + 7) & ~std::uint64_t{7};
    // Must come before the lock, whose file lives in this folder.
    if (DWORD e = prepare_trace_dir(dir)) return e;
    DirLock lock(dir);
    if (lock.error()) return lock.error();

    auto existing = find_session(dir, name);
    SessionInfo s;
    if (existing) {
        // A running session keeps its id, ring and stored capacity; the capacity argument has been
        // range-checked but is otherwise not used.
        s = std::move(*existing);
    } else {
        std::set<std::uint16_t> used;
        for (const auto& o : list_sessions(dir)) used.insert(o.id);
        // Takes the lowest free id: with 1 and 3 in use it picks 2. The counter is wider than the
        // id so that it can reach 65536 and end the search instead of wrapping to 0.
        std::uint32_t id = 1;
        while (id <= 0xFFFF && used.count(static_cast<std::uint16_t>(id))) ++id;
        if (id > 0xFFFF) return ERROR_NO_MORE_ITEMS;
        s.name = std::string(name);
        s.id = static_cast<std::uint16_t>(id);
        s.capacity = capacity;
        s.ring = ring_path(dir, name);
        // The ring is made before either state file names the session, so a provider that sees the
        // new line finds a ring already there. A ring kept from a stopped session of this name is
        // replaced.
        if (DWORD e = create_ring(s.ring, capacity, s.id, name)) return e;
    }
    auto it = std::find_if(s.providers.begin(), s.providers.end(),
                           [&](const ProviderEnable& q) { return q.provider == p.provider; });
    if (it != s.providers.end())
        *it = p;
    else
        s.providers.push_back(p);
    if (DWORD e = write_state_file(session_file(dir, name), session_text(s))) return e;

    auto state = read_provider_state(dir, p.provider);
    SessionEnable e{s.id, s.name, p.level, p.any, p.all};
    // Matches by id, so enabling the provider again changes the existing line instead of adding a
    // second.
    auto pos = std::find_if(state.begin(), state.end(), [&](const auto& o) { return o.id == s.id; });
    if (pos != state.end())
        *pos = e;
    else
        state.push_back(e);
    if (DWORD rc = store_provider_state(dir, p.provider, state)) return rc;
    if (out) *out = s;
    return 0;
}

DWORD disable_provider(const fs::path& dir, std::string_view name, const GUID& provider) {
    if (!valid_session_name(name)) return ERROR_INVALID_NAME;
    DirLock lock(dir);
    if (lock.error()) return lock.error();
    auto s = find_session(dir, name);
    if (!s) return ERROR_NOT_FOUND;
    // Disabling a provider that the session does not enable removes nothing, here or in the
    // provider file, and is not an error.
    std::erase_if(s->providers, [&](const ProviderEnable& q) { return q.provider == provider; });
    if (DWORD e = write_state_file(session_file(dir, name), session_text(*s))) return e;
    auto state = read_provider_state(dir, provider);
    std::erase_if(state, [&](const auto& o) { return o.id == s->id; });
    return store_provider_state(dir, provider, state);
}

DWORD stop_session(const fs::path& dir, std::string_view name) {
    if (!valid_session_name(name)) return ERROR_INVALID_NAME;
    DirLock lock(dir);
    if (lock.error()) return lock.error();
    auto s = find_session(dir, name);
    if (!s) return ERROR_NOT_FOUND;
    DWORD rc = 0;
    // The session file is the list of provider files to clean, so it is removed last. A failure
    // does not stop the loop; the first error code is the one returned.
    for (const auto& p : s->providers) {
        auto state = read_provider_state(dir, p.provider);
        std::erase_if(state, [&](const auto& o) { return o.id == s->id; });
        if (DWORD e = store_provider_state(dir, p.provider, state); e && !rc) rc = e;
    }
    if (::unlink(session_file(dir, name).c_str()) != 0 && !rc) rc = host::win::win32_from_errno(errno);
    return rc;
}

}  // namespace host::trace
