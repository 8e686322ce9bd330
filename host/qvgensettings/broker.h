// The suite's event broker QVGenSettings as our stand-in serves it: a local server
// (program QVGenSettings, run as root) whose objects answer IQvEventBroker for the
// protection service and IQvEventBrokerRegistration for the user interface in each
// session. Handlers are kept by product, feature and session; the newest registration
// of a (product, feature, session, user) replaces an older one.
#pragma once

#include <cstdint>
#include <memory>

#include "host/qvgensettings/suite_api.h"

namespace host::qvgensettings {

inline constexpr std::size_t kMaxRegistrations = 256;
inline constexpr std::size_t kMaxRegistrationsPerUser = 8;

// The class object of QVGenSettings: answers the maker's IQvClassFactory and
// IClassFactory; every object it makes shares this process's table of handlers.
IUnknown* make_broker_class_object();

// Registers the class object as a local server of this process (REGCLS_MULTIPLEUSE, any
// local user may activate it; who may find or register handlers is checked per call).
HRESULT register_broker(DWORD* cookie);

// The handlers registered so far (tests).
std::size_t registration_count();

}  // namespace host::qvgensettings
