/*
 * Reads typed values from the host's settings bag and passes formatted diagnostics to one
 * process-wide sink. The getters share find_value, which folds a null bag, a missing attribute and
 * an empty one into null, so a getter only has to choose its own default.
 */
#include "reputation/engine/config/settings.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace Rvn {
namespace {

std::atomic<ConfigTraceSink> g_sink{nullptr};

// The attribute when it holds a value.
IAttribute* find_value(IAttributeBag* bag, std::uint32_t key) {
    if (!bag) return nullptr;
    IAttribute* attribute = bag->FindAttribute(key);
    return attribute && !attribute->IsEmpty() ? attribute : nullptr;
}

}  // namespace

bool has_setting(IAttributeBag* bag, std::uint32_t key) { return find_value(bag, key) != nullptr; }

bool get_setting_flag(IAttributeBag* bag, std::uint32_t key, bool fallback) {
    IAttribute* a = find_value(bag, key);
    return a ? a->GetInt32() != 0 : fallback;
}

std::int32_t get_setting_int(IAttributeBag* bag, std::uint32_t key, std::int32_t fallback) {
    IAttribute* a = find_value(bag, key);
    return a ? a->GetInt32() : fallback;
}

std::int64_t get_setting_int64(IAttributeBag* bag, std::uint32_t key) {
    IAttribute* a = find_value(bag, key);
    // A stored -1 cannot be told from a missing setting.
    return a ? a->GetInt64() : -1;
}

std::string get_setting_string(IAttributeBag* bag, std::uint32_t key, const char* fallback) {
    IAttribute* a = find_value(bag, key);
    if (!a) return fallback;
    const char* text = a->GetString();
    // The fallback is for missing attributes only; one that is present but hands out null text
    // gives an empty string.
    return text ? text : "";
}

std::u16string get_setting_wstring(IAttributeBag* bag, std::uint32_t key, const char16_t* fallback) {
    IAttribute* a = find_value(bag, key);
    if (!a) return fallback;
    const char16_t* text = a->GetWString();
    return text ? text : u"";
}

bool is_setting_text_empty(IAttributeBag* bag, std::uint32_t key) {
    IAttribute* a = find_value(bag, key);
    if (!a) return true;
    const char16_t* text = a->GetWString();
    return !text || !*text;
}

bool get_setting_int_list(IAttributeBag* bag, std::uint32_t key, std::vector<std::int32_t>& list) {
    IAttribute* a = find_value(bag, key);
    if (!a) return false;
    const std::int32_t* values = a->GetInt32List();
    const std::uint64_t n = a->GetCount();
    // With null values both ends of the range are null, so the list is emptied and the result is
    // still true.
    list.assign(values, values ? values + n : values);
    return true;
}

void set_config_trace_sink(ConfigTraceSink sink) { g_sink.store(sink); }

void config_trace(unsigned level, const char* format, ...) {
    // Loaded once, so the pointer tested is the one called even if another thread changes the sink
    // meanwhile.
    ConfigTraceSink sink = g_sink.load();
    if (!sink) return;
    // Longer messages are cut to 511 characters and the terminator.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    sink(level, text);
}

}  // namespace Rvn
