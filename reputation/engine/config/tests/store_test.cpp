/*
 * Checks that a configuration run is published whole or not at all, and how long a published set
 * stays readable. Each test builds numbered configurations whose parts all derive from one number,
 * runs them through the store, and looks at the current set or at the pointers handed to a
 * communicator. Runs go through run_configuration_sequence, or step by step through the provider
 * seam. The last test publishes while two threads read.
 */
#include "reputation/engine/config/configuration_store.h"

#include <atomic>
#include <shared_mutex>
#include <thread>

#include "host/text/utf.h"
#include "reputation/engine/config/provider_seam.h"
#include "reputation/engine/config/tests/config_test_support.h"

namespace store_test {

using config_test::make_block;
using config_test::Settings;

// Configuration n: its client name, checkpoint interval, important processes and a
// route all say n, so a reader can tell a torn set from a whole one.
struct Numbered {
    Settings s;
    std::u16string name;
    // The letter repeats after 26 numbers, so 1 and 27 are both "client-b"; the process name below
    // carries the full number. The story_graph text is placed before another member, so it has to
    // end with a comma.
    explicit Numbered(int n, const std::string& story_graph = "") : name(u"client-" + std::u16string(1, static_cast<char16_t>(u'a' + n % 26))) {
        // The list length follows parity: an odd n gives one entry and an even n two, which
        // whole() later sees as the size of route 1.
        s.i32(58, n).i32(71, 1).i32(12, 1).list(18, n % 2 ? std::vector<std::int32_t>{0x201}
                                                           : std::vector<std::int32_t>{0x101, 0x201});
        s.json("{\"story_graph\": {" + story_graph + "\"important_processes\": [\"p" + std::to_string(n) + "\"]}}");
    }
    // The block points into this object's name and bag, so the object must stay alive and in place
    // while the block is used.
    Rvn::SettingsBlock block() {
        Rvn::SettingsBlock b = make_block(s.bag());
        b.client_name = name.c_str();
        return b;
    }
};

// Rebuilds the expected parts from the checkpoint interval: 2 must come with "client-c", process
// "p2" and two entries in route 1. Since 3600 stands for the defaults, no numbered configuration
// may use it.
bool whole(const Rvn::ConfigurationRecords& r) {
    const int n = r.engine.checkpoint_interval;
    if (n == 3600) return r.engine.client_name.empty();  // the defaults
    return r.engine.client_name == u"client-" + std::u16string(1, static_cast<char16_t>(u'a' + n % 26)) &&
           r.storage.important_processes == std::vector<std::u16string>{u"p" + host::text::to_utf16(std::to_string(n))} &&
           r.routes.at(1).size() == (n % 2 ? 1u : 2u);
}

struct Store : ::testing::Test {
    halvo::testing::PrivateRoot root;
    Rvn::ConfigurationStore store;
};

TEST_F(Store, AFailedRunPublishesNothingAndAGoodOneAllAtOnce) {
    Numbered one(1);
    ASSERT_EQ(Rvn::run_configuration_sequence(store, one.block(), u"1.0", true), 0u);
    const auto first = store.current();
    ASSERT_TRUE(whole(*first));

    // Fails in its last step: the engine record it already changed stays unpublished.
    Numbered two(2, "\"max_size\": \"big\", ");
    EXPECT_EQ(Rvn::run_configuration_sequence(store, two.block(), u"1.0", true), Rvn::kConfigurationFailed);
    // Comparing the handles and not the contents shows that the very same set is still published,
    // not an equal copy.
    EXPECT_EQ(store.current(), first);
    EXPECT_EQ(store.current()->engine.checkpoint_interval, 1);

    Settings wrong_type;
    wrong_type.narrow(58, "2");
    // An exception halfway through must leave the published set alone just as an error code does.
    EXPECT_THROW(Rvn::run_configuration_sequence(store, make_block(wrong_type.bag()), u"1.0", true),
                 std::runtime_error);
    EXPECT_EQ(store.current(), first);
}

// What the communicator was handed stays as it was until it has been handed the next set.
TEST_F(Store, TheCommunicatorsRecordsStayUntilItsUpdate) {
    Numbered one(1), two(2);
    ASSERT_EQ(Rvn::run_configuration_sequence(store, one.block(), u"1.0", true), 0u);
    std::array<const void*, 5> held{};
    // The callback gets five record pointers; the tests read the engine record at index 0 and the
    // capability routes at index 4.
    store.update_communicator([&](const std::array<const void*, 5>& p) {
        held = p;
        return 0u;
    });
    const auto* engine = static_cast<const Rvn::EngineConfiguration*>(held[0]);
    ASSERT_EQ(Rvn::run_configuration_sequence(store, two.block(), u"1.0", true), 0u);
    // The second run has replaced the current set, yet the pointers from the first hand-over must
    // still be readable with their old values.
    EXPECT_EQ(engine->checkpoint_interval, 1);
    EXPECT_EQ(engine->client_name, one.name);
    EXPECT_EQ(static_cast<const Rvn::CapabilityRoutes*>(held[4])->at(1).size(), 1u);
    EXPECT_EQ(store.retired_count(), 1u);  // set one
    store.update_communicator([&](const std::array<const void*, 5>& p) {
        EXPECT_EQ(static_cast<const Rvn::EngineConfiguration*>(p[0])->checkpoint_interval, 2);
        return 0u;
    });
    // Set one is let go once the callback has taken set two, so the earlier engine pointer must
    // not be used from here on.
    EXPECT_EQ(store.retired_count(), 0u);
}

// The provider's calls through the seam: one run, published when it ends well.
TEST_F(Store, TheProviderSeamPublishesAWholeRun) {
    Rvn::ConfigurationSeamPart seam(store);
    Numbered one(1);
    Settings paths;
    const Rvn::SettingsBlock block = one.block();
    // The seam takes the provider's ConfigBlock type, so the same block is passed under that type
    // without conversion.
    const auto& config = reinterpret_cast<const Rvn::ConfigBlock&>(block);
    rvn_provider::ConfigurationReading reading;
    ASSERT_TRUE(seam.read_main_configuration(config, u"1.0", reading));
    EXPECT_TRUE(reading.optional_readers[0]);
    EXPECT_FALSE(reading.optional_readers[1]);
    EXPECT_TRUE(reading.story_graph);
    EXPECT_EQ(*static_cast<const std::uint32_t*>(seam.host_settings()), 0u);  // not yet published
    ASSERT_TRUE(seam.read_optional(0, config, u"1.0"));
    ASSERT_TRUE(seam.apply_host_settings(config, u"1.0"));
    ASSERT_TRUE(seam.check_configuration(config, u"1.0"));
    // The value was 0 before the run and turns 1 only now, after the last step has ended well.
    EXPECT_EQ(*static_cast<const std::uint32_t*>(seam.host_settings()), 1u);
    EXPECT_TRUE(whole(*store.current()));

    Numbered two(2);
    two.s.i32(54, 0);  // the enterprise step fails
    const Rvn::SettingsBlock bad = two.block();
    const auto& bad_config = reinterpret_cast<const Rvn::ConfigBlock&>(bad);
    ASSERT_TRUE(seam.read_main_configuration(bad_config, u"1.0", reading));
    EXPECT_FALSE(seam.read_optional(0, bad_config, u"1.0"));
    // The later steps still report success after the failed one, so their results alone do not
    // tell whether the run was published. The failure is remembered until the end, and
    // configuration 1 stays current.
    EXPECT_TRUE(seam.apply_host_settings(bad_config, u"1.0"));
    EXPECT_TRUE(seam.check_configuration(bad_config, u"1.0"));
    EXPECT_EQ(store.current()->engine.checkpoint_interval, 1);
}

// Applies while a reader walks the published records and a communicator double reads
// what it was handed (both under ThreadSanitizer in CI).
TEST_F(Store, ApplyWhileReadersReadTheRecords) {
    // The blocks hold raw pointers into these objects. Holding each through a unique_ptr keeps its
    // address fixed while the vector grows.
    std::vector<std::unique_ptr<Numbered>> configs;
    for (int n = 1; n <= 40; ++n) configs.push_back(std::make_unique<Numbered>(n));
    std::vector<Rvn::SettingsBlock> blocks;
    for (auto& c : configs) blocks.push_back(c->block());

    std::shared_mutex communicator_lock;  // the communicator's own, taken by its Update
    std::array<const void*, 5> handed{};
    // The default records are handed over before the threads start, so the communicator thread
    // does not meet the null pointers that handed begins with.
    store.update_communicator([&](const std::array<const void*, 5>& p) {
        handed = p;
        return 0u;
    });
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            if (!whole(*store.current())) ++torn;
            ++reads;
        }
    });
    std::thread communicator([&] {
        while (!done.load()) {
            // The shared lock covers both the pointer reads and the use of the records. The update
            // swaps the pointers under the exclusive lock, so an old set is let go only after this
            // pass is over.
            std::shared_lock lock(communicator_lock);
            const auto* e = static_cast<const Rvn::EngineConfiguration*>(handed[0]);
            const auto* routes = static_cast<const Rvn::CapabilityRoutes*>(handed[4]);
            // Interval and routes come from two separate records; an odd interval beside two
            // routes would mean pointers from different sets.
            if (e->checkpoint_interval != 3600 && routes->at(1).size() != (e->checkpoint_interval % 2 ? 1u : 2u))
                ++torn;
        }
    });
    for (const auto& b : blocks) {
        ASSERT_EQ(Rvn::run_configuration_sequence(store, b, u"1.0", true), 0u);
        store.update_communicator([&](const std::array<const void*, 5>& p) {
            std::unique_lock lock(communicator_lock);
            handed = p;
            return 0u;
        });
    }
    done = true;
    // Both threads are joined before the counters are judged, so no late increment is missed.
    reader.join();
    communicator.join();
    EXPECT_EQ(torn.load(), 0);
    // Without at least one read, a torn count of zero would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(store.current()->engine.checkpoint_interval, 40);
}

}  // namespace store_test
