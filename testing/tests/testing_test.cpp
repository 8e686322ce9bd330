/*
 * Checks the testing helpers against real processes, files and descriptors. PrivateRoot is watched
 * from inside its scope and after it, run and ChildProcess drive small commands, and FdCapture
 * takes over descriptor 2. process_ended is tried on a forked child while it runs, after it is
 * killed and after it is reaped.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/testing.h"

using namespace halvo::testing;

TEST(TestingSupport, PrivateRootSetsAndRestoresEnvironment) {
    const char* before = std::getenv("HALVO_ROOT");
    std::string seen;
    {
        PrivateRoot root;
        // Copied into a string, as the pointer from getenv may not outlive the restored
        // environment and the path is needed after the block.
        seen = std::getenv("HALVO_ROOT");
        EXPECT_EQ(seen, root.root().string());
        EXPECT_TRUE(fs::is_directory(root.run()));
        EXPECT_LT(root.run().string().size(), 40u);
    }
    EXPECT_FALSE(fs::exists(seen));
    const char* after = std::getenv("HALVO_ROOT");
    // Presence is compared, not text, since the pointer in `before` may be stale once the variable
    // has been changed.
    EXPECT_EQ(before == nullptr, after == nullptr);
}

TEST(TestingSupportIntegration, ChildProcessCapturesOutputAndExitCode) {
    auto r = run({"/bin/sh", "-c", "echo out; echo err >&2; exit 7"});
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.timed_out);

    ChildProcess::Options o;
    o.env["HALVO_PROBE"] = "42";
    o.stdin_data = "from stdin";
    auto e = run({"/bin/sh", "-c", "cat; printf ' %s' \"$HALVO_PROBE\""}, o);
    EXPECT_EQ(e.out, "from stdin 42");
}

TEST(TestingSupportIntegration, ChildProcessTimesOutAndIsKilled) {
    ChildProcess c({"/bin/sleep", "30"});
    auto r = c.wait(std::chrono::milliseconds(100));
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
}

TEST(TestingSupport, FdCaptureCollectsStderr) {
    FdCapture cap(2);
    fprintf(stderr, "captured line\n");
    EXPECT_EQ(cap.finish(), "captured line\n");
}

// A process that ended but that no one has reaped yet still answers kill(pid, 0): it
// counts as ended, and a running one does not.
TEST(TestingSupportIntegration, AnEndedProcessNotYetReapedCountsAsEnded) {
    const pid_t running = ::fork();
    ASSERT_GE(running, 0);
    if (running == 0) {
        ::pause();
        ::_exit(0);
    }
    EXPECT_FALSE(process_ended(running));
    ::kill(running, SIGKILL);
    ASSERT_TRUE(eventually([&] { return process_ended(running); }, std::chrono::seconds(10)));
    EXPECT_EQ(::kill(running, 0), 0) << "not yet reaped";
    // Reaps the child, so the last check sees a pid that is gone and no longer a zombie.
    EXPECT_TRUE(wait_child(running, std::chrono::seconds(10)).has_value());
    EXPECT_TRUE(process_ended(running));
}
