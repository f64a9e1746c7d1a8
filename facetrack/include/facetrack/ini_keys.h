// Keys an INI configuration section may set, in the order they are applied.
#pragma once

#include <cstddef>

namespace qmFaceDetTrack {

const char* const* IniKeys(size_t& count);

} // namespace qmFaceDetTrack
