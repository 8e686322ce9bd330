// Change records, transitions, update records and the module's tables.
#include <cstring>

#include "reputation/provider/base/change_record.h"
#include "reputation/provider/base/globals.h"
#include "reputation/provider/base/update_record.h"
#include "testing/testing.h"

namespace records_test {

// Copies a record once for each target kind, then wipes the raiser's target before checking, so a
// copy that still pointed at it would show.
TEST(ChangeRecord, CopyOwnsScannersAndTargetByKind) {
    Rvn::ReputationChangeRecord source;
    Rvn::ScannerIDReputationItem items[3] = {{0x1011, 15}, {0x1021, 99}, {0x10F1, 1}};
    source.scanners.assign(items, 3);
    source.reason = 14;
    source.reputation = 15;
    source.time = FILETIME{1, 2};

    std::u16string path = u"C:\\dir\\file.exe";
    // placeholder
    Rvn::QPID key{321, 0, 77};
    const char* context = "ctx";
    struct Case {
        std::int32_t kind;
        std::uintptr_t identifier;
        std::int32_t want_kind;
        bool want_pid;
    } cases[] = {
        {Rvn::kTargetPid, 0x1'0000'0042, Rvn::kTargetPid, true},  // only the low 32 bits
        {Rvn::kTargetQpid, reinterpret_cast<std::uintptr_t>(&key), Rvn::kTargetPid, true},
        {Rvn::kTargetPath, reinterpret_cast<std::uintptr_t>(path.data()), Rvn::kTargetPath, false},
        {Rvn::kTargetUrl, 0x1234, Rvn::kTargetUrl, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        Rvn::Target target;
        target.kind = c.kind;
        target.identifier = c.identifier;
        target.context = context;
        source.target = &target;
        auto copy = Rvn::make_change_record_copy(source);
        // The path string and the scanner items outlive this line, so for those it is the pointer
        // comparisons below that prove the copy has its own.
        target = Rvn::Target{};  // the raiser's record goes
        ASSERT_NE(copy->target, nullptr);
        EXPECT_EQ(copy->target->size, 56u);
        EXPECT_EQ(copy->target->kind, c.want_kind);
        if (c.kind == Rvn::kTargetPid) {
            // 0x1'0000'0042 cut to 32 bits leaves 0x42.
            EXPECT_EQ(copy->target->identifier, 0x42u);
        }
        if (c.kind == Rvn::kTargetQpid) {
            // The QPID target comes back as a plain process target: its identifier pointed at the
            // key, and the copy holds the key's first field, 321, instead of a pointer.
            EXPECT_EQ(copy->target->identifier, 321u);
        }
        if (c.kind == Rvn::kTargetPath) {
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(copy->target->identifier)), path);
            EXPECT_NE(copy->target->identifier, reinterpret_cast<std::uintptr_t>(path.data()));
            // The context is taken over as the same pointer, unlike the path, so what it points to
            // has to outlive the copy.
            EXPECT_EQ(copy->target->context, context);
        }
        if (c.kind == Rvn::kTargetUrl) {
            // The 0x1234 given for the URL kind is dropped, not carried along as an address.
            EXPECT_EQ(copy->target->identifier, 0u);
        }
        ASSERT_EQ(copy->scanners.count, 3u);
        EXPECT_NE(copy->scanners.items, source.scanners.items);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(copy->scanners.items[i].scanner_id, items[i].scanner_id);
            // The copy also offers the scanners as two parallel arrays; index i must name the same
            // scanner in both and in the items.
            EXPECT_EQ(copy->scanner_ids()[i], items[i].scanner_id);
            EXPECT_EQ(copy->reputations()[i], items[i].reputation);
        }
        EXPECT_EQ(copy->reason, 14);
        EXPECT_EQ(copy->reputation, 15u);
        EXPECT_EQ(copy->time.dwHighDateTime, 2u);
    }
    // A record without target and scanners copies to null pointers and a zero count.
    Rvn::ReputationChangeRecord bare;
    auto copy = Rvn::make_change_record_copy(bare);
    EXPECT_EQ(copy->target, nullptr);
    EXPECT_EQ(copy->scanners.count, 0u);
    EXPECT_EQ(copy->scanners.items, nullptr);
    Rvn::ScannerIDReputationItem fresh;
    // 4113 is 0x1011, the id of the first scanner above.
    EXPECT_EQ(fresh.scanner_id, 4113u);
}

