/*
 * Tests the repair module, in namespace Repair, against scripted doubles of the engine scanner,
 * its quarantine, the reputation client and the behaviour scanner. RepairModuleTest binds them
 * with Initialize and puts recorders in place of the name cache deleter and the process
 * terminator. A test then hands an Item to RepairItem, checks the code, backup id and records in
 * the Result, and gives the records back with ReleaseResult. The module's state is shared by the
 * whole process, so the fixture resets it before and after a test. The process tests at the end
 * fork real children and show by their exit status whether a kill reached them.
 */
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <fstream>

#include <gtest/gtest.h>

#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "service/Utils/error_categories.h"
#include "service/engine/av_scanner.h"
#include "service/onaccess/tests/livgard_double.h"
#include "service/suite_com/repair.h"
#include "testing/testing.h"

namespace repair_test {

using Repair::Item;
using Repair::Result;

// An engine scanner whose repairs answer what a test scripted, counting the calls.
class FakeScanner : public RIRidudaScan::RIRidudaScanInterface {
public:
    // One scripted engine reply. The defaults are a full success: error 0, final status 1 and
    // action state 5 map to Result::SUCCESS.
    struct answer {
        std::uint32_t error = 0, final_status = 1, action_state = 5;
        GUID backup{};
    };
    // The replies of DatRepair, PathRepair and ScanProcess, in that order. They have no lock, so a
    // test sets them while no repair is running.
    answer dat, path, process;
    // These are atomic because ConcurrentRequestsKeepTheirOwnRecords calls the scanner from eight
    // threads at once.
    std::atomic<int> dat_calls{0}, path_calls{0}, process_calls{0};
    // Guards quarantined, which FakeQuarantine fills.
    std::mutex m;
    std::vector<std::u16string> quarantined;
    bool quarantine_fails = false;

