/*
 * Carries one client scan from start to close. StartScanFromProcess hands the scan to the progress
 * bridge, and the engine's news comes back through the callback into Progress, which first updates
 * the detection tables, then stores the state that clients poll, and last logs, pulses the event
 * and ends or closes the session. lock_ guards the session state, detections_mutex_ the
 * detections, PUP groups and counters, and log_mutex_ the scan log. Initialize must succeed before
 * a scan can start. Closing takes effect once, and its report may run on a counted thread that
 * wait_for_close_work waits for.
 */
#include "service/ods_com/ods_session.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>

#include "host/os/power_source.h"
#include "host/process/sessions.h"
#include "host/process/token.h"
#include "host/win/time.h"
#include "platform/messaging/message.h"
#include "platform/messaging/message_bus_client.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Utils/orq_config.h"
#include "service/Utils/settings_object.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/telemetry_helper.h"
#include "service/Utils/update_manager.h"
#include "service/ods_com/monitors.h"
#include "service/ods_com/scan_api.h"
#include "service/ods_com/ods_server.h"
#include "service/ods_com/platform_clients.h"
#include "service/ods_com/qvobodslib_dispatch.h"
#include "service/ods_com/scan_event.h"
#include "service/suite_com/orq_telemetry.h"

namespace halvo {

namespace ods_session_cpp {

using host::com::ComPtr;

// Used in two ways: GetInfectionStatus and GetPUPStatus return it as a failing HRESULT, while
// GetInfectionDetails and GetPUPDetails put it in plResult and return S_OK. A caller of the latter
// two must look at plResult to learn that the id is unknown.
constexpr LONG kNotFound = static_cast<LONG>(0x80070490);
constexpr LONG kNoCurrentFile = 0x0405271E;
constexpr DWORD kBridgeRefused = 1627;

// Null means that make_scan_callback builds a CQvObScanCallback. It is atomic because it can be
// exchanged while other threads are initializing sessions.
std::atomic<ScanCallbackMaker> g_callback_maker{nullptr};

// Close work running on threads of its own; the server waits for it at its stop.
struct close_work_count {
    std::mutex mutex;
    std::condition_variable cv;
    // Raised before the work starts and lowered under the mutex once the work has dropped its
    // session, so zero means no counted close still holds one.
    int running = 0;
};
// Allocated once and never destroyed, so a detached close thread that is still running while the
// process exits can lock the mutex and signal the condition variable.
close_work_count& close_work() {
    static auto* c = new close_work_count;
    return *c;
}

ods::shared_type_info& type_info_cache() {
    static auto* t = new ods::shared_type_info(IQvObODSSession7::iid);
    return *t;
}

// The COM caller of the call this thread serves; none for the service's own calls (the
// bridge's notifications, the scheduler).
std::optional<host::process::Identity> caller() { return host::com::current_caller(); }
// A call with no COM caller is the service's own and counts as an administrator's, so internal
// calls pass the same checks without a special path.
bool caller_is_admin() {
    auto c = caller();
    return !c || c->is_admin();
}
// A non-administrator scans as itself: the process it names is its own.
ULONG caller_pid(ULONG requested) {
    // For a non-administrator with pid 4242, a request for 100 becomes 4242 with a log line, and a
    // request for 0 becomes 4242 silently. An administrator's value, or the service's own, passes
    // unchanged, 0 included. It must run on the thread that serves the call, because that is where
    // the caller is looked up.
    auto c = caller();
    if (!c || c->is_admin()) return requested;
    if (requested != 0 && requested != static_cast<ULONG>(c->pid))
        KOL_LOG(2, u"callingPid %lu of a non-administrator replaced by its own %lu", requested,
                static_cast<ULONG>(c->pid));
    return static_cast<ULONG>(c->pid);
}

// Local time as an OLE date, a count of days whose fraction is the time of day. report_scan_end
// relies on that unit when it turns the difference of two such dates into seconds.
double now_ole_date() {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    DATE d = 0;
    SystemTimeToVariantTime(&st, &d);
    return d;
}

void set_i4(VARIANT* v, LONG value) {
    VariantInit(v);
    v->vt = VT_I4;
    v->lVal = value;
}

// One-dimensional arrays of VARIANT (VT_I4 or VT_BSTR elements) in VT_ARRAY | VT_VARIANT.
HRESULT put_array(VARIANT* out, LONG lower, std::size_t count, const std::function<HRESULT(VARIANT&, std::size_t)>& fill) {
    VariantInit(out);
    // A count of 0 gives a valid array with no elements, so callers get an empty list and not an
    // error. The lower bound is the caller's choice: lists start at 0, while the per-type counters
    // start at 1.
    SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, lower, static_cast<ULONG>(count));
    if (!sa) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < count; ++i) {
        // Each round has its own element. SafeArrayPutElement stores a copy, so the wrapper still
        // owns and clears the one filled here.
        host::com::Variant element;
        HRESULT hr = fill(element, i);
        LONG index = lower + static_cast<LONG>(i);
        if (SUCCEEDED(hr)) hr = SafeArrayPutElement(sa, &index, &element);
        if (FAILED(hr)) {
            // Destroying the array also frees the elements already stored in it. The output was
            // set to empty at the start and is filled in only after the loop, so a failure never
            // leaves the caller with a half-built array.
            SafeArrayDestroy(sa);
            return hr;
        }
    }
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = sa;
    return S_OK;
}
HRESULT put_i4_array(VARIANT* out, LONG lower, const std::vector<LONG>& values) {
    return put_array(out, lower, values.size(), [&](VARIANT& v, std::size_t i) {
        set_i4(&v, values[i]);
        return S_OK;
    });
}
HRESULT put_bstr_array(VARIANT* out, LONG lower, const std::vector<std::u16string>& values) {
    return put_array(out, lower, values.size(), [&](VARIANT& v, std::size_t i) {
        v.vt = VT_BSTR;
        // The explicit length keeps any null characters inside the string, and an empty string
        // still yields a real BSTR, so null here means only that memory ran out.
        v.bstrVal = SysAllocStringLen(values[i].data(), static_cast<UINT>(values[i].size()));
        return v.bstrVal ? S_OK : E_OUTOFMEMORY;
    });
}

// A value that cannot be converted reads as 0, just like a true 0 or an empty VARIANT. Callers
// that test for 0, such as the check for a scan that ended early, therefore treat unreadable
// information as success.
LONG variant_i4(const VARIANT& v) {
    host::com::Variant copy;
    if (FAILED(VariantChangeType(&copy, &v, 0, VT_I4))) return 0;
    return copy.lVal;
}

// Reads the statistics array of a scan result and walks its cells (object, stat, value).
HRESULT for_each_stat(IQvObScanResult2* result, const std::function<void(LONG, LONG, LONG)>& cell) {
    host::com::Variant stats;
    LONG r = 0;
    HRESULT hr = result->GetStats2(&stats, &r);
    if (FAILED(hr)) return hr;
    if (!(stats.vt & VT_ARRAY) || !stats.parray || SafeArrayGetDim(stats.parray) != 2) return E_UNEXPECTED;
    SAFEARRAY* sa = stats.parray;
    // The ranges start out empty, 0 to -1, so an upper bound that cannot be read gives a loop that
    // visits nothing.
    LONG o_lo = 0, o_hi = -1, s_lo = 0, s_hi = -1;
    SafeArrayGetLBound(sa, 1, &o_lo);
    SafeArrayGetUBound(sa, 1, &o_hi);
    SafeArrayGetLBound(sa, 2, &s_lo);
    SafeArrayGetUBound(sa, 2, &s_hi);
    // The collection hands the array out locked: whoever receives it unlocks it.
    SafeArrayUnlock(sa);
    for (LONG o = o_lo; o <= o_hi; ++o)
        for (LONG s = s_lo; s <= s_hi; ++s) {
            LONG index[2] = {o, s};
            host::com::Variant v;
            // A cell that cannot be read is skipped and the walk goes on; the caller still gets
            // S_OK and simply misses that cell's value.
            if (SUCCEEDED(SafeArrayGetElement(sa, index, &v))) cell(o, s, variant_i4(v));
        }
    return S_OK;
}

}  // namespace ods_session_cpp

using namespace ods_session_cpp;

// Returns the maker that was in force, so that a caller can put it back later. Passing null brings
// back the built-in callback object. Sessions that are already initialized keep the callbacks they
// have.
ScanCallbackMaker set_scan_callback_maker(ScanCallbackMaker maker) { return g_callback_maker.exchange(maker); }

// The session may be null: Initialize asks for one such callback, tied to no session, to hand to
// the scanner and the result when the session closes. On success the reference passes to the
// caller through out.
HRESULT make_scan_callback(CQvObODSSession* session, IQvObScanCallback** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (ScanCallbackMaker maker = g_callback_maker.load()) return maker(session, out);
    CQvObScanCallback* holder = nullptr;
    const HRESULT hr = CQvObScanCallback::Create(session, &holder);
    *out = holder;
    return hr;
}


// ---- the session object ----

CQvObODSSession* CQvObODSSession::Create() {
    auto* s = new (std::nothrow) CQvObODSSession;
    if (!s) return nullptr;
    // The constructor creates the marshaler but cannot report a failure, so the check is made here
    // and a session without one is never handed out. Release, not delete, ends the object, as for
    // any other holder of a reference.
    if (!s->marshaler_) {
        s->Release();
        return nullptr;
    }
    return s;
}

CQvObODSSession::CQvObODSSession() {
    // Both times begin at creation, so a session that closes before any scan still logs valid
    // dates and a length of zero.
    scan_start_time_ = scan_end_time_ = now_ole_date();
    CQvActiveMonitor::Instance().EndSystemActivity();
    // With the free-threaded marshaler, threads of this process in any apartment call the object
    // directly. COM therefore does not serialize the calls, and the session's own mutexes have to.
    CoCreateFreeThreadedMarshaler(this, marshaler_.put());
    type_info_ = type_info_cache().acquire();
}

// A delayed close holds a reference to the session, so when the destructor runs, that thread has
// either let go already or is the one running it. The join therefore waits only for a thread that
// has finished with the session.
CQvObODSSession::~CQvObODSSession() {
    abort_delayed_close();
    {
        std::lock_guard lock(delayed_mutex_);
        if (delayed_thread_.joinable()) {
            // The delayed close may hold the last reference itself.
            if (delayed_thread_.get_id() == std::this_thread::get_id()) delayed_thread_.detach();
            else delayed_thread_.join();
        }
    }
    type_info_cache().release(type_info_);
}

