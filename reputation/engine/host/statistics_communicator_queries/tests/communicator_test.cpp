// The communicator binding over the signed communicator double: binding order, an Init
// refusal, running without a communicator, lookups and their codes, connectivity.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/loader/loader.h"
#include "host/trust/system_path.h"
#include "reputation/engine/config/configuration_store.h"
#include "reputation/engine/config/settings.h"
#include "reputation/engine/host/statistics_communicator_queries/communicator.h"
#include "reputation/engine/host/statistics_communicator_queries/statistics.h"
#include "reputation/engine/host/statistics_communicator_queries/tests/fixtures/communicator_double.h"
#include "reputation/engine/values.h"
#include "testing/testing.h"

namespace communicator_test {

using namespace Rvn;
namespace fs = std::filesystem;
using Stats = RvnVeStatsProvider;

// The folder comes from a macro that the build has to define.
const fs::path kFixtures = RVN_ENGINE_COMMUNICATOR_FIXTURES;
const fs::path kDouble = kFixtures / "libCommunicatorDouble.so";

std::u16string wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

// Host with two switches, stop and handler, and two records, kept and catch_ups, which the tests
// read after driving the binding.
class HostDouble final : public ICommunicatorHost {
public:
    bool stopping() override { return stop; }
    // Hands the time on to the communicator as well as keeping it, so a test can check both ends.
    // While stopping it does neither.
    void set_last_change_time(std::uint64_t time, bool force) override {
        if (stop) return;
        kept = time;
        pass_last_change_time(time, force);
    }
    // Without a handler it refuses before counting, so catch_ups holds accepted requests alone.
    bool catch_up(IZtkServerCommunication&) override {
        if (!handler) return false;
        ++catch_ups;
        return true;
    }
    bool stop = false;
    bool handler = true;
    int catch_ups = 0;
    std::uint64_t kept = 0;
};

// The trace sink is a plain function pointer without a context, so the lines land in globals; the
// mutex allows calls from several threads.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
void keep_line(unsigned, const char* text) {
    std::lock_guard g(g_lines_mutex);
    g_lines.emplace_back(text);
}

// Empty bodies: the tests look at the context pointers that travel with these callbacks.
void path_callback(void*, const char16_t*) {}
void change_callback(void*, const void*) {}

class CommunicatorBindingTest : public ::testing::Test {
protected:
    // Puts back to a known start what outlives a single test: environment, configuration,
    // connectivity, counters and trace lines.
    void SetUp() override {
        saved = configuration_store().copy_current();
        halvo::testing::set_env("COMMUNICATOR_DOUBLE_INIT", std::nullopt);
        // Just the path is set here. The file does not exist until a test calls write_fixture.
        fixture_file = folder.path() / "lookups.json";
        halvo::testing::set_env("COMMUNICATOR_DOUBLE_FIXTURE", fixture_file.c_str());
        use_library(kDouble);
        on_connectivity_change(nullptr, 0);
        // Follows the connectivity reset, so that whatever that call counts does not reach the
        // test.
        get_stats_provider().reset_for_tests();
        {
            std::lock_guard g(g_lines_mutex);
            g_lines.clear();
        }
        set_config_trace_sink(&keep_line);
    }
    void TearDown() override {
        // Unloads first, while the test's own configuration is still published and the trace sink
        // is still in place.
        binding.UnloadCommunicator();
        configuration_store().publish(std::move(saved));
        set_config_trace_sink(nullptr);
        halvo::testing::set_env("COMMUNICATOR_DOUBLE_INIT", std::nullopt);
        halvo::testing::set_env("COMMUNICATOR_DOUBLE_FIXTURE", std::nullopt);
    }
    // Publishes a changed copy and leaves the current record untouched. The client id and key hold
    // digit runs that the trace check of the first test searches for.
    void use_library(const fs::path& library) {
        auto next = configuration_store().copy_current();
        next->engine.communicator_path = wide(library);
        std::u16string id = u"id-4711-secret", key = u"pw-0815-secret";
        next->cloud.client_id.assign_and_wipe(id);
        next->cloud.client_key.assign_and_wipe(key);
        configuration_store().publish(std::move(next));
    }
    // The 1234 is the last change time that the first test expects to meet again in the host and
    // in the double.
    std::uint32_t load() {
        return binding.LoadCommunicator({reinterpret_cast<void*>(&change_callback), &change_context}, 1234,
                                        &cache_front);
    }
    // Fetches the state from the loaded module on each call. The reference points into the
    // library, so it must be fetched after a successful load and not used once the library is
    // gone.
    CommunicatorDoubleState& state() {
        auto get = reinterpret_cast<CommunicatorDoubleStateFn>(
            GetProcAddress(binding.module_handle(), "GetCommunicatorDoubleState"));
        EXPECT_NE(get, nullptr);
        return *get();
    }
    // The temporary stream closes at the end of the statement, so the whole text is on disk before
    // a lookup reads it.
    void write_fixture(const std::string& json) { std::ofstream(fixture_file) << json; }

