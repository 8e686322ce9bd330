/*
 * Answers DeviceIoControl: three USN control codes are served here for file objects, other object
 * types go to a control registered under their type name. A file's USN is computed from its ctime,
 * so no change log is written; what is stored is one random journal id per volume, a value in the
 * registry. usn_journal_id looks in a process-wide cache, then in the store, and makes the id when
 * there is none. The cache holds ids only under a change registration armed before the read, and
 * an id of 0 means "none" throughout. Volume pointers come out of a MountTable, so callers hold
 * the table while they use them.
 */
#include "host/fs/ioctl.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/fs/dir.h"
#include "host/fs/file_object.h"
#include "host/path/names.h"
#include "host/registry/registry.h"
#include "host/registry/store.h"
#include "host/sync/object.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "host/win/guid.h"
#include "host/win/time.h"

namespace {

namespace hf = host::fs;
using hf::detail::FileObject;

// Returns FALSE so that a handler can set the last error and leave in one statement.
BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// Folder under HKEY_LOCAL_MACHINE with one subkey per volume, named by the volume's GUID. The
// cache's registration watches this folder and what is below it.
constexpr char16_t kJournals[] = u"SYSTEM\\Halvo\\UsnJournals";
// A REG_QWORD in the volume's subkey; another type or size is read as no id.
constexpr char16_t kJournalValue[] = u"JournalId";

// A file system whose files are gone after a reboot gets a new journal each boot.
bool per_boot(const hf::Volume& v) { return v.fstype == "tmpfs" || v.fstype == "ramfs"; }

// The full path serves twice: as the registry subkey to open or delete, and as the cache's map
// key.
std::u16string journal_key(const hf::Volume& v) {
    return std::u16string(kJournals) + u"\\" + host::win::format_guid(v.guid);
}

// Closes the handle at the end of the scope, on every return path. A null handle, from an open
// that failed or never ran, is left alone.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
};

std::error_code reg_error(LSTATUS s) { return host::win::make_win32_error(static_cast<DWORD>(s)); }

