// Number arguments of the command-line tools: the whole word must be the number.
#pragma once

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

namespace toolargs {

inline bool parseInt(const std::string &word, int &out) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(word.c_str(), &end, 10);
    if (errno != 0 || end == word.c_str() || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

// Finite numbers only.
inline bool parseFloat(const std::string &word, float &out) {
    char *end = nullptr;
    errno = 0;
    const float v = std::strtof(word.c_str(), &end);
    if (errno != 0 || end == word.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    out = v;
    return true;
}

}  // namespace toolargs
