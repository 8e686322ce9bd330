/*
 * Covers what happens after a scan result reports an infection: the alerter publishes a message
 * for the alert page and the zero-boot handler recreates a volatile registry key. The alerter
 * tests use a text map and a recording publisher, so each published payload can be parsed and
 * compared. Later tests take the texts from the installed language library, and the last one sends
 * a detection through the real result queue to reach the log, the bus and the key together.
 * Registry values and log folders are shared between tests, so they are cleared before or after
 * use.
 */
#include <gtest/gtest.h>

#include <map>

#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "platform/messaging/json_formatter.h"
#include "service/results/infection_alerter.h"
#include "service/results/scan_result_queue.h"
#include "service/Utils/tests/utils_test_support.h"
#include "service/results/tests/results_test_support.h"

namespace infection_alerter_test {

using namespace results_test_support;
using halvo::scan_reaction;

struct MapTexts : halvo::alert_text_source {
    bool init_ok = true;
    // The blanks are part of the texts, because the alerter joins them without adding any: "Threat
    // " and "removed" give the title, and " was " stands between path and outcome.
    std::map<UINT, std::u16string> texts = {{2080, u"Threat "},  {2081, u"blocked"},  {2082, u"partly cleaned"},
                                            {2083, u"found"},    {2084, u" was "},    {2085, u"Close"},
                                            {2086, u"removed"},  {2087, u"blacklisted"}};
    bool InitializeStringResource() override { return init_ok; }
    // Appends to what the caller already has. For an unknown id it returns false and leaves the
    // text as it was, which the language library's source does too.
    bool AppendResourceString(UINT id, std::u16string& text) override {
        auto it = texts.find(id);
        if (it == texts.end()) return false;
        text += it->second;
        return true;
    }
};

struct Published {
    std::u16string topic, payload;
};
struct RecordingPublisher : halvo::IMessageBusPublisher {
    std::u16string GetName() const override { return halvo::kPublisherComponent; }
    void Shutdown() override {}
    bool Publish(const std::u16string& type, const std::u16string& payload) override {
        // The message is recorded even when the publisher is set to refuse it, so a filled list
        // shows an attempt and not a success.
        sent.push_back({type, payload});
        return accept;
    }
    std::vector<Published> sent;
    bool accept = true;
};

struct Alerter : ::testing::Test {
    std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
    // Points into the source that the alerter from the latest make() owns, so it is valid only
    // while that alerter lives.
    MapTexts* texts = nullptr;
    std::unique_ptr<halvo::InfectionMsgBusAlerter> make() {
        auto t = std::make_unique<MapTexts>();
        texts = t.get();
        auto a = std::make_unique<halvo::InfectionMsgBusAlerter>(std::move(t), publisher);
        EXPECT_TRUE(a->Initialize({}));
        return a;
    }
    // Returns a member with one level of JSON escaping removed; the quotes that belong to the
    // value itself stay. An index past the last message throws.
    std::u16string member(std::size_t i, const char16_t* name) {
        Orvik::JSONFormatter f;
        EXPECT_TRUE(f.parse(publisher->sent.at(i).payload));
        std::u16string v;
        EXPECT_TRUE(f.getString(name, v));
        return v;
    }
    LogCapture logs;
};

TEST_F(Alerter, AnInfectedOnAccessResultPublishesTheAlertDescription) {
    auto a = make();
    a->HandleScanResult(infected_event(scan_reaction::COMPLETE_REPAIR, 70));
    ASSERT_EQ(publisher->sent.size(), 1u);
    EXPECT_EQ(publisher->sent[0].topic, u"Infected file alert");
    // Members in order, the double quotes inside the values escaped.
    EXPECT_EQ(publisher->sent[0].payload,
              u"{\"title\":\"\\\"Threat removed\\\"\",\"message\":\"\\\"C:\\\\data\\\\evil.exe was removed\\\"\","
              u"\"id\":\"alert.html\",\"action_array\":\"{\\\"\\\\\\\"Close\\\\\\\"\\\":\\\"\\\\\\\"window.external."
              u"PostMessage('WM_CLOSE');\\\\\\\"\\\"}\"}");
    // The action list is a JSON object stored as a string, so it has to be parsed a second time.
    // Its key and value carry their own double quotes, which is why the name looked up includes
    // them.
    Orvik::JSONFormatter action;
    ASSERT_TRUE(action.parse(member(0, u"action_array")));
    std::u16string value;
    ASSERT_TRUE(action.getString(u"\"Close\"", value));
    EXPECT_EQ(value, u"\"window.external.PostMessage('WM_CLOSE');\"");
    EXPECT_EQ(logs.count_containing(u"Publishing infection message str={\"title\""), 1);
}

TEST_F(Alerter, TheOutcomeTextFollowsTheReportedReaction) {
    struct Case {
        scan_reaction reaction;
        std::uint32_t reputation;
        bool blocking;
        const char16_t* title;
    } cases[] = {
        {scan_reaction::NONE, 1, true, u"\"Threat blocked\""},
        {scan_reaction::NONE, 1, false, u"\"Threat found\""},
        {scan_reaction::BLOCK, 15, false, u"\"Threat blocked\""},
        {scan_reaction::PARTIAL_REPAIR, 50, false, u"\"Threat partly cleaned\""},
        {scan_reaction::BLACKLIST, 1, false, u"\"Threat blacklisted\""},
        {scan_reaction::REPAIR_FAILED, 1, false, u"\"Threat found\""},
    };
    auto a = make();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto e = infected_event(cases[i].reaction, cases[i].reputation);
        e->blocking(cases[i].blocking);
        a->HandleScanResult(e);
        // One alerter and one publisher serve all rows, so the list grows by one per row and the
        // row number is also the message index.
        ASSERT_EQ(publisher->sent.size(), i + 1);
        EXPECT_EQ(member(i, u"title"), cases[i].title) << i;
    }
}

