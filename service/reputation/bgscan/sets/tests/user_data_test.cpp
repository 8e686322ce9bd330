// Per-user data: environment references and known folders resolve for the user whose
// data is read; the known-folder chain is bounded.
#include "service/reputation/bgscan/sets/tests/sets_test_support.h"

namespace sets_test {

namespace {
const std::u16string kAlice = u"S-1-22-1-4101", kBob = u"S-1-22-1-4102";
// Longer than any fixed buffer would hold.
const std::u16string kAliceHome = u"C:\\home\\alice-with-a-profile-folder-name-well-beyond-fifty-characters";
const std::u16string kBobHome = u"C:\\home\\bob";
// Ends in a backslash so that a folder id in braces can be appended directly to name its key.
const std::u16string kDescriptions = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FolderDescriptions\\";
}  // namespace

TEST(BgscanUserData, ExpandsForTheUserBeingRead) {
    Root r;
    r.add_profile(kAlice, kAliceHome);
    r.add_profile(kBob, kBobHome);
    struct Case {
        std::u16string text, user, expanded;
    };
    // Traced for Bob: %HOMEDRIVE% gives "C:" and %HOMEPATH% gives "\home\bob", which join into his
    // profile folder. An unset name expands to nothing, while a percent sign without a partner
    // stays in the text.
    const Case cases[] = {
        {u"%USERPROFILE%\\Desktop\\a.exe", kAlice, kAliceHome + u"\\Desktop\\a.exe"},
        {u"%USERPROFILE%\\Desktop\\a.exe", kBob, kBobHome + u"\\Desktop\\a.exe"},
        {u"%HOMEDRIVE%%HOMEPATH%\\b.exe", kBob, kBobHome + u"\\b.exe"},
        {u"%USERNAME%.exe", kBob, u"bob.exe"},
        {u"%SETS_UNSET_NAME%x", kBob, u"x"},
        {u"a%only-one", kBob, u"a%only-one"},
    };
    // ExpandEnvironment rewrites its argument in place, so each case works on a copy and the
    // failure message can still show the text as it was given.
    for (const auto& c : cases) {
        std::u16string t = c.text;
        rvn::ExpandEnvironment(t, c.user);
        EXPECT_EQ(t, c.expanded) << std::string(c.text.begin(), c.text.end());
    }
    // A value from the process environment is never cut either.
    std::string long_value = "C:\\" + std::string(120, 'v');
    // The value is 123 characters long: three for the drive and 120 for the name. It is removed
    // again at the end because the environment belongs to the whole process and would reach later
    // tests.
    halvo::testing::set_env("SETS_LONG_VALUE", long_value.c_str());
    std::u16string t = u"%SETS_LONG_VALUE%\\x.exe";
    rvn::ExpandEnvironment(t, {});
    EXPECT_EQ(t, std::u16string(long_value.begin(), long_value.end()) + u"\\x.exe");
    halvo::testing::set_env("SETS_LONG_VALUE", std::nullopt);
}

TEST(BgscanUserData, KnownFoldersResolvePerUser) {
    Root r;
    r.add_profile(kAlice, kAliceHome);
    r.add_profile(kBob, kBobHome);
    const std::u16string app_data = u"{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}";
    const std::u16string child = u"{11111111-2222-3333-4444-555555555555}";
    set_text(HKEY_LOCAL_MACHINE, kDescriptions + app_data, u"Name", u"AppData");
    set_text(HKEY_LOCAL_MACHINE, kDescriptions + app_data, u"RelativePath", u"AppData\\Roaming");
    set_text(HKEY_LOCAL_MACHINE, kDescriptions + child, u"ParentFolder", app_data);
    set_text(HKEY_LOCAL_MACHINE, kDescriptions + child, u"RelativePath", u"Tools");

    std::u16string path;
    // What follows the closing brace is not part of the answer: the result is the folder alone,
    // without "\x.exe".
    ASSERT_TRUE(rvn::ResolveKnownFolderPath(app_data + u"\\x.exe", kAlice, path));
    EXPECT_EQ(path, kAliceHome + u"\\AppData\\Roaming");
    ASSERT_TRUE(rvn::ResolveKnownFolderPath(app_data, kBob, path));  // not Alice's cached folder
    EXPECT_EQ(path, kBobHome + u"\\AppData\\Roaming");
    // The child has no path of its own. Its parent id resolves first, to Bob's AppData\Roaming,
    // and "Tools" is added to that. The earlier result still in the output string must be
    // replaced, not extended.
    ASSERT_TRUE(rvn::ResolveKnownFolderPath(child, kBob, path));
    EXPECT_EQ(path, kBobHome + u"\\AppData\\Roaming\\Tools");
}

TEST(BgscanUserData, ParentFolderCyclesEnd) {
    Root r;
    const std::u16string a = u"{AAAAAAAA-0000-0000-0000-000000000001}", b = u"{BBBBBBBB-0000-0000-0000-000000000002}",
                         self = u"{CCCCCCCC-0000-0000-0000-000000000003}";
    // Two shapes of endless chain: a leads to b and back to a, and the third folder is its own
    // parent. Both must end in a plain failure; a resolver that followed parents without a bound
    // would never return here.
    set_text(HKEY_LOCAL_MACHINE, kDescriptions + a, u"ParentFolder", b);
    set_text(HKEY_LOCAL_MACHINE, kDescriptions + b, u"ParentFolder", a);
    set_text(HKEY_LOCAL_MACHINE, kDescriptions + self, u"ParentFolder", self);
    std::u16string path;
    EXPECT_FALSE(rvn::ResolveKnownFolderPath(a + u"\\x.exe", {}, path));
    EXPECT_FALSE(rvn::ResolveKnownFolderPath(self, {}, path));
}

}  // namespace sets_test
