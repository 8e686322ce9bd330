/*
 * Loads a rules content library, runs its rules against a target object and serves the callbacks
 * the rules make. RvnEventManager obtains the content's registry and, for each event, its list of
 * rule getters; RuleExecutor then decides rule by rule whether to skip it, try it or run it for
 * real, and a real verdict ends the list. Loading and unloading hold the content lock exclusively,
 * and a run holds it shared for its whole length, because rules and lists live in the loaded
 * module. Callbacks arrive with that lock already held.
 */
#include "reputation/engine/rules/rules_host.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <system_error>

#include "host/loader/loader.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/utils/file_version_info.h"

namespace Rvn {

namespace {

// Atomic because the sink may be changed while rules run on other threads. Null turns tracing off.
std::atomic<RulesTraceSink> g_sink{nullptr};
// Optional filter by level; with a sink but no filter, each level is written.
std::atomic<RulesTraceEnabled> g_enabled{nullptr};

// Smaller numbers are more severe; 3, for warnings, is produced only by trace_level_of.
constexpr unsigned char kError = 2;
constexpr unsigned char kInformation = 4;
constexpr unsigned char kVerbose = 5;

// Whether a line of `level` would be written: a line that would not is never formatted
// (the rules run on every first open).
bool tracing(unsigned char level) {
    if (!g_sink.load(std::memory_order_relaxed)) return false;
    const RulesTraceEnabled enabled = g_enabled.load(std::memory_order_relaxed);
    return !enabled || enabled(level);
}

// The format attribute lets the compiler check the arguments against the format string.
__attribute__((format(printf, 2, 3))) void trace(unsigned char level, const char* format, ...) {
    // The sink is loaded once into a local, so a change to null after the check cannot lead to a
    // call through null.
    RulesTraceSink sink = g_sink.load(std::memory_order_acquire);
    if (!sink || !tracing(level)) return;
    // A UTF-16 unit takes at most 3 bytes in UTF-8, so 2047 of them need 6141 bytes, which leaves
    // room for the prefix. Anything longer is cut off by vsnprintf.
    char text[8192];  // a content line of 2047 characters fits whole
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    sink(level, text);
}

std::string utf8(const char16_t* text) { return text ? host::text::to_utf8(text) : std::string("<null>"); }

// Also called from the exception handler in RuleExecutor::Execute, where a name that throws would
// escape the loop and end the run.
std::string rule_name(IRvnRule& rule) {
    try {
        return utf8(rule.GetName());
    } catch (const std::exception&) {
        return "<unnamed>";
    }
}

// The target's reputation as it was before a dry run, put back when the run ends however
// it ends. The engine's objects take it back exactly, none (0) included; SetReputation
// would keep a dry run's verdict on a target that had no reputation.
class ReputationSnapshot {
public:
    // The members are initialised in their declared order: value_ depends on exact_, so exact_
    // must stay declared before it.
    explicit ReputationSnapshot(IRvnBaseObject& target)
        : target_(target), exact_(dynamic_cast<RvnBaseObject*>(&target)),
          value_(exact_ ? exact_->own_reputation() : target.GetReputation()) {}
    ~ReputationSnapshot() {
        // Destructors are noexcept by default, so an exception leaving this one would end the
        // process; it is traced instead.
        try {
            if (exact_)
                exact_->restore_reputation(value_);
            else
                target_.SetReputation(value_);
        } catch (const std::exception& e) {
            trace(kError, "rules: reputation not put back: %s", e.what());
        }
    }
    ReputationSnapshot(const ReputationSnapshot&) = delete;
    ReputationSnapshot& operator=(const ReputationSnapshot&) = delete;
    std::uint16_t value() const { return value_; }

private:
    IRvnBaseObject& target_;
    // Null when the object is not an RvnBaseObject; the value is then read and put back through
    // the general interface.
    RvnBaseObject* exact_;
    std::uint16_t value_;
};

void set_flag_attribute(IRvnBaseObject& target, std::uint32_t id, std::uint32_t value) {
    RvnItem item;
    item.id = id;
    item.value.set_uint32(value);
    target.SetAttribute(item);
}

// Ties one result bit to the flag it sets in the run record and the attribute it sets on the
// target.
struct FlagMapping {
    std::uint32_t bit;
    std::uint32_t flag;       // 0: traced only
    std::uint32_t attribute;  // 0: none
    const char* name;
};
// Bits without an entry here have no effect in this table's loop. The verdict bit is one of them:
// real_run turns it into the stop signal.
constexpr FlagMapping kFlagMappings[] = {
    {RULE_RESULT_PROMPT, RepPreventPrompt, 0, "RepPreventPrompt"},
    {RULE_RESULT_ALLOW_REPAIR, AllowRepair, 0, "AllowRepair"},
    {RULE_RESULT_DISALLOW_BLOCK, DisallowBlock, 0, "DisallowBlock"},
    {RULE_RESULT_DISALLOW_REPAIR, DisallowRepair, 0, "DisallowRepair"},
    {RULE_RESULT_FINAL, RepIsFinal, 0, "RepIsFinal"},
    {RULE_RESULT_TRACK_INTERNET_FILES, RepTrackInternetFiles, RVN_ITEM_ID_TRACK_INTERNET_FILES,
     "RepTrackInternetFiles"},
    {RULE_RESULT_CONTENT_INTERPRETER, RepContentInterpreter, RVN_ITEM_ID_CONTENT_INTERPRETER,
     "RepContentInterpreter"},
    {RULE_RESULT_TRACE_ONLY_1, 0, 0, "0x10000"},
    {RULE_RESULT_TRACE_ONLY_2, 0, 0, "0x20000"},
};

// Level of the content's logging operations: 0 verbose, 1 information, 2 warning, else error.
unsigned char trace_level_of(std::uint32_t level) {
    switch (level) {
        case 0: return 5;
        case 1: return 4;
        case 2: return 3;
        default: return 2;
    }
}

void content_log(const char* kind, std::uint32_t level, const char16_t* format, const host::text::FormatArg* args,
                 std::size_t count) {
    // The level is checked first, so a line nobody will see costs no formatting.
    if (!tracing(trace_level_of(level)) || !format) return;
    char16_t text[2048];  // at most 2047 characters
    // With null args the count is ignored and an empty span is passed.
    host::text::vsnformat(text, std::size(text), format, std::span<const host::text::FormatArg>(args, args ? count : 0));
    // Makes sure the text ends, whatever the formatter left in the last place.
    text[std::size(text) - 1] = 0;
    // The finished text goes in as an argument and not as the format, so a percent sign in it is
    // not interpreted again.
    trace(trace_level_of(level), "%s: %s", kind, host::text::to_utf8(text).c_str());
}

}  // namespace

void set_rules_trace_sink(RulesTraceSink sink, RulesTraceEnabled enabled) {
    // The filter is stored before the sink: a thread that sees the new sink in trace() then also
    // sees the filter that came with it.
    g_enabled.store(enabled, std::memory_order_release);
    g_sink.store(sink, std::memory_order_release);
}

// --- executor -------------------------------------------------------------------------

RuleExecutor::Decision RuleExecutor::ShouldRun(IRvnRule& rule) const {
    const std::uint32_t state = rule.GetState(event_, level_);
    // The decision reads as run, real, beta. Mandatory and beta states are settled before the
    // number lists are looked at, so listing such a rule as disabled does not switch it off.
    if (state == RULE_STATE_MANDATORY) return {true, true, false};
    if (state == RULE_STATE_BETA) return {true, false, true};
    // The lower 16 bits are the rule number and the upper 16 its revision. An id of 0x00030105 is
    // rule 261, revision 3, so the lists match a rule whatever its revision.
    const std::uint32_t number = rule.GetId() & 0xFFFF;
    // The order of these checks is the precedence: disabled beats both forced lists, and forced
    // evaluation beats forced on. A number in the last two lists therefore gets only a trial.
    if (disabled_.contains(number)) return {};
    if (forced_evaluation_.contains(number)) return {true, false, false};
    if (forced_on_.contains(number)) return {true, true, false};
    if (state == RULE_STATE_ON) return {true, true, false};
    if (state == RULE_STATE_EVALUATE) return {true, false, false};
    // Off and unknown states end here, unless a forced list has already picked the rule.
    return {};
}

// Runs the rules in list order. A null getter or a null rule is traced and passed over, and an
// exception from one rule does not keep the next from running.
void RuleExecutor::Execute(const std::vector<RuleGetter>& getters, RuleEventContext& context,
                           IRvnRulesEngineHost& host, IRvnBaseObject* actor, IRvnBaseObject* target,
                           std::vector<BetaRuleRecord>& records) const {
    for (RuleGetter getter : getters) {
        IRvnRule* rule = getter ? getter() : nullptr;
        if (!rule) {
            trace(kError, "rules: null rule in the list of event %u", event_);
            continue;
        }
        // Gives the rule back on each way out of this pass: continue, break, exception or normal
        // end. It stands outside the try block because the handler below still uses the rule.
        struct Release {
            IRvnRule* rule;
            ~Release() { rule->Release(); }
        } release{rule};
        try {
            // Checked here as well as in trace(), because building the name is work that should be
            // avoided when the line is not written.
            if (tracing(kVerbose))
                trace(kVerbose, "rules: rule %u %s", rule->GetId() & 0xFFFF, rule_name(*rule).c_str());
            const Decision decision = ShouldRun(*rule);
            if (!decision.run) {
                trace(kVerbose, "rules: rule %u skipped", rule->GetId() & 0xFFFF);
                continue;
            }
            // A trial never stops the list, even if it reaches a verdict; the rules after it still
            // run.
            if (!decision.real) {
                dry_run(*rule, decision.beta, context, host, actor, target, records);
                continue;
            }
            bool stop = false;
            real_run(*rule, context, host, actor, target, stop);
            if (stop) break;
        } catch (const std::exception& e) {
            if (tracing(kError))
                trace(kError, "rules: rule %s (0x%X) failed: %s", rule_name(*rule).c_str(), rule->GetId(), e.what());
        }
    }
}

// Runs the rule with the real objects but with copies of the context and the run record, then lets
// the snapshots restore the reputations. The target must not be null; ExecuteRules has checked it.
void RuleExecutor::dry_run(IRvnRule& rule, bool beta, RuleEventContext& context, IRvnRulesEngineHost& host,
                           IRvnBaseObject* actor, IRvnBaseObject* target,
                           std::vector<BetaRuleRecord>& records) const {
    // Every change of the trial is put back, so none is announced: declared first, the
    // quiet lasts through the write-backs.
    QuietReputationChanges quiet;
    // Locals are destroyed in reverse order, so the reputations go back while the quiet is still
    // in force, also when the rule throws.
    ReputationSnapshot snapshot(*target);
    // A trial may also set the actor's reputation (a rule convicting the parent): it goes
    // back exactly as the target's does.
    std::optional<ReputationSnapshot> actor_snapshot;
    // When actor and target are the same object, the first snapshot already covers it.
    if (actor && actor != target) actor_snapshot.emplace(*actor);
    RuleEventContext copy = context;
    // Without a run record the rule still gets one, filled with zeros, so it never sees a null
    // pointer here.
    RuleRunRecord record_copy{};
    if (context.runRecord) record_copy = *context.runRecord;
    // The copied context still points to the real record; without this line the trial would write
    // to it.
    copy.runRecord = &record_copy;
    const std::uint32_t result = rule.Execute(&host, &copy, event_, actor, target);
    if (result & RULE_RESULT_VERDICT) {
        // Read before the snapshot goes back, so the record holds the reputation the trial gave.
        records.push_back(BetaRuleRecord{target->GetReputation(), rule.GetId(), static_cast<std::uint8_t>(beta)});
        // This attribute stays on the target after the run, since the snapshots restore
        // reputations only. It is 2 for a beta rule and 1 for an evaluated one.
        set_flag_attribute(*target, RVN_ITEM_ID_DRY_RUN_MATCH, beta ? 2 : 1);
    }
    // Written just before the snapshots restore the value it names.
    if (tracing(kInformation))
        trace(kInformation, "rules: dry run of %s (0x%X) done, reputation back to %u", rule_name(rule).c_str(),
              rule.GetId(), unsigned{snapshot.value()});
}

void RuleExecutor::real_run(IRvnRule& rule, RuleEventContext& context, IRvnRulesEngineHost& host,
                            IRvnBaseObject* actor, IRvnBaseObject* target, bool& stop) const {
    // The rule gets the shared context itself, so what it writes there is seen by later rules and
    // by ExecuteRules.
    const std::uint32_t result = rule.Execute(&host, &context, event_, actor, target);
    // A result of 0x4044, for example, sets AllowRepair and RepTrackInternetFiles in the record,
    // stores the matching attribute as 1 on the target for the latter, and through bit 0x4 stops
    // the list.
    for (const FlagMapping& m : kFlagMappings) {
        if (!(result & m.bit)) continue;
        if (m.flag && context.runRecord) context.runRecord->result_flags |= m.flag;
        trace(kInformation, "rules: rule 0x%X result %s", rule.GetId(), m.name);
        if (m.attribute && target) set_flag_attribute(*target, m.attribute, 1);
    }
    stop = (result & RULE_RESULT_VERDICT) != 0;
}

// --- rules host -------------------------------------------------------------------------

ContentLock::ContentLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // Waiting writers go first, so a steady stream of rule runs cannot hold up a reload. The price
    // is that a second shared lock by the same thread could block behind a waiting writer, which
    // is why lock_shared counts depth instead.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "rules content lock");
}
ContentLock::~ContentLock() { pthread_rwlock_destroy(&lock_); }
// Must not be called by a thread that holds the lock shared: it would wait for itself. A rule's
// callback is in that position.
void ContentLock::lock() {
    if (const int rc = pthread_rwlock_wrlock(&lock_)) throw std::system_error(rc, std::generic_category());
}
void ContentLock::unlock() { pthread_rwlock_unlock(&lock_); }
namespace {
// The content locks this thread holds shared, with their depth.
thread_local std::vector<std::pair<const ContentLock*, int>> t_shared;
}  // namespace
void ContentLock::lock_shared() {
    for (auto& [lock, depth] : t_shared)
        if (lock == this) {
            // Nested use only raises the count and does not touch the underlying lock.
            ++depth;
            return;
        }
    if (const int rc = pthread_rwlock_rdlock(&lock_)) throw std::system_error(rc, std::generic_category());
    t_shared.emplace_back(this, 1);
}
// Has to run on the thread that took the lock, since the depth is kept per thread. A lock this
// thread does not hold is ignored.
void ContentLock::unlock_shared() {
    for (auto it = t_shared.begin(); it != t_shared.end(); ++it)
        if (it->first == this) {
            // Only the outermost release gives the underlying lock back.
            if (--it->second > 0) return;
            t_shared.erase(it);
            pthread_rwlock_unlock(&lock_);
            return;
        }
}

