// The module's trace: written through the provider's first control when it is enabled at
// `level` or above and (for a category call, with a non-zero flag) for that category. The
// libraries linked into the provider library call it; the provider defines it (trace.cpp).
#pragma once

namespace rvn_provider {

// The configuration block's cloud settings are never written.
void trace(unsigned char level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Whether a message of that category and level would be written (to skip building its
// arguments).
bool trace_enabled(unsigned long flag, unsigned char level);
void trace_category(unsigned long flag, unsigned char level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A text written whole (the formatting calls keep 511 bytes): the rules host's lines,
// whose content's own may be 2047 characters.
void trace_text(unsigned char level, const char* text);

}  // namespace rvn_provider
