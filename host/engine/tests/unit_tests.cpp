// Parts of the engine stand-in that need no engine service: content parsers, the
// protocol's readers, argument checks of the client and the peer check.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

#include "host/engine/backup.h"
#include "host/engine/content.h"
#include "host/engine/egxupdate.h"
#include "host/engine/tests/engine_fixture.h"
#include "host/engine/wire.h"

namespace unit_tests {

using namespace engine_fixture;
namespace content = host::engine::content;
namespace wire = host::engine::wire;

// A line holds a name, an id and a hex attribute, split by tabs, and may end with a list of
// number=hex pairs. One bad field drops the whole line and adds one to the count.
TEST(EngineContent, Trv3LinesAreTakenOrSkippedWhole) {
    std::size_t bad = 0;
    auto t = content::parse_trv3(
        "# comment\n"
        "Sig.A\tID-A\t0x2A\t17=414243,18=\n"
        "Sig.B\tID-B\tff\n"
        "Sig.C\tID-C\tzz\n"          // attribute not hex
        "Sig.D\tID-D\t1\t17=4\n"     // odd hex
        "Sig.E\tID-E\t1\tx=41\n"     // id not a number
        "Sig.F\n"                     // too few fields
        "Sig.G\tID-G\t1\r\n",         // CRLF
        &bad);
    // Sig.C, Sig.D, Sig.E and Sig.F are the four bad lines. The comment line is skipped without
    // being counted, which leaves Sig.A, Sig.B and Sig.G.
    EXPECT_EQ(bad, 4u);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t["Sig.A"].content_id, "ID-A");
    // The attribute is read as hex with or without the 0x prefix: 0x2A is 42, and the bare ff of
    // Sig.B is 255.
    EXPECT_EQ(t["Sig.A"].attribute, 0x2Au);
    ASSERT_EQ(t["Sig.A"].telemetry.size(), 2u);
    EXPECT_EQ(t["Sig.A"].telemetry[0], std::make_pair(17u, std::string("ABC")));
    // A pair with nothing after the equals sign is valid and is kept with empty data, unlike the
    // odd hex digit that drops Sig.D.
    EXPECT_EQ(t["Sig.A"].telemetry[1].second, "");
    EXPECT_EQ(t["Sig.B"].attribute, 0xFFu);
    // The carriage return sits right behind the attribute, so it must be cut off before the hex is
    // read; otherwise this line would count as bad.
    EXPECT_EQ(t["Sig.G"].content_id, "ID-G");
}

