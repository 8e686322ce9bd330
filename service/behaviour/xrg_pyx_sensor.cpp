/*
 * Puts a program's tag on processes whose image is neither signed nor trusted, and turns the
 * filter library's events about them into file and process events for the model. monitor() checks
 * and caches a process, creates the rules on first need, tells the model, then sets the tag, which
 * children inherit. Events come through the forwarder to ask() and report(), wait for a pending
 * hand-over, and reach the model through file_event(), which first caches an unknown child.
 * rules_mutex_ guards control_ and the rule flags, programs_mutex_ the tags; the two are not held
 * together.
 */
#include "service/behaviour/xrg_pyx_sensor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "host/fs/dir.h"
#include "host/fs/fd.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Utils/process_control.h"
#include "service/Utils/session_monitor.h"
#include "service/Utils/special_folders_monitor.h"
#include "service/ods_com/platform_clients.h"
#include "service/onaccess/scan_queue.h"

namespace halvo::xrg_pyx_sensor {

namespace {

constexpr DWORD kSessionLogon = 5;
// 500 MiB: 500 * 1024 * 1024.
constexpr std::uint64_t kDefaultFileByteLimit = 524288000;

// Built on the first call and shared afterwards, so reading or setting a process's state does not
// build the name again.
const std::u16string& state_name() {
    static const std::u16string name(kProcessStateName);
    return name;
}

// The trust library's two interfaces, loaded once for the process (the library stays
// loaded once it handed one out).
struct trust_library {
    // Each pointer stays null when its interface could not be loaded; init() then reports the
    // error kept beside it.
    IDwtUtils* utils = nullptr;
    IDwtValidationControl* validation = nullptr;
    DWORD utils_error = 0, validation_error = 0;
    trust_library() {
        utils_error = load_dwt_utils(&utils);
        validation_error = load_dwt_validation_control(&validation);
    }
    static trust_library& instance() {
        static trust_library* t = new trust_library;  // lives until exit: the library does
        return *t;
    }
};

// Hashes whatever the path holds at the time of the call. A missing library or a failed call gives
// nothing rather than the zeroed digest; on success 32 bytes become 64 hexadecimal digits.
std::optional<std::u16string> hash_from_dwt(const std::u16string& path) {
    IDwtUtils* utils = trust_library::instance().utils;
    if (!utils) return std::nullopt;
    std::array<BYTE, 32> digest{};
    if (const DWORD rc = utils->GetFileImageHash(path.c_str(), kDwtHashSha256, 32, digest.data(), kDwtHashSha256)) {
        KOL_LOG(4, u"[XRG] DwtUtilsControlCreate::GetFileImageHash failed on %s with error %d", path,
                static_cast<std::int32_t>(rc));
        return std::nullopt;
    }
    return shared::to_hex_wstring(digest.data(), digest.size(), false);
}

// Hashes the open file, so a rename or a replacement at the path does not change the result; the
// path serves the log alone.
std::optional<std::u16string> hash_fd_from_dwt(int fd, const std::u16string& path) {
    IDwtUtils* utils = trust_library::instance().utils;
    if (!utils) return std::nullopt;
    std::array<BYTE, 32> digest{};
    if (const DWORD rc = utils->GetDescriptorImageHash(fd, kDwtHashSha256, 32, digest.data(), kDwtHashSha256)) {
        KOL_LOG(4, u"[XRG] DwtUtilsControlCreate::GetDescriptorImageHash failed on %s with error %d", path,
                static_cast<std::int32_t>(rc));
        return std::nullopt;
    }
    return shared::to_hex_wstring(digest.data(), digest.size(), false);
}

// Judges the bytes the process executes; the path only locates a detached signature, so
// a signed file renamed over the running image's name lends it nothing.
bool is_image_signed(int fd, const std::u16string& path) {
    IDwtValidationControl* validation = trust_library::instance().validation;
    // Without the library, or when validation fails, the image counts as unsigned and its process
    // is watched.
    if (!validation) return false;
    DwtValidationResult r{};
    if (const DWORD rc = validation->ValidateDescriptor(fd, path.c_str(), kDwtValidateCurrent, &r)) {
        KOL_LOG(4, u"[XRG] DWT failed to validate module '%s', error=%d", path, static_cast<std::int32_t>(rc));
        return false;
    }
    KOL_LOG(1, u"[XRG] DWT validated module '%ls'. validate_state:%08x, privilege:%08x", path, r.state,
            r.privileges);
    // The maker's valid signature: the library's answer for a validly signed module.
    const bool is_signed = (r.state & kDwtStateValid) && (r.privileges & kDwtTrustMaker);
    KOL_LOG(1, is_signed ? u"[XRG] Module '%ls' is signed and will not be monitored"
                         : u"[XRG] Module '%ls' is not signed and will be monitored",
            path);
    return is_signed;
}

// 0 stands for a time that could not be read.
std::uint64_t creation_time(std::uint32_t pid) {
    auto r = ProcessUtil::get_process_create_time(pid);
    return r ? r.value : 0;
}

// The pid a pidfd names now ("Pid:" of its fdinfo): -1 once its process ended, 0 when it
// cannot be read.
long pidfd_pid(int pidfd) {
    char name[64];
    std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", pidfd);
    FILE* f = std::fopen(name, "re");
    if (!f) return 0;
    // Stays 0 when no "Pid:" line is found. Callers compare the result with the id they hold,
    // which 0 and -1 both fail to match.
    long pid = 0;
    char line[128];
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "Pid:", 4) == 0) {
            pid = std::strtol(line + 4, nullptr, 10);
            break;
        }
    std::fclose(f);
    return pid;
}

