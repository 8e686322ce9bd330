/*
 * Puts the communicator library's interface behind a reference-counted view that the provider can
 * call. A counted reference from the module-wide slot moves into each new view, which gives it
 * back when its own last reference goes. Calls are forwarded directly, except that the key lookup
 * also narrows its text and feeds the statistics.
 */
#include "reputation/engine/host/server_communication.h"

#include <atomic>
#include <new>
#include <string>

#include "reputation/engine/config/configuration_store.h"
#include "reputation/engine/host/statistics_communicator_queries/communicator.h"
#include "reputation/engine/host/statistics_communicator_queries/statistics.h"
#include "reputation/engine/providers/attributes/services.h"
#include "reputation/engine/values.h"

namespace Rvn {
namespace {

// Starts with one reference, owned by whoever receives the new object. The private destructor
// leaves Release as the way to destroy it, so it cannot live on the stack.
class ServerCommunication final : public rvn_provider::IServerCommunication {
public:
    explicit ServerCommunication(IZtkServerCommunication* communicator) : communicator_(communicator) {}

    std::uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    std::uint32_t Release() override {
        const std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    // The communicator reads the five records of the configuration now in force; the
    // host settings record is already in them.
    std::uint32_t Reconfigure(const void*) override {
        return configuration_store().update_communicator(
            [&](const std::array<const void*, 5>& pointers) { return communicator_->Update(pointers.data()); });
    }

    // Counted as the reputation cache's refresh exchanges: every call, and the answered ones
    // with their time.
    std::uint32_t LookupUrl(const char16_t* key, std::uint32_t* reputation, std::uint32_t* ttl) override {
        NarrowText narrow;
        narrow.from_wide(key ? key : u"");
        std::uint16_t answered = 0;
        std::int32_t lifetime = 0;
        const std::uint64_t begun = performance_ticks();
        const std::uint32_t r = communicator_->LookupUrl(narrow.text ? narrow.text : "", &answered, &lifetime);
        RvnVeStatsProvider& stats = get_stats_provider();
        // Each call adds one to the total and an answered one adds a success, so two calls with
        // one failure add 1 of 2. On failure both outputs stay untouched.
        stats.add_ratio(RvnVeStatsProvider::kOnlineServerUrlExchange, r == 0 ? 1 : 0, 1);
        if (r != 0) return r;
        stats.add_time(RvnVeStatsProvider::kQueryServerUrlAttrs, performance_ticks() - begun);
        if (reputation) *reputation = answered;
        if (ttl) *ttl = static_cast<std::uint32_t>(lifetime);
        return 0;
    }

    std::uint32_t CallBackend(std::uint32_t backend, const RvnItem* items, std::uint64_t count) override {
        const ZtkItemArray payload{count, items};
        return communicator_->CallBackend(backend, &payload);
    }

    void SendReport(const std::string& json) override { communicator_->SendReport(json.c_str()); }

private:
    ~ServerCommunication() { communicator_->Release(); }

    IZtkServerCommunication* communicator_;
    std::atomic<std::uint32_t> refs_{1};
};

}  // namespace

rvn_provider::IServerCommunication* wrap_server_communication(IZtkServerCommunication* communicator) {
    try {
        return new ServerCommunication(communicator);
    } catch (const std::bad_alloc&) {
        // The caller has already handed over its reference, so a failed allocation must release it
        // here or it would leak.
        communicator->Release();
        return nullptr;
    }
}

rvn_provider::IServerCommunication* bound_server_communication() {
    // The reference taken here passes to the view, so no Release follows.
    IZtkServerCommunication* communicator = get_server_communication();
    return communicator ? wrap_server_communication(communicator) : nullptr;
}

}  // namespace Rvn
