#include "service/behaviour/xrg_remediation.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/fs/fileapi.h"
#include "host/fs/open.h"
#include "host/fs/stat.h"
#include "host/qvgensettings/suite_records.h"
#include "host/text/format.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/process_control.h"
#include "service/behaviour/xrg_lists.h"
#include "service/Utils/telemetry_helper.h"
#include "service/engine/av_scanner.h"
#include "service/results/alert_kinds.h"
#include "service/results/scan_log_writer.h"
#include "service/results/security_history.h"

namespace halvo::xrg_remediation {

namespace {

constexpr std::uint32_t kCopyBuffer = 65536;
constexpr std::size_t kMaxCachedActions = 64;
constexpr auto kActionLifetime = std::chrono::seconds(1);
// How long the stopped processes of a program are waited for, all together.
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr std::int32_t kMalwareTypePuo = 12;  // EMT_PUO

const char16_t* action_name(std::int32_t a) {
    switch (a) {
        case default_action:
            return u"default_action";
        case quarantine:
            return u"quarantine";
        case trust:
            return u"trust";
        default:
            return u"<unknown action>";
    }
}

// Answers kept a second per image hash, so a burst of detections asks the user once.
class action_cache {
  public:
    std::optional<std::int32_t> find(const std::u16string& hash) {
        std::lock_guard lock(mutex_);
        expire();
        for (auto& e : entries_)
            if (e.hash == hash) {
                e.expiry = clock::now() + kActionLifetime;
                return e.action;
            }
        return std::nullopt;
    }
    bool insert(const std::u16string& hash, std::int32_t action) {
        std::lock_guard lock(mutex_);
        expire();
        if (entries_.size() >= kMaxCachedActions) return false;
        entries_.push_back({hash, action, clock::now() + kActionLifetime});
        return true;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }
    static action_cache& instance() {
        static action_cache c;
        return c;
    }

