// Direct scans of the scan service object inside the process: arguments, the pending
// limit, unclaimed ids, wait times, the server's stop, and the memory buffer's size and
// metadata. The scan queue is the real one; its scanners stand for the signature engine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <vector>

#include "host/text/utf.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Utils/orq_config_object.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/Utils/tests/telemetry_test_support.h"
#include "service/Utils/tests/utils_test_support.h"
#include "service/onaccess/tests/scan_queue_doubles.h"
#include "service/ods_com/direct_scans.h"
#include "service/ods_com/ods_server.h"
#include "testing/testing.h"

namespace direct_scans_test {

using namespace std::chrono_literals;
using scan_queue_doubles::Answer;
using scan_queue_doubles::Mode;

constexpr HRESULT kTimedOut = HRESULT_FROM_WIN32(ERROR_TIMEOUT);

std::string hr_line(const char* name, HRESULT hr) {
    char text[64];
    std::snprintf(text, sizeof text, "%s=0x%08x", name, static_cast<unsigned>(hr));
    return text;
}

class DirectScans : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // The suite's configuration library of the staging install holds the settings.
        const std::u16string stage = utils_test_support::win_of(halvo::testing::staging_install_dir());
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir",
                                  REG_SZ, stage.c_str(), static_cast<DWORD>((stage.size() + 1) * 2)),
                  ERROR_SUCCESS);
        ASSERT_EQ(halvo::load_orq_config_object(), S_OK);
        settings_ = halvo::make_kol_settings_fetcher();
        set_int(u"amsi_timeout_in_ms", 600000);
        ASSERT_EQ(settings_->set_bool(u"amsi_memory_scan_master_enabled", true), S_OK);
        // The engine is busy: no scan ends unless the test lets it.
        rig_.engine->answer(Answer{Mode::Never});
        rig_.engine->set_timeout(600000);
        rig_.ztk->answer(Answer{Mode::Never});
        rig_.ztk->set_timeout(600000);
        rig_.kestrin->answer(Answer{Mode::Never});
        rig_.kestrin->set_timeout(600000);
        ASSERT_TRUE(rig_.start());
        halvo::ComponentFactory::Instance().RegisterSingleton(
            u"Scan Queue Component", [this](halvo::ManagerRef) -> halvo::IComponent* { return &rig_.queue; });
    }
    void TearDown() override {
        if (server_) server_->Release();
        CoUninitialize();
    }
    void set_int(const char16_t* name, std::int32_t value) { ASSERT_EQ(settings_->set_int(name, value), S_OK); }
    halvo::CQvObODS* server() {
        if (!server_) server_ = new halvo::CQvObODS;
        return server_;
    }
    std::u16string file() {
        const auto p = root_.root() / "doc.txt";
        std::ofstream(p) << "plain text";
        return utils_test_support::win_of(p);
    }
    HRESULT enqueue(ULONGLONG* id, ULONGLONG target_info = 0) {
        host::com::Variant path;
        path.vt = VT_BSTR;
        path.bstrVal = SysAllocString(file().c_str());
        return server()->enqueue(path, 1, target_info, 1, 0, id);
    }

    halvo::testing::PrivateRoot root_;
    kol_test_support::RegistrationsScope registrations_;
    scan_queue_doubles::Rig rig_;
    std::shared_ptr<halvo::settings_fetcher> settings_;
    halvo::CQvObODS* server_ = nullptr;
};

