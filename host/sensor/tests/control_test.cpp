// The library's export and control operations that need no kernel sensor.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "host/loader/loader.h"
#include "host/path/drives.h"
#include "host/sensor/stealth.h"
#include "host/sensor/engine.h"
#include "host/sensor/episode_limiter.h"
#include "host/sensor/pyx_control.h"
#include "host/sensor/state.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace control_test {

struct Library {
    HMODULE module = host::loader::load_library(halvo::testing::staging_install_dir() / "libvyrpyxa.so").module;
    PyxGetInterfaceFn get =
        module ? reinterpret_cast<PyxGetInterfaceFn>(GetProcAddress(module, "NotComDllGetInterface")) : nullptr;
    ~Library() {
        if (module) FreeLibrary(module);
    }
    IPyxControl* control() {
        void* f = nullptr;
        if (!get || get("PyxControl5", &f) != 0) return nullptr;
        auto* factory = static_cast<IPyxControlFactory*>(f);
        GUID product = host::win::make_guid("5A1F2B3C-0D4E-4F50-8A61-7B8C9DAEBFC0");
        IPyxControl* c = nullptr;
        factory->CreateControl(&c, &product, nullptr);
        factory->Release();
        return c;
    }
};

class NullReporter final : public PyxEventReporter {
public:
    void ReportEventW(IPyxEvent*) override {}
    void AskPointProduct(IPyxEvent*, DWORD* answer, BYTE*) override { *answer = 0; }
};