  private:
    using clock = std::chrono::steady_clock;
    struct entry {
        std::u16string hash;
        std::int32_t action;
        clock::time_point expiry;
    };
    void expire() {
        const auto now = clock::now();
        entries_.remove_if([&](const entry& e) { return e.expiry <= now; });
    }
    std::mutex mutex_;
    std::list<entry> entries_;
};

// The backup's handle, closed however the copy ends.
struct source_handle {
    hexward::stealth_io_t& io;
    std::uint64_t handle = hexward::kNoHandle;
    ~source_handle() {
        if (handle != hexward::kNoHandle) io.close(handle, nullptr);
    }
};

bool exists(const std::u16string& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::uint32_t code_of(const std::error_code& ec) {
    return ec ? static_cast<std::uint32_t>(ec.value()) : static_cast<std::uint32_t>(ERROR_FUNCTION_FAILED);
}

// The copy of `backup` into the open temporary `target`; 0 once every byte of the backup
// is in it.
std::uint32_t copy_to(hexward::stealth_io_t& io, const std::u16string& backup, int target,
                      const std::u16string& temporary) {
    const auto started = std::chrono::steady_clock::now();
    source_handle h{io};
    if (const std::uint32_t rc = io.create(backup.c_str(), 1, 7, 1, 0x60, &h.handle, nullptr)) {
        KOL_LOG(4, u"[XRG] failed to open source %ls, error = %d", backup, static_cast<std::int32_t>(rc));
        return rc;
    }
    KOL_LOG(3, u"[XRG] opened source %s", backup);
    std::uint64_t size = 0;
    if (const std::uint32_t rc = io.getsize(h.handle, &size, nullptr)) return rc;
    if (size == 0) {
        KOL_LOG(4, u"[XRG] source file %ls has size of zero-byte, fail the copy", backup);
        return kEmptyBackup;
    }
    KOL_LOG(3, u"[XRG] source file %s has size of %llu", backup, size);
    std::vector<char> buffer(kCopyBuffer);
    std::uint64_t read_total = 0, written_total = 0;
    while (read_total < size) {
        std::uint64_t got = 0;
        std::uint32_t rc = io.read(h.handle, buffer.data(), kCopyBuffer, &got, nullptr);
        // No bytes before the noted size: the backup shrank; this copy is not the file.
        if (rc == 0 && got == 0) rc = ERROR_HANDLE_EOF;
        if (rc != 0) {
            KOL_LOG(4, u"[XRG] failed to read from %ls, error = %d, bytes read/written: %llu/%llu", backup,
                    static_cast<std::int32_t>(rc), read_total, written_total);
            return rc;
        }
        read_total += got;
        std::error_code ec;
        if (!host::fs::write_all(target, std::string_view(buffer.data(), got), ec)) {
            KOL_LOG(4, u"[XRG] failed to write to %ls with error %d during copying %ls, bytes read/written: %llu/%llu",
                    temporary, static_cast<std::int32_t>(code_of(ec)), backup, read_total, written_total);
            return code_of(ec);
        }
        written_total += got;
    }
    struct stat st {};
    if (::fstat(target, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size) {
        KOL_LOG(4, u"[XRG] copy of %ls has %llu bytes of %llu", backup, static_cast<std::uint64_t>(st.st_size), size);
        return ERROR_BAD_LENGTH;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    KOL_LOG(3, u"[XRG] copied %ls to %ls of size %llu, bytes read/written: %llu/%llu, time taken: %lld ms", backup,
            temporary, size, read_total, written_total, static_cast<long long>(ms.count()));
    return 0;
}

// Gives the restored copy its original's owner, group and permission bits, which the
// backup keeps (a backup that could not take them has the service's own, and the copy
// keeps those). Set-id bits are never given.
void give_ownership(int target, const std::u16string& backup) {
    std::error_code ec;
    const host::LinuxPath p = host::fs::to_linux(host::WinPath(backup), ec);
    host::fs::UniqueFd fd;
    if (!ec) fd = host::fs::open_no_links(p, O_PATH | O_NOFOLLOW, 0, ec);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        KOL_LOG(4, u"[XRG] cannot read the owner of backup %ls: %d", backup, static_cast<std::int32_t>(code_of(ec)));
        return;
    }
    // The owner first: a change of owner clears the set-id bits a mode would have.
    if (::fchown(target, st.st_uid, st.st_gid) != 0)
        KOL_LOG(4, u"[XRG] cannot give the restored copy the owner %u:%u (errno %d)",
                static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_gid), errno);
    if (::fchmod(target, st.st_mode & 0777) != 0)
        KOL_LOG(4, u"[XRG] cannot give the restored copy the mode %o (errno %d)",
                static_cast<std::uint32_t>(st.st_mode & 0777), errno);
}

void write_scan_log(const std::shared_ptr<scan_logger>& log, const hexward_detection_info& info, std::int32_t a) {
    if (!log) return;
    const std::uint32_t state = a == quarantine ? 4 : a == trust ? 0 : 2;
    log->log(host::text::format(u"%s\t%u\t%u\t%s\t%s", info.process_image_path, 1u, state, info.malware_name,
                                info.sha256));
}

struct context {
    hexward_binding_details& binding;
    const dependencies& deps;
};

void log_security_history(const context& c, const hexward_detection_info& info, std::uint32_t bits) {
    auto logger = c.deps.history ? c.deps.history() : get_security_history_logger();
    if (!logger) return;
    std::u16string image = info.process_image_path, name = info.malware_name;
    qvsuite::OASInfection infection{};
    infection.type = 1;
    infection.name = name.data();
    qvsuite::OASAlertRecord record{};
    record.object_type = 5;
    record.file_name = image.data();
    record.infection_count = 1;
    record.infections = &infection;
    record.status = (bits & kQuarantineImage) ? 4 : 1;
    qvsuite::OASAlertRecord* pointer = &record;
    KOL_LOG(3, u"[XRG] ObLogger returned %ld for detection on %s",
            static_cast<long>(logger->log_report(1, &pointer)), info.process_image_path);
}

RIRidudaScan::RIRidudaScanInterface& engine(const context& c) {
    return c.deps.engine ? *c.deps.engine : AVScanner::instance();
}

// The image the process runs, opened while the guard holds the process (suspended, its id
// still the cached process's): the convicted program itself, wherever its path leads now.
host::fs::UniqueFd hold_image(const context& c, const hexward_detection_info& info) {
    const std::string exe = "/proc/" + std::to_string(info.process_id) + "/exe";
    host::fs::UniqueFd fd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // Checked again once opened: an id reused in between never lends its image.
    if (!c.binding.is_pid_still_valid(info.process_id)) return {};
    return fd;
}

enum class program_action { suspend, terminate, resume };

// Acts on each running process of the detection's program through its pidfd: those the
// guard saw and every other one that inherited the watch (children, grandchildren,
// whatever their image is called now). Asked again until no new one appears: a process
// suspended or stopped forks no more.
// The processes stopped are given back, to be waited for.
std::vector<std::pair<std::uint32_t, host::fs::UniqueFd>> act_on_program(const context& c,
                                                                         const hexward_detection_info& info,
                                                                         program_action what) {
    std::vector<std::pair<std::uint32_t, host::fs::UniqueFd>> stopped;
    std::set<std::uint32_t> done;
    for (int round = 0; round < 8; ++round) {
        bool added = false;
        for (auto& [pid, process] : c.binding.program_processes(info.process_id)) {
            if (!done.insert(pid).second) continue;
            added = true;
            switch (what) {
                case program_action::suspend:
                    KOL_LOG(3, u"[XRG] trying to suspend process %u (%s)", pid, info.process_image_path);
                    if (c.deps.suspend) c.deps.suspend(pid);
                    else (void)ProcessUtil::suspend_process(pid, process.get());
                    break;
                case program_action::terminate:
                    // What it was writing is judged as a detection once it ended.
                    c.binding.force_detection(pid);
                    KOL_LOG(3, u"[XRG] trying to terminate process %u (%s)", pid, info.process_image_path);
                    if (c.deps.terminate) c.deps.terminate(pid);
                    else (void)ProcessUtil::terminate_process(pid, process.get());
                    stopped.emplace_back(pid, std::move(process));
                    break;
                case program_action::resume:
                    KOL_LOG(3, u"[XRG] trying to resume process %u (%s)", pid, info.process_image_path);
                    if (c.deps.resume) c.deps.resume(pid);
                    else (void)ProcessUtil::resume_process(pid, process.get());
                    break;
            }
        }
        // A resumed process may fork: what it starts after the answer is trusted with it.
        if (!added || what == program_action::resume) break;
    }
    return stopped;
}

// The model hears of each stopped process's end at once (the sensor's report of it may
// come late, or be lost under load), so the files it was writing when stopped are judged
// now, not left cut short and unjudged.
void tell_ended(const context& c, std::vector<std::pair<std::uint32_t, host::fs::UniqueFd>>& stopped) {
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    for (auto& [pid, process] : stopped) {
        if (process) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{process.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) != 1) continue;
        }
        c.binding.process_ended(pid);
    }
}

// The program goes into quarantine and its file away. A held image is kept from the
// descriptor and its name removed only while the name is that file; without one the
// engine's deletion opens the path (no link on the way) and removes what it opened.
void quarantine_image(const context& c, const hexward_detection_info& info, const host::fs::UniqueFd& held) {
    KOL_LOG(3, u"[XRG] trying to quarantine '%s' using engrix", info.process_image_path);
    if (!held) {
        if (const std::uint32_t rc =
                engine(c).DeleteFileW(info.process_image_path, info.malware_name.c_str(), kMalwareTypePuo))
            KOL_REPORT(std::error_code(static_cast<int>(rc), engrix_category()), u"ririduda.DeleteFileW");
        return;
    }
    struct stat image {}, named {};
    std::error_code ec;
    const host::LinuxPath path = host::fs::to_linux(host::WinPath(info.process_image_path), ec);
    host::fs::UniqueFd look;
    if (!ec) look = host::fs::open_user_path(path, O_PATH | O_NOFOLLOW, 0, ec);
    if (!look || ::fstat(held.get(), &image) != 0 || ::fstat(look.get(), &named) != 0 ||
        image.st_dev != named.st_dev || image.st_ino != named.st_ino) {
        KOL_LOG(4, u"[XRG] '%s' no longer names the program process %u runs; it is left as it is",
                info.process_image_path, info.process_id);
        return;
    }
    RIRidudaScan::IQuarantine* q = nullptr;
    if (const std::uint32_t rc =
            engine(c).Quarantine(&q, 1, kMalwareTypePuo, info.malware_name.c_str(), 0, 0, 0, nullptr);
        rc || !q) {
        KOL_REPORT(std::error_code(static_cast<int>(rc ? rc : RIRidudaScan::kQuarantineFailed), engrix_category()),
                   u"ririduda.Quarantine");
        return;
    }
    if (!q->AddFileDescriptor(info.process_image_path, held.get())) {
        q->Finish(nullptr);
        KOL_LOG(4, u"[XRG] the quarantine did not take '%s'", info.process_image_path);
        return;
    }
    if (!q->Finish(nullptr)) return;
    if (!host::fs::unlink_if_same(path, image.st_dev, image.st_ino, ec))
        KOL_LOG(4, u"[XRG] '%s' is quarantined but stays: error %d", info.process_image_path,
                static_cast<std::int32_t>(code_of(ec)));
}

// The backup (in the service's own folder, reached through no link) into the quarantine
// as the original's content at its path; true once the quarantine holds it.
bool keep_in_quarantine(const context& c, const hexward_detection_info& info) {
    std::error_code ec;
    const host::LinuxPath backup = host::fs::to_linux(host::WinPath(info.backup_path), ec);
    host::fs::UniqueFd fd;
    if (!ec) fd = host::fs::open_no_links(backup, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, ec);
    if (!fd) {
        KOL_LOG(4, u"[XRG] cannot open backup %s to keep it: %d", info.backup_path,
                static_cast<std::int32_t>(code_of(ec)));
        return false;
    }
    RIRidudaScan::IQuarantine* q = nullptr;
    if (const std::uint32_t rc = engine(c).Quarantine(&q, 0, kMalwareTypePuo, u"", 0, 0, 0, nullptr); rc || !q) {
        KOL_REPORT(std::error_code(static_cast<int>(rc ? rc : RIRidudaScan::kQuarantineFailed), engrix_category()),
                   u"ririduda.Quarantine");
        return false;
    }
    if (!q->AddFileDescriptor(info.target_path, fd.get())) {
        q->Finish(nullptr);
        return false;
    }
    return q->Finish(nullptr);
}

// The file the process changed goes into quarantine and its backup comes back over it;
// true when the backup may go (restored, or empty).
// The changed file into the quarantine (the engine opens it through no link).
bool quarantine_file(const context& c, const hexward_detection_info& info) {
    KOL_LOG(3, u"[XRG] trying to use quarantine to backup %s", info.target_path);
    RIRidudaScan::IQuarantine* q = nullptr;
    if (const std::uint32_t rc = engine(c).Quarantine(&q, 0, kMalwareTypePuo, u"", 0, 0, 0, nullptr); rc || !q) {
        KOL_REPORT(std::error_code(static_cast<int>(rc ? rc : RIRidudaScan::kQuarantineFailed), engrix_category()),
                   u"ririduda.Quarantine");
        return false;
    }
    if (!q->AddFile(info.target_path)) {
        q->Finish(nullptr);
        return false;
    }
    return q->Finish(nullptr);
}

// `image`: the program's image held before its processes were stopped (none: gone).
bool quarantine_detection(const context& c, const hexward_detection_info& info, std::uint32_t bits,
                          const host::fs::UniqueFd& image) {
    KOL_LOG(3, u"[XRG] start quarantine for %s (%u) and %s with actions of %#lx", info.target_path, info.process_id,
            info.process_image_path, static_cast<unsigned long>(bits));
    hexward::stealth_io_t* io = c.binding.stealth_io();
    if (bits & kQuarantineImage) quarantine_image(c, info, image);
    if ((bits & kQuarantineFile) && !quarantine_file(c, info)) {
        // The changed file stays (its folder may be a link now): no restore over it. The
        // original's only copy goes into the quarantine under its path, as the backup
        // folder is emptied at every start.
        const bool kept = !info.backup_path.empty() && keep_in_quarantine(c, info);
        KOL_LOG(4, u"[XRG] %s could not be quarantined; %s: %s", info.target_path,
                kept ? u"its original is kept in the quarantine" : u"backup kept", info.backup_path);
        if (bits & kHistory) log_security_history(c, info, bits);
        return kept;
    }
    bool backup_may_go = false;
    if ((bits & kRestore) && !info.backup_path.empty() && io) {
        const std::uint32_t rc = restore_file(*io, info.backup_path, info.target_path);
        backup_may_go = rc == 0 || rc == kEmptyBackup;
        if (rc != 0 && rc != kEmptyBackup) {
            // The backup is the original's only copy, and the backup folder is emptied at
            // every start: it is kept in the quarantine under the original's path.
            backup_may_go = keep_in_quarantine(c, info);
            KOL_LOG(4, u"[XRG] restore of %s failed with error %d; %s: %s", info.target_path,
                    static_cast<std::int32_t>(rc),
                    backup_may_go ? u"its original is kept in the quarantine" : u"backup kept", info.backup_path);
        }
    }
    if (bits & kHistory) log_security_history(c, info, bits);
    KOL_LOG(3, u"[XRG] quarantine succeeded for %s and %s", info.target_path, info.process_image_path);
    return backup_may_go;
}

// The image is trusted by its digest and by the guard alone: its path is usually the
// user's to write, and whatever is put there later must still be scanned and watched.
void trust_detection(const context& c, const hexward_detection_info& info) {
    KOL_LOG(3, u"[XRG] Adding trust for %s (%s)", info.process_image_path, info.sha256);
    const std::error_code e = c.deps.add_trust ? c.deps.add_trust(info.sha256) : xrg::trust_image(info.sha256);
    if (e) KOL_LOG(4, u"[XRG] trust for %s failed with error %d", info.process_image_path, e.value());
}

void handle_entry(const context& c, const hexward_detection_info& info, std::size_t n, std::int32_t a,
                  bool from_cache, const std::shared_ptr<scan_logger>& log_b, const host::fs::UniqueFd& image) {
    KOL_LOG(1, u"dequeue(%d, action %s cache, process:%s, encrypted-file:%s, backup:%s, user-action:%s)",
            static_cast<int>(n), from_cache ? u"from" : u"not from", info.process_image_path, info.target_path,
            info.backup_path, action_name(a));
    const bool first = n == 0 && !from_cache;
    bool backup_may_go = false;
    switch (a) {
        case default_action:
        case quarantine: {
            std::uint32_t bits = kQuarantineFile | kRestore;
            if (first) bits |= a == quarantine ? kHistory | kQuarantineImage : kHistory;
            backup_may_go = quarantine_detection(c, info, bits, image);
            break;
        }
        case trust:
            if (first) trust_detection(c, info);
            backup_may_go = true;
            break;
        default:
            break;
    }
    if (backup_may_go && c.binding.stealth_io())
        if (std::error_code e = delete_file_if_exists(info.backup_path, *c.binding.stealth_io()))
            KOL_LOG(4, u"[XRG] failed to delete backup '%s': %d", info.backup_path, e.value());
    if (first) write_scan_log(log_b, info, a);
}

}  // namespace

