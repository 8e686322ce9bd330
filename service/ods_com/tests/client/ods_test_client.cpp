// A client of the on-demand scan server for the tests, run as root or as another user.
//   ods_test_client [--as <uid>] event <name>   prints EVENT=set|unset|missing
//   ods_test_client [--as <uid>] server         creates the classes and calls the server
//   ods_test_client [--login <uid>] [--as <uid>] session
//                                                gets or makes its login session's scan session
//                                                and steers it
// --login puts the client in a new login session first (root only).
//   ods_test_client [--as <uid>] scan3          a scanner's Scan3 naming process 1; prints PID
// Results are printed as NAME=0x%08x lines.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <string>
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

int session() {
    std::printf("SESSIONID=%s\nPID=%d\n", read_line("/proc/self/sessionid").c_str(), static_cast<int>(getpid()));
    ComPtr<IQvClassFactory> factory;
    HRESULT hr = CoGetClassObject(CLSID_CoQvObODS, CLSCTX_LOCAL_SERVER, nullptr, IQvClassFactory::iid,
                                  reinterpret_cast<void**>(factory.put()));
    ComPtr<IQvObODS5> server;
    if (SUCCEEDED(hr)) hr = factory->CreateInstance(IQvObODS5::iid, reinterpret_cast<void**>(server.put()));
    print("SERVER", hr);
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
    hr = E_POINTER;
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
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int rc = 2;
    if (args[0] == "event" && args.size() == 2) rc = event(std::u16string(args[1].begin(), args[1].end()));
    else if (args[0] == "server") rc = server();
    else if (args[0] == "session") rc = session();
    else if (args[0] == "scan3") rc = scan3();
    std::fflush(stdout);
    CoUninitialize();
    return rc;
}
