/*
 * Sends file paths and copied buffers to a COM scan server and turns the reputation it answers
 * into an AMSI result. Each thread's scanner keeps its own COM initialisation, real-time-scanning
 * flag and server proxy. A scan must pass can_scan, then queues a request, waits for its id within
 * a limit and maps the answer. A refused file request carries its error in the result until
 * office_answer turns it into an HRESULT. A dead proxy is dropped when a call fails, and a later
 * can_scan makes a new one after a pause.
 */
#include "amsi/plugin_scanner.h"

#include <algorithm>
#include <exception>
#include <list>
#include <mutex>
#include <utility>

#include "host/fs/dir.h"
#include "host/fs/fileapi.h"
#include "host/sync/sync.h"
#include "host/toolhelp/toolhelp.h"
#include "host/win/errors.h"
#include "platform/core/logging.h"
#include "service/ComponentManager/com_utils.h"
#include "service/ComponentManager/errors.h"
#include "service/ods_com/url_text.h"
#include "service/suite_com/suite_interfaces.h"

namespace halvo {

namespace {

using clock_type = std::chrono::steady_clock;

// This is 0x800705B4, a failure code, so both scans must test for it before their general FAILED
// branch.
constexpr HRESULT kTimeout = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
constexpr DWORD kServerContext = 0x17;  // in-process server and handler, local and remote server
constexpr std::uint64_t kAll = ~0ull;

plugin_scan_result not_scanned() { return {AMSI_RESULT_NOT_DETECTED, plugin_scan_outcome::not_scanned}; }

// Codes that mean the proxy to the server is dead: the next request makes a new one.
bool server_gone(HRESULT hr) {
    // The two literals are Win32 errors 1726 and 1727 as HRESULTs: a remote call that failed, and
    // one that failed without being executed.
    return hr == static_cast<HRESULT>(0x800706BE) || hr == static_cast<HRESULT>(0x800706BF) ||
           hr == RPC_E_DISCONNECTED || hr == CO_E_SERVER_STOPPING;
}

std::error_code code_of(HRESULT hr) { return make_windows_error_code(static_cast<DWORD>(hr)); }

// Enters the multithreaded apartment, and leaves it at the end when it entered it.
class unique_co_initialize {
public:
    // S_OK and S_FALSE both count as an entry into the apartment, and each needs a matching
    // CoUninitialize on the same thread.
    unique_co_initialize() {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (hr == S_OK || hr == S_FALSE) {
            initialized_ = owns_ = true;
        } else if (hr == RPC_E_CHANGED_MODE) {
            // The thread already belongs to an apartment of another kind. COM is usable, but that
            // entry is not ours to undo, so owns_ stays false.
            initialized_ = true;
        } else {
            // Both flags stay false and the initialisation is not tried again, so the scanner that
            // holds this object never becomes ready.
            KOL_REPORT(code_of(hr), u"::CoInitializeEx(<reserved>, COINIT_MULTITHREADED)");
        }
    }
    ~unique_co_initialize() {
        if (owns_) CoUninitialize();
    }
    // A copy would call CoUninitialize a second time for one entry.
    unique_co_initialize(const unique_co_initialize&) = delete;
    unique_co_initialize& operator=(const unique_co_initialize&) = delete;
    bool initialized() const { return initialized_; }

private:
    bool initialized_ = false;
    bool owns_ = false;
};

struct bstr_holder {
    BSTR value = nullptr;
    ~bstr_holder() { SysFreeString(value); }
    // False when memory ran out for a non-null text.
    bool assign(const char16_t* text) {
        // A null text leaves a null BSTR and counts as success, so optional arguments need no
        // special case. Call assign once per holder: a second call would lose the first string.
        if (!text) return true;
        value = SysAllocString(text);
        return value != nullptr;
    }
};

class plugin_scanner_impl final : public plugin_scanner_if {
public:
    // A failed connect does not fail the construction; can_scan tries again later.
    plugin_scanner_impl() {
        connect();
        HALVO_LOG(1, u"+ [this: 0x%.8p]", static_cast<const void*>(this));
    }
    ~plugin_scanner_impl() override {
        HALVO_LOG(1, u"~ [this: 0x%.8p]", static_cast<const void*>(this));
        dispatcher_.reset();
    }

