// The named-parameter table of the detector object.
// The names in this header are part of the library's interface: do not rename them.
#pragma once

#include <cstddef>
#include <string>

namespace qmFaceDetTrack {

enum class ParamRecord { Action, Liveness };
enum class ParamType { Bool, Int, Float };
// Int fields: truncated toward zero, or (int)(value + 0.5).
enum class ParamRounding { Trunc, Round };

struct ParamSpec {
    const char* key;
    ParamRecord record;
    size_t offset; // of the field in ActionConfig or LivenessConfig
    ParamType type;
    double lowest; // accepted range, inclusive
    double highest;
    ParamRounding rounding;
    bool readable; // GetParam reads it
};

// The entry of a key ("impl_config" has none); null for an unknown key.
const ParamSpec* FindParam(const std::string& key);
// Every stored key, in table order.
const ParamSpec* ParamTable(size_t& count);

} // namespace qmFaceDetTrack
