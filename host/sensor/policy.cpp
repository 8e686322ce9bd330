// Sensor policies: parsing and matching.
#include "host/sensor/policy.h"

#include <algorithm>
#include <charconv>

#include "host/sensor/xml.h"
#include "host/text/case.h"
#include "host/text/utf.h"

namespace host::sensor {

namespace {

using xml::Element;

// Thrown by the parsing helpers below and by Parser, and caught in parse_policy, which hands
// `what` back as ParsedPolicy::error. One bad value therefore refuses the whole document; no
// half-read policy comes out.
struct Bad {
    std::string what;
};

std::string_view trim(std::string_view s) {
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

// The view points into the string held by the element, so it may not outlive the document tree.
// What Policy keeps is converted to its own strings or numbers first.
std::optional<std::string_view> prop(const Element& e, std::string_view key) {
    if (const std::string* v = e.property(key)) return trim(*v);
    return std::nullopt;
}

std::string_view need(const Element& e, std::string_view key) {
    auto v = prop(e, key);
    if (!v) throw Bad{"'" + e.name + "' lacks '" + std::string(key) + "'"};
    return *v;
}

// The whole trimmed text has to be consumed: "0x1F" gives 31, while "12 KB", a bare "0x", an empty
// text or a value beyond 64 bits is refused.
std::uint64_t number(std::string_view text, std::string_view what) {
    std::string_view t = trim(text);
    bool negative = !t.empty() && t[0] == '-';
    if (negative) t.remove_prefix(1);
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        t.remove_prefix(2);
        base = 16;
    }
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size())
        throw Bad{"bad number '" + std::string(text) + "' in " + std::string(what)};
    // Two's complement negation, so a signed value keeps its 64-bit pattern: "-1" becomes
    // 0xFFFFFFFFFFFFFFFF.
    return negative ? ~v + 1 : v;
}

bool boolean(std::string_view text, std::string_view what) {
    std::string_view t = trim(text);
    if (host::text::equals_ascii_nocase(t, "true") || t == "1") return true;
    if (host::text::equals_ascii_nocase(t, "false") || t == "0") return false;
    throw Bad{"bad boolean '" + std::string(text) + "' in " + std::string(what)};
}

GUID guid(std::string_view text, std::string_view what) {
    auto g = host::win::parse_guid(trim(text));
    if (!g) throw Bad{"bad GUID '" + std::string(text) + "' in " + std::string(what)};
    return *g;
}

// A symbolic name from a table, or a number.
template <std::size_t N>
std::uint64_t named(std::string_view text, const std::pair<std::string_view, std::uint64_t> (&table)[N],
                    std::string_view what) {
    // Names are compared exactly, case included. A misspelt name falls through to number() and is
    // refused there, but a number missing from the table is accepted; callers that care check the
    // result.
    std::string_view t = trim(text);
    for (const auto& [name, value] : table)
        if (t == name) return value;
    return number(t, what);
}

// These values are compared directly with MatchObject::type, so they have to stay equal to the
// PYX_OBJECT_* constants of the control interface.
constexpr std::pair<std::string_view, std::uint64_t> kObjectTypes[] = {
    {"PYX_OBJECT_INVALID", 0}, {"PYX_OBJECT_FILE", 1},    {"PYX_OBJECT_KEY", 2},
    {"PYX_OBJECT_VALUE", 3},   {"PYX_OBJECT_PROCESS", 4}, {"PYX_OBJECT_THREAD", 5},
    {"PYX_OBJECT_SECTION", 6}, {"PYX_OBJECT_DISK", 7},    {"PYX_OBJECT_NAMEDSECTION", 8},
    {"PYX_OBJECT_USNJOURNAL", 9}};
constexpr std::pair<std::string_view, std::uint64_t> kReactions[] = {
    {"PYX_REACTION_ALLOW", 0},    {"PYX_REACTION_ASK_PP", 1},
    {"PYX_REACTION_ASK_KERNEL", 2}, {"PYX_REACTION_BLOCK", 0x10},
    {"PYX_REACTION_TERMINATE_PROCESS", 0x20}, {"PYX_REACTION_EXCEPTIONAL_ALLOW", 0x3F}};
constexpr std::pair<std::string_view, std::uint64_t> kRoles[] = {{"PYX_ROLE_INITIATOR", 1}, {"PYX_ROLE_TARGET", 2}};
// Each value is cast to MatchType, so it needs an enumerator of the same number and a case in
// match_one; without the case the match data would parse but never match.
constexpr std::pair<std::string_view, std::uint64_t> kMatchTypes[] = {
    {"PYX_MATCH_OBJECT_NAME", 1},        {"PYX_MATCH_ACCESS_MASK", 11},
    {"PYX_MATCH_CACHE_ATTRIBUTE", 20},   {"PYX_MATCH_DWT_PRIVILEGES", 30},
    {"PYX_MATCH_PROCESS_STATE", 41},     {"PYX_MATCH_IS_TRANSACTED", 44},
    {"PYX_MATCH_CREATE_DISPOSITION", 46}, {"PYX_MATCH_FILE_SIZE", 52}};
constexpr std::pair<std::string_view, std::uint64_t> kOps[] = {{"PYX_OP_INCLUDE", 0}, {"PYX_OP_EXCLUDE", 1}};

// Needed because named() also lets plain numbers through. It keeps a document from writing 2048
// (AggregateRef) as a MatchType: such entries come from aggregate_ref alone, which fills in
// ref_id.
bool known_match_type(std::uint64_t t) {
    for (const auto& [n, v] : kMatchTypes)
        if (v == t) return true;
    return false;
}

class Parser {
public:
    explicit Parser(const VariableReader& reader) : reader_(reader) {}

