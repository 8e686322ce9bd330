// The scan sets, the collector over them and the background scanner over real producer
// and consumer threads, with populators of our own.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "host/process/impersonation.h"
#include "service/reputation/bgscan/tests/scanner_support.h"

namespace bgscan_test {

namespace {

// Reads until Next returns false, so the result holds the paths in the order the collector gave
// them.
std::vector<std::u16string> drain(rvn::ITokenCollector<std::u16string>& c) {
    std::vector<std::u16string> out;
    std::u16string p;
    while (c.Next(p)) out.push_back(p);
    return out;
}

}  // namespace

TEST(BgscanScanSets, APathFoundByTwoSetsIsHandedOutOnceByTheFirst) {
    sets_test::Root r;
    auto f = elf_files(r, {"one", "two", "three"});
    SixSets six;
    // f[1] is in two selected sets. Set 0 yields f[0] and f[1], then set 3 offers f[1] again,
    // which is dropped, and adds f[2]; hence the expected order one, two, three.
    six.scripts[0]->paths = {f[0], f[1]};
    six.scripts[3]->paths = {f[1], f[2]};
    six.scripts[4]->paths = {f[0]};  // not in the mask
    rvn::ScanSetList list(six.make(), rvn::kRunningProcesses | rvn::kInvokedOnStartup);
    rvn::L2blScanItems items(list, 0);
    EXPECT_EQ(drain(items), (std::vector<std::u16string>{f[0], f[1], f[2]}));
    // The path list alone could not show this: f[0] from set 4 would have been dropped as a
    // duplicate anyway. The count proves that the set outside the mask was not even walked.
    EXPECT_EQ(six.scripts[4]->populates.load(), 0);
    // The two selected sets hold 2 + 2 paths, but the total counts the shared one once.
    EXPECT_EQ(items.GetTotalItems(), 3u);
}

TEST(BgscanScanSets, EmptyListsYieldNothing) {
    // No set has a path scripted, so under either mask the first Next must end the collection. The
    // total is asked for only after that, because while a walk runs it may still be an estimate.
    for (std::uint32_t mask : {0u, 0x20u}) {
        SixSets six;
        rvn::ScanSetList list(six.make(), mask);
        rvn::L2blScanItems items(list, 0);
        std::u16string p;
        EXPECT_FALSE(items.Next(p)) << mask;
        EXPECT_EQ(items.GetTotalItems(), 0u) << mask;
    }
}

TEST(BgscanScanSets, SizeIsAnEstimateUntilEnumerationEndsAndStartsItOnce) {
    sets_test::Root r;
    KolLines log;
    auto f = elf_files(r, {"a", "b"});
    SixSets six;
    // The unfulfilled promise keeps the walk of set 0 open, so the test decides when enumeration
    // ends.
    std::promise<void> release;
    six.scripts[0]->paths = f;
    six.scripts[0]->gate = release.get_future().share();
    rvn::ScanSetList list(six.make(), rvn::kRunningProcesses);
    auto& set = *list.all()[0];
    // The first Size call starts the walk and answers with the estimate; the second must answer
    // the same without starting another walk, which the populate count at the end confirms.
    EXPECT_EQ(set.Size(), rvn::LazyInitScanSet::kPessimisticEstimate);
    EXPECT_EQ(set.Size(), rvn::LazyInitScanSet::kPessimisticEstimate);
    EXPECT_GE(log.count(u"Returning pessimistic estimate of '5000'"), 2u);
    // Paths already accepted are handed out while enumeration still runs.
    std::u16string p;
    ASSERT_TRUE(set.Next(p));
    EXPECT_EQ(p, f[0]);
    // Only now can the walk finish. The second path follows, and the third Next returns false,
    // which means that enumeration has ended and Size is exact.
    release.set_value();
    ASSERT_TRUE(set.Next(p));
    EXPECT_FALSE(set.Next(p));
    // Both paths have already been handed out, so Size counts what the set accepted and not what
    // is left in it.
    EXPECT_EQ(set.Size(), 2u);
    EXPECT_EQ(six.scripts[0]->populates.load(), 1);
}

// The total the consumer asks for starts the walks on its own, normal thread: the walks
// still run in background mode (nice 19, idle I/O).
TEST(BgscanScanSets, AWalkStartedFromANormalThreadRunsInBackgroundMode) {
    // On Linux the nice value belongs to a thread, so it is read by thread id and not by process
    // id.
    const pid_t here = static_cast<pid_t>(syscall(SYS_gettid));
    errno = 0;
    const int normal_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(here));
    // If the test thread already ran at 19, the check below would pass without the walk changing
    // anything.
    ASSERT_NE(normal_nice, 19);
    SixSets six;
    // A promise can be fulfilled only once; that suffices because one set is selected and it is
    // walked once.
    std::promise<std::pair<int, long>> mode;
    six.scripts[0]->on_populate = [&] {
        const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
        // The first argument 1 means that the id names a single thread. The I/O class sits above
        // the 13 low bits of the result: idle with level 0 is 3 << 13 = 24576, and shifting right
        // by 13 gives 3.
        mode.set_value({getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), syscall(SYS_ioprio_get, 1, tid) >> 13});
    };
    rvn::ScanSetList list(six.make(), rvn::kRunningProcesses);
    rvn::L2blScanItems items(list, 0);
    // The returned total does not matter here; the call is made to start the walks from this
    // thread.
    items.GetTotalItems();
    // Blocks until the walk has reported its mode, so the checks do not race with it.
    const auto [nice, io_class] = mode.get_future().get();
    EXPECT_EQ(nice, 19);
    EXPECT_EQ(io_class, 3);  // idle
}

