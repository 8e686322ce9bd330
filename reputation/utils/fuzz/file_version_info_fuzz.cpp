// Reads one input as a version block in memory: the translation chosen when the object
// is made, then the string and fixed-information queries callers make.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/resources/resources.h"
#include "reputation/utils/file_version_info.h"

namespace {

void query(std::vector<std::uint8_t>& block) {
    auto* info = new Rvn::FileVersionInfoImpl(block.data(), static_cast<std::uint32_t>(block.size()));
    if (info->status() == 0) {
        std::u16string text;
        for (const char16_t* name : {u"FileVersion", u"FileDescription", u"CompanyName", u""})
            info->GetString(text, name);
        void* value = nullptr;
        UINT length = 0;
        VerQueryValueW(info->GetBlock(), u"\\", &value, &length);
        VerQueryValueA(info->GetBlock(), "\\StringFileInfo\\040904b0\\FileVersion", &value, &length);
    }
    info->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > UINT32_MAX / 4) return 0;
    // As given, then with the scratch space the block asks for behind it.
    std::vector<std::uint8_t> block(data, data + size);
    query(block);
    if (size >= 2) {
        std::uint16_t length = 0;
        std::memcpy(&length, data, 2);
        if (block.size() < 2u * length + 4) {
            block.resize(2u * length + 4);
            query(block);
        }
    }
    return 0;
}
