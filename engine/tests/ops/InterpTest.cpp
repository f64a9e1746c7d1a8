// Interp on 4-D tensors.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

// Interp reference from the published formulas.
std::vector<float> interpRef(const std::vector<float>& x, int planes, int ih, int iw, int oh, int ow, int type,
                             bool align, bool half) {
    // Clamping indices repeats the edge values for any coordinate outside the input.
    auto clampi = [](int v, int lo, int hi) { return std::min(std::max(v, lo), hi); };
    // With align corners, the step is (in - 1) / (out - 1), or 0 when out is 1. Otherwise the step
    // is in / out.
    auto scale = [&](int in, int out) {
        return align ? (out > 1 ? (float)(in - 1) / (out - 1) : 0.0f) : (float)in / out;
    };
    std::vector<float> y((size_t)planes * oh * ow);
    const float sy = scale(ih, oh), sx = scale(iw, ow);
    // A cubic through B at t = 0 and C at t = 1, using A and D as outer neighbours. For example, t
    // = 1 sums to exactly C.
    auto cubicW = [](float A, float B, float C, float D, float t) {
        const float a3 = (B - C) + 0.5f * (B - A) + 0.5f * (D - C);
        const float a2 = C - ((B - A) + (B - C)) - 0.5f * (B + D);
        return ((a3 * t + a2) * t + 0.5f * (C - A)) * t + B;
    };
    for (int p = 0; p < planes; ++p) {
        const float* src = x.data() + (size_t)p * ih * iw;
        auto at = [&](int yy, int xx) { return src[clampi(yy, 0, ih - 1) * iw + clampi(xx, 0, iw - 1)]; };
        for (int dy = 0; dy < oh; ++dy)
            for (int dx = 0; dx < ow; ++dx) {
                float v;
                if (type == 1) {
                    // Nearest takes floor(d * step). For 6 to 4, this gives rows 0, 1, 3, 4.
                    v = at((int)std::floor(dy * sy), (int)std::floor(dx * sx));
                } else if (type == 2) {
                    // Half-pixel centres shift the coordinate by half a step before and after
                    // scaling.
                    const float fy = half ? (dy + 0.5f) * sy - 0.5f : dy * sy;
                    const float fx = half ? (dx + 0.5f) * sx - 0.5f : dx * sx;
                    const int y0 = (int)std::floor(fy), x0 = (int)std::floor(fx);
                    const float ty = fy - y0, tx = fx - x0;
                    const float top = at(y0, x0) * (1 - tx) + at(y0, x0 + 1) * tx;
                    const float bot = at(y0 + 1, x0) * (1 - tx) + at(y0 + 1, x0 + 1) * tx;
                    v = top * (1 - ty) + bot * ty;
                } else {
                    // Cubic ignores align and half. Its coordinate is d / (out - 1) * in - 0.5, so
                    // for 6 to 12 the last row maps to 5.5.
                    const float fy = (oh > 1 ? (float)dy / (oh - 1) : 0.0f) * ih - 0.5f;
                    const float fx = (ow > 1 ? (float)dx / (ow - 1) : 0.0f) * iw - 0.5f;
                    // The integer part truncates toward zero, while the fraction uses floor. For
                    // fy = -0.5, this gives iy = 0 and ty = 0.5.
                    const int iy = (int)fy, ix = (int)fx;
                    const float ty = fy - std::floor(fy), tx = fx - std::floor(fx);
                    float rows[4];
                    // Four rows are interpolated along x, then the results are combined along y.
                    for (int k = 0; k < 4; ++k) {
                        const int yy = iy - 1 + k;
                        rows[k] = cubicW(at(yy, ix - 1), at(yy, ix), at(yy, ix + 1), at(yy, ix + 2), tx);
                    }
                    v = cubicW(rows[0], rows[1], rows[2], rows[3], ty);
                }
                y[((size_t)p * oh + dy) * ow + dx] = v;
            }
    }
    return y;
}

