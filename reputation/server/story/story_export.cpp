/*
 * Turns a part of the system graph into a JSON report. An entry point takes a snapshot, lets a
 * CFilter collect the events around an entity, process or path, and hands them to ExportStoryJson;
 * a null graph, a story without events or a standard exception yields an empty string. The export
 * copies the entities, filters the copies, builds views from them and only then writes, and this
 * order decides what reaches the text. Objects are listed by kind, and events refer to them by id.
 * CStoryJsonWriter appends to one string and places the commas in Key, so a value inside a
 * container needs a Key call first.
 */
#include "host/text/utf.h"
#include "reputation/server/story/story_export.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "reputation/interfaces/module_trace.h"
#include "reputation/provider/base/file_type.h"
#include "reputation/provider/base/globals.h"
#include "reputation/server/story/synthesisers.h"
#include "reputation/storage/files/rvn_util.h"
#include "reputation/storage/flat/export_views.h"

namespace Rvn {
namespace {

using NSystemGraph::CEntity;
using NSystemGraph::EventEndpointView;
using NSystemGraph::ExportObject;
using NSystemGraph::MainComponentType;
using NSystemGraph::SlotView;

// ---- texts ----

// The escapes both writers share; 0 for a unit copied as it is, -1 for one dropped.
int escape_of(std::uint32_t unit, std::uint32_t copied_from) {
    // The short JSON escapes are matched before the control range, since five of them lie below
    // 0x20. The result is the letter after the backslash: 0x0A gives 'n', while 0x01 has no short
    // form here and is dropped.
    switch (unit) {
    case 0x08: return 'b';
    case 0x09: return 't';
    case 0x0A: return 'n';
    case 0x0C: return 'f';
    case 0x0D: return 'r';
    case 0x22: return '"';
    case 0x5C: return '\\';
    }
    if (unit < 0x20) return -1;
    return unit < copied_from ? 0 : -1;
}

bool is_high(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// ---- attribute values inside their images ----

std::u16string slot_wide(const SlotView& slot) {
    const auto& image = slot.Image();
    // For a text, Value is an offset into the image and Length counts bytes, so the range is
    // checked before anything is read. A range outside the image yields an empty text, which the
    // writer puts out as null.
    const std::uint64_t at = slot.Value(), length = slot.Length();
    if (!image.Inside(at, length)) return {};
    std::u16string text;
    // With a length of 7 the loop reads at 0, 2 and 4 and leaves the odd byte alone. The copy
    // through memcpy does not need the offset to be aligned for a char16_t.
    for (std::uint64_t i = 0; i + 1 < length; i += 2) {
        char16_t unit;
        std::memcpy(&unit, image.Data() + at + i, 2);
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

std::string_view slot_bytes(const SlotView& slot) {
    const auto& image = slot.Image();
    const std::uint64_t at = slot.Value(), length = slot.Length();
    if (!image.Inside(at, length)) return {};
    return {reinterpret_cast<const char*>(image.Data() + at), static_cast<std::size_t>(length)};
}

const std::set<std::uint32_t> kHexBufferAttributes{0x200168, 0x200268, 0x200368};

std::string encode_buffer(std::uint32_t id, std::string_view bytes) {
    if (bytes.empty()) return {};
    // Keeps 2n + 1 within 32 bits: the largest size accepted, 0x7FFFFFFE, needs 0xFFFFFFFD bytes
    // of hex text.
    if (bytes.size() > 0xFFFFFFFFu / 2 - 1) throw std::logic_error("Bad buffer encode");
    const auto n = static_cast<std::uint32_t>(bytes.size());
    std::string text;
    std::uint32_t written;
    if (kHexBufferAttributes.count(id)) {
        text.resize(2ull * n + 1);
        written = bytes_to_hex(bytes.data(), n, text.data(), static_cast<std::uint32_t>(text.size()));
    } else {
        // Every started group of three bytes takes four characters, plus one for the terminator: 4
        // bytes give 6 / 3 * 4 + 1 = 9.
        text.resize((n + 2ull) / 3 * 4 + 1);
        written = RvnUtil::base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), n, text.data(),
                                         static_cast<std::uint32_t>(text.size()));
    }
    // The encoder must report the whole buffer, terminator included. Any other count is thrown, so
    // the pop_back below removes just the NUL and no encoded character.
    if (written != text.size()) throw std::logic_error("Bad buffer encode");
    text.pop_back();  // the terminator
    return text;
}

void write_value(CStoryJsonWriter& w, const SlotView& slot) {
    const std::uint64_t value = slot.Value();
    // Integers sit in the slot value itself and the type picks width and sign: 0xFFFFFFFF is -1 as
    // ATTR_TYPE_INT32 and 4294967295 as ATTR_TYPE_UINT32. A type outside the list throws, and
    // export_story then gives up the whole report.
    switch (slot.Type()) {
    case ATTR_TYPE_INT32:
        w.Signed(static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
        break;
    case ATTR_TYPE_INT64:
        w.Signed(static_cast<std::int64_t>(value));
        break;
    case ATTR_TYPE_UINT32:
        w.Unsigned(static_cast<std::uint32_t>(value));
        break;
    case ATTR_TYPE_UINT64:
        w.Unsigned(value);
        break;
    case ATTR_TYPE_WSTRING:
        w.WString(slot_wide(slot));
        break;
    case ATTR_TYPE_CSTRING: {
        auto bytes = slot_bytes(slot);
        w.String(bytes.substr(0, bytes.find('\0')));
        break;
    }
    case ATTR_TYPE_BUFFER:
        w.String(encode_buffer(slot.Id(), slot_bytes(slot)));
        break;
    default:
        throw std::invalid_argument("Invalid attribute type");
    }
}

// An attribute without length is left out, name and all.
void write_attribute(CStoryJsonWriter& w, std::string_view name, const SlotView& slot) {
    // Must come before Key, which would already have written a comma and a name with no value to
    // follow.
    if (slot.Length() == 0) return;
    w.Key(name);
    write_value(w, slot);
}

void write_attribute(CStoryJsonWriter& w, const SlotView& slot) {
    write_attribute(w, std::to_string(slot.Id()), slot);
}

void write_id(CStoryJsonWriter& w, std::string_view name, std::uint64_t id) {
    w.Key(name);
    // An id of 0 means there is no object to refer to, as with a story without a root; the member
    // stays present with null.
    if (id)
        w.Unsigned(id);
    else
        w.Null();
}

// ---- the model ----

struct KindTables {
    const std::map<std::uint32_t, std::string>* names;
    // Left out of the object altogether. An attribute found neither here nor in names lands in the
    // nested attributes object under its decimal id.
    std::set<std::uint32_t> excluded;
};

const KindTables& tables_of(MainComponentType kind) {
    static const std::map<std::uint32_t, std::string> none;
    static const KindTables process{&kCommandLineJsonNames, {0x20D0A4}};
    static const KindTables file{&kFileJsonNames, {0x2005A6}};
    static const KindTables amsi{&none, {}};
    switch (kind) {
    case MainComponentType::PROCESS: return process;
    case MainComponentType::FILE: return file;
    default: return amsi;
    }
}

void write_object(CStoryJsonWriter& w, MainComponentType kind, std::uint64_t id, const ExportObject& object) {
    const auto& tables = tables_of(kind);
    const CEntity& entity = *object.entity;
    w.Key({});
    w.Begin('{');
    // Unnamed attributes wait here until the named ones are out, because the nested object cannot
    // be open while members of the outer one are written. The pointers refer into
    // object.attributes, which does not change meanwhile.
    std::vector<const SlotView*> others;
    for (const auto& [attribute, slot] : object.attributes) {
        if (tables.excluded.count(attribute)) continue;
        auto name = tables.names->find(attribute);
        if (name != tables.names->end())
            write_attribute(w, name->second, slot);
        else
            others.push_back(&slot);
    }
    w.Key("attributes");
    w.Begin('{');
    for (const auto* slot : others) write_attribute(w, *slot);
    w.End('}');
    write_id(w, "id", id);
    switch (kind) {
    case MainComponentType::PROCESS: {
        w.Key("name");
        w.WString(entity.get_name());
        write_id(w, "main_file", entity.MainFile());
        const auto key = entity.GetMainComponent().process;
        w.Key("pid");
        // Both parts of the process key are joined in one string: pid 1234 with value 5 becomes
        // 1234:5.
        w.String(std::to_string(key.pid) + ":" + std::to_string(key.value));
        break;
    }
    case MainComponentType::FILE:
        w.Key("file_path");
        w.WString(entity.GetMainComponent().path);
        break;
    default: {
        const auto buffer = entity.GetAmsiBufferComponent();
        w.Key("name");
        w.WString(buffer.name);
        w.Key("size");
        w.Unsigned(buffer.size);
        w.Key("sha256");
        w.WString(buffer.sha256);
        write_id(w, "file", entity.MainFile());
        break;
    }
    }
    w.End('}');
}

void write_objects(CStoryJsonWriter& w, const char* name, MainComponentType kind,
                   const std::map<std::uint64_t, ExportObject>& objects) {
    w.Key(name);
    w.Begin('[');
    for (const auto& [id, object] : objects) write_object(w, kind, id, object);
    w.End(']');
}

void write_side(CStoryJsonWriter& w, const char* name, EventEndpointView view) {
    w.Key(name);
    if (!view.entity) {
        w.Null();
        return;
    }
    auto attributes = NSystemGraph::SelectFlaggedAttributes(view);
    // Runs on the flagged selection before any writing starts, so that changes a synthesiser makes
    // to attributes reach the member written last.
    for (const auto* synthesiser : ProviderSynthesisers()) synthesiser->Synthesise(view.providers, attributes);
    w.Begin('{');
    write_id(w, "id", view.entity->Id());
    w.Key("reputation");
    w.Begin('{');
    w.Key("initial_trust");
    w.Unsigned(view.initial_trust);
    w.Key("final_trust");
    w.Unsigned(view.final_trust);
    w.Key("providers");
    w.Begin('[');
    for (const auto& p : view.providers) {
        w.Key({});
        w.Begin('{');
        w.Key("id");
        w.Unsigned(p.record.ProviderId());
        w.Key("trust");
        w.Unsigned(p.record.Trust());
        w.Key("confidence");
        w.Double(p.record.Confidence());
        w.Key("weight");
        w.Double(p.record.Weight());
        w.Key("status");
        w.Unsigned(p.record.Status());
        w.Key("name");
        w.String(p.record.Name());
        w.Key("content");
        w.String(p.record.Content());
        w.Key("attributes");
        w.Begin('{');
        for (const auto& slot : p.content) write_attribute(w, slot);
        w.End('}');
        w.End('}');
    }
    w.End(']');
    w.End('}');
    w.Key("attributes");
    w.Begin('{');
    for (const auto& slot : attributes) write_attribute(w, slot);
    w.End('}');
    w.End('}');
}

// ---- the system's versions ----

std::atomic<StorySystemVersions (*)()> g_system_source{nullptr};

const StorySystemVersions& system_versions() {
    // The source is asked once, on the first export that gets this far, and the answer is kept for
    // the life of the process. SetStorySystemSource must therefore run earlier: a source set later
    // has no effect, and without one the default-constructed versions stay.
    static const StorySystemVersions versions = [] {
        auto source = g_system_source.load();
        return source ? source() : StorySystemVersions{};
    }();
    return versions;
}

void write_system(CStoryJsonWriter& w) {
    const auto& v = system_versions();
    w.Key("system");
    w.Begin('{');
    w.Key("os_version");
    w.String(v.os_version);
    w.Key("content_versions");
    w.Begin('{');
    const std::pair<const char*, const std::string*> members[] = {
        {"engrix", &v.engrix}, {"engrix_content", &v.engrix_content}, {"kernix", &v.kernix}, {"rvn", &v.rvn}};
    for (const auto& [name, text] : members) {
        w.Key(name);
        w.String(*text);
    }
    w.End('}');
    w.End('}');
}

template <class Collect>
std::string export_story(const std::shared_ptr<NSystemGraph::CSystemGraph>& graph, double rate,
                         std::int32_t threshold, const std::shared_ptr<GraphFilter>& filter, Collect&& collect) {
    if (!graph) return {};
    try {
        NStoryGraph::CFilter walk(graph->Snapshot(), static_cast<std::uint32_t>(threshold));
        NStoryGraph::StoryEvents story = collect(walk);
        if (story.events.empty()) return {};
        GraphFilterNone none;
        return ExportStoryJson(story, filter ? *filter : static_cast<GraphFilter&>(none), rate);
    } catch (const std::exception& e) {
        // A failure costs only this report: it is traced, and the caller sees the same empty
        // string as for a story without events.
        rvn_provider::trace_category(0, 2, "Story graph export failed: %s", e.what());
        return {};
    }
}

}  // namespace

// ---- the writer ----

void CStoryJsonWriter::Begin(char c) {
    out_ += c;
    // Each open container has one flag, true until its first member; Key reads and clears it to
    // place the commas.
    first_.push_back(true);
}

void CStoryJsonWriter::End(char c) {
    if (!first_.empty()) first_.pop_back();
    out_ += c;
}

void CStoryJsonWriter::Key(std::string_view name) {
    // At the root no container is open and no comma is due. Array elements pass an empty name: the
    // first such call writes nothing, the second just a comma. Names go out unescaped, so they
    // must hold no quotes, backslashes or control characters.
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
    if (name.empty()) return;
    out_ += '"';
    out_ += name;
    out_ += "\":";
}

void CStoryJsonWriter::String(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (unsigned char byte : text) {
        int e = escape_of(byte, 0x80);
        if (e < 0) continue;
        if (e > 0) escaped += '\\';
        escaped += e > 0 ? static_cast<char>(e) : static_cast<char>(byte);
    }
    // Tested after the escaping: a text made up only of dropped bytes, which here include those
    // from 0x80 up, becomes null just like an empty one.
    if (escaped.empty()) return Null();
    out_ += '"';
    out_ += escaped;
    out_ += '"';
}

void CStoryJsonWriter::WString(std::u16string_view text) {
    // An unpaired surrogate (a command line's invalid UTF-8, a cut text) is written as
    // U+FFFD: one such unit must not cost the whole report.
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        // A valid pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600. The low half is consumed here, or the next round would take it for an unpaired
        // one.
        if (is_high(unit) && i + 1 < text.size() && is_low(text[i + 1])) {
            host::text::append_utf8(escaped, 0x10000 + ((unit - 0xD800u) << 10) + (text[i + 1] - 0xDC00u));
            ++i;
            continue;
        }
        if (is_high(unit) || is_low(unit)) {
            host::text::append_utf8(escaped, 0xFFFD);
            continue;
        }
        int e = escape_of(unit, 0x110000);
        if (e < 0) continue;
        if (e > 0) {
            escaped += '\\';
            escaped += static_cast<char>(e);
        } else {
            host::text::append_utf8(escaped, unit);
        }
    }
    if (escaped.empty()) return Null();
    out_ += '"';
    out_ += escaped;
    out_ += '"';
}

void CStoryJsonWriter::Unsigned(std::uint64_t v) { out_ += std::to_string(v); }
void CStoryJsonWriter::Signed(std::int64_t v) { out_ += std::to_string(v); }

void CStoryJsonWriter::Double(double v) {
    if (!std::isfinite(v)) return Null();  // JSON has no form for them
    char buffer[40];
    // Seventeen significant digits are enough to read the same double back; 0.1 prints as
    // 0.10000000000000001. Long results such as -1.7976931348623157e+308, with 24 characters, fit
    // the buffer.
    int n = std::snprintf(buffer, sizeof buffer, "%.17g", v);
    out_.append(buffer, static_cast<std::size_t>(n));
}

void CStoryJsonWriter::Null() { out_ += "null"; }

// ---- the export ----

void SetStorySystemSource(StorySystemVersions (*source)()) { g_system_source.store(source); }

std::string ExportStoryJson(const NStoryGraph::StoryEvents& story, GraphFilter& filter, double rate) {
    // The allow list has to be in the filter before FilterEvents, which may drop attributes
    // missing from it.
    filter.AllowItems(ExportAllowList());
    // The filter rewrites in place, and the snapshot's objects are shared with every other
    // reader (another report's export among them): filter copies of the sides.
    std::map<const CEntity*, std::shared_ptr<CEntity>> copies;
    auto own = [&copies](std::shared_ptr<CEntity>& side) {
        if (!side) return;
        // Keyed by the original's address, so an entity that takes part in several events gets a
        // single copy and its edits show in all of them.
        auto& copy = copies[side.get()];
        if (!copy) copy = std::make_shared<CEntity>(*side);
        side = copy;
    };
    for (const auto& event : story.events) {
        if (!event) continue;
        own(event->actor);
        own(event->target);
    }
    filter.FilterEvents(story.events);

    NSystemGraph::ExportCollection objects;
    std::vector<std::pair<EventEndpointView, EventEndpointView>> sides;
    sides.reserve(story.events.size());
    for (const auto& event : story.events) {
        // Built after filtering, so the views see the scrubbed copies. Each event adds one pair,
        // with an empty view for a missing side, which keeps sides[i] in step with
        // story.events[i].
        EventEndpointView actor, target;
        if (event->actor) actor = NSystemGraph::GetActorView(event);
        if (event->target) target = NSystemGraph::GetTargetView(event);
        NSystemGraph::CollectExportObject(objects, actor);
        NSystemGraph::CollectExportObject(objects, target);
        sides.emplace_back(std::move(actor), std::move(target));
    }
    // A main file need not be a side of an event, so the filtering above may not have reached it.
    // One already copied as a side gets that same copy; the others are copied now, before the
    // merge's callback filters them in place.
    for (auto& [id, file] : objects.main_files) own(file);
    NSystemGraph::MergeMainFiles(objects,
                                 [&filter](const std::shared_ptr<CEntity>& file) { filter.FilterEntity(file); });

    CStoryJsonWriter w;
    w.Begin('{');
    w.Key("version");
    w.String("2.0");
    w.Key("context");
    w.Begin('{');
    write_id(w, "target", story.root ? story.root->Id() : 0);
    w.Key("rand");
    w.Double(rate);
    w.Key("trimmed");
    w.Unsigned(0);
    w.End('}');
    w.Key("objects");
    w.Begin('{');
    write_objects(w, "process", MainComponentType::PROCESS, objects.processes);
    write_objects(w, "file", MainComponentType::FILE, objects.files);
    write_objects(w, "amsi_buffer", MainComponentType::AMSI_BUFFER, objects.buffers);
    w.End('}');
    w.Key("events");
    w.Begin('[');
    for (std::size_t i = 0; i < story.events.size(); ++i) {
        const auto& event = story.events[i];
        w.Key({});
        w.Begin('{');
        w.Key("type");
        w.Signed(static_cast<std::int32_t>(event->Type()));
        w.Key("time");
        w.Unsigned(event->Time());
        write_side(w, "actor", std::move(sides[i].first));
        write_side(w, "target", std::move(sides[i].second));
        w.End('}');
    }
    w.End(']');
    write_system(w);
    w.End('}');
    return w.Take();
}

std::string ExportStoryForEntity(const std::shared_ptr<NSystemGraph::CSystemGraph>& graph, std::uint64_t entity,
                                 double rate, std::int32_t pruning_threshold,
                                 const std::shared_ptr<GraphFilter>& filter) {
    // The three entry points differ only in the collect call. Their lambdas may capture by
    // reference because export_story runs them before it returns.
    return export_story(graph, rate, pruning_threshold, filter,
                        [entity](NStoryGraph::CFilter& walk) { return walk.CollectByEntity(entity); });
}

std::string ExportStoryForProcess(const std::shared_ptr<NSystemGraph::CSystemGraph>& graph, const QPID& key,
                                  double rate, std::int32_t pruning_threshold,
                                  const std::shared_ptr<GraphFilter>& filter) {
    return export_story(graph, rate, pruning_threshold, filter,
                        [&key](NStoryGraph::CFilter& walk) { return walk.CollectByProcess(key); });
}

std::string ExportStoryForPath(const std::shared_ptr<NSystemGraph::CSystemGraph>& graph, const std::u16string& path,
                               double rate, std::int32_t pruning_threshold,
                               const std::shared_ptr<GraphFilter>& filter) {
    return export_story(graph, rate, pruning_threshold, filter,
                        [&path](NStoryGraph::CFilter& walk) { return walk.CollectByPath(path); });
}

}  // namespace Rvn