RvnEventManager::RvnEventManager() = default;

RvnEventManager::~RvnEventManager() {
    // Waits until running rules have finished before the content is taken away.
    std::unique_lock guard(content_lock_);
    unload();
    // Dropped after the content's Shutdown, so the data source is still there if the content calls
    // back while shutting down.
    data_source_.reset();
}

// Needs the lock held exclusively. Shutdown comes before the module is unloaded because its code
// is in that module. With content_ cleared, a second call does not shut the content down again.
void RvnEventManager::unload() {
    if (content_) content_->Shutdown();
    content_ = nullptr;
    if (module_) module_->Unload();
}

// Needs the lock held exclusively. The old content goes first, so after a failed load there is no
// content at all, not the former one.
void RvnEventManager::load(const std::u16string& module_path) {
    unload();
    content_version_.store(0, std::memory_order_relaxed);  // another file may have another version
    module_ = std::make_unique<SharedLibrary>(module_path);
    const char* failure = nullptr;
    std::uint32_t code = 0;
    if (!module_->Load()) {
        failure = "Content not loaded";
        // Fetched at once, before another call can replace the thread's last error.
        code = GetLastError();
    } else if (auto get = reinterpret_cast<GetInterfaceFn>(GetProcAddress(module_->handle(), "GetInterface")); !get) {
        failure = "Content interface missing";
        code = GetLastError();
    } else {
        void* p = nullptr;
        // The newer interface is tried first. If it exists but fails to initialise, the older one
        // is not tried.
        if (get(&p, kRulesInterface2) == 0 && p) {
            auto* rules = static_cast<IRvnRules2*>(p);
            // The manager is passed twice because it serves both as the callback host and as the
            // host information.
            code = rules->Initialize2(this, this, product_id_, host_version_number_);
            // content_ is set only on success, so unload() never calls Shutdown on content that
            // failed to initialise.
            if (code == 0)
                content_ = rules;
            else
                failure = "Content initialise interface failed";
        } else if (p = nullptr, (code = get(&p, kRulesInterface)) != 0 || !p) {
            failure = "Content interface missing";
        } else {
            // The pointer came through void*, so the cast must name the exact interface that was
            // asked for.
            auto* rules = static_cast<IRvnRules*>(p);
            code = rules->Initialize(this, product_id_, host_version_number_);
            if (code == 0)
                content_ = rules;
            else
                failure = "Content initialise interface failed";
        }
    }
    if (failure) {
        trace(kError, "rules: %s (%u): %s", failure, code, host::text::to_utf8(module_path).c_str());
        // Also unloads a module that did load but whose interface was missing or failed.
        unload();
    }
}

