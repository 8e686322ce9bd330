/*
 * Publishes scan requests to the engine over the message bus and turns the engine's messages into
 * callback notifications for a session. Bus threads only queue a message and set an event; one
 * message thread parses it, updates cache_ under cache_lock_ and notifies. Initialisation must
 * come first and SetCallback before StartScan, since a start without either is refused. A
 * right-click scan keeps a list of entries, and the message thread also times its retries and next
 * starts. A synchronous scan waits on a promise that the message thread fulfils with counts or
 * drops.
 */
#include "service/ondemandscan/bridge/progress_bridge.h"

#include <algorithm>

#include "host/fs/fileapi.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "platform/messaging/json_parser.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/string_helpers.h"

namespace halvo {

namespace progress_bridge_cpp {

// Broadcasts a bridge of its own scans keeps while its start request awaits the reply.
constexpr std::size_t kMaxHeldBroadcasts = 256;

// The steady clock never goes back, so a change of the system time during a scan cannot distort
// the elapsed time computed from two of these values.
std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The service's own messages only: the engine lives in this process and publishes as the
// service; nobody else may speak for it.
bool from_service(const std::optional<host::bus::SenderIdentity>& sender) { return sender_is_service(sender); }

// A new parser over a text, or none.
std::unique_ptr<Orvik::JSONParser> parse(const std::u16string& text) {
    auto p = std::make_unique<Orvik::JSONParser>();
    if (!p->parse(text)) return nullptr;
    return p;
}

const char16_t* yes_no(std::int32_t v) { return v ? u"true" : u"false"; }

// VARIANT_TRUE is -1, not 1, so the bool is mapped to it rather than assigned.
VARIANT boolean(bool value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

// Coerces any convertible element to a string. The length comes from SysStringLen, not from a
// search for a terminator, so embedded nulls survive; a null BSTR is a valid empty string and
// gives empty text.
HRESULT to_text(const VARIANT& element, std::u16string& out) {
    host::com::Variant text;
    HRESULT hr = VariantChangeType(&text, &element, 0, VT_BSTR);
    if (FAILED(hr)) return hr;
    out.assign(text.bstrVal ? text.bstrVal : u"", text.bstrVal ? SysStringLen(text.bstrVal) : 0);
    return S_OK;
}

// Counts what a client's list costs, element by element, against the limits.
class path_list_budget {
public:
    // The deadline is fixed here, so max_time covers the reading of a whole collection and not
    // each element. The limits are held by reference and must outlive the budget.
    explicit path_list_budget(const path_list_limits& limits)
        : limits_(limits), deadline_(std::chrono::steady_clock::now() + limits.max_time) {}
    // Before each element is read.
    HRESULT next_element() {
        // Counts before it compares: with a limit of 3, the fourth element is refused before it is
        // read. Empty elements count as well, though add later drops them, so a long list of
        // nothing is still bounded.
        if (++elements_ > limits_.max_elements) {
            KOL_LOG(4, u"A list of paths of more than %zu elements refused.", limits_.max_elements);
            return E_INVALIDARG;
        }
        return S_OK;
    }
    // A collection's element, once read: also the time the collection has taken.
    HRESULT enumerated() {
        // Used for collections alone, because each of their elements comes from a call into the
        // client's object, which may take any time. The check sits between calls: it does not cut
        // short a call that is still running.
        if (std::chrono::steady_clock::now() > deadline_) {
            KOL_LOG(4, u"A collection of paths that took more than %lld ms refused.",
                    static_cast<long long>(limits_.max_time.count()));
            return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        }
        return S_OK;
    }
    HRESULT add(std::u16string text, std::vector<std::u16string>& out) {
        if (text.empty()) return S_OK;
        // total_ never exceeds max_total_chars, so the subtraction cannot wrap, whereas adding the
        // sizes first could overflow. With a total limit of 100 and 90 used, 10 more characters
        // pass and 11 are refused.
        if (text.size() > limits_.max_path_chars || text.size() > limits_.max_total_chars - total_) {
            KOL_LOG(4, u"A path of %zu characters refused (at most %zu, %zu in all).", text.size(),
                    limits_.max_path_chars, limits_.max_total_chars);
            return E_INVALIDARG;
        }
        total_ += text.size();
        out.push_back(std::move(text));
        return S_OK;
    }

private:
    const path_list_limits& limits_;
    std::chrono::steady_clock::time_point deadline_;
    std::size_t elements_ = 0;
    std::size_t total_ = 0;
};

// Asks the collection for its enumerator through the standard DISPID_NEWENUM property and reads
// one element at a time, so the budget can stop it between elements. A failure can leave out
// partly filled; variant_to_path_list clears it.
HRESULT enumerate(IDispatch* collection, std::vector<std::u16string>& out, path_list_budget& budget) {
    DISPPARAMS none{};
    host::com::Variant result;
    const GUID null_iid{};
    HRESULT hr = collection->Invoke(DISPID_NEWENUM, null_iid, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                                    &result, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    // Either type is accepted: IDispatch derives from IUnknown and the two pointers share the
    // variant's union, so punkVal can be queried in both cases.
    if ((result.vt != VT_UNKNOWN && result.vt != VT_DISPATCH) || !result.punkVal) return E_INVALIDARG;
    host::com::ComPtr<IEnumVARIANT> items;
    hr = result.punkVal->QueryInterface(IEnumVARIANT::iid, items.put_void());
    if (FAILED(hr)) return hr;
    items->Reset();
    for (;;) {
        if (FAILED(hr = budget.enumerated())) return hr;
        host::com::Variant item;
        ULONG fetched = 0;
        if (items->Next(1, &item, &fetched) != S_OK || fetched != 1) break;
        if (FAILED(hr = budget.next_element())) return hr;
        std::u16string text;
        if (FAILED(to_text(item, text))) return E_INVALIDARG;
        // The time is looked at again after the read and the conversion, so one slow element is
        // noticed before its path is kept.
        if (FAILED(hr = budget.enumerated())) return hr;
        if (FAILED(hr = budget.add(std::move(text), out))) return hr;
    }
    return S_OK;
}

// Accepts an empty or null variant (no paths, success), a collection object, or a one-dimensional
// array of strings or variants, held directly or by reference. Other shapes give E_INVALIDARG.
// Success with an empty out is therefore normal, and callers decide what it means.
HRESULT read_path_list(const VARIANT& what, std::vector<std::u16string>& out, const path_list_limits& limits) {
    path_list_budget budget(limits);
    const VARIANT* v = &what;
    // One level of reference is unwrapped, and the checks after it look at the inner variant.
    if (v->vt == (VT_BYREF | VT_VARIANT)) {
        if (!v->pvarVal) return E_INVALIDARG;
        v = v->pvarVal;
    }
    if (v->vt == VT_EMPTY || v->vt == VT_NULL) return S_OK;
    if (v->vt == VT_DISPATCH) return v->pdispVal ? enumerate(v->pdispVal, out, budget) : S_OK;
    if (!(v->vt & VT_ARRAY)) return E_INVALIDARG;
    SAFEARRAY* array = (v->vt & VT_BYREF) ? (v->pparray ? *v->pparray : nullptr) : v->parray;
    if (!array || SafeArrayGetDim(array) != 1) return E_INVALIDARG;
    VARTYPE held = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(array, &held))) return E_INVALIDARG;
    const bool of_bstr = (v->vt & VT_TYPEMASK) == VT_BSTR;
    // The type recorded in the array must agree with the type the variant claims.
    // SafeArrayGetElement writes an element of the array's own type, so a mismatch would put a
    // whole VARIANT into the space of a BSTR pointer.
    if (held != (of_bstr ? VT_BSTR : VT_VARIANT)) return E_INVALIDARG;
    // An array without elements has an upper bound one below its lower bound, such as 0 and -1, so
    // the loop does not run and the result is success with no paths.
    LONG low = 0, high = -1;
    if (FAILED(SafeArrayGetLBound(array, 1, &low)) || FAILED(SafeArrayGetUBound(array, 1, &high))) return E_INVALIDARG;
    HRESULT hr = S_OK;
    for (LONG i = low; i <= high; ++i) {
        if (FAILED(hr = budget.next_element())) return hr;
        if (of_bstr) {
            BSTR b = nullptr;
            if (FAILED(SafeArrayGetElement(array, &i, &b))) return E_INVALIDARG;
            // SafeArrayGetElement hands back a copy that the caller must free. Adopting it frees
            // it on the early return as well.
            host::com::Bstr held_text = host::com::Bstr::adopt(b);
            if (FAILED(hr = budget.add(std::u16string(held_text.view()), out))) return hr;
        } else {
            host::com::Variant element;
            if (FAILED(SafeArrayGetElement(array, &i, &element))) return E_INVALIDARG;
            std::u16string text;
            // An empty or unconvertible element of an array is skipped, while enumerate refuses
            // the whole collection for one it cannot convert. The skipped element has already been
            // counted against the limit.
            if (element.vt == VT_EMPTY || FAILED(to_text(element, text))) continue;
            if (FAILED(hr = budget.add(std::move(text), out))) return hr;
        }
    }
    return S_OK;
}

}  // namespace progress_bridge_cpp

using namespace progress_bridge_cpp;

// The public entry: out holds either the complete list or nothing, because paths gathered before a
// failure are cleared. Callers must test the result, since an empty list alone does not tell
// failure from an empty input.
HRESULT variant_to_path_list(const VARIANT& what, std::vector<std::u16string>& out, const path_list_limits& limits) {
    out.clear();
    const HRESULT hr = read_path_list(what, out, limits);
    if (FAILED(hr)) out.clear();
    return hr;
}

// Translates a session's scan type to the engine's: 16 (quick) becomes 1, 32 (full) becomes 0. The
// value 7 stands for no match and StartScan refuses it. Types 2 and 8 do not come here from
// StartScan, which sends them as engine type 3 through RcsNextFile.
std::int32_t toKolScanType(std::int32_t session_scan_type) {
    switch (session_scan_type) {
    case 1: return 3;
    case 4: return 8;
    case 16: return 1;
    case 32: return 0;
    case 64: return 2;
    default:
        KOL_LOG(4, u"Invalid or not supported Kol scan type");
        return 7;
    }
}

// An unknown status gets 12, the same value as status 4, so the infection is still added to the
// results instead of being lost.
std::int32_t toLegacyInfectedStatus(std::int32_t status) {
    switch (status) {
    case 0: return 4;
    case 1: return 2;
    case 2: return 5;
    case 3: return 1;
    case 4: return 12;
    default:
        KOL_LOG(4, u"Unexpected infected status int: '%d'. ", status);
        return 12;
    }
}

// ---- construction and the component ----

namespace {
std::atomic<std::uint32_t> g_bridge_serial{0};
}  // namespace

// Hands bus messages to a bridge for as long as it takes them.
struct KolODSProgressBridge::receiver {
    // Held for the whole of a delivery, which is what lets Shutdown wait for a running one simply
    // by taking it.
    std::mutex lock;
    // Null once the bridge has shut down; a late delivery then does nothing.
    KolODSProgressBridge* bridge = nullptr;
};

// The suffix joins the process id and a serial number, such as "/1234.2" for the second bridge of
// process 1234, so bridges in one process, or in processes running side by side, have different
// ones.
KolODSProgressBridge::KolODSProgressBridge()
    : own_suffix_(u"/" + host::text::to_utf16(std::to_string(::GetCurrentProcessId())) + u"." +
                  host::text::to_utf16(std::to_string(++g_bridge_serial))) {
    cache_.m_start_time = steady_now_ns();
}

// The message thread ends first, because it uses nearly everything that follows. Dropping the
// promise wakes a synchronous waiter with an exception instead of leaving it until its timeout.
// The event handles are closed last, after the thread that waits on them and the deliveries that
// set one are gone.
KolODSProgressBridge::~KolODSProgressBridge() {
    if (shutdown_event_) ::SetEvent(shutdown_event_);
    if (message_thread_.joinable()) message_thread_.join();
    Shutdown();
    {
        std::lock_guard lock(promise_lock_);
        finished_promise_.reset();
    }
    if (message_event_) ::CloseHandle(message_event_);
    if (shutdown_event_) ::CloseHandle(shutdown_event_);
}

// Only looks up the two bus components. Nothing of the bridge changes until both are found, so a
// failure here can be followed by another attempt.
bool KolODSProgressBridge::Initialize(ManagerRef manager) {
    KOL_LOG(1, u"Initializing KolODS Progress bridge");
    auto strong = manager.lock();
    if (!strong) {
        KOL_LOG(4, u"Component Manager not valid.");
        return false;
    }
    auto publisher = get_typed_component<IMessageBusPublisher>(kPublisherComponent, *strong);
    if (!publisher) {
        KOL_LOG(4, u"Unable to create a publisher component.");
        return false;
    }
    auto subscriber = get_typed_component<IMessageBusSubscriber>(kSubscriberComponent, *strong);
    if (!subscriber) {
        KOL_LOG(4, u"Unable to get a Message Bus subscriber component.");
        return false;
    }
    return initialize_with(std::move(publisher), std::move(subscriber));
}

// Must not run while message_thread_ is still joinable, since assigning over a joinable
// std::thread terminates the process. A false return leaves the steps already taken, such as the
// running thread or the first subscription, for Shutdown or the destructor to undo.
bool KolODSProgressBridge::initialize_with(std::shared_ptr<IMessageBusPublisher> publisher,
                                           std::shared_ptr<IMessageBusSubscriber> subscriber) {
    if (!publisher || !subscriber) return false;
    publisher_ = std::move(publisher);
    subscriber_ = std::move(subscriber);
    if (message_event_) ::CloseHandle(message_event_);
    if (shutdown_event_) ::CloseHandle(shutdown_event_);
    // Manual reset: once set it stays set, so the thread sees the shutdown whenever it next waits,
    // even if it was busy with a message at the time.
    shutdown_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Auto reset: several sets may merge into one wake, which loses nothing because the thread
    // empties the whole queue each time it wakes.
    message_event_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!shutdown_event_ || !message_event_) {
        KOL_LOG(4, u"Failed to create the bridge's events.");
        return false;
    }
    // The thread copies both handles as it starts, so the events must exist by now.
    message_thread_ = std::thread([this] { ProcessReceivedMessages(); });

