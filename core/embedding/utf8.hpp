#pragma once

#include <cstddef>
#include <string_view>

namespace lumivor::utf8 {

// The length of the well-formed UTF-8 character at text[at] (1 to 4), with its code point in
// `code`; 0 when the bytes there are not one (a stray continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF, or a sequence cut off by the end).
inline std::size_t decode(std::string_view text, std::size_t at, char32_t& code) {
    const std::size_t left = text.size() - at;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (left < 2 || !continuation(1)) {
            return 0;
        }
        code = (char32_t{lead} & 0x1F) << 6 | (byte(1) & 0x3F);
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !continuation(1) || !continuation(2)) {
            return 0;
        }
        code = (char32_t{lead} & 0x0F) << 12 | char32_t{byte(1) & 0x3FU} << 6 | (byte(2) & 0x3F);
        return code >= 0x800 && (code < 0xD800 || code > 0xDFFF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !continuation(1) || !continuation(2) || !continuation(3)) {
            return 0;
        }
        code = (char32_t{lead} & 0x07) << 18 | char32_t{byte(1) & 0x3FU} << 12 |
               char32_t{byte(2) & 0x3FU} << 6 | (byte(3) & 0x3F);
        return code >= 0x10000 && code <= 0x10FFFF ? 4 : 0;
    }
    return 0;
}

// The offset of the first byte of `text` that does not begin a well-formed UTF-8 character,
// or text.size() when the whole text is well formed.
inline std::size_t first_invalid(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        char32_t code = 0;
        const std::size_t length = decode(text, at, code);
        if (length == 0) {
            return at;
        }
        at += length;
    }
    return at;
}

} // namespace lumivor::utf8
