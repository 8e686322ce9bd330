// The progress bridge on arbitrary engine messages. The first byte picks the scan the
// session starts first (0 none, 1 custom, 2 right-click of two paths, 3 quick), the second
// whether the bridge follows every scan (bit 0). Then messages, one a line: a message's
// first byte picks its topic ("core_broadcast" when even, "core_response" when odd), the
// rest is its text as the service sends it; "@start" and the kinds' fixed sender ids in it
// stand for the bridge's own ids of those kinds (its requests carry them, and it takes no
// other answers). Every message must be handled, none may hang.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/text/utf.h"
#include "service/ods_com/scan_callback.h"
#include "service/ondemandscan/bridge/progress_bridge.h"
#include "service/ondemandscan/tests/ods_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    (void)com;
    if (size < 2) return 0;
    auto bus = std::make_shared<ods_test_support::FakeBus>();
    halvo::KolODSProgressBridge bridge;
    bridge.set_follows_every_scan(data[1] & 1);
    halvo::KolODSProgressBridge::timing quick;
    quick.rcs_retry = std::chrono::milliseconds(0);
    bridge.set_timing(quick);
    if (!bridge.initialize_with(std::shared_ptr<halvo::IMessageBusPublisher>(bus, bus.get()),
                                std::shared_ptr<halvo::IMessageBusSubscriber>(bus, bus.get())))
        __builtin_trap();
    halvo::CQvObScanCallback* detached = nullptr;
    if (FAILED(halvo::CQvObScanCallback::Create(nullptr, &detached))) return 0;
    bridge.SetCallback(host::com::ComPtr<IQvObScanCallback>::adopt(detached));

    host::com::Variant what;
    SAFEARRAY* paths = SafeArrayCreateVector(VT_BSTR, 0, 2);
    for (LONG i = 0; i < 2; ++i) {
        host::com::Bstr p{i == 0 ? std::u16string_view(u"C:\\a") : std::u16string_view(u"C:\\b\\")};
        SafeArrayPutElement(paths, &i, p.get());
    }
    what.vt = VT_ARRAY | VT_BSTR;
    what.parray = paths;
    static constexpr std::int32_t kTypes[] = {0, 1, 2, 16};
    if (const std::int32_t type = kTypes[data[0] & 3]) bridge.StartScan(type, what, 42);

    host::bus::SenderIdentity service = ods_test_support::FakeBus::root();
    service.pid = static_cast<std::uint32_t>(::getpid());
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) continue;
        std::u16string text = host::text::to_utf16(line.substr(1));
        const auto own = [&](std::u16string_view stand_in, const char16_t* kind) {
            const std::u16string id = bridge.sender_for(kind);
            for (std::size_t at = 0; (at = text.find(stand_in, at)) != std::u16string::npos; at += id.size())
                text.replace(at, stand_in.size(), id);
        };
        for (const char16_t* kind : {halvo::KolODSProgressBridge::kStartSender, halvo::KolODSProgressBridge::kScanFileSender,
                                     halvo::KolODSProgressBridge::kPauseSender, halvo::KolODSProgressBridge::kResumeSender})
            own(kind, kind);
        own(u"@start", halvo::KolODSProgressBridge::kStartSender);  // after: its id begins with a fixed one
        bus->deliver((line[0] & 1) ? u"core_response" : u"core_broadcast", text, service);
    }
    if (!bridge.wait_until_idle(std::chrono::seconds(20))) __builtin_trap();
    return 0;
}
