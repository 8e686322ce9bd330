// The envelope core over a host double: the command-line pattern table, the row matcher,
// and what EvaluateEnvelope logs and answers for a stored vector.
#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "host/text/utf.h"
#include "rules/envelope/envelope_core.h"
#include "rules/envelope/envelope_patterns.h"
#include "rules/envelope/envelope_tables.h"
#include "rules/framework/context.h"
#include "rules/framework/globals.h"
#include "rules/framework/tests/fake_host.h"

namespace {

using namespace rvn_content;
using rules_fw_test::FakeHost;
using rules_fw_test::object;

TEST(EnvelopePatterns, FlagsPerCategoryAndText) {
    struct Case {
        std::uint64_t category;
        std::u16string text;
        std::uint64_t flags;
    };
    const Case cases[] = {
        {1016, u"powershell -file C:\\Users\\a\\AppData\\Local\\Temp\\x\\a.ps1", 2},
        {1006, u"powershell -file C:\\Users\\a\\AppData\\Local\\Temp\\x\\a.ps1", 0},
        {1016, u"powershell C:\\TEMP\\X\\A.PS1 C:\\CCM\\B.PS1", 2},  // suspicious entry first
        {1016, u"powershell C:\\WINDOWS\\CCM\\B.PS1", 4},
        {1046, u"msiexec /i   https://example.test/a.msi", 2},
        {1046, u"msiexec /i C:\\a.msi", 0},
        {1005, u"rundll32 javascript:\"\\..\\mshtml,RunHTMLApplication \"", 2},
        {1005, u"rundll32 javascript:\n\\..\\mshtml,RunHTMLApplication", 0},  // "." stops at a line break
        {1006, u"cmd /c chrome-extension://abc/ --parent-window=0 nativeMessaging", 4},
        {1000, u"powershell C:\\TEMP\\X\\A.PS1", 0},
        {1016, u"", 0},
        {1044, u"javaw -jar C:\\temp1\\a.jar", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(MatchCommandLinePatterns(c.category, c.text), c.flags) << c.category;
    EXPECT_EQ(EnvelopeCommandLinePatternTable().size(), 12u);
}

// Attack lines padded to 32K units keep their flags; lines that drive the expressions to
// their limit answer 0, and the shortcuts answer as the stored expressions do.
TEST(EnvelopePatterns, PaddedAndHostileLines) {
    auto padded = [](std::u16string line, std::u16string_view pad, std::size_t units = 32767) {
        while (line.size() + pad.size() <= units) line += pad;
        return line;
    };
    const std::u16string script = u"wscript.exe C:\\Users\\a\\AppData\\Local\\Temp\\x\\a.js";
    const std::u16string native = u"cmd /c chrome-extension://abc/ nativeMessaging";
    struct Case {
        std::uint64_t category;
        std::u16string text;
        std::uint64_t flags;
    };
    const Case cases[] = {
        {1018, padded(script, u" "), 2},
        {1018, padded(script, u"\\"), 2},
        {1018, padded(script, u"a"), 2},
        {1006, padded(native, u"\\TEMP "), 4},
        {1046, padded(u"msiexec /i https://x.test/a.msi", u" /i "), 2},
        {1018, padded(u"", u"\\TEMP ") + u"\n", 0},
        {1018, padded(u"", u"\\") + u"\n", 0},
        {1019, padded(u"", u"\\CCM") + u"\n", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(MatchCommandLinePatterns(c.category, c.text), c.flags) << c.category;

    const std::u16string_view samples[] = {script, native, u"msiexec /i\thttp://x", u"msiexec /i\nhttp://x",
                                           u"x\\temp\\", u"x\\TEMP\n\\", u"\\ccm\\", u"/I FTP:", u""};
    for (const CommandLinePattern& entry : EnvelopeCommandLinePatternTable())
        for (std::u16string_view line : samples)
            EXPECT_EQ(entry.pattern->matches(line),
                      entry.pattern->match_expression(line) == host::text::RegexStatus::matched)
                << entry.categoryId << ": " << host::text::to_utf8(line);
}

EnvelopeContextRow row(std::uint32_t actor, std::uint32_t target, std::uint64_t flags = 0) {
    EnvelopeContextRow r{};
    r.eventId = 8225;
    r.actorCategoryId = actor;
    r.targetCategoryId = target;
    r.actorReputation = r.targetReputation = 50;
    r.commandLineFlags = flags;
    return r;
}

// Ancestry chains (oldest creation first) against table rows.
TEST(EnvelopeMatch, AnchorDepthFlagsAndAllowRows) {
    const EnvelopeSubRule& word_script = EnvelopeTable_OfficeApps[5];   // 300 sub 7, depth 2
    const EnvelopeSubRule& office_browser = EnvelopeTable_OfficeApps[1];  // allow, depth 1
    const EnvelopeSubRule& pdf_shell = EnvelopeTable_AdobeApps[8];       // 316 sub 10, flag 2, depth 3
    const EnvelopeSubRule& browser_cmd = EnvelopeTable_Browser[2];       // allow, flag 4
    ASSERT_EQ(word_script.subId, 7);
    ASSERT_EQ(pdf_shell.subId, 10);
    ASSERT_EQ(browser_cmd.subId, 9);
    struct Case {
        const char* name;
        const EnvelopeSubRule* rule;
        std::vector<EnvelopeContextRow> vector;
        bool match;
    };
    const Case cases[] = {
        {"empty vector", &word_script, {}, false},
        {"direct child", &word_script, {row(1000, 1011), row(1011, 1016)}, true},
        {"grandchild within depth 2", &word_script, {row(1011, 1006), row(1006, 1016)}, true},
        {"great-grandchild beyond depth 2", &word_script, {row(1011, 1006), row(1006, 1006), row(1006, 1016)}, false},
        {"first generation, target two down", &word_script, {row(1000, 1011)}, false},
        {"office, office, browser: anchor on the first", &office_browser,
         {row(1000, 1011), row(1011, 1012), row(1012, 1022)}, false},
        {"office starts browser", &office_browser, {row(1000, 1011), row(1011, 1022)}, true},
        {"allow only at the newest creation", &office_browser, {row(1011, 1022), row(1022, 1006)}, false},
        {"flag 2 within depth", &pdf_shell, {row(1015, 1006), row(1006, 1005, 2)}, true},
        {"flag 0 never", &pdf_shell, {row(1015, 1005)}, false},
        {"flag 2 beyond depth", &pdf_shell,
         {row(1015, 1006), row(1006, 1006), row(1006, 1006), row(1006, 1005, 2)}, false},
        {"flag 4 at any distance", &browser_cmd,
         {row(1022, 1006), row(1006, 1006), row(1006, 1006), row(1006, 1006, 4)}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(MatchEnvelopeSubRule(*c.rule, c.vector), c.match) << c.name;
}

class EnvelopeCore : public ::testing::Test {
protected:
    void SetUp() override {
        ResetGlobalsForTest();
        Globals().productId = 1;  // lines through the host
        host.name(object(1), u"D:\\APPS\\WIDEMASK.EXE");
        host.name(object(2), u"D:\\APPS\\CMD.EXE");
        ctx.decidingRuleId = 0;
        SetEnvelopeFlags(ctx, kEnvelopeVectorStored);  // the event's vector is on the target
    }
    void TearDown() override { ResetGlobalsForTest(); }

    void stored(std::vector<EnvelopeContextRow> rows) {
        host.answers[{object(2), RVN_ITEM_ID_ENVELOPE_CONTEXT_VECTOR}] = {0, [rows](Rvn::RvnComplexItem& v) {
            v.set_payload(rows.data(), rows.size() * sizeof(EnvelopeContextRow), Rvn::ATTR_TYPE_BUFFER);
        }};
    }
    std::uint16_t evaluate(std::uint32_t rule, const EnvelopeSubRule* table, std::size_t count) {
        return EvaluateEnvelope(rule, &host, &ctx, 8225, object(1), object(2), &sub_id, table, count);
    }

    FakeHost host;
    Rvn::RuleEventContext ctx{};
    std::int32_t sub_id = -1;
};

// The actor's 64-bit mask is printed whole; the stored vector is read back, not grown.
TEST_F(EnvelopeCore, LogsTheWholeMaskAndTheStoredVector) {
    stored({row(1047, 1006)});
    EXPECT_EQ(evaluate(321, EnvelopeTable_Cmd, 1), 0);
    EXPECT_EQ(sub_id, 0);
    EXPECT_EQ(host.count("actor: rep=50, id=1047, mask=4294967297   target: rep=50, id=1006, mask=256"), 1);
    EXPECT_EQ(host.count("Context Vector: \n Event { id=8225 actor=1047 rep=50 target=1006 rep=50 flg=0 }\n"), 1);
}

// Rows without the rule's number, with an empty list or another action never decide; an
// allow row ends the search before a later verdict row.
TEST_F(EnvelopeCore, RowsThatCannotDecideAndShadowingAllows) {
    stored({row(1000, 1011), row(1011, 1022)});
    EnvelopeSubRule verdict = EnvelopeTable_OfficeApps[1];  // office -> browser, depth 1
    verdict.action = kEnvelopeVerdict;
    verdict.reputation = 30;
    verdict.subId = 77;
    EnvelopeSubRule empty = verdict, other = verdict;
    std::fill(std::begin(empty.ruleNumbers), std::end(empty.ruleNumbers), 0);
    other.action = 3;
    EXPECT_EQ(evaluate(300, &empty, 1), 0);
    EXPECT_EQ(sub_id, 0);
    // Another action is matched (its sub id logged) and passed over.
    EXPECT_EQ(evaluate(300, &other, 1), 0);
    EXPECT_EQ(sub_id, 77);
    const EnvelopeSubRule shadowed[] = {EnvelopeTable_OfficeApps[1], verdict};
    EXPECT_EQ(evaluate(300, shadowed, 2), 0);
    EXPECT_EQ(sub_id, 2);
    EXPECT_EQ(host.count("Envelope RuleID: 300(2) Exceptional Allow"), 1);
    EXPECT_EQ(evaluate(300, &verdict, 1), 30);
    EXPECT_EQ(sub_id, 77);
    EXPECT_TRUE(host.set.empty());
}

// Every envelope rule of an event builds its context: the command line is read and matched
// once for all of them.
TEST_F(EnvelopeCore, CommandLineFlagsComeOncePerEvent) {
    stored({row(1047, 1006)});
    host.answers[{object(2), RVN_ITEM_ID_PROCESS_COMMAND_LINE}] = {
        0, [](Rvn::RvnComplexItem& v) { v.set_wstring(u"cmd /c chrome-extension://abc/ nativeMessaging"); }};
    for (int rule = 0; rule < 3; ++rule) {
        EnvelopeContext context;
        BuildContextVector(321, &host, &ctx, 8225, object(1), object(2), context);
        EXPECT_EQ(context.commandLineFlags, kCommandLineBenign);
    }
    EXPECT_EQ(std::count(host.requests.begin(), host.requests.end(),
                         std::pair{object(2), std::uint32_t{RVN_ITEM_ID_PROCESS_COMMAND_LINE}}),
              1);
}

// A stored vector or a command line that the host answers with another type is a type
// error ("Invalid type conversion"); a missing one is empty.
TEST_F(EnvelopeCore, WrongTypesThrow) {
    const auto number = [](Rvn::RvnComplexItem& v) {
        v.type = Rvn::ATTR_TYPE_UINT32;
        v.length = 4;
        v.has_value = 1;
        v.scalar = 1;
    };
    for (std::uint32_t id : {std::uint32_t{RVN_ITEM_ID_PROCESS_COMMAND_LINE}, RVN_ITEM_ID_ENVELOPE_CONTEXT_VECTOR}) {
        host.answers[{object(2), id}] = {0, number};
        try {
            evaluate(321, EnvelopeTable_Cmd, 1);
            ADD_FAILURE() << std::hex << id;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid type conversion");
        }
        host.answers.erase({object(2), id});
    }
    EXPECT_EQ(evaluate(321, EnvelopeTable_Cmd, 1), 0);
}

}  // namespace
