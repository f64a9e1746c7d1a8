// Pooling against naive loops: Caffe ceil rounding with clipped average windows, TF SAME/VALID, global.
#include <gtest/gtest.h>

#include "OpTestUtil.hpp"
#include "cpu/CPUTensorHelpers.hpp"

using namespace MNN;
using namespace optest;

namespace {

struct PoolCase {
    const char* name;
    bool isMax;
    bool global;
    int n, c, ih, iw, kh, kw, sh, sw, padY, padX;
    PoolPadType padType;
    bool ceil;
    int oh, ow; // expected output extents
    int threads;
};

class PoolingTest : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PoolingTest, MatchesReference) {
    const PoolCase& c = GetParam();
    refops::Rng rng(77 + c.c);
    const auto input = rng.vec((size_t)c.n * c.c * c.ih * c.iw);
    std::unique_ptr<PoolT> pool(new PoolT);
    pool->isGlobal = c.global;
    pool->type = c.isMax ? PoolType_MAXPOOL : PoolType_AVEPOOL;
    pool->kernelY = c.kh;
    pool->kernelX = c.kw;
    pool->strideY = c.sh;
    pool->strideX = c.sw;
    pool->padY = c.padY;
    pool->padX = c.padX;
    pool->padType = c.padType;
    pool->ceilModel = c.ceil;
    auto op = makeOp(OpType_Pooling, OpParameter_Pool, pool.release());
    auto host = hostFloat({c.n, c.c, c.ih, c.iw}, input);
    auto r = test::runOp(op, {host.get()}, {}, 1, c.threads);
    ASSERT_EQ(r.code, NO_ERROR);
    ASSERT_EQ(r.outputs[0]->shape(), (std::vector<int>{c.n, c.c, c.oh, c.ow}));

