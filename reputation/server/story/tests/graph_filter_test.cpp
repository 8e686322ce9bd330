// The graph privacy filter: what it keeps, what it scrubs, on entities and events in
// memory and on a report of a real story graph.
#include <gtest/gtest.h>

#include "reputation/provider/model/story/tests/memory_graph.h"
#include "reputation/server/story/graph_filter.h"
#include "reputation/server/story/synthesisers.h"
#include "reputation/server/story/tests/story_fixture.h"
#include "reputation/provider/base/globals.h"
#include "host/text/case.h"
#include "host/text/utf.h"

namespace story_test {
namespace {

using NSystemGraph::CEntity;
using NSystemGraph::CFlatStorage;
using NSystemGraph::CEvent;
using NSystemGraph::MainComponentType;
using NSystemGraph::ReadAttributeItems;

std::u16string text_of(const Rvn::RvnComplexItem& v) {
    const char16_t* p = v.get_wstring();
    return p ? std::u16string(p) : std::u16string();
}

class GraphFilter : public ::testing::Test {
protected:

    std::shared_ptr<CEntity> file_entity(std::uint64_t id, const std::u16string& path,
                                         NSystemGraph::AttributeMap a = {}) {
        return std::make_shared<CEntity>(id, 0, MainComponentType::FILE, NSystemGraph::MainComponent{.path = path},
                                         0, 0, a);
    }
    std::shared_ptr<CEntity> process_entity(std::uint64_t id, std::uint64_t main_file, NSystemGraph::AttributeMap a) {
        auto e = std::make_shared<CEntity>(id, 0, MainComponentType::PROCESS,
                                           NSystemGraph::MainComponent{.process = {7, 0, 1}}, 0, main_file, a);
        e->SetSnapshot(snapshot);
        return e;
    }

