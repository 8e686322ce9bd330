/*
 * Reads and writes an update agent's settings as XML, and tells what rights the current user has.
 * A read fetches the settings text from the agent, loads it into a DOM document kept by the
 * helper, selects a root node and copies child text into a caller's buffer. A write builds a small
 * XML document and hands it to an agent made either directly or through a chain of surrogate
 * objects, depending on the administrator check. The DOM wrapper is made on the first read and
 * reused until cleanup, and its document pointer is guarded by a mutex. The functions at the end
 * answer from these reads or from the process token.
 */
#include "vscan_module/update_helper.h"

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "host/platform/surrogate.h"
#include "host/process/token.h"
#include "host/text/utf.h"
#include "host/updmgr/update_agent.h"
#include "service/ComponentManager/com_utils.h"
#include "service/ComponentManager/errors.h"
#include "platform/core/trusted_com.h"
#include "service/ods_com/qvutil_library.h"
#include "vscan_module/log_levels.h"

namespace {

using namespace Orvik;
using host::com::Bstr;
using host::com::ComPtr;

constexpr HRESULT kInsufficientBuffer = static_cast<HRESULT>(0x8007007A);  // STRSAFE_E_INSUFFICIENT_BUFFER
// Goes into the reader's query, its node path and the package element the writers build, so all
// three must keep the same value for a written setting to be read back.
constexpr const char16_t* kPackageClass = u"default";
// The writers' fixed buffers, in characters with the terminator.
constexpr std::size_t kBufferChars = 260;
constexpr std::size_t kPluginBufferChars = 520;

// The multithreaded apartment for the caller's duration; left only when entered here.
struct MultithreadedApartment {
    // On a thread that already entered a single-threaded apartment this fails with
    // RPC_E_CHANGED_MODE, and the work goes on in that apartment.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ~MultithreadedApartment() {
        if (hr == S_OK) CoUninitialize();
    }
};

// The leading decimal integer of a text (0 when there is none), as the C library reads it.
DWORD leading_number(const char16_t* text) {
    // Skips blanks, takes one optional sign, then digits up to the first other character: " 42x"
    // gives 42 and "x42" gives 0. The text must be terminated.
    const char16_t* p = text;
    while (*p == u' ' || (*p >= u'\t' && *p <= u'\r')) ++p;
    const bool negative = *p == u'-';
    if (*p == u'-' || *p == u'+') ++p;
    long long value = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        // The clamp below keeps value at or under INT_MAX before each step, so this product cannot
        // overflow a long long.
        value = value * 10 + (*p - u'0');
        if (value > INT_MAX) {
            // The negative range is one larger: "2147483648" becomes 2147483647, while
            // "-2147483648" keeps its exact value.
            value = negative ? static_cast<long long>(INT_MAX) + 1 : INT_MAX;
            break;
        }
    }
    // A negative number wraps in the unsigned result: "-1" comes back as 4294967295.
    return static_cast<DWORD>(static_cast<std::int32_t>(negative ? -value : value));
}

// `text` when it fits a buffer of `chars` characters with its terminator.
bool fits(const std::u16string& text, std::size_t chars) { return text.size() < chars; }

// Inserts package_text as markup, unescaped, so callers must escape any free text inside it first.
std::u16string package_document(const std::u16string& package_text) {
    return u"<?xml version=\"1.0\"?><update-setting><package class=\"" + std::u16string(kPackageClass) + u"\">" +
           package_text + u"</package></update-setting>";
}

}  // namespace

// ---- XML utility ---------------------------------------------------------------------------

HRESULT CQvXMLutl::Create(CQvXMLutl** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    // Handed out only after Initialize succeeds; otherwise it is released here and the caller's
    // pointer stays null.
    auto* made = new CQvXMLutl();
    if (HRESULT hr = made->Initialize(); FAILED(hr)) {
        made->Release();
        return hr;
    }
    *out = made;
    return S_OK;
}