    Policy document(const Element& root) {
        // The variables have to be read before the policy element, because pattern() expands them
        // while the match data are being parsed.
        if (root.name != "PointProductList") throw Bad{"the root element is '" + root.name + "', not 'PointProductList'"};
        if (const Element* vars = root.child("Variables"))
            for (const Element& v : vars->children)
                if (v.name == "RegVal") variable(v);
        const Element* pp = root.child("PointProduct");
        if (!pp) throw Bad{"no 'PointProduct'"};
        Policy p;
        p.product = guid(need(*pp, "ProductGuid"), "ProductGuid");
        if (auto n = prop(*pp, "Name")) p.product_name = host::text::to_utf16(*n);
        const Element* pol = pp->child("PyxPolicy");
        if (!pol) throw Bad{"no 'PyxPolicy'"};
        p.id = guid(need(*pol, "PolicyGuid"), "PolicyGuid");
        if (auto s = prop(*pol, "IsSticky")) p.sticky = boolean(*s, "IsSticky");
        if (auto d = prop(*pol, "Description")) p.description = host::text::to_utf16(*d);
        for (const Element& c : pol->children) {
            if (c.name == "PyxAggregateMatch") {
                Aggregate a;
                a.id = static_cast<std::uint32_t>(number(need(c, "Id"), "Id"));
                if (auto t = prop(c, "ObjectType")) a.object_type = static_cast<std::uint32_t>(named(*t, kObjectTypes, "ObjectType"));
                for (const Element& m : c.children)
                    if (m.name == "PyxMatchData") a.data.push_back(match_data(m));
                // Ids are compared as numbers, so "1" and "0x1" count as the same Id. References
                // to aggregates are not resolved here: they are looked up at match time, so
                // aggregates and rules may come in either order.
                if (!p.aggregates.emplace(a.id, std::move(a)).second) throw Bad{"aggregate Id given twice"};
            } else if (c.name == "PyxRule") {
                p.rules.push_back(rule(c));
            }
        }
        return p;
    }

private:
    void variable(const Element& v) {
        // Stored in upper case because pattern() looks names up in upper case, which makes
        // %ProgramFiles% and %PROGRAMFILES% the same variable.
        std::u16string name = host::text::to_upper(host::text::to_utf16(need(v, "Name")));
        std::optional<std::u16string> value;
        if (reader_)
            value = reader_(host::text::to_utf16(need(v, "RegKeyPath")), host::text::to_utf16(need(v, "RegValue")));
        // An unreadable variable is still entered, as nullopt. That keeps a declared but
        // unreadable SYSTEMROOT from falling back to the built-in folder in pattern(). A later
        // RegVal of the same name replaces the earlier one.
        variables_[name] = value;
    }

