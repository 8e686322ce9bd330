// The engine scanner object's own logic against a scripted engine: record mappings,
// context-id lists and the TRV3 switch, trust evaluation, bad signatures, quarantine
// records, cancellation, and the API front's lock rules.
#include <thread>

#include <gtest/gtest.h>

#include "host/text/utf.h"
#include "service/Utils/event_dispatcher.h"
#include "service/engine/engine_api.h"
#include "service/engine/quarantine.h"
#include "service/engine/tests/engine_fake.h"
#include "service/onaccess/file_sensor_event.h"
#include "testing/testing.h"

namespace engine_scanner_tests {

using namespace std::chrono_literals;
using engine_fake::FakeEngine;
using engine_fake::MemorySettings;
using halvo::AVScanner;

// What a test needs to run an AVScanner on the scripted engine. The scanner from make() is not
// initialised yet, since some tests look at it before that. Declare the harness before the scanner
// so that the fake outlives it.
struct Harness {
    FakeEngine fake;
    // Shared with the scanner, so a test can change a setting after the scanner was built.
    std::shared_ptr<MemorySettings> settings = std::make_shared<MemorySettings>();
    std::unique_ptr<AVScanner> make() {
        AVScanner::dependencies d;
        d.engine = FakeEngine::table();
        d.settings = settings;
        d.subscriber = [] { return std::shared_ptr<halvo::IMessageBusSubscriber>(); };
        return std::make_unique<AVScanner>(std::move(d));
    }
};

// Builds the identity a message claims. The uid and the flags are set apart, so a test can name an
// administrator who is not root.
host::bus::SenderIdentity sender(std::uint32_t uid, std::uint16_t flags) {
    host::bus::SenderIdentity s;
    s.layout = host::bus::kIdentityLayout;
    s.uid = uid;
    s.flags = flags;
    return s;
}

// Each row gives the engine's final result and the action, status and prescan mark it must become.
// Several results share a pair: deleted and moved both read 4 and 1. Values without a meaning,
// such as 14 or 0xFFFFFFFF, give action 1 and status 7, so they do not read as clean, which is 1
// and 1.
TEST(EngineRecordMapping, FinalResultsMapToActionAndStatus) {
    struct Case {
        std::uint32_t value, action, status, prescan;
        std::u16string name;
    };
    const Case cases[] = {
        {0, 1, 6, 0, u"AVF_RESULT_NOTSCANNED"},  {1, 1, 1, 0, u"AVF_RESULT_CLEAN"},
        {2, 1, 1, 0, u"AVF_RESULT_INFECTED"},    {3, 5, 1, 0, u"AVF_RESULT_REPAIRED"},
        {4, 6, 5, 0, u"AVF_RESULT_REPAIRFAILED"}, {5, 4, 1, 0, u"AVF_RESULT_DELETED"},
        {7, 4, 1, 0, u"AVF_RESULT_MOVED"},       {9, 6, 3, 0, u"AVF_RESULT_NOPERMISSION"},
        {10, 1, 1, 0, u"AVF_RESULT_NOTFOUND"},   {11, 1, 4, 0, u"AVF_RESULT_SHARINGVIOLATION"},
        {12, 7, 2, 1, u"AVF_RESULT_PRESCANNEEDED"}, {13, 7, 2, 0, u"AVF_RESULT_DELETEONREBOOT"},
        {14, 1, 7, 0, u"Unknown"},               {15, 1, 7, 0, u"Unknown"},
        {16, 7, 2, 0, u"AVF_RESULT_PENDING_DELETE"}, {17, 1, 7, 0, u"Unknown"},
        {0xFFFFFFFF, 1, 7, 0, u"Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // A fresh zeroed record for each row, so a prescan mark set by result 12 cannot carry over
        // into result 13.
        AmAvDetectionInfo r{};
        RIRidudaScan::map_final_result(c.value, r);
        EXPECT_EQ(r.action_state, c.action);
        EXPECT_EQ(r.final_status, c.status);
        EXPECT_EQ(r.prescan_needed, c.prescan);
        EXPECT_EQ(std::u16string(RIRidudaScan::final_result_name(c.value)), c.name);
    }
}

// The detect code gives the detect type and the virus type the malware type, but the two also
// interact. Virus type 9 becomes 900 with reputation 50 under detect code 2, yet reputation 1
// under code 8. Detect code 7 overrides virus type 1 and gives 106 with reputation 99. The
// unlisted code 42 is treated like 6.
TEST(EngineRecordMapping, DetectionsMapByVirusTypeThenDetectType) {
    struct Case {
        std::uint32_t detect;
        std::int32_t virus;
        std::uint32_t detect_type, malware, reputation;
    };
    const Case cases[] = {
        {2, 1, 1, 1, 1},     {2, 2, 1, 12, 1},   {2, 10, 1, 12, 1},  {2, 14, 1, 6, 1},  {2, 0, 1, 0, 1},
        {2, 9, 1, 900, 50},  {8, 9, 1, 900, 1},  {3, 1, 2, 1, 15},   {5, 1, 4, 1, 15},  {7, 1, 0, 106, 99},
        {0, 1, 0, 1, 1},     {6, 1, 5, 1, 50},   {42, 1, 5, 1, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.detect << "/" << c.virus);
        AV_Detection d{};
        d.virus_name = u"Halvo.Test";
        d.virus_type = c.virus;
        GUID backup;
        // A repeated byte fills the whole id, so the comparison below notices a copy that stops
        // short.
        std::memset(&backup, 7, sizeof backup);
        AmAvDetectionInfo r{};
        RIRidudaScan::map_detection(c.detect, &d, -5, &r, &backup);
        EXPECT_EQ(r.detect_type, c.detect_type);
        EXPECT_EQ(r.malware_type, c.malware);
        EXPECT_EQ(r.reputation, c.reputation);
        EXPECT_EQ(r.event_value, -5);
        EXPECT_EQ(std::memcmp(&r.backup_id, &backup, sizeof backup), 0);
        EXPECT_EQ(std::u16string(r.detection_name), u"Halvo.Test");
    }
    RIRidudaScan::map_detection(2, nullptr, 0, nullptr, nullptr);  // no record: logged, nothing written
}

TEST(EngineRecordMapping, LongVirusNamesAreCutSafely) {
    // The name field has 256 units, the last one for the terminator. After 254 letters only one
    // unit is left, and the first half of the pair would fill it. The cut must drop the whole pair
    // and keep 254 units, as half a pair is not valid UTF-16.
    std::u16string name(254, u'a');
    name += u"\U0001F600";  // a pair across the 255th unit
    name += std::u16string(40, u'b');
    AV_Detection d{};
    d.virus_name = name.c_str();
    d.virus_type = 1;
    AmAvDetectionInfo r{};
    RIRidudaScan::map_detection(2, &d, 0, &r, nullptr);
    EXPECT_EQ(std::u16string(r.detection_name), std::u16string(254, u'a'));
    EXPECT_EQ(r.detection_name[255], 0);
}

// The scan queue takes a flat record. The fields are set by hand here, so that each slot of the
// converted record can be traced back without an engine.
TEST(EngineRecordMapping, RecordConvertsForTheScanQueue) {
    AmAvDetectionInfo info{};
    info.detect_type = 1;
    info.malware_type = 12;
    info.action_state = 4;
    // sizeof takes in the terminator, so the name ends properly inside the fixed array.
    std::memcpy(info.detection_name, u"PUA.X", sizeof(u"PUA.X"));
    info.engine_major = 1;
    info.content_minor = 7;
    info.reputation = 1;
    info.final_status = 1;
    std::memset(&info.backup_id, 0x11, sizeof(GUID));
    info.trv3_detections.push_back({u"PUA.X", "ID-1", 42});
    auto r = halvo::to_engine_scan_record(info);
    EXPECT_EQ(r.lead[1], 1u);
    EXPECT_EQ(r.lead[2], 12u);
    EXPECT_EQ(r.lead[3], 4u);
    EXPECT_EQ(r.name, u"PUA.X");
    EXPECT_EQ(r.info[0], 1u);
    EXPECT_EQ(r.info[3], 7u);
    EXPECT_EQ(r.info[7], 1u);
    EXPECT_EQ(r.info[8], 1u);
    // The backup id travels as raw bytes, and its first byte stands at the start of extra.
    EXPECT_EQ(r.extra[0], 0x11);
    ASSERT_EQ(r.trv3.size(), 1u);
    // The content id is UTF-8 in the scanner's record and UTF-16 in the queue's.
    EXPECT_EQ(r.trv3[0].content_id, u"ID-1");
    halvo::ScanResult result;
    result.merge_engine_detection(r);
    EXPECT_TRUE(result.is_infected()) << "an engine detection convicts through its reputation";
}

// Trust comes from the flags, and the predicate matters for one of them. Flag 0x400 gives trust
// and trusted installer. Flag 0x40 gives trust, and installer only if the predicate denies the
// file; adding 0x100 takes installer away, and adding 0x80000000 grants it even when the predicate
// says yes. The bit 0x80000000 alone gives nothing.
TEST(EngineTrust, FlagsDecideTrustAndTrustedInstaller) {
    struct Case {
        std::uint32_t flags;
        bool msft, trusted, installer;
    };
    const Case cases[] = {
        {0x400, false, true, true},         {0x40, false, true, true},          {0x140, false, true, false},
        {0x40, true, true, false},          {0x80000040u, true, true, true},    {0x200000, false, true, false},
        {0x80000000u, false, false, false}, {0, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        int asked = 0;
        // The count checks that the predicate is asked at most once for each evaluation.
        auto r = RIRidudaScan::evaluate_trust(u"C:\\a.exe", AVO_FILE, c.flags, [&](const std::u16string&) {
            ++asked;
            return c.msft;
        });
        EXPECT_EQ(r.trusted, c.trusted);
        EXPECT_EQ(r.trusted_installer, c.installer);
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_LE(asked, 1);
    }
    // The predicate is empty here, so a registry object must be turned away without calling it.
    auto registry = RIRidudaScan::evaluate_trust(u"x", AVO_REGISTRY64, 0x400, {});
    EXPECT_FALSE(registry.trusted) << "only files are trusted";
    EXPECT_EQ(RIRidudaScan::trust_flags_text(0x1000040), u"white_file | oas_off");
    EXPECT_EQ(RIRidudaScan::trust_flags_text(0), u"");
}

TEST(EngineTrust, NoTrustIsSuccessOtherCodesAreErrorsAndTheIndirectScanScansFirst) {
    Harness h;
    auto s = h.make();
    ASSERT_FALSE(s->initialize({}));
    // The fake's starting answer to a trust question means "no trust". It comes back as a success
    // with an untrusted value.
    auto none = s->trust_scan_file_direct(u"C:\\a.exe", -1);
    EXPECT_TRUE(none.ok());
    EXPECT_FALSE(none.value.trusted);

    // Error 0 with a flag that grants trust makes the fake vouch for the file from here on.
    h.fake.trust_error = 0;
    h.fake.trust_flags = 0x400;
    auto direct = s->trust_scan_file_direct(u"C:\\a.exe", -1);
    EXPECT_TRUE(direct.ok());
    EXPECT_TRUE(direct.value.trusted_installer);
    EXPECT_EQ(h.fake.trust_fd, -1);
    // A caller's descriptor goes to the engine, which then opens nothing by the path.
    EXPECT_TRUE(s->trust_scan_file_direct(u"C:\\a.exe", 0).value.trusted_installer);
    EXPECT_EQ(h.fake.trust_fd, 0);

    // The indirect scan scans the caller's descriptor and asks the engine's trust of it.
    h.fake.trust_fd = -2;
    EXPECT_TRUE(s->trust_scan_file(u"C:\\a.exe", 1, 0).value.trusted_installer);
    ASSERT_FALSE(h.fake.scans_seen().empty());
    EXPECT_EQ(h.fake.scans_seen().back().fd, 0);
    EXPECT_EQ(h.fake.trust_fd, 0);

    // The fake would still grant trust, but the scan comes first and fails. Its error is returned
    // and the file stays untrusted.
    h.fake.scan_error = AVE_CONNECTION_LOST;
    auto indirect = s->trust_scan_file(u"C:\\a.exe", 1, -1);
    EXPECT_EQ(indirect.code.value(), static_cast<int>(AVE_CONNECTION_LOST));
    EXPECT_FALSE(indirect.value.trusted);
    ASSERT_FALSE(h.fake.scans_seen().empty());
    EXPECT_EQ(h.fake.scans_seen().back().profile, u"KOLODSTRUSTSCAN");
    EXPECT_EQ(h.fake.scans_seen().back().fd, -1);

    h.fake.scan_error = 0;
    // With the scan working again, a trust code other than "no trust" is passed on as an error and
    // not read as a plain no.
    h.fake.trust_error = AVE_ACCESS_DENIED;
    EXPECT_EQ(s->trust_scan_file_direct(u"C:\\a.exe", -1).code.value(), static_cast<int>(AVE_ACCESS_DENIED));
}

// The last argument names the source of the request. For scans 0 picks the event profile, 1 and 2
// the on-demand profile, and 5 a path repair profile. For repairs 0 picks the OAS profile and 1 or
// 2 the ODS one. An unknown source such as 7 makes a DatRepair use KOLPATHREPAIROAS.
TEST(EngineScannerObject, ProfilesByOperationAndSource) {
    Harness h;
    auto s = h.make();
    ASSERT_FALSE(s->initialize({}));
    AmAvDetectionInfo r{};
    s->ScanFile(u"C:\\a", &r, 0);
    s->ScanFile(u"C:\\a", &r, 1);
    s->ScanFile(u"C:\\a", &r, 2);
    s->ScanFile(u"C:\\a", &r, 5);
    s->ScanEmail(u"C:\\a", &r);
    s->PathRepair(u"C:\\a", u"X", &r, 0);
    s->PathRepair(u"C:\\a", u"X", &r, 2);
    s->DatRepair(u"C:\\a", u"X", &r, 0);
    s->DatRepair(u"C:\\a", u"X", &r, 1);
    s->DatRepair(u"C:\\a", u"X", &r, 7);
    // The largest 32-bit id shows that the process id reaches the engine unchanged and is not
    // taken for a negative number.
    s->ScanProcess(4294967295u, &r);
    const std::vector<std::u16string> want = {
        u"KOLEVENTSCAN",     u"KOLODSSCAN",      u"KOLODSSCAN",      u"KOLPATHREPAIROAS",
        u"KOLEMAILSCAN",     u"KOLPATHREPAIROAS", u"KOLPATHREPAIRODS", u"KOLDATREPAIROAS",
        u"KOLDATREPAIRODS",  u"KOLPATHREPAIROAS", u"KOLPROCESSSCAN"};
    // The fake records the scans in the order of the calls, so position i of both lists belongs to
    // the same call.
    auto seen = h.fake.scans_seen();
    ASSERT_EQ(seen.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(seen[i].profile, want[i]) << i;
    EXPECT_EQ(seen.back().pid, 4294967295u);
    EXPECT_EQ(seen.back().kind[0], 7u);
    EXPECT_EQ(h.fake.live_handles, 0) << "every engine handle is released";
}

TEST(EngineScannerObject, ScanEventsFillTheRecordAndRegistryObjectsAreRefused) {
    Harness h;
    auto s = h.make();
    ASSERT_FALSE(s->initialize({}));
    // Both answers start at 99, which the callback does not return, so 0 and 1 below prove that it
    // ran.
    std::uint32_t answer = 99;
    std::uint32_t registry_answer = 99;
    h.fake.final_result = AVF_RESULT_INFECTED;
    // The hook runs inside the scan and plays the engine: it calls the callback the scanner
    // registered, with the scanner's own cookie.
    h.fake.during_scan = [&](engine_fake::scanner_handle& sh) {
        AV_Detection d{};
        d.virus_name = u"Halvo.Test.EICAR";
        d.virus_type = 1;
        AV_ObjectInfo obj{};
        obj.display_name = u"C:\\eicar.com";
        AV_ScanEvent ev{};
        ev.size = sizeof ev;
        ev.object = &obj;
        ev.detection = &d;
        // The same event is sent first as a registry object and then as a file. The first is
        // refused with 0, the second accepted with 1, and only the object type differs.
        ev.object_type = AVO_REGISTRY64;
        ev.detect_type = 2;
        registry_answer = sh.event_callback(&ev, sh.cookie, 0);
        sh.event_callback(&ev, sh.cookie, 1);  // a notice only logs
        ev.object_type = AVO_FILE;
        answer = sh.event_callback(&ev, sh.cookie, 0);
    };
    AmAvDetectionInfo r{};
    EXPECT_FALSE(s->ScanFile(u"C:\\eicar.com", &r, 1));
    EXPECT_EQ(registry_answer, 0u);
    EXPECT_EQ(answer, 1u);
    EXPECT_EQ(std::u16string(r.detection_name), u"Halvo.Test.EICAR");
    EXPECT_EQ(r.detect_type, 1u);
    // The record joins three sources: the name and types come from the event, the status from the
    // final result, and the versions from a query to the engine.
    EXPECT_EQ(r.malware_type, 1u);
    EXPECT_EQ(r.reputation, 1u);
    EXPECT_EQ(r.final_status, 1u);
    EXPECT_EQ(r.engine_major, 1u);
    EXPECT_EQ(r.content_minor, 5u);
}

TEST(EngineScannerObject, AStateChangeClearsTheCachedVersions) {
    Harness h;
    auto s = h.make();
    ASSERT_FALSE(s->initialize({}));
    AmAvDetectionInfo r{};
    s->ScanFile(u"C:\\a", &r, 1);
    s->ScanFile(u"C:\\a", &r, 1);
    EXPECT_EQ(h.fake.version_reads, 1) << "the versions are cached";
    // The fake now reports content 1.6 in place of 1.5, but the scanner goes on using its cached
    // numbers until a state change tells it to drop them.
    h.fake.content_version[1] = 6;
    AV_StateEvent ev{sizeof ev, AVS_ENGDATUPDATE};
    int raised = -1;
    auto cookie = halvo::get_event_dispatcher()->subscribe("test", 2, "state", [&](void* data, const char*) {
        raised = *static_cast<std::int32_t*>(data);
    });
    // The engine calls a static function and passes the scanner back as the cookie, so the pointer
    // must be valid whenever a state change can arrive.
    AVScanner::StateChangeEventCallback(&ev, s.get());
    // The second event overwrites raised, so the value checked below belongs to state 77.
    AV_StateEvent odd{sizeof odd, 77};
    AVScanner::StateChangeEventCallback(&odd, s.get());
    halvo::get_event_dispatcher()->unsubscribe(2, cookie);
    EXPECT_EQ(raised, 11) << "states past 10 are raised as 11";
    // A new record, so the 6 cannot be something an earlier scan left behind.
    AmAvDetectionInfo fresh{};
    s->ScanFile(u"C:\\a", &fresh, 1);
    EXPECT_EQ(fresh.content_minor, 6u);
}

TEST(EngineScannerObject, RepairStoresTheDetectionNameOnTheBackup) {
    Harness h;
    auto s = h.make();
    ASSERT_FALSE(s->initialize({}));
    // The engine reports the backup it made through the scan event, and the scanner must hold on
    // to that id until the repair has ended and the name can be written to it.
    GUID backup;
    std::memset(&backup, 0x5A, sizeof backup);
    h.fake.final_result = AVF_RESULT_DELETED;
    h.fake.during_scan = [&](engine_fake::scanner_handle& sh) {
        AV_Detection d{};
        d.virus_name = u"X";
        d.virus_type = 1;
        AV_ScanEvent ev{};
        ev.detection = &d;
        ev.object_type = AVO_FILE;
        ev.detect_type = 2;
        ev.backup_id = &backup;
        sh.event_callback(&ev, sh.cookie, 0);
    };
    // The stored name is the one the caller passed, not the "X" of the event, and it is cut to 63
    // units: 70 letters go in and 63 come out.
    const std::u16string long_name(70, u'n');
    AmAvDetectionInfo r{};
    EXPECT_FALSE(s->PathRepair(u"C:\\v.com", long_name.c_str(), &r, 1));
    EXPECT_EQ(h.fake.stream_name, u"DETECTNAME");
    EXPECT_EQ(h.fake.stream_data, std::u16string(63, u'n'));
    EXPECT_EQ(std::memcmp(&h.fake.stream_backup, &backup, sizeof backup), 0);
    EXPECT_EQ(r.action_state, 4u);

    // The count of initialisations is the witness for the cases below. If it stays the same, the
    // scanner did not touch the backup interface at all.
    const int before = h.fake.backup_initializes;
    EXPECT_FALSE(s->PathRepair(u"C:\\v.com", nullptr, &r, 1));
    EXPECT_EQ(h.fake.backup_initializes, before) << "no name, no backup stream";
    // A clean that failed made no backup: there is nothing to name, and no failure to report.
    h.fake.final_result = AVF_RESULT_REPAIRFAILED;
    // Without the hook no event is sent, so the scanner never learns a backup id.
    h.fake.during_scan = nullptr;
    AmAvDetectionInfo failed{};
    EXPECT_FALSE(s->DatRepair(u"C:\\v.com", u"X", &failed, 0));
    EXPECT_EQ(failed.action_state, 6u);
    EXPECT_EQ(h.fake.backup_initializes, before) << "no backup, no backup stream";
    h.fake.scan_error = AVE_IO;
    // Here the engine's scan call fails, so the error code itself reports the failure, unlike the
    // failed clean above, which succeeds as a call and says so in the record.
    EXPECT_TRUE(s->DatRepair(u"C:\\v.com", u"X", &r, 1));
    EXPECT_EQ(h.fake.backup_initializes, before) << "a failed repair leaves the backup alone";
}

TEST(EngineScannerObject, DeleteMapsTheMalwareTypeToTheVirusType) {
    Harness h;
    auto s = h.make();
    // Types 12 and 6 go back to virus types 2 and 14, the reverse of the record mapping. Type 106
    // has no virus type of its own and becomes 0. None of this needs an initialised scanner.
    for (auto [malware, virus] : {std::pair{12u, 2u}, {106u, 0u}, {1u, 1u}, {6u, 14u}}) {
        EXPECT_EQ(s->DeleteFileW(u"C:\\v", u"X", malware), 0u);
        EXPECT_EQ(h.fake.deleted_virus_type, virus) << malware;
    }
}

TEST(EngineScannerObject, OdsThreadCountOutsideOneToSixteenReadsAsFour) {
    // Both ends of the range are kept, 1 and 16, while 0, 17 and -3 fall back to 4. The setting is
    // stored before make(), so the scanner finds it from the start.
    for (auto [stored, expected] : {std::pair{0, 4}, {17, 4}, {1, 1}, {16, 16}, {-3, 4}}) {
        Harness h;
        h.settings->ints[u"ods_thread_count"] = stored;
        EXPECT_EQ(h.make()->max_tracked_contexts(), expected) << stored;
    }
}

TEST(EngineScannerObject, SecondInitializeKeepsTheFirstPredicate) {
    Harness h;
    auto s = h.make();
    // The two predicates give opposite answers so that the result shows which one is in use. Flag
    // 0x40 with a yes denies the installer mark; with the second predicate it would be granted.
    // The second call still reports success.
    ASSERT_FALSE(s->initialize([](const std::u16string&) { return true; }));
    ASSERT_FALSE(s->initialize([](const std::u16string&) { return false; }));
    h.fake.trust_error = 0;
    h.fake.trust_flags = 0x40;
    EXPECT_FALSE(s->trust_scan_file_direct(u"C:\\a", -1).value.trusted_installer) << "still the first: a maker's file";
}

TEST(EngineScannerObject, CancelTerminatesRunningOnDemandScans) {
    Harness h;
    auto s = h.make();
    ASSERT_FALSE(s->initialize({}));
    s->CancelScanning();  // nothing runs: only logs
    // The fake now holds a scan until it is terminated, so it cannot finish before the cancel
    // arrives.
    h.fake.block_scans = true;
    std::error_code result;
    std::thread scan([&] {
        AmAvDetectionInfo r{};
        result = s->ScanFile(u"C:\\big.iso", &r, 1);
    });
    // Both waits are needed. The scanner may track the context before the engine has the scan, and
    // a cancel sent between the two would not meet a running scan.
    ASSERT_TRUE(halvo::testing::eventually([&] { return s->tracked_contexts() == 1; }, 5s));
    ASSERT_TRUE(halvo::testing::eventually([&] { return h.fake.scans_seen().size() == 1; }, 5s));
    s->CancelScanning();
    // The join also makes it valid to read result, a plain variable that the other thread writes.
    scan.join();
    EXPECT_EQ(result.value(), static_cast<int>(AVE_TERMINATED));
    // A cancelled scan must take its context off the list, or a later cancel would reach for a
    // scan that has ended.
    EXPECT_EQ(s->tracked_contexts(), 0u);
}

// The engine hands over arrays of pointers to records, any of which may be null or hold bad
// fields. A bad record is skipped on its own and the good ones around it are kept.
TEST(EngineScannerObject, Trv3RecordsAreReadWithTheirEdgeCases) {
    Harness h;
    auto s = h.make();
    ASSERT_FALSE(s->initialize({}));
    bool answers[2] = {false, false};
    h.fake.during_scan = [&](engine_fake::scanner_handle& sh) {
        ASSERT_NE(sh.trv3_callback, nullptr) << "TRV3 is on: the callback is registered";
        const char16_t bad_id[] = {u'A', 0xD800, u'B', 0};  // an unpaired surrogate does not convert
        const std::u16string long_id(300, u'x');
        AV_Trv3DetectionRecord recs[] = {
            {40, {}, u"ID-1", u"Halvo.Test.Trv3-1", 0x2A},
            {40, {}, nullptr, u"no id", 1},
            {40, {}, bad_id, u"bad", 2},
            {40, {}, u"", u"empty id", 3},
            {40, {}, long_id.c_str(), u"long", 4},
        };
        // The null pointer sits second, so a reader that stopped there would lose the later
        // records. The count of 6 includes it.
        const void* rec_ptrs[] = {&recs[0], nullptr, &recs[1], &recs[2], &recs[3], &recs[4]};
        const std::uint8_t bytes[] = {'T', 'R', 'V', '3'};
        // The second record has a length of 0 and the third no data, so only the first one is
        // usable.
        AV_Trv3TelemetryRecord tels[] = {{24, 17, 4, 0, bytes}, {24, 18, 0, 0, bytes}, {24, 19, 4, 0, nullptr}};
        const void* tel_ptrs[] = {&tels[0], &tels[1], &tels[2]};
        AV_Trv3RecordList dets{16, 6, rec_ptrs};
        AV_Trv3RecordList telemetry{16, 3, tel_ptrs};
        answers[0] = sh.trv3_callback(&dets, &telemetry, sh.trv3_cookie);
        // A count of 2 with no array behind it, and no telemetry list at all: neither may be
        // followed, and the callback still answers true.
        AV_Trv3RecordList broken{16, 2, nullptr};
        answers[1] = sh.trv3_callback(&broken, nullptr, sh.trv3_cookie);
    };
    AmAvDetectionInfo r{};
    EXPECT_FALSE(s->ScanFile(u"C:\t.bin", &r, 1));
    EXPECT_TRUE(answers[0]);
    EXPECT_TRUE(answers[1]);
    // Three of the six entries are left: the full one, the one with an empty id and the one with
    // the long id. The null pointer, the null id and the id that does not convert are dropped.
    ASSERT_EQ(r.trv3_detections.size(), 3u);
    EXPECT_EQ(r.trv3_detections[0].content_id, "ID-1");
    EXPECT_EQ(r.trv3_detections[0].name, u"Halvo.Test.Trv3-1");
    EXPECT_EQ(r.trv3_detections[0].attributes, 0x2Au);
    EXPECT_EQ(r.trv3_detections[1].content_id, "");
    // The id of 300 units is cut to 255 and its record is kept.
    EXPECT_EQ(r.trv3_detections[2].content_id, std::string(255, 'x'));
    ASSERT_EQ(r.trv3_telemetry.size(), 1u);
    EXPECT_EQ(r.trv3_telemetry[0].attribute_id, 17u);
    EXPECT_EQ(r.trv3_telemetry[0].data.size(), 4u);
}

class EngineTrv3 : public ::testing::Test {
protected:
    // The eight profiles that gain a TRV3 id while the switch is on. The rootkit and trust
    // profiles stay without one in either state.
    static constexpr const char16_t* kTrv3Profiles[] = {
        RIRidudaScan::KOLEVENTSCAN,     RIRidudaScan::KOLODSSCAN,      RIRidudaScan::KOLPROCESSSCAN,
        RIRidudaScan::KOLEMAILSCAN,     RIRidudaScan::KOLPATHREPAIROAS, RIRidudaScan::KOLPATHREPAIRODS,
        RIRidudaScan::KOLDATREPAIROAS,  RIRidudaScan::KOLDATREPAIRODS};
    static constexpr const char16_t* kOtherLists[] = {RIRidudaScan::KOLROOTKITSCAN, RIRidudaScan::KOLODSTRUSTSCAN};

    // Counts every occurrence, not every profile that has one, so an id added twice would give
    // more than 8.
    std::size_t trv3_ids_held(const AVScanner& s) {
        std::size_t n = 0;
        for (auto* p : kTrv3Profiles)
            for (auto id : s.context_ids(p)) n += id == 0x8803 || id == 0x8804;
        return n;
    }
    Harness h;
};

TEST_F(EngineTrv3, EnabledAtInitialisationAddsTheIdsAndRaisesTheKtnLevel) {
    auto s = h.make();
    ASSERT_FALSE(s->initialize({}));
    EXPECT_EQ(s->trv3(), halvo::trv3_state::enabled);
    // The on-demand scan takes 0x8803 and the repair by DAT takes 0x8804, which is why
    // trv3_ids_held looks for both.
    EXPECT_EQ(s->context_ids(RIRidudaScan::KOLODSSCAN), std::vector<std::uint32_t>{0x8803});
    EXPECT_EQ(s->context_ids(RIRidudaScan::KOLDATREPAIRODS), std::vector<std::uint32_t>{0x8804});
    for (auto* p : kOtherLists) EXPECT_TRUE(s->context_ids(p).empty());
    // The names in angle brackets are lists of fixed ids that do not depend on the TRV3 switch.
    EXPECT_EQ(s->context_ids(u"<memory-scan>"), std::vector<std::uint32_t>{0x9021});
    EXPECT_EQ(s->context_ids(u"<rootkit-0>"), std::vector<std::uint32_t>{0xF020});
    // One update sets nine profiles, and the later tests count in steps of nine. The trust profile
    // is not among them.
    ASSERT_EQ(h.fake.policy_sets.size(), 9u);
    for (const auto& [profile, level] : h.fake.policy_sets) {
        EXPECT_EQ(level, 3u);
        EXPECT_NE(profile, u"KOLODSTRUSTSCAN");
    }
    EXPECT_EQ(h.fake.begins, h.fake.ends);

    AmAvDetectionInfo r{};
    s->ScanFile(u"C:\\a", &r, 1);
    // The flag chooses between two rootkit lists: 0 sends 0xF020 and 1 sends no ids.
    s->ScanRootkit(&r, 0);
    s->ScanRootkit(&r, 1);
    auto seen = h.fake.scans_seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].context_ids, std::vector<std::uint32_t>{0x8803});
    EXPECT_EQ(seen[1].context_ids, std::vector<std::uint32_t>{0xF020});
    EXPECT_TRUE(seen[2].context_ids.empty());
}

TEST_F(EngineTrv3, DisablingRemovesEveryOccurrenceAndTheSettingAloneDecides) {
    auto s = h.make();
    ASSERT_FALSE(s->initialize({}));
    ASSERT_EQ(trv3_ids_held(*s), 8u);
    h.settings->set_bool(u"enable_trelvane_v3", false);
    // Remembers how often the engine's policy was read, to show that the switch to off does not
    // ask for it again.
    const int gets = h.fake.policy_gets;
    // Event 6 makes the scanner check the setting again. It is handled before raise returns, so
    // the results can be read at once.
    halvo::get_event_dispatcher()->raise("test", 6, nullptr);
    EXPECT_EQ(s->trv3(), halvo::trv3_state::disabled);
    EXPECT_EQ(h.fake.policy_gets, gets) << "the setting alone decides";
    EXPECT_EQ(trv3_ids_held(*s), 0u);
    halvo::get_event_dispatcher()->raise("test", 6, nullptr);  // no change: nothing happens
    // Nine sets from the initialisation and nine from the switch to off. The second event found
    // nothing changed and added none.
    EXPECT_EQ(h.fake.policy_sets.size(), 18u);
}

TEST_F(EngineTrv3, AFailedKtnUpdateKeepsTheOldStateAndTheNextCheckRetries) {
    // The setting is on but the engine's own policy says no, so the scanner starts with TRV3
    // disabled.
    h.fake.trv3_policy = 0;
    auto s = h.make();
    ASSERT_FALSE(s->initialize({}));
    ASSERT_EQ(s->trv3(), halvo::trv3_state::disabled);
    h.fake.trv3_policy = 1;
    // The index counts from 0 over the fake's whole life. The initialisation used 0 to 8, so 11 is
    // the third set of the next update.
    h.fake.set_attribute_fail_at = 9 + 2;  // the third set of the second update
    halvo::get_event_dispatcher()->raise("test", 6, nullptr);
    EXPECT_EQ(s->trv3(), halvo::trv3_state::disabled) << "a switch that failed is not recorded";
    EXPECT_EQ(trv3_ids_held(*s), 0u);
    EXPECT_EQ(h.fake.begins, h.fake.ends) << "a begun policy update is always ended";
    // Nine from the start and three from the failed update, as the fake records the failing call
    // too.
    EXPECT_EQ(h.fake.policy_sets.size(), 12u) << "the first failure ends the loop";

    // The engine takes the level now: the next check switches, ids and level together.
    h.fake.set_attribute_fail_at = -1;
    halvo::get_event_dispatcher()->raise("test", 6, nullptr);
    EXPECT_EQ(s->trv3(), halvo::trv3_state::enabled);
    EXPECT_EQ(trv3_ids_held(*s), 8u);
    // The retry sets all nine profiles again and does not resume at the one that failed: 12 + 9 =
    // 21.
    ASSERT_EQ(h.fake.policy_sets.size(), 21u);
    for (std::size_t i = 12; i < 21; ++i) EXPECT_EQ(h.fake.policy_sets[i].second, 3u);
}

TEST_F(EngineTrv3, MessagesFromAllowedSendersSwitchTheSetting) {
    auto s = h.make();
    ASSERT_FALSE(s->initialize({}));
    struct Case {
        std::optional<host::bus::SenderIdentity> who;
        std::u16string payload;
        bool enabled_after;
    };
    // The rows run in order on one scanner, so each starts from the state the last one left. The
    // first four must leave TRV3 on: no sender, a sender without rights, a message without
    // "enable", and text that is not JSON. The fifth switches it off with administrator rights
    // alone, and the sixth turns it on again.
    const Case cases[] = {
        {std::nullopt, u"{\"enable\": false}", true},
        {sender(1000, 0), u"{\"enable\": false}", true},
        {sender(0, host::bus::kSenderRoot | host::bus::kSenderAdmin), u"{\"other\": false}", true},
        {sender(0, host::bus::kSenderRoot | host::bus::kSenderAdmin), u"not json", true},
        {sender(1001, host::bus::kSenderAdmin), u"{\"enable\": false}", false},
        {sender(0, host::bus::kSenderRoot | host::bus::kSenderAdmin), u"{\"enable\": true}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(host::text::to_utf8(c.payload));
        s->on_trv3_message(c.who, c.payload);
        // Messages are handled after on_trv3_message has returned, so the test must wait before it
        // reads the setting.
        s->wait_trv3_messages();
        EXPECT_EQ(h.settings->get(u"enable_trelvane_v3", true), c.enabled_after);
        EXPECT_EQ(s->trv3(), c.enabled_after ? halvo::trv3_state::enabled : halvo::trv3_state::disabled);
    }
}

TEST_F(EngineTrv3, UnloadWaitsForMessagesInFlight) {
    auto s = h.make();
    ASSERT_FALSE(s->initialize({}));
    const auto admin = sender(0, host::bus::kSenderRoot | host::bus::kSenderAdmin);
    // Off and on take turns, starting with off, so the sixth message turns the setting on. A
    // message lost at the end or handled out of turn could leave it off.
    for (int i = 0; i < 6; ++i) s->on_trv3_message(admin, i % 2 ? u"{\"enable\": true}" : u"{\"enable\": false}");
    EXPECT_FALSE(s->unload());
    // The fallback is false, so a setting that was never written cannot pass for the right answer.
    EXPECT_TRUE(h.settings->get(u"enable_trelvane_v3", false)) << "handled in arrival order, all before unload returned";
}

// One thread flips the setting and reports state changes while four threads scan. The rule under
// test is that a scan takes its context ids as one whole list, from before or after a switch.
TEST_F(EngineTrv3, ScansSeeWholeListsWhileTheSwitchAndStateChangesRun) {
    auto s = h.make();
    ASSERT_FALSE(s->initialize({}));
    std::atomic<bool> stop{false};
    std::thread toggler([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            // Even rounds switch off and odd ones on, so each round is a real change and updates
            // the lists the scans are reading.
            h.settings->set_bool(u"enable_trelvane_v3", i % 2 != 0);
            halvo::get_event_dispatcher()->raise("test", 6, nullptr);
            AV_StateEvent ev{sizeof ev, AVS_CONFIGCHANGED};
            AVScanner::StateChangeEventCallback(&ev, s.get());
        }
    });
    std::vector<std::thread> scans;
    for (int t = 0; t < 4; ++t)
        scans.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                AmAvDetectionInfo r{};
                s->ScanFile(u"C:\\a", &r, 1);
            }
        });
    for (auto& t : scans) t.join();
    // The scans end first, then the toggler is told to stop, so the switching covers as much of
    // the scanning as its 200 rounds allow.
    stop = true;
    toggler.join();
    // Each scan may have seen no ids or exactly one 0x8803. A doubled id or a half-built list
    // fails.
    for (const auto& call : h.fake.scans_seen())
        EXPECT_TRUE(call.context_ids.empty() || call.context_ids == std::vector<std::uint32_t>{0x8803});
    EXPECT_EQ(h.fake.begins, h.fake.ends);
}

