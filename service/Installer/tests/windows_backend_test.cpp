/*
 * Checks the Win32-backed service control objects against a real service record, then the
 * uninstaller's return codes when no service exists. Both tests work in a private root, declared
 * first so that it is destroyed last. The first goes from control to manager to service and
 * expects the unsupported calls to fail with a fixed error; the second compares an uninstaller
 * initialised by hand with one made ready by its factory.
 */
#include <gtest/gtest.h>

#include "host/registry/registry.h"
#include "host/services/services.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "service/Installer/service_installer.h"
#include "service/Installer/windows_service_control.h"
#include "testing/testing.h"

TEST(WindowsServiceBackend, ControlsRecordsThroughTheWin32Calls) {
    halvo::testing::PrivateRoot root;
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // The record is made with the plain API, so the wrappers are tested on something they didn't
    // create. It is never started, which is why its state below is SERVICE_STOPPED.
    SC_HANDLE raw = CreateServiceW(scm, u"vyrcore", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, u"/bin/true", nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
    ASSERT_NE(raw, nullptr);

    ZhsControl* control = halvo::installer::CreateWindowsZhsControl();
    EXPECT_FALSE(control->SetServiceStatus(u"vyrcore", SERVICE_RUNNING));
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    MSManager* m = control->OpenMSManager();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->CreateServiceW(u"x", u"<Service/>"), nullptr);
    EXPECT_EQ(m->OpenServiceW(u"missing", SERVICE_QUERY_STATUS), nullptr);
    // The manager releases its half-made service object before it returns null; the error must
    // still be the one from the failed open.
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

    // The rights are limited on purpose: status, change and query, but not SERVICE_STOP, so the
    // stop request further down is denied.
    ZhsService* s = m->OpenServiceW(u"vyrcore", SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG);
    ASSERT_NE(s, nullptr);
    DWORD state = 0;
    ASSERT_TRUE(s->QueryServiceStatus(&state));
    EXPECT_EQ(state, SERVICE_STOPPED);
    // The host's demand start is stored as the Windows one.
    ASSERT_TRUE(s->ChangeServiceConfigW(kZhsStartDemand, nullptr, nullptr, nullptr));
    std::vector<BYTE> buf(4096);
    DWORD needed = 0;
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    ASSERT_TRUE(s->QueryServiceConfigW(cfg, 4096, &needed));
    EXPECT_EQ(cfg->dwStartType, SERVICE_DEMAND_START);
    EXPECT_FALSE(s->ControlService(SERVICE_CONTROL_STOP, &state));  // no stop right
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    s->Release();
    m->Release();
    control->Release();
    CloseServiceHandle(raw);
    CloseServiceHandle(scm);
}

TEST(ServiceUninstaller, NothingInstalledIsNotAFailure) {
    halvo::testing::PrivateRoot root;
    // The service host library comes from the staging tree.
    auto stage = *host::trust::system_path_from_linux(halvo::testing::staging_install_dir());
    // A REG_SZ size is in bytes and includes the terminator: a path of 10 characters needs (10 +
    // 1) * 2 = 22.
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\Kernix", u"szInstallDir64", REG_SZ, stage.c_str(),
                          static_cast<DWORD>((stage.size() + 1) * 2)),
              ERROR_SUCCESS);
    halvo::installer::UninstallKolService uninstall(true);
    EXPECT_EQ(uninstall.Uninstall(), 0);  // not initialised: logged, 0
    ASSERT_TRUE(uninstall.Initialize());
    EXPECT_EQ(uninstall.Uninstall(), 0);
    // Uninstall answers 0 in each state tried here, so the refused Install and the step number are
    // what tell the two objects apart: -11 at step 9 here, -8 at step 4 for the factory's one.
    EXPECT_EQ(uninstall.Install(), -11);
    EXPECT_EQ(uninstall.step(), 9);
    // The installer's form: made initialised by its factory; installing with it is refused.
    auto stopper = halvo::installer::ZhsServicesFactory::create();
    ASSERT_TRUE(stopper);
    EXPECT_EQ(stopper->Uninstall(), 0);
    EXPECT_EQ(stopper->Install(), -8);
    EXPECT_EQ(stopper->step(), 4);
}
