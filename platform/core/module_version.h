// The service program's module record: its full path, its folder (up to and including the
// last backslash) and its file version text ("%u.%u.%u.%u" when the version resource's
// "FileVersion" reads as four numbers separated by commas; empty when unreadable). Made
// once, on first use, for the module that holds this code.
#pragma once

#include <string>

namespace halvo {

class module_version_info {
public:
    static const module_version_info& instance();
    const std::u16string& path() const { return path_; }
    const std::u16string& folder() const { return folder_; }
    const std::u16string& version() const { return version_; }

private:
    module_version_info() = default;
    std::u16string path_, folder_, version_;
};

}  // namespace halvo
