// The removable-device listener: while removable-drive scanning is on, a thread watches
// the mount table; a removable volume that appears is handed to the user session's
// "device_event" handler (the new-drive alert) and remembered as the most recent
// removable drive, which a removable-drive scan without a location scans.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/com/com.h"
#include "host/fs/mounts.h"
#include "host/win/types.h"

namespace halvo {

inline constexpr std::uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr std::uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr std::uint32_t DBT_DEVTYP_VOLUME = 2;
inline constexpr std::uint32_t DBT_DEVTYP_DEVICEINTERFACE = 5;

// A device broadcast: the kind of device and, for volumes, the roots (Windows form) that
// arrived. Linux volumes need not have a drive letter, so a root stands in for a unit mask.
struct device_broadcast {
    std::uint32_t device_type = DBT_DEVTYP_VOLUME;
    std::vector<std::u16string> roots;
};

// The user session's new-drive handler and the services that find it and keep the
// alert's options (outside this system; reached through COM when a session offers them).
struct IQvGenSettings : IUnknown {
    virtual HRESULT FindHandler(BSTR product, BSTR feature, LONG session_flags, ULONG session, REFIID handler_iid,
                                IUnknown** handler, LONG* result) = 0;
};
struct device_event_handler : IUnknown {
    virtual HRESULT on_device(char16_t drive_letter, LONG value) = 0;
};
struct IQvAlertSettings : IUnknown {
    virtual HRESULT SetAlertSettings(VARIANT alert_id, VARIANT description, VARIANT option_ids, VARIANT option_values,
                                     VARIANT product, LONG* result) = 0;
    virtual HRESULT GetAlertSettings(VARIANT alert_id, VARIANT* description, VARIANT* option_ids,
                                     VARIANT* option_values, VARIANT* product, LONG* result) = 0;
};

inline constexpr GUID CLSID_QVGenSettings = host::win::make_guid("26016851-6AB3-449C-917F-198A8FB4FAE3");
inline constexpr GUID IID_IQvGenSettings = host::win::make_guid("C21A5CD4-8FCB-4A25-A01D-919E2C1EDA1A");
inline constexpr GUID IID_device_event_handler = host::win::make_guid("340BF88C-B2F7-4422-8C61-4770090B2B99");
inline constexpr GUID CLSID_QvAlertSettings = host::win::make_guid("BF1A6196-0201-41FF-9024-EBDCA65A2D85");
inline constexpr GUID IID_IQvAlertSettings = host::win::make_guid("2C026D52-3200-44EF-A616-C6437A53AE45");
inline constexpr const char16_t* NEW_DRIVE_ALERT_ID = u"2FDD337C-E5A0-44be-93ED-2DAFD78554CE";
inline constexpr std::uint32_t QV_APP_ERROR_MASK = 0x1FFFF;

class callback_device {
public:
    explicit callback_device(void* module_instance) : module_(module_instance) {}
    virtual ~callback_device();
    callback_device(const callback_device&) = delete;
    callback_device& operator=(const callback_device&) = delete;

    std::error_code start();
    std::error_code stop();
    bool running() const { return thread_.joinable(); }

    static void save_recent_drive(const std::u16string& drive);
    static std::pair<std::error_code, std::u16string> get_most_reccent_drive();
    // Tests: forget the drive (the process keeps it otherwise).
    static void forget_recent_drive();

    // Where the mount table is read (tests point it at a file of their own).
    static void set_mountinfo_path(std::string path);

private:
    void message_loop();

    void* module_;
    std::u16string class_name_;
    std::thread thread_;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
};

namespace detail {

std::pair<std::error_code, std::u16string> on_device_change(std::uint32_t event_type, const device_broadcast* header);
// The first root that is a removable drive.
std::pair<std::error_code, std::u16string> get_drive_letters(const std::vector<std::u16string>& roots);
std::error_code notify_device_event(const std::u16string& drive);
std::error_code permit_event(device_event_handler** handler);
std::error_code update_remember_my_choice(bool always_scan);
// The removable volumes of a mount table's text, as Windows roots.
std::set<std::u16string> removable_roots(const std::string& mountinfo,
                                         const host::fs::BlockProbe& probe = host::fs::probe_block_device);

}  // namespace detail
}  // namespace halvo
