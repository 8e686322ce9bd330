// The story-graph report document: the writer's forms, and the export of scripted stories
// recorded in a real story graph.
#include <gtest/gtest.h>

#include <cmath>

#include "reputation/server/story/story_export.h"
#include "reputation/server/story/synthesisers.h"
#include "reputation/server/story/tests/story_fixture.h"

namespace story_test {
namespace {

using Rvn::CStoryJsonWriter;

std::string written(void (*write)(CStoryJsonWriter&)) {
    CStoryJsonWriter w;
    write(w);
    return w.Text();
}

TEST(StoryJsonWriter, NumbersAndTextsInTheirForms) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {written([](CStoryJsonWriter& w) { w.Double(1.0); }), "1"},
        {written([](CStoryJsonWriter& w) { w.Double(static_cast<float>(0.001)); }), "0.0010000000474974513"},
        {written([](CStoryJsonWriter& w) { w.Double(static_cast<float>(0.0001)); }), "9.9999997473787516e-05"},
        {written([](CStoryJsonWriter& w) { w.Double(1e17); }), "1e+17"},
        {written([](CStoryJsonWriter& w) { w.Double(-2.5); }), "-2.5"},
        {written([](CStoryJsonWriter& w) { w.Double(NAN); }), "null"},
        {written([](CStoryJsonWriter& w) { w.Signed(-7); }), "-7"},
        {written([](CStoryJsonWriter& w) { w.Unsigned(18446744073709551615ull); }), "18446744073709551615"},
        // Narrow: escapes, control bytes and every byte from 0x80 dropped; nothing left is null.
        {written([](CStoryJsonWriter& w) { w.String("a\tb\"c\\d\x01\b\f\n\re\x7f"); }),
         "\"a\\tb\\\"c\\\\d\\b\\f\\n\\re\x7f\""},
        {written([](CStoryJsonWriter& w) { w.String("caf\xC3\xA9"); }), "\"caf\""},
        {written([](CStoryJsonWriter& w) { w.String("\x01\xC3\xA9"); }), "null"},
        {written([](CStoryJsonWriter& w) { w.String(""); }), "null"},
        // Wide: non-ASCII kept as UTF-8, pairs joined, lone surrogates as U+FFFD.
        {written([](CStoryJsonWriter& w) { w.WString(u"caf\u00E9\t\x01"); }), "\"caf\xC3\xA9\\t\""},
        {written([](CStoryJsonWriter& w) { w.WString(u"\xD83D\xDE00"); }), "\"\xF0\x9F\x98\x80\""},
        {written([](CStoryJsonWriter& w) { w.WString(u"a\xD800" u"b\xDC00"); }), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
        {written([](CStoryJsonWriter& w) { w.WString(u""); }), "null"},
        // Commas go between members and elements only; an element's key writes no name.
        {written([](CStoryJsonWriter& w) {
             w.Begin('{');
             w.Key("a");
             w.Begin('[');
             for (int i = 0; i < 3; ++i) {
                 w.Key({});
                 w.Unsigned(i);
             }
             w.End(']');
             w.Key("b");
             w.Begin('{');
             w.End('}');
             w.Key("c");
             w.Null();
             w.End('}');
         }),
         "{\"a\":[0,1,2],\"b\":{},\"c\":null}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Process 1 (running) writes C:\t\app.exe and starts it as process 2, which reads a file
// with reputation evidence and runs a script; an unknown process reads a last file.
class StoryExport : public ::testing::Test {
protected:
    void SetUp() override {
        p1 = g.existing(1);
        app = g.file(kFileCreate, 1, u"C:\\t\\app.exe",
                     {{kSha256, bytes(8, std::vector<std::uint8_t>(32, 0xAB))}, {kFileSize, u64(4096)}});
        p2 = g.create_process(1, 2, u"C:\\t\\app.exe", {{kCmdLine, wide(u"app.exe --run")}, {kObjectText, wide(u"o")}});
        AttributeMap evidence{{kCloudReputation, u32(15)},
                              {kPrevalence, u32(3)},
                              {kLocalReputation, u32(30)},
                              {kExternalReputation, u32(70)},
                              {kEventBuffer, bytes(8, {1, 2, 3, 4})},
                              {kEventNarrow, bytes(7, {'n', 0xC3, 0xA9, 0})},
                              {kName, wide(u"C:\\t\\doc\t1.txt")}};
        NEventCollector::ScannerReputation stored;
        stored.kind = 6;
        stored.reputation = 20;
        stored.first_weight = 0.5;
        stored.second_weight = 2;
        stored.name = "scanner";
        doc = g.file(kFileRead, 2, u"C:\\t\\doc\t1.txt", evidence, {}, {stored});
        g.buffer(2, u"C:\\t\\s.ps1", u"script-block");
    }

    static Rvn::RvnComplexItem u64(std::uint64_t v) {
        Rvn::RvnComplexItem i;
        i.set_uint64(v);
        return i;
    }

    std::string story_of(std::uint64_t entity, double rate = 1.0) {
        return Rvn::ExportStoryForEntity(g.graph, entity, rate, 0, std::make_shared<Rvn::GraphFilterNone>());
    }

    StoryGraph g;
    std::uint64_t p1 = 0, p2 = 0, app = 0, doc = 0;
};

TEST_F(StoryExport, DocumentMembersInOrderWithEachEntityOnce) {
    std::string text = story_of(p2, static_cast<float>(0.001));
    Json::Value doc_json = parse(text);
    EXPECT_EQ(text.rfind("{\"version\":\"2.0\",\"context\":{\"target\":" + std::to_string(p2) +
                             ",\"rand\":0.0010000000474974513,\"trimmed\":0},\"objects\":{\"process\":[",
                         0),
              0u)
        << text;
    for (const char* order : {"\"objects\":", "\"events\":", "\"system\":{\"os_version\":null,\"content_versions\":"
                                                             "{\"engrix\":\"<error>\",\"engrix_content\":\"<error>\","
                                                             "\"kernix\":\"<error>\",\"rvn\":\"<error>\"}}}"})
        EXPECT_NE(text.find(order), std::string::npos) << order;
    EXPECT_LT(text.find("\"events\":"), text.find("\"system\":"));

    // Objects: each entity once, sorted by id; the main file is listed.
    const auto& objects = doc_json["objects"];
    ASSERT_EQ(objects["process"].size(), 2u);
    EXPECT_EQ(objects["process"][0]["id"].asUInt64(), p1);
    EXPECT_EQ(objects["process"][1]["id"].asUInt64(), p2);
    const auto& child = objects["process"][1];
    EXPECT_EQ(child["cmd_line_args"].asString(), "app.exe --run");
    EXPECT_EQ(child["name"].asString(), "C:\\t\\app.exe");
    EXPECT_EQ(child["main_file"].asUInt64(), app);
    EXPECT_EQ(child["pid"].asString(), "2:1002");
    EXPECT_EQ(child["attributes"][std::to_string(kObjectText)].asString(), "o");
    EXPECT_TRUE(objects["process"][0]["name"].isNull());
    EXPECT_TRUE(objects["process"][0]["main_file"].isNull());
    // Process members after the named attributes, in order.
    EXPECT_NE(text.find("{\"cmd_line_args\":\"app.exe --run\",\"attributes\":{\"" + std::to_string(kObjectText) +
                        "\":\"o\"},\"id\":" + std::to_string(p2) + ",\"name\":"),
              std::string::npos);

    std::vector<std::uint64_t> file_ids;
    for (const auto& f : objects["file"]) file_ids.push_back(f["id"].asUInt64());
    EXPECT_TRUE(std::is_sorted(file_ids.begin(), file_ids.end()));
    ASSERT_EQ(std::count(file_ids.begin(), file_ids.end(), app), 1);
    for (const auto& f : objects["file"]) {
        if (f["id"].asUInt64() == app) {
            std::string hex;
            for (int i = 0; i < 32; ++i) hex += "ab";
            EXPECT_EQ(f["sha256"].asString(), hex);
            EXPECT_EQ(f["file_size"].asUInt64(), 4096u);
            EXPECT_EQ(f["file_path"].asString(), "C:\\t\\app.exe");
        }
        if (f["id"].asUInt64() == doc) {
            EXPECT_EQ(f["file_path"].asString(), "C:\\t\\doc\t1.txt");
            EXPECT_FALSE(f.isMember(std::to_string(kName))) << "the file's own name is never written";
        }
    }
    ASSERT_EQ(objects["amsi_buffer"].size(), 1u);
    const auto& buffer = objects["amsi_buffer"][0];
    EXPECT_EQ(buffer["name"].asString(), "script-block");
    EXPECT_EQ(buffer["size"].asUInt64(), 512u);
    EXPECT_EQ(buffer["sha256"].asString().size(), 64u);
    EXPECT_NE(buffer["file"].asUInt64(), 0u);
    EXPECT_NE(text.find("\\t"), std::string::npos) << "a tab inside a path is escaped";

    // Member order of a file, an AMSI buffer, an event and a stored provider.
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "ab";
    for (const std::string& form : std::vector<std::string>{
             "{\"sha256\":\"" + hex + "\",\"file_size\":4096,\"attributes\":{},\"id\":" + std::to_string(app) +
                 ",\"file_path\":\"C:\\\\t\\\\app.exe\"}",
             "\"attributes\":{},\"id\":" + buffer["id"].asString() +
                 ",\"name\":\"script-block\",\"size\":512,\"sha256\":\"" + buffer["sha256"].asString() +
                 "\",\"file\":" + buffer["file"].asString() + "}",
             "{\"type\":8,\"time\":",
             ",\"actor\":{\"id\":" + std::to_string(p2) + ",\"reputation\":{\"initial_trust\":",
             "{\"id\":6,\"trust\":20,\"confidence\":0.5,\"weight\":2,\"status\":",
             ",\"name\":\"scanner\",\"content\":null,\"attributes\":{}}",
         })
        EXPECT_NE(text.find(form), std::string::npos) << form << "\n" << text;
}

TEST_F(StoryExport, EventSidesCarryEvidenceAndSynthesisedProviders) {
    Json::Value doc_json = parse(story_of(p2));
    const Json::Value* read = nullptr;
    for (const auto& e : doc_json["events"])
        if (e["target"]["id"].asUInt64() == doc) read = &e;
    ASSERT_NE(read, nullptr);
    EXPECT_EQ((*read)["type"].asInt(), static_cast<int>(kFileRead));
    EXPECT_EQ((*read)["actor"]["id"].asUInt64(), p2);
    const auto& target = (*read)["target"];
    const auto& providers = target["reputation"]["providers"];
    // The stored entry first, then provider 1 (the cloud reputation) and 11 (external).
    ASSERT_EQ(providers.size(), 3u);
    EXPECT_EQ(providers[0]["id"].asUInt(), 6u);
    EXPECT_EQ(providers[0]["confidence"].asDouble(), 0.5);
    EXPECT_EQ(providers[0]["name"].asString(), "scanner");
    EXPECT_TRUE(providers[0]["content"].isNull());
    EXPECT_EQ(providers[0]["attributes"].size(), 0u);
    EXPECT_EQ(providers[1]["id"].asUInt(), 1u);
    EXPECT_EQ(providers[1]["trust"].asUInt(), 15u);
    EXPECT_EQ(providers[1]["status"].asUInt(), 2u) << "trust 15 with a local reputation of 30";
    EXPECT_TRUE(providers[1]["name"].isNull());
    EXPECT_EQ(providers[1]["attributes"][std::to_string(kPrevalence)].asUInt(), 3u);
    EXPECT_EQ(providers[2]["id"].asUInt(), 11u);
    EXPECT_EQ(providers[2]["trust"].asUInt(), 70u);
    EXPECT_EQ(providers[2]["attributes"].size(), 0u);

    // What the synthesisers left: the local reputation, the buffer in base64, the texts.
    const auto& attributes = target["attributes"];
    EXPECT_FALSE(attributes.isMember(std::to_string(kCloudReputation)));
    EXPECT_FALSE(attributes.isMember(std::to_string(kPrevalence)));
    EXPECT_EQ(attributes[std::to_string(kLocalReputation)].asUInt(), 30u);
    EXPECT_EQ(attributes[std::to_string(kEventBuffer)].asString(), "AQIDBA==");
    EXPECT_EQ(attributes[std::to_string(kEventNarrow)].asString(), "n");
    EXPECT_EQ(attributes[std::to_string(kName)].asString(), "C:\\t\\doc\t1.txt");
}

TEST_F(StoryExport, TheFirstEventCarryingAnAttributeDecidesItsValue) {
    g.file(kFileRead, 2, u"C:\\t\\doc\t1.txt", {{kFileSize, u64(1)}});
    g.file(kFileRead, 2, u"C:\\t\\doc\t1.txt", {{kFileSize, u64(2)}});
    Json::Value doc_json = parse(story_of(p2));
    int listed = 0;
    for (const auto& f : doc_json["objects"]["file"]) {
        if (f["id"].asUInt64() != doc) continue;
        ++listed;
        EXPECT_EQ(f["file_size"].asUInt64(), 1u);
    }
    EXPECT_EQ(listed, 1);
}

TEST_F(StoryExport, ActorlessEventsAndStoriesWithoutEvents) {
    // An unknown process reads a file: the event has no actor.
    std::uint64_t lone = g.file(kFileRead, 77, u"C:\\t\\lone.txt");
    Json::Value doc_json = parse(story_of(lone));
    ASSERT_EQ(doc_json["events"].size(), 1u);
    EXPECT_TRUE(doc_json["events"][0]["actor"].isNull());
    EXPECT_EQ(doc_json["events"][0]["target"]["id"].asUInt64(), lone);
    EXPECT_EQ(doc_json["context"]["rand"].asDouble(), 1.0);

    // No story, no document; nor without a graph.
    EXPECT_EQ(story_of(987654), "");
    EXPECT_EQ(Rvn::ExportStoryForEntity(nullptr, p2, 1, 0, std::make_shared<Rvn::GraphFilterNone>()), "");
    // The story of a process key and of a path are the same document.
    EXPECT_EQ(Rvn::ExportStoryForProcess(g.graph, key_of(2), 1, 0, std::make_shared<Rvn::GraphFilterNone>()),
              story_of(p2));
    EXPECT_EQ(Rvn::ExportStoryForPath(g.graph, u"C:\\t\\lone.txt", 1, 0, std::make_shared<Rvn::GraphFilterNone>()),
              story_of(lone));
}

TEST_F(StoryExport, AnUnwritableAttributeFailsTheWholeExport) {
    // A list of numbers has no document form.
    std::uint64_t listed = g.file(kFileRead, 2, u"C:\\t\\list.txt", {{kEventList, bytes(9, {1, 0, 0, 0})}});
    EXPECT_EQ(story_of(listed), "");
    EXPECT_EQ(story_of(p2), "") << "the list is in process 2's story too";
}

TEST(StoryExportTables, AllowListHasNamesThenSynthesiserInputsAndReputations) {
    const auto& list = Rvn::ExportAllowList();
    ASSERT_EQ(list.size(), 10u + 1 + 8 + 8 + 2 + 2 + 1);
    EXPECT_EQ(list[0], 0x200168u);     // the file names' ids, ascending
    EXPECT_EQ(list[10], 0x2063A6u);    // the command line
    EXPECT_EQ(list[11], 0x407D95u);    // provider 1's first input
    EXPECT_EQ(list[18], 0x200A94u);    // its reputation
    EXPECT_EQ(list.back(), 0x207294u); // the external reputation, no inputs
}

}  // namespace
}  // namespace story_test
