/*
 * Follows on-access alerts from a detection event to the reader that collects them. NewEvent adds
 * an item or merges the event into an existing one and reports whether to notify; Next walks the
 * items from oldest to newest, while Get and Remove address them by id. SessionPrompts sits above
 * this, finding the enumerator of a session and handing it to a handler. The fixture holds one
 * reference to a fresh enumerator, and its helpers reduce each call to a single id, status or
 * notify flag.
 */
#include <gtest/gtest.h>

#include "host/text/format.h"
#include "service/results/oas_alert_enumerator.h"
#include "service/results/tests/results_test_support.h"

namespace oas_alert_enumerator_test {

using halvo::CVyrObAnnAlert;
using qvsuite::OASAlertRecord;

EGX::egx_event make_event(std::u16string path, std::int32_t virus_type = 1, std::int32_t status = 1,
                          std::u16string policy = u"OAS") {
    // The request gets a copy of the path, because the original is moved into ObjName further
    // down.
    results_test_support::TestEvent request(path);
    request.finish(halvo::scan_reaction::BLOCK, 0);
    EGX::egx_event e(request);
    e.ObjName = std::move(path);
    e.InfectName = u"Eicar-Test";
    e.VirusType = virus_type;
    e.StatusType = status;
    e.Policy = std::move(policy);
    e.ProcessName = u"C:\\bin\\dropper.exe";
    return e;
}

// An enumerator with one reference, released with the test.
struct Enumerator : ::testing::Test {
    CVyrObAnnAlert* alerts = nullptr;
    void make(std::size_t max_items = CVyrObAnnAlert::kDefaultMaxItems) {
        // SetUp has already made an enumerator when a test calls make again with another limit, so
        // the old reference is given back first.
        if (alerts) alerts->Release();
        alerts = new CVyrObAnnAlert(max_items);
        // The test takes its reference explicitly here, and TearDown's Release is the matching
        // one.
        alerts->AddRef();
    }
    void SetUp() override { make(); }
    void TearDown() override { alerts->Release(); }

