/*
 * Strips user names, credentials and addresses from path and command-line values, and builds the
 * short names given to verdicts. ItemFilterSet runs both filters on a value, and each acts on its
 * own attribute ids. PathFilter shortens the text and replaces the user's folder; CmdLineFilter
 * first rewrites sensitive parts as placeholders, then marks in mask_ what may stay readable and
 * turns most other tokens into checksums. The profiles root, the patterns built from it and the
 * trace sink are process-wide, each under its own mutex; where two are held, the patterns' lock is
 * taken before the root's.
 */
#include "reputation/server/filters/filters.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <memory>
#include <mutex>

#include "host/text/case.h"
#include "host/text/hex.h"
#include "host/text/utf.h"

namespace Rvn {

using host::text::Regex;
using host::text::RegexFlags;
using host::text::RegexMatch;
using host::text::RegexStatus;

namespace {

std::mutex g_trace_mutex;
std::function<void(int, const char*)> g_trace;

// The sink is copied under the lock and called after it is released, so a sink may itself call
// SetFilterTraceSink without deadlock.
void trace(int message, const char* text) {
    std::function<void(int, const char*)> sink;
    {
        std::lock_guard lock(g_trace_mutex);
        sink = g_trace;
    }
    if (sink) sink(message, text);
}

// Throws on a pattern that does not compile. Most lists are function-local statics, so a bad
// pattern shows up at the first use of its filter, not at load.
Regex compile(std::u16string_view pattern, RegexFlags flags) {
    std::string error;
    auto re = Regex::compile(pattern, flags, &error);
    if (!re) throw std::runtime_error("invalid filter pattern: " + error);
    return *re;
}

// Turns an aborted match into an exception, so that it cannot pass for "no match".
// ApplyRegexReplacements and MarkMatches do not use this; they trace and stop instead.
void check(RegexStatus status) {
    if (status == RegexStatus::limit_exceeded || status == RegexStatus::error)
        throw limit_exceeded(host::text::to_string(status));
}

bool search(const Regex& re, std::u16string_view text, RegexMatch& m) {
    auto status = re.search(text, &m);
    check(status);
    return status == RegexStatus::matched;
}

// Profiles root state: computed once, resettable for tests.
std::mutex g_root_mutex;
// Set even when the source yields nothing, so an empty root is remembered too and the source is
// not asked again until a reset.
bool g_root_done = false;
std::mutex g_user_patterns_mutex;
std::shared_ptr<const PatternList> g_user_patterns;
std::u16string g_root;
// Made on first use: a library may set the source from its own load-time initialiser.
std::function<std::u16string()>& root_source() {
    static std::function<std::u16string()> source;
    return source;
}

constexpr char16_t kObfuscated[] = u"obfuscated";

bool is_high(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Lone surrogates cannot be exported as UTF-8: U+FFFD instead.
void replace_lone_surrogates(std::u16string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A valid pair is stepped over as a unit; otherwise its low half would be looked at alone
        // on the next round and replaced.
        if (is_high(s[i]) && i + 1 < s.size() && is_low(s[i + 1])) {
            ++i;
        } else if (is_high(s[i]) || is_low(s[i])) {
            s[i] = 0xFFFD;
        }
    }
}

// The "Users" of the patterns; also the local profiles root's own folder name.
std::u16string users_token() {
    const std::u16string& root = GetProfilesRoot();
    std::u16string name;
    // The root ends in a backslash, so the name lies between the last two. For "d:\profiles\" end
    // is 11 and slash is 2, giving "profiles". The size test keeps end - 1 from wrapping below
    // zero.
    if (root.size() > 1) {
        auto end = root.size() - 1;
        auto slash = root.rfind(u'\\', end - 1);
        name = root.substr(slash == std::u16string::npos ? 0 : slash + 1, end - (slash == std::u16string::npos ? 0 : slash + 1));
    }
    // The Windows forms of the Linux folders that hold one user's files each (C:\home\<user>,
    // C:\media\<user>, C:\run\media\<user>) count whatever the root: a library whose root
    // is missing or elsewhere must not let a home leave in clear.
    std::u16string token = u"(?:Users|home|media|run\\\\media";
    // "users" and "home" are already in the group. Any other name is added with its regex
    // characters escaped, so "my.users" becomes "my\.users". The group is non-capturing because
    // callers count on the user's folder being capture group 2.
    if (!name.empty() && !host::text::equals_nocase(name, u"users") && !host::text::equals_nocase(name, u"home")) {
        token += u'|';
        for (char16_t c : name) {
            if (std::u16string_view(u"\\^$.|?*+()[]{}/-").find(c) != std::u16string_view::npos) token += u'\\';
            token += c;
        }
    }
    return token + u")";
}

std::u16string with_users(std::u16string_view pattern, const std::u16string& users) {
    std::u16string out(pattern);
    // The search resumes behind the inserted text, so a folder name that itself contains "@U@"
    // cannot make this loop forever.
    for (auto at = out.find(u"@U@"); at != std::u16string::npos; at = out.find(u"@U@", at + users.size()))
        out.replace(at, 3, users);
    return out;
}

// The length is in bytes: 7 bytes give 3 units and the odd byte is ignored. Reading stops at the
// first NUL or at the end, so an unterminated payload is not overrun.
std::u16string read_text(const RvnComplexItem& value) {
    auto* p = static_cast<const char16_t*>(value.payload_bytes());
    std::u16string text;
    if (!p) return text;
    std::size_t units = value.length / 2;
    std::size_t n = 0;
    while (n < units && p[n] != 0) ++n;
    return std::u16string(p, n);
}

// Stores the terminator as part of the payload: 3 units are written as 8 bytes.
void store_text(RvnComplexItem& value, const std::u16string& text) {
    value.set_payload(text.c_str(), (static_cast<std::uint64_t>(text.size()) + 1) * 2, ATTR_TYPE_WSTRING);
}

using ListBuilder = PatternList (*)();

// The bool of each pair asks for case-insensitive matching. List order is kept, and it matters
// where one pattern's result is the next one's input.
PatternList build(std::initializer_list<std::pair<std::u16string_view, bool>> patterns) {
    PatternList list;
    for (auto& [p, icase] : patterns) list.push_back(compile(p, icase ? RegexFlags::icase : RegexFlags::none));
    return list;
}

}  // namespace

void SetFilterTraceSink(std::function<void(int, const char*)> sink) {
    std::lock_guard lock(g_trace_mutex);
    g_trace = std::move(sink);
}

// Does not discard a root already computed: a new source takes effect if it is set before the
// first GetProfilesRoot or after a reset.
void SetProfilesRootSource(std::function<std::u16string()> source) {
    std::lock_guard lock(g_root_mutex);
    root_source() = std::move(source);
}

// Clears the root and the list used by AnonymizeUserPath. The static lists inside
// FilterQuotedUserFolders and FilterUserFolders stay as they were first built.
void ResetProfilesRootForTest() {
    {
        std::lock_guard lock(g_root_mutex);
        g_root_done = false;
        g_root.clear();
    }
    // Not nested: building the patterns takes the root's lock under the patterns' lock.
    std::lock_guard lock(g_user_patterns_mutex);
    g_user_patterns.reset();
}

const std::u16string& GetProfilesRoot() {
    std::lock_guard lock(g_root_mutex);
    if (!g_root_done) {
        g_root_done = true;
        std::u16string profile = root_source() ? root_source()() : std::u16string();
        auto slash = profile.rfind(u'\\');
        if (slash != std::u16string::npos) g_root = ToLowerCopy(std::u16string_view(profile).substr(0, slash + 1));
    }
    return g_root;
}

std::u16string ToLowerCopy(std::u16string_view text) { return host::text::to_lower(text); }

// The user-path patterns, built once for the profiles root they name.
static std::shared_ptr<const PatternList> user_path_patterns() {
    // Computes the root before the patterns' lock is taken, so the root source normally does not
    // run under both locks. The shared pointer returned below keeps a caller's list alive across a
    // reset.
    GetProfilesRoot();
    std::lock_guard lock(g_user_patterns_mutex);
    if (!g_user_patterns) {
        auto list = std::make_shared<PatternList>();
        BuildUserPathPatterns(*list);
        g_user_patterns = std::move(list);
    }
    return g_user_patterns;
}

// In each pattern group 2 is the user's folder, which AnonymizeUserPath replaces. A new pattern
// must keep that numbering, if need be with a filler group 1 as here.
void BuildUserPathPatterns(PatternList& list) {
    static constexpr std::u16string_view kPatterns[] = {
        uR"~((\s|^)[A-Za-z]:\\@U@\\([^\\]*)\\)~",
        uR"~((\s|^)\\\\localhost\\[a-zA-Z]\$\\@U@\\([^\\]*)\\)~",
        uR"~((\\Device)\\HarddiskVolume[0-9]+\\@U@\\([^\\]*)\\)~",
        uR"~(([A-Za-z]):\\documents and Settings\\([^\\]*)\\)~",
        uR"~((\\\\localhost)\\[a-zA-Z]\$\\documents and settings\\([^\\]*)\\)~",
        uR"~((\\Device)\\HarddiskVolume[0-9]+\\documents and settings\\([^\\]*)\\)~",
        uR"~((\s|^)\\\\\?\\[A-Za-z]:\\@U@\\([^\\]*)\\)~",
        uR"~(\\\\\?\\([A-Za-z]):\\documents and Settings\\([^\\]*)\\)~",
        // A Linux path as a command line may carry it: a home or a removable disk's folder.
        uR"~((\s|^|["'=:,])/(?:home|media|run/media)/([^/\s"']+)/)~",
    };
    auto users = users_token();
    for (auto p : kPatterns) list.push_back(compile(with_users(p, users), RegexFlags::icase));
}

