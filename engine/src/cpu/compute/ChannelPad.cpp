/*
 * Writes each output channel block of an NC4HW4 tensor from the input blocks that hold its
 * channels, shifted by before. One of three paths is chosen per block: a whole-block copy, a
 * constant fill, or a lane-by-lane gather.
 */
#include "ChannelPad.hpp"

#include <cstring>

#include "RoundUp.hpp"
#include "Vec4.hpp"

namespace MNN {
namespace compute {

size_t ChannelPad::items() const {
    return (size_t)batch * divUp(outChannels, 4);
}

void ChannelPad::run(const float* in, float* out, size_t first, size_t last) const {
    const int inBlocks = divUp(inChannels, 4), outBlocks = divUp(outChannels, 4);
    const size_t blockFloats = plane * 4;
    for (size_t item = first; item < last; ++item) {
        // Items run batch-major: item = b * outBlocks + blk.
        const int b = (int)(item / (size_t)outBlocks), blk = (int)(item % (size_t)outBlocks);
        float* dst = out + item * blockFloats;
        // Per lane: the source lane's first value, or null for a constant (the value, or 0 past the
        // last channel).
        const float* src[4];
        float fill[4];
        bool whole = true, constant = true;
        for (int l = 0; l < 4; ++l) {
            const int c = blk * 4 + l, s = c - before;
            src[l] = nullptr;
            fill[l] = c < outChannels ? value : 0.0f;
            if (c < outChannels && s >= 0 && s < inChannels) {
                src[l] = in + ((size_t)b * inBlocks + s / 4) * blockFloats + s % 4;
                constant = false;
            }
            // True only when every lane has a source in one input block at the same lane. E.g.
            // before 4 maps output block 1 whole onto input block 0, so src[0] is that block's
            // start.
            whole = whole && src[l] != nullptr && s % 4 == l;
        }
        if (whole) {
            std::memcpy(dst, src[0], blockFloats * sizeof(float));
        } else if (constant) {
            const Vec4 v = Vec4::load(fill);
            for (size_t p = 0; p < plane; ++p) v.store(dst + p * 4);
        } else {
            for (size_t p = 0; p < plane; ++p)
                for (int l = 0; l < 4; ++l) dst[p * 4 + l] = src[l] != nullptr ? src[l][p * 4] : fill[l];
        }
    }
}

} // namespace compute
} // namespace MNN
