// A file's update sequence number through the change-journal control of the file system.
#include <exception>

#include "host/fs/fileio.h"
#include "host/fs/ioctl.h"
#include "host/sync/sync.h"
#include "reputation/storage/hashpaths/hash_paths.h"

bool read_file_usn(const std::u16string& path, std::uint64_t& usn) {
    if (path.size() <= 2 || path[1] != u':' || path[2] != u'\\') return false;
    HANDLE file = INVALID_HANDLE_VALUE;
    try {
        file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        host::fs::FileUsnRecord record;
        const bool ok = host::fs::read_file_usn_record(file, record) == host::fs::UsnRecordRead::ok;
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
        if (!ok) return false;
        usn = record.usn;
        return true;
    } catch (const std::exception&) {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        return false;
    }
}
