/*
 * Loads the utility library through the host loader, attaches it to this program's services and
 * calls its exports by name, as a binder would. Effects are checked from the other side: task
 * records are read back by the scheduler's own parser, standby is driven by posted power events,
 * and the administrator check runs in forked children under other user and group ids.
 */
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>
#include <string>

#include "host/loader/loader.h"
#include "host/os/power.h"
#include "host/os/power_source.h"
#include "host/platform/scheduler.h"
#include "host/qvutil/services.h"
#include "host/registry/registry.h"
#include "host/sync/sync.h"
#include "testing/testing.h"

namespace qvutil_test {

using host::qvutil::QVTASKINFO;

// The library loaded through the loader and attached to this program, as the service
// binds it.
class QvUtil : public ::testing::Test {
protected:
    void SetUp() override {
        lib_ = host::loader::load_library(HALVO_QVUTIL_LIBRARY);
        ASSERT_NE(lib_.module, nullptr);
        auto attach = get<QvUtilAttachFn>("QvUtilAttach");
        ASSERT_NE(attach, nullptr);
        // A null table is refused, and the library can still be attached afterwards.
        EXPECT_EQ(attach(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        ASSERT_EQ(attach(&host::qvutil::program_services()), 0u);
    }
    template <typename F>
    F get(const char* name) {
        // Null when the library has no export of that name. The cast is unchecked, so the type
        // asked for must match the export's signature.
        return reinterpret_cast<F>(GetProcAddress(lib_.module, name));
    }
    // Writes the key's default value, the one QvModulePathFromCLSIDW reads. The size is in bytes
    // and includes the terminator.
    static void set_text(HKEY root, const std::u16string& key, const std::u16string& text) {
        ASSERT_EQ(RegSetKeyValueW(root, key.c_str(), nullptr, REG_SZ, text.c_str(),
                                  static_cast<DWORD>((text.size() + 1) * 2)),
                  ERROR_SUCCESS);
    }
    halvo::testing::PrivateRoot root_;
    host::loader::LoadResult lib_;
};

TEST_F(QvUtil, OffersOnlyWhatItImplements) {
    for (const char* name : {"QvModulePathFromCLSIDW", "QvCreateTask", "QvDeleteTask", "QvBeginCSMonitor",
                             "QvEndCSMonitor", "IsCSModeOn", "QvBeginFSMonitor", "QvEndFSMonitor", "QvIsFullScreen"})
        EXPECT_NE(get<void*>(name), nullptr) << name;
    EXPECT_NE(get<void*>("QvIsNTAdmin"), nullptr);
    // Absent names must give null, since that is how a binder learns that an export is not
    // offered.
    for (const char* name : {"QvCreateProcessW", "QvGetMachineID", "IsCSModeOn2"})
        EXPECT_EQ(get<void*>(name), nullptr) << name;
}

TEST_F(QvUtil, TheModulePathOfAClassComesFromItsServerKey) {
    auto path_of = get<QvModulePathFromCLSIDWFn>("QvModulePathFromCLSIDW");
    const std::u16string clsid = u"{C98F04D7-CD30-4bb0-B7D7-8DD7448520F2}";
    WCHAR buffer[520] = {};
    EXPECT_EQ(path_of(clsid.c_str(), buffer, sizeof buffer), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // With only LocalServer32 present, the search passes over the missing QvLocalServer32 and
    // still finds a path.
    set_text(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid + u"\\LocalServer32", u"C:\\old\\VyrAVSvc");
    EXPECT_EQ(path_of(clsid.c_str(), buffer, sizeof buffer), 0u);
    EXPECT_EQ(std::u16string(buffer), u"C:\\old\\VyrAVSvc");
    // Now both keys exist, and the answer must change to the preferred one.
    set_text(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid + u"\\QvLocalServer32", u"C:\\opt\\halvo\\VyrAVSvc");
    EXPECT_EQ(path_of(clsid.c_str(), buffer, sizeof buffer), 0u);
    EXPECT_EQ(std::u16string(buffer), u"C:\\opt\\halvo\\VyrAVSvc");
    // 8 bytes hold 4 characters, but this path needs 22 with its terminator. The error also shows
    // that the search does not fall back to the older LocalServer32 path.
    EXPECT_EQ(path_of(clsid.c_str(), buffer, 8), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

// The restart scan's task as the scan settings object makes it: the platform's scheduler
// reads the record back.
TEST_F(QvUtil, TasksAreTheSchedulersProtectedRecords) {
    auto create = get<QvCreateTaskFn>("QvCreateTask");
    auto remove = get<QvDeleteTaskFn>("QvDeleteTask");
    // Zeroed fields matter here: TaskTrigType stays 0, the one trigger type for which QvCreateTask
    // stores TaskParams.
    QVTASKINFO info{};
    info.size = sizeof info;
    info.TaskType = 1;
    info.TaskTrigger = u"C:\\opt\\halvo\\VyrAVSvc";
    info.TaskParams = u"/StartRestartScan";
    info.TaskEventName = u"Orq_{B5D61497-597B-4bbc-9C97-45B3A427D23B}";
    info.TaskBatteryWise = 1;
    info.RunInUserContext = 1;
    info.PresetCategory = u"Orq";
    info.PresetId = 1;
    ASSERT_TRUE(create(u"orq_odsrestarttask", &info));
    const std::u16string key = std::u16string(host::platform::kSchedulerKey) + u"\\orq_odsrestarttask";
    // Gives the parser raw stored values by name, or nothing for a missing one. The first read
    // gets type and size, the second the bytes.
    auto value = [&](std::u16string_view name) -> std::optional<host::platform::StoredValue> {
        host::platform::StoredValue v;
        DWORD size = 0;
        const std::u16string n(name);
        // Any type is accepted because the values are stored as protected binary blocks, whatever
        // they hold; undoing the protection is left to parse_task.
        if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), n.c_str(), RRF_RT_ANY, &v.type, nullptr, &size) !=
            ERROR_SUCCESS)
            return std::nullopt;
        v.data.resize(size);
        RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), n.c_str(), RRF_RT_ANY, &v.type, v.data.data(), &size);
        return v;
    };
    std::string why;
    auto task = host::platform::parse_task(u"orq_odsrestarttask", value, why);
    ASSERT_TRUE(task) << why;
    EXPECT_EQ(task->type, 1u);
    EXPECT_EQ(task->trigger, u"C:\\opt\\halvo\\VyrAVSvc");
    EXPECT_EQ(task->params, u"/StartRestartScan");
    // Names the scheduler's key cannot hold, records without a program: refused.
    EXPECT_FALSE(create(u"a\\b", &info));
    // An empty trigger is refused just like a null one, and before any key is created.
    info.TaskTrigger = u"";
    EXPECT_FALSE(create(u"empty", &info));
    EXPECT_TRUE(remove(u"orq_odsrestarttask"));
    // Deleting the task takes its values along with the key.
    EXPECT_FALSE(value(u"TaskType"));
    EXPECT_TRUE(remove(u"orq_odsrestarttask"));  // already gone
}

TEST_F(QvUtil, ConnectedStandbyFollowsSleepToIdle) {
    halvo::testing::TempDir temp{"qvutil-standby"};
    // Points the power source at a bus that does not exist, so that the machine's own suspend
    // events cannot disturb the test. This comes before the monitor begins.
    host::os::set_power_bus_path((temp / "no-bus").string());
    host::os::set_mem_sleep_file(temp / "mem_sleep");
    // The brackets mark the selected sleep mode, as in the kernel's file; with s2idle selected, a
    // suspend counts as connected standby.
    halvo::testing::write_file(temp / "mem_sleep", "[s2idle] deep\n");
    HANDLE on = nullptr, off = nullptr;
    void* cookie = nullptr;
    ASSERT_TRUE(get<QvBeginCSMonitorFn>("QvBeginCSMonitor")(&on, &off, &cookie));
    auto is_on = get<IsCSModeOnFn>("IsCSModeOn");
    // The events tell of changes: nothing has changed yet, so a waiter on them sleeps.
    const HANDLE both[] = {on, off};
    // A zero timeout only polls: WAIT_TIMEOUT means that neither event is set.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(is_on(nullptr));
    host::os::post_power_event(PBT_APMSUSPEND);
    // The change may be delivered from another thread, hence the long timeout. A successful wait
    // also resets the event, which the poll below relies on.
    EXPECT_EQ(WaitForSingleObject(on, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(is_on(nullptr));
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the change was taken";
    host::os::post_power_event(PBT_APMRESUMEAUTOMATIC);
    EXPECT_EQ(WaitForSingleObject(off, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_FALSE(is_on(nullptr));
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // The monitor ends before the overrides it runs with are withdrawn.
    get<QvEndCSMonitorFn>("QvEndCSMonitor")(cookie);
    // These overrides outlive the fixture, so they are cleared for the tests that follow.
    host::os::set_mem_sleep_file({});
    host::os::set_power_bus_path("");
}

TEST_F(QvUtil, AFullScreenPeriodBeginsOnlyWhenATestStartsOne) {
    HANDLE fs = get<QvBeginFSMonitorFn>("QvBeginFSMonitor")(u"{BA0F8151-5BCB-4356-A0DF-794FE23CE98A}");
    ASSERT_NE(fs, nullptr);
    auto is_full = get<QvIsFullScreenFn>("QvIsFullScreen");
    EXPECT_FALSE(is_full());
    EXPECT_EQ(WaitForSingleObject(fs, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    auto set = get<HalvoQvUtilSetFullScreenFn>("HalvoQvUtilSetFullScreen");
    set(TRUE);
    // No waiting time is needed, because the setter signals the events before it returns.
    EXPECT_EQ(WaitForSingleObject(fs, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(is_full());
    set(FALSE);
    // The flag drops when the period ends; the event tells only of beginnings.
    EXPECT_FALSE(is_full());
    get<QvEndFSMonitorFn>("QvEndFSMonitor")(fs);
}

}  // namespace qvutil_test

namespace qvutil_test {

// QvIsNTAdmin in a child that runs as `uid`/`gid` with `groups`, where /etc/group also names
// "halvo-admin" (gid 4711) in a private mount namespace: exit status full × 2 + protected,
// 100 when the child could not be set up.
int nt_admin_as(QvIsNTAdminFn is_admin, uid_t uid, gid_t gid, std::vector<gid_t> groups, const std::filesystem::path& group_file) {
    // The child inherits the loaded and attached library, so `is_admin` is valid there too. It
    // leaves through _exit, which skips the test framework's exit handlers and the parent's
    // destructors.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The order is essential. Mounts are made private first, so the bind over /etc/group stays
        // in the child's namespace. Groups and gid change before the uid, because a process that
        // has given up root may no longer change them.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(group_file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 ||
            ::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(100);
        // Starts as TRUE, so a 0 in the exit status shows that the call really cleared it.
        BOOL protected_admin = TRUE;
        const BOOL full = is_admin(&protected_admin);
        ::_exit((full ? 2 : 0) + (protected_admin ? 1 : 0));
    }
    auto status = halvo::testing::wait_child(pid, std::chrono::seconds(30));
    // A child that timed out or died from a signal gives -1, which matches no expected result,
    // just as 100 does not.
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Gives the tests that need root a suite name of their own.
class QvUtilRoot : public QvUtil {};

TEST_F(QvUtilRoot, NtAdminIsRootAndProtectedAdminAnotherAdminMember) {
    // Private mounts and changes of identity in the children need root.
    HALVO_REQUIRE_ROOT();
    halvo::testing::TempDir temp("qvutil-groups");
    halvo::testing::write_file(temp / "group", halvo::testing::group_file_with_admin());
    auto is_admin = get<QvIsNTAdminFn>("QvIsNTAdmin");
    ASSERT_NE(is_admin, nullptr);
    // `expected` is full × 2 + protected: 2 for root, 1 for a filtered administrator, 0 for
    // neither. A 3 would claim both at once, which no case allows.
    struct Case {
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        int expected;
    } cases[] = {
        {0, 0, {0}, 2},             // root: full, not protected
        {1234, 1234, {4711}, 1},    // a member through a supplementary group: protected only
        {1234, 4711, {}, 1},        // through the primary group
        {1234, 1234, {4242}, 0},    // anyone else: neither
    };
    for (const auto& c : cases) EXPECT_EQ(nt_admin_as(is_admin, c.uid, c.gid, c.groups, temp / "group"), c.expected) << c.uid;
    BOOL protected_admin = TRUE;
    EXPECT_TRUE(is_admin(&protected_admin));  // this process is root
    EXPECT_FALSE(protected_admin);
    // The out parameter is optional, and leaving it out does not change the result.
    EXPECT_TRUE(is_admin(nullptr));
}

}  // namespace qvutil_test
