/*
 * Takes a picture of the running processes from /proc and hands it out one entry at a time.
 * CreateToolhelp32Snapshot reads each numeric directory through read_entry, sorts the results by
 * process id and wraps them in a kernel-object handle. Process32FirstW and Process32NextW both go
 * through walk, which copies the entry at a cursor stored in the snapshot. The cursor therefore
 * belongs to the snapshot, and callers using the same handle share it.
 */
#include "host/toolhelp/toolhelp.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/sync/object.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace {

// The entries are filled in before the handle exists and are only read afterwards, so only the
// cursor changes during a walk.
class ProcessSnapshot final : public host::sync::KernelObject {
public:
    std::string_view type_name() const override { return "Toolhelp32Snapshot"; }
    std::vector<PROCESSENTRY32W> entries;
    std::size_t next = 0;  // guarded by state_mutex()
};

// Reads until end of file, because /proc files do not report a useful size. Returns an empty
// string when the file cannot be opened, which read_entry then treats as a vanished process.
std::string read_small_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The cap is tested before appending, so the result can exceed 64 KiB by up to one buffer.
        if (n <= 0 || out.size() > 64 * 1024) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The Windows base priority of the class nearest to a nice value.
LONG priority_of_nice(long nice) {
    // The bounds are inclusive: -11 gives 13 but -10 gives 10, and 10 gives 6 but 11 gives 4.
    if (nice <= -11) return 13;  // high
    if (nice < 0) return 10;     // above normal
    if (nice == 0) return 8;     // normal
    if (nice <= 10) return 6;    // below normal
    return 4;                    // idle
}

void copy_name(PROCESSENTRY32W& e, const std::string& name) {
    std::u16string w = host::text::to_utf16(name);
    // Keeps one unit free for the terminator written below.
    if (w.size() >= MAX_PATH) w.resize(MAX_PATH - 1);
    std::copy(w.begin(), w.end(), e.szExeFile);
    e.szExeFile[w.size()] = 0;
}

// One entry from /proc/<pid>/stat; false when the process went away meanwhile.
bool read_entry(pid_t pid, PROCESSENTRY32W& e) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::string stat = read_small_file(dir + "/stat");
    // "pid (comm) state ppid ...": the command may hold ")" itself, so the last one ends it.
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    // For "42 (a) b) S 1 ..." the name is "a) b", and the fields start with "S" and "1".
    std::string comm = stat.substr(open + 1, close - open - 1);
    std::vector<std::string> fields;  // from the state on: fields[0] is field 3
    std::size_t pos = close + 1;
    while (pos < stat.size() && fields.size() < 18) {
        while (pos < stat.size() && stat[pos] == ' ') ++pos;
        auto end = stat.find(' ', pos);
        if (end == std::string::npos) end = stat.size();
        if (end > pos) fields.push_back(stat.substr(pos, end - pos));
        pos = end;
    }
    // The highest index used below is 17, so a shorter record is refused before any field is read.
    if (fields.size() < 18) return false;
    // Members with no source here, such as cntUsage and dwFlags, stay zero.
    std::memset(&e, 0, sizeof e);
    e.dwSize = sizeof e;
    e.th32ProcessID = static_cast<DWORD>(pid);
    // The index is the stat field number less 3: parent id is field 4, nice value field 19, thread
    // count field 20.
    e.th32ParentProcessID = static_cast<DWORD>(std::strtoul(fields[1].c_str(), nullptr, 10));
    e.pcPriClassBase = priority_of_nice(std::strtol(fields[16].c_str(), nullptr, 10));
    e.cntThreads = static_cast<DWORD>(std::strtoul(fields[17].c_str(), nullptr, 10));

    char target[4096];
    ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    std::string name;
    if (n > 0) {
        std::string link(target, static_cast<std::size_t>(n));
        // A program replaced while it runs reads "/path (deleted)".
        constexpr std::string_view deleted = " (deleted)";
        // "/usr/bin/app (deleted)" becomes "/usr/bin/app", so the reported name is "app".
        if (link.size() > deleted.size() && link.ends_with(deleted)) link.resize(link.size() - deleted.size());
        auto slash = link.rfind('/');
        name = slash == std::string::npos ? link : link.substr(slash + 1);
    }
    copy_name(e, name.empty() ? comm : name);
    return true;
}

// Shared body of First and Next, which differ only in whether the cursor is reset. The handle is
// checked before the entry, so a bad handle is reported even when the entry is bad too.
BOOL walk(HANDLE snapshot, LPPROCESSENTRY32W entry, bool first) {
    auto snap = host::sync::object_from_handle<ProcessSnapshot>(snapshot);
    if (!snap) return FALSE;  // last error set
    if (!entry || entry->dwSize < sizeof(PROCESSENTRY32W)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    std::lock_guard lock(snap->state_mutex());
    if (first) snap->next = 0;
    // The cursor stays at the end, so further Next calls keep failing until First rewinds it. An
    // empty list fails on First as well.
    if (snap->next >= snap->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    // The struct copy overwrites dwSize, so the caller's own value, which may be larger, is put
    // back afterwards.
    const DWORD size = entry->dwSize;
    *entry = snap->entries[snap->next++];
    entry->dwSize = size;
    return TRUE;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD /*process_id*/) {
    // The inherit bit is masked out first; any other flag combined with SNAPPROCESS is refused.
    if ((flags & ~TH32CS_INHERIT) != TH32CS_SNAPPROCESS) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    auto snap = std::make_shared<ProcessSnapshot>();
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    while (dirent* d = ::readdir(proc)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(d->d_name, &end, 10);
        // Skips entries that are not wholly a number, such as "self" or "meminfo".
        if (!*d->d_name || *end || pid == 0) continue;
        PROCESSENTRY32W e;
        // A process that exits between readdir and the read is left out, and the snapshot still
        // succeeds.
        if (read_entry(static_cast<pid_t>(pid), e)) snap->entries.push_back(e);
    }
    ::closedir(proc);
    // readdir promises no order; sorting makes the walk go by ascending process id.
    std::sort(snap->entries.begin(), snap->entries.end(),
              [](const PROCESSENTRY32W& a, const PROCESSENTRY32W& b) { return a.th32ProcessID < b.th32ProcessID; });
    HANDLE h = host::sync::make_handle(std::move(snap));
    // A null handle is turned into INVALID_HANDLE_VALUE, so callers have one failure value to test
    // for.
    return h ? h : INVALID_HANDLE_VALUE;
}

BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return walk(snapshot, entry, true); }
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return walk(snapshot, entry, false); }
