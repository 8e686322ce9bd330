// libQvUtil.so: the utility library's exports over the program's host layer.
#include "host/qvutil/qvutil.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/crypto/value_key.h"
#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

// C linkage keeps the names unmangled, so that GetProcAddress finds them as written; default
// visibility keeps them exported even when the build hides symbols.
#define HALVO_QVUTIL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using host::qvutil::QVTASKINFO;
using host::qvutil::Services;

// Guards g_services and g_attached together, so no caller sees the flag set with a half-copied
// table.
std::mutex g_mutex;
Services g_services{};
bool g_attached = false;

// Copies the table out under the lock, so an export calls the services without holding it, and a
// later QvUtilAttach does not change a call under way. The copy is usable only when this returns
// true.
bool attached(Services& s) {
    std::lock_guard lock(g_mutex);
    s = g_services;
    return g_attached;
}

// ---- connected standby ----

struct cs_monitor {
    // The monitor's own copy: its events and watch are ended by the same table that made them,
    // even if another was attached since.
    Services services;
    HANDLE on = nullptr, off = nullptr;
    void* watch = nullptr;
    // The events tell of a change (the mode going on, going off), not the mode: each is
    // auto-reset and set only when the mode changes, so a waiter sleeps until the next
    // change and asks IsCSModeOn for the mode.
    static void changed(void* context, bool standby) {
        auto* m = static_cast<cs_monitor*>(context);
        // A change not yet taken is outdated by this one.
        m->services.reset_event(standby ? m->off : m->on);
        // If the mode goes on and off again before anyone waits, the second change resets `on` and
        // sets `off`, so the waiter wakes for `off` alone.
        m->services.set_event(standby ? m->on : m->off);
    }
};
std::atomic<cs_monitor*> g_standby_source{nullptr};  // the watch IsCSModeOn asks

// ---- full screen: no display here; tests start and end periods ----

std::mutex g_fs_mutex;
// This flag and the event list below are used only under g_fs_mutex.
bool g_full_screen = false;
std::vector<HANDLE> g_fs_events;

// ---- tasks ----

const std::u16string kScheduler = u"SOFTWARE\\Tarvex\\Platform\\Scheduler\\";

// The name becomes one key directly below kScheduler. A backslash would reach into deeper keys,
// and an empty name would make the tree deletions hit the scheduler's whole key. Lengths 1 to 127
// pass.
bool valid_task_name(std::u16string_view name) {
    if (name.empty() || name.size() > 127) return false;
    for (char16_t c : name)
        if (c == u'\\' || c < 0x20) return false;
    return true;
}

// The registry type is REG_BINARY for every value; the type the value really has goes to the
// encoder together with the payload.
LSTATUS put_protected(const Services& s, HKEY key, const char16_t* name, DWORD type, const std::string& payload) {
    std::string block;
    const std::string value_key = host::crypto::configured_value_key(s.reg_open, s.reg_query, s.reg_close);
    // A nonzero code ends the call before anything is written under this name.
    if (LONG rc = host::crypto::encode_platform_value(value_key, type, payload, block))
        return rc;
    return s.reg_set(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(block.data()),
                     static_cast<DWORD>(block.size()));
}
LSTATUS put_number(const Services& s, HKEY key, const char16_t* name, std::uint32_t n) {
    // The payload is the number's four bytes in the machine's own byte order.
    return put_protected(s, key, name, REG_DWORD, std::string(reinterpret_cast<const char*>(&n), sizeof n));
}
// Texts are stored narrow (the ANSI code page is UTF-8) with their terminator.
LSTATUS put_text(const Services& s, HKEY key, const char16_t* name, const WCHAR* text) {
    std::string narrow = host::text::to_utf8(text);
    // The terminator counts as payload: "Orq" is encoded as 4 bytes.
    narrow.push_back('\0');
    return put_protected(s, key, name, REG_SZ, narrow);
}

}  // namespace

HALVO_QVUTIL_EXPORT DWORD QvUtilAttach(const Services* services) {
    // One null entry refuses the whole table, so the other exports can call any service without
    // testing it. A refused call leaves an earlier attachment in force.
    if (!services || !services->reg_open || !services->reg_create || !services->reg_query || !services->reg_set ||
        !services->reg_delete_tree || !services->reg_close || !services->create_event || !services->set_event ||
        !services->reset_event || !services->close_handle || !services->standby_start || !services->standby_active ||
        !services->standby_stop || !services->token_admin_state)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(g_mutex);
    // Copied by value; the caller's table need not outlive the call, but the functions it points
    // to must.
    g_services = *services;
    g_attached = true;
    return 0;
}

