// JSON text read by jsoncpp with the numbers of the C locale, whatever C++ global locale the host has
// set: jsoncpp reads a number with a point or an exponent through a stream of the global locale.
#pragma once

#include <string>

#include <json/value.h>

namespace platform_numtext {

// The text parsed as jsoncpp's default Json::CharReaderBuilder parses it under the classic C++
// global locale: the same texts taken and refused, the same values of the same types (a real where
// jsoncpp makes one), source offsets and comments. root is set only when the text is taken. The
// global locale is left alone; no exception leaves it.
bool ParseJson(const std::string& text, Json::Value& root) noexcept;

} // namespace platform_numtext
