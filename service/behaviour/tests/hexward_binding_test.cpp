// The ransomware model binding against the staged, signed libhexward.so, lending it the
// filter library's stealth I/O (libvyravfa.so). The sensor rules that feed the model come
// with the sensor; here the test is the sensor and sends the model its events.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "hexward/tests/corpus.h"
#include "host/namecache/namecache.h"
#include "host/path/drives.h"
#include "host/text/utf.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/behaviour/hexward_binding.h"
#include "service/behaviour/xrg_pyx_sensor.h"
#include "service/behaviour/tests/staged_root.h"
#include "service/engine/behaviour_helpers.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::u16string win(const fs::path& p) {
    std::error_code ec;
    auto w = host::path::to_windows(host::LinuxPath(p), ec);
    EXPECT_FALSE(ec) << p;
    return w.str();
}

const std::u16string kHash = u"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The sensor's side: it keeps the model's entry points and tells when it was stopped.
struct sensor_rules final : halvo::xrg_sensor_rules {
    struct shared {
        std::mutex m;
        std::condition_variable cv;
        halvo::xrg_sensor_rules_config config;
        bool stopped = false;
        std::vector<std::uint32_t> monitored;
    };
    explicit sensor_rules(std::shared_ptr<shared> s) : s_(std::move(s)) {}
    void monitor_process(std::uint32_t pid, const std::u16string&) override {
        std::lock_guard l(s_->m);
        s_->monitored.push_back(pid);
    }
    void disable_monitoring() override {
        {
            std::lock_guard l(s_->m);
            s_->stopped = true;
        }
        s_->cv.notify_all();
    }
    void disable_monitoring(std::uint32_t) override {}
    std::u16string get_process_hash(std::uint32_t, const std::u16string&) override { return kHash; }
    bool is_pid_still_valid(std::uint32_t, const std::u16string&) override { return true; }
    std::shared_ptr<shared> s_;
};

struct detections {
    std::mutex m;
    std::condition_variable cv;
    std::vector<halvo::hexward_detection_info> seen;
    std::vector<std::string> backup_content;  // the backup's bytes as the handler found them
    std::vector<std::string> remediated;
    bool wait(std::size_t n) {
        std::unique_lock l(m);
        return cv.wait_for(l, 30s, [&] { return seen.size() >= n; });
    }
};

fs::path linux_path(const std::u16string& p) {
    std::error_code ec;
    return host::path::to_linux(host::WinPath(p), ec).fs();
}

struct HexwardBinding : ::testing::Test {
    halvo::testing::PrivateRoot root;
    kol_test_support::RegistrationsScope registrations;
    halvo::testing::TempDir dir{"hexward-binding"};
    fs::path work = dir / "work";
    fs::path image = dir / "writer";
    std::shared_ptr<sensor_rules::shared> sensor = std::make_shared<sensor_rules::shared>();
    std::shared_ptr<detections> found = std::make_shared<detections>();
    halvo::xrg_sensor_rules_factory saved_rules;
    halvo::hexward_remediation saved_remediation;
    halvo::hexward_model_factory saved_model;
    bool mounted = false;

