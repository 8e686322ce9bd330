// A client of the status and repair servers for the tests, run as root or as another user.
//   suite_test_client [--as <uid>] state              GetState, GetExtendedState and late binding
//   suite_test_client [--as <uid>] suspend2 <b> <len> Suspend2 on the administration object
//   suite_test_client [--as <uid>] suspend3 <b> <len> Suspend3 (VARIANT_BOOL b)
//   suite_test_client [--as <uid>] email <b>          email_scan_enable
//   suite_test_client [--as <uid>] getstatus <name>   the repair server's GetStatus
//   suite_test_client [--as <uid>] setstatus <name> <state>
// Results are printed as NAME=0x%08x lines.
#include <cstdio>
#include <string>

#include "host/text/utf.h"
#include "service/ods_com/tests/client/as_user.h"
#include "service/suite_com/suite_interfaces.h"

using host::com::ComPtr;

namespace {

void print(const char* name, unsigned value) { std::printf("%s=0x%08x\n", name, value); }

template <typename Itf>
ComPtr<Itf> create(const CLSID& clsid) {
    ComPtr<IQvClassFactory> factory;
    HRESULT hr = CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IQvClassFactory::iid,
                                  reinterpret_cast<void**>(factory.put()));
    print("FACTORY", static_cast<unsigned>(hr));
    ComPtr<Itf> object;
    if (SUCCEEDED(hr)) {
        hr = factory->CreateInstance(Itf::iid, reinterpret_cast<void**>(object.put()));
        print("CREATE", static_cast<unsigned>(hr));
    }
    return object;
}

int state() {
    auto object = create<IVyrObAnnState>(CLSID_VyrObAnnState);
    if (!object) return 1;
    ULONG word = 0;
    LONG result = -1;
    print("GETSTATE", static_cast<unsigned>(object->GetState(&word, &result)));
    print("STATE", word);
    print("RESULT", static_cast<unsigned>(result));
    print("GETEXTENDED", static_cast<unsigned>(object->GetExtendedState(&word, &result)));
    print("EXTENDED", word);
    // Late binding through ObAnnLib, the server program's resource.
    ComPtr<IDispatch> dispatch;
    print("DISPATCH", static_cast<unsigned>(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(dispatch.put()))));
    if (dispatch) {
        LPCOLESTR names[] = {u"GetState"};
        DISPID id = -1;
        print("NAMES", static_cast<unsigned>(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id)));
        print("DISPID", static_cast<unsigned>(id));
    }
    return 0;
}

int admin(const std::string& verb, const std::vector<std::string>& args) {
    auto object = create<IVyrObAnnAdmin>(CLSID_VyrObAnnAdmin);
    if (!object) return 1;
    LONG result = 0x7777;
    HRESULT hr = E_INVALIDARG;
    const LONG b = args.size() > 1 ? std::stol(args[1]) : 0;
    const ULONG length = args.size() > 2 ? std::stoul(args[2]) : 0;
    if (verb == "suspend2") hr = object->Suspend2(b, length, &result);
    if (verb == "suspend3") hr = object->Suspend3(0, static_cast<VARIANT_BOOL>(b), length, &result);
    if (verb == "email") hr = object->email_scan_enable(static_cast<VARIANT_BOOL>(b), &result);
    print("HR", static_cast<unsigned>(hr));
    print("RESULT", static_cast<unsigned>(result));
    return 0;
}

int repair_call(const std::string& verb, const std::vector<std::string>& args) {
    auto object = create<IQvKolRepair>(CLSID_CoQvKolRepair);
    if (!object || args.size() < 2) return 1;
    const std::u16string name = host::text::to_utf16(args[1]);
    if (verb == "getstatus") {
        ULONG state = 0;
        print("HR", static_cast<unsigned>(object->GetStatus(name.c_str(), &state)));
        print("STATUS", state);
    } else if (args.size() > 2) {
        print("HR", static_cast<unsigned>(object->SetStatus(name.c_str(), std::stoul(args[2]))));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = ods_test_clients::args_as_user(argc, argv);
    if (args.empty()) return 2;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int rc = 2;
    if (args[0] == "state") rc = state();
    if (args[0] == "suspend2" || args[0] == "suspend3" || args[0] == "email") rc = admin(args[0], args);
    if (args[0] == "getstatus" || args[0] == "setstatus") rc = repair_call(args[0], args);
    CoUninitialize();
    return rc;
}