    receiver_ = std::make_shared<receiver>();
    receiver_->bridge = this;
    // Both subscriptions share this function. It captures the receiver rather than this, so a
    // delivery that arrives after the bridge has gone still finds a valid lock and a null pointer.
    auto deliver = [r = receiver_](const std::optional<host::bus::SenderIdentity>& sender,
                                   const std::u16string& message) {
        std::lock_guard lock(r->lock);
        if (r->bridge) r->bridge->OnMessageReceived(sender, message);
    };
    if (!(subscribed_broadcast_ = subscriber_->SubscribeVerified(u"core_broadcast", deliver))) {
        KOL_LOG(4, u"Unable to subscribe to the KOL_CORE_BROADCAST message.");
        return false;
    }
    broadcasts_received_ = 0;
    if (!(subscribed_response_ = subscriber_->SubscribeVerified(u"core_response", deliver))) {
        KOL_LOG(4, u"Unable to subscribe to the KOL_CORE_RESPONSE message.");
        return false;
    }
    // IsSupportedMessage looks types up here. A new type also needs a branch in
    // MessageHandlerDispatcher; without one it only refreshes the cache, as scan_saved does.
    handled_types_ = {u"scan_started",   u"scan_progress", u"scan_saved",   u"scan_finished",
                      u"scan_cancelled", u"scan_stopped",  u"scan_infected", u"scan_paused",
                      u"set_scan_parameters", u"get_scan_parameters"};
    CQvObScanResult* result = nullptr;
    if (FAILED(CQvObScanResult::Create(&result))) {
        KOL_LOG(4, u"Failed to create a Scan result object instance");
        return false;
    }
    scan_result_ = host::com::ComPtr<CQvObScanResult>::adopt(result);
    if (!parser_) parser_ = std::make_unique<Orvik::JSONParser>();
    activity_monitor_ = std::make_unique<CQvScanActiveMonitor>();
    scan_config_ = std::make_unique<CQvScanConfig>();
    // Without its monitor the bridge still scans; only standby no longer pauses it.
    if (HRESULT hr = activity_monitor_->Start(*scan_config_, this); FAILED(hr))
        KOL_LOG(2, u"Failed to start the scan active monitor: '0x%lX'.", static_cast<DWORD>(hr));
    return true;
}

// The order matters: deliveries stop, then the thread ends, then the things they used are
// released. It can be called again, as the destructor does, because each step tests its flag or
// pointer. Called on the message thread it skips the join, which the destructor then makes good.
void KolODSProgressBridge::Shutdown() {
    if (subscriber_) {
        if (subscribed_broadcast_ && !subscriber_->Unsubscribe(u"core_broadcast"))
            KOL_LOG(4, u"Failed to unsubscribe for the KOL_CORE_BROADCAST message");
        if (subscribed_response_ && !subscriber_->Unsubscribe(u"core_response"))
            KOL_LOG(4, u"Failed to unsubscribe for the KOL_CORE_RESPONSE message");
        subscribed_broadcast_ = subscribed_response_ = false;
    }
    // A bus thread still inside a callback finishes before this returns; none comes after.
    if (receiver_) {
        std::lock_guard lock(receiver_->lock);
        receiver_->bridge = nullptr;
    }
    if (shutdown_event_) ::SetEvent(shutdown_event_);
    // What the message thread uses goes only once the thread has ended.
    if (message_thread_.joinable() && message_thread_.get_id() != std::this_thread::get_id()) message_thread_.join();
    subscriber_.reset();
    // Its thread calls back into this bridge: it ends here, before anything it uses goes.
    if (activity_monitor_) activity_monitor_->Stop();
    scan_result_.reset();
    // Nothing is notified any more. The session's callback holder refers to the session,
    // which owns this bridge: kept until destruction, a closed session would never go.
    host::com::ComPtr<IQvObScanCallback> callback;
    {
        // Moved out, so the reference is released when the function returns and callback_lock_ is
        // free; code run by that release can then take the lock.
        std::lock_guard lock(callback_lock_);
        callback = std::move(callback_);
    }
}