TEST_F(Alerter, OnDemandCleanAndUnrepairableRequestsPublishNothing) {
    auto a = make();
    auto ods = infected_event();
    ods->source = 1;
    a->HandleScanResult(ods);
    auto no_repair = infected_event();
    // Clears the block_or_first_repair bits and keeps all others, which marks a request that
    // allows neither of these actions.
    no_repair->SetActionMask(~halvo::action_bits::block_or_first_repair);
    a->HandleScanResult(no_repair);
    a->HandleScanResult(clean_event());
    EXPECT_TRUE(publisher->sent.empty());
    // Only the clean event leaves this line; the other two are dropped on other grounds, so the
    // count is 1 and not 3.
    EXPECT_EQ(logs.count(1, u"Ignoring event, not infected and no reaction"), 1);
    // An AMSI request is the alerter's as well.
    auto amsi = infected_event();
    amsi->source = 2;
    a->HandleScanResult(amsi);
    EXPECT_EQ(publisher->sent.size(), 1u);
}

TEST_F(Alerter, AMissingTextDropsTheWholeAlert) {
    // These are the texts a complete repair needs: the title's start, the joining word, the button
    // and the outcome. Texts for other outcomes are not looked up.
    for (UINT missing : {2080u, 2084u, 2085u, 2086u}) {
        auto a = make();
        // The text is taken out after Initialize has succeeded, so the loss shows up only when the
        // event is handled. Each round has a new map, so one text at a time is absent.
        texts->texts.erase(missing);
        logs.clear();
        a->HandleScanResult(infected_event(scan_reaction::COMPLETE_REPAIR, 70));
        EXPECT_TRUE(publisher->sent.empty()) << missing;
        EXPECT_EQ(logs.count(4, u"Couldn't build alert for infection event.  file=C:\\data\\evil.exe, reaction=5"), 1)
            << missing;
    }
}

