/*
 * Carries detections into the suite by two routes: history entries through qoblog.dll, loaded at
 * run time, and infection reports through the obmap COM object. ObLogReport maps a feature to a
 * report type and hands the record to one process-wide logger, which the first caller builds under
 * a lock and later callers share, even when that first attempt gave null. ObInfectionReportImpl
 * needs no such logger: each call makes a new report object, fills it with name and value pairs,
 * and sends it last. Both routes consult the LVT-run switch through answers kept per user, so a
 * registry change after the first answer goes unseen until reset_lvt_run_switch.
 */
#include "service/results/security_history.h"

#include <ctime>
#include <mutex>
#include <vector>

#include "host/com/com.h"
#include "host/loader/loader.h"
#include "host/obmap/obmap.h"
#include "host/registry/registry.h"
#include "host/text/format.h"
#include "host/win/errors.h"
#include "platform/core/library_wrappers.h"
#include "platform/core/module_trust.h"
#include "service/ComponentManager/com_utils.h"
#include "service/ComponentManager/kol_log.h"
#include "service/results/locked_log_stream.h"
#include "service/results/scan_log_writer.h"

namespace halvo {

using qvsuite::OASAlertRecord;

namespace {

constexpr const char16_t* kInstallSettingsKey = u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings";
constexpr const char16_t* kLvtRunKey = u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings\\LVTRun";
constexpr const char* kInitFunction = "halvo::yss_security_history_logger_impl::init";

using ObLog_Init_t = std::uint32_t (*)();
using ObLog_Deinit_t = void (*)();
using ObLog_Report_t = std::uint32_t (*)(std::uint32_t, void*);
using ObLog_RecentEvent_t = std::uint32_t (*)(std::uint32_t, void*, std::uint8_t);

// The caller passes its own __LINE__, so the log points at the step of init that failed rather
// than at this helper. %hs widens the narrow function name.
std::error_code report_at(std::error_code code, const std::u16string& text, int line) {
    return report_error(code, text.c_str(), HALVO_LOG_SITE_FILE, host::text::format(u"%hs", kInitFunction).c_str(),
                        line);
}

// HKLM REG_SZ or REG_EXPAND_SZ, not empty.
bool read_hklm_string(const char16_t* subkey, const char16_t* name, std::u16string& out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0, bytes = 0;
    // The first query has no buffer and only fetches type and size. A value too small for one
    // character is refused here, before anything is allocated.
    bool ok = RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
              (type == REG_SZ || type == REG_EXPAND_SZ) && bytes >= sizeof(WCHAR);
    std::u16string value;
    if (ok) {
        // bytes still holds the size from the first query, so a value that grew in between fails
        // the second query instead of being cut short.
        value.resize(bytes / sizeof(WCHAR) + 1);
        ok = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(value.data()), &bytes) ==
             ERROR_SUCCESS;
        // Registry strings may be stored with or without a terminator, so the length is taken from
        // bytes and trailing zeros are stripped. For example, "C:\A" with its terminator is 10
        // bytes: the buffer starts at 6 units, shrinks to 5 here and ends at 4.
        value.resize(std::min<std::size_t>(bytes / sizeof(WCHAR), value.size()));
        while (!value.empty() && value.back() == 0) value.pop_back();
    }
    RegCloseKey(key);
    // out is written only on success; after a failure the caller's string is as it was.
    if (!ok || value.empty()) return false;
    out = std::move(value);
    return true;
}

// Owns the loaded library. The module handle and the four function pointers are set together at
// the end of a successful init, so a non-null module_ means that all of them are usable and that
// ObLog_Init has succeeded.
class yss_security_history_logger_impl final : public yss_security_history_logger {
public:
    ~yss_security_history_logger_impl() override {
        // A failed init has already freed its module and left module_ null, so there is nothing to
        // undo.
        if (!module_) return;
        // Must run before FreeLibrary, because the function's code lies in the library being
        // unloaded.
        if (deinit_) deinit_();
        init_ = nullptr;
        deinit_ = nullptr;
        report_ = nullptr;
        recent_ = nullptr;
        FreeLibrary(module_);
        module_ = nullptr;
        KOL_LOG(3, u"yss_security_history_logger_impl unitialized and unloaded qoblog.dll");
    }

