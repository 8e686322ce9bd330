#include "service/ondemandscan/bridge/progress_bridge.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>

#include "host/bus/socket.h"
#include "host/os/power.h"
#include "host/os/power_source.h"
#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "service/ComponentManager/tests/bus_broker.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/Utils/orq_config.h"
#include "service/Utils/orq_config_object.h"
#include "service/ods_com/monitors.h"
#include "service/ods_com/ods_server.h"
#include "service/ods_com/ods_session.h"
#include "service/ods_com/platform_clients.h"
#include "service/ods_com/scheduler.h"
#include "service/onaccess/message_handlers.h"
#include "service/ondemandscan/tests/ods_test_support.h"
#include "testing/testing.h"

namespace progress_bridge_test {

using namespace ods_test_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using halvo::KolODSProgressBridge;
using host::com::ComPtr;

// The session's scan callback: what the bridge notifies, in order.
class CallbackDouble final : public IQvObScanCallback {
public:
    static ComPtr<CallbackDouble> make() { return ComPtr<CallbackDouble>::adopt(new CallbackDouble); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IQvObScanCallback::iid) return E_NOINTERFACE;
        *ppv = static_cast<IQvObScanCallback*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, const LPCOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Progress(LONG id, VARIANT info1, VARIANT) override {
        if (on_progress) on_progress();
        std::lock_guard lock(m_);
        ids_.push_back(id);
        if (id == 4 && info1.vt == VT_BOOL) cancelled_ = info1.boolVal == VARIANT_TRUE;
        cv_.notify_all();
        return S_OK;
    }
    std::function<void()> on_progress;  // set before the notifications begin
    // Waits until `id` has come `times` times.
    bool wait_for(LONG id, std::size_t times = 1, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout,
                            [&] { return static_cast<std::size_t>(std::count(ids_.begin(), ids_.end(), id)) >= times; });
    }
    std::vector<LONG> ids() {
        std::lock_guard lock(m_);
        return ids_;
    }
    bool cancelled() {
        std::lock_guard lock(m_);
        return cancelled_;
    }
    long count(LONG id) {
        auto all = ids();
        return std::count(all.begin(), all.end(), id);
    }

private:
    CallbackDouble() = default;
    ~CallbackDouble() = default;
    std::atomic<ULONG> refs_{1};
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<LONG> ids_;
    bool cancelled_ = false;
};

// A VARIANT holding a one-dimensional array of BSTR paths.
struct PathList {
    host::com::Variant v;
    explicit PathList(const std::vector<std::u16string>& paths) {
        SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(paths.size()));
        for (LONG i = 0; i < static_cast<LONG>(paths.size()); ++i) {
            host::com::Bstr b{paths[static_cast<std::size_t>(i)]};
            SafeArrayPutElement(array, &i, b.get());
        }
        v.vt = VT_ARRAY | VT_BSTR;
        v.parray = array;
    }
};

// A client's collection of paths: `items` elements of one text (endless when none is
// given), counting what the service asks of it.
class CollectionDouble final : public IDispatch, public IEnumVARIANT {
public:
    CollectionDouble(std::u16string text, std::optional<std::size_t> items) : text_(std::move(text)), items_(items) {}
    std::size_t nexts = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IDispatch) *ppv = static_cast<IDispatch*>(this);
        else if (riid == IEnumVARIANT::iid) *ppv = static_cast<IEnumVARIANT*>(this);
        else return E_NOINTERFACE;
        return S_OK;  // lives on the test's stack
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, const LPCOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                     UINT*) override {
        if (id != DISPID_NEWENUM || !result) return DISP_E_MEMBERNOTFOUND;
        result->vt = VT_UNKNOWN;
        result->punkVal = static_cast<IEnumVARIANT*>(this);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Next(ULONG, VARIANT* items, ULONG* fetched) override {
        ++nexts;
        if (items_ && nexts > *items_) {
            *fetched = 0;
            return S_FALSE;
        }
        items->vt = VT_BSTR;
        items->bstrVal = SysAllocStringLen(text_.data(), static_cast<UINT>(text_.size()));
        *fetched = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT**) override { return E_NOTIMPL; }

private:
    std::u16string text_;
    std::optional<std::size_t> items_;
};

