// The binary telemetry records' writer: little-endian fields into a growable memory
// file, typed attribute entries, counted lists and the base64 text a request carries.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "reputation/engine/values.h"
#include "reputation/interfaces/attribute_provider.h"

namespace Rvn {

class IFile {
public:
    virtual ~IFile() = default;
    virtual std::uint64_t Size() const = 0;
    virtual bool Seek(std::uint64_t position) = 0;
    virtual std::uint64_t Tell() const = 0;
    virtual bool Read(void* buffer, std::uint64_t count, std::uint64_t* read) = 0;
    virtual bool Write(const void* data, std::uint64_t count) = 0;
    virtual bool Flush() = 0;
    virtual std::uint64_t Reserved7() { return 0; }
    virtual void Reserved8() {}
};

class CMemoryFile : public IFile {
public:
    std::uint64_t Size() const override { return buffer_.size(); }
    bool Seek(std::uint64_t position) override;
    std::uint64_t Tell() const override { return position_; }
    bool Read(void* buffer, std::uint64_t count, std::uint64_t* read) override;
    bool Write(const void* data, std::uint64_t count) override;
    bool Flush() override { return true; }
    const std::vector<std::uint8_t>& Bytes() const { return buffer_; }

protected:
    std::vector<std::uint8_t> buffer_;
    std::uint64_t position_ = 0;
};

// "Unrecognised attribute type", "Telemetry writer is in error state".
class TelemetryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TelemetryWriter : public CMemoryFile {
public:
    TelemetryWriter& PutU8(std::uint8_t v);
    TelemetryWriter& PutU16(std::uint16_t v);
    TelemetryWriter& PutU32(std::uint32_t v);
    TelemetryWriter& PutU64(std::uint64_t v);
    TelemetryWriter& PutBytes(const void* data, std::uint64_t count);

    // One typed entry (id, then the value by the id's low four bits); nothing for a value
    // without payload. Throws std::range_error, TelemetryError or the type-check error.
    void WriteAttribute(std::uint32_t id, const RvnComplexItem& value);
    // The whole record in base64; empty for an empty record. TelemetryError when a write failed.
    std::string ToBase64() const;
    static std::uint16_t LengthToU16(std::uint64_t length);
    // A value that must fit one byte (range error above 255).
    static std::uint8_t ToU8(std::uint64_t value);
    bool ok() const { return ok_; }

    // A count written in front of a list as 0 and written back when the list ends, also
    // when an exception leaves it (the caller then abandons the record).
    class CountedList {
    public:
        CountedList(TelemetryWriter& writer, unsigned width);  // width 1 or 2 bytes
        ~CountedList();
        void Count() { ++count_; }
        std::uint64_t count() const { return count_; }
        void Close();

    private:
        TelemetryWriter& writer_;
        unsigned width_;
        std::uint64_t at_;
        std::uint64_t count_ = 0;
        bool closed_ = false;
    };

protected:
    // Empties the record: a writer whose attributes are missing gives 0 bytes.
    void Empty();
    // Tests: a failing underlying write.
    virtual bool RawWrite(const void* data, std::uint64_t count) { return Write(data, count); }

    bool ok_ = true;
};

// Attributes answered from entries a request holds: id -> value, a later entry of the
// same id replacing an earlier one. The entries must outlive the provider.
class TelemetryAttributeProvider final : public IRvnAttributeProvider {
public:
    void AddEntries(const RvnItem* entries, std::uint64_t count);
    // The mapped value, or an empty value.
    const RvnComplexItem& Find(std::uint32_t id) const;
    bool Contains(std::uint32_t id) const { return map_.count(id) != 0; }

    RvnComplexItem GetAttribute(std::uint32_t id) override { return Find(id); }
    std::uint64_t GetAttributeCount() override { return map_.size(); }
    void Clear() override { map_.clear(); }
    std::uint32_t GetAttributes(std::uint64_t& count, RvnItem*& array) override;

private:
    std::map<std::uint32_t, const RvnComplexItem*> map_;
    RvnComplexItem empty_;
};

}  // namespace Rvn
