// Per-thread impersonation: the calling thread takes another user's file-system
// identity (fsuid, fsgid, supplementary groups) and later reverts to its own.
//
// Linux keeps these per thread, but glibc's setfsuid/setgroups wrappers broadcast the
// change to every thread of the process; this code uses the raw system calls, so only
// the calling thread changes. Switching to another user needs CAP_SETUID/CAP_SETGID
// (root); without them only the thread's own identity can be "impersonated".
//
// A user's rights are no more than the user has: while a thread impersonates anyone but
// root, its effective capability set is empty (changing the fs uid alone drops only the
// file capabilities; CAP_SYS_PTRACE would still open another user's /proc/<pid>/cwd).
// Impersonating root keeps the thread's own set. Reverting puts the set back.
//
// A thread must revert before it goes back to a pool: a failed revert ends the process
// (it must never go on as the user).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host::process {

struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
    std::uint32_t session = 0;  // the user's login session: carried for queries, not a kernel setting
    friend bool operator==(const Credentials&, const Credentials&) = default;
};

// The thread's current file-system identity (fsuid, fsgid, groups).
Credentials thread_credentials();

// Switches the calling thread to `who`. 0 on success, else an errno value (EPERM when
// the process may not switch to that identity); on failure the thread is unchanged.
// Impersonating while impersonating replaces the earlier identity.
int impersonate_thread(const Credentials& who);
// Back to the thread's own identity; nothing when not impersonating. Ends the process
// (abort) when the switch back fails.
void revert_thread();
bool thread_is_impersonating();
// For a thread that starts work of its own (a pool worker): a thread inherits its
// creator's file-system identity and capabilities at clone, impersonated or not. Puts the
// calling thread at the process's identity: fsuid and fsgid from its effective ids, the
// supplementary groups of the process's main thread, the effective capabilities its
// permitted set allows (impersonation lowers only the effective set); forgets any
// impersonation. Ends the process (abort) when the switch fails.
void act_as_process();
// The identity the thread impersonates, none when it acts as itself.
std::optional<Credentials> thread_impersonation();

// Who the thread acts as: the impersonated user, else the process's effective user. Its
// SID text, and whether it is an administrator (root or a member of "halvo-admin").
uid_t thread_user();
std::string thread_user_sid();
bool thread_user_is_admin();
// The session the thread acts in: the impersonated user's, else the process's.
std::uint32_t thread_session();

// A scope that impersonates and always reverts.
class ImpersonationScope {
public:
    explicit ImpersonationScope(const Credentials& who) : error_(impersonate_thread(who)) {}
    ~ImpersonationScope() { revert(); }
    ImpersonationScope(const ImpersonationScope&) = delete;
    ImpersonationScope& operator=(const ImpersonationScope&) = delete;

    bool active() const { return error_ == 0 && !reverted_; }
    int error() const { return error_; }
    void revert() {
        if (error_ == 0 && !reverted_) revert_thread();
        reverted_ = true;
    }

private:
    int error_;
    bool reverted_ = false;
};

}  // namespace host::process
