#include "host/fs/lent.h"

#include <fcntl.h>

#include <mutex>
#include <unordered_map>

namespace host::fs {
namespace {

struct Key {
    std::uint64_t dev = 0, ino = 0;
    friend bool operator==(const Key&, const Key&) = default;
};
struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept { return std::hash<std::uint64_t>()(k.ino * 31 + k.dev); }
};
struct Lent {
    std::uint64_t id;
    int fd;
};

// Few at once (one per access being judged): a lock is cheaper than the open it saves.
class Lends {
public:
    std::uint64_t add(const Key& key, int fd) {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = ++next_;
        by_file_.emplace(key, Lent{id, fd});
        keys_.emplace(id, key);
        return id;
    }
    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        auto k = keys_.find(id);
        if (k == keys_.end()) return;
        auto [first, last] = by_file_.equal_range(k->second);
        for (auto it = first; it != last; ++it)
            if (it->second.id == id) {
                by_file_.erase(it);
                break;
            }
        keys_.erase(k);
    }
    // Copied under the lock: a lend's owner closes its descriptor only after the lend ended.
    UniqueFd copy(const Key& key) {
        std::lock_guard lock(mutex_);
        auto it = by_file_.find(key);
        if (it == by_file_.end()) return {};
        return UniqueFd(::fcntl(it->second.fd, F_DUPFD_CLOEXEC, 0));
    }

private:
    std::mutex mutex_;
    std::uint64_t next_ = 0;
    std::unordered_multimap<Key, Lent, KeyHash> by_file_;
    std::unordered_map<std::uint64_t, Key> keys_;
};

Lends& lends() {
    static auto* all = new Lends;  // used until the process ends
    return *all;
}

}  // namespace

Lend::Lend(int fd) {
    if (fd < 0) return;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_PATH) || (flags & O_ACCMODE) == O_WRONLY) return;
    Stat st;
    std::error_code ec;
    if (!stat_fd(fd, st, ec) || !st.is_regular()) return;
    id_ = lends().add(Key{st.dev, st.ino}, fd);
}

Lend::~Lend() {
    if (id_) lends().remove(id_);
}

UniqueFd lent_reader(const FileIdentity& file) { return lends().copy(Key{file.dev, file.ino}); }

}  // namespace host::fs
