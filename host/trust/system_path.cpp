#include "host/trust/system_path.h"

#include "host/text/utf.h"

namespace host::trust {

std::optional<std::filesystem::path> linux_path_from_system(std::u16string_view system_path) {
    if (system_path.empty()) return std::nullopt;
    if (system_path.find(u'\\') != std::u16string_view::npos) return std::nullopt;
    if (system_path.size() >= 2 && system_path[1] == u':') return std::nullopt;
    return std::filesystem::path(host::text::to_utf8(system_path));
}

std::u16string system_path_from_linux(const std::filesystem::path& path) {
    return host::text::to_utf16(path.native());
}

}  // namespace host::trust
