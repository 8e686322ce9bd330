/*
 * Turns attribute values into request text and reads the cloud's answers back into numbers. Image
 * picks a conversion by value type and mode, and stores the result through the inherited Assign or
 * FormatArgs. BuildRequestStatistics writes the counters as JSON and then resets them.
 * ParseRegionPrevalence pairs tokens into codes and hexadecimal counts, which
 * RegionPrevalence::Get looks up through the same kRegionCodes table. Unusable input generally
 * yields empty text, zero or null rather than an error.
 */
#include "communicator/records/value_helpers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>

#include "host/text/utf.h"
#include "reputation/provider/base/file_type.h"
#include "reputation/storage/files/rvn_util.h"

namespace Rvn {

namespace {

std::string Base64Of(const std::uint8_t* bytes, std::uint32_t n) {
    if (n == 0) return std::string();
    // Four characters per started group of three bytes, plus the NUL that resize cuts off again: 4
    // bytes need 9, leaving 8.
    const std::uint32_t size = (n + 2) / 3 * 4 + 1;
    std::string text(size, '\0');
    if (RvnUtil::base64_encode(bytes, n, text.data(), size) == 0xFFFFFFFFu) return std::string();
    text.resize(size - 1);
    return text;
}

std::string HexOf(const std::uint8_t* bytes, std::uint32_t n) {
    if (n == 0) return std::string();
    std::string text(2 * n + 1, '\0');
    if (bytes_to_hex(bytes, n, text.data(), 2 * n + 1) == 0xFFFFFFFFu) return std::string();
    text.resize(2 * n);
    return text;
}

// Wide text up to its first NUL as UTF-8; false when it cannot be converted.
bool Utf8Of(const RvnComplexItem& v, std::string& out) {
    const auto* w = static_cast<const char16_t*>(v.payload_bytes());
    if (!w) {
        out.clear();
        return true;
    }
    // length counts bytes, so 7 bytes allow at most three units, and the text need not end in a
    // NUL.
    std::size_t n = 0;
    while (n < v.length / 2 && w[n]) ++n;
    return host::text::to_utf8_strict(std::u16string_view(w, n), out);
}

// The view points into the item's payload, so it must not outlive it; strnlen stops at length when
// no NUL comes first.
std::string_view NarrowOf(const RvnComplexItem& v) {
    const auto* c = static_cast<const char*>(v.payload_bytes());
    if (!c) return {};
    return std::string_view(c, strnlen(c, v.length));
}

std::int32_t Rounded(double x) {
    const double r = std::round(x);  // halves away from zero
    // Written negated so that NaN, for which >= is false, also becomes the minimum. Both bounds
    // are applied before the cast, which is undefined for values out of range.
    if (!(r >= std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (r > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

}  // namespace

Image::Image(const RvnComplexItem& value, std::int32_t mode) {
    try {
        if (!value.has_value) return;
        std::string text;
        const auto* bytes = static_cast<const std::uint8_t*>(value.payload_bytes());
        switch (value.type) {
            case 1:
            case ATTR_TYPE_BUFFER:
                // Bytes have no plain form, so modes 0 and 1 both give base64. A null payload
                // counts as zero bytes.
                text = mode == 2 ? HexOf(bytes, bytes ? value.length : 0) : Base64Of(bytes, bytes ? value.length : 0);
                break;
            case ATTR_TYPE_UINT32:
                // FormatArgs stores the text itself, hence the return past Assign: 255 becomes ff
                // in mode 2, otherwise 255.
                FormatArgs(mode == 2 ? "%x" : "%u", static_cast<std::uint32_t>(value.scalar));
                return;
            case ATTR_TYPE_UINT64:
                FormatArgs(mode == 2 ? "%llx" : "%I64u", static_cast<std::uint64_t>(value.scalar));
                return;
            case ATTR_TYPE_WSTRING: {
                std::string utf8;
                if (!Utf8Of(value, utf8)) return;
                text = mode == 1 ? Base64Of(reinterpret_cast<const std::uint8_t*>(utf8.data()),
                                            static_cast<std::uint32_t>(utf8.size()))
                                 : utf8;
                break;
            }
            case ATTR_TYPE_CSTRING: {
                const std::string_view n = NarrowOf(value);
                text = mode == 1 ? Base64Of(reinterpret_cast<const std::uint8_t*>(n.data()),
                                            static_cast<std::uint32_t>(n.size()))
                                 : std::string(n);
                break;
            }
            default: return;
        }
        Assign(text.data(), static_cast<std::uint32_t>(text.size()));
    } catch (...) {
        // An unusable value gives the empty text.
        length_ = 0;
        if (buffer_) buffer_[0] = 0;
    }
}

std::string BuildRequestStatistics(LookupStatistics& statistics) {
    return BuildRequestStatistics(statistics, static_cast<std::int64_t>(std::time(nullptr)));
}

std::string BuildRequestStatistics(LookupStatistics& s, std::int64_t now) {
    // Seven numbers: count, bytes, failures, then minimum, maximum, mean and variance rounded to
    // integers, so a mean of 2.5 is sent as 3.
    auto series = [](const RunningStat& times, std::int64_t bytes, std::int64_t failures) {
        std::string a = "[" + std::to_string(times.Count()) + "," + std::to_string(static_cast<std::uint64_t>(bytes)) +
                        "," + std::to_string(static_cast<std::uint64_t>(failures));
        for (double v : {times.Minimum(), times.Maximum(), times.Mean(), times.Variance()})
            a += "," + std::to_string(Rounded(v));
        return a + "]";
    };
    const std::uint32_t interval = static_cast<std::uint32_t>(now - s.start.load());
    std::string json = "{\"int\":" + std::to_string(interval) +
                       ",\"req\":" + series(s.request_times, s.request_bytes.load(), s.request_failures.load()) +
                       ",\"ssl\":" + series(s.secure_times, s.secure_bytes.load(), s.secure_failures.load()) + "}";
    // Comes after the text is built, as it discards what was reported, and gets the same time the
    // interval was measured to.
    s.Reset(now);
    return json;
}

// Codes match exactly; 29, for one, gives 0 with no flags, whereas code 0 gives 0 with flag 16.
// Codes -110 and -50 share 85 and differ by flag 1 alone. A null flags pointer is accepted.
std::uint16_t MapCertificateReputationCode(std::int8_t code, std::uint32_t* flags) {
    std::uint16_t reputation = 0;
    std::uint32_t f = 0;
    switch (code) {
        case -127: reputation = 99; break;
        case -110: reputation = 85; break;
        case -50: reputation = 85; f = 1; break;
        case -20: reputation = 70; break;
        case 0: f = 16; break;
        case 30: reputation = 50; break;
        case 90:
        case 100: reputation = 30; break;
        case 110:
        case 120: reputation = 15; break;
        case 121: reputation = 15; f = 2; break;
        case 126: reputation = 1; f = 4; break;
        case 127: reputation = 1; f = 8; break;
        default: break;
    }
    if (flags) *flags = f;
    return reputation;
}

// A code's position here is its index in RegionPrevalence::counts.
const char* const kRegionCodes[kRegionCount] = {"EEU", "OTH", "SEU", "SEA", "NEU", "OCE", "SAF", "SAS",
                                                "WAS", "EAF", "MAF", "CAS", "WEU", "EAS", "CAW", "SAW",
                                                "NAF", "WAF", "NAW", "CAM", "NAM", "SAM"};

// Case matters here, unlike in the parser: "eeu" gives 0, just as an unknown code does. The code
// must not be null.
std::uint32_t RegionPrevalence::Get(const char* code) const {
    for (std::size_t i = 0; i < kRegionCount; ++i)
        if (std::strcmp(kRegionCodes[i], code) == 0) return counts[i];
    return 0;
}

namespace {

// The next token between the separators ':' and ';' (empty tokens skipped).
bool NextToken(std::string_view text, std::size_t& at, std::string_view& token) {
    while (at < text.size() && (text[at] == ':' || text[at] == ';')) ++at;
    if (at >= text.size()) return false;
    const std::size_t start = at;
    while (at < text.size() && text[at] != ':' && text[at] != ';') ++at;
    token = text.substr(start, at - start);
    return true;
}

// Leading hexadecimal digits as a signed 32-bit number; none or an overflow: 0.
std::uint32_t HexValue(std::string_view token) {
    std::size_t i = 0;
    while (i < token.size() && (token[i] == ' ' || token[i] == '\t')) ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    if (i + 1 < token.size() && token[i] == '0' && (token[i + 1] == 'x' || token[i + 1] == 'X')) i += 2;
    std::int64_t v = 0;
    for (; i < token.size(); ++i) {
        const char c = token[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        v = v * 16 + d;
        // Checked at each digit so that v cannot overflow however long the token is. 0x80000000
        // passes here because -80000000 is valid; without the sign the last check turns it into 0.
        if (v > 0x80000000ll) return 0;
    }
    if (negative) v = -v;
    if (v > 0x7FFFFFFFll || v < -0x80000000ll) return 0;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
}

}  // namespace

// Zeroes the record first, so null text or missing regions read as 0. Counts stored before an
// unknown code stay, a repeated code keeps its last value, and a final code without a value is
// dropped. "EEU:1a;oth:FF" stores 26 at index 0 and 255 at index 1.
void ParseRegionPrevalence(const char* text, RegionPrevalence* record) {
    if (!record) return;
    record->counts.fill(0);
    if (!text) return;
    const std::string_view t(text);
    std::size_t at = 0;
    std::string_view code, value;
    while (NextToken(t, at, code) && NextToken(t, at, value)) {
        std::size_t match = kRegionCount;
        for (std::size_t i = 0; i < kRegionCount && code.size() == 3; ++i) {
            bool same = true;
            for (std::size_t k = 0; k < 3; ++k) {
                char c = code[k];
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                same = same && c == kRegionCodes[i][k];
            }
            if (same) {
                match = i;
                break;
            }
        }
        if (match == kRegionCount) return;  // an unknown code ends the parsing
        record->counts[match] = HexValue(value);
    }
}

const char16_t* FindTextAttribute(std::uint32_t id, const RvnItem* entries, std::uint64_t count) {
    for (std::uint64_t i = 0; entries && i < count; ++i) {
        const RvnComplexItem& v = entries[i].value;
        // An entry with the id but another type is passed over, and the search goes on. The result
        // is the entry's payload pointer itself, not a copy, so it lives no longer than that
        // payload.
        if (entries[i].id == id && v.has_value && v.type == ATTR_TYPE_WSTRING)
            return static_cast<const char16_t*>(v.payload);
    }
    return nullptr;
}

const std::uint8_t* FindHash20Attribute(std::uint32_t id, const RvnItem* entries, std::uint64_t count) {
    for (std::uint64_t i = 0; entries && i < count; ++i) {
        const RvnComplexItem& v = entries[i].value;
        // Both byte types are accepted, but only at exactly 20 bytes, so callers can read the
        // whole hash without being given a length.
        if (entries[i].id == id && v.has_value && v.length == 20 && (v.type == ATTR_TYPE_BUFFER || v.type == 1))
            return static_cast<const std::uint8_t*>(v.payload);
    }
    return nullptr;
}

}  // namespace Rvn
