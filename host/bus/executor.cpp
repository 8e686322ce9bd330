#include "host/bus/executor.h"

namespace host::bus {

std::shared_ptr<LaneExecutor> LaneExecutor::create(std::size_t max_threads) {
    return std::shared_ptr<LaneExecutor>(new LaneExecutor(max_threads < 1 ? 1 : max_threads));
}

LaneExecutor::~LaneExecutor() {
    // Every worker holds a share of the executor, so the last share goes with the last
    // worker's return: nothing is left to join here but threads that already ended.
    for (auto& t : workers_)
        if (t.joinable()) t.detach();
}

void LaneExecutor::spawn_locked() {
    auto self = shared_from_this();
    workers_.emplace_back([self] { self->worker(); });
}

bool LaneExecutor::post(std::uint64_t lane, std::function<void()> fn) {
    std::lock_guard lock(m_);
    if (stop_) return false;
    Lane& l = lanes_[lane];
    l.items.push_back(std::move(fn));
    if (!l.busy) {
        l.busy = true;
        ready_.push_back(lane);
        if (idle_ == 0 && workers_.size() < max_threads_)
            spawn_locked();
        else
            cv_.notify_one();
    }
    return true;
}

void LaneExecutor::worker() {
    std::unique_lock lock(m_);
    while (true) {
        ++idle_;
        cv_.wait(lock, [&] { return stop_ || !ready_.empty(); });
        --idle_;
        if (stop_) return;
        std::uint64_t key = ready_.front();
        ready_.pop_front();
        auto it = lanes_.find(key);
        auto fn = std::move(it->second.items.front());
        it->second.items.pop_front();
        lock.unlock();
        fn();
        fn = nullptr;  // whatever the item held goes before the lock is taken again
        lock.lock();
        if (stop_) return;
        it = lanes_.find(key);
        if (it->second.items.empty())
            lanes_.erase(it);
        else
            ready_.push_back(key);  // behind the lanes already waiting
    }
}

void LaneExecutor::shutdown() {
    std::vector<std::thread> joins;
    std::unordered_map<std::uint64_t, Lane> dropped;  // destroyed without the lock
    {
        std::lock_guard lock(m_);
        stop_ = true;
        dropped.swap(lanes_);
        ready_.clear();
        joins.swap(workers_);
    }
    cv_.notify_all();
    dropped.clear();
    for (auto& t : joins) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

}  // namespace host::bus
