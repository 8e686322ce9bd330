// The PE set: what a found path resolves to, what it brings along (sibling and imported
// DLLs), and that a scan accepts each file once.
#include <algorithm>
#include <fstream>
#include <thread>

#include "host/os/system.h"
#include "host/process/impersonation.h"
#include "reputation/utils/tests/lnk_builder.h"
#include "service/reputation/bgscan/sets/tests/sets_test_support.h"

namespace sets_test {

namespace {

std::string bytes_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The 64-bit fixture program, with its import of FixUtil.DLL renamed (same length).
std::string program_importing(const std::string& util_name) {
    std::string image = read_all(fs::path(RVN_PE_FIXTURE_DIR) / "pe64.exe");
    EXPECT_EQ(util_name.size(), 11u);
    auto at = image.find("FIXUTIL.dll");
    EXPECT_NE(at, std::string::npos);
    image.replace(at, 11, util_name);
    return image;
}

bool contains(const std::vector<std::u16string>& v, const std::u16string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

TEST(BgscanPeSet, ResolvesToExecutables) {
    Root r;
    fs::path tools = r.files / "tools";
    std::u16string tools_w = win(tools);
    halvo::testing::set_env("SETS_TOOLS", std::string(tools_w.begin(), tools_w.end()).c_str());
    copy_elf(tools / "editor");
    copy_elf(tools / "elfprog");
    write_file(tools / "plain", "not a program");
    lnk_builder::Link to_tool;
    to_tool.base_path = "%SETS_TOOLS%\\Tool.exe";
    write_file(r.files / "tool.lnk", bytes_of(lnk_builder::build(to_tool)));
    lnk_builder::Link to_link = to_tool;
    to_link.base_path = std::string(tools_w.begin(), tools_w.end()) + "\\inner.lnk";
    write_file(r.files / "outer.lnk", bytes_of(lnk_builder::build(to_link)));
    write_file(r.files / "app.desktop", "[Desktop Entry]\nName=App\nExec=\"" + (tools / "elfprog").string() + "\" %U\n");
    write_file(r.files / "sh.desktop", "[Desktop Entry]\nExec=true --x\n");
    const std::u16string classes = u"SOFTWARE\\Classes\\";
    set_text(HKEY_LOCAL_MACHINE, classes + u".txt\\shell\\open\\command", nullptr, u"%SETS_TOOLS%\\editor %1");
    set_text(HKEY_LOCAL_MACHINE, classes + u".cmdx\\shell\\open\\command", nullptr, u"%1");
    set_text(HKEY_LOCAL_MACHINE, classes + u".doc", nullptr, u"DocFile");
    set_text(HKEY_LOCAL_MACHINE, classes + u"DocFile\\shell\\open\\command", nullptr,
             u"\"%SETS_TOOLS%\\Word Pad.exe\" /open \"%1\"");
    std::u16string files = win(r.files.path());
    std::u16string system_root = host::os::environment_variable(u"SystemRoot").value_or(u"");

    struct Case {
        std::u16string path;
        std::u16string resolved;  // empty: rejected
    };
    const Case cases[] = {
        {u"C:\\Apps\\TOOL.EXE", u"C:\\Apps\\TOOL.EXE"},
        {u"\\\\server\\share\\tool.exe", u""},
        {u"C:\\Apps\\toolexe", u""},
        {win(tools / "elfprog"), win(tools / "elfprog")},
        {win(tools / "plain"), u""},
        {files + u"\\tool.lnk", tools_w + u"\\Tool.exe"},
        {files + u"\\outer.lnk", u""},  // a shortcut to a shortcut is not followed twice
        {files + u"\\app.desktop", tools_w + u"\\elfprog"},
        {files + u"\\sh.desktop", win("/usr/bin/true")},
        {u"C:\\docs\\notes.txt", tools_w + u"\\editor"},
        {u"C:\\a.doc", tools_w + u"\\Word Pad.exe"},
        {u"C:\\x\\run.cmdx", system_root + u"\\System32\\cmd.exe"},
        {u"C:\\a.b", u""},  // a 6-character path goes to the association lookup, which fails
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        std::u16string p = c.path;
        bool ok = rvn::ResolveScannable(p, true, 0);
        EXPECT_EQ(ok, !c.resolved.empty());
        if (ok) EXPECT_EQ(p, c.resolved);
    }
    halvo::testing::set_env("SETS_TOOLS", std::nullopt);
}

TEST(BgscanPeSet, AcceptsEachPathOncePerScan) {
    Root r;
    auto dedup = std::make_shared<rvn::ScanDedup>();
    rvn::PeSet a(dedup), b(dedup);
    a.Add(u"C:\\one.exe", rvn::PeKind::direct);
    a.Add(u"C:\\one.exe", rvn::PeKind::direct);
    b.Add(u"C:\\one.exe", rvn::PeKind::direct);
    b.Add(u"C:\\two.exe", rvn::PeKind::direct);
    EXPECT_EQ(a.paths(), std::vector<std::u16string>{u"C:\\one.exe"});
    EXPECT_EQ(b.paths(), std::vector<std::u16string>{u"C:\\two.exe"});
}

// A file is one file whatever its names: a link, a path through a linked folder (as
// /lib is usr/lib) and a library's versioned names all hand out the file once, by its
// own path, for the provider opens no path with a link in it.
TEST(BgscanPeSet, SecondNamesOfAFileAreHandedOutOnceByItsOwnPath) {
    Root r;
    const fs::path lib = fs::canonical(r.files.path()) / "lib";
    copy_elf(lib / "prog");
    copy_elf(lib / "libz.so.1.2");
    fs::create_symlink("libz.so.1.2", lib / "libz.so.1");
    fs::create_symlink("libz.so.1", lib / "libz.so");
    fs::create_symlink("gone.so.1", lib / "gone.so");  // a link to nothing
    fs::create_directory_symlink(lib, lib.parent_path() / "liblink");
    copy_elf(lib.parent_path() / "other" / "tool");
    fs::create_symlink(lib / "prog", lib.parent_path() / "other" / "prog-link");

    Sink sink;
    for (const fs::path& p : {lib.parent_path() / "liblink" / "prog", lib / "prog", lib / "libz.so",
                              lib.parent_path() / "other" / "prog-link", lib.parent_path() / "other" / "tool"})
        sink.add_item_to_set(win(p), {});
    EXPECT_EQ(sink.accepted(), (std::vector<std::u16string>{win(lib / "libz.so.1.2"), win(lib / "prog"),
                                                            win(lib.parent_path() / "other" / "tool")}));
}

// Where a link leads the scan depends on whose scan it is. A user's scan follows the
// user's own links with the user's rights: a link into a folder only root may enter
// reaches nothing. The service's scan follows no link in any folder (users plant them),
// so a found name through a link is dropped and only a file's own path is taken.
TEST(RootBgscanPeSet, ALinkLeadsAScanOnlyWhereItsRequesterMay) {
    HALVO_REQUIRE_ROOT();
    Root r;
    const fs::path top = fs::canonical(r.files.path());
    fs::permissions(top, fs::perms(0755));
    const fs::path mine = top / "u" / "mine.exe";
    copy_elf(mine);
    fs::permissions(top / "u", fs::perms(0777));
    fs::create_symlink("mine.exe", top / "u" / "mylink.exe");
    copy_elf(top / "rootonly" / "evil.exe");
    fs::permissions(top / "rootonly", fs::perms(0700));
    fs::create_directory_symlink(top / "rootonly", top / "u" / "link");

    struct Case {
        const char* name;
        std::optional<host::process::Credentials> as;
    };
    const Case cases[] = {{"the service's scan", std::nullopt},
                          {"a user's scan", host::process::Credentials{65534, 65534, {}, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink;
        std::optional<host::process::ImpersonationScope> scope;
        if (c.as) scope.emplace(*c.as);
        ASSERT_TRUE(!scope || scope->active());
        for (const fs::path& p : {top / "u" / "link" / "evil.exe", top / "u" / "mylink.exe", mine})
            sink.add_item_to_set(win(p), {});
        scope.reset();
        EXPECT_EQ(sink.accepted(), std::vector<std::u16string>{win(mine)});
    }
}

// The sets of one scan enumerate on threads of their own, all reaching the scan's
// de-duplication sets and the process caches at once.
TEST(BgscanPeSet, SetsOfOneScanRunTogether) {
    Root r;
    set_text(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.txt\\shell\\open\\command", nullptr, u"C:\\Apps\\edit.exe %1");
    std::vector<std::u16string> finds;
    for (int f = 0; f < 8; ++f) {
        fs::path folder = r.files / ("app" + std::to_string(f));
        for (int i = 0; i < 4; ++i) write_file(folder / ("m" + std::to_string(i) + ".dll"), "x");
        write_file(folder / "app.exe", "x");
        finds.push_back(win(folder / "app.exe"));
        finds.push_back(u"C:\\docs\\n" + std::u16string(1, char16_t(u'a' + f)) + u".txt");
    }
    auto dedup = std::make_shared<rvn::ScanDedup>();
    std::vector<std::unique_ptr<Sink>> sinks;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) sinks.push_back(std::make_unique<Sink>(dedup));
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < finds.size(); ++i) sinks[t]->add_item_to_set(finds[(i + t * 3) % finds.size()], {});
        });
    for (auto& th : threads) th.join();
    std::vector<std::u16string> all;
    for (auto& s : sinks) all.insert(all.end(), s->accepted().begin(), s->accepted().end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());  // nothing twice
    EXPECT_EQ(all.size(), 8u * 5 + 1);  // programs, their DLLs, one editor
}

TEST(BgscanPeSet, SiblingDllsComeBeforeTheProgram) {
    Root r;
    fs::path app = r.files / "app";
    write_file(app / "app.exe", "x");
    write_file(app / "a.dll", "x");
    write_file(app / "B.DLL", "x");
    copy_elf(app / "libz.so.1");
    write_file(app / "readme.txt", "x");
    write_file(app / ".hidden.dll", "x");
    fs::create_directories(app / "sub.dll");
    Sink sink;
    sink.add_item_to_set(win(app / "app.exe"), {});
    std::vector<std::u16string> got = sink.accepted();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got.back(), win(app / "app.exe"));
    std::sort(got.begin(), got.end() - 1);
    EXPECT_EQ(got[0], win(app / "B.DLL"));
    EXPECT_EQ(got[1], win(app / "a.dll"));
    EXPECT_EQ(got[2], win(app / "libz.so.1"));

