/*
 * Simulates the guard device inside the process. open_device checks the name and the access and
 * wraps a Device in a handle; device_io_control then turns control codes into enable flags on that
 * Device. The flags belong to one Device, while the totals in DeviceState cover the whole process.
 * Both change together under state_mutex(), so each total counts the Device objects whose flag is
 * set, and closing the last handle takes its share back out.
 */
#include "host/guard/guard.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "host/fs/ioctl.h"
#include "host/log/log.h"
#include "host/process/impersonation.h"
#include "host/sync/object.h"
#include "host/sync/sync.h"
#include "host/text/case.h"
#include "host/win/errors.h"

namespace host::guard {
namespace {

class Device final : public host::sync::KernelObject {
public:
    explicit Device(ACCESS_MASK access) : access_(access) {}
    std::string_view type_name() const override { return "GuardDevice"; }
    ACCESS_MASK access() const { return access_; }
    // Set while this object is counted in the total of the same name, which keeps a repeated
    // enable from counting twice.
    bool write_enabled = false;  // under state_mutex()
    bool read_enabled = false;

    void on_last_handle_closed() override;

private:
    const ACCESS_MASK access_;
};

// Not recursive: code that holds it must not call device_state(), which locks it again.
std::mutex& state_mutex() {
    static std::mutex m;
    return m;
}
// Hands out the shared totals without locking, so the caller must already hold state_mutex().
DeviceState& state() {
    static DeviceState s;
    return s;
}

// Closing a handle ends what it enabled, as closing the device's file object would.
void Device::on_last_handle_closed() {
    std::lock_guard lock(state_mutex());
    // Only a set flag has been counted, so the unsigned totals cannot wrap below zero here.
    if (write_enabled) --state().write_enabled;
    if (read_enabled) --state().read_enabled;
    write_enabled = read_enabled = false;
}

void note_simulated() {
    static std::once_flag once;
    std::call_once(once, [] {
        host::log::warning("guard", "guard device BRAXONNT is simulated: the self-protection it stands for "
                                    "(refusing changes to the product's files, keys and processes) is not enforced");
    });
}

// FILE_READ_ACCESS 1, FILE_WRITE_ACCESS 2 in bits 14 and 15 of a control code.
ACCESS_MASK required_access(DWORD code) {
    // For example, the low half of 0x9EDBA518 is 0xA518, which has bit 15 but not bit 14 and gives
    // GENERIC_WRITE; 0x6518 has only bit 14 of the two and gives GENERIC_READ.
    ACCESS_MASK a = 0;
    if (code & 0x4000) a |= GENERIC_READ;
    if (code & 0x8000) a |= GENERIC_WRITE;
    return a;
}

}  // namespace

// A reference to the array keeps its length in the type: sizeof enable_key() is 37 * 2 = 74, which
// the input check relies on; a pointer would give the pointer's size.
const char16_t (&enable_key())[37] {
    // Shared by the service and the guard device; it only proves that the caller knows it.
    static const char16_t key[37] = u"6B1F0C2E-9A47-4D35-8E21-C7A5F3D9B046";
    return key;
}

HANDLE open_device(LPCWSTR path, ACCESS_MASK access) {
    // A null path becomes an empty name, which matches neither spelling and ends as
    // ERROR_FILE_NOT_FOUND.
    std::u16string_view p = path ? path : u"";
    if (!host::text::equals_nocase(p, u"\\\\.\\BRAXONNT") && !host::text::equals_nocase(p, u"\\\\.\\Global\\BRAXONNT")) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Other bits are dropped, so a request made only of them counts as no access. The
    // administrator check happens here alone; later codes rely on the access kept in the Device.
    access &= GENERIC_READ | GENERIC_WRITE;
    if (access == 0 || ((access & GENERIC_WRITE) && !host::process::thread_user_is_admin())) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // DeviceIoControl, the one for every stand-in's handles, reaches this device's control.
    static std::once_flag registered;
    // Registered before the first handle exists, under the same string that type_name() returns.
    std::call_once(registered, [] { host::fs::register_device_control("GuardDevice", device_io_control); });
    HANDLE h = host::sync::make_handle(std::make_shared<Device>(access));
    if (!h) return INVALID_HANDLE_VALUE;
    SetLastError(0);
    return h;
}

BOOL device_io_control(HANDLE device, DWORD code, const void* in, DWORD in_size, void*, DWORD, DWORD* returned) {
    auto d = host::sync::object_from_handle<Device>(device);
    if (!d) return FALSE;
    // Cleared before the checks, so a refused code also reports 0 bytes.
    if (returned) *returned = 0;
    const bool enable = code == IOCTL_GUARD_ENABLE_WRITE || code == IOCTL_GUARD_ENABLE_READ;
    // IOCTL_GUARD_DISABLE_READ leaves both booleans false, just as an unknown code does, hence the
    // explicit test that follows.
    const bool write = code == IOCTL_GUARD_ENABLE_WRITE || code == IOCTL_GUARD_DISABLE_WRITE;
    if (!enable && code != IOCTL_GUARD_DISABLE_WRITE && code != IOCTL_GUARD_DISABLE_READ) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    // Access is judged before the input: a write code on a read handle is denied even with the
    // right key.
    ACCESS_MASK need = required_access(code);
    if ((d->access() & need) != need) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (code == IOCTL_GUARD_ENABLE_WRITE) {
        // The size must be settled first, because the comparison reads all 74 bytes.
        if (in_size != sizeof enable_key() || !in) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (std::memcmp(in, enable_key(), sizeof enable_key()) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    } else if (in_size != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        std::lock_guard lock(state_mutex());
        bool& flag = write ? d->write_enabled : d->read_enabled;
        std::uint32_t& count = write ? state().write_enabled : state().read_enabled;
        // The total moves only when the flag changes: enabling twice on one handle adds 1 to it
        // but 2 to codes_sent.
        if (enable && !flag) ++count;
        if (!enable && flag) --count;
        flag = enable;
        ++state().codes_sent;
    }
    // Runs after the lock is released, so a log sink may call device_state() without deadlock.
    if (enable) note_simulated();
    SetLastError(0);
    return TRUE;
}

// Returns a copy taken under the lock, so its numbers belong to the same moment.
DeviceState device_state() {
    std::lock_guard lock(state_mutex());
    return state();
}

}  // namespace host::guard
