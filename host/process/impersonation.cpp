#include "host/process/impersonation.h"

#include "host/process/identity.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host::process {
namespace {

struct ThreadState {
    bool impersonating = false;
    Credentials own;   // what the thread was before the first switch
    Credentials as;    // what it is now
    std::uint64_t own_caps = 0;  // its effective capabilities before the first switch
};
thread_local ThreadState t_state;

// The raw calls act on the calling thread only.
uid_t raw_setfsuid(uid_t uid) { return static_cast<uid_t>(syscall(SYS_setfsuid, uid)); }
gid_t raw_setfsgid(gid_t gid) { return static_cast<gid_t>(syscall(SYS_setfsgid, gid)); }
uid_t current_fsuid() { return raw_setfsuid(static_cast<uid_t>(-1)); }
gid_t current_fsgid() { return raw_setfsgid(static_cast<gid_t>(-1)); }

std::vector<gid_t> current_groups() {
    long n = syscall(SYS_getgroups, 0, nullptr);
    std::vector<gid_t> g(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n > 0) {
        n = syscall(SYS_getgroups, n, g.data());
        g.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return g;
}

int raw_setgroups(const std::vector<gid_t>& g) {
    if (syscall(SYS_setgroups, g.size(), g.empty() ? nullptr : g.data()) != 0) return errno;
    return 0;
}

// The calling thread's capability sets (capget/capset with pid 0 act on it alone).
struct CapSets {
    std::uint64_t effective = 0, permitted = 0, inheritable = 0;
};

int read_caps(CapSets& out) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return errno;
    auto join = [](std::uint32_t lo, std::uint32_t hi) { return lo | (static_cast<std::uint64_t>(hi) << 32); };
    out.effective = join(data[0].effective, data[1].effective);
    out.permitted = join(data[0].permitted, data[1].permitted);
    out.inheritable = join(data[0].inheritable, data[1].inheritable);
    return 0;
}

// Sets the thread's effective set from `now` (its sets as they are), keeping the others;
// 0 or an errno value. `now` then holds the thread's sets.
int set_effective_caps_from(CapSets& now, std::uint64_t effective) {
    if (now.effective == effective) return 0;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    for (int i = 0; i < 2; ++i) {
        data[i].effective = static_cast<std::uint32_t>(effective >> (32 * i));
        data[i].permitted = static_cast<std::uint32_t>(now.permitted >> (32 * i));
        data[i].inheritable = static_cast<std::uint32_t>(now.inheritable >> (32 * i));
    }
    if (syscall(SYS_capset, &header, data) != 0) return errno;
    now.effective = effective;
    return 0;
}

// Sets the thread's effective set, keeping the others; 0 or an errno value.
int set_effective_caps(std::uint64_t effective, CapSets* after = nullptr) {
    CapSets now;
    if (int e = read_caps(now)) return e;
    const int e = set_effective_caps_from(now, effective);
    if (after) *after = now;
    return e;
}

// What an impersonating thread keeps: root keeps the thread's own capabilities; any other
// user has none (the fs-uid switch alone drops only the file ones, and CAP_SYS_PTRACE
// would still open another user's /proc/<pid>/cwd).
std::uint64_t caps_for(const Credentials& who, std::uint64_t own_caps) { return who.uid == 0 ? own_caps : 0; }

// Puts the thread at `c` from `now` (what it is); 0 or an errno value, `changed` whether
// an id moved (a switch of the fs uid also moves the effective capabilities). Partial
// changes are the caller's to undo.
int apply_from(const Credentials& now, const Credentials& c, bool& changed) {
    changed = !(now.uid == c.uid && now.gid == c.gid && now.groups == c.groups);
    if (!changed) return 0;
    if (now.groups != c.groups) {
        if (int e = raw_setgroups(c.groups)) return e;
    }
    if (now.gid != c.gid) {
        raw_setfsgid(c.gid);
        if (current_fsgid() != c.gid) return EPERM;
    }
    if (now.uid != c.uid) {
        raw_setfsuid(c.uid);
        if (current_fsuid() != c.uid) return EPERM;
    }
    return 0;
}

}  // namespace

Credentials thread_credentials() {
    Credentials c;
    c.uid = current_fsuid();
    c.gid = current_fsgid();
    c.groups = current_groups();
    return c;
}

namespace {
// Puts the thread at `c`, reading what it is first.
int apply(const Credentials& c) {
    bool changed = false;
    return apply_from(thread_credentials(), c, changed);
}
}  // namespace