TEST(EngineContent, TrustVersionAndFileNames) {
    std::size_t bad = 0;
    std::string digest(64, 'A');
    // The first digest is good, "short" has the wrong length, and the third has 64 characters that
    // are not hex, so two lines are bad.
    auto trust = content::parse_trust(digest + "\t80000040\nshort\t40\n" + std::string(64, 'g') + "\t1\n", &bad);
    EXPECT_EQ(bad, 2u);
    ASSERT_EQ(trust.size(), 1u);
    // The digest was written in capitals and is found in small letters, so lookups must use the
    // small form. The value has its top bit set and needs an unsigned 32-bit type.
    EXPECT_EQ(trust[std::string(64, 'a')], 0x80000040u);

    // A version is a pair of whole numbers, not a decimal fraction, and a line end after it is
    // accepted.
    EXPECT_EQ(content::parse_version("3.14\n"), std::make_pair(3u, 14u));
    // Both parts must be present and numeric, with nothing behind them. The last one is refused
    // because 99999999999 does not fit in 32 bits.
    for (auto bad_version : {"", "3", "3.", ".1", "a.b", "1.2.3", "99999999999.1"})
        EXPECT_FALSE(content::parse_version(bad_version).has_value()) << bad_version;

    struct Name {
        const char* name;
        bool signature, light, content_file;
    };
    // A light file is also a signature file, and a signature file is also a content file. A good
    // extension is not enough: a name with a path in it or a leading dot is refused, and pp- needs
    // a number behind it.
    for (auto [name, sig, light, any] : {Name{"halvo-light.ndb", true, true, true}, Name{"main.cvd", true, false, true},
                                         Name{"halvo.trv3", false, false, true}, Name{"pp-14202.dat", false, false, true},
                                         Name{"pp-x.dat", false, false, false}, Name{"../x.ndb", false, false, false},
                                         Name{".hidden.ndb", false, false, false}, Name{"notes.txt", false, false, false}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(content::is_signature_file(name), sig);
        EXPECT_EQ(content::is_light_signature_file(name), light);
        EXPECT_EQ(content::is_content_file(name), any);
    }
    EXPECT_EQ(content::point_product_id("pp-14201.dat"), 14201u);
    EXPECT_EQ(content::plain_name("Halvo.Test.EICAR.UNOFFICIAL"), "Halvo.Test.EICAR");
    // The PUA. prefix alone makes the difference: such names get type 2, and the EICAR name gets
    // type 1.
    EXPECT_EQ(content::virus_type_for("PUA.Halvo.Test-1"), 2u);
    EXPECT_EQ(content::virus_type_for("Halvo.Test.EICAR"), 1u);
}

TEST(EngineWire, ScanAnswersRoundTripAndShortOrOversizedOnesAreRefused) {
    wire::ScanAnswer a;
    a.verdict = wire::Verdict::Infected;
    a.virus_name = "Halvo.Test.Trv3-1";
    a.virus_type = 1;
    a.action = wire::Action::BackupAndDelete;
    a.trv3_detections.push_back({"ID", "Halvo.Test.Trv3-1", 42});
    // The length is given because the data starts with a zero byte, which would otherwise end the
    // string at once. The data must come back whole, so the wire cannot treat zero as an end mark.
    a.trv3_telemetry.push_back({17, std::string("\0\1", 2)});
    wire::Writer w;
    wire::write_scan_answer(w, a);
    {
        wire::Reader r(w.data());
        wire::ScanAnswer b;
        ASSERT_TRUE(wire::read_scan_answer(r, b));
        EXPECT_EQ(b.virus_name, a.virus_name);
        EXPECT_EQ(b.trv3_telemetry[0].data, a.trv3_telemetry[0].data);
    }
    // Tries each length from 0 to one byte less than the full message. A cut may fall inside a
    // number, a text or a list, and the reader must refuse it instead of returning a half-filled
    // answer as good.
    for (std::size_t cut = 0; cut < w.data().size(); ++cut) {
        wire::Reader r(std::string_view(w.data()).substr(0, cut));
        wire::ScanAnswer b;
        EXPECT_FALSE(wire::read_scan_answer(r, b)) << "cut at " << cut;
    }
    wire::Writer huge;
    // The message ends right after the first list count, which claims 4294967295 entries. The
    // reader has to refuse it for want of bytes.
    huge.u32(0).u32(1).str("x").u32(1).u32(0).u32(0xFFFFFFFF);  // a count far beyond the message
    wire::Reader r(huge.data());
    wire::ScanAnswer b;
    EXPECT_FALSE(wire::read_scan_answer(r, b));
    wire::Writer bad_verdict;
    // This message is complete, with the fields in the same order and both lists empty, so the
    // unknown verdict 7 is the one reason to refuse it.
    bad_verdict.u32(0).u32(7).str("").u32(0).u32(0).u32(0).u32(0);
    wire::Reader r2(bad_verdict.data());
    EXPECT_FALSE(wire::read_scan_answer(r2, b));
}

// Messages of every size come whole and in turn, on several connections at once (their
// receive buffers are reused): a larger message never shows through a smaller one after
// it, an oversized one is refused without losing the next, and a descriptor rides along.
TEST(EngineWire, MessagesComeWholeInTurnOnEveryConnection) {
    // Neighbouring letters differ and the seed shifts the whole pattern, so stale or displaced
    // bytes show up in the comparison. For example, text(3, 0) is "aho".
    auto text = [](std::size_t n, int seed) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
        return s;
    };
    // Runs on its own thread and reports through ok. Each step is joined with &&, so the first
    // failure sticks and ends the rounds.
    auto run = [&](int seed, bool& ok) {
        int sv[2];
        // SOCK_SEQPACKET keeps the borders between messages, so one send is matched by one
        // receive.
        ok = ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0;
        if (!ok) return;
        // Room for a message of the largest size (the default send buffer is smaller).
        const int room = 2 * static_cast<int>(wire::kMaxMessage);
        ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        // (An empty message reads as the end of the connection, so none is sent.)
        const std::size_t sizes[] = {wire::kMaxMessage, 1, 4096, wire::kMaxMessage - 1, 3};
        // The sizes fall from the largest to 1 and from nearly the largest to 3, so a reused
        // buffer that kept its old length or tail would not equal what was sent.
        for (int round = 0; round < 20 && ok; ++round) {
            for (std::size_t n : sizes) {
                const std::string sent = text(n, seed + round);
                // The same thread sends and then receives, so nobody drains the socket during the
                // send. The whole message must fit in the send buffer, which is why that was
                // enlarged.
                ok = ok && wire::send_message(sv[0], sent);
                auto got = wire::receive_message(sv[1], std::chrono::seconds(5));
                ok = ok && got && *got == sent;
            }
        }
        // Over the largest message: refused, and the next one still comes.
        const std::string over(wire::kMaxMessage + 1, 'x');
        ok = ok && !wire::send_message(sv[0], over);
        // send_message refuses this size itself, so the raw send goes round it to give the
        // receiver a message that is one byte too long.
        ok = ok && ::send(sv[0], over.data(), over.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(over.size());
        // Cleared so that EMSGSIZE must come from receive_message and cannot be left over from an
        // earlier call.
        errno = 0;
        ok = ok && !wire::receive_message(sv[1], std::chrono::seconds(5)) && errno == EMSGSIZE;
        // The socket itself serves as the descriptor to pass along. The receiver gets a new
        // descriptor for it, which has to be closed separately from sv[0].
        ok = ok && wire::send_message(sv[0], "next", sv[0]);
        int fd = -1;
        auto next = wire::receive_message(sv[1], std::chrono::seconds(5), &fd);
        ok = ok && next == std::optional<std::string>("next") && fd >= 0;
        if (fd >= 0) ::close(fd);
        ::close(sv[0]);
        ::close(sv[1]);
    };
    bool ok[4] = {};
    std::vector<std::thread> threads;
    // Each thread writes its own element of ok, and std::ref is needed because std::thread copies
    // its arguments. The elements are read after the join.
    for (int i = 0; i < 4; ++i) threads.emplace_back(run, i, std::ref(ok[i]));
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ok[i]) << "connection " << i;
}

