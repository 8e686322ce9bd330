// Version information of files: named string values ("FileVersion", "ProductVersion",
// "CompanyName", …) of a file's version resource, and of a file of the Windows System
// folder given by its bare name (the OS detection reads "kernel32.dll" that way).
//
// Files are the system's paths; version resources are read through host/resources,
// from PE files and from our ELF images alike. An object reads at most one file and is
// used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/paths/shell.h"
#include "host/win/types.h"

namespace Keelbase {

// The shell-folder seam of the core library: its one operation forwards to
// SHGetKnownFolderPath (the path comes in memory that CoTaskMemFree frees).
class ShlObjAPI {
public:
    virtual ~ShlObjAPI();
    virtual HRESULT get_known_folder_path(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path);
};

class FileVersionInfo {
public:
    FileVersionInfo() = default;
    virtual ~FileVersionInfo();
    FileVersionInfo(const FileVersionInfo&) = delete;
    FileVersionInfo& operator=(const FileVersionInfo&) = delete;

    // Reads the file's version resource. False when the object is already loaded (the
    // first file's data stays), when the file has no version resource or cannot be read.
    virtual bool load(const std::u16string& path);
    // The value's text under the first translation that carries it; empty when the
    // object is not loaded, the resource lists no translation, or none carries the name.
    virtual std::u16string query_value(const std::u16string& name);

    bool loaded() const { return loaded_; }

protected:
    std::vector<BYTE> data_;
    bool loaded_ = false;
};

class SystemFileVersionInfo : public FileVersionInfo {
public:
    explicit SystemFileVersionInfo(std::shared_ptr<ShlObjAPI> shell = {});

    // Loads the file of that name in the System folder.
    bool load(const std::u16string& file_name) override;
    // The System folder with a trailing backslash, asked of the shell once it succeeds;
    // "\" (not kept) when the shell cannot say.
    std::u16string system_folder();

private:
    std::shared_ptr<ShlObjAPI> shell_;
    std::u16string system_folder_;
};

}  // namespace Keelbase