TEST_F(DirectScans, RequestsThatScanNothingAreAnsweredAtOnce) {
    ASSERT_EQ(settings_->set_bool(u"amsi_office_scan_enabled", false), S_OK);
    ULONGLONG id = 7;
    host::com::Variant number;
    number.vt = VT_I4;
    EXPECT_EQ(server()->enqueue(number, 1, 0, 1, 0, &id), E_INVALIDARG);
    host::com::Variant path;
    path.vt = VT_BSTR;
    path.bstrVal = SysAllocString(file().c_str());
    EXPECT_EQ(server()->enqueue(path, 2, 0, 1, 0, &id), E_INVALIDARG);
    EXPECT_EQ(server()->enqueue(path, 1, 0, 1, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(server()->enqueue(path, 1, 1u << 4, 1, 0, &id), S_OK);  // office scans are off
    EXPECT_EQ(id, 0u);
    scan_response_info_abi_ response{9, 9};
    EXPECT_EQ(server()->wait_for(0, 0, &response), S_OK);
    EXPECT_EQ(response.reputation, 9u);
    EXPECT_EQ(server()->wait_for(12345, 0, &response), E_HANDLE);

    amsi_stream_metadata_abi_ metadata{};
    auto stream = host::com::ComPtr<IStream>::adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>("abc"), 3));
    EXPECT_EQ(server()->enqueue_stream(nullptr, &metadata, 0, 1, 0, &id), E_INVALIDARG);
    EXPECT_EQ(server()->enqueue_stream(stream.get(), nullptr, 0, 1, 0, &id), E_INVALIDARG);
    EXPECT_EQ(server()->enqueue_stream(stream.get(), &metadata, 0, 1, 0, &id), E_INVALIDARG);  // size 0
    ASSERT_EQ(settings_->set_bool(u"amsi_memory_scan_master_enabled", false), S_OK);
    metadata.buffer_size = 3;
    EXPECT_EQ(server()->enqueue_stream(stream.get(), &metadata, 0, 1, 0, &id), E_NOTIMPL);
}

