/*
 * Chooses the table that engine calls go through: an installed replacement if there is one, else
 * the client library's own. The replacement is published through an atomic pointer, so readers
 * take no lock.
 */
#include "service/engine/rozidizi_binding.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace halvo::engine {

namespace rozidizi_binding_cpp {

std::atomic<const rozidizi_functions*> replacement{nullptr};

}  // namespace rozidizi_binding_cpp

using namespace rozidizi_binding_cpp;

const rozidizi_functions& rozidizi() {
    // The acquire load pairs with the release store in set_rozidizi_functions, so a reader that
    // sees the pointer also sees the filled table.
    if (const auto* t = replacement.load(std::memory_order_acquire)) return *t;
    return rozidizi_client();
}

bool rozidizi_bound() {
    if (replacement.load(std::memory_order_acquire)) return true;
    return rozidizi_client().bound;
}

void set_rozidizi_functions(const rozidizi_functions* table) {
    if (!table) {
        // Earlier copies remain in kept, since a caller may still hold a reference to one.
        replacement.store(nullptr, std::memory_order_release);
        return;
    }
    // Entries left null get the fallback; the caller's table stays as given.
    static std::mutex m;
    static std::vector<std::unique_ptr<rozidizi_functions>> kept;  // tables handed out stay valid
    std::lock_guard lock(m);
    auto copy = std::make_unique<rozidizi_functions>(*table);
    fill_unbound(*copy);
    copy->bound = true;
    replacement.store(copy.get(), std::memory_order_release);
    kept.push_back(std::move(copy));
}

}  // namespace halvo::engine
