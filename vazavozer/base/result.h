// A value or the error that stands in its place: what the library's look-ups return.
#pragma once

#include <system_error>
#include <utility>
#include <variant>

namespace keelbase::v1 {

template <class T>
class result {
public:
    result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    result(std::error_code error) : v_(std::in_place_index<1>, error) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // The value; a result without one throws its error as a standard system error.
    T& value() & { check(); return std::get<0>(v_); }
    const T& value() const& { check(); return std::get<0>(v_); }
    T&& value() && { check(); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The error; the empty code when a value is held.
    std::error_code error() const noexcept { return has_value() ? std::error_code() : std::get<1>(v_); }

private:
    void check() const {
        if (!has_value()) throw std::system_error(std::get<1>(v_));
    }
    std::variant<T, std::error_code> v_;
};

}  // namespace keelbase::v1
