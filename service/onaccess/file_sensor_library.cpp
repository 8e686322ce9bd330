// The control library vyrpyxa, loaded through the verified loader and asked for its
// newest control interface; the library gets this program's path translation, registry
// and log once, on the first load.
#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include "host/path/drives.h"
#include "host/registry/registry.h"
#include "host/sensor/pyx_control.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "platform/core/verified_loader.h"
#include "service/ComponentManager/kol_log.h"
#include "service/onaccess/file_sensor.h"
#include "service/onaccess/sensor_bridge.h"

namespace halvo {

namespace {

// `chars` counts UTF-16 units including the terminator, so a text of 4 units needs `chars` of at
// least 5; with 4 the call fails and the buffer stays untouched.
DWORD copy_out(const std::u16string& text, LPWSTR buffer, DWORD chars) {
    if (!buffer) return ERROR_INVALID_PARAMETER;
    if (text.size() + 1 > chars) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return 0;
}

// A failed translation goes back to the library as the bare number of the error code, without its
// category; 0 means the buffer was filled.
DWORD to_windows_for_library(const char* linux_path, LPWSTR buffer, DWORD chars) {
    if (!linux_path) return ERROR_INVALID_PARAMETER;
    std::error_code ec;
    host::WinPath w = host::path::to_windows(host::LinuxPath(linux_path), ec);
    if (ec) return static_cast<DWORD>(ec.value());
    return copy_out(w.str(), buffer, chars);
}

// The root's name is matched exactly as spelled below and cut off, because the root is passed
// separately: `HKLM\Software\X` is looked up as `Software\X`, and a key without a root goes
// through unchanged.
DWORD registry_string_for_library(LPCWSTR key_path, LPCWSTR value_name, LPWSTR buffer, DWORD chars) {
    if (!key_path || !buffer) return ERROR_INVALID_PARAMETER;
    std::u16string key = key_path;
    // Policy variables name HKLM keys, with or without the root's name.
    for (const char16_t* prefix : {u"HKLM\\", u"HKEY_LOCAL_MACHINE\\"})
        if (key.rfind(prefix, 0) == 0) key.erase(0, std::char_traits<char16_t>::length(prefix));
    // The registry call measures the buffer in bytes, so 260 characters are passed as 520.
    DWORD bytes = chars * sizeof(char16_t);
    const LSTATUS r = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value_name, RRF_RT_REG_SZ, nullptr, buffer, &bytes);
    return static_cast<DWORD>(r);
}

void log_for_library(int level, const char* line) {
    // Both 4 and 5 end up as 1, and anything at or below 1, zero and negatives included, as 5.
    if (!line) return;
    // The library's levels run 1 critical .. 5 verbose; the service's 5 critical .. 1.
    const DWORD ours = level <= 1 ? 5 : level == 2 ? 4 : level == 3 ? 3 : 1;
    KOL_LOG(ours, u"[vyrpyxa] %hs", line);
}

// Finds the library from the object itself: its first word points to its function table, which
// lies inside the library's image, so `dladdr` on that address yields the file name. An early
// return also uses up the once flag, so a failed attempt is not repeated for later controls.
void attach_library(const void* interface_object) {
    static std::once_flag once;
    std::call_once(once, [&] {
        const void* table = *static_cast<const void* const*>(interface_object);
        Dl_info info{};
        if (!dladdr(table, &info) || !info.dli_fname) return;
        // RTLD_NOLOAD only yields a handle to the copy already in memory and never maps a second
        // one; the reference it adds is given back by `dlclose` below.
        void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
        if (!handle) return;
        if (auto attach = reinterpret_cast<VyrpyxaAttachFn>(dlsym(handle, "VyrpyxaAttach"))) {
            // Static, so the table's address stays valid after the attach call has returned. A
            // refusal by the library is only logged, and making the control goes on.
            static const VyrpyxaHostCalls calls{sizeof(VyrpyxaHostCalls), 0, &to_windows_for_library,
                                                &registry_string_for_library, nullptr, &log_for_library, nullptr};
            if (DWORD r = attach(&calls); r != 0) KOL_LOG(4, u"Could not attach the PYX control library: %lu", r);
        }
        dlclose(handle);
    });
}

// Takes over the reference it is constructed with: there is no extra AddRef, and the destructor's
// Release is the matching one.
class library_builder final : public pyx_report_builder {
public:
    explicit library_builder(IPyxReportEventBuilder* b) : b_(b) {}
    ~library_builder() override { b_->Release(); }
    void prepare() override { b_->Prepare(); }
    DWORD set_reporter_threads(std::uint32_t count, std::uint32_t second) override {
        return b_->SetReporterThreadCount(count, second);
    }
    DWORD add_match_type(std::uint32_t type) override { return b_->AddMatchType(type); }
    void* object() { return b_->GetObject(); }

private:
    IPyxReportEventBuilder* b_;
};

std::u16string wide_name(const std::string& name) { return host::text::to_utf16(name); }

// Owns one reference to the library's control and forwards to it, turning the service's strings,
// booleans and shared pointers into the library's raw forms. Results are handed back as the
// library gave them, apart from the missing builder case in `add_built_policy`.
class library_control final : public pyx_control {
public:
    explicit library_control(IPyxControl* c) : c_(c) {}
    ~library_control() override {
        c_->Release();
        // The reporter outlives the control's last use of it.
        reporter_.reset();
        own_reporter_.reset();
    }
    DWORD delete_policy(const GUID& policy) override { return c_->DeletePolicy(&policy, 0); }
    DWORD enable_group(const GUID& policy, const std::u16string& group, bool enable) override {
        return c_->EnableRuleGroup(&policy, group.c_str(), enable ? TRUE : FALSE);
    }
    // The text goes over as bytes with an explicit length, so the library is not dependent on a
    // terminator.
    DWORD add_policy(const std::string& xml) override {
        return c_->AddPolicy(xml.data(), static_cast<DWORD>(xml.size()));
    }
    DWORD stop_reporting() override { return c_->StopEventReporting(); }
    DWORD get_report_builder(std::unique_ptr<pyx_report_builder>& out) override {
        IPyxReportEventBuilder* b = nullptr;
        const DWORD r = c_->GetReportEventBuilder(&b);
        // `out` is left alone when the call fails or yields no object, so a caller has to test the
        // pointer as well as the result.
        if (r == 0 && b) out = std::make_unique<library_builder>(b);
        return r;
    }
    // The library receives only a raw pointer, so the shared reference is kept here once the start
    // succeeds. A failed start leaves the reporter held before in place. A builder that is not a
    // `library_builder` is passed on as null.
    DWORD start_reporting(std::shared_ptr<PyxEventReporter> reporter, pyx_report_builder& builder) override {
        auto* b = dynamic_cast<library_builder*>(&builder);
        const DWORD r = c_->StartEventReporting(reporter.get(), b ? b->object() : nullptr);
        if (r == 0) reporter_ = std::move(reporter);
        return r;
    }
    DWORD set_process_state(std::uint32_t pid, const std::string& name, std::uint64_t value) override {
        const std::u16string w = wide_name(name);
        // The length is taken after conversion, so it counts UTF-16 units and not the bytes of
        // `name`.
        return c_->SetProcessState(pid, w.c_str(), static_cast<DWORD>(w.size()), value);
    }
    DWORD get_process_state(std::uint32_t pid, const std::string& name, std::uint64_t& value) override {
        const std::u16string w = wide_name(name);
        ULONGLONG v = 0;
        const DWORD r = c_->GetProcessState(pid, w.c_str(), static_cast<DWORD>(w.size()), &v);
        // Written on failure too; the caller then gets 0 unless the library stored something.
        value = v;
        return r;
    }
    DWORD add_ignore_mark(int fd, DWORD what) override { return c_->AddIgnoreMark(fd, what); }
    DWORD remove_ignore_mark(int fd) override { return c_->RemoveIgnoreMark(fd); }
    DWORD clear_ignore_marks() override { return c_->ClearIgnoreMarks(); }
    DWORD set_answer_timeout(std::uint32_t ms) override { return c_->SetAnswerTimeout(ms); }
    DWORD exempt_process(std::uint32_t pid, bool exempt) override {
        return c_->ExemptProcess(pid, exempt ? TRUE : FALSE);
    }
    // Each step runs only while `r` is still 0, so the first error skips the rest and is the one
    // returned.
    DWORD add_built_policy(const policy_build& build) override {
        IPyxPolicyBuilder* policy = nullptr;
        IPyxRuleBuilder* rule = nullptr;
        IPyxMatchSetBuilder* set = nullptr;
        DWORD r = c_->GetPolicyBuilder(&policy);
        if (r == 0) r = c_->GetRuleBuilder(&rule);
        if (r == 0) r = c_->GetMatchSetBuilder(&set);
        // `build` takes references, so a builder reported as success but left null must be stopped
        // here.
        if (r == 0 && (!policy || !rule || !set)) r = ERROR_NOT_SUPPORTED;
        if (r == 0) {
            build(*policy, *rule, *set);
            r = c_->AddBuiltPolicy(policy);
        }
        // Reached on success and on error codes alike, hence the null tests: only the builders
        // actually obtained are released, and only after AddBuiltPolicy has used them.
        if (set) set->Release();
        if (rule) rule->Release();
        if (policy) policy->Release();
        return r;
    }
    DWORD set_process_state_bits(std::uint32_t pid, const std::u16string& name, std::uint64_t value,
                                 std::uint64_t* previous) override {
        ULONGLONG before = 0;
        // The process id travels by value in a handle parameter: process 4321 is passed as the
        // handle value 0x10E1, not as an opened handle.
        const DWORD r = c_->SetProcessStateBits(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(pid)),
                                                name.c_str(), static_cast<DWORD>(name.size()), value, &before);
        if (previous) *previous = before;
        return r;
    }
    // Same ownership rule as `start_reporting`, but with a slot of its own, so starting one kind
    // of reporting does not drop the other's reporter.
    DWORD start_report_events(std::shared_ptr<::PyxEventReporter> reporter, DWORD match_types, DWORD report_kinds,
                              DWORD threads) override {
        const DWORD r = c_->StartReportEvents(reporter.get(), match_types, report_kinds, threads);
        if (r == 0) own_reporter_ = std::move(reporter);
        return r;
    }

private:
    IPyxControl* c_;
    // Stays held after `stop_reporting`; only the next successful start or the destructor lets it
    // go.
    std::shared_ptr<PyxEventReporter> reporter_;
    std::shared_ptr<::PyxEventReporter> own_reporter_;  // a point product's own (start_report_events)
};

}  // namespace

