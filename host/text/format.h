// The system's printf: Windows format rules, type-safe, for narrow (UTF-8, char)
// and wide (UTF-16, char16_t) formats.
//
// The templates below only pack their arguments into an array of small records
// (value or pointer + type tag, no allocation) and call one non-template function,
// so a call site costs little to compile.
//
// Windows rules kept:
//  - "%s" is the format's own width: narrow in a narrow format, wide in a wide one;
//    "%hs" is narrow, "%ls"/"%ws" wide, "%S" the opposite of the format. Likewise
//    "%c", "%hc", "%lc"/"%wc", "%C". Narrow text is UTF-8 and is converted through
//    host/text/utf.h when the output is wide (and back), losslessly.
//  - Integer widths: no modifier and "l", "w", "I32" are 32 bits; "hh" 8; "h" 16;
//    "ll", "I64", "I", "z", "j", "t", "L" 64. An argument is taken by value
//    (sign-extended when its type is signed) and cut to that width, as Windows
//    would read it: "%hu" of 70000 is "4464", "%lu" of -1 is "4294967295".
//  - "%p" is 16 upper-case hex digits, no "0x" ("%#p" adds "0X"); precision is ignored.
//  - The '0' flag pads strings and characters with zeros too ("%05s").
//  - Floats: the C library's correctly rounded conversion in the "C" locale, two
//    exponent digits at least; "%a" without precision prints 13 hex digits; infinity
//    is "inf", NaN is "nan" whatever its sign bit ("INF"/"NAN" for E, F, G, A).
//  - Precision on a string counts code units of the output: at most that many are
//    written, and at most that many units of the argument are read (a text with its
//    length, "%.*s", need not be zero-terminated). A character is never split: when
//    the limit falls inside a UTF-8 sequence or a surrogate pair, the whole
//    character is left out. Width counts output code units.
//  - A null string pointer prints "(null)".
//
// Mismatches are never undefined. Each is reported once per call, through
// host::log at Error level (component "format"), and the output is:
//  - an argument of the wrong kind (a string for "%d", an integer for "%s", a float
//    for "%x"): printed in its own natural form ("%d"/"%u", "%g", "%s", "%c", "%p")
//    with the conversion's flags and width, precision dropped; except that an integer for
//    "%e"/"%f"/"%g"/"%a" is printed as that number in the requested form;
//  - a string of the other width ("%hs" given a wide string): converted and printed;
//  - too few arguments: nothing for that conversion; arguments left over: ignored;
//  - "%n": refused, nothing written (its argument is consumed); an unknown or
//    incomplete conversion: its text is copied as it stands.
// Not mismatches: any integer width for any integer conversion, bool and enums (as
// integers), characters for "%d" and integers for "%c" (as Windows promotes them),
// a character of the other width for "%c" (converted), pointers for integer
// conversions (the address) and integers for "%p".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace host::text {

// One type-erased argument. Strings are referenced, not copied: the record must not
// outlive the argument (true for every call below: they live for one full expression).
class FormatArg {
public:
    enum class Kind : std::uint8_t { Signed, Unsigned, Char, Char16, Float, Pointer, String, String16 };

    template <class T>
    explicit FormatArg(const T& v) noexcept;

    Kind kind() const { return kind_; }
    std::int64_t as_signed() const { return i_; }
    std::uint64_t as_unsigned() const { return u_; }
    double as_double() const { return f_; }
    const void* as_pointer() const { return p_; }
    // Strings: data (null for a null pointer) and size. When `terminated`, size is only
    // a bound and the text ends at the first zero unit within it.
    const void* str_data() const { return s_.data; }
    std::size_t str_size() const { return s_.size; }
    bool terminated() const { return terminated_; }

private:
    struct Str {
        const void* data;
        std::size_t size;
    };
    void set_int(std::int64_t v) { kind_ = Kind::Signed, i_ = v; }
    void set_uint(std::uint64_t v) { kind_ = Kind::Unsigned, u_ = v; }
    void set_str(Kind k, const void* data, std::size_t size, bool terminated) {
        kind_ = k, s_ = {data, size}, terminated_ = terminated;
    }

    union {
        std::int64_t i_;
        std::uint64_t u_;
        double f_;
        const void* p_;
        Str s_;
    };
    Kind kind_;
    bool terminated_ = false;
};

template <class... Args>
std::array<FormatArg, sizeof...(Args)> make_format_args(const Args&... args) noexcept {
    return {FormatArg(args)...};
}