TEST(BgscanScanSets, CancelKeepsWhatWasAcceptedAndACancelBeforeStartIsForgotten) {
    sets_test::Root r;
    auto f = elf_files(r, {"kept"});
    SixSets six;
    six.scripts[0]->paths = f;
    // The walk does not end by itself, so without the cancel a second Next would keep waiting.
    six.scripts[0]->until_cancelled = true;
    six.scripts[1]->paths = f;
    rvn::ScanSetList list(six.make(), rvn::kRunningProcesses);
    auto& running = *list.all()[0];
    std::u16string p;
    ASSERT_TRUE(running.Next(p));
    running.Cancel();
    // The only path was taken before the cancel, so Next has nothing left and returns instead of
    // waiting.
    EXPECT_FALSE(running.Next(p));
    EXPECT_TRUE(running.IsCancelled());

    // A second list over the same scripts. The set is reached at index 1 although the mask selects
    // a single set, so all() is indexed by the set's place and not by the selection.
    rvn::ScanSetList other(six.make(), rvn::kAppHistoryInStartMenu);
    auto& history = *other.all()[1];
    history.Cancel();
    EXPECT_TRUE(history.IsCancelled());
    // Next starts the walk, and starting it clears the earlier cancel: the path arrives and
    // IsCancelled turns false again.
    ASSERT_TRUE(history.Next(p));
    EXPECT_EQ(p, f[0]);
    EXPECT_FALSE(history.IsCancelled());
}

// Records each path the scanner hands out; `hold` keeps a call waiting until released.
struct Callback {
    // Guards paths, which the scanner's thread fills while the test thread may read them.
    std::mutex mutex;
    std::vector<std::u16string> paths;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::function<void(const std::u16string&)> during;

    static std::uint64_t call(const char16_t* path, void* context) {
        auto* self = static_cast<Callback*>(context);
        // fetch_add returns the count before the addition. A call that runs alone gets 0; a second
        // one entering meanwhile gets 1 and sets overlapped, which stays set.
        if (self->inside.fetch_add(1) != 0) self->overlapped = true;
        {
            std::lock_guard g(self->mutex);
            self->paths.emplace_back(path);
        }
        // Runs after the path is recorded and without the mutex held, so a test can block here and
        // still call seen(). The call counts as inside until this returns.
        if (self->during) self->during(path);
        --self->inside;
        return 0;
    }
    std::vector<std::u16string> seen() {
        std::lock_guard g(mutex);
        return paths;
    }
};

