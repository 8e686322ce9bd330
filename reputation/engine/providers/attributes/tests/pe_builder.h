// Builds small PE32+ images whose only section holds a resource tree with one version
// resource, so the walk's edges (entry counts, languages, declared sizes) can be set.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace providers_test {

using Bytes = std::vector<std::uint8_t>;

// Writes in the byte order of the host, which matches the image format on little-endian machines.
// The bytes must already exist, as nothing here grows the vector.
inline void put16(Bytes& b, std::size_t at, std::uint16_t v) { std::memcpy(&b[at], &v, 2); }
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); }
inline void pad4(Bytes& b) {
    while (b.size() % 4) b.push_back(0);
}
// UTF-16 with the low byte first and a two-byte terminator, so an empty text still takes two
// bytes.
inline void append_text(Bytes& b, const std::u16string& text) {
    for (char16_t c : text) {
        b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    b.push_back(0);
    b.push_back(0);
}

// One node of a version block: {length, value length, type, key, value, children}.
inline Bytes version_node(const std::u16string& key, const Bytes& value, std::uint16_t value_length, bool text,
                          const std::vector<Bytes>& children) {
    // The six header bytes are reserved first and filled last, because the length includes the
    // children. For the key "Translation" with a 4-byte value: 6 + 24 = 30, padded to 32, plus 4
    // gives 36.
    Bytes b(6, 0);
    append_text(b, key);
    pad4(b);
    b.insert(b.end(), value.begin(), value.end());
    for (const Bytes& child : children) {
        // Padding goes before a child, not after it, so a node's length leaves out the gap to its
        // next sibling. Children start at multiples of four, which keeps their own inner alignment
        // valid in the parent.
        pad4(b);
        b.insert(b.end(), child.begin(), child.end());
    }
    put16(b, 0, static_cast<std::uint16_t>(b.size()));
    // Passed in rather than measured, since text values count characters and binary ones count
    // bytes.
    put16(b, 2, value_length);
    put16(b, 4, text ? 1 : 0);
    return b;
}

// The value length includes the terminator: "1.0" counts as 4 characters, stored in 8 bytes.
inline Bytes string_node(const std::u16string& key, const std::u16string& value) {
    Bytes v;
    append_text(v, value);
    return version_node(key, v, static_cast<std::uint16_t>(value.size() + 1), true, {});
}

// A version block with the strings under language 0, code page 1200.
inline Bytes version_block(const std::vector<std::pair<std::u16string, std::u16string>>& strings) {
    Bytes fixed(52, 0);
    put32(fixed, 0, 0xFEEF04BD);
    put32(fixed, 4, 0x10000);
    std::vector<Bytes> values;
    for (const auto& [k, v] : strings) values.push_back(string_node(k, v));
    Bytes table = version_node(u"000004b0", {}, 0, true, values);
    Bytes string_info = version_node(u"StringFileInfo", {}, 0, true, {table});
    // Language 0 and code page 0x04B0, which is 1200, low bytes first. This pair spells the table
    // key "000004b0" above; change them together, or a reader that follows the translation will
    // not find the strings.
    Bytes translation{0, 0, 0xB0, 0x04};
    Bytes var = version_node(u"Translation", translation, 4, false, {});
    Bytes var_info = version_node(u"VarFileInfo", {}, 0, true, {var});
    return version_node(u"VS_VERSION_INFO", fixed, 52, false, {string_info, var_info});
}

struct ImageShape {
    // Id of the entry in the language directory; the translation inside the version block stays at
    // language 0 whatever is set here.
    std::uint16_t language = 0;
    std::uint32_t filler_root_entries = 0;  // id entries before the version type's
    std::uint32_t declared_size = 0;        // 0: the block's own size
    std::size_t tail = 0;                   // bytes after the block
    bool resource_directory = true;
};

inline Bytes pe_image(const Bytes& block, const ImageShape& shape = {}) {
    constexpr std::uint32_t kRva = 0x1000, kRaw = 0x200;
    Bytes section;
    // Appends a directory of 16 header bytes and 8 bytes per entry, with the id count at offset
    // 14. It returns an offset, not a pointer, because the section moves in memory as it grows.
    auto directory = [&](std::uint16_t ids) {
        const std::size_t at = section.size();
        section.resize(at + 16 + ids * 8u, 0);
        put16(section, at + 14, ids);
        return at;
    };
    const std::size_t root = directory(static_cast<std::uint16_t>(shape.filler_root_entries + 1));
    // The fillers carry id 3 and push the version entry back: with two of them it sits at offset
    // 32 instead of 16.
    for (std::uint32_t i = 0; i < shape.filler_root_entries; ++i) put32(section, root + 16 + i * 8, 3);
    const std::size_t version_entry = root + 16 + shape.filler_root_entries * 8;
    const std::size_t names = directory(1);
    put32(section, version_entry, 16);
    // The high bit marks an offset that leads to another directory; the language entry below has
    // it clear and so leads to the data entry.
    put32(section, version_entry + 4, 0x80000000u | static_cast<std::uint32_t>(names));
    const std::size_t languages = directory(1);
    put32(section, names + 16, 1);
    put32(section, names + 20, 0x80000000u | static_cast<std::uint32_t>(languages));
    const std::size_t data = section.size();
    section.resize(data + 16, 0);
    put32(section, languages + 16, shape.language);
    put32(section, languages + 20, static_cast<std::uint32_t>(data));
    const std::size_t at = section.size();
    // The data entry holds an address in the loaded image, while the tree uses offsets into the
    // section. Without fillers the block starts at 72 + 16 = 88, so the address is 0x1058 and the
    // file offset 0x258.
    put32(section, data, kRva + static_cast<std::uint32_t>(at));
    put32(section, data + 4, shape.declared_size ? shape.declared_size : static_cast<std::uint32_t>(block.size()));
    section.insert(section.end(), block.begin(), block.end());
    // The tail lies inside the section and counts in its sizes, so a declared size larger than the
    // block can still stay within bounds.
    section.resize(section.size() + shape.tail, 0);

    Bytes image(kRaw, 0);
    image[0] = 'M';
    image[1] = 'Z';
    put32(image, 0x3C, 0x40);
    put32(image, 0x40, 0x00004550);
    put16(image, 0x44, 0x8664);
    put16(image, 0x46, 1);
    put16(image, 0x54, 240);
    const std::size_t opt = 0x58;
    put16(image, opt, 0x20B);
    put32(image, opt + 32, 0x1000);
    put32(image, opt + 36, 0x200);
    put32(image, opt + 56, kRva + static_cast<std::uint32_t>(section.size()));
    put32(image, opt + 60, kRaw);
    put32(image, opt + 108, 16);
    if (shape.resource_directory) {
        // Third of the 8-byte data directories, which start at offset 112 of a PE32+ optional
        // header: 112 + 2 * 8 = 128. When it is left at zero, the section is still there but
        // nothing points to the resources.
        put32(image, opt + 128, kRva);
        put32(image, opt + 132, static_cast<std::uint32_t>(section.size()));
    }
    // The section header follows the 240 bytes of optional header, at 0x148, and its 40 bytes end
    // at 0x170, well before the section data at 0x200.
    const std::size_t header = opt + 240;
    std::memcpy(&image[header], ".rsrc", 5);
    put32(image, header + 8, static_cast<std::uint32_t>(section.size()));
    put32(image, header + 12, kRva);
    put32(image, header + 16, static_cast<std::uint32_t>(section.size()));
    put32(image, header + 20, kRaw);
    image.insert(image.end(), section.begin(), section.end());
    return image;
}

}  // namespace providers_test
