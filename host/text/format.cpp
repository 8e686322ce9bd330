/*
 * Formats printf-style text by Windows' rules into a growing string or a fixed buffer, with one
 * template for narrow and wide formats. The formatter copies literal text and parses each '%' into
 * a Spec, takes the arguments in order and prints them through an output object that hides where
 * the units go. Arguments carry their own kind, so a conversion that does not match is reported
 * and the argument printed in a form that fits it. Problems do not stop the output: they are
 * counted, and at most one log line is written at the end.
 */
#include "host/text/format.h"

#include <locale.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/log/log.h"
#include "host/text/utf.h"

namespace host::text {
namespace {

using Kind = FormatArg::Kind;

enum class Len : std::uint8_t { None, hh, h, l, ll, L, I, I32, I64, z, j, t, w };

// One parsed conversion. -1 has to stay distinct from 0: precision 0 prints no digits for a zero
// integer, while no precision prints "0".
struct Spec {
    bool minus = false, plus = false, space = false, hash = false, zero = false;
    int width = -1;      // -1: none
    int precision = -1;  // -1: none
    Len len = Len::None;
    char conv = 0;
    std::size_t begin = 0, end = 0;  // the conversion's text in the format, for reports
};

// How many low bits of an argument a length keeps. A plain l is 32 bits, as long is on Windows,
// not the 64 of long on 64-bit Linux; I, z, j and t fall to the default.
int integer_bits(Len len) {
    switch (len) {
        case Len::hh: return 8;
        case Len::h: return 16;
        case Len::None:
        case Len::l:
        case Len::w:
        case Len::I32: return 32;
        default: return 64;
    }
}

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// n without a trailing UTF-8 sequence that is well begun but incomplete.
std::size_t trim_incomplete(const char* s, std::size_t n) {
    // Unsigned, since the comparisons with 0xC2 to 0xF4 below would fail on a signed char.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Steps back over at most three continuation bytes to the lead byte, then compares the length
    // it announces with what is there. For 'a' E2 82, n is 3 and k ends at 1; the lead E2 needs 3
    // bytes but only 2 are present, so the result is 1.
    std::size_t k = 0;
    while (k < 3 && k < n && (b(n - 1 - k) & 0xC0) == 0x80) ++k;
    // Empty, or nothing but continuation bytes: there is no lead byte to judge by, and the next
    // line would index before the start.
    if (k == n) return n;
    unsigned char lead = b(n - 1 - k);
    std::size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
    return need > k + 1 ? n - 1 - k : n;
}
// A high surrogate in last place has lost its partner.
std::size_t trim_incomplete(const char16_t* s, std::size_t n) { return n > 0 && is_high(s[n - 1]) ? n - 1 : n; }

// Counts the units before the terminator but looks at no more than `bound` of them, since a string
// printed with a precision may have no terminator.
template <class C>
std::size_t bounded_length(const C* s, std::size_t bound) {
    if constexpr (sizeof(C) == 1) {
        return strnlen(s, bound);
    } else {
        std::size_t n = 0;
        while (n < bound && s[n] != 0) ++n;
        return n;
    }
}

// The output: a growing string, or a caller's fixed buffer that stops taking units
// when full and remembers the first unit it could not take.
template <class C>
class Out {
public:
    explicit Out(std::basic_string<C>& s) : str_(&s) {}
    // `cap` leaves out the terminator: finish_buffer() may write at buf[cap], so the buffer must
    // hold cap + 1 units.
    Out(C* buf, std::size_t cap) : buf_(buf), cap_(cap) {}

