/*
 * Follows files while processes write to them and scores the change once the last writer is gone.
 * A write event finds or creates the path's cache entry, then backs the file up or, failing a try
 * at that, may take statistics of it in place. When cleanup or process events empty the entry's
 * writer set, the entry leaves the cache, and a pool job compares old and new statistics and calls
 * the detection callback. mutex_ guards the cache and the writer sets, each entry's own mutex its
 * state, and the two are never held together. init comes before any event; uninit stops the pool
 * before dropping what its jobs use.
 */
#include "hexward/event_handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "host/fs/dir.h"
#include "host/path/path.h"
#include "host/text/case.h"
#include "platform/core/logging.h"
#include "platform/core/path_macros.h"

namespace hexward {

namespace {

// Serves both when the configuration brings no rules and when no rule matches a path. The
// constructor gives each model kind its own copy, and both start out equal.
constexpr partial_mode_config kDefaultRule{u"", 3, 0x100000, 0x1000, 0, {}};

// The file system's own view of a Windows path (no I/O object).
std::filesystem::path linux_of(std::u16string_view path) {
    std::error_code ec;
    const host::LinuxPath p = host::fs::to_linux(host::WinPath(path), ec);
    if (ec) throw std::filesystem::filesystem_error("to_linux", ec);
    return std::filesystem::path(p.str());
}

// lstat looks at the name itself, so a link counts as existing even when its target is gone. A
// path that cannot be translated, or any lstat error, counts as missing.
bool exists_no_follow(std::u16string_view path) {
    std::error_code ec;
    const host::LinuxPath p = host::fs::to_linux(host::WinPath(path), ec);
    struct stat st {};
    return !ec && ::lstat(p.str().c_str(), &st) == 0;
}

// The extension of the last path element: from its last dot; empty without one, and for
// "." and "..".
std::u16string_view extension_of(std::u16string_view path) {
    const auto sep = path.find_last_of(u"\\/");
    // The name is cut off first so that a dot in a folder is not taken for an extension:
    // "C:\a.b\file" gives an empty result, "C:\a.b\file.tar.gz" gives ".gz".
    const std::u16string_view name = sep == std::u16string_view::npos ? path : path.substr(sep + 1);
    if (name == u"." || name == u"..") return {};
    const auto dot = name.rfind(u'.');
    return dot == std::u16string_view::npos ? std::u16string_view{} : name.substr(dot);
}

// Names for log lines. on_file_event acts on kinds 0 and 4 and turns the others away.
const char16_t* kind_name(std::uint32_t kind) {
    switch (kind) {
    case 0: return u"file_write";
    case 1: return u"file_rename";
    case 2: return u"file_delete";
    case 3: return u"file_create";
    case 4: return u"file_cleanup";
    default: return u"<unknown event type>";
    }
}

const char16_t* process_type_name(std::uint32_t type) {
    switch (type) {
    case 0: return u"create";
    case 1: return u"terminate";
    default: return u"<unknown process event type>";
    }
}

const char16_t* text_or_empty(const char16_t* s) { return s ? s : u""; }

}  // namespace

// Two threads per processor, at most eight: 1 processor gives 2, 3 give 6, and 4 or more give 8.
std::uint32_t pool_maximum(std::uint32_t processors) { return std::min<std::uint32_t>(2 * processors, 8); }

void backup_ledger::add(const std::u16string& path, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    // The sum grows only when the path is new, so adding a path twice leaves both the recorded
    // size and the total unchanged.
    if (backups_.emplace(path, bytes).second) usage_ += bytes;
}

void backup_ledger::remove(const std::u16string& path) {
    std::lock_guard lock(mutex_);
    // Subtracts the size recorded by add, not the file's present size, so the total returns to
    // what it was before. An unknown path changes nothing.
    if (auto it = backups_.find(path); it != backups_.end()) {
        usage_ -= it->second;
        backups_.erase(it);
    }
}

// Drops the backups that no longer exist on disk before giving the total, so files deleted by
// someone else stop counting against the limits. With backups of 100 and 250 bytes, losing the
// first file turns 350 into 250. It makes one lstat per backup while holding the ledger's lock, so
// its cost grows with their number.
std::uint64_t backup_ledger::current() {
    std::lock_guard lock(mutex_);
    for (auto it = backups_.begin(); it != backups_.end();) {
        if (exists_no_follow(it->first)) {
            ++it;
            continue;
        }
        usage_ -= it->second;
        HALVO_LOG(1, u"[XRG] Decrementing disk usage for entry '%s' by %llu bytes. Current usage after change: %llu bytes",
                  it->first.c_str(), static_cast<unsigned long long>(it->second),
                  static_cast<unsigned long long>(usage_.load()));
        it = backups_.erase(it);
    }
    return usage_.load();
}

// Forgets the counts without touching files; uninit calls it after the disk monitor's destructor
// has emptied the folder.
void backup_ledger::clear() {
    std::lock_guard lock(mutex_);
    backups_.clear();
    usage_ = 0;
}

event_handler::event_handler() {
    cache_.max_load_factor(1.0f);
    // At least eight buckets with one entry allowed per bucket, so the first eight files cause no
    // rehash.
    cache_.rehash(8);
    default_rule_[0] = default_rule_[1] = kDefaultRule;
}

event_handler::~event_handler() = default;

// Returns 0 even when the backup folder is unusable: the handler then works from statistics alone,
// without backups. The pool is created last, when the model, the callbacks and the I/O object its
// jobs use are in place.
std::uint32_t event_handler::init(const hexward_config* config) {
    // Checked before any other setting is used, since a caller of another revision may lay the
    // structure out differently. The error goes to the callback in the configuration because
    // on_error_ is not set yet.
    if (config->revision != kHexwardRevision) {
        HALVO_LOG(4, u"[XRG] init failed because of incompatible revision. Caller is v%u while callee is v%u",
                  config->revision, kHexwardRevision);
        if (config->on_error) config->on_error(0, 0, 1306);
        return 1306;
    }
    if (config->model_type > 1)
        HALVO_LOG(4, u"Invalid model type passed to XRG initialize. Defaulting to partial least squares");
    model_kind_ = config->model_type == 1 ? 1 : 0;
    model_ = make_model(model_kind_);

    backup_folder_ = text_or_empty(config->backup_folder);
    on_detection_ = config->on_detection;
    context_ = config->context;
    backup_enabled_ = config->backup_enabled != 0;
    on_disk_usage_ = config->on_disk_usage;
    on_user_event_ = config->on_user_event;
    on_error_ = config->on_error;
    max_initiator_size_ = config->max_initiator_size;

    partial_modes_.clear();
    partial_extensions_.clear();
    if (config->partial_mode_count > 0 && config->partial_modes) {
        partial_modes_.assign(config->partial_modes, config->partial_modes + config->partial_mode_count);
        // Own copies of the extensions, kept at the same index as their rules; rule_for relies on
        // the two vectors having equal length and order.
        for (const auto& m : partial_modes_) partial_extensions_.emplace_back(text_or_empty(m.extension));
    } else {
        // This keeps the vectors non-empty. Its empty extension matches no path, since rule_for
        // compares only non-empty extensions, so lookups still end at default_rule_.
        partial_modes_.push_back(default_rule_[model_kind_]);
        partial_extensions_.emplace_back();
    }

    Keelbase::CommonReplacements replacements;
    // A failure here is only logged. The folder keeps its placeholders, make_xrg_disk_monitor
    // refuses it, and the null monitor makes should_try_backup say no.
    if (!replacements.expand(backup_folder_))
        HALVO_LOG(4, u"[Kol][Assertion failed] Failed to resolve placeholders from %s", backup_folder_.c_str());

    disk_monitor_ = halvo::make_xrg_disk_monitor(backup_folder_, config->max_disk_usage_kb,
                                                 config->max_disk_usage_percent);
    folder_usable_ = disk_monitor_ != nullptr;
    // The fallback for events that bring no I/O object of their own; scoring and the deletion of
    // backups use it in every case.
    io_ = config->stealth_io ? config->stealth_io : &details::own_file_io();

    pool_ = std::make_unique<experimental::Keelbase::WinThreadPool>();
    // sysconf gives -1 when it cannot tell, so the count is raised to at least 1 before it becomes
    // unsigned.
    const long processors = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    pool_->Initialize(1, pool_maximum(static_cast<std::uint32_t>(processors)));

    HALVO_LOG(3, u"[XRG] hexward initialized with settings:\n%s",
              host::text::format(u"\tbackup folder : %ls\n\tbackup_enabled : %u", backup_folder_.c_str(),
                                 static_cast<unsigned>(backup_enabled_))
                  .c_str());
    return 0;
}

// The order matters: the pool goes first, because its jobs use model_, io_ and on_detection_, and
// the cached entries are cleaned while io_ and the ledger still work. Entries that still had
// writers are dropped without a score.
void event_handler::uninit() {
    HALVO_LOG(3, u"[XRG] hexward is uninitializing");
    if (pool_) {
        pool_->Shutdown(true);
        pool_.reset();
    }
    std::unordered_map<std::u16string, std::shared_ptr<cache_entry>> taken;
    {
        // Swapping the cache out keeps the lock short; the deletions below do file I/O without it.
        std::lock_guard lock(mutex_);
        taken.swap(cache_);
    }
    for (auto& [path, entry] : taken) clean_cache_entry(*entry);
    model_.reset();
    disk_monitor_.reset();  // empties the backup folder
    usage_.clear();
    folder_usable_ = false;
    on_detection_ = nullptr;
    context_ = nullptr;
    io_ = nullptr;
    HALVO_LOG(3, u"[XRG] hexward is shut down");
}

std::uint32_t event_handler::on_file_event(hexward_file_event* event) {
    // Written back into the caller's event, so on_file_write can use the pointer without a null
    // check.
    if (!event->stealth_io) event->stealth_io = io_;
    switch (event->kind) {
    case 0: return on_file_write(event);
    case 4: return on_file_cleanup(event);
    default:
        HALVO_LOG(4, u"[XRG] unsupported file event type %ls (%u): %ls (%u) on '%ls'", kind_name(event->kind),
                  event->kind, text_or_empty(event->process_path), event->pid, text_or_empty(event->file_path));
        return not_processed;
    }
}

// The first rule whose extension matches wins, ignoring case, so the order in the configuration
// decides between duplicates. The returned reference points into the handler's own rules and lasts
// until init replaces them.
const partial_mode_config& event_handler::rule_for(std::u16string_view path, std::u16string& extension) const {
    const std::u16string_view ext = extension_of(path);
    if (!ext.empty()) {
        for (std::size_t i = 0; i < partial_modes_.size(); ++i) {
            if (host::text::equals_nocase(partial_extensions_[i], ext)) {
                // Hands out the rule's spelling, not the file's: for a rule ".docx" and a file
                // "A.DOCX" the backup name ends in ".docx".
                extension = partial_extensions_[i];
                return partial_modes_[i];
            }
        }
    }
    HALVO_LOG(2, u"There is no matching partial mode configuration -- using default config in silent mode");
    // Without a matching rule, the backup name gets no extension.
    extension.clear();
    return default_rule_[model_kind_];
}

// Registers the writer under mutex_, then does the slow work under the entry's own lock, so a long
// copy of one file does not hold up events for others. The return value is the entry's state, or
// ignored when the entry was retired in between. The first write to an entry settles its state;
// later writes find it settled and neither copy nor measure again.
std::uint32_t event_handler::on_file_write(hexward_file_event* event) {
    const std::u16string path = text_or_empty(event->file_path);
    const std::u16string process = text_or_empty(event->process_path);
    std::shared_ptr<cache_entry> entry;
    bool found = true;
    std::size_t cache_size = 0;
    std::uint64_t initiator_size = 0;
    {
        // Finding the entry and adding the pid happen under one lock, so a cleanup cannot see the
        // new entry with an empty writer set. An exception while the entry is being built leaves
        // the cache as it was.
        std::lock_guard lock(mutex_);
        auto it = cache_.find(path);
        if (it == cache_.end()) {
            found = false;
            auto e = std::make_shared<cache_entry>();
            e->cookie = event->cookie;
            e->file_path = path;
            e->initial_size = std::filesystem::file_size(linux_of(path));  // throws when it is no regular file
            e->rule = rule_for(path, e->rule_extension);
            it = cache_.emplace(path, std::move(e)).first;
        }
        entry = it->second;
        entry->writers.insert(event->pid);
        entry->last_pid = event->pid;
        entry->last_process_path = process;
        // Starts at the limit itself, and should_try_backup refuses only larger values. A process
        // whose image is missing, unreadable or has an untranslatable path therefore does not lose
        // its backup over an unknown size.
        entry->initiator_size = max_initiator_size_;
        try {
            const auto image = linux_of(process);
            std::error_code ec;
            if (std::filesystem::is_regular_file(image, ec)) {
                const auto size = std::filesystem::file_size(image, ec);
                if (!ec) entry->initiator_size = size;
            }
        } catch (const std::exception&) {
        }
        initiator_size = entry->initiator_size;
        cache_size = cache_.size();
    }
    HALVO_LOG(3, u"[XRG] %ls (%u) is modifying %ls, found in cache: %ls, current cache size: %zu", process.c_str(),
              event->pid, path.c_str(), found ? u"yes" : u"no", cache_size);

    // The event's own I/O object does the copy and the first statistics; on_file_event has made
    // sure it is set.
    stealth_io_t& io = *event->stealth_io;
    {
        // A file backed up by an earlier write keeps its one backup and is counted once.
        std::lock_guard entry_lock(entry->mutex);
        if (entry->state == backup_created) return backup_created;
    }
    if (should_try_backup(*entry, initiator_size, process)) {
        // Tells the thread that made the copy from one that waited for the lock and found it done;
        // only the former adds to the ledger.
        bool made = false;
        std::uint32_t state;
        {
            std::lock_guard entry_lock(entry->mutex);
            // Its writers ended meanwhile (the entry left the cache): a backup made now
            // would never be scored nor deleted.
            if (entry->retired) return ignored;
            // Tested again under the lock, as another writer may have settled the state since the
            // check above. A failed copy is not tried a second time for this entry.
            if (entry->state == not_processed) {
                made = make_backup(io, *entry) == 0;
                entry->state = made ? backup_created : backup_failed;
            }
            state = entry->state;
        }
        if (state == backup_created) {
            if (made) {
                // Counts the size the file had when the entry was created, the same figure the
                // limit check used.
                usage_.add(entry->backup_path, entry->initial_size);
                HALVO_LOG(1, u"[XRG] Incrementing disk usage for entry '%s' by %llu bytes. Current usage after change: %llu bytes",
                          path.c_str(), static_cast<unsigned long long>(entry->initial_size),
                          static_cast<unsigned long long>(usage_.held()));
            }
            return backup_created;
        }
        if (disk_monitor_) disk_report(backup_failure);
    }
    HALVO_LOG(3, u"[XRG] Proceeding to silent mode, using XRG without backup");
    return calculate_pre_modification(io, *entry);
}

// Cheap refusals come first and the disk query last. Runs without mutex_ or the entry's lock,
// because disk_report takes mutex_ and calls out to the user's callback.
bool event_handler::should_try_backup(const cache_entry& entry, std::uint64_t initiator_size,
                                      const std::u16string& process) {
    if (!backup_enabled_ || entry.rule.backup_disabled) {
        HALVO_LOG(3, u"[XRG] Backup disabled %s. Skipping backup. Path: '%s'",
                  !backup_enabled_ ? u"by global flag" : u"by partial mode config", process.c_str());
        return false;
    }
    if (!disk_monitor_) {
        HALVO_LOG(3, u"[XRG] Backup disabled by an unusable backup folder. Skipping backup. Path: '%s'",
                  process.c_str());
        return false;
    }
    // An initiator of exactly the maximum size still gets a backup.
    if (initiator_size > max_initiator_size_) {
        HALVO_LOG(3, u"initiator process '%s' is larger than initiator file size. Skipping backup", process.c_str());
        return false;
    }
    std::bitset<64> bits;
    try {
        // Asks about the usage as it would be with this file included: 300 bytes held and a
        // 50-byte file are checked as 350.
        bits = disk_monitor_->check(usage_.current() + entry.initial_size);
    } catch (const std::system_error& e) {
        HALVO_LOG(4, u"Error occurred while trying to perform disk checks: %hs", e.what());
        if (on_error_) on_error_(2, 2, static_cast<std::uint32_t>(e.code().value()));
        // When the limits cannot be checked, none counts as exceeded and the backup is tried; the
        // error callback has been told.
        bits.reset();
    } catch (...) {
        HALVO_LOG(4, u"Unknown error occurred while trying to perform disk checks");
        if (on_error_) on_error_(2, 2, 574);
        bits.reset();
    }
    // The allowance is looked at before the capacity, so when both are exceeded only the allowance
    // is reported.
    if (bits.test(halvo::kAllowanceBit)) {
        HALVO_LOG(3, u"[XRG] Usage has exceeded max allowed for XRG. Skipping backup.");
        disk_report(allowance_exceeded);
        return false;
    }
    if (bits.test(halvo::kCapacityBit)) {
        HALVO_LOG(3, u"[XRG] Creating backup would exceed disk capacity. Skipping backup.");
        disk_report(capacity_exceeded);
        return false;
    }
    if (bits.test(halvo::kShareBit)) {
        HALVO_LOG(3, u"[XRG] Usage has exceeded percentage of free space allocated. Backups may fail, but we'll try anyway.");
        // Unlike the two limits above, this one only reports; the backup still goes ahead.
        disk_report(share_exceeded);
    }
    return true;
}

// Needs a non-null disk_monitor_, which its callers check. The entry count is read under mutex_,
// but the callback runs after the lock is released, so a slow one does not block file events.
void event_handler::disk_report(std::uint32_t reason) {
    const halvo::disk_usage_info volume = disk_monitor_->volume();
    std::size_t entries;
    {
        std::lock_guard lock(mutex_);
        entries = cache_.size();
    }
    if (on_disk_usage_) on_disk_usage_(reason, volume.capacity, usage_.held(), static_cast<std::uint32_t>(entries));
}

std::uint32_t event_handler::make_backup(stealth_io_t& io, cache_entry& entry) {
    // The name is stored before the copy starts, so it stays set even when the copy fails. That is
    // why clean_cache_entry looks for the file and does not go by the name alone.
    entry.backup_path = backup_name(disk_monitor_->folder(), entry.rule_extension);
    return backup_file(io, entry.file_path.c_str(), io_context{entry.cookie, 0, 0}, entry.backup_path.c_str(),
                       io_context{entry.cookie, 1, 0});
}

// The path without a backup: statistics of the file are kept in pre_records, and calculate_scores
// later uses them as the old side. Holding the entry's lock throughout makes a second writer wait
// for the result instead of measuring again.
std::uint32_t event_handler::calculate_pre_modification(stealth_io_t& io, cache_entry& entry) {
    std::lock_guard lock(entry.mutex);
    if (entry.retired) return ignored;
    // Only an unsettled entry is measured; any other state is returned as it stands.
    if (entry.state == not_processed) {
        const std::uint32_t e =
            compute_file_statistics(entry.file_path.c_str(), io, io_context{entry.cookie, 1, 0}, entry.rule,
                                    entry.pre_records);
        if (e) {
            HALVO_LOG(4, u"[XRG] failed to processing %ls during pre_modification, error = %u", entry.file_path.c_str(), e);
            entry.state = pre_modification_failed;
        } else {
            entry.state = pre_modification_done;
        }
    }
    return entry.state;
}

// Takes the closing process off the file's writers and hands the entry on when none is left. With
// writers 10 and 20, the close by 10 sets remaining_writers to 1 and returns pending; the close by
// 20 sets it to 0 and sends the entry to process_entry.
std::uint32_t event_handler::on_file_cleanup(hexward_file_event* event) {
    const std::u16string path = text_or_empty(event->file_path);
    const char16_t* process = text_or_empty(event->process_path);
    std::shared_ptr<cache_entry> entry;
    std::size_t cache_size = 0;
    {
        std::unique_lock lock(mutex_);
        auto it = cache_.find(path);
        if (it == cache_.end()) {
            lock.unlock();
            HALVO_LOG(1, u"[XRG] %ls (%u) closed '%ls', event is ignored because it has no entry in cache", process,
                      event->pid, path.c_str());
            return ignored;
        }
        if (it->second->writers.empty()) {
            lock.unlock();
            HALVO_LOG(1, u"[XRG] %ls (%u) closed '%ls', event is ignored because its writing processes list is empty",
                      process, event->pid, path.c_str());
            return ignored;
        }
        auto& writers = it->second->writers;
        // A pid that is not among the writers changes nothing here, and the event ends as pending.
        writers.erase(event->pid);
        event->remaining_writers = static_cast<std::uint32_t>(writers.size());
        if (!writers.empty()) {
            std::u16string pids;
            for (std::uint32_t pid : writers) pids += host::text::format(u"[%llu]", static_cast<unsigned long long>(pid));
            HALVO_LOG(3, u"[XRG] %ls (%u) closed '%ls', processing is pending because the file is still opened by %u writing processes (%ls)",
                      process, event->pid, path.c_str(), static_cast<unsigned>(writers.size()), pids.c_str());
            return pending;
        }
        // The shared pointer is taken before the erase so that the entry outlives its place in the
        // cache. The next write to the same path starts a new entry with a new initial size.
        entry = it->second;
        cache_.erase(it);
        cache_size = cache_.size();
    }
    const bool queued_now = process_entry(entry);
    HALVO_LOG(3, u"[XRG] %ls (%u) closed '%ls', processing was %ls, current cache size: %zu", process, event->pid,
              path.c_str(), queued_now ? u"queued" : u"NOT queued", cache_size);
    return queued_now ? queued : ignored;
}

// Takes an entry that has already left the cache. Only one with something to compare against, a
// backup or statistics, goes to the pool; the rest are cleaned up at once and give false.
bool event_handler::process_entry(const std::shared_ptr<cache_entry>& entry) {
    std::uint32_t state;
    {
        std::lock_guard lock(entry->mutex);
        state = entry->state;
        // Set in the same locked section that reads the state. A writer that fetched the entry
        // before it left the cache sees the flag and returns ignored, so the state cannot change
        // after this decision.
        entry->retired = true;
    }
    // A backed-up file stays counted while its backup exists: the service still needs it
    // to restore the file after the verdict.
    if (state != backup_created && state != pre_modification_done) {
        clean_cache_entry(*entry);
        return false;
    }
    // The job holds its own shared pointer, so the entry lives until it is scored. It also uses
    // this, which is why uninit shuts the pool down first.
    if (pool_) pool_->QueueWork([this, entry] { run_entry_with_model(entry); }, true);
    return true;
}

// Does nothing for an entry without a backup or one whose file is already gone, so a failed copy
// needs no special case.
void event_handler::clean_cache_entry(cache_entry& entry) {
    if (entry.backup_path.empty() || !io_ || !exists_no_follow(entry.backup_path)) return;
    const io_context context{entry.cookie, 1, 0};
    const std::uint32_t e = io_->delete_file(entry.backup_path.c_str(), &context);
    // The ledger gives the bytes back only when the deletion succeeded; a file that stays on disk
    // stays counted until backup_ledger::current finds it missing.
    if (!e) usage_.remove(entry.backup_path);
    HALVO_LOG(3, u"[XRG] deleting backup file %ls of %ls, error = %d", entry.backup_path.c_str(),
              entry.file_path.c_str(), static_cast<int>(e));
}

// Called with the entry's lock held. When either side cannot be read, the result has no scores, no
// detection and both counts at 0.
event_handler::scores_result event_handler::calculate_scores(cache_entry& entry) {
    scores_result r;
    // Set by handle_notify_force_detection. It decides the verdict without reading a file, so the
    // score list stays empty.
    if (entry.flags.load() & 1) {
        r.detection = true;
        return r;
    }
    std::vector<file_statistics> before, after;
    if (backup_enabled_ && entry.state == backup_created) {
        const std::uint32_t e =
            compute_file_statistics(entry.backup_path.c_str(), *io_, io_context{entry.cookie, 1, 0}, entry.rule, before);
        if (e) {
            HALVO_LOG(4, u"[XRG] failed processing (original) '%ls': %u", entry.backup_path.c_str(), e);
            return r;
        }
    } else {
        // Moves the records out, so they serve for one scoring only; an entry is queued once,
        // after it leaves the cache.
        before = std::move(entry.pre_records);
    }
    if (const std::uint32_t e =
            compute_file_statistics(entry.file_path.c_str(), *io_, io_context{entry.cookie, 0, 0}, entry.rule, after)) {
        HALVO_LOG(4, u"[XRG] failed processing (modified) '%ls': %u", entry.file_path.c_str(), e);
        return r;
    }
    r.before = before.size();
    r.after = after.size();
    // The model is given both sides only when they have the same, non-zero number of records.
    // Going from 8 records to 7 gives no scores and no detection.
    if (!before.empty() && before.size() == after.size()) {
        r.scores = model_->score(model_input{0, before, after}, [&](double p) {
            // The first score that counts as a detection settles the verdict, and the callback
            // answers false from then on.
            if (!model_->is_detection(p)) return true;
            r.detection = true;
            return false;
        });
    } else {
        HALVO_LOG(3, u"[XRG] variable size mismatch %zu -> %zu", r.before, r.after);
    }
    return r;
}

// Runs on a pool thread. Every exception is caught here so that none escapes into the worker, and
// one file that fails does not affect the next.
void event_handler::run_entry_with_model(const std::shared_ptr<cache_entry>& entry) {
    try {
        scores_result r;
        {
            // Released before the callback, so user code does not run under the entry's lock.
            std::lock_guard lock(entry->mutex);
            r = calculate_scores(*entry);
        }
        std::u16string text;
        for (double s : r.scores) text += host::text::format(u"%f,", s);
        HALVO_LOG(3, u"[XRG] scores [%s] (detection: %ls) calculated for '%ls', last modified by %ls (%u), # of pre/post: %zu/%zu",
                  text.c_str(), r.detection ? u"yes" : u"no", entry->file_path.c_str(),
                  entry->last_process_path.c_str(), entry->last_pid, r.before, r.after);
        // The paths and scores are pointers into the entry and the local result; a receiver that
        // needs them after the callback returns must copy them.
        hexward_callback_info info{};
        info.cookie = entry->cookie;
        info.context = context_;
        info.file_path = entry->file_path.c_str();
        info.pid = entry->last_pid;
        info.process_path = entry->last_process_path.c_str();
        info.detection = r.detection ? 1 : 0;
        info.score_count = static_cast<std::uint32_t>(r.scores.size());
        info.scores = r.scores.data();
        info.backup_path = entry->backup_path.c_str();  // "" when there is none
        info.model_type = model_kind_;
        // Called for negative results as well, and for files whose statistics could not be read;
        // the receiver has to look at detection.
        if (on_detection_) on_detection_(&info);
    } catch (const std::exception& e) {
        HALVO_LOG(4, u"[XRG] scoring '%ls' failed: %hs", entry->file_path.c_str(), e.what());
    } catch (...) {
        HALVO_LOG(4, u"[XRG] scoring '%ls' failed", entry->file_path.c_str());
    }
}

// Stands in for the cleanup events a process did not send. Entries are collected under mutex_ and
// processed after it is released, since process_entry may delete files and takes the entry's lock.
std::uint32_t event_handler::on_process_event(const hexward_process_event* event) {
    std::vector<std::shared_ptr<cache_entry>> taken;
    std::size_t cache_size = 0;
    {
        std::lock_guard lock(mutex_);
        for (auto it = cache_.begin(); it != cache_.end();) {
            auto& writers = it->second->writers;
            // An entry is taken only if this pid was its last writer. For pid 7, a file with
            // writers {7} is taken, while one with {7, 9} stays in the cache with {9}.
            if (writers.erase(event->pid) && writers.empty()) {
                taken.push_back(it->second);
                it = cache_.erase(it);
            } else {
                ++it;
            }
        }
        cache_size = cache_.size();
    }
    const char16_t* process = text_or_empty(event->process_path);
    for (const auto& entry : taken) {
        if (process_entry(entry))
            HALVO_LOG(3, u"[XRG] processing for '%ls' has been queued because its only writing process %ls (%u) is terminated",
                      entry->file_path.c_str(), process, event->pid);
    }
    HALVO_LOG(1, u"[XRG] received process %ls event for %ls (%u), %zu entries removed from cache, current cache size: %zu",
              process_type_name(event->type), process, event->pid, taken.size(), cache_size);
    // Counts every entry taken from the cache, including those process_entry cleaned up without
    // queueing.
    return static_cast<std::uint32_t>(taken.size());
}

std::uint32_t event_handler::notify_event(const hexward_notification* notification) {
    switch (notification->type) {
    case 0: return 0;
    case 1:
        // For type 1, data must point to a 32-bit pid; a null pointer is accepted and does
        // nothing.
        if (notification->data) handle_notify_force_detection(*static_cast<const std::uint32_t*>(notification->data));
        return 0;
    default: return 160;
    }
}

// Marks the cached files that have this pid among their writers at this moment. Entries already
// handed to the pool are not reached, and a mark stays when the pid later leaves the writer set.
// The result is 0 even when no file matched.
std::uint32_t event_handler::handle_notify_force_detection(std::uint32_t pid) {
    HALVO_LOG(3, u"[XRG] forcing detection of all files written to by pid %u", pid);
    std::lock_guard lock(mutex_);
    for (auto& [path, entry] : cache_)
        if (entry->writers.count(pid)) entry->flags |= 1;
    return 0;
}

}  // namespace hexward
