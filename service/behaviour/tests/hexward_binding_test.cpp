// The ransomware model binding against the staged, signed libhexward.so, lending it the
// filter library's stealth I/O (libvyravfa.so). The sensor rules that feed the model come
// with the sensor; here the test is the sensor and sends the model its events.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <optional>
#include <map>
#include <mutex>
#include <thread>

#include "hexward/tests/corpus.h"
#include "host/engine/backup.h"
#include "host/namecache/namecache.h"
#include "host/path/drives.h"
#include "host/text/utf.h"
#include "host/win/guid.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/Utils/exclusions.h"
#include "service/behaviour/hexward_binding.h"
#include "service/behaviour/xrg_pyx_sensor.h"
#include "service/behaviour/xrg_remediation.h"
#include "service/engine/av_scanner.h"
#include "service/results/security_history.h"
#include "service/suite_com/repair.h"
#include "service/behaviour/tests/reused_pid.h"
#include "service/behaviour/tests/staged_root.h"
#include "service/engine/behaviour_helpers.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the ransomware guard from file event to remediation: events enter the model, scores come
// back through a handler, and convicted changes are restored from their backups. The fixture
// replaces process-wide factories for the sensor rules, the model and the remediation, and puts
// them back afterwards. Callbacks run on other threads, so what they record sits in mutex-guarded
// structures that the tests wait on. Later tests exchange the doubles for the real sensor rules,
// real processes and the real scan engine, and the stealth I/O variants have a fixture of their
// own.
std::u16string win(const fs::path& p) {
    std::error_code ec;
    auto w = host::path::to_windows(host::LinuxPath(p), ec);
    EXPECT_FALSE(ec) << p;
    return w.str();
}

// Sixty-four digits, as a SHA-256 has. Its first twelve, 0123456789ab, reappear at the end of the
// malware names the tests expect.
const std::u16string kHash = u"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The sensor's side: it keeps the model's entry points and tells when it was stopped.
struct sensor_rules final : halvo::xrg_sensor_rules {
    // Held by shared_ptr because the binding owns the rules object while the fixture keeps this
    // part, so a test can still read it when the rules are gone.
    struct shared {
        std::mutex m;
        std::condition_variable cv;
        halvo::xrg_sensor_rules_config config;
        bool stopped = false;
        bool pids_valid = true;  // what is_pid_still_valid answers
        std::vector<std::uint32_t> monitored;
    };
    explicit sensor_rules(std::shared_ptr<shared> s) : s_(std::move(s)) {}
    void monitor_process(std::uint32_t pid, const std::u16string&, int, int) override {
        std::lock_guard l(s_->m);
        s_->monitored.push_back(pid);
    }
    void disable_monitoring() override {
        {
            // The flag changes under the lock and the notification follows after it, so a waiter
            // that tests the flag as its predicate cannot miss the stop.
            std::lock_guard l(s_->m);
            s_->stopped = true;
        }
        s_->cv.notify_all();
    }
    void expect_process(std::uint32_t, int) override {}
    void disable_monitoring(std::uint32_t) override {}
    // The same hash for whatever pid is asked, which is why detections made through this double
    // are expected to carry kHash.
    std::u16string get_process_hash(std::uint32_t, const std::u16string&) override { return kHash; }
    bool is_pid_still_valid(std::uint32_t) override {
        std::lock_guard l(s_->m);
        return s_->pids_valid;
    }
    // As the real rules: the watched process's pidfd (taken here: the double keeps none).
    int process_descriptor(std::uint32_t pid) override {
        std::lock_guard l(s_->m);
        // Each call opens a new descriptor that the caller has to close. The result is -1 when the
        // test has declared its processes ended, and also when the system call finds no such
        // process.
        return s_->pids_valid ? static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)) : -1;
    }
    // Each process a program of its own, as a hand-over without children.
    std::uint64_t program_of(std::uint32_t pid) override { return pid; }
    // process_descriptor locks the shared mutex, so this must not be called with that mutex held.
    // A process without a descriptor gives an empty list, not an entry with a bad descriptor.
    std::vector<std::pair<std::uint32_t, host::fs::UniqueFd>> program_processes(std::uint32_t pid) override {
        std::vector<std::pair<std::uint32_t, host::fs::UniqueFd>> out;
        if (host::fs::UniqueFd fd{process_descriptor(pid)}) out.emplace_back(pid, std::move(fd));
        return out;
    }
    bool is_program_running(std::uint64_t) override {
        std::lock_guard l(s_->m);
        // The same flag answers for the program and for its pid, so a test ends both with one
        // assignment.
        return s_->pids_valid;
    }
    std::shared_ptr<shared> s_;
};

// The default handler adds one entry to seen, backup_content and target_content per call, so the
// same index means the same detection in all three. remediated is filled by the remediation double
// and grows on its own.
struct detections {
    std::mutex m;
    std::condition_variable cv;
    std::vector<halvo::hexward_detection_info> seen;
    std::vector<std::string> backup_content;  // the backup's bytes as the handler found them
    std::vector<std::string> target_content;  // and the file's, when its score came
    std::vector<std::string> remediated;
    // Counts everything seen since the fixture was made, so a test that wants one more result
    // passes the earlier size plus one. It gives up after 30 seconds with false, and the lock is
    // released on return, so readers take it again.
    bool wait(std::size_t n) {
        std::unique_lock l(m);
        return cv.wait_for(l, 30s, [&] { return seen.size() >= n; });
    }
};

fs::path linux_path(const std::u16string& p) {
    std::error_code ec;
    return host::path::to_linux(host::WinPath(p), ec).fs();
}

// work and image are built from dir, so dir has to stay declared before them. Members are
// destroyed in reverse order, which keeps the private root in place until the temporary folder is
// gone.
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

    // Each set_ function returns what was installed before, and TearDown hands that back. Without
    // it, the next test in the same program would run with this fixture's doubles.
    void SetUp() override {
        behaviour_test::stage_folders();
        fs::create_directories(work);
        // The mount namespace is made private, recursively, before the tmpfs is mounted, so the
        // mount does not spread to the rest of the machine. Without root or on a failure, mounted
        // stays false and work is an ordinary folder; tests that need the tmpfs assert on mounted.
        if (halvo::testing::is_root() && ::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
            mounted = ::mount("none", work.c_str(), "tmpfs", 0, "size=16m") == 0;
        halvo::testing::write_file(image, "#!/bin/true\n");
        ASSERT_TRUE(halvo::get_settings_manager());
        saved_model = halvo::set_hexward_model_factory(&halvo::make_hexward_model);
        saved_rules =
            halvo::set_xrg_sensor_rules_factory([s = sensor](const halvo::xrg_sensor_rules_config& c) {
                {
                    // The factory is where the model's entry points become known to the test:
                    // change() later takes them from here to play the sensor.
                    std::lock_guard l(s->m);
                    s->config = c;
                }
                return std::pair<std::error_code, std::unique_ptr<halvo::xrg_sensor_rules>>(
                    std::error_code(), std::make_unique<sensor_rules>(s));
            });
        // Only records the path. Nothing is restored or deleted by this double, so tests that use
        // it can expect the backup of a convicted change to be still there.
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
        // Detaching lets the unmount succeed even while something still has a file open there; the
        // file system goes once the last user has closed it.
        if (mounted) ::umount2(work.c_str(), MNT_DETACH);
    }

    // An empty handler selects the default one, which fills found. A test that passes its own
    // handler gets nothing in found, so it has to bring its own way of waiting.
    halvo::hexward_settings settings(std::function<void(const halvo::hexward_detection_info&)> handler = {}) {
        halvo::hexward_settings s;
        s.library_path = win(halvo::testing::staging_install_dir() / "hexward.dll");
        s.backup_folder = win(work / "backups");
        s.extensions = u"**";
        s.folders = win(work);
        // 1 << 20 KB is 1048576 KB, that is 1 GiB.
        s.disk_limit_kb = 1u << 20;
        s.disk_percentage = 50;
        s.model = halvo::model_type::partial_least_squares;
        // Both files are read inside the handler because they may change or disappear once it
        // returns. A missing file is recorded as an empty string, which keeps the lists in step
        // with seen. The notification comes last, when all three entries are in place.
        s.on_detection = handler ? std::move(handler) : [f = found](const halvo::hexward_detection_info& d) {
            std::lock_guard l(f->m);
            std::error_code ec;
            f->backup_content.push_back(fs::exists(linux_path(d.backup_path), ec) && !d.backup_path.empty()
                                            ? halvo::testing::read_file(linux_path(d.backup_path))
                                            : std::string());
            f->target_content.push_back(fs::exists(linux_path(d.target_path), ec)
                                            ? halvo::testing::read_file(linux_path(d.target_path))
                                            : "");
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
            // The configuration is copied and the lock released before any event is sent: methods
            // of the sensor double take the same mutex, and an event that led back to one of them
            // would deadlock.
            std::lock_guard l(sensor->m);
            c = sensor->config;
        }
        ASSERT_TRUE(c.on_file_event);
        const std::u16string path = win(file), process = win(image);
        // The event holds plain pointers into path and process, so both are named variables that
        // live until the close has been sent.
        hexward_file_event write{0, 4242, process.c_str(), path.c_str(), 0, nullptr, 9, 0, 0};
        // This has to come before the new content is written: the backup is taken during the call,
        // and afterwards the old bytes would be gone.
        EXPECT_EQ(c.on_file_event(&write), hexward::backup_created);
        halvo::testing::write_file(file, content);
        hexward_file_event close{4, 4242, process.c_str(), path.c_str(), 0, nullptr, 9, 0, 0};
        // The close is only queued. The score arrives later through the handler, so callers wait
        // on found and do not look at it straight away.
        EXPECT_EQ(c.on_file_event(&close), hexward::queued);
    }
};

using RootHexwardBinding = HexwardBinding;

// While it lives, the sensor marks only `root` (the test's own tmpfs).
struct sensor_roots {
    // Copied into a string because the pointer from getenv may no longer be valid once the
    // variable is set again.
    std::string saved;
    explicit sensor_roots(const fs::path& root) {
        const char* old = std::getenv("HALVO_SENSOR_ROOTS");
        saved = old ? old : "";
        halvo::testing::set_env("HALVO_SENSOR_ROOTS", root.c_str());
    }
    ~sensor_roots() { halvo::testing::set_env("HALVO_SENSOR_ROOTS", saved.c_str()); }
};

// The cases run in the table's order, and the checks after the loop depend on it: seen[0] is the
// encrypted file and seen[1] the edited one.
TEST_F(RootHexwardBinding, AWatchedProcesssChangedFileIsBackedUpAndScoredThroughTheModel) {
    HALVO_REQUIRE_ROOT();
    ASSERT_TRUE(mounted);
    halvo::hexward_binding holder;
    // A std::error_code tests as true when it holds an error, so ASSERT_FALSE here and in the
    // other tests means that initialize succeeded.
    ASSERT_FALSE(holder.initialize(settings()));
    // The double merely records the pid, so no process has to exist under this number.
    holder.monitor_process(4242, win(image), -1, -1);
    {
        std::lock_guard l(sensor->m);
        EXPECT_EQ(sensor->monitored, std::vector<std::uint32_t>{4242})
            << "monitor_process reaches the sensor rules";
    }
    // Both cases start from the same 64 KiB of text. One replaces it by its encrypted form, the
    // other only appends to it, so the verdicts differ by what was done to the file and not by
    // what it held.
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
        // Read before the change is sent: the first round waits for one detection in all, the
        // second for two. The loop has waited for the previous score by then.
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
        // The name is put together from the model's short name and the first twelve digits of the
        // image hash, between fixed text.
        EXPECT_EQ(d.malware_name, u"XRG/Suspect.PLS!0123456789ab");
        EXPECT_EQ(d.malware_type, "XRG/PLS");
        if (c.detection) EXPECT_NE(d.score, 0.0) << "the model's last score";
        ASSERT_FALSE(d.backup_path.empty());
        EXPECT_EQ(found->backup_content.back(), original) << "the backup holds the content before the change";
    }
    // The convicted change goes to remediation with its backup; the passed one's backup is
    // kept while its process runs (a later conviction of it restores that file too).
    const fs::path kept = linux_path(found->seen[0].backup_path),
                   passed = linux_path(found->seen[1].backup_path);
    EXPECT_TRUE(fs::exists(passed));
    {
        std::lock_guard l(found->m);
        // Only the convicted file is listed, though both changes were scored and both had a
        // backup.
        EXPECT_EQ(found->remediated,
                  std::vector<std::string>{host::text::to_utf8(win(work / "encrypted.txt"))});
    }
    // Still there because the remediation double does not touch it.
    EXPECT_TRUE(fs::exists(kept));
    holder.shut_down();
}

