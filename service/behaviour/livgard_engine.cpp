// The behaviour scanner: configuration, the engine's life, its callback, remediation.
#include "service/behaviour/livgard_engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include "host/fs/dir.h"
#include "host/paths/shell.h"
#include "host/text/case.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/Utils/event_dispatcher.h"
#include "service/Utils/exit_handlers.h"
#include "service/Utils/file_md5.h"
#include "service/Utils/service_folders.h"
#include "service/onaccess/scan_queue.h"
#include "service/suite_com/repair.h"

namespace halvo {

namespace {

// The one scanner of the process, for the engine's plain callback.
std::atomic<livgard_engine*> g_scanner{nullptr};

// Five minutes: the longest perform_remediation_impl() waits for the engine's KSTM_POSTREMEDIATION
// message. Running out is logged but does not turn the remediation into an error.
constexpr std::int64_t kRepairWaitMs = 300000;

// For log lines only. The table is indexed by the object type itself, so its order is part of the
// contract: 1 gives the FILE name, 6 the PROCESSFILE one. The type is unsigned, so one upper bound
// keeps the index inside the nine entries; 9 and above give the boundary text.
const char16_t* object_type_name(std::uint64_t t) {
    static constexpr const char16_t* names[] = {
        u"KESTRIN_OBJECT_TYPE_INVALID",        u"KESTRIN_OBJECT_TYPE_FILE",
        u"KESTRIN_OBJECT_TYPE_REGISTRYVALUE32", u"KESTRIN_OBJECT_TYPE_REGISTRYKEY32",
        u"KESTRIN_OBJECT_TYPE_REGISTRYVALUE64", u"KESTRIN_OBJECT_TYPE_REGISTRYKEY64",
        u"KESTRIN_OBJECT_TYPE_PROCESSFILE",     u"KESTRIN_OBJECT_TYPE_REGISTRY_KEY",
        u"KESTRIN_OBJECT_TYPE_REGISTRY_VALUE"};
    return t < 9 ? names[t] : u"ERROR: OUT OF BOUNDARY";
}

// As object_type_name(), but the result is signed: a negative value has to be turned away as well
// before it indexes the thirteen names.
const char16_t* tracing_result_name(std::int32_t r) {
    static constexpr const char16_t* names[] = {
        u"KST_CLEAN",       u"KST_UNKNOWN",           u"KST_TIMEOUT",           u"KST_UNKNOWNFAILURE",
        u"KST_UNSUPPORTEDVERSION", u"KST_NOTENOUGHEVENT", u"KST_PPREQUESTEDTOENDTRACE", u"KST_REMEDIATIONCOMPLETE",
        u"KST_PROCESSTERMINATED", u"KST_NONETWORK",    u"KST_SPIKEY",            u"KST_CACHEDUNKNOWN",
        u"KST_ETW_SESSION_LOST"};
    return r >= 0 && r < 13 ? names[r] : u"ERROR: OUT OF BOUNDARY";
}

// The engine's records may carry null text pointers, and building a std::u16string from null is
// undefined; null becomes an empty text here.
std::u16string text_or_empty(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

std::u16string bool_text(bool b) { return b ? u"True" : u"False"; }

// The service's defaults for what the repair questions ask.
livgard_repair_deps with_defaults(livgard_repair_deps d) {
    // A default goes in only where the caller left the function empty, so a caller can replace
    // single questions and keep the rest. After this the engine calls the members of deps_ without
    // testing them.
    if (!d.file_reputation)
        d.file_reputation = [](const char16_t* path, std::uint64_t& flags, std::uint32_t& rep) {
            return Repair::RvnAPI().GetFileRep(path, flags, rep);
        };
    if (!d.process_reputation)
        d.process_reputation = [](std::uint32_t pid, std::uint64_t& flags, std::uint32_t& rep) {
            return Repair::RvnAPI().GetProcessRep(pid, flags, rep) >= 0;
        };
    // Both remediation defaults answer true for SUCCESS alone. The deny_repair functions read that
    // true as "already repaired" and then refuse the engine's own repair.
    if (!d.remediate_pid)
        d.remediate_pid = [](std::uint32_t pid) {
            return Repair::av_engine_remediate_process_id_impl(pid) == Repair::Result::SUCCESS;
        };
    if (!d.remediate_path)
        d.remediate_path = [](const char16_t* path) {
            // The call wants somewhere to put a backup identifier; nothing here uses it, so it
            // ends with the lambda.
            GUID backup{};
            return Repair::av_engine_remediate_path_impl(path, u"", 0, &backup) == Repair::Result::SUCCESS;
        };
    if (!d.cloud_lookup)
        d.cloud_lookup = [](const char16_t* path, std::uint32_t& value) {
            // The record lives on this stack frame and is read as soon as raise() returns, so a
            // listener has to fill it during the call and must not keep its address.
            ktn_rep_lookup record{path, 0, 1};
            get_event_dispatcher()->raise("Livgard callback", 7, &record);
            if (record.not_found) return false;
            value = record.reputation;
            return true;
        };
    return d;
}

}  // namespace

// ---- cloud values ---------------------------------------------------------------------------

std::int32_t to_kestrin_ktn_look_up_value(std::int32_t rep) {
    // Passes on 0, -1 and the single bits from 1 to 128. A combination or a higher bit is logged
    // and becomes 0: 3 (1 and 2 together) gives 0, and so does 256.
    switch (rep) {
        case 0: case 1: case 2: case 4: case 8: case 16: case 32: case 64: case 128: case -1: return rep;
        default: KOL_LOG(3, u"unknown rep '%d', returning unknown", rep); return 0;
    }
}

// Gives the number followed by a name for each bit set. For example 192 is 64 + 128, bits 6 and 7,
// and yields "192|KST_ART_ASSUMED_CLEAN|KST_ART_KNOWN_CLEAN". Bits above 7 show in the number but
// get no name.
std::u16string kestrin_ktn_value_to_string(std::int32_t value) {
    // -1 and 0 are answered before the loop: -1 has every bit set and would collect all eight
    // names, while 0 would collect none.
    if (value == -1) return host::text::format(std::u16string_view(u"%d|%ls"), value, std::u16string(u"KST_ART_NOTAVAILABLE"));
    if (value == 0) return host::text::format(std::u16string_view(u"%d|%ls"), value, std::u16string(u"KST_ART_UNKNOWN"));
    static constexpr const char16_t* bits[] = {u"KST_ART_NOTAVAILABLE",   u"KST_ART_ASSUMED_DIRTY4",
                                               u"KST_ART_ASSUMED_DIRTY",  u"KST_ART_DIRTY",
                                               u"KST_ART_ASSUMED_DIRTY3", u"KST_ART_ASSUMED_DIRTY2",
                                               u"KST_ART_ASSUMED_CLEAN",  u"KST_ART_KNOWN_CLEAN"};
    std::u16string out = host::text::format(std::u16string_view(u"%d"), value);
    for (int i = 0; i < 8; ++i)
        if (value & (1 << i)) out += u"|" + std::u16string(bits[i]);
    return out;
}

// ---- calls counted against unload -----------------------------------------------------------

bool livgard_use_count::enter(std::chrono::milliseconds limit, bool long_use) const {
    // The count works as a reader/writer lock with two kinds of reader. users_ counts all calls
    // inside, long_users_ the long ones among them, and exclusive_ and draining_ belong to the one
    // writer. The mutex is held only while these change, not during the call being counted.
    std::unique_lock lock(mutex_);
    // A short call is held up by exclusive_ alone. A long one is held up by draining_ too;
    // otherwise new long calls could keep long_users_ above zero and the writer would never get
    // its turn.
    auto free = [&] { return !exclusive_ && !(long_use && draining_); };
    // The maximum means no limit and takes the plain wait: wait_for() adds the limit to the
    // current time, which would overflow with this value.
    if (limit == std::chrono::milliseconds::max()) changed_.wait(lock, free);
    else if (!changed_.wait_for(lock, limit, free)) return false;
    // A long call is counted in both totals, so leave() must be given the same long_use as
    // enter(), or the totals drift and a later exclusive use waits forever.
    ++users_;
    if (long_use) ++long_users_;
    return true;
}

void livgard_use_count::leave(bool long_use) const {
    {
        std::lock_guard lock(mutex_);
        --users_;
        if (long_use) --long_users_;
    }
    // All waiters are woken because they wait for different things: long_users_ at zero, users_ at
    // zero, or entry. A single wake-up could reach one whose condition still fails.
    changed_.notify_all();
}

// Waits in three steps: for another writer to finish, for long calls to end, then for short ones.
// It is not re-entrant: a thread that already holds the exclusive use, or is itself counted
// inside, would wait for itself without end.
void livgard_use_count::enter_exclusive() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !exclusive_ && !draining_; });
    // The long uses end first; short calls meanwhile go on being answered.
    draining_ = true;
    // The wait gives up the mutex, so short calls still come and go here. long_users_ can only
    // fall, because draining_ keeps new long calls out.
    changed_.wait(lock, [&] { return long_users_ == 0; });
    // Both flags change under one hold of the mutex, so no long call can slip in between the end
    // of the drain and the start of the exclusive phase.
    draining_ = false;
    exclusive_ = true;  // new calls wait from here on
    changed_.wait(lock, [&] { return users_ == 0; });
}