    refops::Pool p;
    p.isMax = c.isMax;
    if (c.global) {
        p.kh = c.ih;
        p.kw = c.iw;
    } else {
        p.kh = c.kh;
        p.kw = c.kw;
        p.sh = c.sh;
        p.sw = c.sw;
    }
    if (c.padType == PoolPadType_CAFFE) {
        p.padTop = p.padBottom = c.padY;
        p.padLeft = p.padRight = c.padX;
        p.caffeCount = true;
    } else if (c.padType == PoolPadType_SAME) {
        const int needH = std::max(0, (c.oh - 1) * c.sh + c.kh - c.ih);
        const int needW = std::max(0, (c.ow - 1) * c.sw + c.kw - c.iw);
        p.padTop = needH / 2;
        p.padBottom = needH - p.padTop;
        p.padLeft = needW / 2;
        p.padRight = needW - p.padLeft;
        p.caffeCount = false;
    }
    const auto expect = refops::pool2d(input, c.n, c.c, c.ih, c.iw, c.oh, c.ow, p);
    EXPECT_LT(refops::relDiff(floats(r.outputs[0].get()), expect), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolingTest,
    ::testing::Values(
        // Caffe rounds up: (11 - 3) / 2 -> 4 + 1 = 5; (10 - 2) / 2 + 1 = 5.
        PoolCase{"max_caffe_ceil", true, false, 1, 5, 11, 10, 3, 2, 2, 2, 0, 0, PoolPadType_CAFFE, true, 5, 5, 1},
        PoolCase{"max_caffe_ceil_odd", true, false, 2, 10, 23, 23, 2, 2, 2, 2, 0, 0, PoolPadType_CAFFE, true, 12, 12,
                 2},
        PoolCase{"max_caffe_floor", true, false, 1, 3, 11, 11, 2, 2, 2, 2, 0, 0, PoolPadType_CAFFE, false, 5, 5, 1},
        PoolCase{"ave_caffe_pad1", false, false, 1, 6, 9, 8, 3, 3, 1, 1, 1, 1, PoolPadType_CAFFE, true, 9, 8, 2},
        // ceil with pad: (7 + 2 - 3) / 2 -> 3 + 1 = 4; the last window starts at 5 < 7 + 1.
        PoolCase{"ave_caffe_pad_stride2", false, false, 1, 7, 7, 7, 3, 3, 2, 2, 1, 1, PoolPadType_CAFFE, true, 4, 4, 1},
        // (5 + 2 - 2) / 2 rounds up to 3, + 1 = 4; window 3 would start at 3 * 2 - 1 = 5, past the
        // input, so Caffe drops it: 3.
        PoolCase{"max_caffe_clip_last", true, false, 1, 4, 5, 5, 2, 2, 2, 2, 1, 1, PoolPadType_CAFFE, true, 3, 3, 1},
        PoolCase{"max_same_s2", true, false, 1, 9, 13, 12, 3, 3, 2, 2, 0, 0, PoolPadType_SAME, false, 7, 6, 4},
        PoolCase{"ave_same_excludes_pad", false, false, 1, 5, 8, 7, 3, 3, 1, 1, 0, 0, PoolPadType_SAME, false, 8, 7, 1},
        PoolCase{"max_valid", true, false, 1, 3, 13, 13, 3, 3, 2, 2, 0, 0, PoolPadType_VALID, true, 6, 6, 1},
        PoolCase{"ave_valid_7x7", false, false, 2, 12, 7, 7, 7, 7, 1, 1, 0, 0, PoolPadType_VALID, true, 1, 1, 2},
        PoolCase{"global_ave", false, true, 2, 7, 5, 6, 1, 1, 1, 1, 0, 0, PoolPadType_CAFFE, true, 1, 1, 1},
        PoolCase{"global_max", true, true, 1, 28, 8, 8, 1, 1, 1, 1, 0, 0, PoolPadType_CAFFE, true, 1, 1, 3},
        // Large enough for every thread to take a slice of the output rows.
        PoolCase{"max_rows_over_threads", true, false, 2, 10, 160, 121, 2, 2, 2, 2, 0, 0, PoolPadType_CAFFE, true, 80,
                 61, 4},
        PoolCase{"ave_rows_over_threads", false, false, 1, 6, 150, 90, 3, 3, 2, 2, 1, 1, PoolPadType_CAFFE, true, 76,
                 46, 3},
        // 2x2 max at stride 2: windows inside the row in steps of two, the clipped ones on every side
        PoolCase{"max2x2_odd_ceil", true, false, 1, 6, 9, 11, 2, 2, 2, 2, 0, 0, PoolPadType_CAFFE, true, 5, 6, 1},
        PoolCase{"max2x2_pad1", true, false, 1, 7, 8, 10, 2, 2, 2, 2, 1, 1, PoolPadType_CAFFE, false, 5, 6, 1},
        PoolCase{"max2x2_same", true, false, 2, 5, 7, 9, 2, 2, 2, 2, 0, 0, PoolPadType_SAME, false, 4, 5, 2},
        PoolCase{"max2x2_tiny", true, false, 1, 3, 2, 2, 2, 2, 2, 2, 0, 0, PoolPadType_CAFFE, false, 1, 1, 1},
        PoolCase{"max2x2_odd_count", true, false, 1, 18, 12, 35, 2, 2, 2, 2, 0, 0, PoolPadType_CAFFE, false, 6, 17, 1},
        PoolCase{"max2x2_stride_2x1", true, false, 1, 5, 9, 8, 2, 2, 1, 2, 0, 0, PoolPadType_CAFFE, false, 8, 4, 1}),
    [](const ::testing::TestParamInfo<PoolCase>& info) { return std::string(info.param.name); });

// Pooling and convolutions read an NHWC input through this packing; pad lanes come out 0 even
// when the scratch held other values.
TEST(PackedInput, NhwcTensorPacksByChannel) {
    const int n = 2, h = 3, w = 4, c = 5;
    std::vector<float> values((size_t)n * h * w * c);
    for (size_t i = 0; i < values.size(); ++i) values[i] = (float)i + 1.0f;
    auto host = hostFloat({n, h, w, c}, values, Tensor::TENSORFLOW);
    std::vector<float> scratch(1000, 7.0f);
    const float* packed = kernels::asC4(host.get(), scratch);
    const size_t area = (size_t)h * w;
    for (int b = 0; b < n; ++b)
        for (int ch = 0; ch < 8; ++ch)
            for (size_t p = 0; p < area; ++p) {
                const float want = ch < c ? values[((size_t)b * area + p) * c + ch] : 0.0f;
                ASSERT_EQ(packed[(size_t)b * 8 * area + kernels::c4Index(ch, p, area)], want)
                    << "batch " << b << " channel " << ch << " position " << p;
            }
}

TEST(PoolingShape, RefusesWindowLargerThanValidInput) {
    std::unique_ptr<PoolT> pool(new PoolT);
    pool->type = PoolType_MAXPOOL;
    pool->kernelX = pool->kernelY = 5;
    pool->strideX = pool->strideY = 1;
    pool->padType = PoolPadType_VALID;
    auto op = makeOp(OpType_Pooling, OpParameter_Pool, pool.release());
    auto host = hostFloat({1, 1, 3, 3}, std::vector<float>(9, 1.0f));
    auto r = test::runOp(op, {host.get()});
    EXPECT_FALSE(r.shapeOk);
}

TEST(PoolingShape, RefusesZeroStride) {
    std::unique_ptr<PoolT> pool(new PoolT);
    pool->kernelX = pool->kernelY = 2;
    pool->strideX = 0;
    pool->strideY = 1;
    auto op = makeOp(OpType_Pooling, OpParameter_Pool, pool.release());
    auto host = hostFloat({1, 1, 4, 4}, std::vector<float>(16, 1.0f));
    EXPECT_FALSE(test::runOp(op, {host.get()}).shapeOk);
}

} // namespace
