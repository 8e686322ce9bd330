/*
 * Builds scan events, converts each to an event record and compares the fields, the session lookup
 * and the text form. Object type, reaction and process id are varied, while the path, the
 * infection name and the policy come from the shared test event.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "service/results/egx_event.h"
#include "service/results/tests/results_test_support.h"

namespace egx_event_test {

using namespace results_test_support;
using halvo::scan_object_type;
using halvo::scan_reaction;

TEST(EgxEvent, TheRecordFollowsTheRequest) {
    struct Case {
        scan_object_type type;
        scan_reaction reaction;
        std::uint32_t reputation;
        std::int32_t object_type, status;
    } cases[] = {
        {scan_object_type::file, scan_reaction::ALLOW, 99, 5, 0},
        {scan_object_type::file, scan_reaction::COMPLETE_REPAIR, 70, 5, 2},
        {scan_object_type::section, scan_reaction::PARTIAL_REPAIR, 50, 5, 4},
        {scan_object_type::process, scan_reaction::BLOCK, 1, 6, 1},
        {scan_object_type::istream, scan_reaction::NONE, 15, 0, 1},
    };
    // Sections are reported with the same object type as files, and a NONE reaction gets the same
    // status as BLOCK.
    for (const Case& c : cases) {
        TestEvent e;
        // The test's own process id is certain to belong to a running process.
        e.type(c.type).pid(static_cast<std::uint32_t>(getpid())).finish(c.reaction, c.reputation);
        e.md5 = digest();
        const EGX::egx_event r(e);
        EXPECT_EQ(r.ObjectType, c.object_type);
        EXPECT_EQ(r.StatusType, c.status);
        EXPECT_EQ(r.ObjName, u"C:\\data\\evil.exe");
        EXPECT_EQ(r.ObjSub, r.ObjName);
        EXPECT_EQ(r.ObjDisplay, r.ObjName);
        EXPECT_EQ(r.InfectName, u"Eicar-Test");
        EXPECT_EQ(r.hash, kDigestText);
        EXPECT_EQ(r.Policy, u"OAS");
        EXPECT_EQ(r.DetectType, 2);
        EXPECT_EQ(r.VirusType, 1);
    }
}

TEST(EgxEvent, AGoneProcessLeavesSessionZeroAndLogsWhy) {
    LogCapture logs;
    TestEvent e;
    // This id, 2147483632, is far above the largest process id Linux hands out, so the session
    // lookup cannot find a process.
    e.pid(0x7FFFFFF0).finish(scan_reaction::BLOCK, 1);
    // Two bytes are no full MD5 digest, so the hash stays empty instead of holding a partial text.
    e.md5 = {1, 2};
    const EGX::egx_event r(e);
    EXPECT_EQ(r.SessionId, 0u);
    EXPECT_TRUE(r.hash.empty());
    EXPECT_EQ(logs.count_containing(u" Failed to get default session id"), 1);
    EXPECT_EQ(r.to_string(),
              u"[EgxEvent: [DetectType: 2][ObjectType: 5][VirusType: 1][StatusType: 1][SessionId: 0]"
              u"[ObjName: C:\\data\\evil.exe][ObjSub: C:\\data\\evil.exe][ObjDisplay: C:\\data\\evil.exe]"
              u"[InfectName: Eicar-Test][ProcessName: ][Policy: OAS]]");
    TestEvent mine;
    mine.pid(static_cast<std::uint32_t>(getpid()));
    // Clears the lines of the failed lookup, so the count below covers only the running process.
    logs.clear();
    (void)EGX::egx_event(mine);
    EXPECT_EQ(logs.count_containing(u"Got default session id = "), 1);
}

}  // namespace egx_event_test