TEST_F(RootHexwardBinding, StoppingWhileACallbackWaitsHoldsUpNeitherTheSensorNorTheCallback) {
    HALVO_REQUIRE_ROOT();
    ASSERT_TRUE(mounted);
    // entered tells the test that the callback is running, and release lets it return. With both,
    // the test decides how long the callback lasts and needs no sleeps.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<bool> callback_done{false};
    halvo::hexward_binding holder;
    // The handler refers to local variables of the test, so the shut-down, which waits for the
    // handler, has to be over before they go out of scope; joining the stopper sees to that.
    ASSERT_FALSE(holder.initialize(settings([&](const halvo::hexward_detection_info&) {
        entered.set_value();
        released.wait();  // as a callback waiting for the user's answer
        callback_done = true;
    })));
    const fs::path file = work / "a.txt";
    const std::string original = hexward_test::prose(3, 8192);
    halvo::testing::write_file(file, original);
    change(file, hexward_test::aes(original, 3));
    // Bounded, so a score that never arrives fails the test and does not hang it.
    ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

    std::atomic<bool> stopped{false};
    // shut_down blocks until the callback has returned, and the callback waits for this test, so
    // the stop needs a thread of its own.
    std::thread stopper([&] {
        holder.shut_down();
        stopped = true;
    });
    {
        // Waiting until the rules have been stopped makes sure that shut_down is really under way
        // before the sensor's path is tried.
        std::unique_lock l(sensor->m);
        ASSERT_TRUE(sensor->cv.wait_for(l, 30s, [&] { return sensor->stopped; }));
    }
    // The sensor's path goes on while the stop waits for the callback.
    auto monitored = std::async(std::launch::async, [&] { holder.monitor_process(77, u"C:\\x", -1, -1); });
    // The answer is kept in a variable and checked without leaving the test. Returning here would
    // destroy a joinable thread, which ends the whole program, and the callback would never be
    // released.
    const bool sensor_went_on = monitored.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(sensor_went_on) << "monitor_process waited for the stop";
    EXPECT_FALSE(stopped) << "the stop returned while a callback was running";
    // The order matters: release the callback first, then join the stop that waits for it.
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
    const sensor_roots roots(work);
    // Replaces the fixture's double by the real sensor. TearDown restores the factory that was
    // there before the fixture, so nothing has to be undone here.
    halvo::set_xrg_sensor_rules_factory(&halvo::xrg_pyx_sensor::make);

    // The go and stop files lie in dir, outside the watched folder, so the signals between test
    // and shell are not among the changes that get scored.
    const fs::path file = work / "letter.txt", go = dir / "go", stop = dir / "stop";
    const std::string original = hexward_test::prose(7, 32 * 1024);
    halvo::testing::write_file(file, original);
    halvo::hexward_binding holder;
    auto s = settings();
    // The real rules match folder patterns, hence the trailing wildcard; the double never looked
    // at the list.
    s.folders = win(work) + u"\\**";
    ASSERT_FALSE(holder.initialize(s));
    halvo::testing::ChildProcess writer(
        {"/bin/sh", "-c",
         "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; printf changed > '" + file.string() +
             "'; while [ ! -e '" + stop.string() + "' ]; do sleep 0.01; done"});
    const fs::path exe = "/proc/" + std::to_string(writer.pid()) + "/exe";
    std::error_code ec;
    // Until the child has executed the shell, the link still shows the test program. /bin/sh is
    // made canonical because it may itself be a link, while /proc shows the final file.
    ASSERT_TRUE(halvo::testing::eventually([&] { return fs::read_symlink(exe, ec) == fs::canonical("/bin/sh"); }))
        << "the writer runs the shell";
    const std::u16string shell = win(fs::canonical("/bin/sh"));
    holder.monitor_process(static_cast<std::uint32_t>(writer.pid()), shell, -1, -1);
    // The shell writes only after this file appears. It is created after monitor_process has
    // returned, so the write cannot come before the watch.
    halvo::testing::write_file(go, "");
    // The writer lives on: its state, which the close is judged by, goes with it.
    const bool scored = found->wait(1);
    // Lets the shell end whether or not a score came. The result is asserted afterwards, so a
    // failure does not leave the writer in its waiting loop.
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
    // The redirection in the shell empties the file as part of opening it, so a backup made at the
    // first write would already be empty.
    EXPECT_EQ(found->backup_content.front(), original) << "the backup was made before the open truncated it";
    EXPECT_EQ(halvo::testing::read_file(file), "changed");
}

// Processes the sensor rules do not watch: a signed image (no state bit, no entry), and
// any process while no folder is configured (kol_error 11: nothing to watch).
TEST_F(HexwardBinding, SensorRulesLeaveSignedImagesAndAnEmptyFolderListUnwatched) {
    halvo::testing::ChildProcess process({"/bin/sleep", "30"});
    const auto pid = static_cast<std::uint32_t>(process.pid());
    // The second list begins with the separator. The rules treat it as naming no folder, which the
    // expected bad_state shows, although a path follows.
    const struct {
        const char* name;
        bool is_signed;
        std::u16string folders;
        std::error_code result;
    } cases[] = {
        {"signed", true, win(work) + u"\\**", {}},
        {"no folders", false, u"|" + win(work), halvo::make_kol_error_code(halvo::kol_errc::bad_state)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Signature and hash are answered by the test, so neither the trust library nor the
        // content of /bin/sleep has a say in the result.
        halvo::xrg_pyx_sensor::dependencies deps;
        deps.is_signed = [&](int, const std::u16string&) { return c.is_signed; };
        deps.image_hash = [](const std::u16string&) { return std::optional<std::u16string>(kHash); };
        deps.watch_sessions = false;
        halvo::xrg_pyx_sensor::details rules(deps);
        // The two null entries stand where the model's entry points go; these rules are asked
        // about processes and have no model behind them.
        ASSERT_FALSE(rules.init({nullptr, nullptr, u"**", c.folders}));
        EXPECT_EQ(rules.monitor(pid, u"C:\\bin\\sleep", -1), c.result);
        // In the second case monitor returns an error and the pid is valid all the same, so a
        // failed monitor does not mean that the process is unknown to the rules.
        EXPECT_EQ(rules.is_pid_still_valid(pid), !c.is_signed)
            << "a signed image gets no entry; an unsigned one is cached before the policy";
    }
}

// The image a process executes is judged, never what its name holds later: a running
// unsigned program whose name now holds a signed file and its signature stays watched,
// and a start whose descriptor is a signed image is left alone. The trust library is
// the shipped one.
TEST_F(HexwardBinding, TheImageAProcessExecutesIsJudgedNotWhatItsNameHoldsNow) {
    // is_signed is not replaced in this test, so the signature check that runs is the real one.
    // Only the hash is supplied.
    const fs::path signed_image = halvo::testing::staging_install_dir() / "libvyrdwta.so";
    const fs::path program = dir / "program";
    // A copy of the program, so it can be renamed and replaced without touching the system's own
    // file.
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);
    halvo::testing::ChildProcess unsigned_run({program.string(), "30"});
    halvo::testing::ChildProcess other({"/bin/sleep", "30"});
    const fs::path exe = "/proc/" + std::to_string(unsigned_run.pid()) + "/exe";
    std::error_code ec;
    // The child has to run the copy before its name is changed, or it would find the signed file
    // under that name when it executes it.
    ASSERT_TRUE(halvo::testing::eventually([&] { return fs::read_symlink(exe, ec) == program; }));
    // Renaming keeps the file itself, so the running process goes on executing the unsigned image
    // while its old name comes to hold a signed library.
    fs::rename(program, dir / "program.old");
    fs::copy_file(signed_image, program);
    // Each path is copied into a temporary before the suffix is added, because += would otherwise
    // change the variable.
    fs::copy_file(fs::path(signed_image) += ".sig", fs::path(program) += ".sig");

    halvo::xrg_pyx_sensor::dependencies deps;
    deps.image_fd_hash = [](int) { return std::optional<std::u16string>(kHash); };
    deps.watch_sessions = false;
    halvo::xrg_pyx_sensor::details rules(deps);
    ASSERT_FALSE(rules.init({nullptr, nullptr, u"**", win(work) + u"\\**"}));
    const auto pid = static_cast<std::uint32_t>(unsigned_run.pid());
    (void)rules.monitor(pid, win(program), -1);  // the rules themselves need the sensor
    EXPECT_TRUE(rules.is_pid_still_valid(pid)) << "the running unsigned program is watched";

    const auto other_pid = static_cast<std::uint32_t>(other.pid());
    // This process really runs /bin/sleep. The descriptor handed over is what is judged, so the
    // signed file behind it decides.
    const int start = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(start, 0);
    EXPECT_FALSE(rules.monitor(other_pid, win(program), start));
    ::close(start);
    EXPECT_FALSE(rules.is_pid_still_valid(other_pid)) << "a signed image's start is not watched";
}

// Records as the model hands them over, for what the model's own scoring seldom gives.
// The start's log names the backup folder the library really uses, placeholders resolved.
TEST_F(HexwardBinding, TheStartLogsTheWorkingFolderWithItsPlaceholdersResolved) {
    // Set from inside the log sink, which keeps the last line that mentions the working folder.
    std::u16string logged;
    auto saved = halvo::kol_log::set_sink([&](DWORD, std::u16string_view text) {
        if (text.find(u"with working dir: ") != std::u16string_view::npos) logged = text;
    });
    // Puts the old sink back on every way out, including a failed ASSERT that returns early; the
    // sink installed here refers to logged and must not outlive it.
    struct restore_sink {
        halvo::kol_log::Sink saved;
        ~restore_sink() { halvo::kol_log::set_sink(std::move(saved)); }
    } restore{std::move(saved)};
    auto s = settings();
    s.backup_folder = win(work) + u"\\$(OS.Platform)";
    halvo::hexward_binding_details binding;
    ASSERT_FALSE(binding.initialize(s));
    // The comma is part of the text looked for, so the folder has to end right after x64 and a
    // longer path would not match.
    EXPECT_NE(logged.find(u"with working dir: " + win(work) + u"\\x64,"), std::u16string::npos)
        << host::text::to_utf8(logged);
    EXPECT_EQ(logged.find(u"$("), std::u16string::npos) << host::text::to_utf8(logged);
}

