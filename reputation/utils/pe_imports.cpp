/*
 * Stores imported names in a map from module to a sorted set of functions, and answers membership
 * questions on it. Both the stored names and the queries go through Fold, so comparisons ignore
 * ASCII case. AddModule has to come before AddFunction for the same module, and both charge new
 * names against one shared byte budget.
 */
#include "reputation/utils/pe_imports.h"

#include <algorithm>

namespace {

// Bytes outside A-Z pass unchanged, so the result does not depend on the process locale.
std::string Fold(const char* text) {
    std::string s(text);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// "Ends with" as the profiler's rules expect it: the first occurrence of the shorter text
// in the longer starts where the shorter would end the longer ("ab" does not end "abab").
bool EndsAtFirstOccurrence(const std::string& longer, const std::string& shorter) {
    // When the shorter text is in fact the longer one, find gives npos, and the test for it comes
    // before the subtraction, which would wrap.
    const auto at = longer.find(shorter);
    return at != std::string::npos && at == longer.size() - shorter.size();
}

}  // namespace

// Equals is a set lookup; the other modes scan the whole list. An empty query matches each entry
// under EntryBeginsWith and EntryContains, but under EntryEndsWith only an empty entry, because
// the empty text is first found at position 0.
bool CImportAddressTable::Matches(const ImportList& list, const std::string& query, DWORD mode) {
    if (mode == Equals) return list.functions.count(query) != 0;
    auto any = [&](auto pred) { return std::any_of(list.functions.begin(), list.functions.end(), pred); };
    switch (mode) {
    case EntryBeginsWith: return any([&](const std::string& e) { return e.starts_with(query); });
    case EntryEndsWith: return any([&](const std::string& e) { return EndsAtFirstOccurrence(e, query); });
    case EntryContains: return any([&](const std::string& e) { return e.find(query) != std::string::npos; });
    case QueryContains: return any([&](const std::string& e) { return query.find(e) != std::string::npos; });
    case QueryEndsWith: return any([&](const std::string& e) { return EndsAtFirstOccurrence(query, e); });
    case QueryBeginsWith: return any([&](const std::string& e) { return query.starts_with(e); });
    default: return false;
    }
}

DWORD CImportAddressTable::HasFunction(const char* name, DWORD mode) {
    if (!name) return 0;
    const std::string query = Fold(name);
    for (const auto& [module, list] : modules_)
        if (Matches(list, query, mode)) return 1;
    return 0;
}

DWORD CImportAddressTable::HasModuleFunction(const char* module, const char* name, DWORD mode) {
    if (!module || !name) return 0;
    auto it = modules_.find(Fold(module));
    if (it == modules_.end()) return 0;
    return Matches(it->second, Fold(name), mode) ? 1 : 0;
}

DWORD CImportAddressTable::HasModule(const char* module) {
    if (!module) return 0;
    return modules_.count(Fold(module)) ? 1 : 0;
}

bool CImportAddressTable::AddModule(const char* name) {
    if (!name) return true;
    std::string folded = Fold(name);
    // Comes before the limit check, so a repeated name is accepted even when the budget is used
    // up, and it is not charged twice.
    if (modules_.count(folded)) return true;
    if (!Fits(folded)) return false;
    // The size has to be taken before the move below empties the string.
    name_bytes_ += folded.size();
    modules_.try_emplace(std::move(folded));
    ++module_count_;
    return true;
}

bool CImportAddressTable::AddFunction(const char* module, const char* name) {
    if (!module || !*module || !name) return true;
    auto it = modules_.find(Fold(module));
    // A function of an unknown module is dropped, yet the answer is true: false is kept for a
    // reached limit.
    if (it == modules_.end()) return true;
    std::set<std::string>& functions = it->second.functions;
    std::string folded = Fold(name);
    if (functions.count(folded)) return true;
    if (!Fits(folded) || functions.size() >= kMaxFunctionsPerModule) return false;
    name_bytes_ += folded.size();
    functions.insert(std::move(folded));
    // Counts per module, so the same name imported from two modules adds two.
    ++function_count_;
    return true;
}

std::vector<std::string> CImportAddressTable::ModuleNames() const {
    std::vector<std::string> names;
    names.reserve(modules_.size());
    for (const auto& [name, list] : modules_) names.push_back(name);
    return names;
}
