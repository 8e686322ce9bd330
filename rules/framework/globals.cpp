/*
 * Keeps the content-wide state in one function-local static, built on first use whatever the order
 * of static initialisation, with the scalars as atomics read without a lock and the key list as
 * plain owned memory.
 */
#include "rules/framework/globals.h"

namespace rvn_content {

ContentGlobals& Globals() {
    static ContentGlobals g;
    return g;
}

std::uint32_t GetProductId() { return Globals().productId.load(std::memory_order_relaxed); }
bool IsQuietMode() { return Globals().quiet.load(std::memory_order_relaxed); }
std::uint32_t GetHostVersionNumber() { return Globals().hostVersionNumber.load(std::memory_order_relaxed); }

FivePartVersion GetHostVersion() {
    FivePartVersion v;
    for (std::size_t i = 0; i < 5; ++i) v.parts[i] = Globals().hostVersion[i].load(std::memory_order_acquire);
    return v;
}

void SetHostVersion(const FivePartVersion& v) {
    // The last part written last: racers store the same values.
    for (std::size_t i = 0; i < 5; ++i) Globals().hostVersion[i].store(v.parts[i], std::memory_order_release);
}

bool HostVersionKnown() { return GetHostVersion() != FivePartVersion{}; }

bool LogsThroughHost() {
    const std::uint32_t id = GetProductId();
    // Product 28605 logs through the host; 28620 does so only when quiet.
    return id == 1 || (id >= 28600 && id <= 28619) || IsQuietMode();
}

// The pointer is borrowed: it dies when the list is reloaded or reset, or at Shutdown.
const char* GetKeyList() { return Globals().keyList.get(); }

void ResetGlobalsForTest() {
    ContentGlobals& g = Globals();
    g.productId = 0;
    g.hostVersionNumber = 0;
    g.quiet = false;
    SetHostVersion({});
    g.featureBits = 0;
    g.keyList.reset();
    g.keyListSize = 0;
}

}  // namespace rvn_content
