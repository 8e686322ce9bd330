/*
 * Sorts paths, file names and command lines into classes for the rules. Functions that take a host
 * fetch an object's path through read_name and pass the text to functions working on strings
 * alone, which mostly begin with SplitPath. GetSelectionCriteria joins three of these answers into
 * one value and keeps it in the event context, while MatchCommandLineTable walks the shared
 * pattern table by itself. Folder comparisons are exact and their literals are upper case, so
 * paths must arrive in upper case to match.
 */
#include "rules/helpers/classifiers.h"

#include <array>
#include <stdexcept>
#include <string>

#include "host/text/case.h"
#include "host/text/regex.h"
#include "reputation/engine/item_ids.h"
#include "rules/common/verdict.h"
#include "rules/helpers/categories.h"
#include "rules/helpers/command_line_table.h"
#include "rules/helpers/reference_lists.h"
#include "rules/helpers/shared_helpers.h"

namespace rvn_content {

using namespace Rvn;
using host::text::Regex;
using host::text::RegexStatus;

namespace {

constexpr std::size_t kPartLimit = 260;  // a part's buffer, terminator included

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

// An empty entry would match every text, and an empty list matches none.
bool ends_with_any(std::u16string_view text, std::span<const std::u16string_view> list) {
    for (std::u16string_view entry : list)
        if (text.ends_with(entry)) return true;
    return false;
}

// Counts backslashes alone, although is_separator also accepts a forward slash.
std::size_t count_backslashes(std::u16string_view text) {
    std::size_t n = 0;
    for (char16_t c : text) n += c == u'\\';
    return n;
}

// Turns any status other than a plain yes or no into an exception, so an undecided match is not
// taken for "no".
bool matched(const Regex& re, std::u16string_view text) {
    const RegexStatus status = re.match(text);
    if (status == RegexStatus::matched) return true;
    if (status == RegexStatus::no_match) return false;
    // A step or depth limit on hostile text: the rule ends and the executor goes on.
    throw std::runtime_error(host::text::to_string(status));
}

// Each pattern needs a backslash after the last folder it names, so it relies on SplitPath keeping
// the closing separator. A folder ending in "\NATIVEIMAGES_V1.2_64\" fits the third pattern.
const std::array<Regex, 3>& native_image_patterns() {
    static const std::array<Regex, 3> patterns = [] {
        auto compile = [](std::u16string_view p) {
            auto re = Regex::compile(p);
            if (!re) throw std::logic_error("native-image pattern does not compile");
            return *std::move(re);
        };
        return std::array<Regex, 3>{
            compile(uR"re(.*\\APPDATA\\LOCAL\\PACKAGES\\[A-Z0-9\._\-$#]+\\AC\\MICROSOFT\\CLR[A-Z0-9\._]+\\NATIVEIMAGES\\.*)re"),
            compile(uR"re(.*\\WINDOWS\\MICROSOFT[\.]NET\\ASSEMBLY\\.*)re"),
            compile(uR"re(.*(NATIVEIMAGES_V[0-9\._]*|GAC_[A-Z0-9]*)\\.*)re"),
        };
    }();
    return patterns;
}

// The object's path, when the host has one; another type throws.
bool read_name(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* object, RuleItem& name) {
    // The tests run left to right, so the value is looked at only after the host has returned 0. A
    // failed read and a missing value look the same to the caller.
    return HostGetData(host, ctx, name, object) == 0 && name.has_value() && name.get_wstring();
}

// Lower-case a to f fail, so IsHexFileName accepts letters in upper case only.
bool is_upper_hex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

}  // namespace

// The calls are made for their side effect of filling the static tables; the returned references
// are dropped.
void BuildFrameworkTables() {
    CmdThreatPatternTable();
    AppCategoryTable();
    native_image_patterns();
}

// The parts are views into the caller's text, which must outlive them. "C:\TEMP\A.TAR.GZ" gives
// "C:", "\TEMP\", "A.TAR" and ".GZ".
std::optional<SplitWinPath> SplitPath(std::u16string_view path) {
    SplitWinPath parts;
    std::u16string_view rest = path;
    if (rest.size() >= 2 && rest[1] == u':') {
        parts.drive = rest.substr(0, 2);
        rest.remove_prefix(2);
    }
    std::size_t last_separator = std::u16string_view::npos;
    for (std::size_t i = 0; i < rest.size(); ++i)
        if (is_separator(rest[i])) last_separator = i;
    if (last_separator != std::u16string_view::npos) {
        parts.folder = rest.substr(0, last_separator + 1);
        rest.remove_prefix(last_separator + 1);
    }
    // The folder is already cut off, so a dot in a folder name cannot start the extension. Without
    // a dot the whole rest is the name; with a leading dot only, the name is empty.
    const std::size_t dot = rest.rfind(u'.');
    parts.name = rest.substr(0, dot);
    if (dot != std::u16string_view::npos) parts.extension = rest.substr(dot);
    // The limit holds for each part, not for the whole path: 259 units pass, 260 do not.
    for (std::u16string_view part : {parts.drive, parts.folder, parts.name, parts.extension})
        if (part.size() >= kPartLimit) return std::nullopt;
    return parts;
}

// Returns 0 for a path that was classified but has no location bit, and -1 for one that was not
// classified. As -1 has every bit set, a caller must rule it out before testing single bits.
std::int64_t FileLocationFlagsOf(std::u16string_view path) {
    if (path.substr(0, kPartLimit).size() < 4) return -1;
    const auto parts = SplitPath(path);
    if (!parts) return -1;
    // A file in the drive's root or a bare name ends here. This also ensures that the folder is
    // not empty when its last unit is removed below.
    if (parts->folder.size() <= 1) return kLocationTopFolder;
    const std::u16string_view folder = parts->folder.substr(0, parts->folder.size() - 1);
    std::int64_t flags = 0;
    if (ends_with_any(folder, InstallFolderSuffixes)) flags |= kLocationTopFolder;
    if (ends_with_any(folder, UserDropFolderSuffixes)) flags |= kLocationUserDrop;
    // Only these two folders themselves skip the root test; folders beneath them still take it.
    if (!folder.ends_with(u"\\PROGRAM FILES\\COMMON FILES") && !folder.ends_with(u"\\PROGRAM FILES (X86)\\COMMON FILES")) {
        for (std::u16string_view root : InstallFolderRoots) {
            if (!folder.starts_with(root)) continue;
            // The root must end at a folder boundary: a root "\PROGRAM FILES" does not cover
            // "\PROGRAM FILES (X86)", where a space follows.
            if (folder.size() > root.size() && folder[root.size()] != u'\\') continue;
            if (count_backslashes(folder) != count_backslashes(root)) {
                flags |= kLocationBelowInstallRoot;
                break;
            }
        }
    }
    if (folder.find(u':') == 1) flags |= kLocationTopFolder;
    for (std::u16string_view name : DownloadFolderNames)
        if (parts->folder.find(name) != std::u16string_view::npos) {
            flags |= kLocationDownload;
            break;
        }
    return flags;
}

std::int64_t GetFileLocationFlags(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* object) {
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!read_name(host, ctx, object, name)) return -1;
    return FileLocationFlagsOf(name.get_wstring());
}

