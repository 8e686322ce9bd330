// Traces of the reputation objects: category 0x20 of the module's trace, each message with
// the object's kind and name (an empty name written "<NULL>").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "host/text/utf.h"
#include "reputation/interfaces/module_trace.h"

namespace Rvn {

inline constexpr unsigned long kObjectTraceCategory = 0x20;

inline bool object_trace_on(unsigned char level) { return rvn_provider::trace_enabled(kObjectTraceCategory, level); }

template <class... Args>
void object_trace(unsigned char level, const char* format, std::uint64_t kind, const std::u16string& name,
                  Args... args) {
    if (!object_trace_on(level)) return;
    char what[160];
    if constexpr (sizeof...(Args) == 0)
        std::snprintf(what, sizeof what, "%s", format);
    else
        std::snprintf(what, sizeof what, format, args...);
    std::string text = name.empty() ? std::string("<NULL>") : host::text::to_utf8(name);
    rvn_provider::trace_category(kObjectTraceCategory, level, "%s: kind %llu name %s", what,
                                 static_cast<unsigned long long>(kind), text.c_str());
}

}  // namespace Rvn
