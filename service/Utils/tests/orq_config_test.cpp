/*
 * Checks the configuration library loader, unique object names, the computer name and user SIDs,
 * the content version read from the registry, and the service holder that works through a control
 * object. The loader tests use a subclass whose hook counts calls and can refuse. The service
 * tests use FakeHost, whose control leads to a manager and the manager to a service, with plain
 * counters in place of real lifetimes. Tests that write to the registry here do so without a
 * private root and delete their keys at the end.
 */
#include "service/Utils/orq_config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "host/com/com.h"
#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "testing/testing.h"
#include "utils_test_support.h"

namespace orq_config_test {

using utils_test_support::LogCapture;
using utils_test_support::win_of;

// Counts the handles its hook was offered.
class CountingLibrary : public QVL::CDllLibrary {
public:
    int loads = 0;
    // What the hook answers; a failing value makes it refuse the library.
    HRESULT result = S_OK;
    HRESULT OnLoad(HMODULE m) override {
        EXPECT_NE(m, nullptr);
        ++loads;
        return result;
    }
};

TEST(OrqConfigLibrary, FolderWithOrWithoutBackslashLoadsTheSameSignedFile) {
    auto folder = win_of(halvo::testing::staging_install_dir());
    CountingLibrary a, b;
    ASSERT_EQ(a.LoadFromFolder(folder.c_str()), S_OK);
    ASSERT_EQ(b.LoadFromFolder((folder + u"\\").c_str()), S_OK);
    // Both objects hold the same module handle, so the trailing backslash makes no difference to
    // which file is loaded.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a.loads, 1);
    // A null folder is refused as an argument error.
    EXPECT_EQ(a.LoadFromFolder(nullptr), E_INVALIDARG);

    // A refusing hook frees the new handle and keeps the held one.
    HMODULE held = a.get();
    a.result = E_ABORT;
    EXPECT_EQ(a.LoadFromFolder(folder.c_str()), E_ABORT);
    EXPECT_EQ(a.get(), held);
}

TEST(OrqConfigLibrary, AnUnsignedCopyIsRefusedBeforeItLoads) {
    halvo::testing::TempDir dir("halvo-orqcfg");
    // Only the library file is copied to the new folder, and there it is no longer accepted.
    std::filesystem::copy_file(halvo::testing::staging_install_dir() / "libQvOrqCfg.so", dir / "libQvOrqCfg.so");
    CountingLibrary lib;
    HRESULT hr = lib.LoadFromFolder(win_of(dir.path()).c_str());
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(lib.loads, 0) << "the hook never sees an unverified library";
    EXPECT_EQ(lib.get(), nullptr);
}

// The name is derived from the two texts alone, and the prefix is put in front without changing
// it. The expected values are fixed, so a change in how the name is computed shows up here.
TEST(UniqueObjectName, SameTextsSameNameWithOrWithoutPrefix) {
    LogCapture log;
    // Room for the longest case used: 7 characters of prefix, 36 of name and the terminator make
    // 44.
    WCHAR out[64];
    ASSERT_EQ(QVLAPI::GenerateUniqueObjectName(nullptr, u"first", u"second", out, 64), S_OK);
    EXPECT_EQ(std::u16string(out), u"82cea7d7-fe45-44be-6536-38cc38fb3179");
    ASSERT_EQ(QVLAPI::GenerateUniqueObjectName(u"Global\\", u"first", u"second", out, 64), S_OK);
    EXPECT_EQ(std::u16string(out), u"Global\\82cea7d7-fe45-44be-6536-38cc38fb3179");
    EXPECT_EQ(log.with(u"GenerateUniqueObjectName(Global\\,first,second,Global\\82cea7d7").at(0).level, 1);
    // The border between the texts has moved by one letter, but joined they are still
    // "firstsecond".
    ASSERT_EQ(QVLAPI::GenerateUniqueObjectName(nullptr, u"firs", u"tsecond", out, 64), S_OK);
    EXPECT_EQ(std::u16string(out), u"82cea7d7-fe45-44be-6536-38cc38fb3179") << "the texts are one stream";

    // 36 characters and the terminator: 37 fits, 36 does not.
    EXPECT_EQ(QVLAPI::GenerateUniqueObjectName(nullptr, u"first", u"second", out, 37), S_OK);
    // The code is ERROR_INSUFFICIENT_BUFFER, 122 or 0x7A, in HRESULT form.
    EXPECT_EQ(QVLAPI::GenerateUniqueObjectName(nullptr, u"first", u"second", out, 36), static_cast<HRESULT>(0x8007007A));
    EXPECT_EQ(QVLAPI::GenerateUniqueObjectName(u"p", u"first", nullptr, out, 64), E_INVALIDARG);
    // The log line shows a missing text as NULL and the output, which has no result yet, as a
    // question mark.
    auto failed = log.with(u"GenerateUniqueObjectName(p,first,NULL,?,64)");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 4);
}