TEST(EngineBadSignatures, OnlyTheEnginesMatchingVersionsAreDisabled) {
    Harness h;
    auto s = h.make();
    // Builds an event with the major version at byte 8 and the minor at byte 10 of each version
    // block.
    auto event = [](std::uint32_t scanner, std::uint16_t em, std::uint16_t en, std::uint16_t cm, std::uint16_t cn) {
        halvo::bad_signature_event e;
        e.content_id = u"Halvo.Test.Disable-1";
        e.scanner_id = scanner;
        std::memcpy(e.engine_version + 8, &em, 2);
        std::memcpy(e.engine_version + 10, &en, 2);
        std::memcpy(e.content_version + 8, &cm, 2);
        std::memcpy(e.content_version + 10, &cn, 2);
        return e;
    };
    // The fake runs engine 1.0 with content 1.5. Each of these events is wrong in one point only:
    // the scanner id, the content minor version, then the engine major version.
    s->disable_bad_signatures(event(0x1030, 1, 0, 1, 5));
    s->disable_bad_signatures(event(0x1021, 1, 0, 1, 4));
    s->disable_bad_signatures(event(0x1021, 2, 0, 1, 5));
    EXPECT_TRUE(h.fake.disabled.empty());
    ASSERT_FALSE(s->initialize({}));
    auto matching = event(0x1021, 1, 0, 1, 5);
    // This one comes through the dispatcher, which works because initialize() has subscribed the
    // scanner to event 3. The three above were passed in directly.
    halvo::get_event_dispatcher()->raise("test", 3, &matching);
    EXPECT_EQ(h.fake.disabled, std::vector<std::u16string>{u"Halvo.Test.Disable-1"});
}

