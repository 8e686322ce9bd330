#include "host/trust/machine_roots.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "host/fs/open.h"
#include "host/fs/stat.h"
#include "host/log/log.h"
#include "host/paths/paths.h"
#include "host/win/errors.h"

namespace host::trust {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kComponent = "trust";
constexpr std::size_t kMaxFiles = 256;
constexpr std::size_t kMaxRootFileSize = std::size_t{1} << 20;

bool absent(const std::error_code& ec) {
    return ec.value() == static_cast<int>(ERROR_FILE_NOT_FOUND) || ec.value() == static_cast<int>(ERROR_PATH_NOT_FOUND);
}

// The folder, with no link followed on its path; an invalid descriptor when it cannot be
// opened (`ec` says why).
host::fs::UniqueFd open_folder(const fs::path& dir, std::error_code& ec) {
    return host::fs::open_no_links(LinuxPath(dir), O_RDONLY | O_DIRECTORY, 0, ec);
}

// The names "*.pem" in the folder (hidden ones left out), sorted.
std::vector<std::string> pem_names(int dirfd) {
    std::vector<std::string> names;
    int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!d) {
        if (copy >= 0) ::close(copy);
        return names;
    }
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        if (n.size() > 4 && n.front() != '.' && n.ends_with(".pem")) names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// At most `limit` bytes of an open file; nullopt when it is longer or cannot be read.
std::optional<std::string> read_limited(int fd, std::size_t limit) {
    std::string out;
    char buf[1 << 14];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || out.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// What decides whether the folder must be read again: its path, and the identity (device,
// inode, ctime, size) of the folder and of each file in it.
struct Snapshot {
    fs::path dir;
    bool open = false;
    host::fs::FileIdentity folder;
    std::vector<std::pair<std::string, host::fs::FileIdentity>> files;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot snapshot(const fs::path& dir) {
    Snapshot s;
    s.dir = dir;
    std::error_code ec;
    host::fs::UniqueFd folder = open_folder(dir, ec);
    host::fs::Stat st;
    if (!folder || !host::fs::stat_fd(folder.get(), st, ec)) return s;
    s.open = true;
    s.folder = st.identity();
    for (std::string& name : pem_names(folder.get())) {
        host::fs::FileIdentity id;
        if (host::fs::stat_at(folder.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, st, ec)) id = st.identity();
        s.files.emplace_back(std::move(name), id);
    }
    return s;
}

}  // namespace

fs::path machine_roots_dir() { return host::paths::data_dir() / "trust" / "roots"; }

LoadedRoots load_machine_roots(const fs::path& dir) {
    auto roots = std::make_shared<RootSet>();
    LoadedRoots out;
    out.roots = roots;
    std::error_code ec;
    host::fs::UniqueFd folder = open_folder(dir, ec);
    if (!folder) {
        if (absent(ec)) return out;
        out.refused = "cannot be opened without following a link (" + ec.message() + ")";
    } else if (!host::fs::owned_privately(folder.get())) {
        out.refused = "may be written by another user, or is owned by one";
    }
    if (!out.refused.empty()) {
        host::log::warning(kComponent, "code-signing roots folder " + dir.string() + " refused: " + out.refused);
        return out;
    }
    std::vector<std::string> names = pem_names(folder.get());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        std::string why;
        if (i >= kMaxFiles) {
            why = "more than " + std::to_string(kMaxFiles) + " files in the folder";
        } else if (host::fs::UniqueFd file = host::fs::open_regular_at(folder.get(), name.c_str(), O_RDONLY, false, ec);
                   !file) {
            why = "is a link, not a regular file, or cannot be opened (" + ec.message() + ")";
        } else if (!host::fs::owned_privately(file.get())) {
            why = "may be written by another user, or is owned by one";
        } else if (std::optional<std::string> text = read_limited(file.get(), kMaxRootFileSize); !text) {
            why = "is larger than 1 MiB or cannot be read";
        } else {
            roots->add_pem(*text, why);
        }
        if (!why.empty()) {
            out.skipped.push_back(name + ": " + why);
            host::log::warning(kComponent, "code-signing root " + (dir / name).string() + " left out: " + why);
        }
    }
    return out;
}

std::shared_ptr<const RootSet> machine_roots() {
    struct Kept {
        std::mutex mutex;
        Snapshot seen;
        std::shared_ptr<const RootSet> roots;
    };
    static auto* kept = new Kept;  // never destroyed: checks may run while the process exits
    const fs::path dir = machine_roots_dir();
    Snapshot now = snapshot(dir);
    std::lock_guard lock(kept->mutex);
    if (kept->roots && now == kept->seen) return kept->roots;
    // Taken before the read: a change while reading shows at the next check.
    kept->roots = load_machine_roots(dir).roots;
    kept->seen = std::move(now);
    return kept->roots;
}

}  // namespace host::trust
