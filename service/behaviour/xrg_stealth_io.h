// Raw file I/O lent to the ransomware model and used by our own remediation: the
// model's reads, backups and deletions go through it so that they raise no sensor
// events and are not held by the on-access scanner.
//
// Two variants: over the filter library's "StealthIoApi" (one per binding, for the
// model's configuration and our own restores), and over the stealth control a sensor
// event carries (one per event, borrowed for the event's duration).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "hexward/hexward_abi.h"
#include "host/namecache/namecache.h"
#include "host/sensor/pyx_control.h"
#include "host/win/types.h"

namespace halvo {

// Longest path either control takes, in UTF-16 units. A longer one is refused here: the
// controls would only ever see it cut, which names another file.
inline constexpr std::size_t kStealthMaxPathChars = 32767;

// Over the filter library's interface; owns one reference to it.
class stealth_io_qpt final : public hexward::stealth_io_t {
  public:
    explicit stealth_io_qpt(IStealthIoApi* api) : api_(api) {}
    ~stealth_io_qpt() override;
    stealth_io_qpt(const stealth_io_qpt&) = delete;
    stealth_io_qpt& operator=(const stealth_io_qpt&) = delete;

    std::uint32_t create(const char16_t* path, std::uint32_t access, std::uint32_t share,
                         std::uint32_t disposition, std::uint32_t options, std::uint64_t* handle,
                         const hexward::io_context* context) override;
    // Always 0: the handle is gone either way.
    std::uint32_t close(std::uint64_t handle, const hexward::io_context* context) override;
    std::uint32_t delete_file(const char16_t* path, const hexward::io_context* context) override;
    std::uint32_t read(std::uint64_t handle, void* buffer, std::uint32_t length, std::uint64_t* done,
                       const hexward::io_context* context) override;
    std::uint32_t write(std::uint64_t handle, const void* buffer, std::uint32_t length, std::uint64_t* done,
                        const hexward::io_context* context) override;
    std::uint32_t getsize(std::uint64_t handle, std::uint64_t* size,
                          const hexward::io_context* context) override;
    std::uint32_t seek(std::uint64_t handle, std::uint64_t offset,
                       const hexward::io_context* context) override;

  private:
    IStealthIoApi* api_;
};

// Over a sensor event's control; borrows it (destroying this leaves it usable).
class stealth_io_from_pyx final : public hexward::stealth_io_t {
  public:
    explicit stealth_io_from_pyx(IPyxStealthIo* control) : control_(control) {}

    std::uint32_t create(const char16_t* path, std::uint32_t access, std::uint32_t share,
                         std::uint32_t disposition, std::uint32_t options, std::uint64_t* handle,
                         const hexward::io_context* context) override;
    std::uint32_t close(std::uint64_t handle, const hexward::io_context* context) override;
    std::uint32_t delete_file(const char16_t* path, const hexward::io_context* context) override;
    std::uint32_t read(std::uint64_t handle, void* buffer, std::uint32_t length, std::uint64_t* done,
                       const hexward::io_context* context) override;
    std::uint32_t write(std::uint64_t handle, const void* buffer, std::uint32_t length, std::uint64_t* done,
                        const hexward::io_context* context) override;
    std::uint32_t getsize(std::uint64_t handle, std::uint64_t* size,
                          const hexward::io_context* context) override;
    std::uint32_t seek(std::uint64_t handle, std::uint64_t offset,
                       const hexward::io_context* context) override;

  private:
    IPyxStealthIo* control_;
};

using stealth_io_result = std::pair<std::error_code, std::unique_ptr<hexward::stealth_io_t>>;

// Asks for the filter library's interface: 0 and a referenced interface, or a Win32 code.
using stealth_io_api_creator = std::function<DWORD(IStealthIoApi** out)>;

// The platform variant. Without a creator, "StealthIoApi" of "vyravfa.dll" (loaded
// verified). A failure is reported as "StealthIoApiCreate" (Win32).
stealth_io_result get_stealth_io(const stealth_io_api_creator& creator = {});

// The event's variant: the event's answer to its stealth-control request (0 and the
// control, or a Win32 code), reported as "PyxEvent::GetStealthIoControl" when not 0.
stealth_io_result get_stealth_io(DWORD control_status, IPyxStealthIo* control);

}  // namespace halvo
