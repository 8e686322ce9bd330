/*
 * Tests, creates and deletes files and folder trees, reads and writes small text files, and looks
 * a file name up in a list of folders. The free functions do the work; PathAPI wraps them and the
 * Windows calls in virtual methods, so that PathSearch and other users can be given a substitute.
 * Deleting a tree is a mutual recursion: remove_directory_tree empties a folder through
 * delete_files, which calls it back for each subfolder. Creating a tree first makes the path
 * absolute, then builds it from the parents down.
 */
#include "platform/core/fs_utils.h"

#include <new>

#include "host/com/com.h"
#include "host/com/oleauto.h"
#include "host/fs/dir.h"
#include "host/fs/fileapi.h"
#include "host/fs/stat.h"
#include "host/path/pathapi.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "platform/core/logging.h"
#include "platform/core/shared_format.h"
#include "platform/core/wrappers.h"

namespace {

bool empty_text(LPCWSTR s) { return !s || !*s; }
bool is_dot_name(std::u16string_view s) { return s == u"." || s == u".."; }

// The PathSearch lines go through the logging call under the source name "PathSearch".
template <class... Args>
void search_log(DWORD level, const char16_t* function, int line, const char16_t* format, const Args&... args) {
    // The level is tested first, so a line nobody wants is never formatted.
    if (ETWLogging::is_enabled(level)) ETWLogging::log(level, u"PathSearch", function, line, format, args...);
}

}  // namespace