TEST_F(DirectScans, ThePendingLimitCountsIdsNotYetWaitedFor) {
    set_int(u"amsi_max_concurrent_scans", 2);
    ULONGLONG a = 0, b = 0, c = 0;
    ASSERT_EQ(enqueue(&a), S_OK);
    ASSERT_EQ(enqueue(&b), S_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(enqueue(&c), E_ACCESSDENIED);
    scan_response_info_abi_ response{};
    EXPECT_EQ(server()->wait_for(a, 1, &response), kTimedOut);
    EXPECT_EQ(server()->wait_for(a, 1, &response), E_HANDLE);  // each id is waited for once
    EXPECT_EQ(enqueue(&c), S_OK);
}

TEST_F(DirectScans, ALimitOfZeroRefusesEveryRequest) {
    set_int(u"amsi_max_concurrent_scans", 0);
    ULONGLONG id = 0;
    EXPECT_EQ(enqueue(&id), E_ACCESSDENIED);
}

// An id nobody waits for gives its place back after "amsi_timeout_in_ms".
TEST_F(DirectScans, UnclaimedIdsAreFreedAfterTheWaitTime) {
    set_int(u"amsi_max_concurrent_scans", 1);
    set_int(u"amsi_timeout_in_ms", 50);
    ULONGLONG first = 0, next = 0;
    ASSERT_EQ(enqueue(&first), S_OK);
    EXPECT_TRUE(halvo::testing::eventually([&] { return enqueue(&next) == S_OK; }, 10s));
    scan_response_info_abi_ response{};
    EXPECT_EQ(server()->wait_for(first, 1, &response), E_HANDLE);
}

// INFINITE and time-outs that do not fit in 32 bits wait the configured time.
TEST_F(DirectScans, TimeOutsBeyond32BitsWaitTheConfiguredTime) {
    set_int(u"amsi_timeout_in_ms", 30);
    struct Case {
        ULONGLONG timeout;
        const char16_t* waited;
    } cases[] = {
        {~0ull, u"Waiting up to 30 ms"},
        {0xFFFFFFFFull, u"Waiting up to 30 ms"},
        {0x100000000ull, u"Waiting up to 30 ms"},
        {0x100000005ull, u"Waiting up to 30 ms"},
        {5, u"Waiting up to 5 ms"},
    };
    for (const auto& c : cases) {
        kol_test_support::LogCapture log;
        ULONGLONG id = 0;
        ASSERT_EQ(enqueue(&id), S_OK);
        scan_response_info_abi_ response{};
        auto waited = std::async(std::launch::async, [&] { return server()->wait_for(id, c.timeout, &response); });
        if (waited.wait_for(60s) != std::future_status::ready) {
            server()->OnShutdown();  // lets the stuck wait go before failing
            FAIL() << "still waiting after 60 s: " << std::hex << c.timeout;
        }
        EXPECT_EQ(waited.get(), kTimedOut);
        int lines = 0;
        for (const auto& l : log.lines()) lines += l.text.rfind(c.waited, 0) == 0;
        EXPECT_EQ(lines, 1) << std::hex << c.timeout;
    }
}

TEST_F(DirectScans, TheServersStopEndsEveryWaitAtOnce) {
    set_int(u"amsi_timeout_in_ms", 20000);  // a wait the stop missed still ends
    constexpr int kWaiters = 4;
    std::vector<std::future<HRESULT>> waits;
    for (int i = 0; i < kWaiters; ++i) {
        ULONGLONG id = 0;
        ASSERT_EQ(enqueue(&id), S_OK);
        waits.push_back(std::async(std::launch::async, [this, id] {
            scan_response_info_abi_ response{};
            return server()->wait_for(id, ~0ull, &response);
        }));
    }
    // Every waiter is waiting before the stop.
    ASSERT_TRUE(halvo::testing::eventually([&] { return rig_.engine->calls() >= kWaiters; }, 10s));
    server()->OnShutdown();
    for (auto& w : waits) {
        ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(w.get(), kTimedOut);
    }
}

// A size of 4 GiB and more is compared in 64 bits: the scan takes the configured
// maximum, and the metadata states the size the client gave.
TEST_F(DirectScans, LargeBuffersAreTruncatedToTheMaximum) {
    std::vector<BYTE> bytes(2u << 20, 'a');
    struct Case {
        ULONGLONG size;
        const char16_t* line;
    } cases[] = {
        {3000000, u"Truncating buffer from 3000000 bytes to 1048576 bytes"},
        {0x100000010ull, u"Truncating buffer from 4294967312 bytes to 1048576 bytes"},
    };
    for (const auto& c : cases) {
        kol_test_support::LogCapture log;
        auto stream = host::com::ComPtr<IStream>::adopt(SHCreateMemStream(bytes.data(), static_cast<UINT>(bytes.size())));
        amsi_stream_metadata_abi_ metadata{};
        metadata.buffer_size = c.size;
        ULONGLONG id = 0;
        EXPECT_EQ(server()->enqueue_stream(stream.get(), &metadata, 0, 1, 0, &id), S_OK);
        EXPECT_EQ(log.count(2, c.line), 1) << std::hex << c.size;
        scan_response_info_abi_ response{};
        EXPECT_EQ(server()->wait_for(id, 1, &response), kTimedOut);
    }
}

// The names a memory request carries are cut to a name's length: a client's megabyte of
// name reaches neither the log whole nor the buffer scanned, and the request is served.
TEST_F(DirectScans, AMemoryRequestsNamesAreBounded) {
    const std::string content = "Write-Host 'hello'";
    const std::u16string huge(1u << 20, u'n');
    host::com::Bstr app{huge}, process{huge}, parent{huge};
    kol_test_support::LogCapture log;
    auto stream = host::com::ComPtr<IStream>::adopt(
        SHCreateMemStream(reinterpret_cast<const BYTE*>(content.data()), static_cast<UINT>(content.size())));
    amsi_stream_metadata_abi_ metadata{};
    metadata.buffer_size = content.size();
    metadata.calling_application_name = app.get();
    metadata.calling_process_name = process.get();
    metadata.parent_process_name = parent.get();
    ULONGLONG id = 0;
    ASSERT_EQ(server()->enqueue_stream(stream.get(), &metadata, 0, 1, 0, &id), S_OK);
    std::size_t longest = 0;
    bool named = false;
    const std::u16string cut = u"calling app:" + std::u16string(1024, u'n') + u",";
    for (const auto& line : log.lines()) {
        longest = std::max(longest, line.text.size());
        named = named || line.text.find(cut) != std::u16string::npos;
    }
    EXPECT_LT(longest, 16384u);
    EXPECT_TRUE(named) << "the name's first part is logged";
    scan_response_info_abi_ response{};
    EXPECT_EQ(server()->wait_for(id, 1, &response), kTimedOut);
}

// An Office download the scan did not convict, from an address of another vendor's
// anti-virus in "av.list": telemetry names the vendor and the address, without the
// address's credentials.
TEST_F(DirectScans, AnotherVendorsDownloadIsReportedAfterTheWait) {
    utils_test_support::SettingsScope telemetry_settings;
    telemetry_test_support::TransportScope transport;
    ASSERT_EQ(settings_->set_bool(u"third_party_av_master_enabled", true), S_OK);
    const std::u16string list = uR"({"v1":[{"n":"Vendor A","u":"https://download\\.vendor-a\\.example/.+"}]})";
    std::ofstream out(root_.root() / "av.list", std::ios::binary);
    for (char16_t c : list) out.put(static_cast<char>(c & 0xFF)).put(static_cast<char>(c >> 8));
    out.close();
    const std::u16string folder = utils_test_support::win_of(root_.root());
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir", REG_SZ,
                              folder.c_str(), static_cast<DWORD>((folder.size() + 1) * 2)),
              ERROR_SUCCESS);

    host::com::Variant path;
    path.vt = VT_BSTR;
    path.bstrVal = SysAllocString(file().c_str());
    host::com::Bstr app(u"WINWORD.EXE"), url(u"https://me:s3cret@download.vendor-a.example/av/setup.exe");
    ULONGLONG id = 0;
    ASSERT_EQ(server()->enqueue2(path, 1, 1u << 4, 1, 0, app.get(), url.get(), &id), S_OK);
    // Another file takes the download's name before the wait: the digest is still the
    // one of the file the scan judged.
    std::ofstream(root_.root() / "other.txt") << "another file";
    std::filesystem::rename(root_.root() / "other.txt", root_.root() / "doc.txt");
    scan_response_info_abi_ response{};
    EXPECT_EQ(server()->wait_for(id, 1, &response), kTimedOut);  // a time-out counts as not convicted
    const auto sent = telemetry_test_support::of_kind(transport.transport->events(), u"kol_av_vendor");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(telemetry_test_support::dim(sent[0], u"Event.Label"), u"Vendor A");
    EXPECT_EQ(telemetry_test_support::dim(sent[0], u"Hit.Label.1"), u"https://download.vendor-a.example/av/setup.exe");
    EXPECT_EQ(telemetry_test_support::dim(sent[0], u"Hit.Label.2"),
              u"c9ecf5e54c7b3f2640ecca21f96d4c3625a2b7935104f41c5ede29935a9e52c9");  // SHA-256("plain text")
}

