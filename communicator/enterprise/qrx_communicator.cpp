/*
 * Joins the communicator's back-end interface to the enterprise server's client library, which is
 * loaded at run time and driven through one counted control object. Init loads the library,
 * applies the settings, starts the session and only then publishes the control; later calls borrow
 * a reference to it, so a release elsewhere can't pull it away in mid-call. Pushed changes and
 * state changes come in through the private reporters, on the library's thread, and leave through
 * the callbacks the owner registered. Separate locks guard the control with its library, the
 * callbacks, and the change time with its last registry write. Registered callbacks run on a copy
 * with none of these locks held, so they may call back in.
 */
#include "communicator/enterprise/qrx_communicator.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "communicator/facade/facade.h"
#include "communicator/trace/trace.h"
#include "host/registry/registry.h"
#include "reputation/engine/config/records.h"
#include "reputation/interfaces/attribute_provider.h"
#include "reputation/runtime/rvn_rts.h"

namespace Rvn {

namespace {

constexpr auto kUnit = Trace::Unit::EnterpriseBackend;
constexpr char16_t kKey[] = u"SOFTWARE\\Tarvex\\Ztk";
constexpr char16_t kValue[] = u"Last Reputation Change Time";
// Attribute ids as the library knows them; the server's JSON carries them in decimal, so 0x205195
// is 2118037 there.
constexpr std::uint32_t kServerTime = 0x205195;
constexpr std::uint32_t kSubmissionWanted = 0x401192;
constexpr std::uint32_t kSubmissionText = 0x401397;
constexpr std::uint32_t kCertificateHash = 0x2020A8;
constexpr std::uint16_t kHashBytes = 20;

// Strict decimal: digits only, no overflow.
template <class Char>
bool ParseDecimal(const Char* text, std::size_t length, std::uint64_t& out) {
    // An empty text is no number. On failure out stays as it was, so the caller's default
    // survives.
    if (length == 0) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const Char c = text[i];
        if (c < '0' || c > '9') return false;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so v * 10 + d can't wrap. For d = 5 the bound is
        // 1844674407370955161, which gives exactly the largest 64-bit value; for d = 6 it is one
        // less.
        if (v > (~std::uint64_t{0} - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// Searches the attributes sent with the request, not its answer. The first entry with the id wins,
// and the pointer reaches into the request's own array.
const RvnItem* FindItem(const ZtkLookupRequest& item, std::uint32_t id) {
    for (std::uint64_t i = 0; item.items && i < item.count; ++i)
        if (item.items[i].id == id) return &item.items[i];
    return nullptr;
}

// Releases what the client library handed out.
template <class T>
struct Held {
    // Its address is passed to the library as an out parameter. The destructor also runs when a
    // type check throws, which is what keeps objects from leaking on that path.
    T* p = nullptr;
    ~Held() {
        if (p) p->Release();
    }
};

// Appends copies of a page's entries (payloads included).
void Append(std::vector<RvnItem>& to, const QrcAttributeList& list) {
    // A null array counts as empty whatever its count says. The copies have to outlive the page,
    // which is released at the end of each turn of the paging loop.
    for (std::uint64_t i = 0; list.items && i < list.count; ++i) to.push_back(list.items[i]);
}

// The collected entries as an allocator block for the caller.
bool Hand(std::vector<RvnItem>& from, ComplexItemArray* to) {
    if (!to) return true;
    // With nothing collected the caller's array is left untouched, not cleared.
    if (from.empty()) return true;
    // Copied before the old contents are cleared, so a failed allocation leaves the array as it
    // was.
    RvnItem* block = ComplexItemArray::copy_of(from.data(), from.size());
    if (!block) return false;
    to->clear();
    to->items = block;
    to->count = from.size();
    return true;
}

// Qrc.dll beside the communicator library itself.
bool DefaultLibraryPath(std::u16string& path) {
    HMODULE own = nullptr;
    char16_t name[260] = {};
    DWORD length = 0;
    // The address of this function identifies the module that contains it. The reference count is
    // left unchanged, so the handle must not be freed.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&DefaultLibraryPath), &own))
        length = GetModuleFileNameW(own, name, 260);
    // GetModuleFileNameW returns the full buffer size when it had to cut the path, so 260 is a
    // failure just as 0 is.
    if (length == 0 || length >= 260) return false;
    path.assign(name, length);
    path.erase(path.rfind(u'\\') + 1);  // npos + 1 is 0: a name without folder
    path += u"Qrc.dll";
    return true;
}

}  // namespace

// Several codes fold into one result: 2 and 4 become 9, 5 and 7 become 2. An unlisted code becomes
// 11, among them the 1 that BatchLookup and Report set themselves when a query can't be built.
std::uint32_t MapQrcCode(std::uint32_t code) {
    switch (code) {
        case 0: return 0;
        case 2:
        case 4: return kQrxNoControl;
        case 3: return 13;
        case 5:
        case 7: return 2;
        default: return kQrxFailed;
    }
}

QrxCommunicator::QrxCommunicator(Clock clock) : clock_(std::move(clock)) {
    // Tested on the member, since the parameter has been moved from. The default is wall clock
    // time in seconds, the unit of the write interval.
    if (!clock_) clock_ = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

// The order matters: silence the reporters, stop the session, write the last time, release the
// control and unload the library last, because the control's code lives in it.
QrxCommunicator::~QrxCommunicator() {
    Trace::Point(kUnit, 10, Trace::kEntry);
    Qrc_Control* control;
    HMODULE library;
    {
        // Only the pointers are taken under the lock. Stop runs without it, so a callback still
        // under way on the library's thread can get through Control().
        std::lock_guard lock(control_lock_);
        control = std::exchange(control_, nullptr);
        library = std::exchange(library_, nullptr);
    }
    if (control) {
        // Nothing of ours is called once we are going.
        control->SetReputationChangeReporter(nullptr);
        control->SetConnectionStateReporter(nullptr);
        control->SetLogReporter(nullptr);
        control->Stop(4);
    }
    std::uint64_t known;
    {
        // Copied out first because SetLastChangeTime takes the same lock, which is not recursive.
        std::lock_guard lock(times_lock_);
        known = last_change_time_;
    }
    // A time never known is not written: 0 would replace the time the registry holds.
    if (known != 0) SetLastChangeTime(known, true);
    if (control) control->Release();
    // Only our own load is freed; a library we did not load stays as it is.
    if (library) FreeLibrary(library);
}

std::uint32_t QrxCommunicator::AddRef() { return references_.fetch_add(1) + 1; }

std::uint32_t QrxCommunicator::Release() {
    // fetch_sub returns the count before the subtraction. The result is kept in a local because no
    // member may be read after the delete.
    const std::uint32_t left = references_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
}

// The reference is added under the lock, so the destructor can't take and release the control
// between reading the pointer and counting it.
QrxCommunicator::ControlRef QrxCommunicator::Control() const {
    std::lock_guard lock(control_lock_);
    if (control_) control_->AddRef();
    return ControlRef(control_);
}

// Takes a member by reference and copies it under the lock, so function and context come from the
// same Set call.
ZtkCallbackRecord QrxCommunicator::Callback(const ZtkCallbackRecord& which) const {
    std::lock_guard lock(callbacks_lock_);
    return which;
}

// Returns 0 only with a running session. When Start fails the library stays loaded and control_
// stays null, so calls that need the control report none and a further Init is refused.
std::uint32_t QrxCommunicator::Init(const void* const* configuration, void* /*cache_front*/) {
    Trace::Point(kUnit, 11, Trace::kEntry);
    // Entry 0 holds the engine configuration with the library path, entry 1 the enterprise
    // settings; both are read below.
    if (!configuration || !configuration[0] || !configuration[1]) return kQrxNoControl;
    const auto* provider = static_cast<const EngineConfiguration*>(configuration[0]);

    // Held across the load, so two callers can't both pass the test of library_ and load twice.
    std::unique_lock lock(control_lock_);
    if (library_) return kQrxNoControl;
    std::u16string path = provider->enterprise_library_path;
    if (path.empty() && !DefaultLibraryPath(path)) {
        Trace::Point(kUnit, 12, Trace::kError, static_cast<std::uint32_t>(GetLastError()));
        return kQrxNoControl;
    }
    // The loader checks the library's signature before anything of it runs.
    HMODULE library = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    Qrc_Control* control = nullptr;
    if (!library) {
        Trace::Point(kUnit, 12, Trace::kError, static_cast<std::uint32_t>(GetLastError()));
        return kQrxNoControl;
    }
    auto get = reinterpret_cast<GetQrc_ControlFn>(GetProcAddress(library, "GetQrc_Control"));
    // A missing export counts as -1 and so shares the exit that unloads the library again.
    const int got = get ? get(&control) : -1;
    if (got != 0) {
        Trace::Point(kUnit, 12, Trace::kError, static_cast<std::uint32_t>(get ? GetLastError() : ERROR_PROC_NOT_FOUND));
        FreeLibrary(library);
        return kQrxNoControl;
    }
    // From here the destructor frees the load, even if no control object came with it.
    library_ = library;
    if (!control) return kQrxNoControl;
    // The session is set up without the lock, as the library may call in from its own thread once
    // started. Until control_ is set below, other methods see no control.
    lock.unlock();

    ApplySettings(*control, configuration);
    control->SetLogReporter(this);
    const std::uint32_t started = control->Start(3);
    if (started != 0) {
        Trace::Point(kUnit, 13, Trace::kError, started);
        // The reporter is this object, so it is taken back before the reference goes.
        control->SetLogReporter(nullptr);
        control->Release();
        return MapQrcCode(started);
    }
    Qrc_Control* previous;
    {
        std::lock_guard relock(control_lock_);
        previous = std::exchange(control_, control);
    }
    if (previous) previous->Release();
    // Set after control_ is published, so a callback that calls back in finds the control.
    control->SetConnectionStateReporter(this);
    control->SetReputationChangeReporter(this);
    // A state reached before the reporter was set would go unnoticed, so it is announced as a
    // change from 0. If the state is still 0, the call does nothing.
    OnConnectionStateChange(0, control->ConnectionState());
    return 0;
}

// Shared by Init and Update. Settings that are zero or empty are not passed on, so clearing one
// later does not reset it in the library. The page values at the end are stored even when an
// option failed.
std::uint32_t QrxCommunicator::ApplySettings(Qrc_Control& control, const void* const* configuration) {
    const auto& s = *static_cast<const EnterpriseSettings*>(configuration[1]);
    std::uint32_t code = 0;
    // After the first failure the remaining options are skipped, and that first code is the
    // result.
    auto option = [&](std::uint32_t kind, const void* value) {
        if (code == 0) code = control.SetOption(kind, value);
    };
    const auto value16 = static_cast<std::uint32_t>(s.value16);
    const auto value10 = static_cast<std::uint32_t>(s.value10);
    const auto value45 = static_cast<std::uint32_t>(s.value45);
    const auto interval = static_cast<std::uint32_t>(s.interval);
    if (value16) option(kQrcOptionConnectTimeout, &value16);
    if (value10) option(kQrcOptionSendTimeout, &value10);
    if (!s.server.empty()) option(kQrcOptionServer, s.server.c_str());
    // One port is enough to send the endpoint, and it goes as a whole, with the other port as 0.
    if (s.value39 || s.value40) {
        const QrcEndpoint endpoint{s.value39, s.value40, s.switch69};
        option(kQrcOptionEndpoint, &endpoint);
    }
    // One non-zero group sends all four in their places: {0, 0, 3, 0} goes out with its zeros.
    if (std::any_of(s.values41_44.begin(), s.values41_44.end(), [](std::int32_t v) { return v != 0; })) {
        std::uint32_t groups[4];
        for (int i = 0; i < 4; ++i) groups[i] = static_cast<std::uint32_t>(s.values41_44[i]);
        option(kQrcOptionGroups, groups);
    }
    if (value45) option(kQrcOptionReceiveTimeout, &value45);
    if (interval) option(kQrcOptionPollInterval, &interval);

    const auto page = static_cast<std::uint32_t>(s.value55);
    // Page sizes from 100 to 5000 are taken; 0 leaves the size to the other side. A negative
    // setting turns into a huge unsigned number and so also ends as 0.
    const std::uint32_t page_size = page >= 100 && page <= 5000 ? page : 0;
    page_size_ = page_size;
    // The budget covers at least one page: size 100 with budget 50 gives 100, while a refused size
    // with budget 120 gives 120.
    change_budget_ = std::max(static_cast<std::uint32_t>(s.value56), page_size);
    return code;
}

std::uint32_t QrxCommunicator::Update(const void* const* configuration) {
    Trace::Point(kUnit, 14, Trace::kEntry);
    ControlRef control = Control();
    if (!control) return kQrxReconfigureNoControl;
    if (!configuration || !configuration[1]) return kQrxFailed;
    // Read before the options go in, so a state that changes with the new settings is passed to
    // the callback.
    const std::uint32_t before = control->ConnectionState();
    const std::uint32_t code = ApplySettings(*control.get(), configuration);
    if (code == 0) OnConnectionStateChange(before, control->ConnectionState());
    return MapQrcCode(code);
}

void QrxCommunicator::Stop() {
    // The control stays published and counted; releasing it is left to the destructor.
    if (ControlRef control = Control()) control->Stop(4);
}

std::uint32_t QrxCommunicator::GetStatus() {
    ControlRef control = Control();
    // The same pair of values the connectivity callback gets: 2 for library state 1, otherwise 0.
    return control && control->ConnectionState() == 1 ? 2 : 0;
}

std::uint64_t QrxCommunicator::GetLastReputationChangeTime() {
    std::lock_guard lock(times_lock_);
    // 0 stands for not known, so the registry is read again on each call until a time turns up.
    if (last_change_time_ != 0) return last_change_time_;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
    char16_t text[255] = {};  // 510 bytes
    DWORD type = 0, size = sizeof text;
    std::uint64_t time = 0;
    // Registry text need not end in a zero, so that is tested. For "500" the size is 8 bytes,
    // text[3] is the zero and three digits are parsed. Size 0 is handled first, as size / 2 - 1
    // would wrap.
    if (RegQueryValueExW(key, kValue, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        if (size == 0) {
            time = 0;
        } else if (size % 2 == 0 && text[size / 2 - 1] == 0) {
            std::uint64_t parsed = 0;
            if (ParseDecimal(text, size / 2 - 1, parsed)) time = parsed;
        }
    }
    RegCloseKey(key);
    last_change_time_ = time;
    Trace::RegistryTime(15, Trace::kInfo, time);
    return time;
}

// Memory is updated first and the registry only when the interval allows, so readers see a new
// time at once. The result is 0 even when nothing could be written. With force an older time
// replaces a newer one.
std::uint32_t QrxCommunicator::SetLastChangeTime(std::uint64_t time, bool force) {
    std::lock_guard lock(times_lock_);
    if (!force && time <= last_change_time_) return 0;
    last_change_time_ = time;
    const std::int64_t now = clock_();
    // 0 means no write yet, so the first one goes through. After that 899 seconds are too few and
    // 900 are enough.
    if (!force && last_registry_write_ != 0 && now - last_registry_write_ < kQrxRegistryWriteInterval) return 0;
    HKEY key = nullptr;
    // The key is opened, not created: where it is missing, the time lives in memory only.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return 0;
    const std::u16string text = [&] {
        const std::string digits = std::to_string(time);
        return std::u16string(digits.begin(), digits.end());
    }();
    // The size is in bytes and includes the zero that the reader insists on: "500" takes (3 + 1) *
    // 2 = 8.
    const LSTATUS written = RegSetValueExW(key, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                           static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    // A failed write does not start the interval, so the next newer time tries again at once.
    if (written == ERROR_SUCCESS) last_registry_write_ = now;
    Trace::RegistryText(16, Trace::kInfo, text.c_str());
    return 0;
}

std::uint32_t QrxCommunicator::Lookup(std::uint32_t count, ZtkLookupRequest* items, std::uint32_t flags,
                                      std::uint32_t* status) {
    Trace::Point(kUnit, 17, Trace::kEntry, count, flags);
    ControlRef control = Control();
    if (!control) return kQrxNoControl;
    std::uint64_t new_time = 0;
    std::uint32_t code;
    // Bit 8 wins when both bits are set. With neither, the refusal is returned directly, past the
    // code mapping.
    if (flags & 8)
        code = BatchLookup(*control.get(), count, items, new_time);
    else if (flags & 4)
        code = Report(*control.get(), count, items);
    else
        return kQrxFlagsUnknown;
    if (code == 0) {
        if (status) *status |= 2;
        if (new_time != 0) {
            SetLastChangeTime(new_time, false);
            const ZtkCallbackRecord cb = Callback(change_callback_);
            if (cb.function) {
                // This record carries a time and nothing else; its kind stays at the default,
                // which tells it from a pushed change. A path the callback puts in is freed here.
                ZtkReputationChange only_time;
                only_time.update_time = new_time;
                reinterpret_cast<ZtkChangeCallback>(cb.function)(cb.context, &only_time);
                RvnFree(only_time.path);
            }
        }
    }
    return MapQrcCode(code);
}

// Asks item by item and stops at the first failing code, so later items stay unanswered. With
// several server times in a batch the last one is kept.
std::uint32_t QrxCommunicator::BatchLookup(Qrc_Control& control, std::uint32_t count, ZtkLookupRequest* items,
                                           std::uint64_t& new_time) {
    std::uint32_t code = 0;
    for (std::uint32_t i = 0; items && i < count && code == 0; ++i) {
        ZtkLookupRequest& item = items[i];
        const auto type = static_cast<std::uint32_t>(item.kind);
        Held<Qrc_Query> query{control.CreateQuery(type)};
        if (!query.p || !query.p->Fill(&item, nullptr)) {
            code = 1;
            break;
        }
        Held<Qrc_Answer> answer;
        code = control.Lookup(type, query.p, &answer.p, 0);
        // Without an answer object a code of 0 goes on to the next item, and another code ends the
        // loop through its condition.
        if (!answer.p) continue;
        answer.p->CopyAttributes(&item);
        Trace::Point(kUnit, 18, Trace::kDetail, type, item.answer_count, code);
        const RvnComplexItem time = answer.p->GetAttribute(kServerTime);
        if (time.has_value) {
            time.check_type(ATTR_TYPE_UINT64);  // the type-check error is the caller's
            new_time = time.scalar;
        }
        // The name goes on as a zero-terminated text: only one that ends in its zero.
        const RvnItem* name = FindItem(item, RVN_ITEM_ID_NAME);
        const auto* text = name && name->value.type == ATTR_TYPE_WSTRING
                               ? static_cast<const char16_t*>(name->value.payload_bytes())
                               : nullptr;
        if (text && name->value.length % 2 == 0 && text[name->value.length / 2 - 1] == 0)
            SubmissionCheck(*answer.p, text);
    }
    return code;
}

// Sends the attributes from each item's telemetry provider. An item without a provider ends the
// batch with code 1, after the items before it have already gone out.
std::uint32_t QrxCommunicator::Report(Qrc_Control& control, std::uint32_t count, ZtkLookupRequest* items) {
    std::uint32_t code = 0;
    for (std::uint32_t i = 0; items && i < count && code == 0; ++i) {
        ZtkLookupRequest& item = items[i];
        const auto type = static_cast<std::uint32_t>(item.kind);
        Held<Qrc_Query> query{control.CreateQuery(type)};
        IRvnAttributeProvider* provider = TelemetryProviderOf(item);
        if (!provider) {
            code = 1;
            break;
        }
        ComplexItemArray list;
        // A failed provider may leave a count behind; without an array it is set to 0, so the
        // query is not told of entries that don't exist.
        if (provider->GetAttributes(list.count, list.items) != 0 && !list.items) list.count = 0;
        const QrcAttributeList attributes{list.count, list.items};
        if (!query.p || !query.p->Fill(nullptr, &attributes)) {
            code = 1;
            break;
        }
        code = control.Report(1, type, query.p, 0);
    }
    return code;
}

template <class Object>
void QrxCommunicator::SubmissionCheck(Object& object, const char16_t* path) {
    // Asks for submission only if the flag is present and equals 1 and a text attribute comes with
    // it. A flag of another type throws. The text is only tested for, as the callback gets the
    // path alone. A template, since answers and pushed objects both come here.
    const RvnComplexItem wanted = object.GetAttribute(kSubmissionWanted);
    if (!wanted.has_value) return;
    wanted.check_type(ATTR_TYPE_INT32);
    if (static_cast<std::int32_t>(wanted.scalar) != 1) return;
    const RvnComplexItem text = object.GetAttribute(kSubmissionText);
    if (!text.has_value || text.type != ATTR_TYPE_CSTRING) return;
    Trace::Point(kUnit, 19, Trace::kInfo, path);
    const ZtkCallbackRecord cb = Callback(submission_callback_);
    if (cb.function) reinterpret_cast<ZtkPathCallback>(cb.function)(cb.context, path);
}

std::uint32_t QrxCommunicator::SetConnectivityCallback(const ZtkCallbackRecord* record) {
    std::lock_guard lock(callbacks_lock_);
    connectivity_callback_ = record ? *record : ZtkCallbackRecord{};
    return 0;
}

std::uint32_t QrxCommunicator::SetPathCallback(const ZtkCallbackRecord* record) {
    // Unlike the other two setters this one needs a control, so it has to follow a successful
    // Init.
    if (!Control()) return kQrxNoControl;
    std::lock_guard lock(callbacks_lock_);
    submission_callback_ = record ? *record : ZtkCallbackRecord{};
    return 0;
}

std::uint32_t QrxCommunicator::SetChangeCallback(const ZtkCallbackRecord* record) {
    std::lock_guard lock(callbacks_lock_);
    change_callback_ = record ? *record : ZtkCallbackRecord{};
    return 0;
}

std::uint32_t QrxCommunicator::SendStatistics(const ZtkStatisticEntry*, std::uint64_t count) {
    // Nothing is sent; the count is traced and the call reports success.
    Trace::Point(kUnit, 20, Trace::kInfo, count);
    return 0;
}

std::uint32_t QrxCommunicator::CallBackend(std::uint32_t, const void* payload) {
    ControlRef control = Control();
    if (!control) return kQrxNoControl;
    const auto* array = static_cast<const ZtkItemArray*>(payload);
    // A null payload is sent as an empty list. The back-end number is not looked at.
    const QrcAttributeList list{array ? array->count : 0, array ? array->items : nullptr};
    return MapQrcCode(control->Send(&list, 0));
}

std::uint32_t QrxCommunicator::GetReputationChanges(std::uint64_t since, ComplexItemArray* files,
                                                    ComplexItemArray* certificates, std::uint64_t* new_time,
                                                    std::uint8_t* truncated) {
    Trace::Point(kUnit, 21, Trace::kEntry, since);
    ControlRef control = Control();
    if (!control) return kQrxNoControl;
    // Both limits are read once, so an Update during the loop can't change them halfway.
    std::uint32_t budget = change_budget_.load();
    const std::uint32_t page_size = page_size_.load();
    std::vector<RvnItem> file_changes, certificate_changes;
    bool more = false;
    std::uint64_t time = 0;
    do {
        Held<Qrc_ChangePage> page;
        // since is the same on each turn; the control itself keeps the cursor that moves on to the
        // next page.
        const std::uint32_t code = control->GetReputationChanges(since, &page.p, page_size, true);
        if (code != 0) return MapQrcCode(code);
        if (!page.p) return kQrxNoChangePage;
        Append(file_changes, page.p->Changes(1));
        Append(certificate_changes, page.p->Changes(8));
        more = page.p->MorePending();
        time = page.p->Time();
        const std::uint32_t n = page.p->Count();
        // Pages are taken whole. With budget 250 and pages of 100 it goes 250, 150, 50, and the
        // third page ends the loop with 300 entries. An empty page that still announces more also
        // ends it, as it would never use up the budget.
        if (budget < n)
            budget = 0;
        else if (more && n != 0)
            budget -= n;
        else
            budget = 0;
    } while (more && budget > 0);
    if (!Hand(file_changes, files) || !Hand(certificate_changes, certificates)) {
        // If the certificates can't be copied, files already handed over are taken back, so a
        // failure delivers neither list.
        if (files) files->clear();
        return kQrxFailed;
    }
    // Still set after the last page means that the budget cut the list short.
    if (truncated) *truncated = more ? 1 : 0;
    if (new_time) *new_time = time;
    return 0;
}

std::uint32_t QrxCommunicator::LookupUrl(const char*, std::uint16_t*, std::int32_t*) { return kQrxNoControl; }

std::uint32_t QrxCommunicator::SendReport(const char*) { return kQrxNoControl; }

void QrxCommunicator::OnLogMessage(std::uint32_t level, const char16_t* text) {
    Trace::Point(kUnit, 22, Trace::kInfo, level, text);
}

void QrxCommunicator::OnConnectionStateChange(std::uint32_t old_state, std::uint32_t new_state) {
    Trace::Point(kUnit, 23, Trace::kInfo, old_state, new_state);
    // Init and Update call this directly too, often with equal states, which must not reach the
    // callback.
    if (old_state == new_state) return;
    const ZtkCallbackRecord cb = Callback(connectivity_callback_);
    if (cb.function)
        reinterpret_cast<ZtkConnectivityCallback>(cb.function)(cb.context, new_state == 1 ? 2u : 0u);
}

void QrxCommunicator::OnReputationChange(std::uint32_t kind, Qrc_Object* changed, Qrc_Object* second,
                                         Qrc_Object* first) {
    // Called on the client library's thread: nothing may escape it.
    try {
        ReputationChange(kind, changed, second, first);
    } catch (const std::exception&) {
        Trace::Point(kUnit, 24, Trace::kError, kind);
    }
}

void QrxCommunicator::ReputationChange(std::uint32_t kind, Qrc_Object* changed, Qrc_Object* second,
                                       Qrc_Object* first) {
    Trace::Point(kUnit, 25, Trace::kInfo, kind);
    if (!changed || !second || !first) return;
    // Kind 1 is looked up by its file hash; any other kind uses the certificate hash.
    const RvnComplexItem hash = changed->GetAttribute(kind == 1 ? RVN_ITEM_ID_FILE_SHA1 : kCertificateHash);
    if (!hash.has_value) return;
    hash.check_type(ATTR_TYPE_BUFFER);
    // The receiver reads 20 bytes behind the pointer.
    if (hash.length != kHashBytes || !hash.payload_bytes()) {
        Trace::Point(kUnit, 26, Trace::kError, static_cast<std::uint32_t>(hash.length));
        return;
    }
    std::uint64_t update_time = 0;
    const RvnComplexItem field = changed->GetField(u"updateTime");
    if (field.type == ATTR_TYPE_CSTRING && field.payload_bytes()) {
        const auto* text = static_cast<const char*>(field.payload_bytes());
        // strnlen stops at a zero inside the stated length, which would otherwise fail the
        // digits-only parse. A missing or unreadable time leaves 0 and the change still goes out.
        if (!ParseDecimal(text, strnlen(text, field.length), update_time)) update_time = 0;
    }
    ComplexItemArray first_list, second_list, third_list;
    if (!first->CopyAttributes(&first_list) || !second->CopyAttributes(&second_list) ||
        !changed->CopyAttributes(&third_list))
        return;
    // The record only borrows: its lists and hash belong to locals of this call, so the receiver
    // must copy what it keeps.
    ZtkReputationChange record;
    record.kind = kind;
    record.first = {first_list.count, first_list.items};
    record.second = {second_list.count, second_list.items};
    record.hash = static_cast<const std::uint8_t*>(hash.payload_bytes());
    record.third = {third_list.count, third_list.items};
    record.update_time = update_time;
    const ZtkCallbackRecord cb = Callback(change_callback_);
    if (cb.function) reinterpret_cast<ZtkChangeCallback>(cb.function)(cb.context, &record);
    // Holds a reference to the field because the callback may just have set it. The path is then
    // freed even if SubmissionCheck throws on a flag of the wrong type.
    struct PathGuard {
        char16_t*& p;
        ~PathGuard() { RvnFree(p); }
    } path_guard{record.path};
    if (record.path) SubmissionCheck(*second, record.path);
}

IZtkServerCommunication* CreateQrxCommunicator() { return new QrxCommunicator(); }

void RegisterQrxCommunicator() {
    RegisterBackendFactory(kEnterpriseBackEnd, [] { return CreateQrxCommunicator(); });
}

}  // namespace Rvn
