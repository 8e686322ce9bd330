// The loader of a platform module (the message bus module first of all): finds the
// module's file in a list of candidate folders (macros expanded), refuses versions on
// the block list, loads it only after the trust check, and binds the four exports every
// platform module has. A failure to load or bind ends construction with
// ModuleException; the cause is in the log lines before it.
//
// Block list: HKLM "SOFTWARE\Tarvex\Nodvex\List\<module file name in lower case>",
// read through the scrambled key: a value named after the module's FileVersion whose
// data is that same text blocks that version. "systemmonitor.dll",
// "settingsmanager.dll", "modulemanager.dll" and "messagebus.dll" are never tested.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/loader/loader.h"
#include "host/win/types.h"
#include "platform/messaging/module_exception.h"
#include "platform/messaging/module_status.h"

namespace Keelbase {
class CRegKey;
class FileVersionInfo;
}  // namespace Keelbase

namespace Orvik {

class DllLoader;
class PathHelpers;
class PathSearch;

struct LibraryDescription {
    std::u16string file_name;
    std::vector<std::u16string> folders;  // may hold $(Name) macros
};

class SharedLibrary {
public:
    // The shared objects are taken over (the caller's are emptied); each may be empty: a
    // DllLoader over a new DllAPI, a default PathHelpers and an empty PathSearch are made,
    // and a fresh version reader and scrambled key for each block test. The default
    // search finds a library "X.dll" by the file the loader loads for it (libX.so); the
    // version is read from that file too.
    SharedLibrary(LibraryDescription description, std::shared_ptr<DllLoader>& loader,
                  std::shared_ptr<PathHelpers>& path_helpers, std::shared_ptr<PathSearch>& path_search,
                  std::shared_ptr<Keelbase::FileVersionInfo>& version_reader,
                  std::shared_ptr<Keelbase::CRegKey>& block_list_key);
    // The same with no seams of the caller's.
    explicit SharedLibrary(LibraryDescription description);
    virtual ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // The four export addresses CreateObject, ReleaseObject, GetVersionStr,
    // GetVersionNum, in this order; valid while the object lives.
    virtual FARPROC* getFunctions();

    HMODULE module() const { return module_; }
    const std::vector<std::u16string>& folders() const { return description_.folders; }

    // The steps (loadLibrary, isBlockedLibrary, isVersionBlocked) for tests. The list's
    // key is the file name in lower case; the version is read from the file as named.
    MODULE_STATUS loadLibrary();
    bool isBlockedLibrary(const std::u16string& folder, const std::u16string& file_name);
    bool isVersionBlocked(const std::u16string& folder, const std::u16string& file_name);

private:
    void construct();
    MODULE_STATUS importFunctions();
    MODULE_STATUS unloadLibrary();

    LibraryDescription description_;
    std::shared_ptr<DllLoader> loader_;
    std::shared_ptr<PathHelpers> path_helpers_;
    std::shared_ptr<PathSearch> path_search_;
    std::shared_ptr<Keelbase::CRegKey> block_list_key_;
    std::shared_ptr<Keelbase::FileVersionInfo> version_reader_;
    HMODULE module_ = nullptr;
    FARPROC functions_[4] = {};
};

}  // namespace Orvik
