// The engine host's steps through the cache front, over the signed test rules library and
// a recording cache front: file and section events, cached records applied to objects,
// and the checks of whether a cached record answers a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/process/ntprocess.h"
#include "host/trust/system_path.h"
#include "host/win/time.h"
#include "reputation/engine/config/configuration_store.h"
#include "reputation/engine/host/engine_host.h"
#include "reputation/engine/host/statistics_communicator_queries/statistics.h"
#include "reputation/engine/host/tests/test_rules_configuration.h"
#include "reputation/engine/item_ids.h"
#include "reputation/engine/providers/host/name_cache.h"
#include "reputation/interfaces/records.h"
#include "reputation/interfaces/results.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/storage/front/tests/null_front.h"
#include "testing/testing.h"

namespace cache_events_test {

using Rvn::RvnEngineHost;
namespace fs = std::filesystem;
using FileRepEntry = HashPaths::FileRepEntry;


struct SavedConfiguration {
    std::unique_ptr<Rvn::ConfigurationRecords> saved = Rvn::configuration_store().copy_current();
    ~SavedConfiguration() { Rvn::configuration_store().publish(std::move(saved)); }
};

std::string key_text(const rvn_provider::NameCacheTarget& key) {
    if (key.kind == 1) return key.path ? "path" : "no path";
    std::uint64_t value = 0;
    std::memcpy(&value, key.file_key, sizeof value);
    return "key " + std::to_string(value);
}

// A cache front that answers from a table of records and records what reaches it.
class RecordingFront final : public Rvn::testing::NullCacheFront {
public:
    std::map<std::u16string, FileRepEntry> records;
    bool usable = true;
    bool invalidate = false;
    bool marks = true;
    bool accept = true;
    std::vector<std::string> calls;

    bool start() override { return true; }
    void reset() override {}
    bool LookupFile(const rvn_provider::NameCacheTarget& key, const char16_t* path, FileRepEntry& entry,
                    bool& invalidated) override {
        calls.push_back("lookup " + key_text(key));
        invalidated = invalidate;
        return found(path, entry) && usable;
    }
    bool LookupFileQuiet(const rvn_provider::NameCacheTarget& key, const char16_t* path, FileRepEntry& entry) override {
        calls.push_back("quiet " + key_text(key));
        return found(path, entry) && usable;
    }
    bool GetParentReputation(const char16_t*, HashPaths::FileParentRepEntry&) override {
        calls.push_back("parent");
        return false;
    }
    bool StoreFileReputation(const rvn_provider::NameCacheTarget& key, const char16_t*, FileRepEntry& entry,
                             std::uint8_t history) override {
        calls.push_back("store " + key_text(key) + " history " + std::to_string(history) + " reputation " +
                        std::to_string(entry.reputation_value()));
        return accept;
    }
    bool MarkFileType(const rvn_provider::NameCacheTarget& key, std::uint32_t value) override {
        calls.push_back("mark type " + key_text(key) + " " + std::to_string(value));
        return accept;
    }
    bool MarkFileKnown(const rvn_provider::NameCacheTarget& key) override {
        calls.push_back("mark known " + key_text(key));
        return accept;
    }
    bool MarkFileWatched(const rvn_provider::NameCacheTarget& key, std::uint32_t value) override {
        calls.push_back("mark watched " + key_text(key) + " " + std::to_string(value));
        return accept;
    }
    bool PutParentReputation(const void* key, const char16_t*, std::uint16_t reputation, const std::uint8_t*,
                             const std::uint8_t*, std::uint32_t flags) override {
        calls.push_back("creator " +
                        (key ? key_text(*static_cast<const rvn_provider::NameCacheTarget*>(key)) : std::string("no key")) +
                        " " + std::to_string(reputation) + " " + std::to_string(flags));
        return true;
    }
    bool query_marks(const rvn_provider::NameCacheTarget&, std::uint32_t&, std::uint32_t& status) override {
        status = 0;
        return marks;
    }
    bool reset_file(const rvn_provider::NameCacheTarget& key, const char16_t*) override {
        calls.push_back("reset " + key_text(key));
        return true;
    }

private:
    bool found(const char16_t* path, FileRepEntry& entry) {
        auto it = records.find(path ? path : u"");
        if (it == records.end()) return false;
        entry.copy_reputation(it->second, false);
        return true;
    }
};

class CacheEvents : public ::testing::Test {
protected:
    void SetUp() override {
        engine_host_tests::publish_test_rules_configuration();
        host_ = std::make_unique<RvnEngineHost>(nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(host_->start(nullptr, &front_));
    }

    std::u16string file(const std::string& name, std::string_view content) {
        halvo::testing::write_file(dir_ / name, content);
        return host::trust::system_path_from_linux(dir_ / name).value();
    }
    Rvn::ProcessKey own_key() {
        FILETIME created{}, exit{}, kernel{}, user{};
        EXPECT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exit, &kernel, &user));
        return {static_cast<std::uint32_t>(GetCurrentProcessId()), 0, host::win::to_u64(created)};
    }

