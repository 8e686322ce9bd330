// The records the module builds from outside text: the suite's requests and the
// service's broadcasts and responses. Input: UTF-16LE payload text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vscan_module/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string text(size / 2, u'\0');
    for (std::size_t i = 0; i + 1 < size; i += 2)
        text[i / 2] = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    Orvik::ScanRequest scan(text);
    Orvik::StateChangeRequest state(text);
    Orvik::RTSExclusionChangeRequest exclusion(text);
    Orvik::CoreBroadcast broadcast(text);
    Orvik::CoreResponse response(text);
    (void)Orvik::pause_timeout_seconds(text);
    // What a handler reads back must be usable whatever came in.
    volatile std::size_t sink = scan.paths().size() + exclusion.paths().size() + broadcast.payload().size() +
                                response.senderId().size() + scan.toString().size();
    (void)sink;
    (void)state.isValid();
    return 0;
}
