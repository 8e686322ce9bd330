// Reputation-update records as a caller hands them (1120 bytes each, a content id of at
// most 256 bytes without terminator, a malware name that may fill its field) turned into
// sources, ordered, rated and named.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "reputation/provider/model/programs/sources.h"
#include "reputation/provider/model/programs/tests/engine_double.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kRecord = sizeof(Rvn::ReputationUpdateRecord);
    if (size < 1) return 0;
    const std::uint8_t verdict = data[0];
    ++data;
    --size;
    static EngineDouble engine;
    Rvn::SourceRateTable rates;
    rates[0x21] = {{1, 0, 0, 0, 0.5}, {0, 0, 2, 3, 2.0}};
    ReputationSourceSet set;
    for (std::size_t offset = 0; offset + kRecord <= size && offset < 16 * kRecord; offset += kRecord) {
        auto record = std::make_unique<Rvn::ReputationUpdateRecord>();
        std::memcpy(record.get(), data + offset, kRecord);
        // The content id: the bytes after the record, exactly as many as the field allows.
        auto content = std::make_unique<char[]>(Rvn::kContentIdLimit);
        std::size_t rest = size - offset - kRecord;
        std::size_t n = rest < Rvn::kContentIdLimit ? rest : Rvn::kContentIdLimit;
        std::memset(content.get(), 'x', Rvn::kContentIdLimit);
        std::memcpy(content.get(), data + offset + kRecord, n);
        record->content_id = (record->flags & 1) ? content.get() : nullptr;
        const double rate = source_rate(&rates, *record);
        set.insert(make_reputation_source(*record, rate));
    }
    std::vector<std::uint8_t> md5(verdict & 1 ? 16 : 20, verdict);
    (void)verdict_text(engine, set, verdict, md5);
    (void)set.distinct_ids();
    return 0;
}
