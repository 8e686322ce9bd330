// Small helpers the attribute providers share: an answer block that is released unless
// handed out, typed items named by their ids, and their trace category.
#pragma once

#include <cstdint>
#include <new>

#include "reputation/engine/values.h"

namespace Rvn {

// The module trace's category of the attribute providers' diagnostics.
inline constexpr unsigned long kProviderTrace = 0x40;

// An item typed from its id's low four bits, without value.
inline void type_item(RvnItem& item, std::uint32_t id) {
    item.id = id;
    item.value.set_type(static_cast<std::uint8_t>(id & 0xF));
}

// A ComplexItemArray block of n items (null when memory is short), released at the end
// of its scope unless `hand_out` gave it to the caller.
class AnswerBlock {
public:
    explicit AnswerBlock(std::uint64_t n) noexcept : n_(n) {
        try {
            items_ = ComplexItemArray::allocate(n);
        } catch (const std::bad_alloc&) {
            items_ = nullptr;
        }
    }
    ~AnswerBlock() { ComplexItemArray::release(items_); }
    AnswerBlock(const AnswerBlock&) = delete;
    AnswerBlock& operator=(const AnswerBlock&) = delete;

    explicit operator bool() const { return items_ != nullptr; }
    RvnItem& operator[](std::uint64_t i) { return items_[i]; }
    RvnItem* get() const { return items_; }
    std::uint64_t size() const { return n_; }
    void hand_out(std::uint32_t* count, RvnItem** items) {
        *count = static_cast<std::uint32_t>(n_);
        *items = items_;
        items_ = nullptr;
    }

private:
    std::uint64_t n_;
    RvnItem* items_ = nullptr;
};

}  // namespace Rvn
