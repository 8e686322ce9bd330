// A client of the on-demand scan server for the tests, run as root or as another user.
//   ods_test_client [--as <uid>] event <name>   prints EVENT=set|unset|missing
//   ods_test_client [--as <uid>] server         creates the classes and calls the server
//   ods_test_client [--login <uid>] [--as <uid>] session
//                                                gets or makes its login session's scan session
//   ods_test_client [--login <uid>] [--as <uid>] again
//                                                the same; once its scan has ended, asks for a new
//                                                session (flags 1) while holding the first
//                                                and steers it
// --login puts the client in a new login session first (root only).
//   ods_test_client [--as <uid>] scan3          a scanner's Scan3 naming process 1; prints PID
//   ods_test_client [--login <uid>] [--as <uid>] drive <folder> <folder2> <path1> <path2> <path3>
//                                                a custom scan of the folder (PROGRESS, SCANNED,
//                                                FOUND, DETECTED lines), ScanSynchronous of the
//                                                second (the service deals with what it finds), a
//                                                right-click scan of the three paths; each session
//                                                closed twice; SESSIONS=<sessions made>
//   ods_test_client [--login <uid>] [--as <uid>] control <folder>
//                                                a custom scan paused, resumed and stopped; prints
//                                                STOP_ASKED, then follows the scan to its end
// Results are printed as NAME=0x%08x lines.
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/process/impersonation.h"
#include "host/sync/sync.h"
#include "service/ods_com/ods_interfaces.h"

using host::com::ComPtr;

namespace {

void drop_to(uid_t uid) {
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 || setuid(uid) != 0) {
        std::perror("drop");
        _exit(90);
    }
}

void print(const char* name, HRESULT hr) { std::printf("%s=0x%08x\n", name, static_cast<unsigned>(hr)); }

ComPtr<IUnknown> identity(IUnknown* p) {
    ComPtr<IUnknown> u;
    if (p) p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(u.put()));
    return u;
}

int event(const std::u16string& name) {
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    if (!h) {
        std::printf("EVENT=missing\n");
        return 0;
    }
    std::printf("EVENT=%s\n", WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? "set" : "unset");
    CloseHandle(h);
    return 0;
}

int server() {
    ComPtr<IQvClassFactory> factory;
    HRESULT hr = CoGetClassObject(CLSID_CoQvObODS, CLSCTX_LOCAL_SERVER, nullptr, IQvClassFactory::iid,
                                  reinterpret_cast<void**>(factory.put()));
    print("FACTORY", hr);
    if (FAILED(hr)) return 1;
    ComPtr<IClassFactory> standard;
    print("STDFACTORY", factory->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(standard.put())));
    ComPtr<IQvObODS5> first, second;
    print("CREATE1", factory->CreateInstance(IQvObODS5::iid, reinterpret_cast<void**>(first.put())));
    print("CREATE2", factory->CreateInstance(IQvObODS::iid, reinterpret_cast<void**>(second.put())));
    if (!first || !second) return 1;
    std::printf("SAME=%d\n", identity(first.get()).get() == identity(second.get()).get() ? 1 : 0);

    VARIANT session, created, type;
    LONG result = 0;
    print("OPEN", first->GetScanSession(3, 1, &session, &created, &type, &result));
    print("OPEN_RESULT", result);
    VariantClear(&session);
    print("SCHEDULED", first->GetScanSession(2, 4, &session, &created, &type, &result));
    print("SCHEDULED_RESULT", result);
    VariantClear(&session);
    print("START_SCHEDULED", first->StartScheduleScan());
    // A restart scan runs as root over the paths named here.
    VARIANT what;
    VariantInit(&what);
    what.vt = VT_ARRAY | VT_BSTR;
    what.parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
    LONG index = 0;
    BSTR path = SysAllocString(u"C:\\root\\secret");
    SafeArrayPutElement(what.parray, &index, path);
    SysFreeString(path);
    print("SCHEDULE_RESTART", first->ScheduleRestartScan(1, what, &result));
    VariantClear(&what);

    // Late binding through QVOBODSLib, while it is registered.
    ComPtr<IDispatch> dispatch;
    print("DISPATCH", first->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(dispatch.put())));
    if (dispatch) {
        LPCOLESTR names[] = {u"StartScheduleScan", u"GetScanSession"};
        DISPID ids[2] = {-1, -1};
        print("NAMES1", dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, ids));
        std::printf("DISPID=0x%x\n", static_cast<unsigned>(ids[0]));
        print("NAMES2", dispatch->GetIDsOfNames(IID_NULL, names, 2, 0, ids));
        DISPPARAMS none{};
        print("INVOKE_START", dispatch->Invoke(0xC8, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr));
    }

    ComPtr<IQvClassFactory> api_factory;
    hr = CoGetClassObject(CLSID_CoQVOBScanAPI, CLSCTX_LOCAL_SERVER, nullptr, IQvClassFactory::iid,
                          reinterpret_cast<void**>(api_factory.put()));
    print("API_FACTORY", hr);
    if (FAILED(hr)) return 1;
    ComPtr<IQvObScan2> a, b;
    print("API_CREATE1", api_factory->CreateInstance(IQvObScan2::iid, reinterpret_cast<void**>(a.put())));
    print("API_CREATE2", api_factory->CreateInstance(IQvObScan3::iid, reinterpret_cast<void**>(b.put())));
    if (a && b) std::printf("API_SAME=%d\n", identity(a.get()).get() == identity(b.get()).get() ? 1 : 0);
    return 0;
}

