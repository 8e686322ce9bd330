// Events and mutexes other processes see: the "Global\" ones. Named objects are otherwise
// one table per process; a "Global\" event or mutex is also a file, <run>/events/<name>
// (one namespace, as on Windows: a name is an event or a mutex), holding its state. Every
// process with the object open holds a shared flock on the file, so it lives while anyone
// has it open (a file nobody locks is a crashed holder's leftover and counts as none), and
// waiters learn of changes through inotify. Files and their folder must belong to root or
// to the caller and be writable by nobody else, and are never links, so nobody else can
// pose as the object's maker; only the folder's owner can make new ones, as only
// privileged callers create global objects on Windows. The file's mode stands in for the
// DACL.
//
// CreateEventW/OpenEventW and CreateMutexW/OpenMutexW use this for "Global\" names;
// SharedEventFile is the event's file itself, for code that has no handle table of its
// own to use.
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

// The file of a "Global\" object: made whole under a private name and renamed into place,
// held with a shared flock while this process has it, unlinked by the last holder
// anywhere. Nothing waits without end for a lock another user can take.
class SharedFile {
public:
    ~SharedFile();
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;

    bool writable() const { return writable_; }
    // The file, for inotify.
    const std::filesystem::path& path() const { return path_; }

protected:
    struct Opened {
        int fd = -1;
        int dir = -1;
        std::filesystem::path path;
        bool writable = true;
        bool existed = false;
    };
    // Makes the object's file or opens the existing one (`create`), or opens it only.
    // `fresh` is a new object's record (its first four bytes the kind's magic); `record`
    // receives the file's (`size` bytes). Opening tries writing first, and falls back to
    // reading unless `modify`. A file of another kind: ERROR_INVALID_HANDLE.
    static bool open_file(std::u16string_view name, bool create, mode_t mode, bool modify, const void* fresh,
                          void* record, std::size_t size, Opened& out, DWORD& error);
    explicit SharedFile(Opened o) : fd_(o.fd), dir_(o.dir), path_(std::move(o.path)), writable_(o.writable) {}
    // An open-file-description lock over `length` bytes from `start` (F_WRLCK, F_UNLCK);
    // `wait` waits for other writers (a reader's lock in the way does not count).
    bool lock_range(short type, off_t start, off_t length, bool wait = true);
    int fd_;
    int dir_;  // the folder
    std::filesystem::path path_;
    bool writable_;
};

class SharedEventFile : public SharedFile {
public:
    // Makes the event or opens the existing one (`existed` then true; its own kind and
    // state are kept). ERROR_INVALID_NAME for a bad name, ERROR_ACCESS_DENIED when the
    // folder or file fails the owner check or the file's mode refuses us.
    static std::unique_ptr<SharedEventFile> create(std::u16string_view name, bool manual, bool initial, mode_t mode,
                                                   bool& existed, DWORD& error);
    // Opens an existing event, for setting it too when `modify`. ERROR_FILE_NOT_FOUND when
    // nobody has it; ERROR_ACCESS_DENIED as above. Without the right to write it, a waiter
    // of an auto-reset event only watches: it sees the signal and every pulse, and leaves
    // the signal to the waiters that may reset it.
    static std::unique_ptr<SharedEventFile> open(std::u16string_view name, bool modify, DWORD& error);

    bool manual() const { return manual_; }

    bool set();
    bool reset();
    // Nothing when set but the reset; otherwise counts a pulse (waiters registered
    // before it are released: all of them, or for an auto-reset event the one that
    // claims it first), then leaves the event not signalled.
    bool pulse();
    bool is_set();
    // Takes the signal: an auto-reset event resets atomically (false when another took
    // it first); a manual one, or one this process may not write, answers whether it is set.
    bool take();
    // Pulses so far.
    std::uint64_t pulses();
    // Claims pulse number `after` + 1 or later for one waiter of an auto-reset event;
    // true when this caller got it.
    bool claim_pulse(std::uint64_t after);

    struct Record;  // the file's contents

private:
    SharedEventFile(Opened o, bool manual) : SharedFile(std::move(o)), manual_(manual) {}
    template <class F>
    bool update(F&& change);
    bool read(Record& r);
    bool manual_;
};

// A "Global\" mutex's file. Ownership belongs to a process: it holds an
// open-file-description lock on a byte of the file while one of its threads owns the
// mutex, so the kernel lets go when the process dies; the record says whether the mutex
// is held, so the next taker learns that the owner died holding it (or that the owner
// thread ended, which the owner's process writes) and the wait answers WAIT_ABANDONED.
// Taking it writes the file: opening needs write access.
class SharedMutexFile : public SharedFile {
public:
    // Makes the mutex (owned by this process when `owned`) or opens the existing one
    // (`existed`; `owned` is then left alone, as Windows ignores it).
    static std::unique_ptr<SharedMutexFile> create(std::u16string_view name, bool owned, mode_t mode,
                                                   bool& existed, DWORD& error);
    static std::unique_ptr<SharedMutexFile> open(std::u16string_view name, DWORD& error);

    // Takes ownership for this process when no process has it; `abandoned` when the last
    // owner did not release it.
    bool try_take(bool& abandoned);
    // Lets ownership go; `abandoned` when the owner thread ended holding it.
    void give_back(bool abandoned);
    // The process that last took it while it is held, else 0.
    pid_t owner();

    struct Record;

private:
    SharedMutexFile(Opened o) : SharedFile(std::move(o)) {}
    bool write_record(bool held, bool abandoned);
};

}  // namespace host::sync