// Covers the return codes of a scanner that was never started, one whose start failed and one that
// ran with nothing to scan.
TEST(BgscanScanner, CodesBeforeAndAfterInitialize) {
    KolLines log;
    SixSets six;
    {
        rvn::L2blScanner scanner(six.factory());
        EXPECT_EQ(scanner.Pause(), rvn::kL2blNotReady);
        EXPECT_EQ(scanner.Resume(), rvn::kL2blNotReady);
        EXPECT_EQ(log.count(u"L2bl Background thread not yet started."), 2u);
        // Cancel has its own code for a scanner that never started, unlike Pause and Resume.
        // Waiting on such a scanner succeeds at once, since nothing runs.
        EXPECT_EQ(scanner.Cancel(), rvn::kL2blEventState);
        EXPECT_TRUE(scanner.WaitForCompletion(0));
    }
    {
        rvn::L2blScanner scanner(six.factory());
        // A start without a callback fails, yet it uses the scanner up: the next Initialize, with
        // a callback, is refused as already initialized. A new attempt needs a new scanner.
        EXPECT_EQ(scanner.Initialize(1, 0, true, nullptr, nullptr, 127, false, 0), rvn::kL2blNoCallback);
        EXPECT_EQ(scanner.Pause(), rvn::kL2blNotReady);
        EXPECT_EQ(scanner.Initialize(1, 0, true, &Callback::call, nullptr, 127, false, 0),
                  rvn::kL2blAlreadyInitialized);
    }
    {
        // Declared before the scanner so that it is destroyed after it; the scanner's threads hold
        // a pointer to it.
        Callback cb;
        rvn::L2blScanner scanner(six.factory());
        ASSERT_EQ(scanner.Initialize(7, 0, true, &Callback::call, &cb, 0, false, 0), 0u);
        EXPECT_EQ(scanner.Initialize(7, 0, true, &Callback::call, &cb, 0, false, 0), rvn::kL2blAlreadyInitialized);
        EXPECT_TRUE(scanner.WaitForCompletion(0xFFFFFFFF));
        EXPECT_EQ(scanner.GetScannedCount(), 0u);
        EXPECT_EQ(six.last_pid.load(), 7u);
        // An age of 0 days gives a threshold of 0 and not the current time.
        EXPECT_EQ(scanner.age_threshold(), 0u);
    }
}

TEST(BgscanScanner, EveryPathOnceOneAtATimeWithinTheAgeLimit) {
    sets_test::Root r;
    auto f = elf_files(r, {"p1", "p2", "p3"});
    SixSets six;
    six.scripts[0]->paths = {f[0], f[1]};
    six.scripts[5]->paths = {f[1], f[2]};
    Callback cb;
    rvn::L2blScanner scanner(six.factory());
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    ASSERT_EQ(scanner.Initialize(1, 0, true, &Callback::call, &cb, 127, false, 10), 0u);
    ASSERT_TRUE(scanner.WaitForCompletion(0xFFFFFFFF));
    // f[1] is in both sets but appears once, so three calls come from four scripted entries.
    EXPECT_EQ(cb.seen(), f);
    EXPECT_FALSE(cb.overlapped.load());
    EXPECT_EQ(scanner.GetScannedCount(), 3u);
    EXPECT_EQ(scanner.GetTotalItems(), 3u);  // no estimate: the scanned count
    // Ten days are 10 * 86400 = 864000 seconds before the start. The 5 second tolerance covers the
    // time between reading the clock here and inside Initialize.
    EXPECT_NEAR(static_cast<double>(scanner.age_threshold()), static_cast<double>(now - 10 * 86400), 5.0);
    EXPECT_EQ(scanner.Cancel(), 0u);
}

