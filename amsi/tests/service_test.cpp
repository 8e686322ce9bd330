// The provider in this process against the staging service with the real engine on a
// private root: buffers, files, content names, the Office path, switched-off memory
// scans, a full pending limit and a service that dies mid-wait and comes back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "amsi/tests/amsi_link_library.h"
#include "amsi/tests/test_stream.h"
#include "host/registry/endpoint.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Installer/tests/service_env.h"
#include "service/suite_com/tests/suite_test_support.h"
#include "service/Utils/orq_config_object.h"

namespace amsi_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The staging service on a private root; memory scans on or off.
class Service {
public:
    // pending_limit: the server's "amsi_max_concurrent_scans" (0: its default).
    explicit Service(bool memory_scans, int pending_limit = 0) {
        env_.start_bus();
        service_env::enable_text_log(env_.root, 1);
        if (FAILED(halvo::load_orq_config_object())) return;
        auto settings = halvo::make_kol_settings_fetcher();
        if (settings->set_bool(u"amsi_memory_scan_master_enabled", memory_scans) != S_OK ||
            (pending_limit && settings->set_int(u"amsi_max_concurrent_scans", pending_limit) != S_OK))
            return;
        const std::string program = service_env::program();
        installed_ = halvo::testing::run({program, "-i", program}).exit_code == 0;
    }
    ~Service() { stop(); }
    bool start() {
        if (!installed_) return false;
        const std::size_t before = starts();
        process_ = std::make_unique<halvo::testing::ChildProcess>(std::vector<std::string>{service_env::program()});
        return halvo::testing::eventually([&] { return starts() > before; }, 120s, 100ms);
    }
    void kill() {
        if (process_) {
            process_->signal(SIGKILL);
            process_->wait(30s);
        }
        process_.reset();
    }
    void stop() {
        if (!process_) return;
        process_->signal(SIGTERM);
        process_->wait(60s);
        process_.reset();
    }
    // The platform service, whose registry endpoint serves other users' programs.
    void start_platform() {
        platform_ = std::make_unique<halvo::testing::ChildProcess>(
            std::vector<std::string>{(halvo::testing::staging_install_dir() / "halvo-platformd").string()});
        ASSERT_TRUE(halvo::testing::eventually(
            [] { return fs::exists(host::registry::endpoint::socket_path()); }, 20s))
            << platform_->stderr_so_far();
    }
    std::string logs() const { return service_env::all_logs(env_.root.logs()); }
    const halvo::testing::PrivateRoot& root() const { return env_.root; }
    std::u16string file(const char* name, const std::string& content) const {
        const fs::path p = env_.root.root() / "files" / name;
        fs::create_directories(p.parent_path());
        halvo::testing::write_file(p, content);
        return *host::trust::system_path_from_linux(p);
    }

