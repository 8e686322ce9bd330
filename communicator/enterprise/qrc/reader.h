// Qrc's reader of the server's JSON answers (the protocol is described in host/README.md).
// Answers come from the network: every reader bounds what it accepts (sizes, counts,
// nesting) and reports a bad answer as false with a reason, never by crashing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qrc {

// One attribute as the protocol carries it. Types: 2 i32, 3 i64, 4 u32, 5 u64 (number),
// 6 wide text, 7 narrow text (UTF-8 string), 8 buffer (hexadecimal string), 9 i32 list.
struct Attribute {
    std::uint32_t id = 0;
    std::uint8_t type = 0;
    std::uint64_t number = 0;        // types 2 to 5 (signed ones as their two's complement)
    std::string text;                // 6, 7: UTF-8; 8: the bytes
    std::vector<std::int32_t> list;  // 9
};

struct Object {
    std::map<std::string, std::string> fields;  // "updateTime" and kin
    std::vector<Attribute> attributes;
};

struct Change {
    std::uint32_t kind = 0;  // 1 file, 8 certificate
    Object changed, first, second;
};

// Limits of one answer.
inline constexpr std::size_t kMaxAnswerBytes = 4u << 20;
inline constexpr std::size_t kMaxAttributes = 4096;
inline constexpr std::size_t kMaxChanges = 10000;
inline constexpr std::size_t kMaxPayloadBytes = 0xFFFF;

// {"code": n, "attributes": [...]}: a lookup's answer (code 0 with attributes).
struct LookupAnswer {
    std::uint32_t code = 0;
    std::vector<Attribute> attributes;
};
// {"code": n}: a report's or a send's answer.
struct StatusAnswer {
    std::uint32_t code = 0;
};
// {"code": 0, "seq": n, "changes": [...]}: a poll's answer.
struct PollAnswer {
    std::uint32_t code = 0;
    std::uint64_t seq = 0;
    std::vector<Change> changes;
};
// {"code": 0, "time": n, "more": b, "cursor": "...", "files": [...], "certificates": [...]}
struct ChangesAnswer {
    std::uint32_t code = 0;
    std::uint64_t time = 0;
    bool more = false;
    std::string cursor;
    std::vector<Attribute> files, certificates;
};

bool ReadLookupAnswer(std::string_view body, LookupAnswer& out, std::string& error);
bool ReadStatusAnswer(std::string_view body, StatusAnswer& out, std::string& error);
bool ReadPollAnswer(std::string_view body, PollAnswer& out, std::string& error);
bool ReadChangesAnswer(std::string_view body, ChangesAnswer& out, std::string& error);

// The JSON text of attributes and of request bodies (the writer's side).
std::string WriteAttributes(const std::vector<Attribute>& attributes);

}  // namespace qrc
