// The host's 64-byte settings block and the typed getters on its settings bag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reputation/engine/values.h"

namespace Rvn {

struct SettingsBlock {
    std::uint64_t size;
    std::uint32_t product_id;
    std::uint32_t pad0;
    const char16_t* client_name;
    const char16_t* client_version;
    const std::uint32_t* scanner_ids;
    std::uint32_t scanner_id_count;
    std::uint32_t pad1;
    IAttributeBag* settings;      // may be null
    IAttributeBag* module_paths;  // may be null: 1 rules content, 2 communicator, 3 enterprise client
};
static_assert(sizeof(SettingsBlock) == 64);
static_assert(offsetof(SettingsBlock, product_id) == 8);
static_assert(offsetof(SettingsBlock, client_name) == 16);
static_assert(offsetof(SettingsBlock, client_version) == 24);
static_assert(offsetof(SettingsBlock, scanner_ids) == 32);
static_assert(offsetof(SettingsBlock, scanner_id_count) == 40);
static_assert(offsetof(SettingsBlock, settings) == 48);
static_assert(offsetof(SettingsBlock, module_paths) == 56);

// Getters: a null bag, a missing attribute and one without a value give the default; an
// attribute of another type throws the type-check error.
bool has_setting(IAttributeBag* bag, std::uint32_t key);
bool get_setting_flag(IAttributeBag* bag, std::uint32_t key, bool fallback = false);
std::int32_t get_setting_int(IAttributeBag* bag, std::uint32_t key, std::int32_t fallback = 0);
std::int64_t get_setting_int64(IAttributeBag* bag, std::uint32_t key);
std::string get_setting_string(IAttributeBag* bag, std::uint32_t key, const char* fallback = "");
std::u16string get_setting_wstring(IAttributeBag* bag, std::uint32_t key, const char16_t* fallback = u"");
bool is_setting_text_empty(IAttributeBag* bag, std::uint32_t key);
// An INT32 list; false (list untouched) when missing or without a value.
bool get_setting_int_list(IAttributeBag* bag, std::uint32_t key, std::vector<std::int32_t>& list);

// Where the readers' diagnostics go: level (2 error, 3 warning, 4 information, 5 verbose)
// and a text that never holds a configuration text or a credential. Null drops them.
using ConfigTraceSink = void (*)(unsigned level, const char* text);
void set_config_trace_sink(ConfigTraceSink sink);
void config_trace(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Rvn
