// Text checks of the command-line tools.
#pragma once

#include <cstddef>
#include <string>

namespace toolargs {

// Bytes of the UTF-8 character at `at` of s (1 to 4), or 0 when none starts there: no overlong
// form, no surrogate, nothing above U+10FFFF, no character cut by the end.
inline size_t Utf8Length(const std::string& s, size_t at) {
    if (at >= s.size()) return 0;
    const unsigned char b0 = static_cast<unsigned char>(s[at]);
    if (b0 < 0x80) return 1;
    size_t more = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        more = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        more = 2;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        more = 3;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (s.size() - at <= more) return 0;
    for (size_t k = 1; k <= more; ++k) {
        const unsigned char b = static_cast<unsigned char>(s[at + k]);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
    }
    return more + 1;
}

// Whether s is UTF-8 text: whole characters, and of the control bytes only tab, line feed and
// carriage return.
inline bool IsUtf8Text(const std::string& s) {
    for (size_t at = 0; at < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[at]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
        const size_t n = Utf8Length(s, at);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

} // namespace toolargs