std::string read_line(const char* path) {
    std::string text;
    if (FILE* f = std::fopen(path, "r")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, f)) text = buf;
        std::fclose(f);
    }
    return text;
}

ComPtr<IQvObODS5> scan_server() {
    ComPtr<IQvClassFactory> factory;
    HRESULT hr = CoGetClassObject(CLSID_CoQvObODS, CLSCTX_LOCAL_SERVER, nullptr, IQvClassFactory::iid,
                                  reinterpret_cast<void**>(factory.put()));
    ComPtr<IQvObODS5> server;
    if (SUCCEEDED(hr)) hr = factory->CreateInstance(IQvObODS5::iid, reinterpret_cast<void**>(server.put()));
    print("SERVER", hr);
    return server;
}

int session(bool again = false) {
    std::printf("SESSIONID=%s\nPID=%d\n", read_line("/proc/self/sessionid").c_str(), static_cast<int>(getpid()));
    auto server = scan_server();
    if (!server) return 1;
    VARIANT dispatch, created, type;
    LONG result = 0;
    server->GetScanSession(3, 1, &dispatch, &created, &type, &result);
    print("OPEN_RESULT", result);
    VariantClear(&dispatch);
    server->GetScanSession(2, 1, &dispatch, &created, &type, &result);
    print("CREATE_RESULT", result);
    std::printf("CREATED=%d\n", created.boolVal == VARIANT_TRUE ? 1 : 0);
    ComPtr<IQvObODSSession7> s;
    HRESULT hr = E_POINTER;
    if (dispatch.vt == VT_DISPATCH && dispatch.pdispVal)
        hr = dispatch.pdispVal->QueryInterface(IQvObODSSession7::iid, reinterpret_cast<void**>(s.put()));
    print("SESSION", hr);
    VariantClear(&dispatch);
    if (!s) return 1;
    print("SETCONTROL", s->SetControl(1));
    LONG control = -1;
    s->GetControl(&control);
    std::printf("CONTROL=%ld\n", static_cast<long>(control));
    VARIANT none;
    VariantInit(&none);
    print("START", s->StartScanFromProcess(none, none, 1, &result));
    print("START_RESULT", result);
    if (!again) return 0;
    // Once the scan has ended, a new session is asked for while this one is still held.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    LONG id = 0;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        VARIANT progress, a, b;
        s->GetScanProgress(&progress, &a, &b);
        id = progress.lVal;
        VariantClear(&a);
        VariantClear(&b);
    } while (id != 4 && std::chrono::steady_clock::now() < until);
    std::printf("ENDED=%ld\n", static_cast<long>(id));
    server->GetScanSession(1, 1, &dispatch, &created, &type, &result);
    print("AGAIN_RESULT", result);
    std::printf("AGAIN_CREATED=%d\n", created.boolVal == VARIANT_TRUE ? 1 : 0);
    VariantClear(&dispatch);
    return 0;
}

// The client's scan callback: the scanner only holds it.
class callback final : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IDispatch) return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
    ULONG STDMETHODCALLTYPE Release() override { return refs_.release(); }  // lives on main's stack
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, const LPCOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

private:
    host::com::RefCount refs_{1};
};

int scan3() {
    std::printf("PID=%d\n", static_cast<int>(getpid()));
    ComPtr<IQvClassFactory> factory;
    print("FACTORY", CoGetClassObject(CLSID_CoQVOBScanAPI, CLSCTX_LOCAL_SERVER, nullptr, IQvClassFactory::iid,
                                      reinterpret_cast<void**>(factory.put())));
    if (!factory) return 1;
    ComPtr<IQvObScan3> scanner;
    print("SCANNER", factory->CreateInstance(IQvObScan3::iid, reinterpret_cast<void**>(scanner.put())));
    if (!scanner) return 1;
    callback cb;
    LONG result = 0;
    print("CALLBACK", scanner->SetScanCallback2(&cb, &result));
    VARIANT empty, file;
    VariantInit(&empty);
    VariantInit(&file);
    file.vt = VT_BSTR;
    file.bstrVal = SysAllocString(u"C:\\tmp");
    print("SCAN3", scanner->Scan3(empty, file, 1, &result));
    VariantClear(&file);
    scanner = nullptr;
    return 0;
}