    bool can_scan() override {
        if (ready()) return true;
        // A stopped service, a dead proxy or real-time scanning off: ask again, but at
        // most once per interval, so a thread that met one of them does not stop scanning
        // for good.
        if (clock_type::now() - last_attempt_ < kRetryInterval) return false;
        // connect stamps last_attempt_ itself, so a failure restarts the pause: after an attempt
        // at second 0, a call at second 2 gives up at once and one at second 3 tries again.
        connect();
        return ready();
    }

    plugin_scan_result scan_file_by_path(const char16_t* path, std::uint64_t target_info, const char16_t* host_app,
                                         const char16_t* original_url) override try {
        if (!can_scan()) {
            HALVO_LOG(3, u"[this: 0x%.8p, target: %s] Unable to scan file : co_initialized:%d, rts_enabled:%d",
                      static_cast<const void*>(this), path, co_init_.initialized() ? 1 : 0, rts_enabled_ ? 1 : 0);
            return not_scanned();
        }
        VARIANT target;
        VariantInit(&target);
        target.vt = VT_BSTR;
        target.bstrVal = path ? SysAllocString(path) : nullptr;
        // Frees the path's BSTR on every way out, early returns and exceptions included.
        struct clear_variant {
            VARIANT* v;
            ~clear_variant() { VariantClear(v); }
        } clear{&target};
        bstr_holder app, url;
        // A null path is passed on as a null BSTR; only a failed allocation ends the scan here.
        if ((path && !target.bstrVal) || !app.assign(host_app) || !url.assign(original_url)) return not_scanned();

        ULONGLONG id = 0;
        IQvObODS5* ods5 = nullptr;
        // enqueue2 also carries the host application and the original URL, which the older enqueue
        // cannot, so it is tried first.
        HRESULT hr = dispatcher_->QueryInterface(IQvObODS5::iid, reinterpret_cast<void**>(&ods5));
        if (SUCCEEDED(hr) && ods5) {
            hr = ods5->enqueue2(target, 1, target_info, kAll, kAll, app.value, url.value, &id);
            ods5->Release();
            if (FAILED(hr)) {
                KOL_REPORT(code_of(hr),
                           u"qvods5->enqueue2( target_var, static_cast<DWORD64>(target_type_t::file), "
                           u"info.to_ullong(), corex::bitflags::all, corex::bitflags::all, CComBSTR(host_app), "
                           u"CComBSTR(original_url), &id)");
                return refused_or_failed(hr);
            }
        } else {
            // A dead proxy fails this query too. Falling back would only call the same proxy
            // again, so it is dropped and the file counts as not scanned, not as refused.
            if (server_gone(hr)) return failed(hr);
            HALVO_LOG(4, u"failed to obtain IQvObODS5, error: %#lx; will fallback to old interface",
                      static_cast<DWORD>(hr));
            hr = dispatcher_->enqueue(target, 1, target_info, kAll, kAll, &id);
            if (FAILED(hr)) {
                KOL_REPORT(code_of(hr),
                           u"m_dispatcher->enqueue( target_var, static_cast<DWORD64>(target_type_t::file), "
                           u"info.to_ullong(), corex::bitflags::all, corex::bitflags::all, &id)");
                return refused_or_failed(hr);
            }
        }

        scan_response_info_abi_ response{};
        hr = dispatcher_->wait_for(id, wait_ms(host_app), &response);
        if (hr == kTimeout) {
            // The file is looked up only after the time-out, to tell a slow scan from a file that
            // vanished meanwhile. office_answer turns the first into S_OK and the second into
            // E_FAIL. A null path counts as vanished.
            const DWORD attributes = path ? GetFileAttributesW(path) : INVALID_FILE_ATTRIBUTES;
            const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
            HALVO_LOG(4, u"[this: 0x%.8p, target: %s] timeout occurred, file exists: %d.. ",
                      static_cast<const void*>(this), path, exists ? 1 : 0);
            if (exists) return not_scanned();
            return {AMSI_RESULT_NOT_DETECTED, plugin_scan_outcome::gone_after_timeout};
        }
        if (FAILED(hr)) {
            KOL_REPORT(code_of(hr), u"CoQvObODS->wait_for(..)");
            return failed(hr);
        }
        const auto reputation = static_cast<std::uint32_t>(response.reputation);
        HALVO_LOG(3, u"[this: 0x%.8p, target: %s] Scan completed with rep=%llu '%hs', res=0x%llx",
                  static_cast<const void*>(this), path, static_cast<ULONGLONG>(reputation),
                  reputation_value_name(reputation), response.resolutions_taken);
        return map_reputation(reputation);
    } catch (...) {
        // Exceptions, such as a failed allocation, end here as "not scanned" and do not reach the
        // caller.
        return not_scanned();
    }

