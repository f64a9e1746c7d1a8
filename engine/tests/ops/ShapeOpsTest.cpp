// Reshape family, Permute/Transpose, Interp, Shape, StridedSlice, Pack, ArgMax, Padding, Reduction,
// Cast and InnerProduct.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

// Short aliases for the three layouts, where C4 is the packed layout with channels grouped by
// four.
const MNN_DATA_FORMAT C4 = MNN_DATA_FORMAT_NC4HW4;
const MNN_DATA_FORMAT NCHW = MNN_DATA_FORMAT_NCHW;
const MNN_DATA_FORMAT NHWC = MNN_DATA_FORMAT_NHWC;

// Returns 0, 1, ..., n-1 as floats. Such small integers are exact in float, so outputs can be
// compared with EXPECT_EQ.
std::vector<float> iota(size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

// Reshape op built from dims and dimType, the element order used for reshaping.
OpT reshapeOp(std::vector<int> dims, MNN_DATA_FORMAT dimType = NCHW) {
    auto p = new ReshapeT;
    p->dims = std::move(dims);
    p->dimType = dimType;
    return makeOp(OpType_Reshape, OpParameter_Reshape, p);
}

TEST(Reshape, CaffeFullyConnectedPattern) {
    // [2, 5, 3, 2] -> [0, -1, 1, 1] -> [2, 30, 1, 1], element order NCHW, packed in and out.
    auto host = hostFloat({2, 5, 3, 2}, iota(60));
    // 0 keeps the batch of 2, and -1 becomes 60 / 2 = 30. The result stays in C4 and reads back as
    // the same ramp.
    auto r = test::runOp(reshapeOp({0, -1, 1, 1}), {host.get()}, {C4});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.outputs[0]->shape(), (std::vector<int>{2, 30, 1, 1}));
    EXPECT_EQ(r.formats[0], C4);
    EXPECT_EQ(floats(r.outputs[0].get()), iota(60));
    // Reshaping the packed [2, 30, 1, 1] again with [0, -1] drops the trailing ones.
    auto two = test::runOp(reshapeOp({0, -1}), {r.outputs[0].get()}, {C4});
    ASSERT_EQ(two.code, NO_ERROR);
    EXPECT_EQ(two.outputs[0]->shape(), (std::vector<int>{2, 30}));
    EXPECT_EQ(floats(two.outputs[0].get()), iota(60));
}

TEST(Reshape, NhwcOrderOfAPackedTensor) {
    // Packed [1, 2, 2, 2] read in N, H, W, C order: channel varies fastest.
    std::vector<float> nchw = {0, 1, 2, 3, 10, 11, 12, 13};
    auto host = hostFloat({1, 2, 2, 2}, nchw);
    // Read in NHWC order, the two channels interleave: 0 (c0), then 10 (c1), then 1, 11 and so on.
    auto r = test::runOp(reshapeOp({1, 8}, NHWC), {host.get()}, {C4});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(floats(r.outputs[0].get()), (std::vector<float>{0, 10, 1, 11, 2, 12, 3, 13}));
}