    // The pattern in upper case with its variables expanded; empty when one is unknown.
    std::u16string pattern(std::string_view text) {
        std::u16string in = host::text::to_utf16(text), out;
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (in[i] != u'%') {
                out += in[i];
                continue;
            }
            // A '%' without a partner is ordinary text: the rest of the pattern, from that sign
            // on, is copied as it stands.
            std::size_t end = in.find(u'%', i + 1);
            if (end == std::u16string::npos) {
                out += in.substr(i);
                break;
            }
            std::u16string name = host::text::to_upper(std::u16string_view(in).substr(i + 1, end - i - 1));
            auto it = variables_.find(name);
            if (it != variables_.end()) {
                // An empty value is treated like an unreadable one. Otherwise "%X%\*.exe" would
                // shrink to "\*.EXE", a pattern the policy never stated.
                if (!it->second || it->second->empty()) return {};
                // Trailing backslashes go because patterns write their own separator: the value
                // "C:\Tools\" in "%X%\a.exe" gives "C:\TOOLS\A.EXE" rather than a doubled
                // backslash that no path would match.
                std::u16string v = *it->second;
                while (!v.empty() && v.back() == u'\\') v.pop_back();
                out += v;
            } else if (name == u"SYSTEMROOT") {
                out += u"C:\\Windows";
            } else {
                return {};
            }
            // Continue from the closing '%'; the loop's increment then steps past it.
            i = end;
        }
        // match_name upper-cases only the path, so the pattern has to arrive in upper case,
        // expanded values included.
        return host::text::to_upper(out);
    }

    MatchData match_data(const Element& m) {
        MatchData d;
        std::uint64_t t = named(need(m, "MatchType"), kMatchTypes, "MatchType");
        if (!known_match_type(t)) throw Bad{"unknown MatchType " + std::to_string(t)};
        d.type = static_cast<MatchType>(t);
        // With a number instead of a name, every value but 0 means exclude.
        if (auto op = prop(m, "MatchOp")) d.exclude = named(*op, kOps, "MatchOp") != 0;
        if (auto r = prop(m, "IsRange")) d.range = boolean(*r, "IsRange");
        if (auto k = prop(m, "MatchKey")) d.key = static_cast<std::uint32_t>(number(*k, "MatchKey"));
        if (auto b = prop(m, "RequiredBits")) d.required_bits = number(*b, "RequiredBits");
        for (const Element& v : m.children) {
            std::string_view text = trim(v.text);
            if (v.name == "TYPE_STRING") {
                // A state name is kept as written, neither expanded nor upper-cased, since it is
                // passed to MatchObject::process_state as a key. With several TYPE_STRING children
                // the last one counts.
                if (d.type == MatchType::ProcessState) d.state_name = host::text::to_utf16(text);
                else d.patterns.push_back(pattern(text));
            } else if (v.name == "TYPE_BITMASK" || v.name == "TYPE_INT8" || v.name == "TYPE_INT32") {
                d.numbers.push_back(number(text, v.name));
            } else if (v.name == "TYPE_KEY_VALUE_BITMASK") {
                // A Key given here replaces the MatchKey of the enclosing element. The value may
                // be a Value property or, without one, the element's own text.
                if (auto k = prop(v, "Key")) d.key = static_cast<std::uint32_t>(number(*k, "Key"));
                auto val = v.attribute("Value") || v.child("Value") ? prop(v, "Value") : std::optional(text);
                d.numbers.push_back(number(*val, "TYPE_KEY_VALUE_BITMASK"));
            }
        }
        // match_number reads numbers[0] and numbers[1] of a range without checking the count, so
        // exactly two are enforced here.
        if (d.range && d.numbers.size() != 2) throw Bad{"a range needs two values"};
        // A pattern with an unknown variable still adds an empty entry, so it passes this check:
        // the document loads and that pattern matches nothing.
        if (d.type == MatchType::ObjectName && d.patterns.empty()) throw Bad{"a name match without TYPE_STRING"};
        if (d.type == MatchType::ProcessState && d.state_name.empty()) throw Bad{"a process state match without a name"};
        // The types left out here have a defined answer without a number: a process state then
        // asks whether the state is set at all, and IsTransacted does not match.
        if (d.type != MatchType::ObjectName && d.type != MatchType::IsTransacted && d.type != MatchType::ProcessState &&
            d.numbers.empty())
            throw Bad{"a match without a value"};
        return d;
    }

