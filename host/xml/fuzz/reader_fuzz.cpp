// The XML reader over any bytes: loaded as UTF-8 and as UTF-16, then walked and searched.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/xml/xml.h"

namespace {
std::size_t walk(const host::xml::Node& n) {
    std::size_t total = n.name().size() + n.own_text().size() + n.attributes().size();
    for (const auto& c : n.children()) total += walk(c);
    return total;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    host::xml::Document doc;
    if (doc.load(bytes)) {
        walk(doc.root());
        (void)doc.root().text();
        (void)doc.select("update-setting/package[@class=\"default\"]/autochk");
        (void)doc.select("*/*[@a='b']");
    }
    // The first line (up to 200 bytes) as a path over the rest.
    std::size_t nl = bytes.find('\n');
    if (nl != std::string_view::npos && nl < 200) {
        host::xml::Document d2;
        if (d2.load(bytes.substr(nl + 1))) (void)d2.select(bytes.substr(0, nl));
    }
    std::u16string wide(size / 2, u'\0');
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    (void)host::xml::parse(std::u16string_view(wide));
    return 0;
}
