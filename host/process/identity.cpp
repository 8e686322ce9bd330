/*
 * Works out who a process is from what the kernel reports, and turns user and group ids into SID
 * texts. self() and peer_of_socket() assemble an Identity: the ids come from system calls or the
 * socket, the session, start time and executable from /proc by pid. start_time() and executable()
 * report failure as an empty optional, which both assemblers turn into 0 or an empty path.
 * parse_status() serves groups_of(), which reads by pid, and status_ids_at(), which reads a
 * descriptor its caller holds. The state kept between calls is the admin group cache in
 * restrict_to_admins(); is_admin() looks the group up afresh.
 */
#include "host/process/identity.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <sstream>

namespace host::process {

std::string user_sid(uid_t uid) {
    if (uid == 0) return kSystemSid;
    return "S-1-22-1-" + std::to_string(uid);
}

std::string group_sid(gid_t gid) { return "S-1-22-2-" + std::to_string(gid); }

std::u16string user_sid_w(uid_t uid) {
    std::string s = user_sid(uid);
    // SID texts are plain ASCII, so widening byte by byte is a correct conversion to UTF-16.
    return std::u16string(s.begin(), s.end());
}

std::optional<uid_t> uid_from_sid(std::string_view sid) {
    if (sid == kSystemSid) return 0;
    constexpr std::string_view prefix = "S-1-22-1-";
    if (sid.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view digits = sid.substr(prefix.size());
    // The largest 32-bit number, 4294967295, has ten digits; the length limit also keeps the
    // 64-bit parse from overflowing.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The parse must use up the text, so "12x" is refused. 4294967295 is refused as well: as a
    // uid_t it is -1, which the set*id calls take as "leave unchanged".
    if (ec != std::errc() || p != digits.data() + digits.size() || v > 0xFFFFFFFEu) return std::nullopt;
    return static_cast<uid_t>(v);
}

std::optional<gid_t> admin_gid() {
    group g{};
    group* out = nullptr;
    std::vector<char> buf(4096);
    while (true) {
        int rc = getgrnam_r(kAdminGroupName, &g, buf.data(), buf.size(), &out);
        // ERANGE means the group's entry, with its member list, did not fit. The buffer doubles
        // from 4096 bytes, and the last try is made with 1 MiB.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // A group that does not exist is not an error to getgrnam_r: it returns 0 and leaves out
        // null.
        if (rc != 0 || !out) return std::nullopt;
        return out->gr_gid;
    }
}

std::optional<gid_t> detail::AdminGidCache::get(Clock::time_point now) {
    std::lock_guard lock(mu_);
    // The age of the question decides, not gid_, so the answer "no such group" is kept as well.
    // With a lifetime of 10 s, a call 9 s after the lookup gets the stored answer and one at 10 s
    // asks again. The lock is held during the lookup, so threads arriving together wait for one
    // answer.
    if (!asked_ || now - *asked_ >= lifetime_) {
        gid_ = lookup_();
        asked_ = now;
    }
    return gid_;
}

bool restrict_to_admins(int fd) {
    if (::geteuid() != 0) return ::fchmod(fd, 0600) == 0;
    // Never deleted, so a thread still restricting files while the process exits does not find it
    // destroyed.
    static auto* group = new detail::AdminGidCache(admin_gid, std::chrono::seconds(10));  // used until the process ends
    // The owner and group are set first: the group read bit of 0640 is given only once the group
    // is the intended one. If the change of owner fails, the mode is left alone.
    return ::fchown(fd, 0, group->get(detail::AdminGidCache::Clock::now()).value_or(0)) == 0 &&
           ::fchmod(fd, 0640) == 0;
}

bool is_admin(uid_t uid, gid_t gid, std::span<const gid_t> groups) {
    if (uid == 0) return true;
    auto admins = admin_gid();
    // Without the group, root is the only administrator.
    if (!admins) return false;
    // The primary group is compared separately because the supplementary list need not contain it.
    return gid == *admins || std::find(groups.begin(), groups.end(), *admins) != groups.end();
}

namespace {

// A /proc file read whole with plain reads: the tokens of the processes an access names
// are read from here on the hot path, where stream set-up cost more than the kernel's text.
std::optional<std::string> read_small(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    while (true) {
        // Files in /proc report a size of 0, so the length is found by reading until read()
        // returns 0.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            // What was read so far is dropped: callers get the whole text or nothing.
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

std::uint32_t session_id(pid_t pid) {
    auto text = read_small("/proc/" + std::to_string(pid) + "/sessionid");
    if (!text) return 0;
    std::uint64_t v = 0;
    // The text may end in a newline, where the parse stops, so the end position is not checked
    // here.
    auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    (void)p;
    if (ec != std::errc() || v >= 0xFFFFFFFFu) return 0;  // 4294967295: no session
    return static_cast<std::uint32_t>(v);
}

std::optional<std::filesystem::path> executable(pid_t pid) {
    std::error_code ec;
    // The link is returned as the kernel words it: for a program file that has been removed, the
    // text ends in " (deleted)".
    auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

std::optional<std::uint64_t> start_time(pid_t pid) {
    auto text = read_small("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    // The command name may hold spaces and parentheses: fields start after the last ')'.
    auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // For "7 (a) b) S 1" the rest is " S 1", so the first field read is the state, S. Splitting
    // from the first ')' would shift the later fields.
    std::istringstream rest(text->substr(close + 1));
    std::string field;
    // Field 3 (state) is the first after ')'; field 22 is the 20th from there.
    for (int i = 3; i <= 22; ++i) {
        // Each pass overwrites field, so after the pass for 22 it holds the start time.
        if (!(rest >> field)) return std::nullopt;
    }
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    if (ec != std::errc() || p != field.data() + field.size()) return std::nullopt;
    return v;
}

namespace {

// The fields of a status text the callers want; a field absent stays unset.
struct StatusFields {
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    // Unset means there was no "Groups:" line; a process without supplementary groups has the line
    // and gets an empty list.
    std::optional<std::vector<gid_t>> groups;
    std::uint64_t caps = 0;
};

// The numbers of a status line's value ("\t40005\t40006\t..."), in base 10 or 16.
template <class T>
std::vector<T> numbers(std::string_view value, int base, std::size_t most) {
    std::vector<T> out;
    const char* at = value.data();
    const char* end = value.data() + value.size();
    // Reading stops after `most` numbers or at the first thing that is not one.
    // "\t40005\t40006\t40007" with a limit of 2 gives 40005 and 40006. Callers that need a fixed
    // count check the size of the result.
    while (out.size() < most) {
        while (at < end && (*at == ' ' || *at == '\t')) ++at;
        T v{};
        auto [next, ec] = std::from_chars(at, end, v, base);
        if (ec != std::errc() || next == at) break;
        out.push_back(v);
        at = next;
    }
    return out;
}

StatusFields parse_status(std::string_view rest) {
    StatusFields out;
    while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        // A last line without a newline is still parsed; the empty rest then ends the loop.
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
        if (name == "Uid") {
            // real, effective, saved, file system: the effective one counts
            if (auto ids = numbers<std::uint64_t>(value, 10, 2); ids.size() == 2) out.uid = static_cast<uid_t>(ids[1]);
        } else if (name == "Gid") {
            if (auto ids = numbers<std::uint64_t>(value, 10, 2); ids.size() == 2) out.gid = static_cast<gid_t>(ids[1]);
        } else if (name == "CapEff") {
            // The mask is written in hexadecimal without a prefix; bit n stands for capability
            // number n.
            if (auto caps = numbers<std::uint64_t>(value, 16, 1); caps.size() == 1) out.caps = caps[0];
        } else if (name == "Groups" && !out.groups) {
            std::vector<gid_t> groups;
            // A number takes at least one character, so the length of the value is a limit that
            // never cuts the list short.
            for (std::uint64_t g : numbers<std::uint64_t>(value, 10, value.size())) groups.push_back(static_cast<gid_t>(g));
            out.groups = std::move(groups);
        }
    }
    return out;
}

std::optional<StatusFields> read_status(pid_t pid) {
    auto text = read_small("/proc/" + std::to_string(pid) + "/status");
    if (!text) return std::nullopt;
    return parse_status(*text);
}


}  // namespace

std::optional<std::vector<gid_t>> groups_of(pid_t pid) {
    auto fields = read_status(pid);
    if (!fields) return std::nullopt;
    // Unset when the status has no "Groups:" line, so callers see the same result as for an
    // unreadable file.
    return std::move(fields->groups);
}

std::optional<StatusIds> status_ids_at(int status_fd) {
    // One read from the start gives the whole text (the kernel makes it at once), unless it
    // outgrows the buffer.
    std::string text;
    char buf[4096];
    while (true) {
        // pread leaves the descriptor's own position alone, so a descriptor kept open can be read
        // from the start on every call.
        const ssize_t n = ::pread(status_fd, buf, sizeof buf, static_cast<off_t>(text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        text.append(buf, static_cast<std::size_t>(n));
        // A short read is taken as the end. After a full 4096 bytes the next read starts at offset
        // 4096; if nothing is left it returns 0, which also ends the loop.
        if (static_cast<std::size_t>(n) < sizeof buf) break;
    }
    StatusFields fields = parse_status(text);
    // The capabilities are not required: without a "CapEff:" line they stay 0, which means none.
    if (!fields.uid || !fields.gid || !fields.groups) return std::nullopt;
    return StatusIds{*fields.uid, *fields.gid, std::move(*fields.groups), fields.caps};
}

Identity self() {
    Identity id;
    id.pid = getpid();
    id.uid = getuid();
    id.gid = getgid();
    // A size of 0 only asks for the count. The second call returns the number actually stored, and
    // the list is cut to that, or emptied if the call fails.
    int n = getgroups(0, nullptr);
    if (n > 0) {
        id.groups.resize(static_cast<std::size_t>(n));
        n = getgroups(n, id.groups.data());
        id.groups.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    id.session = session_id(id.pid);
    id.start_time = start_time(id.pid).value_or(0);
    id.exe = executable(id.pid).value_or(std::filesystem::path());
    return id;
}

std::optional<Identity> peer_of_socket(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    // The kernel gives pid 0 for a socket without a peer and for a peer that this pid namespace
    // cannot see; /proc could not be asked about either.
    if (cred.pid <= 0) return std::nullopt;
    Identity id;
    id.pid = cred.pid;
    id.uid = cred.uid;
    id.gid = cred.gid;
    std::vector<gid_t> groups(64);
    while (true) {
        socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
            groups.resize(glen / sizeof(gid_t));
            break;
        }
        // On ERANGE the kernel puts the size it needs into glen. With 100 groups, the 256 bytes
        // offered are too few and glen becomes 400, so the next try has room for 100. Requiring a
        // larger size each time and less than 1 MiB keeps the loop finite.
        if (errno == ERANGE && glen > groups.size() * sizeof(gid_t) && glen < (1u << 20)) {
            groups.resize(glen / sizeof(gid_t));
            continue;
        }
        // An old kernel: fall back to /proc, which may have changed since the connect.
        groups = groups_of(cred.pid).value_or(std::vector<gid_t>());
        break;
    }
    id.groups = std::move(groups);
    // These three are read by pid at the time of this call, whereas the ids above come from the
    // socket.
    id.session = session_id(cred.pid);
    id.start_time = start_time(cred.pid).value_or(0);
    id.exe = executable(cred.pid).value_or(std::filesystem::path());
    return id;
}

}  // namespace host::process
