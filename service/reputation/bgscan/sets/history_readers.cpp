/*
 * Decodes raw registry history bytes into times, names, extensions and entry numbers, without
 * touching the registry itself. Input of an unexpected size or without its terminator gives an
 * empty result, except that mru_list keeps what it read so far.
 */
#include "service/reputation/bgscan/sets/history_readers.h"

#include <cstring>

namespace rvn {

namespace {
std::uint64_t read_u64(const std::uint8_t* p) {
    std::uint64_t v;
    // Copied rather than cast because the source, such as offset 60, need not be aligned for 8
    // bytes.
    std::memcpy(&v, p, 8);
    return v;
}
}  // namespace

void rot13(std::u16string& text) {
    for (auto& c : text) {
        if (c >= u'a' && c <= u'z')
            c = u'a' + (c - u'a' + 13) % 26;
        else if (c >= u'A' && c <= u'Z')
            c = u'A' + (c - u'A' + 13) % 26;
    }
}

std::optional<std::uint64_t> user_assist_last_run(const std::uint8_t* data, std::size_t size) {
    if (size == 72) return read_u64(data + 60);
    if (size == 16) return read_u64(data + 8);
    return std::nullopt;
}

std::int64_t filetime_to_unix(std::uint64_t filetime) {
    // FILETIME counts 100 ns steps from 1601, so 116444736000000000 becomes 11644473600 seconds
    // and then 0, the start of 1970.
    return static_cast<std::int64_t>(filetime / 10000000) - 11644473600ll;
}

std::u16string open_save_extension(const std::uint8_t* data, std::size_t size) {
    std::size_t dot = size;
    for (std::size_t i = size; i-- > 0;) {
        if (data[i] == '.') {
            dot = i;
            break;
        }
    }
    if (dot == size || dot == 0) return {};
    std::u16string text;
    for (std::size_t i = dot; i + 1 < size; i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        // The first unit is the dot itself and is cut off: .txt returns txt, and a lone dot
        // returns empty.
        if (c == 0) return text.size() > 1 ? text.substr(1) : std::u16string();
        text.push_back(c);
    }
    return {};  // no terminator inside the data
}

std::vector<std::uint32_t> mru_list(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint32_t> list;
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        std::uint32_t v;
        std::memcpy(&v, data + i, 4);
        if (v == 0xFFFFFFFFu) break;
        list.push_back(v);
    }
    return list;
}

std::u16string recent_doc_name(const std::uint8_t* data, std::size_t size) {
    std::u16string name;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) return name;
        name.push_back(c);
    }
    return {};
}

}  // namespace rvn
