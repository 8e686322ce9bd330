// Tests that change links and addresses, or mounts, do so in a namespace of their own:
// the test binary runs one of its disabled tests again in a child under `unshare -n` (or
// `-m`), which the child's end takes down with it. The host's network and mounts are
// never touched.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace halvo::testing {

// Runs DISABLED_<suite>.<name> of this binary in new namespaces (`unshare_option`, root
// only) and expects it to pass. Skips the calling test when not root.
inline void run_in_namespace(const std::string& unshare_option, const std::string& disabled_test) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a private namespace (" << unshare_option << ")";
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    ChildProcess child({"unshare", unshare_option, "--", self, "--gtest_also_run_disabled_tests",
                        "--gtest_filter=" + disabled_test});
    const ProcessResult r = child.wait(std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

// In a new network namespace.
inline void run_in_network_namespace(const std::string& disabled_test) { run_in_namespace("--net", disabled_test); }

// In a new mount namespace, whose mounts are private: what the test mounts ends with it.
inline void run_in_mount_namespace(const std::string& disabled_test) {
    run_in_namespace("--mount", disabled_test);
}

// A shell command inside the namespace (ip link ..., ip addr ...); false when it failed.
inline bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace halvo::testing