struct InterpCase {
    const char* name;
    int type;
    bool align, half;
    int ih, iw, oh, ow;
    MNN_DATA_FORMAT format;
};

class InterpTest : public ::testing::TestWithParam<InterpCase> {};

// Two batches of five channels give ten planes, and the five channels leave pad lanes when packed.
TEST_P(InterpTest, MatchesFormulas) {
    const auto& c = GetParam();
    const int n = 2, ch = 5;
    refops::Rng rng(21);
    const auto x = rng.vec((size_t)n * ch * c.ih * c.iw);
    auto p = new InterpT;
    p->resizeType = c.type;
    p->alignCorners = c.align;
    p->halfPixelCenters = c.half;
    p->outputHeight = c.oh;
    p->outputWidth = c.ow;
    p->heightScale = 3.0f; // ignored when the output size is given
    p->widthScale = 3.0f;
    auto host = hostFloat({n, ch, c.ih, c.iw}, x);
    auto r = test::runOp(makeOp(OpType_Interp, OpParameter_Interp, p), {host.get()}, {c.format}, 1, 2);
    ASSERT_EQ(r.code, NO_ERROR);
    ASSERT_EQ(r.outputs[0]->shape(), (std::vector<int>{n, ch, c.oh, c.ow}));
    const auto expect = interpRef(x, n * ch, c.ih, c.iw, c.oh, c.ow, c.type, c.align, c.half);
    EXPECT_LT(refops::relDiff(floats(r.outputs[0].get()), expect), 1e-5);
}

// The tall-to-wide cases shrink one axis sharply while stretching the other, on both layouts.
INSTANTIATE_TEST_SUITE_P(Modes, InterpTest,
                         ::testing::Values(InterpCase{"nearest_up", 1, false, false, 6, 8, 12, 16, C4},
                                           InterpCase{"nearest_odd", 1, false, false, 6, 8, 9, 13, NCHW},
                                           InterpCase{"nearest_down", 1, false, false, 6, 8, 4, 5, C4},
                                           InterpCase{"bilinear_align", 2, true, false, 6, 8, 11, 15, C4},
                                           InterpCase{"bilinear_plain", 2, false, false, 5, 11, 12, 16, C4},
                                           InterpCase{"bilinear_half_pixel", 2, false, true, 6, 8, 9, 13, NCHW},
                                           InterpCase{"bilinear_down", 2, false, false, 6, 8, 3, 4, C4},
                                           InterpCase{"cubic_up", 3, false, false, 6, 8, 12, 16, C4},
                                           InterpCase{"cubic_odd", 3, false, false, 5, 11, 9, 13, NCHW},
                                           InterpCase{"cubic_tall_to_wide", 3, false, false, 300, 3, 2, 301, C4},
                                           InterpCase{"bilinear_tall_to_wide", 2, false, true, 257, 2, 3, 200, NCHW}),
                         [](const ::testing::TestParamInfo<InterpCase>& info) { return std::string(info.param.name); });

// Without sizes, the output follows the scales: 4 * 2 = 8 rows and 6 * 0.5 = 3 columns.
TEST(Interp, ScalesGiveTheSizeAndAreaTypeRuns) {
    auto host = hostFloat({1, 1, 4, 6}, ramp(24));
    auto p = new InterpT;
    p->resizeType = 2;
    p->heightScale = 2.0f;
    p->widthScale = 0.5f;
    auto r = test::runOp(makeOp(OpType_Interp, OpParameter_Interp, p), {host.get()});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.outputs[0]->shape(), (std::vector<int>{1, 1, 8, 3}));
    auto a = new InterpT;
    a->resizeType = 4;
    a->outputHeight = 2;
    a->outputWidth = 3;
    // Area on 4-D input only has to run without error; its values are not checked here.
    EXPECT_EQ(test::runOp(makeOp(OpType_Interp, OpParameter_Interp, a), {host.get()}).code, NO_ERROR);
}

} // namespace
