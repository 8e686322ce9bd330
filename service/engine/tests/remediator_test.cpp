/*
 * Checks what the repair engine and the remediator in front of it make of a repair's outcome,
 * without running a real repair. A scripted binding is put into the engine; a test sets the
 * outcomes it will give, sends an event through, and then looks at the result, the event's repair
 * records and what the binding noted down. Derived bindings also change the file system or note
 * the thread's user in the middle of a repair. The outcome has to be scripted before the call,
 * because the binding reads it while the repair runs.
 */
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include "host/fs/open.h"

#include "host/text/utf.h"
#include "host/process/impersonation.h"
#include "service/engine/repair_engine.h"
#include "service/onaccess/file_sensor_event.h"
#include "service/onaccess/scan_types.h"
#include "testing/testing.h"

namespace remediator_test {

using halvo::RepairEngine;
using halvo::scan_reaction;
using Repair::Item;
using Repair::Result;

// The repair binding with scripted outcomes per item type; a repair may be held open.
class ScriptedRepairApi : public halvo::RepairApi {
public:
    // The answer to one kind of item. `ok` is what the call returns and `code` is what the result
    // says, so a call that fails and a repair that fails can be scripted apart.
    struct outcome {
        bool ok = true;
        Result::Code code = Result::SUCCESS;
        std::vector<std::uint32_t> states;  // one repaired object per entry
    };
    outcome pid_outcome, path_outcome;
    std::vector<Item::Type> asked;
    std::vector<Item> items;  // as asked (pointers valid during the repair only)
    std::vector<int> pidfds;  // of the PID items asked
    std::mutex m;
    // Shared rather than plain, because a shared future can be waited on more than once and
    // copied.
    std::shared_future<void> hold;  // when valid, a repair waits for it
    std::promise<void> entered;
    // A promise accepts one value only and throws on a second, so later held repairs must not
    // signal again.
    bool entered_set = false;

