// host::log's lines, as "component: message", while the object lives (the sink before it
// comes back after). Header only: a test that uses it links host_log already.
#pragma once

#include <string>
#include <vector>

#include "host/log/log.h"

namespace halvo::testing {

struct HostLogLines {
    std::vector<std::string> lines;
    host::log::Sink old;
    HostLogLines() {
        old = host::log::set_sink([this](host::log::Level, std::string_view c, std::string_view m) {
            lines.push_back(std::string(c) + ": " + std::string(m));
        });
    }
    ~HostLogLines() { host::log::set_sink(std::move(old)); }
    HostLogLines(const HostLogLines&) = delete;
    HostLogLines& operator=(const HostLogLines&) = delete;
    // Whether a line holds both texts.
    bool has(const std::string& a, const std::string& b = "") const {
        for (const auto& l : lines)
            if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
        return false;
    }
};

}  // namespace halvo::testing
