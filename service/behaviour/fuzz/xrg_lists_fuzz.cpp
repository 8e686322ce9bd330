// The ransomware guard's list reader on arbitrary text: the first byte picks folders or
// extensions, the rest is UTF-16.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "service/behaviour/xrg_lists.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto kind = (data[0] & 1) ? halvo::xrg::list_kind::folders : halvo::xrg::list_kind::extensions;
    std::u16string text((size - 1) / 2, u'\0');
    std::memcpy(text.data(), data + 1, text.size() * 2);
    halvo::xrg::list_sources sources;
    sources.profile_folders = [] { return std::vector<std::u16string>{u"C:\\Users\\a", u"C:\\Users\\b"}; };
    sources.documents_and_desktops = [] { return std::vector<std::u16string>{u"C:\\Users\\a\\Documents"}; };
    sources.expand = [](std::u16string_view t) { return std::u16string(t); };
    auto list = halvo::xrg::string_to_list(text, kind, sources);
    if (list.size() > halvo::xrg::kMaxListEntries) __builtin_trap();
    return 0;
}
