/*
 * Sorts a program into an application category and looks up what hangs on that category. A
 * constant table of rows is compiled once into entries, and ClassifyImage goes down them and
 * returns the id of the first that fits. GetCategoryId supplies it with the object's name and
 * version texts from the host and keeps the id in the event's context, one slot for the actor and
 * one for the target. The id then leads to a mask and to context flags. Masks come from a map of
 * their own, so BuildCategoryMaskMap must run before GetCategoryMask can give anything but 0.
 */
#include "rules/helpers/categories.h"

#include <map>
#include <stdexcept>
#include <string>

#include "reputation/engine/item_ids.h"
#include "rules/common/verdict.h"
#include "rules/helpers/shared_helpers.h"

namespace rvn_content {

using namespace Rvn;
using host::text::Regex;
using host::text::RegexFlags;

namespace {

// The table as written, before build() compiles the patterns. An empty pattern means the row has
// none, and the views point at string literals, so they stay valid for the whole run.
struct Row {
    std::uint64_t id;
    std::u16string_view image;
    std::u16string_view originalFileName;
    std::uint64_t mask;
    std::uint32_t flags;
    std::u16string_view product;
    std::u16string_view company;
    std::u16string_view display = {};
    bool caselessProduct = false;
    bool caselessCompany = false;
};

constexpr std::u16string_view kWindowsOs = u"Microsoft.*Windows.*Operating.*System";
constexpr std::u16string_view kWindowsOsAny = u"Microsoft.*Windows.*Operating.*System.*";
constexpr std::u16string_view kMsCorp = u"Microsoft.*Corporation.*";
constexpr std::u16string_view kMsWindows = u"Microsoft.*Windows.*";
constexpr std::u16string_view kOffice = u"Microsoft.*Office.*";

// Rows are tried in order; several rows share an id (1020, 1021, 1030). Row 1001 is our
// own service program. The product and company patterns and display names travel with
// their rows; no comparison reads them.
const Row kRows[] = {
    {1000, u"", u"", 0, 0, u"", u""},
    {1001, u"VYRAVSVC.EXE", u"", 0, 0, u"Halvo.*", u""},
    {1002, u"LSASS.EXE", u"", 0x200, 0, kWindowsOsAny, u".*Microsoft.*Corporation.*"},
    {1003, u"PSEXESVC.EXE", u"", 0x400, 0x40000, u"Sysinternals.*PsExec.*", u"Sysinternals"},
    {1004, u"WMIPRVSE.EXE", u"", 0x64, 0, kWindowsOsAny, kMsCorp},
    {1005, u"RUNDLL32.EXE", u"RUNDLL32.EXE", 0x100, 0x20000, kWindowsOs, kMsCorp},
    {1006, u"CMD.EXE", u"", 0x100, 0x8000, kWindowsOs, kMsCorp},
    {1028, u"PSEXEC.EXE", u"", 0x804, 0, u"Sysinternals.*PsExec.*", u"Sysinternals"},
    {1014, u"OUTLOOK.EXE", u"Outlook.exe", 0x10, 0, u"Microsoft.*Outlook.*", kMsCorp, u"Microsoft Corporation"},
    {1011, u"WINWORD.EXE", u"WinWord.exe", 0x1, 0, kOffice, kMsCorp},
    {1012, u"EXCEL.EXE", u"Excel.exe", 0x1, 0, kOffice, kMsCorp},
    {1013, u"POWERPNT.EXE", u"PowerPnt.exe", 0x1, 0, kOffice, kMsCorp},
    {1015, u"ACRORD32.EXE", u"ACRORD32.EXE", 0x1000, 0, u"Adobe.*Acrobat.*", u"Adobe.*"},
    {1027, u"EQNEDT32.EXE", u"EQNEDT32.EXE", 0x1, 0, u"", u""},
    {1038, u"NOTEPAD.EXE", u"NOTEPAD.EXE", 0x2000, 0, kWindowsOs, u""},
    {1039, u"WORDPAD.EXE", u"WORDPAD.EXE", 0x2000, 0, kWindowsOs, u""},
    {1040, u"FOXITREADER.EXE", u"Foxit.*Reader.EXE", 0x1000, 0, u"Foxit.*Reader", u"Foxit.*Software.*Incorporated",
     u"Foxit Software Incorporated", true, true},
    {1016, u"POWERSHELL.EXE", u"PowerShell.EXE", 0x2, 0x10000, kWindowsOs, kMsCorp},
    {1017, u"POWERSHELL_ISE.EXE", u"powershell_ise.exe", 0x2, 0x10000, kWindowsOs, kMsCorp},
    {1018, u"WSCRIPT.EXE", u"WSCRIPT.EXE", 0x2, 0x100000, u"Windows.*Script.*", kMsCorp},
    {1019, u"CSCRIPT.EXE", u"CSCRIPT.EXE", 0x2, 0x80000, u"Windows.*Script.*", kMsCorp},
    {1043, u"MSHTA.EXE", u"MSHTA.EXE", 0, 0, u"Internet Explorer", kMsCorp},
    {1021, u"IEXPLORE.EXE", u"IEXPLORE.EXE", 0x8, 0, u"", kMsCorp},
    {1021, u"IEXPLORE.EXE", u"IEXPLORE.EXE", 0x8, 0, u"", kMsWindows},
    {1020, u"MICROSOFTEDGE.EXE", u"MicrosoftEdge.exe", 0x8, 0, u"Microsoft.*Edge.*", kMsWindows},
    {1020, u"MICROSOFTEDGECP.EXE", u"MicrosoftEdgeCP.EXE", 0x8, 0, u"Microsoft.*Edge.*", kMsWindows},
    {1020, u"BROWSER_BROKER.EXE", u"browser_broker.EXE", 0x8, 0, u"Microsoft.*Edge.*", kMsWindows},
    {1022, u"CHROME.EXE", u"chrome.exe", 0x8, 0, u"Google.*Chrome", u"Google.*"},
    {1023, u"SAFARI.EXE", u"safari.exe", 0x8, 0, u"", u"Apple.*Inc.*"},
    {1024, u"FIREFOX.EXE", u"firefox.exe", 0x8, 0, u"", u"Mozilla.*Corporation.*"},
    {1041, u"UCBROWSER.EXE", u"UCBrowser.exe", 0x8, 0, u"UC Browser", u"TAOBAO.*SOFTWARE.*"},
    {1042, u"OPERA.EXE", u"", 0x8, 0, u"Opera Internet Browser", u"Opera.*Software.*AS"},
    {1025, u"EXPLORER.EXE", u"EXPLORER.EXE", 0, 0, kWindowsOs, kMsCorp},
    {1026, u"SVCHOST.EXE", u"svchost.exe", 0, 0, kWindowsOs, kMsCorp},
    {1007, u"BCDEDIT.EXE", u"BCDEDIT.EXE", 0x44, 0, kWindowsOs, kMsCorp},
    {1008, u"WMIC.EXE", u"wmic.exe", 0x44, 0, kWindowsOs, kMsCorp},
    {1009, u"WBADMIN.EXE", u"WBADMIN.EXE", 0x44, 0, kWindowsOs, kMsCorp},
    {1010, u"VSSADMIN.EXE", u"VSSADMIN.EXE", 0x44, 0, kWindowsOs, kMsCorp},
    {1029, u"CSC.EXE", u"csc.exe", 0x80, 0, uR"re(Microsoft.*(\.Net.*Framework(\s+\d+)*|Visual.*Studio.*\d+))re", u"", {},
     true},
    {1030, u"THUNDERBIRD.EXE", u"THUNDERBIRD.EXE", 0x10, 0, u"Thunderbird", u"Mozilla.*", u"Mozilla Corporation"},
    {1030, u"THUNDERBIRD.EXE", u"THUNDERBIRD.EXE", 0x10, 0, u"Thunderbird", u"Mozilla.*", u"Mozilla Messaging Inc."},
    {1030, u"THUNDERBIRD.EXE", u"THUNDERBIRD.EXE", 0x10, 0, u"Thunderbird", u"Mozilla.*",
     u"mozilla corp (thunderbird)"},
    {1031, u"WINMAIL.EXE", u"WINMAIL.EXE", 0x10, 0, kWindowsOs, kMsCorp, u"Microsoft Windows"},
    {1032, u"WLMAIL.EXE", u"WLMAIL.EXE", 0x10, 0, u"Windows Live Mail", kMsCorp, u"Microsoft Corporation"},
    {1033, u"HXMAIL.EXE", u"HXMAIL.EXE", 0x10, 0, kOffice, kMsCorp, u"Microsoft Corporation"},
    {1034, u"HXTSR.EXE", u"HXTSR.EXE", 0x10, 0, kOffice, kMsCorp, u"Microsoft Corporation"},
    {1035, u"MSIMN.EXE", u"MSIMN.EXE", 0x10, 0, kWindowsOs, kMsCorp, u"Microsoft Corporation"},
    {1036, u"EUDORA.EXE", u"EUDORA.EXE", 0x10, 0, u"Eudora.*", u"QUALCOMM.*Incorportated.*", u"Qualcomm, Inc."},
    {1037, u"THEBAT.EXE", u"THEBAT.EXE", 0x10, 0, u"The Bat!", u"Ritlabs.*", u"RITLABS S.R.L."},
    {1044, u"JAVAW.EXE", u"javaw.exe", 0x4000, 0, uR"re(Java(TM) Platform SE\s+\d+\s+U\d+)re",
     u"Sun Microsystems, Inc."},
    {1045, u"SPOOLSV.EXE", u"", 0, 0, kWindowsOsAny, u".*Microsoft.*Corporation.*"},
    {1046, u"MSIEXEC.EXE", u"MSIEXEC.EXE", 0x40, 0, u"Windows Installer - Unicode", kMsCorp},
};
// Ties the table to its expected length: adding or dropping a row does not compile until this
// number is changed with it.
static_assert(std::size(kRows) == 52);

// An empty pattern becomes nullopt, which is different from a pattern that matches empty text: for
// the original file name it sends ClassifyImage to the path instead.
std::optional<Regex> compile(std::u16string_view pattern, bool caseless) {
    if (pattern.empty()) return std::nullopt;
    std::string why;
    auto re = Regex::compile(pattern, caseless ? RegexFlags::icase : RegexFlags::none, &why);
    // The patterns are constants, so a failure here is an error in the table. The exception leaves
    // through AppCategoryTable at its first use.
    if (!re) throw std::logic_error("category pattern does not compile: " + why);
    return re;
}

std::vector<AppCategoryEntry> build() {
    std::vector<AppCategoryEntry> table;
    table.reserve(std::size(kRows));
    // Keeps the order of the rows, on which first-match lookup depends. The original file name is
    // compiled caseless for every row, while product and company follow the row's own flags.
    for (const Row& r : kRows)
        table.push_back({r.id, r.image, compile(r.originalFileName, true), compile(r.product, r.caselessProduct),
                         compile(r.company, r.caselessCompany), r.mask, 0, r.display, r.flags});
    return table;
}

// Written by BuildCategoryMaskMap during initialisation, before rules run; read after.
std::map<std::uint64_t, std::uint64_t>& mask_map() {
    static std::map<std::uint64_t, std::uint64_t> map;
    return map;
}

}  // namespace

const std::vector<AppCategoryEntry>& AppCategoryTable() {
    // Built on the first call and shared afterwards. If build() throws, the static stays
    // uninitialised and the next call tries again.
    static const std::vector<AppCategoryEntry> table = build();
    return table;
}

// When the file has an original name and the row a pattern for it, the pattern alone decides;
// otherwise the end of the path does. A renamed copy at C:\TEMP\A.EXE whose original name is
// "powershell.exe" therefore still gets 1016, and a file called EXCEL.EXE with a different
// original name does not get 1012.
std::uint64_t ClassifyImage(std::u16string_view path, std::u16string_view original_file_name) {
    for (const AppCategoryEntry& row : AppCategoryTable()) {
        // Row 1000 has no image name. Every path ends with an empty text, so without this test
        // that first row would win whenever the loop reached the path comparison.
        if (row.imageName.empty()) continue;
        if (!original_file_name.empty() && row.originalFileName) {
            // A limit is an error of the rule, not a category.
            const auto status = row.originalFileName->match(original_file_name);
            if (status == host::text::RegexStatus::matched) return row.id;
            if (status != host::text::RegexStatus::no_match) throw std::runtime_error(host::text::to_string(status));
            // The path is deliberately not tried after a failed pattern, or the file's current
            // name would override its original one.
            continue;
        }
        // The comparison is case-sensitive and the image names are upper case, so the path has to
        // arrive in upper case.
        if (path.ends_with(row.imageName)) return row.id;
    }
    return kCategoryNone;
}

std::uint64_t GetCategoryId(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t slot,
                            IRvnBaseObject* object) {
    // A reference into the context, so the assignments below store the result for later rules of
    // the same event. The slot must be a valid index of helperCache.
    std::uint64_t& cached = ctx->helperCache[slot];
    // Anything below kCategoryNone, such as the 0 of a fresh context, means not looked up yet;
    // kCategoryNone itself is a finished answer.
    if (cached >= kCategoryNone) return cached;
    // Stored before the host is asked, so an early return or an exception leaves "none" behind and
    // the object is not queried again through this slot.
    cached = kCategoryNone;

    RuleItem name(RVN_ITEM_ID_NAME);
    const std::uint32_t code = HostGetData(host, ctx, name, object);
    // Without a name there is nothing to classify. Codes other than 4 are let through as long as a
    // value came with them.
    if (code == 4 || !name.has_value()) return kCategoryNone;
    const char16_t* path = name.get_wstring();

    // Read as the rows were made to be; only the original file name decides anything.
    RuleItem product(RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME);
    RuleItem company(RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME);
    RuleItem original(RVN_ITEM_ID_VERSION_RESOURCE_ORIGINAL_FILENAME);
    // A text that cannot be read stays empty, and an empty original name makes ClassifyImage judge
    // by the path.
    const char16_t* texts[3] = {u"", u"", u""};
    RuleItem* items[3] = {&product, &company, &original};
    for (int i = 0; i < 3; ++i) {
        if (HostGetData(host, ctx, *items[i], object) == 0 && items[i]->has_value()) {
            texts[i] = items[i]->get_wstring();  // another type throws
        }
    }
    cached = ClassifyImage(path, texts[2]);
    return cached;
}

std::uint64_t GetActorCategoryId(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* actor) {
    return GetCategoryId(host, ctx, kSlotActorCategory, actor);
}
std::uint64_t GetTargetCategoryId(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* target) {
    return GetCategoryId(host, ctx, kSlotTargetCategory, target);
}

// An unknown id and a category without a mask both give 0, so the result cannot tell them apart.
std::uint64_t GetCategoryMask(std::uint64_t id) {
    const auto& map = mask_map();
    const auto it = map.find(id);
    return it == map.end() ? 0 : it->second;
}

std::uint32_t GetCategoryContextFlags(std::uint64_t id) {
    // Takes the first row with the id. Ids that occur more than once have the same flags in all
    // their rows, so the choice makes no difference; a new duplicate must keep to that.
    for (const AppCategoryEntry& row : AppCategoryTable())
        if (row.id == id) return row.contextFlags;
    return 0;
}

void BuildCategoryMaskMap() {
    auto& map = mask_map();
    // Clearing first makes a repeated call end with the same map instead of keeping old entries.
    map.clear();
    // For a shared id the last row wins. The rows of 1020, 1021 and 1030 agree on their masks
    // (0x8, 0x8 and 0x10), so 52 rows become 47 entries without loss.
    for (const AppCategoryEntry& row : AppCategoryTable()) map[row.id] = row.mask;
}

}  // namespace rvn_content
