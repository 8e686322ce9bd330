// Arbitrary UTF-16 (lone surrogates, long runs, up to and past 32767 units) as a file's
// path, a process's command line and the path attributes of entities and event sides,
// through the graph privacy filter and the export: no crash, and what is written parses.
#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "reputation/provider/model/story/tests/memory_graph.h"
#include "reputation/server/filters/filters.h"
#include "reputation/server/story/story_export.h"

namespace {

using namespace NSystemGraph;

constexpr std::uint32_t kCmdLine = 0x2063A6, kName = 0x2005A6, kActorName = 0x209DA6;

Rvn::RvnComplexItem wide(const std::u16string& text) {
    Rvn::RvnComplexItem v;
    v.set_wstring(text.c_str());
    v.type_fixed = 1;
    return v;
}

std::vector<std::uint8_t> image_of(const CFlatStorage& s) { return {s.Data(), s.Data() + s.Length()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool rooted = [] {
        Rvn::SetProfilesRootSource([] { return std::u16string(u"C:\\home\\Default"); });
        return true;
    }();
    (void)rooted;
    std::u16string text(size / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);

    auto snapshot = std::make_shared<InMemorySnapshot>();
    AttributeMap file_attributes{{kName, wide(text)}};
    snapshot->PutEntity(2, image_of(CEntity(2, 0, MainComponentType::FILE, {.path = text}, 0, 0, file_attributes)));
    AttributeMap process_attributes{{kCmdLine, wide(text)}};
    snapshot->PutEntity(1, image_of(CEntity(1, 0, MainComponentType::PROCESS, {.process = {7, 0, 1}}, 0, 2,
                                            process_attributes)));
    AttributeMap actor{{kCmdLine, wide(text)}, {kActorName, wide(text)}}, target{{kName, wide(text)}};
    EventRecord own{3, 4, &target};
    CEvent event(10, 1, 2, own, {&actor, {}, 0, 0}, {&target, {}, 0, 0});
    snapshot->PutEvent(10, image_of(event));

    NStoryGraph::StoryEvents story;
    auto story_event = std::make_shared<NStoryGraph::CStoryGraphEvent>(*snapshot, *snapshot->GetEvent(10));
    // The actor of its own, finding its main file through the snapshot as the store's do.
    story_event->actor = std::make_shared<CEntity>(*snapshot->GetEntity(1));
    story_event->actor->SetSnapshot(snapshot);
    story.events.push_back(story_event);
    story.root = story_event->actor;
    Rvn::AllowedIds allowed{kName, kCmdLine, kActorName};
    Rvn::GraphFilterPII filter(Rvn::ReportPiiTable(), allowed);
    std::string out;
    try {
        out = Rvn::ExportStoryJson(story, filter, 1.0);
    } catch (const std::exception&) {
        return 0;  // a matcher limit fails the report, as the export's caller expects
    }
    Json::Value parsed;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(out.data(), out.data() + out.size(), &parsed, &errors)) __builtin_trap();
    return 0;
}