    std::unique_ptr<ConfigurationRecords> saved;
    halvo::testing::TempDir folder;
    fs::path fixture_file;
    HostDouble host;
    int provider = 0, change_context = 0, cache_front = 0;
    // Declared last: it is built after the host and the provider value it points to, and destroyed
    // before them.
    CommunicatorBinding binding{host, {reinterpret_cast<void*>(&path_callback), &provider}};
};

TEST_F(CommunicatorBindingTest, BindsInOrderPublishesAndUnbinds) {
    ASSERT_EQ(load(), 0u);
    CommunicatorDoubleState& s = state();
    EXPECT_STREQ(s.order, "CIPX") << "connectivity before Init, the provider and change callbacks after";
    EXPECT_EQ(s.inits.load(), 1u);
    // The change time given to load passes through HostDouble, which keeps it and forwards it with
    // the force flag.
    EXPECT_EQ(host.kept, 1234u);
    EXPECT_EQ(s.last_change_time.load(), 1234u);
    EXPECT_TRUE(s.last_change_forced.load());
    const auto pointers = configuration_store().current()->communicator_pointers();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s.configuration[i], pointers[i]) << i;
    EXPECT_EQ(s.cache_front, &cache_front);
    EXPECT_EQ(s.path.context, &provider);
    EXPECT_EQ(s.change.context, &change_context);
    EXPECT_EQ(s.connectivity.context, static_cast<ICommunicatorHost*>(&host));

    IZtkServerCommunication* c = get_server_communication();
    ASSERT_NE(c, nullptr);
    get_stats_provider().SendStatistics(c);
    EXPECT_EQ(s.statistics.load(), 1u);
    // CollectStatistics gives 56 entries: UpTime, 13 plain values, 6 ratios and 15 timings of two
    // entries each. SendStatistics adds "TicksPerSecond".
    EXPECT_EQ(s.statistic_count.load(), 57u);
    // get_server_communication handed out a reference of its own. Dropping it leaves one live
    // interface, the one the binding holds.
    c->Release();
    EXPECT_EQ(s.live.load(), 1u);

    binding.UnloadCommunicator();
    EXPECT_EQ(get_server_communication(), nullptr);
    EXPECT_EQ(binding.module_handle(), nullptr);

    // What the configuration holds never reaches the trace.
    std::lock_guard g(g_lines_mutex);
    // Runs after the unload, so the lines written while binding and while unbinding are both
    // searched.
    for (const std::string& line : g_lines) {
        EXPECT_EQ(line.find("4711"), std::string::npos) << line;
        EXPECT_EQ(line.find("0815"), std::string::npos) << line;
    }
}

TEST_F(CommunicatorBindingTest, AnInitRefusalFailsStartUpAndLeavesNoCommunicator) {
    // Makes the Init of the double fail with 87; load answers 1359, so the refusal's own code does
    // not reach the caller.
    halvo::testing::set_env("COMMUNICATOR_DOUBLE_INIT", "87");
    EXPECT_EQ(load(), 1359u);
    EXPECT_EQ(get_server_communication(), nullptr);
    EXPECT_EQ(binding.module_handle(), nullptr) << "unloaded";
    // With nothing bound, even a null request gets 14.
    EXPECT_EQ(communicator_lookup().Lookup(1, nullptr, 8, nullptr), 14u);
    halvo::testing::set_env("COMMUNICATOR_DOUBLE_INIT", std::nullopt);
    ASSERT_EQ(load(), 0u) << "a later start-up binds again";
    EXPECT_EQ(state().live.load(), 1u) << "only the bound interface is alive";
}

