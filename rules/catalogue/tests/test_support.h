// What the family's test files share.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rules/framework/globals.h"

namespace catalogue_test {

// Bytes of a text of hexadecimal digit pairs.
inline std::vector<std::uint8_t> HexBytes(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// The trusted key list as shipped (the content's initialisation reads it from its resource).
inline void UseKeyList() {
    std::ifstream in(RVN_KEY_LIST_FILE, std::ios::binary);
    const std::string list{std::istreambuf_iterator<char>(in), {}};
    auto& g = rvn_content::Globals();
    g.keyList = std::make_unique<char[]>(list.size() + 1);
    std::memcpy(g.keyList.get(), list.data(), list.size());
    g.keyList[list.size()] = 0;
    g.keyListSize = list.size();
}

}  // namespace catalogue_test
