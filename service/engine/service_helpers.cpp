/*
 * Finds the service's folders, compares text without regard to case and walks folder trees. Most
 * of the code is the walk: a growing vector of search patterns serves as its queue, each listed
 * folder appends its subfolders at the end, and files go straight to the caller's callback.
 * Control returns to the caller with an outcome code when the queue runs out, a callback refuses
 * or a limit is met.
 */
#include "service/engine/service_helpers.h"

#include "host/fs/dir.h"
#include "host/fs/fileapi.h"
#include "host/paths/shell.h"
#include "host/text/case.h"
#include "host/win/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/service_folders.h"

namespace halvo {

result<std::u16string> get_install_folder() {
    std::u16string folder;
    if (!shared::GetInstallDirectory(folder))
        return make_error_result<std::u16string>(std::make_error_code(std::errc::no_such_file_or_directory));
    return make_success_result(std::move(folder));
}

result<std::u16string> get_product_data_folder() {
    auto r = get_shell_folder(FOLDERID_ProgramData);
    if (!r.ok()) return make_error_result<std::u16string>(r.code);
    return make_success_result(r.value + u"\\Tarvex\\VyrAV");
}

}  // namespace halvo

namespace halvo::shared {

// Two null pointers are equal, while one null equals a string only when n is 0. "ab" and "ABC" are
// equal for n = 2, but for n = 3 the terminator at index 2 meets 'C' and the answer is false.
bool equal_ignore_case_n(const char16_t* a, const char16_t* b, std::size_t n) {
    if (a == b) return true;
    if (!a || !b) return n == 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) {
            if (a[i] == 0) return true;
            continue;
        }
        if (a[i] == 0 || b[i] == 0) return false;
        if (host::text::to_upper(a[i]) != host::text::to_upper(b[i])) return false;
    }
    return true;
}

}  // namespace halvo::shared

namespace experimental::Keelbase::detail {

namespace {
constexpr DWORD kRecallMask = FILE_ATTRIBUTE_RECALL_ON_OPEN | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;

// True for "", "." and "..", but not for "..." or ".git". Queueing "." would list the same folder
// again, and ".." would climb out of the root.
bool dot_or_empty(const char16_t* name) {
    return !name[0] || (name[0] == u'.' && (!name[1] || (name[1] == u'.' && !name[2])));
}
}  // namespace

std::uint8_t enumerate_files(const std::vector<std::u16string>& roots, const enumerate_limits& limits,
                             enumerate_file_callback on_file, void* file_context, enumerate_error_callback on_error,
                             void* error_context) {
    std::vector<std::u16string> queue;
    if (limits.initial_capacity > 0) queue.reserve(static_cast<std::size_t>(limits.initial_capacity));
    for (const auto& root : roots) queue.push_back(u"\\\\?\\" + root + u"\\*");

    std::int64_t total = 0;
    std::int32_t depth = 0;
    std::size_t depth_end = 1;
    for (std::size_t pos = 0; pos < queue.size(); ++pos) {
        if (pos == depth_end) {
            // With one root holding two subfolders, position 1 starts depth 1 and depth_end
            // becomes 3, the queue's size once the root is fully listed.
            ++depth;
            depth_end = queue.size();
            if (depth > limits.max_depth) return kEnumerateDepthLimit;
        }
        // Copy: the queue grows while this folder is listed.
        const std::u16string pattern = queue[pos];
        // Dropping only the '*' keeps the backslash, so a name can be appended directly.
        const std::u16string prefix = pattern.substr(0, pattern.size() - 1);
        WIN32_FIND_DATAW data{};
        HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                       FIND_FIRST_EX_LARGE_FETCH);
        if (find == INVALID_HANDLE_VALUE) {
            if (!on_error || !on_error(error_context, pattern.c_str(), pattern.size(), u"", GetLastError()))
                return kEnumerateStopped;
            continue;
        }
        std::int32_t in_folder = 0;
        bool stop = false;
        for (;;) {
            const char16_t* name = data.cFileName;
            if (!dot_or_empty(name)) {
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    queue.push_back(prefix + name + u"\\*");
                } else if (data.dwFileAttributes & kRecallMask) {
                    // Reading such a file could make its provider fetch the content. It is passed
                    // over without counting towards the folder's limit.
                    KOL_LOG(3, u"Detected partially/non-hydrated file '%s'. Skipping scan", name);
                } else {
                    if (in_folder >= limits.files_per_folder) break;  // the rest of this folder is not looked at
                    ++in_folder;
                    if (!on_file || !on_file(file_context, prefix.c_str(), prefix.size(), name)) {
                        stop = true;
                        break;
                    }
                }
            }
            bool next = false, end = false;
            for (int failures = 0; !next && !end; ++failures) {
                if (FindNextFileW(find, &data)) {
                    next = true;
                    break;
                }
                const DWORD error = GetLastError();
                // A callback that keeps answering "go on" to a failing listing still ends it.
                end = error == ERROR_NO_MORE_FILES || failures >= 16 || !on_error ||
                      !on_error(error_context, pattern.c_str(), pattern.size(), data.cFileName, error);
            }
            if (end) break;
        }
        // Both ways out of the loop come through here, so the handle is closed before any return.
        FindClose(find);
        if (stop) return kEnumerateStopped;
        total += in_folder;
        // Tested between folders, so the total can overshoot: with max_files 10 and folders of 8
        // files, the walk ends after the second with 16.
        if (total >= limits.max_files) return kEnumerateFileLimit;
    }
    return kEnumerateDone;
}

}  // namespace experimental::Keelbase::detail
