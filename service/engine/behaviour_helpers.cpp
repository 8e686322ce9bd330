/*
 * Turns a process into one log line, overwrites nothing but frees a settings record's texts, and
 * fetches the stealth I/O interface from the platform loader; the three share no state.
 */
#include "service/engine/behaviour_helpers.h"

#include "host/text/format.h"
#include "platform/core/verified_loader.h"

namespace halvo {

std::u16string livgard_process::to_string() const {
    std::u16string hash;
    // Any length but 16 leaves the hash empty; a byte 0x3F adds "3F", high half first.
    if (md5.size() == 16) {
        static constexpr char16_t digits[] = u"0123456789ABCDEF";
        for (std::uint8_t b : md5) {
            hash += digits[b >> 4];
            hash += digits[b & 0xF];
        }
    }
    return host::text::format(std::u16string_view(u"file path: '%s', ktn rep: %d, pid: %u, hash: '%s'"), image_path,
                              ktn_reputation, process_id, hash);
}

livgard_settings::~livgard_settings() {
    testing_server_override.clear();
    testing_server_override.shrink_to_fit();
    cloud_config.clear();
    cloud_config.shrink_to_fit();
}

DWORD load_stealth_io_api(void** out) {
    void* api = nullptr;
    const DWORD status = ::NotComDllGetInterface(u"vyravfa.dll", "StealthIoApi", &api, nullptr);
    if (status == 0 && out) *out = api;
    return status;
}

}  // namespace halvo