// Records are passed straight to the model's callback, so odd combinations can be tried, such as
// an unknown model without any score.
TEST_F(HexwardBinding, ScoredChangesAreNamedAndOnlyThoseWithABackupAreActedOn) {
    halvo::hexward_binding_details binding;
    ASSERT_FALSE(binding.initialize(settings()));
    // With a running process, the backup of a passed change would be kept for a later verdict.
    // Declaring it ended makes the deletion visible at once.
    sensor->pids_valid = false;  // the changing process has ended: no backup is kept for it
    const fs::path backup = work / "{00000000-0000-0000-0000-000000000001}";
    halvo::testing::write_file(backup, "before");
    const std::u16string file = u"C:\\data\\a.txt", process = win(image), backup_path = win(backup);
    // The last score is the one reported: with a count of 2 that is two[1] = 1.0, and with a count
    // of 0 the score is 0 although the array is there.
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
    // The cases share one backup file, so their order matters: the first does not name it, the
    // second hands it to the remediation double, which leaves it alone, and the third, a passed
    // change, deletes it. That one has to stay last.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = found->seen.size(), remediated = found->remediated.size();
        hexward_callback_info info{};
        // The callback is static, and the context is how it finds the binding that the record
        // belongs to.
        info.context = &binding;
        info.file_path = file.c_str();
        info.pid = 4242;
        info.process_path = process.c_str();
        info.detection = c.detection;
        info.score_count = c.count;
        info.scores = two;
        // No backup is expressed as an empty string, not as a null pointer.
        info.backup_path = c.backup ? c.backup->c_str() : u"";
        info.model_type = c.model;
        // The handler has finished when this returns, so the results are read without waiting.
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

// Four ways to fail, from the earliest to the latest. Whatever the stage, the holder must report
// an error and must not count as initialized.
TEST_F(HexwardBinding, ALibraryThatFailsToLoadBindOrStartLeavesNoBinding) {
    const fs::path unsigned_copy = dir / "hexward.dll";
    // The library is copied on its own, without a signature beside it.
    fs::copy_file(halvo::testing::staging_install_dir() / "libhexward.so", dir / "libhexward.so");
    const std::error_code not_the_model(host::win::crt_errno(std::errc::function_not_supported),
                                        std::generic_category());
    const std::error_code no_rules = halvo::make_windows_error_code(ERROR_NOT_SUPPORTED);
    const struct {
        const char* name;
        std::u16string library;
        bool rules;                // the sensor's rules can be made
        const std::error_code* error;  // nullptr: any load failure
        bool started;              // the model ran (it made its backup folder)
    } cases[] = {
        {"relative path", u"hexward.dll", true, nullptr, false},
        {"unsigned copy", win(unsigned_copy), true, nullptr, false},
        {"a signed library that is not the model", win(KST_SCANNER), true, &not_the_model, false},
        {"no sensor rules for the started model", win(halvo::testing::staging_install_dir() / "hexward.dll"), false,
         &no_rules, true},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path backups = work / ("b" + std::to_string(k++));
        // When the rules are to be available, this is an empty placeholder and the installed
        // factory stays. Otherwise the factory is taken out and kept here, to be put back right
        // after initialize.
        auto rules = c.rules ? halvo::xrg_sensor_rules_factory() : halvo::set_xrg_sensor_rules_factory({});
        halvo::hexward_binding holder;
        auto s = settings();
        s.library_path = c.library;
        s.backup_folder = win(backups);
        const std::error_code e = holder.initialize(s);
        if (!c.rules) halvo::set_xrg_sensor_rules_factory(std::move(rules));
        // Checked for each case, while the exact code is compared only where the table gives one.
        EXPECT_TRUE(e);
        if (c.error) {
            EXPECT_EQ(e, *c.error) << e.message();
        }
        EXPECT_FALSE(holder.initialized());
        // The model creates its backup folder when it starts, so the folder shows how far the
        // start got. Each case has a folder of its own, b0 to b3, so an earlier one cannot give a
        // false answer.
        EXPECT_EQ(fs::exists(backups), c.started);
    }
}

// ---- stealth I/O --------------------------------------------------------------------------------

// The operations on handles, passed to the filter library as they are.
template <class Interface>
struct passes_handles : Interface {
    // Borrowed: the wrapper adds no reference of its own, so the interface has to outlive it.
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
    // One entry for each create or delete, so an empty list proves that the filter library was not
    // given a path at all.
    std::vector<DWORD> lengths;
    using passes_handles::passes_handles;
    // Counted on the real interface, so a Release by the borrower does not destroy this object,
    // which a unique_ptr owns.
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
    // This interface receives no length, while the library beneath wants one. It is counted up to
    // the terminator, in UTF-16 units and not in bytes.
    static DWORD length(LPCWSTR path) { return static_cast<DWORD>(std::u16string_view(path).size()); }
    DWORD StealthCreate(LPCWSTR path, DWORD access, DWORD share, DWORD disposition, DWORD options,
                        ULONGLONG* handle) override {
        ++paths;
        return real->StealthCreate(path, length(path), 0, 0, access, share, disposition, options, 0, 0,
                                   handle);
    }
    DWORD StealthDelete(LPCWSTR path, DWORD* status) override {
        ++paths;
        // The library gives its result as the return value alone. Here it is also copied to
        // status, which may be null.
        const DWORD rc = real->StealthDelete(path, length(path), 0, 0);
        if (status) *status = rc;
        return rc;
    }
};

// io and pyx are declared after api and control, which they borrow. Members are destroyed in
// reverse order, so each borrower goes before the object it calls.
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
        // The first variant asks for its interface through a function; it is handed the recording
        // wrapper and success.
        auto [e, made] = halvo::get_stealth_io([&](IStealthIoApi** out) {
            *out = api.get();
            return DWORD{0};
        });
        ASSERT_FALSE(e);
        io = std::move(made);
        control = std::make_unique<event_control>(real);
        // The second variant is given an existing control instead, which stays the fixture's
        // property.
        auto [pyx_error, from_event] = halvo::get_stealth_io(0, control.get());
        ASSERT_FALSE(pyx_error);
        pyx = std::move(from_event);
    }
};

// Runs the same copy through both variants, so a difference between them shows up as a failure in
// one trace only.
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
        // Writes as many bytes as the read reported, not as many as were asked for.
        ASSERT_EQ(v->write(out, buffer.data(), static_cast<std::uint32_t>(done), &done, nullptr), 0u);
        EXPECT_EQ(v->close(in, nullptr), 0u);
        EXPECT_EQ(v->close(out, nullptr), 0u);
        EXPECT_EQ(halvo::testing::read_file(to), "content of the file");
        EXPECT_EQ(v->delete_file(to_w.c_str(), nullptr), 0u);
        EXPECT_FALSE(fs::exists(to));
    }
    // Two creates and one delete of the first variant. The second variant's control calls the
    // library directly, past the recording wrapper, and adds nothing.
    EXPECT_EQ(api->lengths.size(), 3u);
    EXPECT_EQ(api->lengths[0], win(dir / "from.txt").size())
        << "the platform variant passes the path's length";
    std::uint64_t h = hexward::kNoHandle;
    EXPECT_EQ(io->create(win(dir / "from.txt").c_str(), 1, 7, 1, 0x60, &h, nullptr), 0u);
    EXPECT_EQ(io->close(h, nullptr), 0u);
    // The handle was closed on the line before, so this close fails underneath; the caller still
    // sees 0 and cannot learn of it.
    EXPECT_EQ(io->close(h, nullptr), 0u) << "a failed close of the platform variant still answers 0";
}

TEST_F(StealthIo, APathLongerThanTheControlsTakeIsRefusedNotCut) {
    // Cut at 32767 units, these paths would name the file of the shorter one.
    const std::u16string longest = u"C:\\" + std::u16string(halvo::kStealthMaxPathChars - 3, u'a');
    for (hexward::stealth_io_t* v : {io.get(), pyx.get()}) {
        for (const std::u16string& path : {longest + u"b", longest + u"\\c.txt"}) {
            std::uint64_t h = hexward::kNoHandle;
            EXPECT_EQ(v->create(path.c_str(), 1, 7, 1, 0x60, &h, nullptr), ERROR_FILENAME_EXCED_RANGE);
            // A refused create leaves the handle untouched, so a caller that tests it against
            // kNoHandle closes nothing.
            EXPECT_EQ(h, hexward::kNoHandle);
            EXPECT_EQ(v->delete_file(path.c_str(), nullptr), ERROR_FILENAME_EXCED_RANGE);
        }
    }
    EXPECT_TRUE(api->lengths.empty()) << "the filter library was given a cut path";
    EXPECT_EQ(control->paths, 0u) << "the sensor's control was given the path";
    // The borrower is destroyed first and the control is used again afterwards, which shows that
    // the variant does not own it.
    pyx.reset();
    halvo::testing::write_file(dir / "still.txt", "x");
    ULONGLONG h = hexward::kNoHandle;
    EXPECT_EQ(control->StealthCreate(win(dir / "still.txt").c_str(), 1, 7, 1, 0x60, &h), 0u)
        << "the event's control outlives its borrower";
    EXPECT_EQ(control->StealthClose(h, nullptr), 0u);
}

// The code is passed on unchanged, and no I/O object comes with it that a caller might use by
// mistake.
TEST(StealthIoCreation, AFailedRequestIsReturnedAsItsWin32Code) {
    auto [e, io] = halvo::get_stealth_io([](IStealthIoApi**) { return DWORD{ERROR_ACCESS_DENIED}; });
    EXPECT_EQ(e.value(), static_cast<int>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(io);
}

}  // namespace

// ---- remediation ------------------------------------------------------------------------------

// The filter library's stealth I/O with the fault of a failing disk: reads that give
// nothing before the file's end.
struct faulty_io final : hexward::stealth_io_t {
    hexward::stealth_io_t& real;
    // Set by the test per case. While it is false, reads go to the real library like the other
    // operations.
    bool empty_reads = false;
    int reads_after_end = 0;
    explicit faulty_io(hexward::stealth_io_t& r) : real(r) {}
    std::uint32_t create(const char16_t* p, std::uint32_t a, std::uint32_t s, std::uint32_t d, std::uint32_t o,
                         std::uint64_t* h, const hexward::io_context* c) override {
        return real.create(p, a, s, d, o, h, c);
    }
    std::uint32_t close(std::uint64_t h, const hexward::io_context* c) override { return real.close(h, c); }
    std::uint32_t delete_file(const char16_t* p, const hexward::io_context* c) override {
        return real.delete_file(p, c);
    }
    std::uint32_t read(std::uint64_t h, void* b, std::uint32_t n, std::uint64_t* done,
                       const hexward::io_context* c) override {
        if (!empty_reads) return real.read(h, b, n, done, c);
        // A copy that keeps asking is stopped here rather than looping for ever.
        *done = 0;
        // Success with zero bytes read, a combination that a copy loop could take as a reason to
        // try again. After 100 such reads it becomes an error, so a loop of that kind ends and the
        // test can report the count.
        return ++reads_after_end > 100 ? ERROR_READ_FAULT : 0;
    }
    std::uint32_t write(std::uint64_t h, const void* b, std::uint32_t n, std::uint64_t* done,
                        const hexward::io_context* c) override {
        return real.write(h, b, n, done, c);
    }
    std::uint32_t getsize(std::uint64_t h, std::uint64_t* size, const hexward::io_context* c) override {
        return real.getsize(h, size, c);
    }
    std::uint32_t seek(std::uint64_t h, std::uint64_t offset, const hexward::io_context* c) override {
        return real.seek(h, offset, c);
    }
};

// While it lives, the kernel refuses this process's writes past `bytes` of a file
// (EFBIG; the signal that would come with it is ignored).
struct file_size_limit {
    rlimit saved{};
    void (*signal_was)(int) = SIG_DFL;
    explicit file_size_limit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // The signal has to be ignored before the limit is lowered, because its default action
        // ends the process; ignored, the write simply fails with EFBIG.
        signal_was = ::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard limit stays as it was, which allows the
        // destructor to raise the soft one again without special rights.
        const rlimit limit{bytes, saved.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undone in reverse: the limit is lifted first, so no write can raise the signal once its old
    // handling is back.
    ~file_size_limit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, signal_was);
    }
};