    // How often a text stands in the logs.
    std::size_t count(const std::string& what) const {
        const std::string text = logs();
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

private:
    std::size_t starts() const { return count("Started ODS component"); }
    service_env::Installed env_{halvo::testing::staging_install_dir()};
    bool installed_ = false;
    std::unique_ptr<halvo::testing::ChildProcess> platform_;
    std::unique_ptr<halvo::testing::ChildProcess> process_;
};

// One thread that runs what it is given, in order: a script host's scanning thread.
class ScanThread {
public:
    ScanThread() : thread_([this] { loop(); }) {}
    ~ScanThread() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    template <class F>
    auto run(F f) -> std::future<decltype(f())> {
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        {
            std::lock_guard lock(mutex_);
            tasks_.emplace_back([task] { (*task)(); });
        }
        cv_.notify_all();
        return task->get_future();
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return done_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool done_ = false;
    std::thread thread_;
};

// A provider object of the loaded library, released at the end.
struct Provider {
    IAntimalwareProvider* object = AmsiLinkLibrary().create<IAntimalwareProvider>();
    Provider() = default;
    ~Provider() {
        if (object) object->Release();
    }
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
};

AMSI_RESULT scan(IAntimalwareProvider* provider, TestStream& stream) {
    AMSI_RESULT result = -1;
    EXPECT_EQ(provider->Scan(&stream, &result), S_OK);
    return result;
}

HRESULT office_scan(IAntimalwareProvider* provider, const std::u16string& path, const char16_t* url = nullptr,
                    const char16_t* host_app = u"WINWORD.EXE") {
    IOfficeAntiVirus* office = nullptr;
    if (FAILED(provider->QueryInterface(IOfficeAntiVirus::iid, reinterpret_cast<void**>(&office)))) return E_NOINTERFACE;
    std::u16string p = path, host = host_app, u = url ? url : u"";
    MSOAVINFO info{};
    info.cbsize = sizeof info;
    info.fPath = 1;
    info.u.pwzFullPath = p.data();
    info.pwzHostName = host.data();
    info.pwzOrigURL = url ? u.data() : nullptr;
    const HRESULT hr = office->Scan(&info);
    office->Release();
    return hr;
}

const std::string kEicar = service_env::kEicar;

void scans(Service& service, IAntimalwareProvider* provider);

TEST(RootAmsiLinkIntegration, BuffersFilesAndContentNamesReachTheEngine) {
    HALVO_REQUIRE_ROOT();
    Service service(true);
    ASSERT_TRUE(service.start()) << service.logs();
    Provider p;
    ASSERT_TRUE(p.object);
    IAntimalwareProvider* provider = p.object;
    // A thread of its own: this one may have met the service missing a moment ago.
    std::thread([&] { scans(service, provider); }).join();

    // Another user's script host: its buffer is judged by the real engine; a file only
    // root may read is not read for it (the server acts with its caller's rights).
    suite_test::share_run_dir(service.root());
    const std::u16string readable = service.file("readable.doc", kEicar), root_only = service.file("root-only.doc", kEicar);
    chmod((service.root().root() / "files").c_str(), 0755);
    chmod((service.root().root() / "files" / "root-only.doc").c_str(), 0600);
    auto client = [](std::vector<std::string> args) {
        args.insert(args.begin(), {HALVO_AMSI_TEST_CLIENT, "--as", "65534", host::text::to_utf8(library_path())});
        auto r = halvo::testing::run(args, {}, 120s);
        return r.out + r.err;
    };
    EXPECT_NE(client({"buffer", "eicar"}).find("RESULT=32768"), std::string::npos);
    // Judged clean by the engine: the provider reads the service's clean answer (reputation
    // 0) as "not detected", so the engine's own verdict on the buffer shows that it ran.
    auto judged_clean = [&] {
        const std::string logs = service.logs();
        std::size_t n = 0;
        for (std::size_t at = 0; (at = logs.find("AVScannerScan('<memory-buffer>'", at)) != std::string::npos; ++at) {
            const std::size_t end = logs.find('\n', at);
            n += logs.substr(at, end == std::string::npos ? end : end - at).find("AVF_RESULT_CLEAN") != std::string::npos;
        }
        return n;
    };
    const std::size_t before = judged_clean();
    const std::string clean = client({"buffer", "clean"});
    EXPECT_NE(clean.find("RESULT=1\n"), std::string::npos) << clean;
    EXPECT_TRUE(halvo::testing::eventually([&] { return judged_clean() > before; })) << service.logs();
    EXPECT_NE(client({"office", host::text::to_utf8(readable)}).find("HR=0x80004005"), std::string::npos);
    // A file the server cannot open as that user is no "no threat": the check fails.
    const std::string refused = client({"office", host::text::to_utf8(root_only)});
    EXPECT_NE(refused.find("HR=0x80070780"), std::string::npos) << refused;
}

void scans(Service& service, IAntimalwareProvider* provider) {
    TestStream eicar(kEicar.data(), kEicar.size());
    EXPECT_EQ(scan(provider, eicar), AMSI_RESULT_DETECTED) << service.logs();
    const std::string harmless = "Write-Host 'hello'";
    TestStream clean(harmless.data(), harmless.size());
    EXPECT_FALSE(AmsiResultIsMalware(scan(provider, clean)));

    // Script content under the name of a clean file on disk is still judged.
    const std::u16string clean_file = service.file("clean.ps1", harmless);
    TestStream named(kEicar.data(), kEicar.size());
    named.set_string(AMSI_ATTRIBUTE_CONTENT_NAME, clean_file);
    EXPECT_EQ(scan(provider, named), AMSI_RESULT_DETECTED);
    TestStream named_clean(harmless.data(), harmless.size());
    named_clean.set_string(AMSI_ATTRIBUTE_CONTENT_NAME, clean_file);
    EXPECT_FALSE(AmsiResultIsMalware(scan(provider, named_clean)));

    // The Office path: a detection fails the call; the address is logged without its
    // user and password.
    EXPECT_EQ(office_scan(provider, service.file("eicar.doc", kEicar), u"https://bob:s3cr3t@files.example/eicar.doc"),
              E_FAIL);
    EXPECT_EQ(office_scan(provider, clean_file), S_OK);
    // The service writes its log on its own thread: wait for the line, then look at it all.
    EXPECT_TRUE(halvo::testing::eventually(
        [&] { return service.logs().find("original_url:'https://files.example/eicar.doc'") != std::string::npos; }, 30s))
        << service.logs();
    EXPECT_EQ(service.logs().find("s3cr3t"), std::string::npos);

    // Hostile names still get a verdict: lone surrogates, "|" and a NUL in the
    // application's name; a content name of 1 MiB is no file name, so the buffer is scanned.
    TestStream odd_app(kEicar.data(), kEicar.size(), std::u16string{u'a', char16_t(0xD800), u'|', u'b'});
    EXPECT_EQ(scan(provider, odd_app), AMSI_RESULT_DETECTED);
    TestStream nul_app(kEicar.data(), kEicar.size(), std::u16string(u"app\0|x", 6));
    EXPECT_EQ(scan(provider, nul_app), AMSI_RESULT_DETECTED);
    TestStream long_name(kEicar.data(), kEicar.size());
    long_name.set_string(AMSI_ATTRIBUTE_CONTENT_NAME, std::u16string(512 * 1024, u'n'));
    EXPECT_EQ(scan(provider, long_name), AMSI_RESULT_DETECTED);

    // A stream claiming far more than it holds: what it holds is scanned.
    TestStream liar(kEicar.data(), kEicar.size());
    liar.set_number(AMSI_ATTRIBUTE_CONTENT_SIZE, 1ull << 30);
    EXPECT_EQ(scan(provider, liar), AMSI_RESULT_DETECTED);

    // A buffer claiming 4 GiB and 10 bytes, lazily mapped: its first part is scanned,
    // the metadata carries the whole size.
    const std::size_t huge = (4ull << 30) + 10;
    void* region = mmap(nullptr, huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    std::memcpy(region, kEicar.data(), kEicar.size());
    TestStream big(region, huge);
    EXPECT_EQ(scan(provider, big), AMSI_RESULT_DETECTED);
    munmap(region, huge);
    EXPECT_NE(service.logs().find("metadata{4294967306 bytes"), std::string::npos);
}

TEST(RootAmsiLinkIntegration, SwitchedOffMemoryScansAndAServiceThatComesBack) {
    HALVO_REQUIRE_ROOT();
    Service service(false, 1);
    ASSERT_TRUE(service.start()) << service.logs();
    Provider p;
    ASSERT_TRUE(p.object);
    IAntimalwareProvider* provider = p.object;
    ScanThread thread;
    const std::u16string eicar_file = service.file("eicar.txt", kEicar);

    // Memory scans off: no verdict and no error line; files are still scanned.
    TestStream eicar(kEicar.data(), kEicar.size());
    EXPECT_EQ(thread.run([&] { return scan(provider, eicar); }).get(), AMSI_RESULT_NOT_DETECTED);
    EXPECT_EQ(service.logs().find("0x80004001]"), std::string::npos) << service.logs();
    EXPECT_EQ(thread.run([&] { return office_scan(provider, eicar_file); }).get(), E_FAIL);

    // The server's pending limit (1 here) is full, held by another client that does not
    // wait: the request is refused and answered at once, unjudged.
    {
        halvo::testing::ChildProcess holder(
            {HALVO_ODS_DIRECT_CLIENT, "enqueue", host::text::to_utf8(service.file("held.txt", kEicar)), "1", "hold"});
        ASSERT_TRUE(holder.wait_for_output("HOLDING", 60s)) << holder.stdout_so_far();
        EXPECT_EQ(thread.run([&] { return office_scan(provider, eicar_file); }).get(), S_OK);
        EXPECT_NE(service.logs().find("Too many concurrent scans"), std::string::npos);
    }

    // The service dies while the scan waits on a stopped engine: the call comes back
    // unjudged long before its 30 s wait ends.
    service_env::FrozenEngine frozen(service.root());
    ASSERT_TRUE(frozen.frozen());
    // The shell's own requests wait 50 ms (the name compared exactly); others 30 s.
    const std::u16string shells = service.file("eicar3.txt", kEicar + "  ");
    EXPECT_EQ(thread.run([&] { return office_scan(provider, shells, nullptr, u"EXPLORER.EXE"); }).get(), S_OK);
    EXPECT_EQ(service.count("Waiting up to 50 ms"), 1u);
    const std::size_t long_waits = service.count("Waiting up to 30000 ms");
    const std::u16string other = service.file("eicar2.txt", kEicar + " ");
    auto waiting = thread.run([&] { return office_scan(provider, other, nullptr, u"explorer.exe"); });
    ASSERT_TRUE(halvo::testing::eventually([&] { return service.count("Waiting up to 30000 ms") > long_waits; }, 30s));
    service.kill();
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), S_OK);
    frozen.thaw();