// For callers that would rather give up than wait minutes for a remediation. On false nothing is
// held and leave_exclusive() must not be called; on true it must.
bool livgard_use_count::enter_exclusive_unless_long() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !exclusive_ && !draining_; });
    if (long_users_) return false;
    exclusive_ = true;
    // No long call was inside and exclusive_ keeps new ones out, so this waits for short calls
    // only.
    changed_.wait(lock, [&] { return users_ == 0; });
    return true;
}

void livgard_use_count::leave_exclusive() const {
    {
        std::lock_guard lock(mutex_);
        exclusive_ = false;
    }
    changed_.notify_all();
}

// True from the start of the drain until leave_exclusive(). It is a snapshot: the answer may be
// out of date once the mutex is released.
bool livgard_use_count::exclusive_wanted() const {
    std::lock_guard lock(mutex_);
    return draining_ || exclusive_;
}

namespace {

// Holds a short call for its scope. Like any counted call it must not be alive on a thread that
// then asks for the exclusive use.
struct shared_use {
    explicit shared_use(const livgard_use_count& c) : count(c) { count.enter(); }
    ~shared_use() { count.leave(); }
    const livgard_use_count& count;
};

// Holds the exclusive use for its scope. Inside that scope the state is read from module_
// directly: state() and is_loaded() enter the count themselves and would wait for this very
// thread.
struct exclusive_use {
    explicit exclusive_use(const livgard_use_count& c) : count(c) { count.enter_exclusive(); }
    ~exclusive_use() { count.leave_exclusive(); }
    const livgard_use_count& count;
};

}  // namespace

// One call into the library: unload and path updates wait for it. The wait to enter is
// bounded: a stop waits for the engine's threads, which may be in a callback whose
// handler asks the engine again.
class livgard_engine::use {
public:
    // A long_call is one that stays inside through a lengthy wait. Counting it apart lets
    // enter_exclusive() drain it first while short calls go on, and lets stop_when_idle() decline
    // instead of waiting.
    enum length { short_call, long_call };
    // The members are initialised in the order they are declared: entered_ needs long_, and
    // loaded_ needs entered_. The state is read after entry, when no exclusive holder can change
    // it, so a true result holds for the whole scope. False means either five seconds passed or
    // the state is below at_least.
    explicit use(const livgard_engine& s, std::uint16_t at_least = livgard_scanner_module::loaded,
                 length how_long = short_call)
        : count_(s.uses_), long_(how_long == long_call),
          entered_(long_ ? count_.enter_long(std::chrono::seconds(5)) : count_.enter(std::chrono::seconds(5))),
          loaded_(entered_ && s.module_.state() >= at_least) {}
    ~use() {
        // Tests entered_, not loaded_: a use that got in but found the state too low was still
        // counted and has to be counted out.
        if (!entered_) return;
        if (long_) count_.leave_long();
        else count_.leave();
    }
    use(const use&) = delete;
    use& operator=(const use&) = delete;
    explicit operator bool() const { return loaded_; }

private:
    const livgard_use_count& count_;
    bool long_;
    bool entered_;
    bool loaded_;
};

