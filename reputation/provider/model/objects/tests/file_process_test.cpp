// File and process objects: streams through the IO manager, the effective reputation of a
// process, its inherited reputation by either method, the module table, merged exports,
// clones that own their image, and the change notices.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "reputation/provider/base/file_type.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/objects/tests/doubles.h"
#include "reputation/runtime/rvn_rts.h"

namespace {

using namespace Rvn;
using QPID = Rvn::QPID;
using objects_test::item_of;
using objects_test::IoManager;
using objects_test::Observers;

// Exercises file and process objects against the in-memory doubles: opening and keeping streams,
// combining a process's own and inherited reputation, merging image attributes, cloning, and use
// from several threads. The fixture's process() builds the usual subject, with kOwn as its
// identity and kParent as its actor. Reputation changes go in through SetReputation,
// propagate_reputation_change or apply_reputation_change, and the effects are read back from the
// object and from the notices and opens the doubles recorded. The choice between folding and
// recomputing is a global switch, so a test that turns it on relies on the fixture to turn it off.
const QPID kOwn{300, 0, 9000};
const QPID kParent{200, 0, 8000};

class Processes : public ::testing::Test {
protected:
    // Runs after the test body's locals are destroyed, so whatever they took from the runtime must
    // be back by now. Without the reset, a test that turned recomputing on would change how later
    // tests derive the inherited reputation.
    void TearDown() override {
        set_recompute_inherited_reputation(false);
        EXPECT_EQ(RvnAllocCount(), baseline_);
    }

    // The image moves into the process, which owns it from then on. Both get the same IO manager
    // and kOwn, so their opens land in one log under the same pid.
    std::unique_ptr<RvnProcessObject> process(const char16_t* image_path = u"D:\\Tools\\viewer.exe") {
        auto image = std::make_unique<RvnFileObject>(image_path, io, 0, kOwn);
        return std::make_unique<RvnProcessObject>(kOwn, kParent, std::move(image), io, observers, 0x5);
    }
    static objects_test::Change record(std::int32_t reason, ReputationValue reputation) { return {reason, reputation}; }

