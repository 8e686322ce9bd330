// Attribute submissions, change reports, sample requests and the observer slots, over
// the recorded doubles.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "reputation/provider/tests/recorder.h"

namespace {

using namespace rvn_provider;
using namespace rvn_provider::recorded;

constexpr char16_t kReportPath[] = u"C:\\work\\report.docx";

class Submissions : public RecordedProvider {
protected:
    // Prepares a target that passes the checks, with two items in its bag. Starting the provider
    // is left to each test, because ObserverSlotsAnswerWithoutAManager needs it before start-up.
    void SetUp() override {
        RecordedProvider::SetUp();
        target.kind = Rvn::kTargetPath;
        target.identifier = reinterpret_cast<std::uintptr_t>(kReportPath);
        target.bag = bag;
        Rvn::RvnAttributeItem item{};
        item.id = 0x200268;
        world.bag_items = {item, item};
    }
    Rvn::Target target;
};

TEST_F(Submissions, ChecksComeFirst) {
    start();
    // Each copy has one fault, so its refusal has one possible cause. The 0x101 call does the
    // reverse: a good target with a first argument that is not accepted.
    Rvn::Target shorter = target, url = target, no_bag = target;
    shorter.size = 55;
    url.kind = Rvn::kTargetUrl;
    no_bag.bag = nullptr;
    EXPECT_EQ(provider->SubmitTargetAttributes(0x101, &target), 0xC0300021u);
    for (const Rvn::Target* t : std::initializer_list<const Rvn::Target*>{nullptr, &shorter, &url, &no_bag})
        EXPECT_EQ(provider->SubmitTargetAttributes(0x201, t), 0xC0300021u);
    // The refusals come before anything is sent.
    EXPECT_EQ(world.backend_calls, 0);
}

TEST_F(Submissions, SentOnceThenMarked) {
    start();
    world.backend_answer = 5;  // refused: no marker, so a later call tries again
    EXPECT_EQ(provider->SubmitTargetAttributes(0x201, &target), 0xC0300020u);
    EXPECT_TRUE(world.cache_markers.empty());
    world.backend_answer = 0;
    EXPECT_EQ(provider->SubmitTargetAttributes(0x201, &target), 0u);
    // The log covers both calls: the refused one adds only its backend line, while the accepted
    // one marks the cache and then the program under both keys. 513 is 0x201 in decimal.
    EXPECT_EQ(world.calls, (std::vector<std::string>{"backend 513 2", "backend 513 2", "cache marker 2",
                                                     "program marker first", "program marker second"}));
    EXPECT_EQ(provider->SubmitTargetAttributes(0x201, &target), 0xC0300063u);
    // A marker on the running program alone (either key generation) counts too.
    world.cache_markers.clear();
    // Leaves one program marker and none in the cache, and that alone still answers 0xC0300063.
    // The backend count stays at 2, so the marked calls sent nothing.
    world.program_markers.erase({kReportPath, false});
    EXPECT_EQ(provider->SubmitTargetAttributes(0x201, &target), 0xC0300063u);
    EXPECT_EQ(world.backend_calls, 2);

    // With all markers gone the call gets as far as the empty bag and fails there. The bag is
    // still empty when the communicator is taken away, so the different code shows that a missing
    // communicator is noticed first.
    world.program_markers.clear();
    world.bag_items.clear();
    EXPECT_EQ(provider->SubmitTargetAttributes(0x201, &target), 0xC0300020u);
    world.communicator = false;
    EXPECT_EQ(provider->SubmitTargetAttributes(0x201, &target), 0xC0300025u);
    // A reference kept by one of the outcomes above would leave the count higher than 1.
    EXPECT_EQ(communicator.refs.load(), 1u);
}

TEST_F(Submissions, OneSubmissionPerTargetAtATimeAndItsPlaceIsAlwaysGivenUp) {
    start();
    std::promise<std::uint32_t> second;
    // Submits the same target again from inside the first submission, on the same thread. The
    // inner call must answer 0xC0300062 at once; if it waited for its turn, the outer call could
    // never finish.
    world.in_backend = [&] {
        world.in_backend = nullptr;
        second.set_value(provider->SubmitTargetAttributes(0x201, &target));
    };
    EXPECT_EQ(provider->SubmitTargetAttributes(0x201, &target), 0u);
    EXPECT_EQ(second.get_future().get(), 0xC0300062u);
    // The outer submission succeeded and left its markers, so the answer is now "already sent"
    // rather than "busy".
    EXPECT_EQ(provider->SubmitTargetAttributes(0x201, &target), 0xC0300063u);

    // A marker of the wrong type is an error, not an exception out of the slot; the
    // target's place is given up, so the next call gets as far again.
    CacheAttribute odd;
    odd.id = 0x4015A4;
    odd.type = 5;
    odd.has_value = true;
    world.cache_markers[kReportPath] = odd;
    // Without this the program markers would still answer 0xC0300063, and the odd cache marker
    // would not decide the result.
    world.program_markers.clear();
    EXPECT_EQ(provider->SubmitTargetAttributes(0x201, &target), 0xC0300020u);
    EXPECT_EQ(provider->SubmitTargetAttributes(0x201, &target), 0xC0300020u);
    world.cache_markers.clear();
    // An exception thrown in the middle of sending must also give up the place and leave no
    // marker. The last call proves both: a kept place would answer 0xC0300062 and a marker
    // 0xC0300063, but it answers 0.
    world.in_backend = [] { throw std::bad_alloc(); };
    EXPECT_EQ(provider->SubmitTargetAttributes(0x201, &target), 0xC0300027u);
    world.in_backend = nullptr;
    EXPECT_EQ(provider->SubmitTargetAttributes(0x201, &target), 0u);
}

TEST_F(Submissions, ObserverSlotsAnswerWithoutAManager) {
    Observer observer;
    // Before start-up there is no observer manager.
    EXPECT_EQ(provider->RegisterObserver(&observer), 0xC0300027u);
    EXPECT_EQ(provider->UnregisterObserverV1(&observer), 0xC0300027u);
    start();
    EXPECT_EQ(provider->RegisterObserver(&observer), 0u);
    EXPECT_EQ(provider->UnregisterObserver(&observer), 0u);
}

TEST_F(Submissions, ChangeReportsAndSampleRequestsReachObservers) {
    start();
    Observer observer;
    ASSERT_EQ(provider->RegisterObserver(&observer), 0u);
    // Change reports come in through the scanner interface, not through the provider's own slots.
    auto* scanner = static_cast<RvnScanner*>(provider);
    world.adapted_kind = Rvn::kTargetPath;
    scanner->OnReputationChange(nullptr, 1);
    scanner->OnReputationChange(nullptr, 0);
    world.adapted_kind = Rvn::kTargetPid;
    world.adapted_reputation = 85;
    scanner->OnReputationChange(nullptr, 0);
    world.adapted_kind = -1;  // an object without a target: nothing
    scanner->OnReputationChange(nullptr, 0);
    ASSERT_NE(world.sample, nullptr);
    world.sample(world.sample_context, nullptr);  // nothing without a path
    world.sample(world.sample_context, kReportPath);
    // Six calls give four notifications: the object without a target and the sample without a path
    // give none. The expected list is not in calling order, as the pid report was made third and
    // stands first. It carries the 85 set just before it, while the path entries hold zeros.
    auto seen = observer.wait_for(4);
    EXPECT_EQ(seen, (std::vector<Observer::Seen>{{Rvn::kTargetPid, 5, 0x1011, 85},
                                                 {Rvn::kTargetPath, 5, 0, 0},
                                                 {Rvn::kTargetPath, 6, 0, 0},
                                                 {Rvn::kTargetPath, 7, 0, 0}}));
    // The observer lives on the stack, so it is unregistered before it goes.
    EXPECT_EQ(provider->UnregisterObserver(&observer), 0u);
}

class Reports : public RecordedProvider {
protected:
    // The target points at items, and they point at url and hash, which in turn point at source
    // and md5. All are fixture members, so the pointers last for the whole test; a test that
    // reassigns source must set url.url again.
    void SetUp() override {
        RecordedProvider::SetUp();
        neighbours().server_client = &client;
        url.url = source.c_str();
        hash.digest = md5;
        items[0] = {2, Rvn::kTargetUrl, reinterpret_cast<std::uintptr_t>(&url)};
        items[1] = {1, Rvn::kTargetHash, reinterpret_cast<std::uintptr_t>(&hash)};
        target.kind = Rvn::kTargetPath;
        target.identifier = reinterpret_cast<std::uintptr_t>(kReportPath);
        target.items = items;
        target.item_count = 2;
    }
    // The client is a fixture member but is reached through shared state, so the pointer is
    // cleared before the member goes. File objects are counted after the base teardown, when each
    // one made for a report must have been released.
    void TearDown() override {
        neighbours().server_client = nullptr;
        RecordedProvider::TearDown();
        EXPECT_EQ(world.file_objects, 0);
    }
    ServerClient client;
    std::u16string source = u"https://downloads.example/setup.exe";
    Rvn::UrlIdentifier url{};
    std::uint8_t md5[16] = {0xd4, 0x1d, 0x8c, 0xd9};
    Rvn::HashIdentifier hash{0, nullptr};
    Rvn::TargetItem items[2];
    Rvn::Target target;
};

TEST_F(Reports, ReportCarriesTheFileAttributes) {
    start();
    // The target supplies only the URL and one digest; the 20-byte and 32-byte values have to come
    // from the file.
    ASSERT_EQ(provider->ReportTarget(&target), 0u);
    EXPECT_EQ(world.reports, 1);
    EXPECT_EQ(world.reported[0x209EA6].wide, source);
    EXPECT_EQ(world.reported[0x200268].bytes, std::vector<std::uint8_t>(md5, md5 + 16));
    EXPECT_EQ(world.reported[0x200168].bytes.size(), 20u);
    EXPECT_EQ(world.reported[0x200368].bytes.size(), 32u);
    EXPECT_EQ(world.reported[0x205925].scalar, 4096u);
    EXPECT_EQ(world.reported[0x200465].scalar, 0x2000000u);  // computed from the content
    world.preset_type_mask = true;
    ASSERT_EQ(provider->ReportTarget(&target), 0u);
    EXPECT_EQ(world.reported[0x200465].scalar, 0x10u);  // kept
    world.has_data_source = false;
    // Turned off again so that a preset value cannot stand in for the one that should now be
    // absent.
    world.preset_type_mask = false;
    ASSERT_EQ(provider->ReportTarget(&target), 0u);
    // Looked up with count because operator[] would add the entry. Both ids were present in the
    // first report, so this also relies on the record holding just the latest one.
    EXPECT_EQ(world.reported.count(0x205925), 0u);
    EXPECT_EQ(world.reported.count(0x200465), 0u);
}

TEST_F(Reports, RefusalsAndStatuses) {
    start();
    // The longest accepted URL has 2099 characters; 2100 and an empty one are refused. url.url is
    // set after each change because the string may have moved its text.
    source.assign(2099, u'a');
    url.url = source.c_str();
    EXPECT_EQ(provider->ReportTarget(&target), 0u);
    source.assign(2100, u'a');
    url.url = source.c_str();
    EXPECT_EQ(provider->ReportTarget(&target), 0xC0300021u);
    source.clear();
    url.url = source.c_str();
    EXPECT_EQ(provider->ReportTarget(&target), 0xC0300021u);
    source = u"https://downloads.example/";
    url.url = source.c_str();
    hash.type = 1;  // not an MD5
    EXPECT_EQ(provider->ReportTarget(&target), 0xC0300021u);
    hash.type = 0;
    Rvn::Target shorter = target, other = target, no_items = target;
    shorter.size = 55;
    other.kind = Rvn::kTargetHash;
    no_items.items = nullptr;
    for (const Rvn::Target* t : std::initializer_list<const Rvn::Target*>{nullptr, &shorter, &other, &no_items})
        EXPECT_EQ(provider->ReportTarget(t), 0xC0300021u);
    // Only the 2099-character URL got as far as a report.
    EXPECT_EQ(world.reports, 1);

    // From here the target is good and the failures come from the neighbours. Each status is
    // cleared before the next case unless it no longer matters: the missing client answers
    // 0xC0300025 although report_status is still 1.
    world.hash_status = 5;
    EXPECT_EQ(provider->ReportTarget(&target), 0xC0300025u);
    world.hash_status = 0;
    world.report_status = 1;
    EXPECT_EQ(provider->ReportTarget(&target), 0xC0300021u);
    neighbours().server_client = nullptr;
    EXPECT_EQ(provider->ReportTarget(&target), 0xC0300025u);
}

}  // namespace
