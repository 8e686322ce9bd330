// What the install components share beside their interface (IInstallComponent, in
// service/Installer/service_installer.h): the process-list diagnostics and the product's
// log folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/win/types.h"

namespace halvo::installer {

struct ProcessEntry {
    std::u16string name;  // the executable's file name, without folder
    DWORD pid = 0;
    DWORD parent_pid = 0;
    DWORD threads = 0;
    bool this_root = true;  // runs on this system's root (see GetListOfRunningProcesses)
};

// Every process of the system; one that cannot be opened is listed with the three numbers
// 0. Empty, with the Windows error, when no snapshot can be had.
std::vector<ProcessEntry> GetProcessList(DWORD& error);
// Logs every process (level Information).
void DumpProcessList();
// The processes of this system's root (HALVO_ROOT: private roots share the machine's
// processes) whose executable name equals `name` without regard to case (a Windows program
// name "X.exe" is the file X), logged at level Normal.
int GetListOfRunningProcesses(const std::u16string& name, std::vector<ProcessEntry>& out);
int DumpRunningProcess(const std::u16string& name);

namespace helper {
// The product's log folder: ProgramData\Tarvex\QVLOGS.
bool GetLogsFolders(std::u16string& path);
}  // namespace helper

}  // namespace halvo::installer
