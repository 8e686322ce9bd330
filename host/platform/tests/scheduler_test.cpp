/*
 * These tests write task records into a private registry, let a Scheduler act on them and look at
 * what ran, what was logged and what was written back. The values of a record are protected blocks
 * stored as REG_BINARY, built by number and text and put in place by write_record. In the fixture
 * tests a frozen clock and a chosen boot id decide what is due, so run_due followed by
 * wait_started gives exact results. The last test instead starts the real daemon with the real
 * time and waits for the program's output file.
 */
#include "host/platform/scheduler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <mutex>

#include "host/crypto/scrambler.h"
#include "host/log/log.h"
#include "host/platform/tests/platform_fixture.h"
#include "host/registry/store.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "testing/testing.h"

namespace scheduler_test {

using host::platform::Scheduler;
using halvo::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The type here is the one sealed inside the block, apart from the registry type the block is
// stored under. EXPECT_EQ is used because ASSERT_EQ cannot stand in a function that returns a
// value.
std::string protect(DWORD type, std::string_view payload) {
    std::string block;
    EXPECT_EQ(host::crypto::encode_protected_value(host::crypto::platform_value_key(), type, payload, block),
              ERROR_SUCCESS);
    return block;
}
// The four bytes are taken in the machine's own order, as a REG_DWORD holds them.
std::string number(std::uint32_t n) { return protect(REG_DWORD, std::string(reinterpret_cast<char*>(&n), 4)); }
// The terminating zero is part of the payload, a single byte because the text is UTF-8 here.
std::string text(std::string_view s) { return protect(REG_SZ, std::string(s) + '\0'); }

// The type is what the registry sees: REG_BINARY for a protected block, whose data carries a
// second, inner type.
struct Value {
    DWORD type;
    std::string data;
};
using Record = std::map<std::u16string, Value>;

// Writes the given values and leaves the others of an existing record alone, so a second call can
// change a single value. A failed ASSERT_EQ in here ends this function but not the test that
// called it.
void write_record(const std::u16string& name, const Record& values) {
    HKEY key = nullptr;
    std::u16string path = std::u16string(host::platform::kSchedulerKey) + u"\\" + name;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (auto& [n, v] : values)
        ASSERT_EQ(RegSetValueExW(key, n.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                                 static_cast<DWORD>(v.data.size())),
                  ERROR_SUCCESS);
    RegCloseKey(key);
}

// Reads back what the scheduler stored and unwraps it. A missing key, a missing value and a block
// that does not decode to a number are all nullopt, which differs from a stored 0.
std::optional<std::uint32_t> stored_number(const std::u16string& name, const char16_t* value) {
    HKEY key = nullptr;
    std::u16string path = std::u16string(host::platform::kSchedulerKey) + u"\\" + name;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    host::platform::StoredValue v;
    DWORD size = 256;
    v.data.resize(size);
    LSTATUS st = RegQueryValueExW(key, value, nullptr, &v.type, reinterpret_cast<BYTE*>(v.data.data()), &size);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS) return std::nullopt;
    v.data.resize(size);
    std::string why;
    return host::platform::protected_number(v, why);
}

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "runs programs as root: needs root";
        auto prog = halvo::testing::test_binary_dir() / "sched_test_prog";
        // Both folders get the same program with its signature, so a refusal of the copy in
        // elsewhere_ can come from its place alone.
        for (auto* dir : {&install_, &elsewhere_}) {
            fs::copy_file(prog, dir->path() / "prog");
            fs::copy_file(prog.string() + ".sig", dir->path() / "prog.sig");
        }
        // The sink holds a pointer to this fixture, so TearDown has to put the previous one back
        // before the members it writes to are gone.
        previous_ = host::log::set_sink([this](host::log::Level, std::string_view c, std::string_view m) {
            std::lock_guard<std::mutex> lock(mutex_);
            log_ += std::string(c) + ": " + std::string(m) + "\n";
        });
    }
    void TearDown() override { host::log::set_sink(previous_); }

    std::string log() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    // The clock is read through the fixture at each call, so a test that changed clock_ would move
    // the time of a scheduler already made.
    Scheduler::Options options(std::string boot = "boot-1") {
        return {install_.path(), std::move(boot), [this] { return clock_; }};
    }
    // Records name programs by system path, so the Linux path is converted first. The conversion
    // must succeed, as its result is used directly.
    static Value program(const fs::path& p) { return {REG_BINARY, text(host::text::to_utf8(*host::trust::system_path_from_linux(p)))}; }
    // A task of type 3 due at `next_run` that writes its arguments to `out`.
    Record timed(const fs::path& prog, const fs::path& out, std::string params, std::uint32_t next_run) {
        return {{u"TaskType", {REG_BINARY, number(3)}},
                {u"TaskTrigger", program(prog)},
                {u"TaskParams", {REG_BINARY, text("\"" + out.string() + "\" " + params)}},
                {u"NextRun", {REG_BINARY, number(next_run)}},
                {u"DefaultFreq", {REG_BINARY, number(0)}}};
    }

    halvo::testing::PrivateRoot root_;
    TempDir install_{"halvo-sched-install"}, elsewhere_{"halvo-sched-other"}, out_{"halvo-sched-out"};
    // A fixed time in seconds that fits the 32-bit numbers of a record, so the tests may cast it,
    // and times near it, without loss.
    std::int64_t clock_ = 1'800'000'000;
    std::mutex mutex_;
    std::string log_;
    host::log::Sink previous_;
};