    // A program in a drive's root or in a system folder brings no siblings.
    Sink root_sink;
    root_sink.add_item_to_set(u"C:\\tool.exe", {});
    root_sink.add_item_to_set(win("/usr/bin/true"), {});
    EXPECT_EQ(root_sink.accepted(), (std::vector<std::u16string>{u"C:\\tool.exe", win("/usr/bin/true")}));
}

TEST(BgscanPeSet, ImportsFromTheProgramsOwnFolder) {
    Root r;
    fs::path app = r.files / "deep" / "app";
    std::string dll = read_all(fs::path(RVN_PE_FIXTURE_DIR) / "pe64.dll");
    write_file(app / "prog.exe", read_all(fs::path(RVN_PE_FIXTURE_DIR) / "pe64.exe"));
    write_file(app / "fixcore.dll", dll);  // fixutil.dll is missing
    rvn::PeSet set(std::make_shared<rvn::ScanDedup>());
    // Imported modules only (no siblings): a program whose folder was already listed.
    set.shared()->sibling_folders.insert(win(app));
    set.Add(win(app / "prog.exe"), rvn::PeKind::direct);
    EXPECT_EQ(set.paths(), (std::vector<std::u16string>{win(app / "fixcore.dll"), win(app / "prog.exe")}));
}

// Import names come from the file: one that climbs out of the program's folder is refused.
TEST(BgscanPeSet, RefusesImportNamesThatLeaveTheFolder) {
    Root r;
    fs::path app = r.files / "deep" / "app";
    std::string dll = read_all(fs::path(RVN_PE_FIXTURE_DIR) / "pe64.dll");
    write_file(r.files / "deep" / "evil.dll", dll);
    for (const char* name : {"../evil.dll", "..\\evil.dll"}) {
        SCOPED_TRACE(name);
        rvn::reset_resolution_caches();
        write_file(app / "prog.exe", program_importing(name));
        rvn::PeSet set(std::make_shared<rvn::ScanDedup>());
        set.shared()->sibling_folders.insert(win(app));
        set.Add(win(app / "prog.exe"), rvn::PeKind::direct);
        for (const auto& p : set.paths()) EXPECT_EQ(p.find(u"evil"), std::u16string::npos);
        EXPECT_TRUE(contains(set.paths(), win(app / "prog.exe")));
    }
}

}  // namespace sets_test