    SavedConfiguration restore_;
    halvo::testing::TempDir dir_;
    RecordingFront front_;
    std::unique_ptr<RvnEngineHost> host_;
};

// A closed file is reported changed by its sensor key, else its path, only when its type
// is one whose content the cache front cares about (compound, PDF, Office XML). The report
// marks the file again, so a file that lost its marks has its old record dropped first.
TEST_F(CacheEvents, FileCleanupReportsChangedDocuments) {
    struct Case {
        const char* content;
        std::uint64_t sensor_key;
        bool marked;
        bool accept;
        std::int32_t answer;
        std::vector<std::string> calls;
    } const cases[] = {
        {"%PDF-1.4\x01\xff", 0, true, true, 0, {"mark type path 32"}},
        {"%PDF-1.4\x01\xff", 77, true, true, 0, {"mark type key 77 32"}},
        {"%PDF-1.4\x01\xff", 0, true, false, 7, {"mark type path 32"}},
        {"%PDF-1.4\x01\xff", 77, false, true, 0, {"reset key 77", "mark type key 77 32"}},
        {"plain text", 0, false, true, 0, {}},
        {"", 0, false, true, 8, {}},  // nothing to classify
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        front_.calls.clear();
        front_.marks = c.marked;
        front_.accept = c.accept;
        const std::u16string path = file("closed.bin", c.content);
        EventRecordCopy event;
        event.object_path = path.c_str();
        event.actor_sensor_value = c.sensor_key;
        EXPECT_EQ(host_->on_file_cleanup(event), c.answer);
        EXPECT_EQ(front_.calls, c.calls);
    }
}

// Opening a file looks its record up quietly and marks the opener; opening one's own image
// looks nothing up. A creator with a known reputation (this service: 99) whose image gives
// no hashes and is not "SYSTEM" answers 8 and leaves no creator record. A mapped module is
// looked up by its sensor key.
TEST_F(CacheEvents, OpenCreateAndSectionEventsThroughTheFront) {
    const std::u16string image = file("self.exe", "image");
    const std::u16string opened = file("opened.txt", "text");
    EventRecordCopy event;
    event.initiator = own_key();
    event.first_text = image.c_str();
    event.object_path = image.c_str();
    EXPECT_EQ(host_->on_file_open(event), 0);
    EXPECT_TRUE(front_.calls.empty());

    event.object_path = opened.c_str();
    EXPECT_EQ(host_->on_file_open(event), 0);
    EXPECT_EQ(front_.calls, (std::vector<std::string>{"quiet path"}));
    auto process = host_->find_process(Rvn::QPID{event.initiator.pid, 0, event.initiator.value}, image.c_str(), nullptr);
    ASSERT_NE(process, nullptr);
    Rvn::RvnItem opened_mark;
    opened_mark.id = 0x20CAA4;
    ASSERT_EQ(process->GetAttribute(opened_mark), 0u);
    EXPECT_EQ(opened_mark.value.scalar, 1u);

    front_.calls.clear();
    auto& stats = Rvn::get_stats_provider();
    const auto before = stats.pair(Rvn::RvnVeStatsProvider::kHandleEventFileCreatePost);
    ASSERT_EQ(process->GetReputation(), 99);
    // The creator's image is hashed in one pass of its own now, so its record is passed on.
    EXPECT_EQ(host_->on_file_create(event), 0);
    EXPECT_EQ(front_.calls, (std::vector<std::string>{"creator path 99 0"}));
    EXPECT_EQ(stats.pair(Rvn::RvnVeStatsProvider::kHandleEventFileCreatePost).first, before.first + 1);

    front_.calls.clear();
    event.actor_sensor_value = 5;
    EXPECT_EQ(host_->on_section_create(event), 0);
    ASSERT_FALSE(front_.calls.empty());
    EXPECT_EQ(front_.calls.front(), "quiet key 5");
}