int impersonate_thread(const Credentials& who) {
    ThreadState& st = t_state;
    Credentials own = st.impersonating ? st.own : thread_credentials();
    std::uint64_t own_caps = st.own_caps;
    CapSets caps;  // the thread's sets when not impersonating: nothing moved them since
    if (!st.impersonating) {
        if (int e = read_caps(caps)) return e;
        own_caps = caps.effective;
    }
    // Switching ids takes CAP_SETUID/CAP_SETGID, which an impersonation in place dropped.
    if (st.impersonating) {
        if (int e = set_effective_caps(own_caps)) {
            if (set_effective_caps(caps_for(st.as, own_caps)) != 0) {
                std::fputs("host/process: cannot drop the capabilities of an impersonating thread again\n", stderr);
                std::abort();
            }
            return e;
        }
    }
    // Not impersonating, the thread is `own` with `caps` (read just above): a switch that
    // moves no id leaves them as read.
    bool changed = true;
    int e = st.impersonating ? apply(who) : apply_from(own, who, changed);
    // Setting the fs uid raises or drops the file capabilities: the set the user keeps
    // comes last.
    if (e == 0) {
        e = changed ? set_effective_caps(caps_for(who, own_caps)) : set_effective_caps_from(caps, caps_for(who, own_caps));
    }
    if (e != 0) {
        // Undo whatever part of the switch happened: back to what the thread was.
        Credentials back = st.impersonating ? st.as : own;
        if (set_effective_caps(own_caps) != 0 || apply(back) != 0 ||
            set_effective_caps(st.impersonating ? caps_for(back, own_caps) : own_caps) != 0) {
            std::fputs("host/process: cannot restore the thread's identity after a failed impersonation\n", stderr);
            std::abort();
        }
        return e;
    }
    st.own = std::move(own);
    st.own_caps = own_caps;
    st.as = who;
    st.impersonating = true;
    return 0;
}

void revert_thread() {
    ThreadState& st = t_state;
    if (!st.impersonating) return;
    // The capabilities first: switching the fs ids back takes CAP_SETUID; then again, as
    // the fs-uid switch raised the file ones (a switch back that moves no id leaves the set
    // just made).
    CapSets caps;
    bool changed = false;
    if (set_effective_caps(st.own_caps, &caps) != 0 || apply_from(thread_credentials(), st.own, changed) != 0 ||
        (changed ? set_effective_caps(st.own_caps) : set_effective_caps_from(caps, st.own_caps)) != 0) {
        std::fputs("host/process: failed to revert impersonation; ending the process\n", stderr);
        std::abort();
    }
    st.impersonating = false;
    st.as = {};
}

bool thread_is_impersonating() { return t_state.impersonating; }

namespace {
// The supplementary groups of the process's main thread ("Groups:" of its status).
std::optional<std::vector<gid_t>> main_thread_groups() {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(getpid()));
    FILE* f = std::fopen(path, "re");
    if (!f) return std::nullopt;
    std::optional<std::vector<gid_t>> groups;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Groups:", 7) != 0) continue;
        groups.emplace();
        char* p = line + 7;
        while (true) {
            char* end = nullptr;
            unsigned long g = std::strtoul(p, &end, 10);
            if (end == p) break;
            groups->push_back(static_cast<gid_t>(g));
            p = end;
        }
        break;
    }
    std::fclose(f);
    return groups;
}
}  // namespace

void act_as_process() {
    ThreadState& st = t_state;
    Credentials self;
    self.uid = static_cast<uid_t>(syscall(SYS_geteuid));
    self.gid = static_cast<gid_t>(syscall(SYS_getegid));
    auto groups = main_thread_groups();
    self.groups = groups ? std::move(*groups) : current_groups();
    // The process's effective set is its permitted one: impersonation lowers only the
    // effective set of a thread (and a thread started meanwhile inherits that), never the
    // permitted. Raised before the switch, which may need CAP_SETGID, and set again after
    // it, as the fs-uid switch changes the file capabilities.
    CapSets caps;
    if (read_caps(caps) != 0 || set_effective_caps(caps.permitted) != 0 || apply(self) != 0 ||
        set_effective_caps(caps.permitted) != 0) {
        std::fputs("host/process: cannot put a thread at the process's identity; ending the process\n", stderr);
        std::abort();
    }
    st.impersonating = false;
    st.own = {};
    st.as = {};
}

uid_t thread_user() { return t_state.impersonating ? t_state.as.uid : geteuid(); }

std::string thread_user_sid() { return user_sid(thread_user()); }

bool thread_user_is_admin() {
    if (t_state.impersonating) return is_admin(t_state.as.uid, t_state.as.gid, t_state.as.groups);
    std::vector<gid_t> groups = current_groups();
    return is_admin(geteuid(), getegid(), groups);
}

std::uint32_t thread_session() { return t_state.impersonating ? t_state.as.session : session_id(getpid()); }

std::optional<Credentials> thread_impersonation() {
    if (!t_state.impersonating) return std::nullopt;
    return t_state.as;
}

}  // namespace host::process
