// The engine host over the signed test rules library: start-up, the module's current
// host and the order in which the host is taken apart.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "host/process/ntprocess.h"
#include "host/trust/system_path.h"
#include "host/win/time.h"
#include "reputation/engine/config/configuration_store.h"
#include "reputation/engine/host/engine_host.h"
#include "reputation/engine/host/engine_host_seam.h"
#include "reputation/engine/providers/host/data_provider_host.h"
#include "reputation/engine/providers/host/provider_seam.h"
#include "reputation/interfaces/records.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/model/objects/reputation_objects.h"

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

// Puts the module's configuration back after each test.
struct SavedConfiguration {
    std::unique_ptr<Rvn::ConfigurationRecords> saved = Rvn::configuration_store().copy_current();
    ~SavedConfiguration() { Rvn::configuration_store().publish(std::move(saved)); }
};

std::unique_ptr<RvnEngineHost> make_host() { return std::make_unique<RvnEngineHost>(nullptr, nullptr, nullptr, nullptr); }

TEST(EngineHost, StartsWithTheProvidersRegisteredAndReadyLast) {
    SavedConfiguration restore;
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

// The library's data-provider seam collects on the current host, under its lock: nothing
// without a host, nothing once the host stops while the provider holds it.
TEST(EngineHost, LibraryCollectionsRunOnTheCurrentHost) {
    SavedConfiguration restore;
    configure(kContent, u"2.5.0.17");
    Rvn::RvnUrlObject object(u"http://collect.test/");
    Rvn::RuleRunRecord run{};
    auto collect = [&] {
        Rvn::RvnItem item{};
        item.id = 0x7FFFF0;  // no provider serves it
        return Rvn::data_providers_seam().collect_item(&run, object, item);
    };
    EXPECT_EQ(collect(), 10u);
    auto host = make_host();
    ASSERT_TRUE(host->start(nullptr, nullptr));
    EXPECT_EQ(collect(), Rvn::kProviderNotServed);
    host->lock_exclusive();
    host->signal_stop();
    EXPECT_EQ(collect(), 10u);
    host->unlock_exclusive();
}

Rvn::ProcessKey own_key() {
    FILETIME created{}, exit{}, kernel{}, user{};
    EXPECT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exit, &kernel, &user));
    return {static_cast<std::uint32_t>(GetCurrentProcessId()), 0, host::win::to_u64(created)};
}

TEST(EngineHost, EventsBeforeTheStartAreNotReady) {
    auto host = make_host();
    EventRecordCopy event;
    event.target = own_key();
    using Handler = std::int32_t (RvnEngineHost::*)(const EventRecordCopy&);
    for (Handler h : {&RvnEngineHost::on_file_create, &RvnEngineHost::on_file_open, &RvnEngineHost::on_file_cleanup,
                      &RvnEngineHost::on_process_launched, &RvnEngineHost::on_process_destroyed,
                      &RvnEngineHost::on_process_written, &RvnEngineHost::on_section_create})
        EXPECT_EQ(((*host).*h)(event), 5);
    EXPECT_TRUE(host->live_processes()->collect_process_objects_if([](auto, auto&) { return true; }).empty());
}

TEST(EngineHost, ProcessEventsKeepTheLiveProcessTable) {
    SavedConfiguration restore;
    configure(kContent, u"2.5.0.17");
    auto host = make_host();
    ASSERT_TRUE(host->start(nullptr, nullptr));
    auto listed = [&] {
        return host->live_processes()->collect_process_objects_if([](auto, auto&) { return true; }).size();
    };
    EventRecordCopy launched;
    launched.target = own_key();
    launched.object_path = u"C:\\halvo\\self.exe";
    EXPECT_EQ(host->on_process_launched(launched), 0);
    EXPECT_EQ(listed(), 1u);
    // A destroy event without a process only answers.
    EventRecordCopy none;
    EXPECT_EQ(host->on_process_destroyed(none), 0);
    EXPECT_EQ(listed(), 1u);
    // A process opening its own image: done, without a cache front.
    EventRecordCopy own;
    own.first_text = u"C:\\a.exe";
    own.object_path = u"C:\\a.exe";
    EXPECT_EQ(host->on_file_open(own), 0);
    // Without a cache front the file events have nothing to work with.
    own.object_path = u"C:\\b.txt";
    EXPECT_EQ(host->on_file_open(own), 5);
    EXPECT_EQ(host->on_file_create(own), 5);
}

TEST(EngineHost, ResetsWithoutACacheFront) {
    auto host = make_host();
    for (std::int32_t kind : {0, 1, 2, 3, 4, 5, 7, 9}) {
        TargetEx target;
        target.kind = kind;
        const bool handled = kind == 1 || kind == 3 || kind == 4 || kind == 5 || kind == 9;
        EXPECT_EQ(host->clear_target(target), handled ? 3u : 10u) << kind;
    }
    const std::uint8_t key[32] = {};
    EXPECT_TRUE(RvnEngineHost::clear_hash_from_change(key, 20));
    EXPECT_FALSE(RvnEngineHost::clear_hash_from_change(key, 32));
    EXPECT_FALSE(RvnEngineHost::clear_certificate_from_change(key, 16));
    host->signal_stop();
    EXPECT_FALSE(RvnEngineHost::clear_certificate_from_change(key, 20));
    host.reset();
    EXPECT_FALSE(RvnEngineHost::clear_hash_from_change(key, 20));
}

}  // namespace
