// The event model's own seam in the provider: start-up's cache load runs the real load
// step over the storage double, and the story graph gets the real report generator,
// whose reports reach the engine host's communicator; a generator that cannot be made
// leaves no reference behind.
#include <algorithm>
#include <system_error>
#include <utility>

#include "reputation/provider/tests/model_fixture.h"
#include "reputation/provider/tests/recorder.h"
#include "testing/testing.h"

namespace rvn_provider::testing {
namespace {

using Seam = OwnEventModelProvider;

std::vector<std::string> cache_steps(std::vector<std::string> log) {
    std::erase_if(log, [](const std::string& line) {
        for (const char* step : {"cache clear", "cache read", "cache lists", "cache prune"})
            if (line.rfind(step, 0) == 0) return false;
        return true;
    });
    return log;
}

TEST_F(Seam, CacheLoadRunsTheLoadStepAndEmptiesTheCacheWhenTheReadFails) {
    halvo::testing::PrivateRoot root;  // a file the caller names lies in the data folder
    std::string saved = "C:" + (root.data() / "saved.dat").string();
    std::replace(saved.begin(), saved.end(), '/', '\\');
    controls().story_graph = false;
    ASSERT_EQ(start(), 0u);
    EXPECT_EQ(cache_steps(controls().take_log()),
              (std::vector<std::string>{"cache clear", "cache read C:\\cache\\reputation.dat", "cache lists",
                                        "cache prune"}));
    struct Case {
        std::int32_t read;
        std::uint32_t answer;
        const char* last;
    };
    for (Case k : {Case{0, 0u, "cache prune"}, Case{3, 0xC0300020u, "cache clear"}}) {
        controls().cache_read = k.read;
        EXPECT_EQ(provider->LoadCache(std::u16string(saved.begin(), saved.end()).c_str(), 1), k.answer) << k.read;
        EXPECT_EQ(cache_steps(controls().take_log()),
                  (std::vector<std::string>{"cache clear", "cache read " + saved, "cache lists", k.last}))
            << k.read;
    }
}

TEST_F(Seam, StoryGraphGetsTheRealReportGenerator) {
    ASSERT_EQ(start(), 0u);
    ASSERT_NE(graph, nullptr);
    ASSERT_EQ(submit_create(200), 0u);
    ASSERT_TRUE(selection.wait_selected(2));
    // The generator goes with the provider once its running reports are done.
    provider->Release();
    provider = nullptr;
    auto log = controls().take_log();
    for (const char* target : {"1100", "1200"}) {
        std::string head = std::string("report {\"version\":\"2.0\",\"context\":{\"target\":") + target + ",";
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; }), 1)
            << target;
    }
}

}  // namespace
}  // namespace rvn_provider::testing

namespace rvn_provider::recorded {
namespace {

// A report generator that cannot be made (no thread for its pool).
class NoGenerator final : public IEventModelSeam {
public:
    std::int32_t load_cache(IHashPaths&, const std::u16string&) override { return 2; }
    std::shared_ptr<void> create_report_generator(IServerCommunication*, std::shared_ptr<void>) override {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
};

// The story graph's switch gives the communicator's reference back when the generator
// cannot be made; start-up fails.
TEST_F(RecordedProvider, GeneratorThatCannotBeMadeKeepsNoCommunicatorReference) {
    NoGenerator model;
    IEventModelSeam* installed = std::exchange(neighbours().event_model, &model);
    rvn_provider::testing::controls().story_graph = true;
    const std::uint32_t refs = communicator.refs.load();
    EXPECT_EQ(provider->Initialize(&block), 0xC0300020u);
    provider->Release();
    provider = nullptr;
    EXPECT_EQ(communicator.refs.load(), refs);
    neighbours().event_model = installed;
}

}  // namespace
}  // namespace rvn_provider::recorded
