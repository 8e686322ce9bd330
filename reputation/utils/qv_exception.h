// The exceptions of the reputation module's string and registry helpers: plain records
// thrown by value and caught as CQvException.
#pragma once

#include <cstdint>
#include <cstring>

namespace Rvn {

struct CQvException {
    std::int32_t line = 0;
    const char* source = "";    // the helper's source name, e.g. "QvRegValue"
    const char* category = "";  // "RegKey", "RegValue", "OutOfMemory", "Internal"
    char message[256] = {};     // left empty by the helpers
    std::int32_t code = 0;      // a Win32 error code

    CQvException(std::int32_t l, const char* s, const char* c, std::int32_t e)
        : line(l), source(s), category(c), code(e) {}
};

struct CQvRegKeyException : CQvException {
    explicit CQvRegKeyException(std::int32_t e) : CQvException(21, "QvRegKey", "RegKey", e) {}
};
struct CQvRegValueException : CQvException {
    explicit CQvRegValueException(std::int32_t e) : CQvException(72, "QvRegValue", "RegValue", e) {}
};
struct CQvOutOfMemoryException : CQvException {
    CQvOutOfMemoryException(std::int32_t l, const char* s, std::int32_t e) : CQvException(l, s, "OutOfMemory", e) {}
};
struct CQvInternalException : CQvException {
    CQvInternalException(std::int32_t l, const char* s, std::int32_t e) : CQvException(l, s, "Internal", e) {}
};

}  // namespace Rvn
