// What the background scan's tests share: populators that offer given paths (optionally
// held until released or cancelled), six-set factories over them, and ELF files in a
// private root for the PE sets to accept.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/reputation/bgscan/l2bl_scanner.h"
#include "service/reputation/bgscan/sets/tests/sets_test_support.h"
#include "service/reputation/tests/fakes.h"

namespace bgscan_test {

struct PopulatorScript {
    std::vector<std::u16string> paths;
    // Held after offering the paths until released (when valid) ...
    std::shared_future<void> gate;
    // ... or until the set is cancelled.
    bool until_cancelled = false;
    std::atomic<int> populates{0};
    // Runs first thing in each populate, on the set's walk thread.
    std::function<void()> on_populate;
};

class FakePopulator final : public rvn::ScanSetPopulator {
public:
    FakePopulator(std::u16string name, std::shared_ptr<PopulatorScript> script)
        : name_(std::move(name)), script_(std::move(script)) {}
    const char16_t* name() const override { return name_.c_str(); }
    bool populate(rvn::ScanSetSink& sink) override {
        if (script_->on_populate) script_->on_populate();
        ++script_->populates;
        for (const auto& p : script_->paths) sink.add_item_to_set(p, u"");
        if (script_->gate.valid()) script_->gate.wait();
        while (script_->until_cancelled && !sink.IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !sink.IsCancelled();
    }

private:
    std::u16string name_;
    std::shared_ptr<PopulatorScript> script_;
};

inline const char16_t* const kSetNames[] = {u"RunningProcesses", u"AppHistoryInStartMenu", u"DocumentHistory",
                                             u"InvokedOnStartup", u"ProgramFiles",          u"DesktopFiles"};

// Six scripts, one per set in mask-bit order.
struct SixSets {
    std::shared_ptr<PopulatorScript> scripts[6];
    std::atomic<std::uint32_t> last_pid{0};
    std::atomic<std::uint64_t> last_age{0};
    SixSets() {
        for (auto& s : scripts) s = std::make_shared<PopulatorScript>();
    }
    std::vector<std::unique_ptr<rvn::ScanSetPopulator>> make() {
        std::vector<std::unique_ptr<rvn::ScanSetPopulator>> v;
        for (int i = 0; i < 6; ++i) v.push_back(std::make_unique<FakePopulator>(kSetNames[i], scripts[i]));
        return v;
    }
    rvn::PopulatorFactory factory() {
        return [this](std::uint32_t pid, std::uint64_t age) {
            last_pid = pid;
            last_age = age;
            return make();
        };
    }
};

// ELF files (copies of /bin/true) in the root's temp folder, by Windows path.
inline std::vector<std::u16string> elf_files(sets_test::Root& r, const std::vector<std::string>& names) {
    std::vector<std::u16string> out;
    for (const auto& n : names) {
        sets_test::copy_elf(r.files / n);
        out.push_back(sets_test::win(r.files / n));
    }
    return out;
}

using KolLines = rvn_test::LogLines;

}  // namespace bgscan_test
