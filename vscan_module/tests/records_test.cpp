// The records built from the suite's and the service's payloads, and the records the
// module sends.
#include <thread>

#include "host/text/utf.h"
#include "vscan_module/records.h"

namespace orqmod_records_test {

using namespace Orvik;

std::string utf8(const std::u16string& s) { return host::text::to_utf8(s); }

// Reserving the full length first means the loop appends without reallocating, which matters for
// the megabyte inputs built from it.
std::u16string repeat(std::u16string_view unit, std::size_t n) {
    std::u16string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// 1 MiB of array elements, each a one-letter string.
std::u16string big_array(std::u16string_view member) {
    std::u16string out = u"{\"" + std::u16string(member) + u"\":[";
    // The unit is four characters long, so 2^18 copies make 2^20 characters. Each copy ends in a
    // comma, so the closing piece adds one last element without one, and the array holds 2^18 + 1
    // elements.
    out += repeat(u"\"p\",", 1u << 18);
    out += u"\"p\"]}";
    return out;
}

// An empty inner text leaves an empty array at the centre: nested(2, u"") gives [[]].
std::u16string nested(std::size_t depth, std::u16string_view inner) {
    return repeat(u"[", depth) + std::u16string(inner) + repeat(u"]", depth);
}

// The type name matches in either case, and only a right-click scan needs paths. One element that
// is not a string refuses the whole request, so the list with "C:\\a" and 7 must leave no paths
// behind, not one.
TEST(OrqModRecords, ScanRequestsFollowTheScanTypeTable) {
    struct Case {
        std::u16string payload;
        std::int32_t type;
        std::size_t paths;
    } cases[] = {
        {uR"({"scan_type":"QUICK"})", ScanRequest::kQuick, 0},
        {uR"({"scan_type":"full"})", ScanRequest::kFull, 0},
        {uR"({"scan_type":"right_click","paths":["C:\\a"]})", ScanRequest::kRightClick, 1},
        {uR"({"scan_type":"right_click","paths":[]})", ScanRequest::kNone, 0},
        {uR"({"scan_type":"right_click"})", ScanRequest::kNone, 0},
        {uR"({"scan_type":"right_click","paths":["C:\\a",7]})", ScanRequest::kNone, 0},
        {uR"({"scan_type":"removable_drive"})", ScanRequest::kRemovableDrive, 0},
        {uR"({"scan_type":"boot"})", ScanRequest::kNone, 0},
        {uR"({"paths":["C:\\a"]})", ScanRequest::kNone, 0},
    };
    for (const auto& c : cases) {
        ScanRequest r(c.payload);
        EXPECT_EQ(r.scanType(), c.type) << utf8(c.payload);
        EXPECT_EQ(r.isValid(), c.type != ScanRequest::kNone) << utf8(c.payload);
        EXPECT_EQ(r.paths().size(), c.paths) << utf8(c.payload);
        // The topic belongs to the record class, so it is the same for a refused payload.
        EXPECT_EQ(r.getTopic(), u"Core.Antivirus.RunScan");
    }
}

// Hostile payloads: each gives the record's "not valid" (or its neutral value) and no crash.
TEST(OrqModRecords, HostilePayloadsAreRefusedWithoutHarm) {
    // These surrogates stand in the UTF-16 text itself, whereas the raw strings below carry them
    // as JSON escapes for the parser to decode. A hex escape takes in every hex digit after it, so
    // the character that follows must not be one; the q of quick ends it here.
    const std::u16string lone_high = u"{\"state\":\"o\xD800\",\"scan_type\":\"\xDC00quick\"}";
    const std::u16string payloads[] = {
        u"",
        u"not json",
        u"{\"scan_type\":",
        uR"(["scan_type","quick"])",
        uR"({"scan_type":0,"state":true,"exclusion_paths":"C:\\a"})",
        uR"({"scan_type":{"a":1},"state":["on"],"exclusion_paths":{"0":"C:\\a"}})",
        uR"({"state":"\ud800","scan_type":"\udc00"})",
        uR"({"scan_type":"\udc00","state":"\udfff","exclusion_paths":["\udc00"]})",
        lone_high,
        nested(64, u"{\"scan_type\":\"quick\"}"),
        u"{\"scan_type\":" + nested(64, u"\"quick\"") + u"}",
        nested(4096, u""),
    };
    for (const auto& p : payloads) {
        // The trace is cut to 60 characters because the deepest payload is 8192 brackets long.
        SCOPED_TRACE(utf8(p.substr(0, 60)));
        // Each payload goes to every reader, not just the one whose members it names, so a reader
        // also meets objects that lack its own member.
        EXPECT_FALSE(ScanRequest(p).isValid());
        EXPECT_FALSE(StateChangeRequest(p).isValid());
        EXPECT_EQ(StateChangeRequest(p).state(), StateChangeRequest::kNoState);
        EXPECT_FALSE(RTSExclusionChangeRequest(p).isValid());
        EXPECT_EQ(CoreBroadcast(p).messageType(), CoreBroadcast::kUnknown);
        EXPECT_EQ(CoreResponse(p).senderId(), u"");
        EXPECT_EQ(pause_timeout_seconds(p), 0);
    }
}

TEST(OrqModRecords, MegabyteArraysAreReadWhole) {
    RTSExclusionChangeRequest exclusions(big_array(u"exclusion_paths"));
    EXPECT_TRUE(exclusions.isValid());
    EXPECT_EQ(exclusions.paths().size(), (1u << 18) + 1);
    // substr(1) drops the opening brace of the generated object, so its paths member continues the
    // object begun here and both members sit side by side.
    ScanRequest scan(u"{\"scan_type\":\"right_click\"," + big_array(u"paths").substr(1));
    EXPECT_EQ(scan.scanType(), ScanRequest::kRightClick);
    EXPECT_EQ(scan.paths().size(), (1u << 18) + 1);
}

TEST(OrqModRecords, StateAndExclusionRequests) {
    EXPECT_EQ(StateChangeRequest(uR"({"state":"ON"})").state(), StateChangeRequest::kOn);
    EXPECT_EQ(StateChangeRequest(uR"({"state":"off"})").state(), StateChangeRequest::kOff);
    EXPECT_FALSE(StateChangeRequest(uR"({"state":"paused"})").isValid());
    EXPECT_EQ(StateChangeRequest(uR"({"state":"on"})").getTopic(), u"Core.Antivirus.ChangeRTSState");
    RTSExclusionChangeRequest empty(uR"({"exclusion_paths":[]})");
    // An empty exclusion list is a valid request, unlike an empty right-click list, so isValid()
    // is what tells an empty list from a missing or malformed one.
    EXPECT_TRUE(empty.isValid());
    EXPECT_TRUE(empty.paths().empty());
    RTSExclusionChangeRequest two(uR"({"exclusion_paths":["C:\\a","C:\\b"]})");
    ASSERT_TRUE(two.isValid());
    EXPECT_EQ(two.paths(), (std::vector<std::u16string>{u"C:\\a", u"C:\\b"}));
}

// Minutes become seconds in 64 bits: the largest 32-bit minute count does not wrap, and
// 2^31 minutes (not a 32-bit integer) is no time-out at all.
TEST(OrqModRecords, PauseTimeOutsAreSecondsIn64Bits) {
    // Negative counts pass through with their sign, so -1 gives -60. A string, a fraction or a
    // missing member gives 0. The ll suffix keeps the expected products in 64 bits: 2147483647 *
    // 60 is 128849018820, which an int cannot hold.
    struct Case {
        std::u16string payload;
        std::int64_t seconds;
    } cases[] = {
        {uR"({"timeout":5})", 300},
        {uR"({"timeout":-1})", -60},
        {uR"({"timeout":2147483647})", 2147483647ll * 60},
        {uR"({"timeout":-2147483648})", -2147483648ll * 60},
        {uR"({"timeout":2147483648})", 0},
        {uR"({"timeout":"5"})", 0},
        {uR"({"timeout":5.5})", 0},
        {uR"({})", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(pause_timeout_seconds(c.payload), c.seconds) << utf8(c.payload);
}

TEST(OrqModRecords, ResponsesWriteTheirMembersInOrder) {
    JSONParser p;
    // State 7 has no status text and 250 is above the range, so the status is written empty and
    // the progress is held to 100.
    ScanProgressResponse progress(7, 250);
    ASSERT_TRUE(p.parse(progress.toString()));
    std::u16string s;
    std::int32_t n = 0;
    // The string starts out empty, so only the true result of readString shows that the member is
    // present.
    EXPECT_TRUE(p.readString(u"status", s) && s.empty());
    EXPECT_TRUE(p.getInt(u"progress", n) && n == 100);
    // The lower bound holds too: -5 becomes 0. Only the tail is compared, which leaves the members
    // before it open.
    EXPECT_TRUE(ScanProgressResponse(5, -5).toString().ends_with(u"\"status\":\"completed\",\"progress\":0}"));

    // Times go in as seconds and come out multiplied by 1000, so 10 is written as 10000. A next
    // update of 0 leaves its member out; the next case passes 20 and gets 20000.
    EXPECT_EQ(DATStateResponse(5, 12, false, 10, 0).toString(),
              uR"({"version":"5.12","dat_out_of_date":false,"timestamp":10000})");
    EXPECT_EQ(DATStateResponse(5, 12, true, 10, 20).toString(),
              uR"({"version":"5.12","dat_out_of_date":true,"timestamp":10000,"next_scheduled_update":20000})");
    EXPECT_EQ(RTSStateChangeResponse(1, true, true).toString(),
              uR"({"state":"off","error":true,"repair":"on","starting":false})");
    EXPECT_EQ(ScheduledScanStateChangeResponse(0, 3, false).toString(),
              uR"({"state":"on","error":false,"time":3000})");
    EXPECT_EQ(email_scan_state_response(0).getTopic(), u"Core.Antivirus.EmailScanState");
    // A zero timestamp is still written here, unlike the zero next update above.
    EXPECT_EQ(LastScanTimeChangeResponse(0, true).toString(), uR"({"timestamp":0,"scan_out_of_date":true})");

    const std::u16string threat = ODSThreat(3, u"7", 9, u"EICAR", u"C:\\e", 5).toString();
    // For the codes given here the type and status members are left out altogether, while
    // ThreatNotCleanedResponse below writes its type as an empty string.
    EXPECT_EQ(threat.find(u"\"type\""), std::u16string::npos);
    EXPECT_EQ(threat.find(u"\"status\""), std::u16string::npos);
    EXPECT_NE(threat.find(uR"("item_number":3,"id":"7","name":"EICAR","location":"C:\\e")"), std::u16string::npos);
    EXPECT_EQ(ThreatNotCleanedResponse(9, 1, true, {u"n"}, {u"l"}).toString(),
              uR"({"scanner":"ODS","id":1,"type":"","names":["n"],"locations":["l"],"restart":true})");
    EXPECT_EQ(BlockedPUPResponse(2, u"pup", {u"x"}).toString(),
              uR"({"scanner":"ODS","id":2,"name":"pup","locations":["x"]})");
}

TEST(OrqModRecords, ServiceRecordsAndTheRequestEnvelope) {
    CoreBroadcast b(uR"({"msg_type":"SCAN_PROGRESS","payload":{"state":1}})");
    EXPECT_EQ(b.messageType(), CoreBroadcast::kScanProgress);
    // An object payload comes back as JSON text, ready for another parser; a null one comes back
    // empty, and a string comes back without its quotes.
    EXPECT_EQ(b.payload(), uR"({"state":1})");
    EXPECT_EQ(CoreBroadcast(uR"({"msg_type":"scan_messages_sent"})").messageType(), CoreBroadcast::kUnknown);
    EXPECT_EQ(CoreBroadcast(uR"({"msg_type":"new_quarantine_item","payload":null})").messageType(),
              CoreBroadcast::kNewQuarantineItem);
    EXPECT_EQ(CoreBroadcast(uR"({"msg_type":"settings_update","payload":null})").payload(), u"");
    CoreResponse r(uR"({"sender_id":"abc","payload":"text"})");
    EXPECT_EQ(r.senderId(), u"abc");
    EXPECT_EQ(r.payload(), u"text");
    CoreRequest envelope(u"kol.stop_scan", u"id-1");
    // The request name does not appear in the envelope, and the payload is written as an empty
    // object until a member is set. setInt then adds to the payload, not to the envelope around
    // it.
    EXPECT_EQ(envelope.toString(), uR"({"sender_id":"id-1","payload":{}})");
    envelope.setInt(u"type", 1);
    EXPECT_EQ(envelope.toString(), uR"({"sender_id":"id-1","payload":{"type":1}})");
}

TEST(OrqModRecords, ExtendedStateText) {
    // 0x1C1 sets bits 0, 6, 7 and 8, and the shift adds bit 9. Bits 6 to 8 are read together as
    // one number, giving the reason 7; bit 0 shows as scannerIsEnabled and bit 9 as
    // initPeriodExpired. The five flags shown as 0 match the clear bits 1 to 5.
    EXPECT_EQ(extended_oas_state_text(0x1C1u | (1u << 9)),
              u"Extended OAS state [scannerIsEnabled=1, datReloadPending=0, rebootRequired=0, asyncEnablePending=0, "
              u"userDisabled=0, repairAttempted=0, enableDisableReason=7, initPeriodExpired=1]");
}

// A courier that keeps what it is handed.
struct KeepingCourier : MessageCourier {
    // Guards posted, because the lanes of the test below replay at the same time and so may post
    // from several threads.
    std::mutex mu;
    std::vector<std::u16string> posted;
    void postMessage(MessageParser& record) override {
        std::lock_guard lock(mu);
        posted.push_back(record.getTopic());
    }
    void saveMessage(MessageParser&, bool) override {}
};

TEST(OrqModRecords, CachedThreatsAreReplayedAndTakeParallelLanes) {
    // Declared before the cache, which is given its address, so the courier is destroyed after it.
    KeepingCourier courier;
    CoreCachedResponseHandler cache(&courier);
    std::vector<std::thread> lanes;
    for (int t = 0; t < 8; ++t)
        lanes.emplace_back([&] {
            // Eight lanes add 2000 threats each, 16000 in all, and each lane replays 20 times
            // while the others are still adding.
            for (int i = 0; i < 2000; ++i) {
                cache.add(std::make_shared<ODSThreat>(i, u"id", 0, u"n", u"l", 3));
                if (i % 100 == 0) cache.replay();
            }
        });
    // All lanes must end before the counts below, which read posted without its lock.
    for (auto& l : lanes) l.join();
    // Only the latest are kept and replayed, numbered on from all that came.
    EXPECT_EQ(cache.size(), CoreCachedResponseHandler::kMaxThreats);
    // Forgets what the lanes' own replays posted, so that the next count covers a single replay.
    courier.posted.clear();
    cache.replay();
    EXPECT_EQ(courier.posted.size(), CoreCachedResponseHandler::kMaxThreats);
    std::size_t numbered = 0;
    // The callback is given the number of threats ever added, not the number kept: 16000 here, so
    // the new record is numbered 16001. The cache is already full, so its size stays the same.
    cache.append([&](std::size_t n) {
        numbered = n;
        return std::make_shared<ODSThreat>(static_cast<std::uint32_t>(n + 1), u"id", 0, u"n", u"l", 3);
    });
    EXPECT_EQ(numbered, 16000u);
    EXPECT_EQ(cache.size(), CoreCachedResponseHandler::kMaxThreats);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);

    // Without a courier nothing is handed over.
    CoreCachedResponseHandler alone(nullptr);
    alone.add(std::make_shared<ODSThreat>(1, u"id", 0, u"n", u"l", 3));
    alone.replay();
    // The replay leaves the record in the cache.
    EXPECT_EQ(alone.size(), 1u);
}

}  // namespace orqmod_records_test
