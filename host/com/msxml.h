// The XML DOM the suite's helpers use, as built-in in-process classes (CoCreateInstance of
// any of the three DOM document class ids): loadXML and load, selectSingleNode on child
// paths with [@name="value"] steps, text, attributes. Read by host/xml: no DTD, no
// external entities, nothing fetched. These interfaces never leave the process; a
// document is read-only once loaded, and its nodes stay valid after it is loaded again.
#pragma once

#include "host/com/oleauto.h"
#include "host/com/unknown.h"

struct IXMLDOMNamedNodeMap;

struct IXMLDOMNode : IUnknown {
    static constexpr IID iid = host::win::make_guid("2933BF80-7B36-11D2-B20E-00C04F983E60");
    virtual HRESULT STDMETHODCALLTYPE get_nodeName(BSTR* name) = 0;
    // The text of the node and its descendants, in document order.
    virtual HRESULT STDMETHODCALLTYPE get_text(BSTR* text) = 0;
    // S_FALSE and null for a node without attributes (an attribute, the document).
    virtual HRESULT STDMETHODCALLTYPE get_attributes(IXMLDOMNamedNodeMap** attributes) = 0;
    // The first element the path names below this node (from a document: the first step
    // names the root element); S_FALSE and null when none; E_INVALIDARG for a path not of
    // the form "a/b[@n=\"v\"]/c".
    virtual HRESULT STDMETHODCALLTYPE selectSingleNode(BSTR query, IXMLDOMNode** result) = 0;

protected:
    ~IXMLDOMNode() = default;
};
inline constexpr IID IID_IXMLDOMNode = IXMLDOMNode::iid;

struct IXMLDOMNamedNodeMap : IUnknown {
    static constexpr IID iid = host::win::make_guid("2933BF83-7B36-11D2-B20E-00C04F983E60");
    // An attribute as a node whose text is its value; S_FALSE and null when absent.
    virtual HRESULT STDMETHODCALLTYPE getNamedItem(BSTR name, IXMLDOMNode** item) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_length(LONG* length) = 0;

protected:
    ~IXMLDOMNamedNodeMap() = default;
};
inline constexpr IID IID_IXMLDOMNamedNodeMap = IXMLDOMNamedNodeMap::iid;

struct IXMLDOMDocument : IXMLDOMNode {
    static constexpr IID iid = host::win::make_guid("2933BF81-7B36-11D2-B20E-00C04F983E60");
    // Loading is always synchronous; external resources are never resolved and a document
    // with a DTD is refused, so these flags are kept and change nothing.
    virtual HRESULT STDMETHODCALLTYPE put_async(VARIANT_BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_validateOnParse(VARIANT_BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_resolveExternals(VARIANT_BOOL value) = 0;
    // A file named by a VT_BSTR Windows path (a regular file, links not followed).
    // S_OK with VARIANT_TRUE when loaded; S_FALSE with VARIANT_FALSE when the text is not
    // a document we accept (the document is then empty).
    virtual HRESULT STDMETHODCALLTYPE load(VARIANT source, VARIANT_BOOL* ok) = 0;
    virtual HRESULT STDMETHODCALLTYPE loadXML(BSTR text, VARIANT_BOOL* ok) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_documentElement(IXMLDOMNode** root) = 0;

protected:
    ~IXMLDOMDocument() = default;
};
inline constexpr IID IID_IXMLDOMDocument = IXMLDOMDocument::iid;

// The document classes: version 3.0, 6.0 and the version-independent one.
inline constexpr CLSID CLSID_DOMDocument30 = host::win::make_guid("F6D90F11-9C73-11D3-B32E-00C04F990BB4");
inline constexpr CLSID CLSID_DOMDocument60 = host::win::make_guid("88D969C0-F192-11D4-A65F-0040963251E5");
inline constexpr CLSID CLSID_DOMDocument = host::win::make_guid("2933BF90-7B36-11D2-B20E-00C04F983E60");

namespace host::com::detail {
// A new empty document (reference count 1).
IXMLDOMDocument* new_xml_document();
}  // namespace host::com::detail
