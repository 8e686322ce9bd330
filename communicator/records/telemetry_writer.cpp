#include "communicator/records/telemetry_writer.h"

#include <cstring>

#include "reputation/storage/files/rvn_util.h"

namespace Rvn {

bool CMemoryFile::Seek(std::uint64_t position) {
    if (position > buffer_.size()) return false;
    position_ = position;
    return true;
}

bool CMemoryFile::Read(void* buffer, std::uint64_t count, std::uint64_t* read) {
    const std::uint64_t n = std::min<std::uint64_t>(count, buffer_.size() - position_);
    if (n) std::memcpy(buffer, buffer_.data() + position_, n);
    position_ += n;
    if (read) *read = n;
    return true;
}

bool CMemoryFile::Write(const void* data, std::uint64_t count) {
    if (position_ + count > buffer_.size()) buffer_.resize(position_ + count);
    if (count) std::memcpy(buffer_.data() + position_, data, count);
    position_ += count;
    return true;
}

TelemetryWriter& TelemetryWriter::PutBytes(const void* data, std::uint64_t count) {
    if (ok_ && !RawWrite(data, count)) ok_ = false;
    return *this;
}

TelemetryWriter& TelemetryWriter::PutU8(std::uint8_t v) { return PutBytes(&v, 1); }

TelemetryWriter& TelemetryWriter::PutU16(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    return PutBytes(b, 2);
}

TelemetryWriter& TelemetryWriter::PutU32(std::uint32_t v) {
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return PutBytes(b, 4);
}

TelemetryWriter& TelemetryWriter::PutU64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return PutBytes(b, 8);
}

std::uint16_t TelemetryWriter::LengthToU16(std::uint64_t length) {
    if (length > 0xFFFF) throw std::range_error("Number is too large");
    return static_cast<std::uint16_t>(length);
}

std::uint8_t TelemetryWriter::ToU8(std::uint64_t value) {
    if (value > 0xFF) throw std::range_error("Number is too large");
    return static_cast<std::uint8_t>(value);
}

void TelemetryWriter::WriteAttribute(std::uint32_t id, const RvnComplexItem& value) {
    if (!value.has_value) return;
    PutU32(id);
    const std::uint8_t* bytes = static_cast<const std::uint8_t*>(value.payload_bytes());
    switch (id & 0xF) {
        case 2: PutU32(static_cast<std::uint32_t>(value.get_int32())); break;
        case 3: PutU64(static_cast<std::uint64_t>(value.get_int64())); break;
        case 4: PutU32(value.get_uint32()); break;
        case 5: PutU64(value.get_uint64()); break;
        case 6:
        case 7: {
            value.check_type((id & 0xF) == 6 ? ATTR_TYPE_WSTRING : ATTR_TYPE_CSTRING);
            const std::int64_t n = static_cast<std::int64_t>(value.length) - ((id & 0xF) == 6 ? 2 : 1);
            if (n < 0 || n > 0xFFFF) throw std::range_error("Number is too large");
            PutU16(static_cast<std::uint16_t>(n));
            if (n) PutBytes(bytes, static_cast<std::uint64_t>(n));
            break;
        }
        case 8:
            value.check_type(ATTR_TYPE_BUFFER);
            PutU16(value.length);
            if (value.length) PutBytes(bytes, value.length);
            break;
        default: throw TelemetryError("Unrecognised attribute type");
    }
}

std::string TelemetryWriter::ToBase64() const {
    if (!ok_) throw TelemetryError("Telemetry writer is in error state");
    const std::uint64_t n = buffer_.size();
    if (n == 0 || n > 0xFFFFFFFFull / 2) return std::string();
    const std::uint32_t size = static_cast<std::uint32_t>((n + 2) / 3 * 4 + 1);
    std::string text(size, '\0');
    if (RvnUtil::base64_encode(buffer_.data(), static_cast<std::uint32_t>(n), text.data(), size) == 0xFFFFFFFFu)
        return std::string();
    text.resize(size - 1);
    return text;
}

void TelemetryWriter::Empty() {
    buffer_.clear();
    position_ = 0;
}

TelemetryWriter::CountedList::CountedList(TelemetryWriter& writer, unsigned width)
    : writer_(writer), width_(width), at_(writer.Tell()) {
    if (width_ == 1) writer_.PutU8(0);
    else writer_.PutU16(0);
}

TelemetryWriter::CountedList::~CountedList() { Close(); }

void TelemetryWriter::CountedList::Close() {
    if (closed_) return;
    closed_ = true;
    const std::uint64_t end = writer_.Tell();
    if (!writer_.Seek(at_)) return;
    // The callers keep the count within its field.
    if (width_ == 1) writer_.PutU8(static_cast<std::uint8_t>(count_));
    else writer_.PutU16(static_cast<std::uint16_t>(count_));
    writer_.Seek(end);
}

void TelemetryAttributeProvider::AddEntries(const RvnItem* entries, std::uint64_t count) {
    for (std::uint64_t i = 0; entries && i < count; ++i) map_[entries[i].id] = &entries[i].value;
}

const RvnComplexItem& TelemetryAttributeProvider::Find(std::uint32_t id) const {
    auto it = map_.find(id);
    return it == map_.end() ? empty_ : *it->second;
}

std::uint32_t TelemetryAttributeProvider::GetAttributes(std::uint64_t& count, RvnItem*& array) {
    count = 0;
    array = nullptr;
    if (map_.empty()) return 0;
    try {
        array = ComplexItemArray::allocate(map_.size());
    } catch (const std::bad_alloc&) {
        return kRvnNoResources;
    }
    for (const auto& [id, value] : map_) {
        array[count].id = id;
        array[count].value = *value;
        ++count;
    }
    return 0;
}

}  // namespace Rvn
