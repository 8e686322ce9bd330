/*
 * Decides whether the content keeps a disk log, opens the folder for it and passes formatted lines
 * to the shared SimpleLog. Setup turns the product id into a registry key, folders and a file
 * name, reads the level from the key, then walks down the folders one descriptor at a time before
 * it attaches a disk logger. When one of these steps fails it returns null and g_disk_log stays
 * false, which makes ContentLogWanted refuse every line. Writing formats into a fixed buffer and
 * drops the line on an exception.
 */
#include "rules/framework/content_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "host/path/drives.h"
#include "host/path/names.h"
#include "host/paths/shell.h"
#include "host/registry/registry.h"
#include "rules/framework/globals.h"
#include "rules/logger/simple_logger.h"

namespace rvn_content {

namespace {

std::atomic<bool> g_disk_log{false};

constexpr std::uint32_t kMaxFileSize = 0x100000;
constexpr std::uint32_t kBackups = 5;

// Reads "ContentLogLevel" (four bytes whatever the type); 0 when absent or unreadable.
std::uint32_t read_level(const std::u16string& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return 0;
    // Starts at zero so that data shorter than four bytes leaves the remaining bytes zero; longer
    // data does not fit in size and makes the query fail, which reads as level 0.
    std::uint32_t value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    const LSTATUS rc = RegQueryValueExW(h, u"ContentLogLevel", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(h);
    return rc == ERROR_SUCCESS ? value : 0;
}

// Creates (0700) or opens one folder below `parent`; the folder must be a real directory
// of this user that nobody else may write, since the log holds command lines.
int private_child(int parent, const std::string& name) {
    // An existing entry is no error here; the open and the checks below decide whether it can be
    // used.
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    // O_NOFOLLOW refuses a symbolic link in place of the folder, and fstat then looks at the
    // opened descriptor, so the folder checked is the folder used.
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st{};
    // Only write bits for group and others matter: an existing folder with mode 0755 passes, one
    // with 0775 is refused.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The log's folder as a descriptor, every folder below the application data folder made
// or checked on the way; -1 when any step fails.
int open_log_folder(const std::u16string& folders) {
    char16_t base[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, base) != S_OK) return -1;
    std::error_code ec;
    const host::LinuxPath root = host::path::to_linux(host::WinPath(base), ec);
    if (ec) return -1;
    int fd = ::open(root.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    // With folders "Ztk\" the rest is "Tarvex\Ztk\": the loop enters Tarvex, then Ztk, and the
    // closing backslash leaves the rest empty, which ends it.
    std::u16string rest = u"Tarvex\\" + folders;
    while (fd >= 0 && !rest.empty()) {
        const std::size_t slash = rest.find(u'\\');
        std::string name;
        if (!host::path::name_to_linux(rest.substr(0, slash), name)) {
            ::close(fd);
            return -1;
        }
        rest.erase(0, slash == std::u16string::npos ? rest.size() : slash + 1);
        const int child = private_child(fd, name);
        ::close(fd);
        // The parent is closed once the child has been tried, so one descriptor is held between
        // rounds; a child of -1 ends the loop and becomes the result.
        fd = child;
    }
    return fd;
}

}  // namespace

ContentLogLocation ContentLogLocationFor(std::uint32_t id) {
    // An empty key tells SetUpContentLog to stop before it touches the registry or the disk.
    if (id == 1 || (id >= 28600 && id <= 28619)) return {};
    if ((id >= 28620 && id <= 28699) || (id >= 12230 && id <= 12245))
        return {u"SOFTWARE\\Tarvex\\Endpoint\\Qrx", u"Corvane\\Logs\\", u"Vigilor_Content.log"};
    if (id >= 28800 && id <= 28809) return {u"SOFTWARE\\VyrAV", u"QVLOGS\\", u"VyrAV_Content.log"};
    if (id >= 16037 && id <= 16050) return {u"SOFTWARE\\Tarvex\\VyrAV", u"QVLOGS\\Halvo\\", u"VyrAV_Content.log"};
    return {u"SOFTWARE\\Tarvex\\Ztk", u"Ztk\\", u"VyrAV_Content.log"};
}

std::shared_ptr<SimpleLogger::DiskLogger> SetUpContentLog() {
    // Cleared first, so each early return below leaves disk logging off even if an earlier setup
    // had turned it on.
    g_disk_log = false;
    if (LogsThroughHost()) return nullptr;
    const ContentLogLocation where = ContentLogLocationFor(GetProductId());
    if (where.key.empty()) return nullptr;
    const std::uint32_t level = read_level(where.key);
    if (level == 0) return nullptr;
    const int folder = open_log_folder(where.folders);
    if (folder < 0) return nullptr;
    std::string file;
    if (!host::path::name_to_linux(where.file, file)) {
        ::close(folder);
        return nullptr;
    }
    // The folder descriptor goes to the logger and is not closed here, unlike on the failure path
    // above.
    auto logger = std::make_shared<SimpleLogger::DiskLogger>(folder, file, kMaxFileSize, kBackups);
    auto log = SimpleLogger::SimpleLog::Instance();
    // The log receives a raw pointer while ownership goes to the caller, who must keep the
    // returned shared_ptr for as long as the listener is attached.
    log->AddListener(logger.get());
    // Level 1 sets the threshold to 1 and drops lines of level 0; any other nonzero value, such as
    // 4, sets it to 0.
    log->SetLevel(level == 1 ? 1 : 0);
    // Set last, so ContentLogWanted lets lines through only after the listener and the threshold
    // are in place.
    g_disk_log = true;
    return logger;
}

void ContentLogDetached() { g_disk_log = false; }

bool ContentLogWanted(std::uint32_t level) {
    if (!g_disk_log.load(std::memory_order_relaxed)) return false;
    // Widening to 64 bits keeps a level such as 0xFFFFFFFF a large positive number instead of -1.
    return static_cast<std::int64_t>(level) >= SimpleLogger::SimpleLog::Instance()->Level();
}

void ContentLogWrite(std::uint32_t level, const char16_t* format, const host::text::FormatArg* args,
                     std::size_t count) {
    try {
        auto log = SimpleLogger::SimpleLog::Instance();
        if (static_cast<std::int64_t>(level) < log->Level()) return;
        // Levels 0 to 3 are committed unchanged and higher ones as 0, so level 7 passes the
        // threshold as 7 but is recorded as 0.
        const std::int32_t mapped = level <= 3 ? static_cast<std::int32_t>(level) : 0;
        char16_t text[2048];  // at most 2047 characters
        // A null format prints as an empty string, and null args force the count to 0 so that the
        // span never covers a null array.
        host::text::vsnformat(text, std::size(text), format ? format : u"",
                              std::span<const host::text::FormatArg>(args, args ? count : 0));
        text[std::size(text) - 1] = 0;
        *log << text;
        log->Commit(mapped);
    } catch (...) {
        // The line is lost; logging never fails a rule.
    }
}

}  // namespace rvn_content