// ---- session operations ----

bool KolODSProgressBridge::SetCallback(host::com::ComPtr<IQvObScanCallback> callback) {
    KOL_LOG(1, u"Set Callback");
    if (!callback) {
        KOL_LOG(4, u"Invalid callback object.");
        return false;
    }
    std::lock_guard lock(callback_lock_);
    callback_ = std::move(callback);
    return true;
}

// Builds the request with its payload as a nested object and tags it with this bridge's start id,
// by which the answer is recognised. True means only that the bus took the message; the engine's
// acceptance or refusal comes later on the message thread.
bool KolODSProgressBridge::SendStartScanRequest(std::int32_t kol_type, const std::u16string& location,
                                                std::uint32_t calling_pid) {
    KOL_LOG(1, u"Scan type: %d, location '%s'", kol_type, location);
    Orvik::JSONParser payload, message;
    payload.setInt(u"type", kol_type);
    payload.setString(u"location", location);
    payload.setString(u"extension", u"");
    payload.setString(u"excludeext", u"");
    payload.setString(u"excludefolder", u"");
    payload.setUInt64(u"callingpid", calling_pid);
    message.setString(u"sender_id", sender_for(kStartSender));
    message.setJson(u"payload", payload.toString().c_str());
    const std::u16string text = message.toString();
    KOL_LOG(1, u"msgPayload: '%s'", text);
    if (!follows_every_scan_) {
        // Follows nothing until the engine answers this request.
        own_scan_ = false;
        // Set before Publish, because the answer and the first broadcasts can arrive before
        // Publish returns.
        start_pending_ = true;
    }
    return publisher_ && publisher_->Publish(u"kol.start_scan", text);
}

bool KolODSProgressBridge::SendFileScanRequest(const std::u16string& path, std::uint32_t calling_pid) {
    KOL_LOG(1, u"Path: '%s'", path);
    Orvik::JSONParser payload, message;
    payload.setString(u"filepath", path);
    payload.setUInt64(u"callingpid", calling_pid);
    message.setString(u"sender_id", sender_for(kScanFileSender));
    message.setJson(u"payload", payload.toString().c_str());
    // Set before publishing for the same reason as start_pending_, and taken back if the bus
    // refuses the request. The dispatcher clears it on the first answer, so one request accepts
    // one answer.
    file_scan_pending_ = true;
    if (publisher_ && publisher_->Publish(u"kol.scan_file", message.toString())) return true;
    file_scan_pending_ = false;
    return false;
}

// The list must not be empty and the caller must hold rcs_lock_, since front() is read without a
// check. The entry stays in the list until its scan finishes, so a retry sends the same one again.
// If the request cannot be sent, the error is notified here.
bool KolODSProgressBridge::RcsNextFile() {
    const rcs_entry entry = rcs_list_.front();
    KOL_LOG(1, u"RcsNextFile: '%s'", entry.location);
    if (SendStartScanRequest(3, entry.location, entry.calling_pid)) return true;
    NotifyError();
    return false;
}

// Types 2 and 8 become one list entry and go through RcsNextFile; other types are mapped by
// toKolScanType and sent directly. True means the request was sent, not that the scan runs. It
// needs a publisher and a callback, without which no message would be queued.
bool KolODSProgressBridge::StartScan(std::int32_t scan_type, const VARIANT& what, std::uint32_t calling_pid) {
    KOL_LOG(1, u"+StartScan: Type=%ld (32=full,16=quick, 64=removable drive)", scan_type);
    if (!publisher_) {
        KOL_LOG(4, u"Bridge is not initialized.");
        return false;
    }
    {
        std::lock_guard lock(callback_lock_);
        if (!callback_) {
            KOL_LOG(4, u"Callback not set. Must call SetCallback prior to calling this method.");
            return false;
        }
    }
    // Put back if the request cannot be sent, so that later messages are not handled under a type
    // that never started.
    const std::int32_t before = legacy_scan_type_;
    // A restart scan walks the files it was given as a right-click scan does; with none it
    // has nothing to scan (never the whole machine).
    if (scan_type == 2 || scan_type == 8) {
        OnScanInitializing();
        std::lock_guard rcs(rcs_lock_);
        rcs_list_.clear();
        std::vector<std::u16string> paths;
        if (FAILED(variant_to_path_list(what, paths)) || (scan_type == 8 && paths.empty())) {
            // Nothing to walk: no right-click state is left behind for later messages.
            KOL_LOG(4, u"The paths of a right-click or restart scan cannot be read.");
            OnScanError();
            return false;
        }
        if (paths.empty()) {
            const DWORD drives = ::GetLogicalDrives();
            for (int letter = 0; letter < 26; ++letter) {
                if (!(drives & (1u << letter))) continue;
                const std::u16string root{static_cast<char16_t>(u'A' + letter), u':', u'\\'};
                const UINT kind = ::GetDriveTypeW(root.c_str());
                if (kind == 3 || kind == 5) paths.push_back(root);
            }
        }
        std::u16string joined;
        for (const auto& p : paths) {
            std::u16string normal;
            if (FAILED(long_path_normalize(p, normal))) continue;
            // A slash cannot occur in a Windows file name, so it separates the paths: C:\a and
            // D:\b become "C:\a/D:\b". A path that cannot be normalised is left out.
            if (!joined.empty()) joined += u'/';
            joined += normal;
        }
        // All the paths travel as one entry, so the total is 1 and the engine's percent passes
        // through update_cache unchanged.
        rcs_list_.push_back({joined, calling_pid});
        // Stays at the starting count while the list shrinks; the difference is the number of
        // entries done, from which update_cache works out the percent.
        rcs_total_ = rcs_list_.size();
        legacy_scan_type_ = 2;
        if (RcsNextFile()) {
            KOL_LOG(1, u"-StartScan");
            return true;
        }
        NotifyError();
        legacy_scan_type_ = before;
        return false;
    }
    const std::int32_t kol_type = toKolScanType(scan_type);
    if (kol_type == 7) {
        KOL_LOG(4, u"Scan type: '%lu' is not valid or supported.", static_cast<std::uint32_t>(scan_type));
        return false;
    }
    std::u16string location;
    // Only these two types take a place from the caller, and only the first path of the list is
    // used. For the others the argument is not read and the location stays empty.
    if (scan_type == 1 || scan_type == 64) {
        // A list that cannot be read (or costs too much) starts nothing, not a scan of no place.
        std::vector<std::u16string> paths;
        if (FAILED(variant_to_path_list(what, paths))) {
            KOL_LOG(4, u"The paths of a scan cannot be read.");
            return false;
        }
        if (!paths.empty()) location = paths.front();
    }
    // Set before the request goes out, because the message thread decides by it how to treat the
    // answer.
    legacy_scan_type_ = scan_type;
    // The engine may answer and start the scan before this thread notifies the start (and
    // sets the progress the scan's messages then move on): its messages wait until then.
    struct Hold {
        KolODSProgressBridge& bridge;
        // While starting_ is above zero the message thread leaves the queue alone. It is a
        // counter, so overlapping starts each hold the queue until the last one is done.
        explicit Hold(KolODSProgressBridge& b) : bridge(b) {
            std::lock_guard lock(bridge.queue_lock_);
            ++bridge.starting_;
        }
        ~Hold() {
            {
                std::lock_guard lock(bridge.queue_lock_);
                --bridge.starting_;
            }
            // The thread may have used up the event while the queue was held and gone back to
            // waiting. Without this set, messages already queued would lie there until another one
            // arrived. It also runs when sending fails.
            if (bridge.message_event_) ::SetEvent(bridge.message_event_);
        }
    } hold(*this);
    if (!SendStartScanRequest(kol_type, location, calling_pid)) {
        KOL_LOG(4, u"Failed to send the StartScan request to Kol.");
        legacy_scan_type_ = before;
        start_pending_ = false;
        return false;
    }
    OnScanInitializing();
    {
        // Done while hold still blocks the queue. Otherwise a quick pause or end from the engine
        // could be handled first and then be overwritten with 2, the running state.
        std::lock_guard lock(cache_lock_);
        cache_.m_scan_type = kol_type;
        cache_.m_start_time = steady_now_ns();
        cache_.m_progress = 2;
    }
    KOL_LOG(1, u"-StartScan");
    return true;
}

