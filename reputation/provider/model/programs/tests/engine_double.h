// A scripted engine host for the scan programs: rule runs, cache front, host settings and
// telemetry as the tests set them, and a record of what the programs handed it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/programs/scan_program_table.h"
#include "reputation/provider/tests/unready_host.h"

// An I/O manager whose opens fail with one error.
class FailingIo : public Rvn::IRvnIOManager {
public:
    explicit FailingIo(DWORD error) : error_(error) {}
    Rvn::IRvnFileStream* OpenStream(const char16_t*, std::uint32_t) override {
        // The error is set before the null return, so the caller can fetch it with GetLastError.
        SetLastError(error_);
        return nullptr;
    }
    Rvn::IRvnFileStream* OpenStreamEx(const char16_t* path, std::uint32_t pid) override { return OpenStream(path, pid); }

private:
    DWORD error_;
};

// The engine's kind of stream: made at once, it opens the file on first use and keeps the
// error (the actor may not read the file).
class LazyFailingIo : public Rvn::IRvnIOManager {
public:
    explicit LazyFailingIo(DWORD error) : error_(error) {}
    // Opening succeeds whatever the error is; the double keeps no pointer to the stream, so it
    // belongs to the caller.
    Rvn::IRvnFileStream* OpenStream(const char16_t*, std::uint32_t) override { return new Stream(error_); }
    Rvn::IRvnFileStream* OpenStreamEx(const char16_t* path, std::uint32_t pid) override { return OpenStream(path, pid); }

private:
    struct Stream final : Rvn::IRvnFileStreamEx {
        explicit Stream(DWORD error) : error(error) {}
        // A duplicate takes over the error but not the attempt: it reports no open error until it
        // is used itself.
        Rvn::IRvnFileStream* Duplicate() override { return new Stream(error); }
        Rvn::IRvnFileStreamEx* DuplicateEx() override { return new Stream(error); }
        const char16_t* GetPath() override { return u""; }
        std::uint64_t GetSize() override {
            // Asking for the size counts as first use, just as Read does; Seek and GetPosition do
            // not.
            attempted = true;
            return 0;
        }
        bool Seek(std::uint64_t) override { return false; }
        std::uint64_t GetPosition() override { return 0; }
        bool Read(void*, std::uint32_t, std::uint32_t* got) override {
            attempted = true;
            if (got) *got = 0;
            return false;
        }
        // Zero until the first use. With error 5, a new stream answers 0 here, and 5 once Read or
        // GetSize has been called.
        std::int32_t GetLastOpenError() override { return attempted ? static_cast<std::int32_t>(error) : 0; }
        bool IsOpenAttempted() override { return attempted; }
        bool IsOpen() override { return false; }
        DWORD error;
        bool attempted = false;
    };
    DWORD error_;
};

// Without an io argument the file object is built with a null I/O manager.
inline std::shared_ptr<Rvn::IRvnBaseObject> make_test_file_object(const char16_t* path, const Rvn::QPID& actor,
                                                                  std::shared_ptr<Rvn::IRvnIOManager> io = nullptr) {
    return std::make_shared<Rvn::RvnFileObject>(path, std::move(io), 0, actor);
}

