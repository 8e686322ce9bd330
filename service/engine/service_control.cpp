/*
 * Starts the engine service, waits until it has finished loading, updates its content and reads
 * data blocks from it. Calls pass through a table of function pointers that is looked up afresh
 * for each call: either one put in by set_vyrcore_library or a default built once on first use.
 * Starting yields a context that the starter must release; the two operations at the end of the
 * file start the engine, do their one call and release that context themselves. The table pointer
 * and the shutdown flag are the shared state, both atomics, so they can be changed while other
 * threads make calls.
 */
#include "service/engine/service_control.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "host/win/errors.h"
#include "service/engine/rozidizi_binding.h"
#include "host/services/services.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"

namespace halvo::detail {

namespace service_control_cpp {

// Null means the default binding is in use. Only the pointer is kept, so a table placed here must
// outlive its use.
std::atomic<const vyrcore_calls*> g_override{nullptr};
// Reaches callers through the system_shutting_down entry of the default table, so a replacement
// table gives its own answer instead.
std::atomic<bool> g_shutting_down{false};

// One template serves for each signature: the argument types are named where its address is taken,
// and the arguments themselves are ignored.
template <class... A>
AV_Error not_connected(A...) {
    return AVE_NOT_CONNECTED;
}

DWORD scm_then_engine_state(const char16_t* service, DWORD* state);
DWORD scm_exit_codes(const char16_t* service, DWORD* win32, DWORD* specific);
bool shutting_down() { return g_shutting_down.load(); }

// The base table. Filling the engine entries with a function that returns an error, rather than
// leaving them null, means a caller gets AVE_NOT_CONNECTED instead of a jump through a null
// pointer. The last three entries do not come from the client library and stay as set here when
// bound_library builds on this table.
vyrcore_calls unbound_calls() {
    vyrcore_calls c{};
    c.start_service = &not_connected<std::uint32_t>;
    c.stop_service = &not_connected<>;
    c.initialize = &not_connected<AV_HCONTEXT*, std::uint32_t>;
    c.uninitialize = &not_connected<AV_HCONTEXT>;
    c.get_system_state = &not_connected<std::uint32_t*, std::uint32_t*>;
    c.policy_begin_update = &not_connected<AV_HPOLICY*>;
    c.policy_end_update = &not_connected<AV_HPOLICY>;
    c.policy_set_attribute = &not_connected<AV_HPOLICY, const char16_t*, const AV_PolicyAttribute*>;
    c.policy_get_attribute = &not_connected<const char16_t*, AV_PolicyAttribute*>;
    c.policy_free_attribute = &not_connected<AV_PolicyAttribute*>;
    c.update = &not_connected<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
    c.get_point_product_data = &not_connected<std::uint32_t, std::uint32_t*, void*>;
    c.get_content_version = &not_connected<std::uint32_t*, std::uint32_t*>;
    c.query_service_state = &scm_then_engine_state;
    c.query_service_exit_codes = &scm_exit_codes;
    c.system_shutting_down = &shutting_down;
    return c;
}

// The content record of the engine's first instance that has one.
AV_Error content_version_of_library(std::uint32_t* major, std::uint32_t* minor) {
    AV_VersionInfo* info = nullptr;
    // On failure nothing has been handed over, so there is nothing to free.
    if (AV_Error e = engine::rozidizi().AVGetVersionInfo(&info); e != 0) return e;
    AV_Error result = AVE_NOT_FOUND;
    // result doubles as the stop condition: it starts as AVE_NOT_FOUND and becomes 0 once a record
    // is found, which ends this loop after the break has left the inner one. If no instance has a
    // content record, the outputs stay untouched and AVE_NOT_FOUND is returned.
    for (std::uint32_t i = 0; info && info->instances && i < info->instance_count && result != 0; ++i) {
        const AV_EngineInstance* instance = info->instances[i];
        if (!instance || !instance->contents) continue;
        for (std::uint32_t c = 0; c < instance->content_count; ++c) {
            const AV_VersionRecord* content = instance->contents[c];
            if (!content || content->kind != AV_VERSION_KIND_CONTENT) continue;
            *major = content->major;
            *minor = content->minor;
            result = 0;
            break;
        }
    }
    // Must come after the loops, since the instances and records are reached through info; the two
    // version numbers have been copied out by then.
    if (info) engine::rozidizi().AVFreeVersionInfo(info);
    return result;
}

// The service's one binding of the client library (rozidizi_binding.h).
const vyrcore_calls& bound_library() {
    // A function-local static: built by the first caller, with other threads waiting until it is
    // complete, and constant from then on. The lambdas capture nothing, which is what lets them
    // convert to plain function pointers.
    static const vyrcore_calls calls = [] {
        vyrcore_calls c = unbound_calls();
        using engine::rozidizi;
        c.start_service = [](std::uint32_t f) { return rozidizi().AVRoZidiziStartService(f); };
        c.stop_service = [] { return rozidizi().AVRoZidiziStopService(); };
        c.initialize = [](AV_HCONTEXT* ctx, std::uint32_t v) { return rozidizi().AVInitialize(ctx, v); };
        c.uninitialize = [](AV_HCONTEXT ctx) { return rozidizi().AVUnInitialize(ctx); };
        c.get_system_state = [](std::uint32_t* a, std::uint32_t* b) { return rozidizi().AVGetSystemState(a, b); };
        c.policy_begin_update = [](AV_HPOLICY* h) { return rozidizi().AVPolicyBeginUpdate(h); };
        c.policy_end_update = [](AV_HPOLICY h) { return rozidizi().AVPolicyEndUpdate(h); };
        c.policy_set_attribute = [](AV_HPOLICY h, const char16_t* p, const AV_PolicyAttribute* a) {
            return rozidizi().AVPolicySetAttribute(h, p, a);
        };
        c.policy_get_attribute = [](const char16_t* p, AV_PolicyAttribute* a) {
            return rozidizi().AVPolicyGetAttribute(p, a);
        };
        c.policy_free_attribute = [](AV_PolicyAttribute* a) { return rozidizi().AVPolicyFreePolicyAttribute(a); };
        c.update = [](std::uint32_t a, std::uint32_t b, std::uint32_t cl, std::uint32_t m) {
            return rozidizi().AVUpdate(a, b, cl, m);
        };
        c.get_point_product_data = [](std::uint32_t id, std::uint32_t* size, void* buffer) {
            return rozidizi().AVGetPointProductData(id, size, buffer);
        };
        c.get_content_version = &content_version_of_library;
        return c;
    }();
    return calls;
}

// The engine service is started by its client library, not by the service control
// manager, so a manager that has no record of it, or sees it stopped, is not the last
// word: an engine that answers runs.
// The service control manager's status of the service; a Win32 error code.
DWORD scm_status(const char16_t* service, SERVICE_STATUS& status) {
    DWORD error = 0;
    // Asks just for the rights to connect and to query status, which do not require an
    // administrator by default.
    if (SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) {
        if (SC_HANDLE s = OpenServiceW(scm, service, SERVICE_QUERY_STATUS)) {
            // The error is read before the handles are closed, because a later API call may
            // overwrite the thread's last error.
            if (!QueryServiceStatus(s, &status)) error = GetLastError();
            CloseServiceHandle(s);
        } else {
            error = GetLastError();
        }
        CloseServiceHandle(scm);
    } else {
        error = GetLastError();
    }
    return error;
}

// The manager's answer is final only when it says running; otherwise the engine itself is asked,
// and any successful reply counts as running. Example: the service is not registered (error 1060)
// and the engine is silent, so the result is 0 with SERVICE_STOPPED, an ordinary "not running".
// With access denied (5) and a silent engine, the 5 is returned and the caller sees a failed
// query.
DWORD scm_then_engine_state(const char16_t* service, DWORD* state) {
    SERVICE_STATUS status{};
    status.dwCurrentState = SERVICE_STOPPED;
    const DWORD error = scm_status(service, status);
    *state = error ? SERVICE_STOPPED : status.dwCurrentState;
    if (*state == SERVICE_RUNNING) return 0;
    std::uint32_t config = 0, server = 0;
    // Goes through vyrcore_library rather than the binding, so a replaced table also decides this
    // answer. The two state values are not looked at; success alone matters.
    if (vyrcore_library().get_system_state(&config, &server) == 0) {
        *state = SERVICE_RUNNING;
        return 0;
    }
    // An unregistered service is a normal condition here, not a failure to query.
    return error == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : error;
}

DWORD scm_exit_codes(const char16_t* service, DWORD* win32, DWORD* specific) {
    SERVICE_STATUS status{};
    const DWORD error = scm_status(service, status);
    *win32 = error ? 0 : status.dwWin32ExitCode;
    *specific = error ? 0 : status.dwServiceSpecificExitCode;
    return error;
}

// The engine's own codes ("av_error") where it has one for the state, else the service's.
std::error_code failed_state_error(std::uint32_t server_state) {
    constexpr AV_Error kMissingContent = 0xA7F40236;  // "missing content"
    constexpr AV_Error kFail = 0xA7F04005;            // "fail"
    // AVS_INITIALIZE_FAILED has no engine code of its own and falls through to the service's error
    // below.
    switch (server_state) {
        case AVS_MISSING_CONTENT: return {static_cast<int>(kMissingContent), engrix_category()};
        case AVS_CORRUPT_CONTENT: return {static_cast<int>(kFail), engrix_category()};
    }
    return make_kol_error_code(kol_errc::component_init_failed);
}

}  // namespace service_control_cpp

using namespace service_control_cpp;

// The override is loaded on each call, so a swap takes effect from the next engine call, even in
// the middle of a running wait.
const vyrcore_calls& vyrcore_library() {
    if (const vyrcore_calls* c = g_override.load()) return *c;
    return bound_library();
}

const vyrcore_calls* set_vyrcore_library(const vyrcore_calls* calls) { return g_override.exchange(calls); }

void note_system_shutdown(bool shutting_down) { g_shutting_down.store(shutting_down); }

std::error_code engine_error(AV_Error code) {
    return code ? std::error_code(static_cast<int>(code), engrix_category()) : std::error_code();
}

std::pair<std::error_code, DWORD> default_vyrcore_traits::query_service_status(const char16_t* service) {
    DWORD state = 0;
    const DWORD error = vyrcore_library().query_service_state(service, &state);
    if (error) {
        // Wrapped as an HRESULT before it becomes an error code: access denied, 5, turns into
        // 0x80070005.
        const HRESULT hr = HRESULT_FROM_WIN32(error);
        return {KOL_REPORT(make_windows_error_code(hr), u"service.QueryStatus(status)"), 0};
    }
    return {{}, state};
}

const char16_t* server_state_name(std::uint32_t state) {
    // Indexed directly by the state value, so the order must match the engine's numbering. There
    // are 11 names, for 0 to 10; 11 and above give "Unknown".
    static const char16_t* const names[] = {u"Crash",
                                            u"Shutting down",
                                            u"Config changed",
                                            u"Update event occurred",
                                            u"Fully initialized and ready",
                                            u"Client state change",
                                            u"Missing content; possibly update is required",
                                            u"Corrupted content / scanners",
                                            u"Failed to initialize because of unknown reason",
                                            u"Rozidizi is currently initializing",
                                            u"Rozidizi has restarted"};
    return state < std::size(names) ? names[state] : u"Unknown";
}

// Clearing the caller's handle makes a second release do nothing, and the null check lets callers
// release without knowing whether a start succeeded.
void release_context(AV_HCONTEXT& context) {
    if (!context) return;
    default_vyrcore_traits::AVUnInitialize(context);
    context = nullptr;
}

std::error_code vyrcore_reported_error() {
    DWORD win32 = 0, specific = 0;
    if (vyrcore_library().query_service_exit_codes(u"vyrcore", &win32, &specific) != 0 || win32 == 0) return {};
    // 1066 only says that the real reason is in the service-specific field. If that field is 0,
    // the 1066 itself is returned as a Windows error below.
    if (win32 == ERROR_SERVICE_SPECIFIC_ERROR && specific != 0) return engine_error(specific);
    return make_windows_error_code(win32);
}

std::pair<std::error_code, bool> is_vyrcore_running() {
    auto [error, state] = default_vyrcore_traits::query_service_status(u"vyrcore");
    if (error) return {error, false};
    KOL_LOG(3, u"vyrcore status is currently %lu", state);
    // Any state other than SERVICE_RUNNING counts as not running, including one that is still
    // starting.
    return {{}, state == SERVICE_RUNNING};
}

// The service must be up before a context can be opened, and the context comes before the state
// query. On success the caller owns r.context; on every error path it is null. Success does not
// mean the engine is ready: the state is merely logged, so a caller that needs loaded content goes
// on to wait_for_vyrcore.
start_result start_vyrcore() {
    using T = default_vyrcore_traits;
    start_result r;
    if (vyrcore_library().system_shutting_down()) {
        r.error = make_windows_error_code(ERROR_SHUTDOWN_IN_PROGRESS);
        return r;
    }
    if ((r.error = KOL_REPORT(engine_error(T::AVRoZidiziStartService(1)), u"Traits::AVRoZidiziStartService(1)")))
        return r;
    if ((r.error = KOL_REPORT(engine_error(T::AVInitialize(&r.context, 0x10000)),
                              u"Traits::AVInitialize(&context, 0x10000)"))) {
        r.context = nullptr;
        return r;
    }
    std::uint32_t config_state = 0, server_state = 0;
    if ((r.error = KOL_REPORT(engine_error(T::AVGetSystemState(&config_state, &server_state)),
                              u"Traits::AVGetSystemState(&config_state, &server_state)"))) {
        // The caller gets an error here, so the context opened above is given back at once.
        release_context(r.context);
        return r;
    }
    KOL_LOG(3, u"AVGetSystemState config_state '%u' server_state '%s'", config_state, server_state_name(server_state));
    return r;
}

wait_result wait_for_vyrcore(std::uint64_t limit_ms) {
    using T = default_vyrcore_traits;
    // A steady clock, so that setting the system time neither shortens nor stretches the wait.
    const auto start = std::chrono::steady_clock::now();
    wait_result r;
    for (;;) {
        std::uint32_t config_state = 0, server_state = 0;
        if ((r.error = KOL_REPORT(engine_error(T::AVGetSystemState(&config_state, &server_state)),
                                  u"Traits::AVGetSystemState(&config_state, &server_state)")))
            return r;
        r.server_state = server_state;
        KOL_LOG(3, u"AVGetSystemState config_state '%u' server_state '%s'", config_state,
                server_state_name(server_state));
        switch (server_state) {
            case AVS_CRASH:
                KOL_LOG(4, u"Failed while initializing Engrix: '%s'", server_state_name(server_state));
                r.error = make_windows_error_code(ERROR_PROCESS_ABORTED);
                return r;
            case AVS_SHUTDOWN:
                // An engine on its way down serves nothing: not ready.
                KOL_LOG(4, u"Failed while initializing Engrix: '%s'", server_state_name(server_state));
                r.error = make_windows_error_code(ERROR_SERVICE_NOT_ACTIVE);
                return r;
            case AVS_MISSING_CONTENT:
            case AVS_CORRUPT_CONTENT:
            case AVS_INITIALIZE_FAILED:
                KOL_LOG(4, u"Failed while initializing Engrix: '%s'", server_state_name(server_state));
                r.error = failed_state_error(server_state);
                return r;
            case AVS_INITIALIZING: {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
                // The limit is checked after the sleep, so the state is read at least once even
                // with a limit of 0. With 500, reads happen at about 0, 200 and 400 ms, and the
                // timeout is reported at about 600. The continue belongs to the for loop, not the
                // switch.
                if (static_cast<std::uint64_t>(elapsed.count()) < limit_ms) continue;
                KOL_LOG(4, u"wait timed out");
                r.error = make_windows_error_code(ERROR_TIMEOUT);  // still loading: not ready
                r.timed_out = true;
                return r;
            }
            // States not listed above end the wait without an error, among them the fully
            // initialized one.
            default:
                return r;
        }
    }
}

std::error_code vyrcore_update_content(std::uint32_t major, std::uint32_t minor, std::uint32_t cleanup_level,
                                       std::uint32_t mode, std::uint64_t wait_limit_ms) {
    // Stays null when the engine already runs, which turns the release at the end into a no-op;
    // only a context opened here is released.
    AV_HCONTEXT context = nullptr;
    auto [error, running] = is_vyrcore_running();
    if (error || !running) {
        KOL_LOG(3, u"Failed to query vyrcore state, or vyrcore is not running -- attempting to start it...");
        start_result started = start_vyrcore();
        // Shutdown is the one start error that ends the update. After another one the context is
        // null and the update is still tried, so the caller receives AVUpdate's own result.
        if (started.error == make_windows_error_code(ERROR_SHUTDOWN_IN_PROGRESS)) {
            KOL_LOG(3, u"System is shutting down. Skip this content update");
            return started.error;
        }
        context = started.context;
        // The result is not used: an engine that reports missing content ends the wait with an
        // error, and the update goes ahead all the same.
        wait_for_vyrcore(wait_limit_ms);
    }
    const std::error_code e = KOL_REPORT(
        engine_error(default_vyrcore_traits::AVUpdate(major, minor, cleanup_level, mode)),
        u"Traits::AVUpdate(major, minor, cleanup_level, static_cast<AV_UpdateMode>(mode))");
    release_context(context);
    return e;
}

bytes_result vyrcore_get_point_product_data(std::uint32_t id) {
    using T = default_vyrcore_traits;
    bytes_result r;
    start_result started = start_vyrcore();  // its error is not the answer: the reads report their own
    std::uint32_t size = 0;
    // The first of two reads: with a null buffer it asks just for the size, which then sets the
    // length of the buffer for the second.
    r.error = KOL_REPORT(engine_error(T::AVGetPointProductData(id, &size, nullptr)),
                         u"Traits::AVGetPointProductData(id, &size, nullptr)");
    if (!r.error) {
        if (size == 0) {
            r.error = KOL_REPORT(std::error_code(static_cast<int>(std::errc::invalid_argument), std::generic_category()),
                                 u"Invalid size");
        } else {
            r.bytes.assign(size, 0);
            r.error = KOL_REPORT(engine_error(T::AVGetPointProductData(id, &size, r.bytes.data())),
                                 u"Traits::AVGetPointProductData(id, &size, result.data())");
            // The second read may change size. If 100 bytes were announced and 80 are reported
            // now, the result is cut to 80; if 120 are reported it stays at the 100 allocated. On
            // error the zero-filled buffer is dropped so that no caller takes it for data.
            if (r.error)
                r.bytes.clear();
            else
                r.bytes.resize(std::min<std::size_t>(size, r.bytes.size()));
        }
    }
    // Comes after both reads, so the context stays open while they run, and is reached on success
    // and failure alike.
    release_context(started.context);
    return r;
}

}  // namespace halvo::detail
