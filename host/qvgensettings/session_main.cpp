// halvo-oas-session: the on-access alert handler of a user's session, as the suite's user
// interface would offer it. It registers with the event broker for the product "Orq" and
// the on-access feature in its login session (or the one given), and prints every alert
// the protection service hands it, one line each:
//
//   ALERT id=<id> type=<object type> status=<status> file=<file> infections=<name>:<type>[,...]
//
// With --ods it registers for on-demand scan sessions instead and prints
//
//   ODS_SESSION dispatch=<1 when the session came, else 0>
//
//   halvo-oas-session [--session N] [--remove|--ods] prints "READY" once registered;
//                                                  --remove deletes each alert after reading
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "host/console/usage.h"
#include "host/process/identity.h"
#include "host/qvgensettings/suite_api.h"
#include "host/text/utf.h"

namespace {

using qvsuite::IQvObOASAlert;
using qvsuite::IQvObOASEvent;
using qvsuite::OASAlertRecord;

constexpr const char16_t* kProduct = u"Orq";
constexpr const char16_t* kFeature = u"74A6CC87-4E0B-4150-8F44-768707F8E859";
// The broker compares product and feature character by character, so the mixed letter case here is
// part of the key.
constexpr const char16_t* kOdsFeature = u"13C46020-1000-4ff7-BB23-C502ADB6FEFF";

constexpr char kUsage[] =
    "usage: halvo-oas-session [--session N] [--remove|--ods]\n"
    "  registers with the event broker for the on-access alerts of login session N (default:\n"
    "  its own) and prints \"READY\", then one line per alert; --remove deletes each alert\n"
    "  after reading it; --ods registers for on-demand scan sessions instead\n";

// Strings in a record may be null, and these are printed as a visible word instead of being
// dereferenced.
std::string utf8(const WCHAR* p) { return p ? host::text::to_utf8(p) : std::string("(null)"); }

// A handler's IUnknown: itself for IUnknown and its interface; the last Release deletes.
template <typename Itf>
class handler_base : public Itf {
public:
    // Release deletes through this base class, so the destructor must be virtual for the derived
    // handler's own members to be destroyed.
    virtual ~handler_base() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid != IID_IUnknown && riid != Itf::iid) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<Itf*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = refs_.release();
        if (n == 0) delete this;
        return n;
    }

private:
    host::com::RefCount refs_{0};
};

class Handler final : public handler_base<IQvObOASEvent> {
public:
    explicit Handler(bool remove) : remove_(remove) {}
    // Reads every alert not read yet.
    HRESULT STDMETHODCALLTYPE OnNewAlert(IQvObOASAlert* alerts) override {
        if (!alerts) return E_INVALIDARG;
        // Calls can arrive on several threads in a multithreaded apartment. The lock lets one of
        // them drain the enumerator at a time.
        std::lock_guard guard(lock_);
        // The bound keeps an enumerator that never reports its end from holding the thread and the
        // lock forever. Skipped items count towards it too.
        for (int guard_count = 0; guard_count < 10000; ++guard_count) {
            LONG kind = 0, status = 0;
            OASAlertRecord* record = nullptr;
            const HRESULT hr = alerts->Next(1, &kind, &record, &status);
            if (FAILED(hr)) return hr;
            // The end is told by the status, not by a failed HRESULT or a null record. It has to
            // be tested before the null check below, which would otherwise just go round again.
            if (status == qvsuite::kAlertNoFurtherItem) break;
            if (!record) continue;  // an item that cannot be copied
            // Copied out because the record is released before Remove needs the id.
            const DWORD id = record->id, object_type = record->object_type, state = record->status;
            std::string line = "ALERT id=" + std::to_string(id) + " type=" + std::to_string(object_type) +
                               " status=" + std::to_string(state) + " file=" + utf8(record->file_name) +
                               " infections=";
            // The count is trusted only when the array is present. Two infections named A and B
            // with types 1 and 2 give "A:1,B:2".
            for (DWORD i = 0; record->infections && i < record->infection_count; ++i) {
                const WORD type = record->infections[i].type;
                line += (i ? "," : "") + utf8(record->infections[i].name) + ":" + std::to_string(type);
            }
            std::printf("%s\n", line.c_str());
            // Output to a pipe is buffered in blocks, so without the flush a program reading it
            // would see alerts late.
            std::fflush(stdout);
            // Next hands out a copy that belongs to this side, so each one is freed within its own
            // round.
            host::com::wire::Wire<OASAlertRecord*>::release(record);
            // The outcome is not looked at: an alert that cannot be removed does not stop the
            // reading of the next.
            if (remove_) alerts->Remove(static_cast<LONG>(id), &status);
        }
        return S_OK;
    }
    // Handled like a new alert, under the same lock and with the same output; a caller that passes
    // null gets the same E_INVALIDARG.
    HRESULT STDMETHODCALLTYPE OnAlertChanged(IQvObOASAlert* alerts) override { return OnNewAlert(alerts); }
    HRESULT STDMETHODCALLTYPE GetHandlerProcessId(DWORD* pid) override {
        if (!pid) return E_POINTER;
        *pid = static_cast<DWORD>(::getpid());
        return S_OK;
    }

private:
    std::mutex lock_;
    bool remove_;
};