    plugin_scan_result scan_file_from_ole(void*) override {
        HALVO_LOG(3, u"[this: 0x%.8p] scan from OLE storage not supported, returning NOT_DETECTED",
                  static_cast<const void*>(this));
        return {AMSI_RESULT_NOT_DETECTED, plugin_scan_outcome::clean};
    }

    plugin_scan_result scan_memory(IAmsiStream* content, const void* address, std::uint64_t content_size,
                                   std::uint64_t target_info, std::uint64_t session,
                                   const char16_t* app_name) override try {
        if (!can_scan()) {
            HALVO_LOG(3, u"[this: 0x%.8p, target: 0x%.8p] Unable to scan file : co_initialized:%d, rts_enabled:%d",
                      static_cast<const void*>(this), address, co_init_.initialized() ? 1 : 0, rts_enabled_ ? 1 : 0);
            return not_scanned();
        }
        // A size of 4 GiB or more is cut, never wrapped to its low 32 bits.
        const std::size_t wanted = static_cast<std::size_t>(std::min(content_size, kMaxCopiedBytes));
        std::vector<BYTE> bytes;
        // An empty buffer, a null stream or a first read that fails leaves nothing to send, so no
        // request is queued.
        if (!read_content(content, wanted, bytes)) return not_scanned();
        // A stream that holds less than it claims is described by what it holds: the
        // server reads as many bytes as the metadata names, up to its own limit.
        const std::uint64_t described = bytes.size() < wanted ? bytes.size() : content_size;
        // The size described above can exceed the bytes sent. A claimed 100 MiB that reads in full
        // sends 64 MiB but is described as 100 MiB; a claimed 10 bytes that yields 4 is described
        // as 4. The memory stream takes its own copy of the bytes, and the 64 MiB cap keeps the
        // size within a UINT.
        IStream* raw = SHCreateMemStream(bytes.data(), static_cast<UINT>(bytes.size()));
        if (!raw) {
            HALVO_LOG(4,
                      u"[this: 0x%.8p, target: 0x%.8p] Failed to create memory stream (%zu bytes) for scanning - "
                      u"insufficient memory",
                      static_cast<const void*>(this), address, bytes.size());
            return not_scanned();
        }
        // Takes over the reference, so every return from here on releases the stream.
        std::unique_ptr<IStream, com_utils::detail::release_if_not_null> stream(raw);

        const process_names& names = current_process_names();
        bstr_holder app, calling, parent;
        if (!app.assign(app_name) || !calling.assign(names.calling.c_str()) || !parent.assign(names.parent.c_str()))
            return not_scanned();
        // The structure only borrows the three strings; their holders must outlive the
        // enqueue_stream call.
        amsi_stream_metadata_abi_ metadata{app.value,
                                           calling.value,
                                           parent.value,
                                           static_cast<ULONGLONG>(::getpid()),
                                           session,
                                           described};
        HALVO_LOG(1,
                  u"[this: 0x%.8p, target: 0x%.8p] Queueing scan app_name:%s, calling_proc:%s, parent_proc:%s, "
                  u"pid:%llu, session_id:%llu, size:%llu",
                  static_cast<const void*>(this), address, app_name, names.calling.c_str(), names.parent.c_str(),
                  metadata.calling_process_pid, session, described);

        ULONGLONG id = 0;
        // Declared outside the block so that the block's end can lift the error suppression before
        // wait_for, whose failures are still reported.
        HRESULT hr;
        {
            // The server answers E_NOTIMPL while its memory scans are off: no error line.
            suppress_errors_in_scope<silence> quiet{code_of(E_NOTIMPL)};
            hr = dispatcher_->enqueue_stream(stream.get(), &metadata, target_info, 1, kAll, &id);
            if (FAILED(hr)) {
                KOL_REPORT(code_of(hr),
                           u"m_dispatcher->enqueue_stream(stream.get(), &metadata, target_info.to_ullong(), "
                           u"res_allowed.to_ullong(), corex::bitflags::all, &id)");
                // Unlike a file request, a buffer the server declines has no refusal to carry: it
                // is simply not scanned.
                return failed(hr);
            }
        }
        scan_response_info_abi_ response{};
        hr = dispatcher_->wait_for(id, wait_ms(app_name), &response);
        if (hr == kTimeout) {
            HALVO_LOG(4, u"[this: 0x%.8p, target: 0x%.8p] timeout occurred", static_cast<const void*>(this), address);
            return not_scanned();
        }
        if (FAILED(hr)) {
            KOL_REPORT(code_of(hr), u"CoQvObODS->wait_for(..)");
            return failed(hr);
        }
        const auto reputation = static_cast<std::uint32_t>(response.reputation);
        HALVO_LOG(3, u"[this: 0x%.8p, target: 0x%.8p] Scan completed with rep=%llu '%hs', res=0x%llx",
                  static_cast<const void*>(this), address, static_cast<ULONGLONG>(reputation),
                  reputation_value_name(reputation), response.resolutions_taken);
        return map_reputation(reputation);
    } catch (...) {
        return not_scanned();
    }

private:
    bool ready() const { return co_init_.initialized() && rts_enabled_ && dispatcher_; }

