// The watched processes of the ransomware guard: by process id, the process as first seen
// (its pidfd and creation time), the program it belongs to, the identity (device, inode)
// and hash of the image it ran when first seen, so a detection names its process and
// program and a reused id is told apart.
//
// A program is what one hand-over started: the handed-over process and every process
// that inherited its watch (children, grandchildren), all carrying the program's tag.
// A renamed or deleted image is still the same file: identities are compared, never paths.
//
// An image whose hash could not be computed has none: it is never cached, never given as
// a hash of zeros (processes whose hashes all failed would then share one hash, and with
// it alerts, trust and actions) and asked again next time. The entry itself is kept, so
// the process is still told apart from a reuse of its id.
//
// An ended process's hash and program are kept a while (the last kEndedKept): the model
// judges its last closes after it ended, and those detections must still name them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/fs/fd.h"

namespace halvo::xrg {

// 64 lower-case hexadecimal characters, or nothing when the image could not be hashed.
using image_hasher = std::function<std::optional<std::u16string>(const std::u16string& image_path)>;

struct image_identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool known() const { return device != 0 || inode != 0; }
    bool operator==(const image_identity& o) const { return device == o.device && inode == o.inode; }
};
// The identity of the file behind `fd`; unknown when it cannot be read.
image_identity identity_of(int fd);

// What the cache holds of one process.
struct watched_process {
    std::uint32_t pid = 0;
    std::u16string image_path;  // as first seen
    std::uint64_t creation_time = 0;
    std::optional<std::u16string> hash;
    host::fs::UniqueFd pidfd;  // the process as first seen
    std::uint64_t program = 0;  // the tag its watch carries; 0: none known
    image_identity image;
};

class process_cache {
public:
    static constexpr std::size_t kMaxEntries = 4096;
    static constexpr std::size_t kEndedKept = 1024;

    explicit process_cache(image_hasher hasher) : hasher_(std::move(hasher)) {}

    void clear();
    // Keeps an existing entry of the id unchanged (true when this one was added; false
    // too when the cache is full). The hash is computed before the cache mutex is taken.
    bool add(std::uint32_t pid, const std::u16string& image_path, std::uint64_t creation_time);
    // `replace`: a hand-over of a process already cached (it started another image).
    bool add(watched_process p, bool replace = false);
    bool contains(std::uint32_t pid);
    // The process ended: its entry goes, its hash and program are kept a while.
    void remove(std::uint32_t pid);
    // A process first seen after it ended (its last events read late): its hash and
    // program, kept as an ended one's.
    void add_ended(std::uint32_t pid, std::optional<std::u16string> hash, std::uint64_t program);
    // The cached hash (of a running or recently ended process); else one computed now and
    // not kept; empty when that fails too. An empty hash names no process: never fold on it.
    std::u16string hash_of(std::uint32_t pid, const std::u16string& image_path);
    // The program of a running or recently ended process; 0 when not known.
    std::uint64_t program_of(std::uint32_t pid);
    // Whether the id still names the process cached under it: same creation time (0 when
    // unreadable now). Its image may have been renamed or deleted since.
    bool still_valid(std::uint32_t pid, std::uint64_t creation_time_now);
    // The image identity the process ran when first seen; unknown without an entry.
    image_identity image_of(std::uint32_t pid);
    std::size_t size();
    // A duplicate of the entry's pidfd (the caller's to close); -1 without one.
    int descriptor(std::uint32_t pid);
    // Duplicates of the pidfds of the program's cached processes (the callers' to close).
    std::vector<std::pair<std::uint32_t, host::fs::UniqueFd>> members(std::uint64_t program);

private:
    struct ended {
        std::uint32_t pid;
        std::optional<std::u16string> hash;
        std::uint64_t program;
    };
    image_hasher hasher_;
    std::mutex mutex_;
    std::unordered_map<std::uint32_t, watched_process> entries_;
    std::deque<ended> ended_;  // newest last
};

}  // namespace halvo::xrg