TEST_F(CommunicatorBindingTest, WithoutAUsableLibraryTheHostRunsLocally) {
    const fs::path foreign = folder.path() / "libCommunicatorDouble.so";
    fs::copy_file(kDouble, foreign);
    // += extends the file name itself, where / would add a path element. The copy is the same
    // library beside a signature file that does not belong to it.
    fs::copy_file(fs::path(kDouble) += ".other-sig", fs::path(foreign) += ".sig");
    // Three unfit choices: a missing file, a library with another signature, and a bare file name
    // that exists in the folder made current below.
    for (const fs::path& library : {kFixtures / "libMissing.so", foreign, fs::path("libCommunicatorDouble.so")}) {
        use_library(library);
        const fs::path old = fs::current_path();
        fs::current_path(kFixtures);  // never loaded from the current folder
        const std::uint32_t answer = load();
        // Restored before the checks, so the other cases and tests start from the usual folder.
        fs::current_path(old);
        // Unlike an Init refusal, an unusable library does not fail the start-up.
        EXPECT_EQ(answer, 0u) << library;
        EXPECT_EQ(get_server_communication(), nullptr) << library;
        EXPECT_EQ(binding.module_handle(), nullptr) << library;
    }
    std::uint32_t status = 0;
    ZtkLookupRequest request;
    request.kind = 1;
    EXPECT_EQ(communicator_lookup().Lookup(1, &request, 8, &status), 14u);
}

TEST_F(CommunicatorBindingTest, ALoadThatFindsNoCommunicatorKeepsTheBoundOneAndItsLibrary) {
    // Kind 2 answers 16, which cannot be confused with the 14 given when no communicator is bound.
    write_fixture(R"({"2": {"result": 16}})");
    ASSERT_EQ(load(), 0u);
    // Taken as a baseline, since the counter may include loads of earlier tests.
    const std::uint32_t inits = state().inits.load();
    use_library(kFixtures / "libMissing.so");
    ASSERT_EQ(load(), 0u);
    ASSERT_NE(binding.module_handle(), nullptr);
    EXPECT_EQ(state().inits.load(), inits + 1) << "the kept communicator is initialised again";
    ZtkLookupRequest request;
    request.kind = 2;
    std::uint32_t status = 0;
    EXPECT_EQ(communicator_lookup().Lookup(1, &request, 8, &status), 16u) << "its code is still loaded";
}

TEST_F(CommunicatorBindingTest, LookupsAnswerFromTheFixtureAndPassCodesThrough) {
    write_fixture(R"({"1": {"server": true, "items": [{"id": 2100372, "u32": 77}, {"id": 2101410, "u32": 2}]},
                      "12": {"server": false, "items": []},
                      "2": {"result": 2}, "3": {"result": 3}, "8": {"result": 9},
                      "4": {"result": 16}, "5": {"result": 1460}})");
    ASSERT_EQ(load(), 0u);
    const std::uint32_t lookups = state().lookups.load();  // the library may outlive an unload
    IServerLookup& lookup = communicator_lookup();

    ZtkLookupRequest request;
    request.kind = 1;
    std::uint32_t status = 0;
    ASSERT_EQ(lookup.Lookup(1, &request, 8, &status), 0u);
    EXPECT_EQ(status, kAnsweredByServer);
    ASSERT_EQ(request.answer_count, 2u);
    // The count can be read back from the array pointer alone, and must agree with the count in
    // the request.
    EXPECT_EQ(ComplexItemArray::count_of(request.answer), 2u);
    EXPECT_EQ(request.answer[0].value.get_uint32(), 77u);
    EXPECT_EQ(request.answer[1].id, 2101410u);
    // The caller owns the answer of a successful lookup and releases it.
    ComplexItemArray::release(request.answer);

    ZtkLookupRequest local;
    local.kind = 12;
    status = 0;
    ASSERT_EQ(lookup.Lookup(1, &local, 8, &status), 0u);
    EXPECT_EQ(status, 0u) << "not a server's answer";
    ComplexItemArray::release(local.answer);

    const struct {
        std::uint64_t kind;
        // Kind 8 expects 9, which shows that the code comes from the fixture and not from the
        // kind. Kind 99 has no fixture entry and gives 14.
        std::uint32_t code;
    } codes[] = {{2, 2}, {3, 3}, {8, 9}, {4, 16}, {5, 1460}, {99, 14}};
    for (const auto& c : codes) {
        ZtkLookupRequest r;
        r.kind = c.kind;
        EXPECT_EQ(lookup.Lookup(1, &r, 8, &status), c.code) << c.kind;
        EXPECT_EQ(r.answer, nullptr);
    }
    // Two answered lookups and six from the table: 8 in total, so the kind without a fixture entry
    // reached the double too.
    EXPECT_EQ(state().lookups.load() - lookups, 2u + std::size(codes));
}

