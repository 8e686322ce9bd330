/*
 * Drives CQvObScan against a recording session and checks what is forwarded, what the scanner
 * answers itself and what it refuses. The scanner holds no session pointer from the fixture, only
 * a cookie: the session is registered through CQvGITHelper and each forwarded call fetches it from
 * there. The later tests replace that helper while calls are running, and reach a scanner from a
 * separate client process through a class factory. The fixture's order matters, as the helper must
 * exist whenever the cookie is added or removed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <memory>
#include <mutex>
#include <string>

#include "host/com/com.h"
#include "service/ods_com/scan_api.h"
#include "service/ods_com/tests/com_doubles.h"
#include "testing/testing.h"

namespace scan_api_test {

using ods_test::dispatch_stub;

// The session as the scanner sees it: records the operation it was asked for and answers
// with the result it was given.
class session_double final : public dispatch_stub<IQvObODSSession6> {
public:
    // These macros supply the methods the tests don't rely on. A class can't declare a method
    // twice, so one that is written out below must not be in these lists.
    HALVO_IQvObODSSession_METHODS(ODS_TEST_NOTIMPL)
    HALVO_IQvObODSSession2_METHODS(ODS_TEST_NOTIMPL)
    HALVO_IQvObODSSession3_METHODS(ODS_TEST_NOTIMPL)
    HALVO_IQvObODSSession4_METHODS(ODS_TEST_NOTIMPL)
    HALVO_IQvObODSSession5_METHODS(ODS_TEST_NOTIMPL)

    HRESULT STDMETHODCALLTYPE GetCurrentFile(VARIANT* name, LONG* r) override {
        // The name is filled in even when hr is a failure, so the caller has to clear the variant
        // after either outcome.
        name->vt = VT_BSTR;
        name->bstrVal = SysAllocString(u"C:\\scanned.txt");
        return answer("GetCurrentFile", r);
    }
    HRESULT STDMETHODCALLTYPE StopScan(LONG* r) override { return answer("StopScan", r); }
    HRESULT STDMETHODCALLTYPE Pause(LONG* r) override { return answer("Pause", r); }
    HRESULT STDMETHODCALLTYPE Resume(LONG* r) override { return answer("Resume", r); }
    HRESULT STDMETHODCALLTYPE IsPauseAllowed(LONG* r) override { return answer("IsPauseAllowed", r); }
    HRESULT STDMETHODCALLTYPE IsSkipAllowed(LONG* r) override { return answer("IsSkipAllowed", r); }
    HRESULT STDMETHODCALLTYPE IsPausingOrPaused(LONG* r) override { return answer("IsPausingOrPaused", r); }
    HRESULT STDMETHODCALLTYPE StartScanFromProcess(VARIANT, VARIANT file, ULONG pid, LONG* r) override {
        // Anything but a non-null BSTR is recorded as an empty name.
        scan_file = file.vt == VT_BSTR && file.bstrVal ? std::u16string(file.bstrVal) : u"";
        scan_pid = pid;
        return answer("StartScanFromProcess", r);
    }
    HRESULT STDMETHODCALLTYPE ScanFromProcess(ULONG, LONG* r) override { return answer("ScanFromProcess", r); }

    std::string called;
    std::u16string scan_file;
    ULONG scan_pid = 0;
    HRESULT hr = S_OK;
    LONG result = 7;

private:
    std::mutex calls_;
    // Writes through r unchecked and whatever hr is, so the scanner must refuse a null result
    // pointer before it gets here. The lock covers the writes to called; hr and result are set by
    // the tests only while no other thread is calling.
    HRESULT answer(const char* name, LONG* r) {
        std::lock_guard lock(calls_);  // scanners of several threads call at once
        called = name;
        *r = result;
        return hr;
    }
};

// Has no base class: SetBridge accepts it as it is, and the scanner reads the percentage from it.
struct bridge_double {
    int GetProgressPercentage() const { return 42; }
};

// A callback the scanner only holds.
class callback_double final : public dispatch_stub<IDispatch> {};

class ScanApi : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_EQ(CQvGITHelper::Create(), S_OK);
        session_ = new session_double;
        // The fixture's own reference, given back in TearDown, keeps the session alive for the
        // checks on its recorded fields.
        session_->AddRef();
        ASSERT_TRUE(CQvGITHelper::Instance()->Add(session_, &cookie_));
        scanner_ = new halvo::CQvObScan;
        scanner_->AddRef();
        scanner_->SetSessionCookie(cookie_);
    }
    // Undoes SetUp in reverse. The cookie is removed while the helper still exists, and COM is
    // closed last, after the objects are released.
    void TearDown() override {
        scanner_->Release();
        CQvGITHelper::Instance()->Remove(cookie_);
        session_->Release();
        CQvGITHelper::Destroy();
        CoUninitialize();
    }
    halvo::testing::PrivateRoot root_;
    session_double* session_ = nullptr;
    halvo::CQvObScan* scanner_ = nullptr;
    DWORD cookie_ = 0;
};

using scanner_op = HRESULT (*)(halvo::CQvObScan*, LONG*);

TEST_F(ScanApi, ForwardsEachOperationToTheSessionOfItsCookie) {
    struct Case {
        // Lambdas without captures convert to this plain function pointer, so calls with different
        // signatures fit in one table.
        scanner_op op;
        const char* session_op;
    } cases[] = {
        {[](halvo::CQvObScan* s, LONG* r) { return s->Pause(r); }, "Pause"},
        {[](halvo::CQvObScan* s, LONG* r) { return s->Resume(r); }, "Resume"},
        {[](halvo::CQvObScan* s, LONG* r) { return s->Stop(r); }, "StopScan"},
        {[](halvo::CQvObScan* s, LONG* r) { return s->IsPauseAllowed(r); }, "IsPauseAllowed"},
        {[](halvo::CQvObScan* s, LONG* r) { return s->IsSkipAllowed(r); }, "IsSkipAllowed"},
        {[](halvo::CQvObScan* s, LONG* r) {
             VARIANT name;
             VariantInit(&name);  // a call refused for its arguments leaves it as it was
             HRESULT hr = s->GetCurrentFile(&name, r);
             if (SUCCEEDED(hr)) EXPECT_EQ(std::u16string(name.bstrVal), u"C:\\scanned.txt");
             VariantClear(&name);
             return hr;
         },
         "GetCurrentFile"},
    };
    // The E_ABORT round shows that the session's own code comes back unchanged and that its
    // result, 7, is still delivered on failure.
    for (HRESULT answer : {S_OK, E_ABORT}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.session_op);
            session_->called.clear();
            session_->hr = answer;
            LONG result = 0;
            EXPECT_EQ(c.op(scanner_, &result), answer);
            EXPECT_EQ(session_->called, c.session_op);
            EXPECT_EQ(result, 7);
            // If this call were forwarded, the double would write through the null pointer.
            EXPECT_EQ(c.op(scanner_, nullptr), E_INVALIDARG);
        }
    }
    // Skip and IsPausingOrPaused do not ask the session.
    session_->called.clear();
    // The session still answers E_ABORT and 7 from the last round, so S_OK and 0 can only come
    // from the scanner itself.
    LONG result = 7;
    EXPECT_EQ(scanner_->Skip(nullptr, &result), S_OK);
    EXPECT_EQ(result, 0);
    result = 7;
    EXPECT_EQ(scanner_->IsPausingOrPaused(&result), S_OK);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(session_->called, "");
}

// Follows the callback through the scan calls: Scan takes it as an argument, while Scan2 and Scan3
// have no such parameter and use the one stored earlier. A refused call must not reach the session
// at all.
TEST_F(ScanApi, StartsTheSessionsScanWithTheStoredCallback) {
    VARIANT empty, file;
    VariantInit(&empty);
    VariantInit(&file);
    file.vt = VT_BSTR;
    file.bstrVal = SysAllocString(u"C:\\folder");
    LONG result = 0;
    EXPECT_EQ(scanner_->Scan2(empty, empty, file, &result), E_INVALIDARG);  // no callback yet
    EXPECT_EQ(scanner_->Scan(file, nullptr, &result), E_INVALIDARG);
    EXPECT_EQ(session_->called, "");

    host::com::ComPtr<IDispatch> callback(new callback_double);
    EXPECT_EQ(scanner_->Scan(file, callback.get(), &result), S_OK);
    EXPECT_EQ(session_->scan_file, u"C:\\folder");
    EXPECT_EQ(result, 7);
    EXPECT_EQ(scanner_->SetScanCallback2(callback.get(), &result), S_OK);
    EXPECT_EQ(result, 0);
    VARIANT cookies;
    VariantInit(&cookies);
    cookies.vt = VT_I4;
    EXPECT_EQ(scanner_->Scan2(empty, cookies, file, &result), S_OK);
    // Scan2 has no process argument, and the session is given 0.
    EXPECT_EQ(session_->scan_pid, 0u);
    // Outside a COM call the caller is the service itself: its process id stands.
    EXPECT_EQ(scanner_->Scan3(empty, file, 4321, &result), S_OK);
    EXPECT_EQ(session_->scan_pid, 4321u);
    session_->hr = E_ABORT;
    EXPECT_EQ(scanner_->Scan3(empty, file, 4321, &result), E_ABORT);
    // Only this variant owns an allocated string; the others have nothing to free.
    VariantClear(&file);
}

TEST_F(ScanApi, ScanTypeUserSidNotificationAndProgress) {
    LONG index = -1;
    // The type is set as a flag and read back as its bit number: 4 is 1 << 2, so the index is 2.
    // The value 3 has two bits set and is ignored, though the call still returns S_OK.
    EXPECT_EQ(scanner_->SetScanType(4), S_OK);
    EXPECT_EQ(scanner_->GetScanType(&index), S_OK);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(scanner_->SetScanType(3), S_OK);  // no single flag: unchanged
    EXPECT_EQ(scanner_->GetScanType(&index), S_OK);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(scanner_->GetScanType(nullptr), E_POINTER);

    BSTR sid = nullptr;
    // With no SID set the call succeeds and gives a null string, so callers must check the pointer
    // and not just the code.
    EXPECT_EQ(scanner_->GetUserSid(&sid), S_OK);
    EXPECT_EQ(sid, nullptr);
    BSTR given = SysAllocString(u"S-1-22-1-1000");
    EXPECT_EQ(scanner_->SetUserSid(given), S_OK);
    // Freed before the value is read back, which shows that the scanner keeps its own copy. The
    // string from GetUserSid is in turn the caller's to free.
    SysFreeString(given);
    EXPECT_EQ(scanner_->GetUserSid(&sid), S_OK);
    EXPECT_EQ(std::u16string(sid), u"S-1-22-1-1000");
    SysFreeString(sid);
    EXPECT_EQ(scanner_->GetUserSid(nullptr), E_POINTER);

    LONG result = -1;
    // Both calls return S_OK; the outcome is in result, so checking the HRESULT alone would miss
    // the difference.
    EXPECT_EQ(scanner_->EnableNotification(2, 0, &result), S_OK);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(scanner_->EnableNotification(1, 0, &result), S_OK);
    EXPECT_EQ(result, 0x0405271D);

    EXPECT_EQ(scanner_->GetProgressPercentage(&result), E_INVALIDARG);  // no bridge
    scanner_->SetBridge(std::make_shared<bridge_double>());
    EXPECT_EQ(scanner_->GetProgressPercentage(&result), S_OK);
    EXPECT_EQ(result, 42);
}

// A scanner made by its own class has no session.
TEST_F(ScanApi, WithoutASessionForwardingFails) {
    auto* lone = new halvo::CQvObScan;
    lone->AddRef();
    LONG result = 5;
    EXPECT_EQ(lone->Pause(&result), E_FAIL);
    // Skip asks the session nothing, yet it fails without one and leaves result at 5, as Pause
    // does.
    EXPECT_EQ(lone->Skip(nullptr, &result), E_FAIL);
    EXPECT_EQ(result, 5);
    EXPECT_EQ(lone->Reserved(), S_OK);
    lone->Release();
}

// The server's start and shutdown make and free the table helper while scanners of other
// apartments fetch their session through it (and make it again when it is gone): no call
// uses a freed helper, and every call reaches the session.
TEST_F(ScanApi, TheTableHelperOutlivesEveryCallThatHoldsIt) {
    constexpr int kRounds = 3000;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    // COM is initialized per thread, so each body runs between its own CoInitializeEx and
    // CoUninitialize.
    auto in_apartment = [](auto body) {
        return std::thread([body] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            body();
            CoUninitialize();
        });
    };
    std::vector<std::thread> threads;
    threads.push_back(in_apartment([&] {
        for (int i = 0; i < kRounds; ++i) {
            CQvGITHelper::Destroy();
            if (FAILED(CQvGITHelper::Create())) failures.fetch_add(1);
        }
        // Set even when a Create failed; otherwise the other threads would loop forever and join
        // would never return.
        done = true;
    }));
    for (int t = 0; t < 2; ++t) {
        threads.push_back(in_apartment([&] {
            while (!done) {
                // Reset on each pass, so a 7 must come from this call and not from the one before.
                LONG result = 0;
                if (scanner_->IsPauseAllowed(&result) != S_OK || result != 7) failures.fetch_add(1);
            }
        }));
    }
    threads.push_back(in_apartment([&] {
        while (!done) {
            // Null is normal here, between Destroy and Create, and isn't counted as a failure.
            // Once a helper is held, Get must succeed, because the cookie stays valid when the
            // helper is replaced.
            if (auto git = CQvGITHelper::Instance()) {
                host::com::ComPtr<IQvObODSSession6> s;
                if (!git->Get(cookie_, s.put())) failures.fetch_add(1);
            }
        }
    }));
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // TearDown uses the helper to remove the cookie, so one must be left at the end.
    ASSERT_NE(CQvGITHelper::Instance(), nullptr);
}

// Hands out scanners of the fixture's session, as a session's GetScanner does.
class scanner_factory final : public halvo::ods::ftm_object<IQvClassFactory> {
public:
    explicit scanner_factory(DWORD cookie) : cookie_(cookie) {}
    // The cookie is set before the scanner is handed out, so a client never gets one without a
    // session. The local reference is dropped after QueryInterface: on success the client's
    // reference keeps the scanner, on failure this Release frees it.
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** ppv) override {
        auto* scanner = new halvo::CQvObScan;
        scanner->AddRef();
        scanner->SetSessionCookie(cookie_);
        HRESULT hr = scanner->QueryInterface(riid, ppv);
        scanner->Release();
        return hr;
    }

private:
    DWORD cookie_;
};

// A client that is no administrator scans as its own process, whatever process it names.
TEST_F(ScanApi, ANonAdministratorsCallingPidIsItsOwn) {
    HALVO_REQUIRE_ROOT();
    // Other users must reach the class sockets of the private root.
    for (auto p = root_.run(); p != root_.root().parent_path(); p = p.parent_path()) chmod(p.c_str(), 0755);
    std::filesystem::create_directories(root_.run() / "com");
    // World-writable with the sticky bit: users can create entries here but can't remove those of
    // others.
    chmod((root_.run() / "com").c_str(), 01777);
    auto* factory = new scanner_factory(cookie_);
    factory->AddRef();
    // Set before the class is registered, so the rule is in place when the first client connects.
    host::com::set_class_caller_rule(CLSID_CoQVOBScanAPI, host::com::CallerRule::any_user());
    DWORD registration = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_CoQVOBScanAPI, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                    &registration),
              S_OK);
    // The cast gives both entries the same type, which the braced list needs. Null runs the client
    // as root, the other entry under the user id 65534.
    for (const char* as : {static_cast<const char*>(nullptr), "65534"}) {
        SCOPED_TRACE(as ? as : "root");
        std::vector<std::string> argv{HALVO_ODS_TEST_CLIENT};
        if (as) argv.insert(argv.end(), {"--as", as});
        argv.push_back("scan3");
        // Cleared so that the process id of the first run can't pass for the second's.
        session_->scan_pid = 0;
        auto r = halvo::testing::run(argv, {}, std::chrono::seconds(60));
        const std::string out = r.out + r.err;
        ASSERT_NE(out.find("SCAN3=0x00000000"), std::string::npos) << out;
        const auto at = out.find("PID=");
        ASSERT_NE(at, std::string::npos) << out;
        const ULONG client_pid = std::stoul(out.substr(at + 4));
        // The client names process 1. For root that number stands; for the other user it is
        // replaced by the client's own id, which the client prints after "PID=".
        EXPECT_EQ(session_->scan_pid, as ? client_pid : 1u) << out;
        EXPECT_EQ(session_->scan_file, u"C:\\tmp");
    }
    CoRevokeClassObject(registration);
    factory->Release();
}

}  // namespace scan_api_test
