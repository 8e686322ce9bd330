/*
 * Reads DER elements in sequence from a file view, with each reader keeping its own position.
 * EnterElement opens a child over an element: a definite length gives the child its own range and
 * moves the parent past it at once, while an indefinite length makes the child share the parent's
 * view, and the parent moves on only when the child's AtEnd finds the end octets. The typed
 * readers are built on ExpectTag, ReadLength and ReadContent, and report malformed input by
 * returning false. The digest methods depend on the range, not on the position, so they can run
 * before or after the content is read.
 */
#include "reputation/utils/authenticode/der_reader.h"
#include "host/text/hex.h"
#include "host/text/utf.h"

#include <cstdio>

#include "reputation/utils/authenticode/digest.h"

namespace Tarvex::LibTrust {

void OidText::Assign(std::string_view s) {
    length = 0;
    text[0] = 0;
    Append(s);
}

void OidText::Append(std::string_view s) {
    // The last byte of `text` is kept for the terminator, so the buffer can be used as a C string
    // at all times.
    if (length + s.size() > sizeof(text) - 1) return;
    s.copy(text + length, s.size());
    length += s.size();
    text[length] = 0;
}

namespace {

// Big-endian UTF-16 to UTF-8; a lone surrogate keeps its own three-byte form, as the
// host's text conversion writes it.
void utf16be_to_utf8(const std::vector<std::uint8_t>& in, std::string& out) {
    const std::size_t units = in.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t u = (std::uint32_t{in[2 * i]} << 8) | in[2 * i + 1];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const std::uint32_t lo = (std::uint32_t{in[2 * i + 2]} << 8) | in[2 * i + 3];
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // Each half of the pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600. The second unit is then skipped.
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        host::text::append_utf8(out, u);
    }
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day falls at the end of its year and month lengths
    // follow one formula. January and February belong to the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years, or 146097 days, and 719468 moves day 0 to 1970-01-01. That date becomes
    // year 1969, era 4, year-of-era 369 and day 306, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

}  // namespace

// For a child of indefinite length this counts to the end of the view it shares with its parent,
// not to the end of the element.
bool DERReader::Remaining(std::uint64_t& remaining) {
    std::uint64_t size = 0;
    if (!view_ || !view_->GetSize(size) || position_ > size) return false;
    remaining = size - position_;
    return true;
}

bool DERReader::ReadContent(std::uint64_t length, std::vector<std::uint8_t>& bytes) {
    std::uint64_t remaining = 0;
    // Checked before allocating: a length is outside input.
    if (!Remaining(remaining) || length > remaining) return false;
    bytes.resize(length);
    if (length != 0 && !view_->ReadBytes(position_, bytes.data(), length)) return false;
    // The position moves only after a successful read.
    position_ += length;
    return true;
}

bool DERReader::ReadByte(std::uint8_t& byte) {
    if (!view_ || position_ == UINT64_MAX || !view_->ReadBytes(position_, &byte, 1)) return false;
    ++position_;
    return true;
}

// With `absent`, a different tag is not an error: the byte is given back, so the caller can try
// the next optional field from the same place. Without it, a mismatch fails.
bool DERReader::ExpectTag(std::uint8_t tag, bool* absent) {
    std::uint8_t byte = 0;
    if (!ReadByte(byte)) {
        // Running out of bytes counts as an absent field only at the exact end of a definite
        // range. An indefinite child must still find its end octets, so for it this is a failure.
        if (!absent || parent_) return false;
        std::uint64_t remaining = 0;
        if (!Remaining(remaining) || remaining != 0) return false;
        *absent = true;
        return true;
    }
    if (byte == tag) {
        if (absent) *absent = false;
        return true;
    }
    if (!absent) return false;
    *absent = true;
    --position_;
    return true;
}

bool DERReader::ReadLength(std::uint64_t& length, bool* indefinite) {
    std::uint8_t byte = 0;
    if (!ReadByte(byte)) return false;
    if (indefinite) *indefinite = false;
    if (byte == 0x80) {
        if (!indefinite) return false;
        *indefinite = true;
        length = 0;
        return true;
    }
    if (byte < 0x80) {
        length = byte;
        return true;
    }
    // The low seven bits count the length bytes that follow: 82 01 00 means 256. At most four are
    // taken, so the result fits in 32 bits and the shift loses nothing.
    const unsigned count = byte & 0x7F;
    if (count > 4) return false;
    length = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (!ReadByte(byte)) return false;
        length = (length << 8) | byte;
    }
    return true;
}

