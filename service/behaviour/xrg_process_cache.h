// The watched processes of the ransomware guard: image hash, image path and creation time
// by process id, so a detection names its process and a reused id is told apart.
//
// An image whose hash could not be computed has none: it is never cached, never given as
// a hash of zeros (processes whose hashes all failed would then share one hash, and with
// it alerts, trust and actions) and asked again next time. The entry itself (path and
// creation time) is kept, so the process is still told apart from a reuse of its id.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "host/fs/fd.h"

namespace halvo::xrg {

// 64 lower-case hexadecimal characters, or nothing when the image could not be hashed.
using image_hasher = std::function<std::optional<std::u16string>(const std::u16string& image_path)>;

class process_cache {
public:
    explicit process_cache(image_hasher hasher) : hasher_(std::move(hasher)) {}

    void clear();
    // Keeps an existing entry of the id unchanged (true when this one was added). The
    // hash is computed before the cache mutex is taken.
    bool add(std::uint32_t pid, const std::u16string& image_path, std::uint64_t creation_time);
    // The same with the hash of the image the process executes, taken by the caller.
    bool add(std::uint32_t pid, const std::u16string& image_path, std::uint64_t creation_time,
             std::optional<std::u16string> hash);
    // The same holding `pidfd`, the process as first seen (kept until the entry goes).
    bool add(std::uint32_t pid, const std::u16string& image_path, std::uint64_t creation_time,
             std::optional<std::u16string> hash, host::fs::UniqueFd pidfd);
    void remove(std::uint32_t pid);
    // The cached hash; else (no entry, or its hash failed) one computed now and not kept;
    // empty when that fails too. An empty hash names no process: never fold on it.
    std::u16string hash_of(std::uint32_t pid, const std::u16string& image_path);
    // Whether the id still names the process cached under it: same creation time (0 when
    // unreadable now) and the same image path (exact).
    bool still_valid(std::uint32_t pid, const std::u16string& image_path, std::uint64_t creation_time_now);
    std::size_t size();
    // A duplicate of the entry's pidfd (the caller's to close); -1 without one.
    int descriptor(std::uint32_t pid);

private:
    struct entry {
        std::optional<std::u16string> hash;
        std::u16string image_path;
        std::uint64_t creation_time = 0;
        host::fs::UniqueFd pidfd;
    };
    image_hasher hasher_;
    std::mutex mutex_;
    std::unordered_map<std::uint32_t, entry> entries_;
};

}  // namespace halvo::xrg
