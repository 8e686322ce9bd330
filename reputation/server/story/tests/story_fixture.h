// A real story graph (the LMDB store under a private root) and the scripted events the
// report tests record in it, with JSON helpers.
#pragma once

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "reputation/provider/model/passthru/model.h"
#include "reputation/server/filters/filters.h"
#include "reputation/server/story/story_export.h"
#include "reputation/storage/graph/stored_graph.h"
#include "testing/testing.h"

namespace story_test {

using NEventCollector::AttributeMap;
using NEventCollector::EventAmsiBuffer;
using NEventCollector::EventFile;
using NEventCollector::EventProcess;

// Event kinds as the store records them.
constexpr std::uint32_t kExisting = 2, kCreate = 3, kFileCreate = 6, kFileRead = 8, kBuffer = 10;

// Attribute ids: named, placed by their flag bits, synthesised.
constexpr std::uint32_t kCmdLine = 0x2063A6, kName = 0x2005A6, kSha256 = 0x200368, kFileSize = 0x205925,
                        kCloudReputation = 0x200A94, kPrevalence = 0x408094, kLocalReputation = 0x2006A4,
                        kEventBuffer = 0x3FFFA8, kObjectText = 0x500046, kEventList = 0x500089,
                        kEventNarrow = 0x500087, kExternalReputation = 0x207294;

// The third field is derived from the pid, so pid 7 gives {7, 0, 1007} each time. Events recorded
// by separate calls therefore meet at the same process, and two processes that reuse one pid can't
// be told apart through this helper.
inline Rvn::QPID key_of(std::uint32_t pid) { return {pid, 0, 1000u + pid}; }

// The text is handed over as a bare pointer, so anything after an embedded null is lost.
inline Rvn::RvnComplexItem wide(const std::u16string& text) {
    Rvn::RvnComplexItem v;
    v.set_wstring(text.c_str());
    v.type_fixed = 1;
    return v;
}
inline Rvn::RvnComplexItem u32(std::uint32_t value) {
    Rvn::RvnComplexItem v;
    v.set_uint32(value);
    return v;
}
// The caller picks the type tag here; note that it comes first in this helper but last in
// set_payload.
inline Rvn::RvnComplexItem bytes(std::uint8_t type, const std::vector<std::uint8_t>& data) {
    Rvn::RvnComplexItem v;
    v.set_payload(data.data(), data.size(), type);
    return v;
}

// Each recording method builds one event and adds it to the graph. All but `buffer` then look the
// object up in a new snapshot and return its id. A refused event fails the test without ending it,
// so the id that follows may be meaningless.
class StoryGraph {
public:
    StoryGraph() {
        NSystemGraph::GraphSettings s;
        // The map is 64 MiB, the high mark half of it (33554432 bytes) and the low mark two fifths
        // (26843545 bytes after integer division), so low < high < size holds.
        s.map_size = 64ull << 20;
        s.high_water = s.map_size / 2;
        s.low_water = s.map_size * 2 / 5;
        // Every reading is one greater than the last, so times are distinct and repeatable without
        // the wall clock. The lambda captures `this`: a copy of the graph pointer must not outlive
        // the fixture.
        s.now = [this] { return ++time_; };
        graph = std::make_shared<NSystemGraph::CStoredGraph>(s);
    }

    // A process already running (its own actor), with its image recorded first when given.
    std::uint64_t existing(std::uint32_t pid, const std::u16string& image = {}, AttributeMap attributes = {}) {
        auto e = std::make_shared<EventProcess>();
        e->kind = kExisting;
        e->actor.key = e->target.key = key_of(pid);
        e->target.path = image;
        e->target.attributes = std::move(attributes);
        EXPECT_EQ(graph->AddProcessEvent(e), 0u);
        return graph->Snapshot()->LookupProcess(key_of(pid)).id;
    }
    // The parent is the actor and is named by its key alone; the id returned is the child's.
    std::uint64_t create_process(std::uint32_t parent, std::uint32_t pid, const std::u16string& image,
                                 AttributeMap target = {}, AttributeMap actor = {}) {
        auto e = std::make_shared<EventProcess>();
        e->kind = kCreate;
        e->actor.key = key_of(parent);
        e->actor.attributes = std::move(actor);
        e->target.key = key_of(pid);
        e->target.path = image;
        e->target.attributes = std::move(target);
        // The two values differ so that a test can tell which one a report shows.
        e->target.reputation_at_creation = 40;
        e->target.reputation_at_submission = 45;
        EXPECT_EQ(graph->AddProcessEvent(e), 0u);
        return graph->Snapshot()->LookupProcess(key_of(pid)).id;
    }
    // The id returned is the file's, found by its path, and not that of the process acting on it.
    std::uint64_t file(std::uint32_t kind, std::uint32_t pid, const std::u16string& path, AttributeMap target = {},
                       AttributeMap actor = {}, std::vector<NEventCollector::ScannerReputation> scanners = {}) {
        auto e = std::make_shared<EventFile>();
        e->kind = kind;
        e->actor.key = key_of(pid);
        e->actor.attributes = std::move(actor);
        e->target.path = path;
        e->target.attributes = std::move(target);
        e->target.scanners = std::move(scanners);
        EXPECT_EQ(graph->AddFileEvent(e), 0u);
        return graph->Snapshot()->LookupPath(path).id;
    }
    void buffer(std::uint32_t pid, const std::u16string& script, const std::u16string& name) {
        auto e = std::make_shared<EventAmsiBuffer>();
        e->kind = kBuffer;
        e->actor.key = key_of(pid);
        // Only the script and the name vary. The value and the first text are the same for every
        // buffer, so tests can expect them literally.
        e->target.object_path = script;
        e->target.value = 512;
        e->target.first_text = u"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
        e->target.second_text = name;
        EXPECT_EQ(graph->AddBufferEvent(e), 0u);
    }

    std::shared_ptr<NSystemGraph::CStoredGraph> graph;

private:
    // Initialised before the constructor body runs, so the root is in place when the graph is
    // created there.
    halvo::testing::PrivateRoot root_;
    std::uint64_t time_ = 130000000000000000ull;
};

// Text that doesn't parse fails the test with the parser's errors and the text itself, but the
// function still returns whatever value it has.
inline Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors << "\n" << text;
    return v;
}

// While it lives, the profiles root is the parent of C:\home\Default: homes read
// C:\home\<user>. Afterwards there is none again.
struct HomeProfiles {
    HomeProfiles() {
        // The source is replaced before the reset, here and in the destructor, so a root read
        // after the reset comes from the new source.
        Rvn::SetProfilesRootSource([] { return std::u16string(u"C:\\home\\Default"); });
        Rvn::ResetProfilesRootForTest();
    }
    // The source is removed, not put back to an earlier one, so these objects must not be nested:
    // the inner one's end would take the root from the outer.
    ~HomeProfiles() {
        Rvn::SetProfilesRootSource(nullptr);
        Rvn::ResetProfilesRootForTest();
    }
    // A copy's destructor would remove the source while the original still lives.
    HomeProfiles(const HomeProfiles&) = delete;
    HomeProfiles& operator=(const HomeProfiles&) = delete;
};

}  // namespace story_test