CQvXMLutl::~CQvXMLutl() {
    // The document goes before COM is left, since its Release needs the apartment still alive.
    ReleaseDocument();
    if (com_entered_) CoUninitialize();
}

HRESULT CQvXMLutl::Initialize() {
    const HRESULT entered = CoInitialize(nullptr);
    // Another apartment already: the document is made in it.
    if (FAILED(entered) && entered != RPC_E_CHANGED_MODE) return S_OK;
    // S_FALSE, for a thread already initialized the same way, also counts as entered and must be
    // balanced by CoUninitialize. RPC_E_CHANGED_MODE must not be, which is the case when the
    // reader has already put the thread in the multithreaded apartment.
    com_entered_ = SUCCEEDED(entered);
    ComPtr<IXMLDOMDocument> document;
    HRESULT hr = E_FAIL;
    // Takes the first of the three classes that can be created; when all fail, the last error is
    // returned.
    for (const CLSID& clsid : {CLSID_DOMDocument30, CLSID_DOMDocument60, CLSID_DOMDocument}) {
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument, document.put_void());
        if (SUCCEEDED(hr)) break;
    }
    if (FAILED(hr)) return hr;
    document->put_validateOnParse(VARIANT_TRUE);
    document->put_resolveExternals(VARIANT_FALSE);
    // Synchronous loading makes load and loadXML finish before they return, so the flag Load
    // checks describes the finished parse.
    document->put_async(VARIANT_FALSE);
    // SetDocument takes its own reference, so the local pointer may drop its one on return.
    SetDocument(document.get());
    return S_OK;
}

void CQvXMLutl::Uninitialize() { ReleaseDocument(); }

void CQvXMLutl::SetDocument(IXMLDOMDocument* document) {
    std::lock_guard lock(mutex_);
    if (document_) document_->Release();
    document_ = document;
    if (document_) document_->AddRef();
}

// The caller gets its own reference and must release it. With no document held the result is
// E_FAIL and a null pointer.
HRESULT CQvXMLutl::GetDocument(IXMLDOMDocument** document) {
    if (!document) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    *document = document_;
    if (!document_) return E_FAIL;
    // Counted while the lock is held, so that ReleaseDocument on another thread cannot free the
    // document between the read of the pointer and this call.
    document_->AddRef();
    return S_OK;
}

void CQvXMLutl::ReleaseDocument() {
    std::lock_guard lock(mutex_);
    if (document_) document_->Release();
    document_ = nullptr;
}

HRESULT CQvXMLutl::Save(const char16_t* path) { return path ? E_FAIL : static_cast<HRESULT>(87); }

// Parses either the file at a path or the text itself into the held document, replacing its
// earlier content. Null and empty input are refused before the document is touched.
HRESULT CQvXMLutl::Load(const char16_t* text, bool is_path) {
    if (!text || !*text) return E_INVALIDARG;
    ComPtr<IXMLDOMDocument> document;
    if (HRESULT hr = GetDocument(document.put()); FAILED(hr)) return hr;
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr b{std::u16string_view(text)};
    if (is_path) {
        host::com::Variant source;
        source.vt = VT_BSTR;
        // Detached so that the string has one owner: the variant holds it from here and b no
        // longer does.
        source.bstrVal = b.detach();
        document->load(source, &ok);
    } else {
        document->loadXML(b.get(), &ok);
    }
    // The outcome is taken from the parser's flag, not the call's HRESULT; it starts as
    // VARIANT_FALSE, so a call that never sets it counts as a failure.
    return ok == VARIANT_TRUE ? S_OK : E_FAIL;
}

namespace {

HRESULT select_from(IXMLDOMNode* from, const char16_t* path, CQvXMLNode** node) {
    if (!path || !node) return E_INVALIDARG;
    *node = nullptr;
    ComPtr<IXMLDOMNode> found;
    Bstr query{std::u16string_view(path)};
    // selectSingleNode answers S_FALSE, a success code, when nothing matches, so the null test is
    // what catches a missing node.
    if (FAILED(from->selectSingleNode(query.get(), found.put())) || !found) return E_FAIL;
    *node = new CQvXMLNode(found.get());
    return S_OK;
}

}  // namespace