// ---- a session driven through its scans ----

using clock_type = std::chrono::steady_clock;

// A VARIANT holding a one-dimensional array of BSTR paths.
VARIANT path_list(const std::vector<std::string>& paths) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(paths.size()));
    for (LONG i = 0; i < static_cast<LONG>(paths.size()); ++i) {
        const std::string& p = paths[static_cast<std::size_t>(i)];
        BSTR b = SysAllocString(std::u16string(p.begin(), p.end()).c_str());
        SafeArrayPutElement(array, &i, b);
        SysFreeString(b);
    }
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_BSTR;
    v.parray = array;
    return v;
}

std::string narrow(const VARIANT& v) {
    std::string out;
    if (v.vt == VT_BSTR && v.bstrVal)
        for (const char16_t* c = v.bstrVal; *c; ++c) out += *c < 0x80 ? static_cast<char>(*c) : '?';
    return out;
}

// The login session's scan session of the type, made new (an earlier one of this login
// session is closed first).
ComPtr<IQvObODSSession7> new_session(IQvObODS5* server, LONG type, int& made) {
    VARIANT dispatch, created, got_type;
    LONG result = 0;
    server->GetScanSession(2, type, &dispatch, &created, &got_type, &result);
    ComPtr<IQvObODSSession7> s;
    if (dispatch.vt == VT_DISPATCH && dispatch.pdispVal)
        dispatch.pdispVal->QueryInterface(IQvObODSSession7::iid, reinterpret_cast<void**>(s.put()));
    VariantClear(&dispatch);
    if (s) ++made;
    return s;
}

LONG progress_of(IQvObODSSession7* s) {
    VARIANT id, a, b;
    if (FAILED(s->GetScanProgress(&id, &a, &b))) return -1;
    VariantClear(&a);
    VariantClear(&b);
    return id.lVal;
}

// The progress numbers of a session as they changed.
struct progress_seen {
    std::string text;
    LONG last = -1;
    LONG see(IQvObODSSession7* s) {
        const LONG id = progress_of(s);
        if (id != last) {
            text += (text.empty() ? "" : ",") + std::to_string(id);
            last = id;
        }
        return id;
    }
};

