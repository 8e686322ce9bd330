/*
 * Checks how removable drives are recognised and remembered, how the listener starts and stops,
 * and how a removable-drive scan uses the remembered drive. The remembered drive and the mount
 * table path are static state of the listener class, shared by the tests of this process. Each
 * test that changes one of them therefore puts it back at its end.
 */
#include <gtest/gtest.h>

#include "service/ondemandscan/device_listener.h"
#include "service/ondemandscan/tests/ods_test_support.h"
#include "testing/testing.h"

TEST(OdsDeviceListener, ArrivalsOfRemovableVolumesAndTheMostRecentDrive) {
    halvo::callback_device::forget_recent_drive();
    EXPECT_TRUE(halvo::callback_device::get_most_reccent_drive().first) << "nothing recorded yet";

    // A mount table with one removable stick and one fixed disk.
    const std::string table =
        "30 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "41 30 8:17 / /media/stick rw,nosuid - vfat /dev/sdb1 rw\n";
    // Only device 8:17 counts as removable. The table's root disk is 8:1, so of its two mounts
    // only /media/stick is left, given as a drive path with a closing backslash.
    auto probe = [](std::uint32_t major, std::uint32_t minor, const host::fs::MountEntry&) {
        host::fs::BlockInfo b;
        b.removable = major == 8 && minor == 17;
        return b;
    };
    EXPECT_EQ(halvo::detail::removable_roots(table, probe), std::set<std::u16string>{u"C:\\media\\stick\\"});

    // Each row breaks one condition of an accepted arrival: no header, a removal instead of an
    // arrival, or a device that is no volume. Each is refused with the same code, 10, and no
    // drive.
    struct Case {
        std::uint32_t event;
        bool header;
        std::uint32_t device_type;
    } refused[] = {
        {halvo::DBT_DEVICEARRIVAL, false, halvo::DBT_DEVTYP_VOLUME},
        {halvo::DBT_DEVICEREMOVECOMPLETE, true, halvo::DBT_DEVTYP_VOLUME},
        {halvo::DBT_DEVICEARRIVAL, true, halvo::DBT_DEVTYP_DEVICEINTERFACE},
    };
    for (const auto& c : refused) {
        halvo::device_broadcast b;
        b.device_type = c.device_type;
        b.roots = {u"C:\\media\\stick\\"};
        auto [e, drive] = halvo::detail::on_device_change(c.event, c.header ? &b : nullptr);
        EXPECT_EQ(e.value(), 10);
        EXPECT_TRUE(drive.empty());
    }
    // A root that is no removable drive is refused; the session handler being absent
    // here, a real arrival is not handed over and not remembered.
    auto [e, drive] = halvo::detail::get_drive_letters({u"C:\\"});
    EXPECT_EQ(e.value(), 1);

    // A bare letter becomes a drive root, "E" to "E:\", and a folder path gains its closing
    // backslash. The second save replaces the first.
    halvo::callback_device::save_recent_drive(u"E");
    EXPECT_EQ(halvo::callback_device::get_most_reccent_drive().second, u"E:\\");
    halvo::callback_device::save_recent_drive(u"C:\\media\\stick");
    EXPECT_EQ(halvo::callback_device::get_most_reccent_drive().second, u"C:\\media\\stick\\");
    halvo::callback_device::forget_recent_drive();
}

TEST(OdsDeviceListener, StartsWatchesAndStops) {
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir.path() / "mountinfo", "30 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    halvo::callback_device::set_mountinfo_path((dir.path() / "mountinfo").string());
    {
        // The inner scope destroys the listener before the mount table path is put back and the
        // temporary folder goes.
        halvo::callback_device device(nullptr);
        // start and stop return an error code, so false means success.
        EXPECT_FALSE(device.start());
        EXPECT_EQ(device.start().value(), 4) << "already running";
        EXPECT_TRUE(device.running());
        EXPECT_FALSE(device.stop());
        EXPECT_FALSE(device.running());
        EXPECT_FALSE(device.stop()) << "a stopped listener only logs";
    }
    halvo::callback_device::set_mountinfo_path("/proc/self/mountinfo");
}

TEST(OdsEngine, RemovableDriveRequestScansTheRememberedDrive) {
    using namespace ods_test_support;
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir.path() / "a", "clean");
    halvo::testing::write_file(dir.path() / "b", eicar());
    auto bus = std::make_shared<FakeBus>();
    auto queue = std::make_unique<FakeQueue>();
    halvo::CODSEngine::parts parts;
    parts.queue = std::move(queue);
    parts.texts = std::make_unique<FixedTexts>();
    halvo::COnDemandScan component;
    // Both pointers share ownership of the one fake bus, so what the test delivers and what the
    // engine broadcasts meet in the same object.
    ASSERT_TRUE(component.initialize_with(std::shared_ptr<halvo::IMessageBusPublisher>(bus, bus.get()),
                                          std::shared_ptr<halvo::IMessageBusSubscriber>(bus, bus.get()),
                                          std::move(parts)));
    ASSERT_EQ(component.Start(), 0u);
    // The request below carries no location, so the drive must be remembered before it is
    // delivered.
    halvo::callback_device::save_recent_drive(win(dir.path()));
    bus->deliver(u"kol.start_scan", u"{\"sender_id\":\"d\",\"payload\":{\"type\":2}}");
    ASSERT_TRUE(bus->wait_for_broadcast(u"scan_finished"));
    auto end = bus->broadcasts(u"scan_finished").at(0);
    // Both files are counted as scanned, but only "b" holds the EICAR text.
    EXPECT_EQ(end.payload_int(u"scanned"), 2);
    EXPECT_EQ(end.payload_int(u"found"), 1);
    component.Shutdown();
    halvo::callback_device::forget_recent_drive();
}