TEST(SensorLibrary, HandsOutEveryControlVersionAndNothingElse) {
    Library lib;
    ASSERT_TRUE(lib.get);
    for (const char* name : {"PyxControl5", "PyxControl4", "PyxControl3", "PyxControl2", "PyxControl"}) {
        void* f = nullptr;
        ASSERT_EQ(lib.get(name, &f), 0u) << name;
        auto* factory = static_cast<IPyxControlFactory*>(f);
        IPyxControl* c = nullptr;
        GUID product{};
        int reserved = 0;
        EXPECT_EQ(factory->CreateControl(&c, &product, &reserved), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(factory->CreateControl(nullptr, &product, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        ASSERT_EQ(factory->CreateControl(&c, &product, nullptr), 0u);
        c->Release();
        factory->Release();
    }
    void* untouched = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(lib.get("PyxControl6", &untouched), static_cast<DWORD>(E_NOINTERFACE));
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(lib.get(nullptr, &untouched), static_cast<DWORD>(E_INVALIDARG));
    EXPECT_EQ(lib.get("PyxControl", nullptr), static_cast<DWORD>(E_INVALIDARG));
}

TEST(SensorLibrary, ControlRefusesBadArguments) {
    Library lib;
    IPyxControl* c = lib.control();
    ASSERT_TRUE(c);
    NullReporter reporter;
    int not_a_builder[2] = {};
    EXPECT_EQ(c->StartEventReporting(&reporter, not_a_builder), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(c->StartEventReporting(nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(c->StopEventReporting(), static_cast<DWORD>(ERROR_NOT_READY));
    IPyxReportEventBuilder* b = nullptr;
    ASSERT_EQ(c->GetReportEventBuilder(&b), 0u);
    EXPECT_EQ(b->SetReporterThreadCount(0, 4), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(b->SetReporterThreadCount(257, 4), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(b->SetReporterThreadCount(2, 4), 0u);
    b->Release();
    EXPECT_EQ(c->AddPolicy(nullptr, 3), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(c->AddPolicy("<x/>", 4), static_cast<DWORD>(ERROR_INVALID_DATA));
    GUID unknown = host::win::make_guid("00000000-0000-0000-0000-00000000BEEF");
    EXPECT_EQ(c->DeletePolicy(&unknown, 0), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_EQ(c->EnableRuleGroup(&unknown, u"G", TRUE), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_EQ(c->SetAnswerTimeout(0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(c->AddIgnoreMark(-1, PYX_IGNORE_OPENS), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(c->AddIgnoreMark(0, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(c->AddIgnoreMark(0, 0x8), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(c->ExemptProcess(0, TRUE), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    PyxStatistics small{};
    small.size = 8;
    EXPECT_EQ(c->GetStatistics(&small), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    PyxStatistics s{};
    s.size = sizeof s;
    EXPECT_EQ(c->GetStatistics(&s), 0u);
    EXPECT_EQ(s.events, 0u);
    c->Release();
}

TEST(SensorLibrary, ProcessStatesBelongToTheProcess) {
    Library lib;
    IPyxControl* c = lib.control();
    ASSERT_TRUE(c);
    const char16_t name[] = u"TRUSTED_INSTALLER_PROCESS";
    DWORD self = static_cast<DWORD>(::getpid());
    ULONGLONG v = 99;
    EXPECT_EQ(c->GetProcessState(self, name, 25, &v), 0u);
    EXPECT_EQ(v, 0u);  // never set
    EXPECT_EQ(c->SetProcessState(self, name, 25, 3), 0u);
    EXPECT_EQ(c->GetProcessState(self, name, 25, &v), 0u);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(c->GetProcessState(self, name, 9, &v), 0u);  // "TRUSTED_I" is another name
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(c->SetProcessState(self, name, 65, 1), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(c->SetProcessState(self, nullptr, 25, 1), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // A process that ended takes its states with it.
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    EXPECT_EQ(c->SetProcessState(static_cast<DWORD>(child), name, 25, 1), 0u);
    EXPECT_EQ(c->GetProcessState(static_cast<DWORD>(child), name, 25, &v), 0u);
    EXPECT_EQ(v, 1u);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(c->GetProcessState(static_cast<DWORD>(child), name, 25, &v), 0u);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(c->SetProcessState(static_cast<DWORD>(child), name, 25, 1), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    c->SetProcessState(self, name, 25, 0);
    c->Release();
}

// A fork read after the child ended (a double fork under load) keeps the child as gone,
// so its own child still takes the states.
TEST(SensorProcessTable, AForkReadAfterTheChildEndedStillPassesTheStatesOn) {
    host::sensor::ProcessTable table;
    table.add_reader(1);  // an engine reads events: gone processes keep their states
    int hold[2], told[2];
    ASSERT_EQ(::pipe(hold), 0);
    ASSERT_EQ(::pipe(told), 0);
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        const pid_t last = ::fork();
        if (last == 0) {
            ::close(hold[1]);
            char b;
            (void)!::read(hold[0], &b, 1);  // until the test closes its end
            ::_exit(0);
        }
        (void)!::write(told[1], &last, sizeof last);
        ::_exit(0);
    }
    ::close(hold[0]);
    ::close(told[1]);
    pid_t last = 0;
    const bool got = ::read(told[0], &last, sizeof last) == sizeof last;
    ::close(told[0]);
    ::waitpid(middle, nullptr, 0);  // gone before its fork is read
    const pid_t self = ::getpid();
    EXPECT_EQ(table.set_state(self, u"WATCHED", 1), 0u);
    EXPECT_TRUE(table.inherit(middle, self));
    EXPECT_TRUE(got && table.inherit(last, middle));
    EXPECT_EQ(table.states_of(last)[u"WATCHED"], 1u);
    ::close(hold[1]);  // the last one ends
}

// Further value 4 carries the event's access bits: the reputation provider routes
// forwarded events by them (an exit must read as "process destroyed", never as a size).
// Values 1 and 2, the target's device and inode, are file keys to the reputation engine,
// which addresses the name cache by them: never one of its 32-bit keys (a bare device or
// inode number named another file's entry there). An open gives none, so the engine
// addresses its file by path, as the service's queries of the same scan do.
TEST(SensorEvent, FurtherValuesAreTheAccessBitsAndFileKeysNoCacheKeyMatches) {
    using K = host::sensor::Event::Kind;
    const std::pair<K, ULONGLONG> cases[] = {{K::Exit, 0x800},
                                             {K::Exec, kPyxAccessProcessCreate},
                                             {K::Open, kPyxAccessExecute},
                                             {K::CloseWrite, kPyxAccessCleanup}};
    for (const auto& [kind, bits] : cases) {
        const int fd = kind == K::Exit ? -1 : ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        auto* ev = new host::sensor::Event(kind, fd, ::getpid(), -1, 7);
        ev->prepare(u"");
        if (fd >= 0) ASSERT_TRUE(ev->file_stat()) << static_cast<int>(kind);
        EXPECT_EQ(ev->GetValue(4), bits) << static_cast<int>(kind);
        EXPECT_EQ(ev->GetValue(4), ev->GetAccessMask());
        const struct stat* st = ev->file_stat();
        if (st && kind != K::Open) {
            EXPECT_EQ(ev->GetValue(1), kSensorFileKey | st->st_dev) << static_cast<int>(kind);
            EXPECT_EQ(ev->GetValue(2), kSensorFileKey | st->st_ino) << static_cast<int>(kind);
            EXPECT_GT(ev->GetValue(1), 0xFFFFFFFFull);  // outside the name cache's keys
        } else {
            EXPECT_EQ(ev->GetValue(1), 0u);
            EXPECT_EQ(ev->GetValue(2), 0u);
        }
        ev->Release();  // closes the descriptor
    }
}

// A closed-after-writing file is written again before its event is judged: the event
// carries the size the reading thread saw with the event (one statx per event), not the
// later one; without what the reader took, the event asks for it itself.
TEST(SensorEvent, CarriesTheFileAsItsEventWasRead) {
    const std::string path = ::testing::TempDir() + "sensor_event_size_" + std::to_string(::getpid());
    for (const bool taken : {true, false}) {
        {
            std::ofstream(path, std::ios::trunc) << "12345";
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct statx sx {};
        ASSERT_EQ(::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MNT_ID, &sx), 0);
        auto* ev = new host::sensor::Event(host::sensor::Event::Kind::CloseWrite, fd, ::getpid(), -1, 7);
        if (taken) ev->set_file(sx);
        {
            std::ofstream(path, std::ios::app) << "6789";
        }
        ev->prepare(u"");
        ASSERT_TRUE(ev->file_stat()) << taken;
        EXPECT_EQ(ev->target_object().size, taken ? 5u : 9u) << taken;
        EXPECT_EQ(ev->GetValue(2), kSensorFileKey | sx.stx_ino) << taken;
        ev->Release();
    }
    ::unlink(path.c_str());
}

// The event's further rules: walked in order, and a pointer not from the event ends the walk.
TEST(SensorEvent, WalksRelatedRules) {
    auto* ev = new host::sensor::Event(host::sensor::Event::Kind::Exit, -1, 1, -1, 7);
    GUID kind = host::win::make_guid("E179F170-519B-469D-AF72-BF56E2B1EED7");
    GUID a = host::win::make_guid("00000000-0000-0000-0000-00000000000A");
    GUID b = host::win::make_guid("00000000-0000-0000-0000-00000000000B");
    ev->set_rules(a, {{sizeof(PyxRelatedRule), 0, kind, a}, {sizeof(PyxRelatedRule), 0, kind, b}});
    EXPECT_EQ(ev->GetRelatedCount(), 2u);
    const PyxRelatedRule* r = ev->NextRelated(nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rule_id, a);
    EXPECT_EQ(r->kind, kind);
    r = ev->NextRelated(r);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rule_id, b);
    EXPECT_EQ(ev->NextRelated(r), nullptr);
    PyxRelatedRule foreign{};
    EXPECT_EQ(ev->NextRelated(&foreign), nullptr);
    EXPECT_EQ(ev->GetObjectType(), static_cast<DWORD>(PYX_OBJECT_PROCESS));
    EXPECT_EQ(ev->GetAccessMask(), kPyxAccessProcessTerminate);
    EXPECT_FALSE(ev->IsBlocking());
    EXPECT_EQ(ev->GetObjectDescriptor(), -1);
    LPCWSTR text = u"x";
    DWORD length = 5;
    EXPECT_EQ(ev->GetCommandLine(&text, &length), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(ev->GetIdentity(), 7u);
    ev->Release();
}

TEST(SensorLogLimit, OneLinePerIntervalTellingHowManyWereHeldBack) {
    host::sensor::EpisodeLimiter limiter(std::chrono::seconds(60));
    const auto t0 = host::sensor::EpisodeLimiter::clock::time_point{} + std::chrono::hours(1);
    std::uint64_t held = 99;
    EXPECT_TRUE(limiter.due(held, t0));
    EXPECT_EQ(held, 0u);
    EXPECT_FALSE(limiter.due(held, t0 + std::chrono::seconds(1)));
    EXPECT_FALSE(limiter.due(held, t0 + std::chrono::seconds(59)));
    EXPECT_TRUE(limiter.due(held, t0 + std::chrono::seconds(60)));
    EXPECT_EQ(held, 2u);
    EXPECT_TRUE(limiter.due(held, t0 + std::chrono::seconds(200)));
    EXPECT_EQ(held, 0u);
}

// The write event's stealth access acts on names in users' folders with root's rights: a
// link a user put in a parent folder never leads it to another file, for a read, a write,
// a creation or a deletion; the same names reached through no link work.
TEST(RootStealthIo, ALinkInAParentFolderLeadsItNowhere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the fault is root's rights following the link";
    namespace fs = std::filesystem;
    halvo::testing::TempDir dir("halvo-stealth-link");
    const fs::path roots = dir.path() / "roots";
    fs::create_directory(roots);
    halvo::testing::write_file(roots / "victim", "root's own");
    fs::create_directory_symlink(roots, dir.path() / "user");  // planted by a user
    const auto win = [](const fs::path& p) {
        std::error_code ec;
        return host::path::to_windows(host::LinuxPath(p.string()), ec).str();
    };
    host::sensor::EventStealthIo io(-1, u"");
    struct Case {
        const char* name;
        DWORD access, disposition;
        const char* file;
    };
    constexpr DWORD kRead = 0x80000000u, kWrite = 0x40000000u, kOpen = 1, kCreate = 2, kOverwrite = 4;
    for (const Case& c : {Case{"read", kRead, kOpen, "victim"}, Case{"overwrite", kWrite, kOverwrite, "victim"},
                          Case{"create", kWrite, kCreate, "planted"}}) {
        SCOPED_TRACE(c.name);
        ULONGLONG h = 0;
        EXPECT_NE(io.StealthCreate(win(dir.path() / "user" / c.file).c_str(), c.access, 7, c.disposition, 0, &h), 0u);
    }
    DWORD status = 0;
    EXPECT_NE(io.StealthDelete(win(dir.path() / "user" / "victim").c_str(), &status), 0u);
    EXPECT_EQ(halvo::testing::read_file(roots / "victim"), "root's own");
    EXPECT_FALSE(fs::exists(roots / "planted"));

    ULONGLONG h = 0;
    ASSERT_EQ(io.StealthCreate(win(roots / "victim").c_str(), kRead, 7, kOpen, 0, &h), 0u);
    EXPECT_EQ(io.StealthClose(h, &status), 0u);
    EXPECT_EQ(io.StealthDelete(win(roots / "victim").c_str(), &status), 0u);
    EXPECT_FALSE(fs::exists(roots / "victim"));
}

}  // namespace control_test

// Without HALVO_SENSOR_ROOTS, the folders a run recorded in the root's data folder are
// watched; a record anybody else could have written, or a link, counts as none, and then
// "/" and the disks are (as without a record).
TEST(SensorWatchedRoots, TheRunsRecordStandsInForTheVariableWhenItIsRootsAlone) {
    halvo::testing::PrivateRoot root;
    const std::filesystem::path record = root.data() / "sensor-roots";
    const struct {
        const char* name;
        const char* text;
        std::filesystem::perms mode;
        bool link;
        std::vector<std::string> watched;  // empty: the default, from "/"
    } cases[] = {
        {"recorded", "/mnt/a:/mnt/b\n", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
         false, {"/mnt/a", "/mnt/b"}},
        {"writable by others", "/mnt/a\n", std::filesystem::perms::all, false, {}},
        {"a link", "/mnt/a\n", std::filesystem::perms::owner_read, true, {}},
        {"empty", "\n", std::filesystem::perms::owner_read, false, {}},
    };
    halvo::testing::set_env("HALVO_SENSOR_ROOTS", std::nullopt);  // the private root puts it back
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(record);
        const std::filesystem::path file = c.link ? root.root() / "elsewhere" : record;
        halvo::testing::write_file(file, c.text);
        std::filesystem::permissions(file, c.mode);
        if (c.link) std::filesystem::create_symlink(file, record);
        const auto watched = host::sensor::watched_roots();
        if (c.watched.empty()) {
            ASSERT_FALSE(watched.empty());
            EXPECT_EQ(watched.front(), "/");
        } else {
            EXPECT_EQ(watched, c.watched);
        }
    }
    // The variable, when set, decides.
    halvo::testing::set_env("HALVO_SENSOR_ROOTS", "/mnt/c");
    std::filesystem::remove(record);
    halvo::testing::write_file(record, "/mnt/a\n");
    std::filesystem::permissions(record, std::filesystem::perms::owner_read);
    EXPECT_EQ(host::sensor::watched_roots(), std::vector<std::string>{"/mnt/c"});
}
