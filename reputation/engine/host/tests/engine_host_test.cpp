// The engine host over the signed test rules library: start-up, the module's current
// host and the order in which the host is taken apart.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "host/trust/system_path.h"
#include "reputation/engine/config/configuration_store.h"
#include "reputation/engine/host/engine_host.h"
#include "reputation/engine/providers/host/data_provider_host.h"

namespace {

using Rvn::RvnEngineHost;
namespace fs = std::filesystem;

const fs::path kContent = fs::path(RVN_ENGINE_RULES_FIXTURES) / "libRulesContentFixture.so";

// Publishes the rules content path (and a client version) for the hosts the test makes.
void configure(const fs::path& content, const char16_t* client_version) {
    auto next = Rvn::configuration_store().copy_current();
    next->engine.rules_content_path = host::trust::system_path_from_linux(content).value();
    next->engine.client_version = client_version;
    next->engine.product_id = 16037;
    Rvn::configuration_store().publish(std::move(next));
}

std::unique_ptr<RvnEngineHost> make_host() { return std::make_unique<RvnEngineHost>(nullptr, nullptr, nullptr, nullptr); }

TEST(EngineHost, StartsWithTheProvidersRegisteredAndReadyLast) {
    struct Case {
        fs::path content;
        const char16_t* client_version;
        bool ready;
    };
    // A client version that does not parse still starts; missing content does not.
    for (const Case& c : {Case{kContent, u"2.5.0.17", true}, Case{kContent, u"x.y", true},
                          Case{kContent.parent_path() / "libMissing.so", u"2.5.0.17", false}}) {
        configure(c.content, c.client_version);
        auto host = make_host();
        EXPECT_FALSE(host->is_ready());
        EXPECT_EQ(host->start(nullptr, nullptr), c.ready);
        EXPECT_EQ(host->is_ready(), c.ready);
        EXPECT_EQ(host->provider_count(), c.ready ? 9u : 0u);
        EXPECT_NE(host->file_access(), nullptr);
        alignas(std::shared_ptr<Rvn::IRvnDataProviderHost>) unsigned char out[16] = {};
        host->data_provider_host(out);
        auto* shared = reinterpret_cast<std::shared_ptr<Rvn::IRvnDataProviderHost>*>(out);
        EXPECT_NE(*shared, nullptr);
        shared->~shared_ptr();
    }
}

// The module's pointer goes with its host: nothing reaches a host that is gone.
TEST(EngineHost, CurrentHostLeavesWithItsHost) {
    auto host = make_host();
    RvnEngineHost* seen = nullptr;
    EXPECT_TRUE(Rvn::with_current_host([&](RvnEngineHost& h) { seen = &h; }));
    EXPECT_EQ(seen, host.get());
    host.reset();
    bool ran = false;
    EXPECT_FALSE(Rvn::with_current_host([&](RvnEngineHost&) { ran = true; }));
    EXPECT_FALSE(ran);
}

// A call through the module waits for the host lock, as the provider's own calls do, and
// gives up when the host stops while the provider holds the lock to take it apart.
TEST(EngineHost, CallsThroughTheModuleTakeTheLockAndEndWithTheStop) {
    for (bool stop : {false, true}) {
        auto host = make_host();
        host->lock_exclusive();
        std::atomic<bool> entered{false}, ran{false}, answered{false};
        std::thread caller([&] {
            entered = true;
            answered = Rvn::with_current_host([&](RvnEngineHost& h) {
                ran = true;
                // Held shared for the call.
                bool exclusive = h.try_lock_exclusive();
                EXPECT_FALSE(exclusive);
                if (exclusive) h.unlock_exclusive();
            });
        });
        while (!entered) std::this_thread::yield();
        EXPECT_FALSE(ran.load());  // the lock is held: it cannot have run
        if (stop) host->signal_stop();
        host->unlock_exclusive();
        caller.join();
        EXPECT_EQ(ran.load(), !stop) << stop;
        EXPECT_EQ(answered.load(), !stop) << stop;
    }
}

}  // namespace
