#include "host/process/impersonation.h"

#include "host/process/identity.h"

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

// Puts the thread at `c`; 0 or an errno value. Partial changes are the caller's to undo.
int apply(const Credentials& c) {
    Credentials now = thread_credentials();
    if (now.uid == c.uid && now.gid == c.gid && now.groups == c.groups) return 0;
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

int impersonate_thread(const Credentials& who) {
    ThreadState& st = t_state;
    Credentials own = st.impersonating ? st.own : thread_credentials();
    int e = apply(who);
    if (e != 0) {
        // Undo whatever part of the switch happened: back to what the thread was.
        Credentials back = st.impersonating ? st.as : own;
        if (apply(back) != 0) {
            std::fputs("host/process: cannot restore the thread's identity after a failed impersonation\n", stderr);
            std::abort();
        }
        return e;
    }
    st.own = std::move(own);
    st.as = who;
    st.impersonating = true;
    return 0;
}

void revert_thread() {
    ThreadState& st = t_state;
    if (!st.impersonating) return;
    if (apply(st.own) != 0) {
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
    if (apply(self) != 0) {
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
