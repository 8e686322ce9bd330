// Owned copies: event records, counted item arrays, targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "reputation/interfaces/records.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/scanner.h"
#include "reputation/provider/tests/doubles.h"
#include "reputation/runtime/rvn_rts.h"

namespace {

using namespace rvn_provider;

// Copies a compact record, changes the source afterwards and checks that the copy still has its
// texts, and that each number landed in the right field.
TEST(ProviderRecords, CompactRecordCopiesFieldsAndOwnsTexts) {
    std::u16string first = u"C:\\init.exe", path = u"D:\\dir\\file.exe";
    // Aligned for the pointers in the record and zeroed, so fields that are not set below read as
    // 0 or null.
    alignas(8) unsigned char raw[104] = {};
    auto& r = *reinterpret_cast<Rvn::CompactEventRecord*>(raw);
    r.size = 100;  // the flag byte only counts from 104
    r.kind = 1;
    r.context = raw;
    r.first_text = first.c_str();
    r.initiator_pid = 1234;
    r.initiator_value = 7;
    r.target_pid = 55;
    r.value60 = 9;
    r.object_kind = 1;
    r.operation = 0x8001;
    r.disposition = 2;
    r.object_path = path.c_str();
    r.text_form = 1;
    EventRecordCopy copy;
    EventRecordCopy::from_event_record(copy, r);
    // Changed after the copy: a copy that had merely kept the pointer would no longer read
    // C:\init.exe.
    first = u"gone";
    // The copy states its own size, not the 100 given in the source.
    EXPECT_EQ(copy.size, 120u);
    EXPECT_EQ(std::u16string(copy.first_text), u"C:\\init.exe");
    EXPECT_EQ(std::u16string(copy.object_path), u"D:\\dir\\file.exe");
    EXPECT_EQ(copy.initiator.pid, 1234u);
    // The 7 goes to the separate initiator_value, and the value inside the process key stays 0.
    EXPECT_EQ(copy.initiator.value, 0u);
    EXPECT_EQ(copy.initiator_value, 7u);
    EXPECT_EQ(copy.target.pid, 55u);
    EXPECT_EQ(copy.value88, 9u);
    EXPECT_EQ(copy.operation, 0x8001u);
    // The context is carried over as an address; what it points to is not copied.
    EXPECT_EQ(copy.context, raw);

    // A null text becomes an empty one in the copy, so readers can build a string from it without
    // a null check.
    r.first_text = nullptr;
    EventRecordCopy empty;
    EventRecordCopy::from_event_record(empty, r);
    EXPECT_EQ(std::u16string(empty.first_text), u"");
}

TEST(ProviderRecords, ElapsedSecondsOfOneFrequencyUnit) {
    LARGE_INTEGER f{};
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    // The frequency is the number of ticks in one second, so passing it as the tick count must
    // give exactly 1.
    EXPECT_DOUBLE_EQ(elapsed_seconds(f.QuadPart), 1.0);
    std::u16string s = u"n=";
    // The largest 64-bit value has 20 digits, which tests the conversion at its limit. The text
    // already in the string must stay in front.
    append_decimal(s, 18446744073709551615ull);
    EXPECT_EQ(s, u"n=18446744073709551615");
}

// The two copy functions differ for processes: make_target_copy turns a bare pid into a process
// key, while make_notify_target keeps or restores the number. Paths and hashes are checked for
// ownership.
TEST(ProviderTargets, CopiesFollowTheSwitches) {
    Rvn::Target pid;
    pid.kind = Rvn::kTargetPid;
    pid.identifier = 4321;
    auto with_keys = make_target_copy(pid);
    ASSERT_EQ(with_keys->kind, Rvn::kTargetQpid);
    auto* key = reinterpret_cast<const Rvn::QPID*>(with_keys->identifier);
    // A bare pid says nothing about the key's value, so that field is 0.
    EXPECT_EQ(key->pid, 4321u);
    EXPECT_EQ(key->value, 0u);
    auto plain = make_notify_target(pid);
    EXPECT_EQ(plain->kind, Rvn::kTargetPid);
    EXPECT_EQ(plain->identifier, 4321u);
    // Going back from the keyed copy gives the number 4321 again, not the address of the key.
    EXPECT_EQ(make_notify_target(*with_keys)->identifier, 4321u);

    std::u16string path = u"D:\\dir\\a.exe";
    Rvn::Target verbatim;
    verbatim.kind = Rvn::kTargetVerbatimPath;
    verbatim.identifier = reinterpret_cast<std::uintptr_t>(path.c_str());
    auto p = make_target_copy(verbatim);
    // The copy no longer tells the two path kinds apart: a verbatim path comes out as a plain one,
    // with the text unchanged in memory of its own.
    EXPECT_EQ(p->kind, Rvn::kTargetPath);
    EXPECT_NE(p->identifier, verbatim.identifier);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(p->identifier)), path);

    std::uint8_t digest[32] = {1, 2, 3};
    Rvn::HashIdentifier odd{3, digest};
    Rvn::Target hash;
    hash.kind = Rvn::kTargetHash;
    hash.identifier = reinterpret_cast<std::uintptr_t>(&odd);
    auto h = make_target_copy(hash);
    // For id 3 the copy succeeds but holds no digest, so whoever uses it has to expect null.
    EXPECT_EQ(reinterpret_cast<const Rvn::HashIdentifier*>(h->identifier)->digest, nullptr);
    Rvn::HashIdentifier sha1{1, digest};
    hash.identifier = reinterpret_cast<std::uintptr_t>(&sha1);
    auto h1 = make_target_copy(hash);
    auto* copied = reinterpret_cast<const Rvn::HashIdentifier*>(h1->identifier);
    EXPECT_NE(copied->digest, digest);
    // For id 1, 20 bytes are compared, although the source array has 32.
    EXPECT_EQ(std::memcmp(copied->digest, digest, 20), 0);
}