// ---- construction ---------------------------------------------------------------------------

livgard_engine::livgard_engine(livgard_repair_deps deps)
    : deps_(with_defaults(std::move(deps))), monitor_(std::make_unique<livgard_monitor>(*this)) {
    // Set before the monitor starts, so a callback finds the engine from the beginning. With
    // several engines the one built last receives the callbacks.
    g_scanner.store(this);
    // Without a monitor (time-out 0) every monitoring request and static query fails.
    if (!monitor_->initialize()) KOL_LOG(5, u"Failed to create the livgard monitor...");
}

livgard_engine::~livgard_engine() {
    // The shutdown comes first, while g_scanner still points here, so messages the library sends
    // during its stop are still answered.
    shutdown_livgard();
    livgard_engine* self = this;
    // Clears the pointer only if it is still this engine's, so a newer one stays registered. A
    // failed exchange writes the current value into its first argument, hence the local copy.
    g_scanner.compare_exchange_strong(self, nullptr);
}

bool livgard_engine::is_loaded() const { return state() > 1; }

// Waits while an exclusive use is in progress, so it does not report a state halfway through a
// load or stop. The answer can change as soon as it is returned.
std::uint16_t livgard_engine::state() const {
    shared_use lock(uses_);
    return module_.state();
}

// ---- handlers -------------------------------------------------------------------------------

std::error_code livgard_engine::set_tracing_complete_handler(tracing_complete_handler handler) {
    std::lock_guard lock(tracing_mutex_);
    tracing_handler_ = std::move(handler);
    return {};
}

// The detection handler is called with this same mutex held, so replacing it waits for a running
// call to end, and a handler must not call this function itself.
std::error_code livgard_engine::set_detection_handler(detection_handler handler) {
    std::lock_guard lock(detection_mutex_);
    detection_handler_ = std::move(handler);
    return {};
}

// Until this has been called once, remediation requests fail with 1200. Individual functions may
// be left empty; their users test for that.
std::error_code livgard_engine::set_quarantine_ops(livgard_quarantine_ops ops) {
    std::lock_guard lock(quarantine_ops_mutex_);
    quarantine_ops_ = std::move(ops);
    quarantine_enabled_ = true;
    return {};
}

// ---- loading and configuration --------------------------------------------------------------

std::error_code livgard_engine::run_setup_if_required() {
    {
        std::lock_guard lock(data_mutex_);
        // The flag is part of settings_, so storing new settings replaces it with the caller's
        // value, and setup runs again on the next load if that is false.
        if (settings_.setup_called) return {};
    }
    const std::u16string folder = shared::get_default_vq_install_location(FOLDERID_ProgramFilesCommon, u"Tarvex\\KstScanner");
    if (folder.empty()) {
        KOL_LOG(4, u"Unable to get the default vq location.");
        return std::make_error_code(std::errc::no_such_file_or_directory);
    }
    // data_mutex_ has been released by now. The order is the exclusive use first and data_mutex_
    // inside it, as in initialize_livgard(); taking them the other way round could deadlock.
    exclusive_use lock(uses_);
    auto e = module_.livgard_setup(folder);
    if (!e) {
        // Set only on success, so a failed setup is tried again by the next load.
        std::lock_guard data(data_mutex_);
        settings_.setup_called = true;
    }
    return e;
}

// Loads the library unless that is already done, prepares the log folder and runs the setup. An
// error from the setup is returned with the library still loaded. The caller must not hold the
// exclusive use or data_mutex_.
std::error_code livgard_engine::load_scanner(const std::u16string& path) {
    {
        // The block ends before run_setup_if_required(), which takes the exclusive use for itself;
        // holding it until then would block this thread for good.
        exclusive_use lock(uses_);
        // An already loaded library is success whatever the path says, so changing to another path
        // needs an unload() first.
        if (module_.state() > 1) {
            KOL_LOG(1, u"State: '%u', load must have been called already...", unsigned{module_.state()});
            return {};
        }
        if (path.empty()) {
            KOL_LOG(4, u"Livgard scanner path is empty, disable until next content update...");
            return make_livgard_error(1001);
        }
        KOL_LOG(1, u"Loading livgard: '%s'...", path);
        if (auto e = module_.load_scanner(path)) return e;
    }
    // A missing folder costs log files only, so failures here are logged and loading goes on.
    if (auto data = get_shell_folder(FOLDERID_ProgramData)) {
        std::error_code ec;
        const auto folder = host::fs::to_linux(host::WinPath(data.value + u"\\Tarvex\\QVLOGS\\Orbelt"), ec);
        if (!ec) std::filesystem::create_directories(folder.fs(), ec);
        if (ec)
            KOL_LOG(2, u"Unable to create the folder, VQ logs may not be available. Error: code:'%d', msg:'%hs', category:'%hs'.",
                    ec.value(), ec.message(), std::string(ec.category().name()));
    }
    return run_setup_if_required();
}

std::error_code livgard_engine::reconfig_livgard_scanner() {
    std::u16string path;
    {
        // The path is copied and the mutex released, because load_scanner() takes the exclusive
        // use and then this mutex again.
        std::lock_guard lock(data_mutex_);
        path = scanner_path_;
    }
    if (auto e = load_scanner(path)) return e;
    std::lock_guard lock(repair_mutex_);
    repair_complete_ = false;  // a new repair-complete event
    return {};
}

// A trial load: it stores the settings, loads the library once to show that the path works and to
// run the setup, then unloads it again. Success therefore leaves the library unloaded;
// ensure_loaded() or reconfig_livgard_scanner() brings it back from the stored path. On a failed
// load the new settings and path remain stored.
std::error_code livgard_engine::configure_livgard(const std::u16string& scanner_path, const livgard_settings& settings) {
    // Serialises the operations that replace the path or close the engine down. It is taken before
    // the exclusive use and data_mutex_, and the functions called below do not take it again.
    std::lock_guard lock(config_mutex_);
    KOL_LOG(1, u"Configuring livgard...");
    if (is_loaded()) {
        KOL_LOG(2, u"Already configured livgard.");
        return {};
    }
    {
        std::lock_guard data(data_mutex_);
        settings_ = settings;
        scanner_path_ = scanner_path;
    }
    if (auto e = reconfig_livgard_scanner()) return e;
    unload();
    // A scanner shut down before (a component whose start failed) serves requests again.
    monitor_->initialize();
    KOL_LOG(1, u"successfully configured livgard.");
    return {};
}