TEST(EngineClient, BadHandlesAndRecordsAreRefusedWithoutAnEngine) {
    halvo::testing::PrivateRoot root;
    std::uint32_t result = 7;
    // A valid address that the client never gave out as a handle. The calls must recognise their
    // own handles, since a check for null alone would let this one through.
    int dummy = 0;
    EXPECT_EQ(AVScannerScan(&dummy, nullptr, &result, 1, 0), AVE_INVALID_HANDLE);
    EXPECT_EQ(AVScannerRelease(&dummy), AVE_INVALID_HANDLE);
    EXPECT_EQ(AVUnInitialize(&dummy), AVE_INVALID_HANDLE);
    EXPECT_EQ(AVBackupEnd(&dummy, nullptr), AVE_INVALID_HANDLE);
    EXPECT_EQ(AVFreeTrustInfo(reinterpret_cast<AV_TrustInfo*>(&dummy)), AVE_INVALID_HANDLE);

    AV_HSCANNER h = nullptr;
    ASSERT_EQ(AVScannerGetInterface(&h, u"KOLODSSCAN"), 0u);
    std::u16string path = u"C:\\nowhere";
    // Holds a pointer into path and copies nothing, so path must outlive the scans below.
    AV_FileDescriptor file{sizeof(AV_FileDescriptor), 0, path.c_str(), -1, {}};
    // Each refused object differs from the accepted one further down in a single point: here the
    // size field, then the kind numbers, then a list that claims 3 ids but has no array.
    AV_ScanObject wrong_size{sizeof(AV_ScanObject) - 8, {2, 2, 1}, &file, nullptr, 0};
    EXPECT_EQ(AVScannerScan(h, &wrong_size, &result, 1, 0), AVE_INVALID_ARG);
    // The result is set even when the arguments are refused, so a caller that looks at it alone
    // does not take the object for clean.
    EXPECT_EQ(result, AVF_RESULT_NOTSCANNED);
    AV_ScanObject wrong_kind{sizeof(AV_ScanObject), {9, 9, 9}, &file, nullptr, 0};
    EXPECT_EQ(AVScannerScan(h, &wrong_kind, &result, 1, 0), AVE_INVALID_ARG);
    AV_ContextIdList ids{sizeof(AV_ContextIdList), 3, nullptr};
    AV_ScanObject null_ids{sizeof(AV_ScanObject), {2, 2, 1}, &file, &ids, 0};
    EXPECT_EQ(AVScannerScan(h, &null_ids, &result, 1, 0), AVE_INVALID_ARG);
    AV_ScanObject ok{sizeof(AV_ScanObject), {2, 2, 1}, &file, nullptr, 0};
    EXPECT_EQ(AVScannerScan(h, &ok, &result, 1, 0), 0u);
    EXPECT_EQ(result, AVF_RESULT_NOTFOUND) << "a missing file needs no engine";
    EXPECT_EQ(AVScannerRelease(h), 0u);

    AV_HCONTEXT ctx = nullptr;
    // No engine listens under this new root, so the answer is "not connected" and the context
    // stays null. A socket with the wrong owner gives AVE_ACCESS_DENIED instead, as the last test
    // shows.
    EXPECT_EQ(AVInitialize(&ctx, 0x10000), AVE_NOT_CONNECTED);
    EXPECT_EQ(ctx, nullptr);
    AV_StringList list{sizeof(AV_StringList), 2, nullptr};
    EXPECT_EQ(AVScannerDisableSignatures(&list), AVE_INVALID_ARG);
    AV_HPOLICY p = nullptr;
    ASSERT_EQ(AVPolicyBeginUpdate(&p), 0u);
    AV_PolicyAttribute no_value{AV_POLICY_ATTRIBUTE_KIND, AV_POLICY_SCAN_MODE, nullptr};
    // The refused attribute adds nothing to the update, which is why the update still counts as
    // empty when it ends.
    EXPECT_EQ(AVPolicySetAttribute(p, u"GLOBAL", &no_value), AVE_INVALID_ARG);
    EXPECT_EQ(AVPolicyEndUpdate(p), 0u) << "an empty update needs no engine";
    // The first AVPolicyEndUpdate used up the handle, so ending the same update twice is refused.
    EXPECT_EQ(AVPolicyEndUpdate(p), AVE_INVALID_HANDLE);
}