TEST(BgscanScanner, EstimateCountsSetsStillEnumeratingAs5000Each) {
    sets_test::Root r;
    auto f = elf_files(r, {"e1"});
    SixSets six;
    std::promise<void> release;
    // A shared future lets both sets wait on the same release.
    auto gate = release.get_future().share();
    // Both sets still enumerate when the first path is scanned.
    six.scripts[0]->gate = gate;
    six.scripts[1]->gate = gate;
    six.scripts[0]->paths = f;
    Callback cb;
    std::promise<std::uint64_t> estimate;
    rvn::L2blScanner scanner(six.factory());
    // Set after the scanner is built, because it captures it, and before Initialize, because from
    // then on another thread may call it.
    cb.during = [&](const std::u16string&) { estimate.set_value(scanner.GetTotalItems()); };
    ASSERT_EQ(scanner.Initialize(1, 0, true, &Callback::call, &cb, 0x03, true, 0), 0u);
    // Mask 0x03 selects two sets, and 2 * 5000 = 10000. Set 0 counts in full as an estimate even
    // though it has already delivered its path.
    EXPECT_EQ(estimate.get_future().get(), 10000u);
    release.set_value();
    ASSERT_TRUE(scanner.WaitForCompletion(0xFFFFFFFF));
    // With both walks ended the estimates give way to the real number, one path.
    EXPECT_EQ(scanner.GetTotalItems(), 1u);
}

TEST(BgscanScanner, PauseHoldsTheNextPathUntilResume) {
    sets_test::Root r;
    auto f = elf_files(r, {"q1", "q2", "q3"});
    SixSets six;
    six.scripts[0]->paths = f;
    Callback cb;
    std::atomic<bool> paused{false};
    std::atomic<bool> called_while_paused{false};
    std::promise<void> first;
    rvn::L2blScanner scanner(six.factory());
    cb.during = [&](const std::u16string& p) {
        // Tested before the pause below, so the first call sees false and only a later call made
        // during the pause can set the flag.
        if (paused) called_while_paused = true;
        if (p == f[0]) {
            // Pause is called from inside the callback, so it must return without waiting for the
            // current path to end; it takes effect at the next one.
            EXPECT_EQ(scanner.Pause(), 0u);
            paused = true;
            first.set_value();
        }
    };
    ASSERT_EQ(scanner.Initialize(1, 0, true, &Callback::call, &cb, rvn::kRunningProcesses, false, 0), 0u);
    first.get_future().wait();
    // A zero wait only polls. The scan is not complete, because two paths are still held back.
    EXPECT_FALSE(scanner.WaitForCompletion(0));
    // Cleared before Resume, or the next callback could run at once, still see it set and be
    // counted as a call during the pause.
    paused = false;
    EXPECT_EQ(scanner.Resume(), 0u);
    ASSERT_TRUE(scanner.WaitForCompletion(0xFFFFFFFF));
    EXPECT_FALSE(called_while_paused.load());
    EXPECT_EQ(cb.seen(), f);
}

TEST(BgscanScanner, CancelDuringAScanEndsBothThreadsAndNoPathFollows) {
    sets_test::Root r;
    auto f = elf_files(r, {"c1", "c2", "c3"});
    SixSets six;
    six.scripts[0]->paths = f;
    six.scripts[0]->until_cancelled = true;  // enumeration would go on
    Callback cb;
    std::promise<void> inside, release;
    auto released = release.get_future().share();
    cb.during = [&](const std::u16string& p) {
        // Only the first path is held. Going on for a later one would fulfil the inside promise
        // twice, which throws.
        if (p != f[0]) return;
        inside.set_value();
        released.wait();
    };
    rvn::L2blScanner scanner(six.factory());
    ASSERT_EQ(scanner.Initialize(1, 0, true, &Callback::call, &cb, rvn::kRunningProcesses, false, 0), 0u);
    inside.get_future().wait();
    // Cancel blocks, so it needs a thread of its own; otherwise the test could not release the
    // path that Cancel waits for.
    auto cancel = std::async(std::launch::async, [&] { return scanner.Cancel(); });
    // Cancel waits for the path being scanned.
    EXPECT_EQ(cancel.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(cancel.get(), 0u);
    EXPECT_TRUE(scanner.WaitForCompletion(0));
    // Both threads are gone: what was called is all there will be.
    auto seen = cb.seen();
    // Each path counted as scanned had its callback, and no callback ran uncounted.
    EXPECT_EQ(seen.size(), scanner.GetScannedCount());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], f[0]);
}