HRESULT CQvObODSSession::Initialize(CQvObODS* owner, DWORD windows_session_id, LONG scan_type,
                                    DWORD session_cookie) {
    {
        std::lock_guard lock(lock_);
        owner_server_ = owner;
        // The owner is kept twice: owner_ holds the reference that keeps the server alive, and
        // owner_server_ is the plain pointer for calls that are not on the COM interface. They are
        // set and cleared together, since owner_server_ is valid only while owner_ holds.
        owner_ = owner ? ComPtr<IQvObODS2>(owner) : nullptr;
        windows_session_id_ = windows_session_id;
        scan_type_ = scan_type;
        config_id_ = -1;
        closed_ = 0;
        control_code_ = 0;
        session_cookie_ = session_cookie;
        // What GetScanProgress reports until the first Progress call replaces it.
        progress_id_ = 0x10000;
        VariantClear(&progress_info1_);
        VariantClear(&progress_info2_);
        scanner_ = nullptr;
        scan_result_ = nullptr;
    }
    // A failed session is released by its maker: it must not keep itself alive through
    // its callback holder.
    auto fail = [this](HRESULT hr, const char16_t* text) {
        KOL_LOG(4, text);
        callback_ = nullptr;
        detached_callback_ = nullptr;
        bridge_ = nullptr;
        owner_ = nullptr;
        owner_server_ = nullptr;
        return hr;
    };
    // The session owns this callback and the callback holds the session, a cycle that
    // close_session breaks by dropping callback_. The second callback has no session; it takes the
    // first one's place in the scanner and the result at close, so that they still have an object
    // to notify.
    if (FAILED(make_scan_callback(this, callback_.put())) || !callback_)
        return fail(E_OUTOFMEMORY, u"Unable to create the scan callback object.");
    if (FAILED(make_scan_callback(nullptr, detached_callback_.put())) || !detached_callback_)
        return fail(E_OUTOFMEMORY, u"Unable to create the scan callback object.");
    bridge_ = get_typed_component<IKolODSProgressBridge>(kProgressBridgeComponentName);
    if (!bridge_) return fail(E_OUTOFMEMORY, u"Unable to create a Kol ODS Progress Bridge component.");
    // An administrator's session (and the service's own) follows every scan the engine runs.
    bridge_->set_follows_every_scan(caller_is_admin());
    // Progress may arrive from the moment the callback is in place. That is why it is set last,
    // after the fields are reset and the bridge knows which scans to follow.
    if (!bridge_->SetCallback(callback_)) return fail(E_INVALIDARG, u"Failed to set the callback for the bridge.");
    return S_OK;
}

HRESULT CQvObODSSession::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // All versions of the interface are answered with the same pointer, which also keeps the
    // IUnknown identity constant as COM requires. IDispatch is offered only when type information
    // was acquired, because the dispatch methods work from it.
    if (riid == IID_IUnknown || riid == IQvObODSSession::iid || riid == IQvObODSSession2::iid ||
        riid == IQvObODSSession3::iid || riid == IQvObODSSession4::iid || riid == IQvObODSSession5::iid ||
        riid == IQvObODSSession6::iid || riid == IQvObODSSession7::iid || (riid == IID_IDispatch && type_info_)) {
        *ppv = static_cast<IQvObODSSession7*>(this);
        AddRef();
        return S_OK;
    }
    if (riid == IID_IMarshal && marshaler_) return marshaler_->QueryInterface(riid, ppv);
    return E_NOINTERFACE;
}

ULONG CQvObODSSession::AddRef() { return refs_.add(); }

ULONG CQvObODSSession::Release() {
    ULONG n = refs_.release();
    if (n == 0) delete this;
    // The count is returned from a local because after the delete no member may be read.
    return n;
}

HRESULT CQvObODSSession::GetTypeInfoCount(UINT* count) { return ods::type_info_count(count); }

HRESULT CQvObODSSession::GetTypeInfo(UINT, LCID, ITypeInfo** info) { return ods::get_type_info(type_info_, info); }

HRESULT CQvObODSSession::GetIDsOfNames(REFIID, const LPCOLESTR* names, UINT count, LCID, DISPID* ids) {
    return ods::get_ids_of_names(type_info_, names, count, ids);
}

HRESULT CQvObODSSession::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                EXCEPINFO* excep, UINT* arg_error) {
    return ods::invoke(static_cast<IQvObODSSession7*>(this), type_info_, id, flags, params, result, excep, arg_error);
}

// ---- small methods ----

HRESULT CQvObODSSession::GetScanType(LONG* plScanType) {
    if (!plScanType) return E_INVALIDARG;
    *plScanType = scan_type_;
    return S_OK;
}

HRESULT CQvObODSSession::SetConfigId(LONG lConfigId) {
    config_id_ = lConfigId;
    return S_OK;
}

HRESULT CQvObODSSession::GetConfigId(LONG* plConfigId) {
    if (!plConfigId) return E_INVALIDARG;
    *plConfigId = config_id_;
    return S_OK;
}

HRESULT CQvObODSSession::StartDATUpdate(LONG*) { return E_NOTIMPL; }
HRESULT CQvObODSSession::SkipDATUpdate(LONG*) { return E_NOTIMPL; }

// Powering the machine off at the end of a scan is the administrators' choice: a user's
// session may not turn the machine off under everyone else.
HRESULT CQvObODSSession::SetControl(LONG lControlCode) {
    if (!caller_is_admin()) {
        KOL_LOG(4, u"SetControl(%ld) refused: the caller is not an administrator", lControlCode);
        return E_ACCESSDENIED;
    }
    // The code is acted on in UpdateScanStatistics: a value other than 0 powers the machine off,
    // but only after a scan that was not ended early and detected nothing.
    control_code_ = lControlCode;
    return S_OK;
}

HRESULT CQvObODSSession::GetControl(LONG* plControlCode) {
    if (!plControlCode) return E_INVALIDARG;
    *plControlCode = control_code_;
    return S_OK;
}

std::u16string CQvObODSSession::scan_type_trigger_name(LONG scan_type) {
    switch (scan_type) {
        case 1: return u"CUSTOM";
        case 2: return u"RIGHTCLICK";
        case 4: return u"SCHEDULED";
        case 8: return u"RESTART";
        case 16: return u"QUICK";
        case 32: return u"FULL";
        case 64: return u"PLUGIN";
        default: {
            // The types are single bits, so a combination has no name: 3 becomes "UNKNOWN (3)".
            // The number is plain ASCII, so each byte can be widened to one UTF-16 unit.
            std::string n = std::to_string(scan_type);
            return u"UNKNOWN (" + std::u16string(n.begin(), n.end()) + u")";
        }
    }
}

// Null means that the type has no settings section, and SetScanTimes then stores no dates.
const char16_t* CQvObODSSession::scan_type_section_name(LONG scan_type) {
    switch (scan_type) {
        case 1: return u"CustomScan";
        case 2: return u"RightClickScan";
        case 4: return u"ScheduledScan";
        case 8: return u"RestartScan";
        case 16: return u"QuickScan";
        case 32: return u"FullScan";
        case 64: return u"PlugInScan";
        default: return nullptr;
    }
}

int CQvObODSSession::scan_type_telemetry_kind(LONG scan_type) {
    // The kind is the position of the type's bit, counted from 1: 1 gives 1, 4 gives 3, 32 gives 6
    // and 64 gives 7. Anything else, such as 3 or 128, gives 0.
    for (int kind = 1, bit = 1; kind <= 7; ++kind, bit <<= 1)
        if (scan_type == bit) return kind;
    return 0;
}

void CQvObODSSession::publish(const char16_t* topic, const std::u16string& payload) {
    // Starting from failure means that a missing bus or a message that could not be created ends
    // in the same log line as a refused publish. The caller is not told, so a lost message never
    // stops a scan or a close.
    Orvik::MODULE_STATUS status = Orvik::MODULE_STATUS_UNSUCCESSFUL;
    auto bus = Orvik::MessageBusClient::getInstance();
    auto message = Orvik::Message::create(topic, u"QvODS", payload);
    if (bus && message) status = bus->publish(message);
    if (status != Orvik::MODULE_STATUS_SUCCESS)
        KOL_LOG(4, u"Failed to publish message. MsgBus: %p, msg: %p, status: 0x%lX", static_cast<const void*>(bus.get()),
                static_cast<const void*>(message.get()), static_cast<DWORD>(status));
}

// ---- closing ----

HRESULT CQvObODSSession::CloseSession(LONG* plResult) {
    if (!plResult) return E_INVALIDARG;
    *plResult = 0;
    return close_session();
}

// May be called again and from several threads: the first caller to find closed_ clear under the
// lock does the work. A later call finds nothing to report, pulses the event and returns S_OK.
HRESULT CQvObODSSession::close_session() {
    ComPtr<IQvObODSSession7> self(this);  // the callback holder's reference goes below
    bool first = false;
    ComPtr<IQvObScanResult2> closing_result;
    {
        std::lock_guard lock(lock_);
        if (!closed_) {
            first = true;
            closed_ = 1;
            if (owner_server_) owner_server_->CloseSession(this);
            // Drops the holder that refers back to this session, which breaks the reference cycle.
            // Without the self reference above, this could free the session in the middle of the
            // method.
            callback_ = nullptr;
            if (scanner_) {
                LONG r = 0;
                scanner_->Stop(&r);
                // The scanner and the result can outlive the session in a client's hands. With the
                // detached callback their late notifications no longer reach a closed session or
                // keep it alive.
                scanner_->SetScanCallback2(detached_callback_.get(), &r);
            }
            if (scan_result_) {
                LONG r = 0;
                scan_result_->SetScanCallback2(detached_callback_.get(), &r);
            }
            // Copied under the lock for the report below, and set only on the first close. It
            // stays null if no scan ever delivered a result.
            closing_result = scan_result_;
        }
    }
    if (first) {
        // The bridge's shutdown waits for its message thread, which may be inside this
        // session's Progress waiting for the lock: never under it.
        if (bridge_) bridge_->Shutdown();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        std::string text = "{\"timestamp\":" + std::to_string(static_cast<std::uint64_t>(ms)) + "}";
        publish(u"Core.Antivirus.SessionReleased", std::u16string(text.begin(), text.end()));
    }
    // Pulsed after closed_ is set, so a client that wakes up and calls GetScanProgress already
    // reads the closed state.
    CQvGlobalEvent::PulseODSEvent();
    // A closed session needs no delayed close any more; it would only pulse again.
    if (first) abort_delayed_close();
    // True for a repeated close and for a session that never got a scan result; in both cases
    // there is nothing to report or log.
    if (!closing_result) return S_OK;
    // The report and the scan log may call out of the process: never under the lock. A
    // scheduled scan's are written before its close returns; others' on a thread of
    // their own, which holds the session.
    if (scan_type_ != 4) {
        auto& work = close_work();
        {
            std::lock_guard lock(work.mutex);
            // Counted before the thread exists. If the thread counted itself, wait_for_close_work
            // could see zero between its creation and its first step and let the server stop too
            // early.
            ++work.running;
        }
        try {
            std::thread([keep = ComPtr<CQvObODSSession>(this), closing_result]() mutable {
                keep->OnCloseSession(closing_result);
                // Both references go before the count is lowered. Once the waiting server sees
                // zero, this thread no longer keeps the session or the result alive.
                closing_result = nullptr;
                keep = nullptr;
                auto& w = close_work();
                std::lock_guard lock(w.mutex);
                --w.running;
                w.cv.notify_all();
            }).detach();
            return S_OK;
        } catch (const std::system_error&) {
            // std::thread throws when no thread can be started. The count is taken back, and
            // control falls through to the synchronous call below, so the report is written in any
            // case.
            KOL_LOG(4, u"Failed to perform action asynchronously due to system error. Performing synchronously");
            std::lock_guard lock(work.mutex);
            --work.running;
        }
    }
    OnCloseSession(closing_result);
    return S_OK;
}