    void SetUp() override {
        behaviour_test::stage_folders();
        fs::create_directories(work);
        if (halvo::testing::is_root() && ::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
            mounted = ::mount("none", work.c_str(), "tmpfs", 0, "size=16m") == 0;
        halvo::testing::write_file(image, "#!/bin/true\n");
        ASSERT_TRUE(halvo::get_settings_manager());
        saved_model = halvo::set_hexward_model_factory(&halvo::make_hexward_model);
        saved_rules =
            halvo::set_xrg_sensor_rules_factory([s = sensor](const halvo::xrg_sensor_rules_config& c) {
                {
                    std::lock_guard l(s->m);
                    s->config = c;
                }
                return std::pair<std::error_code, std::unique_ptr<halvo::xrg_sensor_rules>>(
                    std::error_code(), std::make_unique<sensor_rules>(s));
            });
        saved_remediation = halvo::set_hexward_remediation(
            [f = found](halvo::hexward_binding_details&, const halvo::hexward_detection_info& d) {
                std::lock_guard l(f->m);
                f->remediated.push_back(host::text::to_utf8(d.target_path));
            });
    }
    void TearDown() override {
        halvo::set_hexward_remediation(std::move(saved_remediation));
        halvo::set_xrg_sensor_rules_factory(std::move(saved_rules));
        halvo::set_hexward_model_factory(std::move(saved_model));
        if (mounted) ::umount2(work.c_str(), MNT_DETACH);
    }

    halvo::hexward_settings settings(std::function<void(const halvo::hexward_detection_info&)> handler = {}) {
        halvo::hexward_settings s;
        s.library_path = win(halvo::testing::staging_install_dir() / "hexward.dll");
        s.backup_folder = win(work / "backups");
        s.extensions = u"**";
        s.folders = win(work);
        s.disk_limit_kb = 1u << 20;
        s.disk_percentage = 50;
        s.model = halvo::model_type::partial_least_squares;
        s.on_detection = handler ? std::move(handler) : [f = found](const halvo::hexward_detection_info& d) {
            std::lock_guard l(f->m);
            std::error_code ec;
            f->backup_content.push_back(fs::exists(linux_path(d.backup_path), ec) && !d.backup_path.empty()
                                            ? halvo::testing::read_file(linux_path(d.backup_path))
                                            : std::string());
            f->seen.push_back(d);
            f->cv.notify_all();
        };
        return s;
    }

    // What a watched process does to one file, as the sensor reports it: the write (the
    // model backs the file up first), the new content, the close.
    void change(const fs::path& file, const std::string& content) {
        halvo::xrg_sensor_rules_config c;
        {
            std::lock_guard l(sensor->m);
            c = sensor->config;
        }
        ASSERT_TRUE(c.on_file_event);
        const std::u16string path = win(file), process = win(image);
        hexward_file_event write{0, 4242, process.c_str(), path.c_str(), 0, nullptr, 9, 0, 0};
        EXPECT_EQ(c.on_file_event(&write), hexward::backup_created);
        halvo::testing::write_file(file, content);
        hexward_file_event close{4, 4242, process.c_str(), path.c_str(), 0, nullptr, 9, 0, 0};
        EXPECT_EQ(c.on_file_event(&close), hexward::queued);
    }
};

using RootHexwardBinding = HexwardBinding;

TEST_F(RootHexwardBinding, AWatchedProcesssChangedFileIsBackedUpAndScoredThroughTheModel) {
    HALVO_REQUIRE_ROOT();
    ASSERT_TRUE(mounted);
    halvo::hexward_binding holder;
    ASSERT_FALSE(holder.initialize(settings()));
    holder.monitor_process(4242, win(image));
    {
        std::lock_guard l(sensor->m);
        EXPECT_EQ(sensor->monitored, std::vector<std::uint32_t>{4242})
            << "monitor_process reaches the sensor rules";
    }
    const std::string original = hexward_test::prose(5, 64 * 1024);
    const struct {
        const char* name;
        std::string after;
        std::uint32_t detection;
    } cases[] = {
        {"encrypted.txt", hexward_test::aes(original, 5), 1},
        {"edited.txt", original + "\n\n" + hexward_test::prose(6, 1500), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = work / c.name;
        halvo::testing::write_file(file, original);
        const std::size_t before = found->seen.size();
        change(file, c.after);
        ASSERT_TRUE(found->wait(before + 1));
        std::lock_guard l(found->m);
        const auto& d = found->seen.back();
        EXPECT_EQ(d.target_path, win(file));
        EXPECT_EQ(d.process_image_path, win(image));
        EXPECT_EQ(d.process_id, 4242u);
        EXPECT_EQ(d.detection, c.detection) << "score " << d.score;
        EXPECT_EQ(d.model, 0u);
        EXPECT_EQ(d.sha256, kHash);
        EXPECT_EQ(d.malware_name, u"XRG/Suspect.PLS!0123456789ab");
        EXPECT_EQ(d.malware_type, "XRG/PLS");
        if (c.detection) EXPECT_NE(d.score, 0.0) << "the model's last score";
        ASSERT_FALSE(d.backup_path.empty());
        EXPECT_EQ(found->backup_content.back(), original) << "the backup holds the content before the change";
    }
    // The convicted change goes to remediation with its backup; the passed one's backup is
    // deleted once scored.
    const fs::path kept = linux_path(found->seen[0].backup_path),
                   passed = linux_path(found->seen[1].backup_path);
    EXPECT_TRUE(halvo::testing::eventually([&] { return !fs::exists(passed); }));
    {
        std::lock_guard l(found->m);
        EXPECT_EQ(found->remediated,
                  std::vector<std::string>{host::text::to_utf8(win(work / "encrypted.txt"))});
    }
    EXPECT_TRUE(fs::exists(kept));
    holder.shut_down();
}

TEST_F(RootHexwardBinding, StoppingWhileACallbackWaitsHoldsUpNeitherTheSensorNorTheCallback) {
    HALVO_REQUIRE_ROOT();
    ASSERT_TRUE(mounted);
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<bool> callback_done{false};
    halvo::hexward_binding holder;
    ASSERT_FALSE(holder.initialize(settings([&](const halvo::hexward_detection_info&) {
        entered.set_value();
        released.wait();  // as a callback waiting for the user's answer
        callback_done = true;
    })));
    const fs::path file = work / "a.txt";
    const std::string original = hexward_test::prose(3, 8192);
    halvo::testing::write_file(file, original);
    change(file, hexward_test::aes(original, 3));
    ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        holder.shut_down();
        stopped = true;
    });
    {
        std::unique_lock l(sensor->m);
        ASSERT_TRUE(sensor->cv.wait_for(l, 30s, [&] { return sensor->stopped; }));
    }
    // The sensor's path goes on while the stop waits for the callback.
    auto monitored = std::async(std::launch::async, [&] { holder.monitor_process(77, u"C:\\x"); });
    const bool sensor_went_on = monitored.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(sensor_went_on) << "monitor_process waited for the stop";
    EXPECT_FALSE(stopped) << "the stop returned while a callback was running";
    release.set_value();
    stopper.join();
    monitored.wait();
    EXPECT_TRUE(callback_done);
    EXPECT_FALSE(holder.initialized());
}

