// Several processes on one store: concurrent writers, a writer killed mid-write, and
// change notification across processes.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "host/process/ioprio.h"
#include "host/registry/registry.h"
#include "host/registry/store.h"
#include "host/text/utf.h"
#include "testing/testing.h"

namespace registry_process_test {

using halvo::testing::ChildProcess;
namespace fs = std::filesystem;

// Runs a helper program as further processes against one store folder and checks from this
// process, through handles of its own, what they did to it. The fixture opens the store first; a
// test then passes its path to the children, whose output tells it how far they have come and
// whose exit tells how they ended. Values are compared with blob(), which must give the same bytes
// as the helper's function of that name. The tests cover writers side by side, a writer killed,
// the I/O class of a waiting writer and a notification caused elsewhere.
fs::path child_program() { return halvo::testing::test_binary_dir() / "registry_test_child"; }

std::vector<BYTE> blob(unsigned i, std::size_t n) {
    std::vector<BYTE> b(n);
    for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<BYTE>((i * 131 + k * 7) & 0xFF);
    // The bytes depend on both i and k: value 1 starts 131, 138, 145 and value 2 starts 6 (262 &
    // 0xFF). A mixed-up, shifted or torn value therefore fails the comparison.
    return b;
}

class RegistryIntegration : public ::testing::Test {
protected:
    halvo::testing::TempDir dir_;
    fs::path path_ = dir_.path() / "store";
    std::string map_ = std::to_string(256 * 1024);  // small, so that every process grows it
    // The members build on one another in this order: the folder, the path in it, then the store.
    // They go in reverse, so this reference to the store is dropped before the folder is removed.
    std::shared_ptr<host::registry::Store> store_ = host::registry::open_store(path_, {256 * 1024, ""});
    host::registry::Caller me_ = host::registry::Caller::current();