// What a client hands over as its paths costs the service a bounded count, size and time:
// an endless collection, one of huge paths, a slow one and arrays beyond the limits are
// refused, having been read no further than the limit.
TEST(PathListLimits, AClientsListBeyondItsLimitsIsRefused) {
    const halvo::path_list_limits defaults;
    halvo::path_list_limits no_time;
    no_time.max_time = std::chrono::milliseconds(-1);
    halvo::path_list_limits small_total;
    small_total.max_total_chars = 10;
    const std::u16string huge(64 * 1024, u'a');
    struct Case {
        const char* name;
        std::u16string text;
        std::optional<std::size_t> items;
        bool as_array;
        const halvo::path_list_limits& limits;
        HRESULT expected;
        std::size_t max_reads;
    } cases[] = {
        {"an endless collection", u"C:\\a", std::nullopt, false, defaults, E_INVALIDARG, defaults.max_elements + 1},
        {"an endless collection of empty texts", u"", std::nullopt, false, defaults, E_INVALIDARG,
         defaults.max_elements + 1},
        {"a collection of huge paths", huge, 3000, false, defaults, E_INVALIDARG, 1},
        {"a collection slower than allowed", u"C:\\a", 2, false, no_time, HRESULT_FROM_WIN32(ERROR_TIMEOUT), 1},
        {"a collection adding up to too much", u"C:\\abcd", 3, false, small_total, E_INVALIDARG, 2},
        {"an array of too many", u"C:\\a", defaults.max_elements + 1, true, defaults, E_INVALIDARG, 0},
        {"an array of huge paths", huge, 2, true, defaults, E_INVALIDARG, 0},
        {"a collection within the limits", u"C:\\a", 3, false, defaults, S_OK, 4},
        {"an array within the limits", u"C:\\a", 3, true, defaults, S_OK, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CollectionDouble collection(c.text, c.items);
        std::optional<PathList> array;
        host::com::Variant by_collection;
        if (c.as_array) {
            array.emplace(std::vector<std::u16string>(*c.items, c.text));
        } else {
            by_collection.vt = VT_DISPATCH;
            by_collection.pdispVal = &collection;
            collection.AddRef();
        }
        std::vector<std::u16string> paths{u"left over"};
        EXPECT_EQ(halvo::variant_to_path_list(c.as_array ? array->v : by_collection, paths, c.limits), c.expected);
        EXPECT_LE(collection.nexts, c.max_reads);
        if (c.expected == S_OK) EXPECT_EQ(paths.size(), *c.items);
        else EXPECT_TRUE(paths.empty());
        by_collection.vt = VT_EMPTY;  // the double is not released through the variant
    }
}

// Two EICAR files among clean ones, in two folders.
struct Tree {
    halvo::testing::TempDir dir;
    fs::path a = dir.path() / "a", b = dir.path() / "b";
    Tree() {
        fs::create_directories(a);
        fs::create_directories(b);
        halvo::testing::write_file(a / "eicar.com", eicar());
        halvo::testing::write_file(b / "eicar.txt", eicar());
        for (int i = 0; i < 3; ++i) {
            halvo::testing::write_file(a / ("clean" + std::to_string(i)), "clean");
            halvo::testing::write_file(b / ("clean" + std::to_string(i)), "clean");
        }
    }
    static constexpr int kFiles = 8;
};

// The engine and the bridges of the service, meeting over the real bus broker as the
// service does (the engine's scan queue answers from the files' content).
struct RootProgressBridge : ::testing::Test {
    kol_test_support::BusBroker bus;
    FakeQueue* queue = nullptr;
    std::unique_ptr<halvo::COnDemandScan> engine;

    void SetUp() override {
        HALVO_REQUIRE_ROOT();  // the service's name on the bus is root's alone
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        halvo::testing::set_env("HALVO_BUS_SERVICE", "VyrAVSvc");
        bus.start();

        auto q = std::make_unique<FakeQueue>();
        queue = q.get();
        halvo::CODSEngine::parts parts;
        parts.queue = std::move(q);
        parts.texts = std::make_unique<FixedTexts>();
        engine = std::make_unique<halvo::COnDemandScan>();
        ASSERT_TRUE(engine->initialize_with(
            halvo::get_typed_component<halvo::IMessageBusPublisher>(halvo::kPublisherComponent),
            halvo::get_typed_component<halvo::IMessageBusSubscriber>(halvo::kSubscriberComponent), std::move(parts)));
        ASSERT_EQ(engine->Start(), 0u);
    }
    void TearDown() override {
        bridges.clear();
        if (engine) engine->Shutdown();
        engine.reset();
        // As the server's stop does: sessions' close work ends before the process's statics go.
        EXPECT_TRUE(halvo::CQvObODSSession::wait_for_close_work(std::chrono::seconds(30)));
        halvo::testing::set_env("HALVO_BUS_SERVICE", std::nullopt);
        CoUninitialize();
    }
    // A session's bridge as the component manager makes it, with its callback.
    std::shared_ptr<KolODSProgressBridge> bridge(bool follows_every_scan, const ComPtr<CallbackDouble>& callback) {
        auto [error, component] = halvo::ComponentManager::Instance()->CreateComponent(KolODSProgressBridge::kName);
        EXPECT_FALSE(error.value()) << error.message();
        auto made = std::dynamic_pointer_cast<KolODSProgressBridge>(component);
        EXPECT_TRUE(made);
        if (!made) return nullptr;
        made->set_follows_every_scan(follows_every_scan);
        EXPECT_TRUE(made->SetCallback(ComPtr<IQvObScanCallback>(callback.get())));
        bridges.push_back(made);
        return made;
    }
    std::vector<std::shared_ptr<KolODSProgressBridge>> bridges;
};

std::vector<std::u16string> names_in(halvo::CQvObScanResult* results) {
    std::vector<std::u16string> out;
    for (LONG i = 0;; ++i) {
        host::com::Variant record;
        LONG result = 0;
        results->Get(i, &record, &result);
        if (result != 0) break;
        ComPtr<IQvObInfection3> infection;
        record.pdispVal->QueryInterface(IQvObInfection3::iid, infection.put_void());
        host::com::Variant name;
        infection->GetFileName(&name, &result);
        out.emplace_back(name.bstrVal);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A custom scan and a right-click scan of two folders reach the session as 17, 1,
// scanning, one detection each, and one end; the detections land in the collection;
// a synchronous scan answers the end's counts.
TEST_F(RootProgressBridge, ScansReachTheSessionAsNotificationsAndResults) {
    Tree tree;
    auto callback = CallbackDouble::make();
    auto b = bridge(false, callback);
    ASSERT_TRUE(b);
    PathList one({win(tree.a)});
    ASSERT_TRUE(b->StartScan(1, one.v, ::getpid()));
    ASSERT_TRUE(callback->wait_for(4));
    auto ids = callback->ids();
    ASSERT_GE(ids.size(), 4u);
    EXPECT_EQ(ids.front(), 17);
    EXPECT_EQ(ids[1], 1) << "scan_started";
    EXPECT_EQ(ids.back(), 4);
    EXPECT_EQ(callback->count(3), 1);
    EXPECT_EQ(callback->count(18), 0);
    EXPECT_EQ(names_in(b->scan_result()), std::vector<std::u16string>{win(tree.a / "eicar.com")});
    EXPECT_EQ(b->GetProgressPercentage(), 100);

    PathList both({win(tree.a) + u"\\", win(tree.b)});
    ASSERT_TRUE(b->StartScan(2, both.v, ::getpid()));
    ASSERT_TRUE(callback->wait_for(4, 2));
    EXPECT_EQ(callback->count(3), 3);
    EXPECT_EQ(names_in(b->scan_result()).size(), 3u);
    host::com::Variant scanned;
    LONG result = 0;
    b->scan_result()->GetStats(1, &scanned, &result);
    EXPECT_EQ(scanned.lVal, Tree::kFiles);

    // The engine takes a new request once its run has ended, a moment after the end it
    // broadcasts: a start before that is refused as busy.
    scan_finished_info_ info{};
    ASSERT_TRUE(halvo::testing::eventually([&] { return b->scan_synchronous(1, one.v, ::getpid(), &info); }, 30s));
    EXPECT_EQ(info.found, 1u);
    EXPECT_EQ(info.scanned, static_cast<ULONG>(Tree::kFiles / 2));
}

// A non-administrator's bridge follows only the scan it started; an administrator's
// follows every scan the engine runs.
TEST_F(RootProgressBridge, ABridgeOfItsOwnScansFollowsNoOtherScan) {
    Tree tree;
    auto admin_cb = CallbackDouble::make(), user_cb = CallbackDouble::make();
    auto admin = bridge(true, admin_cb);
    auto user = bridge(false, user_cb);
    ASSERT_TRUE(admin && user);
    PathList where({win(tree.a)});
    // The engine takes a new request once its last run has ended, a moment after the end
    // it broadcasts: a start before that is refused as busy.
    const auto started = [&](KolODSProgressBridge& b) {
        return halvo::testing::eventually([&] { return b.StartScan(1, where.v, ::getpid()); }, 30s);
    };
    ASSERT_TRUE(started(*admin));
    ASSERT_TRUE(admin_cb->wait_for(4));
    ASSERT_TRUE(started(*user));
    ASSERT_TRUE(user_cb->wait_for(4));
    ASSERT_TRUE(admin_cb->wait_for(4, 2));
    const auto ids = user_cb->ids();
    EXPECT_EQ(ids.front(), 17) << "nothing of the first scan reached the user's session";
    EXPECT_EQ(user_cb->count(4), 1);
    EXPECT_EQ(user_cb->count(3), 1);
    EXPECT_EQ(names_in(user->scan_result()).size(), 1u);
    EXPECT_EQ(admin_cb->count(3), 2);
}

// Only the service speaks for the engine: a broadcast another process publishes, even one
// whose header claims the service, changes nothing.
TEST_F(RootProgressBridge, AForgedBroadcastDoesNothing) {
    auto callback = CallbackDouble::make();
    auto b = bridge(true, callback);
    ASSERT_TRUE(b);
    kol_test_support::LogCapture log;
    halvo::testing::ChildProcess::Options opts;
    opts.env["HALVO_BUS_SERVICE"] = "";
    auto forger = halvo::testing::run({(halvo::testing::staging_install_dir() / "halvo-bus").string(), "publish",
                                       "core_broadcast", R"({"msg_type":"scan_started","payload":{"result":0}})",
                                       "--fake-identity"},
                                      opts);
    ASSERT_EQ(forger.exit_code, 0) << forger.err;
    ASSERT_TRUE(halvo::testing::eventually([&] {
        for (const auto& line : log.lines())
            if (line.text.find(u"does not come from the service") != std::u16string::npos) return true;
        return false;
    }, 20s));
    EXPECT_TRUE(callback->ids().empty());
}

// Another user cannot have the service answer a bridge in the bridge's name: requests
// under a bridge's sender ids, published by uid 65534 to the service's handlers that
// answer anyone (a file scan, the scan state, a refused pause, a refused start), are
// answered under no id, and neither an administrator's bridge nor a user's changes.
TEST_F(RootProgressBridge, AnotherUsersRequestsUnderABridgesIdsChangeNothing) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is needed to publish as another user";
    const char* root_env = std::getenv("HALVO_ROOT");
    ASSERT_NE(root_env, nullptr);
    const fs::path root(root_env);
    for (auto p = host::bus::socket_path().parent_path(); p != root.parent_path(); p = p.parent_path())
        fs::permissions(p, fs::perms(0755));  // the other user reaches the broker
    auto scan_file = halvo::MessageHandler::GetInstance(
        halvo::kScanFileTopic, halvo::get_typed_component<halvo::IMessageBusSubscriber>(halvo::kSubscriberComponent),
        halvo::get_typed_component<halvo::IMessageBusPublisher>(halvo::kPublisherComponent));
    ASSERT_TRUE(scan_file);
    auto admin_cb = CallbackDouble::make(), user_cb = CallbackDouble::make();
    auto admin = bridge(true, admin_cb);
    auto user = bridge(false, user_cb);
    ASSERT_TRUE(admin && user);
    const std::string tool = (halvo::testing::staging_install_dir() / "halvo-bus").string();
    const auto id = [](const std::shared_ptr<KolODSProgressBridge>& b, const char16_t* kind) {
        return host::text::to_utf8(b->sender_for(kind));
    };
    const std::pair<std::string, std::string> forged[] = {
        {"kol.scan_file", R"({"sender_id":")" + id(admin, KolODSProgressBridge::kScanFileSender) + R"(","payload":{}})"},
        {"kol.scan_file", R"({"sender_id":")" + std::string("07f6c25c-6ea2-497c-8e2d-2cc8689fa0a8") + R"(","payload":{}})"},
        {"kol.ods_state", R"({"sender_id":")" + id(admin, KolODSProgressBridge::kPauseSender) + R"("})"},
        {"kol.pause_scan", R"({"sender_id":")" + id(admin, KolODSProgressBridge::kResumeSender) + R"("})"},
        {"kol.start_scan",
         R"({"sender_id":")" + id(user, KolODSProgressBridge::kStartSender) + R"(","payload":{"type":99}})"},
    };
    halvo::testing::ChildProcess::Options anyone;
    anyone.env["HALVO_BUS_SERVICE"] = "";  // no claim on the service's name
    halvo::testing::ChildProcess answers({tool, "subscribe", "core_response", "--count",
                                          std::to_string(std::size(forged)), "--for-ms", "30000"},
                                         anyone);
    ASSERT_TRUE(answers.wait_for_output("ready", 20s)) << answers.stderr_so_far();
    for (const auto& [topic, text] : forged) {
        auto sent = halvo::testing::run(
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool, "publish", topic, text},
            anyone);
        ASSERT_EQ(sent.exit_code, 0) << sent.out << sent.err;
    }
    const auto got = answers.wait(40s);
    ASSERT_EQ(got.exit_code, 0) << got.out << got.err;
    // Every one was answered, under no id.
    std::size_t unaddressed = 0;
    const std::string no_id = R"(\"sender_id\":\"\")";  // as the tool prints the data
    for (auto at = got.out.find(no_id); at != std::string::npos; at = got.out.find(no_id, at + 1))
        ++unaddressed;
    EXPECT_EQ(unaddressed, std::size(forged)) << got.out;
    // The answers reached the bridges before the tool saw the last; nothing came of them.
    ASSERT_TRUE(admin->wait_until_idle(20s));
    ASSERT_TRUE(user->wait_until_idle(20s));
    EXPECT_TRUE(admin_cb->ids().empty());
    EXPECT_TRUE(user_cb->ids().empty());
    EXPECT_EQ(admin->IsPausingOrPaused(), 0);
}

// The machine as host/os reads it: its power supplies and its sleep mode (s2idle, so a
// suspend is connected standby); the service's connected-standby monitor runs over them.
struct StandbyMachine {
    halvo::testing::TempDir dir{"standby"};
    fs::path supplies = dir.path() / "power_supply", mem_sleep = dir.path() / "mem_sleep";
    halvo::CQvCSMonitor monitor;
    StandbyMachine() {
        host::os::set_power_supply_dir(supplies);
        host::os::set_mem_sleep_file(mem_sleep);
        halvo::testing::write_file(mem_sleep, "[s2idle] deep\n");
        power(false);
    }
    ~StandbyMachine() {
        monitor.Stop();
        monitor.Wait();
        host::os::set_power_supply_dir({});
        host::os::set_mem_sleep_file({});
    }
    // Once the monitor watches standby it turns the pair off.
    bool start() {
        HANDLE on = nullptr, off = nullptr;
        if (halvo::GenerateCSEvents(&on, &off) != S_OK) return false;
        ResetEvent(off);
        const bool started = monitor.Start(nullptr) == S_OK && WaitForSingleObject(off, 30000) == WAIT_OBJECT_0;
        CloseHandle(on);
        CloseHandle(off);
        return started;
    }
    void power(bool battery) {
        fs::remove_all(supplies);
        halvo::testing::write_file(supplies / "AC" / "type", "Mains\n");
        halvo::testing::write_file(supplies / "AC" / "online", battery ? "0\n" : "1\n");
        halvo::testing::write_file(supplies / "BAT0" / "type", "Battery\n");
        halvo::testing::write_file(supplies / "BAT0" / "status", battery ? "Discharging\n" : "Charging\n");
        host::os::recheck_power_source();
    }
};

// On battery in connected standby the session's scan pauses; it goes on when standby
// ends and then completes (a pause does not end it).
TEST_F(RootProgressBridge, BatteryInConnectedStandbyPausesTheScanUntilItEnds) {
    Tree tree;
    StandbyMachine machine;
    ASSERT_TRUE(machine.start());
    auto callback = CallbackDouble::make();
    auto b = bridge(false, callback);
    ASSERT_TRUE(b);
    queue->hold();  // the scan runs until the test lets its files be judged
    struct Release {
        FakeQueue* q;
        ~Release() { q->release(); }
    } release_at_end{queue};
    PathList where({win(tree.a)});
    ASSERT_TRUE(b->StartScan(1, where.v, ::getpid()));
    ASSERT_TRUE(callback->wait_for(1));

    machine.power(true);
    host::os::post_power_event(PBT_APMSUSPEND);
    ASSERT_TRUE(callback->wait_for(5));
    EXPECT_EQ(b->IsPausingOrPaused(), 1);
    EXPECT_EQ(callback->count(4), 0);

    host::os::post_power_event(PBT_APMRESUMEAUTOMATIC);
    ASSERT_TRUE(callback->wait_for(6));
    queue->release();
    ASSERT_TRUE(callback->wait_for(4));
    EXPECT_FALSE(callback->cancelled());
    EXPECT_EQ(callback->count(3), 1);
    EXPECT_EQ(b->IsPausingOrPaused(), 0);
}

// A session's stop reaches the engine as a request it takes: the held scan ends
// cancelled, not completed.
TEST_F(RootProgressBridge, ASessionsStopCancelsTheRunningScan) {
    Tree tree;
    auto callback = CallbackDouble::make();
    auto b = bridge(false, callback);
    ASSERT_TRUE(b);
    queue->hold();
    struct Release {
        FakeQueue* q;
        ~Release() { q->release(); }
    } release_at_end{queue};
    PathList where({win(tree.a)});
    kol_test_support::LogCapture log;
    ASSERT_TRUE(b->StartScan(1, where.v, ::getpid()));
    ASSERT_TRUE(callback->wait_for(1));
    ASSERT_TRUE(b->StopScan());
    // The files already handed to the engine are judged before the scan ends.
    ASSERT_TRUE(halvo::testing::eventually([&] {
        for (const auto& line : log.lines())
            if (line.text.find(u"Scanning has been stopped successfully") != std::u16string::npos) return true;
        return false;
    }, 30s));
    queue->release();
    ASSERT_TRUE(callback->wait_for(4));
    EXPECT_TRUE(callback->cancelled());
}

// On the real engine: a user's session cannot stop root's running scan (whose session
// then sees it complete).
TEST_F(RootProgressBridge, AUsersSessionDoesNotStopAnothersScan) {
    Tree tree;
    auto root_cb = CallbackDouble::make(), user_cb = CallbackDouble::make();
    auto roots = bridge(true, root_cb);
    auto users = bridge(false, user_cb);
    ASSERT_TRUE(roots && users);
    queue->hold();
    struct Release {
        FakeQueue* q;
        ~Release() { q->release(); }
    } release_at_end{queue};
    PathList where({win(tree.a)});
    ASSERT_TRUE(roots->StartScan(1, where.v, ::getpid()));
    ASSERT_TRUE(root_cb->wait_for(1));
    EXPECT_FALSE(users->StopScan());
    queue->release();
    ASSERT_TRUE(root_cb->wait_for(4));
    EXPECT_FALSE(root_cb->cancelled()) << "root's scan ran to its end";
}

// Root's session, beside a user's, stops root's running scan.
TEST_F(RootProgressBridge, RootsSessionStopsItsScanBesideAUsersSession) {
    Tree tree;
    auto root_cb = CallbackDouble::make(), user_cb = CallbackDouble::make();
    auto roots = bridge(true, root_cb);
    auto users = bridge(false, user_cb);
    ASSERT_TRUE(roots && users);
    queue->hold();
    struct Release {
        FakeQueue* q;
        ~Release() { q->release(); }
    } release_at_end{queue};
    PathList where({win(tree.a)});
    ASSERT_TRUE(roots->StartScan(1, where.v, ::getpid()));
    ASSERT_TRUE(root_cb->wait_for(1));
    ASSERT_TRUE(roots->StopScan());
    queue->release();
    ASSERT_TRUE(root_cb->wait_for(4));
    EXPECT_TRUE(root_cb->cancelled());
}

// A scan the engine could not run (a custom scan of a missing folder) ends as cut short,
// not completed: the shutdown an administrator asked for at the end of the scan does not
// follow.
TEST_F(RootProgressBridge, AScanOfNothingNeverPowersTheMachineOff) {
    ASSERT_EQ(halvo::load_orq_config_object(), S_OK);
    ASSERT_EQ(CQvGITHelper::Create(), S_OK);
    std::vector<bool> power_offs;
    std::mutex power_offs_lock;
    auto previous = host::os::set_power_off_call([&](bool reboot) {
        std::lock_guard lock(power_offs_lock);
        power_offs.push_back(reboot);
        return DWORD{0};
    });
    auto server = ComPtr<halvo::CQvObODS>::adopt(new halvo::CQvObODS);
    struct Service {
        halvo::CQvObODS* server;
        host::os::PowerOffCall previous;
        ~Service() {
            server->OnShutdown();
            CQvGITHelper::Destroy();
            host::os::set_power_off_call(std::move(previous));
        }
    } stop_at_end{server.get(), std::move(previous)};
    IQvObODSSession7* made = nullptr;
    ASSERT_EQ(server->CreateScheduledScanSession(1, &made), S_OK);
    auto session = ComPtr<IQvObODSSession7>::adopt(made);
    ASSERT_EQ(session->SetControl(1), S_OK);
    halvo::testing::TempDir dir;
    PathList missing({win(dir.path() / "gone")});
    host::com::Variant none;
    LONG r = -1;
    ASSERT_EQ(session->StartScan(none, none, missing.v, &r), S_OK);
    const auto progress = [&] {
        host::com::Variant id, info1, info2;
        session->GetScanProgress(&id, &info1, &info2);
        return std::make_pair(id.lVal, info1.vt == VT_BOOL && info1.boolVal == VARIANT_TRUE);
    };
    ASSERT_TRUE(halvo::testing::eventually([&] { return progress().first == 4; }, 30s));
    EXPECT_TRUE(progress().second) << "ended as cut short";
    // The session hears the engine's next broadcast only after it has handled the end.
    auto publisher = halvo::get_typed_component<halvo::IMessageBusPublisher>(halvo::kPublisherComponent);
    ASSERT_TRUE(publisher->Publish(u"kol.set_scan_parameters",
                                   u"{\"sender_id\":\"t\",\"payload\":{\"shutdown_on_complete\":false}}"));
    LONG control = 1;
    ASSERT_TRUE(halvo::testing::eventually([&] { return session->GetControl(&control) == S_OK && control == 0; }, 30s));
    std::lock_guard lock(power_offs_lock);
    EXPECT_TRUE(power_offs.empty());
}

int thread_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

// The scheduled scan end to end: the scheduler asks the scan service object for its
// session, whose bridge starts the engine's scheduled scan with the process in background
// mode; the completed scan's session closes after its (shortened) delay, which ends the
// scheduler's wait and the background mode.
TEST_F(RootProgressBridge, TheScheduledScanRunsInBackgroundAndItsSessionClosesAfterTheDelay) {
    KolSetting close_delay(u"ods_session_close_delay_ms", 150);
    ASSERT_EQ(halvo::load_orq_config_object(), S_OK);
    ASSERT_EQ(CQvGITHelper::Create(), S_OK);
    kol_test_support::LogCapture log;
    auto server = ComPtr<halvo::CQvObODS>::adopt(new halvo::CQvObODS);
    auto& scheduler = halvo::CQvScheduler::Instance();
    struct Service {
        halvo::CQvScheduler& scheduler;
        halvo::CQvObODS* server;
        ~Service() {
            scheduler.Stop();
            scheduler.Wait();
            server->OnShutdown();
            CQvGITHelper::Destroy();
        }
    } stop_at_end{scheduler, server.get()};
    queue->report_background_end = true;
    queue->hold_background = true;  // the engine's background scan runs until the test ends it
    struct Finish {
        FakeQueue* q;
        ~Finish() {
            q->hold_background = false;
            q->finish_background();
        }
    } finish_at_end{queue};
    const int normal = thread_nice();
    ASSERT_EQ(scheduler.Start(static_cast<halvo::CQvScheduledScanHost*>(server.get())), S_OK);
    ASSERT_EQ(server->StartScheduleScan(), S_OK);

    ASSERT_TRUE(halvo::testing::eventually([&] { return queue->background_actions.load() >= 1; }, 30s));
    EXPECT_EQ(thread_nice(), 19) << "every thread of the process in background mode";
    const auto seen = [&](std::u16string_view text) {
        for (const auto& line : log.lines())
            if (line.text.find(text) != std::u16string::npos) return true;
        return false;
    };
    const auto logged = [&](std::u16string_view text) {
        return halvo::testing::eventually([&] { return seen(text); }, 30s);
    };
    EXPECT_FALSE(seen(u"bSessionClosed=1")) << "the scheduler waits while the scan runs";
    queue->finish_background();
    EXPECT_TRUE(logged(u"after a delay of 150 milliseconds"));
    EXPECT_TRUE(logged(u"bSessionClosed=1"));
    EXPECT_TRUE(halvo::testing::eventually([&] { return thread_nice() == normal; }, 30s));
    // Threads the service started during the scan leave background mode with the others
    // (after them: the mode's end puts back the threads it lowered first).
    const auto low_thread = [] {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
            const auto tid = static_cast<id_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
            if (getpriority(PRIO_PROCESS, tid) == 19) return static_cast<long>(tid);
        }
        return 0L;
    };
    EXPECT_TRUE(halvo::testing::eventually([&] { return low_thread() == 0; }, 30s))
        << "thread " << low_thread();
}

