// The shipped library's reputation cache across real processes: a child judges two real
// files and saves the cache (slot 22), a failed save changing nothing on disk or in
// memory; the next child loads the file (slot 60), the untouched file answers from the
// cache, the one appended to since misses and its record is gone.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "reputation/engine/demo/tests/demo_support.h"
#include "reputation/engine/demo/tests/shipped_library.h"
#include "testing/testing.h"

namespace engine_demo {
namespace {

constexpr std::uint64_t kFromCache = 0x1000000;
constexpr std::uint32_t kCacheOnly = 0x1;

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool child_mode(const std::string& mode) { return env("HALVO_CACHE_CHILD") == mode; }

// A child shares the parent's root (its name cache and registry) and folder.
fs::path shared_folder() {
    if (*env("HALVO_CACHE_ROOT")) halvo::testing::set_env("HALVO_ROOT", env("HALVO_CACHE_ROOT"));
    return env("HALVO_CACHE_FOLDER");
}

// Where the saved cache file and the dumps go: the library takes only files in its data
// folder. Not named like the file the library saves by itself, which the test removes.
fs::path saved_folder() {
    fs::path folder = fs::path(env("HALVO_ROOT")) / "var/lib/halvo/saved";
    fs::create_directories(folder);
    return folder;
}
fs::path saved_file() { return saved_folder() / "saved.tmp"; }

struct Answer {
    std::uint32_t status = 0, reputation = 0;
    std::uint64_t flags = 0;
};

Answer query(Shipped& lib, const fs::path& file, std::uint32_t flags) {
    const std::u16string path = wide(file);
    const Rvn::CompactEventRecord event = file_create(path);
    Rvn::Target target;
    target.kind = 1;
    target.identifier = reinterpret_cast<std::uintptr_t>(path.c_str());
    Result* r = nullptr;
    Answer a;
    a.status = lib.provider->GetReputation(&target, &event, flags, &r);
    if (r) {
        a.reputation = r->reputation;
        a.flags = r->flags;
        r->Release();
    }
    return a;
}

std::string dump(Shipped& lib) {
    const fs::path file = saved_folder() / "state.json";
    lib.provider->DumpCacheState(wide(file).c_str());
    return halvo::testing::read_file(file);
}

// The cache dump holds the file's key under the tag ("FR": its file record).
bool holds(const std::string& state, const char* tag, const fs::path& file) {
    std::istringstream lines(state);
    const std::string key = std::string("\"Key\" : \"") + tag, name = "\\" + file.filename().string() + "\"";
    for (std::string line; std::getline(lines, line);)
        if (line.find(key) != std::string::npos && line.find(name) != std::string::npos) return true;
    return false;
}

class ShippedCacheFileIntegration : public ::testing::Test {
  protected:
    halvo::testing::ProcessResult run_child(const char* mode, const char* test) {
        halvo::testing::ChildProcess::Options options;
        options.env = {{"HALVO_CACHE_CHILD", mode},
                       {"HALVO_CACHE_ROOT", std::getenv("HALVO_ROOT")},
                       {"HALVO_CACHE_FOLDER", folder.path().string()}};
        halvo::testing::ChildProcess child(
            {fs::read_symlink("/proc/self/exe"), std::string("--gtest_filter=ShippedCacheFileChild.") + test},
            options);
        return child.wait(std::chrono::seconds(180));
    }
    halvo::testing::TempDir folder{"halvo-cache-file"};
};

TEST_F(ShippedCacheFileIntegration, SavedInOneProcessLoadedInTheNext) {
    const SignedFiles& files = signed_files();
    ASSERT_TRUE(files.error.empty()) << files.error;
    fs::copy_file(files.signed_pe, folder / "kept.exe");
    fs::copy_file(files.signed_pe, folder / "appended.exe");

    const auto stored = run_child("store", "Store");
    ASSERT_EQ(stored.exit_code, 0) << stored.out << stored.err;
    ASSERT_TRUE(fs::exists(saved_file()));

    // The file the library saves by itself when it stops goes: only slot 60 loads.
    for (const auto& e : fs::recursive_directory_iterator(std::getenv("HALVO_ROOT")))
        if (e.path().filename() == "RvnVePaths.tmp") fs::remove(e.path());
    std::ofstream(folder / "appended.exe", std::ios::app) << "appended";

    const auto loaded = run_child("load", "Load");
    EXPECT_EQ(loaded.exit_code, 0) << loaded.out << loaded.err;
}

TEST(ShippedCacheFileChild, Store) {
    if (!child_mode("store")) GTEST_SKIP() << "run by ShippedCacheFileIntegration";
    const fs::path folder = shared_folder();
    Shipped lib;
    ASSERT_NE(lib.provider, nullptr);
    ASSERT_EQ(lib.start(), std::make_pair(2u, 0u));
    // Reputations forced (slot 12): stored with the files' marks.
    for (const char* name : {"kept.exe", "appended.exe"}) {
        const std::u16string path = wide(folder / name);
        Rvn::Target target;
        target.kind = 1;
        target.identifier = reinterpret_cast<std::uintptr_t>(path.c_str());
        EXPECT_EQ(lib.provider->SetReputation(&target, 70), 0u) << name;
        const Answer a = query(lib, folder / name, kCacheOnly);
        EXPECT_EQ(a.reputation, 70u) << name;
        EXPECT_EQ(a.flags & kFromCache, kFromCache) << name;
    }
    const std::u16string file = wide(saved_file());
    ASSERT_EQ(lib.provider->SaveCache(file.c_str()), 0u);
    const std::string saved = halvo::testing::read_file(saved_file());
    const std::string before = dump(lib);
    EXPECT_TRUE(holds(before, "FR", folder / "appended.exe")) << before;

    // A full disk: the file size limit, SIGXFSZ ignored so that the write fails.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::uint32_t refused = lib.provider->SaveCache(file.c_str());
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(refused, 0xC0300020u);
    EXPECT_EQ(halvo::testing::read_file(saved_file()), saved);
    EXPECT_EQ(dump(lib), before);
    const Answer still = query(lib, folder / "kept.exe", kCacheOnly);
    EXPECT_EQ(still.reputation, 70u);
    EXPECT_EQ(still.flags & kFromCache, kFromCache);
}

TEST(ShippedCacheFileChild, Load) {
    if (!child_mode("load")) GTEST_SKIP() << "run by ShippedCacheFileIntegration";
    const fs::path folder = shared_folder();
    Shipped lib;
    ASSERT_NE(lib.provider, nullptr);
    ASSERT_EQ(lib.start(), std::make_pair(2u, 0u));
    EXPECT_EQ(query(lib, folder / "kept.exe", kCacheOnly).status, Rvn::kRepNotFound) << "nothing loaded yet";

    ASSERT_EQ(lib.provider->LoadCache(wide(saved_file()).c_str(), 1), 0u);
    const std::string loaded = dump(lib);
    EXPECT_TRUE(holds(loaded, "FR", folder / "appended.exe")) << loaded;
    const Answer kept = query(lib, folder / "kept.exe", 0);
    EXPECT_EQ(kept.status, 0u);
    EXPECT_EQ(kept.reputation, 70u);
    EXPECT_EQ(kept.flags & kFromCache, kFromCache);

    const Answer appended = query(lib, folder / "appended.exe", kCacheOnly);
    EXPECT_EQ(appended.status, Rvn::kRepNotFound);
    EXPECT_EQ(appended.flags & kFromCache, 0u);
    const std::string after = dump(lib);
    EXPECT_FALSE(holds(after, "FR", folder / "appended.exe")) << after;
    EXPECT_TRUE(holds(after, "FR", folder / "kept.exe")) << after;
}

}  // namespace
}  // namespace engine_demo
