/*
 * Turns reports into single text lines and back, and reads a whole report file. Writing escapes
 * the characters that structure a line, so parsing can split on raw tabs and on the first
 * unescaped "=". The reader runs each line through the same parser and gives up at the first bad
 * one. The two directions must change together, or files already written stop being readable.
 */
#include "host/obmap/report_format.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/obmap/obmap.h"
#include "host/text/utf.h"

namespace host::obmap {

namespace {

// Works byte by byte on UTF-8: the escaped characters are ASCII, and the bytes of a multi-byte
// character are all 0x80 or above, so none is split.
std::string escaped(const std::u16string& text) {
    std::string out;
    for (char c : host::text::to_utf8(text)) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '=': out += "\\="; break;
            default: out += c;
        }
    }
    return out;
}

// Accepts just what escaped() can produce: an unknown escape, a lone backslash at the end or a raw
// separator fails. `out` is set on success alone.
bool unescaped(const std::string& text, std::u16string& out) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            if (++i == text.size()) return false;
            switch (text[i]) {
                case '\\': c = '\\'; break;
                case 't': c = '\t'; break;
                case 'r': c = '\r'; break;
                case 'n': c = '\n'; break;
                case '=': c = '='; break;
                default: return false;
            }
        } else if (c == '=' || c == '\t' || c == '\n' || c == '\r') {
            return false;
        }
        bytes += c;
    }
    out = host::text::to_utf16(bytes);
    return true;
}

}  // namespace

std::string format_report_line(const std::string& stamp,
                               const std::vector<std::pair<std::u16string, std::u16string>>& pairs) {
    std::string line = stamp;
    for (const auto& [name, value] : pairs) line += "\t" + escaped(name) + "=" + escaped(value);
    return line + "\n";
}

// On failure `stamp` and `pairs` may hold what was read up to the bad field.
bool parse_report_line(const std::string& line, std::string& stamp,
                       std::vector<std::pair<std::u16string, std::u16string>>& pairs) {
    pairs.clear();
    std::size_t at = line.find('\t');
    // Without a tab `at` is npos and the whole line is the stamp, so a report with no pairs is
    // valid.
    stamp = line.substr(0, at);
    // A check of shape, not of the date: 19 characters with "-" and the space in place.
    if (stamp.size() != 19 || stamp[4] != '-' || stamp[10] != ' ') return false;
    while (at != std::string::npos) {
        const std::size_t next = line.find('\t', at + 1);
        const std::string field = line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        // The separator is the first '=' not escaped.
        std::size_t eq = std::string::npos;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\') {
                // Steps over the escaped character: in `a\==b` the backslash at 1 skips the "=" at
                // 2, and the separator is found at 3.
                ++i;
                continue;
            }
            if (field[i] == '=') {
                eq = i;
                break;
            }
        }
        if (eq == std::string::npos) return false;
        std::u16string name, value;
        if (!unescaped(field.substr(0, eq), name) || !unescaped(field.substr(eq + 1), value)) return false;
        pairs.emplace_back(std::move(name), std::move(value));
        at = next;
    }
    return true;
}

std::filesystem::path report_file(const std::filesystem::path& data_dir) {
    return data_dir / "Tarvex/Orbelt/Reports/infection_reports.log";
}

std::error_code read_reports(const std::filesystem::path& file, std::vector<report>& out, std::size_t* bad_line) {
    out.clear();
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::make_error_code(std::errc::no_such_file_or_directory);
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        report r;
        if (!parse_report_line(line, r.time, r.pairs)) {
            if (bad_line) *bad_line = number;
            // Drops the good reports before the bad line too, so no caller takes part of a file
            // for all of it.
            out.clear();
            return std::make_error_code(std::errc::illegal_byte_sequence);
        }
        out.push_back(std::move(r));
    }
    return {};
}

}  // namespace host::obmap