// Starts a scan and blocks until its counts arrive, it ends without them, or the time runs out. It
// must not be called on the message thread, which is the one that fulfils the promise. info_out is
// written only on success.
bool KolODSProgressBridge::scan_synchronous(std::int32_t scan_type, const VARIANT& what, std::uint32_t calling_pid,
                                            scan_finished_info_* info_out) {
    if (!info_out) {
        KOL_LOG(4, u"Invalid argument, info_out must not be null");
        return false;
    }
    std::future<scan_finished_info_> done;
    {
        std::lock_guard lock(promise_lock_);
        // One waiter at a time. After a timeout the old promise is still here, so another
        // synchronous scan is refused until the earlier scan has ended.
        if (finished_promise_) {
            KOL_LOG(4, u"detected more than one scan at the same time on the same process pid=%lu, scan_type=%ld",
                    calling_pid, scan_type);
            return false;
        }
        // Installed before the scan starts, so that a scan which ends at once still finds someone
        // to give its counts to.
        finished_promise_ = std::make_unique<std::promise<scan_finished_info_>>();
        done = finished_promise_->get_future();
    }
    if (!StartScan(scan_type, what, calling_pid)) {
        KOL_LOG(4, u"Invalid argument, failed to start scan");
        std::lock_guard lock(promise_lock_);
        finished_promise_.reset();
        return false;
    }
    if (done.wait_for(timing_.synchronous) != std::future_status::ready) {
        // The end of that scan still fulfils or drops the promise.
        KOL_LOG(4, u"scan_synchronous(..) timed out.");
        return false;
    }
    // A promise dropped without a value makes the future ready and get() throw. That is how a
    // cancelled scan, an error or a shutdown reaches this thread without waiting for the timeout.
    try {
        *info_out = done.get();
    } catch (const std::future_error&) {
        KOL_LOG(4, u"scan_synchronous(..) ended without the scan's counts.");
        return false;
    }
    KOL_LOG(3, u"scan_synchronous(..) succeeded");
    return true;
}

// own_scan_ is true from the engine's accepting answer until scan_ended or the next start request,
// so between the request and its answer such a bridge is refused too.
bool KolODSProgressBridge::steers_the_running_scan(const char16_t* what) const {
    // The engine takes this bridge's requests as the service's: a session of its own scans
    // steers only the scan it started, as the bus lets a user steer none but an
    // administrator any.
    if (follows_every_scan_ || own_scan_) return true;
    KOL_LOG(2, u"%s refused: the running scan, if any, is not this session's", what);
    return false;
}

bool KolODSProgressBridge::StopScan() {
    KOL_LOG(1, u"+StopScan");
    if (!steers_the_running_scan(u"StopScan")) return false;
    {
        std::lock_guard lock(cache_lock_);
        // Only logged: the stop request goes out all the same, because the cache knows no more
        // than the messages handled so far and the engine may be ahead of it.
        if (cache_.m_progress != 2 && cache_.m_progress != 4 && cache_.m_progress != 6) {
            KOL_LOG(2, u"Stop scan received but state indicates scan is not running. Progress: '%ld'.",
                    cache_.m_progress);
            DumpInternalState();
        }
    }
    // The engine stops only on a request it can read, as every other sender writes it.
    Orvik::JSONParser message;
    message.setString(u"sender_id", sender_for(kStopSender));
    KOL_LOG(1, u"StopScan message will be sent...");
    DumpInternalState();
    return publisher_ && publisher_->Publish(u"kol.stop_scan", message.toString());
}

bool KolODSProgressBridge::PauseScan() {
    KOL_LOG(1, u"+PauseScan");
    {
        std::lock_guard lock(cache_lock_);
        // Nothing to pause counts as success, so OnSystemActiveBegin reports no error when the
        // system wakes with no scan running. This is tested before the ownership check for the
        // same reason.
        if (cache_.m_progress != 2 && cache_.m_progress != 6) {
            KOL_LOG(1, u"Unable to pause a scan that is not in progress. Progress: '%ld'.", cache_.m_progress);
            DumpInternalState();
            return true;
        }
    }
    if (!steers_the_running_scan(u"PauseScan")) return false;
    Orvik::JSONParser message;
    message.setString(u"sender_id", sender_for(kPauseSender));
    {
        std::lock_guard lock(cache_lock_);
        // Set before the request goes out. Progress messages still on their way then update the
        // counts but no longer show the scan as running; HandleScanPaused confirms the pause.
        cache_.m_paused_or_pausing = 1;
        DumpInternalState();
    }
    KOL_LOG(1, u"PauseScan message will be sent...");
    return publisher_ && publisher_->Publish(u"kol.pause_scan", message.toString());
}

// Acts only on a scan the engine has confirmed as paused (5); in other states it does nothing and
// returns true. The cache is not changed here: HandleScanResumed does that when the answer
// arrives.
bool KolODSProgressBridge::ResumeScan() {
    KOL_LOG(1, u"+ResumeScan");
    std::int32_t progress;
    {
        std::lock_guard lock(cache_lock_);
        progress = cache_.m_progress;
    }
    if (progress != 5) {
        KOL_LOG(1, u"Unable to resume a scan that is not Paused. Progress: '%ld'.", progress);
        return true;
    }
    if (!steers_the_running_scan(u"ResumeScan")) return false;
    Orvik::JSONParser message;
    message.setString(u"sender_id", sender_for(kResumeSender));
    KOL_LOG(1, u"ResumeScan message will be sent...");
    return publisher_ && publisher_->Publish(u"kol.resume_scan", message.toString());
}

// Returns a copy, since the message thread may replace the string as soon as the lock is free.
std::u16string KolODSProgressBridge::GetCurrentFile() {
    std::lock_guard lock(cache_lock_);
    return cache_.m_current_item;
}

// Succeeds also when no scan is running, because PauseScan reports that as success. An error means
// the request was not this session's to make or the bus did not take it.
HRESULT KolODSProgressBridge::OnSystemActiveBegin() {
    KOL_LOG(1, u"System has become active, pausing scan...");
    if (PauseScan()) return S_OK;
    KOL_LOG(4, u"PauseScan returned an error.");
    return E_UNEXPECTED;
}

HRESULT KolODSProgressBridge::OnSystemActiveEnd() {
    KOL_LOG(1, u"System has become inactive, resuming scan");
    if (ResumeScan()) return S_OK;
    KOL_LOG(4, u"ResumeScan returned an error.");
    return E_UNEXPECTED;
}

// ---- notifications ----

void KolODSProgressBridge::NotifyProgress(std::int32_t id, VARIANT& info1, VARIANT& info2) {
    // The reference is copied under the lock and used outside it, so the callback stays alive
    // through the call even if it is replaced meanwhile, and it can itself call back into
    // SetCallback.
    host::com::ComPtr<IQvObScanCallback> callback;
    {
        std::lock_guard lock(callback_lock_);
        callback = callback_;
    }
    if (callback) {
        const HRESULT hr = callback->Progress(id, info1, info2);
        if (FAILED(hr)) KOL_LOG(4, u"Unable to update progress. Error: '0x%lX'.", static_cast<DWORD>(hr));
    }
    // This function owns both variants and clears them even with no callback set. Callers hand
    // over a fresh string or an added reference and must not free it themselves.
    VariantClear(&info1);
    VariantClear(&info2);
}

// Ends a scan with the error state 18: the cache first, then the synchronous waiter, then the
// session, then the ownership flags. It takes cache_lock_ itself, so HandleRightClickScan releases
// that lock before calling it.
void KolODSProgressBridge::NotifyError() {
    KOL_LOG(4, u"+NotifyError");
    {
        std::lock_guard lock(cache_lock_);
        cache_.m_progress = 18;
        cache_.m_scan_state = 4;
        cache_.m_pause_allowed = 0;
    }
    // Its synchronous waiter is let go before the session hears of the end, so a client
    // that starts again on that notice is not refused as still waiting.
    {
        std::lock_guard lock(promise_lock_);
        finished_promise_.reset();
    }
    OnScanError();
    scan_ended();
}

// The way to the client for the On... methods. info1 comes by value, but what it points to passes
// to NotifyProgress, which frees it. The ids 2, 4, 5, 6 and 18 are also the values the handlers
// store in m_progress for the matching state.
void KolODSProgressBridge::notify(std::int32_t id, const char16_t* name, VARIANT info1) {
    KOL_LOG(1, u"%s", name);
    VARIANT info2;
    VariantInit(&info2);
    NotifyProgress(id, info1, info2);
}

void KolODSProgressBridge::OnScanResult() {
    VARIANT collection;
    VariantInit(&collection);
    if (scan_result_) {
        collection.vt = VT_DISPATCH;
        collection.pdispVal = static_cast<IQvObScanResult2*>(scan_result_.get());
        // Balances the release made when NotifyProgress clears the variant. Without it each notice
        // would give away a reference that scan_result_ still counts on.
        collection.pdispVal->AddRef();
    }
    notify(1, u"OnScanResult", collection);
}

void KolODSProgressBridge::OnScanning(const std::u16string& file) {
    KOL_LOG(1, u"OnScanning filename: '%s'", file);
    VARIANT name;
    VariantInit(&name);
    name.vt = VT_BSTR;
    // Allocates a string for the variant with the exact length of the name; NotifyProgress frees
    // it.
    name.bstrVal = SysAllocStringLen(file.data(), static_cast<UINT>(file.size()));
    notify(2, u"OnScanning", name);
}

void KolODSProgressBridge::OnScanCompleted(bool cancelled) {
    notify(4, u"OnScanCompleted", boolean(cancelled));
    // Cleared after the notice, so messages that arrive later are not handled as part of a
    // right-click scan.
    legacy_scan_type_ = 0;
}

