// Number text with the point, whatever locale the process or the thread has set: the C locale's
// rules of strtod, strtof and printf on every call.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace platform_numtext {

// strtod and strtof as in the C locale: the same text is taken (leading white space, a sign,
// decimal and hexadecimal forms, inf and nan), *end (when end is not null) points after the last
// character used or at text when none is, and errno becomes ERANGE when the value is out of range.
double ParseDouble(const char* text, char** end);
float ParseFloat(const char* text, char** end);

// snprintf, a std::string from printf's format, and fprintf, each in the C locale.
int FormatTo(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
int PrintTo(std::FILE* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// std::to_string(double) ("%f") in the C locale.
std::string ToString(double value);

} // namespace platform_numtext
