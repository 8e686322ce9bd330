// The control library vyrpyxa through the verified loader.
#include "host/win/errors.h"
#include "service/onaccess/file_sensor.h"

namespace halvo::detail {

std::unique_ptr<pyx_control> make_library_pyx_control(const GUID&, DWORD& error) {
    error = ERROR_MOD_NOT_FOUND;
    return nullptr;
}

}  // namespace halvo::detail