// ---- the bridge's requests and the end of a scan, with the bus as a double ----

struct ProgressBridge : ::testing::Test {
    std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
    ComPtr<CallbackDouble> callback = CallbackDouble::make();
    std::unique_ptr<KolODSProgressBridge> b = std::make_unique<KolODSProgressBridge>();

    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        b->set_follows_every_scan(true);
        ASSERT_TRUE(b->initialize_with(std::shared_ptr<halvo::IMessageBusPublisher>(bus, bus.get()),
                                       std::shared_ptr<halvo::IMessageBusSubscriber>(bus, bus.get())));
        ASSERT_TRUE(b->SetCallback(ComPtr<IQvObScanCallback>(callback.get())));
    }
    void TearDown() override {
        b.reset();
        CoUninitialize();
    }
    // A message of the engine, as the broker stamps the service's.
    void engine_says(const std::u16string& topic, const std::u16string& text) {
        host::bus::SenderIdentity service = FakeBus::root();
        service.pid = static_cast<std::uint32_t>(::getpid());
        bus->deliver(topic, text, service);
    }
    void broadcast(const std::u16string& type, const std::u16string& payload) {
        engine_says(u"core_broadcast", u"{\"msg_type\":\"" + type + u"\",\"payload\":" + payload + u"}");
    }
    std::vector<Message> starts() {
        std::vector<Message> out;
        for (auto& m : bus->sent())
            if (m.topic == u"kol.start_scan") out.push_back(m);
        return out;
    }
};