void KolODSProgressBridge::OnInfectionDetected() { notify(3, u"OnInfectionDetected"); }
void KolODSProgressBridge::OnScanPaused() { notify(5, u"OnScanPaused"); }
void KolODSProgressBridge::OnScanResumed() { notify(6, u"OnScanResumed"); }
void KolODSProgressBridge::OnScanInitializing() { notify(17, u"OnScanInitializing"); }
void KolODSProgressBridge::OnScanError() { notify(18, u"OnScanError"); }
void KolODSProgressBridge::OnGetScanParameters() { notify(20, u"OnGetScanParameters"); }
void KolODSProgressBridge::OnSetScanParameters(bool shutdown_on_complete) {
    notify(19, u"OnSetScanParameters", boolean(shutdown_on_complete));
}

// ---- message handling ----

void KolODSProgressBridge::OnMessageReceived(const std::optional<host::bus::SenderIdentity>& sender,
                                             const std::u16string& message) {
    KOL_LOG(1, u"Kol Broadcast message received.");
    KOL_LOG(1, u"message:     [%s]", message);
    if (!from_service(sender)) {
        KOL_LOG(2, u"Ignoring a message that does not come from the service (pid %lu).",
                sender ? sender->pid : 0u);
        return;
    }
    // Runs on a bus thread, so it does little more than check and queue. With no callback set
    // there is nobody to tell, and the message is dropped rather than kept for later.
    bool has_callback;
    {
        std::lock_guard lock(callback_lock_);
        has_callback = static_cast<bool>(callback_);
    }
    if (!has_callback || message.empty()) {
        KOL_LOG(4, u"Callback or message empty");
        return;
    }
    {
        std::lock_guard lock(queue_lock_);
        message_queue_.push_back(message);
        dispatching_ = true;  // idle again once the thread has handled it
    }
    ::SetEvent(message_event_);
}

// True once the queue is empty and no message is being handled; false if the time runs out first.
// dispatching_ is needed because a message leaves the queue before its handler has run, when an
// empty queue alone would look idle.
bool KolODSProgressBridge::wait_until_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(queue_lock_);
    return idle_.wait_for(lock, timeout, [&] { return message_queue_.empty() && !dispatching_; });
}

void KolODSProgressBridge::ProcessReceivedMessages() {
    // Shutdown stands first because the wait reports the lowest signalled index: with both events
    // set, the thread quits instead of working through the queue.
    const HANDLE handles[2] = {shutdown_event_, message_event_};
    for (;;) {
        DWORD timeout = INFINITE;
        if (wait_timeout_) timeout = static_cast<DWORD>(wait_timeout_->count());
        if (rcs_due_) {
            // Rounded up so that the thread does not wake a fraction early and loop: 119.3 ms left
            // becomes 120. A start already overdue gives a negative value, which is raised to 0,
            // since as a DWORD it would become a very long wait.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*rcs_due_ - std::chrono::steady_clock::now());
            timeout = std::min<DWORD>(timeout, static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0)));
        }
        const DWORD woke = ::WaitForMultipleObjectsEx(2, handles, FALSE, timeout, TRUE);
        if (woke == WAIT_OBJECT_0) {
            KOL_LOG(1, u"Shutdown detected, thread will quit...");
            return;
        }
        if (woke == WAIT_OBJECT_0 + 1) {
            for (;;) {
                std::u16string message;
                {
                    std::lock_guard lock(queue_lock_);
                    // Stops on an empty queue or while StartScan holds it back. In the second case
                    // the messages stay queued, and the end of the hold sets the event again.
                    if (message_queue_.empty() || starting_ > 0) {
                        dispatching_ = false;
                        idle_.notify_all();
                        break;
                    }
                    message = std::move(message_queue_.front());
                    message_queue_.pop_front();
                    dispatching_ = true;
                }
                MessageHandlerDispatcher(message);
            }
            // A finish that came too early is completed here once the missing broadcasts have been
            // handled. handle_scan_end sets messages_sent_ to -1, which no count equals, so the
            // same end is not taken twice.
            if (broadcasts_received_ == messages_sent_) {
                KOL_LOG(3, u"Handling delayed scan finished message");
                handle_scan_end();
            }
            continue;
        }
        // A call queued to this thread ran in the wait: nothing of the bridge's is due.
        if (woke == WAIT_IO_COMPLETION) continue;
        if (woke != WAIT_TIMEOUT) {
            KOL_LOG(4, u"The bridge's wait failed (%lu); its thread ends.", ::GetLastError());
            return;
        }
        // The time is compared again because the wait may have ended for the delayed finish rather
        // than for this start.
        if (rcs_due_ && std::chrono::steady_clock::now() >= *rcs_due_) {
            // The queued right-click start.
            rcs_due_.reset();
            CallRcsNextFile();
            if (broadcasts_received_ != messages_sent_) continue;
        } else if (!wait_timeout_) {
            continue;
        }
        // Reached when the wait for missing broadcasts is over. The end is taken with what has
        // arrived, so a lost broadcast does not keep the scan open.
        KOL_LOG(3, u"Handling delayed scan finished message");
        handle_scan_end();
    }
}

void KolODSProgressBridge::release_held_broadcasts(bool started) {
    std::deque<std::u16string> held;
    // Swapped out first, because dispatching may add to held_broadcasts_ again. The caller must
    // have set own_scan_ by now, or the messages would be turned away a second time. After a
    // refusal they belonged to some other scan and are dropped.
    held.swap(held_broadcasts_);
    if (!started) return;
    for (auto& message : held) MessageHandlerDispatcher(message);
}

void KolODSProgressBridge::MessageHandlerDispatcher(const std::u16string& message) {
    KOL_LOG(1, u"+MessageHandlerDispatcher: '%s'", message);
    auto parsed = parse(message);
    if (!parsed) {
        KOL_LOG(4, u"Failed to get parse string: '%s'", message);
        return;
    }
    // The handlers read the current message through parser_. It is replaced here for each message,
    // so whatever must outlast its message has to be copied, as finished_payload_ is.
    parser_ = std::move(parsed);
    std::u16string sender;
    if (!parser_->readString(u"sender_id", sender)) {
        KOL_LOG(2, u"Failed to get sender id value '%s'", message);
        sender.clear();
    }
    std::u16string type;
    // The presence of msg_type tells a broadcast from an answer to a request; an answer is told
    // apart further by its sender_id.
    const bool has_type = parser_->readString(u"msg_type", type);

    // A bridge of its own scans follows the engine only from the answer that accepts its
    // start request to that scan's end; broadcasts that raced ahead of that answer wait.
    bool answers_own_start = false;
    if (!follows_every_scan_) {
        if (!has_type && sender == sender_for(kStartSender)) {
            answers_own_start = true;
        } else if (!own_scan_) {
            if (has_type && start_pending_) {
                // A new scan begins here, so broadcasts held so far came from an earlier one and
                // must not be replayed into this session's.
                if (type == u"scan_started") held_broadcasts_.clear();
                // Beyond the limit, further broadcasts are dropped while the earliest are kept, so
                // an answer that never comes cannot make the list grow without end.
                if (held_broadcasts_.size() < kMaxHeldBroadcasts) held_broadcasts_.push_back(message);
            } else {
                KOL_LOG(1, u"Not this session's scan; message ignored.");
            }
            return;
        }
    }
    if (answers_own_start) {
        std::u16string payload_text;
        // Starts as a refusal, so an answer whose payload is absent or cannot be parsed counts as
        // one.
        std::int32_t result = 1;
        if (parser_->getValueAsString(u"payload", payload_text))
            if (auto payload = parse(payload_text)) payload->getInt(u"result", result);
        start_pending_ = false;
        own_scan_ = result == 0;
        HandleCoreResponse();
        // A right-click scan is left out because HandleCoreResponse has just dealt with the
        // refusal, by queuing another attempt or by notifying the error.
        if (result != 0 && legacy_scan_type_ != 2) {
            // Nothing of the engine's will follow for this scan.
            KOL_LOG(4, u"The engine refused this session's scan (%ld).", result);
            NotifyError();
        }
        release_held_broadcasts(result == 0);
        return;
    }

    if (!has_type && sender == sender_for(kScanFileSender)) {
        // Only the answer to the file scan this bridge is waiting for.
        if (file_scan_pending_.exchange(false)) HandleRightClickScan();
        else KOL_LOG(2, u"No file scan of this session awaits an answer; message ignored.");
        return;
    }
    if (!has_type) {
        HandleCoreResponse();
        return;
    }
    KOL_LOG(1, u"%d broadcast messages received, message: '%s'", broadcasts_received_ + 1, type);
    // Returns before the count below, so scan_started is not part of the number compared with
    // scan_messages_sent.
    if (type == u"scan_started") {
        KOL_LOG(1, u"Scan started");
        HandleStartScan();
        return;
    }
    // Counted before the message is examined, so one of an unknown type or with an unreadable
    // payload still counts towards the engine's total.
    ++broadcasts_received_;
    if (type == u"scan_infected") {
        HandleInfectedItems();
        return;
    }
    if (type == u"set_scan_parameters") {
        handle_set_scan_parameters();
        return;
    }
    if (type == u"get_scan_parameters") {
        handle_get_scan_parameters();
        return;
    }
    if (!IsSupportedMessage(type)) {
        KOL_LOG(4, u"Unknown message type: '%s'.", type);
        return;
    }
    std::u16string payload;
    if (!parser_->getValueAsString(u"payload", payload)) {
        KOL_LOG(4, u"Failed to parse payload");
        return;
    }
    // Done before the branches, because their handlers take the count and the current item from
    // the cache. A message that lacks one of the fields update_cache requires goes no further,
    // whatever its type.
    if (!update_cache(payload)) {
        KOL_LOG(4, u"Failed to update cache");
        return;
    }
    if (type == u"scan_progress") {
        HandleScanProgress();
    } else if (type == u"scan_stopped") {
        // The engine stops a scan early only when it failed (nothing could be read) or the
        // service is stopping: the scan did not complete, so it ends as cut short and no
        // end-of-scan action (a shutdown the administrator asked for) follows.
        std::u16string reason;
        {
            std::lock_guard lock(cache_lock_);
            reason = cache_.m_current_item;
        }
        KOL_LOG(4, u"Scan stopped before it completed: '%s'", reason);
        HandleScanCanceled();
    } else if (type == u"scan_cancelled") {
        KOL_LOG(1, u"Scan Canceled");
        HandleScanCanceled();
    } else if (type == u"scan_saved") {
        KOL_LOG(1, u"Scan Saved.");
    } else if (type == u"scan_paused") {
        HandleScanPaused();
    } else if (type == u"scan_finished") {
        auto parsed_payload = parse(payload);
        if (!parsed_payload) {
            KOL_LOG(4, u"Failed to parse payload string, '%s'", payload);
            parsed_payload = std::make_unique<Orvik::JSONParser>();
        }
        if (!parsed_payload->getInt(u"scan_messages_sent", messages_sent_))
            KOL_LOG(4, u"Failed to get '%s' value '%s'", u"scan_messages_sent", payload);
        // The end may be taken later, after other messages: its counts are this message's.
        finished_payload_ = payload;
        // With 12 sent and 11 counted, this message included, the end waits for one more broadcast
        // or for delayed_end, whichever comes first. The thread starts that wait afresh after each
        // message it handles.
        if (broadcasts_received_ < messages_sent_) {
            KOL_LOG(3, u"Received out of order scan finished message, %d sent vs. %d received", messages_sent_,
                    broadcasts_received_);
            wait_timeout_ = timing_.delayed_end;
        } else {
            handle_scan_end();
        }
    }
}

