// A shared one-shot abort signal: the starter and the worker each hold it by shared
// pointer; the first abort sets it for good.
#pragma once

#include <atomic>

namespace experimental::Keelbase::detail {

class abort_handle {
public:
    // A second abort does nothing.
    void abort() { aborted_.store(true, std::memory_order_release); }
    // Whether abort was called; never waits.
    bool is_aborted() const { return aborted_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> aborted_{false};
};

}  // namespace experimental::Keelbase::detail
