// Pooling against naive loops: Caffe ceil rounding with clipped average windows, explicit pads lists,
// TF SAME/VALID, global.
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
    std::vector<int> pads = {};     // explicit top, left, bottom, right: averages count only cells inside
    std::vector<float> values = {}; // input (random when empty)
    std::vector<float> want = {};   // exact output, when given
};

class PoolingTest : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PoolingTest, MatchesReference) {
    const PoolCase& c = GetParam();
    refops::Rng rng(77 + c.c);
    const auto input = c.values.empty() ? rng.vec((size_t)c.n * c.c * c.ih * c.iw) : c.values;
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
    pool->pads = c.pads;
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
    if (c.padType == PoolPadType_CAFFE && c.pads.size() == 4) {
        p.padTop = c.pads[0];
        p.padLeft = c.pads[1];
        p.padBottom = c.pads[2];
        p.padRight = c.pads[3];
        p.caffeCount = false;
    } else if (c.padType == PoolPadType_CAFFE) {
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
    const auto got = floats(r.outputs[0].get());
    EXPECT_LT(refops::relDiff(got, expect), 1e-5);
    if (!c.want.empty()) {
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << "output " << i;
    }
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
        PoolCase{"max2x2_stride_2x1", true, false, 1, 5, 9, 8, 2, 2, 1, 2, 0, 0, PoolPadType_CAFFE, false, 8, 4, 1},
        // clang-format off
        // A pads list (as ONNX files carry) averages over the cells inside the input.
        PoolCase{"ave_pads_list_3x3", false, false, 1, 1, 3, 3, 3, 3, 1, 1, 0, 0, PoolPadType_CAFFE,
                 false, 3, 3, 1, {1, 1, 1, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {3, 3.5f, 4, 4.5f, 5, 5.5f, 6, 6.5f, 7}},
        // Ceil mode: a window taller than the input is clipped to it, (1 - 2 + 1) / 2 + 1 = 1 row.
        PoolCase{"max_ceil_window_over_input", true, false, 1, 1, 1, 5, 2, 2, 2, 2, 0, 0, PoolPadType_CAFFE,
                 true, 1, 3, 1, {}, {1, 5, 2, 4, 3}, {5, 4, 3}},
        PoolCase{"max2x2_ceil_window_over_input", true, false, 2, 9, 1, 12, 2, 2, 2, 2, 0, 0, PoolPadType_CAFFE,
                 true, 1, 6, 4},
        PoolCase{"max2x2_ceil_window_over_width", true, false, 1, 5, 7, 1, 2, 2, 2, 2, 0, 0, PoolPadType_CAFFE,
                 true, 4, 1, 1},
        // Pads list with ceil windows past the end: rows [7, 10) of 9, columns [8, 11) of 10 and its pad.
        PoolCase{"ave_pads_list_ceil", false, false, 1, 6, 9, 10, 3, 3, 2, 2, 0, 0, PoolPadType_CAFFE,
                 true, 5, 5, 1, {1, 0, 0, 1}},
        PoolCase{"ave_pads_list_ceil_threads", false, false, 2, 10, 25, 23, 3, 3, 2, 2, 0, 0, PoolPadType_CAFFE,
                 true, 13, 12, 4, {1, 0, 0, 1}},
        // A window over the whole input height and past it on both ends: (1 + 1 - 3 + 1) / 2 + 1 = 1.
        PoolCase{"ave_pads_list_window_over_input", false, false, 1, 12, 1, 6, 3, 3, 2, 2, 0, 0, PoolPadType_CAFFE,
                 true, 1, 4, 4, {1, 1, 0, 1}},
        PoolCase{"max_pads_list_window_over_input", true, false, 1, 7, 2, 7, 4, 3, 2, 2, 0, 0, PoolPadType_CAFFE,
                 true, 1, 4, 1, {1, 1, 0, 1}},
        // padY only (Caffe files): the window over the input counts its pads, clipped to [-1, 2).
        PoolCase{"ave_caffe_window_over_input", false, false, 1, 5, 1, 8, 4, 2, 2, 2, 1, 0, PoolPadType_CAFFE,
                 true, 1, 4, 4}),
    // clang-format on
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

// Caffe-type windows larger than the padded input: refused in floor mode; in ceil mode the
// rounding (span + stride - 1) / stride gives no output at stride 1, one at stride 2.
TEST(PoolingShape, WindowLargerThanPaddedInput) {
    struct Case {
        bool ceil;
        int stride, padBegin;
        int oh; // 0: refused
    };
    for (const Case& c :
         {Case{false, 2, 0, 0}, Case{false, 2, 1, 0}, Case{true, 1, 0, 0}, Case{true, 2, 0, 1}, Case{true, 3, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << "ceil " << c.ceil << " stride " << c.stride << " pad " << c.padBegin);
        std::unique_ptr<PoolT> pool(new PoolT);
        pool->type = PoolType_MAXPOOL;
        pool->kernelY = 4;
        pool->kernelX = 1;
        pool->strideY = c.stride;
        pool->strideX = 1;
        pool->ceilModel = c.ceil;
        pool->pads = {c.padBegin, 0, 0, 0};
        auto op = makeOp(OpType_Pooling, OpParameter_Pool, pool.release());
        auto host = hostFloat({1, 1, 2, 3}, {1, 7, 3, 4, 2, 6});
        auto r = test::runOp(op, {host.get()});
        EXPECT_EQ(r.shapeOk, c.oh > 0);
        if (c.oh > 0) {
            ASSERT_EQ(r.code, NO_ERROR);
            EXPECT_EQ(floats(r.outputs[0].get()), (std::vector<float>{4, 7, 6}));
        }
    }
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