// Returns true once no close work is running, at once if there was none, and false if the timeout
// passes first; the work then goes on.
bool CQvObODSSession::wait_for_close_work(std::chrono::milliseconds timeout) {
    auto& work = close_work();
    std::unique_lock lock(work.mutex);
    return work.cv.wait_for(lock, timeout, [&] { return work.running == 0; });
}

CQvODSLog::session_counters CQvObODSSession::scan_counters() {
    // The counters are copied under the lock and returned by value, so OnCloseSession can write
    // the log without holding up detection updates.
    std::lock_guard lock(detections_mutex_);
    // Infection types 1 and 2, stealth, the fourth counter, infection type 3.
    const LONG values[10] = {detected_[0], resolved_[0], detected_[1], resolved_[1], stealth_detected_,
                             stealth_resolved_, detected_[3], resolved_[3], detected_[2], resolved_[2]};
    CQvODSLog::session_counters counters;
    for (int i = 0; i < 10; ++i) counters.values[i] = static_cast<std::uint32_t>(values[i]);
    return counters;
}

void CQvObODSSession::OnCloseSession(const ComPtr<IQvObScanResult2>& result) {
    KOL_LOG(3, u"Started OnCloseSession(..)");
    // The thread may be new and without COM, or a caller's that already has it. Each successful
    // call, S_FALSE included, needs one CoUninitialize. RPC_E_CHANGED_MODE means that the thread
    // already has COM in another apartment model: the work can go on, but must not be balanced at
    // the end.
    const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (co == RPC_E_CHANGED_MODE) KOL_LOG(3, u"CoInitializeEx: hRC=0x%lx", static_cast<DWORD>(co));
    else if (FAILED(co)) KOL_LOG(4, u"CoInitializeEx: hRC=0x%lx", static_cast<DWORD>(co));
    // Neither failure reaches the client.
    CQvVirusMap::ReportScanResult(result.get());
    // Read before log_mutex_ is taken, so that this mutex and detections_mutex_ are never held
    // together here.
    const auto counters = scan_counters();
    {
        std::lock_guard lock(log_mutex_);
        ods_log_.LogStatistics(scan_type_, scan_start_time_, scan_end_time_, result.get(), ended_early_);
        ods_log_.LogStatistics2(scan_type_, result.get(), counters);
    }
    if (SUCCEEDED(co)) CoUninitialize();
}

// Does nothing if no delayed close was ever set up. The shared state is copied under
// delayed_mutex_ and stays valid even if another delayed close replaces it meanwhile.
void CQvObODSSession::abort_delayed_close() {
    std::shared_ptr<DelayedClose> state;
    {
        std::lock_guard lock(delayed_mutex_);
        state = delayed_state_;
    }
    if (!state) return;
    {
        // The flag is raised under the mutex the waiter uses for its check. Otherwise the notice
        // could fall between the waiter's check and its sleep and be lost, and the session would
        // close after all.
        std::lock_guard lock(state->mutex);
        state->abort->abort();
    }
    state->cv.notify_all();
}

HRESULT CQvObODSSession::close_session_delayed(std::int64_t delay_ms) {
    // Each delayed close has its own state, so aborting the earlier one cannot touch the one set
    // up here. At most one is in force: a new call replaces the last, and its delay starts afresh.
    auto state = std::make_shared<DelayedClose>();
    state->abort = std::make_shared<experimental::Keelbase::detail::abort_handle>();
    std::thread previous;
    {
        std::lock_guard lock(delayed_mutex_);
        if (delayed_state_) {
            {
                std::lock_guard l(delayed_state_->mutex);
                delayed_state_->abort->abort();
            }
            delayed_state_->cv.notify_all();
        }
        // Moved out so that it can be joined after delayed_mutex_ is released. The earlier thread
        // may be inside close_session, which calls abort_delayed_close and needs that mutex; a
        // join under it would never end.
        previous = std::move(delayed_thread_);
        delayed_state_ = state;
        ComPtr<IQvObODSSession7> self(this);
        try {
            delayed_thread_ = std::thread([self, state, delay_ms, cookie = session_cookie_]() mutable {
                KOL_LOG(3, u"Closing session (cookie = %ld) after a delay of %lld milliseconds", static_cast<LONG>(cookie),
                        static_cast<long long>(delay_ms));
                bool aborted;
                {
                    // This lock is gone before the session is closed below. It has to be, because
                    // close_session ends in abort_delayed_close, which takes the same mutex on
                    // this same thread.
                    std::unique_lock lock(state->mutex);
                    // The wait returns the value of the predicate: true when aborted, even if that
                    // came before the wait began, and false when the whole delay passed.
                    aborted = state->cv.wait_for(lock, std::chrono::milliseconds(delay_ms),
                                                 [&] { return state->abort->is_aborted(); });
                }
                if (!aborted) {
                    // Close work the server's stop waits for, as the other closes' threads are.
                    auto& work = close_work();
                    {
                        std::lock_guard lock(work.mutex);
                        // Counted only from here on. A delay that is still waiting is not close
                        // work, so the server's stop is not held up by it.
                        ++work.running;
                    }
                    LONG result = 0;
                    HRESULT hr = self->CloseSession(&result);
                    KOL_LOG(1, u"0x%lX Closed session with result = %ld", static_cast<DWORD>(hr), result);
                    self = nullptr;
                    std::lock_guard lock(work.mutex);
                    --work.running;
                    work.cv.notify_all();
                } else {
                    KOL_LOG(1, u"Skipping closing of session. User has requested scan details.");
                }
                self = nullptr;
            });
        } catch (const std::system_error&) {
            delayed_state_ = nullptr;
            return E_OUTOFMEMORY;
        }
    }
    if (previous.joinable()) {
        // A thread cannot join itself, so if the call comes from the earlier delayed thread, that
        // thread is let go instead.
        if (previous.get_id() == std::this_thread::get_id()) previous.detach();
        else previous.join();
    }
    return S_OK;
}

// ---- scan control ----

HRESULT CQvObODSSession::GetScanProgress(VARIANT* id, VARIANT* info1, VARIANT* info2) {
    if (!id || !info1 || !info2) return E_INVALIDARG;
    std::lock_guard lock(lock_);
    VariantInit(info1);
    VariantInit(info2);
    // A closed session answers with 0x10003 and moves the last progress id into the first
    // information value. Closed after id 4, for example, it gives 0x10003, 4 and an empty second
    // value, so a client can still tell how far the scan got.
    if (closed_) {
        set_i4(id, 0x10003);
        set_i4(info1, progress_id_);
        return S_OK;
    }
    set_i4(id, progress_id_);
    HRESULT hr = VariantCopy(info1, &progress_info1_);
    if (SUCCEEDED(hr)) hr = VariantCopy(info2, &progress_info2_);
    return hr;
}

