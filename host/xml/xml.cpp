/*
 * Reads XML through libxml2 under tight rules, finds nodes by simple paths, and writes trees back
 * as text. Document::load parses with its own callbacks, which refuse DTD content, unknown
 * entities and deep nesting; they share a ParseState on load's stack through the context's
 * _private pointer. Document owns the resulting tree and Node is a view into it, while parse()
 * copies the tree into Elements that outlive the document. Paths are split into steps once, then
 * matched by a recursive search. Text is UTF-8 throughout, and UTF-16 input is converted before
 * parsing.
 */
#include "host/xml/xml.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <mutex>

#include "host/text/utf.h"

namespace host::xml {

namespace {

// What the parser callbacks share during one load. It must outlive the parser context, which holds
// a raw pointer to it.
struct ParseState {
    int max_depth = kMaxDepth;
    bool failed = false;  // the first error is kept; later ones are consequences
    std::string error;
    std::size_t offset = 0;
};

// Byte position in the input. consumed counts what the parser has already dropped from its buffer,
// so the distance from base alone would fall short after that.
std::size_t input_offset(xmlParserCtxtPtr ctxt) {
    if (!ctxt || !ctxt->input || !ctxt->input->cur || !ctxt->input->base) return 0;
    return static_cast<std::size_t>(ctxt->input->cur - ctxt->input->base) + ctxt->input->consumed;
}

// Records the first error and stops the parser. The offset is taken before xmlStopParser, which
// can discard the input it is measured in. _private must already point to a ParseState.
void fail(xmlParserCtxtPtr ctxt, std::string what) {
    auto* st = static_cast<ParseState*>(ctxt->_private);
    if (!st->failed) {
        st->failed = true;
        st->error = std::move(what);
        st->offset = input_offset(ctxt);
    }
    xmlStopParser(ctxt);
}

// libxml2's codes in the words our callers have always logged.
std::string reason(const xmlError* e) {
    // Several codes fold into one phrase. The tests search for parts of these phrases, so a
    // changed wording has to be changed there too.
    switch (e->code) {
    case XML_ERR_DOCUMENT_EMPTY:
    case XML_ERR_DOCUMENT_START:
        return "expected the root element";
    case XML_ERR_DOCUMENT_END:
        return "text after the root element";
    case XML_ERR_TAG_NOT_FINISHED:
    case XML_ERR_GT_REQUIRED:
    case XML_ERR_LTSLASH_REQUIRED:
    case XML_ERR_COMMENT_NOT_FINISHED:
    case XML_ERR_PI_NOT_FINISHED:
    case XML_ERR_CDATA_NOT_FINISHED:
    case XML_ERR_LITERAL_NOT_FINISHED:
    case XML_ERR_ATTRIBUTE_NOT_FINISHED:
        return "unterminated element, comment or text";
    case XML_ERR_TAG_NAME_MISMATCH:
        return "the end tag does not close the open element";
    case XML_ERR_ATTRIBUTE_REDEFINED:
        return "attribute given twice";
    case XML_ERR_UNDECLARED_ENTITY:
    case XML_WAR_UNDECLARED_ENTITY:
    case XML_ERR_ENTITYREF_NO_NAME:
    case XML_ERR_ENTITYREF_SEMICOL_MISSING:
        return "unknown entity";
    case XML_ERR_INVALID_CHAR:
        return "character out of range or not UTF-8";
    case XML_ERR_INVALID_CHARREF:
    case XML_ERR_INVALID_DEC_CHARREF:
    case XML_ERR_INVALID_HEX_CHARREF:
        return "character out of range";
    case XML_ERR_INVALID_ENCODING:
        return "not UTF-8";
    default: {
        // Other errors keep libxml2's own message, without the line break it usually ends with.
        std::string m = e->message ? e->message : "malformed XML";
        while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
        return "malformed XML: " + m;
    }
    }
}

// Errors libxml2 could recover from end the load as well, not just fatal ones. user is the parser
// context, since load leaves the context's default user data in place.
void on_error(void* user, xmlErrorPtr e) {
    if (!e || e->level < XML_ERR_ERROR) return;  // warnings (a namespace prefix never declared) pass
    auto ctxt = static_cast<xmlParserCtxtPtr>(user);
    fail(ctxt, reason(e));
}

void on_doctype(void* user, const xmlChar* name, const xmlChar* external_id, const xmlChar* system_id) {
    auto ctxt = static_cast<xmlParserCtxtPtr>(user);
    // Called before an internal subset is read: refuse it unread, so no entity it declares
    // ever exists.
    if (external_id || system_id) return fail(ctxt, "external DTD not accepted");
    // libxml2 makes this call with the input standing just after the name and any external id, so
    // a '[' here means an internal subset follows. A bare <!DOCTYPE r> passes on to the default
    // handler.
    if (ctxt->input && ctxt->input->cur && *ctxt->input->cur == '[') return fail(ctxt, "internal subset not accepted");
    xmlSAX2InternalSubset(user, name, external_id, system_id);
}

void on_start(void* user, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, int nb_namespaces,
              const xmlChar** namespaces, int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    auto ctxt = static_cast<xmlParserCtxtPtr>(user);
    auto* st = static_cast<ParseState*>(ctxt->_private);
    // nodeNr is the number of elements already open, 0 for the root. With a limit of 1 the root
    // passes and its first child is refused. The check comes before the node is built, and it also
    // bounds the recursion of append_text, search and copy.
    if (ctxt->nodeNr >= st->max_depth) return fail(ctxt, "nested too deeply");
    xmlSAX2StartElementNs(user, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted,
                          attributes);
}

// Knows just the five entities built into XML: lt, gt, amp, quot and apos. Other names give null,
// which the parser then reports as undeclared.
xmlEntityPtr no_entity(void*, const xmlChar* name) { return xmlGetPredefinedEntity(name); }

// Names are compared with the prefix as written, such as a:b. The namespace address plays no part,
// so two prefixes for one namespace count as different names.
std::string qualified(const xmlChar* name, const xmlNs* ns) {
    std::string out;
    if (ns && ns->prefix) {
        out = reinterpret_cast<const char*>(ns->prefix);
        out += ':';
    }
    if (name) out += reinterpret_cast<const char*>(name);
    return out;
}

// Returns n itself when it is already an element, so loops must pass c->next to move on.
const xmlNode* next_element(const xmlNode* n) {
    while (n && n->type != XML_ELEMENT_NODE) n = n->next;
    return n;
}

// Collects text and CDATA in document order and skips comments and processing instructions. With
// deep set, it descends into child elements at the place where they stand.
void append_text(const xmlNode* n, std::string& out, bool deep) {
    for (const xmlNode* c = n->children; c; c = c->next) {
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
            out += reinterpret_cast<const char*>(c->content);
        else if (deep && c->type == XML_ELEMENT_NODE)
            append_text(c, out, true);
    }
}

// One step of a path: a name ("*" for any) and an optional [@attr="value"].
struct Step {
    // The views point into the path given to parse_path, so the steps are usable only while that
    // string lives.
    std::string_view name;
    bool has_predicate = false;
    std::string_view attr;
    std::string_view value;
};

// Splits a path into steps and returns false if it is malformed. Steps found before the error stay
// in the vector, so callers must drop it on false. For a[@b='c'] the '[' is at 1 and '=' at 4,
// giving attr "b", value "c" and i = 9, the end of the path.
bool parse_path(std::string_view path, std::vector<Step>& steps) {
    if (path.empty() || path.size() > 4096) return false;
    std::size_t i = 0;
    while (i <= path.size()) {
        Step s;
        std::size_t b = i;
        while (i < path.size() && path[i] != '/' && path[i] != '[') ++i;
        s.name = path.substr(b, i - b);
        // Rejects a leading slash, a double slash and a predicate without a name.
        if (s.name.empty()) return false;
        if (i < path.size() && path[i] == '[') {
            // [@attr="value"] or [@attr='value']
            if (i + 1 >= path.size() || path[i + 1] != '@') return false;
            std::size_t eq = path.find('=', i);
            if (eq == std::string_view::npos || eq + 1 >= path.size()) return false;
            s.attr = path.substr(i + 2, eq - i - 2);
            char q = path[eq + 1];
            if ((q != '"' && q != '\'') || s.attr.empty()) return false;
            // The value ends at the same kind of quote that opened it, so it may contain the other
            // kind, and also '/' or '['.
            std::size_t close = path.find(q, eq + 2);
            if (close == std::string_view::npos || close + 1 >= path.size() || path[close + 1] != ']') return false;
            s.value = path.substr(eq + 2, close - eq - 2);
            s.has_predicate = true;
            i = close + 2;
        }
        steps.push_back(s);
        if (i == path.size()) return true;
        // After a predicate only a slash or the end may follow, so a second predicate on the same
        // step is refused.
        if (path[i] != '/') return false;
        ++i;
        // A trailing slash is refused, because it promises a step that is not there.
        if (i == path.size()) return false;
    }
    return true;
}

// An element without the attribute does not match, even when the wanted value is empty.
bool matches(const xmlNode* n, const Step& s) {
    if (s.name != "*" && qualified(n->name, n->ns) != s.name) return false;
    if (!s.has_predicate) return true;
    auto v = Node(n).attribute(s.attr);
    return v && *v == s.value;
}

// Depth-first search in document order for steps[i] and those after it; i must be a valid index.
// If a matching child leads nowhere, the loop goes on to its next sibling, so x/y/z is found under
// a second x when the first has no z.
const xmlNode* search(const xmlNode* parent, const std::vector<Step>& steps, std::size_t i) {
    for (const xmlNode* c = next_element(parent->children); c; c = next_element(c->next)) {
        if (!matches(c, steps[i])) continue;
        if (i + 1 == steps.size()) return c;
        if (const xmlNode* r = search(c, steps, i + 1)) return r;
    }
    return nullptr;
}

// Element.text takes the node's own text in one piece, so where that text stood between the
// children is not kept.
void copy(const Node& n, Element& out) {
    out.name = n.name();
    out.attributes = n.attributes();
    out.text = n.own_text();
    for (const Node& c : n.children()) copy(c, out.children.emplace_back());
}

}  // namespace

bool is_path(std::string_view path) {
    std::vector<Step> steps;
    return parse_path(path, steps);
}

std::string Node::name() const { return n_ ? qualified(n_->name, n_->ns) : std::string(); }

// nullopt means the attribute is absent; an empty attribute gives an empty string. The value is
// joined because libxml2 stores it as a list of child nodes.
std::optional<std::string> Node::attribute(std::string_view key) const {
    if (!n_) return std::nullopt;
    for (const xmlAttr* a = n_->properties; a; a = a->next) {
        if (qualified(a->name, a->ns) != key) continue;
        std::string v;
        for (const xmlNode* c = a->children; c; c = c->next)
            if (c->content) v += reinterpret_cast<const char*>(c->content);
        return v;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Node::attributes() const {
    std::vector<std::pair<std::string, std::string>> out;
    if (!n_) return out;
    for (const xmlAttr* a = n_->properties; a; a = a->next) {
        std::string k = qualified(a->name, a->ns);
        // The dereference holds because k was just read from the same node's list.
        out.emplace_back(k, *attribute(k));
    }
    return out;
}

std::vector<Node> Node::children() const {
    std::vector<Node> out;
    if (n_)
        for (const xmlNode* c = next_element(n_->children); c; c = next_element(c->next)) out.emplace_back(c);
    return out;
}

Node Node::child(std::string_view name) const {
    if (n_)
        for (const xmlNode* c = next_element(n_->children); c; c = next_element(c->next))
            if (qualified(c->name, c->ns) == name) return Node(c);
    return Node();
}

std::string Node::own_text() const {
    std::string out;
    if (n_) append_text(n_, out, false);
    return out;
}

std::string Node::text() const {
    std::string out;
    if (n_) append_text(n_, out, true);
    return out;
}

// The first step names a child of this node. An empty node, a malformed path and no match all give
// an empty Node.
Node Node::select(std::string_view path) const {
    std::vector<Step> steps;
    if (!n_ || !parse_path(path, steps)) return Node();
    return Node(search(n_, steps, 0));
}

Document::Document() = default;
Document::~Document() { clear(); }
// Goes through the assignment, which calls clear(), so doc_ has to start out null.
Document::Document(Document&& o) noexcept { *this = std::move(o); }
Document& Document::operator=(Document&& o) noexcept {
    if (this != &o) {
        clear();
        // The source gives up its pointer, or both destructors would free the same tree.
        doc_ = std::exchange(o.doc_, nullptr);
        error_ = std::move(o.error_);
        offset_ = o.offset_;
    }
    return *this;
}

// Frees the tree that Nodes from this document point into, so none of them may be used after a
// clear, a new load or an assignment over the document. The error and offset are left alone.
void Document::clear() {
    if (doc_) xmlFreeDoc(doc_);
    doc_ = nullptr;
}

// Drops the old document first, so a failed load leaves the object empty, with only the error and
// its offset set.
bool Document::load(std::string_view utf8, const Limits& limits) {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    clear();
    error_.clear();
    offset_ = 0;
    // INT_MAX is a limit of its own because libxml2 takes the size as an int, and a larger one
    // would be cut by the cast below.
    if (utf8.size() > limits.max_bytes || utf8.size() > static_cast<std::size_t>(INT_MAX)) {
        error_ = "document larger than " + std::to_string(limits.max_bytes) + " bytes";
        return false;
    }
    // Answered here because libxml2 may give no context for zero bytes, which would then be
    // reported as out of memory.
    if (utf8.empty()) {
        error_ = "expected the root element";
        return false;
    }
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(utf8.data(), static_cast<int>(utf8.size()));
    if (!ctxt) {
        error_ = "out of memory";
        return false;
    }
    ParseState st;
    st.max_depth = limits.max_depth;
    // No network, no messages on stderr, the text is UTF-8 whatever it declares; no
    // entity substitution, no DTD loading (neither is asked for).
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC |
                                XML_PARSE_NOCDATA);
    // Must be set before parsing starts, since the callbacks read it without a null check.
    ctxt->_private = &st;
    // Handlers are set on this context alone, not globally, so parses in different threads do not
    // share them.
    ctxt->sax->serror = on_error;
    ctxt->sax->internalSubset = on_doctype;
    ctxt->sax->startElementNs = on_start;
    ctxt->sax->getEntity = no_entity;
    ctxt->sax->getParameterEntity = no_entity;
    ctxt->sax->externalSubset = nullptr;
    ctxt->sax->resolveEntity = nullptr;
    xmlParseDocument(ctxt);
    // The tree is taken out of the context so that it has one owner: it is either kept in doc_ or
    // freed below.
    xmlDocPtr doc = ctxt->myDoc;
    ctxt->myDoc = nullptr;
    const bool good = !st.failed && ctxt->wellFormed && doc && xmlDocGetRootElement(doc);
    // Covers a parse that ended without a usable root although no callback reported an error. The
    // offset has to be read before the context is freed.
    if (!good && !st.failed) {
        st.error = "expected the root element";
        st.offset = input_offset(ctxt);
    }
    xmlFreeParserCtxt(ctxt);
    if (!good) {
        if (doc) xmlFreeDoc(doc);
        error_ = std::move(st.error);
        offset_ = st.offset;
        return false;
    }
    doc_ = doc;
    return true;
}

bool Document::load(std::u16string_view text, const Limits& limits) {
    std::string utf8;
    if (!host::text::to_utf8_strict(text, utf8)) {
        clear();
        error_ = "not valid UTF-16";
        offset_ = 0;
        return false;
    }
    // A leading byte-order mark has no meaning once the text is UTF-8.
    if (utf8.rfind("\xEF\xBB\xBF", 0) == 0) utf8.erase(0, 3);
    // The byte limit and the error offset refer to the converted UTF-8 without its mark, not to
    // the UTF-16 input.
    return load(std::string_view(utf8), limits);
}

Node Document::root() const { return Node(doc_ ? xmlDocGetRootElement(doc_) : nullptr); }

// Here the first step is matched against the root itself, and the remaining steps go to search.
Node Document::select(std::string_view path) const {
    std::vector<Step> steps;
    Node r = root();
    if (!r || !parse_path(path, steps) || !matches(r.raw(), steps[0])) return Node();
    // Must return before the step is erased, because search needs at least one step to look at.
    if (steps.size() == 1) return r;
    steps.erase(steps.begin());
    return Node(search(r.raw(), steps, 0));
}

const std::string* Element::attribute(std::string_view key) const {
    for (const auto& [k, v] : attributes)
        if (k == key) return &v;
    return nullptr;
}

const Element* Element::child(std::string_view child_name) const {
    for (const auto& c : children)
        if (c.name == child_name) return &c;
    return nullptr;
}

// An attribute wins over a child element of the same name. The pointer refers into this Element
// and is valid only while that stays unchanged.
const std::string* Element::property(std::string_view key) const {
    if (const std::string* a = attribute(key)) return a;
    if (const Element* c = child(key)) return &c->text;
    return nullptr;
}

namespace {
ParseResult to_result(Document& doc, bool ok) {
    ParseResult r;
    if (!ok) {
        r.error = doc.error();
        r.offset = doc.error_offset();
        return r;
    }
    // The tree is copied because doc is a local of the caller and its nodes go away with it.
    copy(doc.root(), r.root);
    r.ok = true;
    return r;
}
}  // namespace

// Both kinds of quote are escaped too, so the result fits in text and in attribute values. Other
// bytes pass through unchanged, which keeps UTF-8 sequences whole.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {
// Writes the text before the children, matching an Element that does not record where its text
// stood. No spaces or line breaks are added, as they would read back as text.
void write_element(const Element& e, std::string& out) {
    out += '<';
    out += e.name;
    for (const auto& [k, v] : e.attributes) out += ' ' + k + "=\"" + escape(v) + '"';
    if (e.text.empty() && e.children.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    out += escape(e.text);
    for (const auto& c : e.children) write_element(c, out);
    out += "</" + e.name + '>';
}
}  // namespace

std::string serialize(const Element& root) {
    // No encoding is named, so XML's default of UTF-8 applies.
    std::string out = "<?xml version=\"1.0\"?>";
    write_element(root, out);
    return out;
}

// On failure the result carries the error and offset, and its root is left as constructed.
ParseResult parse(std::string_view document, const Limits& limits) {
    Document doc;
    bool ok = doc.load(document, limits);
    return to_result(doc, ok);
}

ParseResult parse(std::u16string_view document, const Limits& limits) {
    Document doc;
    bool ok = doc.load(document, limits);
    return to_result(doc, ok);
}

}  // namespace host::xml
