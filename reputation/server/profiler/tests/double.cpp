// A profiler double for its callers' tests: what it answers is set through its extra
// export RvnProfilerDoubleSet; RvnProfilerDoubleLive counts the profilers not yet released.
#include <atomic>
#include <cstring>
#include <new>

#include "reputation/server/profiler/profiler.h"
#include "reputation/engine/values.h"
#include "reputation/runtime/rvn_rts.h"

namespace {

// 0 working (two file features, one process feature), 1 no profiler, 2 lists refused,
// 3 lists empty, 4 every computation fails.
std::atomic<int> g_mode{0};
// Raised in Double's constructor and lowered just before the last Release deletes the object, so a
// caller that keeps a reference shows up as a count above zero.
std::atomic<int> g_live{0};

const Rvn::RvnProfilerFeature kFile[] = {{RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE, 0},
                                         {RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS, 0}};
const Rvn::RvnProfilerFeature kProcess[] = {{RVN_ITEM_ID_PROFILE_FEATURE_PROCESS_MASK, 2}};

// Works in two steps: with a null array it writes the count, otherwise it copies n entries without
// reading a->count, so the caller must size the array from an earlier count. n must be the length
// of list. Mode 3 sets n to 0 ahead of both steps, so the count comes out as 0 and nothing is
// copied.
std::uint32_t Serve(Rvn::RvnProfilerFeatureArray* a, const Rvn::RvnProfilerFeature* list, std::uint32_t n) {
    if (!a || g_mode == 2) return 0;
    if (g_mode == 3) n = 0;
    if (!a->features) {
        a->count = n;
        return 1;
    }
    std::memcpy(a->features, list, n * sizeof *list);
    return 1;
}

// Builds a one-entry list in the layout a receiver frees: 8 bytes of count, then the item.
// out->entries points at block + 8, so the receiver has to step back 8 bytes to reach the block.
// In mode 4 it returns before touching out.
std::uint32_t One(std::uint32_t id, std::uint64_t value, Rvn::RvnProfilerItemList* out) {
    if (g_mode == 4 || !out) return 0xC0310021;
    auto* block = static_cast<std::uint8_t*>(Rvn::RvnAlloc(8 + sizeof(Rvn::RvnItem)));
    const std::uint64_t count = 1;
    std::memcpy(block, &count, 8);
    // The block is raw memory, so the item has to be constructed in place before its id and value
    // are set.
    auto* item = new (block + 8) Rvn::RvnItem{};
    item->id = id;
    item->value.set_uint64(value);
    *out = {1, item};
    return 0;
}

class Double final : public Rvn::IRvnProfiler {
public:
    Double() { ++g_live; }
    std::uint32_t AddRef() override { return ++refs_; }
    std::uint32_t Release() override {
        // The new count is kept in a local because refs_ is gone once the object deletes itself.
        const std::uint32_t left = --refs_;
        if (left == 0) {
            --g_live;
            delete this;
        }
        return left;
    }
    std::uint32_t Reserved3() override { return 1; }
    void SetIOManager(Ztk::Client::ZtkIOManager*) override {}
    std::uint32_t GetFileFeatureList(Rvn::RvnProfilerFeatureArray* a) override { return Serve(a, kFile, 2); }
    std::uint32_t GetProcessFeatureList(Rvn::RvnProfilerFeatureArray* a) override { return Serve(a, kProcess, 1); }
    std::uint32_t GetStaticFileFeatures(Rvn::IRvnFileStream*, std::uint32_t, CPEFile*,
                                        Rvn::RvnProfilerItemList* out) override {
        // The answer is fixed and the other arguments are ignored, so callers may pass a null
        // stream and a null CPEFile.
        return One(RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE, 7, out);
    }
    std::uint32_t GetProcessFeatures(Rvn::IRvnFileStream*, std::uint32_t, std::uint32_t, CPEFile*,
                                     Rvn::RvnProfilerItemList* out) override {
        return One(RVN_ITEM_ID_PROFILE_FEATURE_PROCESS_MASK, 1, out);
    }
    std::uint32_t GetWindowsAppFeature(Rvn::IRvnFileStream*, std::uint32_t, std::uint32_t, CPEFile*,
                                       Rvn::RvnProfilerItemList* out) override {
        return One(RVN_ITEM_ID_PROFILE_FEATURE_WINDOWS_APP, 1, out);
    }
    std::uint32_t Reserved10() override { return 1; }
    std::uint32_t GetFileEnvironmentFeatures(Rvn::IRvnFileStream*, std::uint32_t, std::uint32_t, CPEFile*,
                                             Rvn::RvnProfilerItemList* out) override {
        return One(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK, 0, out);
    }

private:
    std::atomic<std::uint32_t> refs_{1};
};

}  // namespace

// The mode is read at creation only to refuse with null. An allocation failure also gives null
// instead of an exception, as callers expect of the creator.
extern "C" __attribute__((visibility("default"))) Rvn::IRvnProfiler* CreateIRvnProfiler(std::uint32_t) {
    if (g_mode == 1) return nullptr;
    return new (std::nothrow) Double();
}
// The mode is shared by the whole library, so profilers that already exist follow a change from
// their next call on.
extern "C" __attribute__((visibility("default"))) void RvnProfilerDoubleSet(int mode) { g_mode = mode; }
extern "C" __attribute__((visibility("default"))) int RvnProfilerDoubleLive() { return g_live; }
