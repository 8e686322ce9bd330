/*
 * Builds the rule table's objects at library load and then serves them to the host through one
 * registry object. ContentLoad runs from a static initialiser here and calls each getter once, so
 * later getter calls return finished objects. The Initialize variants record version, product and
 * quiet flag in the globals first and then meet in Init, which sets up the disk log and the key
 * list and registers the getters. RegisterRule files a getter under its rule's id and under every
 * (event, level) key of that rule, and GetRule and GetRulesForEvent answer from those maps.
 */
#include "rules/framework/registry.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "host/loader/loader.h"
#include "host/resources/resources.h"
#include "rules/framework/content_log.h"
#include "rules/framework/features.h"
#include "rules/framework/globals.h"
#include "rules/framework/log_route.h"
#include "rules/logger/simple_logger.h"

// A family's hooks are weak: a position or a table whose family is not in this build is
// simply absent.
#define RVN_CONTENT_WEAK_GETTER(position, Class, id) \
    Rvn::IRvnRule* Get_##Class() __attribute__((weak, visibility("hidden")));
namespace rvn_content {
RVN_CONTENT_RULES(RVN_CONTENT_WEAK_GETTER)
void BuildFrameworkTables() __attribute__((weak, visibility("hidden")));
void BuildEnvelopeTables() __attribute__((weak, visibility("hidden")));
void BuildTrustTables() __attribute__((weak, visibility("hidden")));
void BuildSuspiciousTables() __attribute__((weak, visibility("hidden")));
void BuildCatalogueTables() __attribute__((weak, visibility("hidden")));
// The application category masks (process classification).
void BuildCategoryMaskMap() __attribute__((weak, visibility("hidden")));
}  // namespace rvn_content
#undef RVN_CONTENT_WEAK_GETTER

namespace rvn_content {

using namespace Rvn;

namespace {

#define RVN_CONTENT_TABLE_ENTRY(position, Class, id) RuleTableEntry{position, &Get_##Class, id},
// An undefined weak getter has a null address, which is why code that walks this table tests
// e.getter first.
const RuleTableEntry kRuleTable[] = {RVN_CONTENT_RULES(RVN_CONTENT_TABLE_ENTRY)};
#undef RVN_CONTENT_TABLE_ENTRY
// A rule added to or taken from RVN_CONTENT_RULES needs kRuleTableSize changed with it, or the
// build stops here.
static_assert(std::size(kRuleTable) == kRuleTableSize);

constexpr std::uint32_t kRefusedRuleId = 11111;
constexpr WORD kKeyListResource = 101;

std::vector<RuleGetter> table_getters() {
    std::vector<RuleGetter> getters;
    for (const RuleTableEntry& e : kRuleTable)
        if (e.getter) getters.push_back(e.getter);
    return getters;
}

// The module this code is in, for its own resources.
HMODULE own_module() {
    HMODULE module = nullptr;
    static const char anchor = 0;
    // The address of a static in this code identifies the module, and no reference is taken, so no
    // FreeLibrary is owed.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&anchor), &module);
    return module;
}

// The old list goes first, so a failure at any later step leaves a null list of size 0.
void load_key_list() {
    ContentGlobals& g = Globals();
    g.keyList.reset();
    g.keyListSize = 0;
    HMODULE module = own_module();
    if (!module) return;
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(kKeyListResource), RT_RCDATA);
    if (!found) return;
    const DWORD size = SizeofResource(module, found);
    HGLOBAL loaded = LoadResource(module, found);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (!bytes) return;
    // A 10-byte resource gives an 11-byte buffer with the zero at index 10, while keyListSize is
    // 10.
    auto buffer = std::make_unique<char[]>(std::size_t{size} + 1);
    std::memcpy(buffer.get(), bytes, size);
    buffer[size] = 0;
    g.keyList = std::move(buffer);
    g.keyListSize = size;
}

}  // namespace

std::span<const RuleTableEntry> RuleTable() { return kRuleTable; }

void ContentLoad() {
    static const bool loaded = [] {
        for (void (*build)() : {BuildFrameworkTables, BuildEnvelopeTables, BuildTrustTables, BuildSuspiciousTables,
                                BuildCatalogueTables})
            if (build) build();
        FillSharedStateTables();
        for (const RuleTableEntry& e : kRuleTable)
            if (e.getter) e.getter();
        return true;
    }();
    (void)loaded;
}

namespace {
// The library's load runs before anything can ask for a rule.
const struct Loader {
    Loader() { ContentLoad(); }
} g_loader;
}  // namespace

RvnRules::RvnRules(std::vector<RuleGetter> getters) : m_getters(std::move(getters)) {}

RvnRules& Rules() {
    static RvnRules rules(table_getters());
    return rules;
}

namespace {
std::atomic<IRvnRulesEngineHost*> g_host{nullptr};
}
IRvnRulesEngineHost* ContentHost() { return g_host.load(std::memory_order_acquire); }

