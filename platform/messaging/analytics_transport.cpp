/*
 * Collects the named text dimensions of one event and delivers them as JSON to a COM telemetry
 * object. CEvent filters what callers add and CTracker stores it; CTracker::Send stamps the time,
 * then takes a short-lived CSDKConnector through Connect, Send and Disconnect. The connector picks
 * the first transport in a process-wide list whose Connect succeeds, and adds the caller and
 * transport names before passing the map on. A mutex guards the list, while an event's own map has
 * no lock.
 */
#include "platform/messaging/analytics_transport.h"

#include <chrono>
#include <ctime>
#include <mutex>

#include "host/com/oleauto.h"
#include "host/platform/telemetry.h"
#include "platform/core/path_macros.h"
#include "platform/core/trusted_com.h"
#include "platform/messaging/messaging_log.h"

namespace Orvik::Analytics {

namespace {

constexpr const char16_t* kSource = u"Analytics";
constexpr const char16_t* kAddFunction =
    u"Orvik::Analytics::internal::CFluentTracker<class Orvik::Analytics::v2::CEvent,class "
    u"Orvik::Analytics::internal::CTracker>::Add";

std::u16string decimal(std::uint64_t v) {
    std::string s = std::to_string(v);
    return {s.begin(), s.end()};
}

// Characters written as a backslash and one more character (0 when none).
char16_t short_escape(char16_t c) {
    switch (c) {
        case u'\b': return u'b';
        case u'\t': return u't';
        case u'\n': return u'n';
        case u'\f': return u'f';
        case u'\r': return u'r';
        case u'"': case u'/': case u'\\': return c;
        default: return 0;
    }
}
bool long_escape(char16_t c) { return c < 32 || (c >= 127 && c <= 159); }

std::size_t estimate(const std::u16string& s) {
    std::size_t n = 0;
    for (char16_t c : s) n += short_escape(c) ? 2 : long_escape(c) ? 6 : 1;
    return n;
}

void append_escaped(std::u16string& out, const std::u16string& s) {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    for (char16_t c : s) {
        if (char16_t e = short_escape(c)) {
            out += u'\\';
            out += e;
        } else if (long_escape(c)) {
            out += u"\\u";
            // Takes the four hex digits from the top: U+001F gives 0, 0, 1, F.
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
        } else {
            out += c;
        }
    }
}

struct TransportList {
    std::mutex lock;  // the transport choice
    std::vector<std::shared_ptr<internal::ITransport>> transports{std::make_shared<CLegacyTransport>(),
                                                                   std::make_shared<CNullTransport>()};
};
// The local static is built on first use, and only once even when threads race to it.
TransportList& transport_list() {
    static TransportList list;
    return list;
}

// COM for the calling thread for the length of one call.
class ComThread {
public:
    // S_FALSE, for a thread already initialised in this mode, also counts as success and needs its
    // own CoUninitialize. A thread in another apartment mode fails here, so the destructor must
    // leave its COM alone.
    ComThread() : ok_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~ComThread() {
        if (ok_) CoUninitialize();
    }
    ComThread(const ComThread&) = delete;
    ComThread& operator=(const ComThread&) = delete;

private:
    bool ok_;
};

// Only the checked creation: a server that is not the maker's gets nothing.
ITelemetryEvents* create_telemetry_object(const GUID& clsid) {
    void* out = nullptr;
    HRESULT hr = Kapicore::CreateInstance2(clsid, nullptr, CLSCTX_ALL, ITelemetryEvents::iid, &out, true);
    if (FAILED(hr) || !out) {
        ORVIK_LOG(detail::kLogError, kSource, u"Failed to create the telemetry object. Error code %08X.",
                  static_cast<std::uint32_t>(hr));
        return nullptr;
    }
    return static_cast<ITelemetryEvents*>(out);
}

}  // namespace

bool CJSONFormatter::Format(const Dimensions& dimensions, std::u16string& out) {
    out.clear();
    // An empty map is refused: with no pair written, the last step would overwrite the opening
    // brace instead of a trailing comma.
    if (dimensions.empty()) return false;
    std::size_t size = 1;
    // Each pair adds four quotes, a colon and a comma, the last comma becoming the closing brace.
    // One pair a, b reserves 1 + 6 + 1 + 1 = 9 units, the length of {"a":"b"}.
    for (const auto& [name, value] : dimensions) size += 6 + estimate(name) + estimate(value);
    out.reserve(size);
    out += u'{';
    for (const auto& [name, value] : dimensions) {
        out += u'"';
        append_escaped(out, name);
        out += u"\":\"";
        append_escaped(out, value);
        out += u"\",";
    }
    out.back() = u'}';
    return true;
}

CLegacyTransport::CLegacyTransport(const GUID& clsid)
    : CBaseTransport(u"Legacy", 1),
      clsid_(clsid == GUID{} ? host::platform::CLSID_TelemetryServer : clsid),
      formatter_(std::make_unique<CJSONFormatter>()) {}

// Only probes that the object can be created and lets it go; Send creates its own, so no COM
// pointer is held between calls or carried to another thread.
bool CLegacyTransport::Connect() {
    ComThread com;
    ITelemetryEvents* object = create_telemetry_object(clsid_);
    if (!object) return false;
    object->Release();
    return true;
}

bool CLegacyTransport::Send(const Dimensions& dimensions) {
    if (!formatter_) return false;
    // Declared before releaser and so destroyed after it: the object must be released while this
    // thread's COM initialisation still holds.
    ComThread com;
    ITelemetryEvents* object = create_telemetry_object(clsid_);
    if (!object) return false;
    struct Releaser {
        ITelemetryEvents* o;
        ~Releaser() { o->Release(); }
    } releaser{object};
    std::u16string json;
    if (!formatter_->Format(dimensions, json)) return false;
    host::com::Bstr empty1(u""), text(json.c_str()), empty2(u"");
    if (!empty1.get() || !text.get() || !empty2.get()) throw std::bad_alloc();
    return SUCCEEDED(object->TrackEvent(empty1.get(), text.get(), empty2.get()));
}

bool CSDKConnector::Connect() {
    transport_.reset();
    ChooseTransport();
    return transport_ != nullptr;
}

void CSDKConnector::ChooseTransport() {
    TransportList& list = transport_list();
    std::lock_guard guard(list.lock);
    // Connect runs under the list lock, so a transport's Connect must not call
    // setDefaultTransports, which takes the same non-recursive mutex.
    for (const auto& t : list.transports) {
        if (t->Connect()) {
            // Shared ownership keeps the transport alive through Send, which runs outside the
            // lock, even if the list is replaced meanwhile.
            transport_ = t;
            return;
        }
        t->Disconnect();
    }
    // Reached when nothing in the list connected, as with an empty list from setDefaultTransports,
    // so Send still has a target.
    transport_ = std::make_shared<CNullTransport>();
}

bool CSDKConnector::Send(Dimensions& dimensions) {
    if (!transport_) return false;
    // The formatter escapes every text, the caller's path included: it is stored as it is.
    std::u16string path = u"$(App.Path)";
    Keelbase::CommonReplacements().expand(path);
    dimensions[u"__caller.name"] = path;
    dimensions[u"__transport.name"] =
        transport_->GetName() + u" v" + decimal(static_cast<std::uint32_t>(transport_->GetVersion()));
    return transport_->Send(dimensions);
}

void CSDKConnector::Disconnect() {
    if (transport_) transport_->Disconnect();
    transport_.reset();
}

std::vector<std::shared_ptr<internal::ITransport>> setDefaultTransports(
    std::vector<std::shared_ptr<internal::ITransport>> transports) {
    TransportList& list = transport_list();
    std::lock_guard guard(list.lock);
    list.transports.swap(transports);
    return transports;
}

namespace internal {

struct CTracker::_Impl {
    std::u16string type;
    Dimensions dimensions;
};

CTracker::CTracker(std::u16string type) : impl_(std::make_unique<_Impl>()) {
    impl_->type = std::move(type);
    impl_->dimensions.max_load_factor(1.0f);
    impl_->dimensions.rehash(8);
}

CTracker::~CTracker() = default;

const Dimensions& CTracker::dimensions() const { return impl_->dimensions; }

// Stores without the private-prefix check of CEvent::Add, which lets the tracker write its own
// "__" names. A repeated name replaces the earlier value.
void CTracker::Set(const std::u16string& name, const std::u16string& value) {
    if (name.empty()) return;
    impl_->dimensions[name] = value;
}

void CTracker::Send() {
    Set(u"__track.api.version", u"1.2.0");
    Set(u"Tracker.Type", impl_->type);
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    char text[51];
    std::size_t n = 0;
    if (gmtime_r(&now, &utc)) n = std::strftime(text, sizeof text, "%Y-%m-%d %TZ", &utc);
    // When the time cannot be broken down or formatted, the plain count of seconds goes out under
    // a different name, so a reader can tell the two forms apart.
    if (n > 0)
        Set(u"__record.created", std::u16string(text, text + n));
    else
        Set(u"__record.created.raw", decimal(static_cast<std::uint64_t>(now)));
    // The steady clock counts from an unspecified start, so this value serves for intervals and is
    // not a date.
    auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch());
    Set(u"__record.created.seconds", decimal(static_cast<std::uint64_t>(up.count())));
    CSDKConnector connector;
    if (connector.Connect()) connector.Send(impl_->dimensions);
    connector.Disconnect();
}

}  // namespace internal

