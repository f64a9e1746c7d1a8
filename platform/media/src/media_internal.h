// Object layouts shared by the media layer's sources.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "multimedia/player_framework/native_avcodec_base.h"

struct OH_AVMemory {
    explicit OH_AVMemory(size_t size, bool owned) : data(size), codecOwned(owned) {}
    std::vector<uint8_t> data;
    // Blocks of a codec or muxer are freed by their owner, never by OH_AVMemory_Destroy.
    bool codecOwned;
};

struct OH_AVFormat {
    enum class Type { Int, Long, Float, Double, String, Buffer };
    struct Value {
        Type type = Type::Int;
        int32_t i = 0;
        int64_t l = 0;
        float f = 0.0f;
        double d = 0.0;
        std::string s;
        std::vector<uint8_t> buf;
    };
    std::map<std::string, Value> values;
    std::string dump;
};

namespace media_internal {

// Log domain and helpers of the media layer.
constexpr unsigned int kLogDomain = 0xD002B00;

} // namespace media_internal
