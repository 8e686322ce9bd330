// Path and selection classifiers and the per-event category ids, over a host double.
#include <gtest/gtest.h>

#include "reputation/engine/item_ids.h"
#include "rules/framework/globals.h"
#include "rules/framework/tests/fake_host.h"
#include "rules/helpers/helpers.h"

namespace {

using namespace rvn_content;
using rules_fw_test::FakeHost;
using rules_fw_test::object;

// Each 16-bit unit becomes one char without any conversion, which keeps the text readable only for
// ASCII. The results go into failure messages, so the paths in the tables below stay ASCII.
std::string narrow(std::u16string_view s) { return {s.begin(), s.end()}; }

TEST(Classifiers, SplitAsTheRuntimeSplits) {
    // Both the folder and the name hold an extra dot. Only the last dot of the name starts the
    // extension, so ".GZ" is split off with its dot, "NAME.TAR" stays whole, and the dot in "B.C"
    // is left in the folder.
    auto p = SplitPath(u"D:\\A\\B.C\\NAME.TAR.GZ");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->drive, u"D:");
    EXPECT_EQ(p->folder, u"\\A\\B.C\\");
    EXPECT_EQ(p->name, u"NAME.TAR");
    EXPECT_EQ(p->extension, u".GZ");
    // A missing drive gives an empty part, not a failed split, and a forward slash ends the folder
    // just as a backslash does.
    p = SplitPath(u"X/Y.EXE");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->drive, u"");
    EXPECT_EQ(p->folder, u"X/");
    EXPECT_EQ(p->name, u"Y");
    // A part of 260 units or more does not fit its buffer: the path is not split.
    EXPECT_FALSE(SplitPath(u"D:\\" + std::u16string(259, u'F') + u"\\X.EXE"));
    // The folder part includes its separators: 1 + 257 + 1 is 259 units, which still leaves room
    // for a terminator in 260. The 259-letter folder above comes to 261 and fails.
    EXPECT_TRUE(SplitPath(u"D:\\" + std::u16string(257, u'F') + u"\\X.EXE"));
    EXPECT_FALSE(SplitPath(u"D:\\" + std::u16string(260, u'N') + u".EXE"));
}

TEST(Classifiers, LocationFlagsOfPaths) {
    // The values are bits that can combine: a DOWNLOADS folder under PROGRAMDATA\VENDOR gives 8 +
    // 4 = 12. A path that was examined but matched nothing gives 0, while -1 means it could not be
    // examined, as with the folder of 302 units. Callers must keep the two apart.
    const std::pair<std::u16string, std::int64_t> cases[] = {
        {u"D:\\PROGRAM FILES\\X.EXE", 1},
        {u"D:\\PROGRAM FILES\\VENDOR\\X.EXE", 4},
        {u"D:\\PROGRAM FILES\\COMMON FILES\\X.DLL", 1},
        {u"D:\\PROGRAM FILES\\COMMON FILES\\VENDOR\\X.DLL", 4},
        {u"D:\\PROGRAM FILES (X86)\\VENDOR\\SUB\\X.DLL", 4},
        {u"D:\\X.EXE", 1},
        {u"D:\\USERS\\U\\DOWNLOADS\\X.EXE", 8},
        {u"D:\\USERS\\U\\DESKTOP\\X.EXE", 2},
        {u"D:\\WINDOWS\\TEMP\\X.EXE", 2},
        {u"D:\\USERS\\U\\APPDATA\\LOCAL\\X.EXE", 1},
        {u"D:\\USERS\\U\\APPDATA\\LOCAL\\MICROSOFT\\WINDOWS\\INETCACHE\\IE\\X.EXE", 8},
        {u"D:\\PROGRAMDATA\\VENDOR\\DOWNLOADS\\X.EXE", 12},
        {u"D:\\USERS\\U\\DOCUMENTS\\X.EXE", 0},
        {u"D:\\Program Files\\X.EXE", 0},  // case-sensitive
        {u"X.E", -1},
        {u"D:\\" + std::u16string(300, u'F') + u"\\X.EXE", -1},
    };
    for (const auto& [path, flags] : cases) EXPECT_EQ(FileLocationFlagsOf(path), flags) << narrow(path);
}