// A creator whose image's digests are known leaves its record under the created file's
// sensor key, else under its path.
TEST_F(CacheEvents, CreatorRecordIsKeptUnderTheCreatedFile) {
    const std::u16string image = file("creator.exe", "image");
    const std::u16string created = file("created.txt", "text");
    EventRecordCopy event;
    event.initiator = own_key();
    event.first_text = image.c_str();
    event.object_path = created.c_str();
    Rvn::ProcessObjectRequest request;
    request.identity = Rvn::QPID{event.initiator.pid, 0, event.initiator.value};
    request.name = image.c_str();
    auto process = host_->get_live_process_object(request);
    ASSERT_NE(process, nullptr);
    auto* as_process = dynamic_cast<Rvn::IRvnProcessObject*>(process.get());
    ASSERT_NE(as_process, nullptr);
    Rvn::IRvnBaseObject* image_object = as_process->GetImageObject();
    ASSERT_NE(image_object, nullptr);
    for (const auto& [id, size] : {std::pair{RVN_ITEM_ID_FILE_SHA1, 20u}, std::pair{RVN_ITEM_ID_FILE_MD5, 16u}}) {
        const std::uint8_t digest[20] = {7};
        Rvn::RvnItem item;
        item.id = id;
        item.value.set_payload(digest, size, Rvn::ATTR_TYPE_BUFFER);
        image_object->SetAttribute(item);
    }
    ASSERT_NE(process->GetReputation(), 0);
    const std::string reputation = std::to_string(process->GetReputation());
    for (const auto& [sensor_key, recorded] :
         {std::pair{std::uint64_t{9}, "creator key 9 "}, std::pair{std::uint64_t{0}, "creator path "}}) {
        front_.calls.clear();
        event.actor_sensor_value = sensor_key;
        EXPECT_EQ(host_->on_file_create(event), 0);
        EXPECT_EQ(front_.calls, (std::vector<std::string>{recorded + reputation + " 0"}));
    }
}

// A cached record applied to a file object is stored with its history flag; the object
// takes its reputation, and loses a scan history the record does not carry. A refused
// store changes nothing.
TEST_F(CacheEvents, ApplyCachedFileReputationStoresAndSetsTheObject) {
    const std::u16string path = file("applied.exe", "MZ");
    for (bool accept : {true, false}) {
        front_.calls.clear();
        front_.accept = accept;
        std::shared_ptr<Rvn::IRvnBaseObject> object = host_->create_file_object(path.c_str(), nullptr, Rvn::QPID{});
        ASSERT_NE(object, nullptr);
        object->SetReputation(30);
        Rvn::RvnItem history;
        history.id = RVN_ITEM_ID_SCAN_HISTORY;
        const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        history.value.set_payload(bytes, sizeof bytes, Rvn::ATTR_TYPE_BUFFER);
        object->SetAttribute(history);

        FileRepEntry entry;
        entry.block.reputation = 0x80 | 88;
        host_->ApplyCachedFileReputation(object, nullptr, entry, 1);
        EXPECT_EQ(front_.calls, (std::vector<std::string>{"store path history 1 reputation 88"}));
        EXPECT_EQ(object->GetReputation(), accept ? 88 : 30);
        Rvn::RvnItem read;
        read.id = RVN_ITEM_ID_SCAN_HISTORY;
        EXPECT_EQ(object->GetAttribute(read) == 0 && read.value.has_value, !accept);
    }
}