    // After a restart (memory scans on now) the same thread scans again.
    ASSERT_EQ(halvo::make_kol_settings_fetcher()->set_bool(u"amsi_memory_scan_master_enabled", true), S_OK);
    ASSERT_TRUE(service.start()) << service.logs();
    EXPECT_TRUE(halvo::testing::eventually(
        [&] { return thread.run([&] { return scan(provider, eicar); }).get() == AMSI_RESULT_DETECTED; }, 60s, 500ms))
        << service.logs();
}

// The shipped pieces end to end: "-i" registers the provider (its class key and the AMSI
// providers key), halvo-amsi of another user finds it through host/amsi, as a script host
// and as a download checker; a tampered copy is refused and the unregistration guard keeps
// the keys.
TEST(RootAmsiLinkIntegration, HalvoAmsiOfAnotherUserThroughTheRegisteredProvider) {
    HALVO_REQUIRE_ROOT();
    Service service(true);
    service.start_platform();
    ASSERT_TRUE(service.start()) << service.logs();
    suite_test::share_run_dir(service.root());
    service.file("eicar.doc", kEicar);
    service.file("clean.doc", "nothing to see here");
    const fs::path files = service.root().root() / "files";
    for (const fs::path& f : {files, files / "eicar.doc", files / "clean.doc"}) chmod(f.c_str(), 0755);
    // Root's closed folder, which the user reaches only through a root process's
    // /proc/<pid>/cwd or through a folder of the user's turned into a link to it: its
    // files are never opened for the user.
    const fs::path vault = files / "vault";
    fs::create_directories(vault / "work");
    chmod(vault.c_str(), 0700);
    chmod((vault / "work").c_str(), 0755);
    halvo::testing::write_file(vault / "eicar.doc", kEicar);
    halvo::testing::write_file(vault / "work" / "eicar.doc", kEicar);
    chmod((vault / "work" / "eicar.doc").c_str(), 0644);
    halvo::testing::ChildProcess worker({"/bin/sleep", "300"}, {.cwd = vault / "work"});
    const fs::path through_proc = "/proc/" + std::to_string(worker.pid()) + "/cwd/eicar.doc";
    ASSERT_TRUE(halvo::testing::eventually([&] {
        std::error_code ec;
        return fs::read_symlink(through_proc.parent_path(), ec) == vault / "work";
    }));
    fs::create_directories(files / "home");
    ASSERT_EQ(chown((files / "home").c_str(), 65534, 65534), 0);
    fs::create_symlink(vault, files / "home" / "linked");
    const fs::path through_link = files / "home" / "linked" / "eicar.doc";
    const std::string tool = (halvo::testing::staging_install_dir() / "halvo-amsi").string();
    auto as_user = [&](std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", tool});
        halvo::testing::ChildProcess::Options options{.stdin_data = input};
        return std::make_unique<halvo::testing::ChildProcess>(args, options);
    };
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exit_code;
        const char* out;
    };
    auto office = [&](const fs::path& file) {
        return std::vector<std::string>{"--office", files / file, "--url", "https://files.example/d.doc", "--host",
                                        "WINWORD.EXE"};
    };
    auto named = [](const fs::path& file) {
        return std::vector<std::string>{"--app", "PowerShell", "--content-name", file};
    };
    const Case cases[] = {
        {{"--app", "PowerShell"}, kEicar, 1, "AMSI_RESULT_DETECTED (32768)"},
        {{"--app", "PowerShell"}, "Write-Host 'hello'", 0, "AMSI_RESULT_"},
        {office("eicar.doc"), "", 1, "E_FAIL"},
        {office("clean.doc"), "", 0, "S_OK"},
        // Files the server would not open for the user: no "no threat" for them.
        {office(through_proc), "", 2, "0x80070780"},
        {office(through_link), "", 2, "0x80070780"},
        {named(through_proc), "Write-Host 'hello'", 0, "AMSI_RESULT_"},
        {named(through_link), "Write-Host 'hello'", 0, "AMSI_RESULT_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1] + (c.args.size() > 3 ? " " + c.args[3] : ""));
        auto child = as_user(c.args, c.input);
        const pid_t pid = child->pid();
        const auto r = child->wait(120s);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.out), std::string::npos) << r.out << r.err;
        if (c.input == kEicar)
            EXPECT_NE(service.logs().find("calling pid:" + std::to_string(pid) + ","), std::string::npos)
                << service.logs();
    }

    // The class key naming a tampered copy of the library: host/amsi skips the provider.
    const std::u16string inproc = u"CLSID\\" + host::win::format_guid(CLSID_AMScannerAPI) + u"\\InprocServer32";
    auto set_inproc = [&](const std::u16string& path) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, inproc.c_str(), nullptr, REG_SZ, path.c_str(),
                                  static_cast<DWORD>((path.size() + 1) * 2)),
                  ERROR_SUCCESS);
    };
    {
        halvo::testing::TempDir dir("halvo-amsilink");
        const fs::path copy = dir / "libAmsiLink.so";
        fs::copy_file(halvo::testing::staging_install_dir() / "libAmsiLink.so", copy);
        fs::copy_file(halvo::testing::staging_install_dir() / "libAmsiLink.so.sig", fs::path(copy) += ".sig");
        halvo::testing::tamper_file(copy);
        set_inproc(*host::trust::system_path_from_linux(copy));
        const auto r = halvo::testing::run({tool}, {.stdin_data = kEicar}, 120s);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("provider " + host::win::format_guid_narrow(CLSID_AMScannerAPI) + " skipped"),
                  std::string::npos)
            << r.out << r.err;
        set_inproc(library_path());
    }

    // The unregistration guard: "-u" keeps the class and the providers key.
    service.stop();
    service_env::set_dword(u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL", u"amsi_dll_protection", 1);
    const std::string program = service_env::program();
    halvo::testing::run({program, "-u", program}, {}, 120s);  // the uninstall goes on past the provider
    EXPECT_NE(service.logs().find("failed: 0x80070005; its class stays registered"), std::string::npos)
        << service.logs();
    const std::u16string provider_key =
        u"SOFTWARE\\Microsoft\\AMSI\\Providers\\" + host::win::format_guid(CLSID_AMScannerAPI);
    HKEY providers = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, provider_key.c_str(), 0, KEY_READ, &providers), ERROR_SUCCESS);
    if (providers) RegCloseKey(providers);
    HKEY cls = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, inproc.c_str(), 0, KEY_READ, &cls), ERROR_SUCCESS);
    if (cls) RegCloseKey(cls);
}

