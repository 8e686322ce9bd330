// The value-or-error record of the service's helper functions: an error code with its
// category, then the value. Success is code 0 of the standard system category; a
// failure carries its code and a default-made value.
#pragma once

#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

namespace halvo {

template <class T>
struct result {
    std::error_code code;
    T value{};

    bool ok() const noexcept { return !code; }
    explicit operator bool() const noexcept { return ok(); }
};

template <class T>
result<T> make_success_result(T value) {
    return result<T>{std::error_code(0, std::system_category()), std::move(value)};
}

template <class T>
result<T> make_error_result(std::error_code code) {
    return result<T>{code, T{}};
}

// A digest or other byte string.
using bytes_result = result<std::vector<std::uint8_t>>;

}  // namespace halvo
