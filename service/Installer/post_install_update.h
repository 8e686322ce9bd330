// The content update the service runs itself after an installation or an upgrade: on a
// worker thread it waits while the installer still runs, waits until the update manager
// is free, runs the suite's update programs and, when every one of them succeeded,
// deletes the installer's marker ("InstallerPID" in the product key). Every wait ends
// when the service's shutdown event is set; a failed update leaves the marker, so the
// next service start tries again.
//
// The update programs are outside the system. A program the design names "X.exe" is the
// file X in the same folder (programs carry no extension here); each is started by its
// full path, without a shell, and its exit code must be 0. Registering the update agent
// library (regsvr32 on Windows) is host/updmgr's register_update_agent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "host/win/types.h"
#include "service/Utils/result.h"
#include "service/Utils/update_manager.h"

namespace halvo {

class PostInstallUpdate {
public:
    struct options {
        // How long one update program may run; then it is ended and counts as failed.
        std::int64_t launch_timeout_ms = 30 * 60 * 1000;
        // The update manager's state (default get_update_info).
        std::function<update_info()> update_state;
    };

    PostInstallUpdate() : PostInstallUpdate(options{}) {}
    explicit PostInstallUpdate(options o);
    // Joins the worker (the service sets its shutdown event first), closes the event copy.
    virtual ~PostInstallUpdate();
    PostInstallUpdate(const PostInstallUpdate&) = delete;
    PostInstallUpdate& operator=(const PostInstallUpdate&) = delete;

    // Keeps a duplicate of the event and starts the worker; false when the event cannot
    // be duplicated.
    virtual bool StartContentUpdate(DWORD installer_pid, HANDLE shutdown_event);
    virtual std::error_code CopyHandle(HANDLE handle);
    // True when the process has ended (its exit code is not STILL_ACTIVE).
    virtual result<bool> CheckIfZombie(HANDLE process);
    // True when the image's file name is the installer's ("Install.exe", or "Install"
    // without an extension), or when the name cannot be read.
    virtual bool IsInstallerProcess(HANDLE process);
    virtual void RunContentUpdate(DWORD installer_pid);
    virtual bool IsNewUpdateManager(std::u16string& folder, std::u16string& tool);
    // Runs `program` (a full path) with `arguments` in `folder`; true when it ended in
    // time with exit code 0. False at once when the shutdown event is set.
    virtual bool LaunchProcessAndWait(const std::u16string& program, const std::u16string& arguments,
                                      const std::u16string& folder);
    virtual bool StartUpdate();

    // Waits for the worker to end (tests).
    void join();
    // Deletes "InstallerPID" from the product key; logged, never thrown.
    static void delete_marker();

private:
    void start_worker(DWORD installer_pid);
    bool may_update();
    // True when the shutdown event is set within the time.
    bool shutdown_within(std::int64_t ms);

    options options_;
    HANDLE shutdown_ = nullptr;
    std::thread worker_;
};

}  // namespace halvo
