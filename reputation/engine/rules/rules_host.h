// The reputation module's side of the rules boundary: RvnEventManager loads the rules
// content library, serves its callbacks and runs the rules of one event through
// Rvn::RuleExecutor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <pthread.h>
#include <string>
#include <vector>

#include "reputation/engine/providers/host/data_provider.h"
#include "reputation/engine/rules/rules_boundary.h"
#include "reputation/utils/module_paths.h"

namespace Rvn {

inline constexpr std::uint32_t RVN_ITEM_ID_DRY_RUN_MATCH = 0x2052A4;
inline constexpr std::uint32_t RVN_ITEM_ID_TRACK_INTERNET_FILES = 0x20C8A4;
inline constexpr std::uint32_t RVN_ITEM_ID_CONTENT_INTERPRETER = 0x20C9A4;

// A dry run's verdict, reported to the caller.
struct BetaRuleRecord {
    std::uint16_t reputation = 0;  // what the rule set on the target
    std::uint32_t rule_id = 0;
    std::uint8_t beta = 0;  // 1 when the rule's state was beta
};

using RuleNumberSet = std::set<std::uint32_t>;

// Where the rules host's traces go: level 2 error, 3 warning, 4 information, 5 verbose.
// `enabled` says whether the sink writes a level at all (null: every level), so that lines
// it would drop are never formatted.
using RulesTraceSink = void (*)(unsigned char level, const char* text);
using RulesTraceEnabled = bool (*)(unsigned char level);
void set_rules_trace_sink(RulesTraceSink sink, RulesTraceEnabled enabled = nullptr);

class IRvnEventManager {
public:
    virtual ~IRvnEventManager() = default;
    // 0 when a content library is loaded afterwards, 5 when none is.
    virtual std::uint32_t Initialize(const std::u16string& module_path, std::uint32_t product_id,
                                     std::uint32_t host_version_number, const FivePartVersion& host_version,
                                     const FivePartVersion& second_version,
                                     std::shared_ptr<IRvnDataProviderHost> data_source) = 0;
    virtual void SetSecurityLevel(std::uint32_t level) = 0;
    virtual std::uint32_t ExecuteRules(RuleRunRecord& record, std::uint32_t event, IRvnBaseObject* actor,
                                       IRvnBaseObject* target, RuleNumberSet disabled, RuleNumberSet forced_on,
                                       RuleNumberSet forced_evaluation, std::vector<BetaRuleRecord>& records) = 0;
    // Always 0; a failed load leaves no content.
    virtual std::uint32_t ReloadContent(const std::u16string& module_path) = 0;
    virtual std::uint64_t GetContentVersion() = 0;
};

// Runs one event's rules in list order against one target.
class RuleExecutor {
public:
    struct Decision {
        bool run = false;
        bool real = false;
        bool beta = false;
    };

    RuleExecutor(RuleNumberSet forced_on, RuleNumberSet disabled, RuleNumberSet forced_evaluation,
                 std::uint32_t event, std::uint32_t level)
        : forced_on_(std::move(forced_on)), disabled_(std::move(disabled)),
          forced_evaluation_(std::move(forced_evaluation)), event_(event), level_(level) {}
    virtual ~RuleExecutor() = default;

    Decision ShouldRun(IRvnRule& rule) const;
    void Execute(const std::vector<RuleGetter>& getters, RuleEventContext& context, IRvnRulesEngineHost& host,
                 IRvnBaseObject* actor, IRvnBaseObject* target, std::vector<BetaRuleRecord>& records) const;

private:
    void dry_run(IRvnRule& rule, bool beta, RuleEventContext& context, IRvnRulesEngineHost& host,
                 IRvnBaseObject* actor, IRvnBaseObject* target, std::vector<BetaRuleRecord>& records) const;
    void real_run(IRvnRule& rule, RuleEventContext& context, IRvnRulesEngineHost& host, IRvnBaseObject* actor,
                  IRvnBaseObject* target, bool& stop) const;

