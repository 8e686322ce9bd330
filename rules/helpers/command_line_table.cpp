/*
 * Holds the command-line patterns as a constant array and compiles them into the table that
 * MatchCommandLineTable walks. CmdThreatPatternTable runs build once, which converts the rows in
 * their written order, and then hands out the same table. That order carries meaning: the lookup
 * stops at the first row that decides and returns its position, so a row placed in between
 * renumbers all rows after it and may take lines from them.
 */
#include "rules/helpers/command_line_table.h"

#include <stdexcept>
#include <string>

namespace rvn_content {

namespace {

// Rows with this value skip the comparison with the actor's category.
constexpr std::uint64_t kAny = kAnyActorCategory;

// The written form of a table entry. The rows are filled by position, so a new field belongs at
// the end with a default, or every row must change. The views point to string literals, which live
// as long as the program.
struct Row {
    // Compared exactly with the caller's rule key. Key 2 has rows 1 to 25, key 1 rows 26 to 35 and
    // key 0 rows 36 to 44, so a match on the first row of key 1 returns 26.
    std::int32_t key;
    std::uint64_t category;
    // Highest actor reputation the row accepts: with 50, an actor at 50 passes and one at 51 does
    // not. Zero lifts the limit.
    std::uint16_t limit;
    // The leading backslash ties a suffix to the complete file name, so "\CMD.EXE" does not accept
    // "\MYCMD.EXE". The suffix ".DAT" accepts any name with that extension.
    std::u16string_view suffix;
    std::u16string_view pattern;
    // Carried into the table entry, but not used by MatchCommandLineTable to choose a row.
    std::uint16_t reputation;
    std::u16string_view exclusion;  // empty: none
    bool caseless = true;
    // Must be changed together with the pattern, since both have to accept the same lines.
    std::u16string_view core = {};  // what ".*core.*" takes whole, found by a search
};

// The rundll32 entry-point patterns several rows share, each with its search core: the
// leading ".*\"?.*" and the runs before ".ext" and after the separator add nothing to
// what a text must contain, and they are what backtracks on a padded line.
constexpr std::u16string_view kRundllEntry = uR"re(.*\.[a-z0-9]{3}\"?[,\s]+(#[\d]+|[a-z0-9_]+).*)re";
// One character of the entry point is enough, as the full pattern's closing ".*" takes the rest:
// in `x.dll",Start` the search finds `.dll",S`.
constexpr std::u16string_view kRundllEntryCore = uR"re(\.[a-z0-9]{3}\"?[,\s]+(#\d|[a-z0-9_]))re";
constexpr std::u16string_view kRundllDat = uR"re(.*\"?.*[a-z0-9]+\.dat\"?[,\s]+(#[\d]+|[a-z0-9_]+).*)re";
// Keeps one letter or digit of the run before the dot, because the full pattern asks for at least
// one. In "a1.dat,#1" it finds "1.dat,#1".
constexpr std::u16string_view kRundllDatCore = uR"re([a-z0-9]\.dat\"?[,\s]+(#\d|[a-z0-9_]))re";
constexpr std::u16string_view kRundllAny =
    uR"re(.*\"?.*[a-z0-9]+\.[a-z0-9]{3}\"?[,\s]+(#[\d]+|[a-z0-9_]+).*)re";
// Differs from kRundllEntryCore in asking for a letter or digit right before the dot.
constexpr std::u16string_view kRundllAnyCore = uR"re([a-z0-9]\.[a-z0-9]{3}\"?[,\s]+(#\d|[a-z0-9_]))re";
// The pieces must appear in this order, with spaces allowed around the equals sign.
constexpr std::u16string_view kZoneTransfer = uR"re(.*ZoneTransfer.*[&].*ZoneId\s*[=]\s*0.*[.]exe.*)re";

// Row 11 holds lookaheads only, so under whole-text matching it takes no command line;
// row 8 begins at "usn" and row 40 must end with "f": kept as the rows were written.
const Row kRows[] = {
    {2, 1001, 0, u"\\RUNDLL32.EXE", kRundllEntry, 15, {}, true, kRundllEntryCore},
    {2, 1002, 0, u"\\RUNDLL32.EXE", kRundllEntry, 15, {}, true, kRundllEntryCore},
    {2, 1004, 0, u"\\RUNDLL32.EXE", kRundllEntry, 15, {}, true, kRundllEntryCore},
    {2, 1005, 50, u".DAT", uR"re(.*\\\\.*accepteula.*\\rundll32.exe.*)re", 15, {}},
    {2, 1005, 50, u"\\WMIC.EXE", uR"re(.*\/node:.*process.*call.*create.*\\rundll32.exe.*)re", 15, {}},
    {2, kAny, 50, u"\\RUNDLL32.EXE", kRundllDat, 15, {}, true, kRundllDatCore},
    {2, 1006, 0, u"\\RUNDLL32.EXE", kRundllDat, 15, uR"re(.*(print).*)re", true, kRundllDatCore},
    {2, kAny, 50, u"\\FSUTIL.EXE", uR"re(\s*usn\s+deletejournal\s.*\/D\s.*[a-z]{1}:.*)re", 15, {}},
    {2, kAny, 0, u"\\RUNDLL32.EXE", uR"re(.*JAVASCRIPT:.*MSHTML.*RUNHTMLAPPLICATION.*)re", 15, {}},
    {2, kAny, 0, u"\\POWERSHELL.EXE",
     uR"re((?=(.*?(bypass))(.*?(iex|start-process|invoke-item|invoke-expression|-file)))(.*[-/]w.*download(string|file).*))re",
     15, {}},
    {2, kAny, 0, u"\\POWERSHELL.EXE",
     uR"re((?=.*download)(?=.*\$env)(?=.*(iex|invoke-item|invoke-expression|start-process)))re", 15, {}},
    {2, kAny, 0, u"\\POWERSHELL.EXE", uR"re((?=.*download)(?=.*\$env)(.*\[diagnostics[.]process\]::start.*))re", 15,
     {}},
    {2, kAny, 0, u"\\POWERSHELL.EXE",
     uR"re((?=(.*?(bypass))(.*?(iex|invoke-expression)))(.*[-/]w.*\s+(h.*|1).*::frombase64string.*))re", 15, {}},
    {2, kAny, 0, u"\\POWERSHELL.EXE",
     uR"re((?=.*?([-/]nop))(?=.*?([-/]noni))(.*(iex|invoke-expression).*::frombase64string.*(iex|icm|invoke-(expression|command)).*))re",
     15, {}},
    {2, kAny, 50, u"\\WBADMIN.EXE", uR"re(.*delete.*catalog.*quiet.*)re", 15, {}},
    {2, 1006, 50, u"\\VSSADMIN.EXE", uR"re(.*\s*delete\s*shadows.*(all|quiet).*)re", 15, uR"re(.*(for|oldest|=).*)re"},
    {2, 1006, 50, u"\\WMIC.EXE", uR"re(.*shadowcopy\s*delete.*)re", 15, {}},
    {2, 1006, 50, u"\\BCDEDIT.EXE", uR"re(.*set.*default.*recoveryenabled\s+no.*)re", 15, {}},
    {2, 1006, 50, u"\\BCDEDIT.EXE", uR"re(.*set.*default.*bootstatuspolicy\s+ignoreallfailures.*)re", 15, {}},
    {2, kAny, 50, u"\\WBADMIN.EXE", uR"re(.*delete.*systemstatebackup.*-keepversions:0.*)re", 15, {}},
    {2, kAny, 0, u"\\CMD.EXE", kZoneTransfer, 15, {}},
    {2, kAny, 0, u"\\POWERSHELL.EXE", kZoneTransfer, 15, {}},
    {2, kAny, 0, u"\\REGSVR32.EXE", uR"re((?=.*?([-/]u))(?=.*?([-/]i))(.*scrobj[.].*))re", 15, {}},
    {2, kAny, 0, u"\\POWERSHELL.EXE", uR"re(.*invoke-mimikatz.*[-/]dumpcreds.*)re", 15, {}},
    {2, kAny, 0, u"\\MSHTA.EXE", uR"re(.*javascript:.*RegRead.*)re", 15, {}},

    {1, 1003, 0, u"\\RUNDLL32.EXE", kRundllEntry, 15, {}, true, kRundllEntryCore},
    {1, 1006, 0, u"\\POWERSHELL.EXE",
     uR"re((?!.*file:)(?=.*[.]exe)(?=.*(http:|https:|ftp:))(.*(downloadfile|invoke-webrequest).*start-process.*))re", 15,
     {}},
    {1, kAny, 0, u"\\POWERSHELL.EXE",
     uR"re((?=.*(iex|invoke-expression))(?=.*(http:|https:))(.*new-object.*download(string|file).*))re", 15, {}},
    {1, kAny, 0, u"\\MSHTA.EXE", uR"re(.*javascript.*eval.*)re", 15, {}},
    {1, kAny, 0, u"\\MSHTA.EXE", uR"re(.*about:<script>.*regRead.*)re", 15, {}},
    {1, kAny, 0, u"\\POWERSHELL.EXE", uR"re(.*(iex|icm|invoke-(expression|command))(.*\$env).*)re", 15, {}},
    {1, kAny, 0, u"\\CERTUTIL.EXE", uR"re(((?!.*store))(.*[-]decode.*))re", 15, {}},
    {1, 1006, 0, u"\\BITSADMIN.EXE", uR"re((.*[-/]transfer\s+.*(http:|https:).*Temp.*[.](exe|vbs).*))re", 15, {}},
    {1, 1027, 0, u"", uR"re(.*)re", 15, {}, false},
    {1, kAny, 0, u"\\CMD.EXE", uR"re(.*\s+type\s+.*[.](exe|dll).*)re", 15, {}},

    {0, kAny, 0, u"\\RUNDLL32.EXE", kRundllAny, 50, {}, true, kRundllAnyCore},
    {0, kAny, 0, u"\\SCHTASKS.EXE", uR"re(.*(mshta|rundll32).*script.*)re", 15, {}},
    {0, kAny, 0, u"\\POWERSHELL.EXE", uR"re(.*((.*win32_process.*create.*)|(.*create.*win32_process.*)))re", 15, {}},
    {0, kAny, 0, u"\\REG.EXE", uR"re(.*Add.*Image\s+File\s+Execution\s+Options.*debugger.*)re", 15, {}},
    {0, kAny, 0, u"\\CMD.EXE", uR"re(.*certutil.*urlcache.*split.*f)re", 15, {}},
    {0, kAny, 0, u"\\MSHTA.EXE", uR"re(.*vbscript.*execute.*)re", 15, {}},
    {0, kAny, 0, u"\\WMIC.EXE", uR"re(.*process.*call.*create.*)re", 15, {}},
    {0, kAny, 0, u"\\WMIC.EXE", uR"re(.*os.*get.*[-/]format.*(ht|f)tp.*)re", 15, {}},
    {0, kAny, 0, u"\\REGSVR32.EXE", uR"re((?=.*?([-/]u))(?=.*?([-/]i)).*http.*)re", 30, {}},
};
// Stops the build when a row is added or removed without this count, a reminder that returned row
// numbers shift too.
static_assert(std::size(kRows) == 44);

std::vector<CommandLinePatternEntry> build() {
    std::vector<CommandLinePatternEntry> table;
    table.reserve(std::size(kRows));
    for (const Row& r : kRows) {
        std::vector<LinePattern> exclusions;
        // Without an exclusion the vector stays empty, so the lookup's exclusion loop has nothing
        // to test.
        if (!r.exclusion.empty()) exclusions.push_back(LinePattern::compile(r.exclusion));
        // The values follow the entry's field order, not Row's: the key moves from first to last.
        // Limit and reputation have the same type, so swapping them would still compile.
        table.push_back({r.category, r.limit, std::u16string(r.suffix), LinePattern::compile(r.pattern, r.caseless, r.core),
                         r.reputation, std::move(exclusions), r.key});
    }
    return table;
}

}  // namespace

const std::vector<CommandLinePatternEntry>& CmdThreatPatternTable() {
    // Initialised once, even with several threads calling. If build throws, the table stays unset
    // and the next call tries again.
    static const std::vector<CommandLinePatternEntry> table = build();
    return table;
}

}  // namespace rvn_content
