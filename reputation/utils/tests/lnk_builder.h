// Builds shell-link files byte by byte for the shortcut reader's tests and fuzz seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lnk_builder {

// Describes one link file. Parts left empty are neither written nor flagged, so the defaults give
// a bare 76-byte header.
struct Link {
    std::uint32_t header_size = 76;
    bool good_class = true;
    std::uint32_t attributes = 0x20;
    std::vector<std::uint8_t> id_list;  // written when not empty
    std::string base_path;              // link info with a local base path when not empty
    std::string suffix;
    std::u16string name;                // string data
    std::u16string relative_path;
    bool has_relative = false;
    bool unicode = true;
    std::uint16_t relative_count_override = 0;  // a count that lies, when non-zero
};

// Low byte first, whatever the byte order of the machine.
inline void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
}
inline void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}

inline std::vector<std::uint8_t> build(const Link& l) {
    std::vector<std::uint8_t> b;
    put32(b, l.header_size);
    const std::uint8_t cls[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
    b.insert(b.end(), cls, cls + 16);
    // Byte 8 is the fifth byte of the class id, which follows the four bytes of the header size.
    if (!l.good_class) b[8] ^= 0xFF;
    std::uint32_t flags = 0;
    if (!l.id_list.empty()) flags |= 0x1;
    if (!l.base_path.empty()) flags |= 0x2;
    if (!l.name.empty()) flags |= 0x4;
    // Goes by has_relative and not by the text, so an empty relative path can be written too.
    if (l.has_relative) flags |= 0x8;
    if (l.unicode) flags |= 0x80;
    put32(b, flags);
    put32(b, l.attributes);
    // The 28 bytes so far are filled up to 76 even when header_size claims another length.
    b.resize(76, 0);  // times, size, icon, show, hot key, reserved
    if (!l.id_list.empty()) {
        put16(b, static_cast<std::uint16_t>(l.id_list.size()));
        b.insert(b.end(), l.id_list.begin(), l.id_list.end());
    }
    if (!l.base_path.empty()) {
        const std::uint32_t header = 28, volume_size = 16;
        // Offsets count from the start of the link info. A base path of 7 characters and a suffix
        // of 13 give offsets 44 and 52 and a size of 66, terminators included.
        std::uint32_t base_offset = header + volume_size;
        std::uint32_t suffix_offset = base_offset + static_cast<std::uint32_t>(l.base_path.size()) + 1;
        std::uint32_t size = suffix_offset + static_cast<std::uint32_t>(l.suffix.size()) + 1;
        put32(b, size);
        put32(b, header);
        put32(b, 1);  // VolumeIDAndLocalBasePath
        put32(b, header);
        put32(b, base_offset);
        put32(b, 0);
        put32(b, suffix_offset);
        // The volume part is these four values, 16 bytes, as volume_size says.
        put32(b, volume_size);
        put32(b, 3);  // fixed drive
        put32(b, 0x1234);
        put32(b, 0);
        b.insert(b.end(), l.base_path.begin(), l.base_path.end());
        b.push_back(0);
        b.insert(b.end(), l.suffix.begin(), l.suffix.end());
        b.push_back(0);
    }
    // The count is passed apart from the text so that it can disagree with it; it counts
    // characters, not bytes.
    auto put_text = [&](const std::u16string& s, std::uint16_t count) {
        put16(b, count);
        for (char16_t c : s) {
            if (l.unicode)
                put16(b, c);
            else
                b.push_back(static_cast<std::uint8_t>(c));
        }
    };
    // The name must come before the relative path, since the strings carry no tags and are told
    // apart by flags and order.
    if (!l.name.empty()) put_text(l.name, static_cast<std::uint16_t>(l.name.size()));
    if (l.has_relative)
        put_text(l.relative_path, l.relative_count_override ? l.relative_count_override
                                                             : static_cast<std::uint16_t>(l.relative_path.size()));
    return b;
}

}  // namespace lnk_builder
