// The reader of the task records' protected values: any stored bytes give a number, a
// text within its limit, or a refusal with a reason, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/platform/scheduler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    host::platform::StoredValue v{REG_BINARY, std::string(reinterpret_cast<const char*>(data), size)};
    std::string why;
    if (!host::platform::protected_number(v, why) && why.empty()) __builtin_trap();
    why.clear();
    auto text = host::platform::protected_text(v, why);
    if (text ? text->size() >= 1040 : why.empty()) __builtin_trap();
    // A whole record whose every value holds these bytes.
    why.clear();
    auto task = host::platform::parse_task(u"fuzz", [&](std::u16string_view) { return v; }, why);
    if (!task && why.empty()) __builtin_trap();
    return 0;
}
