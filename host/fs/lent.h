// Descriptors the service already holds open for reading, lent to its own readers of the
// same file while an access to it waits for the service's answer: a reader that would open
// the file again (an open the service's own on-access sensor has to answer) reads through
// a copy of the lent descriptor instead.
#pragma once

#include <cstdint>

#include "host/fs/fd.h"
#include "host/fs/stat.h"

namespace host::fs {

// Lends `fd` (not owned; it must stay open until the lend ends) for as long as the object
// lives. Only a descriptor open for reading is lent (not O_PATH, not write-only); any
// other, or -1, lends nothing. Lends of one file nest.
class Lend {
public:
    explicit Lend(int fd);
    ~Lend();
    Lend(const Lend&) = delete;
    Lend& operator=(const Lend&) = delete;
    bool lent() const { return id_ != 0; }

private:
    std::uint64_t id_ = 0;
};

// A new descriptor (F_DUPFD_CLOEXEC) of a descriptor lent now for the file `file` names
// (its device and inode); none when none is lent. The copy shares the lent descriptor's
// position: read it with pread only. It checks no right: the caller checked the reader's
// right to read the file first.
UniqueFd lent_reader(const FileIdentity& file);

}  // namespace host::fs
