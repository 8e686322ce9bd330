// The scan programs' work on reputation sources: the rate of an outside source, a source
// record from a reputation-update record, the set written to the object, the detection
// text of a verdict.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reputation/provider/base/update_record.h"
#include "reputation/provider/model/programs/engine_records.h"
#include "reputation/storage/reputation_source.h"

namespace rvn_provider {
class IEngineHost;
}

// The rate of a source: the first matching row of its list, else `fallback`.
double source_rate(const Rvn::SourceRateTable* table, std::uint16_t scanner_id, std::uint32_t a, std::uint32_t b,
                   std::uint32_t c, std::uint32_t d, double fallback);
// The rate of the source of an update record (its version pairs select the row).
double source_rate(const Rvn::SourceRateTable* table, const Rvn::ReputationUpdateRecord& record);

// The record's answer as a source. The malware name is read within its 520 units and the
// content id within its first 256 bytes; a text without terminator there is cut.
ReputationSource make_reputation_source(const Rvn::ReputationUpdateRecord& record, double rate);

inline constexpr std::uint32_t kItemReputationSources = 0x2806A8;  // RVN_ITEM_ID_REPUTATION_SOURCES
inline constexpr std::size_t kMaxSourceRecords = 154;  // 424 bytes each within a 16-bit length

// Sets the object's RVN_ITEM_ID_REPUTATION_SOURCES to the set's records; more than 154, or
// records that cannot be built, remove it. An empty set writes nothing.
void write_source_records(rvn_provider::IEngineHost& host, const ReputationSourceSet& set,
                          Rvn::IRvnBaseObject& object);

// What the sources convict the object of when the rules of the update event decide nothing:
// the lowest reputation from 1 to 15 among them, a record meant for telemetry only not
// counted; 0 when none convicts. The rules have no rule of their own for another
// scanner's detection, and an "unknown" answer would clear it.
std::uint16_t sources_conviction(const ReputationSourceSet& set);
// Lowers the object's reputation to `conviction` (0: nothing convicts) unless it is
// already as dirty.
void convict(Rvn::IRvnBaseObject& object, std::uint16_t conviction);

// The first outside source whose verdict agrees with `reputation` names it; else, for a
// suspicious verdict, the generic text.
std::string verdict_text(rvn_provider::IEngineHost& host, const ReputationSourceSet& set, std::uint32_t reputation,
                         const std::vector<std::uint8_t>& md5);