TEST_F(Alerter, InitializeNeedsTextsAndAPublisherAndAFailedPublishIsLogged) {
    {
        auto t = std::make_unique<MapTexts>();
        // This has to be set before the source is moved into the alerter, which calls
        // InitializeStringResource during Initialize.
        t->init_ok = false;
        halvo::InfectionMsgBusAlerter a(std::move(t), publisher);
        EXPECT_FALSE(a.Initialize({}));
        EXPECT_EQ(logs.count(4, u"Failed to initialize the string resouce."), 1);
    }
    {
        halvo::InfectionMsgBusAlerter a(std::make_unique<MapTexts>(), nullptr);
        EXPECT_FALSE(a.Initialize({}));
        EXPECT_EQ(logs.count(4, u"Can't create message bus publisher, can not create component"), 1);
        // Handling an event after a failed Initialize must log and return without using the null
        // publisher.
        a.HandleScanResult(infected_event());
        EXPECT_EQ(logs.count(4, u"Can't handle scan event, message bus not ready"), 1);
    }
    {
        halvo::InfectionMsgBusAlerter a(nullptr, publisher);
        EXPECT_FALSE(a.Initialize({}));
    }
    auto a = make();
    // Refusal starts only after Initialize, so the alert is built in full and fails at the last
    // step.
    publisher->accept = false;
    a->HandleScanResult(infected_event());
    EXPECT_EQ(logs.count(4, u"Failed to publish infection alert message"), 1);
}

TEST(AlertPath, LongPathsAreShortenedToTwoHundredCharacters) {
    const std::u16string tail(300, u'x');
    const std::u16string p201 = u"C:\\" + tail.substr(0, 198);
    // The path has 3 + 198 = 201 characters, one too many. The result keeps "C:\", adds "..." and
    // takes the last 194 characters: 3 + 3 + 194 = 200.
    EXPECT_EQ(halvo::shorten_alert_path(p201), u"C:\\..." + p201.substr(201 - 194));
    const std::u16string p200 = u"C:\\" + tail.substr(0, 197);
    EXPECT_EQ(halvo::shorten_alert_path(p200), p200);
    const std::u16string unc = u"\\\\srv\\share\\" + tail;
    // A network path has no drive start to keep, so it becomes "..." and the last 197 characters,
    // again 200.
    EXPECT_EQ(halvo::shorten_alert_path(unc), u"..." + unc.substr(unc.size() - 197));
    // A ":\" too far in to keep its start: the start is dropped like a path without one.
    const std::u16string late = tail.substr(0, 250) + u"D:\\" + tail.substr(0, 10);
    EXPECT_EQ(halvo::shorten_alert_path(late), u"..." + late.substr(late.size() - 197));
    // Replaces "a drive colon beyond position 197 runs past the end": the last start that
    // still fits ends right at the cut; one further in is dropped.
    const std::u16string fits = tail.substr(0, 195) + u":\\" + tail.substr(0, 20);
    // The ":\" takes positions 195 and 196, so the start is exactly 197 characters long. With
    // "..." that makes 200, and nothing of the rest is left.
    EXPECT_EQ(halvo::shorten_alert_path(fits), fits.substr(0, 197) + u"...");
    const std::u16string past = tail.substr(0, 196) + u":\\" + tail.substr(0, 20);
    // One character further in, the start would be 198 long and give 201 with the dots, so it is
    // dropped.
    EXPECT_EQ(halvo::shorten_alert_path(past), u"..." + past.substr(past.size() - 197));
    for (const auto& p : {p201, unc, late, fits, past}) EXPECT_EQ(halvo::shorten_alert_path(p).size(), 200u);
}

// Replaces "the alert page shows the path as it is": the quoted path is HTML-escaped
// after shortening, so an entity is never cut in two.
TEST_F(Alerter, ThePathInTheAlertMessageIsEscapedForTheAlertPage) {
    auto a = make();
    auto e = std::make_shared<TestEvent>(u"C:\\Tom's & Jerry's\\evil.exe");
    e->finish(scan_reaction::BLOCK, 1);
    a->HandleScanResult(e);
    ASSERT_EQ(publisher->sent.size(), 1u);
    // The apostrophes and the ampersand become entities. The backslashes are single again because
    // parsing the payload has undone the JSON escaping.
    EXPECT_EQ(member(0, u"message"), u"\"C:\\Tom&#39;s &amp; Jerry&#39;s\\evil.exe was blocked\"");
}