bool AnonymizeUserPath(std::u16string_view path, std::u16string& out) {
    const std::u16string& root = GetProfilesRoot();
    out.clear();
    if (!root.empty() && ToLowerCopy(path).starts_with(root)) {
        std::size_t n = root.size();
        out.assign(path.substr(0, n));
        auto b = path.find(u'\\', n);
        if (b == std::u16string_view::npos) {
            out.append(path.substr(n));
        } else {
            out.append(kObfuscated);
            out.append(path.substr(b));
        }
        return true;
    }
    std::u16string copy(path);
    // Kept compiled: compiling the eight patterns cost far more than matching them.
    const std::shared_ptr<const PatternList> patterns = user_path_patterns();
    for (auto& re : *patterns) {
        RegexMatch m;
        // Each pattern replaces its first match in the result of the ones before it. A match that
        // hits the engine's limit leaves this function as a limit_exceeded exception.
        if (search(re, copy, m) && m.matched(2)) copy.replace(m.position(2), m.length(2), kObfuscated);
    }
    if (copy != path) out = std::move(copy);
    return !out.empty();
}

std::u16string AnonymizePath(std::u16string_view path) {
    std::u16string out;
    return AnonymizeUserPath(path, out) ? out : std::u16string(path);
}

// Up to 2048 units pass at full length. Longer text keeps its first and last 1024 units joined by
// "|", 2049 in all: of 3000 units, 952 from the middle are dropped. Lone surrogates are replaced
// in short text as well.
std::u16string LimitPathLength(std::u16string_view text) {
    std::u16string out;
    if (text.size() <= 2048) {
        out.assign(text);
    } else {
        std::u16string head(text.substr(0, 1024)), tail(text.substr(text.size() - 1024));
        // A pair split by the cut loses its half: what is left is a lone surrogate.
        if (is_high(head.back()) && is_low(text[1024])) head.back() = 0xFFFD;
        if (is_low(tail.front()) && is_high(text[text.size() - 1025])) tail.front() = 0xFFFD;
        out = head + u"|" + tail;
    }
    replace_lone_surrogates(out);
    return out;
}

