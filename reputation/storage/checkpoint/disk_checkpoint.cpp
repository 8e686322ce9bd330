/*
 * Keeps two checkpoints in process-wide memory, each backed by a registry value, and judges files
 * against the copy in memory. Records come from a snapshot of the drives' journals or from the
 * registry; age, a changed journal id or an explicit request only clears their valid flags and
 * writes the array back. The free public functions take g_lock once and work through the _locked
 * helpers, because the mutex is not recursive. init_disk_checkpoint belongs before any file is
 * judged: until it sets the create time, age counts from 1970 and loaded checkpoints expire. The
 * cache class at the end adds its own usable flags and a limit on how often journals are checked
 * again.
 */
#include "reputation/storage/checkpoint/disk_checkpoint.h"

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

#include "host/fs/fileapi.h"
#include "host/fs/fileio.h"
#include "host/fs/ioctl.h"
#include "host/registry/registry.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"

namespace rvn_checkpoint {
namespace {

// The subkey and value name remember where the records belong, so that an invalidation can write
// them back without being told.
struct DiskCheckpointData {
    std::vector<CheckpointRecord> records;
    std::u16string subkey;
    std::u16string value_name;
    bool loaded = false;
};

std::mutex g_lock;
std::array<DiskCheckpointData, 2> g_data;
CheckpointSettings g_settings;
std::function<std::int64_t()> g_now;
std::int64_t g_create_time = 0;

// Called with g_lock held, as g_now can be replaced under it; a clock set by a caller must
// therefore not call back into functions that take the lock.
std::int64_t now_seconds() {
    if (g_now) return g_now();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (ok()) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so both are refused.
    bool ok() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

class Key {
public:
    ~Key() {
        if (h) RegCloseKey(h);
    }
    // Stays null when the open fails, and the destructor then closes nothing.
    HKEY h = nullptr;
};

// The journal of the volume that holds an open handle.
bool query_journal(HANDLE h, std::uint64_t& id, std::uint64_t& next_usn) {
    alignas(8) std::uint8_t buffer[64] = {};
    DWORD returned = 0;
    // An answer shorter than the structure counts as a failure, so zeros from the buffer are not
    // taken for journal values.
    if (!DeviceIoControl(h, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, buffer, sizeof buffer, &returned, nullptr) ||
        returned < sizeof(USN_JOURNAL_DATA_V0))
        return false;
    USN_JOURNAL_DATA_V0 data;
    std::memcpy(&data, buffer, sizeof data);
    id = data.UsnJournalID;
    next_usn = static_cast<std::uint64_t>(data.NextUsn);
    return true;
}

// The fixed drives' journals now.
DiskCheckpointData snapshot() {
    DiskCheckpointData d;
    const DWORD drives = GetLogicalDrives();
    for (std::uint32_t i = 0; i < 26; ++i) {
        // Bit i stands for the letter A + i: a mask of binary 1100 means C (2) and D (3).
        if (!(drives & (1u << i))) continue;
        const char16_t root[] = {static_cast<char16_t>(u'A' + i), u':', u'\\', 0};
        if (GetDriveTypeW(root) != DRIVE_FIXED) continue;
        // With no trailing backslash the name means the volume itself, not its root directory.
        const char16_t device[] = {u'\\', u'\\', u'.', u'\\', static_cast<char16_t>(u'a' + i), u':', 0};
        Handle volume(CreateFileW(device, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
        if (!volume.ok()) continue;
        CheckpointRecord r;
        r.drive = i;
        // A drive whose journal can't be read gets no record, so its files later count as changed.
        if (!query_journal(volume.get(), r.journal_id, r.next_usn)) continue;
        r.valid = 1;
        d.records.push_back(r);
    }
    d.loaded = !d.records.empty();
    return d;
}

bool store_locked(DiskCheckpointData& d, const std::u16string& subkey, const std::u16string& value_name) {
    Key k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, &k.h) !=
        ERROR_SUCCESS)
        return false;
    d.subkey = subkey;
    d.value_name = value_name;
    // Three drives make a value of 3 * 32 = 96 bytes.
    return RegSetValueExW(k.h, value_name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(d.records.data()),
                          static_cast<DWORD>(d.records.size() * sizeof(CheckpointRecord))) == ERROR_SUCCESS;
}

// Clears the flags in memory first, so files read as changed even when the registry write fails
// and this returns false. The records stay, and so does the value, which keeps
// init_disk_checkpoint from taking a new checkpoint.
bool invalidate_locked(int index) {
    DiskCheckpointData& d = g_data[index];
    if (!d.loaded) return false;
    for (CheckpointRecord& r : d.records) r.valid = 0;
    return store_locked(d, d.subkey, d.value_name);
}

void check_age_locked() {
    const std::int64_t age = now_seconds() - g_create_time;
    // The limit itself still passes: with the default, an age of 1209600 is kept and 1209601
    // expires. A clock set back before the create time gives a negative age and expires nothing.
    if (age > 0 && age > g_settings.max_age_seconds) {
        invalidate_locked(kDisk);
        invalidate_locked(kOem);
    }
}

bool create_locked(const std::u16string& subkey) {
    g_data[kDisk] = snapshot();
    // The old records in memory are already gone here, but the registry value is left as it was.
    if (g_data[kDisk].records.empty()) return false;
    return store_locked(g_data[kDisk], subkey, kDiskCheckpointValue);
}

}  // namespace

void set_checkpoint_settings(const CheckpointSettings& settings) {
    std::lock_guard lock(g_lock);
    g_settings = settings;
}

void set_checkpoint_clock(std::function<std::int64_t()> now) {
    std::lock_guard lock(g_lock);
    g_now = std::move(now);
}

bool create_disk_checkpoint(const std::u16string& subkey) {
    std::lock_guard lock(g_lock);
    return create_locked(subkey);
}

bool load_checkpoint(const std::u16string& subkey, const std::u16string& value_name, int index) {
    std::lock_guard lock(g_lock);
    DiskCheckpointData& d = g_data[index];
    d.subkey = subkey;
    d.value_name = value_name;
    // Dropped before the registry is read, so a failed load leaves this index unloaded instead of
    // holding old records.
    d.records.clear();
    d.loaded = false;
    Key k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ, &k.h) != ERROR_SUCCESS) return false;
    DWORD type = 0, size = 0;
    // With no buffer this only asks for type and size; less than one whole record is refused.
    if (RegQueryValueExW(k.h, value_name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_BINARY || size < sizeof(CheckpointRecord))
        return false;
    std::vector<std::uint8_t> bytes(size);
    if (RegQueryValueExW(k.h, value_name.c_str(), nullptr, &type, bytes.data(), &size) != ERROR_SUCCESS ||
        type != REG_BINARY)
        return false;
    // The division drops a trailing part: 40 bytes give one record and the last 8 are ignored.
    d.records.resize(size / sizeof(CheckpointRecord));
    std::memcpy(d.records.data(), bytes.data(), d.records.size() * sizeof(CheckpointRecord));
    d.loaded = true;
    return true;
}

bool is_file_unchanged(const std::u16string& path, int index) {
    std::lock_guard lock(g_lock);
    // Runs before the records are read, so an expired checkpoint is already cleared when the file
    // is compared.
    check_age_locked();
    const DiskCheckpointData& d = g_data[index];
    if (!d.loaded || path.empty()) return false;
    // A link is not followed: what it points at can change without the link changing.
    // Read without opening it: the file is often the one an access waits on.
    std::uint64_t usn = 0, journal = 0;
    std::error_code ec;
    if (!host::fs::file_usn_of_path(path, false, usn, ec, &journal)) return false;
    if (usn == 0 && !g_settings.compare_zero_usn) return false;

    char16_t letter = path[0];
    // Records match on the lower-case letter, so D: and d: both find drive 3. A path that starts
    // with a backslash matches no record and ends as changed.
    if (letter >= u'A' && letter <= u'Z') letter = static_cast<char16_t>(letter - u'A' + u'a');
    for (const CheckpointRecord& r : d.records) {
        if (r.drive + u'a' != letter) continue;
        // With a recorded next number of 500, a file at 499 is older than the checkpoint, while
        // one at 500 or above was changed after it.
        if (!r.valid || usn >= r.next_usn) return false;
        // A drive's letter covers every volume mounted inside it: the number counts only
        // in the journal it was recorded in.
        return journal == r.journal_id;
    }
    return false;
}

// True means the check ran and any finding was stored, not that every drive is still valid. Only
// journal ids are compared, and a drive absent from the fresh snapshot keeps its flag.
bool verify_checkpoint(int index) {
    std::lock_guard lock(g_lock);
    DiskCheckpointData& d = g_data[index];
    if (!d.loaded) return false;
    const DiskCheckpointData fresh = snapshot();
    if (fresh.records.empty()) return false;
    bool cleared = false;
    for (CheckpointRecord& r : d.records) {
        if (!r.valid) continue;
        for (const CheckpointRecord& f : fresh.records)
            if (f.drive == r.drive && f.journal_id != r.journal_id) {
                r.valid = 0;
                cleared = true;
            }
    }
    return cleared ? store_locked(d, d.subkey, d.value_name) : true;
}

bool invalidate_checkpoint(int index) {
    std::lock_guard lock(g_lock);
    return invalidate_locked(index);
}

void check_checkpoint_age() {
    std::lock_guard lock(g_lock);
    check_age_locked();
}

std::vector<CheckpointRecord> checkpoint_records(int index) {
    std::lock_guard lock(g_lock);
    return g_data[index].records;
}

void init_disk_checkpoint() {
    std::lock_guard lock(g_lock);
    Key k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCheckpointKey, 0, KEY_ALL_ACCESS, &k.h) != ERROR_SUCCESS) return;
    DWORD type = 0, size = 0;
    const LSTATUS s = RegQueryValueExW(k.h, kDiskCheckpointValue, nullptr, &type, nullptr, &size);
    // Only a missing or empty value leads to a new checkpoint; one whose flags are all cleared
    // still counts as present.
    if (s == ERROR_FILE_NOT_FOUND || (s == ERROR_SUCCESS && size == 0)) create_locked(kCheckpointKey);

    std::int64_t created = 0;
    // The query above overwrote size, which must now give the room in created.
    size = sizeof created;
    const LSTATUS t =
        RegQueryValueExW(k.h, kCreateTimeValue, nullptr, &type, reinterpret_cast<BYTE*>(&created), &size);
    if (t == ERROR_FILE_NOT_FOUND || (t == ERROR_SUCCESS && size == 0)) {
        g_create_time = now_seconds();
        RegSetValueExW(k.h, kCreateTimeValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&g_create_time),
                       sizeof g_create_time);
    } else {
        // A value of another size keeps the create time this process had.
        if (t == ERROR_SUCCESS && size == sizeof created) g_create_time = created;
        // Reaches only checkpoints in memory: one just taken beside an old create time is cleared
        // at once, while one loaded later is caught when a file is judged.
        check_age_locked();
    }
}