TEST_F(CommunicatorBindingTest, ConnectivityChangesCountTransitionsAndCatchUpOnReachingTheEnterpriseServer) {
    ASSERT_EQ(load(), 0u);
    // A copy of the record the double was given, so the test can call back the way the library
    // would.
    const ZtkCallbackRecord record = state().connectivity;
    auto report = [&](std::uint32_t c) {
        reinterpret_cast<ZtkConnectivityCallback>(record.function)(record.context, c);
    };
    // Starts from class 0. A repeated class counts nothing; 1 to 2 and 0 to 2 use different
    // counters, yet both catch up once. Thus the catch-up total rises to 1 at the first arrival at
    // class 2 and to 2 at the second.
    const struct {
        std::uint32_t to;
        Stats::Counter counted;  // kValueCount: nothing
        int catch_ups;
    } steps[] = {
        {0, Stats::kValueCount, 0},           {1, Stats::kTransitionsToKtn, 0},  {1, Stats::kValueCount, 0},
        {2, Stats::kTransitionsKtntoQrx, 1},  {2, Stats::kValueCount, 1},        {1, Stats::kTransitionsQrxtoKtn, 1},
        {0, Stats::kTransitionsToOffline, 1}, {2, Stats::kTransitionsToQrx, 2},  {0, Stats::kTransitionsToOffline, 2},
    };
    Stats& stats = get_stats_provider();
    for (const auto& step : steps) {
        std::uint64_t before[Stats::kValueCount];
        // Snapshots the whole set, so a transition that also touches a wrong counter fails. For
        // kValueCount no index matches and each difference must be 0.
        for (unsigned i = 0; i < Stats::kValueCount; ++i) before[i] = stats.value(static_cast<Stats::Counter>(i));
        report(step.to);
        EXPECT_EQ(current_connectivity(), step.to);
        for (unsigned i = 0; i < Stats::kValueCount; ++i)
            EXPECT_EQ(stats.value(static_cast<Stats::Counter>(i)) - before[i], i == step.counted ? 1u : 0u)
                << "to " << step.to << ", counter " << i;
        EXPECT_EQ(host.catch_ups, step.catch_ups) << "to " << step.to;
    }

    report(1);
    EXPECT_TRUE(is_connectivity_at_least(1));
    // With class 1 recorded the answer is true for 1 and 3 but false for 0, so the check does not
    // follow the plain size of the numbers.
    EXPECT_TRUE(is_connectivity_at_least(3));
    EXPECT_FALSE(is_connectivity_at_least(0));

    host.stop = true;
    report(2);
    host.stop = false;
    // Leaves class 2 again; otherwise the next report of 2 would be no change and would not test
    // the missing handler.
    report(1);
    host.handler = false;
    report(2);
    EXPECT_EQ(host.catch_ups, 2) << "a stopping host or one without a handler catches up nothing";
    EXPECT_EQ(current_connectivity(), 2u) << "the class is still recorded";
    reinterpret_cast<ZtkConnectivityCallback>(record.function)(nullptr, 0);
    EXPECT_EQ(current_connectivity(), 2u) << "no host: no change";
}

}  // namespace communicator_test
