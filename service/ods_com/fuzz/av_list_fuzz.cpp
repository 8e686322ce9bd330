// The other-vendor list on arbitrary file bytes (UTF-16LE JSON with URL patterns), then
// each parsed pattern tried on a few download addresses.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "service/ods_com/third_party_av.h"

namespace {
struct on_switch final : halvo::controlled_setting_base {
    bool is_enabled() override { return true; }
};

halvo::third_party_av_impl& matcher() {
    static auto* m = [] {
        halvo::third_party_av_config config;
        config.feature = std::make_unique<on_switch>();
        config.alert = [](const std::u16string&, const std::u16string&) {};
        config.telemetry = [] { return static_cast<halvo::ITelemetry*>(nullptr); };
        return new halvo::third_party_av_impl(std::move(config));
    }();
    return *m;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& m = matcher();
    m.parse_list_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const char16_t* url : {u"https://u:p@download.vendor.example/av/setup.exe", u"", u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!"})
        m.match(url, u"C:\\nowhere", -1);
    return 0;
}