// 0 when the key holds no usable id.
LSTATUS read_journal_id(HKEY key, std::uint64_t& id) {
    DWORD type = 0, size = sizeof id;
    std::uint64_t v = 0;
    LSTATUS s = RegQueryValueExW(key, kJournalValue, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    // Any mismatch gives 0, which callers take as "make a new one". A REG_DWORD holding 7 gives 0,
    // not 7.
    id = s == ERROR_SUCCESS && type == REG_QWORD && size == sizeof v ? v : 0;
    // A value longer than 8 bytes is unusable, not a failed read: a 12-byte value gives success
    // with id 0, so usn_journal_id overwrites it instead of returning an error.
    return s == ERROR_MORE_DATA ? ERROR_SUCCESS : s;
}

// The journal ids this process read, kept until the store's folder of journals changes:
// a file's attribute query asks for one on every access. The store's notification drops
// them (another process's change is seen once it comes); this process's own changes drop
// them at once. Without a registration (a caller that may not read the folder, a folder
// not made yet) every query reads the store, as the ids are only kept while one is armed.
struct JournalCache {
    // Guards all the fields below; the notification callback takes it too.
    std::mutex mu;
    std::shared_ptr<host::registry::Store> store;  // whose ids these are, read as whom (the
    uid_t uid = 0;                                  // store checks the process's effective ids)
    gid_t gid = 0;
    HKEY folder = nullptr;  // open while armed
    pid_t pid = 0;          // that opened it: a forked child leaves its parent's handle alone
    bool armed = false;
    std::uint64_t generation = 0;  // of the registration; a late callback of an older one is ignored
    // By journal_key path. Zero is not stored, as a lookup returns 0 for "not kept".
    std::map<std::u16string, std::uint64_t> ids;
};

JournalCache& journal_cache() {
    static JournalCache* cache = new JournalCache;  // never destroyed: its callback may run at exit
    return *cache;
}

void forget_journal_ids() {
    JournalCache& c = journal_cache();
    std::lock_guard lock(c.mu);
    c.ids.clear();
}

// The kept id of `name`, 0 when none is kept for the current store.
std::uint64_t kept_journal_id(const std::shared_ptr<host::registry::Store>& store, const std::u16string& name) {
    JournalCache& c = journal_cache();
    std::lock_guard lock(c.mu);
    // The effective ids are compared on each lookup, so after a seteuid the process does not get
    // an id that was read under its former identity; it goes to the store, which makes its own
    // access check.
    if (!c.armed || c.store != store || c.uid != ::geteuid() || c.gid != ::getegid()) return 0;
    auto it = c.ids.find(name);
    return it == c.ids.end() ? 0 : it->second;
}

// Registers for the folder's changes (when not registered for this store); the generation
// of the registration the caller's read may be kept under, 0 for none.
std::uint64_t arm_journal_cache(const std::shared_ptr<host::registry::Store>& store) {
    JournalCache& c = journal_cache();
    // Slot 0 takes the folder of the registration being replaced, slot 1 a newly opened folder
    // whose registration failed. The callback locks the same mutex, so a close under the lock
    // could block against it.
    HKEY closing[2] = {nullptr, nullptr};  // closed outside the lock: closing ends a registration
    std::uint64_t armed_as = 0;
    {
        std::lock_guard lock(c.mu);
        // Still armed for this store and identity: the caller joins the existing registration and
        // may keep its read under that generation.
        if (c.armed && c.store == store && c.uid == ::geteuid() && c.gid == ::getegid()) return c.generation;
        closing[0] = std::exchange(c.folder, nullptr);
        if (c.pid != ::getpid()) closing[0] = nullptr;
        c.pid = ::getpid();
        c.armed = false;
        // Ids read from another store or as another user must not survive into the new
        // registration.
        c.ids.clear();
        c.store = store;
        c.uid = ::geteuid();
        c.gid = ::getegid();
        // Raised even if the registration below fails. A callback still pending from generation 4
        // finds 5 here and returns without disarming the newer one.
        const std::uint64_t generation = ++c.generation;
        HKEY folder = nullptr;
        // Fails when the folder does not exist yet. The result is then 0, keep_journal_id stores
        // nothing, and the next query tries again.
        if (store && RegOpenKeyExW(HKEY_LOCAL_MACHINE, kJournals, 0, KEY_NOTIFY, &folder) == ERROR_SUCCESS) {
            // Armed before the read it guards: a change after it drops what the read keeps.
            const LSTATUS s = host::registry::notify_change(
                folder, true, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, [generation] {
                    JournalCache& cache = journal_cache();
                    std::lock_guard lock(cache.mu);
                    if (cache.generation != generation) return;
                    cache.armed = false;
                    cache.ids.clear();
                });
            // The folder handle must stay open for as long as the registration is wanted, so the
            // cache takes it over only on success.
            if (s == ERROR_SUCCESS) {
                c.folder = folder;
                c.armed = true;
                armed_as = generation;
            } else {
                closing[1] = folder;
            }
        }
    }
    for (HKEY k : closing)
        if (k) RegCloseKey(k);
    return armed_as;
}

void keep_journal_id(std::uint64_t generation, const std::u16string& name, std::uint64_t id) {
    JournalCache& c = journal_cache();
    std::lock_guard lock(c.mu);
    // If the folder changed between the caller's arming and this call, the callback has cleared
    // armed, or a later arming has raised the generation. Either way the id just read may be stale
    // and is dropped; the caller still returns it once.
    if (generation != 0 && c.armed && c.generation == generation) c.ids[name] = id;
}

// Draws again on a zero, a short read or an error, because 0 is reserved for "no id".
std::uint64_t random_id() {
    std::uint64_t id = 0;
    while (id == 0)
        if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) id = 0;
    return id;
}

// Registered controls by object type name. The transparent comparator lets a lookup use a string
// type other than std::string.
struct Controls {
    std::mutex mu;
    std::map<std::string, hf::DeviceControl, std::less<>> by_type;
};
Controls& controls() {
    static auto* c = new Controls();  // used until the process ends
    return *c;
}