    HKEY open(const std::u16string& path) {
        HKEY h = nullptr;
        // On failure the test is marked failed but goes on, and the caller gets null. A handle
        // that was opened is the caller's to close.
        EXPECT_EQ(host::registry::open_key_as(store_, me_, HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
        return h;
    }
};

TEST_F(RegistryIntegration, TwoProcessesWriteTheSameKeyWithoutLoss) {
    // Two children with 300 blobs of 4096 bytes write about 2.4 MB into a map that starts at 256
    // KiB, so growing it under concurrent writers is part of the test.
    constexpr unsigned kEach = 300;
    ChildProcess a({child_program(), "write", path_, "SOFTWARE\\Shared", "a", std::to_string(kEach), map_});
    ChildProcess b({child_program(), "write", path_, "SOFTWARE\\Shared", "b", std::to_string(kEach), map_});
    // Meanwhile this process reads: the count of values only ever grows.
    DWORD last = 0;
    bool shrank = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((a.running() || b.running()) && std::chrono::steady_clock::now() < deadline) {
        HKEY k = nullptr;
        // The key does not exist until one of the children has made it, so a failed open is
        // skipped and not counted as an error.
        if (host::registry::open_key_as(store_, me_, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", KEY_READ, &k) == ERROR_SUCCESS) {
            DWORD n = 0;
            ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr,
                                       nullptr, nullptr),
                      ERROR_SUCCESS);
            shrank = shrank || n < last;
            last = n;
            RegCloseKey(k);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto ra = a.wait(std::chrono::seconds(60)), rb = b.wait(std::chrono::seconds(60));
    EXPECT_EQ(ra.exit_code, 0) << ra.out << ra.err;
    EXPECT_EQ(rb.exit_code, 0) << rb.out << rb.err;
    EXPECT_EQ(ra.out, "done\n");
    EXPECT_EQ(rb.out, "done\n");
    EXPECT_FALSE(shrank);

    HKEY k = open(u"SOFTWARE\\Shared");
    for (const char* prefix : {"a", "b"}) {
        for (unsigned i = 0; i < kEach; ++i) {
            std::u16string name = host::text::to_utf16(prefix + std::to_string(i));
            // No value written equals ~0u, so a call that reports success without filling v is
            // caught by the comparison.
            DWORD v = ~0u, size = sizeof v;
            ASSERT_EQ(RegGetValueW(k, nullptr, name.c_str(), RRF_RT_REG_DWORD, nullptr, &v, &size), ERROR_SUCCESS) << prefix << i;
            EXPECT_EQ(v, i);
            std::vector<BYTE> got(4096);
            size = 4096;
            ASSERT_EQ(RegQueryValueExW(k, (name + u".bin").c_str(), nullptr, nullptr, got.data(), &size), ERROR_SUCCESS);
            EXPECT_EQ(got, blob(i, 4096));
        }
    }
    RegCloseKey(k);
    EXPECT_EQ(host::registry::verify_store(*store_), std::vector<std::string>{});
}

TEST_F(RegistryIntegration, WriterKilledMidWriteLeavesTheStoreConsistent) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Waits for 15, 25, then 35, so the kill comes at a different depth in each round. The
        // rounds share one store, and each new child starts again at v0 over the values of the
        // last.
        unsigned want = 15 + 10 * static_cast<unsigned>(round);
        ChildProcess c({child_program(), "loop", path_, "SOFTWARE\\Loop", map_});
        ASSERT_TRUE(c.wait_for_output("\n" + std::to_string(want) + "\n", std::chrono::seconds(60))) << c.stderr_so_far();
        // SIGKILL cannot be handled, so the child gets no chance to abort a transaction or release
        // a lock.
        c.signal(SIGKILL);
        auto r = c.wait(std::chrono::seconds(10));
        EXPECT_EQ(r.signal, SIGKILL);
        // Every value the child reported committed is there, whole.
        std::istringstream lines(r.out.substr(0, r.out.rfind('\n') + 1));  // whole lines only
        // A line cut short by the kill is dropped above: "36\n37\n3" leaves 37 as the last value
        // reported.
        unsigned last = 0;
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) last = static_cast<unsigned>(std::stoul(line));
        ASSERT_GE(last, want);
        EXPECT_EQ(host::registry::verify_store(*store_), std::vector<std::string>{});
        HKEY k = open(u"SOFTWARE\\Loop");
        for (unsigned i = 0; i <= last; ++i) {
            std::vector<BYTE> got(16384);
            DWORD size = 16384;
            std::u16string name = host::text::to_utf16("v" + std::to_string(i));
            ASSERT_EQ(RegQueryValueExW(k, name.c_str(), nullptr, nullptr, got.data(), &size), ERROR_SUCCESS) << i;
            ASSERT_EQ(got, blob(i, 16384)) << i;
        }
        // And the store still takes writes: the dead writer left no lock behind.
        DWORD v = static_cast<DWORD>(round);
        EXPECT_EQ(RegSetValueExW(k, u"after", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v), ERROR_SUCCESS);
        RegCloseKey(k);
    }
}

// A thread in the idle I/O class (background mode) writes in the best effort class: the
// write holds the writer lock that every process of the store waits for until its sync
// ends, and an idle class sync waits behind all other I/O. Its class comes back after.
TEST_F(RegistryIntegration, AWriterInTheIdleIoClassHoldsTheLockInTheBestEffortClass) {
    namespace io = host::process::ioprio;
    HKEY k = open(u"");
    const fs::path release = dir_.path() / "release";
    ChildProcess holder({child_program(), "hold", path_, release});
    ASSERT_TRUE(holder.wait_for_output("held", std::chrono::seconds(30))) << holder.stdout_so_far();
    std::atomic<pid_t> tid{0};
    std::atomic<long> after{-1};
    std::atomic<LSTATUS> written{-1};
    std::thread writer([&] {
        ASSERT_TRUE(io::set(io::value(io::kClassIdle)));
        // The thread id is published after the idle class is set. Published earlier, the thread's
        // initial class could be taken for the one the write switches to.
        tid = ::gettid();
        DWORD v = 1;
        written = RegSetValueExW(k, u"background", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
        after = io::get();
    });
    // The write waits for the holder's lock; meanwhile its class is the one it commits in.
    const bool best_effort = halvo::testing::eventually([&] {
        const long now = tid ? io::get(tid) : -1;
        return now >= 0 && io::class_of(now) == io::kClassBestEffort;
    });
    // Releasing the holder comes before the checks and the join, so the writer can finish even
    // when the class was wrong.
    halvo::testing::write_file(release, "");
    writer.join();
    EXPECT_TRUE(best_effort) << "the write waited in the idle class";
    EXPECT_EQ(written.load(), ERROR_SUCCESS);
    EXPECT_EQ(io::class_of(after), io::kClassIdle);
    EXPECT_EQ(holder.wait().exit_code, 0);
    RegCloseKey(k);
}

TEST_F(RegistryIntegration, NotificationCrossesProcesses) {
    HKEY k = open(u"");
    HKEY watched = nullptr;
    ASSERT_EQ(RegCreateKeyExW(k, u"SOFTWARE\\Watched", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &watched, nullptr),
              ERROR_SUCCESS);
    // The callback sets this from the watcher thread, hence the atomic.
    std::atomic<bool> fired{false};
    // The child writes under Watched\Deep, so the subtree flag is what makes the change match.
    ASSERT_EQ(host::registry::notify_change(watched, true, REG_NOTIFY_CHANGE_LAST_SET, [&] { fired = true; }), ERROR_SUCCESS);
    auto r = halvo::testing::run({child_program(), "write", path_, "SOFTWARE\\Watched\\Deep", "x", "1", map_},
                                 {}, std::chrono::seconds(30));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // Checked before the handle is closed, because closing it runs the callback too.
    EXPECT_TRUE(halvo::testing::eventually([&] { return fired.load(); }, std::chrono::seconds(10)));
    RegCloseKey(watched);
    RegCloseKey(k);
}

}  // namespace registry_process_test
