/*
 * Drives choose_ioffice() through both outcomes against registry keys the test prepares, and
 * judges it by the registry state left behind and by the log lines it emits. The first call runs
 * with the setting absent and must create the registration and remove a cache key planted
 * beforehand. The later calls run with the setting at 0 and must leave no registration. The steps
 * build on each other, so their order matters: the removal check means something only because the
 * registration was seen to exist.
 */
#include <gtest/gtest.h>

#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "service/Utils/orq_config_object.h"
#include "host/win/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Installer/office_choice.h"
#include "testing/testing.h"

namespace office_choice_test {

const char16_t* const kRegistration =
    u"SOFTWARE\\Classes\\CLSID\\{E6CF50BC-485D-41DE-A703-14D3E95C0146}\\Implemented Categories\\"
    u"{56FFCC30-D398-11D0-B2AE-00A0C908FA49}";
const char16_t* const kCache =
    u"S-1-22-1-4242\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Discardable\\PostSetup\\"
    u"Component Categories64\\{56FFCC30-D398-11D0-B2AE-00A0C908FA49}";

// Any failure to open counts as absent, not just a missing key.
bool exists(HKEY root, const char16_t* path) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// The sink captures this object's address, so a Log must stay where it was built. The destructor
// clears the sink outright instead of restoring an earlier one, so lifetimes must not overlap.
struct Log {
    std::vector<std::pair<DWORD, std::u16string>> lines;
    Log() {
        halvo::kol_log::set_sink([this](DWORD level, std::u16string_view t) { lines.emplace_back(level, t); });
    }
    ~Log() { halvo::kol_log::set_sink({}); }
    bool has(std::u16string_view text) const {
        for (const auto& l : lines)
            if (l.second.find(text) != std::u16string::npos) return true;
        return false;
    }
    std::string dump() const {
        std::string d;
        for (const auto& l : lines) d += std::to_string(l.first) + " " + std::string(l.second.begin(), l.second.end()) + "\n";
        return d;
    }
    // Levels 4 and up count as errors: lines at levels 1, 4 and 5 give 2.
    std::size_t errors() const {
        std::size_t n = 0;
        for (const auto& l : lines) n += l.first >= 4;
        return n;
    }
};

}  // namespace office_choice_test

using namespace office_choice_test;

TEST(OfficeChoice, RegistersAndClearsCachesThenUnregistersBySetting) {
    halvo::testing::PrivateRoot root;
    auto stage = *host::trust::system_path_from_linux(halvo::testing::staging_install_dir());
    // The size is in bytes and includes the terminator: a 10-character path gives (10 + 1) * 2 =
    // 22.
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir", REG_SZ,
                          stage.c_str(), static_cast<DWORD>((stage.size() + 1) * 2)),
              ERROR_SUCCESS);
    ASSERT_EQ(halvo::load_orq_config_object(), S_OK);
    HKEY k = nullptr;
    // Planted so that its absence later proves a removal.
    ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, kCache, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegCloseKey(k);
    {
        Log log;
        halvo::choose_ioffice();  // the setting's default: on, and no other scanner holds the category
        EXPECT_TRUE(log.has(u"Finished registering Kol's IOfficeAntivirus"));
        EXPECT_EQ(log.errors(), 0u) << log.dump();
    }
    EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, kRegistration));
    EXPECT_FALSE(exists(HKEY_USERS, kCache));

    DWORD off = 0;
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL", u"amsi_office_scan_enabled",
                          REG_DWORD, &off, 4),
              ERROR_SUCCESS);
    // A fresh Log each round keeps the first round's message from satisfying the second round's
    // check.
    for (int round = 0; round < 2; ++round) {  // the second time there is nothing to remove
        Log log;
        halvo::choose_ioffice();
        EXPECT_TRUE(log.has(u"IOfficeAntivirus disabled by setting"));
        EXPECT_EQ(log.errors(), 0u) << log.dump();
    }
    EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, kRegistration));
}
