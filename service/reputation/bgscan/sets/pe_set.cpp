#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "host/text/case.h"
#include "host/fs/fileapi.h"
#include "host/fs/fileio.h"
#include "host/fs/open.h"
#include "host/os/system.h"
#include "host/path/drives.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "platform/core/logging.h"
#include "reputation/utils/read_ahead_file.h"
#include "reputation/utils/pe_file.h"
#include "service/reputation/bgscan/sets/resolve.h"
#include "service/reputation/bgscan/sets/scan_sets.h"

namespace rvn {

namespace {

constexpr int kMaxImportDepth = 8;

#if defined(__x86_64__)
constexpr const char* kTriple = "x86_64-linux-gnu";
#elif defined(__aarch64__)
constexpr const char* kTriple = "aarch64-linux-gnu";
#else
constexpr const char* kTriple = "";
#endif

std::u16string windows_of(const std::string& linux_path) {
    std::error_code ec;
    auto w = host::path::to_windows(host::LinuxPath(linux_path), ec);
    return ec ? std::u16string() : w.str();
}

// Folders whose DLLs are never added as siblings: the system's own, built once.
const std::set<std::u16string>& system_folders() {
    static const std::set<std::u16string> folders = [] {
        std::set<std::u16string> s;
        auto root = host::os::environment_variable(u"SystemRoot").value_or(std::u16string());
        if (!root.empty()) {
            s.insert(root);
            s.insert(root + u"\\System32");
            s.insert(root + u"\\SysWOW64");
        }
        for (std::string dir : {"/usr/bin", "/usr/sbin", "/usr/lib", "/lib"}) {
            for (const std::string& d : {dir, dir + "/" + kTriple}) {
                auto w = windows_of(d);
                if (!w.empty()) s.insert(w);
            }
        }
        return s;
    }();
    return folders;
}

// A shared object's name: "lib.so" or "lib.so.<version>".
bool shared_object_name(std::u16string_view name) {
    auto so = name.find(u".so");
    return so != std::u16string_view::npos && (so + 3 == name.size() || name[so + 3] == u'.');
}

// An import name from the file is joined to a folder: it must stay a plain name there.
bool plain_module_name(const std::u16string& name) {
    if (name.empty() || name == u"." || name.find(u"..") != std::u16string::npos) return false;
    return name.find_first_of(u"\\/:") == std::u16string::npos;
}

template <class T>
bool insert_shared(ScanDedup& dedup, std::set<T>& set, const T& item) {
    std::lock_guard g(dedup.lock);
    return set.insert(item).second;
}

enum class Found { file, missing, unscannable };

// Rewrites `path` to the file's own path, resolved by the kernel (the provider opens no
// path with a link in it), and gives the file's identity. Opened with the rights of the
// scan's thread: a user's follows that user's links and reaches what the user may; the
// service's follows no link in any folder, since users plant them. A path that names
// nothing is left as it is; a folder, a device, a link to nothing or a link in the way
// is not scannable.
Found resolve_file(std::u16string& path, FileKey& key) {
    std::error_code ec;
    const host::LinuxPath linux_path = host::path::to_linux(host::WinPath(path), ec);
    if (ec) return Found::unscannable;
    host::fs::UniqueFd fd = host::fs::open_user_path(linux_path, O_PATH, 0, ec);
    if (!fd) {
        const auto e = static_cast<DWORD>(ec.value());
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return Found::unscannable;
        // A link to nothing is no file to scan either.
        if (host::fs::open_user_path(linux_path, O_PATH | O_NOFOLLOW, 0, ec)) return Found::unscannable;
        return Found::missing;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Found::unscannable;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size() || target[0] != '/') return Found::unscannable;
    target.resize(static_cast<std::size_t>(n));
    std::u16string own = windows_of(target);
    if (own.empty()) return Found::unscannable;
    path = std::move(own);
    key = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return Found::file;
}

}  // namespace

void PeSet::Add(std::u16string path, PeKind kind, const std::u16string& user) {
    if (!ResolveScannable(path, true, 0, user)) return;
    FileKey key;
    switch (resolve_file(path, key)) {
        case Found::file:
            if (!insert_shared(*shared_, shared_->accepted_files, key)) return;
            break;
        case Found::missing:
            if (!insert_shared(*shared_, shared_->accepted_missing, path)) return;
            break;
        case Found::unscannable:
            return;
    }
    if (kind == PeKind::direct) {
        AddSiblingPes(path);
        AddImportedPes(path, 0);
    }
    paths_.push_back(path);
}

void PeSet::AddSiblingPes(const std::u16string& path) {
    auto slash = path.rfind(u'\\');
    if (slash == std::u16string::npos || slash < 3) return;
    std::u16string folder = path.substr(0, slash);
    if (system_folders().count(folder)) return;
    if (!insert_shared(*shared_, shared_->sibling_folders, folder)) return;
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((folder + u"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (e != ERROR_NO_MORE_FILES)
            HALVO_LOG(4, u"Failed to iterator over folder '%s', error=%u", folder.c_str(), e);
        return;
    }
    std::vector<std::u16string> names;
    do {
        std::u16string_view name = data.cFileName;
        if (name.empty() || name[0] == u'.' || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        auto dot = name.rfind(u'.');
        bool dll = dot != std::u16string_view::npos && host::text::equals_ascii_nocase(u"dll", name.substr(dot + 1));
        if (dll || shared_object_name(name)) names.emplace_back(name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    for (auto& name : names) Add(folder + u"\\" + name, PeKind::sibling);
}

bool PeSet::AddImportedPes(const std::u16string& path, int depth) {
    if (depth > kMaxImportDepth) return false;
    halvo::ReadAheadFile file(path);
    CPEFile pe(&file);
    if (!pe.IsValid() || pe.GetNtHeaders()->Signature != IMAGE_NT_SIGNATURE) return false;
    auto slash = path.rfind(u'\\');
    std::u16string folder = slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
    auto* imports = static_cast<CImportAddressTable*>(pe.GetImportTable());
    for (const std::string& narrow : imports->ModuleNames()) {
        std::u16string name;
        if (!host::text::to_utf16_strict(narrow, name)) name.clear();
        if (!plain_module_name(name)) continue;
        std::u16string candidate = folder + u"\\" + name;
        if (insert_shared(*shared_, shared_->examined_imports, candidate) && AddImportedPes(candidate, depth + 1))
            Add(candidate, PeKind::imported);
    }
    return true;
}

}  // namespace rvn