// A scan started by a thread acting for a user acts as that user in every thread of it:
// each set's walk and the callback, which hands the file to the scan queue (the queue
// scans it as the user who hands it in). The thread may revert right after the start.
// A scan the service starts acts as the service.
TEST(BgscanScanner, EveryThreadOfAUsersScanActsAsThatUser) {
    sets_test::Root r;
    ::chmod(r.files.path().c_str(), 0755);  // the user reaches the files
    auto f = elf_files(r, {"mine"});
    host::process::Credentials user = host::process::thread_credentials();
    // Root can take on another identity, so it uses an unprivileged one. Any other account stays
    // itself, which still differs from the -1 that stands for no impersonation.
    if (halvo::testing::is_root()) user = {65534, 65534, {}, 0};
    auto acting = [] {
        auto who = host::process::thread_impersonation();
        return who ? static_cast<long>(who->uid) : -1L;
    };
    for (const bool as_user : {true, false}) {
        SCOPED_TRACE(as_user ? "a user's scan" : "the service's scan");
        // Guards both vectors, since the walks and the callback run on the scanner's threads.
        std::mutex m;
        std::vector<long> walks, calls;
        SixSets six;
        for (auto& script : six.scripts)
            script->on_populate = [&] {
                std::lock_guard g(m);
                walks.push_back(acting());
            };
        six.scripts[0]->paths = f;
        Callback cb;
        cb.during = [&](const std::u16string&) {
            std::lock_guard g(m);
            calls.push_back(acting());
        };
        rvn::L2blScanner scanner(six.factory());
        {
            // The scope ends right after Initialize returns, before the wait. Threads that looked
            // up the identity later, instead of taking it over at the start, would report -1.
            std::optional<host::process::ImpersonationScope> scope;
            if (as_user) scope.emplace(user);
            ASSERT_TRUE(!scope || scope->active());
            ASSERT_EQ(scanner.Initialize(1, 0, true, &Callback::call, &cb, 127, false, 0), 0u);
        }
        ASSERT_TRUE(scanner.WaitForCompletion(0xFFFFFFFF));
        const long expected = as_user ? static_cast<long>(user.uid) : -1L;
        std::lock_guard g(m);
        // Parentheses make six copies, one for the walk of each set. The braces on the next line
        // make a single element, for the one file.
        EXPECT_EQ(walks, std::vector<long>(6, expected));
        EXPECT_EQ(calls, std::vector<long>{expected});
        EXPECT_EQ(cb.seen(), f);
    }
}

}  // namespace bgscan_test

namespace bgscan_test {

// The service's own sets: the running processes' images include this program, once.
TEST(BgscanScanner, TheServiceSetsFindThisRunningProgramOnce) {
    sets_test::Root r;
    Callback cb;
    // Built without a factory, so it uses the real sets instead of the scripted ones.
    rvn::L2blScanner scanner;
    ASSERT_EQ(scanner.Initialize(1, 0, true, &Callback::call, &cb, rvn::kRunningProcesses, false, 0), 0u);
    ASSERT_TRUE(scanner.WaitForCompletion(0xFFFFFFFF));
    // The link gives the path of the running binary, converted to the form in which the scanner
    // reports paths.
    const std::u16string self = sets_test::win(std::filesystem::read_symlink("/proc/self/exe"));
    auto seen = cb.seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), self), 1) << std::string(self.begin(), self.end());
    // A set drops duplicates, so equal sizes mean that no path at all was handed out twice.
    EXPECT_EQ(std::set<std::u16string>(seen.begin(), seen.end()).size(), seen.size());
}

}  // namespace bgscan_test