// Whatever goes wrong, the target must hold either the whole backup or what it held before. The
// failures are an empty backup, a write stopped half way and a read that gives nothing.
TEST_F(StealthIo, ARestoreReplacesTheFileWholeOrLeavesItAsItWas) {
    const std::string before = std::string(200 * 1024, 'b'), encrypted = "encrypted bytes";
    const struct {
        const char* name;
        std::string backup;
        // UINT64_MAX means no limit. The failing case allows 100 KiB for a backup of 200 KiB, so
        // some of the data is written before the error comes.
        std::uint64_t write_limit;
        bool empty_reads;
        std::uint32_t result;
        std::string after;
    } cases[] = {
        {"restored", before, UINT64_MAX, false, 0, before},
        {"an empty backup is not copied", "", UINT64_MAX, false, halvo::xrg_remediation::kEmptyBackup, encrypted},
        {"a write that fails part way", before, 100 * 1024, false, ERROR_ARITHMETIC_OVERFLOW, encrypted},
        {"a read that gives no bytes before the end", before, UINT64_MAX, true, ERROR_HANDLE_EOF, encrypted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "file.doc", backup = dir / "backup";
        halvo::testing::write_file(file, encrypted);
        halvo::testing::write_file(backup, c.backup);
        faulty_io faulty(*io);
        faulty.empty_reads = c.empty_reads;
        {
            // The inner block ends the limit right after the restore, so the test's own file work
            // is not affected. The optional stays empty when no limit is wanted.
            std::optional<file_size_limit> limit;
            if (c.write_limit != UINT64_MAX) limit.emplace(c.write_limit);
            EXPECT_EQ(halvo::xrg_remediation::restore_file(faulty, win(backup), win(file)), c.result);
        }
        EXPECT_TRUE(halvo::testing::read_file(file) == c.after) << "the file is neither the backup whole nor as it was";
        if (c.empty_reads) EXPECT_EQ(faulty.reads_after_end, 1) << "the first empty read ends the copy";
        EXPECT_EQ(halvo::testing::read_file(backup), c.backup) << "the backup is left to the caller";
        // Only the file and its backup may be left, so a restore that builds the new content in a
        // temporary file has to remove it on failure as well.
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_TRUE(e.path() == file || e.path() == backup) << "left behind: " << e.path();
    }
}

// The scan engine as the remediation uses it: its quarantine takes a copy of each file.
// Quarantines finish concurrently, as remediations of several detections run.
struct engine_quarantine final : RIRidudaScan::IQuarantine {
    // Refers to the list of the engine that made this object, so the engine has to live longer.
    // Entries are collected in files and reach the shared list only in Finish, so a quarantine
    // that is not finished leaves nothing there.
    std::vector<std::pair<std::u16string, std::string>>& kept;
    std::mutex& kept_mutex;
    std::vector<std::pair<std::u16string, std::string>> files;
    engine_quarantine(std::vector<std::pair<std::u16string, std::string>>& k, std::mutex& m) : kept(k), kept_mutex(m) {}
    bool AddFile(const std::u16string& path) override {
        files.emplace_back(path, halvo::testing::read_file(linux_path(path)));
        return true;
    }
    bool AddFileDescriptor(const std::u16string& path, int fd) override {
        std::string bytes(1 << 16, '\0');
        // Reads from offset 0 without moving the descriptor's own position. One read of up to
        // 65536 bytes is made, so a test that compares the content has to keep its files below
        // that size.
        const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
        if (n < 0) return false;
        bytes.resize(static_cast<std::size_t>(n));
        files.emplace_back(path, bytes);
        return true;
    }
    bool AddRegKind2(const std::u16string&, const std::u16string&) override { return false; }
    bool AddRegKind3(const std::u16string&, const std::u16string&) override { return false; }
    bool AddRegKind4(const std::u16string&, const std::u16string&) override { return false; }
    bool AddRegKind5(const std::u16string&, const std::u16string&) override { return false; }
    bool Finish(GUID*) override {
        {
            std::lock_guard l(kept_mutex);
            kept.insert(kept.end(), files.begin(), files.end());
        }
        // The object is created with new in Quarantine and ends itself here, so the pointer must
        // not be used after Finish. The inner block has released the lock by then, and the lock
        // belongs to the engine, not to this object.
        delete this;
        return true;
    }
};
// Only the quarantine does any work. Scans and repairs answer that they are not supported, and
// deleting a file returns 1 without touching it, so what a test finds changed was changed by the
// remediation itself.
struct scan_engine final : RIRidudaScan::RIRidudaScanInterface {
    std::vector<std::pair<std::u16string, std::string>> quarantined;
    std::mutex quarantined_mutex;
    std::error_code unsupported() { return std::make_error_code(std::errc::function_not_supported); }
    std::error_code initialize(RIRidudaScan::msft_predicate) override { return {}; }
    std::error_code unload() override { return {}; }
    void CancelScanning() override {}
    halvo::result<RIRidudaScan::trust_scan_result> trust_scan_file_direct(const std::u16string&, int) override {
        return halvo::make_error_result<RIRidudaScan::trust_scan_result>(unsupported());
    }
    halvo::result<RIRidudaScan::trust_scan_result> trust_scan_file(const std::u16string&, std::uint32_t, int) override {
        return halvo::make_error_result<RIRidudaScan::trust_scan_result>(unsupported());
    }
    std::error_code ScanFile(const std::u16string&, ::AmAvDetectionInfo*, std::uint32_t) override {
        return unsupported();
    }
    std::error_code ScanStream(void*, std::uint64_t, ::AmAvDetectionInfo*, std::uint32_t) override {
        return unsupported();
    }
    std::error_code ScanProcess(std::uint32_t, ::AmAvDetectionInfo*) override { return unsupported(); }
    std::error_code ScanRootkit(::AmAvDetectionInfo*, std::int32_t) override { return unsupported(); }
    std::error_code PathRepair(const std::u16string&, const char16_t*, ::AmAvDetectionInfo*, std::uint32_t,
                               int) override {
        return unsupported();
    }
    std::error_code DatRepair(const std::u16string&, const char16_t*, ::AmAvDetectionInfo*, std::uint32_t,
                              int) override {
        return unsupported();
    }
    std::uint32_t GetPPInfo(std::uint32_t, std::uint32_t*, void*) override { return 1; }
    std::uint32_t Quarantine(RIRidudaScan::IQuarantine** out, std::int32_t, std::int32_t, const char16_t*,
                             std::uint32_t, std::uint32_t, std::uint32_t, void*) override {
        *out = new engine_quarantine(quarantined, quarantined_mutex);
        return 0;
    }
    std::error_code ScanEmail(const std::u16string&, ::AmAvDetectionInfo*) override { return unsupported(); }
    std::uint32_t DeleteFileW(const std::u16string&, const char16_t*, std::uint32_t) override { return 1; }
};

// A convicted change of `file` by process `pid` running `image`, backed up in `backup`.
halvo::hexward_detection_info conviction(const fs::path& file, const fs::path& backup, const std::u16string& image,
                                         std::uint32_t pid) {
    halvo::hexward_detection_info d;
    d.target_path = win(file);
    d.backup_path = win(backup);
    d.sha256 = kHash;
    d.process_image_path = image;
    d.process_id = pid;
    d.program = pid;  // as the double's rules answer
    d.detection = 1;
    d.malware_name = u"XRG/Suspect.PLS!0123456789ab";
    d.malware_type = "XRG/PLS";
    return d;
}

// Remediation over `engine` that answers `answer`, with the processes left alone.
halvo::xrg_remediation::dependencies answering(scan_engine& engine, std::function<std::int32_t()> answer) {
    halvo::xrg_remediation::dependencies deps;
    // The answer is a function and not a value, so a test can count how often the user was asked.
    deps.alert = [answer](std::u16string_view, std::u16string_view) { return halvo::make_success_result(answer()); };
    deps.engine = &engine;
    deps.add_trust = [](std::u16string_view) { return std::error_code(); };
    // A null logger, so no history entry is written.
    deps.history = [] { return std::shared_ptr<halvo::yss_security_history_logger>(); };
    // Replaced by functions that do nothing. A test that wants the real ones sets the three back
    // to null.
    deps.suspend = deps.resume = deps.terminate = [](std::uint32_t) {};
    return deps;
}

// The guard holds a watched process by the pidfd taken when it was first seen: when the
// process ends and its id is taken by another between the guard's check and its action,
// the other process is neither suspended nor killed.
TEST_F(RootHexwardBinding, AnotherProcessThatTookAWatchedProcesssIdIsNeverSuspendedNorKilled) {
    HALVO_REQUIRE_ROOT();
    // Real rules with the judgement supplied: the image counts as unsigned and has a known hash,
    // so the process is watched without the trust library. If init fails, the error is returned
    // with no rules.
    halvo::set_xrg_sensor_rules_factory([](const halvo::xrg_sensor_rules_config& config) {
        halvo::xrg_pyx_sensor::dependencies deps;
        deps.is_signed = [](int, const std::u16string&) { return false; };
        deps.image_fd_hash = [](int) { return std::optional<std::u16string>(kHash); };
        deps.watch_sessions = false;
        auto rules = std::make_unique<halvo::xrg_pyx_sensor::details>(deps);
        const std::error_code e = rules->init(config);
        return std::pair<std::error_code, std::unique_ptr<halvo::xrg_sensor_rules>>(
            e, e ? nullptr : std::move(rules));
    });
    const struct {
        const char* name;
        // The log text serves as the hook: the sink is called while the guard is between its check
        // and its action, and the process is exchanged at that moment.
        const char16_t* before;  // the guard's line between its check and its action
    } cases[] = {
        {"suspend", u"[XRG] trying to suspend process"},
        {"terminate", u"[XRG] trying to terminate process"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        halvo::hexward_binding_details binding;
        ASSERT_FALSE(binding.initialize(settings()));
        halvo::testing::ChildProcess watched({"/bin/sleep", "30"});
        const auto pid = static_cast<std::uint32_t>(watched.pid());
        const std::u16string program = win("/bin/sleep");
        binding.monitor_process(pid, program, -1, -1);
        // Without this, a process that was never watched would pass the test too, since the guard
        // would have no reason to act on it.
        ASSERT_TRUE(binding.is_pid_still_valid(pid));

        // At the line, the watched process ends and its id goes to another.
        std::mutex m;
        std::optional<behaviour_test::process_at> replacement;
        auto saved = halvo::kol_log::set_sink([&](DWORD, std::u16string_view text) {
            // Lines may come from several threads, and replacement is tested and set under this
            // lock, so the exchange happens once.
            std::lock_guard l(m);
            if (replacement || text.find(c.before) == std::u16string_view::npos) return;
            watched.signal(SIGKILL);
            // The pid becomes free only when the killed process has been reaped, so the wait has
            // to come before the id is claimed again.
            watched.wait(10s);
            replacement.emplace(static_cast<pid_t>(pid));
        });
        struct restore_sink {
            halvo::kol_log::Sink saved;
            // The restore can be called early and runs again in the destructor; exchange makes
            // sure that the saved sink is put back once only.
            bool restored = false;
            void operator()() {
                if (!std::exchange(restored, true)) halvo::kol_log::set_sink(std::move(saved));
            }
            ~restore_sink() { (*this)(); }
        } restore{std::move(saved)};

        const fs::path file = dir / (std::string(c.name) + ".doc"), backup = dir / (std::string(c.name) + ".bak");
        halvo::testing::write_file(file, "ciphertext");
        halvo::testing::write_file(backup, "the user's letter\n");
        scan_engine engine;
        auto deps = answering(engine, [] { return std::int32_t{halvo::xrg_remediation::default_action}; });
        // Null selects the service's own functions, and those are what this test is about.
        deps.suspend = deps.resume = deps.terminate = nullptr;  // the service's own
        // Answers are kept for a short time, so one from the previous case could otherwise settle
        // this one without the guard reaching its action.
        halvo::xrg_remediation::clear_action_cache();
        halvo::xrg_remediation::handle_detection(binding, conviction(file, backup, program, pid), deps);
        // The sink refers to variables of this round, so it is taken out before the results are
        // read and before anything goes out of scope.
        restore();

        ASSERT_TRUE(replacement) << "the guard reached its action";
        // Claiming the id can fail on its own; checking it here keeps such a failure from being
        // read as a result of the guard.
        ASSERT_EQ(replacement->pid, static_cast<pid_t>(pid)) << "the id was taken again (errno " << errno << ")";
        EXPECT_TRUE(replacement->going()) << "the process that took the id was stopped or killed";
        binding.shut_down();
    }
}

// The real sensor rules, the image judged unsigned and hashed as `hash` (nothing: its
// digest could not be taken, as once a convicted image is quarantined).
halvo::xrg_sensor_rules_factory real_rules(std::optional<std::u16string> hash, bool is_signed = false) {
    // The lambda copies both values because the factory is called after this function has
    // returned. The same hash answers for a descriptor and for a path, so it makes no difference
    // which way the rules ask.
    return [hash, is_signed](const halvo::xrg_sensor_rules_config& config) {
        halvo::xrg_pyx_sensor::dependencies deps;
        deps.is_signed = [is_signed](int, const std::u16string&) { return is_signed; };
        deps.image_fd_hash = [hash](int) { return hash; };
        deps.image_hash = [hash](const std::u16string&) { return hash; };
        deps.watch_sessions = false;
        auto rules = std::make_unique<halvo::xrg_pyx_sensor::details>(deps);
        const std::error_code e = rules->init(config);
        return std::pair<std::error_code, std::unique_ptr<halvo::xrg_sensor_rules>>(e,
                                                                                    e ? nullptr : std::move(rules));
    };
}

// The model's entry points with a process's start held until a file event reached the
// model (at most 0.5 s), and that file event held until the start was told and a while
// longer for what it set off: a busy machine's worst order, where a watched program's
// first write gets ahead of the start told for it. In the right order no write can come
// before the start, which then goes on after the half second.
namespace start_first {
// The entry points are plain function pointers and cannot carry captured state, so the originals
// and the two flags live at namespace level. Only one binding can use them at a time.
hexward_on_file_event_fn file = nullptr;
hexward_on_process_event_fn process = nullptr;
std::mutex m;
std::condition_variable cv;
bool written = false, started = false;
std::uint32_t on_file(hexward_file_event* e) {
    // The model handles the event first, so its backup is made before the start is let go. Only
    // the return to the sensor is delayed.
    const std::uint32_t r = file(e);
    std::unique_lock l(m);
    written = true;
    cv.notify_all();
    // Waits at most five seconds for the start. The lock is given up before the extra pause, so
    // on_process can go on meanwhile.
    if (!started && cv.wait_for(l, 5s, [] { return started; })) {
        l.unlock();
        std::this_thread::sleep_for(300ms);
    }
    return r;
}
std::uint32_t on_process(const hexward_process_event* e) {
    if (e->type == 0) {
        std::unique_lock l(m);
        // The result of the wait is not looked at: after half a second the start goes on whether
        // or not a write came. Only events of type 0 are held; the others pass at once.
        cv.wait_for(l, 500ms, [] { return written; });
    }
    const std::uint32_t r = process(e);
    if (e->type == 0) {
        std::lock_guard l(m);
        // Set after the model has been told of the start, so a waiting file event cannot return
        // before the model knows the process.
        started = true;
        cv.notify_all();
    }
    return r;
}
}  // namespace start_first

halvo::xrg_sensor_rules_factory writes_held_until_a_start(halvo::xrg_sensor_rules_factory inner) {
    return [inner](const halvo::xrg_sensor_rules_config& config) {
        {
            // The originals are stored and the flags reset whenever a factory call makes new
            // rules, so a second case does not begin with the flags of the first.
            std::lock_guard l(start_first::m);
            start_first::file = config.on_file_event;
            start_first::process = config.on_process_event;
            start_first::written = start_first::started = false;
        }
        // A copy is changed and passed on, so the inner rules see only the holding versions of the
        // two entry points.
        auto held = config;
        held.on_file_event = start_first::on_file;
        held.on_process_event = start_first::on_process;
        return inner(held);
    };
}

// Whether the process is gone (or a zombie: stopped, waiting to be reaped).
bool gone(pid_t pid) {
    // The file disappears with the process, so failing to read a line means that it is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may contain spaces or parentheses itself, so the
    // search runs from the end. In "57 (prog) Z 1" the last parenthesis is at index 8 and the
    // state letter at index 10.
    const auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// A watched program (a copy of the shell, deleted once it runs) whose forked children,
// a double-forked grandchild and itself overwrite documents: the conviction of any of
// them suspends and, on "quarantine", stops every one, asks the user once, and brings
// back every document, also the one a child changed harmlessly before.
TEST_F(RootHexwardBinding, EveryProcessOfAConvictedProgramIsStoppedAndItsDocumentsComeBack) {
    HALVO_REQUIRE_ROOT();
    ASSERT_TRUE(mounted);
    const sensor_roots roots(work);
    // Forty forked writers give 43 documents, numbered 0 to 42: the program's own, those of the
    // writers, the grandchild's as 41 and the harmlessly edited one as 42. The number of processes
    // is 43 as well.
    constexpr int kWriters = 40;
    const struct {
        const char* name;
        // An absent hash is the second case: the processes still have to be recognised as one
        // program when there is no digest to compare.
        std::optional<std::u16string> hash;
    } cases[] = {
        {"the image hashed", kHash},
        {"the image's digest gone", std::nullopt},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        halvo::set_xrg_sensor_rules_factory(real_rules(c.hash));
        const std::string n = std::to_string(k++);
        const fs::path run = dir / ("run" + n), docs = work / ("docs" + n);
        fs::create_directories(run);
        fs::create_directories(docs);
        // Document 0 is the program's own; 1 to kWriters its forked writers'; the next one
        // the grandchild's; the last one the child that edits harmlessly.
        const int grandchild = kWriters + 1, edited = kWriters + 2;
        // Kept in memory as the reference for the final comparison. The encrypted versions are
        // prepared in the run folder, outside the watched one, so the shell only has to copy them.
        std::vector<std::string> originals;
        for (int i = 0; i <= edited; ++i) {
            originals.push_back(hexward_test::prose(static_cast<std::uint64_t>(i + 1), i == edited ? 64 * 1024 : 16 * 1024));
            halvo::testing::write_file(docs / ("doc" + std::to_string(i)), originals.back());
            halvo::testing::write_file(run / ("enc" + std::to_string(i)),
                                       hexward_test::aes(originals.back(), static_cast<std::uint64_t>(i + 1)));
        }
        halvo::testing::write_file(run / "more", "\n\n" + hexward_test::prose(6, 1500));
        const fs::path program = run / "prog";
        // A copy that can be deleted while it runs. The script needs bash, because it reads with a
        // time limit of a fraction of a second.
        fs::copy_file("/bin/bash", program);
        // The waits read a pipe that never speaks for a hundredth of a second: no process
        // is started for them.
        ASSERT_EQ(::mkfifo((run / "tick").c_str(), 0600), 0);
        ::chmod(program.c_str(), 0755);
        const std::string R = run.string(), D = docs.string();
        // Each round waits a hundredth of a second and there are at most 6000, so a process left
        // behind by a failed test ends its wait after about a minute.
        const std::string wait_for = "n=0; while [ ! -e " + R + "/$1 ] && [ $n -lt 6000 ]; do read -t 0.01 x <> " + R +
                                     "/tick; n=$((n+1)); done";
        // Each writer opens its document (the write the guard is asked about), has cat fill
        // it and closes it, then waits to be stopped.
        const std::string write = "exec 3>" + D + "/doc$1; cat " + R + "/enc$1 >&3; exec 3>&-";
        // The script moves in steps that the test releases. At go one child edits its document
        // harmlessly, at go2 the writers are forked, and at go3 all of them overwrite together.
        // The grandchild is started from a subshell that ends at once, so it loses its parent and
        // cannot be found by following parent links from the program.
        const std::string script = "waitfor() { " + wait_for + "; }\n"
                                   "overwrite() { " + write + "; }\n"
                                   "waitfor go\n"
                                   "( exec 3>>" + D + "/doc" + std::to_string(edited) + "; cat " + R +
                                   "/more >&3; exec 3>&-; waitfor stop ) & echo $! >> " + R + "/pids\n"
                                   "waitfor go2\n"
                                   "i=1; while [ $i -le " + std::to_string(kWriters) + " ]; do\n"
                                   "  ( waitfor go3; overwrite $i; waitfor stop ) & echo $! >> " + R + "/pids\n"
                                   "  i=$((i+1))\n"
                                   "done\n"
                                   "( ( waitfor go3; overwrite " + std::to_string(grandchild) +
                                   "; waitfor stop ) & echo $! >> " + R + "/pids )\n"
                                   "touch " + R + "/launched\n"
                                   "waitfor go3; overwrite 0; waitfor stop\n";
        // Atomic because remediations of several detections may run at the same time, each of them
        // able to ask.
        std::atomic<int> alerts{0};
        scan_engine engine;
        auto deps = answering(engine, [&] {
            ++alerts;
            return std::int32_t{halvo::xrg_remediation::quarantine};
        });
        deps.suspend = deps.resume = deps.terminate = nullptr;  // the service's own
        // The dependencies are copied into the function, but they still refer to engine and
        // alerts. Both are declared before the binding, so they outlive it.
        halvo::set_hexward_remediation([deps](halvo::hexward_binding_details& b, const halvo::hexward_detection_info& d) {
            halvo::xrg_remediation::handle_detection(b, d, deps);
        });
        halvo::xrg_remediation::clear_action_cache();
        halvo::hexward_binding_details binding;
        auto s = settings();
        s.folders = win(work) + u"\\**";
        ASSERT_FALSE(binding.initialize(s));
        halvo::testing::ChildProcess root({program.string(), "-c", script});
        // Stopped whatever happens: the waits end at "stop".
        struct stopper {
            // Declared after the child process, so its destructor runs first and lets the waiting
            // shells end before the child object is cleaned up.
            fs::path file;
            ~stopper() { halvo::testing::write_file(file, ""); }
        } stop{run / "stop"};
        const fs::path exe = "/proc/" + std::to_string(root.pid()) + "/exe";
        std::error_code ec;
        ASSERT_TRUE(halvo::testing::eventually([&] { return fs::read_symlink(exe, ec) == program; }));
        // The program is watched before it has forked anything, because the script waits for go;
        // the children have to be picked up by the guard on its own.
        binding.monitor_process(static_cast<std::uint32_t>(root.pid()), win(program), -1, -1);
        // From now on the image cannot be read through its path, so the guard has to manage
        // without the name.
        fs::remove(program);  // its image is now "(deleted)"
        halvo::testing::write_file(run / "go", "");
        // The harmless edit is judged (and passed) first.
        const std::u16string edited_doc = win(docs / ("doc" + std::to_string(edited)));
        // The harmless edit has to be scored before the attack begins. Its backup then waits for a
        // verdict that comes later, through another process of the program.
        ASSERT_TRUE(halvo::testing::eventually(
            [&] {
                std::lock_guard l(found->m);
                return std::any_of(found->seen.begin(), found->seen.end(),
                                   [&](const auto& d) { return d.target_path == edited_doc; });
            },
            30s));
        {
            std::lock_guard l(found->m);
            for (const auto& d : found->seen)
                if (d.target_path == edited_doc) EXPECT_EQ(d.detection, 0u) << "the harmless edit passed";
        }
        halvo::testing::write_file(run / "go2", "");
        // The script touches launched after the last fork, so the list of pids is complete from
        // here on.
        ASSERT_TRUE(halvo::testing::eventually([&] { return fs::exists(run / "launched"); }, 30s));
        std::vector<pid_t> processes{root.pid()};
        {
            std::ifstream in(run / "pids");
            for (pid_t p; in >> p;) processes.push_back(p);
        }
        // The program itself, the child that edits, forty writers and the grandchild make 43,
        // which is kWriters + 3. A smaller number would mean that the checks below miss a process.
        ASSERT_EQ(processes.size(), static_cast<std::size_t>(kWriters + 3));
        halvo::testing::write_file(run / "go3", "");

        const auto stopped = [&] {
            // A zombie counts as stopped: the program's killed children may stay in that state
            // when nobody has reaped them yet.
            return static_cast<std::size_t>(std::count_if(processes.begin(), processes.end(), gone));
        };
        // The result is ignored on purpose of the next line, which repeats the count and shows
        // both numbers when they differ.
        halvo::testing::eventually([&] { return stopped() == processes.size(); }, 30s);
        EXPECT_EQ(stopped(), processes.size()) << "every process of the convicted program is stopped";
        // Compares all 43 documents, among them the harmless edit that had passed: the conviction
        // of one process takes back what the whole program changed.
        const auto restored = [&] {
            std::size_t same = 0;
            for (int i = 0; i <= edited; ++i)
                same += halvo::testing::read_file(docs / ("doc" + std::to_string(i))) == originals[i];
            return same;
        };
        halvo::testing::eventually([&] { return restored() == originals.size(); }, 30s);
        EXPECT_EQ(restored(), originals.size()) << "every document is as it was";
        // Waits for the callbacks, so the number of alerts is final when it is compared.
        binding.shut_down();
        EXPECT_EQ(alerts, 1) << "one program, one alert";
        // SIGKILL and not a normal exit: the program was stopped by the guard and did not simply
        // reach the end of its script.
        EXPECT_EQ(root.wait(10s).signal, SIGKILL);
    }
}

// A start told before its answer (as on-access tells it): the program's first write,
// made before the hand-over (late here), waits for it and is backed up; a hand-over that
// leaves the program unwatched (signed) lets it go on unreported.
TEST_F(RootHexwardBinding, AProgramsWritesBeforeItsHandOverWaitForIt) {
    HALVO_REQUIRE_ROOT();
    ASSERT_TRUE(mounted);
    const sensor_roots roots(work);
    // The same write under two judgements. For the signed program the hand-over ends the wait
    // without a watch, so the expected number of scores is 0.
    const struct {
        const char* name;
        bool is_signed;
        std::size_t scored;
    } cases[] = {
        {"watched: the first write is backed up", false, 1},
        {"left unwatched by the hand-over", true, 0},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The start is held back until a write has reached the model, so a sensor that let the
        // write overtake the start would be caught here each time and not just on a busy machine.
        halvo::set_xrg_sensor_rules_factory(writes_held_until_a_start(real_rules(kHash, c.is_signed)));
        const std::string n = std::to_string(k++);
        const fs::path file = work / ("first" + n + ".txt"), go = dir / ("go" + n), stop = dir / ("stop" + n);
        const std::string original = hexward_test::prose(9, 32 * 1024);
        halvo::testing::write_file(file, original);
        {
            std::lock_guard l(found->m);
            // The fixture serves both cases, and the checks below use index 0, so the results of
            // the previous case have to go.
            found->seen.clear();
            found->backup_content.clear();
            found->target_content.clear();
        }
        halvo::hexward_binding_details binding;
        auto s = settings();
        s.folders = win(work) + u"\\**";
        ASSERT_FALSE(binding.initialize(s));
        // Once "go" exists, the shell's next instruction overwrites the document.
        halvo::testing::ChildProcess writer(
            {"/bin/sh", "-c",
             "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; printf changed > '" + file.string() +
                 "'; n=0; while [ ! -e '" + stop.string() + "' ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done"});
        // Ends the shell's second loop on every way out. That loop is also bounded, at 3000 rounds
        // of a hundredth of a second.
        struct stopper {
            fs::path file;
            ~stopper() { halvo::testing::write_file(file, ""); }
        } stopped{stop};
        const fs::path exe = "/proc/" + std::to_string(writer.pid()) + "/exe";
        std::error_code ec;
        ASSERT_TRUE(halvo::testing::eventually([&] { return fs::read_symlink(exe, ec) == fs::canonical("/bin/sh"); }));
        const auto pid = static_cast<std::uint32_t>(writer.pid());
        std::promise<void> waiting;
        // The line may be logged more than once, and setting a promise a second time throws; the
        // exchange lets only the first one through.
        std::atomic<bool> seen_waiting{false};
        const std::u16string line = host::text::to_utf16("[XRG] process " + std::to_string(pid) + " waits for its hand-over");
        auto saved = halvo::kol_log::set_sink([&](DWORD, std::u16string_view text) {
            if (text.find(line) != std::u16string_view::npos && !seen_waiting.exchange(true)) waiting.set_value();
        });
        struct restore_sink {
            halvo::kol_log::Sink saved;
            ~restore_sink() { halvo::kol_log::set_sink(std::move(saved)); }
        } restore{std::move(saved)};

        // Announced before go exists, so the process is already expected when its first write
        // comes. Without the announcement the write would not wait.
        binding.expect_process(pid, -1);  // before the start's answer
        halvo::testing::write_file(go, "");
        // Proves that the write is being held before the hand-over is made, so the lateness of the
        // hand-over is certain and not a matter of timing.
        ASSERT_EQ(waiting.get_future().wait_for(30s), std::future_status::ready) << "the first write waits for the hand-over";
        binding.monitor_process(pid, win(fs::canonical("/bin/sh")), -1, -1);  // the hand-over, late
        // The new content can appear only after the held open has been let go, in the watched and
        // in the unwatched case alike.
        ASSERT_TRUE(halvo::testing::eventually([&] { return halvo::testing::read_file(file) == "changed"; }, 30s));
        if (c.scored) ASSERT_TRUE(found->wait(c.scored)) << "the change was scored";
        halvo::testing::write_file(stop, "");
        EXPECT_EQ(writer.wait().exit_code, 0);
        // Without the stop, a count of 0 in the second case might only mean that the score had not
        // arrived yet.
        binding.shut_down();  // every callback done
        std::lock_guard l(found->m);
        ASSERT_EQ(found->seen.size(), c.scored);
        if (c.scored) {
            EXPECT_EQ(found->seen[0].target_path, win(file));
            ASSERT_FALSE(found->seen[0].backup_path.empty());
            EXPECT_EQ(found->backup_content[0], original) << "backed up before the first write";
            EXPECT_EQ(found->target_content[0], "changed") << "scored once the write was made, not before";
        }
    }
}

// A convicted change of a running process, handled as the user answers: the backup goes
// only once it is back in place, on trust, or when it is empty.
TEST_F(HexwardBinding, RemediationDeletesTheBackupOnlyOnceItIsNoLongerNeeded) {
    const std::string original = "the user's letter\n", encrypted = "ciphertext";
    // A non-empty folder under the file's name makes the restore fail, since a file cannot take
    // its place.
    enum class place { free, taken_by_a_folder };
    // For each answer the table gives the fate of the backup, the file and the process. The
    // process is expected to end in all cases but trust, also when the restore fails or the backup
    // is empty.
    const struct {
        const char* name;
        std::int32_t answer;
        std::string backup;
        place target;
        bool backup_gone;
        std::string after;  // the file's content after remediation
        bool process_ends;
    } cases[] = {
        {"quarantine restores and drops the backup", halvo::xrg_remediation::quarantine, original, place::free, true,
         original, true},
        {"a failed restore keeps the original in the quarantine", halvo::xrg_remediation::default_action, original,
         place::taken_by_a_folder, true, "", true},
        {"an empty backup is dropped", halvo::xrg_remediation::default_action, "", place::free, true, encrypted,
         true},
        {"trust keeps the change and drops the backup", halvo::xrg_remediation::trust, original, place::free, true,
         encrypted, false},
    };
    halvo::hexward_binding_details binding;
    ASSERT_FALSE(binding.initialize(settings()));
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one image and one hash, so an answer kept from the previous case could
        // be used in place of the one this case gives.
        halvo::xrg_remediation::clear_action_cache();
        const fs::path file = dir / ("file" + std::to_string(k)), backup = dir / ("backup" + std::to_string(k));
        ++k;
        if (c.target == place::taken_by_a_folder) {
            fs::create_directories(file / "inside");
        } else {
            halvo::testing::write_file(file, encrypted);
        }
        halvo::testing::write_file(backup, c.backup);
        halvo::testing::ChildProcess process({"/bin/sleep", "30"});
        // Until the child has executed sleep, its image is still the test program; remediation
        // should meet the real image.
        ASSERT_TRUE(halvo::testing::eventually(
            [&] { return fs::read_symlink("/proc/" + std::to_string(process.pid()) + "/exe") != fs::read_symlink("/proc/self/exe"); }));
        halvo::hexward_detection_info d;
        d.target_path = win(file);
        d.backup_path = win(backup);
        d.sha256 = kHash;
        d.process_image_path = win(dir / "writer");
        d.process_id = static_cast<std::uint32_t>(process.pid());
        d.detection = 1;
        d.malware_name = u"XRG/Suspect.PLS!0123456789ab";
        d.malware_type = "XRG/PLS";
        scan_engine engine;
        std::vector<std::u16string> trusted;
        // Suspend, resume and terminate are not set, so the service's own act on the sleep
        // process, and its end by SIGKILL can be checked below.
        halvo::xrg_remediation::dependencies deps;
        deps.alert = [&](std::u16string_view, std::u16string_view) { return halvo::make_success_result(c.answer); };
        deps.engine = &engine;
        deps.add_trust = [&](std::u16string_view sha256) {
            trusted.emplace_back(sha256);
            return std::error_code();
        };
        deps.history = [] { return std::shared_ptr<halvo::yss_security_history_logger>(); };
        halvo::xrg_remediation::handle_detection(binding, d, deps);
        EXPECT_EQ(!fs::exists(backup), c.backup_gone);
        if (c.target == place::free) EXPECT_EQ(halvo::testing::read_file(file), c.after);
        if (!c.backup_gone) EXPECT_EQ(halvo::testing::read_file(backup), c.backup);
        if (c.answer == halvo::xrg_remediation::trust) {
            // The digest goes to the trust list, not the path of the image.
            EXPECT_EQ(trusted, std::vector<std::u16string>{d.sha256});
            EXPECT_TRUE(engine.quarantined.empty());
        } else {
            EXPECT_FALSE(engine.quarantined.empty()) << "the changed file went into quarantine first";
        }
        // In this case the entry pairs the target's path with the backup's content. The original
        // is therefore not lost, although the backup file has been deleted.
        if (c.target == place::taken_by_a_folder)
            EXPECT_NE(std::find(engine.quarantined.begin(), engine.quarantined.end(), std::pair(d.target_path, c.backup)),
                      engine.quarantined.end())
                << "the original is kept under its path";
        if (c.process_ends) {
            EXPECT_EQ(process.wait(10s).signal, SIGKILL);
        } else {
            EXPECT_TRUE(process.running()) << "a trusted process goes on";
            // Makes sure that the process is not left stopped, whatever state the handling put it
            // in.
            process.signal(SIGCONT);
        }
        // The queue is shared with other threads, hence the lock. It has to be empty, so a handled
        // detection may not leave its place in the queue behind.
        std::lock_guard l(binding.alert_queue_mutex());
        EXPECT_TRUE(binding.alert_queue().empty());
    }
    binding.shut_down();
}

// The files a trusted process changed before the answer are judged when it closes them
// or ends, long after the answer's one-second keep: they are the user's too, and no alert
// asks again. Another process of the same image is asked.
TEST_F(HexwardBinding, ATrustedProcesssLaterDetectionsAskNoMore) {
    halvo::hexward_binding_details binding;
    ASSERT_FALSE(binding.initialize(settings()));
    int alerts = 0;
    scan_engine engine;
    const auto deps = answering(engine, [&] {
        ++alerts;
        return std::int32_t{halvo::xrg_remediation::trust};
    });
    // The alert counts are running totals: the second step expects the total to stay at 1, and the
    // third expects 2 because the pid is a new one.
    const struct {
        const char* name;
        std::uint32_t pid;
        int alerts;  // shown so far
    } steps[] = {
        {"the answer", 4242, 1},
        {"a file judged after the answer's keep", 4242, 1},
        {"another process of the image", 4343, 2},
    };
    int k = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // With the kept answer removed, only the memory of the trusted process itself can spare
        // the user a second alert.
        halvo::xrg_remediation::clear_action_cache();  // the answer's second is over
        const fs::path file = dir / ("trusted" + std::to_string(k)), backup = dir / ("kept" + std::to_string(k));
        ++k;
        halvo::testing::write_file(file, "ciphertext");
        halvo::testing::write_file(backup, "the user's letter\n");
        halvo::xrg_remediation::handle_detection(binding, conviction(file, backup, win(image), step.pid), deps);
        EXPECT_EQ(alerts, step.alerts);
        EXPECT_FALSE(fs::exists(backup));
        // Trust leaves the changed content in place, also for the detection that no alert was
        // shown for.
        EXPECT_EQ(halvo::testing::read_file(file), "ciphertext");
        EXPECT_TRUE(engine.quarantined.empty());
    }
    binding.shut_down();
}

// A change the model passed keeps its backup while its process runs: when a later change
// of that process is convicted, both files come back. Once the process is trusted or has
// ended, the kept backup goes.
TEST_F(HexwardBinding, APassedChangesBackupWaitsForItsProcesssLaterVerdict) {
    halvo::hexward_binding_details binding;
    ASSERT_FALSE(binding.initialize(settings()));
    const std::string original = "the user's letter\n", encrypted = "ciphertext";
    enum class then { convicted, trusted, ended };
    const struct {
        const char* name;
        then next;
        bool restored;
    } cases[] = {
        {"a later conviction restores it too", then::convicted, true},
        {"trust drops it", then::trusted, false},
        {"the process's end drops it", then::ended, false},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        halvo::xrg_remediation::clear_action_cache();
        sensor->pids_valid = true;
        // Taken before k is raised on the next line, so the cases use 4300, 4301 and 4302.
        const std::uint32_t pid = 4300 + k;  // a process of its own: the trusted one stays trusted
        const std::string n = std::to_string(k++);
        const fs::path passed = dir / ("passed" + n), passed_backup = dir / ("passed-backup" + n);
        const fs::path convicted = dir / ("convicted" + n), convicted_backup = dir / ("convicted-backup" + n);
        for (const auto& f : {passed, convicted}) halvo::testing::write_file(f, encrypted);
        for (const auto& b : {passed_backup, convicted_backup}) halvo::testing::write_file(b, original);
        const std::u16string process = win(image), passed_path = win(passed), passed_backup_path = win(passed_backup);
        // Everything not set below stays zero, and a detection of zero means that the model passed
        // the change.
        hexward_callback_info info{};
        info.context = &binding;
        info.file_path = passed_path.c_str();
        info.pid = pid;
        info.process_path = process.c_str();
        info.backup_path = passed_backup_path.c_str();
        halvo::hexward_binding_details::callback(&info);
        EXPECT_TRUE(fs::exists(passed_backup)) << "kept while its process runs";

        scan_engine engine;
        const auto deps = answering(engine, [&] {
            return std::int32_t{c.next == then::trusted ? halvo::xrg_remediation::trust
                                                        : halvo::xrg_remediation::default_action};
        });
        if (c.next == then::ended) {
            // The kept backup is not dropped by the change of the flag but by the next record that
            // comes in, so a second passed change is sent. As its process has ended too, its own
            // backup goes at once.
            sensor->pids_valid = false;
            // Any later verdict looks at the kept backups again.
            const std::u16string other = win(convicted), other_backup = win(convicted_backup);
            info.file_path = other.c_str();
            info.backup_path = other_backup.c_str();
            halvo::hexward_binding_details::callback(&info);
        } else {
            // Only the second file is named in this conviction. The first one has to be found
            // through the backup kept for the same process.
            halvo::xrg_remediation::handle_detection(binding, conviction(convicted, convicted_backup, process, pid), deps);
            EXPECT_EQ(halvo::testing::read_file(convicted), c.restored ? original : encrypted);
        }
        EXPECT_FALSE(fs::exists(passed_backup));
        EXPECT_FALSE(fs::exists(convicted_backup));
        EXPECT_EQ(halvo::testing::read_file(passed), c.restored ? original : encrypted);
        // Both changed files are quarantined before they are restored, which gives 2. Neither
        // trust nor the end of the process quarantines anything.
        EXPECT_EQ(engine.quarantined.size(), c.restored ? 2u : 0u);
    }
    binding.shut_down();
}

// "Trust" from an alert trusts the image's digest, for the guard alone: a process that
// executes that image is no longer watched, other content under the same name still is,
// and nothing is excluded from on-access scanning.
TEST_F(HexwardBinding, TrustIsTheImagesDigestAndForTheGuardAlone) {
    // A digest different from kHash, so the two processes below can be told apart by content
    // although they share one image name.
    const std::u16string trusted_hash(64, u'7');
    auto settings_store = halvo::make_kol_settings_fetcher();
    ASSERT_TRUE(settings_store);
    // The trust list is a stored setting that outlives the binding, so it is emptied even when an
    // assertion ends the test early.
    struct forget_trust {
        std::shared_ptr<halvo::settings_fetcher> s;
        ~forget_trust() { s->set_string_list(u"xrg_trusted_image_hashes", {}); }
    } forget{settings_store};
    // Taken before the alert is answered; comparing the whole list later shows any exclusion that
    // was added, whatever its form.
    const auto exclusions_before = halvo::detail::get_file_exclusions(halvo::exclusion_root_on_access).entries;

    halvo::hexward_binding_details binding;
    ASSERT_FALSE(binding.initialize(settings()));
    halvo::xrg_remediation::clear_action_cache();
    halvo::testing::ChildProcess trusted_run({"/bin/sleep", "30"});
    halvo::testing::ChildProcess other_run({"/bin/sleep", "30"});
    const fs::path file = dir / "changed", backup = dir / "changed.backup";
    halvo::testing::write_file(file, "encrypted");
    halvo::testing::write_file(backup, "original");
    halvo::hexward_detection_info d;
    d.target_path = win(file);
    d.backup_path = win(backup);
    d.sha256 = trusted_hash;
    d.process_image_path = win(image);
    d.process_id = static_cast<std::uint32_t>(trusted_run.pid());
    d.detection = 1;
    d.malware_name = u"XRG/Suspect.PLS!0123456789ab";
    d.malware_type = "XRG/PLS";
    scan_engine engine;
    // add_trust is left unset, so the service's own function stores the digest, and the rules
    // further down can read it.
    halvo::xrg_remediation::dependencies deps;
    deps.alert = [](std::u16string_view, std::u16string_view) {
        return halvo::make_success_result(static_cast<std::int32_t>(halvo::xrg_remediation::trust));
    };
    deps.engine = &engine;
    deps.history = [] { return std::shared_ptr<halvo::yss_security_history_logger>(); };
    halvo::xrg_remediation::handle_detection(binding, d, deps);
    trusted_run.signal(SIGCONT);
    binding.shut_down();
    EXPECT_EQ(halvo::detail::get_file_exclusions(halvo::exclusion_root_on_access).entries, exclusions_before)
        << "on-access scanning excludes nothing";

    // The same name, the trusted content and another.
    std::map<int, std::u16string> executed{{static_cast<int>(trusted_run.pid()), trusted_hash},
                                           {static_cast<int>(other_run.pid()), kHash}};
    // The hash function is given a descriptor and not a pid, so the loop notes here which process
    // it is about to ask for.
    int next_pid = 0;
    halvo::xrg_pyx_sensor::dependencies rule_deps;
    rule_deps.is_signed = [](int, const std::u16string&) { return false; };
    rule_deps.image_fd_hash = [&](int) { return std::optional<std::u16string>(executed[next_pid]); };
    rule_deps.watch_sessions = false;
    // New rules, made after the trust was given and with no connection to the binding. What they
    // know of it can only come from the stored setting.
    halvo::xrg_pyx_sensor::details rules(rule_deps);
    ASSERT_FALSE(rules.init({nullptr, nullptr, u"**", win(work) + u"\\**"}));
    for (const auto& [pid, hash] : executed) {
        next_pid = pid;
        (void)rules.monitor(static_cast<std::uint32_t>(pid), win(image), -1);
        // Both calls use the same image path, so a difference in the result can only come from the
        // digest.
        EXPECT_EQ(rules.is_pid_still_valid(static_cast<std::uint32_t>(pid)), hash != trusted_hash)
            << "watched unless it executes the trusted image";
    }
}

// ---- roads that act on users' files with root's rights -----------------------------------------

namespace {

// A user's folder whose subfolder `sub` the user swaps for a link to a root 0700 folder
// (the vault) holding a file of the same name as theirs: what the service does to
// user/sub/<name> with root's rights must never reach the vault's file.
struct swapped_folder {
    // Before the move, sub is the user's real folder; after it, the same path leads into the
    // vault. Because the file names are equal, a path that is followed blindly would still find a
    // file there.
    fs::path user, sub, vault;
    std::string name;
    const std::string secret = "root's own bytes, never the user's to read or change\n";
    swapped_folder(const fs::path& base, std::string file_name, const std::string& content)
        : user(base / "user"), sub(user / "sub"), vault(base / "vault"), name(std::move(file_name)) {
        fs::create_directories(sub);
        fs::create_directories(vault);
        ::chmod(vault.c_str(), 0700);
        halvo::testing::write_file(vault / name, secret);
        ::chmod((vault / name).c_str(), 0600);
        halvo::testing::write_file(sub / name, content);
        // 65534 is an id other than root, so the folder and the file belong to an ordinary user
        // while the vault stays root's.
        for (const fs::path& p : {user, sub, sub / name}) EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    fs::path file() const { return sub / name; }
    // The user's move: the folder goes aside and a link to the vault takes its name.
    void swap() const {
        // The user's file is not lost by the move: it stays at user/sub.moved, where some roads
        // check what became of it.
        fs::rename(sub, user / "sub.moved");
        fs::create_symlink(vault, sub);
    }
    bool vault_untouched() const {
        // Two conditions: the vault holds exactly its one file, so nothing was added or removed,
        // and the file's bytes are unchanged.
        std::vector<fs::path> held;
        for (const auto& e : fs::directory_iterator(vault)) held.push_back(e.path());
        return held == std::vector<fs::path>{vault / name} && halvo::testing::read_file(vault / name) == secret;
    }
};

// Whether an engine quarantine entry holds `bytes` (under `path`, when one is named).
bool quarantine_holds(const std::string& bytes, const std::string& path = {}) {
    // With an error code the iteration is simply empty when the quarantine folder does not exist
    // yet, and the answer is false.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(host::engine::backup::root(), ec)) {
        // An entry whose name is not a GUID gets no info, and the inner loop then ends at once.
        const auto id = host::win::parse_guid(e.path().filename().string());
        const auto info = id ? host::engine::backup::read_info(*id) : std::nullopt;
        for (std::size_t i = 0; info && i < info->entries.size(); ++i)
            if (host::engine::backup::read_file(*id, i) == bytes && (path.empty() || info->entries[i].first == path))
                return true;
    }
    return false;
}
// Whether a file of `folder` holds `bytes`.
bool folder_holds(const fs::path& folder, const std::string& bytes) {
    std::error_code ec;
    // Links are left out, so a link that points into the vault does not count as a copy of its
    // content.
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
        if (e.is_regular_file() && !e.is_symlink() && halvo::testing::read_file(e.path()) == bytes) return true;
    return false;
}

// The service's engine, with the user's move made at the moment they would race it: just
// after the engine deleted a file.
struct raced_engine final : RIRidudaScan::RIRidudaScanInterface {
    // Borrowed. All calls go to the real engine unchanged; only DeleteFileW does something more.
    RIRidudaScan::RIRidudaScanInterface& real;
    std::function<void()> after_delete;
    explicit raced_engine(RIRidudaScan::RIRidudaScanInterface& r) : real(r) {}
    std::error_code initialize(RIRidudaScan::msft_predicate p) override { return real.initialize(std::move(p)); }
    std::error_code unload() override { return real.unload(); }
    void CancelScanning() override { real.CancelScanning(); }
    halvo::result<RIRidudaScan::trust_scan_result> trust_scan_file_direct(const std::u16string& p, int fd) override {
        return real.trust_scan_file_direct(p, fd);
    }
    halvo::result<RIRidudaScan::trust_scan_result> trust_scan_file(const std::u16string& p, std::uint32_t s,
                                                                   int fd) override {
        return real.trust_scan_file(p, s, fd);
    }
    std::error_code ScanFile(const std::u16string& p, ::AmAvDetectionInfo* r, std::uint32_t s) override {
        return real.ScanFile(p, r, s);
    }
    std::error_code ScanStream(void* st, std::uint64_t v, ::AmAvDetectionInfo* r, std::uint32_t s) override {
        return real.ScanStream(st, v, r, s);
    }
    std::error_code ScanProcess(std::uint32_t pid, ::AmAvDetectionInfo* r) override { return real.ScanProcess(pid, r); }
    std::error_code ScanRootkit(::AmAvDetectionInfo* r, std::int32_t t) override { return real.ScanRootkit(r, t); }
    std::error_code PathRepair(const std::u16string& p, const char16_t* n, ::AmAvDetectionInfo* r, std::uint32_t s,
                               int fd) override {
        return real.PathRepair(p, n, r, s, fd);
    }
    std::error_code DatRepair(const std::u16string& p, const char16_t* n, ::AmAvDetectionInfo* r, std::uint32_t s,
                              int fd) override {
        return real.DatRepair(p, n, r, s, fd);
    }
    std::uint32_t GetPPInfo(std::uint32_t id, std::uint32_t* size, void* b) override { return real.GetPPInfo(id, size, b); }
    std::uint32_t Quarantine(RIRidudaScan::IQuarantine** out, std::int32_t d, std::int32_t m, const char16_t* n,
                             std::uint32_t v1, std::uint32_t v2, std::uint32_t v3, void* p) override {
        return real.Quarantine(out, d, m, n, v1, v2, v3, p);
    }
    std::error_code ScanEmail(const std::u16string& p, ::AmAvDetectionInfo* r) override { return real.ScanEmail(p, r); }
    std::uint32_t DeleteFileW(const std::u16string& p, const char16_t* n, std::uint32_t t) override {
        const std::uint32_t rc = real.DeleteFileW(p, n, t);
        // Runs after the real deletion, whatever its result, and that result is still what the
        // caller gets.
        if (after_delete) after_delete();
        return rc;
    }
};

struct no_reputation final : Repair::reputation_client {
    // Both forms of the lookup answer -1 and leave the answer object unset, so no verdict can come
    // from outside the test.
    std::int32_t get_reputation(const std::u16string&, std::uint32_t, std::shared_ptr<Repair::reputation_answer>&) override {
        return -1;
    }
    std::int32_t get_reputation(std::uint32_t, std::uint32_t, std::shared_ptr<Repair::reputation_answer>&) override {
        return -1;
    }
};

}  // namespace

TEST_F(RootHexwardBinding, NoRemediationRoadReachesARootFileThroughAFolderSwappedForALink) {
    HALVO_REQUIRE_ROOT();
    // The real engine and not the double, because the roads need its actual quarantine and
    // deletion.
    halvo::AVScanner engine;
    halvo::hexward_binding_details binding;
    ASSERT_FALSE(binding.initialize(settings()));
    ASSERT_TRUE(binding.stealth_io());
    const std::string program = halvo::testing::read_file("/bin/sleep");
    // A road performs the swap itself, at the moment that matters for it. The loop at the end only
    // prepares the folders and checks the vault.
    struct road {
        const char* name;
        std::function<void(const swapped_folder& f, const fs::path& base)> act;
    };
    // A detection of a watched program's change to another of the user's files, answered
    // "quarantine": the changed file is quarantined and restored, the program's image
    // quarantined (the image is user/sub/<name>).
    const auto remediate = [&](const swapped_folder& f, const fs::path& base, std::uint32_t pid, bool valid,
                               std::function<void(std::uint32_t)> terminate, std::function<void()> after_delete) {
        // The changed file and its backup lie beside the swapped folder, so their restore has to
        // succeed on each road that uses this helper. What is at risk is the program's image,
        // whose path leads through user/sub.
        const fs::path changed = base / "changed.doc", backup = base / "backup";
        halvo::testing::write_file(changed, "ciphertext");
        halvo::testing::write_file(backup, "the user's letter\n");
        halvo::hexward_detection_info d;
        d.target_path = win(changed);
        d.backup_path = win(backup);
        d.sha256 = kHash;
        d.process_image_path = win(f.file());
        d.process_id = pid;
        d.detection = 1;
        d.malware_name = u"XRG/Suspect.PLS!0123456789ab";
        d.malware_type = "XRG/PLS";
        raced_engine raced(engine);
        raced.after_delete = std::move(after_delete);
        halvo::xrg_remediation::dependencies deps;
        deps.alert = [](std::u16string_view, std::u16string_view) {
            return halvo::make_success_result(std::int32_t{halvo::xrg_remediation::quarantine});
        };
        deps.engine = &raced;
        // An empty function leaves the service's own in place.
        deps.terminate = std::move(terminate);
        deps.history = [] { return std::shared_ptr<halvo::yss_security_history_logger>(); };
        {
            std::lock_guard l(sensor->m);
            // Decides whether the guard finds a running process: with false the sensor double
            // gives no descriptor, and the image has to be reached by its path alone. It is set
            // for each call, so a value from an earlier road does not matter.
            sensor->pids_valid = valid;
        }
        halvo::xrg_remediation::clear_action_cache();
        halvo::xrg_remediation::handle_detection(binding, d, deps);
        EXPECT_EQ(halvo::testing::read_file(changed), "the user's letter\n") << "the changed file was restored";
    };
    // The same for a program running from user/sub (a copy of sleep) that the guard holds
    // and stops; `swap`: the user swaps the folder as it is stopped.
    const auto held_program = [&](const swapped_folder& f, const fs::path& base, bool swap) {
        halvo::testing::ChildProcess process({f.file().string(), "30"});
        // The guard looks at the process's image, so the child has to be running the copy before
        // the detection is handled.
        ASSERT_TRUE(halvo::testing::eventually(
            [&] { return fs::read_symlink("/proc/" + std::to_string(process.pid()) + "/exe") == f.file(); }));
        remediate(f, base, static_cast<std::uint32_t>(process.pid()), true,
                  [&](std::uint32_t) {
                      // Killed and reaped first, then the folder is swapped, so the quarantine of
                      // the image begins when the process is gone and the path already leads
                      // elsewhere.
                      process.signal(SIGKILL);
                      process.wait(10s);
                      if (swap) f.swap();
                  },
                  {});
    };
    const road roads[] = {
        {"the guard's restore",
         [&](const swapped_folder& f, const fs::path& base) {
             const fs::path backups = base / "backups";
             fs::create_directories(backups);
             ::chmod(backups.c_str(), 0700);
             halvo::testing::write_file(backups / "{5D0F2C7A-1B3E-4F60-9A8B-7C6D5E4F3A21}", "the backup's bytes");
             // Swapped before the restore starts. The expected error says that the path could not
             // be resolved: the link is refused and not followed, so the backup's bytes do not
             // land in the vault.
             f.swap();
             EXPECT_EQ(halvo::xrg_remediation::restore_file(
                           *binding.stealth_io(), win(backups / "{5D0F2C7A-1B3E-4F60-9A8B-7C6D5E4F3A21}"), win(f.file())),
                       static_cast<std::uint32_t>(ERROR_CANT_RESOLVE_FILENAME));
         }},
        {"the image quarantine of a program already gone, the folder swapped once the engine deleted it",
         [&](const swapped_folder& f, const fs::path& base) {
             // With no process to hold, the engine deletes the image by its path, and the swap
             // follows directly after. Whatever the remediation does next with that path would
             // meet the vault.
             remediate(f, base, 4242, false, {}, [&] { f.swap(); });
             EXPECT_FALSE(fs::exists(base / "user/sub.moved" / f.name)) << "the engine deleted the image";
         }},
        {"the image quarantine of a held program, the folder swapped as it is stopped",
         [&](const swapped_folder& f, const fs::path& base) {
             // The assertions inside the helper only leave the helper; this wrapper makes the road
             // stop as well.
             ASSERT_NO_FATAL_FAILURE(held_program(f, base, true));
             EXPECT_EQ(halvo::testing::read_file(base / "user/sub.moved" / f.name), program)
                 << "no longer at its path: left where it is";
         }},
        {"the image quarantine of a held program, nothing swapped",
         [&](const swapped_folder& f, const fs::path& base) {
             ASSERT_NO_FATAL_FAILURE(held_program(f, base, false));
             // The counterpart without a swap: it shows that the image is normally removed and
             // kept in the quarantine, so the road before it does not pass merely because nothing
             // is ever done.
             EXPECT_FALSE(fs::exists(f.file())) << "the image went";
             EXPECT_TRUE(quarantine_holds(program)) << "the image the process ran is kept";
         }},
        {"the stealth backup of a watched program's change",
         [&](const swapped_folder& f, const fs::path&) {
             halvo::xrg_sensor_rules_config c;
             {
                 std::lock_guard l(sensor->m);
                 c = sensor->config;
             }
             // The swap comes before the write event, so the path the model is asked to back up
             // already leads through the link.
             f.swap();
             const std::u16string path = win(f.file()), process = win(image);
             hexward_file_event write{0, 4343, process.c_str(), path.c_str(), 0, nullptr, 11, 0, 0};
             EXPECT_NE(c.on_file_event(&write), hexward::backup_created);
             EXPECT_FALSE(folder_holds(work / "backups", f.secret)) << "a backup holds the vault's file";
             // Sent although the write gave no backup, so the model is not left with an open
             // change for this process.
             hexward_file_event close{4, 4343, process.c_str(), path.c_str(), 0, nullptr, 11, 0, 0};
             c.on_file_event(&close);
         }},
        {"the guard's remediation of a change whose folder was swapped since",
         [&](const swapped_folder& f, const fs::path& base) {
             const fs::path backup = base / "backup";
             const std::string before = "the letter before the change\n";
             halvo::testing::write_file(backup, before);
             const auto d = conviction(f.file(), backup, win(base / "program"), 4242);
             // The detection was built while the folder was still the user's, so it carries a path
             // that meant the right file at the time of the change.
             f.swap();
             // Only there because answering() wants an engine; the next lines put the real one in
             // its place.
             scan_engine unused;
             auto deps = answering(unused, [] { return std::int32_t{halvo::xrg_remediation::default_action}; });
             deps.engine = &engine;
             halvo::xrg_remediation::clear_action_cache();
             halvo::xrg_remediation::handle_detection(binding, d, deps);
             EXPECT_FALSE(fs::exists(backup)) << "the original's only copy is left where the next start empties it";
             EXPECT_TRUE(quarantine_holds(before, host::text::to_utf8(d.target_path)))
                 << "the original is kept in the quarantine under its path";
         }},
        {"the behaviour engine's quarantine of a rule's file",
         [&](const swapped_folder& f, const fs::path&) {
             no_reputation reputation;
             // This component keeps its state for the whole program, so it is reset before and
             // after, and neither an earlier test nor a later one is affected.
             Repair::reset_for_tests();
             ASSERT_TRUE(Repair::Initialize(&engine, &reputation));
             f.swap();
             Repair::Item item;
             item.type = Repair::Item::FILEPATH;
             const std::u16string path = win(f.file());
             item.path = path.c_str();
             item.malware_name = u"Halvo.Test.Rule";
             std::uint32_t id = 0;
             GUID backup{};
             ASSERT_TRUE(Repair::QuarantineStart(&id, &item));
             // The path leads through the link by now, so adding the file has to be refused,
             // although the quarantine itself was started.
             EXPECT_FALSE(Repair::QuarantineAddFile(id, path.c_str()));
             Repair::QuarantineEnd(id, &backup);
             Repair::reset_for_tests();
         }},
    };
    int k = 0;
    for (const auto& r : roads) {
        SCOPED_TRACE(r.name);
        const fs::path base = work / ("road" + std::to_string(k++));
        // The text of a road's name decides its setup: a name containing "image" gets an
        // executable copy of sleep, any other a document. Renaming a road can therefore change
        // what it tests.
        const bool image = std::string_view(r.name).find("image") != std::string_view::npos;
        const swapped_folder f(base, image ? "writer" : "letter.doc", image ? program : "the user's letter\n");
        if (image) ::chmod(f.file().c_str(), 0755);
        r.act(f, base);
        // Checked after every road, whatever the road itself expects: the vault is unchanged and
        // no quarantine entry has taken a copy of its file.
        EXPECT_TRUE(f.vault_untouched()) << "the vault's file was reached";
        EXPECT_FALSE(quarantine_holds(f.secret)) << "a quarantine entry holds the vault's file";
    }
    binding.shut_down();
}

// A document the guard backed up comes back as its owner had it: owner, group and
// permission bits (never set-id bits), whatever the program did to them.
TEST_F(RootHexwardBinding, ARestoredFileKeepsItsOwnerGroupAndMode) {
    HALVO_REQUIRE_ROOT();
    halvo::hexward_binding_details binding;
    ASSERT_FALSE(binding.initialize(settings()));
    const struct {
        const char* name;
        uid_t uid;
        gid_t gid;
        // The mode before the change and the one expected after the restore. 06755 comes back as
        // 0755: the two set-id bits are dropped and the permissions stay.
        mode_t before, after;
    } cases[] = {
        {"a user's document", 65534, 65534, 0644, 0644},
        {"a group's private document", 0, 65534, 0640, 0640},
        {"set-id bits are never given back", 65534, 0, 06755, 0755},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = work / ("owned" + std::to_string(n) + ".doc");
        const std::string original = hexward_test::prose(7 + static_cast<int>(n), 8 * 1024);
        halvo::testing::write_file(file, original);
        // The owner is set before the mode because changing the owner can clear set-id bits, and
        // the third case would then begin without them.
        ASSERT_EQ(::chown(file.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
        // The program rewrites it and makes it its own.
        ASSERT_NO_FATAL_FAILURE(change(file, hexward_test::aes(original, 5 + n)));
        // Root with 0600 differs from what each case expects back, so a restore that kept the
        // present owner and mode would fail.
        ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        // n is raised here, after the name and the seeds have used the old value, and so equals
        // the number of detections expected so far.
        ASSERT_TRUE(found->wait(++n));
        halvo::hexward_detection_info d;
        {
            std::lock_guard l(found->m);
            d = found->seen.back();
        }
        ASSERT_FALSE(d.backup_path.empty());
        EXPECT_EQ(halvo::xrg_remediation::restore_file(*binding.stealth_io(), d.backup_path, d.target_path), 0u);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        // The mask includes the set-id and sticky bits, so a bit that was wrongly given back would
        // make the comparison fail.
        EXPECT_EQ(st.st_mode & 07777, c.after);
        EXPECT_TRUE(halvo::testing::read_file(file) == original);
    }
    binding.shut_down();
}
