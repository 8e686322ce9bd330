/*
 * Prints the quarantine's backups as text for a terminal. run accepts one command line for work,
 * "list", and passes it to list, which takes the backups from backup::list and writes them in the
 * order they come, without sorting. A backup with a readable index gets a summary line and one
 * line per entry; one without gets a single line that says so. Text taken from a backup is
 * converted first and escaped last, by shown, just before it is written. Failures go to err, with
 * the exit code telling them apart.
 */
#include "tools/halvo-quarantine/quarantine_tool.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <ostream>

#include "host/console/console.h"
#include "host/engine/backup.h"
#include "host/path/drives.h"
#include "host/text/utf.h"
#include "host/win/guid.h"

namespace halvo::quarantine_tool {
namespace {

namespace backup = host::engine::backup;

constexpr const char* kUsage =
    "usage: halvo-quarantine list\n"
    "  lists the quarantine's backups, oldest first (as root: the quarantine is root's alone):\n"
    "    <time> <backup id> <detection name> <bytes kept>\n"
    "        <original path> owner <uid>:<gid> mode <mode>   (one line per file it keeps)\n"
    "  A backup's folder is <data>/quarantine/<backup id> (data: $HALVO_ROOT/var/lib/halvo);\n"
    "  its file.<n> holds the bytes of its n-th file (README.md: how to put one back).\n";

// Text for a terminal: control characters as "\xHH".
std::string shown(std::string_view utf8) {
    // A detection name holding ESC "[2J" prints as "\x1B[2J" instead of clearing the reader's
    // screen.
    return host::text::to_utf8(host::console::escape_controls(host::text::to_utf16(utf8), false));
}

std::string time_text(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The original path as people see it; the system's form when it does not translate.
std::string linux_path(const std::string& system_path) {
    std::error_code ec;
    auto p = host::path::to_linux(host::WinPath(host::text::to_utf16(system_path)), ec);
    return ec ? system_path : p.fs().string();
}

// The detection name of the index, else the one the service named the backup with.
std::string detection(const backup::Listed& l) {
    if (l.info && !l.info->detection_name.empty()) return l.info->detection_name;
    auto stream = backup::read_stream(l.id, "DETECTNAME");
    if (!stream || stream->size() % 2) return "-";
    // The stream is UTF-16LE: bytes 4F 00 give 0x4F | 0x00 << 8, the letter O. The unsigned casts
    // keep a byte of 0x80 or more from spreading its sign into the other half.
    std::u16string name(stream->size() / 2, u'\0');
    for (std::size_t i = 0; i < name.size(); ++i)
        name[i] = static_cast<char16_t>(static_cast<unsigned char>((*stream)[2 * i]) |
                                        static_cast<unsigned char>((*stream)[2 * i + 1]) << 8);
    return name.empty() ? "-" : host::text::to_utf8(name);
}

int list(std::ostream& out, std::ostream& err) {
    std::error_code ec;
    auto all = backup::list(ec);
    if (ec) {
        err << "halvo-quarantine: cannot read " << backup::root().string() << ": " << ec.message()
            << (::geteuid() != 0 ? " (the quarantine is root's alone: run it as root)" : "") << "\n";
        return 1;
    }
    if (all.empty()) out << "no backups in " << backup::root().string() << "\n";
    for (const auto& l : all) {
        out << time_text(l.time) << " " << host::win::format_guid_narrow(l.id) << " " << shown(detection(l));
        // A damaged index ends this backup's line early but not the listing.
        if (!l.info) {
            out << " (its index does not read)\n";
            continue;
        }
        std::uint64_t bytes = 0;
        // Only entries of kind 1 count towards the bytes; the loop below prints the others as
        // registry entries, without a size.
        for (const auto& e : l.info->entries) bytes += e.kind == 1 ? e.size : 0;
        out << " " << bytes << "\n";
        for (const auto& e : l.info->entries) {
            if (e.kind != 1) {
                out << "    registry " << shown(e.first) << " " << shown(e.second) << "\n";
                continue;
            }
            // Translated before it is escaped, since linux_path needs the path as it was stored.
            out << "    " << shown(linux_path(e.first));
            if (e.owner) {
                char mode[16];
                std::snprintf(mode, sizeof mode, "%04o", e.owner->mode);
                out << " owner " << e.owner->uid << ":" << e.owner->gid << " mode " << mode;
            } else {
                out << " owner and mode not kept";
            }
            out << "\n";
        }
    }
    return 0;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        out << kUsage;
        return 0;
    }
    // An extra argument after "list" fails too, and ends in the usage on err with code 2.
    if (args.size() == 1 && args[0] == "list") return list(out, err);
    err << kUsage;
    return 2;
}

}  // namespace halvo::quarantine_tool