    RuleNumberSet forced_on_;
    RuleNumberSet disabled_;
    RuleNumberSet forced_evaluation_;
    std::uint32_t event_;
    std::uint32_t level_;
};

// A reader/writer lock that lets a waiting writer in before new readers, so a reload is
// never starved by rule runs that keep overlapping. A thread that holds it shared (a rule
// run that leads to another one) takes it again without waiting.
class ContentLock {
public:
    ContentLock();
    ~ContentLock();
    ContentLock(const ContentLock&) = delete;
    ContentLock& operator=(const ContentLock&) = delete;
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t lock_;
};

// The library's host ids, which every rules host of the library tells its content; only
// the reputation scanner adds to them (1, when it initialises).
std::set<std::uint32_t> LibraryHostIds();
void AddLibraryHostId(std::uint32_t id);

class RvnEventManager final : public IRvnEventManager, public IRvnRulesEngineHost, public IRuleHostInfo {
public:
    RvnEventManager();
    ~RvnEventManager() override;
    RvnEventManager(const RvnEventManager&) = delete;
    RvnEventManager& operator=(const RvnEventManager&) = delete;

    std::uint32_t Initialize(const std::u16string& module_path, std::uint32_t product_id,
                             std::uint32_t host_version_number, const FivePartVersion& host_version,
                             const FivePartVersion& second_version,
                             std::shared_ptr<IRvnDataProviderHost> data_source) override;
    void SetSecurityLevel(std::uint32_t level) override { level_.store(level, std::memory_order_relaxed); }
    std::uint32_t ExecuteRules(RuleRunRecord& record, std::uint32_t event, IRvnBaseObject* actor,
                               IRvnBaseObject* target, RuleNumberSet disabled, RuleNumberSet forced_on,
                               RuleNumberSet forced_evaluation, std::vector<BetaRuleRecord>& records) override;
    std::uint32_t ReloadContent(const std::u16string& module_path) override;
    std::uint64_t GetContentVersion() override;

    std::uint32_t GetSecurityLevel() override { return level_.load(std::memory_order_relaxed); }
    std::uint32_t GetData(RuleRunRecord* record, IRvnBaseObject* object, RvnItem* items,
                          std::uint32_t count) override;
    std::uint32_t SetReputation(IRvnBaseObject* object, std::uint32_t reputation) override;
    std::uint32_t GetReputation(IRvnBaseObject* object, std::uint16_t* reputation) override;
    void Log(std::uint32_t level, const char16_t* format, const host::text::FormatArg* args,
             std::size_t count) override;
    void LogRule(std::uint32_t level, const char16_t* format, const host::text::FormatArg* args,
                 std::size_t count) override;
    void LogDetail(std::uint32_t level, const char16_t* format, const host::text::FormatArg* args,
                   std::size_t count) override;

    const FivePartVersion* HostVersion() override { return &host_version_; }
    const FivePartVersion* SecondVersion() override { return &second_version_; }
    std::uint32_t GetHostIdCount() override;
    bool CopyHostIds(std::uint32_t* ids, std::uint32_t count) override;

    // Another id set than the library's (`LibraryHostIds`), for tests.
    void set_host_ids(std::function<std::set<std::uint32_t>()> source) { host_ids_ = std::move(source); }
    bool content_loaded() const { return content_ != nullptr; }
    HMODULE content_module() const { return module_ ? module_->handle() : nullptr; }

private:
    // Both with the content lock held exclusively.
    void load(const std::u16string& module_path);
    void unload();
    std::uint64_t content_version();

    std::atomic<std::uint64_t> content_version_{0};
    std::uint32_t product_id_ = 0;
    std::uint32_t host_version_number_ = 0;
    FivePartVersion host_version_{};
    FivePartVersion second_version_{};
    std::atomic<std::uint32_t> level_{SECURITY_LEVEL_DEFAULT};
    std::unique_ptr<SharedLibrary> module_;
    IRvnRules* content_ = nullptr;
    std::shared_ptr<IRvnDataProviderHost> data_source_;
    std::function<std::set<std::uint32_t>()> host_ids_;
    // Rule runs hold it shared; loading, reloading and unloading exclusively, so the
    // content never goes while one of its rules runs.
    ContentLock content_lock_;
};

}  // namespace Rvn
