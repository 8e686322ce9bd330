// Helpers shared by the Authenticode tests: readers over bytes, the build's fixtures.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "reputation/utils/authenticode/der_reader.h"
#include "reputation/utils/authenticode/file_view.h"
#include "reputation/utils/authenticode/signed_file.h"

namespace authenticode_test {

using Bytes = std::vector<std::uint8_t>;

inline Tarvex::LibTrust::DERReader reader_over(const Bytes& bytes) {
    return Tarvex::LibTrust::DERReader(std::make_shared<Tarvex::LibTrust::VectorFile>(bytes));
}

inline std::string fixture_path(const std::string& name) {
    return std::string(AUTHENTICODE_FIXTURES) + "/" + name;
}

inline Bytes read_fixture_at(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes read_fixture(const std::string& name) { return read_fixture_at(fixture_path(name)); }

// Little-endian 32-bit fields of a fixture.
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t get32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// key=value lines that a fixture script wrote from a tool's output.
inline std::map<std::string, std::string> read_fields_at(const std::string& path) {
    std::ifstream in(path);
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

inline std::map<std::string, std::string> read_fields(const std::string& name) {
    return read_fields_at(fixture_path(name));
}

inline std::string hex(const Bytes& bytes, bool upper = false) {
    static constexpr char kLower[] = "0123456789abcdef", kUpper[] = "0123456789ABCDEF";
    const char* digits = upper ? kUpper : kLower;
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// The fields of the given keys, in order; a missing one reads "missing <key>".
inline std::vector<std::string> pick_fields(const std::map<std::string, std::string>& fields,
                                            const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const auto& key : keys) out.push_back(fields.count(key) ? fields.at(key) : "missing " + key);
    return out;
}

// The container's digests of the given ids, upper-case hex, or none on failure.
inline std::vector<std::string> container_digests(Tarvex::LibTrust::ISigned& container,
                                                  const std::set<std::uint32_t>& ids) {
    Tarvex::LibTrust::HashBank bank(ids);
    std::vector<Tarvex::LibTrust::HashResult> results;
    if (!Tarvex::LibTrust::HashContainer(bank, container, results)) return {};
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(hex(r.digest, true));
    return out;
}

// Index of the first occurrence of needle in haystack, or npos.
inline std::size_t find_bytes(const Bytes& haystack, const Bytes& needle) {
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    return it == haystack.end() ? std::string::npos : static_cast<std::size_t>(it - haystack.begin());
}

}  // namespace authenticode_test
