/*
 * Tests the service's thin wrappers: text conversion, replaceable API tables, module handles,
 * service control, and resource reading. Each test goes in through a wrapper and checks the result
 * from the other side, by a direct system call, the last error, the registry or captured log
 * lines. Service control runs against a scripted fake instead of a real service. Registry values,
 * API tables and LC_ALL are shared by the whole process, so a test that changes one has to put it
 * back.
 */
#include "service/Utils/wrappers.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "host/registry/registry.h"
#include "host/win/errors.h"
#include "platform/core/mui_loader.h"
#include "service/Utils/orq_config.h"
#include "service/Utils/resources.h"
#include "testing/testing.h"
#include "utils_test_support.h"

namespace wrappers_test {

using utils_test_support::LogCapture;

TEST(ServiceWrappers, ConversionsAndStateNames) {
    // One character, two sizes: é is the two bytes C3 A9 in UTF-8 and the single unit 00E9 in
    // UTF-16.
    EXPECT_EQ(halvo::from_utf8("caf\xc3\xa9"), u"caf\u00e9");
    EXPECT_EQ(halvo::to_utf8(u"caf\u00e9"), "caf\xc3\xa9");
    // The byte FF cannot occur in UTF-8, and D800 below is half of a surrogate pair without its
    // partner. Both must throw rather than turn into a replacement character.
    EXPECT_THROW(halvo::from_utf8("bad \xff"), std::range_error);
    EXPECT_THROW(halvo::to_utf8(std::u16string(1, u'\xd800')), std::range_error);

    EXPECT_EQ(std::u16string(halvo::service_state_name(1)), u"SERVICE_STOPPED");
    EXPECT_EQ(std::u16string(halvo::service_state_name(4)), u"SERVICE_RUNNING");
    EXPECT_EQ(std::u16string(halvo::service_state_name(7)), u"SERVICE_PAUSED");
    // 0 and 8 lie just outside the valid states 1 to 7, so they check both ends of the lookup.
    EXPECT_EQ(std::u16string(halvo::service_state_name(0)), u"UNKNOWN");
    EXPECT_EQ(std::u16string(halvo::service_state_name(8)), u"UNKNOWN");
}

TEST(ServiceWrappers, ExceptionLoggerNamesWhatWasThrownAndReturns) {
    LogCapture log;
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        // The logger takes no argument and finds the exception through the active handler, so it
        // has to be called inside the catch block.
        experimental::Keelbase::exception_filter_traits_default::log_exception();
    }
    try {
        // An int carries no message, which leads to the unknown-exception line.
        throw 42;
    } catch (...) {
        experimental::Keelbase::exception_filter_traits_default::log_exception();
    }
    // at(0) throws when nothing was captured, so a missing line fails the test instead of reading
    // past the end.
    EXPECT_EQ(log.with(u"Exception caught 'boom'").at(0).level, 4);
    EXPECT_EQ(log.count(u"Unknown exception caught"), 1);
}

TEST(ServiceWrappers, TablesPassThroughAndCanBeReplaced) {
    // Set through the table and read back directly, which shows that the default table reaches the
    // real call.
    Keelbase::error_handling_api().SetLastError(1234);
    EXPECT_EQ(GetLastError(), 1234u);
    struct Fixed : Keelbase::ErrorHandlingAPI {
        DWORD GetLastError() override { return 7; }
    };
    // Ownership of the old table comes back here and has to be returned below; otherwise later
    // tests would keep getting the fixed 7.
    auto old = Keelbase::set_error_handling_api(std::make_unique<Fixed>());
    EXPECT_EQ(Keelbase::error_handling_api().GetLastError(), 7u);
    Keelbase::set_error_handling_api(std::move(old));
    SetLastError(5);
    EXPECT_EQ(Keelbase::error_handling_api().GetLastError(), 5u);

    WCHAR dir[MAX_PATH] = {};
    EXPECT_GT(experimental::Keelbase::sys_info_api().GetSystemDirectoryW(dir, MAX_PATH), 0u);
}