TEST_F(SchedulerTest, DueTaskRunsItsProgramWithArgumentsAsData) {
    auto out = out_ / "args";
    // The first argument is the output path and the program writes the others there, one per line.
    // Double quotes group words and \" stands for a quote, while $(...), backticks, | and && must
    // arrive as plain text, since no shell may see them.
    write_record(u"job", timed(install_ / "prog", out, R"(plain "two words" "$(touch x); `id` | cat > y && z" a\"b)",
                               static_cast<std::uint32_t>(clock_)));
    write_record(u"later", timed(install_ / "prog", out_ / "later", "", static_cast<std::uint32_t>(clock_ + 90)));
    Scheduler s(options());
    EXPECT_EQ(s.run_due(), 90);  // the next one is due in 90 seconds
    EXPECT_EQ(s.wait_started(), (std::map<std::u16string, int>{{u"job", 0}}));
    EXPECT_EQ(halvo::testing::read_file(out), "plain\ntwo words\n$(touch x); `id` | cat > y && z\na\"b\n");
    EXPECT_FALSE(fs::exists(out_ / "x"));
    // Run once: its next run is cleared, and it is not run again.
    EXPECT_EQ(stored_number(u"job", u"NextRun"), 0u);
    // The clock has not moved: "job" now has 0 as its next run and "later" is still 90 seconds
    // away, so nothing starts.
    s.run_due();
    EXPECT_TRUE(s.wait_started().empty());
}

TEST_F(SchedulerTest, RepeatingTaskMovesItsNextRunAhead) {
    // The task is 150 seconds late, so with a period of one minute its turns at -150, -90 and -30
    // seconds have all passed.
    write_record(u"job", timed(install_ / "prog", out_ / "o", "", static_cast<std::uint32_t>(clock_ - 150)));
    // Replaces DefaultFreq alone; the other values written by the line above stay.
    write_record(u"job", {{u"DefaultFreq", {REG_BINARY, number(1)}}});  // every minute
    Scheduler s(options());
    s.run_due();
    EXPECT_EQ(s.wait_started().size(), 1u);
    // The missed turns are made up by one run, not three, and the next run keeps to the original
    // rhythm: -150 + 4 * 60 would be 90, but -150 + 3 * 60 = 30 is the first one ahead of now.
    EXPECT_EQ(stored_number(u"job", u"NextRun"), static_cast<std::uint32_t>(clock_ + 30));
}