// An error_code converts to true when it holds an error, so the negation reads "reloading
// succeeded".
bool livgard_engine::ensure_loaded() { return is_loaded() || !reconfig_livgard_scanner(); }

// The exclusive use waits for every call in flight (a remediation may hold one for
// minutes; new calls are answered until it ends) and then holds up new ones: it is taken
// only when the state changes.
std::error_code livgard_engine::initialize_livgard() {
    // The states are ordered, loaded below initialized below started, so a plain comparison covers
    // the later ones. This early test spares calls in flight the exclusive use; the one under the
    // lock decides, since another thread may have finished the work during the wait.
    if (module_.state() >= livgard_scanner_module::initialized) return {};
    exclusive_use lock(uses_);
    if (module_.state() >= livgard_scanner_module::initialized) return {};
    if (module_.state() < livgard_scanner_module::loaded) return make_livgard_error(1003);
    kestrin_abi::init_parameters parameters{};
    livgard_settings settings;
    {
        // The settings are copied so that data_mutex_ is not held while the record is built and
        // the library called.
        std::lock_guard data(data_mutex_);
        settings = settings_;
    }
    if (auto e = module_.options().get_livgard_initialization_parameters(settings, parameters)) {
        KOL_LOG(4, u"Failed to get the livgard initialization parameters.");
        return e;
    }
    // Set after the record has been filled, because that step delivers a complete record and could
    // overwrite a callback entered earlier.
    parameters.callback = &livgard_engine::callback;
    auto e = module_.livgard_initialize(parameters);
    // The record holds the proxy's credentials.
    std::memset(parameters.proxy_authorization, 0, sizeof parameters.proxy_authorization);
    return e;
}

std::error_code livgard_engine::start_livgard() {
    // Tested before and after taking the exclusive use, for the same reason as in
    // initialize_livgard().
    if (module_.state() >= livgard_scanner_module::started) {
        KOL_LOG(1, u"Start already called!");
        return {};
    }
    exclusive_use lock(uses_);
    if (module_.state() >= livgard_scanner_module::started) {
        KOL_LOG(1, u"Start already called!");
        return {};
    }
    return module_.livgard_start();
}

// The two steps take the exclusive use separately, and each does nothing if its state has been
// reached, so a repeated start succeeds without touching the library.
std::error_code livgard_engine::start() {
    KOL_LOG(1, u"staring livgard...");
    if (auto e = initialize_livgard()) return e;
    if (auto e = start_livgard()) return e;
    KOL_LOG(1, u"Livgard started...");
    return {};
}

// Brings the engine down to loaded but keeps the library in memory; unload() goes the rest of the
// way. Must not be called from inside a counted call.
std::error_code livgard_engine::stop() {
    KOL_LOG(1, u"stopping livgard...");
    exclusive_use lock(uses_);
    return stop_held();
}

// With the exclusive use held.
std::error_code livgard_engine::stop_held() {
    // Each test reads the state afresh, so a started engine whose stop succeeds can go on to the
    // second step in the same call, while one that was merely initialized enters there directly.
    // If the first step fails, the second is not tried. In any lower state neither applies and the
    // result is success.
    if (module_.state() == livgard_scanner_module::started)
        if (auto e = module_.livgard_stop(1)) return e;
    if (module_.state() == livgard_scanner_module::initialized)
        if (auto e = module_.livgard_uninitialize()) return e;
    KOL_LOG(1, u"Livgard stopped...");
    return {};
}

// The variant that does not wait for a remediation. False means nothing was done and e is
// unchanged; true means the stop was tried and e holds its result, or no error if the library was
// unloaded too.
bool livgard_engine::stop_when_idle(bool and_unload, std::error_code& e) {
    if (!uses_.enter_exclusive_unless_long()) {
        KOL_LOG(1, u"A remediation holds livgard: it stays started until the next time-out.");
        return false;
    }
    KOL_LOG(1, u"stopping livgard...");
    e = stop_held();
    if (and_unload) {
        module_.unload_scanner();
        e = {};  // as unload(): the library goes whatever the stop answered
    }
    uses_.leave_exclusive();
    return true;
}

std::error_code livgard_engine::unload() {
    // stop() takes and releases the exclusive use itself, so it has to be finished before the lock
    // below. Its error is ignored: the library is unloaded in either case.
    stop();
    // Waits for every call in flight (static queries, remediations).
    exclusive_use lock(uses_);
    module_.unload_scanner();
    return {};
}

std::error_code livgard_engine::shutdown_livgard() {
    KOL_LOG(1, u"Shutting down livgard...");
    std::lock_guard lock(config_mutex_);
    // The monitor goes first, so that it is closed before the library it works with is unloaded.
    monitor_->shutdown();
    return unload();
}

std::error_code livgard_engine::update_new_livgard_scanner_path(const std::u16string& scanner_path,
                                                                const livgard_settings& settings) {
    KOL_LOG(1, u"New scanner path: '%s' (from DAT update).", scanner_path);
    // Checked before anything is touched: with an empty path the present scanner keeps running.
    if (scanner_path.empty()) {
        KOL_LOG(4, u"Invalid scanner path (can not be empty).");
        return make_livgard_error(1001);
    }
    std::lock_guard lock(config_mutex_);
    monitor_->shutdown();
    // Needed before the reload, since load_scanner() returns at once for a loaded library and the
    // new path would not take effect.
    unload();
    {
        std::lock_guard data(data_mutex_);
        settings_ = settings;
        scanner_path_ = scanner_path;
    }
    // On failure the function leaves with the monitor shut down and the new path already stored.
    // On success, unlike configure_livgard(), the library stays loaded.
    if (auto e = reconfig_livgard_scanner()) {
        KOL_LOG(4, u"Unable to update to the new scanner path '%s'.", scanner_path);
        return e;
    }
    monitor_->initialize();
    return {};
}

