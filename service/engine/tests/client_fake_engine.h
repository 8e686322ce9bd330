// Test doubles of the engine client tests: a scripted engine library in place of the
// client library, and an in-memory "KOL" settings section.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/ComponentManager/settings_fetcher.h"
#include "service/engine/engrix_interface.h"
#include "service/engine/service_control.h"

namespace client_fake_engine {

namespace detail = halvo::detail;

// What the scripted engine answers and what it was asked.
struct engine_script {
    // Held by the fake calls, the counting and snapshot helpers and the status notifier, so
    // components may call from threads of their own. Tests set the plain fields without it and
    // should do so before such calls begin.
    std::mutex m;
    // Server states AVGetSystemState answers in turn; the last one repeats.
    std::deque<std::uint32_t> states{4};
    // Zero means success. Each value is returned by the call it belongs to until the test changes
    // it.
    AV_Error start_error = 0, init_error = 0, state_error = 0, update_error = 0, begin_error = 0, end_error = 0;
    std::map<std::uint32_t, AV_Error> set_errors;  // by attribute id
    std::uint32_t policy_scan_mode = 2;
    AV_Error get_policy_error = 0;
    std::string pp_data;
    // The served content's version; none until a test gives one.
    AV_Error content_version_error = AVE_NOT_CONNECTED;
    std::uint32_t content_major = 0, content_minor = 0;
    DWORD service_state = 4;  // SERVICE_RUNNING
    // Returned by both service queries, the state and the exit codes, so the two cannot be made to
    // fail separately.
    DWORD query_error = 0;
    DWORD exit_win32 = 0, exit_specific = 0;  // the engine service's status
    bool shutting_down = false;
    std::vector<std::string> calls;  // "start", "init", "uninit", "begin", "set:<id>=<v>", "end", "update", ...
    // Raised by initialize and lowered by uninitialize. Back at 0, every successful initialize has
    // been matched by a release.
    int open_contexts = 0;

