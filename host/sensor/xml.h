// A small XML reader for sensor policies: elements, attributes, text, CDATA, comments,
// processing instructions and the five named and the numeric character references. No
// DTD processing (a DOCTYPE is skipped, entities it declares are refused), no namespaces
// (prefixes stay part of the names). Bad input gives an error with its byte offset,
// never a crash; depth and size are limited.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host::sensor::xml {

inline constexpr std::size_t kMaxDocumentBytes = 8u << 20;
inline constexpr int kMaxDepth = 64;

struct Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<Element> children;
    std::string text;  // the element's own character data, concatenated

    // The attribute's value, else the text of the first child of that name; null when neither.
    const std::string* property(std::string_view key) const;
    const std::string* attribute(std::string_view key) const;
    const Element* child(std::string_view child_name) const;
};

struct ParseResult {
    bool ok = false;
    Element root;
    std::string error;        // what went wrong
    std::size_t offset = 0;   // where (bytes from the start)
};

ParseResult parse(std::string_view document);

}  // namespace host::sensor::xml