TEST(Reshape, ShapeFromSecondInput) {
    auto host = hostFloat({1, 1, 1, 6}, iota(6));
    auto shape = hostInt({2}, {3, -1});
    // Empty dims take the shape from the int input, so {3, -1} over 6 elements gives [3, 2]. The
    // format is that of the data input, NHWC.
    auto r = test::runOp(reshapeOp({}), {host.get(), shape.get()}, {NHWC, NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.outputs[0]->shape(), (std::vector<int>{3, 2}));
    EXPECT_EQ(r.formats[0], NHWC);
}

TEST(Reshape, RefusesBadDims) {
    auto host = hostFloat({1, 2, 3, 4}, iota(24));
    // All four fail for 24 elements: 24 is not divisible by 5, two entries are unknown, five
    // zero-copies exceed a rank-4 input, and the product 120 differs from 24.
    EXPECT_FALSE(test::runOp(reshapeOp({5, -1}), {host.get()}, {NCHW}).shapeOk);
    EXPECT_FALSE(test::runOp(reshapeOp({-1, -1}), {host.get()}, {NCHW}).shapeOk);
    EXPECT_FALSE(test::runOp(reshapeOp({0, 0, 0, 0, 0}), {host.get()}, {NCHW}).shapeOk);
    EXPECT_FALSE(test::runOp(reshapeOp({2, 3, 4, 5}), {host.get()}, {NCHW}).shapeOk);
}

TEST(ShapeOnly, FlattenSqueezeUnsqueezeExpandDims) {
    auto host = hostFloat({2, 1, 3, 1}, iota(6));
    auto fl = new FlattenT;
    fl->axis = 1;
    fl->endAxis = -1;
    // Flattening [2, 1, 3, 1] from axis 1 to the end gives [2, 3].
    auto f = test::runOp(makeOp(OpType_Flatten, OpParameter_Flatten, fl), {host.get()}, {C4});
    ASSERT_EQ(f.code, NO_ERROR);
    EXPECT_EQ(f.outputs[0]->shape(), (std::vector<int>{2, 3}));
    EXPECT_EQ(floats(f.outputs[0].get()), iota(6));

    auto sq = new SqueezeParamT;
    // Listing no axes removes all size-1 axes.
    auto s = test::runOp(makeOp(OpType_Squeeze, OpParameter_SqueezeParam, sq), {host.get()}, {NHWC});
    ASSERT_EQ(s.code, NO_ERROR);
    EXPECT_EQ(s.outputs[0]->shape(), (std::vector<int>{2, 3}));
    auto sq3 = new SqueezeParamT;
    sq3->squeezeDims = {-1};
    // Only the last axis is removed, which gives [2, 1, 3].
    auto s3 = test::runOp(makeOp(OpType_Squeeze, OpParameter_SqueezeParam, sq3), {host.get()}, {NCHW});
    EXPECT_EQ(s3.outputs[0]->shape(), (std::vector<int>{2, 1, 3}));
    auto sqBad = new SqueezeParamT;
    sqBad->squeezeDims = {2};
    // Axis 2 has extent 3 and cannot be squeezed, so shape computation fails.
    EXPECT_FALSE(test::runOp(makeOp(OpType_Squeeze, OpParameter_SqueezeParam, sqBad), {host.get()}, {NCHW}).shapeOk);

    auto small = hostFloat({2, 3}, iota(6));
    auto un = new SqueezeParamT;
    un->squeezeDims = {0, 3};
    // Insert positions are given in output terms, so 0 and 3 give [1, 2, 3, 1].
    auto u = test::runOp(makeOp(OpType_Unsqueeze, OpParameter_SqueezeParam, un), {small.get()}, {NCHW});
    ASSERT_EQ(u.code, NO_ERROR);
    EXPECT_EQ(u.outputs[0]->shape(), (std::vector<int>{1, 2, 3, 1}));
    auto ex = new ExpandDimsT;
    ex->axis = -1;
    // Axis -1 appends a size-1 axis at the end.
    auto e = test::runOp(makeOp(OpType_ExpandDims, OpParameter_ExpandDims, ex), {small.get()}, {NCHW});
    EXPECT_EQ(e.outputs[0]->shape(), (std::vector<int>{2, 3, 1}));
}

// One Permute case. Output axis i takes input axis perm[i], and format is the layout the input is
// given in.
struct PermCase {
    std::vector<int> shape, perm;
    MNN_DATA_FORMAT format;
};

class PermuteTest : public ::testing::TestWithParam<PermCase> {};

TEST_P(PermuteTest, MatchesIndexMapping) {
    const auto& c = GetParam();
    size_t count = 1;
    // Element count, for example 1*6*4*3 = 72 for the first case.
    for (int d : c.shape) count *= d;
    const auto x = iota(count);
    auto host = hostFloat(c.shape, x);
    auto p = new PermuteT;
    p->dims = c.perm;
    auto r = test::runOp(makeOp(OpType_Permute, OpParameter_Permute, p), {host.get()}, {c.format});
    ASSERT_EQ(r.code, NO_ERROR);
    const int rank = (int)c.shape.size();
    std::vector<int> outShape(rank);
    // For shape {1, 6, 4, 3} and perm {0, 2, 3, 1} this gives {1, 4, 3, 6}.
    for (int i = 0; i < rank; ++i) outShape[i] = c.shape[c.perm[i]];
    ASSERT_EQ(r.outputs[0]->shape(), outShape);
    const auto got = floats(r.outputs[0].get());
    // idx walks the output coordinates in row-major order, so k stays the flat output index.
    std::vector<int> idx(rank, 0);
    for (size_t k = 0; k < count; ++k) {
        // Output index idx maps to input index with in[perm[i]] = idx[i].
        std::vector<int> in(rank);
        for (int i = 0; i < rank; ++i) in[c.perm[i]] = idx[i];
        size_t off = 0;
        // Row-major offset into the input. Since x is iota, x[off] equals off.
        for (int i = 0; i < rank; ++i) off = off * c.shape[i] + in[i];
        ASSERT_EQ(got[k], x[off]) << k;
        // Odometer step: the last coordinate is bumped, and it carries into earlier ones when it
        // reaches its extent.
        for (int i = rank - 1; i >= 0; --i) {
            if (++idx[i] < outShape[i]) break;
            idx[i] = 0;
        }
    }
    // Transpose with the permutation as an input gives the same values.
    auto perm = hostInt({rank}, c.perm);
    // Transpose takes the permutation as a second int input instead of a parameter, and its result
    // must equal Permute's.
    auto t = test::runOp(makeOp(OpType_Transpose), {host.get(), perm.get()}, {c.format, NCHW});
    ASSERT_EQ(t.code, NO_ERROR);
    EXPECT_EQ(floats(t.outputs[0].get()), got);
}

// The cases mix packed and plain inputs of rank 3 and 4. Of the two packed cases, one moves the
// channel axis and the other swaps only the last two axes.
INSTANTIATE_TEST_SUITE_P(Perms, PermuteTest,
                         ::testing::Values(PermCase{{1, 6, 4, 3}, {0, 2, 3, 1}, C4}, PermCase{{2, 3, 4, 5}, {3, 1, 0, 2}, NCHW},
                                           PermCase{{2, 5, 3}, {2, 0, 1}, NCHW}, PermCase{{1, 5, 2, 2}, {0, 1, 3, 2}, C4}),
                         ([](const ::testing::TestParamInfo<PermCase>& info) {
                             // Test names join the shape, "perm" plus the digits of perm (for
                             // example perm0231), and the format.
                             std::string perm;
                             for (int v : info.param.perm) perm += std::to_string(v);
                             return caseName({dimsName(info.param.shape), "perm" + perm, formatName(info.param.format)});
                         }));

// Interp reference from the published formulas.
std::vector<float> interpRef(const std::vector<float>& x, int planes, int ih, int iw, int oh, int ow, int type,
                             bool align, bool half) {
    // Reads outside the plane are clamped to the nearest edge pixel, so borders repeat.
    auto clampi = [](int v, int lo, int hi) { return std::min(std::max(v, lo), hi); };
    // Source step per output step. With align it is (in-1)/(out-1), so 6 -> 11 gives 0.5, and it
    // is 0 when out is 1. Otherwise it is in/out, so 6 -> 9 gives about 0.667.
    auto scale = [&](int in, int out) {
        return align ? (out > 1 ? (float)(in - 1) / (out - 1) : 0.0f) : (float)in / out;
    };
    std::vector<float> y((size_t)planes * oh * ow);
    const float sy = scale(ih, oh), sx = scale(iw, ow);
    // Cubic through the four samples A, B, C, D. It returns B at t = 0 and C at t = 1, and blends
    // all four in between.
    auto cubicW = [](float A, float B, float C, float D, float t) {
        const float a3 = (B - C) + 0.5f * (B - A) + 0.5f * (D - C);
        const float a2 = C - ((B - A) + (B - C)) - 0.5f * (B + D);
        return ((a3 * t + a2) * t + 0.5f * (C - A)) * t + B;
    };
    // planes counts batch times channels, and each plane is ih*iw contiguous floats, as in NCHW.
    for (int p = 0; p < planes; ++p) {
        const float* src = x.data() + (size_t)p * ih * iw;
        auto at = [&](int yy, int xx) { return src[clampi(yy, 0, ih - 1) * iw + clampi(xx, 0, iw - 1)]; };
        for (int dy = 0; dy < oh; ++dy)
            for (int dx = 0; dx < ow; ++dx) {
                float v;
                if (type == 1) {
                    // Nearest takes the floor of the scaled index. For example, sy = 6/9 and dy =
                    // 4 give floor(2.67) = 2.
                    v = at((int)std::floor(dy * sy), (int)std::floor(dx * sx));
                } else if (type == 2) {
                    // Half-pixel centres shift the source coordinate. With dy = 0 and sy = 6/9 it
                    // is -0.167, so y0 = -1 and ty = 0.833, and clamping makes both rows read row
                    // 0.
                    const float fy = half ? (dy + 0.5f) * sy - 0.5f : dy * sy;
                    const float fx = half ? (dx + 0.5f) * sx - 0.5f : dx * sx;
                    const int y0 = (int)std::floor(fy), x0 = (int)std::floor(fx);
                    const float ty = fy - y0, tx = fx - x0;
                    const float top = at(y0, x0) * (1 - tx) + at(y0, x0 + 1) * tx;
                    const float bot = at(y0 + 1, x0) * (1 - tx) + at(y0 + 1, x0 + 1) * tx;
                    v = top * (1 - ty) + bot * ty;
                } else {
                    // The cubic branch maps positions on its own, as dy/(oh-1)*ih - 0.5, without
                    // using sy. For ih = 6, oh = 12 and dy = 11 this gives 5.5.
                    const float fy = (oh > 1 ? (float)dy / (oh - 1) : 0.0f) * ih - 0.5f;
                    const float fx = (ow > 1 ? (float)dx / (ow - 1) : 0.0f) * iw - 0.5f;
                    const int iy = (int)fy, ix = (int)fx;
                    const float ty = fy - std::floor(fy), tx = fx - std::floor(fx);
                    float rows[4];
                    // Rows iy-1..iy+2 are each interpolated along x at tx, then the four row
                    // results are interpolated along y at ty. Edge reads are clamped.
                    for (int k = 0; k < 4; ++k) {
                        const int yy = iy - 1 + k;
                        rows[k] = cubicW(at(yy, ix - 1), at(yy, ix), at(yy, ix + 1), at(yy, ix + 2), tx);
                    }
                    v = cubicW(rows[0], rows[1], rows[2], rows[3], ty);
                }
                // The output is laid out plane by plane, oh*ow values each.
                y[((size_t)p * oh + dy) * ow + dx] = v;
            }
    }
    return y;
}

// One Interp case. type selects the interpRef branch (1 nearest, 2 bilinear, anything else cubic),
// followed by the two coordinate flags, the input and output sizes, and the input layout.
struct InterpCase {
    const char* name;
    int type;
    bool align, half;
    int ih, iw, oh, ow;
    MNN_DATA_FORMAT format;
};

class InterpTest : public ::testing::TestWithParam<InterpCase> {};

TEST_P(InterpTest, MatchesFormulas) {
    const auto& c = GetParam();
    // 2 batches of 5 channels give 10 planes. Five channels also leave a partly filled group in
    // the packed layout.
    const int n = 2, ch = 5;
    // A fixed seed gives the same inputs on every run.
    refops::Rng rng(21);
    const auto x = rng.vec((size_t)n * ch * c.ih * c.iw);
    auto p = new InterpT;
    p->resizeType = c.type;
    p->alignCorners = c.align;
    p->halfPixelCenters = c.half;
    p->outputHeight = c.oh;
    p->outputWidth = c.ow;
    p->heightScale = 3.0f;  // ignored when the output size is given
    p->widthScale = 3.0f;
    auto host = hostFloat({n, ch, c.ih, c.iw}, x);
    auto r = test::runOp(makeOp(OpType_Interp, OpParameter_Interp, p), {host.get()}, {c.format}, 1, 2);
    ASSERT_EQ(r.code, NO_ERROR);
    // The output keeps N and C and takes the requested height and width.
    ASSERT_EQ(r.outputs[0]->shape(), (std::vector<int>{n, ch, c.oh, c.ow}));
    const auto expect = interpRef(x, n * ch, c.ih, c.iw, c.oh, c.ow, c.type, c.align, c.half);
    // The relative difference from the reference must stay below 1e-5.
    EXPECT_LT(refops::relDiff(floats(r.outputs[0].get()), expect), 1e-5);
}

// The cases cover up, down and non-integer ratios for each type. The last two pair extreme ratios,
// such as 300 rows down to 2 with 3 columns up to 301.
INSTANTIATE_TEST_SUITE_P(
    Modes, InterpTest,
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

TEST(Interp, ScalesGiveTheSizeAndAreaTypeRuns) {
    auto host = hostFloat({1, 1, 4, 6}, iota(24));
    auto p = new InterpT;
    p->resizeType = 2;
    p->heightScale = 2.0f;
    p->widthScale = 0.5f;
    // With no output size given, the size comes from the scales: 4 * 2 = 8 rows and 6 * 0.5 = 3
    // columns.
    auto r = test::runOp(makeOp(OpType_Interp, OpParameter_Interp, p), {host.get()});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.outputs[0]->shape(), (std::vector<int>{1, 1, 8, 3}));
    auto a = new InterpT;
    // Type 4 with an explicit size only has to run without error, and its values are not checked.
    a->resizeType = 4;
    a->outputHeight = 2;
    a->outputWidth = 3;
    EXPECT_EQ(test::runOp(makeOp(OpType_Interp, OpParameter_Interp, a), {host.get()}).code, NO_ERROR);
}

TEST(ShapeOp, ReportsShapeInTheGraphOrder) {
    auto host = hostFloat({1, 3, 4, 5}, iota(60));
    // Ops of a Caffe graph (NCHW default) report the packed tensor's own N, C, H, W.
    auto caffeOp = makeOp(OpType_Shape);
    caffeOp.defaultDimentionFormat = MNN_DATA_FORMAT_NCHW;
    auto caffe = test::runOp(caffeOp, {host.get()}, {C4});
    ASSERT_EQ(caffe.code, NO_ERROR);
    EXPECT_EQ(ints(caffe.outputs[0].get()), (std::vector<int32_t>{1, 3, 4, 5}));
    auto op = makeOp(OpType_Shape);
    // With NHWC as the graph's default, the same packed tensor reports N, H, W, C as [1, 4, 5, 3].
    op.defaultDimentionFormat = MNN_DATA_FORMAT_NHWC;
    auto tf = test::runOp(op, {host.get()}, {C4});
    EXPECT_EQ(ints(tf.outputs[0].get()), (std::vector<int32_t>{1, 4, 5, 3}));
}

// One StridedSlice case. Each mask is a bit field whose bit i applies to entry i of begin, end and
// strides.
struct SliceCase {
    const char* name;
    std::vector<int> shape, begin, end, strides;
    int beginMask, endMask, shrinkMask, newAxisMask, ellipsisMask;
    std::vector<int> outShape;
    std::vector<float> expect;
};

class StridedSliceTest : public ::testing::TestWithParam<SliceCase> {};

TEST_P(StridedSliceTest, Values) {
    const auto& c = GetParam();
    size_t count = 1;
    for (int d : c.shape) count *= d;
    // With iota input, each expected value equals its flat input index.
    auto host = hostFloat(c.shape, iota(count));
    // begin, end and strides all have n entries and go in as int tensors, so the op has four
    // inputs.
    const int n = (int)c.begin.size();
    auto b = hostInt({n}, c.begin);
    auto e = hostInt({n}, c.end);
    auto s = hostInt({n}, c.strides);
    auto p = new StridedSliceParamT;
    p->beginMask = c.beginMask;
    p->endMask = c.endMask;
    p->shrinkAxisMask = c.shrinkMask;
    p->newAxisMask = c.newAxisMask;
    p->ellipsisMask = c.ellipsisMask;
    auto r = test::runOp(makeOp(OpType_StridedSlice, OpParameter_StridedSliceParam, p),
                         {host.get(), b.get(), e.get(), s.get()}, {NCHW, NCHW, NCHW, NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.outputs[0]->shape(), c.outShape);
    EXPECT_EQ(floats(r.outputs[0].get()), c.expect);
}

// On iota data, shrink_first drops the sliced axis and gives a scalar, and step2 takes columns 1,
// 3, 5. reverse sets endMask, so stride -1 runs from index 4 down to 0, while reverse_to_end stops
// before index 0. negative_bounds maps -4 and -1 on length 6 to 2 and 5. masks ignores begin[0]
// and end[0], keeping all rows of column 3, and empty has begin past end on both axes. new_axis
// inserts a size-1 axis for entry 0, and ellipsis lets entry 0 cover the leading axes so entry 1
// slices the last axis to 1:3.
INSTANTIATE_TEST_SUITE_P(
    Cases, StridedSliceTest,
    ::testing::Values(SliceCase{"shrink_first", {4}, {0}, {1}, {1}, 0, 0, 1, 0, 0, {}, {0}},
                      SliceCase{"step2", {2, 6}, {0, 1}, {2, 6}, {1, 2}, 0, 0, 0, 0, 0, {2, 3}, {1, 3, 5, 7, 9, 11}},
                      SliceCase{"reverse", {5}, {-1}, {0}, {-1}, 0, 1, 0, 0, 0, {5}, {4, 3, 2, 1, 0}},
                      SliceCase{"reverse_to_end", {5}, {-1}, {0}, {-1}, 0, 0, 0, 0, 0, {4}, {4, 3, 2, 1}},
                      SliceCase{"negative_bounds", {6}, {-4}, {-1}, {1}, 0, 0, 0, 0, 0, {3}, {2, 3, 4}},
                      SliceCase{"masks", {3, 4}, {2, 3}, {0, 4}, {1, 1}, 1, 1, 0, 0, 0, {3, 1}, {3, 7, 11}},
                      SliceCase{"empty", {3, 4}, {2, 3}, {0, 1}, {1, 1}, 0, 0, 0, 0, 0, {0, 0}, {}},
                      SliceCase{"new_axis", {2, 2}, {0, 0, 1}, {0, 2, 2}, {1, 1, 1}, 0, 0, 0, 1, 0, {1, 2, 1}, {1, 3}},
                      SliceCase{"ellipsis", {2, 3, 4}, {0, 1}, {0, 3}, {1, 1}, 0, 0, 0, 0, 1, {2, 3, 2},
                                {1, 2, 5, 6, 9, 10, 13, 14, 17, 18, 21, 22}}),
    [](const ::testing::TestParamInfo<SliceCase>& info) { return std::string(info.param.name); });

TEST(Pack, StacksScalarsAndVectors) {
    auto a = hostInt({}, {1});
    auto b = hostInt({}, {-1});
    auto p = new PackParamT;
    p->axis = 0;
    // Two scalars (shape {}) stacked on axis 0 give a vector of 2 that keeps int data.
    auto r = test::runOp(makeOp(OpType_Pack, OpParameter_PackParam, p), {a.get(), b.get()}, {NCHW, NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.outputs[0]->shape(), (std::vector<int>{2}));
    EXPECT_EQ(ints(r.outputs[0].get()), (std::vector<int32_t>{1, -1}));
    auto x = hostFloat({2, 2}, {1, 2, 3, 4});
    auto y = hostFloat({2, 2}, {5, 6, 7, 8});
    auto q = new PackParamT;
    q->axis = -1;
    // Axis -1 adds a new last axis, so element [i][j][k] comes from input k at [i][j], giving 1,
    // 5, 2, 6 and so on.
    auto s = test::runOp(makeOp(OpType_Pack, OpParameter_PackParam, q), {x.get(), y.get()}, {NCHW, NCHW});
    ASSERT_EQ(s.code, NO_ERROR);
    EXPECT_EQ(s.outputs[0]->shape(), (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(floats(s.outputs[0].get()), (std::vector<float>{1, 5, 2, 6, 3, 7, 4, 8}));
}

// Builds an ArgMax-family op. topK sets how many indices are kept per position, and outMaxVal
// makes it return values instead of indices, as the tests below show.
OpT argOp(OpType type, int axis, int topK = 1, int outMax = 0) {
    auto p = new ArgMaxT;
    p->axis = axis;
    p->topK = topK;
    p->outMaxVal = outMax;
    return makeOp(type, OpParameter_ArgMax, p);
}

TEST(ArgMax, AxisZeroOfOneRowGivesZeros) {
    // A [1, N] input reduced over axis 0: shape [N], every index 0.
    auto host = hostFloat({1, 7}, {3, 9, -1, 4, 9, 0, 2});
    auto r = test::runOp(argOp(OpType_ArgMax, 0), {host.get()}, {NHWC});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.outputs[0]->shape(), (std::vector<int>{7}));
    // Indices come out as an int tensor.
    EXPECT_EQ(r.outputs[0]->getType().code, halide_type_int);
    EXPECT_EQ(ints(r.outputs[0].get()), std::vector<int32_t>(7, 0));
}

TEST(ArgMax, LastAxisTopKAndArgMin) {
    auto host = hostFloat({2, 4}, {3, 9, -1, 9, 0, -5, 2, 1});
    // The rows are {3, 9, -1, 9} and {0, -5, 2, 1}, and axis -1 is the last axis.
    auto r = test::runOp(argOp(OpType_ArgMax, -1), {host.get()}, {NCHW});
    EXPECT_EQ(ints(r.outputs[0].get()), (std::vector<int32_t>{1, 2}));  // first of equal maxima
    // Top 2 per row, largest first: row 0 gives 1 and 3 (both 9), and row 1 gives 2 (value 2) then
    // 3 (value 1).
    auto t = test::runOp(argOp(OpType_ArgMax, 1, 2), {host.get()}, {NCHW});
    EXPECT_EQ(t.outputs[0]->shape(), (std::vector<int>{2, 2}));
    EXPECT_EQ(ints(t.outputs[0].get()), (std::vector<int32_t>{1, 3, 2, 3}));
    // outMaxVal returns the maxima themselves as floats.
    auto v = test::runOp(argOp(OpType_ArgMax, 1, 1, 1), {host.get()}, {NCHW});
    EXPECT_EQ(floats(v.outputs[0].get()), (std::vector<float>{9, 2}));
    // ArgMin picks -1 at index 2 and -5 at index 1.
    auto m = test::runOp(argOp(OpType_ArgMin, 1), {host.get()}, {NCHW});
    EXPECT_EQ(ints(m.outputs[0].get()), (std::vector<int32_t>{2, 1}));
    // Five channels by two columns, packed. Column 0 runs 0, 5, 3, 1, 2 over the channels (max at
    // 1) and column 1 runs 1, 2, 9, 0, 3 (max at 2), and the fifth channel sits in a second group.
    auto c4 = hostFloat({1, 5, 1, 2}, {0, 1, 5, 2, 3, 9, 1, 0, 2, 3});
    auto p = test::runOp(argOp(OpType_ArgMax, 1), {c4.get()}, {C4});
    EXPECT_EQ(ints(p.outputs[0].get()), (std::vector<int32_t>{1, 2}));
}

TEST(Padding, ConstantReflectSymmetric) {
    auto host = hostFloat({1, 3}, {1, 2, 3});
    // pads hold a (before, after) pair per axis: nothing on axis 0, and 2 before and 1 after on
    // the length-3 axis, which gives 6 outputs.
    auto pads = hostInt({4}, {0, 0, 2, 1});
    auto run = [&](PadValueMode mode) {
        auto p = new PadParamT;
        p->mode = mode;
        return test::runOp(makeOp(OpType_Padding, OpParameter_PadParam, p), {host.get(), pads.get()}, {NCHW, NCHW});
    };
    auto c = run(PadValueMode_CONSTANT);
    ASSERT_EQ(c.code, NO_ERROR);
    // Constant mode fills the padding with zeros.
    EXPECT_EQ(floats(c.outputs[0].get()), (std::vector<float>{0, 0, 1, 2, 3, 0}));
    // Reflect mirrors without repeating the edge (3, 2 before and 2 after), while symmetric
    // mirrors including it (2, 1 before and 3 after).
    EXPECT_EQ(floats(run(PadValueMode_REFLECT).outputs[0].get()), (std::vector<float>{3, 2, 1, 2, 3, 2}));
    EXPECT_EQ(floats(run(PadValueMode_SYMMETRIC).outputs[0].get()), (std::vector<float>{2, 1, 1, 2, 3, 3}));
    auto big = hostInt({4}, {0, 0, 3, 0});
    auto p = new PadParamT;
    p->mode = PadValueMode_REFLECT;
    // Reflecting 3 values before a length-3 axis needs more than the 2 non-edge values available,
    // so the run must fail.
    EXPECT_NE(test::runOp(makeOp(OpType_Padding, OpParameter_PadParam, p), {host.get(), big.get()}, {NCHW, NCHW}).code,
              NO_ERROR);
}

TEST(Padding, PackedSpatialPadding) {
    auto host = hostFloat({1, 5, 1, 2}, iota(10));
    // Eight entries, one pair per axis of [1, 5, 1, 2]. They add one row before on H and one
    // column after on W, giving [1, 5, 2, 3].
    auto pads = hostInt({8}, {0, 0, 0, 0, 1, 0, 0, 1});
    auto p = new PadParamT;
    auto r = test::runOp(makeOp(OpType_Padding, OpParameter_PadParam, p), {host.get(), pads.get()}, {C4, NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.outputs[0]->shape(), (std::vector<int>{1, 5, 2, 3}));
    const auto got = floats(r.outputs[0].get());
    // Row 0 of channel 0 is all padding, so flat index 3 starts row 1. The default mode fills with
    // zero here.
    EXPECT_EQ(got[3], 0.0f);
    EXPECT_EQ(got[4], 1.0f);  // channel 0, row 1: 0, 1, pad
}

TEST(Reduction, MeanSumMaxWithAndWithoutKeepDims) {
    auto host = hostFloat({2, 3}, {1, 2, 3, 4, 5, 6});
    // dim lists the axes to reduce, and an empty list reduces over every axis. keepDims keeps the
    // reduced axes as size 1.
    auto run = [&](ReductionType t, std::vector<int> dims, bool keep) {
        auto p = new ReductionParamT;
        p->operation = t;
        p->dim = std::move(dims);
        p->keepDims = keep;
        return test::runOp(makeOp(OpType_Reduction, OpParameter_ReductionParam, p), {host.get()}, {NCHW});
    };
    // The means of {1, 2, 3} and {4, 5, 6} are 2 and 5.
    auto mean = run(ReductionType_MEAN, {1}, false);
    ASSERT_EQ(mean.code, NO_ERROR);
    EXPECT_EQ(mean.outputs[0]->shape(), (std::vector<int>{2}));
    EXPECT_EQ(floats(mean.outputs[0].get()), (std::vector<float>{2, 5}));
    // Column sums 1+4, 2+5 and 3+6, with the reduced axis kept as 1.
    auto sum = run(ReductionType_SUM, {0}, true);
    EXPECT_EQ(sum.outputs[0]->shape(), (std::vector<int>{1, 3}));
    EXPECT_EQ(floats(sum.outputs[0].get()), (std::vector<float>{5, 7, 9}));
    auto mx = run(ReductionType_MAXIMUM, {}, false);
    EXPECT_EQ(floats(mx.outputs[0].get()), (std::vector<float>{6}));
    // Products along the last axis: 1*2*3 = 6 and 4*5*6 = 120.
    auto prod = run(ReductionType_PROD, {-1}, false);
    EXPECT_EQ(floats(prod.outputs[0].get()), (std::vector<float>{6, 120}));
}

TEST(Cast, FloatToIntClampsAndIntToFloat) {
    auto host = hostFloat({4}, {1.7f, -2.5f, 3e10f, -3e10f});
    auto p = new CastParamT;
    p->srcT = DataType_DT_FLOAT;
    p->dstT = DataType_DT_INT32;
    auto r = test::runOp(makeOp(OpType_Cast, OpParameter_CastParam, p), {host.get()}, {NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    // Fractions truncate toward zero (1.7 -> 1, -2.5 -> -2), and out-of-range values saturate at
    // the int32 limits.
    EXPECT_EQ(ints(r.outputs[0].get()), (std::vector<int32_t>{1, -2, 2147483647, -2147483647 - 1}));
    auto i = hostInt({2}, {7, -3});
    auto q = new CastParamT;
    // srcT is left at its default while the source is an int tensor, and the values come back
    // exactly.
    q->dstT = DataType_DT_FLOAT;
    auto f = test::runOp(makeOp(OpType_Cast, OpParameter_CastParam, q), {i.get()}, {NCHW});
    EXPECT_EQ(floats(f.outputs[0].get()), (std::vector<float>{7, -3}));
}

TEST(InnerProduct, MatchesMatrixProduct) {
    // k = 5*2*2 = 20 inputs per row after flattening from axis 1.
    const int n = 3, c = 5, h = 2, w = 2, out = 7, k = c * h * w;
    refops::Rng rng(4);
    const auto x = rng.vec((size_t)n * k);
    const auto wt = rng.vec((size_t)out * k);
    const auto bias = rng.vec(out);
    for (bool transpose : {false, true}) {
        auto p = new InnerProductT;
        p->outputCount = out;
        p->axis = 1;
        p->biasTerm = 1;
        p->transpose = transpose;
        p->bias = bias;
        if (!transpose) {
            p->weight = wt;
        } else {
            // Transposed weights are stored k by out, so entry (i, j) holds the row-major out-by-k
            // weight wt[j][i].
            p->weight.resize(wt.size());
            for (int j = 0; j < out; ++j)
                for (int i = 0; i < k; ++i) p->weight[(size_t)i * out + j] = wt[(size_t)j * k + i];
        }
        auto host = hostFloat({n, c, h, w}, x);
        // Packed input with 5 channels, and the output shape is [n, out].
        auto r = test::runOp(makeOp(OpType_InnerProduct, OpParameter_InnerProduct, p), {host.get()}, {C4}, 1, 2);
        ASSERT_EQ(r.code, NO_ERROR);
        ASSERT_EQ(r.outputs[0]->shape(), (std::vector<int>{n, out}));
        std::vector<float> expect((size_t)n * out);
        for (int b = 0; b < n; ++b)
            for (int j = 0; j < out; ++j) {
                // The reference is computed in double as the bias plus the dot product of row b of
                // x with weight row j, then compared at relative tolerance 1e-5.
                double acc = bias[j];
                for (int i = 0; i < k; ++i) acc += (double)x[(size_t)b * k + i] * wt[(size_t)j * k + i];
                expect[(size_t)b * out + j] = (float)acc;
            }
        EXPECT_LT(refops::relDiff(floats(r.outputs[0].get()), expect), 1e-5);
    }
}

}  // namespace
