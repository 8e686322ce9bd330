#include "host/text/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <array>
#include <bit>
#include <mutex>

#include "host/text/case.h"
#include "host/text/utf.h"

namespace host::text {
namespace {

// Bounds on one match attempt. JIT counts the match limit and is bounded by its
// stack; the interpreter counts all three and keeps its backtracking frames on the heap.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 1'000'000;
constexpr std::uint32_t kHeapLimitKiB = 128 * 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 4 * 1024 * 1024;

constexpr std::size_t kUnits = 0x10000;

// A set of UTF-16 units.
struct UnitSet {
    std::array<std::uint64_t, kUnits / 64> w{};

    void add(char16_t c) { w[c >> 6] |= std::uint64_t{1} << (c & 63); }
    void add_range(char16_t a, char16_t b) {
        for (std::uint32_t c = a; c <= b; ++c) add(static_cast<char16_t>(c));
    }
    bool has(char16_t c) const { return (w[c >> 6] >> (c & 63)) & 1; }
    void add_all(const UnitSet& o) {
        for (std::size_t i = 0; i < w.size(); ++i) w[i] |= o.w[i];
    }
    void invert() {
        for (auto& x : w) x = ~x;
    }
    std::size_t count() const {
        std::size_t n = 0;
        for (auto x : w) n += static_cast<std::size_t>(std::popcount(x));
        return n;
    }
    // Calls f(first, last) for each maximal run of members.
    template <typename F>
    void for_each_range(F f) const {
        std::uint32_t c = 0;
        while (c < kUnits) {
            std::uint64_t word = w[c >> 6] >> (c & 63);
            if (word == 0) {
                c = (c | 63) + 1;
                continue;
            }
            c += static_cast<std::uint32_t>(std::countr_zero(word));
            std::uint32_t first = c;
            while (c < kUnits) {
                std::uint64_t run = ~(w[c >> 6] >> (c & 63));
                if ((c & 63) != 0) run &= (std::uint64_t{1} << (64 - (c & 63))) - 1;
                if (run == 0) {
                    c = (c | 63) + 1;
                    continue;
                }
                c += static_cast<std::uint32_t>(std::countr_zero(run));
                break;
            }
            f(static_cast<char16_t>(first), static_cast<char16_t>(c - 1));
        }
    }
};

// ECMAScript's Canonicalize for ignoreCase without the unicode flag, on the
// system's simple upper-case mapping: a unit above U+007F never maps into ASCII.
struct CaseTables {
    std::array<char16_t, kUnits> canon;
    UnitSet fixed;                   // units that are their own canonical form
    std::vector<char16_t> movable;   // the others
    CaseTables() {
        for (std::uint32_t c = 0; c < kUnits; ++c) {
            char16_t u = to_upper(static_cast<char16_t>(c));
            if (c >= 0x80 && u < 0x80) u = static_cast<char16_t>(c);
            canon[c] = u;
            if (u == c)
                fixed.add(static_cast<char16_t>(c));
            else
                movable.push_back(static_cast<char16_t>(c));
        }
    }
};

const CaseTables& case_tables() {
    static const std::unique_ptr<CaseTables> t = std::make_unique<CaseTables>();
    return *t;
}

// { canon(v) : v in s }
void canonical_image(UnitSet& s) {
    const CaseTables& t = case_tables();
    UnitSet moved;
    for (char16_t c : t.movable)
        if (s.has(c)) moved.add(t.canon[c]);
    for (std::size_t i = 0; i < s.w.size(); ++i) s.w[i] = (s.w[i] & t.fixed.w[i]) | moved.w[i];
}

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool is_ascii_alpha(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool is_word(char16_t c) { return is_digit(c) || is_ascii_alpha(c) || c == u'_'; }
int hex_value(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

void add_class_escape(UnitSet& s, char16_t letter) {
    UnitSet e;
    switch (letter | 0x20) {
    case u'd':
        e.add_range(u'0', u'9');
        break;
    case u'w':
        e.add_range(u'0', u'9');
        e.add_range(u'A', u'Z');
        e.add_range(u'a', u'z');
        e.add(u'_');
        break;
    case u's':
        for (char16_t c : {u'\t', u'\n', u'\v', u'\f', u'\r', u' ', u'\u00A0', u'\u1680', u'\u2028', u'\u2029',
                           u'\u202F', u'\u205F', u'\u3000', u'\uFEFF'})
            e.add(c);
        e.add_range(0x2000, 0x200A);
        break;
    }
    if (letter >= u'A' && letter <= u'Z') e.invert();
    s.add_all(e);
}

// Counts capturing groups and notes whether any is named, ahead of translation,
// because "\N" is a back-reference only when the pattern has N groups.
void count_groups(std::u16string_view p, int& groups, bool& named) {
    groups = 0;
    named = false;
    bool in_class = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        char16_t c = p[i];
        if (c == u'\\') {
            ++i;
        } else if (in_class) {
            if (c == u']') in_class = false;
        } else if (c == u'[') {
            in_class = true;
        } else if (c == u'(') {
            if (i + 1 >= p.size() || p[i + 1] != u'?') {
                ++groups;
            } else if (i + 3 < p.size() && p[i + 2] == u'<' && p[i + 3] != u'=' && p[i + 3] != u'!') {
                ++groups;
                named = true;
            }
        }
    }
}

// Translates an ECMAScript pattern into PCRE2 syntax in which every character
// class is spelt out, so PCRE2's own idea of ".", "\s", "$" or case never applies.
class Translator {
public:
    Translator(std::u16string_view pattern, bool icase, bool multiline)
        : p_(pattern), icase_(icase), multiline_(multiline) {
        count_groups(p_, groups_, named_);
    }

    bool run() {
        bool atom = false;  // the previous item may take a quantifier
        enum class Group { capture, plain, lookahead, lookbehind };
        std::vector<Group> open;
        while (i_ < p_.size()) {
            std::size_t at = i_;
            char16_t c = p_[i_++];
            switch (c) {
            case u'\\':
                if (!escape(at, atom)) return false;
                break;
            case u'.': {
                UnitSet s;
                s.invert();
                for (char16_t t : {u'\n', u'\r', u'\u2028', u'\u2029'}) s.w[t >> 6] &= ~(std::uint64_t{1} << (t & 63));
                put_class(s, at);
                atom = true;
                break;
            }
            case u'^':
                put(multiline_ ? u"(?<![^\\n\\r\\x{2028}\\x{2029}])" : u"^", at);
                atom = false;
                break;
            case u'$':
                put(multiline_ ? u"(?![^\\n\\r\\x{2028}\\x{2029}])" : u"\\z", at);
                atom = false;
                break;
            case u'[':
                if (!char_class(at)) return false;
                atom = true;
                break;
            case u'(': {
                if (i_ < p_.size() && p_[i_] == u'?') {
                    std::u16string_view rest = p_.substr(i_ + 1);
                    if (rest.starts_with(u":")) {
                        open.push_back(Group::plain);
                        i_ += 2;
                        put(u"(?:", at);
                    } else if (rest.starts_with(u"=") || rest.starts_with(u"!")) {
                        open.push_back(Group::lookahead);
                        put(p_.substr(at, 3), at);
                        i_ += 2;
                    } else if (rest.starts_with(u"<=") || rest.starts_with(u"<!")) {
                        open.push_back(Group::lookbehind);
                        put(p_.substr(at, 4), at);
                        i_ += 3;
                    } else if (rest.starts_with(u"<")) {
                        i_ += 2;
                        std::u16string_view name;
                        if (!group_name(at, name)) return false;
                        open.push_back(Group::capture);
                        put(u"(?<", at);
                        put(name, at);
                        put(u">", at);
                    } else {
                        return fail("invalid group", at);
                    }
                } else {
                    open.push_back(Group::capture);
                    put(u"(", at);
                }
                atom = false;
                break;
            }
            case u')':
                if (open.empty()) return fail("unmatched closing parenthesis", at);
                atom = open.back() != Group::lookbehind;
                open.pop_back();
                put(u")", at);
                break;
            case u'|':
                put(u"|", at);
                atom = false;
                break;
            case u'*':
            case u'+':
            case u'?':
                if (!atom) return fail("quantifier does not follow a repeatable item", at);
                put(c, at);
                lazy();
                atom = false;
                break;
            case u'{': {
                std::uint32_t lo = 0, hi = 0;
                bool bounded = false;
                std::size_t end = braced_quantifier(lo, hi, bounded);
                if (end == 0) {  // not a quantifier: a literal brace
                    literal(c, at);
                    atom = true;
                    break;
                }
                if (!atom) return fail("quantifier does not follow a repeatable item", at);
                if (lo > 65535 || (bounded && hi > 65535)) return fail("number too big in {} quantifier", at);
                if (bounded && hi < lo) return fail("numbers out of order in {} quantifier", at);
                put(p_.substr(at, end - at), at);
                i_ = end;
                lazy();
                atom = false;
                break;
            }
            default:
                literal(c, at);
                atom = true;
                break;
            }
        }
        if (!open.empty()) return fail("missing closing parenthesis", p_.size());
        return true;
    }

    const std::u16string& output() const { return out_; }
    std::size_t origin(std::size_t out_offset) const {
        return out_offset < origin_.size() ? origin_[out_offset] : p_.size();
    }
    const std::string& error() const { return error_; }
    std::size_t error_offset() const { return error_at_; }

private:
    bool fail(const char* what, std::size_t at) {
        error_ = what;
        error_at_ = at;
        return false;
    }

    int fail_with(int result, const char* what, std::size_t at) {
        fail(what, at);
        return result;
    }

    void put(std::u16string_view s, std::size_t at) {
        out_.append(s);
        origin_.insert(origin_.end(), s.size(), static_cast<std::uint32_t>(at));
    }
    void put(char16_t c, std::size_t at) { put(std::u16string_view(&c, 1), at); }

    void put_unit(char16_t c, std::size_t at) {
        if (is_digit(c) || is_ascii_alpha(c)) {
            put(c, at);
            return;
        }
        static constexpr char16_t hex[] = u"0123456789abcdef";
        char16_t buf[9] = {u'\\', u'x', u'{'};
        std::size_t n = 3;
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned d = (c >> shift) & 15;
            if (d != 0 || started || shift == 0) {
                buf[n++] = hex[d];
                started = true;
            }
        }
        buf[n++] = u'}';
        put(std::u16string_view(buf, n), at);
    }

    void literal(char16_t c, std::size_t at) { put_unit(icase_ ? case_tables().canon[c] : c, at); }

    void put_class(const UnitSet& s, std::size_t at) {
        std::size_t n = s.count();
        if (n == 0) return put(u"[^\\x{0}-\\x{ffff}]", at);
        if (n == kUnits) return put(u"[\\x{0}-\\x{ffff}]", at);
        UnitSet members = s;
        bool negate = n > kUnits / 2;
        if (negate) members.invert();
        put(negate ? u"[^" : u"[", at);
        members.for_each_range([&](char16_t a, char16_t b) {
            put_unit(a, at);
            if (b != a) {
                if (b != a + 1) put(u'-', at);
                put_unit(b, at);
            }
        });
        put(u"]", at);
    }

    // Non-greedy marker after a quantifier.
    void lazy() {
        if (i_ < p_.size() && p_[i_] == u'?') {
            put(u"?", i_);
            ++i_;
        }
    }

    // At i_ just after "{": returns the offset after "}" of a valid {n}, {n,} or
    // {n,m}, else 0.
    std::size_t braced_quantifier(std::uint32_t& lo, std::uint32_t& hi, bool& bounded) const {
        std::size_t j = i_;
        auto number = [&](std::uint32_t& v) {
            std::size_t from = j;
            v = 0;
            while (j < p_.size() && is_digit(p_[j])) {
                v = v > 100000 ? v : v * 10 + (p_[j] - u'0');
                ++j;
            }
            return j > from;
        };
        if (!number(lo)) return 0;
        bounded = true;
        hi = lo;
        if (j < p_.size() && p_[j] == u',') {
            ++j;
            bounded = number(hi);
        }
        if (j >= p_.size() || p_[j] != u'}') return 0;
        return j + 1;
    }

    bool group_name(std::size_t at, std::u16string_view& name) {
        std::size_t from = i_;
        while (i_ < p_.size() && p_[i_] != u'>') {
            char16_t c = p_[i_];
            if (!(is_word(c) && !(i_ == from && is_digit(c)))) return fail("invalid group name", at);
            ++i_;
        }
        if (i_ >= p_.size() || i_ == from) return fail("invalid group name", at);
        name = p_.substr(from, i_ - from);
        ++i_;
        return true;
    }

    // Reads hex digits at i_; -1 when fewer than n.
    int hex(std::size_t n) {
        if (i_ + n > p_.size()) return -1;
        int v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            int d = hex_value(p_[i_ + k]);
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        i_ += n;
        return v;
    }

    // An escape that stands for one unit, shared by classes and the rest:
    // 1 with `unit` set, 0 when `e` is not such an escape, -1 on error (reported).
    int unit_escape(char16_t e, std::size_t at, char16_t& unit) {
        switch (e) {
        case u't': unit = u'\t'; return 1;
        case u'n': unit = u'\n'; return 1;
        case u'v': unit = u'\v'; return 1;
        case u'f': unit = u'\f'; return 1;
        case u'r': unit = u'\r'; return 1;
        case u'0':
            if (i_ < p_.size() && is_digit(p_[i_])) return fail_with(-1, "octal escapes are not supported", at);
            unit = 0;
            return 1;
        case u'c':
            if (i_ < p_.size() && is_ascii_alpha(p_[i_])) {
                unit = static_cast<char16_t>(p_[i_++] % 32);
                return 1;
            }
            return fail_with(-1, "\\c must be followed by a letter", at);
        case u'x': {
            int v = hex(2);
            if (v < 0) return fail_with(-1, "\\x must be followed by two hexadecimal digits", at);
            unit = static_cast<char16_t>(v);
            return 1;
        }
        case u'u': {
            int v = hex(4);
            if (v < 0) return fail_with(-1, "\\u must be followed by four hexadecimal digits", at);
            unit = static_cast<char16_t>(v);
            return 1;
        }
        default:
            if (is_digit(e) || is_ascii_alpha(e)) return 0;
            unit = e;  // identity escape of punctuation and other units
            return 1;
        }
    }

    bool escape(std::size_t at, bool& atom) {
        if (i_ >= p_.size()) return fail("\\ at end of pattern", at);
        char16_t e = p_[i_++];
        switch (e) {
        case u'b':
        case u'B':
            put(e == u'b' ? u"\\b" : u"\\B", at);
            atom = false;
            return true;
        case u'd': case u'D': case u'w': case u'W': case u's': case u'S': {
            UnitSet s;
            add_class_escape(s, e);
            if (icase_) canonical_image(s);
            put_class(s, at);
            atom = true;
            return true;
        }
        case u'k': {
            std::u16string_view name;
            if (!named_ || i_ >= p_.size() || p_[i_] != u'<') return fail("invalid escape \\k", at);
            ++i_;
            if (!group_name(at, name)) return false;
            put(u"\\k<", at);
            put(name, at);
            put(u">", at);
            atom = true;
            return true;
        }
        default:
            break;
        }
        if (e >= u'1' && e <= u'9') {
            std::uint32_t n = e - u'0';
            while (i_ < p_.size() && is_digit(p_[i_]) && n <= 100000) n = n * 10 + (p_[i_++] - u'0');
            if (n > static_cast<std::uint32_t>(groups_)) return fail("reference to a group that does not exist", at);
            std::string digits = std::to_string(n);
            put(u"\\g{", at);
            for (char d : digits) put(static_cast<char16_t>(d), at);
            put(u"}", at);
            atom = true;
            return true;
        }
        char16_t unit = 0;
        int r = unit_escape(e, at, unit);
        if (r < 0) return false;
        if (r == 0) return fail("unrecognised escape", at);
        literal(unit, at);
        atom = true;
        return true;
    }

    // One member of a class at i_: a unit, or a class escape added to `set`.
    // Returns 1 for a unit, 2 for a class escape, 0 on error.
    int class_atom(std::size_t at, char16_t& unit, UnitSet& set) {
        char16_t c = p_[i_++];
        if (c != u'\\') {
            unit = c;
            return 1;
        }
        if (i_ >= p_.size()) return fail_with(0, "\\ at end of pattern", at);
        char16_t e = p_[i_++];
        switch (e) {
        case u'b': unit = u'\b'; return 1;
        case u'-': unit = u'-'; return 1;
        case u'd': case u'D': case u'w': case u'W': case u's': case u'S':
            add_class_escape(set, e);
            return 2;
        default:
            break;
        }
        int r = unit_escape(e, at, unit);
        if (r < 0) return 0;
        if (r == 0) return fail_with(0, "unrecognised escape in character class", at);
        return 1;
    }

    bool char_class(std::size_t at) {
        bool negate = i_ < p_.size() && p_[i_] == u'^';
        if (negate) ++i_;
        UnitSet s;
        for (;;) {
            if (i_ >= p_.size()) return fail("missing terminating ] for character class", at);
            if (p_[i_] == u']') {
                ++i_;
                break;
            }
            std::size_t a_at = i_;
            char16_t a = 0;
            int ka = class_atom(a_at, a, s);
            if (ka == 0) return false;
            if (i_ + 1 < p_.size() && p_[i_] == u'-' && p_[i_ + 1] != u']') {
                ++i_;
                char16_t b = 0;
                int kb = class_atom(i_, b, s);
                if (kb == 0) return false;
                if (ka == 1 && kb == 1) {
                    if (b < a) return fail("range out of order in character class", a_at);
                    s.add_range(a, b);
                } else {  // a class escape at either end: both ends and "-" are members
                    if (ka == 1) s.add(a);
                    if (kb == 1) s.add(b);
                    s.add(u'-');
                }
            } else if (ka == 1) {
                s.add(a);
            }
        }
        // ECMAScript tests membership by canonical form; the text is canonical too.
        if (icase_) canonical_image(s);
        if (negate) s.invert();
        put_class(s, at);
        return true;
    }

    std::u16string_view p_;
    bool icase_, multiline_;
    int groups_ = 0;
    bool named_ = false;
    std::size_t i_ = 0;
    std::u16string out_;
    std::vector<std::uint32_t> origin_;
    std::string error_;
    std::size_t error_at_ = 0;
};

// Per-thread match state: match data sized for the largest pattern seen, a JIT stack
// and the match context with the limits, so one Regex serves many threads without locks.
// Nothing of it is made once per process: a library carrying this code (the rules
// content) is unloaded and loaded again in a running process.
struct ThreadState {
    pcre2_match_data* data = nullptr;
    std::uint32_t pairs = 0;
    pcre2_jit_stack* jit = nullptr;
    bool jit_tried = false;
    pcre2_match_context* context = nullptr;
    ~ThreadState() {
        if (data) pcre2_match_data_free(data);
        if (jit) pcre2_jit_stack_free(jit);
        if (context) pcre2_match_context_free(context);
    }
};

ThreadState& thread_state() {
    thread_local ThreadState s;
    return s;
}

pcre2_jit_stack* jit_stack(void*) {
    ThreadState& s = thread_state();
    if (!s.jit_tried) {
        s.jit_tried = true;
        s.jit = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    }
    return s.jit;  // null: JIT uses its small default stack
}

pcre2_match_context* match_context() {
    ThreadState& s = thread_state();
    if (!s.context) {
        s.context = pcre2_match_context_create(nullptr);
        if (s.context) {
            pcre2_set_match_limit(s.context, kMatchLimit);
            pcre2_set_depth_limit(s.context, kDepthLimit);
            pcre2_set_heap_limit(s.context, kHeapLimitKiB);
            pcre2_jit_stack_assign(s.context, jit_stack, nullptr);
        }
    }
    return s.context;
}

std::string pcre2_message(int code) {
    PCRE2_UCHAR16 buf[256];
    int n = pcre2_get_error_message(code, buf, 256);
    std::string r;
    for (int k = 0; k < n; ++k) r.push_back(buf[k] < 0x80 ? static_cast<char>(buf[k]) : '?');
    return r.empty() ? "invalid pattern" : r;
}

constexpr std::uint32_t kCompileOptions =
    PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP | PCRE2_NEVER_BACKSLASH_C;

pcre2_code* compile_code(std::u16string_view translated, std::uint32_t extra, int& err, PCRE2_SIZE& err_off) {
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                     kCompileOptions | extra, &err, &err_off, nullptr);
    if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT cannot
    return code;
}

}  // namespace