struct ZeroBoot : ::testing::Test {
    // The key lives in the registry and can be left over from another test, so each test starts
    // without it.
    void SetUp() override { RegDeleteKeyW(HKEY_LOCAL_MACHINE, key); }
    static bool key_exists() {
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
        RegCloseKey(k);
        return true;
    }
    // The key is static because the fan-out test at the end uses it without this fixture.
    static constexpr const char16_t* key = u"SOFTWARE\\Tarvex\\Volatile\\ZeroBoot";
    LogCapture logs;
};

TEST_F(ZeroBoot, EveryInfectedResultRecreatesTheVolatileKeyWhateverItsSource) {
    halvo::scan_queue::ZeroBootResultHandler h;
    ASSERT_TRUE(h.Initialize({}));
    EXPECT_EQ(h.GetName(), u"ZeroBootHandlerComponent");
    h.HandleScanResult(clean_event());
    EXPECT_FALSE(key_exists());
    EXPECT_EQ(logs.count(1, u"Ignoring event, not infected and no reaction"), 1);

    auto ods = infected_event();
    // An on-demand result, which the alerter ignores, must create the key all the same.
    ods->source = 1;
    h.HandleScanResult(ods);
    EXPECT_TRUE(key_exists());
    // A value put under it goes with the next detection: the key is made anew.
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
    const DWORD one = 1;
    // The marker makes the two outcomes distinguishable: a key that was merely opened again would
    // still hold it, while a deleted and recreated key does not.
    ASSERT_EQ(RegSetValueExW(k, u"Marker", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
    RegCloseKey(k);
    h.HandleScanResult(infected_event());
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k), ERROR_SUCCESS);
    // With all output pointers null the call only tells whether the value exists.
    EXPECT_EQ(RegQueryValueExW(k, u"Marker", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
    // One line per infected result, and none for the clean one.
    EXPECT_EQ(logs.count(1, u"Disable zero boot..."), 2);
}

}  // namespace infection_alerter_test

namespace infection_alerter_test {

// The product's "InstallDir" names the staging install folder, which holds the stand-in
// language resource library.
bool set_install_dir() {
    const auto folder = host::trust::system_path_from_linux(halvo::testing::PrivateRoot::install());
    HKEY k = nullptr;
    if (!folder || RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\VyrAV", 0, nullptr, 0, KEY_SET_VALUE,
                                   nullptr, &k, nullptr) != ERROR_SUCCESS)
        return false;
    // The byte count covers the terminating null: a path of 10 characters is written as 22 bytes.
    const bool ok = RegSetValueExW(k, u"InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder->c_str()),
                                   static_cast<DWORD>((folder->size() + 1) * 2)) == ERROR_SUCCESS;
    RegCloseKey(k);
    return ok;
}

TEST(LanguageModuleTexts, TheAlertTextsComeFromTheInstallFoldersResourceLibrary) {
    LogCapture logs;
    utils_test_support::LogCapture reader_logs;  // the service's resource reader logs as the utilities do
    auto texts = halvo::make_language_module_texts();
    std::u16string text = u"x";
    // Must fail because the source is not initialized yet. The text has to keep its "x", which the
    // comparison with "xThreat " further down confirms.
    EXPECT_FALSE(texts->AppendResourceString(2080, text));
    EXPECT_EQ(reader_logs.count(u"KolRuntimeMui not initialized. Must call InitializeStringResource prior to calling "
                                u"this method."),
              1);

    ASSERT_TRUE(set_install_dir());

    ASSERT_TRUE(texts->InitializeStringResource());
    // These eight ids are the ones the alerter's text map above provides, so the library has to
    // hold a text for each of them.
    for (UINT id = 2080; id <= 2087; ++id) {
        std::u16string t;
        EXPECT_TRUE(texts->AppendResourceString(id, t)) << id;
        EXPECT_FALSE(t.empty()) << id;
    }
    EXPECT_TRUE(texts->AppendResourceString(2080, text));
    EXPECT_EQ(text, u"xThreat ");
    EXPECT_FALSE(texts->AppendResourceString(2099, text));
    // The failed lookup has added nothing to the text already collected.
    EXPECT_EQ(text, u"xThreat ");
    EXPECT_EQ(reader_logs.count(u"Failed to get resource length. String ID maybe invalid"), 1);

    // With the library in place the component factory makes the alerter.
    auto alerter = halvo::ComponentFactory::Instance().Create(u"Infection MB Alerter", {});
    EXPECT_FALSE(alerter.component);  // no bus publisher without a manager
    EXPECT_EQ(logs.count(4, u"Can't create message bus publisher, can not create component"), 1);

    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\VyrAV", u"InstallDir");
}

}  // namespace infection_alerter_test

