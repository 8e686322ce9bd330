// Builds a one-folder cabinet in memory with any entry names and a chosen compression
// type (stored data only), for the cases gcab will not make: names with folders or
// "..", unknown compression, odd attributes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace cabinet_builder {

struct Entry {
    std::string name;
    std::string data;
    std::uint16_t attribs = 0x20;  // archive
};

inline void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
inline void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}

// Header, one folder, the entries, then the data in stored blocks of at most 32 KiB
// (checksums 0: not checked).
inline std::string make_cabinet(const std::vector<Entry>& entries, std::uint16_t compression = 0) {
    std::string data;
    for (const auto& e : entries) data += e.data;
    std::string files;
    std::uint32_t offset = 0;
    for (const auto& e : entries) {
        put32(files, static_cast<std::uint32_t>(e.data.size()));
        put32(files, offset);
        put16(files, 0);       // folder
        put16(files, 0x5821);  // 2024-01-01
        put16(files, 0x6000);  // 12:00:00
        put16(files, e.attribs);
        files += e.name;
        files += '\0';
        offset += static_cast<std::uint32_t>(e.data.size());
    }
    std::string blocks;
    std::uint16_t count = 0;
    for (std::size_t at = 0; at < data.size() || (at == 0 && count == 0); at += 32768) {
        std::size_t n = std::min<std::size_t>(32768, data.size() - at);
        put32(blocks, 0);
        put16(blocks, static_cast<std::uint16_t>(n));
        put16(blocks, static_cast<std::uint16_t>(n));
        blocks += data.substr(at, n);
        ++count;
        if (data.empty()) break;
    }
    const std::uint32_t header = 36, folder = 8;
    const std::uint32_t files_at = header + folder;
    const std::uint32_t data_at = files_at + static_cast<std::uint32_t>(files.size());
    std::string cab = "MSCF";
    put32(cab, 0);
    put32(cab, data_at + static_cast<std::uint32_t>(blocks.size()));
    put32(cab, 0);
    put32(cab, files_at);
    put32(cab, 0);
    cab += '\x03';
    cab += '\x01';
    put16(cab, 1);  // folders
    put16(cab, static_cast<std::uint16_t>(entries.size()));
    put16(cab, 0);  // flags
    put16(cab, 0x1234);
    put16(cab, 0);
    put32(cab, data_at);
    put16(cab, count);
    put16(cab, compression);
    return cab + files + blocks;
}

}  // namespace cabinet_builder