TEST(EngineQuarantine, StartRecordMapsTypesAndFinishEndsTheBackup) {
    struct Case {
        std::int32_t detect, malware;
        std::uint32_t kind, virus;
    };
    // Detect types 0 and 9 both give kind 1, while 2 gives 3 and 5 gives 6. The malware types turn
    // into virus types as they do for a delete.
    for (const auto& c : {Case{0, 12, 1, 2}, Case{9, 106, 1, 0}, Case{5, 6, 6, 14}, Case{2, 1, 3, 1}}) {
        auto b = halvo::QuarantineImpl::make_start_record(c.detect, c.malware, u"Name", nullptr);
        EXPECT_EQ(b.size, 560u);
        EXPECT_EQ(b.detection_kind, c.kind);
        EXPECT_EQ(b.virus_type, c.virus);
    }
    // The start record keeps up to 259 units of the name and its terminator, more than the 255 of
    // a detection record.
    const std::u16string long_name(300, u'q');
    auto cut = halvo::QuarantineImpl::make_start_record(0, 0, long_name.c_str(), nullptr);
    EXPECT_EQ(std::u16string(cut.detection_name), std::u16string(259, u'q'));

    Harness h;
    auto s = h.make();
    RIRidudaScan::IQuarantine* q = nullptr;
    ASSERT_EQ(s->Quarantine(&q, 1, 1, u"Halvo.Test.EICAR", 1, 2, 3, nullptr), 0u);
    ASSERT_NE(q, nullptr);
    // The three numbers passed to Quarantine identify the user, and the last of them must arrive
    // in the third place.
    EXPECT_EQ(h.fake.last_user.value[2], 3u);
    EXPECT_TRUE(q->AddFile(u"C:\\a.com"));
    EXPECT_TRUE(q->AddRegKind4(u"SOFTWARE\\X", u"HKLM"));
    GUID id{};
    EXPECT_TRUE(q->Finish(&id));
    // The id is the one the fake hands out, so its first byte shows that Finish passed it through.
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&id)[0], 0xAB);
    ASSERT_EQ(h.fake.notified.size(), 2u);
    // Each object added is reported to the engine with its kind, 1 for a file and 4 for this kind
    // of registry entry, in the order of the calls.
    EXPECT_EQ(h.fake.notified[0], std::make_pair(1u, std::u16string(u"C:\\a.com")));
    EXPECT_EQ(h.fake.notified[1].first, 4u);

    h.fake.backup_start_error = AVE_IO;
    // A pointer that is not null, and is never followed, so the null below proves that a failed
    // start clears the caller's pointer.
    q = reinterpret_cast<RIRidudaScan::IQuarantine*>(1);
    EXPECT_EQ(s->Quarantine(&q, 0, 0, u"X", 0, 0, 0, nullptr), RIRidudaScan::kQuarantineFailed);
    EXPECT_EQ(q, nullptr);
}

