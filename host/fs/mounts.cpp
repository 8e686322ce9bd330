/*
 * Parses the kernel's mountinfo text into mounts, groups the mounts of one device and file system
 * into volumes, and answers lookups by path, mount id, GUID, device number or UNC name. While a
 * table is being built, a probe reads sysfs, udev's links or the superblock for a volume's kind
 * and UUID, from which its GUID and serial are derived. A finished table is not altered: a change
 * builds a new one, and holders of the old one keep it through their shared pointer. The
 * process-wide part keeps one shared table plus a cached view per thread, tied together by a
 * generation number that grows whenever the shared table is replaced.
 */
#include "host/fs/mounts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "host/fs/fd.h"
#include "host/fs/open.h"
#include "host/path/drives.h"
#include "host/path/names.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace host::fs {
namespace {

// Undoes mountinfo's octal escapes ("\040" is a space); anything else stays as written.
std::string unescape(std::string_view s) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Three octal digits must follow the backslash: "\040" gives 0*64 + 4*8 + 0 = 32. A value
        // above 255, such as "\777" (511), does not fit a byte and stays as written.
        if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
            int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
            if (v <= 255) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// True only when the whole text is one number that fits T: "12a" fails because parsing stops
// before its end, and an empty text, a sign or an overflow fails too.
template <typename T>
bool parse_uint(std::string_view s, T& out) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool in_list(std::string_view fstype, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), fstype) != list.end();
}

// A file that cannot be read gives an empty string, so the callers' prefix and substring tests
// simply find nothing.
std::string read_small(const std::string& path) {
    std::error_code ec;
    return host::fs::read_file(LinuxPath(path), 8192, ec).value_or(std::string());
}

// Writes the 16 bytes in stored order as 36 characters, grouped 8-4-4-4-12.
std::string hex_uuid(const unsigned char* b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += d[b[i] >> 4];
        out += d[b[i] & 15];
    }
    return out;
}