    MatchData aggregate_ref(const Element& r) {
        MatchData d;
        d.type = MatchType::AggregateRef;
        if (auto op = prop(r, "MatchOp")) d.exclude = named(*op, kOps, "MatchOp") != 0;
        d.ref_id = static_cast<std::uint32_t>(number(need(r, "RefId"), "RefId"));
        // References of one kind are alternatives; kinds are all required.
        if (auto k = prop(r, "AggMatchType")) d.key = static_cast<std::uint32_t>(number(*k, "AggMatchType"));
        return d;
    }

    // Absent ReportEvent and IsEnabled leave the defaults of Rule, both false, so a rule has to
    // say that it is enabled.
    Rule rule(const Element& r) {
        Rule out;
        out.id = guid(need(r, "RuleGuid"), "RuleGuid");
        out.reaction = static_cast<std::uint32_t>(named(need(r, "ReactionType"), kReactions, "ReactionType"));
        if (auto v = prop(r, "ReportEvent")) out.report = boolean(*v, "ReportEvent");
        if (auto v = prop(r, "IsEnabled")) out.enabled = boolean(*v, "IsEnabled");
        if (auto v = prop(r, "GroupTag")) out.group = host::text::to_utf16(*v);
        if (auto v = prop(r, "Description")) out.description = host::text::to_utf16(*v);
        for (const Element& s : r.children) {
            if (s.name != "PyxSubRule") continue;
            SubRule sub;
            sub.role = static_cast<std::uint32_t>(named(need(s, "Role"), kRoles, "Role"));
            // The object type and match data may sit in a PyxMatchObject or directly in the
            // sub-rule; whichever element holds them is read the same way.
            const Element* obj = s.child("PyxMatchObject");
            const Element& holder = obj ? *obj : s;
            if (auto t = prop(holder, "ObjectType")) sub.object_type = static_cast<std::uint32_t>(named(*t, kObjectTypes, "ObjectType"));
            else throw Bad{"a sub-rule without ObjectType"};
            for (const Element& m : holder.children) {
                if (m.name == "PyxMatchData") sub.data.push_back(match_data(m));
                else if (m.name == "AggregateMatchRef") sub.data.push_back(aggregate_ref(m));
            }
            if (sub.role == 1) out.initiators.push_back(std::move(sub));
            else if (sub.role == 2) out.targets.push_back(std::move(sub));
            else throw Bad{"unknown Role"};
        }
        // Initiators may be missing, which match_rule takes as "whoever does it"; without a target
        // the rule could never match.
        if (out.targets.empty()) throw Bad{"a rule without a target sub-rule"};
        return out;
    }

    const VariableReader& reader_;
    std::map<std::u16string, std::optional<std::u16string>> variables_;
};

// Declared ahead because matching is mutually recursive: match_all forms groups, match_group asks
// match_one for each entry, and match_one returns to match_all for an aggregate.
bool match_one(const Policy& policy, const MatchData& d, const MatchObject& o, int depth);