// A pidfd becomes readable when its process ends, and the timeout of 0 makes this a plain look. A
// failed poll counts as ended too. poll() skips a negative descriptor, which would then read as
// still running, so callers test the descriptor first.
bool has_ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

// Programs whose tag and hash are kept (the oldest go first; their processes keep theirs).
constexpr std::size_t kMaxPrograms = 4096;

// The exe link leads to the file the process is running even after that file was renamed or
// deleted, which opening it by its path would not.
host::fs::UniqueFd open_image(std::uint32_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    return host::fs::UniqueFd(::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

// Follows links, and is false for folders, devices, pipes and files already gone as well as for an
// empty path or one that has no Linux form.
bool is_existing_regular_file(const char16_t* path) {
    if (!path || !*path) return false;
    std::error_code ec;
    const host::LinuxPath linux_path = host::fs::to_linux(host::WinPath(path), ec);
    if (ec) return false;
    struct stat st {};
    return ::stat(linux_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The sensor holds its reporter by a shared reference; this one forwards to the object,
// which stops reporting before it goes.
class forwarder final : public ::PyxEventReporter {
  public:
    explicit forwarder(details* d) : d_(d) {}
    void ReportEventW(IPyxEvent* event) override {
        if (event) d_->report(event);
    }
    void AskPointProduct(IPyxEvent* event, DWORD* answer, BYTE*) override {
        // Set before the event is looked at, so a call without an event still leaves an answer.
        if (answer) *answer = PYX_REACTION_ALLOW;
        if (event) d_->ask(event, answer);
    }

  private:
    details* d_;
};

void add_names(IPyxMatchSetBuilder& set, const std::vector<xrg::list_entry>& list, const char16_t* what) {
    for (const auto& e : list) {
        KOL_LOG(3, what, e.include ? u"include" : u"exclude", e.pattern);
        // The set's flag is the reverse of the entry's: TRUE marks a name to leave out.
        set.AddName(e.pattern.c_str(), 1, e.include ? FALSE : TRUE);
    }
}

}  // namespace

// The cache's own hasher goes by path and serves ids it holds no hash for. monitor() and adopt()
// hash the open image through hash_image() and give the cache the result.
details::details(dependencies deps) : deps_(std::move(deps)), cache_([this](const std::u16string& path) {
    return deps_.image_hash ? deps_.image_hash(path) : hash_from_dwt(path);
}) {}

details::~details() {
    cache_.clear();
    // Stops the reporter and waits for its calls in flight, which use the two callbacks; they can
    // be cleared after this and not before.
    disable_monitoring();
    on_file_event_ = nullptr;
    on_process_event_ = nullptr;
    KOL_LOG(3, u"[XRG] pyx_sensor is now uninitialized");
    // The subscription calls back into this object, so it ends before the monitor is let go.
    session_subscription_.cancel();
    sessions_.reset();
}

std::error_code details::init(const xrg_sensor_rules_config& config) {
    cache_.clear();
    if (deps_.watch_sessions) {
        sessions_ = get_shared_session_monitor();
        if (sessions_)
            session_subscription_ = sessions_->subscribe(
                [this](std::uint32_t session, std::uint32_t change) { on_session_change(session, change); });
    }
    // Each library interface is needed just where no replacement was given in the dependencies.
    if (!deps_.image_hash && !trust_library::instance().utils)
        return KOL_REPORT(make_windows_error_code(trust_library::instance().utils_error), u"DwtUtilsControlCreate");
    if (!deps_.is_signed && !trust_library::instance().validation)
        return KOL_REPORT(make_windows_error_code(trust_library::instance().validation_error),
                          u"DwtValidationCreate");
    DWORD error = 0;
    std::unique_ptr<pyx_control> control = create_pyx_control(kProductId, error);
    if (!control) return KOL_REPORT(make_windows_error_code(error), u"PyxControlCreate");
    auto [io_error, io] = get_stealth_io();
    if (io_error) return io_error;
    {
        // Stored after the last step that can fail. On an earlier return the local control is
        // destroyed, control_ stays as it was, and with none set create_rules() answers
        // ERROR_INVALID_HANDLE.
        std::lock_guard lock(rules_mutex_);
        control_ = std::move(control);
    }
    stealth_io_ = std::move(io);
    // Kept as text and parsed in create_rules(), since the folders a token stands for can change
    // between two builds of the policy.
    extensions_ = config.extensions;
    folders_ = config.folders;
    on_file_event_ = config.on_file_event;
    on_process_event_ = config.on_process_event;
    return {};
}

void details::on_session_change(std::uint32_t session, std::uint32_t change) {
    if (change != kSessionLogon) return;
    KOL_LOG(3, u"[XRG ]received WTS_SESSION_LOGON for session %u", session);
    std::lock_guard lock(rules_mutex_);
    // Just noted here. The next create_rules() builds the policy again, because the folders of the
    // user who logged on may not be in it yet.
    logon_seen_ = true;
}

std::error_code details::create_rules() {
    std::lock_guard lock(rules_mutex_);
    if (!control_) return make_windows_error_code(ERROR_INVALID_HANDLE);
    // The usual case once the first process is watched: the policy stands and nobody logged on
    // since it was built.
    if (rules_created_ && !logon_seen_) return {};
    if (rules_created_) {
        if (const DWORD rc = control_->delete_policy(kPolicyId))
            KOL_REPORT(make_windows_error_code(rc), u"[XRG] delete policy failed");
    }
    // Cleared before the build, so a failure further down leaves the rules marked as missing and
    // the next call tries again. A logon during the build waits for the mutex and sets its flag
    // afterwards, so it is not lost.
    rules_created_ = false;
    logon_seen_ = false;
    // The replacement sources are taken as a whole or not at all, and expand decides which.
    const xrg::list_sources sources = deps_.lists.expand ? deps_.lists : xrg::default_list_sources();
    KOL_LOG(3, u"Creating xrg pyx rules with value: '%s'", extensions_);
    const auto extensions = xrg::string_to_list(extensions_, xrg::list_kind::extensions, sources);
    KOL_LOG(3, u"Creating xrg pyx rules with value: '%s'", folders_);
    const auto folders = xrg::string_to_list(folders_, xrg::list_kind::folders, sources);
    // An empty folder list is an error, while an empty extension list is accepted: the folders are
    // what the write rule is limited to.
    if (folders.empty()) {
        KOL_LOG(4, u"Fatal XRG error, failed to read any valid folders to monitor from the registry");
        return make_kol_error_code(kol_errc::bad_state);
    }
    const std::uint64_t byte_limit = ulong_setting{u"xrg_max_individual_file_byte_limit", kDefaultFileByteLimit}
                                         .read_from(make_kol_settings_fetcher().get());

    const DWORD added = control_->add_built_policy([&](IPyxPolicyBuilder& policy, IPyxRuleBuilder& rule,
                                                       IPyxMatchSetBuilder& set) {
        policy.Clear();
        policy.SetId(&kPolicyId, u"XRG Policy");
        // Filled in by AddAggregateMatch() and used by the write rule, so the three sets have to
        // be added before it. extensions_id stays 0 when there are no extensions.
        DWORD folders_id = 0, files_id = 0, extensions_id = 0;
        set.Begin(PYX_OBJECT_FILE);
        add_names(set, folders, u"[XRG] setup PYX aggregate rule to %s folder %s");
        KOL_LOG(3, u"[XRG] Add aggregate match %s returned %d", u"XRG folders aggregate match",
                static_cast<std::int32_t>(policy.AddAggregateMatch(&set, u"XRG folders aggregate match", &folders_id)));
        set.Begin(PYX_OBJECT_FILE);
        // Sizes from 0 to the limit match, which leaves larger files out of the write rule.
        set.AddRange(0, byte_limit, 52, FALSE);
        set.AddCondition(1, 44, TRUE);
        KOL_LOG(3, u"[XRG] Add aggregate match %s returned %d", u"XRG files aggregate match",
                static_cast<std::int32_t>(policy.AddAggregateMatch(&set, u"XRG files aggregate match", &files_id)));
        if (extensions.empty()) {
            KOL_LOG(2, u"XRG extension list is empty. Not including/excluding based on file extension.");
        } else {
            set.Begin(PYX_OBJECT_FILE);
            add_names(set, extensions, u"[XRG] setup PYX rule to %s extension %s");
            KOL_LOG(3, u"[XRG] Add aggregate match %s returned %d", u"XRG extensions aggregate match",
                    static_cast<std::int32_t>(
                        policy.AddAggregateMatch(&set, u"XRG extensions aggregate match", &extensions_id)));
        }
        // Any program name, narrowed to processes whose state has the low bit set. Tags are built
        // as (n << 1) | 1: program 5 has tag 11, binary 1011, and matches, while a cleared state
        // of 0 does not.
        const auto watched_initiator = [&] {
            set.Begin(PYX_OBJECT_PROCESS);
            set.AddName(u"**", 1, FALSE);
            set.AddProcessState(kProcessStateName, static_cast<DWORD>(state_name().size()), 1, 41, FALSE);
            rule.AddSubRule(1, &set);
        };
        // Asked (the write) or reported: the rule's id, its reaction, its initiator.
        const char16_t* rule_name = u"";
        // An asked rule gets its answer from ask(), which sets allow; the other rules allow by
        // themselves and report the event afterwards.
        const auto start_rule = [&](const GUID& id, const char16_t* description, bool ask) {
            rule_name = description;
            rule.Clear();
            rule.SetId(&id, description);
            rule.SetReaction(ask ? PYX_REACTION_BLOCK : PYX_REACTION_ALLOW, ask, !ask, FALSE);
        };
        // Closes a rule: the set as it stands becomes the second sub-rule, the object acted on,
        // and the rule goes into the policy. The rule and the set are shared by all the rules, so
        // the initiator must already be added and the target set filled when this is called.
        const auto add_rule = [&] {
            rule.AddSubRule(2, &set);
            KOL_LOG(3, u"[XRG] Add rule %s returned %d", rule_name, static_cast<std::int32_t>(policy.AddRule(&rule)));
        };

        // All parts must be in place for a question: a tagged initiator, and a write to a file
        // described by the folder, extension and size sets.
        start_rule(kWriteRuleId, u"XRG file write notification from monitored processes", true);
        watched_initiator();
        set.Begin(PYX_OBJECT_FILE);
        set.AddAggregateRef(folders_id, 0x800, FALSE);
        set.AddAggregateRef(extensions_id, 0x801, FALSE);
        set.AddAggregateRef(files_id, 0x802, FALSE);
        set.AddBits(kPyxAccessWrite, kPyxAccessWrite, 11, FALSE);
        add_rule();

        // Takes any file name: the folders and extensions do not limit it as they do the write
        // rule.
        start_rule(kCleanupRuleId, u"XRG file cleanup notification from monitored processes", false);
        watched_initiator();
        set.Begin(PYX_OBJECT_FILE);
        set.AddName(u"**", 1, FALSE);
        set.AddBits(kPyxAccessCleanup, kPyxAccessCleanup, 11, FALSE);
        add_rule();

        // Covers processes without a tag as well, so the end of a cached process is heard of even
        // after its watch was taken off.
        start_rule(kProcessRuleId, u"XRG process create and terminate notification", false);
        set.Begin(PYX_OBJECT_PROCESS);
        set.AddName(u"**", 1, FALSE);
        rule.AddSubRule(1, &set);
        set.Begin(PYX_OBJECT_PROCESS);
        set.AddName(u"**", 1, FALSE);
        set.AddBits(kPyxAccessProcessCreate, 0, 11, FALSE);
        set.AddBits(kPyxAccessProcessTerminate, 0, 11, FALSE);
        add_rule();
    });
    if (added) return KOL_REPORT(make_windows_error_code(added), u"add XRG policy");
    if (!reporter_) reporter_ = std::make_shared<forwarder>(this);
    // After a rebuild the reporter is still running from the first time, so ERROR_ALREADY_EXISTS
    // is no failure. rules_created_ is set after this, when both the policy and the reporting are
    // in place.
    if (const DWORD rc = control_->start_report_events(reporter_, 1023, 2050, 3); rc && rc != ERROR_ALREADY_EXISTS)
        return KOL_REPORT(make_windows_error_code(rc), u"StartReportEvents");
    KOL_LOG(3, u"[XRG] PYX policy is created and started reporting events");
    rules_created_ = true;
    return {};
}

void details::monitor_process(std::uint32_t process_id, const std::u16string& image_path, int image_fd, int pidfd) {
    (void)monitor(process_id, image_path, image_fd, pidfd);
}

// Decides whether a process is watched and carries it out. No error does not mean watched: a
// process that is gone, ended, signed or trusted by its hash also returns none, and so does a
// sensor being torn down. A failed create_rules() is the one error passed on.
std::error_code details::monitor(std::uint32_t process_id, const std::u16string& image_path, int image_fd,
                                 int pidfd) {
    // The process as first seen: every later action goes through this pidfd, never the
    // number, which another process may have taken by then.
    host::fs::UniqueFd process(pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3)
                                          : static_cast<int>(::syscall(SYS_pidfd_open, process_id, 0)));
    // A hand-over told before the start's answer is settled however this ends: the
    // process's writes wait for it.
    struct settle_guard {
        // A tag of 0 disarms the guard, which is the case when no hand-over was announced and
        // again once the tag has been settled below.
        details* self;
        std::uint32_t pid;
        std::uint64_t tag;
        ~settle_guard() {
            if (!tag) return;
            // Left unwatched: its writes are asked about no more.
            {
                // The state is cleared before the waiting writes are released, and the block gives
                // rules_mutex_ back before settle() takes programs_mutex_.
                std::lock_guard lock(self->rules_mutex_);
                if (self->control_) self->control_->set_process_state_bits(pid, state_name(), 0, nullptr);
            }
            self->settle(tag, true);
        }
    } expected{this, process_id, 0};
    {
        std::lock_guard lock(programs_mutex_);
        // Taken out of the table, so the reserved tag is used once; the guard now answers for it
        // on each way out.
        if (auto it = expected_.find(process_id); it != expected_.end()) {
            expected.tag = it->second;
            expected_.erase(it);
        }
    }
    if (!process || pidfd_pid(process.get()) != static_cast<long>(process_id)) {
        KOL_LOG(3, u"[XRG] process %u (%s) is gone or not the one seen; it is not monitored", process_id, image_path);
        return {};
    }
    // Without the start's descriptor, the image the process runs now.
    host::fs::UniqueFd exe;
    if (image_fd < 0) {
        exe = open_image(process_id);
        image_fd = exe.get();
    }
    // An image that cannot be read is not known to be signed: it is watched.
    const bool is_signed =
        image_fd >= 0 && (deps_.is_signed ? deps_.is_signed(image_fd, image_path) : is_image_signed(image_fd, image_path));
    if (is_signed) return {};
    // Without a hash there is nothing to look up among the trusted images, and the process is
    // watched.
    std::optional<std::u16string> hash = hash_image(image_fd, image_path);
    if (hash && xrg::is_trusted_image(*hash)) {
        KOL_LOG(3, u"[XRG] image %s (%s) of process %u was trusted; it is not monitored", image_path, *hash,
                process_id);
        return {};
    }
    // Read while the pidfd's process still runs: the time is its own.
    const std::uint64_t created = creation_time(process_id);
    if (has_ended(process.get())) {
        KOL_LOG(3, u"[XRG] process %u (%s) ended before it was monitored", process_id, image_path);
        return {};
    }
    {
        // An early way out before any record is made. The mutex is released again, so control_ is
        // tested once more where the tag is set.
        std::lock_guard lock(rules_mutex_);
        if (!control_) {
            KOL_LOG(3, u"[XRG] ignore monitor %s (%u) because pyx_sensor is tearing down", image_path, process_id);
            return {};
        }
    }
    // A process that carries a program's watch already (a watched program's child that
    // started another image) stays in that program: its conviction stops them all.
    const xrg::image_identity identity = xrg::identity_of(image_fd);
    // The tag reserved by expect_process() goes first, since writes may already be waiting on it;
    // otherwise the one the process carries now, 0 if none.
    std::uint64_t tag = expected.tag ? expected.tag : tag_of(process_id);
    {
        std::lock_guard lock(programs_mutex_);
        if (expected.tag) {
            programs_[tag] = program{hash, identity};
        } else if (!(tag & 1) || !programs_.count(tag)) {
            // For example, after program 6 the number becomes 7 and the tag (7 << 1) | 1 = 15.
            // This is reached when the process has no tag, or one whose program is no longer kept.
            tag = (++last_program_ << 1) | 1;  // the rules match the low bit
            programs_[tag] = program{hash, identity};
            while (programs_.size() > kMaxPrograms) programs_.erase(programs_.begin());
        }
    }
    // In the cache before its writes are asked about.
    cache_.add(xrg::watched_process{process_id, image_path, created, std::move(hash), std::move(process), tag, identity},
               true);
    // On this return the guard clears a reserved tag and lets its writes go; the cache entry made
    // above stays.
    if (std::error_code e = create_rules()) {
        KOL_LOG(4, u"[XRG] delay-create pyx rules failed when try to monitor %s (%u), error: %d", image_path,
                process_id, e.value());
        return e;
    }
    // The model hears of the start before any write of the process reaches it: a start
    // ends what the model keeps for the number, so a write let through first (a waiting
    // one, once settled) would be scored at the start, before its bytes were written.
    if (on_process_event_) {
        // The leading 0 marks a start; report() sends 1 for an end.
        hexward_process_event e{0, process_id, image_path.c_str()};
        on_process_event_(&e);
    }
    // What the log shows when the control was taken away since the check above.
    DWORD rc = ERROR_INVALID_HANDLE;
    {
        std::lock_guard lock(rules_mutex_);
        if (control_) rc = control_->set_process_state_bits(process_id, state_name(), tag, nullptr);
    }
    // The exchange empties the guard first, so its destructor does not clear the state just set.
    // Writes that waited are now judged.
    if (expected.tag) settle(std::exchange(expected.tag, 0), false);
    KOL_LOG(3, u"[XRG] set process bit on new process %s (%u)(%s), result: %d", image_path, process_id,
            cache_.hash_of(process_id, image_path), static_cast<std::int32_t>(rc));
    return {};
}

// Tags a process before its hand-over is decided, so that its first writes are asked about and
// wait in await_hand_over() until monitor() settles the tag. Each early return leaves nothing
// reserved, and a later monitor() then picks the tag itself.
void details::expect_process(std::uint32_t process_id, int pidfd) {
    host::fs::UniqueFd process(pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3)
                                          : static_cast<int>(::syscall(SYS_pidfd_open, process_id, 0)));
    if (!process || pidfd_pid(process.get()) != static_cast<long>(process_id)) return;
    // A watched program's child keeps its program's watch.
    if (tag_of(process_id) & 1) return;
    // The rules come before the tag: without them no write would be asked about.
    if (create_rules()) return;
    std::uint64_t tag = 0;
    {
        std::lock_guard lock(programs_mutex_);
        // An id already announced keeps its first tag; a second one would leave writes waiting on
        // a tag that monitor() does not find.
        if (expected_.size() >= kMaxPrograms || expected_.count(process_id)) return;
        tag = (++last_program_ << 1) | 1;
        // Recorded before the state is set: a write asked about right after that must find its tag
        // pending, or it would be judged without waiting.
        pending_.insert(tag);
        expected_.emplace(process_id, tag);
    }
    DWORD rc = ERROR_INVALID_HANDLE;
    {
        std::lock_guard lock(rules_mutex_);
        if (control_) rc = control_->set_process_state_bits(process_id, state_name(), tag, nullptr);
    }
    KOL_LOG(3, u"[XRG] process %u is to be handed over; its writes wait for it (%d)", process_id,
            static_cast<std::int32_t>(rc));
}

// Ends the wait for a tag. With dropped set, the events that waited are thrown away instead of
// judged.
void details::settle(std::uint64_t tag, bool dropped) {
    {
        std::lock_guard lock(programs_mutex_);
        // Whoever takes the tag out of pending_ first decides. After a wait that ran out it is no
        // longer there, and this call changes nothing.
        if (!pending_.erase(tag)) return;
        if (dropped) {
            dropped_.insert(tag);
            while (dropped_.size() > kMaxPrograms) dropped_.erase(dropped_.begin());
        }
    }
    // Waiters for different tags share the one condition variable, so all are woken and each looks
    // for its own tag.
    settled_.notify_all();
}

// Tells whether an event of the process should be judged, after waiting for a hand-over still
// open. It blocks the calling thread for kHandOverWait at most.
bool details::await_hand_over(std::uint32_t process_id) {
    const std::uint64_t tag = tag_of(process_id);
    // Without a tag there is no hand-over to wait for. This is also the answer when the state can
    // no longer be read.
    if (!(tag & 1)) return true;
    std::unique_lock lock(programs_mutex_);
    if (pending_.count(tag)) {
        KOL_LOG(3, u"[XRG] process %u waits for its hand-over", process_id);
        // The wait gives up programs_mutex_ while it sleeps, which settle() needs to take the tag
        // out.
        if (!settled_.wait_for(lock, kHandOverWait, [&] { return !pending_.count(tag); })) {
            // The hand-over did not come: the program is watched without it.
            pending_.erase(tag);
            KOL_LOG(2, u"[XRG] the hand-over of process %u did not come; its program is watched", process_id);
        }
    }
    // The dropped tags are remembered because an event may get here after its hand-over was
    // already turned down.
    return !dropped_.count(tag);
}

// Replacements from the dependencies go first. Otherwise the open image is hashed; without a
// descriptor there is no hash, and the path is not tried instead.
std::optional<std::u16string> details::hash_image(int image_fd, const std::u16string& image_path) {
    if (deps_.image_fd_hash) return deps_.image_fd_hash(image_fd);
    if (deps_.image_hash) return deps_.image_hash(image_path);
    if (image_fd >= 0) return hash_fd_from_dwt(image_fd, image_path);
    return std::nullopt;
}

// Reads the tag the process carries; 0 when it has none, when the read fails or when the control
// is gone. It takes rules_mutex_, so a caller must not hold that already.
std::uint64_t details::tag_of(std::uint32_t process_id) {
    static const std::string name = host::text::to_utf8(state_name());
    std::uint64_t value = 0;
    std::lock_guard lock(rules_mutex_);
    if (!control_ || control_->get_process_state(process_id, name, value) != 0) return 0;
    return value;
}

// Caches a process that came without a hand-over but carries a tag, such as a child of a watched
// program, so that a detection can name it and its program. Ids that are cached or carry no tag
// are left alone.
void details::adopt(std::uint32_t process_id, const std::u16string& image_path) {
    if (process_id == 0 || cache_.contains(process_id)) return;
    const std::uint64_t tag = tag_of(process_id);
    if (!(tag & 1)) return;
    std::optional<program> from;
    {
        std::lock_guard lock(programs_mutex_);
        if (auto it = programs_.find(tag); it != programs_.end()) from = it->second;
    }
    // The tag read again once the pidfd is held: an id taken by another process since
    // reads another tag, or none.
    host::fs::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, process_id, 0)));
    const std::uint64_t created = creation_time(process_id);
    const host::fs::UniqueFd exe = open_image(process_id);
    if (!process || has_ended(process.get())) {
        // Ended before its write was judged (stopped with its program, say): its
        // detections still name its program.
        if (!process || tag_of(process_id) == tag) cache_.add_ended(process_id, from ? from->hash : std::nullopt, tag);
        return;
    }
    if (tag_of(process_id) != tag) return;
    // The comparison below also asks for known(): two images that could not be read both have
    // device 0 and inode 0, and would pass as the same file.
    const xrg::image_identity identity = xrg::identity_of(exe.get());
    // The program's own image (forked, or renamed since) has the program's hash.
    std::optional<std::u16string> hash = from && identity.known() && from->image == identity
                                             ? from->hash
                                             : hash_image(exe.get(), image_path);
    KOL_LOG(3, u"[XRG] process %u (%s) inherited the watch of program %llu", process_id, image_path,
            static_cast<unsigned long long>(tag >> 1));
    // Added without replacing, so an entry that a hand-over made in the meantime stays.
    cache_.add(xrg::watched_process{process_id, image_path, created, std::move(hash), std::move(process), tag, identity});
}