// The name a descriptor's file has now, and its folder's path.
bool current_name(int fd, std::string& folder, std::string& name) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target.data(), target.size());
    // readlink does not terminate or report truncation, so a result that fills the whole buffer is
    // treated as cut off.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel adds this suffix to the link of an unlinked file; without it the last name
    // remains.
    if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
    // Pipes, sockets and the like have link texts such as "pipe:[123]", which name no folder.
    if (target.empty() || target[0] != '/') return false;
    std::size_t slash = target.rfind('/');
    name = target.substr(slash + 1);
    // "/a/b.txt" splits into "/a" and "b.txt"; for "/b.txt" the slash is at 0 and the folder is
    // "/", not an empty string.
    folder = slash == 0 ? "/" : target.substr(0, slash);
    return true;
}

// Version 2 records hold 64-bit ids and take the inode numbers directly. Version 3 ids are 16
// bytes: the inode fills the first 8 and the rest stay zero, which read_file_usn_record reads back
// as id_low and id_high.
template <typename Record>
void fill_file_ids(Record& r, std::uint64_t file, std::uint64_t parent) {
    if constexpr (std::is_same_v<decltype(r.FileReferenceNumber), DWORDLONG>) {
        r.FileReferenceNumber = file;
        r.ParentFileReferenceNumber = parent;
    } else {
        std::memset(&r.FileReferenceNumber, 0, sizeof r.FileReferenceNumber);
        std::memset(&r.ParentFileReferenceNumber, 0, sizeof r.ParentFileReferenceNumber);
        std::memcpy(r.FileReferenceNumber.Identifier, &file, sizeof file);
        std::memcpy(r.ParentFileReferenceNumber.Identifier, &parent, sizeof parent);
    }
}

// Builds one record of the given layout from the file's present state. If the name cannot be
// found, the record is still written, with an empty name and parent id 0. Reason, source and
// security id stay zero.
template <typename Record>
BOOL write_usn_record(const FileObject& f, const hf::Stat& st, WORD major, void* out, DWORD out_size,
                      DWORD& written) {
    std::string folder, linux_name;
    std::u16string name;
    std::uint64_t parent = 0;
    if (current_name(f.fd(), folder, linux_name)) {
        host::path::name_to_windows(linux_name, name);
        struct stat pst {};
        if (::lstat(folder.c_str(), &pst) == 0) parent = pst.st_ino;
    }
    const std::size_t head = offsetof(Record, FileName);
    // Rounded up to a multiple of 8. In version 2 the name starts at byte 60, so a 5-character
    // name gives 60 + 10 = 70, rounded to 72.
    const std::size_t length = (head + name.size() * sizeof(WCHAR) + 7) & ~std::size_t{7};
    if (!out || out_size < length) return fail(ERROR_INSUFFICIENT_BUFFER);
    // Zeroed, so the padding after the name carries no stray memory to the caller.
    std::vector<unsigned char> buf(length, 0);
    Record r;
    std::memset(&r, 0, sizeof r);
    r.RecordLength = static_cast<DWORD>(length);
    r.MajorVersion = major;
    r.MinorVersion = 0;
    fill_file_ids(r, st.ino, parent);
    r.Usn = static_cast<USN>(hf::usn_of(st));
    r.TimeStamp.QuadPart = static_cast<LONGLONG>(host::win::to_u64(host::win::filetime_from_timespec(st.ctime)));
    r.FileAttributes = hf::file_attributes(st);
    r.FileNameLength = static_cast<WORD>(name.size() * sizeof(WCHAR));
    r.FileNameOffset = static_cast<WORD>(head);
    // Only the part before FileName is copied from the struct; the name has variable length and is
    // appended after it.
    std::memcpy(buf.data(), &r, head);
    if (!name.empty()) std::memcpy(buf.data() + head, name.data(), name.size() * sizeof(WCHAR));
    std::memcpy(out, buf.data(), length);
    written = static_cast<DWORD>(length);
    return TRUE;
}

// The fixed volume holding an open file (in `table`, which keeps it), and the file's
// state; nullptr with the last error set otherwise.
const hf::Volume* fixed_volume_of(const FileObject& f, hf::Stat& st, std::shared_ptr<const hf::MountTable>& table) {
    std::error_code ec;
    if (!hf::stat_fd(f.fd(), st, ec)) {
        SetLastError(static_cast<DWORD>(ec.value()));
        return nullptr;
    }
    // Handed to the caller because the returned volume lives in this table; dropping the table
    // first would leave the pointer dangling.
    table = hf::MountTable::current();
    const hf::Volume* v = hf::volume_of_fd(*table, st);
    if (!v || v->kind != hf::VolumeKind::Fixed) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    return v;
}

