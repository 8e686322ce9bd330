// The file access lent with a write event (IPyxStealthIo): handles of its own, closed
// when the event goes; revoked once the access is answered.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "host/sensor/pyx_control.h"

namespace host::sensor {

class EventStealthIo final : public IPyxStealthIo {
public:
    // `event_fd` and `event_path` (Windows form) are the event's file: read through the
    // descriptor when asked for by that path. Neither is owned.
    EventStealthIo(int event_fd, std::u16string event_path) : event_fd_(event_fd), event_path_(std::move(event_path)) {}
    ~EventStealthIo();
    EventStealthIo(const EventStealthIo&) = delete;
    EventStealthIo& operator=(const EventStealthIo&) = delete;

    // From now on only closing and deleting what it created work; waits for an operation
    // in flight, so nothing is read after this returns.
    void revoke();

    DWORD StealthCreate(LPCWSTR path, DWORD desired_access, DWORD share_access, DWORD disposition, DWORD options,
                        ULONGLONG* handle) override;
    DWORD StealthClose(ULONGLONG handle, DWORD* status) override;
    DWORD StealthDelete(LPCWSTR path, DWORD* status) override;
    DWORD StealthRead(ULONGLONG handle, void* buffer, DWORD length, ULONGLONG* bytes_read) override;
    DWORD StealthWrite(ULONGLONG handle, const void* buffer, DWORD length, ULONGLONG* bytes_written) override;
    DWORD StealthGetSize(ULONGLONG handle, ULONGLONG* size, DWORD* status) override;
    DWORD StealthSetOffset(ULONGLONG handle, ULONGLONG offset, DWORD* status) override;

private:
    struct File {
        int fd = -1;
        std::uint64_t position = 0;
        bool readable = false, writable = false;
    };
    File* find_locked(ULONGLONG handle);

    const int event_fd_;
    const std::u16string event_path_;
    std::mutex mutex_;  // held through each operation, so revoke waits for one in flight
    bool revoked_ = false;
    std::uint64_t next_handle_ = 1;
    std::map<std::uint64_t, File> files_;
    std::set<std::string> created_;  // Linux paths this control created
};

}  // namespace host::sensor