HRESULT CQvObODSSession::GetScanInformation(VARIANT* pvProgressID, VARIANT* pvInfo1, VARIANT* pvInfo2,
                                            VARIANT* pvScanType, VARIANT* pvPercentage, VARIANT* pvIsPausingOrPaused,
                                            VARIANT* pvIsPauseAllowed, VARIANT* pvIsSkipAllowed,
                                            VARIANT* pvCurrentObjectName) {
    if (!pvProgressID || !pvInfo1 || !pvInfo2 || !pvScanType || !pvPercentage || !pvIsPausingOrPaused ||
        !pvIsPauseAllowed || !pvIsSkipAllowed || !pvCurrentObjectName) {
        KOL_LOG(4, u"One of the items passed into the function is null.");
        return E_INVALIDARG;
    }
    if (HRESULT hr = GetScanProgress(pvProgressID, pvInfo1, pvInfo2); FAILED(hr)) {
        KOL_LOG(4, u"Failed to get the scan progress. Error: 0x%lX", static_cast<DWORD>(hr));
        return hr;
    }
    // The progress was read under lock_, but the bridge's values are read after it was released,
    // one by one. The answer can therefore mix moments that lie slightly apart while a scan is
    // moving.
    if (!bridge_) return E_UNEXPECTED;
    set_i4(pvScanType, scan_type_);
    set_i4(pvPercentage, bridge_->GetProgressPercentage());
    set_i4(pvIsPausingOrPaused, bridge_->IsPausingOrPaused());
    set_i4(pvIsPauseAllowed, bridge_->IsPauseAllowed());
    set_i4(pvIsSkipAllowed, bridge_->IsSkipAllowed());
    const std::u16string file = bridge_->GetCurrentFile();
    VariantInit(pvCurrentObjectName);
    pvCurrentObjectName->vt = VT_BSTR;
    pvCurrentObjectName->bstrVal = SysAllocStringLen(file.data(), static_cast<UINT>(file.size()));
    if (!pvCurrentObjectName->bstrVal) {
        KOL_LOG(4, u"Failed to get the current file. Error: '0x%lX'.", static_cast<DWORD>(E_OUTOFMEMORY));
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CQvObODSSession::GetCurrentFile(VARIANT* pvFileName, LONG* plResult) {
    if (!bridge_ || !plResult) return E_INVALIDARG;
    const std::u16string file = bridge_->GetCurrentFile();
    // No current file is reported twice, by the HRESULT and by a code of its own in plResult, so a
    // client can tell it from a bad argument. This comes before the check of pvFileName, so a null
    // there matters only once there is a name to return.
    if (file.empty()) {
        KOL_LOG(2, u"Current file is empty");
        *plResult = kNoCurrentFile;
        return E_INVALIDARG;
    }
    if (!pvFileName) return E_POINTER;
    VariantInit(pvFileName);
    pvFileName->vt = VT_BSTR;
    pvFileName->bstrVal = SysAllocStringLen(file.data(), static_cast<UINT>(file.size()));
    *plResult = 0;
    return S_OK;
}

namespace {
// A missing bridge arrives here as false, so it gives the same answer as a refusal: E_FAIL, with
// the refusal code in plResult.
HRESULT bridge_answer(bool ok, LONG* plResult) {
    if (!plResult) return E_INVALIDARG;
    *plResult = ok ? 0 : static_cast<LONG>(kBridgeRefused);
    return ok ? S_OK : E_FAIL;
}
}  // namespace

HRESULT CQvObODSSession::StopScan(LONG* plResult) { return bridge_answer(bridge_ && bridge_->StopScan(), plResult); }
HRESULT CQvObODSSession::Pause(LONG* plResult) { return bridge_answer(bridge_ && bridge_->PauseScan(), plResult); }
HRESULT CQvObODSSession::Resume(LONG* plResult) { return bridge_answer(bridge_ && bridge_->ResumeScan(), plResult); }

HRESULT CQvObODSSession::IsPauseAllowed(LONG* plResult) {
    if (!plResult) return E_INVALIDARG;
    *plResult = bridge_ ? bridge_->IsPauseAllowed() : 0;
    return S_OK;
}
HRESULT CQvObODSSession::IsSkipAllowed(LONG* plResult) {
    if (!plResult) return E_INVALIDARG;
    *plResult = bridge_ ? bridge_->IsSkipAllowed() : 0;
    return S_OK;
}
HRESULT CQvObODSSession::IsPausingOrPaused(LONG* plResult) {
    if (!plResult) return E_INVALIDARG;
    *plResult = bridge_ ? bridge_->IsPausingOrPaused() : 0;
    return S_OK;
}

// Only the file argument is passed on; the registry and cookie arguments are accepted but have no
// effect. The pid of 0 names no process, and for a non-administrator caller_pid then fills in its
// own.
HRESULT CQvObODSSession::StartScan(VARIANT registry, VARIANT, VARIANT file, LONG* plResult) {
    return StartScanFromProcess(registry, file, 0, plResult);
}

HRESULT CQvObODSSession::StartScanWithUpdate(VARIANT registry, VARIANT cookies, VARIANT file, LONG* plResult) {
    return StartScan(registry, cookies, file, plResult);
}

HRESULT CQvObODSSession::StartScanFromProcess(VARIANT, VARIANT file, ULONG callingPid, LONG* plResult) {
    KOL_LOG(1, u"+StartScan");
    if (!plResult) {
        KOL_LOG(4, u"Invalid plResult argument.");
        return E_INVALIDARG;
    }
    if (!bridge_) {
        KOL_LOG(4, u"Invalid Kol Bridge component.");
        return E_INVALIDARG;
    }
    // Sent before the bridge is asked, so a start that is then refused is reported too.
    send_telemetry_for_orq_scan_start(scan_type_trigger_name(scan_type_));
    CQvActiveMonitor::Instance().EndSystemActivity();
    const ULONG pid = caller_pid(callingPid);
    // Set before the start: the scan's end may come before the bridge answers.
    scanning_ = true;
    if (!bridge_->StartScan(scan_type_, file, pid)) {
        scanning_ = false;
        KOL_LOG(4, u"StartScan failed, closing the session.");
        *plResult = static_cast<LONG>(kBridgeRefused);
        // A refused start ends the session for good, and another attempt needs a new one. The
        // caller gets S_FALSE, which passes a SUCCEEDED test, so the refusal shows only in
        // plResult or in a comparison with S_OK.
        close_session();
        KOL_LOG(1, u"-StartScan");
        return S_FALSE;
    }
    *plResult = 0;
    KOL_LOG(1, u"-StartScan");
    return S_OK;
}

HRESULT CQvObODSSession::ScanFromProcess(ULONG callingPid, LONG* plResult) {
    if (!plResult) {
        KOL_LOG(4, u"plResult is null");
        return E_INVALIDARG;
    }
    // The scan is started under the client's identity. Outside a COM call this fails and no scan
    // starts.
    HRESULT hr = CoImpersonateClient();
    if (FAILED(hr)) return hr;
    VARIANT none1, none2;
    VariantInit(&none1);
    VariantInit(&none2);
    hr = StartScanFromProcess(none1, none2, callingPid, plResult);
    // Without this the thread would go on under the client's identity after the scan has been
    // handed over.
    CoRevertToSelf();
    return hr;
}

HRESULT CQvObODSSession::Scan(LONG* plResult) { return ScanFromProcess(0, plResult); }

HRESULT CQvObODSSession::ScanSynchronous(VARIANT, VARIANT file, ULONG callingPid, scan_finished_info_* scan_info) {
    if (!bridge_) {
        KOL_LOG(4, u"Invalid Kol Bridge component.");
        return E_INVALIDARG;
    }
    if (!scan_info) return E_INVALIDARG;
    send_telemetry_for_orq_scan_start(scan_type_trigger_name(scan_type_));
    CQvActiveMonitor::Instance().EndSystemActivity();
    const ULONG pid = caller_pid(callingPid);
    scanning_ = true;
    // Blocks the calling thread until the bridge is done. scanning_ is cleared here as well as by
    // Progress, so it is also reset when the wait timed out and no end was announced.
    const bool done = bridge_->scan_synchronous(scan_type_, file, pid, scan_info);
    scanning_ = false;
    return done ? S_OK : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
}

bool CQvObODSSession::finished_without_outstanding() {
    {
        std::lock_guard lock(lock_);
        // Only ids 4 and 12 count as finished. The lock is dropped before the statistics are read,
        // as that calls into the result object. PUPs are included, so a PUP still waiting for an
        // action keeps this false.
        if (closed_ || (progress_id_ != 4 && progress_id_ != 12)) return false;
    }
    return GetOutstandingInfected(true) == 0;
}

HRESULT CQvObODSSession::GetScanner(IDispatch** ppScanner2) {
    KOL_LOG(1, u"+GetScanner");
    if (!ppScanner2) {
        KOL_LOG(4, u"Scanner is null");
        return E_INVALIDARG;
    }
    *ppScanner2 = nullptr;
    std::lock_guard lock(lock_);
    // The scanner is created at the first request and returned to every later one. Creation
    // happens under the lock, so two clients asking at once cannot end up with different scanners.
    if (!scanner_) {
        KOL_LOG(1, u"Creating a new scanner object...");
        auto* scan = new (std::nothrow) CQvObScan;
        if (!scan) {
            KOL_LOG(4, u"Unable to create a scanner object.");
            close_session();
            return E_OUTOFMEMORY;
        }
        scan->AddRef();
        // The scanner reaches this session through the server's global interface table.
        scan->SetSessionCookie(session_cookie_);
        scan->SetBridge(bridge_);
        // adopt takes over the reference added above instead of adding its own, so the session
        // holds exactly one.
        scanner_ = host::com::ComPtr<IQvObScan3>::adopt(scan);
        LONG r = 0;
        scanner_->SetScanCallback2(callback_.get(), &r);
        scanner_->EnableNotification(2, 0, &r);
        scanner_->SetScanType(scan_type_);
        // The scanner is bound to the user whose call created it; later callers do not change
        // that. If no SID can be read, it is left without one.
        const std::u16string sid = client_sid();
        if (BSTR text = sid.empty() ? nullptr : SysAllocString(sid.c_str())) {
            scanner_->SetUserSid(text);
            SysFreeString(text);
        }
    }
    HRESULT hr = scanner_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(ppScanner2));
    if (FAILED(hr))
        KOL_LOG(4, u"Failed to query for the IDispatch interface on the scanner. Hr = 0x%lX", static_cast<DWORD>(hr));
    return hr;
}

HRESULT CQvObODSSession::GetScanResult(IDispatch** ppScanResult) {
    KOL_LOG(1, u"+GetScanResult");
    if (!ppScanResult) return E_INVALIDARG;
    std::lock_guard lock(lock_);
    *ppScanResult = nullptr;
    // Having no result yet is not an error: the caller gets S_OK with a null pointer and can ask
    // again after the next pulse.
    if (scan_result_) scan_result_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(ppScanResult));
    return S_OK;
}

// Hands out a reference of its own, taken under the lock. The other methods can then use the
// result without holding lock_, even while the session closes.
ComPtr<IQvObScanResult2> CQvObODSSession::scan_result() {
    std::lock_guard lock(lock_);
    return scan_result_;
}

// ---- progress ----