// The updater library answers the folders of the packages the install tree holds, with
// the size protocol its callers use.
TEST(EngineUpdater, ContentFoldersAndTheirSizeProtocol) {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir install;
    halvo::testing::set_env("HALVO_INSTALL", install.path().c_str());  // the root restores it
    // The package counts as present because its folder holds this file.
    halvo::testing::write_file(install.path() / "engine/packages/000D001A/rc.dat", "library");
    fs::create_directories(install.path() / "engine/packages/000D801F");  // no sm.dat: not the package
    // RTLD_NOW resolves the library's functions while loading, so a missing one fails here and not
    // in a later call.
    void* library = ::dlopen((halvo::testing::staging_install_dir() / "update/libegxupdate.so").c_str(), RTLD_NOW);
    ASSERT_NE(library, nullptr) << "build the target egxupdate";
    auto get = reinterpret_cast<AV_UpdateGetContentPathForIDFn>(::dlsym(library, "AV_UpdateGetContentPathForID"));
    auto set = reinterpret_cast<AV_UpdateSetROZidiziClientLocationFn>(
        ::dlsym(library, "AV_UpdateSetROZidiziClientLocation"));
    ASSERT_TRUE(get && set);
    const std::u16string folder = win_path(install.path() / "engine/packages/000D001A");
    const auto length = static_cast<std::uint32_t>(folder.size());

    std::uint32_t size = 0;
    // A null buffer asks for the size alone, counted in UTF-16 units and not in bytes.
    EXPECT_EQ(get(kEgxBehaviourDynamicContent, 0, nullptr, &size), AVE_SUCCESS);
    EXPECT_EQ(size, length);  // without the terminator
    // One unit longer than the text and filled with a mark, so that a terminator written behind
    // the text would replace the last # and be noticed.
    std::u16string buffer(length + 1, u'#');
    size = length;  // room for the text only: no terminator is written
    EXPECT_EQ(get(kEgxBehaviourDynamicContent, 0, buffer.data(), &size), AVE_SUCCESS);
    EXPECT_EQ(buffer, folder + u"#");
    // One unit too few: the call fails but puts the needed length into size, so the caller can
    // enlarge its buffer and try again.
    size = length - 1;
    EXPECT_EQ(get(kEgxBehaviourDynamicContent, 0, buffer.data(), &size), AVE_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, length);
    struct Case {
        std::uint32_t id, type;
        bool with_size;
        std::uint32_t result;
    } refused[] = {
        {kEgxBehaviourStaticContent, 0, true, AVE_NOT_FOUND},  // the folder without its file
        {0x1234, 0, true, AVE_NOT_FOUND},
        {kEgxBehaviourDynamicContent, 1, true, AVE_INVALID_ARG},
        {kEgxBehaviourDynamicContent, 0, false, AVE_INVALID_ARG},
    };
    for (const auto& c : refused) {
        size = 0;
        EXPECT_EQ(get(c.id, c.type, nullptr, c.with_size ? &size : nullptr), c.result) << std::hex << c.id;
    }
    EXPECT_EQ(set(u"C:\\usr\\local\\Tarvex\\Engrix"), AVE_SUCCESS);
    EXPECT_EQ(set(nullptr), AVE_INVALID_ARG);
    ::dlclose(library);
}