    std::error_code initialize(RIRidudaScan::msft_predicate) override { return {}; }
    std::error_code unload() override { return {}; }
    void CancelScanning() override {}
    halvo::result<RIRidudaScan::trust_scan_result> trust_scan_file_direct(const std::u16string&, int) override {
        return {};
    }
    halvo::result<RIRidudaScan::trust_scan_result> trust_scan_file(const std::u16string&, std::uint32_t, int) override {
        return {};
    }
    std::error_code ScanFile(const std::u16string&, AmAvDetectionInfo*, std::uint32_t) override { return {}; }
    std::error_code ScanStream(void*, std::uint64_t, AmAvDetectionInfo*, std::uint32_t) override { return {}; }
    std::error_code ScanProcess(std::uint32_t, AmAvDetectionInfo* r) override {
        ++process_calls;
        return fill(process, r);
    }
    std::error_code ScanRootkit(AmAvDetectionInfo*, std::int32_t) override { return {}; }
    // The generic remedy. The module turns to it after DatRepair has failed, and then only if the
    // item allows quarantine, so the tests read path_calls to see whether it was reached.
    std::error_code PathRepair(const std::u16string&, const char16_t*, AmAvDetectionInfo* r, std::uint32_t,
                               int) override {
        ++path_calls;
        return fill(path, r);
    }
    std::error_code DatRepair(const std::u16string&, const char16_t*, AmAvDetectionInfo* r, std::uint32_t,
                              int) override {
        ++dat_calls;
        return fill(dat, r);
    }
    std::uint32_t GetPPInfo(std::uint32_t, std::uint32_t*, void*) override { return 0; }
    // The body comes after FakeQuarantine, because it creates one and needs the complete type.
    std::uint32_t Quarantine(RIRidudaScan::IQuarantine** out, std::int32_t, std::int32_t, const char16_t*,
                             std::uint32_t, std::uint32_t, std::uint32_t, void*) override;
    std::error_code ScanEmail(const std::u16string&, AmAvDetectionInfo*) override { return {}; }
    std::uint32_t DeleteFileW(const std::u16string&, const char16_t*, std::uint32_t) override { return 0; }

private:
    // Copies the scripted reply into the caller's detection info even when it also returns an
    // error. Error 0 gives an empty error_code, and other values get the engine's category.
    static std::error_code fill(const answer& a, AmAvDetectionInfo* r) {
        r->final_status = a.final_status;
        r->action_state = a.action_state;
        r->backup_id = a.backup;
        return a.error ? std::error_code(static_cast<int>(a.error), halvo::engrix_category()) : std::error_code();
    }
};

// One open quarantine. It is made by FakeScanner::Quarantine and deletes itself in Finish, so the
// pointer is dead after that call.
class FakeQuarantine : public RIRidudaScan::IQuarantine {
public:
    explicit FakeQuarantine(FakeScanner& s) : s_(s) {}
    bool AddFile(const std::u16string& path) override {
        std::lock_guard lock(s_.m);
        s_.quarantined.push_back(path);
        return true;
    }
    bool AddRegKind2(const std::u16string&, const std::u16string&) override { return true; }
    bool AddRegKind3(const std::u16string&, const std::u16string&) override { return true; }
    bool AddRegKind4(const std::u16string&, const std::u16string&) override { return true; }
    // This kind is refused, unlike the others, so a test can see that the refusal comes back
    // through the module's callback.
    bool AddRegKind5(const std::u16string&, const std::u16string&) override { return false; }
    bool Finish(GUID* id) override {
        // BehaviourQuarantineOfAGoneFileIsTheRequestsRepair looks for this 0x51 in the result's
        // backup id.
        id->Data1 = 0x51;
        delete this;
        return true;
    }

private:
    FakeScanner& s_;
};

std::uint32_t FakeScanner::Quarantine(RIRidudaScan::IQuarantine** out, std::int32_t, std::int32_t, const char16_t*,
                                      std::uint32_t, std::uint32_t, std::uint32_t, void*) {
    // On failure the out pointer is left as it was, so the caller has to go by the return value.
    if (quarantine_fails) return RIRidudaScan::kQuarantineFailed;
    *out = new FakeQuarantine(*this);
    return 0;
}

// The overload that takes a path answers 42 with an MD5, and the one that takes numbers answers 7
// without attributes. The reputation in a record thus tells which of the two was asked.
class FakeReputation : public Repair::reputation_client {
public:
    std::int32_t get_reputation(const std::u16string&, std::uint32_t, std::shared_ptr<Repair::reputation_answer>& out)
        override {
        out = std::make_shared<Repair::reputation_answer>();
        out->reputation = 42;
        out->has_attributes = true;
        // Attribute 0x200268 of type 8 with 16 bytes is the form RvnGetRepInfo accepts as an MD5;
        // the 0xAB bytes come back in the record's md5.
        out->attributes.push_back({0x200268, 8, std::vector<std::uint8_t>(16, 0xAB), 0});
        return 0;
    }
    std::int32_t get_reputation(std::uint32_t, std::uint32_t, std::shared_ptr<Repair::reputation_answer>& out)
        override {
        out = std::make_shared<Repair::reputation_answer>();
        out->reputation = 7;
        return 0;
    }
};

class RepairModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        Repair::reset_for_tests();
        ASSERT_TRUE(Repair::Initialize(&scanner, &reputation));
        // The recorder locks because the concurrent test repairs files on several threads. It
        // returns 0, so no name cache is touched.
        Repair::set_name_cache_deleter([this](DWORD kind, DWORD length, const char16_t* path) {
            std::lock_guard lock(m);
            deleted.emplace_back(kind, length, path);
            return DWORD{0};
        });
        // Keeps the pid and the pidfd instead of ending a process. It takes no lock, so process
        // repairs under this recorder have to stay on one thread.
        Repair::set_process_terminator([this](std::uint32_t pid, int pidfd) {
            terminated.push_back(pid);
            terminated_pidfds.push_back(pidfd);
            return DWORD{0};
        });
    }
    // The two hooks capture this, so they are taken out before the fixture and its vectors go
    // away.
    void TearDown() override {
        Repair::set_name_cache_deleter({});
        Repair::set_process_terminator({});
        Repair::reset_for_tests();
    }
    // Makes a file item as a detection would bring it. quarantine_allowed decides whether the
    // generic remedy may follow a failed signature repair.
    static Item file_item(const char16_t* path, bool quarantine_allowed = true) {
        Item item;
        item.type = Item::FILEPATH;
        item.path = path;
        item.quarantine_allowed = quarantine_allowed;
        item.malware_name = u"Halvo.Test.EICAR";
        return item;
    }

    FakeScanner scanner;
    FakeReputation reputation;
    std::mutex m;
    // Kind, length in bytes and path of each name cache entry the module asked to delete.
    std::vector<std::tuple<DWORD, DWORD, std::u16string>> deleted;
    std::vector<std::uint32_t> terminated;
    std::vector<int> terminated_pidfds;
};

