#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "host/fs/fd.h"
#include "host/trust/system_path.h"
#include "service/onaccess/kol_cache.h"
#include "service/onaccess/sensor_bridge_descriptor.h"
#include "service/onaccess/tests/onaccess_test_support.h"
#include "service/onaccess/tests/scan_queue_doubles.h"
#include "testing/testing.h"

namespace kol_cache_test {

namespace fs = std::filesystem;
namespace vk = halvo::verdict_kind;
using onaccess_test_support::LogCapture;

const fs::path kLibrary = HALVO_VAZAVOZER_LIBRARY;
const fs::path kDouble = fs::path(HALVO_ONACCESS_FIXTURES) / "libvazavozer.so";

std::u16string wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

// A folder with a copy of a library (with its signature unless told otherwise), and a
// store file path beside it.
struct LibraryCopy {
    halvo::testing::TempDir dir;
    explicit LibraryCopy(const fs::path& library = kLibrary, bool signed_copy = true) {
        fs::copy_file(library, dir.path() / "libvazavozer.so");
        if (signed_copy) fs::copy_file(fs::path(library) += ".sig", dir.path() / "libvazavozer.so.sig");
    }
    halvo::kol_cache_config config(std::u16string data = {}) {
        if (data.empty()) data = wide(dir.path() / "store") + u"\\cache";
        return {wide(dir.path()) + u"\\vazavozer.dll", data, true};
    }
};

// A verdict for the file as it is now: its identity taken by its path, then stored.
std::error_code judge(halvo::kol_cache& cache, const fs::path& file, std::uint32_t rep) {
    auto scanned = cache.identify(wide(file), -1);
    if (!scanned) return std::make_error_code(std::errc::no_such_file_or_directory);
    return cache.set(wide(file), rep, *scanned);
}

// The kind the cache holds for the file as it is now; none on a miss.
std::optional<std::uint32_t> stored_kind(halvo::kol_cache& cache, const fs::path& file) {
    auto [error, kind] = cache.get(wide(file));
    if (error) return std::nullopt;
    return kind;
}

TEST(KolCacheMapping, OnlyCertainVerdictsAreStored) {
    const std::pair<std::uint32_t, std::uint32_t> stored[] = {
        {1, vk::dirty},    {15, vk::dirty},   {30, vk::unknown}, {50, vk::unknown}, {0, vk::unknown},
        {42, vk::unknown}, {70, vk::unknown}, {85, vk::clean},   {99, vk::clean},   {100, vk::clean},
    };
    for (auto [rep, kind] : stored) EXPECT_EQ(halvo::verdict_kind_of_reputation(rep), kind) << rep;
    const std::pair<std::uint32_t, std::uint32_t> read[] = {{vk::clean, 99}, {vk::dirty, 1}, {vk::unknown, 50}, {7, 50}};
    for (auto [kind, rep] : read) EXPECT_EQ(halvo::reputation_of_verdict_kind(kind), rep) << kind;
}

// The library the service loads, through the binding, on real files.
TEST(KolCacheBinding, TheLibraryStoresAndReadsVerdictsOfFiles) {
    halvo::testing::PrivateRoot root;
    LibraryCopy lib;
    halvo::testing::TempDir files;
    LogCapture logs;
    auto cache = halvo::make_kol_cache(lib.config());
    EXPECT_EQ(logs.count_containing(u"[cache] failed to create cache"), 0);

    const std::pair<std::uint32_t, std::uint32_t> round_trips[] = {
        {99, vk::clean}, {70, vk::unknown}, {30, vk::unknown}, {15, vk::dirty}, {50, vk::unknown}};
    for (auto [rep, kind] : round_trips) {
        const fs::path file = files.path() / ("f" + std::to_string(rep));
        halvo::testing::write_file(file, "content " + std::to_string(rep));
        ASSERT_FALSE(judge(*cache, file, rep)) << rep;
        auto [error, got] = cache->get(wide(file));
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(got, kind) << rep;
    }
    // Never judged: "file was not cached" (6) in no category of the library's known ones.
    halvo::testing::write_file(files.path() / "new", "new");
    auto [missing, kind] = cache->get(wide(files.path() / "new"));
    EXPECT_EQ(missing.value(), 6);
    EXPECT_STREQ(missing.category().name(), "vazavozer");
    EXPECT_EQ(missing.message(), std::generic_category().message(6));
    EXPECT_EQ(kind, vk::unknown);
    // Changed since: judged again.
    halvo::testing::write_file(files.path() / "f99", "other content");
    EXPECT_TRUE(cache->get(wide(files.path() / "f99")).first);

    EXPECT_FALSE(cache->identify(wide(files.path() / "absent"), -1));
    const std::error_code failed = cache->get(wide(files.path() / "absent")).first;
    EXPECT_TRUE(failed);
    // Once the library is unloaded its messages are never asked for again.
    cache.reset();
    EXPECT_EQ(failed.message(), "no module");
}

// Get writes a 16-byte entry (kind, then the expiry in the upper 8 bytes); the binding
// gives it room for all of it. A binding that passed a 4-byte kind had its stack
// overwritten (AddressSanitizer reports the write past it).
TEST(KolCacheBinding, GetWritesTheWholeEntryIntoRoomForIt) {
    halvo::testing::PrivateRoot root;
    LibraryCopy lib;
    halvo::testing::TempDir files;
    auto cache = halvo::make_kol_cache(lib.config());
    for (int i = 0; i < 8; ++i) {
        const fs::path file = files.path() / ("e" + std::to_string(i));
        halvo::testing::write_file(file, std::to_string(i));
        ASSERT_FALSE(judge(*cache, file, i % 2 ? 99 : 1));
        auto [error, kind] = cache->get(wide(file));
        ASSERT_FALSE(error) << error.message();
        EXPECT_EQ(kind, i % 2 ? vk::clean : vk::dirty);
    }
}

// What the library cannot be made to show: its erase failing.
TEST(KolCacheBinding, AFailedEraseIsLogged) {
    halvo::testing::PrivateRoot root;
    LibraryCopy lib(kDouble);
    LogCapture logs;
    auto cache = halvo::make_kol_cache(lib.config(u"C:\\data\\cache"));
    EXPECT_EQ(logs.count(u"cache created"), 1);  // the double's own log line, through the host
    cache->erase(u"C:\\none");
    EXPECT_EQ(logs.count(u"[cache] failed to erase entry 'C:\\none'"), 1);
}

TEST(KolCacheBinding, AnythingMissingGivesTheNoOpCache) {
    halvo::testing::PrivateRoot root;
    LibraryCopy unsigned_lib(kLibrary, false);
    LibraryCopy tampered;
    {
        // One byte of the signed library changed: its signature no longer verifies.
        std::fstream f(tampered.dir.path() / "libvazavozer.so", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096);
        f.put('\x5A');
    }
    LibraryCopy lib;
    LibraryCopy dbl(kDouble);
    struct Case {
        const char* name;
        halvo::kol_cache_config config;
        const char* mode;
        const char16_t* log;
    };
    const Case cases[] = {
        {"disabled", {lib.config().library_path, u"C:\\d", false}, nullptr, u"[cache] cache disabled -- using no-op impl"},
        {"unsigned library", unsigned_lib.config(), nullptr, u"[cache] failed to create cache -- using no-op impl"},
        {"tampered library", tampered.config(), nullptr, u"[cache] failed to create cache -- using no-op impl"},
        {"no library", {u"C:\\nowhere\\vazavozer.dll", u"C:\\d", true}, nullptr, u"[cache] failed to create cache"},
        {"init refuses", dbl.config(), "refuse_init", u"[cache] init failed with 1"},
        {"create fails", dbl.config(u"C:\\fail"), nullptr, u"[cache] failed to create cache -- using no-op impl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        if (c.mode) halvo::testing::set_env("VAZAVOZER_DOUBLE_MODE", c.mode);
        auto cache = halvo::make_kol_cache(c.config);
        halvo::testing::set_env("VAZAVOZER_DOUBLE_MODE", std::nullopt);
        EXPECT_EQ(logs.count_containing(c.log), 1);
        auto [error, kind] = cache->get(u"C:\\x");
        EXPECT_EQ(error, std::error_code(40, std::generic_category()));
        EXPECT_EQ(kind, vk::unknown);
        EXPECT_FALSE(cache->identify(u"C:\\x", -1));
        EXPECT_FALSE(cache->set(u"C:\\x", 99, halvo::kol_file_identity{}));
    }
}

// A verdict is stored for the file as its scan started (its identity taken from the
// scanned descriptor then), not for what the file is at the store: written in between, it
// reads as never judged. Also with no look-up before the store, and with the look-up's
// identity pushed out by more than 4096 other misses since.
TEST(KolCacheBinding, AFileWrittenDuringItsScanIsNotTrusted) {
    halvo::testing::PrivateRoot root;
    LibraryCopy lib;
    halvo::testing::TempDir files;
    auto cache = halvo::make_kol_cache(lib.config());
    // A scan starting: the file opened, its identity taken from that descriptor.
    struct Scan {
        fs::path file;
        host::fs::UniqueFd fd;
        std::optional<halvo::kol_file_identity> scanned;
        std::u16string path() const { return wide(file); }
    };
    auto start = [&](const std::string& name) {
        Scan s{files.path() / name, {}, {}};
        halvo::testing::write_file(s.file, "as scanned");
        s.fd.reset(::open(s.file.c_str(), O_RDONLY | O_CLOEXEC));
        s.scanned = cache->identify(s.path(), s.fd.get());
        return s;
    };
    Scan untouched = start("untouched");
    Scan direct = start("direct");
    ASSERT_TRUE(untouched.scanned && direct.scanned);
    halvo::testing::write_changed(direct.file, "written during the scan");
    ASSERT_FALSE(cache->set(untouched.path(), 99, *untouched.scanned));
    ASSERT_FALSE(cache->set(direct.path(), 99, *direct.scanned));
    EXPECT_EQ(stored_kind(*cache, untouched.file), vk::clean);
    EXPECT_EQ(stored_kind(*cache, direct.file), std::nullopt);

    Scan evicted = start("evicted");
    ASSERT_TRUE(evicted.scanned);
    ASSERT_TRUE(cache->get(evicted.path()).first);  // a miss: the library keeps its identity
    fs::create_directory(files.path() / "others");
    for (int i = 0; i < 4100; ++i) {
        const fs::path other = files.path() / "others" / std::to_string(i);
        halvo::testing::write_file(other, "");
        ASSERT_TRUE(cache->get(wide(other)).first);
    }
    halvo::testing::write_changed(evicted.file, "written during the scan");
    ASSERT_FALSE(cache->set(evicted.path(), 99, *evicted.scanned));
    EXPECT_EQ(stored_kind(*cache, evicted.file), std::nullopt);
}

// A start of the program handed to the queue as the bridge hands it (holding the image's
// descriptor); none when it could not be handed in.
std::shared_ptr<scan_queue_doubles::HeldEvent> hand_in_start(halvo::ScanQueue& queue, const fs::path& program) {
    onaccess_test_support::FakeSensorEvent sensor;
    sensor.object = wide(program);
    sensor.type = 4;
    auto e = std::make_shared<scan_queue_doubles::HeldEvent>(program);
    return e->Init(&sensor, nullptr, true) && queue.HandleFileEvent(e, true) ? e : nullptr;
}

// The scan queue over the library: the provider's final answer is stored with no look-up
// before it (the queue's usual road then), for the file as its scan started. A file written
// during its scan keeps no verdict; one left alone keeps its own.
TEST(KolCacheScanQueue, AFileWrittenDuringItsScanKeepsNoVerdict) {
    halvo::testing::PrivateRoot root;
    LibraryCopy lib;
    halvo::testing::TempDir files;
    const fs::path untouched = files.path() / "untouched.exe";
    const fs::path written = files.path() / "written.exe";
    halvo::testing::write_file(untouched, "as scanned");
    halvo::testing::write_file(written, "as scanned");
    {
        scan_queue_doubles::Rig rig;
        rig.rvn->answer_final = true;
        rig.rvn->answer_reputation = 99;
        rig.rvn->on_query = [&](const std::u16string& path) {
            if (path == wide(written)) halvo::testing::write_changed(written, "written during the scan");
        };
        rig.library_cache = halvo::make_kol_cache(lib.config());
        ASSERT_TRUE(rig.start());
        for (const fs::path& file : {untouched, written}) {
            auto event = scan_queue_doubles::make_event(wide(file), true);
            ASSERT_TRUE(event);
            ASSERT_TRUE(rig.queue.HandleFileEvent(event, true));
            ASSERT_TRUE(event->WaitForScanResult(nullptr, 10000));
            EXPECT_EQ(event->GetFinalReputationValue(), 99u);
        }
    }  // the queue's cache ends with it and writes its store file
    auto cache = halvo::make_kol_cache(lib.config());
    EXPECT_EQ(stored_kind(*cache, untouched), vk::clean);
    EXPECT_EQ(stored_kind(*cache, written), std::nullopt);
}

// A request that holds no descriptor of its own (an on-demand file, say): its scan opens
// the file once, takes its identity from that descriptor and has the scanners judge it.
// A folder swapped for another while the scan runs lends the file that stays behind no
// verdict of the file that took its path.
TEST(KolCacheScanQueue, AFolderSwappedDuringTheScanLendsNoVerdict) {
    halvo::testing::PrivateRoot root;
    LibraryCopy lib;
    halvo::testing::TempDir files;
    const fs::path apps = files.path() / "apps", harmless = files.path() / "harmless";
    fs::create_directories(apps);
    fs::create_directories(harmless);
    halvo::testing::write_file(apps / "tool.exe", "convict me");
    halvo::testing::write_file(harmless / "tool.exe", "nothing to see");
    {
        scan_queue_doubles::Rig rig;
        rig.ztk->answer({scan_queue_doubles::Mode::Fast, 99});
        rig.kestrin->answer({scan_queue_doubles::Mode::Fast, 50});
        rig.engine->answer({scan_queue_doubles::Mode::Fast, 99});
        rig.engine->answer_content("convict me", {scan_queue_doubles::Mode::Fast, 1});
        rig.rvn->on_query = [&](const std::u16string&) {
            if (fs::exists(files.path() / "apps.away")) return;
            fs::rename(apps, files.path() / "apps.away");
            fs::rename(harmless, apps);
        };
        rig.library_cache = halvo::make_kol_cache(lib.config());
        ASSERT_TRUE(rig.start());
        auto event = scan_queue_doubles::make_event(wide(apps / "tool.exe"), true);
        ASSERT_TRUE(event);
        ASSERT_TRUE(rig.queue.HandleFileEvent(event, true));
        ASSERT_TRUE(event->WaitForScanResult(nullptr, 10000));
        EXPECT_TRUE(event->IsInfected()) << "the file the scan began on is judged";
        EXPECT_TRUE(fs::exists(files.path() / "apps.away"));
    }  // the queue's cache ends with it and writes its store file
    fs::rename(apps, harmless);
    fs::rename(files.path() / "apps.away", apps);
    auto cache = halvo::make_kol_cache(lib.config());
    EXPECT_NE(stored_kind(*cache, apps / "tool.exe"), vk::clean);
}

// Program starts through the scan queue over the library: an image judged and unchanged
// since is answered from the verdict cache without a scan; a changed image, and one
// convicted, are scanned again.
TEST(KolCacheScanQueue, AnUnchangedJudgedImageIsNotScannedAgainOnStart) {
    halvo::testing::PrivateRoot root;
    LibraryCopy lib;
    halvo::testing::TempDir files;
    const fs::path program = files.path() / "tool";
    const fs::path convicted = files.path() / "convicted";
    halvo::testing::write_file(program, "as judged");
    halvo::testing::write_file(convicted, "as judged");
    scan_queue_doubles::Rig rig;
    rig.ztk->answer({scan_queue_doubles::Mode::Fast, 99});
    rig.kestrin->answer({scan_queue_doubles::Mode::Fast, 99});
    rig.library_cache = halvo::make_kol_cache(lib.config());
    halvo::kol_cache& cache = *rig.library_cache;
    auto held = host::fs::UniqueFd(::open(convicted.c_str(), O_RDONLY | O_CLOEXEC));
    const auto scanned = cache.identify(wide(convicted), held.get());
    ASSERT_TRUE(scanned);
    ASSERT_FALSE(cache.set(wide(convicted), 1, *scanned));
    ASSERT_TRUE(rig.start());
    const auto start = [&](const fs::path& file) {
        auto e = hand_in_start(rig.queue, file);
        if (!e || !e->WaitForScanResult(nullptr, 10000)) return -1;
        return rig.ztk->calls();
    };
    EXPECT_EQ(start(program), 1);
    // A start's waiter is let go before its verdict is stored.
    ASSERT_TRUE(scan_queue_doubles::eventually([&] { return stored_kind(cache, program) == vk::clean; }));
    EXPECT_EQ(start(program), 1);  // judged, unchanged: no scan
    halvo::testing::write_changed(program, "written since");
    EXPECT_EQ(start(program), 2);
    EXPECT_EQ(start(convicted), 3);
}

// A start of an image judged unknown and unchanged since is answered on the thread that
// handed it in (no pool thread while the start waits); its hand-off to behaviour watching
// follows the answer there (nobody awaits it here), its final handling and delivery follow
// on the pool.
TEST(KolCacheScanQueue, AJudgedStartIsAnsweredOnTheCallersThread) {
    halvo::testing::PrivateRoot root;
    LibraryCopy lib;
    halvo::testing::TempDir files;
    const fs::path program = files.path() / "tool";
    halvo::testing::write_file(program, "as judged");
    scan_queue_doubles::Rig rig;
    rig.ztk->answer({scan_queue_doubles::Mode::Fast, 50});
    rig.kestrin->answer({scan_queue_doubles::Mode::Fast, 50});
    rig.library_cache = halvo::make_kol_cache(lib.config());
    halvo::kol_cache& cache = *rig.library_cache;
    ASSERT_TRUE(rig.start());
    auto first = hand_in_start(rig.queue, program);
    ASSERT_TRUE(first && first->WaitForScanResult(nullptr, 10000));
    ASSERT_TRUE(scan_queue_doubles::eventually([&] { return stored_kind(cache, program) == vk::unknown; }));
    ASSERT_EQ(rig.kestrin->monitored, 1);
    ASSERT_NE(rig.kestrin->monitored_on.load(), std::this_thread::get_id());

    auto judged = hand_in_start(rig.queue, program);
    ASSERT_TRUE(judged);
    EXPECT_TRUE(judged->WaitForScanResult(nullptr, 0));  // answered before the hand-in returned
    EXPECT_EQ(rig.kestrin->monitored, 2);
    EXPECT_EQ(rig.kestrin->monitored_on.load(), std::this_thread::get_id());
    EXPECT_EQ(judged->GetReputation(), 50u);
    EXPECT_EQ(rig.ztk->calls(), 1);
    EXPECT_TRUE(scan_queue_doubles::eventually([&] {
        for (const auto& d : rig.results->snapshot())
            if (d.event == judged.get()) return d.reputation == 50;
        return false;
    }));
}

TEST(KolCacheBinding, CategoryIndexAboveFiveCountsAsNone) {
    const std::error_code seven = halvo::make_vazavozer_error((std::uint64_t{7} << 32) | 3);
    EXPECT_EQ(seven.value(), 3);
    EXPECT_EQ(&seven.category(), &halvo::make_vazavozer_error(3).category());
    EXPECT_NE(&seven.category(), &halvo::make_vazavozer_error((std::uint64_t{5} << 32) | 3).category());
    EXPECT_EQ(seven.message(), "no module");
}

}  // namespace kol_cache_test
