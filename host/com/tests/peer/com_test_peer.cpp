// The other process of the COM tests: a server of the test classes, or a client that
// does one thing (and may be killed while doing it).
//
//   com_test_peer server [--rule any|admins|default] [--suspended]   prints "READY"
//   com_test_peer hold                 creates an object, hands it a callback, prints "HOLDING", sleeps in a call
//   com_test_peer create <clsid>       prints the HRESULT of creating the class
//   com_test_peer register <clsid>     prints the HRESULT of registering a class object
//   com_test_peer steal <oid>          calls object <oid> of the test server; prints the HRESULT
//   com_test_peer call-server          creates the test server object and prints the caller it sees
//   com_test_peer flood <clsid> <count> <hello 0|1> <announce> <send>
//                                      opens <count> raw connections to root's socket of the class; each
//                                      greets (or not), announces a request of <announce> bytes (none: 0)
//                                      and sends <send> bytes of it; prints "FLOODED <opened>", then waits
//   --as <uid>                         first drops to that user (root only)
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "host/com/runtime.h"
#include "host/process/impersonation.h"
#include "host/com/tests/peer/test_interfaces.h"
#include "host/com/typelib.h"

using namespace com_test;
using host::com::ComPtr;

namespace {

std::atomic<long> g_live{0};
std::mutex g_kept_mu;
ComPtr<ITestCallback> g_kept;

template <typename... Itfs>
class Object : public Itfs... {
public:
    Object() { ++g_live; }
    virtual ~Object() { --g_live; }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = refs_.release();
        if (n == 0) delete this;
        return n;
    }

private:
    host::com::RefCount refs_{0};
};

// The dual interface's type information, from this program's own TYPELIB resource.
ITypeInfo* dual_type_info() {
    static ITypeInfo* ti = [] {
        ITypeInfo* t = nullptr;
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ITypeLib* lib = nullptr;
        if (SUCCEEDED(LoadTypeLib(std::u16string(self.begin(), self.end()).c_str(), &lib))) {
            lib->GetTypeInfoOfGuid(ITestDual::iid, &t);
            lib->Release();
        }
        return t;  // kept for the life of the process
    }();
    return ti;
}

