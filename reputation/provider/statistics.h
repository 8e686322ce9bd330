// The statistics list the provider hands out: named 64-bit values, reference counted.
#pragma once

#include <cstdint>

#include "reputation/interfaces/rvn_provider.h"

struct RepStatisticEntry {
    char* name;  // owned by the list
    std::uint64_t value;
};

struct IRvnProviderV1::RepStatisticList {
    virtual std::uint32_t AddRef() = 0;
    // Destroys the list at 0 and answers 0, else the references left.
    virtual std::uint32_t Release() = 0;
    virtual void DeletingDestructor() = 0;

    RepStatisticEntry* entries = nullptr;
    std::uint64_t count = 0;
    std::uint32_t refs = 1;

protected:
    ~RepStatisticList() = default;
};

// The value a destroyed list leaves in its entries pointer.
inline constexpr std::uintptr_t kDestroyedStatistics = 0x8123;