// Clients in processes of their own, as root and as a user who is not an administrator.
class RootDirectScans : public DirectScans {
protected:
    void SetUp() override {
        if (!halvo::testing::is_root()) GTEST_SKIP() << "needs root; skipped";
        DirectScans::SetUp();
        // Other users must reach the class sockets, the event files and the scanned file.
        for (auto p = root_.run(); p != root_.root().parent_path(); p = p.parent_path()) chmod(p.c_str(), 0755);
        std::filesystem::create_directories(root_.run() / "com");
        chmod((root_.run() / "com").c_str(), 01777);
        set_int(u"amsi_max_concurrent_scans", 2);  // read when the server object is made
        ASSERT_FALSE(app_.start());
        ASSERT_EQ(CoResumeClassObjects(), S_OK);
    }
    void TearDown() override {
        clients_.clear();
        app_.Shutdown();
        DirectScans::TearDown();
    }
    static std::vector<std::string> argv(std::vector<std::string> args, const char* as) {
        std::vector<std::string> out{HALVO_ODS_DIRECT_CLIENT};
        if (as) out.insert(out.end(), {"--as", as});
        out.insert(out.end(), args.begin(), args.end());
        return out;
    }
    static std::string run(std::vector<std::string> args, const char* as = nullptr) {
        auto r = halvo::testing::run(argv(std::move(args), as), {}, 60s);
        return r.out + r.err;
    }
    // A client that keeps its ids (and its connection) until it is killed.
    halvo::testing::ChildProcess& holding(const std::string& path, int count, const char* as = nullptr) {
        clients_.push_back(std::make_unique<halvo::testing::ChildProcess>(
            argv({"enqueue", path, std::to_string(count), "hold"}, as)));
        EXPECT_TRUE(clients_.back()->wait_for_output("HOLDING", 60s)) << clients_.back()->stderr_so_far();
        return *clients_.back();
    }
    static std::vector<std::string> ids(const std::string& out) {
        std::vector<std::string> found;
        for (std::size_t at = out.find("ID="); at != std::string::npos; at = out.find("ID=", at + 3))
            found.push_back(out.substr(at + 3, out.find('\n', at) - at - 3));
        return found;
    }
    std::string file_path() { return host::text::to_utf8(file()); }

