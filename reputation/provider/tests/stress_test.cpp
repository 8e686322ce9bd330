// One provider under many threads: publishing and querying beside configuration changes,
// observer registration, list updates, flushes and change notifications; then released
// while slow observers still have notifications queued. Run under ThreadSanitizer too.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "reputation/provider/base/update_record.h"
#include "reputation/provider/tests/event_fixture.h"

namespace {

using namespace rvn_provider;
using namespace rvn_provider::testing;

// A version-3 observer that takes its time over each notification.
class SlowObserver final : public IReputationObserverV3 {
public:
    explicit SlowObserver(std::chrono::microseconds delay) : delay_(delay) { version = 3; }
    void AddRef() override {}
    void Release() override {}
    bool Notify(const Rvn::Target*, NotifyReason) override { return seen(); }
    bool NotifyContentSigRep(const Rvn::Target*, Rvn::ReputationValue) override { return seen(); }
    bool NotifyReputationChange(const Rvn::Target*, const Rvn::ReputationChangeRecord*) override { return seen(); }
    std::atomic<int> notified{0};

private:
    bool seen() {
        std::this_thread::sleep_for(delay_);
        ++notified;
        return true;
    }
    std::chrono::microseconds delay_;
};

class Stress : public StartedProvider {
protected:
    Rvn::Target path_target(const char16_t* path) {
        Rvn::Target t;
        t.kind = Rvn::kTargetPath;
        t.identifier = reinterpret_cast<std::uintptr_t>(path);
        return t;
    }
    std::uint32_t update(const Rvn::Target& t) {
        Rvn::ReputationUpdateRecord records[3];
        const Rvn::ReputationUpdateRecord* list[3];
        for (int i = 0; i < 3; ++i) {
            std::memset(&records[i], 0, sizeof(records[i]));
            records[i].size = sizeof(records[i]);
            records[i].scanner_id = 0x1011 + i;
            records[i].reputation = 20 + 30 * i;
            list[i] = &records[i];
        }
        std::uint32_t flags = 0;
        IRvnProviderV1::Result* out = nullptr;
        auto code = provider->UpdateTargetReputationWithListEx2(&t, list, 3, &flags, 0, &out);
        if (out) out->Release();
        return code;
    }
    std::uint32_t query(const Rvn::Target& t) {
        auto event = file_event(u"D:\\event.exe", 0x4);
        event.size = 96;
        IRvnProviderV1::Result* out = nullptr;
        auto code = provider->GetReputation(&t, &event, 0, &out);
        if (out) out->Release();
        return code;
    }
};

TEST_F(Stress, PublishersAndQueriersBesideConfigurationObserversUpdatesAndFlushes) {
    ASSERT_NE(seam.sample, nullptr);
    SlowObserver resident(std::chrono::microseconds(50));
    ASSERT_EQ(provider->RegisterObserver(&resident), 0u);
    // What each of the side operations answers alone over these doubles: under load they
    // must answer the same.
    const auto side = path_target(u"D:\\side.exe");
    const std::uint32_t update_code = update(side);
    const std::uint32_t flush_code = provider->FlushCaches();
    const std::uint32_t query_code = query(path_target(u"D:\\q.exe"));
    ASSERT_EQ(query_code, 0u);

    std::atomic<int> wrong{0};
    std::atomic<bool> done{false};
    auto expect = [&](std::uint32_t got, std::uint32_t want) {
        if (got != want) ++wrong;
    };
    std::vector<std::thread> side_threads;
    side_threads.emplace_back([&] {
        while (!done) expect(provider->ApplyConfiguration(&block), 0);
    });
    side_threads.emplace_back([&] {
        while (!done) {
            SlowObserver passing(std::chrono::microseconds(0));
            expect(provider->RegisterObserver(&passing), 0);
            seam.sample(seam.sample_context, u"D:\\sampled.exe");
            expect(provider->UnregisterObserver(&passing), 0);
        }
    });
    side_threads.emplace_back([&] {
        while (!done) expect(update(side), update_code);
    });
    side_threads.emplace_back([&] {
        while (!done) expect(provider->FlushCaches(), flush_code);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            std::u16string path = u"D:\\s" + std::u16string(1, char16_t(u'a' + t)) + u".exe";
            for (int i = 0; i < 200; ++i) {
                if (t % 2) {
                    auto create = file_event(path.c_str(), 0x1);
                    auto cleanup = file_event(path.c_str(), 0x8000, 2);
                    expect(provider->PublishSystemEvent(&create, 0), 0);
                    expect(provider->PublishSystemEvent(&cleanup, 0), 0);
                } else {
                    expect(query(path_target(path.c_str())), query_code);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    done = true;
    for (auto& th : side_threads) th.join();
    EXPECT_EQ(wrong.load(), 0);

    // Every create was paired with its cleanup, and each reached its operation.
    int creates = 0, cleanups = 0;
    for (const auto& call : seam.host->take()) {
        creates += call.rfind("file create ", 0) == 0;
        cleanups += call.rfind("file cleanup ", 0) == 0;
    }
    EXPECT_EQ(creates, 8 * 200);
    EXPECT_EQ(cleanups, 8 * 200);
    EXPECT_EQ(provider->UnregisterObserver(&resident), 0u);
}

// Releasing the provider while a slow observer has notifications queued neither hangs
// nor lets a notification reach freed memory (AddressSanitizer, ThreadSanitizer).
TEST_F(Stress, ReleaseWithSlowObserversAndQueuedNotifications) {
    // The observer outlives the provider whatever its pool still runs.
    static SlowObserver slow(std::chrono::milliseconds(2));
    ASSERT_EQ(provider->RegisterObserver(&slow), 0u);
    for (int i = 0; i < 200; ++i) seam.sample(seam.sample_context, u"D:\\queued.exe");
    // The point is the release itself: it returns, and the sanitizers see no access to
    // the provider's freed parts from a notification still running or queued.
    provider->Release();
    provider = nullptr;
}

}  // namespace
