// The provider's worker pool and observer manager as start-up makes them.
#include <new>

#include "reputation/interfaces/neighbours.h"
#include "reputation/interfaces/targets.h"

namespace rvn_provider {
namespace {

// Both create methods turn a failed allocation into null, which the caller must check; other
// exceptions pass through. The class holds no state, so one instance can serve all callers.
class ProviderParts final : public IProviderPartsSeam {
public:
    std::shared_ptr<Rvn::IThreadPool> create_pool(std::uint32_t idle_threads) override {
        try {
            return Rvn::make_pool(idle_threads);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    std::shared_ptr<Rvn::IObserverManager> create_observer_manager(std::shared_ptr<Rvn::IThreadPool> pool) override {
        try {
            // The manager receives this function to make a shared notify target from a plain one.
            // The catch below covers making the manager, not later calls of the function.
            return Rvn::make_observer_manager(std::move(pool), [](const Rvn::Target& t) {
                return std::shared_ptr<const Rvn::Target>(make_notify_target(t));
            });
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    void shut_down_observers(Rvn::IObserverManager& observers) override { observers.Clear(); }
    bool on_pool_worker(Rvn::IThreadPool& pool) override { return pool.OnWorker(); }
    void stop_pool(Rvn::IThreadPool& pool, bool wait) override { pool.Stop(wait); }
};

}  // namespace

IProviderPartsSeam& provider_parts() {
    // Made at the first call; the language guards against concurrent first calls.
    static ProviderParts parts;
    return parts;
}

}  // namespace rvn_provider
