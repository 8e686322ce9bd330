// The signature code's own DER reader (with BER's indefinite lengths), over file views.
// Entering an element gives a child reader over exactly that element's bytes, so the
// parsers can digest an element's encoding after reading it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reputation/utils/authenticode/file_view.h"

namespace Tarvex::LibTrust {

// Dotted object identifier text; at most 63 characters.
struct OidText {
    char text[64] = {};
    std::size_t length = 0;

    std::string_view view() const { return {text, length}; }
    bool operator==(std::string_view other) const { return view() == other; }
    bool operator==(const OidText& other) const { return view() == other.view(); }
    void Assign(std::string_view s);
    // Appends s when the whole text stays within 63 characters; else drops it.
    void Append(std::string_view s);
};

class DERReader {
public:
    DERReader() = default;
    // A reader at offset 0 of the view.
    explicit DERReader(std::shared_ptr<IFile> view) : view_(std::move(view)) {}

    std::uint64_t Position() const { return position_; }

    // With `absent`, a different byte or the reader's end reads as an absent element.
    bool ExpectTag(std::uint8_t tag, bool* absent = nullptr);
    // 0x80 (indefinite) is allowed only when `indefinite` is given.
    bool ReadLength(std::uint64_t& length, bool* indefinite = nullptr);
    bool OpenChild(std::shared_ptr<IFile> view, std::uint64_t start, std::uint64_t end,
                   std::uint64_t headerLength);
    bool OpenContentChild(DERReader& child, std::uint64_t length);
    // Enters the element with this identifier byte: `child` reads its content. With
    // `absent`, the element is optional. `definite` refuses the indefinite form.
    bool EnterElement(std::uint8_t tag, DERReader& child, bool* absent = nullptr,
                      bool definite = false);
    bool AtEnd(bool* cont = nullptr);

    bool ReadByte(std::uint8_t& byte);
    bool ReadBoolean(bool& value);
    bool ReadInteger(std::vector<std::uint8_t>& bytes, bool* negative = nullptr,
                     const std::vector<std::uint8_t>* defaultValue = nullptr);
    bool ReadIntegerOrZero(std::vector<std::uint8_t>& bytes);
    bool ReadSerialHex(std::string& text);
    bool ReadIntegerEquals(const std::vector<std::uint8_t>& value);
    bool ReadVersionOne();
    bool ReadBitString(DERReader& child, std::uint64_t* bitCount = nullptr);
    bool ReadBits(std::vector<bool>& bits);
    bool ReadOctetString(std::vector<std::uint8_t>& bytes);
    bool ReadRemainingBytes(std::vector<std::uint8_t>& bytes);
    bool ReadRemainingString(std::string& text);
    bool ReadOid(OidText& oid);
    bool ReadDirectoryString(std::string& text);
    // Seconds since 1970-01-01 00:00 UTC; negative before it.
    bool ReadTime(std::int64_t& seconds);

    // Digests of this reader's element: the whole encoding, the content octets only, or
    // the whole encoding re-tagged as a SET OF (0x31). Definite-length elements only.
    bool DigestWhole(std::uint32_t digestId, std::vector<std::uint8_t>& digest);
    bool DigestContent(std::uint32_t digestId, std::vector<std::uint8_t>& digest);
    bool DigestAsSet(std::uint32_t digestId, std::vector<std::uint8_t>& digest);

private:
    // Bytes left before the end of this reader (for an indefinite child, of its view).
    bool Remaining(std::uint64_t& remaining);
    bool ReadContent(std::uint64_t length, std::vector<std::uint8_t>& bytes);
    bool ReadDefiniteLength(std::uint64_t& length);

    std::shared_ptr<IFile> view_;
    std::uint64_t position_ = 0;
    std::uint64_t contentStart_ = 0;
    DERReader* parent_ = nullptr;  // set only for the child of an indefinite-length element
};

}  // namespace Tarvex::LibTrust
