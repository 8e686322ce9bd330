// The file type mask taken from a file's first bytes (its name is not trusted), and small
// utilities of the provider.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "reputation/engine/item_ids.h"
#include "reputation/utils/rvn_file_stream.h"

namespace Rvn {

enum FileTypeBit : std::uint64_t {
    kFileTypeProgram = 0x2,  // a PE image that is neither a DLL nor a native image
    kFileTypePe = 0x10,
    kFileTypeDll = 0x80,
    kFileTypeCompound = 0x4000,
    kFileTypeText = 0x20000,
    kFileTypeHtml = 0x40000,
    kFileTypePdf = 0x200000,
    kFileTypeNative = 0x1000000,
    kFileTypeZip = 0x2000000,
    kFileTypeRar = 0x8000000,
    kFileTypeOfficeXml = 0x10000000,
};

// Adds the bits that apply to `mask`; false when there is no stream or it cannot be
// positioned at its start. Closes the stream.
bool determine_file_type_mask(std::uint64_t* mask, IRvnFileStream* stream);

bool rewind_stream(IRvnFileStream* stream);

// Two lower-case hex digits per byte and a NUL: 2 * length + 1, or 0xFFFFFFFF (nothing
// written) when the buffer is smaller.
std::uint32_t bytes_to_hex(const void* data, std::uint32_t length, char* buffer, std::uint32_t capacity);

}  // namespace Rvn

namespace Metrics {

class ICounters {
public:
    virtual ~ICounters() = default;
    // Adds one and answers the previous value; only the index's low 16 bits count.
    virtual std::uint64_t Increment(std::uint32_t index) = 0;
    virtual std::uint64_t Get(std::uint32_t index) = 0;
};

// Counters whose number its creator chooses; an index past them counts nowhere and reads 0.
class CCounters final : public ICounters {
public:
    explicit CCounters(std::uint32_t count);
    std::uint64_t Increment(std::uint32_t index) override;
    std::uint64_t Get(std::uint32_t index) override;

private:
    std::uint32_t count_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> values_;
};

// The module's own counters (what the provider's counters slot hands out), by index.
enum ModuleCounter : std::uint32_t {
    kSignatureExtractions = 0,
    kHashComputations,
    kNameCacheQueries,
    kStealthReads,
    kModuleCounterCount
};
CCounters& module_counters();

}  // namespace Metrics
