// Registry readers of the reputation module: a key of HKEY_LOCAL_MACHINE opened for
// reading, and one value of it read into a buffer that grows once. Failures throw the
// CQvException family (qv_exception.h). The registry is host/registry's one store, so
// the view flag selects nothing there; it is passed on as Windows would see it.
#pragma once

#include <cstdint>
#include <string>

#include "host/registry/registry.h"
#include "reputation/utils/qv_exception.h"

namespace Rvn {

class CQvRegKey {
public:
    CQvRegKey() = default;
    ~CQvRegKey() { close(); }
    CQvRegKey(const CQvRegKey&) = delete;
    CQvRegKey& operator=(const CQvRegKey&) = delete;

    // Throws CQvRegKeyException with the open's error; the handle is then null.
    void open_for_read(const std::u16string& sub_key, bool use32BitView);
    void close();
    HKEY handle() const { return key_; }
    std::int32_t status() const { return status_; }

private:
    std::int32_t status_ = 0;
    HKEY key_ = nullptr;
};

class CQvRegValue {
public:
    static constexpr std::uint64_t kInlineSize = 128;

    CQvRegValue() = default;
    ~CQvRegValue();
    CQvRegValue(const CQvRegValue&) = delete;
    CQvRegValue& operator=(const CQvRegValue&) = delete;

    // The value's bytes, followed by a zero wide character (see query). Throws
    // CQvRegValueException or CQvOutOfMemoryException.
    void query(HKEY key, const std::u16string& name);
    // As query; with `throw_on_error` false a failure is only kept in status() and the
    // answer is false, so the caller skips the value.
    bool query(HKEY key, const std::u16string& name, bool throw_on_error);
    // The value as a zero-terminated wide text (null name: the default value), or null on
    // any failure, whose error stays in status(). Never throws.
    const char16_t* query_or_null(HKEY key, const char16_t* name);

    const std::uint8_t* data() const { return data_; }
    const char16_t* text() const { return reinterpret_cast<const char16_t*>(data_); }
    std::uint32_t size() const { return size_; }
    std::uint64_t capacity() const { return capacity_; }
    std::uint32_t status() const { return status_; }
    bool on_heap() const { return data_ != inline_; }

private:
    void grow(std::uint64_t bytes);

    alignas(char16_t) std::uint8_t inline_[kInlineSize] = {};
    std::uint8_t* data_ = inline_;
    std::uint64_t capacity_ = 0;
    std::uint32_t size_ = 0;
    std::uint32_t status_ = 0;
};

}  // namespace Rvn