// Runs the patterns in order, each on the previous result. The replacement may refer to groups, as
// "$1" does in some callers. On an engine failure the text keeps what the earlier patterns made of
// it.
void ApplyRegexReplacements(std::u16string& text, const PatternList& patterns, std::u16string_view replacement) {
    for (auto& re : patterns) {
        std::u16string out;
        auto status = re.replace(text, replacement, out);
        if (status == RegexStatus::limit_exceeded || status == RegexStatus::error) {
            trace(10, host::text::to_string(status));
            return;
        }
        text = std::move(out);
    }
}

// Stops on the quote, not behind it, so the caller must step over it. From 0 in `a "b"` it returns
// "a ", leaves position at 2 and sets quote; at the end of the text quote is false.
std::u16string ReadUntilQuote(std::u16string_view text, std::size_t& position, bool& quote) {
    quote = false;
    std::u16string result;
    while (position < text.size() && !quote) {
        if (text[position] == u'"') {
            quote = true;
        } else {
            result += text[position++];
        }
    }
    return result;
}

namespace {
// The match includes the blanks around the account, so "run CORP\joe now" becomes
// "run<user-filtered>now". The placeholder is marked later, which lets HashFreeTokens separate the
// three parts again.
const PatternList& account_list() {
    static const PatternList list = build({{uR"~(\s[^\][^:][A-Za-z0-9\-_]+\\[A-Za-z0-9]+(\s|$))~", false}});
    return list;
}
}  // namespace

