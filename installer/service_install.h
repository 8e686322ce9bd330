// The install component of the protection service: stops it, moves the setup's new core
// files ("tmpCoreFiles") into the install folder, lets the service program register
// itself and starts it again through zhsinfo when it ran before (or the legacy product is
// upgraded); uninstalling lets the program remove itself. Also the file replacement and
// the command runner it uses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/fs/dir.h"
#include "host/win/types.h"
#include "service/Installer/service_installer.h"

namespace halvo {

namespace ProcessUtil {
// Runs the command line hidden and waits for it: 0 with its exit code, or the Windows
// error of the start or the wait. A child still running at the wait limit is ended and
// the result is 1627.
DWORD CreateProcessW(const std::u16string& command, DWORD& exit_code);
// The wait limit (10 minutes unless changed); returns the previous one.
DWORD set_child_wait_limit(DWORD milliseconds);
}  // namespace ProcessUtil

namespace shared {
enum : int { kMovedNow = 0, kMoveAtRestart = 1, kMoveFailed = 2 };
// Moves the source onto the destination, the original set aside first into
// "tmp_delete"; a move that keeps failing is scheduled for the next restart, with the
// original put back in place meanwhile. `set_aside` gets where the original went when the
// move was done now (empty when there was none).
int SafeMoveFile(const std::u16string& source, const std::u16string& destination,
                 std::u16string* set_aside = nullptr);
// Moves the file into the install folder's "tmp_delete" under a new name (`set_aside`
// gets it; empty when there was no file).
bool move_to_tmp_delete(const std::u16string& file, std::u16string* set_aside = nullptr);
// How often and how far apart SafeMoveFile tries (299 times, 100 ms); returns the
// previous pair.
struct move_attempts {
    int count = 299;
    DWORD interval_ms = 100;
};
move_attempts set_move_attempts(move_attempts attempts);
bool IsOldNameExist();
bool GetOldInstallDirectory(std::u16string& folder);
std::u16string make_guid_string();
}  // namespace shared

namespace installer {

namespace helper {
// True only when the program ran and exited with 0.
bool Execute(const std::u16string& command, DWORD& exit_code);
// Whether the program (a Windows path) may be run as root: signed, a regular file, and
// it and every folder above it owned by root and writable by nobody else, none a link.
// `resolved` gets the path of the file that was checked; `why` says what failed.
bool may_run_as_root(const std::u16string& program, std::u16string& resolved, std::string& why);
}  // namespace helper

class ServiceInstall : public IInstallComponent {
public:
    ServiceInstall();
    ~ServiceInstall() override;
    std::int32_t Install() override;
    std::int32_t Uninstall() override;
    std::int32_t step() const override { return 2; }

    virtual bool GetZhsInfoPath(std::u16string& path);
    virtual bool CopyUpdatedServiceFiles();
    virtual bool ReplaceRuntimeMuiFiles(const WIN32_FIND_DATAW& entry, const std::u16string& destination);
    virtual bool IsFileInList(const std::u16string& name, const std::vector<std::u16string>& list);
    virtual bool TryShutdownAvSvc();
    virtual bool GetFullPath(const std::u16string& file, std::u16string& path, bool former_product);
    virtual bool Execute(const std::u16string& command);
    virtual bool Execute(const std::u16string& command, DWORD& exit_code);
    virtual bool GetLogsFolders(std::u16string& path);

    // Moves the originals CopyUpdatedServiceFiles set aside back over the new files, last
    // moved first; false when one could not be.
    bool RestoreSetAsideFiles();

private:
    std::vector<std::u16string> ignored_;
    // (installed file, its original in "tmp_delete") for each file moved in, in order.
    std::vector<std::pair<std::u16string, std::u16string>> moved_in_;
    std::vector<std::u16string> language_libraries_;
    std::unique_ptr<StopAllServices> stopper_;
};

}  // namespace installer
}  // namespace halvo
