/*
 * Feeds a fixed mountinfo text through the parser and builds a mount table from it, with a
 * stand-alone probe answering for the block devices. The tests then ask the table which mount and
 * which volume a path belongs to, and where a UNC name leads. Expected ids, indexes and names all
 * come from the fixture's lines, so an edit there must be carried into the tests. The last test
 * reads the running machine's own table and checks just what holds on an ordinary Linux system.
 */
#include "host/fs/mounts.h"

namespace mounts_test {

// A table as a machine might show it: escapes in a mount point and a source, stacked
// mounts, bind mounts, pseudo file systems, remote shares, and two broken lines.
constexpr std::string_view kFixture =
    "21 27 0:20 / /proc rw,nosuid,nodev,noexec,relatime shared:5 - proc proc rw\n"
    "22 27 0:21 / /sys rw,nosuid,nodev,noexec,relatime shared:6 - sysfs sysfs rw\n"
    "23 27 0:6 / /dev rw,nosuid,relatime shared:2 - devtmpfs udev rw,size=8g,mode=755\n"
    "24 23 0:23 / /dev/shm rw,nosuid,nodev shared:3 - tmpfs tmpfs rw\n"
    "27 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
    "28 27 8:1 / /boot/efi rw,relatime shared:7 - vfat /dev/sda1 rw,fmask=0077\n"
    "31 22 0:28 / /sys/fs/cgroup rw,relatime shared:9 - cgroup2 cgroup2 rw\n"
    "40 27 8:17 / /media/user/My\\040Stick rw,nosuid,nodev,relatime shared:20 - vfat /dev/sdb1 rw\n"
    "41 27 8:2 /home/shared /srv/bind rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "42 27 0:50 / /mnt/share rw,relatime shared:30 - cifs //FileSrv/Public\\040Docs rw,vers=3.1.1\n"
    "43 27 0:51 / /mnt/nfs rw,relatime shared:31 - nfs4 nas.local:/export/data rw,vers=4.2\n"
    "44 27 0:52 / /mnt/share/deep rw,relatime shared:32 - cifs //fileserver/public/sub rw\n"
    "45 27 11:0 / /media/cdrom ro,nosuid,nodev,relatime shared:33 - iso9660 /dev/sr0 ro\n"
    "46 24 0:24 / /dev/shm rw,nosuid,nodev shared:4 - tmpfs tmpfs rw\n"
    "47 27 0:60 / /proc/sys/fs/binfmt_misc rw,relatime shared:40 - binfmt_misc binfmt_misc rw\n"
    "garbage line\n"
    "48 27 x:1 / /bad rw - ext4 /dev/x rw\n"
    "49 27 0:61 / /tab\\011and\\134back rw - tmpfs none rw\n";

// Answers by device number alone, so no real device is touched. A device not named here, such as
// 0:50, gets an empty UUID and neither flag, which leaves its kind to be settled from the mount
// entry.
host::fs::BlockInfo fake_probe(std::uint32_t major, std::uint32_t minor, const host::fs::MountEntry&) {
    host::fs::BlockInfo b;
    if (major == 8 && minor == 2) b.uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    if (major == 8 && minor == 1) b.uuid = "ABCD-1234";
    if (major == 8 && minor == 17) b.removable = true;
    if (major == 11) b.cdrom = true;
    return b;
}

// Parses afresh on each call, so a test holds its own table and the volume pointers it compares
// must come from that same table.
host::fs::MountTable fixture_table() {
    return host::fs::MountTable(host::fs::parse_mountinfo(kFixture), fake_probe);
}

}  // namespace mounts_test

TEST(MountInfo, ParsesEscapesAndSkipsBrokenLines) {
    std::size_t bad = 0;
    auto mounts = host::fs::parse_mountinfo(mounts_test::kFixture, &bad);
    EXPECT_EQ(bad, 2u);
    // The fixture has 18 lines and two are broken, which leaves 16. Indexes count the good lines
    // from 0, so mounts[7] is the line with id 40.
    ASSERT_EQ(mounts.size(), 16u);
    const auto& stick = mounts[7];
    EXPECT_EQ(stick.id, 40u);
    EXPECT_EQ(stick.parent_id, 27u);
    EXPECT_EQ(stick.major, 8u);
    EXPECT_EQ(stick.minor, 17u);
    EXPECT_EQ(stick.mount_point, "/media/user/My Stick");
    EXPECT_EQ(stick.fstype, "vfat");
    EXPECT_EQ(mounts[9].source, "//FileSrv/Public Docs");
    EXPECT_EQ(mounts[8].root, "/home/shared");
    EXPECT_EQ(mounts.back().mount_point, "/tab\tand\\back");
    EXPECT_TRUE(mounts[12].read_only());
    // This line's options end in errors=remount-ro, so looking for the letters "ro" anywhere in
    // them would wrongly call the mount read-only.
    EXPECT_FALSE(mounts[4].read_only());

    // Truncated and hostile input never reads past the text.
    for (std::size_t n = 0; n < mounts_test::kFixture.size(); n += 7)
        host::fs::parse_mountinfo(mounts_test::kFixture.substr(0, n));
    // The first line stops after the file system type and is broken. The second is complete, with
    // dashes as its last fields, and its escape has two octal digits instead of three, so it stays
    // as written.
    std::string odd = "1 2 3:4 / /x\\ rw - ext4\n1 2 3:4 / /y\\04 rw - - - -\n";
    auto some = host::fs::parse_mountinfo(odd, &bad);
    // The variable still held 2 from the first parse, so a result of 1 shows that the count starts
    // over at each call.
    EXPECT_EQ(bad, 1u);
    ASSERT_EQ(some.size(), 1u);
    EXPECT_EQ(some[0].mount_point, "/y\\04");
}