// ---- CDiskCheckpointCache ----

CDiskCheckpointCache::CDiskCheckpointCache(std::uint32_t revalidation_period_seconds, const std::u16string& subkey)
    : period_(revalidation_period_seconds) {
    // enabled_ keeps the result of this load, while disk_usable_ can still be turned off by
    // Revalidate.
    enabled_ = disk_usable_ = load_checkpoint(subkey, kDiskCheckpointValue, kDisk);
    oem_usable_ = load_checkpoint(subkey, kOemCheckpointValue, kOem);
}

bool CDiskCheckpointCache::Revalidate() {
    std::int64_t now = 0;
    {
        // The lock is released before verify_checkpoint, which takes it again and would otherwise
        // deadlock.
        std::lock_guard lock(g_lock);
        now = now_seconds();
    }
    // With a period of 3600, a check at 1000 sets 4600; calls up to and including 4600 return at
    // once and 4601 checks again. The first call finds 0 and checks.
    if (period_ != 0 && next_revalidation_ != 0 && next_revalidation_ >= now) return true;
    bool result = true;
    if (!verify_checkpoint(kDisk)) {
        // Nothing turns the flag on again, so this object then reports every file as changed since
        // the disk checkpoint.
        disk_usable_ = false;
        result = false;
    }
    // A missing OEM checkpoint is skipped and does not make the result false, unlike a missing
    // disk one.
    if (oem_usable_ && !verify_checkpoint(kOem)) {
        oem_usable_ = false;
        result = false;
    }
    if (period_ != 0) next_revalidation_ = now + period_;
    return result;
}

bool CDiskCheckpointCache::IsUnchangedSinceDiskCheckpoint(const std::u16string& path) {
    return disk_usable_ && !path.empty() && is_file_unchanged(path, kDisk);
}

bool CDiskCheckpointCache::IsUnchangedSinceOemCheckpoint(const std::u16string& path) {
    return oem_usable_ && !path.empty() && is_file_unchanged(path, kOem);
}

}  // namespace rvn_checkpoint
