// The mount table and the volumes in it.
//
// A volume is a mounted file system that holds files: its identity is the file system's
// (device, UUID); bind mounts of one file system are one volume with several mount
// points. Pseudo file systems (proc, sysfs, devtmpfs, cgroup, …) are mounts but not
// volumes: no volume path, never scanned. A volume's kind comes from the file system type
// and its block device: remote (nfs, cifs, sshfs, …), CD-ROM (iso9660, udf, sr*
// devices), RAM disk (ram*/zram* devices), removable (the device's "removable" flag),
// else fixed — tmpfs included, since /tmp, /run and /dev/shm hold files people write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/path/path.h"
#include "host/win/guid.h"
#include "host/win/types.h"

// GetDriveTypeW's answers.
inline constexpr UINT DRIVE_UNKNOWN = 0;
inline constexpr UINT DRIVE_NO_ROOT_DIR = 1;
inline constexpr UINT DRIVE_REMOVABLE = 2;
inline constexpr UINT DRIVE_FIXED = 3;
inline constexpr UINT DRIVE_REMOTE = 4;
inline constexpr UINT DRIVE_CDROM = 5;
inline constexpr UINT DRIVE_RAMDISK = 6;

namespace host::fs {

// One line of /proc/<pid>/mountinfo, octal escapes (\040 …) undone.
struct MountEntry {
    std::uint32_t id = 0, parent_id = 0;
    std::uint32_t major = 0, minor = 0;
    std::string root;         // the folder of the file system that is mounted
    std::string mount_point;  // where
    std::string options;      // per-mount options ("rw,nosuid")
    std::string fstype;       // "ext4", "fuse.sshfs"
    std::string source;       // "/dev/sda1", "//server/share", "server:/export"
    std::string super_options;

    bool read_only() const;
};

// Parses mountinfo text. A line that does not have the expected shape is skipped and
// counted in `bad_lines`; nothing is ever read past the text.
std::vector<MountEntry> parse_mountinfo(std::string_view text, std::size_t* bad_lines = nullptr);

bool is_pseudo_filesystem(std::string_view fstype);
bool is_remote_filesystem(std::string_view fstype);

enum class VolumeKind { NotAVolume, Fixed, Removable, Remote, CdRom, RamDisk };
UINT drive_type(VolumeKind k);  // DRIVE_* (NotAVolume → DRIVE_UNKNOWN)

// What the block device under a file system tells.
struct BlockInfo {
    bool removable = false;
    bool cdrom = false;
    bool ram = false;
    std::string uuid;  // file system UUID text, "" when unknown
};
// Asked once per mount with a block device (major, minor of the device, 0:0 when none).
using BlockProbe = std::function<BlockInfo(std::uint32_t major, std::uint32_t minor, const MountEntry& m)>;
// The machine's: /sys/dev/block/<maj:min> (removable, partitions, device name),
// /dev/disk/by-uuid, else the superblock of ext2/3/4, XFS and Btrfs when readable.
BlockInfo probe_block_device(std::uint32_t major, std::uint32_t minor, const MountEntry& m);

struct Volume {
    std::vector<std::string> mount_points;  // Linux, in table order (bind mounts too)
    std::uint32_t major = 0, minor = 0;     // of the file system (as mountinfo has it)
    std::string fstype, source;
    std::string uuid;        // "" when unknown
    GUID guid{};             // the volume's name: the UUID when it is 16 bytes, else made from the device
    std::uint32_t serial = 0;  // GetVolumeInformationW's serial number: folded from the GUID
    VolumeKind kind = VolumeKind::Fixed;
    bool read_only = false;

    // "\\?\Volume{GUID}\"
    std::u16string name() const;
    // The file system name GetVolumeInformationW reports: "NTFS" for ntfs/ntfs3,
    // "FAT32", "exFAT", "CDFS", "UDF", else the Linux type as is ("ext4").
    std::u16string filesystem_name() const;
};

class MountTable {
public:
    MountTable() = default;
    MountTable(std::vector<MountEntry> mounts, const BlockProbe& probe);

    // This process's table, read again whenever the kernel reports a mount change.
    static std::shared_ptr<const MountTable> current();
    // A number that changes whenever current() answers a table read again (the kernel
    // reported a mount change) or a test table is set: callers that keep what they built
    // from the table rebuild it only when this moved.
    static std::uint64_t generation();
    // Tests: use this table as the process's until reset with nullptr.
    static void set_current_for_tests(std::shared_ptr<const MountTable> table);

    const std::vector<MountEntry>& mounts() const { return mounts_; }
    const std::vector<Volume>& volumes() const { return volumes_; }

    // The mount that holds a normalised absolute Linux path (the longest mount point that
    // is a prefix on a component boundary; the later of stacked mounts). Lexical.
    const MountEntry* mount_of(std::string_view linux_path) const;
    // The volume that holds a path: the mount_of, unless it is a pseudo file system
    // (nullptr then).
    const Volume* volume_of(std::string_view linux_path) const;
    // The mount point of the volume that holds a path, and whether it is exactly a mount
    // point of some mount.
    bool is_mount_point(std::string_view linux_path) const;
    const Volume* volume_by_mount_id(std::uint32_t id) const;
    // Whether a mount (its id, as statx's STATX_MNT_ID gives it) is in the table: in this
    // process's mount namespace, for current()'s table.
    bool has_mount(std::uint64_t id) const;
    const Volume* volume_by_guid(const GUID& g) const;
    const Volume* volume_by_device(std::uint32_t major, std::uint32_t minor) const;

    // The Linux path a UNC path names: a mounted remote file system whose source is the
    // server and share (cifs "//server/share[/sub]", nfs "server:/export", sshfs
    // "[user@]server:path"), compared without regard to case; the longest wins. `rest` is
    // what follows the share ("a\b"). nullopt when nothing mounted covers it.
    std::optional<std::string> resolve_unc(std::u16string_view server, std::u16string_view share,
                                           std::u16string_view rest) const;

private:
    std::vector<MountEntry> mounts_;
    std::vector<Volume> volumes_;
    std::vector<int> volume_of_mount_;  // index into volumes_, -1 for pseudo
};

}  // namespace host::fs
