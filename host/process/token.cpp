/*
 * Gives processes, threads and session users on Linux Windows-style access tokens, together with
 * the SID and privilege calls that go with them. Credentials come from a process's status, from
 * passwd or from the thread's impersonation, and are stored in a TokenObject; callers hold a
 * handle to it, which the query, duplicate, adjust and impersonate calls resolve back to the
 * object. Process tokens are also kept by pid and checked against the running process before
 * reuse, and a TokenHold spares the repeated status reads. Handles to this process's own token
 * share one atomic set of enabled privileges, while other tokens carry their own.
 */
#include "host/process/token.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/syscall.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/paths/shell.h"
#include "host/process/identity.h"
#include "host/process/sessions.h"
#include "host/sync/object.h"
#include "host/sync/sync.h"
#include "host/text/case.h"
#include "host/win/errors.h"

namespace host::process {
namespace {

// The state behind a token handle. Handles made for one kept process token get separate objects
// through copy_of, so what must be common to them cannot live in these fields.
class TokenObject final : public host::sync::KernelObject {
public:
    std::string_view type_name() const override { return "Token"; }

    Credentials who;
    TOKEN_TYPE type = TokenPrimary;
    // Has a meaning for impersonation tokens; GetTokenInformation refuses to report it for a
    // primary one.
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    TOKEN_ELEVATION_TYPE elevation = TokenElevationTypeDefault;
    // Shared ownership: the other half stays alive after the handle it was given by is closed.
    std::shared_ptr<TokenObject> linked;
    // What the token may enable, as opposed to what is enabled now: AdjustTokenPrivileges turns a
    // bit on only if it is set here.
    std::uint32_t held = 0;  // privilege bits (kTcb, kShutdown)
    // Goes unread while this_process is set; enabled_of and set_enabled then use
    // g_process_enabled. Go through those two, not through this field.
    std::uint32_t enabled = 0;
    bool this_process = false;  // a token of this process: its privileges are the process's
};

// The enabled privileges of this process's token, which every handle to it shares.
std::atomic<std::uint32_t> g_process_enabled{0};

// Picks the place where the enabled bits live, so that a privilege enabled through one handle to
// this process's token shows in its other handles.
std::uint32_t enabled_of(const TokenObject& t) { return t.this_process ? g_process_enabled.load() : t.enabled; }
void set_enabled(TokenObject& t, std::uint32_t bits) {
    if (t.this_process)
        g_process_enabled = bits;
    else
        t.enabled = bits;
}

// The privileges we know, by LUID (Windows' numbers).
struct Privilege {
    const char16_t* name;
    DWORD luid;
    // The bit used in held and enabled, a numbering of its own: LUID 19 is bit value 2
    // (kShutdown), not 1 << 19.
    std::uint32_t bit;
};
constexpr std::uint32_t kTcb = 1, kShutdown = 2;
constexpr Privilege kPrivileges[] = {{u"SeTcbPrivilege", 7, kTcb}, {u"SeShutdownPrivilege", 19, kShutdown}};

// Null for a LUID outside the table. The high half must be zero, so {7, 1} does not pass for
// SeTcbPrivilege.
const Privilege* privilege_of(LUID luid) {
    for (auto& p : kPrivileges)
        if (luid.HighPart == 0 && luid.LowPart == p.luid) return &p;
    return nullptr;
}

// A bit number, not a mask: it is tested as (caps >> 22) & 1.
constexpr int kCapSysBoot = 22;

// The binary form of S-1-<authority>-<subs...>.
std::vector<BYTE> make_sid(BYTE authority, std::initializer_list<DWORD> subs) {
    // Eight fixed bytes and four for each sub-authority. S-1-5-32-544 takes 8 + 4 * 2 = 16 bytes:
    // 01 02, then 00 00 00 00 00 05, then 20 00 00 00 and 20 02 00 00.
    std::vector<BYTE> sid(8 + 4 * subs.size(), 0);
    sid[0] = 1;
    sid[1] = static_cast<BYTE>(subs.size());
    // The authority is six bytes with the highest first, so a value below 256 sits in the last one
    // and bytes 2 to 6 stay zero.
    sid[7] = authority;
    std::size_t at = 8;
    for (DWORD v : subs) {
        std::memcpy(sid.data() + at, &v, 4);
        at += 4;
    }
    return sid;
}

// Root becomes the local system account, S-1-5-18; uid 1000 becomes S-1-22-1-1000. Groups use 2 in
// place of the 1, so a uid and a gid of the same number give different SIDs.
std::vector<BYTE> user_sid_of(uid_t uid) {
    return uid == 0 ? make_sid(5, {18}) : make_sid(22, {1, static_cast<DWORD>(uid)});
}
std::vector<BYTE> admins_sid() { return make_sid(5, {32, 544}); }

constexpr DWORD kGroupOn = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

// The groups a token lists: the user's groups, then Administrators for the product's
// administrators (enabled for root only, deny-only as in a filtered token otherwise).
std::vector<std::pair<std::vector<BYTE>, DWORD>> groups_of_token(const Credentials& who) {
    // The primary gid goes first and repeats are dropped: gid 100 with groups {100, 27} lists 100,
    // then 27.
    std::vector<gid_t> gids{who.gid};
    for (gid_t g : who.groups)
        if (std::find(gids.begin(), gids.end(), g) == gids.end()) gids.push_back(g);
    std::vector<std::pair<std::vector<BYTE>, DWORD>> out;
    for (gid_t g : gids) out.emplace_back(make_sid(22, {2, static_cast<DWORD>(g)}), kGroupOn);
    // Root is tested first, so its entry is the enabled one even if is_admin would also accept it.
    // Other users who are not administrators get no Administrators entry at all.
    if (who.uid == 0)
        out.emplace_back(admins_sid(), kGroupOn | SE_GROUP_OWNER);
    else if (is_admin(who.uid, who.gid, who.groups))
        out.emplace_back(admins_sid(), SE_GROUP_USE_FOR_DENY_ONLY);
    return out;
}

// SID_AND_ATTRIBUTES entries (after a `header`-byte head) followed by their SIDs.
BOOL answer_sids(const std::vector<std::pair<std::vector<BYTE>, DWORD>>& entries, bool with_count, LPVOID info,
                 DWORD length, LPDWORD return_length) {
    // TOKEN_GROUPS starts with a count padded to 8 bytes; TOKEN_USER is a bare entry and has no
    // head. Root with the single group 0 needs 8 + 2 * 16 + 2 * 16 = 72 bytes.
    const std::size_t head = with_count ? offsetof(TOKEN_GROUPS, Groups) : 0;
    std::size_t total = head + entries.size() * sizeof(SID_AND_ATTRIBUTES);
    for (auto& e : entries) total += e.first.size();
    // Set before the size check, so a caller can ask with a null buffer, allocate what is reported
    // and call again.
    if (return_length) *return_length = static_cast<DWORD>(total);
    if (!info || length < total) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* base = static_cast<BYTE*>(info);
    if (with_count) {
        const DWORD n = static_cast<DWORD>(entries.size());
        std::memcpy(base, &n, sizeof n);
    }
    // The SIDs are packed right behind the array of entries, in the same order.
    BYTE* sid_at = base + head + entries.size() * sizeof(SID_AND_ATTRIBUTES);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::memcpy(sid_at, entries[i].first.data(), entries[i].first.size());
        // The entry points into the caller's own buffer. The answer is therefore valid only where
        // it was written; copying the bytes elsewhere leaves the pointers aimed at the old place.
        SID_AND_ATTRIBUTES sa{sid_at, entries[i].second};
        // Copied bytewise, so the caller's buffer needs no particular alignment.
        std::memcpy(base + head + i * sizeof sa, &sa, sizeof sa);
        sid_at += entries[i].first.size();
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Known folders of "a token" are the folders of the user it names.
void install_folder_resolver() {
    // Registered once for the whole process, when the first token handle is about to be made:
    // before that there is no token to resolve.
    static std::once_flag once;
    std::call_once(once, [] {
        host::paths::set_token_user_resolver([](HANDLE token) -> std::optional<uid_t> {
            auto t = host::sync::object_from_handle<TokenObject>(token);
            if (!t) return std::nullopt;
            return t->who.uid;
        });
    });
}

// A new token with what `t` holds (its privileges as enabled now).
std::shared_ptr<TokenObject> copy_of(const TokenObject& t) {
    auto copy = std::make_shared<TokenObject>();
    copy->who = t.who;
    copy->type = t.type;
    copy->level = t.level;
    copy->elevation = t.elevation;
    copy->linked = t.linked;
    copy->held = t.held;
    // Takes the live bits even for this process's token. The copy does not read them while
    // this_process stays set, but DuplicateTokenEx clears that flag afterwards, and the duplicate
    // then starts from the state at the time of the call.
    copy->enabled = enabled_of(t);
    copy->this_process = t.this_process;
    return copy;
}

// The common way to a handle with make_handle's default access. OpenThreadToken has to pass its
// own access and so repeats the resolver step itself.
HANDLE handle_of(std::shared_ptr<TokenObject> t) {
    install_folder_resolver();
    return host::sync::make_handle(std::move(t));
}

// Answers a fixed-size value, reporting its size first as answer_sids does. The size comes from T,
// which is why callers cast enums to a 4-byte integer before passing them.
template <class T>
BOOL answer(const T& value, LPVOID info, DWORD length, LPDWORD return_length) {
    if (return_length) *return_length = sizeof(T);
    if (!info || length < sizeof(T)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(info, &value, sizeof(T));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

std::optional<Credentials> user_credentials(uid_t uid, std::uint32_t session) {
    passwd pw{};
    passwd* found = nullptr;
    // The strings in `pw` point into this buffer, so it has to outlive the getgrouplist call
    // below, which reads pw_name.
    std::vector<char> buf(4096);
    while (true) {
        int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        // ERANGE means the entry did not fit. The buffer doubles from 4 KiB up to 1 MiB, and
        // ERANGE at that size counts as a failure.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // An unknown uid is no error to getpwuid_r: it returns 0 and leaves `found` null.
        if (rc != 0 || !found) return std::nullopt;
        break;
    }
    Credentials c;
    c.uid = uid;
    c.gid = pw.pw_gid;
    c.session = session;
    // Room for 64 groups at first. When that is too small, getgrouplist writes the number it needs
    // into `n`, and the loop resizes to it and asks again.
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0 && n < 65536) groups.resize(static_cast<std::size_t>(n));
    groups.resize(static_cast<std::size_t>(std::max(n, 0)));
    c.groups = std::move(groups);
    return c;
}

HANDLE make_token(const Credentials& who, TOKEN_ELEVATION_TYPE elevation, HANDLE linked, TOKEN_TYPE type) {
    auto t = std::make_shared<TokenObject>();
    t->who = who;
    t->type = type;
    t->level = type == TokenImpersonation ? SecurityImpersonation : SecurityAnonymous;
    t->elevation = elevation;
    // A user's token has no capabilities to look at, so root holds both privileges and others
    // none. OpenProcessToken derives them differently.
    t->held = who.uid == 0 ? (kTcb | kShutdown) : 0;
    if (linked) {
        t->linked = host::sync::object_from_handle<TokenObject>(linked);
        // A handle that is not a token fails the whole call, rather than giving a token that
        // silently lacks its other half.
        if (!t->linked) return nullptr;
    }
    return handle_of(std::move(t));
}

std::optional<Credentials> token_credentials(HANDLE token) {
    auto t = host::sync::object_from_handle<TokenObject>(token);
    if (!t) return std::nullopt;
    return t->who;
}

}  // namespace host::process

namespace host::process {
namespace {


}  // namespace
}  // namespace host::process

using host::process::TokenObject;

BOOL WTSQueryUserToken(ULONG session, PHANDLE token) {
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = nullptr;
    // A missing session and a session without a user are reported before the caller's rights are
    // looked at, so those errors reach callers who may not have the token either.
    auto found = host::process::listed_session(session);
    if (!found) return FALSE;
    if (!found->uid) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    // Uses the effective uid, so a thread impersonating a user is judged as that user.
    if (::geteuid() != 0 && ::geteuid() != *found->uid) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    // Built from passwd and the group database, not from a running process of the session. The
    // session number goes along so that TokenSessionId can report it.
    auto who = host::process::user_credentials(*found->uid, session);
    if (!who) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    HANDLE h = host::process::make_token(*who);
    if (!h) return FALSE;
    *token = h;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DuplicateTokenEx(HANDLE existing, DWORD, LPSECURITY_ATTRIBUTES, SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type,
                      PHANDLE token) {
    if (!token || (type != TokenPrimary && type != TokenImpersonation)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto src = host::sync::object_from_handle<TokenObject>(existing);
    if (!src) return FALSE;
    // Starts from the source's credentials, elevation, linked token and privileges; only type,
    // level and the tie to this process are replaced.
    auto copy = host::process::copy_of(*src);
    copy->type = type;
    copy->level = level;
    copy->this_process = false;  // a duplicate's privileges are its own
    HANDLE h = host::process::handle_of(std::move(copy));
    if (!h) return FALSE;
    *token = h;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, LPVOID info, DWORD length,
                         LPDWORD return_length) {
    auto t = host::sync::object_from_handle<TokenObject>(token);
    if (!t) return FALSE;
    switch (info_class) {
    case TokenUser:
        // The attributes of the user entry are 0: the flags in kGroupOn are for groups.
        return host::process::answer_sids({{host::process::user_sid_of(t->who.uid), 0}}, false, info, length,
                                          return_length);
    case TokenGroups:
        return host::process::answer_sids(host::process::groups_of_token(t->who), true, info, length, return_length);
    case TokenType:
        return host::process::answer(static_cast<std::int32_t>(t->type), info, length, return_length);
    case TokenImpersonationLevel:
        if (t->type != TokenImpersonation) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return host::process::answer(static_cast<std::int32_t>(t->level), info, length, return_length);
    case TokenSessionId:
        return host::process::answer(static_cast<DWORD>(t->who.session), info, length, return_length);
    case TokenElevationType:
        return host::process::answer(static_cast<std::int32_t>(t->elevation), info, length, return_length);
    case TokenElevation: {
        // Root counts as elevated even though its token is normally of the default elevation type;
        // for another uid the type must be the full one.
        TOKEN_ELEVATION e{t->who.uid == 0 || t->elevation == TokenElevationTypeFull ? 1u : 0u};
        return host::process::answer(e, info, length, return_length);
    }
    case TokenLinkedToken: {
        if (return_length) *return_length = sizeof(TOKEN_LINKED_TOKEN);
        // Checked ahead of answer(), because the handle is made in between: a caller probing for
        // the size would otherwise leave behind a handle nobody received.
        if (!info || length < sizeof(TOKEN_LINKED_TOKEN)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        if (!t->linked) {
            SetLastError(ERROR_NO_TOKEN);
            return FALSE;
        }
        // Each query makes a new handle to the same linked object, and the caller has to close it.
        HANDLE h = host::process::handle_of(t->linked);
        if (!h) return FALSE;
        TOKEN_LINKED_TOKEN l{h};
        return host::process::answer(l, info, length, return_length);
    }
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

namespace host::process {
namespace {

// The tokens of the processes whose tokens were asked for: the scanners of one access ask
// for the initiator's token many times. Each holds a descriptor of its process's status
// file, which names that process as long as it lives (a read fails once it was reaped, so a
// pid used again never matches), and the ids read through it when the token was made; the
// token holds while a read now gives the same uid, gid, groups and capabilities (a process
// that switched any gets a new token, with its new session, as a login's child does).
struct KeptToken {
    int status_fd = -1;
    int pidfd = -1;  // the process the token was built for: a hold's hand-outs check it lives
    StatusIds ids;
    // Const because it is a template: handles are made from copy_of, so adjusting one leaves the
    // kept token as it was built.
    std::shared_ptr<const TokenObject> token;  // each handle gets a copy
    KeptToken() = default;
    KeptToken(const KeptToken&) = delete;
    KeptToken& operator=(const KeptToken&) = delete;
    // Runs when the last shared_ptr goes. A find still reading through status_fd keeps the entry
    // alive, so the descriptor cannot be closed and its number reused under it.
    ~KeptToken() {
        if (status_fd >= 0) ::close(status_fd);
        if (pidfd >= 0) ::close(pidfd);
    }
};

// Not reaped (a zombie too): its pid cannot name another process yet.
bool not_reaped(int pidfd) {
    // Signal 0 delivers nothing and just tests that the process is there. EPERM also proves it
    // exists, since the refusal is about rights; a reaped process gives ESRCH.
    return pidfd >= 0 && (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM);
}

// Process tokens by pid, with a count of the holds on each pid. The mutex guards the two maps but
// is not held during status reads, so one slow read does not stop look-ups of other processes.
class KeptTokens {
public:
    // The token kept for `pid` while it holds; null otherwise.
    std::shared_ptr<const TokenObject> find(pid_t pid) {
        std::shared_ptr<const KeptToken> kept;
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(pid);
            if (it == entries_.end()) return nullptr;
            kept = it->second;
            auto held = holds_.find(pid);
            // The fast path: no status read, just the test that the process was not reaped.
            // Comparing with `kept` matters because the entry may have been replaced since the
            // check; a new entry has to earn its own.
            if (held != holds_.end() && held->second.checked == kept) return not_reaped(kept->pidfd) ? kept->token : nullptr;
        }
        const auto now = status_ids_at(kept->status_fd);
        // A mismatch leaves the old entry in the map; OpenProcessToken builds a new token and
        // keep() overwrites it.
        if (!now || *now != kept->ids) return nullptr;
        checked(pid, kept);
        return kept->token;
    }
    void keep(pid_t pid, std::shared_ptr<const KeptToken> entry) {
        // The ids were read a moment ago to build the entry, so under a hold that read counts as
        // its check. Called before the lock is taken, since checked() locks the same mutex.
        checked(pid, entry);
        std::lock_guard lock(mutex_);
        // At 128 entries a new pid empties the map and starts over with one; a pid already in it
        // just replaces its own. Entries in use elsewhere survive through their shared_ptr, and
        // dropped ones are rebuilt on demand.
        if (entries_.size() >= kMost && !entries_.count(pid)) entries_.clear();  // mostly ended ones
        entries_[pid] = std::move(entry);
    }
    void hold(pid_t pid) {
        std::lock_guard lock(mutex_);
        // The first hold creates the record with no checked entry, so the first find under it
        // reads the status.
        ++holds_[pid].count;
    }
    void release(pid_t pid) {
        std::lock_guard lock(mutex_);
        auto it = holds_.find(pid);
        // Nested holds count down: going from 2 to 1 keeps the check, and the last release drops
        // it, so the next hold starts with a fresh read.
        if (it != holds_.end() && --it->second.count == 0) holds_.erase(it);
    }

private:
    // A token read from the process's status just now: under a hold, it stands for the rest
    // of the hold.
    void checked(pid_t pid, const std::shared_ptr<const KeptToken>& entry) {
        // Without a hold nothing is recorded, and the next find reads the status again.
        std::lock_guard lock(mutex_);
        auto it = holds_.find(pid);
        if (it != holds_.end()) it->second.checked = entry;
    }

    struct Hold {
        int count = 0;
        std::shared_ptr<const KeptToken> checked;  // checked under this hold
    };
    static constexpr std::size_t kMost = 128;  // two descriptors each
    std::mutex mutex_;
    std::unordered_map<pid_t, std::shared_ptr<const KeptToken>> entries_;
    // Apart from entries_, because a hold may begin before any token of the pid is kept, and
    // clearing the entries must not lose the counts.
    std::unordered_map<pid_t, Hold> holds_;
};

KeptTokens& kept_tokens() {
    static auto* kept = new KeptTokens;  // used until the process ends
    return *kept;
}

}  // namespace

BOOL open_process_token(pid_t pid, PHANDLE token) {
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = nullptr;
    // Without the process handle only for callers OpenProcess and OpenProcessToken let
    // through whoever the process is (a thread acting as a user asks through them).
    if (::geteuid() == 0 && pid > 0) {
        // A miss is not a failure: the path through OpenProcessToken below builds the token and
        // keeps it, so the next call for this pid can be answered here.
        if (auto kept = kept_tokens().find(pid)) {
            HANDLE h = handle_of(copy_of(*kept));
            if (!h) return FALSE;
            *token = h;
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) return FALSE;
    const BOOL ok = OpenProcessToken(process, TOKEN_QUERY, token);
    // Saved because CloseHandle may overwrite the last error of OpenProcessToken, which is the one
    // the caller should see.
    const DWORD error = GetLastError();
    CloseHandle(process);
    SetLastError(error);
    return ok;
}

}  // namespace host::process

BOOL OpenProcessToken(HANDLE process, DWORD, PHANDLE token) {
    using namespace host::process;
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = nullptr;
    pid_t pid = 0;
    // Either query right is enough, so the limited one is tried first and the full one after it.
    // The call also yields the pid the handle stands for.
    int fd = host::sync::dup_process_pidfd(process, PROCESS_QUERY_LIMITED_INFORMATION, &pid);
    if (fd < 0) fd = host::sync::dup_process_pidfd(process, PROCESS_QUERY_INFORMATION, &pid);
    if (fd < 0) return FALSE;
    // A kept token's process runs now with the pid: while the handle's does too (below),
    // they are one process. Otherwise the status is read through a descriptor kept with
    // the new token.
    std::shared_ptr<const TokenObject> t = kept_tokens().find(pid);
    // Owns the descriptors from the moment they are stored in it, so the early returns below close
    // them without further code.
    auto entry = std::make_shared<KeptToken>();
    std::optional<StatusIds> ids;
    if (!t) {
        entry->status_fd = ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
        if (entry->status_fd >= 0) ids = status_ids_at(entry->status_fd);
    }
    // Looked up just for a token about to be built: a kept one already carries its session.
    const std::uint32_t session = t || !ids ? 0 : session_id(pid);
    // Read through the pid, then make sure the pidfd's process still runs: a pid reused
    // since the handle was opened would have made us read another process.
    const bool alive = not_reaped(fd);
    // The pidfd moves into the new entry, which closes it later; in all other cases it is closed
    // here. It must not be used past this point.
    if (!t && alive && ids) {
        entry->pidfd = fd;
    } else {
        ::close(fd);
    }
    if (!alive || (!t && !ids)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const uid_t uid = t ? t->who.uid : ids->uid;
    // Comes after the liveness check because `uid` is known to belong to the handle's process only
    // then. It applies to kept tokens too, so a token built for root's use is not handed to
    // another user.
    if (::geteuid() != 0 && ::geteuid() != uid) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!t) {
        auto made = std::make_shared<TokenObject>();
        made->who = Credentials{ids->uid, ids->gid, ids->groups, session};
        made->type = TokenPrimary;
        made->level = SecurityAnonymous;
        made->this_process = pid == ::getpid();
        // Shutdown follows the capability, not the uid: uid 1000 with bit 22 set holds kShutdown
        // alone, and root without that bit holds kTcb alone.
        made->held = (ids->uid == 0 ? kTcb : 0u) | ((ids->caps >> kCapSysBoot) & 1 ? kShutdown : 0u);
        // Moves the ids away, so this has to follow the last use of `ids` above.
        entry->ids = std::move(*ids);
        entry->token = made;
        kept_tokens().keep(pid, std::move(entry));
        t = std::move(made);
    }
    // A copy: privileges adjusted through one handle never reach another.
    HANDLE h = handle_of(copy_of(*t));
    if (!h) return FALSE;
    *token = h;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}



namespace host::process {

TokenHold::TokenHold(pid_t pid) : pid_(pid) {
    // A pid of 0 or less is ignored here and in the destructor alike, which keeps holds and
    // releases in balance.
    if (pid_ > 0) kept_tokens().hold(pid_);
}

TokenHold::~TokenHold() {
    if (pid_ > 0) kept_tokens().release(pid_);
}

}  // namespace host::process

BOOL ImpersonateLoggedOnUser(HANDLE token) {
    // Only the credentials are taken over, not the token: its handle may be closed while the
    // thread goes on impersonating, and its enabled privileges, elevation and linked token do not
    // follow.
    auto who = host::process::token_credentials(token);
    if (!who) return FALSE;
    if (int rc = host::process::impersonate_thread(*who); rc != 0) {
        // `rc` is an errno value. EPERM gets the error Windows callers expect for a missing
        // privilege, the rest the general mapping.
        SetLastError(rc == EPERM ? ERROR_PRIVILEGE_NOT_HELD : host::win::win32_from_errno(rc));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL RevertToSelf() {
    host::process::revert_thread();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL, PHANDLE token) {
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = nullptr;
    // Objects are compared, not handle values, so a real handle to the calling thread is accepted
    // as well as the one GetCurrentThread gives.
    auto self = host::sync::object_from_handle(GetCurrentThread());
    auto named = host::sync::object_from_handle(thread);
    if (!named) return FALSE;
    if (named != self) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    auto who = host::process::thread_impersonation();
    if (!who) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    // Built anew from the thread's credentials at each call, so it starts with its privileges
    // disabled, and adjusting it does not affect a later one.
    auto t = std::make_shared<TokenObject>();
    t->who = *who;
    t->type = TokenImpersonation;
    t->level = SecurityImpersonation;
    t->held = who->uid == 0 ? (host::process::kTcb | host::process::kShutdown) : 0;
    host::process::install_folder_resolver();
    HANDLE h = host::sync::make_handle(std::move(t), access);
    if (!h) return FALSE;
    *token = h;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetThreadToken(PHANDLE thread, HANDLE token) {
    // Checked before the token is looked at, so a wrong thread is refused even when the call would
    // just end impersonation.
    if (thread && *thread) {
        auto named = host::sync::object_from_handle(*thread);
        if (!named) return FALSE;
        if (named != host::sync::object_from_handle(GetCurrentThread())) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    if (!token) return RevertToSelf();
    return ImpersonateLoggedOnUser(token);
}

BOOL LookupPrivilegeValueW(LPCWSTR system, LPCWSTR name, PLUID luid) {
    if (!name || !luid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (system && *system) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // Names match without regard to ASCII case: "setcbprivilege" gives {7, 0}.
    for (auto& p : host::process::kPrivileges)
        if (host::text::equals_ascii_nocase(std::u16string_view(name), std::u16string_view(p.name))) {
            *luid = LUID{p.luid, 0};
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES new_state, DWORD buffer_length,
                           PTOKEN_PRIVILEGES previous_state, LPDWORD return_length) {
    auto t = host::sync::object_from_handle<TokenObject>(token, TOKEN_ADJUST_PRIVILEGES);
    if (!t) return FALSE;
    if (!disable_all && !new_state) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Held from reading the old bits to writing the new ones, so two threads adjusting the same
    // object cannot lose each other's change.
    std::lock_guard lock(t->state_mutex());
    const std::uint32_t was = host::process::enabled_of(*t);
    std::uint32_t enabled = was;
    bool all_assigned = true;
    if (disable_all) {
        enabled = 0;
    } else {
        // The changes are gathered in `enabled` and stored at the end. With kTcb held, a request
        // to enable LUIDs 7 and 19 gives 1: 19 is skipped, and the call still succeeds with
        // ERROR_NOT_ALL_ASSIGNED.
        for (DWORD i = 0; i < new_state->PrivilegeCount; ++i) {
            const auto& e = new_state->Privileges[i];
            const auto* p = host::process::privilege_of(e.Luid);
            if (!p || !(t->held & p->bit)) {
                all_assigned = false;
                continue;
            }
            if (e.Attributes & SE_PRIVILEGE_ENABLED)
                enabled |= p->bit;
            else
                enabled &= ~p->bit;
        }
    }
    if (previous_state) {
        // The privileges whose state changes, as they were.
        std::vector<LUID_AND_ATTRIBUTES> changed;
        for (auto& p : host::process::kPrivileges)
            if ((enabled ^ was) & p.bit)
                changed.push_back({LUID{p.luid, 0}, (was & p.bit) ? SE_PRIVILEGE_ENABLED : 0u});
        // Room for at least one entry, the declared size of the structure: 4 + 12 = 16 bytes for
        // no change or one, 28 for two.
        const DWORD need = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                              std::max<std::size_t>(changed.size(), 1) * sizeof(LUID_AND_ATTRIBUTES));
        if (return_length) *return_length = need;
        // Returns before set_enabled, so a buffer too small for the old state leaves the
        // privileges as they were.
        if (buffer_length < need) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        previous_state->PrivilegeCount = static_cast<DWORD>(changed.size());
        for (std::size_t i = 0; i < changed.size(); ++i) previous_state->Privileges[i] = changed[i];
    }
    // For this process's token this reaches the shared bits, and process_privilege_enabled sees
    // the change too.
    host::process::set_enabled(*t, enabled);
    SetLastError(all_assigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

namespace host::process {
bool token_privilege_enabled(HANDLE token, LUID privilege) {
    auto t = host::sync::object_from_handle<TokenObject>(token);
    const auto* p = privilege_of(privilege);
    if (!t || !p) return false;
    std::lock_guard lock(t->state_mutex());
    return (enabled_of(*t) & p->bit) != 0;
}

bool process_privilege_enabled(LUID privilege) {
    // Needs no handle or lock, as the process's bits are one atomic. An unknown LUID counts as not
    // enabled.
    const auto* p = privilege_of(privilege);
    return p && (g_process_enabled.load() & p->bit) != 0;
}
}  // namespace host::process

BOOL IsValidSid(PSID sid) {
    auto* b = static_cast<const BYTE*>(sid);
    // Reads the first two bytes and trusts the caller that the rest is there, since a SID carries
    // no size but its own count. The limit of 15 sub-authorities gives 8 + 60 = 68 bytes,
    // SECURITY_MAX_SID_SIZE.
    return b && b[0] == 1 && b[1] <= 15;
}

DWORD GetLengthSid(PSID sid) {
    // An invalid SID has length 0, which no valid one has: even without sub-authorities it takes
    // 8.
    if (!IsValidSid(sid)) return 0;
    return 8 + 4 * static_cast<const BYTE*>(sid)[1];
}

BOOL EqualSid(PSID a, PSID b) {
    if (!IsValidSid(a) || !IsValidSid(b)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // FALSE alone is ambiguous, so a plain difference leaves ERROR_SUCCESS while an invalid SID
    // leaves ERROR_INVALID_SID.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetLengthSid(a);
    // The lengths go first so that memcmp stays inside both: S-1-5-18 has 12 bytes, S-1-5-32-544
    // has 16.
    return n == GetLengthSid(b) && std::memcmp(a, b, n) == 0;
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0, DWORD sub1, DWORD sub2,
                              DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid) {
    if (!authority || !sid || count < 1 || count > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
    // From malloc because FreeSid releases it with free; the two must change together. Two
    // sub-authorities take 16 bytes, and arguments beyond `count` are ignored.
    auto* made = static_cast<BYTE*>(std::malloc(8 + 4 * count));
    if (!made) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    made[0] = 1;
    made[1] = count;
    std::memcpy(made + 2, authority->Value, 6);
    std::memcpy(made + 8, subs, 4u * count);
    *sid = made;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

PSID FreeSid(PSID sid) {
    std::free(sid);
    return nullptr;
}

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID, PSID sid, DWORD* size) {
    std::vector<BYTE> made;
    if (type == WinBuiltinAdministratorsSid)
        made = host::process::admins_sid();
    else if (type == WinLocalSystemSid)
        made = host::process::user_sid_of(0);
    // `made` stays empty for a type not handled above, which is how such a type is recognised.
    if (made.empty() || !size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // `size` is both input and output: the caller's room is saved before the needed size replaces
    // it, so a short or null buffer still learns that Administrators takes 16 bytes and the local
    // system 12.
    const DWORD room = *size;
    *size = static_cast<DWORD>(made.size());
    if (!sid || room < made.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(sid, made.data(), made.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