// The sensor itself: a watched (unsigned) program that rewrites a file in a watched folder
// reaches the model at its open, and the backup holds the file as it was before the
// open truncated it.
TEST_F(RootHexwardBinding, AWatchedProgramsWriteReachesTheModelThroughTheSensorBeforeTheFirstByte) {
    HALVO_REQUIRE_ROOT();
    ASSERT_TRUE(mounted);
    const char* old_roots = std::getenv("HALVO_SENSOR_ROOTS");
    const std::string saved_roots = old_roots ? old_roots : "";
    ::setenv("HALVO_SENSOR_ROOTS", work.c_str(), 1);
    struct restore_roots {
        std::string value;
        ~restore_roots() { ::setenv("HALVO_SENSOR_ROOTS", value.c_str(), 1); }
    } restore{saved_roots};
    halvo::set_xrg_sensor_rules_factory(&halvo::xrg_pyx_sensor::make);

    const fs::path file = work / "letter.txt", go = dir / "go", stop = dir / "stop";
    const std::string original = hexward_test::prose(7, 32 * 1024);
    halvo::testing::write_file(file, original);
    halvo::hexward_binding holder;
    auto s = settings();
    s.folders = win(work) + u"\\**";
    ASSERT_FALSE(holder.initialize(s));
    halvo::testing::ChildProcess writer(
        {"/bin/sh", "-c",
         "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; printf changed > '" + file.string() +
             "'; while [ ! -e '" + stop.string() + "' ]; do sleep 0.01; done"});
    const fs::path exe = "/proc/" + std::to_string(writer.pid()) + "/exe";
    std::error_code ec;
    ASSERT_TRUE(halvo::testing::eventually([&] { return fs::read_symlink(exe, ec) == fs::canonical("/bin/sh"); }))
        << "the writer runs the shell";
    const std::u16string shell = win(fs::canonical("/bin/sh"));
    holder.monitor_process(static_cast<std::uint32_t>(writer.pid()), shell);
    halvo::testing::write_file(go, "");
    // The writer lives on: its state, which the close is judged by, goes with it.
    const bool scored = found->wait(1);
    halvo::testing::write_file(stop, "");
    EXPECT_EQ(writer.wait().exit_code, 0);
    ASSERT_TRUE(scored) << "the close after writing was scored";
    std::lock_guard l(found->m);
    const auto& d = found->seen.front();
    EXPECT_EQ(d.target_path, win(file));
    EXPECT_EQ(d.process_id, static_cast<std::uint32_t>(writer.pid()));
    EXPECT_EQ(d.process_image_path, shell);
    EXPECT_EQ(d.sha256.size(), 64u) << "the image hash of the cached process";
    ASSERT_FALSE(d.backup_path.empty());
    EXPECT_EQ(found->backup_content.front(), original) << "the backup was made before the open truncated it";
    EXPECT_EQ(halvo::testing::read_file(file), "changed");
}