TEST(EngineBackup, IndexKeepsAnyPathTextAndAnUnfinishedBackupLeavesNothing) {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir("halvo-backup");
    halvo::testing::write_file(dir / "f", "data");
    std::error_code ec;
    // The index puts tabs between its fields and a line end after each entry, so a path holding
    // both must be escaped when written and come back unchanged.
    std::string odd = "C:\\a\tb\nc%d\\f";
    {
        auto b = host::engine::backup::Builder::start(1, 2, "Name\twith tab", ec);
        ASSERT_TRUE(b) << ec.message();
        // Reads the file from the first path but records it under the second, so the recorded name
        // need not exist on this machine. The size of 4 checked below is that of "data".
        ASSERT_TRUE(b->add_file_path((dir / "f").string(), odd, ec));
        b->add_entry(4, "HKLM\\x", "v\n");
        auto id = b->finish(ec);
        ASSERT_TRUE(id.has_value());
        // Reads the finished backup back by its id, so the checks cover what was stored and not
        // what the builder remembers. Entries keep the order in which they were added.
        auto info = host::engine::backup::read_info(*id);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->detection_name, "Name\twith tab");
        EXPECT_EQ(info->entries[0].first, odd);
        EXPECT_EQ(info->entries[0].size, 4u);
        EXPECT_EQ(info->entries[1].second, "v\n");
    }
    {
        // This builder goes out of scope without finish, and by then it already holds a copied
        // file. Its destruction has to remove what it made.
        auto b = host::engine::backup::Builder::start(1, 2, "x", ec);
        ASSERT_TRUE(b);
        ASSERT_TRUE(b->add_file_path((dir / "f").string(), "C:\\f", ec));
    }
    std::size_t entries = 0;
    // Just the finished backup may be left. The name check also rules out a working folder, whose
    // name starts with .partial.
    for (auto& e : fs::directory_iterator(host::engine::backup::root())) {
        ++entries;
        EXPECT_EQ(e.path().filename().string().rfind(".partial", 0), std::string::npos);
    }
    EXPECT_EQ(entries, 1u);
}

// A file entry keeps the owner and mode the file had, so a restore can put them back;
// an index written before they were kept still reads, and a damaged one does not.
TEST(EngineBackup, FileEntriesKeepOwnerAndModeAndOlderIndexesStillRead) {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir("halvo-backup");
    halvo::testing::write_file(dir / "f", "data");
    // Sets the mode outright, so that the value expected below does not depend on the umask.
    ASSERT_EQ(::chmod((dir / "f").c_str(), 0640), 0);
    std::error_code ec;
    auto b = host::engine::backup::Builder::start(1, 2, "Halvo.Test.EICAR", ec);
    ASSERT_TRUE(b) << ec.message();
    ASSERT_TRUE(b->add_file_path((dir / "f").string(), "C:\\f", ec));
    b->add_entry(3, "HKLM\\Run", "evil");
    auto id = b->finish(ec);
    ASSERT_TRUE(id.has_value());
    auto info = host::engine::backup::read_info(*id);
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->entries.size(), 2u);
    EXPECT_EQ(info->entries[0].owner, (host::engine::backup::Owner{::geteuid(), ::getegid(), 0640}));
    EXPECT_FALSE(info->entries[1].owner.has_value()) << "a registry entry has no owner";
    const fs::path folder = host::engine::backup::root() / host::win::format_guid_narrow(*id);
    // Owner, group and mode are the last three fields of the entry, the mode in octal with a
    // leading zero, for example 1000, 100 and 0640.
    EXPECT_NE(halvo::testing::read_file(folder / "index").find("\t" + std::to_string(::geteuid()) + "\t" +
                                                                std::to_string(::getegid()) + "\t0640\n"),
              std::string::npos);

    const std::string head = "halvo-backup 1\ndetection\t2\t2\tOld.Name\n";
    // An entry has five fields without an owner and eight with one; seven is neither and is
    // refused. The mode must be octal and at most 07777, and a negative owner or a size that is no
    // number spoils the whole index.
    const struct {
        std::string entry;
        bool reads;
    } cases[] = {
        {"entry\t1\t4\tC:\\old\t\n", true},                   // written before owners were kept
        {"entry\t1\t4\tC:\\old\t\t1000\t100\t0755\n", true},   //
        {"entry\t1\t4\tC:\\old\t\t1000\t100\n", false},        // a field short
        {"entry\t1\t4\tC:\\old\t\t1000\t100\t0789\n", false},  // not octal
        {"entry\t1\t4\tC:\\old\t\t1000\t100\t17777\n", false}, // more than permission bits
        {"entry\t1\t4\tC:\\old\t\t-1\t100\t0644\n", false},    //
        {"entry\t1\tx4\tC:\\old\t\n", false},
    };
    for (const auto& c : cases) {
        // Overwrites the index of the real backup, so read_info finds the altered text under the
        // same id.
        halvo::testing::write_file(folder / "index", head + c.entry);
        auto old = host::engine::backup::read_info(*id);
        EXPECT_EQ(old.has_value(), c.reads) << c.entry;
        // A refused index has nothing to look into, so the checks below run just for those that
        // were read.
        if (!old || !c.reads) continue;
        ASSERT_EQ(old->entries.size(), 1u);
        EXPECT_EQ(old->detection_name, "Old.Name");
        EXPECT_EQ(old->entries[0].first, "C:\\old");
        EXPECT_EQ(old->entries[0].owner.has_value(), c.entry.find("1000") != std::string::npos) << c.entry;
    }
}

