// Frame sizes, pixel formats, lengths and angles into the frame-size check and the NV21 turn and encode.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cardfront/card_front_api.h"
#include "glyphscan_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    // Sides up to 127 (odd and zero included), any format byte, one of eight angles.
    const int width = static_cast<int8_t>(data[0]);
    const int height = static_cast<int8_t>(data[1]);
    const int format = static_cast<int8_t>(data[2]);
    static const int kAngles[] = {0, 90, 180, 270, 45, -90, 360, 271};
    const int angle = kAngles[data[3] & 7];
    const int quality = data[4] % 101;
    const size_t cut = data[5];
    const uint8_t* frame = data + 6;
    size_t length = size - 6;
    length = cut < length ? length - cut : length;

    const uint64_t need = cardfront::FrameBytes(width, height, format);
    if (need != 0 && format == 4 && need <= length) {
        std::vector<unsigned char> out(static_cast<size_t>(need));
        glyphscan::TurnNv21(frame, width, height, angle, out.data());
    }
    std::string why;
    const std::string text = glyphscan::Nv21ToJpegBase64(frame, length, width, height, quality, angle, why);
    if (text.empty() == why.empty()) __builtin_trap();
    return 0;
}