TEST(SuiteIdentity, ComputerNameAndSidTexts) {
    // A Windows computer name has at most 15 characters, which leaves one for the terminator.
    WCHAR name[16] = {};
    EXPECT_EQ(QVLAPI::GetComputerNameW(name), S_OK);
    EXPECT_NE(name[0], 0);

    std::u16string own;
    ASSERT_EQ(halvo::get_current_user_sid_string(own), S_OK);
    // Root is given the SID of the local system account. Other users get their numeric id as the
    // last part, so user 1000 becomes S-1-22-1-1000.
    EXPECT_EQ(own, geteuid() == 0 ? std::u16string(u"S-1-5-18") : u"S-1-22-1-" + host::text::to_utf16(std::to_string(geteuid())));
    // Outside a COM call the caller is the service itself.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    std::u16string caller;
    EXPECT_EQ(halvo::get_com_caller_sid_string(caller), S_OK);
    EXPECT_EQ(caller, own);
    CoUninitialize();
}

TEST(OrbeltContentVersion, OnlyNumbersAreTakenAndTheAnswerIsAlwaysZero) {
    constexpr const char16_t* key = u"Software\\Tarvex\\Orbelt\\InstallSettings\\Substitute";
    // Start values that the registry does not hold, so an untouched output can be told from one
    // that was read.
    DWORD major = 11, minor = 22;
    EXPECT_EQ(halvo::read_orbelt_content_version(major, minor), S_OK);
    EXPECT_EQ(major, 11u);
    DWORD five = 5;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, u"ContentMajorVersion", REG_DWORD, &five, 4), 0);
    // The value is there but is a string, so it is passed over and minor keeps 22. The size 4
    // covers one character and the terminator.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, u"ContentMinorVersion", REG_SZ, u"7", 4), 0);
    EXPECT_EQ(halvo::read_orbelt_content_version(major, minor), S_OK);
    EXPECT_EQ(major, 5u);
    EXPECT_EQ(minor, 22u);
    // Removes the values so that they do not leak into tests that run later.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\Orbelt");
}

// A service host that opens one service, with reference counts the test can see.
struct FakeHost {
    struct Service final : ZhsService {
        // Starts at 1 for the host's own reference. Release only counts down and deletes nothing,
        // because the object is a member of FakeHost.
        int refs = 1;
        ULONG AddRef() override { return ++refs; }
        ULONG Release() override { return --refs; }
        BOOL ChangeServiceConfigW(LPCWSTR) override { return FALSE; }
        BOOL ChangeServiceConfigW(DWORD, LPCWSTR, LPCWSTR, LPCWSTR) override { return FALSE; }
        BOOL ControlService(DWORD, DWORD*) override { return FALSE; }
        BOOL DeleteService() override { return FALSE; }
        BOOL QueryServiceStatus(DWORD*) override { return FALSE; }
        BOOL StartServiceW(DWORD, LPCWSTR*) override { return FALSE; }
        BOOL EnumDependentServicesW(DWORD, void*, DWORD, DWORD*, DWORD*) override { return FALSE; }
        BOOL QueryServiceConfigW(QUERY_SERVICE_CONFIGW*, DWORD, DWORD*) override { return FALSE; }
        BOOL QueryServiceAppProfile(void*, DWORD, DWORD*) override { return FALSE; }
    } service;
    struct Manager final : MSManager {
        FakeHost* host = nullptr;
        int refs = 1;
        int opens = 0;
        ULONG AddRef() override { return ++refs; }
        ULONG Release() override { return --refs; }
        ZhsService* CreateServiceW(LPCWSTR, LPCWSTR) override { return nullptr; }
        BOOL EnumServicesStatusW(DWORD, DWORD, void*, DWORD, DWORD*, DWORD*, DWORD*) override { return FALSE; }
        ZhsService* OpenServiceW(LPCWSTR name, DWORD access) override {
            ++opens;
            EXPECT_EQ(access, 4u);
            if (std::u16string_view(name) != u"vyrcore") {
                // Open is expected to turn this error into the HRESULT 0x80070424, since 1060 is
                // 0x424.
                SetLastError(1060);  // ERROR_SERVICE_DOES_NOT_EXIST
                return nullptr;
            }
            // The caller gets a reference of its own and has to release it.
            host->service.AddRef();
            return &host->service;
        }
    } manager;
    struct Control final : ZhsControl {
        FakeHost* host = nullptr;
        int refs = 1;
        ULONG AddRef() override { return ++refs; }
        ULONG Release() override { return --refs; }
        // Hands out the manager's single starting reference without adding one, so the caller's
        // release brings its count to 0.
        MSManager* OpenMSManager() override { return &host->manager; }
        BOOL RegisterServiceCtrlHandlerExW(LPCWSTR, LPHANDLER_FUNCTION_EX, LPVOID) override { return FALSE; }
        BOOL SetServiceStatus(LPCWSTR, DWORD) override { return FALSE; }
        BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW*, DWORD, LPCWSTR) override { return FALSE; }
        DWORD GetCurrentPowerState() override { return 0; }
    } control;
    // The parts point back to this object, so a FakeHost must not be copied or moved once it is
    // built.
    FakeHost() {
        manager.host = this;
        control.host = this;
    }
};