    halvo::CQvODSApp app_;
    std::vector<std::unique_ptr<halvo::testing::ChildProcess>> clients_;
};

// An id is the asking client's: another process cannot wait for it, and it is freed when
// its client goes away.
TEST_F(RootDirectScans, IdsBelongToTheClientThatAskedForThem) {
    auto& owner = holding(file_path(), 2);
    const auto held = ids(owner.stdout_so_far());
    ASSERT_EQ(held.size(), 2u) << owner.stdout_so_far();
    EXPECT_NE(run({"wait", held[0], "0"}).find(hr_line("WAIT", E_HANDLE)), std::string::npos);
    EXPECT_NE(run({"enqueue", file_path(), "1"}).find(hr_line("ENQUEUE", E_ACCESSDENIED)), std::string::npos);
    owner.signal(SIGKILL);
    owner.wait();
    EXPECT_TRUE(halvo::testing::eventually(
        [&] { return run({"enqueue", file_path(), "1"}).find(hr_line("ENQUEUE", S_OK)) != std::string::npos; }, 30s));
}

// The pending limit is each user's own: a user holding all of its ids takes no place of
// root's nor of another user's, and gets no more.
TEST_F(RootDirectScans, AUserHoldingItsPendingIdsLeavesOthersTheirs) {
    chmod(root_.root().c_str(), 0755);
    auto& user = holding(file_path(), 2, "65534");
    ASSERT_EQ(ids(user.stdout_so_far()).size(), 2u) << user.stdout_so_far();
    for (const char* as : {static_cast<const char*>(nullptr), "1"}) {
        std::string out;
        EXPECT_TRUE(halvo::testing::eventually([&] {
            out = run({"enqueue", file_path(), "1"}, as);
            return out.find(hr_line("ENQUEUE", S_OK)) != std::string::npos;
        }, 30s)) << (as ? as : "root") << ": " << out;
    }
    const std::string out = run({"enqueue", file_path(), "1"}, "65534");
    EXPECT_NE(out.find(hr_line("ENQUEUE", E_ACCESSDENIED)), std::string::npos) << out;
}

// The file a user names is scanned with that user's rights, not the service's.
TEST_F(RootDirectScans, AUsersFileIsScannedAsThatUser) {
    chmod(root_.root().c_str(), 0755);
    const std::string out = run({"enqueue", file_path(), "1"}, "65534");
    ASSERT_NE(out.find(hr_line("ENQUEUE", S_OK)), std::string::npos) << out;
    ASSERT_TRUE(halvo::testing::eventually([&] { return rig_.engine->calls() >= 1; }, 30s));
    EXPECT_EQ(rig_.engine->last_user(), 65534);
}