TEST(ServiceWrappers, ModuleHandleOwnsOneReference) {
    auto path = utils_test_support::win_of(halvo::testing::staging_install_dir() / "libQvLWAPI.so");
    // Loading the same library twice yields the same module with two references, one for each
    // handle.
    halvo::shared::module_handle a(LoadLibraryW(path.c_str()));
    halvo::shared::module_handle b(LoadLibraryW(path.c_str()));
    ASSERT_TRUE(a && b);
    HMODULE m = a.get();
    a = std::move(b);  // a's reference is given back; b's moves over
    EXPECT_FALSE(b);
    EXPECT_EQ(a.get(), m);
    EXPECT_TRUE(GetProcAddress(a.get(), "GetStatisticData")) << "one reference still holds it";
    // After release the handle no longer frees anything, so the last reference has to be given
    // back by hand below.
    HMODULE raw = a.release();
    EXPECT_FALSE(a);
    EXPECT_TRUE(FreeLibrary(raw));
}

// Deletes the whole key after each test, because the tests using this fixture begin by expecting
// that nothing is recorded.
struct RegistryCleanup : ::testing::Test {
    void TearDown() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\VyrAV"); }
};
using ContentUpdateDecision = RegistryCleanup;

TEST_F(ContentUpdateDecision, RunsUnlessFullContentIsRecorded) {
    {
        LogCapture log;
        EXPECT_TRUE(halvo::UpdateHelper::RunContentUpdateDuringInstall());
        // Error 2 is file not found: the key itself does not exist yet.
        EXPECT_EQ(log.count(u"Error opening Halvo registry, continuing with default err='2'."), 1);
    }
    constexpr const char16_t* key = u"Software\\Tarvex\\VyrAV";
    // Writing an unrelated value creates the key, so the open now succeeds and only
    // UsingFullContent is missing. The size is in bytes: 2 for the lone terminator.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, u"Other", REG_SZ, u"", 2), 0);
    EXPECT_TRUE(halvo::UpdateHelper::RunContentUpdateDuringInstall()) << "UsingFullContent missing";
    for (DWORD v : {0u, 1u}) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, u"UsingFullContent", REG_DWORD, &v, 4), 0);
        LogCapture log;
        // A recorded 0 still runs the update; 1 skips it.
        EXPECT_EQ(halvo::UpdateHelper::RunContentUpdateDuringInstall(), v == 0);
        EXPECT_EQ(log.count(u"Read using full content, value="), 1);
    }
}

// The engine service as the host would show it: stops after a number of polls.
struct FakeService final : ZhsService {
    bool accept_stop = true;
    int stops_after = 0;  // status queries until it reports stopped; -1: never
    int queries = 0;
    DWORD needed = 64;
    DWORD start_type = 13;
    // The fakes live on the stack, so the reference count is constant and never deletes anything.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    BOOL ChangeServiceConfigW(LPCWSTR) override { return FALSE; }
    BOOL ChangeServiceConfigW(DWORD, LPCWSTR, LPCWSTR, LPCWSTR) override { return FALSE; }
    BOOL ControlService(DWORD control, DWORD* state) override {
        // Control code 1 is the stop request, the only one these tests expect.
        EXPECT_EQ(control, 1u);
        if (!accept_stop) {
            // 1062 is the system's code for a service that is not started; the test looks for this
            // number in the log.
            SetLastError(1062);
            return FALSE;
        }
        *state = stops_after == 0 ? 1 : 3;
        return TRUE;
    }
    BOOL DeleteService() override { return FALSE; }
    BOOL QueryServiceStatus(DWORD* state) override {
        // Counted before the comparison: with stops_after 2 the first query answers 4 (running)
        // and the second 1 (stopped). With 0 or -1 a query never reports stopped.
        ++queries;
        *state = (stops_after > 0 && queries >= stops_after) ? 1 : 4;
        return TRUE;
    }
    BOOL StartServiceW(DWORD, LPCWSTR*) override { return FALSE; }
    BOOL EnumDependentServicesW(DWORD, void*, DWORD, DWORD*, DWORD*) override { return FALSE; }
    BOOL QueryServiceConfigW(QUERY_SERVICE_CONFIGW* config, DWORD size, DWORD* out_needed) override {
        *out_needed = needed;
        // Follows the usual two-call pattern: a call without a large enough buffer fails but
        // reports the size, and the caller tries again with that much.
        if (!config || size < needed) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        *config = QUERY_SERVICE_CONFIGW{};
        config->dwStartType = start_type;
        return TRUE;
    }
    BOOL QueryServiceAppProfile(void*, DWORD, DWORD*) override { return FALSE; }
};

