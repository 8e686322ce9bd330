// Scans through the client library against a running vyrcore.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "host/engine/backup.h"
#include "host/engine/tests/engine_fixture.h"
#include "host/fs/fd.h"
#include "host/namecache/namecache.h"
#include "host/process/impersonation.h"
#include "testing/lmdb_transactions.h"

namespace scan_tests {

using namespace engine_fixture;
using halvo::testing::write_file;

// Every test here runs against an engine environment and a scratch folder of its own, as gtest
// builds a new fixture object for each TEST_F. Members are destroyed in reverse order, so dir_
// goes before env_.
class EngineScanIntegration : public ::testing::Test {
protected:
    // A fatal failure here makes gtest leave out the test body, so the tests can take a ready
    // engine for granted.
    void SetUp() override { ASSERT_TRUE(env_.ready()) << "vyrcore did not become ready"; }
    // Returns the native path. The client library takes the win_path form, so callers convert the
    // result before they pass it on, and keep the native one for open, rename and exists.
    fs::path file(const std::string& name, const std::string& data) {
        auto p = dir_ / name;
        write_file(p, data);
        return p;
    }
    EngineEnv env_;
    halvo::testing::TempDir dir_{"halvo-engine"};
};

TEST_F(EngineScanIntegration, DetectsEicarPlainAndInsideZipAndLeavesCleanFilesClean) {
    // An empty virus marks a case that must come out clean, and switches off the detection checks
    // in the loop.
    struct Case {
        std::string name, data;
        std::uint32_t final_result;
        std::u16string virus;
    };
    // nested.zip holds the test file two archives deep and must give the same name as the bare
    // file. large-clean.bin is 70 MiB, the same size class as large-pua.bin (40 + 30 MiB), so a
    // large file is checked for a false detection as well as for a missed one.
    const Case cases[] = {
        {"eicar.com", kEicar, AVF_RESULT_INFECTED, u"Halvo.Test.EICAR"},
        {"eicar.zip", make_zip({{"readme.txt", "hello"}, {"eicar.com", kEicar}}), AVF_RESULT_INFECTED,
         u"Halvo.Test.EICAR"},
        {"nested.zip", make_zip({{"inner.zip", make_zip({{"e.com", kEicar}})}}), AVF_RESULT_INFECTED,
         u"Halvo.Test.EICAR"},
        {"clean.txt", "nothing to see here", AVF_RESULT_CLEAN, u""},
        {"empty.bin", "", AVF_RESULT_CLEAN, u""},
        {"clean.zip", make_zip({{"a.txt", "plain text"}}), AVF_RESULT_CLEAN, u""},
        {"pua.bin", "xx HALVO-PUA-TEST-SIGNATURE xx", AVF_RESULT_INFECTED, u"PUA.Halvo.Test-1"},
        // Below and past the size from which the engine reads a file in aged pages: found
        // far into the file either way.
        {"mid-pua.bin", std::string(20u << 20, 'p') + "xx HALVO-PUA-TEST-SIGNATURE xx" + std::string(4096, 'p'),
         AVF_RESULT_INFECTED, u"PUA.Halvo.Test-1"},
        {"large-pua.bin",
         std::string(40u << 20, 'p') + "xx HALVO-PUA-TEST-SIGNATURE xx" + std::string(30u << 20, 'p'),
         AVF_RESULT_INFECTED, u"PUA.Halvo.Test-1"},
        {"large-clean.bin", std::string(70u << 20, 'c'), AVF_RESULT_CLEAN, u""},
    };
    for (const auto& c : cases) {
        // All cases share the same check lines, so the trace is what tells which file failed.
        SCOPED_TRACE(c.name);
        auto path = win_path(file(c.name, c.data));
        auto o = scan_file(path);
        // An infection is a result, not an error: the call reports 0 for infected and clean files
        // alike.
        EXPECT_EQ(o.error, 0u);
        EXPECT_EQ(o.final_result, c.final_result);
        EXPECT_EQ(o.virus_name, c.virus);
        if (!c.virus.empty()) {
            // One detection is expected for archives too, and it is reported on the outer file:
            // for eicar.zip the display name is the path of the zip, not that of the member
            // inside.
            EXPECT_EQ(o.detections, 1);
            EXPECT_EQ(o.object_type, AVO_FILE);
            EXPECT_EQ(o.display_name, path);
            // rfind with position 0 can match only at the start, so this is a prefix test:
            // "PUA.Halvo.Test-1" gives 2, "Halvo.Test.EICAR" gives 1.
            EXPECT_EQ(o.virus_type, c.virus.rfind(u"PUA.", 0) == 0 ? 2 : 1);
            // The default options ask for no repair, so nothing may have gone to the quarantine.
            EXPECT_FALSE(o.has_backup);
        }
    }
}

TEST_F(EngineScanIntegration, ScansTheCallersDescriptorNotThePath) {
    auto eicar = file("eicar.com", kEicar);
    auto clean = file("clean.txt", "clean");
    int fd = ::open(eicar.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ScanOptions opt;
    // Descriptor and path disagree on purpose. Read by its path, clean.txt would come out clean,
    // so an infected result can come only from the bytes behind fd.
    opt.fd = fd;
    auto o = scan_file(win_path(clean), opt);  // the path only labels the object
    ::close(fd);
    EXPECT_EQ(o.error, 0u);
    EXPECT_EQ(o.final_result, AVF_RESULT_INFECTED);
}

// A thread that acts as a user holds no capability; a call it makes still connects to the
// engine (with the process's identity, for the connect alone) and leaves the thread that
// user, without a capability.
TEST(RootEngineScan, AThreadActingAsAUserConnectsAndStaysThatUser) {
    HALVO_REQUIRE_ROOT();
    EngineEnv env;
    ASSERT_TRUE(env.ready());
    // No connection is pooled: the user's thread makes its own (and may reach the socket).
    ASSERT_EQ(AVRoZidiziStopService(), 0u);
    // Opens each folder from run() up to and including root() so that uid 65534 can pass through
    // to the socket. run() must lie at or below root(): the parent of "/" is "/" again, so a walk
    // that missed its end value would not stop.
    for (auto p = env.root().run(); p != env.root().root().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    const std::string vyrcore = (halvo::testing::staging_install_dir() / "vyrcore").string();
    // The program path is handed over as $0, so the shell does not parse it as script text. exec
    // replaces the shell, which makes the exit code checked at the end that of vyrcore itself.
    halvo::testing::ChildProcess engine({"/bin/sh", "-c", "exec \"$0\" >/dev/null 2>&1", vyrcore});
    halvo::testing::TempDir dir("halvo-engine");
    ::chmod(dir.path().c_str(), 0755);
    write_file(dir / "eicar.com", kEicar);
    ::chmod((dir / "eicar.com").c_str(), 0644);

    // These start at values the checks below reject (false, -1, capability bits set), so a thread
    // that returns early cannot pass as a success.
    bool ready = false;
    ScanOutcome outcome;
    long fsuid = -1;
    __user_cap_data_struct caps[2] = {{1, 1, 1}, {1, 1, 1}};
    // The identity is changed on a thread of its own, so the main thread stays root for the checks
    // and for stopping the engine. The join comes before the first read of the captured locals, so
    // they need no lock.
    std::thread([&] {
        host::process::ImpersonationScope as_user(host::process::Credentials{65534, 65534, {}});
        if (!as_user.active()) return;
        ready = EngineEnv::wait_state(AVS_INITIALIZED, 30s);
        outcome = scan_file(win_path(dir / "eicar.com"));
        // -1 is no valid id, so the call changes nothing and returns the current fsuid. It is
        // asked after the scan, while as_user is still in scope, to show that the connect gave the
        // identity back.
        fsuid = ::syscall(SYS_setfsuid, -1);
        // Pid 0 means the calling thread. Version 3 of the interface splits the capability sets
        // over two 32-bit structures, which is why caps has two elements and both are joined in
        // the check.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        ::syscall(SYS_capget, &header, caps);
    }).join();
    EXPECT_TRUE(ready);
    EXPECT_EQ(outcome.final_result, AVF_RESULT_INFECTED);
    EXPECT_EQ(fsuid, 65534);
    EXPECT_EQ(caps[0].effective | caps[1].effective, 0u);
    EXPECT_EQ(AVRoZidiziStopService(), 0u);
    // The exit is awaited only after the stop request, and must be an orderly one with code 0.
    EXPECT_EQ(engine.wait(30s).exit_code, 0);
}

// A user's own scan repairs as the service does: the backup goes into the service's
// quarantine (root's alone), the delete is the user's, so a file the user may not delete
// stays and is reported so.
TEST(RootEngineScan, AUsersRepairBacksUpIntoTheQuarantineAndDeletesOnlyWhatTheUserMay) {
    HALVO_REQUIRE_ROOT();
    EngineEnv env;
    ASSERT_TRUE(env.ready());
    halvo::testing::TempDir dir("halvo-engine");
    ::chmod(dir.path().c_str(), 0755);
    // Removing a file takes write permission on its folder, not on the file. own is handed to uid
    // 65534, so that user can delete in it; roots stays root's with mode 0755, so the same user
    // can read the file there but not remove it.
    const fs::path own = dir / "own", roots = dir / "roots";
    fs::create_directories(own);
    fs::create_directories(roots);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    ::chmod(roots.c_str(), 0755);
    for (const auto& p : {own / "eicar.com", roots / "eicar.com"}) {
        write_file(p, kEicar);
        ::chmod(p.c_str(), 0644);
    }
    // The file itself changes owner too, because the backup must record 65534, 65534 and 0644 for
    // it. After the chmod in the loop, this completes the state that is compared below.
    ASSERT_EQ(::chown((own / "eicar.com").c_str(), 65534, 65534), 0);

    ScanOutcome mine, not_mine;
    bool acted = false;
    // Starts as a failure, so that leaving the thread before the stream is set shows up in the
    // check for AVE_SUCCESS.
    AV_Error named = AVE_IO;
    // A file the user may not remove is the scan's answer, not an error of the engine's:
    // the client library's own log (standard error here) gets no error line for it.
    halvo::testing::FdCapture errors(2);
    std::thread([&] {
        host::process::ImpersonationScope as_user(host::process::Credentials{65534, 65534, {}});
        if (!as_user.active()) return;
        acted = true;
        mine = scan_file(win_path(own / "eicar.com"), {.profile = u"KOLPATHREPAIRODS"});
        not_mine = scan_file(win_path(roots / "eicar.com"), {.profile = u"KOLPATHREPAIRODS"});
        // The detection name the service adds after the repair, still acting as the user.
        AV_HBACKUP s = nullptr;
        if (!mine.has_backup || AVBackupInitialize(&s) != 0) return;
        AV_CustomStream cs{};
        cs.size = sizeof cs;
        cs.backup_id = mine.backup;
        // The size counts bytes, not characters, and leaves out the terminator: the 16 characters
        // of "Halvo.Test.EICAR" make 32.
        cs.data_size = static_cast<std::uint32_t>(mine.virus_name.size() * 2);
        cs.data = mine.virus_name.data();
        // Copies the 10 characters without a terminator; the zeroed cs supplies it.
        std::copy_n(u"DETECTNAME", 10, cs.name);
        named = AVBackupSetCustomStream(s, &cs);
        AVBackupRelease(s);
    }).join();
    // Tells a failed change of identity apart from a wrong scan result; without it both would look
    // like a failed repair.
    ASSERT_TRUE(acted);
    EXPECT_EQ(mine.final_result, AVF_RESULT_DELETED);
    EXPECT_FALSE(fs::exists(own / "eicar.com"));
    ASSERT_TRUE(mine.has_backup);
    EXPECT_EQ(host::engine::backup::read_file(mine.backup, 0).value_or(""), kEicar);
    // The file's owner and mode, to put back with it.
    auto info = host::engine::backup::read_info(mine.backup);
    ASSERT_TRUE(info && info->entries.size() == 1);
    EXPECT_EQ(info->entries[0].owner, (host::engine::backup::Owner{65534, 65534, 0644}));
    EXPECT_EQ(named, AVE_SUCCESS);
    // The stream comes back as raw bytes, so the expected value is the UTF-16 name seen as bytes,
    // not converted to UTF-8.
    EXPECT_EQ(host::engine::backup::read_stream(mine.backup, "DETECTNAME").value_or(""),
              std::string(reinterpret_cast<const char*>(mine.virus_name.data()), mine.virus_name.size() * 2));
    EXPECT_FALSE(mine.virus_name.empty());
    struct stat st{};
    ASSERT_EQ(::stat((host::engine::backup::root() / host::win::format_guid_narrow(mine.backup)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the backup is the service's, not the user's";
    // The refused delete has a result of its own, and the file must still be there to match it.
    EXPECT_EQ(not_mine.final_result, AVF_RESULT_DELETEFAILED);
    EXPECT_TRUE(fs::exists(roots / "eicar.com"));
    const std::string logged = errors.finish();
    EXPECT_EQ(logged.find("could not remove an infected file"), std::string::npos) << logged;
}

TEST_F(EngineScanIntegration, ObjectsThatCannotBeOpenedAreReportedNotScanned) {
    auto missing = scan_file(win_path(dir_.path() / "missing.bin"));
    // A missing file is an answer with error 0, whereas the FIFO below makes the call itself fail
    // and counts as not scanned.
    EXPECT_EQ(missing.error, 0u);
    EXPECT_EQ(missing.final_result, AVF_RESULT_NOTFOUND);
    ::mkfifo((dir_.path() / "fifo").c_str(), 0600);
    // Nothing opens the write end, so a plain blocking open for reading would hang the test here.
    auto fifo = scan_file(win_path(dir_.path() / "fifo"));  // never waits on a FIFO
    EXPECT_NE(fifo.error, 0u);
    EXPECT_EQ(fifo.final_result, AVF_RESULT_NOTSCANNED);
    EXPECT_EQ(fifo.detections, 0);
}

TEST_F(EngineScanIntegration, PathRepairBacksUpAndDeletesDatRepairReportsItCannotClean) {
    // The explicit length covers one newline, the 15 characters of "trailing bytes " and three
    // control bytes: 1 + 15 + 3 = 19. The extra bytes let the later comparison show that the
    // backup holds the whole file and not just the part that matched.
    std::string bytes = kEicar + std::string("\ntrailing bytes \x01\x02\x03", 19);
    auto victim = file("victim.com", bytes);
    // This scan has to come first: it leaves the file in place, which the path repair then needs
    // as its input.
    auto dat = scan_file(win_path(victim), {.profile = u"KOLDATREPAIRODS"});
    EXPECT_EQ(dat.error, 0u);
    EXPECT_EQ(dat.final_result, AVF_RESULT_REPAIRFAILED);
    EXPECT_TRUE(fs::exists(victim));

    auto repair = scan_file(win_path(victim), {.profile = u"KOLPATHREPAIRODS"});
    EXPECT_EQ(repair.error, 0u);
    EXPECT_EQ(repair.final_result, AVF_RESULT_DELETED);
    EXPECT_FALSE(fs::exists(victim));
    ASSERT_TRUE(repair.has_backup);
    auto kept = host::engine::backup::read_file(repair.backup, 0);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, bytes);
    auto info = host::engine::backup::read_info(repair.backup);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->detection_name, "Halvo.Test.EICAR");
    ASSERT_EQ(info->entries.size(), 1u);
    // The entry keeps the path in the form the caller gave it, converted to UTF-8, and not the
    // native path.
    EXPECT_EQ(info->entries[0].first, host::text::to_utf8(win_path(victim)));
    struct stat st{};
    ASSERT_EQ(::stat(host::engine::backup::root().c_str(), &st), 0);
    // The mask 077 picks the permission bits of group and others: 0700 gives 0, while 0750 would
    // give 050 and fail.
    EXPECT_EQ(st.st_mode & 077, 0u) << "the quarantine folder is the owner's alone";
}

TEST_F(EngineScanIntegration, RepairNeverRemovesTheTargetOfALink) {
    auto target = file("target.com", kEicar);
    auto link = dir_.path() / "link.com";
    fs::create_symlink(target, link);
    AV_HSCANNER h = nullptr;
    ASSERT_EQ(AVScannerGetInterface(&h, u"KOLDATREPAIRODS"), 0u);
    std::uint32_t state = 0;
    // The link must be refused as a whole: neither it nor the file behind it may go. The delete by
    // the real path further down uses the same handle and name, so the link is what makes the
    // difference.
    EXPECT_NE(AVScannerDeleteFile(h, win_path(link).c_str(), u"Halvo.Test.EICAR", 1, &state), 0u);
    EXPECT_EQ(state, AVF_RESULT_DELETEFAILED);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(link));
    // The file itself can be deleted, and is kept as a backup first.
    EXPECT_EQ(AVScannerDeleteFile(h, win_path(target).c_str(), u"Halvo.Test.EICAR", 1, &state), 0u);
    EXPECT_EQ(state, AVF_RESULT_DELETED);
    EXPECT_FALSE(fs::exists(target));
    AVScannerRelease(h);
}

TEST_F(EngineScanIntegration, DisabledSignatureIsReallyDropped) {
    auto p = win_path(file("disable.bin", "-- HALVO-DISABLE-TEST-SIGNATURE --"));
    auto e = win_path(file("eicar.com", kEicar));
    // Shows that the signature is active to begin with; without this, the clean result after
    // disabling it would prove nothing.
    EXPECT_EQ(scan_file(p).final_result, AVF_RESULT_INFECTED);
    const char16_t* names[] = {u"Halvo.Test.Disable-1"};
    AV_StringList list{sizeof(AV_StringList), 1, names};
    ASSERT_EQ(AVScannerDisableSignatures(&list), 0u);
    EXPECT_EQ(scan_file(p).final_result, AVF_RESULT_CLEAN);
    EXPECT_EQ(scan_file(e).final_result, AVF_RESULT_INFECTED) << "other signatures stay";
}

TEST_F(EngineScanIntegration, Trv3RecordsComeOnlyWithTrv3ContextIds) {
    auto p = win_path(file("trv3.bin", "HALVO-TRV3-TEST-SIGNATURE"));
    ScanOptions with;
    with.trv3 = true;
    with.context_ids = {0x9021, AV_TRV3_CONTEXT_ID_FILE};
    auto o = scan_file(p, with);
    EXPECT_EQ(o.final_result, AVF_RESULT_INFECTED);
    ASSERT_EQ(o.trv3_ids.size(), 1u);
    EXPECT_EQ(o.trv3_ids[0].first, u"HALVO-TRV3-0001");
    EXPECT_EQ(o.trv3_ids[0].second, 0x2Au);
    ASSERT_EQ(o.trv3_telemetry.size(), 1u);
    EXPECT_EQ(o.trv3_telemetry[0], std::make_pair(17u, std::string("TRV3")));

    ScanOptions without = with;
    // trv3 stays on and only the context id is taken away, so the missing records can be put down
    // to that id. The detection itself must not depend on it.
    without.context_ids = {0x9021};
    auto n = scan_file(p, without);
    EXPECT_EQ(n.final_result, AVF_RESULT_INFECTED);
    EXPECT_TRUE(n.trv3_ids.empty());
}

TEST_F(EngineScanIntegration, LightModeHoldsTheReducedSetAndTheModeIsKept) {
    auto full_only = win_path(file("full.bin", "HALVO-FULL-SET-TEST-SIGNATURE"));
    auto eicar = win_path(file("eicar.com", kEicar));
    // Runs one whole policy update and returns the result of its end. Setting the attribute is
    // expected to succeed for any mode passed here, even 7: the bad value is turned down only when
    // the update ends.
    auto set_mode = [](std::uint32_t mode) {
        AV_HPOLICY h = nullptr;
        EXPECT_EQ(AVPolicyBeginUpdate(&h), 0u);
        AV_PolicyValue v{mode, {}};
        AV_PolicyAttribute a{AV_POLICY_ATTRIBUTE_KIND, AV_POLICY_SCAN_MODE, &v};
        EXPECT_EQ(AVPolicySetAttribute(h, u"GLOBAL", &a), 0u);
        return AVPolicyEndUpdate(h);
    };
    EXPECT_EQ(scan_file(full_only).final_result, AVF_RESULT_INFECTED);
    ASSERT_EQ(set_mode(2), 0u);
    // The same file was infected just before, so the changed result comes from the mode. In this
    // test 2 selects the reduced set and 0 the full one.
    EXPECT_EQ(scan_file(full_only).final_result, AVF_RESULT_CLEAN);
    EXPECT_EQ(scan_file(eicar).final_result, AVF_RESULT_INFECTED) << "EICAR is in the light set";

    // The mode survives a restart of the engine service.
    ASSERT_EQ(AVRoZidiziStopService(), 0u);
    ASSERT_EQ(AVRoZidiziStartService(1), 0u);
    // The policy is read back only once the restarted engine reports itself initialized.
    ASSERT_TRUE(EngineEnv::wait_state(AVS_INITIALIZED, 30s));
    // With a null value the library supplies the buffer, so the caller must hand it back through
    // AVPolicyFreePolicyAttribute, which also resets the pointer to null.
    AV_PolicyAttribute got{AV_POLICY_ATTRIBUTE_KIND, AV_POLICY_SCAN_MODE, nullptr};
    ASSERT_EQ(AVPolicyGetAttribute(u"GLOBAL", &got), 0u);
    ASSERT_NE(got.value, nullptr);
    EXPECT_EQ(static_cast<AV_PolicyValue*>(got.value)->m_Integer, 2u);
    EXPECT_EQ(AVPolicyFreePolicyAttribute(&got), 0u);
    EXPECT_EQ(got.value, nullptr);

    ASSERT_EQ(set_mode(0), 0u);
    EXPECT_EQ(scan_file(full_only).final_result, AVF_RESULT_INFECTED);
    EXPECT_EQ(set_mode(7), AVE_INVALID_ARG);
}

TEST_F(EngineScanIntegration, PolicyOfAnUnknownProfileGoesToTheDefaultPolicy) {
    AV_HPOLICY h = nullptr;
    ASSERT_EQ(AVPolicyBeginUpdate(&h), 0u);
    AV_PolicyValue v{3, {}};
    AV_PolicyAttribute a{AV_POLICY_ATTRIBUTE_KIND, AV_POLICY_KTN_LOOKUP_LEVEL, &v};
    EXPECT_EQ(AVPolicySetAttribute(h, u"KOLODSSCAN", &a), 0u);
    // This code is a notice rather than a failure: the value went to the default policy, and the
    // update can still be ended with success.
    EXPECT_EQ(AVPolicySetAttribute(h, u"NOSUCHPROFILE", &a), AVE_DEFAULT_POLICY_CHANGED);
    ASSERT_EQ(AVPolicyEndUpdate(h), 0u);
    // A caller's own value buffer is filled and never freed by the library.
    AV_PolicyValue mine{};
    AV_PolicyAttribute got{AV_POLICY_ATTRIBUTE_KIND, AV_POLICY_KTN_LOOKUP_LEVEL, &mine};
    ASSERT_EQ(AVPolicyGetAttribute(u"KOLODSSCAN", &got), 0u);
    EXPECT_EQ(mine.m_Integer, 3u);
    EXPECT_EQ(AVPolicyFreePolicyAttribute(&got), 0u);
    // The pointer still names the caller's buffer after the free call, unlike a buffer of the
    // library's, which is reset to null.
    EXPECT_EQ(got.value, &mine);
}

TEST_F(EngineScanIntegration, TrustIsNoTrustUntilContentSaysOtherwise) {
    auto p = file("setup.bin", "an installer, say");
    auto wp = win_path(p);
    AV_FileDescriptor fd{sizeof(AV_FileDescriptor), 0, wp.c_str(), -1, {}};
    AV_TrustRequest req{sizeof(AV_TrustRequest), 2, 2, 0, &fd};
    AV_TrustInfo* info = nullptr;
    EXPECT_EQ(AVGetTrustInfo(&req, &info, 1), AVE_NO_TRUST);
    // Without trust no record is handed out, so there is nothing to free on this path.
    EXPECT_EQ(info, nullptr);

    // sha256("an installer, say"), trusted as a white file
    env_.stage_update("halvo.trust", "bc4d77bcdcdde53e340fab2a0f37e0e1343d7cee8542a6b325d1cb1263885f91\t40\n");
    // Staged content takes effect through the update, so the request is repeated only after it.
    ASSERT_EQ(AVUpdate(1, 0, 0, 0), 0u);
    ASSERT_EQ(AVGetTrustInfo(&req, &info, 0), 0u);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->object_type, AVO_FILE);
    // The second field of the trust line is hexadecimal: "40" becomes 0x40, not decimal 40.
    EXPECT_EQ(info->trust->flags, 0x40u);
    EXPECT_EQ(AVFreeTrustInfo(info), 0u);

    // Same length and one letter different, so the digest no longer matches the trusted one.
    auto other = win_path(file("other.bin", "an installer, sad"));
    AV_FileDescriptor ofd{sizeof(AV_FileDescriptor), 0, other.c_str(), -1, {}};
    AV_TrustRequest oreq{sizeof(AV_TrustRequest), 2, 2, 0, &ofd};
    EXPECT_EQ(AVGetTrustInfo(&oreq, &info, 1), AVE_NO_TRUST) << "another file's digest gives no trust";
}

// The engine's trust facts go to the filter library's name cache, where the reputation
// engine reads them (attributes 102 to 129: bits 4 to 31 of the flags), once the process
// has that library loaded; a trust the content withdrew is withdrawn there too.
TEST_F(EngineScanIntegration, TrustFactsReachTheNameCacheOfALoadedFilterLibrary) {
    auto p = file("setup.bin", "an installer, say");
    auto wp = win_path(p);
    AV_FileDescriptor fd{sizeof(AV_FileDescriptor), 0, wp.c_str(), -1, {}};
    AV_TrustRequest req{sizeof(AV_TrustRequest), 2, 2, 0, &fd};
    env_.stage_update("halvo.trust", "bc4d77bcdcdde53e340fab2a0f37e0e1343d7cee8542a6b325d1cb1263885f91\t440\n");
    ASSERT_EQ(AVUpdate(1, 0, 0, 0), 0u);
    AV_TrustInfo* info = nullptr;
    // Not loaded: nothing is kept, and nothing fails.
    ASSERT_EQ(::dlopen("libvyravfa.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
    ASSERT_EQ(AVGetTrustInfo(&req, &info, 0), 0u);
    EXPECT_EQ(AVFreeTrustInfo(info), 0u);

    void* library = ::dlopen((halvo::testing::staging_install_dir() / "libvyravfa.so").c_str(), RTLD_NOW);
    ASSERT_NE(library, nullptr) << ::dlerror();
    using GetInterface = DWORD (*)(LPCSTR, void**);
    auto get = reinterpret_cast<GetInterface>(::dlsym(library, "NotComDllGetInterface"));
    void* made = nullptr;
    ASSERT_TRUE(get && get("NAMECACHEAPI", &made) == 0 && made);
    auto* cache = static_cast<INameCacheApi*>(made);
    // Reads the 28 attributes back into a flags mask: attribute 102 + i becomes bit 4 + i. For
    // 0x440, bits 6 and 10, that is i = 2 and i = 6, so attributes 104 and 108. A failed query
    // gives ~0u, which no real mask can equal because bits 0 to 3 stay clear, so a failure is not
    // mistaken for "no facts".
    auto bits = [&] {
        NameCacheAttribute a[28]{};
        for (DWORD i = 0; i < 28; ++i) a[i].id = 102 + i;
        std::uint32_t mask = 0;
        // The key size is in bytes and includes the terminating character.
        const auto size = static_cast<DWORD>((wp.size() + 1) * sizeof(char16_t));
        if (cache->FileCacheQuery(kNameCacheByPath, size, wp.c_str(), nullptr, 28, a) != 0) return ~0u;
        for (DWORD i = 0; i < 28; ++i) mask |= static_cast<std::uint32_t>(a[i].value & 1) << (4 + i);
        return mask;
    };
    // The query succeeds and finds no bits, so the trust request made before the library was
    // loaded left nothing behind.
    EXPECT_EQ(bits(), 0u);
    // The count is taken after the query above and closed before the next one, so the transactions
    // of bits() itself do not fall into the measured span.
    const auto before = halvo::testing::lmdb_transactions();
    ASSERT_EQ(AVGetTrustInfo(&req, &info, 0), 0u);
    // The facts are written for the state judged in one transaction, with no query first.
    const auto spent = halvo::testing::lmdb_transactions() - before;
    EXPECT_EQ(spent.writes, 1);
    EXPECT_EQ(spent.reads, 0);
    EXPECT_EQ(AVFreeTrustInfo(info), 0u);
    EXPECT_EQ(bits(), 0x440u);

    // An empty list withdraws the trust; the next request must then clear the bits set before, not
    // just leave them unrefreshed.
    env_.stage_update("halvo.trust", "");
    ASSERT_EQ(AVUpdate(1, 0, 0, 0), 0u);
    // Asked on the caller's descriptor of the file the path names: kept just the same.
    host::fs::UniqueFd held(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    AV_FileDescriptor hfd{sizeof(AV_FileDescriptor), AV_FILE_HAS_FD, wp.c_str(), held.get(), {}};
    AV_TrustRequest hreq{sizeof(AV_TrustRequest), 2, 2, 0, &hfd};
    EXPECT_EQ(AVGetTrustInfo(&hreq, &info, 0), AVE_NO_TRUST);
    EXPECT_EQ(bits(), 0u);
    cache->Release();
}

TEST_F(EngineScanIntegration, VersionsAndPointProductData) {
    AV_VersionInfo* v = nullptr;
    ASSERT_EQ(AVGetVersionInfo(&v), 0u);
    ASSERT_EQ(v->instance_count, 1u);
    EXPECT_EQ(v->instances, v->instances2);
    const AV_EngineInstance* inst = v->instances[0];
    EXPECT_EQ(inst->engine->kind, AV_VERSION_KIND_ENGINE);
    ASSERT_EQ(inst->content_count, 1u);
    EXPECT_EQ(inst->contents[0]->kind, AV_VERSION_KIND_CONTENT);
    EXPECT_EQ(inst->contents[0]->major, 1u);
    EXPECT_EQ(inst->contents[0]->minor, 0u);
    EXPECT_EQ(AVFreeVersionInfo(v), 0u);

    std::uint32_t size = 0;
    EXPECT_EQ(AVGetPointProductData(AV_PP_REPUTATION_SETTINGS, &size, nullptr), AVE_NOT_FOUND);
    env_.stage_update("pp-14202.dat", R"({"path":"a\b"})");
    ASSERT_EQ(AVUpdate(1, 0, 0, 0), 0u);
    // A null buffer asks for the size alone and is no error. The raw string holds a single
    // backslash, so the data is 14 bytes long.
    ASSERT_EQ(AVGetPointProductData(AV_PP_REPUTATION_SETTINGS, &size, nullptr), 0u);
    EXPECT_EQ(size, 14u);
    std::string buf(4, '\0');
    // A buffer that is too small fails, but its size variable is overwritten with the 14 bytes
    // needed, so a caller can allocate and ask again.
    std::uint32_t small = 4;
    EXPECT_EQ(AVGetPointProductData(AV_PP_REPUTATION_SETTINGS, &small, buf.data()), AVE_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, 14u);
    buf.assign(size, '\0');
    ASSERT_EQ(AVGetPointProductData(AV_PP_REPUTATION_SETTINGS, &size, buf.data()), 0u);
    EXPECT_EQ(buf, R"({"path":"a\b"})");

    // The update without a version of its own moved the content version on.
    ASSERT_EQ(AVGetVersionInfo(&v), 0u);
    // The content began at 1.0 above, so the one update in this test must make it 1.1.
    EXPECT_EQ(v->instances[0]->contents[0]->minor, 1u);
    AVFreeVersionInfo(v);
}

TEST_F(EngineScanIntegration, QuarantineBackupKeepsFilesRegistryEntriesAndNamedStreams) {
    std::string bytes(100000, '\0');
    // 7 is odd, so the low byte of i * 7 runs through all 256 values before it repeats. Zero bytes
    // and bytes above 127 are therefore covered, and a copy that stops at a zero or changes the
    // encoding would show.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    auto a = win_path(file("a.bin", bytes));
    AV_BackupUserData user{sizeof(AV_BackupUserData), {}, nullptr, 0};
    AV_BackupStart start{};
    start.size = sizeof start;
    start.virus_type = 2;
    start.detection_kind = 1;
    std::u16string name = u"PUA.Halvo.Test-1";
    // The name is copied without a terminator, which the zeroed start already provides.
    std::copy(name.begin(), name.end(), start.detection_name);
    start.user = &user;
    AV_HBACKUP h = nullptr;
    ASSERT_EQ(AVBackupStart(&h, &start), 0u);
    AV_BackupNotify n{sizeof(AV_BackupNotify), AV_BACKUP_ENTRY_FILE, a.c_str(), nullptr, {}};
    ASSERT_EQ(AVBackupNotifyEx(h, &n), 0u);
    AV_BackupNotify reg{sizeof(AV_BackupNotify), 3, u"HKLM\\Software\\Run", u"evil", {}};
    ASSERT_EQ(AVBackupNotifyEx(h, &reg), 0u);
    fs::create_symlink(dir_.path() / "a.bin", dir_.path() / "link.bin");
    auto link = win_path(dir_.path() / "link.bin");
    AV_BackupNotify via_link{sizeof(AV_BackupNotify), AV_BACKUP_ENTRY_FILE, link.c_str(), nullptr, {}};
    EXPECT_NE(AVBackupNotifyEx(h, &via_link), 0u) << "a link is not followed";
    // A file the caller holds: its bytes, whatever its path names by now.
    auto held_path = win_path(file("held.bin", "the bytes held"));
    host::fs::UniqueFd held(::open((dir_.path() / "held.bin").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    // The rename puts another file at the path while held still refers to the first one. A backup
    // that opened the path again would store "another file at the name".
    fs::rename(file("other.bin", "another file at the name"), dir_.path() / "held.bin");
    AV_BackupNotify by_fd{sizeof(AV_BackupNotify), AV_BACKUP_ENTRY_FILE, held_path.c_str(), nullptr,
                          AV_BACKUP_FILE_HAS_FD, held.get(), {}};
    ASSERT_EQ(AVBackupNotifyEx(h, &by_fd), 0u);
    host::fs::UniqueFd folder(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    AV_BackupNotify a_folder{sizeof(AV_BackupNotify), AV_BACKUP_ENTRY_FILE, held_path.c_str(), nullptr,
                             AV_BACKUP_FILE_HAS_FD, folder.get(), {}};
    EXPECT_EQ(AVBackupNotifyEx(h, &a_folder), AVE_INVALID_ARG) << "a regular file only";
    GUID id{};
    ASSERT_EQ(AVBackupEnd(h, &id), 0u);
    EXPECT_EQ(AVBackupNotifyEx(h, &n), AVE_INVALID_HANDLE) << "the handle ended with the backup";

    auto info = host::engine::backup::read_info(id);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->detection_name, "PUA.Halvo.Test-1");
    // Five entries were offered and two refused, the link and the folder. Refused ones take no
    // index: a.bin is 0, the registry entry 1 and held.bin 2.
    ASSERT_EQ(info->entries.size(), 3u);
    EXPECT_EQ(info->entries[1].kind, 3u);
    EXPECT_EQ(info->entries[1].second, "evil");
    EXPECT_EQ(host::engine::backup::read_file(id, 0), bytes);
    EXPECT_EQ(info->entries[2].first, host::text::to_utf8(held_path));
    EXPECT_EQ(host::engine::backup::read_file(id, 2), "the bytes held");

    // Streams are added to a finished backup through a handle of another kind, with the backup
    // chosen by its id, as h ended with AVBackupEnd.
    AV_HBACKUP s = nullptr;
    ASSERT_EQ(AVBackupInitialize(&s), 0u);
    std::u16string detect = u"PUA.Halvo.Test-1";
    AV_CustomStream cs{};
    cs.size = sizeof cs;
    cs.backup_id = id;
    cs.data_size = static_cast<std::uint32_t>(detect.size() * 2);
    cs.data = detect.data();
    std::u16string stream = u"DETECTNAME";
    std::copy(stream.begin(), stream.end(), cs.name);
    EXPECT_EQ(AVBackupSetCustomStream(s, &cs), 0u);
    auto kept = host::engine::backup::read_stream(id, "DETECTNAME");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->size(), detect.size() * 2);
    std::u16string bad = u"../escape";
    // "../escape" has 9 characters and the name before it 10, so without clearing, the last letter
    // would stay and make "../escapeE". The copy back further down needs no clearing, since the
    // longer name covers the shorter one.
    std::fill(std::begin(cs.name), std::end(cs.name), u'\0');
    std::copy(bad.begin(), bad.end(), cs.name);
    EXPECT_EQ(AVBackupSetCustomStream(s, &cs), AVE_INVALID_ARG);
    // The name is valid again but the id is new, so the answer must now be about the missing
    // backup and not about the argument.
    cs.backup_id = host::win::new_guid();
    std::copy(stream.begin(), stream.end(), cs.name);
    EXPECT_EQ(AVBackupSetCustomStream(s, &cs), AVE_NOT_FOUND);
    EXPECT_EQ(AVBackupRelease(s), 0u);
}

}  // namespace scan_tests