TEST_F(SchedulerTest, ProgramsOutsideTheInstallFolderOrFailingVerificationAreRefused) {
    // One byte more: the signature no longer covers the program.
    fs::copy_file(install_ / "prog", install_ / "tampered");
    fs::copy_file(install_ / "prog.sig", install_ / "tampered.sig");
    { std::ofstream(install_ / "tampered", std::ios::app) << '\0'; }
    // This copy gets no .sig file beside it.
    fs::copy_file(install_ / "prog", install_ / "unsigned");
    // The link lies inside the install folder but leads to a properly signed program outside it.
    // It is refused when the program is opened.
    fs::create_symlink(elsewhere_ / "prog", install_ / "link");
    // A signed program in a folder of a member's inside the install folder: never run as root.
    fs::create_directory(install_ / "member");
    fs::copy_file(install_ / "prog", install_ / "member" / "prog");
    fs::copy_file(install_ / "prog.sig", install_ / "member" / "prog.sig");
    // Program and signature stay intact and keep their owner; the folder's owner is what changes,
    // and that is enough for a refusal, since whoever owns a folder can swap the files in it.
    ASSERT_EQ(::chown((install_ / "member").c_str(), 65534, 65534), 0);
    struct Case {
        fs::path prog;
        std::string why;
    } cases[] = {
        {elsewhere_ / "prog", "is outside the install folder"},
        {install_ / "link", "cannot open the program"},
        {install_ / "tampered", "fails verification"},
        {install_ / "unsigned", "fails verification"},
        {install_ / "member" / "prog", "may be changed by others than root"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.prog);
        auto out = out_ / "never";
        // Each case rewrites the same record with a program of its own and makes it due again.
        write_record(u"job", timed(c.prog, out, "", static_cast<std::uint32_t>(clock_)));
        Scheduler s(options());
        s.run_due();
        EXPECT_TRUE(s.wait_started().empty());
        EXPECT_FALSE(fs::exists(out));
        EXPECT_NE(log().find("task \"job\" refused: "), std::string::npos) << log();
        EXPECT_NE(log().find(c.why), std::string::npos) << log();
    }
}

TEST_F(SchedulerTest, AfterBootTaskRunsOnlyAfterANewBootId) {
    auto out = out_ / "boot";
    // A task of type 1 needs neither NextRun nor DefaultFreq: a change of boot id is what makes it
    // due.
    write_record(u"restart", {{u"TaskType", {REG_BINARY, number(1)}},
                              {u"TaskTrigger", program(install_ / "prog")},
                              {u"TaskParams", {REG_BINARY, text(out.string() + " ran")}}});
    // Each call makes a new Scheduler, so whatever is remembered about the last boot has to
    // outlive the object, as it must across a restart of the daemon.
    auto runs = [&](const std::string& boot) {
        Scheduler s(options(boot));
        s.run_due();
        return s.wait_started().size();
    };
    EXPECT_EQ(runs("boot-1"), 0u);  // made in this boot
    EXPECT_EQ(runs("boot-1"), 0u);
    EXPECT_FALSE(fs::exists(out));
    // The id differs from the one remembered, so the task runs and the new id takes the old one's
    // place; the next call with "boot-2" therefore starts nothing.
    EXPECT_EQ(runs("boot-2"), 1u);
    EXPECT_EQ(halvo::testing::read_file(out), "ran\n");
    EXPECT_EQ(runs("boot-2"), 0u);  // once per boot
    EXPECT_EQ(runs("boot-3"), 1u);
}

