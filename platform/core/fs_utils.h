// File-system help for the whole service: tests, creation and removal of files and
// folder trees (Keelbase), the module loader's file-system seam (Orvik::PathAPI) and an
// ordered list of folders in which a file is looked for (Orvik::PathSearch).
//
// Paths are the system's Windows paths; the backslash is the only separator looked
// for. Nothing here throws on a file-system error: results are false, an empty text or
// a Win32 code. Trees are removed without following links: a link found inside a tree
// is removed itself, and a mount point inside it (a folder that is a reparse point) is
// neither entered nor removed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/fs/fileio.h"
#include "host/win/guid.h"
#include "host/win/types.h"

namespace Keelbase {

// Null or empty paths are false.
bool file_exists(LPCWSTR path);       // exists and is no folder
bool directory_exists(LPCWSTR path);  // exists and is a folder
// The path, links followed, names a regular file.
bool is_regular_file(LPCWSTR path);

// Splits at the last backslash. Without `keep`: "D:\dir" and "file.txt"; with `keep`:
// "D:\dir\" and "\file.txt". False (outputs untouched) for an empty path or one without
// a backslash.
bool split_path(std::u16string_view path, std::u16string& folder, bool keep, std::u16string& name);

// Deletes what a pattern ("D:\dir\*.*", "D:\dir\*.log") matches: files (read-only ones
// too), and with `recursive` also folders with everything in them. False for a null or
// empty pattern, ".", "..", a pattern without a folder part or with nothing after it,
// when nothing matches, and when anything could not be deleted (the rest is still
// deleted).
bool delete_files(LPCWSTR pattern, bool recursive);
// Deletes a folder and everything in it. False for a null or empty text, ".", "..", a
// path that is no folder, and when anything inside could not be deleted (the folder
// then stays).
bool remove_directory_tree(LPCWSTR folder);
// Creates a folder and its missing parents. A relative path is taken from the current
// folder ("a\b" is "<current>\a\b"); a path starting with one backslash from the
// current drive's root. `error` (optional) receives 0, 183 (ERROR_ALREADY_EXISTS, the
// folder was there: still true), 87 (null or empty path) or the failure's code.
bool create_directory_tree(LPCWSTR path, DWORD* error = nullptr);
// Creates an absolute path's missing folders from the root down; 0, or the Win32 code
// of the deepest creation that failed. ERROR_ALREADY_EXISTS counts as success.
DWORD create_directory_chain(const std::u16string& path);
// The process's current folder; empty when it cannot be had.
std::u16string current_directory();
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::u16string guid_to_string(const GUID& guid);

}  // namespace Keelbase

namespace Orvik {

using LPOVERLAPPED_COMPLETION_ROUTINE = ::LPOVERLAPPED_COMPLETION_ROUTINE;

// The module loader's file-system seam. Every operation works on its arguments only.
class PathAPI {
public:
    virtual ~PathAPI();
    virtual bool fileExists(const std::u16string& path);
    virtual bool directoryExists(const std::u16string& path);
    virtual bool isRegularFile(const std::u16string& path);
    virtual bool deleteFiles(const std::u16string& pattern, bool recursive);
    virtual bool createDirectories(const std::u16string& path);
    virtual bool removeDirectory(const std::u16string& folder);
    // Thin forwards to the Windows functions of the same names.
    virtual HANDLE createFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                              DWORD flags, HANDLE template_file);
    virtual BOOL moveFile(LPCWSTR from, LPCWSTR to);
    virtual BOOL deleteFile(LPCWSTR path);
    // Folder change notification: synchronous only (host/fs ReadDirectoryChangesW).
    virtual BOOL readDirectoryChanges(HANDLE folder, LPVOID buffer, DWORD length, BOOL subtree, DWORD filter,
                                      LPDWORD returned, LPOVERLAPPED overlapped,
                                      LPOVERLAPPED_COMPLETION_ROUTINE routine);
    virtual LPWSTR findFileName(LPCWSTR path);
    virtual DWORD getLongPathName(LPCWSTR short_path, LPWSTR long_path, DWORD length);
    virtual DWORD sleepEx(DWORD milliseconds, BOOL alertable);
    // File I/O is synchronous here, so nothing is ever pending: FALSE with ERROR_NOT_FOUND.
    virtual BOOL cancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
    virtual BOOL closeHandle(HANDLE handle);
    virtual HANDLE findFirstFile(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
    virtual BOOL findNextFile(HANDLE find, LPWIN32_FIND_DATAW data);
    virtual BOOL findClose(HANDLE find);
    virtual DWORD getLastError();
    // The file's bytes as text, one character per byte, in text mode: CR LF is read as
    // LF and a Ctrl-Z ends the text. The text becomes exactly what was read. False, the
    // text untouched, when the file cannot be opened or read.
    virtual bool readFile(const std::u16string& path, std::u16string& text);
    // Writes the text up to its first zero, then a line end, in text mode (LF as CR LF),
    // replacing the file's content. Characters above U+00FF have no one-byte form: the
    // call then fails before the file is touched. False too when the file cannot be
    // opened or not everything was written.
    virtual bool writeFile(const std::u16string& path, const std::u16string& text);
};

class DllAPI;

// An ordered list of folders in which a file name is looked for, first match wins. The
// name is looked for exactly as given.
class PathSearch {
public:
    explicit PathSearch(std::shared_ptr<PathAPI> path_api = {}, std::shared_ptr<DllAPI> dll_api = {});
    virtual ~PathSearch();

    virtual std::vector<std::u16string> getSearchPaths();
    virtual void addSearchPaths(const std::vector<std::u16string>& folders);
    virtual void addSearchPath(const char16_t* folder);
    virtual void addSearchPath(const std::u16string& folder);
    // The first folder F for which checkIfExists(F + "\" + name) holds, without one
    // trailing backslash; false (the output untouched) when none.
    virtual bool findFilePath(const std::u16string& name, std::u16string& folder);
    virtual bool checkIfExists(const std::u16string& path);

private:
    std::vector<std::u16string> folders_;
    std::shared_ptr<PathAPI> path_api_;
    std::shared_ptr<DllAPI> dll_api_;
};

}  // namespace Orvik