HRESULT CQvXMLutl::SelectNode(const char16_t* path, CQvXMLNode** node) {
    if (!path || !node) return E_INVALIDARG;
    ComPtr<IXMLDOMDocument> document;
    if (HRESULT hr = GetDocument(document.put()); FAILED(hr)) return hr;
    return select_from(document.get(), path, node);
}

CQvXMLNode::CQvXMLNode(IXMLDOMNode* node) : node_(node) {
    // Balanced by the destructor, so the wrapper may outlive the pointer it was built from.
    node_->AddRef();
    // A node kind without attributes answers S_FALSE, hence the exact comparison with S_OK; the
    // destructor then has nothing to release.
    if (node_->get_attributes(&attributes_) != S_OK) attributes_ = nullptr;
}

CQvXMLNode::~CQvXMLNode() {
    if (attributes_) attributes_->Release();
    node_->Release();
}

// The path is relative to this node, unlike the document's SelectNode, which starts at the
// document.
HRESULT CQvXMLNode::SelectNode(const char16_t* path, CQvXMLNode** node) { return select_from(node_, path, node); }

// Copies the node's text with its terminator. The size is in bytes: on input the buffer's, on a
// too small or null buffer the size needed.
HRESULT CQvXMLNode::GetText(char16_t* buffer, DWORD* bytes) {
    if (!bytes) return E_INVALIDARG;
    Bstr text;
    if (HRESULT hr = node_->get_text(text.put()); FAILED(hr)) return hr;
    // Success without touching the buffer, so callers must empty it beforehand, as the readers
    // here do.
    if (!text.get()) return S_OK;
    const std::size_t length = text.length();
    // Strictly less leaves room for the terminator. With 520 bytes, 259 characters fit; 260 are
    // refused and the size becomes 522.
    if (buffer && length < *bytes / 2) {
        std::copy_n(text.get(), length, buffer);
        buffer[length] = u'\0';
        return S_OK;
    }
    *bytes = static_cast<DWORD>(length * 2 + 2);
    return kInsufficientBuffer;
}

HRESULT CQvXMLNode::GetChildText(const char16_t* path, char16_t* buffer, DWORD* bytes) {
    if (!path || !*path || !bytes) return E_INVALIDARG;
    CQvXMLNode* child = nullptr;
    if (HRESULT hr = SelectNode(path, &child); FAILED(hr)) return hr;
    const HRESULT hr = child->GetText(buffer, bytes);
    child->Release();
    return hr;
}

// ---- Update helper -------------------------------------------------------------------------

void SquidraUpdate_Helper::Cleanup() {
    // Clearing the flag along with the pointer lets the next read make a new wrapper instead of
    // using a released one.
    if (xml_) xml_->Release();
    xml_ = nullptr;
    xml_made_ = false;
}