struct Regex::Impl {
    std::u16string pattern;
    RegexFlags flags;
    std::u16string translated;
    pcre2_code* search = nullptr;
    std::uint32_t groups = 0;
    bool named = false;
    // The whole-text form is made on first use: most callers need only one form.
    mutable std::once_flag whole_once;
    mutable pcre2_code* whole = nullptr;

    ~Impl() {
        if (search) pcre2_code_free(search);
        if (whole) pcre2_code_free(whole);
    }

    const pcre2_code* whole_code() const {
        std::call_once(whole_once, [this] {
            std::u16string w = u"(?:" + translated + u")\\z";
            int err = 0;
            PCRE2_SIZE off = 0;
            whole = compile_code(w, PCRE2_ANCHORED, err, off);
        });
        return whole;
    }

    bool icase() const { return has_flag(flags, RegexFlags::icase); }

    // The text as the pattern sees it: canonical units under icase.
    std::u16string_view subject(std::u16string_view text, std::u16string& buffer) const {
        if (!icase()) return text;
        const CaseTables& t = case_tables();
        buffer.resize(text.size());
        for (std::size_t k = 0; k < text.size(); ++k) buffer[k] = t.canon[text[k]];
        return buffer;
    }

    RegexStatus exec(const pcre2_code* code, std::u16string_view subject, std::size_t start,
                     std::vector<RegexMatch::Span>* spans) const {
        if (!code) return RegexStatus::error;
        if (start > subject.size()) return RegexStatus::no_match;
        ThreadState& ts = thread_state();
        std::uint32_t pairs = groups + 1;
        if (ts.pairs < pairs) {
            if (ts.data) pcre2_match_data_free(ts.data);
            ts.data = pcre2_match_data_create(pairs, nullptr);
            ts.pairs = ts.data ? pairs : 0;
            if (!ts.data) return RegexStatus::error;
        }
        static constexpr char16_t empty = 0;
        auto s = reinterpret_cast<PCRE2_SPTR>(subject.empty() ? &empty : subject.data());
        pcre2_match_context* ctx = match_context();
        int rc = pcre2_match(code, s, subject.size(), start, 0, ts.data, ctx);
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT)  // the interpreter's frames live on the heap
            rc = pcre2_match(code, s, subject.size(), start, PCRE2_NO_JIT, ts.data, ctx);
        if (rc == PCRE2_ERROR_NOMATCH) return RegexStatus::no_match;
        if (rc < 0) {
            switch (rc) {
            case PCRE2_ERROR_MATCHLIMIT:
            case PCRE2_ERROR_DEPTHLIMIT:
            case PCRE2_ERROR_HEAPLIMIT:
            case PCRE2_ERROR_JIT_STACKLIMIT:
            case PCRE2_ERROR_NOMEMORY:
                return RegexStatus::limit_exceeded;
            default:
                return RegexStatus::error;
            }
        }
        if (spans) {
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(ts.data);
            spans->resize(pairs);
            for (std::uint32_t k = 0; k < pairs; ++k) {
                bool unset = k >= static_cast<std::uint32_t>(rc) || ov[2 * k] == PCRE2_UNSET;
                (*spans)[k] = unset ? RegexMatch::Span{RegexMatch::npos, RegexMatch::npos}
                                    : RegexMatch::Span{ov[2 * k], ov[2 * k + 1]};
            }
        }
        return RegexStatus::matched;
    }
};

