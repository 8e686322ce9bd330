/*
 * Turns a service definition's XML into a ServiceDefinition, and maps start profile names to
 * numbers and those numbers to Windows start types. The parser checks the root and the two
 * required elements first, then lets each optional element replace a default. Results gather in a
 * local value that reaches the caller's struct after the last check, so a refused document leaves
 * that struct as it was.
 */
#include "host/services/definition.h"

#include "host/services/services.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "host/xml/xml.h"

namespace host::services {
namespace definition_cpp {

using Node = host::xml::Element;

// Blanks here are space, tab, CR and LF alone. Text made of nothing else comes back empty, which
// is how an element that is present but blank gets refused as a missing Name or BinaryPath.
std::u16string trim(std::string_view utf8) {
    std::u16string wide = host::text::to_utf16(utf8);
    std::u16string_view s = wide;
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t' || s[b] == u'\r' || s[b] == u'\n')) ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t' || s[e - 1] == u'\r' || s[e - 1] == u'\n')) --e;
    return std::u16string(s.substr(b, e - b));
}

// Nine digits at most keep the value at or below 999999999, so the DWORD arithmetic cannot wrap.
// Empty text, signs and inner blanks are refused, and `out` then keeps its value.
bool number(std::u16string_view s, DWORD& out) {
    if (s.empty() || s.size() > 9) return false;
    DWORD v = 0;
    for (char16_t c : s) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + (c - u'0');
    }
    out = v;
    return true;
}

}  // namespace definition_cpp

// The match is exact, case included. 0 lies outside 11..14 and so can stand for an unknown name.
DWORD profile_from_name(std::u16string_view name) {
    if (name == u"SERVICE_START_EARLY") return 11;
    if (name == u"SERVICE_START_NORMAL") return 12;
    if (name == u"SERVICE_START_LATE") return 13;
    if (name == u"SERVICE_START_DEMAND") return 14;
    return 0;
}

DWORD windows_start_type(DWORD profile) {
    return profile >= 11 && profile <= 13 ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
}

DWORD parse_service_definition(std::u16string_view xml, ServiceDefinition& out, std::string* error) {
    using namespace definition_cpp;
    auto done = [&](DWORD code, std::string what) {
        if (error) *error = std::move(what);
        return code;
    };
    // The size counts UTF-16 units, so 512 * 1024 of them make 1 MiB. One unit becomes at most
    // three bytes of UTF-8, hence the parser's limit of three times that number.
    if (xml.size() > 512 * 1024) return done(ERROR_INVALID_DATA, "definition larger than 1 MiB");
    // The root and 32 levels below it.
    auto parsed = host::xml::parse(xml, host::xml::Limits{.max_bytes = 3 * 512 * 1024, .max_depth = 33});
    if (!parsed.ok) return done(ERROR_INVALID_DATA, parsed.error);
    const Node& root = parsed.root;
    if (root.name != "Service") return done(ERROR_INVALID_DATA, "the root element is not Service");
    ServiceDefinition d;
    const Node* name = root.child("Name");
    const Node* path = root.child("BinaryPath");
    if (!name || trim(name->text).empty()) return done(ERROR_INVALID_DATA, "no Name");
    if (!path || trim(path->text).empty()) return done(ERROR_INVALID_DATA, "no BinaryPath");
    d.name = trim(name->text);
    d.binary_path = trim(path->text);
    // Runs on the trimmed path: line breaks around the text are layout and already gone, one
    // inside it is an error.
    for (char16_t c : d.binary_path)
        if (c == u'\n' || c == u'\r') return done(ERROR_INVALID_PARAMETER, "BinaryPath holds a line break");
    if (const Node* p = root.child("StartupProfile")) {
        std::u16string v = trim(p->text);
        DWORD n = 0;
        d.profile = profile_from_name(v);
        // The lookup above has replaced the default 14 with 0 if the text is no known name. "12"
        // is then taken as a number, while "15" leaves 0 and is refused.
        if (!d.profile && number(v, n) && n >= 11 && n <= 14) d.profile = n;
        if (!d.profile) return done(ERROR_INVALID_PARAMETER, "unknown StartupProfile");
    }
    if (const Node* t = root.child("ServiceType")) {
        std::u16string v = trim(t->text);
        if (v == u"SERVICE_WIN32_OWN_PROCESS") d.service_type = SERVICE_WIN32_OWN_PROCESS;
        else if (v == u"SERVICE_WIN32_SHARE_PROCESS") d.service_type = SERVICE_WIN32_SHARE_PROCESS;
        else return done(ERROR_INVALID_PARAMETER, "unknown ServiceType");
    }
    if (const Node* a = root.child("ServiceArgVectors")) d.arguments = trim(a->text);
    for (char16_t c : d.arguments)
        if (c == u'\n' || c == u'\r') return done(ERROR_INVALID_PARAMETER, "ServiceArgVectors holds a line break");
    if (const Node* f = root.child("FailureRestart")) {
        struct {
            const char* name;
            DWORD* value;
        } fields[] = {{"ResetPeriod", &d.reset_period}, {"RestartCount", &d.restart_count},
                      {"RestartDelay", &d.restart_delay}};
        // An absent child keeps its default of 0. One that is present but blank fails, because
        // number() refuses empty text.
        for (auto& fld : fields)
            if (const Node* c = f->child(fld.name); c && !number(trim(c->text), *fld.value))
                return done(ERROR_INVALID_PARAMETER, "bad number in FailureRestart");
        if (d.restart_count > 64) return done(ERROR_INVALID_PARAMETER, "RestartCount above 64");
    }
    if (const Node* deps = root.child("DependOnService")) {
        for (const Node& c : deps->children)
            if (c.name == "ServiceName" && !trim(c.text).empty()) d.depends.push_back(trim(c.text));
    }
    out = std::move(d);
    return done(ERROR_SUCCESS, {});
}

}  // namespace host::services