std::uint32_t RvnEventManager::Initialize(const std::u16string& module_path, std::uint32_t product_id,
                                          std::uint32_t host_version_number, const FivePartVersion& host_version,
                                          const FivePartVersion& second_version,
                                          std::shared_ptr<IRvnDataProviderHost> data_source) {
    std::unique_lock guard(content_lock_);
    if (tracing(kVerbose))
        trace(kVerbose, "rules: initialise %s product %u host version %u", host::text::to_utf8(module_path).c_str(),
              product_id, host_version_number);
    // These are stored before load(), which passes some of them to the content; the content may
    // also ask for the versions while it initialises.
    host_version_ = host_version;
    product_id_ = product_id;
    host_version_number_ = host_version_number;
    second_version_ = second_version;
    load(module_path);
    // Set after the load, so during a first initialisation GetData finds no source and answers
    // kProviderNotServed.
    data_source_ = std::move(data_source);
    return content_module() ? 0 : 5;
}

// Uses the product id and versions given to Initialize. The result is 0 even when loading fails;
// that shows in the trace and in the 5 that ExecuteRules then returns.
std::uint32_t RvnEventManager::ReloadContent(const std::u16string& module_path) {
    std::unique_lock guard(content_lock_);
    load(module_path);
    return 0;
}

std::uint32_t RvnEventManager::ExecuteRules(RuleRunRecord& record, std::uint32_t event, IRvnBaseObject* actor,
                                            IRvnBaseObject* target, RuleNumberSet disabled,
                                            RuleNumberSet forced_on, RuleNumberSet forced_evaluation,
                                            std::vector<BetaRuleRecord>& records) {
    if (!target) return 1;
    // Held until the method returns: the getter list, the rules and their code belong to the
    // module, which a reload would unload.
    std::shared_lock guard(content_lock_);
    if (!content_) {
        trace(kError, "rules: no rules content for event %u", event);
        return 5;
    }
    const RuleGetter* first = nullptr;
    std::uint32_t count = 0;
    if (const std::uint32_t rc = content_->GetRulesForEvent(event, &first, &count); rc != 0) {
        trace(kError, "rules: no rule list for event %u (%u)", event, rc);
        return rc;
    }
    // One zeroed context for the event, shared by its real runs; trials work on copies.
    RuleEventContext context{};
    context.runRecord = &record;
    const std::uint32_t level = GetSecurityLevel();
    // The constructor takes forced_on before disabled, unlike this method's parameters. The three
    // sets have the same type, so the compiler would not notice a swap.
    RuleExecutor executor(std::move(forced_on), std::move(disabled), std::move(forced_evaluation), event, level);
    std::vector<RuleGetter> getters;
    // A null or empty list is not an error: no rule runs and the result is 0.
    if (first && count) getters.assign(first, first + count);
    executor.Execute(getters, context, *this, actor, target, records);
    // Stays 0 when no real run named a deciding rule, since a trial writes only to its own copy.
    record.rule_id = context.decidingRuleId;
    if (tracing(kInformation)) {
        const std::string name = utf8(target->GetName());
        const auto kind = static_cast<unsigned long long>(target->GetObjectType());
        if (record.rule_id)
            trace(kInformation, "rules: event %u decided by rule %u revision %u: reputation %u, kind %llu, %s",
                  record.event_id, record.rule_id & 0xFFFF, record.rule_id >> 16,
                  unsigned{target->GetReputation()}, kind, name.c_str());
        else
            trace(kInformation, "rules: event %u undecided: kind %llu, %s", record.event_id, kind, name.c_str());
    }
    return 0;
}