// What each session scan type sends: its engine type and location; a type the engine
// does not run and a right-click list that cannot be read send nothing and say false.
TEST_F(ProgressBridge, StartRequestsFollowTheSessionScanType) {
    struct row {
        std::int32_t session_type;
        bool as_list;
        bool ok;
        std::int64_t kol_type;
        std::u16string location;
    };
    const std::vector<std::u16string> paths = {u"C:\\one\\", u"C:\\two"};
    const row rows[] = {
        {1, true, true, 3, u"C:\\one\\"}, {16, true, true, 1, u""},   {32, true, true, 0, u""},
        {4, true, true, 8, u""},          {64, true, true, 2, u"C:\\one\\"}, {2, true, true, 3, u"C:\\one/C:\\two"},
        {8, true, true, 3, u"C:\\one/C:\\two"}, {2, false, false, -1, u""}, {128, true, false, -1, u""},
        {1, false, false, -1, u""},
    };
    for (const auto& r : rows) {
        bus->clear();
        PathList list(paths);
        host::com::Variant single;
        single.vt = VT_BSTR;
        single.bstrVal = SysAllocString(u"C:\\one");
        EXPECT_EQ(b->StartScan(r.session_type, r.as_list ? list.v : single, 42), r.ok) << r.session_type;
        const auto sent = starts();
        if (!r.ok) {
            EXPECT_TRUE(sent.empty()) << r.session_type;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << r.session_type;
        EXPECT_EQ(sent[0].field(u"sender_id"), b->sender_for(KolODSProgressBridge::kStartSender));
        EXPECT_EQ(sent[0].payload_int(u"type"), r.kol_type) << r.session_type;
        EXPECT_EQ(sent[0].payload_text(u"location"), r.location) << r.session_type;
        EXPECT_EQ(sent[0].payload_int(u"callingpid"), 42);
    }
    // A restart scan with no files has nothing to scan.
    bus->clear();
    PathList none(std::vector<std::u16string>{});
    EXPECT_FALSE(b->StartScan(8, none.v, 42));
    EXPECT_TRUE(starts().empty());
    // Nothing runs: pausing and resuming send nothing, stopping always asks.
    bus->clear();
    EXPECT_TRUE(b->ResumeScan());
    EXPECT_EQ(b->IsSkipAllowed(), 0);
    EXPECT_TRUE(b->StopScan());
    ASSERT_EQ(bus->sent().size(), 1u);
    EXPECT_EQ(bus->sent()[0].topic, u"kol.stop_scan");
    EXPECT_EQ(bus->sent()[0].field(u"sender_id"), b->sender_for(KolODSProgressBridge::kStopSender));
}

// An end taken late, after the broadcasts that raced behind "scan_finished", still hands
// the synchronous scan the counts of "scan_finished".
TEST_F(ProgressBridge, ADelayedEndFulfilsTheSynchronousScan) {
    scan_finished_info_ info{};
    auto scan = std::async(std::launch::async, [&] { return b->scan_synchronous(16, host::com::Variant(), 42, &info); });
    ASSERT_TRUE(halvo::testing::eventually([&] { return starts().size() == 1; }));
    engine_says(u"core_response", u"{\"sender_id\":\"" + b->sender_for(KolODSProgressBridge::kStartSender) +
                                      u"\",\"payload\":{\"result\":0}}");
    broadcast(u"scan_started", u"{\"result\":0}");
    broadcast(u"scan_finished",
              u"{\"progress\":100,\"current_item\":\"\",\"scanned\":5,\"found\":2,\"issues\":1,\"resolved\":1,"
              u"\"state\":3,\"status\":2,\"scan_messages_sent\":3}");
    broadcast(u"scan_progress", u"{\"progress\":50,\"current_item\":\"C:\\\\a\",\"scanned\":4}");
    broadcast(u"scan_saved", u"{\"progress\":50,\"current_item\":\"C:\\\\a\",\"scanned\":4}");
    ASSERT_EQ(scan.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(scan.get());
    EXPECT_EQ(info.found, 2u);
    EXPECT_EQ(info.issues, 1u);
    EXPECT_EQ(info.resolved, 1u);
    EXPECT_EQ(info.scanned, 5u);
    EXPECT_EQ(info.state, 3u);
    EXPECT_EQ(info.status, 2u);
    EXPECT_TRUE(callback->wait_for(4));
}

// An engine that answers a start and starts the scan before the starting thread goes on:
// the session hears the start (17) before the scan (1), for a bridge of its own scans and
// for one that follows every scan.
TEST(ProgressBridgeStart, TheSessionHearsTheStartBeforeAFastEnginesScan) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (const bool every : {false, true}) {
        SCOPED_TRACE(every ? "follows every scan" : "follows its own scans");
        auto bus = std::make_shared<FakeBus>();
        auto callback = CallbackDouble::make();
        auto b = std::make_unique<KolODSProgressBridge>();
        // Publishes through the bus; a start is answered, and its scan started, at once,
        // and the publishing thread waits a while for the session to hear of it.
        struct FastEngine final : halvo::IMessageBusPublisher {
            std::shared_ptr<FakeBus> bus;
            KolODSProgressBridge* bridge = nullptr;
            CallbackDouble* heard = nullptr;
            std::u16string GetName() const override { return u"fast engine"; }
            void Shutdown() override {}
            bool Publish(const std::u16string& type, const std::u16string& payload) override {
                bus->Publish(type, payload);
                if (type != u"kol.start_scan") return true;
                host::bus::SenderIdentity service = FakeBus::root();
                service.pid = static_cast<std::uint32_t>(::getpid());
                bus->deliver(u"core_response",
                             u"{\"sender_id\":\"" + bridge->sender_for(KolODSProgressBridge::kStartSender) +
                                 u"\",\"payload\":{\"result\":0}}",
                             service);
                bus->deliver(u"core_broadcast", u"{\"msg_type\":\"scan_started\",\"payload\":{\"result\":0}}",
                             service);
                heard->wait_for(1, 1, 500ms);
                return true;
            }
        };
        auto engine = std::make_shared<FastEngine>();
        engine->bus = bus;
        engine->bridge = b.get();
        engine->heard = callback.get();
        b->set_follows_every_scan(every);
        ASSERT_TRUE(b->initialize_with(std::shared_ptr<halvo::IMessageBusPublisher>(engine),
                                       std::shared_ptr<halvo::IMessageBusSubscriber>(bus, bus.get())));
        ASSERT_TRUE(b->SetCallback(ComPtr<IQvObScanCallback>(callback.get())));
        ASSERT_TRUE(b->StartScan(32, host::com::Variant(), 42));
        ASSERT_TRUE(callback->wait_for(1));
        const auto ids = callback->ids();
        ASSERT_GE(ids.size(), 2u);
        EXPECT_EQ(ids[0], 17);
        EXPECT_EQ(ids[1], 1);
        b.reset();
    }
    CoUninitialize();
}

// A bridge takes only the answers to its own requests: answers under the bare ids of the
// kinds or under another bridge's ids, and a file answer while no file scan of its own
// waits, change nothing, also while its scan runs.
TEST_F(ProgressBridge, AnswersToOtherRequestsChangeNothing) {
    ASSERT_TRUE(b->StartScan(32, host::com::Variant(), 42));
    engine_says(u"core_response", u"{\"sender_id\":\"" + b->sender_for(KolODSProgressBridge::kStartSender) +
                                      u"\",\"payload\":{\"result\":0}}");
    broadcast(u"scan_started", u"{\"result\":0}");
    broadcast(u"scan_progress", u"{\"progress\":10,\"current_item\":\"C:\\\\a\",\"scanned\":1}");
    ASSERT_TRUE(b->wait_until_idle(20s));
    const auto before = callback->ids();
    KolODSProgressBridge other;
    const std::u16string file_answer = u"\",\"payload\":{\"scanfile_result\":4}}";
    const std::u16string plain_answer = u"\",\"payload\":{\"result\":0}}";
    const std::u16string answers[] = {
        u"{\"sender_id\":\"" + std::u16string(KolODSProgressBridge::kScanFileSender) + file_answer,
        u"{\"sender_id\":\"" + std::u16string(KolODSProgressBridge::kPauseSender) + plain_answer,
        u"{\"sender_id\":\"" + std::u16string(KolODSProgressBridge::kResumeSender) + plain_answer,
        u"{\"sender_id\":\"" + std::u16string(KolODSProgressBridge::kStartSender) + u"\",\"payload\":{\"result\":1}}",
        u"{\"sender_id\":\"" + other.sender_for(KolODSProgressBridge::kScanFileSender) + file_answer,
        u"{\"sender_id\":\"" + other.sender_for(KolODSProgressBridge::kPauseSender) + plain_answer,
        u"{\"sender_id\":\"" + b->sender_for(KolODSProgressBridge::kScanFileSender) + file_answer,
    };
    for (const auto& text : answers) engine_says(u"core_response", text);
    ASSERT_TRUE(b->wait_until_idle(20s));
    EXPECT_EQ(callback->ids(), before);
    EXPECT_EQ(b->IsPausingOrPaused(), 0);
    EXPECT_EQ(b->GetProgressPercentage(), 10);
}

// A user's session stops, pauses and resumes only the scan it started: with none, while
// its start awaits the answer, when the engine refused the start (another's scan runs) and
// after its own scan's end, it asks the engine nothing. An administrator's steers any.
TEST_F(ProgressBridge, AUsersSessionSteersOnlyItsOwnScan) {
    b->set_follows_every_scan(false);
    const auto steering = [&] {
        int n = 0;
        for (auto& m : bus->sent())
            if (m.topic == u"kol.stop_scan" || m.topic == u"kol.pause_scan" || m.topic == u"kol.resume_scan") ++n;
        return n;
    };
    const auto answer_start = [&](int result) {
        engine_says(u"core_response", u"{\"sender_id\":\"" + b->sender_for(KolODSProgressBridge::kStartSender) +
                                          u"\",\"payload\":{\"result\":" +
                                          host::text::to_utf16(std::to_string(result)) + u"}}");
        ASSERT_TRUE(b->wait_until_idle(20s));
    };
    const auto refused_everything = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_FALSE(b->StopScan());
        EXPECT_EQ(steering(), 0);
    };
    refused_everything("no scan");
    ASSERT_TRUE(b->StartScan(32, host::com::Variant(), 42));
    // Another's scan runs meanwhile, and its broadcasts say so.
    broadcast(u"scan_started", u"{\"result\":0}");
    broadcast(u"scan_progress", u"{\"progress\":10,\"current_item\":\"C:\\\\a\",\"scanned\":1}");
    refused_everything("its start not answered");
    answer_start(1);
    refused_everything("its start refused");
    broadcast(u"scan_progress", u"{\"progress\":20,\"current_item\":\"C:\\\\b\",\"scanned\":2}");
    ASSERT_TRUE(b->wait_until_idle(20s));
    refused_everything("another's scan goes on");

    ASSERT_TRUE(b->StartScan(32, host::com::Variant(), 42));
    answer_start(0);
    broadcast(u"scan_started", u"{\"result\":0}");
    broadcast(u"scan_progress", u"{\"progress\":10,\"current_item\":\"C:\\\\a\",\"scanned\":1}");
    ASSERT_TRUE(b->wait_until_idle(20s));
    EXPECT_TRUE(b->PauseScan());
    EXPECT_TRUE(b->StopScan());
    EXPECT_EQ(steering(), 2);
    broadcast(u"scan_cancelled", u"{\"progress\":10,\"current_item\":\"x\",\"scanned\":1}");
    ASSERT_TRUE(callback->wait_for(4));
    ASSERT_TRUE(b->wait_until_idle(20s));
    EXPECT_FALSE(b->StopScan()) << "its scan has ended";
    EXPECT_EQ(steering(), 2);

    // An administrator's session steers whatever runs.
    b->set_follows_every_scan(true);
    EXPECT_TRUE(b->StopScan());
    EXPECT_EQ(steering(), 3);
}