TEST(RepairCodes, EngineAnswerMapsToRepairCode) {
    struct row {
        std::uint32_t error, final_result, remediation;
        Result::Code code;
    };
    // With error 0 and final result 1 the action state decides: 5 is success, 4 partial, 7 success
    // after a reboot, and 6 or 1 failure. A final result of 2 or an engine error overrides it, so
    // 7 with final result 2 is a failure.
    const row rows[] = {
        {0, 1, 5, Result::SUCCESS},          {0, 1, 4, Result::SUCCESS_PARTIAL},
        {0, 1, 7, Result::SUCCESS_WITH_REBOOT}, {0, 1, 6, Result::FAILURE},
        {0, 2, 7, Result::FAILURE},          {0xA7F40002, 1, 5, Result::FAILURE},
        {0, 1, 1, Result::FAILURE},
    };
    for (const auto& r : rows)
        EXPECT_EQ(Repair::AVError2ResultCode(r.error, r.final_result, r.remediation), r.code)
            << r.error << " " << r.final_result << " " << r.remediation;
}

TEST(RepairCodes, RegistryPathsSplitOnExactPrefixesOnly) {
    std::u16string sub;
    HKEY root = nullptr;
    EXPECT_TRUE(Repair::SplitRegistryPath(u"HKLM\\SOFTWARE\\X", sub, root));
    EXPECT_EQ(sub, u"SOFTWARE\\X");
    EXPECT_EQ(root, HKEY_LOCAL_MACHINE);
    EXPECT_TRUE(Repair::SplitRegistryPath(u"HKEY_USERS\\S-1-22-1-1000\\Run", sub, root));
    EXPECT_EQ(root, HKEY_USERS);
    EXPECT_EQ(sub, u"S-1-22-1-1000\\Run");
    EXPECT_TRUE(Repair::SplitRegistryPath(u"HKEY_DYN_DATA\\a", sub, root));
    EXPECT_EQ(root, HKEY_DYN_DATA);
    // The prefix has to match in case and be followed by a backslash. The first path fails on its
    // lower case, the next two have no backslash after the root, and the last is empty.
    for (const char16_t* bad : {u"hklm\\SOFTWARE\\X", u"HKEY_LOCAL_MACHINE", u"HKEY_PERFORMANCE_DATA", u""})
        EXPECT_FALSE(Repair::SplitRegistryPath(bad, sub, root)) << host::text::to_utf8(bad);
}

TEST(RepairCodes, ReputationAttributesAreCheckedBeforeUse) {
    Repair::reputation_answer a;
    std::uint8_t md5[16] = {};
    std::uint32_t ktn = 0;
    EXPECT_FALSE(Repair::RvnGetRepInfo(a, md5, &ktn));  // no attribute list
    a.has_attributes = true;
    EXPECT_FALSE(Repair::RvnGetRepInfo(a, md5, &ktn));  // empty list
    a.attributes = {{0x200268, 4, {}, 0}};
    EXPECT_FALSE(Repair::RvnGetRepInfo(a, md5, nullptr));  // MD5 of the wrong type
    a.attributes = {{0x200268, 8, std::vector<std::uint8_t>(15, 1), 0}};
    EXPECT_FALSE(Repair::RvnGetRepInfo(a, md5, nullptr));  // MD5 of the wrong size
    // Of the value 0x1234 only the low byte is handed out, 0x34. The MD5 comes second in the list,
    // so the walk has to pass the first attribute to reach it.
    a.attributes = {{0x205A94, 4, {}, 0x1234}, {0x200268, 8, std::vector<std::uint8_t>(16, 9), 0}};
    EXPECT_TRUE(Repair::RvnGetRepInfo(a, md5, &ktn));
    EXPECT_EQ(ktn, 0x34u);
    EXPECT_EQ(md5[15], 9);
    a.attributes.resize(1);
    EXPECT_FALSE(Repair::RvnGetRepInfo(a, md5, &ktn));  // the walk ends before the MD5
}