// ---- The API front ----

class EngineFront : public ::testing::Test {
protected:
    // An empty path leaves the event without Init, which is how a test gets a request that has no
    // path.
    std::shared_ptr<halvo::IFileSensorEvent> request(const std::u16string& path) {
        auto e = std::make_shared<halvo::PyxFileSensorEvent>();
        if (!path.empty()) e->Init(path, 1);
        return e;
    }
    Harness h;
    // Built but not initialised, as that is the front's task. The members are destroyed from the
    // last to the first, so the front goes before the domain and the scanner it refers to.
    std::unique_ptr<AVScanner> scanner = h.make();
    halvo::ririduda_front_domain domain;
    halvo::RIRidudaApiImpl front{domain, [this] { return scanner.get(); }};
};

// A repair engine whose answer the test chooses. It keeps the scanner it was given, so the test
// can check that it is the front's own.
struct RefusingRepairEngine : halvo::IRemediateEngine {
    bool answer = false;
    RIRidudaScan::RIRidudaScanInterface* given = nullptr;
    std::uint32_t RepairFile(const std::shared_ptr<halvo::IFileSensorEvent>&, halvo::ScanResult&) override { return 0; }
    bool Initialize(RIRidudaScan::RIRidudaScanInterface* s, void*) override {
        given = s;
        return answer;
    }
};

