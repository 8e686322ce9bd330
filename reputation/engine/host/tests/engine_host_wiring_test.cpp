// What the started engine host hands its parts: the disk checkpoint cache behind the
// file data mask, and the module's trace behind the rules host's and its content's lines.
#include <gtest/gtest.h>

#include <time.h>

#include <cstring>
#include <filesystem>

#include "host/path/drives.h"
#include "host/registry/registry.h"
#include "host/trace/ring.h"
#include "host/trace/session.h"
#include "host/trust/system_path.h"
#include "reputation/engine/config/configuration_store.h"
#include "reputation/engine/host/engine_host.h"
#include "reputation/engine/item_ids.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/storage/checkpoint/disk_checkpoint.h"
#include "testing/testing.h"

namespace engine_host_wiring_test {

using Rvn::RvnEngineHost;
namespace fs = std::filesystem;

const fs::path kContent = fs::path(RVN_ENGINE_RULES_FIXTURES) / "libRulesContentFixture.so";
constexpr std::uint32_t kFileDataMask = 0x207865;

struct SavedConfiguration {
    std::unique_ptr<Rvn::ConfigurationRecords> saved = Rvn::configuration_store().copy_current();
    SavedConfiguration() {
        auto next = Rvn::configuration_store().copy_current();
        next->engine.rules_content_path = host::trust::system_path_from_linux(kContent).value();
        next->engine.client_version = u"2.5.0.17";
        next->engine.product_id = 16037;
        next->engine.checkpoint_interval = 0;  // the journals re-checked on every question
        Rvn::configuration_store().publish(std::move(next));
    }
    ~SavedConfiguration() { Rvn::configuration_store().publish(std::move(saved)); }
};

std::unique_ptr<RvnEngineHost> started_host() {
    auto host = std::make_unique<RvnEngineHost>(nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(host->start(nullptr, nullptr));
    return host;
}

// "D:" names a folder of the test, so its files are on a drive the checkpoint records.
struct TestDrive {
    halvo::testing::TempDir dir;
    TestDrive() {
        host::path::DriveMap map = host::path::DriveMap::defaults();
        EXPECT_TRUE(map.set(u'D', dir.path().string()));
        host::path::set_drive_map(map);
    }
    ~TestDrive() { host::path::set_drive_map_source({}); }
    std::u16string path(const char16_t* name) { return std::u16string(u"D:\\") + name; }
};

// The disk checkpoint's next number of drive D (3), as the registry keeps it.
std::uint64_t recorded_next_usn() {
    std::uint8_t bytes[4096];
    DWORD size = sizeof bytes;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, rvn_checkpoint::kCheckpointKey, rvn_checkpoint::kDiskCheckpointValue,
                     RRF_RT_REG_BINARY, nullptr, bytes, &size) != ERROR_SUCCESS)
        return 0;
    for (DWORD at = 0; at + sizeof(rvn_checkpoint::CheckpointRecord) <= size; at += sizeof(rvn_checkpoint::CheckpointRecord)) {
        rvn_checkpoint::CheckpointRecord r;
        std::memcpy(&r, bytes + at, sizeof r);
        if (r.drive == 3) return r.next_usn;
    }
    return 0;
}

// A file untouched since the disk checkpoint the module took has bit 0 of the file data
// mask; one written after it has the mask without it. No OEM checkpoint: bit 1 never.
TEST(EngineHostWiring, FileDataMaskComesFromTheDiskCheckpoints) {
    SavedConfiguration restore;
    TestDrive drive;
    halvo::testing::write_file(drive.dir.path() / "untouched.dll", "a");
    halvo::testing::write_file(drive.dir.path() / "rewritten.dll", "b");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, rvn_checkpoint::kCheckpointKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    rvn_checkpoint::init_disk_checkpoint();  // the provider's start-up step
    const std::uint64_t next = recorded_next_usn();
    ASSERT_NE(next, 0u);
    // Until the coarse clock that stamps ctime has passed the checkpoint, a write may still
    // carry a number below it.
    ASSERT_TRUE(halvo::testing::eventually([&] {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
        return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec) > next;
    }));
    halvo::testing::write_file(drive.dir.path() / "rewritten.dll", "B");

    auto host = started_host();
    std::shared_ptr<Rvn::IRvnDataProviderHost> data;
    host->data_provider_host(&data);
    ASSERT_NE(data, nullptr);
    for (const auto& [name, mask] : {std::pair{u"untouched.dll", 1u}, std::pair{u"rewritten.dll", 0u}}) {
        const std::u16string path = drive.path(name);
        Rvn::RvnFileObject object(path.c_str(), host->file_access(), 0, Rvn::QPID{});
        Rvn::RvnItem item;
        item.id = kFileDataMask;
        Rvn::RuleRunRecord run{};
        ASSERT_EQ(data->Collect(&run, &object, &item, 1, nullptr, 0, 0), 0u) << mask;
        ASSERT_TRUE(item.value.has_value);
        EXPECT_EQ(item.value.get_uint64(), mask);
    }
}

// The rules host's own lines (a dry run's end) and the content's logging operations reach
// the module's trace. The module's trace registers when the binary starts, before the
// private root exists, so the scenario runs in a child started under the private root.
TEST(EngineHostWiring, RulesAndContentLinesReachTheModuleTrace) {
    const char* child_dir = std::getenv("ENGINE_HOST_WIRING_TRACE_DIR");
    if (!child_dir) {
        const fs::path dir = host::trace::trace_dir();
        halvo::testing::ChildProcess::Options options;
        options.env["ENGINE_HOST_WIRING_TRACE_DIR"] = dir.string();
        options.env["HALVO_ROOT"] = std::getenv("HALVO_ROOT");
        auto run = halvo::testing::run({fs::read_symlink("/proc/self/exe").string(),
                                        "--gtest_filter=EngineHostWiring.RulesAndContentLinesReachTheModuleTrace"},
                                       options, std::chrono::seconds(60));
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        return;
    }
    SavedConfiguration restore;
    const GUID control{0xF538416A, 0x8CCC, 0x45BB, {0x94, 0x61, 0x85, 0xFC, 0x08, 0x11, 0xD7, 0x05}};
    const fs::path dir = child_dir;
    ASSERT_EQ(host::trace::start_session(dir, "wiring", {control, 6, 0xFFFFFFFF, 0}), 0u);
    auto ring_holds = [&](const std::string& needle) {
        auto ring = host::trace::read_ring(host::trace::ring_path(dir, "wiring"), nullptr);
        if (!ring) return false;
        for (const auto& e : ring->events)
            for (const auto& f : e.fields)
                if (std::string(f.begin(), f.end()).find(needle) != std::string::npos) return true;
        return false;
    };
    auto host = started_host();
    ASSERT_NE(host->event_manager(), nullptr);
    const std::u16string path = u"C:\\halvo\\judged.exe";
    // The enable reaches the module on the tracing thread: run until the lines are there.
    EXPECT_TRUE(halvo::testing::eventually([&] {
        Rvn::RvnFileObject object(path.c_str(), host->file_access(), 0, Rvn::QPID{});
        Rvn::RuleRunRecord record{};
        record.event_id = 0x2000;
        host->RunRulesForEvent(record, nullptr, object, nullptr);
        host->event_manager()->LogRule(1, u"a line of the content", nullptr, 0);
        return ring_holds("rules: dry run of") && ring_holds("rule: a line of the content");
    }));
    host.reset();
    host::trace::stop_session(dir, "wiring");
}

}  // namespace engine_host_wiring_test
