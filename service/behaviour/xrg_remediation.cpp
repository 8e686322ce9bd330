#include "service/behaviour/xrg_remediation.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <vector>

#include "host/fs/fileapi.h"
#include "host/qvgensettings/suite_records.h"
#include "host/text/format.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/exclusions.h"
#include "service/Utils/process_control.h"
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
constexpr std::int32_t kMalwareTypePuo = 12;  // EMT_PUO
constexpr int kExclusionFile = 3;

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

// Handles of one copy, closed however it ends.
struct handles {
    hexward::stealth_io_t& io;
    std::uint64_t source = hexward::kNoHandle, target = hexward::kNoHandle;
    ~handles() {
        if (source != hexward::kNoHandle) io.close(source, nullptr);
        if (target != hexward::kNoHandle) io.close(target, nullptr);
    }
};

bool exists(const std::u16string& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The copy into `temporary`; 0 once every byte of the source is in it.
// `created`: the temporary is this copy's (and goes when the copy fails).
std::uint32_t copy_to(hexward::stealth_io_t& io, const std::u16string& backup, const std::u16string& temporary,
                      bool& created) {
    const auto started = std::chrono::steady_clock::now();
    handles h{io};
    if (const std::uint32_t rc = io.create(backup.c_str(), 1, 7, 1, 0x60, &h.source, nullptr)) {
        KOL_LOG(4, u"[XRG] failed to open source %ls, error = %d", backup, static_cast<std::int32_t>(rc));
        return rc;
    }
    KOL_LOG(3, u"[XRG] opened source %s", backup);
    std::uint64_t size = 0;
    if (const std::uint32_t rc = io.getsize(h.source, &size, nullptr)) return rc;
    if (size == 0) {
        KOL_LOG(4, u"[XRG] source file %ls has size of zero-byte, fail the copy", backup);
        return kEmptyBackup;
    }
    KOL_LOG(3, u"[XRG] source file %s has size of %llu", backup, size);
    // Created new (disposition 2): a file that happens to hold the name is never overwritten.
    if (const std::uint32_t rc = io.create(temporary.c_str(), 0x1F01FF, 0, 2, 0x60, &h.target, nullptr)) {
        KOL_LOG(4, u"[XRG] failed to create target %ls with error %d for making copy from %ls", temporary,
                static_cast<std::int32_t>(rc), backup);
        return rc;
    }
    created = true;
    std::vector<char> buffer(kCopyBuffer);
    std::uint64_t read_total = 0, written_total = 0;
    while (read_total < size) {
        std::uint64_t got = 0;
        std::uint32_t rc = io.read(h.source, buffer.data(), kCopyBuffer, &got, nullptr);
        // No bytes before the noted size: the backup shrank; this copy is not the file.
        if (rc == 0 && got == 0) rc = ERROR_HANDLE_EOF;
        if (rc != 0) {
            KOL_LOG(4, u"[XRG] failed to read from %ls, error = %d, bytes read/written: %llu/%llu", backup,
                    static_cast<std::int32_t>(rc), read_total, written_total);
            return rc;
        }
        read_total += got;
        for (std::uint64_t at = 0; at < got;) {
            std::uint64_t put = 0;
            rc = io.write(h.target, buffer.data() + at, static_cast<std::uint32_t>(got - at), &put, nullptr);
            if (rc == 0 && put == 0) rc = ERROR_WRITE_FAULT;
            if (rc != 0) {
                KOL_LOG(4, u"[XRG] failed to write to %ls with error %d during copying %ls, bytes read/written: %llu/%llu",
                        temporary, static_cast<std::int32_t>(rc), backup, read_total, written_total);
                return rc;
            }
            at += put;
            written_total += put;
        }
    }
    std::uint64_t copied = 0;
    if (std::uint32_t rc = io.getsize(h.target, &copied, nullptr); rc != 0 || copied != size) {
        KOL_LOG(4, u"[XRG] copy of %ls has %llu bytes of %llu", backup, copied, size);
        return rc ? rc : ERROR_BAD_LENGTH;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    KOL_LOG(3, u"[XRG] copied %ls to %ls of size %llu, bytes read/written: %llu/%llu, time taken: %lld ms", backup,
            temporary, size, read_total, written_total, static_cast<long long>(ms.count()));
    return 0;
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

// The file the process changed goes into quarantine and its backup comes back over it;
// true when the backup may go (restored, or empty).
bool quarantine_detection(const context& c, const hexward_detection_info& info, std::uint32_t bits) {
    KOL_LOG(3, u"[XRG] start quarantine for %s (%u) and %s with actions of %#lx", info.target_path, info.process_id,
            info.process_image_path, static_cast<unsigned long>(bits));
    hexward::stealth_io_t* io = c.binding.stealth_io();
    if (bits & kTerminate) {
        KOL_LOG(3, u"[XRG] trying to terminate process %u (%s)", info.process_id, info.process_image_path);
        if (c.deps.terminate)
            c.deps.terminate(info.process_id);
        else
            (void)ProcessUtil::terminate_process(info.process_id);
    }
    if (bits & kQuarantineImage) {
        KOL_LOG(3, u"[XRG] trying to quarantine '%s' using engrix", info.process_image_path);
        if (const std::uint32_t rc =
                engine(c).DeleteFileW(info.process_image_path, info.malware_name.c_str(), kMalwareTypePuo))
            KOL_REPORT(std::error_code(static_cast<int>(rc), engrix_category()), u"ririduda.DeleteFileW");
        else if (io)
            (void)delete_file_if_exists(info.process_image_path, *io);
    }
    if (bits & kQuarantineFile) {
        KOL_LOG(3, u"[XRG] trying to use quarantine to backup %s", info.target_path);
        const std::u16string type = host::text::to_utf16(info.malware_type);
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
        if (!q->Finish(nullptr)) return false;
    }
    bool backup_may_go = false;
    if ((bits & kRestore) && !info.backup_path.empty() && io) {
        const std::uint32_t rc = restore_file(*io, info.backup_path, info.target_path);
        backup_may_go = rc == 0 || rc == kEmptyBackup;
        if (rc != 0 && rc != kEmptyBackup)
            KOL_LOG(4, u"[XRG] restore of %s failed with error %d; backup kept: %s", info.target_path,
                    static_cast<std::int32_t>(rc), info.backup_path);
    }
    if (bits & kHistory) log_security_history(c, info, bits);
    KOL_LOG(3, u"[XRG] quarantine succeeded for %s and %s", info.target_path, info.process_image_path);
    return backup_may_go;
}

void trust_detection(const context& c, const hexward_detection_info& info) {
    KOL_LOG(3, u"[XRG] Adding trust for %s", info.process_image_path);
    const std::error_code e = c.deps.add_trust
                                  ? c.deps.add_trust(info.process_image_path)
                                  : detail::add_exclusion(exclusion_root_on_access, kExclusionFile, 0, info.process_image_path);
    if (e) KOL_LOG(4, u"[XRG] trust for %s failed with error %d", info.process_image_path, e.value());
}

void handle_entry(const context& c, const hexward_detection_info& info, std::size_t n, std::int32_t a,
                  bool from_cache, const std::shared_ptr<scan_logger>& log_b) {
    const bool valid = c.binding.is_pid_still_valid(info.process_id, info.process_image_path);
    KOL_LOG(1, u"dequeue(%d, action %s cache, process:%s, encrypted-file:%s, backup:%s, user-action:%s)",
            static_cast<int>(n), from_cache ? u"from" : u"not from", info.process_image_path, info.target_path,
            info.backup_path, action_name(a));
    const bool first = n == 0 && !from_cache;
    bool backup_may_go = false;
    switch (a) {
        case default_action:
        case quarantine: {
            std::uint32_t bits = kQuarantineFile | kRestore;
            if (valid) bits |= kTerminate;
            if (first) bits |= a == quarantine ? kHistory | kQuarantineImage : kHistory;
            backup_may_go = quarantine_detection(c, info, bits);
            break;
        }
        case trust:
            if (first) {
                c.binding.stop_monitoring(info.process_id);
                trust_detection(c, info);
            }
            if (valid) {
                KOL_LOG(3, u"[XRG] trying to resume process %u (%s)", info.process_id, info.process_image_path);
                if (c.deps.resume)
                    c.deps.resume(info.process_id);
                else
                    (void)ProcessUtil::resume_process(info.process_id);
            }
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
    const std::u16string temporary =
        host::text::format(u"%s.%u-%u.restore", target, static_cast<std::uint32_t>(::getpid()), ++counter);
    bool created = false;
    std::uint32_t rc = copy_to(io, backup, temporary, created);
    if (rc == 0 && !::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        rc = GetLastError();
        if (rc == 0) rc = ERROR_FUNCTION_FAILED;
        KOL_LOG(4, u"[XRG] failed to put the restored copy over %s, error %d", target, static_cast<std::int32_t>(rc));
    }
    if (rc != 0 && created) io.delete_file(temporary.c_str(), nullptr);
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
    if (binding.is_pid_still_valid(info.process_id, info.process_image_path)) {
        KOL_LOG(3, u"[XRG] trying to suspend process %u (%s)", info.process_id, info.process_image_path);
        if (deps.suspend)
            deps.suspend(info.process_id);
        else
            (void)ProcessUtil::suspend_process(info.process_id);
    }
    // Without a hash the process is not known: its detection is neither folded with
    // others nor answered from another's decision.
    const bool known = !info.sha256.empty();
    if (known) {
        std::lock_guard lock(binding.alert_queue_mutex());
        auto& queue = binding.alert_queue();
        bool waiting = false;
        for (const auto& q : queue) waiting = waiting || q.sha256 == info.sha256;
        queue.push_back(info);
        // The thread that shows this hash's alert handles this detection too.
        if (waiting) return;
    }
    const auto scan_log = [&](std::uint32_t kind) { return deps.scan_log ? deps.scan_log(kind) : get_log_writer(kind); };
    std::shared_ptr<scan_logger> log_a = scan_log(1), log_b = scan_log(0);
    std::int32_t a = default_action;
    bool from_cache = false;
    if (auto cached = known ? action_cache::instance().find(info.sha256) : std::nullopt) {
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
        if (known && !action_cache::instance().insert(info.sha256, a)) KOL_LOG(4, u"[XRG] alert action cache size reached limit");
        KOL_LOG(3, u"[XRG] action '%s' returned by alert for %s (%u)(%s)", action_name(a), info.process_image_path,
                info.process_id, info.sha256);
        binding.force_detection(info.process_id);
    }
    std::vector<hexward_detection_info> taken;
    if (!known) taken.push_back(info);
    if (known) {
        std::lock_guard lock(binding.alert_queue_mutex());
        auto& queue = binding.alert_queue();
        for (auto it = queue.begin(); it != queue.end();) {
            if (it->sha256 == info.sha256) {
                taken.push_back(std::move(*it));
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (std::size_t n = 0; n < taken.size(); ++n) handle_entry(c, taken[n], n, a, from_cache, log_b);
    if (taken.size() > 1)
        KOL_LOG(3, u"[XRG] suppressed %d duplicate alert(s) for %s", static_cast<int>(taken.size() - 1), info.sha256);
}

void clear_action_cache() { action_cache::instance().clear(); }

}  // namespace halvo::xrg_remediation
