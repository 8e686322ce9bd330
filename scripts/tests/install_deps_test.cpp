// scripts/install-deps installing the on-access daemon the benchmarks start themselves:
// the package's services must not start from the install, and the machine's own
// policy-rc.d (or its absence) must be as it was afterwards. Run in a mount namespace of
// its own with a tmpfs over /usr/sbin and /run, and apt-get, dpkg-query and systemctl
// replaced by stand-ins on PATH that record what they saw.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "testing/testing.h"

namespace install_deps_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Case {
    const char* name;
    bool daemon_missing;            // dpkg-query reports clamav-daemon not installed
    const char* machine_policy;     // the machine's own /usr/sbin/policy-rc.d, nullptr: none
    bool systemd;                   // /run/systemd/system exists
    const char* policy_at_install;  // what apt-get saw policy-rc.d answer: "101", "0", "none"
    const char* policy_after;       // policy-rc.d after the script: its text, "none"
    bool disabled;                  // systemctl asked to disable the daemon's units
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RootInstallDeps : public ::testing::TestWithParam<Case> {};

TEST_P(RootInstallDeps, TheDaemonsServicesDoNotStartAndTheMachinesPolicyIsKept) {
    HALVO_REQUIRE_ROOT();
    const Case& c = GetParam();
    halvo::testing::TempDir dir("install-deps");
    const fs::path bin = dir / "bin", log = dir / "log";
    fs::create_directories(bin);
    halvo::testing::write_file(log, "");
    const auto script = [&](const char* name, const std::string& body) {
        halvo::testing::write_file(bin / name, "#!/bin/bash\n" + body);
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    script("dpkg-query", c.daemon_missing ? "[[ \"$*\" == *clamav-daemon* ]] && exit 1\nprintf 'install ok installed'\n"
                                          : "[[ \"$*\" == *ninja-build* ]] && exit 1\nprintf 'install ok installed'\n");
    script("apt-get",
           "[[ \"$1\" == install ]] || exit 0\n"
           "if [[ -x /usr/sbin/policy-rc.d ]]; then /usr/sbin/policy-rc.d clamav-daemon start; "
           "echo \"policy $?\" >>'" + log.string() + "'; else echo 'policy none' >>'" + log.string() + "'; fi\n");
    script("systemctl", "echo \"systemctl $*\" >>'" + log.string() + "'\n");

    std::string setup = "mount -t tmpfs tmpfs /usr/sbin && mount -t tmpfs tmpfs /run && ";
    if (c.machine_policy)
        setup += "printf '%s' '" + std::string(c.machine_policy) + "' >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d && ";
    if (c.systemd) setup += "mkdir -p /run/systemd/system && ";
    setup += "PATH='" + bin.string() + "':$PATH bash '" HALVO_SOURCE_DIR "/scripts/install-deps' && "
             "if [ -e /usr/sbin/policy-rc.d ]; then cat /usr/sbin/policy-rc.d; else printf none; fi";
    const auto r = halvo::testing::run(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", setup}, {}, 60s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.policy_after);

    const std::string said = halvo::testing::read_file(log);
    EXPECT_NE(said.find(std::string("policy ") + c.policy_at_install), std::string::npos) << said;
    EXPECT_EQ(said.find("systemctl disable --now clamav-daemon.service") != std::string::npos, c.disabled) << said;
}

constexpr char kAllow[] = "#!/bin/sh\nexit 0\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RootInstallDeps,
    ::testing::Values(
        // No policy of the machine's: one denying every start while apt-get runs, gone after.
        Case{"DaemonNewNoPolicy", true, nullptr, false, "101", "none", false},
        // The machine's own policy is the one apt-get sees, and stays.
        Case{"DaemonNewMachinePolicy", true, kAllow, false, "0", kAllow, false},
        // Where systemd runs, the units the install enabled are disabled and stopped.
        Case{"DaemonNewSystemd", true, nullptr, true, "101", "none", true},
        // The daemon already there: the script leaves policies and services alone.
        Case{"DaemonThere", false, nullptr, true, "none", "none", false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace install_deps_test
