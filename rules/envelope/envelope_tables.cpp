/*
 * Sets out, as constant rows, which program starting which other is allowed or convicted, how far
 * down the ancestry chain, and with what reputation. Row builds each entry from two Side values,
 * and EvaluateEnvelope takes a table together with a rule number, so one table serves several
 * rules. Row order is policy: a matching allow row ends the search, so allow rows stand ahead of
 * the verdict rows they override. Sub ids are what the log reports and need not follow a row's
 * position.
 */
#include "rules/envelope/envelope_tables.h"

#include "reputation/engine/rules/rules_boundary.h"

namespace rvn_content {

namespace {

// A zero member leaves that half of the comparison open: Mask(kPdf) accepts a reader of category
// 1015 although category is 0.
struct Side {
    std::uint64_t category;
    std::uint64_t mask;
};
constexpr Side Cat(std::uint64_t id) { return {id, 0}; }
constexpr Side Mask(std::uint64_t m) { return {0, m}; }
constexpr Side CatMask(std::uint64_t id, std::uint64_t m) { return {id, m}; }

constexpr EnvelopeSubRule Row(std::initializer_list<std::int32_t> numbers, std::int32_t sub, Side actor, Side target,
                              std::uint64_t flag_mask, std::uint32_t depth, std::uint16_t reputation,
                              std::int32_t action) {
    // Value initialisation keeps unused ruleNumbers slots at 0, so {318} is stored as 318 followed
    // by zeros.
    EnvelopeSubRule r{};
    std::size_t i = 0;
    // The caller keeps the list within the ruleNumbers array; the longest lists here hold four
    // numbers.
    for (std::int32_t n : numbers) r.ruleNumbers[i++] = n;
    r.subId = sub;
    r.eventId = Rvn::RVN_EVENT_CREATE_PROCESS_POST;
    r.actorCategory = actor.category;
    r.actorMask = actor.mask;
    r.targetCategory = target.category;
    r.targetMask = target.mask;
    r.flagMask = flag_mask;
    r.depth = depth;
    r.reputation = reputation;
    r.action = action;
    return r;
}

// VA also convicts the direct creator of the new process, which may not be the program the row
// names. For reader, cmd, rundll32 under rule 316 sub 10, cmd gets reputation 1 as well and the
// reader does not.
constexpr std::int32_t A = kEnvelopeAllow, V = kEnvelopeVerdict, VA = kEnvelopeVerdictAndActor;

// Category ids of the classification.
constexpr std::uint64_t kCmd = 1006, kWinword = 1011, kExcel = 1012, kPowerpnt = 1013, kPowershell = 1016,
                        kSvchost = 1026, kEqnedt32 = 1027, kNotepad = 1038, kWordpad = 1039, kMshta = 1043,
                        kJavaw = 1044, kSpoolsv = 1045, kMsiexec = 1046;
// Category masks.
constexpr std::uint64_t kOffice = 1, kScript = 2, kSysTool = 4, kBrowser = 8, kMail = 16, kWmi = 32, kAdmin = 64,
                        kShell = 256, kPsExecSvc = 1024, kPdf = 4096, kEditor = 8192, kJava = 16384;

}  // namespace

// The extent must agree with the header, and too few rows would leave zeroed ones at the end. Sub
// 10 needs flag 2 and reaches three generations, while sub 6 convicts just a cmd started directly.
const EnvelopeSubRule EnvelopeTable_AdobeApps[10] = {
    Row({316, 317, 318, 302}, 1, Mask(kPdf), Mask(kOffice), 0, 1, 0, A),
    Row({316, 317, 318, 302}, 2, Mask(kPdf), Mask(kBrowser), 0, 1, 0, A),
    Row({316, 317, 318, 302}, 3, Mask(kPdf), Mask(kMail), 0, 1, 0, A),
    Row({316, 317, 318, 302}, 4, Mask(kPdf), Mask(kPdf), 0, 1, 0, A),
    Row({318}, 6, Mask(kPdf), Cat(kCmd), 0, 1, 30, V),
    Row({316}, 7, Mask(kPdf), Mask(kScript), 0, 1, 1, V),
    Row({317}, 8, Mask(kPdf), Mask(kSysTool), 0, 2, 1, V),
    Row({317}, 9, Mask(kPdf), Mask(kScript), 0, 2, 1, V),
    Row({316}, 10, Mask(kPdf), Mask(kShell), 2, 3, 1, VA),
    Row({302}, 11, Mask(kPdf), Mask(kShell), 0, 3, 30, VA),
};

const EnvelopeSubRule EnvelopeTable_AnyCategory[1] = {
    Row({328}, 2, CatMask(kJavaw, kJava), Mask(kScript), 0, 1, 30, V),
};

// Sub 9 sits before sub 4 so that, for rule 303, a cmd line with flag 4 is allowed first. Flag 4
// rows match at a greater distance than their depth of 1.
const EnvelopeSubRule EnvelopeTable_Browser[7] = {
    Row({303, 304, 305}, 1, Mask(kBrowser), Mask(kOffice), 0, 1, 0, A),
    Row({303, 304, 305}, 2, Mask(kBrowser), Mask(kBrowser), 0, 1, 0, A),
    Row({303, 304, 305}, 9, Mask(kBrowser), CatMask(kCmd, kShell), 4, 1, 0, A),
    Row({304}, 3, Mask(kBrowser), Mask(kSysTool), 0, 3, 1, V),
    Row({303}, 4, Mask(kBrowser), Mask(kShell), 2, 3, 1, VA),
    Row({305}, 7, Mask(kBrowser), Cat(kMshta), 0, 3, 30, V),
    Row({304}, 8, Mask(kBrowser), Mask(kScript), 0, 3, 1, V),
};

const EnvelopeSubRule EnvelopeTable_Cmd[1] = {
    Row({321}, 1, Cat(kCmd), Mask(kScript), 2, 3, 30, V),
};

// Notepad and Wordpad have separate rows because each names one category; the kEditor mask alone
// would take in other editors too.
const EnvelopeSubRule EnvelopeTable_Editors[6] = {
    Row({314}, 1, CatMask(kNotepad, kEditor), CatMask(kCmd, kShell), 0, 2, 30, VA),
    Row({314}, 2, CatMask(kWordpad, kEditor), CatMask(kCmd, kShell), 0, 2, 30, VA),
    Row({315}, 3, CatMask(kNotepad, kEditor), Mask(kScript), 0, 3, 1, VA),
    Row({315}, 4, CatMask(kWordpad, kEditor), Mask(kScript), 0, 3, 1, VA),
    Row({315}, 5, CatMask(kNotepad, kEditor), Mask(kSysTool), 0, 3, 1, VA),
    Row({315}, 6, CatMask(kWordpad, kEditor), Mask(kSysTool), 0, 3, 1, VA),
};

const EnvelopeSubRule EnvelopeTable_EmailClients[8] = {
    Row({310, 311, 312, 302}, 1, Mask(kMail), Mask(kBrowser), 0, 1, 0, A),
    Row({310, 311, 312, 302}, 2, Mask(kMail), Mask(kOffice), 0, 1, 0, A),
    Row({310, 311, 312, 302}, 3, Mask(kMail), Mask(kPdf), 0, 1, 0, A),
    Row({312}, 5, Mask(kMail), Mask(kScript), 0, 1, 1, V),
    Row({312}, 6, Mask(kMail), Mask(kSysTool), 0, 1, 1, V),
    Row({312}, 7, Mask(kMail), Cat(kCmd), 0, 1, 30, V),
    Row({302}, 8, Mask(kMail), Mask(kShell), 0, 3, 30, VA),
    Row({302}, 9, Mask(kMail), CatMask(kJavaw, kJava), 2, 1, 1, V),
};

const EnvelopeSubRule EnvelopeTable_Mshta[1] = {
    Row({324}, 1, Cat(kMshta), CatMask(kPowershell, kScript), 0, 3, 15, V),
};

// Sub 1 comes first so that a script host with flag 4 is allowed. Without that flag, a script host
// started by the kPsExecSvc side falls through to sub 11 under rule 307, with reputation 30.
const EnvelopeSubRule EnvelopeTable_Network[10] = {
    Row({306, 307, 308}, 1, Mask(kPsExecSvc | kWmi), Mask(kScript), 4, 1, 0, A),
    Row({307}, 3, Mask(kPsExecSvc), Mask(kSysTool), 0, 1, 30, V),
    Row({306}, 5, Cat(kSvchost), Mask(kShell), 2, 3, 1, VA),
    Row({307}, 6, Mask(kWmi), Mask(kSysTool), 0, 3, 1, V),
    Row({306}, 7, Mask(kPsExecSvc | kWmi), Mask(kShell), 2, 3, 1, VA),
    Row({308}, 8, Mask(kPsExecSvc | kWmi), Mask(kShell), 0, 2, 30, VA),
    Row({307}, 10, Mask(kWmi), Mask(kScript), 0, 3, 1, V),
    Row({307}, 11, Mask(kPsExecSvc), Mask(kScript), 0, 1, 30, V),
    Row({307}, 12, Cat(kSpoolsv), CatMask(kCmd, kShell), 0, 1, 1, V),
    Row({307}, 13, Cat(kSpoolsv), Mask(kScript), 0, 2, 1, V),
};

// Word reaches depth 2 in sub 7: Word, cmd, PowerShell matches, but a second cmd in between does
// not. Excel needs flag 2 in sub 12, so a plain script passes rule 300 and is caught by sub 11
// under rule 309.
const EnvelopeSubRule EnvelopeTable_OfficeApps[15] = {
    Row({300, 309, 301, 302}, 1, Mask(kOffice), Mask(kOffice), 0, 1, 0, A),
    Row({300, 309, 301, 302}, 2, Mask(kOffice), Mask(kBrowser), 0, 1, 0, A),
    Row({300, 309, 301, 302}, 3, Mask(kOffice), Mask(kMail), 0, 1, 0, A),
    Row({300, 309, 301, 302}, 4, Mask(kOffice), Mask(kPdf), 0, 1, 0, A),
    Row({301}, 6, Mask(kOffice), Cat(kCmd), 0, 1, 30, V),
    Row({300}, 7, CatMask(kWinword, kOffice), Mask(kScript), 0, 2, 1, V),
    Row({300}, 12, CatMask(kExcel, kOffice), Mask(kScript), 2, 1, 1, V),
    Row({300}, 13, CatMask(kPowerpnt, kOffice), Mask(kScript), 0, 2, 1, V),
    Row({300}, 14, CatMask(kEqnedt32, kOffice), Mask(kScript), 0, 1, 1, V),
    Row({300}, 15, CatMask(kEqnedt32, kOffice), Cat(kCmd), 0, 1, 1, V),
    Row({300}, 16, CatMask(kEqnedt32, kOffice), CatMask(kMsiexec, kAdmin), 2, 1, 1, V),
    Row({309}, 8, Mask(kOffice), Mask(kSysTool), 0, 2, 1, V),
    Row({300}, 9, Mask(kOffice), Mask(kShell), 2, 3, 1, VA),
    Row({302}, 10, Mask(kOffice), Mask(kShell), 0, 3, 30, VA),
    Row({309}, 11, Mask(kOffice), Mask(kScript), 0, 2, 1, V),
};

// The actor is chosen by the kScript mask, not by a single category id.
const EnvelopeSubRule EnvelopeTable_Rundll32[1] = {
    Row({327}, 1, Mask(kScript), Mask(kShell), 2, 3, 1, VA),
};

}  // namespace rvn_content
