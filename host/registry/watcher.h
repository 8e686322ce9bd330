// Change notification inside one process: a thread per store that wakes when the
// store's "changed" file is written (inotify; any process that commits writes it)
// and at least once a second, and fires the registrations whose counters moved.
// Private to host/registry.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace host::registry {

class Store;

class Watcher {
public:
    struct Registration {
        std::uint64_t serial = 0;
        std::uint64_t token = 0;            // the handle it was made through, for closing
        std::vector<std::uint64_t> ids;     // keys watched (two for the merged classes view)
        bool subtree = false;
        std::uint32_t filter = 0;
        std::uint64_t baseline = 0;         // the change sequence when it was made
        std::function<void()> fire;
    };

    explicit Watcher(Store& store);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    void add(Registration r);
    // Fires (and drops) every registration made through the handle `token`.
    void close_token(std::uint64_t token);
    // Wakes the thread: this process committed a change.
    void poke();

private:
    // Shared with the thread, which may outlive this object when a callback drops the
    // last reference to the store (the thread then stops without touching the store).
    struct Shared {
        ~Shared();
        int inotify_fd = -1;
        int wake_fd = -1;
        std::mutex mutex;
        std::vector<Registration> regs;
        std::uint64_t next_serial = 1;
        bool stop = false;
    };
    static void run(std::shared_ptr<Shared> sh, Store* store);
    static void check(Shared& sh, Store& store);
    static void poke(Shared& sh);

    std::shared_ptr<Shared> sh_;
    std::thread thread_;
};

}  // namespace host::registry
