// A rules host double for the framework's tests: attribute answers per object and id,
// the reputations it was asked to set, and the lines the content logged through it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/text/format.h"
#include "host/text/utf.h"
#include "reputation/engine/rules/rules_boundary.h"

namespace rules_fw_test {

using Rvn::IRvnBaseObject;

// Objects are only compared by address.
inline IRvnBaseObject* object(int n) {
    // Gives eight distinct addresses, so n must be 0 to 7. No real object stands behind them, and
    // a pointer from here must never be dereferenced.
    static char objects[8];
    return reinterpret_cast<IRvnBaseObject*>(&objects[n]);
}

class FakeHost final : public Rvn::IRvnRulesEngineHost {
public:
    // A non-zero code wins and fill is not run. Code 0 without fill is a successful answer that
    // carries no value.
    struct Answer {
        std::uint32_t code = 0;                 // what GetData answers
        std::function<void(Rvn::RvnComplexItem&)> fill;  // none: no value
    };

    std::uint32_t GetSecurityLevel() override { return level; }
    // Goes through the items in order and stops at the first that fails, so items before it may
    // already be filled. A null object gives 1 and is not recorded; an object and id without an
    // entry give 4.
    std::uint32_t GetData(Rvn::RuleRunRecord*, IRvnBaseObject* o, Rvn::RvnItem* items, std::uint32_t count) override {
        if (!o) return 1;
        for (std::uint32_t i = 0; i < count; ++i) {
            // Recorded before the lookup, so that questions without an answer count as well when a
            // test compares the number of requests.
            requests.emplace_back(o, items[i].id);
            const auto it = answers.find({o, items[i].id});
            if (it == answers.end()) return 4;
            if (it->second.code) return it->second.code;
            if (it->second.fill) it->second.fill(items[i].value);
        }
        return 0;
    }
    std::uint32_t SetReputation(IRvnBaseObject* o, std::uint32_t reputation) override {
        set.emplace_back(o, reputation);
        return 0;
    }
    std::uint32_t GetReputation(IRvnBaseObject*, std::uint16_t* r) override {
        *r = 0;
        return 0;
    }
    void Log(std::uint32_t, const char16_t*, const host::text::FormatArg*, std::size_t) override { ++other_logs; }
    // Formats at once and stores UTF-8 text, so nothing kept here points into the caller's
    // arguments.
    void LogRule(std::uint32_t level_, const char16_t* format, const host::text::FormatArg* args,
                 std::size_t count) override {
        lines.emplace_back(level_, host::text::to_utf8(host::text::vformat(
                                       format, std::span<const host::text::FormatArg>(args, count))));
    }
    void LogDetail(std::uint32_t, const char16_t*, const host::text::FormatArg*, std::size_t) override { ++other_logs; }

    // The lambda keeps the pointer, not a copy of the text, so the text must live as long as the
    // answer may be asked for; string literals do.
    void name(IRvnBaseObject* o, const char16_t* text) {
        answers[{o, RVN_ITEM_ID_NAME}] = {0, [text](Rvn::RvnComplexItem& v) { v.set_wstring(text); }};
    }
    void status(IRvnBaseObject* o, std::int32_t s) {
        answers[{o, RVN_ITEM_ID_ZTK_NETWORK_STATUS}] = {0, [s](Rvn::RvnComplexItem& v) { v.set_int32(s); }};
    }
    // Counts lines that contain the text, not occurrences: a line holding it twice adds one.
    int count(const std::string& text) const {
        int n = 0;
        for (const auto& [l, line] : lines)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }

    std::uint32_t level = Rvn::SECURITY_LEVEL_DEFAULT;
    // Keyed by object and item id, so actor and target can answer the same id differently.
    std::map<std::pair<IRvnBaseObject*, std::uint32_t>, Answer> answers;
    std::vector<std::pair<IRvnBaseObject*, std::uint32_t>> requests;
    std::vector<std::pair<IRvnBaseObject*, std::uint32_t>> set;
    std::vector<std::pair<std::uint32_t, std::string>> lines;
    int other_logs = 0;
};

}  // namespace rules_fw_test