bool DERReader::ReadDefiniteLength(std::uint64_t& length) { return ReadLength(length, nullptr); }

bool DERReader::OpenChild(std::shared_ptr<IFile> view, std::uint64_t start, std::uint64_t end,
                          std::uint64_t headerLength) {
    if (!view || end < start || headerLength > end - start) return false;
    // The child's view starts at the element's tag, not at its content, and reading begins after
    // the header. DigestWhole can therefore cover the header, and contentStart_ tells
    // DigestContent where to begin.
    view_ = std::make_shared<RangeFile>(std::move(view), start, end);
    position_ = headerLength;
    contentStart_ = headerLength;
    parent_ = nullptr;
    return true;
}

bool DERReader::OpenContentChild(DERReader& child, std::uint64_t length) {
    std::uint64_t remaining = 0;
    if (!Remaining(remaining) || length > remaining) return false;
    // No header is included here, so for such a child DigestWhole and DigestContent cover the same
    // bytes.
    if (!child.OpenChild(view_, position_, position_ + length, 0)) return false;
    position_ += length;
    return true;
}

bool DERReader::EnterElement(std::uint8_t tag, DERReader& child, bool* absent, bool definite) {
    // Taken before the tag is consumed, because the child's range must include the tag and length
    // bytes.
    const std::uint64_t start = position_;
    if (!ExpectTag(tag, absent)) return false;
    // The call succeeds but the child is left untouched, so the caller must test `absent` before
    // using it.
    if (absent && *absent) return true;
    std::uint64_t length = 0;
    bool indefinite = false;
    if (!ReadLength(length, definite ? nullptr : &indefinite)) return false;
    if (indefinite) {
        // The end is not known yet, so the child reads on in the same view. It keeps a plain
        // pointer to this reader, which must stay in place until the child's AtEnd has moved it
        // on.
        child.view_ = view_;
        child.position_ = position_;
        child.contentStart_ = position_;
        child.parent_ = this;
        return true;
    }
    const std::uint64_t header_end = position_;
    std::uint64_t remaining = 0;
    // The element must lie inside this reader; this also keeps h + n from wrapping.
    if (!Remaining(remaining) || length > remaining) return false;
    position_ = header_end + length;
    // For 30 82 01 00 at position 10, start is 10, the header ends at 14 and the element at 270,
    // so the child begins reading at 4 within its own range.
    return child.OpenChild(view_, start, header_end + length, header_end - start);
}

bool DERReader::AtEnd(bool* cont) {
    // Lets a loop use `cont` as its success flag: once the body clears it, the next test ends the
    // loop, and the caller checks the flag afterwards.
    if (cont && !*cont) return true;
    if (parent_) {
        std::uint8_t eoc[2] = {0xFF, 0xFF};
        if (!view_ || !view_->ReadBytes(position_, eoc, 1)) {
            // An unreadable end is no proof of the end: a loop stops as failed.
            if (cont) *cont = false;
            return cont != nullptr;
        }
        if (eoc[0] != 0) return false;
        // One zero byte is not enough; both octets must be zero to close the element.
        if (position_ > UINT64_MAX - 2 || !view_->ReadBytes(position_ + 1, eoc + 1, 1) ||
            eoc[1] != 0)
            return false;
        // Resumes the parent after the end octets. The child's own position stays where it is, so
        // asking again gives the same answer.
        parent_->position_ = position_ + 2;
        return true;
    }
    std::uint64_t size = 0;
    if (!view_ || !view_->GetSize(size)) {
        if (cont) *cont = false;
        return cont != nullptr;
    }
    return size == position_;
}

