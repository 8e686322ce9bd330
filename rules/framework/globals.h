// Content-wide state the rules read: product id, host version number and version, quiet
// flag, feature bits, the trusted key list. Written while the host initialises the
// content (and, once, by the first rule runs for version and feature bits).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "reputation/engine/config/version.h"
#include "reputation/engine/rules/rules_boundary.h"

namespace rvn_content {

using Rvn::FivePartVersion;

struct ContentGlobals {
    std::atomic<std::uint32_t> productId{0};
    std::atomic<std::uint32_t> hostVersionNumber{0};
    std::atomic<bool> quiet{false};
    // The five parts are published before `hostVersionKnown`; all zero: not known yet.
    std::atomic<std::uint32_t> hostVersion[5] = {};
    std::atomic<std::uint64_t> featureBits{0};  // bit 63: computed
    // The trusted key list: resource bytes plus a terminating zero byte; null when absent.
    std::unique_ptr<char[]> keyList;
    std::size_t keyListSize = 0;
};
ContentGlobals& Globals();

std::uint32_t GetProductId();
bool IsQuietMode();
std::uint32_t GetHostVersionNumber();

// The content's host version: all zero while unknown.
FivePartVersion GetHostVersion();
void SetHostVersion(const FivePartVersion& v);
bool HostVersionKnown();

// Whether content log lines go through the host (product 1, 28600-28619, or quiet).
bool LogsThroughHost();

// The trusted key list, or null.
const char* GetKeyList();

// Back to the state of a freshly loaded library (tests).
void ResetGlobalsForTest();

}  // namespace rvn_content