std::error_code livgard_engine::uninstall(const std::u16string& install_folder) {
    KOL_LOG(1, u"Livgard being uninstalled...");
    // The path comes from the stored setting and not from scanner_path_, so this also works on an
    // engine that was never configured. Without a path there is nothing to call and the result is
    // success.
    const std::u16string path = get_setting_value(text_setting{u"kestrin_scanner_path", u""});
    if (path.empty()) {
        KOL_LOG(4, u"Unable to get the scanner path, unable to call uninstall.");
        return {};
    }
    {
        std::lock_guard lock(config_mutex_);
        {
            std::lock_guard data(data_mutex_);
            // Makes load_scanner() skip the setup, which would otherwise install again just before
            // the removal.
            settings_.setup_called = true;
        }
        if (auto e = load_scanner(path)) return e;
    }
    stop();
    if (install_folder.empty())
        return KOL_REPORT(std::make_error_code(std::errc::invalid_argument), u"Installation folder is empty.");
    // Taken after stop(), which needs the exclusive use for itself. The state is tested again
    // because the library may have been unloaded in between.
    exclusive_use lock(uses_);
    if (module_.state() < livgard_scanner_module::loaded) return make_livgard_error(1003);
    return module_.livgard_uninstall(install_folder);
}

// ---- monitoring -----------------------------------------------------------------------------

std::error_code livgard_engine::request_process_monitoring(const livgard_process& process) {
    return monitor_->monitor_process(process);
}

std::error_code livgard_engine::delegate_monitor_process_by_proc_info(const livgard_process& process) {
    KOL_LOG(1, u"Livgard Monitoring Process by pidex: '%s'", process.to_string());
    kestrin_abi::process_info info{};
    // Points into the caller's process object, so the record is valid only as long as that object
    // lives; it is used up within this call.
    info.md5_text = process.md5_text.c_str();
    info.ktn_value = to_kestrin_ktn_look_up_value(process.ktn_reputation);
    info.one = 1;
    info.size = sizeof info;
    // Held until the function returns, so the library cannot be unloaded between the test of the
    // state and the call.
    shared_use lock(uses_);
    if (module_.state() < livgard_scanner_module::loaded) return make_livgard_error(1003);
    return module_.livgard_add_process_by_pid_ex(process.process_id, info);
}

std::error_code livgard_engine::monitor_process(const livgard_process& process) {
    to_kestrin_ktn_look_up_value(process.ktn_reputation);  // only checked: an unknown one is logged
    std::uint64_t flags = 0;
    std::uint32_t reputation = 0;
    if (deps_.file_reputation(process.image_path.c_str(), flags, reputation)) return {};
    KOL_LOG(4, u"Failed to get the file reputation for: '%s'.", process.image_path);
    return KOL_REPORT(make_livgard_error(2000), u"get_file_rep");
}

std::error_code livgard_engine::stop_monitoring_process_by_id(std::uint32_t pid) {
    KOL_LOG(1, u"Livgard stopping monitoring of process: '[%u]'...", pid);
    use u(*this);
    if (!u) return make_livgard_error(1003);
    auto e = module_.livgard_remove_process_by_pid(pid);
    if (e) KOL_LOG(4, u"Unable to stop monitoring the PID: '%u' because of a Livgard error.", pid);
    return e;
}

// ---- queries --------------------------------------------------------------------------------

std::error_code livgard_engine::get_static_file_reputation(const std::u16string& path,
                                                           const std::vector<std::uint8_t>& md5, std::uint32_t first,
                                                           std::uint32_t second, livgard_static_result& out) {
    // Asked before the use below is taken: work that needs the exclusive use would otherwise wait
    // for this thread's own call.
    if (!monitor_->livgard_static_notification()) return make_livgard_error(1101);
    kestrin_abi::static_reputation record{};
    record.size = sizeof record;
    // Looks for the last dot or backslash together, so a dot in a folder name is not taken for an
    // extension. "C:\x\LIB.DLL" ends in ".DLL" and counts as a DLL in any case; in "C:\a.dll\tool"
    // the last hit is the backslash, so it does not.
    const auto dot = path.find_last_of(u".\\");
    const bool dll = dot != std::u16string::npos && path[dot] == u'.' &&
                     host::text::equals_nocase(std::u16string_view(path).substr(dot), u".dll");
    std::error_code e;
    {
        use u(*this, livgard_scanner_module::initialized);  // an unload or a path update waits for this call
        if (!u) return make_livgard_error(1101);
        e = module_.livgard_get_static_reputation(path, md5, first, second, record, dll ? 1 : 0);
    }
    if (e) return e;
    // Classification 0 becomes 99, 1 becomes 1 and anything else 50. 99 is also the value from
    // which the deny_repair functions refuse a repair.
    out.reputation = record.classification == 0 ? 99 : record.classification == 1 ? 1 : 50;
    out.detection_name = record.detection_name;
    out.scan_time = record.scan_time;
    out.engine_major = static_cast<std::uint16_t>(record.engine_major);
    out.engine_minor = static_cast<std::uint16_t>(record.engine_minor);
    out.content_major = static_cast<std::uint16_t>(record.content_major);
    out.content_minor = static_cast<std::uint16_t>(record.content_minor);
    return {};
}

// The item is both question and answer: value1 and item_number select the detection, and the
// fields are overwritten only on success. After an error the caller's item is as it was.
std::error_code livgard_engine::get_detection_item(livgard_detection_item& item) {
    KOL_LOG(1, u"Getting detection item: '%lu', PID: '[%lu]'.", item.item_number, item.process_id);
    kestrin_abi::detection_item record{};
    record.value1 = item.value1;
    record.item_number = item.item_number;
    record.size = sizeof record;
    use u(*this);
    if (!u) return make_livgard_error(1003);
    if (auto e = module_.livgard_get_detection_item(record)) {
        KOL_LOG(4, u"Kestrin detection of item: '%lu' failed with a Livgard error.", item.item_number);
        return e;
    }
    // Forces an end within the 260 characters before the field is read as a terminated text.
    record.object[259] = 0;
    item.value0 = record.value0;
    item.value1 = record.value1;
    item.item_number = record.item_number;
    item.object = record.object;
    item.value2 = record.value2;
    item.process_id = record.process_id;
    // record.text is a pointer, so it is copied while the use is still held and the library cannot
    // be unloaded.
    item.text = text_or_empty(record.text);
    return {};
}