    void put(const C* p, std::size_t n) {
        if (str_) return str_->append(p, n), void();
        std::size_t k = take(n);
        // take() has already moved len_ on, so the units go into the k places before it.
        std::copy_n(p, k, buf_ + len_ - k);
        // Only the first unit that did not fit is kept; it tells finish_buffer() whether the cut
        // fell inside a character.
        if (k < n && !truncated_) truncated_ = true, dropped_ = p[k];
    }
    void put(C c) { put(&c, 1); }
    void fill(C c, std::size_t n) {
        if (str_) return str_->append(n, c), void();
        std::size_t k = take(n);
        std::fill_n(buf_ + len_ - k, k, c);
        if (k < n && !truncated_) truncated_ = true, dropped_ = c;
    }
    // Ends a buffer: zero-terminates, without the start of a character cut by the end.
    int finish_buffer() {
        if (!truncated_) {
            buf_[len_] = 0;
            return len_ > INT_MAX ? INT_MAX : static_cast<int>(len_);
        }
        if constexpr (sizeof(C) == 1) {
            // A dropped continuation byte means the cut split a character. With room for 4, "ab"
            // E2 82 AC keeps E2 82 and drops AC, so the length goes back to 2. Any other dropped
            // byte begins something new, and what was kept stays.
            if ((static_cast<unsigned char>(dropped_) & 0xC0) == 0x80) len_ = trim_incomplete(buf_, len_);
        } else {
            if (is_low(dropped_)) len_ = trim_incomplete(buf_, len_);
        }
        buf_[len_] = 0;
        return -1;
    }

private:
    // Claims room for up to n units in the buffer; returns how many fit.
    std::size_t take(std::size_t n) {
        if (truncated_) return 0;
        // len_ never passes cap_, so this subtraction cannot wrap.
        std::size_t k = std::min(n, cap_ - len_);
        len_ += k;
        return k;
    }

    std::basic_string<C>* str_ = nullptr;
    C* buf_ = nullptr;
    std::size_t cap_ = 0, len_ = 0;
    bool truncated_ = false;
    C dropped_ = 0;
};

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Signed:
        case Kind::Unsigned: return "an integer";
        case Kind::Char:
        case Kind::Char16: return "a character";
        case Kind::Float: return "a floating-point number";
        case Kind::Pointer: return "a pointer";
        case Kind::String: return "a narrow string";
        case Kind::String16: return "a wide string";
    }
    return "?";
}

// Runs in the "C" locale whatever the program set, so the decimal point is '.'.
class CLocale {
public:
    CLocale() {
        // Made once and kept for the life of the process. uselocale() switches the calling thread
        // only, so other threads keep their locale.
        static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        // If the locale could not be made, the thread's own stays in place and the destructor has
        // nothing to restore.
        old_ = c ? uselocale(c) : static_cast<locale_t>(nullptr);
    }
    ~CLocale() {
        if (old_) uselocale(old_);
    }
    CLocale(const CLocale&) = delete;
    CLocale& operator=(const CLocale&) = delete;

private:
    locale_t old_;
};

// Set while this thread writes a report, so that a mismatch met during the log call does not start
// another report.
thread_local bool t_reporting = false;

// Serves a single run(): the argument index and problem count are not reset. It holds only a
// reference and views, so output, format and arguments must outlive it.
template <class C>
class Formatter {
public:
    Formatter(Out<C>& out, std::basic_string_view<C> fmt, std::span<const FormatArg> args)
        : out_(out), fmt_(fmt), args_(args) {}