// Splits the text at double quotes and filters the runs between quoted stretches one at a time;
// the stretches are copied unchanged with their quotes. After an opening quote without a partner,
// the rest is copied as it is.
void ApplyRegexReplacementsOutsideQuotes(std::u16string& text, std::u16string_view replacement) {
    if (text.empty()) return;
    std::u16string result;
    std::size_t pos = 0;
    while (pos < text.size()) {
        bool quote = false;
        std::u16string run = ReadUntilQuote(text, pos, quote);
        ApplyRegexReplacements(run, account_list(), replacement);
        result += run;
        if (quote) {
            result += u'"';
            ++pos;
            auto close = text.find(u'"', pos);
            if (close == std::u16string::npos) {
                result.append(text, pos, std::u16string::npos);
                pos = text.size();
            } else {
                result.append(text, pos, close - pos + 1);
                pos = close + 1;
            }
        }
    }
    text = std::move(result);
}

// Puts '*' into mask_ for each unit of each match. The search restarts on the remainder of the
// text, so match positions are relative to offset, and "^" can also match where the previous match
// ended.
void CmdLineFilter::MarkMatches(std::u16string_view text, const PatternList& patterns) {
    for (auto& re : patterns) {
        std::size_t offset = 0;
        while (offset <= text.size()) {
            RegexMatch m;
            auto status = re.search(text.substr(offset), &m);
            if (status == RegexStatus::limit_exceeded || status == RegexStatus::error) {
                // Marks made so far stay, while the remaining patterns are skipped. Text left
                // unmarked is open to hashing, so a failure here hides more, not less.
                trace(11, host::text::to_string(status));
                return;
            }
            if (status != RegexStatus::matched) break;
            std::size_t p = m.position(0), n = m.length(0);
            for (std::size_t i = offset + p; i < offset + p + n && i < mask_.size(); ++i) mask_[i] = '*';
            offset += p + (n ? n : 1);  // an empty match must not stall the search
        }
    }
}

// Must run before the other Mark functions, because it sizes the mask for this text. From here
// until HashFreeTokens the text must not change, as the mask refers to it by position.
void CmdLineFilter::MarkPlaceholders(std::u16string_view text) {
    static const PatternList list = build({{u"<user-filtered>", false},
                                           {u"<password-filtered>", false},
                                           {u"<obfuscated>", false},
                                           {u"<IP-filtered>", false}});
    ResetMask(text.size());
    MarkMatches(text, list);
}

// The scheme needs at least two characters. A blank or a double quote ends the URL, while "<" and
// ">" belong to it, so a placeholder within does not cut it short.
void CmdLineFilter::MarkUrls(std::u16string_view text) {
    static const PatternList list = build(
        {{uR"~(([\-_%[A-Z-a-z-0-9]{2,}):\/\/[A-Z-a-z-0-9#%?\/=.&\-+_~\:\[\]@!$'\(\)\*,;=`<>]*)~", false}});
    MarkMatches(text, list);
}

// The match is greedy: it runs to the last semicolon on the line, not the first.
void CmdLineFilter::MarkScripts(std::u16string_view text) {
    static const PatternList list = build({{u"javascript:.*;", true}});
    MarkMatches(text, list);
}