TEST_F(EngineFront, CodesOfTheFront) {
    halvo::engine_scan_record rec;
    // The path is checked before the scanner, so a bad request gets the same code whether or not
    // the front is ready.
    EXPECT_EQ(front.ScanFile(request(u""), rec), std::errc::invalid_argument) << "no path: 22 even without scanner";
    EXPECT_EQ(front.ScanFile(request(u"C:\\a"), rec), std::errc::resource_unavailable_try_again);
    EXPECT_EQ(front.Reset(), std::errc::not_connected);
    ASSERT_FALSE(front.Initialize({}));
    EXPECT_FALSE(front.ScanFile(request(u"C:\\a"), rec));
    EXPECT_EQ(front.ScanProcess(), std::errc::function_not_supported);
    RefusingRepairEngine repair;
    // The cast picks the overload that takes a void pointer and answers true for success. The
    // typed overload below returns an error code, where success reads as false, so the two must
    // not be swapped in a condition.
    EXPECT_FALSE(front.InitRepairEngine(static_cast<void*>(&repair), nullptr));
    EXPECT_EQ(front.InitRepairEngine(&repair, nullptr), std::errc::state_not_recoverable);
    repair.answer = true;
    EXPECT_TRUE(front.InitRepairEngine(static_cast<void*>(&repair), nullptr));
    EXPECT_EQ(repair.given, scanner.get());
    EXPECT_FALSE(front.Reset());

    front.Uninitialize();
    EXPECT_EQ(front.Reset(), std::errc::not_connected);
    // Uninitialize is final for this front: a later Initialize fails, and scans go back to "try
    // again".
    EXPECT_EQ(front.Initialize({}), std::errc::not_connected) << "no success without a scanner";
    EXPECT_EQ(front.ScanFile(request(u"C:\\a"), rec), std::errc::resource_unavailable_try_again);
}