bool IsBrowserImageName(std::u16string_view path) {
    static constexpr std::u16string_view kNames[] = {u"IEXPLORE", u"FIREFOX", u"MOZILLA",       u"OUTLOOK",
                                                     u"MSIMN",    u"THUNDERBIRD", u"OPERA", u"CHROME",
                                                     u"MICROSOFTEDGE", u"MICROSOFTEDGECP"};
    const auto parts = SplitPath(path);
    // The whole name must match, so "CHROME.EXE" passes and "CHROME1.EXE" does not.
    if (!parts || parts->name.empty() || !host::text::equals_nocase(parts->extension, u".EXE")) return false;
    for (std::u16string_view n : kNames)
        if (host::text::equals_nocase(parts->name, n)) return true;
    return false;
}

// A name of 8 to 32 units must be hexadecimal throughout, while a longer one needs an unbroken run
// of 32 digits. A 36-unit GUID with dashes therefore fails, as its longest run is 12.
bool IsHexFileName(std::u16string_view path) {
    const auto parts = SplitPath(path);
    if (!parts) return false;
    const std::u16string_view name = parts->name;
    if (name.size() < 8) return false;
    bool long_run = false;
    std::size_t run = 0;
    for (char16_t c : name) {
        if (!is_upper_hex(c)) {
            run = 0;
            if (name.size() <= 32) return false;
            continue;
        }
        if (++run >= 32) {
            long_run = true;
            break;
        }
    }
    if (name.size() > 32 && !long_run) return false;
    // "A0012345.EXE" is refused here, while "A0012345.TMP" goes on to the location test.
    if (name.size() == 8 && name.starts_with(u"A0")) {
        for (std::u16string_view ext : {u".EXE", u".SCR", u".SYS", u".DLL"})
            if (host::text::equals_nocase(parts->extension, ext)) return false;
    }
    // Drive and folder are joined because ":\SYSTEM VOLUME" spans both and would be found in
    // neither alone.
    std::u16string location(parts->drive);
    location += parts->folder;
    for (std::u16string_view bad : {u"RESTORE\\", u":\\SYSTEM VOLUME", u"\\SYSTEM32\\DRIVERS\\"})
        if (location.find(bad) != std::u16string::npos) return false;
    return true;
}