HALVO_QVUTIL_EXPORT DWORD QvModulePathFromCLSIDW(LPCWSTR clsid, LPWSTR buffer, DWORD size) {
    Services s;
    if (!attached(s)) return ERROR_NOT_READY;
    // The size is in bytes, and at least one character must fit for the empty text written next.
    if (!clsid || !buffer || size < sizeof(WCHAR)) return ERROR_INVALID_PARAMETER;
    buffer[0] = 0;
    LSTATUS rc = ERROR_FILE_NOT_FOUND;
    // In order of preference: the first key with a usable default value wins. A key that does not
    // open leaves `rc` as it was, so a wrong type under the first key and no other keys gives
    // ERROR_INVALID_DATA.
    for (const char16_t* server : {u"QvLocalServer32", u"LocalServer32", u"InprocServer32"}) {
        HKEY key = nullptr;
        const std::u16string path = u"CLSID\\" + std::u16string(clsid) + u"\\" + server;
        if (s.reg_open(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) continue;
        // Set anew for each key, because the query overwrites the count.
        DWORD type = 0, bytes = size;
        rc = s.reg_query(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
        s.reg_close(key);
        // A path that does not fit ends the search; going on could return a less preferred
        // server's path as if it were the right one.
        if (rc == ERROR_MORE_DATA) return ERROR_INSUFFICIENT_BUFFER;
        if (rc != ERROR_SUCCESS) continue;
        if (type != REG_SZ || bytes < sizeof(WCHAR)) {
            rc = ERROR_INVALID_DATA;
            continue;
        }
        // Registry texts need not be stored with a terminator. Zeroing the last element keeps the
        // text inside the buffer: 1040 bytes give index 519.
        buffer[size / sizeof(WCHAR) - 1] = 0;
        return 0;
    }
    // A rejected value may have left bytes behind, so the caller gets an empty text with the code.
    buffer[0] = 0;
    return rc;
}

HALVO_QVUTIL_EXPORT BOOL QvCreateTask(LPCWSTR name, const QVTASKINFO* info) {
    Services s;
    // The size field must match exactly, which turns away callers built with another layout before
    // any further field is read.
    if (!attached(s) || !name || !info || info->size != sizeof(QVTASKINFO) || !valid_task_name(name) ||
        info->TaskType == 0 || !info->TaskTrigger || !*info->TaskTrigger)
        return FALSE;
    const std::u16string path = kScheduler + name;
    s.reg_delete_tree(HKEY_LOCAL_MACHINE, path.c_str());  // a task of that name is replaced whole
    HKEY key = nullptr;
    if (s.reg_create(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return FALSE;
    // Each write runs only if all before it succeeded, so `rc` keeps the first failure.
    LSTATUS rc = put_number(s, key, u"TaskType", info->TaskType);
    if (!rc) rc = put_number(s, key, u"TaskTrigType", info->TaskTrigType);
    if (!rc) rc = put_text(s, key, u"TaskTrigger", info->TaskTrigger);
    // Parameters are stored only for trigger type 0, and even when empty; the event name and user
    // below are left out when empty.
    if (!rc && info->TaskTrigType == 0 && info->TaskParams) rc = put_text(s, key, u"TaskParams", info->TaskParams);
    if (!rc && info->TaskEventName && *info->TaskEventName)
        rc = put_text(s, key, u"TaskEventName", info->TaskEventName);
    if (!rc && info->User && *info->User) rc = put_text(s, key, u"User", info->User);
    if (!rc) rc = put_number(s, key, u"NextRun", info->NextRun);
    if (!rc) rc = put_number(s, key, u"DefaultFreq", info->DefaultFreq);
    // Closed before a failed record is deleted, so the deletion does not meet our own open key.
    s.reg_close(key);
    if (rc != ERROR_SUCCESS) s.reg_delete_tree(HKEY_LOCAL_MACHINE, path.c_str());  // no half-written task
    return rc == ERROR_SUCCESS;
}

HALVO_QVUTIL_EXPORT BOOL QvDeleteTask(LPCWSTR name) {
    Services s;
    if (!attached(s) || !name || !valid_task_name(name)) return FALSE;
    const LSTATUS rc = s.reg_delete_tree(HKEY_LOCAL_MACHINE, (kScheduler + name).c_str());
    // A task that is not there counts as deleted, so the call can be repeated.
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

HALVO_QVUTIL_EXPORT BOOL QvBeginCSMonitor(HANDLE* mode_on, HANDLE* mode_off, void** cookie) {
    Services s;
    if (!attached(s) || !mode_on || !mode_off || !cookie) return FALSE;
    auto* m = new cs_monitor{s};
    // The two FALSE arguments ask for auto-reset and not signalled: a wait takes the change, and
    // none is pending at the start.
    m->on = s.create_event(nullptr, FALSE, FALSE, nullptr);
    m->off = s.create_event(nullptr, FALSE, FALSE, nullptr);
    // Both events must be in place first, since a change may be delivered as soon as the watch
    // starts.
    if (m->on && m->off) m->watch = s.standby_start(&cs_monitor::changed, m);
    // The watch stays null if either event is missing or the watch itself failed, so this one test
    // covers every failure. The caller's out parameters are then left untouched.
    if (!m->watch) {
        if (m->on) s.close_handle(m->on);
        if (m->off) s.close_handle(m->off);
        delete m;
        return FALSE;
    }
    cs_monitor* none = nullptr;
    // Succeeds only when no monitor is the source yet; a second monitor gets its own events but
    // leaves the first as the one IsCSModeOn asks.
    g_standby_source.compare_exchange_strong(none, m);
    *mode_on = m->on;
    *mode_off = m->off;
    *cookie = m;
    return TRUE;
}

HALVO_QVUTIL_EXPORT void QvEndCSMonitor(void* cookie) {
    auto* m = static_cast<cs_monitor*>(cookie);
    if (!m) return;
    // A failed exchange overwrites its expected value, here with another monitor or null. The copy
    // takes that, and `m` still points to the monitor to end.
    cs_monitor* self = m;
    g_standby_source.compare_exchange_strong(self, nullptr);
    m->services.standby_stop(m->watch);  // once it returns, no change is being delivered
    // The events are closed only after the watch has stopped, because `changed` sets and resets
    // them.
    m->services.close_handle(m->on);
    m->services.close_handle(m->off);
    delete m;
}

HALVO_QVUTIL_EXPORT BOOL IsCSModeOn(DWORD* previous_battery_state) {
    (void)previous_battery_state;
    Services s;
    if (!attached(s)) return FALSE;
    cs_monitor* m = g_standby_source.load();
    // Without a monitor as source the answer is FALSE whatever the machine does: the mode is known
    // only through a watch that was begun.
    return m && s.standby_active(m->watch) ? TRUE : FALSE;
}

HALVO_QVUTIL_EXPORT HANDLE QvBeginFSMonitor(LPCWSTR client_id) {
    Services s;
    if (!attached(s) || !client_id) return nullptr;
    std::lock_guard lock(g_fs_mutex);
    HANDLE e = s.create_event(nullptr, FALSE, FALSE, nullptr);
    // Begun in the middle of a full-screen period, the event stays unset until the next period
    // starts.
    if (e) g_fs_events.push_back(e);
    return e;
}

HALVO_QVUTIL_EXPORT void QvEndFSMonitor(HANDLE event) {
    Services s;
    if (!attached(s) || !event) return;
    std::lock_guard lock(g_fs_mutex);
    // Only a handle given out by QvBeginFSMonitor is closed; an unknown one, or one already ended,
    // is ignored.
    for (auto it = g_fs_events.begin(); it != g_fs_events.end(); ++it) {
        if (*it != event) continue;
        g_fs_events.erase(it);
        // Still under the lock, so HalvoQvUtilSetFullScreen cannot set a handle that is being
        // closed.
        s.close_handle(event);
        return;
    }
}

HALVO_QVUTIL_EXPORT BOOL QvIsNTAdmin(BOOL* protected_admin) {
    // Written before the attachment check, so the caller finds a defined value on every path.
    if (protected_admin) *protected_admin = FALSE;
    Services s;
    if (!attached(s)) return FALSE;
    const int state = s.token_admin_state();
    // State 2 gives protected TRUE and result FALSE, state 1 the reverse, and state 0 FALSE for
    // both.
    if (protected_admin) *protected_admin = state == 2 ? TRUE : FALSE;
    return state == 1 ? TRUE : FALSE;
}

HALVO_QVUTIL_EXPORT BOOL QvIsFullScreen() {
    std::lock_guard lock(g_fs_mutex);
    return g_full_screen ? TRUE : FALSE;
}

HALVO_QVUTIL_EXPORT void HalvoQvUtilSetFullScreen(BOOL full_screen) {
    Services s;
    if (!attached(s)) return;
    std::lock_guard lock(g_fs_mutex);
    // Only the step from off to on signals: TRUE twice in a row sets the events once, while TRUE,
    // FALSE, TRUE sets them twice.
    const bool began = full_screen && !g_full_screen;
    g_full_screen = full_screen != FALSE;
    if (began)
        for (HANDLE e : g_fs_events) s.set_event(e);
}