TEST(EngineServiceControl, StopAndWaitPollsAtMostTenTimes) {
    DWORD state = 0;
    {
        FakeService s;  // stopped already in the answer to the stop request
        EXPECT_TRUE(halvo::zhs_helpers::stop_service_and_wait(&s, state, 0));
        // The stop request itself answered state 1, so no polling is needed.
        EXPECT_EQ(s.queries, 0);
    }
    {
        FakeService s;
        s.stops_after = 2;
        EXPECT_TRUE(halvo::zhs_helpers::stop_service_and_wait(&s, state, 0));
        EXPECT_EQ(s.queries, 2);
    }
    {
        LogCapture log;
        FakeService s;
        s.stops_after = -1;
        EXPECT_FALSE(halvo::zhs_helpers::stop_service_and_wait(&s, state, 0));
        // The limit on polls is what ends the wait here. The state named in the log comes from
        // these queries, which answer 4, not from the stop request, which answered 3.
        EXPECT_EQ(s.queries, 10);
        EXPECT_EQ(log.count(u"Service 'vyrcore' has not been stopped; unexpected state 'SERVICE_RUNNING'"), 1);
    }
    {
        LogCapture log;
        FakeService s;
        s.accept_stop = false;
        EXPECT_FALSE(halvo::zhs_helpers::stop_service_and_wait(&s, state, 0));
        EXPECT_EQ(log.count(u"Could not stop service 'vyrcore' due to GetLastError 1062"), 1);
    }
}

TEST(EngineServiceControl, StartType) {
    FakeService s;
    DWORD type = 0;
    EXPECT_TRUE(halvo::zhs_helpers::get_service_start_type(&s, type));
    EXPECT_EQ(type, 13u);
    // A reported size of zero leaves nothing to allocate and must end in failure, not in a second
    // call.
    s.needed = 0;
    LogCapture log;
    EXPECT_FALSE(halvo::zhs_helpers::get_service_start_type(&s, type));
    // Failure overwrites the 13 read before, so a caller has to check the result and not the value
    // alone.
    EXPECT_EQ(type, 10u);
    EXPECT_EQ(log.count(u"bytes_needed is zero."), 1);
}

using ResourceReading = RegistryCleanup;