HRESULT CQvObODSSession::Progress(LONG progress_id, VARIANT info1_in, VARIANT info2_in) {
    if (progress_id == 19) {
        // The service's own broadcast: the bridge follows only the service's messages.
        if (info1_in.vt == VT_BOOL) control_code_ = info1_in.boolVal == VARIANT_TRUE ? 1 : 0;
        else KOL_LOG(4, u"Expected VT_BOOL for ODS_PROG_SET_SCAN_PARAMETERS, vInfo.vt = %ud", info1_in.vt);
        return S_OK;
    }
    // A request for the current setting, answered on the message bus. Like 19, it returns before
    // the state is stored, so neither shows up as the scan's progress.
    if (progress_id == 20) {
        publish(u"Core.Antivirus.ScanParameters",
                control_code_ != 0 ? u"{\"shutdown_on_complete\":true}" : u"{\"shutdown_on_complete\":false}");
        return S_OK;
    }
    // Working copies: OnScanProgress may rewrite the information values, and the caller's VARIANTs
    // must stay as they are.
    host::com::Variant info1, info2;
    VariantCopy(&info1, &info1_in);
    VariantCopy(&info2, &info2_in);
    // Called before lock_ is taken. It holds detections_mutex_ and, through scan_result, takes
    // lock_ inside it, so taking the two in the opposite order anywhere could deadlock. It may
    // also change progress_id: an item of a running PUP action turns 11 into 16 or 0x10004, and
    // the tests below see the new id.
    OnScanProgress(progress_id, info1, info2);
    if (progress_id == 12) {
        std::lock_guard lock(log_mutex_);
        ods_log_.ReportRecentEvents();
    }

    bool pulse = false;
    {
        std::lock_guard lock(lock_);
        progress_id_ = progress_id;
        // Id 1 brings the scan result object and not news for clients, so the information from the
        // previous step stays readable.
        if (progress_id != 1) {
            progress_info1_ = info1;
            progress_info2_ = info2;
        }
        // Only the first result is kept; a repeated 1 cannot replace it. If the session has closed
        // meanwhile, callback_ is null and the result gets the detached callback.
        if (progress_id == 1 && !scan_result_ && info1.vt == VT_DISPATCH && info1.pdispVal) {
            info1.pdispVal->QueryInterface(IQvObScanResult2::iid, scan_result_.put_void());
            if (scan_result_) {
                LONG r = 0;
                scan_result_->SetScanCallback2(callback_ ? callback_.get() : detached_callback_.get(), &r);
                pulse = true;
            }
        }
    }
    // The pulse marks the steps that a waiting client should react to. It comes after the new
    // state is stored and the lock released, so a woken client reads the new id at once.
    if (pulse || progress_id == 4 || progress_id == 5 || progress_id == 6 || progress_id == 12 || progress_id == 17)
        CQvGlobalEvent::PulseODSEvent();
    // The bridge says 1 again as the scan ends: a scan starts at its first 1 only.
    if (progress_id == 17 || progress_id == 4) start_taken_ = false;
    else if (progress_id == 1 && !start_taken_.exchange(true)) scan_start_time_ = now_ole_date();
    // Id 4 logs every infection of the result, while a single completed action logs just the item
    // named in info1, and only if info2 is 0.
    if (progress_id == 4 || (progress_id == 11 && variant_i4(info2) == 0)) {
        if (auto result = scan_result()) {
            std::lock_guard lock(log_mutex_);
            if (progress_id == 4) ods_log_.LogInfections(scan_type_, result.get());
            else ods_log_.LogInfectionById(scan_type_, result.get(), variant_i4(info1));
        }
    }
    // The user interface of the login session attaches to an interactive scan.
    if (progress_id == 17 && scan_type_ != 4 && scan_type_ != 8)
        CQvObODSEvent::OnODSScan(windows_session_id_, static_cast<IQvObODSSession7*>(this));
    if (progress_id == 4 || progress_id == 18) scanning_ = false;
    if (progress_id == 4) {
        scan_end_time_ = now_ole_date();
        // Only the low 16 bits tell whether the scan ended early: 0x10000 counts as a full run,
        // 0x10001 does not.
        ended_early_ = (variant_i4(info1) & 0xFFFF) != 0;
        // Scheduled and restart scans close themselves once nothing is left to act on, while other
        // types stay open for their client. A restart scan also closes when its own counters
        // balance: detected 2, 0, 1, 0 and resolved 2, 0, 1, 0 give 3 and 3, even if the
        // statistics still show something outstanding.
        if (scan_type_ == 4 || scan_type_ == 8) {
            LONG outstanding = UpdateScanStatistics(info1);
            bool close = outstanding == 0;
            if (!close && scan_type_ == 8) {
                std::lock_guard lock(detections_mutex_);
                LONG d = 0, r = 0;
                for (int i = 0; i < 4; ++i) d += detected_[i], r += resolved_[i];
                close = d == r;
            }
            if (close) {
                // One minute by default. Within it a client can still ask for infections of type 1
                // or 2, which cancels the close.
                const std::int32_t delay =
                    int_setting{u"ods_session_close_delay_ms", 60000}.read_from(make_kol_settings_fetcher().get());
                if (HRESULT hr = close_session_delayed(delay); FAILED(hr)) return hr;
            }
        } else {
            UpdateScanStatistics(info1);
        }
        report_scan_end();
    }
    if (progress_id == 18) {
        close_session();
        CQvGlobalEvent::PulseODSEvent();
    }
    return S_OK;
}

void CQvObODSSession::OnScanProgress(LONG& progress_id, VARIANT& info1, VARIANT& info2) {
    KOL_LOG(1, u"+OnScanProgress : '%ld'", progress_id);
    // Held for the whole switch; OnInfectionDetected, OnActionItemCompleted and the PUP helpers
    // rely on it and do not lock the tables themselves.
    std::lock_guard lock(detections_mutex_);
    switch (progress_id) {
        case 3: OnInfectionDetected(); break;
        case 4:
            // Resolved PUPs are counted only now, because until the scan ends a further member
            // could still turn up and reopen a PUP. From here on pup_category gives real answers,
            // and OnActionItemCompleted keeps the count in step.
            completion_seen_ = true;
            for (const auto& pup : pups_)
                if (pup.category2_count == 0 && pup.category4_count == 0) resolved_[2] += 1;
            break;
        case 11: OnActionItemCompleted(info1, progress_id); break;
        case 12:
            // Tells clients which kind of action has finished: true for one on PUPs, false for one
            // on single infections.
            VariantClear(&info2);
            info2.vt = VT_BOOL;
            info2.boolVal = pup_action_running_ ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        default: break;
    }
}

// The user a client call runs for; the service's own user outside a call.
std::u16string CQvObODSSession::client_sid() {
    const HRESULT hr = CoImpersonateClient();
    // RPC_E_CALL_COMPLETE means that this thread serves no client call, so the lookup goes on as
    // the service. Any other failure gives an empty SID, because reading on would name the wrong
    // user.
    if (FAILED(hr) && hr != RPC_E_CALL_COMPLETE) return {};
    std::u16string sid;
    get_current_user_sid_string(sid);
    if (SUCCEEDED(hr)) CoRevertToSelf();
    return sid;
}

void CQvObODSSession::SetScanTimes(const VARIANT& info1) {
    const char16_t* name = scan_type_section_name(scan_type_);
    if (!name) return;
    VARIANT date;
    VariantInit(&date);
    date.vt = VT_DATE;
    date.date = now_ole_date();
    // The SID selects whose settings receive the date. When it is empty, null is passed and the
    // section is opened without a user.
    const std::u16string sid = client_sid();
    {
        settings_object section;
        const std::u16string path = std::u16string(u"Orq\\ODS\\") + name;
        if (SUCCEEDED(section.Open(path.c_str(), sid.empty() ? nullptr : sid.c_str())) &&
            SUCCEEDED(section.SetValue(u"Previous_scan_date", date)))
            section.Save();
    }
    // The completed date is stricter than the test for an early end: the whole value must be 0.
    // With 0x10000 a full scan counts as not ended early, yet this date is not written. It is
    // stored without a SID, whoever ran the scan.
    if ((scan_type_ == 32 || scan_type_ == 4) && variant_i4(info1) == 0) {
        settings_object section;
        if (SUCCEEDED(section.Open(u"Orq\\ODS\\SCHEDULEDSCAN", nullptr)) &&
            SUCCEEDED(section.SetValue(u"Previous_Scan_Completed_date", date)))
            section.Save();
    }
}

LONG CQvObODSSession::UpdateScanStatistics(const VARIANT& info1) {
    LONG total_detected = 0;
    const LONG outstanding = GetOutstandingInfected(true, &total_detected);
    SetScanTimes(info1);
    // Power-off needs three things: a scan that ran to its end, a control code other than 0, and
    // no detection at all. A machine with findings stays on so that someone can act on them.
    if ((variant_i4(info1) & 0xFFFF) != 0 || control_code_ == 0 || total_detected != 0) return outstanding;
    LONG r = 0;
    // The session closes before power-off is requested. A scheduled scan has then already written
    // its log; other types may still be writing theirs on the close thread.
    CloseSession(&r);
    ShutdownComputer();
    return outstanding;
}

void CQvObODSSession::report_scan_end() {
    // The protection status may have changed with what the scan found.
    notify_protection_status_change();
    // Analytics hear of each session's end once, whatever repeats it.
    static std::atomic<std::uint64_t> last_reported{~std::uint64_t{0}};
    // exchange tests and records the cookie in one step, so two threads reporting the same session
    // cannot both pass. The starting value has all bits set, so a session whose cookie is 0 is
    // reported too.
    if (last_reported.exchange(session_cookie_) != session_cookie_) {
        host::com::Variant scanned, detected, resolved, a, b, c, d;
        LONG r = 0;
        const bool read = SUCCEEDED(GetScanStatistic(&scanned, &detected, &resolved, &a, &b, &c, &d, &r));
        if (!read) KOL_LOG(4, u"Error extracting overall scan statistics.");
        // Statistics that could not be read are sent as zeros, so the end of the scan is reported
        // either way.
        auto total = [read](const host::com::Variant& v) { return read ? static_cast<std::uint32_t>(v.lVal) : 0u; };
        send_telemetry_for_orq_scan_end(ended_early_, scan_type_trigger_name(scan_type_), total(scanned),
                                        total(detected), total(resolved));
    }
    if (ended_early_) {
        if (scan_type_ == 4)
            if (ITelemetry* telemetry = TelemetryHelper::get_telemetry())
                telemetry->send_kol_user_scan(telemetry_scan_type::scheduled, telemetry_user_scan_operation::cancel);
        return;
    }
    host::com::Variant scanned, detected, resolved, a, b, c, d;
    LONG r = 0;
    if (FAILED(GetScanStatistic(&scanned, &detected, &resolved, &a, &b, &c, &d, &r))) {
        KOL_LOG(4, u"Error extracting overall scan statistics.");
        return;
    }
    if (scanned.lVal == 0) return;
    // The dates count days, so the factor 86400 turns them into seconds: 0.0125 of a day is 1080.
    // A clock set back during the scan gives a negative length, sent as 0, and the upper limit of
    // 4.0e9 keeps the value within 32 bits.
    const double seconds = std::round((scan_end_time_ - scan_start_time_) * 86400.0);
    TelemetryHelper::send_kol_scanned_items(static_cast<telemetry_scan_type>(scan_type_telemetry_kind(scan_type_)),
                                            static_cast<std::uint32_t>(scanned.lVal),
                                            static_cast<std::uint32_t>(detected.lVal),
                                            static_cast<std::uint32_t>(resolved.lVal),
                                            seconds > 0 ? static_cast<std::uint32_t>(std::min(seconds, 4.0e9)) : 0);
}

