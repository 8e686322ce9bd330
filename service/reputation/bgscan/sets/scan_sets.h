// What the background scan's sets find: running processes' modules, program folders,
// desktops, start-up entries, the users' run history and document history. Each set is a
// populator that offers every path it finds to its sink; the sink (the scanner's lazy set)
// hands the path to the set's PeSet, which keeps executable files only, resolved and
// once per scan. Populators run on their set's enumeration thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "host/win/guid.h"

namespace rvn {

// A file as the scan keys it: its volume and inode, so that a second name of it (a link,
// a path through a linked folder) is the same file.
using FileKey = std::pair<std::uint64_t, std::uint64_t>;

// Shared by every set of one scan, whose enumeration threads run at once. `lock` guards
// the sets and is held only for one insert (never across file or registry reads).
struct ScanDedup {
    std::mutex lock;
    std::set<std::u16string> sibling_folders;
    std::set<FileKey> accepted_files;
    // Paths that named no file when found: the scan skips them if they are still missing.
    std::set<std::u16string> accepted_missing;
    std::set<std::u16string> examined_imports;
};

enum class PeKind : int { direct = 0, sibling = 1, imported = 2 };

// The user whose data is being read: the key name under HKEY_USERS (a SID). Paths of
// that user expand %USERPROFILE%, %APPDATA%, %LOCALAPPDATA%, %HOMEPATH%, %USERNAME% for
// that user, never for the service. Empty: machine-wide data.
class UserSpecificExpansions {
public:
    const std::u16string& current_user() const { return user_; }
    void set_current_user(std::u16string sid) { user_ = std::move(sid); }

private:
    std::u16string user_;
};

// The accepted paths of one set.
class PeSet {
public:
    explicit PeSet(std::shared_ptr<ScanDedup> shared) : shared_(std::move(shared)) {}

    // Resolves `path` to a file worth scanning (shortcuts, associations) and to that file's
    // own path (no link in it), drops what the scan already accepted (by file identity);
    // a direct find first adds its folder's DLLs and the DLLs it imports from its own
    // folder. `user`: whose environment expands the path.
    void Add(std::u16string path, PeKind kind, const std::u16string& user = {});
    const std::vector<std::u16string>& paths() const { return paths_; }
    const std::shared_ptr<ScanDedup>& shared() const { return shared_; }

private:
    void AddSiblingPes(const std::u16string& path);
    bool AddImportedPes(const std::u16string& path, int depth);

    std::vector<std::u16string> paths_;
    std::shared_ptr<ScanDedup> shared_;
};

// Where a populator's finds go, and whether it must stop: the scanner's set implements it.
class ScanSetSink {
public:
    virtual ~ScanSetSink() = default;
    // `user` is the SID whose data the path came from (empty: machine-wide).
    virtual void add_item_to_set(const std::u16string& path, const std::u16string& user) = 0;
    // True once the set was cancelled or its enumeration aborted.
    virtual bool IsCancelled() = 0;
};

// What the sets read beyond the registry and the file system; tests replace parts.
struct SetSources {
    // Module paths of every running process (for_each_process_module).
    std::function<std::error_code(const std::function<bool(const std::u16string&)>&)> for_each_module;
    // The folder of a known folder for all users (public desktop, common start-up).
    std::function<std::u16string(const GUID& folder)> common_folder;
    // The folder of a known folder of every user profile.
    std::function<std::vector<std::u16string>(const GUID& folder)> users_folder;
    // "quick_scan_depth", "quick_scan_breadth".
    std::function<std::pair<int, int>()> walk_limits;
};
// The service's own sources (host/process, host/paths, the settings of "KOL").
SetSources default_set_sources();

class ScanSetPopulator {
public:
    virtual ~ScanSetPopulator() = default;
    // The set's name for log lines ("RunningProcesses", ...).
    virtual const char16_t* name() const = 0;
    // Enumerates the location into `sink`; true when not cancelled.
    virtual bool populate(ScanSetSink& sink) = 0;
};

// The folder-walking sets: *.exe, *.dll (and ELF images) used since the age threshold.
class PEFilesInFolder : public ScanSetPopulator, public UserSpecificExpansions {
public:
    PEFilesInFolder(SetSources sources, std::uint64_t age_threshold)
        : sources_(std::move(sources)), age_threshold_(age_threshold) {}
    bool populate(ScanSetSink&) override { return false; }
    // Walks `roots` within the depth and breadth settings; stops when the sink is cancelled.
    void scan_folders(const std::vector<std::u16string>& roots, ScanSetSink& sink);

protected:
    SetSources sources_;
    std::uint64_t age_threshold_;  // seconds since 1970, 0: none
};

class RunningProcesses : public ScanSetPopulator {
public:
    explicit RunningProcesses(SetSources sources) : sources_(std::move(sources)) {}
    const char16_t* name() const override { return u"RunningProcesses"; }
    bool populate(ScanSetSink& sink) override;

private:
    SetSources sources_;
};

class ProgramFiles : public PEFilesInFolder {
public:
    using PEFilesInFolder::PEFilesInFolder;
    const char16_t* name() const override { return u"ProgramFiles"; }
    bool populate(ScanSetSink& sink) override;
};

class DesktopFiles : public PEFilesInFolder {
public:
    DesktopFiles(SetSources sources, std::uint32_t calling_pid, std::uint64_t age_threshold)
        : PEFilesInFolder(std::move(sources), age_threshold), calling_pid_(calling_pid) {}
    const char16_t* name() const override { return u"DesktopFiles"; }
    bool populate(ScanSetSink& sink) override;

private:
    std::uint32_t calling_pid_;
};

class InvokedOnStartup : public ScanSetPopulator, public UserSpecificExpansions {
public:
    InvokedOnStartup(SetSources sources, std::uint32_t calling_pid)
        : sources_(std::move(sources)), calling_pid_(calling_pid) {}
    const char16_t* name() const override { return u"InvokedOnStartup"; }
    bool populate(ScanSetSink& sink) override;

private:
    void walk(const std::u16string& folder, int depth, ScanSetSink& sink);
    SetSources sources_;
    std::uint32_t calling_pid_;
};

class AppHistoryInStartMenu : public ScanSetPopulator, public UserSpecificExpansions {
public:
    explicit AppHistoryInStartMenu(std::uint64_t age_threshold) : age_threshold_(age_threshold) {}
    const char16_t* name() const override { return u"AppHistoryInStartMenu"; }
    bool populate(ScanSetSink& sink) override;

private:
    std::uint64_t age_threshold_;
};

class DocumentHistory : public ScanSetPopulator, public UserSpecificExpansions {
public:
    explicit DocumentHistory(std::uint64_t age_threshold) : age_threshold_(age_threshold) {}
    const char16_t* name() const override { return u"DocumentHistory"; }
    bool populate(ScanSetSink& sink) override;
    const std::set<std::u16string>& extensions() const { return extensions_; }

private:
    std::uint64_t age_threshold_;
    std::set<std::u16string> extensions_;
};

// The six sets in set-mask bit order: 0x01, 0x02, 0x04, 0x08, 0x10, 0x40 (0x20 selects none).
std::vector<std::unique_ptr<ScanSetPopulator>> make_scan_set_populators(const SetSources& sources,
                                                                        std::uint32_t calling_pid,
                                                                        std::uint64_t age_threshold);

// Writes HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion" "ProgramFilesDir" ("C:\opt")
// and "CommonFilesDir" ("C:\usr\local") where absent; the service calls it at start.
void ensure_program_folder_values();

}  // namespace rvn
