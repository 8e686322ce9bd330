/*
 * Opens, reopens, reads and deletes files through Win32 handles, and turns each outcome into a
 * result or an error code. New handles pass through handle_or_error or make_file_handle, so they
 * leave here with a closer attached and close themselves when their owner goes. Win32 failures
 * travel as the thread's last error, which has to be read before another call can overwrite it;
 * that fixes the order of many steps below. Requests that the Win32 calls cannot express are
 * refused up front with a generic code. The implementation object holds nothing but the
 * CreateFile2 pointer, so file positions and other state live in the handles.
 */
#include "vazavozer/io/file_io.h"

#include <cstring>
#include <memory>
#include <new>

#include "host/fs/fileid.h"
#include "host/fs/fileio.h"
#include "host/fs/ioctl.h"
#include "host/loader/loader.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "vazavozer/base/error.h"

namespace nqa {
namespace {

namespace kb = keelbase::v1;

constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | FILE_READ_EA | FILE_READ_ATTRIBUTES;  // 0x89
// Others may read, write, rename or delete the file while it is held. Without the delete share, an
// open handle from here would make the DELETE reopen in delete_file fail with a sharing violation.
constexpr DWORD kFullSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Well above the 80 bytes of the largest journal answer accepted, so a longer answer still arrives
// whole and is refused by its size.
constexpr DWORD kControlBuffer = 4096;
constexpr DWORD kStackStreamBuffer = 1056;
constexpr DWORD kHeapStreamBuffer = 65536;
// Bounds the growth in more_than_one_stream: 65536, 98304, 147456 and so on up to 64570081 bytes
// are tried, and the next step, 96855121, is over this limit. It also keeps the size within the
// DWORD that the query takes.
constexpr std::size_t kMaxStreamBuffer = std::size_t{64} << 20;

// Both values have to be tested: CreateFile and its relatives signal failure with
// INVALID_HANDLE_VALUE, which is not null.
bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Runs from file_handle::reset, often inside a destructor, so a failure can be logged but not
// returned. The context is not needed for a plain CloseHandle.
void close_handle(HANDLE h, std::uint64_t) {
    if (!CloseHandle(h)) KB_REPORT(kb::last_win32_error(), u"win32_io", kb::log_level_failure, u"CloseHandle failed");
}

// Call it directly on the result of the opening call: the last error it reads on failure must
// still be that call's. The tag goes onto the new handle, and 0 stands when the caller has none to
// carry over.
result<file_handle> handle_or_error(HANDLE h, std::uint32_t tag = 0) {
    if (!valid(h)) return kb::last_win32_error();
    file_handle out = make_file_handle(h);
    out.set_tag(tag);
    return out;
}

// Copies the bytes instead of casting the pointer, so the offset need not be aligned for T. The
// caller guarantees that offset + sizeof(T) lies inside the buffer.
template <class T>
T read_at(const unsigned char* p, std::size_t offset) {
    T v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

// The low half comes first, as in file_id_128, so the 16 bytes at offset are read as two 8-byte
// halves.
file_id_128 id_at(const unsigned char* p, std::size_t offset) {
    return file_id_128{read_at<std::uint64_t>(p, offset), read_at<std::uint64_t>(p, offset + 8)};
}

// CreateFile2 as kernel32 exports it; null when the library or the function is missing.
file_io_win32::create_file2_fn find_create_file2() noexcept {
    HMODULE kernel32 = LoadLibraryW(u"kernel32.dll");
    if (!kernel32) return nullptr;
    FARPROC f = GetProcAddress(kernel32, "CreateFile2");
    FreeLibrary(kernel32);
    // A null from GetProcAddress stays null through the cast, and open_with takes that as the sign
    // to use CreateFileW.
    return reinterpret_cast<file_io_win32::create_file2_fn>(f);
}

// The buffer size comes from the type of info, so cls and Info must belong together. The name in
// what serves the log line; an empty code means success.
template <class Info>
std::error_code query_info(HANDLE h, FILE_INFO_BY_HANDLE_CLASS cls, Info& info, const char16_t* what) {
    if (GetFileInformationByHandleEx(h, cls, &info, sizeof info)) return {};
    return KB_REPORT(kb::last_win32_error(), u"win32_io", kb::log_level_failure,
                     u"failed to get FILE_INFO_BY_HANDLE_CLASS::%ls", what);
}

// Whether the file has more than one data stream: a 1056-byte buffer on the stack first,
// then the heap, half as large again after every "more data".
result<bool> more_than_one_stream(HANDLE h) {
    alignas(8) unsigned char stack[kStackStreamBuffer];
    // A stream entry begins with the offset of the next entry, and 0 marks the last one. One look
    // at the first entry therefore answers the question without walking the list.
    auto first_has_next = [](const unsigned char* p) { return read_at<DWORD>(p, 0) != 0; };
    if (GetFileInformationByHandleEx(h, FileStreamInfo, stack, sizeof stack)) return first_has_next(stack);
    std::unique_ptr<unsigned char[]> heap;
    // The condition reads the last error of the query that has just failed, on the stack or in the
    // previous round. Any error but "more data" ends the loop and is reported below, so no call
    // that could change the last error belongs between a failed query and this test.
    for (std::size_t size = kHeapStreamBuffer; GetLastError() == ERROR_MORE_DATA; size = size * 3 / 2) {
        if (size > kMaxStreamBuffer) return generic_error(std::errc::not_enough_memory);
        heap.reset(new (std::nothrow) unsigned char[size]);
        if (!heap) return generic_error(std::errc::not_enough_memory);
        if (GetFileInformationByHandleEx(h, FileStreamInfo, heap.get(), static_cast<DWORD>(size)))
            return first_has_next(heap.get());
    }
    return KB_REPORT(kb::last_win32_error(), u"win32_io", kb::log_level_failure,
                     u"failed to get FILE_INFO_BY_HANDLE_CLASS::FileStreamInfo");
}

}  // namespace

// The number is the Windows one even where the platform's own errno differs: bad_message is 74 on
// Linux but 104 here. Compare such codes by number, not with std::errc.
std::error_code generic_error(std::errc e) noexcept {
    return std::error_code(host::win::crt_errno(e), std::generic_category());
}

file_handle::file_handle(file_handle&& o) noexcept
    : handle_(o.handle_), close_(o.close_), context_(o.context_), state_(o.state_), tag_(o.tag_) {
    // Clearing the handle is enough to disarm the source, since reset does nothing for a null
    // handle whatever closer or state remains.
    o.handle_ = nullptr;
}

file_handle& file_handle::operator=(file_handle&& o) noexcept {
    // Without this test a self-assignment would close the handle and then keep an empty object.
    if (this != &o) {
        reset();
        handle_ = o.handle_;
        close_ = o.close_;
        context_ = o.context_;
        state_ = o.state_;
        tag_ = o.tag_;
        o.handle_ = nullptr;
    }
    return *this;
}

// The closer, context, state and tag stay behind; with the handle null they have no effect on
// closing.
HANDLE file_handle::release() noexcept {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
}

void file_handle::reset() noexcept {
    // The member is emptied before the closer runs, so a second reset finds nothing to close. A
    // handle with a state above 1 is dropped here without being closed.
    HANDLE h = release();
    if (h && close_ && state_ <= 1) close_(h, context_);
}

file_handle make_file_handle(HANDLE handle) noexcept { return file_handle(handle, &close_handle); }

file_io_win32::file_io_win32() : create_file2_(find_create_file2()) {}

result<file_handle> file_io_win32::open_with(const std::u16string& path, ACCESS_MASK rights) const {
    if (create_file2_) {
        CREATEFILE2_EXTENDED_PARAMETERS params{};
        params.dwSize = sizeof params;
        // Backup semantics are what lets Windows open a folder; without the flag a folder path
        // fails. The CreateFileW branch passes the same flag so that both ways behave alike.
        params.dwFileFlags = FILE_FLAG_BACKUP_SEMANTICS;
        return handle_or_error(create_file2_(path.c_str(), rights, kFullSharing, OPEN_EXISTING, &params));
    }
    return handle_or_error(
        CreateFileW(path.c_str(), rights, kFullSharing, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

result<file_handle> file_io_win32::open(const std::u16string& path) const { return open_with(path, kReadRights); }

result<file_handle> file_io_win32::open_attributes(const std::u16string& path) const {
    return open_with(path, FILE_READ_ATTRIBUTES);
}

result<file_handle> file_io_win32::open_by_id(const file_handle& volume, file_id_128 id) const {
    // The descriptor below has room for a 64-bit id, so a set high half would be lost and a
    // different file might open. An id of {low 1, high 1} gives generic 129.
    if (id.high != 0) return generic_error(std::errc::not_supported);
    FILE_ID_DESCRIPTOR d{};
    d.dwSize = sizeof d;
    d.Type = FileIdType;
    d.FileId.QuadPart = static_cast<LONGLONG>(id.low);
    return handle_or_error(
        OpenFileById(volume.get(), &d, kReadRights, kFullSharing, nullptr, FILE_FLAG_BACKUP_SEMANTICS));
}

// Gives a new open of the same file with its own position, starting at 0, unlike a duplicate,
// which shares its position with the original.
result<file_handle> file_io_win32::reopen(const file_handle& handle) const {
    return handle_or_error(ReOpenFile(handle.get(), kReadRights, kFullSharing, FILE_FLAG_BACKUP_SEMANTICS),
                           handle.tag());
}

// Write sharing is left out, so this fails while someone holds the file open for writing. Nothing
// is deleted by the reopen itself.
result<file_handle> file_io_win32::reopen_for_delete(const file_handle& handle) const {
    return handle_or_error(
        ReOpenFile(handle.get(), DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_FLAG_BACKUP_SEMANTICS),
        handle.tag());
}

result<file_handle> file_io_win32::duplicate_handle(const file_handle& handle, std::uint32_t kind) const {
    // Kind 2 is taken first, so the next test refuses 3 and above. Kinds 0 and 1 behave the same,
    // and their duplicate has tag 0, not the original's tag.
    if (kind == 2) return reopen(handle);
    if (kind > 1) return generic_error(std::errc::invalid_argument);
    HANDLE out = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle.get(), GetCurrentProcess(), &out, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return KB_REPORT(kb::last_win32_error(), u"io_win32", kb::log_level_trace, u"DuplicateHandle failed");
    return make_file_handle(out);
}

result<std::uint64_t> file_io_win32::seek(const file_handle& handle, std::uint32_t origin, std::int64_t distance) const {
    LARGE_INTEGER d, now{};
    d.QuadPart = distance;
    // The file size is 10 and the position 4: origin 2 with -2 gives 8, then origin 7, taken as
    // the current position, with -3 gives 5. A target before the beginning is an error.
    const DWORD method = origin == 0 ? FILE_BEGIN : origin == 2 ? FILE_END : FILE_CURRENT;
    if (!SetFilePointerEx(handle.get(), d, &now, method)) return kb::last_win32_error();
    return static_cast<std::uint64_t>(now.QuadPart);
}

// Moving by 0 from the current position reports it without changing it.
result<std::uint64_t> file_io_win32::tell(const file_handle& handle) const { return seek(handle, 1, 0); }

result<std::uint32_t> file_io_win32::read(const file_handle& handle, void* buffer, std::uint64_t size) const {
    // ReadFile takes a 32-bit count. A size of exactly 2^32 would be cut to 0 and look like the
    // end of the file, so it is refused with generic 34. A shorter read than asked is a success;
    // the caller must look at the count.
    if (size >> 32) return generic_error(std::errc::result_out_of_range);
    DWORD n = 0;
    if (!ReadFile(handle.get(), buffer, static_cast<DWORD>(size), &n, nullptr)) return kb::last_win32_error();
    return static_cast<std::uint32_t>(n);
}

std::error_code file_io_win32::delete_file(const file_handle& handle) const {
    file_handle del = make_file_handle(ReOpenFile(handle.get(), DELETE, kFullSharing, FILE_FLAG_BACKUP_SEMANTICS));
    if (!valid(del.get())) {
        std::error_code e = kb::last_win32_error();
        // INVALID_HANDLE_VALUE is not null, so the destructor would hand it to CloseHandle and log
        // a second failure. The error is saved first for the same reason.
        del.release();
        return e;
    }
    // POSIX semantics take the name away when del closes on return, even while other handles are
    // open. The fallback below leaves the file until its last handle closes, and if it works the
    // result is success although a failure was logged.
    FILE_DISPOSITION_INFO_EX ex{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
    if (!SetFileInformationByHandle(del.get(), FileDispositionInfoEx, &ex, sizeof ex)) {
        KB_REPORT(kb::last_win32_error(), u"win32_io", kb::log_level_failure,
                  u"delete with SetFileInformationByHandle(FileDispositionInfoEx) failed");
        FILE_DISPOSITION_INFO on_close{1};
        if (!SetFileInformationByHandle(del.get(), FileDispositionInfo, &on_close, sizeof on_close))
            return KB_REPORT(kb::last_win32_error(), u"win32_io", kb::log_level_failure,
                             u"delete with SetFileInformationByHandle(FileDispositionInfo) failed");
    }
    return {};
}

result<file_usn_info> file_io_win32::read_usn_data(const file_handle& handle) const {
    host::fs::FileUsnRecord record;
    switch (host::fs::read_file_usn_record(handle.get(), record)) {
        case host::fs::UsnRecordRead::ok: break;
        case host::fs::UsnRecordRead::failed: return kb::last_win32_error();
        case host::fs::UsnRecordRead::short_record: return generic_error(std::errc::bad_message);
        case host::fs::UsnRecordRead::unknown_version: return generic_error(std::errc::wrong_protocol_type);
    }
    file_usn_info info;
    info.id = file_id_128{record.id_low, record.id_high};
    info.usn = record.usn;
    info.attributes = record.attributes;
    if (!info.attributes) {
        // A record without attributes (version 4): the basic information has them.
        FILE_BASIC_INFO basic{};
        // A failure here is not an error of the whole read: the id and the sequence number are
        // still good, and attributes stays empty.
        if (GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &basic, sizeof basic))
            info.attributes = basic.FileAttributes;
    }
    return info;
}

result<std::uint64_t> file_io_win32::query_usn_journal(const file_handle& volume) const {
    alignas(8) unsigned char buf[kControlBuffer];
    DWORD n = 0;
    if (!DeviceIoControl(volume.get(), FSCTL_QUERY_USN_JOURNAL, nullptr, 0, buf, sizeof buf, &n, nullptr))
        return kb::last_win32_error();
    // The size of the answer tells its version: 56, 64 or 80 bytes. Each begins with the journal
    // id, so one read at offset 0 serves all three. Fewer than 56 bytes is a bad message; any
    // other size, such as 72, is an unknown version.
    if (n == sizeof(USN_JOURNAL_DATA_V0) || n == sizeof(USN_JOURNAL_DATA_V1) || n == sizeof(USN_JOURNAL_DATA_V2))
        return read_at<std::uint64_t>(buf, 0);
    return generic_error(n < sizeof(USN_JOURNAL_DATA_V0) ? std::errc::bad_message : std::errc::wrong_protocol_type);
}

result<file_details> file_io_win32::get_file_details(const file_handle& handle) const {
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    FILE_ID_INFO id{};
    HANDLE h = handle.get();
    // The record is all or nothing: the first query that fails ends the call. A folder passes
    // these three but fails at the stream query when it has no streams.
    if (auto e = query_info(h, FileBasicInfo, basic, u"FileBasicInfo")) return e;
    if (auto e = query_info(h, FileStandardInfo, standard, u"FileStandardInfo")) return e;
    if (auto e = query_info(h, FileIdInfo, id, u"FileIdInfo")) return e;
    auto streams = more_than_one_stream(h);
    if (!streams) return streams.error();
    file_details d;
    d.creation_time = basic.CreationTime.QuadPart;
    d.last_access_time = basic.LastAccessTime.QuadPart;
    d.last_write_time = basic.LastWriteTime.QuadPart;
    d.change_time = basic.ChangeTime.QuadPart;
    d.file_attributes = basic.FileAttributes;
    d.end_of_file = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    d.number_of_links = standard.NumberOfLinks;
    d.delete_pending = standard.DeletePending != 0;
    d.directory = standard.Directory != 0;
    d.volume_serial_number = id.VolumeSerialNumber;
    d.file_id = id_at(id.FileId.Identifier, 0);
    d.more_than_one_stream = *streams;
    return d;
}

std::unique_ptr<file_io> make_file_io() { return std::make_unique<file_io_win32>(); }

}  // namespace nqa
