#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/com/com.h"
#include "host/platform/scheduler.h"
#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "service/ods_com/ods_server.h"
#include "service/ods_com/scan_settings.h"
#include "testing/testing.h"

namespace scan_settings_test {

SAFEARRAY* strings(std::vector<std::u16string> list) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(list.size()));
    for (LONG i = 0; i < static_cast<LONG>(list.size()); ++i) {
        BSTR s = SysAllocString(list[i].c_str());
        SafeArrayPutElement(a, &i, s);
        SysFreeString(s);
    }
    return a;
}

std::vector<std::u16string> folder_list(halvo::CQvODSAx& settings) {
    std::vector<std::u16string> out;
    VARIANT v;
    VariantInit(&v);
    if (FAILED(settings.GetValue(&v)) || v.vt != (VT_ARRAY | VT_BSTR)) return out;
    LONG high = -1;
    SafeArrayGetUBound(v.parray, 1, &high);
    for (LONG i = 0; i <= high; ++i) {
        BSTR s = nullptr;
        SafeArrayGetElement(v.parray, &i, &s);
        out.emplace_back(s ? s : u"");
        SysFreeString(s);
    }
    VariantClear(&v);
    return out;
}

class ScanSettings : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // The suite's settings library is in the install folder.
        set_text(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir",
                 *host::trust::system_path_from_linux(halvo::testing::PrivateRoot::install()));
    }
    void TearDown() override { CoUninitialize(); }
    static void set_text(HKEY root, const std::u16string& subkey, const WCHAR* name, const std::u16string& text) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * 2));
        RegCloseKey(key);
    }
    // This server's program as the class table names it.
    static void register_server_path() {
        set_text(HKEY_CLASSES_ROOT, u"CLSID\\{C98F04D7-CD30-4bb0-B7D7-8DD7448520F2}\\QvLocalServer32", nullptr,
                 u"C:\\opt\\halvo\\VyrAVSvc");
    }
    // The restart task as the platform's scheduler reads it; none when it is not there.
    static std::optional<host::platform::TaskRecord> restart_task() {
        const std::u16string key = std::u16string(host::platform::kSchedulerKey) + u"\\orq_odsrestarttask";
        auto value = [&](std::u16string_view name) -> std::optional<host::platform::StoredValue> {
            host::platform::StoredValue v;
            DWORD size = 0;
            const std::u16string n(name);
            if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), n.c_str(), RRF_RT_ANY, &v.type, nullptr, &size) !=
                ERROR_SUCCESS)
                return std::nullopt;
            v.data.resize(size);
            RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), n.c_str(), RRF_RT_ANY, &v.type, v.data.data(), &size);
            return v;
        };
        std::string why;
        auto task = host::platform::parse_task(u"orq_odsrestarttask", value, why);
        if (!task) return std::nullopt;
        return *task;
    }
    halvo::testing::PrivateRoot root_;
};

TEST_F(ScanSettings, AnUnknownScanTypeHasNoSection) {
    halvo::CQvODSAx settings;
    EXPECT_EQ(settings.InitializeObject(3), E_INVALIDARG);
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(settings.SetValue(u"ScanFiles", v), E_FAIL);
    EXPECT_EQ(settings.UpdateSettingCompleted(), S_OK);
}

TEST_F(ScanSettings, FoldersAreAppendedToTheStoredList) {
    halvo::CQvODSAx settings;
    ASSERT_EQ(settings.InitializeObject(8), S_OK);
    SAFEARRAY* first = strings({u"C:\\a", u"C:\\b"});
    SAFEARRAY* second = strings({u"C:\\c"});
    EXPECT_EQ(settings.AddFolders(first), S_OK);  // no list yet: made from these alone
    EXPECT_EQ(settings.AddFolders(second), S_OK);
    EXPECT_EQ(folder_list(settings), (std::vector<std::u16string>{u"C:\\a", u"C:\\b", u"C:\\c"}));
    SAFEARRAY* numbers = SafeArrayCreateVector(VT_I4, 0, 1);
    EXPECT_EQ(settings.AddFolders(numbers), E_INVALIDARG);
    for (SAFEARRAY* a : {first, second, numbers}) SafeArrayDestroy(a);
    // Another object of the type reads what was saved.
    halvo::CQvODSAx again;
    ASSERT_EQ(again.InitializeObject(8), S_OK);
    EXPECT_EQ(folder_list(again).size(), 3u);
}

// The server's ScheduleRestartScan stores the files, marks the scan pending and makes the
// platform task that runs this program with "/StartRestartScan" after the next boot; the
// scheduler's clean-up after the scan clears all three.
TEST_F(ScanSettings, ARestartScanIsStoredAndScheduledThenCleared) {
    auto* server = new halvo::CQvObODS;
    VARIANT what;
    VariantInit(&what);
    what.vt = VT_ARRAY | VT_BSTR;
    what.parray = strings({u"C:\\infected.exe"});
    LONG result = -1;
    // Without the program in the class table no task can be made.
    EXPECT_EQ(server->ScheduleRestartScan(1, what, &result), S_OK);
    EXPECT_EQ(result, E_FAIL);
    register_server_path();
    EXPECT_EQ(server->ScheduleRestartScan(1, what, &result), S_OK);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(server->ScheduleRestartScan(2, what, &result), E_INVALIDARG);
    VariantClear(&what);
    what.vt = VT_ARRAY | VT_BSTR;
    what.parray = strings({u"c:\\INFECTED.exe", u"", u"C:\\other.exe"});  // the same file in other letters
    EXPECT_EQ(server->ScheduleRestartScan(1, what, &result), S_OK);
    VariantClear(&what);
    server->Release();

    auto task = restart_task();
    ASSERT_TRUE(task);
    EXPECT_EQ(task->type, 1u);
    EXPECT_EQ(task->trigger, u"C:\\opt\\halvo\\VyrAVSvc");
    EXPECT_EQ(task->params, u"/StartRestartScan");
    halvo::CQvODSAx settings;
    ASSERT_EQ(settings.InitializeObject(8), S_OK);
    // Each file once.
    EXPECT_EQ(folder_list(settings), (std::vector<std::u16string>{u"C:\\infected.exe", u"C:\\other.exe"}));

    halvo::CQvODSAx full;
    ASSERT_EQ(full.InitializeObject(32), S_OK);
    EXPECT_EQ(full.UpdateSettingCompleted(), S_OK);  // not a restart scan: nothing happens
    EXPECT_TRUE(restart_task());
    EXPECT_EQ(settings.UpdateSettingCompleted(), S_OK);
    EXPECT_FALSE(restart_task());
    EXPECT_EQ(folder_list(settings), std::vector<std::u16string>{u""});
    // The next request's list does not keep the empty entry the scan left.
    SAFEARRAY* next = strings({u"C:\\next.exe"});
    EXPECT_EQ(settings.AddFolders(next), S_OK);
    SafeArrayDestroy(next);
    EXPECT_EQ(folder_list(settings), std::vector<std::u16string>{u"C:\\next.exe"});
}

}  // namespace scan_settings_test