std::uint32_t RvnRules::Initialize(IRvnRulesEngineHost* host, std::uint32_t product_id, std::uint32_t version) {
    // Version 1 is stored as 100, so it also takes the derivation for numbers below 214.
    if (version == 1) version = 100;
    Globals().hostVersionNumber = version;
    Globals().productId = product_id;
    if (version < 214) DeriveHostVersion();
    return Init(host, product_id);
}

std::uint32_t RvnRules::Initialize2(IRvnRulesEngineHost* host, IRuleHostInfo* info, std::uint32_t product_id,
                                    std::uint32_t version) {
    if (info)
        if (const FivePartVersion* v = info->HostVersion()) SetHostVersion(*v);
    return Initialize(host, product_id, version);
}

std::uint32_t RvnRules::InitializeQuiet(IRvnRulesEngineHost* host, std::uint32_t product_id, std::uint32_t version) {
    // Set before Init, so the registration lines logged there already go through the host.
    Globals().quiet = true;
    return Initialize(host, product_id, version);
}

std::uint32_t RvnRules::Init(IRvnRulesEngineHost* host, std::uint32_t product_id) {
    if (!host) return 1;
    m_host = host;
    g_host.store(host, std::memory_order_release);
    Globals().productId = product_id;
    // A repeated Init takes the old logger off the listener list while its pointer is still live,
    // then sets up a new one.
    if (m_diskLogger) {
        SimpleLogger::SimpleLog::Instance()->RemoveListener(m_diskLogger.get());
        ContentLogDetached();
        m_diskLogger.reset();
    }
    m_diskLogger = SetUpContentLog();
    if (BuildCategoryMaskMap) BuildCategoryMaskMap();
    load_key_list();
    // The first failure ends Init with its code; rules registered before it stay registered.
    for (RuleGetter getter : m_getters)
        if (const std::uint32_t rc = RegisterRule(getter); rc != 0) return rc;
    return 0;
}

std::uint32_t RvnRules::RegisterRule(RuleGetter getter) {
    if (!getter) return 5;
    IRvnRule* plain = getter();
    // The registrations are read through Rule, so an object of another class is released and
    // refused with 5.
    auto* rule = dynamic_cast<Rule*>(plain);
    if (!rule) {
        if (plain) plain->Release();
        return 5;
    }
    const std::uint32_t id = rule->GetId();
    m_ruleIndex[id] = getter;
    // Indexes start at 0 and go on from the highest key, so the map keeps registration order.
    const std::uint32_t index = m_registrationOrder.empty() ? 0 : m_registrationOrder.rbegin()->first + 1;
    m_registrationOrder[index] = id;
    for (const auto& [key, state] : rule->GetRegistrations()) {
        RouteLog(m_host, 0, u"Rule: %s (%d) : registered for event %s (%d) security %s as state %s", rule->GetName(),
                 id, EventName(key.first), key.first, SecurityLevelName(key.second), RuleStateName(state));
        std::vector<RuleGetter>& list = m_ruleLists[key];
        // Keeps a getter once per key when Init runs again. The state is not looked at, so a rule
        // that is off is listed too.
        if (std::find(list.begin(), list.end(), getter) == list.end()) list.push_back(getter);
    }
    rule->Release();
    return 0;
}

// Returns 0 in every case; an empty answer shows as a null first and a zero count. The array is
// the registry's own and can move when a later registration grows it.
std::uint32_t RvnRules::GetRulesForEvent(std::uint32_t event, const RuleGetter** first, std::uint32_t* count) {
    if (first) *first = nullptr;
    if (count) *count = 0;
    if (!m_host || !first || !count) return 0;
    // The level is asked for on each call, so a changed level selects another list without
    // registering again.
    const auto it = m_ruleLists.find({event, m_host->GetSecurityLevel()});
    if (it == m_ruleLists.end() || it->second.empty()) return 0;
    *first = it->second.data();
    *count = static_cast<std::uint32_t>(it->second.size());
    return 0;
}

IRvnRule* RvnRules::GetRule(std::uint32_t id) {
    // Id 11111 is refused by exception, while an unknown id gives null.
    if (id == kRefusedRuleId) throw std::runtime_error("ruleId not available");
    const auto it = m_ruleIndex.find(id);
    return it == m_ruleIndex.end() ? nullptr : it->second();
}

std::map<std::uint32_t, std::uint32_t> RvnRules::GetRuleMap() { return m_registrationOrder; }

void RvnRules::Shutdown() {
    if (m_diskLogger) {
        SimpleLogger::SimpleLog::Instance()->RemoveListener(m_diskLogger.get());
        ContentLogDetached();
        m_diskLogger.reset();  // writes every queued line
    }
    Globals().keyList.reset();
    Globals().keyListSize = 0;
}

}  // namespace rvn_content