// On success the caller owns a reference to both the agent and the root node. On failure both stay
// null, provided the pointers to them were valid.
HRESULT SquidraUpdate_Helper::_InitReaderObject(IQvUpdateAgent** agent, CQvXMLNode** root, bool whole_document) {
    MultithreadedApartment apartment;
    if (!root) {
        HALVO_LOG(kError, u"The passed in parameter ppXMLRoot is NULL");
        return E_INVALIDARG;
    }
    *root = nullptr;
    *agent = nullptr;
    if (!xml_made_) {
        if (HRESULT hr = CQvXMLutl::Create(&xml_); FAILED(hr)) return hr;
        xml_made_ = true;
    }
    auto made = halvo::com_utils::make_co_instance<IQvUpdateAgent>(host::updmgr::CLSID_QvUpdateAgent,
                                                                   CLSCTX_INPROC_SERVER, true);
    if (!made.object) {
        HALVO_LOG(kError, u"Failed to create update agent object. Error: %x", static_cast<ULONG>(made.error.value()));
        return static_cast<HRESULT>(made.error.value());
    }
    Bstr xml;
    Bstr package_class{std::u16string_view(kPackageClass)};
    // A null class asks for the settings as a whole, needed for inet-setting, which lies outside
    // the package element.
    HRESULT hr = made.object->GetSettings(whole_document ? nullptr : package_class.get(), xml.put());
    if (FAILED(hr)) {
        HALVO_LOG(kError, u"Failed to get update settings XML. Error: %x", static_cast<ULONG>(hr));
        return hr;
    }
    // An empty answer is turned into an error here, before the parser sees it.
    hr = xml.length() ? xml_->Load(std::u16string(xml.view()).c_str(), false) : E_INVALIDARG;
    if (FAILED(hr)) {
        HALVO_LOG(kError, u"Failed to load settings XML. Error: %x", static_cast<ULONG>(hr));
        return hr;
    }
    // For a package read this gives update-setting/package[@class="default"], so child names such
    // as autochk are then looked up directly under that element.
    const std::u16string path = whole_document ? std::u16string(u"update-setting")
                                               : u"update-setting/package[@class=\"" + std::u16string(kPackageClass) +
                                                     u"\"]";
    hr = xml_->SelectNode(path.c_str(), root);
    if (FAILED(hr)) {
        HALVO_LOG(kError, u"Failed to get update settings node. Error: %x", static_cast<ULONG>(hr));
        return hr;
    }
    // The caller's reference, which keeps the agent alive once the local holder is gone.
    made.object->AddRef();
    *agent = made.object.get();
    return S_OK;
}

// Fills all four pointers on the surrogate route, but just the agent for an administrator, so
// callers must pass the others in as null and accept that they stay so.
HRESULT SquidraUpdate_Helper::_InitWriterObject(IQvClassFactory** factory, IQvSurrogateHelper** helper,
                                                IQvSurrogate** surrogate, IQvUpdateAgent** agent) {
    MultithreadedApartment apartment;
    // Always the verified creation: in process for a full administrator, else inside the
    // platform's surrogate host.
    if (IsAdmin()) {
        HRESULT hr = Kapicore::CreateInstance2(host::updmgr::CLSID_QvUpdateAgent, nullptr, CLSCTX_ALL,
                                               IQvUpdateAgent::iid, reinterpret_cast<void**>(agent), true);
        if (FAILED(hr)) HALVO_LOG(kError, u"Failed to create update agent object without surrogate error %x",
                                  static_cast<ULONG>(hr));
        return hr;
    }
    HRESULT hr = Kapicore::CreateInstance2(CLSID_QvSurrogateHost, nullptr, CLSCTX_ALL, IID_IQvSurrogateHelper,
                                           reinterpret_cast<void**>(helper), true);
    if (FAILED(hr)) {
        HALVO_LOG(kError, u"Failed to create surrogate helper to set update type with error %x", static_cast<ULONG>(hr));
        return hr;
    }
    // The next three steps each depend on the one before: the helper gives a factory, the factory
    // a surrogate, the surrogate the agent. A success code with a null pointer is turned into
    // E_FAIL, so the next step never calls through null.
    hr = (*helper)->CreateObject(static_cast<DWORD>(::getpid()), factory);
    if (FAILED(hr) || !*factory) {
        HALVO_LOG(kError, u"Failed to load surrogate error %x", static_cast<ULONG>(hr));
        return FAILED(hr) ? hr : E_FAIL;
    }
    hr = (*factory)->CreateInstance(IQvSurrogate::iid, reinterpret_cast<void**>(surrogate));
    if (FAILED(hr) || !*surrogate) {
        HALVO_LOG(kError, u"Failed to create surrogate object error %x", static_cast<ULONG>(hr));
        return FAILED(hr) ? hr : E_FAIL;
    }
    hr = (*surrogate)->CreateObject(host::updmgr::CLSID_QvUpdateAgent, IQvUpdateAgent::iid,
                                    reinterpret_cast<void**>(agent));
    if (FAILED(hr) || !*agent) {
        HALVO_LOG(kError, u"Failed to create update agent object through surrogate error %x", static_cast<ULONG>(hr));
        return FAILED(hr) ? hr : E_FAIL;
    }
    return S_OK;
}

