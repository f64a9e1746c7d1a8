// Channel-block packing and plane transposes against their index formulas, bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compute/LayoutKernels.hpp"

using namespace MNN::compute;

namespace {

// Distinct values; 0xFFFFFFFF marks memory a kernel must not touch.
std::vector<uint32_t> numbered(size_t n) {
    std::vector<uint32_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = 0x7F800001u + (uint32_t)i * 7919u; // NaN payloads among them
    return v;
}
constexpr uint32_t kUntouched = 0xFFFFFFFFu;

// Counts around the four-position groups, every lane count, plain strides with gaps.
TEST(LayoutKernels, PackAndUnpackMatchIndexFormulas) {
    for (size_t count : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(5), size_t(8), size_t(17)})
        for (int lanes = 1; lanes <= 4; ++lanes) {
            SCOPED_TRACE("count " + std::to_string(count) + " lanes " + std::to_string(lanes));
            // Rows (NCHW side): lane k of position a at k * rowStride + a.
            const size_t rowStride = count + 3;
            const auto rows = numbered(4 * rowStride);
            std::vector<uint32_t> packed(4 * count + 1, kUntouched);
            packRows(rows.data(), rowStride, lanes, packed.data(), count);
            for (size_t a = 0; a < count; ++a)
                for (int k = 0; k < 4; ++k)
                    ASSERT_EQ(packed[4 * a + k], k < lanes ? rows[k * rowStride + a] : 0u) << a << " " << k;
            EXPECT_EQ(packed[4 * count], kUntouched);
            std::vector<uint32_t> back(4 * rowStride, kUntouched);
            unpackRows(packed.data(), back.data(), rowStride, lanes, count);
            for (size_t k = 0; k < 4; ++k)
                for (size_t a = 0; a < rowStride; ++a)
                    ASSERT_EQ(back[k * rowStride + a],
                              (int)k < lanes && a < count ? rows[k * rowStride + a] : kUntouched);

            // Pixels (NHWC side): lane k of position a at a * pixelStride + k, back to back or apart.
            for (size_t pixelStride : {size_t(lanes), size_t(lanes + 2)}) {
                const auto pixels = numbered(count * pixelStride);
                std::fill(packed.begin(), packed.end(), kUntouched);
                packPixels(pixels.data(), pixelStride, lanes, packed.data(), count);
                for (size_t a = 0; a < count; ++a)
                    for (int k = 0; k < 4; ++k)
                        ASSERT_EQ(packed[4 * a + k], k < lanes ? pixels[a * pixelStride + k] : 0u) << a << " " << k;
                EXPECT_EQ(packed[4 * count], kUntouched);
                std::vector<uint32_t> backPixels(count * pixelStride, kUntouched);
                unpackPixels(packed.data(), backPixels.data(), pixelStride, lanes, count);
                for (size_t i = 0; i < backPixels.size(); ++i)
                    ASSERT_EQ(backPixels[i], (int)(i % pixelStride) < lanes ? pixels[i] : kUntouched) << i;
            }
        }
}

TEST(LayoutKernels, TransposePlaneMatchesIndexFormula) {
    for (size_t rows : {size_t(1), size_t(3), size_t(4), size_t(7), size_t(9), size_t(13)})
        for (size_t cols : {size_t(1), size_t(2), size_t(4), size_t(6), size_t(8), size_t(11)}) {
            SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
            const size_t srcStride = cols + 2, dstStride = rows + 1;
            const auto src = numbered(rows * srcStride);
            std::vector<uint32_t> dst(cols * dstStride, kUntouched);
            transposePlane(src.data(), srcStride, dst.data(), dstStride, rows, cols);
            for (size_t c = 0; c < cols; ++c)
                for (size_t r = 0; r < dstStride; ++r)
                    ASSERT_EQ(dst[c * dstStride + r], r < rows ? src[r * srcStride + c] : kUntouched) << c << " " << r;
        }
}

} // namespace