const char* to_string(RegexStatus status) {
    switch (status) {
    case RegexStatus::no_match: return "no match";
    case RegexStatus::matched: return "match";
    case RegexStatus::limit_exceeded: return "regular expression match limit exceeded";
    case RegexStatus::error: return "regular expression match failed";
    }
    return "regular expression match failed";
}

std::optional<Regex> Regex::compile(std::u16string_view pattern, RegexFlags flags, std::string* error) {
    auto report = [&](const std::string& what, std::size_t at) {
        if (error) *error = what + " at offset " + std::to_string(at);
        return std::nullopt;
    };
    Translator t(pattern, has_flag(flags, RegexFlags::icase), has_flag(flags, RegexFlags::multiline));
    if (!t.run()) return report(t.error(), t.error_offset());
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* code = compile_code(t.output(), 0, err, off);
    if (!code) return report(pcre2_message(err), t.origin(off));
    auto impl = std::make_shared<Impl>();
    impl->pattern = pattern;
    impl->flags = flags;
    impl->translated = t.output();
    impl->search = code;
    std::uint32_t names = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &impl->groups);
    pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &names);
    impl->named = names != 0;
    return Regex(std::move(impl));
}

std::optional<Regex> Regex::compile(std::string_view pattern, RegexFlags flags, std::string* error) {
    return compile(std::u16string_view(to_utf16(pattern)), flags, error);
}