bool KolODSProgressBridge::IsSupportedMessage(const std::u16string& type) const {
    KOL_LOG(1, u"+IsSupportedMessage, message: '%s'", type);
    return std::find(handled_types_.begin(), handled_types_.end(), type) != handled_types_.end();
}

// The three fields are read before the cache is touched, so a message that lacks one changes
// nothing.
bool KolODSProgressBridge::update_cache(const std::u16string& payload_text) {
    auto payload = parse(payload_text);
    if (!payload) {
        KOL_LOG(4, u"Failed to parse payload string, '%s'", payload_text);
        return false;
    }
    std::int32_t progress = 0, scanned = 0;
    std::u16string item;
    if (!payload->getInt(u"progress", progress)) {
        KOL_LOG(4, u"Failed to get scan progress progress value '%s'", payload_text);
        return false;
    }
    if (!payload->readString(u"current_item", item)) {
        KOL_LOG(4, u"Failed to get scan progress item value '%s'", payload_text);
        return false;
    }
    if (!payload->getInt(u"scanned", scanned)) {
        KOL_LOG(4, u"Failed to get scan progress scanned value '%s'", payload_text);
        return false;
    }
    // rcs_lock_ before cache_lock_, the order used wherever both are held. Taking them the other
    // way round could deadlock with the thread that calls StartScan.
    std::lock_guard rcs(rcs_lock_);
    std::lock_guard lock(cache_lock_);
    std::int32_t percent = progress;
    // A right-click scan spreads its entries over the whole range. No entries counted
    // (no right-click scan was set up): the engine's percent as it is.
    if (legacy_scan_type_ == 2 && rcs_total_ > 0) {
        // The list still contains the entry being scanned. With 4 entries and 2 left, the floor is
        // (4 - 2) * 100 / 4 = 50 and the ceiling 75; an engine percent of 60 gives 60 / 4 + 50 =
        // 65. The cap keeps the subtraction from wrapping below zero.
        const std::uint64_t remaining = std::min<std::uint64_t>(rcs_list_.size(), rcs_total_);
        const std::uint64_t floor = (rcs_total_ - remaining) * 100 / rcs_total_;
        const std::uint64_t ceiling = (rcs_total_ - remaining + 1) * 100 / rcs_total_;
        percent = static_cast<std::int32_t>(static_cast<std::uint64_t>(static_cast<std::uint32_t>(progress)) /
                                                rcs_total_ +
                                            floor);
        KOL_LOG(1, u"ProgressFloor: %zu Progress ceiling: %zu m_cache.m_percent: %ld",
                static_cast<std::size_t>(floor), static_cast<std::size_t>(ceiling), percent);
    }
    cache_.m_percent = percent;
    cache_.m_current_item = item;
    // A count of -1 leaves the previous one in place.
    if (scanned != -1) cache_.m_scanned = static_cast<std::uint32_t>(scanned);
    return true;
}

void KolODSProgressBridge::HandleStartScan() {
    std::u16string whole = parser_->toString();
    KOL_LOG(1, u"+HandleStartScan, message: '%s'", whole);
    std::u16string payload_text;
    auto payload = message_payload(payload_text, u"Failed to parse payload", u"Failed to parse payload: '%s'");
    if (!payload) return;
    std::int32_t result = 0;
    // A missing result counts as a successful start here, while an answer to a start request with
    // no payload counts as refused.
    if (!payload->getInt(u"result", result)) {
        KOL_LOG(2, u"Failed to get scan started result '%s'", payload_text);
        result = 0;
    }
    std::u16string error;
    if (!payload->readString(u"err_msg", error))
        KOL_LOG(2, u"Failed to get scan started error message value '%s'", payload_text);
    if (result != 0) {
        KOL_LOG(4, u"Start Scan error: '%s'.", error);
        OnScanError();
        return;
    }
    {
        std::lock_guard rcs(rcs_lock_);
        std::lock_guard lock(cache_lock_);
        if (legacy_scan_type_ != 2 || rcs_total_ == rcs_list_.size() + 1) cache_.m_percent = 0;
        cache_.m_progress = 2;
        set_flags(0, 1, 0, 0);
    }
    DumpInternalState();
    // Gives the client the results object at the start, so it has the collection before the first
    // infection is added.
    OnScanResult();
}

// The status, the malware name and the item name are all required; without one the message is
// logged and no record is made. A complete one becomes a record in scan_result_ before the client
// is told, so the client finds it there when it looks.
void KolODSProgressBridge::HandleInfectedItems() {
    KOL_LOG(1, u"HandleInfectedItems");
    const std::u16string whole = parser_->toString();
    std::u16string payload_text;
    if (!parser_->getValueAsString(u"payload", payload_text)) {
        KOL_LOG(4, u"Failed to get '%s' value from message: '%s'", u"payload", whole);
        return;
    }
    auto payload = parse(payload_text);
    if (!payload) {
        KOL_LOG(4, u"Failed to parse payload '%s'", payload_text);
        return;
    }
    std::int32_t status = 0;
    std::u16string malware, item;
    if (!payload->getInt(u"status", status)) {
        KOL_LOG(4, u"Failed to get '%s' value from message: '%s'", u"status", whole);
        return;
    }
    if (!payload->readString(u"malware_name", malware)) {
        KOL_LOG(4, u"Failed to get '%s' value from message: '%s'", u"malware_name", whole);
        return;
    }
    if (!payload->readString(u"item_name", item)) {
        KOL_LOG(4, u"Failed to get '%s' value from message: '%s'", u"item_name", whole);
        return;
    }
    KOL_LOG(1, u"+HandleInfectedItems, malware_name: '%s'", malware);
    CQvObInfection* record = nullptr;
    // The infection could not be recorded, so the error is notified and the scan is asked to stop,
    // rather than letting it run on with results that lack an item.
    if (!scan_result_ || FAILED(CQvObInfection::Create(&record))) {
        KOL_LOG(4, u"Failed to create the infection object instance");
        OnScanError();
        StopScan();
        return;
    }
    auto held = host::com::ComPtr<CQvObInfection>::adopt(record);
    record->set_object_type(5);
    record->set_file_name(item);
    record->add_virus_name(malware);
    LONG end_reached = 0;
    scan_result_->AddScanResult(toLegacyInfectedStatus(status), record, &end_reached);
    bool paused;
    {
        std::lock_guard lock(cache_lock_);
        paused = cache_.m_paused != 0;
        // The record is already in the results; only the notice is put off. HandleScanResumed
        // sends a single one, however many infections were found during the pause.
        if (paused) cache_.m_infection_pending = true;
    }
    if (!paused) {
        OnInfectionDetected();
        OnScanResult();
    }
}

