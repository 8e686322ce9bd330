/*
 * Checks the XML reader and writer at two levels. The HostXml tests call host::xml directly: what
 * a document reads as, which documents are refused and why, how paths select, and whether written
 * text reads back the same. The ComXml tests drive the same kind of loading and selecting through
 * the IXMLDOMDocument objects, where outcomes arrive as HRESULTs. Those need COM initialised
 * around each test, which their fixture does.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "host/com/com.h"
#include "host/com/msxml.h"
#include "host/xml/xml.h"
#include "testing/testing.h"

namespace {

TEST(HostXml, ReadsReferencesCdataTextAndAttributes) {
    host::xml::Document doc;
    // The declaration names ISO-8859-1 while the literal holds UTF-8 bytes. The é expected below
    // shows that the declaration is ignored; if it were obeyed, the two bytes would come back as
    // two characters.
    ASSERT_TRUE(doc.load(std::string_view("<?xml version='1.0' encoding='ISO-8859-1'?><!DOCTYPE r>"
                                          "<r k=\"a&amp;b&#x41;&#66;\"><!-- c --><v>x &lt; y</v>t<?pi x?>"
                                          "<v><![CDATA[<raw>]]><w>é</w></v></r>")))
        << doc.error();
    auto root = doc.root();
    EXPECT_EQ(root.name(), "r");
    // Covers a named reference, a hexadecimal one (0x41 is A) and a decimal one (66 is B).
    EXPECT_EQ(*root.attribute("k"), "a&bAB");
    // Attribute names are case-sensitive.
    EXPECT_FALSE(root.attribute("K"));
    // Only the two v elements count; the comment, the text and the processing instruction are not
    // children.
    ASSERT_EQ(root.children().size(), 2u);
    EXPECT_EQ(root.own_text(), "t");
    // text() joins the whole subtree in document order: "x < y" from the first v, the root's own
    // "t", "<raw>" from the CDATA section and "é" from w. own_text() above stops at the root's
    // direct text.
    EXPECT_EQ(root.text(), "x < yt<raw>é");
    EXPECT_EQ(root.children()[1].own_text(), "<raw>");

    // UTF-16 text, whatever its declaration says.
    auto wide = host::xml::parse(std::u16string_view(u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?><a b='\u00e9'/>"));
    // The byte-order mark at the front must not count as text before the root element.
    ASSERT_TRUE(wide.ok) << wide.error;
    EXPECT_EQ(*wide.root.attribute("b"), "é");
}

TEST(HostXml, RefusesWhatItDoesNotReadWithAReason) {
    // 70 levels have to stay above the default depth limit, or the two deep cases stop testing it.
    // The unclosed form must still report depth, because that error comes first; the closed form
    // shows that depth alone is enough for a refusal.
    std::string deep;
    for (int i = 0; i < 70; ++i) deep += "<a>";
    std::string closed_deep = deep + std::string("x");
    for (int i = 0; i < 70; ++i) closed_deep += "</a>";
    struct Case {
        // reason is a fragment looked up inside the full message, so rewording a message in the
        // reader can break a case here.
        std::string doc;
        const char* reason;
    } cases[] = {
        {"", "expected the root element"},
        {"<!-- only -->", "expected the root element"},
        {"<a>", "unterminated"},
        {"<a></b>", "does not close"},
        {"<a/><b/>", "after the root element"},
        {"<a k='1' k='2'/>", "attribute given twice"},
        {"<a>&bogus;</a>", "unknown entity"},
        {"<a>&#xD800;</a>", "out of range"},
        {"<a>\xff\xfe</a>", "not UTF-8"},
        {"<!DOCTYPE a [<!ENTITY e 'boom'>]><a>&e;</a>", "internal subset"},
        {"<!DOCTYPE a [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><a>&x;</a>", "internal subset"},
        {"<!DOCTYPE a SYSTEM 'file:///etc/passwd'><a/>", "external DTD"},
        {"<!DOCTYPE a PUBLIC 'p' 'http://127.0.0.1/x.dtd'><a/>", "external DTD"},
        {deep, "nested too deeply"},
        {closed_deep, "nested too deeply"},
    };
    for (const auto& c : cases) {
        host::xml::Document doc;
        EXPECT_FALSE(doc.load(std::string_view(c.doc))) << c.reason;
        // A refusal must leave no partial document behind, and its offset must lie within the
        // input.
        EXPECT_FALSE(doc.loaded());
        EXPECT_NE(doc.error().find(c.reason), std::string::npos) << "wanted '" << c.reason << "', got '" << doc.error() << "'";
        EXPECT_LE(doc.error_offset(), c.doc.size());
    }
    // The limits are the caller's.
    host::xml::Document doc;
    // The root counts as level 1, so b sits at level 2: a limit of 1 refuses the document and a
    // limit of 2 accepts it.
    EXPECT_FALSE(doc.load(std::string_view("<a><b/></a>"), host::xml::Limits{.max_depth = 1}));
    EXPECT_TRUE(doc.load(std::string_view("<a><b/></a>"), host::xml::Limits{.max_depth = 2}));
    // The document is 11 bytes long, one more than this limit.
    EXPECT_FALSE(doc.load(std::string_view("<a><b/></a>"), host::xml::Limits{.max_bytes = 10}));
    EXPECT_NE(doc.error().find("larger than"), std::string::npos);
    // A failed load leaves nothing of the one before.
    EXPECT_FALSE(doc.loaded());
}

TEST(HostXml, SelectsChildPathsWithAttributeSteps) {
    host::xml::Document doc;
    // The repeated package and x elements are deliberate: the first package is not the default
    // one, and the first x/y has no z, so a search that stops at the first partial match fails.
    ASSERT_TRUE(doc.load(std::string_view(
        "<update-setting><package class='other'><autochk>1</autochk></package>"
        "<package class=\"default\"><autochk>3</autochk></package><x><y>no</y></x><x><y><z>deep</z></y></x>"
        "</update-setting>")));
    struct Case {
        const char* path;
        const char* text;  // null: nothing found
    } cases[] = {
        {"update-setting/package[@class=\"default\"]/autochk", "3"},
        {"update-setting/package[@class='other']/autochk", "1"},
        {"update-setting/package/autochk", "1"},
        {"update-setting/x/y/z", "deep"},  // the first match in document order, past a dead end
        {"update-setting/*/autochk", "1"},
        {"update-setting/package[@class=\"none\"]", nullptr},
        {"package", nullptr},  // from the document the first step is the root
        {"update-setting/package[@class=\"default\"", nullptr},
        {"update-setting//autochk", nullptr},
        {"update-setting/", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        // A malformed path and a path without a match both give an empty node; select alone does
        // not tell them apart.
        auto n = doc.select(c.path);
        if (c.text) {
            ASSERT_TRUE(n) << c.path;
            EXPECT_EQ(n.text(), c.text) << c.path;
        } else {
            EXPECT_FALSE(n) << c.path;
        }
    }
    // From a node the first step names a child, so the root's own name is left out, unlike in
    // Document::select.
    EXPECT_EQ(doc.root().select("package[@class='default']/autochk").text(), "3");
    // A predicate needs a name or * before it.
    EXPECT_FALSE(host::xml::is_path("a/[@b='c']"));
    EXPECT_TRUE(host::xml::is_path("a/b[@c='d']/e"));
}