TEST_F(EngineFront, OnlyTheFirstFrontGetsTheScanner) {
    // Both fronts share one domain, which remembers that the scanner was already given out. The
    // refusal must not disturb the first front, as the last check shows.
    halvo::RIRidudaApiImpl second{domain, [this] { return scanner.get(); }};
    ASSERT_FALSE(front.Initialize({}));
    EXPECT_TRUE(second.Initialize({}));
    halvo::engine_scan_record rec;
    EXPECT_EQ(second.ScanFile(request(u"C:\\a"), rec), std::errc::resource_unavailable_try_again);
    EXPECT_FALSE(front.ScanFile(request(u"C:\\a"), rec));
}

TEST_F(EngineFront, ScansFailAtOnceWhileALifecycleOperationHoldsTheLock) {
    ASSERT_FALSE(front.Initialize({}));
    halvo::engine_scan_record rec;
    std::uint64_t trust = 0;
    {
        std::unique_lock held(domain.lock);  // what Reset holds
        std::error_code scan, trust_code, rootkit, cancel;
        // The calls run on a second thread because this one already owns the lock, and a thread
        // must not try a standard mutex it holds itself.
        std::thread t([&] {
            scan = front.ScanFile(request(u"C:\\a"), rec);
            trust_code = front.ScanFileTrust(u"C:\\a", 0u, -1, trust);
            rootkit = front.ScanRootkit(rec, true);
            cancel = front.CancelScanning();
        });
        // Joined while the lock is still held. If one of the calls waited for the lock instead of
        // failing, this join would never return.
        t.join();
        for (auto e : {scan, trust_code, rootkit, cancel}) EXPECT_EQ(e, std::errc::resource_unavailable_try_again);
    }
    // With the lock released the same front scans again, so the refusals left nothing behind.
    EXPECT_FALSE(front.ScanFile(request(u"C:\\a"), rec));
}

