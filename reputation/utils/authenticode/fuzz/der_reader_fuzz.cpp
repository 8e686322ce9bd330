// Walks one input as a tree of DER/BER elements, reading each primitive with every
// reader that takes its tag, and digests each definite-length element.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reputation/utils/authenticode/der_reader.h"
#include "reputation/utils/authenticode/digest.h"
#include "reputation/utils/authenticode/file_view.h"

namespace {

using Tarvex::LibTrust::DERReader;

void read_primitive(std::uint8_t tag, DERReader reader) {
    std::vector<std::uint8_t> bytes;
    std::string text;
    bool flag = false;
    switch (tag) {
    case 0x01: reader.ReadBoolean(flag); break;
    case 0x02: {
        DERReader again = reader;
        bool negative = false;
        reader.ReadInteger(bytes, &negative);
        again.ReadSerialHex(text);
        break;
    }
    case 0x03: {
        DERReader again = reader, child;
        std::vector<bool> bits;
        reader.ReadBits(bits);
        std::uint64_t count = 0;
        if (again.ReadBitString(child, &count)) child.ReadRemainingBytes(bytes);
        break;
    }
    case 0x04: reader.ReadOctetString(bytes); break;
    case 0x06: {
        Tarvex::LibTrust::OidText oid;
        reader.ReadOid(oid);
        break;
    }
    case 0x17:
    case 0x18: {
        std::int64_t seconds = 0;
        reader.ReadTime(seconds);
        break;
    }
    default: break;
    }
    // Any tag as a name's attribute value; 0x03, strings and BMPString are read.
    DERReader as_string = reader;
    as_string.ReadDirectoryString(text);
}

// True when the reader's end was reached. A walk stops at its first failure: the
// parent of an indefinite element that was not read to its end cannot go on past it.
bool walk(DERReader& reader, int depth) {
    bool more = true;
    while (!reader.AtEnd(&more)) {
        DERReader peek = reader;
        std::uint8_t tag = 0;
        if (!peek.ReadByte(tag)) return false;
        read_primitive(tag, reader);
        DERReader child;
        bool absent = false;
        if (!reader.EnterElement(tag, child, &absent) || absent) return false;
        std::vector<std::uint8_t> digest;
        DERReader whole = child;
        whole.DigestWhole(Tarvex::LibTrust::DigestSHA1, digest);
        whole.DigestContent(Tarvex::LibTrust::DigestSHA256, digest);
        whole.DigestAsSet(Tarvex::LibTrust::DigestMD5, digest);
        if ((tag & 0x20) && depth < 64) {
            if (!walk(child, depth + 1)) return false;
        } else {
            std::vector<std::uint8_t> rest;
            // An indefinite primitive's bytes are refused; its end is then sought.
            if (!child.ReadRemainingBytes(rest) && !child.AtEnd()) return false;
        }
    }
    return more;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto view = std::make_shared<Tarvex::LibTrust::ArrayFile>(data, size);
    DERReader reader(view);
    walk(reader, 0);

    DERReader lengths(view);
    std::uint64_t length = 0;
    bool indefinite = false;
    lengths.ReadLength(length, &indefinite);
    lengths.ReadLength(length);
    DERReader content;
    lengths.OpenContentChild(content, length);
    std::vector<std::uint8_t> bytes;
    content.ReadIntegerOrZero(bytes);
    content.ReadVersionOne();
    return 0;
}
