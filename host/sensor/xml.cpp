// Sensor policy XML reader.
#include "host/sensor/xml.h"
#include "host/text/utf.h"

#include <cstdint>

namespace host::sensor::xml {

// Parses an XML document held in memory into a tree of Elements and looks values up in that tree.
// parse checks the size and runs one Reader, whose cursor pos_ only moves forward: document takes
// the prolog, the root and what trails it, and element calls itself for nested tags. A syntax
// error is thrown as a Failure with the cursor position, which parse turns into an error text and
// offset. The lookups scan linearly and return pointers into the tree, good only while it stays
// alive and unchanged, or null when nothing matches.
const std::string* Element::attribute(std::string_view key) const {
    for (const auto& [k, v] : attributes)
        if (k == key) return &v;
    return nullptr;
}

// Looks at direct children only; with repeated names the first in document order wins.
const Element* Element::child(std::string_view child_name) const {
    for (const auto& c : children)
        if (c.name == child_name) return &c;
    return nullptr;
}

// An attribute wins over a child element of the same name: for <r id="a"><id>b</id></r>,
// property("id") gives "a", and without the attribute it gives "b". An empty child yields a
// pointer to an empty string, not null.
const std::string* Element::property(std::string_view key) const {
    if (const std::string* a = attribute(key)) return a;
    if (const Element* c = child(key)) return &c->text;
    return nullptr;
}

namespace {

struct Failure {
    std::string what;
    std::size_t at;
};

// Keeps a view, not a copy, so the caller's buffer must outlive it. The cursor is not rewound, so
// one Reader reads one document.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    Element document() {
        skip_prolog();
        // skip_prolog stops at the first byte it cannot skip, so stray text before the root ends
        // up here.
        if (eof() || s_[pos_] != '<') fail("expected the root element");
        Element root = element(1);
        skip_misc();
        if (!eof()) fail("content after the root element");
        return root;
    }

private:
    [[noreturn]] void fail(std::string what) { throw Failure{std::move(what), pos_}; }
    bool eof() const { return pos_ >= s_.size(); }
    // Relies on pos_ never passing the end of s_: substr would throw std::out_of_range, which
    // parse does not catch. At the very end it compares an empty view and gives false.
    bool starts(std::string_view t) const { return s_.substr(pos_, t.size()) == t; }
    static bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    void skip_space() {
        while (!eof() && space(s_[pos_])) ++pos_;
    }
    // Takes unsigned char because a plain char may be signed, which would make bytes from 0x80 up
    // negative. Those bytes are all accepted, so UTF-8 names pass without being decoded.
    static bool name_start(unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
    }
    static bool name_char(unsigned char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

    void skip_until(std::string_view end, const char* what) {
        std::size_t e = s_.find(end, pos_);
        // pos_ has not moved yet, so the reported offset is just after the opening mark rather
        // than at the end of the input.
        if (e == std::string_view::npos) fail(std::string("unterminated ") + what);
        pos_ = e + end.size();
    }

    // Comments, processing instructions and white space between elements.
    void skip_misc() {
        while (true) {
            skip_space();
            if (starts("<!--")) {
                // Steps over the opener first, so that the dashes of "<!-->" cannot also serve as
                // the closing "-->".
                pos_ += 4;
                skip_until("-->", "comment");
            } else if (starts("<?")) {
                pos_ += 2;
                skip_until("?>", "processing instruction");
            } else {
                return;
            }
        }
    }

    void skip_prolog() {
        if (starts("\xEF\xBB\xBF")) pos_ += 3;
        skip_misc();
        if (starts("<!DOCTYPE")) {
            // An internal subset could declare entities: refused rather than half-read.
            std::size_t gt = s_.find('>', pos_);
            std::size_t br = s_.find('[', pos_);
            // Only a '[' before the first '>' belongs to the declaration; a later one, such as
            // that of a CDATA section, is ordinary content.
            if (br != std::string_view::npos && (gt == std::string_view::npos || br < gt))
                fail("document type declarations with an internal subset are not supported");
            if (gt == std::string_view::npos) fail("unterminated document type declaration");
            pos_ = gt + 1;
            skip_misc();
        }
    }

    std::string name() {
        std::size_t start = pos_;
        if (eof() || !name_start(static_cast<unsigned char>(s_[pos_]))) fail("expected a name");
        while (!eof() && name_char(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        return std::string(s_.substr(start, pos_ - start));
    }

    // At '&': appends the character the reference names.
    void reference(std::string& out) {
        std::size_t semi = s_.find(';', pos_);
        // Allows at most 11 characters between '&' and ';', enough for "#x10FFFF". A bare '&' in
        // text therefore fails instead of pairing with a distant semicolon.
        if (semi == std::string_view::npos || semi - pos_ > 12) fail("bad character reference");
        std::string_view ref = s_.substr(pos_ + 1, semi - pos_ - 1);
        if (ref == "lt") out += '<';
        else if (ref == "gt") out += '>';
        else if (ref == "amp") out += '&';
        else if (ref == "quot") out += '"';
        else if (ref == "apos") out += '\'';
        else if (ref.size() >= 2 && ref[0] == '#') {
            bool hex = ref[1] == 'x';
            std::string_view digits = ref.substr(hex ? 2 : 1);
            if (digits.empty()) fail("bad character reference");
            std::uint32_t cp = 0;
            for (char c : digits) {
                int d;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
                else fail("bad character reference");
                cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
                // Checked after each digit, so cp is at most 0x10FFFF before the next
                // multiplication and cannot overflow 32 bits. For "#x41" cp goes 4, then 4 * 16 +
                // 1 = 65, which is 'A'.
                if (cp > 0x10FFFF) fail("character reference out of range");
            }
            // Zero and the surrogate range are not characters that may be written as UTF-8 text.
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) fail("character reference out of range");
            host::text::append_utf8(out, cp);
        } else {
            fail("unknown entity");
        }
        pos_ = semi + 1;
    }

    std::string attribute_value() {
        if (eof() || (s_[pos_] != '"' && s_[pos_] != '\'')) fail("expected a quoted attribute value");
        char q = s_[pos_++];
        std::string v;
        while (true) {
            if (eof()) fail("unterminated attribute value");
            char c = s_[pos_];
            if (c == q) {
                ++pos_;
                return v;
            }
            if (c == '<') fail("'<' in an attribute value");
            if (c == '&') {
                // The decoded character goes straight to v and is not looked at again: "&lt;"
                // gives '<' without tripping the check above, and "&#10;" stays a newline where a
                // literal one becomes a space.
                reference(v);
                continue;
            }
            v += space(c) ? ' ' : c;
            ++pos_;
        }
    }

    // Expects the cursor on '<' and leaves it after the element's end. The root has depth 1, and
    // the limit bounds the recursion and so the stack used by nested input.
    Element element(int depth) {
        if (depth > kMaxDepth) fail("elements nested too deeply");
        ++pos_;  // '<'
        Element e;
        e.name = name();
        while (true) {
            // Remembered before the space is skipped: a="1"b="2" is refused, while '>' and '/>'
            // may follow directly.
            bool had_space = !eof() && space(s_[pos_]);
            skip_space();
            if (eof()) fail("unterminated start tag");
            if (starts("/>")) {
                pos_ += 2;
                return e;
            }
            if (s_[pos_] == '>') {
                ++pos_;
                break;
            }
            if (!had_space) fail("expected white space before an attribute");
            std::string key = name();
            skip_space();
            if (eof() || s_[pos_] != '=') fail("expected '=' after an attribute name");
            ++pos_;
            skip_space();
            std::string value = attribute_value();
            if (e.attribute(key)) fail("attribute given twice");
            e.attributes.emplace_back(std::move(key), std::move(value));
        }
        // Content.
        while (true) {
            if (eof()) fail("unterminated element '" + e.name + "'");
            // The longer openers must be tried before the bare '<' below, which would take them
            // for a child element.
            if (starts("</")) {
                pos_ += 2;
                std::string end = name();
                if (end != e.name) fail("end tag '" + end + "' does not close '" + e.name + "'");
                skip_space();
                if (eof() || s_[pos_] != '>') fail("expected '>'");
                ++pos_;
                return e;
            }
            if (starts("<!--")) {
                pos_ += 4;
                skip_until("-->", "comment");
            } else if (starts("<![CDATA[")) {
                pos_ += 9;
                std::size_t end = s_.find("]]>", pos_);
                if (end == std::string_view::npos) fail("unterminated CDATA section");
                e.text.append(s_.substr(pos_, end - pos_));
                pos_ = end + 3;
            } else if (starts("<?")) {
                pos_ += 2;
                skip_until("?>", "processing instruction");
            } else if (s_[pos_] == '<') {
                e.children.push_back(element(depth + 1));
            } else if (s_[pos_] == '&') {
                reference(e.text);
            } else {
                // Text from around the children runs together, white space included: <a>x<b/>y</a>
                // gives "xy".
                e.text += s_[pos_++];
            }
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

ParseResult parse(std::string_view document) {
    ParseResult r;
    if (document.size() > kMaxDocumentBytes) {
        r.error = "document too large";
        return r;
    }
    try {
        r.root = Reader(document).document();
        // Set only once the whole document has been read; a Failure skips both assignments, so no
        // partial tree comes back.
        r.ok = true;
    } catch (const Failure& f) {
        r.error = f.what;
        r.offset = f.at;
    }
    return r;
}

}  // namespace host::sensor::xml
