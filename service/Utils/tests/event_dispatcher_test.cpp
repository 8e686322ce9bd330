/*
 * Tests the table that links event ids to handlers: subscribing returns a cookie, raise calls the
 * handlers of an id in turn, and unsubscribe removes one by id and cookie. The early tests use a
 * local dispatcher, so their counters and channels start fresh. The later ones check which table a
 * loaded module binds to, depending on whether the host program exports the accessor.
 */
#include "service/Utils/event_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/loader/loader.h"
#include "testing/testing.h"

namespace event_dispatcher_test {

using halvo::event_dispatcher;

TEST(EventDispatcher, CookiesCarryTheIdAndTheChannelCounter) {
    event_dispatcher d;
    const std::uint64_t first = d.subscribe("a", 7, "ktn rep lookup", [](void*, const char*) {});
    const std::uint64_t second = d.subscribe("b", 7, "ktn rep lookup", [](void*, const char*) {});
    // The upper 16 bits of a cookie hold the event id and the lower 48 the channel's counter. The
    // first handler gets number 2, so its cookie for id 7 is 0x0007000000000002.
    EXPECT_EQ(first >> 48, 7u);
    EXPECT_EQ(first & 0xFFFFFFFFFFFFull, 2u);
    EXPECT_EQ(second & 0xFFFFFFFFFFFFull, 3u);
    // Each channel counts on its own.
    EXPECT_EQ(d.subscribe("c", 1, "process terminate", [](void*, const char*) {}), (1ull << 48) | 2);
    // A removed handler's number is not given again.
    ASSERT_TRUE(d.unsubscribe(7, second));
    // Numbers 2 and 3 were given out on this channel, so the next is 4 even though 3 has been
    // removed.
    EXPECT_EQ(d.subscribe("d", 7, "ktn rep lookup", [](void*, const char*) {}) & 0xFFFF, 4u);
}

TEST(EventDispatcher, RaiseCallsHandlersInOrderAndRemovalMovesTheLastIntoPlace) {
    event_dispatcher d;
    std::string calls;
    // Builds handlers that append their own letter, so the string records both who was called and
    // in which order. The name is captured by value because the parameter is gone when the handler
    // runs.
    auto handler = [&](char name) {
        return [&calls, name](void* data, const char* sender) {
            calls += name;
            EXPECT_STREQ(sender, "Pyx");
            EXPECT_EQ(*static_cast<int*>(data), 42);
        };
    };
    int data = 42;
    EXPECT_FALSE(d.raise("Pyx", 1, &data));  // no channel
    const auto c1 = d.subscribe("first", 1, "process terminate", handler('1'));
    d.subscribe("second", 1, "process terminate", handler('2'));
    const auto c3 = d.subscribe("third", 1, "process terminate", handler('3'));
    EXPECT_TRUE(d.raise("Pyx", 1, &data));
    EXPECT_EQ(calls, "123");

    calls.clear();
    ASSERT_TRUE(d.unsubscribe(1, c1));
    EXPECT_TRUE(d.raise("Pyx", 1, &data));
    // The last handler takes the freed first slot instead of the others moving up: 1, 2, 3 becomes
    // 3, 2. Callers therefore cannot rely on subscription order after a removal.
    EXPECT_EQ(calls, "32");

    // A failed removal must leave the table as it was and report false; the valid cookie c3 does
    // not work under a foreign id.
    EXPECT_FALSE(d.unsubscribe(1, c1));  // gone already
    EXPECT_FALSE(d.unsubscribe(2, c3));  // another id
    EXPECT_FALSE(d.unsubscribe(9, c3));  // an id without a channel
    EXPECT_FALSE(d.raise("Pyx", 2, &data));
}

TEST(EventDispatcher, RaiseAfterTheLastHandlerWentIsFalse) {
    event_dispatcher d;
    int calls = 0;
    const auto c = d.subscribe("only", 3, "rvn bad signatures", [&](void*, const char*) { ++calls; });
    ASSERT_TRUE(d.unsubscribe(3, c));
    // raise reports whether there was a handler to call, and a channel emptied by unsubscribe
    // counts as having none.
    EXPECT_FALSE(d.raise("x", 3, nullptr));
    EXPECT_EQ(calls, 0);
}

TEST(EventDispatcher, ConcurrentSubscribersRaisersAndRemovalsLoseNothing) {
    event_dispatcher d;
    std::atomic<int> hits{0};
    constexpr int kThreads = 8, kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Eight threads share three ids, so threads 0, 3 and 6 all work on id 1 and really
            // compete for one channel.
            const auto id = static_cast<std::uint16_t>(t % 3 + 1);
            for (int i = 0; i < kRounds; ++i) {
                const auto cookie = d.subscribe("t", id, "e", [&](void*, const char*) { hits.fetch_add(1); });
                EXPECT_TRUE(d.raise("t", id, nullptr));  // our own handler is there
                EXPECT_TRUE(d.unsubscribe(id, cookie));
            }
        });
    }
    for (auto& th : threads) th.join();
    // Only a lower bound can be checked: each of the 1600 raises reaches at least the thread's own
    // handler, and also those other threads have subscribed at that moment.
    EXPECT_GE(hits.load(), kThreads * kRounds);
    // Each thread removed what it added, so no channel may have a handler left.
    for (std::uint16_t id = 1; id <= 3; ++id) EXPECT_FALSE(d.raise("t", id, nullptr));
}

