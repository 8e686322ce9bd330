// A direct-scan client of the on-demand scan server for the tests, run as root or as
// another user.
//   ods_direct_client [--as <uid>] enqueue <path> <count> [hold]
//       prints ENQUEUE=0x%08x ID=<hex id> per request; with "hold", then HOLDING, and
//       keeps its connection until it is killed
//   ods_direct_client [--as <uid>] wait <hex id> <timeout ms>   prints WAIT=0x%08x
//   ods_direct_client [--as <uid>] stream <bytes> <pid> [eicar]   a memory buffer naming
//       that process; prints PID=<own pid> and ENQUEUE=0x%08x ID=<hex id>; with "eicar" the
//       buffer begins with the test file and the verdict is waited for (WAIT, REPUTATION)
//   ods_direct_client [--as <uid>] scan <path> <timeout ms>   enqueue and wait: ENQUEUE,
//       WAIT=0x%08x and REPUTATION=<n>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "service/ods_com/ods_interfaces.h"
#include "service/ods_com/tests/client/as_user.h"

using host::com::ComPtr;

namespace {

ComPtr<IQvObODS5> server() {
    ComPtr<IQvClassFactory> factory;
    ComPtr<IQvObODS5> ods;
    HRESULT hr = CoGetClassObject(CLSID_CoQvObODS, CLSCTX_LOCAL_SERVER, nullptr, IQvClassFactory::iid,
                                  reinterpret_cast<void**>(factory.put()));
    if (SUCCEEDED(hr)) hr = factory->CreateInstance(IQvObODS5::iid, reinterpret_cast<void**>(ods.put()));
    if (FAILED(hr)) std::printf("SERVER=0x%08x\n", static_cast<unsigned>(hr));
    return ods;
}

// One file request for the path; prints ENQUEUE and ID.
HRESULT enqueue_path(IQvObODS5* ods, const std::string& path, ULONGLONG* id) {
    const std::u16string wide(path.begin(), path.end());
    VARIANT target;
    target.vt = VT_BSTR;
    target.bstrVal = SysAllocString(wide.c_str());
    const HRESULT hr = ods->enqueue(target, 1, 0, 1, 0, id);
    VariantClear(&target);
    std::printf("ENQUEUE=0x%08x ID=%llx\n", static_cast<unsigned>(hr), *id);
    return hr;
}

int enqueue(const std::string& path, int count, bool hold) {
    auto ods = server();
    if (!ods) return 1;
    for (int i = 0; i < count; ++i) {
        ULONGLONG id = 0;
        enqueue_path(ods.get(), path, &id);
    }
    if (!hold) return 0;
    std::printf("HOLDING\n");
    std::fflush(stdout);
    for (;;) pause();
}

void await(IQvObODS5* ods, ULONGLONG id, ULONGLONG timeout) {
    scan_response_info_abi_ response{};
    std::printf("WAIT=0x%08x\n", static_cast<unsigned>(ods->wait_for(id, timeout, &response)));
    std::printf("REPUTATION=%llu\n", response.reputation);
}

int stream(std::size_t size, ULONGLONG pid, bool eicar) {
    auto ods = server();
    if (!ods) return 1;
    static const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    std::vector<BYTE> bytes(size, 'a');
    if (eicar) std::copy(kEicar, kEicar + std::min(size, sizeof kEicar - 1), bytes.begin());
    IStream* content = SHCreateMemStream(bytes.data(), static_cast<UINT>(bytes.size()));
    BSTR name = SysAllocString(u"ods_direct_client");
    amsi_stream_metadata_abi_ metadata{name, name, name, pid, 1, bytes.size()};
    ULONGLONG id = 0;
    const HRESULT hr = ods->enqueue_stream(content, &metadata, 0, 1, 0, &id);
    std::printf("PID=%d\nENQUEUE=0x%08x ID=%llx\n", static_cast<int>(getpid()), static_cast<unsigned>(hr), id);
    if (eicar && SUCCEEDED(hr)) await(ods.get(), id, 60000);
    SysFreeString(name);
    content->Release();
    return 0;
}

int scan(const std::string& path, ULONGLONG timeout) {
    auto ods = server();
    if (!ods) return 1;
    ULONGLONG id = 0;
    if (SUCCEEDED(enqueue_path(ods.get(), path, &id))) await(ods.get(), id, timeout);
    return 0;
}

int wait(ULONGLONG id, ULONGLONG timeout) {
    auto ods = server();
    if (!ods) return 1;
    scan_response_info_abi_ response{};
    std::printf("WAIT=0x%08x\n", static_cast<unsigned>(ods->wait_for(id, timeout, &response)));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = ods_test_clients::args_as_user(argc, argv);
    if (args.size() < 3) return 2;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const int rc = args[0] == "enqueue" ? enqueue(args[1], std::stoi(args[2]), args.size() > 3 && args[3] == "hold")
                   : args[0] == "wait"  ? wait(std::stoull(args[1], nullptr, 16), std::stoull(args[2]))
                   : args[0] == "stream" ? stream(std::stoul(args[1]), std::stoull(args[2]), args.size() > 3 && args[3] == "eicar")
                   : args[0] == "scan"  ? scan(args[1], std::stoull(args[2]))
                                        : 2;
    std::fflush(stdout);
    CoUninitialize();
    return rc;
}