    // Notes the request, waits if the test holds repairs open, then builds a result from the
    // outcome for the item's type. Items other than PID take the path outcome.
    bool RepairItem(const Item& item, Result& result) override {
        {
            // The lock covers the notes only and is gone before the wait; a held repair would
            // otherwise block another one from being noted.
            std::lock_guard lock(m);
            asked.push_back(item.type);
            items.push_back(item);
            if (item.type == Item::PID) pidfds.push_back(item.pidfd);
            if (hold.valid() && !entered_set) {
                entered_set = true;
                entered.set_value();
            }
        }
        if (hold.valid()) hold.wait();
        const outcome& o = item.type == Item::PID ? pid_outcome : path_outcome;
        result = Result{};
        result.code = o.code;
        // A recognizable id: the records test expects these four bytes back in the text of the
        // backup id.
        result.backup_id.Data1 = 0xAABBCCDD;
        result.count = o.states.size();
        // The array is allocated here and passes to the caller with the result, to be given back
        // through release_result. With no states the pointer stays null and the count is 0.
        result.records = o.states.empty() ? nullptr : new Repair::RepairObject[o.states.size()];
        for (std::size_t i = 0; i < o.states.size(); ++i) {
            auto& r = result.records[i];
            r.kind = item.type;
            r.state = o.states[i];
            r.reputation = 33;
            if (item.type == Item::PID) {
                r.pid = item.pid;
            } else {
                const std::u16string p = item.path;
                // Each path is a separate allocation with room for the terminator, which the copy
                // below includes, so it outlives the item it came from.
                r.path = new char16_t[p.size() + 1];
                std::memcpy(r.path, p.c_str(), (p.size() + 1) * sizeof(char16_t));
            }
        }
        return o.ok;
    }
    void release_result(Result& result) override { Repair::ReleaseResult(result); }
};

// Removes the file while it "repairs" it, as the engine's deletion does, and may leave a
// link in its place.
class removing_api : public ScriptedRepairApi {
public:
    // Empty paths switch the planting off; a test sets at most the one it needs.
    std::filesystem::path path, plant_link_to, plant_folder_link_to;
    bool RepairItem(const Item& item, Result& result) override {
        // The file goes before the scripted answer is built, so the engine finds the path already
        // changed when the repair returns.
        std::filesystem::remove(path);
        if (!plant_link_to.empty()) std::filesystem::create_symlink(plant_link_to, path);
        if (!plant_folder_link_to.empty()) {
            // A link can only take the folder's name once the folder is gone with its contents.
            // Whatever is then made at the old path would land in the link's target.
            std::filesystem::remove_all(path.parent_path());
            std::filesystem::create_directory_symlink(plant_folder_link_to, path.parent_path());
        }
        return ScriptedRepairApi::RepairItem(item, result);
    }
};

// An event for a process instead of a file. Both numbers are made up: the scripted binding records
// them and never uses them as a process or a descriptor.
class ProcessEvent : public halvo::PyxFileSensorEvent {
public:
    halvo::scan_object_type GetObjectType() const override { return halvo::scan_object_type::process; }
    std::uint32_t GetObjectProcessId() const override { return 4242; }
    int GetObjectProcessDescriptor() const override { return 77; }  // taken when first seen
};

// Makes an event that by default has no request flags and permits every action. The 1000 given to
// Init comes back as the item's parent_pid in a later test.
template <class E = halvo::PyxFileSensorEvent>
std::shared_ptr<E> make_event(const std::u16string& path, std::uint64_t flags = 0, std::uint64_t actions = ~0ull) {
    auto e = std::make_shared<E>();
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and does not compile
    // in a function that returns one.
    EXPECT_TRUE(e->Init(path, 1000));
    e->SetRequestFlags(flags);
    e->SetActionMask(actions);
    return e;
}

class RemediatorTest : public ::testing::Test {
protected:
    // The binding is set after the engine's own initialization, and the test keeps its reference
    // to script outcomes and read the notes.
    void SetUp() override {
        engine->initialize_component({});
        engine->set_repair_api(api);
    }
    std::shared_ptr<ScriptedRepairApi> api = std::make_shared<ScriptedRepairApi>();
    std::shared_ptr<RepairEngine> engine = std::make_shared<RepairEngine>();
};

// Holds one repair open in a second thread, asks for the same path again, then once more after the
// first has ended. The middle request is answered at once as ignored and never reaches the
// binding.
TEST_F(RemediatorTest, ARepairOfAPathUnderRepairIsIgnoredUntilTheFirstEnds) {
    api->path_outcome.states = {1};
    std::promise<void> release;
    api->hold = release.get_future().share();
    auto first_event = make_event(u"C:\\tmp\\same.exe");
    halvo::ScanResult first_result;
    // The async policy forces a thread of its own. A deferred call would start only at get(), and
    // the wait below would never end.
    auto first = std::async(std::launch::async, [&] { return engine->RepairFile(first_event, first_result); });
    // Waits until the first repair is inside the binding. Without this the second request could
    // arrive first and be the one that runs.
    api->entered.get_future().wait();

    halvo::ScanResult second;
    EXPECT_EQ(engine->RepairFile(make_event(u"C:\\tmp\\same.exe"), second), 0u);
    EXPECT_EQ(second.reaction, scan_reaction::IGNORED);
    release.set_value();
    // After get() no other thread uses the binding, so the hold can be cleared without the lock.
    EXPECT_EQ(first.get(), 0u);
    EXPECT_EQ(first_result.reaction, scan_reaction::COMPLETE_REPAIR);

    api->hold = {};
    halvo::ScanResult third;
    EXPECT_EQ(engine->RepairFile(make_event(u"C:\\tmp\\same.exe"), third), 0u);
    EXPECT_EQ(third.reaction, scan_reaction::COMPLETE_REPAIR);
    // Two requests for three calls: the first and the third.
    EXPECT_EQ(api->asked.size(), 2u);
}

// Drives one engine through a table of process and file events and compares the order of item
// types asked. A process is tried by PID first and by path at most once after that; a file has no
// second try.
TEST_F(RemediatorTest, AProcessRepairFallsBackToItsPathOncePathsNever) {
    struct row {
        bool process;
        bool pid_ok;
        Result::Code pid_code;
        std::vector<Item::Type> asked;
    std::vector<Item> items;  // as asked (pointers valid during the repair only)
    };
    // A reboot still needed, a failure code or a failed call each send a process on to its path. A
    // partial success does not, and a failed file repair is not repeated.
    const row rows[] = {
        {true, true, Result::SUCCESS_WITH_REBOOT, {Item::PID, Item::FILEPATH}},
        {true, true, Result::FAILURE, {Item::PID, Item::FILEPATH}},
        {true, false, Result::SUCCESS, {Item::PID, Item::FILEPATH}},
        {true, true, Result::SUCCESS_PARTIAL, {Item::PID}},
        {false, true, Result::FAILURE, {Item::FILEPATH}},
    };
    for (const auto& r : rows) {
        // The binding is shared by the rows, so the notes compared below start empty for each.
        api->asked.clear();
        api->pidfds.clear();
        api->pid_outcome = {r.pid_ok, r.pid_code, {1}};
        api->path_outcome = {true, r.process ? Result::SUCCESS : Result::FAILURE, {}};
        halvo::ScanResult result;
        // One branch is cast to the interface because the two branches otherwise have unrelated
        // shared pointer types and the conditional would not compile.
        std::shared_ptr<halvo::IFileSensorEvent> e =
            r.process ? std::static_pointer_cast<halvo::IFileSensorEvent>(make_event<ProcessEvent>(u"C:\\bin\\p.exe"))
                      : make_event(u"C:\\bin\\f.exe");
        EXPECT_EQ(engine->RepairFile(e, result), 0u);
        EXPECT_EQ(api->asked, r.asked) << static_cast<int>(r.pid_code);
        // The process is named by the pidfd its event carries, not by its number alone.
        EXPECT_EQ(api->pidfds, r.process ? std::vector<int>{77} : std::vector<int>{});
    }
}

// Runs one path repair per row and checks how the objects' states add up to a reaction, then
// checks a call that fails outright.
TEST_F(RemediatorTest, RepairedObjectsBecomeReactionsAndTheEventsRepairRecords) {
    struct row {
        std::vector<std::uint32_t> states;
        scan_reaction reaction;
        std::int32_t repair_status;
    };
    // State 1 alone counts as complete, and a 3 beside it lowers the whole to partial. State 7
    // gives no reaction; state 0 or no object at all is a failure. The repair status stays 1
    // because the call itself worked in each row.
    const row rows[] = {
        {{1}, scan_reaction::COMPLETE_REPAIR, 1},
        {{3, 1}, scan_reaction::PARTIAL_REPAIR, 1},
        {{7}, scan_reaction::NONE, 1},
        {{0}, scan_reaction::REPAIR_FAILED, 1},
        {{}, scan_reaction::REPAIR_FAILED, 1},  // nothing repaired
    };
    for (const auto& r : rows) {
        api->path_outcome = {true, Result::SUCCESS, r.states};
        auto e = make_event(u"C:\\tmp\\x.exe");
        halvo::ScanResult result;
        EXPECT_EQ(engine->RepairFile(e, result), 0u);
        EXPECT_EQ(result.reaction, r.reaction);
        EXPECT_EQ(result.repair_status, r.repair_status);
        EXPECT_EQ(result.repaired_items.size(), r.states.size());
        auto& records = e->GetRepairRecords();
        // Fatal on purpose: the element access below relies on this size.
        ASSERT_EQ(records.size(), r.states.size());
        if (!records.empty()) {
            EXPECT_EQ(records[0].first, u"C:\\tmp\\x.exe");
            // The id is written byte by byte as it lies in memory: 0xAABBCCDD is stored low byte
            // first as DD CC BB AA, and the 12 zero bytes after it bring the text to 32 digits.
            EXPECT_EQ(records[0].second, u"DDCCBBAA000000000000000000000000");
        }
    }
    // Here the call itself returns false, so the engine answers with an error code and status 4
    // instead of 0 and 1.
    api->path_outcome = {false, Result::FAILURE, {}};
    halvo::ScanResult failed;
    EXPECT_EQ(engine->RepairFile(make_event(u"C:\\tmp\\y.exe"), failed), 1627u);
    EXPECT_EQ(failed.repair_status, 4);
}

// Walks one email path through four situations: missing from the start, removed during the repair,
// replaced by a link, and reached through a folder that became a link. In the last two nothing may
// be created at the link's target.
TEST_F(RemediatorTest, EmailItemsThatVanishedAreSkippedOrLeaveAnEmptyFileUnderAppData) {
    halvo::testing::TempDir dir;
    auto win = [](const std::filesystem::path& p) {
        std::u16string s = u"C:" + host::text::to_utf16(p.string());
        std::replace(s.begin(), s.end(), u'/', u'\\');
        return s;
    };
    // Only the folder is made. With the file missing from the start, the binding must not be asked
    // at all.
    std::filesystem::create_directories(dir.path() / "AppData");
    const auto gone = dir.path() / "AppData" / "mail.eml";
    halvo::ScanResult skipped;
    EXPECT_EQ(engine->RepairFile(make_event(win(gone), halvo::request_bits::email_attachment), skipped), 0u);
    EXPECT_EQ(skipped.reaction, scan_reaction::IGNORED);
    EXPECT_TRUE(api->asked.empty());

    // The file is there when the repair starts and gone after it: an empty file takes its place.
    auto removing = std::make_shared<removing_api>();
    removing->path = gone;
    removing->path_outcome = {true, Result::SUCCESS_PARTIAL, {2}};
    engine->set_repair_api(removing);
    halvo::testing::write_file(gone, "infected");
    halvo::ScanResult repaired;
    EXPECT_EQ(engine->RepairFile(make_event(win(gone), halvo::request_bits::email_attachment), repaired), 0u);
    // lstat looks at the name itself, so a link at the path would fail the regular file check
    // instead of passing through its target.
    struct stat st {};
    ASSERT_EQ(::lstat(gone.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);

    // A link planted at the path in between is not followed: nothing is made through it.
    const auto target = dir.path() / "elsewhere";
    removing->plant_link_to = target;
    // Clears the empty file left by the step before, so the repair starts from an infected file
    // again.
    std::filesystem::remove(gone);
    halvo::testing::write_file(gone, "infected");
    halvo::ScanResult linked;
    engine->RepairFile(make_event(win(gone), halvo::request_bits::email_attachment), linked);
    // The target was never created, so the planted link dangles. Opening the path with plain
    // creation would have made the file there.
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::is_symlink(gone));

    // Nor is one planted in place of a folder above it, with openat2 or with the walk.
    for (bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "walk" : "openat2");
        // Chooses how the file is opened below its folder. The setting outlives the loop, which is
        // why it is put back at the end for the tests that follow.
        host::fs::detail::force_open_beneath_fallback(walk);
        // Each pass needs names of its own, because the pass before leaves a link where its folder
        // was.
        const auto folder = dir.path() / "AppData" / (walk ? "Mail2" : "Mail1");
        const auto victim = dir.path() / (walk ? "victim2" : "victim1");
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(victim);
        auto in_folder = std::make_shared<removing_api>();
        in_folder->path = folder / "mail.eml";
        in_folder->plant_folder_link_to = victim;
        in_folder->path_outcome = {true, Result::SUCCESS_PARTIAL, {2}};
        engine->set_repair_api(in_folder);
        halvo::testing::write_file(folder / "mail.eml", "infected");
        halvo::ScanResult through_folder;
        engine->RepairFile(make_event(win(folder / "mail.eml"), halvo::request_bits::email_attachment), through_folder);
        EXPECT_FALSE(std::filesystem::exists(victim / "mail.eml"));
        // Shows that the link really was planted, so the check above did not pass for want of one.
        EXPECT_TRUE(std::filesystem::is_symlink(folder));
    }
    host::fs::detail::force_open_beneath_fallback(false);
}

