// The protected registry value reader on arbitrary stored bytes: the first two bytes are
// the caller's payload capacity; the payload is then handed out as a list of texts.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/crypto/scrambler.h"
#include "service/ods_com/protected_values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    DWORD capacity = static_cast<DWORD>(data[0] | (data[1] << 8));
    const DWORD given = capacity;
    // Always an address: a null buffer asks for the size only, and is answered so.
    std::vector<BYTE> payload(capacity + 1);
    DWORD type = 0;
    const LSTATUS rc = halvo::detail::unprotect_registry_value(host::crypto::platform_value_key(), data + 2,
                                                               static_cast<DWORD>(size - 2), &type, payload.data(),
                                                               &capacity);
    if (rc == ERROR_SUCCESS && capacity > given) __builtin_trap();
    if (rc != ERROR_SUCCESS) return 0;
    DWORD need = 0;
    halvo::detail::multi_ansi_to_utf16(reinterpret_cast<const char*>(payload.data()), capacity, nullptr, &need);
    std::vector<WCHAR> text(need / 2 + 1);
    DWORD have = static_cast<DWORD>(text.size() * 2);
    if (halvo::detail::multi_ansi_to_utf16(reinterpret_cast<const char*>(payload.data()), capacity, text.data(),
                                           &have) != ERROR_SUCCESS)
        __builtin_trap();
    return 0;
}