// Pairs CoInitializeEx with CoUninitialize around each test. The COM pointers are locals of the
// test bodies, so they are gone before TearDown runs.
class ComXml : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { CoUninitialize(); }
};

// Selects one node below from and reads its text. When the selection does not return S_OK, that
// code is passed on and out keeps its earlier value, so check the result before the text.
HRESULT select_text(IXMLDOMNode* from, const char16_t* path, std::u16string& out) {
    host::com::ComPtr<IXMLDOMNode> node;
    HRESULT hr = from->selectSingleNode(host::com::Bstr(std::u16string_view(path)).get(), node.put());
    // S_FALSE, meaning no match, is a success code, so a FAILED test would let it through to a
    // node that was not found.
    if (hr != S_OK) return hr;
    host::com::Bstr text;
    hr = node->get_text(text.put());
    out = std::u16string(text.view());
    return hr;
}

TEST_F(ComXml, TheThreeDocumentClassesLoadAndSelect) {
    // The same steps run for each class, so a difference between them shows up as a failure in one
    // round.
    for (const CLSID& clsid : {CLSID_DOMDocument30, CLSID_DOMDocument60, CLSID_DOMDocument}) {
        host::com::ComPtr<IXMLDOMDocument> doc;
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument, reinterpret_cast<void**>(doc.put())),
                  S_OK);
        EXPECT_EQ(doc->put_validateOnParse(VARIANT_TRUE), S_OK);
        EXPECT_EQ(doc->put_resolveExternals(VARIANT_FALSE), S_OK);
        EXPECT_EQ(doc->put_async(VARIANT_FALSE), S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        host::com::Bstr text(std::u16string_view(
            u"<?xml version=\"1.0\"?><update-setting><package class=\"default\"><autochk>3abc</autochk>"
            u"</package></update-setting>"));
        ASSERT_EQ(doc->loadXML(text.get(), &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);

        host::com::ComPtr<IXMLDOMNode> package;
        ASSERT_EQ(doc->selectSingleNode(host::com::Bstr(std::u16string_view(u"update-setting/package[@class=\"default\"]")).get(),
                                        package.put()),
                  S_OK);
        std::u16string value;
        // The path is relative to the package node, not to the document.
        EXPECT_EQ(select_text(package.get(), u"autochk", value), S_OK);
        EXPECT_EQ(value, u"3abc");
        // No match gives S_FALSE, while the malformed path on the next line gives E_INVALIDARG.
        EXPECT_EQ(select_text(package.get(), u"lastconnect", value), S_FALSE);
        EXPECT_EQ(select_text(package.get(), u"a[b", value), E_INVALIDARG);

        host::com::ComPtr<IXMLDOMNamedNodeMap> attributes;
        ASSERT_EQ(package->get_attributes(attributes.put()), S_OK);
        host::com::ComPtr<IXMLDOMNode> cls;
        ASSERT_EQ(attributes->getNamedItem(host::com::Bstr(std::u16string_view(u"class")).get(), cls.put()), S_OK);
        host::com::Bstr cls_text;
        ASSERT_EQ(cls->get_text(cls_text.put()), S_OK);
        EXPECT_EQ(cls_text.view(), u"default");

        // A refused document empties the object; nodes taken before stay readable.
        host::com::Bstr bad(std::u16string_view(u"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>"));
        // A refused document is reported as S_FALSE with ok false, not as a failing HRESULT.
        EXPECT_EQ(doc->loadXML(bad.get(), &ok), S_FALSE);
        EXPECT_EQ(ok, VARIANT_FALSE);
        EXPECT_EQ(select_text(doc.get(), u"update-setting/package/autochk", value), S_FALSE);
        EXPECT_EQ(select_text(package.get(), u"autochk", value), S_OK);
        EXPECT_EQ(value, u"3abc");
    }
}

