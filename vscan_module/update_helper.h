// The module's pieces around updates and users: whether the update manager checks for
// updates by itself, its settings read and written through its update agent (XML text),
// whether this process runs as a full administrator, and the kind of user its token names.
//
// The agent is always made through the verified creation: in process for a full
// administrator, else inside the platform's surrogate host (halvo-platformd), which serves
// the product's administrators. Writers escape every text they put into the XML and
// refuse what does not fit the fixed buffers of their documents.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "host/com/msxml.h"
#include "host/qvutil/qvutil.h"
#include "service/Utils/result.h"

struct IQvUpdateAgent;
struct IQvSurrogateHelper;
struct IQvSurrogate;
struct IQvClassFactory;

class CQvXMLNode;

// A reference count that starts at 1; the object deletes itself at 0.
class CQvXMLBase2 {
public:
    ULONG AddRef() { return ++refs_; }
    ULONG Release() {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    CQvXMLBase2() = default;
    virtual ~CQvXMLBase2() = default;

private:
    std::atomic<ULONG> refs_{1};
};

// An XML DOM document of the platform's built-in classes, guarded by its own lock.
class CQvXMLutl : public CQvXMLBase2 {
public:
    // A new utility with its document (reference count 1), or the failure of Initialize.
    static HRESULT Create(CQvXMLutl** out);

    // The text itself, or (is_path) a file it names.
    virtual HRESULT Load(const char16_t* text, bool is_path);
    virtual HRESULT Save(const char16_t* path);
    virtual HRESULT Initialize();
    virtual void Uninitialize();
    virtual void SetDocument(IXMLDOMDocument* document);
    virtual HRESULT GetDocument(IXMLDOMDocument** document);
    virtual void ReleaseDocument();
    HRESULT SelectNode(const char16_t* path, CQvXMLNode** node);

protected:
    ~CQvXMLutl() override;

private:
    std::mutex mutex_;
    IXMLDOMDocument* document_ = nullptr;
    bool com_entered_ = false;
};

class CQvXMLNode : public CQvXMLBase2 {
public:
    explicit CQvXMLNode(IXMLDOMNode* node);
    // The text of the node and its descendants into `buffer` of `*bytes` bytes:
    // STRSAFE_E_INSUFFICIENT_BUFFER (and the size needed) when it does not fit.
    HRESULT GetText(char16_t* buffer, DWORD* bytes);
    HRESULT SelectNode(const char16_t* path, CQvXMLNode** node);
    HRESULT GetChildText(const char16_t* path, char16_t* buffer, DWORD* bytes);

protected:
    ~CQvXMLNode() override;

private:
    IXMLDOMNode* node_ = nullptr;
    IXMLDOMNamedNodeMap* attributes_ = nullptr;
};

// The update manager's settings through its agent. Made for one question and dropped.
class SquidraUpdate_Helper {
public:
    SquidraUpdate_Helper() = default;
    ~SquidraUpdate_Helper() { Cleanup(); }
    SquidraUpdate_Helper(const SquidraUpdate_Helper&) = delete;
    SquidraUpdate_Helper& operator=(const SquidraUpdate_Helper&) = delete;

    // 3 (automatic checking on) unless the setting says otherwise.
    HRESULT GetAutoUpdateType(DWORD* type);
    HRESULT SetAutoUpdateType(DWORD type);
    HRESULT GetLastUpdateChecked(DWORD* value);
    HRESULT GetUseWininet(DWORD* flag);
    // Sizes in bytes.
    HRESULT GetProxyInfo(char16_t* servers, DWORD servers_bytes, char16_t* auto_config, DWORD auto_config_bytes,
                         char16_t* bypass, DWORD bypass_bytes);
    HRESULT SetProxyInfo(const char16_t* servers, const char16_t* auto_config, const char16_t* bypass);
    HRESULT SetPersonalizationPlugin(const char16_t* path);

    void Cleanup();

private:
    HRESULT _InitReaderObject(IQvUpdateAgent** agent, CQvXMLNode** root, bool whole_document);
    static HRESULT _InitWriterObject(IQvClassFactory** factory, IQvSurrogateHelper** helper, IQvSurrogate** surrogate,
                                     IQvUpdateAgent** agent);
    // A package child's leading number into `value` (left as it is on failure).
    HRESULT readPackageNumber(const char16_t* child, const char16_t* failure, DWORD* value);
    // The whole document's "inet-setting" element, handed to `read`.
    HRESULT readInetSetting(const std::function<HRESULT(CQvXMLNode&)>& read);
    // Reaches the agent and hands it the document.
    static HRESULT write(const char16_t* package_class, const std::u16string& xml, const char16_t* failure);

    CQvXMLutl* xml_ = nullptr;
    bool xml_made_ = false;
};

// Nonzero when this process runs as a full administrator (root), through the suite's
// utility library.
int IsAdmin();

namespace halvo {

namespace detail {
// IsAdmin's answer from the library's export, which may be missing: a library without it
// tells nothing, so the caller is no administrator.
int is_admin_answer(QvIsNTAdminFn is_nt_admin);
// `text` with &, <, >, " and ' as XML references.
std::u16string xml_escaped(std::u16string_view text);
}  // namespace detail

bool is_auto_check_update_on();

enum class user_type : std::int32_t { standard = 0, administrator = 1, filtered_administrator = 2 };
// The Administrators group in the process token: absent, enabled (root) or present for
// deny only (another "halvo-admin" member).
result<user_type> get_user_type();

}  // namespace halvo