    void connect() {
        // Stamped before the early returns, so an attempt that ends at one of them also counts
        // against the retry interval.
        last_attempt_ = clock_type::now();
        if (!co_init_.initialized()) return;
        rts_enabled_ = is_rts_enabled();
        // The flag has just been refreshed, and a proxy that still exists is kept: switching
        // real-time scanning off and on again does not make a new one.
        if (!rts_enabled_ || dispatcher_) return;
        auto made = com_utils::make_co_instance<IQvObODS_FromIStream>(CLSID_CoQvObODS, kServerContext, true);
        if (!made.error) dispatcher_ = std::move(made.object);
    }

    // A call the server did not answer: a dead proxy is dropped, so the thread makes a
    // new one once the interval has passed.
    plugin_scan_result failed(HRESULT hr) {
        if (server_gone(hr)) {
            dispatcher_.reset();
            // The pause runs from the failure, not from the last connect. Without this, a proxy
            // that had worked for an hour would be remade on the very next call.
            last_attempt_ = clock_type::now();
        }
        return not_scanned();
    }
    // A file request the server did not queue: its refusal, or a failure to reach it.
    plugin_scan_result refused_or_failed(HRESULT hr) {
        // Called only for its effect on the proxy. Its result is dropped because the one built
        // next may carry the refusal.
        failed(hr);
        return file_request_failed(hr);
    }

    std::uint64_t wait_ms(const char16_t* app) const {
        // The name must match the table entry exactly: "EXPLORER.EXE" waits 50 ms, while any other
        // text or a null name waits 30000 ms.
        if (app)
            for (const auto& [name, ms] : wait_table_)
                if (name == app) return ms;
        return default_wait_ms_;
    }

    // The first `wanted` bytes, read through the stream; false when it gives none. The
    // buffer grows with what the stream gives, not with the size it claims.
    static bool read_content(IAmsiStream* content, std::size_t wanted, std::vector<BYTE>& bytes) {
        // Asks for at most 1 MiB at a time: 2.5 MiB wanted becomes requests for 1, 1 and 0.5 MiB.
        // A stream that claims a lot but holds little therefore costs about one chunk of memory.
        constexpr std::size_t kChunk = 1u << 20;
        if (!content || wanted == 0) return false;
        bytes.clear();
        while (bytes.size() < wanted) {
            const std::size_t have = bytes.size();
            const auto ask = static_cast<ULONG>(std::min(wanted - have, kChunk));
            bytes.resize(have + ask);
            ULONG got = 0;
            const HRESULT hr = content->Read(have, ask, bytes.data() + have, &got);
            // Trims the buffer to what was really delivered. A stream that reports 5000 bytes for
            // a request of 4096 is held to 4096, and a failed read adds nothing but keeps the
            // earlier chunks.
            bytes.resize(have + (FAILED(hr) ? 0 : std::min(got, ask)));
            // A short read is taken as the end of the content.
            if (FAILED(hr) || got < ask) break;
        }
        return !bytes.empty();
    }