// A call queued to the bridge's thread, run in its wait, does not end the thread: later
// messages are still handled.
TEST_F(ProgressBridge, ACallRunInTheWaitKeepsTheThread) {
    const auto test_thread = std::this_thread::get_id();
    std::atomic<int> queued{0};
    callback->on_progress = [&] {
        if (std::this_thread::get_id() == test_thread || queued.exchange(1)) return;
        QueueUserAPC([](ULONG_PTR) {}, GetCurrentThread(), 0);
    };
    ASSERT_TRUE(b->StartScan(32, host::com::Variant(), 42));
    engine_says(u"core_response", u"{\"sender_id\":\"" + b->sender_for(KolODSProgressBridge::kStartSender) +
                                      u"\",\"payload\":{\"result\":0}}");
    broadcast(u"scan_started", u"{\"result\":0}");
    ASSERT_TRUE(b->wait_until_idle(20s));
    ASSERT_EQ(queued.load(), 1);
    broadcast(u"scan_progress", u"{\"progress\":10,\"current_item\":\"C:\\\\a\",\"scanned\":1}");
    EXPECT_TRUE(b->wait_until_idle(20s));
    EXPECT_EQ(b->GetProgressPercentage(), 10);
}

// A synchronous scan that gave up waiting is let go by its scan's end, whatever kind of
// end it is: the next one is accepted.
TEST_F(ProgressBridge, EveryEndLetsTheNextSynchronousScanIn) {
    KolODSProgressBridge::timing quick;
    quick.synchronous = 100ms;  // the scan's own time-out, shortened
    b->set_timing(quick);
    scan_finished_info_ info{};
    EXPECT_FALSE(b->scan_synchronous(32, host::com::Variant(), 42, &info));
    EXPECT_FALSE(b->scan_synchronous(32, host::com::Variant(), 42, &info)) << "the first still waits for its end";
    EXPECT_EQ(starts().size(), 1u);
    broadcast(u"scan_stopped", u"{\"progress\":10,\"current_item\":\"x\",\"scanned\":1}");
    ASSERT_TRUE(callback->wait_for(4));
    EXPECT_FALSE(b->scan_synchronous(32, host::com::Variant(), 42, &info));
    EXPECT_EQ(starts().size(), 2u) << "accepted and sent";
}

// Only a scan that ran to its end completes; one the engine stopped early (it failed, or
// the service is stopping) or that was cancelled ends as cut short.
TEST_F(ProgressBridge, OnlyAFinishedScanCompletes) {
    const struct {
        const char16_t* type;
        const char16_t* extra;
        bool cut_short;
    } ends[] = {
        {u"scan_finished", u",\"scan_messages_sent\":1", false},
        {u"scan_stopped", u"", true},
        {u"scan_cancelled", u"", true},
    };
    std::size_t n = 0;
    for (const auto& end : ends) {
        broadcast(u"scan_started", u"{\"result\":0}");
        broadcast(end.type, u"{\"progress\":10,\"current_item\":\"C:\\\\gone\",\"scanned\":0" +
                                std::u16string(end.extra) + u"}");
        ASSERT_TRUE(callback->wait_for(4, ++n)) << host::text::to_utf8(end.type);
        EXPECT_EQ(callback->cancelled(), end.cut_short) << host::text::to_utf8(end.type);
    }
}

}  // namespace progress_bridge_test
