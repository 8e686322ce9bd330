/*
 * Reads string values from a file's version resource and builds the telemetry texts from them.
 * get_file_version_string loads the whole block, lists its translations and asks
 * query_version_string for the key under each one until a value is found. Offsets and lengths
 * found in the block are checked against its size before bytes are copied, since the block comes
 * from an arbitrary file.
 */
#include "service/Utils/telemetry_version.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "host/resources/resources.h"
#include "host/resources/version.h"
#include "service/Utils/telemetry_helper.h"

namespace halvo {

namespace {

constexpr DWORD kMaxVersionInfo = 4096;
constexpr std::size_t kMaxValueChars = 64;  // with the terminating NUL

struct translation {
    std::uint16_t language;
    std::uint16_t code_page;
};

std::vector<translation> translations_of(std::span<const std::byte> block) {
    host::resources::VersionValue v;
    if (host::resources::query_version_value(block, u"\\VarFileInfo\\Translation", v) != 0) return {};
    // The offset is tested first so that the subtraction cannot wrap around. For this value the
    // length counts bytes.
    if (v.offset > block.size() || v.length > block.size() - v.offset) return {};
    // Each entry takes four bytes, language first and then code page; a remainder of fewer than
    // four bytes is dropped. memcpy is used because the data need not be aligned.
    std::vector<translation> out(v.length / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::memcpy(&out[i].language, block.data() + v.offset + i * 4, 2);
        std::memcpy(&out[i].code_page, block.data() + v.offset + i * 4 + 2, 2);
    }
    return out;
}

// The low ten bits hold the primary language and the rest the regional variant, so 0x0409 (United
// States) and 0x0809 (United Kingdom) both give 9.
bool is_english(const translation& t) { return (t.language & 0x3FF) == 9; }

}  // namespace

std::u16string query_version_string(std::span<const std::byte> block, std::u16string_view key,
                                    std::uint16_t language, std::uint16_t code_page) {
    char prefix[32];
    // Language 0x0409 with code page 1200 gives "\StringFileInfo\040904b0\", 25 characters that
    // fit the buffer with their NUL.
    std::snprintf(prefix, sizeof prefix, "\\StringFileInfo\\%04x%04x\\", static_cast<unsigned>(language),
                  static_cast<unsigned>(code_page));
    std::u16string sub_block(prefix, prefix + std::strlen(prefix));
    sub_block.append(key);

    host::resources::VersionValue v;
    if (host::resources::query_version_value(block, sub_block, v) != 0) return {};
    if (v.length < 1 || v.length > kMaxValueChars) return {};
    // A string's length counts UTF-16 units, so it is doubled to compare it with the bytes left.
    if (v.offset > block.size() || std::size_t{v.length} * 2 > block.size() - v.offset) return {};
    std::u16string value(v.length, u'\0');
    std::memcpy(value.data(), block.data() + v.offset, value.size() * 2);
    if (value.back() != u'\0') return {};
    // Cuts at the first NUL, which the check above guarantees to exist; padding after it is
    // dropped.
    value.resize(value.find(u'\0'));
    return value;
}

std::u16string get_file_version_string(std::u16string_view path, std::u16string_view key) {
    if (path.empty()) return {};
    const std::u16string file(path);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
    if (size == 0 || size > kMaxVersionInfo) return {};
    std::vector<std::byte> buffer(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, buffer.data())) return {};

    const std::vector<translation> list = translations_of(buffer);
    // Two passes over the same list: for 0x0407 followed by 0x0409, the second entry is tried
    // first. An empty value does not end the search.
    for (bool english : {true, false}) {
        for (const translation& t : list) {
            if (is_english(t) != english) continue;
            std::u16string value = query_version_string(buffer, key, t.language, t.code_page);
            if (!value.empty()) return value;
        }
    }
    return {};
}

std::u16string get_company_name(std::u16string_view path) {
    return get_file_version_string(path, u"CompanyName");
}
std::u16string get_internal_name(std::u16string_view path) {
    return get_file_version_string(path, u"InternalName");
}
std::u16string get_original_filename(std::u16string_view path) {
    return get_file_version_string(path, u"OriginalFilename");
}
std::u16string get_product_name(std::u16string_view path) {
    return get_file_version_string(path, u"ProductName");
}

std::u16string format_file_name_info(std::u16string_view path) {
    const std::u16string name = TelemetryHelper::file_name_part(path);
    if (name.empty()) return {};
    return u"FILENAME('" + name + u"')";
}

std::u16string format_version_info(std::u16string_view path) {
    const std::u16string internal = get_internal_name(path);
    const std::u16string original = get_original_filename(path);
    // Decided before the other two values are fetched, as each getter loads the version block
    // again. With one name present, missing values stay as empty quotes.
    if (internal.empty() && original.empty()) return {};
    const std::u16string product = get_product_name(path);
    const std::u16string company = get_company_name(path);
    return u"INTERNAL('" + internal + u"'), ORIGINAL('" + original + u"'), PRODUCT('" + product +
           u"'), COMPANY('" + company + u"')";
}

}  // namespace halvo
