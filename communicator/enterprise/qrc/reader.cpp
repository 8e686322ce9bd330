/*
 * Turns the JSON text of a server reply into plain structs, and attribute structs back into JSON
 * text. Each of the four public readers parses the body, takes the code, and stops there with
 * success when the code is not 0; the status reader has nothing further to read. Otherwise the
 * remaining members go through helpers that check type and range before storing. No state is
 * shared between calls. A false result comes with a reason, and the output may then be half
 * filled, so callers should drop it.
 */
#include "communicator/enterprise/qrc/reader.h"

#include <json/json.h>

#include <exception>
#include <limits>
#include <memory>

namespace qrc {
namespace {

// Returns false so that a check can set its reason and leave in one statement. On success the
// error string is left as the caller passed it.
bool Fail(std::string& error, const char* why) {
    error = why;
    return false;
}

// The size is checked before jsoncpp builds a tree, which caps the memory a reply can cost. The
// object check at the end matters to the callers, which look members up by key; jsoncpp treats
// that as an error on a string, number or array.
bool Parse(std::string_view body, Json::Value& root, std::string& error) {
    if (body.size() > kMaxAnswerBytes) return Fail(error, "answer too large");
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = 32;
    // Without this a repeated key would silently replace the earlier one; the next setting refuses
    // text after the closing brace.
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string why;
    try {
        if (!reader->parse(body.data(), body.data() + body.size(), &root, &why)) return Fail(error, "not JSON");
    } catch (const std::exception&) {
        return Fail(error, "not JSON (too deep)");  // the nesting limit throws
    }
    if (!root.isObject()) return Fail(error, "answer is not an object");
    return true;
}

// A missing member reads as null and so fails like a wrong type. `out` is already written when the
// value exceeds `max`, so it must not be used after a false return.
bool Unsigned(const Json::Value& v, std::uint64_t max, std::uint64_t& out) {
    if (!v.isUInt64()) return false;
    out = v.asUInt64();
    return out <= max;
}

// The limit makes the narrowing cast lossless: 4294967295 passes, 4294967296 and -1 are refused.
bool Code(const Json::Value& root, std::uint32_t& code, std::string& error) {
    std::uint64_t c = 0;
    if (!Unsigned(root["code"], std::numeric_limits<std::uint32_t>::max(), c)) return Fail(error, "no code");
    code = static_cast<std::uint32_t>(c);
    return true;
}

// Two digits make one byte, so "00FFa0" becomes 00 FF A0. Odd lengths, foreign characters and
// results above 65535 bytes are refused; empty text gives an empty buffer. On a bad digit `bytes`
// keeps what was decoded before it.
bool Hex(const std::string& text, std::string& bytes) {
    if (text.size() % 2 || text.size() / 2 > kMaxPayloadBytes) return false;
    bytes.clear();
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

// Expects a fresh `a`, because list items are appended to what is there. The declared type decides
// which field gets the value: number, text or list.
bool ReadAttribute(const Json::Value& v, Attribute& a) {
    if (!v.isObject()) return false;
    std::uint64_t id = 0, type = 0;
    if (!Unsigned(v["id"], std::numeric_limits<std::uint32_t>::max(), id)) return false;
    if (!Unsigned(v["type"], 9, type)) return false;
    a.id = static_cast<std::uint32_t>(id);
    a.type = static_cast<std::uint8_t>(type);
    const Json::Value& value = v["value"];
    switch (a.type) {
        case 2:
            if (!value.isInt()) return false;
            // Going through 32 bits leaves the upper half of `number` zero: -5 is stored as
            // 4294967291, not as a 64-bit negative. Type 3 below uses all 64 bits.
            a.number = static_cast<std::uint32_t>(value.asInt());
            return true;
        case 3:
            if (!value.isInt64()) return false;
            a.number = static_cast<std::uint64_t>(value.asInt64());
            return true;
        case 4:
            if (!value.isUInt()) return false;
            a.number = value.asUInt();
            return true;
        case 5:
            if (!value.isUInt64()) return false;
            a.number = value.asUInt64();
            return true;
        case 6:
        case 7:
            if (!value.isString()) return false;
            // The limit is 32766 UTF-8 bytes: with a terminator that is at most 32767 wide
            // characters, or 65534 bytes, and UTF-16 never needs more units than UTF-8 has bytes.
            // An embedded zero is refused because it would end the text early for a reader that
            // stops at the terminator.
            a.text = value.asString();
            // With its terminator (two bytes a character for wide text) it must fit a payload.
            return a.text.size() < kMaxPayloadBytes / 2 && a.text.find('\0') == std::string::npos;
        case 8:
            return value.isString() && Hex(value.asString(), a.text);
        case 9:
            // Four bytes an item, so at most 16383 items (65532 bytes) fit a payload.
            if (!value.isArray() || value.size() > kMaxPayloadBytes / 4) return false;
            for (const Json::Value& e : value) {
                if (!e.isInt()) return false;
                a.list.push_back(e.asInt());
            }
            return true;
        default:
            return false;  // types 0 and 1 carry no value on the wire
    }
}

// `required` decides what an absent or null list means: an empty result or a refusal. One bad
// entry refuses the whole list. Order and repeated ids are kept as sent.
bool ReadAttributes(const Json::Value& v, std::vector<Attribute>& out, bool required) {
    if (v.isNull() && !required) return true;
    if (!v.isArray() || v.size() > kMaxAttributes) return false;
    // Reserving is bounded, since the count was checked just above.
    out.reserve(v.size());
    for (const Json::Value& e : v) {
        Attribute a;
        if (!ReadAttribute(e, a)) return false;
        out.push_back(std::move(a));
    }
    return true;
}

// The object itself must be present, but both of its members may be absent, so {} gives an empty
// object.
bool ReadObject(const Json::Value& v, Object& out) {
    if (!v.isObject()) return false;
    const Json::Value& fields = v["fields"];
    if (!fields.isNull()) {
        if (!fields.isObject() || fields.size() > kMaxAttributes) return false;
        for (const std::string& name : fields.getMemberNames()) {
            const Json::Value& f = fields[name];
            if (!f.isString()) return false;
            out.fields[name] = f.asString();
        }
    }
    return ReadAttributes(v["attributes"], out.attributes, false);
}

}  // namespace

bool ReadLookupAnswer(std::string_view body, LookupAnswer& out, std::string& error) {
    Json::Value root;
    if (!Parse(body, root, error) || !Code(root, out.code, error)) return false;
    // A true return means the reply was readable, not that the server had an answer; callers must
    // look at `code` too.
    if (out.code != 0) return true;
    if (!ReadAttributes(root["attributes"], out.attributes, true)) return Fail(error, "bad attributes");
    return true;
}

bool ReadStatusAnswer(std::string_view body, StatusAnswer& out, std::string& error) {
    Json::Value root;
    return Parse(body, root, error) && Code(root, out.code, error);
}

// `seq` is mandatory with code 0, while absent changes mean an empty poll.
bool ReadPollAnswer(std::string_view body, PollAnswer& out, std::string& error) {
    Json::Value root;
    if (!Parse(body, root, error) || !Code(root, out.code, error)) return false;
    if (out.code != 0) return true;
    if (!Unsigned(root["seq"], std::numeric_limits<std::uint64_t>::max(), out.seq)) return Fail(error, "no seq");
    const Json::Value& changes = root["changes"];
    if (changes.isNull()) return true;
    if (!changes.isArray() || changes.size() > kMaxChanges) return Fail(error, "bad changes");
    for (const Json::Value& c : changes) {
        Change change;
        std::uint64_t kind = 0;
        if (!c.isObject() || !Unsigned(c["kind"], std::numeric_limits<std::uint32_t>::max(), kind))
            return Fail(error, "bad change");
        change.kind = static_cast<std::uint32_t>(kind);
        // All three objects must be there, even if empty; a change lacking one refuses the entire
        // reply.
        if (!ReadObject(c["object"], change.changed) || !ReadObject(c["first"], change.first) ||
            !ReadObject(c["second"], change.second))
            return Fail(error, "bad change object");
        out.changes.push_back(std::move(change));
    }
    return true;
}

bool ReadChangesAnswer(std::string_view body, ChangesAnswer& out, std::string& error) {
    Json::Value root;
    if (!Parse(body, root, error) || !Code(root, out.code, error)) return false;
    if (out.code != 0) return true;
    if (!Unsigned(root["time"], std::numeric_limits<std::uint64_t>::max(), out.time)) return Fail(error, "no time");
    const Json::Value& more = root["more"];
    if (!more.isNull() && !more.isBool()) return Fail(error, "bad more");
    // An absent flag counts as false, so paging ends there.
    out.more = more.isBool() && more.asBool();
    const Json::Value& cursor = root["cursor"];
    if (!cursor.isNull()) {
        if (!cursor.isString() || cursor.asString().size() > 1024) return Fail(error, "bad cursor");
        out.cursor = cursor.asString();
    }
    if (!ReadAttributes(root["files"], out.files, false) || !ReadAttributes(root["certificates"], out.certificates, false))
        return Fail(error, "bad changes");
    if (out.files.size() + out.certificates.size() > kMaxChanges) return Fail(error, "too many changes");
    return true;
}

// The inverse of ReadAttribute, using the same type numbers. It does not apply the reader's size
// limits.
std::string WriteAttributes(const std::vector<Attribute>& attributes) {
    static const char kDigits[] = "0123456789abcdef";
    // Created as an array so that an empty input is written as [] and not as null.
    Json::Value array(Json::arrayValue);
    for (const Attribute& a : attributes) {
        Json::Value v(Json::objectValue);
        v["id"] = a.id;
        v["type"] = a.type;
        switch (a.type) {
            // Undoes the reader's widening: 4294967291 becomes -5 again, which the reader's signed
            // check accepts.
            case 2: v["value"] = static_cast<std::int32_t>(static_cast<std::uint32_t>(a.number)); break;
            case 3: v["value"] = static_cast<Json::Int64>(a.number); break;
            case 4: v["value"] = static_cast<std::uint32_t>(a.number); break;
            case 5: v["value"] = static_cast<Json::UInt64>(a.number); break;
            case 6:
            case 7: v["value"] = a.text; break;
            case 8: {
                std::string hex;
                // Unsigned, so that bytes from 0x80 up give an index of 0 to 15: 0xA0 becomes
                // "a0".
                for (unsigned char c : a.text) {
                    hex.push_back(kDigits[c >> 4]);
                    hex.push_back(kDigits[c & 15]);
                }
                v["value"] = hex;
                break;
            }
            case 9: {
                Json::Value list(Json::arrayValue);
                for (std::int32_t e : a.list) list.append(e);
                v["value"] = list;
                break;
            }
            // Continues the outer loop, so an attribute of another type is left out altogether
            // instead of being written without a value.
            default: continue;
        }
        array.append(v);
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, array);
}

}  // namespace qrc