    HomeProfiles profiles;
    std::shared_ptr<NSystemGraph::InMemorySnapshot> snapshot = std::make_shared<NSystemGraph::InMemorySnapshot>();
    Rvn::AllowedIds allowed;
    Rvn::GraphFilterPII filter{Rvn::ReportPiiTable(), allowed};
};

TEST_F(GraphFilter, CommandLinesAreScrubbedOnlyWhenAllowed) {
    auto process = process_entity(1, 0, {{kCmdLine, wide(u"x.exe y abc")}, {kObjectText, wide(u"o")}});
    allowed = {kCmdLine};
    filter.FilterEntity(process);
    auto items = ReadAttributeItems(process->GetAttributeSlots());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(text_of(items.at(kCmdLine)), u"x.exe y 0x352441C2,3 ");

    // Not allowed: dropped before any scrubbing; the texts are still scrubbed.
    allowed.clear();
    auto file = file_entity(2, u"C:\\Users\\bob\\doc.txt", {{kCmdLine, wide(u"x.exe y abc")}});
    filter.FilterEntity(file);
    EXPECT_TRUE(ReadAttributeItems(file->GetAttributeSlots()).empty());
    EXPECT_EQ(file->GetMainComponent().path, u"C:\\Users\\obfuscated\\doc.txt");
    filter.FilterEntity(nullptr);  // ignored
}

TEST_F(GraphFilter, PathAttributesAreCutAndAnonymised) {
    allowed = {kName};
    const std::u16string long_path = u"D:\\" + std::u16string(2997, u'x');
    struct Case {
        std::u16string in, out;
    } cases[] = {
        {u"C:\\Users\\bob\\doc.txt", u"C:\\Users\\obfuscated\\doc.txt"},
        {u"C:\\home\\bob\\doc.txt", u"C:\\home\\obfuscated\\doc.txt"},
        {u"D:\\data\\x.txt", u"D:\\data\\x.txt"},
        {long_path, long_path.substr(0, 1024) + u"|" + long_path.substr(long_path.size() - 1024)},
        {u"C:\\a\\\xD800.txt", u"C:\\a\\\xFFFD.txt"},
    };
    for (const auto& c : cases) {
        auto file = file_entity(2, u"C:\\t\\f", {{kName, wide(c.in)}});
        filter.FilterEntity(file);
        EXPECT_EQ(text_of(ReadAttributeItems(file->GetAttributeSlots()).at(kName)), c.out);

        // The same on every list of an event.
        NSystemGraph::AttributeMap side{{kName, wide(c.in)}};
        NSystemGraph::EntityContext context{&side, {}, 0, 0};
        NSystemGraph::EventRecord own{1, 2, &side};
        CEvent event(9, 1, 2, own, context, context);
        filter.FilterEventItems(event);
        for (int list : {CEvent::kActorList, CEvent::kTargetList, CEvent::kEventList})
            EXPECT_EQ(text_of(event.ListItems(list).at(kName)), c.out) << list;
    }
    EXPECT_EQ(Rvn::LimitPathLength(long_path).size(), 2049u);
}

TEST_F(GraphFilter, LinkedNameIsStoredScrubbedWithoutTouchingTheFile) {
    auto image = file_entity(10, u"C:\\home\\alice\\bin\\tool.exe");
    snapshot->PutEntity(10, std::vector<std::uint8_t>(image->Data(), image->Data() + image->Length()));
    auto process = process_entity(1, 10, {});
    filter.FilterEntity(process);
    EXPECT_EQ(process->get_name(), u"C:\\home\\obfuscated\\bin\\tool.exe");
    EXPECT_EQ(snapshot->GetEntity(10)->GetMainComponent().path, u"C:\\home\\alice\\bin\\tool.exe");
}

// A main file that no event touches is listed as a file with no attributes, and the
// filter scrubs it too.
TEST_F(GraphFilter, MainFileBesideTheEventsIsFilteredAndListed) {
    auto put = [this](const CFlatStorage& s, std::uint64_t id, bool event) {
        std::vector<std::uint8_t> image(s.Data(), s.Data() + s.Length());
        if (event)
            snapshot->PutEvent(id, image);
        else
            snapshot->PutEntity(id, image);
    };
    put(*file_entity(10, u"C:\\Users\\bob\\app.exe", {{kSha256, bytes(8, std::vector<std::uint8_t>(32, 1))}}), 10,
        false);
    put(*file_entity(11, u"C:\\t\\doc.txt"), 11, false);
    put(*process_entity(1, 10, {}), 1, false);
    put(CEvent(7, 1, 11, {}, {}, {}), 7, true);
    NStoryGraph::StoryEvents story;
    // Entities of their own that find their main files, as the store's reads hand them out.
    auto read = [this](std::uint64_t id) {
        auto e = std::make_shared<CEntity>(*snapshot->GetEntity(id));
        e->SetSnapshot(snapshot);
        return e;
    };
    auto event = std::make_shared<NStoryGraph::CStoryGraphEvent>(*snapshot, *snapshot->GetEvent(7));
    event->actor = read(1);
    event->target = read(11);
    story.events.push_back(event);
    story.root = event->actor;
    Json::Value doc = parse(Rvn::ExportStoryJson(story, filter, 1.0));
    ASSERT_EQ(doc["objects"]["file"].size(), 2u);
    const auto& image = doc["objects"]["file"][0];
    EXPECT_EQ(image["id"].asUInt64(), 10u);
    EXPECT_EQ(image["file_path"].asString(), "C:\\Users\\obfuscated\\app.exe");
    EXPECT_EQ(image["attributes"].size(), 0u);
    EXPECT_FALSE(image.isMember("sha256"));
    EXPECT_EQ(doc["objects"]["process"][0]["name"].asString(), "C:\\Users\\obfuscated\\app.exe");
    EXPECT_EQ(doc["objects"]["process"][0]["main_file"].asUInt64(), 10u);
}

// A PII table may name an id whose values are not texts: a path scrub of a buffer is the
// type-check error, never a read past the buffer looking for a terminator.
TEST_F(GraphFilter, PathScrubOfABufferIsATypeError) {
    Rvn::PiiTable table{{kSha256, Rvn::kScrubPath}};
    Rvn::AllowedIds all{kSha256};
    Rvn::GraphFilterPII hashes(table, all);
    auto file = file_entity(2, u"C:\\t\\f", {{kSha256, bytes(8, std::vector<std::uint8_t>(32, 0xAB))}});
    EXPECT_THROW(hashes.FilterEntity(file), std::runtime_error);
    EXPECT_THROW(Rvn::ScrubEntityPathItem(kSha256, *file), std::runtime_error);

    NSystemGraph::AttributeMap side{{kSha256, bytes(8, std::vector<std::uint8_t>(32, 0xAB))}};
    NSystemGraph::EntityContext context{&side, {}, 0, 0};
    CEvent event(9, 1, 2, {}, context, context);
    EXPECT_THROW(Rvn::ScrubEventPathItems(kSha256, event), std::runtime_error);
}

TEST_F(GraphFilter, UnknownScrubKindIsSkipped) {
    Rvn::PiiTable table{{kCmdLine, 7}, {kName, Rvn::kScrubPath}};
    Rvn::AllowedIds all{kCmdLine, kName};
    Rvn::GraphFilterPII odd(table, all);
    auto file = file_entity(2, u"C:\\t\\f", {{kCmdLine, wide(u"a b c")}, {kName, wide(u"C:\\Users\\bob\\x")}});
    odd.FilterEntity(file);
    auto items = ReadAttributeItems(file->GetAttributeSlots());
    EXPECT_EQ(text_of(items.at(kCmdLine)), u"a b c");
    EXPECT_EQ(text_of(items.at(kName)), u"C:\\Users\\obfuscated\\x");
}

TEST(GraphFilterNone, ChangesNothing) {
    auto file = std::make_shared<CEntity>(2, 0, MainComponentType::FILE,
                                          NSystemGraph::MainComponent{.path = u"C:\\Users\\bob\\x"}, 0, 0,
                                          NSystemGraph::AttributeMap{{kCmdLine, wide(u"a b c")}});
    std::vector<std::uint8_t> before(file->Data(), file->Data() + file->Length());
    Rvn::GraphFilterNone none;
    none.AllowItems({1, 2});
    none.FilterEntity(file);
    EXPECT_EQ(std::vector<std::uint8_t>(file->Data(), file->Data() + file->Length()), before);
}

// Real-looking personal data recorded in a story graph: none of it reaches the report.
TEST(GraphFilterReport, NoPersonalStringSurvivesTheReport) {
    HomeProfiles profiles;
    StoryGraph g;
    const char* personal[] = {"alice", "bob", "s3cret", "tok123", "zz9key", "10.1.2.3", "fe80", "carol"};
    const char16_t* paths[] = {
        uR"(C:\Users\alice\AppData\app.exe)",        uR"(D:\Users\alice\file.txt)",
        uR"(\\localhost\c$\Users\alice\f.txt)",      uR"(\\?\C:\Users\alice\f2.txt)",
        uR"(\Device\HarddiskVolume12\Users\alice\f3.txt)", uR"(C:\Documents and Settings\alice\f4.txt)",
        uR"(C:\home\alice\bin\tool.exe)",
    };
    const char16_t* command_lines[] = {
        uR"("C:\Users\alice\AppData\app.exe" --run)",
        uR"(app.exe "D:\Users\alice\file.txt")",
        uR"(app.exe "\\localhost\c$\Users\alice\f.txt")",
        uR"(app.exe "\Device\HarddiskVolume12\Users\alice\f.txt")",
        uR"(app.exe "C:\Documents and Settings\alice\f.txt")",
        uR"(app.exe C:\home\alice\notes.txt)",
        uR"(mail.exe --to alice@example.com)",
        uR"(app.exe -u alice -p s3cret)",
        uR"(app.exe --user=alice --password=s3cret)",
        uR"(app.exe /u:alice /pass=s3cret -username bob)",
        uR"(app.exe name=carol)",
        uR"(curl.exe https://srv.example/x?token=tok123&auth=zz9key)",
        uR"(curl.exe https://alice:s3cret@srv.example/x)",
        uR"(run.exe CORP\bob next)",
        uR"(ping.exe 10.1.2.3 -t)",
        uR"(ping.exe fe80:1:2:3:4:5:6:7 x)",
    };
    std::uint64_t root = g.existing(1);
    for (const auto* p : paths) g.file(kFileCreate, 1, p, {{kName, wide(p)}}, {{0x209DA6, wide(p)}});
    std::uint32_t pid = 10;
    for (const auto* c : command_lines)
        g.create_process(1, pid++, uR"(C:\home\alice\bin\tool.exe)", {{kCmdLine, wide(c)}, {kObjectText, wide(c)}},
                         {{kCmdLine, wide(c)}, {kEventNarrow, bytes(7, {'a', 'l', 'i', 'c', 'e', 0})}});
    g.buffer(1, uR"(C:\Users\alice\s.ps1)", uR"(C:\Users\alice\s.ps1)");

    // The report's allowed ids: the configured ones and the path attributes.
    Rvn::AllowedIds allowed(Rvn::kDefaultTelemetryAttributeIds.begin(), Rvn::kDefaultTelemetryAttributeIds.end());
    allowed.insert({kName, 0x209DA6});
    auto filter = std::make_shared<Rvn::GraphFilterPII>(Rvn::ReportPiiTable(), allowed);
    std::string report = Rvn::ExportStoryForEntity(g.graph, root, 1.0, 0, filter);
    ASSERT_FALSE(report.empty());
    parse(report);
    if (getenv("STORY_DUMP")) puts(report.c_str());
    std::u16string lower = host::text::to_lower(host::text::to_utf16(report));
    for (const auto* p : personal)
        EXPECT_EQ(lower.find(host::text::to_utf16(p)), std::u16string::npos) << p << " in " << report;
    EXPECT_NE(report.find("obfuscated"), std::string::npos);
    EXPECT_NE(report.find("<password-filtered>"), std::string::npos);
    EXPECT_NE(report.find("cmd_line_args"), std::string::npos);

    // Only allowed attributes: every "attributes" member is an allowed or exported id.
    Rvn::AllowedIds exported(Rvn::ExportAllowList().begin(), Rvn::ExportAllowList().end());
    std::function<void(const Json::Value&)> check = [&](const Json::Value& v) {
        if (!v.isObject() && !v.isArray()) return;
        if (v.isObject() && v.isMember("attributes"))
            for (const auto& name : v["attributes"].getMemberNames()) {
                auto id = static_cast<std::uint32_t>(std::stoul(name));
                EXPECT_TRUE(allowed.count(id) || exported.count(id)) << name;
            }
        for (const auto& child : v) check(child);
    };
    check(parse(report));
    EXPECT_EQ(report.find(std::to_string(kObjectText)), std::string::npos);
}

// A lone surrogate (a command line's invalid UTF-8) or a 3000-unit path still reports.
TEST(GraphFilterReport, OddTextsStillReport) {
    HomeProfiles profiles;
    StoryGraph g;
    std::uint64_t root = g.existing(1);
    const std::u16string long_path = u"C:\\" + std::u16string(2997, u'p');
    g.file(kFileCreate, 1, long_path, {{kName, wide(long_path)}});
    g.file(kFileCreate, 1, u"C:\\t\\odd\xDC80.txt", {{kName, wide(u"C:\\t\\odd\xDC80.txt")}});
    g.create_process(1, 2, u"C:\\t\\odd\xDC80.txt", {{kCmdLine, wide(u"x.exe \xD800")}});
    Rvn::AllowedIds allowed{kName, kCmdLine};
    std::string report = Rvn::ExportStoryForEntity(g.graph, root, 1.0, 0,
                                                   std::make_shared<Rvn::GraphFilterPII>(Rvn::ReportPiiTable(), allowed));
    ASSERT_FALSE(report.empty());
    Json::Value doc = parse(report);
    bool long_found = false, odd_found = false;
    for (const auto& f : doc["objects"]["file"]) {
        long_found |= f["file_path"].asString().size() == long_path.size();
        odd_found |= f["file_path"].asString() == "C:\\t\\odd\xEF\xBF\xBD.txt";
    }
    EXPECT_TRUE(long_found);
    EXPECT_TRUE(odd_found);
}

}  // namespace
}  // namespace story_test