TEST_F(ResourceReading, EmbeddedFilesStopAtTheirFirstZeroOrTheirEnd) {
    halvo::ResourceReader reader;
    // A null name gives the running program, whose own resources hold the entries 101 and 102.
    HMODULE self = GetModuleHandleW(nullptr);
    ASSERT_TRUE(self);
    // A marker that shows the failing calls below leave the output alone.
    std::u16string out = u"untouched";
    EXPECT_EQ(reader.LoadResourceFile(nullptr, 101, out, u"XML"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(out, u"untouched");
    LogCapture log;
    EXPECT_NE(reader.LoadResourceFile(self, 999, out, u"XML"), 0u);
    EXPECT_EQ(log.count(u"Could not find resource, id='999'"), 1);
    EXPECT_EQ(out, u"untouched");
    ASSERT_EQ(reader.LoadResourceFile(self, 101, out, u"XML"), 0u);
    EXPECT_EQ(out, u"<x>caf\u00e9</x>");
    ASSERT_EQ(reader.LoadResourceFile(self, 102, out, u"XML"), 0u);
    EXPECT_EQ(out, u"<y/>");
}

TEST_F(ResourceReading, LanguageModuleTexts) {
    halvo::ResourceReader reader;
    std::u16string text = u"Status: ";
    {
        LogCapture log;
        // Appending before any language module is set fails with a log line and does not touch the
        // prefix.
        EXPECT_FALSE(reader.AppendResourceString(200, text));
        EXPECT_EQ(log.count(u"KolRuntimeMui not initialized."), 1);
        // No install folder recorded.
        EXPECT_FALSE(reader.InitializeStringResource());
        EXPECT_EQ(log.count(u"Unable to get the install directory"), 1);
        EXPECT_EQ(log.count(u"Unable to create the KolRuntimeMui helper."), 1);
    }
    {
        halvo::testing::TempDir dir("halvo-orqres");
        auto folder = utils_test_support::win_of(dir.path());
        // The size counts bytes and includes the terminator: a folder of 10 units gives (10 + 1) *
        // 2 = 22.
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\VyrAV", u"InstallDir", REG_SZ, folder.c_str(),
                                  static_cast<DWORD>((folder.size() + 1) * 2)),
                  0);
        LogCapture log;
        // The folder is now found but the temporary directory is empty, so the failure moves on to
        // loading the DLL.
        EXPECT_FALSE(reader.InitializeStringResource());
        EXPECT_EQ(log.count(u"Unable to load the Resource DLL: '" + folder + u"\\orqres.dll'"), 1);
    }
    // The program's own string table stands in for the language module; the install's
    // language loader serves it, in the user's language.
    ASSERT_FALSE(Keelbase::rt_mui_unavailable());
    std::optional<std::string> old_all;
    // Copied into a string, since the pointer from getenv may stop being valid once the variable
    // is changed.
    if (const char* v = std::getenv("LC_ALL")) old_all = v;
    halvo::testing::set_env("LC_ALL", "en_US.UTF-8");
    auto mui = std::make_unique<halvo::shared::KolRuntimeMui>(halvo::shared::module_handle());
    LogCapture log;
    EXPECT_EQ(mui->GetLanguagePack(), u"en-US");
    // 1033 is the decimal form of language id 0x0409, English (United States).
    EXPECT_EQ(log.count(u"The Language Pack: '1033 == 'en-US'."), 1);
    // The reader takes ownership; mui is empty from here on.
    reader.set_language_module(std::move(mui));
    EXPECT_TRUE(reader.AppendResourceString(200, text));
    EXPECT_EQ(text, u"Status: Scan complete");
    // The loader knows the string is missing before any copy.
    EXPECT_FALSE(reader.AppendResourceString(201, text));
    EXPECT_EQ(log.count(u"Failed to get resource length. String ID maybe invalid"), 1);
    EXPECT_EQ(log.count(u"Couldn't load resource string id=201"), 1);
    EXPECT_EQ(text, u"Status: Scan complete");
    // Later tests see the same environment, so the old value goes back, with nullopt for a
    // variable that was not set. The checks since the change are EXPECT, not ASSERT, so a failed
    // one still gets here.
    old_all ? halvo::testing::set_env("LC_ALL", old_all->c_str()) : halvo::testing::set_env("LC_ALL", std::nullopt);
}

TEST(ServiceWrappers, UserAndShellTablesReachTheMessageQueue) {
    auto& user = Keelbase::win_user_api();
    // With a null window the message goes to the calling thread's own queue, so the same thread
    // can wait for it and read it.
    ASSERT_TRUE(user.PostMessageW(nullptr, WM_APP + 3, 11, 22));
    // With no handles to wait on, a waiting message is reported as WAIT_OBJECT_0 plus 0; the 10000
    // ms only bound a failure.
    EXPECT_EQ(user.MsgWaitForMultipleObjectsEx(0, nullptr, 10000, QS_POSTMESSAGE, 0), WAIT_OBJECT_0);
    MSG m{};
    // PM_REMOVE takes the message out, so that GetMessageW below meets the quit message and not
    // this one again.
    ASSERT_TRUE(user.PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_APP + 3);
    EXPECT_EQ(m.wParam, 11u);
    EXPECT_EQ(m.lParam, 22);
    user.PostQuitMessage(4);
    // GetMessageW returns 0 for the quit message, which is how a message loop knows to end.
    EXPECT_EQ(user.GetMessageW(&m, nullptr, 0, 0), 0);
    // Unlike posting, sending needs a real window, so null gives 0 and an invalid-window error.
    EXPECT_EQ(user.SendMessageW(nullptr, WM_APP, 0, 0), 0);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_WINDOW_HANDLE});

    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    // There is no notification area to add an icon to, so the call must fail with a clear error
    // instead of pretending to succeed.
    EXPECT_FALSE(experimental::Keelbase::win_shell_api().Shell_NotifyIconW(NIM_ADD, &data));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_SUPPORTED});
}

}  // namespace wrappers_test