    // Works on locals until every step has passed, so an early return leaves the object empty.
    // Each failure after the load frees the module itself, since the destructor would not see it.
    std::error_code init() {
        // Reads the registry afresh, whereas make_security_history_logger has just tested its kept
        // answer; either one can stop the load.
        if (detail::read_lvt_run_switch())
            return report_at(std::error_code(129, std::generic_category()), u"lvtEnabled returned true", __LINE__);
        std::u16string path;
        if (!read_hklm_string(kInstallSettingsKey, u"Install Dir 64", path) || path.empty())
            return report_at(std::error_code(2, std::generic_category()), u"read orq directory", __LINE__);
        // The stored directory may or may not end in a backslash: "D:\Orq" and "D:\Orq\" both lead
        // to "D:\Orq\qoblog.dll".
        if (path.back() != u'\\') path += u'\\';
        path += u"qoblog.dll";
        // Comes before the load because loading a DLL already runs its entry code.
        if (const DWORD trust = Keelbase::verify_file_trust(path.c_str()); trust != 0)
            return report_at(make_windows_error_code(trust), path, __LINE__);
        HMODULE module = Keelbase::load_library_by_path(path.c_str());
        if (!module) {
            // Taken at once, before a later call can overwrite the thread's last error.
            const DWORD error = GetLastError();
            return report_at(make_windows_error_code(error), path, __LINE__);
        }
        auto init = reinterpret_cast<ObLog_Init_t>(GetProcAddress(module, "ObLog_Init"));
        auto report = reinterpret_cast<ObLog_Report_t>(GetProcAddress(module, "ObLog_Report"));
        auto recent = reinterpret_cast<ObLog_RecentEvent_t>(GetProcAddress(module, "ObLog_RecentEvent"));
        auto deinit = reinterpret_cast<ObLog_Deinit_t>(GetProcAddress(module, "ObLog_Deinit"));
        // One missing export rejects the library, so the methods never meet a half-filled set of
        // pointers.
        if (!init || !report || !recent || !deinit) {
            FreeLibrary(module);
            return report_at(std::error_code(6, std::generic_category()), u"get exported functions from qoblog.dll",
                             __LINE__);
        }
        // Zero means failure here, the reverse of ObLog_Report, where zero means success.
        // ObLog_Deinit is not called for a library that did not initialize.
        if (init() == 0) {
            FreeLibrary(module);
            return report_at(std::error_code(40, std::generic_category()), u"qoblog.dll init failed", __LINE__);
        }
        module_ = module;
        init_ = init;
        report_ = report;
        recent_ = recent;
        deinit_ = deinit;
        KOL_LOG(3, u"yss_security_history_logger_impl loaded and initialized qoblog.dll");
        return {};
    }

