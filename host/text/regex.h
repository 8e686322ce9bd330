// ECMAScript regular expressions over the system's UTF-16 text.
//
// One profile, the ECMAScript grammar without the unicode flag: a pattern and its
// text are sequences of 16-bit units, and every unit is one character (a surrogate
// pair is two). Patterns are translated to PCRE2 and run by its JIT (interpreter
// when JIT is unavailable) under match, depth, heap and JIT-stack limits, so a long
// text against a backtracking pattern ends with RegexStatus::limit_exceeded rather
// than a crash or a hang. Never use std::regex: it recurses per character.
//
// ECMAScript meanings kept exactly:
//  - "." is any unit except the line terminators \n \r U+2028 U+2029; "[^]" is any
//    unit and "[]" none.
//  - "^" and "$" are the text's ends; with `multiline` also after / before each line
//    terminator. "$" never matches before a final line feed.
//  - "\d" is [0-9], "\w" [A-Za-z0-9_], "\b" is an ASCII word boundary, "\s" is
//    ECMAScript's white space and line terminators (U+00A0, U+FEFF, U+1680,
//    U+2000..U+200A, U+202F, U+205F, U+3000, \t \v \f and the terminators).
//  - Escapes "\uHHHH", "\xHH", "\cX", "\0", "\t" "\n" "\v" "\f" "\r", identity
//    escapes of punctuation; "\N" is a back-reference when the pattern has N groups.
//    A back-reference to a group that has not taken part matches the empty text.
//  - `icase`: two units are equal when their canonical forms are, the canonical form
//    being the simple upper-case mapping of host/text/case.h, except that a unit
//    above U+007F never maps into ASCII (so "ſ" and "K" (Kelvin) stay apart from
//    "s" and "k"). Classes and back-references follow the same rule.
//  - Lookahead, lookbehind, lazy quantifiers, named groups "(?<name>...)" and
//    "\k<name>". A lookbehind must have a bounded length (PCRE2's rule).
//  - A "{" or "}" that does not form a quantifier is a literal (web-compatible
//    ECMAScript), as is a "-" next to a class escape inside a class ("[\w-.]").
// Known difference: a group inside a repeated group keeps its capture from an
// earlier iteration (ECMAScript clears it each iteration). Whether a text matches
// is unaffected unless a back-reference reads such a group.
//
// Regex values are cheap to copy and may be used by many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::text {

enum class RegexFlags : std::uint32_t {
    none = 0,
    icase = 1u << 0,      // ECMAScript "i"
    multiline = 1u << 1,  // ECMAScript "m"
};
constexpr RegexFlags operator|(RegexFlags a, RegexFlags b) {
    return static_cast<RegexFlags>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr bool has_flag(RegexFlags set, RegexFlags f) {
    return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(f)) != 0;
}

enum class RegexStatus : std::uint8_t {
    no_match,
    matched,
    limit_exceeded,  // a match, depth, heap or stack limit stopped the attempt
    error,           // the matcher failed otherwise (out of memory, internal error)
};
// Text for logs: "match", "no match", "regular expression match limit exceeded", ...
const char* to_string(RegexStatus status);

// Groups of one match. Positions count UTF-16 units of the searched text, which
// must outlive this object for str(), prefix() and suffix().
class RegexMatch {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Number of groups including group 0; 0 before a successful match.
    std::size_t size() const { return spans_.size(); }
    bool empty() const { return spans_.empty(); }
    // False for a group that did not take part (and for i >= size()).
    bool matched(std::size_t i) const { return i < spans_.size() && spans_[i].begin != npos; }
    std::size_t position(std::size_t i = 0) const { return i < spans_.size() ? spans_[i].begin : npos; }
    std::size_t length(std::size_t i = 0) const { return matched(i) ? spans_[i].end - spans_[i].begin : 0; }
    std::size_t end(std::size_t i = 0) const { return i < spans_.size() ? spans_[i].end : npos; }
    // The group's text; empty for an unset group.
    std::u16string_view str(std::size_t i = 0) const {
        return matched(i) ? text_.substr(spans_[i].begin, spans_[i].end - spans_[i].begin) : std::u16string_view{};
    }
    // The text before and after the whole match.
    std::u16string_view prefix() const { return empty() ? text_ : text_.substr(0, spans_[0].begin); }
    std::u16string_view suffix() const { return empty() ? std::u16string_view{} : text_.substr(spans_[0].end); }

private:
    friend class Regex;
    struct Span {
        std::size_t begin, end;
    };
    std::u16string_view text_;
    std::vector<Span> spans_;
};

class Regex {
public:
    // nullopt and, when `error` is given, a one-line ASCII reason ("missing ) at
    // offset 3") when the pattern is not a valid ECMAScript pattern of this profile.
    static std::optional<Regex> compile(std::u16string_view pattern, RegexFlags flags = RegexFlags::none,
                                        std::string* error = nullptr);
    // A UTF-8 pattern, converted with to_utf16.
    static std::optional<Regex> compile(std::string_view pattern, RegexFlags flags = RegexFlags::none,
                                        std::string* error = nullptr);

    // The whole text must match (std::regex_match).
    RegexStatus match(std::u16string_view text, RegexMatch* m = nullptr) const;
    // Leftmost match at or after `start` (std::regex_search). The units before
    // `start` stay visible to "^" with multiline, "\b" and lookbehind, as for
    // ECMAScript's lastIndex; pass a substring to start afresh instead.
    RegexStatus search(std::u16string_view text, RegexMatch* m = nullptr, std::size_t start = 0) const;

    // ECMAScript String.prototype.replace: each match, left to right (only the
    // first with first_only), is replaced by `format`, in which "$&" is the match,
    // "$`" the text before it, "$'" the text after it, "$1".."$99" a group (empty
    // when unset), "$<name>" a named group, "$$" one dollar; any other "$" is
    // copied. After an empty match the search resumes one unit further on.
    // `out` receives the result on no_match (a copy of text) and matched; it is
    // left untouched on limit_exceeded or error.
    RegexStatus replace(std::u16string_view text, std::u16string_view format, std::u16string& out,
                        bool first_only = false) const;

    // Capturing groups, not counting group 0.
    std::size_t group_count() const;
    // Number of the named group, or -1.
    int group_index(std::u16string_view name) const;
    std::u16string_view pattern() const;
    RegexFlags flags() const;

    struct Impl;

private:
    explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    RegexStatus run(bool whole, std::u16string_view text, RegexMatch* m, std::size_t start) const;
    std::shared_ptr<const Impl> impl_;
};

}  // namespace host::text
