/*
 * Drives the library as its host does, through init, uninit and the function tables they lead to,
 * with the caches working on real files in temporary directories. init fills the module table,
 * create_cache from that table gives a handle with a cache table, and the handle goes into each
 * cache call until destroy_cache ends it. Results are 64-bit words with a category number in the
 * upper half and a code in the lower, 0 being success. The log function given to init outlasts the
 * test that set it, so a test that installs its own has to put the quiet one back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <exception>
#include <future>
#include <mutex>
#include <vector>
#include <new>
#include <string>

#include "host/fs/fd.h"
#include "host/fs/open.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "vazavozer/vazavozer_abi.h"
#include "vazavozer/base/error.h"
#include "vazavozer/cache/module.h"
#include "host/trust/system_path.h"
#include "testing/testing.h"

// C linkage makes these declarations match the library's entry points by their plain names. init
// returns 0 when it accepts the host and 1 when it refuses the version.
extern "C" std::int32_t init(const vazavozer_host_config* host, std::uint64_t* version_out,
                             vazavozer_module_ops* ops_out);
extern "C" std::int32_t uninit();

namespace cache_test {

namespace {

void no_log(std::uint32_t, std::uint32_t, const char*, const char*, const char16_t*, std::uint64_t) {}

// Calls init with the one version it accepts and returns the filled table by value. It checks with
// EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value. Each
// call also installs `no_log` again.
vazavozer_module_ops initialised() {
    const vazavozer_host_config host{100, 0, &no_log};
    std::uint64_t version = 0;
    vazavozer_module_ops ops{};
    EXPECT_EQ(init(&host, &version, &ops), 0);
    EXPECT_EQ(version, 1u);
    return ops;
}

// Builds a result word from its two halves, so category 5 with code 32 becomes 0x500000020, and
// collects the text through the callback. The callback gets the string as its context and appends
// by length, so it needs no terminator.
std::string message(const vazavozer_module_ops& ops, std::uint64_t category, std::uint32_t code) {
    const vazavozer_result r = (category << 32) | code;
    std::string text;
    ops.error_message(&r, &text, [](void* c, const char* t, std::uint64_t n) {
        static_cast<std::string*>(c)->append(t, static_cast<std::size_t>(n));
    });
    return text;
}

}  // namespace

TEST(ModuleEntry, InitTakesHostVersion100Only) {
    for (std::uint32_t v : {99u, 101u, 0u}) {
        const vazavozer_host_config host{v, 0, &no_log};
        // A marker: a refused init must leave both the version and the table as they were.
        std::uint64_t version = 77;
        vazavozer_module_ops ops{};
        EXPECT_EQ(init(&host, &version, &ops), 1) << v;
        EXPECT_EQ(version, 77u);
        EXPECT_EQ(ops.create_cache, nullptr);
    }
    // The library is loaded into the service and unloaded again: it installs no
    // process-wide runtime handler that would be left pointing into it.
    const auto terminate = std::get_terminate();
    const auto new_handler = std::get_new_handler();
    const vazavozer_module_ops ops = initialised();
    EXPECT_NE(ops.create_cache, nullptr);
    EXPECT_EQ(uninit(), 0);
    // The table was copied out, so it can still be called after uninit; a null handle counts as
    // success.
    EXPECT_EQ(ops.destroy_cache(nullptr), 0u);
    EXPECT_EQ(std::get_terminate(), terminate);
    EXPECT_EQ(std::get_new_handler(), new_handler);
}

TEST(ModuleEntry, KindsMapToStoredValuesAndBack) {
    // Only kinds 1 and 2 have a stored value of their own; others, negative ones included, become
    // unknown.
    const std::pair<std::int32_t, nqa::cache_rep> set[] = {
        {1, nqa::cache_rep::trusted_dll}, {2, nqa::cache_rep::dirty}, {0, nqa::cache_rep::unknown},
        {3, nqa::cache_rep::unknown},     {-1, nqa::cache_rep::unknown}};
    for (auto [kind, rep] : set) EXPECT_EQ(vazavozer::rep_of_kind(kind), rep) << kind;
    // The way back is many to one: stored values 1, 2 and 16 all read as kind 1, and 512 as kind
    // 2. Raw numbers are cast so that a value such as 3 can be tried too; like the other values
    // listed, it reads as 0.
    const std::pair<std::uint16_t, std::uint32_t> get[] = {{1, 1},   {2, 1},    {16, 1},   {512, 2},
                                                           {256, 0}, {1024, 0}, {2048, 0}, {3, 0}};
    for (auto [rep, kind] : get) EXPECT_EQ(vazavozer::kind_of_rep(static_cast<nqa::cache_rep>(rep)), kind) << rep;
}

TEST(ModuleEntry, ResultWordsCarryCodeAndCategoryNumber) {
    struct word_case {
        std::error_code error;
        std::uint64_t word;
    };
    // The upper half is the category's number and the lower the error's value: system error 5 is
    // 0x200000005. Generic and system errors keep separate numbers, so equal codes from the two
    // stay distinct.
    const word_case cases[] = {
        // A success is 0 in both halves, whatever category it came in.
        {std::error_code(0, std::system_category()), 0},
        {std::error_code(0, std::generic_category()), 0},
        {std::error_code(4, std::generic_category()), (1ull << 32) | 4},
        {std::error_code(5, std::system_category()), (2ull << 32) | 5},
        {std::make_error_code(std::io_errc::stream), (3ull << 32) | 1},
        {std::make_error_code(std::future_errc::no_state), (4ull << 32) | static_cast<int>(std::future_errc::no_state)},
        {keelbase::v1::make_win32_error(32), (5ull << 32) | 32},
        {make_error_code(nqa::cache_error::not_cached), 6},  // a category of the library's own: 0
    };
    for (const word_case& c : cases) EXPECT_EQ(vazavozer::encode(c.error), c.word) << c.error.message();
}

TEST(ModuleEntry, TextsOfResults) {
    const vazavozer_module_ops ops = initialised();
    // Indexed by category number; 0 and the unassigned 6 and 7 share one name.
    const char* names[] = {"none", "generic", "system", "iostream", "future", "win32", "none", "none"};
    for (std::uint64_t n = 0; n < 8; ++n) {
        const vazavozer_result r = (n << 32) | 1;
        EXPECT_STREQ(ops.category_name(&r), names[n]) << n;
    }
    // Category 0 reads through the generic category: code 6 is not "file was not cached".
    EXPECT_EQ(message(ops, 0, 6), std::generic_category().message(6));
    EXPECT_EQ(message(ops, 7, 6), std::generic_category().message(6));
    EXPECT_EQ(message(ops, 3, 1), "iostream stream error");
    // Literal texts pin both number and wording here, instead of taking them from the standard
    // library the test is built with.
    EXPECT_EQ(message(ops, 4, 1), "broken promise");
    EXPECT_EQ(message(ops, 4, 4), "no state");
    EXPECT_EQ(message(ops, 5, 32), keelbase::v1::windows_category().message(32));
    // The wording of system errors depends on the platform, so only its presence is checked.
    EXPECT_FALSE(message(ops, 2, 5).empty());
}

// A cache made through the tables, on real files; an erase is not undone by the set the
// store still had queued, and reads no file by name (the host erases at every close after
// writing).
TEST(ModuleEntry, ACacheThroughItsTables) {
    namespace fs = std::filesystem;
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir;
    const auto wide = [](const fs::path& p) { return host::trust::system_path_from_linux(p).value(); };
    const auto terminate = std::get_terminate();
    const vazavozer_module_ops ops = initialised();
    const std::u16string store = wide(dir.path() / "store") + u"\\cache";
    // No identity table is asked for: a null pointer and size 0.
    const vazavozer_cache_params params{store.c_str(), 0, 0};
    void* handle = nullptr;
    vazavozer_cache_ops cache{};
    ASSERT_EQ(ops.create_cache(&handle, &cache, &params), 0u);
    ASSERT_NE(handle, nullptr);

    const fs::path file = dir.path() / "judged";
    halvo::testing::write_file(file, "judged");
    const std::u16string path = wide(file);
    // The key only points into `path`, which must stay alive and unchanged while the key is used.
    // Its length counts UTF-16 units.
    const vazavozer_cache_key key{path.data(), path.size()};
    // How the store's worker interleaves with these calls varies from run to run; repeating the
    // round gives a queued set more chances to arrive after its erase.
    for (int round = 0; round < 20; ++round) {
        // A successful set is 0 in both halves.
        ASSERT_EQ(cache.set(handle, &key, 1), 0u);
        // Filled with markers, to tell the fields that get writes from the one it leaves alone.
        vazavozer_cache_entry entry{7, 0xEEEEEEEE, 0};
        ASSERT_EQ(cache.get(handle, &key, 0, &entry), 0u);
        EXPECT_EQ(entry.kind, vazavozer_kind::trusted);
        EXPECT_EQ(entry.unused, 0xEEEEEEEEu);  // not written
        EXPECT_GT(entry.expires_ms, 0u);
        // Read right before the erase, because opens made by the set and the get must not count.
        const auto opens = host::fs::opens_by_name();
        ASSERT_EQ(cache.erase(handle, &key), 0u);
        EXPECT_EQ(host::fs::opens_by_name(), opens);  // not read to be forgotten
        vazavozer_cache_entry untouched{9, 0, 0};
        // 6 is not_cached in category 0, the category for the library's own errors. A miss leaves
        // the caller's entry as it was, so the 9 stays.
        EXPECT_EQ(cache.get(handle, &key, 0, &untouched), 6u) << round;
        EXPECT_EQ(untouched.kind, 9u);
    }
    // This last verdict is not erased, so the store still has an entry when it is destroyed.
    ASSERT_EQ(cache.set(handle, &key, 2), 0u);
    vazavozer_cache_entry entry{};
    ASSERT_EQ(cache.get(handle, &key, 0, &entry), 0u);
    EXPECT_EQ(entry.kind, vazavozer_kind::dirty);
    EXPECT_EQ(ops.destroy_cache(handle), 0u);
    EXPECT_TRUE(fs::exists(dir.path() / "store" / "cache"));  // flushed at stop
    EXPECT_EQ(std::get_terminate(), terminate);  // its worker thread left none behind either
}

// A look-up by the identity the host took from its descriptor: found for that file as it
// was, not for the file written since; a host whose table has two slots gets two.
TEST(ModuleEntry, ALookUpByTheIdentityTheHostHolds) {
    namespace fs = std::filesystem;
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir;
    const auto wide = [](const fs::path& p) { return host::trust::system_path_from_linux(p).value(); };
    const vazavozer_module_ops ops = initialised();
    const std::u16string store = wide(dir.path() / "store") + u"\\cache";
    // The third pointer is a marker that is compared and never called; it shows whether
    // create_cache wrote to that slot.
    const vazavozer_identity_ops unset{nullptr, nullptr, reinterpret_cast<decltype(unset.get_identified)>(1)};
    vazavozer_identity_ops two_slots = unset;
    // A table given with size 0 stands for a host that knows two slots, so the library must not
    // write past the second.
    const vazavozer_cache_params old_host{store.c_str(), &two_slots, 0};
    void* handle = nullptr;
    vazavozer_cache_ops cache{};
    ASSERT_EQ(ops.create_cache(&handle, &cache, &old_host), 0u);
    EXPECT_NE(two_slots.set_identified, nullptr);
    EXPECT_EQ(two_slots.get_identified, unset.get_identified);  // room for two: the third untouched
    EXPECT_EQ(ops.destroy_cache(handle), 0u);

    vazavozer_identity_ops identity{};
    // The stated size covers the whole table, which is what lets the library fill the third slot.
    const vazavozer_cache_params params{store.c_str(), &identity, sizeof identity};
    // The first cache on this store path was destroyed above, so two caches never use the same
    // store at once.
    ASSERT_EQ(ops.create_cache(&handle, &cache, &params), 0u);
    ASSERT_NE(identity.get_identified, nullptr);
    const fs::path file = dir.path() / "judged";
    halvo::testing::write_file(file, "judged");
    const std::u16string path = wide(file);
    const vazavozer_cache_key key{path.data(), path.size()};
    const host::fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    vazavozer_file_identity scanned{};
    ASSERT_EQ(identity.identify(handle, &key, fd.get(), &scanned), 0u);
    // The verdict is stored for the identity taken from the descriptor, and the look-up below
    // passes that same identity, so it must hit.
    ASSERT_EQ(identity.set_identified(handle, &key, 1, &scanned), 0u);
    vazavozer_cache_entry entry{};
    ASSERT_EQ(identity.get_identified(handle, &key, &scanned, &entry), 0u);
    EXPECT_EQ(entry.kind, vazavozer_kind::trusted);
    halvo::testing::write_changed(file, "written since");
    // Opened after the write, so identify describes the new content; the verdict stored for
    // `scanned` must not answer for it.
    const host::fs::UniqueFd again(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    vazavozer_file_identity now{};
    ASSERT_EQ(identity.identify(handle, &key, again.get(), &now), 0u);
    vazavozer_cache_entry missed{9, 0, 0};
    EXPECT_NE(identity.get_identified(handle, &key, &now, &missed), 0u);  // a miss
    EXPECT_EQ(missed.kind, 9u);
    vazavozer_file_identity malformed = scanned;
    // The rest is a copy of an identity that was accepted above; with a volume length of 65 the
    // call must return an error.
    malformed.volume_length = 65;
    EXPECT_NE(identity.get_identified(handle, &key, &malformed, &entry), 0u);
    EXPECT_EQ(ops.destroy_cache(handle), 0u);
}

// What the library wrote at the failure level (4) and above.
std::mutex g_lines_mutex;
// Guarded by g_lines_mutex, since the library has a worker thread that may log while the test
// thread runs.
std::vector<std::u16string> g_failure_lines;
// Lower levels are more severe, so levels 0 to 4 are kept and higher ones dropped. The text is
// copied by its length into a string of the test's own.
void record_failures(std::uint32_t level, std::uint32_t, const char*, const char*, const char16_t* text,
                     std::uint64_t length) {
    if (level > 4) return;
    std::lock_guard l(g_lines_mutex);
    g_failure_lines.emplace_back(text, static_cast<std::size_t>(length));
}

TEST(ModuleEntry, ErasesAtEveryCloseAfterWritingLogNoFailure) {
    namespace fs = std::filesystem;
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir;
    const auto wide = [](const fs::path& p) { return host::trust::system_path_from_linux(p).value(); };
    // init is called directly here, because the helper would install the quiet log function
    // instead.
    const vazavozer_host_config host{100, 0, &record_failures};
    std::uint64_t version = 0;
    vazavozer_module_ops ops{};
    ASSERT_EQ(init(&host, &version, &ops), 0);
    const std::u16string store = wide(dir.path() / "store") + u"\\cache";
    const vazavozer_cache_params params{store.c_str(), 0, 0};
    void* handle = nullptr;
    vazavozer_cache_ops cache{};
    ASSERT_EQ(ops.create_cache(&handle, &cache, &params), 0u);

    const fs::path judged = dir.path() / "judged", never = dir.path() / "never_judged", gone = dir.path() / "gone";
    for (const auto& f : {judged, never, gone}) halvo::testing::write_file(f, "content");
    const std::u16string judged_path = wide(judged), never_path = wide(never), gone_path = wide(gone);
    const vazavozer_cache_key judged_key{judged_path.data(), judged_path.size()};
    // Only this file gets a verdict. The erases below thus meet a cached file, one that was never
    // judged and one that no longer exists, and all three must return 0.
    ASSERT_EQ(cache.set(handle, &judged_key, 1), 0u);
    fs::remove(gone);  // a temporary file, closed and deleted before the erase comes
    {
        // Lines logged during set-up are dropped, so only the erases and what follows them can
        // fail the test.
        std::lock_guard l(g_lines_mutex);
        g_failure_lines.clear();
    }
    for (const auto* p : {&judged_path, &never_path, &gone_path}) {
        const vazavozer_cache_key key{p->data(), p->size()};
        EXPECT_EQ(cache.erase(handle, &key), 0u);
    }
    vazavozer_cache_entry entry{};
    EXPECT_EQ(cache.get(handle, &judged_key, 0, &entry), 6u);  // forgotten
    // Destroyed before the lines are read, so failures logged while the store stops are counted
    // too.
    EXPECT_EQ(ops.destroy_cache(handle), 0u);
    // Has to come before the lock: record_failures takes the same mutex, which is not recursive,
    // so a line logged to it from this thread with the lock held would deadlock.
    initialised();  // the quiet log function again, for the tests after this one
    std::lock_guard l(g_lines_mutex);
    // Each recorded line becomes a failure of its own, with its text in the test's output.
    for (const auto& line : g_failure_lines) ADD_FAILURE() << host::text::to_utf8(line);
}

}  // namespace cache_test
