/*
 * Plans and performs padding of a row-major tensor of 4-byte elements. plan() must succeed before
 * run() is used. plan() checks the borders, folds the trailing unpadded axes into one run of mRun
 * elements, drops leading one-element axes, and derives strides. run() then writes output items of
 * the first kept axis. It does this through axis(), which recurses one axis at a time: it fills or
 * mirrors the borders and copies the inside.
 */
#include "PadRuns.hpp"

#include <algorithm>
#include <cstring>

namespace MNN {
namespace compute {

bool PadRuns::plan(const std::vector<int>& dims, const std::vector<int>& before, const std::vector<int>& after,
                   PadMode mode) {
    mMode = mode;
    mAxes.clear();
    // Reset first, so a failed plan leaves no axes from an earlier plan.
    mRun = 1;
    mOutSize = 1;
    if (before.size() != dims.size() || after.size() != dims.size()) return false;
    // Trailing axes without borders: one run.
    size_t rank = dims.size();
    while (rank > 0 && before[rank - 1] == 0 && after[rank - 1] == 0) {
        if (dims[rank - 1] < 0) return false;
        mRun *= (size_t)dims[rank - 1];
        --rank;
    }
    mOutSize = mRun;
    for (size_t i = 0; i < rank; ++i) {
        Axis a;
        a.in = dims[i];
        a.before = before[i];
        a.out = (long)dims[i] + before[i] + after[i];
        if (a.in < 0 || a.out < 0) return false;
        if (mode != PadMode::Constant) {
            // Reflect skips the edge element, so it needs before <= in - 1. For example, with in =
            // 4 and before = 3, source -3 mirrors to 3.
            const long limit = mode == PadMode::Reflect ? a.in - 1 : a.in;
            if (before[i] > limit || after[i] > limit) return false;
        }
        // Leading axes of one element without borders add nothing.
        if (mAxes.empty() && a.in == 1 && a.out == 1) continue;
        mAxes.push_back(a);
        mOutSize *= (size_t)a.out;
    }
    size_t inStride = 1, outStride = 1;
    // Walks from the last axis back, so each axis's stride is the product of the extents after it.
    for (size_t i = mAxes.size(); i-- > 0;) {
        mAxes[i].inStride = inStride;
        mAxes[i].outStride = outStride;
        inStride *= (size_t)mAxes[i].in;
        outStride *= (size_t)mAxes[i].out;
    }
    return true;
}

long PadRuns::mirror(long s, long len) const {
    // Example with len = 4: Reflect maps -1 to 1 and 4 to 2, while Symmetric maps -1 to 0 and 4 to
    // 3.
    if (mMode == PadMode::Reflect) return s < 0 ? -s : 2 * (len - 1) - s;
    return s < 0 ? -s - 1 : 2 * len - 1 - s;
}

void PadRuns::axis(size_t a, const uint32_t* in, uint32_t* out, uint32_t fill, long first, long last) const {
    const Axis& x = mAxes[a];
    const bool inner = a + 1 == mAxes.size();
    // Elements per index.
    const size_t inUnit = inner ? mRun : x.inStride * mRun, outUnit = inner ? mRun : x.outStride * mRun;
    // Output indices [lo, hi) read input index i - before.
    const long lo = std::min(std::max(x.before, first), last);
    const long hi = std::max(std::min(x.before + x.in, last), lo);
    auto copy = [&](long i, long s, long count) {
        if (inner) {
            std::memcpy(out + i * outUnit, in + s * inUnit, (size_t)count * outUnit * sizeof(uint32_t));
        } else {
            for (long k = 0; k < count; ++k)
                axis(a + 1, in + (s + k) * inUnit, out + (i + k) * outUnit, fill, 0, mAxes[a + 1].out);
        }
    };
    auto border = [&](long from, long to) {
        if (from >= to) return;
        if (mMode == PadMode::Constant) {
            std::fill(out + from * outUnit, out + to * outUnit, fill);
            return;
        }
        // Mirrored borders copy each index's whole sub-block, recursing into inner axes.
        for (long i = from; i < to; ++i) copy(i, mirror(i - x.before, x.in), 1);
    };
    border(first, lo);
    if (hi > lo) copy(lo, lo - x.before, hi - lo);
    border(hi, last);
}

void PadRuns::run(const uint32_t* in, uint32_t* out, uint32_t fill, size_t first, size_t last) const {
    if (first >= last) return;
    // With no axes left, the tensor is a single run, and items() is 1.
    if (mAxes.empty()) {
        std::memcpy(out, in, mRun * sizeof(uint32_t));
        return;
    }
    axis(0, in, out, fill, (long)first, (long)last);
}

} // namespace compute
} // namespace MNN