// A user's client cannot have a file opened that its own rights do not reach, nor one
// under /proc: not through a root process's /proc/<pid>/cwd into a folder under root's
// closed one (nor any /proc link), not through the user's folder turned into a link to
// that closed folder. Nothing is queued.
TEST_F(RootDirectScans, AFileTheUserCannotOpenIsRefused) {
    namespace fs = std::filesystem;
    chmod(root_.root().c_str(), 0755);
    const fs::path vault = root_.root() / "vault";
    ASSERT_EQ(mkdir(vault.c_str(), 0700), 0);
    std::ofstream(vault / "eicar.com") << "root's";
    ASSERT_EQ(mkdir((vault / "work").c_str(), 0755), 0);
    std::ofstream(vault / "work" / "eicar.com") << "root's";
    ASSERT_EQ(chmod((vault / "work" / "eicar.com").c_str(), 0644), 0);
    halvo::testing::ChildProcess worker({"/bin/sleep", "30"}, {.cwd = vault / "work"});
    const fs::path cwd = "/proc/" + std::to_string(worker.pid()) + "/cwd";
    ASSERT_TRUE(halvo::testing::eventually([&] {
        std::error_code ec;
        return fs::read_symlink(cwd, ec) == vault / "work";
    }));
    const fs::path home = root_.root() / "home";
    fs::create_directories(home / "own");
    std::ofstream(home / "own" / "eicar.com") << "the user's own";
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    fs::create_symlink(vault, home / "linked");
    // /proc is no way in, not even through a process of the user's own.
    halvo::testing::ChildProcess own(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "30"},
        {.cwd = home / "own"});
    const fs::path own_cwd = "/proc/" + std::to_string(own.pid()) + "/cwd";
    ASSERT_TRUE(halvo::testing::eventually([&] {
        std::error_code ec;
        return fs::read_symlink(own_cwd, ec) == home / "own";
    }));
    for (const fs::path& p : {cwd / "eicar.com", own_cwd / "eicar.com", home / "linked" / "eicar.com"}) {
        const std::string out = run({"enqueue", host::text::to_utf8(utils_test_support::win_of(p)), "1"}, "65534");
        EXPECT_NE(out.find("ENQUEUE=0x8"), std::string::npos) << p << ": " << out;
        // Never the pending limit's answer, on which clients let the content pass.
        EXPECT_EQ(out.find(hr_line("ENQUEUE", E_ACCESSDENIED)), std::string::npos) << p << ": " << out;
    }
    EXPECT_EQ(rig_.engine->calls(), 0);
}

// A user who is not an administrator speaks for its own process only; an administrator's
// client may name the process it scans for.
TEST_F(RootDirectScans, ANonAdminsBufferNamesItsOwnProcess) {
    ASSERT_EQ(settings_->set_bool(u"amsi_memory_scan_master_enabled", true), S_OK);
    struct Case {
        const char* as;
        bool own;
    } cases[] = {{"65534", true}, {nullptr, false}};
    for (const auto& c : cases) {
        const int before = rig_.engine->calls();
        const std::string out = run({"stream", "4096", "1"}, c.as);
        ASSERT_NE(out.find(hr_line("ENQUEUE", S_OK)), std::string::npos) << out;
        const auto pid = static_cast<std::uint32_t>(std::stoul(out.substr(out.find("PID=") + 4)));
        ASSERT_TRUE(halvo::testing::eventually([&] { return rig_.engine->calls() > before; }, 30s));
        EXPECT_EQ(rig_.engine->last_initiator(), c.own ? pid : 1u) << (c.as ? c.as : "root");
    }
}

TEST(AmsiMetadata, FieldsLengthAndSeparators) {
    const std::u16string text = halvo::detail::make_amsi_metadata(u"app", u"proc.exe", 0x1234, u"parent.exe", 7, 3000000);
    const std::u16string expected_head = u"tarvexdata:app|proc.exe|0x00001234|parent.exe|0x00003ea5||0x00000007|0x002dc6c0|0x";
    ASSERT_EQ(text.substr(0, expected_head.size()), expected_head);
    char length[16];
    std::snprintf(length, sizeof length, "%08zx", 2 * text.size());
    EXPECT_EQ(text.substr(expected_head.size()), host::text::to_utf16(length) + u"|0x0001");

    // A "|" in a name cannot add fields.
    const std::u16string forged =
        halvo::detail::make_amsi_metadata(u"a|0x1|b", u"p|q", 1, u"r|", 0, 1);
    EXPECT_EQ(std::count(forged.begin(), forged.end(), u'|'), 9);
    EXPECT_NE(forged.find(u"a\xFF5C" u"0x1\xFF5C" u"b"), std::u16string::npos);
}

}  // namespace direct_scans_test