    // Without a loaded library the answer is ERROR_INVALID_FUNCTION, which is non-zero and so
    // counts as a failure in ObLogReport.
    std::uint32_t log_report(std::uint32_t type, void* record) override {
        return report_ ? report_(type, record) : ERROR_INVALID_FUNCTION;
    }
    std::uint32_t recent_event(std::uint32_t type, void* data, std::uint8_t flag) override {
        return recent_ ? recent_(type, data, flag) : ERROR_INVALID_FUNCTION;
    }

private:
    HMODULE module_ = nullptr;
    ObLog_Init_t init_ = nullptr;
    ObLog_Report_t report_ = nullptr;
    ObLog_RecentEvent_t recent_ = nullptr;
    ObLog_Deinit_t deinit_ = nullptr;
};

// made records that a load was tried or a logger was set, which a null logger alone could not
// tell. Both fields are guarded by lock.
struct logger_holder {
    std::mutex lock;
    bool made = false;
    std::shared_ptr<yss_security_history_logger> logger;
};
logger_holder& holder() {
    // A local static is built on first use, and the language makes that safe when several threads
    // arrive together.
    static logger_holder h;
    return h;
}

// The users of the LVT-run switch each keep their first answer.
struct lvt_cache {
    // Guards the three answers. They are separate, so two users can hold different values if the
    // switch changed between their first reads.
    std::mutex lock;
    std::optional<bool> logger_site;
    std::optional<bool> report_site;
    std::optional<bool> ods_log_site;
};
lvt_cache& lvt() {
    static lvt_cache c;
    return c;
}
// The member pointer picks the slot to fill. The registry is read with the lock held, so threads
// racing for the same slot all get the one answer that was stored.
bool lvt_for(std::optional<bool> lvt_cache::*site) {
    auto& c = lvt();
    std::lock_guard lock(c.lock);
    if (!(c.*site)) c.*site = detail::read_lvt_run_switch();
    return *(c.*site);
}

std::u16string utc_report_time() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills a local buffer, so concurrent reports do not share one. The fields need
    // shifting: tm_year 100 prints as 2000 and tm_mon 0 as 01.
    gmtime_r(&now, &tm);
    return host::text::format(u"%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::mutex g_obmap_lock;
detail::obmap_maker g_obmap_maker;

// On success the caller owns one reference to the object in out and must release it.
std::error_code make_obmap(host::obmap::IQvObMapReport** out) {
    detail::obmap_maker maker;
    {
        std::lock_guard lock(g_obmap_lock);
        // The maker is copied and then called outside the lock, so a slow maker, or one that calls
        // set_obmap_maker, cannot block on it.
        maker = g_obmap_maker;
    }
    if (maker) return maker(out);
    auto made = com_utils::make_co_instance<host::obmap::IQvObMapReport>(host::obmap::CLSID_QvObMap, CLSCTX_ALL, true);
    // A creation that reports no error yet yields no object is turned into E_FAIL.
    if (made.error.value() || !made.object) return made.error.value() ? made.error : make_windows_error_code(E_FAIL);
    // The local result drops its hold on return, so the caller needs a reference of its own.
    made.object->AddRef();
    *out = made.object.get();
    return made.error;
}

std::u16string text_or_empty(const WCHAR* text) { return text ? std::u16string(text) : std::u16string(); }

}  // namespace

namespace detail {

// A missing key, a missing value and a value of another type or size all read as off.
bool read_lvt_run_switch() {
    shared::reg_key key;
    if (key.open_hklm(kLvtRunKey, KEY_READ) != ERROR_SUCCESS) return false;
    DWORD type = 0, value = 0, bytes = sizeof(value);
    if (RegQueryValueExW(key.get(), u"dwLVTRun", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &bytes) !=
        ERROR_SUCCESS)
        return false;
    // The size alone would not do: a REG_SZ "1" with its terminator also takes 4 bytes and would
    // read as non-zero.
    return type == REG_DWORD && bytes == sizeof(value) && value != 0;
}

// Clears the kept answers only. A process-wide logger that was already made, or found to be null,
// stays as it is.
void reset_lvt_run_switch() {
    auto& c = lvt();
    std::lock_guard lock(c.lock);
    c.logger_site.reset();
    c.report_site.reset();
    c.ods_log_site.reset();
}

bool lvt_enabled() { return lvt_for(&lvt_cache::ods_log_site); }

std::error_code make_security_history_logger(std::shared_ptr<yss_security_history_logger>& out) {
    // Cleared first, so the caller holds null after any failure.
    out.reset();
    if (lvt_for(&lvt_cache::logger_site))
        return report_at(std::error_code(129, std::generic_category()), u"lvtEnabled returned true", __LINE__);
    auto impl = std::make_shared<yss_security_history_logger_impl>();
    if (auto error = impl->init()) return error;
    out = std::move(impl);
    return {};
}

obmap_maker set_obmap_maker(obmap_maker maker) {
    std::lock_guard lock(g_obmap_lock);
    std::swap(g_obmap_maker, maker);
    return maker;
}

std::shared_ptr<yss_security_history_logger> set_security_history_logger(
    std::shared_ptr<yss_security_history_logger> logger) {
    auto& h = holder();
    std::lock_guard lock(h.lock);
    // Counts as made even when logger is null, so passing null also prevents a later load.
    h.made = true;
    std::swap(h.logger, logger);
    return logger;
}

}  // namespace detail

std::shared_ptr<yss_security_history_logger> get_security_history_logger() {
    auto& h = holder();
    std::lock_guard lock(h.lock);
    if (!h.made) {
        // Set before the attempt, so a failure is final. The load runs under the lock, and other
        // first callers wait for its outcome. The error is dropped here because the null logger
        // already tells callers.
        h.made = true;
        detail::make_security_history_logger(h.logger);
    }
    return h.logger;
}

// True for an unmapped feature means that nothing needed logging, not that an entry exists. The
// feature is tested before the record, so a null record with feature 5 still gives true.
bool ObLogReport(void* record, std::uint32_t feature) {
    if (feature == 24) return false;
    if (feature != 1 && feature != 6 && feature != 8) return true;
    const std::uint32_t type = feature == 6 ? 6 : 1;
    if (!record) return false;
    auto logger = get_security_history_logger();
    if (!logger) return false;
    // record is passed on untouched; the library expects the address of a pointer to the record,
    // not the record itself.
    const std::uint32_t result = logger->log_report(type, record);
    if (result != 0) {
        KOL_LOG(4, u"qoblog::log_report reported error %ld", static_cast<std::int32_t>(result));
        return false;
    }
    return true;
}

// Stops at the first error. Since sending comes last, a failed AddInfo means that nothing is sent.
std::error_code ObInfectionReportImpl(const OASAlertRecord& record, const alert_item& counters) {
    if (lvt_for(&lvt_cache::report_site))
        return report_error(std::error_code(129, std::generic_category()), u"lvtEnabled returned true",
                            HALVO_LOG_SITE_FILE, HALVO_LOG_SITE_FUNCTION, __LINE__);
    {
        // The block ends the log stream before the COM calls below, so it is not held across them.
        locked_log_stream out(3, HALVO_LOG_SITE_FILE, HALVO_LOG_SITE_FUNCTION, __LINE__);
        out << u"About to send infection report: [Cleans: " << counters.cleans << u"][Quaratines: "
            << counters.quarantines << u"][Deletes: " << counters.deletes << u"][Trusts: " << counters.trusts << u"]"
            << describe(&record);
    }
    host::obmap::IQvObMapReport* raw_report = nullptr;
    std::error_code created = make_obmap(&raw_report);
    // The pointer gets an owner before the error test, so an object returned alongside an error is
    // released too.
    com_utils::creation_result<host::obmap::IQvObMapReport> made{
        created, std::shared_ptr<host::obmap::IQvObMapReport>(raw_report, com_utils::detail::release_if_not_null{})};
    if (made.error.value() || !made.object) {
        std::error_code e = made.error.value() ? made.error : make_windows_error_code(E_FAIL);
        return report_error(e, u"create obmap", HALVO_LOG_SITE_FILE, HALVO_LOG_SITE_FUNCTION, __LINE__);
    }
    host::obmap::IQvObMapInfo* raw_info = nullptr;
    HRESULT hr = made.object->CreateVirusInfo(&raw_info);
    std::shared_ptr<host::obmap::IQvObMapInfo> info(raw_info, com_utils::detail::release_if_not_null{});
    if (FAILED(hr) || !info) {
        // Success without an object has no error code of its own, so E_POINTER stands in.
        if (SUCCEEDED(hr)) hr = E_POINTER;
        auto e = report_error(make_windows_error_code(hr), u"obmap->CreateVirusInfo(&pInfo)", HALVO_LOG_SITE_FILE,
                              HALVO_LOG_SITE_FUNCTION, __LINE__);
        return report_error(e, u"obmap->CreateVirusInfo", HALVO_LOG_SITE_FILE, HALVO_LOG_SITE_FUNCTION, __LINE__);
    }
    // Adds one pair. A failure is reported twice, first as the failed call and then with the name
    // and value that caused it.
    auto add = [&](const std::u16string& name, const std::u16string& value) -> std::error_code {
        host::com::Bstr n(name.c_str()), v(value.c_str());
        const HRESULT result = info->AddInfo(n.get(), v.get());
        if (SUCCEEDED(result)) return {};
        auto e = report_error(make_windows_error_code(result),
                              u"pInfo->AddInfo(CComBSTR(info.name), CComBSTR(info.value.c_str()))", HALVO_LOG_SITE_FILE,
                              HALVO_LOG_SITE_FUNCTION, __LINE__);
        const std::u16string text = host::text::format(u"report obmap info with name=%s and value=%s", name, value);
        return report_error(e, text.c_str(), HALVO_LOG_SITE_FILE, HALVO_LOG_SITE_FUNCTION, __LINE__);
    };
    auto dec = [](std::uint64_t v) { return host::text::format(u"%I64u", v); };
    // The first operand is widened, so the whole sum is formed in 64 bits. With 1 clean, 2
    // quarantines and nothing else, infectedfiles is 3.
    const std::uint64_t infected = std::uint64_t(counters.cleans) + counters.deletes + counters.quarantines +
                                   counters.trusts;
    const std::pair<std::u16string, std::u16string> head[] = {
        {u"sub_id", u"3"},
        {u"fileCount", u"1"},
        {u"infectedfiles", dec(infected)},
        {u"cleanedfiles", dec(counters.cleans)},
        {u"quarantinedfiles", dec(counters.quarantines)},
        {u"deletedfiles", dec(counters.deletes)},
        {u"trustedpups", dec(counters.trusts)},
        {u"report_datetime", utc_report_time()},
    };
    for (const auto& [name, value] : head)
        if (auto e = add(name, value)) return e;
    // A record with a count but a null array yields no infection entries. The same four names are
    // added again for each infection, and seq_num, counted from 1, opens each group.
    for (DWORD i = 0; record.infections && i < record.infection_count; ++i) {
        const auto& entry = record.infections[i];
        // Without a log writer the line is skipped and the report goes on.
        if (auto log = get_log_writer(3)) {
            log->log(host::text::format(u"\"%s\"\t\"%s\"\t\"%hu\"", text_or_empty(record.file_name),
                                        text_or_empty(entry.name), entry.type));
        }
        const std::pair<std::u16string, std::u16string> pairs[] = {
            {u"seq_num", dec(i + 1)},
            {u"virusname", text_or_empty(entry.name)},
            {u"virustype", dec(entry.type)},
            {u"hash_list", text_or_empty(entry.hash_list)},
        };
        for (const auto& [name, value] : pairs)
            if (auto e = add(name, value)) return e;
    }
    hr = made.object->SendVirusInfo(info.get());
    if (FAILED(hr))
        return report_error(make_windows_error_code(hr), u"obmap->SendVirusInfo(pInfo)", HALVO_LOG_SITE_FILE,
                            HALVO_LOG_SITE_FUNCTION, __LINE__);
    {
        locked_log_stream out(3, HALVO_LOG_SITE_FILE, HALVO_LOG_SITE_FUNCTION, __LINE__);
        out << u"Successfully sent infection report: [Cleans: " << counters.cleans << u"][Quaratines: "
            << counters.quarantines << u"][Deletes: " << counters.deletes << u"][Trusts: " << counters.trusts << u"]"
            << describe(&record);
    }
    return std::error_code(0, std::system_category());
}

namespace shared {

reg_key::~reg_key() {
    if (key_) RegCloseKey(key_);
}

// Affects later opens only. The handle is stored but not closed by this class.
void reg_key::set_transaction(HANDLE handle, bool fallback_allowed) {
    transacted_ = true;
    transaction_ = handle;
    fallback_ = fallback_allowed;
}

LONG reg_key::open_hklm(const std::u16string& subkey, REGSAM access) {
    HKEY opened = nullptr;
    // 1 is the answer when neither branch applies, as with a transaction that has no handle and
    // allows no fallback.
    LONG result = 1;
    if (!transacted_ || (!transaction_ && fallback_)) {
        result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, access, &opened);
    } else if (transaction_) {
        // The transacted open lives in the system's Advapi32, which is not here.
        HMODULE advapi = GetModuleHandleW(u"Advapi32.dll");
        if (advapi && GetProcAddress(advapi, "RegOpenKeyTransactedW")) result = ERROR_NOT_SUPPORTED;
    }
    if (result == ERROR_SUCCESS) {
        // The old key is closed only once the new one is open, so a failed open leaves the
        // previous key and view in place.
        if (key_) RegCloseKey(key_);
        key_ = opened;
        // Keeps the two WOW64 bits alone: KEY_READ | KEY_WOW64_64KEY gives 0x100.
        view_ = access & 0x300;
    }
    return result;
}

}  // namespace shared

}  // namespace halvo