bool DERReader::ReadBoolean(bool& value) {
    bool absent = false;
    if (!ExpectTag(0x01, &absent)) return false;
    // A missing BOOLEAN reads as false, which suits fields whose default is FALSE.
    if (absent) {
        value = false;
        return true;
    }
    std::uint64_t length = 0;
    std::uint8_t byte = 0;
    if (!ReadDefiniteLength(length) || length != 1 || !ReadByte(byte)) return false;
    // DER allows just these two encodings; other nonzero values are refused, not taken as true.
    if (byte != 0x00 && byte != 0xFF) return false;
    value = byte == 0xFF;
    return true;
}

bool DERReader::ReadInteger(std::vector<std::uint8_t>& bytes, bool* negative,
                            const std::vector<std::uint8_t>* defaultValue) {
    bool absent = false;
    if (!ExpectTag(0x02, defaultValue ? &absent : nullptr)) return false;
    if (absent) {
        bytes = *defaultValue;
        if (negative) *negative = false;
        return true;
    }
    std::uint64_t length = 0;
    std::vector<std::uint8_t> value;
    if (!ReadDefiniteLength(length) || length == 0 || !ReadContent(length, value)) return false;
    // The sign must be read before the padding byte is dropped: 00 80 is positive 128, but the 80
    // left after erasing it has its top bit set.
    const bool is_negative = (value[0] & 0x80) != 0;
    if (value.size() > 1 && value[0] == 0) {
        if (!(value[1] & 0x80)) return false;  // not minimal
        value.erase(value.begin());
    }
    if (is_negative) {
        // A caller that passes no `negative` gets a failure for a negative number, so it cannot
        // mistake the magnitude for the value.
        if (!negative) return false;
        // Inverts the bytes and adds one, starting from the last, to get the magnitude: FF 00
        // (-256) becomes 01 00, with the carry passing from the low byte to the high one.
        unsigned carry = 1;
        for (auto it = value.rbegin(); it != value.rend(); ++it) {
            const unsigned v = static_cast<std::uint8_t>(~*it) + carry;
            *it = static_cast<std::uint8_t>(v);
            carry = v >> 8;
        }
    }
    if (negative) *negative = is_negative;
    bytes = std::move(value);
    return true;
}

bool DERReader::ReadIntegerOrZero(std::vector<std::uint8_t>& bytes) {
    static const std::vector<std::uint8_t> kZero{0};
    return ReadInteger(bytes, nullptr, &kZero);
}

bool DERReader::ReadSerialHex(std::string& text) {
    std::vector<std::uint8_t> bytes;
    bool negative = false;
    if (!ReadInteger(bytes, &negative)) return false;
    // The sign and digits are appended to whatever `text` already holds.
    if (negative) text += '-';
    host::text::append_hex(text, bytes.data(), bytes.size());
    return true;
}

bool DERReader::ReadIntegerEquals(const std::vector<std::uint8_t>& value) {
    std::vector<std::uint8_t> bytes;
    bool negative = false;
    // The comparison is with the magnitude after its sign padding is removed, so `value` must be
    // given without a leading zero: 128 is {0x80}.
    return ReadInteger(bytes, &negative) && !negative && bytes == value;
}

bool DERReader::ReadVersionOne() { return ReadIntegerEquals({1}); }

bool DERReader::ReadBitString(DERReader& child, std::uint64_t* bitCount) {
    std::uint64_t length = 0;
    std::uint8_t unused = 0;
    if (!ExpectTag(0x03) || !ReadDefiniteLength(length) || length < 1 || !ReadByte(unused))
        return false;
    // A caller that wants the bit count may have a partial last byte; one that passes null expects
    // whole bytes, so any unused bits are refused.
    if (bitCount) {
        if (unused >= 8 || (unused != 0 && length < 2)) return false;
        *bitCount = 8 * (length - 1) - unused;
    } else if (unused != 0) {
        return false;
    }
    return OpenContentChild(child, length - 1);
}