    // Does not lock: the callers already hold m, and a std::mutex must not be locked twice by one
    // thread.
    void log(std::string c) { calls.push_back(std::move(c)); }
    // Counts whole entries only, so "set" does not match "set:128=0".
    int count(const std::string& c) {
        std::lock_guard lock(m);
        int n = 0;
        for (auto& x : calls) n += x == c;
        return n;
    }
    std::vector<std::string> calls_snapshot() {
        std::lock_guard lock(m);
        return calls;
    }
};

// The script of the scope now alive, or null outside one. A static inside an inline function gives
// all source files that include this header the same pointer, and returning a reference lets the
// scope assign it.
inline engine_script*& script() {
    static engine_script* s = nullptr;
    return s;
}


// Built once and shared by all scopes. The functions capture nothing and look up script() on each
// call, so the same table serves one test after another, but calling it without a live scope would
// dereference null.
inline const detail::vyrcore_calls& fake_calls() {
    static const detail::vyrcore_calls calls = [] {
        detail::vyrcore_calls c{};
        c.start_service = [](std::uint32_t) {
            std::lock_guard lock(script()->m);
            script()->log("start");
            return script()->start_error;
        };
        c.stop_service = [] {
            std::lock_guard lock(script()->m);
            script()->log("stop");
            return AV_Error{0};
        };
        c.initialize = [](AV_HCONTEXT* ctx, std::uint32_t) {
            std::lock_guard lock(script()->m);
            script()->log("init");
            // A failed call leaves the caller's handle unwritten and the count unchanged, so there
            // is nothing to release.
            if (script()->init_error) return script()->init_error;
            // Counted before the handle is made, so the first is 0x1001 and never null. Handles
            // follow the count of open contexts, so a value can return after a release.
            ++script()->open_contexts;
            *ctx = reinterpret_cast<AV_HCONTEXT>(std::uintptr_t{0x1000} + script()->open_contexts);
            return AV_Error{0};
        };
        c.uninitialize = [](AV_HCONTEXT) {
            std::lock_guard lock(script()->m);
            script()->log("uninit");
            --script()->open_contexts;
            return AV_Error{0};
        };
        c.get_system_state = [](std::uint32_t* config, std::uint32_t* server) {
            std::lock_guard lock(script()->m);
            auto* s = script();
            // Leaves both outputs and the queue of states untouched.
            if (s->state_error) return s->state_error;
            *config = 0;
            *server = s->states.front();
            // Keeps the last state: {9, 9, 4} answers 9, 9, 4, 4 and so on. The queue must never
            // be empty, since front() above needs an element.
            if (s->states.size() > 1) s->states.pop_front();
            return AV_Error{0};
        };
        c.policy_begin_update = [](AV_HPOLICY* h) {
            std::lock_guard lock(script()->m);
            // Logged before the error is returned, so a failed begin also appears in the calls.
            script()->log("begin");
            *h = reinterpret_cast<AV_HPOLICY>(std::uintptr_t{0x77});
            return script()->begin_error;
        };
        c.policy_end_update = [](AV_HPOLICY) {
            std::lock_guard lock(script()->m);
            script()->log("end");
            return script()->end_error;
        };
        c.policy_set_attribute = [](AV_HPOLICY, const char16_t*, const AV_PolicyAttribute* a) {
            std::lock_guard lock(script()->m);
            // Read as 32 bits whatever the attribute, so a test can only cover attributes of that
            // size.
            const auto v = *static_cast<const std::uint32_t*>(a->value);
            script()->log("set:" + std::to_string(a->id) + "=" + std::to_string(v));
            // The write is already logged at this point; a scripted error changes the result but
            // not the recorded order.
            auto it = script()->set_errors.find(a->id);
            return it == script()->set_errors.end() ? AV_Error{0} : it->second;
        };
        c.policy_get_attribute = [](const char16_t*, AV_PolicyAttribute* a) {
            std::lock_guard lock(script()->m);
            // Past this check the scan mode is returned for whichever attribute is asked, as the
            // id is not looked at.
            if (script()->get_policy_error) return script()->get_policy_error;
            *static_cast<std::uint32_t*>(a->value) = script()->policy_scan_mode;
            return AV_Error{0};
        };
        // Nothing to free: the getter above writes into memory the caller supplied.
        c.policy_free_attribute = [](AV_PolicyAttribute*) { return AV_Error{0}; };
        c.update = [](std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
            std::lock_guard lock(script()->m);
            script()->log("update");
            return script()->update_error;
        };
        c.get_point_product_data = [](std::uint32_t, std::uint32_t* size, void* buffer) {
            std::lock_guard lock(script()->m);
            const std::string& d = script()->pp_data;
            // First of two steps: a null buffer asks for the size only. With seven bytes of data
            // the caller learns 7, allocates, and calls again.
            if (!buffer) {
                *size = static_cast<std::uint32_t>(d.size());
                return AV_Error{0};
            }
            // On the second call size carries the buffer's capacity in and the number of bytes
            // copied out.
            if (*size < d.size()) return AVE_BUFFER_TOO_SMALL;
            std::memcpy(buffer, d.data(), d.size());
            *size = static_cast<std::uint32_t>(d.size());
            return AV_Error{0};
        };
        c.get_content_version = [](std::uint32_t* major, std::uint32_t* minor) {
            std::lock_guard lock(script()->m);
            *major = script()->content_major;
            *minor = script()->content_minor;
            // The version numbers are written even when an error is returned, so a caller has to
            // go by the error.
            return script()->content_version_error;
        };
        c.query_service_state = [](const char16_t*, DWORD* state) {
            std::lock_guard lock(script()->m);
            *state = script()->service_state;
            return script()->query_error;
        };
        c.query_service_exit_codes = [](const char16_t*, DWORD* win32, DWORD* specific) {
            std::lock_guard lock(script()->m);
            *win32 = script()->exit_win32;
            *specific = script()->exit_specific;
            return script()->query_error;
        };
        c.system_shutting_down = [] {
            std::lock_guard lock(script()->m);
            return script()->shutting_down;
        };
        return c;
    }();
    return calls;
}

// An in-memory settings section.
class memory_settings final : public halvo::settings_fetcher {
public:
    std::mutex m;
    std::map<std::u16string, std::int32_t> ints;
    std::map<std::u16string, bool> bools;
    std::map<std::u16string, std::u16string> strings;

