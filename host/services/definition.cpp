#include "host/services/definition.h"

#include <memory>

#include "host/services/services.h"
#include "host/win/errors.h"

namespace host::services {
namespace definition_cpp {

struct Node {
    std::u16string name;
    std::u16string text;
    std::vector<std::unique_ptr<Node>> children;
    const Node* child(std::u16string_view n) const {
        for (const auto& c : children)
            if (c->name == n) return c.get();
        return nullptr;
    }
};

// A small XML reader: elements, attributes (skipped), text, comments, processing
// instructions, CDATA and the predefined and numeric entities. No DOCTYPE.
class Reader {
public:
    explicit Reader(std::u16string_view s) : s_(s) {}

    bool document(Node& root, std::string& err) {
        if (!s_.empty() && s_[0] == 0xFEFF) ++i_;
        skip_misc();
        if (!at(u"<") || at(u"</")) return fail(err, "no root element");
        if (!element(root, 0)) return fail(err, err_);
        skip_misc();
        if (i_ != s_.size()) return fail(err, "text after the root element");
        return true;
    }

private:
    bool fail(std::string& err, std::string what) {
        err = what.empty() ? "malformed XML" : what;
        return false;
    }
    bool at(std::u16string_view t) const { return s_.substr(i_, t.size()) == t; }
    static bool space(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
    void skip_space() {
        while (i_ < s_.size() && space(s_[i_])) ++i_;
    }
    bool skip_until(std::u16string_view end) {
        auto p = s_.find(end, i_);
        if (p == std::u16string_view::npos) return false;
        i_ = p + end.size();
        return true;
    }
    // Comments, processing instructions and blanks between elements.
    bool skip_misc() {
        for (;;) {
            skip_space();
            if (at(u"<!--")) {
                if (!skip_until(u"-->")) return false;
            } else if (at(u"<?")) {
                if (!skip_until(u"?>")) return false;
            } else {
                return true;
            }
        }
    }
    static bool name_char(char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
               c == u'-' || c == u'.' || c == u':' || c >= 0x80;
    }
    bool name(std::u16string& out) {
        std::size_t b = i_;
        while (i_ < s_.size() && name_char(s_[i_])) ++i_;
        out.assign(s_.substr(b, i_ - b));
        return !out.empty();
    }
    bool entity(std::u16string& out) {
        auto semi = s_.find(u';', i_);
        if (semi == std::u16string_view::npos || semi - i_ > 12) return err("bad entity");
        std::u16string_view e = s_.substr(i_ + 1, semi - i_ - 1);
        i_ = semi + 1;
        if (e == u"lt") out += u'<';
        else if (e == u"gt") out += u'>';
        else if (e == u"amp") out += u'&';
        else if (e == u"quot") out += u'"';
        else if (e == u"apos") out += u'\'';
        else if (e.size() > 1 && e[0] == u'#') {
            bool hex = e[1] == u'x';
            std::u16string_view digits = e.substr(hex ? 2 : 1);
            if (digits.empty()) return err("bad character reference");
            std::uint32_t v = 0;
            for (char16_t c : digits) {
                std::uint32_t d;
                if (c >= u'0' && c <= u'9') d = c - u'0';
                else if (hex && c >= u'a' && c <= u'f') d = c - u'a' + 10;
                else if (hex && c >= u'A' && c <= u'F') d = c - u'A' + 10;
                else return err("bad character reference");
                v = v * (hex ? 16 : 10) + d;
                if (v > 0x10FFFF) return err("bad character reference");
            }
            if (v == 0 || (v >= 0xD800 && v <= 0xDFFF)) return err("bad character reference");
            if (v >= 0x10000) {
                v -= 0x10000;
                out += static_cast<char16_t>(0xD800 + (v >> 10));
                out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
            } else {
                out += static_cast<char16_t>(v);
            }
        } else {
            return err("unknown entity");
        }
        return true;
    }
    bool err(const char* what) {
        err_ = what;
        return false;
    }
    bool element(Node& n, int depth) {
        if (depth > 32) return err("nested too deeply");
        ++i_;  // '<'
        if (!name(n.name)) return err("bad element name");
        // Attributes: read and dropped.
        for (;;) {
            skip_space();
            if (at(u"/>")) {
                i_ += 2;
                return true;
            }
            if (at(u">")) {
                ++i_;
                break;
            }
            std::u16string attr;
            if (!name(attr)) return err("bad attribute");
            skip_space();
            if (!at(u"=")) return err("bad attribute");
            ++i_;
            skip_space();
            if (i_ >= s_.size() || (s_[i_] != u'"' && s_[i_] != u'\'')) return err("bad attribute");
            char16_t q = s_[i_++];
            auto end = s_.find(q, i_);
            if (end == std::u16string_view::npos) return err("bad attribute");
            i_ = end + 1;
        }
        for (;;) {
            if (i_ >= s_.size()) return err("element not closed");
            char16_t c = s_[i_];
            if (c == u'<') {
                if (at(u"</")) {
                    i_ += 2;
                    std::u16string end;
                    if (!name(end) || end != n.name) return err("mismatched end tag");
                    skip_space();
                    if (!at(u">")) return err("bad end tag");
                    ++i_;
                    return true;
                }
                if (at(u"<!--")) {
                    if (!skip_until(u"-->")) return err("comment not closed");
                } else if (at(u"<![CDATA[")) {
                    i_ += 9;
                    auto end = s_.find(u"]]>", i_);
                    if (end == std::u16string_view::npos) return err("CDATA not closed");
                    n.text.append(s_.substr(i_, end - i_));
                    i_ = end + 3;
                } else if (at(u"<?")) {
                    if (!skip_until(u"?>")) return err("processing instruction not closed");
                } else if (at(u"<!")) {
                    return err("DOCTYPE and declarations are not accepted");
                } else {
                    auto child = std::make_unique<Node>();
                    if (!element(*child, depth + 1)) return false;
                    n.children.push_back(std::move(child));
                }
            } else if (c == u'&') {
                if (!entity(n.text)) return false;
            } else {
                n.text += c;
                ++i_;
            }
        }
    }

    std::u16string_view s_;
    std::size_t i_ = 0;
    std::string err_;
};

std::u16string trim(std::u16string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t' || s[b] == u'\r' || s[b] == u'\n')) ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t' || s[e - 1] == u'\r' || s[e - 1] == u'\n')) --e;
    return std::u16string(s.substr(b, e - b));
}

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
    std::string err;
    auto done = [&](DWORD code, std::string what) {
        if (error) *error = std::move(what);
        return code;
    };
    if (xml.size() > 512 * 1024) return done(ERROR_INVALID_DATA, "definition larger than 1 MiB");
    Node root;
    Reader reader(xml);
    if (!reader.document(root, err)) return done(ERROR_INVALID_DATA, err);
    if (root.name != u"Service") return done(ERROR_INVALID_DATA, "the root element is not Service");
    ServiceDefinition d;
    const Node* name = root.child(u"Name");
    const Node* path = root.child(u"BinaryPath");
    if (!name || trim(name->text).empty()) return done(ERROR_INVALID_DATA, "no Name");
    if (!path || trim(path->text).empty()) return done(ERROR_INVALID_DATA, "no BinaryPath");
    d.name = trim(name->text);
    d.binary_path = trim(path->text);
    for (char16_t c : d.binary_path)
        if (c == u'\n' || c == u'\r') return done(ERROR_INVALID_PARAMETER, "BinaryPath holds a line break");
    if (const Node* p = root.child(u"StartupProfile")) {
        std::u16string v = trim(p->text);
        DWORD n = 0;
        d.profile = profile_from_name(v);
        if (!d.profile && number(v, n) && n >= 11 && n <= 14) d.profile = n;
        if (!d.profile) return done(ERROR_INVALID_PARAMETER, "unknown StartupProfile");
    }
    if (const Node* t = root.child(u"ServiceType")) {
        std::u16string v = trim(t->text);
        if (v == u"SERVICE_WIN32_OWN_PROCESS") d.service_type = SERVICE_WIN32_OWN_PROCESS;
        else if (v == u"SERVICE_WIN32_SHARE_PROCESS") d.service_type = SERVICE_WIN32_SHARE_PROCESS;
        else return done(ERROR_INVALID_PARAMETER, "unknown ServiceType");
    }
    if (const Node* a = root.child(u"ServiceArgVectors")) d.arguments = trim(a->text);
    for (char16_t c : d.arguments)
        if (c == u'\n' || c == u'\r') return done(ERROR_INVALID_PARAMETER, "ServiceArgVectors holds a line break");
    if (const Node* f = root.child(u"FailureRestart")) {
        struct {
            const char16_t* name;
            DWORD* value;
        } fields[] = {{u"ResetPeriod", &d.reset_period}, {u"RestartCount", &d.restart_count},
                      {u"RestartDelay", &d.restart_delay}};
        for (auto& fld : fields)
            if (const Node* c = f->child(fld.name); c && !number(trim(c->text), *fld.value))
                return done(ERROR_INVALID_PARAMETER, "bad number in FailureRestart");
        if (d.restart_count > 64) return done(ERROR_INVALID_PARAMETER, "RestartCount above 64");
    }
    if (const Node* deps = root.child(u"DependOnService")) {
        for (const auto& c : deps->children)
            if (c->name == u"ServiceName" && !trim(c->text).empty()) d.depends.push_back(trim(c->text));
    }
    out = std::move(d);
    return done(ERROR_SUCCESS, {});
}

}  // namespace host::services