// ---- remediation ----------------------------------------------------------------------------

std::error_code livgard_engine::perform_remediation_by_handle(std::uint32_t handle, void* start_context,
                                                              void* end_context) {
    return perform_remediation_impl({false, handle}, start_context, end_context);
}

std::error_code livgard_engine::perform_remediation_by_pid(std::uint32_t pid, void* start_context, void* end_context) {
    return perform_remediation_impl({true, pid}, start_context, end_context);
}

std::error_code livgard_engine::perform_remediation_impl(remediation_request request, void* start_context,
                                                         void* end_context) {
    // One remediation at a time: there is a single quarantine_id_ and a single repair_complete_,
    // and a second run would mix them up. Callbacks arriving meanwhile must not take this mutex,
    // since it is held through the wait.
    std::lock_guard whole(quarantine_mutex_);
    livgard_quarantine_ops ops;
    {
        std::lock_guard lock(quarantine_ops_mutex_);
        if (!quarantine_enabled_) {
            KOL_LOG(4, u"Quarantine is not enabled.");
            return make_livgard_error(1200);
        }
        // Copied so that no lock is held while the functions run; deny_repair_path() needs this
        // mutex from the callback during the remediation.
        ops = quarantine_ops_;
    }
    std::uint32_t id = 0;
    // If the quarantine does not start, its end is not called. Once it has started there is no
    // early return below, so the end function is reached after a failed remediation too.
    if (!ops.start || !ops.start(&id, start_context)) {
        KOL_LOG(4, u"Unable to start the quarantine procedure...");
        return make_livgard_error(1201);
    }
    {
        std::lock_guard lock(quarantine_ops_mutex_);
        // Published before the library is called, because the engine may ask about objects during
        // that call and deny_repair_path() files them under this identifier.
        quarantine_id_ = id;
    }
    {
        std::lock_guard lock(repair_mutex_);
        // Cleared before the call and not after it: a completion that arrives before the wait
        // begins must be kept, while one left over from an earlier, timed-out run must not end
        // this wait.
        repair_complete_ = false;
    }
    std::error_code result;
    {
        // Held through the wait for the repair: a state change waits for it without
        // holding up the queries meanwhile.
        use u(*this, livgard_scanner_module::loaded, use::long_call);
        if (!u) {
            result = make_livgard_error(1003);
        } else if (request.by_pid) {
            KOL_LOG(1, u"performing kestrin remediation, pid: '%u'...", request.value);
            result = module_.livgard_remediate_process_by_pid(request.value);
        } else {
            KOL_LOG(1, u"performing kestrin remediation, handle: '%u'...", request.value);
            result = module_.livgard_perform_remediation(request.value);
        }
        // After an error there is no wait, as no completion is to be expected for a remediation
        // that did not begin.
        if (result) {
            KOL_LOG(4, u"Kestrin remediation failed because of a Livgard error.");
        } else {
            KOL_LOG(3, u"+WaitForRepairToComplete");
            std::unique_lock lock(repair_mutex_);
            // The predicate is tested before sleeping, so an early completion is noticed at once.
            // The wait releases repair_mutex_, which the callback needs in order to set the flag.
            if (repair_cv_.wait_for(lock, std::chrono::milliseconds(kRepairWaitMs), [&] { return repair_complete_; })) {
                repair_complete_ = false;  // auto-reset
                KOL_LOG(3, u"QuarantineComplete detected, repair complete.");
            } else {
                KOL_LOG(5, u"Timeout (%d ms) waiting for repair to complete.", static_cast<int>(kRepairWaitMs));
                KOL_LOG(2, u"Wait for repair failed. Check previous log message for details.");
            }
        }
    }
    if (!ops.end || !ops.end(id, end_context)) {
        KOL_LOG(4, u"Quarantine end failed.");
        // 1202 is reported only if nothing failed earlier, so the first error is the one the
        // caller sees.
        if (!result) result = make_livgard_error(1202);
    }
    return result;
}

// True tells the engine to leave the process alone, either because its reputation forbids a repair
// or because the service has just repaired it. With flags 0 and reputation 50 the service tries
// first, and the engine gets its turn only if that fails; flags 2 or reputation 99 deny at once. A
// failed reputation query lets the engine proceed.
bool livgard_engine::deny_repair_pid(std::uint32_t pid) {
    KOL_LOG(1, u"+repair_may_proceed_pid");
    bool deny = false;
    std::uint64_t flags = 0;
    std::uint32_t rep = 0;
    if (!deps_.process_reputation(pid, flags, rep)) {
        KOL_LOG(4, u"get_proccess_reputation failed for pid: '%u'. Kestrin remediation required", pid);
    } else if ((flags & 2) || rep >= 99) {
        KOL_LOG(1, u"Repair disallowed (flags == %llu) or rep (%u) is > KnownClean.", flags, rep);
        deny = true;
    } else {
        KOL_LOG(1, u"Repair required (flags == %llu) or rep (%u) is < KnownClean.", flags, rep);
        deny = deps_.remediate_pid(pid);
    }
    KOL_LOG(1, u"-repair_may_proceed_pid. Deny Livgard repair: '%s'", bool_text(deny));
    return deny;
}

