// Hex helpers for the codec tests.
#pragma once

#include <string>
#include <vector>

namespace codec_test {

// Reads two hex digits per byte. A trailing odd digit is skipped because the loop needs both
// characters, and std::stoul throws on a pair that starts with no hex digit.
inline std::vector<unsigned char> fromHex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes lower-case hex, high nibble first, so {0xab} gives "ab" to match the expected digest
// strings.
inline std::string toHex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

inline std::string toHex(const std::vector<unsigned char>& v) {
    return toHex(v.data(), v.size());
}

inline std::vector<unsigned char> bytesOf(const std::string& s) {
    return std::vector<unsigned char>(s.begin(), s.end());
}

} // namespace codec_test
