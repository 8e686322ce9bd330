// Small helpers of the behaviour protection bridges: the log text of a process handed
// to the behaviour scanner, its settings record, and the loader of the filter library's
// stealth file I/O interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/win/types.h"

namespace halvo {

struct livgard_process {
    std::uint32_t process_id = 0;
    std::int32_t ktn_reputation = 0;
    std::u16string image_path;
    std::string md5_text;               // 32 upper-case hexadecimal digits, or empty
    std::vector<std::uint8_t> md5;      // 16 bytes when known

    // "file path: '%s', ktn rep: %d, pid: %u, hash: '%s'"; the hash from the bytes.
    std::u16string to_string() const;
};

struct livgard_settings {
    std::uint32_t flags = 0;
    std::u16string cloud_config;             // "KestrinCloudConfig"
    std::u16string testing_server_override;  // "livgard_testing_server_override"
    ~livgard_settings();
};

// The stealth I/O creation function: "StealthIoApi" of "vyravfa.dll"; 0 or the loader's
// status (the out pointer is written only on success).
DWORD load_stealth_io_api(void** out);

}  // namespace halvo
