// The cloud's side of story-graph reports for tests: the reports sent and the references
// held.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "reputation/interfaces/neighbours.h"

namespace Rvn::testing {

// The count starts at 0 and nothing is deleted when it returns there: the test owns the sink, and
// 0 means that every reference taken was given back.
class ReportSink final : public rvn_provider::IServerCommunication {
public:
    std::uint32_t AddRef() override { return ++refs; }
    std::uint32_t Release() override { return --refs; }
    std::uint32_t Reconfigure(const void*) override { return 0; }
    // A nonzero answer without touching the outputs: no verdict to offer.
    std::uint32_t LookupUrl(const char16_t*, std::uint32_t*, std::uint32_t*) override { return 1; }
    std::uint32_t CallBackend(std::uint32_t, const Rvn::RvnAttributeItem*, std::uint64_t) override { return 1; }
    void SendReport(const std::string& json) override {
        // Reports arrive from pool threads, so the list is written and copied under the lock.
        std::lock_guard lock(mutex);
        reports.push_back(json);
    }
    std::vector<std::string> sent() {
        std::lock_guard lock(mutex);
        return reports;
    }
    std::atomic<int> refs{0};
    std::mutex mutex;
    std::vector<std::string> reports;
};

}  // namespace Rvn::testing
