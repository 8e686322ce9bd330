// Captures the lines the library hands its log sink, for one test at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vazavozer/base/log.h"

namespace vz_test {

struct captured_line {
    std::uint32_t level;
    std::uint32_t line;
    std::string file;
    std::string function;
    std::u16string text;
    bool terminated;  // the text came with its NUL
};

// The sink is a plain function pointer with no room for an object, so the lines live in statics
// that all captures share. Two captures alive together would mix their lines, and the first one
// destroyed would remove the sink.
class log_capture {
public:
    log_capture() {
        std::lock_guard lock(mutex());
        lines().clear();
        keelbase::v1::set_log_sink(&sink);
    }
    ~log_capture() { keelbase::v1::set_log_sink(nullptr); }

    // Moves the lines out, so the next call returns only what was logged since.
    std::vector<captured_line> take() {
        std::lock_guard lock(mutex());
        return std::move(lines());
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<captured_line>& lines() {
        static std::vector<captured_line> v;
        return v;
    }
    static void sink(std::uint32_t level, std::uint32_t line, const char* file, const char* function,
                     const char16_t* text, std::uint64_t length) {
        std::lock_guard lock(mutex());
        // The text is copied while the sink runs. Reading text[length] needs a readable character
        // just past the counted text.
        lines().push_back({level, line, file, function, std::u16string(text, length), text[length] == 0});
    }
};

}  // namespace vz_test