// With flags 0, a fall to 15 gives 1 from 70 and 2 from 30 or 0, but 0 from 50. For 70 to 15, flag
// 0x80 changes the answer to 4 and 0x40 to 5; with both set (0xC0) 0x40 wins. The rise from 15 to
// 70 gives 0, or 3 under 0x48.
TEST(ChangeRecord, TransitionClassification) {
    struct {
        std::uint32_t reference, now, flags, want;
    } cases[] = {
        {70, 15, 0, 1}, {30, 15, 0, 2}, {0, 15, 0, 2}, {15, 70, 0, 0},   {70, 50, 0, 0},
        {50, 15, 0, 0}, {70, 0, 0, 0},  {15, 70, 0x48, 3}, {70, 15, 0x40, 5}, {70, 15, 0xC0, 5},
        {70, 15, 0x80, 4}, {99, 99, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rvn::classify_reputation_transition(c.reference, c.now, c.flags), c.want)
            << c.reference << " " << c.now << " " << c.flags;
}

// A record in memory the caller's size says is longer than the struct.
struct RecordBuffer {
    // Aligned for the pointer inside the record, and zeroed, so the malware name starts out
    // terminated. The 1200 bytes leave 80 beyond the smallest accepted size of 1120.
    alignas(8) unsigned char bytes[1200]{};
    Rvn::ReputationUpdateRecord* record() { return reinterpret_cast<Rvn::ReputationUpdateRecord*>(bytes); }
};

TEST(UpdateRecord, SizeContentIdAndMalwareNameBounds) {
    RecordBuffer buf;
    auto* r = buf.record();
    r->size = 1120;
    std::string id255(255, 'c'), id256(256, 'c');
    r->content_id = id255.c_str();
    EXPECT_EQ(Rvn::check_update_record(r), Rvn::UpdateRecordCheck::ok);
    r->content_id = nullptr;
    EXPECT_EQ(Rvn::check_update_record(r), Rvn::UpdateRecordCheck::ok);
    // One byte under the minimum is refused, while the larger 1200 below passes the size check and
    // gets as far as the content id.
    r->size = 1119;
    EXPECT_EQ(Rvn::check_update_record(r), Rvn::UpdateRecordCheck::bad_size);
    EXPECT_STREQ(Rvn::update_record_check_text(Rvn::UpdateRecordCheck::bad_size), "Structure sizes are incorrect");
    EXPECT_EQ(Rvn::check_update_record(nullptr), Rvn::UpdateRecordCheck::bad_size);
    r->size = 1200;
    // 255 characters passed above and 256 are refused. The missing id, a null pointer, is
    // accepted.
    r->content_id = id256.c_str();
    EXPECT_EQ(Rvn::check_update_record(r), Rvn::UpdateRecordCheck::content_id_too_long);
    EXPECT_STREQ(Rvn::update_record_check_text(Rvn::UpdateRecordCheck::content_id_too_long),
                 "contentID string too long");
    r->content_id = nullptr;
    r->malware_name[519] = 0;
    auto copy = Rvn::copy_update_record(*r);
    // The source said 1200; the copy states its own size, not the caller's.
    EXPECT_EQ(copy.size, 1120u);
}

// A record that ends the caller's memory, its name and everything after it without a
// zero: the name is refused without reading past its 520 units.
TEST(UpdateRecord, MalwareNameIsMeasuredOnlyWithinItsUnits) {
    // Allocated at exactly the record's size, so a read past the name and the fields after it
    // would leave the allocation.
    auto* r = static_cast<Rvn::ReputationUpdateRecord*>(::operator new(sizeof(Rvn::ReputationUpdateRecord)));
    std::memset(static_cast<void*>(r), 0x41, sizeof *r);
    r->size = sizeof *r;
    // The fill has turned this pointer into 0x41 bytes; it must be cleared before the check, which
    // would otherwise follow it.
    r->content_id = nullptr;
    EXPECT_EQ(Rvn::check_update_record(r), Rvn::UpdateRecordCheck::malware_name_unterminated);
    // A zero in the last of the 520 units is enough: 519 units of name and the terminator.
    r->malware_name[519] = 0;
    EXPECT_EQ(Rvn::check_update_record(r), Rvn::UpdateRecordCheck::ok);
    ::operator delete(r);
}

// A content id at the end of a readable page with no terminator: measuring stops at the
// bound, so the check never reads past it.
TEST(UpdateRecord, ContentIdIsMeasuredOnlyUpToTheBound) {
    std::vector<char> id(Rvn::kContentIdLimit, 'z');  // no terminator anywhere
    // A result equal to the limit means that no terminator was found within it.
    EXPECT_EQ(Rvn::bounded_content_id_length(id.data()), Rvn::kContentIdLimit);
    EXPECT_EQ(Rvn::bounded_content_id_length(nullptr), 0u);
    std::uint32_t flags = 2;
    EXPECT_EQ(Rvn::read_update_flags(&flags), 2u);
    EXPECT_EQ(Rvn::read_update_flags(nullptr), 0u);
}

TEST(ModuleGlobals, TablesAndEntryPoints) {
    EXPECT_EQ(Rvn::kDefaultTelemetryAttributeIds.front(), 0x200465u);
    EXPECT_EQ(Rvn::kDefaultTelemetryAttributeIds.back(), 0x415FA5u);
    // 0x300E65 to 0x301665: nine consecutive item numbers.
    auto at = std::find(Rvn::kDefaultTelemetryAttributeIds.begin(), Rvn::kDefaultTelemetryAttributeIds.end(), 0x300E65u);
    ASSERT_NE(at, Rvn::kDefaultTelemetryAttributeIds.end());
    // Indexing on from the found entry checks that the ids also stand next to each other in the
    // table; the last is 0x300E65 + 0x800 = 0x301665.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(at[i], 0x300E65u + 0x100u * i);
    EXPECT_EQ(Rvn::telemetry_attribute_defaults().first.size(), 68u);
    EXPECT_EQ(Rvn::telemetry_attribute_defaults().first, Rvn::telemetry_attribute_defaults().second);
    EXPECT_EQ(Rvn::kCachedAttributeIds.front(), 0x2009A4u);
    EXPECT_EQ(Rvn::kCachedAttributeIds.back(), 0x207294u);
    EXPECT_EQ(Rvn::json_attribute_ids().size(), 11u);
    EXPECT_EQ(Rvn::kFileJsonNames.at(0x20CCA6), "original_filename");
    EXPECT_EQ(Rvn::kVersionResourceNames.at(0x2049A6), u"FileVersion");
    EXPECT_EQ(std::u16string(Rvn::kProductKey), u"SOFTWARE\\Tarvex\\Ztk");
    const auto& nt = Rvn::system_entry_points();
    EXPECT_EQ(nt.NtQuerySymbolicLinkObject, nullptr);
    EXPECT_EQ(nt.NtOpenSymbolicLinkObject, nullptr);
    ASSERT_NE(nt.NtClose, nullptr);
    ASSERT_NE(nt.NtSuspendProcess, nullptr);
    ASSERT_NE(nt.NtResumeProcess, nullptr);
    // 0xC0000008 is STATUS_INVALID_HANDLE. Getting it for a made-up handle shows that the pointer
    // leads to a working NtClose.
    EXPECT_EQ(nt.NtClose(reinterpret_cast<HANDLE>(0x1234)), static_cast<NTSTATUS>(0xC0000008));
    auto now = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_LE(Rvn::module_load_time(), now);
    // The load time has to lie within the last day, 86400 seconds, which also rules out a zero
    // left from a missing initialization.
    EXPECT_GT(Rvn::module_load_time(), now - 86400);
    // The set is shared by the whole process, so it is read under its mutex, and the test expects
    // that nothing in the same run has added a path before.
    std::lock_guard l(Rvn::submission_set().mutex);
    EXPECT_TRUE(Rvn::submission_set().paths.empty());
}

}  // namespace records_test
