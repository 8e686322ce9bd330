#include "service/results/object_names.h"

namespace halvo {

std::u16string path_extension(std::u16string_view path) {
    // The file name is what follows the last separator (either slash, or a drive's colon).
    const std::size_t cut = path.find_last_of(u"\\/:");
    const std::u16string_view name = cut == std::u16string_view::npos ? path : path.substr(cut + 1);
    if (name == u"." || name == u"..") return {};
    const std::size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos) return {};
    return std::u16string(name.substr(dot));
}

std::u16string object_path_extension(const IFileSensorEvent& event) {
    const char16_t* path = event.GetObjectPath();
    return path ? path_extension(path) : std::u16string{};
}

}  // namespace halvo