// The quarantine lists its finished backups, oldest first; one being made is not listed.
TEST(EngineBackup, ListShowsFinishedBackupsOldestFirst) {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir("halvo-backup");
    halvo::testing::write_file(dir / "f", "12345");
    std::error_code ec;
    // Without a quarantine folder the list is empty and no error is set, so a caller can tell
    // "nothing yet" from a failed read.
    EXPECT_TRUE(host::engine::backup::list(ec).empty());
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(fs::exists(host::engine::backup::root())) << "a listing makes nothing";
    std::vector<GUID> ids;
    for (const char* name : {"First", "Second"}) {
        auto b = host::engine::backup::Builder::start(1, 2, name, ec);
        ASSERT_TRUE(b && b->add_file_path((dir / "f").string(), "C:\\f", ec));
        auto id = b->finish(ec);
        ASSERT_TRUE(id);
        ids.push_back(*id);
    }
    // The first backup is the older one.
    const fs::path first = host::engine::backup::root() / host::win::format_guid_narrow(ids[0]) / "index";
    // The two backups may be finished within the same second, so their order would be left to
    // chance. Setting the index file back to second 1000 makes the first one clearly older, and
    // the list must report that time.
    timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, first.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    // Kept alive until the test ends, because an unfinished backup is removed with its builder and
    // there would be nothing for the list to leave out.
    auto making = host::engine::backup::Builder::start(1, 2, "Unfinished", ec);
    ASSERT_TRUE(making);
    auto listed = host::engine::backup::list(ec);
    EXPECT_FALSE(ec) << ec.message();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, ids[0]);
    EXPECT_EQ(listed[0].time, 1000);
    // The info may be absent, so it is checked before its fields are read.
    ASSERT_TRUE(listed[1].info);
    EXPECT_EQ(listed[1].info->detection_name, "Second");
    EXPECT_EQ(listed[1].info->entries.at(0).size, 5u);
}

TEST(RootEngineClient, RefusesAnEngineSocketOfAnotherUser) {
    // Giving the socket file to another user below needs root.
    HALVO_REQUIRE_ROOT();
    halvo::testing::PrivateRoot root;
    fs::create_directories(root.run());
    auto path = (root.run() / "vyrcore.sock").string();
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing accepts the connection, and nothing has to: a client can connect while it waits in
    // the queue, so the refusal comes from the client's own check and not from a dead socket.
    ASSERT_EQ(::listen(s, 4), 0);
    // Has to follow bind, which creates the file. The listening process itself is still root, so
    // the file's owner is what the client must object to.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    AV_HCONTEXT ctx = nullptr;
    EXPECT_EQ(AVInitialize(&ctx, 0x10000), AVE_ACCESS_DENIED);
    ::close(s);
}

}  // namespace unit_tests