// UUID from the superblock of ext2/3/4, XFS or Btrfs, when the device can be read.
std::string superblock_uuid(const std::string& devnode) {
    // The path is opened before its type is known: O_NONBLOCK keeps the open from waiting on a
    // FIFO and O_NOCTTY keeps a terminal from becoming the controlling one. The fstat below then
    // turns away whatever is not a block device.
    UniqueFd fd(::open(devnode.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
    unsigned char b[1024];
    // Each format has to show its own magic before bytes are taken as a UUID, and a short read
    // counts as no match, so stale or unset bytes of the shared buffer are not used.
    if (::pread(fd.get(), b, sizeof b, 1024) == static_cast<ssize_t>(sizeof b) && b[0x38] == 0x53 && b[0x39] == 0xEF)
        return hex_uuid(b + 0x68);  // ext2/3/4
    if (::pread(fd.get(), b, 64, 0) == 64 && std::memcmp(b, "XFSB", 4) == 0) return hex_uuid(b + 32);
    if (::pread(fd.get(), b, 0x48, 0x10000) == 0x48 && std::memcmp(b + 0x40, "_BHRfS_M", 8) == 0)
        return hex_uuid(b + 0x20);
    return {};
}

// FNV-1a steps (xor, then multiply, wrapping at 64 bits). The caller gives the start value, so one
// text can yield two different hashes.
std::uint64_t fnv(std::string_view s, std::uint64_t h) {
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Accepts exactly 32 hex digits, with hyphens ignored wherever they stand. A FAT serial such as
// "ABCD-1234" has only 8 digits and gives nullopt, which sends the caller to derived_guid.
std::optional<GUID> guid_from_uuid(std::string_view uuid) {
    unsigned char b[16];
    int n = 0;
    for (char c : uuid) {
        if (c == '-') continue;
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        // The limit on n also keeps the writes inside b: a 33rd digit would land in b[16].
        if (v < 0 || n >= 32) return std::nullopt;
        // The high half of a byte is assigned and the low half is or-ed in, so b needs no initial
        // value.
        if (n % 2 == 0)
            b[n / 2] = static_cast<unsigned char>(v << 4);
        else
            b[n / 2] |= static_cast<unsigned char>(v);
        ++n;
    }
    if (n != 32) return std::nullopt;
    GUID g{};
    // The first three fields are put together from the most significant byte down, so that the
    // GUID's fields read like the UUID's text: bytes 12 34 56 78 become Data1 0x12345678.
    g.Data1 = (DWORD(b[0]) << 24) | (DWORD(b[1]) << 16) | (DWORD(b[2]) << 8) | b[3];
    g.Data2 = static_cast<WORD>((b[4] << 8) | b[5]);
    g.Data3 = static_cast<WORD>((b[6] << 8) | b[7]);
    std::memcpy(g.Data4, b + 8, 8);
    return g;
}

// The same device numbers, type, source and UUID text give the same GUID each time, without
// anything being stored; a change in one of them, such as a new minor number, changes the key and
// so the GUID.
GUID derived_guid(const MountEntry& m, std::string_view uuid) {
    std::string key = std::to_string(m.major) + ":" + std::to_string(m.minor) + "|" + m.fstype + "|" + m.source + "|" +
                      std::string(uuid);
    std::uint64_t a = fnv(key, 1469598103934665603ull), b = fnv(key, 0x84222325CBF29CE4ull);
    GUID g{};
    // The first hash fills Data1 to Data3, the second Data4; the lowest 12 bits of the first go
    // into Data3 below the version digit 5.
    g.Data1 = static_cast<DWORD>(a >> 32);
    g.Data2 = static_cast<WORD>(a >> 16);
    g.Data3 = static_cast<WORD>((a & 0x0FFF) | 0x5000);  // name-based
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<BYTE>(b >> (8 * i));
    // Sets the top two bits to binary 10, the standard UUID variant: 0xFF becomes 0xBF and 0x00
    // becomes 0x80.
    g.Data4[0] = static_cast<BYTE>((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

std::uint32_t serial_of(const GUID& g, std::string_view uuid) {
    // A FAT/exFAT volume's UUID is its serial ("ABCD-1234").
    if (uuid.size() == 9 && uuid[4] == '-') {
        std::uint32_t v = 0;
        // "ABCD-1234" gives 0xABCD1234. Text of this shape that is not all hex falls through to
        // the folded GUID below.
        std::string hex = std::string(uuid.substr(0, 4)) + std::string(uuid.substr(5));
        auto r = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
        if (r.ec == std::errc() && r.ptr == hex.data() + hex.size()) return v;
    }
    // Other volumes get the GUID's 16 bytes folded to 32 bits, by xor of its four little-endian
    // words, so the serial is as stable as the GUID.
    unsigned char b[16];
    std::memcpy(b, &g, 16);
    std::uint32_t s = 0;
    for (int i = 0; i < 16; i += 4) s ^= std::uint32_t(b[i]) | std::uint32_t(b[i + 1]) << 8 |
                                          std::uint32_t(b[i + 2]) << 16 | std::uint32_t(b[i + 3]) << 24;
    return s;
}

// The first match wins, so the order counts: an optical drive that also reports itself removable
// is CdRom, and a remote type is Remote whatever the probe found. What no test claims is Fixed,
// tmpfs included.
VolumeKind classify(const MountEntry& m, const BlockInfo& b) {
    if (is_pseudo_filesystem(m.fstype)) return VolumeKind::NotAVolume;
    if (is_remote_filesystem(m.fstype)) return VolumeKind::Remote;
    if (in_list(m.fstype, {"iso9660", "udf"}) || b.cdrom) return VolumeKind::CdRom;
    if (b.ram) return VolumeKind::RamDisk;
    if (b.removable) return VolumeKind::Removable;
    return VolumeKind::Fixed;
}

// Server, share and further folders of a remote source; empty when it names none.
std::vector<std::u16string> unc_components(const MountEntry& m) {
    std::vector<std::u16string> out;
    std::string s = m.source;
    std::string server, path;
    if (in_list(m.fstype, {"cifs", "smb3", "smbfs"})) {
        // Both slash styles are accepted. A source must begin with a slash to name a server:
        // "//srv/share/dir" gives srv, share and dir, while "srv/share" gives nothing.
        std::replace(s.begin(), s.end(), '\\', '/');
        std::size_t i = s.find_first_not_of('/');
        if (i == std::string::npos || i == 0) return out;
        s = s.substr(i);
        std::size_t e = s.find('/');
        server = s.substr(0, e);
        path = e == std::string::npos ? "" : s.substr(e);
    } else if (m.fstype.rfind("nfs", 0) == 0 || in_list(m.fstype, {"fuse.sshfs", "sshfs"})) {
        // Looking for ":/" first keeps the colons of a bracketed IPv6 address in the server's
        // name: "[fe80::1]:/x" splits after the bracket. The last colon serves a path without a
        // leading slash, as in "user@host:dir", where the user is dropped below.
        std::size_t colon = s.find(":/");
        if (colon == std::string::npos) colon = s.rfind(':');
        if (colon == std::string::npos) return out;
        server = s.substr(0, colon);
        std::size_t at = server.rfind('@');
        if (at != std::string::npos) server = server.substr(at + 1);
        path = s.substr(colon + 1);
    } else {
        return out;
    }
    if (server.empty()) return out;
    out.push_back(host::text::to_utf16(server));
    // Empty pieces are skipped, so "/export//a/" adds export and a. "host:/" adds no folder and
    // leaves the server alone, which resolve_unc does not accept as a share.
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t e = path.find('/', i);
        if (e == std::string::npos) e = path.size();
        if (e > i) out.push_back(host::path::name_to_windows(path.substr(i, e - i)));
        i = e + 1;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------

bool MountEntry::read_only() const {
    // Looks at the first of the mount's own options only: "ro,nosuid" is read-only, while
    // "rw,errors=remount-ro" is not.
    std::string_view o = options;
    return o == "ro" || o.rfind("ro,", 0) == 0;
}

// Works line by line. A malformed line is counted and skipped without giving up the rest;
// bad_lines may be null.
std::vector<MountEntry> parse_mountinfo(std::string_view text, std::size_t* bad_lines) {
    std::vector<MountEntry> out;
    std::size_t bad = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        // Steps over the newline; after a last line without one, pos passes the end and the loop
        // stops.
        pos = eol + 1;
        if (line.empty()) continue;
        std::vector<std::string_view> tok;
        std::size_t i = 0;
        bool empty_field = false;
        // Running up to and including the line's size makes a trailing space yield an empty last
        // field, which spoils the line just as a double space does.
        while (i <= line.size()) {
            std::size_t e = line.find(' ', i);
            if (e == std::string_view::npos) e = line.size();
            if (e == i) empty_field = true;
            tok.push_back(line.substr(i, e - i));
            i = e + 1;
        }
        // The number of optional fields before the "-" varies, so the type and source are found
        // from it. In "36 35 98:0 / /mnt rw - ext4 /dev/sda1 rw" it is field 6, with the type at 7
        // and the source at 8; one "shared:1" before it moves them all up by one.
        std::size_t sep = 0;
        for (std::size_t k = 6; k < tok.size(); ++k)
            if (tok[k] == "-") {
                sep = k;
                break;
            }
        MountEntry m;
        std::size_t colon = tok.size() > 2 ? tok[2].find(':') : std::string_view::npos;
        bool ok = !empty_field && tok.size() >= 9 && sep >= 6 && sep + 2 < tok.size() &&
                  parse_uint(tok[0], m.id) && parse_uint(tok[1], m.parent_id) && colon != std::string_view::npos &&
                  parse_uint(tok[2].substr(0, colon), m.major) && parse_uint(tok[2].substr(colon + 1), m.minor) &&
                  !tok[4].empty() && tok[4][0] == '/';
        if (!ok) {
            ++bad;
            continue;
        }
        // Unescaped only after the split, so that a space within a mount point does not break the
        // line into the wrong fields.
        m.root = unescape(tok[3]);
        m.mount_point = unescape(tok[4]);
        m.options = std::string(tok[5]);
        m.fstype = unescape(tok[sep + 1]);
        m.source = unescape(tok[sep + 2]);
        if (sep + 3 < tok.size()) m.super_options = std::string(tok[sep + 3]);
        out.push_back(std::move(m));
    }
    if (bad_lines) *bad_lines = bad;
    return out;
}

// Types listed here get no volume. Matching is exact, so tmpfs and overlay, which are not listed,
// do become volumes.
bool is_pseudo_filesystem(std::string_view t) {
    return in_list(t, {"proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "securityfs", "debugfs", "tracefs",
                       "configfs", "bpf", "pstore", "mqueue", "hugetlbfs", "fusectl", "autofs", "binfmt_misc",
                       "efivarfs", "nsfs", "rpc_pipefs", "selinuxfs", "smackfs", "nfsd", "sockfs", "pipefs",
                       "anon_inodefs", "devfs", "usbfs", "xenfs", "fuse.lxcfs", "fuse.portal"});
}

// Decides both the Remote kind and which mounts resolve_unc looks at. Of these, only the SMB, NFS
// and sshfs types have sources that unc_components can split into server and share.
bool is_remote_filesystem(std::string_view t) {
    return in_list(t, {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "9p", "afs", "coda", "ceph", "glusterfs",
                       "lustre", "gpfs", "beegfs", "davfs", "sshfs", "fuse.sshfs", "fuse.rclone", "fuse.s3fs",
                       "fuse.glusterfs", "fuse.ceph", "fuse.gvfsd-fuse", "fuse.davfs2"});
}

UINT drive_type(VolumeKind k) {
    switch (k) {
        case VolumeKind::Fixed: return DRIVE_FIXED;
        case VolumeKind::Removable: return DRIVE_REMOVABLE;
        case VolumeKind::Remote: return DRIVE_REMOTE;
        case VolumeKind::CdRom: return DRIVE_CDROM;
        case VolumeKind::RamDisk: return DRIVE_RAMDISK;
        default: return DRIVE_UNKNOWN;
    }
}

// Gathers what it can and leaves defaults for the rest: failing reads are not reported, so an
// unreadable device looks like a plain fixed disk without a UUID.
BlockInfo probe_block_device(std::uint32_t major, std::uint32_t minor, const MountEntry& m) {
    BlockInfo info;
    if (major == 0 && m.source.rfind("/dev/", 0) == 0) {
        // Btrfs and others show an anonymous device; the source names the real one.
        struct stat st {};
        if (::stat(m.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            major = ::major(st.st_rdev);
            minor = ::minor(st.st_rdev);
        }
    }
    // No block device stands behind the mount (tmpfs, network file systems), so there is nothing
    // to look up.
    if (major == 0) return info;
    namespace stdfs = std::filesystem;
    std::error_code ec;
    std::string sys = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    stdfs::path real = stdfs::canonical(sys, ec);
    if (!ec) {
        // The "removable" attribute and the telling name belong to the whole disk, so a partition
        // steps up to its parent directory: .../sda/sda1 becomes .../sda.
        stdfs::path disk = stdfs::exists(real / "partition", ec) ? real.parent_path() : real;
        info.removable = read_small((disk / "removable").string()).rfind('1', 0) == 0;
        std::string name = disk.filename().string();
        info.cdrom = name.rfind("sr", 0) == 0;
        info.ram = name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0;
    }
    // UUID: udev's links where udev runs, else the superblock.
    for (stdfs::directory_iterator it("/dev/disk/by-uuid", ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        // stat follows udev's link to the device node, and the match is by device number, so it
        // does not matter which name the link points to. The link's own name is the UUID.
        if (::stat(it->path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == makedev(major, minor)) {
            info.uuid = it->path().filename().string();
            return info;
        }
    }
    std::string uevent = read_small(sys + "/uevent");
    // "DEVNAME=sda1" gives "/dev/sda1"; the 8 is the length of "DEVNAME=". A name containing ".."
    // is not opened, so the path stays below /dev.
    std::size_t k = uevent.find("DEVNAME=");
    if (k != std::string::npos) {
        std::size_t e = uevent.find('\n', k);
        std::string dev = "/dev/" + uevent.substr(k + 8, e == std::string::npos ? std::string::npos : e - k - 8);
        if (dev.find("..") == std::string::npos) info.uuid = superblock_uuid(dev);
    }
    return info;
}

std::u16string Volume::name() const {
    return u"\\\\?\\Volume" + host::text::to_lower(host::win::format_guid(guid)) + u"\\";
}

// Types without a Windows counterpart keep their Linux name, so ext4 is reported as "ext4". Every
// vfat volume is called FAT32, whatever its FAT width.
std::u16string Volume::filesystem_name() const {
    if (fstype == "ntfs" || fstype == "ntfs3") return u"NTFS";
    if (fstype == "vfat" || fstype == "msdos") return u"FAT32";
    if (fstype == "exfat") return u"exFAT";
    if (fstype == "iso9660") return u"CDFS";
    if (fstype == "udf") return u"UDF";
    return host::text::to_utf16(fstype);
}

// Mounts that agree in major, minor and type share a volume: two mounts of 8:1 ext4 make one
// volume with two mount points. Source, kind and the read-only flag come from the first such
// mount, and the probe runs once per volume.
MountTable::MountTable(std::vector<MountEntry> mounts, const BlockProbe& probe) : mounts_(std::move(mounts)) {
    // Runs parallel to mounts_: entry i is an index into volumes_, or -1 for a pseudo file system.
    // Indexes are kept because volumes_ may move its elements while it grows.
    volume_of_mount_.assign(mounts_.size(), -1);
    for (std::size_t i = 0; i < mounts_.size(); ++i) {
        const MountEntry& m = mounts_[i];
        if (is_pseudo_filesystem(m.fstype)) continue;
        int found = -1;
        for (std::size_t v = 0; v < volumes_.size(); ++v)
            if (volumes_[v].major == m.major && volumes_[v].minor == m.minor && volumes_[v].fstype == m.fstype) {
                found = static_cast<int>(v);
                break;
            }
        if (found < 0) {
            BlockInfo b = probe ? probe(m.major, m.minor, m) : BlockInfo{};
            Volume vol;
            vol.major = m.major;
            vol.minor = m.minor;
            vol.fstype = m.fstype;
            vol.source = m.source;
            vol.uuid = b.uuid;
            vol.kind = classify(m, b);
            vol.read_only = m.read_only();
            // A missing UUID or a short FAT serial is not a GUID, so one is derived. The serial
            // still sees the original UUID text, which lets FAT volumes keep their own.
            auto g = guid_from_uuid(b.uuid);
            vol.guid = g ? *g : derived_guid(m, b.uuid);
            vol.serial = serial_of(vol.guid, b.uuid);
            volumes_.push_back(std::move(vol));
            found = static_cast<int>(volumes_.size() - 1);
        }
        auto& mps = volumes_[found].mount_points;
        // Mounting the same volume twice on one directory lists that directory once.
        if (std::find(mps.begin(), mps.end(), m.mount_point) == mps.end()) mps.push_back(m.mount_point);
        volume_of_mount_[i] = found;
    }
}

// Finds the longest mount point covering the path. Paths are compared as text: links, ".." and
// doubled slashes are not resolved here. The pointer lives as long as the table.
const MountEntry* MountTable::mount_of(std::string_view p) const {
    const MountEntry* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& m : mounts_) {
        const std::string& mp = m.mount_point;
        bool covers;
        // The root needs its own test, since the one below expects a slash after the mount point
        // and "/usr" has a "u" there. That slash keeps "/mnt" from covering "/mnt2".
        if (mp == "/")
            covers = !p.empty() && p[0] == '/';
        else
            covers = p.size() >= mp.size() && p.compare(0, mp.size(), mp) == 0 &&
                     (p.size() == mp.size() || p[mp.size()] == '/');
        // On equal lengths the later entry wins, because a later mount on the same directory hides
        // the earlier one.
        if (covers && (!best || mp.size() >= best_len)) {
            best = &m;
            best_len = mp.size();
        }
    }
    return best;
}

const Volume* MountTable::volume_of(std::string_view p) const {
    const MountEntry* m = mount_of(p);
    if (!m) return nullptr;
    // mount_of points into mounts_, so the distance from its start is the mount's index. Its entry
    // is -1, and the answer nullptr, for a path on a pseudo file system.
    int v = volume_of_mount_[static_cast<std::size_t>(m - mounts_.data())];
    return v < 0 ? nullptr : &volumes_[static_cast<std::size_t>(v)];
}

// Compares exact text: "/mnt/" does not match the mount point "/mnt".
bool MountTable::is_mount_point(std::string_view p) const {
    return std::any_of(mounts_.begin(), mounts_.end(), [&](const MountEntry& m) { return m.mount_point == p; });
}

// nullptr means either an unknown id or a pseudo file system's mount; has_mount tells the two
// apart.
const Volume* MountTable::volume_by_mount_id(std::uint32_t id) const {
    for (std::size_t i = 0; i < mounts_.size(); ++i)
        if (mounts_[i].id == id) return volume_of_mount_[i] < 0 ? nullptr : &volumes_[volume_of_mount_[i]];
    return nullptr;
}

bool MountTable::has_mount(std::uint64_t id) const {
    for (const auto& m : mounts_)
        if (m.id == id) return true;
    return false;
}

// GUIDs need not be unique within a table: Btrfs mounts with different anonymous device numbers
// but one source device get the same UUID. The first such volume is returned.
const Volume* MountTable::volume_by_guid(const GUID& g) const {
    for (const auto& v : volumes_)
        if (v.guid == g) return &v;
    return nullptr;
}

const Volume* MountTable::volume_by_device(std::uint32_t major, std::uint32_t minor) const {
    for (const auto& v : volumes_)
        if (v.major == major && v.minor == minor) return &v;
    return nullptr;
}

std::optional<std::string> MountTable::resolve_unc(std::u16string_view server, std::u16string_view share,
                                                   std::u16string_view rest) const {
    // Server, share and folders are compared as one list, so a mount may start below the share.
    // With "//srv/data" on /mnt/d, "\\SRV\data\a\b" matches two parts and gives "/mnt/d/a/b".
    std::vector<std::u16string_view> want{server, share};
    for (std::size_t i = 0; i < rest.size();) {
        std::size_t e = rest.find_first_of(u"\\/", i);
        if (e == std::u16string_view::npos) e = rest.size();
        if (e > i) want.push_back(rest.substr(i, e - i));
        i = e + 1;
    }
    const MountEntry* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& m : mounts_) {
        if (!is_remote_filesystem(m.fstype)) continue;
        auto have = unc_components(m);
        // A mount needs at least a server and a share, and one that lies deeper than the wanted
        // path cannot hold it.
        if (have.size() < 2 || have.size() > want.size()) continue;
        bool match = true;
        for (std::size_t k = 0; k < have.size() && match; ++k) match = host::text::equals_nocase(have[k], want[k]);
        // The deepest matching mount wins, and the later one among equals, as in mount_of.
        if (match && have.size() >= best_len) {
            best = &m;
            best_len = have.size();
        }
    }
    if (!best) return std::nullopt;
    std::string out = best->mount_point;
    // Only the parts the mount did not cover are appended. If one of them has no Linux name, the
    // whole lookup fails and no partial path is returned.
    for (std::size_t k = best_len; k < want.size(); ++k) {
        if (out.empty() || out.back() != '/') out += '/';
        if (!host::path::name_to_linux(want[k], out)) return std::nullopt;
    }
    return out;
}

// ---- The process's table ------------------------------------------------------------
// Every file operation asks for the table, on many threads at once, so the unchanged case
// takes no lock: each thread polls a mountinfo descriptor of its own (the kernel's change
// flag is kept per open file and consumed by the poll that sees it) and keeps the table it
// last got with its generation. Each call also reads which mount namespace /proc/self is
// in (a readlink of ns/mnt: no inode is made for it, unlike a stat); an open mountinfo
// keeps showing the namespace it was opened in, so a new namespace reopens it. Both are
// per process id: a forked child shares its parent's open files, and a poll of the parent
// would consume the child's change flags.
namespace {
// What all threads share. mu guards the plain fields; the two atomics can be read without it,
// which the lock-free path relies on.
struct Current {
    std::mutex mu;
    UniqueFd fd;
    std::shared_ptr<const MountTable> table;
    std::shared_ptr<const MountTable> override_table;
    std::atomic<std::uint64_t> generation{1};
    std::uint64_t namespace_id = 0;  // of the mount namespace the descriptor shows
    pid_t pid = 0;                   // that opened the descriptor
    // /proc/<pid>/ns of this process, as pid << 32 | descriptor: replaced (under mu) only
    // when the pid differs, so a value whose pid is this process's is never closed.
    std::atomic<std::uint64_t> ns_dir{0};
};
Current& current_state() {
    static Current* c = new Current();  // used until the process ends
    return *c;
}

struct ThreadView {
    int fd = -1;                     // this thread's mountinfo descriptor
    pid_t pid = 0;                   // that opened it
    std::uint64_t namespace_id = 0;  // it was opened in
    std::uint64_t generation = 0;    // of `table`
    std::shared_ptr<const MountTable> table;
    ~ThreadView();
};
thread_local bool t_view_gone = false;  // trivially destroyed: readable after ~ThreadView
thread_local ThreadView t_view;
ThreadView::~ThreadView() {
    if (fd >= 0) ::close(fd);
    t_view_gone = true;
}

// The descriptor is kept open between reads and stands at the end after the last one, so it is
// rewound first. A read error ends the text with what has arrived so far.
std::string read_all(int fd) {
    std::string out;
    char buf[16384];
    if (::lseek(fd, 0, SEEK_SET) != 0) return out;
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Does not wait (timeout 0). Since a true answer uses up the flag, the caller has to read the
// table again or pass the news on as `force`.
bool poll_flags_change(int fd) {
    struct pollfd p {
        fd, POLLPRI, 0
    };
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR));
}

// The inode of /proc/self's mount namespace ("mnt:[4026531841]"); 0 when unreadable.
std::uint64_t namespace_of(Current& c, pid_t pid) {
    std::uint64_t dir = c.ns_dir.load(std::memory_order_acquire);
    // The high half holds the pid: pid 1000 with descriptor 7 is stored as 1000 << 32 | 7. The
    // initial 0 matches no process, so the first call opens the directory, as does the first call
    // in a forked child.
    if (static_cast<pid_t>(dir >> 32) != pid) {
        std::lock_guard lock(c.mu);
        // Checked again under the lock, since another thread may have replaced the value in the
        // meantime. Relaxed order is enough here because stores are made under the same lock.
        dir = c.ns_dir.load(std::memory_order_relaxed);
        if (static_cast<pid_t>(dir >> 32) != pid) {
            if (dir != 0) ::close(static_cast<int>(dir & 0xffffffffu));  // the parent's, inherited
            const int fd = ::open("/proc/self/ns", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                c.ns_dir.store(0, std::memory_order_release);
                return 0;
            }
            dir = static_cast<std::uint64_t>(pid) << 32 | static_cast<std::uint32_t>(fd);
            c.ns_dir.store(dir, std::memory_order_release);
        }
    }
    char link[64];
    const ssize_t n = ::readlinkat(static_cast<int>(dir & 0xffffffffu), "mnt", link, sizeof link);
    // readlinkat adds no terminating zero, so the length comes from its result; a failure gives an
    // empty view and ends in 0.
    std::string_view s(link, n > 0 ? static_cast<std::size_t>(n) : 0);
    std::uint64_t ino = 0;
    // The 6 is "mnt:[" plus "]": of the 16 characters in "mnt:[4026531841]", the 10 digits from
    // position 5 remain.
    if (!s.starts_with("mnt:[") || !s.ends_with(']') || !parse_uint(s.substr(5, s.size() - 6), ino)) return 0;
    return ino;
}

// The process's table, read again when the kernel flagged a change (or `force`: a
// thread's own descriptor saw one) or the namespace moved; under c.mu.
const std::shared_ptr<const MountTable>& current_locked(Current& c, bool force, std::uint64_t ns, pid_t pid) {
    // A table set by tests comes before the kernel's, and nothing is polled or read while it is
    // set.
    if (c.override_table) return c.override_table;
    bool reread = !c.table || force;
    // A descriptor opened in another namespace or by another process (a fork's parent) is
    // replaced, and the table is read again with it, since its change flag says nothing about the
    // new one.
    if (!c.fd || ns != c.namespace_id || pid != c.pid) {
        c.fd.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        c.namespace_id = ns;
        c.pid = pid;
        reread = true;
    } else if (poll_flags_change(c.fd.get())) {
        reread = true;
    }
    if (reread) {
        // If mountinfo cannot be opened the text is empty, and the result is a table without
        // mounts, not a null pointer.
        std::string text = c.fd ? read_all(c.fd.get()) : std::string();
        c.table = std::make_shared<const MountTable>(parse_mountinfo(text), probe_block_device);
        // Makes the cached view of each other thread out of date, so its next call takes the lock
        // and fetches the new table.
        c.generation.fetch_add(1, std::memory_order_release);
    }
    return c.table;
}

// The table with its generation; lock-free while nothing moved.
std::shared_ptr<const MountTable> current_table(std::uint64_t* generation) {
    Current& c = current_state();
    const pid_t pid = ::getpid();
    const std::uint64_t ns = namespace_of(c, pid);
    if (t_view_gone) {  // a thread's last calls, after its thread-locals went
        std::lock_guard lock(c.mu);
        auto t = current_locked(c, false, ns, pid);
        if (generation) *generation = c.generation.load(std::memory_order_relaxed);
        return t;
    }
    ThreadView& v = t_view;
    bool force = false;
    // An unreadable namespace (0) does not count as unchanged, so such calls reopen the descriptor
    // and take the lock.
    if (v.fd >= 0 && v.pid == pid && v.namespace_id == ns && ns != 0) {
        force = poll_flags_change(v.fd);
        // Both tests are needed: the poll finds a change that no thread has handled yet, the
        // generation finds a table that another thread has already replaced. The acquire pairs
        // with the release in current_locked.
        if (!force && v.generation == c.generation.load(std::memory_order_acquire)) {
            if (generation) *generation = v.generation;
            return v.table;
        }
    } else {
        // Opened before the shared table is checked: a change after this open is flagged here.
        if (v.fd >= 0) ::close(v.fd);
        v.fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        v.pid = pid;
        v.namespace_id = ns;
    }
    std::lock_guard lock(c.mu);
    v.table = current_locked(c, force, ns, pid);
    // Read under the same lock as the table, so that the number belongs to exactly this table.
    v.generation = c.generation.load(std::memory_order_relaxed);
    if (generation) *generation = v.generation;
    return v.table;
}
}  // namespace

std::shared_ptr<const MountTable> MountTable::current() { return current_table(nullptr); }

// Goes through the full check first, so a pending mount change is already counted in the number.
// Callers can compare it with an earlier one to learn whether the table was replaced.
std::uint64_t MountTable::generation() {
    std::uint64_t g = 0;
    current_table(&g);
    return g;
}

// A null table ends the override. The generation is raised in either case, so threads drop their
// cached views at their next call.
void MountTable::set_current_for_tests(std::shared_ptr<const MountTable> table) {
    Current& c = current_state();
    std::lock_guard lock(c.mu);
    c.override_table = std::move(table);
    c.generation.fetch_add(1, std::memory_order_release);
}

}  // namespace host::fs