bool IsInternetDownload(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* actor,
                        IRvnBaseObject* target) {
    RuleItem name(RVN_ITEM_ID_NAME);
    if (read_name(host, ctx, actor, name) && IsBrowserImageName(name.get_wstring())) return true;
    // Equality is intended to be read strictly: a folder that also has the user-drop bit gives 10,
    // not 8, and does not count; neither does -1.
    return GetFileLocationFlags(host, ctx, target) == kLocationDownload;
}

bool IsNativeImagePath(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject*, IRvnBaseObject* target) {
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!read_name(host, ctx, target, name)) return false;
    const auto parts = SplitPath(name.get_wstring());
    if (!parts) return false;
    for (const Regex& re : native_image_patterns()) {
        if (matched(re, parts->folder)) {
            RuleLog(host, 0, u"Target is in NIDLL path: %s", parts->folder);
            return true;
        }
    }
    return false;
}

std::uint64_t GetSelectionCriteria(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* actor,
                                   IRvnBaseObject* target) {
    // Zero means not computed yet, all ones means computed with no criteria, and other values are
    // the cached result. The key holds no object, so the first call's actor and target decide for
    // the whole context.
    std::uint64_t& slot = ctx->helperCache[kSlotSelectionCriteria];
    if (slot == ~std::uint64_t{0}) return 0;
    if (slot != 0) return slot;
    std::uint64_t criteria = 0;
    RuleItem name(RVN_ITEM_ID_NAME);
    if (read_name(host, ctx, target, name) && IsHexFileName(name.get_wstring())) {
        RuleLog(host, 0, u"Matches selection criteria SELECTION_CRITERIA_HEX_FILENAME");
        criteria = SELECTION_CRITERIA_HEX_FILENAME;
    }
    if (IsInternetDownload(host, ctx, actor, target)) {
        RuleLog(host, 0, u"Matches selection criteria SELECTION_CRITERIA_INTERNET_DOWNLOAD");
        criteria |= SELECTION_CRITERIA_INTERNET_DOWNLOAD;
    }
    if (IsNativeImagePath(host, ctx, actor, target)) {
        RuleLog(host, 0, u"Matches selection criteria SELECTION_CRITERIA_NATIVE_IMAGE_FILE");
        criteria |= SELECTION_CRITERIA_NATIVE_IMAGE_FILE;
    }
    // Stored last, so an exception from a pattern leaves the slot at zero and the next call
    // computes again.
    slot = criteria ? criteria : ~std::uint64_t{0};
    return criteria;
}

bool MatchesBypassSelection(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* actor,
                            IRvnBaseObject* target) {
    // Both low bits are set by a native image (3), or by a hexadecimal name and a download
    // together (1 | 2 = 3).
    return (GetSelectionCriteria(host, ctx, actor, target) & 3) == 3;
}

bool IsPathDepthInRange(std::u16string_view path, std::u16string_view folder, std::uint32_t minimum,
                        std::uint32_t maximum) {
    if (path.empty() || folder.empty() || maximum < minimum) return false;
    const std::size_t at = path.find(folder);
    if (at == std::u16string_view::npos) return false;
    // For "C:\USERS\A\B\F.EXE" and folder "\USERS\" the rest is "A\B\F.EXE", depth 2. Passing
    // "\USERS" without its closing backslash gives 3.
    const std::size_t depth = count_backslashes(path.substr(at + folder.size()));
    return depth >= minimum && depth <= maximum;
}

std::uint64_t MatchCommandLineTable(std::int32_t rule_key, std::u16string image_path, std::u16string_view command_line,
                                    std::uint32_t actor_reputation, std::uint64_t actor_category) {
    // Only the text before the first NUL is matched; without one, the whole line is kept.
    const std::u16string_view line = command_line.substr(0, command_line.find(u'\0'));
    const auto& table = CmdThreatPatternTable();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const CommandLinePatternEntry& row = table[i];
        if (row.ruleKey != rule_key) continue;
        if (row.actorCategory != kNoCategory && row.actorCategory != kAnyActorCategory &&
            row.actorCategory != actor_category)
            continue;
        // The comparison is exact, so the image path must be in upper case like the table's
        // suffixes; an empty suffix accepts every image.
        if (!std::u16string_view(image_path).ends_with(row.imageSuffix)) continue;
        // The reputation limit is as cheap as the tests before it, so it runs before the
        // expression; a row failing either is skipped alike.
        if (row.actorReputationLimit != 0 && actor_reputation > row.actorReputationLimit) continue;
        // A row given up at the engine's limit is not matched: the next row still runs.
        if (!row.pattern.matches(line)) continue;
        // An exclusion ends the whole search, not just this row, so no later row can still report
        // the line.
        for (const LinePattern& exclusion : row.exclusions)
            if (exclusion.matches(line)) return 0;
        // Numbered from 1 because 0 means that no row decided.
        return i + 1;
    }
    return 0;
}

}  // namespace rvn_content