    bool is_ready() const override { return true; }
    std::error_code status() const override { return {}; }
    halvo::fetch_result<std::u16string> get_string(const std::u16string& n) const override {
        return find(strings, n);
    }
    halvo::fetch_result<std::int32_t> get_int(const std::u16string& n) const override { return find(ints, n); }
    halvo::fetch_result<std::uint32_t> get_ulong(const std::u16string& n) const override {
        auto r = find(ints, n);
        // Unsigned values share the map of signed ones: 0xFFFFFFFF is stored as -1 and converts
        // back to 0xFFFFFFFF here.
        return {r.status, static_cast<std::uint32_t>(r.value)};
    }
    halvo::fetch_result<bool> get_bool(const std::u16string& n) const override { return find(bools, n); }
    HRESULT for_each_string(const std::u16string&, const std::function<void(const std::u16string&)>&) const override {
        return E_FAIL;
    }
    halvo::fetch_result<std::vector<std::u16string>> get_string_list(const std::u16string&) const override {
        return {};
    }
    HRESULT set_string(const std::u16string& n, const std::u16string& v) override { return put(strings, n, v); }
    HRESULT set_int(const std::u16string& n, std::int32_t v) override { return put(ints, n, v); }
    HRESULT set_ulong(const std::u16string& n, std::uint32_t v) override {
        return put(ints, n, static_cast<std::int32_t>(v));
    }
    HRESULT set_bool(const std::u16string& n, bool v) override { return put(bools, n, v); }
    HRESULT set_string_list(const std::u16string&, const std::vector<std::u16string>&) override { return E_FAIL; }

private:
    template <class M>
    halvo::fetch_result<typename M::mapped_type> find(const M& map, const std::u16string& n) const {
        // The getters are const but the mutex is not mutable, hence the cast.
        std::lock_guard lock(const_cast<std::mutex&>(m));
        auto it = map.find(n);
        // A name that was never set gives a default result, not one with status 0 set here.
        if (it == map.end()) return {};
        return {0, it->second};
    }
    template <class M, class V>
    HRESULT put(M& map, const std::u16string& n, const V& v) {
        std::lock_guard lock(m);
        map[n] = v;
        return 0;
    }
};

// Installs the scripted engine and the settings for one test.
class fake_engine_scope {
public:
    fake_engine_scope() {
        // Set before the library is installed, because the fake calls dereference it.
        script() = &engine;
        detail::set_vyrcore_library(&fake_calls());
        // The lambda holds its own shared pointer, so the settings live as long as the source is
        // installed.
        halvo::set_engine_settings_source([s = settings] { return std::static_pointer_cast<halvo::settings_fetcher>(s); });
        halvo::set_component_status_notifier([this](const std::u16string&, int status, const std::error_code& e) {
            // Takes the engine's mutex, so a notification must not be sent from inside a fake
            // call, which already holds it.
            std::lock_guard lock(engine.m);
            statuses.push_back(status);
            status_errors.push_back(e);
        });
    }
    ~fake_engine_scope() {
        // Removed first, as it holds a pointer to this object. The script pointer is cleared last,
        // after the fake library that uses it has been taken out.
        halvo::set_component_status_notifier({});
        halvo::set_engine_settings_source({});
        detail::set_vyrcore_library(nullptr);
        script() = nullptr;
    }
    std::vector<int> status_snapshot() {
        std::lock_guard lock(engine.m);
        return statuses;
    }

    engine_script engine;
    std::shared_ptr<memory_settings> settings = std::make_shared<memory_settings>();
    std::vector<int> statuses;
    std::vector<std::error_code> status_errors;  // beside each status
    std::vector<std::error_code> status_errors_snapshot() {
        std::lock_guard lock(engine.m);
        return status_errors;
    }
};

}  // namespace client_fake_engine
