/*
 * Strips a story's events and entities down to an allow list of attributes and rewrites the
 * personal data left in paths, names and command lines. The item filters first drop what the
 * shared set does not list, then walk the PII table and choose a path or a command line scrub by
 * the entry's kind. A scrub reads the stored wide string, runs the text filters and stores a new
 * value under the same id. AllowItems has to run before filtering, because a dropped attribute is
 * not brought back.
 */
#include "reputation/server/story/graph_filter.h"

#include "reputation/interfaces/module_trace.h"
#include "reputation/server/filters/filters.h"

namespace Rvn {
namespace {

using NSystemGraph::CEntity;
using NSystemGraph::CEvent;
using NSystemGraph::MainComponentType;

// The text of a wide-string value, read within its payload up to the first NUL. Any other
// type is the type-check error: a buffer holds no terminator to stop at.
std::u16string wide_text(const RvnComplexItem& value) {
    value.check_type(ATTR_TYPE_WSTRING);
    const auto* units = static_cast<const char16_t*>(value.payload_bytes());
    if (!units) return {};
    std::size_t n = 0;
    // The length is in bytes and an odd last byte is ignored: 7 bytes give at most 3 units. The
    // limit also ends a text stored without a NUL.
    const std::size_t limit = value.length / 2;
    while (n < limit && units[n] != 0) ++n;
    return std::u16string(units, n);
}

// A new value for the id holding the text and its NUL; empty when that exceeds 65535 bytes.
RvnComplexItem wide_value(std::uint32_t id, const std::u16string* text) {
    // The low four bits of an id carry its value type, 6 for 0x2005A6, so an id of another type is
    // refused before a value is built.
    const std::uint8_t type = id & 0xF;
    if (type != ATTR_TYPE_WSTRING) throw_type_check(type, ATTR_TYPE_WSTRING);
    RvnComplexItem value;
    if (text && !text->empty())
        value.set_payload(text->c_str(), (static_cast<std::uint64_t>(text->size()) + 1) * 2, ATTR_TYPE_WSTRING);
    else
        value.set_type(ATTR_TYPE_WSTRING);
    value.type_fixed = 1;
    return value;
}

// The scrubbed path, or nothing when it did not change.
bool scrub_path(const RvnComplexItem& stored, std::u16string& out) {
    std::u16string old = wide_text(stored);
    // The length limit runs first and the comparison covers both changes; an unchanged path spares
    // the caller a write.
    out = AnonymizePath(LimitPathLength(old));
    return out != old;
}

// The command line through both filters.
RvnComplexItem scrub_command_line(std::uint32_t id, const RvnComplexItem& stored) {
    // The text is read back from the filter set, not from the stored item, and a set left without
    // a value yields a typed item with no payload. Unlike a path, the result is stored even when
    // nothing changed.
    ItemFilterSet set(stored, id);
    std::u16string text = wide_text(set.value);
    return wide_value(id, set.value.has_value ? &text : nullptr);
}

constexpr int kListOrder[] = {CEvent::kEventList, CEvent::kActorList, CEvent::kTargetList};

}  // namespace

std::u16string GetIdentityText(const CEntity& entity) {
    switch (static_cast<MainComponentType>(entity.Type())) {
    case MainComponentType::FILE:
        return entity.GetMainComponent().path;
    case MainComponentType::AMSI_BUFFER:
        return entity.GetAmsiBufferComponent().name;
    default:
        return {};
    }
}

void ScrubEventPathItems(std::uint32_t id, CEvent& event) {
    for (int list : kListOrder) {
        auto items = event.ListItems(list);
        auto it = items.find(id);
        // A miss in one list must not end the search, since each of the three lists can hold its
        // own value for the id.
        if (it == items.end()) continue;
        std::u16string scrubbed;
        if (scrub_path(it->second, scrubbed)) event.SetItem(list, id, wide_value(id, &scrubbed));
    }
}

void ScrubEventCommandLines(std::uint32_t id, CEvent& event) {
    for (int list : kListOrder) {
        auto items = event.ListItems(list);
        auto it = items.find(id);
        if (it == items.end()) continue;
        event.SetItem(list, id, scrub_command_line(id, it->second));
    }
}

void ScrubEntityPathItem(std::uint32_t id, CEntity& entity) {
    auto items = NSystemGraph::ReadAttributeItems(entity.GetAttributeSlots());
    auto it = items.find(id);
    if (it == items.end()) return;
    std::u16string scrubbed;
    if (scrub_path(it->second, scrubbed)) entity.SetItem(id, wide_value(id, &scrubbed));
}

void ScrubEntityCommandLine(std::uint32_t id, CEntity& entity) {
    auto items = NSystemGraph::ReadAttributeItems(entity.GetAttributeSlots());
    auto it = items.find(id);
    if (it == items.end()) return;
    entity.SetItem(id, scrub_command_line(id, it->second));
}

void GraphFilterPII::FilterEvents(const StoryEventList& events) {
    for (const auto& event : events) FilterEvent(event);
}

void GraphFilterPII::FilterEvent(const std::shared_ptr<NStoryGraph::CStoryGraphEvent>& event) {
    if (!event) return;
    for (const auto& side : {event->actor, event->target}) {
        if (!side) continue;
        FilterEntityItems(*side);
        ScrubEntityTexts(*side);
    }
    FilterEventItems(*event);
}

void GraphFilterPII::FilterEntity(const std::shared_ptr<CEntity>& entity) {
    if (!entity) return;
    FilterEntityItems(*entity);
    ScrubEntityTexts(*entity);
}

void GraphFilterPII::AllowItems(const std::vector<std::uint32_t>& ids) { allowed_.insert(ids.begin(), ids.end()); }

void GraphFilterPII::FilterEventItems(CEvent& event) {
    // Dropping comes before scrubbing: the scrubs write an id only where they find it, so none of
    // them puts a disallowed attribute back. An unknown kind is traced and the loop goes on with
    // the other entries.
    event.KeepAllowedItems(allowed_);
    for (const auto& [id, kind] : pii_) {
        if (kind == kScrubCommandLine)
            ScrubEventCommandLines(id, event);
        else if (kind == kScrubPath)
            ScrubEventPathItems(id, event);
        else
            rvn_provider::trace_category(0x8, 2, "GraphFilterPII: attribute 0x%x has the unknown scrub kind %d", id,
                                         kind);
    }
}

void GraphFilterPII::FilterEntityItems(CEntity& entity) {
    entity.KeepAllowedItems(allowed_);
    for (const auto& [id, kind] : pii_) {
        if (kind == kScrubCommandLine)
            ScrubEntityCommandLine(id, entity);
        else if (kind == kScrubPath)
            ScrubEntityPathItem(id, entity);
        else
            rvn_provider::trace_category(0x8, 2, "GraphFilterPII: attribute 0x%x has the unknown scrub kind %d", id,
                                         kind);
    }
}

void GraphFilterPII::ScrubEntityTexts(CEntity& entity) {
    std::u16string scrubbed;
    // Both texts share one buffer, which is used only after AnonymizeUserPath has returned true.
    // For kinds without an identity text the first call gets an empty string.
    if (AnonymizeUserPath(GetIdentityText(entity), scrubbed)) entity.ReplaceMainComponent(scrubbed);
    if (AnonymizeUserPath(entity.get_name(), scrubbed)) entity.SetName(scrubbed);
}

const PiiTable& ReportPiiTable() {
    // Built once, on first use, and kept until the program exits, which suits filters that hold
    // only a reference to the table.
    static const PiiTable table{{0x2005A6, kScrubPath},
                                {0x2063A6, kScrubCommandLine},
                                {0x209DA6, kScrubPath},
                                {0x412DA6, kScrubPath},
                                {0x415EA6, kScrubPath}};
    return table;
}

}  // namespace Rvn
