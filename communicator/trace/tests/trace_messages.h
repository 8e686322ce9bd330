// The message events a trace session of the communicator's tests has recorded.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "host/trace/ring.h"
#include "host/trace/session.h"

namespace communicator_tests {

inline std::vector<host::trace::Event> trace_messages(const std::filesystem::path& dir, std::string_view session) {
    auto ring = host::trace::read_ring(host::trace::ring_path(dir, session), nullptr);
    std::vector<host::trace::Event> out;
    if (ring)
        for (auto& e : ring->events)
            if (e.kind == host::trace::RecordKind::Message) out.push_back(e);
    return out;
}

}  // namespace communicator_tests