RegexStatus Regex::run(bool whole, std::u16string_view text, RegexMatch* m, std::size_t start) const {
    std::u16string buffer;
    std::vector<RegexMatch::Span> spans;
    const pcre2_code* code = whole ? impl_->whole_code() : impl_->search;
    RegexStatus st = impl_->exec(code, impl_->subject(text, buffer), start, m ? &spans : nullptr);
    if (m) {
        m->text_ = text;
        m->spans_.clear();
        if (st == RegexStatus::matched) m->spans_ = std::move(spans);
    }
    return st;
}

RegexStatus Regex::match(std::u16string_view text, RegexMatch* m) const { return run(true, text, m, 0); }

RegexStatus Regex::search(std::u16string_view text, RegexMatch* m, std::size_t start) const {
    return run(false, text, m, start);
}

RegexStatus Regex::replace(std::u16string_view text, std::u16string_view format, std::u16string& out,
                           bool first_only) const {
    std::u16string buffer;
    std::u16string_view subject = impl_->subject(text, buffer);
    std::vector<RegexMatch::Span> g;
    std::u16string result;
    std::size_t copied = 0;  // text before this has been written
    std::size_t from = 0;
    bool any = false;
    auto group = [&](std::size_t k) {
        return g[k].begin == RegexMatch::npos ? std::u16string_view{} : text.substr(g[k].begin, g[k].end - g[k].begin);
    };
    while (from <= text.size()) {
        RegexStatus st = impl_->exec(impl_->search, subject, from, &g);
        if (st == RegexStatus::no_match) break;
        if (st != RegexStatus::matched) return st;
        any = true;
        std::size_t b = g[0].begin, e = g[0].end;
        result.append(text.substr(copied, b - copied));
        for (std::size_t k = 0; k < format.size(); ++k) {
            char16_t c = format[k];
            if (c != u'$' || k + 1 >= format.size()) {
                result.push_back(c);
                continue;
            }
            char16_t d = format[k + 1];
            if (d == u'$') {
                result.push_back(u'$');
                ++k;
            } else if (d == u'&') {
                result.append(group(0));
                ++k;
            } else if (d == u'`') {
                result.append(text.substr(0, b));
                ++k;
            } else if (d == u'\'') {
                result.append(text.substr(e));
                ++k;
            } else if (is_digit(d)) {
                std::size_t n1 = d - u'0';
                std::size_t n2 = k + 2 < format.size() && is_digit(format[k + 2]) ? n1 * 10 + (format[k + 2] - u'0') : 0;
                if (n2 >= 1 && n2 <= impl_->groups) {
                    result.append(group(n2));
                    k += 2;
                } else if (n1 >= 1 && n1 <= impl_->groups) {
                    result.append(group(n1));
                    k += 1;
                } else {
                    result.push_back(u'$');
                }
            } else if (d == u'<' && impl_->named) {
                std::size_t close = format.find(u'>', k + 2);
                if (close == std::u16string_view::npos) {
                    result.push_back(u'$');
                    continue;
                }
                int idx = group_index(format.substr(k + 2, close - k - 2));
                if (idx > 0) result.append(group(static_cast<std::size_t>(idx)));
                k = close;
            } else {
                result.push_back(u'$');
            }
        }
        copied = e;
        if (first_only) break;
        from = e == b ? e + 1 : e;
    }
    if (!any) {
        out.assign(text);
        return RegexStatus::no_match;
    }
    result.append(text.substr(copied));
    out = std::move(result);
    return RegexStatus::matched;
}

std::size_t Regex::group_count() const { return impl_->groups; }

int Regex::group_index(std::u16string_view name) const {
    if (!impl_->named || name.empty()) return -1;
    std::u16string z(name);
    int n = pcre2_substring_number_from_name(impl_->search, reinterpret_cast<PCRE2_SPTR>(z.c_str()));
    return n > 0 ? n : -1;
}

std::u16string_view Regex::pattern() const { return impl_->pattern; }
RegexFlags Regex::flags() const { return impl_->flags; }

}  // namespace host::text
