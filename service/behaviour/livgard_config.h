// The behaviour engine's configuration: the "vq_error" category of its results, the
// enciphered cloud configuration and its reader, and the options object that builds the
// engine's initialisation record and checks an engine library's version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "host/kestrin/kestrin_abi.h"
#include "service/Utils/result.h"
#include "service/onaccess/livgard.h"

namespace halvo {

const std::error_category& vq_error_category();
inline std::error_code make_vq_error(std::int32_t value) { return {value, vq_error_category()}; }
// A code of the service's own category ("kol_error"): 1001 to 1202, 2000.
std::error_code make_livgard_error(int value);

// The engine version the service is built for.
inline constexpr std::uint32_t kKestrinSdkVersion[4] = {1, 1, 0, 3527};
inline constexpr const char16_t* kKestrinSdkVersionText = u"1.1.0.3527";

// Overwrites a secret text and releases its buffer.
void wipe(std::u16string& text);

namespace detail {
// A bounded copy into a fixed text field with its terminator; false when it does not fit.
template <std::size_t N>
bool copy_text(char16_t (&field)[N], const char16_t* text, std::size_t length) {
    if (length >= N) return false;
    std::memcpy(field, text, length * sizeof(char16_t));
    field[length] = 0;
    return true;
}
// The decrypted cloud configuration; 22 when the setting is empty, 104 when it does not
// decrypt (generic category). The caller wipes the text after use.
result<std::u16string> get_livgard_cloud_configuration(const livgard_settings& settings);
}  // namespace detail

// Reads the document into the record over its defaults; false (logged, without the
// document) when any event is refused.
bool parse_livgard_configuration(const char16_t* text, kestrin_abi::init_parameters& parameters);

class livgard_options {
public:
    virtual ~livgard_options() = default;
    // A full record, or an error with an empty one (zero apart from its size).
    virtual std::error_code get_livgard_initialization_parameters(const livgard_settings& settings,
                                                                   kestrin_abi::init_parameters& out);
    // The library's "ProductVersion" is at least the SDK version: else 1008, or the
    // version reader's error.
    virtual std::error_code verify_compatible_scanner(const std::u16string& path);
};

}  // namespace halvo
