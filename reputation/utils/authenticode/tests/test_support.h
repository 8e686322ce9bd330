// Helpers shared by the Authenticode tests: readers over bytes, the build's fixtures.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reputation/utils/authenticode/der_reader.h"
#include "reputation/utils/authenticode/file_view.h"

namespace authenticode_test {

using Bytes = std::vector<std::uint8_t>;

inline Tarvex::LibTrust::DERReader reader_over(const Bytes& bytes) {
    return Tarvex::LibTrust::DERReader(std::make_shared<Tarvex::LibTrust::VectorFile>(bytes));
}

inline std::string fixture_path(const std::string& name) {
    return std::string(AUTHENTICODE_FIXTURES) + "/" + name;
}

inline Bytes read_fixture(const std::string& name) {
    std::ifstream in(fixture_path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// key=value lines that the fixture script wrote from the openssl tool's output.
inline std::map<std::string, std::string> read_fields(const std::string& name) {
    std::ifstream in(fixture_path(name));
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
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

// Index of the first occurrence of needle in haystack, or npos.
inline std::size_t find_bytes(const Bytes& haystack, const Bytes& needle) {
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    return it == haystack.end() ? std::string::npos : static_cast<std::size_t>(it - haystack.begin());
}

}  // namespace authenticode_test