TEST_F(EngineFront, TrustKindsAndRootkitFlag) {
    ASSERT_FALSE(front.Initialize({}));
    h.fake.trust_error = 0;
    h.fake.trust_flags = 0x400;  // a white updater
    // Kind 1 is the indirect scan. It reports trust but leaves out the installer mark and the
    // flags, although the same engine answer gives both in the direct scan below.
    auto indirect = front.ScanFileTrust(u"C:\\u.exe", 1);
    EXPECT_TRUE(indirect.value.trusted);
    EXPECT_FALSE(indirect.value.trusted_installer);
    EXPECT_EQ(indirect.value.flags, 0u);
    std::uint64_t packed = 0;
    EXPECT_FALSE(front.ScanFileTrust(u"C:\\u.exe", 0u, -1, packed));
    // The flags take the low 32 bits, and the two trust marks sit at bits 32 and 40. With flags
    // 0x400 and both marks set the value is 0x10100000400.
    EXPECT_EQ(packed, 0x400u | (1ull << 32) | (1ull << 40));

    AmAvDetectionInfo r{};
    front.ScanRootkit(r, true);
    front.ScanRootkit(r, false);
    auto seen = h.fake.scans_seen();
    // The indirect trust call above has scanned as well, so the two rootkit scans are found by
    // counting from the end.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2].context_ids, std::vector<std::uint32_t>{0xF020});
    EXPECT_TRUE(seen.back().context_ids.empty()) << "TRV3 never adds ids to the rootkit lists";
}

}  // namespace engine_scanner_tests
