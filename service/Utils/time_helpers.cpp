/*
 * Reads a file's last-access time through Win32, and turns version texts and nanosecond counts
 * into numbers and readable texts. The path from a file to its version runs through its version
 * resource: a string value is looked up there and handed to the text parser, which checks the
 * characters, splits at the dots and reads each piece. Both duration texts come from one recursive
 * walk up a table of units. No mutable state is shared, so the functions need no order of calls.
 */
#include "service/Utils/time_helpers.h"

#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "host/fs/dir.h"
#include "host/fs/fileio.h"
#include "host/path/path.h"
#include "host/resources/version.h"
#include "host/sync/sync.h"
#include "host/text/format.h"
#include "host/win/errors.h"
#include "service/Utils/utils_log.h"

namespace experimental::Keelbase::detail {

halvo::result<std::uint64_t> file_last_access_time(std::u16string_view path) {
    // A string_view need not end in a zero character, which CreateFileW requires, hence the copy.
    std::u16string name(path);
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // The error is read before logging, because later calls may replace the thread's last
        // error.
        DWORD e = GetLastError();
        UTILS_LOG(4, u"CreateFileW failed with 0x%lx", e);
        return halvo::make_error_result<std::uint64_t>(host::win::make_win32_error(e));
    }
    FILETIME access{};
    halvo::result<std::uint64_t> r;
    if (GetFileTime(file, nullptr, &access, nullptr)) {
        // The two 32-bit halves are joined with the high one shifted up: high 1 and low 2 give
        // 4294967298.
        r = halvo::make_success_result((std::uint64_t(access.dwHighDateTime) << 32) | access.dwLowDateTime);
    } else {
        DWORD e = GetLastError();
        UTILS_LOG(4, u"GetFileTime failed with 0x%lx", e);
        r = halvo::make_error_result<std::uint64_t>(host::win::make_win32_error(e));
    }
    CloseHandle(file);
    return r;
}

}  // namespace experimental::Keelbase::detail