// A signature repair that succeeds ends the request: one record with state 1, one name cache
// deletion and no call to PathRepair.
TEST_F(RepairModuleTest, SignatureRepairRecordsTheFileAndDropsItsNameCacheEntry) {
    scanner.dat.backup.Data1 = 0x1234;
    Item item = file_item(u"C:\\tmp\\infected.exe");
    Result result;
    ASSERT_TRUE(Repair::RepairItem(item, result));
    EXPECT_EQ(result.code, Result::SUCCESS);
    EXPECT_EQ(result.backup_id.Data1, 0x1234u);
    ASSERT_EQ(result.count, 1u);
    EXPECT_EQ(result.records[0].kind, Item::FILEPATH);
    EXPECT_EQ(std::u16string(result.records[0].path), u"C:\\tmp\\infected.exe");
    EXPECT_EQ(result.records[0].reputation, 42u);
    EXPECT_EQ(result.records[0].state, 1u);
    EXPECT_EQ(result.records[0].backup_id.Data1, 0x1234u);
    EXPECT_EQ(scanner.path_calls.load(), 0);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(std::get<0>(deleted[0]), 1u);
    // The length counts bytes and includes the terminator: the path has 19 characters, so (19 + 1)
    // * 2 = 40.
    EXPECT_EQ(std::get<1>(deleted[0]), (19u + 1u) * 2u);
    // Releasing frees the records and clears both the count and the pointer.
    Repair::ReleaseResult(result);
    EXPECT_EQ(result.count, 0u);
    EXPECT_EQ(result.records, nullptr);

    // A second request hands back only its own records: none.
    Result again;
    // Both remedies must fail here, because a failed DatRepair leads on to PathRepair for an item
    // that allows quarantine.
    scanner.dat.error = 0xA7F4000D;
    scanner.path.error = 0xA7F4000D;
    ASSERT_TRUE(Repair::RepairItem(item, again));
    EXPECT_EQ(again.code, Result::FAILURE);
    EXPECT_EQ(again.count, 0u);
}

TEST_F(RepairModuleTest, GenericRemedyOnlyWhenTheEventAllowsQuarantine) {
    // Action state 6 from the signature repair sends the module on to PathRepair, whose 4 makes
    // the result partial. The record's state is then 2, where a signature repair gives 1.
    scanner.dat.action_state = 6;  // repair failed
    scanner.path.action_state = 4;  // deleted
    Result allowed;
    Item a = file_item(u"C:\\tmp\\a.exe", true);
    ASSERT_TRUE(Repair::RepairItem(a, allowed));
    EXPECT_EQ(allowed.code, Result::SUCCESS_PARTIAL);
    ASSERT_EQ(allowed.count, 1u);
    EXPECT_EQ(allowed.records[0].state, 2u);
    EXPECT_EQ(scanner.path_calls.load(), 1);
    Repair::ReleaseResult(allowed);

    Result forbidden;
    Item f = file_item(u"C:\\tmp\\f.exe", false);
    ASSERT_TRUE(Repair::RepairItem(f, forbidden));
    EXPECT_EQ(forbidden.code, Result::FAILURE);
    EXPECT_EQ(forbidden.count, 0u);
    // The count is still 1 from the first item, so the forbidden one never got as far as
    // PathRepair.
    EXPECT_EQ(scanner.path_calls.load(), 1);
}

TEST_F(RepairModuleTest, OtherItemTypesAreRefusedWithCodeZero) {
    Item item = file_item(u"HKLM\\SOFTWARE\\X");
    item.type = Item::REGPATH;
    Result result;
    // Set beforehand so that the overwrite shows. A refused item gets code 0, which is SUCCESS, so
    // a caller must test the return value of RepairItem before it reads the code.
    result.code = Result::FAILURE;
    EXPECT_FALSE(Repair::RepairItem(item, result));
    EXPECT_EQ(result.code, Result::SUCCESS);
    EXPECT_EQ(scanner.dat_calls.load(), 0);
}