// Decides for files and registry objects; true denies. For a file the service's own remediation
// comes first, and the engine may act only after the file has been added to the quarantine.
// Registry objects go straight to the quarantine. The default is to deny, which also covers
// unknown types.
bool livgard_engine::deny_repair_path(std::uint64_t type, const char16_t* name) {
    KOL_LOG(1, u"+repair_may_proceed_path");
    // Copied under their mutex (a remediation holds the quarantine mutex, not this one).
    std::uint32_t id = 0;
    livgard_quarantine_ops ops;
    {
        std::lock_guard lock(quarantine_ops_mutex_);
        id = quarantine_id_;
        ops = quarantine_ops_;
    }
    // An empty function counts as a refusal, so without the matching quarantine function the
    // engine is denied the object.
    auto added = [&](const std::function<bool(std::uint32_t, const char16_t*)>& add) { return add && add(id, name); };
    bool deny = true;
    const std::u16string path = text_or_empty(name);
    switch (type) {
        case kestrin_abi::OBJECT_FILE: {
            std::uint64_t flags = 0;
            std::uint32_t rep = 0;
            if (!deps_.file_reputation(name, flags, rep)) {
                KOL_LOG(4, u"get_file_reputation with path: '%s' failed. Livgard will try to remediate...", path);
                // Without a reputation the engine goes ahead, and on this path the file is not
                // added to the quarantine.
                deny = false;
            } else if ((flags & 2) || rep >= 99) {
                KOL_LOG(1, u"Repair disallowed on file: '%s' (flags == %llu) or rep (%u) is > KnownClean.", path, flags, rep);
            } else {
                KOL_LOG(1, u"Repair required: '%s' (flags == %llu) or rep (%u) is < KnownClean.", path, flags, rep);
                // Success leaves deny at true: the file has been dealt with and the engine has
                // nothing left to do.
                if (!deps_.remediate_path(name)) {
                    KOL_LOG(1, u"Engine remediation failed for path: '%s', Livgard will try to remediate.", path);
                    if (!added(ops.add_file)) {
                        KOL_LOG(4, u"Quarantine.AddFile (%s) returned false. Livgard remediation will not succeed...", path);
                    } else {
                        KOL_LOG(1, u"Quarantine.AddFile (%s) returned suceess. Livgard remediation can continue...", path);
                        deny = false;
                    }
                }
            }
            break;
        }
        case kestrin_abi::OBJECT_REGISTRYVALUE32: deny = !added(ops.add_reg_value32); break;
        case kestrin_abi::OBJECT_REGISTRYKEY32: deny = !added(ops.add_reg_key32); break;
        case kestrin_abi::OBJECT_REGISTRYVALUE64: deny = !added(ops.add_reg_value64); break;
        case kestrin_abi::OBJECT_REGISTRYKEY64: deny = !added(ops.add_reg_key64); break;
        default: break;
    }
    KOL_LOG(1, u"-repair_may_proceed_path. Deny Livgard repair: '%s'", bool_text(deny));
    return deny;
}

// ---- the engine's callback ------------------------------------------------------------------

std::uint8_t livgard_engine::callback(std::uint16_t message, std::uint64_t parameter, void* data) {
    // The library takes a plain function without a context, so the engine is found through the
    // global pointer. It is null before construction and after destruction, and the message is
    // then answered with 0.
    livgard_engine* scanner = g_scanner.load();
    if (!scanner) return 0;
    try {
        return scanner->on_message(message, parameter, data);
    } catch (...) {
        // An exception must not travel into the library's frames; it ends here as 0, the answer
        // also given to messages that are not handled.
        KOL_LOG(4, u"_KestrinApiCallbackFn[message=%#hx] failed", message);
        return 0;
    }
}

