// A file's update sequence number, read from its state without opening it (an open of a
// watched file is one more access for the on-access sensor to answer).
#include "host/fs/ioctl.h"
#include "reputation/storage/hashpaths/hash_paths.h"

bool read_file_usn(const std::u16string& path, std::uint64_t& usn) {
    if (path.size() <= 2 || path[1] != u':' || path[2] != u'\\') return false;
    std::error_code ec;
    return host::fs::file_usn_of_path(path, true, usn, ec);
}