// Expects the lock to be held, at least shared. Several readers may compute the version at once;
// they arrive at the same value, so relaxed atomics are enough. A 0 means unknown and is looked up
// again next time.
std::uint64_t RvnEventManager::content_version() {
    std::uint64_t cached = content_version_.load(std::memory_order_relaxed);
    if (cached || !module_ || !module_->handle()) return cached;
    // The loaded file's own version (a relative name is not looked up again).
    char16_t path[260];
    const DWORD n = GetModuleFileNameW(module_->handle(), path, 260);
    // A length of 260 or more means the path did not fit and was cut, so it is not used.
    if (n == 0 || n >= 260) return 0;
    std::uint16_t major = 0, minor = 0, build = 0, revision = 0;
    if (!GetFileVersionNumbers(std::u16string(path, n), major, minor, build, revision)) return 0;
    cached = std::uint64_t{major} | std::uint64_t{minor} << 16 | std::uint64_t{build} << 32 |
             std::uint64_t{revision} << 48;
    content_version_.store(cached, std::memory_order_relaxed);
    return cached;
}

std::uint64_t RvnEventManager::GetContentVersion() {
    // For callers from outside, who do not hold the lock; code that already runs under it uses
    // content_version().
    std::shared_lock guard(content_lock_);
    return content_version();
}