void CQvObODSSession::ShutdownComputer() {
    DWORD count = 0, active = 0;
    PWTS_SESSION_INFOW sessions = nullptr;
    if (WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
        // Session 0 belongs to the services and is left out. Disconnected sessions count, since a
        // user may still have programs open there.
        for (DWORD i = 0; i < count; ++i)
            if (sessions[i].SessionId != 0 && (sessions[i].State == WTSActive || sessions[i].State == WTSDisconnected))
                ++active;
        WTSFreeMemory(sessions);
    }
    HANDLE token = nullptr;
    // An impersonating thread has a token of its own, and the privilege must be enabled in the
    // token that the shutdown call will use. The process token is opened only if the thread has
    // none that can be used.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        KOL_LOG(4, u"OpenThreadToken && OpenProcessToken failed: %ld", static_cast<LONG>(GetLastError()));
        return;
    }
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // AdjustTokenPrivileges reports success even when the privilege was not granted, so
    // GetLastError must be checked as well. A failure is only logged, and the shutdown is still
    // tried.
    if (!LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid) ||
        !AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) || GetLastError() != ERROR_SUCCESS)
        KOL_LOG(4, u"AdjustTokenPrivileges failed: %ld", static_cast<LONG>(GetLastError()));
    CloseHandle(token);
    // With two or more user sessions the machine is powered off through ExitWindowsEx, with one or
    // none through a system shutdown without delay or restart. Neither call forces programs to
    // close, so an open program can still hold it up.
    if (active > 1) {
        if (!ExitWindowsEx(EWX_POWEROFF, SHTDN_REASON_MAJOR_APPLICATION | SHTDN_REASON_MINOR_MAINTENANCE))
            KOL_LOG(4, u"ExitWindowsEx failed: %ld", static_cast<LONG>(GetLastError()));
    } else if (!InitiateSystemShutdownW(nullptr, nullptr, 0, FALSE, FALSE)) {
        KOL_LOG(4, u"InitiateSystemShutdown failed: %ld", static_cast<LONG>(GetLastError()));
    }
}

// ---- detections ----

LONG CQvObODSSession::GetOutstandingInfected(bool include_pups, LONG* total_detected) {
    // Adds the detected cells and takes off the resolved ones, but only for object types 5, 7 and
    // 8; the total covers types 0 to 8. With 3 detected and 2 resolved for type 5 and 2 detected
    // for type 1, 1 is outstanding and the total is 5. PUP cells count only on request, and
    // without a result both are 0.
    LONG outstanding = 0, total = 0;
    if (auto result = scan_result()) {
        for_each_stat(result.get(), [&](LONG o, LONG s, LONG v) {
            if (o < 0 || o > 8) return;
            const bool counts_here = o == 5 || o == 7 || o == 8;
            const bool detected = s == 2 || s == 10 || (include_pups && s == 3);
            const bool resolved_any = s == 4 || s == 6 || s == 8 || s == 11 || s == 12 || s == 13 || s == 14 ||
                                      s == 16 || s == 18 || s == 19;
            const bool resolved_pup = s == 5 || s == 7 || s == 9 || s == 15 || s == 17 || s == 20;
            if (detected) {
                total += v;
                if (counts_here) outstanding += v;
            } else if ((resolved_any || (include_pups && resolved_pup)) && counts_here) {
                outstanding -= v;
            }
        });
    }
    if (total_detected) *total_detected = total;
    return outstanding;
}

void CQvObODSSession::compute_status(InfectionItem& item, LONG record_status) {
    LONG status = record_status;
    // Object type 6 keeps only two outcomes: 6 and 999 become 999, and everything else becomes 99.
    // The first lands in category 4 below, the second in category 1.
    if (item.object_type == 6) status = (status == 6 || status == 999) ? 999 : 99;
    if (item.object_type == 5 && status == 6 && scan_type_ != 8 && owner_server_) {
        // A file in use is scanned again after a restart; the owner schedules it as the
        // service, not as the client this thread may be serving (who may not).
        SAFEARRAY* files = SafeArrayCreateVector(VT_BSTR, 0, 1);
        if (files) {
            LONG index = 0;
            BSTR name = SysAllocStringLen(item.object_name.data(), static_cast<UINT>(item.object_name.size()));
            SafeArrayPutElement(files, &index, name);
            // The array holds its own copy of the name. The VARIANT below merely borrows the
            // array, so it is destroyed once, after the call, and the VARIANT is not cleared.
            SysFreeString(name);
            VARIANT what;
            VariantInit(&what);
            what.vt = VT_ARRAY | VT_BSTR;
            what.parray = files;
            LONG result = -1;
            HRESULT hr = owner_server_->schedule_restart_scan(1, what, &result);
            SafeArrayDestroy(files);
            // Only a restart scan that was really scheduled changes the status. Otherwise it stays
            // 6 and falls into category 4. A session that is itself a restart scan never gets
            // here, so a file that stays in use is not put off again and again.
            if (hr == S_OK && result == 0) status = 97;
        }
    }
    item.status = status;
    const bool fixable = (item.infection_type == 1 || item.infection_type == 2) &&
                         (item.object_type == 5 || item.object_type == 8) && item.is_rootkit == 0;
    // The categories are single bits so that GetInfectionList can filter with a mask. Category 1
    // is what the counters take as resolved. Status 3 shows the split between the others: on a
    // file with infection type 1 it is 2, on the same file with the rootkit flag it is 4.
    switch (status) {
        case 0: case 2: case 4: case 5: case 7: case 8: case 9: case 10: case 11: case 13: case 99:
            item.status_category = 1;
            break;
        case 97: item.status_category = 2; break;
        case 1: item.status_category = (fixable || item.infection_type == 3) ? 2 : 4; break;
        case 3:
        case 14: item.status_category = fixable ? 2 : 4; break;
        default: item.status_category = 4; break;
    }
    // Both flags are only ever raised here. An item that later reaches another status does not
    // lower them, so one item is enough to make GetRebootInfo report the need.
    if (status == 8 || status == 9 || status == 13 || status == 999) need_reboot_ = 1;
    if (status == 97) need_restart_scan_ = 1;
}

namespace {
// Folds one member's status into that of the PUP. From 101, a good outcome leads to 105 and a
// failed one to 106, and a mix of both settles at 198: members 4 and then 3 go 101, 105, 198. Once
// at 198 or 109, further outcomes of those two groups change nothing, while 8, 9, 13, 10 or an
// unlisted status overrides whatever was there.
LONG pup_status_after(LONG pup, LONG member) {
    switch (member) {
        case 2: case 4: case 5: case 7: case 99: return pup == 101 ? 105 : pup == 106 ? 198 : pup;
        case 3: case 6: case 12: case 999: return pup == 101 ? 106 : pup == 105 ? 198 : pup;
        case 8: case 9: case 13: return 109;
        case 10: return 110;
        default: return 101;
    }
}
}  // namespace

LONG CQvObODSSession::pup_category(const PupItem& pup) const {
    // While the scan runs, a PUP counts as category 4 because more members may follow. Afterwards
    // the worst open member decides, with 2 ahead of 4: one member in category 2 and three in
    // category 4 give 2, and 1 needs both counts at zero.
    if (!completion_seen_) return 4;
    if (pup.category2_count > 0) return 2;
    if (pup.category4_count > 0) return 4;
    return 1;
}

// The id is the position in pups_, which only grows, so ids stay valid. The returned pointer does
// not: adding a PUP may move the vector. The caller holds detections_mutex_.
CQvObODSSession::PupItem* CQvObODSSession::find_pup(const std::u16string& name, LONG* id) {
    auto it = pup_ids_.find(name);
    if (it == pup_ids_.end()) return nullptr;
    if (id) *id = it->second;
    return &pups_[static_cast<std::size_t>(it->second)];
}

HRESULT CQvObODSSession::OnInfectionDetected() {
    auto result = scan_result();
    if (!result) {
        KOL_LOG(4, u"ScanResult not set - unexpected");
        return E_UNEXPECTED;
    }
    // One notice may stand for several records, so the result is read until it runs dry. Code 259
    // is the Win32 answer for no more items and is the normal way out.
    for (;;) {
        host::com::Variant next;
        LONG r = 0;
        HRESULT hr = result->Next(&next, &r);
        if (FAILED(hr) || (r & 0x1FFFF) == 259) return hr;
        if (next.vt != VT_DISPATCH && next.vt != VT_UNKNOWN) continue;
        ComPtr<IQvObInfection3> record;
        if (!next.punkVal || FAILED(next.punkVal->QueryInterface(IQvObInfection3::iid, record.put_void()))) continue;
        LONG id = -1;
        if (FAILED(record->GetInfectionID(&id)) || id < 0) continue;
        // The table is indexed by infection id. If id 5 arrives when there are two entries, it
        // grows to six, and the unfilled places are recognised by infection type 0 and passed over
        // by the queries.
        if (static_cast<std::size_t>(id) >= infections_.size()) infections_.resize(static_cast<std::size_t>(id) + 1);
        InfectionItem item;
        item.infection_id = id;
        LONG record_status = 0;
        read_item(record.get(), item);
        host::com::Variant status;
        if (FAILED(record->GetInfectionStatus(&status, &r)) || r != 0) {
            // An item whose status cannot be read is stored, so its details can be asked for, but
            // it enters no counter and no PUP.
            infections_[static_cast<std::size_t>(id)] = std::move(item);
            continue;
        }
        record_status = variant_i4(status);
        compute_status(item, record_status);
        if (item.is_rootkit) {
            ++stealth_detected_;
            if (item.status_category == 1) ++stealth_resolved_;
        }
        if (item.infection_type == 3) {
            for (const auto& name : item.virus_names) {
                LONG pup_id = 0;
                PupItem* pup = find_pup(name, &pup_id);
                if (!pup) {
                    pup_ids_[name] = static_cast<LONG>(pups_.size());
                    pups_.push_back(PupItem{name, {}, 101, 0, 0});
                    pup = &pups_.back();
                }
                // PUPs are counted by name and not by file: only the first member raises the
                // counter, so one PUP found in ten files counts once.
                if (pup->members.empty()) detected_[2] += 1;
                pup->members.push_back(id);
                pup->status = pup_status_after(pup->status, item.status);
                if (item.status_category == 2) ++pup->category2_count;
                if (item.status_category == 4) ++pup->category4_count;
            }
        } else if (item.infection_type == 1 || item.infection_type == 2) {
            detected_[item.infection_type - 1] += 1;
            if (item.status_category == 1) resolved_[item.infection_type - 1] += 1;
        }
        infections_[static_cast<std::size_t>(id)] = std::move(item);
    }
}

