// The update manager's named event, which other programs open to learn that an update of
// a package runs and set to remind it of a restart: a "Global\" event of host/sync
// (host/sync/shared_event.h), seen across processes, which lives while the update manager
// holds it. A second one, the name followed by ".Cancel" (manual reset), carries a
// client's request to cancel. Both are the files' own (SharedEventFile): a library
// loaded into a program has no handle table of its own to use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/sync/shared_event.h"
#include "host/win/types.h"

namespace host::updmgr {

// The update manager's side: the event exists while this lives.
class HeldEvent {
public:
    // ERROR_ALREADY_EXISTS when another holder has it, ERROR_INVALID_NAME for a bad name,
    // ERROR_ACCESS_DENIED when a file of that name belongs to someone else (unless the
    // caller owns the events folder: it then makes the event afresh in its place).
    static std::unique_ptr<HeldEvent> create(std::u16string_view name, DWORD& error);

    // Whether it was set since the last call (auto-reset).
    bool take_signal() { return running_->take(); }
    // Whether a client asked to cancel the update.
    bool cancel_requested() { return cancel_->is_set(); }

private:
    HeldEvent(std::unique_ptr<host::sync::SharedEventFile> running, std::unique_ptr<host::sync::SharedEventFile> cancel)
        : cancel_(std::move(cancel)), running_(std::move(running)) {}
    std::unique_ptr<host::sync::SharedEventFile> cancel_;
    std::unique_ptr<host::sync::SharedEventFile> running_;  // let go of first
};

// The other side: an open event, writable for setting it.
class OpenedEvent {
public:
    // ERROR_FILE_NOT_FOUND when no live holder has the event (a stale file counts as
    // none), ERROR_ACCESS_DENIED when the file fails the owner check.
    static std::unique_ptr<OpenedEvent> open(std::u16string_view name, DWORD& error);

    bool set() { return running_->set(); }
    bool request_cancel();

private:
    OpenedEvent(std::unique_ptr<host::sync::SharedEventFile> running, std::u16string name)
        : running_(std::move(running)), name_(std::move(name)) {}
    std::unique_ptr<host::sync::SharedEventFile> running_;
    std::u16string name_;
};

// "Global\{834C46D9-6762-4FF9-8279-2C04C8B1162C}" followed by the package name.
std::u16string update_running_event_name(std::u16string_view package);

}  // namespace host::updmgr