BOOL read_file_usn_data(const FileObject& f, const void* in, DWORD in_size, void* out, DWORD out_size,
                        DWORD& written) {
    // Version 2 is the answer when the caller sends no range.
    WORD major = 2;
    if (in && in_size >= sizeof(READ_FILE_USN_DATA)) {
        READ_FILE_USN_DATA range;
        std::memcpy(&range, in, sizeof range);
        // The highest supported version in the range wins: 2 to 4 gives 3, 2 to 2 gives 2, and 4
        // to 4 is an invalid parameter.
        if (range.MinMajorVersion <= 3 && range.MaxMajorVersion >= 3)
            major = 3;
        else if (range.MinMajorVersion <= 2 && range.MaxMajorVersion >= 2)
            major = 2;
        else
            return fail(ERROR_INVALID_PARAMETER);
    } else if (in_size != 0) {
        // A size that is not zero but too small for the range, or one given with a null pointer,
        // is refused instead of being taken as "no range".
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (f.volume) return fail(ERROR_INVALID_PARAMETER);
    hf::Stat st;
    std::shared_ptr<const hf::MountTable> table;
    if (!fixed_volume_of(f, st, table)) return FALSE;
    return major == 3 ? write_usn_record<USN_RECORD_V3>(f, st, 3, out, out_size, written)
                      : write_usn_record<USN_RECORD_V2>(f, st, 2, out, out_size, written);
}

// Describes the volume's journal. A query can also create it, since usn_journal_id makes an id
// where none is stored.
BOOL query_usn_journal(const FileObject& f, DWORD in_size, void* out, DWORD out_size, DWORD& written) {
    if (in_size != 0) return fail(ERROR_INVALID_PARAMETER);
    if (!out || out_size < sizeof(USN_JOURNAL_DATA_V0)) return fail(ERROR_INSUFFICIENT_BUFFER);
    hf::Stat st;
    std::shared_ptr<const hf::MountTable> table;
    const hf::Volume* v = fixed_volume_of(f, st, table);
    if (!v) return FALSE;
    std::error_code ec;
    std::uint64_t id = 0;
    if (!hf::usn_journal_id(*v, id, ec)) return fail(static_cast<DWORD>(ec.value()));
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    USN_JOURNAL_DATA_V2 d{};
    d.UsnJournalID = id;
    d.FirstUsn = 0;
    // Wall-clock nanoseconds, the same scale as usn_of, so the next USN is comparable with the
    // USNs reported for files.
    d.NextUsn = static_cast<USN>(now.tv_sec) * 1000000000 + now.tv_nsec;
    d.LowestValidUsn = 0;
    d.MaxUsn = 0x7FFFFFFFFFFF0000LL;
    d.MaximumSize = 32u << 20;
    d.AllocationDelta = 4u << 20;
    d.MinSupportedMajorVersion = 2;
    d.MaxSupportedMajorVersion = 3;
    // Each later layout begins with the earlier one, so a prefix of V2 is a valid V1 or V0. With
    // V0 at 56 bytes, V1 at 64 and V2 at 80, a 70-byte buffer receives V1.
    std::size_t size = out_size >= sizeof(USN_JOURNAL_DATA_V2)   ? sizeof(USN_JOURNAL_DATA_V2)
                       : out_size >= sizeof(USN_JOURNAL_DATA_V1) ? sizeof(USN_JOURNAL_DATA_V1)
                                                                 : sizeof(USN_JOURNAL_DATA_V0);
    std::memcpy(out, &d, size);
    written = static_cast<DWORD>(size);
    return TRUE;
}

BOOL delete_usn_journal(const FileObject& f, const void* in, DWORD in_size) {
    if (!in || in_size < sizeof(DELETE_USN_JOURNAL_DATA)) return fail(ERROR_INVALID_PARAMETER);
    hf::Stat st;
    std::shared_ptr<const hf::MountTable> table;
    const hf::Volume* v = fixed_volume_of(f, st, table);
    if (!v) return FALSE;
    std::error_code ec;
    if (!hf::delete_usn_journal(*v, ec)) return fail(static_cast<DWORD>(ec.value()));
    return TRUE;
}

// The work is already done when this runs. The status and byte count are filled in before the
// event is set, so a waiter that wakes on it finds them complete.
void finish_overlapped(LPOVERLAPPED ov, DWORD done) {
    if (!ov) return;
    ov->Internal = 0;
    ov->InternalHigh = done;
    if (ov->hEvent) SetEvent(ov->hEvent);
}

}  // namespace

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD returned, LPOVERLAPPED overlapped) {
    // Cleared before anything can fail, so a failed call reports 0 bytes.
    if (returned) *returned = 0;
    auto object = host::sync::object_from_handle(device);
    if (!object) return FALSE;
    DWORD written = 0;
    BOOL ok;
    // File objects are handled by the switch alone and never reach the registered controls; a code
    // it does not know fails at once.
    if (auto f = std::dynamic_pointer_cast<FileObject>(object)) {
        switch (code) {
            case FSCTL_READ_FILE_USN_DATA: ok = read_file_usn_data(*f, in, in_size, out, out_size, written); break;
            case FSCTL_QUERY_USN_JOURNAL: ok = query_usn_journal(*f, in_size, out, out_size, written); break;
            case FSCTL_DELETE_USN_JOURNAL: ok = delete_usn_journal(*f, in, in_size); break;
            default: return fail(ERROR_INVALID_FUNCTION);
        }
    } else {
        // Copied out under the lock and called after it is released, so a control may itself call
        // DeviceIoControl or register another without deadlocking on the mutex.
        hf::DeviceControl control;
        {
            Controls& c = controls();
            std::lock_guard lock(c.mu);
            auto it = c.by_type.find(object->type_name());
            if (it != c.by_type.end()) control = it->second;
        }
        if (!control) return fail(ERROR_INVALID_FUNCTION);
        ok = control(device, code, in, in_size, out, out_size, &written);
    }
    // On failure neither the byte count nor the overlapped structure is written, and its event is
    // not set.
    if (!ok) return FALSE;
    if (returned) *returned = written;
    finish_overlapped(overlapped, written);
    return TRUE;
}