// An administrator turns real-time scanning off through the service's status server: a
// new scanning thread asks the state object (0xFFFFFFE4) and lets everything through
// unjudged; once scanning is on again the same thread forwards after its retry interval.
TEST(RootAmsiLinkIntegration, RealTimeScanningOffStopsTheForwarding) {
    HALVO_REQUIRE_ROOT();
    Service service(true);
    ASSERT_TRUE(service.start()) << service.logs();
    Provider p;
    ASSERT_TRUE(p.object);
    IAntimalwareProvider* provider = p.object;
    auto admin = [&](std::vector<std::string> args) {
        std::string out;
        EXPECT_TRUE(halvo::testing::eventually(
            [&] { return (out = suite_test::client(args)).find(suite_test::line("RESULT", 0)) != std::string::npos; },
            60s, 200ms))
            << out;
    };
    TestStream eicar(kEicar.data(), kEicar.size());
    const std::vector<std::string> suspensions[] = {{"suspend2", "1", "5"}, {"suspend3", "1", "4294967295"}};
    for (const auto& off : suspensions) {
        SCOPED_TRACE(off.front());
        admin(off);
        ScanThread thread;  // a new scanner, which asks the state object
        EXPECT_EQ(thread.run([&] { return scan(provider, eicar); }).get(), AMSI_RESULT_NOT_DETECTED);
        admin({"suspend2", "0", "0"});
        EXPECT_TRUE(halvo::testing::eventually(
            [&] { return thread.run([&] { return scan(provider, eicar); }).get() == AMSI_RESULT_DETECTED; }, 60s,
            500ms))
            << service.logs();
    }
}

}  // namespace
}  // namespace amsi_test
