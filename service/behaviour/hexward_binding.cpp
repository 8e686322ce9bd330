/*
 * Ties the loaded model library to the sensor rules that feed it and to the handlers that act on
 * its verdicts. Events go from the rules straight into the library's entry points; each scored
 * change comes back through the static callback to on_callback, which informs the detection
 * handler and then hands the backup to remediation, keeps it or deletes it. The factories and
 * telemetry reporters sit in process-wide slots under one mutex; answers and kept backups are
 * under alert_mutex_, the count of running callbacks under callback_mutex_. Teardown order
 * matters: events stop first, callbacks drain, and only then do the library and what it was lent
 * go.
 */
#include "service/behaviour/hexward_binding.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>

#include "host/loader/loader.h"
#include "host/text/format.h"
#include "host/win/errors.h"
#include "platform/core/library_wrappers.h"
#include "platform/core/path_macros.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_fetcher.h"

namespace halvo {

namespace {

// The library may pass null for a text; an empty string lets it be assigned or formatted without a
// check at each use.
const char16_t* text(const char16_t* p) { return p ? p : u""; }

// Guards the three slots below. Being function-local statics, they are built at first use, so a
// call made during static initialisation finds them ready.
std::mutex& seams_mutex() {
    static std::mutex m;
    return m;
}
xrg_sensor_rules_factory& rules_factory_slot() {
    static xrg_sensor_rules_factory f;
    return f;
}
hexward_remediation& remediation_slot() {
    static hexward_remediation r;
    return r;
}

// The library's report functions carry no context: the one binding's reporters are kept
// here while it runs.
hexward_telemetry_reporters& reporters_slot() {
    static hexward_telemetry_reporters r;
    return r;
}
// Returns a copy taken under the lock, so the reporter itself runs with the mutex free and may be
// replaced or cleared meanwhile.
template <class F>
F reporter(F hexward_telemetry_reporters::*member) {
    std::lock_guard lock(seams_mutex());
    return reporters_slot().*member;
}
void report_disk_usage(std::uint32_t reason, std::uint64_t capacity, std::uint64_t usage,
                       std::uint32_t entries) {
    if (auto f = reporter(&hexward_telemetry_reporters::disk_space)) f(reason, capacity, usage, entries);
}
void report_user_event(std::uint32_t kind, const char16_t* value) {
    if (auto f = reporter(&hexward_telemetry_reporters::user_event)) f(kind, text(value));
}
void report_error_event(std::uint32_t category, std::uint32_t operation, std::uint32_t code) {
    if (auto f = reporter(&hexward_telemetry_reporters::event_error)) f(category, operation, code);
}

// The last error is cleared first, so a code logged here comes from this lookup and not from an
// earlier call. On failure `out` is left null and the result is false, logged or not.
template <class Fn>
bool bind(HMODULE module, const char* name, Fn& out) {
    SetLastError(0);
    out = reinterpret_cast<Fn>(GetProcAddress(module, name));
    if (!out) {
        const DWORD e = GetLastError();
        if (e != 0) KOL_LOG(4, u"[XRG] failed to get proc address for '%hs': %lu", std::string(name), e);
    }
    return out != nullptr;
}

constexpr std::size_t kMaxAnswers = 64;
constexpr std::int32_t kTrustAnswer = 2;  // xrg_remediation::trust
// Past this many kept backups the oldest goes (the disk limits bound their bytes).
constexpr std::size_t kMaxKeptBackups = 4096;

// Saturates where a plain cast would wrap: 4294967297 becomes 4294967295, not 1.
std::uint32_t clamp32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// The factory is read once, in initialize, so a replacement affects later bindings and leaves a
// running one with the rules it has.
xrg_sensor_rules_factory set_xrg_sensor_rules_factory(xrg_sensor_rules_factory factory) {
    std::lock_guard lock(seams_mutex());
    return std::exchange(rules_factory_slot(), std::move(factory));
}

// Unlike the rules' factory, this slot is read for each change that needs remediation, so a
// replacement takes effect on running bindings too.
hexward_remediation set_hexward_remediation(hexward_remediation remediation) {
    std::lock_guard lock(seams_mutex());
    return std::exchange(remediation_slot(), std::move(remediation));
}

const char16_t* model_short_name(std::uint32_t model) {
    switch (model) {
        case 0:
            return u"PLS";
        case 1:
            return u"BSF";
        default:
            return u"unknown";
    }
}

// ---- the library ------------------------------------------------------------------------------

xrg_library::~xrg_library() {
    if (shut_down) shut_down();
    if (module) FreeLibrary(module);
}

std::pair<std::error_code, std::unique_ptr<xrg_library>> load_xrg_library(const xrg_load_parameters& p) {
    const std::u16string& path = p.library_path;
    SetLastError(0);  // a refused relative path leaves the last error as it was
    HMODULE module = Keelbase::load_library_by_path(path.c_str());
    if (!module) {
        const DWORD e = GetLastError();
        // The code must not be zero here: the caller looks only at the error, and a zero code
        // would read as success with no library.
        return {KOL_REPORT(make_windows_error_code(e ? e : ERROR_MOD_NOT_FOUND),
                           host::text::format(u"load %s", path).c_str()),
                nullptr};
    }
    auto lib = std::make_unique<xrg_library>();
    bool all = bind(module, "initialize", lib->initialize);
    // bind stands before `&& all` so that it runs even after a failure; every missing function is
    // then logged, not just the first.
    all = bind(module, "shut_down", lib->shut_down) && all;
    all = bind(module, "on_file_event", lib->on_file_event) && all;
    all = bind(module, "on_process_event", lib->on_process_event) && all;
    all = bind(module, "notify_event", lib->notify_event) && all;
    if (!all) {
        FreeLibrary(module);
        return {KOL_REPORT(std::error_code(host::win::crt_errno(std::errc::function_not_supported),
                                           std::generic_category()),
                           host::text::format(u"get functions from %s", path).c_str()),
                nullptr};
    }

    const std::uint32_t max_initiator = ulong_setting{u"hexward_max_initiator_file_size", 5242880u}.read_from(
        make_kol_settings_fetcher().get());
    // This struct and the folder text it points to last only for the load. The context and the
    // stealth I/O must outlive the library, because callbacks go through the one and the model's
    // file work through the other.
    hexward_config config{};
    config.revision = kHexwardRevision;
    config.backup_folder = p.backup_folder.c_str();
    config.model_type = p.model;
    config.on_detection = p.callback;
    config.context = p.context;
    config.stealth_io = p.stealth_io;
    config.max_disk_usage_kb = p.max_disk_usage_kb;
    config.max_disk_usage_percent = p.max_disk_usage_percent;
    config.backup_enabled = 1;
    config.max_initiator_size = max_initiator;
    config.on_disk_usage = p.on_disk_usage;
    config.on_user_event = p.on_user_event;
    config.on_error = p.on_error;
    if (const std::uint32_t rc = lib->initialize(&config)) {
        FreeLibrary(module);
        return {KOL_REPORT(make_windows_error_code(rc), u"hexward.dll::initialize"), nullptr};
    }
    lib->module = module;
    return {std::error_code(), std::move(lib)};
}

// ---- the binding ------------------------------------------------------------------------------

hexward_binding_details::~hexward_binding_details() { shut_down(); }

// Each step needs the one before: the library is lent the stealth I/O, and the rules are given the
// library's entry points. An early error return leaves the finished parts in the members, where
// shut_down, run by the destructor, takes them down.
std::error_code hexward_binding_details::initialize(const hexward_settings& settings) {
    {
        std::lock_guard lock(alert_mutex_);
        alert_queue_.clear();
        answers_.clear();
    }
    auto [io_error, io] = get_stealth_io();
    if (io_error) return io_error;
    stealth_io_ = std::move(io);

    {
        // In place before the library loads, so that a report made while the model starts is not
        // dropped.
        std::lock_guard lock(seams_mutex());
        reporters_slot() = settings.telemetry;
    }
    xrg_load_parameters load;
    load.library_path = settings.library_path;
    load.backup_folder = settings.backup_folder;
    load.stealth_io = stealth_io_.get();
    load.context = this;
    load.callback = &hexward_binding_details::callback;
    load.max_disk_usage_kb = clamp32(settings.disk_limit_kb);
    // A negative percentage becomes 0 before the cast, which would turn -1 into 4294967295.
    load.max_disk_usage_percent = static_cast<std::uint32_t>(std::max(settings.disk_percentage, 0));
    load.on_disk_usage = &report_disk_usage;
    load.on_user_event = &report_user_event;
    load.on_error = &report_error_event;
    load.model = static_cast<std::uint32_t>(settings.model);
    auto [load_error, library] = load_xrg_library(load);
    if (load_error) return load_error;
    library_ = std::move(library);
    // Set before the rules exist: their first event can lead to a callback, and on_callback throws
    // when it has no handler.
    on_detection_ = settings.on_detection;

    xrg_sensor_rules_factory factory;
    {
        std::lock_guard lock(seams_mutex());
        factory = rules_factory_slot();
    }
    if (!factory)
        return KOL_REPORT(make_windows_error_code(ERROR_NOT_SUPPORTED), u"xrg_pyx_sensor::initialize");
    auto [rules_error, rules] =
        factory({library_->on_file_event, library_->on_process_event, settings.extensions, settings.folders});
    if (rules_error) return rules_error;
    // A factory that reports no error but gives no rules counts as a failure, so rules_ is never
    // null after a successful initialize.
    if (!rules)
        return KOL_REPORT(make_windows_error_code(ERROR_NOT_SUPPORTED), u"xrg_pyx_sensor::initialize");
    rules_ = std::move(rules);

    // The folder as the library resolves it (the setting may hold placeholders).
    std::u16string working_dir = settings.backup_folder;
    // Expanded for the log line only; the library was given the folder as the setting has it.
    Keelbase::CommonReplacements().expand(working_dir);
    KOL_LOG(3, u"[XRG] hexward is initialized using %ls with working dir: %ls, extensions: %ls, folders: %ls",
            settings.library_path.c_str(), working_dir.c_str(), settings.extensions.c_str(),
            settings.folders.c_str());
    return {};
}

// The flag is never reset, so a binding serves once, and the destructor's call does nothing after
// an explicit one. It must not be called from within a callback: that callback is itself counted,
// and the wait below would never end.
void hexward_binding_details::shut_down() {
    if (std::exchange(shut_down_, true)) return;
    // Has to come first: while events still flow, new callbacks could keep the count above zero.
    if (rules_) rules_->disable_monitoring();
    {
        // Logged outside the lock: the log takes locks of its own (its sinks').
        std::unique_lock lock(callback_mutex_);
        const auto outstanding = outstanding_;
        lock.unlock();
        KOL_LOG(3, u"[XRG] shutting down initiated, there are %u outstanding callback(s)", outstanding);
        lock.lock();
        // The predicate covers the moment the lock was free for logging: a callback that finished
        // then has sent its notification already, but the count shows it.
        callback_done_.wait(lock, [this] { return outstanding_ == 0; });
    }
    std::list<hexward_detection_info> kept;
    {
        std::lock_guard lock(alert_mutex_);
        kept.swap(kept_);
    }
    // Has to precede the resets, since delete_backup returns without deleting once stealth_io_ is
    // gone.
    for (const auto& k : kept) delete_backup(k.backup_path);
    // The library goes while the stealth I/O it was lent still exists. The rules hold its entry
    // points a little longer, which works because monitoring has already been stopped.
    library_.reset();
    rules_.reset();
    stealth_io_.reset();
    on_detection_ = nullptr;
    {
        std::lock_guard lock(seams_mutex());
        // Cleared last, so reports the model makes while it shuts down still arrive.
        reporters_slot() = {};
    }
    KOL_LOG(3, u"[XRG] hexward is now shut down");
}

// Ignored while there are no rules, that is before initialize completes and after shut_down. The
// queries below answer the same case with -1, false or an empty list.
void hexward_binding_details::monitor_process(std::uint32_t process_id, const std::u16string& path, int image_fd,
                                              int pidfd) {
    if (rules_) rules_->monitor_process(process_id, path, image_fd, pidfd);
}

void hexward_binding_details::expect_process(std::uint32_t process_id, int pidfd) {
    if (rules_) rules_->expect_process(process_id, pidfd);
}

int hexward_binding_details::process_descriptor(std::uint32_t process_id) {
    return rules_ ? rules_->process_descriptor(process_id) : -1;
}

bool hexward_binding_details::is_pid_still_valid(std::uint32_t process_id) {
    return rules_ && rules_->is_pid_still_valid(process_id);
}

std::vector<std::pair<std::uint32_t, host::fs::UniqueFd>> hexward_binding_details::program_processes(
    std::uint32_t process_id) {
    if (!rules_) return {};
    return rules_->program_processes(process_id);
}

// The notification points at the parameter itself, so the id can be read only until notify_event
// returns. A failure is logged and not passed to the caller.
void hexward_binding_details::force_detection(std::uint32_t process_id) {
    if (!library_) return;
    const hexward_notification n{1, 0, &process_id};
    if (const std::uint32_t rc = library_->notify_event(&n))
        KOL_LOG(4, u"[XRG] notify_event for process %u failed with error %u", process_id, rc);
}

// Goes straight to the entry point that the rules were also given, without telling the rules
// anything.
void hexward_binding_details::process_ended(std::uint32_t process_id) {
    if (!library_) return;
    const hexward_process_event e{1, process_id, u""};
    library_->on_process_event(&e);
}

// Ends the watch of this one id; the overload without an argument, used by shut_down, ends them
// all.
void hexward_binding_details::stop_monitoring(std::uint32_t process_id) {
    if (rules_) rules_->disable_monitoring(process_id);
}

// Once either program is known, id and hash no longer count: programs 7 and 0 differ even with
// equal ids and hashes. With both at 0, id and hash must both match, and two empty hashes do not.
bool same_subject(const hexward_detection_info& a, const hexward_detection_info& b) {
    if (a.program != 0 || b.program != 0) return a.program == b.program;
    return a.process_id == b.process_id && !a.sha256.empty() && a.sha256 == b.sha256;
}

// Wider than same_subject: the process id plays no part and either match is enough. Programs 7 and
// 9 with one hash fold together though they are different subjects; a detection with neither hash
// nor program folds with nothing, not even itself.
bool folds_with(const hexward_detection_info& a, const hexward_detection_info& b) {
    return (!a.sha256.empty() && a.sha256 == b.sha256) || (a.program != 0 && a.program == b.program);
}

void hexward_binding_details::remember_answer(const hexward_detection_info& info, std::int32_t action) {
    // Without a program only a trust is kept, by id and hash (a hash that failed names no
    // process).
    if (info.program == 0 && (action != kTrustAnswer || info.sha256.empty())) return;
    if (action == kTrustAnswer)
        for (const auto& k : take_kept(info)) delete_backup(k.backup_path);
    // Locked only now because take_kept above takes the same mutex, which is not recursive.
    std::lock_guard lock(alert_mutex_);
    for (auto& a : answers_)
        if (same_subject(a.subject, info)) {
            // The entry keeps its place in the list, so the order of dropping follows a subject's
            // first answer, not its latest.
            a.action = action;
            return;
        }
    // With 64 answers held, a 65th subject pushes out the first, whose later changes then count as
    // unanswered.
    if (answers_.size() >= kMaxAnswers) answers_.pop_front();
    answers_.push_back({info, action});
}

std::optional<std::int32_t> hexward_binding_details::answer_for(const hexward_detection_info& info) {
    std::lock_guard lock(alert_mutex_);
    for (const auto& a : answers_)
        if (same_subject(a.subject, info)) return a.action;
    // Means not answered, or pushed out by newer answers; is_trusted treats both as no trust.
    return std::nullopt;
}

bool hexward_binding_details::is_trusted(const hexward_detection_info& info) {
    const auto a = answer_for(info);
    return a && *a == kTrustAnswer;
}

// Entries are moved out under the lock, so two callers cannot get the same backup. From then on
// its file is the caller's to restore or delete, as shut_down no longer finds it in kept_.
std::vector<hexward_detection_info> hexward_binding_details::take_kept(const hexward_detection_info& info) {
    std::vector<hexward_detection_info> out;
    std::lock_guard lock(alert_mutex_);
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (same_subject(*it, info)) {
            out.push_back(std::move(*it));
            it = kept_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

void hexward_binding_details::drop_ended() {
    // Each program (or process without one) asked once, outside the lock.
    std::set<std::uint64_t> programs, gone_programs;
    std::set<std::uint32_t> processes, gone_processes;
    {
        std::lock_guard lock(alert_mutex_);
        for (const auto& k : kept_) {
            if (k.program) programs.insert(k.program);
            else processes.insert(k.process_id);
        }
    }
    // Without rules nothing can be confirmed as running, so everything counts as ended. Three kept
    // changes of program 7 cost a single question.
    for (const std::uint64_t p : programs)
        if (!rules_ || !rules_->is_program_running(p)) gone_programs.insert(p);
    for (const std::uint32_t p : processes)
        if (!rules_ || !rules_->is_pid_still_valid(p)) gone_processes.insert(p);
    if (gone_programs.empty() && gone_processes.empty()) return;
    std::vector<hexward_detection_info> ended;
    {
        std::lock_guard lock(alert_mutex_);
        // Walked afresh because the list may have changed while the lock was free; only entries
        // whose program or process was found ended are taken.
        for (auto it = kept_.begin(); it != kept_.end();) {
            if (it->program ? gone_programs.count(it->program) != 0 : gone_processes.count(it->process_id) != 0) {
                ended.push_back(std::move(*it));
                it = kept_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& k : ended) delete_backup(k.backup_path);
}

// A failure is only logged. The callers have already taken the entry out of kept_, so the file is
// not tried again.
void hexward_binding_details::delete_backup(const std::u16string& path) {
    if (!stealth_io_) return;
    if (const std::uint32_t rc = stealth_io_->delete_file(path.c_str(), nullptr))
        KOL_LOG(4, u"[XRG] failed to delete backup '%s' with error: %d", path, static_cast<std::int32_t>(rc));
}


void hexward_binding_details::callback(const hexward_callback_info* info) {
    // Nothing may go back into the model's pool.
    if (!info || !info->context) return;
    try {
        // Whatever the detection handler or remediation throws ends in the catch arms below as a
        // log line, as does the logic_error for a missing handler.
        static_cast<hexward_binding_details*>(info->context)->on_callback(*info);
    } catch (const std::exception& e) {
        KOL_LOG(4, u"[XRG] callback failed: %hs", std::string(e.what()));
    } catch (...) {
        KOL_LOG(4, u"[XRG] callback failed");
    }
}

void hexward_binding_details::on_callback(const hexward_callback_info& info) {
    {
        std::lock_guard lock(callback_mutex_);
        // Counted before any other member is touched: this is what makes shut_down hold back from
        // releasing rules_ and stealth_io_ while this callback uses them.
        ++outstanding_;
    }
    // Lowers the count on every way out, including an exception; a count left raised would make
    // shut_down wait forever.
    struct done_guard {
        hexward_binding_details* self;
        ~done_guard() {
            {
                std::lock_guard lock(self->callback_mutex_);
                --self->outstanding_;
            }
            self->callback_done_.notify_all();
        }
    } guard{this};

    std::u16string scores;
    for (std::uint32_t i = 0; info.scores && i < info.score_count; ++i)
        scores += host::text::format(u" %f,", info.scores[i]);

    hexward_detection_info d;
    d.target_path = text(info.file_path);
    d.backup_path = text(info.backup_path);
    d.process_image_path = text(info.process_path);
    d.process_id = info.pid;
    // Takes the image path set above as input. An empty hash or a program of 0 means not known,
    // and same_subject and the keeping of backups below depend on that.
    d.sha256 = rules_ ? rules_->get_process_hash(info.pid, d.process_image_path) : std::u16string();
    d.program = rules_ ? rules_->program_of(info.pid) : 0;
    d.detection = info.detection ? 1 : 0;
    // The last score stands for the whole list: 0.2 and 0.9 give 0.9, and no scores give 0.0.
    d.score = info.scores && info.score_count ? info.scores[info.score_count - 1] : 0.0;
    d.model = info.model_type;
    const char16_t* name = model_short_name(info.model_type);
    // Model 1 with a hash starting a1b2c3d4e5f6 gives "XRG/Suspect.BSF!a1b2c3d4e5f6"; with no hash
    // the name ends at the exclamation mark.
    d.malware_name = host::text::format(u"XRG/Suspect.%s!%s", name, d.sha256.substr(0, 12));
    d.malware_type = host::text::format("XRG/%ls", name);

    KOL_LOG(3, u"[XRG] score %s (detection:%s) returned for %s (%u)(%s) which last modified %s, backup: %s",
            scores, d.detection ? u"yes" : u"no", d.process_image_path, d.process_id, d.sha256, d.target_path,
            d.backup_path);

    if (!on_detection_) throw std::logic_error("no detection handler");
    // Told of passed changes as well as convicted ones, with or without a backup; the detection
    // field tells them apart.
    on_detection_(d);

    if (d.backup_path.empty()) {
        KOL_LOG(3, u"[XRG] Skipping action for %s which last modified %s, no backup available (silent mode)",
                d.process_image_path, d.target_path);
        return;
    }
    // A change the model passed of a program the user had stopped (it was cut short, or
    // judged after the program's end) comes back as its convicted changes do.
    const auto answered = answer_for(d);
    // A convicted change takes this branch even if the user trusted its program. A passed one
    // takes it only when the user gave some answer other than trust.
    if (d.detection || (answered && *answered != kTrustAnswer)) {
        hexward_remediation remediation;
        {
            std::lock_guard lock(seams_mutex());
            // Copied so that it runs with the mutex free: it may wait for the user, and the
            // telemetry reporters need the same mutex meanwhile.
            remediation = remediation_slot();
        }
        if (remediation)
            remediation(*this, d);
        else
            KOL_LOG(4, u"[XRG] no remediation for %s (%u); backup kept: %s", d.target_path, d.process_id,
                    d.backup_path);
        // The backup does not enter kept_ on this path, so neither drop_ended nor shut_down will
        // delete it.
        return;
    }
    // Passed: while its program runs a later change of it may be convicted, and this one
    // is then restored too; so the backup stays until the program ends or is trusted.
    drop_ended();
    // Without a program a hash is required too, because same_subject could never match such an
    // entry later and take_kept would not find it.
    const bool runs = rules_ && (d.program ? rules_->is_program_running(d.program)
                                           : !d.sha256.empty() && rules_->is_pid_still_valid(d.process_id));
    // Asks again instead of using `answered`, as the user may have trusted the program since that
    // was read.
    if (runs && !is_trusted(d)) {
        std::optional<hexward_detection_info> dropped;
        {
            std::lock_guard lock(alert_mutex_);
            if (kept_.size() >= kMaxKeptBackups) {
                dropped = std::move(kept_.front());
                kept_.pop_front();
            }
            kept_.push_back(d);
        }
        // Deleted after the lock is released, so the file work does not hold up others that need
        // alert_mutex_.
        if (dropped) delete_backup(dropped->backup_path);
        return;
    }
    // Reached when the program has ended, cannot be identified or is trusted: no later conviction
    // would restore this change.
    delete_backup(d.backup_path);
}

std::pair<std::error_code, std::unique_ptr<hexward_model>> make_hexward_model(
    const hexward_settings& settings) {
    auto binding = std::make_unique<hexward_binding_details>();
    // On failure the half-built binding is destroyed on return, and its destructor undoes the
    // finished steps. On success only the pointer moves; the object stays where it is, as the
    // library holds its address as context.
    if (std::error_code e = binding->initialize(settings)) return {e, nullptr};
    return {std::error_code(), std::move(binding)};
}

}  // namespace halvo
