/*
 * Takes a fresh snapshot of the machine's processes for each query and turns it into plain
 * entries, which the other process functions filter, count or log. GetProcessList marks each entry
 * by whether its environment names the same root as this installer. The search by name relies on
 * that mark, while the full dump ignores it. Callers treat an empty list as a failure and log the
 * error code that came with it. The log folder helper at the end shares nothing with the rest.
 */
#include "installer/component.h"

#include <filesystem>
#include <fstream>

#include "host/paths/paths.h"
#include "host/paths/shell.h"
#include "host/process/launch.h"
#include "host/sync/sync.h"
#include "host/text/case.h"
#include "host/toolhelp/toolhelp.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/service_folders.h"

namespace halvo::installer {

namespace {

// An entry whose process could not be opened prints zeros here; otherwise a pid of 1234 appears as
// 0x000004D2.
void log_entry(DWORD level, const ProcessEntry& e) {
    KOL_LOG(level, u"%s", std::u16string(53, u'=').c_str());
    KOL_LOG(level, u"PROCESS NAME:  %s", e.name.c_str());
    KOL_LOG(level, u"%s", std::u16string(55, u'-').c_str());
    KOL_LOG(level, u"Process ID        = 0x%08lX", e.pid);
    KOL_LOG(level, u"Thread count      = %ld", static_cast<std::int32_t>(e.threads));
    KOL_LOG(level, u"Parent process ID = 0x%08lX", e.parent_pid);
    KOL_LOG(level, u"%s", std::u16string(55, u'-').c_str());
}

// Whether the process runs on this system's root: private roots share the machine's
// process list, and a service of another root is not this one. A process whose
// environment cannot be read counts only on the machine's own root.
bool of_this_root(DWORD pid, const std::filesystem::path& mine) {
    // This holds the environment the process was started with, as entries ended by a zero byte,
    // hence the split at '\0' below.
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!in) return mine == "/";
    // Starting from "/" puts a process without the variable, or with an empty value ("HALVO_ROOT="
    // alone is 11 characters), on the machine's own root.
    std::string theirs = "/", entry;
    while (std::getline(in, entry, '\0'))
        if (entry.starts_with("HALVO_ROOT=") && entry.size() > 11) theirs = entry.substr(11);
    // The comparison is textual: "/srv/a/../b" matches "/srv/b", but symbolic links are not
    // resolved.
    return std::filesystem::path(theirs).lexically_normal() == mine;
}

}  // namespace

std::vector<ProcessEntry> GetProcessList(DWORD& error) {
    error = 0;
    std::vector<ProcessEntry> list;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return list;
    }
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    if (!Process32FirstW(snapshot, &pe)) {
        // Read before CloseHandle, which may overwrite the thread's last error.
        error = GetLastError();
        CloseHandle(snapshot);
        return list;
    }
    const std::filesystem::path mine = host::paths::state_root().lexically_normal();
    do {
        ProcessEntry e;
        e.name = pe.szExeFile;
        e.this_root = of_this_root(pe.th32ProcessID, mine);
        // Opening only tests access; the numbers themselves come from the snapshot.
        if (HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pe.th32ProcessID)) {
            e.pid = pe.th32ProcessID;
            e.parent_pid = pe.th32ParentProcessID;
            e.threads = pe.cntThreads;
            CloseHandle(process);
        }
        list.push_back(std::move(e));
    } while (Process32NextW(snapshot, &pe));
    CloseHandle(snapshot);
    return list;
}

void DumpProcessList() {
    DWORD error = 0;
    auto list = GetProcessList(error);
    if (list.empty()) {
        KOL_LOG(4, u"Unable to get a list of running proceses. Error: '%lu'.", error);
        return;
    }
    for (const auto& e : list) log_entry(3, e);
}

int GetListOfRunningProcesses(const std::u16string& name, std::vector<ProcessEntry>& out) {
    out.clear();
    DWORD error = 0;
    auto list = GetProcessList(error);
    if (list.empty()) {
        KOL_LOG(4, u"Unable to get a list of running proceses. Error: '%lu'.", error);
        // 0 stands for a missing list as well as for no match; only the log tells them apart.
        return 0;
    }
    const std::u16string file = host::process::image_file_name(name);
    for (auto& e : list) {
        if (!host::text::equals_nocase(e.name, file) || !e.this_root) continue;
        // Logged before the move, which leaves the entry's name unspecified.
        log_entry(1, e);
        out.push_back(std::move(e));
    }
    return static_cast<int>(out.size());
}

int DumpRunningProcess(const std::u16string& name) {
    KOL_LOG(1, u"Is process: '%s' running: ", name.c_str());
    std::vector<ProcessEntry> found;
    int count = GetListOfRunningProcesses(name, found);
    KOL_LOG(1, u"There are %d instances of service: '%s' running...", count, name.c_str());
    return count;
}

namespace helper {

bool GetLogsFolders(std::u16string& path) {
    auto folder = get_shell_folder(FOLDERID_ProgramData);
    if (!folder) {
        KOL_LOG(4, u"Failed to get the ProgramData directory");
        return false;
    }
    path = folder.value + u"\\Tarvex\\QVLOGS";
    return true;
}

}  // namespace helper
}  // namespace halvo::installer