namespace v2 {

CEvent::CEvent(const char16_t* unique_identifier) : CTracker(u"event") {
    Set(u"UniqueIdentifier", unique_identifier ? unique_identifier : u"");
}

CEvent& CEvent::Add(const char16_t* name, const char16_t* value) {
    if (!name) {
        ORVIK_LOG_AS(detail::kLogWarning, kSource, kAddFunction, u"Adding dimension with a [null] name - ignored.");
        return *this;
    }
    return Add(std::u16string(name), std::u16string(value ? value : u""));
}

CEvent& CEvent::Add(const std::u16string& name, const std::u16string& value) {
    // Names with this prefix are left to the tracker and the connector: "__x" is refused, "_x" is
    // accepted.
    if (name.size() >= 2 && name.starts_with(u"__")) {
        ORVIK_LOG_AS(detail::kLogWarning, kSource, kAddFunction,
                     u"Illegal request to add private dimension ('%s ='%s') - Ignored", name.c_str(), value.c_str());
        return *this;
    }
    Set(name, value);
    return *this;
}

CEvent& CEvent::SetCategory(const std::u16string& value) { Set(u"Event.Category", value); return *this; }
// The pointer overloads go through Add, which turns a null value into an empty text; the string
// overloads have no null to handle and call Set directly.
CEvent& CEvent::SetCategory(const char16_t* value) { return Add(u"Event.Category", value); }
CEvent& CEvent::SetAction(const std::u16string& value) { Set(u"Event.Action", value); return *this; }
CEvent& CEvent::SetAction(const char16_t* value) { return Add(u"Event.Action", value); }
CEvent& CEvent::SetLabel(const std::u16string& value) { Set(u"Event.Label", value); return *this; }
CEvent& CEvent::SetLabel(const char16_t* value) { return Add(u"Event.Label", value); }
CEvent& CEvent::SetValue(std::uint32_t value) { return Add(u"Event.Value", decimal(value)); }

}  // namespace v2

}  // namespace Orvik::Analytics