void CmdLineFilter::MarkPaths(std::u16string_view text) {
    static const PatternList list = build({
        {uR"~([A-Za-z]:(\\[^\\]*)+)~", false},
        {uR"~((\s|^|")\\\\localhost\\[a-zA-Z]\$(\\[^\\\t]*)+\S)~", true},
        {uR"~((\s|^|")(\\)(\\[^\\]*)+\S)~", false},
        {uR"~((\s|^|")(\\[^\\]*)+\S)~", false},
        {uR"~((\s|^)[A-Za-z]:(\\[^\\ \t]*)+\S)~", false},
        {uR"~((\s|^)\\\\localhost\\[a-zA-Z]\$(\\[^\\ \t]*)+\S)~", true},
        {uR"~((\s|^)(\\)(\\[^\\ \t]*)+\S)~", false},
        {uR"~((\s|^)(\\[^\\ \t]*)+\S)~", false},
        {uR"~(<obfuscated>(\\[^\\ \t]*)+\S)~", false},
        {uR"~(\"<obfuscated>(\\[^\\ \t]*)+\S)~", false},
    });
    MarkMatches(text, list);
}

// Rebuilds the text from its tokens with one blank after each, dropping the separators ":", "="
// and whitespace. Marked stretches, the first two tokens and those starting with "-" or "/" stay
// readable; the others become a CRC-32 and a length, so "tool run secret" ends in "0x...,6 ".
void CmdLineFilter::HashFreeTokens(std::u16string& text) {
    auto marked = [&](std::size_t i) { return i < mask_.size() && mask_[i] == '*'; };
    auto separator = [&](std::size_t i) {
        char16_t c = text[i];
        // A separator inside a marked stretch does not count, which keeps the colon of "C:\a" or
        // of a URL in place.
        return !marked(i) && (c == u':' || c == u'=' || std::iswspace(static_cast<wint_t>(c)));
    };
    std::u16string out;
    std::size_t counter = 0, i = 0;
    while (i < text.size()) {
        if (separator(i)) {
            ++i;
            continue;
        }
        std::size_t start = i;
        bool is_protected = marked(i);
        if (is_protected) {
            while (i < text.size() && marked(i)) ++i;
        } else {
            while (i < text.size() && !separator(i) && !marked(i)) ++i;
        }
        std::u16string_view token(text.data() + start, i - start);
        // token[0] is valid because each branch above advances at least one unit. The counter
        // includes marked tokens and options, so these use up the two free places as well.
        if (is_protected || counter <= 1 || token[0] == u'-' || token[0] == u'/') {
            out.append(token);
        } else {
            std::string utf8 = host::text::to_utf8(token);
            auto crc = crc32(0L, reinterpret_cast<const Bytef*>(utf8.data()), static_cast<uInt>(utf8.size()));
            char buf[48];
            // The checksum covers the UTF-8 bytes, but the length is in UTF-16 units. At most 2 +
            // 8 + 1 + 20 characters and the terminator are written, which fits the 48.
            std::snprintf(buf, sizeof buf, "0x%lX,%zu", static_cast<unsigned long>(crc), token.size());
            out.append(host::text::to_utf16(buf));
        }
        out += u' ';
        ++counter;
    }
    text = std::move(out);
}

// "://name:pw@host" becomes "://[user-filtered]host"; the "@" goes with the credentials.
void FilterUrlCredentials(std::u16string& text) {
    static const PatternList list = build({{uR"~(://\S+:\S+@)~", false}});
    ApplyRegexReplacements(text, list, u"://[user-filtered]");
}

// Name and value are replaced together up to the next "&" or blank: "x?token=abc&y=1" becomes
// "x?<auth-filtered>&y=1".
void FilterAuthTokens(std::u16string& text) {
    static const PatternList list = build({{uR"~(auth=[^&\s]+)~", true}, {uR"~(tokens?=[^&\s]+)~", true}});
    ApplyRegexReplacements(text, list, u"<auth-filtered>");
}

// "%40" is an encoded "@", so "mail=a%40b.c" becomes "mail=<user-filtered>". The "name=" pattern
// also matches the end of a longer name: "username=x" becomes "user<user-filtered>".
void FilterUserQueryValues(std::u16string& text) {
    static const PatternList list = build(
        {{uR"~([^&\?=/]+%40[^&\s\?]+)~", false}, {uR"~(name=[^&\s]+)~", true}, {uR"~(user=[^&\s]+)~", true}});
    ApplyRegexReplacements(text, list, u"<user-filtered>");
}