void CQvObODSSession::read_item(IQvObInfection3* record, InfectionItem& item) {
    LONG r = 0;
    host::com::Variant name;
    record->GetObjectType(&item.object_type);
    if (SUCCEEDED(record->GetFileName(&name, &r)) && r == 0 && name.vt == VT_BSTR && name.bstrVal)
        item.object_name.assign(name.bstrVal, SysStringLen(name.bstrVal));
    record->GetVirusCount(&item.virus_count);
    // Keeps a negative or huge count in the record from driving the loop below.
    item.virus_count = std::clamp<LONG>(item.virus_count, 0, 1024);
    for (LONG i = 0; i < item.virus_count; ++i) {
        host::com::Variant type, virus, cleanable;
        // Type, name and cleanable flag are all read before any is stored, so the three lists
        // always have the same length and can share an index. If one read fails, the lists end
        // there and may be shorter than virus_count.
        if (FAILED(record->GetVirusType(i, &type, &r)) || r != 0) break;
        if (FAILED(record->GetVirusName(i, &virus, &r)) || r != 0) break;
        if (FAILED(record->IsCleanable(i, &cleanable, &r)) || r != 0) break;
        item.virus_types.push_back(item.object_type == 7 ? 4 : variant_i4(type));
        item.virus_names.push_back(virus.vt == VT_BSTR && virus.bstrVal
                                       ? std::u16string(virus.bstrVal, SysStringLen(virus.bstrVal))
                                       : std::u16string());
        item.cleanables.push_back(variant_i4(cleanable) & 0xFFFF);
    }
    record->IsStealthing(&item.is_rootkit);
    const auto has = [&](LONG t) { return std::find(item.virus_types.begin(), item.virus_types.end(), t) != item.virus_types.end(); };
    // Type 1 outranks type 2 when an item carries several, and everything else becomes 3. That
    // includes object type 7, whose entries were all set to 4 above, and an item with no readable
    // entry.
    item.infection_type = has(1) ? 1 : has(2) ? 2 : 3;
}

HRESULT CQvObODSSession::OnActionItemCompleted(VARIANT& info1, LONG& progress_id) {
    auto result = scan_result();
    if (!result) {
        KOL_LOG(4, u"ScanResult not set - unexpected");
        return E_UNEXPECTED;
    }
    const LONG index = variant_i4(info1);
    if (index < 0 || static_cast<std::size_t>(index) >= infections_.size()) return E_UNEXPECTED;
    InfectionItem& item = infections_[static_cast<std::size_t>(index)];
    // Kept because compute_status overwrites the category, and the counters below need to know
    // which bucket the item leaves.
    const LONG old_category = item.status_category;
    host::com::Variant fetched;
    LONG r = 0;
    HRESULT hr = result->Get(item.infection_id, &fetched, &r);
    if (FAILED(hr)) return hr;
    if (r != 0 || !fetched.punkVal) return S_OK;
    ComPtr<IQvObInfection3> record;
    if (FAILED(fetched.punkVal->QueryInterface(IQvObInfection3::iid, record.put_void()))) return S_OK;
    host::com::Variant status;
    if (FAILED(record->GetInfectionStatus(&status, &r)) || r != 0) return S_OK;
    compute_status(item, variant_i4(status));
    if (item.infection_type == 3) {
        for (const auto& name : item.virus_names) {
            PupItem* pup = find_pup(name);
            if (!pup) return kNotFound;
            // The PUP's category is taken before and after its member moves, and the resolved
            // count follows the difference. If the only open member goes from 2 to 1, the PUP goes
            // from 2 to 1 and the count rises by one. A PUP that was and stays resolved is taken
            // off and added again.
            const LONG before = pup_category(*pup);
            pup->status = pup_status_after(pup->status, item.status);
            if (old_category == 2) --pup->category2_count;
            if (old_category == 4) --pup->category4_count;
            if (item.status_category == 2) ++pup->category2_count;
            if (item.status_category == 4) ++pup->category4_count;
            const LONG after = pup_category(*pup);
            if (before == 1) resolved_[2] -= 1;
            if (after == 1) resolved_[2] += 1;
        }
        if (pup_action_running_) {
            if (action_cursor_ >= action_ids_.size()) return E_UNEXPECTED;
            const LONG pup_id = action_ids_[action_cursor_];
            if (pup_id < 0 || static_cast<std::size_t>(pup_id) >= pups_.size()) return kNotFound;
            const auto& members = pups_[static_cast<std::size_t>(pup_id)].members;
            // During a PUP action clients hear of whole PUPs. For PUP 0 with members 3 and 7,
            // finishing 3 is reported as 16 and finishing 7 as 0x10004 with PUP id 0, after which
            // the cursor moves to the next PUP. This relies on members completing in the order
            // PerformActionPUP passed them.
            if (!members.empty() && members.back() == index) {
                ++action_cursor_;
                progress_id = 0x10004;
                VariantClear(&info1);
                set_i4(&info1, pup_id);
            } else {
                progress_id = 16;
            }
        }
    } else if (item.infection_type == 1 || item.infection_type == 2) {
        if (old_category == 1) resolved_[item.infection_type - 1] -= 1;
        if (item.status_category == 1) resolved_[item.infection_type - 1] += 1;
    }
    return S_OK;
}

HRESULT CQvObODSSession::HasActionableItem(LONG* plActionableItem) { return HasActionableItem3(FALSE, plActionableItem); }

// The answer is the number of outstanding items, not a yes or no.
HRESULT CQvObODSSession::HasActionableItem3(BOOL bIncludingPUP, LONG* plActionableItem) {
    if (!plActionableItem) return E_INVALIDARG;
    *plActionableItem = GetOutstandingInfected(bIncludingPUP != FALSE);
    return S_OK;
}

HRESULT CQvObODSSession::GetScanStatistic(VARIANT* pvTotalScanned, VARIANT* pvTotalDetected, VARIANT* pvTotalResolved,
                                          VARIANT* pvScanned, VARIANT* pvDetectedByObject, VARIANT* pvDetected,
                                          VARIANT* pvResolved, LONG* plResult) {
    auto result = scan_result();
    if (!result) return E_UNEXPECTED;
    if (!pvTotalScanned || !pvTotalDetected || !pvTotalResolved || !pvScanned || !pvDetectedByObject || !pvDetected ||
        !pvResolved || !plResult)
        return E_INVALIDARG;
    std::vector<LONG> scanned(CQvStatistic::kObjects), by_object(CQvStatistic::kObjects);
    HRESULT hr = for_each_stat(result.get(), [&](LONG o, LONG s, LONG v) {
        if (o < 0 || o >= CQvStatistic::kObjects) return;
        if (s == 1) scanned[static_cast<std::size_t>(o)] += v;
        if (s == 2 || s == 10 || s == 3) by_object[static_cast<std::size_t>(o)] += v;
    });
    if (FAILED(hr)) return hr;
    std::vector<LONG> detected, resolved;
    {
        // The counters are only copied under the lock; building the arrays afterwards does not
        // block incoming detections.
        std::lock_guard lock(detections_mutex_);
        detected.assign(std::begin(detected_), std::end(detected_));
        resolved.assign(std::begin(resolved_), std::end(resolved_));
    }
    const auto sum = [](const std::vector<LONG>& v) {
        LONG s = 0;
        for (LONG x : v) s += x;
        return s;
    };
    set_i4(pvTotalScanned, sum(scanned));
    // The totals of detected and resolved come from the session's own counters, while the
    // per-object array comes from the scan's statistics. They need not add up to the same number,
    // because the counters take a PUP once however many objects it touches.
    set_i4(pvTotalDetected, sum(detected));
    set_i4(pvTotalResolved, sum(resolved));
    if (FAILED(hr = put_i4_array(pvScanned, 0, scanned))) return hr;
    if (FAILED(hr = put_i4_array(pvDetectedByObject, 0, by_object))) return hr;
    // These two arrays start at 1 so that the index is the infection type itself: element 3 holds
    // the PUPs. The two arrays by object above start at 0.
    if (FAILED(hr = put_i4_array(pvDetected, 1, detected))) return hr;
    if (FAILED(hr = put_i4_array(pvResolved, 1, resolved))) return hr;
    *plResult = 0;
    return S_OK;
}

HRESULT CQvObODSSession::GetInfectionList(LONG lInfectionType, LONG lInfectionStatusCategory, VARIANT* pvInfectionList) {
    if (!pvInfectionList) return E_INVALIDARG;
    std::vector<LONG> ids;
    if (lInfectionType != 3) abort_delayed_close();  // the client wants the details: keep the session
    {
        std::lock_guard lock(detections_mutex_);
        // For type 3 the ids are PUP ids, to be used with GetPUPDetails; for the others they are
        // infection ids. The category is a mask, so 6 asks for categories 2 and 4 together. Before
        // the scan has ended every PUP matches only masks that contain 4.
        if (lInfectionType == 3) {
            for (std::size_t i = 0; i < pups_.size(); ++i)
                if (pup_category(pups_[i]) & lInfectionStatusCategory) ids.push_back(static_cast<LONG>(i));
        } else {
            for (const auto& item : infections_)
                if (item.infection_type != 0 && item.infection_type == lInfectionType &&
                    (item.status_category & lInfectionStatusCategory))
                    ids.push_back(item.infection_id);
        }
    }
    return put_i4_array(pvInfectionList, 0, ids);
}