HRESULT SquidraUpdate_Helper::write(const char16_t* package_class, const std::u16string& xml,
                                    const char16_t* failure) {
    // Released in the reverse order: the agent first, the factory last.
    ComPtr<IQvClassFactory> factory;
    ComPtr<IQvSurrogateHelper> helper;
    ComPtr<IQvSurrogate> surrogate;
    ComPtr<IQvUpdateAgent> agent;
    if (FAILED(_InitWriterObject(factory.put(), helper.put(), surrogate.put(), agent.put()))) return S_OK;
    // A null class gives an empty Bstr, for settings that belong to no package, such as the proxy.
    Bstr cls = package_class ? Bstr(std::u16string_view(package_class)) : Bstr();
    // The temporary Bstr lives until the end of this full statement, so its pointer is valid for
    // the whole call.
    const HRESULT hr = agent->SetSettings(cls.get(), Bstr(xml).get());
    if (FAILED(hr)) HALVO_LOG(kError, failure, static_cast<ULONG>(hr));
    return hr;
}

// Writes to value only when the read succeeds, which lets the callers store their default there
// first.
HRESULT SquidraUpdate_Helper::readPackageNumber(const char16_t* child, const char16_t* failure, DWORD* value) {
    ComPtr<IQvUpdateAgent> agent;
    CQvXMLNode* root = nullptr;
    if (FAILED(_InitReaderObject(agent.put(), &root, false))) return E_FAIL;
    // Zeroed because GetText may succeed without writing; an element without text then reads as 0.
    char16_t text[260] = {};
    DWORD bytes = sizeof text;
    const HRESULT hr = root->GetChildText(child, text, &bytes);
    if (FAILED(hr)) HALVO_LOG(kError, failure, static_cast<ULONG>(hr));
    else *value = leading_number(text);
    root->Release();
    return hr;
}

// The 3 set beforehand survives a failed read, so is_auto_check_update_on answers true in that
// case as well.
HRESULT SquidraUpdate_Helper::GetAutoUpdateType(DWORD* type) {
    if (!type) return E_INVALIDARG;
    *type = 3;
    return readPackageNumber(u"autochk", u"Failed to get update type text. Error: %x", type);
}

HRESULT SquidraUpdate_Helper::GetLastUpdateChecked(DWORD* value) {
    if (!value) return E_INVALIDARG;
    *value = 0;
    return readPackageNumber(u"lastconnect", u"Failed to get last connect time. Error: %x", value);
}

// Finds inet-setting in the whole document and lends it to the callback, which must not release it
// or keep it afterwards. The callback's result is returned unchanged.
HRESULT SquidraUpdate_Helper::readInetSetting(const std::function<HRESULT(CQvXMLNode&)>& read) {
    ComPtr<IQvUpdateAgent> agent;
    CQvXMLNode* root = nullptr;
    if (FAILED(_InitReaderObject(agent.put(), &root, true))) return E_FAIL;
    CQvXMLNode* inet = nullptr;
    HRESULT hr = root->SelectNode(u"inet-setting", &inet);
    if (FAILED(hr)) {
        HALVO_LOG(kError, u"Failed to get inet-setting node. Error: %x", static_cast<ULONG>(hr));
    } else {
        hr = read(*inet);
        inet->Release();
    }
    root->Release();
    return hr;
}

HRESULT SquidraUpdate_Helper::GetUseWininet(DWORD* flag) {
    if (!flag) return E_INVALIDARG;
    *flag = 0;
    return readInetSetting([&](CQvXMLNode& inet) {
        char16_t text[260] = {};
        DWORD bytes = sizeof text;
        const HRESULT hr = inet.GetChildText(u"usewininet", text, &bytes);
        if (FAILED(hr)) HALVO_LOG(kError, u"Failed to get usewininet flag. Error: %x", static_cast<ULONG>(hr));
        else *flag = leading_number(text);
        return hr;
    });
}