    // Must stay the first member: members are destroyed in reverse order, so COM is left only
    // after the proxy has been released.
    unique_co_initialize co_init_;
    // Refreshed only in connect, so a ready scanner keeps the answer of its last attempt.
    bool rts_enabled_ = false;
    std::shared_ptr<IQvObODS_FromIStream> dispatcher_;
    std::vector<std::pair<std::u16string, std::uint64_t>> wait_table_{{u"EXPLORER.EXE", 50}};
    std::uint64_t default_wait_ms_ = 30000;
    clock_type::time_point last_attempt_{};
};

}  // namespace

plugin_scanner_if& get_thread_scanner() {
    // COM initialisation belongs to a thread, and the members have no lock, so the reference must
    // not be handed to another thread or kept past the end of this one.
    thread_local plugin_scanner_impl scanner;
    return scanner;
}

// An unreachable or failing state object counts as "on", so its loss alone does not stop the
// scanner from trying the scan server.
bool is_rts_enabled() {
    HALVO_LOG(3, u"+is_rts_enabled()");
    com_utils::creation_result<IVyrObAnnState> state;
    {
        suppress_errors_in_scope<downgrade> lower{code_of(REGDB_E_CLASSNOTREG)};
        state = com_utils::make_co_instance<IVyrObAnnState>(CLSID_VyrObAnnState, kServerContext, true);
    }
    if (state.object) {
        ULONG value = 0;
        LONG status = 0;
        const HRESULT hr = state.object->GetState(&value, &status);
        HALVO_LOG(3, u"qv_state->GetState(..) -> state:%lu, retval:%ld, hr:0x%lx", value, status,
                  static_cast<DWORD>(hr));
        // The answer counts only when the call succeeded and the low 17 bits of status are zero.
        // Either of the two lowest bits of value then means on: 1, 2 and 3 do, 4 does not.
        if (SUCCEEDED(hr) && (status & 0x1FFFF) == 0) return (value & 3) != 0;
    }
    HALVO_LOG(3, u"is_rts_enabled : couldn't access COM object");
    return true;
}

plugin_scan_result file_request_failed(HRESULT hr) {
    plugin_scan_result r = not_scanned();
    // Starts from "not scanned" and adds the error only for a real refusal. 0x80070002 (code 2) is
    // kept as one. 0x800706BA (code 1722) falls in the RPC range and is not, and neither are codes
    // that begin with 0x8001.
    const auto code = static_cast<std::uint32_t>(hr);
    // Facility 7 codes 1700..1799 are the RPC layer's, 1460 the call's time-out.
    const bool rpc = (code & 0xFFFF0000u) == 0x80070000u && (((code & 0xFFFF) >= 1700 && (code & 0xFFFF) <= 1799) ||
                                                             (code & 0xFFFF) == ERROR_TIMEOUT);
    // E_ACCESSDENIED is the server's pending limit: a saturated server lets content pass.
    if (FAILED(hr) && hr != E_ACCESSDENIED && !server_gone(hr) && !rpc && (code & 0xFFFF0000u) != 0x80010000u)
        r.refused = hr;
    return r;
}

// The checks run in order of certainty: a clean verdict, then a detection or vanished file, then a
// refusal. E_FAIL is reserved for the middle group, so a refusal that is itself E_FAIL is changed
// to E_UNEXPECTED.
HRESULT office_answer(const plugin_scan_result& r) {
    if (r.result == AMSI_RESULT_CLEAN) return S_OK;
    if (r.outcome == plugin_scan_outcome::detected || r.outcome == plugin_scan_outcome::gone_after_timeout)
        return E_FAIL;
    // A file the service would not scan was not found harmless: Office must not read "no
    // threat" (an AMSI buffer gets "not detected", never "clean", for the same reason).
    if (FAILED(r.refused)) return r.refused == E_FAIL ? E_UNEXPECTED : r.refused;
    // Reached when nothing was judged and nothing refused, for instance while the service cannot
    // be reached.
    return S_OK;
}

plugin_scan_result map_reputation(std::uint64_t reputation) {
    // The verdict follows these bounds and not the log names: 15 is detected, while 16 is answered
    // as clean.
    if (reputation >= 1 && reputation <= 15) return {AMSI_RESULT_DETECTED, plugin_scan_outcome::detected};
    if (reputation == 0) return not_scanned();
    return {AMSI_RESULT_CLEAN, plugin_scan_outcome::clean};
}

const char* reputation_value_name(std::uint32_t reputation) {
    static constexpr std::pair<std::uint32_t, const char*> levels[] = {
        {0, "Not Set"},         {1, "Known Dirty"},    {15, "Assumed Dirty"},
        {30, "Probably Dirty"}, {50, "Unknown"},       {70, "Probably Clean"},
        {85, "Assumed Clean"},  {99, "Known Clean"},   {100, "Known Clean Updater"}};
    // Picks the first level not below the value, so the table must stay in ascending order: 2
    // gives "Assumed Dirty", 60 gives "Probably Clean" and 101 falls through to "Out of Range".
    for (const auto& [level, name] : levels)
        if (reputation <= level) return name;
    return "Out of Range";
}

std::u16string url_for_log(const char16_t* url) {
    return url ? detail::strip_url_credentials(url) : std::u16string();
}

DWORD enumerate_running_processes(const std::function<bool(DWORD, DWORD, const std::u16string&)>& callback) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return GetLastError();
    struct closer {
        HANDLE h;
        ~closer() { CloseHandle(h); }
    } close{snapshot};
    // Running out of entries is how a full walk ends, so the report made for it below is silenced.
    suppress_errors_in_scope<silence> quiet{make_windows_error_code(ERROR_NO_MORE_FILES)};
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof(entry);
    if (!Process32FirstW(snapshot, &entry))
        return static_cast<DWORD>(
            KOL_REPORT(make_windows_error_code(GetLastError()), u"::Process32First(process_snapshot.get(), &pe32)")
                .value());
    for (;;) {
        // A callback that stops the walk early counts as success, so 0 does not mean that every
        // process was seen.
        if (!callback(entry.th32ProcessID, entry.th32ParentProcessID, std::u16string(entry.szExeFile))) return 0;
        if (!Process32NextW(snapshot, &entry)) {
            // Read at once, before the report or another call can change the thread's last error.
            const DWORD e = GetLastError();
            KOL_REPORT(make_windows_error_code(e), u"::Process32Next(process_snapshot.get(), &pe32)");
            return e == ERROR_NO_MORE_FILES ? 0 : e;
        }
    }
}