// Eight threads repair different paths at the same moment, and each must get back the record of
// its own path. A record list shared between requests would mix them up.
TEST_F(RepairModuleTest, ConcurrentRequestsKeepTheirOwnRecords) {
    constexpr int kThreads = 8;
    // Holds the threads until all eight are ready, so their requests overlap.
    std::barrier start(kThreads);
    std::vector<std::u16string> paths(kThreads), got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The vectors have their full size from the start and each thread writes its own element
        // of got, so they need no lock.
        paths[i] = u"C:\\tmp\\file" + host::text::to_utf16(std::to_string(i));
        threads.emplace_back([&, i] {
            Item item = file_item(paths[i].c_str());
            start.arrive_and_wait();
            for (int round = 0; round < 20; ++round) {
                Result r;
                ASSERT_TRUE(Repair::RepairItem(item, r));
                ASSERT_EQ(r.count, 1u);
                got[i] = r.records[0].path;
                Repair::ReleaseResult(r);
                // Stops at the first wrong path and leaves it in got, where the comparison after
                // the joins reports it.
                if (got[i] != paths[i]) return;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(got, paths);
}

// The behaviour scanner as the repair module reaches it: its remediation of a detection
// removes what it traced through the quarantine callbacks, on a thread of its own.
class BehaviourScanner final : public livgard_doubles::NotSupported {
public:
    // The module passes its Item as the start context and the GUID for the backup id as the end
    // context. Both pointers are used on the inner thread, which is joined before this returns.
    std::error_code perform_remediation_by_handle(std::uint32_t handle, void* start_context,
                                                  void* end_context) override {
        handles.push_back(handle);
        const auto* item = static_cast<const Item*>(start_context);
        auto* backup = static_cast<GUID*>(end_context);
        bool ok = false;
        // A separate thread shows that the callbacks find the open quarantine by its id, not by
        // the calling thread.
        std::thread([&] {
            std::uint32_t id = 0;
            // The chain stops at the first step that goes wrong. The negated steps must be
            // refused: FakeQuarantine turns down kind 5, HKXX is no known root, and the second
            // QuarantineEnd comes when the id is already closed.
            ok = Repair::QuarantineStart(&id, item) && Repair::QuarantineAddFile(id, item->path) &&
                 Repair::QuarantineAddRegKind2(id, u"HKCU\\Software\\Run") &&
                 !Repair::QuarantineAddRegKind5(id, u"HKCU\\Software\\Refused") &&
                 !Repair::QuarantineAddRegKind3(id, u"HKXX\\bad") && Repair::QuarantineEnd(id, backup) &&
                 !Repair::QuarantineEnd(id, backup);
        }).join();
        return ok ? std::error_code() : no();
    }
    std::vector<std::uint32_t> handles;
};

// The file is never created, so the module finds it gone once the behaviour scanner has run. The
// request then counts as repaired without the engine.
TEST_F(RepairModuleTest, BehaviourQuarantineOfAGoneFileIsTheRequestsRepair) {
    halvo::testing::TempDir dir;
    const std::u16string gone = u"C:" + host::text::to_utf16((dir.path() / "gone.exe").string());
    std::u16string win = gone;
    std::replace(win.begin(), win.end(), u'/', u'\\');
    auto behaviour = std::make_shared<BehaviourScanner>();
    // Puts the previous behaviour scanner back when the test ends, also when an ASSERT returns
    // early.
    struct restore {
        std::shared_ptr<halvo::livgard_impl> previous;
        ~restore() { halvo::set_livgard(previous); }
    } restored{halvo::set_livgard(behaviour)};
    Item item = file_item(win.c_str());
    // The flag, the parent pid and the handle together send the item to the behaviour scanner,
    // which must be asked for handle 17.
    item.behaviour_detection = true;
    item.parent_pid = 1234;
    item.detection_handle = 17;
    Result result;
    ASSERT_TRUE(Repair::RepairItem(item, result));
    EXPECT_EQ(behaviour->handles, std::vector<std::uint32_t>{17});
    EXPECT_EQ(result.code, Result::SUCCESS);
    EXPECT_EQ(result.backup_id.Data1, 0x51u);
    EXPECT_EQ(scanner.dat_calls.load(), 0);
    // One record for the file and one for the registry entry that was accepted. The refused kind 5
    // and the bad root leave none.
    ASSERT_EQ(result.count, 2u);
    EXPECT_EQ(result.records[0].kind, Item::FILEPATH);
    EXPECT_EQ(result.records[0].state, 2u);
    EXPECT_EQ(result.records[0].md5[0], 0xAB);
    EXPECT_EQ(result.records[1].kind, Item::REGPATH);
    EXPECT_EQ(std::u16string(result.records[1].path), u"HKCU\\Software\\Run");
    Repair::ReleaseResult(result);

    // The same from a parent the behaviour scanner is never asked about goes to the engine.
    item.parent_pid = 4;
    ASSERT_TRUE(Repair::RepairItem(item, result));
    EXPECT_EQ(scanner.dat_calls.load(), 1);
    Repair::ReleaseResult(result);
}

// The callbacks answer false for an id that was never handed out, for an engine that can't open a
// quarantine, and for a module with no engine bound.
TEST_F(RepairModuleTest, QuarantineCallbacksRefuseUnknownIdsAndUnboundEngine) {
    std::uint32_t id = 0;
    GUID backup{};
    EXPECT_FALSE(Repair::QuarantineAddFile(77, u"C:\\x"));
    EXPECT_FALSE(Repair::QuarantineEnd(77, &backup));
    scanner.quarantine_fails = true;
    Item item = file_item(u"C:\\x");
    EXPECT_FALSE(Repair::QuarantineStart(&id, &item));
    Repair::reset_for_tests();
    EXPECT_FALSE(Repair::QuarantineStart(&id, &item));
    Result result;
    // RepairItem returns true even without an engine, because the item's type is one it handles;
    // the failure shows in the code alone.
    ASSERT_TRUE(Repair::RepairItem(item, result));
    EXPECT_EQ(result.code, Result::FAILURE);  // "No RiRidudaScan interface"
}

TEST_F(RepairModuleTest, ProcessRemediationTerminatesOnlyWhenAllowed) {
    struct row {
        std::uint32_t action_state;
        bool allowed;
        Result::Code code;
        bool terminated;
    };
    // Action states 7 and 6 call for the process to be ended, but only if the item allows
    // quarantine: the second row has state 7 without leave and nothing is terminated. In the third
    // row the process is ended and the code is still FAILURE.
    const row rows[] = {{7, true, Result::SUCCESS_WITH_REBOOT, true},
                        {7, false, Result::SUCCESS_WITH_REBOOT, false},
                        {6, true, Result::FAILURE, true},
                        {5, true, Result::SUCCESS, false},
                        {4, true, Result::SUCCESS_PARTIAL, false}};
    for (const auto& r : rows) {
        terminated.clear();
        terminated_pidfds.clear();
        scanner.process.action_state = r.action_state;
        Item item;
        item.type = Item::PID;
        item.pid = 4321;
        item.pidfd = 55;  // handed on as it came: the module never opens one by number
        item.quarantine_allowed = r.allowed;
        Result result;
        ASSERT_TRUE(Repair::RepairItem(item, result));
        EXPECT_EQ(result.code, r.code) << r.action_state;
        EXPECT_EQ(!terminated.empty(), r.terminated) << r.action_state;
        if (r.terminated) {
            EXPECT_EQ(terminated_pidfds, std::vector<int>{55});
        }
        if (r.code != Result::FAILURE) {
            ASSERT_EQ(result.count, 1u);
            EXPECT_EQ(result.records[0].pid, 4321u);
            EXPECT_EQ(result.records[0].reputation, 7u);
        }
        // Releases in every round, the failed one included, since the next round starts with a new
        // Result.
        Repair::ReleaseResult(result);
    }
}

// A child that waits for one byte on a pipe and exits with status 7: it ends by itself
// only when told, so a kill shows as a signal.
struct WaitingChild {
    pid_t pid = -1;
    int pidfd = -1;
    int wake = -1;
    WaitingChild() {
        // A socket, not a pipe: waking a child that was killed must not raise SIGPIPE here.
        int fds[2];
        // If this fails, pid and pidfd stay -1 and the test's own ASSERT on them stops it.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[1]);
            // The child exits with 7 when it gets the byte, and with 8 when the socket closes or
            // the read fails.
            char b;
            ::_exit(::read(fds[0], &b, 1) == 1 ? 7 : 8);
        }
        ::close(fds[0]);
        wake = fds[1];
        // The child can't be reaped before end() waits for it, so its number can't have been
        // reused yet and the pidfd is sure to be this child's.
        if (pid > 0) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }
    // How it ended: its exit status, or 128 + the signal that ended it.
    int end() {
        if (wake >= 0) {
            (void)::send(wake, "x", 1, MSG_NOSIGNAL);
            ::close(wake);
            wake = -1;
        }
        int status = 0;
        // A second call returns -1, because pid is cleared once the child has been waited for. The
        // destructor can therefore call end() after a test already has.
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
        pid = -1;
        // A child ended by SIGKILL gives 128 + 9 = 137, one that was told to stop gives 7.
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
    ~WaitingChild() {
        // Kills a child the test left running, so the wait in end() is sure to finish.
        if (pid > 0) ::kill(pid, SIGKILL);
        end();
        if (pidfd >= 0) ::close(pidfd);
    }
};

TEST(RepairProcesses, TerminationGoesOnlyThroughThePidfdTakenFirst) {
    // Pids 0 and 1 and the test's own are refused as invalid before the missing pidfd matters; for
    // an ordinary pid, as below, that gives ERROR_NOT_FOUND.
    EXPECT_EQ(Repair::terminate_process_by_pidfd(0, -1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Repair::terminate_process_by_pidfd(1, -1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Repair::terminate_process_by_pidfd(static_cast<std::uint32_t>(::getpid()), -1),
              ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(Repair::IsProcessIdRepaired(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(Repair::IsProcessIdRepaired(1));  // there, whether or not we may look at it

    {
        // Without a pidfd the process counts as gone: nothing is opened by number.
        WaitingChild live;
        ASSERT_GT(live.pid, 0);
        EXPECT_EQ(Repair::terminate_process_by_pidfd(static_cast<std::uint32_t>(live.pid), -1), ERROR_NOT_FOUND);
        // Exit status 7 proves the child was still alive and ended by the byte, not by a signal.
        EXPECT_EQ(live.end(), 7);
    }

    // The first process exits; its pidfd stays. Another process is named by the number the
    // repair is given (what a reused pid would be): it is not hit.
    WaitingChild first;
    ASSERT_GT(first.pid, 0);
    ASSERT_GE(first.pidfd, 0);
    const auto first_pid = static_cast<std::uint32_t>(first.pid);
    EXPECT_FALSE(Repair::IsProcessIdRepaired(first_pid));
    EXPECT_EQ(Repair::terminate_process_by_pidfd(first_pid, first.pidfd), 0u);
    // end() also reaps the child. Until then its number still names a process, so
    // IsProcessIdRepaired is checked after this line.
    EXPECT_EQ(first.end(), 128 + SIGKILL);
    EXPECT_TRUE(Repair::IsProcessIdRepaired(first_pid));
    EXPECT_EQ(Repair::terminate_process_by_pidfd(first_pid, first.pidfd), ERROR_NOT_FOUND);

    WaitingChild other;
    ASSERT_GT(other.pid, 0);
    const auto other_pid = static_cast<std::uint32_t>(other.pid);
    EXPECT_EQ(Repair::terminate_process_by_pidfd(other_pid, first.pidfd), ERROR_NOT_FOUND);
    // A pidfd of another live process is refused too: the pid and the pidfd must agree.
    WaitingChild third;
    ASSERT_GE(third.pidfd, 0);
    // Both processes are alive here, so the mismatch is an invalid parameter, while the pidfd of
    // an exited process above gives ERROR_NOT_FOUND.
    EXPECT_EQ(Repair::terminate_process_by_pidfd(other_pid, third.pidfd), ERROR_INVALID_PARAMETER);
    // Both children must still answer the byte with 7, which shows that neither the named process
    // nor the pidfd's owner was hit.
    EXPECT_EQ(other.end(), 7);
    EXPECT_EQ(third.end(), 7);
}

TEST_F(RepairModuleTest, ProcessRepairNeverHitsAReusedPid) {
    // Removes the fixture's recorder, so real signals are sent in this test.
    Repair::set_process_terminator({});  // the module's own
    scanner.process.action_state = 6;    // the engine fails: the process is to be ended
    WaitingChild first;
    ASSERT_GE(first.pidfd, 0);
    // The first child is killed and reaped, so its pidfd now stands for a process that is gone, as
    // it would when its number has passed to another.
    ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
    ASSERT_EQ(first.end(), 128 + SIGKILL);
    const struct {
        const char* name;
        bool own_pidfd;  // else the exited process's, with the number of a live one
        int status;      // how the process the number names ends
    } cases[] = {{"exited process's pidfd", false, 7}, {"its own pidfd", true, 128 + SIGKILL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingChild target;
        ASSERT_GE(target.pidfd, 0);
        Item item;
        item.type = Item::PID;
        item.pid = static_cast<std::uint32_t>(target.pid);
        // In the first case pid and pidfd belong to different processes and the live target must
        // survive, ending with 7. In the second they agree and it ends with 128 + SIGKILL.
        item.pidfd = c.own_pidfd ? target.pidfd : first.pidfd;
        item.quarantine_allowed = true;
        Result result;
        ASSERT_TRUE(Repair::RepairItem(item, result));
        Repair::ReleaseResult(result);
        EXPECT_EQ(target.end(), c.status);
    }
}

}  // namespace repair_test