// Takes no lock. The content may call this while it initialises, when this thread holds the lock
// exclusively and a shared request would wait for itself.
std::uint32_t RvnEventManager::GetData(RuleRunRecord* record, IRvnBaseObject* object, RvnItem* items,
                                       std::uint32_t count) {
    if (!object) return 1;
    if (!data_source_) return kProviderNotServed;
    // The content's request has no optional items, hence the null and 0.
    return data_source_->Collect(record, object, items, count, nullptr, 0, content_version());
}

std::uint32_t RvnEventManager::SetReputation(IRvnBaseObject* object, std::uint32_t reputation) {
    if (!object) return 1;
    // Only the lower 16 bits are passed on: 0x10005 arrives as 5.
    return object->SetReputation(reputation & 0xFFFF);
}

std::uint32_t RvnEventManager::GetReputation(IRvnBaseObject* object, std::uint16_t* reputation) {
    if (!object || !reputation) return 1;
    *reputation = object->GetReputation();
    return 0;
}

void RvnEventManager::Log(std::uint32_t level, const char16_t* format, const host::text::FormatArg* args,
                          std::size_t count) {
    content_log("content", level, format, args, count);
}

void RvnEventManager::LogRule(std::uint32_t level, const char16_t* format, const host::text::FormatArg* args,
                              std::size_t count) {
    content_log("rule", level, format, args, count);
}