void KolODSProgressBridge::HandleScanProgress() {
    std::unique_lock lock(cache_lock_);
    // Covers both a confirmed pause and one only asked for. m_progress is not set back to 2 here:
    // ResumeScan acts only on 5, so a late progress message would otherwise leave the scan
    // impossible to resume.
    if (cache_.m_paused || cache_.m_paused_or_pausing) {
        KOL_LOG(1, u"Got a progress message after a pause was sent. Update cache but don't update the UI.");
        if (scan_result_) scan_result_->SetScannedCount(static_cast<LONG>(cache_.m_scanned));
        DumpInternalState();
        return;
    }
    cache_.m_progress = 2;
    cache_.m_scan_state = 1;
    KOL_LOG(1, u"TotalScanned: %ld", static_cast<std::int32_t>(cache_.m_scanned));
    if (scan_result_) scan_result_->SetScannedCount(static_cast<LONG>(cache_.m_scanned));
    set_flags(0, 1, 0, 0);
    DumpInternalState();
    // Copied so that the lock can go before the client is called. A client that calls
    // GetCurrentFile or PauseScan from the notice needs that same lock.
    const std::u16string item = cache_.m_current_item;
    lock.unlock();
    OnScanning(item);
}

// The normal end of a completed scan, reached from HandleScanFinished. The scan_stopped broadcast
// does not come here but goes to HandleScanCanceled.
void KolODSProgressBridge::HandleScanStopped() {
    KOL_LOG(1, u"+HandleScanStopped");
    std::int32_t scan_type;
    std::uint32_t scanned;
    double seconds;
    {
        std::lock_guard lock(cache_lock_);
        cache_.m_progress = 4;
        cache_.m_scan_state = 4;
        set_flags(0, 0, 0, 1);
        // Nanoseconds to seconds: 2,500,000,000 gives 2.5.
        seconds = static_cast<double>(steady_now_ns() - cache_.m_start_time) / 1e9;
        scan_type = cache_.m_scan_type;
        scanned = cache_.m_scanned;
    }
    KOL_LOG(1, u"=============== Scan finished ===============");
    KOL_LOG(1, u"Scan Type: '%ld'.", scan_type);
    KOL_LOG(1, u"Scan Total: '%lu'.", scanned);
    KOL_LOG(1, u"Scan Time: '%.2f' seconds", seconds);
    KOL_LOG(1, u"=============================================");
    DumpInternalState();
    // Its synchronous waiter is let go before the session hears of the end, so a client
    // that starts again on that notice is not refused as still waiting.
    {
        std::lock_guard lock(promise_lock_);
        finished_promise_.reset();
    }
    OnScanCompleted(false);
    scan_ended();
}

// Ends both a cancelled scan and one the engine stopped early. m_progress becomes 4 as after a
// completed scan; what tells them apart is scan state 3 instead of 4 and the true handed to
// OnScanCompleted.
void KolODSProgressBridge::HandleScanCanceled() {
    KOL_LOG(1, u"+HandleScanCanceled");
    std::uint32_t scanned;
    {
        std::lock_guard lock(cache_lock_);
        cache_.m_progress = 4;
        set_flags(0, 0, 0, 1);
        cache_.m_scan_state = 3;
        scanned = cache_.m_scanned;
    }
    DumpInternalState();
    if (scan_result_) scan_result_->SetScannedCount(static_cast<LONG>(scanned));
    // Its synchronous waiter is let go before the session hears of the end, so a client
    // that starts again on that notice is not refused as still waiting.
    {
        std::lock_guard lock(promise_lock_);
        finished_promise_.reset();
    }
    OnScanResult();
    OnScanCompleted(true);
    scan_ended();
}

// Reached from the scan_paused broadcast and from the answer to this bridge's own pause request.
// Setting m_progress to 5 is what allows ResumeScan to send its request.
void KolODSProgressBridge::HandleScanPaused() {
    KOL_LOG(1, u"Handle Scan Paused");
    {
        std::lock_guard lock(cache_lock_);
        set_flags(1, 0, 1, 0);
        cache_.m_scan_state = 2;
        cache_.m_progress = 5;
    }
    DumpInternalState();
    OnScanPaused();
}

void KolODSProgressBridge::HandleScanResumed() {
    KOL_LOG(1, u"Scan Resumed");
    bool pending;
    {
        std::lock_guard lock(cache_lock_);
        set_flags(0, 1, 0, 0);
        cache_.m_scan_state = 1;
        cache_.m_progress = 6;
        // Read and cleared in one step under the lock, so infections put off during the pause are
        // announced once and not again at the next resume.
        pending = std::exchange(cache_.m_infection_pending, false);
    }
    DumpInternalState();
    OnScanResumed();
    if (pending) {
        OnInfectionDetected();
        OnScanResult();
    }
}

// The counters are reset first, so the next scan counts from 0. The waiter must get its counts
// before HandleScanFinished, because the end of the scan drops a promise that is still
// unfulfilled.
void KolODSProgressBridge::handle_scan_end() {
    broadcasts_received_ = 0;
    messages_sent_ = -1;
    wait_timeout_.reset();
    handle_scan_end_synchronous();
    HandleScanFinished();
}

// Passes the engine's counts to a synchronous waiter, if there is one. If the payload cannot be
// read the promise stays unfulfilled, and the end handling that follows drops it, so the waiter
// returns with a failure.
bool KolODSProgressBridge::handle_scan_end_synchronous() {
    KOL_LOG(1, u"Scan Finished");
    std::u16string payload_text;
    // The payload saved when scan_finished arrived is preferred, because after a delayed end
    // parser_ holds a later message.
    if (finished_payload_) {
        payload_text = std::move(*finished_payload_);
        finished_payload_.reset();
    } else if (!parser_->getValueAsString(u"payload", payload_text)) {
        KOL_LOG(4, u"Failed to get payload '%s'", parser_->toString());
        return false;
    }
    auto payload = parse(payload_text);
    if (!payload) {
        KOL_LOG(4, u"Failed to parse payload '%s'", payload_text);
        return false;
    }
    std::int32_t values[6] = {};
    const char16_t* names[6] = {u"found", u"issues", u"resolved", u"state", u"status", u"scanned"};
    // One missing field abandons the whole set, so a waiter never receives counts that are partly
    // zero for want of data.
    for (int i = 0; i < 6; ++i) {
        if (!payload->getInt(names[i], values[i])) {
            KOL_LOG(4, u"Failed to get '%s' value from message: '%s'", names[i], payload_text);
            return false;
        }
    }
    std::lock_guard lock(promise_lock_);
    if (!finished_promise_) {
        KOL_LOG(1, u"Ignoring scan result - nobody waiting to synchronize");
        return false;
    }
    scan_finished_info_ info{};
    info.found = static_cast<ULONG>(values[0]);
    info.issues = static_cast<ULONG>(values[1]);
    info.resolved = static_cast<ULONG>(values[2]);
    info.state = static_cast<ULONG>(values[3]);
    info.status = static_cast<ULONG>(values[4]);
    info.scanned = static_cast<ULONG>(values[5]);
    finished_promise_->set_value(info);
    // Removed once fulfilled, so another synchronous scan can start. The waiter's future keeps the
    // shared value alive.
    finished_promise_.reset();
    return true;
}

void KolODSProgressBridge::HandleScanFinished() {
    KOL_LOG(1, u"+HandleScanFinished");
    std::uint32_t scanned;
    {
        std::lock_guard lock(cache_lock_);
        scanned = cache_.m_scanned;
    }
    if (scan_result_) scan_result_->SetScannedCount(static_cast<LONG>(scanned));
    // The entry just scanned leaves the list. If others remain, the next one is queued and the
    // method returns without ending the scan, so the client sees one scan and one completion for
    // the whole list.
    if (legacy_scan_type_ == 2) {
        bool remaining;
        {
            std::lock_guard rcs(rcs_lock_);
            if (!rcs_list_.empty()) rcs_list_.pop_front();
            KOL_LOG(1, u"RcsFileList size: %zu", rcs_list_.size());
            remaining = !rcs_list_.empty();
        }
        if (remaining) {
            if (queue_rcs_next_file()) return;
            NotifyError();
        }
    }
    HandleScanStopped();
}

// Only notes a time; ProcessReceivedMessages shortens its wait to match and then calls
// CallRcsNextFile. The thread is not blocked meanwhile and goes on handling messages. Both callers
// run on that thread, so the field needs no lock.
bool KolODSProgressBridge::queue_rcs_next_file() {
    rcs_due_ = std::chrono::steady_clock::now() + timing_.rcs_retry;
    return true;
}

// Takes the lock RcsNextFile relies on and checks for an empty list first, since that method reads
// the front entry. The list may have changed during the delay, because StartScan clears it.
void KolODSProgressBridge::CallRcsNextFile() {
    KOL_LOG(1, u"CallRcsNextFile");
    std::lock_guard rcs(rcs_lock_);
    if (rcs_list_.empty()) {
        NotifyError();
        return;
    }
    RcsNextFile();
}