// Answers the scan programs from plain fields that a test fills in and records their calls for
// later checks. The configuration fields have no lock, so set them while no program is reading
// them. The table pointer is borrowed: whoever builds the table sets it here.
class EngineDouble : public rvn_provider::testing::UnreadyHost {
public:
    // A manual-reset event, initially unsignalled: once signal_stop sets it, it stays set for
    // every waiter. The destructor closes the handle, so nothing may still wait on it by then.
    EngineDouble() { stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~EngineDouble() override { CloseHandle(stop_); }

    // The rest of the engine host is not used by the programs.
    bool start(void*, void*) override { return true; }
    bool is_ready() override { return true; }
    void lock_exclusive() override {}
    void unlock_exclusive() override {}
    void signal_stop() override { SetEvent(stop_); }
    std::uint64_t last_change_time() override { return 0; }
    rvn_provider::IServerCommunication* server_communication() override { return nullptr; }
    void set_change_sink(Rvn::IReputationChangeEvent*) override {}
    void set_story_graph(std::shared_ptr<void>) override {}
    void data_provider_host(void*) override {}
    void lock_shared() override {}
    void unlock_shared() override {}

    HANDLE engine_stop_event() override { return stop_; }
    ScanProgramTable* scan_program_table() override { return table; }
    std::shared_ptr<Rvn::IRvnBaseObject> get_live_process_object(const Rvn::ProcessObjectRequest& r) override {
        std::lock_guard lock(mutex);
        process_requests.push_back(r);
        return process_object;
    }
    std::shared_ptr<Rvn::IRvnBaseObject> create_file_object(const char16_t* path, const void* context,
                                                            const Rvn::QPID& actor) override {
        // With no factory set, the program gets a null file object.
        return make_file_object ? make_file_object(path, context, actor) : nullptr;
    }
    std::int32_t RunRulesForEvent(Rvn::RuleRunRecord& record, Rvn::IRvnBaseObject* actor,
                                  Rvn::IRvnBaseObject& object, std::int32_t* connectivity) override {
        // Counted before the rules are called, so a run that blocks or fails inside them is
        // counted as well.
        ++rule_runs;
        {
            // The lock covers only the record and is released before the rules run. A test's rules
            // may therefore block for long without holding up other calls that need the mutex.
            std::lock_guard lock(mutex);
            run_event_ids.push_back(record.event_id);
        }
        // Without scripted rules the run succeeds and leaves the object and the record as they
        // were.
        if (!rules) return 0;
        return rules(record, actor, object, connectivity);
    }
    void store_file_reputation(Rvn::IRvnBaseObject&, const rvn_provider::FileCacheKey& key,
                               HashPaths::FileRepEntryBuilder& entry, std::uint8_t flag) override {
        std::lock_guard lock(mutex);
        // Only the entry's block is copied; its sources are not kept for the test to see.
        stores.push_back({key.form, key.text, entry.block, flag, key.file_key});
    }
    std::uint32_t file_type_class(std::uint64_t mask) override {
        // The tests run in a fixed order and the first match wins: 0x1000080 gives 3, not 2. A
        // mask with none of these bits, such as 0x10, gives 4, and an empty mask gives 0.
        if (mask & 0x1000000) return 3;
        if (mask & 0x80) return 2;
        if (mask & 0x2) return 1;
        return mask ? 4 : 0;
    }
    bool lookup_file_reputation(const rvn_provider::FileCacheKey&, const std::u16string& path,
                                HashPaths::FileRepEntryBuilder& entry, Rvn::RvnItem*) override {
        std::lock_guard lock(mutex);
        // The match is on the path alone; the cache key is ignored. On a miss the entry is left
        // untouched.
        auto it = cached.find(path);
        if (it == cached.end()) return false;
        entry.copy_reputation(it->second, false);
        return true;
    }
    bool lookup_parent(const std::u16string&, HashPaths::FileParentRepEntry&) override { return false; }
    void watch_file(const rvn_provider::FileCacheKey&, std::uint32_t flag) override {
        // The flag is written before the count goes up, so a reader that sees the new count sees
        // the flag as well.
        watched_flag = flag;
        ++watches;
    }
    std::uint32_t required_source_count() override { return required_sources; }
    bool host_setting(std::uint32_t) override { return false; }
    const Rvn::SourceRateTable* source_rate_table() override { return &rates; }
    std::uint32_t connectivity_level() override { return connectivity; }
    bool second_version_mode() override { return second_version; }
    bool lookup_process(const std::u16string& image, std::uint16_t& reputation,
                        HashPaths::AttributeMap& attributes) override {
        // Read without the mutex, so fill the map before programs can look in it. A miss leaves
        // both outputs unchanged.
        auto it = processes.find(image);
        if (it == processes.end()) return false;
        reputation = it->second.first;
        attributes = it->second.second;
        return true;
    }
    // Source records of 424 bytes: the scanner id and the reputation in the first four.
    bool build_reputation_buffer(const ReputationSourceSet& set, Rvn::IRvnBaseObject&,
                                 Rvn::RvnComplexItem& out) override {
        // The buffer starts zeroed, so whatever is not copied below stays zero. Two sources take
        // 848 bytes, the second starting at 424.
        std::vector<std::uint8_t> bytes(set.size() * 424);
        std::size_t i = 0;
        for (const auto& r : set) {
            std::memcpy(&bytes[i * 424], &r.scanner_id, 2);
            std::memcpy(&bytes[i * 424 + 2], &r.reputation, 2);
            ++i;
        }
        out.set_payload(bytes.data(), bytes.size(), Rvn::ATTR_TYPE_BUFFER);
        return out.has_value;
    }
    bool parse_reputation_buffer(const Rvn::RvnComplexItem& item, Rvn::IRvnBaseObject&, ReputationSourceSet& set) override {
        const auto* bytes = static_cast<const std::uint8_t*>(item.payload_bytes());
        if (!bytes) return false;
        // Whole records only: 900 bytes yield two, and the last 52 are ignored. Records are added
        // to the set, which is not cleared first.
        for (std::size_t at = 0; at + 424 <= item.length; at += 424) {
            ReputationSource r;
            std::memcpy(&r.scanner_id, bytes + at, 2);
            // Only the id and the reputation survive the round trip; the other members keep what a
            // new ReputationSource starts with.
            std::memcpy(&r.reputation, bytes + at + 2, 2);
            set.insert(r);
        }
        return true;
    }
    bool telemetry_selects(std::uint32_t, Rvn::IRvnBaseObject&) override { return select_telemetry; }
    std::uint32_t telemetry_enqueue(Rvn::IRvnBaseObject&, const rvn_provider::ReportContext&) override {
        // Queued and direct reports share one counter, so a test sees how many were sent but not
        // by which route.
        ++telemetry;
        return 0;
    }
    std::uint32_t telemetry_report(Rvn::IRvnBaseObject&, const rvn_provider::ReportContext&) override {
        ++telemetry;
        return 0;
    }
    // The server client's texts, as the system words them.
    std::string local_verdict_text(const char* scanner, std::uint32_t r, std::uint32_t rule) override {
        // No text without a scanner or a rule, nor for the reputations 0 and 50. Scanner "RVN" at
        // 85 with rule 7 gives "RVN/Trusted.7".
        if (!scanner || r == 0 || r == 50 || rule == 0) return {};
        return std::string(scanner) + "/" + (r > 50 ? "Trusted" : "Suspect") + "." + std::to_string(rule);
    }
    std::string generic_verdict_text(std::uint32_t r, const std::vector<std::uint8_t>& md5) override {
        if (r == 0 || r == 50) return {};
        std::string text = r > 50 ? "Trusted" : "Suspect";
        // Only a 16-byte digest adds a suffix: its first six bytes as twelve hex digits, high half
        // first, so a byte 0xA3 becomes "a3". Any other length leaves the plain word.
        if (md5.size() == 16) {
            static const char digits[] = "0123456789abcdef";
            text += '!';
            for (int i = 0; i < 6; ++i) {
                text += digits[md5[i] >> 4];
                text += digits[md5[i] & 15];
            }
        }
        return text;
    }

    // One recorded store call. store_file_reputation fills it by position, so keep the member
    // order and that initializer in step.
    struct Store {
        std::uint32_t form;
        std::u16string key;
        HashPaths::FileBlock block;
        std::uint8_t flag;
        std::uint64_t file_key;
    };

    HANDLE stop_ = nullptr;
    ScanProgramTable* table = nullptr;
    // Guards the recorded requests, event ids and stores, and the lookups in cached, because
    // programs call in from pool threads. It does not cover processes or the plain settings below.
    std::mutex mutex;
    std::function<std::int32_t(Rvn::RuleRunRecord&, Rvn::IRvnBaseObject*, Rvn::IRvnBaseObject&, std::int32_t*)> rules;
    std::function<std::shared_ptr<Rvn::IRvnBaseObject>(const char16_t*, const void*, const Rvn::QPID&)>
        make_file_object;
    std::shared_ptr<Rvn::IRvnBaseObject> process_object;
    std::vector<Rvn::ProcessObjectRequest> process_requests;
    std::vector<std::uint32_t> run_event_ids;
    std::vector<Store> stores;
    std::map<std::u16string, HashPaths::FileRepEntryBuilder> cached;
    std::map<std::u16string, std::pair<std::uint16_t, HashPaths::AttributeMap>> processes;
    Rvn::SourceRateTable rates;
    std::atomic<int> rule_runs{0};
    std::atomic<int> watches{0};
    std::atomic<std::uint32_t> watched_flag{0};
    std::atomic<int> telemetry{0};
    std::uint32_t required_sources = 0;
    std::uint32_t connectivity = 0;
    bool second_version = false;
    bool select_telemetry = false;
};

// Runs `body` on its own thread; false when it has not returned within the time. A body
// that hangs is left behind (the test has failed by then).
inline bool returns_within(std::function<void()> body,
                           std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Shared with the thread, so a body that ends after the time limit still has a live promise to
    // set.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // Detached because joining would wait for a hung body, and destroying a joinable thread would
    // end the whole test run.
    std::thread([body = std::move(body), done] {
        body();
        done->set_value();
    }).detach();
    return future.wait_for(limit) == std::future_status::ready;
}

// A clock the test moves by hand.
struct HandClock {
    // Atomic because the test may move it while programs read it on other threads.
    std::atomic<std::int64_t> now{1000};
    ProgramClock clock() {
        // The returned clock refers to this object, which must outlive every program and table
        // that was given it.
        return [this] { return now.load(); };
    }
};