void FilterPasswords(std::u16string& text) {
    static const PatternList list = build({{uR"~([/& -]p[:= ][^&\s]+)~", true},
                                           {uR"~([/& -]pass[:= ][^&\s]+)~", true},
                                           {uR"~(password[:= ][^&\s]+)~", true}});
    ApplyRegexReplacements(text, list, u"<password-filtered>");
    // A password glued to its option (-pSecret) would pass as an option, which is kept.
    static const PatternList attached = build({{uR"~((\s|^)-p[^\s<]\S*)~", true}});
    // Runs after the separated forms. Other options that begin with "-p", such as "-port", are
    // replaced too; $1 puts back the blank in front.
    ApplyRegexReplacements(text, attached, u"$1<password-filtered>");
}

void FilterUrlQueryValues(std::u16string& text) {
    // URLs are kept verbatim, and their query values may be keys, session ids or signatures.
    static const PatternList list = build({{uR"~(([?&][^=&?#\s/]+=)[^&#\s<]+)~", false}});
    ApplyRegexReplacements(text, list, u"$1<password-filtered>");
}

// The option goes together with its value: "-u x1 -v" becomes "<user-filtered> -v". The last
// pattern takes free-standing words with an "@" inside, along with the blank before them.
void FilterUserOptions(std::u16string& text) {
    static const PatternList list = build({{uR"~([/-]u[:=]\S+)~", true},
                                           {uR"~([/-]u\s+\S+)~", true},
                                           {uR"~([/-]user\s+\S+)~", true},
                                           {uR"~([/-]username\s+\S*)~", true},
                                           {uR"~([/-]user[:=]\S+)~", true},
                                           {uR"~([/-]username[:=](\S)+)~", true},
                                           {uR"~((\s|^)\S+@\S+)~", false}});
    ApplyRegexReplacements(text, list, u"<user-filtered>");
}

void FilterDomainAccounts(std::u16string& text) { ApplyRegexReplacementsOutsideQuotes(text, u"<user-filtered>"); }

void FilterQuotedUserFolders(std::u16string& text) {
    static const PatternList list = [] {
        auto users = users_token();
        PatternList l;
        for (auto p : {uR"~("[A-Za-z]:\\@U@\\[^\\]*\\)~", uR"~("\\\\localhost\\[a-zA-Z]\$\\@U@\\[^\\]*\\)~",
                       uR"~("\\Device\\HarddiskVolume[0-9]+\\@U@\\[^\\]*\\)~",
                       // The long-path prefix in quotes, which the unquoted patterns miss.
                       uR"~("\\\\\?\\[A-Za-z]:\\@U@\\[^\\]*\\)~"})
            l.push_back(compile(with_users(p, users), RegexFlags::icase));
        return l;
    }();
    ApplyRegexReplacements(text, list, u" \"<obfuscated>\\");
}

void FilterUserFolders(std::u16string& text) {
    static const PatternList list = [] {
        PatternList l;
        BuildUserPathPatterns(l);
        return l;
    }();
    ApplyRegexReplacements(text, list, u" <obfuscated>\\");
}

// The match includes the blank after the address. Numbers are not range-checked, so a four-part
// version number followed by a blank is replaced as well.
void FilterIpAddresses(std::u16string& text) {
    static const PatternList list = build({
        {uR"~([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}(\s|$))~", false},
        {uR"~([0-9a-fA-F]{1,4}:[0-9a-fA-F]{1,4}:[0-9a-fA-F]{1,4}:[0-9a-fA-F]{1,4}:[0-9a-fA-F]{1,4}:[0-9a-fA-F]{1,4}:[0-9a-fA-F]{1,4}:[0-9a-fA-F]{1,4}(\s|$))~", false},
        {uR"~([0-9a-fA-F]{1,4}:[0-9a-fA-F]{1,4}:[0-9a-fA-F]{1,4}:[0-9a-fA-F]{1,4}::[0-9a-fA-F]{1,4}(\s|$))~", false},
        {uR"~([0-9a-fA-F]{1,4}:[0-9a-fA-F]{1,4}:[0-9a-fA-F]{1,4}:[0-9a-fA-F]{1,4}::(\s|$))~", false},
        {uR"~([0-9a-fA-F]{1,4}:[0-9a-fA-F]{1,4}:[0-9a-fA-F]{1,4}::[0-9|a-f|A-F]{1,4}(\s|$))~", false},
        {uR"~([0-9a-fA-F]{1,4}:[0-9a-fA-F]{1,4}:[0-9a-fA-F]{1,4}::(\s|$))~", false},
    });
    ApplyRegexReplacements(text, list, u"<IP-filtered>");
}

