// The bus module's delivery threads. Work is posted on lanes: the items of one lane
// run one at a time in posting order (a sender's messages stay in order), items of
// different lanes run in parallel. Threads are added while every thread is busy and
// a lane is waiting, up to a maximum, so one blocked callback does not hold up the
// others (a callback may wait for the reply to a request it sent).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace host::bus {

class LaneExecutor : public std::enable_shared_from_this<LaneExecutor> {
public:
    static std::shared_ptr<LaneExecutor> create(std::size_t max_threads);
    ~LaneExecutor();

    // False after shutdown.
    bool post(std::uint64_t lane, std::function<void()> fn);
    // Drops queued work and waits for running items, except the caller's own when it
    // is one of this executor's threads (that thread ends when its item returns).
    void shutdown();

private:
    explicit LaneExecutor(std::size_t max_threads) : max_threads_(max_threads) {}
    void worker();
    void spawn_locked();

    struct Lane {
        std::deque<std::function<void()>> items;
        bool busy = false;  // queued on ready_ or running
    };
    std::mutex m_;
    std::condition_variable cv_;
    std::unordered_map<std::uint64_t, Lane> lanes_;
    std::deque<std::uint64_t> ready_;
    std::vector<std::thread> workers_;
    std::size_t max_threads_;
    std::size_t idle_ = 0;
    bool stop_ = false;
};

}  // namespace host::bus