    void run() {
        std::size_t i = 0;
        const std::size_t n = fmt_.size();
        while (i < n) {
            std::size_t pct = fmt_.find(C('%'), i);
            if (pct == fmt_.npos) pct = n;
            out_.put(fmt_.data() + i, pct - i);
            if (pct == n) break;
            // The index returned is at least pct + 1, even for rejected text, so the loop always
            // moves on.
            i = conversion(pct);
        }
        if (next_ < args_.size()) {
            std::size_t left = args_.size() - next_;
            problem(std::to_string(left) + (left == 1 ? " argument" : " arguments") + " left over");
        }
        // Comes last, when the count of problems is complete.
        report();
    }

private:
    // Parses and prints the conversion at fmt_[pct] == '%'; returns the index after it.
    std::size_t conversion(std::size_t pct) {
        Spec s;
        s.begin = pct;
        std::size_t i = pct + 1;
        const std::size_t n = fmt_.size();
        auto at = [&](std::size_t k) -> char {
            // The end gives 0 and a wide non-ASCII unit 0x7F, neither of which matches anything
            // below. Without the second, U+0164 would narrow to 0x64 and pass for 'd'.
            if (k >= n || fmt_[k] > 0x7F) return k >= n ? '\0' : '\x7F';
            return static_cast<char>(fmt_[k]);
        };
        // Rejected text is printed as it stands. No argument has been taken by the time this is
        // called, so later conversions still get theirs.
        auto invalid = [&](std::size_t end) {
            s.end = end;
            problem("invalid conversion " + quote(s));
            out_.put(fmt_.data() + pct, end - pct);
            return end;
        };
        // Flags may come in any order and repeat. A leading 0 is a flag and not part of the width:
        // "%05d" is the zero flag and width 5.
        for (;; ++i) {
            char c = at(i);
            if (c == '-') s.minus = true;
            else if (c == '+') s.plus = true;
            else if (c == ' ') s.space = true;
            else if (c == '#') s.hash = true;
            else if (c == '0') s.zero = true;
            else break;
        }
        bool width_star = false, precision_star = false;
        if (at(i) == '*') {
            width_star = true;
            ++i;
        } else if (!number(i, s.width)) {
            // Reached only by a number above INT_MAX. i is at the digit that broke the limit, so
            // the text before it is printed now and the rest follows as literal text.
            return invalid(i);
        }
        if (at(i) == '.') {
            ++i;
            if (at(i) == '*') {
                precision_star = true;
                ++i;
            } else if (!number(i, s.precision)) {
                return invalid(i);
            } else if (s.precision < 0) {
                s.precision = 0;  // "." alone is precision 0
            }
        }
        switch (at(i)) {
            case 'h':
                s.len = at(i + 1) == 'h' ? (++i, Len::hh) : Len::h;
                ++i;
                break;
            case 'l':
                s.len = at(i + 1) == 'l' ? (++i, Len::ll) : Len::l;
                ++i;
                break;
            case 'I':
                // The numbered forms are tested before plain I, or their first digit would be
                // taken for the conversion letter.
                if (at(i + 1) == '6' && at(i + 2) == '4') s.len = Len::I64, i += 3;
                else if (at(i + 1) == '3' && at(i + 2) == '2') s.len = Len::I32, i += 3;
                else s.len = Len::I, ++i;
                break;
            case 'L': s.len = Len::L, ++i; break;
            case 'z': s.len = Len::z, ++i; break;
            case 'j': s.len = Len::j, ++i; break;
            case 't': s.len = Len::t, ++i; break;
            case 'w': s.len = Len::w, ++i; break;
            default: break;
        }
        s.conv = at(i);
        // at() gives 0 both at the end and for a zero unit within the format; only the index tells
        // them apart.
        if (i >= n) return invalid(n);
        s.end = i + 1;
        switch (s.conv) {
            // Returns before any '*' is read, so a percent sign uses up no argument.
            case '%':
                out_.put(C('%'));
                return s.end;
            case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p':
            case 'c': case 'C': case 's': case 'S':
            case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
            case 'n':
                break;
            default:
                return invalid(s.end);
        }
        // Width and precision from arguments come first, in order.
        if (width_star) {
            int w;
            if (star(s, w)) {
                if (w < 0) {
                    s.minus = true;
                    // A negative width means left-justified with its magnitude, and INT_MIN has no
                    // magnitude that fits an int.
                    s.width = w == INT_MIN ? INT_MAX : -w;
                } else {
                    s.width = w;
                }
            }
        }
        if (precision_star) {
            int p;
            // A negative precision from an argument counts as none given.
            if (star(s, p)) s.precision = p < 0 ? -1 : p;
        }
        // Nothing is stored through %n, but its argument is used up so that later conversions stay
        // in step.
        if (s.conv == 'n') {
            if (next_ < args_.size()) ++next_;
            problem(quote(s) + " is not supported");
            return s.end;
        }
        if (next_ >= args_.size()) {
            problem("too few arguments for " + quote(s));
            return s.end;
        }
        // next_ moves on before print() runs, so inside it next_ is the one-based number of the
        // current argument, which is what the messages quote.
        print(s, args_[next_++]);
        return s.end;
    }