// The non-template cores. *_to append to `out`.
void vformat_to(std::string& out, std::string_view fmt, std::span<const FormatArg> args);
void vformat_to(std::u16string& out, std::u16string_view fmt, std::span<const FormatArg> args);
std::string vformat(std::string_view fmt, std::span<const FormatArg> args);
std::u16string vformat(std::u16string_view fmt, std::span<const FormatArg> args);
// Into a caller's buffer of `count` code units, like _snprintf_s with _TRUNCATE: the
// text is always zero-terminated; returns the units written (terminator excluded),
// or -1 when it did not fit: the buffer then holds as much as fits without splitting
// a character. count == 0 writes nothing and returns -1.
int vsnformat(char* buf, std::size_t count, std::string_view fmt, std::span<const FormatArg> args);
int vsnformat(char16_t* buf, std::size_t count, std::u16string_view fmt, std::span<const FormatArg> args);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
    return vformat(fmt, make_format_args(args...));
}
template <class... Args>
std::u16string format(std::u16string_view fmt, const Args&... args) {
    return vformat(fmt, make_format_args(args...));
}
template <class... Args>
void format_to(std::string& out, std::string_view fmt, const Args&... args) {
    vformat_to(out, fmt, make_format_args(args...));
}
template <class... Args>
void format_to(std::u16string& out, std::u16string_view fmt, const Args&... args) {
    vformat_to(out, fmt, make_format_args(args...));
}
template <class... Args>
int snformat(char* buf, std::size_t count, std::string_view fmt, const Args&... args) {
    return vsnformat(buf, count, fmt, make_format_args(args...));
}
template <class... Args>
int snformat(char16_t* buf, std::size_t count, std::u16string_view fmt, const Args&... args) {
    return vsnformat(buf, count, fmt, make_format_args(args...));
}
template <std::size_t N, class... Args>
int snformat(char (&buf)[N], std::string_view fmt, const Args&... args) {
    return vsnformat(buf, N, fmt, make_format_args(args...));
}
template <std::size_t N, class... Args>
int snformat(char16_t (&buf)[N], std::u16string_view fmt, const Args&... args) {
    return vsnformat(buf, N, fmt, make_format_args(args...));
}

// ---- implementation of the argument record ----

namespace format_detail {
template <class T>
inline constexpr bool is_narrow_unit = std::is_same_v<T, char> || std::is_same_v<T, char8_t>;
template <class T>
inline constexpr bool unsupported = false;
}  // namespace format_detail

template <class T>
FormatArg::FormatArg(const T& v) noexcept : u_(0) {
    using U = std::remove_cv_t<T>;
    namespace d = format_detail;
    if constexpr (std::is_same_v<U, bool>) {
        set_int(v ? 1 : 0);
    } else if constexpr (d::is_narrow_unit<U>) {
        kind_ = Kind::Char, i_ = static_cast<std::int64_t>(v);
    } else if constexpr (std::is_same_v<U, char16_t>) {
        kind_ = Kind::Char16, u_ = v;
    } else if constexpr (std::is_same_v<U, wchar_t>) {
        static_assert(d::unsupported<T>, "wchar_t is 32-bit here: the system's wide text is char16_t");
    } else if constexpr (std::is_integral_v<U>) {
        if constexpr (std::is_signed_v<U>)
            set_int(static_cast<std::int64_t>(v));
        else
            set_uint(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_enum_v<U>) {
        using B = std::underlying_type_t<U>;
        if constexpr (std::is_signed_v<B>)
            set_int(static_cast<std::int64_t>(static_cast<B>(v)));
        else
            set_uint(static_cast<std::uint64_t>(static_cast<B>(v)));
    } else if constexpr (std::is_floating_point_v<U>) {
        kind_ = Kind::Float, f_ = static_cast<double>(v);
    } else if constexpr (std::is_array_v<U>) {
        // A fixed buffer: its text ends at the first zero, and never beyond the buffer.
        using E = std::remove_cv_t<std::remove_extent_t<U>>;
        if constexpr (d::is_narrow_unit<E>)
            set_str(Kind::String, v, std::extent_v<U>, true);
        else if constexpr (std::is_same_v<E, char16_t>)
            set_str(Kind::String16, v, std::extent_v<U>, true);
        else if constexpr (std::is_same_v<E, wchar_t>)
            static_assert(d::unsupported<T>, "wchar_t is 32-bit here: the system's wide text is char16_t");
        else
            kind_ = Kind::Pointer, p_ = static_cast<const void*>(v);
    } else if constexpr (std::is_pointer_v<U>) {
        using E = std::remove_cv_t<std::remove_pointer_t<U>>;
        if constexpr (d::is_narrow_unit<E>)
            set_str(Kind::String, v, SIZE_MAX, true);
        else if constexpr (std::is_same_v<E, char16_t>)
            set_str(Kind::String16, v, SIZE_MAX, true);
        else if constexpr (std::is_same_v<E, wchar_t>)
            static_assert(d::unsupported<T>, "wchar_t is 32-bit here: the system's wide text is char16_t");
        else if constexpr (std::is_function_v<E>)
            kind_ = Kind::Pointer, p_ = reinterpret_cast<const void*>(v);
        else
            kind_ = Kind::Pointer, p_ = static_cast<const void*>(v);
    } else if constexpr (std::is_null_pointer_v<U>) {
        kind_ = Kind::Pointer, p_ = nullptr;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        std::string_view s = v;
        set_str(Kind::String, s.data(), s.size(), false);
    } else if constexpr (std::is_convertible_v<const T&, std::u16string_view>) {
        std::u16string_view s = v;
        set_str(Kind::String16, s.data(), s.size(), false);
    } else {
        static_assert(d::unsupported<T>, "host::text::format: unsupported argument type");
    }
}

}  // namespace host::text
