// Shared inside host/platform: JSON over the bus's UTF-16 text (RapidJSON, kept out of
// the public headers) and the registry helpers the services keep their state with.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/registry/registry.h"

namespace host::platform::detail {

using JsonEncoding = rapidjson::UTF16<char16_t>;
using JsonDocument = rapidjson::GenericDocument<JsonEncoding>;
using JsonValue = rapidjson::GenericValue<JsonEncoding>;
using JsonBuffer = rapidjson::GenericStringBuffer<JsonEncoding>;
using JsonWriter = rapidjson::Writer<JsonBuffer, JsonEncoding, JsonEncoding>;

// Parses a JSON object (iteratively: nesting depth cannot exhaust the stack); false for
// anything else.
bool parse_object(std::u16string_view text, JsonDocument& doc);
// A string member, none when it is absent or not a string.
std::optional<std::u16string> string_member(const JsonValue& object, const char16_t* name);

void write_string(JsonWriter& w, std::u16string_view s);
void write_key(JsonWriter& w, const char16_t* name);
// GetSize() counts bytes.
inline std::u16string text_of(const JsonBuffer& b) { return std::u16string(b.GetString(), b.GetSize() / sizeof(char16_t)); }

// A property or definition name fit to be a registry value name.
bool usable_name(std::u16string_view name);

// A value as text: REG_SZ and REG_EXPAND_SZ as written (one terminating zero dropped),
// REG_DWORD and REG_QWORD in decimal; none for other types.
std::optional<std::u16string> value_text(DWORD type, const std::string& data);
// The value `name` of HKLM\<key> as text; none when missing or not text.
std::optional<std::u16string> read_text(const char16_t* key, std::u16string_view name);
// Every value of HKLM\<key> that reads as text, in the key's order.
std::vector<std::pair<std::u16string, std::u16string>> read_all(const char16_t* key);

}  // namespace host::platform::detail
