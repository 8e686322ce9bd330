// Direct scans end to end: the staging service with the real engine on a private root,
// and a client process of root or of another user calling enqueue, enqueue_stream and
// wait_for over host/com.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "service/ComponentManager/settings_fetcher.h"
#include "service/Installer/tests/service_env.h"
#include "service/Utils/orq_config_object.h"

namespace ods_direct_scan_test {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The reputation the client printed, or -1.
long reputation_of(const std::string& out) {
    const auto at = out.find("REPUTATION=");
    return at == std::string::npos ? -1 : std::stol(out.substr(at + 11));
}

std::string client(std::vector<std::string> args, const char* as) {
    std::vector<std::string> argv{HALVO_ODS_DIRECT_CLIENT};
    if (as) argv.insert(argv.end(), {"--as", as});
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = halvo::testing::run(argv, {}, 120s);
    return r.out + r.err;
}

TEST(RootOdsDirectScanIntegration, FilesAndBuffersAreJudgedWithTheClientsRights) {
    HALVO_REQUIRE_ROOT();
    service_env::Installed env{halvo::testing::staging_install_dir()};
    env.start_bus();
    service_env::enable_text_log(env.root);
    ASSERT_EQ(halvo::load_orq_config_object(), S_OK);
    ASSERT_EQ(halvo::make_kol_settings_fetcher()->set_bool(u"amsi_memory_scan_master_enabled", true), S_OK);
    const std::string program = service_env::program();
    ASSERT_EQ(halvo::testing::run({program, "-i", program}).exit_code, 0);
    // Other users reach the class sockets and the scanned folder.
    for (auto p = env.root.run(); p != env.root.root().parent_path(); p = p.parent_path()) chmod(p.c_str(), 0755);
    fs::create_directories(env.root.run() / "com");
    chmod((env.root.run() / "com").c_str(), 01777);
    halvo::testing::ChildProcess svc({program});
    ASSERT_TRUE(service_env::wait_running()) << svc.stderr_so_far();
    ASSERT_TRUE(halvo::testing::eventually(
        [&] { return service_env::all_logs(env.root.logs()).find("Started ODS component") != std::string::npos; }, 120s))
        << service_env::all_logs(env.root.logs());

    const fs::path folder = env.root.root() / "files";
    fs::create_directories(folder);
    chmod(folder.c_str(), 0755);
    halvo::testing::write_file(folder / "eicar.txt", service_env::kEicar);
    halvo::testing::write_file(folder / "clean.txt", "nothing to see here");
    halvo::testing::write_file(folder / "root-only.txt", service_env::kEicar);
    chmod((folder / "eicar.txt").c_str(), 0644);
    chmod((folder / "clean.txt").c_str(), 0644);
    chmod((folder / "root-only.txt").c_str(), 0600);
    auto win = [](const fs::path& p) { return host::text::to_utf8(*host::trust::system_path_from_linux(p)); };
    struct Case {
        const char* file;
        const char* as;
        const char* enqueued;
        bool detected;
    } cases[] = {
        {"eicar.txt", nullptr, "ENQUEUE=0x00000000", true},
        {"clean.txt", nullptr, "ENQUEUE=0x00000000", false},
        {"eicar.txt", "65534", "ENQUEUE=0x00000000", true},
        // The user cannot open it: the service does not read it for them (ERROR_CANT_ACCESS_FILE).
        {"root-only.txt", "65534", "ENQUEUE=0x80070780", false},
        {"root-only.txt", nullptr, "ENQUEUE=0x00000000", true},
    };
    for (const auto& c : cases) {
        const std::string out = client({"scan", win(folder / c.file), "60000"}, c.as);
        SCOPED_TRACE(std::string(c.file) + " as " + (c.as ? c.as : "root") + ": " + out);
        ASSERT_NE(out.find(c.enqueued), std::string::npos);
        if (c.detected) {
            EXPECT_NE(out.find("WAIT=0x00000000"), std::string::npos);
            EXPECT_GE(reputation_of(out), 1);
            EXPECT_LE(reputation_of(out), 15);
        } else {
            const long r = reputation_of(out);
            EXPECT_TRUE(r < 1 || r > 15) << service_env::all_logs(env.root.logs());
        }
    }
    // Buffers: the test file at the start of 4 KiB, and of 3,000,000 bytes (scanned as its
    // first 1 MiB and the metadata).
    for (const char* size : {"4096", "3000000"}) {
        const std::string out = client({"stream", size, "1", "eicar"}, "65534");
        SCOPED_TRACE(std::string(size) + ": " + out);
        EXPECT_NE(out.find("WAIT=0x00000000"), std::string::npos);
        EXPECT_GE(reputation_of(out), 1);
        EXPECT_LE(reputation_of(out), 15);
    }
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(60s).exit_code, 0);
}

}  // namespace ods_direct_scan_test