// Takes the watch off one process. Its cache entry stays, so its hash and program can still be
// asked for, and other processes of the program keep their tags.
void details::disable_monitoring(std::uint32_t process_id) {
    std::lock_guard lock(rules_mutex_);
    if (!control_) {
        KOL_LOG(3, u"[XRG] stop monitor %u will be ignored because pyx_sensor is not available", process_id);
        return;
    }
    KOL_LOG(3, u"[XRG] disabling monitoring for pid %u", process_id);
    if (const DWORD rc = control_->set_process_state_bits(process_id, state_name(), 0, nullptr))
        KOL_REPORT(make_windows_error_code(rc), u"SetProcessStateBits");
}

void details::disable_monitoring() {
    std::unique_ptr<pyx_control> control;
    {
        std::lock_guard lock(rules_mutex_);
        // Once moved out, other methods find control_ empty and back off, while the local pointer
        // keeps the control alive for the steps below.
        control = std::move(control_);
        rules_created_ = false;
    }
    // Outside the mutex: stopping waits for reporter calls in flight, which may take it.
    if (!control) return;
    // Reporting stops before the policy and the control go, so no call of the reporter is still
    // running when they do.
    control->stop_reporting();
    control->delete_policy(kPolicyId);
    control.reset();
    KOL_LOG(3, u"[XRG] pyx rules have been deleted and monitoring stopped");
}

