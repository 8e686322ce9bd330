// The process-wide tables behind the opaque handles of CNG and CryptoAPI: a handle is the
// object's address, valid while it is in the table, so a closed or made-up handle is
// found missing instead of being used.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

namespace host::crypto {

template <class Object>
class HandleTable {
public:
    void* add(std::shared_ptr<Object> obj) {
        void* h = obj.get();
        std::lock_guard lock(mutex_);
        objects_.emplace(h, std::move(obj));
        return h;
    }
    std::shared_ptr<Object> find(const void* h) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(h);
        return it == objects_.end() ? nullptr : it->second;
    }
    // Removes and returns the object when `accept` agrees with its kind.
    template <class Accept>
    std::shared_ptr<Object> remove(const void* h, Accept accept) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(h);
        if (it == objects_.end() || !accept(*it->second)) return nullptr;
        auto obj = std::move(it->second);
        objects_.erase(it);
        return obj;
    }

private:
    std::mutex mutex_;
    std::unordered_map<const void*, std::shared_ptr<Object>> objects_;
};

}  // namespace host::crypto