process_names find_process_names(DWORD pid) {
    process_names names;
    // The value -1 means that the process itself has not been met yet, so its parent is still
    // unknown.
    DWORD parent = static_cast<DWORD>(-1);
    // A parent may come before its child in the snapshot, so every name passed is kept for a look
    // back.
    std::list<std::pair<DWORD, std::u16string>> seen;
    try {
        enumerate_running_processes([&](DWORD id, DWORD parent_id, const std::u16string& name) {
            seen.emplace_back(id, name);
            // Handles a parent listed after the child: once (200, parent 100) has been met, a
            // later entry 100 supplies the name and ends the walk.
            if (parent != static_cast<DWORD>(-1) && id == parent) {
                names.parent = name;
                return false;
            }
            if (id == pid) {
                parent = parent_id;
                names.calling = name;
                // Handles a parent listed before the child. The entry just added is skipped by
                // address, so a process whose parent id equals its own is not named as its own
                // parent.
                for (const auto& [earlier, earlier_name] : seen)
                    if (earlier == parent && &earlier_name != &seen.back().second) {
                        names.parent = earlier_name;
                        return false;
                    }
            }
            return true;
        });
    } catch (const std::exception& e) {
        HALVO_LOG(4, u"Caught exception while enumerating running processes. e = %hs", e.what());
    } catch (...) {
        HALVO_LOG(4, u"Caught unknown exception while enumerating running processes.");
    }
    // Names found before an exception are kept, and a name that was not found stays empty.
    return names;
}

const process_names& current_process_names() {
    // The static is filled once, even when several threads arrive together, and the parent's name
    // stays as first found after that process has ended.
    static const process_names names = find_process_names(static_cast<DWORD>(::getpid()));
    return names;
}

}  // namespace halvo