void PathFilter::Apply(RvnComplexItem& value, std::uint32_t id) {
    static constexpr std::uint32_t kIds[] = {0x2005A6, 0x209DA6, 0x412DA6, 0x415EA6};
    if (std::find(std::begin(kIds), std::end(kIds), id) == std::end(kIds)) return;
    if (!value.has_value) return;
    value.check_type(ATTR_TYPE_WSTRING);
    // Shortening comes first, so the patterns search at most 2049 units.
    store_text(value, AnonymizePath(LimitPathLength(read_text(value))));
}

// The order is fixed: all rewriting, then marking, then hashing, because the mask holds positions
// in the final text. "tool run -u x1 secret" becomes "tool run <user-filtered> secret", the
// placeholder is marked, and "secret" is hashed as the fourth token.
void CmdLineFilter::Apply(RvnComplexItem& value, std::uint32_t id) {
    if (id != 0x2063A6 || !value.has_value) return;
    value.check_type(ATTR_TYPE_WSTRING);
    std::u16string text = read_text(value);
    for (auto step : {FilterUrlCredentials, FilterAuthTokens, FilterUserQueryValues, FilterPasswords,
                      FilterUrlQueryValues, FilterUserOptions,
                      FilterDomainAccounts, FilterQuotedUserFolders, FilterUserFolders, FilterIpAddresses})
        step(text);
    MarkPlaceholders(text);
    MarkUrls(text);
    MarkScripts(text);
    MarkPaths(text);
    HashFreeTokens(text);
    store_text(value, text);
}

// The two filters accept different ids, so the order in which the container yields them does not
// affect the result. Both must be inserted before apply_all runs.
ItemFilterSet::ItemFilterSet(const RvnComplexItem& v, std::uint32_t attribute_id) : value(v), id(attribute_id) {
    filters.insert(std::make_unique<CmdLineFilter>());
    filters.insert(std::make_unique<PathFilter>());
    apply_all();
}

void ItemFilterSet::apply_all() {
    for (auto& f : filters) f->Apply(value, id);
}

std::u16string DetectionName::ToWide() const { return text.empty() ? std::u16string() : host::text::to_utf16(text); }

namespace {
// Callers rule out 0 and 50 beforehand, so "Trusted" stands for values above 50. A hash is used if
// it has exactly 16 bytes, and its first 6 are appended in hex after "!".
void append_verdict(std::string& text, std::uint16_t reputation, const std::optional<std::vector<std::uint8_t>>& hash,
                    std::string_view separator, std::int32_t rule, bool with_rule) {
    text += reputation < 50 ? "Suspect" : "Trusted";
    if (with_rule) {
        text += separator;
        text += std::to_string(rule);
    }
    if (hash && hash->size() == 16) {
        text += '!';
        host::text::append_hex(text, hash->data(), 6);
    }
}
}  // namespace

// A null scanner throws even when no name would be built. Reputation 0 or 50, or rule 0, gives an
// empty text with the rule still set. Scanner "scan", reputation 30 and rule 7 without a hash give
// "scan/Suspect.7".
DetectionName MakeDetectionName(const char* scanner, std::uint16_t reputation, std::int32_t rule,
                                const std::optional<std::vector<std::uint8_t>>& hash) {
    DetectionName name;
    name.rule = rule;
    if (!scanner) throw std::invalid_argument("Must specifiy scanner name");
    if (reputation == 0 || reputation == 50 || rule == 0) return name;
    name.text = std::string(scanner) + "/";
    append_verdict(name.text, reputation, hash, ".", rule, true);
    return name;
}

// The same verdict without scanner and rule: reputation 80 without a hash gives "Trusted". The
// separator and rule passed on are ignored because with_rule is false.
DetectionName MakeVerdictName(std::uint16_t reputation, const std::optional<std::vector<std::uint8_t>>& hash) {
    DetectionName name;
    if (reputation == 0 || reputation == 50) return name;
    append_verdict(name.text, reputation, hash, "", 0, false);
    return name;
}

}  // namespace Rvn