bool DERReader::ReadBits(std::vector<bool>& bits) {
    DERReader child;
    std::uint64_t count = 0;
    std::vector<std::uint8_t> bytes;
    if (!ReadBitString(child, &count) || !child.ReadRemainingBytes(bytes)) return false;
    const unsigned unused = static_cast<unsigned>(bytes.size() * 8 - count);
    // The padding bits of the last byte must be zero. For content 07 80, one bit is used and the
    // low seven are tested with mask 0x7F.
    if (!bytes.empty() && (bytes.back() & ((1u << unused) - 1)) != 0) return false;
    // Bit 0 is the top bit of the first byte, the numbering ASN.1 uses for named bits.
    for (std::uint64_t i = 0; i < count; ++i) bits.push_back((bytes[i / 8] >> (7 - i % 8)) & 1);
    return true;
}

bool DERReader::ReadOctetString(std::vector<std::uint8_t>& bytes) {
    std::uint64_t length = 0;
    std::vector<std::uint8_t> value;
    if (!ExpectTag(0x04) || !ReadDefiniteLength(length) || !ReadContent(length, value))
        return false;
    // Appended only once the whole value has been read, so a failure leaves the caller's bytes as
    // they were.
    bytes.insert(bytes.end(), value.begin(), value.end());
    return true;
}

bool DERReader::ReadRemainingBytes(std::vector<std::uint8_t>& bytes) {
    std::uint64_t remaining = 0;
    std::vector<std::uint8_t> value;
    // An indefinite child's end is its end-of-contents octets, not its view's end.
    if (parent_ || !Remaining(remaining) || !ReadContent(remaining, value)) return false;
    bytes.insert(bytes.end(), value.begin(), value.end());
    return true;
}

bool DERReader::ReadRemainingString(std::string& text) {
    std::vector<std::uint8_t> bytes;
    if (!ReadRemainingBytes(bytes)) return false;
    text.append(bytes.begin(), bytes.end());
    return true;
}

bool DERReader::ReadOid(OidText& oid) {
    std::uint64_t length = 0;
    std::vector<std::uint8_t> value;
    if (!ExpectTag(0x06) || !ReadDefiniteLength(length) || length < 1 ||
        !ReadContent(length, value))
        return false;
    // The first byte packs two arcs as 40 * a + b: 0x2A is 42, giving 1.2. Below 120 the first arc
    // is at most 2 and the second at most 39.
    if (value[0] >= 120) return false;
    char piece[16];
    std::snprintf(piece, sizeof piece, "%u.%u", value[0] / 40u, value[0] % 40u);
    oid.Assign(piece);
    std::uint32_t arc = 0;
    bool in_arc = false;
    for (std::size_t i = 1; i < value.size(); ++i) {
        const std::uint8_t b = value[i];
        // A leading 0x80 pads an arc (not DER); more than 32 bits would wrap.
        if (!in_arc && b == 0x80) return false;
        if (arc > (UINT32_MAX >> 7)) return false;
        // Seven bits per byte, with the top bit meaning that more follow: 86 48 gives (6 << 7) |
        // 0x48 = 840.
        arc = (arc << 7) | (b & 0x7F);
        in_arc = true;
        if (!(b & 0x80)) {
            std::snprintf(piece, sizeof piece, ".%u", arc);
            oid.Append(piece);
            arc = 0;
            in_arc = false;
        }
    }
    // Content that stops in the middle of an arc is refused.
    return !in_arc;
}