HRESULT SquidraUpdate_Helper::GetProxyInfo(char16_t* servers, DWORD servers_bytes, char16_t* auto_config,
                                           DWORD auto_config_bytes, char16_t* bypass, DWORD bypass_bytes) {
    if (!servers || !auto_config || !bypass || !servers_bytes || !auto_config_bytes || !bypass_bytes)
        return E_INVALIDARG;
    // Emptied before anything can fail, so once the arguments are accepted each buffer holds a
    // terminated string whatever the result.
    servers[0] = auto_config[0] = bypass[0] = u'\0';
    return readInetSetting([&](CQvXMLNode& inet) {
        const struct {
            const char16_t* path;
            char16_t* buffer;
            DWORD* bytes;
            const char16_t* failure;
        } reads[] = {
            {u"proxy/proxyserverlist", servers, &servers_bytes, u"Failed to get proxyserverlist. Error: %x"},
            {u"proxy/autoconfigurl", auto_config, &auto_config_bytes, u"Failed to get autoconfigurl. Error: %x"},
            {u"proxy/proxybypasslist", bypass, &bypass_bytes, u"Failed to get proxybypasslist. Error: %x"},
        };
        // Stops at the first failure: if autoconfigurl cannot be read, the server list is already
        // filled and the bypass list stays empty.
        for (const auto& r : reads) {
            if (const HRESULT hr = inet.GetChildText(r.path, r.buffer, r.bytes); FAILED(hr)) {
                HALVO_LOG(kError, r.failure, static_cast<ULONG>(hr));
                return hr;
            }
        }
        return S_OK;
    });
}

HRESULT SquidraUpdate_Helper::SetAutoUpdateType(DWORD type) {
    // Written as a signed number, which leading_number reverses: 4294967295 is stored as "-1" and
    // read back as 4294967295.
    const std::u16string package =
        u"<autochk>" + host::text::to_utf16(std::to_string(static_cast<std::int32_t>(type))) + u"</autochk>";
    return write(kPackageClass, package_document(package), u"Failed to set update type error %x");
}

HRESULT SquidraUpdate_Helper::SetPersonalizationPlugin(const char16_t* path) {
    if (!path || !*path) {
        HALVO_LOG(kError, u"Passed in plugin path is NULL or empty");
        return S_OK;
    }
    const std::u16string package =
        u"<personalization_plugin>" + halvo::detail::xml_escaped(path) + u"</personalization_plugin>";
    // The document check is the tighter one. The plugin tags take 49 characters and the wrapper
    // 89, so an escaped path of 381 characters gives 519 and passes, while 382 gives 520 and is
    // refused. Escaping counts: an ampersand in the path uses five.
    const std::u16string document = package_document(package);
    // Both texts lived in fixed buffers: a path that would not fit is refused, never cut.
    if (!fits(package, kPluginBufferChars) || !fits(document, kPluginBufferChars)) {
        HALVO_LOG(kError, u"Failed to set personalization plugin path error %x", static_cast<ULONG>(kInsufficientBuffer));
        return kInsufficientBuffer;
    }
    return write(kPackageClass, document, u"Failed to set personalization plugin path error %x");
}

HRESULT SquidraUpdate_Helper::SetProxyInfo(const char16_t* servers, const char16_t* auto_config,
                                           const char16_t* bypass) {
    // A null argument becomes an empty element, so each call writes all three values and none can
    // be left out.
    auto text = [](const char16_t* t) { return halvo::detail::xml_escaped(t ? t : u""); };
    const std::u16string document =
        u"<?xml version=\"1.0\"?><update-setting><inet-setting><proxy><proxyserverlist>" + text(servers) +
        u"</proxyserverlist><autoconfigurl>" + text(auto_config) + u"</autoconfigurl><proxybypasslist>" +
        text(bypass) + u"</proxybypasslist></proxy></inet-setting></update-setting>";
    return write(nullptr, document, u"Failed to set proxy info error %x");
}