    std::uint64_t baseline_ = RvnAllocCount();
    std::shared_ptr<IoManager> io = std::make_shared<IoManager>();
    std::shared_ptr<Observers> observers = std::make_shared<Observers>();
};

TEST_F(Processes, StreamsOpenThroughTheIoManagerAsTheRightProcess) {
    RvnFileObject orphan(u"C:\\x.bin", nullptr, 0, kParent);
    EXPECT_EQ(orphan.GetFileStream(), nullptr);  // asked again later, still nothing
    EXPECT_EQ(orphan.GetFileStream(), nullptr);
    EXPECT_EQ(orphan.data_size(), 0u);

    RvnFileObject file(u"C:\\x.bin", io, 0x1234, kParent);
    // A refusal isn't remembered: the next request asks the IO manager again, which is why the
    // successful open below is opens[1].
    io->refuse = true;
    EXPECT_EQ(file.GetFileStream(), nullptr);
    EXPECT_EQ(file.file_stream_status(), static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
    io->refuse = false;
    IRvnFileStream* stream = file.GetFileStreamEx();
    ASSERT_NE(stream, nullptr);
    // The plain getter returns the stream that the Ex getter opened, so the log stays at two
    // entries: one refused, one granted.
    EXPECT_EQ(file.GetFileStream(), stream);  // opened once, then kept
    EXPECT_EQ(file.file_stream_status(), 0u);
    ASSERT_EQ(io->opens.size(), 2u);
    EXPECT_EQ(io->opens[1].path, u"C:\\x.bin");
    EXPECT_EQ(io->opens[1].pid, kParent.pid);
    EXPECT_TRUE(io->opens[1].ex);
    EXPECT_EQ(file.data_size(), io->content.size());
    EXPECT_EQ(file.name_cache_key().form, 0u);
    EXPECT_EQ(RvnFileObject(u"C:\\y", io, 0, kParent).name_cache_key().path, u"C:\\y");

    auto p = process();
    // Starts the log afresh, so that indexes 0 and 1 below belong to the process and not to the
    // file above.
    io->opens.clear();
    ASSERT_NE(p->GetFileStream(), nullptr);
    // The alternate stream is the caller's to delete and isn't kept by the process. It is
    // destroyed without Close, so it adds nothing to the close count checked below.
    delete p->OpenAlternateFileStream();
    ASSERT_EQ(io->opens.size(), 2u);
    EXPECT_EQ(io->opens[0].path, u"D:\\Tools\\viewer.exe");
    EXPECT_EQ(io->opens[0].pid, kOwn.pid);  // the process's own context, not the parent's
    EXPECT_FALSE(io->opens[1].ex);
    ASSERT_NE(p->image()->GetFileStream(), nullptr);
    p->CloseFileStream();  // its own and the image's
    // The earlier file object still holds its stream open, so the two closes are the process's and
    // its image's alone.
    EXPECT_EQ(io->log->closes.load(), 2);
}

TEST_F(Processes, IdentityAndImage) {
    auto p = process();
    // The image name starts at the last backslash and includes it. A path without one, as in the
    // bare name tried further down, gives an empty string.
    EXPECT_EQ(std::u16string(p->GetImageName()), u"\\viewer.exe");
    EXPECT_EQ(std::u16string(p->GetName()), u"D:\\Tools\\viewer.exe");
    EXPECT_EQ(p->GetObjectType(), kObjectProcess);
    QPID out{};
    EXPECT_EQ(p->GetQpid(out).value, kOwn.value);
    EXPECT_EQ(p->GetActor(out).pid, kParent.pid);
    RvnItem pid = item_of(RVN_ITEM_ID_PROCESS_ID);
    ASSERT_EQ(p->GetAttribute(pid), kObjectDone);
    EXPECT_EQ(pid.value.get_uint32(), kOwn.pid);
    EXPECT_TRUE(p->image_path_is(u"D:\\Tools\\viewer.exe"));
    EXPECT_FALSE(p->image_path_is(u"d:\\tools\\viewer.exe"));  // exact keys
    EXPECT_EQ(p->creation_flags(), 0x5u);
    EXPECT_EQ(std::u16string(process(u"viewer.exe")->GetImageName()), u"");

    // With no image to fall back on, a missing attribute must answer absent, not go through a null
    // image.
    RvnProcessObject imageless(kOwn, kParent, nullptr, io, nullptr, 0);
    EXPECT_EQ(imageless.GetImageFileObject(), nullptr);
    EXPECT_EQ(imageless.GetImageObject(), nullptr);
    RvnItem sha1 = item_of(RVN_ITEM_ID_FILE_SHA1);
    EXPECT_EQ(imageless.GetAttribute(sha1), kObjectAbsent);
}

TEST_F(Processes, EffectiveReputationIsTheLowerNonZeroOne) {
    // Zero means no reputation, so it never wins as the lower value: {0, 30} gives 30, while {70,
    // 30} and {20, 30} take the true minimum.
    struct Case {
        ReputationValue own, inherited, effective;
    } cases[] = {{70, 0, 70}, {0, 30, 30}, {70, 30, 30}, {20, 30, 20}};
    for (const Case& c : cases) {
        auto p = process();
        p->SetReputation(c.own);
        // A zero is not sent; the process then simply keeps its initial inherited value.
        if (c.inherited) p->propagate_reputation_change(record(13, c.inherited));
        EXPECT_EQ(p->GetReputation(), c.effective);
        // The local reputation attribute reports the effective value, not the one passed to
        // SetReputation.
        RvnItem local = item_of(RVN_ITEM_ID_LOCAL_REPUTATION);
        ASSERT_EQ(p->GetAttribute(local), kObjectDone);
        EXPECT_EQ(local.value.get_uint32(), c.effective);
    }
}

TEST_F(Processes, OnlyAChangedEffectiveReputationIsAnnounced) {
    auto p = process();
    // The effective value was already 0, so nothing changed and nothing is announced.
    p->SetReputation(0);
    EXPECT_TRUE(observers->notices.empty());
    p->SetReputation(85);
    ASSERT_EQ(observers->notices.size(), 1u);
    const auto& n = observers->notices[0];
    EXPECT_EQ(n.kind, kTargetQpid);
    EXPECT_EQ(n.key.pid, kOwn.pid);
    EXPECT_EQ(n.key.value, kOwn.value);
    EXPECT_EQ(n.reason, 4);
    EXPECT_EQ(n.reputation, 85u);
    ASSERT_EQ(n.scanners.size(), 1u);
    EXPECT_EQ(n.scanners[0].scanner_id, kLocalRulesScannerId);
    EXPECT_EQ(n.scanners[0].reputation, 85u);

    p->SetReputation(85);
    // Inherited 30 pulls the effective value from 85 to 30, which is the second notice. The
    // repeated 85 before it and the 40 after it leave the effective value unchanged, so neither
    // adds one.
    EXPECT_TRUE(p->propagate_reputation_change(record(9, 30)));
    p->SetReputation(40);  // effective stays 30
    EXPECT_EQ(observers->notices.size(), 2u);
    // Inherited is 30 here, so 50 changes nothing and answers false. Then 10 lowers it, answers
    // true and sends the third notice, carrying the record's own reason.
    EXPECT_FALSE(apply_reputation_change(*p, record(17, 50)));
    EXPECT_TRUE(apply_reputation_change(*p, record(17, 10)));
    EXPECT_EQ(observers->notices.size(), 3u);
    EXPECT_EQ(observers->notices.back().reason, 17);

    RvnUrlObject url(u"u");
    // A URL object has no inherited side, so the change sets its reputation directly; a reputation
    // of 0 is refused.
    EXPECT_TRUE(apply_reputation_change(url, record(4, 60)));
    EXPECT_EQ(url.GetReputation(), 60u);
    EXPECT_FALSE(apply_reputation_change(url, record(4, 0)));
}

TEST_F(Processes, InheritedReputationByEitherMethod) {
    auto folding = process();
    // Folding keeps the lowest value seen: 85, then 15, and the later 50 can't raise it again.
    for (ReputationValue r : {85, 15, 50}) folding->propagate_reputation_change(record(13, r));
    EXPECT_EQ(folding->inherited_reputation(), 15u);

    set_recompute_inherited_reputation(true);
    auto p = process();
    record_module(*p, u"A", 70);
    record_module(*p, u"B", 30);
    // The recompute takes the minimum of the record's 85 and the modules' 70 and 30, giving 30.
    EXPECT_TRUE(p->propagate_reputation_change(record(10, 85)));
    EXPECT_EQ(p->inherited_reputation(), 30u);
    EXPECT_TRUE(p->propagate_reputation_change(record(14, 15)));
    EXPECT_EQ(p->accumulated_reputation(), 15u);
    EXPECT_EQ(p->inherited_reputation(), 15u);
    // A recompute rebuilds from the accumulated value, the record and the table.
    EXPECT_TRUE(update_module_reputation(*p, u"B", 90));
    // B no longer holds the value down, but the accumulated 15 still does: the minimum of 15, 95,
    // 70 and 90 is 15, so nothing changes and the answer is false.
    EXPECT_FALSE(p->propagate_reputation_change(record(12, 95)));
    EXPECT_EQ(p->inherited_reputation(), 15u);
    // Zero drops the accumulated value from the minimum, leaving 95, 70 and 90. The result rises
    // from 15 to 70, which folding could never do.
    p->set_accumulated_reputation(0);
    EXPECT_TRUE(p->propagate_reputation_change(record(16, 95)));
    EXPECT_EQ(p->inherited_reputation(), 70u);
}

TEST_F(Processes, ModuleTable) {
    auto p = process();
    EXPECT_FALSE(p->has_module(u"C:\\m.dll"));
    // An update only reaches modules already in the table; for an unknown path it answers false.
    EXPECT_FALSE(update_module_reputation(*p, u"C:\\m.dll", 40));
    // A module can be listed with reputation 0: it is then known, but has no say in the inherited
    // value.
    record_module(*p, u"C:\\m.dll", 0);
    EXPECT_TRUE(p->has_module(u"C:\\m.dll"));
    EXPECT_TRUE(update_module_reputation(*p, u"C:\\m.dll", 0));  // listed; 0 is not stored
    set_recompute_inherited_reputation(true);
    // The module's 0 is skipped, so the record's 80 stands alone. Once the module has 40, the same
    // record gives 40.
    p->propagate_reputation_change(record(9, 80));
    EXPECT_EQ(p->inherited_reputation(), 80u);
    EXPECT_TRUE(update_module_reputation(*p, u"C:\\m.dll", 40));
    p->propagate_reputation_change(record(9, 80));
    EXPECT_EQ(p->inherited_reputation(), 40u);
}

TEST_F(Processes, AttributesFallBackToTheImageAndMergeOnce) {
    auto p = process();
    RvnItem sha1 = item_of(RVN_ITEM_ID_FILE_SHA1);
    sha1.value.set_payload("image-sha1-20-bytes!", 20, ATTR_TYPE_BUFFER);
    p->image()->SetAttribute(sha1);
    RvnItem md5 = item_of(RVN_ITEM_ID_FILE_MD5);
    md5.value.set_payload("image-md5-16byte", 16, ATTR_TYPE_BUFFER);
    p->image()->SetAttribute(md5);
    RvnItem own_md5 = item_of(RVN_ITEM_ID_FILE_MD5);
    own_md5.value.set_payload("procs-md5-16byte", 16, ATTR_TYPE_BUFFER);
    // Both the process and its image now hold an MD5, but only the image holds a SHA1. The first
    // shows which side wins in a merge, the second shows the fallback.
    p->SetAttribute(own_md5);

    RvnItem ask = item_of(RVN_ITEM_ID_FILE_SHA1);
    ASSERT_EQ(p->GetAttribute(ask), kObjectDone);
    EXPECT_EQ(std::string(static_cast<const char*>(ask.value.get_buffer()), 20), "image-sha1-20-bytes!");

    std::uint64_t count = 0;
    RvnItem* array = nullptr;
    ASSERT_EQ(p->GetAttributes(count, array), 0u);
    int md5s = 0, sha1s = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (array[i].id == RVN_ITEM_ID_FILE_MD5) {
            ++md5s;
            // The process's own value takes precedence over the image's for the same id.
            EXPECT_EQ(std::string(static_cast<const char*>(array[i].value.get_buffer()), 16), "procs-md5-16byte");
        }
        sha1s += array[i].id == RVN_ITEM_ID_FILE_SHA1;
    }
    EXPECT_EQ(md5s, 1);
    EXPECT_EQ(sha1s, 1);
    // Duplicates left out: fewer items than the block holds, all of them released with it.
    EXPECT_LT(count, ComplexItemArray::count_of(array));
    ComplexItemArray::release(array);
}

TEST_F(Processes, AClonedProcessOwnsACloneOfItsImage) {
    auto p = process();
    p->SetReputation(60);
    record_module(*p, u"C:\\m.dll", 50);
    // Own 60 and inherited 40 make the effective value 40, so the clone can only report 40 if it
    // carried both the inherited value and the rule.
    p->propagate_reputation_change(record(13, 40));
    std::unique_ptr<IRvnBaseObject> copy(p->Clone());
    auto* clone = dynamic_cast<RvnProcessObject*>(copy.get());
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone->image(), p->image());
    EXPECT_EQ(std::u16string(clone->image()->GetPath()), u"D:\\Tools\\viewer.exe");
    EXPECT_TRUE(clone->has_module(u"C:\\m.dll"));
    EXPECT_EQ(clone->GetReputation(), 40u);
    EXPECT_EQ(clone->creation_flags(), 0x5u);
    QPID out{};
    EXPECT_EQ(clone->GetQpid(out).pid, kOwn.pid);
    // Destroys the clone first and then reads the original's image, which would fail if the two
    // shared one file object.
    copy.reset();
    EXPECT_EQ(std::u16string(p->image()->GetPath()), u"D:\\Tools\\viewer.exe");
    EXPECT_EQ(p->GetImageObject(), static_cast<IRvnBaseObject*>(p->image()));
}

