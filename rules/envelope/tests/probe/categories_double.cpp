// A stand-in for the process classification in the envelope core's tests and fuzz target
// (a host double, no content library): categories by the end of the object's upper-case
// path. One test-only category carries a mask above 32 bits.
#include <string_view>

#include "reputation/engine/item_ids.h"
#include "rules/common/verdict.h"
#include "rules/helpers/categories.h"

namespace rvn_content {

namespace {

struct Category {
    // Each row's image starts with a backslash, so the suffix match covers a whole file name:
    // \CMD.EXE fits C:\X\CMD.EXE but not C:\X\MYCMD.EXE.
    std::u16string_view image;
    std::uint64_t id;
    std::uint64_t mask;
};

// Ids must stay above 1000, the value Classify gives for no match, and must be unique, since
// GetCategoryMask stops at the first row with the id.
constexpr Category kCategories[] = {
    {u"\\WINWORD.EXE", 1011, 0x1},     {u"\\EXCEL.EXE", 1012, 0x1},     {u"\\POWERPNT.EXE", 1013, 0x1},
    {u"\\EQNEDT32.EXE", 1027, 0x1},    {u"\\POWERSHELL.EXE", 1016, 0x2}, {u"\\WSCRIPT.EXE", 1018, 0x2},
    {u"\\CSCRIPT.EXE", 1019, 0x2},     {u"\\CMD.EXE", 1006, 0x100},     {u"\\RUNDLL32.EXE", 1005, 0x100},
    {u"\\CHROME.EXE", 1022, 0x8},      {u"\\OUTLOOK.EXE", 1014, 0x10},  {u"\\ACRORD32.EXE", 1015, 0x1000},
    {u"\\NOTEPAD.EXE", 1038, 0x2000},  {u"\\MSHTA.EXE", 1043, 0},       {u"\\PSEXESVC.EXE", 1003, 0x400},
    {u"\\WMIPRVSE.EXE", 1004, 0x64},   {u"\\SVCHOST.EXE", 1026, 0},     {u"\\JAVAW.EXE", 1044, 0x4000},
    {u"\\MSIEXEC.EXE", 1046, 0x40},    {u"\\WMIC.EXE", 1008, 0x44},     {u"\\SPOOLSV.EXE", 1045, 0},
    {u"\\WIDEMASK.EXE", 1047, 0x100000001ull},
};

std::uint64_t Classify(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx, std::size_t slot,
                       Rvn::IRvnBaseObject* object) {
    // A slot below 1000 counts as not yet classified; 1000 or more is a finished answer, including
    // the answer that nothing matched.
    if (ctx->helperCache[slot] >= 1000) return ctx->helperCache[slot];
    // Stored before the lookup, so a failed read, an empty name or an unlisted path is remembered
    // too and the host is not asked again through this context.
    ctx->helperCache[slot] = 1000;
    RuleItem name(RVN_ITEM_ID_NAME);
    if (HostGetData(host, ctx, name, object) != 0 || !name.has_value()) return 1000;
    const std::u16string_view path = name.get_wstring();
    // The comparison is case-sensitive and the rows are upper case, so a lower-case path ends as
    // 1000.
    for (const Category& c : kCategories)
        if (path.ends_with(c.image)) return ctx->helperCache[slot] = c.id;
    return 1000;
}

}  // namespace

std::uint64_t GetActorCategoryId(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx,
                                 Rvn::IRvnBaseObject* actor) {
    // Slot 6 belongs to the actor and slot 7 to the target; sharing one would return the first
    // object's category for both.
    return Classify(host, ctx, 6, actor);
}
std::uint64_t GetTargetCategoryId(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx,
                                  Rvn::IRvnBaseObject* target) {
    return Classify(host, ctx, 7, target);
}
// Gives 0 for 1000 and for unlisted ids, the same as for a listed row whose mask is 0.
std::uint64_t GetCategoryMask(std::uint64_t id) {
    for (const Category& c : kCategories)
        if (c.id == id) return c.mask;
    return 0;
}

}  // namespace rvn_content
