// The update manager's named event, which other programs open to learn that an update of
// a package runs and set to remind it of a restart. Named kernel objects are shared within
// one process only (host/sync), so this one is a file: <run>/events/<name>, held with an
// exclusive flock by the update manager for as long as the event exists. Opening it checks
// the owner (root or this user, no write access for others, no link), so nobody else can
// pose as the update manager.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/win/types.h"

namespace host::updmgr {

// <run>/events/<name without "Global\" or "Local\">; names are escaped so that every
// character other than letters, digits, "{}-_." is "%XXXX" (hexadecimal UTF-16 unit). None
// for an empty name or one longer than MAX_PATH.
std::optional<std::filesystem::path> event_file(std::u16string_view name);

// The update manager's side: the event exists while this lives.
class HeldEvent {
public:
    // ERROR_ALREADY_EXISTS when another holder has it, ERROR_INVALID_NAME for a bad name,
    // ERROR_ACCESS_DENIED when a file of that name belongs to someone else.
    static std::unique_ptr<HeldEvent> create(std::u16string_view name, DWORD& error);
    ~HeldEvent();
    HeldEvent(const HeldEvent&) = delete;
    HeldEvent& operator=(const HeldEvent&) = delete;

    // Whether it was set since the last call (auto-reset).
    bool take_signal();
    // Whether a client asked to cancel the update.
    bool cancel_requested();

private:
    HeldEvent(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::filesystem::path path_;
};

// The other side: an open event, writable for setting it.
class OpenedEvent {
public:
    // ERROR_FILE_NOT_FOUND when no live holder has the event (a stale file counts as
    // none), ERROR_ACCESS_DENIED when the file fails the owner check.
    static std::unique_ptr<OpenedEvent> open(std::u16string_view name, DWORD& error);
    ~OpenedEvent();
    OpenedEvent(const OpenedEvent&) = delete;
    OpenedEvent& operator=(const OpenedEvent&) = delete;

    bool set();
    bool request_cancel();

private:
    explicit OpenedEvent(int fd) : fd_(fd) {}
    int fd_;
};

// "Global\{834C46D9-6762-4FF9-8279-2C04C8B1162C}" followed by the package name.
std::u16string update_running_event_name(std::u16string_view package);

}  // namespace host::updmgr
