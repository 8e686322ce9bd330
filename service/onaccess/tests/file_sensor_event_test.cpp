/*
 * Checks how a file sensor event is filled, either from a fake sensor event or from a path for the
 * service's own requests, and how it then carries scan results to a waiter. Init comes first in
 * each test, and its return value says whether the event was accepted. After that, results are
 * added, a final result signals the completion event, and waits end by result, time-out or
 * shutdown. Several tests look at the process's real descriptors through /proc, so they depend on
 * Linux.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "host/sync/sync.h"
#include "service/onaccess/file_sensor_event.h"
#include "service/onaccess/tests/onaccess_test_support.h"

namespace file_sensor_event_test {

using halvo::PyxFileSensorEvent;
using halvo::scan_object_type;
using onaccess_test_support::FakeSensorEvent;
using onaccess_test_support::LogCapture;

TEST(FileSensorEvent, SensorObjectTypesMapOrAreRefused) {
    // Only 1, 4 and 6 map to a type. The gaps between them and the out-of-range 77 must all be
    // refused, not rounded to a neighbour.
    const std::pair<std::uint32_t, scan_object_type> cases[] = {
        {1, scan_object_type::file},      {4, scan_object_type::process}, {6, scan_object_type::section},
        {2, scan_object_type::none},      {3, scan_object_type::none},    {5, scan_object_type::none},
        {77, scan_object_type::none},
    };
    for (auto [raw, expected] : cases) {
        LogCapture logs;
        FakeSensorEvent s;
        s.type = raw;
        PyxFileSensorEvent e;
        EXPECT_EQ(e.Init(&s, nullptr, true), expected != scan_object_type::none) << raw;
        // Holds after a refused Init as well: the type then reads as none.
        EXPECT_EQ(e.GetObjectType(), expected);
        if (expected == scan_object_type::none) {
            EXPECT_EQ(logs.count_containing(u"Unsupported object type object=C:\\data\\a.exe, type="), 1);
        }
    }
}

TEST(FileSensorEvent, SensorInitCopiesIdentityAndRecord) {
    FakeSensorEvent s;
    s.initiator = 0xFFFFFFFFu;
    // Too wide for 32 bits: the process id reads as 0, while GetObjectProcessValue keeps the full
    // number. The initiator's all-ones value also reads as 0.
    s.object_value = 0x1'FFFFFFFFull;
    s.related = {GUID{9, 9, 9, {}}, GUID{8, 8, 8, {}}};
    s.has_attribute = true;
    int marker = 0;
    PyxFileSensorEvent e;
    ASSERT_TRUE(e.Init(&s, &marker, false));
    EXPECT_EQ(e.GetInitiatorProcessId(), 0u);
    EXPECT_EQ(e.GetObjectProcessId(), 0u);
    EXPECT_EQ(e.GetObjectProcessValue(), 0x1'FFFFFFFFull);
    EXPECT_EQ(e.GetSensorContext(), &marker);
    EXPECT_TRUE(e.HasRule(s.rule));
    EXPECT_TRUE(e.HasRule(GUID{8, 8, 8, {}}));
    // Differs from a related rule in the first field only, so a match on the remaining fields
    // isn't enough.
    EXPECT_FALSE(e.HasRule(GUID{7, 8, 8, {}}));
    EXPECT_EQ(std::u16string(e.GetCommandLine()), u"p.exe /x");
    const auto* info = e.GetEventInfo();
    EXPECT_EQ(info->size, 96u);
    EXPECT_EQ(info->from_sensor, 1u);
    EXPECT_EQ(info->further1, 0u);  // not blocking
    EXPECT_EQ(info->further3_again, 0x44u);
    EXPECT_EQ(info->object_path, e.GetObjectPath());

    LogCapture logs;
    // A missing process and a missing command line weigh differently: without the process Init
    // fails, without the command line it succeeds and logs.
    s.command_ok = false;
    s.has_process = false;
    PyxFileSensorEvent refused;
    EXPECT_FALSE(refused.Init(&s, nullptr, true));
    EXPECT_EQ(logs.count_containing(u"process=null"), 1);
    s.has_process = true;
    PyxFileSensorEvent no_command;
    EXPECT_TRUE(no_command.Init(&s, nullptr, true));
    // Null, not an empty string, so a caller must test it before building a string from it.
    EXPECT_EQ(no_command.GetCommandLine(), nullptr);
    EXPECT_EQ(logs.count(u"Couldn't get command line for process 'C:\\data\\a.exe'"), 1);
}

// The pid that a pidfd names now (its fdinfo), -2 when there is none.
long pidfd_names(int pidfd) {
    // The fixed prefix has 18 characters and an int needs at most 11, so 64 is ample.
    char name[64];
    std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", pidfd);
    std::ifstream in(name);
    // Accepts only a line that begins with "Pid:", so "NSpid:" doesn't match; strtol skips the
    // blank after the colon. If the file can't be opened, the loop never runs and -2 is returned,
    // which differs from the -1 the kernel shows for a process that has ended.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Pid:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
    return -2;
}

TEST(FileSensorEvent, ProcessEventHoldsThePidfdTheSensorTook) {
    const int own = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    ASSERT_GE(own, 0);
    // A descriptor is held only when three things come together: type 4, a non-zero pid and a
    // descriptor from the sensor. Each of the last three rows takes away one of them.
    const struct {
        const char* name;
        std::uint32_t type;
        std::uint64_t object_pid;
        int sensor_fd;
        bool held;
    } cases[] = {
        {"process event", 4, static_cast<std::uint64_t>(::getpid()), own, true},
        {"process event without one", 4, static_cast<std::uint64_t>(::getpid()), -1, false},
        {"file event", 1, static_cast<std::uint64_t>(::getpid()), own, false},
        {"process event without a pid", 4, 0, own, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSensorEvent s;
        s.type = c.type;
        s.object_value = c.object_pid;
        s.process_fd = c.sensor_fd;
        PyxFileSensorEvent e;
        ASSERT_TRUE(e.Init(&s, nullptr, true));
        const int held = e.GetObjectProcessDescriptor();
        if (!c.held) {
            EXPECT_EQ(held, -1);
            continue;
        }
        // Its own duplicate, which outlives the sensor's descriptor.
        ASSERT_GE(held, 0);
        // A different number that names the same process shows a real duplicate, not the sensor's
        // descriptor passed through. The test keeps using its own one for later rows and closes it
        // itself at the end.
        EXPECT_NE(held, own);
        EXPECT_EQ(pidfd_names(held), static_cast<long>(::getpid()));
    }
    ::close(own);
}

TEST(FileSensorEvent, OwnRequestUsesServiceIdentity) {
    PyxFileSensorEvent e;
    // No sensor is involved here, so the process path and the initiator id come from the service
    // itself, and the raw type is that of a file.
    ASSERT_TRUE(e.Init(u"C:\\x\\y.dll", 0));
    EXPECT_FALSE(e.IsBlocking());
    EXPECT_EQ(std::u16string(e.GetProcessPath()), u"VyrAVSvc.exe");
    EXPECT_EQ(e.GetEventInfo()->initiator_pid, GetCurrentProcessId());
    EXPECT_EQ(e.GetEventInfo()->raw_object_type, 1u);
    EXPECT_EQ(e.GetObjectType(), scan_object_type::file);
}

TEST(FileSensorEvent, IsDriverComparesFourCharactersFromLastDot) {
    // "drv.system" counts because its first four characters from the dot are ".sys", and case is
    // ignored. "drv.sy" is too short, and in "C:\a.sys\b.txt" the last dot starts ".txt".
    const std::pair<const char16_t*, bool> cases[] = {
        {u"C:\\w\\drv.sys", true}, {u"C:\\w\\drv.SYS", true},  {u"C:\\w\\drv.system", true},
        {u"C:\\w\\drv.sy", false}, {u"C:\\w\\drv", false},     {u"", false},
        {u"C:\\a.sys\\b.txt", false},
    };
    for (auto [path, driver] : cases) {
        PyxFileSensorEvent e;
        ASSERT_TRUE(e.Init(path, 1));
        // Narrows each character for the failure message; the paths are plain ASCII, so nothing is
        // lost.
        EXPECT_EQ(e.IsDriver(), driver) << std::string(path, path + std::char_traits<char16_t>::length(path));
    }
}

TEST(FileSensorEvent, ResultsCountersAndCompletion) {
    LogCapture logs;
    PyxFileSensorEvent e;
    ASSERT_TRUE(e.Init(u"C:\\f.exe", 1));
    // Names no scanner, so it adds nothing to the count and isn't stored.
    halvo::ScanResult empty;
    EXPECT_EQ(e.AddScanResult(empty), 0u);
    EXPECT_TRUE(e.GetScanResults().empty());
    halvo::ScanResult two;
    // Two bits are set, so this single result counts as two: the count follows the scanner bits,
    // not the number of calls.
    two.scanners = 0b1010;
    EXPECT_EQ(e.AddScanResult(two), 2u);
    EXPECT_EQ(e.GetResultCount(), 2u);

    // One scan started and one completed leaves 0 outstanding, which is what SetScanCompleted
    // returns.
    e.SetScansStarted(1);
    EXPECT_EQ(e.SetScanCompleted(), 0);

    EXPECT_FALSE(e.WaitForScanResult(nullptr, 0));
    EXPECT_EQ(logs.count_containing(u"timed out"), 0);  // a poll is silent
    // The same wait with a time above zero does log when it runs out, with the milliseconds in the
    // text.
    EXPECT_FALSE(e.WaitForScanResult(nullptr, 5));
    EXPECT_EQ(logs.count(u"Wait for scan result timed out (5 ms)"), 1);

    halvo::ScanResult final_result;
    final_result.reputation = 3;
    final_result.detection_name = u"Eicar";
    e.OnFinalScanResult(final_result);
    EXPECT_TRUE(e.WaitForScanResult(nullptr, 0));
    EXPECT_TRUE(e.WaitForScanResult(nullptr, 0));  // stays signalled
    EXPECT_TRUE(e.IsInfected());
    EXPECT_EQ(e.GetThreatName(), u"Eicar");
    EXPECT_TRUE(e.ResetScanEvent());
    // The reset took back the signal that two waits had left in place, so the poll fails again.
    EXPECT_FALSE(e.WaitForScanResult(nullptr, 0));

    // Manual-reset and signalled from the start. The completion event was just reset, so only the
    // shutdown handle can end this wait, and it does so with false well before the 1000 ms.
    HANDLE shutdown = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_FALSE(e.WaitForScanResult(shutdown, 1000));
    EXPECT_EQ(logs.count(u"Shutdown detected; exiting..."), 1);
    CloseHandle(shutdown);
}

// The descriptors this process holds now.
std::size_t open_descriptors() {
    // The iterator holds a descriptor of its own while it counts. Each call includes it, so two
    // counts can still be compared.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A request's completion event outlives it for the next request (no event made and closed
// per access), and serves it unsignalled.
TEST(FileSensorEvent, AnEndedRequestsCompletionEventServesTheNextUnsignalled) {
    {
        // Its scope ends before the first count, so the event it leaves behind is still signalled
        // and already part of that count.
        PyxFileSensorEvent ended;
        ASSERT_TRUE(ended.Init(u"C:\f.exe", 1));
        ended.OnFinalScanResult(halvo::ScanResult{});
        ASSERT_TRUE(ended.WaitForScanResult(nullptr, 0));
    }
    const std::size_t before = open_descriptors();
    PyxFileSensorEvent next;
    ASSERT_TRUE(next.Init(u"C:\g.exe", 1));
    // An equal count means that Init opened no further descriptor and took the one left over.
    EXPECT_EQ(open_descriptors(), before);
    // Fails if the earlier request's signal were carried over: a waiter would then return before
    // this request has a result.
    EXPECT_FALSE(next.WaitForScanResult(nullptr, 0));
    next.OnFinalScanResult(halvo::ScanResult{});
    EXPECT_TRUE(next.WaitForScanResult(nullptr, 0));
}

}  // namespace file_sensor_event_test
