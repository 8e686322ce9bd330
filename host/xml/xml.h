// The one XML reader of the host layer, over libxml2: elements, attributes, text, CDATA,
// comments, processing instructions and the predefined and numeric references. No DTD
// (a bare <!DOCTYPE name> is ignored; an internal subset or an external identifier is
// refused before anything in it is read), no external entities, no network. Namespace
// prefixes stay part of the names. Bad input gives a short reason with its byte offset,
// never a crash; size and depth are limited.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct _xmlNode;
struct _xmlDoc;

namespace host::xml {

inline constexpr std::size_t kMaxDocumentBytes = 8u << 20;
inline constexpr int kMaxDepth = 64;

struct Limits {
    std::size_t max_bytes = kMaxDocumentBytes;  // of the UTF-8 text
    int max_depth = kMaxDepth;                  // element nesting, the root is 1
};

// An element of a loaded document; valid while its document is neither reloaded nor gone.
class Node {
public:
    Node() = default;
    explicit Node(const _xmlNode* n) : n_(n) {}
    explicit operator bool() const { return n_ != nullptr; }
    bool operator==(const Node&) const = default;

    std::string name() const;  // "prefix:local" when prefixed
    std::optional<std::string> attribute(std::string_view key) const;
    std::vector<std::pair<std::string, std::string>> attributes() const;
    std::vector<Node> children() const;     // child elements, in order
    Node child(std::string_view name) const;  // the first child element of that name
    std::string own_text() const;             // the element's own character data, concatenated
    std::string text() const;                 // its text and its descendants', in document order
    // The first element a path names, below this one: steps "name" or "name[@attr=\"v\"]"
    // (or 'v'), separated by "/"; "*" names any element. Empty when nothing matches or
    // the path is not of that form.
    Node select(std::string_view path) const;

    const _xmlNode* raw() const { return n_; }

private:
    const _xmlNode* n_ = nullptr;
};

// Whether a path has the form Node::select takes.
bool is_path(std::string_view path);

class Document {
public:
    Document();
    ~Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;

    // Replaces the content; false (and no content) with error() and error_offset() set.
    bool load(std::string_view utf8, const Limits& limits = {});
    bool load(std::u16string_view text, const Limits& limits = {});

    bool loaded() const { return doc_ != nullptr; }
    Node root() const;
    // From the document: the first step names the root element.
    Node select(std::string_view path) const;
    const std::string& error() const { return error_; }
    std::size_t error_offset() const { return offset_; }

private:
    void clear();
    _xmlDoc* doc_ = nullptr;
    std::string error_;
    std::size_t offset_ = 0;
};

// A copy of a document as plain values, for readers that walk it once.
struct Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<Element> children;
    std::string text;  // the element's own character data, concatenated

    // The attribute's value, else the text of the first child of that name; null when neither.
    const std::string* property(std::string_view key) const;
    const std::string* attribute(std::string_view key) const;
    const Element* child(std::string_view child_name) const;
};

struct ParseResult {
    bool ok = false;
    Element root;
    std::string error;       // what went wrong
    std::size_t offset = 0;  // where (bytes of the UTF-8 text from the start)
};

ParseResult parse(std::string_view document, const Limits& limits = {});
// The text with "&", "<", ">", '"' and "'" written as references.
std::string escape(std::string_view text);
// The element as XML text (after an "<?xml version=\"1.0\"?>" declaration), attributes
// and texts escaped; an element's text is written before its children.
std::string serialize(const Element& root);
ParseResult parse(std::u16string_view document, const Limits& limits = {});

}  // namespace host::xml