// A group of match data of one type: no exclude matches and, with includes, one does.
bool match_group(const Policy& policy, const std::vector<const MatchData*>& group, const MatchObject& o, int depth) {
    bool has_include = false, included = false;
    for (const MatchData* d : group) {
        bool m = match_one(policy, *d, o, depth);
        if (d->exclude) {
            if (m) return false;
        } else {
            has_include = true;
            // No early return on a matching include: an exclude later in the group can still
            // reject the object.
            included = included || m;
        }
    }
    return !has_include || included;
}

// With no data there are no groups and the answer is true, so a sub-rule that states just an
// object type matches every object of that type.
bool match_all(const Policy& policy, const std::vector<MatchData>& data, const MatchObject& o, int depth) {
    std::map<std::pair<MatchType, std::uint32_t>, std::vector<const MatchData*>> groups;
    // The key separates groups for aggregate references alone. Cache attribute entries with
    // different keys share one group and are alternatives.
    for (const MatchData& d : data) groups[{d.type, d.type == MatchType::AggregateRef ? d.key : 0}].push_back(&d);
    for (const auto& [type, group] : groups)
        if (!match_group(policy, group, o, depth)) return false;
    return true;
}

// The listed values are alternatives. With required_bits 0x0F and value 0x30, an observed 0x31
// does not match (0x31 & 0x0F & 0x30 is 0); with no required bits it does. An observed 0 never
// matches.
bool match_bits(const MatchData& d, std::uint64_t observed) {
    std::uint64_t mask = d.required_bits ? d.required_bits : ~0ull;
    for (std::uint64_t v : d.numbers)
        if (observed & mask & v) return true;
    return false;
}

bool match_number(const MatchData& d, std::uint64_t observed) {
    if (d.range) return observed >= d.numbers[0] && observed <= d.numbers[1];
    return std::find(d.numbers.begin(), d.numbers.end(), observed) != d.numbers.end();
}

bool match_one(const Policy& policy, const MatchData& d, const MatchObject& o, int depth) {
    switch (d.type) {
    case MatchType::ObjectName:
        for (const auto& p : d.patterns)
            if (!p.empty() && !o.path.empty() && match_name(p, o.path)) return true;
        return false;
    case MatchType::AccessMask:
        return match_bits(d, o.access);
    case MatchType::CacheAttribute:
        return match_bits(d, o.cache_attribute ? o.cache_attribute(d.key) : 0);
    case MatchType::DwtPrivileges:
        return match_bits(d, 0);
    case MatchType::ProcessState: {
        std::uint64_t state = o.process_state ? o.process_state(d.state_name) : 0;
        // No value, or a first value of 0, asks whether the state is set to anything but 0; a mask
        // of 0 could never match through match_bits.
        if (d.numbers.empty() || d.numbers[0] == 0) return state != 0;
        return match_bits(d, state);
    }
    case MatchType::IsTransacted:
        return !d.numbers.empty() && match_number(d, 0);
    case MatchType::CreateDisposition:
        return match_number(d, o.disposition);
    case MatchType::FileSize:
        return match_number(d, o.size);
    case MatchType::AggregateRef: {
        // Bounds the recursion when aggregates refer to each other in a circle. Sub-rules start at
        // depth 0, so references are followed through depth 4 and read as no match beyond it.
        if (depth > 4) return false;
        auto it = policy.aggregates.find(d.ref_id);
        // Unlike a sub-rule without data, an aggregate without data matches nothing. An object
        // type of 0 on the aggregate means no restriction.
        if (it == policy.aggregates.end() || it->second.data.empty()) return false;
        if (it->second.object_type && it->second.object_type != o.type) return false;
        return match_all(policy, it->second.data, o, depth + 1);
    }
    }
    return false;
}

}  // namespace

ParsedPolicy parse_policy(std::string_view text, const VariableReader& variables) {
    ParsedPolicy out;
    auto doc = xml::parse(text);
    if (!doc.ok) {
        out.error = "XML: " + doc.error + " at byte " + std::to_string(doc.offset);
        return out;
    }
    try {
        // out.policy is assigned only once document() has returned, so after a refusal it is still
        // the default Policy and ok stays false.
        out.policy = Parser(variables).document(doc.root);
        out.ok = true;
    } catch (const Bad& b) {
        out.error = b.what;
    }
    return out;
}

