/*
 * Forwards the walk to get_module_file_names and keeps only its error code.
 */
#include "service/Utils/process_modules.h"

#include "service/Utils/process_helpers.h"

namespace halvo {

std::error_code for_each_process_module(const std::function<bool(const std::u16string&)>& callback) {
    return get_module_file_names(callback).code;
}

}  // namespace halvo
