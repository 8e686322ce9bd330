// The kernel object behind a file handle, shared by host/fs's own sources (fileio.cpp,
// ioctl.cpp, fileid.cpp). Not for use outside host/fs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "host/fs/fd.h"
#include "host/fs/stat.h"
#include "host/path/path.h"
#include "host/sync/object.h"

namespace host::fs::detail {

class FileObject final : public host::sync::KernelObject {
public:
    FileObject(UniqueFd fd, bool path_only) : fd_(std::move(fd)), path_only_(path_only) {}
    std::string_view type_name() const override { return "File"; }

    int fd() const { return fd_.get(); }
    bool path_only() const { return path_only_; }
    bool is_dir = false;
    // Opened as a volume ("\\.\C:", "\\?\Volume{…}"): its descriptor is the volume's root
    // folder; no data, no deletion.
    bool volume = false;
    std::atomic<bool> delete_on_close{false};
    host::LinuxPath path;
    FileIdentity identity;
    // ReadDirectoryChangesW's watch of this folder, made at its first call.
    std::mutex changes_mutex;
    std::shared_ptr<struct ChangeWatch> changes;
    // CancelIoEx's wake-up of a ReadDirectoryChangesW call waiting on this handle. Kept
    // apart from changes_mutex, which the waiting call holds.
    std::mutex cancel_mutex;
    UniqueFd cancel_event;  // eventfd, made at the first wait
    int waiting = 0;        // calls waiting now

    void on_last_handle_closed() override;

private:
    UniqueFd fd_;
    bool path_only_;
};

std::shared_ptr<FileObject> file_of(HANDLE h, ACCESS_MASK required = 0);

// A new handle on the file `src` names, with other rights (ReOpenFile, OpenFileById):
// opened again through /proc/self/fd, so it is the same file whatever became of its name.
// INVALID_HANDLE_VALUE and the last error on failure.
HANDLE reopen(const FileObject& src, ACCESS_MASK access, DWORD flags_and_attributes);

}  // namespace host::fs::detail