TEST(Classifiers, HexadecimalNames) {
    // The digits must be upper case, and the extension changes what is enough: the eight digits of
    // A0001234 pass with .TMP but not with .EXE, where sixteen pass. The last three rows have
    // names that would qualify by their digits and are turned down because of their folder.
    const std::pair<std::u16string, bool> cases[] = {
        {u"\\DL\\0123456789ABCDEF.EXE", true},
        {u"\\DL\\0123456789abcdef.EXE", false},
        {u"\\DL\\" + std::u16string(32, u'G'), false},
        {u"\\DL\\" + std::u16string(32, u'C') + u".BIN", true},
        {u"\\DL\\X" + std::u16string(32, u'9') + u"Y.BIN", true},  // a 32-digit run in a longer name
        {u"\\DL\\X" + std::u16string(31, u'9') + u"Y.BIN", false},
        {u"\\DL\\A0001234.EXE", false},
        {u"\\DL\\A0001234.exe", false},
        {u"\\DL\\A0001234.TMP", true},
        {u"\\DL\\0123456.EXE", false},  // fewer than 8
        {u"D:\\SYSTEM VOLUME INFORMATION\\0123456789ABCDEF.DAT", false},
        {u"D:\\_RESTORE\\0123456789ABCDEF.DAT", false},
        {u"D:\\WINDOWS\\SYSTEM32\\DRIVERS\\0123456789ABCDEF.SYS", false},
    };
    for (const auto& [path, hex] : cases) EXPECT_EQ(IsHexFileName(path), hex) << narrow(path);

    // Case is ignored here, unlike in the location and hexadecimal checks. The whole name must
    // match and the extension must be .EXE, so a longer name with a similar start fails.
    EXPECT_TRUE(IsBrowserImageName(u"D:\\P\\CHROME.EXE"));
    EXPECT_TRUE(IsBrowserImageName(u"D:\\P\\thunderbird.exe"));
    EXPECT_FALSE(IsBrowserImageName(u"D:\\P\\CHROME.COM"));
    EXPECT_FALSE(IsBrowserImageName(u"D:\\P\\CHROMIUM.EXE"));
    EXPECT_FALSE(IsBrowserImageName(u"D:\\P\\.EXE"));
}

TEST(Classifiers, PathDepthBelowAFolder) {
    // What follows "\P" is "\Q\R\S.EXE", three levels with the file itself counted. That lies in 2
    // to 3, whose upper bound is inclusive, and outside 1 to 2.
    EXPECT_TRUE(IsPathDepthInRange(u"\\P\\Q\\R\\S.EXE", u"\\P", 2, 3));
    EXPECT_FALSE(IsPathDepthInRange(u"\\P\\Q\\R\\S.EXE", u"\\P", 1, 2));
    EXPECT_FALSE(IsPathDepthInRange(u"\\P\\Q\\R\\S.EXE", u"\\p", 0, 9));
    // An inverted range matches nothing, and an empty path or folder fails even with the widest
    // range.
    EXPECT_FALSE(IsPathDepthInRange(u"\\P\\Q", u"\\P", 3, 2));
    EXPECT_FALSE(IsPathDepthInRange(u"", u"\\P", 0, 9));
    EXPECT_FALSE(IsPathDepthInRange(u"\\P", u"", 0, 9));
    EXPECT_TRUE(IsPathDepthInRange(u"\\P\\Q\\P\\S.EXE", u"\\P", 3, 3));  // after the first occurrence
}

class Selection : public ::testing::Test {
protected:
    // The globals are shared by the whole process, so TearDown must reset them or the product id
    // would leak into later tests.
    void SetUp() override { Globals().productId = 1; }
    void TearDown() override { ResetGlobalsForTest(); }

    FakeHost host;
    Rvn::RuleEventContext ctx{};
    // The host double looks answers up by object and item id, so the two objects must differ for
    // actor and target to have separate names.
    Rvn::IRvnBaseObject* const actor = object(2);
    Rvn::IRvnBaseObject* const target = object(1);
};

// The table shows two bits: 1 for a hexadecimal name, 2 for a download by browser or location.
// Only rows with both bits, 3, bypass. Native image paths give 3 by themselves, without an actor
// name. The row that yields 0 changes both the package folder and the CLR folder, so it does not
// tell which of the two matters.
TEST_F(Selection, CriteriaCombineAndAreCachedOnce) {
    struct Case {
        const char16_t* actorPath;  // null: the actor has no name
        const char16_t* targetPath;
        std::uint64_t criteria;
        bool bypass;
    } cases[] = {
        {nullptr, u"D:\\USERS\\U\\APPDATA\\LOCAL\\ASSEMBLY\\NATIVEIMAGES_V4.0\\X.DLL", 3, true},
        {nullptr, u"D:\\WINDOWS\\MICROSOFT.NET\\ASSEMBLY\\GAC_MSIL\\X.DLL", 3, true},
        {nullptr,
         u"D:\\USERS\\U\\APPDATA\\LOCAL\\PACKAGES\\P.1\\AC\\MICROSOFT\\CLR_V4.0\\NATIVEIMAGES\\X.DLL", 3, true},
        {nullptr, u"D:\\USERS\\U\\APPDATA\\LOCAL\\PACKAGES\\P\\AC\\MICROSOFT\\CLR\\NATIVEIMAGES\\X.DLL", 0, false},
        {u"D:\\P\\CHROME.EXE", u"D:\\TEMP\\0123456789ABCDEF.EXE", 3, true},
        {nullptr, u"D:\\TEMP\\0123456789ABCDEF.EXE", 1, false},
        {nullptr, u"D:\\USERS\\U\\DOWNLOADS\\SETUP.EXE", 2, false},
        {u"D:\\P\\CHROME.EXE", u"D:\\TEMP\\SETUP.EXE", 2, false},
        {nullptr, u"D:\\TEMP\\SETUP.EXE", 0, false},
    };
    for (const Case& c : cases) {
        // Without this, the actor name of an earlier row would still answer in a row whose actor
        // has none. The requests are not cleared, which is why the checks below compare sizes.
        host.answers.clear();
        host.lines.clear();
        if (c.actorPath) host.name(actor, c.actorPath);
        host.name(target, c.targetPath);
        // A fresh zeroed context per row is needed, because a filled slot would hand the previous
        // row's result to this one.
        Rvn::RuleEventContext run{};
        EXPECT_EQ(GetSelectionCriteria(&host, &run, actor, target), c.criteria) << narrow(c.targetPath);
        const std::size_t asked = host.requests.size();
        EXPECT_EQ(GetSelectionCriteria(&host, &run, actor, target), c.criteria);
        EXPECT_EQ(MatchesBypassSelection(&host, &run, actor, target), c.bypass);
        EXPECT_EQ(host.requests.size(), asked);  // cached, also when nothing was met
        // Three calls have run by now, yet the line is expected once: it is logged when the
        // criteria are computed, not when they are read from the slot. A 3 made of a browser actor
        // and a hexadecimal name does not log it.
        EXPECT_EQ(host.count("Matches selection criteria SELECTION_CRITERIA_NATIVE_IMAGE_FILE"),
                  c.criteria == 3 && !c.actorPath ? 1 : 0);
    }
}