TEST_F(Processes, FileTypeMaskIsReadOrTakenFromTheContentOnce) {
    RvnFileObject file(u"C:\\a.txt", io, 0, kParent);
    std::uint64_t expected = 0;
    {
        // Takes the expected mask from the same content directly, so the test doesn't depend on a
        // particular mask value. The probe bypasses the IO manager and so doesn't show up in
        // opens.
        objects_test::MemoryStream probe(u"", io->content, io->log);
        ASSERT_TRUE(determine_file_type_mask(&expected, &probe));
    }
    std::uint64_t mask = 0;
    ASSERT_TRUE(RvnBaseObject::get_file_type_mask(file, mask));
    EXPECT_EQ(mask, expected);
    io->refuse = true;  // the stored mask answers now
    RvnFileObject again(u"C:\\b.txt", io, 0, kParent);
    EXPECT_FALSE(RvnBaseObject::get_file_type_mask(again, mask));
    mask = 0;
    ASSERT_TRUE(RvnBaseObject::get_file_type_mask(file, mask));
    EXPECT_EQ(mask, expected);
    // One open for the first file and one refused open for the second; asking the first file again
    // added none.
    EXPECT_EQ(io->opens.size(), 2u);
}

// One process object shared by threads that change and read it at once, as the engine,
// the rules and the data providers do: every change lands, nothing tears.
TEST_F(Processes, ThreadsShareOneProcess) {
    auto p = process();
    // Higher than any value the threads send, so it serves as the ceiling for the effective
    // reputation while they run.
    p->SetReputation(90);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Values run from 20 to 79. Each thread makes 200 consecutive steps over a cycle
                // of 60, so each one reaches 20: thread 1 starts at 40 and gets there at i = 40.
                ReputationValue r = static_cast<ReputationValue>(20 + (t * 200 + i) % 60);
                p->propagate_reputation_change(record(13, r));
                // Each thread has its own key, A to D, so entries are added and changed side by
                // side in one table.
                record_module(*p, std::u16string(1, static_cast<char16_t>(u'A' + t)), r);
                RvnItem item = item_of(RVN_ITEM_ID_SERVER_SCANNED);
                item.value.set_uint32(static_cast<std::uint32_t>(i));
                p->SetAttribute(item);
                std::uint64_t count = 0;
                RvnItem* array = nullptr;
                EXPECT_EQ(p->GetAttributes(count, array), 0u);
                ComplexItemArray::release(array);
                // The returned stream is not used, since another thread may close it at any
                // moment.
                p->GetFileStream();
                p->CloseFileStream();
                EXPECT_LE(p->GetReputation(), 90u);
            }
        });
    }
    // Joining comes before the final checks, and before the process that the threads hold by
    // reference goes away.
    for (auto& t : threads) t.join();
    // Folding gives the same minimum in any order of arrival, so the result is exactly 20 however
    // the threads interleave. A lost update could leave it higher.
    EXPECT_EQ(p->GetReputation(), 20u);
    EXPECT_EQ(p->inherited_reputation(), 20u);
}

}  // namespace