namespace host::fs {

void register_device_control(std::string_view object_type, DeviceControl control) {
    // Ignored without an error, as DeviceIoControl serves file objects itself. For other types a
    // later registration replaces the earlier one.
    if (object_type == "File") return;
    Controls& c = controls();
    std::lock_guard lock(c.mu);
    c.by_type.insert_or_assign(std::string(object_type), std::move(control));
}

// Goes through DeviceIoControl with no version range, for which read_file_usn_data produces
// version 2; versions 3 and 4 are parsed as well. The record is left untouched when the call fails
// or the common header is incomplete, and is reset after that.
UsnRecordRead read_file_usn_record(HANDLE file, FileUsnRecord& record) {
    // Room for a record with the longest name a file can have.
    alignas(8) unsigned char buf[4096];
    DWORD n = 0;
    if (!DeviceIoControl(file, FSCTL_READ_FILE_USN_DATA, nullptr, 0, buf, sizeof buf, &n, nullptr))
        return UsnRecordRead::failed;
    if (n < sizeof(USN_RECORD_COMMON_HEADER) || n > sizeof buf) return UsnRecordRead::short_record;
    // Copies by offset into a variable of the field's own size, so the buffer is never accessed
    // through a record pointer.
    auto at = [&](std::size_t offset, auto& value) { std::memcpy(&value, buf + offset, sizeof value); };
    WORD major = 0;
    at(offsetof(USN_RECORD_COMMON_HEADER, MajorVersion), major);
    record = FileUsnRecord{};
    switch (major) {
        case 2: {
            // Requires the whole fixed part, which ends where the name begins, before reading any
            // field in it.
            if (n < offsetof(USN_RECORD_V2, FileName)) return UsnRecordRead::short_record;
            DWORD attributes = 0;
            at(offsetof(USN_RECORD_V2, FileReferenceNumber), record.id_low);
            at(offsetof(USN_RECORD_V2, Usn), record.usn);
            at(offsetof(USN_RECORD_V2, FileAttributes), attributes);
            record.attributes = attributes;
            return UsnRecordRead::ok;
        }
        case 3: {
            if (n < offsetof(USN_RECORD_V3, FileName)) return UsnRecordRead::short_record;
            DWORD attributes = 0;
            at(offsetof(USN_RECORD_V3, FileReferenceNumber), record.id_low);
            // The second half of the 16-byte id.
            at(offsetof(USN_RECORD_V3, FileReferenceNumber) + 8, record.id_high);
            at(offsetof(USN_RECORD_V3, Usn), record.usn);
            at(offsetof(USN_RECORD_V3, FileAttributes), attributes);
            record.attributes = attributes;
            return UsnRecordRead::ok;
        }
        // A version 4 record has no attributes field, so attributes keeps its reset value. The
        // check stops at Reason, as the fields read here all lie before it.
        case 4:
            if (n < offsetof(USN_RECORD_V4, Reason)) return UsnRecordRead::short_record;
            at(offsetof(USN_RECORD_V4, FileReferenceNumber), record.id_low);
            at(offsetof(USN_RECORD_V4, FileReferenceNumber) + 8, record.id_high);
            at(offsetof(USN_RECORD_V4, Usn), record.usn);
            return UsnRecordRead::ok;
        default: return UsnRecordRead::unknown_version;
    }
}

// Gives a regular file's USN without opening a handle, and the volume's journal id when journal_id
// is not null. usn is assigned last, so a failed call leaves it as it was.
bool file_usn_of_path(std::u16string_view windows_path, bool follow, std::uint64_t& usn, std::error_code& ec,
                      std::uint64_t* journal_id) {
    const LinuxPath p = to_linux(host::WinPath(windows_path), ec);
    if (ec) return false;
    Stat st;
    if (!stat_path(p, follow, st, ec)) return false;
    if (!st.is_regular()) {
        // Directories and other non-regular files are told apart by the error code.
        ec = host::win::make_win32_error(st.is_directory() ? ERROR_ACCESS_DENIED : ERROR_NOT_SUPPORTED);
        return false;
    }
    const auto table = MountTable::current();
    const Volume* v = volume_of_fd(*table, st);
    if (!v || v->kind != VolumeKind::Fixed) {
        ec = host::win::make_win32_error(ERROR_INVALID_FUNCTION);
        return false;
    }
    if (journal_id && !usn_journal_id(*v, *journal_id, ec)) return false;
    usn = usn_of(st);
    return true;
}

// The ctime in nanoseconds: 2 s and 5 ns give 2000000005. The result is never 0; a ctime at or
// before the epoch gives 1.
std::uint64_t usn_of(const Stat& st) {
    if (st.ctime.tv_sec < 0) return 1;
    std::uint64_t ns = static_cast<std::uint64_t>(st.ctime.tv_sec) * 1000000000u + static_cast<std::uint64_t>(st.ctime.tv_nsec);
    return ns == 0 ? 1 : ns;
}

// The mount id is tried first, as several mounts can share one device number. The device lookup
// covers a stat without a mount id and an id the table does not know.
const Volume* volume_of_fd(const MountTable& table, const Stat& st) {
    const Volume* v = st.has_mount_id ? table.volume_by_mount_id(static_cast<std::uint32_t>(st.mount_id)) : nullptr;
    return v ? v : table.volume_by_device(::major(st.dev), ::minor(st.dev));
}

// Finds or makes the volume's journal id. On success id is never 0. A caller who may read an
// existing id needs no write access; only making one touches the folder with KEY_WRITE.
bool usn_journal_id(const Volume& volume, std::uint64_t& id, std::error_code& ec) {
    id = 0;
    ec.clear();
    if (volume.kind != VolumeKind::Fixed) {
        ec = host::win::make_win32_error(ERROR_INVALID_FUNCTION);
        return false;
    }
    const std::u16string name = journal_key(volume);
    const auto store = host::registry::default_store();
    if ((id = kept_journal_id(store, name)) != 0) return true;
    // Must come before the read below: a change made between the two then invalidates the
    // registration and the id is not kept. Generation 0 only means the result is not cached.
    const std::uint64_t generation = arm_journal_cache(store);
    {
        Key k;
        LSTATUS s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_QUERY_VALUE, &k.h);
        if (s == ERROR_SUCCESS) s = read_journal_id(k.h, id);
        if (s == ERROR_SUCCESS && id != 0) {
            keep_journal_id(generation, name, id);
            return true;
        }
        // Only a missing key or value, or an unusable id, goes on to creation. Other errors, such
        // as access denied, are returned, so an id that exists but cannot be read is not replaced.
        if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) {
            ec = reg_error(s);
            return false;
        }
    }
    // None yet: the folder of journals is root's (administrators') alone.
    Key parent;
    DWORD disposition = 0;
    LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kJournals, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                                &parent.h, &disposition);
    if (s == ERROR_SUCCESS) {
        // The folder's rules are settled before a volume's key is made in it, and a failure here
        // stops the creation. They are written only when they differ.
        host::registry::KeyAttributes attrs;
        s = host::registry::get_key_attributes(parent.h, &attrs);
        if (s == ERROR_SUCCESS && (attrs.rules.read != host::registry::Access::OwnerAndAdmins ||
                                   attrs.rules.write != host::registry::Access::OwnerAndAdmins)) {
            host::registry::KeyRules rules = attrs.rules;
            rules.read = rules.write = host::registry::Access::OwnerAndAdmins;
            s = host::registry::set_key_rules(parent.h, rules, true);
        }
    }
    Key k;
    if (s == ERROR_SUCCESS)
        s = RegCreateKeyExW(parent.h, host::win::format_guid(volume.guid).c_str(), 0, nullptr,
                            per_boot(volume) ? REG_OPTION_VOLATILE : 0, KEY_READ | KEY_WRITE, nullptr, &k.h,
                            &disposition);
    // Reads even after a create call, because the key may have existed already or another process
    // may have stored an id since the first read.
    if (s == ERROR_SUCCESS) s = read_journal_id(k.h, id);
    if (s == ERROR_FILE_NOT_FOUND || (s == ERROR_SUCCESS && id == 0)) {
        const std::uint64_t fresh = random_id();
        s = RegSetValueExW(k.h, kJournalValue, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&fresh), sizeof fresh);
        // Two makers at once: both answer what the store kept.
        if (s == ERROR_SUCCESS) s = read_journal_id(k.h, id);
    }
    // An id that still reads as 0 after being written becomes an error, which keeps 0 from being
    // returned as success.
    if (s == ERROR_SUCCESS && id == 0) s = ERROR_INVALID_DATA;
    if (s != ERROR_SUCCESS) {
        ec = reg_error(s);
        return false;
    }
    // Kept only under a registration made before the read (none when the folder of
    // journals was made just now: the next query makes it).
    keep_journal_id(generation, name, id);
    return true;
}