HRESULT CQvObODSSession::GetInfectionDetails(LONG lInfectionID, VARIANT* pvStatus, VARIANT* pvObjectType,
                                             VARIANT* pvObjectName, VARIANT* pvVirusCount, VARIANT* pvVirusTypes,
                                             VARIANT* pvVirusNames, VARIANT* pvCleanables, VARIANT* pvIsRootkit,
                                             LONG* plResult) {
    if (!plResult) return E_INVALIDARG;
    std::lock_guard lock(detections_mutex_);
    // An id out of range and an unfilled place in the table get the same answer. It comes before
    // the other pointers are checked, so plResult alone is enough to ask whether an id exists.
    if (lInfectionID < 0 || static_cast<std::size_t>(lInfectionID) >= infections_.size() ||
        infections_[static_cast<std::size_t>(lInfectionID)].infection_type == 0) {
        *plResult = kNotFound;
        return S_OK;
    }
    *plResult = 0;
    if (!pvStatus || !pvObjectType || !pvObjectName || !pvVirusCount || !pvVirusTypes || !pvVirusNames ||
        !pvCleanables || !pvIsRootkit)
        return E_INVALIDARG;
    const InfectionItem& item = infections_[static_cast<std::size_t>(lInfectionID)];
    set_i4(pvStatus, item.status);
    set_i4(pvObjectType, item.object_type);
    set_i4(pvVirusCount, item.virus_count);
    set_i4(pvIsRootkit, item.is_rootkit);
    VariantInit(pvObjectName);
    pvObjectName->vt = VT_BSTR;
    pvObjectName->bstrVal = SysAllocStringLen(item.object_name.data(), static_cast<UINT>(item.object_name.size()));
    HRESULT hr = put_i4_array(pvVirusTypes, 0, item.virus_types);
    if (SUCCEEDED(hr)) hr = put_bstr_array(pvVirusNames, 0, item.virus_names);
    if (SUCCEEDED(hr)) hr = put_i4_array(pvCleanables, 0, item.cleanables);
    return hr;
}

HRESULT CQvObODSSession::GetPUPDetails(LONG lID, VARIANT* pvStatus, VARIANT* pvName, VARIANT* pvAffectedFiles,
                                       VARIANT* pvAffectedRegistries, VARIANT*, VARIANT* pvAffectedProcesses,
                                       VARIANT* pvAffectedBootSectors, LONG* plResult) {
    if (!pvStatus || !pvName || !pvAffectedFiles || !pvAffectedRegistries || !pvAffectedProcesses ||
        !pvAffectedBootSectors || !plResult)
        return E_INVALIDARG;
    std::lock_guard lock(detections_mutex_);
    if (lID < 0 || static_cast<std::size_t>(lID) >= pups_.size()) {
        *plResult = kNotFound;
        return S_OK;
    }
    const PupItem& pup = pups_[static_cast<std::size_t>(lID)];
    std::vector<std::u16string> files, registries, processes, boot;
    for (LONG m : pup.members) {
        if (m < 0 || static_cast<std::size_t>(m) >= infections_.size()) return E_UNEXPECTED;
        const InfectionItem& item = infections_[static_cast<std::size_t>(m)];
        // Members are sorted into the lists by object type; one of any other type appears in none
        // of them, so the lists may hold fewer names than the PUP has members.
        if (item.object_type == 5) files.push_back(item.object_name);
        else if (item.object_type == 8) registries.push_back(item.object_name);
        else if (item.object_type == 6) processes.push_back(item.object_name);
        else if (item.object_type == 2) boot.push_back(item.object_name);
    }
    set_i4(pvStatus, pup.status);
    VariantInit(pvName);
    pvName->vt = VT_BSTR;
    pvName->bstrVal = SysAllocStringLen(pup.name.data(), static_cast<UINT>(pup.name.size()));
    HRESULT hr = put_bstr_array(pvAffectedFiles, 0, files);
    if (SUCCEEDED(hr)) hr = put_bstr_array(pvAffectedRegistries, 0, registries);
    if (SUCCEEDED(hr)) hr = put_bstr_array(pvAffectedProcesses, 0, processes);
    if (SUCCEEDED(hr)) hr = put_bstr_array(pvAffectedBootSectors, 0, boot);
    if (FAILED(hr)) return hr;
    *plResult = 0;
    return S_OK;
}

HRESULT CQvObODSSession::GetInfectionStatus(LONG lInfectionID, LONG* plStatus) {
    if (!plStatus) return E_INVALIDARG;
    std::lock_guard lock(detections_mutex_);
    if (lInfectionID < 0 || static_cast<std::size_t>(lInfectionID) >= infections_.size() ||
        infections_[static_cast<std::size_t>(lInfectionID)].infection_type == 0)
        return kNotFound;
    *plStatus = infections_[static_cast<std::size_t>(lInfectionID)].status;
    return S_OK;
}

HRESULT CQvObODSSession::GetPUPStatus(LONG lPUPID, LONG* plStatus) {
    if (!plStatus) return E_INVALIDARG;
    std::lock_guard lock(detections_mutex_);
    if (lPUPID < 0 || static_cast<std::size_t>(lPUPID) >= pups_.size()) return kNotFound;
    *plStatus = pups_[static_cast<std::size_t>(lPUPID)].status;
    return S_OK;
}

HRESULT CQvObODSSession::GetRebootInfo(VARIANT* pvNeedReboot, VARIANT* pvNeedRestartScan) {
    if (!pvNeedReboot || !pvNeedRestartScan) return E_INVALIDARG;
    std::lock_guard lock(detections_mutex_);
    set_i4(pvNeedReboot, need_reboot_);
    set_i4(pvNeedRestartScan, need_restart_scan_);
    return S_OK;
}

HRESULT CQvObODSSession::GetDetectionSummary(VARIANT* pvCount, VARIANT* pvNames, VARIANT* pvTypes,
                                             VARIANT* pvStatuses, VARIANT* pvCategories) {
    if (!pvCount || !pvNames || !pvTypes || !pvStatuses || !pvCategories) return E_INVALIDARG;
    struct row {
        std::u16string name;
        LONG type, status, category;
        bool operator==(const row&) const = default;
    };
    std::vector<row> rows;
    {
        std::lock_guard lock(detections_mutex_);
        for (const auto& item : infections_) {
            if (item.infection_type != 1 && item.infection_type != 2) continue;
            for (std::size_t v = 0; v < item.virus_names.size(); ++v) {
                row r{item.virus_names[v], item.virus_types[v], item.status, item.status_category};
                // Equal rows are merged: one name found in 200 files with the same outcome gives a
                // single row, and if one of those files ends differently there are two. The row
                // count is therefore not the number of infected objects.
                if (std::find(rows.begin(), rows.end(), r) == rows.end()) rows.push_back(std::move(r));
            }
        }
        // PUPs are already grouped by name, so each gives one row, with the type fixed at 3.
        for (const auto& pup : pups_) rows.push_back({pup.name, 3, pup.status, pup_category(pup)});
    }
    std::vector<std::u16string> names;
    std::vector<LONG> types, statuses, categories;
    for (const auto& r : rows) {
        names.push_back(r.name);
        types.push_back(r.type);
        statuses.push_back(r.status);
        categories.push_back(r.category);
    }
    set_i4(pvCount, static_cast<LONG>(rows.size()));
    // The four arrays are parallel: the same index in each describes one row.
    HRESULT hr = put_bstr_array(pvNames, 0, names);
    if (SUCCEEDED(hr)) hr = put_i4_array(pvTypes, 0, types);
    if (SUCCEEDED(hr)) hr = put_i4_array(pvStatuses, 0, statuses);
    if (SUCCEEDED(hr)) hr = put_i4_array(pvCategories, 0, categories);
    return hr;
}

HRESULT CQvObODSSession::PerformAction(LONG lActionID, VARIANT vInfectionIDs, LONG* plResult) {
    auto result = scan_result();
    if (!result) return E_UNEXPECTED;
    {
        std::lock_guard lock(detections_mutex_);
        // Makes OnActionItemCompleted report each item under its own id again after an earlier PUP
        // action.
        pup_action_running_ = false;
    }
    {
        std::lock_guard lock(lock_);
        // Back to the state right after the scan, so a client that polls now does not take the 12
        // of an earlier action for the end of this one. The two mutexes are taken one after the
        // other and never together.
        progress_id_ = 4;
    }
    return result->PerformActionByID2(vInfectionIDs, lActionID, plResult);
}

HRESULT CQvObODSSession::PerformActionPUP(LONG lActionID, VARIANT vPUPIDs, LONG* plResult) {
    auto result = scan_result();
    if (!result) return E_UNEXPECTED;
    // The PUP ids: an array of I4 or of VARIANTs, directly or by reference.
    const VARIANT* v = &vPUPIDs;
    // Automation clients often pass an array inside a VARIANT reference, so one such level is
    // removed before the array is looked for.
    if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
    SAFEARRAY* sa = nullptr;
    if (v->vt & VT_ARRAY) sa = (v->vt & VT_BYREF) ? (v->pparray ? *v->pparray : nullptr) : v->parray;
    if (!sa || SafeArrayGetDim(sa) != 1) return E_INVALIDARG;
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(sa, 1, &lo);
    SafeArrayGetUBound(sa, 1, &hi);
    std::vector<LONG> members;
    {
        std::lock_guard lock(detections_mutex_);
        action_cursor_ = 0;
        action_ids_.clear();
        for (LONG i = lo; i <= hi; ++i) {
            host::com::Variant element;
            VARTYPE vt = VT_EMPTY;
            SafeArrayGetVartype(sa, &vt);
            if (vt == VT_I4) {
                LONG x = 0;
                if (FAILED(SafeArrayGetElement(sa, &i, &x))) return E_INVALIDARG;
                action_ids_.push_back(x);
            } else if (vt == VT_VARIANT) {
                if (FAILED(SafeArrayGetElement(sa, &i, &element))) return E_INVALIDARG;
                action_ids_.push_back(variant_i4(element));
            } else {
                return E_INVALIDARG;
            }
        }
        for (LONG id : action_ids_) {
            // Each id is checked before its members are read, and one bad id rejects the whole
            // request before the result is asked to act on anything.
            if (id < 0 || static_cast<std::size_t>(id) >= pups_.size()) return E_INVALIDARG;
            const auto& m = pups_[static_cast<std::size_t>(id)].members;
            // Members follow the order of the requested PUPs: PUPs 2 and 0 with members 4 and 1, 6
            // give 4, 1, 6. OnActionItemCompleted depends on this order to notice when a PUP is
            // finished.
            members.insert(members.end(), m.begin(), m.end());
        }
        // Set before the action starts, since completions may arrive while the call below is still
        // running. The mutex is released first, because handling those completions needs it.
        pup_action_running_ = true;
    }
    {
        std::lock_guard lock(lock_);
        progress_id_ = 4;
    }
    host::com::Variant array;
    HRESULT hr = put_i4_array(&array, 0, members);
    if (FAILED(hr)) return hr;
    VARIANT ref;
    VariantInit(&ref);
    // Passed by reference, so the array stays owned by the local wrapper, which outlives the call
    // and frees it afterwards.
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = &array;
    return result->PerformActionByID2(ref, lActionID, plResult);
}

}  // namespace halvo
