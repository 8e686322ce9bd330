// Reading what `halvo-bus subscribe` prints: the on-demand scan's broadcasts, for the
// end-to-end test and the benchmark of scans asked for over the bus.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/text/utf.h"
#include "platform/messaging/json_parser.h"

namespace ods_bus_listen {

// The JSON text inside halvo-bus's quoting of a line's data="...".
inline std::string data_of(const std::string& line) {
    const std::size_t at = line.find(" data=\"");
    if (at == std::string::npos) return {};
    std::string out;
    for (std::size_t i = at + 7; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        out += line[i];
    }
    return out;
}

struct Broadcast {
    std::u16string type;
    std::map<std::u16string, std::int64_t> numbers;  // "scanned", "found", "scan_messages_sent" when present
    bool ends_scan() const { return type == u"scan_finished" || type == u"scan_stopped" || type == u"scan_cancelled"; }
};

// The scan's broadcasts (messages on "core_broadcast" of type "scan_...") in the output.
inline std::vector<Broadcast> scan_broadcasts(const std::string& output) {
    std::vector<Broadcast> out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("message name=\"core_broadcast\"", 0) != 0) continue;
        Orvik::JSONParser message, payload;
        std::u16string type, inner;
        if (!message.parse(host::text::to_utf16(data_of(line))) || !message.readString(u"msg_type", type)) continue;
        if (type.rfind(u"scan_", 0) != 0) continue;
        Broadcast b{type, {}};
        if (message.getValueAsString(u"payload", inner) && payload.parse(inner))
            for (const char16_t* name : {u"scanned", u"found", u"scan_messages_sent"}) {
                std::int64_t v = 0;
                if (payload.getInt64(name, v)) b.numbers[name] = v;
            }
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace ods_bus_listen
