// Small text and path helpers of the scan code: full scan paths without a trailing
// backslash (drive roots, share roots and long-path prefixes kept), base64 into UTF-16,
// and an adapter that lets a function fill an owning interface pointer.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "host/win/types.h"

namespace halvo {

DWORD get_full_path_name(std::u16string_view path, std::u16string& out);
HRESULT remove_trailing_backslash(std::u16string& path);
HRESULT long_path_normalize(std::u16string_view path, std::u16string& out);
std::u16string base64_decode_wide(std::span<const std::uint8_t> text);

// out_param(ptr): pass &adapter.slot (or the adapter itself) where a T** is wanted; when
// the adapter goes and the slot is set, ptr takes it and releases what it held.
template <class Owner>
class out_param_t {
public:
    using raw = typename Owner::element_type*;
    explicit out_param_t(Owner& target) : target_(target) {}
    ~out_param_t() {
        if (slot_) target_.reset(slot_);
    }
    out_param_t(const out_param_t&) = delete;
    out_param_t& operator=(const out_param_t&) = delete;
    operator raw*() { return &slot_; }
    operator void**() { return reinterpret_cast<void**>(&slot_); }

private:
    Owner& target_;
    raw slot_ = nullptr;
};
template <class Owner>
out_param_t<Owner> out_param(Owner& target) {
    return out_param_t<Owner>(target);
}

}  // namespace halvo
