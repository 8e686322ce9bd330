/*
 * Tests the queue that passes each finished scan result to a fixed sequence of handlers.
 * Initialize makes the two scan loggers itself and asks the component manager for the others by
 * name; HandleScanResult then calls them in turn, and Shutdown stops and drops them. The fake
 * manager supplies recording, throwing or mistyped components, and a shared call list shows who
 * ran and in what order. The last tests cover creation through the component factory and the
 * naming of scanned objects and path extensions.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>

#include "service/results/object_names.h"
#include "service/results/scan_result_queue.h"
#include "service/results/tests/results_test_support.h"

namespace scan_result_queue_test {

using namespace results_test_support;
using halvo::scan_reaction;

// One list for the whole process, so entries of different handlers stay in the order in which they
// ran. It survives from test to test, which is why SetUp clears it.
std::vector<std::u16string>& calls() {
    static std::vector<std::u16string> c;
    return c;
}

// Notes both results and shutdowns. It dereferences the event unchecked, so the queue has to stop
// null requests before they get here.
struct RecordingHandler : halvo::IScanResultHandler {
    explicit RecordingHandler(std::u16string n) : name(std::move(n)) {}
    std::u16string GetName() const override { return name; }
    void Shutdown() override { calls().push_back(u"shutdown " + name); }
    void HandleScanResult(std::shared_ptr<halvo::IFileSensorEvent> event) override {
        calls().push_back(name + (event->IsInfected() ? u" infected" : u" clean"));
    }
    std::u16string name;
};
// Notes its call before throwing, so the list shows that it was reached. One variant throws a
// standard exception with a message; the other throws an int, which a handler for std::exception
// would not catch.
struct ThrowingHandler : halvo::IScanResultHandler {
    explicit ThrowingHandler(bool standard) : standard(standard) {}
    std::u16string GetName() const override { return standard ? u"thrower" : u"odd thrower"; }
    void Shutdown() override {}
    void HandleScanResult(std::shared_ptr<halvo::IFileSensorEvent>) override {
        calls().push_back(GetName());
        if (standard) throw std::runtime_error("bad alert");
        throw 7;
    }
    bool standard;
};
// A valid component that lacks the handler interface: the lookup succeeds and only the conversion
// to a handler fails.
struct NotAHandler : halvo::IComponent {
    std::u16string GetName() const override { return u"other"; }
    void Shutdown() override {}
};

// A component manager that hands out the components the test put in.
struct FakeManager : halvo::IComponentManager {
    std::shared_ptr<halvo::IComponent> GetComponent(const std::u16string& name) override {
        auto it = components.find(name);
        return it == components.end() ? nullptr : it->second;
    }
    std::pair<std::error_code, std::shared_ptr<halvo::IComponent>> CreateComponent(const std::u16string& name) override {
        // The error code reports success even when the component is null, so a caller has to look
        // at the pointer as well.
        return {{}, GetComponent(name)};
    }
    halvo::IComponent* GetSingleton(const std::u16string&) override { return nullptr; }
    void Shutdown() override {}
    std::map<std::u16string, std::shared_ptr<halvo::IComponent>> components;
};

struct ScanResultQueue : ::testing::Test {
    void SetUp() override {
        calls().clear();
        std::filesystem::remove_all(program_data() / "Tarvex");
    }
    std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
    LogCapture logs;
};

std::vector<std::u16string> names(const halvo::ScanResultQueue& q) {
    std::vector<std::u16string> out;
    for (auto& h : q.handlers()) out.push_back(h->GetName());
    return out;
}

TEST_F(ScanResultQueue, HandlersRunInTheDesignedOrder) {
    for (const char16_t* n : {u"Infection MB Alerter", u"InfectionYssAlertComponent", u"ZeroBootHandlerComponent"})
        manager->components[n] = std::make_shared<RecordingHandler>(n);
    halvo::ScanResultQueue q;
    ASSERT_TRUE(q.Initialize(manager));
    // The order belongs to the queue: the loggers never came from the manager, yet they are
    // interleaved with the components, and the order in which those were registered plays no part.
    EXPECT_EQ(names(q), (std::vector<std::u16string>{u"oas scan logger", u"Infection MB Alerter", u"ods scan logger",
                                                     u"InfectionYssAlertComponent", u"ZeroBootHandlerComponent"}));
    EXPECT_EQ(q.GetName(), u"ScanResultQueueComponent");

    // A clean on-access result passes through every handler; the scan logs ignore it.
    q.HandleScanResult(clean_event());
    EXPECT_EQ(calls(), (std::vector<std::u16string>{u"Infection MB Alerter clean", u"InfectionYssAlertComponent clean",
                                                    u"ZeroBootHandlerComponent clean"}));
    EXPECT_FALSE(std::filesystem::exists(vyrav_log("oas.log")));

    // A complete repair with reputation 70 is worth reporting though the file is clean now.
    calls().clear();
    q.HandleScanResult(infected_event(scan_reaction::COMPLETE_REPAIR, 70));
    EXPECT_EQ(calls().front(), u"Infection MB Alerter infected");
    EXPECT_TRUE(std::filesystem::exists(vyrav_log("oas.log")));

    calls().clear();
    q.Shutdown();
    // Shutdown follows the same order as delivery. The two scan loggers are stopped too but leave
    // no entry, as only the recording handlers write to this list.
    EXPECT_EQ(calls(), (std::vector<std::u16string>{u"shutdown Infection MB Alerter",
                                                    u"shutdown InfectionYssAlertComponent",
                                                    u"shutdown ZeroBootHandlerComponent"}));
    EXPECT_TRUE(q.handlers().empty());
    calls().clear();
    // After Shutdown the handler list is empty, so a late result is dropped without a crash.
    q.HandleScanResult(infected_event());
    EXPECT_TRUE(calls().empty());
}

// Replaces "there is no catching of failures between them": a throwing handler is
// logged and the later handlers (and the delivering thread) go on.
TEST_F(ScanResultQueue, AHandlerThatThrowsStopsNeitherTheOthersNorTheCaller) {
    // Both throwing variants come before the recording handler, so "zero infected" can only appear
    // if each exception was caught separately.
    manager->components[u"Infection MB Alerter"] = std::make_shared<ThrowingHandler>(true);
    manager->components[u"InfectionYssAlertComponent"] = std::make_shared<ThrowingHandler>(false);
    manager->components[u"ZeroBootHandlerComponent"] = std::make_shared<RecordingHandler>(u"zero");
    halvo::ScanResultQueue q;
    ASSERT_TRUE(q.Initialize(manager));
    EXPECT_NO_THROW(q.HandleScanResult(infected_event()));
    EXPECT_EQ(calls(), (std::vector<std::u16string>{u"thrower", u"odd thrower", u"zero infected"}));
    // The oas log handler before them wrote its row.
    EXPECT_TRUE(std::filesystem::exists(vyrav_log("oas.log")));
    // The exception's own text is appended when there is one; the thrown int has none, so that
    // line ends after "failed".
    EXPECT_EQ(logs.count(4, u"Scan result handler 'thrower' failed: bad alert"), 1);
    EXPECT_EQ(logs.count(4, u"Scan result handler 'odd thrower' failed"), 1);
}

TEST_F(ScanResultQueue, MissingOrMistypedHandlerComponentsAreLoggedAndLeftOut) {
    manager->components[u"ZeroBootHandlerComponent"] = std::make_shared<NotAHandler>();
    halvo::ScanResultQueue q;
    // Initialization succeeds even with every component missing or unusable. The two scan loggers
    // remain, and each absent handler costs one error line.
    ASSERT_TRUE(q.Initialize(manager));
    EXPECT_EQ(names(q), (std::vector<std::u16string>{u"oas scan logger", u"ods scan logger"}));
    EXPECT_EQ(logs.count(4, u"Couldn't get scan result handler 'Infection MB Alerter'"), 1);
    EXPECT_EQ(logs.count(4, u"Couldn't get scan result handler 'InfectionYssAlertComponent'"), 1);
    EXPECT_EQ(logs.count(4, u"Couldn't get scan result handler 'ZeroBootHandlerComponent'"), 1);
    // The mistyped component gets this line in addition to the general one, which tells a wrong
    // type from a missing component.
    EXPECT_EQ(logs.count_containing(u"'ZeroBootHandlerComponent' is unable to be converted"), 1);
}

TEST_F(ScanResultQueue, ANullRequestReachesNoHandler) {
    manager->components[u"ZeroBootHandlerComponent"] = std::make_shared<RecordingHandler>(u"zero");
    halvo::ScanResultQueue q;
    ASSERT_TRUE(q.Initialize(manager));
    // Discards the messages about the two components not registered above, so that the size check
    // below counts only what the null request causes.
    logs.clear();
    q.HandleScanResult(nullptr);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(logs.count(4, u"Not handling scan result, event pointer is null"), 1);
    EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(ScanResultQueue, TheFactoryMakesTheQueueAndItsHandlerComponentsByName) {
    auto& factory = halvo::ComponentFactory::Instance();
    auto made = factory.Create(u"ScanResultQueueComponent", manager);
    ASSERT_TRUE(made.component);
    // The factory returns a plain component; the cast checks that it can really be used through
    // the queue interface.
    EXPECT_TRUE(dynamic_cast<halvo::IScanResultQueue*>(made.component.get()));
    auto zero = factory.Create(u"ZeroBootHandlerComponent", manager);
    ASSERT_TRUE(zero.component);
    EXPECT_TRUE(dynamic_cast<halvo::IScanResultHandler*>(zero.component.get()));
    // Without the language resource library the alerter refuses to be made.
    auto alerter = factory.Create(u"Infection MB Alerter", manager);
    EXPECT_FALSE(alerter.component);
    EXPECT_EQ(logs.count(4, u"Failed to initialize the string resouce."), 1);
}

TEST(ScanObjectNames, TypeNamesAndPathExtensions) {
    const std::pair<int, const char16_t*> types[] = {{0, u"none"},    {1, u"process"},     {2, u"file"},
                                                     {3, u"section"}, {4, u"istream"},     {5, u"unsupported"},
                                                     {6, u"unknown"}, {255, u"unknown"}};
    for (auto [value, name] : types)
        EXPECT_EQ(std::u16string(halvo::scan_object_type_name(static_cast<halvo::scan_object_type>(value))), name);

    const std::pair<const char16_t*, const char16_t*> paths[] = {
        {u"D:\\dir.d\\file", u""},     {u"D:\\a\\b.tar.gz", u".gz"}, {u"D:\\a\\b.", u"."},
        {u"D:\\a\\.profile", u".profile"}, {u"D:\\a\\.", u""},      {u"D:\\a\\..", u""},
        {u"D:\\a\\B.EXE", u".EXE"},    {u"D:x.sys", u".sys"},        {u"", u""},
        {u"\\\\srv\\share\\r.txt", u".txt"}};
    // Only the last path component counts, so the dot in dir.d gives nothing, and the last dot in
    // it wins: b.tar.gz gives .gz. A trailing dot is an extension of its own, a name like .profile
    // is all extension, and the special names . and .. have none. Letter case is kept.
    for (auto [path, ext] : paths) EXPECT_EQ(halvo::path_extension(path), ext);
    TestEvent e(u"C:\\a\\b.tar.gz");
    EXPECT_EQ(halvo::object_path_extension(e), u".gz");
}

}  // namespace scan_result_queue_test