TEST_F(Selection, DownloadsByBrowserActorOrLocationAlone) {
    host.name(actor, u"D:\\PROGRAM FILES\\GOOGLE\\CHROME.EXE");
    host.name(target, u"D:\\ANYWHERE\\X.EXE");
    // The same context serves every step of this test while the names change, and the results
    // follow the names, so the answer is not held in the context.
    EXPECT_TRUE(IsInternetDownload(&host, &ctx, actor, target));
    host.name(actor, u"D:\\TOOLS\\CURL.EXE");
    EXPECT_FALSE(IsInternetDownload(&host, &ctx, actor, target));
    host.name(target, u"D:\\PROGRAMDATA\\V\\DOWNLOADS\\X.EXE");  // 12, not exactly 8
    EXPECT_FALSE(IsInternetDownload(&host, &ctx, actor, target));
    host.name(target, u"D:\\U\\DOWNLOADS\\X.EXE");
    EXPECT_TRUE(IsInternetDownload(&host, &ctx, nullptr, target));

    EXPECT_EQ(GetFileLocationFlags(&host, &ctx, object(5)), -1);
    // A name that is missing gives -1, but one that arrives with a numeric type throws. Callers
    // have to expect both.
    host.answers[{target, RVN_ITEM_ID_NAME}] = {0, [](Rvn::RvnComplexItem& v) { v.set_uint32(1); }};
    EXPECT_THROW(GetFileLocationFlags(&host, &ctx, target), std::runtime_error);
}

TEST_F(Selection, CategoryIdsOncePerRunPerSlot) {
    host.name(actor, u"D:\\WINDOWS\\SYSTEM32\\CMD.EXE");
    host.name(target, u"D:\\TMP\\X.EXE");
    host.answers[{target, RVN_ITEM_ID_VERSION_RESOURCE_ORIGINAL_FILENAME}] = {
        0, [](Rvn::RvnComplexItem& v) { v.set_wstring(u"FIREFOX.exe"); }};
    EXPECT_EQ(GetActorCategoryId(&host, &ctx, actor), 1006u);
    EXPECT_EQ(GetTargetCategoryId(&host, &ctx, target), 1024u);
    const std::size_t asked = host.requests.size();
    EXPECT_EQ(GetActorCategoryId(&host, &ctx, actor), 1006u);
    EXPECT_EQ(GetTargetCategoryId(&host, &ctx, actor), 1024u);  // the slot, whoever asks
    EXPECT_EQ(host.requests.size(), asked);
    EXPECT_EQ(ctx.helperCache[kSlotActorCategory], 1006u);

    // "No category" is stored as 1000 and not as 0, since 0 would read as "not computed yet" and
    // cause the lookup to be repeated.
    Rvn::RuleEventContext run{};
    EXPECT_EQ(GetActorCategoryId(&host, &run, object(5)), 1000u);  // no name: no category, cached
    EXPECT_EQ(run.helperCache[kSlotActorCategory], 1000u);

    Rvn::RuleEventContext bad{};
    host.answers[{actor, RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME}] = {
        0, [](Rvn::RvnComplexItem& v) { v.set_uint64(3); }};
    // The first call throws on the numeric company name. The second does not, although the bad
    // answer is still in place, so the slot already holds 1000 after the failure.
    EXPECT_THROW(GetActorCategoryId(&host, &bad, actor), std::runtime_error);
    EXPECT_EQ(GetActorCategoryId(&host, &bad, actor), 1000u);  // stays for the run
}

}  // namespace