TEST(MountInfo, VolumesKindsAndPseudoFileSystems) {
    auto t = mounts_test::fixture_table();
    // proc, sysfs, devtmpfs, cgroup2 and binfmt_misc are not volumes.
    for (const char* p : {"/proc/1/exe", "/sys/kernel", "/dev/null", "/sys/fs/cgroup/x", "/proc/sys/fs/binfmt_misc"}) {
        // The mount is found even where there is no volume, so a null volume here does not mean
        // that the lookup failed.
        ASSERT_NE(t.mount_of(p), nullptr) << p;
        EXPECT_EQ(t.volume_of(p), nullptr) << p;
    }
    const host::fs::Volume* root = t.volume_of("/etc/passwd");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->kind, host::fs::VolumeKind::Fixed);
    EXPECT_EQ(root->uuid, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    EXPECT_EQ(root->name(), u"\\\\?\\Volume{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}\\");
    EXPECT_EQ(root->filesystem_name(), u"ext4");
    // The bind mount is the same volume, with a second mount point.
    EXPECT_EQ(t.volume_of("/srv/bind/x"), root);
    // Both lines carry device 8:2, though the second shows only /home/shared of it. The device
    // number joins them, and the mount points keep the order of the table.
    EXPECT_EQ(root->mount_points, (std::vector<std::string>{"/", "/srv/bind"}));

    // Turns a missing volume into NotAVolume, so a failed lookup shows up as a wrong kind instead
    // of a null dereference.
    auto kind = [&](const char* p) { return t.volume_of(p) ? t.volume_of(p)->kind : host::fs::VolumeKind::NotAVolume; };
    EXPECT_EQ(kind("/media/user/My Stick/f"), host::fs::VolumeKind::Removable);
    EXPECT_EQ(kind("/media/cdrom/setup"), host::fs::VolumeKind::CdRom);
    EXPECT_EQ(kind("/mnt/share/x"), host::fs::VolumeKind::Remote);
    EXPECT_EQ(kind("/mnt/nfs"), host::fs::VolumeKind::Remote);
    // The tmpfs here counts as a volume, unlike the devtmpfs mounted above it at /dev.
    EXPECT_EQ(kind("/dev/shm/x"), host::fs::VolumeKind::Fixed);
    EXPECT_EQ(kind("/boot/efi/x"), host::fs::VolumeKind::Fixed);
    // The short vfat UUID ABCD-1234 gives the serial directly, as its eight hex digits without the
    // dash.
    EXPECT_EQ(t.volume_of("/boot/efi")->serial, 0xABCD1234u);
    EXPECT_EQ(t.volume_of("/boot/efi")->filesystem_name(), u"FAT32");
    EXPECT_EQ(host::fs::drive_type(kind("/mnt/nfs")), DRIVE_REMOTE);

    // Longest mount point on a component boundary; the later of stacked mounts.
    EXPECT_EQ(t.mount_of("/bootx")->mount_point, "/");
    // Mounts 24 and 46 share this mount point, and 46 comes later and hides 24.
    EXPECT_EQ(t.mount_of("/dev/shm/a")->id, 46u);
    EXPECT_TRUE(t.is_mount_point("/boot/efi"));
    EXPECT_FALSE(t.is_mount_point("/boot"));
    EXPECT_EQ(t.volume_by_mount_id(41), root);
    EXPECT_TRUE(t.has_mount(46));  // pseudo file systems are mounts too
    EXPECT_FALSE(t.has_mount(999));
    EXPECT_EQ(t.volume_by_guid(root->guid), root);
    // Volumes without a UUID still get distinct names.
    EXPECT_NE(t.volume_of("/mnt/share")->guid, t.volume_of("/mnt/nfs")->guid);
}

TEST(MountInfo, UncPathsMapToMountedShares) {
    auto t = mounts_test::fixture_table();
    // Server and share match without regard to case, and the backslashes in the rest become
    // slashes.
    EXPECT_EQ(t.resolve_unc(u"fileSRV", u"public docs", u"a\\b.txt"), "/mnt/share/a/b.txt");
    EXPECT_EQ(t.resolve_unc(u"FileSrv", u"Public Docs", u""), "/mnt/share");
    // The source is nas.local:/export/data, so "export" is the share and "data" is used up by the
    // mounted folder. Only "x" is left to add to /mnt/nfs.
    EXPECT_EQ(t.resolve_unc(u"nas.local", u"export", u"data\\x"), "/mnt/nfs/x");
    EXPECT_EQ(t.resolve_unc(u"fileserver", u"public", u"sub\\f"), "/mnt/share/deep/f");
    EXPECT_EQ(t.resolve_unc(u"fileserver", u"public", u"f"), std::nullopt);  // only sub is mounted
    EXPECT_EQ(t.resolve_unc(u"other", u"share", u""), std::nullopt);
    EXPECT_EQ(t.resolve_unc(u"FileSrv", u"Public Docs", u"a:b"), std::nullopt);  // no Linux name maps to it
}

TEST(MountInfo, ThisMachinesTable) {
    auto t = host::fs::MountTable::current();
    ASSERT_NE(t, nullptr);
    const host::fs::Volume* root = t->volume_of("/");
    ASSERT_NE(root, nullptr);
    EXPECT_NE(root->kind, host::fs::VolumeKind::NotAVolume);
    EXPECT_EQ(t->volume_of("/proc/self"), nullptr);
    // Pointers are compared, so a second table with equal content would not pass.
    EXPECT_EQ(host::fs::MountTable::current(), t);  // not read again without a change
}