namespace halvo {
namespace {

bool is_blank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// One piece as a base-10 32-bit signed number: blanks skipped, the number ends at the
// first other character.
std::errc read_piece(std::u16string_view piece, std::uint32_t& out) {
    std::size_t i = 0;
    while (i < piece.size() && is_blank(piece[i])) ++i;
    // An empty or all-blank piece ends here, so "10..1" and "10." are refused as invalid_argument.
    if (i == piece.size() || !is_digit(piece[i])) return std::errc::invalid_argument;
    std::uint64_t v = 0;
    for (; i < piece.size() && is_digit(piece[i]); ++i) {
        v = v * 10 + (piece[i] - u'0');
        // Checking after each digit keeps the sum far below the 64-bit limit, however many digits
        // follow. 2147483647 passes, 2147483648 does not.
        if (v > 2147483647u) return std::errc::result_out_of_range;
    }
    out = static_cast<std::uint32_t>(v);
    return std::errc{};
}

struct unit {
    const char16_t* word;
    std::int64_t factor;  // to the next unit; 0 for hours, the largest
};
// The order matters: duration() steps from one entry to the next larger one, and the factor 0 of
// the last entry ends its recursion.
constexpr unit kUnits[] = {{u"nanosecond(s)", 1000}, {u"microsecond(s)", 1000}, {u"millisecond(s)", 1000},
                           {u"second(s)", 60},       {u"minute(s)", 60},        {u"hour(s)", 0}};

std::u16string part(std::int64_t n, const unit& u, bool short_form) {
    if (n == 0) return {};
    return host::text::format(short_form ? u"%I64d+ %s" : u"%I64d %s", n, u.word);
}

// Splits off what this unit leaves over and passes the quotient to the next unit. For 3725 seconds
// the remainder is 5 and 62 goes on to minutes, which keep 2 and pass 1 to hours: "1 hour(s), 2
// minute(s), 5 second(s)". The short form drops the remainders and gives "1+ hour(s)".
std::u16string duration(std::int64_t count, std::size_t index, bool short_form) {
    const unit& u = kUnits[index];
    if (u.factor == 0) return part(count, u, short_form);
    std::u16string here = part(count % u.factor, u, short_form);
    // Below the factor no larger unit is reached. Past this point the quotient is at least 1, so
    // the recursive text is never empty and the comma always has something before it.
    if (count < u.factor) return here;
    std::u16string text = duration(count / u.factor, index + 1, short_form);
    if (!short_form && !here.empty()) {
        text += u", ";
        text += here;
    }
    return text;
}

}  // namespace

result<version_numbers> parse_version(std::u16string_view text) {
    auto fail = [](std::errc e) { return make_error_result<version_numbers>(std::make_error_code(e)); };
    if (text.empty()) return fail(std::errc::invalid_argument);
    // This check covers the whole text, including pieces after the fourth, which are otherwise not
    // read.
    for (char16_t c : text)
        if (c != u'.' && !is_digit(c) && !is_blank(c)) return fail(std::errc::invalid_argument);
    std::vector<std::u16string_view> pieces;
    // A text with n dots gives n + 1 pieces, empty ones included; the last piece runs to the end
    // of the text.
    for (std::size_t start = 0;;) {
        std::size_t dot = text.find(u'.', start);
        pieces.push_back(text.substr(start, dot == std::u16string_view::npos ? std::u16string_view::npos : dot - start));
        if (dot == std::u16string_view::npos) break;
        start = dot + 1;
    }
    if (pieces.size() < 2) return fail(std::errc::illegal_byte_sequence);
    version_numbers v{};
    for (std::size_t i = 0; i < pieces.size() && i < v.size(); ++i)
        if (std::errc e = read_piece(pieces[i], v[i]); e != std::errc{}) return fail(e);
    return make_success_result(v);
}

result<version_numbers> get_file_version(std::u16string_view path, std::u16string_view value_name) {
    auto no_resource = [] {
        return make_error_result<version_numbers>(std::make_error_code(std::errc::executable_format_error));
    };
    std::error_code ec;
    host::LinuxPath file = host::fs::to_linux(host::WinPath(path), ec);
    std::vector<std::byte> block;
    if (ec || host::resources::read_version_resource(file.fs(), block) != 0) return no_resource();

    // Looks up the named string in one language table. nullopt means the table has no usable text,
    // which lets the caller try another table.
    auto text_value = [&](std::u16string_view table) -> std::optional<std::u16string> {
        std::u16string sub = u"\\StringFileInfo\\" + std::u16string(table) + u"\\" + std::u16string(value_name);
        host::resources::VersionValue v;
        if (host::resources::query_version_value(block, sub, v) != 0 || !v.text) return std::nullopt;
        std::u16string out(v.length, u'\0');
        // The length counts 16-bit characters, so it is doubled to compare with the block's size
        // in bytes before copying.
        if (v.offset + std::size_t(v.length) * 2 > block.size()) return std::nullopt;
        std::memcpy(out.data(), block.data() + v.offset, std::size_t(v.length) * 2);
        // Cut at the first zero character, since parse_version would refuse one as an invalid
        // character.
        if (auto end = out.find(u'\0'); end != std::u16string::npos) out.resize(end);
        return out;
    };
    std::optional<std::u16string> value;
    host::resources::VersionValue tr;
    if (host::resources::query_version_value(block, u"\\VarFileInfo\\Translation", tr) == 0 && tr.length >= 4 &&
        tr.offset + 4 <= block.size()) {
        // The translation is two 16-bit numbers, language then code page. 0x0409 and 0x04B0 become
        // the table name "040904B0".
        std::uint16_t lang, page;
        std::memcpy(&lang, block.data() + tr.offset, 2);
        std::memcpy(&page, block.data() + tr.offset + 2, 2);
        value = text_value(host::text::format(u"%04X%04X", lang, page));
    }
    if (!value) value = text_value(u"040904B0");
    // With no value in either table the empty text goes to the parser, so the caller gets
    // invalid_argument rather than executable_format_error.
    return parse_version(value.value_or(std::u16string()));
}

std::u16string format_duration(std::int64_t nanoseconds) { return duration(nanoseconds < 0 ? 0 : nanoseconds, 0, false); }

std::u16string format_duration_short(std::int64_t nanoseconds) {
    return duration(nanoseconds < 0 ? 0 : nanoseconds, 0, true);
}

}  // namespace halvo