// Removes the stored id; the next usn_journal_id call makes a fresh random one, by which readers
// can tell that the journal is a new one. A key that is already absent counts as success.
bool delete_usn_journal(const Volume& volume, std::error_code& ec) {
    ec.clear();
    LSTATUS s = RegDeleteKeyW(HKEY_LOCAL_MACHINE, journal_key(volume).c_str());
    // Done after the deletion: if the cache were cleared first, a query in between could read the
    // old id and keep it again.
    forget_journal_ids();
    if (s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND) return true;
    ec = reg_error(s);
    return false;
}

namespace testing {

bool set_usn_journal_id(const LinuxPath& any_file, std::uint64_t id, std::error_code& ec) {
    Stat st;
    if (!stat_path(any_file, true, st, ec)) return false;
    const auto table = MountTable::current();
    const Volume* v = table ? volume_of_fd(*table, st) : nullptr;
    std::uint64_t old = 0;
    // Zero is refused because the readers treat a stored 0 as no id and would replace it with a
    // random one.
    if (!v || id == 0) {
        ec = host::win::make_win32_error(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!usn_journal_id(*v, old, ec)) return false;  // makes the key when there is none
    Key k;
    LSTATUS s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, journal_key(*v).c_str(), 0, KEY_SET_VALUE, &k.h);
    if (s == ERROR_SUCCESS)
        s = RegSetValueExW(k.h, kJournalValue, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&id), sizeof id);
    // Makes the new id visible to this process at once, without waiting for the store's
    // notification.
    forget_journal_ids();
    if (s != ERROR_SUCCESS) {
        ec = reg_error(s);
        return false;
    }
    return true;
}

}  // namespace testing

}  // namespace host::fs
