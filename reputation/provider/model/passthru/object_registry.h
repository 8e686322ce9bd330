// Per-key locks of the event model: one open event per process or file. A holder owns
// its key while it lives; a second acquirer of the key waits until it is released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "reputation/provider/base/records.h"

namespace RvnUtil {

// Process keys order by process id, then by the second member (both unsigned).
struct QpidLess {
    bool operator()(const Rvn::QPID& a, const Rvn::QPID& b) const {
        if (a.pid != b.pid) return a.pid < b.pid;
        return a.value < b.value;
    }
};

template <class Key, class Less = std::less<Key>>
class ObjectRegistry : public std::enable_shared_from_this<ObjectRegistry<Key, Less>> {
public:
    // Owns the key while it lives (not re-entrant: a thread that holds a key and asks
    // for it again waits for itself).
    class Holder {
    public:
        Holder(Key key, std::shared_ptr<ObjectRegistry> registry)
            : key_(std::move(key)), registry_(std::move(registry)) {}
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        ~Holder() { registry_->Release(key_); }
        const Key& key() const { return key_; }

    private:
        Key key_;
        std::shared_ptr<ObjectRegistry> registry_;
    };

    // Blocks until the caller owns the key.
    std::shared_ptr<Holder> Acquire(const Key& key) {
        {
            std::unique_lock lock(mutex_);
            auto it = locks_.find(key);
            if (it == locks_.end()) {
                locks_.emplace(key, std::make_shared<ObjectLock>());
            } else {
                std::shared_ptr<ObjectLock> entry = it->second;
                ++entry->waiting;
                entry->ready.wait(lock, [&] { return !entry->busy; });
                --entry->waiting;
                entry->busy = true;
            }
        }
        try {
            return std::make_shared<Holder>(key, this->shared_from_this());
        } catch (...) {
            Release(key);
            throw;
        }
    }

    // Keys present (owned or waited for); for tests and the trace.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return locks_.size();
    }
    std::uint64_t waiting(const Key& key) const {
        std::lock_guard lock(mutex_);
        auto it = locks_.find(key);
        return it == locks_.end() ? 0 : it->second->waiting;
    }

private:
    struct ObjectLock {
        std::uint64_t waiting = 0;
        bool busy = true;  // made for the acquirer that takes it at once
        std::condition_variable ready;
    };

    void Release(const Key& key) noexcept {
        std::shared_ptr<ObjectLock> handed;
        {
            std::lock_guard lock(mutex_);
            auto it = locks_.find(key);
            if (it == locks_.end()) return;
            if (it->second->waiting == 0) {
                locks_.erase(it);
                return;
            }
            it->second->busy = false;
            handed = it->second;
        }
        handed->ready.notify_one();
    }

    mutable std::mutex mutex_;
    std::map<Key, std::shared_ptr<ObjectLock>, Less> locks_;
};

template <class Key, class Less = std::less<Key>>
std::shared_ptr<ObjectRegistry<Key, Less>> make_object_registry() {
    return std::make_shared<ObjectRegistry<Key, Less>>();
}

using ProcessRegistry = ObjectRegistry<Rvn::QPID, QpidLess>;
using FileRegistry = ObjectRegistry<std::u16string>;
using BytesRegistry = ObjectRegistry<std::vector<std::uint8_t>>;

}  // namespace RvnUtil
