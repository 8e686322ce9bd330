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
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_fetcher.h"

namespace halvo {

namespace {

const char16_t* text(const char16_t* p) { return p ? p : u""; }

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

constexpr std::size_t kMaxTrustedProcesses = 64;
// Past this many kept backups the oldest goes (the disk limits bound their bytes).
constexpr std::size_t kMaxKeptBackups = 4096;

std::uint32_t clamp32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

xrg_sensor_rules_factory set_xrg_sensor_rules_factory(xrg_sensor_rules_factory factory) {
    std::lock_guard lock(seams_mutex());
    return std::exchange(rules_factory_slot(), std::move(factory));
}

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
        return {KOL_REPORT(make_windows_error_code(e ? e : ERROR_MOD_NOT_FOUND),
                           host::text::format(u"load %s", path).c_str()),
                nullptr};
    }
    auto lib = std::make_unique<xrg_library>();
    bool all = bind(module, "initialize", lib->initialize);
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

std::error_code hexward_binding_details::initialize(const hexward_settings& settings) {
    {
        std::lock_guard lock(alert_mutex_);
        alert_queue_.clear();
        trusted_.clear();
    }
    auto [io_error, io] = get_stealth_io();
    if (io_error) return io_error;
    stealth_io_ = std::move(io);

    {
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
    load.max_disk_usage_percent = static_cast<std::uint32_t>(std::max(settings.disk_percentage, 0));
    load.on_disk_usage = &report_disk_usage;
    load.on_user_event = &report_user_event;
    load.on_error = &report_error_event;
    load.model = static_cast<std::uint32_t>(settings.model);
    auto [load_error, library] = load_xrg_library(load);
    if (load_error) return load_error;
    library_ = std::move(library);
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
    if (!rules)
        return KOL_REPORT(make_windows_error_code(ERROR_NOT_SUPPORTED), u"xrg_pyx_sensor::initialize");
    rules_ = std::move(rules);

    KOL_LOG(3, u"[XRG] hexward is initialized using %ls with working dir: %ls, extensions: %ls, folders: %ls",
            settings.library_path.c_str(), settings.backup_folder.c_str(), settings.extensions.c_str(),
            settings.folders.c_str());
    return {};
}

void hexward_binding_details::shut_down() {
    if (std::exchange(shut_down_, true)) return;
    if (rules_) rules_->disable_monitoring();
    {
        std::unique_lock lock(callback_mutex_);
        KOL_LOG(3, u"[XRG] shutting down initiated, there are %u outstanding callback(s)", outstanding_);
        callback_done_.wait(lock, [this] { return outstanding_ == 0; });
    }
    std::list<hexward_detection_info> kept;
    {
        std::lock_guard lock(alert_mutex_);
        kept.swap(kept_);
    }
    for (const auto& k : kept) delete_backup(k.backup_path);
    library_.reset();
    rules_.reset();
    stealth_io_.reset();
    on_detection_ = nullptr;
    {
        std::lock_guard lock(seams_mutex());
        reporters_slot() = {};
    }
    KOL_LOG(3, u"[XRG] hexward is now shut down");
}

void hexward_binding_details::monitor_process(std::uint32_t process_id, const std::u16string& path, int image_fd,
                                              int pidfd) {
    if (rules_) rules_->monitor_process(process_id, path, image_fd, pidfd);
}

int hexward_binding_details::process_descriptor(std::uint32_t process_id) {
    return rules_ ? rules_->process_descriptor(process_id) : -1;
}

bool hexward_binding_details::is_pid_still_valid(std::uint32_t process_id, const std::u16string& image_path) {
    return rules_ && rules_->is_pid_still_valid(process_id, image_path);
}

void hexward_binding_details::force_detection(std::uint32_t process_id) {
    if (!library_) return;
    const hexward_notification n{1, 0, &process_id};
    if (const std::uint32_t rc = library_->notify_event(&n))
        KOL_LOG(4, u"[XRG] notify_event for process %u failed with error %u", process_id, rc);
}

void hexward_binding_details::stop_monitoring(std::uint32_t process_id) {
    if (rules_) rules_->disable_monitoring(process_id);
}

void hexward_binding_details::trust_process(std::uint32_t process_id, const std::u16string& hash) {
    if (hash.empty()) return;
    for (const auto& k : take_kept(process_id, hash)) delete_backup(k.backup_path);
    if (is_trusted(process_id, hash)) return;
    std::lock_guard lock(alert_mutex_);
    if (trusted_.size() >= kMaxTrustedProcesses) trusted_.pop_front();
    trusted_.emplace_back(process_id, hash);
}

std::vector<hexward_detection_info> hexward_binding_details::take_kept(std::uint32_t process_id,
                                                                        const std::u16string& hash) {
    std::vector<hexward_detection_info> out;
    std::lock_guard lock(alert_mutex_);
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->process_id == process_id && it->sha256 == hash) {
            out.push_back(std::move(*it));
            it = kept_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

void hexward_binding_details::drop_ended() {
    // Each process asked once, outside the lock.
    std::set<std::pair<std::uint32_t, std::u16string>> processes, gone;
    {
        std::lock_guard lock(alert_mutex_);
        for (const auto& k : kept_) processes.emplace(k.process_id, k.process_image_path);
    }
    for (const auto& p : processes)
        if (!rules_ || !rules_->is_pid_still_valid(p.first, p.second)) gone.insert(p);
    if (gone.empty()) return;
    std::vector<hexward_detection_info> ended;
    {
        std::lock_guard lock(alert_mutex_);
        for (auto it = kept_.begin(); it != kept_.end();) {
            if (gone.count({it->process_id, it->process_image_path})) {
                ended.push_back(std::move(*it));
                it = kept_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& k : ended) delete_backup(k.backup_path);
}

void hexward_binding_details::delete_backup(const std::u16string& path) {
    if (!stealth_io_) return;
    if (const std::uint32_t rc = stealth_io_->delete_file(path.c_str(), nullptr))
        KOL_LOG(4, u"[XRG] failed to delete backup '%s' with error: %d", path, static_cast<std::int32_t>(rc));
}

bool hexward_binding_details::is_trusted(std::uint32_t process_id, const std::u16string& hash) {
    std::lock_guard lock(alert_mutex_);
    return !hash.empty() && std::find(trusted_.begin(), trusted_.end(), std::pair(process_id, hash)) != trusted_.end();
}

void hexward_binding_details::callback(const hexward_callback_info* info) {
    // Nothing may go back into the model's pool.
    if (!info || !info->context) return;
    try {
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
        ++outstanding_;
    }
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
    d.sha256 = rules_ ? rules_->get_process_hash(info.pid, d.process_image_path) : std::u16string();
    d.detection = info.detection ? 1 : 0;
    d.score = info.scores && info.score_count ? info.scores[info.score_count - 1] : 0.0;
    d.model = info.model_type;
    const char16_t* name = model_short_name(info.model_type);
    d.malware_name = host::text::format(u"XRG/Suspect.%s!%s", name, d.sha256.substr(0, 12));
    d.malware_type = host::text::format("XRG/%ls", name);

    KOL_LOG(3, u"[XRG] score %s (detection:%s) returned for %s (%u)(%s) which last modified %s, backup: %s",
            scores, d.detection ? u"yes" : u"no", d.process_image_path, d.process_id, d.sha256, d.target_path,
            d.backup_path);

    if (!on_detection_) throw std::logic_error("no detection handler");
    on_detection_(d);

    if (d.backup_path.empty()) {
        KOL_LOG(3, u"[XRG] Skipping action for %s which last modified %s, no backup available (silent mode)",
                d.process_image_path, d.target_path);
        return;
    }
    if (d.detection) {
        hexward_remediation remediation;
        {
            std::lock_guard lock(seams_mutex());
            remediation = remediation_slot();
        }
        if (remediation)
            remediation(*this, d);
        else
            KOL_LOG(4, u"[XRG] no remediation for %s (%u); backup kept: %s", d.target_path, d.process_id,
                    d.backup_path);
        return;
    }
    // Passed: while its process runs a later change of it may be convicted, and this one
    // is then restored too; so the backup stays until the process ends or is trusted.
    drop_ended();
    if (!d.sha256.empty() && !is_trusted(d.process_id, d.sha256) && rules_ &&
        rules_->is_pid_still_valid(d.process_id, d.process_image_path)) {
        std::optional<hexward_detection_info> dropped;
        {
            std::lock_guard lock(alert_mutex_);
            if (kept_.size() >= kMaxKeptBackups) {
                dropped = std::move(kept_.front());
                kept_.pop_front();
            }
            kept_.push_back(d);
        }
        if (dropped) delete_backup(dropped->backup_path);
        return;
    }
    delete_backup(d.backup_path);
}

std::pair<std::error_code, std::unique_ptr<hexward_model>> make_hexward_model(
    const hexward_settings& settings) {
    auto binding = std::make_unique<hexward_binding_details>();
    if (std::error_code e = binding->initialize(settings)) return {e, nullptr};
    return {std::error_code(), std::move(binding)};
}

}  // namespace halvo
