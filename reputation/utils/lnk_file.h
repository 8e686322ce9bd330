// The target path of a shell-link (".lnk") file, read from its bytes through ReadAheadFile:
// the local base path and common path suffix of the link information, else the relative
// path of the string data. Never resolves through a shell; bad files have no target.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "reputation/utils/read_ahead_file.h"

namespace Rvn {

class CLnkFile {
public:
    explicit CLnkFile(std::u16string link_path);
    CLnkFile(const CLnkFile&) = delete;
    CLnkFile& operator=(const CLnkFile&) = delete;

    // The target, or null when the file is no usable shortcut.
    const char16_t* Target() const { return valid_ ? target_.c_str() : nullptr; }

private:
    bool parse();
    bool read_exact(void* buffer, std::uint32_t length);
    bool read_link_info();
    bool read_string_data();

    std::u16string link_path_;
    std::u16string target_;
    halvo::ReadAheadFile file_;
    std::uint32_t header_size_ = 0;
    std::array<std::uint8_t, 16> class_id_ = {};
    std::uint32_t link_flags_ = 0;
    std::uint32_t file_attributes_ = 0;
    bool valid_ = false;
};

}  // namespace Rvn