bool match_name(std::u16string_view pattern, std::u16string_view path) {
    std::u16string_view name = path;
    // "CMD.EXE" is compared with "cmd.exe" out of "C:\Windows\cmd.exe". This also holds for
    // patterns with wildcards, such as "*.EXE".
    if (pattern.find(u'\\') == std::u16string_view::npos) {
        std::size_t slash = name.find_last_of(u'\\');
        if (slash != std::u16string_view::npos) name.remove_prefix(slash + 1);
    }
    // What follows the last '*' matches the end of the name unit by unit. Checked first:
    // every event meets every pattern, and most patterns name programs the event is not.
    const std::size_t star = pattern.find_last_of(u'*');
    const std::u16string_view tail = star == std::u16string_view::npos ? pattern : pattern.substr(star + 1);
    // Without a '*' the tail is the whole pattern, so the lengths have to be equal. With one, the
    // name may be longer: for "*.EXE" the last four units of the name are compared.
    if (tail.size() > name.size() || (star == std::u16string_view::npos && tail.size() != name.size())) return false;
    const std::u16string_view end = name.substr(name.size() - tail.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const char16_t u = host::text::to_upper(end[i]);
        if (tail[i] == u'?' ? u == u'\\' : u != tail[i]) return false;
    }
    // With no '*', the loop above has already compared the entire name.
    if (star == std::u16string_view::npos) return true;
    std::u16string text = host::text::to_upper(name);
    std::u16string_view t = text;
    // Row by row over the pattern: reach[j] says the pattern so far matches t[0..j).
    std::vector<char> reach(t.size() + 1, 0), next(t.size() + 1, 0);
    // An empty pattern matches the empty start of the text. Each pass then derives `next` from
    // `reach` for one more pattern element.
    reach[0] = 1;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char16_t c = pattern[i];
        std::fill(next.begin(), next.end(), 0);
        if (c == u'*') {
            bool any = i + 1 < pattern.size() && pattern[i + 1] == u'*';
            if (any) ++i;
            bool carry = false;
            for (std::size_t j = 0; j <= t.size(); ++j) {
                // Once a '*' can begin at some j, it extends to later positions until it would
                // take in a backslash. For "A\*" over "A\B\C", positions 2 and 3 are reached and 4
                // is not, so the path fails; "**" carries on to the end and matches. At j = 0
                // `carry` is still false, so t[j - 1] is not read.
                if (reach[j]) carry = true;
                else if (carry && !any && t[j - 1] == u'\\') carry = false;
                if (carry) next[j] = 1;
            }
        } else {
            for (std::size_t j = 0; j < t.size(); ++j)
                if (reach[j] && (c == u'?' ? t[j] != u'\\' : t[j] == c)) next[j + 1] = 1;
        }
        reach.swap(next);
    }
    return reach[t.size()] != 0;
}

bool match_sub_rule(const Policy& policy, const SubRule& sub, const MatchObject& object) {
    if (sub.object_type != object.type) return false;
    return match_all(policy, sub.data, object, 0);
}

// Targets are tested first, and the initiator's path and states are consulted only if one matches.
// rule.enabled and rule.reaction play no part in the result.
bool match_rule(const Policy& policy, const Rule& rule, const MatchObject& initiator, const MatchObject& target) {
    bool target_ok = std::any_of(rule.targets.begin(), rule.targets.end(),
                                 [&](const SubRule& s) { return match_sub_rule(policy, s, target); });
    if (!target_ok) return false;
    if (rule.initiators.empty()) return true;
    return std::any_of(rule.initiators.begin(), rule.initiators.end(),
                       [&](const SubRule& s) { return match_sub_rule(policy, s, initiator); });
}

}  // namespace host::sensor