// The test program links the utilities, so it exports the accessor as the service does.
TEST(EventDispatcher, TheProgramExportsItsTableAndAModuleUsesIt) {
    // A null module name stands for the running program itself, so this looks the accessor up
    // among the program's own exports.
    auto exported = reinterpret_cast<event_dispatcher* (*)()>(
        GetProcAddress(GetModuleHandleW(nullptr), "get_event_dispatcher_impl"));
    ASSERT_NE(exported, nullptr);
    EXPECT_EQ(exported(), halvo::get_event_dispatcher());
    EXPECT_EQ(halvo::get_event_dispatcher(), halvo::detail::own_event_dispatcher());

    const auto path = std::filesystem::path(HALVO_UTILS_FIXTURES) / "UtilsTestModule.dll";
    auto loaded = host::loader::load_library(path);
    ASSERT_NE(loaded.module, nullptr) << loaded.error;
    HMODULE m = loaded.module;
    auto table = reinterpret_cast<void* (*)()>(GetProcAddress(m, "utils_test_dispatcher"));
    auto own = reinterpret_cast<void* (*)()>(GetProcAddress(m, "utils_test_own_dispatcher"));
    auto subscribe = reinterpret_cast<std::uint64_t (*)(std::uint16_t)>(GetProcAddress(m, "utils_test_subscribe"));
    auto unsubscribe = reinterpret_cast<bool (*)(std::uint16_t, std::uint64_t)>(GetProcAddress(m, "utils_test_unsubscribe"));
    auto raise = reinterpret_cast<bool (*)(std::uint16_t, void*)>(GetProcAddress(m, "utils_test_raise"));
    // All exports are checked before the first call, because a missing one would be a call through
    // a null pointer.
    ASSERT_TRUE(table && own && subscribe && unsubscribe && raise);

    // The module carries a table of its own but binds to the program's.
    EXPECT_NE(own(), static_cast<void*>(halvo::get_event_dispatcher()));
    EXPECT_EQ(table(), static_cast<void*>(halvo::get_event_dispatcher()));

    // Both sides see the same channels: the module's handler hears the program, and the
    // program's handler hears the module.
    constexpr std::uint16_t kId = 40000;
    const auto module_cookie = subscribe(kId);
    std::string senders;
    // This handler leaves the data alone and notes just the sender, so the count in hits comes
    // from the module's handler: one for each of the two raises.
    const auto program_cookie = halvo::get_event_dispatcher()->subscribe(
        "test", kId, "test event", [&](void*, const char* sender) { senders += std::string(sender) + ";"; });
    int hits = 0;
    EXPECT_TRUE(halvo::get_event_dispatcher()->raise("program", kId, &hits));
    EXPECT_TRUE(raise(kId, &hits));
    EXPECT_EQ(hits, 2);
    EXPECT_EQ(senders, "program;utils test module;");
    // Both handlers must go before FreeLibrary and the end of the test. The shared table outlives
    // them, and would otherwise keep a handler in unloaded code and one that refers to the local
    // string.
    EXPECT_TRUE(unsubscribe(kId, module_cookie));
    EXPECT_TRUE(halvo::get_event_dispatcher()->unsubscribe(kId, program_cookie));
    FreeLibrary(m);
}

TEST(EventDispatcherIntegration, AModuleInAProgramWithoutTheExportUsesItsOwnTable) {
    // A separate program is needed because this one exports the accessor, and a module loaded here
    // would bind to its table.
    const auto child = halvo::testing::test_binary_dir() / "utils_dispatcher_child";
    const auto module = std::filesystem::path(HALVO_UTILS_FIXTURES) / "UtilsTestModule.dll";
    auto r = halvo::testing::run({child.string(), module.string()});
    // The child's output is attached to the exit code check, so a failure inside it can be read
    // from this test's log.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "own table\n");
}

}  // namespace event_dispatcher_test
