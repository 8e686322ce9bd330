// A started provider over the doubles whose engine host records the events and queries
// it is handed (and answers or throws as a test steers it).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "reputation/interfaces/records.h"
#include "reputation/interfaces/results.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/base/globals.h"
#include "reputation/provider/factory.h"
#include "reputation/provider/scanner.h"
#include "reputation/provider/tests/doubles.h"

namespace rvn_provider::testing {

// The doubles' engine host, with the event and query operations recorded.
class RecordingHost final : public ForwardingHost {
public:
    using ForwardingHost::ForwardingHost;

    // Every event override goes through event(), which logs the label and the narrowed object
    // path, so opening C:\a.txt leaves "file open C:\a.txt" in calls. The forwarded engine host is
    // not called for these.
    std::int32_t on_file_create(const EventRecordCopy& r) override { return event("file create", r); }
    std::int32_t on_file_open(const EventRecordCopy& r) override { return event("file open", r); }
    std::int32_t on_file_cleanup(const EventRecordCopy& r) override { return event("file cleanup", r); }
    std::int32_t on_process_launched(const EventRecordCopy& r) override { return event("process launched", r); }
    std::int32_t on_process_destroyed(const EventRecordCopy& r) override { return event("process destroyed", r); }
    std::int32_t on_process_written(const EventRecordCopy& r) override { return event("process written", r); }
    std::int32_t on_section_create(const EventRecordCopy& r) override { return event("section create", r); }

    // A call for pid 10 and image a.exe with both switches set logs "process 10 a.exe cache-only
    // launching". When note() is steered to throw, last_context and the result keep their old
    // values.
    std::int32_t query_reputation(const Rvn::QPID& key, const char16_t* image, RvnResultImpl& result, bool cache_only,
                                  bool launching, const void* context) override {
        note("process " + std::to_string(key.pid) + " " + narrow(image) + (cache_only ? " cache-only" : "") +
             (launching ? " launching" : ""));
        {
            std::lock_guard lock(mutex);
            last_context = context;
        }
        return answer(result);
    }
    // The call is logged before the lookup, so a miss shows in take() too. On a miss neither entry
    // nor result is touched; on a hit the reputation comes from the cached entry, not from the
    // reputation field.
    bool resolve_cached_reputation(const TargetEx&, const EventRecordCopy&, FileRepEntry& entry, RvnResultImpl& result,
                                   bool flag2) override {
        note(std::string("cache") + (flag2 ? " 2" : ""));
        if (!cached) return false;
        entry = *cached;
        result.reputation = entry.reputation_value();
        result.code = 0;
        return true;
    }
    // Only flag4 shows in the log; the two unnamed switches are dropped, so a test cannot tell
    // their values from take().
    std::int32_t evaluate_path_query(const TargetEx&, const EventRecordCopy&, bool flag4, bool, bool,
                                     RvnResultImpl& result) override {
        note(std::string("evaluate") + (flag4 ? " 4" : ""));
        return answer(result);
    }
    std::int32_t query_url(const TargetEx&, RvnResultImpl& result, bool flag4) override {
        note(std::string("url") + (flag4 ? " 4" : ""));
        return answer(result);
    }
    // The suffixes have a fixed order, server before 4, so a call with both set logs exactly "ip
    // server 4". Certificate and hash queries build their lines the same way.
    std::int32_t query_ip(const TargetEx&, RvnResultImpl& result, bool server, bool flag4) override {
        note(std::string("ip") + (server ? " server" : "") + (flag4 ? " 4" : ""));
        return answer(result);
    }
    std::int32_t query_certificate(const TargetEx&, RvnResultImpl& result, bool server, bool flag4) override {
        note(std::string("cert") + (server ? " server" : "") + (flag4 ? " 4" : ""));
        return answer(result);
    }
    std::int32_t query_hash(const TargetEx&, RvnResultImpl& result, bool server, bool flag4) override {
        note(std::string("hash") + (server ? " server" : "") + (flag4 ? " 4" : ""));
        return answer(result);
    }
    std::int32_t query_content_signature(const TargetEx&, RvnResultImpl& result, bool flag4) override {
        note(std::string("signature") + (flag4 ? " 4" : ""));
        return answer(result);
    }
    void drop_scan_program(const TargetEx&) override { note("drop program"); }
    std::uint32_t clear_target(const TargetEx&) override {
        note("clear");
        return 0;
    }

