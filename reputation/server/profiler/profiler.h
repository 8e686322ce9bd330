// The profiler library RvnProfiler ("RvnProfiler.dll", libRvnProfiler.so): its exported
// creator and its interface, in the slot order its callers bind. The types it is handed
// belong to its caller (the reputation libraries); here they are only named.
#pragma once

#include <cstdint>

class CPEFile;
namespace Ztk::Client {
class ZtkIOManager;
}

namespace Rvn {

class IRvnFileStream;
struct RvnItem;

#pragma pack(push, 1)
// One feature: the attribute id it is reported under, then a flag byte.
struct RvnProfilerFeature {
    std::uint32_t id;
    std::uint8_t flags;
};
#pragma pack(pop)
static_assert(sizeof(RvnProfilerFeature) == 5);

// Asked with a null array: the count is written; asked with that many zeroed entries:
// they are filled.
struct RvnProfilerFeatureArray {
    std::uint32_t count;
    RvnProfilerFeature* features;
};
static_assert(sizeof(RvnProfilerFeatureArray) == 16);

// Output: `count` entries in one RvnAlloc block that carries its 64-bit element count in
// front of the first entry; the receiver frees the payloads, then the block (RvnFree).
struct RvnProfilerItemList {
    std::uint64_t count;
    RvnItem* entries;
};
static_assert(sizeof(RvnProfilerItemList) == 16);

class IRvnProfiler {
public:
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;
    virtual std::uint32_t Reserved3() = 0;
    virtual void SetIOManager(Ztk::Client::ZtkIOManager* manager) = 0;
    // Non-zero when the array was served.
    virtual std::uint32_t GetFileFeatureList(RvnProfilerFeatureArray* array) = 0;
    virtual std::uint32_t GetProcessFeatureList(RvnProfilerFeatureArray* array) = 0;
    // These answer 0 on success.
    virtual std::uint32_t GetStaticFileFeatures(IRvnFileStream* stream, std::uint32_t pid, CPEFile* pe,
                                                RvnProfilerItemList* out) = 0;
    virtual std::uint32_t GetProcessFeatures(IRvnFileStream* stream, std::uint32_t target_pid,
                                             std::uint32_t actor_pid, CPEFile* pe, RvnProfilerItemList* out) = 0;
    virtual std::uint32_t GetWindowsAppFeature(IRvnFileStream* stream, std::uint32_t target_pid,
                                               std::uint32_t actor_pid, CPEFile* pe, RvnProfilerItemList* out) = 0;
    virtual std::uint32_t Reserved10() = 0;
    virtual std::uint32_t GetFileEnvironmentFeatures(IRvnFileStream* stream, std::uint32_t target_pid,
                                                     std::uint32_t actor_pid, CPEFile* pe,
                                                     RvnProfilerItemList* out) = 0;

protected:
    ~IRvnProfiler() = default;
};

// The library's export: a new profiler with one reference, or null.
using CreateIRvnProfilerFn = IRvnProfiler* (*)(std::uint32_t reserved);

}  // namespace Rvn