namespace detail {

// A null result always comes with a non-zero `error`, and a control always with 0.
std::unique_ptr<pyx_control> make_library_pyx_control(const GUID& product, DWORD& error) {
    static constexpr const char* names[] = {"PyxControl5", "PyxControl4", "PyxControl3", "PyxControl2", "PyxControl"};
    IPyxControlFactory* factory = nullptr;
    error = ERROR_FILE_NOT_FOUND;
    // Newest first, stopping at the first interface the library offers. Each miss overwrites
    // `error`, so when all fail the caller sees the result for the last, oldest name.
    for (const char* name : names) {
        void* p = nullptr;
        SetLastError(0);
        const DWORD r = ::NotComDllGetInterface(u"vyrpyxa.dll", name, &p, nullptr);
        if (r == 0 && p) {
            factory = static_cast<IPyxControlFactory*>(p);
            break;
        }
        error = r ? r : ERROR_FILE_NOT_FOUND;
    }
    if (!factory) return nullptr;
    // Must come before CreateControl, so that the library has been offered the host's calls before
    // the first control is made.
    attach_library(factory);
    IPyxControl* control = nullptr;
    error = factory->CreateControl(&control, &product, nullptr);
    // The factory is needed for this one call only and is released whether or not a control came
    // back.
    factory->Release();
    if (error != 0 || !control) {
        if (error == 0) error = ERROR_FUNCTION_FAILED;
        return nullptr;
    }
    return std::make_unique<library_control>(control);
}

}  // namespace detail
}  // namespace halvo