    // Decimal digits at fmt_[i] into v (-1 when none); false when too large.
    bool number(std::size_t& i, int& v) {
        v = -1;
        long long acc = 0;
        bool any = false;
        while (i < fmt_.size() && fmt_[i] >= C('0') && fmt_[i] <= C('9')) {
            acc = acc * 10 + (fmt_[i] - C('0'));
            // Checked after each digit, so acc never gets far past ten times INT_MAX and cannot
            // overflow a long long.
            if (acc > INT_MAX) return false;
            any = true;
            ++i;
        }
        if (any) v = static_cast<int>(acc);
        return true;
    }

    // A '*' argument: an int, as Windows reads it.
    bool star(const Spec& s, int& v) {
        if (next_ >= args_.size()) {
            problem("too few arguments for '*' in " + quote(s));
            return false;
        }
        // Used up even when it turns out to be of the wrong kind, so the arguments after it keep
        // their places.
        std::size_t index = next_++;
        std::uint64_t bits;
        if (!integer_value(args_[index], bits)) {
            problem("argument " + std::to_string(index + 1) + " is " + kind_name(args_[index].kind()) +
                    ", '*' in " + quote(s) + " wants an int");
            return false;
        }
        // Only the low 32 bits count: 0x100000005 gives 5 and 0xFFFFFFFF gives -1.
        v = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
        return true;
    }

    // Gives the argument as 64 bits, which integer() later cuts to the conversion's length.
    // Returns false and leaves `bits` unset for floating-point numbers and strings.
    static bool integer_value(const FormatArg& a, std::uint64_t& bits) {
        switch (a.kind()) {
            case Kind::Signed:
            case Kind::Char: bits = static_cast<std::uint64_t>(a.as_signed()); return true;
            case Kind::Unsigned:
            case Kind::Char16: bits = a.as_unsigned(); return true;
            case Kind::Pointer: bits = reinterpret_cast<std::uintptr_t>(a.as_pointer()); return true;
            default: return false;
        }
    }

    void print(const Spec& s, const FormatArg& a) {
        std::uint64_t bits;
        switch (s.conv) {
            case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
                if (!integer_value(a, bits)) return mismatch(s, a, "an integer");
                return integer(s, bits);
            case 'p':
                if (integer_value(a, bits)) return integer(s, bits);
                // A string marked as terminated stands for a pointer here and prints its address;
                // one given by its length is a mismatch.
                if ((a.kind() == Kind::String || a.kind() == Kind::String16) && a.terminated())
                    return integer(s, reinterpret_cast<std::uintptr_t>(a.str_data()));
                return mismatch(s, a, "a pointer");
            case 'c': case 'C':
                return character(s, a);
            case 's': case 'S': {
                bool wide = wants_wide(s);
                Kind want = wide ? Kind::String16 : Kind::String;
                if (a.kind() != Kind::String && a.kind() != Kind::String16)
                    return mismatch(s, a, kind_name(want));
                // Narrow against wide is reported but still printed. The overload below follows
                // the argument's real kind, so its units are read at their true size and
                // converted.
                if (a.kind() != want)
                    problem("argument " + std::to_string(next_) + " is " + kind_name(a.kind()) + ", " + quote(s) +
                            " wants " + kind_name(want));
                if (a.kind() == Kind::String)
                    return string(s, static_cast<const char*>(a.str_data()), a.str_size(), a.terminated());
                return string(s, static_cast<const char16_t*>(a.str_data()), a.str_size(), a.terminated());
            }
            default: {  // e E f F g G a A
                if (a.kind() == Kind::Float) return floating(s, a.as_double());
                // An integer is converted by value: 3 given to %f prints 3.000000 besides the
                // report.
                if (a.kind() == Kind::Signed || a.kind() == Kind::Unsigned) {
                    problem("argument " + std::to_string(next_) + " is an integer, " + quote(s) +
                            " wants a floating-point number");
                    return floating(s, a.kind() == Kind::Signed ? static_cast<double>(a.as_signed())
                                                                : static_cast<double>(a.as_unsigned()));
                }
                return mismatch(s, a, "a floating-point number");
            }
        }
    }