TEST_F(SchedulerTest, MalformedRecordsAreRefusedWithTheReason) {
    // A record that would run as it stands. Each case spoils one value of a copy, so the reason
    // logged can be put down to that value.
    auto good = timed(install_ / "prog", out_ / "never", "", static_cast<std::uint32_t>(clock_));
    std::string damaged = good[u"TaskTrigger"].data;
    // One flipped bit inside the block must be noticed, not decoded into a slightly different
    // path.
    damaged[40] ^= 1;
    std::uint32_t three = 3;
    // The reasons follow the checks on a value: present, protected, undamaged, of the right inner
    // type (1 is REG_SZ, 4 is REG_DWORD), then within range. The plain REG_DWORD 3 is refused
    // although 3 is a good task type, because it is not protected.
    struct Case {
        std::u16string value;
        std::optional<Value> stored;  // none: missing
        std::string why;
    } cases[] = {
        {u"TaskType", Value{REG_DWORD, std::string(reinterpret_cast<char*>(&three), 4)},
         "value \"TaskType\" is not a protected value"},
        {u"TaskType", Value{REG_BINARY, number(0)}, "value \"TaskType\" is 0"},
        {u"TaskType", Value{REG_BINARY, text("3")}, "value \"TaskType\" holds type 1 where 4 belongs"},
        {u"TaskTrigger", Value{REG_BINARY, damaged}, "value \"TaskTrigger\" is damaged"},
        {u"TaskTrigger", Value{REG_BINARY, text(std::string(1040, 'a'))}, "value \"TaskTrigger\" is 1040 characters"},
        {u"NextRun", std::nullopt, "value \"NextRun\" is missing"},
    };
    int i = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = good;
        if (c.stored) r[c.value] = *c.stored;
        else r.erase(c.value);
        // The log grows over the cases, so each record has its own name, bad0, bad1 and so on,
        // which ties the message searched for to its case.
        std::u16string name = u"bad" + host::text::to_utf16(std::to_string(i++));
        write_record(name, r);
        Scheduler s(options());
        s.run_due();
        EXPECT_TRUE(s.wait_started().empty());
        EXPECT_NE(log().find("task \"" + host::text::to_utf8(name) + "\" refused: the record is malformed: " + c.why),
                  std::string::npos)
            << log();
        // The record is removed so that the next case's scheduler finds just its own.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::u16string(host::platform::kSchedulerKey) + u"\\" + name).c_str());
    }
    EXPECT_FALSE(fs::exists(out_ / "never"));
}

// The shipped daemon: a record due in a second makes it run the program, which claims
// none of the daemon's service names.
class SchedulerDaemonTest : public platform_fixture::PlatformFixture {};

TEST_F(SchedulerDaemonTest, TaskDueInASecondRuns) {
    if (geteuid() != 0) GTEST_SKIP() << "runs programs as root: needs root";
    TempDir install("halvo-sched-install"), out_dir("halvo-sched-out");
    auto prog = halvo::testing::test_binary_dir() / "sched_test_prog";
    fs::copy_file(prog, install / "prog");
    fs::copy_file(prog.string() + ".sig", install / "prog.sig");
    // The daemon takes its install folder from the environment it starts with.
    std::string staging = getenv("HALVO_INSTALL");
    halvo::testing::set_env("HALVO_INSTALL", install.path().c_str());
    start_broker();
    start_platform();
    // The daemon has its copy of the environment by now, so the old value can go back for whatever
    // this process starts next.
    halvo::testing::set_env("HALVO_INSTALL", staging.c_str());
    auto out = out_dir / "args";
    // The daemon goes by the real clock, so the due time has to be taken from it too, not from a
    // fixed number.
    auto now = static_cast<std::uint32_t>(std::time(nullptr));
    write_record(u"job", {{u"TaskType", {REG_BINARY, number(3)}},
                          {u"TaskTrigger", {REG_BINARY, text(host::text::to_utf8(
                                                            *host::trust::system_path_from_linux(install / "prog")))}},
                          {u"TaskParams", {REG_BINARY, text(out.string() + " \"a; b\"")}},
                          {u"NextRun", {REG_BINARY, number(now + 1)}},
                          {u"DefaultFreq", {REG_BINARY, number(0)}}});
    // The file appearing is the sign that the task ran; the daemon's own output is shown if it
    // does not within 20 seconds.
    EXPECT_TRUE(halvo::testing::eventually([&] { return fs::exists(out); }, 20s, 50ms)) << platform_->stderr_so_far();
    EXPECT_EQ(halvo::testing::read_file(out), "a; b\n");
    auto result = stop_platform();
    EXPECT_NE(result.err.find("task \"job\" started"), std::string::npos) << result.err;
}

}  // namespace scheduler_test