// Runs on the library's threads, possibly while another thread sits in a call to the library, so
// it must not ask for the exclusive use. The meaning of parameter and data depends on the message,
// and messages that need data answer 0 when it is null.
std::uint8_t livgard_engine::on_message(std::uint16_t message, std::uint64_t parameter, void* data) {
    using namespace kestrin_abi;
    switch (message) {
        case KSTM_FILEHASH: {
            auto* d = static_cast<file_hash_data*>(data);
            if (!d) return 0;
            const std::u16string path = text_or_empty(d->path);
            KOL_LOG(1, u"Received kestrin callback for hash of file '%s'", path);
            if (d->kind != 0) {
                KOL_LOG(1, u"Not '%ls', ignore.", std::u16string(u"HASH_MD5"));
                return 0;
            }
            auto digest = md5::calculate_md5(path);
            // Both a failed calculation and a digest of unexpected length are refused, which fixes
            // the length of the text written below.
            if (!digest || digest.value.size() != 16) {
                KOL_LOG(4, u"Unable to get the MD5 for the file: '%ls'.", path);
                return 0;
            }
            const std::string hex = md5::vector_to_hex_string(digest.value);
            // Sixteen bytes give 32 hexadecimal digits, so 33 characters are written with the
            // terminator; the engine's field must have room for them.
            std::memcpy(d->hash, hex.c_str(), hex.size() + 1);
            KOL_LOG(1, u"MD5: '%hs' returned for file: '%ls'.", hex, path);
            return 1;
        }
        case KSTM_QUERYDENYREPAIR: {
            auto* d = static_cast<query_deny_repair_data*>(data);
            if (!d) return 0;
            const std::int32_t dt = d->detection_type;
            KOL_LOG(1,
                    u"_KestrinApiCallbackFn[KSTM_QUERYDENYREPAIR]-> pid:%lu, object type:%p(%ls), detection type: "
                    u"%d(%ls), detection name: %hs, object name: %ls",
                    d->process_id, reinterpret_cast<void*>(parameter), std::u16string(object_type_name(parameter)), dt,
                    std::u16string(dt == 2 ? u"KST_IDENTIFIEDVIRUS" : dt == 3 ? u"KST_LIKEKNOWNVIRUS" : u"ERROR: OUT OF BOUNDARY"),
                    std::string(d->detection_name ? d->detection_name : ""), text_or_empty(d->object_name));
            // Here the return value is the answer itself: 1 denies the repair and 0 allows it. The
            // object type travels in parameter, and a process is judged by its identifier,
            // anything else by its name.
            return parameter == OBJECT_PROCESSFILE ? deny_repair_pid(d->process_id)
                                                   : deny_repair_path(parameter, d->object_name);
        }
        case KSTM_TRACINGCOMPLETE: {
            auto* d = static_cast<tracing_complete_data*>(data);
            if (!d) return 0;
            // Written into the engine's own record so that the copy below stops within the field's
            // 260 characters.
            d->path[259] = 0;
            const std::u16string path(d->path);
            KOL_LOG(1, u"_KestrinApiCallbackFn[KSTM_TRACINGCOMPLETE]-> engine %lu.%lu returned result %d(%s) for %s (pid %lu)",
                    d->engine_major, d->engine_minor, d->result, std::u16string(tracing_result_name(d->result)), path,
                    d->process_id);
            std::function<void(const std::u16string&, std::uint32_t, std::int32_t)> handler;
            {
                std::lock_guard lock(tracing_mutex_);  // copied under its mutex, called outside it
                handler = tracing_handler_;
            }
            // Called outside the mutex, so the handler may take its time or install another
            // handler.
            if (handler) handler(path, d->process_id, d->result);
            return 1;
        }
        case KSTM_KTNLOOKUPRESULT: {
            auto* d = static_cast<ktn_lookup_data*>(data);
            if (!d) return 0;
            const std::u16string path = text_or_empty(d->path);
            KOL_LOG(1, u"Received kestrin ktn callback for file '%ls'", path);
            std::uint32_t value = 0;
            // The engine's value is written only after a successful lookup; otherwise the record
            // is left alone and 0 returned.
            if (!deps_.cloud_lookup(path.c_str(), value)) {
                KOL_LOG(1, u"Lookup of ktn rep for file: '%ls' failed.", path);
                return 0;
            }
            KOL_LOG(1, u"_KestrinApiCallbackFn[KSTM_KTNLOOKUPRESULT]-> ktn value %ls returned for %ls",
                    kestrin_ktn_value_to_string(static_cast<std::int32_t>(value)), path);
            d->value = value;
            return 1;
        }
        case KSTM_DETECTION: {
            auto* d = static_cast<detection_data*>(data);
            if (!d) return 0;
            // The names are copied into strings, so the handler can keep the detection after the
            // engine's record is gone.
            livgard_detection det;
            det.handle = d->handle;
            det.process_id = d->process_id;
            det.silent = d->silent != 0;
            det.engine_major = static_cast<std::uint16_t>(d->engine_major);
            det.engine_minor = static_cast<std::uint16_t>(d->engine_minor);
            det.detection_name = text_or_empty(d->detection_name);
            det.object_name = text_or_empty(d->object_name);
            KOL_LOG(1,
                    u"_KestrinApiCallbackFn[KSTM_DETECTION]-> engine=%lu.%lu, pid=%lu, detection name=%s, object "
                    u"name=%s, attribute file name=%s, handle='%u'.",
                    d->engine_major, d->engine_minor, d->process_id, det.detection_name, det.object_name,
                    text_or_empty(d->attribute_file_name), d->handle);
            {
                std::lock_guard lock(detection_mutex_);
                // Unlike the tracing handler this one runs under its mutex: detections reach it
                // one at a time, and it must not call set_detection_handler().
                if (detection_handler_) detection_handler_(det);
            }
            // Set and answered with 1 whether or not a handler is installed.
            d->written = 4;
            return 1;
        }
        case KSTM_POSTREMEDIATION: {
            KOL_LOG(1, u"_KestrinApiCallbackFn[KSTM_POSTREMEDIATION]: setting QuarantineComplete event");
            {
                std::lock_guard lock(repair_mutex_);
                // Set under the mutex of the wait, so it cannot fall between the waiter's test and
                // its going to sleep, where the notification would be lost.
                repair_complete_ = true;
            }
            // One wake-up is enough, since quarantine_mutex_ admits a single remediation and so a
            // single waiter.
            repair_cv_.notify_one();
            return 1;
        }
        case KSTM_CLOUDCONNECTIVITY_STATUS: {
            auto* d = static_cast<cloud_status_data*>(data);
            // For the log only; missing data is shown as not connected.
            KOL_LOG(1, u"_KestrinApiCallbackFn[KSTM_CLOUDCONNECTIVITY_STATUS]. Connected: '%s'.",
                    bool_text(d && d->connected));
            return 0;
        }
        default: KOL_LOG(3, u"_KestrinApiCallbackFn[message=%#hx]", message); return 0;
    }
}

// ---- installation into the service ----------------------------------------------------------

void install_behaviour_engine() {
    // The behaviour scanner component lends the engine these.
    livgard_quarantine_ops ops;
    // The contexts pass untyped through the perform_remediation functions, so a caller must supply
    // a Repair::Item to start with and a GUID to end with. The casts here check nothing.
    ops.start = [](std::uint32_t* id, void* context) {
        return Repair::QuarantineStart(id, static_cast<const Repair::Item*>(context));
    };
    ops.add_file = Repair::QuarantineAddFile;
    // The kind numbers agree with the positions in object_type_name(): 2 and 4 are the 32-bit and
    // 64-bit values, 3 and 5 the keys. Swapping two of them would file objects under the wrong
    // kind.
    ops.add_reg_key32 = Repair::QuarantineAddRegKind3;
    ops.add_reg_key64 = Repair::QuarantineAddRegKind5;
    ops.add_reg_value32 = Repair::QuarantineAddRegKind2;
    ops.add_reg_value64 = Repair::QuarantineAddRegKind4;
    ops.end = [](std::uint32_t id, void* context) { return Repair::QuarantineEnd(id, static_cast<GUID*>(context)); };
    set_repair_quarantine_ops(std::move(ops));
    auto engine = std::make_shared<livgard_engine>();
    // The exit handler holds a weak reference so that it does not keep the engine alive. If the
    // engine has already gone, its destructor has done the shutdown and the handler only logs.
    std::weak_ptr<livgard_engine> weak = engine;
    set_livgard(engine);
    // The service ends through its exit handlers (no static destructor runs): the engine
    // stops and its library is unloaded there.
    KOL_LOG(1, u"Registering VQ at_quick_exit handler...");
    register_exit_handler(
        [weak] {
            KOL_LOG(3, u"Executing Livgard at_quick_exit handler...");
            if (auto e = weak.lock()) e->shutdown_livgard();
            else KOL_LOG(3, u"Livgard not initialized -- nothing to do");
        },
        u"vq_quick_exit_handler");
}

}  // namespace halvo
