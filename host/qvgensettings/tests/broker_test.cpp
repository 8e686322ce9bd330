/*
 * Starts two child processes for each test, the QVGenSettings service and a handler process for
 * session 7, then acts as a client of both. A test gets the broker through its class factory, asks
 * it for the session's handler and passes that handler an alert object living in the test process.
 * What the session prints and what it calls back on the alert object show whether the calls
 * arrived. The service must report READY before the session process is started.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "host/qvgensettings/broker.h"
#include "testing/testing.h"

namespace broker_test {

using namespace std::chrono_literals;
using qvsuite::IQvEventBroker;
using qvsuite::IQvObOASAlert;
using qvsuite::IQvObOASEvent;
using qvsuite::OASAlertRecord;

constexpr const char16_t* kFeature = u"74A6CC87-4E0B-4150-8F44-768707F8E859";

WCHAR* task_string(std::u16string_view s) {
    // One element more than the text holds the terminator, so 10 characters take 11. The memory
    // comes from the COM task allocator because, by COM's rule, the receiver of an out parameter
    // frees it with CoTaskMemFree.
    auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
    std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
    p[s.size()] = 0;
    return p;
}

// The broker as the service makes it: through the maker's factory interface.
HRESULT make_broker(host::com::ComPtr<IQvEventBroker>& b) {
    host::com::ComPtr<IQvClassFactory> factory;
    HRESULT hr = CoGetClassObject(qvsuite::CLSID_QVGenSettings, CLSCTX_ALL, nullptr, IQvClassFactory::iid,
                                  factory.put_void());
    // After a failure the factory pointer is null and must not be called; the caller gets the
    // failure code instead.
    return FAILED(hr) ? hr : factory->CreateInstance(IQvEventBroker::iid, b.put_void());
}

// One alert, handed out once; a second Next finds nothing further.
class OneAlert final : public IQvObOASAlert {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IQvObOASAlert::iid) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IQvObOASAlert*>(this);
        // A pointer handed out by QueryInterface carries a reference of its own, which the
        // receiver must release.
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs.add(); }
    // Release only counts and deletes nothing at zero: the tests keep this object on the stack.
    ULONG STDMETHODCALLTYPE Release() override { return refs.release(); }
    HRESULT STDMETHODCALLTYPE Next(DWORD, LONG* kind, OASAlertRecord** record, LONG* status) override {
        *kind = 1;
        *record = nullptr;
        // The end is told by the status, not by the result: S_OK with a null record.
        if (given) {
            *status = qvsuite::kAlertNoFurtherItem;
            return S_OK;
        }
        given = true;
        auto* r = static_cast<OASAlertRecord*>(CoTaskMemAlloc(sizeof(OASAlertRecord)));
        // Fields not set below stay zero, so the receiver reads no uninitialised pointers or
        // counts.
        std::memset(r, 0, sizeof *r);
        r->id = 1;
        r->object_type = 5;
        r->status = 2;
        r->file_name = task_string(u"C:\\data\\evil.exe");
        r->infection_count = 1;
        // The array has one element because infection_count is 1; the two must change together.
        r->infections = static_cast<qvsuite::OASInfection*>(CoTaskMemAlloc(sizeof(qvsuite::OASInfection)));
        std::memset(r->infections, 0, sizeof(qvsuite::OASInfection));
        r->infections[0].type = 1;
        r->infections[0].name = task_string(u"Eicar-Test");
        *record = r;
        *status = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Get(LONG, DWORD, LONG*, OASAlertRecord**, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Remove(LONG id, LONG* status) override {
        removed = id;
        *status = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PerformAction(LONG, DWORD, LONG*) override { return E_NOTIMPL; }
    // Starts at 1 for the test's own reference, so a value of 1 later means that all others were
    // released.
    host::com::RefCount refs{1};
    // Atomic, as is `removed`, because COM may deliver calls on other threads while the test
    // thread reads.
    std::atomic<bool> given{false};
    std::atomic<LONG> removed{0};
};

struct BrokerIntegration : ::testing::Test {
    // Declared before the child processes, so it is destroyed after them.
    halvo::testing::PrivateRoot root;
    std::unique_ptr<halvo::testing::ChildProcess> broker, session;

    void SetUp() override {
        const auto dir = halvo::testing::staging_install_dir();
        broker = std::make_unique<halvo::testing::ChildProcess>(std::vector<std::string>{(dir / "QVGenSettings").string()});
        ASSERT_TRUE(broker->wait_for_output("READY", 20s)) << broker->stderr_so_far();
        session = std::make_unique<halvo::testing::ChildProcess>(std::vector<std::string>{
            (dir / "halvo-oas-session").string(), "--session", "7", "--remove"});
        ASSERT_TRUE(session->wait_for_output("READY session=7", 20s)) << session->stderr_so_far();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    }
    void TearDown() override {
        CoUninitialize();
        // The session stops before the broker it talks to. Either pointer can be null here when an
        // assertion ended SetUp early.
        for (auto* c : {session.get(), broker.get()})
            if (c) {
                c->signal(SIGTERM);
                c->wait(10s);
            }
    }
};

TEST_F(BrokerIntegration, TheServiceReachesTheSessionsHandler) {
    host::com::ComPtr<IQvEventBroker> b;
    ASSERT_EQ(make_broker(b), S_OK);
    host::com::ComPtr<IQvObOASEvent> handler;
    // Neither lookup yields 9, so the 0 expected after the first one shows that the call wrote the
    // count.
    DWORD found = 9;
    // Another session has no handler.
    EXPECT_EQ(b->FindHandler(u"Orq", kFeature, 3, 8, IQvObOASEvent::iid, handler.put_void(), &found), S_FALSE);
    EXPECT_FALSE(handler);
    EXPECT_EQ(found, 0u);
    ASSERT_EQ(b->FindHandler(u"Orq", kFeature, 3, 7, IQvObOASEvent::iid, handler.put_void(), &found), S_OK);
    ASSERT_TRUE(handler);
    EXPECT_EQ(found, 1u);
    DWORD pid = 0;
    EXPECT_EQ(handler->GetHandlerProcessId(&pid), S_OK);
    // The process id matches the session's child, so the call went through to that process and was
    // not answered by the broker.
    EXPECT_EQ(pid, static_cast<DWORD>(session->pid()));

    OneAlert alerts;
    EXPECT_EQ(handler->OnNewAlert(&alerts), S_OK);
    // The line repeats the fields filled in by OneAlert::Next; "Eicar-Test:1" is the infection's
    // name and type.
    EXPECT_TRUE(session->wait_for_output(
        "ALERT id=1 type=5 status=2 file=C:\\data\\evil.exe infections=Eicar-Test:1\n", 10s))
        << session->stdout_so_far();
    EXPECT_EQ(alerts.removed.load(), 1);
    // Our own interfaces go first; the alert's count is then polled because a release from another
    // process can arrive late.
    handler.reset();
    b.reset();
    // The session's handler keeps no reference of ours once it has read.
    EXPECT_TRUE(halvo::testing::eventually([&] { return alerts.refs.value() == 1; }, 10s));
}

// A handler whose process is gone: the call fails, the service goes on.
TEST_F(BrokerIntegration, ASessionThatWentAwayFailsTheCall) {
    host::com::ComPtr<IQvEventBroker> b;
    ASSERT_EQ(make_broker(b), S_OK);
    // SIGKILL leaves the session no chance to withdraw its handler, and the wait makes sure it is
    // gone before the lookup.
    session->signal(SIGKILL);
    session->wait(10s);
    host::com::ComPtr<IQvObOASEvent> handler;
    DWORD found = 0;
    const HRESULT hr = b->FindHandler(u"Orq", kFeature, 3, 7, IQvObOASEvent::iid, handler.put_void(), &found);
    // Two outcomes pass: the broker no longer offers the handler, or it offers one whose call
    // fails. S_FALSE also counts as success, hence the extra test for a pointer.
    if (SUCCEEDED(hr) && handler) {
        OneAlert alerts;
        EXPECT_TRUE(FAILED(handler->OnNewAlert(&alerts)));
    }
}

}  // namespace broker_test
