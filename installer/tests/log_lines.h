// The lines the installer's code logs, as "<level> <text>", while the object lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/text/utf.h"
#include "service/ComponentManager/kol_log.h"

namespace installer_tests {

struct LogLines {
    LogLines() {
        halvo::kol_log::set_sink([this](DWORD level, std::u16string_view text) {
            std::lock_guard<std::mutex> hold(lock);
            lines.push_back(std::to_string(level) + " " + host::text::to_utf8(text));
        });
    }
    ~LogLines() { halvo::kol_log::set_sink({}); }
    // A line holding the text.
    bool has(const std::string& part) {
        std::lock_guard<std::mutex> hold(lock);
        for (auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // All lines, for a failure's message.
    std::string text() {
        std::lock_guard<std::mutex> hold(lock);
        std::string all;
        for (auto& l : lines) all += l + "\n";
        return all;
    }
    std::mutex lock;
    std::vector<std::string> lines;
};

}  // namespace installer_tests