void RvnEventManager::LogDetail(std::uint32_t level, const char16_t* format, const host::text::FormatArg* args,
                                std::size_t count) {
    content_log("detail", level, format, args, count);
}

namespace {
// Ids shared by the whole library, used by managers that have no id source of their own.
struct HostIdSet {
    std::mutex mutex;
    std::set<std::uint32_t> ids;
};
HostIdSet& library_host_ids() {
    // Created once, on first use, and never deleted, so it is still usable while other static
    // objects are being destroyed.
    static HostIdSet* set = new HostIdSet;  // kept until the library unloads
    return *set;
}
}  // namespace

std::set<std::uint32_t> LibraryHostIds() {
    HostIdSet& set = library_host_ids();
    std::lock_guard lock(set.mutex);
    // Returns a copy made under the mutex, so the caller can go through it without a lock.
    return set.ids;
}

void AddLibraryHostId(std::uint32_t id) {
    HostIdSet& set = library_host_ids();
    std::lock_guard lock(set.mutex);
    // Adding an id that is already there changes nothing.
    set.ids.insert(id);
}

std::uint32_t RvnEventManager::GetHostIdCount() {
    // Prefers the manager's own source when one is set. The content asks for this count before it
    // copies the ids.
    return static_cast<std::uint32_t>((host_ids_ ? host_ids_() : LibraryHostIds()).size());
}

bool RvnEventManager::CopyHostIds(std::uint32_t* ids, std::uint32_t count) {
    if (!ids) return false;
    const std::set<std::uint32_t> current = host_ids_ ? host_ids_() : LibraryHostIds();
    // The set may have changed since the count was asked for. A mismatch copies nothing, so the
    // buffer is neither overrun nor partly filled, and the caller has to ask for the count again.
    if (count != current.size()) return false;
    // A std::set is walked in ascending order, so ids added as 7 and then 3 are copied as 3, 7.
    std::copy(current.begin(), current.end(), ids);
    return true;
}

}  // namespace Rvn
