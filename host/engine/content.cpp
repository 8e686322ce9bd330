/*
 * Parses the line-based content files into maps and decides, by name alone, which files count as
 * content. Text flows through for_each_line, which drops blank and comment lines, then split, then
 * the strict number and hex parsers; a line that fails at some step adds one to the bad count and
 * stores nothing. The name checks build on each other, from permitted characters to signature
 * extensions to the full content test. Nothing here touches the disk or keeps state between calls.
 */
#include "host/engine/content.h"

#include <algorithm>
#include <charconv>

namespace host::engine::content {
namespace {

// Keeps empty fields, so n separators always give n + 1 views: "a,,b" yields "a", "", "b", and an
// empty input yields one empty field. The views point into s and must not outlive its buffer.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) return out;
        start = p + 1;
    }
}

template <typename F>
void for_each_line(std::string_view text, F f) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Consumed before the checks below, so a skipped line still moves the loop forward. A last
        // line without a newline clears the rest.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        f(line);
    }
}

template <typename T>
bool parse_number(std::string_view s, T& out, int base) {
    // The prefix goes only when something follows it; a bare "0x" stays and fails the full-match
    // test, since parsing stops at "x".
    if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    // Both tests matter: the first catches overflow and missing digits, the second trailing
    // characters such as the "z" in "12z".
    return ec == std::errc() && p == s.data() + s.size();
}

bool parse_hex_bytes(std::string_view s, std::string& out) {
    if (s.size() % 2) return false;
    out.clear();
    for (std::size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        if (!parse_number(s.substr(i, 2), v, 16)) return false;
        out.push_back(static_cast<char>(v));
    }
    return true;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// With no slash allowed and no leading dot, an accepted name is a single path component, never "."
// or "..".
bool safe_name(std::string_view name) {
    if (name.empty() || name.size() > 128 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

}  // namespace

std::map<std::string, Trv3Entry> parse_trv3(std::string_view text, std::size_t* bad_lines) {
    std::map<std::string, Trv3Entry> out;
    std::size_t bad = 0;
    for_each_line(text, [&](std::string_view line) {
        auto f = split(line, '\t');
        Trv3Entry e;
        if (f.size() < 3 || f.size() > 4 || f[0].empty() || f[1].empty() || !parse_number(f[2], e.attribute, 16)) {
            ++bad;
            return;
        }
        e.content_id = std::string(f[1]);
        // A missing or empty fourth field means no telemetry. Otherwise one bad item, even the
        // empty one after a trailing comma, rejects the whole line.
        if (f.size() == 4 && !f[3].empty()) {
            for (auto item : split(f[3], ',')) {
                auto eq = item.find('=');
                std::uint32_t id = 0;
                std::string data;
                if (eq == std::string_view::npos || !parse_number(item.substr(0, eq), id, 10) ||
                    !parse_hex_bytes(item.substr(eq + 1), data)) {
                    ++bad;
                    return;
                }
                e.telemetry.emplace_back(id, std::move(data));
            }
        }
        // Stored only once the whole line has parsed; a repeated name replaces the earlier entry.
        out[std::string(f[0])] = std::move(e);
    });
    if (bad_lines) *bad_lines = bad;
    return out;
}

std::map<std::string, std::uint32_t> parse_trust(std::string_view text, std::size_t* bad_lines) {
    std::map<std::string, std::uint32_t> out;
    std::size_t bad = 0;
    for_each_line(text, [&](std::string_view line) {
        auto f = split(line, '\t');
        std::uint32_t flags = 0;
        std::string digest;
        // The decoded digest is thrown away; decoding only proves that the 64 characters are hex.
        if (f.size() != 2 || f[0].size() != 64 || !parse_hex_bytes(f[0], digest) || !parse_number(f[1], flags, 16)) {
            ++bad;
            return;
        }
        std::string key(f[0]);
        // Digests differing only in letter case share one key, so the later line wins.
        std::transform(key.begin(), key.end(), key.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
        out[key] = flags;
    });
    if (bad_lines) *bad_lines = bad;
    return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_version(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    auto dot = text.find('.');
    std::uint32_t major = 0, minor = 0;
    // "3.14" gives 3 and 14, while "1.2.3" fails because the minor part "2.3" is not wholly a
    // number.
    if (dot == std::string_view::npos || !parse_number(text.substr(0, dot), major, 10) ||
        !parse_number(text.substr(dot + 1), minor, 10))
        return std::nullopt;
    return std::make_pair(major, minor);
}

bool is_signature_file(std::string_view name) {
    static const std::string_view exts[] = {".ndb", ".hdb", ".hsb", ".mdb", ".msb", ".ldb", ".cdb",
                                            ".fp",  ".sfp", ".ign", ".ign2", ".ftm", ".yar", ".yara",
                                            ".cvd", ".cld", ".cud", ".crb", ".pdb", ".wdb", ".idb"};
    if (!safe_name(name)) return false;
    return std::any_of(std::begin(exts), std::end(exts), [&](std::string_view e) { return ends_with(name, e); });
}

bool is_light_signature_file(std::string_view name) {
    return is_signature_file(name) && name.find("-light.") != std::string_view::npos;
}

std::optional<std::uint32_t> point_product_id(std::string_view name) {
    if (name.size() < 8 || name.substr(0, 3) != "pp-" || !ends_with(name, ".dat")) return std::nullopt;
    std::uint32_t id = 0;
    // The 7 is "pp-" plus ".dat": "pp-12.dat" has 9 characters, leaving the 2 of "12".
    if (!parse_number(name.substr(3, name.size() - 7), id, 10)) return std::nullopt;
    return id;
}

bool is_content_file(std::string_view name) {
    return is_signature_file(name) || name == "halvo.version" || name == "halvo.trv3" || name == "halvo.trust" ||
           point_product_id(name).has_value();
}

std::uint32_t virus_type_for(std::string_view name) {
    if (name.substr(0, 4) == "PUA." || name.find(".PUA.") != std::string_view::npos) return 2;
    return 1;
}

std::string plain_name(std::string_view name) {
    constexpr std::string_view mark = ".UNOFFICIAL";
    if (ends_with(name, mark)) name.remove_suffix(mark.size());
    return std::string(name);
}

}  // namespace host::engine::content
