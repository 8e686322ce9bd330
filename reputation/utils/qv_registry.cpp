/*
 * Opens a machine key for reading and fetches single values into a buffer that starts inside the
 * object and moves to the heap for larger data. The throwing query does the work; the other two
 * forms wrap it and turn its exceptions into a status.
 */
#include "reputation/utils/qv_registry.h"

#include <new>

#include "host/win/errors.h"

namespace Rvn {

void CQvRegKey::open_for_read(const std::u16string& sub_key, bool use32BitView) {
    REGSAM access = KEY_READ | (use32BitView ? KEY_WOW64_32KEY : KEY_WOW64_64KEY);
    status_ = RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub_key.c_str(), 0, access, &key_);
    if (status_ != ERROR_SUCCESS) {
        // Keeps the destructor from closing a handle that was never opened.
        key_ = nullptr;
        throw CQvRegKeyException(status_);
    }
}

void CQvRegKey::close() {
    if (key_) RegCloseKey(key_);
    key_ = nullptr;
}

CQvRegValue::~CQvRegValue() {
    if (data_ != inline_) delete[] data_;
}

void CQvRegValue::grow(std::uint64_t bytes) {
    if (bytes <= kInlineSize) {
        if (data_ != inline_) delete[] data_;
        data_ = inline_;
        capacity_ = kInlineSize;
        return;
    }
    // The old bytes are freed, not copied, because query reads the value again after growing.
    if (data_ != inline_) delete[] data_;
    data_ = new (std::nothrow) std::uint8_t[bytes];
    if (!data_) {
        // Points back at the inline array so that the destructor does not free the old block
        // twice.
        data_ = inline_;
        capacity_ = 0;
        throw CQvOutOfMemoryException(49, "QvRegValue", ERROR_NOT_ENOUGH_MEMORY);
    }
    capacity_ = bytes;
}

void CQvRegValue::query(HKEY key, const std::u16string& name) {
    // True on the first query and after a failed allocation, when the capacity is 0 and
    // subtracting 2 below would wrap.
    if (capacity_ < kInlineSize) {
        if (data_ != inline_) delete[] data_;
        data_ = inline_;
        capacity_ = kInlineSize;
    }
    // Two bytes stay free for the terminator.
    DWORD size = static_cast<DWORD>(capacity_ - 2);
    LSTATUS r = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, data_, &size);
    if (r == ERROR_MORE_DATA) {
        // For a 300-byte value the first call offers 126 bytes and reports 300; the buffer becomes
        // 302 and the second call offers 300. If the value has grown again by then, the error is
        // thrown.
        grow(std::uint64_t(size) + 2);
        size = static_cast<DWORD>(capacity_ - 2);
        r = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, data_, &size);
    }
    if (r != ERROR_SUCCESS) {
        status_ = static_cast<std::uint32_t>(r);
        throw CQvRegValueException(r);
    }
    auto* wide = reinterpret_cast<char16_t*>(data_);
    // A value shorter than one wide character has no last character to look at (size 1
    // would index -1); its terminator covers the odd byte, as for any odd size.
    if (size < 2 || wide[size / 2 - 1] != 0) wide[size / 2] = 0;
    size_ = size;
}

}  // namespace Rvn

namespace Rvn {

bool CQvRegValue::query(HKEY key, const std::u16string& name, bool throw_on_error) {
    if (throw_on_error) {
        query(key, name);
        return true;
    }
    try {
        query(key, name);
        return true;
    } catch (const CQvException& e) {
        status_ = static_cast<std::uint32_t>(e.code);
        return false;
    }
}

const char16_t* CQvRegValue::query_or_null(HKEY key, const char16_t* name) {
    try {
        query(key, name ? std::u16string(name) : std::u16string());
        // A successful query leaves the status alone, so an earlier failure is cleared here.
        status_ = ERROR_SUCCESS;
        return text();
    } catch (const CQvException& e) {
        status_ = static_cast<std::uint32_t>(e.code);
        return nullptr;
    }
}

}  // namespace Rvn