// Handles answers to requests, told apart by sender_id. Resume and pause answers change the state
// at once; a start answer matters only for a right-click scan. An answer meant for another sender
// is logged and otherwise ignored.
void KolODSProgressBridge::HandleCoreResponse() {
    std::u16string sender;
    if (!parser_->readString(u"sender_id", sender))
        KOL_LOG(2, u"Failed to get sender id value '%s'", parser_->toString());
    std::u16string payload_text;
    if (!parser_->getValueAsString(u"payload", payload_text)) {
        KOL_LOG(2, u"Failed to get payload values '%s'", parser_->toString());
        payload_text.clear();
    }
    KOL_LOG(1, u"Core response message received: '%s'", sender);
    if (sender == sender_for(kResumeSender)) {
        HandleScanResumed();
        return;
    }
    if (sender == sender_for(kPauseSender)) {
        HandleScanPaused();
        return;
    }
    if (sender != sender_for(kStartSender)) {
        KOL_LOG(4, u"Unhandled message type, not core response or broadcast: '%s'", parser_->toString());
        return;
    }
    // An ordinary scan takes its start from the scan_started broadcast, so the answer itself
    // changes nothing here.
    if (legacy_scan_type_ != 2) {
        KOL_LOG(1, u"Recieved scan started response. Ignore message wait for the scan_started message");
        return;
    }
    auto payload = parse(payload_text);
    if (!payload) {
        KOL_LOG(2, u"Failed to parse payload value '%s'", payload_text);
        return;
    }
    std::int32_t result = 0;
    if (!payload->getInt(u"result", result)) {
        KOL_LOG(4, u"Failed to get scan started value '%s'", payload_text);
        return;
    }
    KOL_LOG(1, u"CORE_RESPONSE_STARTED_SENDER_ID, result = %d", result);
    if (result == 0) {
        std::lock_guard rcs(rcs_lock_);
        std::lock_guard lock(cache_lock_);
        cache_.m_current_item = rcs_list_.empty() ? std::u16string() : rcs_list_.front().location;
        cache_.m_scanned = 0;
        set_flags(0, 1, 0, 0);
        cache_.m_progress = 2;
        cache_.m_scan_state = 1;
        // Each accepted entry gets a full set of attempts, whatever the one before it needed.
        rcs_retry_count_ = 0;
        OnScanning(cache_.m_current_item);
        KOL_LOG(1, u"Recieved scan started response. Ignore message wait for the scan_started message");
        return;
    }
    // Checked before the count goes up. Counting from 0, refusals 1 to 17 each queue another
    // attempt, and the eighteenth finds 17 and gives up with an error.
    if (rcs_retry_count_ > 16) {
        std::u16string location;
        {
            std::lock_guard rcs(rcs_lock_);
            if (!rcs_list_.empty()) location = rcs_list_.front().location;
        }
        KOL_LOG(4, u"Max number of attempts exceeded trying to scan '%s'", location);
        NotifyError();
        KOL_LOG(1, u"Got the scan started response. Ignore message wait for the scan_started message");
        return;
    }
    KOL_LOG(1, u"RcsRetryCount %d", rcs_retry_count_);
    // The refused entry is still at the front of the list, so the next attempt sends the same
    // location.
    if (!queue_rcs_next_file()) NotifyError();
    ++rcs_retry_count_;
    KOL_LOG(1, u"Got the scan started response. Ignore message wait for the scan_started message");
}

// Takes the answer to one file request, drops that file from the list and asks for the next, so
// each answer drives the following request. When the list is empty the scan is completed. The
// result value is only logged: a file that failed does not stop the rest.
void KolODSProgressBridge::HandleRightClickScan() {
    KOL_LOG(1, u"+HandleRightClickScan");
    std::u16string payload_text;
    auto payload = message_payload(payload_text, u"Failed to get payload '%s'", u"Failed to parse payload '%s'");
    if (!payload) return;
    std::int32_t result = 0;
    if (!payload->getInt(u"scanfile_result", result)) {
        KOL_LOG(4, u"Failed to get kol scan file response result value '%s'", parser_->toString());
        return;
    }
    std::unique_lock rcs(rcs_lock_);
    std::unique_lock lock(cache_lock_);
    set_flags(0, 1, 0, 0);
    KOL_LOG(1, u"Scan file response result: '%d'", result);
    if (scan_result_) scan_result_->SetScannedCount(static_cast<LONG>(cache_.m_scanned));
    if (!rcs_list_.empty()) rcs_list_.pop_front();
    if (!rcs_list_.empty()) {
        const std::uint64_t remaining = rcs_list_.size();
        // The share of files done: 30 scanned with 10 left gives 3000 / 40 = 75. At least one
        // entry remains here, so the divisor is not zero.
        cache_.m_percent = static_cast<std::int32_t>(static_cast<std::uint64_t>(cache_.m_scanned) * 100 /
                                                     (remaining + cache_.m_scanned));
        const rcs_entry next = rcs_list_.front();
        if (SendFileScanRequest(next.location, next.calling_pid)) {
            cache_.m_current_item = next.location;
            cache_.m_progress = 2;
            cache_.m_scan_state = 1;
            OnScanning(next.location);
        } else {
            // Released first because NotifyError takes cache_lock_ itself.
            lock.unlock();
            NotifyError();
        }
        return;
    }
    cache_.m_percent = 100;
    cache_.m_progress = 4;
    cache_.m_scan_state = 4;
    set_flags(0, 0, 0, 1);
    OnScanCompleted(false);
    lock.unlock();
    rcs.unlock();
    scan_ended();
}

void KolODSProgressBridge::handle_set_scan_parameters() {
    std::u16string payload_text;
    auto payload = message_payload(payload_text, u"Failed to parse payload", u"Failed to parse payload: '%s'");
    if (!payload) return;
    bool shutdown = false;
    if (!payload->getBool(u"shutdown_on_complete", shutdown)) {
        KOL_LOG(2, u"No 'shutdown_on_complete' in '%s'", payload_text);
        // Without a readable setting the client is told false, so a damaged message cannot
        // announce a shutdown at the end of the scan.
        shutdown = false;
    }
    OnSetScanParameters(shutdown);
}

void KolODSProgressBridge::handle_get_scan_parameters() { OnGetScanParameters(); }

// Afterwards a bridge of its own scans ignores the engine's broadcasts, and refuses to steer what
// runs, until it has sent a new start request.
void KolODSProgressBridge::scan_ended() {
    // A synchronous scan whose counts did not come is let go at once.
    {
        std::lock_guard lock(promise_lock_);
        finished_promise_.reset();
    }
    if (!follows_every_scan_) {
        own_scan_ = false;
        start_pending_ = false;
    }
}

// Reads and parses the payload of the current message, or logs why not and returns null, so
// callers just return. The text comes back as well, for use in their own log lines.
std::unique_ptr<Orvik::JSONParser> KolODSProgressBridge::message_payload(std::u16string& text, const char16_t* absent,
                                                                         const char16_t* bad) {
    if (!parser_->getValueAsString(u"payload", text)) {
        // Some callers' texts have a place for the message and some do not. The message is passed
        // only where there is a '%' to take it, as in "Failed to get payload '%s'".
        if (std::u16string_view(absent).find(u'%') != std::u16string_view::npos)
            KOL_LOG(4, absent, parser_->toString());
        else
            KOL_LOG(4, absent);
        return nullptr;
    }
    auto payload = parse(text);
    if (!payload) KOL_LOG(4, bad, text);
    return payload;
}

// The caller holds cache_lock_. Setting the four together keeps them consistent: 0, 1, 0, 0 is a
// running scan, 1, 0, 1, 0 a paused one and 0, 0, 0, 1 a finished one.
void KolODSProgressBridge::set_flags(std::int32_t paused, std::int32_t pause_allowed, std::int32_t paused_or_pausing,
                                     std::int32_t finished) {
    cache_.m_paused = paused;
    cache_.m_pause_allowed = pause_allowed;
    cache_.m_paused_or_pausing = paused_or_pausing;
    cache_.m_finished = finished;
}

// Takes no lock, because callers such as HandleScanProgress already hold cache_lock_. The level is
// tested first so that the line is not put together when it would not be written.
void KolODSProgressBridge::DumpInternalState() const {
    if (!kol_log::enabled(1)) return;
    KOL_LOG(1, u"[Paused:'%s'][IsPausedAllowed:'%s'][IsPausedOrPausing:'%s'][IsFinished:'%s'][Progress:'%ld']"
               u"[Percent:'%lu'][ScanState:'%d']",
            yes_no(cache_.m_paused), yes_no(cache_.m_pause_allowed), yes_no(cache_.m_paused_or_pausing),
            yes_no(cache_.m_finished), cache_.m_progress, static_cast<std::uint32_t>(cache_.m_percent),
            cache_.m_scan_state);
}

namespace progress_bridge_cpp {
// An object at namespace scope, constructed during static initialisation, so no function here has
// to call it.
const RegisterComponent<KolODSProgressBridge> kRegisterBridge(KolODSProgressBridge::kName);
}

}  // namespace halvo