    // Returns the notify flag. That NewEvent accepted the event is checked separately, so false
    // means there was no reason to notify, not that the event was refused.
    bool add(const EGX::egx_event& e) {
        bool notify = false;
        std::uint32_t feature = 0;
        EXPECT_TRUE(alerts->NewEvent(e, &notify, &feature));
        return notify;
    }
    // The id Next hands out, or the status when it hands out nothing.
    LONG next() {
        LONG kind = 0, status = -1;
        OASAlertRecord* record = nullptr;
        EXPECT_EQ(alerts->Next(1, &kind, &record, &status), S_OK);
        EXPECT_EQ(kind, 1);
        if (!record) return status;
        EXPECT_EQ(status, 0);
        const LONG id = static_cast<LONG>(record->id);
        // The caller owns the record it was handed, so the id is read out before the record is
        // freed.
        halvo::free_alert_record(record);
        return id;
    }
    LONG get(LONG id) {
        LONG kind = 0, status = -1;
        OASAlertRecord* record = nullptr;
        EXPECT_EQ(alerts->Get(id, 1, &kind, &record, &status), S_OK);
        if (!record) return status;
        const LONG got = static_cast<LONG>(record->id);
        halvo::free_alert_record(record);
        return got;
    }
};

TEST(AlertPolicy, MapsPolicyNamesToFeatures) {
    // The cases show that lower-case names are recognised, that a longer name such as SomethingODS
    // gets the same feature as ODS, and that a name without a mapping gives nullopt instead of a
    // default feature.
    const std::pair<const char16_t*, std::optional<std::uint32_t>> cases[] = {
        {u"oas", 1},  {u"MyIM", 6},         {u"X-EMAIL", 8}, {u"BOF", 13},       {u"elam", 24},
        {u"SomethingODS", 1}, {u"default", 1}, {u"ODS", 1},     {u"AB", std::nullopt}, {u"", std::nullopt},
    };
    for (const auto& [policy, feature] : cases)
        EXPECT_EQ(halvo::feature_from_policy(policy), feature);
}

TEST_F(Enumerator, EmptyListStatuses) {
    EXPECT_EQ(next(), qvsuite::kAlertNoFurtherItem);
    EXPECT_EQ(get(0), qvsuite::kAlertNotFound);
    EXPECT_EQ(get(5), qvsuite::kAlertNotFound);
    LONG status = 0;
    EXPECT_EQ(alerts->Remove(1, &status), S_OK);
    EXPECT_EQ(status, qvsuite::kAlertNotFound);
}

TEST_F(Enumerator, NextWalksOldestToNewestThenStartsAgain) {
    EXPECT_TRUE(add(make_event(u"C:\\a")));
    EXPECT_TRUE(add(make_event(u"C:\\b")));
    EXPECT_TRUE(add(make_event(u"C:\\c")));
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(next(), 2);
    EXPECT_EQ(next(), 3);
    // Reaching the end is reported once and rewinds the walk, so the call after it returns item 1
    // again.
    EXPECT_EQ(next(), qvsuite::kAlertNoFurtherItem);
    EXPECT_EQ(next(), 1);
}

TEST_F(Enumerator, RemovingTheReadItemKeepsTheWalk) {
    for (auto p : {u"C:\\a", u"C:\\b", u"C:\\c"}) add(make_event(p));
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(next(), 2);
    LONG status = -1;
    // Item 2 is the one just read, so the read position has to survive its removal and lead on to
    // item 3.
    EXPECT_EQ(alerts->Remove(2, &status), S_OK);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(next(), 3);
    // Id 0 is the oldest; Get does not move the read position.
    EXPECT_EQ(get(0), 1);
    EXPECT_EQ(next(), qvsuite::kAlertNoFurtherItem);
    // Id 0 also works for Remove: it takes out item 1, and as item 2 is already gone, item 3
    // becomes the oldest.
    EXPECT_EQ(alerts->Remove(0, &status), S_OK);
    EXPECT_EQ(get(0), 3);
}

TEST_F(Enumerator, BadArgumentsAndUnsupportedFlags) {
    add(make_event(u"C:\\a"));
    LONG kind = 0, status = -1;
    OASAlertRecord* record = nullptr;
    // Unsupported flags are reported in the status while the call returns S_OK. Null out pointers
    // fail the call itself, with E_FAIL from Next and Get but E_INVALIDARG from Remove and
    // PerformAction.
    EXPECT_EQ(alerts->Next(0, &kind, &record, &status), S_OK);
    EXPECT_EQ(status, qvsuite::kAlertUnsupportedFlags);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(alerts->Next(1, nullptr, &record, &status), E_FAIL);
    EXPECT_EQ(alerts->Get(1, 1, &kind, nullptr, &status), E_FAIL);
    EXPECT_EQ(alerts->Remove(1, nullptr), E_INVALIDARG);
    EXPECT_EQ(alerts->PerformAction(1, 2, nullptr), E_INVALIDARG);
    EXPECT_EQ(alerts->PerformAction(1, 2, &status), S_OK);
    EXPECT_EQ(status, qvsuite::kAlertNoAction);
    EXPECT_EQ(alerts->Reset(), E_NOTIMPL);
    // The failed Next with flags 0 left the read position alone.
    EXPECT_EQ(next(), 1);
}

TEST_F(Enumerator, RepeatedDetectionsMergeIntoTheOldestItem) {
    EXPECT_TRUE(add(make_event(u"C:\\a", 1, 1)));
    EXPECT_EQ(next(), 1);
    // The walk has to be finished here, because a new item added during a read does not notify and
    // the add of C:\A below expects that it does.
    EXPECT_EQ(next(), qvsuite::kAlertNoFurtherItem);
    // Same object and virus type: nothing new, the status rises.
    EXPECT_FALSE(add(make_event(u"C:\\a", 1, 4)));
    // A new virus type: a second infection, counted.
    EXPECT_FALSE(add(make_event(u"C:\\a", 2, 2)));
    // Another case of the name is another file.
    EXPECT_TRUE(add(make_event(u"C:\\A", 1, 1)));
    EXPECT_EQ(alerts->size(), 2u);

    LONG kind = 0, status = -1;
    OASAlertRecord* record = nullptr;
    ASSERT_EQ(alerts->Get(1, 1, &kind, &record, &status), S_OK);
    ASSERT_NE(record, nullptr);
    // Events with status 1, 4 and 2 went into this item; the later 2 did not lower the 4.
    EXPECT_EQ(+record->status, 4u);  // packed fields: read by value
    ASSERT_EQ(+record->infection_count, 2u);
    EXPECT_EQ(+record->infections[1].type, 2);
    EXPECT_EQ(std::u16string(record->infections[1].name), u"Eicar-Test");
    EXPECT_TRUE(record->process_name == nullptr);  // never handed out
    EXPECT_EQ(std::u16string(record->file_name), u"C:\\a");
    halvo::free_alert_record(record);
    // The merged item was added first and is found at the back, so the snapshot runs from newest
    // to oldest.
    const auto items = alerts->snapshot_counters();
    EXPECT_EQ(items.back().cleans, 1u);  // the status 2 of the merged infection
}

TEST_F(Enumerator, NewItemDuringAReadDoesNotNotify) {
    add(make_event(u"C:\\a"));
    add(make_event(u"C:\\b"));
    EXPECT_EQ(next(), 1);
    // No notification is needed, as the walk already under way reaches the new item: it comes out
    // as id 3 below. Once the walk has ended, the next new item notifies again.
    EXPECT_FALSE(add(make_event(u"C:\\c")));
    EXPECT_EQ(next(), 2);
    EXPECT_EQ(next(), 3);
    EXPECT_EQ(next(), qvsuite::kAlertNoFurtherItem);
    EXPECT_TRUE(add(make_event(u"C:\\d")));
}

TEST_F(Enumerator, BufferOverflowAndEarlyLaunchItemsAreNeverCopied) {
    add(make_event(u"C:\\a"));
    add(make_event(u"C:\\bof", 1, 1, u"BOF"));
    add(make_event(u"C:\\elam", 1, 1, u"ELAM"));
    add(make_event(u"C:\\d"));
    EXPECT_EQ(next(), 1);
    // Items 2 and 3 take up ids and places in the list, and each uses up one Next call that
    // returns this status. The walk then goes on to item 4, so here the status does not mean that
    // the list has ended.
    EXPECT_EQ(next(), qvsuite::kAlertNoFurtherItem);
    EXPECT_EQ(next(), qvsuite::kAlertNoFurtherItem);
    EXPECT_EQ(next(), 4);
    EXPECT_EQ(get(2), qvsuite::kAlertNotFound);
    EXPECT_EQ(get(3), qvsuite::kAlertNotFound);
}

// A session whose reader never reads cannot grow the list without end: the oldest goes,
// and a reader positioned on it goes on with the item after it.
TEST_F(Enumerator, ListIsBoundedOldestDropped) {
    make(3);
    for (auto p : {u"C:\\1", u"C:\\2", u"C:\\3"}) add(make_event(p));
    EXPECT_EQ(next(), 1);
    // The fourth item pushes out item 1, which the reader has just read, so the walk must continue
    // with item 2.
    add(make_event(u"C:\\4"));
    EXPECT_EQ(alerts->size(), 3u);
    EXPECT_EQ(get(1), qvsuite::kAlertNotFound);
    EXPECT_EQ(next(), 2);
    for (int i = 5; i < 50; ++i) add(make_event(host::text::format(u"C:\\%d", i)));
    EXPECT_EQ(alerts->size(), 3u);
    // The loop adds ids 5 to 49; with room for three, 47, 48 and 49 remain and id 0 finds 47.
    EXPECT_EQ(get(0), 47);
}

TEST(AlertItem, RefusesEventsWithoutNames) {
    halvo::alert_item item;
    auto e = make_event(u"C:\\a");
    e.InfectName.clear();
    EXPECT_FALSE(halvo::build_item(e, item));
    EXPECT_EQ(item.record, nullptr);
    e = make_event(u"");
    EXPECT_FALSE(halvo::build_item(e, item));
    e = make_event(u"C:\\a", 1, 1, u"AB");
    EXPECT_FALSE(halvo::build_item(e, item));
    // A status of 13 is counted as a quarantine, in the same way as the status 2 in the merge test
    // is counted as a clean.
    e = make_event(u"C:\\a", 1, 13);
    ASSERT_TRUE(halvo::build_item(e, item));
    EXPECT_EQ(item.quarantines, 1u);
    halvo::free_item(item);
    EXPECT_EQ(item.feature, 0u);
}

// The session prompts: one enumerator per session, and the handler is told.
struct FakeHandler final : qvsuite::IQvObOASEvent {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are fixed because the handler lives on the test's stack and must not be deleted
    // through Release.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnNewAlert(qvsuite::IQvObOASAlert* a) override {
        seen = a;
        return answer;
    }
    HRESULT STDMETHODCALLTYPE OnAlertChanged(qvsuite::IQvObOASAlert*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHandlerProcessId(DWORD* pid) override {
        *pid = 42;
        return S_OK;
    }
    qvsuite::IQvObOASAlert* seen = nullptr;
    HRESULT answer = S_OK;
};

TEST(SessionPrompts, OneEnumeratorPerSessionAndNotify) {
    // Held by pointer so that the prompts can be destroyed before the test ends, while a reference
    // to one of their enumerators is still in use.
    auto prompts_owner = std::make_unique<halvo::SessionPrompts>();
    auto& prompts = *prompts_owner;
    std::uint32_t feature = 0;
    CVyrObAnnAlert* first = nullptr;
    CVyrObAnnAlert* again = nullptr;
    CVyrObAnnAlert* other = nullptr;
    EXPECT_TRUE(prompts.Locate(make_event(u"C:\\a"), 1, &feature, &first));
    EXPECT_EQ(feature, 1u);
    // The result is the notify flag, not success: a merged event returns false and still hands out
    // the enumerator, with a reference of its own.
    EXPECT_FALSE(prompts.Locate(make_event(u"C:\\a"), 1, &feature, &again));  // merged
    EXPECT_TRUE(prompts.Locate(make_event(u"C:\\a"), 2, &feature, &other));
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    FakeHandler handler;
    EXPECT_TRUE(prompts.Notify(1, &handler, first));
    EXPECT_EQ(handler.seen, first);
    // A handler that fails counts as not notified, just like the null handler below.
    handler.answer = E_FAIL;
    EXPECT_FALSE(prompts.Notify(1, &handler, first));
    EXPECT_FALSE(prompts.Notify(1, nullptr, first));
    // The reader may keep its reference past the prompts.
    again->Release();
    other->Release();
    prompts_owner.reset();
    // The item is still there although the prompts are gone, because the reference in first keeps
    // the enumerator alive until the Release below.
    EXPECT_EQ(first->size(), 1u);
    first->Release();
}

}  // namespace oas_alert_enumerator_test
