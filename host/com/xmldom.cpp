// The built-in XML DOM document over host/xml.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "host/com/msxml.h"
#include "host/com/object.h"
#include "host/fs/open.h"
#include "host/path/drives.h"
#include "host/text/utf.h"
#include "host/xml/xml.h"

namespace host::com::detail {

namespace {

using DocPtr = std::shared_ptr<const host::xml::Document>;

// A null result means the allocation failed, which give() turns into E_OUTOFMEMORY.
BSTR alloc(std::string_view utf8) {
    std::u16string s = host::text::to_utf16(utf8);
    return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

std::string narrow(BSTR b) {
    if (!b) return {};
    return host::text::to_utf8(std::u16string_view(b, SysStringLen(b)));
}

// Hands a new BSTR to the caller, who frees it with SysFreeString. Empty text still gives an
// allocated, zero-length BSTR, so a null *out means only a failed allocation.
HRESULT give(std::string_view utf8, BSTR* out) {
    if (!out) return E_INVALIDARG;
    *out = alloc(utf8);
    return *out ? S_OK : E_OUTOFMEMORY;
}

using host::com::make_object;
using host::com::Object;

// An attribute: its name and value.
class AttributeNode final : public Object<IXMLDOMNode> {
public:
    AttributeNode(std::string name, std::string value) : name_(std::move(name)), value_(std::move(value)) {}
    HRESULT STDMETHODCALLTYPE get_nodeName(BSTR* out) override { return give(name_, out); }
    HRESULT STDMETHODCALLTYPE get_text(BSTR* out) override { return give(value_, out); }
    // An attribute has no attributes of its own. The answer is S_FALSE with a null pointer, which
    // SUCCEEDED() accepts, so callers have to look at the pointer.
    HRESULT STDMETHODCALLTYPE get_attributes(IXMLDOMNamedNodeMap** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE selectSingleNode(BSTR query, IXMLDOMNode** out) override {
        if (!query || !out) return E_INVALIDARG;
        *out = nullptr;
        return S_FALSE;
    }

private:
    std::string name_, value_;
};

// The attributes of one element, looked up by name on demand. The nodes it hands out hold their
// own strings, so they can outlive both the map and the document.
class AttributeMap final : public Object<IXMLDOMNamedNodeMap> {
public:
    AttributeMap(DocPtr doc, host::xml::Node node) : doc_(std::move(doc)), node_(node) {}
    HRESULT STDMETHODCALLTYPE getNamedItem(BSTR name, IXMLDOMNode** out) override {
        if (!name || !out) return E_INVALIDARG;
        *out = nullptr;
        std::string key = narrow(name);
        auto v = node_.attribute(key);
        if (!v) return S_FALSE;
        return make_object<AttributeNode>(IID_IXMLDOMNode, reinterpret_cast<void**>(out), std::move(key), std::move(*v));
    }
    HRESULT STDMETHODCALLTYPE get_length(LONG* out) override {
        if (!out) return E_INVALIDARG;
        *out = static_cast<LONG>(node_.attributes().size());
        return S_OK;
    }

private:
    DocPtr doc_;  // keeps the node's document
    host::xml::Node node_;
};

// An element; it keeps the document it belongs to.
class ElementNode final : public Object<IXMLDOMNode> {
public:
    ElementNode(DocPtr doc, host::xml::Node node) : doc_(std::move(doc)), node_(node) {}
    HRESULT STDMETHODCALLTYPE get_nodeName(BSTR* out) override { return give(node_.name(), out); }
    HRESULT STDMETHODCALLTYPE get_text(BSTR* out) override { return give(node_.text(), out); }
    HRESULT STDMETHODCALLTYPE get_attributes(IXMLDOMNamedNodeMap** out) override {
        if (!out) return E_INVALIDARG;
        return make_object<AttributeMap>(IID_IXMLDOMNamedNodeMap, reinterpret_cast<void**>(out), doc_, node_);
    }
    HRESULT STDMETHODCALLTYPE selectSingleNode(BSTR query, IXMLDOMNode** out) override {
        return select(doc_, query, out, [&](std::string_view path) { return node_.select(path); });
    }

    // Shared by elements and the document; find supplies the node the search starts from. It runs
    // only once doc is known to be non-null, which XmlDocument relies on because its callback
    // dereferences the document.
    template <typename Find>
    static HRESULT select(const DocPtr& doc, BSTR query, IXMLDOMNode** out, Find find) {
        if (!query || !out) return E_INVALIDARG;
        *out = nullptr;
        if (!doc) return S_FALSE;
        std::string path = narrow(query);
        host::xml::Node found = find(path);
        // An empty result has two causes, told apart here: a valid path that matches nothing gives
        // S_FALSE, while text that is no path gives E_INVALIDARG.
        if (!found) return host::xml::is_path(path) ? S_FALSE : E_INVALIDARG;
        return make_object<ElementNode>(IID_IXMLDOMNode, reinterpret_cast<void**>(out), doc, found);
    }

private:
    DocPtr doc_;
    host::xml::Node node_;
};

// Holds the last document that parsed, behind a mutex. Queries work on the snapshot from
// current(), so a load on another thread can replace doc_ while a query or an element still uses
// the old tree.
class XmlDocument final : public Object<IXMLDOMDocument> {
public:
    // IXMLDOMDocument extends IXMLDOMNode, so the same pointer also serves a request for the node
    // interface. For other interfaces *ppv is left untouched.
    bool also(REFIID riid, void** ppv) override {
        if (riid != IID_IXMLDOMNode) return false;
        *ppv = static_cast<IXMLDOMDocument*>(this);
        return true;
    }
    HRESULT STDMETHODCALLTYPE get_nodeName(BSTR* out) override { return give("#document", out); }
    HRESULT STDMETHODCALLTYPE get_text(BSTR* out) override {
        DocPtr d = current();
        return give(d ? d->root().text() : std::string(), out);
    }
    HRESULT STDMETHODCALLTYPE get_attributes(IXMLDOMNamedNodeMap** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE selectSingleNode(BSTR query, IXMLDOMNode** out) override {
        DocPtr d = current();
        return ElementNode::select(d, query, out, [&](std::string_view path) { return d->select(path); });
    }
    // These three settings are accepted and not stored: load and loadXML parse before they return,
    // whatever async was set to.
    HRESULT STDMETHODCALLTYPE put_async(VARIANT_BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE put_validateOnParse(VARIANT_BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE put_resolveExternals(VARIANT_BOOL) override { return S_OK; }
    // Takes a BSTR holding a Windows path. A source of another type is E_INVALIDARG and leaves the
    // current document in place; a path, open, read or size failure goes through finish(), which
    // drops it and returns S_FALSE.
    HRESULT STDMETHODCALLTYPE load(VARIANT source, VARIANT_BOOL* ok) override {
        if (ok) *ok = VARIANT_FALSE;
        if (source.vt != VT_BSTR || !source.bstrVal) return E_INVALIDARG;
        std::error_code ec;
        auto path = host::path::to_linux(host::WinPath(std::u16string_view(source.bstrVal, SysStringLen(source.bstrVal))), ec);
        if (ec) return finish(false, ok);
        auto fd = host::fs::open_regular(path, O_RDONLY, false, ec);
        if (!fd) return finish(false, ok);
        std::string text;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return finish(false, ok);
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            // Checked after each chunk, so a huge file ends the loop with at most one buffer,
            // 65536 bytes, held beyond the limit.
            if (text.size() > host::xml::kMaxDocumentBytes) return finish(false, ok);
        }
        return parse(std::string_view(text), ok);
    }
    HRESULT STDMETHODCALLTYPE loadXML(BSTR text, VARIANT_BOOL* ok) override {
        if (ok) *ok = VARIANT_FALSE;
        std::u16string_view t = text ? std::u16string_view(text, SysStringLen(text)) : std::u16string_view();
        return parse(t, ok);
    }
    HRESULT STDMETHODCALLTYPE get_documentElement(IXMLDOMNode** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        DocPtr d = current();
        if (!d) return S_FALSE;
        return make_object<ElementNode>(IID_IXMLDOMNode, reinterpret_cast<void**>(out), d, d->root());
    }

private:
    // A template because load passes bytes and loadXML UTF-16 units. Parsing fills a private
    // Document outside the lock and only a good one is published, so readers neither wait for a
    // long parse nor see a half-built tree.
    template <typename Text>
    HRESULT parse(Text text, VARIANT_BOOL* ok) {
        auto doc = std::make_shared<host::xml::Document>();
        bool good = doc->load(text);
        if (good) {
            std::lock_guard lock(mu_);
            doc_ = std::move(doc);
        }
        return finish(good, ok);
    }
    // Common end of load and loadXML. A failure drops the earlier document too, so later queries
    // answer as if nothing had been loaded. The result is then S_FALSE, not an error code; ok may
    // be null.
    HRESULT finish(bool good, VARIANT_BOOL* ok) {
        if (!good) {
            std::lock_guard lock(mu_);
            doc_.reset();
        }
        if (ok) *ok = good ? VARIANT_TRUE : VARIANT_FALSE;
        return good ? S_OK : S_FALSE;
    }
    DocPtr current() {
        std::lock_guard lock(mu_);
        return doc_;
    }

    std::mutex mu_;
    // Null until a parse succeeds, and again after one fails.
    DocPtr doc_;
};

}  // namespace

IXMLDOMDocument* new_xml_document() {
    // Stays null, and is returned so, if make_object stores no object.
    IXMLDOMDocument* doc = nullptr;
    make_object<XmlDocument>(IID_IXMLDOMDocument, reinterpret_cast<void**>(&doc));
    return doc;
}

}  // namespace host::com::detail
