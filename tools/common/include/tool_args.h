// Number arguments of the command-line tools: the whole word must be the number.
#pragma once

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "platform_numtext/numtext.h"

namespace toolargs {

inline bool parseInt(const std::string& word, int& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(word.c_str(), &end, 10);
    if (errno != 0 || end == word.c_str() || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

// A whole number from low to high.
inline bool parseIntRange(const std::string& word, int low, int high, int& out) {
    int v = 0;
    if (!parseInt(word, v) || v < low || v > high) return false;
    out = v;
    return true;
}

// Finite numbers only.
inline bool parseFloat(const std::string& word, float& out) {
    char* end = nullptr;
    errno = 0;
    const float v = platform_numtext::ParseFloat(word.c_str(), &end);
    if (errno != 0 || end == word.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// A whole number from low to high.
inline bool parseRange(const std::string& word, long long low, long long high, long long& out) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(word.c_str(), &end, 10);
    if (errno != 0 || end == word.c_str() || *end != '\0' || v < low || v > high) return false;
    out = v;
    return true;
}

// A whole number from 0 to the largest 64-bit value; no sign.
inline bool parseUnsigned64(const std::string& word, unsigned long long& out) {
    if (word.empty() || word[0] < '0' || word[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(word.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

// Finite numbers only.
inline bool parseDouble(const std::string& word, double& out) {
    char* end = nullptr;
    errno = 0;
    const double v = platform_numtext::ParseDouble(word.c_str(), &end);
    if (errno != 0 || end == word.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// KEY=VALUE: a key that is not empty and a finite number.
inline bool parseKeyValue(const std::string& word, std::string& key, float& value) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0 || !parseFloat(word.substr(eq + 1), value)) return false;
    key = word.substr(0, eq);
    return true;
}

// A mask in hexadecimal, with or without "0x": 0 to the largest int; no sign.
inline bool parseHex(const std::string& word, int& out) {
    const size_t skip = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X') ? 2 : 0;
    if (word.size() == skip || !std::isxdigit(static_cast<unsigned char>(word[skip]))) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(word.c_str() + skip, &end, 16);
    if (errno != 0 || *end != '\0' || v > static_cast<unsigned long long>(INT_MAX)) return false;
    out = static_cast<int>(v);
    return true;
}

} // namespace toolargs
