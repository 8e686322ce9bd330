// A script host or download checker of another user for the tests: loads the provider
// library through the verified loader and makes one request.
//   amsi_test_client [--as <uid>] <library> office <path>   prints HR=0x%08x
//   amsi_test_client [--as <uid>] <library> buffer eicar|clean   prints RESULT=<n>
#include <cstdio>
#include <string>

#include "amsi/amsi_link.h"
#include "host/amsi/interfaces.h"
#include "host/loader/loader.h"
#include "host/text/utf.h"
#include "service/ods_com/tests/client/as_user.h"

namespace {

constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Only what a buffer scan reads: its size, its bytes.
class Buffer final : public IAmsiStream {
public:
    explicit Buffer(std::string bytes) : bytes_(std::move(bytes)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        if (ppv) *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetAttribute(AMSI_ATTRIBUTE a, ULONG size, unsigned char* data, ULONG* ret) override {
        if (a != AMSI_ATTRIBUTE_CONTENT_SIZE || size < 8) return E_NOTIMPL;
        const ULONGLONG n = bytes_.size();
        std::memcpy(data, &n, 8);
        *ret = 8;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Read(ULONGLONG position, ULONG size, unsigned char* buffer, ULONG* read) override {
        const std::size_t n = position < bytes_.size() ? std::min<std::size_t>(size, bytes_.size() - position) : 0;
        std::memcpy(buffer, bytes_.data() + position, n);
        *read = static_cast<ULONG>(n);
        return S_OK;
    }

private:
    std::string bytes_;
};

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
        Buffer buffer(args[2] == "eicar" ? kEicar : "Write-Host 'hello'");
        AMSI_RESULT result = -1;
        provider->Scan(&buffer, &result);
        std::printf("RESULT=%d\n", result);
    }
    provider->Release();
    return 0;
}
