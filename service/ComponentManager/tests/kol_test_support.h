// Log capture for the component framework's tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "service/ComponentManager/kol_log.h"

namespace kol_test_support {

struct LogLine {
    DWORD level;
    std::u16string text;
};

class LogCapture {
public:
    LogCapture() {
        halvo::kol_log::set_sink([this](DWORD level, std::u16string_view text) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, std::u16string(text)});
        });
    }
    ~LogCapture() { halvo::kol_log::set_sink(nullptr); }
    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    int count(DWORD level, std::u16string_view text) {
        int n = 0;
        for (auto& l : lines())
            if (l.level == level && l.text == text) ++n;
        return n;
    }
    int count_level(DWORD level) {
        int n = 0;
        for (auto& l : lines()) n += l.level == level;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace kol_test_support