TEST_F(ComXml, LoadsAFileByItsWindowsPathButNotThroughALink) {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir;
    const std::string file = (dir.path() / "settings.xml").string();
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before it is loaded.
    std::ofstream(file) << "<a><b>file</b></a>";
    // The link leads to the very file that loads successfully, so its refusal below can only be
    // due to the link.
    ASSERT_EQ(::symlink(file.c_str(), (dir.path() / "link.xml").c_str()), 0);

    host::com::ComPtr<IXMLDOMDocument> doc;
    ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                               reinterpret_cast<void**>(doc.put())),
              S_OK);
    // Turns a Linux path into a Windows one on drive C: /tmp/a.xml becomes C:\tmp\a.xml. Each byte
    // becomes one UTF-16 unit, which is right for ASCII paths only.
    auto load = [&](const std::string& linux_path) {
        std::u16string win = u"C:";
        for (char c : linux_path) win += c == '/' ? u'\\' : static_cast<char16_t>(c);
        VARIANT v{};
        v.vt = VT_BSTR;
        host::com::Bstr path{std::u16string_view(win)};
        // The variant borrows the string from path, so path must outlive the call and the variant
        // must not be cleared.
        v.bstrVal = path.get();
        VARIANT_BOOL ok = VARIANT_FALSE;
        HRESULT hr = doc->load(v, &ok);
        // The HRESULT and the output flag have to agree in each load, whether it succeeds or not.
        EXPECT_EQ(hr == S_OK, ok == VARIANT_TRUE);
        return hr;
    };
    ASSERT_EQ(load(file), S_OK);
    std::u16string value;
    EXPECT_EQ(select_text(doc.get(), u"a/b", value), S_OK);
    EXPECT_EQ(value, u"file");
    EXPECT_EQ(load((dir.path() / "link.xml").string()), S_FALSE);
    EXPECT_EQ(load((dir.path() / "missing.xml").string()), S_FALSE);
}

}  // namespace

namespace {

TEST(HostXml, WritesWhatItReadsWithTextsEscaped) {
    // The fields are name, attributes, children and text, in that order.
    host::xml::Element root{"update-setting", {}, {}, ""};
    root.children.push_back({"package", {{"class", "a\"b'<&>"}}, {{"autochk", {}, {}, "3"}, {"empty", {}, {}, ""}}, ""});
    // Text that looks like markup, including a closing tag for its own element, must come back as
    // plain text.
    root.children.push_back({"proxy", {}, {}, "</proxy><evil attr=\"x\">&amp;"});
    const std::string text = host::xml::serialize(root);
    EXPECT_EQ(text.find("<evil"), std::string::npos) << text;
    auto back = host::xml::parse(text);
    ASSERT_TRUE(back.ok) << back.error << "\n" << text;
    EXPECT_EQ(*back.root.children[0].attribute("class"), "a\"b'<&>");
    EXPECT_EQ(back.root.children[0].child("autochk")->text, "3");
    // An element without content is written as an empty tag and must still be there after reading.
    ASSERT_TRUE(back.root.children[0].child("empty"));
    EXPECT_EQ(back.root.children[1].text, "</proxy><evil attr=\"x\">&amp;");
    // Writing the parsed tree again must give the same bytes, so nothing is escaped twice or lost.
    EXPECT_EQ(host::xml::serialize(back.root), text);
}

}  // namespace
