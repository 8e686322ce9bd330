// What the JSON builder and parser share inside the library: the UTF-16 document type
// and the steps both take. Not a public header (RapidJSON stays out of those).
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace Orvik::json {

using Encoding = rapidjson::UTF16<char16_t>;
using Document = rapidjson::GenericDocument<Encoding>;
using Value = rapidjson::GenericValue<Encoding>;
using Allocator = Document::AllocatorType;

// Deepest nesting of arrays and objects a text may have. Payloads come from other
// processes; the parser and the writer recurse, so the depth must not be theirs to pick.
inline constexpr std::size_t kMaxDepth = 128;

// The text up to its first NUL.
std::u16string_view until_nul(std::u16string_view text);
std::u16string_view until_nul(const char16_t* text);

// Whether the text's arrays and objects nest at most kMaxDepth deep (strings skipped).
bool within_depth(std::u16string_view text);

// Parses strict JSON (one root value, whitespace around it, nothing else) up to the
// text's first NUL into `out`, deeper texts refused. `out` changes only on success.
bool parse(std::u16string_view text, Document& out);

// Compact JSON text of a value.
std::u16string write(const Value& value);

// The first member of an object with exactly this name; null when none.
Value* find_member(Value& object, std::u16string_view name);
const Value* find_member(const Value& object, std::u16string_view name);

// Replace-or-add: a member of the name is removed (the last member moving into its
// place), then (name, value) is appended. `value` is moved from.
void set_member(Value& object, std::u16string_view name, Value& value, Allocator& alloc);

// A string value copied into the document.
Value string_value(std::u16string_view text, Allocator& alloc);

// The string a value holds, with its full length.
std::u16string string_of(const Value& v);

}  // namespace Orvik::json
