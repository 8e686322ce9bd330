/*
 * Checks hex formatting, the lifetime of the shared CQvGITHelper, the status event, the scan type
 * library, and creation of the infection map report while a client is impersonated. The fixture
 * puts each of its tests in a multithreaded COM apartment with its own private root. Tests that
 * replace the log sink, leave the apartment, impersonate a user or register a class undo that in
 * their own bodies, so the order of steps there matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "host/com/registration.h"
#include "host/process/token.h"
#include "host/sync/shared_event.h"
#include "host/trust/system_path.h"
#include "host/sync/sync.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ods_com/platform_clients.h"
#include "testing/testing.h"

namespace platform_clients_test {

TEST(ToHexWstring, TwoDigitsPerByteHighFirst) {
    // 0x00 and 0x0f show that leading zeros are kept, and 0xa5 shows the high digit comes first.
    // The last argument selects upper-case letters.
    const BYTE bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(halvo::shared::to_hex_wstring(bytes, 4, false), u"000fa5ff");
    EXPECT_EQ(halvo::shared::to_hex_wstring(bytes, 4, true), u"000FA5FF");
    EXPECT_EQ(halvo::shared::to_hex_wstring(bytes, 0, false), u"");
    // A null pointer gives an empty string even when the count is not zero.
    EXPECT_EQ(halvo::shared::to_hex_wstring(nullptr, 4, false), u"");
}

class PlatformClients : public ::testing::Test {
protected:
    // Paired with the CoUninitialize in TearDown, so a test that leaves the apartment must enter
    // it again before it ends.
    void SetUp() override { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    void TearDown() override { CoUninitialize(); }
    halvo::testing::PrivateRoot root_;
};

// A helper that cannot make its table (outside COM, or no helper at all) writes
// the runtime-check report and is not published.
TEST_F(PlatformClients, TheGitHelperReportsWhenItHasNoTable) {
    std::vector<std::u16string> lines;
    std::mutex mutex;
    // The sink holds references to the local vector and mutex, so it has to be removed before they
    // go out of scope.
    halvo::kol_log::set_sink([&](DWORD, std::u16string_view text) {
        std::lock_guard lock(mutex);
        lines.emplace_back(text);
    });
    const std::u16string report = u"Runtime check has failed [First: false][Second: true][File: CQvGITHelper][Line: 62]";
    auto reports = [&] {
        std::lock_guard lock(mutex);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::u16string& l) { return l.find(report) != std::u16string::npos; });
    };
    CoUninitialize();  // no apartment in the process: no table
    EXPECT_EQ(CQvGITHelper::Create(), E_FAIL);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(CQvGITHelper::Instance(), nullptr);
    // The failed Create and the null Instance together leave one report; Initialize(nullptr) then
    // adds the second.
    EXPECT_EQ(reports(), 1);
    EXPECT_FALSE(CQvGITHelper::Initialize(nullptr));
    EXPECT_EQ(reports(), 2);

    ASSERT_EQ(CQvGITHelper::Create(), S_OK);
    EXPECT_TRUE(CQvGITHelper::Initialize(CQvGITHelper::Instance().get()));
    CQvGITHelper::Destroy();
    halvo::kol_log::set_sink(nullptr);
    // Still two, so the successful Create, Initialize and Destroy reported nothing.
    EXPECT_EQ(reports(), 2);
}

TEST_F(PlatformClients, TheStatusEventIsPulsedForItsWaiters) {
    // Has to run before the event is created: with no event to find, the pulse fails.
    EXPECT_EQ(CQvGlobalEvent::PulseODSEvent(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    HANDLE status = nullptr;
    ASSERT_EQ(CQvGlobalEvent::CreateODSEvent(CQvGlobalEvent::kStatusEvent, false, &status), 0u);
    HANDLE waiter = OpenEventW(SYNCHRONIZE, FALSE, CQvGlobalEvent::kStatusEvent);
    ASSERT_NE(waiter, nullptr);
    EXPECT_EQ(WaitForSingleObject(waiter, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD error = 0;
    auto file = host::sync::SharedEventFile::open(CQvGlobalEvent::kStatusEvent, false, error);
    ASSERT_NE(file, nullptr) << error;
    // A pulse releases only threads already waiting, so the later zero-timeout wait cannot show
    // that it happened. The count in the shared file can.
    const std::uint64_t before = file->pulses();
    EXPECT_EQ(CQvGlobalEvent::PulseODSEvent(), S_OK);
    EXPECT_EQ(file->pulses(), before + 1);
    EXPECT_EQ(WaitForSingleObject(waiter, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // a pulse leaves it unset
    CloseHandle(waiter);
    CloseHandle(status);
}

// The scan API's type library comes from the signed library beside the program.
TEST_F(PlatformClients, TheScanApiTypeLibraryComesFromTheSignedProxyStubLibrary) {
    ITypeLib* lib = nullptr;
    ASSERT_EQ(halvo::ObUSB_LoadTypeLibrary(&lib), S_OK);
    ITypeInfo* info = nullptr;
    for (const IID& iid : {IQvObScan3::iid, IQvObInfection3::iid, IQvObScanResult2::iid, IQvObScanCallback::iid}) {
        EXPECT_EQ(lib->GetTypeInfoOfGuid(iid, &info), S_OK);
        if (info) info->Release();
        // Cleared so that a failed lookup in the next round does not release the previous
        // interface again.
        info = nullptr;
    }
    lib->Release();
    EXPECT_EQ(halvo::ObUSB_LoadTypeLibrary(nullptr), E_INVALIDARG);
}

// Created as the service, from a thread that serves a client: the thread acts as the
// client again afterwards.
using RootPlatformClients = PlatformClients;
TEST_F(RootPlatformClients, TheInfectionMapReportIsCreatedAsTheService) {
    HALVO_REQUIRE_ROOT();
    auto lib = host::trust::system_path_from_linux(halvo::testing::staging_install_dir() / "libobmap.so");
    ASSERT_TRUE(lib);
    // Registered before impersonation starts, while the thread still runs as root.
    ASSERT_EQ(host::obmap::register_obmap(*lib), S_OK);
    HANDLE user = host::process::make_token({65534, 65534, {}, 0});
    ASSERT_NE(user, nullptr);
    ASSERT_TRUE(ImpersonateLoggedOnUser(user));
    host::com::ComPtr<host::obmap::IQvObMapReport> report;
    const HRESULT hr = halvo::QvCreateInstance(report);
    HANDLE after = nullptr;
    // Opening succeeds only if the thread still carries an impersonation token. TRUE makes the
    // access check use the process identity instead of the client's.
    const bool still = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &after);
    // Reverted before the checks, so a failed assertion cannot leave the thread acting as the
    // client.
    RevertToSelf();
    EXPECT_EQ(hr, S_OK);
    EXPECT_NE(report.get(), nullptr);
    ASSERT_TRUE(still);
    auto who = host::process::token_credentials(after);
    ASSERT_TRUE(who);
    // The same uid as the token made above, so it is this client that was restored.
    EXPECT_EQ(who->uid, 65534u);
    CloseHandle(after);
    CloseHandle(user);
    host::com::unregister_class(host::obmap::CLSID_QvObMap);
}

}  // namespace platform_clients_test
