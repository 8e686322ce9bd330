// The service's three local COM servers (the on-demand scan server "YSS ODS", the status
// announcer "YSS OB Announcer", the repair server "YSS KOL Repair") and the holder that
// starts them with their class objects suspended and resumes them all at once.
//
// Each server registers its factory here by name (RegisterYssComFactory, a static object
// in its library). Every server is needed: a program without one of the factories is
// built wrong, and the start, the registration and the unregistration all fail on it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "service/Utils/result.h"

namespace halvo {

inline constexpr const char16_t* kOdsComServer = u"YSS ODS";
inline constexpr const char16_t* kAnnouncerComServer = u"YSS OB Announcer";
inline constexpr const char16_t* kRepairComServer = u"YSS KOL Repair";

class yss_com_component {
public:
    virtual ~yss_com_component() = default;
    // Registers the server's class objects for local-server activation, suspended.
    virtual void start(std::error_code& error) = 0;
    virtual std::error_code register_server() = 0;
    virtual std::error_code unregister_server() = 0;
};

using yss_com_result = result<std::unique_ptr<yss_com_component>>;
using yss_com_factory = std::function<yss_com_result()>;

// Registers (or, with an empty factory, removes) a server's factory; returns the previous.
yss_com_factory set_yss_com_factory(const std::u16string& name, yss_com_factory factory);
struct RegisterYssComFactory {
    RegisterYssComFactory(const std::u16string& name, yss_com_factory factory) {
        set_yss_com_factory(name, std::move(factory));
    }
};

// The code of a server whose factory this program lacks (ERROR_NOT_SUPPORTED, Win32 category).
std::error_code yss_com_missing();

yss_com_result make_ods_com_component();
yss_com_result make_yss_ob_announcer_component();
yss_com_result make_yss_kol_repair_component();

class service_com_components {
public:
    virtual ~service_com_components() = default;
};

// Makes the three servers, starts them in order (on-demand scan, announcer, repair),
// resumes the class objects and registers the exit handler "shutdown_announcer". A server
// that cannot be made or fails to start fails the whole: the started ones are deleted again.
result<std::unique_ptr<service_com_components>> make_service_com_components();

}  // namespace halvo