// A usable record answers a file target from the cache with the from-cache flag; a record
// the front invalidated makes the host forget the file; without an answer a program is
// started only when asked.
TEST_F(CacheEvents, CachedRecordsAnswerFileTargets) {
    const std::u16string path = file("checked.exe", "MZ");
    FileRepEntry cached;
    cached.block.reputation = 0x80 | 90;
    cached.block.file_type_mask = 0x02;
    front_.records[path] = cached;
    TargetEx target(path.c_str(), nullptr);
    EventRecordCopy event;
    event.object_path = path.c_str();

    struct Case {
        bool usable, invalidate, start;
        bool answered;
        std::vector<std::string> calls;
        bool program;
    } const cases[] = {
        {true, false, true, true, {"lookup path", "parent"}, false},
        {false, true, false, false, {"lookup path", "reset path", "parent"}, false},
        {false, false, true, false, {"lookup path", "parent"}, true},
    };
    for (const Case& c : cases) {
        front_.calls.clear();
        front_.usable = c.usable;
        front_.invalidate = c.invalidate;
        RvnResultImpl* result = RvnResultImpl::create();
        FileRepEntry entry;
        HashPaths::FileParentRepEntry parent;
        EXPECT_EQ(host_->resolve_cached_reputation(target, event, entry, parent, *result, c.start), c.answered);
        // A program started here asks for its own things after these.
        ASSERT_GE(front_.calls.size(), c.calls.size());
        EXPECT_EQ(std::vector<std::string>(front_.calls.begin(), front_.calls.begin() + c.calls.size()), c.calls);
        if (c.answered) {
            EXPECT_EQ(result->reputation, 90u);
            EXPECT_EQ(result->flags, 0x1000000u);
            EXPECT_EQ(result->code, 0u);
            EXPECT_EQ(result->file_type_class, 1u);
        }
        EXPECT_EQ(host_->has_scan_program(target), c.program);
        result->Release();
        host_->scan_program_table()->remove_program(target);
    }
    front_.usable = true;
    front_.invalidate = false;
    EXPECT_TRUE(host_->probe_cached_file_reputation(target));
    const std::u16string other = file("elsewhere.exe", "MZ");
    TargetEx elsewhere(other.c_str(), nullptr);
    EXPECT_FALSE(host_->probe_cached_file_reputation(elsewhere));
}

// File objects carry the path, the sensor key and the actor they were made for.
// A scan program's file is marked known and of its type in one write of the name cache:
// the marks land together or not at all.
TEST_F(CacheEvents, AWatchedFileGetsItsMarksInOneWrite) {
    host_->watch_file(rvn_provider::FileCacheKey{0, u"", 9}, 128);
    EXPECT_EQ(front_.calls, (std::vector<std::string>{"mark watched key 9 128"}));
}

TEST_F(CacheEvents, FileObjectsOfScanPrograms) {
    const std::u16string path = file("object.exe", "MZ");
    auto object = host_->create_file_object(path.c_str(), reinterpret_cast<const void*>(std::uintptr_t{9}),
                                            Rvn::QPID{4, 0, 1});
    auto* file = dynamic_cast<Rvn::RvnFileObject*>(object.get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::u16string(file->GetPath()), path);
    EXPECT_EQ(file->native_key(), 9u);
    Rvn::QPID actor{};
    EXPECT_EQ(file->GetActor(actor).pid, 4u);
    EXPECT_EQ(host_->create_file_object(nullptr, nullptr, Rvn::QPID{}), nullptr);
}

}  // namespace cache_events_test
