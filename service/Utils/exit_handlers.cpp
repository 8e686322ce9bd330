/*
 * Ends the process after running registered handlers. terminate_with_exit_handlers runs the
 * ordinary handlers in parallel and waits for them, then runs the single final handler, stores the
 * exit code and calls quick_exit. One lock guards the handlers throughout, so a handler that
 * registers another would deadlock.
 */
#include "service/Utils/exit_handlers.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "service/Utils/perf_scope.h"

namespace halvo {
namespace {

struct exit_handler {
    std::function<void()> handler;
    std::u16string name;
};

struct exit_state {
    std::mutex lock;
    std::vector<exit_handler> handlers;
    // Starts as a handler that does nothing, so termination works even if none was set.
    exit_handler final_handler{[] {}, u"dummy"};
};

exit_state& state() {
    static exit_state s;
    return s;
}

std::atomic<std::uint32_t> g_exit_code{0};

// Called with the lock held.
void run_exit_handlers(std::vector<exit_handler>& handlers) {
    if (handlers.empty()) return;
    std::vector<std::future<void>> tasks;
    tasks.reserve(handlers.size());
    for (auto& entry : handlers) {
        // Capturing entry by reference is sound because the lock keeps the vector unchanged and
        // every task is waited for before returning.
        auto run = [&entry] {
            kol_perf_scope scope({u"exit_handler", entry.name});
            entry.handler();
        };
        try {
            tasks.push_back(std::async(std::launch::async, run));
        } catch (...) {
            // No thread for it: run it here rather than not at all.
            try {
                run();
            } catch (...) {
            }
        }
    }
    for (auto& task : tasks) {
        try {
            // wait() leaves a handler's exception in its future, where get() would rethrow it.
            task.wait();
        } catch (...) {
        }
    }
}

}  // namespace

void register_exit_handler(std::function<void()> handler, std::u16string name) {
    exit_state& s = state();
    std::lock_guard lock(s.lock);
    s.handlers.push_back({std::move(handler), std::move(name)});
}

void set_final_exit_handler(std::function<void()> handler) {
    exit_state& s = state();
    std::lock_guard lock(s.lock);
    s.final_handler = {std::move(handler), u"set zhs shutdown status"};
}

void terminate_with_exit_handlers(std::uint32_t code) {
    exit_state& s = state();
    // Held until the process is gone: registrations and a second termination wait.
    std::unique_lock lock(s.lock);
    run_exit_handlers(s.handlers);
    {
        kol_perf_scope scope({u"final_exit_handler", s.final_handler.name});
        if (s.final_handler.handler) s.final_handler.handler();
    }
    // Stored before quick_exit begins, because terminate_on_quick_exit takes the code from here.
    g_exit_code.exchange(code);
    // Gives up ownership without unlocking, so waiting threads stay blocked while the process
    // ends.
    lock.release();
    std::quick_exit(static_cast<int>(code));
}

// _exit ends the process at once, without running further exit handlers or static destructors.
void terminate_on_quick_exit() { ::_exit(static_cast<int>(g_exit_code.load())); }

namespace detail {
std::uint32_t stored_exit_code() { return g_exit_code.load(); }
}  // namespace detail

}  // namespace halvo
