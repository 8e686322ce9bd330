/*
 * Turns reputation-update records into sources and uses a set of sources to mark an object and
 * name its detection. A rate is looked up first and stored in the source made from the record. The
 * set can then be written to the object as one attribute, reduced to its worst verdict for
 * lowering the object's reputation, or searched for a detection name.
 */
#include "reputation/provider/model/programs/sources.h"

#include <cstring>

#include "host/text/utf.h"
#include "reputation/interfaces/neighbours.h"
#include "reputation/provider/model/objects/reputation_objects.h"

namespace {

bool selects(std::uint32_t x, std::uint32_t y, std::uint32_t first, std::uint32_t second) {
    // A pair of zeros in a row matches everything; otherwise both numbers must be equal, so a row
    // with (3, 0) does not match (3, 1).
    return (x == 0 && y == 0) || (x == first && y == second);
}

}  // namespace

double source_rate(const Rvn::SourceRateTable* table, std::uint16_t scanner_id, std::uint32_t a, std::uint32_t b,
                   std::uint32_t c, std::uint32_t d, double fallback) {
    if (!table) return fallback;
    auto it = table->find(scanner_id);
    if (it == table->end()) return fallback;
    // The first match wins, so a row with zero pairs hides any more specific row after it.
    for (const auto& row : it->second)
        if (selects(row.a, row.b, a, b) && selects(row.c, row.d, c, d)) return row.rate;
    return fallback;
}

double source_rate(const Rvn::SourceRateTable* table, const Rvn::ReputationUpdateRecord& r) {
    return source_rate(table, static_cast<std::uint16_t>(r.scanner_id), r.source_version.parts[0],
                       r.source_version.parts[1], r.content_version.parts[0], r.content_version.parts[1],
                       r.second_fraction);
}

ReputationSource make_reputation_source(const Rvn::ReputationUpdateRecord& r, double rate) {
    ReputationSource s;
    s.scanner_id = static_cast<std::uint16_t>(r.scanner_id);
    s.reputation = static_cast<std::uint16_t>(r.reputation);
    s.confidence = r.first_fraction;
    s.rate = rate;
    s.flags = static_cast<std::uint32_t>(r.flags);
    std::size_t units = 0;
    while (units < Rvn::kMalwareNameUnits && r.malware_name[units]) ++units;
    if (units) s.name = host::text::to_utf8(std::u16string_view(r.malware_name, units));
    // Below 256: a content id without a terminator there keeps its first 255 bytes.
    std::size_t length = Rvn::bounded_content_id_length(r.content_id);
    // A text with no terminator in its first 256 bytes reports the limit and is cut to 255.
    if (length >= Rvn::kContentIdLimit) length = Rvn::kContentIdLimit - 1;
    if (length) s.description.assign(r.content_id, length);
    return s;
}

void write_source_records(rvn_provider::IEngineHost& host, const ReputationSourceSet& set,
                          Rvn::IRvnBaseObject& object) {
    if (set.empty()) return;
    Rvn::RvnItem item;
    item.id = kItemReputationSources;
    bool built = false;
    // 154 records of 424 bytes take 65296 bytes, but 155 would take 65720, above the 65535 a
    // 16-bit length can hold.
    if (set.size() <= kMaxSourceRecords) {
        try {
            built = host.build_reputation_buffer(set, object, item.value);
        } catch (const std::bad_alloc&) {
            built = false;
        }
    }
    if (!built) {
        // Starts from a fresh item, so nothing of a half-built buffer is written; the empty buffer
        // removes the attribute.
        item.value = Rvn::RvnComplexItem();
        item.value.type = Rvn::ATTR_TYPE_BUFFER;
    }
    if (auto* ex = dynamic_cast<Rvn::IRvnBaseObjectEx*>(&object))
        ex->SetAttributeEx(item, true);
    else
        object.SetAttribute(item);
}

std::uint16_t sources_conviction(const ReputationSourceSet& set) {
    constexpr std::uint16_t kLastDirty = 15;
    std::uint16_t worst = 0;
    for (const auto& r : set) {
        // Reputations 0, 50, 12 and 5 give 5: zero is no verdict, and 50 lies above the dirty
        // range.
        if (r.reputation == 0 || r.reputation > kLastDirty || (r.flags & kRepTelemetryOnly)) continue;
        if (worst == 0 || r.reputation < worst) worst = r.reputation;
    }
    return worst;
}

void convict(Rvn::IRvnBaseObject& object, std::uint16_t conviction) {
    if (conviction == 0) return;
    const std::uint32_t now = object.GetReputation();
    // Lower is dirtier, but 0 means not yet set. With a conviction of 12, an object at 0 or 50
    // becomes 12 and one at 5 stays.
    if (now == 0 || now > conviction) object.SetReputation(conviction);
}

std::string verdict_text(rvn_provider::IEngineHost& host, const ReputationSourceSet& set, std::uint32_t v,
                         const std::vector<std::uint8_t>& md5) {
    const bool suspicious = v >= 1 && v <= 49;
    for (const auto& r : set) {
        if (r.scanner_id == RVN_SOURCE_LOCAL_RULES || r.name.empty()) continue;
        const std::uint32_t c = r.reputation;
        // Both must fall on the same side of 50. For a verdict of 30 a source at 70 is passed
        // over, and a verdict of 50 or 0 agrees with none and gives an empty text.
        if ((c >= 1 && c <= 49 && suspicious) || (c > 50 && v > 50)) return r.name;
    }
    if (suspicious) return host.generic_verdict_text(v, md5);
    return {};
}
