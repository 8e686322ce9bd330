#include "service/behaviour/xrg_process_cache.h"

#include <fcntl.h>

#include "service/ComponentManager/kol_log.h"

namespace halvo::xrg {

void process_cache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

bool process_cache::add(std::uint32_t pid, const std::u16string& image_path, std::uint64_t creation_time) {
    {
        std::lock_guard lock(mutex_);
        if (entries_.count(pid)) return false;
    }
    return add(pid, image_path, creation_time, hasher_ ? hasher_(image_path) : std::nullopt);
}

bool process_cache::add(std::uint32_t pid, const std::u16string& image_path, std::uint64_t creation_time,
                        std::optional<std::u16string> hash) {
    return add(pid, image_path, creation_time, std::move(hash), host::fs::UniqueFd());
}

bool process_cache::add(std::uint32_t pid, const std::u16string& image_path, std::uint64_t creation_time,
                        std::optional<std::u16string> hash, host::fs::UniqueFd pidfd) {
    std::lock_guard lock(mutex_);
    return entries_.emplace(pid, entry{std::move(hash), image_path, creation_time, std::move(pidfd)}).second;
}

int process_cache::descriptor(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(pid);
    return it == entries_.end() || !it->second.pidfd ? -1 : ::fcntl(it->second.pidfd.get(), F_DUPFD_CLOEXEC, 3);
}

void process_cache::remove(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    entries_.erase(pid);
}

std::u16string process_cache::hash_of(std::uint32_t pid, const std::u16string& image_path) {
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(pid);
        if (it != entries_.end() && it->second.hash) return *it->second.hash;
    }
    auto hash = hasher_ ? hasher_(image_path) : std::nullopt;
    return hash ? *hash : std::u16string();
}

bool process_cache::still_valid(std::uint32_t pid, const std::u16string& image_path, std::uint64_t creation_time_now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(pid);
    if (it == entries_.end()) {
        KOL_LOG(3, u"[XRG] pid %u is not found in cache and not valid", pid);
        return false;
    }
    const entry& e = it->second;
    if (e.creation_time != creation_time_now) {
        KOL_LOG(3, u"[XRG] pid %u creation time %lu/%lu is different with values from cache: %lu/%lu", pid,
                static_cast<std::uint32_t>(creation_time_now >> 32), static_cast<std::uint32_t>(creation_time_now),
                static_cast<std::uint32_t>(e.creation_time >> 32), static_cast<std::uint32_t>(e.creation_time));
        return false;
    }
    if (e.image_path != image_path) {
        KOL_LOG(3, u"[XRG] pid %u has different path %s with the one from cache %s", pid, image_path, e.image_path);
        return false;
    }
    KOL_LOG(3, u"[XRG] pid %u (%s) is still valid", pid, image_path);
    return true;
}

std::size_t process_cache::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace halvo::xrg
