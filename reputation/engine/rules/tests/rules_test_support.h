// What the rules host's tests and benchmark share: a data source double, the trace lines,
// and the test rules libraries.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/trust/system_path.h"
#include "reputation/engine/rules/rules_host.h"

namespace rules_test {

inline const std::filesystem::path kFixtures = RVN_ENGINE_RULES_FIXTURES;
// These two are built from kFixtures and must stay below it: inline variables of one header are
// initialised in the order of their definitions.
inline const std::filesystem::path kContent = kFixtures / "libRulesContentFixture.so";
inline const std::filesystem::path kContentV1 = kFixtures / "libRulesContentV1Fixture.so";

inline std::u16string wide(const std::filesystem::path& p) { return host::trust::system_path_from_linux(p).value(); }

// A data provider host that answers every item with a value of its type and counts its
// collections; `during` runs inside each.
class DataSource final : public Rvn::IRvnDataProviderHost {
public:
    // The other collecting calls end up here too, so `calls` counts them all. They pass version 0,
    // which then replaces the last version seen. Optional items are left untouched.
    std::uint32_t Collect(Rvn::RuleRunRecord*, Rvn::IRvnBaseObject*, Rvn::RvnItem* items, std::uint32_t count,
                          Rvn::RvnItem*, std::uint32_t, std::uint64_t version) override {
        calls.fetch_add(1);
        last_version.store(version);
        // Runs after the call was counted and before an item is filled, on the calling thread and
        // without a lock, so a test that blocks here already sees the raised count.
        if (during) during();
        for (std::uint32_t i = 0; i < count; ++i) {
            Rvn::RvnComplexItem& v = items[i].value;
            switch (Rvn::item_type(items[i].id)) {
                case Rvn::ATTR_TYPE_UINT32: v.set_uint32(1); break;
                case Rvn::ATTR_TYPE_WSTRING: v.set_wstring(u"Test"); break;
                case Rvn::ATTR_TYPE_BUFFER: {
                    // Twenty bytes: 1, 2, 3, and zeros for the other seventeen.
                    const std::uint8_t digest[20] = {1, 2, 3};
                    v.set_payload(digest, sizeof digest, Rvn::ATTR_TYPE_BUFFER);
                    break;
                }
                default: v.set_uint64(1); break;
            }
        }
        // The items are filled whatever the answer is, so a test with a failing answer still finds
        // values in them.
        return answer;
    }
    std::uint32_t CollectRequired(Rvn::RuleRunRecord* run, Rvn::IRvnBaseObject* object, Rvn::RvnItem* items,
                                  std::uint32_t n) override {
        return Collect(run, object, items, n, nullptr, 0, 0);
    }
    std::uint32_t GetHostInfo(Rvn::RuleRunRecord*, Rvn::RvnItem*, std::uint32_t) override { return 1; }
    std::uint32_t CollectWithOptional(Rvn::RuleRunRecord* run, Rvn::IRvnBaseObject* object, Rvn::RvnItem* items,
                                      std::uint32_t n, Rvn::RvnItem* optional, std::uint32_t m) override {
        return Collect(run, object, items, n, optional, m, 0);
    }
    std::uint32_t RegisterProvider(const Rvn::RvnDataProviderRegistrationType*) override { return 1; }
    std::uint32_t UnregisterProvider(const Rvn::RvnDataProviderRegistrationType*) override { return 1; }
    std::uint64_t GetContentVersion() override { return 0; }
    void SetContentVersion(std::uint64_t) override {}
    std::uint32_t ClearRegistrations() override { return 0; }
    // The counters are atomic because rules may collect on several threads. `answer` and `during`
    // are plain members, to be set while no rule runs.
    std::atomic<int> calls{0};
    std::atomic<std::uint64_t> last_version{0};
    std::uint32_t answer = 0;
    std::function<void()> during;
};

// The rules host's trace lines while it lives.
class TraceLines {
public:
    // Lines of an earlier instance go first. The mutex is held until the sink is set, so a line
    // traced meanwhile by another thread is added after the clearing.
    TraceLines() {
        std::lock_guard g(mutex());
        lines().clear();
        Rvn::set_rules_trace_sink(&sink);
    }
    // Removes the sink whoever set it, so two instances must not overlap. The lines themselves
    // stay until the next constructor.
    ~TraceLines() { Rvn::set_rules_trace_sink(nullptr); }
    TraceLines(const TraceLines&) = delete;
    TraceLines& operator=(const TraceLines&) = delete;

    // Lines holding the text, at that level (0: any).
    static int count(const std::string& text, int level = 0) {
        std::lock_guard g(mutex());
        int n = 0;
        // Counts lines, not occurrences: one that holds the text twice adds one.
        for (const auto& [l, line] : lines())
            if ((level == 0 || l == level) && line.find(text) != std::string::npos) ++n;
        return n;
    }
    static std::vector<std::pair<int, std::string>> all() {
        std::lock_guard g(mutex());
        // The copy is made before the guard unlocks, so the caller can walk it while lines still
        // arrive.
        return lines();
    }
    // How many lines there are so far (a mark for the lines that follow).
    static std::size_t size() {
        std::lock_guard g(mutex());
        return lines().size();
    }

private:
    static void sink(unsigned char level, const char* text) {
        std::lock_guard g(mutex());
        lines().emplace_back(level, text);
    }
    // The sink is a plain function without an object, so the mutex and the lines are shared
    // statics, made on first use.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<int, std::string>>& lines() {
        static std::vector<std::pair<int, std::string>> l;
        return l;
    }
};

}  // namespace rules_test
