// A process-wide value read once from a replaceable source: readers take a plain
// reference without a lock; tests and tools may replace the value or its source. Every
// value ever published stays alive for the process, so a reference never dangles.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace host::win {

template <class T>
class ReadOnce {
public:
    using Source = std::function<std::optional<T>()>;

    // The published value; the first reader calls load(source) under the lock, where the
    // source may be empty (no replacement set) and load gives the value to publish.
    template <class Load>
    const T& get(Load&& load) {
        if (const T* p = current_.load(std::memory_order_acquire)) return *p;
        std::lock_guard lock(mu_);
        if (const T* p = current_.load(std::memory_order_acquire)) return *p;
        return publish(std::forward<Load>(load)(source_));
    }
    // The next read asks the new source.
    void set_source(Source source) {
        std::lock_guard lock(mu_);
        source_ = std::move(source);
        current_.store(nullptr, std::memory_order_release);
    }
    void set(T value) {
        std::lock_guard lock(mu_);
        publish(std::move(value));
    }

private:
    const T& publish(T value) {
        keep_.push_back(std::make_unique<T>(std::move(value)));
        const T* p = keep_.back().get();
        current_.store(p, std::memory_order_release);
        return *p;
    }

    std::mutex mu_;
    Source source_;
    std::vector<std::unique_ptr<T>> keep_;
    std::atomic<const T*> current_{nullptr};
};

}  // namespace host::win
