// The maker's guard driver device BRAXONNT. Linux has no such device: this stand-in
// opens as the device would ("\\.\BRAXONNT", "\\.\Global\BRAXONNT"), answers its four
// control codes with the device's checks (access bits of the code against the handle,
// the enable key, buffer sizes) and keeps the enable state, but protects nothing: the
// first enable of a process logs, once, that the protection it stands for is simulated.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/win/types.h"

namespace host::guard {

// Device type 0x9EDB, buffered; function 0x946 enables, 0x947 disables.
inline constexpr DWORD IOCTL_GUARD_ENABLE_WRITE = 0x9EDBA518;   // input: the enable key, 74 bytes
inline constexpr DWORD IOCTL_GUARD_ENABLE_READ = 0x9EDB6518;    // no input
inline constexpr DWORD IOCTL_GUARD_DISABLE_WRITE = 0x9EDBA51C;  // no input
inline constexpr DWORD IOCTL_GUARD_DISABLE_READ = 0x9EDB651C;   // no input

// The enable key: a GUID text of 36 characters and its terminator (74 bytes), fixed for
// the whole system. Its one place is here; the service hands it over, the device checks it.
const char16_t (&enable_key())[37];

// CreateFileW of the device: the two names above (any case), GENERIC_READ and/or
// GENERIC_WRITE. Write access needs an administrator (root or halvo-admin), else
// ERROR_ACCESS_DENIED; another name gives ERROR_FILE_NOT_FOUND. A handle of host/sync
// (CloseHandle closes it); INVALID_HANDLE_VALUE and the last error on failure.
HANDLE open_device(LPCWSTR path, ACCESS_MASK access);

// DeviceIoControl on a device handle, synchronously (host/fs's DeviceIoControl reaches it
// for these handles too). ERROR_INVALID_HANDLE for other
// handles, ERROR_INVALID_FUNCTION for other codes, ERROR_ACCESS_DENIED when the handle
// lacks the code's access or the key is wrong, ERROR_INVALID_PARAMETER for input of the
// wrong size (output buffers are not used).
BOOL device_io_control(HANDLE device, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                       DWORD* returned);

// What the device was told in this process (for tests and diagnostics).
struct DeviceState {
    std::uint32_t write_enabled = 0;  // handles enabled with the key and not disabled since
    std::uint32_t read_enabled = 0;
    std::uint32_t codes_sent = 0;     // accepted control codes
};
DeviceState device_state();

}  // namespace host::guard