TEST(ProviderTargets, ContentSignatureNestedTargetAndItems) {
    Rvn::ContentSignatureIdentifier sig{};
    sig.content_id = "content";
    sig.scanner_id = 0x1021;
    // The nested target is converted like an outer one: pid 77 must come out as a process key
    // inside the copied signature.
    sig.target_kind = Rvn::kTargetPid;
    sig.target_identifier = 77;
    std::u16string url = u"https://example.test/a";
    Rvn::UrlIdentifier u{url.c_str()};
    Rvn::TargetItem items[1] = {{2, Rvn::kTargetUrl, reinterpret_cast<std::uintptr_t>(&u)}};
    Rvn::Target t;
    t.kind = Rvn::kTargetContentSignature;
    t.identifier = reinterpret_cast<std::uintptr_t>(&sig);
    t.items = items;
    t.item_count = 1;
    auto copy = make_target_copy(t);
    auto* c = reinterpret_cast<const Rvn::ContentSignatureIdentifier*>(copy->identifier);
    EXPECT_EQ(c->target_kind, Rvn::kTargetQpid);
    EXPECT_EQ(reinterpret_cast<const Rvn::QPID*>(c->target_identifier)->pid, 77u);
    EXPECT_STREQ(c->content_id, "content");
    // The addresses must differ, which shows that the copy has its own text. The item's url below
    // is checked in the same way.
    EXPECT_NE(c->content_id, sig.content_id);
    ASSERT_EQ(copy->item_count, 1u);
    auto* item = static_cast<const Rvn::TargetItem*>(copy->items);
    EXPECT_EQ(item->role, 2u);
    auto* cu = reinterpret_cast<const Rvn::UrlIdentifier*>(item->identifier);
    EXPECT_NE(cu->url, url.c_str());
    EXPECT_EQ(std::u16string(cu->url), url);
    EXPECT_EQ(make_notify_target(t)->identifier != 0, true);
}

// Content signatures may name content signatures: a short chain is copied, a deeper one or
// one that names itself is refused with an exception (the slots' invalid parameter),
// never followed until the stack runs out.
TEST(ProviderTargets, ContentSignatureNestingIsBounded) {
    struct Case {
        int levels;  // signatures in the chain; 0: one that names itself
        bool copied;
    };
    // Five signatures in a row are still copied and a sixth is refused. Level 0 stands for the
    // loop, which no depth would ever finish.
    for (const Case& c : {Case{1, true}, Case{5, true}, Case{6, false}, Case{0, false}}) {
        // The loop case needs one element as well. The vector is sized before any link is set,
        // because growing it would move the elements the links point to.
        std::vector<Rvn::ContentSignatureIdentifier> chain(std::max(c.levels, 1));
        for (std::size_t i = 0; i < chain.size(); ++i) {
            chain[i].content_id = "content";
            // Each signature points to the next and the last one names pid 77: with 5 levels,
            // elements 0 to 3 are links and element 4 ends the chain.
            chain[i].target_kind = i + 1 < chain.size() ? Rvn::kTargetContentSignature : Rvn::kTargetPid;
            chain[i].target_identifier = i + 1 < chain.size() ? reinterpret_cast<std::uintptr_t>(&chain[i + 1]) : 77;
        }
        if (c.levels == 0) {
            // Replaces the pid ending that the loop above gave this single element.
            chain[0].target_kind = Rvn::kTargetContentSignature;
            chain[0].target_identifier = reinterpret_cast<std::uintptr_t>(&chain[0]);
        }
        Rvn::Target t;
        t.kind = Rvn::kTargetContentSignature;
        t.identifier = reinterpret_cast<std::uintptr_t>(chain.data());
        if (c.copied) {
            EXPECT_NE(make_target_copy(t)->identifier, 0u) << c.levels;
            EXPECT_NE(make_notify_target(t)->identifier, 0u) << c.levels;
        } else {
            EXPECT_THROW(make_target_copy(t), std::invalid_argument) << c.levels;
            EXPECT_THROW(make_notify_target(t), std::invalid_argument) << c.levels;
            // guarded turns the exception into the invalid-parameter code. The 0 in the lambda
            // would come back only if the copy had succeeded.
            EXPECT_EQ(guarded([&] {
                          make_target_copy(t);
                          return Rvn::RepErrorType{0};
                      }),
                      Rvn::kRepInvalidParameter)
                << c.levels;
        }
    }
}

}  // namespace