bool DERReader::ReadDirectoryString(std::string& text) {
    std::uint8_t tag = 0;
    std::uint64_t length = 0;
    std::vector<std::uint8_t> value;
    if (!ReadByte(tag) || !ReadDefiniteLength(length) || !ReadContent(length, value)) return false;
    switch (tag) {
    case 0x03: {
        if (value.empty() || value[0] >= 8 || (value.size() == 1 && value[0] != 0)) return false;
        for (std::size_t i = 1; i < value.size(); ++i) {
            // The first byte says how many low bits of the last byte are unused: 06 40 yields two
            // bits, written as "01".
            const unsigned bits = i + 1 == value.size() ? 8u - value[0] : 8u;
            for (unsigned b = 0; b < bits; ++b) text += ((value[i] >> (7 - b)) & 1) ? '1' : '0';
        }
        return true;
    }
    case 0x0C:
    case 0x13:
    case 0x14:
    case 0x16:
        // These types are copied byte for byte, with no character conversion or check.
        text.append(value.begin(), value.end());
        return true;
    case 0x1E:
        if (value.size() % 2 != 0) return false;
        utf16be_to_utf8(value, text);
        return true;
    default:
        return false;
    }
}

bool DERReader::ReadTime(std::int64_t& seconds) {
    std::uint8_t tag = 0;
    std::uint64_t length = 0;
    std::vector<std::uint8_t> value;
    if (!ReadByte(tag) || (tag != 0x17 && tag != 0x18) || !ReadDefiniteLength(length) ||
        length < 1 || length > 15 || !ReadContent(length, value))
        return false;
    if (value.back() != 'Z') return false;
    std::string digits(value.begin(), value.end() - 1);
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    // Missing seconds are filled in before the century, because the second step looks for 12
    // digits: 4912312359 becomes 491231235900 and then 20491231235900. A two-digit year of 50 or
    // more gets 19 instead.
    if (digits.size() == 10) digits += "00";
    if (digits.size() == 12) digits.insert(0, digits.compare(0, 2, "50") >= 0 ? "19" : "20");
    if (digits.size() != 14) return false;
    // The string is known to hold exactly 14 digits by now, so stoi cannot throw here.
    auto num = [&](std::size_t at, std::size_t n) { return std::stoi(digits.substr(at, n)); };
    const int year = num(0, 4), month = num(4, 2), day = num(6, 2);
    const int hour = num(8, 2), minute = num(10, 2), second = num(12, 2);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1900 || year > 2899 || month < 1 || month > 12 || day < 1 || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    // A day past the month's end is refused, not rolled into the next month.
    if (day > kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0)) return false;
    seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                  86400 +
              hour * 3600 + minute * 60 + second;
    return true;
}

bool DERReader::DigestWhole(std::uint32_t digestId, std::vector<std::uint8_t>& digest) {
    std::uint64_t size = 0;
    // A child of indefinite length shares its parent's view, so hashing to the view's end would
    // take in bytes beyond the element.
    if (parent_ || !view_ || !view_->GetSize(size)) return false;
    return HashRange(digestId, view_, 0, size, digest, nullptr, 0);
}

bool DERReader::DigestContent(std::uint32_t digestId, std::vector<std::uint8_t>& digest) {
    std::uint64_t size = 0;
    if (parent_ || !view_ || !view_->GetSize(size) || contentStart_ > size) return false;
    return HashRange(digestId, view_, contentStart_, size, digest, nullptr, 0);
}

bool DERReader::DigestAsSet(std::uint32_t digestId, std::vector<std::uint8_t>& digest) {
    static constexpr std::uint8_t kSet = 0x31;
    std::uint64_t size = 0;
    if (parent_ || !view_ || !view_->GetSize(size) || size < 1) return false;
    // Feeds 0x31 in place of the stored tag, then the length and content unchanged from offset 1.
    // CMS signs its attributes as a SET although they are stored under a context tag, so hashing
    // the stored bytes would give a different digest.
    return HashRange(digestId, view_, 1, size, digest, &kSet, 1);
}

}  // namespace Tarvex::LibTrust
