/*
 * Opens up to two handles on the guard device and, through an installed loader, a control object
 * that takes a policy and its rules; one client carries them from creation to release. Creation
 * adds the policy with two rules tied to the current process and thread. Each exception then adds
 * a rule to that policy and, on a handle's first use, sends it an enable code. Release sends the
 * matching disable codes, closes the handles and removes the policy. The loader and the opener are
 * process-wide settings, and a change reaches only clients created afterwards.
 */
#include "service/Utils/guard.h"

#include <mutex>

#include "host/com/com.h"
#include "host/guard/guard.h"
#include "host/paths/shell.h"
#include "host/sync/sync.h"
#include "host/text/format.h"
#include "host/win/errors.h"
#include "platform/core/md5.h"
#include "service/Utils/utils_log.h"

namespace halvo {

class access_protection_client {
public:
    HANDLE first = INVALID_HANDLE_VALUE;  // read and write
    // Exceptions that got past their rule while this handle was valid. Zero means no enable code
    // was sent yet, and release sends the disable code only when the count is not zero.
    std::uint32_t first_count = 0;
    HANDLE second = INVALID_HANDLE_VALUE;  // read where that can be had
    std::uint32_t second_count = 0;
    std::unique_ptr<access_control> control;
    GUID client_id{};
    GUID policy_id{};
};

namespace guard_detail {

// Guards both the loader and the opener. As function-local statics, all three are built on first
// use, so a call during another unit's static initialisation finds them ready.
std::mutex& seam_mutex() {
    static std::mutex m;
    return m;
}
access_control_loader& loader() {
    static access_control_loader l;
    return l;
}
guard_device_opener& opener() {
    static guard_device_opener o;
    return o;
}

// The opener is copied under the lock and called after it is dropped, so an opener that itself
// replaces a setting cannot deadlock on this non-recursive mutex.
HANDLE open_guard(const WCHAR* path, ACCESS_MASK access) {
    guard_device_opener o;
    {
        std::lock_guard lock(seam_mutex());
        o = opener();
    }
    return o ? o(path, access) : host::guard::open_device(path, access);
}

// Both null and INVALID_HANDLE_VALUE count as no handle, whichever of the two an opener returns.
bool valid(HANDLE h) { return h && h != INVALID_HANDLE_VALUE; }

constexpr const WCHAR* kDevice = u"\\\\.\\BRAXONNT";
constexpr const WCHAR* kGlobalDevice = u"\\\\.\\Global\\BRAXONNT";

// The name as its 130-character buffer holds it, and the id from the whole name: two
// long resources that share their first characters still get different rules.
access_rule make_rule(const std::u16string& full_name) {
    access_rule r;
    r.name = full_name.substr(0, 129);
    Keelbase::md5_context ctx;
    Keelbase::md5_init(&ctx);
    Keelbase::md5_update(&ctx, full_name.data(), static_cast<std::uint32_t>(full_name.size() * 2));
    Keelbase::md5_final(&ctx);
    std::copy(std::begin(ctx.digest), std::end(ctx.digest), r.id.begin());
    return r;
}

// "al delete policy on terminate process" and "al disable rules on terminate thread".
void add_terminate_rule(access_protection_client& c, const std::u16string& name, DWORD kind, std::uint64_t id,
                        DWORD id_value, DWORD access_mask, DWORD action) {
    access_rule rule = make_rule(name);
    access_target t;
    t.reset_value = 4;
    t.pattern = u"*";
    rule.targets.push_back({1, t});
    // The push stored a copy, so the changes from here on reach the role 2 entry only; that entry
    // still carries the reset value 4 and the pattern "*".
    t.kind = kind;
    t.id = id;
    t.id_value = id_value;
    t.access_mask = access_mask;
    t.mode = 11;
    rule.targets.push_back({2, t});
    rule.options = {0, 1, 0};
    rule.action = action;
    c.control->add_rule(c.policy_id, rule);
}

// Without a usable handle the answer is FALSE and the device is not called.
BOOL send(HANDLE h, DWORD code, const void* in, DWORD size) {
    if (!valid(h)) return FALSE;
    DWORD returned = 0;
    return host::guard::device_io_control(h, code, in, size, nullptr, 0, &returned);
}

}  // namespace guard_detail

using namespace guard_detail;

access_control_loader set_access_control_loader(access_control_loader l) {
    std::lock_guard lock(seam_mutex());
    return std::exchange(loader(), std::move(l));
}

guard_device_opener set_guard_device_opener(guard_device_opener o) {
    std::lock_guard lock(seam_mutex());
    return std::exchange(opener(), std::move(o));
}

access_protection_client* create_access_protection_client() {
    auto c = std::make_unique<access_protection_client>();
    constexpr DWORD rw = GENERIC_READ | GENERIC_WRITE;
    c->first = open_guard(kDevice, rw);
    if (!valid(c->first)) c->first = open_guard(kGlobalDevice, rw);
    // Read access is tried under both names before read and write under both, so this handle gets
    // write access only when neither name could be opened for reading. The first valid handle ends
    // the search.
    for (auto [path, access] : {std::pair{kDevice, GENERIC_READ}, std::pair{kGlobalDevice, GENERIC_READ},
                                std::pair{kDevice, rw}, std::pair{kGlobalDevice, rw}}) {
        c->second = open_guard(path, access);
        if (valid(c->second)) break;
    }
    c->client_id = host::win::new_guid();
    c->policy_id = host::win::new_guid();

    access_control_loader l;
    {
        std::lock_guard lock(seam_mutex());
        l = loader();
    }
    if (l) c->control = l(c->client_id);

    if (c->control) {
        // Both ids go into the names, and so into the MD5 rule ids: pid 4660 and thread 22136 give
        // "accesslib policy 1234:5678" and "... process 0x1234 (4660) rule".
        const DWORD pid = GetCurrentProcessId(), tid = GetCurrentThreadId();
        auto policy_name = host::text::format(u"accesslib policy %x:%x", pid, tid);
        c->control->add_policy(c->policy_id, policy_name.substr(0, 129), 4);
        add_terminate_rule(*c, host::text::format(u"al delete policy on terminate process 0x%x (%d) rule", pid, pid), 4,
                           pid, 35, 2048, 8);
        add_terminate_rule(*c, host::text::format(u"al disable rules on terminate thread 0x%x (%d) rule", tid, tid), 5,
                           tid, 32, 2048, 4);
    }
    if (!valid(c->first) && !valid(c->second) && !c->control) {
        access_protection_client_release(c.release());
        return nullptr;
    }
    return c.release();
}

// Needs the control object: a client that holds only device handles gets false here, and its
// handles are never enabled.
bool add_access_exception(access_protection_client* c, DWORD kind, const WCHAR* resource) {
    if (!c || !c->control) return false;
    std::u16string res = resource ? resource : u"";
    access_rule rule = make_rule(
        host::text::format(u"al exception rule %x:%x res %s", GetCurrentProcessId(), GetCurrentThreadId(), res));
    access_target target;
    target.kind = kind;
    target.pattern = res;
    target.access_mask = 0x3FFFFFFF;
    target.mode = 11;
    rule.targets.push_back({2, target});
    // A registry resource is listed under both registry kinds, 2 and 3, whichever was asked for.
    // Kind 3 thus gives three targets (3, 2 and the thread), kind 1 only two.
    if (kind == 2 || kind == 3) {
        target.kind = kind == 2 ? 3 : 2;
        rule.targets.push_back({2, target});
    }
    // Names the thread that makes this call, which need not be the one that created the client.
    access_target thread;
    thread.kind = 4;
    thread.id = GetCurrentThreadId();
    thread.id_value = 32;
    rule.targets.push_back({1, thread});
    rule.options = {63, 0, 0};
    rule.action = 4;
    // A refused rule returns before the device is touched, so the counts stay as they were.
    if (FAILED(c->control->add_rule(c->policy_id, rule))) return false;

    // Enable the device: the first code sent on each handle decides the answer (the
    // first handle's when both are sent).
    std::optional<bool> decided;
    if (valid(c->second)) {
        if (c->second_count == 0) decided = send(c->second, host::guard::IOCTL_GUARD_ENABLE_READ, nullptr, 0) != FALSE;
        ++c->second_count;
    }
    if (valid(c->first)) {
        if (c->first_count == 0) {
            // The reference keeps the key's own type for sizeof; a plain auto copy would turn an
            // array into a pointer.
            const auto& key = host::guard::enable_key();
            decided = send(c->first, host::guard::IOCTL_GUARD_ENABLE_WRITE, key, sizeof key) != FALSE;
        }
        ++c->first_count;
    }
    // When no code was sent, because both counts were already above zero or no handle is valid,
    // the accepted rule alone makes the answer true.
    return decided.value_or(true);
}

// Takes null. The order matters: a disable code needs its handle still open, and the policy is
// removed through the control, which the delete destroys.
void access_protection_client_release(access_protection_client* c) {
    if (!c) return;
    if (valid(c->first)) {
        if (c->first_count) send(c->first, host::guard::IOCTL_GUARD_DISABLE_WRITE, nullptr, 0);
        CloseHandle(c->first);
    }
    if (valid(c->second)) {
        if (c->second_count) send(c->second, host::guard::IOCTL_GUARD_DISABLE_READ, nullptr, 0);
        CloseHandle(c->second);
    }
    if (c->control) c->control->remove_policy(c->policy_id);
    delete c;  // the control goes with it
}

namespace shared {

// A failed entry is logged and counted but does not stop the rest: four folders with two patterns
// each and three registry trees make 11 attempts, and one failure among them gives false.
bool CAutoTrust::TrustTarvex(access_protection_client* client) {
    if (!client) return false;
    struct Folder {
        KNOWNFOLDERID id;
        const char16_t* suffix;
        const char16_t* fallback;
    } folders[] = {
        {FOLDERID_ProgramData, u"\\Tarvex", u"C:\\ProgramData\\Tarvex"},
        {FOLDERID_ProgramFiles, u"\\Tarvex", u"C:\\Program Files\\Tarvex"},
        {FOLDERID_ProgramFilesX86, u"\\Tarvex", u"C:\\Program Files (x86)\\Tarvex"},
        {FOLDERID_System, u"", u"C:\\Windows\\System32"},
    };
    int failures = 0;
    for (const auto& f : folders) {
        std::u16string folder;
        PWSTR path = nullptr;
        HRESULT hr = SHGetKnownFolderPath(f.id, 0, nullptr, &path);
        if (SUCCEEDED(hr) && path) {
            folder = std::u16string(path) + f.suffix;
        } else {
            folder = f.fallback;
            UTILS_LOG(4, u"SHGetKnownFolderPath failed for guid 0x%lx with 0x%x; using fallback = '%s'", f.id.Data1, hr,
                      folder);
        }
        // Runs on both branches; path starts as null, which CoTaskMemFree accepts.
        CoTaskMemFree(path);
        for (auto [text, kind] : {std::pair{folder + u"\\**", DWORD{1}}, std::pair{folder + u"\\**.exe", DWORD{4}}}) {
            if (!add_access_exception(client, kind, text.c_str())) {
                UTILS_LOG(4, u"Failed to get access to '%s'", text);
                ++failures;
            }
        }
    }
    for (auto [text, kind] : {std::pair{u"HKLMS\\Tarvex\\**", DWORD{2}}, std::pair{u"HKLMS\\VyrAV\\**", DWORD{2}},
                              std::pair{u"HKCCS\\Services\\**", DWORD{3}}}) {
        if (!add_access_exception(client, kind, text)) {
            UTILS_LOG(4, u"Failed to get access to '%s'", text);
            ++failures;
        }
    }
    return failures == 0;
}

}  // namespace shared
}  // namespace halvo
