/*
 * Exercises the guard device through its own functions and through DeviceIoControl: which names
 * open, which codes a handle may send with which input, and how the totals move. The totals are
 * shared by the whole process, so the checks compare with a snapshot taken beforehand instead of
 * with zero. The root test depends on its order: refused codes, accepted codes, then disabling and
 * closing, which bring the enable totals back.
 */
#include "host/guard/guard.h"

#include <gtest/gtest.h>

#include <string>

#include "host/fs/ioctl.h"
#include "host/log/log.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace guard_test {

using namespace host::guard;

TEST(GuardDevice, OpensUnderBothNamesOnly) {
    for (const char16_t* name : {u"\\\\.\\BRAXONNT", u"\\\\.\\Global\\BRAXONNT", u"\\\\.\\braxonnt"}) {
        HANDLE h = open_device(name, GENERIC_READ);
        // The names are plain ASCII, so narrowing each character for the message loses nothing.
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << std::string(name, name + std::char_traits<char16_t>::length(name));
        CloseHandle(h);
    }
    for (const char16_t* name : {u"\\\\.\\OTHER", u"BRAXONNT", u"", static_cast<const char16_t*>(nullptr)}) {
        EXPECT_EQ(open_device(name, GENERIC_READ), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    // A known name gets past the name check and is refused for asking for no access.
    EXPECT_EQ(open_device(u"\\\\.\\BRAXONNT", 0), INVALID_HANDLE_VALUE);
}

TEST(RootGuardDevice, ControlCodesFollowTheDevicesChecks) {
    HALVO_REQUIRE_ROOT();  // write access needs an administrator
    std::string logged;
    // Must be in place before the first accepted enable, since the notice is logged once per
    // process and a later sink would miss it.
    auto previous = host::log::set_sink([&](host::log::Level, std::string_view, std::string_view m) { logged += m; });
    HANDLE rw = open_device(u"\\\\.\\BRAXONNT", GENERIC_READ | GENERIC_WRITE);
    HANDLE ro = open_device(u"\\\\.\\Global\\BRAXONNT", GENERIC_READ);
    ASSERT_NE(rw, INVALID_HANDLE_VALUE);
    ASSERT_NE(ro, INVALID_HANDLE_VALUE);
    auto before = device_state();
    const auto& key = enable_key();
    char16_t wrong[37];
    std::copy(std::begin(key), std::end(key), wrong);
    // The size stays 74 bytes, so only the comparison of the contents can refuse this key.
    wrong[0] = u'0';

    // The size 72 is the key without its terminator. The refused cases must leave the totals
    // alone; only the last two are accepted, one for each flag.
    struct Case {
        HANDLE h;
        DWORD code;
        const void* in;
        DWORD size;
        DWORD error;  // 0: accepted
    } cases[] = {
        {ro, IOCTL_GUARD_ENABLE_WRITE, key, sizeof key, ERROR_ACCESS_DENIED},  // write code on a read handle
        {rw, IOCTL_GUARD_ENABLE_WRITE, wrong, sizeof wrong, ERROR_ACCESS_DENIED},
        {rw, IOCTL_GUARD_ENABLE_WRITE, key, 72, ERROR_INVALID_PARAMETER},
        {rw, IOCTL_GUARD_ENABLE_WRITE, nullptr, 74, ERROR_INVALID_PARAMETER},
        {ro, IOCTL_GUARD_ENABLE_READ, key, sizeof key, ERROR_INVALID_PARAMETER},
        {rw, 0x9EDBA520, nullptr, 0, ERROR_INVALID_FUNCTION},
        {rw, IOCTL_GUARD_ENABLE_WRITE, key, sizeof key, 0},
        {ro, IOCTL_GUARD_ENABLE_READ, nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        // A marker value, so that an error left by the case before cannot pass for this one's.
        SetLastError(12345);
        BOOL ok = device_io_control(c.h, c.code, c.in, c.size, nullptr, 0, nullptr);
        EXPECT_EQ(ok != FALSE, c.error == 0) << std::hex << c.code;
        if (c.error) {
            EXPECT_EQ(GetLastError(), c.error) << std::hex << c.code;
        }
    }
    auto on = device_state();
    EXPECT_EQ(on.write_enabled, before.write_enabled + 1);
    EXPECT_EQ(on.read_enabled, before.read_enabled + 1);
    // Eight codes were sent, but the six refused ones are not counted.
    EXPECT_EQ(on.codes_sent, before.codes_sent + 2);
    EXPECT_NE(logged.find("simulated"), std::string::npos);

    // The Win32 call for every stand-in's handles reaches the device too.
    DWORD returned = 7;
    // returned starts at 7, so finding 0 afterwards shows that the call wrote it.
    EXPECT_TRUE(DeviceIoControl(rw, IOCTL_GUARD_DISABLE_WRITE, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(device_state().write_enabled, before.write_enabled);
    // Closing a handle ends what it enabled.
    CloseHandle(ro);
    // ro never sent a disable code, so the drop can come only from closing it.
    EXPECT_EQ(device_state().read_enabled, before.read_enabled);
    CloseHandle(rw);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The event is a valid handle of another kind, so this tests the check of the object's type.
    EXPECT_FALSE(device_io_control(event, IOCTL_GUARD_ENABLE_READ, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
    // The installed sink refers to the local string logged, so the former one goes back before
    // that string is destroyed.
    host::log::set_sink(previous);
}

}  // namespace guard_test
