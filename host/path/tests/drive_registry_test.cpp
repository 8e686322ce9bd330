/*
 * Checks that the process's drive map is built from string values under a registry key and then
 * kept until it is asked for afresh. The test works in a private root, so the map first equals the
 * defaults; it then writes good and bad values, sees the old map still in use, and calls
 * set_drive_map_source to have the map loaded again.
 */
#include "host/path/drives.h"
#include "host/registry/registry.h"
#include "host/registry/store.h"
#include "testing/testing.h"

namespace drive_registry_test {
void set_sz(HKEY k, const char16_t* name, std::u16string_view data) {
    std::string bytes = host::registry::utf16_bytes(std::u16string(data) + u'\0');
    // The size is in bytes and counts the terminating NUL that the line above appends.
    ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
}
}  // namespace drive_registry_test

TEST(PathDriveRegistry, MapIsReadFromTheRegistry) {
    using namespace drive_registry_test;
    {
        halvo::testing::PrivateRoot root;
        host::path::set_drive_map_source({});
        EXPECT_EQ(host::path::drive_map(), host::path::DriveMap::defaults());
        EXPECT_FALSE(std::filesystem::exists(root.data() / "registry"));  // not made just to be read

        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Halvo\\DriveMap", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        set_sz(k, u"D:", u"/mnt/win");
        // A lower-case letter and a trailing slash are both accepted: this comes back as drive F
        // with root /srv/f.
        set_sz(k, u"f:", u"/srv/f/");
        set_sz(k, u"G:", u"not/absolute");
        DWORD five = 5;
        // The value has a drive's name but is a number, not a string, so E stays unmapped.
        ASSERT_EQ(RegSetValueExW(k, u"E:", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&five), sizeof five),
                  ERROR_SUCCESS);
        RegCloseKey(k);

        // Read once: the change shows only after the map is loaded again.
        EXPECT_FALSE(host::path::drive_map().root_of(u'D'));
        host::path::set_drive_map_source({});
        const auto& map = host::path::drive_map();
        EXPECT_EQ(map.root_of(u'C'), "/");
        EXPECT_EQ(map.root_of(u'D'), "/mnt/win");
        EXPECT_EQ(map.root_of(u'F'), "/srv/f");
        EXPECT_FALSE(map.root_of(u'E'));
        EXPECT_FALSE(map.root_of(u'G'));
        std::error_code ec;
        EXPECT_EQ(host::path::to_windows(host::LinuxPath("/srv/f/x"), ec).str(), u"F:\\x");
    }
    // The map loaded above is cached for the process, so it is dropped here, once the private root
    // is gone.
    host::path::set_drive_map_source({});
}
