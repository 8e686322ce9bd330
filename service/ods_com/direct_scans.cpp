// Direct scans of the scan service object: a file named by its path or a memory buffer,
// queued at once and answered by id (enqueue, enqueue2, enqueue_stream, wait_for).
#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "host/fs/open.h"
#include "host/path/drives.h"
#include "host/process/impersonation.h"
#include "host/win/errors.h"
#include "host/text/format.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/controlled_setting.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Utils/file_classification.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/telemetry_helper.h"
#include "service/onaccess/scan_queue.h"
#include "service/onaccess/sensor_bridge_descriptor.h"
#include "service/ods_com/direct_scans.h"
#include "service/ods_com/ods_server.h"
#include "service/ods_com/third_party_av.h"
#include "service/ondemandscan/ods_events.h"

namespace halvo {

namespace direct_scans_cpp {

constexpr std::uint32_t kAmsiSource = 2;
// Works the other way round from its name: a request with this bit set is queued without priority.
constexpr ULONGLONG kPriorityBit = 1ull << 0;
constexpr ULONGLONG kOfficeBit = 1ull << 4;
constexpr ULONGLONG kWebmailBit = 1ull << 5;
constexpr ULONGLONG kAllOnes = ~0ull;
// Any timeout from this value up is replaced by the configured one in wait_for.
constexpr DWORD kInfinite = 0xFFFFFFFF;
// Also takes the place of a negative configured timeout.
constexpr std::int32_t kDefaultTimeout = 30000;

// Counted for each user id, not for the whole service.
const int_setting kMaxConcurrentScans{u"amsi_max_concurrent_scans", 10};
const int_setting kTimeout{u"amsi_timeout_in_ms", kDefaultTimeout};
const bool_setting kOfficeScans{u"amsi_office_scan_enabled", true};
const bool_setting kWebmailScans{u"amsi_webmail_scan_enabled", true};
// 0x100000 is 1,048,576 bytes, or 1 MiB; longer buffers are cut to the limit, not refused.
const ulong_setting kMaxBufferSize{u"amsi_memory_scan_max_buffer_size", 0x100000u};
const bool_setting kMetadataEnabled{u"amsi_memory_scan_metadata_enabled", true};

// Takes the length stored with the string, so embedded zero characters survive. A null string
// becomes an empty one.
std::u16string text_of(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// The names a memory request carries go into the scanned buffer, the log and telemetry:
// a client's name longer than any process or application name is cut, never a pair split.
constexpr std::size_t kMaxMetadataName = 1024;
// Copies at most 1024 units of a name. The length is tested first, so an overlong name is never
// copied whole.
std::u16string metadata_name(BSTR b) {
    const std::size_t length = b ? SysStringLen(b) : 0;
    if (length <= kMaxMetadataName) return text_of(b);
    std::size_t kept = kMaxMetadataName;
    // A high surrogate as the last kept unit would lose its partner. If unit 1023 is one, 1023
    // units are kept instead of 1024.
    if (b[kept - 1] >= 0xD800 && b[kept - 1] <= 0xDBFF) --kept;
    return std::u16string(b, kept);
}

// Seeds the scan ids. The clock never runs backwards, but two calls may read the same value, so
// reserve_scan still checks for duplicates.
ULONGLONG steady_ns() {
    return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
}

// "amsi_timeout_in_ms", never negative.
std::chrono::milliseconds unclaimed_limit(const settings_fetcher* fetcher) {
    // Zero is kept as it is: ids are then swept by the next reservation made at a later clock
    // reading, and an infinite wait becomes a wait of 0 ms.
    const std::int32_t ms = kTimeout.read_from(fetcher);
    return std::chrono::milliseconds(ms < 0 ? kDefaultTimeout : ms);
}

// Whether the COM caller, if any, is not an administrator: such a caller names only its
// own process.
std::optional<host::process::Identity> non_admin_caller() {
    // An administrator and a request from outside a COM call both give no value, so callers of
    // this function fall back to the other process id they have.
    auto caller = host::com::current_caller();
    if (caller && !caller->is_admin()) return caller;
    return std::nullopt;
}

// The 64-bit FNV-1a hash: xor the byte in first, then multiply, with overflow wrapping as unsigned
// arithmetic does. It identifies content in telemetry and is no cryptographic digest.
std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// A failure thrown on the way is logged and answers E_FAIL.
template <class F>
HRESULT logging_exceptions(F&& f) {
    // Exceptions must not leave a COM method. Catching them here also lets the caller go on to its
    // clean-up, which reverts the impersonation and frees the reserved id.
    try {
        return f();
    } catch (const std::exception& e) {
        KOL_LOG(4, u"std::exception occurred: '%hs'", e.what());
    } catch (...) {
        KOL_LOG(4, u"Unknown exception occurred");
    }
    return E_FAIL;
}

// A client's file, opened with the client's rights: the engine judges this descriptor and
// never opens the path itself (with the service's rights).
class client_file_event final : public CODSFileSensorEvent, public IObjectDescriptor {
public:
    // The only way to make one, as the constructor is private: self_ needs the finished shared
    // pointer, which the constructor cannot supply. For the same reason make_shared is not used.
    static std::shared_ptr<client_file_event> create(host::fs::UniqueFd fd) {
        std::shared_ptr<client_file_event> e(new client_file_event(std::move(fd)));
        e->self_ = e;
        return e;
    }
    // The descriptor stays owned by the event and is valid only as long as the event lives; users
    // must not close it.
    int GetObjectDescriptor() const override { return fd_.get(); }

private:
    explicit client_file_event(host::fs::UniqueFd fd) : fd_(std::move(fd)) {}
    host::fs::UniqueFd fd_;
};

// ERROR_CANT_ACCESS_FILE: the answer for a file the client may not open.
constexpr HRESULT kCannotAccessFile = HRESULT_FROM_WIN32(1920);

// The file as the caller opens it (the impersonated client, or the service itself
// outside a call): never through /proc, never through a link while acting as root. A
// descriptor, or the HRESULT of the failure.
HRESULT open_as_caller(const std::u16string& path, host::fs::UniqueFd& fd) {
    std::error_code ec;
    const host::LinuxPath linux_path = host::path::to_linux(host::WinPath(path), ec);
    // Skipped when the path could not be converted, so the first error is the one reported.
    if (!ec) fd = host::fs::open_user_regular(linux_path, O_RDONLY, ec);
    if (!ec) return S_OK;
    // Error numbers of the system are translated to Windows codes; a value from another category
    // is taken as a Windows code already.
    const DWORD code = ec.category() == std::generic_category() || ec.category() == std::system_category()
                           ? host::win::win32_from_errno(ec.value())
                           : static_cast<DWORD>(ec.value());
    // A code of 0 would turn into S_OK and report an open file where there is none, so it is
    // replaced by access denied.
    return HRESULT_FROM_WIN32(code ? code : ERROR_ACCESS_DENIED);
}

}  // namespace direct_scans_cpp

using namespace direct_scans_cpp;

namespace detail {

// The bar separates the fields of the metadata line, so a name containing one would shift the
// fields after it. The full-width bar looks alike, and one unit replaces one unit, so the length
// is unchanged.
std::u16string amsi_metadata_field(std::u16string_view text) {
    std::u16string out(text);
    std::replace(out.begin(), out.end(), u'|', u'\xFF5C');
    return out;
}

// Builds the line that is appended to a scanned buffer. One field holds the line's own length in
// bytes, so the text is made twice: once with 0 to measure it, once with the result.
std::u16string make_amsi_metadata(std::u16string_view application, std::u16string_view process,
                                  std::uint64_t pid, std::u16string_view parent, std::uint64_t session,
                                  std::uint64_t buffer_size) {
    const std::u16string app = amsi_metadata_field(application), proc = amsi_metadata_field(process),
                         par = amsi_metadata_field(parent);
    auto make = [&](unsigned long long length) {
        // The length field has at least eight digits, so filling it in does not change the size. A
        // line of 120 units is 240 bytes, and 0x00000000 becomes 0x000000f0 in the same ten
        // characters.
        return host::text::format(
            u"tarvexdata:%s|%s|0x%08llx|%s|0x%08llx|%s|0x%08llx|0x%08llx|0x%08llx|0x%04llx", app, proc,
            static_cast<unsigned long long>(pid), par, 0x3ea5ull, u"", static_cast<unsigned long long>(session),
            static_cast<unsigned long long>(buffer_size), length, 1ull);
    };
    const std::u16string first = make(0);
    // Two bytes for each UTF-16 unit, as the line is copied into the buffer in that form.
    return make(2ull * first.size());
}

}  // namespace detail

// Looks the queue up on first use and keeps it. A failed lookup is not remembered, so a request
// made before the queue exists does not spoil later ones. Callers must expect null.
IScanQueue* CQvObODS::scan_queue() {
    std::lock_guard lock(collaborators_mutex_);
    if (!scan_queue_) {
        scan_queue_ = get_typed_singleton_component<IScanQueue>(u"Scan Queue Component");
        if (scan_queue_) KOL_LOG(3, u"Obtained scan queue instance at %p", static_cast<const void*>(scan_queue_));
    }
    return scan_queue_;
}

std::shared_ptr<third_party_av> CQvObODS::other_vendors() {
    // The same mutex guards both lazily found collaborators. The caller gets a shared pointer, so
    // it can use the matcher after the lock is gone.
    std::lock_guard lock(collaborators_mutex_);
    if (!third_party_av_) third_party_av_ = get_third_party_av();
    return third_party_av_;
}

// Takes a place in the scan map before any work is done. The caller must then either fill the
// place with its event or release it; until that happens, wait_for treats the id as unknown.
HRESULT CQvObODS::reserve_scan(ULONGLONG* id) {
    ULONGLONG candidate = steady_ns();
    auto fetcher = make_kol_settings_fetcher();
    // Settings, connection and caller are fetched before the lock, which keeps the locked part
    // down to the map itself.
    const auto unclaimed = unclaimed_limit(fetcher.get());
    const auto now = std::chrono::steady_clock::now();
    auto owner = host::com::current_connection();
    const auto caller = host::com::current_caller();
    // Outside a COM call the scan counts against the service's own user.
    const uid_t uid = caller ? caller->uid : ::geteuid();
    std::lock_guard lock(scan_map_mutex_);
    // Ids of clients that went away, and ids nobody waited for in time, hold no place.
    for (auto it = scan_map_.begin(); it != scan_map_.end();) {
        // There is no timer for this: stale ids go when the next reservation passes by. Age runs
        // from the reservation, not from the end of the scan.
        if (it->second.owner.closed() || now - it->second.reserved > unclaimed) {
            KOL_LOG(2, u"Releasing unclaimed scan id 0x%llx", it->first);
            it = scan_map_.erase(it);
        } else {
            ++it;
        }
    }
    // A negative limit, widened with its sign, is no limit.
    const auto held = static_cast<std::size_t>(
        std::count_if(scan_map_.begin(), scan_map_.end(), [&](const auto& entry) { return entry.second.uid == uid; }));
    // With a limit of 10, ten held places refuse the eleventh scan, and 0 refuses every scan. A
    // limit of -1 becomes the largest 64-bit value, which no count reaches.
    if (held >= static_cast<std::uint64_t>(static_cast<std::int64_t>(pending_limit_))) {
        KOL_LOG(4, u"Too many concurrent scans - denying request. Currently running = %zu, max limit = %d",
                held, pending_limit_);
        return E_ACCESSDENIED;
    }
    while (scan_map_.count(candidate)) ++candidate;
    // The event is still null. The entry only holds the place, and its owner is the connection
    // that alone may collect the answer.
    scan_map_.emplace(candidate, pending_scan{nullptr, std::move(owner), now, uid});
    *id = candidate;
    return S_OK;
}

// Harmless for an id that is already gone, for example one swept as stale.
void CQvObODS::release_scan(ULONGLONG id) {
    std::lock_guard lock(scan_map_mutex_);
    scan_map_.erase(id);
}

void CQvObODS::fill_scan(ULONGLONG id, std::shared_ptr<IFileSensorEvent> event) {
    std::lock_guard lock(scan_map_mutex_);
    // The entry may have been swept since it was reserved. It is not put back then: the scan goes
    // ahead, but its id can no longer be waited for.
    if (auto it = scan_map_.find(id); it != scan_map_.end()) it->second.event = std::move(event);
}

// The short form: the same scan with empty application and address texts.
HRESULT CQvObODS::enqueue(VARIANT target_requested, ULONGLONG target_type, ULONGLONG target_info,
                          ULONGLONG resolutions_allowed, ULONGLONG scanners_requested, ULONGLONG* id_out) {
    KOL_LOG(3, u"[ods] forward call made to CQvObODS::enqueue to CQvObODS::enqueue2");
    // Both strings belong to this call and are freed on each path; SysFreeString accepts null, so
    // one failed allocation needs no branch of its own.
    BSTR app = SysAllocString(u"");
    BSTR url = SysAllocString(u"");
    HRESULT hr = E_OUTOFMEMORY;
    if (app && url)
        hr = enqueue2(target_requested, target_type, target_info, resolutions_allowed, scanners_requested, app, url,
                      id_out);
    SysFreeString(app);
    SysFreeString(url);
    return hr;
}

HRESULT CQvObODS::enqueue2(VARIANT target_requested, ULONGLONG target_type, ULONGLONG target_info,
                           ULONGLONG resolutions_allowed, ULONGLONG scanners_requested, BSTR app_name,
                           BSTR original_url, ULONGLONG* id_out) {
    if (!id_out) return E_INVALIDARG;
    if (target_type != 1) {
        KOL_LOG(4, u"Requested target type %llu (0x%llx, 0x%llx, 0x%llx) is not supported", target_type, target_info,
                resolutions_allowed, scanners_requested);
        return E_INVALIDARG;
    }
    // The type must be checked before bstrVal is read, since the VARIANT is a union and another
    // type would leave something else there.
    if (target_requested.vt != VT_BSTR) {
        KOL_LOG(4, u"Requested scan type %u (0x%llx, 0x%llx, 0x%llx) is not supported",
                static_cast<unsigned>(target_requested.vt), target_info, resolutions_allowed, scanners_requested);
        return E_INVALIDARG;
    }
    const std::u16string path = text_of(target_requested.bstrVal);
    // The address is logged without its credentials.
    KOL_LOG(3, u"enqueue2 is called on %s, appname:%s, url:%s, target_info:%llu", path, text_of(app_name),
            detail::strip_url_credentials(text_of(original_url)), target_info);
    return enqueue_file(path, target_info, resolutions_allowed, scanners_requested, app_name, original_url, id_out);
}

// Checks the settings, reserves an id, opens the file as the client, classifies it and hands it to
// the scan queue. The scan itself runs later and wait_for collects the answer. The caller has
// already checked that id_out is not null.
HRESULT CQvObODS::enqueue_file(const std::u16string& path, ULONGLONG target_info, ULONGLONG resolutions_allowed,
                               ULONGLONG scanners_requested, BSTR app_name, BSTR original_url, ULONGLONG* id_out) {
    KOL_LOG(1, u"enqueue_file (%s, '0x%llx', '0x%llx', '0x%llx', 0x%p)", path, target_info, resolutions_allowed,
            scanners_requested, static_cast<const void*>(id_out));
    auto fetcher = make_kol_settings_fetcher();
    // A kind of scan that is switched off is answered with success and id 0. wait_for knows that
    // id and returns success without waiting.
    if ((target_info & kOfficeBit) && !kOfficeScans.read_from(fetcher.get())) {
        KOL_LOG(1, u"Dropping IOfficeAntivirus event - AMSI office scans are disabled");
        *id_out = 0;
        return S_OK;
    }
    if ((target_info & kWebmailBit) && !kWebmailScans.read_from(fetcher.get())) {
        KOL_LOG(1, u"Dropping IOfficeAntivirus event - AMSI webmail scans are disabled");
        *id_out = 0;
        return S_OK;
    }
    ULONGLONG id = 0;
    // Done before the file is touched, so a caller over the limit costs no open. From here on,
    // each way out must fill or release the id.
    if (HRESULT hr = reserve_scan(&id); FAILED(hr)) return hr;
    // The file is the client's: it is opened once, classified and scanned with the
    // client's rights, never the service's (the scan queue keeps the identity of the
    // thread that hands the event in), and the scanners judge that descriptor. Outside a
    // COM call the request is the service's own.
    HRESULT hr = CoImpersonateClient();
    // Remembered because hr is used again below, and only a successful impersonation may be
    // reverted.
    const bool impersonating = SUCCEEDED(hr);
    // RPC_E_CALL_COMPLETE means there is no call to impersonate, and the service goes on as
    // itself. After any other failure it must stop, or the client's file would be opened with the
    // service's rights.
    if (!impersonating && hr != RPC_E_CALL_COMPLETE) {
        KOL_LOG(4, u"Failed to impersonate the client of a direct scan, hr = 0x%lx", static_cast<DWORD>(hr));
        release_scan(id);
        return E_ACCESSDENIED;
    }
    bool queued = false;
    // Resets the value left by the impersonation. The branches below that only log return hr as it
    // is, and a leftover S_OK would report a scan that was never queued.
    hr = E_FAIL;
    hr = logging_exceptions([&] {
        const auto caller = non_admin_caller();
        host::fs::UniqueFd fd;
        if (HRESULT opened = open_as_caller(path, fd); FAILED(opened)) {
            KOL_LOG(4, u"The client cannot open '%s', hr = 0x%lx", path, static_cast<DWORD>(opened));
            // E_ACCESSDENIED is the pending limit's refusal, which clients let pass unjudged;
            // a file the client may not read is a file that could not be checked.
            return opened == E_ACCESSDENIED ? kCannotAccessFile : opened;
        }
        std::shared_ptr<CODSFileSensorEvent> event = client_file_event::create(std::move(fd));
        event->set_source(kAmsiSource);
        // A caller without administrator rights is recorded under its own process id. For others
        // the id is that of the service process.
        if (!event->Init(path, caller ? static_cast<std::uint32_t>(caller->pid) : GetCurrentProcessId())) {
            KOL_LOG(4, u"Failed to create ODSFileSensorEvent");
        } else if (IScanQueue* queue = scan_queue(); !queue) {
            KOL_LOG(4, u"Scan Queue handle not found.");
        } else {
            // The event is completed before it is queued, because the queue may start on it as
            // soon as it has it.
            event->SetActionMask(resolutions_allowed);
            std::uint64_t info = target_info;
            // Kept on the event for wait_for, which needs the address if it goes on to ask about
            // another vendor's anti-virus.
            if (target_info & kOfficeBit) event->set_caller_texts(text_of(app_name), text_of(original_url));
            // The file judged is the file classified.
            const auto* held = dynamic_cast<const IObjectDescriptor*>(event.get());
            // The cast cannot fail here, since the event was made as a client_file_event.
            // Classifying by descriptor rules out a different file having taken the name in the
            // meantime.
            const int kind = shared::IsPEOrEicarDescriptor(held->GetObjectDescriptor(), true);
            if (kind == 2) info |= kNotPeFileFlag;
            event->SetRequestFlags(info);
            // No bit means priority: a target_info of 0 is queued with priority, 1 without.
            const bool priority = (target_info & kPriorityBit) == 0;
            fill_scan(id, event);
            queue->HandleFileEvent(event, priority);
            // Set only after the queue has taken the event. If the hand-over throws, the flag is
            // still false and the id is released below.
            queued = true;
            *id_out = id;
            KOL_LOG(1, u"Starting no-session scan on '%s', id:%llx, priority:%d", path, id, priority ? 1 : 0);
            hr = S_OK;
        }
        return hr;
    });
    // Reached after an exception too, since the wrapper swallows it. A thread left impersonating
    // would do its next work as this client.
    if (impersonating) CoRevertToSelf();
    if (!queued) release_scan(id);
    return hr;
}

// Refuses missing pointers before anything is read from them; id_out is written only once the scan
// is queued.
HRESULT CQvObODS::enqueue_stream(IStream* stream, amsi_stream_metadata_abi_* metadata, ULONGLONG target_info,
                                 ULONGLONG resolutions_allowed, ULONGLONG scanners_requested, ULONGLONG* id_out) {
    if (!id_out || !stream || !metadata) return E_INVALIDARG;
    const host::com::ComPtr<IStream> held(stream);  // our own reference while the call runs
    return enqueue_memory(stream, *metadata, target_info, resolutions_allowed, scanners_requested, id_out);
}

// Copies the client's stream into a buffer of the service's own, appends the metadata line and
// queues the buffer as an event. No impersonation is needed, as no file is opened by name.
HRESULT CQvObODS::enqueue_memory(IStream* stream, const amsi_stream_metadata_abi_& metadata, ULONGLONG target_info,
                                 ULONGLONG resolutions_allowed, ULONGLONG scanners_requested, ULONGLONG* id_out) {
    const std::u16string application = metadata_name(metadata.calling_application_name),
                         process = metadata_name(metadata.calling_process_name),
                         parent = metadata_name(metadata.parent_process_name);
    // A caller who is not an administrator speaks for its own process only.
    const auto caller = non_admin_caller();
    // A process id claimed in the metadata counts only for an administrator or a request from
    // outside a COM call.
    const ULONGLONG pid = caller ? static_cast<ULONGLONG>(caller->pid) : metadata.calling_process_pid;
    const ULONGLONG buffer_size = metadata.buffer_size;
    KOL_LOG(1,
            u"enqueue_stream (IStream{..}, metadata{%llu bytes, calling app:%s, calling process:%s, parent "
            u"process:%s, calling pid:%llu, session id:%llu, 0x%llx, 0x%llx, 0x%llx, 0x%p)",
            buffer_size, application, process, parent, pid, metadata.session_id, target_info, resolutions_allowed,
            scanners_requested, static_cast<const void*>(id_out));
    // A switch that was never set up counts as off, so init_direct_scans has to run before memory
    // scans work.
    if (!memory_scan_switch_ || !memory_scan_switch_->is_enabled()) {
        KOL_LOG(3, u"Memory scans are disabled.");
        return E_NOTIMPL;
    }
    if (buffer_size == 0) {
        KOL_LOG(4, u"Memory scan buffer has size 0");
        return E_INVALIDARG;
    }
    ULONGLONG id = 0;
    // Reserved before the buffer is allocated, so the limit on pending scans also bounds how many
    // buffers a user can have made here.
    if (HRESULT hr = reserve_scan(&id); FAILED(hr)) return hr;
    bool queued = false;
    HRESULT hr = E_FAIL;
    hr = logging_exceptions([&] {
        auto fetcher = make_kol_settings_fetcher();
        // Compared in 64 bits: a size of 4 GiB or more is truncated, never wrapped.
        const std::uint64_t limit = kMaxBufferSize.read_from(fetcher.get());
        // For 0x100000001 bytes and the default limit the result is 0x100000. Cutting the size to
        // 32 bits first would have left 1 byte to scan.
        const std::uint64_t n = std::min<std::uint64_t>(limit, buffer_size);
        if (n != buffer_size) KOL_LOG(2, u"Truncating buffer from %llu bytes to %lu bytes", buffer_size, static_cast<DWORD>(n));
        std::u16string suffix;
        if (kMetadataEnabled.read_from(fetcher.get()))
            suffix = detail::make_amsi_metadata(application, process, pid, parent, metadata.session_id, buffer_size);
        // Room for the content and the line behind it, two bytes for each unit of the line.
        std::vector<std::uint8_t> data(static_cast<std::size_t>(n) + 2 * suffix.size(), 0);
        ULONG num_read = 0;
        const HRESULT read = stream->Read(data.data(), static_cast<ULONG>(n), &num_read);
        // S_OK exactly is required, so S_FALSE is refused as well. A count above n would place the
        // metadata copy beyond the end of the buffer.
        if (read != S_OK || num_read > n) {
            const std::error_code e = make_windows_error_code(static_cast<DWORD>(read == S_OK ? E_FAIL : read));
            KOL_REPORT(e, u"in.Read(buffer.get(), static_cast<ULONG>(num_bytes), &num_read)");
            KOL_LOG(4, u"%hs Failed to create data stream from IStream", e.message().c_str());
        } else {
            // The line follows the bytes actually read, not the bytes announced. With n at 100, 60
            // bytes read and a line of 40 units, it fills bytes 60 to 139.
            std::memcpy(data.data() + num_read, suffix.data(), 2 * suffix.size());
            // Cuts what a short read left unused, in that example from 180 bytes to 140, so no
            // padding is scanned as content.
            data.resize(num_read + 2 * suffix.size());
            // Detections of memory buffers are reported with the content's hash.
            auto completed = [application, process, parent, n, buffer_size](
                                 const std::u16string&, std::shared_ptr<IFileSensorEvent> done) {
                // Runs when the scan has ended. Only detections go on to telemetry, so other
                // buffers are not read again.
                if (!done || !done->IsInfected()) return;
                // Stays 0 in the report when the content cannot be read back in full; the
                // detection is reported all the same.
                std::uint64_t hash = 0;
                if (auto* content = static_cast<IStream*>(done->GetContentStream())) {
                    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
                    ULONG got = 0;
                    if (content->Read(bytes.data(), static_cast<ULONG>(n), &got) == S_OK && got == n)
                        hash = fnv1a(bytes.data(), bytes.size());
                    // Gives back the reference that came with the content stream.
                    content->Release();
                }
                // Telemetry may be absent, and the detection then goes unreported here.
                if (ITelemetry* telemetry = TelemetryHelper::get_telemetry())
                    telemetry->send_kol_amsi_memory_detection_details(application.c_str(), process.c_str(),
                                                                      parent.c_str(), done->GetThreatName().c_str(),
                                                                      buffer_size, hash);
            };
            // The buffer is moved into the event, so data must not be used after this line. The
            // names were copied into the callback, which outlives this call.
            auto event = stream_sensor_event::create(std::move(data), application, process, parent,
                                                     static_cast<std::uint32_t>(pid), metadata.session_id, completed);
            event->set_source(kAmsiSource);
            if (!event->Init()) {
                KOL_LOG(4, u"Failed to create stream sensor event");
            } else if (IScanQueue* queue = scan_queue(); !queue) {
                KOL_LOG(4, u"Scan Queue handle not found.");
            } else {
                event->SetActionMask(resolutions_allowed);
                event->SetRequestFlags(target_info);
                const bool priority = (target_info & kPriorityBit) == 0;
                // As for files, the id is filled before the hand-over, and queued is set only
                // after it.
                fill_scan(id, event);
                queue->HandleFileEvent(event, priority);
                queued = true;
                *id_out = id;
                KOL_LOG(1, u"Starting no-session memory scan on buffer with id=0x%llx", id);
                hr = S_OK;
            }
        }
        return hr;
    });
    if (!queued) release_scan(id);
    return hr;
}

// Collects the answer to an id from one of the enqueue calls. The id is used up when the wait
// begins, not when it succeeds: after a timeout, a second call with it gets E_HANDLE.
HRESULT CQvObODS::wait_for(ULONGLONG id_in, ULONGLONG timeout_ms, scan_response_info_abi_* response_out) {
    // response_out is left untouched here, so a caller that skips the id check must not read it.
    if (id_in == 0) {
        KOL_LOG(3, u"Request to wait for scan (id=0) that was deliberately skipped. Returning success");
        return S_OK;
    }
    std::shared_ptr<IFileSensorEvent> event;
    {
        const auto caller = host::com::current_connection();
        std::lock_guard lock(scan_map_mutex_);
        auto it = scan_map_.find(id_in);
        // Another client's id is not this caller's to see or take.
        if (it == scan_map_.end() || !it->second.event || !(it->second.owner == caller)) {
            KOL_LOG(4, u"Couldn't find scan_queue_id=0x%llx in local map. Maybe already retrieved.", id_in);
            return E_HANDLE;
        }
        // Taken out under the lock and waited for without it, so one slow scan does not hold up
        // other requests. The local pointer keeps the event alive until the end.
        event = std::move(it->second.event);
        scan_map_.erase(it);
    }
    // INFINITE and values beyond 32 bits are not waited for as given: they wait the
    // configured time.
    DWORD wait_ms = static_cast<DWORD>(timeout_ms);
    // A timeout of 5000 is used as given. 0x100000001 would have been cut to 1 ms by the cast
    // above, so it gets the configured time, 30000 ms by default.
    if (timeout_ms >= kInfinite) {
        auto fetcher = make_kol_settings_fetcher();
        wait_ms = static_cast<DWORD>(unclaimed_limit(fetcher.get()).count());
    }
    KOL_LOG(1, u"Waiting up to %lu ms for scan_queue_id=0x%llx", wait_ms, id_in);
    // The value kept if the wait ends without an answer. It lies outside 1 to 15, so a timed out
    // office download still goes on to the vendor check.
    std::uint32_t reputation = 50;
    HRESULT hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    // The shutdown event ends the wait early, and that is answered like a timeout.
    if (!event->WaitForScanResult(shutdown_event_, wait_ms)) {
        KOL_LOG(4, u"Time-out/shutdown while waiting for scan_queue_id=0x%llx", id_in);
    } else {
        KOL_LOG(1, u"Scan of '%s' (id:%llx) completed within %lu ms, response %p, target_info 0x%llx",
                event->GetObjectPath(), id_in, wait_ms, static_cast<const void*>(response_out),
                event->GetRequestFlags());
        reputation = event->GetFinalReputationValue();
        // The response is optional and is written only when the scan has finished.
        if (response_out) *response_out = {reputation, 1};
        hr = S_OK;
    }
    // Downloads that were not found malicious: another vendor's anti-virus?
    if (!(reputation >= 1 && reputation <= 15) && (event->GetRequestFlags() & kOfficeBit)) {
        // Both casts may give null, for instance for a memory event, and both results are tested
        // before use.
        auto* file = dynamic_cast<CODSFileSensorEvent*>(event.get());
        const auto* texts = file ? file->caller_texts() : nullptr;
        const auto* held = dynamic_cast<const IObjectDescriptor*>(event.get());
        // The digest is of the file the scan judged, whatever its name leads to by now.
        if (texts && !texts->second.empty()) {
            // Without a matcher the step is left out. A descriptor of -1 tells it that no open
            // file is held; otherwise the event still keeps the file open during the call.
            if (auto matcher = other_vendors())
                matcher->match(texts->second, event->GetObjectPath(), held ? held->GetObjectDescriptor() : -1);
        }
    }
    // The vendor check does not change the answer: a timeout is still returned as a timeout.
    return hr;
}

// Has to run before requests are served. The limit is read once here and stays fixed, whereas the
// timeout and the office and webmail settings are read again for each request that needs them.
void CQvObODS::init_direct_scans() {
    pending_limit_ = kMaxConcurrentScans.read_from(make_kol_settings_fetcher().get());
    memory_scan_switch_ = std::make_unique<controlled_setting>(u"amsi_memory_scan");
}

}  // namespace halvo
