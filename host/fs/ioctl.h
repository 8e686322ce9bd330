// DeviceIoControl: the change-journal controls of files and volumes, and the devices of
// other stand-ins, through one call.
//
// Linux has no change journal. What stands in for it:
// - a file's id is its inode; its update sequence number (USN) is its change time (ctime)
//   in nanoseconds since 1970, never 0. Every write, truncate, chmod, chown, link count
//   change or rename onto the name moves ctime, so the USN moves too; a volume's NextUsn
//   is the wall clock in nanoseconds, so USNs and NextUsn compare as on Windows.
// - a volume's journal id is a random number kept in the registry, under
//   HKEY_LOCAL_MACHINE\SYSTEM\Halvo\UsnJournals\{volume GUID} (value "JournalId",
//   REG_QWORD; read and written by root and administrators only), made at the first query.
//   A tmpfs (or ramfs) forgets its files at each boot: its key is volatile, so each boot
//   gives it a new id. Deleting the key, or FSCTL_DELETE_USN_JOURNAL, re-journals the
//   volume: the next query makes a new id.
// - only fixed volumes have journals (mounts.h: tmpfs counts as fixed); on a remote,
//   removable, CD-ROM or RAM-disk volume both controls fail with ERROR_INVALID_FUNCTION,
//   as Windows answers for a file system without journals.
// Limit: ctime ticks with the kernel's coarse clock where the file system has no finer
// timestamps, so two same-size rewrites within one tick can leave the USN unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "host/fs/fileio.h"
#include "host/fs/mounts.h"

using USN = LONGLONG;

// CTL_CODE(FILE_DEVICE_FILE_SYSTEM, function, method, FILE_ANY_ACCESS).
inline constexpr DWORD FSCTL_READ_FILE_USN_DATA = 0x000900EB;  // 58, METHOD_NEITHER
inline constexpr DWORD FSCTL_QUERY_USN_JOURNAL = 0x000900F4;   // 61, METHOD_BUFFERED
inline constexpr DWORD FSCTL_DELETE_USN_JOURNAL = 0x000900F8;  // 62, METHOD_BUFFERED

struct USN_JOURNAL_DATA_V0 {
    DWORDLONG UsnJournalID;
    USN FirstUsn;
    USN NextUsn;
    USN LowestValidUsn;
    USN MaxUsn;
    DWORDLONG MaximumSize;
    DWORDLONG AllocationDelta;
};
static_assert(sizeof(USN_JOURNAL_DATA_V0) == 56);

struct USN_JOURNAL_DATA_V1 {
    DWORDLONG UsnJournalID;
    USN FirstUsn;
    USN NextUsn;
    USN LowestValidUsn;
    USN MaxUsn;
    DWORDLONG MaximumSize;
    DWORDLONG AllocationDelta;
    WORD MinSupportedMajorVersion;
    WORD MaxSupportedMajorVersion;
};
static_assert(sizeof(USN_JOURNAL_DATA_V1) == 64);

struct USN_JOURNAL_DATA_V2 {
    DWORDLONG UsnJournalID;
    USN FirstUsn;
    USN NextUsn;
    USN LowestValidUsn;
    USN MaxUsn;
    DWORDLONG MaximumSize;
    DWORDLONG AllocationDelta;
    WORD MinSupportedMajorVersion;
    WORD MaxSupportedMajorVersion;
    DWORD Flags;
    DWORDLONG RangeTrackChunkSize;
    LONGLONG RangeTrackFileSizeThreshold;
};
static_assert(sizeof(USN_JOURNAL_DATA_V2) == 80);
static_assert(offsetof(USN_JOURNAL_DATA_V2, Flags) == 60);

struct READ_FILE_USN_DATA {
    WORD MinMajorVersion;
    WORD MaxMajorVersion;
};
static_assert(sizeof(READ_FILE_USN_DATA) == 4);

inline constexpr DWORD USN_DELETE_FLAG_DELETE = 0x1;
inline constexpr DWORD USN_DELETE_FLAG_NOTIFY = 0x2;
struct DELETE_USN_JOURNAL_DATA {
    DWORDLONG UsnJournalID;
    DWORD DeleteFlags;
};
static_assert(sizeof(DELETE_USN_JOURNAL_DATA) == 16);

struct USN_RECORD_COMMON_HEADER {
    DWORD RecordLength;
    WORD MajorVersion;
    WORD MinorVersion;
};
static_assert(sizeof(USN_RECORD_COMMON_HEADER) == 8);

struct USN_RECORD_V2 {
    DWORD RecordLength;
    WORD MajorVersion;
    WORD MinorVersion;
    DWORDLONG FileReferenceNumber;
    DWORDLONG ParentFileReferenceNumber;
    USN Usn;
    LARGE_INTEGER TimeStamp;
    DWORD Reason;
    DWORD SourceInfo;
    DWORD SecurityId;
    DWORD FileAttributes;
    WORD FileNameLength;  // bytes
    WORD FileNameOffset;
    WCHAR FileName[1];
};
static_assert(offsetof(USN_RECORD_V2, Usn) == 24);
static_assert(offsetof(USN_RECORD_V2, FileAttributes) == 52);
static_assert(offsetof(USN_RECORD_V2, FileName) == 60);