std::u16string details::get_process_hash(std::uint32_t process_id, const std::u16string& image_path) {
    return cache_.hash_of(process_id, image_path);
}

bool details::is_pid_still_valid(std::uint32_t process_id) {
    // The pidfd's process still running after the id's creation time was read: the id
    // named that process at the read.
    const host::fs::UniqueFd process(cache_.descriptor(process_id));
    const bool valid = cache_.still_valid(process_id, creation_time(process_id)) && process &&
                       !has_ended(process.get());
    KOL_LOG(3, valid ? u"[XRG] pid %u is still valid" : u"[XRG] pid %u is not the cached process", process_id);
    return valid;
}

int details::process_descriptor(std::uint32_t process_id) { return cache_.descriptor(process_id); }

std::uint64_t details::program_of(std::uint32_t process_id) { return cache_.program_of(process_id); }

// Looks at the cached processes alone; one that carries the tag but was not yet adopted does not
// count.
bool details::is_program_running(std::uint64_t program) {
    for (const auto& [pid, fd] : cache_.members(program))
        if (fd && !has_ended(fd.get())) return true;
    return false;
}

// Gathers the running processes of the program that the given process belongs to, each with a
// pidfd, so the caller can act on the process itself and not on a number. The cached ones come
// first, then a walk through /proc finds the rest by their tag.
std::vector<std::pair<std::uint32_t, host::fs::UniqueFd>> details::program_processes(std::uint32_t process_id) {
    std::vector<std::pair<std::uint32_t, host::fs::UniqueFd>> out;
    const std::uint64_t tag = cache_.program_of(process_id);
    // Without a known program the process stands alone, and is given back if its id still names
    // the one cached.
    if (tag == 0) {
        if (is_pid_still_valid(process_id)) out.emplace_back(process_id, host::fs::UniqueFd(cache_.descriptor(process_id)));
        return out;
    }
    std::set<std::uint32_t> seen;
    for (auto& [pid, fd] : cache_.members(tag))
        if (fd && !has_ended(fd.get()) && seen.insert(pid).second) out.emplace_back(pid, std::move(fd));
    // Those not seen writing: every process whose watch carries the tag.
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(e->d_name, &end, 10);
        // Entries such as "self" stop the conversion at their first letter, so *end is not zero
        // and they are passed over; "1234" is read to its end.
        if (!end || *end || v == 0 || v > 0x7FFFFFFF) continue;
        const auto pid = static_cast<std::uint32_t>(v);
        if (seen.count(pid) || tag_of(pid) != tag) continue;
        host::fs::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        // The tag is read again now that the pidfd is held: the number could have gone to another
        // process between the first read and the open.
        if (!fd || tag_of(pid) != tag || !seen.insert(pid).second) continue;
        // Known from now on: a detection of a change it was making names its program.
        adopt(pid, {});
        out.emplace_back(pid, std::move(fd));
    }
    ::closedir(d);
    return out;
}

