#include "rules/helpers/line_pattern.h"

#include <stdexcept>

#include "rules/framework/content_log.h"

namespace rvn_content {

using host::text::Regex;
using host::text::RegexFlags;
using host::text::RegexStatus;

namespace {

std::atomic<std::uint64_t> g_limit_hits{0};

constexpr char16_t kAnyUnit = u'\0';

bool is_line_terminator(char16_t c) { return c == u'\n' || c == u'\r' || c == u'\u2028' || c == u'\u2029'; }

bool has_line_terminator(std::u16string_view text) {
    for (char16_t c : text)
        if (is_line_terminator(c)) return true;
    return false;
}

char16_t fold_ascii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c; }

bool is_ascii_punctuation(char16_t c) {
    return (c >= u'!' && c <= u'/') || (c >= u':' && c <= u'@') || (c >= u'[' && c <= u'`') ||
           (c >= u'{' && c <= u'~');
}

// One piece of ".*A.*B.*" as units to find: a letter, digit or other printable ASCII
// unit, an escaped punctuation unit, a one-unit class "[x]", or "." (any unit). Nullopt
// for anything else (classes, groups, quantifiers, anchors), which stays an expression.
std::optional<std::u16string> literal_piece(std::u16string_view piece) {
    std::u16string units;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const char16_t c = piece[i];
        if (c == u'.') {
            units += kAnyUnit;
        } else if (c == u'\\') {
            if (i + 1 >= piece.size() || !is_ascii_punctuation(piece[i + 1])) return std::nullopt;
            units += piece[++i];
        } else if (c == u'[') {
            if (i + 2 >= piece.size() || piece[i + 2] != u']') return std::nullopt;
            const char16_t member = piece[i + 1];
            if (member == u'\\' || member == u'^' || member == u']' || member < 0x20 || member > 0x7E)
                return std::nullopt;
            units += member;
            i += 2;
        } else if (c > 0x20 && c < 0x7F && !is_ascii_punctuation(c)) {
            units += c;
        } else if (c == u':' || c == u'-' || c == u'_' || c == u'<' || c == u'>' || c == u'&' || c == u'=' ||
                   c == u',' || c == u'#' || c == u'@' || c == u'%' || c == u'\'' || c == u'"' || c == u'!' ||
                   c == u'~' || c == u'`' || c == u';') {
            units += c;
        } else {
            return std::nullopt;
        }
    }
    return units;
}

// The pieces of a pattern of the form ".*A.*B.*" (no piece empty), nullopt for any other.
std::optional<std::vector<std::u16string>> containment_pieces(std::u16string_view pattern) {
    constexpr std::u16string_view kAny = u".*";
    if (!pattern.starts_with(kAny) || !pattern.ends_with(kAny) || pattern.size() < kAny.size()) return std::nullopt;
    std::vector<std::u16string> pieces;
    std::size_t at = kAny.size();
    while (at < pattern.size()) {
        const std::size_t next = pattern.find(kAny, at);
        if (next == std::u16string_view::npos) return std::nullopt;
        const std::u16string_view text = pattern.substr(at, next - at);
        // "\.*" is an escaped dot and a star, not a wildcard run.
        if (!text.empty() && text.back() == u'\\') return std::nullopt;
        if (!text.empty()) {
            auto units = literal_piece(text);
            if (!units) return std::nullopt;
            pieces.push_back(*std::move(units));
        }
        at = next + kAny.size();
    }
    return pieces;
}

Regex compile_expression(std::u16string_view pattern, bool caseless) {
    std::string why;
    auto re = Regex::compile(pattern, caseless ? RegexFlags::icase : RegexFlags::none, &why);
    if (!re) throw std::logic_error("command-line pattern does not compile: " + why);
    return *std::move(re);
}

bool unit_equal(char16_t want, char16_t have, bool caseless) {
    if (want == kAnyUnit) return true;  // the text holds no line terminator here
    return caseless ? fold_ascii(want) == fold_ascii(have) : want == have;
}

// First position at or after `from` where `units` occur, npos when none.
std::size_t find_units(std::u16string_view text, std::u16string_view units, std::size_t from, bool caseless) {
    if (units.size() > text.size()) return std::u16string_view::npos;
    for (std::size_t at = from; at + units.size() <= text.size(); ++at) {
        std::size_t k = 0;
        while (k < units.size() && unit_equal(units[k], text[at + k], caseless)) ++k;
        if (k == units.size()) return at;
    }
    return std::u16string_view::npos;
}

// A limit hit is no match: visible in the log (the first, then every 1024th) and counted.
bool limit_is_no_match(RegexStatus status) {
    if (status == RegexStatus::matched) return true;
    if (status == RegexStatus::no_match) return false;
    const std::uint64_t hits = g_limit_hits.fetch_add(1, std::memory_order_relaxed) + 1;
    if (hits % 1024 == 1)
        ContentLogPrintf(1, u"Command-line pattern given up as no match: %hs (%I64u so far)",
                         host::text::to_string(status), hits);
    return false;
}

}  // namespace

LinePattern LinePattern::compile(std::u16string_view pattern, bool caseless, std::u16string_view core) {
    LinePattern p(compile_expression(pattern, caseless));
    p.caseless_ = caseless;
    if (!core.empty())
        p.core_ = compile_expression(core, caseless);
    else
        p.pieces_ = containment_pieces(pattern);
    return p;
}

bool LinePattern::contains_in_order(std::u16string_view text) const {
    std::size_t at = 0;
    for (const std::u16string& piece : *pieces_) {
        at = find_units(text, piece, at, caseless_);
        if (at == std::u16string_view::npos) return false;
        at += piece.size();
    }
    return true;
}

bool LinePattern::matches(std::u16string_view text) const {
    // No piece holds a line terminator and "." takes none: a text holding one cannot match.
    if (pieces_) return !has_line_terminator(text) && contains_in_order(text);
    if (core_ && !has_line_terminator(text)) return limit_is_no_match(core_->search(text));
    return limit_is_no_match(whole_.match(text));
}

std::uint64_t LinePatternLimitHits() { return g_limit_hits.load(std::memory_order_relaxed); }

}  // namespace rvn_content