// Gives each scanner the same engine fields and checks which detection values reach the repair
// item.
TEST_F(RemediatorTest, TheRequestCarriesTheDetectionOfTheScannerThatConvicted) {
    struct Case {
        const char* what;
        halvo::scanner_type scanner;
        bool behavioural;
        std::uint32_t handle, type, scanner_id;
    };
    const Case cases[] = {
        {"engine", halvo::scanner_type::RiRiduda, false, 7, 3, 4129},
        {"behaviour", halvo::scanner_type::Kestrin, true, 42, 0, 4144},
        {"Ztk", halvo::scanner_type::Ztk, false, 1, 1, 4161},
    };
    for (const auto& c : cases) {
        api->items.clear();
        halvo::ScanResult result;
        result.set(c.scanner);
        // Set in every row on purpose. Only the engine row may show 7 and 3: the behaviour row
        // must carry 42 and 0, and the Ztk row 1 and 1.
        result.engine.lead[1] = 7;
        result.engine.lead[2] = 3;
        if (c.behavioural) result.behaviour_detection_id = 42;
        result.detection_name = u"Halvo.Test.EICAR";
        api->path_outcome.states = {1};
        EXPECT_EQ(engine->RepairFile(make_event(u"C:\\tmp\\convicted.exe"), result), 0u) << c.what;
        ASSERT_EQ(api->items.size(), 1u) << c.what;
        const Item& item = api->items[0];
        EXPECT_EQ(item.behaviour_detection, c.behavioural) << c.what;
        EXPECT_EQ(item.detection_handle, c.handle) << c.what;
        EXPECT_EQ(item.detection_type, c.type) << c.what;
        EXPECT_EQ(item.scanner_id, c.scanner_id) << c.what;
        EXPECT_EQ(item.value1, 1u) << c.what;
        EXPECT_EQ(item.malware_name, result.detection_name.c_str()) << c.what;
        EXPECT_EQ(item.type, Item::FILEPATH) << c.what;
        EXPECT_EQ(item.parent_pid, 1000u) << c.what;
        // No file was opened for this event, which the item shows as -1.
        EXPECT_EQ(item.fd, -1) << c.what;
    }
    // The file a request's scan opened as it began (the request held none) is the file
    // repaired.
    api->items.clear();
    auto held = make_event(u"C:\\tmp\\convicted.exe");
    // Any descriptor will do, as only its number is compared. The event shares ownership, so it
    // stays open during the repair.
    held->RunState().opened = std::make_shared<const host::fs::UniqueFd>(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    halvo::ScanResult result;
    result.set(halvo::scanner_type::RiRiduda);
    api->path_outcome.states = {1};
    EXPECT_EQ(engine->RepairFile(held, result), 0u);
    ASSERT_EQ(api->items.size(), 1u);
    EXPECT_EQ(api->items[0].fd, held->RunState().opened->get());
}

// A repair made for a user's request acts with that user's rights, whichever thread runs
// it: the user cannot have root's file in root's folder deleted.
class fsuid_api : public ScriptedRepairApi {
public:
    std::filesystem::path path;
    int fs_uid = -1, unlink_error = 0;
    bool RepairItem(const Item& item, Result& result) override {
        // An id of -1 is not valid, so the call changes nothing and only returns the file system
        // user id in force for this thread.
        fs_uid = static_cast<int>(::syscall(SYS_setfsuid, -1));
        // Tries the deletion itself, so the kernel's permission check decides and not a comparison
        // of ids.
        unlink_error = ::unlink(path.c_str()) == 0 ? 0 : errno;
        return ScriptedRepairApi::RepairItem(item, result);
    }
};

TEST(RootRemediator, ARepairForAUsersRequestActsWithThatUsersRights) {
    // Only root can take on another user's file system id and own a folder that such a user may
    // not write to.
    HALVO_REQUIRE_ROOT();
    halvo::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto file = dir.path() / "eicar.com";
    halvo::testing::write_file(file, "root's file");
    auto api = std::make_shared<fsuid_api>();
    api->path = file;
    api->path_outcome.states = {2};
    auto engine = std::make_shared<RepairEngine>();
    engine->initialize_component({});
    engine->set_repair_api(api);
    auto event = make_event(u"C:\\tmp\\eicar.com");
    {
        // The requester belongs to the event's run state and is written under that state's mutex.
        std::lock_guard lock(event->RunState().mutex);
        event->RunState().requester = host::process::Credentials{65534, 65534, {}, 0};
    }
    halvo::ScanResult result;
    engine->RepairFile(event, result);
    EXPECT_EQ(api->fs_uid, 65534);
    // Deleting needs write permission on the folder, and mode 0755 gives that to its owner alone.
    // Root owns it, so user 65534 is refused.
    EXPECT_EQ(api->unlink_error, EACCES);
    EXPECT_TRUE(std::filesystem::exists(file));
    // The identity is per thread and this thread goes on, so the engine must have put it back
    // before returning.
    EXPECT_EQ(::syscall(SYS_setfsuid, -1), 0) << "the thread is itself again";

    // Without a requester (on-access, root's own scans) the repair acts as the service.
    auto own = make_event(u"C:\\tmp\\eicar.com");
    halvo::ScanResult own_result;
    engine->RepairFile(own, own_result);
    // The same path is now deleted as user 0, so the refusal above came from the rights and not
    // from the path.
    EXPECT_EQ(api->fs_uid, 0);
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Follows the remediator through its life: no engine gives code 21, an engine's own failure is
// passed on as 1627, and Shutdown lets go of the engine, so 21 returns.
TEST(RemediatorFront, WithoutARepairEngineNothingIsRepaired) {
    halvo::RemediatorComponent r;
    EXPECT_FALSE(r.Initialize({}));
    EXPECT_FALSE(r.check_remediator());
    EXPECT_FALSE(r.initialize_scanners(nullptr, nullptr));
    halvo::ScanResult result;
    EXPECT_EQ(r.RemediateFile(make_event(u"C:\\tmp\\z.exe"), result), halvo::make_windows_error_code(21));

    auto engine = std::make_shared<RepairEngine>();
    auto api = std::make_shared<ScriptedRepairApi>();
    api->path_outcome = {false, Result::FAILURE, {}};
    engine->set_repair_api(api);
    r.set_engine(engine);
    EXPECT_EQ(r.RemediateFile(make_event(u"C:\\tmp\\z.exe"), result), halvo::make_windows_error_code(1627));
    r.Shutdown();
    EXPECT_EQ(r.RemediateFile(make_event(u"C:\\tmp\\z.exe"), result), halvo::make_windows_error_code(21));
}

}  // namespace remediator_test
