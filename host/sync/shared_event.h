// Events other processes see: the "Global\" events. Named objects are otherwise one table
// per process; a "Global\" event is also a file, <run>/events/<name>, holding its state,
// whether it resets itself and a count of pulses. Every process with the event open
// holds a shared flock on the file, so the event lives while anyone has it open (a file
// nobody locks is a crashed holder's leftover and counts as none), and waiters learn of
// changes through inotify. Files and their folder must belong to root or to the caller
// and be writable by nobody else, and are never links, so nobody else can pose as the
// event's maker; only the folder's owner can make new ones, as only privileged callers
// create global objects on Windows. The file's mode stands in for the DACL.
//
// CreateEventW/OpenEventW use this for "Global\" names; SharedEventFile is the file
// itself, for code that has no handle table of its own to use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/win/types.h"

namespace host::sync {

// Whether the name is one of a cross-process event ("Global\...").
bool is_global_name(std::u16string_view name);

// <run>/events/<name without "Global\" or "Local\">; characters other than letters,
// digits, "{}-_." (and a leading ".") are written "%XXXX" (hexadecimal UTF-16 unit). None
// for an empty name or one longer than MAX_PATH.
std::optional<std::filesystem::path> shared_event_file(std::u16string_view name);

// A security descriptor that stands for a DACL: the file mode of the event (the owner is
// the maker). Give it as SECURITY_ATTRIBUTES::lpSecurityDescriptor. Without one an event
// is the maker's only (0600); 0644 lets everyone wait on it and open it for
// SYNCHRONIZE, as a DACL granting Everyone or Users SYNCHRONIZE does.
struct ModeSecurityDescriptor {
    std::uint32_t magic = kMagic;
    mode_t mode = 0600;
    static constexpr std::uint32_t kMagic = 0x4D4F4445;  // "MODE"
};
// The descriptor's mode when `descriptor` is one; else 0600.
mode_t mode_of_descriptor(const void* descriptor);

class SharedEventFile {
public:
    // Makes the event or opens the existing one (`existed` then true; its own kind and
    // state are kept). ERROR_INVALID_NAME for a bad name, ERROR_ACCESS_DENIED when the
    // folder or file fails the owner check or the file's mode refuses us.
    static std::unique_ptr<SharedEventFile> create(std::u16string_view name, bool manual, bool initial, mode_t mode,
                                                   bool& existed, DWORD& error);
    // Opens an existing event, for setting it too when `modify`. ERROR_FILE_NOT_FOUND when
    // nobody has it; ERROR_ACCESS_DENIED as above, or for an auto-reset event without the
    // right to write it (its waiters reset it).
    static std::unique_ptr<SharedEventFile> open(std::u16string_view name, bool modify, DWORD& error);
    // Unlinks the file when this is the last holder anywhere.
    ~SharedEventFile();
    SharedEventFile(const SharedEventFile&) = delete;
    SharedEventFile& operator=(const SharedEventFile&) = delete;

    bool manual() const { return manual_; }
    bool writable() const { return writable_; }
    // The file, for inotify.
    const std::filesystem::path& path() const { return path_; }

    bool set();
    bool reset();
    // Nothing when set but the reset; otherwise counts a pulse (waiters registered
    // before it are released: all of them, or for an auto-reset event the one that
    // claims it first), then leaves the event not signalled.
    bool pulse();
    bool is_set();
    // Takes the signal: an auto-reset event resets atomically (false when another took
    // it first); a manual one answers whether it is set.
    bool take();
    // Pulses so far.
    std::uint64_t pulses();
    // Claims pulse number `after` + 1 or later for one waiter of an auto-reset event;
    // true when this caller got it.
    bool claim_pulse(std::uint64_t after);

    struct Record;  // the file's contents

private:
    SharedEventFile(int fd, int dir, std::filesystem::path path, bool manual, bool writable)
        : fd_(fd), dir_(dir), path_(std::move(path)), manual_(manual), writable_(writable) {}
    template <class F>
    bool update(F&& change);
    bool read(Record& r);
    int fd_;
    int dir_;  // the folder, flocked while events are made, opened and let go
    std::filesystem::path path_;
    bool manual_;
    bool writable_;
};

}  // namespace host::sync