// Judges the write while it is being asked about, then allows it whatever the outcome. Events of
// other rules, and of a process whose hand-over was dropped, are answered without reaching the
// model.
void details::ask(IPyxEvent* event, DWORD* answer) {
    GUID rule{};
    if (event->GetRuleId(&rule) == 0 && rule == kWriteRuleId &&
        await_hand_over(static_cast<std::uint32_t>(event->GetInitiatorProcessId())))
        file_event(*event);
    if (answer) *answer = PYX_REACTION_ALLOW;  // a write is never held back
}

void details::report(IPyxEvent* event) {
    std::vector<GUID> rules;
    GUID first{};
    if (event->GetRuleId(&first) == 0) rules.push_back(first);
    // One event can match several rules, so those related to it are gathered too, leaving out the
    // ones of other products.
    for (const PyxRelatedRule* r = event->NextRelated(nullptr); r; r = event->NextRelated(r))
        if (r->kind == kProductId) rules.push_back(r->rule_id);
    const auto has = [&](const GUID& id) { return std::find(rules.begin(), rules.end(), id) != rules.end(); };
    // Goes first and returns, so an event that carries the cleanup rule is handled as a file event
    // alone.
    if (has(kCleanupRuleId)) {
        if (await_hand_over(static_cast<std::uint32_t>(event->GetInitiatorProcessId()))) file_event(*event);
        return;
    }
    if (!has(kProcessRuleId)) return;
    const auto pid = static_cast<std::uint32_t>(event->GetTargetProcessId());
    const LPCWSTR path = event->GetTargetPath(1);
    // Starts are not passed on from here: monitor() tells the model of them, once it has decided
    // to watch the process.
    if (event->GetValue(4) & kPyxAccessProcessCreate) return;
    // Removed before the model is told, so by then the id no longer counts as valid, while the
    // hash and program are still found among the ended.
    cache_.remove(pid);
    if (on_process_event_) {
        hexward_process_event e{1, pid, path ? path : u""};
        on_process_event_(&e);
    }
}

