// A file's update sequence number through the change-journal control of the file system.
#include <cstring>
#include <exception>
#include <vector>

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
        std::vector<std::uint8_t> buffer(0x20000);
        DWORD returned = 0;
        const BOOL ok = DeviceIoControl(file, FSCTL_READ_FILE_USN_DATA, nullptr, 0, buffer.data(),
                                        static_cast<DWORD>(buffer.size()), &returned, nullptr);
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
        if (!ok || returned < sizeof(USN_RECORD_V2)) return false;
        USN_RECORD_COMMON_HEADER header;
        std::memcpy(&header, buffer.data(), sizeof(header));
        USN value = 0;
        const std::size_t offset = header.MajorVersion >= 3 ? offsetof(USN_RECORD_V3, Usn) : offsetof(USN_RECORD_V2, Usn);
        std::memcpy(&value, buffer.data() + offset, sizeof(value));
        usn = static_cast<std::uint64_t>(value);
        return true;
    } catch (const std::exception&) {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        return false;
    }
}