TEST(ZhsServiceControl, OpensThroughTheControlObjectOnce) {
    FakeHost host;
    {
        QVL::QvZhsService s(u"vyrcore");
        s.set_control(&host.control);
        ASSERT_EQ(s.Open(), S_OK);
        EXPECT_EQ(s.state(), QVL::QvZhsService::kOpen);
        EXPECT_EQ(s.service(), &host.service);
        // A second Open succeeds without asking the manager again, as the count of one shows.
        EXPECT_EQ(s.Open(), S_OK);
        EXPECT_EQ(host.manager.opens, 1);
    }
    // The count went from 1 to 2 on opening and is back at 1, so just the holder's reference was
    // dropped.
    EXPECT_EQ(host.service.refs, 1) << "released when the holder goes";
    // The control falls to 0 because set_control takes over the caller's reference instead of
    // adding one.
    EXPECT_EQ(host.control.refs, 0);
    EXPECT_EQ(host.manager.refs, 0);

    QVL::QvZhsService missing(u"nosuch");
    // The first holder used up the reference, so the control needs a new one to hand over.
    host.control.refs = 1;
    missing.set_control(&host.control);
    EXPECT_EQ(missing.Open(), static_cast<HRESULT>(0x80070424));
    // A failed open leaves the state at zero, so the holder does not count as open.
    EXPECT_EQ(missing.state(), 0u);
}

TEST(ZhsServiceControl, NoSystemCoreFolderLoadsNothingAndLeavesTheCurrentFolderAlone) {
    // Remembered so that the check after the failed load can show that the process still has the
    // same current folder.
    auto cwd = std::filesystem::current_path();
    QVL::QvZhsService s(u"vyrcore");
    // No folder is recorded yet, and that is not an error for the load. Open is the call that
    // fails, with ERROR_NOT_FOUND, 1168 or 0x490, in HRESULT form.
    EXPECT_EQ(s.LoadZhsControl(), S_OK);
    EXPECT_EQ(s.Open(), static_cast<HRESULT>(0x80070490));

    // Recorded, but the library is not there.
    halvo::testing::TempDir dir("halvo-zhs");
    auto sys = win_of(dir.path());
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\Tarvex\\Kernix", u"szInstallDir64", REG_SZ,
                              sys.c_str(), static_cast<DWORD>((sys.size() + 1) * 2)),
              0);
    LogCapture log;
    HRESULT hr = s.LoadZhsControl();
    EXPECT_TRUE(FAILED(hr));
    // With a folder recorded but no library in it, the load does fail and says so in exactly one
    // line.
    EXPECT_EQ(log.count(u"ZhsControlCreate: "), 1);
    EXPECT_EQ(std::filesystem::current_path(), cwd);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Kernix");
}

}  // namespace orq_config_test
