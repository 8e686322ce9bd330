// The content's own disk log: set up from the product's registry key at initialisation,
// written by ContentLogPrintf (the rules reach it through RuleLog).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/text/format.h"

namespace SimpleLogger {
class DiskLogger;
}

namespace rvn_content {

// Where a product keeps its key and log; empty key: no disk log for that product.
struct ContentLogLocation {
    std::u16string key;      // under HKEY_LOCAL_MACHINE
    std::u16string folders;  // below the common application data folder, "\\"-separated, ends with "\\"
    std::u16string file;
};
ContentLogLocation ContentLogLocationFor(std::uint32_t product_id);

// Reads "ContentLogLevel" and, when set, creates the disk logger (null: no disk log).
std::shared_ptr<SimpleLogger::DiskLogger> SetUpContentLog();

// The disk logger was taken off the log (Shutdown).
void ContentLogDetached();

// True when a line of this level would be written to the disk log.
bool ContentLogWanted(std::uint32_t level);
// Formats (host/text's formatter, at most 2047 characters) and commits one line.
void ContentLogWrite(std::uint32_t level, const char16_t* format, const host::text::FormatArg* args,
                     std::size_t count);

template <class... Args>
void ContentLogPrintf(std::uint32_t level, const char16_t* format, const Args&... args) {
    if (!ContentLogWanted(level)) return;
    const auto packed = host::text::make_format_args(args...);
    ContentLogWrite(level, format, packed.data(), packed.size());
}

}  // namespace rvn_content