namespace Keelbase {

bool file_exists(LPCWSTR path) {
    if (empty_text(path)) return false;
    DWORD a = GetFileAttributesW(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool directory_exists(LPCWSTR path) {
    if (empty_text(path)) return false;
    DWORD a = GetFileAttributesW(path);
    // INVALID_FILE_ATTRIBUTES has all bits set, the folder bit included, so without the first test
    // a missing path would pass as a folder.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_regular_file(LPCWSTR path) {
    if (empty_text(path)) return false;
    std::error_code ec;
    host::LinuxPath p = host::fs::to_linux(host::WinPath(path), ec);
    host::fs::Stat st;
    // The order matters: the status is asked for only when the path could be converted, and st is
    // looked at only when that call succeeded.
    return !ec && host::fs::stat_path(p, true, st, ec) && st.is_regular();
}

bool split_path(std::u16string_view path, std::u16string& folder, bool keep, std::u16string& name) {
    std::size_t i = path.rfind(u'\\');
    if (path.empty() || i == std::u16string_view::npos) return false;
    // With `keep` the backslash goes into both parts, so joining them again would double it.
    // `path` must not view the text of `folder`, which is overwritten before the name is cut out.
    if (keep) {
        folder = path.substr(0, i + 1);
        name = path.substr(i);
    } else {
        folder = path.substr(0, i);
        name = path.substr(i + 1);
    }
    return true;
}

bool delete_files(LPCWSTR pattern, bool recursive) {
    if (empty_text(pattern)) return false;
    std::u16string_view p(pattern);
    if (is_dot_name(p)) return false;
    std::size_t last = p.rfind(u'\\');
    if (last == std::u16string_view::npos || last + 1 == p.size()) return false;
    // The search reports bare names, so the folder part is kept with its backslash to build full
    // paths: "D:\logs\*.log" gives "D:\logs\", and a match "a.log" becomes "D:\logs\a.log".
    std::u16string folder(p.substr(0, last + 1));

    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool result = true;
    do {
        std::u16string name(data.cFileName);
        std::u16string path = folder + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // `continue` in a do-while goes to the loop's condition, so the search still moves on
            // to the next entry. A folder passed over because `recursive` is off does not count as
            // a failure.
            if (is_dot_name(name) || !recursive) continue;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                // A mount point or linked folder: what lies behind it is not this tree's.
                result = false;
                continue;
            }
            if (!remove_directory_tree(path.c_str())) result = false;
        } else {
            // A link is a file entry here: removing it leaves its target alone.
            SetFileAttributesW(path.c_str(), data.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
            // DeleteFileW refuses read-only files, which is why the attribute is cleared just
            // before. One failure is remembered and the loop goes on with the other entries.
            if (!DeleteFileW(path.c_str())) result = false;
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return result;
}

bool remove_directory_tree(LPCWSTR folder) {
    // A link is never a folder here, so a link given as the tree is refused.
    if (empty_text(folder) || is_dot_name(folder) || !directory_exists(folder)) return false;
    std::u16string pattern = halvo::shared::format(u"%s\\*.*", folder);
    // delete_files is also false when nothing matches; an empty folder gets past this because the
    // search still reports "." and "..", which are skipped. On failure the folder itself has not
    // been touched yet.
    if (!delete_files(pattern.c_str(), true)) return false;
    DWORD attributes = GetFileAttributesW(folder);
    // RemoveDirectoryW refuses a folder marked read-only. The attribute is cleared only now, once
    // the folder is known to be empty.
    if (attributes != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(folder, attributes & ~FILE_ATTRIBUTE_READONLY);
    return RemoveDirectoryW(folder) != FALSE;
}

bool create_directory_tree(LPCWSTR path, DWORD* error) {
    DWORD local = 0;
    // Gives the code below one place to write to, whether or not the caller wants the error.
    DWORD& e = error ? *error : local;
    if (empty_text(path)) {
        e = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (directory_exists(path)) {
        e = ERROR_ALREADY_EXISTS;
        return true;
    }
    std::u16string_view p(path);
    std::u16string current = current_directory();
    std::u16string drive = current.substr(0, 2);
    std::u16string absolute;
    // The "\\?\" form is tested first because it too starts with a backslash and would otherwise
    // get the drive put in front. With "D:\work" as the current folder, "logs" becomes
    // "D:\work\logs", "\logs\a" becomes "D:\logs\a", and "E:\a" stays as it is.
    if (p.starts_with(u"\\\\?\\"))
        absolute = p;
    else if (p.find(u'\\') == std::u16string_view::npos)
        absolute = halvo::shared::format(u"%s\\%s", current, p);
    else if (p.front() == u'\\')
        absolute = halvo::shared::format(u"%s%s", drive, p);
    else if (p.size() >= 2 && p[1] == u':')
        absolute = p;
    else
        absolute = halvo::shared::format(u"%s\\%s", current, p);  // relative: under the current folder
    e = create_directory_chain(absolute);
    return e == 0;
}

DWORD create_directory_chain(const std::u16string& path) {
    if (directory_exists(path.c_str())) return 0;
    constexpr std::u16string_view kLong = u"\\\\?\\";
    bool long_form = std::u16string_view(path).starts_with(kLong);
    std::u16string_view work = path;
    // The prefix has backslashes of its own; left in, they would be taken for folder separators
    // and the recursion would try to create pieces of the prefix.
    if (long_form) work.remove_prefix(kLong.size());
    std::size_t first = work.find(u'\\');
    if (first == std::u16string_view::npos) return 0;
    std::size_t last = work.rfind(u'\\');
    // More than one backslash means there is a parent to make first. For "D:\a\b" the call
    // recurses with "D:\a", whose single backslash ends the recursion; "D:\a" is created there,
    // then "D:\a\b" here.
    if (first != last) {
        std::u16string parent = (long_form ? std::u16string(kLong) : std::u16string()) + std::u16string(work.substr(0, last));
        if (DWORD e = create_directory_chain(parent)) return e;
    }
    if (CreateDirectoryW(path.c_str(), nullptr)) return 0;
    DWORD e = GetLastError();
    // A trailing backslash ends up here: for "D:\a\b\" the parent "D:\a\b" has just been created,
    // so creating the path itself reports that it exists.
    return e == ERROR_ALREADY_EXISTS ? 0 : e;
}

std::u16string current_directory() {
    std::u16string buffer(MAX_PATH, u'\0');
    for (;;) {
        DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (n == 0) return {};
        // On success the length comes without the NUL, so it is below the buffer size; otherwise
        // it is the size needed. A folder of 300 characters answers 301 to the first 260, and the
        // second round returns 300. It is a loop because the current folder may change between two
        // calls.
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        buffer.assign(n, u'\0');  // the size asked for, with its NUL
    }
}

std::u16string guid_to_string(const GUID& guid) {
    LPOLESTR text = nullptr;
    if (FAILED(StringFromCLSID(guid, &text)) || !text) return {};
    std::u16string out(text);
    CoTaskMemFree(text);
    return out;
}

}  // namespace Keelbase

namespace Orvik {

PathAPI::~PathAPI() = default;

bool PathAPI::fileExists(const std::u16string& path) { return Keelbase::file_exists(path.c_str()); }
bool PathAPI::directoryExists(const std::u16string& path) { return Keelbase::directory_exists(path.c_str()); }
bool PathAPI::isRegularFile(const std::u16string& path) { return Keelbase::is_regular_file(path.c_str()); }
bool PathAPI::deleteFiles(const std::u16string& pattern, bool recursive) {
    return Keelbase::delete_files(pattern.c_str(), recursive);
}
// The error code is dropped here; a folder that was there already still gives true.
bool PathAPI::createDirectories(const std::u16string& path) { return Keelbase::create_directory_tree(path.c_str()); }
bool PathAPI::removeDirectory(const std::u16string& folder) { return Keelbase::remove_directory_tree(folder.c_str()); }

HANDLE PathAPI::createFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                           DWORD flags, HANDLE template_file) {
    return CreateFileW(name, access, share, sa, disposition, flags, template_file);
}
BOOL PathAPI::moveFile(LPCWSTR from, LPCWSTR to) { return MoveFileW(from, to); }
BOOL PathAPI::deleteFile(LPCWSTR path) { return DeleteFileW(path); }
BOOL PathAPI::readDirectoryChanges(HANDLE folder, LPVOID buffer, DWORD length, BOOL subtree, DWORD filter,
                                   LPDWORD returned, LPOVERLAPPED overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    return ReadDirectoryChangesW(folder, buffer, length, subtree, filter, returned, overlapped, routine);
}
LPWSTR PathAPI::findFileName(LPCWSTR path) { return PathFindFileNameW(path); }
DWORD PathAPI::getLongPathName(LPCWSTR short_path, LPWSTR long_path, DWORD length) {
    return GetLongPathNameW(short_path, long_path, length);
}
DWORD PathAPI::sleepEx(DWORD milliseconds, BOOL alertable) { return SleepEx(milliseconds, alertable); }
BOOL PathAPI::cancelIoEx(HANDLE file, LPOVERLAPPED overlapped) { return CancelIoEx(file, overlapped); }
BOOL PathAPI::closeHandle(HANDLE handle) { return CloseHandle(handle); }
HANDLE PathAPI::findFirstFile(LPCWSTR pattern, LPWIN32_FIND_DATAW data) { return FindFirstFileW(pattern, data); }
BOOL PathAPI::findNextFile(HANDLE find, LPWIN32_FIND_DATAW data) { return FindNextFileW(find, data); }
BOOL PathAPI::findClose(HANDLE find) { return FindClose(find); }
// Has to be asked straight after the call that failed, since a later Windows call on the same
// thread may replace the code.
DWORD PathAPI::getLastError() { return GetLastError(); }

bool PathAPI::readFile(const std::u16string& path, std::u16string& text) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // Closes the file on each way out from here, exceptions included.
    host::sync::UniqueHandle owner(file);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart < 0) return false;
    try {
        std::u16string out;
        out.reserve(static_cast<std::size_t>(size.QuadPart));
        // The size at opening bounds the read, so what is appended meanwhile is left out. If the
        // file shrinks, the loop ends at a read of 0 bytes and the text so far counts as success.
        std::uint64_t left = static_cast<std::uint64_t>(size.QuadPart);
        BYTE buffer[65536];
        bool cr = false;  // a CR waiting to see whether LF follows
        bool end = false;
        while (left > 0 && !end) {
            DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(left, sizeof(buffer)));
            DWORD got = 0;
            if (!ReadFile(file, buffer, want, &got, nullptr)) return false;
            if (got == 0) break;
            left -= got;
            for (DWORD i = 0; i < got; ++i) {
                BYTE b = buffer[i];
                if (b == 0x1A) {  // Ctrl-Z: end of a text file
                    end = true;
                    break;
                }
                // A CR is held back one byte, which also works when the LF is in the next buffer.
                // CR LF gives LF; CR x gives both characters; CR CR LF gives CR LF, since the
                // second CR releases the first.
                if (cr && b != '\n') out += u'\r';
                cr = b == '\r';
                if (!cr) out += static_cast<char16_t>(b);
            }
        }
        // A CR that was the last byte, or stood just before Ctrl-Z, is still waiting here.
        if (cr) out += u'\r';
        // Assigned only at the end, so a read that fails halfway leaves the caller's text as it
        // was.
        text = std::move(out);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool PathAPI::writeFile(const std::u16string& path, const std::u16string& text) {
    std::u16string_view content(text.c_str());  // up to the first zero
    std::string bytes;
    bytes.reserve(content.size() + content.size() / 16 + 2);
    for (char16_t c : content) {
        if (c > 0xFF) return false;  // no one-byte form: nothing is written
        // Each LF gets a CR, even one that already has it: "a\nb" is written as a CR LF b CR LF,
        // while CR LF in the text becomes CR CR LF. Because of the line end added below, readFile
        // returns "a\n" for a written "a".
        if (c == u'\n') bytes += '\r';
        bytes += static_cast<char>(c);
    }
    bytes += "\r\n";
    // CREATE_ALWAYS empties an existing file, so the whole text is converted before this point. If
    // a write fails later, the old content is already gone.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    host::sync::UniqueHandle owner(file);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Pieces of at most 1 MiB keep the count within a DWORD whatever the text's length.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        DWORD written = 0;
        // A write that succeeds with 0 bytes would repeat forever, so it counts as a failure.
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

PathSearch::PathSearch(std::shared_ptr<PathAPI> path_api, std::shared_ptr<DllAPI> dll_api)
    : path_api_(path_api ? std::move(path_api) : std::make_shared<PathAPI>()),
      dll_api_(dll_api ? std::move(dll_api) : std::make_shared<DllAPI>()) {}

PathSearch::~PathSearch() = default;

std::vector<std::u16string> PathSearch::getSearchPaths() { return folders_; }

void PathSearch::addSearchPaths(const std::vector<std::u16string>& folders) {
    // Folders are appended unchecked and duplicates stay; their order is the order of the search.
    folders_.insert(folders_.end(), folders.begin(), folders.end());
}

// A null folder is stored as an empty text, which findFilePath turns into "\" plus the name.
void PathSearch::addSearchPath(const char16_t* folder) { folders_.emplace_back(folder ? folder : u""); }

void PathSearch::addSearchPath(const std::u16string& folder) { folders_.push_back(folder); }

bool PathSearch::findFilePath(const std::u16string& name, std::u16string& folder) {
    constexpr const char16_t* kFunction = u"Orvik::PathSearch::findFilePath";
    search_log(1, kFunction, __LINE__, u"Entering findFilePath for file %ls", name);
    for (const std::u16string& f : folders_) {
        // The name is joined with a backslash even if the folder ends in one. Going through the
        // virtual checkIfExists lets a derived class change what counts as found.
        if (!checkIfExists(f + u"\\" + name)) continue;
        folder = f;
        if (!folder.empty() && folder.back() == u'\\') folder.pop_back();
        search_log(1, kFunction, __LINE__, u"File found at path %ls. Returning success.", folder);
        return true;
    }
    search_log(2, kFunction, __LINE__, u"File not found.");
    return false;
}

bool PathSearch::checkIfExists(const std::u16string& path) {
    constexpr const char16_t* kFunction = u"Orvik::PathSearch::checkIfExists";
    search_log(1, kFunction, __LINE__, u"Entering checkIfExists for %ls", path);
    if (path_api_->fileExists(path)) {
        search_log(1, kFunction, __LINE__, u"File exists");
        return true;
    }
    search_log(2, kFunction, __LINE__, u"File does not exist.");
    return false;
}

}  // namespace Orvik