    // Prints an argument of the wrong kind in its own natural form, flags and width kept.
    void mismatch(const Spec& s, const FormatArg& a, const char* wanted) {
        problem("argument " + std::to_string(next_) + " is " + kind_name(a.kind()) + ", " + quote(s) + " wants " +
                wanted);
        // print() runs again with a conversion that accepts this kind, so it cannot come back here
        // a second time. Length ll keeps all 64 bits, and the precision is dropped because it was
        // meant for another type. 42 given to %5s comes out as 42 after three spaces.
        Spec n = s;
        n.precision = -1;
        n.len = Len::ll;
        switch (a.kind()) {
            case Kind::Signed: n.conv = 'd'; break;
            case Kind::Unsigned: n.conv = 'u'; break;
            case Kind::Char:
            case Kind::Char16: n.conv = 'c'; break;
            case Kind::Float: n.conv = 'g'; break;
            case Kind::Pointer: n.conv = 'p'; break;
            // The length must name the string's own width, or print() would report the same
            // argument twice.
            case Kind::String: n.conv = 's', n.len = Len::h; break;
            case Kind::String16: n.conv = 's', n.len = Len::l; break;
        }
        print(n, a);
    }

    // Lower-case c and s mean the format's own width, upper-case C and S the other one, and an
    // explicit length overrides both. So %S is wide in a narrow format and narrow in a wide one.
    bool wants_wide(const Spec& s) const {
        if (s.len == Len::l || s.len == Len::ll || s.len == Len::w) return true;
        if (s.len == Len::h || s.len == Len::hh) return false;
        bool lower = s.conv == 'c' || s.conv == 's';
        return lower == (sizeof(C) == 2);
    }

    void integer(const Spec& s, std::uint64_t bits) {
        int width_bits = s.conv == 'p' ? 64 : integer_bits(s.len);
        // Cuts to the length first; the sign is then rebuilt from the top bit that is left. %hhd
        // with 200 keeps 0xC8, bit 7 is set, sign extension makes it -56 and mag becomes 56.
        if (width_bits < 64) bits &= (std::uint64_t{1} << width_bits) - 1;
        bool is_signed = s.conv == 'd' || s.conv == 'i';
        bool negative = false;
        std::uint64_t mag;
        if (is_signed && width_bits < 64 && ((bits >> (width_bits - 1)) & 1)) bits |= ~std::uint64_t{0} << width_bits;
        if (is_signed && static_cast<std::int64_t>(bits) < 0) {
            negative = true;
            // Negated as unsigned, which also works for the lowest 64-bit value, where signed
            // negation would overflow.
            mag = std::uint64_t{0} - bits;
        } else {
            mag = bits;
        }
        unsigned base = 10;
        bool upper = false;
        int precision = s.precision;
        switch (s.conv) {
            case 'o': base = 8; break;
            case 'x': base = 16; break;
            case 'X': base = 16, upper = true; break;
            // A pointer is padded to 16 upper-case digits and gets a prefix only with '#': 0x1F4
            // prints as 00000000000001F4.
            case 'p': base = 16, upper = true, precision = 16; break;
            default: break;
        }
        // Filled lowest digit first. Octal is the longest case, with 22 digits for 64 bits.
        char digits[24];
        int nd = 0;
        const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        // An explicit precision of 0 prints the value zero as no digits at all.
        if (!(precision == 0 && mag == 0)) {
            std::uint64_t v = mag;
            do {
                digits[nd++] = set[v % base];
                v /= base;
            } while (v);
        }
        std::size_t zeros = precision > nd ? static_cast<std::size_t>(precision - nd) : 0;
        // With '#' an octal number has to begin with 0, so one is added unless it is there
        // already. This also gives zero with precision 0 its digit back.
        if (s.hash && base == 8 && zeros == 0 && (nd == 0 || digits[nd - 1] != '0')) zeros = 1;
        C prefix[2];
        std::size_t np = 0;
        if (is_signed && negative) prefix[np++] = C('-');
        else if (is_signed && s.plus) prefix[np++] = C('+');
        else if (is_signed && s.space) prefix[np++] = C(' ');
        if (s.hash && base == 16 && mag != 0) prefix[np++] = C('0'), prefix[np++] = C(upper ? 'X' : 'x');
        std::size_t body = np + zeros + static_cast<std::size_t>(nd);
        std::size_t pad = s.width > 0 && static_cast<std::size_t>(s.width) > body ? s.width - body : 0;
        // A '-' or a precision cancels the '0' flag. Otherwise the padding becomes zeros after the
        // sign: -42 with %06d has body 3 and pad 3 and prints -00042.
        bool zero_pad = s.zero && !s.minus && precision < 0;
        if (zero_pad) zeros += pad, pad = 0;
        if (!s.minus) out_.fill(C(' '), pad);
        out_.put(prefix, np);
        out_.fill(C('0'), zeros);
        C text[24];
        for (int k = 0; k < nd; ++k) text[k] = C(digits[nd - 1 - k]);
        out_.put(text, static_cast<std::size_t>(nd));
        if (s.minus) out_.fill(C(' '), pad);
    }