struct USN_RECORD_V3 {
    DWORD RecordLength;
    WORD MajorVersion;
    WORD MinorVersion;
    FILE_ID_128 FileReferenceNumber;
    FILE_ID_128 ParentFileReferenceNumber;
    USN Usn;
    LARGE_INTEGER TimeStamp;
    DWORD Reason;
    DWORD SourceInfo;
    DWORD SecurityId;
    DWORD FileAttributes;
    WORD FileNameLength;
    WORD FileNameOffset;
    WCHAR FileName[1];
};
static_assert(offsetof(USN_RECORD_V3, Usn) == 40);
static_assert(offsetof(USN_RECORD_V3, FileAttributes) == 68);
static_assert(offsetof(USN_RECORD_V3, FileName) == 76);

struct USN_RECORD_EXTENT {
    LONGLONG Offset;
    LONGLONG Length;
};
struct USN_RECORD_V4 {
    USN_RECORD_COMMON_HEADER Header;
    FILE_ID_128 FileReferenceNumber;
    FILE_ID_128 ParentFileReferenceNumber;
    USN Usn;
    DWORD Reason;
    DWORD SourceInfo;
    DWORD RemainingExtents;
    WORD NumberOfExtents;
    WORD ExtentSize;
    USN_RECORD_EXTENT Extents[1];
};
static_assert(offsetof(USN_RECORD_V4, Usn) == 40);
static_assert(offsetof(USN_RECORD_V4, Extents) == 64);

// Synchronous. File and volume handles (fileio.h) answer:
// - FSCTL_READ_FILE_USN_DATA on a file or folder: its record, version 2 without input,
//   or the highest of 2 and 3 that READ_FILE_USN_DATA's range allows (other ranges:
//   ERROR_INVALID_PARAMETER); the file's name as it is now, its parent's id, its
//   attributes, TimeStamp its ctime. A volume handle: ERROR_INVALID_PARAMETER. Too small
//   an output buffer: ERROR_INSUFFICIENT_BUFFER.
// - FSCTL_QUERY_USN_JOURNAL on any handle of the volume: USN_JOURNAL_DATA version 2, 1 or
//   0, the largest that fits (less than 56 bytes: ERROR_INSUFFICIENT_BUFFER).
// - FSCTL_DELETE_USN_JOURNAL with DELETE_USN_JOURNAL_DATA: forgets the volume's id (the id
//   named in the input is not compared).
// Other codes on them: ERROR_INVALID_FUNCTION. Handles of other kinds go to the control
// registered for their kind (register_device_control); none: ERROR_INVALID_FUNCTION.
// An OVERLAPPED gets the byte count in InternalHigh and has its event set.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD returned, LPOVERLAPPED overlapped);

namespace host::fs {

// The device control of another stand-in's handles, chosen by the kind its kernel object
// names (host::sync::KernelObject::type_name()). A later registration for a kind
// replaces the earlier one; "File" is host/fs's own and cannot be replaced.
using DeviceControl = std::function<BOOL(HANDLE device, DWORD code, const void* in, DWORD in_size, void* out,
                                         DWORD out_size, DWORD* returned)>;
void register_device_control(std::string_view object_type, DeviceControl control);

// The USN that stands for a file's state: ctime in nanoseconds, at least 1.
std::uint64_t usn_of(const Stat& st);
// The volume that holds an open descriptor (by its mount id, else its device); nullptr
// for a pseudo file system or one missing from the table.
const Volume* volume_of_fd(const MountTable& table, const Stat& st);
// The journal id of a fixed volume, made (random, never 0) when it has none. Win32 codes:
// ERROR_INVALID_FUNCTION for a volume that is not fixed; the registry's errors
// (ERROR_ACCESS_DENIED for a caller that is not an administrator). The ids read are kept
// until the store tells of a change under the folder of journals (this process's own
// deletions and test writes drop them at once).
bool usn_journal_id(const Volume& volume, std::uint64_t& id, std::error_code& ec);

// A file's USN record as its readers use it, from FSCTL_READ_FILE_USN_DATA without input
// (whatever version the handle's control answers: 2 to 4).
struct FileUsnRecord {
    std::uint64_t usn = 0;
    std::uint64_t id_low = 0, id_high = 0;  // the file's reference (version 2: 64 bits, low)
    std::optional<DWORD> attributes;        // version 4 carries none
};
enum class UsnRecordRead {
    ok,
    failed,           // the control failed; its error is the last error
    short_record,     // shorter than its version's fields (nothing past the answer is read)
    unknown_version,  // a major version other than 2 to 4
};
UsnRecordRead read_file_usn_record(HANDLE file, FileUsnRecord& record);
// The USN of the regular file a Windows path names, as FSCTL_READ_FILE_USN_DATA on an
// open handle would give it, read without opening the file: an open is an access the
// on-access sensor has to judge, a stat is not. False with `ec` set where the control
// would fail (no such file, not a regular file, a volume without a journal). `journal_id`,
// when given, gets the id of its volume's journal (FSCTL_QUERY_USN_JOURNAL's).
bool file_usn_of_path(std::u16string_view windows_path, bool follow, std::uint64_t& usn, std::error_code& ec,
                      std::uint64_t* journal_id = nullptr);
// Forgets the journal id of a volume (nothing to forget is success).
bool delete_usn_journal(const Volume& volume, std::error_code& ec);

namespace testing {
// Gives the volume that holds `any_file` the journal id `id` (not 0), as if its journal
// had been deleted and made again.
bool set_usn_journal_id(const LinuxPath& any_file, std::uint64_t id, std::error_code& ec);
}  // namespace testing

}  // namespace host::fs
