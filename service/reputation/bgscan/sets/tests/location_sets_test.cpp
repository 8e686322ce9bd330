// The location and history sets against a registry and folders the tests fill.
#include <set>

#include "reputation/utils/tests/lnk_builder.h"
#include "host/os/system.h"
#include "host/paths/shell.h"
#include "reputation/utils/qv_registry.h"
#include "service/Utils/process_modules.h"
#include "service/reputation/bgscan/sets/history_readers.h"
#include "service/reputation/bgscan/sets/tests/sets_test_support.h"

namespace sets_test {

namespace {

const std::u16string kCurrentVersion = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

// Stands in for the system: no common folders, a depth limit of 8 and a breadth limit of 300.
// for_each_module stays empty, and calling it would throw.
rvn::SetSources sources(std::vector<std::u16string> desktops = {}, std::vector<std::u16string> startups = {}) {
    rvn::SetSources s;
    s.common_folder = [](const GUID&) { return std::u16string(); };
    // The lists are captured by copy because the lambda outlives this call. An id other than the
    // desktop's gets the start-up list.
    s.users_folder = [desktops, startups](const GUID& id) {
        return id == FOLDERID_Desktop ? desktops : startups;
    };
    s.walk_limits = [] { return std::pair<int, int>(8, 300); };
    return s;
}

// Drops order and duplicates, so a test that cares about either must check the vector as well.
std::set<std::u16string> as_set(const std::vector<std::u16string>& v) { return {v.begin(), v.end()}; }

// Little-endian bytes of a FILETIME at `offset` of `size` bytes.
std::vector<std::uint8_t> user_assist_data(std::size_t size, std::size_t offset, std::uint64_t filetime) {
    // The rest of the record stays zero. `offset` + 8 must not exceed `size`, as the copy below
    // does no check.
    std::vector<std::uint8_t> d(size, 0);
    std::memcpy(d.data() + offset, &filetime, 8);
    return d;
}
// FILETIME counts 100 ns steps from 1601, and 11644473600 is the number of seconds from then to
// 1970. Unix time 0 becomes 116444736000000000.
std::uint64_t filetime_of_unix(std::int64_t seconds) { return std::uint64_t(seconds + 11644473600ll) * 10000000ull; }

// ROT13 is its own inverse, so the function that decodes the names can also encode them for the
// test.
std::u16string rot13_of(std::u16string s) {
    rvn::rot13(s);
    return s;
}

}  // namespace

// Three of the four files count: app.EXE shows that the extension's case doesn't matter, and
// notes.txt must be left out.
TEST(BgscanLocationSets, ProgramFoldersYieldEachProgramOnce) {
    Root r;
    fs::path opt = r.files / "opt", common = opt / "common";
    write_file(opt / "App" / "app.EXE", "x");
    write_file(opt / "App" / "notes.txt", "x");
    // With no extension in its name, this file can count by its ELF content alone.
    copy_elf(opt / "Tool" / "tool");
    write_file(common / "shared.dll", "x");
    set_text(HKEY_LOCAL_MACHINE, kCurrentVersion, u"ProgramFilesDir", win(opt));
    set_text(HKEY_LOCAL_MACHINE, kCurrentVersion, u"CommonFilesDir", win(common));
    Sink sink;
    // An age threshold of 0 sets no limit, so the files' times play no part.
    rvn::ProgramFiles set(sources(), 0);
    EXPECT_TRUE(set.populate(sink));
    // The common folder lies inside the program folder: walked twice, accepted once.
    EXPECT_EQ(sink.accepted().size(), 3u);
    EXPECT_EQ(as_set(sink.accepted()),
              (std::set<std::u16string>{win(opt / "App" / "app.EXE"), win(opt / "Tool" / "tool"), win(common / "shared.dll")}));
}

// One value is set beforehand and the other is missing, so a single call shows both outcomes:
// "C:\kept" survives and "C:\opt" is filled in.
TEST(BgscanLocationSets, ProgramFolderValuesAreWrittenWhenAbsent) {
    Root r;
    set_text(HKEY_LOCAL_MACHINE, kCurrentVersion, u"CommonFilesDir", u"C:\\kept");
    rvn::ensure_program_folder_values();
    HKEY key = create_key(HKEY_LOCAL_MACHINE, kCurrentVersion);
    Rvn::CQvRegValue v;
    EXPECT_EQ(std::u16string(v.query_or_null(key, u"ProgramFilesDir")), u"C:\\opt");
    EXPECT_EQ(std::u16string(v.query_or_null(key, u"CommonFilesDir")), u"C:\\kept");
    RegCloseKey(key);
}

// Five programs are there to find, but the sink cancels after one: the walk must offer no second
// path and must report false.
TEST(BgscanLocationSets, DesktopWalkStopsWhenCancelled) {
    Root r;
    fs::path desk = r.files / "Desktop";
    for (int i = 0; i < 5; ++i) write_file(desk / ("p" + std::to_string(i) + ".exe"), "x");
    Sink sink;
    sink.cancel_after = 1;
    rvn::DesktopFiles set(sources({win(desk)}), 1234, 0);
    EXPECT_FALSE(set.populate(sink));
    EXPECT_EQ(sink.offered.size(), 1u);
}

TEST(BgscanLocationSets, StartupEntriesAndFolders) {
    Root r;
    // The last number of this SID form is the Unix uid, here 4102.
    const std::u16string bob = u"S-1-22-1-4102";
    r.add_profile(bob, u"C:\\home\\bob");
    fs::path startup = r.files / "autostart";
    lnk_builder::Link link;
    // The test creates no such file; an .exe target is resolved by its name.
    link.base_path = "C:\\Apps\\linked.exe";
    auto bytes = lnk_builder::build(link);
    write_file(startup / "linked.lnk", std::string(bytes.begin(), bytes.end()));
    fs::path deep = startup;
    // Builds one chain, d1\d2\...\d9, with a program on each level named after its depth, so the
    // depth limit shows in which names are found.
    for (int d = 1; d <= 9; ++d) {
        deep /= "d" + std::to_string(d);
        write_file(deep / ("at" + std::to_string(d) + ".exe"), "x");
    }
    const std::u16string run = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    set_text(HKEY_LOCAL_MACHINE, run, u"quoted", u"\"C:\\Program Files\\Vendor\\Agent.EXE\" -min");
    // Adding "Once" gives the RunOnce key. The command differs from the one above in letter case
    // alone, so the two must count as one entry.
    set_text(HKEY_LOCAL_MACHINE, run + u"Once", u"again", u"\"C:\\PROGRAM FILES\\Vendor\\Agent.EXE\" -min");
    // Without quotes the program ends at the first space, which drops "--quiet".
    set_text(HKEY_LOCAL_MACHINE, run, u"plain", u"C:\\Tools\\daemon.exe --quiet");
    // Stored under Bob's SID, so %USERPROFILE% must become C:\home\bob.
    set_text(HKEY_USERS, bob + u"\\" + run, u"mine", u"%USERPROFILE%\\bin\\mine.exe", REG_EXPAND_SZ);

    // A shortcut in Carol's own start-up folder expands for Carol.
    const std::u16string carol = u"S-1-22-1-4103";
    fs::path carol_home = r.files / "carol";
    r.add_profile(carol, win(carol_home));
    lnk_builder::Link mine;
    // The variable sits inside the shortcut, so it can be expanded only after the link is read,
    // and the owner of the start-up folder has to be known by then.
    mine.base_path = "%USERPROFILE%\\tool.exe";
    auto carol_bytes = lnk_builder::build(mine);
    write_file(carol_home / "autostart" / "tool.lnk", std::string(carol_bytes.begin(), carol_bytes.end()));

    Sink sink;
    rvn::InvokedOnStartup set(sources({}, {win(startup), win(carol_home / "autostart")}), 1234);
    EXPECT_TRUE(set.populate(sink));
    auto got = as_set(sink.accepted());
    EXPECT_TRUE(got.count(u"C:\\Apps\\linked.exe"));
    // Commands keep their case (it names the file here); one entry per command whatever its case.
    EXPECT_TRUE(got.count(u"C:\\Program Files\\Vendor\\Agent.EXE"));
    EXPECT_TRUE(got.count(u"C:\\Tools\\daemon.exe"));
    EXPECT_TRUE(got.count(u"C:\\home\\bob\\bin\\mine.exe"));  // the user's profile, not the service's
    EXPECT_TRUE(got.count(win(carol_home) + u"\\tool.exe"));
    // `deep` ends at d9 after the loop, so its parent is d8, the last level within the limit.
    EXPECT_TRUE(got.count(win(deep.parent_path() / "at8.exe")));
    EXPECT_FALSE(got.count(win(deep / "at9.exe")));  // deeper than 8 levels
    std::size_t agents = 0;
    for (auto& p : sink.offered) agents += p == u"C:\\Program Files\\Vendor\\Agent.EXE";
    EXPECT_EQ(agents, 1u);
}

TEST(BgscanLocationSets, RunningProcessesIncludeThisProgram) {
    Root r;
    std::error_code ec;
    // The kernel's link gives this program's real path, turned into Windows form to match what the
    // callback receives.
    auto self = host::path::to_windows(host::LinuxPath(fs::read_symlink("/proc/self/exe")), ec).str();
    bool found = false;
    // The call returns an error code, so false means success. The callback returns false once the
    // path is found, as there is no need to go on.
    EXPECT_FALSE(halvo::for_each_process_module([&](const std::u16string& p) {
        found = found || p == self;
        return !found;
    }));
    EXPECT_TRUE(found);
}

// Each entry differs in record size or time, and the two runs differ only in the threshold, which
// separates the format rule from the age rule.
TEST(BgscanHistorySets, UserAssistRunHistory) {
    Root r;
    const std::u16string alice = u"S-1-22-1-4101";
    const std::u16string x64 = u"{6D809377-6AF0-444B-8957-A3773F02200E}";
    // Describes the GUID by Name alone, so its path comes from KnownFolderNameToPath, which reads
    // the ProgramFiles variable.
    set_text(HKEY_LOCAL_MACHINE,
             u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FolderDescriptions\\" + x64, u"Name",
             u"ProgramFilesX64");
    const std::u16string count =
        alice + u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\UserAssist\\{GUID-1}\\Count";
    const std::int64_t threshold = 1700000000;
    auto put = [&](const std::u16string& name, const std::vector<std::uint8_t>& data) {
        // Value names in this key are stored in ROT13, so the readable name is encoded first.
        set_bytes(HKEY_USERS, count, rot13_of(name).c_str(), REG_BINARY, data.data(), data.size());
    };
    // Two record layouts are accepted: 72 bytes with the time at 60, and 16 bytes with the time at
    // 8. This one is 10 seconds newer than the threshold.
    put(x64 + u"\\Vendor\\recent.exe", user_assist_data(72, 60, filetime_of_unix(threshold + 10)));
    put(u"C:\\Apps\\old.exe", user_assist_data(16, 8, filetime_of_unix(threshold - 10)));
    // A time of zero fails a real threshold but passes when there is none.
    put(u"C:\\Apps\\never.exe", user_assist_data(16, 8, 0));
    // Its time is new enough, but 24 bytes match neither layout, so it must be missing from both
    // results.
    put(u"C:\\Apps\\odd.exe", user_assist_data(24, 8, filetime_of_unix(threshold + 10)));

    Sink with_threshold;
    rvn::AppHistoryInStartMenu recent(threshold);
    EXPECT_TRUE(recent.populate(with_threshold));
    // Read from the environment as the code does, so the test holds whatever the variable is set
    // to.
    std::u16string program_files = host::os::environment_variable(u"ProgramFiles").value_or(u"");
    EXPECT_EQ(with_threshold.offered, std::vector<std::u16string>{program_files + u"\\Vendor\\recent.exe"});

    Sink all;
    // With threshold 0, the old and the never-run entries come back, while the odd-sized one stays
    // out.
    rvn::AppHistoryInStartMenu any(0);
    EXPECT_TRUE(any.populate(all));
    EXPECT_EQ(as_set(all.offered), (std::set<std::u16string>{program_files + u"\\Vendor\\recent.exe",
                                                             u"C:\\Apps\\old.exe", u"C:\\Apps\\never.exe"}));
}

// Three extensions have a program, but just two may be looked up: txt occurs for both users, and
// odt belongs to a document without a shortcut.
TEST(BgscanHistorySets, DocumentHistoryLooksEachExtensionUpOnce) {
    Root r;
    halvo::testing::TempDir homes;
    const std::u16string alice = u"S-1-22-1-4101", bob = u"S-1-22-1-4102";
    r.add_profile(alice, win(homes / "alice"));
    r.add_profile(bob, win(homes / "bob"));
    // A null value name writes the key's default value, where ResolveAssociation reads the
    // command; the program ends at the space before %1.
    set_text(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.txt\\shell\\open\\command", nullptr, u"C:\\Apps\\edit.exe %1");
    set_text(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.pdf\\shell\\open\\command", nullptr, u"C:\\Apps\\view.exe %1");
    set_text(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.odt\\shell\\open\\command", nullptr, u"C:\\Apps\\word.exe %1");
    const std::u16string explorer = u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer";
    // Four leading bytes, then the name in little-endian UTF-16, then two zero code units.
    auto pidl = [](const std::u16string& name) {
        std::vector<std::uint8_t> d = {0x14, 0x00, 0x1F, 0x50};
        for (char16_t c : name) d.push_back(c & 0xFF), d.push_back(c >> 8);
        d.push_back(0), d.push_back(0), d.push_back(0), d.push_back(0);
        return d;
    };
    // Both users opened the same file name, so a lookup per user would offer edit.exe twice.
    for (auto& user : {alice, bob}) {
        auto d = pidl(u"letter.txt");
        set_bytes(HKEY_USERS, user + explorer + u"\\ComDlg32\\OpenSavePidlMRU\\*", u"0", REG_BINARY, d.data(), d.size());
    }
    // A name without a dot has no extension and must add nothing to the set.
    auto no_dot = pidl(u"README");
    set_bytes(HKEY_USERS, bob + explorer + u"\\ComDlg32\\OpenSavePidlMRU\\*", u"1", REG_BINARY, no_dot.data(),
              no_dot.size());
    // Bob's recent documents: report.pdf has its shortcut, the older plan.odt has none.
    auto doc = [](const std::u16string& name) {
        std::vector<std::uint8_t> d;
        for (char16_t c : name) d.push_back(c & 0xFF), d.push_back(c >> 8);
        d.push_back(0), d.push_back(0);
        return d;
    };
    // Lists the value names from newest to oldest and ends with 0xFFFFFFFF: report.pdf is 0 and
    // plan.odt is 1.
    const std::uint32_t mru[] = {0, 1, 0xFFFFFFFFu};
    set_bytes(HKEY_USERS, bob + explorer + u"\\RecentDocs", u"MRUListEx", REG_BINARY, mru, sizeof mru);
    auto d0 = doc(u"report.pdf"), d1 = doc(u"plan.odt");
    set_bytes(HKEY_USERS, bob + explorer + u"\\RecentDocs", u"0", REG_BINARY, d0.data(), d0.size());
    set_bytes(HKEY_USERS, bob + explorer + u"\\RecentDocs", u"1", REG_BINARY, d1.data(), d1.size());
    // "x" is no valid shortcut, so what counts here is that the file exists and how new it is, not
    // its target.
    write_file(homes / "bob" / "AppData/Roaming/Microsoft/Windows/Recent/report.pdf.lnk", "x");

    Sink sink;
    rvn::DocumentHistory set(1000000000);  // the shortcut written now is newer
    EXPECT_TRUE(set.populate(sink));
    EXPECT_EQ(set.extensions(), (std::set<std::u16string>{u"pdf", u"txt"}));
    // Comparing vectors checks the order too: the program for pdf comes before the one for txt,
    // and each appears once.
    EXPECT_EQ(sink.offered, (std::vector<std::u16string>{u"C:\\Apps\\view.exe", u"C:\\Apps\\edit.exe"}));
}

}  // namespace sets_test
