// Through the communicator library itself: its export registers the enterprise back-end,
// which finds libQrc.so beside the library and reaches the server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "host/http/winhttp.h"
#include "host/loader/loader.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "reputation/engine/config/records.h"
#include "reputation/engine/providers/attributes/services.h"
#include "reputation/interfaces/communicator_interface.h"
#include "reputation/runtime/rvn_rts.h"
#include "communicator/enterprise/qrc/qrc.h"
#include "testing/https/https.h"
#include "testing/testing.h"

namespace Rvn {
namespace {

namespace https = halvo::testing::https;
using namespace std::chrono_literals;

std::u16string SystemPath(const std::filesystem::path& p) { return host::trust::system_path_from_linux(p).value(); }

// Loaded once and kept, as the provider keeps them.
HMODULE LoadKept(const char* path) {
    HMODULE h = LoadLibraryExW(SystemPath(path).c_str(), nullptr, 0);
    if (!h) ADD_FAILURE() << path << ": " << GetLastError();
    return h;
}

// The value the program's WinHTTP handle table gives its next handle (one is made and
// closed). Values are never reused, so it moves on with every handle made through that
// table, by the program or by a library that uses the program's host layer.
std::uintptr_t NextHandle() {
    HINTERNET h = WinHttpOpen(u"probe", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    EXPECT_NE(h, nullptr);
    WinHttpCloseHandle(h);
    return reinterpret_cast<std::uintptr_t>(h);
}

struct MergedState {
    std::mutex m;
    std::condition_variable cv;
    std::uint32_t last = 0;
    static void On(void* c, std::uint32_t state) {
        auto* s = static_cast<MergedState*>(c);
        std::lock_guard l(s->m);
        s->last = state;
        s->cv.notify_all();
    }
};

TEST(CommunicatorLibrary, EnterpriseServerAnswersThroughTheExport) {
#ifndef COMMUNICATOR_COMPLETE
    GTEST_SKIP() << "the communicator library is built without its REST client (communicator/rest)";
#endif
    static HMODULE qrc = LoadKept(QRC_LIBRARY);
    static HMODULE communicator = LoadKept(COMMUNICATOR_LIBRARY);
    ASSERT_TRUE(qrc && communicator);
    const std::string& ca = https::Pki::get().ca.cert;
    reinterpret_cast<QrcSetTrustAnchorFn>(GetProcAddress(qrc, "QrcSetTrustAnchor"))(
        ca.data(), static_cast<std::uint32_t>(ca.size()));
    auto get = reinterpret_cast<GetIZtkServerCommunicationFn>(GetProcAddress(communicator, "GetIZtkServerCommunication"));
    ASSERT_NE(get, nullptr);

    halvo::testing::PrivateRoot root;
    std::mutex m;
    std::vector<std::string> paths;
    https::HttpsServer server([&](const https::Request& r) {
        std::lock_guard l(m);
        paths.push_back(r.path);
        https::Response out;
        out.body = r.path == "/qrc/v1/lookup" ? R"({"code":0,"attributes":[{"id":2100372,"type":4,"value":85}]})"
                                               : R"({"code":0,"seq":0})";
        return out;
    });
    ConfigurationRecords records;
    records.engine.enterprise_server = 1;  // enterprise only; no library path: beside the communicator
    records.enterprise.server = u"127.0.0.1";
    records.enterprise.value39 = server.port();

    // One handle table in the process: the exchanges below, made by libQrc.so for the
    // communicator library, take their handles from the program's.
    const std::uintptr_t first = NextHandle();
    const std::uintptr_t step = NextHandle() - first;
    const std::uintptr_t before = first + step;

    IZtkServerCommunication* c = get();
    ASSERT_NE(c, nullptr);
    MergedState state;
    const ZtkCallbackRecord connectivity{reinterpret_cast<void*>(&MergedState::On), &state};
    c->SetConnectivityCallback(&connectivity);
    const auto p = records.communicator_pointers();
    ASSERT_EQ(c->Init(p.data(), nullptr), 0u);
    {
        std::unique_lock l(state.m);
        EXPECT_TRUE(state.cv.wait_for(l, 20s, [&] { return state.last == 2; }));
    }
    EXPECT_EQ(c->GetStatus(), 2u);

    ZtkLookupRequest item;
    item.kind = 1;
    std::uint32_t status = 0;
    EXPECT_EQ(c->Lookup(1, &item, 8, &status), 0u);
    EXPECT_EQ(item.answer_count, 1u);
    ComplexItemArray::release(item.answer);
    c->Release();
    EXPECT_GT(NextHandle() - before, step) << "the libraries made their handles in a table of their own";
    std::lock_guard l(m);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/qrc/v1/lookup"), paths.end());
}

}  // namespace
}  // namespace Rvn
