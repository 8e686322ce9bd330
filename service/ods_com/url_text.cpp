/*
 * Cuts the user name and password out of an address's authority; an address without "//" or "@"
 * there comes back unchanged.
 */
#include "service/ods_com/url_text.h"

namespace halvo::detail {

std::u16string strip_url_credentials(std::u16string_view url) {
    std::size_t start = url.find(u"://");
    if (start != std::u16string_view::npos) start += 3;
    else if (url.substr(0, 2) == u"//") start = 2;
    else return std::u16string(url);
    std::size_t end = url.find_first_of(u"/?#\\", start);
    if (end == std::u16string_view::npos) end = url.size();
    const std::size_t at = url.substr(start, end - start).rfind(u'@');
    if (at == std::u16string_view::npos) return std::u16string(url);
    std::u16string out(url.substr(0, start));
    out.append(url.substr(start + at + 1));
    return out;
}

}  // namespace halvo::detail
