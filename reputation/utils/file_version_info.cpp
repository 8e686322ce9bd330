/*
 * Loads a version resource from a file, or adopts a block the caller holds, and answers string
 * queries under one translation picked at construction. The constructors report failure through a
 * Win32 code in status_, so a caller checks status() before it queries. The chosen translation
 * points into the block and is valid only as long as the block is. The two free functions at the
 * end build an object on the heap, check its status and end it with Release when it failed.
 */
#include "reputation/utils/file_version_info.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "host/resources/resources.h"
#include "host/text/format.h"
#include "host/win/errors.h"

namespace Rvn {

FileVersionInfoImpl::FileVersionInfoImpl(const std::u16string& path) : owns_(true) {
    DWORD handle = 0;
    size_ = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size_ == 0) {
        status_ = GetLastError();
        return;
    }
    block_ = new (std::nothrow) std::uint8_t[size_];
    if (!block_) {
        status_ = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    if (!GetFileVersionInfoW(path.c_str(), handle, size_, block_))
        status_ = GetLastError();
    else
        choose_translation();
    // Catches a failed read as well as a failed choose_translation, since both report through
    // status_. The null pointer keeps the destructor from freeing the block twice.
    if (status_ != 0) {
        delete[] block_;
        block_ = nullptr;
    }
}

// owns_ stays false here, so the destructor leaves the block to the caller. The block must be
// writable, because part of it is cleared below.
FileVersionInfoImpl::FileVersionInfoImpl(void* block, std::uint32_t size)
    : size_(size), block_(static_cast<std::uint8_t*>(block)) {
    if (size < 2 || !block) {
        status_ = ERROR_INVALID_PARAMETER;
        return;
    }
    std::uint16_t length;
    std::memcpy(&length, block_, 2);
    // With a leading length of 100 the block needs 204 bytes, and bytes 100 to 203 are cleared
    // below.
    if (size < 2u * length + 4) {
        status_ = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    std::memset(block_ + length, 0, length + 4u);
    choose_translation();
}

FileVersionInfoImpl::~FileVersionInfoImpl() {
    if (owns_) delete[] block_;
}

void FileVersionInfoImpl::Release() { delete this; }

void FileVersionInfoImpl::choose_translation() {
    void* value = nullptr;
    UINT length = 0;
    // An entry is 4 bytes, so any other multiple is malformed. A length of 0 passes this test and
    // is reported below as not found.
    if (!VerQueryValueA(block_, "\\VarFileInfo\\Translation", &value, &length) || length % 4 != 0) {
        status_ = ERROR_INVALID_DATA;
        return;
    }
    if (length < 4) {
        status_ = ERROR_FILE_NOT_FOUND;
        return;
    }
    const auto* entries = static_cast<const Translation*>(value);
    const std::size_t count = length / 4;
    // Language 0 wins over 0x0409 wherever they stand in the table; with neither present the first
    // entry is taken.
    for (std::uint16_t wanted : {std::uint16_t(0), std::uint16_t(0x0409)})
        for (std::size_t i = 0; i < count && !translation_; ++i)
            if (entries[i].language == wanted) translation_ = &entries[i];
    if (!translation_) translation_ = &entries[0];
}

bool FileVersionInfoImpl::GetString(std::u16string& out, const std::u16string& name) {
    if (!translation_ || !block_) return false;
    char16_t path[255];
    // Language 0x0409 with code page 0x04b0 and the name FileVersion gives
    // "\StringFileInfo\040904b0\FileVersion".
    int n = host::text::snformat(path, u"\\StringFileInfo\\%04x%04x\\%s", translation_->language,
                                 translation_->code_page, name.c_str());
    if (n <= 0) return false;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block_, path, &value, &length)) return false;
    // The value must lie inside the block.
    const auto* p = static_cast<const std::uint8_t*>(value);
    if (p < block_) return false;
    const std::uint64_t offset = static_cast<std::uint64_t>(p - block_);
    // length counts UTF-16 units, hence the doubling, done in 64 bits so that it cannot wrap. In a
    // block of 200 bytes, offset 180 with length 11 would end at 202 and is refused.
    if (offset >= size_ || offset + 2ull * length > size_) return false;
    std::u16string text(length, u'\0');
    std::memcpy(text.data(), p, 2ull * length);
    // Going through c_str() ends the text at its first zero, so a terminator counted in length
    // does not reach the caller.
    out.assign(text.c_str());
    return true;
}

bool GetFileVersionNumbers(const std::u16string& path, std::uint16_t& major, std::uint16_t& minor,
                           std::uint16_t& build, std::uint16_t& revision) {
    // The destructor is private, so the object has to live on the heap and end through Release.
    auto* info = new FileVersionInfoImpl(path);
    bool ok = false;
    try {
        if (info->status() == 0) {
            void* value = nullptr;
            UINT length = 0;
            if (!VerQueryValueW(info->GetBlock(), u"\\", &value, &length))
                throw std::runtime_error("Failed to query raw version data");
            if (length != sizeof(VS_FIXEDFILEINFO)) throw std::runtime_error("Failed to get file info, unexpected size");
            VS_FIXEDFILEINFO fixed;
            std::memcpy(&fixed, value, sizeof fixed);
            // The high word comes first: 0x000A0001 gives major 10 and minor 1. The four outputs
            // are written only on success.
            major = std::uint16_t(fixed.dwFileVersionMS >> 16);
            minor = std::uint16_t(fixed.dwFileVersionMS);
            build = std::uint16_t(fixed.dwFileVersionLS >> 16);
            revision = std::uint16_t(fixed.dwFileVersionLS);
            ok = true;
        }
    } catch (const std::runtime_error&) {
        ok = false;
    }
    info->Release();
    return ok;
}

}  // namespace Rvn

std::uint32_t NewFileVersionInfo(const char16_t* path, Rvn::FileVersionInfo** out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    // A null path is treated as an empty one. On failure *out is not written.
    auto* info = new (std::nothrow) Rvn::FileVersionInfoImpl(path ? std::u16string(path) : std::u16string());
    if (!info) return ERROR_NOT_ENOUGH_MEMORY;
    const std::uint32_t status = info->status();
    if (status != 0) {
        info->Release();
        return status;
    }
    *out = info;
    return 0;
}