std::uint32_t restore_file(hexward::stealth_io_t& io, const std::u16string& backup, const std::u16string& target) {
    static std::atomic<std::uint32_t> counter{0};
    // The target's folder is held, reached through no link while acting as root: the
    // temporary is made in it and renamed over the name in it, so a folder swapped for a
    // link never leads the copy to another folder's file.
    std::error_code ec;
    const host::LinuxPath linux_target = host::fs::to_linux(host::WinPath(target), ec);
    std::string name;
    host::fs::UniqueFd folder;
    if (!ec) folder = host::fs::open_user_parent(linux_target, name, ec);
    if (!folder) {
        KOL_LOG(4, u"[XRG] cannot open the folder of %s to restore it, error %d", target,
                static_cast<std::int32_t>(code_of(ec)));
        return code_of(ec);
    }
    const std::u16string suffix =
        host::text::format(u".%u-%u.restore", static_cast<std::uint32_t>(::getpid()), ++counter);
    const std::string temporary_name = name.substr(0, 200) + host::text::to_utf8(suffix);
    const std::u16string temporary = target + suffix;  // as the log names it
    host::fs::UniqueFd copy(::openat(folder.get(), temporary_name.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy) {
        const std::uint32_t rc = code_of(host::fs::errno_error(errno));
        KOL_LOG(4, u"[XRG] failed to create target %ls with error %d for making copy from %ls", temporary,
                static_cast<std::int32_t>(rc), backup);
        return rc;
    }
    std::uint32_t rc = copy_to(io, backup, copy.get(), temporary);
    if (rc == 0) {
        give_ownership(copy.get(), backup);
        if (::fsync(copy.get()) != 0 ||
            ::renameat(folder.get(), temporary_name.c_str(), folder.get(), name.c_str()) != 0) {
            rc = code_of(host::fs::errno_error(errno));
            KOL_LOG(4, u"[XRG] failed to put the restored copy over %s, error %d", target,
                    static_cast<std::int32_t>(rc));
        }
    }
    if (rc != 0) ::unlinkat(folder.get(), temporary_name.c_str(), 0);
    return rc;
}

std::error_code delete_file_if_exists(const std::u16string& path, hexward::stealth_io_t& io) {
    if (path.empty() || !exists(path)) return {};
    KOL_LOG(3, u"[XRG] trying to delete '%s' with win32 api", path);
    if (::DeleteFileW(path.c_str()) && !exists(path)) return {};
    KOL_REPORT(make_windows_error_code(GetLastError()), u"::DeleteFileW(target)");
    KOL_LOG(3, u"[XRG] trying to delete '%s' with stealth_io", path);
    const std::uint32_t rc = io.delete_file(path.c_str(), nullptr);
    if (rc == 0 && !exists(path)) return {};
    KOL_LOG(4, u"[XRG] stealth_io failed to delete '%s' with error %d", path, static_cast<std::int32_t>(rc));
    KOL_LOG(4, u"[XRG] trying to delete '%s' with MoveFileEx", path);
    if (!::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
        return KOL_REPORT(make_windows_error_code(GetLastError()),
                          u"::MoveFileExW(target, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)");
    return {};
}

void handle_detection(hexward_binding_details& binding, const hexward_detection_info& info,
                      const dependencies& deps) {
    const context c{binding, deps};
    act_on_program(c, info, program_action::suspend);
    // Without a hash or a program the process is not known: its detection is neither
    // folded with others nor answered from another's decision.
    const bool known = !info.sha256.empty() || info.program != 0;
    if (known) {
        // The program's passed changes, whose backups were kept for this: handled alike.
        std::vector<hexward_detection_info> kept = binding.take_kept(info);
        std::lock_guard lock(binding.alert_queue_mutex());
        auto& queue = binding.alert_queue();
        bool waiting = false;
        for (const auto& q : queue) waiting = waiting || folds_with(q, info);
        queue.push_back(info);
        for (auto& k : kept) queue.push_back(std::move(k));
        // The thread that shows this program's alert handles this detection too.
        if (waiting) return;
    }
    const auto scan_log = [&](std::uint32_t kind) { return deps.scan_log ? deps.scan_log(kind) : get_log_writer(kind); };
    std::shared_ptr<scan_logger> log_a = scan_log(1), log_b = scan_log(0);
    std::int32_t a = default_action;
    bool from_cache = false;
    const bool hashed = !info.sha256.empty();
    if (auto answered = binding.answer_for(info)) {
        a = *answered;
        from_cache = true;
        KOL_LOG(3, u"[XRG] process %u (%s) of program %llu was answered '%s' before", info.process_id, info.sha256,
                static_cast<unsigned long long>(info.program >> 1), action_name(a));
    } else if (auto cached = hashed ? action_cache::instance().find(info.sha256) : std::nullopt) {
        a = *cached;
        from_cache = true;
        KOL_LOG(3, u"[XRG] action '%s' is found from cache for hash %s", action_name(a), info.sha256);
    } else {
        write_scan_log(log_a, info, default_action);
        auto answer = deps.alert ? deps.alert(info.process_image_path, info.target_path)
                                 : show_xrg_alert(info.process_image_path, info.target_path);
        const bool other_error = !answer && answer.code != std::errc::timed_out;
        if (answer) a = answer.value;
        if (other_error)
            TelemetryHelper::send_kol_xrg_event_error(xrg_error_category::alert_api, xrg_error_operation::display_alert,
                                                      static_cast<std::uint32_t>(answer.code.value()));
        else
            TelemetryHelper::send_kol_xrg_user_event(a == quarantine ? xrg_user_event::user_quarantined
                                                     : a == trust    ? xrg_user_event::user_gave_trust
                                                                     : xrg_user_event::user_alert_timeout,
                                                     info.sha256.c_str());
        if (hashed && !action_cache::instance().insert(info.sha256, a))
            KOL_LOG(4, u"[XRG] alert action cache size reached limit");
        KOL_LOG(3, u"[XRG] action '%s' returned by alert for %s (%u)(%s)", action_name(a), info.process_image_path,
                info.process_id, info.sha256);
        // Kept at once: a detection of the program that comes while these are handled is
        // answered from it, not with an alert of its own.
        binding.remember_answer(info, a);
        binding.force_detection(info.process_id);
    }
    std::vector<hexward_detection_info> taken;
    if (!known) taken.push_back(info);
    if (known) {
        std::lock_guard lock(binding.alert_queue_mutex());
        auto& queue = binding.alert_queue();
        for (auto it = queue.begin(); it != queue.end();) {
            if (folds_with(*it, info)) {
                taken.push_back(std::move(*it));
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Taken before the program's processes go: afterwards there is no image left to hold.
    host::fs::UniqueFd image;
    if (a == quarantine && !from_cache) image = hold_image(c, taken.front());
    // Each program (a process without one by itself) once, before its files.
    std::vector<const hexward_detection_info*> acted;
    for (const auto& t : taken) {
        const bool done = std::any_of(acted.begin(), acted.end(), [&](const hexward_detection_info* p) {
            return same_subject(*p, t) || (p->program == 0 && t.program == 0 && p->process_id == t.process_id);
        });
        if (done) continue;
        acted.push_back(&t);
        binding.remember_answer(t, a);
        if (a == default_action || a == quarantine) {
            auto stopped = act_on_program(c, t, program_action::terminate);
            tell_ended(c, stopped);
        } else if (a == trust) {
            for (const auto& [pid, process] : binding.program_processes(t.process_id)) binding.stop_monitoring(pid);
            act_on_program(c, t, program_action::resume);
        }
    }
    for (std::size_t n = 0; n < taken.size(); ++n) handle_entry(c, taken[n], n, a, from_cache, log_b, image);
    if (taken.size() > 1)
        KOL_LOG(3, u"[XRG] suppressed %d duplicate alert(s) for %s", static_cast<int>(taken.size() - 1), info.sha256);
}

void clear_action_cache() { action_cache::instance().clear(); }

}  // namespace halvo::xrg_remediation