    // Hands over the log and leaves it empty under the lock, so two takes in a row never show the
    // same call twice.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    // Steering: what the operations answer, or throw.
    std::int32_t status = 0;
    std::uint32_t reputation = 30;
    // Borrowed: the entry must outlive the queries that read it. Null makes
    // resolve_cached_reputation answer a miss.
    const FileRepEntry* cached = nullptr;
    // Either switch makes note() throw before it logs, so a throwing call leaves no line. With
    // both set, bad_alloc wins.
    bool throw_bad_alloc = false, throw_other = false;
    std::mutex mutex;
    std::vector<std::string> calls;
    const void* last_context = nullptr;

private:
    // Keeps the low byte of each UTF-16 unit, so only ASCII paths come out readable. A null text
    // gives an empty string.
    static std::string narrow(const char16_t* text) {
        std::string out;
        for (; text && *text; ++text) out += static_cast<char>(*text);
        return out;
    }
    void note(std::string what) {
        if (throw_bad_alloc) throw std::bad_alloc();
        if (throw_other) throw std::runtime_error("engine host double throws");
        std::lock_guard lock(mutex);
        calls.push_back(std::move(what));
    }
    std::int32_t event(const char* name, const EventRecordCopy& r) {
        note(std::string(name) + " " + narrow(r.object_path));
        return 5;  // the router ignores it
    }
    // As the engine host does: a success fills the result.
    std::int32_t answer(RvnResultImpl& result) {
        // The reputation is written even for a failing status, while code is set only on success.
        // With status 5 and reputation 30 the caller gets 5, a result holding 30 and whatever code
        // it had before.
        result.reputation = reputation;
        if (status == 0) result.code = 0;
        return status;
    }
};

// The doubles' engine seam, making recording hosts and steering the bag copy.
class RecordingSeam : public ForwardingSeam {
public:
    // Borrowed from the host that wrap() gives away: null until a host is made, and usable only
    // while the provider keeps that host.
    RecordingHost* host = nullptr;
    bool copy_throws = false;
    // Atomic, so counts coming from several threads need no lock.
    std::atomic<int> statistics{0};
    // The sample-request callback start-up handed the engine host.
    SampleCallback sample = nullptr;
    void* sample_context = nullptr;

    Rvn::IAttributeBag* copy_attribute_bag(Rvn::IAttributeBag* bag) override {
        if (copy_throws) throw std::bad_alloc();
        return inner->copy_attribute_bag(bag);
    }
    // Counts the call and drops the name; nothing is forwarded to the inner seam.
    void count_statistic(const char16_t*) override { ++statistics; }

protected:
    std::unique_ptr<IEngineHost> wrap(std::unique_ptr<IEngineHost> made, SampleCallback cb, void* ctx,
                                      std::shared_ptr<Rvn::IThreadPool>) override {
        // Kept before the null check, so the callback and its context are known even when the
        // inner seam made no host.
        sample = cb;
        sample_context = ctx;
        if (!made) return nullptr;
        auto recording = std::make_unique<RecordingHost>(std::move(made));
        // The raw pointer is taken before ownership moves out with the return; afterwards the seam
        // has no other way to reach the host.
        host = recording.get();
        return recording;
    }
};

// A derived fixture sets start to false in its constructor, or before calling SetUp, to get a
// provider that is created but not yet initialised. The platform and the seam are members because
// the global neighbours point at them while the provider runs.
class StartedProvider : public ::testing::Test {
protected:
    void SetUp() override {
        controls().reset();
        install_doubles(&platform);
        // The present engine seam is saved before the recording one takes its place. In the other
        // order the seam would be its own inner seam and forward to itself without end.
        seam.inner = neighbours().engine;
        neighbours().engine = &seam;
        factory = create_factory();
        ASSERT_NE(factory, nullptr);
        ASSERT_EQ(factory->CreateObject(3, 1, reinterpret_cast<void**>(&bag)), 0u);
        // The flag belongs to the module, not to the provider, so it outlives a test; it is
        // cleared before the next provider is created.
        module_state().initialised = false;
        block = {64, 16037, 0, kSettings, u"2.5.0.17", kEventIds, 6, 0, bag, 0};
        void* out = nullptr;
        ASSERT_EQ(factory->CreateObject(1, 204, &out), 0u);
        provider = static_cast<IRvnProvider_Internal*>(out);
        // Without the start no engine host is asked for here, so seam.host stays null until the
        // test calls Initialize itself.
        if (start) {
            ASSERT_EQ(provider->Initialize(&block), 0u);
            ASSERT_NE(seam.host, nullptr);
        }
    }
    // The provider goes first, while the bag, the factory and the seam it uses still exist. The
    // null checks are needed because a failed ASSERT leaves SetUp early, yet TearDown still runs.
    // The event switch and the observer are put back because they are shared state, and the
    // platform pointer is cleared because it points into this fixture.
    void TearDown() override {
        set_event_switch(1);
        refusal_observer = nullptr;
        if (provider) provider->Release();
        if (bag) bag->Release();
        if (factory) factory->Release();
        neighbours().platform = nullptr;
        Rvn::module_connectivity() = 0;
    }
    void set_event_switch(std::uint32_t value) {
        *static_cast<std::uint32_t*>(const_cast<void*>(seam.inner->host_settings())) = value;
    }

    bool start = true;
    testing::AcceptingPlatform platform;
    RecordingSeam seam;
    Rvn::IFactory* factory = nullptr;
    Rvn::IAttributeBag* bag = nullptr;
    Rvn::ConfigBlock block{};
    IRvnProvider_Internal* provider = nullptr;
};

// A compact record for a file event of process 10 (second value 4).
inline Rvn::CompactEventRecord file_event(const char16_t* path, std::uint64_t operation, std::uint32_t disposition = 0) {
    // Static, so the pointer in the returned record stays valid after the function returns.
    static const char16_t context[] = u"sensor";
    Rvn::CompactEventRecord r{};
    r.size = 104;
    r.kind = 1;
    r.context = context;
    r.first_text = u"C:\\Windows\\explorer.exe";
    r.initiator_pid = 10;
    r.initiator_value = 4;
    r.object_kind = 1;
    r.operation = operation;
    r.disposition = disposition;
    // Borrowed, not copied: the caller's path must live as long as the record is used.
    r.object_path = path;
    return r;
}

}  // namespace rvn_provider::testing
