#pragma once

#include <msgpack.hpp>

#include <cctype>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumivor::testing {

// The bytes written as blank-separated hex pairs: hex("ca 3f 80 00 00").
inline std::string hex(std::string_view pairs) {
    std::string bytes;
    for (std::size_t i = 0; i < pairs.size();) {
        if (pairs[i] == ' ') {
            ++i;
            continue;
        }
        bytes += static_cast<char>(std::stoi(std::string(pairs.substr(i, 2)), nullptr, 16));
        i += 2;
    }
    return bytes;
}

// What msgpack-cxx's msgpack::type_error carries, as failure_of reports it.
inline std::string type_error_text() {
    return std::string("type_error: ") + msgpack::type_error().what();
}

// The type and message of what `action` throws, as "kind: message", so that a single
// comparison checks both; "no exception" when it returns.
template <typename Action>
std::string failure_of(Action&& action) {
    try {
        action();
    } catch (const msgpack::type_error& error) {
        return std::string("type_error: ") + error.what();
    } catch (const msgpack::insufficient_bytes& error) {
        return std::string("insufficient_bytes: ") + error.what();
    } catch (const msgpack::parse_error& error) {
        return std::string("parse_error: ") + error.what();
    } catch (const msgpack::size_overflow& error) {
        return std::string("size_overflow: ") + error.what();
    } catch (const std::out_of_range& error) {
        return std::string("out_of_range: ") + error.what();
    } catch (const std::invalid_argument& error) {
        return std::string("invalid_argument: ") + error.what();
    } catch (const std::overflow_error& error) {
        return std::string("overflow_error: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("other exception: ") + error.what();
    }
    return "no exception";
}

} // namespace lumivor::testing
