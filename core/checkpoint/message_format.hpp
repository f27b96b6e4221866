#pragma once

#include <charconv>
#include <concepts>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace lumivor {

namespace detail {

inline void append_text(std::string& out, std::string_view text) {
    out += text;
}

template <std::integral Int>
    requires(!std::same_as<Int, bool>)
void append_text(std::string& out, Int value) {
    out += std::to_string(value);
}

// Floating-point values print as the shortest text that reads back to the same value of
// their own precision: 1.5, 0.1, 1e-07, inf, -inf, nan, -nan.
template <std::floating_point Float>
void append_text(std::string& out, Float value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    if (error == std::errc{}) {
        out.append(buffer, end);
    }
}

} // namespace detail

// Fills each "{}" of `pattern`, in order, with the text of the next argument.
template <typename... Args>
std::string format_message(std::string_view pattern, const Args&... args) {
    std::string out;
    out.reserve(pattern.size() + 16 * sizeof...(Args));
    [[maybe_unused]] const auto fill_next = [&](const auto& arg) {
        const auto slot = pattern.find("{}");
        if (slot == std::string_view::npos) {
            return;
        }
        out += pattern.substr(0, slot);
        detail::append_text(out, arg);
        pattern.remove_prefix(slot + 2);
    };
    (fill_next(args), ...);
    out += pattern;
    return out;
}

// Throws std::invalid_argument, for input that breaks a rule, with the pattern filled in.
template <typename... Args>
[[noreturn]] void reject(std::string_view pattern, const Args&... args) {
    throw std::invalid_argument(format_message(pattern, args...));
}

// Throws std::runtime_error, for an operation that could not be carried out, with the pattern
// filled in.
template <typename... Args>
[[noreturn]] void fail(std::string_view pattern, const Args&... args) {
    throw std::runtime_error(format_message(pattern, args...));
}

} // namespace lumivor