// Follows the session's progress until the scan ends (4) or the session closes; prints
// the numbers as they changed. The last number seen.
LONG follow(IQvObODSSession7* s, progress_seen& seen, const char* label) {
    const auto until = clock_type::now() + std::chrono::seconds(120);
    while (clock_type::now() < until) {
        const LONG id = seen.see(s);
        if (id == 4 || id == 0x10003) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("%s=%s\n", label, seen.text.c_str());
    return seen.last;
}

// Starts a scan; the engine refuses one while its last run still ends, and the session
// then closes: a new session tries again.
ComPtr<IQvObODSSession7> start(IQvObODS5* server, LONG type, const std::vector<std::string>& paths, int& made,
                               const char* label, progress_seen& seen) {
    const auto until = clock_type::now() + std::chrono::seconds(60);
    while (clock_type::now() < until) {
        seen = {};
        auto s = new_session(server, type, made);
        if (!s) return nullptr;
        VARIANT none, what = path_list(paths);
        VariantInit(&none);
        LONG result = -1;
        const HRESULT hr = s->StartScan(none, none, what, &result);
        VariantClear(&what);
        if (hr == S_OK && result == 0) {
            // A refusal comes as the scan's error, which closes the session.
            LONG id = seen.see(s.get());
            while ((id == 0x10000 || id == 17) && clock_type::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                id = seen.see(s.get());
            }
            if (id != 0x10003) return s;
        }
        LONG r = 0;
        s->CloseSession(&r);
        std::printf("%s_REFUSED=1\n", label);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
}

void print_results(IQvObODSSession7* s) {
    VARIANT scanned, detected, resolved, a, b, c, d;
    LONG result = 0;
    if (SUCCEEDED(s->GetScanStatistic(&scanned, &detected, &resolved, &a, &b, &c, &d, &result)))
        std::printf("SCANNED=%ld\nFOUND=%ld\n", static_cast<long>(scanned.lVal), static_cast<long>(detected.lVal));
    for (VARIANT* v : {&a, &b, &c, &d}) VariantClear(v);
    std::string names;
    for (LONG id = 0; id < 64; ++id) {
        VARIANT v[8];
        for (auto& x : v) VariantInit(&x);
        if (SUCCEEDED(s->GetInfectionDetails(id, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &result)) &&
            result == 0)
            names += (names.empty() ? "" : "|") + narrow(v[2]);
        for (auto& x : v) VariantClear(&x);
    }
    std::printf("DETECTED=%s\n", names.c_str());
}

void close_twice(IQvObODSSession7* s) {
    for (int i = 0; i < 2; ++i) {
        LONG r = -1;
        print("CLOSE", s->CloseSession(&r));
    }
}


int drive(const std::string& folder, const std::string& sync_folder, const std::vector<std::string>& right_click) {
    auto server = scan_server();
    if (!server) return 1;
    int made = 0;
    progress_seen seen;
    auto custom = start(server.get(), 1, {folder}, made, "CUSTOM", seen);
    if (!custom) return 1;
    follow(custom.get(), seen, "PROGRESS");
    print_results(custom.get());
    close_twice(custom.get());

    // Synchronous: the engine takes it once its last run has ended; a refusal closes the
    // session, and a new one tries again.
    VARIANT none, what = path_list({sync_folder});
    VariantInit(&none);
    scan_finished_info_ info{};
    HRESULT hr = E_FAIL;
    for (const auto until = clock_type::now() + std::chrono::seconds(60); clock_type::now() < until;) {
        auto sync = new_session(server.get(), 1, made);
        if (!sync) break;
        hr = sync->ScanSynchronous(none, what, 0, &info);
        if (hr == S_OK) {
            close_twice(sync.get());
            break;
        }
        LONG r = 0;
        sync->CloseSession(&r);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    VariantClear(&what);
    print("SYNC", hr);
    std::printf("SYNC_FOUND=%lu\nSYNC_SCANNED=%lu\n", static_cast<unsigned long>(info.found),
                static_cast<unsigned long>(info.scanned));

    auto rcs = start(server.get(), 2, right_click, made, "RIGHTCLICK", seen);
    if (!rcs) return 1;
    follow(rcs.get(), seen, "RC_PROGRESS");
    print_results(rcs.get());
    close_twice(rcs.get());
    std::printf("SESSIONS=%d\n", made);
    return 0;
}

// While the test holds the engine, the scan waits in its first file: it is paused,
// resumed and stopped, and ends once the engine goes on.
int control(const std::string& folder) {
    auto server = scan_server();
    if (!server) return 1;
    int made = 0;
    progress_seen seen;
    auto s = start(server.get(), 1, {folder}, made, "CONTROL", seen);
    if (!s) return 1;
    // Each request is taken once the engine said it took the last (paused 5, resumed 6).
    const auto wait_for = [&](LONG id) {
        const auto until = clock_type::now() + std::chrono::seconds(60);
        while (clock_type::now() < until && seen.see(s.get()) != id)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return seen.last == id ? 1 : 0;
    };
    LONG r = -1, state = 0;
    print("PAUSE", s->Pause(&r));
    std::printf("PAUSED=%d\n", wait_for(5));
    s->IsPausingOrPaused(&state);
    std::printf("PAUSING=%ld\n", static_cast<long>(state));
    print("RESUME", s->Resume(&r));
    std::printf("RESUMED=%d\n", wait_for(6));
    print("STOP", s->StopScan(&r));
    std::printf("STOP_ASKED\n");
    std::fflush(stdout);
    const LONG last = follow(s.get(), seen, "CONTROL_PROGRESS");
    std::printf("ENDED=%ld\n", static_cast<long>(last));
    close_twice(s.get());
    std::printf("SESSIONS=%d\n", made);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--login") {
        // A new login session: the kernel gives one to a process that sets its login uid.
        if (FILE* f = std::fopen("/proc/self/loginuid", "w")) {
            std::fputs(args[1].c_str(), f);
            std::fclose(f);
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() >= 2 && args[0] == "--as") {
        drop_to(static_cast<uid_t>(std::stoul(args[1])));
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return 2;
    setvbuf(stdout, nullptr, _IOLBF, 0);  // a test that stops the client still sees its lines
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int rc = 2;
    if (args[0] == "event" && args.size() == 2) rc = event(std::u16string(args[1].begin(), args[1].end()));
    else if (args[0] == "server") rc = server();
    else if (args[0] == "session") rc = session();
    else if (args[0] == "again") rc = session(true);
    else if (args[0] == "scan3") rc = scan3();
    else if (args[0] == "drive" && args.size() == 6) rc = drive(args[1], args[2], {args[3], args[4], args[5]});
    else if (args[0] == "control" && args.size() == 2) rc = control(args[1]);
    std::fflush(stdout);
    CoUninitialize();
    return rc;
}