class TestServer final : public Object<ITestServer, ITestDual> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == ITestServer::iid) {
            *ppv = static_cast<ITestServer*>(this);
        } else if ((riid == IID_IDispatch || riid == ITestDual::iid) && dual_type_info()) {
            *ppv = static_cast<ITestDual*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return Object::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return Object::Release(); }
    // IDispatch through the type library.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        if (!n) return E_INVALIDARG;
        *n = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** out) override {
        if (!out) return E_INVALIDARG;
        *out = dual_type_info();
        (*out)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, const LPCOLESTR* names, UINT n, LCID, DISPID* ids) override {
        return DispGetIDsOfNames(dual_type_info(), names, n, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT* result, EXCEPINFO* e,
                                     UINT* arg) override {
        return DispInvoke(static_cast<ITestDual*>(this), dual_type_info(), id, flags, p, result, e, arg);
    }
    HRESULT STDMETHODCALLTYPE Scale(LONG value, double factor, double* result) override {
        if (!result) return E_INVALIDARG;
        *result = value * factor;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Greet(BSTR name, BSTR* greeting, LONG* length) override {
        if (!greeting || !length || SysStringLen(name) == 0) return E_INVALIDARG;
        std::u16string g = u"hello " + std::u16string(name, SysStringLen(name));
        *greeting = SysAllocStringLen(g.data(), static_cast<UINT>(g.size()));
        *length = static_cast<LONG>(g.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) override {
        if (!sum) return E_INVALIDARG;
        *sum = a + b;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Echo(BSTR text, BSTR* copy) override {
        if (!copy) return E_INVALIDARG;
        *copy = text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
        return text ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE EchoWide(LPCOLESTR text, LPOLESTR* copy) override {
        if (!copy || !text) return E_INVALIDARG;
        std::u16string s(text);
        s += u"!";
        *copy = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * 2));
        std::memcpy(*copy, s.c_str(), (s.size() + 1) * 2);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EchoVariant(VARIANT v, VARIANT* copy) override {
        if (!copy) return E_INVALIDARG;
        VariantInit(copy);
        return VariantCopy(copy, &v);
    }
    HRESULT STDMETHODCALLTYPE EchoArray(SAFEARRAY* a, SAFEARRAY** copy) override {
        if (!copy) return E_INVALIDARG;
        return SafeArrayCopy(a, copy);
    }
    HRESULT STDMETHODCALLTYPE Swap(LONG* number, BSTR* text) override {
        if (!number || !text) return E_INVALIDARG;
        *number = -*number;
        std::u16string s = *text ? std::u16string(*text, SysStringLen(*text)) : u"";
        SysFreeString(*text);
        s = u"<" + s + u">";
        *text = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        return S_OK;
    }
    static LPWSTR dup(std::u16string_view s) {
        auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * 2));
        std::memcpy(p, s.data(), s.size() * 2);
        p[s.size()] = 0;
        return p;
    }
    HRESULT STDMETHODCALLTYPE MakeRecord(ULONG n, TestRecord** record) override {
        if (!record) return E_INVALIDARG;
        auto* r = static_cast<TestRecord*>(CoTaskMemAlloc(sizeof(TestRecord)));
        std::memset(r, 0, sizeof *r);
        r->id = 7;
        r->type = 3;
        r->file = dup(u"C:\\scan\\file.exe");
        r->count = n;
        r->items = static_cast<TestItem*>(CoTaskMemAlloc(sizeof(TestItem) * (n ? n : 1)));
        for (ULONG i = 0; i < n; ++i) {
            r->items[i].id = static_cast<LONG>(i + 1);
            r->items[i].kind = static_cast<USHORT>(i * 2);
            r->items[i].name = dup(u"item-" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)));
        }
        r->note = SysAllocString(u"note");
        r->next = static_cast<TestRecord*>(CoTaskMemAlloc(sizeof(TestRecord)));
        std::memset(r->next, 0, sizeof(TestRecord));
        r->next->id = 8;
        *record = r;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SumRecord(const TestRecord* record, LONG* total) override {
        if (!total) return E_INVALIDARG;
        if (!record) return E_POINTER;
        LONG t = static_cast<LONG>(record->id);
        TestItem* items = record->items;
        for (ULONG i = 0; i < record->count; ++i) {
            t += items[i].id;
            if (items[i].name) t += static_cast<LONG>(std::u16string(items[i].name).size());
        }
        TestRecord* next = record->next;
        for (; next; next = next->next) t += static_cast<LONG>(next->id);
        *total = t;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SumBytes(const void* data, ULONG size, ULONG* total) override {
        if (!total || (!data && size)) return E_INVALIDARG;
        ULONG t = 0;
        for (ULONG i = 0; i < size; ++i) t += static_cast<const BYTE*>(data)[i];
        *total = t;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReadStream(IStream* stream, ULONG* bytes, ULONG* checksum) override {
        if (!stream || !bytes || !checksum) return E_INVALIDARG;
        STATSTG st;
        HRESULT hr = stream->Stat(&st, STATFLAG_NONAME);
        if (FAILED(hr)) return hr;
        CoTaskMemFree(st.pwcsName);
        std::vector<BYTE> buf(static_cast<std::size_t>(st.cbSize.QuadPart) + 16);
        ULONG got = 0;
        hr = stream->Read(buf.data(), static_cast<ULONG>(buf.size()), &got);
        if (FAILED(hr)) return hr;
        ULONG sum = 0;
        for (ULONG i = 0; i < got; ++i) sum = sum * 31 + buf[i];
        *bytes = got;
        *checksum = sum;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Call(ITestCallback* callback, LONG value, LONG* result) override {
        if (!callback || !result) return E_INVALIDARG;
        return callback->Notify(value, nullptr, result);
    }
    // The kept callback belongs to the process, so it outlives the object it came through.
    HRESULT STDMETHODCALLTYPE Keep(ITestCallback* callback) override {
        std::lock_guard lk(g_kept_mu);
        g_kept = callback;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CallKept(LONG value, LONG* result) override {
        ComPtr<ITestCallback> cb;
        {
            std::lock_guard lk(g_kept_mu);
            cb = g_kept;
        }
        if (!cb) return E_UNEXPECTED;
        Bstr text(u"kept");
        return cb->Notify(value, text.get(), result);
    }
    HRESULT STDMETHODCALLTYPE Caller(ULONG* uid, ULONG* pid, BSTR* sid, ULONG* fsuid) override {
        auto who = host::com::current_caller();
        if (!who) return E_UNEXPECTED;
        *uid = who->uid;
        *pid = static_cast<ULONG>(who->pid);
        std::u16string s = host::process::user_sid_w(who->uid);
        *sid = SysAllocString(s.c_str());
        // Impersonating moves the thread's file-system identity to the caller.
        HRESULT hr = CoImpersonateClient();
        *fsuid = SUCCEEDED(hr) ? static_cast<ULONG>(host::process::thread_credentials().uid) : 0xFFFFFFFFu;
        CoRevertToSelf();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Sleep(ULONG ms) override {
        // A server whose code throws (as a failed thread start does).
        if (ms == 0xFFFFFFFFu) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetChild(ITestServer** child) override {
        if (!child) return E_INVALIDARG;
        *child = new TestServer();
        (*child)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE LiveObjects(LONG* count) override {
        *count = static_cast<LONG>(g_live.load());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Exit(LONG code) override {
        std::fflush(nullptr);
        _exit(code);
    }
    HRESULT STDMETHODCALLTYPE Value(LONG* v) override {
        *v = 42;
        return S_OK;
    }

    using Bstr = host::com::Bstr;
};

class Factory final : public Object<IClassFactory, IQvClassFactory> {
public:
    explicit Factory(bool qv_only) : qv_only_(qv_only) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || (riid == IID_IClassFactory && !qv_only_))
            *ppv = static_cast<IClassFactory*>(this);
        else if (riid == IQvClassFactory::iid)
            *ppv = static_cast<IQvClassFactory*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return Object::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return Object::Release(); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        return CreateInstance(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** ppv) override {
        if (!ppv) return E_INVALIDARG;
        ComPtr<TestServer> s(new TestServer());
        return s->QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    bool qv_only_;
};

class Callback final : public Object<ITestCallback> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == ITestCallback::iid) {
            *ppv = static_cast<ITestCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE Notify(LONG value, BSTR, LONG* reply) override {
        *reply = value * 10;
        return S_OK;
    }
};

void drop_to(uid_t uid) {
    gid_t gid = uid;
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        std::perror("drop");
        _exit(90);
    }
}

CLSID parse_clsid(const std::string& s) {
    auto g = host::win::parse_guid(s);
    if (!g) {
        std::fprintf(stderr, "bad clsid %s\n", s.c_str());
        _exit(91);
    }
    return *g;
}

void print_hr(HRESULT hr) {
    std::printf("HR=0x%08X\n", static_cast<unsigned>(hr));
    std::fflush(stdout);
}

// SIGTERM ends a server cleanly; SIGUSR1 resumes its suspended classes.
sigset_t g_signals;

int wait_signal() {
    int sig = 0;
    sigwait(&g_signals, &sig);
    return sig;
}

}  // namespace

int main(int argc, char** argv) {
    sigemptyset(&g_signals);
    sigaddset(&g_signals, SIGTERM);
    sigaddset(&g_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &g_signals, nullptr);  // before any thread starts
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--as") {
            drop_to(static_cast<uid_t>(std::stoul(args[i + 1])));
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            break;
        }
    if (args.empty()) return 2;
    host::com::Limits l = host::com::limits();
    l.untrusted_call = std::chrono::seconds(5);
    host::com::set_limits(l);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const std::string& mode = args[0];

    if (mode == "server") {
        std::string rule = "any";
        bool suspended = false;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--rule" && i + 1 < args.size()) rule = args[++i];
            if (args[i] == "--suspended") suspended = true;
        }
        host::com::CallerRule r = rule == "admins" ? host::com::CallerRule::admins()
                                  : rule == "default" ? host::com::CallerRule{}
                                                      : host::com::CallerRule::any_user();
        host::com::set_class_caller_rule(CLSID_TestServer, r);
        host::com::set_class_caller_rule(CLSID_TestQvOnly, r);
        host::com::set_class_caller_rule(CLSID_TestAdmin, host::com::CallerRule::admins());
        ComPtr<Factory> f(new Factory(false)), qv(new Factory(true));
        DWORD flags = REGCLS_MULTIPLEUSE | (suspended ? REGCLS_SUSPENDED : 0);
        DWORD c1, c2, c3;
        HRESULT hr = CoRegisterClassObject(CLSID_TestServer, static_cast<IClassFactory*>(f.get()), CLSCTX_LOCAL_SERVER, flags, &c1);
        if (SUCCEEDED(hr)) hr = CoRegisterClassObject(CLSID_TestAdmin, static_cast<IClassFactory*>(f.get()), CLSCTX_LOCAL_SERVER, flags, &c2);
        if (SUCCEEDED(hr)) hr = CoRegisterClassObject(CLSID_TestQvOnly, static_cast<IClassFactory*>(qv.get()), CLSCTX_LOCAL_SERVER, flags, &c3);
        if (FAILED(hr)) {
            print_hr(hr);
            return 3;
        }
        std::printf(suspended ? "SUSPENDED\n" : "READY\n");
        std::fflush(stdout);
        while (wait_signal() == SIGUSR1) {
            CoResumeClassObjects();
            std::printf("READY\n");
            std::fflush(stdout);
        }
        {
            std::lock_guard lk(g_kept_mu);
            g_kept.reset();
        }
        CoRevokeClassObject(c1);
        CoRevokeClassObject(c2);
        CoRevokeClassObject(c3);
        return 0;
    }
    if (mode == "hold") {
        ComPtr<ITestServer> s;
        HRESULT hr = CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, ITestServer::iid, s.put_void());
        if (FAILED(hr)) {
            print_hr(hr);
            return 4;
        }
        ComPtr<ITestServer> child;
        s->GetChild(child.put());
        ComPtr<ITestCallback> cb(new Callback());
        s->Keep(cb.get());
        std::printf("HOLDING\n");
        std::fflush(stdout);
        s->Sleep(1500);  // killed in here
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    if (mode == "create" && args.size() > 1) {
        ComPtr<ITestServer> s;
        print_hr(CoCreateInstance(parse_clsid(args[1]), nullptr, CLSCTX_LOCAL_SERVER, ITestServer::iid, s.put_void()));
        return 0;
    }
    if (mode == "register" && args.size() > 1) {
        ComPtr<Factory> f(new Factory(false));
        DWORD cookie = 0;
        HRESULT hr = CoRegisterClassObject(parse_clsid(args[1]), static_cast<IClassFactory*>(f.get()), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
        print_hr(hr);
        if (SUCCEEDED(hr)) {
            std::printf("READY\n");
            std::fflush(stdout);
            while (wait_signal() != SIGTERM) {
            }
            CoRevokeClassObject(cookie);
        }
        return 0;
    }
    if (mode == "steal" && args.size() > 1) {
        std::shared_ptr<host::com::detail::Connection> conn;
        HRESULT hr = host::com::detail::connect_class(CLSID_TestServer, conn);
        if (SUCCEEDED(hr)) {
            host::com::wire::Writer w(conn.get());
            std::vector<std::uint8_t> reply;
            hr = host::com::detail::call_remote(conn, std::stoull(args[1]), ITestServer::iid, ITestServer::halvo_m_LiveObjects,
                                                w, reply);
        }
        print_hr(hr);
        return 0;
    }
    if (mode == "flood" && args.size() > 5) {
        std::string id = host::win::format_guid_narrow(parse_clsid(args[1]));
        std::string path = (host::com::class_socket_dir(0) / id.substr(1, id.size() - 2)).string();  // no braces
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        int count = std::stoi(args[2]);
        bool hello = args[3] == "1";
        std::uint32_t announce = static_cast<std::uint32_t>(std::stoul(args[4]));
        std::size_t send_bytes = std::stoul(args[5]);
        std::vector<int> fds;
        std::vector<std::uint8_t> body(send_bytes, 0x5A);
        for (int i = 0; i < count; ++i) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                if (fd >= 0) close(fd);
                continue;
            }
            fds.push_back(fd);
            timeval t{2, 0};  // a server that stops reading ends the send
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
            using host::com::detail::FrameHeader;
            if (hello) {
                FrameHeader h{host::com::detail::kFrameMagic, 0, host::com::detail::kHello,
                              host::com::detail::kProtocolVersion, 0, 0, 0, 0};
                (void)!send(fd, &h, sizeof h, MSG_NOSIGNAL);
            }
            if (announce) {
                FrameHeader h{host::com::detail::kFrameMagic, announce, host::com::detail::kRequest,
                              host::com::detail::kProtocolVersion, 0, 0, 1, 0};
                (void)!send(fd, &h, sizeof h, MSG_NOSIGNAL);
                std::size_t off = 0;
                while (off < body.size()) {
                    ssize_t n = send(fd, body.data() + off, body.size() - off, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    off += static_cast<std::size_t>(n);
                }
            }
        }
        std::printf("FLOODED %zu\n", fds.size());
        std::fflush(stdout);
        while (wait_signal() != SIGTERM) {
        }
        for (int fd : fds) close(fd);
        return 0;
    }
    if (mode == "call-server") {
        ComPtr<ITestServer> s;
        HRESULT hr = CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, ITestServer::iid, s.put_void());
        if (SUCCEEDED(hr)) {
            ULONG uid = 0, pid = 0, fsuid = 0;
            BSTR sid = nullptr;
            hr = s->Caller(&uid, &pid, &sid, &fsuid);
            if (SUCCEEDED(hr)) std::printf("UID=%u PID=%u FSUID=%u\n", uid, pid, fsuid);
            SysFreeString(sid);
        }
        print_hr(hr);
        return 0;
    }
    return 2;
}
