/*
 * Checks the path a sensor policy takes from XML text to a match decision. Most tests parse the
 * shared fixture document, pick a rule by its GUID and run match_rule on hand-built initiator and
 * target objects. Others feed the name matcher, the XML reader and damaged documents directly. The
 * last test drives two policy stores that see the same kept policy, so its calls depend on their
 * order.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/sensor/policy.h"
#include "host/sensor/pyx_control.h"
#include "host/sensor/state.h"
#include "host/sensor/tests/policy_fixture.h"
#include "host/sensor/xml.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace policy_test {

using namespace host::sensor;
using sensor_fixture::kServicePolicy;

// Dereferences the parse result unchecked, so s must be a well-formed GUID; the tests pass only
// literals.
GUID guid(const char* s) { return *host::win::parse_guid(std::string_view(s)); }

// Stands in for the registry: it answers only the key and value name that the fixture's RegVal
// declares and gives nullopt for anything else. The lambda holds its own copy of value, so the
// reader stays usable after this call returns.
VariableReader install_dir(std::u16string value) {
    return [value](std::u16string_view key, std::u16string_view name) -> std::optional<std::u16string> {
        if (key == u"HKLM\\Software\\Tarvex\\Orbelt\\InstallSettings" && name == u"Install Dir") return value;
        return std::nullopt;
    };
}

// The result refers into p.rules, so the policy must outlive it. An id that no rule has throws,
// which ends the calling test as failed instead of returning a dangling reference.
const Rule& rule(const Policy& p, const char* id) {
    for (const Rule& r : p.rules)
        if (r.id == guid(id)) return r;
    throw std::runtime_error("no rule");
}

// The default access of 0 serves for initiators, whose subrules in the fixture test no access
// mask. Targets need the access bit their rule asks for. No cache attribute callback is set, and
// the object then counts as carrying no mark.
MatchObject process(std::u16string path, std::uint64_t access = 0) {
    MatchObject o;
    o.type = PYX_OBJECT_PROCESS;
    o.path = std::move(path);
    o.access = access;
    return o;
}

TEST(SensorPolicy, ReadsTheServicePolicy) {
    // The directory ends in a backslash on purpose: the document adds its own after
    // %HalvoInstallDir%, so plain substitution would give a doubled separator.
    auto parsed = parse_policy(kServicePolicy, install_dir(u"C:\\opt\\halvo\\"));
    ASSERT_TRUE(parsed.ok) << parsed.error;
    const Policy& p = parsed.policy;
    EXPECT_EQ(p.product, guid(sensor_fixture::kProduct));
    EXPECT_EQ(p.id, guid(sensor_fixture::kPolicy));
    EXPECT_TRUE(p.sticky);
    EXPECT_EQ(p.product_name, u"KOL");
    EXPECT_EQ(p.description, u"Monitor Files");
    ASSERT_EQ(p.rules.size(), 4u);
    ASSERT_EQ(p.aggregates.size(), 2u);
    // Properties as attributes and as child elements read alike.
    const Rule& mail = rule(p, sensor_fixture::kMailWriteRule);
    EXPECT_EQ(mail.reaction, PYX_REACTION_ALLOW);
    EXPECT_TRUE(mail.report);
    EXPECT_FALSE(mail.enabled);
    EXPECT_EQ(mail.group, u"CONSUMER_KOL_EMAILSCAN");
    const Rule& section = rule(p, sensor_fixture::kSectionRule);
    EXPECT_EQ(section.reaction, PYX_REACTION_ASK_PP);
    EXPECT_EQ(section.initiators.size(), 1u);
    EXPECT_EQ(section.targets.size(), 2u);
    // The variable is expanded without its trailing backslash, in upper case.
    const Rule& term = rule(p, sensor_fixture::kTerminateRule);
    EXPECT_EQ(term.targets[0].data.back().patterns[0], u"C:\\OPT\\HALVO\\VYRAVSVC.EXE");
    // The reader above knows nothing of %systemroot%, so this value comes from the parser itself.
    // Index 1 is the first name exclusion, after the access mask at index 0.
    EXPECT_EQ(term.targets[0].data[1].patterns[0], u"C:\\WINDOWS\\SYSTEM32\\CSRSS.EXE");
}

TEST(SensorPolicy, UnreadableVariableMatchesNothing) {
    // With no reader at all the document still parses; only the pattern that uses the variable is
    // affected.
    auto parsed = parse_policy(kServicePolicy, nullptr);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    const Rule& term = rule(parsed.policy, sensor_fixture::kTerminateRule);
    // The entry stays in the list with an empty pattern. An empty pattern matches only an empty
    // file name, so as an exclusion it never hits a real program path.
    EXPECT_TRUE(term.targets[0].data.back().patterns[0].empty());
    // So the service's own program is not excluded by it, and still ends as any process.
    EXPECT_TRUE(match_rule(parsed.policy, term, process(u"C:\\usr\\bin\\sh"),
                           process(u"C:\\opt\\halvo\\VyrAVSvc.exe", kPyxAccessProcessTerminate)));
}

TEST(SensorPolicy, NamePatterns) {
    struct Case {
        const char16_t* pattern;
        const char16_t* path;
        bool match;
    } cases[] = {
        {u"**", u"C:\\a\\b\\c.exe", true},
        {u"OUTLOOK.EXE", u"C:\\Program Files\\Office\\outlook.exe", true},  // file name only, any case
        {u"OUTLOOK.EXE", u"C:\\outlook.exe.bak", false},
        {u"SYSTEM*", u"C:\\bin\\systemd", true},
        {u"SYSTEM*", u"C:\\bin\\mysystem", false},
        {u"C:\\A\\*.EXE", u"C:\\a\\x.exe", true},
        {u"C:\\A\\*.EXE", u"C:\\a\\b\\x.exe", false},  // '*' stays within a component
        {u"C:\\A\\**", u"C:\\a\\b\\x.exe", true},
        {u"C:\\A\\**.EXE", u"C:\\a\\b\\x.exe", true},
        {u"\\\\.\\**", u"\\\\.\\PhysicalDrive0", true},
        {u"\\\\.\\**", u"C:\\x", false},
        {u"?.TXT", u"C:\\a.txt", true},
        {u"?.TXT", u"C:\\ab.txt", false},
        {u"**", u"", true},
        {u"", u"C:\\", true},
        {u"", u"C:\\a", false},
        {u"C:\\A\\*?", u"C:\\a\\b\\", false},  // '?' is no separator
        {u"C:\\A\\B?", u"C:\\a\\b\\", false},
        {u"C:\\**\\X?.EXE", u"C:\\a\\b\\xY.exe", true},
        {u"C:\\*\\X?.EXE", u"C:\\a\\b\\xY.exe", false},
        {u"**.EXE", u"C:\\a.ex", false},
        {u"A*", u"C:\\", false},
        {u"A*B*C*D*E*F*G*H", u"C:\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match_name(c.pattern, c.path), c.match)
            << host::text::to_utf8(c.pattern) << " on " << host::text::to_utf8(c.path);
}

TEST(SensorPolicy, RulesMatchTheirAccesses) {
    // Given here without the trailing backslash, the other accepted spelling; the VYRAVSVC.EXE
    // check at the end relies on it expanding to the same path.
    auto parsed = parse_policy(kServicePolicy, install_dir(u"C:\\opt\\halvo"));
    ASSERT_TRUE(parsed.ok) << parsed.error;
    const Policy& p = parsed.policy;
    // Serves as the initiator throughout. Its name fits the "**" includes but neither mail client
    // listed as initiator in the mail write rule.
    MatchObject shell = process(u"C:\\usr\\bin\\bash");

    // An open (a section that may run) matches unless the file carries a trusted mark.
    MatchObject section;
    section.type = PYX_OBJECT_SECTION;
    section.path = u"C:\\tmp\\eicar.com";
    section.access = kPyxAccessExecute;
    EXPECT_TRUE(match_rule(p, rule(p, sensor_fixture::kSectionRule), shell, section));
    // Attribute 54 is masked with 0x07, and 0x2 & 0x07 is 0x2, so the exclusion hits. One bit of
    // the mask is enough.
    section.cache_attribute = [](std::uint32_t id) -> std::uint64_t { return id == 54 ? 0x2 : 0; };
    EXPECT_FALSE(match_rule(p, rule(p, sensor_fixture::kSectionRule), shell, section));
    // Attribute 50 is masked with 0x08, and 0x10 & 0x08 is 0, so a set attribute alone does not
    // exclude the file.
    section.cache_attribute = [](std::uint32_t id) -> std::uint64_t { return id == 50 ? 0x10 : 0; };  // other bit
    EXPECT_TRUE(match_rule(p, rule(p, sensor_fixture::kSectionRule), shell, section));

    // A process start matches the section rule (through its process branch) and, for a
    // mail client, the mail client rule; a trusted image is excluded by aggregate 2.
    MatchObject start = process(u"C:\\usr\\bin\\Thunderbird.exe", kPyxAccessProcessCreate);
    EXPECT_TRUE(match_rule(p, rule(p, sensor_fixture::kSectionRule), shell, start));
    EXPECT_TRUE(match_rule(p, rule(p, sensor_fixture::kMailStartRule), shell, start));
    EXPECT_FALSE(match_rule(p, rule(p, sensor_fixture::kMailStartRule), shell,
                            process(u"C:\\usr\\bin\\ls", kPyxAccessProcessCreate)));
    // Aggregate 2 lists attributes 54 and 2. Here 54 answers 0 and 2 gives 0x1 & 0x03 = 0x1, yet
    // the aggregate applies, so its two entries are alternatives.
    start.cache_attribute = [](std::uint32_t id) -> std::uint64_t { return id == 2 ? 0x1 : 0; };
    EXPECT_FALSE(match_rule(p, rule(p, sensor_fixture::kSectionRule), shell, start));
    // An exit is not a start.
    EXPECT_FALSE(match_rule(p, rule(p, sensor_fixture::kMailStartRule), shell,
                            process(u"C:\\x\\OUTLOOK.EXE", kPyxAccessProcessTerminate)));

    // A file closed after writing is reported only for the mail clients' writes.
    MatchObject written;
    written.type = PYX_OBJECT_FILE;
    written.path = u"C:\\home\\u\\a.exe";
    written.access = kPyxAccessCleanup;
    // The rule includes dispositions 2 and 3, and the value set here has to be one of them, or the
    // match below would fail for a reason other than the initiator.
    written.disposition = kPyxDispositionOverwritten;
    EXPECT_TRUE(match_rule(p, rule(p, sensor_fixture::kMailWriteRule), process(u"C:\\x\\outlook.exe"), written));
    // The same target as before with another initiator, so only the initiator subrule can turn the
    // match down.
    EXPECT_FALSE(match_rule(p, rule(p, sensor_fixture::kMailWriteRule), shell, written));

    // Exits: everything but the excluded images.
    const Rule& term = rule(p, sensor_fixture::kTerminateRule);
    EXPECT_TRUE(match_rule(p, term, shell, process(u"C:\\usr\\bin\\ls", kPyxAccessProcessTerminate)));
    // The path differs in case from both the directory passed in and the document's spelling, so
    // the exclusion must compare without regard to case.
    EXPECT_FALSE(match_rule(p, term, shell, process(u"C:\\opt\\halvo\\VYRAVSVC.EXE", kPyxAccessProcessTerminate)));
    EXPECT_FALSE(match_rule(p, term, shell, process(u"C:\\Windows\\System32\\csrss.exe", kPyxAccessProcessTerminate)));
}

TEST(SensorPolicy, BadDocumentsAreRefusedWithAReason) {
    std::string deep;
    // The 100 elements are never closed, so the expected reason also shows that the depth limit is
    // reached before the missing end tags are noticed.
    for (int i = 0; i < 100; ++i) deep += "<a>";
    const std::string base = kServicePolicy;
    // Edits the first occurrence of from in a fresh copy of the document. If the fixture no longer
    // contains that text, the expectation records a failure, so an outdated literal cannot pass
    // unseen.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string s = base;
        auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    };
    // The reason is a fragment to be found in the error, not the whole message. The two MatchType
    // cases differ: PYX_MATCH_BOGUS is no known name and is refused as a bad number, while 999
    // reads as a number and is refused as an unknown type.
    struct Case {
        std::string doc;
        const char* reason;
    } cases[] = {
        {"", "expected the root element"},
        {"<PointProductList>", "unterminated"},
        {"<PointProductList></Other>", "does not close"},
        {"<PointProductList a='1' a='2'/>", "attribute given twice"},
        {"<PointProductList>&bogus;</PointProductList>", "unknown entity"},
        {"<PointProductList>&#xD800;</PointProductList>", "out of range"},
        {"<!DOCTYPE x [<!ENTITY e 'boom'>]><x/>", "internal subset"},
        {deep, "nested too deeply"},
        {"<Other/>", "not 'PointProductList'"},
        {"<PointProductList/>", "no 'PointProduct'"},
        {replaced("PolicyGuid=\"478174C4-37EA-4BC8-A415-87B157DCC4CC\"", ""), "lacks 'PolicyGuid'"},
        {replaced("PolicyGuid=\"478174C4-37EA-4BC8-A415-87B157DCC4CC\"", "PolicyGuid=\"478174C4\""), "bad GUID"},
        {replaced("<TYPE_BITMASK>0x10</TYPE_BITMASK>", "<TYPE_BITMASK>0x1G</TYPE_BITMASK>"), "bad number"},
        {replaced("PYX_MATCH_IS_TRANSACTED", "PYX_MATCH_BOGUS"), "bad number"},
        {replaced("PYX_MATCH_IS_TRANSACTED", "999"), "unknown MatchType"},
        {replaced("IsSticky=\"true\"", "IsSticky=\"maybe\""), "bad boolean"},
        {replaced("Role=\"PYX_ROLE_INITIATOR\"", "Role=\"7\""), "unknown Role"},
    };
    for (const auto& c : cases) {
        auto r = parse_policy(c.doc, nullptr);
        EXPECT_FALSE(r.ok) << c.reason;
        EXPECT_NE(r.error.find(c.reason), std::string::npos) << "wanted '" << c.reason << "', got '" << r.error << "'";
    }
    // Every prefix of a good document fails cleanly.
    for (std::size_t n = 0; n < base.size(); n += 7) EXPECT_FALSE(parse_policy(base.substr(0, n), nullptr).ok);
}

TEST(SensorXml, ReadsReferencesCdataAndText) {
    auto r = xml::parse("<?xml version='1.0'?><!DOCTYPE r><r k=\"a&amp;b&#x41;&#66;\"><!-- c --><v>x &lt; y</v>"
                        "<v><![CDATA[<raw>]]></v></r>");
    ASSERT_TRUE(r.ok) << r.error;
    // Named, hexadecimal and decimal references are all resolved inside an attribute: &#x41; is
    // 65, "A", and &#66; is "B".
    EXPECT_EQ(*r.root.attribute("k"), "a&bAB");
    ASSERT_EQ(r.root.children.size(), 2u);
    EXPECT_EQ(r.root.children[0].text, "x < y");
    EXPECT_EQ(r.root.children[1].text, "<raw>");
    // The root has no attribute v, so property falls back to a child element, and of the two v
    // children the first one counts.
    EXPECT_EQ(*r.root.property("v"), "x < y");
}

// The store keeps sticky policies for later processes and switches groups per process.
TEST(SensorPolicyStore, KeepsStickyPoliciesAndSwitchesGroups) {
    // Declared before both stores, so it is destroyed after them.
    halvo::testing::PrivateRoot root;
    GUID product = guid(sensor_fixture::kProduct), policy = guid(sensor_fixture::kPolicy);
    PolicyStore store;
    EXPECT_EQ(store.add("<nonsense"), ERROR_INVALID_DATA);
    ASSERT_EQ(store.add(kServicePolicy), 0u);
    EXPECT_TRUE(store.rules_for(product)->rules.empty());  // every rule starts disabled
    // The group name is given in lower case while the document has it in upper case, so the lookup
    // must ignore case.
    EXPECT_EQ(store.enable_group(policy, u"consumer_kol_sensor", true), 0u);
    auto set = store.rules_for(product);
    // The section, mail start and terminate rules; the mail write rule belongs to the other group.
    EXPECT_EQ(set->rules.size(), 3u);
    EXPECT_TRUE(set->wants[PYX_OBJECT_SECTION]);
    EXPECT_TRUE(set->wants[PYX_OBJECT_PROCESS]);
    EXPECT_FALSE(set->wants[PYX_OBJECT_FILE]);
    EXPECT_EQ(store.enable_group(policy, u"NO_SUCH_GROUP", true), ERROR_NOT_FOUND);
    // An unknown product yields an empty set, not a null one, so the result can be used without a
    // check.
    EXPECT_TRUE(store.rules_for(guid("7DAD4382-D000-4DFC-9239-DE8DDD656D51"))->rules.empty());

    // Another process sees the kept policy, with its groups as the document has them.
    PolicyStore later;
    // The group enabled through the first store does not carry over: enabling is per store, and
    // only the document is shared.
    EXPECT_TRUE(later.rules_for(product)->rules.empty());
    EXPECT_EQ(later.enable_group(policy, u"CONSUMER_KOL_EMAILSCAN", true), 0u);
    EXPECT_EQ(later.rules_for(product)->rules.size(), 1u);
    EXPECT_EQ(later.remove(policy), 0u);
    EXPECT_EQ(later.remove(policy), ERROR_NOT_FOUND);
    // ... and the first one notices it went.
    store.refresh();
    // The first store had three rules enabled until now; refresh drops them along with the removed
    // policy.
    EXPECT_TRUE(store.rules_for(product)->rules.empty());
}

}  // namespace policy_test
