// A script host or download checker of another user for the tests: loads the provider
// library through the verified loader and makes one request.
//   amsi_test_client [--as <uid>] <library> office <path>   prints HR=0x%08x
//   amsi_test_client [--as <uid>] <library> buffer eicar|clean   prints RESULT=<n>
#include <cstdio>
#include <string>

#include "amsi/amsi_link.h"
#include "amsi/tests/test_stream.h"
#include "host/amsi/interfaces.h"
#include "host/loader/loader.h"
#include "host/text/utf.h"
#include "service/ods_com/tests/client/as_user.h"

namespace {

constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

}  // namespace

int main(int argc, char** argv) {
    const auto args = ods_test_clients::args_as_user(argc, argv);
    if (args.size() != 3) return 2;
    const HMODULE module = LoadLibraryExW(host::text::to_utf16(args[0]).c_str(), nullptr, 0);
    auto get = module ? reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(GetProcAddress(module, "DllGetClassObject"))
                      : nullptr;
    IClassFactory* factory = nullptr;
    IAntimalwareProvider* provider = nullptr;
    if (!get || FAILED(get(CLSID_AMScannerAPI, IID_IClassFactory, reinterpret_cast<void**>(&factory))) ||
        FAILED(factory->CreateInstance(nullptr, IAntimalwareProvider::iid, reinterpret_cast<void**>(&provider)))) {
        std::printf("LOAD=%u\n", static_cast<unsigned>(GetLastError()));
        return 3;
    }
    factory->Release();
    if (args[1] == "office") {
        IOfficeAntiVirus* office = nullptr;
        provider->QueryInterface(IOfficeAntiVirus::iid, reinterpret_cast<void**>(&office));
        std::u16string path = host::text::to_utf16(args[2]), host = u"WINWORD.EXE";
        MSOAVINFO info{};
        info.cbsize = sizeof info;
        info.fPath = 1;
        info.u.pwzFullPath = path.data();
        info.pwzHostName = host.data();
        std::printf("HR=0x%08x\n", static_cast<unsigned>(office->Scan(&info)));
        office->Release();
    } else {
        const std::string bytes = args[2] == "eicar" ? kEicar : "Write-Host 'hello'";
        amsi_test::TestStream buffer(bytes.data(), bytes.size());
        AMSI_RESULT result = -1;
        provider->Scan(&buffer, &result);
        std::printf("RESULT=%d\n", result);
    }
    provider->Release();
    return 0;
}
