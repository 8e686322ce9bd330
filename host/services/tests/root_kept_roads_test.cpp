// Programs root runs and libraries a root process loads from a path that a service record,
// a setting or a registration names: from a "halvo-admin" member's folder they never run
// or load (the refusal logged, the caller going on), from root's folders they do.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/loader/loader.h"
#include "host/log/log.h"
#include "host/process/launch.h"
#include "host/services/services.h"
#include "host/sync/sync.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "testing/host_log_lines.h"
#include "testing/testing.h"

namespace root_kept_roads_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFixtures = HALVO_LOADER_FIXTURES;
const char* const kLibraries[] = {"libLoaderFixture.so", "libLoaderFixture.so.sig", "libLoaderFixtureDep.so",
                                  "libLoaderFixtureDep.so.sig"};

std::u16string wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

using Log = halvo::testing::HostLogLines;

// The probe program: notes that it ran in `marker`.
std::string probe(const fs::path& marker) { return "#!/bin/sh\necho ran > '" + marker.string() + "'\n"; }

// What each road does with the file in `folder`: the Win32 code of its refusal, 0 when it ran
// or loaded.
using Road = std::function<DWORD(const fs::path& folder)>;

DWORD start_service(const fs::path& folder) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = CreateServiceW(scm, u"Probe", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, wide(folder / "prog").c_str(), nullptr,
                                 nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(s, nullptr) << GetLastError();
    // The probe ends at once: a start that ran it fails as one that ended.
    DWORD e = StartServiceW(s, 0, nullptr) ? 0 : GetLastError();
    if (e != ERROR_ACCESS_DISABLED_BY_POLICY) e = 0;
    DeleteService(s);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
    return e;
}

DWORD create_process(const fs::path& folder) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::u16string line = u"\"" + wide(folder / "prog") + u"\" /kolupdate";
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return GetLastError();
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}

DWORD load_library(const fs::path& folder) {
    HMODULE h = LoadLibraryW(wide(folder / "LoaderFixture.dll").c_str());
    if (!h) return GetLastError();
    FreeLibrary(h);
    return 0;
}

// A folder of the member's (uid 65534, in "halvo-admin" in a private mount namespace),
// filled by the member: the probe and copies of the signed libraries.
void fill_as_member(const fs::path& folder, const fs::path& marker) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    auto status = halvo::testing::run_with_admin_group([&] {
        group* g = ::getgrnam("halvo-admin");
        if (!g) return 101;
        const gid_t groups[] = {g->gr_gid};
        if (::setgroups(1, groups) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            return 102;
        halvo::testing::write_file(folder / "prog", probe(marker));
        if (::chmod((folder / "prog").c_str(), 0755) != 0) return 103;
        std::error_code ec;
        for (const char* f : kLibraries)
            if (!fs::copy_file(kFixtures / f, folder / f, ec)) return 104;
        return 0;
    });
    ASSERT_EQ(status, 0);
}

void fill_as_root(const fs::path& folder, const fs::path& marker) {
    halvo::testing::write_file(folder / "prog", probe(marker));
    ASSERT_EQ(::chmod((folder / "prog").c_str(), 0755), 0);
    for (const char* f : kLibraries) fs::copy_file(kFixtures / f, folder / f);
}

TEST(RootKeptRoadsRoot, AMembersProgramOrLibraryNeverRunsAsRootRootsDoes) {
    HALVO_REQUIRE_ROOT();
    halvo::testing::PrivateRoot root;
    struct Case {
        const char* road;
        Road take;
        const char* component;  // of the refusal's log line
        bool runs;              // whether it runs a program (a library leaves no marker)
    } cases[] = {
        {"a service record's image path", start_service, "services", true},
        {"a program a setting names (updater, agent, installer step)", create_process, "process", true},
        {"a library a registration names (class server, module)", load_library, "loader", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        halvo::testing::TempDir kept("roads");
        ::chmod(kept.path().c_str(), 0755);
        for (bool member : {true, false}) {
            SCOPED_TRACE(member ? "the member's folder" : "root's folder");
            const fs::path folder = kept / (member ? "member" : "root");
            const fs::path marker = kept / (member ? "member-ran" : "root-ran");
            fs::create_directory(folder);
            ::chmod(folder.c_str(), 0755);
            if (member) ASSERT_NO_FATAL_FAILURE(fill_as_member(folder, marker));
            else ASSERT_NO_FATAL_FAILURE(fill_as_root(folder, marker));
            Log log;
            const DWORD e = c.take(folder);
            if (member) {
                EXPECT_EQ(e, ERROR_ACCESS_DISABLED_BY_POLICY);
                EXPECT_TRUE(log.has(std::string(c.component) + ": ", "may be changed by others than root"));
                EXPECT_FALSE(fs::exists(marker));
            } else {
                EXPECT_EQ(e, 0u);
                if (c.runs) EXPECT_EQ(halvo::testing::read_file(marker), "ran\n");
            }
        }
    }
}

}  // namespace root_kept_roads_test
