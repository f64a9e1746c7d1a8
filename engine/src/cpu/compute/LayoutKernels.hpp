#pragma once
// Moving 32-bit values between plain layouts and NC4HW4 channel blocks, and plane transposes, four
// by four in registers. Values are copied bit for bit.
#include <cstddef>
#include <cstdint>

namespace MNN {
namespace compute {

// One channel block from NCHW rows: packed[4a + k] = plain[k * rowStride + a] for k < lanes, 0 for
// k >= lanes, positions a in [0, count); 1 <= lanes <= 4.
void packRows(const uint32_t* plain, size_t rowStride, int lanes, uint32_t* packed, size_t count);
// The inverse: plain[k * rowStride + a] = packed[4a + k] for k < lanes.
void unpackRows(const uint32_t* packed, uint32_t* plain, size_t rowStride, int lanes, size_t count);
// One channel block from NHWC pixels: packed[4a + k] = plain[a * pixelStride + k] (0 for k >= lanes).
void packPixels(const uint32_t* plain, size_t pixelStride, int lanes, uint32_t* packed, size_t count);
// The inverse: plain[a * pixelStride + k] = packed[4a + k] for k < lanes.
void unpackPixels(const uint32_t* packed, uint32_t* plain, size_t pixelStride, int lanes, size_t count);
// dst[c * dstStride + r] = src[r * srcStride + c] for r < rows, c < cols.
void transposePlane(const uint32_t* src, size_t srcStride, uint32_t* dst, size_t dstStride, size_t rows, size_t cols);

} // namespace compute
} // namespace MNN