// Prints each on-demand scan session it is told of.
class OdsHandler final : public handler_base<qvsuite::IQvObODSEvent> {
public:
    // The session is only tested for null; no reference to it is kept after the call.
    HRESULT STDMETHODCALLTYPE OnScanSession(IDispatch* session) override {
        std::printf("ODS_SESSION dispatch=%d\n", session ? 1 : 0);
        std::fflush(stdout);
        return S_OK;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (host::console::help_asked(argc, argv)) return host::console::print_usage(kUsage);
    DWORD session = host::process::self().session;
    bool remove = false, ods = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // As the last argument, "--session" has no value to take, so it falls through to the usage
        // text and exit code 2.
        if (a == "--session" && i + 1 < argc) {
            // A session id: decimal digits only, within 32 bits.
            const std::string v = argv[++i];
            char* end = nullptr;
            // strtoull sets errno on overflow but never clears it, so an old value would look like
            // a failure.
            errno = 0;
            const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            // strtoull itself accepts leading blanks and signs and would turn "-1" into a huge
            // number, hence the test of the first character. "12x" fails on *end, a value beyond
            // 64 bits on errno, and 4294967296 on the last comparison, while 4294967295 still
            // passes.
            if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0])) || *end || errno || n > 0xFFFFFFFFull) {
                std::fprintf(stderr, "halvo-oas-session: not a session id: %s\n%s", v.c_str(), kUsage);
                return 2;
            }
            session = static_cast<DWORD>(n);
        } else if (a == "--remove")
            remove = true;
        else if (a == "--ods")
            ods = true;
        else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Threads inherit the mask, so this must come before COM can start any. A signal then stays
    // pending until sigwait takes it, instead of ending the process before the handler is
    // withdrawn.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    int code = 0;
    {
        // The inner block releases these pointers before CoUninitialize runs, on the failure path
        // as well.
        host::com::ComPtr<qvsuite::IQvEventBrokerRegistration> broker;
        HRESULT hr = CoCreateInstance(qvsuite::CLSID_QVGenSettings, nullptr, CLSCTX_LOCAL_SERVER,
                                      qvsuite::IQvEventBrokerRegistration::iid, broker.put_void());
        host::com::ComPtr<Handler> handler(new Handler(remove));
        host::com::ComPtr<OdsHandler> ods_handler(new OdsHandler);
        DWORD cookie = 0;
        // A failed activation leaves hr as it is and skips both registrations, so one check below
        // covers either failure. When both options are given, --ods decides and the alert handler
        // stays unregistered.
        if (SUCCEEDED(hr) && ods)
            hr = broker->RegisterHandler(kProduct, kOdsFeature, session,
                                         static_cast<qvsuite::IQvObODSEvent*>(ods_handler.get()), &cookie);
        else if (SUCCEEDED(hr))
            hr = broker->RegisterHandler(kProduct, kFeature, session, static_cast<IQvObOASEvent*>(handler.get()),
                                         &cookie);
        if (FAILED(hr)) {
            std::fprintf(stderr, "halvo-oas-session: cannot register with the event broker: 0x%08X\n",
                         static_cast<unsigned>(hr));
            // Sets the code instead of returning, so the cleanup after the block still runs.
            code = 1;
        } else {
            std::printf("READY session=%u\n", static_cast<unsigned>(session));
            std::fflush(stdout);
            int sig = 0;
            // The main thread only waits here, while alerts are handled on COM's own threads.
            sigwait(&signals, &sig);
            // Withdrawn while COM is still up, so the broker does not go on offering a handler
            // whose process has ended.
            broker->UnregisterHandler(cookie);
        }
    }
    CoUninitialize();
    return code;
}
