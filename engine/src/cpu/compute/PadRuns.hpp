#pragma once
// Borders around the axes of a row-major tensor of 4-byte elements, copied in contiguous runs: the
// trailing axes without borders form one run copied whole, constant borders are filled around it,
// mirrored borders (reflect, symmetric) are copied run by run.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace MNN {
namespace compute {

enum class PadMode { Constant, Reflect, Symmetric };

class PadRuns {
public:
    // Input extents and the borders before and after each axis (negative ones cut). False when
    // they do not fit: a negative extent, mirrored borders wider than the axis allows.
    bool plan(const std::vector<int>& dims, const std::vector<int>& before, const std::vector<int>& after,
              PadMode mode);
    // Output elements.
    size_t outputSize() const { return mOutSize; }
    // Work items of run(): the output extent of the first axis left after merging.
    size_t items() const { return mAxes.empty() ? 1 : mAxes[0].out; }
    // Writes items [first, last) of the output; `fill` is the constant border's bit pattern.
    void run(const uint32_t* in, uint32_t* out, uint32_t fill, size_t first, size_t last) const;

private:
    struct Axis {
        long in = 0, out = 0, before = 0;
        // Elements per index (input and output); the last axis counts in runs.
        size_t inStride = 0, outStride = 0;
    };
    // Indices [first, last) of axis a.
    void axis(size_t a, const uint32_t* in, uint32_t* out, uint32_t fill, long first, long last) const;
    long mirror(long s, long len) const;

    std::vector<Axis> mAxes;
    size_t mRun = 1;
    size_t mOutSize = 0;
    PadMode mMode = PadMode::Constant;
};

} // namespace compute
} // namespace MNN
