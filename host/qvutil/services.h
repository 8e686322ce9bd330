// The program's side of libQvUtil.so: the services a binder hands to "QvUtilAttach"
// (this program's registry, events, and connected standby from host/os).
#pragma once

#include "host/qvutil/qvutil.h"

namespace host::qvutil {

const Services& program_services();

}  // namespace host::qvutil