    // Width padding around a body of `units` output units (zeros with the '0' flag, as Windows).
    std::size_t pad_before(const Spec& s, std::size_t units) {
        std::size_t pad = s.width > 0 && static_cast<std::size_t>(s.width) > units ? s.width - units : 0;
        if (!s.minus) out_.fill(C(s.zero ? '0' : ' '), pad);
        // What is returned is still owed: the caller prints it as spaces after the body.
        return s.minus ? pad : 0;
    }

    template <class S>
    void string(const Spec& s, const S* data, std::size_t size, bool terminated) {
        static constexpr char null_text[] = "(null)";
        if (!data) {
            C text[6];
            // A null pointer prints as this text, cut by the precision like any string: %.3s gives
            // "(nu".
            std::size_t n = s.precision >= 0 && s.precision < 6 ? s.precision : 6;
            for (std::size_t k = 0; k < n; ++k) text[k] = C(null_text[k]);
            std::size_t after = pad_before(s, n);
            out_.put(text, n);
            out_.fill(C(' '), after);
            return;
        }
        // Read no further than the precision allows; when it stops the read inside a
        // character, leave that character out.
        std::size_t limit = s.precision >= 0 ? static_cast<std::size_t>(s.precision) : SIZE_MAX;
        std::size_t bound = size < limit ? size : limit;
        // A terminated string may end before the bound. One given by its length may contain zero
        // units, and those are printed.
        std::size_t n = terminated ? bounded_length(data, bound) : bound;
        // Trims only when the read went right up to the precision; a shorter text that ends in
        // half a character is left as given.
        if (n == limit && limit < size) n = trim_incomplete(data, n);
        if constexpr (std::is_same_v<S, C>) {
            std::size_t after = pad_before(s, n);
            out_.put(data, n);
            out_.fill(C(' '), after);
        } else if constexpr (sizeof(C) == 2) {
            // narrow into wide: never more units than bytes, so the limit holds.
            std::u16string w = to_utf16(std::string_view(data, n));
            std::size_t after = pad_before(s, w.size());
            out_.put(w.data(), w.size());
            out_.fill(C(' '), after);
        } else {
            // wide into narrow: take whole characters while their UTF-8 fits the limit.
            if (limit != SIZE_MAX) {
                // The precision counts UTF-8 bytes here, so b must match what to_utf8() writes.
                // With precision 4 and "a€€", 1 + 3 bytes fit and the next 3 would make 7, so n
                // becomes 2. Having read at most `limit` units is enough, as each is counted as at
                // least one byte.
                std::size_t bytes = 0, k = 0;
                while (k < n) {
                    char16_t u = data[k];
                    std::size_t units = 1, b;
                    if (is_high(u) && k + 1 < n && is_low(data[k + 1])) units = 2, b = 4;
                    else if (u < 0x80 || (u >= 0xDC80 && u <= 0xDCFF)) b = 1;
                    else if (u < 0x800) b = 2;
                    else b = 3;
                    if (bytes + b > limit) break;
                    bytes += b;
                    k += units;
                }
                n = k;
            }
            std::string t = to_utf8(std::u16string_view(data, n));
            std::size_t after = pad_before(s, t.size());
            out_.put(t.data(), t.size());
            out_.fill(C(' '), after);
        }
    }