namespace infection_alerter_test {

// A manager that makes components through the factory, except the ones the test put in.
struct FactoryManager : halvo::IComponentManager, std::enable_shared_from_this<FactoryManager> {
    std::shared_ptr<halvo::IComponent> GetComponent(const std::u16string& name) override {
        auto it = components.find(name);
        if (it != components.end()) return it->second;
        auto made = halvo::ComponentFactory::Instance().Create(name, weak_from_this());
        std::shared_ptr<halvo::IComponent> c(std::move(made.component));
        // A component that could not be made is not stored, so the next request for the name tries
        // the factory again.
        if (c) components[name] = c;
        return c;
    }
    std::pair<std::error_code, std::shared_ptr<halvo::IComponent>> CreateComponent(const std::u16string& name) override {
        // The error code is empty even when nothing could be made, so the pointer is the only sign
        // of failure.
        return {{}, GetComponent(name)};
    }
    halvo::IComponent* GetSingleton(const std::u16string&) override { return nullptr; }
    void Shutdown() override {}
    std::map<std::u16string, std::shared_ptr<halvo::IComponent>> components;
};

TEST(ResultFanOut, ADetectionReachesTheScanLogTheBusAndTheZeroBootKey) {
    ASSERT_TRUE(set_install_dir());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, ZeroBoot::key);
    // Removes older logs, so the record found below can only come from this detection.
    std::filesystem::remove_all(program_data() / "Tarvex");

    auto manager = std::make_shared<FactoryManager>();
    auto publisher = std::make_shared<RecordingPublisher>();
    // Put in before the queue is requested: GetComponent looks here first, so a component asking
    // for the publisher by name gets the recorder and the factory is not used.
    manager->components[halvo::kPublisherComponent] = publisher;
    auto queue = std::dynamic_pointer_cast<halvo::IScanResultQueue>(manager->GetComponent(u"ScanResultQueueComponent"));
    ASSERT_TRUE(queue);

    auto e = infected_event(scan_reaction::COMPLETE_REPAIR, 70);
    queue->HandleScanResult(e);
    // The record holds the path, the reputation 70, the reaction as 5 and the infection name,
    // separated by tabs. The tab before the line end closes an empty last field.
    EXPECT_NE(read_utf16_log(vyrav_log("oas.log")).find(u"\tC:\\data\\evil.exe\t70\t5\tEicar-Test\t\r\n"),
              std::u16string::npos);
    ASSERT_EQ(publisher->sent.size(), 1u);
    Orvik::JSONFormatter f;
    ASSERT_TRUE(f.parse(publisher->sent[0].payload));
    std::u16string title;
    ASSERT_TRUE(f.getString(u"title", title));
    EXPECT_EQ(title, u"\"Threat removed\"");
    EXPECT_TRUE(ZeroBoot::key_exists());

    // The queue is shut down before the log folder it writes to is removed.
    queue->Shutdown();
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\VyrAV", u"InstallDir");
    std::filesystem::remove_all(program_data() / "Tarvex");
}

}  // namespace infection_alerter_test
