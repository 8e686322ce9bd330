// Printable names of what a scan request is about. The object type's name is the scan
// pipeline's own (scan_object_type_name in service/onaccess/scan_types.h).
#pragma once

#include <string>
#include <string_view>

#include "service/onaccess/file_sensor_event.h"
#include "service/onaccess/scan_types.h"

namespace halvo {

// The extension of the last element of a path, dot included: from the last "." of the
// file name to its end; empty when the name has no dot or is "." or "..". A name whose
// only dot is its first character (".profile") is its own extension. Case is kept.
std::u16string path_extension(std::u16string_view path);
// The same for the request's object path.
std::u16string object_path_extension(const IFileSensorEvent& event);

}  // namespace halvo
