/*
 * Holds the running processes by id and, in a bounded queue, the hash and program of those that
 * ended, both under one mutex. remove() moves a process from the first to the second; look-ups of
 * hash and program try the running entry first and then the queue from its newest end, so for an
 * id used twice the later process answers. The hasher is called with the mutex released, so other
 * threads do not wait for it. Descriptors are handed out as duplicates, which stay open when the
 * entry goes.
 */
#include "service/behaviour/xrg_process_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "service/ComponentManager/kol_log.h"

namespace halvo::xrg {

// A negative descriptor or a failed fstat gives device 0 and inode 0, for which known() is false.
image_identity identity_of(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return {};
    return {st.st_dev, st.st_ino};
}

void process_cache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    ended_.clear();
}

bool process_cache::add(std::uint32_t pid, const std::u16string& image_path, std::uint64_t creation_time) {
    // Saves hashing for an id already cached. The mutex is free while the hash is computed, so the
    // second add() checks again and keeps an entry that came in between.
    if (contains(pid)) return false;
    watched_process p;
    p.pid = pid;
    p.image_path = image_path;
    p.creation_time = creation_time;
    p.hash = hasher_ ? hasher_(image_path) : std::nullopt;
    return add(std::move(p));
}

bool process_cache::add(watched_process p, bool replace) {
    std::lock_guard lock(mutex_);
    // Erasing first lets emplace() succeed below, and makes room in a full cache: 4096 entries
    // become 4095.
    if (replace) entries_.erase(p.pid);
    if (entries_.size() >= kMaxEntries && !entries_.count(p.pid)) {
        KOL_LOG(3, u"[XRG] %u watched processes are cached; process %u is not", static_cast<std::uint32_t>(kMaxEntries),
                p.pid);
        return false;
    }
    const std::uint32_t pid = p.pid;
    return entries_.emplace(pid, std::move(p)).second;
}

bool process_cache::contains(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    return entries_.count(pid) != 0;
}

int process_cache::descriptor(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(pid);
    // F_DUPFD_CLOEXEC with 3 takes the lowest free number from 3 up, clear of the standard
    // streams, and closes it on exec.
    return it == entries_.end() || !it->second.pidfd ? -1 : ::fcntl(it->second.pidfd.get(), F_DUPFD_CLOEXEC, 3);
}

std::vector<std::pair<std::uint32_t, host::fs::UniqueFd>> process_cache::members(std::uint64_t program) {
    std::vector<std::pair<std::uint32_t, host::fs::UniqueFd>> out;
    // 0 means no program known; matching on it would group unrelated processes.
    if (program == 0) return out;
    std::lock_guard lock(mutex_);
    for (const auto& [pid, e] : entries_)
        if (e.program == program && e.pidfd)
            out.emplace_back(pid, host::fs::UniqueFd(::fcntl(e.pidfd.get(), F_DUPFD_CLOEXEC, 3)));
    return out;
}

void process_cache::remove(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(pid);
    if (it == entries_.end()) return;
    // The oldest goes before the new one comes in, so the queue holds 1024 at most.
    if (ended_.size() >= kEndedKept) ended_.pop_front();
    ended_.push_back({pid, std::move(it->second.hash), it->second.program});
    entries_.erase(it);
}

void process_cache::add_ended(std::uint32_t pid, std::optional<std::u16string> hash, std::uint64_t program) {
    std::lock_guard lock(mutex_);
    // A running entry answers before the queue does, so an ended record under its id would be of
    // no use yet.
    if (entries_.count(pid)) return;
    if (ended_.size() >= kEndedKept) ended_.pop_front();
    ended_.push_back({pid, std::move(hash), program});
}

std::u16string process_cache::hash_of(std::uint32_t pid, const std::u16string& image_path) {
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(pid);
        if (it != entries_.end()) {
            if (it->second.hash) return *it->second.hash;
        } else {
            // The search stops at the newest record of the id even if that has no hash; an older
            // one belongs to an earlier process with the same number.
            for (auto e = ended_.rbegin(); e != ended_.rend(); ++e)
                if (e->pid == pid) {
                    if (e->hash) return *e->hash;
                    break;
                }
        }
    }
    auto hash = hasher_ ? hasher_(image_path) : std::nullopt;
    return hash ? *hash : std::u16string();
}

std::uint64_t process_cache::program_of(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(pid); it != entries_.end()) return it->second.program;
    for (auto e = ended_.rbegin(); e != ended_.rend(); ++e)
        if (e->pid == pid) return e->program;
    return 0;
}

image_identity process_cache::image_of(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(pid);
    return it == entries_.end() ? image_identity{} : it->second.image;
}

bool process_cache::still_valid(std::uint32_t pid, std::uint64_t creation_time_now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(pid);
    if (it == entries_.end()) {
        KOL_LOG(3, u"[XRG] pid %u is not found in cache and not valid", pid);
        return false;
    }
    const watched_process& e = it->second;
    if (e.creation_time != creation_time_now) {
        KOL_LOG(3, u"[XRG] pid %u creation time %lu/%lu is different with values from cache: %lu/%lu", pid,
                static_cast<std::uint32_t>(creation_time_now >> 32), static_cast<std::uint32_t>(creation_time_now),
                static_cast<std::uint32_t>(e.creation_time >> 32), static_cast<std::uint32_t>(e.creation_time));
        return false;
    }
    return true;
}

std::size_t process_cache::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace halvo::xrg
