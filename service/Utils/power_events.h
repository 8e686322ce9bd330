// Suspend and resume notifications for the service: a registration calls the caller's
// callback with power_event_type::suspend or ::resume on the system's notification
// thread for as long as the caller keeps it.
//
// "Powrprof.dll" is not a library here: its two entry points are host/os functions
// (host/os/power.h), and the default traits hand them out under their names, so the
// loading steps keep their shape and their failures stay testable through other traits.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include "host/os/power.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "service/Utils/result.h"
#include "service/Utils/seams.h"
#include "service/Utils/utils_log.h"

namespace halvo {

enum class power_event_type : int { resume = 1, suspend = 2 };

class power_event_registration {
public:
    virtual ~power_event_registration() = default;
};

namespace detail {

using power_register_fn = DWORD (*)(DWORD, HANDLE, PHPOWERNOTIFY);
using power_unregister_fn = DWORD (*)(HPOWERNOTIFY);
struct power_functions {
    power_register_fn register_notification = nullptr;
    power_unregister_fn unregister_notification = nullptr;
};

// The power-profile "library" and its entry points by name (null when missing).
result<HMODULE> load_power_dll();
void* find_power_function(HMODULE module, std::string_view name);
result<power_functions> load_power_functions(HMODULE module);

struct default_power_traits {
    static result<HMODULE> load() { return load_power_dll(); }
    static void* find(HMODULE module, std::string_view name) { return find_power_function(module, name); }
    static void free(HMODULE) {}
};

using power_notification = std::function<void(power_event_type)>;
// The system's callback: the context is the registration's notification callable.
ULONG power_notification_routine(PVOID context, ULONG type, PVOID setting);

template <class Traits>
class power_event_registration final : public halvo::power_event_registration {
public:
    power_event_registration() {
        auto module = Traits::load();
        if (!module) fail(module.code, u"Failed to load PowrProf.dll");
        module_ = module.value;
        register_ = reinterpret_cast<power_register_fn>(Traits::find(module_, "PowerRegisterSuspendResumeNotification"));
        if (!register_)
            fail(host::win::make_win32_error(ERROR_PROC_NOT_FOUND),
                 u"Failed to get entry point for PowerRegisterSuspendResumeNotification");
        unregister_ =
            reinterpret_cast<power_unregister_fn>(Traits::find(module_, "PowerUnregisterSuspendResumeNotification"));
        if (!unregister_)
            fail(host::win::make_win32_error(ERROR_PROC_NOT_FOUND),
                 u"Failed to get entry point for PowerUnregisterSuspendResumeNotification");
    }
    ~power_event_registration() override {
        if (handle_ && unregister_(handle_) != 0) UTILS_LOG(4, u"Failed to unregister for power events");
        notify_ = nullptr;
        if (module_) Traits::free(module_);
    }

    // Subscribes; the weak reference keeps a callback off a registration being destroyed.
    DWORD subscribe(std::function<void(power_event_type)> callback, std::weak_ptr<power_event_registration> self) {
        notify_ = [callback = std::move(callback), self = std::move(self)](power_event_type e) {
            auto strong = self.lock();
            if (!strong) return;
            callback(e);
        };
        DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS params{power_notification_routine, &notify_};
        HPOWERNOTIFY h = nullptr;
        DWORD rc = register_(DEVICE_NOTIFY_CALLBACK, &params, &h);
        if (rc == 0) handle_ = h;
        return rc;
    }

private:
    [[noreturn]] void fail(std::error_code code, std::u16string_view text) {
        if (module_) Traits::free(module_);
        module_ = nullptr;
        utils::report_error(code, text);
        throw std::system_error(code, host::text::to_utf8(text));
    }

    HMODULE module_ = nullptr;
    power_register_fn register_ = nullptr;
    power_unregister_fn unregister_ = nullptr;
    power_notification notify_;
    HPOWERNOTIFY handle_ = nullptr;
};

// Throws std::system_error when the entry points cannot be had; a refused subscription
// is a failure result.
template <class Traits>
result<std::shared_ptr<halvo::power_event_registration>> register_for_events_with(
    std::function<void(power_event_type)> callback) {
    auto reg = std::make_shared<power_event_registration<Traits>>();
    DWORD rc = reg->subscribe(std::move(callback), reg);
    if (rc != 0) return make_error_result<std::shared_ptr<halvo::power_event_registration>>(host::win::make_win32_error(rc));
    return make_success_result<std::shared_ptr<halvo::power_event_registration>>(std::move(reg));
}

inline result<std::shared_ptr<halvo::power_event_registration>> register_for_events(
    std::function<void(power_event_type)> callback) {
    return register_for_events_with<default_power_traits>(std::move(callback));
}

}  // namespace detail
}  // namespace halvo