// Records as the model hands them over, for what the model's own scoring seldom gives.
TEST_F(HexwardBinding, ScoredChangesAreNamedAndOnlyThoseWithABackupAreActedOn) {
    halvo::hexward_binding_details binding;
    ASSERT_FALSE(binding.initialize(settings()));
    const fs::path backup = work / "{00000000-0000-0000-0000-000000000001}";
    halvo::testing::write_file(backup, "before");
    const std::u16string file = u"C:\\data\\a.txt", process = win(image), backup_path = win(backup);
    const double two[] = {0.5, 1.0};
    const struct {
        const char* name;
        std::uint8_t detection;
        std::uint32_t model, count;
        const std::u16string* backup;
        std::u16string malware_name;
        std::string malware_type;
        double score;
        bool remediated, backup_kept;
    } cases[] = {
        {"unknown model, no scores, no backup", 1, 2, 0, nullptr, u"XRG/Suspect.unknown!0123456789ab",
         "XRG/unknown", 0, false, true},
        {"forest, convicted with a backup", 1, 1, 2, &backup_path, u"XRG/Suspect.BSF!0123456789ab", "XRG/BSF",
         1.0, true, true},
        {"passed with a backup", 0, 0, 2, &backup_path, u"XRG/Suspect.PLS!0123456789ab", "XRG/PLS", 1.0,
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = found->seen.size(), remediated = found->remediated.size();
        hexward_callback_info info{};
        info.context = &binding;
        info.file_path = file.c_str();
        info.pid = 4242;
        info.process_path = process.c_str();
        info.detection = c.detection;
        info.score_count = c.count;
        info.scores = two;
        info.backup_path = c.backup ? c.backup->c_str() : u"";
        info.model_type = c.model;
        halvo::hexward_binding_details::callback(&info);
        std::lock_guard l(found->m);
        ASSERT_EQ(found->seen.size(), before + 1);
        const auto& d = found->seen.back();
        EXPECT_EQ(d.malware_name, c.malware_name);
        EXPECT_EQ(d.malware_type, c.malware_type);
        EXPECT_EQ(d.score, c.score);
        EXPECT_EQ(d.backup_path, c.backup ? *c.backup : u"");
        EXPECT_EQ(found->remediated.size(), remediated + (c.remediated ? 1 : 0));
        EXPECT_EQ(fs::exists(backup), c.backup_kept);
    }
}

TEST_F(HexwardBinding, ALibraryThatFailsToBindOrStartLeavesNoBinding) {
    const fs::path unsigned_copy = dir / "hexward.dll";
    fs::copy_file(halvo::testing::staging_install_dir() / "libhexward.so", dir / "libhexward.so");
    const struct {
        const char* name;
        std::u16string library;
        std::u16string backup_folder;
    } cases[] = {
        {"relative path", u"hexward.dll", win(work / "b")},
        {"unsigned copy", win(unsigned_copy), win(work / "b")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        halvo::hexward_binding holder;
        auto s = settings();
        s.library_path = c.library;
        s.backup_folder = c.backup_folder;
        EXPECT_TRUE(holder.initialize(s));
        EXPECT_FALSE(holder.initialized());
    }
}

// ---- stealth I/O --------------------------------------------------------------------------------

// The operations on handles, passed to the filter library as they are.
template <class Interface>
struct passes_handles : Interface {
    IStealthIoApi* real;
    explicit passes_handles(IStealthIoApi* r) : real(r) {}
    DWORD StealthClose(ULONGLONG h, DWORD* status) override { return real->StealthClose(h, status); }
    DWORD StealthRead(ULONGLONG h, void* buffer, DWORD length, ULONGLONG* done) override {
        return real->StealthRead(h, buffer, length, done);
    }
    DWORD StealthWrite(ULONGLONG h, const void* buffer, DWORD length, ULONGLONG* done) override {
        return real->StealthWrite(h, buffer, length, done);
    }
    DWORD StealthGetSize(ULONGLONG h, ULONGLONG* size, DWORD* status) override {
        return real->StealthGetSize(h, size, status);
    }
    DWORD StealthSetOffset(ULONGLONG h, ULONGLONG offset, DWORD* status) override {
        return real->StealthSetOffset(h, offset, status);
    }
};

// The filter library's interface, passed through, with the path lengths it was given.
struct recording_api final : passes_handles<IStealthIoApi> {
    std::vector<DWORD> lengths;
    using passes_handles::passes_handles;
    ULONG AddRef() override { return real->AddRef(); }
    ULONG Release() override { return real->Release(); }
    DWORD StealthCreate(LPCWSTR path, DWORD length, ULONG_PTR a, ULONG_PTR b, DWORD access, DWORD share,
                        DWORD disposition, DWORD options, ULONG_PTR c, ULONG_PTR d,
                        ULONGLONG* handle) override {
        lengths.push_back(length);
        return real->StealthCreate(path, length, a, b, access, share, disposition, options, c, d, handle);
    }
    DWORD StealthDelete(LPCWSTR path, DWORD length, ULONG_PTR a, ULONG_PTR b) override {
        lengths.push_back(length);
        return real->StealthDelete(path, length, a, b);
    }
};

// A sensor event's stealth control, as the sensor lends it, over the same library.
struct event_control final : passes_handles<IPyxStealthIo> {
    std::size_t paths = 0;
    using passes_handles::passes_handles;
    static DWORD length(LPCWSTR path) { return static_cast<DWORD>(std::u16string_view(path).size()); }
    DWORD StealthCreate(LPCWSTR path, DWORD access, DWORD share, DWORD disposition, DWORD options,
                        ULONGLONG* handle) override {
        ++paths;
        return real->StealthCreate(path, length(path), 0, 0, access, share, disposition, options, 0, 0,
                                   handle);
    }
    DWORD StealthDelete(LPCWSTR path, DWORD* status) override {
        ++paths;
        const DWORD rc = real->StealthDelete(path, length(path), 0, 0);
        if (status) *status = rc;
        return rc;
    }
};

struct StealthIo : ::testing::Test {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir{"stealth-io"};
    IStealthIoApi* real = nullptr;
    std::unique_ptr<recording_api> api;
    std::unique_ptr<hexward::stealth_io_t> io;
    std::unique_ptr<event_control> control;
    std::unique_ptr<hexward::stealth_io_t> pyx;
    void SetUp() override {
        behaviour_test::stage_folders();
        void* p = nullptr;
        ASSERT_EQ(halvo::load_stealth_io_api(&p), 0u);
        real = static_cast<IStealthIoApi*>(p);
        api = std::make_unique<recording_api>(real);
        auto [e, made] = halvo::get_stealth_io([&](IStealthIoApi** out) {
            *out = api.get();
            return DWORD{0};
        });
        ASSERT_FALSE(e);
        io = std::move(made);
        control = std::make_unique<event_control>(real);
        auto [pyx_error, from_event] = halvo::get_stealth_io(0, control.get());
        ASSERT_FALSE(pyx_error);
        pyx = std::move(from_event);
    }
};

TEST_F(StealthIo, BothVariantsCopyAndDelete) {
    for (hexward::stealth_io_t* v : {io.get(), pyx.get()}) {
        SCOPED_TRACE(v == pyx.get() ? "sensor event's control" : "filter library");
        const fs::path from = dir / "from.txt", to = dir / "to.txt";
        halvo::testing::write_file(from, "content of the file");
        const std::u16string from_w = win(from), to_w = win(to);
        std::uint64_t in = hexward::kNoHandle, out = hexward::kNoHandle, size = 0, done = 0;
        ASSERT_EQ(v->create(from_w.c_str(), 1, 7, 1, 0x60, &in, nullptr), 0u);
        ASSERT_EQ(v->create(to_w.c_str(), 0x1F01FF, 7, 5, 0x60, &out, nullptr), 0u);
        ASSERT_EQ(v->getsize(in, &size, nullptr), 0u);
        std::string buffer(size, '\0');
        ASSERT_EQ(v->read(in, buffer.data(), static_cast<std::uint32_t>(size), &done, nullptr), 0u);
        ASSERT_EQ(v->write(out, buffer.data(), static_cast<std::uint32_t>(done), &done, nullptr), 0u);
        EXPECT_EQ(v->close(in, nullptr), 0u);
        EXPECT_EQ(v->close(out, nullptr), 0u);
        EXPECT_EQ(halvo::testing::read_file(to), "content of the file");
        EXPECT_EQ(v->delete_file(to_w.c_str(), nullptr), 0u);
        EXPECT_FALSE(fs::exists(to));
    }
    EXPECT_EQ(api->lengths.size(), 3u);
    EXPECT_EQ(api->lengths[0], win(dir / "from.txt").size())
        << "the platform variant passes the path's length";
    std::uint64_t h = hexward::kNoHandle;
    EXPECT_EQ(io->create(win(dir / "from.txt").c_str(), 1, 7, 1, 0x60, &h, nullptr), 0u);
    EXPECT_EQ(io->close(h, nullptr), 0u);
    EXPECT_EQ(io->close(h, nullptr), 0u) << "a failed close of the platform variant still answers 0";
}

TEST_F(StealthIo, APathLongerThanTheControlsTakeIsRefusedNotCut) {
    // Cut at 32767 units, these paths would name the file of the shorter one.
    const std::u16string longest = u"C:\\" + std::u16string(halvo::kStealthMaxPathChars - 3, u'a');
    for (hexward::stealth_io_t* v : {io.get(), pyx.get()}) {
        for (const std::u16string& path : {longest + u"b", longest + u"\\c.txt"}) {
            std::uint64_t h = hexward::kNoHandle;
            EXPECT_EQ(v->create(path.c_str(), 1, 7, 1, 0x60, &h, nullptr), ERROR_FILENAME_EXCED_RANGE);
            EXPECT_EQ(h, hexward::kNoHandle);
            EXPECT_EQ(v->delete_file(path.c_str(), nullptr), ERROR_FILENAME_EXCED_RANGE);
        }
    }
    EXPECT_TRUE(api->lengths.empty()) << "the filter library was given a cut path";
    EXPECT_EQ(control->paths, 0u) << "the sensor's control was given the path";
    pyx.reset();
    halvo::testing::write_file(dir / "still.txt", "x");
    ULONGLONG h = hexward::kNoHandle;
    EXPECT_EQ(control->StealthCreate(win(dir / "still.txt").c_str(), 1, 7, 1, 0x60, &h), 0u)
        << "the event's control outlives its borrower";
    EXPECT_EQ(control->StealthClose(h, nullptr), 0u);
}

TEST(StealthIoCreation, AFailedRequestIsReturnedAsItsWin32Code) {
    auto [e, io] = halvo::get_stealth_io([](IStealthIoApi**) { return DWORD{ERROR_ACCESS_DENIED}; });
    EXPECT_EQ(e.value(), static_cast<int>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(io);
}

}  // namespace
