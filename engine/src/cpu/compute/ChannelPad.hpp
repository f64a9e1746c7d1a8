#pragma once
// Channels added before and after those of an NC4HW4 tensor, block by block: whole blocks are
// copied when the new channels fill whole blocks, the others take their lanes one by one.
#include <cstddef>

namespace MNN {
namespace compute {

struct ChannelPad {
    int batch = 1;
    int inChannels = 0, outChannels = 0;
    // Channels added before the input's; out channel c holds in channel c - before.
    int before = 0;
    // Pixels of each channel plane.
    size_t plane = 0;
    // Value of the added channels; pad lanes of the last block stay 0.
    float value = 0.0f;

    // Output channel blocks over the batch: the work items of run().
    size_t items() const;
    // Writes output blocks [first, last) of items().
    void run(const float* in, float* out, size_t first, size_t last) const;
};

} // namespace compute
} // namespace MNN