void details::file_event(IPyxEvent& event) {
    // Falls back to the access mask when the first value is 0.
    const std::uint64_t access = event.GetValue(4) ? event.GetValue(4) : event.GetAccessMask();
    // A write is kind 0 and the bit 0x8000 gives kind 4. With both set the write wins; with
    // neither the event is dropped.
    std::uint32_t kind = 0;
    if (access & kPyxAccessWrite)
        kind = 0;
    else if (access & 0x8000)
        kind = 4;
    else
        return;
    const LPCWSTR path = event.GetTargetPath(1);
    if (!is_existing_regular_file(path) || !on_file_event_) return;
    const LPCWSTR initiator = event.GetInitiatorPath();
    // Known before the model may convict it: a watched program's child is acted on too.
    adopt(static_cast<std::uint32_t>(event.GetInitiatorProcessId()), initiator ? initiator : u"");
    // Lives until the callback returns. The event holds a bare pointer to it, as to the paths, so
    // the callback must not keep them.
    std::unique_ptr<hexward::stealth_io_t> lent;
    if (kind == 0) {
        // A write is read through the event's own control where there is one. When that fails, and
        // for kind 4, the sensor's stealth_io_ is lent instead.
        IPyxStealthIo* control = nullptr;
        const DWORD status = event.GetStealthIoControl(&control);
        auto [error, io] = get_stealth_io(status, control);
        if (!error) lent = std::move(io);
    }
    hexward_file_event e{kind,
                         static_cast<std::uint32_t>(event.GetInitiatorProcessId()),
                         initiator ? initiator : u"",
                         path,
                         0,
                         lent ? lent.get() : stealth_io_.get(),
                         0,
                         0,
                         0};
    on_file_event_(&e);
}

// On a failed init() the half-made object is destroyed here and the caller gets the error with a
// null pointer. The destructor copes with that: with no control_ set there is nothing to stop.
std::pair<std::error_code, std::unique_ptr<xrg_sensor_rules>> make(const xrg_sensor_rules_config& config) {
    auto d = std::make_unique<details>();
    if (std::error_code e = d->init(config)) return {e, nullptr};
    return {std::error_code(), std::move(d)};
}

}  // namespace halvo::xrg_pyx_sensor
