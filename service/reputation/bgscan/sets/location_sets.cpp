/*
 * Finds scan candidates in running modules, program and desktop folders, start-up folders and Run
 * keys, and builds the ordered list of six populators. SetSources supplies the system lookups as
 * callables, and an absent one is tolerated. ProgramFiles and DesktopFiles gather root folders and
 * share scan_folders, whose on_file callback filters by file type and last access before offering
 * a path to the sink. Start-up items and running modules are offered without those filters.
 * Cancellation is polled through the sink as the walks go on.
 */
#include <climits>
#include <map>
#include <set>

#include "host/text/case.h"
#include "host/fs/fileapi.h"
#include "host/paths/shell.h"
#include "host/registry/registry.h"
#include "platform/core/logging.h"
#include "reputation/utils/qv_registry.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Utils/file_classification.h"
#include "service/Utils/process_modules.h"
#include "service/Utils/service_folders.h"
#include "service/Utils/special_folders_monitor.h"
#include "service/Utils/time_helpers.h"
#include "service/engine/service_helpers.h"
#include "service/reputation/bgscan/sets/history_readers.h"
#include "service/reputation/bgscan/sets/resolve.h"
#include "service/reputation/bgscan/sets/scan_sets.h"

namespace rvn {

namespace {

// The start-up folder itself is depth 0, so folders down to eight levels below it are listed. The
// limit also ends the recursion when a folder link points back to a parent.
constexpr int kMaxStartupDepth = 8;

const halvo::detail::setting_handle<int, int> kQuickScanDepth{u"quick_scan_depth", 8};
const halvo::detail::setting_handle<int, int> kQuickScanBreadth{u"quick_scan_breadth", 300};

constexpr const char16_t* kCurrentVersion = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

std::u16string join_roots(const std::vector<std::u16string>& roots) {
    std::u16string joined;
    for (const auto& r : roots) joined += r + u"; ";
    return joined;
}

// Looks at the last extension alone, ignoring case: A.DLL matches, setup.exe.bak does not.
bool exe_or_dll(std::u16string_view name) {
    const auto dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos) return false;
    const std::u16string_view ext = name.substr(dot + 1);
    return host::text::equals_ascii_nocase(ext, u"exe") || host::text::equals_ascii_nocase(ext, u"dll");
}

// Passed to on_file as an untyped pointer. It holds references, so the sink and the user string
// must live until enumerate_files returns.
struct WalkContext {
    ScanSetSink& sink;
    std::uint64_t threshold;
    const std::u16string& user;
    std::size_t offered = 0;
};

bool on_file(void* context, const char16_t* prefix, std::size_t prefix_length, const char16_t* name) {
    auto& ctx = *static_cast<WalkContext*>(context);
    // Returning false here stops the whole enumeration, while true just moves on to the next file,
    // also for files that were filtered out.
    if (ctx.sink.IsCancelled()) {
        HALVO_LOG(1, u"QuickScan Cancel requested. Stopping enumeration.");
        return false;
    }
    std::u16string_view folder(prefix, prefix_length);
    if (folder.substr(0, 4) == u"\\\\?\\") folder.remove_prefix(4);
    std::u16string path = std::u16string(folder) + name;
    // The name is tested first, so the image check is made just for files not called exe or dll;
    // this is how programs without an extension get in.
    if (!exe_or_dll(name) && !halvo::is_elf_image(path.c_str())) return true;
    auto access = experimental::Keelbase::detail::file_last_access_time(path);
    // Doubt favours scanning: a file whose access time is unreadable or zero is offered, and a
    // zero threshold admits any age. With a threshold of 1700000000, a last access at 1699999999
    // is dropped and one at 1700000000 is kept.
    if (!access.ok() || access.value == 0 || ctx.threshold == 0 ||
        filetime_to_unix(access.value) >= std::int64_t(ctx.threshold)) {
        // Found in a user's profile: that user's data.
        ctx.sink.add_item_to_set(path, ctx.user.empty() ? UserOfFolder(folder) : ctx.user);
        // Counts paths handed to the sink, whether or not its PE set keeps them.
        ++ctx.offered;
    }
    return true;
}

// Returning true keeps the enumeration going, so one unreadable folder does not cost the rest. The
// pattern is printed by its length, and name may be null.
bool on_error(void*, const char16_t* pattern, std::size_t length, const char16_t* name, DWORD error) {
    HALVO_LOG(3, u"Failed to enumerate '%.*s%s' with %lu", static_cast<int>(length), pattern, name ? name : u"", error);
    return true;
}

// Fills is_dir in step with the returned names, so entry i of both describes the same item. The
// caller passes an empty vector; a folder that cannot be opened gives no names.
std::vector<std::u16string> list_folder(const std::u16string& folder, std::vector<bool>* is_dir) {
    std::vector<std::u16string> names;
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((folder + u"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        // Leaves out . and .., which would send the recursive walk back into the same folder or
        // its parent. Other names that start with a dot are left out too.
        if (data.cFileName[0] == u'.') continue;
        names.emplace_back(data.cFileName);
        is_dir->push_back((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

// Ordered set of folders from a known folder for all users and one per user profile.
std::vector<std::u16string> known_folders(const SetSources& sources, const GUID& common, const GUID& per_user,
                                          const char16_t* common_line, const char16_t* user_line) {
    // The set keeps a folder once when the common lookup and several profiles return the same
    // text, and fixes a sorted order. The comparison is exact, so spellings that differ in case
    // remain separate.
    std::set<std::u16string> folders;
    std::u16string c = sources.common_folder ? sources.common_folder(common) : std::u16string();
    // common_line and user_line are format strings that each take one string argument.
    HALVO_LOG(1, common_line, c.c_str());
    if (!c.empty()) folders.insert(c);
    if (sources.users_folder) {
        for (auto& f : sources.users_folder(per_user)) {
            HALVO_LOG(1, user_line, f.c_str());
            if (!f.empty()) folders.insert(f);
        }
    }
    return {folders.begin(), folders.end()};
}

// The start-up entries: command line → the SID whose data it came
// from (empty: machine-wide), first reader wins.
class StartupEntries {
public:
    // The order of reads decides ownership. Machine-wide, default and current-user keys come first
    // with an empty user, so a command met there and again under a SID stays without a user. The
    // native HKEY_USERS subkeys come last, each recorded under its own name.
    StartupEntries() {
        static constexpr const char16_t* kRunKeys[] = {u"Run", u"RunOnce", u"RunServices", u"RunServicesOnce"};
        const std::u16string wow = u"Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\";
        const std::u16string native = u"Software\\Microsoft\\Windows\\CurrentVersion\\";
        for (auto k : kRunKeys) read(HKEY_LOCAL_MACHINE, wow + k, {});
        for (auto k : kRunKeys) read(HKEY_CURRENT_USER, wow + k, {});
        for (auto k : kRunKeys) read(HKEY_LOCAL_MACHINE, native + k, {});
        for (auto k : kRunKeys) read(HKEY_USERS, u"Default\\" + native + k, {});
        for (auto k : kRunKeys) read(HKEY_USERS, u".Default\\" + native + k, {});
        for (auto k : kRunKeys) read(HKEY_CURRENT_USER, native + k, {});
        HKEY users = nullptr;
        // A null subkey opens a fresh handle to HKEY_USERS, which is closed below. On failure the
        // entries read so far are kept.
        if (RegOpenKeyExW(HKEY_USERS, nullptr, 0, KEY_ENUMERATE_SUB_KEYS, &users) != ERROR_SUCCESS) return;
        for (DWORD i = 0;; ++i) {
            char16_t name[256];
            // Set anew in each round because the call overwrites it with the length of the name it
            // found. Key names have at most 255 characters, so 256 leaves room for the terminator.
            DWORD length = 256;
            LSTATUS r = RegEnumKeyExW(users, i, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (r == ERROR_NO_MORE_ITEMS) break;
            if (r != ERROR_SUCCESS) continue;
            std::u16string user(name, length);
            for (auto k : kRunKeys) read(HKEY_USERS, user + u"\\" + native + k, user);
        }
        RegCloseKey(users);
    }
    const std::map<std::u16string, std::u16string>& entries() const { return entries_; }

private:
    void read(HKEY root, const std::u16string& sub, const std::u16string& user) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return;
        DWORD longest_name = 0, longest_data = 0;
        RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longest_name,
                         &longest_data, nullptr, nullptr);
        // The reported longest name excludes its terminator, hence the extra unit. The data buffer
        // gets two spare bytes that are not offered to the registry call, so it always ends in a
        // zero unit.
        std::vector<char16_t> name(std::size_t(longest_name) + 1);
        std::vector<std::uint8_t> data(std::size_t(longest_data) + 2);
        for (DWORD i = 0;; ++i) {
            DWORD name_length = static_cast<DWORD>(name.size()), type = 0,
                  data_size = static_cast<DWORD>(data.size() - 2);
            LSTATUS r = RegEnumValueW(key, i, name.data(), &name_length, nullptr, &type, data.data(), &data_size);
            if (r == ERROR_NO_MORE_ITEMS) break;
            // A value that grew after the sizes were asked fails with ERROR_MORE_DATA and is
            // passed over, as are values that are not strings.
            if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;
            // The length comes from the stored size, since registry strings may lack a terminator
            // or carry several; trailing zeros are removed next. The division drops an odd last
            // byte.
            std::u16string command(reinterpret_cast<const char16_t*>(data.data()), data_size / 2);
            while (!command.empty() && command.back() == u'\0') command.pop_back();
            // Expanded for the user whose key this is, not the service.
            if (type == REG_EXPAND_SZ) {
                ExpandEnvironment(command, user);
                if (command.empty()) continue;
            }
            // One entry per command whatever its case; the command keeps its own case,
            // which names the file on this system's file systems.
            std::u16string folded = command;
            for (auto& ch : folded) ch = host::text::ascii_lower(ch);
            // If C:\Opt\Run.exe was read from the machine key and c:\opt\run.exe turns up under a
            // SID, the folded text is already in seen_, so the first spelling and its empty user
            // stay.
            if (seen_.insert(folded).second) entries_.emplace(command, user);
        }
        RegCloseKey(key);
    }
    std::set<std::u16string> seen_;
    std::map<std::u16string, std::u16string> entries_;
};

}  // namespace

// Binds the lookups to the real system. A test or another host can pass its own callables instead,
// or leave some unset.
SetSources default_set_sources() {
    SetSources s;
    s.for_each_module = [](const std::function<bool(const std::u16string&)>& fn) {
        return halvo::for_each_process_module(fn);
    };
    s.common_folder = [](const GUID& id) { return halvo::get_shell_folder(id).value; };
    s.users_folder = [](const GUID& id) {
        std::vector<std::u16string> out;
        for (auto& [folder_id, path] : halvo::get_users_special_folders({id})) out.push_back(path);
        return out;
    };
    s.walk_limits = [] {
        // The settings are fetched on each call, so a changed limit applies from the next folder
        // scan. The pair is depth first, then breadth.
        auto fetcher = halvo::make_kol_settings_fetcher();
        return std::pair<int, int>(kQuickScanDepth.read_from(fetcher.get()), kQuickScanBreadth.read_from(fetcher.get()));
    };
    return s;
}

void PEFilesInFolder::scan_folders(const std::vector<std::u16string>& roots, ScanSetSink& sink) {
    std::u16string joined = join_roots(roots);
    HALVO_LOG(3, u"Enumerating files rooted at '%s'", joined.c_str());
    // The fallback repeats the 8 and 300 given with the two settings above, so the numbers should
    // change together.
    auto [depth, breadth] = sources_.walk_limits ? sources_.walk_limits() : std::pair<int, int>(8, 300);
    // Breadth goes before depth here, the reverse of the pair. INT_MAX leaves the total number of
    // files practically unlimited.
    experimental::Keelbase::detail::enumerate_limits limits{breadth, depth, INT_MAX, 2000, 1};
    // The user is the one current when the walk starts; if it is empty, on_file derives the user
    // from each file's folder.
    WalkContext ctx{sink, age_threshold_, current_user()};
    auto outcome = experimental::Keelbase::detail::enumerate_files(roots, limits, on_file, &ctx, on_error, nullptr);
    // The outcome is just logged. Files met before a limit was reached have already gone to the
    // sink, and the callers still report success unless the scan was cancelled.
    if (outcome == experimental::Keelbase::detail::kEnumerateStopped)
        HALVO_LOG(3, u"Enumeration canceled");
    else if (outcome == experimental::Keelbase::detail::kEnumerateDepthLimit)
        HALVO_LOG(2, u"Enumeration exceeded maximum depth %d", depth);
    else if (outcome == experimental::Keelbase::detail::kEnumerateFileLimit)
        HALVO_LOG(2, u"Enumeration exceeded maximum total %d", INT_MAX);
    HALVO_LOG(3, u"Added %zu files rooted at '%s'", ctx.offered, joined.c_str());
}

bool RunningProcesses::populate(ScanSetSink& sink) {
    HALVO_LOG(3, u"Populating running processes...");
    if (!sources_.for_each_module) return false;
    auto ec = sources_.for_each_module([&](const std::u16string& path) {
        sink.add_item_to_set(path, {});
        // Checked after each module, so the path in hand is still added when cancellation arrives.
        // The result of populate follows the error code of the enumeration, not the cancel flag.
        return !sink.IsCancelled();
    });
    return !ec;
}

bool ProgramFiles::populate(ScanSetSink& sink) {
    HALVO_LOG(3, u"Enumerating program files...");
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersion, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return false;
    // Two values may name the same folder, and the set makes sure it is walked once.
    std::set<std::u16string> roots;
    Rvn::CQvRegValue value;
    for (auto name : {u"CommonFilesDir", u"CommonFilesDir (x86)", u"ProgramFilesDir", u"ProgramFilesDir (x86)"}) {
        // A missing value gives null and is passed over. The text is copied into the set before
        // value is reused for the next name.
        if (const char16_t* text = value.query_or_null(key, name)) roots.insert(text);
    }
    RegCloseKey(key);
    scan_folders({roots.begin(), roots.end()}, sink);
    HALVO_LOG(3, u"Finished enumerating program files");
    return !sink.IsCancelled();
}

bool DesktopFiles::populate(ScanSetSink& sink) {
    HALVO_LOG(3, u"Enumerating desktop items...");
    HALVO_LOG(3, u"Enumerating Desktop folders for calling pid %lu", calling_pid_);
    // The process id serves just the log line here; the folders come from the common desktop and
    // the users' desktops.
    auto folders = known_folders(sources_, FOLDERID_PublicDesktop, FOLDERID_Desktop, u"FOLDERID_PublicDesktop = '%s'",
                                 u"FOLDERID_Desktop = '%s'");
    HALVO_LOG(3, u"Finished enumerating Desktop folders");
    scan_folders(folders, sink);
    HALVO_LOG(3, u"Finished enumerating desktop items.");
    return !sink.IsCancelled();
}

void InvokedOnStartup::walk(const std::u16string& folder, int depth, ScanSetSink& sink) {
    if (depth > kMaxStartupDepth) return;
    std::vector<bool> is_dir;
    auto names = list_folder(folder, &is_dir);
    // Cancellation is checked before each entry at every depth, so nested calls unwind quickly. A
    // file is credited to the user whose folder holds it.
    for (std::size_t i = 0; i < names.size() && !sink.IsCancelled(); ++i) {
        std::u16string path = folder + u"\\" + names[i];
        if (is_dir[i])
            walk(path, depth + 1, sink);
        else
            sink.add_item_to_set(path, UserOfFolder(folder));
    }
}

bool InvokedOnStartup::populate(ScanSetSink& sink) {
    HALVO_LOG(3, u"Enumerating Startup folders for calling pid %lu", calling_pid_);
    auto folders = known_folders(sources_, FOLDERID_CommonStartup, FOLDERID_Startup, u"FOLDERID_CommonStartup = '%s'",
                                 u"FOLDERID_Startup = '%s'");
    HALVO_LOG(3, u"Finished enumerating Startup folders");
    for (const auto& folder : folders) {
        if (sink.IsCancelled()) break;
        walk(folder, 0, sink);
    }
    // The constructor reads the Run keys in full before the first command is offered. Iteration
    // then follows the order of the command text, not the order of reading.
    StartupEntries entries;
    for (const auto& [command, user] : entries.entries()) {
        if (sink.IsCancelled()) break;
        // Set before the command line is turned into a program path, so that lookups relying on
        // the current user see the owner of the entry.
        set_current_user(user);
        sink.add_item_to_set(program_of_command_line(command), user);
    }
    set_current_user({});
    return !sink.IsCancelled();
}

// The order is a contract with kSetBits in scan_set.cpp, which pairs bits with positions: running
// processes answer to 0x01, start-up items to 0x08 and desktop files to 0x40. Inserting or moving
// a set shifts the meaning of the mask. Running processes and start-up items take no age
// threshold.
std::vector<std::unique_ptr<ScanSetPopulator>> make_scan_set_populators(const SetSources& sources,
                                                                        std::uint32_t calling_pid,
                                                                        std::uint64_t age_threshold) {
    std::vector<std::unique_ptr<ScanSetPopulator>> sets;
    sets.push_back(std::make_unique<RunningProcesses>(sources));
    sets.push_back(std::make_unique<AppHistoryInStartMenu>(age_threshold));
    sets.push_back(std::make_unique<DocumentHistory>(age_threshold));
    sets.push_back(std::make_unique<InvokedOnStartup>(sources, calling_pid));
    sets.push_back(std::make_unique<ProgramFiles>(sources, age_threshold));
    sets.push_back(std::make_unique<DesktopFiles>(sources, calling_pid, age_threshold));
    return sets;
}

// Supplies defaults for two of the values ProgramFiles reads, so that it has roots to walk. It
// needs write access to the machine key and returns silently without it.
void ensure_program_folder_values() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersion, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    static constexpr std::pair<const char16_t*, std::u16string_view> kValues[] = {
        {u"ProgramFilesDir", u"C:\\opt"}, {u"CommonFilesDir", u"C:\\usr\\local"}};
    for (auto [name, text] : kValues) {
        // A query without buffers tests just for existence; a value already present is left as it
        // is.
        if (RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) continue;
        std::u16string data(text);
        // The size is in bytes and includes the terminator: C:\opt has 6 characters, so (6 + 1) *
        // 2 = 14.
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * 2));
    }
    RegCloseKey(key);
}

}  // namespace rvn