// ---- Users ---------------------------------------------------------------------------------

int IsAdmin() {
    // When the library cannot be initialized the answer is 0, which sends _InitWriterObject down
    // the surrogate route.
    QvUtilLibrary library;
    if (library.Initialize() != 0) {
        HALVO_LOG(kError, u"oUtil.Initialize failed");
        return 0;
    }
    return halvo::detail::is_admin_answer(library.QvIsNTAdmin());
}

namespace halvo {

namespace detail {

// Nonzero means a full administrator. The protected flag is logged but does not change the answer,
// and a null function counts as 0.
int is_admin_answer(QvIsNTAdminFn is_nt_admin) {
    BOOL protected_admin = FALSE;
    const int full = is_nt_admin ? is_nt_admin(&protected_admin) : 0;
    HALVO_LOG(kNormal, u"Full admin:%d, protected admin:%d", full, static_cast<int>(protected_admin));
    return full;
}

std::u16string xml_escaped(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    // Each input character is looked at once and the output is never rescanned, so the ampersand
    // of an inserted entity is not escaped again: a&b becomes a&amp;b.
    for (char16_t c : text) {
        switch (c) {
            case u'&': out += u"&amp;"; break;
            case u'<': out += u"&lt;"; break;
            case u'>': out += u"&gt;"; break;
            case u'"': out += u"&quot;"; break;
            case u'\'': out += u"&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace detail

bool is_auto_check_update_on() {
    DWORD type = 0;
    HRESULT hr = E_FAIL;
    {
        SquidraUpdate_Helper helper;
        hr = helper.GetAutoUpdateType(&type);
    }
    HALVO_LOG(kInformation, u"Squidra update helper auto update check: hr = 0x%lx, value = %lu", static_cast<ULONG>(hr),
              static_cast<ULONG>(type));
    return type == 3;
}

result<user_type> get_user_type() {
    // Reads the thread's last error when called, so it must run right after the failing call,
    // before another API call can overwrite it.
    auto failed = [](const char16_t* text) {
        return make_error_result<user_type>(KOL_REPORT(make_windows_error_code(GetLastError()), text));
    };
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return failed(u"::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)");
    // Closes the token on every return below. The returned error is built before this destructor
    // runs, so CloseHandle cannot disturb the code it reports.
    struct Close {
        HANDLE h;
        ~Close() { CloseHandle(h); }
    } close{token};
    DWORD size = 0;
    // A first call without a buffer just asks for the size; it is expected to fail with
    // ERROR_INSUFFICIENT_BUFFER, and any other error is real.
    if (!GetTokenInformation(token, TokenGroups, nullptr, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return failed(u"GetTokenInformation failed");
    // 64-bit elements give the alignment TOKEN_GROUPS needs for its pointers. The extra one covers
    // the remainder of the division: 100 bytes give 13 elements, or 104 bytes.
    std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
    auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
    if (!GetTokenInformation(token, TokenGroups, groups, size, &size))
        return failed(u"::GetTokenInformation(token, TokenGroups, group_info, size, &size)");
    PSID admins = nullptr;
    if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                  0, 0, 0, 0, &admins))
        return failed(u"::AllocateAndInitializeSid( &auth , 2 , SECURITY_BUILTIN_DOMAIN_RID , DOMAIN_ALIAS_RID_ADMINS , "
                      u"0 , 0 , 0 , 0 , 0 , 0 , &sid)");
    // Stays standard when the administrators group is not in the token at all.
    user_type type = user_type::standard;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        if (!EqualSid(groups->Groups[i].Sid, admins)) continue;
        // The group can be listed without being enabled, as in the limited token User Account
        // Control gives an administrator; that case is the filtered one.
        type = (groups->Groups[i].Attributes & SE_GROUP_ENABLED) ? user_type::administrator
                                                                 : user_type::filtered_administrator;
        // Leaves the loop rather than the function, so that the allocated SID is still freed
        // below.
        break;
    }
    FreeSid(admins);
    return make_success_result(type);
}

}  // namespace halvo