    void character(const Spec& s, const FormatArg& a) {
        // Matters for integer arguments only; a character argument keeps its own width whatever
        // the letter or length says.
        bool wide = wants_wide(s);
        char16_t w = 0;
        char b = 0;
        bool have_wide;
        std::uint64_t bits;
        switch (a.kind()) {
            case Kind::Char: b = static_cast<char>(a.as_signed()), have_wide = false; break;
            case Kind::Char16: w = static_cast<char16_t>(a.as_unsigned()), have_wide = true; break;
            case Kind::Signed:
            case Kind::Unsigned:
                integer_value(a, bits);
                have_wide = wide;
                if (wide) w = static_cast<char16_t>(bits);
                else b = static_cast<char>(bits);
                break;
            default: return mismatch(s, a, "a character");
        }
        if constexpr (sizeof(C) == 1) {
            // One wide unit can become three bytes, and the width counts bytes: U+20AC with %5c
            // gets 2 units of padding, not 4.
            std::string t = have_wide ? to_utf8(std::u16string_view(&w, 1)) : std::string(1, b);
            std::size_t after = pad_before(s, t.size());
            out_.put(t.data(), t.size());
            out_.fill(' ', after);
        } else {
            char16_t u = have_wide ? w : to_utf16(std::string_view(&b, 1))[0];
            std::size_t after = pad_before(s, 1);
            out_.put(u);
            out_.fill(u' ', after);
        }
    }

    void floating(const Spec& s, double v) {
        bool upper = s.conv == 'E' || s.conv == 'F' || s.conv == 'G' || s.conv == 'A';
        if (!std::isfinite(v)) {
            char text[5];
            std::size_t n = 0;
            bool inf = std::isinf(v);
            // A NaN's sign is left out, but the '+' and space flags still apply to it.
            if (inf && std::signbit(v)) text[n++] = '-';
            else if (s.plus) text[n++] = '+';
            else if (s.space) text[n++] = ' ';
            const char* word = inf ? (upper ? "INF" : "inf") : (upper ? "NAN" : "nan");
            for (int k = 0; k < 3; ++k) text[n++] = word[k];
            Spec p = s;
            // Zeros in front of inf or nan would make no number, so the '0' flag gives way to
            // spaces.
            p.zero = false;
            std::size_t after = pad_before(p, n);
            for (std::size_t k = 0; k < n; ++k) out_.put(C(text[k]));
            out_.fill(C(' '), after);
            return;
        }
        char f[16];
        std::size_t k = 0;
        // Rebuilds the conversion for snprintf() with width and precision passed as arguments. At
        // most 11 chars are used: '%', five flags, "*.*", the letter and the terminator. The
        // length is left out because the value is a plain double.
        f[k++] = '%';
        if (s.minus) f[k++] = '-';
        if (s.plus) f[k++] = '+';
        if (s.space) f[k++] = ' ';
        if (s.hash) f[k++] = '#';
        if (s.zero) f[k++] = '0';
        f[k++] = '*';
        f[k++] = '.';
        f[k++] = '*';
        f[k++] = s.conv;
        f[k] = 0;
        int width = s.width < 0 ? 0 : s.width;
        int precision = s.precision;
        // 13 hex digits hold all 52 fraction bits of a double; the other conversions default to 6
        // as in C.
        if (precision < 0) precision = (s.conv == 'a' || s.conv == 'A') ? 13 : 6;
        char small[128];
        std::string big;
        const char* text = small;
        int n;
        {
            CLocale c;
            n = std::snprintf(small, sizeof small, f, width, precision, v);
            // snprintf() returns the length it needed. 1e300 with %f needs 308 chars, so it is
            // printed again into a string of that size plus the terminator.
            if (n >= static_cast<int>(sizeof small)) {
                big.resize(static_cast<std::size_t>(n) + 1);
                n = std::snprintf(big.data(), big.size(), f, width, precision, v);
                text = big.data();
            }
        }
        if (n <= 0) return;
        if constexpr (sizeof(C) == 1) {
            out_.put(text, static_cast<std::size_t>(n));
        } else {
            // Numbers printed in the "C" locale are ASCII, so each byte widens to exactly one
            // unit.
            for (int i = 0; i < n; ++i) out_.put(C(static_cast<unsigned char>(text[i])));
        }
    }

    // Needs s.end to be set. The result is UTF-8 for wide formats too, as the log messages are
    // narrow.
    std::string quote(const Spec& s) const {
        auto t = fmt_.substr(s.begin, s.end - s.begin);
        if constexpr (sizeof(C) == 1) return "\"" + std::string(t) + "\"";
        else return "\"" + to_utf8(t) + "\"";
    }

    void problem(std::string what) {
        // The first message is kept and the rest are only counted, since one misplaced argument
        // can put all that follow out of step.
        if (problems_++ == 0) first_ = std::move(what);
    }

    void report() {
        if (problems_ == 0 || t_reporting) return;
        t_reporting = true;
        std::string f;
        if constexpr (sizeof(C) == 1) f = std::string(fmt_.substr(0, 200));
        else f = to_utf8(fmt_.substr(0, 200));
        std::string m = "mismatch in format \"" + f + (fmt_.size() > 200 ? "...\"" : "\"") + ": " + first_;
        if (problems_ > 1) m += " (and " + std::to_string(problems_ - 1) + " more)";
        host::log::error("format", m);
        t_reporting = false;
    }

    Out<C>& out_;
    std::basic_string_view<C> fmt_;
    std::span<const FormatArg> args_;
    // Index of the next argument to take. It only moves forward, and run() reports whatever lies
    // beyond it.
    std::size_t next_ = 0;
    int problems_ = 0;
    std::string first_;
};

template <class C>
void run(Out<C>& out, std::basic_string_view<C> fmt, std::span<const FormatArg> args) {
    Formatter<C>(out, fmt, args).run();
}

}  // namespace

// Appends to what `out` already holds. Neither the format nor a string argument may point into
// `out`, whose storage can move as it grows.
void vformat_to(std::string& out, std::string_view fmt, std::span<const FormatArg> args) {
    Out<char> o(out);
    run(o, fmt, args);
}

void vformat_to(std::u16string& out, std::u16string_view fmt, std::span<const FormatArg> args) {
    Out<char16_t> o(out);
    run(o, fmt, args);
}

std::string vformat(std::string_view fmt, std::span<const FormatArg> args) {
    std::string s;
    // Only a first guess to save reallocations; the string still grows as needed.
    s.reserve(fmt.size() * 2 + 64);
    vformat_to(s, fmt, args);
    return s;
}

std::u16string vformat(std::u16string_view fmt, std::span<const FormatArg> args) {
    std::u16string s;
    s.reserve(fmt.size() * 2 + 64);
    vformat_to(s, fmt, args);
    return s;
}

// `count` includes the terminator. Returns the length without it, or -1 when text was cut, and the
// buffer is terminated either way: 12345 with %d and count 4 leaves "123" and returns -1.
int vsnformat(char* buf, std::size_t count, std::string_view fmt, std::span<const FormatArg> args) {
    // There is no place even for a terminator, so nothing is written, and the format's mismatches
    // go unreported because it is not parsed.
    if (!buf || count == 0) return -1;
    Out<char> o(buf, count - 1);
    run(o, fmt, args);
    return o.finish_buffer();
}

// Here `count` is in UTF-16 units, not bytes, and a cut never leaves the first half of a surrogate
// pair at the end.
int vsnformat(char16_t* buf, std::size_t count, std::u16string_view fmt, std::span<const FormatArg> args) {
    if (!buf || count == 0) return -1;
    Out<char16_t> o(buf, count - 1);
    run(o, fmt, args);
    return o.finish_buffer();
}

}  // namespace host::text
